// GPS time, calendar and leap-second conversions, week rollover against an
// injected clock and week-wrap handling of seconds of week.
#include "gnss/gpstime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include "quorra/platform/clock.h"

namespace {

// Independent oracle for calendar conversion: the C library's timegm.
int64_t libcSeconds(int y, int mo, int d, int h, int mi, int s)
{
    tm cal {};
    cal.tm_year = y - 1900;
    cal.tm_mon = mo - 1;
    cal.tm_mday = d;
    cal.tm_hour = h;
    cal.tm_min = mi;
    cal.tm_sec = s;
    return static_cast<int64_t>(timegm(&cal));
}

gtime gt(int y, int mo, int d, int h, int mi, double s)
{
    const double ep[6] = { double(y), double(mo), double(d), double(h), double(mi), s };
    return epoch2time(ep);
}

// Puts the clock offset back so that timeget follows the host clock again.
class InjectedClock : public ::testing::Test {
protected:
    void TearDown() override
    {
        const platform::UtcTime u = platform::systemTimeUtc();
        timeset(gt(u.year, u.month, u.day, u.hour, u.minute, u.second + u.millisecond * 0.001));
    }
    // Sets the clock so that GPS time reads week w, second tow.
    static void setGpsClock(int w, double tow)
    {
        const gtime g = gpstime2time(w, tow);
        timeset(timeadd(g, -18.0)); // UTC = GPS - 18 s after 2017
        int week = 0;
        utc2gpstime(timeget(), &week);
        ASSERT_EQ(week, w);
    }
};

TEST(GpsTime, CalendarToTimeMatchesLibc)
{
    struct Case {
        int y, mo, d, h, mi, s;
    } cases[] = { { 1970, 1, 1, 0, 0, 0 }, { 1980, 1, 6, 0, 0, 0 }, { 1999, 12, 31, 23, 59, 59 },
        { 2000, 2, 29, 12, 0, 0 }, { 2000, 3, 1, 0, 0, 0 }, { 2021, 4, 28, 0, 0, 0 },
        { 2024, 2, 29, 12, 0, 30 }, { 2024, 12, 31, 23, 59, 59 }, { 2099, 12, 31, 23, 59, 59 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.y << "-" << c.mo << "-" << c.d);
        const gtime t = gt(c.y, c.mo, c.d, c.h, c.mi, c.s);
        EXPECT_EQ(t.time, libcSeconds(c.y, c.mo, c.d, c.h, c.mi, c.s));
        EXPECT_EQ(t.sec, 0.0);
    }
}

TEST(GpsTime, CalendarEdgeCases)
{
    const gtime g0 = epoch2time(gpst0);
    EXPECT_EQ(g0.time, 3657LL * 86400);
    EXPECT_EQ(g0.sec, 0.0);
    const gtime leapDay = gt(2024, 2, 29, 12, 0, 30.25);
    EXPECT_EQ(leapDay.time, libcSeconds(2024, 2, 29, 12, 0, 30));
    EXPECT_DOUBLE_EQ(leapDay.sec, 0.25);
    struct Bad {
        double y, mo;
    } bad[] = { { 2100, 1 }, { 1969, 12 }, { 2024, 13 }, { 2024, 0 }, { NAN, 1 }, { 2024, NAN } };
    for (const auto& b : bad) {
        SCOPED_TRACE(::testing::Message() << b.y << "/" << b.mo);
        const double ep[6] = { b.y, b.mo, 1, 0, 0, 0 };
        const gtime t = epoch2time(ep);
        EXPECT_EQ(t.time, 0);
        EXPECT_EQ(t.sec, 0.0);
    }
}

TEST(GpsTime, WeekAndSecondToTimeAndBack)
{
    const gtime rollover = gpstime2time(2048, 0);
    EXPECT_EQ(rollover.time, libcSeconds(2019, 4, 7, 0, 0, 0));
    EXPECT_EQ(rollover.sec, 0.0);
    const gtime big = gpstime2time(10, 2e9), zero = gpstime2time(10, 0);
    EXPECT_EQ(big.time, zero.time);
    EXPECT_EQ(big.sec, zero.sec);
    // A negative second of week keeps a negative fraction.
    const gtime neg = gpstime2time(100, -1.5);
    EXPECT_EQ(neg.time, gpstime2time(100, 0).time - 1);
    EXPECT_DOUBLE_EQ(neg.sec, -0.5);

    int week = -1;
    EXPECT_DOUBLE_EQ(time2gpstime(gt(1980, 1, 6, 0, 0, 1.5), &week), 1.5);
    EXPECT_EQ(week, 0);
    EXPECT_DOUBLE_EQ(time2gpstime(gt(1980, 1, 5, 23, 59, 59), &week), -1.0);
    EXPECT_EQ(week, 0);
    EXPECT_DOUBLE_EQ(time2gpstime(gpstime2time(2155, 345600.25), &week), 345600.25);
    EXPECT_EQ(week, 2155);
    EXPECT_DOUBLE_EQ(time2gpstime(gpstime2time(2155, 604799.5), nullptr), 604799.5);
}

TEST(GpsTime, LeapSecondTableWalk)
{
    // Every table row: from its date on UTC - GPS is the row's value; one second
    // earlier it is the next older row's (or nothing before the first leap).
    int rows = 0;
    for (int i = 0; leaps[i][0] > 0; ++i, ++rows) {
        SCOPED_TRACE(::testing::Message() << leaps[i][0] << "-" << leaps[i][1]);
        const gtime at = epoch2time(leaps[i]);
        EXPECT_EQ(timediff(utc2gpstime(at), at), -leaps[i][6]);
        const double older = leaps[i + 1][0] > 0 ? -leaps[i + 1][6] : 0.0;
        const gtime before = timeadd(at, -1.0);
        EXPECT_EQ(timediff(utc2gpstime(before), before), older);
    }
    EXPECT_EQ(rows, 18);
    struct Case {
        gtime utc;
        double gain;
    } cases[] = { { gt(2017, 1, 1, 0, 0, 0), 18 }, { gt(2016, 12, 31, 23, 59, 59), 17 },
        { gt(1981, 6, 30, 0, 0, 0), 0 }, { gt(1981, 7, 1, 0, 0, 0), 1 },
        { gt(2021, 4, 28, 12, 0, 0.75), 18 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utc.time);
        const gtime g = utc2gpstime(c.utc);
        EXPECT_DOUBLE_EQ(timediff(g, c.utc), c.gain);
        EXPECT_DOUBLE_EQ(g.sec, c.utc.sec);
    }
    // Week form: 2021-04-28 00:00:00 UTC is GPS week 2155, day 3 + 18 s.
    int week = 0;
    EXPECT_DOUBLE_EQ(utc2gpstime(gt(2021, 4, 28, 0, 0, 0), &week), 3 * 86400 + 18.0);
    EXPECT_EQ(week, 2155);
}

TEST(GpsTime, TimeAddKeepsFractionInUnitIntervalForNegativeSteps)
{
    struct Case {
        gtime t;
        double add;
        int64_t time;
        double sec;
    } cases[] = { { { 100, 0.25 }, -0.5, 99, 0.75 }, { { 100, 0.9 }, 0.2, 101, 0.1 },
        { { 100, 0.0 }, -3.25, 96, 0.75 }, { { 100, 0.5 }, 604800, 604900, 0.5 },
        { { 100, 0.25 }, -100.25, 0, 0.0 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.add);
        const gtime r = timeadd(c.t, c.add);
        EXPECT_EQ(r.time, c.time);
        EXPECT_NEAR(r.sec, c.sec, 1e-12);
        EXPECT_GE(r.sec, 0.0);
        EXPECT_LT(r.sec, 1.0);
        EXPECT_NEAR(timediff(r, c.t), c.add, 1e-9);
    }
}

TEST(GpsTime, GpsSecondsCount)
{
    EXPECT_EQ(gpstime2seconds(2155, 0.5), 2155 * 604800.0 + 0.5);
    const _grawtime r { 2, 604799.0 };
    EXPECT_EQ(gpstime2seconds(r), 3 * 604800.0 - 1.0);
}

TEST(GpsTime, TickOfSixtyFourBitCountWraps)
{
    EXPECT_EQ(platform::tick32((1ULL << 32) + 5), 5u);
    EXPECT_EQ(platform::tick32(0xFFFFFFFFULL), 0xFFFFFFFFu);
}

TEST_F(InjectedClock, TimeSetMakesTimeGetReturnThatTime)
{
    const gtime target = gt(2021, 4, 28, 12, 0, 0.5);
    timeset(target);
    EXPECT_NEAR(timediff(timeget(), target), 0.0, 0.5); // only the run time between the calls
    timeset(gt(2005, 6, 1, 0, 0, 0)); // a second set replaces the first
    EXPECT_NEAR(timediff(timeget(), gt(2005, 6, 1, 0, 0, 0)), 0.0, 0.5);
}

TEST_F(InjectedClock, BroadcastWeekResolvesNearTheClockWeek)
{
    setGpsClock(2345, 302400);
    struct Case {
        int broadcast, full;
    } cases[] = { { 297, 2345 }, { 1000, 2024 }, { 0, 2048 }, { 2345, 2345 }, { 2400, 2400 },
        { 2345 % 1024 + 1, 2346 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.broadcast);
        EXPECT_EQ(adjustgpsweek(c.broadcast), c.full);
    }
}

TEST_F(InjectedClock, WeekRolloverAcrossClockPositions)
{
    // 2021-04-28 is GPS week 2155 = 107 + 2 * 1024: the broadcast week 107
    // resolves to it, even though two rollovers passed.
    timeset(gt(2021, 4, 28, 12, 0, 0));
    EXPECT_EQ(adjustgpsweek(2155 % 1024), 2155);
    EXPECT_EQ(adjustgpsweek(1023), 2047); // just before the 2019 rollover
    // A clock set before 2009-11-29 counts as week 1560.
    timeset(gt(2005, 6, 1, 0, 0, 0));
    EXPECT_EQ(adjustgpsweek(300), 1324);
    EXPECT_EQ(adjustgpsweek(1000), 2024);
}

TEST(GpsTime, WeekWrapAwareComparisons)
{
    struct Case {
        double a, b;
        int cmp;
    } cases[] = {
        { 10, 604790, 1 }, // a is early in the next week
        { 604790, 10, -1 },
        { 49, 604750, 1 }, // both just inside the window
        { 50, 604750, -1 }, // 50 is no longer wrapped
        { 49, 604749, -1 }, // 604749 does not exceed the limit
        { 20, 20, 0 },
        { 300000, 300001, -1 },
        { 604799.5, 0.5, -1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(towcmp(c.a, c.b), c.cmp);
        EXPECT_EQ(towcmp(c.b, c.a), -c.cmp);
    }
    EXPECT_EQ(towunwrap(10, 604790), 604810);
    EXPECT_EQ(towunwrap(604790, 10), 604790);
    struct Fold {
        double dt, folded;
    } folds[] = { { 302400, 302400 }, { 302401, -302399 }, { -302401, 302399 }, { -345600, 259200 },
        { 1000, 1000 } };
    for (const auto& f : folds) {
        SCOPED_TRACE(f.dt);
        EXPECT_EQ(towfold(f.dt), f.folded);
    }
}

} // namespace
