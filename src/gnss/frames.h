// WGS-84 coordinate frames: ECEF <-> geodetic, local east-north-up, the
// radial/along-track/cross-track orbit frame, elementary rotations, ranges,
// great-circle distances and a seven-parameter datum shift.
//
// Positions are arrays of three doubles: ECEF x, y, z in metres; latitude,
// longitude, ellipsoidal height; or east, north, up. Matrices are nine doubles,
// row-major. Functions named *lla use degrees, *llh, the ENU functions and
// the matrices use radians. All functions are stateless and re-entrant.
#pragma once

#include <cmath>

template <typename T> struct vec3_t {
    T x;
    T y;
    T z;

    // True when at least one component is a number other than zero; zeros and
    // NaNs both count as unset.
    bool any() const
    {
        if (x == x && x != 0) return true;
        if (y == y && y != 0) return true;
        if (z == z && z != 0) return true;
        return false;
    }
};

// ECEF-to-geodetic methods of xyz2llh.
enum llh_method_t { LLH_ITERATIVE = 0, LLH_NEWTON = 1, LLH_FERRARI = 2 };

namespace wgs84 {
constexpr double a = 6378137.0; // semi-major axis, m
constexpr double e2 = 0.00669437999014; // first eccentricity squared
constexpr double b = 6356752.314245179; // semi-minor axis, m
constexpr double ep2 = 0.0067394967422751; // second eccentricity squared
constexpr double omega = 7.2921151467e-5; // Earth rotation rate, rad/s
constexpr double c = 299792458.0; // speed of light, m/s
constexpr double meanRadius = 6371009.0; // mean Earth radius of lldistm, m
} // namespace wgs84

// Geodetic latitude, longitude in degrees (longitude in [0, 360)) and height
// by one Bowring step.
void xyz2lla(double x, double y, double z, double* lat, double* lon, double* h);
void xyz2lla(const double* xyz, double* lla);
// ECEF from latitude, longitude in degrees and height.
void lla2xyz(const double* lla, double* xyz);
// Latitude, longitude (radians) and height; maxIterations bounds LLH_ITERATIVE only.
void xyz2llh(const double* xyz, double* llh, llh_method_t method, int maxIterations);
void xyz2llh_newton(const double* xyz, double* llh);
void xyz2llh_ferrari(const double* xyz, double* llh);
// ECEF from latitude, longitude (radians) and height.
void llh2xyz(const double* llh, double* xyz);

// ENU components of an ECEF difference at (lat, lon) in radians, and back.
void xyz2enu2(const double* dxyz, double lat, double lon, double* enu);
void xyz2enu2(const double* dxyz, const double* latlon, double* enu);
void enu2xyz2(const double* enu, double lat, double lon, double* dxyz);
void enu2xyz2(const double* enu, const double* latlon, double* dxyz);
// ENU of xyz - ref at the geodetic position of ref; ref plus the ECEF difference of enu.
void xyz2enu(const double* xyz, const double* ref, double* enu);
void enu2xyz(const double* enu, const double* ref, double* xyz);
// ECEF-to-ENU rotation matrix at xyz (rows east, north, up).
void ecef2enum(const double* xyz, double* R);
// ENU components of a - b at the geodetic position of a.
void ecef2enu(const double* a, const double* b, double* enu);
// Rotation ECEF -> radial, along-track, cross-track. Option 'r' (any case)
// builds from the radial direction, any other from the velocity.
void racframe(const double* pos, const double* vel, double* R, char option);
// Elementary rotation; angle in radians when unit is 'r', else in degrees.
// axis 1: about y, axis 2: about z, otherwise about x.
void rotatem(double* R, double angle, int axis, char unit);
// Geometric range in metres, with the Sagnac term when |sat| >= a.
double geodist(const double* sat, const double* rcv);
// Great-circle distance in metres between two places in degrees; the
// flat-earth distance into *flat when flat is not null.
double lldistm(double lat1, double lon1, double lat2, double lon2, double* flat);
double lldistm(const double* p1, double* p2, double* flat);
// Seven-parameter shift; params = [tx, ty, tz (m), s, rx, ry, rz (rad)].
void dynmic2kgd2002(const double* xyz, const double* params, double* out);

// vec3_t forms: forward to the array forms. xyz2enu2 and enu2xyz2 take the
// latitude in latlon.x and the longitude in latlon.y (radians).
void xyz2lla(const vec3_t<double>& in, vec3_t<double>& out);
vec3_t<double> xyz2lla(const vec3_t<double>& in);
void lla2xyz(const vec3_t<double>& in, vec3_t<double>& out);
vec3_t<double> lla2xyz(const vec3_t<double>& in);
void xyz2llh(const vec3_t<double>& in, vec3_t<double>& out, llh_method_t method, int maxIterations);
vec3_t<double> xyz2llh(const vec3_t<double>& in, llh_method_t method, int maxIterations);
void llh2xyz(const vec3_t<double>& in, vec3_t<double>& out);
vec3_t<double> llh2xyz(const vec3_t<double>& in);
void xyz2enu(const vec3_t<double>& xyz, const vec3_t<double>& ref, vec3_t<double>& out);
vec3_t<double> xyz2enu(const vec3_t<double>& xyz, const vec3_t<double>& ref);
void xyz2enu2(const vec3_t<double>& dxyz, const vec3_t<double>& latlon, vec3_t<double>& out);
vec3_t<double> xyz2enu2(const vec3_t<double>& dxyz, const vec3_t<double>& latlon);
void enu2xyz(const vec3_t<double>& enu, const vec3_t<double>& ref, vec3_t<double>& out);
vec3_t<double> enu2xyz(const vec3_t<double>& enu, const vec3_t<double>& ref);
void enu2xyz2(const vec3_t<double>& enu, const vec3_t<double>& latlon, vec3_t<double>& out);
vec3_t<double> enu2xyz2(const vec3_t<double>& enu, const vec3_t<double>& latlon);
void dynmic2kgd2002(const vec3_t<double>& xyz, const double* params, vec3_t<double>& out);
vec3_t<double> dynmic2kgd2002(const vec3_t<double>& xyz, const double* params);
