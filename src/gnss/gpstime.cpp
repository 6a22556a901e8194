/*
 * Converts between calendar dates, GPS week with seconds, and a time held as whole seconds since
 * 1970 plus a fraction. The conversions from and to GPS weeks go through epoch2time, which fixes
 * the origin, and the step from UTC to GPS time adds the leap seconds of a table. The current time
 * is the system clock plus an atomic offset shared by the whole process, which timeset changes.
 * The remaining functions compare seconds of the week across its rollover and restore full week
 * numbers.
 */
#include "gnss/gpstime.h"

#include <atomic>
#include <cmath>

#include "quorra/platform/clock.h"

const double gpst0[6] = { 1980, 1, 6, 0, 0, 0 };

// Start dates in UTC with UTC minus GPS time as the last value. utc2gpstime takes the first match,
// so a new entry goes at the front; the row of zeros ends its loop.
const double leaps[][7] = { { 2017, 1, 1, 0, 0, 0, -18 }, { 2015, 7, 1, 0, 0, 0, -17 },
    { 2012, 7, 1, 0, 0, 0, -16 }, { 2009, 1, 1, 0, 0, 0, -15 }, { 2006, 1, 1, 0, 0, 0, -14 },
    { 1999, 1, 1, 0, 0, 0, -13 }, { 1997, 7, 1, 0, 0, 0, -12 }, { 1996, 1, 1, 0, 0, 0, -11 },
    { 1994, 7, 1, 0, 0, 0, -10 }, { 1993, 7, 1, 0, 0, 0, -9 }, { 1992, 7, 1, 0, 0, 0, -8 },
    { 1991, 1, 1, 0, 0, 0, -7 }, { 1990, 1, 1, 0, 0, 0, -6 }, { 1988, 1, 1, 0, 0, 0, -5 },
    { 1985, 7, 1, 0, 0, 0, -4 }, { 1983, 7, 1, 0, 0, 0, -3 }, { 1982, 7, 1, 0, 0, 0, -2 },
    { 1981, 7, 1, 0, 0, 0, -1 }, { 0, 0, 0, 0, 0, 0, 0 } };

namespace {
// Day of year of each month's first day (non-leap year).
const int doy[12] = { 1, 32, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335 };

// Seconds added to the system clock by timeget. Atomic so that a timeset on
// one thread and timeget on another do not race.
std::atomic<double> timeoffset_ { 0.0 };

constexpr int64_t WEEK_SECONDS = 604800;
} // namespace

gtime epoch2time(const double* ep)
{
    // Input that cannot form a date returns this zero time, 1970-01-01, without any error.
    gtime t { 0, 0.0 };
    for (int i = 0; i < 6; ++i)
        if (!std::isfinite(ep[i])) return t;
    // Inside these years each fourth one is a leap year, 2000 included, so the day count below
    // needs no century rule.
    if (!(ep[0] >= 1970.0 && ep[0] < 2100.0) || !(ep[1] >= 1.0 && ep[1] < 13.0)) return t;
    // Day, hour and minute far outside the calendar cannot form a time.
    for (int i = 2; i < 5; ++i)
        if (std::fabs(ep[i]) > 1e9) return t;
    if (std::fabs(ep[5]) > 1e15) return t;
    const int year = static_cast<int>(ep[0]);
    const int mon = static_cast<int>(ep[1]);
    const int64_t day = static_cast<int64_t>(ep[2]);
    const int64_t hour = static_cast<int64_t>(ep[3]);
    const int64_t min = static_cast<int64_t>(ep[4]);
    const double sec = std::floor(ep[5]);
    // For 1980-01-06 this is 3650 + 2 + 1 + 6 - 2 = 3657 days, or 315964800 s.
    const int64_t days = static_cast<int64_t>(year - 1970) * 365 + (year - 1969) / 4 + doy[mon - 1] + day - 2
        + ((year % 4 == 0 && mon >= 3) ? 1 : 0);
    t.time = days * 86400 + hour * 3600 + min * 60 + static_cast<int64_t>(sec);
    t.sec = ep[5] - sec;
    return t;
}

gtime gpstime2time(int week, double sec)
{
    gtime t = epoch2time(gpst0);
    if (!(sec >= -1e9 && sec <= 1e9)) sec = 0.0;
    // Truncation keeps the sign: -0.5 s leaves whole seconds of 0 and a fraction of -0.5.
    const double whole = std::trunc(sec);
    t.time += WEEK_SECONDS * week + static_cast<int64_t>(whole);
    t.sec = sec - whole;
    return t;
}

