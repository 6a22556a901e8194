/*
 * Works out distances, bearings, positions and areas on a sphere from inputs in degrees. The
 * formulas run in radians, and computed positions and bearings go back through the wrap functions.
 * Great-circle work builds on haversine and bearing, the track distances on crossTrack, and the
 * rhumb-line functions on mercator and shorterWay. Nothing is kept between calls, so their order
 * is free.
 */
#include "gnss/spherical.h"

#include "gnssdef.h"
#include "quorra/assert.h"

#include <cmath>

namespace geo {
namespace {

constexpr double PI = 3.141592653589793;
constexpr double D2R = PI / 180.0;
constexpr double R2D = 180.0 / PI;
constexpr double EPS = 2.2204e-16;

// Floor remainder, always in [0, p).
double mod(double a, double p)
{
    return a - p * std::floor(a / p);
}

// Rounding can lift a cosine just above 1, as for coincident positions, and acos would then return
// NaN. A NaN argument fails both comparisons and passes through.
double clamp1(double x)
{
    return x < -1.0 ? -1.0 : (x > 1.0 ? 1.0 : x);
}

// Haversine central angle (rad) between two positions given in radians.
double haversine(double p1, double l1, double p2, double l2)
{
    const double dp = p2 - p1, dl = l2 - l1;
    const double a = std::sin(dp / 2) * std::sin(dp / 2)
        + std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
    return 2 * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

void setUnset(double& a, double& b)
{
    a = b = GNSS_NAN;
}

} // namespace

// Doubles from 1 up lie at least 2.220446e-16 apart, just over EPS, so from a magnitude of 1
// degree this is exact equality. Longitudes are not wrapped first: -180 and 180 count as
// different.
bool equal(double lat1, double lon1, double lat2, double lon2)
{
    return std::fabs(lat1 - lat2) < EPS && std::fabs(lon1 - lon2) < EPS;
}

// The absolute value turns the angle back at each pole: 100 gives |10 - 180| - 90 = 80.
double wrap90(double x)
{
    return std::fabs(mod(x - 90, 360) - 180) - 90;
}
double wrap180(double x)
{
    return mod(x - 180, 360) - 180;
}
double wrap360(double x)
{
    return (x >= 0 && x <= 360) ? x : mod(x, 360);
}

double distance(double lat1, double lon1, double lat2, double lon2, char method, double radius)
{
    const double p1 = lat1 * D2R, p2 = lat2 * D2R, dl = (lon2 - lon1) * D2R;
    double c;
    if (method == 's') {
        c = std::acos(clamp1(std::sin(p1) * std::sin(p2) + std::cos(p1) * std::cos(p2) * std::cos(dl)));
    } else if (method == 'e') {
        const double x = dl * std::cos((p1 + p2) / 2), y = p2 - p1;
        c = std::sqrt(x * x + y * y);
    } else {
        c = haversine(p1, lon1 * D2R, p2, lon2 * D2R);
    }
    return radius * c;
}

double distance(const double* p1, const double* p2, char method, double radius)
{
    return distance(p1[0], p1[1], p2[0], p2[1], method, radius);
}

double bearing(double lat1, double lon1, double lat2, double lon2)
{
    const double p1 = lat1 * D2R, p2 = lat2 * D2R, dl = (lon2 - lon1) * D2R;
    const double y = std::sin(dl) * std::cos(p2);
    const double x = std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl);
    return wrap360(std::atan2(y, x) * R2D);
}

double bearing(const double* p1, const double* p2)
{
    return bearing(p1[0], p1[1], p2[0], p2[1]);
}

// Turns the bearing of the way back around: from (0, 0) to (0, 90) that is 270, and 270 + 180
// wraps to 90.
double finalbearing(double lat1, double lon1, double lat2, double lon2)
{
    return wrap360(bearing(lat2, lon2, lat1, lon1) + 180);
}

// Adds the unit vectors of both positions, with longitude counted from position 1; the sum points
// at the midpoint. For (0, 0) and (0, 90), bx is 0 and by is 1, so the longitude is atan2(1, 1) =
// 45.
void midpoint(double lat1, double lon1, double lat2, double lon2, double& lat, double& lon)
{
    const double p1 = lat1 * D2R, p2 = lat2 * D2R, l1 = lon1 * D2R, dl = (lon2 - lon1) * D2R;
    const double bx = std::cos(p2) * std::cos(dl), by = std::cos(p2) * std::sin(dl);
    const double pm = std::atan2(
        std::sin(p1) + std::sin(p2), std::sqrt((std::cos(p1) + bx) * (std::cos(p1) + bx) + by * by));
    const double lm = l1 + std::atan2(by, std::cos(p1) + bx);
    lat = wrap90(pm * R2D);
    lon = wrap180(lm * R2D);
}

void midpoint(const double* p1, const double* p2, double* out)
{
    midpoint(p1[0], p1[1], p2[0], p2[1], out[0], out[1]);
}

void intermediatepoint(
    double lat1, double lon1, double lat2, double lon2, double alpha, double& lat, double& lon)
{
    QASSERT(alpha>=0. && alpha<=1.);
    if (alpha == 0) {
        lat = lat1;
        lon = lon1;
        return;
    }
    if (alpha == 1) {
        lat = lat2;
        lon = lon2;
        return;
    }
    const double p1 = lat1 * D2R, l1 = lon1 * D2R, p2 = lat2 * D2R, l2 = lon2 * D2R;
    const double d = haversine(p1, l1, p2, l2);
    if (std::sin(d) == 0) { // coincident (or antipodal) positions: no unique path
        if (equal(lat1, lon1, lat2, lon2)) {
            lat = lat1;
            lon = lon1;
        } else {
            setUnset(lat, lon);
        }
        return;
    }
    // Weights of the two unit vectors. Halfway along a 90 degree path both are sin(45) / sin(90) =
    // 0.7071, and the weighted sum again has length 1.
    const double a = std::sin((1 - alpha) * d) / std::sin(d), b = std::sin(alpha * d) / std::sin(d);
    const double x = a * std::cos(p1) * std::cos(l1) + b * std::cos(p2) * std::cos(l2);
    const double y = a * std::cos(p1) * std::sin(l1) + b * std::cos(p2) * std::sin(l2);
    const double z = a * std::sin(p1) + b * std::sin(p2);
    lat = wrap90(std::atan2(z, std::sqrt(x * x + y * y)) * R2D);
    lon = wrap180(std::atan2(y, x) * R2D);
}

void intermediatepoint(const double* p1, const double* p2, double alpha, double* out)
{
    intermediatepoint(p1[0], p1[1], p2[0], p2[1], alpha, out[0], out[1]);
}

void destinationpoint(
    double lat, double lon, double brg, double dist, double& lat2, double& lon2, double radius)
{
    const double d = dist / radius, t = brg * D2R, p1 = lat * D2R, l1 = lon * D2R;
    const double p2
        = std::asin(clamp1(std::sin(p1) * std::cos(d) + std::cos(p1) * std::sin(d) * std::cos(t)));
    const double l2 = l1
        + std::atan2(std::sin(t) * std::sin(d) * std::cos(p1), std::cos(d) - std::sin(p1) * std::sin(p2));
    lat2 = wrap90(p2 * R2D);
    lon2 = wrap180(l2 * R2D);
}

// Solves the spherical triangle of the two positions and the crossing: its angles at both
// positions give the distance d13 from position 1, and the crossing is then the destination
// reached along bearing1.
void intersection(double lat1, double lon1, double bearing1, double lat2, double lon2, double bearing2,
    double& lat, double& lon)
{
    const double p1 = lat1 * D2R, l1 = lon1 * D2R, p2 = lat2 * D2R, l2 = lon2 * D2R;
    const double t1 = bearing1 * D2R, t2 = bearing2 * D2R;
    const double dp = p2 - p1, dl = l2 - l1;
    const double d12 = 2
        * std::asin(std::sqrt(std::sin(dp / 2) * std::sin(dp / 2)
            + std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2)));
    if (std::fabs(d12) < EPS) {
        lat = lat1;
        lon = lon1;
        return;
    }
    const double ta
        = std::acos(clamp1((std::sin(p2) - std::sin(p1) * std::cos(d12)) / (std::sin(d12) * std::cos(p1))));
    const double tb
        = std::acos(clamp1((std::sin(p1) - std::sin(p2) * std::cos(d12)) / (std::sin(d12) * std::cos(p2))));
    // acos loses the sense of the bearing. When position 2 lies east, the bearing towards it is in
    // 0 to 180 and the one back in 180 to 360; otherwise the reverse.
    double t12, t21;
    if (std::sin(l2 - l1) > 0) {
        t12 = ta;
        t21 = 2 * PI - tb;
    } else {
        t12 = 2 * PI - ta;
        t21 = tb;
    }
    const double a1 = t1 - t12, a2 = t21 - t2;
    // Both sines zero means both paths run along the circle through the two positions; a negative
    // product means they leave it on opposite sides.
    if ((std::sin(a1) == 0 && std::sin(a2) == 0) || std::sin(a1) * std::sin(a2) < 0) {
        setUnset(lat, lon);
        return;
    }
    const double cosa3 = -std::cos(a1) * std::cos(a2) + std::sin(a1) * std::sin(a2) * std::cos(d12);
    const double d13
        = std::atan2(std::sin(d12) * std::sin(a1) * std::sin(a2), std::cos(a2) + std::cos(a1) * cosa3);
    const double p3
        = std::asin(clamp1(std::sin(p1) * std::cos(d13) + std::cos(p1) * std::sin(d13) * std::cos(t1)));
    const double l3 = l1
        + std::atan2(
            std::sin(t1) * std::sin(d13) * std::cos(p1), std::cos(d13) - std::sin(p1) * std::sin(p3));
    lat = wrap90(p3 * R2D);
    lon = wrap180(l3 * R2D);
}

