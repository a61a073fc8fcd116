/* webs_process.cpp - ternhttpd as a child process, curl and the raw client. */
#include "webs_process.h"

#include "testenv.h"

#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace webstest {

std::string ternhttpd_binary() { return TERNHTTPD_BIN; }

RunResult run(const std::vector<std::string> &argv)
{
    RunResult r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    ::close(fds[1]);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        r.out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    r.status = vrltest::wait_child(pid);
    return r;
}

bool WebServer::start(const std::string &workdir, int report_level, const std::vector<std::string> &env)
{
    port_ = vrltest::free_port();
    std::vector<std::string> argv = {"/usr/bin/env", "-C", workdir};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {ternhttpd_binary(), std::to_string(report_level), "127.0.0.1", std::to_string(port_)});
    if (!proc_.start(argv, vrltest::ServerProcess::Output::Pipe))
        return false;
    return !wait_for("Connected - waiting for client requests", 15000).empty() &&
           vrltest::wait_until([&] { return vrltest::port_answers(port_); }, 5000);
}

std::string WebServer::wait_for(const std::string &text, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0)
            return {};
        std::string line = proc_.read_line(left);
        if (line.find(text) != std::string::npos)
            return line;
        if (line.empty() && !proc_.alive())
            return {};
    }
}

std::string WebServer::output_for(int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string all;
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0)
            return all;
        std::string line = proc_.read_line(left);
        if (line.empty() && !proc_.alive())
            return all;
        all += line + "\n";
    }
}

std::string WebServer::url(const std::string &target) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + target;
}

RunResult curl(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

RawResult raw_request(int port, const std::string &request, const std::vector<std::string> &options, int parallel)
{
    vrltest::TempDir dir;
    std::string req = dir.path() + "/request";
    vrltest::write_file(req, request);
    std::string out = dir.path() + "/reply";
    std::vector<std::string> argv = {"python3", WEBS_CLIENT_PY, std::to_string(port), req, out,
                                     "--parallel", std::to_string(parallel)};
    argv.insert(argv.end(), options.begin(), options.end());
    RunResult r = run(argv);
    RawResult raw;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        int index = 0;
        std::string state;
        words >> index >> state;
        raw.states.push_back(state);
        raw.replies.push_back(vrltest::read_file(out + "." + std::to_string(index)));
    }
    return raw;
}

} // namespace webstest
