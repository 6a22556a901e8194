/*
 * Converts positions between earth-centred and geodetic coordinates, turns difference vectors into
 * local or orbital axes, and computes ranges and a datum shift. The array functions hold the
 * arithmetic; the vec3_t forms at the end copy into arrays, call them and copy back. xyz2enu and
 * enu2xyz take the angles of the reference point from xyz2llh_ferrari and leave the rotation to
 * xyz2enu2 and enu2xyz2, whereas ecef2enum and ecef2enu use enuLatitude. No state is kept between
 * calls, but the angle unit differs between the families, so output of an lla function must be
 * converted before it enters an llh or ENU one.
 */
#include "gnss/frames.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace {

constexpr double PI = 3.141592653589793;
constexpr double D2R = PI / 180.0;
constexpr double R2D = 180.0 / PI;

constexpr double a = wgs84::a;
constexpr double b = wgs84::b;
constexpr double e2 = wgs84::e2;
constexpr double e4 = e2 * e2;
constexpr double ep2 = wgs84::ep2;
// Parts from ep2 at the twelfth significant digit. Replacing one by the other can change the last
// digits of the Ferrari latitude.
constexpr double ep2Ferrari = 0.006739496742281132;

// Constants of the Bowring step of xyz2lla.
constexpr double e2lla = 0.0066943799901414;
constexpr double e2a = 42697.6727071805; // e^2 * a
constexpr double ep2b = 42841.311513313565; // e'^2 * b

// Radius of curvature in the prime vertical at latitude phi in radians. It grows from a at the
// equator to a*a/b, about 6399594 m, at the poles.
inline double primeVertical(double phi)
{
    const double s = std::sin(phi);
    return a / std::sqrt(1.0 - e2 * s * s);
}

inline double norm3(const double* v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

inline void cross3(const double* u, const double* v, double* w)
{
    w[0] = u[1] * v[2] - u[2] * v[1];
    w[1] = u[2] * v[0] - u[0] * v[2];
    w[2] = u[0] * v[1] - u[1] * v[0];
}

// Latitude by the fixed-point loop of ecef2enum and ecef2enu. The loop goes on
// only while the latitude grows by more than 1e-6 rad.
double enuLatitude(const double* xyz)
{
    const double p = std::sqrt(xyz[0] * xyz[0] + xyz[1] * xyz[1]);
    const double z = xyz[2];
    // This start is exact for a point on the ellipsoid: with h = 0 the factor in the loop also
    // becomes 1 - e2. The loop body runs at least once, so the result has had one height
    // correction.
    double phi = std::atan(z / (p * (1.0 - e2)));
    for (;;) {
        const double N = primeVertical(phi);
        const double h = p / std::cos(phi) - N;
        const double next = std::atan(z / (p * (1.0 - e2 * N / (N + h))));
        const bool more = next - phi > 1e-6;
        phi = next;
        if (!more) break;
    }
    return phi;
}

inline vec3_t<double> toVec(const double* v)
{
    return vec3_t<double> { v[0], v[1], v[2] };
}

} // namespace

void xyz2lla(double x, double y, double z, double* lat, double* lon, double* h)
{
    const double p = std::sqrt(x * x + y * y);
    // theta is the parametric latitude of Bowring's formula. Its sine and cosine cubes correct z
    // and p in one closed step, so no loop is needed.
    const double theta = std::atan2(z * a, p * b);
    double lambda = std::atan2(y, x);
    const double st = std::sin(theta);
    const double ct = std::cos(theta);
    const double phi = std::atan2(z + ep2b * st * st * st, p - e2a * ct * ct * ct);
    const double sp = std::sin(phi);
    double height = p / std::cos(phi) - a / std::sqrt(1.0 - e2lla * sp * sp);

    // atan2 gives -180 to 180 degrees; subtracting the floored number of turns moves negative
    // values up. For -90 degrees the floor of -0.25 is -1, which gives 270.
    lambda = lambda - 2.0 * PI * std::floor(lambda / (2.0 * PI));
    double latDeg = phi * R2D;
    double lonDeg = lambda * R2D;
    // A longitude a hair below 360 can round to exactly 360 in the wrap; it is
    // the meridian 0. A longitude of exactly 180 (x < 0, y = 0) is kept.
    if (lonDeg >= 360.0) lonDeg = 0.0;

    // Near the polar axis p and cos(phi) both approach zero and their quotient loses its accuracy.
    // The height there is simply the distance beyond the semi-minor axis: |z| = b + 100 gives 100
    // m.
    if (std::fabs(x) < 1.0 && std::fabs(y) < 1.0) height = std::fabs(z) - b;

    *lat = latDeg;
    *lon = lonDeg;
    *h = height;
}

