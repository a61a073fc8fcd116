/* timeutil.h - clocks, fixed-width time texts, durations, the system clock.
 *
 * The millisecond clock drives the file lock and web server time-outs; it
 * wraps about every 49.7 days, so differences are taken in u32 arithmetic.
 * The monotonic second clock drives the engine's and web server's intervals. */
#pragma once

#include <cstdint>
#include <ctime>

/* Seconds of the coarse monotonic clock; -1 on failure. */
int64_t monotonic_secs();
/* Wall seconds; fills *ms with the u32 millisecond clock when ms is given. */
int64_t time_secs_ms(uint32_t *ms);
/* wall seconds * 1000 + microseconds / 1000, modulo 2^32. */
uint32_t time_ms();
/* wall seconds * 1000000 + microseconds, modulo 2^32. */
uint32_t time_us();

/* "2015 Oct 19 09:52:07" (20 characters) of a wall time into buf (>= 21). */
void format_timestamp(time_t t, char *buf);
