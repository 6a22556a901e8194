// Physical models of the scenario simulator, written from the published
// physics and kept apart from the program's own orbit, frame, tide, atmosphere
// and wind-up code, so that a fault in the program shows up as a difference
// instead of cancelling out.
//
// Units: ECEF metres on WGS-84, seconds, radians unless a name says degrees.
// Times are GPS seconds of week of one fixed week (the simulator never
// crosses a week), which keeps 1e-10 s of resolution.
#pragma once

#include "gnssdef.h"

#include <array>
#include <cmath>
#include <cstdint>

namespace kerlon::test::sim {

constexpr double kC = 299792458.0; // m/s
constexpr double kF1 = 1575.42e6, kF2 = 1227.60e6; // Hz
constexpr double kLambda1 = kC / kF1, kLambda2 = kC / kF2; // m
constexpr double kGamma = (kF1 / kF2) * (kF1 / kF2); // L2/L1 ionosphere ratio, 1.6469...
constexpr double kMetresPerTecu = 40.3e16 / (kF1 * kF1); // L1 group delay of 1 TECU, m
constexpr double kGmBroadcast = 3.986005e14; // m^3/s^2, the value of IS-GPS-200
constexpr double kGmEarth = 3.986004418e14; // m^3/s^2
constexpr double kOmegaEarth = 7.2921151467e-5; // rad/s
constexpr double kWgsA = 6378137.0, kWgsF = 1.0 / 298.257223563;
constexpr double kWgsE2 = kWgsF * (2.0 - kWgsF);
constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr int kGpsWeek2021_04_28 = 2155; // the GPS week of the bundled broadcast file

using Vec3 = std::array<double, 3>;

inline Vec3 operator+(const Vec3& a, const Vec3& b)
{
    return { a[0] + b[0], a[1] + b[1], a[2] + b[2] };
}
inline Vec3 operator-(const Vec3& a, const Vec3& b)
{
    return { a[0] - b[0], a[1] - b[1], a[2] - b[2] };
}
inline Vec3 operator*(double s, const Vec3& a)
{
    return { s * a[0], s * a[1], s * a[2] };
}
inline double dot(const Vec3& a, const Vec3& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
inline Vec3 cross(const Vec3& a, const Vec3& b)
{
    return { a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0] };
}
inline double norm(const Vec3& a)
{
    return std::sqrt(dot(a, a));
}
inline Vec3 unit(const Vec3& a)
{
    return (1.0 / norm(a)) * a;
}

// Rotation of a position given in the Earth-fixed frame of time t - tau into
// the Earth-fixed frame of time t (the Earth turned by omega * tau meanwhile).
Vec3 earthRotated(const Vec3& r, double tau);

// ---- Ellipsoid ----------------------------------------------------------
Vec3 geodeticToEcef(double lat, double lon, double h);
void ecefToGeodetic(const Vec3& r, double& lat, double& lon, double& h);
// East, north and up unit vectors of a geodetic latitude and longitude.
void enuAxes(double lat, double lon, Vec3& e, Vec3& n, Vec3& u);
// Elevation and azimuth (rad) of a target seen from r, about the ellipsoid
// normal (geodetic) or about the radius vector (geocentric).
void elevationAzimuth(const Vec3& r, const Vec3& target, bool geocentric, double& el, double& az);

// ---- Time ---------------------------------------------------------------
struct Calendar {
    int year, month, day, hour, minute;
    double second;
};
Calendar gpsToCalendar(int week, double tow);
// Inverse of gpsToCalendar for a date of the given GPS week: second of week.
double calendarToTow(int week, const Calendar& c);
double gpsToMjd(int week, double tow); // MJD in the GPS time scale
// Greenwich mean sidereal angle (rad) of a UT1 modified Julian date.
double gmst(double mjdUt1);

// ---- Broadcast orbit and clock (IS-GPS-200) ------------------------------
struct BroadcastState {
    Vec3 pos; // ECEF at time t, m
    Vec3 vel; // Earth-fixed velocity, m/s
    double clock; // satellite clock offset incl. the relativistic term, s (no group delay)
    double relativity; // the relativistic term alone, s
    double relativityRv; // the same term as -2 pos.vel / c^2 (radius rate of the harmonic terms included), s
};
// How the eccentric anomaly E is solved from M = E - e sin E: to convergence,
// or by exactly five fixed-point steps E <- M + e sin E from E = M (the
// engine's broadcast state function; up to a few millimetres off for the
// larger eccentricities).
enum class KeplerSolve { Converged, FiveFixedPointSteps };
// The ephemeris evaluated at GPS second of week t (no light time, no rotation).
BroadcastState evalBroadcast(const _gnss_ephemeris& e, double t, KeplerSolve solve = KeplerSolve::Converged);

// ---- Sun, Moon and the solid Earth tide ---------------------------------
// Low-precision Sun and Moon positions, ECEF metres, at a UTC MJD (UT1 = UTC).
Vec3 sunEcef(double mjdUtc);
Vec3 moonEcef(double mjdUtc);
// Solid Earth tide displacement (IERS conventions, step 1: degree 2 and 3
// in-phase terms with the latitude-dependent Love and Shida numbers).
Vec3 solidTide(const Vec3& station, const Vec3& sun, const Vec3& moon);

// The engine's models (conventions mode, support/simulator/tide.cpp): its
// low-precision Sun and Moon series (ECEF at a UT1 = UTC modified Julian
// date) and the complete IERS Conventions (2010) displacement (step 1 with
// the latitude dependence and out-of-phase terms, step 2 of the diurnal and
// long-period bands) with those bodies, at GPS week and second of week.
Vec3 sunEcefConventions(double mjdUt1);
Vec3 moonEcefConventions(double mjdUt1);
Vec3 solidTideConventions(const Vec3& station, int week, double tow, int leapGpsUtc);

// ---- Troposphere --------------------------------------------------------
// Standard-atmosphere pressure (hPa) at ellipsoidal height h.
double standardPressure(double h);
// Saastamoinen zenith hydrostatic delay (m) for pressure P (hPa).
double zenithHydrostatic(double P, double lat, double h);
// Niell hydrostatic and wet mapping functions at elevation el.
void niellMapping(double mjd, double lat, double h, double el, double& mh, double& mw);

// Global Mapping Function (Boehm et al. 2006): hydrostatic (with height
// correction) and wet mapping at elevation el for an ellipsoidal latitude,
// longitude and height.
void gmfMapping(double mjd, double lat, double lon, double h, double el, double& mh, double& mw);

// ---- Ionosphere ---------------------------------------------------------
constexpr double kShellHeight = 350e3; // m
constexpr double kShellEarthRadius = 6371e3; // m
// Ionospheric pierce point of a single-layer shell and the slant factor.
void piercePoint(double lat, double lon, double el, double az, double& ipLat, double& ipLon, double& slant);

// ---- Propagation --------------------------------------------------------
// Gravitational (Shapiro) path delay, m.
double shapiroDelay(const Vec3& sat, const Vec3& rcv);
// Carrier-phase wind-up fraction (cycles, in [-0.5, 0.5]) of a right-hand
// circularly polarised signal between a satellite in nominal yaw-steering
// attitude and a receiver antenna pointing north.
double windupFraction(const Vec3& sat, const Vec3& rcv, const Vec3& sun);

// The value a correction takes after a round trip through a message field of
// the given resolution.
inline double quantised(double v, double scale)
{
    return static_cast<double>(std::llround(v / scale)) * scale;
}

// ---- Random numbers -----------------------------------------------------
// Counter-based generator: each key gives its own reproducible stream, so the
// noise of one observation does not depend on the order of generation.
class Random {
public:
    Random(uint64_t seed, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0);
    uint64_t next();
    double uniform(); // [0, 1)
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    double normal(); // mean 0, sigma 1
    // An integer in [lo, hi].
    long long integer(long long lo, long long hi);

private:
    uint64_t m_state;
};

} // namespace kerlon::test::sim
