#include "gnss/frames.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "support/tempdir.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr double PI = 3.141592653589793;
constexpr double D2R = PI / 180.0;

struct Triple {
    double v[3];
};

// Runs GeographicLib's CartConvert (forward: lat lon h -> X Y Z; with
// reverse: X Y Z -> lat lon h) on the given lines and returns its answers.
std::vector<Triple> cartConvert(const std::vector<Triple>& in, bool reverse)
{
    const kerlon::test::TempDir dir("kerlon_frames");
    const std::string inPath = dir.file("in.txt");
    const std::string outPath = dir.file("out.txt");
    {
        std::ofstream f(inPath);
        // Fixed notation: CartConvert reads an 'e' as a hemisphere letter.
        f << std::fixed;
        f.precision(12);
        for (const auto& t : in)
            f << t.v[0] << ' ' << t.v[1] << ' ' << t.v[2] << '\n';
    }
    const std::string cmd = std::string("CartConvert ") + (reverse ? "-r " : "") + "-p 9 --input-file "
        + inPath + " --output-file " + outPath;
    std::vector<Triple> out;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream f(outPath);
        Triple t;
        while (f >> t.v[0] >> t.v[1] >> t.v[2])
            out.push_back(t);
    }
    return out;
}

// Horizontal and vertical separation in metres of two geodetic positions given
// in degrees, at the radius of the first (so angular errors of a far point are
// weighted by its distance from the Earth's centre).
void geodeticSeparation(const double* ref, double lat, double lon, double h, double* horiz, double* vert)
{
    const double r = 6378137.0 + ref[2];
    double dlon = std::remainder(lon - ref[1], 360.0);
    const double dn = (lat - ref[0]) * D2R * r;
    const double de = dlon * D2R * r * std::cos(ref[0] * D2R);
    *horiz = std::hypot(dn, de);
    *vert = std::fabs(h - ref[2]);
}

// Points covering the poles, the antimeridian from both sides, the equator and
// heights from below the ellipsoid to beyond the GNSS orbits.
const std::vector<Triple> kPoints = {
    { { 0, 0, 0 } },
    { { 90, 0, 0 } },
    { { -90, 0, -100 } },
    { { 90, 45, 20000e3 } },
    { { 89.9999, 10, 100 } },
    { { -89.99999, -170, 5000 } },
    { { 0, 180, 0 } },
    { { 0, -180, 250 } },
    { { 12.5, 179.9999999, -100 } },
    { { -45.25, -179.9999999, 8848 } },
    { { 37.5, 127, 50 } },
    { { -33.8688, 151.2093, 58 } },
    { { 51.4779, -0.0015, 46 } },
    { { 60, 359.9, 20200e3 } },
    { { -60, -75, 20000e3 } },
    { { 30, 90, 1000e3 } },
    { { -12, 270.5, 36000e3 } },
    { { 0.000001, 0.000001, -100 } },
};

class FramesOracle : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        xyzRef = cartConvert(kPoints, false);
        llaRef = cartConvert(xyzRef, true);
    }
    static std::vector<Triple> xyzRef;
    static std::vector<Triple> llaRef;
};
std::vector<Triple> FramesOracle::xyzRef;
std::vector<Triple> FramesOracle::llaRef;

// 0.1 mm: far below any GNSS positioning error, far above the round-off of a
// conversion at 2.6e7 m (about 4e-9 m per ulp).
constexpr double kTol = 1e-4;

TEST_F(FramesOracle, GeodeticToCartesianMatchesCartConvert)
{
    ASSERT_EQ(xyzRef.size(), kPoints.size()) << "CartConvert did not run";
    for (size_t i = 0; i < kPoints.size(); ++i) {
        SCOPED_TRACE(testing::Message()
            << "point " << kPoints[i].v[0] << " " << kPoints[i].v[1] << " " << kPoints[i].v[2]);
        double xyz[3];
        lla2xyz(kPoints[i].v, xyz);
        const double* r = xyzRef[i].v;
        EXPECT_LT(std::hypot(xyz[0] - r[0], xyz[1] - r[1], xyz[2] - r[2]), kTol);
        const double llh[3] = { kPoints[i].v[0] * D2R, kPoints[i].v[1] * D2R, kPoints[i].v[2] };
        llh2xyz(llh, xyz);
        EXPECT_LT(std::hypot(xyz[0] - r[0], xyz[1] - r[1], xyz[2] - r[2]), kTol);
    }
}