double time2gpstime(gtime t, int* week)
{
    const gtime t0 = epoch2time(gpst0);
    const int64_t sec = t.time - t0.time;
    // A time 10 s before the GPS origin therefore gives week 0 and -10 s.
    const int64_t w = sec / WEEK_SECONDS; // truncated toward zero
    if (week) *week = static_cast<int>(w);
    return static_cast<double>(sec - w * WEEK_SECONDS) + t.sec;
}

gtime utc2gpstime(gtime t)
{
    for (int i = 0; leaps[i][0] > 0; ++i) {
        // The stored values are negative, so the sign is flipped: a date in 2016 passes the 2017
        // row, matches 2015 and gains 17 s.
        if (timediff(t, epoch2time(leaps[i])) >= 0.0) return timeadd(t, -leaps[i][6]);
    }
    return t;
}

double utc2gpstime(gtime t, int* week)
{
    return time2gpstime(utc2gpstime(t), week);
}

gtime timeadd(gtime t, double sec)
{
    const double tt = t.sec + sec;
    // Rounding down keeps the fraction in [0, 1) for negative shifts too: 0.75 - 1.0 gives -1 s
    // and 0.75.
    const double whole = std::floor(tt);
    if (!(std::fabs(whole) < 9.0e18)) return t; // not a representable shift
    t.time += static_cast<int64_t>(whole);
    t.sec = tt - whole;
    return t;
}

double timediff(gtime t1, gtime t2)
{
    // The whole seconds are subtracted as integers first, so the fractions are not lost in a large
    // double.
    return static_cast<double>(t1.time - t2.time) + t1.sec - t2.sec;
}

gtime timeget()
{
    const platform::UtcTime u = platform::systemTimeUtc();
    const double ep[6]
        = { static_cast<double>(u.year), static_cast<double>(u.month), static_cast<double>(u.day),
              static_cast<double>(u.hour), static_cast<double>(u.minute), u.second + u.millisecond * 0.001 };
    return timeadd(epoch2time(ep), timeoffset_.load());
}

void timeset(gtime t)
{
    // Read-modify-write of the offset: the difference is taken against the
    // clock including the current offset.
    timeoffset_.store(timeoffset_.load() + timediff(t, timeget()));
}

int tickget()
{
    return static_cast<int>(platform::tickMilliseconds());
}

int adjustgpsweek(int week)
{
    int now = 0;
    time2gpstime(utc2gpstime(timeget()), &now);
    if (now < 1560) now = 1560; // 2009-11-29: a clock set earlier still resolves to later weeks
    // 64-bit arithmetic: a corrupt week far from now must not overflow.
    const int64_t d = static_cast<int64_t>(now) - week + 512;
    // Picks the week within about 512 of the present that has the same value modulo 1024: with now
    // = 2300 and week 252, d is 2560, the remainder 512, and the result 2048 + 252 = 2300.
    return static_cast<int>(d - d % 1024 + week);
}

double gpstime2seconds(int week, double tow)
{
    return week * 604800.0 + tow;
}

double gpstime2seconds(const _grawtime& t)
{
    return gpstime2seconds(t.week, t.tow);
}

double towfold(double dt)
{
    // A difference taken across the week end is folded back: 10 - 604790 = -604780 becomes 20.
    if (dt > GPS_HALF_WEEK_SECONDS)
        dt -= GPS_WEEK_SECONDS;
    else if (dt < -GPS_HALF_WEEK_SECONDS)
        dt += GPS_WEEK_SECONDS;
    return dt;
}

double towunwrap(double a, double b)
{
    // Adds a week to a only when it lies in the first 50 s and b in the last 51 s of a week; other
    // pairs are left alone.
    return (a < 50.0 && b > 604749.0) ? a + GPS_WEEK_SECONDS : a;
}

int towcmp(double a, double b)
{
    // Both directions are tried, so the order of the arguments does not matter: 604790 against 10
    // compares 604790 with 604810 and gives -1. A NaN gives 0.
    const double x = towunwrap(a, b);
    const double y = towunwrap(b, a);
    return x < y ? -1 : (x > y ? 1 : 0);
}
