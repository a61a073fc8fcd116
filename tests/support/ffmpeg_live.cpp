/* ffmpeg_live.cpp - real streams for end-to-end tests, made by ffmpeg. */
#include "ffmpeg_live.h"
#include "testenv.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vrltest {

namespace {

constexpr int FRAME_RATE = 25;

struct Size {
    int w, h;
};
/* Picture size of variant i: small ladders keep the encoder cheap. */
Size variantSize(size_t i)
{
    static const Size sizes[] = {{160, 90}, {256, 144}, {320, 180}, {384, 216}, {480, 270}};
    constexpr size_t n = sizeof sizes / sizeof sizes[0];
    return sizes[i < n ? i : n - 1];
}

std::string num(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

/* Non-blocking reap: true when the child has ended (and is reaped). */
bool reaped(pid_t &pid, int *status)
{
    if (pid <= 0)
        return true;
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
        if (status)
            *status = st;
        pid = -1;
        return true;
    }
    return false;
}

} // namespace

std::string hlsVariantPlaylist(int variant) { return "stream_" + std::to_string(variant) + ".m3u8"; }

pid_t spawnProgram(const std::vector<std::string> &argv, const std::string &log_path)
{
    if (argv.empty())
        return -1;
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::string log = log_path.empty() ? "/dev/null" : log_path;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int null = open("/dev/null", O_RDONLY);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        if (null >= 0)
            dup2(null, STDIN_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

int stopProgram(pid_t pid, int sig)
{
    if (pid <= 0)
        return -1;
    ::kill(pid, sig);
    return wait_child(pid);
}

/* ---- HLS ---- */

FfmpegHls::FfmpegHls(std::string dir, HlsOptions opts) : dir_(std::move(dir)), opts_(std::move(opts)) {}

FfmpegHls::~FfmpegHls() { kill(); }

std::vector<std::string> FfmpegHls::arguments() const
{
    const bool live = !opts_.vod;
    std::vector<std::string> a = {"-hide_banner", "-nostdin", "-loglevel", "warning"};
    Size top = variantSize(opts_.video_kbps.size() - 1);
    if (live)
        a.push_back("-re");
    a.insert(a.end(), {"-f", "lavfi", "-i",
                       "testsrc2=size=" + std::to_string(top.w) + "x" + std::to_string(top.h) +
                           ":rate=" + std::to_string(FRAME_RATE)});
    if (live)
        a.push_back("-re");
    a.insert(a.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});

    std::string stream_map;
    for (size_t i = 0; i < opts_.video_kbps.size(); i++) {
        a.insert(a.end(), {"-map", "0:v", "-map", "1:a"});
        stream_map += (i ? " v:" : "v:") + std::to_string(i) + ",a:" + std::to_string(i);
    }
    const std::string gop = std::to_string(FRAME_RATE * opts_.segment_secs);
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                       "-pix_fmt", "yuv420p", "-g", gop, "-keyint_min", gop, "-sc_threshold", "0"});
    for (size_t i = 0; i < opts_.video_kbps.size(); i++) {
        Size s = variantSize(i);
        std::string k = std::to_string(opts_.video_kbps[i]) + "k";
        std::string idx = std::to_string(i);
        a.insert(a.end(), {"-filter:v:" + idx, "scale=" + std::to_string(s.w) + ":" + std::to_string(s.h),
                           "-b:v:" + idx, k, "-maxrate:v:" + idx, k, "-bufsize:v:" + idx, k});
    }
    a.insert(a.end(), {"-c:a", "aac", "-b:a", "48k", "-ac", "1"});
    if (opts_.duration_secs > 0)
        a.insert(a.end(), {"-t", num(opts_.duration_secs)});

    std::string flags = "independent_segments";
    if (live)
        flags += "+delete_segments";
    if (opts_.single_file)
        flags += "+single_file";
    a.insert(a.end(), {"-f", "hls", "-hls_time", std::to_string(opts_.segment_secs),
                       "-hls_list_size", live ? std::to_string(opts_.list_size) : "0", "-hls_flags", flags});
    if (opts_.vod)
        a.insert(a.end(), {"-hls_playlist_type", "vod"});
    if (!opts_.key.empty())
        a.insert(a.end(), {"-hls_key_info_file", dir_ + "/keyinfo.txt"});
    a.insert(a.end(), {"-master_pl_name", HLS_MASTER, "-var_stream_map", stream_map,
                       "-hls_segment_filename",
                       dir_ + (opts_.single_file ? "/stream_%v.ts" : "/stream_%v_%05d.ts"),
                       dir_ + "/stream_%v.m3u8"});
    return a;
}

