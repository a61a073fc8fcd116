/* conformance.cpp - live conformance checks of HLS media playlists and DASH
 * live MPDs. */
#include "conformance.h"

#include "channel.h"
#include "engine_context.h"

#include "dash_template.h"
#include "http.h"
#include "urls.h"
#include "xmlmanifest.h"

#include "clib/analysis_doc.h"
#include "debug/print.h"
#include "engine_paths.h"

#include <algorithm>
#include <cstdarg>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace livemon {

namespace {

// Indexed by the numeric value of Rule through ruleInfo, so the rows must stay in the order of the
// enumerators. The code string names the check in the log and in the written document. The last
// field is the event flag: true raises the alarm at the first violation, false waits for the
// configured number of rounds.
constexpr RuleInfo RULES[RULE_COUNT] = {
    {"hls-extinf-over-target", "RFC 8216 4.3.3.1", false},
    {"hls-target-changed", "RFC 8216 6.2.1", true},
    {"hls-sequence-backwards", "RFC 8216 6.2.1, 4.3.3.2", true},
    {"hls-sequence-jump", "RFC 8216 6.2.2", true},
    {"hls-segment-rewritten", "RFC 8216 6.2.1", true},
    {"hls-discontinuity-sequence", "RFC 8216 6.2.2, 4.3.3.3", true},
    {"hls-playlist-stale", "RFC 8216 6.2.1", false},
    {"hls-rendition-drift", "RFC 8216 6.2.4", false},
    {"hls-bitrate-over-bandwidth", "RFC 8216 4.3.4.2", false},
    {"dash-availability-start-changed", "ISO/IEC 23009-1 5.4.1", true},
    {"dash-publish-time-backwards", "ISO/IEC 23009-1 5.4.1, 5.3.1.2", true},
    {"dash-timeline-gap", "ISO/IEC 23009-1 5.4.1, 5.3.9.6", true},
    {"dash-mpd-stale", "ISO/IEC 23009-1 5.4.1; DASH-IF IOP 4.4.3.3", false},
    {"dash-segment-missing", "ISO/IEC 23009-1 5.3.9.5.3; DASH-IF IOP 4.3.2.2", false},
};

/* Durations are written with varying precision; a rewrite is more than that. */
constexpr double DURATION_TOLERANCE = 0.0005;

// substr clamps the length, so a string shorter than the prefix compares unequal instead of
// reading past its end.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The attribute lets the compiler check the arguments against the format string. The result is cut
// at 511 characters, so evidence quoting long URIs may end early.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

/* Sequence numbers kept to [0, 2^61]: the differences the rules take never
 * overflow, and no real playlist comes near. */
constexpr long long SEQUENCE_MAX = 1LL << 61;

// The view points into the middle of the playlist and has no terminating zero, hence the copy for
// strtoll. Text without a number and negative numbers give 0, and a number too large for long long
// saturates in strtoll and is then cut to SEQUENCE_MAX.
long long sequenceNumber(std::string_view text)
{
    std::string s(text);
    return std::clamp(std::strtoll(s.c_str(), nullptr, 10), 0LL, SEQUENCE_MAX);
}

double leadingDouble(std::string_view text)
{
    std::string s(text);
    return std::strtod(s.c_str(), nullptr);
}

/* A segment URI without its query: CDNs renew tokens in the query on every
 * reload, which rewrites nothing. */
std::string_view uriPath(std::string_view uri) { return uri.substr(0, uri.find('?')); }

// Passing results are reported as well as violations, because applyObservations counts clean
// rounds to clear an alarm. A rule that yields no observation keeps its state untouched.
Observation judged(Rule rule, bool violated, double value, std::string evidence = {})
{
    return Observation{rule, violated, value, std::move(evidence)};
}

/* Each rule that compares two reads; the playlist must have been live. */
void comparedRules(const PlaylistMemory &prev, const PlaylistFacts &now, double monoNow, std::vector<Observation> &out)
{
    // The order matters: the target and the direction of the numbering are judged first, and the
    // segment rules follow only while both reads share one numbering.
    const PlaylistFacts &was = prev.facts;
    if (std::fabs(now.target - was.target) > DURATION_TOLERANCE) {
        out.push_back(judged(Rule::TargetChanged, true, now.target,
                             format("#EXT-X-TARGETDURATION:%g -> #EXT-X-TARGETDURATION:%g", was.target, now.target)));
    } else {
        out.push_back(judged(Rule::TargetChanged, false, now.target));
    }

    // The value is the signed step of the first sequence number: 120 followed by 100 gives -20 and
    // a violation, an unchanged or growing number passes.
    const bool backwards = now.mediaSequence < was.mediaSequence;
    out.push_back(judged(Rule::SequenceBackwards, backwards, static_cast<double>(now.mediaSequence - was.mediaSequence),
                         backwards ? format("#EXT-X-MEDIA-SEQUENCE:%lld -> #EXT-X-MEDIA-SEQUENCE:%lld",
                                            static_cast<long long>(was.mediaSequence),
                                            static_cast<long long>(now.mediaSequence))
                                   : std::string()));
    if (backwards)
        return; /* a new numbering: nothing else compares */

    /* Segments no playlist ever listed are lost to a player that reloads in
     * time; a monitor polling slower than the window sees a gap too, so the
     * gap counts only when the playlist advanced more media time than wall
     * time passed since it last advanced (a playlist that stalled and then
     * catches up is stale, not jumping). */
    const int64_t wasLast = was.newest();
    // Number of segments that fell between the two windows. With 105 as the old last segment, a
    // window starting at 106 gives 0, one starting at 109 gives 3 (106 to 108), and overlapping
    // windows give a negative number.
    const int64_t gap = now.mediaSequence - (wasLast + 1);
    // The shortest positive duration keeps the estimate of the advanced media time low, so
    // segments of mixed length do not make a jump out of an ordinary advance. It stays 0 when no
    // segment has a duration, and then no jump is reported.
    double shortest = 0;
    for (const SegmentFacts &s : now.segments)
        if (s.duration > 0 && (shortest == 0 || s.duration < shortest))
            shortest = s.duration;
    // Example with 6 s segments and a target of 6: the newest segment goes from 105 to 112, which
    // is 42 s of media. If the last advance was 10 s ago, 10 + 12 = 22 s are allowed and a gap
    // counts as a jump; after 40 s, 52 s are allowed and it does not.
    const double advanced = static_cast<double>(now.newest() - wasLast) * shortest;
    const double allowed = (monoNow - prev.lastAdvance) + 2 * std::max(now.target, was.target);
    const bool jump = gap > 0 && shortest > 0 && advanced > allowed;
    out.push_back(judged(Rule::SequenceJump, jump, gap > 0 ? static_cast<double>(gap) : 0,
                         jump ? format("last segment %lld, then #EXT-X-MEDIA-SEQUENCE:%lld (%lld never listed) "
                                       "%.1f s after the last new segment",
                                       static_cast<long long>(wasLast), static_cast<long long>(now.mediaSequence),
                                       static_cast<long long>(gap), monoNow - prev.lastAdvance)
                              : std::string()));

    // The map holds pointers into was.segments, which belongs to prev and outlives this function.
    // Matching by sequence number compares just the segments that both reads list.
    std::map<int64_t, const SegmentFacts *> before;
    for (const SegmentFacts &s : was.segments)
        before[s.sequence] = &s;
    int rewritten = 0;
    std::string evidence;
    for (const SegmentFacts &s : now.segments) {
        auto it = before.find(s.sequence);
        if (it == before.end())
            continue;
        // A rewrite is another path or another duration under the same number. Changes in the
        // query, the discontinuity flag or the program date do not count.
        const SegmentFacts &old = *it->second;
        if (uriPath(old.uri) == uriPath(s.uri) && std::fabs(old.duration - s.duration) <= DURATION_TOLERANCE)
            continue;
        // The value counts all rewritten segments, while the evidence quotes the first one to keep
        // the text short.
        if (rewritten++ == 0)
            evidence = format("segment %lld: #EXTINF:%g %s -> #EXTINF:%g %s", static_cast<long long>(s.sequence),
                              old.duration, old.uri.c_str(), s.duration, s.uri.c_str());
    }
    out.push_back(judged(Rule::SegmentRewritten, rewritten > 0, rewritten, evidence));

    /* Discontinuities that left the window must be counted; unknown when
     * segments passed unseen. */
    if (gap <= 0) {
        // Example: the old sequence is 3, its window starts at 100 and segment 101 carries a
        // discontinuity. If the new window starts at 102, one discontinuity has left and 4 is
        // expected. With gap at most 0, the segments that left were all listed in the old read, so
        // the count is complete.
        int64_t left = 0;
        for (const SegmentFacts &s : was.segments)
            if (s.sequence < now.mediaSequence && s.discontinuity)
                left++;
        const int64_t expected = was.discontinuitySequence + left;
        const bool wrong = now.discontinuitySequence != expected;
        out.push_back(judged(Rule::DiscontinuitySequence, wrong,
                             static_cast<double>(now.discontinuitySequence - expected),
                             wrong ? format("#EXT-X-DISCONTINUITY-SEQUENCE:%lld -> #EXT-X-DISCONTINUITY-SEQUENCE:%lld "
                                            "with %lld #EXT-X-DISCONTINUITY removed",
                                            static_cast<long long>(was.discontinuitySequence),
                                            static_cast<long long>(now.discontinuitySequence),
                                            static_cast<long long>(left))
                                   : std::string()));
    }
}

} // namespace

