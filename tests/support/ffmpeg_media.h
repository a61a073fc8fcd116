/* ffmpeg_media.h - real media for tests: programs run without a shell, and
 * HDS presentations made by ffmpeg from synthetic sources.
 *
 * ffmpeg's hds muxer writes an F4M manifest (metadata in Base64), one
 * bootstrap file and one file per fragment ("stream0Seg1-Frag1", ...). */
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vrltest {

struct RunResult {
    int status = -1; /* exit status, 128 + signal, or -1 when it could not run */
    std::string out;
    std::string err;
};

/* Runs argv[0] (looked up on PATH) with the given arguments, stdin from
 * /dev/null, and collects standard output and error. */
RunResult run_capture(const std::vector<std::string> &argv);

/* Whether a program of that name is on PATH. */
bool have_program(const std::string &name);

/* Standard Base64; characters outside the alphabet are skipped. */
std::string base64_decode(std::string_view text);

struct HdsOptions {
    int seconds = 8;
    int fragment_ms = 2000;        /* fragments cut at the key frame after this */
    std::string size = "320x240";  /* test pattern size */
    int rate = 25;                 /* frames per second; a key frame every 2 s */
    std::string video_bitrate = "300k";
    std::string preset = "veryfast";
};

struct HdsPresentation {
    std::string dir;
    std::string manifest;       /* the F4M text */
    std::string bootstrap_path; /* the abst file */
    std::string metadata;       /* the manifest's metadata, decoded */
    std::vector<std::string> fragments; /* paths, by fragment number (1, 2, ...) */
    std::vector<unsigned> fragment_numbers;
};

/* Makes a presentation (H.264 test pattern, AAC tone) in dir. On failure
 * the result is false and error says why (ffmpeg missing, its message). */
bool make_hds(const std::string &dir, const HdsOptions &options, HdsPresentation *hds, std::string *error);

} // namespace vrltest
