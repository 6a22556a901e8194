/*
 * Checks delay models for the ionosphere and troposphere against published results, against
 * formulas written out again in the tests, and against properties such as a mapping factor of 1 at
 * the zenith. The UNB3m reference function rebuilds zenith delays and mapping factors from its own
 * tables; its results serve the unb3m comparison directly, and its mapping factors also serve the
 * niell one. The gmf tests in turn use unb3m as a coarse check, and analytic derivatives are
 * compared with central differences of the plain functions. Angles are passed in radians, so the
 * case tables in degrees are multiplied by D2R first. The tests share only constants and the
 * reference, so their order does not matter.
 */
#include "gnss/ionotropo.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double D2R = PI / 180;
constexpr double C = 299792458.0;

// ---------------------------------------------------------------------------
// Klobuchar

TEST(Klobuchar, PublishedTestCase)
{
    // GPS Toolbox (Ovstedal) Klobuchar test: 40 N, 260 E, az 210, el 20,
    // second of week 593100 -> 23.784 m (published to the millimetre).
    const double alpha[4] = { 0.382e-07, 0.149e-07, -0.179e-06, 0.0 };
    const double beta[4] = { 0.143e+06, 0.0, -0.328e+06, 0.113e+06 };
    // The arguments run latitude, longitude, elevation, azimuth: 0.349 rad is the elevation of 20
    // degrees and 3.665 rad the azimuth of 210, the reverse of the order in the note above.
    EXPECT_NEAR(
        klobuchar(0.698131701, 4.53785606, 0.34906585, 3.66519143, 593100, alpha, beta), 23.784, 1e-3);
}

TEST(Klobuchar, NightFloorClampsAndTimeWrap)
{
    const double alpha[4] = { 1.1176e-08, 7.4506e-09, -5.9605e-08, -5.9605e-08 };
    const double beta[4] = { 90112, 0, -196610, -65536 };
    // The elevation enters in semicircles, 0.5 at the zenith. The slant factor is then 1 + 16 *
    // 0.03^3 = 1.000432, and 5 ns times the speed of light is 1.49896 m, which gives 1.4996 m.
    const double zenithFloor = (1 + 16 * std::pow(0.53 - 0.5, 3)) * 5e-9 * C; // about 1.5 m
    // Local midnight at the ionospheric point: only the constant night term is left.
    EXPECT_NEAR(klobuchar(0, 0, PI / 2, 0, 0, alpha, beta), zenithFloor, 1e-9);
    EXPECT_NEAR(zenithFloor, 1.5, 0.01);
    // The day term adds to the floor in the afternoon.
    EXPECT_GT(klobuchar(0, 0, PI / 2, 0, 50400, alpha, beta), zenithFloor + 1);

    // Near the pole the ionospheric latitude is limited to 0.416 semicircles:
    // with the azimuth north every user latitude beyond it gives the same delay.
    const double at80 = klobuchar(80 * D2R, 0.3, 0.5, 0, 40000, alpha, beta);
    // Two equal infinities would satisfy the comparisons below, so the value they refer to must be
    // shown finite first.
    EXPECT_TRUE(std::isfinite(at80));
    // At 80 degrees the user is at 0.444 semicircles and the ionospheric point lies about 0.029
    // further north, so both latitudes are already past the limit. Azimuth 0 also leaves the
    // longitude of the point unchanged, which is why the delays agree to the last few bits.
    EXPECT_DOUBLE_EQ(klobuchar(89.999 * D2R, 0.3, 0.5, 0, 40000, alpha, beta), at80);
    // In the south the azimuth must be PI, so that the ionospheric point moves towards the pole
    // and reaches the negative limit.
    EXPECT_DOUBLE_EQ(klobuchar(-89.999 * D2R, 0.3, 0.5, PI, 40000, alpha, beta),
        klobuchar(-80 * D2R, 0.3, 0.5, PI, 40000, alpha, beta));

    // Local time wraps at one day, whatever the second of week.
    for (double tow : { 1000.0, 45000.0, 80000.0 }) {
        SCOPED_TRACE(tow);
        EXPECT_NEAR(klobuchar(0.7, -1.2, 0.4, 2.0, tow, alpha, beta),
            klobuchar(0.7, -1.2, 0.4, 2.0, tow + 5 * 86400, alpha, beta), 1e-9);
    }
}

