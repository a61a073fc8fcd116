/* timeutil.cpp - clocks and time texts. */
#include "system/timeutil.h"

#include "debug/print.h"

#include <cstdio>
#include <cstring>
#include <sys/time.h>

namespace {

/* The 24-character ctime text of t in local time; false when it cannot be had. */
bool ctime_text(time_t t, char out[26])
{
    struct tm tm;
    if (!localtime_r(&t, &tm) || !asctime_r(&tm, out))
        return false;
    return std::strlen(out) >= 24;
}

struct timeval now_tv()
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        std::perror("gettimeofday fails");
        ASSERT_FAIL("gettimeofday fails");
    }
    return tv;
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

void format_timestamp(time_t t, char *buf)
{
    char ct[26];
    if (!ctime_text(t, ct)) {
        std::strcpy(buf, "Err");
        return;
    }
    std::memcpy(buf, ct + 20, 4);
    buf[4] = ' ';
    std::memcpy(buf + 5, ct + 4, 15);
    buf[20] = '\0';
}
