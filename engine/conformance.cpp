/* conformance.cpp - live conformance checks of HLS media playlists. */
#include "conformance.h"

#include "channel.h"
#include "engine_context.h"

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
};

/* Durations are written with varying precision; a rewrite is more than that. */
constexpr double DURATION_TOLERANCE = 0.0005;

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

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

Observation judged(Rule rule, bool violated, double value, std::string evidence = {})
{
    return Observation{rule, violated, value, std::move(evidence)};
}

/* Each rule that compares two reads; the playlist must have been live. */
void comparedRules(const PlaylistMemory &prev, const PlaylistFacts &now, double monoNow, std::vector<Observation> &out)
{
    const PlaylistFacts &was = prev.facts;
    if (std::fabs(now.target - was.target) > DURATION_TOLERANCE) {
        out.push_back(judged(Rule::TargetChanged, true, now.target,
                             format("#EXT-X-TARGETDURATION:%g -> #EXT-X-TARGETDURATION:%g", was.target, now.target)));
    } else {
        out.push_back(judged(Rule::TargetChanged, false, now.target));
    }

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
    const int64_t gap = now.mediaSequence - (wasLast + 1);
    double shortest = 0;
    for (const SegmentFacts &s : now.segments)
        if (s.duration > 0 && (shortest == 0 || s.duration < shortest))
            shortest = s.duration;
    const double advanced = static_cast<double>(now.newest() - wasLast) * shortest;
    const double allowed = (monoNow - prev.lastAdvance) + 2 * std::max(now.target, was.target);
    const bool jump = gap > 0 && shortest > 0 && advanced > allowed;
    out.push_back(judged(Rule::SequenceJump, jump, gap > 0 ? static_cast<double>(gap) : 0,
                         jump ? format("last segment %lld, then #EXT-X-MEDIA-SEQUENCE:%lld (%lld never listed) "
                                       "%.1f s after the last new segment",
                                       static_cast<long long>(wasLast), static_cast<long long>(now.mediaSequence),
                                       static_cast<long long>(gap), monoNow - prev.lastAdvance)
                              : std::string()));

    std::map<int64_t, const SegmentFacts *> before;
    for (const SegmentFacts &s : was.segments)
        before[s.sequence] = &s;
    int rewritten = 0;
    std::string evidence;
    for (const SegmentFacts &s : now.segments) {
        auto it = before.find(s.sequence);
        if (it == before.end())
            continue;
        const SegmentFacts &old = *it->second;
        if (uriPath(old.uri) == uriPath(s.uri) && std::fabs(old.duration - s.duration) <= DURATION_TOLERANCE)
            continue;
        if (rewritten++ == 0)
            evidence = format("segment %lld: #EXTINF:%g %s -> #EXTINF:%g %s", static_cast<long long>(s.sequence),
                              old.duration, old.uri.c_str(), s.duration, s.uri.c_str());
    }
    out.push_back(judged(Rule::SegmentRewritten, rewritten > 0, rewritten, evidence));

    /* Discontinuities that left the window must be counted; unknown when
     * segments passed unseen. */
    if (gap <= 0) {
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

const RuleInfo &ruleInfo(Rule rule) { return RULES[static_cast<int>(rule)]; }

std::optional<double> parseProgramDateTime(std::string_view text)
{
    std::string s(text);
    int y, mo, d, h, mi, used = 0;
    double sec;
    if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%lf%n", &y, &mo, &d, &h, &mi, &sec, &used) != 6)
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec < 0 || sec >= 61)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    double t = static_cast<double>(timegm(&tm)) + sec;
    std::string_view zone = text.substr(static_cast<size_t>(used));
    if (zone.empty() || zone[0] == 'Z' || zone[0] == 'z')
        return t;
    if (zone[0] != '+' && zone[0] != '-')
        return std::nullopt;
    int zh = 0, zm = 0;
    std::string z(zone.substr(1));
    if (std::sscanf(z.c_str(), "%2d:%2d", &zh, &zm) != 2 && std::sscanf(z.c_str(), "%2d%2d", &zh, &zm) < 1)
        return std::nullopt;
    double offset = zh * 3600.0 + zm * 60.0;
    return zone[0] == '+' ? t - offset : t + offset;
}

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
            f.discontinuitySequence = sequenceNumber(line.substr(30));
        } else if (startsWith(line, "#EXT-X-DISCONTINUITY")) {
            discontinuity = true;
            nextPdt.reset();
        } else if (startsWith(line, "#EXT-X-PROGRAM-DATE-TIME:")) {
            pdt = parseProgramDateTime(line.substr(25));
        } else if (startsWith(line, "#EXT-X-ENDLIST")) {
            f.endlist = true;
        } else if (line[0] == '#') {
            /* another tag or a comment */
        } else {
            SegmentFacts s;
            s.uri = std::string(line);
            s.duration = extinf;
            s.discontinuity = discontinuity;
            s.pdt = pdt ? pdt : nextPdt;
            nextPdt = s.pdt ? std::optional<double>(*s.pdt + s.duration) : std::nullopt;
            segments.push_back(std::move(s));
            extinf = 0;
            discontinuity = false;
            pdt.reset();
        }
    }
    for (size_t i = 0; i < segments.size(); i++)
        segments[i].sequence = f.mediaSequence + static_cast<int64_t>(i);
    f.segments = std::move(segments);
    f.media = sawHeader && !f.segments.empty();
    return f;
}