TEST(Klobuchar, NegativeAmplitudeAndShortPeriodAreRaised)
{
    // With only the constant coefficient set, the amplitude is -1e-8 s at every latitude. Left
    // negative, it would take about 3 m times the slant factor off the delay at the 50400 s peak.
    const double negative[4] = { -1e-8, 0, 0, 0 };
    const double beta[4] = { 90112, 0, -196610, -65536 };
    for (double tow : { 0.0, 30000.0, 50400.0, 70000.0 }) {
        SCOPED_TRACE(tow);
        const double el = 0.3;
        // For el = 0.3 the slant factor is about 2.31, so the expected floor is about 3.47 m at
        // all four times, day or night.
        const double floor = (1 + 16 * std::pow(0.53 - el / PI, 3)) * 5e-9 * C;
        EXPECT_NEAR(klobuchar(0.5, 0.5, el, 1.0, tow, negative, beta), floor, 1e-9);
    }
    // Any period below 72000 s acts as 72000 s.
    const double alpha[4] = { 2e-8, 0, 0, 0 };
    // Constant terms alone make the period independent of latitude: one exactly at the limit, one
    // far below it and one negative.
    const double b72[4] = { 72000, 0, 0, 0 }, b1[4] = { 1000, 0, 0, 0 }, bneg[4] = { -5e5, 0, 0, 0 };
    // Longitude 0.2 rad adds about 2750 s of local time, so with a 72000 s period the phases are
    // about -0.67, 0.24 and 1.08 rad. All lie inside the cosine part, where the period affects the
    // delay; at night a wrong period would go unnoticed.
    for (double tow : { 40000.0, 50400.0, 60000.0 }) {
        SCOPED_TRACE(tow);
        const double ref = klobuchar(0.1, 0.2, 1.0, 0.0, tow, alpha, b72);
        EXPECT_DOUBLE_EQ(klobuchar(0.1, 0.2, 1.0, 0.0, tow, alpha, b1), ref);
        EXPECT_DOUBLE_EQ(klobuchar(0.1, 0.2, 1.0, 0.0, tow, alpha, bneg), ref);
    }
}

TEST(Klobuchar, NaNLatitudeGivesNaN)
{
    const double alpha[4] = { 1.1176e-08, 7.4506e-09, -5.9605e-08, -5.9605e-08 };
    const double beta[4] = { 90112, 0, -196610, -65536 };
    // Comparisons with NaN are false, so a limit on the latitude could let it through or replace
    // it by a bound. The result must stay NaN and not turn into a plausible delay.
    EXPECT_TRUE(std::isnan(klobuchar(NAN, 0.2, 0.5, 1.0, 1000, alpha, beta)));
    EXPECT_TRUE(std::isnan(lear(NAN, 0.2, 0.5, 1000, alpha, beta)));
}

TEST(Lear, ZenithDelayTimesLearMapping)
{
    const double alpha[4] = { 1.1176e-08, 7.4506e-09, -5.9605e-08, -5.9605e-08 };
    const double beta[4] = { 90112, 0, -196610, -65536 };
    // One zenith value serves all elevations below: lear takes no azimuth, and its ionospheric
    // delay has to be evaluated straight overhead, not along the slanted ray. The value includes
    // Klobuchar's own factor of 1.000432.
    const double zenith = klobuchar(0.8, 0.2, PI / 2, 0, 45000, alpha, beta);
    for (double el : { 5 * D2R, 30 * D2R, PI / 2 }) {
        SCOPED_TRACE(el);
        const double s = std::sin(el);
        EXPECT_NEAR(
            lear(0.8, 0.2, el, 45000, alpha, beta), zenith * 2.037 / (s + std::sqrt(s * s + 0.0076)), 1e-12);
    }
    // The Lear factor is about 1 at the zenith and about 23 at the horizon.
    EXPECT_NEAR(lear(0.8, 0.2, PI / 2, 45000, alpha, beta) / zenith, 1.01657, 1e-5);
    // At the horizon s is 0 and the factor becomes 2.037 / sqrt(0.0076) = 23.366, so the mapping
    // stays finite where 1 / sin(el) would not.
    EXPECT_NEAR(lear(0.8, 0.2, 0, 45000, alpha, beta) / zenith, 23.366, 1e-3);
}