void xyz2lla(const double* xyz, double* lla)
{
    // The coordinates are passed by value, so lla may be the same array as xyz.
    xyz2lla(xyz[0], xyz[1], xyz[2], &lla[0], &lla[1], &lla[2]);
}

void llh2xyz(const double* llh, double* xyz)
{
    const double phi = llh[0];
    const double lambda = llh[1];
    const double h = llh[2];
    const double N = primeVertical(phi);
    const double cp = std::cos(phi);
    xyz[0] = (N + h) * cp * std::cos(lambda);
    xyz[1] = (N + h) * cp * std::sin(lambda);
    // The factor 1 - e2 shortens N to the polar direction; at a pole N * (1 - e2) equals b, so z
    // becomes b + h. Latitude 0, longitude 0 and height 100 give x = 6378237 and y = z = 0.
    xyz[2] = (N * (1.0 - e2) + h) * std::sin(phi);
}

void lla2xyz(const double* lla, double* xyz)
{
    // Just the two angles are scaled; the height is already in metres.
    const double llh[3] = { lla[0] * D2R, lla[1] * D2R, lla[2] };
    llh2xyz(llh, xyz);
}

void xyz2llh_newton(const double* xyz, double* llh)
{
    const double x = xyz[0], y = xyz[1], z = xyz[2];
    const double p2 = x * x + y * y;
    const double f = z * z / (a * a);
    const double g = (1.0 - e2) * f;
    const double q = p2 / (a * a);
    const double l = q + g - e4;
    // k relates the latitude to the position through tan(phi) = z * (1 + k) / p. On the ellipsoid
    // k equals ep2, because 1 + ep2 = 1 / (1 - e2), which makes it a close start for points near
    // the surface.
    double k = ep2;
    // Five Newton steps on a quartic in k, a fixed number with no convergence test.
    for (int i = 0; i < 5; ++i) {
        const double k2 = k * k;
        const double k3 = k2 * k;
        const double F = g * k3 * k + 2.0 * g * k3 + l * k2 - 2.0 * e4 * k - e4;
        const double dF = 4.0 * g * k3 + 6.0 * g * k2 + 2.0 * l * k - 2.0 * e4;
        k = k - F / dF;
    }
    const double p = std::sqrt(p2);
    llh[0] = std::atan2(z * (1.0 + k), p);
    llh[1] = std::atan2(y, x);
    // The factor 1 - k / ep2 carries the sign of the height: zero on the ellipsoid, positive above
    // it where k is smaller, negative just below it.
    llh[2] = a * (1.0 - k / ep2) * std::sqrt(q / ((1.0 + k) * (1.0 + k)) + f);
}

