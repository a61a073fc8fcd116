/* meter.h - one chunk's transport stream judged by the first and second
 * priority indicators of ETSI TR 101 290, with its figures.
 *
 * A chunk is judged alone, or as the continuation of the previous chunk of
 * the same profile (HLS chunks are cut from one contiguous stream): then
 * the continuity counters, PCR and PTS carry over the boundary. */
#pragma once

#include "trmeter/ts.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace trmeter {

enum class Indicator {
    TsSyncLoss,
    SyncByteError,
    PatError,
    ContinuityCountError,
    PmtError,
    PidError,
    TransportError,
    CrcError,
    PcrRepetitionError,
    PcrDiscontinuityIndicatorError,
    PtsError,
};
inline constexpr size_t INDICATOR_COUNT = 11;

struct IndicatorInfo {
    Indicator id;
    const char *name; /* the indicator's name in TR 101 290 */
    int priority;     /* 1 or 2 */
};
/* All indicators, first priority first, in enum order. */
std::span<const IndicatorInfo> indicators();

/* Limits of the checks, in the stream's own clocks. */
inline constexpr int64_t PCR_REPETITION_MAX = 40 * PCR_HZ / 1000;      /* 40 ms */
inline constexpr int64_t PCR_DISCONTINUITY_MAX = 100 * PCR_HZ / 1000;  /* 100 ms */
inline constexpr int64_t PTS_REPETITION_MAX = 700 * PTS_HZ / 1000;     /* 700 ms */
/* Packets a resynchronisation needs in a row (or all that are left). */
inline constexpr int SYNC_ACQUIRE_PACKETS = 5;
/* Bytes of the first video PES searched for a key frame. */
inline constexpr size_t RANDOM_ACCESS_SCAN = 64 * 1024;

/* Where a chunk ended: what the next chunk of the profile continues from. */
struct Carry {
    std::map<uint16_t, uint8_t> cc;   /* last continuity counter per PID */
    std::map<uint16_t, int64_t> pcr;  /* last PCR per PID that carries PCRs */
    std::map<uint16_t, int64_t> pts;  /* last PTS per PES PID */
};

struct PidFigures {
    uint16_t pid = 0;
    uint64_t packets = 0;
    int stream_type = -1; /* from the PMT; -1: not an elementary stream of it */
    double bitrate = 0;   /* bit/s, 0 when the chunk has no PCR span */
};

struct ChunkReport {
    std::array<long long, INDICATOR_COUNT> counts{};
    std::array<std::string, INDICATOR_COUNT> evidence; /* the last event of each */
    uint64_t packets = 0;
    uint64_t bytes = 0;
    size_t trailing_bytes = 0;    /* a packet cut short at the end */
    std::optional<size_t> first_bad_sync; /* offset of the first bad sync byte */
    bool carried = false;         /* judged as the continuation of a previous chunk */
    double bitrate = 0;           /* bit/s from the PCR span; 0 without two PCRs */
    double pcr_interval_max_ms = 0;
    double video_duration = 0;    /* seconds from the PTS span, 0 without */
    double audio_duration = 0;
    bool has_video = false;
    bool random_access = false;   /* the first video PES is a key frame */
    std::vector<PidFigures> pids; /* by PID */
    Carry end;

    long long count(Indicator i) const { return counts[static_cast<size_t>(i)]; }
    long long total(int priority) const;
    /* Readable as MPEG-TS: sync on every packet, a whole number of them. */
    bool readable() const;
};

/* Judges one chunk; from is the end of the previous chunk of the same
 * profile, or nullptr to judge the chunk alone. */
ChunkReport analyseChunk(std::span<const uint8_t> data, const Carry *from);

} // namespace trmeter
