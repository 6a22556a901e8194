// Datum transformation: the linear and the diagonal-scale Helmert forms
// against PROJ's cct (coordinate-frame and position-vector conventions) on a
// table of points and dates, the exact rotation form and its inverse, the
// parameters of a date and the unknown-method report.
#include "engine/crsTransform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/tempdir.h"

using pnt::v2::CRSTransform;

namespace {

constexpr double RAD2ARCSEC = 180.0 / M_PI * 3600.0;
constexpr double DAYS_PER_YEAR = 365.25;

struct Point {
    double xyz[3];
    double mjd;
};

// Points in and around Korea and elsewhere, dates before, at and after the
// reference date 59580 (2022-01-01).
const Point POINTS[] = {
    { { -3042000.123, 4048000.456, 3771000.789 }, 59580.0 },
    { { -3042000.123, 4048000.456, 3771000.789 }, 61406.25 },
    { { -3180000.0, 4160000.0, 3600000.0 }, 57000.5 },
    { { -3300000.5, 3900000.25, 3850000.75 }, 60123.875 },
    { { 6378137.0, 0.0, 0.0 }, 59945.25 },
    { { 1113194.9, -4000000.0, 4800000.0 }, 58000.0 },
    { { 0.0, 0.0, 6356752.3 }, 62000.0 },
};

bool haveCct()
{
    return std::system("command -v cct >/dev/null 2>&1") == 0;
}

// cct with PROJ's Helmert transformation of the set's parameters (rotations
// in arc seconds, scale in ppm, rates per year, reference epoch 2022.0); one
// output row per point, the point's time 2022.0 + (MJD - 59580) / 365.25.
std::vector<std::vector<double>> runCct(const CRSTransform& t, const char* convention)
{
    kerlon::test::TempDir dir("kerlon_cct");
    const std::string in = dir.file("in.txt"), out = dir.file("out.txt");
    {
        std::ofstream f(in);
        f.precision(17);
        for (const Point& p : POINTS)
            f << p.xyz[0] << " " << p.xyz[1] << " " << p.xyz[2] << " "
              << 2022.0 + (p.mjd - 59580.0) / DAYS_PER_YEAR << "\n";
    }
    std::ostringstream cmd;
    cmd.precision(17);
    cmd << "cct -d 8 -o " << out << " +proj=helmert +convention=" << convention
        << " +x=" << t.m_translation[0] << " +y=" << t.m_translation[1] << " +z=" << t.m_translation[2]
        << " +rx=" << t.m_rotation[0] * RAD2ARCSEC << " +ry=" << t.m_rotation[1] * RAD2ARCSEC
        << " +rz=" << t.m_rotation[2] * RAD2ARCSEC << " +s=" << t.m_scale * 1e6
        << " +dx=" << t.m_translationRate[0] * DAYS_PER_YEAR
        << " +dy=" << t.m_translationRate[1] * DAYS_PER_YEAR
        << " +dz=" << t.m_translationRate[2] * DAYS_PER_YEAR
        << " +drx=" << t.m_rotationRate[0] * DAYS_PER_YEAR * RAD2ARCSEC
        << " +dry=" << t.m_rotationRate[1] * DAYS_PER_YEAR * RAD2ARCSEC
        << " +drz=" << t.m_rotationRate[2] * DAYS_PER_YEAR * RAD2ARCSEC
        << " +ds=" << t.m_scaleRate * DAYS_PER_YEAR * 1e6 << " +t_epoch=2022.0 " << in << " 2>&1";
    std::vector<std::vector<double>> rows;
    if (std::system(cmd.str().c_str()) != 0) return rows;
    std::ifstream f(out);
    for (std::string line; std::getline(f, line);) {
        std::istringstream is(line);
        std::vector<double> r(3);
        if (is >> r[0] >> r[1] >> r[2]) rows.push_back(r);
    }
    return rows;
}

CRSTransform make(int set, int method)
{
    CRSTransform t;
    t.m_parameterSet = set;
    t.m_transformMethod = method;
    t.init();
    return t;
}

} // namespace

TEST(CRSTransform, LinearAndAltaFormsAgreeWithCct)
{
    if (!haveCct()) GTEST_SKIP() << "cct (proj-bin) not installed";
    struct Case {
        int method;
        const char* convention;
    };
    const Case cases[] = { { CRSTransform::HELMERT7_LINEAR, "coordinate_frame" },
        { CRSTransform::HELMERT7_ALTA, "position_vector" } };
    for (int set : { 0, 1 }) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "set " << set << " " << c.convention);
            CRSTransform t = make(set, c.method);
            const auto expected = runCct(t, c.convention);
            ASSERT_EQ(expected.size(), std::size(POINTS));
            for (size_t k = 0; k < std::size(POINTS); ++k) {
                const double* r = t.process(POINTS[k].xyz, POINTS[k].mjd);
                ASSERT_NE(r, nullptr);
                EXPECT_EQ(r, t.m_transformed);
                for (int i = 0; i < 3; ++i)
                    EXPECT_NEAR(r[i], expected[k][i], 1e-4) << "point " << k << " axis " << i; // 0.1 mm
            }
        }
    }
}

