/*
 * Checks time formatting, duration parsing, clock setting and calendar conversion, mainly through
 * tables of input and expected result. Local time depends on the TZ variable, which is shared by
 * the whole process, so ZoneTest pins it to UTC before a test and restores it after; a test that
 * needs another zone calls use_zone first. SetTime builds on that fixture and sends clock settings
 * to FakeClock, which records them. The conversion of broken-down times is compared with mktime
 * and timegm, and fixed values cover the hours around a daylight saving change.
 */
#include "capture.h"
#include "system/timeutil.h"

#include <gtest/gtest.h>
#include <climits>
#include <cstdlib>
#include <string>
#include <sys/time.h>

using vrltest::captureStderr;
using vrltest::capturedStderr;

namespace {

/* Runs the test in a fixed time zone and puts the old one back after. */
class ZoneTest : public testing::Test {
protected:
    void SetUp() override
    {
        const char *tz = std::getenv("TZ");
        // Kept apart from the text, because an unset TZ and an empty one mean different things to
        // the C library.
        had_tz_ = tz != nullptr;
        // Copied before use_zone, since setenv may invalidate the pointer that getenv returned.
        if (tz)
            saved_ = tz;
        use_zone("UTC");
    }
    void TearDown() override
    {
        if (had_tz_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // tzset makes the C library take up the new value; changing the variable alone need not affect
    // later conversions.
    static void use_zone(const char *zone)
    {
        setenv("TZ", zone, 1);
        tzset();
    }

private:
    std::string saved_;
    bool had_tz_ = false;
};

constexpr time_t kMon = 1445248327;    /* 2015-10-19 09:52:07 UTC, a Monday */
constexpr time_t kNinth = 1444384327;  /* 2015-10-09 09:52:07 UTC, a Friday */
constexpr time_t kLater = 1445249400;  /* 2015-10-19 10:10:00 UTC */
// The year would overflow the int in struct tm, so the library's conversion fails. The formatters
// answer with Err and year_of with -1.
constexpr time_t kBeyond = LLONG_MAX;  /* no calendar year fits */

// Gives the formatters one calling form. The buffer starts empty, so a function that writes
// nothing yields an empty string.
std::string run(void (*fn)(time_t, char *), time_t t)
{
    char buf[64] = "";
    fn(t, buf);
    return buf;
}

TEST_F(ZoneTest, FixedWidthTexts)
{
    // These wrappers bring functions with other parameters into the form run expects. They capture
    // nothing, which lets them convert to plain function pointers.
    auto ctime_short = [](time_t t, char *buf) { format_ctime_short(&t, buf); };
    auto hhmm = [](time_t t, char *buf) { format_hhmm_range(t, kLater, buf); };
    // Minutes and seconds only: 09:52:07 to 10:10:00 becomes 5207-1000.
    auto mmss = [](time_t t, char *buf) { format_mmss_range(t, kLater, buf); };
    // A one-digit day is padded with a blank, as in "Oct  9", so the text keeps its width.
    const struct {
        const char *name;
        void (*fn)(time_t, char *);
        time_t t;
        const char *text;
    } cases[] = {
        {"timestamp", format_timestamp, kMon, "2015 Oct 19 09:52:07"},
        {"timestamp", format_timestamp, kNinth, "2015 Oct  9 09:52:07"},
        {"date", format_date, kMon, "2015 Oct 19"},
        {"date", format_date, kNinth, "2015 Oct  9"},
        {"ctime_short", ctime_short, kMon, "Oct 19 09:52:07"},
        {"clock_weekday", format_clock_weekday, kMon, "09:52Mo"},
        {"clock_weekday", format_clock_weekday, kNinth, "09:52Fr"},
        {"hhmm_range", hhmm, kMon, "0952-1010"},
        {"mmss_range", mmss, kMon, "5207-1000"},
        {"timestamp", format_timestamp, kBeyond, "Err"},
        {"date", format_date, kBeyond, "Err"},
        {"ctime_short", ctime_short, kBeyond, "Err"},
        {"clock_weekday", format_clock_weekday, kBeyond, "Err"},
        {"hhmm_range", hhmm, kBeyond, "Err"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run(c.fn, c.t), c.text) << c.name << " of " << c.t;
}

TEST_F(ZoneTest, TextsAreLocalTime)
{
    use_zone("Europe/Berlin");
    // Berlin is still on summer time on this date, two hours ahead of UTC: 09:52 becomes 11:52.
    EXPECT_EQ(run(format_timestamp, kMon), "2015 Oct 19 11:52:07");
    EXPECT_EQ(run(format_clock_weekday, kMon), "11:52Mo");
    EXPECT_EQ(year_of(1451606400 - 1), 2016); /* 2015-12-31 23:59:59 UTC is New Year in Berlin */
    use_zone("UTC");
    EXPECT_EQ(year_of(1451606400 - 1), 2015);
    EXPECT_EQ(year_of(kBeyond), -1);
}

TEST_F(ZoneTest, NowReadings)
{
    time_t before = time(nullptr);
    char now[CTIME_SHORT_LEN];
    // A null time pointer stands for the current time.
    format_ctime_short(nullptr, now);
    int year = current_year();
    time_t after = time(nullptr);
    /* The short text of now is that of a second read around the call. */
    EXPECT_TRUE(run([](time_t t, char *b) { format_ctime_short(&t, b); }, before) == now ||
                run([](time_t t, char *b) { format_ctime_short(&t, b); }, after) == now)
        << now;
    // Either reading may match, in case the year turns between the two.
    EXPECT_TRUE(year == year_of(before) || year == year_of(after));
    int64_t wall = monotonic_to_wall(monotonic_secs());
    // Both clocks are read in whole seconds, so the converted value may be off by one either way.
    EXPECT_GE(wall, before - 1);
    EXPECT_LE(wall, time(nullptr) + 1);
}

TEST(Duration, Format)
{
    // The unit changes at 600, 10800 and 259200 seconds, and zero has none. Minutes and hours are
    // rounded: 655 / 60 = 10.9 gives 11m and 259199 / 3600 = 71.9997 gives 72h. Days are cut:
    // 1000000 / 86400 = 11.57 gives 11d.
    const struct {
        long secs;
        const char *text;
    } cases[] = {
        {0, "0"},      {1, "1s"},      {599, "599s"},  {600, "10m"},      {655, "11m"},
        {10799, "180m"}, {10800, "3h"}, {259199, "72h"}, {259200, "3d"}, {1000000, "11d"},
    };
    for (const auto &c : cases) {
        char buf[DURATION_LEN];
        format_duration(buf, c.secs);
        EXPECT_STREQ(buf, c.text) << c.secs;
    }
}

TEST(Duration, Parse)
{
    // The first number counts and text before it is skipped. A unit must follow the digits
    // directly, so "12 m" is 12 seconds, and what comes after the unit is ignored, so "10m5" is
    // 600. Without digits the result is 0.
    const struct {
        const char *text;
        long secs;
    } cases[] = {
        {"90m", 5400}, {"2d", 172800}, {"45", 45},   {"3h", 10800}, {"every 3h", 10800},
        {"7s", 7},     {"12 m", 12},   {"", 0},      {"abc", 0},     {"10m5", 600},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_duration(c.text), c.secs) << c.text;
}

TEST(Duration, MonthIndex)
{
    // Three letters must match, including case; text after them does not matter.
    const struct {
        const char *text;
        int index;
    } cases[] = {{"Jan", 0}, {"Feb", 1}, {"Dec", 11}, {"Oct 19", 9}, {"jan", -1}, {"Ja", -1}, {"", -1}, {nullptr, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(month_index(c.text), c.index) << (c.text ? c.text : "(none)");
}

TEST(Duration, ApproximateSeconds)
{
    // Counts from the start of 2000 with years of 365 days. For 2015 Oct 19 that is 15 * 365 + 291
    // = 5766 days, or 498182400 s, plus 35527 s for 09:52:07, which makes 498217927.
    const struct {
        const char *text;
        int64_t secs;
    } cases[] = {
        {"2000 Jan  1 00:00:00", 0},
        {"2015 Oct 19 09:52:07", 498217927},
        {"2016 Mar  1 00:00:00", 509673600}, /* no leap day */
        {"2015 Foo 19 09:52:07", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(get_secs_approx_ex(c.text), c.secs) << c.text;

    // The text must be exactly 20 characters long; one less or one more is refused with a message
    // giving the length.
    captureStderr();
    EXPECT_EQ(get_secs_approx_ex("2015 Oct 19 09:52:0"), -1);
    EXPECT_EQ(get_secs_approx_ex("2015 Oct 19 09:52:07 "), -1);
    EXPECT_EQ(capturedStderr(),
              "get_secs_approx_ex: wrong string length 19\nget_secs_approx_ex: wrong string length 21\n");
}

/* Clock setter stand-in: set_system_time must never reach the real clock here. */
struct FakeClock {
    // Static, because the setter is passed as a plain function pointer and has no object to keep
    // state in. The values outlast a test, so SetUp has to reset them.
    static inline int calls = 0;
    static inline int result = 0;
    static inline struct timeval last {};
    static int set(const struct timeval *tv)
    {
        // Counted and recorded even when result makes the call fail.
        calls++;
        last = *tv;
        return result;
    }
};

class SetTime : public ZoneTest {
protected:
    void SetUp() override
    {
        // The base version has to run too: it saves TZ, which the inherited TearDown puts back.
        ZoneTest::SetUp();
        FakeClock::calls = 0;
        FakeClock::result = 0;
        FakeClock::last = {};
    }
    static int call(const char *text) { return timeutil_detail::set_system_time_via(text, FakeClock::set); }
};

TEST_F(SetTime, ChecksInOrder)
{
    // The accepted form has 13 characters: six digits for year, month and day, a colon, then six
    // for hour, minute and second. Checks run in the order null, length, format, month, day, hour,
    // minute, second, and the first failure gives the only message.
    const struct {
        const char *text;
        const char *message;
    } cases[] = {
        {nullptr, "set_system_time: NULL PTR\n"},
        {"151019:09520", "set_system_time: String length mismatch\n"},
        {"151019:0952070", "set_system_time: String length mismatch\n"},
        {"15101:9095207", "set_system_time: Illegal time format (15101:9095207)\n"},
        {"1510190095207", "set_system_time: Illegal time format (1510190095207)\n"},
        {"151019:09520x", "set_system_time: Illegal time format (151019:09520x)\n"},
        {"151319:095207", "set_system_time: Illegal month number 13\n"},
        {"150019:095207", "set_system_time: Illegal month number 0\n"},
        {"151032:095207", "set_system_time: Illegal mdays 32\n"},
        {"151019:245207", "set_system_time: Illegal hour number 24\n"},
        {"151019:096007", "set_system_time: Illegal minute number 60\n"},
        {"151019:095260", "set_system_time: Illegal second number 60\n"},
        /* Several faults: the first check in order speaks. */
        {"151399:999999", "set_system_time: Illegal month number 13\n"},
        {"151040:999999", "set_system_time: Illegal mdays 40\n"},
        {"151019:996099", "set_system_time: Illegal hour number 99\n"},
    };
    for (const auto &c : cases) {
        captureStderr();
        EXPECT_EQ(call(c.text), -1) << (c.text ? c.text : "(none)");
        EXPECT_EQ(capturedStderr(), c.message);
    }
    // No rejected text may get as far as the clock.
    EXPECT_EQ(FakeClock::calls, 0);

    /* The public entry point runs the same checks before any clock call. */
    captureStderr();
    // This entry point is not tied to FakeClock, so use only texts here that fail a check. A valid
    // one could change the machine's time.
    EXPECT_EQ(set_system_time(nullptr), -1);
    EXPECT_EQ(set_system_time("151019:2452"), -1);
    EXPECT_EQ(capturedStderr(), "set_system_time: NULL PTR\nset_system_time: String length mismatch\n");
}

TEST_F(SetTime, ConvertsLocalTimeForTheClock)
{
    const struct {
        const char *zone;
        const char *text;
        time_t secs;
    } cases[] = {
        {"UTC", "151019:095207", kMon},
        {"UTC", "151000:095207", 1443606727}, /* day 00 passes the checks: Sep 30 */
        {"Europe/Berlin", "151019:115207", kMon},
        {"Europe/Berlin", "150719:120000", 1437300000}, /* summer time: 10:00 UTC */
    };
    for (const auto &c : cases) {
        use_zone(c.zone);
        // Cleared for each row, so a value left by the previous one cannot satisfy the comparison.
        FakeClock::last = {};
        EXPECT_EQ(call(c.text), 0) << c.zone << " " << c.text;
        EXPECT_EQ(FakeClock::last.tv_sec, c.secs) << c.zone << " " << c.text;
        EXPECT_EQ(FakeClock::last.tv_usec, 0);
    }
}

TEST_F(SetTime, ClockRefusalIsReported)
{
    FakeClock::result = -1;
    captureStderr();
    EXPECT_EQ(call("151019:095207"), -1);
    EXPECT_EQ(capturedStderr(), "set_system_time: failed when calling settimeofday()\n");
    // One call exactly: a refusal is not retried.
    EXPECT_EQ(FakeClock::calls, 1);
}

// Takes the calendar year and months counted from 1, and shifts them to the 1900 and zero bases of
// struct tm. Values out of range pass through unchanged, so month 14 becomes tm_mon 13.
struct tm make_tm(int y, int mon, int d, int h, int mi, int s, int isdst)
{
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = isdst;
    return tm;
}

TEST_F(ZoneTest, BrokenDownTimeAgreesWithLibrary)
{
    // An isdst of -1 leaves it to the library to decide whether daylight saving applies.
    const struct tm cases[] = {
        make_tm(2015, 10, 19, 9, 52, 7, -1),
        make_tm(1970, 1, 1, 0, 0, 0, -1),
        make_tm(1969, 12, 31, 23, 59, 59, -1),
        make_tm(2015, 10, 19, 9, 52, 75, -1),  /* seconds carry */
        make_tm(2015, 10, 19, 0, -1, 0, -1),   /* minutes borrow across the day */
        make_tm(2015, 14, 1, 12, 0, 0, -1),    /* month 14: February next year */
        make_tm(2016, 3, 0, 12, 0, 0, -1),     /* day 0: leap day */
        make_tm(2015, 1, 32, 12, 0, 0, -1),    /* day 32 of January */
        make_tm(2038, 1, 19, 3, 14, 8, -1),    /* past 32-bit time */
        make_tm(2015, 7, 19, 12, 0, 0, -1),
        make_tm(2015, 1, 19, 12, 0, 0, 0),
    };
    for (const char *zone : {"UTC", "Europe/Berlin", "America/New_York"}) {
        use_zone(zone);
        for (const struct tm &c : cases) {
            // mktime and timegm normalise the struct they are given, so each works on its own copy
            // and the table entry stays as written.
            struct tm copy = c;
            time_t want = mktime(&copy);
            // The second argument selects local time with 1 and UTC with 0. A result of -1 can be
            // a real time: 1969-12-31 23:59:59 in UTC is one second before the epoch.
            EXPECT_EQ(tm_to_wall(&c, 1), static_cast<int64_t>(want)) << zone << " " << asctime(&copy);
            struct tm utc = c;
            EXPECT_EQ(tm_to_wall(&c, 0), static_cast<int64_t>(timegm(&utc))) << zone << " " << asctime(&utc);
        }
    }
}

TEST_F(ZoneTest, BrokenDownTimeAroundDaylightSaving)
{
    use_zone("Europe/Berlin");
    // On March 29 the clock jumps from 02:00 to 03:00, so 02:30 does not exist and gives -1. On
    // October 25 the time 02:30 occurs twice, 3600 s apart, and tm_isdst picks one: any positive
    // value, such as 2, means the earlier summer reading and 0 the later one.
    const struct {
        struct tm tm;
        int64_t secs;
    } cases[] = {
        {make_tm(2015, 3, 29, 2, 30, 0, -1), -1},         /* skipped hour */
        {make_tm(2015, 10, 25, 2, 30, 0, 1), 1445733000}, /* repeated hour, summer reading */
        {make_tm(2015, 10, 25, 2, 30, 0, 2), 1445733000},
        {make_tm(2015, 10, 25, 2, 30, 0, 0), 1445736600}, /* repeated hour, winter reading */
    };
    for (const auto &c : cases)
        EXPECT_EQ(tm_to_wall(&c.tm, 1), c.secs) << asctime(&c.tm) << " isdst " << c.tm.tm_isdst;
}

} // namespace