namespace {
// Angular cross-track distance (rad) and angular distance start -> position.
void crossTrack(double lat, double lon, double lat1, double lon1, double lat2, double lon2, double& dxt,
    double& d13, double& t13, double& t12)
{
    d13 = haversine(lat1 * D2R, lon1 * D2R, lat * D2R, lon * D2R);
    t13 = bearing(lat1, lon1, lat, lon) * D2R;
    t12 = bearing(lat1, lon1, lat2, lon2) * D2R;
    // Positive when the position's bearing is clockwise of the path's: for an equator path heading
    // east, (-10, 0) seen from (0, 0) has bearings 180 and 90 and gives +10 degrees.
    dxt = std::asin(clamp1(std::sin(d13) * std::sin(t13 - t12)));
}
} // namespace

double crosstrackdistance(
    double lat, double lon, double lat1, double lon1, double lat2, double lon2, double radius)
{
    if (equal(lat, lon, lat1, lon1)) return 0;
    double dxt, d13, t13, t12;
    crossTrack(lat, lon, lat1, lon1, lat2, lon2, dxt, d13, t13, t12);
    return dxt * radius;
}

double alongtrackdistance(
    double lat, double lon, double lat1, double lon1, double lat2, double lon2, double radius)
{
    if (equal(lat, lon, lat1, lon1)) return 0;
    double dxt, d13, t13, t12;
    crossTrack(lat, lon, lat1, lon1, lat2, lon2, dxt, d13, t13, t12);
    // acos yields only a magnitude; the sign is negative for a position behind the start, more
    // than 90 degrees off the path's bearing.
    const double c = std::cos(t12 - t13);
    const double sign = c > 0 ? 1.0 : (c < 0 ? -1.0 : 0.0);
    return std::acos(clamp1(std::cos(d13) / std::fabs(std::cos(dxt)))) * sign * radius;
}

