/* Conformance checks of live HLS playlists: what a read shows, each rule on
 * pairs of playlist texts, renditions against each other, the hysteresis
 * that keeps single glitches out of the alarms, and the analysis document
 * the engine writes from them. */
#include "conformance.h"
#include "conformance_rules.h"
#include "dash_template.h"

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

/* A live playlist: count segments from first, each `dur` seconds, named
 * s<seq>.ts, under #EXT-X-TARGETDURATION:target. */
struct Live {
    // The defaults describe segments 100 to 105 of 2 s each under a target of 2, a window of 12 s.
    // Tests change single fields and leave the rest valid, so a rule that fires points at the
    // changed field.
    int64_t first = 100;
    int count = 6;
    double dur = 2;
    int target = 2;
    int64_t discontinuitySeq = -1; /* -1: no tag */
    int64_t discontinuityAt = -1;  /* sequence with #EXT-X-DISCONTINUITY before it */
    std::string query;             /* appended to every URI */
    std::string pdtStart;          /* PROGRAM-DATE-TIME of the first segment, or none */
    bool endlist = false;

    // Tags for the whole playlist come first and the tags of a segment directly before its URI.
    // The date is written before the first EXTINF and so belongs to the first segment.
    std::string text() const
    {
        std::string t = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + std::to_string(target) +
                        "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
        if (discontinuitySeq >= 0)
            t += "#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(discontinuitySeq) + "\n";
        if (!pdtStart.empty())
            t += "#EXT-X-PROGRAM-DATE-TIME:" + pdtStart + "\n";
        char inf[64];
        // The duration is written with three decimals, as in "#EXTINF:2.000,". Some rule cases
        // search for this exact text and replace it, so the format cannot change alone.
        std::snprintf(inf, sizeof inf, "#EXTINF:%.3f,\n", dur);
        for (int64_t s = first; s < first + count; s++) {
            if (s == discontinuityAt)
                t += "#EXT-X-DISCONTINUITY\n";
            t += inf;
            t += "s" + std::to_string(s) + ".ts" + query + "\n";
        }
        if (endlist)
            t += "#EXT-X-ENDLIST\n";
        return t;
    }
};

Live live(int64_t first)
{
    Live l;
    l.first = first;
    return l;
}

