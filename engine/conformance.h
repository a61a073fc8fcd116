/* conformance.h - live conformance checks of HLS media playlists and DASH
 * live MPDs.
 *
 * The engine reads every media playlist of a channel each round. Players
 * depend on rules that only show across reads: the media sequence never goes
 * back, a number keeps its segment, the playlist advances in time, the
 * renditions stay in step. Each rule has a stable code (the check name in the
 * channel's analysis document, source "conformance") and the RFC 8216 clause
 * it comes from.
 *
 * The checks are pure: they compare what one read saw (PlaylistFacts) with
 * what the last good read of the same profile saw (PlaylistMemory) and
 * answer an Observation per rule they could judge. Only then does the
 * hysteresis (applyObservations) move a rule's state:
 *   - a rule that measures a state (EXTINF above target, playlist not
 *     advancing, renditions apart, bit rate above BANDWIDTH) raises after
 *     `raiseRounds` consecutive violating rounds;
 *   - a rule that sees an event between two reads (sequence back or jumping,
 *     a segment rewritten, target or discontinuity sequence changed) raises
 *     on the read that shows it: the event does not repeat, and two
 *     successful reads are needed to see it at all;
 *   - every rule clears after `clearRounds` clean rounds.
 * A round whose playlist did not arrive judges nothing: a failed transfer is
 * the transfer's error, never a conformance fault.
 *
 * A live MPD is judged the same way, per Representation (profile): what this
 * read shows (MpdFacts) against what the profile's last good read of the
 * MPD showed (MpdMemory); a static MPD is not judged. */
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace livemon {

struct Engine;
struct channel;
struct profile;

enum class Rule : int {
    ExtinfOverTarget,
    TargetChanged,
    SequenceBackwards,
    SequenceJump,
    SegmentRewritten,
    DiscontinuitySequence,
    PlaylistStale,
    RenditionDrift,
    BitrateOverBandwidth,
    AvailabilityStartChanged,
    PublishTimeBackwards,
    TimelineDiscontinuity,
    MpdStale,
    SegmentMissing,
};
inline constexpr int RULE_COUNT = 14;

struct RuleInfo {
    const char *code;   /* stable name of the check */
    const char *clause; /* where RFC 8216 or ISO/IEC 23009-1 states the rule */
    bool event;         /* raised by one read (see above) */
};
const RuleInfo &ruleInfo(Rule rule);

/* Settings from the channel list root (conformanceRaise, conformanceClear,
 * conformanceBitrateMargin). */
struct ConformanceSettings {
    int raiseRounds = 2;        /* state rules: violating rounds before the alarm */
    int clearRounds = 3;        /* clean rounds before any alarm clears */
    int bitrateMarginPercent = 10;
    double staleMarginSecs = 1; /* allowance for the fetch itself */
};

/* ---- what one read of a media playlist shows ---- */

struct SegmentFacts {
    int64_t sequence = 0;
    std::string uri;
    double duration = 0;       /* EXTINF */
    bool discontinuity = false;
    std::optional<double> pdt; /* EXT-X-PROGRAM-DATE-TIME, epoch seconds */
};

struct PlaylistFacts {
    bool media = false;        /* starts with #EXTM3U and lists segments */
    double target = 0;         /* EXT-X-TARGETDURATION, 0 when absent */
    int64_t mediaSequence = 0;
    int64_t discontinuitySequence = 0;
    bool endlist = false;
    std::vector<SegmentFacts> segments;

    int64_t newest() const { return segments.empty() ? mediaSequence : segments.back().sequence; }
};

/* Reads a media playlist text; never fails (a text it cannot use gives
 * media = false). */
PlaylistFacts parsePlaylistFacts(std::string_view text);

/* ---- what the last good read showed, and when ---- */

struct PlaylistMemory {
    bool known = false;
    PlaylistFacts facts;
    double readAt = 0;      /* monotonic seconds */
    double wallReadAt = 0;  /* epoch seconds, for PROGRAM-DATE-TIME */
    double lastAdvance = 0; /* monotonic seconds of the read that saw a new segment */
};

struct Observation {
    Rule rule;
    bool violated = false;
    double value = 0;      /* the figure measured */
    std::string evidence;  /* the lines or values that broke the rule */
};

/* Rules of one playlist read against the last good read (the rules that
 * need a previous read are skipped without one). */
std::vector<Observation> checkPlaylist(const PlaylistMemory &prev, const PlaylistFacts &now, double monoNow,
                                       const ConformanceSettings &settings);
/* The memory after this read. */
PlaylistMemory rememberRead(const PlaylistMemory &prev, const PlaylistFacts &now, double monoNow, double wallNow);

/* Peak segment bit rate against the variant's BANDWIDTH; none when either is
 * unknown (0). */
std::optional<Observation> checkBitrate(int bandwidth, int measured, const ConformanceSettings &settings);

/* One rendition as read in this round, for the comparison across renditions. */
struct RenditionRead {
    int slot = 0;
    PlaylistFacts facts;
    double readAt = 0;     /* monotonic seconds */
    double wallReadAt = 0; /* epoch seconds */
    bool subtitles = false;
};
/* Live renditions of one channel compared to the median one: by
 * PROGRAM-DATE-TIME when all carry it, else by media sequence among those
 * of equal target duration. Answers (slot, observation) pairs. */
std::vector<std::pair<int, Observation>> checkRenditions(const std::vector<RenditionRead> &reads);

/* ---- what one read of a DASH MPD shows ---- */

/* One segment of a SegmentTimeline, in the timescale's units. */
struct TimelineSegment {
    uint64_t t = 0;
    uint64_t d = 0;
};

/* The expanded SegmentTimeline of one Representation. */
struct RepresentationTimeline {
    std::string key;        /* "<Period id or ordinal>/<Representation id>" */
    uint64_t timescale = 1;
    std::vector<TimelineSegment> segments;

    uint64_t end() const { return segments.empty() ? 0 : segments.back().t + segments.back().d; }
};

struct MpdFacts {
    bool valid = false; /* an MPD element was read */
    bool live = false;  /* type="dynamic" */
    std::optional<double> availabilityStart; /* epoch seconds */
    std::optional<double> publishTime;       /* epoch seconds */
    std::optional<double> minimumUpdatePeriod;
    std::string availabilityStartText, publishTimeText;
    /* Representations whose segments a SegmentTimeline lists. */
    std::vector<RepresentationTimeline> timelines;

    const RepresentationTimeline *timeline(std::string_view key) const;
};

/* Reads an MPD text; never fails (a text it cannot use gives valid =
 * false). A timeline longer than the engine could ever need is cut. */
MpdFacts parseMpdFacts(std::string_view text);

/* What one profile's last good read of a live MPD showed. */
struct MpdMemory {
    bool known = false;
    std::optional<double> availabilityStart, publishTime;
    std::string availabilityStartText, publishTimeText;
    bool hasTimeline = false;
    RepresentationTimeline timeline;
    double lastAdvance = 0; /* monotonic seconds of the read whose timeline grew */
};

/* Rules of one live MPD read for the Representation named key, against the
 * profile's last good read (nothing without one; nothing for a static MPD). */
std::vector<Observation> checkMpd(const MpdMemory &prev, const MpdFacts &now, const std::string &key, double monoNow,
                                  const ConformanceSettings &settings);
MpdMemory rememberMpd(const MpdMemory &prev, const MpdFacts &now, const std::string &key, double monoNow);

/* The answer to the segment the engine fetched for a live Representation:
 * an HTTP 404 for a segment the MPD announces is a missing segment; any
 * other failure is the transfer's (none). */
std::optional<Observation> checkSegmentAnswer(int httpStatus, const std::string &url);

/* ---- hysteresis ---- */

struct RuleState {
    bool judged = false; /* evaluated at least once */
    bool alarm = false;
    int violating = 0;   /* consecutive violating rounds */
    int clean = 0;       /* consecutive clean rounds */
    std::time_t since = 0;
    long long total = 0; /* violating rounds since the engine started */
    double value = 0;
    std::string evidence;
};

/* Per profile, kept in the profile record across rounds. */
struct ProfileConformance {
    std::array<RuleState, RULE_COUNT> rules;
    PlaylistMemory memory;
    MpdMemory mpd; /* DASH: the last good read of the live MPD */
    bool mpdLive = false; /* DASH: the MPD of this round was live */
    /* This round's read, for the comparison across renditions. */
    bool readThisRound = false;
    PlaylistFacts lastFacts;
    double readAt = 0;
    double wallReadAt = 0;

    RuleState &state(Rule r) { return rules[static_cast<size_t>(r)]; }
    const RuleState &state(Rule r) const { return rules[static_cast<size_t>(r)]; }
};

/* One round's observations into the rule states. */
void applyObservations(ProfileConformance &pc, const std::vector<Observation> &observations,
                       const ConformanceSettings &settings, std::time_t now);

/* ---- the engine's side ---- */

/* Marks every profile of the channel as not read yet in this round. */
void beginConformanceRound(channel *ch);
/* The profile's playlist arrived and was saved at path: checks it. */
void observePlaylist(const Engine &eng, profile *p, const char *path);
/* After the profile's chunk was fetched: its bit rate against BANDWIDTH. */
void observeChunk(const Engine &eng, profile *p);
/* After all profiles: the renditions against each other, then the
 * channel's analysis document. */
void finishConformanceRound(const Engine &eng, channel *ch);
/* DASH: the channel's MPD arrived and was saved at path: checks it for every
 * profile (starts the round). */
void observeMpd(const Engine &eng, channel *ch, const char *path);
/* DASH: after every profile's segment was fetched: the answers, then the
 * channel's analysis document. */
void finishDashConformanceRound(const Engine &eng, channel *ch);
/* The path of the channel's document. */
std::string conformanceDocumentPath(const Engine &eng, int channelId);

} // namespace livemon