// sin(bearing) * cos(latitude) keeps its size along a great circle, and at the highest point the
// bearing is 90 or 270, so it equals the cosine of the maximum: from latitude 0 on bearing 30,
// acos(0.5) = 60.
double maxlatitude(double lat, double brg)
{
    return wrap90(std::acos(std::fabs(std::sin(brg * D2R) * std::cos(lat * D2R))) * R2D);
}

void crossingparallels(
    double lat1, double lon1, double lat2, double lon2, double lat, double& lonA, double& lonB)
{
    if (equal(lat1, lon1, lat2, lon2)) {
        setUnset(lonA, lonB);
        return;
    }
    const double p1 = lat1 * D2R, l1 = lon1 * D2R, p2 = lat2 * D2R, p = lat * D2R;
    const double dl = (lon2 - lon1) * D2R;
    const double x = std::sin(p1) * std::cos(p2) * std::cos(p) * std::sin(dl);
    const double y = std::sin(p1) * std::cos(p2) * std::cos(p) * std::cos(dl)
        - std::cos(p1) * std::sin(p2) * std::cos(p);
    const double z = std::cos(p1) * std::cos(p2) * std::sin(p) * std::sin(dl);
    // The circle never reaches this parallel. The one through (0, 0) and (45, 90) peaks at 45, so
    // latitude 60 ends here.
    if (z * z > x * x + y * y) {
        setUnset(lonA, lonB);
        return;
    }
    // lm is the longitude offset of the circle's extreme latitude, and the crossings lie evenly on
    // both sides: for the same circle and latitude 30, 90 - 54.74 = 35.26 and 90 + 54.74 = 144.74.
    const double lm = std::atan2(-y, x);
    const double dli = std::acos(clamp1(z / std::sqrt(x * x + y * y)));
    lonA = wrap180((l1 + lm - dli) * R2D);
    lonB = wrap180((l1 + lm + dli) * R2D);
}