// The cast is unchecked: the rule must be a real enumerator below RULE_COUNT.
const RuleInfo &ruleInfo(Rule rule) { return RULES[static_cast<int>(rule)]; }

// Walks the text line by line. Tags that describe a segment are held in local variables until the
// next URI line, which turns them into one SegmentFacts and resets them; tags for the whole
// playlist go straight into the result.
PlaylistFacts parsePlaylistFacts(std::string_view text)
{
    PlaylistFacts f;
    bool first = true, sawHeader = false;
    double extinf = 0;
    bool discontinuity = false;
    std::optional<double> pdt;
    /* PROGRAM-DATE-TIME holds for the next segment; later ones follow on
     * from it by their durations. */
    std::optional<double> nextPdt;
    std::vector<SegmentFacts> segments;
    size_t pos = 0;
    // Using <= lets the last line through when it has no newline. Empty text is handled as one
    // empty line, which then fails the header test. A final newline adds one empty line, which is
    // skipped.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (first) {
            first = false;
            // The header must be on the very first line; otherwise the result is returned before
            // any segment is read, with no segments in it.
            sawHeader = startsWith(line, "#EXTM3U");
            if (!sawHeader)
                return f;
            continue;
        }
        if (line.empty())
            continue;
        if (startsWith(line, "#EXTINF:")) {
            extinf = leadingDouble(line.substr(8));
        } else if (startsWith(line, "#EXT-X-TARGETDURATION:")) {
            f.target = leadingDouble(line.substr(22));
        } else if (startsWith(line, "#EXT-X-MEDIA-SEQUENCE:")) {
            f.mediaSequence = sequenceNumber(line.substr(22));
        } else if (startsWith(line, "#EXT-X-DISCONTINUITY-SEQUENCE:")) {
            // This tag has to be tested before #EXT-X-DISCONTINUITY below, which is a prefix of it
            // and would otherwise take this line as a discontinuity of the next segment.
            f.discontinuitySequence = sequenceNumber(line.substr(30));
        } else if (startsWith(line, "#EXT-X-DISCONTINUITY")) {
            discontinuity = true;
            // Media time may jump at a discontinuity, so a date carried on from earlier durations
            // no longer holds. The next segment has a date only if it brings its own tag.
            nextPdt.reset();
        } else if (startsWith(line, "#EXT-X-PROGRAM-DATE-TIME:")) {
            pdt = parseDateTime(line.substr(25));
        } else if (startsWith(line, "#EXT-X-ENDLIST")) {
            f.endlist = true;
        } else if (line[0] == '#') {
            /* another tag or a comment */
        } else {
            SegmentFacts s;
            s.uri = std::string(line);
            s.duration = extinf;
            s.discontinuity = discontinuity;
            // An explicit date wins over the one carried on. With a date of 1000 on the first of
            // three 6 s segments, the others get 1006 and 1012; a segment with no date at all ends
            // the chain until the next tag.
            s.pdt = pdt ? pdt : nextPdt;
            nextPdt = s.pdt ? std::optional<double>(*s.pdt + s.duration) : std::nullopt;
            segments.push_back(std::move(s));
            // The pending values belong to one segment. Without this reset, a URI line lacking its
            // own #EXTINF would inherit the previous duration and discontinuity.
            extinf = 0;
            discontinuity = false;
            pdt.reset();
        }
    }
    // Numbers are given after the loop, so the place of the #EXT-X-MEDIA-SEQUENCE tag in the text
    // does not matter. With a media sequence of 100, the third URI becomes segment 102.
    for (size_t i = 0; i < segments.size(); i++)
        segments[i].sequence = f.mediaSequence + static_cast<int64_t>(i);
    f.segments = std::move(segments);
    // media also promises at least one segment; checkRenditions relies on this when it takes the
    // last element.
    f.media = sawHeader && !f.segments.empty();
    return f;
}

