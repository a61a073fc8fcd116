/* timeutil.cpp - clocks, time texts, durations and the system clock. */
#include "system/timeutil.h"

#include "debug/print.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <sys/time.h>

namespace {

constexpr int64_t kSecsPerDay = 86400;

/* The 24-character ctime text of t in local time; false when it cannot be had. */
bool ctime_text(time_t t, char out[26])
{
    struct tm tm;
    if (!localtime_r(&t, &tm) || !asctime_r(&tm, out))
        return false;
    return std::strlen(out) >= 24;
}

bool local_tm(time_t t, struct tm *tm) { return localtime_r(&t, tm) != nullptr; }

struct timeval now_tv()
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        std::perror("gettimeofday fails");
        ASSERT_FAIL("gettimeofday fails");
    }
    return tv;
}

void set_err_text(char *buf) { std::strcpy(buf, "Err"); }

/* Two clock fields of each time as "%02d%02d-%02d%02d". */
void format_range(time_t from, time_t to, char *buf, int (*hi)(const struct tm &), int (*lo)(const struct tm &))
{
    struct tm a, b;
    if (!local_tm(from, &a) || !local_tm(to, &b)) {
        set_err_text(buf);
        return;
    }
    /* Clock fields are below 100; the cast and modulo tell the compiler so. */
    auto two = [](int v) { return static_cast<unsigned>(v) % 100u; };
    std::snprintf(buf, TIME_RANGE_LEN, "%02u%02u-%02u%02u", two(hi(a)), two(lo(a)), two(hi(b)), two(lo(b)));
}

/* Days since 1970-01-01 of a proleptic Gregorian date (month 1..12). */
int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

/* A broken-down time read as if it were UTC: comparable seconds. */
int64_t tm_key(const struct tm &tm)
{
    return days_from_civil(int64_t{tm.tm_year} + 1900, tm.tm_mon + 1, 1) * kSecsPerDay + (tm.tm_mday - 1) * kSecsPerDay +
           tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

bool convert(int64_t t, int local, struct tm *out)
{
    time_t tt = static_cast<time_t>(t);
    return local ? localtime_r(&tt, out) != nullptr : gmtime_r(&tt, out) != nullptr;
}

/* Normalised target of a broken-down time as comparable seconds. */
int64_t target_key(const struct tm &tm)
{
    int64_t year = int64_t{tm.tm_year} + 1900 + floor_div(tm.tm_mon, 12);
    int64_t mon = tm.tm_mon - floor_div(tm.tm_mon, 12) * 12;
    int64_t secs = int64_t{tm.tm_hour} * 3600 + int64_t{tm.tm_min} * 60 + tm.tm_sec;
    return (days_from_civil(year, mon + 1, 1) + tm.tm_mday - 1) * kSecsPerDay + secs;
}

int parse_digits(const char *p, int n)
{
    int v = 0;
    for (int i = 0; i < n; i++)
        v = v * 10 + (p[i] - '0');
    return v;
}

} // namespace

int64_t monotonic_secs()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) {
        std::perror("clock_gettime fails:\n");
        return -1;
    }
    return ts.tv_sec;
}

int64_t monotonic_to_wall(int64_t mono) { return mono + (time_secs_ms(nullptr) - monotonic_secs()); }

int64_t time_secs_ms(uint32_t *ms)
{
    struct timeval tv = now_tv();
    if (ms)
        *ms = static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u);
    return tv.tv_sec;
}

uint32_t time_ms()
{
    uint32_t ms = 0;
    time_secs_ms(&ms);
    return ms;
}

uint32_t time_us()
{
    struct timeval tv = now_tv();
    return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec));
}

int year_of(time_t t)
{
    struct tm tm;
    return local_tm(t, &tm) ? tm.tm_year + 1900 : -1;
}

int current_year() { return year_of(static_cast<time_t>(time_secs_ms(nullptr))); }

