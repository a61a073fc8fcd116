/* timeutil.h - clocks, fixed-width time texts, durations, the system clock.
 *
 * The millisecond clock drives the file lock and web server time-outs; it
 * wraps about every 49.7 days, so differences are taken in u32 arithmetic.
 * The monotonic second clock drives the engine's and web server's intervals.
 * All time texts are local time; a text that cannot be computed is "Err". */
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct timeval;

/* Seconds of the coarse monotonic clock; -1 on failure. */
int64_t monotonic_secs();
/* A monotonic reading as wall seconds. */
int64_t monotonic_to_wall(int64_t mono);
/* Wall seconds; fills *ms with the u32 millisecond clock when ms is given. */
int64_t time_secs_ms(uint32_t *ms);
/* wall seconds * 1000 + microseconds / 1000, modulo 2^32. */
uint32_t time_ms();
/* wall seconds * 1000000 + microseconds, modulo 2^32. */
uint32_t time_us();

/* Local calendar year of now / of a wall time; -1 when it cannot be had. */
int current_year();
int year_of(time_t t);

/* Buffer sizes of the time texts, terminator included. */
inline constexpr size_t TIMESTAMP_LEN = 21;   /* "2015 Oct 19 09:52:07" */
inline constexpr size_t DATE_LEN = 12;        /* "2015 Oct 19" */
inline constexpr size_t CTIME_SHORT_LEN = 16; /* "Oct 19 09:52:07" */
inline constexpr size_t CLOCK_WEEKDAY_LEN = 8; /* "09:52Mo" */
inline constexpr size_t TIME_RANGE_LEN = 10;  /* "0952-1010" */
inline constexpr size_t DURATION_LEN = 24;    /* "%ld" and a unit */

/* "2015 Oct 19 09:52:07" of a wall time. */
void format_timestamp(time_t t, char *buf);
/* "2015 Oct 19" (the day blank-padded like ctime: "2015 Oct  9"). */
void format_date(time_t t, char *buf);
/* "Oct 19 09:52:07" of *t, or of now when t is none. */
void format_ctime_short(const time_t *t, char *buf);
/* "09:52Mo": hour, minute and two-letter weekday. */
void format_clock_weekday(time_t t, char *buf);
/* "0952-1010": hour and minute of each time. */
void format_hhmm_range(time_t from, time_t to, char *buf);
/* "5207-1000": minute and second of each time. */
void format_mmss_range(time_t from, time_t to, char *buf);

/* "0", "599s", "10m", "3h", "3d": the unit grows with the duration. */
void format_duration(char *buf, long seconds);
/* "90m" -> 5400: leading non-digits skipped, then digits and a unit
 * (h, m, d; anything else is seconds). */
long parse_duration(const char *text);
/* Seconds since 2000 of a 20-character timestamp, every year 365 days
 * long; -1 for any other length or an unknown month. Good for ordering and
 * rough differences only. */
int64_t get_secs_approx_ex(const char *timestamp);
/* "Jan".."Dec" -> 0..11; -1 for anything else. */
int month_index(const char *abbr);

/* Sets the system clock from "YYMMDD:hhmmss" (year 2000 + YY), local time.
 * 0 on success; -1 with a message and the clock unchanged on any error. */
int set_system_time(const char *text);

/* Broken-down time -> wall seconds, as local time (local != 0) or UTC.
 * Out-of-range fields are normalised. tm_isdst picks between the two
 * readings of a repeated hour (> 1 counts as 1); elsewhere the zone decides. -1 when no wall time matches (for example a
 * local time inside a daylight-saving gap). */
int64_t tm_to_wall(const struct tm *tm, int local);

namespace timeutil_detail {
/* set_system_time with the final clock call replaced, so the checks and
 * the conversion can be exercised without touching the clock. */
int set_system_time_via(const char *text, int (*set_clock)(const struct timeval *));
} // namespace timeutil_detail