// Judges the new read against prev without changing either. The first read of a playlist, or one
// following an ended playlist, gets just the #EXTINF rule; the comparisons need a live
// predecessor. The caller must store the new read with rememberRead afterwards, not before, or the
// playlist would be compared with itself.
std::vector<Observation> checkPlaylist(const PlaylistMemory &prev, const PlaylistFacts &now, double monoNow,
                                       const ConformanceSettings &settings)
{
    std::vector<Observation> out;
    if (!now.media)
        return out;

    // The duration is rounded to the nearest integer before the comparison: with a target of 6,
    // 6.4 passes and 6.5 becomes 7 and violates. Among several offenders the longest is reported.
    // Without a positive target there is nothing to compare and no observation is made.
    if (now.target > 0) {
        const SegmentFacts *longest = nullptr;
        for (const SegmentFacts &s : now.segments)
            if (std::lround(s.duration) > now.target && (!longest || s.duration > longest->duration))
                longest = &s;
        out.push_back(judged(Rule::ExtinfOverTarget, longest != nullptr, longest ? longest->duration : 0,
                             longest ? format("#EXTINF:%g (segment %lld, %s) above #EXT-X-TARGETDURATION:%g",
                                              longest->duration, static_cast<long long>(longest->sequence),
                                              longest->uri.c_str(), now.target)
                                     : std::string()));
    }

    if (!prev.known || !prev.facts.media || prev.facts.endlist)
        return out;
    comparedRules(prev, now, monoNow, out);

    if (!now.endlist && now.target > 0) {
        // A window that restarts at a lower number counts as an advance, just as in rememberRead.
        // Otherwise a restarted playlist would be reported as stale until it passed its old
        // numbers.
        const bool advanced = now.newest() > prev.facts.newest() || now.mediaSequence < prev.facts.mediaSequence;
        const double unchanged = advanced ? 0 : monoNow - prev.lastAdvance;
        // With a target of 6 s and a margin of 2 s, the newest segment may stay unchanged for 1.5
        // * 6 + 2 = 11 s before the playlist is stale.
        const double limit = 1.5 * now.target + settings.staleMarginSecs;
        const bool stale = unchanged > limit;
        out.push_back(judged(Rule::PlaylistStale, stale, unchanged,
                             stale ? format("newest segment %lld unchanged for %.1f s (limit %.1f s, "
                                            "#EXT-X-TARGETDURATION:%g)",
                                            static_cast<long long>(now.newest()), unchanged, limit, now.target)
                                   : std::string()));
    }
    return out;
}

// Builds the memory for the next checkPlaylist. lastAdvance moves only when a new segment appears,
// the numbering restarts or there was no earlier read, so the time without progress adds up over
// many unchanged reads.
PlaylistMemory rememberRead(const PlaylistMemory &prev, const PlaylistFacts &now, double monoNow, double wallNow)
{
    PlaylistMemory m;
    m.known = now.media;
    m.facts = now;
    m.readAt = monoNow;
    m.wallReadAt = wallNow;
    const bool advanced = !prev.known || now.newest() > prev.facts.newest() ||
                          now.mediaSequence < prev.facts.mediaSequence;
    m.lastAdvance = advanced ? monoNow : prev.lastAdvance;
    return m;
}

// No observation is made while the announced or the measured rate is unknown, so a round without a
// measurement neither raises nor clears the alarm.
std::optional<Observation> checkBitrate(int bandwidth, int measured, const ConformanceSettings &settings)
{
    if (bandwidth <= 0 || measured <= 0)
        return std::nullopt;
    // The margin is a percentage: a bandwidth of 5000000 with a margin of 10 gives a limit of
    // 5500000, so 5400000 passes and 5600000 violates. The floating-point factor also keeps the
    // product out of integer overflow.
    const double limit = bandwidth * (1.0 + settings.bitrateMarginPercent / 100.0);
    const bool over = measured > limit;
    return judged(Rule::BitrateOverBandwidth, over, measured,
                  over ? format("segment at %d bit/s, BANDWIDTH=%d (+%d%%)", measured, bandwidth,
                                settings.bitrateMarginPercent)
                       : std::string());
}

