#include "harness.h"

#include "engine/engine_paths.h"
#include "ffmpeg_live.h"
#include "ffmpeg_media.h"
#include "server.h"
#include "testenv.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace exttest {

namespace fs = std::filesystem;

bool makeChunks(const std::string &dir, Cut cut, int seconds, const std::string &faults, Chunks *out, std::string *error,
                const std::string &size)
{
    vrltest::make_dirs(dir);
    std::string n = std::to_string(seconds);
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc2=size=" + size + ":rate=25:duration=" + n, "-f", "lavfi", "-i",
                                     "sine=frequency=1000:sample_rate=48000:duration=" + n};
    if (!faults.empty())
        argv.insert(argv.end(), {"-filter_complex", faults, "-map", "[v]", "-map", "[a]"});
    else
        argv.insert(argv.end(), {"-map", "0:v", "-map", "1:a"});
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "50",
                             "-keyint_min", "50", "-sc_threshold", "0", "-c:a", "aac", "-b:a", "64k", "-ac", "1"});
    switch (cut) {
    case Cut::Ts:
        argv.insert(argv.end(), {"-f", "segment", "-segment_time", "2", "-segment_format", "mpegts", dir + "/c%03d.ts"});
        out->extension = "thumb.ts";
        break;
    case Cut::Flv:
        argv.insert(argv.end(), {"-f", "segment", "-segment_time", "2", "-segment_format", "flv", dir + "/c%03d.flv"});
        out->extension = "flv";
        break;
    case Cut::Fmp4:
        argv.insert(argv.end(), {"-f", "hls", "-hls_segment_type", "fmp4", "-hls_time", "2", "-hls_playlist_type", "vod",
                                 "-hls_fmp4_init_filename", "init.mp4", "-hls_segment_filename", dir + "/c%03d.m4s",
                                 dir + "/out.m3u8"});
        out->extension = "thumb.mp4";
        out->init = dir + "/init.mp4";
        break;
    case Cut::Dash:
        argv.insert(argv.end(), {"-f", "dash", "-use_template", "1", "-use_timeline", "0", "-seg_duration", "2",
                                 dir + "/live.mpd"});
        out->extension = "thumb.mp4";
        out->init = dir + "/init-stream0.m4s";
        break;
    case Cut::Smooth:
        argv.insert(argv.end(), {"-f", "smoothstreaming", "-min_frag_duration", "2000000", dir + "/ss"});
        out->extension = "thumb.mp4";
        out->manifest = dir + "/ss/Manifest";
        break;
    }
    vrltest::RunResult r = vrltest::run_capture(argv);
    if (r.status != 0) {
        *error = "ffmpeg: " + r.err;
        return false;
    }
    out->files.clear();
    if (cut == Cut::Smooth) {
        /* Fragments(video=<start time>), in time order */
        std::vector<std::pair<long long, std::string>> frags;
        for (const auto &e : fs::recursive_directory_iterator(dir + "/ss")) {
            std::string name = e.path().filename().string();
            if (name.rfind("Fragments(video=", 0) == 0)
                frags.emplace_back(std::atoll(name.c_str() + 16), e.path().string());
        }
        std::sort(frags.begin(), frags.end());
        for (auto &f : frags)
            out->files.push_back(f.second);
        return !out->files.empty();
    }
    for (const auto &e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        bool chunk = cut == Cut::Dash ? name.rfind("chunk-stream0-", 0) == 0 : name.rfind("c", 0) == 0;
        if (chunk && name != "out.m3u8")
            out->files.push_back(e.path().string());
    }
    std::sort(out->files.begin(), out->files.end());
    return !out->files.empty();
}

Handoff::Handoff(std::vector<std::string> env)
{
    vrltest::make_dirs(vrl_pathf(PATH_OTT_STATE_FMT, ENGINE));
    for (const std::string &e : env) {
        size_t eq = e.find('=');
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    log_ = vrl_path("/tmp/extractor.log");
    pid_ = vrltest::spawnProgram({EXTRACTOR_BIN, "--interval", "20", std::to_string(ENGINE)}, log_);
    for (const std::string &e : env)
        unsetenv(e.substr(0, e.find('=')).c_str());
}

Handoff::~Handoff()
{
    if (pid_ > 0)
        vrltest::stopProgram(pid_, SIGTERM);
}

bool Handoff::alive() const { return pid_ > 0 && kill(pid_, 0) == 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

std::string Handoff::statePath(const std::string &name) const
{
    return vrl_pathf(PATH_OTT_STATE_FMT, ENGINE) + "/" + name;
}

bool Handoff::give(int channel, int profile, const std::string &chunk, const std::string &extension, long long sequence,
                   int timeout_ms)
{
    if (std::find(channels_.begin(), channels_.end(), channel) == channels_.end())
        channels_.push_back(channel);
    std::string stem = statePath("ott_ch_" + std::to_string(channel) + "_" + std::to_string(profile));
    std::string handed = stem + "." + extension;
    if (!chunk.empty())
        fs::copy_file(chunk, handed, fs::copy_options::overwrite_existing);
    std::string job = vrl_pathf(PATH_OTT_PR_ANALYSIS_FMT, ENGINE, channel, profile);
    std::string seq = std::to_string(sequence);
    vrltest::write_file(job + ".tmp", "<?xml version=\"1.0\"?>\n<analysis>\n<engine_id>" + std::to_string(ENGINE) +
                                          "</engine_id>\n<channel_id>" + std::to_string(channel) +
                                          "</channel_id>\n<profile_id>" + std::to_string(profile) +
                                          "</profile_id>\n<profile_streamtype>Live</profile_streamtype>\n<profile_sequence>" +
                                          seq + "</profile_sequence>\n<path>" + handed + "</path>\n</analysis>\n");
    fs::rename(job + ".tmp", job);
    std::string thumbs = vrl_pathf(PATH_OTT_CH_THUMBS_FMT, ENGINE, channel);
    vrltest::write_file(thumbs, "<?xml version=\"1.0\"?>\n<thumbs>\n<path profile_id=\"" + std::to_string(profile) + "\">" +
                                    job + "</path>\n</thumbs>\n");
    std::string index = "<?xml version=\"1.0\"?>\n<channels>\n";
    for (int c : channels_)
        index += "<path>" + vrl_pathf(PATH_OTT_CH_THUMBS_FMT, ENGINE, c) + "</path>\n";
    vrltest::write_file(vrl_pathf(PATH_OTT_THUMBS_INDEX_FMT, ENGINE), index + "</channels>\n");
    return vrltest::wait_until([&] { return !vrltest::file_exists(job); }, timeout_ms);
}

std::optional<analysis::Document> Handoff::document(int channel) const
{
    std::string error;
    return analysis::read(vrl_pathf(PATH_OTT_ANALYSIS_FMT, ENGINE, channel, "content"), &error);
}

std::string Handoff::log() const { return vrltest::read_file(log_); }

} // namespace exttest
