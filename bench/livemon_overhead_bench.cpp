/* livemon_overhead_bench - CPU cost of one engine round against plain curl.
 *
 * One livemon with 100 channels on a private nginx; each channel's manifest
 * is a small file of no known format, so a round is the type detection of
 * every channel plus the status documents. Reported: the engine's CPU
 * seconds per round (from /proc, rounds 1..N), the CPU seconds of one curl
 * process fetching the same 100 URLs one after another, and their ratio.
 *
 *   build/bench/bench_livemon_overhead [rounds]    (default 5, 2 s each) */
#include "channel_list.h"
#include "nginx.h"
#include "server.h"
#include "testenv.h"

#include "engine/engine_paths.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int CHANNELS = 100;

/* User plus system CPU seconds of a running process. */
double processCpu(pid_t pid)
{
    std::string stat = vrltest::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    unsigned long utime = 0, stime = 0;
    /* Fields after the command: state is field 3, utime 14, stime 15. */
    const char *p = stat.c_str() + close + 2;
    for (int field = 3; field < 14 && *p; field++) {
        while (*p && *p != ' ')
            p++;
        while (*p == ' ')
            p++;
    }
    if (std::sscanf(p, "%lu %lu", &utime, &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double childrenCpu()
{
    struct rusage ru {};
    getrusage(RUSAGE_CHILDREN, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool waitForLine(vrltest::ServerProcess &engine, const std::string &line, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 100)
        if (engine.read_line(100) == line)
            return true;
    return false;
}

/* One curl process fetching every URL in turn, as the engine does. */
void runCurl(const std::vector<std::string> &urls)
{
    std::vector<std::string> args = {"curl", "-s"};
    for (const auto &u : urls) {
        args.push_back("-o");
        args.push_back("/dev/null");
        args.push_back(u);
    }
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("curl", argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    if (rounds < 1)
        rounds = 1;
    vrltest::TempRoot root;
    vrltest::make_dirs(vrl_path(PATH_VAR_DIR));
    std::string docroot = root.path() + "/www";
    vrltest::make_dirs(docroot);
    std::string body(900, 'x');
    body += "\n";
    for (int i = 0; i < CHANNELS; i++)
        vrltest::write_file(docroot + "/ch" + std::to_string(i) + ".txt", body);
    vrltest::Nginx nginx(docroot);

    ChannelList list{{{"sleep", "2"}}, {}};
    std::vector<std::string> urls;
    for (int i = 0; i < CHANNELS; i++) {
        urls.push_back(nginx.url("/ch" + std::to_string(i) + ".txt"));
        list.channels.push_back(
            {{"engine", "1"}, {"id", std::to_string(i)}, {"name", "ch" + std::to_string(i)}, {"address", urls.back()}});
    }
    if (!writeChannelList(list)) {
        std::fprintf(stderr, "cannot write the channel list\n");
        return 1;
    }

    vrltest::ServerProcess engine;
    if (!engine.start({LIVEMON_PATH, "1", "1"}, vrltest::ServerProcess::Output::Pipe)) {
        std::fprintf(stderr, "cannot start %s\n", LIVEMON_PATH);
        return 1;
    }
    /* Round 0 includes start-up and the list parse; measure the rounds after. */
    if (!waitForLine(engine, "Round 1", 60000)) {
        std::fprintf(stderr, "engine did not reach round 1\n");
        return 1;
    }
    double cpu0 = processCpu(engine.pid());
    std::string last = "Round " + std::to_string(1 + rounds);
    if (!waitForLine(engine, last, 60000 * rounds)) {
        std::fprintf(stderr, "engine did not reach %s\n", last.c_str());
        return 1;
    }
    double engineCpu = (processCpu(engine.pid()) - cpu0) / rounds;
    kill(engine.pid(), SIGUSR2);
    engine.wait();

    double before = childrenCpu();
    for (int r = 0; r < rounds; r++)
        runCurl(urls);
    double curlCpu = (childrenCpu() - before) / rounds;

    std::printf("channels                      %d\n", CHANNELS);
    std::printf("rounds measured               %d\n", rounds);
    std::printf("livemon CPU s per round       %.4f\n", engineCpu);
    std::printf("curl CPU s per pass           %.4f\n", curlCpu);
    if (curlCpu > 0)
        std::printf("ratio livemon / curl          %.2f\n", engineCpu / curlCpu);
    return 0;
}
