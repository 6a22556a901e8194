#include "gnss/timescales.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>

namespace {

constexpr double PI = 3.141592653589793;

// JD of a UTC calendar date from the C library's own calendar (timegm counts
// seconds since 1970-01-01, JD 2440587.5): an independent oracle.
double jdFromTimegm(int y, int mo, int d, int h, int mi, int s)
{
    tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return 2440587.5 + static_cast<double>(timegm(&t)) / 86400.0;
}

TEST(JulianDate, KnownEpochs)
{
    EXPECT_DOUBLE_EQ(juliandate(2000, 1, 1, 12, 0, 0), 2451545.0);
    EXPECT_DOUBLE_EQ(juliandate(1980, 1, 6, 0, 0, 0), 2444244.5);
    EXPECT_DOUBLE_EQ(gpst2juliandate(0, 0, 0), 2444244.5);
    EXPECT_DOUBLE_EQ(gpst2juliandate(1024, 0, 1), 2444244.5 + 2048 * 7);
    EXPECT_DOUBLE_EQ(gpst2mjd(1024, 43200, 1), 2444244.5 + 2048 * 7 + 0.5 - 2400000.5);
    EXPECT_DOUBLE_EQ(jd2mjd(2451545.0), 51544.5);
    EXPECT_DOUBLE_EQ(mjd2jd(51544.5), 2451545.0);
    EXPECT_EQ(juliandate(static_cast<const tm*>(nullptr)), 0.0);
}

TEST(JulianDate, AgreesWithTheCLibraryCalendarAndInverts)
{
    // Every 13 days and 7 hours from 1972 to 2099, both sides of leap days.
    for (double jd0 = jdFromTimegm(1972, 1, 1, 0, 0, 0); jd0 < jdFromTimegm(2099, 12, 31, 0, 0, 0);
         jd0 += 13.0 + 7.0 / 24.0) {
        const time_t secs = static_cast<time_t>(std::llround((jd0 - 2440587.5) * 86400.0));
        tm t;
        ASSERT_NE(gmtime_r(&secs, &t), nullptr);
        SCOPED_TRACE(testing::Message()
            << t.tm_year + 1900 << "-" << t.tm_mon + 1 << "-" << t.tm_mday << " " << t.tm_hour);
        const double jd = juliandate(&t);
        EXPECT_NEAR(
            jd, jdFromTimegm(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec), 1e-8);
        int y, m, d;
        juliandate2calendardate(jd, &y, &m, &d);
        EXPECT_EQ(y, t.tm_year + 1900);
        EXPECT_EQ(m, t.tm_mon + 1);
        EXPECT_EQ(d, t.tm_mday);
        EXPECT_NEAR(mjd2doy(jd2mjd(jd)), t.tm_yday + 1 + t.tm_hour / 24.0, 1e-8);
    }
}

TEST(JulianDate, CalendarDateOfDayBoundaries)
{
    struct Case {
        double jd;
        int y, m, d;
    };
    const Case cases[] = {
        { 2451545.0, 2000, 1, 1 },
        { 2451544.5, 2000, 1, 1 }, // .5 starts a new day
        { 2451544.4999, 1999, 12, 31 },
        { 2459332.5, 2021, 4, 28 },
        { 2451603.5, 2000, 2, 29 },
        { 2444244.5, 1980, 1, 6 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jd);
        int y, m, d;
        juliandate2calendardate(c.jd, &y, &m, &d);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(m, c.m);
        EXPECT_EQ(d, c.d);
    }
}

TEST(JulianDate, NoCalendarDateForNonNumbers)
{
    for (double bad : { std::nan(""), std::numeric_limits<double>::infinity(), -1e300 }) {
        SCOPED_TRACE(bad);
        int y = -1, m = -1, d = -1;
        juliandate2calendardate(bad, &y, &m, &d);
        EXPECT_EQ(y, 0);
        EXPECT_EQ(m, 0);
        EXPECT_EQ(d, 0);
    }
    int week = -1;
    double tow = 0;
    calendardate2gpst(4000000000u, 1, 1, 0, 0, 0, &week, &tow);
    EXPECT_EQ(week, 0);
    EXPECT_TRUE(std::isnan(tow));
}

TEST(DayOfYear, YearEndsAndRefusals)
{
    struct Case {
        double mjd;
        double doy;
    };
    const Case cases[] = {
        { 51544.5, 1.5 }, // 2000-01-01 12:00
        { jd2mjd(juliandate(2000, 12, 31, 12, 0, 0)), 366.5 }, // leap year
        { jd2mjd(juliandate(2021, 12, 31, 12, 0, 0)), 365.5 },
        { jd2mjd(juliandate(1900, 3, 1, 0, 0, 0)), 60.0 }, // 1900 is not a leap year
        { jd2mjd(juliandate(2021, 4, 28, 6, 0, 0)), 118.25 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mjd);
        EXPECT_NEAR(mjd2doy(c.mjd), c.doy, 1e-9);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double bad : { nan, std::numeric_limits<double>::infinity(),
             -std::numeric_limits<double>::infinity(), -1e12, 1e15 }) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(std::isnan(mjd2doy(bad)));
    }
}

