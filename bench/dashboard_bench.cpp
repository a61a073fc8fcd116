/* The dashboard's programs over 100 channels of 4 profiles, as an appliance
 * holds them: each channel's status document, its three analysis documents
 * (content, transport, conformance) and a thumbnail. Figures: wall time and
 * CPU time of one answer of bin/status (JSON) and bin/metrics (Prometheus),
 * each run as the web server runs it (a fresh process with the CGI
 * environment), beside the parts measured in this process. Goals: the
 * median answer of bin/status under 30 ms, of bin/metrics under 50 ms.
 * Wall time is the judged figure; CPU time shows the program's own cost
 * when the machine is busy with other work.
 *
 *   bench_dashboard [runs [dir [bin]]]
 *     runs  default 30
 *     dir   build the tree there and keep it, for profiling
 *     bin   the directory of the programs (default: this build's document
 *           tree), to set another build's programs beside this one's */
#include "clib/analysis_doc.h"
#include "dashboard/json_writer.h"
#include "dashboard/prometheus_writer.h"
#include "dashboard/status_reader.h"
#include "engine/engine_paths.h"
#include "status_fixture.h"
#include "testenv.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int CHANNELS = 100;
constexpr int PROFILES = 4;
constexpr int ENGINES = 4;

double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double childrenCpuMs()
{
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    auto ms = [](const timeval &t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(ru.ru_utime) + ms(ru.ru_stime);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Figures {
    double median, p90, max;
    double cpu = -1; /* median CPU time of a child, or -1 */
};

Figures measure(int runs, const std::function<void()> &once, bool children = false)
{
    std::vector<double> ms, cpu;
    for (int i = 0; i < runs; i++) {
        double cpu0 = children ? childrenCpuMs() : 0;
        auto start = std::chrono::steady_clock::now();
        once();
        ms.push_back(msSince(start));
        if (children)
            cpu.push_back(childrenCpuMs() - cpu0);
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 9 / 10)], ms.back(),
            children ? median(cpu) : -1};
}

void report(const char *what, size_t bytes, const Figures &f, double goal = 0)
{
    std::printf("%-34s %8zu bytes  median %7.2f ms  p90 %7.2f ms  max %7.2f ms", what, bytes, f.median, f.p90, f.max);
    if (f.cpu >= 0)
        std::printf("  cpu %6.2f ms", f.cpu);
    if (goal > 0)
        std::printf("  goal < %.0f ms: %s", goal, f.median < goal ? "met" : "MISSED");
    std::printf("\n");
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

/* The documents the three producers keep for a channel, of the sizes they
 * write: the transport indicators and figures, the content checks, the
 * conformance rules, on every profile. */
bool writeAnalysis(int engine, int channel, std::time_t now)
{
    struct Source {
        const char *name;
        int checks;
        int figures;
    };
    const Source sources[] = {{"content", 4, 4}, {"transport", 11, 15}, {"conformance", 9, 0}};
    for (const Source &s : sources) {
        analysis::Document doc;
        doc.source = s.name;
        doc.engine = engine;
        doc.channel = channel;
        doc.updated = now;
        for (int p = 0; p < PROFILES; p++) {
            analysis::Profile &prof = doc.profile(p);
            prof.sequence = 901;
            prof.updated = now;
            for (int c = 0; c < s.checks; c++) {
                analysis::Check &check = prof.check(std::string(s.name) + "_check_" + std::to_string(c), now - 60);
                check.alarm = c == 1 && channel % 7 == 0;
                check.value = c * 0.25;
                check.total = c * 3;
                check.priority = c % 3 + 1;
                check.evidence = check.alarm ? "pid 256: expected 5, got 7" : "";
            }
            for (int f = 0; f < s.figures; f++)
                prof.figures.push_back({"figure_" + std::to_string(f), 1000.5 * f, f % 2 ? "bit/s" : ""});
        }
        std::string error;
        if (!analysis::write(vrl_pathf(PATH_OTT_ANALYSIS_FMT, engine, channel, s.name), doc, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return false;
        }
    }
    return true;
}

bool buildTree()
{
    std::time_t now = std::time(nullptr);
    for (int id = 0; id < CHANNELS; id++) {
        int engine = 1 + id / (CHANNELS / ENGINES);
        std::vector<dashtest::Elements> profiles;
        for (int p = 0; p < PROFILES; p++)
            profiles.push_back(dashtest::profileElements(std::to_string(320 * (p + 1)) + "x" +
                                                             std::to_string(180 * (p + 1)),
                                                         500000L * (p + 1)));
        if (!dashtest::writeStatusDocument(engine, id, dashtest::channelElements("Channel " + std::to_string(id), PROFILES),
                                           profiles) ||
            !writeAnalysis(engine, id, now))
            return false;
        vrltest::write_file(vrl_pathf(PATH_OTT_STATE_FMT, engine) + "/ott_ch_" + std::to_string(id) + "_" +
                                std::to_string(now) + ".jpg",
                            std::string(4096, 'j'));
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    std::unique_ptr<vrltest::TempRoot> temp;
    if (argc > 2)
        setenv("VRL_ROOT", argv[2], 1);
    else
        temp = std::make_unique<vrltest::TempRoot>();
    const std::string root = std::getenv("VRL_ROOT");
    if (!buildTree()) {
        std::fprintf(stderr, "cannot write the documents under %s\n", root.c_str());
        return 1;
    }
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("%d channels x %d profiles in %d engines (status, 3 analysis documents and a thumbnail each), "
                "%d runs each, load %.2f %.2f %.2f\n",
                CHANNELS, PROFILES, ENGINES, runs, load[0], load[1], load[2]);

    std::fflush(stdout);
    const std::string bin = argc > 3 ? std::string(argv[3]) + "/" : vrltest::binary_dir() + "/dashboard/cb/bin/";
    std::printf("programs from %s\n", bin.c_str());
    report("/bin/true (process start alone)", 0, measure(runs, [&] { answer("/bin/true", {}); }, true));
    bool failed = false;
    for (auto [program, goal] : {std::pair{"status", 30.0}, std::pair{"metrics", 50.0}}) {
        long bytes = 0;
        Figures f = measure(
            runs,
            [&] {
                bytes = answer(bin + program, {"REQUEST_METHOD=GET", "REMOTE_ADDR=127.0.0.1", "QUERY_STRING=",
                                               std::string("SCRIPT_NAME=/bin/") + program,
                                               "SERVER_SOFTWARE=ternhttpd", "VRL_ROOT=" + root});
            },
            true);
        if (bytes < 0) {
            std::fprintf(stderr, "%s failed\n", program);
            failed = true;
        }
        report((std::string("bin/") + program + " (process, answer)").c_str(), static_cast<size_t>(bytes), f, goal);
    }

    size_t n = 0;
    report("reading the documents", 0,
           measure(runs, [&] { n += dashboard::readSnapshot(std::time(nullptr)).engines.size(); }));
    dashboard::Snapshot snap = dashboard::readSnapshot(std::time(nullptr));
    std::string out;
    report("JSON from a snapshot", dashboard::toJson(snap).size(), measure(runs, [&] { out = dashboard::toJson(snap); }));
    report("metrics from a snapshot", dashboard::toMetrics(snap).size(),
           measure(runs, [&] { out = dashboard::toMetrics(snap); }));
    return n > 0 && !failed ? 0 : 1;
}
