/* server.h - child server processes on the loopback interface for tests.
 *
 * Helpers shared by the test origins (nginx, the scripted origin): finding a
 * free port, waiting until a port accepts, a minimal HTTP client for control
 * requests, and a child process that is stopped when its owner goes away. */
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace vrltest {

/* A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0). */
int free_port();

/* Whether something accepts connections on 127.0.0.1:port. */
bool port_answers(int port);

/* One HTTP/1.0 request to 127.0.0.1:port. The status code (-1 when there
 * was no answer) and, through body, the response body. */
int http_request(int port, const std::string &method, const std::string &target,
                 const std::string &body, std::string *reply_body);

/* A child process running argv; stopped (SIGTERM, then SIGKILL after a grace
 * period) and reaped on destruction. */
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    enum class Output { Inherit, Pipe, Discard };
    /* Starts argv[0] (a path) with argv. Output::Pipe: the child's standard
     * output is read with read_line(); Output::Discard: its standard output
     * and error go to /dev/null. False when fork fails. */
    bool start(const std::vector<std::string> &argv, Output output = Output::Inherit);
    /* One line of the child's standard output, without the newline; empty at
     * its end or after timeout_ms. */
    std::string read_line(int timeout_ms);
    /* Whether the child still runs (reaps it when it has ended). */
    bool alive();
    /* Waits for the child to end: its exit status, or 128 + signal. */
    int wait();
    void stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string pending_;
};

/* Polls until cond() holds or timeout_ms passed; the last value of cond(). */
template <typename Cond> bool wait_until(Cond cond, int timeout_ms);

} // namespace vrltest

#include <chrono>
#include <thread>

template <typename Cond> bool vrltest::wait_until(Cond cond, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
