// Legacy troposphere model (kinds, grid path, missing grid) and the receiver
// antenna variation lookup against SciPy's RegularGridInterpolator on real
// igs05.atx grids.
#include "solution_rev1/tropo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gnss/antex.h"
#include "gnss/ionotropo.h"
#include "support/python.h"
#include "support/tempdir.h"

using pnt::v1::ConvertGPSTime;
using pnt::v1::interpapv;
using pnt::v1::TroposhpereDelayModel;

namespace {

const std::string DATA = std::string(KERLON_SOURCE_DIR) + "/data/";
constexpr double D2R = M_PI / 180.0;

// Receiver antenna grids of igs05.atx (L1 and L2).
std::unique_ptr<apcv_t> antenna(const std::string& name)
{
    // Null means the file did not open or holds no entry for the name, so callers check the
    // pointer before use.
    rinex::ANTEXReader reader;
    auto out = std::make_unique<apcv_t>();
    if (!reader.open(DATA + "igs05.atx")) return nullptr;
    reader.load();
    if (!reader.find(name, 55000.0, "", *out)) return nullptr;
    return out;
}

} // namespace

TEST(Interpapv, MatchesScipyOnIgs05Grids)
{
    struct Dir {
        double zenith, azimuth; // degrees
    };
    // Every direction lies inside both axes and below 89.999 degrees of zenith, because SciPy
    // raises an error outside its axes while interpapv clamps there (see EdgesOfTheGrid).
    const std::vector<Dir> dirs = { { 0, 0 }, { 2.5, 17.3 }, { 12.2, 93.1 }, { 37.5, 181.0 }, { 60.0, 240.0 },
        { 71.4, 359.9 }, { 85.0, 5.0 }, { 88.8, 301.7 }, { 44.4, 123.4 }, { 89.99, 0.01 } };
    for (const char* name : { "TRM29659.00     NONE", "TRM59800.80     NONE", "ASH701945C_M    NONE" }) {
        SCOPED_TRACE(name);
        auto apcv = antenna(name);
        ASSERT_TRUE(apcv);
        for (int f = 0; f < 2; ++f) {
            // The grid is read as one flat run of 73 azimuths by 19 zeniths with zenith running
            // fastest, so azimuth column c and zenith row r sit at c * 19 + r.
            const double* grid = &apcv->pcv[f][0][0];
            std::ostringstream py;
            // 17 significant digits carry a double through text unchanged, so the script
            // interpolates the very same grid.
            py.precision(17);
            py << "import numpy as np\nfrom scipy.interpolate import RegularGridInterpolator\n";
            py << "g=np.array([";
            for (int i = 0; i < 73 * 19; ++i)
                py << (i ? "," : "") << grid[i];
            py << "]).reshape(73,19)\n";
            // The axes follow the memory order, azimuth first, so the points are passed as
            // (azimuth, zenith), the reverse of interpapv's arguments.
            py << "f=RegularGridInterpolator((np.arange(0,361,5.0),np.arange(0,91,5.0)),g,method='linear')\n";
            py << "for az,z in [";
            for (const auto& d : dirs)
                py << "(" << d.azimuth << "," << d.zenith << "),";
            py << "]:\n    print(repr(float(f([az,z])[0])))\n";
            const auto want = kerlon::test::pythonNumbers(py.str());
            // Stops here when the script gave no numbers, since the loop below would read past the
            // end of want.
            ASSERT_EQ(want.size(), dirs.size()) << "/usr/bin/python3 with scipy is needed";
            for (size_t i = 0; i < dirs.size(); ++i) {
                // tenth of a micrometre: the same bilinear form, different rounding
                EXPECT_NEAR(interpapv(grid, dirs[i].zenith, dirs[i].azimuth), want[i], 1e-10)
                    << dirs[i].zenith << " " << dirs[i].azimuth;
            }
        }
    }
}