TEST_F(FramesOracle, CartesianToGeodeticMatchesCartConvert)
{
    ASSERT_EQ(llaRef.size(), kPoints.size()) << "CartConvert did not run";
    for (size_t i = 0; i < kPoints.size(); ++i) {
        const double* ref = llaRef[i].v;
        const double* xyz = xyzRef[i].v;
        SCOPED_TRACE(testing::Message() << "point " << ref[0] << " " << ref[1] << " " << ref[2]);
        double horiz, vert;

        // Height from p / cos(lat) (one Bowring step, the iterative method)
        // loses digits as cos(lat) -> 0: within 0.01 degree of a pole those
        // two are held to 2 mm, and the iterative one is not used on the axis.
        const bool nearPole = std::fabs(ref[0]) > 89.99;
        const double tolCos = nearPole ? 2e-3 : kTol;

        double lla[3];
        xyz2lla(xyz, lla);
        EXPECT_GE(lla[1], 0.0);
        EXPECT_LT(lla[1], 360.0);
        geodeticSeparation(ref, lla[0], lla[1], lla[2], &horiz, &vert);
        // One Bowring step is exact to 0.1 mm up to aircraft heights; at GNSS
        // orbit heights it leaves a few decimetres.
        const double tolLla = std::fabs(ref[2]) <= 10e3 ? tolCos : 0.5;
        EXPECT_LT(horiz, tolLla) << "xyz2lla";
        EXPECT_LT(vert, tolLla) << "xyz2lla";

        struct Method {
            llh_method_t m;
            const char* name;
            double tol;
        };
        for (const Method& m : { Method { LLH_FERRARI, "ferrari", kTol },
                 Method { LLH_ITERATIVE, "iterative", tolCos }, Method { LLH_NEWTON, "newton", kTol } }) {
            // Five fixed Newton steps are only good near the ellipsoid.
            if (m.m == LLH_NEWTON && std::fabs(ref[2]) > 10e3) continue;
            if (m.m == LLH_ITERATIVE && std::fabs(ref[0]) > 89.9999999) continue;
            SCOPED_TRACE(m.name);
            double llh[3];
            xyz2llh(xyz, llh, m.m, 20);
            geodeticSeparation(ref, llh[0] / D2R, llh[1] / D2R, llh[2], &horiz, &vert);
            EXPECT_LT(horiz, m.tol);
            EXPECT_LT(vert, m.tol);
        }
    }
}

TEST(Frames, NewtonDriftsAtOrbitHeight)
{
    // Five steps without a convergence test leave metres of height error at
    // 20,000 km while the closed form stays exact.
    const double llh[3] = { 37.5 * D2R, 127 * D2R, 20000e3 };
    double xyz[3], f[3], n[3];
    llh2xyz(llh, xyz);
    xyz2llh(xyz, f, LLH_FERRARI, 20);
    xyz2llh(xyz, n, LLH_NEWTON, 20);
    EXPECT_NEAR(f[2], 20000e3, 1e-4);
    EXPECT_GT(std::fabs(n[2] - 20000e3), 1.0);
    EXPECT_LT(std::fabs(n[2] - 20000e3), 5.0);
}

TEST(Frames, IterativeWithoutIterationsKeepsStartingGuess)
{
    const double llh[3] = { 37.5 * D2R, 127 * D2R, 50 };
    double xyz[3], out[3];
    llh2xyz(llh, xyz);
    xyz2llh(xyz, out, LLH_ITERATIVE, 0);
    const double p = std::hypot(xyz[0], xyz[1]);
    EXPECT_DOUBLE_EQ(out[0], std::atan2(xyz[2] / p, 0.01));
    EXPECT_GT(std::fabs(out[0] - llh[0]), 0.5);
    xyz2llh(xyz, out, LLH_ITERATIVE, 20);
    EXPECT_NEAR(out[0], llh[0], 1e-11);
    EXPECT_NEAR(out[2], 50.0, 1e-4);
    // The limit counts as unsigned: a negative one does not stop the loop
    // early, and one iteration is a cruder answer than the converged one.
    double neg[3], one[3];
    xyz2llh(xyz, neg, LLH_ITERATIVE, -1);
    EXPECT_EQ(neg[0], out[0]);
    EXPECT_EQ(neg[2], out[2]);
    xyz2llh(xyz, one, LLH_ITERATIVE, 1);
    EXPECT_GT(std::fabs(one[2] - 50.0), 1e-3);
}

