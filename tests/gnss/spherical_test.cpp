#include "gnss/spherical.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace {

constexpr double PI = 3.141592653589793;
constexpr double R = 6371.0; // mean Earth radius (km): the tests' sphere

bool isUnset(double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits == 0x7ff4000000000000ULL;
}

TEST(Spherical, Wrapping)
{
    struct Case {
        double (*fn)(double);
        double x;
        double want;
    };
    const Case cases[] = {
        { geo::wrap180, 180, -180 },
        { geo::wrap180, 540, -180 },
        { geo::wrap180, -181, 179 },
        { geo::wrap180, 10, 10 },
        { geo::wrap360, 360, 360 },
        { geo::wrap360, -10, 350 },
        { geo::wrap360, 725, 5 },
        { geo::wrap90, 91, 89 },
        { geo::wrap90, 100, 80 },
        { geo::wrap90, -100, -80 },
        { geo::wrap90, 45, 45 },
        { geo::wrap90, 270, -90 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_NEAR(c.fn(c.x), c.want, 1e-12);
    }
}

TEST(Spherical, DistanceByEveryMethod)
{
    // One degree of arc on the 6371 km sphere: 111.195 km.
    for (char m : { 's', 'e', 'h' }) {
        SCOPED_TRACE(m);
        EXPECT_NEAR(geo::distance(0, 0, 0, 1, m, R), R * PI / 180, 1e-9);
    }
    const double p1[] = { 51.5, 0 }, p2[] = { 38.8, -77.1 };
    // London - Washington: law of cosines and haversine agree to well below a metre.
    EXPECT_NEAR(geo::distance(p1, p2, 's', R), geo::distance(p1, p2, 'h', R), 1e-6);
    EXPECT_NEAR(geo::distance(p1, p2, 'h', R), 5918.2, 0.5);
    // Antipodal and polar cases: half and quarter circumferences.
    EXPECT_NEAR(geo::distance(0, 0, 0, 180, 'h', R), PI * R, 1e-9);
    EXPECT_NEAR(geo::distance(90, 0, -90, 0, 'h', R), PI * R, 1e-9);
    EXPECT_NEAR(geo::distance(90, 0, 0, 123, 'h', R), PI / 2 * R, 1e-9);
}

TEST(Spherical, Bearings)
{
    EXPECT_NEAR(geo::bearing(0, 0, 0, 1), 90, 1e-12);
    EXPECT_NEAR(geo::bearing(0, 0, 1, 0), 0, 1e-12);
    EXPECT_NEAR(geo::bearing(0, 0, 0, -1), 270, 1e-12);
    const double p1[] = { 50.066389, -5.714722 }, p2[] = { 58.643889, -3.07 };
    // Land's End to John o' Groats: initial 9.1198, final 11.2752 degrees.
    EXPECT_NEAR(geo::bearing(p1, p2), 9.1198, 1e-4);
    EXPECT_NEAR(geo::finalbearing(p1[0], p1[1], p2[0], p2[1]), 11.2752, 1e-4);
}

TEST(Spherical, MidpointIntermediateAndDestination)
{
    double lat, lon, mlat, mlon;
    geo::midpoint(0, 0, 0, 90, mlat, mlon);
    EXPECT_NEAR(mlat, 0, 1e-12);
    EXPECT_NEAR(mlon, 45, 1e-12);

    geo::midpoint(50.066389, -5.714722, 58.643889, -3.07, mlat, mlon);
    geo::intermediatepoint(50.066389, -5.714722, 58.643889, -3.07, 0.5, lat, lon);
    EXPECT_NEAR(lat, mlat, 1e-9);
    EXPECT_NEAR(lon, mlon, 1e-9);

    geo::intermediatepoint(10, 20, 30.5, 40.25, 1.0, lat, lon);
    EXPECT_EQ(lat, 30.5);
    EXPECT_EQ(lon, 40.25);
    geo::intermediatepoint(10, 20, 30.5, 40.25, 0.0, lat, lon);
    EXPECT_EQ(lat, 10);
    EXPECT_EQ(lon, 20);

    // A quarter circumference north along a meridian reaches the pole; eastwards
    // across the antimeridian wraps the longitude.
    geo::destinationpoint(0, 10, 0, PI / 2 * R, lat, lon, R);
    EXPECT_NEAR(lat, 90, 1e-9);
    geo::destinationpoint(0, 179, 90, 2 * PI * R / 360 * 2, lat, lon, R);
    EXPECT_NEAR(lat, 0, 1e-9);
    EXPECT_NEAR(lon, -179, 1e-9);
    // Destination and distance/bearing are inverse operations.
    geo::destinationpoint(53.32, -1.73, 96.02, 124.8, lat, lon, R);
    EXPECT_NEAR(geo::distance(53.32, -1.73, lat, lon, 'h', R), 124.8, 1e-9);
    EXPECT_NEAR(geo::bearing(53.32, -1.73, lat, lon), 96.02, 1e-9);
}

TEST(SphericalDeathTest, FractionOutsideUnitInterval)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    double lat, lon;
    EXPECT_DEATH(geo::intermediatepoint(0, 0, 1, 1, 1.5, lat, lon), "alpha>=0. && alpha<=1.");
}

