/* cgi.cpp - fork/exec of document-tree programs, output streamed to the client. */
#include "webs/cgi.h"

#include "debug/print.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace webs {

namespace {

/* False when the client did not take every byte (gone, or not reading
 * within the send time-out). */
bool send_all(int socket, const char *bytes, size_t length)
{
    while (length > 0) {
        ssize_t n = ::send(socket, bytes, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

/* Between fork and exec only async-signal-safe calls: a fixed text and the
 * error number written by hand. */
void child_error(const char *what)
{
    char line[64];
    size_t n = 0;
    for (const char *p = what; *p && n < 40; p++)
        line[n++] = *p;
    line[n++] = ':';
    line[n++] = ' ';
    char digits[12];
    int d = 0;
    for (int e = errno; d == 0 || e > 0; e /= 10)
        digits[d++] = static_cast<char>('0' + e % 10);
    while (d > 0 && n < sizeof line - 1)
        line[n++] = digits[--d];
    line[n++] = '\n';
    ssize_t ignored = ::write(2, line, n);
    (void)ignored;
}

void close_from(int first)
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, ~0U, 0) == 0)
        return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (max > 0 ? max : 1024); fd++)
        ::close(static_cast<int>(fd));
}

} // namespace

std::string cgi_program_path(const std::string &url)
{
    return "cb" + url.substr(0, CGI_URL_MAX);
}

std::vector<std::string> cgi_environment(const std::string &query, const std::string &url,
                                         const std::string &client)
{
    const std::pair<const char *, std::string> vars[] = {
        {"REQUEST_METHOD", "GET"}, {"REMOTE_ADDR", client}, {"QUERY_STRING", query},
        {"SCRIPT_NAME", url},      {"SERVER_SOFTWARE", "ternhttpd"},
    };
    std::vector<std::string> env;
    size_t used = 0;
    for (const auto &[name, value] : vars) {
        std::string entry = std::string(name) + "=" + value;
        if (used + entry.size() + 1 > CGI_ENV_AREA) {
            std::fprintf(stderr, "no room for environment %s\n", name);
            continue;
        }
        used += entry.size() + 1;
        env.push_back(std::move(entry));
    }
    return env;
}

int spawn_program(int socket, const std::string &path, const std::vector<std::string> &env)
{
    /* Everything the child needs is made before the fork. */
    std::vector<char *> envp;
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>(path.c_str()), nullptr};

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("pipe");
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        ::close(fds[0]);
        if (dup2(fds[1], 1) < 0) {
            child_error("dup2");
        } else {
            close_from(3);
            execve(path.c_str(), argv, envp.data());
            child_error("execve");
        }
        ::close(fds[1]);
        _exit(1);
    }

    ::close(fds[1]);
    report1("### we are parent (child is pid %d)\n", static_cast<int>(pid));
    std::vector<char> piece(CGI_READ_SIZE);
    size_t total = 0;
    bool client_gone = false;
    for (;;) {
        ssize_t n = ::read(fds[0], piece.data(), piece.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (total == 0 && !send_all(socket, CGI_STATUS_LINE, std::strlen(CGI_STATUS_LINE)))
            client_gone = true;
        if (!client_gone && !send_all(socket, piece.data(), static_cast<size_t>(n)))
            client_gone = true;
        total += static_cast<size_t>(n);
        if (client_gone)
            break;
    }
    if (client_gone) {
        /* Nobody takes the rest: the program ends now instead of blocking
         * on a full pipe while the worker waits for it. */
        report1("### client does not take the output: ending pid %d\n", static_cast<int>(pid));
        kill(pid, SIGKILL);
    }
    ::close(fds[0]);
    if (total == 0)
        send_all(socket, CGI_NO_OUTPUT, std::strlen(CGI_NO_OUTPUT));
    report1("### end in parent (copied %d bytes)\n", static_cast<int>(total));

    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
        std::perror("waitpid");
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_program(int socket, const std::string &url, const std::string &query, const std::string &client)
{
    const std::string path = cgi_program_path(url);
    std::vector<std::string> env = cgi_environment(query, url, client);
    /* Programs read the appliance's fixed paths too; a server running under
     * a private root (tests, the demo) hands that root on. Unset on the device. */
    if (const char *root = std::getenv("VRL_ROOT"); root && *root)
        env.push_back(std::string("VRL_ROOT=") + root);
    int status = -1;
    if (path.find("..") == std::string::npos)
        status = spawn_program(socket, path, env);
    std::fputs(status == 0 ? "Success!\n" : "something went wrong\n", stderr);
    return status;
}

} // namespace webs