TEST(Frames, LongitudeWrapAndPolarAxis)
{
    const double b = 6356752.314245179;
    struct Case {
        const char* name;
        double x, y, z;
        double lon; // NaN: only the range is checked
        double h; // NaN: not checked
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        { "antimeridian, y = +0", -6378137.0, 0.0, 0.0, 180.0, 0.0 },
        { "antimeridian, y = -0", -6378137.0, -0.0, 0.0, 180.0, 0.0 },
        { "fourth quadrant", 4e6, -4e6, 3e6, 315.0, nan },
        { "hair below 360", 6378137.0, -1e-300, 0.0, nan, 0.0 },
        { "Greenwich", 6378137.0, 0.0, 0.0, 0.0, 0.0 },
        { "north polar axis", 0.5, -0.5, 6357000.0, nan, 6357000.0 - b },
        { "south polar axis", -0.9, 0.9, -6356000.0, nan, 6356000.0 - b },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double lat, lon, h;
        xyz2lla(c.x, c.y, c.z, &lat, &lon, &h);
        EXPECT_GE(lon, 0.0);
        EXPECT_LT(lon, 360.0);
        if (c.lon == c.lon) {
            EXPECT_NEAR(lon, c.lon, 1e-12);
        }
        if (c.h == c.h) {
            EXPECT_NEAR(h, c.h, 1e-6);
        }
    }
}

TEST(Frames, EnuAxesFollowTheEllipsoidNormal)
{
    struct Case {
        double lat, lon, h;
    };
    const Case cases[] = { { 37.5, 127, 50 }, { -33.9, 151.2, 10 }, { 0, -179.5, 0 }, { -75, 10, 2500 },
        { 60, 300, 20000e3 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lat << " " << c.lon);
        const double base[3] = { c.lat * D2R, c.lon * D2R, c.h };
        double ref[3], up[3], north[3], enu[3];
        llh2xyz(base, ref);
        const double upLlh[3] = { base[0], base[1], c.h + 10.0 };
        llh2xyz(upLlh, up);
        xyz2enu(up, ref, enu);
        EXPECT_NEAR(enu[0], 0.0, 1e-6);
        EXPECT_NEAR(enu[1], 0.0, 1e-6);
        EXPECT_NEAR(enu[2], 10.0, 1e-6);
        // A small step north along the meridian shows only in the north component.
        const double nLlh[3] = { base[0] + 1e-7, base[1], c.h };
        llh2xyz(nLlh, north);
        xyz2enu(north, ref, enu);
        EXPECT_NEAR(enu[0], 0.0, 1e-6);
        EXPECT_GT(enu[1], 0.5);
        EXPECT_NEAR(enu[2], 0.0, 1e-3);

        // enu2xyz inverts xyz2enu; ecef2enum holds the same rows; ecef2enu
        // takes its origin at the first argument.
        const double v[3] = { 123.4, -56.7, 8.9 };
        double back[3];
        enu2xyz(v, ref, back);
        xyz2enu(back, ref, enu);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(enu[i], v[i], 1e-7);
        double R[9];
        ecef2enum(ref, R);
        double llh[3];
        xyz2llh(ref, llh, LLH_FERRARI, 20);
        // The short latitude loop of ecef2enum is meant for ground positions.
        if (c.h < 10e3) {
            EXPECT_LT(std::fabs(std::asin(R[8]) - llh[0]), 1e-6);
        }
        double e2[3];
        ecef2enu(ref, back, e2);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(e2[i], -v[i], 1e-3);
        double d[3] = { back[0] - ref[0], back[1] - ref[1], back[2] - ref[2] };
        for (int r = 0; r < 3; ++r)
            EXPECT_NEAR(
                R[3 * r] * d[0] + R[3 * r + 1] * d[1] + R[3 * r + 2] * d[2], v[r], c.h < 10e3 ? 1e-3 : 1e-2);
        const double latlon[2] = { llh[0], llh[1] };
        double dx[3];
        enu2xyz2(v, latlon, dx);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(dx[i], d[i], 1e-7);
        xyz2enu2(dx, latlon, enu);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(enu[i], v[i], 1e-7);
    }
}

