#include "gnss/tide.h"

#include "gnss/timescales.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double D2R = PI / 180;
constexpr double AU = 149597870691.0;

// IERS Conventions (2010) software test case of the solid-tide routine:
// station, ECEF Sun and Moon at 2009-04-13 00:00 UTC (TAI - UTC = 34 s).
const double XSTA[3] = { 4075578.385, 931852.890, 4801570.154 };
const double XSUN[3] = { 137859926952.015, 54228127881.4350, 23509422341.6960 };
const double XMON[3] = { -179996231.920342, -312468450.131567, -169288918.592160 };
const double T_IERS = 0.092799473402287; // Julian centuries of TT since J2000.0
// The published results of the separate correction routines were made at
// another epoch (same station, Sun and Moon).
const double T_PARTS = 0.1059411362080767;
const double DX_IERS[3] = { 0.7700420357108125891e-01, 0.6304056321824967613e-01, 0.5516568152597246810e-01 };

double norm(const double* v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// Step 1 of the IERS procedure written from the conventions' equations 7.5
// and 7.6: for each body j, with unit vectors R (body) and r (station),
//   dr = GM_j/GM_E · R_E^4/R_j^3 · [ h2 r (3/2 (R.r)^2 - 1/2) + 3 l2 (R.r) (R - (R.r) r) ]
//      + GM_j/GM_E · R_E^5/R_j^4 · [ h3 r (5/2 (R.r)^3 - 3/2 (R.r)) + l3 (15/2 (R.r)^2 - 3/2) (R - (R.r) r) ]
// with h2 = 0.6078 - 0.0006 (3 sin^2 phi - 1)/2 and l2 = 0.0847 + 0.0002 (3 sin^2 phi - 1)/2.
void stepOne(const double* xsta, const double* xsun, const double* xmoon, double* dx)
{
    const double RE = 6378136.6, massSun = 332946.0482, massMoon = 0.0123000371;
    const double rs = norm(xsta);
    const double r[3] = { xsta[0] / rs, xsta[1] / rs, xsta[2] / rs };
    const double sinphi = r[2];
    const double p2lat = (3 * sinphi * sinphi - 1) / 2;
    const double h2 = 0.6078 - 0.0006 * p2lat, l2 = 0.0847 + 0.0002 * p2lat, h3 = 0.292, l3 = 0.015;
    dx[0] = dx[1] = dx[2] = 0;
    const double* bodies[2] = { xsun, xmoon };
    const double mass[2] = { massSun, massMoon };
    for (int b = 0; b < 2; ++b) {
        const double Rj = norm(bodies[b]);
        const double R[3] = { bodies[b][0] / Rj, bodies[b][1] / Rj, bodies[b][2] / Rj };
        const double c = R[0] * r[0] + R[1] * r[1] + R[2] * r[2];
        const double k2 = mass[b] * std::pow(RE, 4) / std::pow(Rj, 3);
        const double k3 = mass[b] * std::pow(RE, 5) / std::pow(Rj, 4);
        for (int i = 0; i < 3; ++i) {
            const double tangential = R[i] - c * r[i];
            dx[i] += k2 * (h2 * r[i] * (1.5 * c * c - 0.5) + 3 * l2 * c * tangential);
            dx[i] += k3 * (h3 * r[i] * (2.5 * c * c * c - 1.5 * c) + l3 * (7.5 * c * c - 1.5) * tangential);
        }
    }
}

TEST(SolidTide, PublishedIersTestCase)
{
    double dx[3];
    solidtide(XSTA, XSUN, XMON, T_IERS, 0.0, dx);
    // Same procedure and inputs; the Earth radius 6378136.55 m instead of
    // 6378136.6 m (it enters to the fourth power) moves the result by a few
    // parts in 1e8 of the tide, some 1e-8 m.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(dx[i], DX_IERS[i], 5e-8);
    }
}

TEST(SolidTide, StepOneMatchesIndependentFormula)
{
    // Published results of the IERS correction routines for the same case:
    // out-of-phase diurnal and semidiurnal, latitude dependence, diurnal and
    // long-period frequency dependence.
    const double corrections[5][3] = {
        { -0.2836337012840008001e-03, 0.1125342324347507444e-03, -0.2471186224343683169e-03 },
        { -0.2801334805106874015e-03, 0.2939522229284325029e-04, -0.6051677912316721561e-04 },
        { 0.2367189532359759044e-03, 0.5181609907284959182e-03, -0.3014881422940427977e-03 },
        { 0.4193085327321284701e-02, 0.1456681241014607395e-02, 0.5123366597450316508e-02 },
        { -0.9780962849562107762e-04, -0.2236349699932734273e-04, 0.3561945821351565926e-03 },
    };
    double step1[3], dx[3];
    stepOne(XSTA, XSUN, XMON, step1);
    solidtide(XSTA, XSUN, XMON, T_PARTS, 0.0, dx);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        double sum = step1[i];
        for (const auto& c : corrections)
            sum += c[i];
        EXPECT_NEAR(dx[i], sum, 1e-4); // 0.1 mm
        EXPECT_NEAR(dx[i], sum, 5e-8); // in fact to the Earth-radius rounding below
    }
}

