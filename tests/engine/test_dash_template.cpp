/* DASH segment templates without an MPD around them: identifier expansion,
 * xs: dates and durations, and which segment a round takes from a timeline
 * or from the clock. */
#include "dash_template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace livemon;

namespace {

TEST(DashTemplateExpand, IdentifiersAndWidths)
{
    TemplateValues v;
    v.representationId = "video_1";
    v.number = 42;
    v.bandwidth = 800000;
    v.time = 123456789012ULL;
    struct Case {
        const char *text;
        const char *expanded;
    } cases[] = {
        {"seg-$Number$.m4s", "seg-42.m4s"},
        {"chunk-stream$RepresentationID$-$Number%05d$.m4s", "chunk-streamvideo_1-00042.m4s"},
        {"$Bandwidth$/$Time$.mp4", "800000/123456789012.mp4"},
        /* a width narrower than the number does not cut it */
        {"$Time%03d$", "123456789012"},
        {"$Number%d$", "42"},
        {"$Number%1d$", "42"},
        {"cost$$$Number$$$", "cost$42$"},
        {"plain.m4s", "plain.m4s"},
        {"", ""},
    };
    for (const Case &c : cases) {
        std::string error;
        std::optional<std::string> out = expandDashTemplate(c.text, v, &error);
        ASSERT_TRUE(out.has_value()) << c.text << ": " << error;
        EXPECT_EQ(*out, c.expanded) << c.text;
    }
}

TEST(DashTemplateExpand, RefusedWithTheReason)
{
    TemplateValues v;
    v.representationId = "r";
    v.number = 1; /* no time, no bandwidth */
    struct Case {
        const char *text;
        const char *error;
    } cases[] = {
        {"seg-$Number.m4s", "Template identifier without closing $"},
        {"$Time$.m4s", "Template identifier without a value here: $Time$"},
        {"$Bandwidth%05d$", "Template identifier without a value here: $Bandwidth$"},
        {"$Frame$", "Unknown template identifier $Frame$"},
        {"$RepresentationID%05d$", "Unknown template identifier $RepresentationID%05d$"},
        {"$Number%5x$", "Malformed template identifier $Number%5x$"},
        {"$Number%0-5d$", "Malformed template identifier $Number%0-5d$"},
        {"$Number%099999d$", "Malformed template identifier $Number%099999d$"},
        {"$Number%01024d$", "Malformed template identifier $Number%01024d$"},
        /* what came from the MPD is cut and shown printable */
        {"$Seg\nment\x7f$", "Unknown template identifier $Seg?ment?$"},
        {"$0123456789012345678901234567890123456789TAIL$",
         "Unknown template identifier $0123456789012345678901234567890123456789$"},
    };
    for (const Case &c : cases) {
        std::string error;
        EXPECT_FALSE(expandDashTemplate(c.text, v, &error).has_value()) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
    /* the widest allowed number still has to fit a URL */
    std::string error;
    EXPECT_FALSE(expandDashTemplate("x$Number%01023d$", v, &error).has_value());
    EXPECT_EQ(error, "Template expands beyond the longest URL");
    EXPECT_TRUE(expandDashTemplate("$Number%01023d$", v, &error).has_value());
}

TEST(DashTemplateTimes, DateTimesAndDurations)
{
    struct DateCase {
        const char *text;
        std::optional<double> seconds;
    } dates[] = {
        {"1970-01-01T00:00:00Z", 0.0},
        {"2024-05-01T10:00:00Z", 1714557600.0},
        {"2024-05-01T10:00:00.25Z", 1714557600.25},
        {"2024-05-01T12:00:00+02:00", 1714557600.0},
        {"2024-05-01T09:30:00-00:30", 1714557600.0},
        {"2024-05-01T10:00:00", 1714557600.0}, /* no zone: UTC */
        {"2024-05-01", std::nullopt},
        {"2024-13-01T10:00:00Z", std::nullopt},
        {"2024-05-01T10:00:00Zjunk", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const DateCase &c : dates) {
        std::optional<double> got = parseXsDateTime(c.text);
        ASSERT_EQ(got.has_value(), c.seconds.has_value()) << (c.text ? c.text : "(null)");
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.seconds) << c.text;
        }
    }
    struct DurationCase {
        const char *text;
        std::optional<double> seconds;
    } durations[] = {
        {"PT0S", 0.0},          {"PT1.5S", 1.5},     {"PT1H2M3.5S", 3723.5}, {"P1DT1H", 90000.0},
        {"P2W", 1209600.0},     {"PT90M", 5400.0},   {"P1Y", std::nullopt},  {"P1M", std::nullopt},
        {"PT", std::nullopt},   {"P", std::nullopt}, {"1H", std::nullopt},   {"PTxS", std::nullopt},
        {"PT1H30", std::nullopt}, {nullptr, std::nullopt},
    };
    for (const DurationCase &c : durations) {
        std::optional<double> got = parseXsDuration(c.text);
        ASSERT_EQ(got.has_value(), c.seconds.has_value()) << (c.text ? c.text : "(null)");
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.seconds) << c.text;
        }
    }
}

