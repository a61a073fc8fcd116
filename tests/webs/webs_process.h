/* webs_process.h - ternhttpd as a real process for tests, and the real
 * clients that talk to it (curl, the raw Python client).
 *
 * The server runs in its own working directory (its document tree "cb/"
 * below it) under the test's VRL_ROOT, on a free loopback port. */
#pragma once

#include "server.h"

#include <string>
#include <vector>

namespace webstest {

struct RunResult {
    int status = -1;  /* exit status, or 128 + signal */
    std::string out;  /* standard output */
};

/* Runs argv (argv[0] looked up in PATH) and collects its standard output. */
RunResult run(const std::vector<std::string> &argv);

class WebServer {
public:
    ~WebServer() { proc_.stop(); }
    /* Starts ternhttpd in workdir at the report level and waits until it
     * accepts; extra environment entries ("NAME=value") are added. */
    bool start(const std::string &workdir, int report_level = 1, const std::vector<std::string> &env = {});
    /* The first line of the server's output containing text within
     * timeout_ms (earlier lines are consumed); empty when none came. */
    std::string wait_for(const std::string &text, int timeout_ms);
    /* Every output line that arrives within timeout_ms, joined. */
    std::string output_for(int timeout_ms);
    int port() const { return port_; }
    std::string url(const std::string &target) const;
    pid_t pid() const { return proc_.pid(); }
    bool alive() { return proc_.alive(); }
    void stop() { proc_.stop(); }

private:
    vrltest::ServerProcess proc_;
    int port_ = 0;
};

/* curl with the given arguments; its standard output. */
RunResult curl(const std::vector<std::string> &args);

/* The raw client (webs_client.py): sends request on connections and
 * answers one reply per connection, with the status lines it printed. */
struct RawResult {
    std::vector<std::string> replies;
    std::vector<std::string> states; /* "closed", "timeout", "reset" */
};
RawResult raw_request(int port, const std::string &request, const std::vector<std::string> &options = {},
                      int parallel = 1);

std::string ternhttpd_binary();

} // namespace webstest