// Places the live edges of the renditions on one scale, takes their median as the reference and
// judges the distance of each compared edge from it. The int in each result is the profile slot of
// the rendition, which the caller uses to find its profile.
std::vector<std::pair<int, Observation>> checkRenditions(const std::vector<RenditionRead> &reads)
{
    std::vector<std::pair<int, Observation>> out;
    std::vector<const RenditionRead *> live;
    // Ended playlists have no live edge, and subtitle renditions are left out. The target must be
    // positive because it forms part of the drift limit below.
    for (const RenditionRead &r : reads)
        if (r.facts.media && !r.facts.endlist && !r.subtitles && r.facts.target > 0)
            live.push_back(&r);
    if (live.size() < 2)
        return out;

    /* Where each rendition's live edge stood at one moment, in seconds. */
    bool allPdt = true;
    // Dates and sequence numbers give positions on different scales that cannot be mixed. One
    // rendition whose last segment has no date therefore moves all of them to the sequence scale.
    for (const RenditionRead *r : live)
        allPdt = allPdt && r->facts.segments.back().pdt.has_value();
    struct Edge {
        const RenditionRead *read;
        double at; /* seconds on a scale common to the compared renditions */
        double longest;
    };
    std::vector<Edge> edges;
    // Earliest monotonic read time of the round. Edges on the sequence scale are moved back to
    // this moment, because the renditions are fetched one after the other and a later read sees a
    // live edge that has moved on.
    double firstRead = live.front()->readAt;
    for (const RenditionRead *r : live)
        firstRead = std::min(firstRead, r->readAt);
    for (const RenditionRead *r : live) {
        double longest = 0, total = 0;
        for (const SegmentFacts &s : r->facts.segments) {
            longest = std::max(longest, s.duration);
            total += s.duration;
        }
        const SegmentFacts &last = r->facts.segments.back();
        double at;
        if (allPdt) {
            /* how far the edge lags behind the wall clock at the read */
            at = (*last.pdt + last.duration) - r->wallReadAt;
        } else {
            if (std::fabs(r->facts.target - live.front()->facts.target) > DURATION_TOLERANCE)
                continue; /* numbering of other segment lengths does not compare */
            // Example: last segment 200 with an average of 6 s, read 3 s after the first
            // rendition, gives 200 * 6 - 3 = 1197. This assumes that the renditions number their
            // segments alike, which is why those with another target were skipped above.
            const double average = total / static_cast<double>(r->facts.segments.size());
            at = static_cast<double>(last.sequence) * average - (r->readAt - firstRead);
        }
        edges.push_back({r, at, longest});
    }
    // Renditions may have been skipped in the loop, so the number is tested again; a single edge
    // has nothing to be compared with.
    if (edges.size() < 2)
        return out;
    std::vector<double> sorted;
    for (const Edge &e : edges)
        sorted.push_back(e.at);
    std::sort(sorted.begin(), sorted.end());
    // A median is not pulled away by one rendition that is far off, as a mean would be. For an
    // even count this is the upper of the two middle values, so with two renditions the one
    // further ahead is the reference: edges at -4 and -20 give drifts of 0 and -16.
    const double median = sorted[sorted.size() / 2];
    for (const Edge &e : edges) {
        const double drift = e.at - median;
        /* One target duration apart is allowed, plus a segment for a reload
         * that raced the segment's arrival. */
        const double limit = e.read->facts.target + e.longest;
        // Both directions count. With a target of 6 s and a longest segment of 6 s the limit is 12
        // s, so a drift of -16 s violates and one of -10 s passes.
        const bool apart = std::fabs(drift) > limit;
        std::string evidence;
        if (apart)
            evidence = allPdt ? format("live edge %+.1f s from the other renditions by #EXT-X-PROGRAM-DATE-TIME "
                                       "(segment %lld, limit %.1f s)",
                                       drift, static_cast<long long>(e.read->facts.newest()), limit)
                              : format("live edge %+.1f s from the other renditions by media sequence "
                                       "(segment %lld, limit %.1f s)",
                                       drift, static_cast<long long>(e.read->facts.newest()), limit);
        out.emplace_back(e.read->slot, judged(Rule::RenditionDrift, apart, drift, evidence));
    }
    return out;
}

// Turns single judgements into alarms with a delay in both directions. Violations and clean rounds
// are counted in a row, and one kind resets the other, so a rule that alternates reaches neither
// threshold when both are above 1. Rules without an observation this time are left as they are.
void applyObservations(ProfileConformance &pc, const std::vector<Observation> &observations,
                       const ConformanceSettings &settings, std::time_t now)
{
    for (const Observation &o : observations) {
        RuleState &r = pc.state(o.rule);
        // From the first judgement on, since tells how long the rule has been in its present
        // state, even if it has never raised an alarm.
        if (!r.judged) {
            r.judged = true;
            r.since = now;
        }
        r.value = o.value;
        if (o.violated) {
            r.violating++;
            r.clean = 0;
            r.total++;
            // Overwritten by violations only, so after an alarm clears the text still shows the
            // last violation.
            r.evidence = o.evidence;
            // An event shows in one comparison and is gone in the next, because the changed read
            // then becomes the remembered one; waiting for several rounds would miss it. Other
            // rules need raiseRounds violations in a row. The lower bound of 1 keeps a setting of
            // 0 from raising without a violation.
            const int raise = ruleInfo(o.rule).event ? 1 : std::max(1, settings.raiseRounds);
            if (!r.alarm && r.violating >= raise) {
                r.alarm = true;
                r.since = now;
            }
        } else {
            r.clean++;
            r.violating = 0;
            // Event alarms clear in the same way, after clearRounds clean judgements in a row.
            // With a setting of 3, two clean rounds followed by a violation start the count again.
            if (r.alarm && r.clean >= std::max(1, settings.clearRounds)) {
                r.alarm = false;
                r.since = now;
            }
        }
    }
}

/* ---- DASH live MPDs ---- */