// ---------------------------------------------------------------------------
// Zenith delays

TEST(ZenithDelay, StandardAtmosphereSaastamoinenAskne)
{
    EXPECT_DOUBLE_EQ(standardatmos(0), 1013.25);
    // At 1000 m the factor 2.2557e-5 per metre becomes 0.022557, leaving 0.977443 to be raised to
    // the power 5.2568.
    EXPECT_NEAR(standardatmos(1000), 1013.25 * std::pow(1 - 0.022557, 5.2568), 1e-9);
    EXPECT_NEAR(standardatmos(1000), 898.7, 0.1); // ISA pressure at 1 km

    // Latitude is in radians, height in metres, both pressures in hPa and temperature in degrees
    // Celsius; the expected value adds 273.15 itself.
    struct Case {
        double lat, h, P, T, e;
    };
    const Case cases[]
        = { { 0, 0, 1013.25, 15, 10 }, { 45 * D2R, 500, 950, 5, 7.5 }, { -70 * D2R, 2500, 740, -20, 1.2 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lat);
        // This is the change of gravity with latitude and height, with the height in kilometres.
        // At 45 degrees the cosine vanishes, so 500 m alone gives f = 0.99986.
        const double f = 1 - 0.00266 * std::cos(2 * c.lat) - 0.00028 * c.h / 1000;
        EXPECT_NEAR(saastamoinen(c.lat, c.h, c.P), 0.0022767 * c.P / f, 1e-12);
        // The two hydrostatic functions differ in the last digit of the constant and in argument
        // order: saastamoinen takes latitude, height, pressure, while sassthyd takes the pressure
        // first.
        EXPECT_NEAR(sassthyd(c.P, c.lat, c.h), 0.0022768 * c.P / f, 1e-12);
        EXPECT_NEAR(saastamoinen(c.lat, c.h, c.P, c.T, c.e),
            0.0022767 * (c.P + (1255 / (c.T + 273.15) + 0.05) * c.e) / f, 1e-12);
        // Without water vapour the temperature has no influence, so the five-argument form must
        // fall back to the hydrostatic one.
        EXPECT_NEAR(saastamoinen(c.lat, c.h, c.P, c.T, 0), saastamoinen(c.lat, c.h, c.P), 1e-12);
    }
    // About 2.3 m of hydrostatic delay at sea level.
    EXPECT_NEAR(sassthyd(1013.25, 45 * D2R, 0), 2.307, 0.001);

    // Askne-Nordius: k2' = 16.5221 K/hPa, k3 = 3.776e5 K^2/hPa, Rd = 287.0464 J/(kg K), g = 9.80665.
    struct Wet {
        double e, Tm, lambda;
    };
    const Wet wets[] = { { 10, 270, 2.5 }, { 25, 285, 3.1 }, { 1, 250, 1.6 } };
    for (const auto& w : wets) {
        SCOPED_TRACE(w.e);
        // For e = 10 hPa, Tm = 270 K and lambda = 2.5 the bracket is 1415.04, and the wet zenith
        // delay comes to about 0.118 m.
        const double want = 1e-6 * (16.5221 + 3.776e5 / w.Tm) * 287.0464 * w.e / ((w.lambda + 1) * 9.80665);
        EXPECT_NEAR(asknewet(w.e, w.Tm, w.lambda), want, 1e-7);
    }
}

