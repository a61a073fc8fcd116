/* ipc_namespace.cpp - System V IPC objects private to one test process. */
#include "ipc_namespace.h"
#include "testenv.h"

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

std::string ipcs_listing() { return capture_stdout({"/usr/bin/ipcs", "-s", "-m"}); }

} // namespace vrltest
