/* The demo as a script or CI starts it: in the background of a
 * non-interactive shell, where SIGINT is ignored. With DEMO_SECONDS it must
 * still stop by itself, take everything it started along and remove its
 * directory. */
#include "ffmpeg_media.h"
#include "server.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

/* Live processes of a process group, as "pid command" texts; zombies are
 * left out (their reaping is up to whoever inherited them). */
std::vector<std::string> groupMembers(pid_t pgid)
{
    std::vector<std::string> found;
    DIR *proc = opendir("/proc");
    if (!proc)
        return found;
    while (dirent *e = readdir(proc)) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end)
            continue;
        std::string stat = vrltest::read_file(std::string("/proc/") + e->d_name + "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + paren + 1, " %c %d %d", &state, &ppid, &pgrp) != 3)
            continue;
        if (pgrp == pgid && state != 'Z')
            found.push_back(std::string(e->d_name) + " " + stat.substr(stat.find('(')));
    }
    closedir(proc);
    return found;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string all;
    for (const std::string &l : lines)
        all += l + "\n";
    return all;
}

/* The private directory the demo announces: "demo: VRL_ROOT=<dir>, ...". */
std::string demoRoot(const std::string &log)
{
    const std::string key = "demo: VRL_ROOT=";
    size_t at = log.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    return log.substr(at, log.find(',', at) - at);
}

} // namespace

TEST(Demo, StartedInTheBackgroundStopsByItselfAndLeavesNothingBehind)
{
    for (const char *tool : {"ffmpeg", "nginx"})
        if (!vrltest::have_program(tool))
            GTEST_SKIP() << tool << " not installed";
    vrltest::TempDir dir;
    std::string logPath = dir.path() + "/demo.log";
    std::string script = vrltest::source_dir() + "/scripts/demo.sh";
    std::string build = vrltest::binary_dir();

    pid_t shell = fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        /* Its own process group: whatever the demo starts can be found. */
        setpgid(0, 0);
        int in = open("/dev/null", O_RDONLY);
        int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        setenv("DEMO_SECONDS", "3", 1);
        unsetenv("DEMO_KEEP");
        unsetenv("DEMO_RTMP");
        /* "&" in a shell without job control starts the demo with SIGINT ignored. */
        execl("/bin/bash", "bash", "-c", "\"$0\" \"$1\" & wait $!", script.c_str(), build.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    setpgid(shell, shell); /* whichever of parent and child gets there first */

    int raw = 0;
    bool ended = vrltest::wait_until([&] { return waitpid(shell, &raw, WNOHANG) == shell; }, 90000);
    std::string log = vrltest::read_file(logPath);
    std::string root = demoRoot(log);
    if (!ended) {
        kill(-shell, SIGKILL);
        waitpid(shell, nullptr, 0);
    }
    std::vector<std::string> left;
    vrltest::wait_until([&] { return (left = groupMembers(shell)).empty(); }, 5000);
    if (!left.empty())
        kill(-shell, SIGKILL);
    bool rootLeft = !root.empty() && vrltest::file_exists(root);
    if (rootLeft)
        vrltest::remove_tree(root);

    ASSERT_TRUE(ended) << "still running after 90 s:\n" << log;
    ASSERT_TRUE(WIFEXITED(raw)) << log;
    EXPECT_EQ(WEXITSTATUS(raw), 0) << log;
    EXPECT_NE(log.find("demo: stopping"), std::string::npos) << log;
    EXPECT_TRUE(left.empty()) << "left running:\n" << joined(left);
    EXPECT_FALSE(root.empty()) << log;
    EXPECT_FALSE(rootLeft) << root;
}
