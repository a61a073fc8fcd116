/* ffmpeg_live.h - real streams for end-to-end tests, made by ffmpeg.
 *
 * FfmpegHls writes an HLS channel from a synthetic source (test pattern and
 * tone, H.264/AAC) into a directory: several variants under a master
 * playlist, live with a sliding playlist and realtime pacing, or VOD, with
 * optional byte-range (single file) playlists and AES-128 encryption.
 * FfmpegRtmpFeed pushes the same kind of source to an RTMP server.
 *
 * The children die with the test process (parent-death signal), so a
 * crashing test leaves no encoder behind. Pictures are tiny and the preset
 * is the fastest, so several encoders fit on a small machine. */
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace vrltest {

struct HlsOptions {
    std::vector<int> video_kbps = {150, 300, 600}; /* one variant each, ascending */
    int segment_secs = 2;
    int list_size = 6;          /* live: segments kept in the sliding playlist */
    double duration_secs = 0;   /* 0: endless (live); else the source's length */
    bool vod = false;           /* VOD playlists with ENDLIST, written as fast as possible */
    bool single_file = false;   /* one file per variant, segments as byte ranges */
    std::string key;            /* 16 raw bytes: encrypt with AES-128; empty: clear */
    std::string key_uri = "enc.key"; /* key URI written into the playlists */
    std::string iv;             /* "0x" + 32 hex digits, or empty: IV from the sequence number */
};

/* The playlist names FfmpegHls writes inside its directory. */
inline constexpr const char *HLS_MASTER = "master.m3u8";
std::string hlsVariantPlaylist(int variant); /* "stream_<n>.m3u8" */

class FfmpegHls {
public:
    FfmpegHls(std::string dir, HlsOptions opts = {});
    ~FfmpegHls(); /* kill() */
    FfmpegHls(const FfmpegHls &) = delete;
    FfmpegHls &operator=(const FfmpegHls &) = delete;

    /* Starts the encoder; false when ffmpeg cannot be started. With a key,
     * the key file (dir/<key_uri>) and the key info file are written first. */
    bool start();
    /* Waits until every variant playlist lists at least `segments` segments. */
    bool waitSegments(int segments, int timeout_ms) const;
    /* Waits for the encoder to end by itself (VOD); true when it exited 0. */
    bool waitExit(int timeout_ms);
    /* SIGTERM: ffmpeg closes its playlists (they gain ENDLIST) and ends. */
    void stop();
    /* SIGKILL: the playlists stay as they are, a live channel that stalls. */
    void kill();
    bool running();

    const std::string &dir() const { return dir_; }
    const HlsOptions &options() const { return opts_; }
    std::string logPath() const { return dir_ + "/ffmpeg.log"; }
    /* The ffmpeg command line (without the program name). */
    std::vector<std::string> arguments() const;

private:
    std::string dir_;
    HlsOptions opts_;
    pid_t pid_ = -1;
};

/* ffmpeg -re ... -f flv <url>: a live RTMP publisher at about video_kbps + 64 kbit/s. */
class FfmpegRtmpFeed {
public:
    FfmpegRtmpFeed(std::string url, int video_kbps, std::string log_path);
    ~FfmpegRtmpFeed(); /* stop() */
    FfmpegRtmpFeed(const FfmpegRtmpFeed &) = delete;
    FfmpegRtmpFeed &operator=(const FfmpegRtmpFeed &) = delete;

    bool start();
    void stop();
    bool running();
    /* Bits per second of the published stream (video and audio), as asked of the encoder. */
    int nominalBitrate() const { return (video_kbps_ + 64) * 1000; }

private:
    std::string url_;
    int video_kbps_;
    std::string log_;
    pid_t pid_ = -1;
};

/* Runs a program with an argument list, output to log_path ("" = /dev/null);
 * the child gets SIGKILL when the calling process dies. -1 on failure. */
pid_t spawnProgram(const std::vector<std::string> &argv, const std::string &log_path);
/* Sends sig and reaps the child; its wait status meaning as wait_child. */
int stopProgram(pid_t pid, int sig);

/* True when ffprobe reads the file as an MPEG transport stream with a video stream. */
bool ffprobeReadsTs(const std::string &path);

/* Number of segment lines in a media playlist file (0 when unreadable). */
int countSegments(const std::string &playlist);

} // namespace vrltest