TEST(Frames, RotatemMatchesEigenAxisRotations)
{
    struct Case {
        int axis;
        Eigen::Vector3d about;
    };
    const Case cases[] = { { 0, Eigen::Vector3d::UnitX() }, { 1, Eigen::Vector3d::UnitY() },
        { 2, Eigen::Vector3d::UnitZ() } };
    for (const Case& c : cases) {
        for (double deg : { -120.0, 0.0, 33.0, 90.0 }) {
            SCOPED_TRACE(testing::Message() << "axis " << c.axis << " angle " << deg);
            // The matrices rotate the frame, so they equal the inverse rotation of a vector.
            const Eigen::Matrix3d want = Eigen::AngleAxisd(-deg * D2R, c.about).toRotationMatrix();
            double Rd[9], Rr[9], Ru[9];
            rotatem(Rd, deg, c.axis, 'd');
            rotatem(Rr, deg * D2R, c.axis, 'r');
            rotatem(Ru, deg, c.axis, 'R'); // only 'r' means radians
            for (int i = 0; i < 9; ++i) {
                EXPECT_NEAR(Rd[i], want(i / 3, i % 3), 1e-15);
                EXPECT_NEAR(Rr[i], want(i / 3, i % 3), 1e-15);
                EXPECT_NEAR(Ru[i], want(i / 3, i % 3), 1e-15);
            }
        }
    }
}

TEST(Frames, RacframeIsOrthonormalAndFollowsItsOption)
{
    const double pos[3] = { 15600e3, 7540e3, 20140e3 };
    const double vel[3] = { -1200.0, 3100.0, 100.0 }; // not perpendicular to pos
    const Eigen::Vector3d p(pos), v(vel);
    for (char opt : { 'r', 'R', 'N', 'x' }) {
        SCOPED_TRACE(opt);
        double R[9];
        racframe(pos, vel, R, opt);
        const Eigen::Matrix3d M = Eigen::Map<Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(R);
        EXPECT_TRUE((M * M.transpose()).isApprox(Eigen::Matrix3d::Identity(), 1e-14));
        EXPECT_NEAR(M.determinant(), 1.0, 1e-14);
        EXPECT_TRUE(M.row(2).transpose().isApprox(p.cross(v).normalized(), 1e-14));
        if (opt == 'r' || opt == 'R')
            EXPECT_TRUE(M.row(0).transpose().isApprox(p.normalized(), 1e-14));
        else
            EXPECT_TRUE(M.row(1).transpose().isApprox(v.normalized(), 1e-14));
    }
}

TEST(Frames, GeodistAddsSagnacOnlyForSatellites)
{
    const double rcv[3] = { -3049062.365, 4046242.422, 3861594.537 };
    const double sat[3] = { -12000e3, 18000e3, 14000e3 };
    const double geom = std::hypot(sat[0] - rcv[0], sat[1] - rcv[1], sat[2] - rcv[2]);
    const double sagnac = 7.2921151467e-5 * (sat[0] * rcv[1] - sat[1] * rcv[0]) / 299792458.0;
    EXPECT_NEAR(geodist(sat, rcv), geom + sagnac, 1e-7);
    EXPECT_GT(std::fabs(sagnac), 1.0);
    // A point inside the sphere of radius a gets no Sagnac term.
    const double near[3] = { -3050000.0, 4047000.0, 3862000.0 };
    EXPECT_DOUBLE_EQ(geodist(near, rcv), std::hypot(near[0] - rcv[0], near[1] - rcv[1], near[2] - rcv[2]));
}

