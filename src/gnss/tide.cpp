/*
 * Computes how far the solid Earth tide moves a station, in ECEF metres, along the lines of the
 * IERS Conventions. The entry by GPS week and seconds derives UT1 and TT, gets Sun and Moon from
 * short series in an inertial frame, turns them into ECEF and calls the entry by positions. That
 * one sums the degree 2 and 3 tides, the out-of-phase parts and the frequency-dependent terms.
 * Station carries the station's radius and angles through these steps and turns local parts into
 * ECEF.
 */
#include "gnss/tide.h"

#include "gnss/timescales.h"

#include <cmath>
#include <limits>

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double D2R = PI / 180;
constexpr double AS2R = D2R / 3600; // arcseconds to radians
constexpr double TWOPI = 2 * PI;

// Delaunay arguments l, l', F, D, Omega (radians) at T Julian centuries.
void astargs(double T, double* f)
{
    // degrees, then arcseconds times T, T^2, T^3, T^4
    static const double fc[5][5] = {
        { 134.96340251, 1717915923.2178, 31.8792, 0.051635, -0.00024470 },
        { 357.52910918, 129596581.0481, -0.5532, 0.000136, -0.00001149 },
        { 93.27209062, 1739527262.8478, -12.7512, -0.001037, 0.00000417 },
        { 297.85019547, 1602961601.2090, -6.3706, 0.006593, -0.00003169 },
        { 125.04455501, -6962890.5431, 7.4722, 0.007702, -0.00005939 },
    };
    const double t[5] = { 1, T, T * T, T * T * T, T * T * T * T };
    for (int i = 0; i < 5; ++i) {
        double x = fc[i][0] * 3600;
        for (int j = 1; j < 5; ++j)
            x += fc[i][j] * t[j];
        x *= AS2R;
        // trunc keeps the sign, so the angle may be negative but stays within one turn of zero,
        // which is enough for sines and cosines.
        f[i] = x - TWOPI * std::trunc(x / TWOPI);
    }
}

double dot(const double* a, const double* b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// fmod keeps the sign of its argument, hence the added turn: -30 gives 330.
double reduce360(double deg)
{
    double r = std::fmod(deg, 360.0);
    if (r < 0) r += 360;
    return r;
}

// Station frame: unit vectors and the conversion of radial, north and east
// parts into ECEF.
struct Station {
    double r, sinphi, cosphi, sinla, cosla;

    // Adds to x, so several contributions can be summed in one vector. At latitude and longitude
    // 0, dr goes to x, de to y and dn to z.
    void add(double dr, double dn, double de, double* x) const
    {
        x[0] += dr * cosla * cosphi - de * sinla - dn * sinphi * cosla;
        x[1] += dr * sinla * cosphi + de * cosla - dn * sinphi * sinla;
        x[2] += dr * sinphi + dn * cosphi;
    }
};

} // namespace

void sunposition(double mjd, double* rsun)
{
    const double T = (mjd - 51544.5) / 36525;
    const double eps = (23.439291 - 0.0130042 * T) * D2R;
    const double M = (357.5277233 + 35999.05034 * T) * D2R;
    const double lambda
        = (280.46 + 36000.77 * T + 1.914666471 * std::sin(M) + 0.019994643 * std::sin(2 * M)) * D2R;
    const double r
        = (1.000140612 - 0.016708617 * std::cos(M) - 0.000139589 * std::cos(2 * M)) * 149597870691.0;
    // The Sun is taken to lie in the ecliptic, so turning by the obliquity eps about the x axis is
    // enough. The result is in metres in an inertial frame, not yet ECEF.
    rsun[0] = r * std::cos(lambda);
    rsun[1] = r * std::cos(eps) * std::sin(lambda);
    rsun[2] = r * std::sin(eps) * std::sin(lambda);
}