TEST(GpsTime, CalendarDatesToWeekAndSecond)
{
    struct Case {
        unsigned y, mo, d, h, mi, s;
        int week;
        double tow;
    };
    const Case cases[] = {
        { 1980, 1, 6, 0, 0, 1, 0,
            1.0 }, // exactly 1 s: the half-second rounding removes the day-fraction error
        { 1980, 1, 6, 0, 0, 0, 0, 0.0 },
        { 2021, 4, 28, 0, 0, 0, 2155, 259200.0 },
        { 2021, 5, 1, 23, 59, 59, 2155, 604799.0 },
        { 2021, 5, 2, 0, 0, 0, 2156, 0.0 },
        { 2019, 4, 7, 0, 0, 0, 2048, 0.0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
            << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s);
        int week = -1;
        double tow = -1;
        calendardate2gpst(c.y, c.mo, c.d, c.h, c.mi, c.s, &week, &tow);
        EXPECT_EQ(week, c.week);
        EXPECT_EQ(tow, c.tow);
        const _grawtime g = calendardate2gpst(c.y, c.mo, c.d, c.h, c.mi, c.s);
        EXPECT_EQ(g.week, c.week);
        EXPECT_EQ(g.tow, c.tow);
    }
}

TEST(GpsTime, CurrentTimeAndRollover)
{
    const double now = jdFromTimegm(1970, 1, 1, 0, 0, 0) + static_cast<double>(std::time(nullptr)) / 86400.0;
    EXPECT_NEAR(juliandate(), now, 2.0 / 86400.0);
    // Weeks since 1980 / 1024 from the system clock (GPS is ahead of UTC by
    // under a minute, far from a rollover in this century except at its edge).
    const int weeks = static_cast<int>((now - 2444244.5) / 7.0);
    EXPECT_EQ(gpsrollover(), weeks / 1024);
}

TEST(TimeScales, LeapSecondAndScaleOffsets)
{
    const double day = 86400.0;
    EXPECT_DOUBLE_EQ(jd2utc(2459334.5, 18), 2459334.5 - 18 / day);
    EXPECT_DOUBLE_EQ(mjd2utc(59334.0, 18), 59334.0 - 18 / day);
    EXPECT_DOUBLE_EQ(utc2jd(2459334.5, 18), 2459334.5 - 18 / day);
    EXPECT_NEAR(utc2mjd(2459334.5, 18), 59334.0 - 18 / day, 1e-9);
    EXPECT_EQ(tuleap2gpsleap(37), 18);
    EXPECT_DOUBLE_EQ(gpsjd2utcjd(2459334.5, 37), 2459334.5 - 18 / day);
    EXPECT_NEAR(gpsjd2utcmjd(2459334.5, 37), 59334.0 - 18 / day, 1e-9);
    EXPECT_DOUBLE_EQ(gpsmjd2utcmjd(59334.0, 37), 59334.0 - 18 / day);
    EXPECT_DOUBLE_EQ(utc2ut1(59334.0, -0.2), 59334.0 - 0.2 / day);
    // TT = TAI + 32.184 s = GPS + 19 s + 32.184 s.
    EXPECT_DOUBLE_EQ(gps2tt(100.0), 151.184);
}