void xyz2llh_ferrari(const double* xyz, double* llh)
{
    const double x = xyz[0], y = xyz[1], z = xyz[2];
    const double p2 = x * x + y * y;
    const double p = std::sqrt(p2);
    const double z2 = z * z;
    // From here to h the quartic is solved in closed form, each value feeding the next. For the
    // point (a, 0, 0), F, c and P are 0, s is 1, k is 3 and Q is 1; then r0 = a, U and V are both
    // a * (1 - e2), and h comes out as 0.
    const double F = 54.0 * b * b * z2;
    const double G = p2 + (1.0 - e2) * z2 - e2 * (a * a - b * b);
    const double c = e4 * F * p2 / (G * G * G);
    const double s = std::cbrt(1.0 + c + std::sqrt(c * c + 2.0 * c));
    const double k = s + 1.0 + 1.0 / s;
    const double P = F / (3.0 * k * k * G * G);
    const double Q = std::sqrt(1.0 + 2.0 * e4 * P);
    // The radicand tends to zero towards the poles and can round below it;
    // zero is its true value there.
    const double rad = a * a / 2.0 * (1.0 + 1.0 / Q) - P * (1.0 - e2) * z2 / (Q * (1.0 + Q)) - P * p2 / 2.0;
    const double r0 = -P * e2 * p / (1.0 + Q) + std::sqrt(std::max(rad, 0.0));
    const double t = p - e2 * r0;
    const double U = std::sqrt(t * t + z2);
    const double V = std::sqrt(t * t + (1.0 - e2) * z2);
    const double h = U * (1.0 - b * b / (a * V));
    const double z0 = b * b * z / (a * V);
    // p is never negative, so atan covers the full latitude range. On the axis the division gives
    // an infinity for nonzero z, and atan turns that into plus or minus 90 degrees.
    llh[0] = std::atan((z + ep2Ferrari * z0) / p);
    // On the polar axis y/x is 0/0; any longitude is right there, take 0.
    double lambda = (x == 0 && y == 0) ? 0.0 : std::atan(y / x);
    // atan(y / x) cannot tell opposite quadrants apart, so points with negative x are moved by
    // half a turn. For x = -1, y = 1 it gives -45 degrees, corrected to 135; for x = -1, y = -1 it
    // gives 45, corrected to -135.
    if (x < 0 && y >= 0)
        lambda += PI;
    else if (x < 0 && y < 0)
        lambda -= PI;
    llh[1] = lambda;
    llh[2] = h;
}

void xyz2llh(const double* xyz, double* llh, llh_method_t method, int maxIterations)
{
    if (method == LLH_NEWTON) {
        xyz2llh_newton(xyz, llh);
        return;
    }
    if (method == LLH_FERRARI) {
        xyz2llh_ferrari(xyz, llh);
        return;
    }
    const double x = xyz[0], y = xyz[1], z = xyz[2];
    const double p = std::sqrt(x * x + y * y);
    double phi = std::atan2(z / p, 0.01);
    double N = primeVertical(phi);
    double h = p / std::cos(phi) - N;
    // The first height is tested against a value near zero, as there is no previous one yet.
    // maxIterations of 0 keeps the first guess, and writing the test in negated form lets a NaN
    // height enter the loop.
    if (!(std::fabs(h + 1e-9) <= 1e-4) && maxIterations != 0) {
        unsigned count = 0;
        for (;;) {
            phi = std::atan2(z / p, 1.0 - e2 * N / (N + h));
            N = primeVertical(phi);
            ++count;
            const double next = p / std::cos(phi) - N;
            // Ends when the height moves by at most 0.1 mm or the bound is reached. A negative
            // maxIterations turns into a very large unsigned bound, which in practice leaves the
            // height test alone to end the loop.
            const bool done = std::fabs(next - h) <= 1e-4 || count >= static_cast<unsigned>(maxIterations);
            h = next;
            if (done) break;
        }
    }
    llh[0] = phi;
    llh[1] = std::atan2(y, x);
    llh[2] = h;
}

void xyz2enu2(const double* dxyz, double lat, double lon, double* enu)
{
    const double sl = std::sin(lon), cl = std::cos(lon);
    const double sp = std::sin(lat), cp = std::cos(lat);
    // Copying the input first allows enu and dxyz to be the same array. At latitude 0 and
    // longitude 0, the difference (1, 2, 3) gives east 2, north 3, up 1.
    const double dx = dxyz[0], dy = dxyz[1], dz = dxyz[2];
    enu[0] = -sl * dx + cl * dy;
    enu[1] = -sp * cl * dx - sp * sl * dy + cp * dz;
    enu[2] = cp * cl * dx + cp * sl * dy + sp * dz;
}

void xyz2enu2(const double* dxyz, const double* latlon, double* enu)
{
    xyz2enu2(dxyz, latlon[0], latlon[1], enu);
}