void moonposition(double mjd, double* rmoon)
{
    const double T = (mjd - 51544.5) / 36525;
    double f[5];
    astargs(T, f);
    const double l = f[0], lp = f[1], F = f[2], D = f[3];
    const double eps = (23.439291 - 0.0130042 * T) * D2R;
    // Horizontal parallax, from which the distance follows below: the leading 0.9508 degrees alone
    // gives 6378137 / sin(0.9508 deg), about 384,400 km.
    const double paral = (0.9508 + 0.0518 * std::cos(l) + 0.0095 * std::cos(l - 2 * D)
                             + 0.0078 * std::cos(2 * D) + 0.0028 * std::cos(2 * l))
        * D2R;
    const double lambda
        = (218.32 + 481267.883 * T + 6.29 * std::sin(l) - 1.27 * std::sin(l - 2 * D) + 0.66 * std::sin(2 * D)
              + 0.21 * std::sin(2 * l) - 0.19 * std::sin(lp) - 0.11 * std::sin(2 * F))
        * D2R;
    const double beta
        = (5.13 * std::sin(F) + 0.28 * std::sin(l + F) - 0.28 * std::sin(F - l) - 0.17 * std::sin(F - 2 * D))
        * D2R;
    const double r = 6378137.0 / std::sin(paral);
    const double cb = std::cos(beta), sb = std::sin(beta), cl = std::cos(lambda), sl = std::sin(lambda);
    const double ce = std::cos(eps), se = std::sin(eps);
    rmoon[0] = r * cb * cl;
    rmoon[1] = r * (ce * cb * sl - se * sb);
    rmoon[2] = r * (se * cb * sl + ce * sb);
}