/* ---- which segment ---- */

std::vector<DashTimelineS> timeline(std::initializer_list<DashTimelineS> s) { return s; }

DashTimelineS S(std::optional<std::string> t, std::string d, std::optional<std::string> r = std::nullopt)
{
    return {std::move(t), std::move(d), std::move(r)};
}

struct TimelineCase {
    const char *name;
    std::vector<DashTimelineS> timeline;
    uint64_t startNumber;
    uint64_t pto;
    bool live;
    double now;              /* seconds after availabilityStart */
    std::optional<double> periodDuration;
    int remembered;
    /* expected */
    uint64_t number;
    uint64_t time;
    uint64_t duration;
    int ordinal;
};

void PrintTo(const TimelineCase &c, std::ostream *os) { *os << c.name; }

class DashTimeline : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(DashTimeline, ChoosesTheSegment)
{
    const TimelineCase &c = GetParam();
    TemplateAddressing addr;
    addr.media = "$Number$";
    addr.timescale = 1000;
    addr.startNumber = c.startNumber;
    addr.presentationTimeOffset = c.pto;
    addr.timeline = &c.timeline;
    PresentationTiming timing;
    timing.live = c.live;
    timing.availabilityStart = 5000;
    timing.periodStart = 0;
    timing.periodDuration = c.periodDuration;
    timing.now = 5000 + c.now;
    std::string error;
    std::optional<TemplateSegment> seg = chooseTemplateSegment(addr, timing, c.remembered, &error);
    ASSERT_TRUE(seg.has_value()) << error;
    EXPECT_EQ(seg->number, c.number);
    EXPECT_EQ(seg->time, c.time);
    EXPECT_EQ(seg->duration, c.duration);
    EXPECT_EQ(seg->ordinal, c.ordinal);
}

const double LATE = 1e6; /* long after every segment listed */

INSTANTIATE_TEST_SUITE_P(
    Timelines, DashTimeline,
    ::testing::Values(
        /* live: the newest listed segment; r counts repeats after the first */
        TimelineCase{"LiveNewestOfRepeats", timeline({S("0", "2000", "2"), S(std::nullopt, "1000")}), 1, 0, true, LATE,
                     std::nullopt, 0, 4, 6000, 1000, 0},
        TimelineCase{"LiveStartNumber", timeline({S("10000", "2000", "3")}), 7, 0, true, LATE, std::nullopt, 0, 10,
                     16000, 2000, 0},
        /* a gap: the second S starts later than the first ended */
        TimelineCase{"LiveAfterGap", timeline({S("0", "2000", "1"), S("9000", "2000")}), 1, 0, true, LATE,
                     std::nullopt, 0, 3, 9000, 2000, 0},
        /* newest ends at 8 s, the clock says 7.5 s: the one before */
        TimelineCase{"LiveNewestIncomplete", timeline({S("0", "2000", "3")}), 1, 0, true, 7.5, std::nullopt, 0, 3,
                     4000, 2000, 0},
        /* presentationTimeOffset moves media time against the clock */
        TimelineCase{"LivePtoShiftsClock", timeline({S("100000", "2000", "3")}), 1, 100000, true, 8.0, std::nullopt, 0,
                     4, 106000, 2000, 0},
        /* r=-1 on the last S, live: as many as have ended by the clock */
        TimelineCase{"LiveOpenRepeat", timeline({S("0", "2000", "-1")}), 1, 0, true, 9.0, std::nullopt, 0, 4, 6000,
                     2000, 0},
        /* r=-1 followed by an S with t: up to that t */
        TimelineCase{"RepeatToNextTime", timeline({S("0", "2000", "-1"), S("10000", "1000")}), 1, 0, true, LATE,
                     std::nullopt, 0, 6, 10000, 1000, 0},
        /* static: one after the other, starting at the first, wrapping */
        TimelineCase{"StaticFirst", timeline({S("0", "2000", "1"), S(std::nullopt, "1000")}), 1, 0, false, 0,
                     std::nullopt, 0, 1, 0, 2000, 1},
        TimelineCase{"StaticThird", timeline({S("0", "2000", "1"), S(std::nullopt, "1000")}), 1, 0, false, 0,
                     std::nullopt, 2, 3, 4000, 1000, 3},
        TimelineCase{"StaticWraps", timeline({S("0", "2000", "1"), S(std::nullopt, "1000")}), 1, 0, false, 0,
                     std::nullopt, 3, 1, 0, 2000, 1},
        /* static r=-1: up to the Period's end (7 s: the last one is short) */
        TimelineCase{"StaticOpenRepeatToPeriodEnd", timeline({S("0", "2000", "-1")}), 0, 0, false, 0, 7.0, 3, 3,
                     6000, 2000, 4},
        /* an r far beyond any real stream is walked, not expanded */
        TimelineCase{"HugeRepeat", timeline({S("0", "1", "9223372036854775807")}), 1, 0, true, 2e9, std::nullopt, 0,
                     1099511627776ULL, 1099511627775ULL, 1, 0}),
    [](const ::testing::TestParamInfo<TimelineCase> &i) { return std::string(i.param.name); });

