// Single-point solutions of an hour of 30-second epochs (GSI station
// 0759, 2005-04-02) against RTKLIB's rnx2rtkp in single mode on the same
// observation and navigation files.
#include "engine/pntSPPSolver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gnss/frames.h"
#include "gnss/rinexnav.h"
#include "rinexobs.h"
#include "support/rnx2rtkp.h"

using pnt::v2::PNTSPPSolver;

namespace {

const std::string DIR = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/";
const std::string OBS = DIR + "07590920.05o";
const std::string NAV = DIR + "07590920.05n";

using RtkSolution = kerlon::test::Rnx2rtkpSolution;
using kerlon::test::haveRnx2rtkp;

// rnx2rtkp in single mode with the given ionosphere option ("dual-freq" or
// "off") and frequencies; solutions keyed by GPS second of week.
std::map<long, RtkSolution> rtklibSingle(const std::string& iono, const std::string& freq)
{
    return kerlon::test::runRnx2rtkp(OBS, NAV,
        "pos1-posmode=single\npos1-frequency=" + freq + "\npos1-elmask=0\npos1-ionoopt=" + iono
            + "\npos1-tropopt=saas\npos1-sateph=brdc\npos1-navsys=1\npos1-exclsats=\n");
}

class DayOfEpochs : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        obs = kerlon::test::readRinexObs(OBS);
        rinex::NAVReader nav;
        ASSERT_TRUE(nav.open(NAV));
        nav.load(false);
        db = nav.ephem2db(0, 0);
        for (int i = 0; i < 4; ++i) {
            ion[i] = nav.m_alpha[i];
            ion[4 + i] = nav.m_beta[i];
        }
    }
    static kerlon::test::RinexObsFile obs;
    static _gnss_ephemeris_db db;
    static double ion[8];
};
kerlon::test::RinexObsFile DayOfEpochs::obs;
_gnss_ephemeris_db DayOfEpochs::db;
double DayOfEpochs::ion[8];

// The solver with the standard-atmosphere model (Saastamoinen hydrostatic
// delay, GMF mapping), the one nearest to RTKLIB's Saastamoinen.
std::unique_ptr<PNTSPPSolver> standardAtmosphereSolver()
{
    auto s = std::make_unique<PNTSPPSolver>();
    s->m_tropoModel = 0;
    s->init();
    s->m_leapSeconds = 32; // TAI - UTC in April 2005
    return s;
}

struct Agreement {
    int compared = 0; // epochs solved by both with the same number of satellites
    double horizontal2 = 0, up2 = 0, upSum = 0, worst = 0;
    double horizontalRms() const { return std::sqrt(horizontal2 / compared); }
    double upRms() const { return std::sqrt(up2 / compared); }
    double upMean() const { return upSum / compared; }

    void add(const double* ours, const RtkSolution& rtk)
    {
        const double d[3] = { ours[0] - rtk.xyz[0], ours[1] - rtk.xyz[1], ours[2] - rtk.xyz[2] };
        double enu[3];
        xyz2enu2(d, latlon, enu);
        horizontal2 += enu[0] * enu[0] + enu[1] * enu[1];
        up2 += enu[2] * enu[2];
        upSum += enu[2];
        worst = std::max(worst, std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
        ++compared;
    }
    double latlon[2];
};

} // namespace