namespace {

/* The year, a blank, then the first count characters after the weekday of
 * the ctime text ("Oct 19 09:52:07" at most). */
void year_first_text(time_t t, char *buf, size_t count)
{
    char ct[26];
    if (!ctime_text(t, ct)) {
        set_err_text(buf);
        return;
    }
    std::memcpy(buf, ct + 20, 4);
    buf[4] = ' ';
    std::memcpy(buf + 5, ct + 4, count);
    buf[5 + count] = '\0';
}

} // namespace

void format_timestamp(time_t t, char *buf) { year_first_text(t, buf, 15); }

void format_date(time_t t, char *buf) { year_first_text(t, buf, 6); }

void format_ctime_short(const time_t *t, char *buf)
{
    char ct[26];
    time_t when = t ? *t : static_cast<time_t>(time_secs_ms(nullptr));
    if (!ctime_text(when, ct)) {
        set_err_text(buf);
        return;
    }
    std::memcpy(buf, ct + 4, 15);
    buf[15] = '\0';
}

void format_clock_weekday(time_t t, char *buf)
{
    static const char *const kDays[7] = {"Su", "Mo", "Tu", "We", "Th", "Fr", "Sa"};
    struct tm tm;
    if (!local_tm(t, &tm) || tm.tm_wday < 0 || tm.tm_wday > 6) {
        set_err_text(buf);
        return;
    }
    std::snprintf(buf, CLOCK_WEEKDAY_LEN, "%02d:%02d%s", tm.tm_hour, tm.tm_min, kDays[tm.tm_wday]);
}

void format_hhmm_range(time_t from, time_t to, char *buf)
{
    format_range(
        from, to, buf, [](const struct tm &tm) { return tm.tm_hour; }, [](const struct tm &tm) { return tm.tm_min; });
}

void format_mmss_range(time_t from, time_t to, char *buf)
{
    format_range(
        from, to, buf, [](const struct tm &tm) { return tm.tm_min; }, [](const struct tm &tm) { return tm.tm_sec; });
}

void format_duration(char *buf, long seconds)
{
    if (seconds == 0)
        std::snprintf(buf, DURATION_LEN, "0");
    else if (seconds < 600)
        std::snprintf(buf, DURATION_LEN, "%lds", seconds);
    else if (seconds < 10800)
        std::snprintf(buf, DURATION_LEN, "%ldm", (seconds + 5) / 60);
    else if (seconds < 259200)
        std::snprintf(buf, DURATION_LEN, "%ldh", (seconds + 5) / 3600);
    else
        std::snprintf(buf, DURATION_LEN, "%ldd", (seconds + 5) / 86400);
}

long parse_duration(const char *text)
{
    /* Digit runs beyond this saturate instead of overflowing. */
    constexpr long kMax = 1000000000L;
    const char *p = text;
    while (*p != '\0' && (*p < '0' || *p > '9'))
        p++;
    long v = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        v = v < kMax ? v * 10 + (*p - '0') : kMax;
    switch (*p) {
    case 'h': return v * 3600;
    case 'm': return v * 60;
    case 'd': return v * 86400;
    default: return v;
    }
}

int month_index(const char *abbr)
{
    static const char *const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (!abbr)
        return -1;
    for (int i = 0; i < 12; i++)
        if (std::strncmp(abbr, kMonths[i], 3) == 0)
            return i;
    return -1;
}