void enu2xyz2(const double* enu, double lat, double lon, double* dxyz)
{
    const double sl = std::sin(lon), cl = std::cos(lon);
    const double sp = std::sin(lat), cp = std::cos(lat);
    const double e = enu[0], n = enu[1], u = enu[2];
    // Applies the transpose of the matrix in xyz2enu2, which is its inverse because the matrix is
    // a pure rotation. At latitude 0 and longitude 0, (2, 3, 1) returns to (1, 2, 3).
    dxyz[0] = -sl * e - sp * cl * n + cp * cl * u;
    dxyz[1] = cl * e - sp * sl * n + cp * sl * u;
    dxyz[2] = cp * n + sp * u;
}

void enu2xyz2(const double* enu, const double* latlon, double* dxyz)
{
    enu2xyz2(enu, latlon[0], latlon[1], dxyz);
}

void xyz2enu(const double* xyz, const double* ref, double* enu)
{
    double llh[3];
    xyz2llh_ferrari(ref, llh);
    const double d[3] = { xyz[0] - ref[0], xyz[1] - ref[1], xyz[2] - ref[2] };
    xyz2enu2(d, llh[0], llh[1], enu);
}

void enu2xyz(const double* enu, const double* ref, double* xyz)
{
    double llh[3];
    // The angles come from the same method as in xyz2enu, so with the same ref the two functions
    // undo each other up to rounding.
    xyz2llh_ferrari(ref, llh);
    double d[3];
    enu2xyz2(enu, llh[0], llh[1], d);
    xyz[0] = ref[0] + d[0];
    xyz[1] = ref[1] + d[1];
    xyz[2] = ref[2] + d[2];
}

void ecef2enum(const double* xyz, double* R)
{
    const double lambda = std::atan2(xyz[1], xyz[0]);
    const double phi = enuLatitude(xyz);
    const double sl = std::sin(lambda), cl = std::cos(lambda);
    const double sp = std::sin(phi), cp = std::cos(phi);
    R[0] = -sl;
    R[1] = cl;
    // East is tangent to the circle of latitude and so has no z component. The nine elements are
    // the coefficients that xyz2enu2 applies.
    R[2] = 0.0;
    R[3] = -sp * cl;
    R[4] = -sp * sl;
    R[5] = cp;
    R[6] = cp * cl;
    R[7] = cp * sl;
    R[8] = sp;
}

void ecef2enu(const double* a_, const double* b_, double* enu)
{
    const double phi = enuLatitude(a_);
    const double lambda = std::atan2(a_[1], a_[0]);
    // The vector points from b_ to a_ while the axes belong to a_, so a target b_ above an
    // observer a_ has a negative up component.
    const double d[3] = { a_[0] - b_[0], a_[1] - b_[1], a_[2] - b_[2] };
    xyz2enu2(d, phi, lambda, enu);
}

void racframe(const double* pos, const double* vel, double* R, char option)
{
    double cr[3];
    // The cross-track axis is the orbit normal. pos and vel must be nonzero and not parallel, or
    // ncr is 0 and the division gives no usable axis. R must not overlap pos or vel, as r3 is
    // written before their last use.
    cross3(pos, vel, cr);
    const double ncr = norm3(cr);
    double* r1 = R;
    double* r2 = R + 3;
    double* r3 = R + 6;
    for (int i = 0; i < 3; ++i)
        r3[i] = cr[i] / ncr;
    if (std::tolower(static_cast<unsigned char>(option)) == 'r') {
        const double np = norm3(pos);
        for (int i = 0; i < 3; ++i)
            r1[i] = pos[i] / np;
        // Cross-track times radial completes a right-handed set. The along-track axis thus departs
        // from the velocity whenever pos and vel are not perpendicular. With pos on x and vel on
        // y, R is the identity.
        cross3(r3, r1, r2);
    } else {
        const double nv = norm3(vel);
        for (int i = 0; i < 3; ++i)
            r2[i] = vel[i] / nv;
        // Here along-track is exactly the velocity direction, and the radial axis is what gives
        // way when pos and vel are not perpendicular.
        cross3(r2, r3, r1);
    }
}

