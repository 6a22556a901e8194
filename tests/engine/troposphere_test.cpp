// The troposphere model of the single-point solver: its four model ids, the
// grid loading and path rule, and the standard-atmosphere fallback of a GPT3
// model without a usable grid.
#include "engine/troposphere.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "gnss/gpt3.h"
#include "gnss/ionotropo.h"
#include "support/tempdir.h"

using pnt::v2::ConvertGPSTime;
using pnt::v2::TroposhpereDelayModel;

namespace {

const std::string DATA = std::string(KERLON_SOURCE_DIR) + "/data";
const double MJD = 59332.5; // 2021-04-28 12:00
const double DOY = 118.5;
const double LLH[3] = { 36.37 * M_PI / 180, 127.36 * M_PI / 180, 95.0 }; // Daejeon

double gmfHydrostatic(double el, double* wet)
{
    double mw;
    const double mh = gmf(MJD, LLH[0], LLH[1], LLH[2], M_PI / 2 - el, &mw, nullptr, nullptr);
    if (wet) *wet = mw;
    return mh;
}

} // namespace

TEST(TroposphereModel, StandardAtmosphereHasNoWetPart)
{
    TroposhpereDelayModel m(0, "unused");
    m.init(); // nothing to load
    EXPECT_TRUE(m.usable());
    const double zhd = sassthyd(standardatmos(LLH[2]), LLH[0], LLH[2]);
    EXPECT_NEAR(m.calculateZHD(MJD, LLH, DOY), zhd, 1e-12);
    EXPECT_GT(zhd, 2.2);
    EXPECT_LT(zhd, 2.35);
    for (double el : { 5.0, 15.0, 45.0, 90.0 }) {
        const double r = el * M_PI / 180;
        EXPECT_NEAR(m.process(MJD, LLH, r, DOY), gmfHydrostatic(r, nullptr) * zhd, 1e-12) << el;
    }
    EXPECT_NEAR(m.process(MJD, LLH, M_PI / 2, DOY), zhd, 1e-3); // mapping 1 at zenith
}

TEST(TroposphereModel, Unb3m)
{
    TroposhpereDelayModel m(1, "unused");
    for (double el : { 5.0, 30.0, 90.0 }) {
        const double r = el * M_PI / 180;
        EXPECT_EQ(
            m.process(MJD, LLH, r, DOY), unb3m(LLH[0], LLH[2], DOY, r, nullptr, nullptr, nullptr, nullptr));
    }
    double zhd;
    unb3m(LLH[0], LLH[2], DOY, M_PI / 2, &zhd, nullptr, nullptr, nullptr);
    EXPECT_EQ(m.calculateZHD(MJD, LLH, DOY), zhd);
}

TEST(TroposphereModel, Gpt3FiveDegreeGrid)
{
    TroposhpereDelayModel m(2, DATA); // folder without a trailing '/'
    m.init();
    EXPECT_EQ(m.m_gridPath, DATA + "/gpt3_5.grd");
    EXPECT_EQ(m.m_resolution, 5);
    ASSERT_TRUE(m.usable());
    EXPECT_EQ(m.m_grid.size, 2592);

    gpt3_output_compact_t g;
    const double lat = LLH[0], lon = LLH[1], h = LLH[2];
    ASSERT_TRUE(gpt3(MJD, &lat, &lon, &h, 1, false, &m.m_grid, 5, &g));
    const double zhd = sassthyd(g.p, lat, h), zwd = asknewet(g.e, g.Tm, g.la);
    EXPECT_NEAR(m.calculateZHD(MJD, LLH, DOY), zhd, 1e-12);
    for (double el : { 7.0, 40.0 }) {
        const double r = el * M_PI / 180;
        double mw;
        const double mh = gmfHydrostatic(r, &mw);
        EXPECT_NEAR(m.process(MJD, LLH, r, DOY), mh * zhd + mw * zwd, 1e-12) << el;
    }
    // Spring in Korea: zenith total delay between 2.3 and 2.7 m.
    EXPECT_GT(zhd + zwd, 2.3);
    EXPECT_LT(zhd + zwd, 2.7);

    // The other forms read the same values.
    ConvertGPSTime t;
    t.mjd = MJD;
    t.doy = DOY;
    const vec3_t<double> v { LLH[0], LLH[1], LLH[2] };
    const double ref = m.process(MJD, LLH, 0.3, DOY);
    EXPECT_EQ(m.process(MJD, v, 0.3, DOY), ref);
    EXPECT_EQ(m.process(t, v, 0.3), ref);
    EXPECT_EQ(m.process(t, LLH, 0.3), ref);
    EXPECT_EQ(m.calculateZHD(MJD, v, DOY), zhd);
    EXPECT_EQ(m.calculateZHD(t, v), zhd);
    EXPECT_EQ(m.calculateZHD(t, LLH), zhd);
}

// A GPT3 model whose file cannot be read: the message of init, then the
// standard-atmosphere model with one notice, so no NaN reaches the solver.
TEST(TroposphereModel, MissingGridFallsBackToStandardAtmosphere)
{
    kerlon::test::TempDir dir("kerlon_tropo");
    TroposhpereDelayModel m(3, dir.path() + "/");
    testing::internal::CaptureStdout();
    m.init();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(m.m_gridPath, dir.path() + "/gpt3_1.grd"); // no doubled '/'
    EXPECT_EQ(out, "TroposhpereDelayModel::init:: GPT3 file error:: " + dir.path() + "/gpt3_1.grd\n");
    EXPECT_EQ(m.m_model, 3);
    EXPECT_FALSE(m.usable());

    TroposhpereDelayModel std0(0, "");
    testing::internal::CaptureStderr();
    const double a = m.process(MJD, LLH, 0.2, DOY);
    const double b = m.calculateZHD(MJD, LLH, DOY);
    const double c = m.process(MJD, LLH, 1.0, DOY);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a, std0.process(MJD, LLH, 0.2, DOY));
    EXPECT_EQ(b, std0.calculateZHD(MJD, LLH, DOY));
    EXPECT_EQ(c, std0.process(MJD, LLH, 1.0, DOY));
    EXPECT_NE(err.find("no usable GPT3 grid"), std::string::npos);
    EXPECT_EQ(err.find("no usable GPT3 grid"), err.rfind("no usable GPT3 grid")); // said once
}

// A 5-degree grid file loaded for the 1-degree model does not fit: fallback too.
TEST(TroposphereModel, GridOfTheWrongResolution)
{
    kerlon::test::TempDir dir("kerlon_tropo");
    std::filesystem::copy_file(DATA + "/gpt3_5.grd", dir.file("gpt3_1.grd"));
    TroposhpereDelayModel m(3, dir.path());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    m.init();
    const double d = m.process(MJD, LLH, 0.5, DOY);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(m.usable());
    TroposhpereDelayModel std0(0, "");
    EXPECT_EQ(d, std0.process(MJD, LLH, 0.5, DOY));
}

// init on the model itself extends the path string each time: the second call
// looks for the file name appended to the file's path.
TEST(TroposphereModel, InitTwiceExtendsThePath)
{
    TroposhpereDelayModel m(2, DATA + "/");
    m.init();
    ASSERT_TRUE(m.usable());
    testing::internal::CaptureStdout();
    m.init();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(m.m_gridPath, DATA + "/gpt3_5.grd/gpt3_5.grd");
    EXPECT_NE(out.find("GPT3 file error"), std::string::npos);
    EXPECT_FALSE(m.usable());
}