// Positions are ECEF metres, T is in Julian centuries of TT since J2000.0 and fhr is the TT hour
// of the day. dxtide is overwritten. The Sun and Moon vectors must not be zero, as their lengths
// are divisors.
void solidtide(
    const double* xsta, const double* xsun, const double* xmoon, double T, double fhr, double* dxtide)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Station st;
    st.r = std::sqrt(dot(xsta, xsta));
    // The negated test also catches a NaN radius. The NaN result lets a caller tell this case from
    // a tide of zero.
    if (!(st.r > 0) || !std::isfinite(st.r)) {
        dxtide[0] = dxtide[1] = dxtide[2] = nan;
        return;
    }
    const double p = std::sqrt(xsta[0] * xsta[0] + xsta[1] * xsta[1]);
    st.sinphi = xsta[2] / st.r;
    st.cosphi = p / st.r;
    // on the axis the longitude is arbitrary: take 0
    st.cosla = p > 0 ? xsta[0] / p : 1.0;
    st.sinla = p > 0 ? xsta[1] / p : 0.0;

    const double rsun = std::sqrt(dot(xsun, xsun)), rmoon = std::sqrt(dot(xmoon, xmoon));

    // Step 1: degree 2 and 3 in-phase tides.
    const double q = 1 - 1.5 * st.cosphi * st.cosphi;
    // Love and Shida numbers of degree 2 with their latitude term: q is -0.5 at the equator and 1
    // at the poles, so h2 runs from 0.6081 to 0.6072.
    const double h2 = 0.6078 - 0.0006 * q, l2 = 0.0847 + 0.0002 * q;
    const double RE = 6378136.55;
    // The factors are lengths in metres, about 0.16 for the Sun at its mean distance and 0.36 for
    // the Moon at 384,400 km. Degree 3 has one more power of RE / r.
    const double fac2sun = 2123574688617.961 * std::pow(RE / rsun, 3);
    const double fac2mon = 78451.29642164269 * std::pow(RE / rmoon, 3);
    const double fac3sun = fac2sun * (RE / rsun), fac3mon = fac2mon * (RE / rmoon);
    for (int i = 0; i < 3; ++i)
        dxtide[i] = 0;
    // Each degree has a part along the body's direction (x2, x3) and one along the station's (p2,
    // p3). With the Moon overhead, s = 1, degree 2 adds up to 3 l2 + (h2 - 3 l2) = h2, an uplift
    // of about 0.61 * 0.36 = 0.22 m. At the horizon, s = 0, p2 = -h2 / 2 lowers the station.
    auto body = [&](const double* xb, double rb, double fac2, double fac3) {
        const double s = dot(xsta, xb) / (st.r * rb); // cosine of the station-body angle
        const double p2 = 3 * (h2 / 2 - l2) * s * s - h2 / 2;
        const double x2 = 3 * l2 * s;
        const double p3 = 0.6174999999999999 * s * s * s - 0.4155 * s;
        const double x3 = 0.0225 * (5 * s * s - 1);
        for (int i = 0; i < 3; ++i)
            dxtide[i] += fac2 * (x2 * xb[i] / rb + p2 * xsta[i] / st.r)
                + fac3 * (x3 * xb[i] / rb + p3 * xsta[i] / st.r);
    };
    body(xsun, rsun, fac2sun, fac3sun);
    body(xmoon, rmoon, fac2mon, fac3mon);

    // Out-of-phase corrections of the diurnal and semidiurnal bands and the
    // latitude dependence of the Shida numbers, summed over Sun and Moon.
    const double cos2phi = st.cosphi * st.cosphi - st.sinphi * st.sinphi;
    const double cos2la = st.cosla * st.cosla - st.sinla * st.sinla, sin2la = 2 * st.cosla * st.sinla;
    double drD = 0, dnD = 0, deD = 0; // diurnal out-of-phase
    double drS = 0, dnS = 0, deS = 0; // semidiurnal out-of-phase
    double dnL1 = 0, deL1 = 0; // latitude dependence, diurnal
    double dnL2 = 0, deL2 = 0; // latitude dependence, semidiurnal
    const double* xb[2] = { xsun, xmoon };
    const double rb[2] = { rsun, rmoon };
    const double fac[2] = { fac2sun, fac2mon };
    for (int b = 0; b < 2; ++b) {
        const double* x = xb[b];
        // The squared distance is divided out because zs, zc, ss and sc are products of two body
        // coordinates.
        const double f = fac[b] / (rb[b] * rb[b]);
        // These products carry the sine and cosine of the longitude difference between station and
        // body, single in zs and zc (diurnal) and doubled in ss and sc (semidiurnal), so no body
        // longitude has to be computed.
        const double zs = x[2] * (x[0] * st.sinla - x[1] * st.cosla);
        const double zc = x[2] * (x[0] * st.cosla + x[1] * st.sinla);
        const double ss = (x[0] * x[0] - x[1] * x[1]) * sin2la - 2 * x[0] * x[1] * cos2la;
        const double sc = (x[0] * x[0] - x[1] * x[1]) * cos2la + 2 * x[0] * x[1] * sin2la;
        drD += 0.0075 * st.sinphi * st.cosphi * f * zs;
        dnD += 0.0021 * cos2phi * f * zs;
        deD += 0.0021 * st.sinphi * f * zc;
        drS += 0.00165 * st.cosphi * st.cosphi * f * ss;
        dnS += -0.00105 * st.sinphi * st.cosphi * f * ss;
        deS += 0.00105 * st.cosphi * f * sc;
        dnL1 += -0.0012 * st.sinphi * st.sinphi * f * zc;
        deL1 += 0.0012 * st.sinphi * cos2phi * f * zs;
        dnL2 += -0.0024 / 2 * st.sinphi * st.cosphi * f * sc;
        deL2 += -0.0024 / 2 * st.sinphi * st.sinphi * st.cosphi * f * ss;
    }
    st.add(drD, dnD, deD, dxtide);
    st.add(drS, dnS, deS, dxtide);
    // The latitude-dependence sums were gathered without their factor 3, which is applied here;
    // they have no radial part.
    st.add(0, 3 * dnL1, 3 * deL1, dxtide);
    st.add(0, 3 * dnL2, 3 * deL2, dxtide);

    // Step 2: frequency-dependent corrections (degrees).
    double s = 218.31664563 + (481267.88194 + (-0.0014663889 + 0.00000185139 * T) * T) * T;
    // tau must be formed before the next statement adds further terms to s. fhr * 15 turns hours
    // into degrees.
    const double tau
        = fhr * 15 + 280.4606184 + (36000.7700536 + (0.00038793 + (-0.0000000258) * T) * T) * T - s;
    s += 1.396971278 * T + 0.000308889 * T * T + 0.000000021 * T * T * T + 0.000000007 * T * T * T;
    const double h
        = 280.46645 + (36000.7697489 + (0.00030322222 + (0.000000020 + (-0.00000000654) * T) * T) * T) * T;
    const double pp
        = 83.35324312 + (4069.01363525 + (-0.01032172222 + (-0.0000124991 + 0.00000005263 * T) * T) * T) * T;
    const double zns = 234.95544499
        + (1934.13626197 + (-0.00207561111 + (-0.00000213944 + 0.00000001650 * T) * T) * T) * T;
    const double ps
        = 282.93734098 + (1.71945766667 + (0.00045688889 + (-0.00000001778 - 0.00000000334 * T) * T) * T) * T;
    const double arg[5] = { reduce360(s), reduce360(h), reduce360(pp), reduce360(zns), reduce360(ps) };
    const double tauR = reduce360(tau);
    // In radians, unlike the arguments above, so it is added only after theta has been converted.
    const double zla = std::atan2(xsta[1], xsta[0]);

    // diurnal band: multipliers of s, h, p, N', ps; radial in/out of phase,
    // transverse in/out of phase (mm)
    static const double f_step2diu_datdi[31][9] = {
        { -3, 0, 2, 0, 0, -0.01, 0, 0, 0 },
        { -3, 2, 0, 0, 0, -0.01, 0, 0, 0 },
        { -2, 0, 1, -1, 0, -0.02, 0, 0, 0 },
        { -2, 0, 1, 0, 0, -0.08, 0, -0.01, 0.01 },
        { -2, 2, -1, 0, 0, -0.02, 0, 0, 0 },
        { -1, 0, 0, -1, 0, -0.10, 0, 0, 0 },
        { -1, 0, 0, 0, 0, -0.51, 0, -0.02, 0.03 },
        { -1, 2, 0, 0, 0, 0.01, 0, 0, 0 },
        { 0, -2, 1, 0, 0, 0.01, 0, 0, 0 },
        { 0, 0, -1, 0, 0, 0.02, 0, 0, 0 },
        { 0, 0, 1, 0, 0, 0.06, 0, 0, 0 },
        { 0, 0, 1, 1, 0, 0.01, 0, 0, 0 },
        { 0, 2, -1, 0, 0, 0.01, 0, 0, 0 },
        { 1, -3, 0, 0, 1, -0.06, 0, 0, 0 },
        { 1, -2, 0, -1, 0, 0.01, 0, 0, 0 },
        { 1, -2, 0, 0, 0, -1.23, -0.07, 0.06, 0.01 },
        { 1, -1, 0, 0, -1, 0.02, 0, 0, 0 },
        { 1, -1, 0, 0, 1, 0.04, 0, 0, 0 },
        { 1, 0, 0, -1, 0, -0.22, 0.01, 0.01, 0 },
        { 1, 0, 0, 0, 0, 12.00, -0.80, -0.67, -0.03 },
        { 1, 0, 0, 1, 0, 1.73, -0.12, -0.10, 0 },
        { 1, 0, 0, 2, 0, -0.04, 0, 0, 0 },
        { 1, 1, 0, 0, -1, -0.50, -0.01, 0.03, 0 },
        { 1, 1, 0, 0, 1, 0.01, 0, 0, 0 },
        { 0, 1, 0, 1, -1, -0.01, 0, 0, 0 },
        { 1, 2, -2, 0, 0, -0.01, 0, 0, 0 },
        { 1, 2, 0, 0, 0, -0.11, 0.01, 0.01, 0 },
        { 2, -2, 1, 0, 0, -0.01, 0, 0, 0 },
        { 2, 0, -1, 0, 0, -0.02, 0, 0, 0 },
        { 3, 0, 0, 0, 0, 0, 0, 0, 0 },
        { 3, 0, 0, 1, 0, 0, 0, 0, 0 },
    };
    double corr[3] = { 0, 0, 0 };
    for (const auto& row : f_step2diu_datdi) {
        // Diurnal terms go round once with tau, so theta starts there and the row adds its
        // multiples: the row with 12.00 mm has a 1 for s only, giving tau + s.
        double theta = tauR;
        for (int k = 0; k < 5; ++k)
            theta += row[k] * arg[k];
        const double a = theta * D2R + zla;
        const double sa = std::sin(a), ca = std::cos(a);
        const double dr = row[5] * 2 * st.sinphi * st.cosphi * sa + row[6] * 2 * st.sinphi * st.cosphi * ca;
        const double dn = row[7] * cos2phi * sa + row[8] * cos2phi * ca;
        const double de = row[7] * st.sinphi * ca - row[8] * st.sinphi * sa;
        st.add(dr, dn, de, corr);
    }
    // long-period band: multipliers; radial in-phase, transverse in-phase,
    // radial out-of-phase, transverse out-of-phase (mm)
    static const double f_step2lon_datdi[5][9] = {
        { 0, 0, 0, 1, 0, 0.47, 0.23, 0.16, 0.07 },
        { 0, 2, 0, 0, 0, -0.20, -0.12, -0.11, -0.05 },
        { 1, 0, -1, 0, 0, -0.11, -0.08, -0.09, -0.04 },
        { 2, 0, 0, 0, 0, -0.13, -0.11, -0.15, -0.07 },
        { 2, 0, 0, 1, 0, -0.05, -0.05, -0.06, -0.03 },
    };
    double lon[3] = { 0, 0, 0 };
    const double p2 = (3 * st.sinphi * st.sinphi - 1) / 2;
    for (const auto& row : f_step2lon_datdi) {
        // These terms depend neither on tau nor on the station's longitude. The second row, 2 h,
        // goes round about twice a year.
        double theta = 0;
        for (int k = 0; k < 5; ++k)
            theta += row[k] * arg[k];
        const double a = theta * D2R;
        const double ca = std::cos(a), sa = std::sin(a);
        // The columns are ordered differently from the diurnal table: radial out-of-phase is
        // row[7] here but row[6] there, and transverse in-phase is row[6] here but row[7] there.
        const double dr = row[5] * p2 * ca + row[7] * p2 * sa;
        const double dn = row[6] * 2 * st.cosphi * st.sinphi * ca + row[8] * 2 * st.cosphi * st.sinphi * sa;
        st.add(dr, dn, 0, lon);
    }
    // Both sums are in millimetres and are kept apart from dxtide until this conversion to metres.
    for (int i = 0; i < 3; ++i)
        dxtide[i] += corr[i] / 1000 + lon[i] / 1000;
}