// ---------------------------------------------------------------------------
// UNB3m, independently from the published UNB3m look-up table.

struct Unb3mRef {
    // The delays are zenith values in metres and the mapping factors are pure numbers; the slant
    // delay is zhd * hmf + zwd * wmf.
    double zhd, hmf, zwd, wmf;
};

// Works in this order: interpolate the tables to the latitude, apply the season, derive vapour
// pressure and gravity at the site, then form zenith delays and mapping factors. The elevation
// affects only the mapping factors, and must be above 0 because 1 / s is used.
Unb3mRef unb3mReference(double latRad, double h, double doy, double el)
{
    const double lats[5] = { 15, 30, 45, 60, 75 };
    // Rows follow lats; columns are pressure in hPa, temperature in K, relative humidity in
    // percent, temperature lapse in K/km and the vapour exponent lambda.
    const double avg[5][5] = { { 1013.25, 299.65, 75.00, 6.30, 2.77 }, { 1017.25, 294.15, 80.00, 6.05, 3.15 },
        { 1015.75, 283.15, 76.00, 5.58, 2.57 }, { 1011.75, 272.15, 77.50, 5.39, 1.81 },
        { 1013.00, 263.65, 82.50, 4.53, 1.55 } };
    // The seasonal amplitudes are subtracted from the averages. The zero first row removes the
    // season at 15 degrees and nearer to the equator.
    const double amp[5][5]
        = { { 0, 0, 0, 0, 0 }, { -3.75, 7.00, 0.00, 0.25, 0.33 }, { -2.25, 11.00, -1.00, 0.32, 0.46 },
              { -1.75, 15.00, -2.50, 0.81, 0.74 }, { -0.50, 14.50, 2.50, 0.62, 0.30 } };
    const double hAvg[5][3] = { { 1.2769934e-3, 2.9153695e-3, 62.610505e-3 },
        { 1.2683230e-3, 2.9152299e-3, 62.837393e-3 }, { 1.2465397e-3, 2.9288445e-3, 63.721774e-3 },
        { 1.2196049e-3, 2.9022565e-3, 63.824265e-3 }, { 1.2045996e-3, 2.9024912e-3, 64.258455e-3 } };
    const double hAmp[5][3] = { { 0, 0, 0 }, { 1.2709626e-5, 2.1414979e-5, 9.0128400e-5 },
        { 2.6523662e-5, 3.0160779e-5, 4.3497037e-5 }, { 3.4000452e-5, 7.2562722e-5, 84.795348e-5 },
        { 4.1202191e-5, 11.723375e-5, 170.37206e-5 } };
    // The wet mapping coefficients have no seasonal counterpart, so the day of year never reaches
    // wmf.
    const double wet[5][3] = { { 5.8021897e-4, 1.4275268e-3, 4.3472961e-2 },
        { 5.6794847e-4, 1.5138625e-3, 4.6729510e-2 }, { 5.8118019e-4, 1.4572752e-3, 4.3908931e-2 },
        { 5.9727542e-4, 1.5007428e-3, 4.4626982e-2 }, { 6.1641693e-4, 1.7599082e-3, 5.4736038e-2 } };
    const double latDeg = latRad * 180 / PI;
    // Day 28 is the northern minimum: there the cosine is 1 and the whole amplitude is subtracted.
    // At 45 degrees north the temperature is then 283.15 - 11 = 272.15 K, and the added PI makes
    // it 294.15 K at 45 degrees south.
    const double phase = std::cos(2 * PI * (doy - 28) / 365.25 + (latDeg < 0 ? PI : 0.0));
    const double a = std::fabs(latDeg);
    // piecewise-linear in latitude, constant beyond 15 and 75 degrees
    auto lin = [&](auto get) {
        if (a <= 15) return get(0);
        if (a >= 75) return get(4);
        // Finds the first table row at or beyond the latitude. For 37.2 degrees that is k = 1,
        // with the fraction (37.2 - 30) / 15 = 0.48; exactly on a node the fraction is 1 and the
        // node value results.
        for (int k = 0; k < 4; ++k)
            if (a <= lats[k + 1]) return get(k) + (get(k + 1) - get(k)) * (a - lats[k]) / 15;
        return get(4);
    };
    double met[5];
    for (int q = 0; q < 5; ++q)
        met[q] = lin([&](int k) { return avg[k][q]; }) - lin([&](int k) { return amp[k][q]; }) * phase;
    double hc[3], wc[3];
    for (int q = 0; q < 3; ++q) {
        hc[q] = lin([&](int k) { return hAvg[k][q]; }) - lin([&](int k) { return hAmp[k][q]; }) * phase;
        wc[q] = lin([&](int k) { return wet[k][q]; });
    }
    const double P = met[0], T = met[1], RH = met[2], beta = met[3] / 1000, lambda = met[4];
    // physical constants of UNB3m: refractivity constants k1, k2, k3, gas
    // constant and molar masses of dry air and water vapour, gravity
    const double k1 = 77.604, k2 = 64.79, k3 = 377600, Rd = 8314.51 / 28.9644, eps = 18.01528 / 28.9644;
    const double gm = 9.784, g = 9.80665;
    // Gives about 16.522 K/hPa, in line with the k2' used for the Askne-Nordius check.
    const double k2prime = k2 - eps * k1;
    // The exponential yields the saturation pressure in Pa; 0.01 turns it into hPa to match P.
    const double es = 0.01 * std::exp(1.2378847e-5 * T * T - 1.9121316e-2 * T + 33.93711047 - 6343.1645 / T);
    const double fw = 1.00062 + 3.14e-6 * P + 5.6e-7 * (T - 273.15) * (T - 273.15);
    const double e = RH / 100 * es * fw;
    const double ep = g / (Rd * beta);
    const double ecc2 = 0.00669437999014; // WGS-84 first eccentricity squared
    // The gravity correction takes the geocentric latitude: 45 degrees geodetic becomes about
    // 44.81.
    const double geocLat = std::atan((1 - ecc2) * std::tan(latRad));
    const double corr = 1 - 0.00266 * std::cos(2 * geocLat) - 0.00028 * h / 1000;
    const double G = gm * corr * (lambda + 1);
    // Tm already includes the temperature drop up to the station, so the power of base in zwd only
    // has to carry the decrease of vapour pressure with height.
    const double Tm = (T - beta * h) * (1 - beta * Rd / G);
    const double base = 1 - beta * h / T;
    Unb3mRef r;
    r.zhd = 1e-6 * k1 * Rd * P * std::pow(base, ep) / (gm * corr);
    r.zwd = 1e-6 * (k2prime + k3 / Tm) * Rd * e * std::pow(base, ep * (lambda + 1)) / G;
    // The continued fraction is divided by its own value at s = 1, which makes the factor exactly
    // 1 at the zenith for any coefficients.
    auto mf = [](double s, double aa, double bb, double cc) {
        return (1 + aa / (1 + bb / (1 + cc))) / (s + aa / (s + bb / (s + cc)));
    };
    const double s = std::sin(el);
    // The height term grows with kilometres above sea level and vanishes at the zenith, where both
    // of its parts are 1. The wet factor has no such term.
    r.hmf = mf(s, hc[0], hc[1], hc[2]) + (1 / s - mf(s, 2.53e-5, 5.49e-3, 1.14e-3)) * h / 1000;
    r.wmf = mf(s, wc[0], wc[1], wc[2]);
    return r;
}

