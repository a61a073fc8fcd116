/* Conformance checks of live DASH MPDs: what a read of an MPD shows, each
 * rule on pairs of MPD texts, the answers to announced segments, and the
 * engine's side that maps Representations to profiles. */
#include "conformance.h"
#include "conformance_rules.h"

#include "channel.h"
#include "engine_fixture.h"

#include "clib/analysis_doc.h"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

using conformance_test::codes;
using conformance_test::RuleSet;
using conformance_test::violated;

// Builds small MPD texts from a few fields, reads them back with parseMpdFacts and compares what
// the rules report. Mpd writes the text, later() slides its window forward and with() alters a
// copy, so a case is a pair of such texts. The first read goes through rememberMpd into an
// MpdMemory, and checkMpd judges the second against that memory at a given time. The last test
// sends the same texts through a file, observeMpd and finishDashConformanceRound, and reads the
// outcome from the engine's document.
struct S {
    uint64_t t, d;
};

/* A live MPD of one Period "p0" with Representation "v" (timescale 1000),
 * segments from `first`, `count` of `dur` ms each, written with r (or one
 * S per segment). */
struct Mpd {
    std::string type = "dynamic";
    std::string ast = "2026-12-16T10:00:00Z";
    std::string publish = "2026-12-16T10:01:00Z";
    std::string mup = "PT2S"; /* empty: none */
    uint64_t timescale = 1000;
    uint64_t first = 0;
    // Counts segments, not repeats: six segments of 2000 from 0 end at 12000, which is where a
    // next segment has to start to leave no hole.
    int count = 6;
    uint64_t dur = 2000;
    bool explicitS = false;
    // Written after the regular segments with no check against them, which is how holes and
    // overlaps are made; a case lowers count to make room.
    std::vector<S> extra; /* S elements appended as written */

    std::string text() const
    {
        std::string t = "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
                        "profiles=\"urn:mpeg:dash:profile:isoff-live:2011\" minBufferTime=\"PT2S\" type=\"" +
                        type + "\" availabilityStartTime=\"" + ast + "\" publishTime=\"" + publish + "\"";
        if (!mup.empty())
            t += " minimumUpdatePeriod=\"" + mup + "\"";
        // The Period id and the Representation id together give the key p0/v that the tests pass
        // to the rules.
        t += ">\n<Period id=\"p0\" start=\"PT0S\"><AdaptationSet mimeType=\"video/mp4\" codecs=\"avc1\">"
             "<Representation id=\"v\" bandwidth=\"100000\"><SegmentTemplate timescale=\"" +
             std::to_string(timescale) + "\" media=\"s$Number$.m4s\"><SegmentTimeline>";
        if (explicitS) {
            for (int i = 0; i < count; i++)
                t += "<S t=\"" + std::to_string(first + i * dur) + "\" d=\"" + std::to_string(dur) + "\"/>";
        } else if (count > 0) {
            // r counts the repeats after the first segment, so six segments are r=5 and a single
            // one is r=0. A count of 0 must not get here: it would write r=-1, an open repeat.
            t += "<S t=\"" + std::to_string(first) + "\" d=\"" + std::to_string(dur) + "\" r=\"" +
                 std::to_string(count - 1) + "\"/>";
        }
        for (const S &s : extra)
            t += "<S t=\"" + std::to_string(s.t) + "\" d=\"" + std::to_string(s.d) + "\"/>";
        return t + "</SegmentTimeline></SegmentTemplate></Representation></AdaptationSet></Period></MPD>\n";
    }
};

/* The window after k segments more, published k * 2 s later. */
Mpd later(int k)
{
    Mpd m;
    // One segment leaves at the front and one joins at the end per step: later(0) covers 0 to
    // 12000, later(1) covers 2000 to 14000.
    m.first = static_cast<uint64_t>(k) * 2000;
    // Gives 10:01:10 for k=0 and 10:01:30 for k=10. The seconds form a valid time only for k from
    // 0 to 24.
    m.publish = "2026-12-16T10:01:" + std::to_string(10 + 2 * k) + "Z";
    return m;
}

template <typename F> Mpd with(Mpd m, F change)
{
    change(m);
    return m;
}