TEST(Frames, GreatCircleDistances)
{
    const double R = 6371009.0;
    struct Case {
        double lat1, lon1, lat2, lon2, want;
    };
    const Case cases[] = {
        { 0, 0, 90, 0, PI / 2 * R },
        { 0, 0, 0, 180, PI * R },
        { 0, 170, 0, -170, 20 * D2R * R },
        { 10, 20, 10, 20, 0 },
        { -90, 0, 90, 0, PI * R },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lat1 << "," << c.lon1 << " " << c.lat2 << "," << c.lon2);
        EXPECT_NEAR(lldistm(c.lat1, c.lon1, c.lat2, c.lon2, nullptr), c.want, 1e-6);
    }
    // The flat-earth form agrees with the great circle over a short baseline.
    double flat = -1;
    double p1[2] = { 37.5, 127.0 }, p2[2] = { 37.51, 127.01 };
    const double d = lldistm(p1, p2, &flat);
    EXPECT_NEAR(flat, d, 1e-3);
    EXPECT_GT(d, 1000.0);
}

TEST(Frames, DatumShiftIsSmallAngleHelmert)
{
    const double xyz[3] = { -3049062.365, 4046242.422, 3861594.537 };
    const double params[7] = { 0.1, -0.2, 0.3, 1.5e-8, 2e-8, -3e-8, 4e-8 };
    Eigen::Matrix3d W;
    W << 0, -params[6], params[5], params[6], 0, -params[4], -params[5], params[4], 0;
    const Eigen::Vector3d x(xyz);
    const Eigen::Vector3d want = x + Eigen::Vector3d(params[0], params[1], params[2]) + params[3] * x + W * x;
    double out[3];
    dynmic2kgd2002(xyz, params, out);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(out[i], want[i], 1e-8);
}

TEST(Frames, Vec3FormsForwardToArrayForms)
{
    const vec3_t<double> p { -3049062.365, 4046242.422, 3861594.537 };
    const vec3_t<double> q { -3049000.0, 4046300.0, 3861500.0 };
    const double pa[3] = { p.x, p.y, p.z }, qa[3] = { q.x, q.y, q.z };
    auto same = [](const vec3_t<double>& v, const double* a) {
        EXPECT_EQ(v.x, a[0]);
        EXPECT_EQ(v.y, a[1]);
        EXPECT_EQ(v.z, a[2]);
    };
    double r[3];
    vec3_t<double> o;
    xyz2lla(pa, r);
    same(xyz2lla(p), r);
    xyz2lla(p, o);
    same(o, r);
    const vec3_t<double> lla = xyz2lla(p);
    const double llaa[3] = { lla.x, lla.y, lla.z };
    lla2xyz(llaa, r);
    same(lla2xyz(lla), r);
    xyz2llh(pa, r, LLH_ITERATIVE, 3);
    same(xyz2llh(p, LLH_ITERATIVE, 3), r);
    xyz2llh(p, o, LLH_ITERATIVE, 3);
    same(o, r);
    const vec3_t<double> llh = xyz2llh(p, LLH_FERRARI, 20);
    const double llha[3] = { llh.x, llh.y, llh.z };
    llh2xyz(llha, r);
    same(llh2xyz(llh), r);
    xyz2enu(pa, qa, r);
    same(xyz2enu(p, q), r);
    enu2xyz(pa, qa, r);
    same(enu2xyz(p, q), r);
    xyz2enu2(pa, llha, r);
    same(xyz2enu2(p, llh), r);
    enu2xyz2(pa, llha, r);
    same(enu2xyz2(p, llh), r);
    const double params[7] = { 1, 2, 3, 1e-6, 1e-6, 2e-6, 3e-6 };
    dynmic2kgd2002(pa, params, r);
    same(dynmic2kgd2002(p, params), r);
}

TEST(Frames, Vec3AnyTreatsZerosAndNaNsAsUnset)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        vec3_t<double> v;
        bool want;
    };
    const Case cases[] = {
        { { 0, 0, 0 }, false },
        { { nan, nan, nan }, false },
        { { nan, 0, nan }, false },
        { { 0, 0, 1e-300 }, true },
        { { nan, -2, 0 }, true },
        { { 3, nan, nan }, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.v.x << " " << c.v.y << " " << c.v.z);
        EXPECT_EQ(c.v.any(), c.want);
    }
}

} // namespace