std::vector<Observation> checkPlaylist(const PlaylistMemory &prev, const PlaylistFacts &now, double monoNow,
                                       const ConformanceSettings &settings)
{
    std::vector<Observation> out;
    if (!now.media)
        return out;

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
        const bool advanced = now.newest() > prev.facts.newest() || now.mediaSequence < prev.facts.mediaSequence;
        const double unchanged = advanced ? 0 : monoNow - prev.lastAdvance;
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

std::optional<Observation> checkBitrate(int bandwidth, int measured, const ConformanceSettings &settings)
{
    if (bandwidth <= 0 || measured <= 0)
        return std::nullopt;
    const double limit = bandwidth * (1.0 + settings.bitrateMarginPercent / 100.0);
    const bool over = measured > limit;
    return judged(Rule::BitrateOverBandwidth, over, measured,
                  over ? format("segment at %d bit/s, BANDWIDTH=%d (+%d%%)", measured, bandwidth,
                                settings.bitrateMarginPercent)
                       : std::string());
}

std::vector<std::pair<int, Observation>> checkRenditions(const std::vector<RenditionRead> &reads)
{
    std::vector<std::pair<int, Observation>> out;
    std::vector<const RenditionRead *> live;
    for (const RenditionRead &r : reads)
        if (r.facts.media && !r.facts.endlist && !r.subtitles && r.facts.target > 0)
            live.push_back(&r);
    if (live.size() < 2)
        return out;

    /* Where each rendition's live edge stood at one moment, in seconds. */
    bool allPdt = true;
    for (const RenditionRead *r : live)
        allPdt = allPdt && r->facts.segments.back().pdt.has_value();
    struct Edge {
        const RenditionRead *read;
        double at; /* seconds on a scale common to the compared renditions */
        double longest;
    };
    std::vector<Edge> edges;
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
            const double average = total / static_cast<double>(r->facts.segments.size());
            at = static_cast<double>(last.sequence) * average - (r->readAt - firstRead);
        }
        edges.push_back({r, at, longest});
    }
    if (edges.size() < 2)
        return out;
    std::vector<double> sorted;
    for (const Edge &e : edges)
        sorted.push_back(e.at);
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    for (const Edge &e : edges) {
        const double drift = e.at - median;
        /* One target duration apart is allowed, plus a segment for a reload
         * that raced the segment's arrival. */
        const double limit = e.read->facts.target + e.longest;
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

void applyObservations(ProfileConformance &pc, const std::vector<Observation> &observations,
                       const ConformanceSettings &settings, std::time_t now)
{
    for (const Observation &o : observations) {
        RuleState &r = pc.state(o.rule);
        if (!r.judged) {
            r.judged = true;
            r.since = now;
        }
        r.value = o.value;
        if (o.violated) {
            r.violating++;
            r.clean = 0;
            r.total++;
            r.evidence = o.evidence;
            const int raise = ruleInfo(o.rule).event ? 1 : std::max(1, settings.raiseRounds);
            if (!r.alarm && r.violating >= raise) {
                r.alarm = true;
                r.since = now;
            }
        } else {
            r.clean++;
            r.violating = 0;
            if (r.alarm && r.clean >= std::max(1, settings.clearRounds)) {
                r.alarm = false;
                r.since = now;
            }
        }
    }
}

/* ---- the engine's side ---- */

namespace {

double monotonicNow()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double wallNow()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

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

void beginConformanceRound(channel *ch)
{
    for (auto &p : ch->profiles)
        if (p && p->conformance)
            p->conformance->readThisRound = false;
}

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
    const double mono = monotonicNow(), wall = wallNow();
    applyAndReport(eng, p, pc, checkPlaylist(pc.memory, facts, mono, eng.conformance), static_cast<std::time_t>(wall));
    pc.memory = rememberRead(pc.memory, facts, mono, wall);
    pc.readThisRound = true;
    pc.lastFacts = std::move(facts);
    pc.readAt = mono;
    pc.wallReadAt = wall;
}

void observeChunk(const Engine &eng, profile *p)
{
    if (!p->conformance || !p->conformance->readThisRound)
        return;
    if (std::optional<Observation> o = checkBitrate(p->bitrate, p->actualbitrate, eng.conformance))
        applyAndReport(eng, p, *p->conformance, {*o}, std::time(nullptr));
}

std::string conformanceDocumentPath(const Engine &eng, int channelId)
{
    return vrl_pathf(PATH_OTT_ANALYSIS_FMT, eng.engineNo, channelId, "conformance");
}

void finishConformanceRound(const Engine &eng, channel *ch)
{
    const std::string path = conformanceDocumentPath(eng, ch->id);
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
        if (!p->conformance || !p->conformance->readThisRound) {
            dp.error = p->error[0] ? p->error : "playlist not read in this round";
        } else {
            dp.updated = now;
        }
        if (!p->conformance)
            continue;
        for (int r = 0; r < RULE_COUNT; r++) {
            const RuleState &st = p->conformance->rules[static_cast<size_t>(r)];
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
    if (!analysis::write(path, doc, &error))
        err("Unable to write %s: %s\n", path.c_str(), error.c_str());
}

} // namespace livemon