TEST(Unb3m, MatchesIndependentComputation)
{
    struct Case {
        double latDeg, h, doy, elDeg;
    };
    // The latitudes reach both constant zones, both hemispheres, the nodes 45 and 60 themselves
    // and points just below 60 and 75, so each way of picking a table row is used.
    const Case cases[] = {
        { 0, 0, 1, 90 },
        { 10, 100, 180.5, 30 },
        { -12, 50, 45, 15 },
        { 22.5, 300, 200.25, 10 },
        { 45, 0, 28, 5 },
        { -45, 1200, 300, 45 },
        { 59.9, 80, 365, 60 },
        { 60, 2000, 100, 7 },
        { 74.9, 10, 10, 20 },
        { 80, 500, 150, 12 },
        { -89, 2900, 250, 3 },
        { 37.2, 1500, 333.7, 25 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.latDeg << " " << c.h << " " << c.doy << " " << c.elDeg);
        double zhd, hmf, zwd, wmf;
        const double total = unb3m(c.latDeg * D2R, c.h, c.doy, c.elDeg * D2R, &zhd, &hmf, &zwd, &wmf);
        const Unb3mRef r = unb3mReference(c.latDeg * D2R, c.h, c.doy, c.elDeg * D2R);
        // The reference rounds the physical constants as published (k1, Rd,
        // gm, g): agreement to 0.1 mm in the zenith delays.
        EXPECT_NEAR(zhd, r.zhd, 1e-4);
        EXPECT_NEAR(zwd, r.zwd, 1e-4);
        // Mapping factors depend on the tables and the elevation but on no rounded physical
        // constant, so they can be held to a relative 1e-9.
        EXPECT_NEAR(hmf, r.hmf, 1e-9 * r.hmf);
        EXPECT_NEAR(wmf, r.wmf, 1e-9 * r.wmf);
        EXPECT_NEAR(total, zhd * hmf + zwd * wmf, 1e-12);
        // Each output pointer may be null, and leaving them out must not change the returned slant
        // delay.
        EXPECT_NEAR(unb3m(c.latDeg * D2R, c.h, c.doy, c.elDeg * D2R, nullptr, nullptr, nullptr, nullptr),
            total, 1e-12);
    }
}

