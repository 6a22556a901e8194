/*
 * Evaluates the physical models behind the simulated signals, working in metres, seconds and
 * radians on Earth-fixed vectors. GPS week and seconds become a modified Julian date, which drives
 * the Sun and Moon positions and the seasonal terms of the troposphere. The Sun and Moon vectors
 * then feed the tide and the phase wind-up, while elevation and azimuth feed the mapping functions
 * and the ionospheric pierce point. Apart from Random, which carries its own state, the functions
 * keep nothing between calls, so they can be called in any order and equal inputs give equal
 * results.
 */
#include "support/simulator/physics.h"

#include "support/simulator/gmf_coefficients.h"

#include <algorithm>

namespace kerlon::test::sim {

// Expresses a fixed point in the Earth-fixed axes as they stand tau seconds later. For a signal
// under way for 0.075 s the angle is about 5.5e-6 rad, which moves a GPS satellite by up to some
// 145 m.
Vec3 earthRotated(const Vec3& r, double tau)
{
    const double a = kOmegaEarth * tau, c = std::cos(a), s = std::sin(a);
    return { c * r[0] + s * r[1], -s * r[0] + c * r[1], r[2] };
}

Vec3 geodeticToEcef(double lat, double lon, double h)
{
    const double sl = std::sin(lat), cl = std::cos(lat);
    const double N = kWgsA / std::sqrt(1.0 - kWgsE2 * sl * sl);
    // The factor 1 - e2 on z alone flattens the ellipsoid; x and y use the full radius of
    // curvature N.
    return { (N + h) * cl * std::cos(lon), (N + h) * cl * std::sin(lon), (N * (1.0 - kWgsE2) + h) * sl };
}

// Alternates between height and latitude for a fixed 12 passes, with no convergence test. The
// height comes from p / cos(lat), so the point must lie off the Earth's axis.
void ecefToGeodetic(const Vec3& r, double& lat, double& lon, double& h)
{
    const double p = std::hypot(r[0], r[1]);
    lon = std::atan2(r[1], r[0]);
    // This start is already exact for a point on the ellipsoid, so the iterations only have to
    // absorb the height.
    lat = std::atan2(r[2], p * (1.0 - kWgsE2));
    h = 0;
    for (int i = 0; i < 12; ++i) {
        const double sl = std::sin(lat);
        const double N = kWgsA / std::sqrt(1.0 - kWgsE2 * sl * sl);
        h = p / std::cos(lat) - N;
        lat = std::atan2(r[2], p * (1.0 - kWgsE2 * N / (N + h)));
    }
}

void enuAxes(double lat, double lon, Vec3& e, Vec3& n, Vec3& u)
{
    const double sl = std::sin(lat), cl = std::cos(lat), so = std::sin(lon), co = std::cos(lon);
    e = { -so, co, 0.0 };
    n = { -sl * co, -sl * so, cl };
    u = { cl * co, cl * so, sl };
}

void elevationAzimuth(const Vec3& r, const Vec3& target, bool geocentric, double& el, double& az)
{
    Vec3 e, n, u;
    // Up is either the direction from the Earth's centre or the ellipsoid normal. The two differ
    // by up to about 0.2 degrees, so elevations from the two modes must not be mixed.
    if (geocentric) {
        u = unit(r);
        e = unit(cross(Vec3 { 0, 0, 1 }, u));
        n = cross(u, e);
    } else {
        double lat, lon, h;
        ecefToGeodetic(r, lat, lon, h);
        enuAxes(lat, lon, e, n, u);
    }
    const Vec3 d = unit(target - r);
    // Rounding can push the product just past 1 for a target at the zenith, and asin would then
    // return NaN.
    el = std::asin(std::clamp(dot(d, u), -1.0, 1.0));
    az = std::atan2(dot(d, e), dot(d, n));
    // atan2 gives -pi to pi; a target due west comes out as -90 degrees and is turned into 270.
    if (az < 0) az += 2 * kPi;
}

// ---- Time -----------------------------------------------------------------

namespace {
constexpr long kGpsEpochUnixDays = 3657; // 1980-01-06 after 1970-01-01

// Civil date of a count of days after 1970-01-01 (proleptic Gregorian).
void civilFromDays(long z, int& y, int& m, int& d)
{
    // Moves the origin to 1 March of year 0. With years starting in March the leap day comes last
    // and does not disturb the month arithmetic.
    z += 719468;
    // Integer division truncates toward zero, so negative counts are shifted first to get the
    // floor: day -1 must fall in era -1.
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. Day 306 of such a year gives mp = 10, which the lines below
    // turn into 1 January.
    const long mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the March-based year before, hence the added one.
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// Inverse of civilFromDays, using the same March-based year.
long daysFromCivil(int y, int m, int d)
{
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}
} // namespace

Calendar gpsToCalendar(int week, double tow)
{
    // floor, not truncation, lets tow lie outside the week: -30 gives day -1 and 86370 s, that is
    // 23:59:30 on the day before the week starts. The result is in GPS time, with no leap seconds
    // applied.
    const long dayOfWeek = static_cast<long>(std::floor(tow / 86400.0));
    double sod = tow - 86400.0 * dayOfWeek;
    Calendar c;
    civilFromDays(kGpsEpochUnixDays + 7L * week + dayOfWeek, c.year, c.month, c.day);
    c.hour = static_cast<int>(sod / 3600.0);
    sod -= 3600.0 * c.hour;
    c.minute = static_cast<int>(sod / 60.0);
    c.second = sod - 60.0 * c.minute;
    return c;
}

double calendarToTow(int week, const Calendar& c)
{
    // A date outside the given week is accepted and yields a negative result or one of 604800 and
    // more.
    const long days = daysFromCivil(c.year, c.month, c.day) - kGpsEpochUnixDays - 7L * week;
    return 86400.0 * days + 3600.0 * c.hour + 60.0 * c.minute + c.second;
}

double gpsToMjd(int week, double tow)
{
    // 44244 is the modified Julian date of 6 January 1980, the start of GPS week 0.
    return 44244.0 + 7.0 * week + tow / 86400.0;
}

double gmst(double mjdUt1)
{
    const double tu = (mjdUt1 - 51544.5) / 36525.0;
    double s = 67310.54841 + (876600.0 * 3600.0 + 8640184.812866) * tu + 0.093104 * tu * tu
        - 6.2e-6 * tu * tu * tu;
    // The polynomial is in seconds of time and spans many turns. fmod keeps the sign, so a
    // negative remainder needs one more day to land in 0 to 86400.
    s = std::fmod(s, 86400.0);
    if (s < 0) s += 86400.0;
    return s * 2 * kPi / 86400.0;
}

// ---- Broadcast orbit --------------------------------------------------------

namespace {
// Picks the nearer week when a time and its reference straddle the week change: 100 - 597600 =
// -597500 becomes 7300. It folds once, so the input must be within about a week and a half.
double weekFold(double dt)
{
    if (dt > 302400.0) return dt - 604800.0;
    if (dt < -302400.0) return dt + 604800.0;
    return dt;
}

struct Kepler {
    Vec3 pos;
    double E;
};

Kepler orbitAt(const _gnss_ephemeris& e, double t, KeplerSolve solve)
{
    // Time from the reference epoch of the orbit; the clock uses its own reference, toc, in
    // evalBroadcast.
    const double tk = weekFold(t - e.toe);
    const double n = std::sqrt(kGmBroadcast / (e.A * e.A * e.A)) + e.deltan;
    const double M = e.M0 + n * tk;
    double E = M;
    // The two solvers differ on purpose in accuracy. Each fixed-point step shrinks the error by
    // about the eccentricity, so for 0.02 five steps leave up to about 6e-11 rad, or some 2 mm
    // along the orbit.
    if (solve == KeplerSolve::FiveFixedPointSteps) {
        for (int i = 0; i < 5; ++i)
            E = M + e.e * std::sin(E);
    } else {
        // Newton steps stop at 1e-15 rad; the cap of 50 ends the loop even if rounding keeps the
        // step above that.
        for (int i = 0; i < 50; ++i) {
            const double dE = (E - e.e * std::sin(E) - M) / (1.0 - e.e * std::cos(E));
            E -= dE;
            if (std::fabs(dE) < 1e-15) break;
        }
    }
    // atan2 keeps the quadrant, which a plain arctangent of the ratio would lose.
    const double nu = std::atan2(std::sqrt(1.0 - e.e * e.e) * std::sin(E), std::cos(E) - e.e);
    const double phi = nu + e.omega;
    const double s2 = std::sin(2 * phi), c2 = std::cos(2 * phi);
    const double u = phi + e.cus * s2 + e.cuc * c2;
    const double r = e.A * (1.0 - e.e * std::cos(E)) + e.crs * s2 + e.crc * c2;
    const double inc = e.i0 + e.idot * tk + e.cis * s2 + e.cic * c2;
    const double xp = r * std::cos(u), yp = r * std::sin(u);
    // Node longitude relative to the rotating Earth. The last term needs toe as seconds of the
    // week, not as a folded difference.
    const double node = e.OMEGA0 + (e.OMEGAdot - kOmegaEarth) * tk - kOmegaEarth * e.toe;
    const double cn = std::cos(node), sn = std::sin(node), ci = std::cos(inc), si = std::sin(inc);
    return { { xp * cn - yp * ci * sn, xp * sn + yp * ci * cn, yp * si }, E };
}
} // namespace

BroadcastState evalBroadcast(const _gnss_ephemeris& e, double t, KeplerSolve solve)
{
    BroadcastState s;
    const Kepler k = orbitAt(e, t, solve);
    s.pos = k.pos;
    // Velocity by a central difference: the error is far below 1e-6 m/s.
    const double h = 0.01;
    // Both positions are in the axes of their own instant, so this is the velocity relative to the
    // rotating Earth.
    s.vel = (1.0 / (2 * h)) * (orbitAt(e, t + h, solve).pos - orbitAt(e, t - h, solve).pos);
    const double F = -2.0 * std::sqrt(kGmBroadcast) / (kC * kC);
    s.relativity = F * e.e * std::sqrt(e.A) * std::sin(k.E);
    // The Earth-fixed velocity serves here as well as the inertial one: the part due to rotation
    // is perpendicular to the position and drops out of the product.
    s.relativityRv = -2.0 * dot(s.pos, s.vel) / (kC * kC);
    const double tc = weekFold(t - e.toc);
    // The clock already contains the relativistic term, so a user who wants it without must
    // subtract s.relativity.
    s.clock = e.af0 + e.af1 * tc + e.af2 * tc * tc + s.relativity;
    return s;
}

// ---- Sun, Moon, tide ---------------------------------------------------------

namespace {
constexpr double kAu = 149597870700.0;
constexpr double kObliquity = 23.43929111 * kDeg;

// Takes UTC in place of UT1. The two stay within 0.9 s, which turns the result by less than 14
// arcseconds.
Vec3 inertialToEcef(const Vec3& r, double mjdUtc)
{
    const double g = gmst(mjdUtc), c = std::cos(g), s = std::sin(g);
    return { c * r[0] + s * r[1], -s * r[0] + c * r[1], r[2] };
}
} // namespace

Vec3 sunEcef(double mjdUtc)
{
    const double n = mjdUtc - 51544.5;
    const double L = (280.460 + 0.9856474 * n) * kDeg;
    const double g = (357.528 + 0.9856003 * n) * kDeg;
    // The sine terms turn the mean longitude into the true ecliptic longitude; the Sun's ecliptic
    // latitude is taken as zero.
    const double lambda = L + (1.915 * std::sin(g) + 0.020 * std::sin(2 * g)) * kDeg;
    const double eps = (23.439 - 0.0000004 * n) * kDeg;
    const double R = (1.00014 - 0.01671 * std::cos(g) - 0.00014 * std::cos(2 * g)) * kAu;
    const Vec3 eci { R * std::cos(lambda), R * std::cos(eps) * std::sin(lambda),
        R * std::sin(eps) * std::sin(lambda) };
    return inertialToEcef(eci, mjdUtc);
}

Vec3 moonEcef(double mjdUtc)
{
    const double T = (mjdUtc - 51544.5) / 36525.0;
    const double L0 = 218.31617 + 481267.88088 * T - 1.3972 * T;
    const double l = (134.96292 + 477198.86753 * T) * kDeg;
    const double lp = (357.52543 + 35999.04944 * T) * kDeg;
    const double F = (93.27283 + 483202.01873 * T) * kDeg;
    const double D = (297.85027 + 445267.11135 * T) * kDeg;
    // Periodic terms of the longitude in arcseconds, divided by 3600 where they are used.
    const double dL = 22640 * std::sin(l) + 769 * std::sin(2 * l) - 4586 * std::sin(l - 2 * D)
        + 2370 * std::sin(2 * D) - 668 * std::sin(lp) - 412 * std::sin(2 * F) - 212 * std::sin(2 * l - 2 * D)
        - 206 * std::sin(l + lp - 2 * D) + 192 * std::sin(l + 2 * D) - 165 * std::sin(lp - 2 * D)
        + 148 * std::sin(l - lp) - 125 * std::sin(D) - 110 * std::sin(l + lp) - 55 * std::sin(2 * F - 2 * D);
    const double lambda = (L0 + dL / 3600.0) * kDeg;
    const double Fs = F + (dL + 412 * std::sin(2 * F) + 541 * std::sin(lp)) / 3600.0 * kDeg;
    const double beta
        = (18520 * std::sin(Fs) - 526 * std::sin(F - 2 * D) + 44 * std::sin(l + F - 2 * D)
              - 31 * std::sin(-l + F - 2 * D) - 25 * std::sin(-2 * l + F) - 23 * std::sin(lp + F - 2 * D)
              + 21 * std::sin(-l + F) + 11 * std::sin(-lp + F - 2 * D))
        / 3600.0 * kDeg;
    // The series is in kilometres; the final factor makes metres.
    const double r = (385000.0 - 20905 * std::cos(l) - 3699 * std::cos(2 * D - l) - 2956 * std::cos(2 * D)
                         - 570 * std::cos(2 * l) + 246 * std::cos(2 * l - 2 * D) - 205 * std::cos(lp - 2 * D)
                         - 171 * std::cos(l + 2 * D) - 152 * std::cos(l + lp - 2 * D))
        * 1e3;
    const double cb = std::cos(beta), sb = std::sin(beta), cl = std::cos(lambda), sl = std::sin(lambda);
    const double ce = std::cos(kObliquity), se = std::sin(kObliquity);
    // Rotates from the ecliptic to the equator about the x axis, which is why x has no obliquity
    // term.
    const Vec3 eci { r * cb * cl, r * (ce * cb * sl - se * sb), r * (se * cb * sl + ce * sb) };
    return inertialToEcef(eci, mjdUtc);
}

// Sums the degree 2 and 3 displacement from each body and returns it as an Earth-fixed vector to
// add to the station. All three positions must be in the same axes, and none may be zero.
Vec3 solidTide(const Vec3& station, const Vec3& sun, const Vec3& moon)
{
    constexpr double kRe = 6378136.6;
    constexpr double kMassRatio[2] = { 332946.0482, 0.0123000371 }; // Sun, Moon over Earth
    const double rs = norm(station);
    const Vec3 rh = (1.0 / rs) * station;
    const double sinLat = station[2] / rs; // geocentric latitude
    const double p2 = (3.0 * sinLat * sinLat - 1.0) / 2.0;
    const double h2 = 0.6078 - 0.0006 * p2, l2 = 0.0847 + 0.0002 * p2;
    const double h3 = 0.292, l3 = 0.015;
    Vec3 d { 0, 0, 0 };
    const Vec3 bodies[2] = { sun, moon };
    for (int j = 0; j < 2; ++j) {
        const double R = norm(bodies[j]);
        const Vec3 Rh = (1.0 / R) * bodies[j];
        const double c = dot(Rh, rh);
        // The part of the body's direction that is horizontal at the station; it vanishes with the
        // body straight overhead or underfoot.
        const Vec3 tang = Rh - c * rh;
        // Sets the size of the tide: about 0.36 m for the Moon at its mean distance, so with h2
        // near 0.61 a Moon at the zenith lifts the station by roughly 0.22 m.
        const double k2 = kMassRatio[j] * std::pow(kRe, 4) / std::pow(R, 3);
        const double k3 = kMassRatio[j] * std::pow(kRe, 5) / std::pow(R, 4);
        d = d + k2 * (h2 * (1.5 * c * c - 0.5) * rh + 3.0 * l2 * c * tang);
        d = d + k3 * (h3 * (2.5 * c * c * c - 1.5 * c) * rh + l3 * (7.5 * c * c - 1.5) * tang);
    }
    return d;
}

// ---- Troposphere -------------------------------------------------------------

double standardPressure(double h)
{
    // Result in hPa, falling from 1013.25 at height 0. The height must stay below about 44 km,
    // where the base of the power reaches zero.
    return 1013.25 * std::pow(1.0 - 2.2557e-5 * h, 5.2568);
}

double zenithHydrostatic(double P, double lat, double h)
{
    // For 1013.25 hPa at 45 degrees latitude and height 0 this gives about 2.307 m.
    return 0.0022768 * P / (1.0 - 0.00266 * std::cos(2 * lat) - 2.8e-7 * h);
}

namespace {
double continuedFraction(double el, double a, double b, double c)
{
    const double s = std::sin(el);
    // The numerator is the denominator at sin(el) = 1, so the mapping is exactly 1 at the zenith.
    return (1.0 + a / (1.0 + b / (1.0 + c))) / (s + a / (s + b / (s + c)));
}

// Niell coefficients at latitudes 15, 30, 45, 60 and 75 degrees.
constexpr double kHydroMean[3][5] = {
    { 1.2769934e-3, 1.2683230e-3, 1.2465397e-3, 1.2196049e-3, 1.2045996e-3 },
    { 2.9153695e-3, 2.9152299e-3, 2.9288445e-3, 2.9022565e-3, 2.9024912e-3 },
    { 62.610505e-3, 62.837393e-3, 63.721774e-3, 63.824265e-3, 64.258455e-3 },
};
constexpr double kHydroAmp[3][5] = {
    { 0.0, 1.2709626e-5, 2.6523662e-5, 3.4000452e-5, 4.1202191e-5 },
    { 0.0, 2.1414979e-5, 3.0160779e-5, 7.2562722e-5, 11.723375e-5 },
    { 0.0, 9.0128400e-5, 4.3497037e-5, 84.795348e-5, 170.37206e-5 },
};
constexpr double kWet[3][5] = {
    { 5.8021897e-4, 5.6794847e-4, 5.8118019e-4, 5.9727542e-4, 6.1641693e-4 },
    { 1.4275268e-3, 1.5138625e-3, 1.4572752e-3, 1.5007428e-3, 1.7599082e-3 },
    { 4.3472961e-2, 4.6729510e-2, 4.3908931e-2, 4.4626982e-2, 5.4736038e-2 },
};
constexpr double kHeightCoef[3] = { 2.53e-5, 5.49e-3, 1.14e-3 };

double latInterp(const double* row, double absLatDeg)
{
    // Held constant beyond the outer columns. These two exits also keep i within 0 to 3, so row[i
    // + 1] exists; 40 degrees gives i = 1 and f = 2/3.
    if (absLatDeg <= 15.0) return row[0];
    if (absLatDeg >= 75.0) return row[4];
    const int i = static_cast<int>((absLatDeg - 15.0) / 15.0);
    const double f = (absLatDeg - 15.0 - 15.0 * i) / 15.0;
    return row[i] + f * (row[i + 1] - row[i]);
}
} // namespace

void niellMapping(double mjd, double lat, double h, double el, double& mh, double& mw)
{
    const long days = static_cast<long>(std::floor(mjd)) - 40587; // after 1970-01-01
    int y, m, d;
    civilFromDays(days, y, m, d);
    const double doy = mjd - 40587.0 - daysFromCivil(y, 1, 1) + 1.0 - 28.0; // days after 28 January
    // The seasons of the southern hemisphere are shifted by half a year.
    const double phase = 2 * kPi * (doy / 365.25 + (lat < 0 ? 0.5 : 0.0));
    const double al = std::fabs(lat) / kDeg;
    double ah[3], aw[3];
    for (int i = 0; i < 3; ++i) {
        ah[i] = latInterp(kHydroMean[i], al) - latInterp(kHydroAmp[i], al) * std::cos(phase);
        aw[i] = latInterp(kWet[i], al);
    }
    // Height correction of the hydrostatic part, with h turned into kilometres. It is zero at the
    // zenith and grows toward the horizon, and el must be above zero because of 1 / sin(el).
    const double dm
        = (1.0 / std::sin(el) - continuedFraction(el, kHeightCoef[0], kHeightCoef[1], kHeightCoef[2])) * h
        / 1000.0;
    mh = continuedFraction(el, ah[0], ah[1], ah[2]) + dm;
    // The wet part depends on latitude and elevation alone, with no season or height term.
    mw = continuedFraction(el, aw[0], aw[1], aw[2]);
}

void gmfMapping(double mjd, double lat, double lon, double h, double el, double& mh, double& mw)
{
    // Unnormalised associated Legendre functions P(n, m)(sin lat) by their
    // explicit sum, n, m <= 9, times cos(m lon) and sin(m lon).
    double fact[21];
    fact[0] = 1;
    for (int i = 1; i <= 20; ++i)
        fact[i] = fact[i - 1] * i;
    const double t = std::sin(lat);
    double ca = 0, ea = 0, wa = 0, va = 0; // hydrostatic mean, amplitude; wet mean, amplitude
    // Runs through the pairs (n, m) in loop order, 55 in all; the coefficient tables must be
    // stored in this same order.
    int k = 0;
    for (int n = 0; n <= 9; ++n)
        for (int m = 0; m <= n; ++m, ++k) {
            double sum = 0;
            // The largest factorial needed is that of 2n = 18, within the table of 21 entries.
            for (int j = 0; j <= (n - m) / 2; ++j)
                sum += (j % 2 ? -1.0 : 1.0) * fact[2 * n - 2 * j]
                    / (fact[j] * fact[n - j] * fact[n - m - 2 * j]) * std::pow(t, n - m - 2 * j);
            const double P = sum * std::pow(1.0 - t * t, 0.5 * m) / std::pow(2.0, n);
            const double a = P * std::cos(m * lon), b = P * std::sin(m * lon);
            ca += gmfcoef::ahMean[k] * a + gmfcoef::bhMean[k] * b;
            ea += gmfcoef::ahAmp[k] * a + gmfcoef::bhAmp[k] * b;
            wa += gmfcoef::awMean[k] * a + gmfcoef::bwMean[k] * b;
            va += gmfcoef::awAmp[k] * a + gmfcoef::bwAmp[k] * b;
        }
    // Seasonal phase counted from 28 January in years of 365.25 days.
    const double doy = mjd - 44239.0 + 1.0 - 28.0;
    const double season = std::cos(doy / 365.25 * 2 * kPi);
    const double ah = (ca + ea * season) * 1e-5, aw = (wa + va * season) * 1e-5;
    // Only the third hydrostatic coefficient switches on the hemisphere; ah and aw take their
    // geography from the coefficient sums.
    const double phh = lat < 0 ? kPi : 0.0, c11h = lat < 0 ? 0.007 : 0.005, c10h = lat < 0 ? 0.002 : 0.001;
    const double ch
        = 0.062 + ((std::cos(doy / 365.25 * 2 * kPi + phh) + 1.0) * c11h / 2 + c10h) * (1.0 - std::cos(lat));
    mh = continuedFraction(el, ah, 0.0029, ch)
        + (1.0 / std::sin(el) - continuedFraction(el, kHeightCoef[0], kHeightCoef[1], kHeightCoef[2])) * h
            / 1000.0;
    // The wet part varies through aw alone; its other two coefficients are fixed.
    mw = continuedFraction(el, aw, 0.00146, 0.04391);
}

// ---- Ionosphere ---------------------------------------------------------------

void piercePoint(double lat, double lon, double el, double az, double& ipLat, double& ipLon, double& slant)
{
    const double ratio = kShellEarthRadius / (kShellEarthRadius + kShellHeight);
    // Angle at the Earth's centre between receiver and pierce point. At the zenith it is zero, so
    // the pierce point lies overhead and slant becomes 1.
    const double psi = kPi / 2 - el - std::asin(ratio * std::cos(el));
    ipLat = std::asin(std::sin(lat) * std::cos(psi) + std::cos(lat) * std::sin(psi) * std::cos(az));
    // The longitude is not folded back, so it can pass pi near the date line.
    ipLon = lon + std::asin(std::sin(psi) * std::sin(az) / std::cos(ipLat));
    const double q = ratio * std::cos(el);
    slant = 1.0 / std::sqrt(1.0 - q * q);
}

// ---- Propagation --------------------------------------------------------------

double shapiroDelay(const Vec3& sat, const Vec3& rcv)
{
    const double rs = norm(sat), rr = norm(rcv), rho = norm(sat - rcv);
    // Path excess in metres, to be added to the geometric range; for a GPS satellite overhead it
    // is about 13 mm.
    return 2.0 * kGmEarth / (kC * kC) * std::log((rs + rr + rho) / (rs + rr - rho));
}

double windupFraction(const Vec3& sat, const Vec3& rcv, const Vec3& sun)
{
    // Satellite body axes of nominal attitude: z to the Earth's centre, y along
    // the solar panel axis (normal to the Sun-satellite-Earth plane).
    const Vec3 zs = unit(-1.0 * sat);
    // Needs the Sun off the line through satellite and Earth's centre, since the cross product has
    // no direction there.
    const Vec3 ys = unit(cross(zs, unit(sun - sat)));
    const Vec3 xs = cross(ys, zs);
    // Receiver antenna axes: x north, y west.
    double lat, lon, h;
    ecefToGeodetic(rcv, lat, lon, h);
    Vec3 e, n, u;
    enuAxes(lat, lon, e, n, u);
    const Vec3 xr = n, yr = -1.0 * e;
    const Vec3 k = unit(rcv - sat); // propagation direction
    // Effective dipoles of the transmitting and receiving antennas.
    const Vec3 ds = xs - dot(k, xs) * k - cross(k, ys);
    // The cross term has the opposite sign to the one in ds, because the wave leaves the satellite
    // but arrives at the receiver.
    const Vec3 dr = xr - dot(k, xr) * k + cross(k, yr);
    const double c = std::clamp(dot(ds, dr) / (norm(ds) * norm(dr)), -1.0, 1.0);
    // A fraction of a cycle from -0.5 to 0.5. Whole cycles are not tracked, so a step from 0.49 to
    // -0.49 in a series is really one of 0.02, and the caller has to keep the continuity.
    double phi = std::acos(c) / (2 * kPi);
    if (dot(k, cross(ds, dr)) < 0) phi = -phi;
    return phi;
}

// ---- Random numbers -----------------------------------------------------------

namespace {
// Advances the state by a fixed odd step and returns a scrambled copy. The unsigned wrap-around is
// part of the method.
uint64_t splitmix(uint64_t& x)
{
    uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}
} // namespace

Random::Random(uint64_t seed, uint64_t a, uint64_t b, uint64_t c)
    : m_state(seed)
{
    // Folds in the three keys one after another, so their order matters and the same seed and keys
    // repeat the same sequence. The call is made for its step of the state; its result is not
    // used.
    for (uint64_t k : { a, b, c }) {
        m_state ^= k + 0x632BE59BD9B4E019ULL;
        splitmix(m_state);
    }
}

uint64_t Random::next()
{
    return splitmix(m_state);
}

double Random::uniform()
{
    // Keeps the top 53 bits, as many as a double holds exactly, and scales by 2^-53: the result
    // can be 0 but never 1.
    return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0);
}

double Random::normal()
{
    double u1 = uniform();
    // The logarithm below needs a value above zero, so a zero draw is repeated.
    while (u1 <= 0.0)
        u1 = uniform();
    const double u2 = uniform();
    // Box-Muller with the sine partner dropped. A call normally uses two draws, so adding or
    // removing one shifts all later values of the same generator.
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2 * kPi * u2);
}

long long Random::integer(long long lo, long long hi)
{
    // Both ends are included: 3 to 5 gives a span of 3 and remainders 0 to 2. hi must not be below
    // lo.
    const uint64_t span = static_cast<uint64_t>(hi - lo) + 1;
    return lo + static_cast<long long>(next() % span);
}

} // namespace kerlon::test::sim