void solidtide(const double* xsta, int week, double tow, int taiLeap, double dut1, double* dxtide)
{
    // week must be the full count since 6 January 1980, not one reduced modulo 1024.
    const double jdGps = 7.0 * week + juliandate(1980, 1, 6, 0, 0, 0) + tow / 3600 / 24;
    // GPS time is TAI - 19 s, so with taiLeap = 37 UTC is 18 s behind GPS; dut1 (UT1 - UTC,
    // seconds) completes the step to UT1.
    const double jdUt1 = jdGps - (taiLeap - 19) / 3600.0 / 24 + dut1 / 3600 / 24;

    double rsun[3], rmoon[3];
    sunposition(jdUt1 - 2400000.5, rsun);
    moonposition(jdUt1 - 2400000.5, rmoon);
    // solidtide takes scalar products with xsta, so both bodies must be in ECEF; the turned
    // vectors are read back from the same arrays.
    eci2ecef(jdUt1, rsun, nullptr);
    eci2ecef(jdUt1, rmoon, nullptr);

    const double mjdGps = jdGps - 2400000.5;
    const double day = std::floor(mjdGps);
    const double mjdTT = day + ((mjdGps - day) * 86400 + 51.184) / 86400;
    const double T = (mjdTT - 51544.5) / 36525;
    // The day is split off again because the shift from GPS time to TT can pass midnight: 23:59:30
    // becomes 0:00:21.184, so fhr is 0.0059.
    const double fhr = 24 * (mjdTT - std::floor(mjdTT));
    solidtide(xsta, rsun, rmoon, T, fhr, dxtide);
}