namespace {

/* More segments than any time-shift buffer the engine would follow; a
 * timeline beyond it is not judged. */
constexpr size_t TIMELINE_MAX = 20000;

// Owns the parsed tree and frees it when it goes out of scope, so node pointers and attribute
// strings taken from it must not outlive it. Copying is disabled because two owners would delete
// the same tree twice.
struct XmlText {
    mxml_node_t *top = nullptr;
    explicit XmlText(std::string_view text)
    {
        // fmemopen wants a writable buffer, which a string_view cannot give. The copy lives until
        // the end of the constructor, after the stream over it has been closed.
        std::string copy(text);
        if (FILE *f = fmemopen(copy.data(), copy.size(), "r")) {
            top = loadBelowTop(f, MXML_OPAQUE_CALLBACK);
            std::fclose(f);
        }
    }
    ~XmlText()
    {
        if (top)
            mxmlDelete(top);
    }
    XmlText(const XmlText &) = delete;
    XmlText &operator=(const XmlText &) = delete;
};

/* The SegmentTemplate or SegmentList child of element (a template first). */
mxml_node_t *segmentElement(mxml_node_t *element)
{
    if (mxml_node_t *t = xmlFirstChild(element, "SegmentTemplate"))
        return t;
    return xmlFirstChild(element, "SegmentList");
}

/* Expands the S elements; false when the timeline cannot be judged (an
 * open repeat at its end, or too long). */
bool expandTimeline(mxml_node_t *timeline, std::vector<TimelineSegment> &out)
{
    // Running start time of the next segment. An S without t continues where the previous one
    // ended, and the first S without t starts at 0. When false is returned, out may be partly
    // filled and must be thrown away, as parseMpdFacts does.
    uint64_t next = 0;
    for (mxml_node_t *s = xmlFirstChild(timeline, "S"); s; s = xmlNextChild(s, "S")) {
        const char *d = xmlAttr(s, "d");
        if (!d)
            return false;
        if (const char *t = xmlAttr(s, "t"))
            next = manifestUnsigned(t);
        const uint64_t duration = manifestUnsigned(d);
        // A duration of zero is refused: it would divide by zero below, and repeats of it would
        // pile up at one start time.
        if (duration == 0)
            return false;
        // r counts the repeats after the first segment, so r=2 stands for three segments and a
        // missing r for one.
        int64_t repeat = 0;
        if (const char *r = xmlAttr(s, "r"))
            repeat = manifestDecimal(r);
        if (repeat < 0) {
            /* repeats up to the next S's start; at the end, up to the next
             * update: not known here */
            mxml_node_t *following = xmlNextChild(s, "S");
            const char *ft = following ? xmlAttr(following, "t") : nullptr;
            if (!ft)
                return false;
            const uint64_t until = manifestUnsigned(ft);
            // Rounded up so that the repeats reach the next S. From 100 to 135 with a duration of
            // 10, the division gives 4 segments, that is 3 repeats, starting at 100, 110, 120 and
            // 130. If the next S does not start later, one segment remains.
            repeat = until > next ? static_cast<int64_t>((until - next + duration - 1) / duration) - 1 : 0;
        }
        // The entry adds repeat + 1 segments, so repeat must be below the room left. out.size()
        // never exceeds TIMELINE_MAX, which keeps the subtraction from wrapping. Testing before
        // the loop stops a huge r from filling the memory.
        if (static_cast<uint64_t>(repeat) >= TIMELINE_MAX - out.size())
            return false;
        for (int64_t i = 0; i <= repeat; i++) {
            out.push_back({next, duration});
            next += duration;
        }
    }
    return !out.empty();
}

// The timescale must not be zero; parseMpdFacts stores at least 1.
std::string secondsText(uint64_t units, uint64_t timescale)
{
    return format("%.3f s", static_cast<double>(units) / static_cast<double>(timescale));
}

/* A segment both reads list keeps its start and duration; segments leave
 * only at the front; new segments continue the old ones without a hole or
 * an overlap. Answers the first break found, empty when none. */
std::string timelineBreak(const RepresentationTimeline &was, const RepresentationTimeline &now)
{
    // With one side empty there is nothing to compare, which counts as no break. Both timelines
    // must use the same timescale, since raw units are compared below; checkMpd makes sure of
    // that.
    if (was.segments.empty() || now.segments.empty())
        return {};
    const uint64_t ts = now.timescale;
    std::map<uint64_t, uint64_t> before, after;
    for (const TimelineSegment &s : was.segments)
        before[s.t] = s.d;
    for (const TimelineSegment &s : now.segments)
        after[s.t] = s.d;
    // The old timeline covers oldStart up to, but not including, oldEnd. A new segment that
    // touches this range must be one of the old ones; a start in the middle of an old segment is
    // an overlap.
    const uint64_t oldStart = was.segments.front().t, oldEnd = was.end();
    for (const TimelineSegment &s : now.segments) {
        // Segments wholly after the old range are judged in the last loop; those wholly before it
        // have no counterpart.
        if (s.t >= oldEnd || s.t + s.d <= oldStart)
            continue;
        auto it = before.find(s.t);
        if (it == before.end())
            return format("S t=%llu d=%llu overlaps the previous timeline (%s to %s)",
                          static_cast<unsigned long long>(s.t), static_cast<unsigned long long>(s.d),
                          secondsText(oldStart, ts).c_str(), secondsText(oldEnd, ts).c_str());
        if (it->second != s.d)
            return format("S t=%llu: d=%llu -> d=%llu", static_cast<unsigned long long>(s.t),
                          static_cast<unsigned long long>(it->second), static_cast<unsigned long long>(s.d));
    }
    // Old segments before the new start have left at the front, as they may. One at or after it
    // that is missing was taken out of the middle or the end.
    const uint64_t newStart = now.segments.front().t;
    for (const TimelineSegment &s : was.segments)
        if (s.t >= newStart && !after.count(s.t))
            return format("S t=%llu d=%llu no longer listed (the timeline now starts at t=%llu)",
                          static_cast<unsigned long long>(s.t), static_cast<unsigned long long>(s.d),
                          static_cast<unsigned long long>(newStart));
    // Neighbours are compared where the second one is new, and the first may be the last old
    // segment, so the joint between old and new is covered. With an old end of 300, a segment at
    // 290 lasting 10 followed by one at 305 is a hole of 5 units. The front segment has no listed
    // neighbour before it, so a window that moved wholly past the old end is not judged there.
    for (size_t i = 1; i < now.segments.size(); i++) {
        const TimelineSegment &a = now.segments[i - 1], &b = now.segments[i];
        if (b.t < oldEnd || b.t == a.t + a.d)
            continue;
        const bool hole = b.t > a.t + a.d;
        return format("%s between S t=%llu d=%llu and S t=%llu (%s)", hole ? "hole" : "overlap",
                      static_cast<unsigned long long>(a.t), static_cast<unsigned long long>(a.d),
                      static_cast<unsigned long long>(b.t),
                      secondsText(hole ? b.t - (a.t + a.d) : (a.t + a.d) - b.t, ts).c_str());
    }
    return {};
}

// Used in the stale limit: a new segment cannot be expected sooner than the longest one takes to
// be produced.
double longestSeconds(const RepresentationTimeline &t)
{
    uint64_t longest = 0;
    for (const TimelineSegment &s : t.segments)
        longest = std::max(longest, s.d);
    return static_cast<double>(longest) / static_cast<double>(t.timescale);
}

} // namespace

// The pointer refers into timelines and is valid while this object lives unchanged. nullptr means
// that the key is unknown or that its timeline was left out by parseMpdFacts.
const RepresentationTimeline *MpdFacts::timeline(std::string_view key) const
{
    for (const RepresentationTimeline &t : timelines)
        if (t.key == key)
            return &t;
    return nullptr;
}