int64_t get_secs_approx_ex(const char *timestamp)
{
    static const int kCumDays[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    /* "2015 Oct 19 09:52:07" */
    int len = timestamp ? static_cast<int>(std::strlen(timestamp)) : 0;
    if (len != 20) {
        err("get_secs_approx_ex: wrong string length %d\n", len);
        return -1;
    }
    int mon = month_index(timestamp + 5);
    if (mon < 0)
        return -1;
    int year, day, hour, min, sec;
    if (std::sscanf(timestamp, "%4d", &year) != 1 || std::sscanf(timestamp + 9, "%2d %2d:%2d:%2d", &day, &hour, &min, &sec) != 4)
        return -1;
    return int64_t{year - 2000} * 31536000 + int64_t{kCumDays[mon] + day - 1} * kSecsPerDay + hour * 3600 + min * 60 + sec;
}

int64_t tm_to_wall(const struct tm *tm, int local)
{
    const int64_t target = target_key(*tm);
    /* The zone offset is well under a day, so the answer lies within a day
     * of the target read as UTC. Find the first second whose broken-down
     * time reaches the target. */
    int64_t lo = target - 2 * kSecsPerDay, hi = target + 2 * kSecsPerDay;
    struct tm probe;
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (!convert(mid, local, &probe))
            return -1;
        if (tm_key(probe) < target)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (!convert(lo, local, &probe) || tm_key(probe) != target)
        return -1; /* no wall time shows this clock reading */
    if (local && tm->tm_isdst >= 0) {
        /* A reading shown twice (the hour repeated when daylight saving
         * ends): take the one whose flag was asked for. */
        const int want = tm->tm_isdst > 1 ? 1 : tm->tm_isdst;
        if ((probe.tm_isdst > 0 ? 1 : 0) != want) {
            for (int64_t alt : {lo - 3600, lo + 3600}) {
                struct tm other;
                if (convert(alt, local, &other) && tm_key(other) == target && (other.tm_isdst > 0 ? 1 : 0) == want)
                    return alt;
            }
        }
    }
    return lo;
}

namespace timeutil_detail {

int set_system_time_via(const char *text, int (*set_clock)(const struct timeval *))
{
    if (!text) {
        err("set_system_time: NULL PTR\n");
        return -1;
    }
    if (std::strlen(text) != 13) {
        err("set_system_time: String length mismatch\n");
        return -1;
    }
    for (int i = 0; i < 13; i++) {
        bool ok = i == 6 ? text[i] == ':' : (text[i] >= '0' && text[i] <= '9');
        if (!ok) {
            err("set_system_time: Illegal time format (%s)\n", text);
            return -1;
        }
    }
    struct tm tm {};
    tm.tm_year = 2000 + parse_digits(text, 2) - 1900;
    tm.tm_mon = parse_digits(text + 2, 2) - 1;
    tm.tm_mday = parse_digits(text + 4, 2);
    tm.tm_hour = parse_digits(text + 7, 2);
    tm.tm_min = parse_digits(text + 9, 2);
    tm.tm_sec = parse_digits(text + 11, 2);
    if (tm.tm_mon < 0 || tm.tm_mon > 11) {
        err("set_system_time: Illegal month number %d\n", tm.tm_mon + 1);
        return -1;
    }
    if (tm.tm_mday >= 32) {
        err("set_system_time: Illegal mdays %d\n", tm.tm_mday);
        return -1;
    }
    if (tm.tm_hour >= 24) {
        err("set_system_time: Illegal hour number %d\n", tm.tm_hour);
        return -1;
    }
    if (tm.tm_min >= 60) {
        err("set_system_time: Illegal minute number %d\n", tm.tm_min);
        return -1;
    }
    if (tm.tm_sec >= 60) {
        err("set_system_time: Illegal second number %d\n", tm.tm_sec);
        return -1;
    }
    /* Let the zone decide daylight saving, so a summer reading is not taken
     * as standard time and set an hour off. */
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1)) {
        err("set_system_time: failed when calling mktime()\n");
        return -1;
    }
    struct timeval tv {};
    tv.tv_sec = t;
    tv.tv_usec = 0;
    if (set_clock(&tv) != 0) {
        err("set_system_time: failed when calling settimeofday()\n");
        return -1;
    }
    return 0;
}

} // namespace timeutil_detail

int set_system_time(const char *text)
{
    return timeutil_detail::set_system_time_via(text, [](const struct timeval *tv) { return settimeofday(tv, nullptr); });
}
