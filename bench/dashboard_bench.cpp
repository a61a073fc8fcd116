/* The dashboard's programs over 100 channels of 4 profiles: wall time of
 * one answer of bin/status (JSON) and bin/metrics (Prometheus), each run as
 * the web server runs it (a fresh process with the CGI environment), beside
 * the time to read the documents alone. Goal: under 50 ms per answer.
 *
 *   bench_dashboard [runs]          (default 30) */
#include "dashboard/prometheus_writer.h"
#include "dashboard/json_writer.h"
#include "dashboard/status_reader.h"
#include "status_fixture.h"
#include "testenv.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int CHANNELS = 100;
constexpr int PROFILES = 4;
constexpr double GOAL_MS = 50;

double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Figures {
    double median, p90, max;
};

Figures measure(int runs, const std::function<void()> &once)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; i++) {
        auto start = std::chrono::steady_clock::now();
        once();
        ms.push_back(msSince(start));
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 9 / 10)], ms.back()};
}

void report(const char *what, size_t bytes, const Figures &f, bool goal)
{
    std::printf("%-34s %8zu bytes  median %7.2f ms  p90 %7.2f ms  max %7.2f ms%s\n", what, bytes, f.median, f.p90,
                f.max, goal ? (f.median < GOAL_MS ? "  (goal < 50 ms: met)" : "  (goal < 50 ms: MISSED)") : "");
}

/* Runs program as the web server does (fork, exec with a small
 * environment, output read from a pipe); the bytes it wrote, or -1. */
long answer(const std::string &program, const std::vector<std::string> &env)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    std::vector<char *> envp;
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    char *args[] = {const_cast<char *>(program.c_str()), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execve(program.c_str(), args, envp.data());
        _exit(127);
    }
    close(fds[1]);
    long total = 0;
    char buf[32768];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        total += n;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? total : -1;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    vrltest::TempRoot root;
    for (int id = 0; id < CHANNELS; id++) {
        std::vector<dashtest::Elements> profiles;
        for (int p = 0; p < PROFILES; p++)
            profiles.push_back(dashtest::profileElements(std::to_string(320 * (p + 1)) + "x" +
                                                             std::to_string(180 * (p + 1)),
                                                         500000L * (p + 1)));
        if (!dashtest::writeStatusDocument(1 + id / 25, id, dashtest::channelElements("Channel " + std::to_string(id), PROFILES),
                                           profiles)) {
            std::fprintf(stderr, "cannot write the status documents\n");
            return 1;
        }
    }
    std::printf("%d channels x %d profiles in 4 engines, %d runs each\n", CHANNELS, PROFILES, runs);

    std::fflush(stdout);
    const std::string bin = vrltest::binary_dir() + "/dashboard/cb/bin/";
    const std::string vrlroot = "VRL_ROOT=" + root.path();
    report("/bin/true (process start alone)", 0, measure(runs, [&] { answer("/bin/true", {}); }), false);
    for (const char *program : {"status", "metrics"}) {
        long bytes = 0;
        Figures f = measure(runs, [&] {
            bytes = answer(bin + program, {"REQUEST_METHOD=GET", "REMOTE_ADDR=127.0.0.1", "QUERY_STRING=",
                                           std::string("SCRIPT_NAME=/bin/") + program, "SERVER_SOFTWARE=ternhttpd",
                                           vrlroot});
        });
        if (bytes < 0)
            std::fprintf(stderr, "%s failed\n", program);
        report((std::string("bin/") + program + " (process, answer)").c_str(), static_cast<size_t>(bytes), f, true);
    }

    size_t n = 0;
    report("reading the documents", 0,
           measure(runs, [&] { n += dashboard::readSnapshot(std::time(nullptr)).engines.size(); }), false);
    dashboard::Snapshot snap = dashboard::readSnapshot(std::time(nullptr));
    std::string out;
    report("JSON from a snapshot", dashboard::toJson(snap).size(),
           measure(runs, [&] { out = dashboard::toJson(snap); }), false);
    report("metrics from a snapshot", dashboard::toMetrics(snap).size(),
           measure(runs, [&] { out = dashboard::toMetrics(snap); }), false);
    return n > 0 ? 0 : 1;
}
