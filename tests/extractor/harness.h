/* harness.h - plays the engine's side of the extractor's hand-off.
 *
 * A running extractor is given chunks one at a time the way livemon gives
 * them: the chunk under its hand-off name in the state directory, a job
 * document listed by the channel's thumbs document, then a wait until the
 * extractor deletes the job. Media for it comes from ffmpeg's lavfi sources
 * cut into chunks. */
#pragma once

#include "clib/analysis_doc.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace exttest {

constexpr int ENGINE = 3;

/* Chunks of one stream: TS or FLV files, or fragmented MP4 segments with
 * the initialisation segment apart. */
struct Chunks {
    std::string extension; /* of the hand-off name: "thumb.ts", "flv", "thumb.mp4" */
    std::string init;      /* path of the initialisation segment, or empty */
    std::string manifest;  /* Smooth: the manifest the engine keeps, or empty */
    std::vector<std::string> files;
};

/* Fmp4: HLS fMP4 segments (picture and sound in one); Dash: the video
 * representation of an MPD; Smooth: the video fragments of a Smooth
 * Streaming presentation. */
enum class Cut { Ts, Flv, Fmp4, Dash, Smooth };

/* Encodes `seconds` of a 320x180/25 test pattern with a 1 kHz tone through
 * the filter graph `faults` (labels [v] and [a] out of [0:v] and [1:a];
 * empty: clean) and cuts it into 2 s chunks in dir. false with ffmpeg's
 * message in error. */
bool makeChunks(const std::string &dir, Cut cut, int seconds, const std::string &faults, Chunks *out,
                std::string *error, const std::string &size = "320x180");

class Handoff {
public:
    /* Starts the extractor for ENGINE under the current VRL_ROOT with the
     * given environment settings ("NAME=value"). */
    explicit Handoff(std::vector<std::string> env = {});
    ~Handoff();
    Handoff(const Handoff &) = delete;
    Handoff &operator=(const Handoff &) = delete;

    bool running() const { return pid_ > 0; }
    /* Hands over a chunk of channel/profile under `extension` with the
     * live sequence number; true once the extractor deleted the job. */
    bool give(int channel, int profile, const std::string &chunk, const std::string &extension, long long sequence,
              int timeout_ms = 20000);
    /* The channel's content document as it stands. */
    std::optional<analysis::Document> document(int channel) const;
    std::string log() const;
    std::string statePath(const std::string &name) const;
    /* Is the extractor still alive? */
    bool alive() const;

private:
    pid_t pid_ = -1;
    std::string log_;
    std::vector<int> channels_;
};

} // namespace exttest
