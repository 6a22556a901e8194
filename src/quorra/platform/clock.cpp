/*
 * Reads two separate clocks: the real-time one, split into UTC calendar fields, and the monotonic
 * one, which setting the system time does not make jump.
 */
#include "quorra/platform/clock.h"

#include <ctime>

namespace platform {

UtcTime systemTimeUtc()
{
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    const time_t secs = ts.tv_sec;
    tm cal {};
    gmtime_r(&secs, &cal);
    UtcTime u;
    // tm counts years from 1900 and months from 0: 124 and 2 become 2024 and 3.
    u.year = cal.tm_year + 1900;
    u.month = cal.tm_mon + 1;
    u.day = cal.tm_mday;
    u.hour = cal.tm_hour;
    u.minute = cal.tm_min;
    u.second = cal.tm_sec;
    u.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
    return u;
}

uint32_t tickMilliseconds()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms
        = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return tick32(ms);
}

} // namespace platform
