/* extractor_cpu_bench - CPU per analysed channel per second of video.
 *
 *   bench_extractor_cpu [seconds [size]]  (default 20 s of chunks, 320x180 and 1280x720)
 *
 * Makes 2 s TS chunks (test pattern and tone, H.264/AAC) at 320x180 and
 * 1280x720, then for each size measures the CPU the extractor spends on
 * them in process (decode once: thumbnail and all four content checks)
 * beside the CPU of
 *     ffmpeg -i chunk -vf blackdetect,freezedetect -af silencedetect,ebur128 -f null -
 * on the same chunks in the same run. Prints CPU seconds per second of
 * video for both, their ratio (goal: at most 1.0) and how many channels of
 * that size one core could watch continuously. The chunks are a clean moving
 * pattern with a steady tone, so any alarm raised on them is a false alarm:
 * they are counted, and the run fails when there is one (`600 320x180` is
 * the ten-minute false-alarm run). */
#include "decode.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace fs = std::filesystem;

namespace {

double cpuOf(int who)
{
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool makeChunks(const std::string &dir, const std::string &size, int seconds, std::vector<std::string> *chunks)
{
    fs::create_directories(dir);
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" + size +
                      ":rate=25:duration=" + std::to_string(seconds) + " -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=" +
                      std::to_string(seconds) +
                      " -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 50 -keyint_min 50 -sc_threshold 0"
                      " -c:a aac -b:a 64k -ac 2 -f segment -segment_time 2 -segment_format mpegts '" + dir + "/c%03d.ts'";
    if (std::system(cmd.c_str()) != 0)
        return false;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().extension() == ".ts")
            chunks->push_back(e.path().string());
    std::sort(chunks->begin(), chunks->end());
    return !chunks->empty();
}

} // namespace

int main(int argc, char **argv)
{
    int seconds = argc > 1 ? std::max(4, std::atoi(argv[1])) : 20;
    av_log_set_level(AV_LOG_QUIET);
    char tmpl[] = "/tmp/bench_extractor.XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string dir = tmpl;
    int status = 0;
    std::vector<std::string> sizes = {"320x180", "1280x720"};
    if (argc > 2)
        sizes = {argv[2]};
    std::printf("%-10s %8s %14s %14s %7s %16s %12s\n", "size", "video_s", "extractor_cpu", "ffmpeg_cpu", "ratio",
                "channels/core", "false_alarms");
    for (const std::string &size : sizes) {
        std::vector<std::string> chunks;
        if (!makeChunks(dir + "/" + size, size, seconds, &chunks)) {
            std::fprintf(stderr, "bench_extractor_cpu: ffmpeg could not make the %s chunks\n", size.c_str());
            status = 1;
            continue;
        }
        /* ours: one profile's state over the chunks in order */
        extractor::Settings settings;
        extractor::ProfileContent content(settings);
        double video = 0;
        int alarms = 0;
        double t0 = cpuOf(RUSAGE_SELF);
        for (size_t i = 0; i < chunks.size(); i++) {
            extractor::ChunkInput in;
            in.kind = extractor::Container::Ts;
            in.data = readAll(chunks[i]);
            content.beginChunk(0, i == 0);
            extractor::Decoded d = extractor::decodeChunk(in, content, dir + "/thumb.jpg", settings.thumb_width);
            extractor::ChunkResult r = content.finishChunk();
            if (!d.error.empty())
                std::fprintf(stderr, "%s: %s\n", chunks[i].c_str(), d.error.c_str());
            video += r.video_seconds;
            if (r.black || r.frozen || r.silent || r.loudness) {
                alarms++;
                std::fprintf(stderr, "%s: false alarm:%s%s%s%s\n", chunks[i].c_str(), r.black ? " black" : "",
                             r.frozen ? " frozen" : "", r.silent ? " silent" : "", r.loudness ? " loudness" : "");
            }
        }
        double ours = cpuOf(RUSAGE_SELF) - t0;
        /* ffmpeg's filters on the same chunks */
        double c0 = cpuOf(RUSAGE_CHILDREN);
        for (const std::string &chunk : chunks) {
            std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -i '" + chunk +
                              "' -vf blackdetect,freezedetect -af silencedetect,ebur128 -f null - 2>/dev/null";
            if (std::system(cmd.c_str()) != 0)
                status = 1;
        }
        double theirs = cpuOf(RUSAGE_CHILDREN) - c0;
        double perSecond = video > 0 ? ours / video : 0;
        std::printf("%-10s %8.1f %11.4f s/s %11.4f s/s %7.2f %16.1f %12d\n", size.c_str(), video, perSecond,
                    video > 0 ? theirs / video : 0, theirs > 0 ? ours / theirs : 0, perSecond > 0 ? 1.0 / perSecond : 0,
                    alarms);
        if (alarms > 0)
            status = 1;
    }
    fs::remove_all(dir);
    return status;
}
