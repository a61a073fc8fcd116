/* external.cpp - running the device's helper programs. */
#include "external.h"

#include "debug/print.h"

#include <cerrno>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace livemon {

// Forks, replaces the child with the program at argv[0], and folds the child's wait status into
// one number for the caller.
int runExternal(const std::vector<std::string> &argv)
{
    ASSERT(!argv.empty());
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    // Text still buffered here would otherwise appear after the program's own output on the shared
    // descriptors.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        report1("Unable to start %s\n", argv[0].c_str());
        return -1;
    }
    if (pid == 0) {
        execv(args[0], args.data());
        // Reached only when execv fails; _exit skips the exit handlers inherited from the engine.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace livemon
