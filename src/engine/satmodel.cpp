/*
 * Turns broadcast orbit and clock parameters, the Sun's position and antenna tables into the terms
 * a range or phase measurement needs for one satellite. numbering maps a satellite number to its
 * constants, orbit form and time shift, and calsatpos carries these from the mean anomaly through
 * to Earth-fixed position, velocity and clock. satantoff and windupcorr each build the same
 * Sun-oriented satellite axes, the first from dates, the second from a Sun position passed in.
 * Nothing is kept between calls, so windupcorr relies on its caller to hand back the previous
 * value.
 */
#include "engine/satmodel.h"

#include <cmath>

#include "gnss/frames.h"
#include "gnss/tide.h"
#include "gnss/timescales.h"

namespace pnt {
namespace v2 {

namespace {

constexpr double CLIGHT = 299792458.0; // m/s
constexpr double CLIGHT2 = 8.987551787368176e16; // c^2, m^2/s^2
constexpr double PI = 3.14159265358979323846;
constexpr double GPS_MU = 3.986005e14; // IS-GPS-200 gravitational constant, m^3/s^2
constexpr double GAL_MU = 3.986004418e14; // WGS-84 / Galileo / BeiDou value, m^3/s^2
constexpr double GPS_OMEGA_E = 7.2921151467e-5; // IS-GPS-200 Earth rotation rate, rad/s
constexpr double BDS_OMEGA_E = 7.292115e-5; // BeiDou Earth rotation rate, rad/s
constexpr double BDS_TIME_SHIFT = 14.0; // BeiDou time = GPS time - 14 s
constexpr int KEPLER_STEPS = 30; // Newton steps at most
constexpr double KEPLER_TOL = 1e-14; // rad
// Inclination of the geostationary BeiDou orbit frame: rotation by -5 degrees about x.
constexpr double COS_5 = 0.9961946980917455;
constexpr double SIN_5 = 0.08715574274765817;
// L1/L2 ionosphere-free coefficients f1^2/(f1^2 - f2^2) and f2^2/(f1^2 - f2^2).
constexpr double IF1 = 2.54572778016316;
// IF1 - IF2 is 1, so an offset that is equal on both frequencies passes through the combination
// unchanged.
constexpr double IF2 = 1.5457277801631601;
// WGS-84 values of the receiver latitude in windupcorr.
constexpr double WGS_E2 = 0.0066943799901413165;
constexpr double WGS_A = 6378137.0;
// satantoff also applies this limit to a cross product of two unit vectors, where the length is
// the sine of their angle and has no unit.
constexpr double AXIS_MIN = 1e-6; // shortest axis that can be normalised, m

enum class OrbitForm { None, Regular, Geostationary };

struct Numbering {
    OrbitForm form;
    double mu;
    double omegaE;
    double shift; // subtracted from the receive time, s
};

// Broadcast elements are fitted with a given mu and rotation rate, so the constants must go with
// the satellite's system; mixing them shifts the computed orbit. A number outside the ranges falls
// through to None, which calsatpos tests before it writes any output.
Numbering numbering(int sat)
{
    if ((sat >= 1 && sat <= 100) || sat == 200) return { OrbitForm::Regular, GPS_MU, GPS_OMEGA_E, 0 };
    if (sat >= 101 && sat <= 199) return { OrbitForm::Regular, GAL_MU, GPS_OMEGA_E, 0 };
    if (sat >= 201 && sat <= 250) return { OrbitForm::Regular, GAL_MU, BDS_OMEGA_E, 0 };
    if ((sat >= 301 && sat <= 305) || (sat >= 359 && sat <= 399))
        return { OrbitForm::Geostationary, GAL_MU, BDS_OMEGA_E, BDS_TIME_SHIFT };
    if (sat >= 306 && sat <= 358) return { OrbitForm::Regular, GAL_MU, BDS_OMEGA_E, BDS_TIME_SHIFT };
    return { OrbitForm::None, 0, 0, 0 };
}

// t1 - t0 folded by one week when the reference lies more than half a week
// from the receive time t.
double sinceReference(double t1, double ref, double t)
{
    // The fold is decided by the receive time t, not by t1, and moves by one week at most. With t1
    // = t = 100 and ref = 604000 the raw -603900 becomes 900 s after the reference.
    double d = t1 - ref;
    if (ref < t - GPS_HALF_WEEK_SECONDS)
        d -= GPS_WEEK_SECONDS;
    else if (ref > t + GPS_HALF_WEEK_SECONDS)
        d += GPS_WEEK_SECONDS;
    return d;
}

void cross(const double* a, const double* b, double* c)
{
    c[0] = a[1] * b[2] - a[2] * b[1];
    c[1] = a[2] * b[0] - a[0] * b[2];
    c[2] = a[0] * b[1] - a[1] * b[0];
}

double dot(const double* a, const double* b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

double norm(const double* a)
{
    return std::sqrt(dot(a, a));
}

// a / |a| into u; NaN when |a| is not above AXIS_MIN.
void unit(const double* a, double* u)
{
    const double n = norm(a);
    for (int i = 0; i < 3; ++i)
        u[i] = n > AXIS_MIN ? a[i] / n : GNSS_NAN;
}

// Sun position in Earth-fixed axes: inertial position at mjdSun turned with
// the Earth rotation of jdRotation.
void sunEcef(double mjdSun, double jdRotation, double* rsun)
{
    double inertial[3];
    sunposition(mjdSun, inertial);
    eci2ecef(jdRotation, inertial, rsun);
}

} // namespace

int calsatpos(int sat, const _gnss_ephemeris& eph, double t, double pr, const double* rr, double* rs,
    double* vs, double& dts, double* dtrel)
{
    const Numbering nb = numbering(sat);
    if (nb.form == OrbitForm::None) return 0;
    // toe and toc of the shifted satellites count in their own system time, so t is moved before
    // any difference is formed: 100014 becomes 100000.
    t -= nb.shift;
    const double A = eph.A, e = eph.e;
    const double n = std::sqrt(nb.mu / (A * A * A)) + eph.deltan;
    const double ts = t - pr / CLIGHT;
    const double tk = sinceReference(ts, eph.toe, t);

    const double M = eph.M0 + n * tk;
    double E = M;
    for (int k = 0; k < KEPLER_STEPS; ++k) {
        // Newton step on Kepler's equation E - e sin E = M, started at E = M. The step is applied
        // before the tolerance test, so the last small correction is kept too.
        const double step = (E - e * std::sin(E) - M) / (1.0 - e * std::cos(E));
        E -= step;
        if (std::fabs(step) < KEPLER_TOL) break;
    }
    const double sinE = std::sin(E), cosE = std::cos(E);
    const double s1e2 = std::sqrt(1.0 - e * e);
    // atan2 keeps the quadrant of the true anomaly; both arguments leave out the common factor 1 /
    // (1 - e cosE). The jump at +-pi does no harm, since phi enters the position only through
    // sines and cosines.
    const double nu = std::atan2(s1e2 * sinE, cosE - e);
    const double phi = nu + eph.omega;
    const double c2 = std::cos(2.0 * phi), s2 = std::sin(2.0 * phi);
    const double u = phi + eph.cuc * c2 + eph.cus * s2;
    const double r = A * (1.0 - e * cosE) + eph.crc * c2 + eph.crs * s2;
    const double inc = eph.i0 + eph.idot * tk + eph.cic * c2 + eph.cis * s2;
    const double xp = r * std::cos(u), yp = r * std::sin(u);

    const bool geo = nb.form == OrbitForm::Geostationary;
    // The regular form takes the Earth rotation since toe into the node. The geostationary form
    // leaves it out here, because the turn by omegaE * tk is applied to the whole vector after the
    // -5 degree tilt.
    const double Om = geo ? eph.OMEGA0 + eph.OMEGAdot * tk - nb.omegaE * eph.toe
                          : eph.OMEGA0 + (eph.OMEGAdot - nb.omegaE) * tk - nb.omegaE * eph.toe;
    const double cO = std::cos(Om), sO = std::sin(Om), ci = std::cos(inc), si = std::sin(inc);
    double pos[3] = { xp * cO - yp * ci * sO, xp * sO + yp * ci * cO, yp * si };

    // Velocity: time derivative of the orbit-plane position and the node.
    const double Edot = n / (1.0 - e * cosE);
    const double phidot = Edot * s1e2 / (1.0 - e * cosE);
    // Chain rule on u = phi + cuc cos 2phi + cus sin 2phi, where the double angle gives the factor
    // 2. rdot and idot follow the same pattern, so a harmonic term added to the position needs its
    // derivative here.
    const double udot = phidot * (1.0 + 2.0 * (eph.cus * c2 - eph.cuc * s2));
    const double rdot = A * e * sinE * Edot + 2.0 * phidot * (eph.crs * c2 - eph.crc * s2);
    const double idot = eph.idot + 2.0 * phidot * (eph.cis * c2 - eph.cic * s2);
    const double xpdot = rdot * std::cos(u) - yp * udot;
    const double ypdot = rdot * std::sin(u) + xp * udot;
    const double Omdot = eph.OMEGAdot - nb.omegaE;
    vs[0] = xpdot * cO - ypdot * ci * sO + yp * si * sO * idot - Omdot * pos[1];
    vs[1] = xpdot * sO + ypdot * ci * cO - yp * si * cO * idot + Omdot * pos[0];
    vs[2] = ypdot * si + yp * ci * idot;

    if (geo) {
        // Rz(omega_e tk) Rx(-5 deg) p.
        const double px = pos[0], py = COS_5 * pos[1] - SIN_5 * pos[2], pz = SIN_5 * pos[1] + COS_5 * pos[2];
        const double th = nb.omegaE * tk, ct = std::cos(th), st = std::sin(th);
        pos[0] = ct * px + st * py;
        pos[1] = -st * px + ct * py;
        pos[2] = pz;
    }

    const double tc = sinceReference(ts, eph.toc, t);
    // The relativistic term is in seconds and vanishes for a circular orbit. It joins the
    // polynomial before the product with CLIGHT, so dts comes out in metres while dtrel stays in
    // seconds.
    const double rel = -2.0 * std::sqrt(nb.mu * A) * e * sinE / CLIGHT2;
    dts = (eph.af0 + eph.af1 * tc + eph.af2 * tc * tc + rel) * CLIGHT;
    if (dtrel) *dtrel = rel;

    // The travel time comes from the geometric distance, not from pr, so the position is still
    // turned when pr is 0.
    const double tau = geodist(pos, rr) / CLIGHT;
    earthrot(pos, tau, rs, nb.omegaE);
    return 1;
}

// Takes bare coefficients instead of an ephemeris and uses sat only to choose the 14 s shift, so
// from number 300 on toc must be in the shifted time scale.
double calsatclkbias(int sat, double t, double pr, double toc, double af0, double af1, double af2)
{
    if (sat >= 300) t -= BDS_TIME_SHIFT;
    double dt = t - pr / CLIGHT - toc;
    if (t - GPS_HALF_WEEK_SECONDS > toc)
        dt -= GPS_WEEK_SECONDS;
    else if (t + GPS_HALF_WEEK_SECONDS < toc)
        dt += GPS_WEEK_SECONDS;
    // The polynomial is in satellite time: two fixed-point steps to system time.
    const double t1 = dt - (af0 + af1 * dt + af2 * dt * dt);
    // Each pass subtracts the newest bias from dt itself, not from the last estimate, so the bias
    // is not counted twice. With af0 = 1e-4 s and the other coefficients 0, t1 and t2 are both dt
    // - 1e-4.
    const double t2 = dt - (af0 + af1 * t1 + af2 * t1 * t1);
    return (af0 + af1 * t2 + af2 * t2 * t2) * CLIGHT;
}

void satantoff(double mjdSun, double jdRotation, const double* rs, const double*, const apcv_t* sat,
    double* offIF, double* offL1, double* offL2)
{
    double rsun[3];
    sunEcef(mjdSun, jdRotation, rsun);
    double ez[3], es[3], ey[3], ex[3], tmp[3];
    const double mrs[3] = { -rs[0], -rs[1], -rs[2] };
    unit(mrs, ez);
    const double ds[3] = { rsun[0] - rs[0], rsun[1] - rs[1], rsun[2] - rs[2] };
    unit(ds, es);
    // This is the normal of the plane through Earth, satellite and Sun. When the three are nearly
    // in line its length drops to AXIS_MIN or less, and the NaN from unit then spreads to all
    // three offsets.
    cross(ez, es, tmp);
    unit(tmp, ey);
    // ey x ez completes the right-handed set and puts x on the Sun's side of the satellite.
    cross(ey, ez, tmp);
    unit(tmp, ex);

    const double* p1 = sat->pco[0];
    const double* p2 = sat->pco[1];
    // The combination is formed in body axes and then rotated once. Offsets of 2.0 and 1.0 m give
    // 2.5457 * 2.0 - 1.5457 * 1.0 = 3.5457 m, outside the range of the inputs.
    const double d[3] = { IF1 * p1[0] - IF2 * p2[0], IF1 * p1[1] - IF2 * p2[1], IF1 * p1[2] - IF2 * p2[2] };
    for (int i = 0; i < 3; ++i) {
        offIF[i] = ex[i] * d[0] + ey[i] * d[1] + ez[i] * d[2];
        offL1[i] = ex[i] * p1[0] + ey[i] * p1[1] + ez[i] * p1[2];
        offL2[i] = ex[i] * p2[0] + ey[i] * p2[1] + ez[i] * p2[2];
    }
}

double windupcorr(const double* rsun, const double* rs, const double* rr, double previous)
{
    // Satellite body axes and the direction satellite -> receiver.
    const double d[3] = { rr[0] - rs[0], rr[1] - rs[1], rr[2] - rs[2] };
    const double nd = norm(d), nrs = norm(rs);
    const double ek[3] = { d[0] / nd, d[1] / nd, d[2] / nd };
    const double ezs[3] = { -rs[0] / nrs, -rs[1] / nrs, -rs[2] / nrs };
    const double sd[3] = { rsun[0] - rs[0], rsun[1] - rs[1], rsun[2] - rs[2] };
    const double nsd = norm(sd);
    const double ess[3] = { sd[0] / nsd, sd[1] / nsd, sd[2] / nsd };
    double eys[3], exs[3];
    cross(ezs, ess, eys);
    const double neys = norm(eys);
    for (double& v : eys)
        v /= neys;
    cross(eys, ezs, exs);

    // Geodetic latitude and longitude of the receiver.
    const double rho2 = rr[0] * rr[0] + rr[1] * rr[1];
    double zk = rr[2];
    // The loop adds to z the distance at which the ellipsoid normal meets the axis, so that zk /
    // rho is the tangent of the geodetic latitude. Near the equatorial plane zk simply stays
    // rr[2].
    if (std::fabs(rr[2]) >= 1e-4) {
        for (int k = 0; k < 100; ++k) {
            const double sinp = zk / std::sqrt(rho2 + zk * zk);
            const double znew = rr[2] + WGS_A * WGS_E2 * sinp / std::sqrt(1.0 - WGS_E2 * sinp * sinp);
            const bool done = std::fabs(znew - zk) < 1e-4;
            zk = znew;
            // A NaN never passes the tolerance test, so it has to end the loop by itself.
            if (done || !(zk == zk)) break;
        }
    }
    double lat, lon;
    // On the rotation axis the longitude is undefined, so it is set to 0 and the latitude to a
    // pole.
    if (rho2 > 1e-12) {
        lat = std::atan(zk / std::sqrt(rho2));
        lon = std::atan2(rr[1], rr[0]);
    } else {
        lat = rr[2] > 0 ? PI / 2 : -PI / 2;
        lon = 0.0;
    }
    const double exr[3] = { -std::sin(lat) * std::cos(lon), -std::sin(lat) * std::sin(lon), std::cos(lat) };
    const double eyr[3] = { std::sin(lon), -std::cos(lon), 0.0 };

    // Effective dipoles of the satellite and receiver antennas.
    double eks[3], ekr[3];
    cross(ek, eys, eks);
    cross(ek, eyr, ekr);
    const double kxs = dot(ek, exs), kxr = dot(ek, exr);
    double ds[3], dr[3];
    for (int i = 0; i < 3; ++i) {
        // The opposite signs of eks and ekr belong to eys and to the west-pointing eyr. With ek
        // along ezs and straight down at the receiver, the terms add up to ds = 2 exs and dr = 2
        // exr; a flipped sign would cancel them.
        ds[i] = exs[i] - ek[i] * kxs - eks[i];
        dr[i] = exr[i] - ek[i] * kxr + ekr[i];
    }
    double cosp = dot(ds, dr) / (norm(ds) * norm(dr));
    // Rounding can push the cosine of nearly parallel dipoles just past 1, where acos would return
    // NaN.
    if (cosp < -1.0) cosp = -1.0;
    if (cosp > 1.0) cosp = 1.0;
    double ph = std::acos(cosp) / (2.0 * PI);
    double dsxdr[3];
    cross(ds, dr, dsxdr);
    // acos gives only 0 to 0.5 cycle; the triple product with the line of sight supplies the sense
    // of rotation.
    if (dot(ek, dsxdr) < 0.0) ph = -ph;
    // With ph = 0.2 and previous = 2.9, floor(3.2) = 3 and the result is 3.2 cycles.
    return ph + std::floor(previous - ph + 0.5);
}

double interpapv(const double* table, double zenith, double azimuth)
{
    // Non-finite angles must stop here, because converting them to int further down is undefined.
    if (!std::isfinite(zenith) || !std::isfinite(azimuth)) return GNSS_NAN;
    constexpr int ROWS = 19; // zenith 0..90 by 5
    constexpr int LAST_ROW = 17; // last row that starts an interval
    constexpr int LAST_COL = 71; // last azimuth column that starts an interval
    double az = azimuth - 360.0 * std::floor(azimuth / 360.0);
    if (az >= 360.0) az -= 360.0; // a tiny negative azimuth rounds to 360
    int z;
    double e;
    if (zenith < 0) {
        z = 0;
        e = 0.0;
    } else if (zenith > 89.999) {
        z = LAST_ROW;
        // This is the weight at zenith 89.999, where 89.999 / 5 = 17.9998, so the value joins on
        // smoothly and z + 1 stays on the last row.
        e = 0.9998000000000005;
    } else {
        z = static_cast<int>(std::floor(zenith / 5.0));
        e = zenith / 5.0 - z;
        if (z > LAST_ROW) return 0.0;
    }
    // Azimuth -3 wraps to 357, which gives column 71 with b = 0.4; column 72 closes the circle at
    // 360 degrees. Zenith 12 gives row 2 with e = 0.4.
    const int a = static_cast<int>(std::floor(az / 5.0));
    const double b = az / 5.0 - a;
    if (a > LAST_COL) return 0.0;
    auto V = [&](int col, int row) { return table[ROWS * col + row]; };
    return (1 - b) * (1 - e) * V(a, z) + b * (1 - e) * V(a + 1, z) + (1 - b) * e * V(a, z + 1)
        + b * e * V(a + 1, z + 1);
}

} // namespace v2
} // namespace pnt