TEST(Unb3m, SeasonsHemispheresAndZenith)
{
    double zhdN, zwdN, zhdS, zwdS;
    // The southern hemisphere is the northern one shifted by half a year.
    unb3m(45 * D2R, 200, 100, 0.5, &zhdN, nullptr, &zwdN, nullptr);
    unb3m(-45 * D2R, 200, 100, 0.5, &zhdS, nullptr, &zwdS, nullptr);
    EXPECT_GT(std::fabs(zwdN - zwdS), 0.01);
    double zhdS2, zwdS2;
    // 182.625 is half of 365.25, so the day becomes -82.625. Days before the start of the year
    // must therefore work through the periodic cosine.
    unb3m(-45 * D2R, 200, 100 - 182.625, 0.5, &zhdS2, nullptr, &zwdS2, nullptr);
    EXPECT_NEAR(zhdS2, zhdN, 1e-12);
    EXPECT_NEAR(zwdS2, zwdN, 1e-12);

    // Within 15 degrees of the equator there is no season in the meteorology
    // (only the hydrostatic mapping coefficients vary).
    double a, b;
    unb3m(10 * D2R, 0, 20, 1.0, &a, nullptr, nullptr, nullptr);
    unb3m(10 * D2R, 0, 200, 1.0, &b, nullptr, nullptr, nullptr);
    EXPECT_DOUBLE_EQ(a, b);

    // Both mapping functions are 1 at the zenith, whatever the height.
    double hmf, wmf, zhd, zwd;
    const double total = unb3m(52 * D2R, 1500, 77, PI / 2, &zhd, &hmf, &zwd, &wmf);
    EXPECT_NEAR(hmf, 1, 1e-12);
    EXPECT_NEAR(wmf, 1, 1e-12);
    EXPECT_NEAR(total, zhd + zwd, 1e-12);
    // Typical values: about 2.3 m hydrostatic at sea level, decimetres wet.
    unb3m(45 * D2R, 0, 180, PI / 2, &zhd, nullptr, &zwd, nullptr);
    EXPECT_NEAR(zhd, 2.31, 0.02);
    EXPECT_GT(zwd, 0.05);
    EXPECT_LT(zwd, 0.4);
}