TEST(Spherical, Intersections)
{
    double lat, lon;
    geo::intersection(5, 6, 30, 5, 6, 200, lat, lon); // common start
    EXPECT_EQ(lat, 5);
    EXPECT_EQ(lon, 6);

    geo::intersection(0, 0, 0, 0, 10, 0, lat, lon); // two meridians meet at the pole
    EXPECT_NEAR(lat, 90, 1e-9);

    geo::intersection(0, 0, 90, 0, 10, 270, lat, lon); // one great circle
    EXPECT_TRUE(isUnset(lat) && isUnset(lon));
    geo::intersection(0, 0, 0, 0, 10, 90, lat, lon); // ambiguous
    EXPECT_TRUE(isUnset(lat) && isUnset(lon));

    // Two paths crossing at a known position.
    geo::intersection(0, 0, 45, 0, 2, 315, lat, lon);
    EXPECT_NEAR(lon, 1, 1e-9);
    EXPECT_NEAR(lat, 0.99984773, 1e-6);
}

TEST(Spherical, CrossAndAlongTrack)
{
    EXPECT_EQ(geo::crosstrackdistance(0, 0, 0, 0, 0, 10, R), 0);
    EXPECT_NEAR(geo::crosstrackdistance(0, 5, 0, 0, 0, 10, R), 0, 1e-9);
    // North of an eastbound equatorial path: left of travel, negative.
    EXPECT_NEAR(geo::crosstrackdistance(1, 5, 0, 0, 0, 10, R), -R * PI / 180, 1e-6);
    EXPECT_NEAR(geo::crosstrackdistance(-1, 5, 0, 0, 0, 10, R), R * PI / 180, 1e-6);
    EXPECT_NEAR(geo::alongtrackdistance(1, 5, 0, 0, 0, 10, R), 5 * R * PI / 180, 1e-6);
    EXPECT_NEAR(geo::alongtrackdistance(1, -5, 0, 0, 0, 10, R), -5 * R * PI / 180, 1e-6);
    EXPECT_EQ(geo::alongtrackdistance(0, 0, 0, 0, 0, 10, R), 0);
}

TEST(Spherical, MaxLatitudeAndParallels)
{
    EXPECT_NEAR(geo::maxlatitude(0, 45), 45, 1e-9);
    EXPECT_NEAR(geo::maxlatitude(0, 90), 0, 1e-9);
    EXPECT_NEAR(geo::maxlatitude(30, 0), 90, 1e-9);

    double a, b;
    geo::crossingparallels(0, 0, 45, 90, 0, a, b); // crosses the equator at 0 and 180
    EXPECT_NEAR(std::fabs(geo::wrap180(a)), 0, 1e-9);
    EXPECT_NEAR(std::fabs(b), 180, 1e-9);
    geo::crossingparallels(0, 0, 10, 10, 80, a, b); // never that far north
    EXPECT_TRUE(isUnset(a) && isUnset(b));
    geo::crossingparallels(3, 4, 3, 4, 0, a, b); // equal positions
    EXPECT_TRUE(isUnset(a) && isUnset(b));
}