TEST(MpdFacts, ReadsTimelinesPerRepresentation)
{
    // The first Period has no id and is keyed by its position, 1. The third Representation of its
    // first set has no id and gets no entry. In the Period ad the S has no t, so it starts at 0
    // and its one repeat at 4.
    const std::string text =
        "<MPD type=\"dynamic\" availabilityStartTime=\"2026-12-16T11:00:00+01:00\" "
        "publishTime=\"2026-12-16T10:00:05Z\" minimumUpdatePeriod=\"PT1.5S\">"
        "<Period><AdaptationSet><SegmentTemplate timescale=\"90000\"><SegmentTimeline>"
        "<S t=\"900\" d=\"180000\" r=\"-1\"/><S t=\"900900\" d=\"90000\"/></SegmentTimeline></SegmentTemplate>"
        "<Representation id=\"a\"/><Representation id=\"b\"><SegmentTemplate timescale=\"10\"/></Representation>"
        "<Representation/></AdaptationSet>"
        "<AdaptationSet><Representation id=\"open\"><SegmentTemplate><SegmentTimeline>"
        "<S t=\"0\" d=\"5\" r=\"-1\"/></SegmentTimeline></SegmentTemplate></Representation>"
        "<Representation id=\"byNumber\"><SegmentTemplate duration=\"2\" media=\"$Number$\"/></Representation>"
        "</AdaptationSet></Period>"
        "<Period id=\"ad\"><AdaptationSet><Representation id=\"a\"><SegmentList timescale=\"1\">"
        "<SegmentTimeline><S d=\"4\" r=\"1\"/></SegmentTimeline></SegmentList></Representation></AdaptationSet>"
        "</Period></MPD>";
    MpdFacts f = parseMpdFacts(text);
    ASSERT_TRUE(f.valid);
    EXPECT_TRUE(f.live);
    EXPECT_EQ(f.availabilityStart, 1797415200.0);
    EXPECT_EQ(f.publishTime, 1797415205.0);
    EXPECT_EQ(f.minimumUpdatePeriod, 1.5);
    /* the set's timeline serves a and b (b with its own timescale); an open
     * repeat at the end cannot be expanded; no timeline, no entry */
    std::vector<std::string> keys;
    for (const RepresentationTimeline &t : f.timelines)
        keys.push_back(t.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"1/a", "1/b", "ad/a"}));
    const RepresentationTimeline *a = f.timeline("1/a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->timescale, 90000u);
    /* r="-1" repeats up to the next S: 900 .. 900900 is five segments */
    ASSERT_EQ(a->segments.size(), 6u);
    EXPECT_EQ(a->segments[4].t, 720900u);
    EXPECT_EQ(a->segments[5].t, 900900u);
    EXPECT_EQ(a->end(), 990900u);
    // b brings only a timescale of its own; the S elements still come from the set.
    EXPECT_EQ(f.timeline("1/b")->timescale, 10u);
    ASSERT_EQ(f.timeline("ad/a")->segments.size(), 2u);
    EXPECT_EQ(f.timeline("ad/a")->segments[1].t, 4u);

    EXPECT_FALSE(parseMpdFacts("<MPD><Period>").valid);
    EXPECT_FALSE(parseMpdFacts("#EXTM3U\n").valid);
    EXPECT_FALSE(parseMpdFacts(with(Mpd{}, [](Mpd &m) { m.type = "static"; }).text()).live);
    /* a repeat count no time-shift buffer needs is not expanded */
    EXPECT_EQ(parseMpdFacts(with(Mpd{}, [](Mpd &m) { m.count = 2000000000; }).text()).timelines.size(), 0u);
}

/* Each rule on two reads of one MPD: what the first read showed, what the
 * second shows some seconds later, and the rules it breaks. */