TEST(PlaylistFacts, ReadsWhatTheRulesCompare)
{
    // The text mixes what a reader has to cope with: CRLF line ends, a title, a query, a plain
    // comment and fractional durations.
    const std::string text = "#EXTM3U\r\n#EXT-X-TARGETDURATION:6\r\n#EXT-X-MEDIA-SEQUENCE:7\r\n"
                             "#EXT-X-DISCONTINUITY-SEQUENCE:3\r\n"
                             "#EXT-X-PROGRAM-DATE-TIME:2026-12-16T10:00:00.500+01:00\r\n"
                             "#EXTINF:5.5,title\r\na.ts?t=1\r\n# a comment\r\n"
                             "#EXT-X-DISCONTINUITY\r\n#EXTINF:6,\r\nb.ts\r\n#EXTINF:4.25,\r\nc.ts\r\n#EXT-X-ENDLIST\r\n";
    PlaylistFacts f = parsePlaylistFacts(text);
    ASSERT_TRUE(f.media);
    EXPECT_DOUBLE_EQ(f.target, 6);
    EXPECT_EQ(f.mediaSequence, 7);
    EXPECT_EQ(f.discontinuitySequence, 3);
    EXPECT_TRUE(f.endlist);
    ASSERT_EQ(f.segments.size(), 3u);
    EXPECT_EQ(f.segments[0].uri, "a.ts?t=1");
    // Sequence numbers count up from the media sequence: 7 for the first segment, so 9 for the
    // third, which is also the newest.
    EXPECT_EQ(f.segments[2].sequence, 9);
    EXPECT_DOUBLE_EQ(f.segments[2].duration, 4.25);
    EXPECT_FALSE(f.segments[0].discontinuity);
    EXPECT_TRUE(f.segments[1].discontinuity);
    /* 09:00:00.5 UTC; a discontinuity breaks the timeline it carried on */
    ASSERT_TRUE(f.segments[0].pdt.has_value());
    EXPECT_DOUBLE_EQ(*f.segments[0].pdt, 1797411600.5);
    // The second segment has a discontinuity and no date of its own, so the date of the first one
    // may not be carried over to it.
    EXPECT_FALSE(f.segments[1].pdt.has_value());
    EXPECT_EQ(f.newest(), 9);

    Live l = live(40);
    l.pdtStart = "2026-12-16T09:00:00Z";
    f = parsePlaylistFacts(l.text());
    ASSERT_TRUE(f.segments[5].pdt.has_value());
    // One date at the start is enough: the sixth segment comes after five of 2 s each, so its date
    // is 10 s later.
    EXPECT_DOUBLE_EQ(*f.segments[5].pdt, 1797411600.0 + 10) << "later segments follow by their durations";

    // Three texts that are no media playlist: an empty one, one without segments, and one that
    // does not begin with #EXTM3U.
    for (const char *notMedia : {"", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n", "a.ts\n#EXTM3U\n#EXTINF:2,\na.ts\n"})
        EXPECT_FALSE(parsePlaylistFacts(notMedia).media) << notMedia;
}

TEST(PlaylistFacts, SequenceNumbersOutOfRangeAreHeldAtItsEnds)
{
    const std::string huge = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:99999999999999999999\n"
                             "#EXT-X-DISCONTINUITY-SEQUENCE:-5\n#EXTINF:2,\na.ts\n#EXTINF:2,\nb.ts\n";
    PlaylistFacts f = parsePlaylistFacts(huge);
    EXPECT_EQ(f.mediaSequence, int64_t{1} << 61);
    // The upper limit is far enough below the int64 maximum that the number of the second segment
    // can still be added without overflow.
    EXPECT_EQ(f.newest(), (int64_t{1} << 61) + 1);
    EXPECT_EQ(f.discontinuitySequence, 0);
    /* from 0 to the end of the range: a jump, judged without overflow */
    PlaylistMemory m = rememberRead({}, parsePlaylistFacts(live(0).text()), 0, 0);
    // The target and the discontinuity sequence agree in both reads, so the huge step in the media
    // sequence is the one thing left to report.
    std::vector<Observation> obs = checkPlaylist(m, f, 2, ConformanceSettings{});
    EXPECT_EQ(violated(obs), RuleSet{Rule::SequenceJump});
}

TEST(PlaylistFacts, ProgramDateTimeForms)
{
    // The offset is taken off the local time: 01:00:10 at +01:00 is 3610 - 3600 = 10, and
    // 00:00:10.25 at -0030 is 10.25 + 1800 = 1810.25. A time without zone counts as UTC. Blanks
    // around the text are accepted, but other text after it or a month of 13 gives no value.
    struct Case {
        const char *text;
        std::optional<double> epoch;
    } cases[] = {
        {"1970-01-01T00:00:10Z", 10},
        {"1970-01-01T01:00:10+01:00", 10},
        {"1970-01-01T00:00:10.250-0030", 1810.25},
        {"1970-01-01T00:00:10", 10},
        {"1970-13-01T00:00:10Z", std::nullopt},
        {"yesterday", std::nullopt},
        {"1970-01-01T00:00:10 CET", std::nullopt},
        {"1970-01-01T02:00:10+02", 10},
        {" 1970-01-01T00:00:10Z \r", 10},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseDateTime(c.text), c.epoch) << c.text;
}

/* Each rule on two reads of one playlist: what the first read showed, what
 * the second shows some seconds later, and the rules it breaks. */
TEST(ConformanceRules, TwoReadsOfOnePlaylist)
{
    // The playlist is taken by value, so the change works on a copy, and the result is the
    // finished text.
    auto with = [](Live l, auto change) {
        change(l);
        return l.text();
    };
    // The cases lie close to the limits on purpose. With a target of 2 s an unchanged playlist
    // passes after 3.5 s and is frozen after 4.5 s. Ten new segments in 20 s are normal progress,
    // while 50 in 2 s are a jump.
    struct Case {
        const char *name;
        std::string before, after;
        double seconds;
        RuleSet expected;
    } cases[] = {
        {"advancing live playlist", live(100).text(), live(101).text(), 2, {}},
        {"same playlist within 1.5 target durations", live(100).text(), live(100).text(), 3.5, {}},
        {"polled slower than the window advances", live(100).text(), live(110).text(), 20, {}},
        {"origin restart that keeps the sequence", live(100).text(), live(102).text(), 4, {}},
        {"segment tokens renewed in the query", live(100).text(), with(live(101), [](Live &l) { l.query = "?tok=9"; }), 2,
         {}},
        {"discontinuity leaves and is counted",
         with(live(100), [](Live &l) { l.discontinuitySeq = 4, l.discontinuityAt = 100; }),
         with(live(101), [](Live &l) { l.discontinuitySeq = 5; }), 2, {}},
        {"a new stream after ENDLIST may start over", with(live(100), [](Live &l) { l.endlist = true; }), live(0).text(),
         2, {}},
        {"EXTINF 2.4 rounds to the target", with(live(100), [](Live &l) { l.dur = 2.4; }), with(live(101), [](Live &l) { l.dur = 2.4; }), 2, {}},

        {"EXTINF above target", live(100).text(), with(live(101), [](Live &l) { l.dur = 2.6; }), 2,
         {Rule::ExtinfOverTarget, Rule::SegmentRewritten}},
        {"target duration changed", live(100).text(), with(live(101), [](Live &l) { l.target = 4; }), 2,
         {Rule::TargetChanged}},
        {"media sequence reset", live(100).text(), live(0).text(), 2, {Rule::SequenceBackwards}},
        {"media sequence one back", live(100).text(), live(99).text(), 2, {Rule::SequenceBackwards}},
        {"media sequence jump", live(100).text(), live(150).text(), 2, {Rule::SequenceJump}},
        {"segment renamed under its number", live(100).text(),
         [] {
             // The windows 100 to 105 and 101 to 106 share segment 103, so its new name can be
             // compared with the old one. Both names have 7 characters and the rest of the text
             // stays as it was.
             std::string t = live(101).text();
             t.replace(t.find("s103.ts"), 7, "x103.ts");
             return t;
         }(),
         2, {Rule::SegmentRewritten}},
        {"segment duration changed under its number", live(100).text(),
         [] {
             // The search text includes the URI to find the EXTINF of segment 104 among equal
             // ones. The 14 characters replaced are "#EXTINF:2.000,", so the line end and the URI
             // stay.
             std::string t = live(101).text();
             t.replace(t.find("#EXTINF:2.000,\ns104.ts"), 14, "#EXTINF:1.500,");
             return t;
         }(),
         2, {Rule::SegmentRewritten}},
        {"discontinuity left uncounted", with(live(100), [](Live &l) { l.discontinuitySeq = 4, l.discontinuityAt = 100; }),
         with(live(101), [](Live &l) { l.discontinuitySeq = 4; }), 2, {Rule::DiscontinuitySequence}},
        {"discontinuity sequence up with none removed", live(100).text(),
         with(live(101), [](Live &l) { l.discontinuitySeq = 1; }), 2, {Rule::DiscontinuitySequence}},
        {"playlist frozen", live(100).text(), live(100).text(), 4.5, {Rule::PlaylistStale}},
    };
    ConformanceSettings settings;
    for (const Case &c : cases) {
        PlaylistFacts before = parsePlaylistFacts(c.before);
        PlaylistFacts after = parsePlaylistFacts(c.after);
        // A text that failed to parse could look like one without violations, so both reads must
        // first prove to be media playlists.
        ASSERT_TRUE(before.media && after.media) << c.name;
        // The first read is at 1000 on the clock that checkPlaylist is given below, so the
        // difference between the two is the case's seconds.
        PlaylistMemory memory = rememberRead({}, before, 1000, 1.8e9);
        std::vector<Observation> obs = checkPlaylist(memory, after, 1000 + c.seconds, settings);
        EXPECT_EQ(codes(violated(obs)), codes(c.expected)) << c.name;
        // Each broken rule must come with evidence. Rules that were judged and kept are passed
        // over.
        for (const Observation &o : obs) {
            if (o.violated) {
                EXPECT_FALSE(o.evidence.empty()) << c.name << ": " << ruleInfo(o.rule).code;
            }
        }
    }
}

TEST(ConformanceRules, EvidenceNamesTheLinesThatBrokeTheRule)
{
    ConformanceSettings settings;
    PlaylistMemory memory = rememberRead({}, parsePlaylistFacts(live(1234).text()), 0, 0);
    std::vector<Observation> obs = checkPlaylist(memory, parsePlaylistFacts(live(0).text()), 2, settings);
    ASSERT_EQ(violated(obs), RuleSet{Rule::SequenceBackwards});
    for (const Observation &o : obs) {
        if (o.violated) {
            EXPECT_EQ(o.evidence, "#EXT-X-MEDIA-SEQUENCE:1234 -> #EXT-X-MEDIA-SEQUENCE:0");
        }
    }

    Live l = live(7);
    l.dur = 3.5;
    // The memory is empty, so there is nothing to compare with. The EXTINF rule needs a single
    // read and must still fire.
    obs = checkPlaylist({}, parsePlaylistFacts(l.text()), 0, settings);
    ASSERT_EQ(violated(obs), RuleSet{Rule::ExtinfOverTarget}) << "a first read judges what one read shows";
    // This relies on the EXTINF observation being the first in the list. The number appears as
    // 3.5, although the playlist text has 3.500.
    EXPECT_NE(obs[0].evidence.find("#EXTINF:3.5 (segment 7, s7.ts) above #EXT-X-TARGETDURATION:2"), std::string::npos)
        << obs[0].evidence;
}

TEST(ConformanceRules, StaleNeedsTimeSinceTheLastNewSegment)
{
    /* read at 0 (new), 1 and 3 unchanged: stale counts from 0, not from 1 */
    ConformanceSettings settings;
    PlaylistFacts p = parsePlaylistFacts(live(100).text());
    PlaylistMemory m = rememberRead({}, p, 0, 0);
    EXPECT_TRUE(violated(checkPlaylist(m, p, 1, settings)).empty());
    // Remembering an unchanged read must not move the time of the last new segment, which stays at
    // 0.
    m = rememberRead(m, p, 1, 1);
    // 4.5 s have passed since the last new segment but 3.5 s since the last read. An unchanged
    // playlist is still accepted after 3.5 s, so the rule can fire only if it counts from 0.
    EXPECT_EQ(violated(checkPlaylist(m, p, 4.5, settings)), RuleSet{Rule::PlaylistStale});
    /* caught up after 20 s of standing still: stale, then no jump */
    m = rememberRead(m, p, 20, 20);
    // Ten new segments are plausible for the 20.5 s since the last new one. Measured from the read
    // at 20 they would have appeared in 0.5 s and look like a jump.
    EXPECT_TRUE(violated(checkPlaylist(m, parsePlaylistFacts(live(110).text()), 20.5, settings)).empty());
    /* VOD playlists do not advance and are not stale */
    Live vod = live(100);
    vod.endlist = true;
    PlaylistFacts v = parsePlaylistFacts(vod.text());
    // The same playlist a full minute later would be long frozen if it were live. ENDLIST is what
    // exempts it.
    EXPECT_TRUE(violated(checkPlaylist(rememberRead({}, v, 0, 0), v, 60, settings)).empty());
}

TEST(ConformanceRules, BitrateAgainstBandwidth)
{
    ConformanceSettings settings; /* 10 % margin */
    // The limit itself is allowed: 1000000 plus 10 % is 1100000, and one bit more breaks the rule.
    // With no declared bandwidth or no measurement there is nothing to judge, which is different
    // from a clean result.
    struct Case {
        int bandwidth, measured;
        std::optional<bool> violated;
    } cases[] = {
        {1000000, 1100000, false}, {1000000, 1100001, true}, {1000000, 400000, false},
        {0, 5000000, std::nullopt}, {1000000, 0, std::nullopt},
    };
    for (const Case &c : cases) {
        std::optional<Observation> o = checkBitrate(c.bandwidth, c.measured, settings);
        // Checking presence first makes the comparison below valid, as the expected value exists
        // whenever the observation does.
        ASSERT_EQ(o.has_value(), c.violated.has_value()) << c.bandwidth << " " << c.measured;
        if (o) {
            EXPECT_EQ(o->violated, *c.violated) << c.bandwidth << " " << c.measured;
        }
    }
}

TEST(ConformanceRules, RenditionsAgainstTheMedianOne)
{
    /* slot, first sequence, seconds the read came after the first read,
     * PROGRAM-DATE-TIME start (or none), subtitles */
    struct Read {
        int slot;
        int64_t first;
        double after;
        const char *pdt;
        bool subtitles;
    };
    // The tolerated cases differ by one segment, or by two that fit the 4 s between the reads.
    // Slot 1 is reported when it is four segments, or 8 s, behind the others. Where dates are
    // given they decide: numbers 100 and 500 with equal dates are in step, while a start at
    // 08:59:54 is 6 s behind.
    struct Case {
        const char *name;
        std::vector<Read> reads;
        std::set<int> apart;
    } cases[] = {
        {"in step", {{0, 100, 0, "", false}, {1, 100, 0.2, "", false}, {2, 100, 0.4, "", false}}, {}},
        {"a reload raced a new segment", {{0, 100, 0, "", false}, {1, 101, 0.1, "", false}}, {}},
        {"later reads see later segments", {{0, 100, 0, "", false}, {1, 102, 4, "", false}}, {}},
        {"one rendition four segments behind",
         {{0, 104, 0, "", false}, {1, 100, 0.1, "", false}, {2, 104, 0.2, "", false}}, {1}},
        {"subtitles are not compared", {{0, 104, 0, "", false}, {1, 90, 0, "", true}}, {}},
        {"by PROGRAM-DATE-TIME, numbering apart",
         {{0, 100, 0, "2026-12-16T09:00:00Z", false}, {1, 500, 0, "2026-12-16T09:00:00Z", false},
          {2, 100, 0, "2026-12-16T09:00:00Z", false}},
         {}},
        {"by PROGRAM-DATE-TIME, one behind",
         {{0, 100, 0, "2026-12-16T09:00:00Z", false}, {1, 100, 0, "2026-12-16T08:59:54Z", false},
          {2, 100, 0, "2026-12-16T09:00:00Z", false}},
         {1}},
    };
    for (const Case &c : cases) {
        std::vector<RenditionRead> reads;
        for (const Read &r : c.reads) {
            Live l = live(r.first);
            l.pdtStart = r.pdt;
            // The window is six segments of 2 s, so a playlist starting at 09:00:00 ends 12 s
            // later. The wall clock starts there, and both clocks move on by the same delay for
            // later reads.
            reads.push_back({r.slot, parsePlaylistFacts(l.text()), 500 + r.after, 1797411600.0 + 12 + r.after,
                             r.subtitles});
        }
        std::set<int> apart;
        // Observations also come for renditions that are in step, so the slots are collected from
        // the violated ones alone.
        for (const auto &[slot, o] : checkRenditions(reads)) {
            EXPECT_EQ(o.rule, Rule::RenditionDrift);
            if (o.violated)
                apart.insert(slot);
        }
        EXPECT_EQ(apart, c.apart) << c.name;
    }
}

/* Rounds of one rule: 'x' violated, '.' clean, '-' not judged (no read).
 * The states after each round: 'A' alarm, 'o' ok. */
TEST(ConformanceHysteresis, RaiseAndClearAfterTheirRounds)
{
    // In "x-x.-.." the skipped round does not break the pair of violations, so the alarm is raised
    // in round 3. The clean rounds are then 4, 6 and 7, and the alarm clears in the last.
    struct Case {
        const char *name;
        Rule rule;
        const char *rounds;
        const char *states;
    } cases[] = {
        {"state rule raises on the second violating round", Rule::PlaylistStale, "..xx...", "oooAAAo"},
        {"a single violation never raises a state rule", Rule::PlaylistStale, "x.x.x.", "oooooo"},
        {"rounds without a read neither raise nor clear", Rule::PlaylistStale, "x-x.-..", "ooAAAAo"},
        {"an event raises on the read that shows it", Rule::SequenceBackwards, ".x.....", "oAAAooo"},
        {"a new violation starts the clear count again", Rule::SequenceJump, "x..x...", "AAAAAAo"},
    };
    ConformanceSettings settings; /* raise 2, clear 3 */
    for (const Case &c : cases) {
        // Each case starts with fresh state, so counts from one case cannot raise or clear an
        // alarm in the next.
        ProfileConformance pc;
        std::string states;
        std::time_t now = 1000;
        for (const char *r = c.rounds; *r; r++, now += 2) {
            // A round without a read applies no observation at all, but its time still passes and
            // its state is still noted.
            if (*r != '-')
                applyObservations(pc, {Observation{c.rule, *r == 'x', 0, *r == 'x' ? "bad" : ""}}, settings, now);
            states += pc.state(c.rule).alarm ? 'A' : 'o';
        }
        EXPECT_EQ(states, c.states) << c.name;
    }
}

TEST(ConformanceHysteresis, SinceTotalAndEvidence)
{
    ConformanceSettings settings;
    // With one round each for raising and clearing, a single observation is enough to change the
    // state, so every step below shows its effect at once.
    settings.raiseRounds = 1;
    settings.clearRounds = 1;
    ProfileConformance pc;
    applyObservations(pc, {{Rule::PlaylistStale, false, 0.5, ""}}, settings, 100);
    // The reference is kept across the later calls, so the checks below see updates made in place
    // within pc.
    const RuleState &st = pc.state(Rule::PlaylistStale);
    EXPECT_TRUE(st.judged);
    // The first judgement counts as the start of the current state, even though it is clean.
    EXPECT_EQ(st.since, 100);
    applyObservations(pc, {{Rule::PlaylistStale, true, 9, "frozen"}}, settings, 110);
    applyObservations(pc, {{Rule::PlaylistStale, true, 11, "frozen again"}}, settings, 112);
    EXPECT_TRUE(st.alarm);
    EXPECT_EQ(st.since, 110) << "since moves only when the state does";
    // Both violating observations are counted, although they belong to one continuous alarm.
    EXPECT_EQ(st.total, 2);
    applyObservations(pc, {{Rule::PlaylistStale, false, 0, ""}}, settings, 120);
    EXPECT_FALSE(st.alarm);
    EXPECT_EQ(st.since, 120);
    EXPECT_EQ(st.evidence, "frozen again") << "the last evidence stays after the clear";
    // A rule that has had no observation remains unjudged, which keeps it apart from one that was
    // judged and found clean.
    EXPECT_FALSE(pc.state(Rule::SequenceJump).judged);
}

class ConformanceDocument : public EngineTest {};

TEST_F(ConformanceDocument, ProfilesReadThisRoundReachTheDocument)
{
    channel *ch = addChannel(4);
    profile *p0 = addProfile(ch, 0, 0, 0);
    profile *p1 = addProfile(ch, 1, 0, 0);
    // This profile has an error and no playlist is observed for it, so the document should show
    // the error and no checks.
    setProfileError(p1, OTT_ERR_CLIENT, "404 Client error (127.0.0.1) (x.m3u8)");
    // Both texts go through the same file, so the second is taken as a later read of one playlist
    // and compared with the first.
    const std::string path = root.file("/p0.m3u8");
    for (const std::string &text : {live(1234).text(), live(0).text()}) {
        vrltest::write_file(path, text);
        // Each pass is a complete round: begin, observe the playlists, finish. The sequence of
        // 1234 from the first pass has to survive into the second for the step back to be seen.
        beginConformanceRound(ch);
        observePlaylist(eng, p0, path.c_str());
        finishConformanceRound(eng, ch);
    }
    std::string error;
    std::optional<analysis::Document> doc = analysis::read(conformanceDocumentPath(eng, 4), &error);
    ASSERT_TRUE(doc.has_value()) << error;
    EXPECT_EQ(doc->source, "conformance");
    EXPECT_EQ(doc->engine, 1);
    EXPECT_EQ(doc->channel, 4);
    const analysis::Profile *d0 = doc->findProfile(0);
    ASSERT_NE(d0, nullptr);
    EXPECT_EQ(d0->error, "");
    const analysis::Check *back = d0->findCheck("hls-sequence-backwards");
    ASSERT_NE(back, nullptr);
    // The step back appears in the second round alone. It is an event rule, so that one violation
    // raises the alarm at once and the total is 1.
    EXPECT_TRUE(back->alarm);
    EXPECT_EQ(back->total, 1);
    EXPECT_EQ(back->evidence, "#EXT-X-MEDIA-SEQUENCE:1234 -> #EXT-X-MEDIA-SEQUENCE:0");
    ASSERT_NE(d0->findCheck("hls-extinf-over-target"), nullptr);
    // A rule that was judged and kept is listed without an alarm, unlike the bitrate rule, for
    // which no measurement was given here.
    EXPECT_FALSE(d0->findCheck("hls-extinf-over-target")->alarm);
    EXPECT_EQ(d0->findCheck("hls-bitrate-over-bandwidth"), nullptr) << "rules never judged are not listed";
    const analysis::Profile *d1 = doc->findProfile(1);
    ASSERT_NE(d1, nullptr);
    EXPECT_EQ(d1->error, "404 Client error (127.0.0.1) (x.m3u8)");
    EXPECT_TRUE(d1->checks.empty());

    /* switched off for the channel: the document goes */
    ch->conformance = 0;
    // No new round is begun and nothing is observed: finishing with the switch off is enough to
    // remove the existing document.
    finishConformanceRound(eng, ch);
    EXPECT_FALSE(vrltest::file_exists(conformanceDocumentPath(eng, 4)));
}

} // namespace
