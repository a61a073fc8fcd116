/* content.h - the content checks of one profile, carried from chunk to chunk.
 *
 * A profile's pictures and sound are judged as one continuous stream: the
 * runs of black, unchanged pictures, silence and out-of-range loudness go on
 * from one handed-over chunk to the next, so a freeze longer than a chunk is
 * seen. Chunks are fed frame by frame (decoded pictures' luma planes, audio
 * samples); finishChunk() turns the chunk into figures and alarm states.
 *
 * Black: the share of pixels darker than black_pixel of the luma range; a
 * picture is black from black_share. Frozen: the mean absolute difference of
 * a picture's luma from the one before, as a share of the range, below
 * frozen_noise_db. Silent: every channel's samples below silence_db.
 * Loudness: EBU R128 momentary, short-term and integrated (libavfilter's
 * ebur128 on the profile's audio); short-term outside target +/- tolerance,
 * not counting sound below the measurement's absolute gate (that is silence). */
#pragma once

#include "settings.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
struct AVFrame;
}

namespace extractor {

/* One luma plane: 8-bit samples, rows `stride` bytes apart. full_range: 0..255, else 16..235. */
struct LumaPlane {
    const uint8_t *data = nullptr;
    int stride = 0;
    int width = 0;
    int height = 0;
    bool full_range = false;
};

/* Share (0..1) of pixels darker than black_pixel of the range. */
double blackShare(const LumaPlane &p, double black_pixel);
/* Mean absolute difference of two same-sized planes as a share of 255. */
double meanFrameDifference(const LumaPlane &a, const LumaPlane &b);

/* What one chunk showed, and the state of each check after it. */
struct ChunkResult {
    bool has_video = false, has_audio = false;
    int pictures = 0;
    double video_seconds = 0, audio_seconds = 0;
    double black_share = 0;        /* mean over the chunk's pictures */
    double black_seconds = 0;      /* longest black run reaching into the chunk */
    double frozen_seconds = 0;     /* longest run of unchanged pictures */
    double silent_seconds = 0;     /* longest silent run */
    double loud_seconds = 0;       /* longest run of short-term loudness out of range */
    bool have_loudness = false;
    double short_term = 0, momentary = 0, integrated = 0; /* LUFS, last of the chunk */
    bool black = false, frozen = false, silent = false, loudness = false; /* alarms */
};

class ProfileContent {
public:
    explicit ProfileContent(const Settings &s);
    ~ProfileContent();
    ProfileContent(const ProfileContent &) = delete;
    ProfileContent &operator=(const ProfileContent &) = delete;

    /* Starts a chunk. gap_seconds: media time skipped since the last chunk
     * (a sequence gap); a run still going at the gap's both ends is taken to
     * have held through it. restart: the stream begins anew, every run ends. */
    void beginChunk(double gap_seconds, bool restart);
    /* Media seconds of the last finished chunk. */
    double lastChunkSeconds() const { return last_chunk_seconds_; }
    void picture(const LumaPlane &luma, double seconds);
    /* A decoded audio frame in any sample format; false when its format is
     * not one the checks read. */
    bool audio(const AVFrame *frame);
    ChunkResult finishChunk();

private:
    struct Run {
        double seconds = 0; /* current run */
        double longest = 0; /* longest this chunk, carried run included */
        double credit = 0;  /* seconds of a gap, added when the run goes on after it */
        void step(bool on, double dt);
        void startChunk(double gap);
    };
    bool feedLoudness(const AVFrame *frame);
    void silentSamples(const AVFrame *frame);

    Settings s_;
    Run black_, frozen_, silent_, loud_;
    std::vector<uint8_t> prev_; /* last picture's luma, packed */
    int prev_w_ = 0, prev_h_ = 0;
    double last_chunk_seconds_ = 0;
    ChunkResult cur_;
    double black_sum_ = 0;
    struct Graph;
    std::unique_ptr<Graph> graph_;
};

} // namespace extractor