// Copies what the DASH rules need out of the XML, so the result does not depend on the tree, which
// is freed on return. valid is set once an MPD element is found; without one the other facts stay
// at their defaults.
MpdFacts parseMpdFacts(std::string_view text)
{
    MpdFacts f;
    XmlText xml(text);
    mxml_node_t *mpd = xmlFirstBelow(xml.top, "MPD");
    if (!mpd)
        return f;
    f.valid = true;
    // A missing type counts as not live, just like any value other than "dynamic", and checkMpd
    // then makes no judgement.
    const char *type = xmlAttr(mpd, "type");
    f.live = type && std::strcmp(type, "dynamic") == 0;
    if (const char *ast = xmlAttr(mpd, "availabilityStartTime")) {
        f.availabilityStartText = ast;
        f.availabilityStart = parseXsDateTime(ast);
    }
    if (const char *pt = xmlAttr(mpd, "publishTime")) {
        f.publishTimeText = pt;
        f.publishTime = parseXsDateTime(pt);
    }
    f.minimumUpdatePeriod = parseXsDuration(xmlAttr(mpd, "minimumUpdatePeriod"));

    // Periods without an id are named by their position, counted from 1 over all periods, so the
    // second one gives keys such as "2/video". These keys must have the same form as the part
    // after '#' in a profile's confurl, or representationKey finds no timeline.
    int ordinal = 1;
    for (mxml_node_t *period = xmlFirstChild(mpd, "Period"); period;
         period = xmlNextChild(period, "Period"), ordinal++) {
        const char *pid = xmlAttr(period, "id");
        const std::string periodName = pid ? pid : std::to_string(ordinal);
        for (mxml_node_t *as = xmlFirstChild(period, "AdaptationSet"); as; as = xmlNextChild(as, "AdaptationSet"))
            for (mxml_node_t *rep = xmlFirstChild(as, "Representation"); rep;
                 rep = xmlNextChild(rep, "Representation")) {
                const char *rid = xmlAttr(rep, "id");
                if (!rid)
                    continue;
                /* nearest level first, as the addressing takes them */
                mxml_node_t *levels[3] = {segmentElement(rep), segmentElement(as), segmentElement(period)};
                mxml_node_t *timeline = nullptr;
                const char *timescale = nullptr;
                // Timeline and timescale are looked up separately, so a timescale on the
                // Representation can be combined with a timeline from the AdaptationSet.
                for (mxml_node_t *level : levels) {
                    if (!timeline)
                        timeline = xmlFirstChild(level, "SegmentTimeline");
                    if (!timescale)
                        timescale = xmlAttr(level, "timescale");
                }
                // A Representation without a SegmentTimeline gets no entry, so the timeline and
                // stale rules make no observation for it.
                if (!timeline)
                    continue;
                RepresentationTimeline t;
                t.key = periodName + "/" + rid;
                // A missing timescale means 1 unit per second. The lower bound of 1 protects the
                // divisions in secondsText and longestSeconds.
                t.timescale = timescale ? std::max<uint64_t>(1, manifestUnsigned(timescale)) : 1;
                if (expandTimeline(timeline, t.segments))
                    f.timelines.push_back(std::move(t));
            }
    }
    return f;
}

// Judges one Representation, named by key, against the memory of the previous read. The first read
// after an empty memory gives no observations. As with playlists, rememberMpd has to be called
// afterwards.
std::vector<Observation> checkMpd(const MpdMemory &prev, const MpdFacts &now, const std::string &key, double monoNow,
                                  const ConformanceSettings &settings)
{
    std::vector<Observation> out;
    if (!now.valid || !now.live || !prev.known)
        return out;

    // Stays true when one of the reads lacks a start time. After a change of the start, segment
    // times may refer to another origin, so the timeline rules below are skipped for this read.
    bool sameStart = true;
    if (prev.availabilityStart && now.availabilityStart) {
        sameStart = std::fabs(*now.availabilityStart - *prev.availabilityStart) < 0.001;
        out.push_back(judged(Rule::AvailabilityStartChanged, !sameStart, *now.availabilityStart - *prev.availabilityStart,
                             sameStart ? std::string()
                                       : format("availabilityStartTime=\"%s\" -> availabilityStartTime=\"%s\"",
                                                prev.availabilityStartText.c_str(),
                                                now.availabilityStartText.c_str())));
    }
    if (prev.publishTime && now.publishTime) {
        // The small tolerance keeps rounding in the parsed seconds from looking like a step back;
        // equal publish times pass.
        const bool back = *now.publishTime < *prev.publishTime - 0.0005;
        out.push_back(judged(Rule::PublishTimeBackwards, back, *now.publishTime - *prev.publishTime,
                             back ? format("publishTime=\"%s\" -> publishTime=\"%s\"", prev.publishTimeText.c_str(),
                                           now.publishTimeText.c_str())
                                  : std::string()));
    }

    const RepresentationTimeline *t = now.timeline(key);
    /* Timelines compare within one presentation, Representation and
     * timescale. */
    const bool comparable = t && prev.hasTimeline && prev.timeline.key == key &&
                            prev.timeline.timescale == t->timescale && sameStart;
    if (comparable) {
        const std::string broken = timelineBreak(prev.timeline, *t);
        // The value is the number of segments now listed, both for a pass and for a break; the
        // evidence tells what broke.
        out.push_back(judged(Rule::TimelineDiscontinuity, !broken.empty(), static_cast<double>(t->segments.size()),
                             broken.empty() ? std::string() : "Representation " + key + ": " + broken));
    }
    // Without minimumUpdatePeriod the MPD gives no time to measure against, so staleness is not
    // judged.
    if (comparable && now.minimumUpdatePeriod) {
        const bool advanced = t->end() > prev.timeline.end();
        const double unchanged = advanced ? 0 : monoNow - prev.lastAdvance;
        // With an update period of 2 s, a longest segment of 6 s and a margin of 2 s, the end of
        // the timeline may stand still for 10 s.
        const double limit = *now.minimumUpdatePeriod + longestSeconds(*t) + settings.staleMarginSecs;
        const bool stale = unchanged > limit;
        out.push_back(judged(Rule::MpdStale, stale, unchanged,
                             stale ? format("Representation %s: timeline unchanged for %.1f s, ending at %s "
                                            "(limit %.1f s, minimumUpdatePeriod %g s)",
                                            key.c_str(), unchanged, secondsText(t->end(), t->timescale).c_str(),
                                            limit, *now.minimumUpdatePeriod)
                                   : std::string()));
    }
    return out;
}