namespace {
double shorterWay(double dl)
{
    if (std::fabs(dl) > PI) dl = dl > 0 ? dl - 2 * PI : dl + 2 * PI;
    return dl;
}
// Stretched latitude of the Mercator map, on which a rhumb line is straight; 0 at the equator and
// growing without bound towards the poles.
double mercator(double p)
{
    return std::log(std::tan(PI / 4 + p / 2));
}
} // namespace

double rhumbdistance(double lat1, double lon1, double lat2, double lon2, double radius)
{
    const double p1 = lat1 * D2R, p2 = lat2 * D2R, dp = p2 - p1;
    const double dl = shorterWay((lon2 - lon1) * D2R);
    const double dpsi = mercator(p2) - mercator(p1);
    // q converts longitude to arc. Along a parallel dp / dpsi approaches 0 / 0, so cos(latitude)
    // stands in: at latitude 60, 10 degrees of longitude make 5 degrees of arc.
    const double q = std::fabs(dpsi) > 1e-11 ? dp / dpsi : std::cos(p1);
    return std::sqrt(dp * dp + q * q * dl * dl) * radius;
}

double rhumbbearing(double lat1, double lon1, double lat2, double lon2)
{
    const double p1 = lat1 * D2R, p2 = lat2 * D2R;
    const double dl = shorterWay((lon2 - lon1) * D2R);
    const double dpsi = mercator(p2) - mercator(p1);
    return wrap360(std::atan2(dl, dpsi) * R2D);
}

void rhumbdestinationpoint(
    double lat, double lon, double brg, double dist, double& lat2, double& lon2, double radius)
{
    const double d = dist / radius, t = brg * D2R, p1 = lat * D2R, l1 = lon * D2R;
    const double dp = d * std::cos(t);
    double p2 = p1 + dp;
    // A course past the pole folds back, 100 degrees becoming 80; unfolded, mercator would take
    // the logarithm of a negative tangent.
    if (std::fabs(p2) > PI / 2) p2 = p2 > 0 ? PI - p2 : -PI - p2;
    const double dpsi = mercator(p2) - mercator(p1);
    const double q = std::fabs(dpsi) > 1e-11 ? dp / dpsi : std::cos(p1);
    const double l2 = l1 + d * std::sin(t) / q;
    lat2 = wrap90(p2 * R2D);
    lon2 = wrap180(l2 * R2D);
}