TEST(MpdRules, TwoReadsOfOneMpd)
{
    // seconds is the time between the two reads, and an empty expected set means that no rule may
    // be broken. In the hole case the regular segments end at 12000 and the added one starts at
    // 14000; in the overlap case it starts at 11000, before that end.
    struct Case {
        const char *name;
        Mpd before, after;
        double seconds;
        // Two rows enclose the stale limit: with a 2 s update period and 2 s segments, an
        // unchanged MPD passes after 4.5 s and is stale after 5.5 s. Going from later(0) to
        // later(10) is no discontinuity, because the new window starts at 20000, past the old end,
        // and shares no segment with it.
        RuleSet expected;
    } cases[] = {
        {"advancing live MPD", later(0), later(1), 2, {}},
        {"advancing by several segments", later(0), later(3), 6, {}},
        {"unchanged within the update period and a segment", later(0), later(0), 4.5, {}},
        {"polled slower than the window slides", later(0), later(10), 20, {}},
        {"the same timeline written one S per segment", later(0), with(later(1), [](Mpd &m) { m.explicitS = true; }),
         2, {}},
        {"the same start written in another zone", later(0),
         with(later(1), [](Mpd &m) { m.ast = "2026-12-16T11:00:00+01:00"; }), 2, {}},
        {"publishTime unchanged", later(0), with(later(1), [](Mpd &m) { m.publish = later(0).publish; }), 2, {}},
        {"no update period: an unchanged MPD is allowed", with(later(0), [](Mpd &m) { m.mup.clear(); }),
         with(later(0), [](Mpd &m) { m.mup.clear(); }), 60, {}},
        {"a new timescale starts the comparison over", later(0),
         with(later(1), [](Mpd &m) { m.timescale = 90000, m.first = 900000, m.dur = 180000; }), 2, {}},
        {"static MPDs are not judged", with(later(0), [](Mpd &m) { m.type = "static"; }),
         with(later(0), [](Mpd &m) { m.type = "static", m.ast = "2020-01-01T00:00:00Z", m.dur = 1000; }), 60, {}},

        {"availabilityStartTime changed", later(0),
         with(later(1), [](Mpd &m) { m.ast = "2026-12-16T10:00:10Z"; }), 2, {Rule::AvailabilityStartChanged}},
        {"publishTime backwards", later(1), with(later(2), [](Mpd &m) { m.publish = "2026-12-16T10:00:59Z"; }), 2,
         {Rule::PublishTimeBackwards}},
        {"segment duration changed under its start", later(0),
         with(later(1), [](Mpd &m) { m.count = 4, m.extra = {{10000, 1500}, {11500, 2000}}; }), 2,
         {Rule::TimelineDiscontinuity}},
        {"hole before the new segment", later(0),
         with(later(1), [](Mpd &m) { m.count = 5, m.extra = {{14000, 2000}}; }), 2, {Rule::TimelineDiscontinuity}},
        {"new segment overlapping the last one", later(0),
         with(later(1), [](Mpd &m) { m.count = 5, m.extra = {{11000, 2000}}; }), 2, {Rule::TimelineDiscontinuity}},
        {"segment gone from the live edge", later(1),
         with(later(1), [](Mpd &m) { m.count = 5; }), 2, {Rule::TimelineDiscontinuity}},
        {"MPD frozen beyond its update period", later(0), later(0), 5.5, {Rule::MpdStale}},
    };
    ConformanceSettings settings;
    for (const Case &c : cases) {
        const MpdFacts before = parseMpdFacts(c.before.text());
        const MpdFacts after = parseMpdFacts(c.after.text());
        // A text that failed to parse could otherwise slip through the rows that expect no
        // violation.
        ASSERT_TRUE(before.valid && after.valid) << c.name;
        const MpdMemory memory = rememberMpd({}, before, "p0/v", 1000);
        const std::vector<Observation> obs = checkMpd(memory, after, "p0/v", 1000 + c.seconds, settings);
        EXPECT_EQ(codes(violated(obs)), codes(c.expected)) << c.name;
        for (const Observation &o : obs)
            if (o.violated) {
                EXPECT_FALSE(o.evidence.empty()) << c.name << ": " << ruleInfo(o.rule).code;
            }
    }
}

TEST(MpdRules, EvidenceAndWhatIsNotJudged)
{
    ConformanceSettings settings;
    const MpdMemory memory = rememberMpd({}, parseMpdFacts(later(0).text()), "p0/v", 0);
    std::vector<Observation> obs = checkMpd(
        memory, parseMpdFacts(with(later(1), [](Mpd &m) { m.count = 5, m.extra = {{14000, 2000}}; }).text()), "p0/v",
        2, settings);
    // Stops here if the hole went unreported, since the loop below would then check nothing.
    ASSERT_EQ(violated(obs), RuleSet{Rule::TimelineDiscontinuity});
    for (const Observation &o : obs)
        if (o.violated) {
            // The hole runs from 10000 + 2000 = 12000 to 14000, which is 2000 units or 2.000 s at
            // a timescale of 1000.
            EXPECT_EQ(o.evidence, "Representation p0/v: hole between S t=10000 d=2000 and S t=14000 (2.000 s)");
        }

    /* no previous read, another Representation, a static read: nothing */
    EXPECT_TRUE(checkMpd({}, parseMpdFacts(later(1).text()), "p0/v", 2, settings).empty());
    // Only the violations are compared here, not the list itself: rules about the MPD as a whole
    // may still be judged for p0/x, but none may be broken, even after 60 s.
    obs = checkMpd(memory, parseMpdFacts(later(0).text()), "p0/x", 60, settings);
    EXPECT_EQ(violated(obs), RuleSet{}) << "a Representation without a timeline is not stale";
    EXPECT_TRUE(checkMpd(memory, parseMpdFacts(with(later(1), [](Mpd &m) { m.type = "static"; }).text()), "p0/v", 2,
                         settings)
                    .empty());

    /* the stale time runs from the read that saw the timeline grow */
    MpdMemory m = rememberMpd({}, parseMpdFacts(later(0).text()), "p0/v", 0);
    m = rememberMpd(m, parseMpdFacts(later(1).text()), "p0/v", 2);
    // The same timeline again: the memory is renewed at 5, but lastAdvance has to stay at 2, when
    // the end moved from 12000 to 14000.
    m = rememberMpd(m, parseMpdFacts(later(1).text()), "p0/v", 5);
    EXPECT_DOUBLE_EQ(m.lastAdvance, 2);
    // 7.5 - 2 is 5.5 s without progress, which is stale; counted from the read at 5 it would be
    // 2.5 s and pass.
    EXPECT_EQ(violated(checkMpd(m, parseMpdFacts(later(1).text()), "p0/v", 7.5, settings)), RuleSet{Rule::MpdStale});
}