// A read that is not a live MPD gives an empty memory, so the next live one starts afresh instead
// of being compared over the break.
MpdMemory rememberMpd(const MpdMemory &prev, const MpdFacts &now, const std::string &key, double monoNow)
{
    MpdMemory m;
    if (!now.valid || !now.live)
        return m;
    m.known = true;
    m.availabilityStart = now.availabilityStart;
    m.availabilityStartText = now.availabilityStartText;
    m.publishTime = now.publishTime;
    m.publishTimeText = now.publishTimeText;
    const RepresentationTimeline *t = now.timeline(key);
    m.hasTimeline = t != nullptr;
    if (t)
        m.timeline = *t;
    const bool same = t && prev.known && prev.hasTimeline && prev.timeline.key == key &&
                      prev.timeline.timescale == t->timescale;
    // The clock keeps running only while the same Representation with the same timescale ends no
    // later than before. Another key, another timescale or a missing timeline restarts it, since
    // the two ends could not be compared.
    m.lastAdvance = same && t->end() <= prev.timeline.end() ? prev.lastAdvance : monoNow;
    return m;
}

// A 404 violates and a 2xx status passes. Other answers, including the -1 of segmentStatus, say
// nothing about whether the segment exists, so they leave the rule's state alone.
std::optional<Observation> checkSegmentAnswer(int httpStatus, const std::string &url)
{
    if (httpStatus == 404)
        return judged(Rule::SegmentMissing, true, 404, "HTTP 404 for the announced segment " + url);
    if (httpStatus >= 200 && httpStatus <= 299)
        return judged(Rule::SegmentMissing, false, httpStatus);
    return std::nullopt;
}

/* ---- the engine's side ---- */

namespace {

// For intervals such as the time since the last advance; changes to the system clock do not affect
// it. Its values mean nothing outside this run and must not be mixed with wallNow.
double monotonicNow()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// For comparison with #EXT-X-PROGRAM-DATE-TIME, which is a calendar time; it may jump when the
// system clock is set.
double wallNow()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Creates the state at the first observation. Until then the pointer is null, which the functions
// that finish a round test before use.
ProfileConformance &conformanceOf(profile *p)
{
    if (!p->conformance)
        p->conformance = std::make_shared<ProfileConformance>();
    return *p->conformance;
}

/* applyObservations, telling the log when a rule raises or clears; the
 * evidence comes from the playlist and is escaped. */
void applyAndReport(const Engine &eng, const profile *p, ProfileConformance &pc,
                    const std::vector<Observation> &observations, std::time_t now)
{
    // The alarm flags are saved first because applyObservations overwrites them. A raise or clear
    // is thereby logged once, at the change, while a violation is logged in each round it occurs.
    std::array<bool, RULE_COUNT> before{};
    for (int r = 0; r < RULE_COUNT; r++)
        before[static_cast<size_t>(r)] = pc.rules[static_cast<size_t>(r)].alarm;
    applyObservations(pc, observations, eng.conformance, now);
    for (const Observation &o : observations) {
        const RuleState &st = pc.state(o.rule);
        if (o.violated)
            report4("Conformance %s (profile %d): %s\n", ruleInfo(o.rule).code, p->profilenr,
                    analysis::oneLine(o.evidence).c_str());
        if (st.alarm != before[static_cast<size_t>(o.rule)])
            report2("Conformance %s %s on profile %d%s%s\n", ruleInfo(o.rule).code, st.alarm ? "raised" : "cleared",
                    p->profilenr, st.alarm ? ": " : "", st.alarm ? analysis::oneLine(st.evidence).c_str() : "");
    }
}

} // namespace

// Must run before the reads of a round. A flag left from the round before would let old facts into
// the rendition comparison and mark the profile as updated in the document. Slots without a
// profile or without state are skipped.
void beginConformanceRound(channel *ch)
{
    for (auto &p : ch->profiles)
        if (p && p->conformance)
            p->conformance->readThisRound = false;
}

// Reads the stored playlist, judges it against the last read and then replaces the memory. If the
// file cannot be opened or holds no media playlist, readThisRound stays unset and the last good
// read remains the one to compare with.
void observePlaylist(const Engine &eng, profile *p, const char *path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    PlaylistFacts facts = parsePlaylistFacts(text);
    if (!facts.media)
        return; /* the playlist's own error says why */
    ProfileConformance &pc = conformanceOf(p);
    // Both clocks are taken once, so the judgement and the memory use the same moment.
    const double mono = monotonicNow(), wall = wallNow();
    // The check must come before rememberRead replaces the memory it compares with.
    applyAndReport(eng, p, pc, checkPlaylist(pc.memory, facts, mono, eng.conformance), static_cast<std::time_t>(wall));
    pc.memory = rememberRead(pc.memory, facts, mono, wall);
    pc.readThisRound = true;
    // The move comes last because facts is still needed above. This copy serves checkRenditions at
    // the end of the round.
    pc.lastFacts = std::move(facts);
    pc.readAt = mono;
    pc.wallReadAt = wall;
}

// Compares the announced rate with the measured one, so it belongs after the measurement of this
// round's chunk. Profiles whose manifest was not read in this round are skipped, as their
// announced rate may be out of date.
void observeChunk(const Engine &eng, profile *p)
{
    if (!p->conformance || !p->conformance->readThisRound)
        return;
    if (std::optional<Observation> o = checkBitrate(p->bitrate, p->actualbitrate, eng.conformance))
        applyAndReport(eng, p, *p->conformance, {*o}, std::time(nullptr));
}