void rotatem(double* R, double angle, int axis, char unit)
{
    // The unit test is case-sensitive: 'R' is taken as degrees.
    const double alpha = unit == 'r' ? angle : angle * PI / 180.0;
    const double c = std::cos(alpha), s = std::sin(alpha);
    // Indices 0, 4 and 8 are the diagonal, so this is the identity; the branches below overwrite
    // four elements. The signs turn the axes rather than the vector: 90 degrees about z takes (1,
    // 0, 0) to (0, -1, 0).
    for (int i = 0; i < 9; ++i)
        R[i] = (i % 4 == 0) ? 1.0 : 0.0;
    if (axis == 1) {
        R[0] = c;
        R[2] = -s;
        R[6] = s;
        R[8] = c;
    } else if (axis == 2) {
        R[0] = c;
        R[1] = s;
        R[3] = -s;
        R[4] = c;
    } else {
        R[4] = c;
        R[5] = s;
        R[7] = -s;
        R[8] = c;
    }
}

double geodist(const double* sat, const double* rcv)
{
    const double d[3] = { sat[0] - rcv[0], sat[1] - rcv[1], sat[2] - rcv[2] };
    double rho = norm3(d);
    // The Sagnac term accounts for the earth's rotation during signal travel and can have either
    // sign. For sat (26560000, 0, 0) and rcv (0, 6378137, 0) it adds about 41 m. A sat vector
    // shorter than a gets the plain distance.
    if (norm3(sat) >= a) rho += wgs84::omega * (sat[0] * rcv[1] - sat[1] * rcv[0]) / wgs84::c;
    return rho;
}

double lldistm(double lat1, double lon1, double lat2, double lon2, double* flat)
{
    const double p1 = lat1 * D2R, p2 = lat2 * D2R;
    const double dphi = p2 - p1;
    const double dlambda = (lon2 - lon1) * D2R;
    const double s1 = std::sin(dphi / 2.0), s2 = std::sin(dlambda / 2.0);
    // The squared sines make the haversine independent of sign and full turns: longitudes 179 and
    // -179 count as 2 degrees apart. One degree along a meridian gives about 111195 m.
    const double hav = s1 * s1 + std::cos(p1) * std::cos(p2) * s2 * s2;
    const double R = wgs84::meanRadius;
    const double dist = 2.0 * R * std::atan2(std::sqrt(hav), std::sqrt(1.0 - hav));
    if (flat) {
        // Scales the longitude difference by the cosine of the mean latitude, since meridians draw
        // together towards the poles.
        const double m = std::cos((p1 + p2) / 2.0) * dlambda;
        *flat = R * std::sqrt(dphi * dphi + m * m);
    }
    return dist;
}

double lldistm(const double* p1, double* p2, double* flat)
{
    // Uses latitude and longitude alone; p2 is not modified.
    return lldistm(p1[0], p1[1], p2[0], p2[1], flat);
}

void dynmic2kgd2002(const double* xyz, const double* params, double* out)
{
    const double x = xyz[0], y = xyz[1], z = xyz[2];
    const double tx = params[0], ty = params[1], tz = params[2], s = params[3];
    const double rx = params[4], ry = params[5], rz = params[6];
    // Adds the translation, s times the position and the cross product of the rotation vector with
    // the position, a linear form that holds for small angles. s is a plain fraction: 1e-6 moves a
    // coordinate of 6378137 m by about 6.4 m. Zero parameters return the input.
    out[0] = x + tx + s * x - rz * y + ry * z;
    out[1] = y + ty + rz * x + s * y - rx * z;
    out[2] = z + tz - ry * x + rx * y + s * z;
}

// vec3_t forms.

void xyz2lla(const vec3_t<double>& in, vec3_t<double>& out)
{
    // The input is copied before out is assigned, so in and out may be the same object. The other
    // vec3_t forms with an out parameter keep this order.
    const double v[3] = { in.x, in.y, in.z };
    double r[3];
    xyz2lla(v, r);
    out = toVec(r);
}

vec3_t<double> xyz2lla(const vec3_t<double>& in)
{
    vec3_t<double> out;
    xyz2lla(in, out);
    return out;
}

