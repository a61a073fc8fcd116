/* flarc_codec_bench - packing and unpacking speed and ratio of the archive
 * codec on a mixed 10 MB corpus made here, beside gzip -6 and cat on the
 * same bytes in the same run. Each figure is the median of RUNS runs taken
 * in turn, printed beside its gzip anchor with the ratio and the goal; the
 * goals (pack 20 MB/s, unpack 80 MB/s) were set on an idle machine where
 * gzip -6 packed 19.1 and unpacked 164.9 MB/s, so on a loaded machine the
 * ratio to gzip is the figure to compare. The codec's own CPU time gives a
 * second figure that other load on the machine disturbs far less.
 *
 *   bench_flarc_codec [megabytes [runs]]      (default 10 MB, 3 runs) */
#include "flarc/codec.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace flarc;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

uint32_t next(uint32_t &s)
{
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

/* Blocks of text, sorted lists, firmware-like records, zero runs and noise,
 * interleaved the way a flash archive's members would be. */
Bytes make_corpus(size_t size)
{
    static const char *const words[] = {"stream", "profile", "chunk", "manifest", "round",   "the",
                                        "of",     "bitrate", "media", "segment",  "playlist", "a",
                                        "error",  "channel", "flash", "archive",  "device",  "config"};
    Bytes out;
    uint32_t s = 12345;
    size_t line = 0;
    while (out.size() < size) {
        size_t kind = next(s) % 10, block = 4096 + next(s) % 60000;
        for (size_t i = 0; i < block && out.size() < size; i++) {
            if (kind < 4) { /* text */
                const char *w = words[next(s) % 18];
                while (*w)
                    out.push_back(static_cast<uint8_t>(*w++));
                out.push_back(next(s) % 9 == 0 ? '\n' : ' ');
            } else if (kind < 5) { /* sorted list */
                char buf[32];
                int n = snprintf(buf, sizeof buf, "/opt/vrl/item%07zu\n", line++ * 3);
                out.insert(out.end(), buf, buf + n);
            } else if (kind < 7) { /* records: small numbers, opcodes */
                uint32_t rec[4] = {0xE59F0000u | (next(s) & 0xFF), static_cast<uint32_t>(i), 0, next(s) % 16};
                const uint8_t *p = reinterpret_cast<const uint8_t *>(rec);
                out.insert(out.end(), p, p + sizeof rec);
            } else if (kind < 8) { /* erased or zeroed areas */
                out.push_back(kind == 7 && (i / 4096) % 2 ? 0xFF : 0x00);
            } else { /* already compressed data */
                out.push_back(static_cast<uint8_t>(next(s) >> 24));
            }
        }
    }
    out.resize(size);
    return out;
}

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double thread_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

/* Runs argv with stdin/stdout redirected; seconds taken, or -1. */
double run_timed(const std::vector<const char *> &argv, const std::string &in, const std::string &out)
{
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int i = open(in.c_str(), O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (i < 0 || o < 0)
            _exit(127);
        dup2(i, 0);
        dup2(o, 1);
        std::vector<char *> args;
        for (const char *a : argv)
            args.push_back(const_cast<char *>(a));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double t = seconds_since(t0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

std::string load_average()
{
    char buf[64] = "?";
    if (FILE *f = fopen("/proc/loadavg", "r")) {
        if (!fgets(buf, sizeof buf, f))
            buf[0] = 0;
        fclose(f);
    }
    std::string s(buf);
    size_t cut = s.find(' ', s.find(' ', s.find(' ') + 1) + 1);
    return s.substr(0, cut);
}

/* One figure beside its anchor: MB/s of both, their ratio, the goal. */
void compare(const char *what, double mb, double s, double anchor_s, double goal_mbs, double goal_ratio)
{
    double v = s > 0 ? mb / s : 0, a = anchor_s > 0 ? mb / anchor_s : 0;
    printf("%-7s flarc %7.2f MB/s   gzip -6 %7.2f MB/s   flarc/gzip %5.2f   goal %3.0f MB/s: %s, %.2f x gzip: %s\n",
           what, v, a, a > 0 ? v / a : 0, goal_mbs, v >= goal_mbs ? "met" : "not met", goal_ratio,
           a > 0 && v / a >= goal_ratio ? "met" : "not met");
}

} // namespace

int main(int argc, char **argv)
{
    size_t megabytes = argc > 1 ? strtoul(argv[1], nullptr, 10) : 10;
    int runs = argc > 2 ? atoi(argv[2]) : 3;
    Bytes corpus = make_corpus(megabytes * 1000 * 1000);
    double mb = corpus.size() / 1e6;

    char dir[] = "/tmp/flarc_bench.XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    std::string plain = std::string(dir) + "/corpus", gz = plain + ".gz", back = plain + ".back",
                copy = plain + ".copy";
    FILE *f = fopen(plain.c_str(), "wb");
    fwrite(corpus.data(), 1, corpus.size(), f);
    fclose(f);

    std::vector<double> pack_s, unpack_s, gz_s, gunzip_s, cat_s, pack_cpu, unpack_cpu;
    Bytes packed, unpacked;
    for (int r = 0; r < runs; r++) {
        auto t0 = Clock::now();
        double c0 = thread_cpu_seconds();
        if (codec_pack(corpus, packed) != CodecStatus::Ok)
            return 1;
        pack_s.push_back(seconds_since(t0));
        pack_cpu.push_back(thread_cpu_seconds() - c0);
        t0 = Clock::now();
        c0 = thread_cpu_seconds();
        if (codec_unpack(packed, unpacked) != CodecStatus::Ok) {
            fprintf(stderr, "unpack failed\n");
            return 1;
        }
        unpack_s.push_back(seconds_since(t0));
        unpack_cpu.push_back(thread_cpu_seconds() - c0);
        if (unpacked != corpus) {
            fprintf(stderr, "round trip failed\n");
            return 1;
        }
        gz_s.push_back(run_timed({"gzip", "-6", "-c"}, plain, gz));
        gunzip_s.push_back(run_timed({"gzip", "-d", "-c"}, gz, back));
        cat_s.push_back(run_timed({"cat"}, plain, copy));
    }
    double gz_ratio = static_cast<double>(file_size(gz)) / corpus.size();

    printf("corpus: %.1f MB mixed (text, sorted lists, records, erased areas, noise); median of %d runs; "
           "load average %s\n", mb, runs, load_average().c_str());
    printf("packed size: flarc %.3f, gzip -6 %.3f of the input; cat %.1f MB/s\n",
           static_cast<double>(packed.size()) / corpus.size(), gz_ratio, mb / median(cat_s));
    compare("pack", mb, median(pack_s), median(gz_s), 20, 20 / 19.1);
    compare("unpack", mb, median(unpack_s), median(gunzip_s), 80, 80 / 164.9);
    printf("flarc on its own CPU time: pack %.2f MB/s, unpack %.2f MB/s\n", mb / median(pack_cpu),
           mb / median(unpack_cpu));

    for (const auto &p : {plain, gz, back, copy})
        unlink(p.c_str());
    rmdir(dir);
    return 0;
}