TEST(Unb3m, NaNLatitudeIndexesNoTable)
{
    // Starting from 0 shows that the outputs are really set to NaN and not just left alone.
    double zhd = 0, hmf = 0, zwd = 0, wmf = 0;
    EXPECT_TRUE(std::isnan(unb3m(NAN, 0, 100, 0.5, &zhd, &hmf, &zwd, &wmf)));
    EXPECT_TRUE(std::isnan(zhd) && std::isnan(hmf) && std::isnan(zwd) && std::isnan(wmf));
    EXPECT_TRUE(std::isnan(unb3mr(NAN, 0, 100, 0.5, &zhd, &hmf, &zwd, &wmf)));
    EXPECT_TRUE(std::isnan(niell(NAN, 0.5, 0, 100, 0)));
    EXPECT_TRUE(std::isnan(unb3m(NAN, 0, 100, 0.5, nullptr, nullptr, nullptr, nullptr)));
}

TEST(Unb3mr, DerivativesMatchNumericalDifferences)
{
    struct Case {
        double latDeg, h, doy, elDeg;
    };
    const Case cases[]
        = { { 45, 0, 28, 5 }, { -33, 800, 150, 20 }, { 70, 2500, 300, 45 }, { 5, 10, 10, 80 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.latDeg << " " << c.elDeg);
        const double lat = c.latDeg * D2R, el = c.elDeg * D2R, d = 1e-6;
        double zhd, zwd, hp, hm, wp, wm;
        // A central difference over 2e-6 rad cancels the second-order error, so the slope can be
        // compared to about one part in a million.
        unb3m(lat, c.h, c.doy, el + d, nullptr, &hp, nullptr, &wp);
        unb3m(lat, c.h, c.doy, el - d, nullptr, &hm, nullptr, &wm);
        double dh, dw;
        const double r = unb3mr(lat, c.h, c.doy, el, &zhd, &dh, &zwd, &dw);
        const double numh = (hp - hm) / (2 * d), numw = (wp - wm) / (2 * d);
        EXPECT_NEAR(dh, numh, 1e-6 * std::fabs(numh) + 1e-8);
        EXPECT_NEAR(dw, numw, 1e-6 * std::fabs(numw) + 1e-8);
        EXPECT_LT(dh, 0); // mapping falls as the elevation rises
        // The return value is the rate of the slant delay with elevation; the zenith delays do not
        // depend on elevation and act as constant factors.
        EXPECT_NEAR(r, zhd * dh + zwd * dw, 1e-12);
        double zhd2, zwd2;
        unb3m(lat, c.h, c.doy, el, &zhd2, nullptr, &zwd2, nullptr);
        EXPECT_DOUBLE_EQ(zhd, zhd2);
        EXPECT_DOUBLE_EQ(zwd, zwd2);
    }
}

TEST(Niell, FixedZenithDelaysWithNiellMapping)
{
    struct Case {
        double latDeg, elDeg, h;
        unsigned doy;
        double dzwd;
    };
    const Case cases[] = { { 45, 10, 0, 28, 0 }, { -45, 10, 0, 28, 0.05 }, { 10, 30, 300, 200, -0.02 },
        { 80, 5, 1000, 100, 0 }, { -62, 60, 50, 365, 0.1 }, { 33, 3, 2000, 1, 0 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.latDeg << " " << c.elDeg);
        const Unb3mRef r = unb3mReference(c.latDeg * D2R, c.h, c.doy, c.elDeg * D2R);
        // The zenith delays are fixed here, not taken from the UNB3m meteorology: at 1000 m the
        // hydrostatic part is 2.3 * exp(-0.116) = 2.048 m, and dzwd shifts a wet part of 0.1 m.
        const double want = 2.3 * std::exp(-1.16e-4 * c.h) * r.hmf + (0.1 + c.dzwd) * r.wmf;
        EXPECT_NEAR(niell(c.latDeg * D2R, c.elDeg * D2R, c.h, c.doy, c.dzwd), want, 1e-9);
    }
    EXPECT_NEAR(niell(0.5, PI / 2, 0, 50, 0), 2.4, 1e-12);
}

