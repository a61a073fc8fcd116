/* server.cpp - child server processes on the loopback interface for tests. */
#include "server.h"
#include "testenv.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vrltest {

namespace {

// Gives tests loopback TCP probes, a small HTTP client and a child process tied to its owner's
// lifetime. The socket functions open a new socket per call and let this wrapper close it on each
// return path. In ServerProcess, start() sets the pid and the pipe end, read_line() passes pipe
// bytes through pending_, and alive(), wait() and stop() reap the child. Whichever of them reaps
// sets pid_ to -1, because a reaped pid may be reused and a later signal could hit a stranger.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would kill the test.
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int free_port()
{
    Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0)
        return -1;
    // Binding to port 0 makes the kernel choose; getsockname() then reads the choice back. The
    // socket closes on return, so the port is not reserved for the caller.
    sockaddr_in a = loopback(0);
    if (bind(s.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    socklen_t len = sizeof a;
    if (getsockname(s.fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

bool port_answers(int port)
{
    Fd s(connect_loopback(port));
    return s.fd >= 0;
}

int http_request(int port, const std::string &method, const std::string &target,
                 const std::string &body, std::string *reply_body)
{
    Fd s(connect_loopback(port));
    if (s.fd < 0)
        return -1;
    // HTTP/1.0 without keep-alive has the server close after its answer, so reading to the end of
    // the stream below yields the whole body.
    std::string req = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!send_all(s.fd, req))
        return -1;
    std::string reply;
    char buf[8192];
    for (;;) {
        ssize_t n = recv(s.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        reply.append(buf, static_cast<size_t>(n));
    }
    int status = -1;
    // For "HTTP/1.0 200 OK" the %*s skips "1.0" and status becomes 200.
    if (std::sscanf(reply.c_str(), "HTTP/%*s %d", &status) != 1)
        return -1;
    if (reply_body) {
        size_t end = reply.find("\r\n\r\n");
        *reply_body = end == std::string::npos ? std::string() : reply.substr(end + 4);
    }
    return status;
}

bool ServerProcess::start(const std::vector<std::string> &argv, Output output)
{
    stop();
    bool stdout_pipe = output == Output::Pipe;
    int fds[2] = {-1, -1};
    if (stdout_pipe && pipe2(fds, O_CLOEXEC) != 0)
        return false;
    // Built before fork(), so the child need not allocate memory. The pointers borrow from argv,
    // and execv() does not change the strings.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        if (stdout_pipe) {
            close(fds[0]);
            close(fds[1]);
        }
        return false;
    }
    if (pid == 0) {
        // The copy made by dup2() lacks the close-on-exec flag, so it survives execv() while both
        // original pipe ends close.
        if (stdout_pipe)
            dup2(fds[1], STDOUT_FILENO);
        if (output == Output::Discard) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        // An ignored signal stays ignored across execv(), so the default is restored for the
        // server.
        signal(SIGPIPE, SIG_DFL);
        prctl(PR_SET_PDEATHSIG, SIGKILL); /* no server outlives a crashed test */
        execv(args[0], args.data());
        // _exit() skips the exit handlers and stdio buffers inherited from the test. start() has
        // returned true by then; the 127 shows up only through wait().
        _exit(127);
    }
    pid_ = pid;
    if (stdout_pipe) {
        // While the parent held the write end, read_line() would never see the end of the output.
        close(fds[1]);
        out_fd_ = fds[0];
    }
    return true;
}

std::string ServerProcess::read_line(int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out_fd_ >= 0) {
        // One read can bring several lines: from "a\nb\n" this returns "a" and leaves "b\n" for
        // the next call.
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{out_fd_, POLLIN, 0};
        // A timeout or an interrupted poll() goes round again, where the remaining time decides.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buf[512];
        ssize_t n = read(out_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending_.append(buf, static_cast<size_t>(n));
    }
    return std::string();
}

bool ServerProcess::alive()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    // Reaping here discards the exit status, so a later wait() returns -1.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

int ServerProcess::wait()
{
    if (pid_ <= 0)
        return -1;
    int status = wait_child(pid_);
    pid_ = -1;
    return status;
}

void ServerProcess::stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        bool gone = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 3000);
        if (!gone) {
            kill(pid_, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait is short and leaves no zombie.
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (out_fd_ >= 0) {
        close(out_fd_);
        out_fd_ = -1;
    }
    // Otherwise the next child's first read_line() could return its predecessor's output.
    pending_.clear();
}

} // namespace vrltest