bool FfmpegHls::start()
{
    if (pid_ > 0)
        return true;
    make_dirs(dir_);
    if (!opts_.key.empty()) {
        write_file(dir_ + "/" + opts_.key_uri, opts_.key);
        std::string info = opts_.key_uri + "\n" + dir_ + "/" + opts_.key_uri + "\n";
        /* the key info file takes the IV's hex digits alone */
        if (!opts_.iv.empty())
            info += (opts_.iv.rfind("0x", 0) == 0 ? opts_.iv.substr(2) : opts_.iv) + "\n";
        write_file(dir_ + "/keyinfo.txt", info);
    }
    std::vector<std::string> argv = {"ffmpeg"};
    std::vector<std::string> args = arguments();
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawnProgram(argv, logPath());
    return pid_ > 0;
}

bool FfmpegHls::waitSegments(int segments, int timeout_ms) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        bool all = file_exists(dir_ + "/" + HLS_MASTER);
        for (size_t i = 0; all && i < opts_.video_kbps.size(); i++)
            all = countSegments(dir_ + "/" + hlsVariantPlaylist(static_cast<int>(i))) >= segments;
        if (all)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        sleepMs(100);
    }
}

bool FfmpegHls::waitExit(int timeout_ms)
{
    int status = 0;
    for (int waited = 0; !reaped(pid_, &status); waited += 50) {
        if (waited >= timeout_ms)
            return false;
        sleepMs(50);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void FfmpegHls::stop()
{
    if (pid_ > 0)
        stopProgram(pid_, SIGTERM);
    pid_ = -1;
}

void FfmpegHls::kill()
{
    if (pid_ > 0)
        stopProgram(pid_, SIGKILL);
    pid_ = -1;
}

bool FfmpegHls::running() { return !reaped(pid_, nullptr); }

/* ---- RTMP ---- */

FfmpegRtmpFeed::FfmpegRtmpFeed(std::string url, int video_kbps, std::string log_path)
    : url_(std::move(url)), video_kbps_(video_kbps), log_(std::move(log_path))
{
}

FfmpegRtmpFeed::~FfmpegRtmpFeed() { stop(); }

bool FfmpegRtmpFeed::start()
{
    if (pid_ > 0)
        return true;
    const std::string k = std::to_string(video_kbps_) + "k";
    const std::string gop = std::to_string(FRAME_RATE * 2);
    std::vector<std::string> argv = {
        "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "warning",
        "-re", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25",
        "-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
        "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
        "-g", gop, "-keyint_min", gop, "-sc_threshold", "0",
        "-b:v", k, "-minrate", k, "-maxrate", k, "-bufsize", k, "-x264-params", "nal-hrd=cbr",
        "-c:a", "aac", "-b:a", "64k", "-ac", "1",
        "-f", "flv", url_};
    pid_ = spawnProgram(argv, log_);
    return pid_ > 0;
}

void FfmpegRtmpFeed::stop()
{
    if (pid_ > 0)
        stopProgram(pid_, SIGKILL);
    pid_ = -1;
}

bool FfmpegRtmpFeed::running() { return !reaped(pid_, nullptr); }

/* ---- inspection ---- */

bool ffprobeReadsTs(const std::string &path)
{
    char tmpl[] = "/tmp/vrlprobe.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
        return false;
    close(fd);
    pid_t pid = spawnProgram({"ffprobe", "-v", "error", "-show_entries", "format=format_name:stream=codec_type",
                              "-of", "default=noprint_wrappers=1", path},
                             tmpl);
    int status = wait_child(pid);
    std::string out = read_file(tmpl);
    unlink(tmpl);
    return status == 0 && out.find("format_name=mpegts") != std::string::npos &&
           out.find("codec_type=video") != std::string::npos;
}

int countSegments(const std::string &playlist)
{
    std::ifstream in(playlist);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            n++;
    return n;
}

} // namespace vrltest
