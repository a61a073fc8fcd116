/* timeutil.cpp - clocks and time texts. */
#include "system/timeutil.h"

#include <cstring>

namespace {

/* The 24-character ctime text of t in local time; false when it cannot be had. */
bool ctime_text(time_t t, char out[26])
{
    struct tm tm;
    if (!localtime_r(&t, &tm) || !asctime_r(&tm, out))
        return false;
    return std::strlen(out) >= 24;
}

} // namespace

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