// 200 and 206 count as kept and 404 as broken, while 403, 503 and -1 give no observation at all
// rather than a passed one.
TEST(MpdRules, SegmentAnswers)
{
    struct Case {
        int status;
        std::optional<bool> violated; /* none: not judged */
    } cases[] = {{200, false}, {206, false}, {404, true}, {403, std::nullopt}, {503, std::nullopt}, {-1, std::nullopt}};
    for (const Case &c : cases) {
        std::optional<Observation> o = checkSegmentAnswer(c.status, "http://o/s5.m4s");
        // Has to stop on a mismatch, because the lines below dereference both optionals.
        ASSERT_EQ(o.has_value(), c.violated.has_value()) << c.status;
        if (o) {
            EXPECT_EQ(o->rule, Rule::SegmentMissing);
            EXPECT_EQ(o->violated, *c.violated) << c.status;
        }
    }
    EXPECT_EQ(checkSegmentAnswer(404, "http://o/s5.m4s")->evidence, "HTTP 404 for the announced segment http://o/s5.m4s");
}

class DashConformanceDocument : public EngineTest {};

/* The engine's rounds: the MPD judged for each profile by the Representation
 * it stands for, the segment answers after the fetches, one document. */
TEST_F(DashConformanceDocument, RepresentationsReachTheirProfiles)
{
    // Three rounds follow, one more than this, and the alarm for the missing segment is expected
    // to stand after them.
    eng.conformance.raiseRounds = 2;
    channel *ch = addChannel(6);
    ch->url = "http://o/live.mpd";
    profile *video = addProfile(ch, 0, 0, 0);
    profile *other = addProfile(ch, 1, 0, 0);
    // The part after # is the Representation key that decides which timeline is judged for this
    // profile. The other profile names p0/x, which none of the reads lists.
    video->confurl = "http://o/live.mpd#p0/v";
    video->url = "http://o/s7.m4s";
    other->confurl = "http://o/live.mpd#p0/x";
    other->url = "http://o/x7.m4s";
    const std::string path = root.file("/live.mpd");
    // In the second read 14000 follows 10000; the third lists 12000 between them, and the gap
    // check counts both reads. The publish times only rise, from 10:01:10 to 10:01:14.
    const Mpd reads[] = {later(0), with(later(1), [](Mpd &m) { m.count = 5, m.extra = {{14000, 2000}}; }), later(2)};
    for (const Mpd &m : reads) {
        vrltest::write_file(path, m.text());
        // The order within a round matters: the MPD is observed first, then the fetch results are
        // set, and finishing comes last because it works on those results.
        observeMpd(eng, ch, path.c_str());
        /* both segments answer 404: only the video one names its segment */
        setProfileError(video, OTT_ERR_CLIENT, "404 Client error (127.0.0.1) (s7.m4s)");
        setProfileError(other, OTT_ERR_CLIENT, "404 Client error (127.0.0.1) (init.m4s)");
        finishDashConformanceRound(eng, ch);
    }
    std::string error;
    std::optional<analysis::Document> doc = analysis::read(conformanceDocumentPath(eng, 6), &error);
    ASSERT_TRUE(doc.has_value()) << error;
    const analysis::Profile *v = doc->findProfile(0);
    ASSERT_NE(v, nullptr);
    const analysis::Check *gap = v->findCheck("dash-timeline-gap");
    ASSERT_NE(gap, nullptr);
    EXPECT_TRUE(gap->alarm) << "raised by the read that showed it";
    EXPECT_EQ(gap->total, 2) << "the hole, then the segment moved back to close it";
    const analysis::Check *missing = v->findCheck("dash-segment-missing");
    ASSERT_NE(missing, nullptr);
    EXPECT_TRUE(missing->alarm);
    EXPECT_EQ(missing->evidence, "HTTP 404 for the announced segment http://o/s7.m4s");
    // A rule that was judged and kept appears in the document with its alarm down, unlike the
    // checks of the other profile below, which are absent because nothing could be judged.
    ASSERT_NE(v->findCheck("dash-publish-time-backwards"), nullptr);
    EXPECT_FALSE(v->findCheck("dash-publish-time-backwards")->alarm);

    const analysis::Profile *x = doc->findProfile(1);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->findCheck("dash-segment-missing"), nullptr) << "another file's 404 is no answer for the segment";
    EXPECT_EQ(x->findCheck("dash-timeline-gap"), nullptr) << "no timeline for that Representation";
}

} // namespace