// ---------------------------------------------------------------------------
// GMF

TEST(Gmf, PublishedTestCase)
{
    // IERS Conventions software GMF test: NRAO Green Bank, MJD 55055.
    double gmfw = 0;
    // The fifth argument is the zenith distance, 73.26 degrees here, and not the elevation. The
    // hydrostatic factor is returned and the wet one goes through the pointer.
    const double gmfh = gmf(55055, 0.6708665767, -1.393397187, 844.715, 1.278564131, &gmfw, nullptr, nullptr);
    EXPECT_NEAR(gmfh, 3.425245519339138678, 1e-9);
    EXPECT_NEAR(gmfw, 3.449589116182419257, 1e-9);
}

TEST(Gmf, DerivativesMatchNumericalDifferences)
{
    struct Case {
        double mjd, latDeg, lonDeg, h, zdDeg;
    };
    const Case cases[] = { { 55055, 38.4, -79.8, 844, 73 }, { 58000.5, -33.9, 151.2, 40, 85 },
        { 60000, 78, 15, 500, 30 }, { 51544, -70, -60, 2800, 88 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.latDeg << " " << c.zdDeg);
        const double lat = c.latDeg * D2R, lon = c.lonDeg * D2R, zd = c.zdDeg * D2R, d = 1e-6;
        double w, dh, dw, wp, wm;
        const double hh = gmf(c.mjd, lat, lon, c.h, zd, &w, &dh, &dw);
        const double hp = gmf(c.mjd, lat, lon, c.h, zd + d, &wp, nullptr, nullptr);
        const double hm = gmf(c.mjd, lat, lon, c.h, zd - d, &wm, nullptr, nullptr);
        const double numh = (hp - hm) / (2 * d), numw = (wp - wm) / (2 * d);
        EXPECT_NEAR(dh, numh, 1e-6 * std::fabs(numh));
        EXPECT_NEAR(dw, numw, 1e-6 * std::fabs(numw));
        EXPECT_GT(dh, 0); // mapping grows towards the horizon
        double w2 = 0;
        EXPECT_DOUBLE_EQ(gmf(c.mjd, lat, lon, c.h, zd, &w2, nullptr, nullptr), hh);
        EXPECT_DOUBLE_EQ(w2, w);
        // GMF was fitted to stay close to the Niell functions.
        double nh, nw;
        // The day count from MJD 51544 is not reduced to one year: 55055 gives 3512. That works
        // because the season repeats every 365.25 days. The zenith distance has to be turned into
        // an elevation for unb3m.
        unb3m(lat, c.h, c.mjd - 51544 + 1, PI / 2 - zd, nullptr, &nh, nullptr, &nw);
        EXPECT_NEAR(hh / nh, 1, 0.05);
        EXPECT_NEAR(w / nw, 1, 0.05);
    }
}

TEST(Gmf, ZenithAndHemisphereJoin)
{
    double w;
    EXPECT_NEAR(gmf(57000, 0.7, 0.1, 0, 0, &w, nullptr, nullptr), 1, 1e-9);
    EXPECT_NEAR(w, 1, 1e-9);
    // The seasonal terms of c_h vanish at the equator, so both hemisphere
    // branches meet there.
    double wn, ws;
    // The two latitudes are about a centimetre apart on the ground, so any visible difference
    // would be a jump between the branches.
    const double north = gmf(57100, 1e-9, 0.5, 100, 1.3, &wn, nullptr, nullptr);
    const double south = gmf(57100, -1e-9, 0.5, 100, 1.3, &ws, nullptr, nullptr);
    EXPECT_NEAR(north, south, 1e-8);
    EXPECT_NEAR(wn, ws, 1e-8);
}

} // namespace