TEST(DashTemplateChoice, NumberFromTheClockWithoutTimeline)
{
    TemplateAddressing addr;
    addr.media = "$Number$";
    addr.timescale = 90000;
    addr.duration = 180000; /* 2 s */
    addr.startNumber = 5;
    addr.presentationTimeOffset = 900;
    PresentationTiming timing;
    timing.live = true;
    timing.availabilityStart = 1000;
    timing.periodStart = 10;
    struct Case {
        double now;
        std::optional<double> periodDuration;
        uint64_t number;
    } cases[] = {
        {1000, std::nullopt, 5},        /* before the Period began: the first */
        {1013.9, std::nullopt, 5},      /* one segment ended: still the first */
        {1014.0, std::nullopt, 5},      /* two ended: the first of them */
        {1020.5, std::nullopt, 8},      /* 5 ended (5..9): 8 */
        {1000 + 10 + 3600, std::nullopt, 5 + 1798},
        {1000 + 10 + 3600, 60.0, 5 + 29}, /* capped at the Period's last */
    };
    for (const Case &c : cases) {
        timing.now = c.now;
        timing.periodDuration = c.periodDuration;
        std::string error;
        std::optional<TemplateSegment> seg = chooseTemplateSegment(addr, timing, 0, &error);
        ASSERT_TRUE(seg.has_value()) << error;
        EXPECT_EQ(seg->number, c.number) << c.now;
        EXPECT_EQ(seg->time, 900 + (c.number - 5) * 180000) << c.now;
        EXPECT_EQ(seg->duration, 180000u);
        EXPECT_EQ(seg->ordinal, 0);
    }
}

TEST(DashTemplateChoice, StaticNumberWalkCoversThePeriod)
{
    TemplateAddressing addr;
    addr.media = "$Number$";
    addr.duration = 4; /* timescale 1 */
    addr.startNumber = 0;
    PresentationTiming timing;
    timing.periodDuration = 10; /* 4 + 4 + 2: three segments */
    const uint64_t numbers[] = {0, 1, 2, 0, 1};
    int remembered = 0;
    for (uint64_t expected : numbers) {
        std::string error;
        std::optional<TemplateSegment> seg = chooseTemplateSegment(addr, timing, remembered, &error);
        ASSERT_TRUE(seg.has_value()) << error;
        EXPECT_EQ(seg->number, expected);
        remembered = seg->ordinal;
    }
}

TEST(DashTemplateChoice, MissingAddressingIsNamed)
{
    std::vector<DashTimelineS> open = {S("0", "2000", "-1")};
    std::vector<DashTimelineS> zero = {S("0", "0")};
    std::vector<DashTimelineS> none = {S("0", "2000", "-1"), S("0", "1000", "-1")};
    struct Case {
        const char *what;
        bool media;
        uint64_t duration;
        const std::vector<DashTimelineS> *timeline;
        bool live;
        bool start;
        bool periodDuration;
        const char *error;
    } cases[] = {
        {"no media", false, 2, nullptr, true, true, true, "SegmentTemplate without media"},
        {"no duration", true, 0, nullptr, true, true, true, "SegmentTemplate without SegmentTimeline or duration"},
        {"live, no start", true, 2, nullptr, true, false, true,
         "Live SegmentTemplate without a readable availabilityStartTime"},
        {"static, no length", true, 2, nullptr, false, true, false, "Static SegmentTemplate without a Period duration"},
        {"open repeat, no end", true, 0, &open, false, true, false,
         "SegmentTimeline repeats to an end the MPD does not give"},
        {"zero duration", true, 0, &zero, true, true, true, "SegmentTimeline entry without duration"},
        {"nothing listed", true, 0, &none, false, true, true, "SegmentTimeline lists no segment"},
    };
    for (const Case &c : cases) {
        TemplateAddressing addr;
        if (c.media)
            addr.media = "$Number$";
        addr.duration = c.duration;
        addr.timeline = c.timeline;
        PresentationTiming timing;
        timing.live = c.live;
        if (c.start)
            timing.availabilityStart = 0;
        if (c.periodDuration)
            timing.periodDuration = 0.0; /* a Period that is over before it began */
        timing.now = 100;
        std::string error;
        EXPECT_FALSE(chooseTemplateSegment(addr, timing, 0, &error).has_value()) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
}

} // namespace