TEST(CRSTransform, ParametersOfADate)
{
    // The origin is carried to the translation of the date by every forward
    // form; a year of 365.25 days adds one per-year rate.
    const double origin[3] = { 0, 0, 0 };
    const double perYear[2][3] = { { -0.03531, 0.00428, -0.018 }, { -0.00037, 0.00645, -0.00785 } };
    const double atRef[2][3] = { { -0.706, 0.086, -0.36 }, { -0.074, 0.129, -0.158 } };
    for (int set : { 0, 1 }) {
        for (int method : { 0, 1, 3 }) {
            SCOPED_TRACE(::testing::Message() << "set " << set << " method " << method);
            CRSTransform t = make(set, method);
            EXPECT_EQ(t.m_referenceMJD, 59580.0);
            EXPECT_EQ(t.m_parameterSet, set);
            EXPECT_EQ(t.m_transformMethod, method);
            const double* r = t.process(origin, 59580.0);
            for (int i = 0; i < 3; ++i)
                EXPECT_DOUBLE_EQ(r[i], atRef[set][i]);
            r = t.process(origin, 59580.0 + DAYS_PER_YEAR);
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(r[i], atRef[set][i] + perYear[set][i], 1e-12);
        }
    }
    // rotation and scale rates per year, through a point on each axis
    CRSTransform t = make(0, CRSTransform::HELMERT7_ALTA);
    const double x[3] = { 6.4e6, 0, 0 };
    const double* r = t.process(x, 59580.0 + DAYS_PER_YEAR);
    const double mas = M_PI / 180.0 / 3600.0 / 1000.0;
    EXPECT_NEAR(r[0], 6.4e6 * (1 + (-36.66 - 1.8329) * 1e-9) - 0.706 - 0.03531, 1e-6);
    EXPECT_NEAR(r[1], 6.4e6 * (-30.73175 - 1.5365685) * mas + 0.086 + 0.00428, 1e-6);
    EXPECT_NEAR(r[2], -6.4e6 * (29.43338 + 1.471651) * mas - 0.36 - 0.018, 1e-6);
}

TEST(CRSTransform, ExactRotationFormAndItsInverse)
{
    CRSTransform fwd = make(0, CRSTransform::HELMERT7);
    CRSTransform inv = make(0, CRSTransform::HELMERT7_INV);
    // large angles, so that a wrong rotation order or sign cannot hide
    const double T[3] = { 12.0, -7.5, 3.25 }, R[3] = { 0.2, -0.35, 0.5 };
    const double s = 2.5e-3;
    for (const Point& p : POINTS) {
        fwd.helmert7(p.xyz, T, R, s);
        inv.helmert7Inv(fwd.m_transformed, T, R, s);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(inv.m_transformed[i], p.xyz[i], 1e-8);
        // R3(rz) R2(ry) R1(rx) written out
        const double cx = std::cos(R[0]), sx = std::sin(R[0]), cy = std::cos(R[1]), sy = std::sin(R[1]);
        const double cz = std::cos(R[2]), sz = std::sin(R[2]);
        double a[3] = { p.xyz[0], cx * p.xyz[1] + sx * p.xyz[2], -sx * p.xyz[1] + cx * p.xyz[2] };
        double b[3] = { cy * a[0] - sy * a[2], a[1], sy * a[0] + cy * a[2] };
        double c[3] = { cz * b[0] + sz * b[1], -sz * b[0] + cz * b[1], b[2] };
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(fwd.m_transformed[i], (1 + s) * c[i] + T[i], 1e-8);
    }
    // through process with the parameters of a date, and in place
    for (const Point& p : POINTS) {
        double x[3] = { p.xyz[0], p.xyz[1], p.xyz[2] };
        const double* y = fwd.process(x, p.mjd);
        const double* z = inv.process(y, p.mjd);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(z[i], p.xyz[i], 1e-8);
        inv.helmert7Inv(inv.m_transformed, T, R, s); // input aliasing the output
        fwd.helmert7(inv.m_transformed, T, R, s);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(fwd.m_transformed[i], p.xyz[i], 1e-8);
    }
}

TEST(CRSTransform, UnknownMethodGivesNoResult)
{
    for (int method : { 4, -1 }) {
        CRSTransform t = make(0, method);
        const double x[3] = { 1, 2, 3 };
        t.m_transformed[0] = 42.0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(t.process(x, 59600.0), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "CRSTransform::process:: unknown option\n");
        EXPECT_EQ(t.m_transformed[0], 42.0);
    }
}