void rhumbmidpoint(double lat1, double lon1, double lat2, double lon2, double& lat, double& lon)
{
    const double p1 = lat1 * D2R, p2 = lat2 * D2R, l2 = lon2 * D2R;
    double l1 = lon1 * D2R;
    if (std::fabs(l2 - l1) > PI) l1 += 2 * PI;
    const double pm = (p1 + p2) / 2;
    const double f1 = std::tan(PI / 4 + p1 / 2), f2 = std::tan(PI / 4 + p2 / 2),
                 fm = std::tan(PI / 4 + pm / 2);
    double lm = ((l2 - l1) * std::log(fm) + l1 * std::log(f2) - l2 * std::log(f1)) / std::log(f2 / f1);
    // On equal latitudes the divisor log(1) is 0, and the mean longitude is the answer.
    if (!std::isfinite(lm)) lm = (l1 + l2) / 2;
    lat = wrap90(pm * R2D);
    lon = wrap180(lm * R2D);
}

double LatLon::areaOf(const std::vector<LatLon>& polygon, double radius)
{
    if (polygon.empty()) return 0;
    const size_t n = polygon.size();
    const bool closed
        = equal(polygon.front().lat, polygon.front().lon, polygon.back().lat, polygon.back().lon);
    const size_t edges = closed ? n - 1 : n;
    if (edges == 0) return 0;

    double s = 0;
    for (size_t i = 0; i < edges; ++i) {
        const LatLon& a = polygon[i];
        const LatLon& b = polygon[(i + 1) % n];
        const double pa = a.lat * D2R, pb = b.lat * D2R, dl = (b.lon - a.lon) * D2R;
        const double ta = std::tan(pa / 2), tb = std::tan(pb / 2);
        // Signed area between the edge and the equator on a unit sphere. tan(dl / 2) repeats every
        // 360 degrees, so an edge across the 180 meridian with dl = -270 counts like 90.
        s += 2 * std::atan2(std::tan(dl / 2) * (ta + tb), 1 + ta * tb);
    }

    // A polygon around a pole turns by less than 90 degrees in all.
    const LatLon& f0 = polygon[0];
    const LatLon& f1 = polygon[1 % n];
    const double firstInitial = bearing(f0.lat, f0.lon, f1.lat, f1.lon);
    double previous = firstInitial;
    double sum = 0;
    for (size_t i = 0; i < edges; ++i) {
        const LatLon& a = polygon[i];
        const LatLon& b = polygon[(i + 1) % n];
        const double initial = bearing(a.lat, a.lon, b.lat, b.lon);
        const double final = finalbearing(a.lat, a.lon, b.lat, b.lon);
        // Adding 540 and taking off 180 gives the signed shorter turn: from 350 to 10 is mod(200,
        // 360) - 180 = 20.
        sum += mod(initial - previous + 540, 360) - 180;
        sum += mod(final - initial + 540, 360) - 180;
        previous = final;
    }
    sum += mod(firstInitial - previous + 540, 360) - 180;
    // Around a pole s measures the strip down to the equator, so the hemisphere 2 * PI is taken
    // off. Corners at latitude 45 and longitudes 0, 90, 180 and 270 add 1.231 each: 4.924 - 6.283
    // leaves an area of 1.359 times the radius squared.
    if (std::fabs(sum) < 90) s = std::fabs(s) - 2 * PI;
    return std::fabs(s * radius * radius);
}

// Trailing text is ignored, so "51.5N" gives 51.5. stod accepts "inf" and "nan", hence the finite
// check, and throws std::out_of_range for a number too large for double.
double DMS::parse(const std::string& text)
{
    const double v = std::stod(text);
    return std::isfinite(v) ? v : 0.0;
}

} // namespace geo
