/* serverapp.h - the server-application stand-in as a child of a test.
 *
 * Starts testbed/serverapp in the test's (private) IPC namespace, waits
 * until it has created the request channel, reads its output lines and
 * stops it with SIGTERM. Also reads the stand-in's echo answers. */
#pragma once

#include "server.h"
#include "system/remotereq.h"

#include <map>
#include <string>
#include <vector>

namespace vrltest {

std::string serverapp_binary();

class ServerApp {
public:
    ServerApp() = default;
    ~ServerApp() { proc_.stop(); }
    ServerApp(const ServerApp &) = delete;
    ServerApp &operator=(const ServerApp &) = delete;

    /* Starts the stand-in with args (see testbed/serverapp/main.cpp) and
     * waits until it says "ready". */
    bool start(const std::vector<std::string> &args = {});
    /* SIGTERM; waits for it to end. Its exit status, or 128 + signal. */
    int stop();
    /* The first output line containing text within timeout_ms (lines before
     * it are consumed); empty when none came. */
    std::string wait_for(const std::string &text, int timeout_ms);
    pid_t pid() const { return proc_.pid(); }

private:
    ServerProcess proc_;
};

/* One request over the channel as a plain client (owner prefix "test"):
 * the answer's responselen bytes, or empty with *result saying why. */
std::string ask_channel(const std::string &request, const std::string &parameters,
                        RemoteResult *result = nullptr, int answer_timeout_ms = 5000);

/* The fields of an echo answer ("name(len)=value\n" after the header
 * lines); an empty map when the text is not an echo. */
std::map<std::string, std::string> parse_echo(const std::string &answer);

} // namespace vrltest