TEST(Spherical, RhumbLines)
{
    EXPECT_NEAR(geo::rhumbbearing(0, 179, 0, -179), 90, 1e-9);
    EXPECT_NEAR(geo::rhumbdistance(0, 179, 0, -179, R), 2 * R * PI / 180, 1e-9);
    // Dover - Calais textbook case: 40.31 km at 116.7 degrees.
    EXPECT_NEAR(geo::rhumbdistance(51.127, 1.338, 50.964, 1.853, R), 40.31, 0.01);
    EXPECT_NEAR(geo::rhumbbearing(51.127, 1.338, 50.964, 1.853), 116.7, 0.05);
    double lat, lon;
    geo::rhumbdestinationpoint(51.127, 1.338, 116.7, 40.23, lat, lon, R);
    EXPECT_NEAR(lat, 50.9642, 1e-3);
    EXPECT_NEAR(lon, 1.8530, 1e-3);
    // Along a parallel the rhumb line keeps the latitude.
    geo::rhumbdestinationpoint(60, 0, 90, 100, lat, lon, R);
    EXPECT_NEAR(lat, 60, 1e-9);
    EXPECT_NEAR(lon, 100 / R / std::cos(60 * PI / 180) * 180 / PI, 1e-9);
    // Over the pole the latitude is reflected.
    geo::rhumbdestinationpoint(89, 0, 0, 2 * R * PI / 180, lat, lon, R);
    EXPECT_NEAR(lat, 89, 1e-9);

    geo::rhumbmidpoint(51.127, 1.338, 50.964, 1.853, lat, lon);
    EXPECT_NEAR(lat, 51.0455, 1e-4);
    EXPECT_NEAR(lon, 1.5957, 1e-4);
    geo::rhumbmidpoint(10, 20, 10, 30, lat, lon); // same latitude: ln(f2/f1) = 0
    EXPECT_NEAR(lat, 10, 1e-12);
    EXPECT_NEAR(lon, 25, 1e-12);
}

TEST(Spherical, PolygonArea)
{
    const std::vector<geo::LatLon> open = { { 0, 0 }, { 0, 90 }, { 90, 0 } };
    const std::vector<geo::LatLon> closed = { { 0, 0 }, { 0, 90 }, { 90, 0 }, { 0, 0 } };
    EXPECT_NEAR(geo::LatLon::areaOf(open, 1), PI / 2, 1e-9);
    EXPECT_NEAR(geo::LatLon::areaOf(closed, 1), PI / 2, 1e-9);
    EXPECT_EQ(geo::LatLon::areaOf({}, 1), 0);
    // A cap around the north pole above latitude 80: 2 pi R^2 (1 - sin 80).
    std::vector<geo::LatLon> cap;
    for (int lon = -180; lon < 180; lon += 1)
        cap.push_back({ 80, double(lon) });
    const double want = 2 * PI * (1 - std::sin(80 * PI / 180));
    EXPECT_NEAR(geo::LatLon::areaOf(cap, 1), want, want * 1e-3);
}

TEST(Spherical, DmsParse)
{
    EXPECT_EQ(geo::DMS::parse("12.5"), 12.5);
    EXPECT_EQ(geo::DMS::parse("12°30'"), 12);
    EXPECT_EQ(geo::DMS::parse("  -3e1"), -30);
    EXPECT_EQ(geo::DMS::parse("nan"), 0);
    EXPECT_EQ(geo::DMS::parse("inf"), 0);
    EXPECT_THROW(geo::DMS::parse("north"), std::invalid_argument);
    EXPECT_THROW(geo::DMS::parse("1e999"), std::out_of_range);
}

} // namespace
