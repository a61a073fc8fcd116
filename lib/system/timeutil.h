/* timeutil.h - clocks, fixed-width time texts, durations, the system clock. */
#pragma once

#include <cstdint>
#include <ctime>

/* "2015 Oct 19 09:52:07" (20 characters) of a wall time into buf (>= 21). */
void format_timestamp(time_t t, char *buf);