TEST(Interpapv, EdgesOfTheGrid)
{
    // value = 1000 * zenith row + azimuth column: every cell distinct
    std::vector<double> g(73 * 19);
    for (int c = 0; c < 73; ++c)
        for (int r = 0; r < 19; ++r)
            g[c * 19 + r] = 1000.0 * r + c;
    // The zenith is limited to 89.999, which is row 17.9998; the limit keeps the upper neighbour
    // at row 18, the last one. At azimuth 10 (column 2) the result is 17000 + 999.8 + 2 = 18001.8.
    const double fz = 89.999 / 5 - 17;
    EXPECT_EQ(fz, 0.9998000000000005);
    struct Case {
        double zenith, azimuth, want;
    };
    // Column 72 holds 72 here, so 12000 at azimuth 360 proves the wrap to column 0. Zenith 42.5
    // and azimuth 2.5 fall on row 8.5 and column 0.5, giving 8500.5. Non-finite angles give 0, not
    // NaN.
    const Case cases[] = {
        { 90.0, 10.0, 17000 + 1000 * fz + 2 }, // above 89.999: row 17, fraction 0.9998
        { 120.0, 10.0, 17000 + 1000 * fz + 2 },
        { -1.0, 12.5, 2.5 }, // below 0: row 0, no zenith interpolation
        { 60.0, 360.0, 12000 + 0 }, // elevation 30 degrees: row 12; 360 = 0
        { 60.0, -5.0, 12000 + 71 }, // -5 = 355
        { 60.0, 715.0, 12000 + 71 },
        { 42.5, 2.5, 8500 + 0.5 },
        { NAN, 10.0, 0 },
        { 10.0, NAN, 0 },
        { INFINITY, 10.0, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.zenith) + " " + std::to_string(c.azimuth));
        EXPECT_NEAR(interpapv(g.data(), c.zenith, c.azimuth), c.want, 1e-9);
    }
}

namespace {

// Geodetic places (rad, m) of the kinds' checks.
const double TOKYO[3] = { 35.7 * D2R, 139.7 * D2R, 40.0 };
const double ALPS[3] = { 46.5 * D2R, 8.0 * D2R, 3500.0 };

ConvertGPSTime epoch(double mjd)
{
    // The day of year is fixed and does not follow mjd; 92.5 fits only MJD 53462.5, noon of 2
    // April 2005.
    ConvertGPSTime t;
    t.mjd = mjd;
    t.doy = 92.5;
    return t;
}

} // namespace

TEST(TroposphereModel, KindsAgreeWithTheirModels)
{
    ConvertGPSTime t = epoch(53462.5);
    for (const double* llh : { TOKYO, ALPS }) {
        double pos[3] = { llh[0], llh[1], llh[2] };
        vec3_t<double> v { llh[0], llh[1], llh[2] };
        TroposhpereDelayModel m;

        // The two kinds swap the call forms between them (time object or plain mjd and doy, array
        // or vec3_t), so each overload is run once.
        m.m_model = pnt::v1::STD_ATOMS;
        const double zhd = sassthyd(standardatmos(llh[2]), llh[0], llh[2]);
        EXPECT_DOUBLE_EQ(m.calculateZHD(t, pos), zhd);
        double mw;
        const double el = 20 * D2R;
        // gmf takes the zenith distance whereas process takes the elevation, hence M_PI / 2 - el.
        // The expected slant is hydrostatic only; mw is not used.
        const double mh = gmf(t.mjd, llh[0], llh[1], llh[2], M_PI / 2 - el, &mw, nullptr, nullptr);
        EXPECT_DOUBLE_EQ(m.process(t, v, el), mh * zhd);
        EXPECT_GT(mh, 2.8); // about 1 / sin(20 degrees)

        m.m_model = pnt::v1::UNB3M;
        double uzhd;
        // unb3m returns the slant delay at el directly; the second call, at the zenith, is there
        // only for its hydrostatic output.
        const double slant = unb3m(llh[0], llh[2], t.doy, el, nullptr, nullptr, nullptr, nullptr);
        unb3m(llh[0], llh[2], t.doy, M_PI / 2, &uzhd, nullptr, nullptr, nullptr);
        EXPECT_DOUBLE_EQ(m.process(t.mjd, pos, el, t.doy), slant);
        EXPECT_DOUBLE_EQ(m.calculateZHD(t.mjd, v, t.doy), uzhd);
        // the two hydrostatic models agree within a few centimetres
        EXPECT_NEAR(uzhd, zhd, 0.05);
    }
}

