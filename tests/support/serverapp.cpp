/* serverapp.cpp - the server-application stand-in as a child of a test. */
#include "serverapp.h"

#include "testenv.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace vrltest {

// Runs the server application as a child process and talks to it over the request channel.
// ServerApp::start() launches the binary and holds the test until the child reports ready, while
// wait_for() reads on through its output and drops lines that do not match. ask_channel() hands
// callbacks to remote_exchange() to fill in a request and copy out the answer, and parse_echo()
// splits an answer body into names and values.
std::string serverapp_binary() { return binary_dir() + "/testbed/serverapp/serverapp"; }

bool ServerApp::start(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{serverapp_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!proc_.start(argv, ServerProcess::Output::Pipe))
        return false;
    // wait_for() accepts the text anywhere in a line, but the comparison demands the exact line:
    // "not ready" would end the wait and give false.
    return wait_for("ready", 10000) == "ready";
}

int ServerApp::stop()
{
    if (proc_.pid() <= 0)
        return -1;
    // The signal is sent here rather than by ServerProcess::stop(), which discards the exit status
    // that this method returns.
    kill(proc_.pid(), SIGTERM);
    return proc_.wait();
}

std::string ServerApp::wait_for(const std::string &text, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // One deadline covers all lines, so unrelated output cannot extend the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return {};
        std::string line = proc_.read_line(static_cast<int>(left.count()));
        if (line.find(text) != std::string::npos)
            return line;
    }
}

std::string ask_channel(const std::string &request, const std::string &parameters, RemoteResult *result,
                        int answer_timeout_ms)
{
    std::string answer;
    RemoteClient c;
    c.owner_prefix = "test";
    c.busy_format = "test: record in use (%s) access %d\n";
    c.timeout_message = "test: no answer\n";
    c.give_assertion = "test: access not given back";
    c.access_timeout_ms = 5000;
    c.answer_timeout_ms = answer_timeout_ms;
    c.fill = [&](RemoteRequest &d) {
        // snprintf() cuts text that is too long to the field's size and still terminates it.
        std::snprintf(d.request, sizeof d.request, "%s", request.c_str());
        std::snprintf(d.parameters, sizeof d.parameters, "%s", parameters.c_str());
        d.attname[0] = '\0';
        d.attlen = 0;
        d.reqheader[0] = '\0';
        d.contentlen = 0;
    };
    c.take_answer = [&](const RemoteRequest &d) {
        // A negative length counts as 0 and one beyond the buffer is cut to its size. Copying by
        // length keeps zero bytes in the answer.
        size_t n = d.responselen < 0 ? 0 : std::min<size_t>(static_cast<size_t>(d.responselen), sizeof d.response);
        answer.assign(d.response, n);
    };
    RemoteResult r = remote_exchange(c, 0);
    if (result)
        *result = r;
    return answer;
}

std::map<std::string, std::string> parse_echo(const std::string &answer)
{
    std::map<std::string, std::string> fields;
    size_t pos = answer.find("\r\n\r\n");
    if (pos == std::string::npos)
        return fields;
    pos += 4;
    while (pos < answer.size()) {
        size_t open = answer.find('(', pos);
        size_t close = answer.find(")=", pos);
        if (open == std::string::npos || close == std::string::npos || close < open)
            return {};
        std::string name = answer.substr(pos, open - pos);
        size_t len = std::strtoul(answer.c_str() + open + 1, nullptr, 10);
        size_t value = close + 2;
        // Values are taken by length, so they may hold newlines or ")=". In "x(5)=hello\n" open is
        // 1, close 3 and value 5; the newline must sit at 10, and the next entry starts at 11. A
        // malformed entry discards the fields already read.
        if (value + len >= answer.size() || answer[value + len] != '\n')
            return {};
        fields[name] = answer.substr(value, len);
        pos = value + len + 1;
    }
    return fields;
}

} // namespace vrltest
