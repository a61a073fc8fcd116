/* results.h - where a chunk's judgement goes: the channel's analysis
 * document (source "transport"), the profile's carry-over state, the log
 * line, or one JSON object for a run by hand. */
#pragma once

#include "clib/analysis_doc.h"
#include "trmeter/meter.h"

#include <ctime>
#include <optional>
#include <string>

namespace trmeter {

inline constexpr const char *SOURCE_NAME = "transport";
/* A first-priority indicator keeps its alarm for this many chunks after its
 * last event, so the card shows a fault that came and went between two looks. */
inline constexpr int ALARM_HOLD_CHUNKS = 10;

/* Engine, channel and profile of a stored chunk, when path is the engine's
 * work file of that name under this VRL_ROOT. */
struct ChunkId {
    int engine = 0;
    int channel = 0;
    int profile = 0;
};
std::optional<ChunkId> chunkIdOf(const std::string &path);

/* The profile's sequence in the channel's status document, when there is one. */
std::optional<long long> statusSequence(const ChunkId &id);

/* What a profile remembers between chunks. */
struct ProfileState {
    bool valid = false;
    long long sequence = 0;
    Carry carry;
    /* Chunks since each indicator last fired; absent: not since start. */
    std::array<std::optional<int>, INDICATOR_COUNT> since_event{};
};
ProfileState readState(const std::string &path);
bool writeState(const std::string &path, const ProfileState &s, std::string *error);

/* How a chunk relates to the previous one of its profile. */
enum class Sequel { First, Next, Skipped, Repeat };
struct Continuation {
    Sequel sequel = Sequel::First;
    long long skipped = 0; /* chunks missing between the two */
};
/* sequence: the chunk's, unknown without a status document. */
Continuation continuationOf(const ProfileState &prev, std::optional<long long> sequence);

/* Puts one chunk's judgement into the profile's entry of doc and steps
 * state on; a repeated chunk updates the figures but counts nothing twice. */
void record(analysis::Document &doc, int profile, long long sequence, const ChunkReport &r,
            const Continuation &c, ProfileState &state, std::time_t now);

/* The chunk's figures as one JSON object. */
std::string toJson(const std::string &chunk, const ChunkReport &r);

/* The log line: "<chunk> packets=<n> ok" or "<chunk> packets=<n> bad: <reason>". */
std::string logLine(const std::string &chunk, const ChunkReport &r);

} // namespace trmeter
