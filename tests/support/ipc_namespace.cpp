/* ipc_namespace.cpp - System V IPC objects private to one test process. */
#include "ipc_namespace.h"

#include <cerrno>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace vrltest {

namespace {

bool g_private = false;

/* The "key" column of a /proc/sysvipc table. */
std::vector<long> keys_of(const char *table)
{
    std::vector<long> keys;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); /* column names */
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        long key = 0;
        if (fields >> key)
            keys.push_back(key);
    }
    return keys;
}

} // namespace

bool enter_private_ipc_namespace()
{
    g_private = unshare(CLONE_NEWIPC) == 0;
    return g_private;
}

bool in_private_ipc_namespace() { return g_private; }

IpcObjects ipc_objects() { return {keys_of("/proc/sysvipc/sem"), keys_of("/proc/sysvipc/shm")}; }

std::string ipcs_listing()
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execl("/usr/bin/ipcs", "ipcs", "-s", "-m", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while (pid > 0 && ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    return out;
}

} // namespace vrltest