TEST(TroposphereModel, Gpt3GridPathAndMissingGrid)
{
    kerlon::test::TempDir tmp("legacy_gpt3");
    // empty folder: the bare file name; a trailing slash is not doubled
    TroposhpereDelayModel m;
    m.m_model = pnt::v1::GPT3_5DEG;
    EXPECT_EQ(m.gridPath(), "gpt3_5.grd");
    m.m_folder = "/a/b/";
    EXPECT_EQ(m.gridPath(), "/a/b/gpt3_5.grd");
    m.m_model = 7; // above 3: the 1-degree grid
    m.m_folder = "/a/b";
    EXPECT_EQ(m.gridPath(), "/a/b/gpt3_1.grd");

    m.m_folder = tmp.path();
    testing::internal::CaptureStdout();
    m.init();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "TroposhpereDelayModel::init:: GPT3 file error:: " + tmp.path() + "/gpt3_1.grd\n");
    // The resolution is set even though loading failed, so only the grid size tells whether a grid
    // is present.
    EXPECT_EQ(m.m_resolution, 1);
    EXPECT_EQ(m.m_grids.size, 0);
    ConvertGPSTime t = epoch(53462.5);
    double pos[3] = { TOKYO[0], TOKYO[1], TOKYO[2] };
    // Without a grid the delay is NaN, which spreads through later sums, whereas a zero would pass
    // for a real delay.
    EXPECT_TRUE(std::isnan(m.process(t, pos, 0.5)));
    EXPECT_TRUE(std::isnan(m.calculateZHD(t, pos)));

    // kinds 0 and 1 load nothing
    TroposhpereDelayModel plain;
    plain.m_model = pnt::v1::UNB3M;
    plain.m_folder = "/no/such/folder";
    // The folder does not exist, so an attempt to load would print the error line seen above.
    testing::internal::CaptureStdout();
    plain.init();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(TroposphereModel, Gpt3FiveDegreeGrid)
{
    TroposhpereDelayModel m;
    m.m_model = pnt::v1::GPT3_5DEG;
    m.m_folder = DATA;
    m.init();
    // 36 latitude by 72 longitude cells of 5 degrees make 2592 points; without them the delays
    // below would be NaN.
    ASSERT_EQ(m.m_grids.size, 2592);
    EXPECT_EQ(m.m_resolution, 5);
    ConvertGPSTime t = epoch(53462.5);
    for (const double* llh : { TOKYO, ALPS }) {
        double pos[3] = { llh[0], llh[1], llh[2] };
        const double zhd = m.calculateZHD(t, pos);
        // sea level about 2.3 m, 3500 m about 1.5 m
        EXPECT_NEAR(zhd, 2.3 * std::exp(-1.16e-4 * llh[2]), 0.1);
        // At the zenith the mapping factor is about 1, so the excess over zhd is the wet delay,
        // held below 0.4 m.
        const double zenith = m.process(t, pos, M_PI / 2);
        EXPECT_GT(zenith, zhd); // the wet part is added
        EXPECT_LT(zenith, zhd + 0.4);
        // 1 / sin(10 degrees) is about 5.76, so a factor of 5 leaves room for the mapping function
        // to stay below it.
        EXPECT_GT(m.process(t, pos, 10 * D2R), 5 * zhd);
    }
}