// Dual-frequency epochs: option 2 (ionosphere-free C1/P2) against rnx2rtkp's
// dual-frequency ionosphere-free single mode with Saastamoinen. The two
// programs weight differently (here sin^2 el below 30 degrees and sin el above
// with 0.3 m at zenith; RTKLIB's variance is dominated by the URA, nearly
// equal for all satellites) and map the troposphere differently at low
// elevation (GMF against 1 / sin el, wet part), both of which move the height
// by metres with the satellites down to the horizon: the horizontal position
// agrees to about a metre, the height to a few metres.
TEST_F(DayOfEpochs, IonosphereFreeSolutionsAgreeWithRnx2rtkp)
{
    ASSERT_TRUE(obs.ok);
    ASSERT_EQ(obs.epochs.size(), 120u); // 00:00 to 00:59:30
    if (!haveRnx2rtkp()) GTEST_SKIP() << "rnx2rtkp not installed (scripts/deps installs rtklib)";
    const auto rtk = rtklibSingle("dual-freq", "l1+2");
    ASSERT_GT(rtk.size(), 110u);

    auto spp = standardAtmosphereSolver();
    Agreement a;
    double llh[3];
    xyz2llh(obs.approxPos, llh, LLH_FERRARI, 20);
    a.latlon[0] = llh[0];
    a.latlon[1] = llh[1];
    int solved = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (const pnt::_gps_blob& e : obs.epochs) {
        const bool ok = spp->process(obs.approxPos, e, db, ion, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(spp->m_ionoOption, PNTSPPSolver::IONO_IF_C1P2);
        if (!ok) continue;
        ++solved;
        const auto it = rtk.find(std::lround(e.tow));
        if (it == rtk.end() || it->second.ns != spp->m_sppNsv) continue;
        a.add(spp->m_sppPosition, it->second);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, ""); // no P2 notice, no iteration failure
    std::printf("ionosphere-free SPP - rnx2rtkp over %d epochs (%d solved): horizontal RMS %.3f m, "
                "up RMS %.3f m (mean %.3f m), max 3D %.3f m\n",
        a.compared, solved, a.horizontalRms(), a.upRms(), a.upMean(), a.worst);
    EXPECT_EQ(solved, 120);
    EXPECT_GT(a.compared, 100);
    EXPECT_LT(a.horizontalRms(), 1.5);
    EXPECT_LT(a.upRms(), 3.5);
    EXPECT_LT(a.worst, 7.0);
}

// Three P2 values left in every epoch: option 1 (C1 with TGD), and without
// broadcast ionosphere parameters no ionosphere term (one notice per epoch);
// against rnx2rtkp's L1 single mode without ionosphere correction.
TEST_F(DayOfEpochs, ThreeP2ValuesFallBackToC1LikeRnx2rtkpL1)
{
    if (!haveRnx2rtkp()) GTEST_SKIP() << "rnx2rtkp not installed (scripts/deps installs rtklib)";
    const auto rtk = rtklibSingle("off", "l1");
    ASSERT_GT(rtk.size(), 110u);

    auto spp = standardAtmosphereSolver();
    Agreement a;
    double llh[3];
    xyz2llh(obs.approxPos, llh, LLH_FERRARI, 20);
    a.latlon[0] = llh[0];
    a.latlon[1] = llh[1];
    int epochs = 0;
    for (pnt::_gps_blob e : obs.epochs) {
        for (int k = 3; k < e.nsv; ++k)
            e.P2[e.prn[k] - 1] = GNSS_NAN;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool ok = spp->process(obs.approxPos, e, db, nullptr, nullptr, nullptr, nullptr, nullptr);
        const std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(spp->m_ionoOption, PNTSPPSolver::IONO_C1_KLOBUCHAR);
        EXPECT_NE(out.find("Not Enough P2 measurement more than 3. Trying to use C1 instead of C1P2"),
            std::string::npos);
        EXPECT_NE(out.find("no broadcast ionosphere parameters"), std::string::npos);
        ASSERT_TRUE(ok);
        ++epochs;
        const auto it = rtk.find(std::lround(e.tow));
        if (it == rtk.end() || it->second.ns != spp->m_sppNsv) continue;
        a.add(spp->m_sppPosition, it->second);
    }
    std::printf("C1 SPP without ionosphere - rnx2rtkp L1 over %d epochs: horizontal RMS %.3f m, "
                "up RMS %.3f m (mean %.3f m), max 3D %.3f m\n",
        a.compared, a.horizontalRms(), a.upRms(), a.upMean(), a.worst);
    EXPECT_EQ(epochs, 120);
    EXPECT_GT(a.compared, 100);
    EXPECT_LT(a.horizontalRms(), 1.5);
    EXPECT_LT(a.upRms(), 3.5);
    EXPECT_LT(a.worst, 7.0);
}