TEST(SolidTide, DependsOnStationDirectionOnly)
{
    double a[3], b[3];
    const double scaled[3] = { XSTA[0] * 1.0003, XSTA[1] * 1.0003, XSTA[2] * 1.0003 };
    solidtide(XSTA, XSUN, XMON, T_IERS, 0.0, a);
    solidtide(scaled, XSUN, XMON, T_IERS, 0.0, b);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(a[i], b[i], 1e-12);
    // a station on the axis: finite; the geocentre: NaN
    const double pole[3] = { 0, 0, 6356752.3 };
    solidtide(pole, XSUN, XMON, T_IERS, 0.0, a);
    EXPECT_TRUE(std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2]));
    const double zero[3] = { 0, 0, 0 };
    solidtide(zero, XSUN, XMON, T_IERS, 0.0, a);
    EXPECT_TRUE(std::isnan(a[0]) && std::isnan(a[1]) && std::isnan(a[2]));
}

// GPS week and second of week of 2009-04-13 00:00 UTC (GPS - UTC = 15 s).
const int WEEK = 1527;
const double TOW = 86400 + 15;

TEST(SolidTide, WeekFormUsesOwnSunAndMoonAtUt1)
{
    // The week/tow form is the model at the program's Sun and Moon at UT1 and
    // the TT time arguments.
    const double jdGps = 7.0 * WEEK + 2444244.5 + TOW / 86400;
    const double jdUt1 = jdGps - 15.0 / 86400 + 0.3 / 86400;
    double sun[3], moon[3];
    sunposition(jdUt1 - 2400000.5, sun);
    moonposition(jdUt1 - 2400000.5, moon);
    eci2ecef(jdUt1, sun, nullptr);
    eci2ecef(jdUt1, moon, nullptr);
    const double mjdTT = jdGps - 2400000.5 + 51.184 / 86400;
    double want[3], got[3];
    solidtide(XSTA, sun, moon, (mjdTT - 51544.5) / 36525, 24 * (mjdTT - std::floor(mjdTT)), want);
    solidtide(XSTA, WEEK, TOW, 34, 0.3, got);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(got[i], want[i], 1e-9);
    // a solid tide: decimetres at most
    EXPECT_GT(norm(got), 0.01);
    EXPECT_LT(norm(got), 0.5);
}

TEST(SolidTide, TimeArgumentsWrapAndScales)
{
    double a[3], b[3], c[3];
    solidtide(XSTA, WEEK, TOW + 604800, 34, 0.1, a);
    solidtide(XSTA, WEEK + 1, TOW, 34, 0.1, b);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(a[i], b[i], 1e-9);
    // taiLeap 19 and dut1 0 place the bodies at the GPS time itself, as do 34
    // leap seconds with UT1 - UTC = 15 s.
    solidtide(XSTA, WEEK, TOW, 19, 0.0, a);
    solidtide(XSTA, WEEK, TOW, 34, 15.0, b); // UT1 = UTC + 15 s = GPS time
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(a[i], b[i], 1e-9);
    // Moving the bodies by 15 s changes the displacement measurably (tens of µm).
    solidtide(XSTA, WEEK, TOW, 34, 0.0, c);
    EXPECT_GT(std::fabs(a[0] - c[0]) + std::fabs(a[1] - c[1]) + std::fabs(a[2] - c[2]), 1e-6);
}

TEST(SunMoon, PositionsAtKnownEpochs)
{
    double sun[3];
    sunposition(51544.5, sun);
    EXPECT_NEAR(norm(sun) / AU, 0.98331, 1e-5);
    EXPECT_NEAR(norm(sun) / 1000, 147100854, 1500);
    // ecliptic longitude 280.376 degrees: rotate back by the obliquity
    const double eps = 23.439291 * D2R;
    const double yEcl = std::cos(eps) * sun[1] + std::sin(eps) * sun[2];
    const double zEcl = -std::sin(eps) * sun[1] + std::cos(eps) * sun[2];
    EXPECT_NEAR(std::atan2(yEcl, sun[0]) / D2R + 360, 280.376, 1e-3);
    EXPECT_NEAR(zEcl, 0, 1e-3);

    // The Sun stays in the ecliptic over a year, at 0.983 to 1.017 AU.
    for (double mjd = 51544.5; mjd < 51910; mjd += 5) {
        sunposition(mjd, sun);
        const double z = -std::sin(eps) * sun[1] + std::cos(eps) * sun[2];
        EXPECT_LT(std::fabs(z) / norm(sun), 1e-4);
        EXPECT_GT(norm(sun) / AU, 0.9832);
        EXPECT_LT(norm(sun) / AU, 1.0168);
    }
}

TEST(SunMoon, MoonDistanceFollowsParallax)
{
    // Over a month the distance stays between perigee and apogee; it never
    // falls below 6378137/sin(1.0227 degrees).
    const double minimum = 6378137 / std::sin(1.0227 * D2R);
    double lo = 1e12, hi = 0;
    for (double mjd = 58000; mjd < 58030; mjd += 0.25) {
        double m[3];
        moonposition(mjd, m);
        lo = std::min(lo, norm(m));
        hi = std::max(hi, norm(m));
        ASSERT_GE(norm(m), minimum * (1 - 1e-12));
        // ecliptic latitude within the orbit's inclination
        const double T = (mjd - 51544.5) / 36525, eps = (23.439291 - 0.0130042 * T) * D2R;
        const double z = -std::sin(eps) * m[1] + std::cos(eps) * m[2];
        EXPECT_LT(std::asin(z / norm(m)) / D2R, 5.4);
        EXPECT_GT(std::asin(z / norm(m)) / D2R, -5.4);
    }
    EXPECT_GT(lo, 3.50e8);
    EXPECT_LT(lo, 3.72e8);
    EXPECT_GT(hi, 4.00e8);
    EXPECT_LT(hi, 4.10e8);
}

} // namespace