namespace {

/* The Representation a DASH profile stands for, as the MPD facts name it. */
std::string representationKey(const channel *ch, const profile *p)
{
    // With a channel URL "u" and a confurl "u#1/v1" the key is "1/v1". If the prefix does not
    // match, the key is empty; since timeline keys contain a '/', an empty key finds none and just
    // the rules for the MPD as a whole apply.
    const std::string prefix = ch->url.value_or("") + "#";
    return p->confurl.compare(0, prefix.size(), prefix) == 0 ? p->confurl.substr(prefix.size()) : std::string();
}

/* The HTTP status the profile's segment fetch of this round got: 200 when it
 * arrived, 404 when the server answered so for that segment, -1 for any
 * other failure. */
int segmentStatus(const profile *p)
{
    if (p->fail == 0)
        return 200;
    // The status is read from the start of the error text, so this depends on how the download
    // words its errors. Other wording yields -1, and the missing-segment rule then falls silent.
    if (p->fail != OTT_ERR_CLIENT || std::strncmp(p->error, "404 ", 4) != 0)
        return -1;
    // The error must name the file of this segment in parentheses. A 404 for some other file, such
    // as an initialization segment, is thus not blamed on the announced one.
    const std::string file = splitUrl(p->url.c_str()).file;
    return !file.empty() && std::strstr(p->error, ("(" + file + ")").c_str()) ? 404 : -1;
}

} // namespace

// Parses the MPD once and judges it for each current profile of the channel, each with its own
// memory and Representation. It also starts the round, and finishDashConformanceRound completes it
// once the segments have been fetched.
void observeMpd(const Engine &eng, channel *ch, const char *path)
{
    // Done ahead of the early returns, so an MPD that cannot be read leaves the profiles marked as
    // unread.
    beginConformanceRound(ch);
    if (!ch->conformance)
        return;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const MpdFacts facts = parseMpdFacts(text);
    if (!facts.valid)
        return; /* the MPD's own error says why */
    const double mono = monotonicNow();
    const std::time_t now = std::time(nullptr);
    for (auto &p : ch->profiles) {
        if (!p || p->old)
            continue;
        ProfileConformance &pc = conformanceOf(p.get());
        const std::string key = representationKey(ch, p.get());
        const std::vector<Observation> observations = checkMpd(pc.mpd, facts, key, mono, eng.conformance);
        applyAndReport(eng, p.get(), pc, observations, now);
        bool stale = false;
        for (const Observation &o : observations)
            stale = stale || (o.rule == Rule::MpdStale && o.violated);
        // The memory is replaced after checkMpd has used it, and in the same pass for stale and
        // fresh reads, so a standing timeline keeps its old lastAdvance.
        pc.mpd = rememberMpd(pc.mpd, facts, key, mono);
        /* A stale MPD may announce segments that have left the server's
         * window: their answers are not judged. */
        pc.mpdLive = facts.live && !stale;
        pc.readThisRound = true;
        // Empty facts are not a media playlist, which keeps DASH profiles out of the rendition
        // comparison in finishConformanceRound.
        pc.lastFacts = PlaylistFacts{};
    }
}

// Must follow the segment fetches, whose results are read from the profiles. The segment rule is
// applied before finishConformanceRound, so its result is in the document of the same round.
void finishDashConformanceRound(const Engine &eng, channel *ch)
{
    const std::time_t now = std::time(nullptr);
    for (auto &p : ch->profiles) {
        if (!p || !p->conformance || !p->conformance->readThisRound || !p->conformance->mpdLive)
            continue;
        if (std::optional<Observation> o = checkSegmentAnswer(segmentStatus(p.get()), p->url))
            applyAndReport(eng, p.get(), *p->conformance, {*o}, now);
    }
    finishConformanceRound(eng, ch);
}

std::string conformanceDocumentPath(const Engine &eng, int channelId)
{
    return vrl_pathf(PATH_OTT_ANALYSIS_FMT, eng.engineNo, channelId, "conformance");
}

// Ends a round: compares the renditions read in it, then writes the state of the profiles to the
// channel's document. It must run after the playlists have been observed.
void finishConformanceRound(const Engine &eng, channel *ch)
{
    const std::string path = conformanceDocumentPath(eng, ch->id);
    // With the checks switched off the old document is removed, so readers do not take past alarms
    // for current ones. The error code is ignored because the file is often not there.
    if (!ch->conformance) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return;
    }
    const std::time_t now = std::time(nullptr);
    std::vector<RenditionRead> reads;
    for (auto &p : ch->profiles) {
        if (!p || !p->conformance || !p->conformance->readThisRound)
            continue;
        // The slot must be the profile's index in ch->profiles, because the loop below uses it to
        // find the profile again.
        reads.push_back({p->profilenr, p->conformance->lastFacts, p->conformance->readAt, p->conformance->wallReadAt,
                         p->mediatype == MediaType::Text});
    }
    for (auto &[slot, o] : checkRenditions(reads)) {
        profile *p = ch->profiles[static_cast<size_t>(slot)].get();
        applyAndReport(eng, p, *p->conformance, {o}, now);
    }

    analysis::Document doc;
    doc.source = "conformance";
    doc.engine = eng.engineNo;
    doc.channel = ch->id;
    doc.updated = now;
    for (int i = 0; i < MAX_PROFILES; i++) {
        const profile *p = ch->profiles[static_cast<size_t>(i)].get();
        if (!p)
            continue;
        analysis::Profile &dp = doc.profile(i);
        dp.sequence = p->sequence;
        // A profile that was not read keeps its earlier checks in the document, but gets an error
        // text and no new update time, so a reader can tell that they are old.
        if (!p->conformance || !p->conformance->readThisRound) {
            dp.error = p->error[0] ? p->error : "playlist not read in this round";
        } else {
            dp.updated = now;
        }
        if (!p->conformance)
            continue;
        for (int r = 0; r < RULE_COUNT; r++) {
            const RuleState &st = p->conformance->rules[static_cast<size_t>(r)];
            // Rules not judged yet are left out, so that an entry without an alarm means a check
            // that was made and not one still waiting.
            if (!st.judged)
                continue;
            analysis::Check c;
            c.name = RULES[r].code;
            c.alarm = st.alarm;
            c.since = st.since;
            c.value = st.value;
            c.total = st.total;
            c.evidence = st.evidence;
            dp.checks.push_back(std::move(c));
        }
    }
    std::string error;
    // A failed write is logged and nothing more; the states stay in memory and the next round
    // writes them again.
    if (!analysis::write(path, doc, &error))
        err("Unable to write %s: %s\n", path.c_str(), error.c_str());
}

} // namespace livemon