TEST(SiderealTime, PublishedValuesAndRange)
{
    // Vallado, Fundamentals of Astrodynamics, example 3-5: 1992-08-20
    // 12:14:00 UT1 gives GMST 152.578787810 degrees (IAU 1982).
    EXPECT_NEAR(gstime(juliandate(1992, 8, 20, 12, 14, 0)) * 180 / PI, 152.578787810, 1e-6);
    // At J2000.0 the polynomial's constant term: 18h 41m 50.54841s.
    EXPECT_NEAR(gstime(2451545.0), 67310.54841 / 240.0 * PI / 180.0, 1e-12);
    // ghar is the linear expression of the same angle: near 2000 the two
    // agree to the size of the dropped T^2 term (1e-6 rad by 2030).
    for (double mjd = 44244.0; mjd < 62000.0; mjd += 97.123) {
        SCOPED_TRACE(mjd);
        const double g1 = gstime(mjd2jd(mjd));
        const double g2 = ghar(mjd, 0.0);
        EXPECT_GE(g1, 0.0);
        EXPECT_LT(g1, 2 * PI);
        EXPECT_GE(g2, 0.0);
        EXPECT_LE(g2, 2 * PI);
        EXPECT_LT(std::fabs(std::remainder(g1 - g2, 2 * PI)), 2e-6);
        // dt shifts the time back: 10 s earlier is 10 sidereal-rate seconds less.
        const double back = ghar(mjd, 10.0);
        EXPECT_NEAR(std::remainder(g2 - back, 2 * PI), 10.0 * 7.2921158553e-5, 1e-9);
        EXPECT_EQ(gmst(mjd, 10), back);
    }
}

TEST(EarthRotation, InertialAndEarthFixedRoundTrip)
{
    const double r[3] = { 15600e3, 7540e3, 20140e3 };
    const double mjd = 59332.25;
    double M[9];
    eci2ecefm(mjd2jd(mjd), M);
    // Orthonormal rotation about z.
    EXPECT_NEAR(M[0] * M[0] + M[1] * M[1], 1.0, 1e-15);
    EXPECT_EQ(M[8], 1.0);
    double eci[3], back[3];
    ecef2eci(r, gstime(mjd2jd(mjd)), eci);
    eci2ecef(mjd2jd(mjd), eci, back);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(back[i], r[i], 1e-6);
    EXPECT_NEAR(std::hypot(eci[0], eci[1]), std::hypot(r[0], r[1]), 1e-6);

    // A null output converts in place.
    double inplace[3] = { eci[0], eci[1], eci[2] };
    eci2ecef(mjd2jd(mjd), inplace, nullptr);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(inplace[i], back[i]);

    // The MJD form truncates dt to whole seconds.
    double a[3], b[3], c[3];
    ecef2eci(r, mjd, 1.9, a);
    ecef2eci(r, mjd, 1.0, b);
    ecef2eci(r, ghar(mjd, 1.0), c);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(a[i], b[i]);
        EXPECT_EQ(b[i], c[i]);
    }
}

TEST(EarthRotation, SignalTravelRotation)
{
    const double sat[3] = { 15600e3, 7540e3, 20140e3 };
    const double tau = 0.075;
    const double omega = 7.2921151467e-5;
    double out[3];
    earthrot(sat, tau, out, omega);
    const double th = omega * tau;
    // The Earth turns east during travel: the position seen in the frame of
    // reception lies west of the one at emission.
    EXPECT_NEAR(out[0], sat[0] * std::cos(th) + sat[1] * std::sin(th), 1e-7);
    EXPECT_NEAR(out[1], -sat[0] * std::sin(th) + sat[1] * std::cos(th), 1e-7);
    EXPECT_EQ(out[2], sat[2]);
    EXPECT_LT(std::atan2(out[1], out[0]), std::atan2(sat[1], sat[0]));
}

TEST(EarthRotationDeathTest, SameArrayForInputAndOutput)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    double sat[3] = { 1, 2, 3 };
    EXPECT_DEATH(earthrot(sat, 0.07, sat, 7.2921151467e-5), "Assertion failed: satpos!=satposrot");
}

} // namespace