void lla2xyz(const vec3_t<double>& in, vec3_t<double>& out)
{
    const double v[3] = { in.x, in.y, in.z };
    double r[3];
    lla2xyz(v, r);
    out = toVec(r);
}

vec3_t<double> lla2xyz(const vec3_t<double>& in)
{
    vec3_t<double> out;
    lla2xyz(in, out);
    return out;
}

void xyz2llh(const vec3_t<double>& in, vec3_t<double>& out, llh_method_t method, int maxIterations)
{
    const double v[3] = { in.x, in.y, in.z };
    double r[3];
    xyz2llh(v, r, method, maxIterations);
    out = toVec(r);
}

vec3_t<double> xyz2llh(const vec3_t<double>& in, llh_method_t method, int maxIterations)
{
    vec3_t<double> out;
    xyz2llh(in, out, method, maxIterations);
    return out;
}

void llh2xyz(const vec3_t<double>& in, vec3_t<double>& out)
{
    const double v[3] = { in.x, in.y, in.z };
    double r[3];
    llh2xyz(v, r);
    out = toVec(r);
}

vec3_t<double> llh2xyz(const vec3_t<double>& in)
{
    vec3_t<double> out;
    llh2xyz(in, out);
    return out;
}

void xyz2enu(const vec3_t<double>& xyz, const vec3_t<double>& ref, vec3_t<double>& out)
{
    // Both inputs are copied before out is written, so out may be xyz or ref.
    const double v[3] = { xyz.x, xyz.y, xyz.z };
    const double r0[3] = { ref.x, ref.y, ref.z };
    double r[3];
    xyz2enu(v, r0, r);
    out = toVec(r);
}

vec3_t<double> xyz2enu(const vec3_t<double>& xyz, const vec3_t<double>& ref)
{
    vec3_t<double> out;
    xyz2enu(xyz, ref, out);
    return out;
}

void xyz2enu2(const vec3_t<double>& dxyz, const vec3_t<double>& latlon, vec3_t<double>& out)
{
    const double v[3] = { dxyz.x, dxyz.y, dxyz.z };
    double r[3];
    // latlon.z is ignored, so a full result of xyz2llh can be passed directly.
    xyz2enu2(v, latlon.x, latlon.y, r);
    out = toVec(r);
}

vec3_t<double> xyz2enu2(const vec3_t<double>& dxyz, const vec3_t<double>& latlon)
{
    vec3_t<double> out;
    xyz2enu2(dxyz, latlon, out);
    return out;
}

void enu2xyz(const vec3_t<double>& enu, const vec3_t<double>& ref, vec3_t<double>& out)
{
    const double v[3] = { enu.x, enu.y, enu.z };
    const double r0[3] = { ref.x, ref.y, ref.z };
    double r[3];
    enu2xyz(v, r0, r);
    out = toVec(r);
}

vec3_t<double> enu2xyz(const vec3_t<double>& enu, const vec3_t<double>& ref)
{
    vec3_t<double> out;
    enu2xyz(enu, ref, out);
    return out;
}

void enu2xyz2(const vec3_t<double>& enu, const vec3_t<double>& latlon, vec3_t<double>& out)
{
    const double v[3] = { enu.x, enu.y, enu.z };
    double r[3];
    enu2xyz2(v, latlon.x, latlon.y, r);
    out = toVec(r);
}

vec3_t<double> enu2xyz2(const vec3_t<double>& enu, const vec3_t<double>& latlon)
{
    vec3_t<double> out;
    enu2xyz2(enu, latlon, out);
    return out;
}

void dynmic2kgd2002(const vec3_t<double>& xyz, const double* params, vec3_t<double>& out)
{
    // params stays a plain array of seven values even in this form.
    const double v[3] = { xyz.x, xyz.y, xyz.z };
    double r[3];
    dynmic2kgd2002(v, params, r);
    out = toVec(r);
}

vec3_t<double> dynmic2kgd2002(const vec3_t<double>& xyz, const double* params)
{
    vec3_t<double> out;
    dynmic2kgd2002(xyz, params, out);
    return out;
}
