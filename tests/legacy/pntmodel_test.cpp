// Legacy per-satellite modelling: the epoch entry's observable choice and
// messages, the modelling position (solid tide, antenna eccentricity and
// phase-centre offsets), antenna variations, wind-up and Shapiro delay against
// numpy (Wu et al. 1993 formulas), and the pivot chooser.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gnss/frames.h"
#include "gnss/tide.h"
#include "gnss/timescales.h"
#include "legacy/spptestdata.h"
#include "solution_rev1/pntspp.h"
#include "support/python.h"

using pnt::v1::PivotManager;
using pnt::v1::PNTSPPSolver;
using namespace kerlon::test;

namespace {

// The solver reports elevations in degrees, while std::sin in the mapping checks needs radians.
constexpr double D2R = M_PI / 180.0;

// Runs process on epoch k with the first n satellites (all when n < 0).
bool run(PNTSPPSolver& s, size_t k, int n = -1, const apcv_t* antenna = nullptr,
    const double* delta = nullptr, const double* approx = nullptr, std::vector<double>* p2override = nullptr)
{
    const SppData& d = SppData::get();
    const auto& e = d.obs.epochs[k];
    // Both code arrays keep one value per PRN at index PRN - 1, so a smaller n drops satellites
    // from the end of the PRN list without trimming the arrays. An override replaces P2 alone; C1
    // still comes from the epoch.
    const std::vector<double>& p2 = p2override ? *p2override : e.obs.at("P2");
    return s.process(approx ? approx : d.obs.approx, e.week, e.tow,
        n < 0 ? static_cast<int>(e.prns.size()) : n, e.prns.data(), e.obs.at("C1").data(), p2.data(), nullptr,
        d.db, d.iono, nullptr, antenna, delta);
}

std::unique_ptr<apcv_t> flatAntenna()
{
    // Zero offsets and variations add nothing to the modelling, so a test fills in just the
    // entries whose effect it wants to see.
    auto a = std::make_unique<apcv_t>();
    std::memset(a.get(), 0, sizeof(apcv_t));
    return a;
}

// ENU of a - b at b.
std::vector<double> enuOf(const double* a, const double* b)
{
    double enu[3];
    // The point comes first and the origin second: the axes are those at b, and swapping the two
    // would turn the signs round.
    xyz2enu(a, b, enu);
    return { enu[0], enu[1], enu[2] };
}

} // namespace

TEST(SppProcess, ObservableChoiceAndMessages)
{
    const SppData& d = SppData::get();
    PNTSPPSolver s;
    d.configure(s, pnt::v1::UNB3M);

    // four satellites: the visibility line, and still a solution
    testing::internal::CaptureStderr();
    // The line on stderr is a warning, not a failure: with four satellites, one per unknown (three
    // coordinates and the clock), process still returns true and m_solNsv counts all four.
    EXPECT_TRUE(run(s, 10, 4));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "PNTSPPSolver::process: Not Enough Visible Satellite more than 5\n");
    EXPECT_EQ(s.m_solNsv, 4);

    // exactly four finite P2 values: ionosphere-free; three: C1 alone
    const auto& e = d.obs.epochs[10];
    // NaN marks a measurement as absent. The loop restores P2 for the first four PRNs of the
    // epoch, which is the smallest number that still selects the ionosphere-free code.
    std::vector<double> p2(32, NAN);
    for (int j = 0; j < 4; ++j)
        p2[e.prns[j] - 1] = e.obs.at("P2")[e.prns[j] - 1];
    testing::internal::CaptureStdout();
    EXPECT_TRUE(run(s, 10, -1, nullptr, nullptr, nullptr, &p2));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(s.m_combination, 2u);
    EXPECT_EQ(s.results.nsv, 4); // the others have no ionosphere-free code
    // Taking the fourth value away leaves three, one too few for a dual-frequency solution, so the
    // choice for the whole epoch changes.
    p2[e.prns[3] - 1] = NAN;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(run(s, 10, -1, nullptr, nullptr, nullptr, &p2));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "Not Enough P2 measurement more than 3. Trying to use C1 instead of C1P2\n");
    EXPECT_EQ(s.m_combination, 1u);
    // C1 alone needs no P2, so the satellites that dropped out of the ionosphere-free solution are
    // all counted again.
    EXPECT_EQ(s.results.nsv, static_cast<int>(e.prns.size()));

    // epoch time record
    EXPECT_EQ(s.m_time.week, e.week);
    EXPECT_EQ(s.m_time.tow, e.tow);
    // The GPS week starts on Sunday, so 518400 = 6 * 86400 is Saturday 0h. A tow of 561600, for
    // instance, gives (561600 - 518400) / 86400 = 0.5 and thus MJD 53462.5. The day of year
    // follows the same way from 31 + 28 + 31 + 2 = 92.
    EXPECT_NEAR(s.m_time.mjd, 53462.0 + (e.tow - 518400) / 86400, 1e-9); // 2005-04-02
    EXPECT_NEAR(s.m_time.doy, 92 + (e.tow - 518400) / 86400, 1e-9);
    // GPS - UTC in 2005 (a Julian date resolves about 40 microseconds)
    EXPECT_NEAR((s.m_time.jd - s.m_time.jdUTC) * 86400, 13, 1e-4);

    // The cast gives the null a definite type for the choice among the process overloads. The
    // statement runs in a child process, and the check depends on assert being active, so a build
    // with NDEBUG would not die here. The expected text is matched as a regular expression.
    EXPECT_DEATH(
        s.process(static_cast<const double*>(nullptr), e.week, e.tow, 8, e.prns.data(), e.obs.at("C1").data(),
            e.obs.at("P2").data(), nullptr, d.db, d.iono, nullptr, nullptr, nullptr),
        "Assertion failed: false && \"must set the approx. user position in the current version\"");
}

TEST(SppProcess, ModellingPositionTideEccentricityAndOffsets)
{
    const SppData& d = SppData::get();
    PNTSPPSolver s;
    d.configure(s, pnt::v1::UNB3M);
    // With these coefficients the applied offset is the L1 offset alone. Cases that want L2 in the
    // sum set m_antennaCoefL2 themselves, while the L1 coefficient stays 1 throughout.
    s.m_antennaCoefL1 = 1.0;
    s.m_antennaCoefL2 = 0.0;

    // without an antenna: approximate position plus solid tide, no eccentricity
    const double up1[3] = { 1, 0, 0 };
    // A 1 m height is passed without an antenna on purpose: the position must come out as if no
    // eccentricity had been given.
    ASSERT_TRUE(run(s, 20, -1, nullptr, up1));
    const auto& e = d.obs.epochs[20];
    double tide[3];
    solidtide(d.obs.approx, e.week, e.tow, 32, 0, tide);
    for (int j = 0; j < 3; ++j)
        EXPECT_NEAR(s.results.position[j], d.obs.approx[j] + tide[j], 1e-9);
    const double tideLength = std::sqrt(tide[0] * tide[0] + tide[1] * tide[1] + tide[2] * tide[2]);
    // The comparison above would also hold for a tide of zero. These bounds make sure the
    // displacement is really there and has the size of a solid tide in metres, from 1 cm to 50 cm.
    EXPECT_GT(tideLength, 0.01);
    EXPECT_LT(tideLength, 0.5);
    double base[3];
    // The saved position already contains the tide. The cases below run the same epoch, so their
    // difference from it holds just the antenna part.
    std::memcpy(base, s.results.position, sizeof base);

    // Three axis orders meet here: delta is height, east, north; the offsets are up, north, east;
    // the wanted shift is east, north, up. The case with three distinct values, { 0.1, 0.002,
    // 0.005 } to { 0.005, 0.002, 0.1 }, would fail if two axes were exchanged.
    struct Case {
        const char* name;
        double delta[3]; // height, east, north
        double pcoL1[3], pcoL2[3]; // up, north, east as read from ANTEX
        double coefL2;
        double want[3]; // east, north, up of the shift
    };
    const Case cases[] = {
        { "zero eccentricity ignored", { 0, 0, 0 }, { 0, 0, 0 }, { 0, 0, 0 }, 0, { 0, 0, 0 } },
        { "1 m height", { 1, 0, 0 }, { 0, 0, 0 }, { 0, 0, 0 }, 0, { 0, 0, 1 } },
        { "eccentricity east and north", { 0, 0.2, 0.3 }, { 0, 0, 0 }, { 0, 0, 0 }, 0, { 0.2, 0.3, 0 } },
        { "offset up 0.1 north 0.001", { 0, 0, 0 }, { 0.1, 0.001, 0 }, { 0, 0, 0 }, 0, { 0, 0.001, 0.1 } },
        { "distinct up, north, east", { 0, 0, 0 }, { 0.1, 0.002, 0.005 }, { 0, 0, 0 }, 0,
            { 0.005, 0.002, 0.1 } },
        { "combination of L1 and L2", { 0.5, 0, 0 }, { 0.06, 0.001, -0.002 }, { 0.08, 0.003, 0.004 }, -0.5,
            { -0.002 - 0.002, 0.001 - 0.0015, 0.5 + 0.06 - 0.04 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ant = flatAntenna();
        std::memcpy(ant->pco[0], c.pcoL1, sizeof c.pcoL1);
        std::memcpy(ant->pco[1], c.pcoL2, sizeof c.pcoL2);
        // The shift is delta + 1.0 * L1 + coefL2 * L2. In the last case the up part is 0.5 + 0.06
        // - 0.5 * 0.08 = 0.52 m and the north part 0.001 - 0.5 * 0.003 = -0.0005 m.
        s.m_antennaCoefL2 = c.coefL2;
        ASSERT_TRUE(run(s, 20, -1, ant.get(), c.delta));
        const auto shift = enuOf(s.results.position, base);
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(shift[j], c.want[j], 1e-6) << j;
    }
}

TEST(SppProcess, AntennaVariationTakesTheZenithDirection)
{
    // L1 grid: variation = zenith / 1000 (m); L2 grid: azimuth / 1e6
    auto ant = flatAntenna();
    // The grid has 5 degree steps: 73 columns for azimuth 0 to 360 and 19 rows for zenith angle 0
    // to 90. Both fills are linear, so linear interpolation between nodes reproduces them without
    // error and the test can use a tight tolerance.
    for (int c = 0; c < 73; ++c)
        for (int r = 0; r < 19; ++r) {
            ant->pcv[0][c][r] = 5.0 * r / 1000;
            ant->pcv[1][c][r] = 5.0 * c / 1e6;
        }
    const SppData& d = SppData::get();
    PNTSPPSolver s;
    d.configure(s, pnt::v1::UNB3M);
    // Two different coefficients of opposite sign let the result show which grid each one was
    // applied to.
    s.m_antennaCoefL1 = 2.0;
    s.m_antennaCoefL2 = -1.0;
    ASSERT_TRUE(run(s, 50, -1, ant.get()));
    for (int k = 0; k < s.results.nsv; ++k) {
        const int q = s.results.prn[k] - 1;
        const double el = s.results.elevation[q], az = s.results.azimuth[q];
        // At elevation 30 and azimuth 100 the zenith angle is 60, which gives 2 * 0.060 - 0.0001 =
        // 0.1199 m. Entering the L1 grid with the elevation instead would give 0.0599 m.
        EXPECT_NEAR(s.results.antennaCorrection[q], 2.0 * (90 - el) / 1000 - az / 1e6, 1e-9);
    }
    // The same solver has just stored nonzero corrections, so a zero here shows that a run without
    // an antenna replaces them.
    ASSERT_TRUE(run(s, 50));
    EXPECT_EQ(s.results.antennaCorrection[s.results.prn[0] - 1], 0.0);
}

TEST(SppProcess, TermsOfEverySatellite)
{
    const SppData& d = SppData::get();
    PNTSPPSolver s;
    d.configure(s, pnt::v1::UNB3M);
    ASSERT_TRUE(run(s, 70));
    const double* p = s.results.position;
    double llh[3];
    xyz2llh(p, llh, LLH_FERRARI, 20);
    for (int k = 0; k < s.results.nsv; ++k) {
        // Two indexings are in play: satellite positions go by slot k, the modelled terms by PRN -
        // 1.
        const int q = s.results.prn[k] - 1;
        SCOPED_TRACE(q + 1);
        const double* sat = s.m_satPos[k];
        // This is the plain distance between the two points. The range in the results also has the
        // Earth rotation term, the rotation rate over the speed of light times the z component of
        // the cross product of satellite and receiver.
        const double geo
            = std::sqrt(std::pow(sat[0] - p[0], 2) + std::pow(sat[1] - p[1], 2) + std::pow(sat[2] - p[2], 2));
        // Sagnac term: at most about 40 m
        EXPECT_NEAR(
            s.results.range[q], geo + 7.2921151467e-5 / 299792458.0 * (sat[0] * p[1] - sat[1] * p[0]), 1e-6);
        double n2 = 0;
        for (int j = 0; j < 3; ++j)
            n2 += s.results.los[q][j] * s.results.los[q][j];
        EXPECT_NEAR(n2, 1.0, 1e-12);
        // seen from the receiver below it, the satellite lies out along its
        // radial axis: the negated projection on that axis is near -1
        EXPECT_LT(s.results.orbitProjection[q][0], -0.85);
        // The line of sight is a unit vector, and projecting it on three perpendicular unit axes
        // keeps its length. A sum other than 1 would mean the axes are skewed or not normalised.
        double op2 = 0;
        for (int j = 0; j < 3; ++j)
            op2 += s.results.orbitProjection[q][j] * s.results.orbitProjection[q][j];
        EXPECT_NEAR(op2, 1.0, 1e-9);
        const double el = s.results.elevation[q] * D2R;
        // The cosecant is a flat-Earth approximation, hence the wide margins of 15 % here and 10 %
        // below. At 30 degrees the mapping must lie within 2 +- 0.3 and the hydrostatic delay
        // within 4.6 +- 0.46 m.
        EXPECT_NEAR(s.results.wetMapping[q], 1 / std::sin(el), 0.15 / std::sin(el));
        EXPECT_NEAR(s.results.slantHydrostaticDelay[q], 2.3 / std::sin(el), 0.23 / std::sin(el));
        EXPECT_GT(s.results.relativisticDelay[q], 0.01);
        EXPECT_LT(s.results.relativisticDelay[q], 0.025);
    }
}

namespace {

// Both positions are Earth-fixed and in metres, the form in which the oracle and the solver take
// them.
struct Geometry {
    double rcv[3];
    double sat[3];
};

// Wind-up angle (rad) and Shapiro delay (m) by numpy from the published
// formulas, for the Sun position sun (ECEF) and receiver latitude/longitude.
std::vector<double> oracle(
    const std::vector<Geometry>& g, const std::vector<double>& ranges, const double* sun)
{
    std::ostringstream py;
    // Seventeen significant digits carry a double through text unchanged, which the 1e-12
    // comparison of the delays relies on.
    py.precision(17);
    py << "import numpy as np\nsun=np.array(" << pythonList({ sun[0], sun[1], sun[2] }) << ")\n"
       << "u=lambda v: v/np.linalg.norm(v)\n"
       << "GM=3.986004418e14; c=299792458.0\n";
    for (size_t i = 0; i < g.size(); ++i) {
        double llh[3];
        xyz2llh(g[i].rcv, llh, LLH_FERRARI, 20);
        // Each geometry prints the wind-up angle first and the delay second, so its results sit at
        // 2 * i and 2 * i + 1. The clip keeps rounding from pushing the cosine beyond 1, where
        // arccos gives NaN. For the delay, rs = 26.6e6, rr = 6.4e6 and rho = 22e6 give a ratio of
        // 55 / 11 = 5 and about 0.00887 * ln 5 = 0.0143 m.
        py << "r=np.array(" << pythonList({ g[i].rcv[0], g[i].rcv[1], g[i].rcv[2] }) << "); s=np.array("
           << pythonList({ g[i].sat[0], g[i].sat[1], g[i].sat[2] }) << "); lat=" << llh[0]
           << "; lon=" << llh[1] << "; rho=" << ranges[i] << "\n"
           << "k=u(r-s); zs=-u(s); ys=u(np.cross(zs,u(sun-s))); xs=u(np.cross(ys,zs))\n"
           << "xr=np.array([-np.sin(lat)*np.cos(lon),-np.sin(lat)*np.sin(lon),np.cos(lat)])\n"
           << "yr=np.array([-np.sin(lon),np.cos(lon),0.0])\n"
           << "ds=xs-k*np.dot(k,xs)-np.cross(k,ys); dr=xr-k*np.dot(k,xr)+np.cross(k,yr)\n"
           << "d=np.sign(np.dot(k,np.cross(ds,dr)))*np.arccos(np.clip(np.dot(ds,dr)/np.linalg.norm(ds)/"
              "np.linalg.norm(dr),-1,1))\n"
           << "rs=np.linalg.norm(s); rr=np.linalg.norm(r)\n"
           << "print(repr(d), repr(2*GM/c**2*np.log((rs+rr+rho)/(rs+rr-rho))))\n";
    }
    return pythonNumbers(py.str());
}

} // namespace

TEST(SppProcess, WindUpAndShapiroAgreeWithNumpy)
{
    PNTSPPSolver s;
    s.init();
    const SppData& d = SppData::get();
    ASSERT_TRUE(run(s, 0)); // fills the epoch time record
    double sunI[3], sun[3];
    // The Sun is taken at the solver's own epoch times and rotated to the Earth-fixed frame,
    // because the oracle works with Earth-fixed receivers and satellites.
    sunposition(s.m_time.mjdUT1, sunI);
    eci2ecef(s.m_time.jdUT1, sunI, sun);

    // satellites around three receivers, including one beyond the Sun-facing side
    std::vector<Geometry> g;
    const double rcvs[3][3] = { { d.obs.approx[0], d.obs.approx[1], d.obs.approx[2] },
        { 6378137.0, 0.0, 0.0 }, { -1000.0, 2000.0, -6356000.0 } };
    const double sats[6][3]
        = { { -15.0e6, 10.0e6, 18.0e6 }, { -2.0e6, 20.0e6, 17.0e6 }, { 26.0e6, 1.0e6, 2.0e6 },
              { 20.0e6, -13.0e6, 9.0e6 }, { 3.0e6, -5.0e6, -26.0e6 }, { 15.0e6, 15.0e6, -15.0e6 } };
    std::vector<double> ranges;
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < 6; ++i) {
            Geometry x;
            std::memcpy(x.rcv, rcvs[r], sizeof x.rcv);
            std::memcpy(x.sat, sats[i], sizeof x.sat);
            const double dx = x.sat[0] - x.rcv[0], dy = x.sat[1] - x.rcv[1], dz = x.sat[2] - x.rcv[2];
            // Only the sign matters, so the product is not normalised: it is positive when the
            // satellite is above the plane through the receiver at right angles to its radius.
            // From (6378137, 0, 0) the satellite at x = -2.0e6 gives a negative value and is
            // skipped.
            const double up = (dx * x.rcv[0] + dy * x.rcv[1] + dz * x.rcv[2]);
            if (up <= 0) continue; // below the horizon: no signal
            g.push_back(x);
            ranges.push_back(std::sqrt(dx * dx + dy * dy + dz * dz));
        }
    ASSERT_GE(g.size(), 6u);
    const auto want = oracle(g, ranges, sun);
    ASSERT_EQ(want.size(), 2 * g.size()) << "/usr/bin/python3 with numpy is needed";

    for (size_t i = 0; i < g.size(); ++i) {
        SCOPED_TRACE(i);
        // The solver state is built by hand for one satellite: slot 0 holds PRN 5, whose terms
        // live at index 4. The two calls get just the receiver, so satellite position and range
        // have to be in place before them.
        s.results.nsv = 1;
        s.results.prn[0] = 5;
        std::memcpy(s.m_satPos[0], g[i].sat, sizeof g[i].sat);
        s.results.range[4] = ranges[i];
        // Starting from 0 makes the result the angle within half a turn, which is what the arccos
        // of the oracle returns.
        s.results.windup[4] = 0.0;
        double cycles[32];
        s.calculatePhaseWindUpError(g[i].rcv, cycles);
        s.calculateRelativisticPathDelayError(g[i].rcv);
        EXPECT_NEAR(s.results.windup[4], want[2 * i], 1e-9);
        EXPECT_NEAR(cycles[4], want[2 * i] / (2 * M_PI), 1e-9);
        // PRN 4 is not in the list, and its entry in the output array is marked NaN instead of
        // being left as it was.
        EXPECT_TRUE(std::isnan(cycles[3]));
        EXPECT_NEAR(s.results.relativisticDelay[4], want[2 * i + 1], 1e-12);

        // continuity: the new value stays within half a turn of the previous one
        for (double turns : { -3.0, -1.0, 1.0, 2.0 }) {
            for (double nudge : { -3.0, 3.0 }) {
                // A nudge of 3 is just under half a turn, so the nearest full-turn copy is
                // unambiguous. With a wanted angle of 0.5, two turns and nudge -3, prev is 10.07;
                // the answer is 13.07, 3 away, since 6.78 is 3.28 away.
                const double prev = want[2 * i] + turns * 2 * M_PI + nudge;
                s.results.windup[4] = prev;
                s.calculatePhaseWindUpError(g[i].rcv, nullptr);
                const double w = s.results.windup[4];
                EXPECT_LE(std::fabs(w - prev), M_PI + 1e-9) << turns << " " << nudge;
                // std::remainder returns the signed distance to the nearest multiple, so a result
                // just below a full turn compares near 0 as well.
                EXPECT_NEAR(std::remainder(w - want[2 * i], 2 * M_PI), 0.0, 1e-9);
            }
        }
    }

    // a missing or zero satellite position reports 0; other PRNs are cleared
    s.results.windup[9] = 1.5;
    // A zero x coordinate alone is enough to treat the position as absent. The angle left by the
    // loop above must then be replaced by 0, not kept.
    s.m_satPos[0][0] = 0;
    double cycles[32];
    s.calculatePhaseWindUpError(g[0].rcv, cycles);
    EXPECT_EQ(s.results.windup[4], 0.0);
    EXPECT_EQ(cycles[4], 0.0);
    EXPECT_EQ(s.results.windup[9], 0.0);
}

TEST(SppProcess, WindUpRestartsWhenASatelliteLeaves)
{
    const SppData& d = SppData::get();
    PNTSPPSolver s;
    d.configure(s, pnt::v1::UNB3M);
    // carry the wind-up along a few epochs
    for (size_t k = 0; k < 6; ++k)
        ASSERT_TRUE(run(s, k));
    const auto& e = d.obs.epochs[6];
    // The last PRN is the one that leaves, because passing a count one smaller cuts off just the
    // end of the list.
    const int leaving = e.prns.back();
    const double before = s.results.windup[leaving - 1];
    EXPECT_NE(before, 0.0);
    ASSERT_TRUE(run(s, 6, static_cast<int>(e.prns.size()) - 1));
    EXPECT_EQ(s.results.windup[leaving - 1], 0.0);
    ASSERT_TRUE(run(s, 7));
    // Continuity with the value from before the gap is gone: the stored 0 is the new reference, so
    // the result lies within half a turn of it.
    EXPECT_LE(std::fabs(s.results.windup[leaving - 1]), M_PI); // starts again from 0
    s.init();
    for (double w : s.results.windup)
        EXPECT_EQ(w, 0.0);
}

TEST(PivotManager, HighestAndSecondHighest)
{
    struct Case {
        const char* name;
        std::vector<int> prns;
        std::vector<double> elevations; // degrees, as stored
        int pivot, second;
    };
    // In the fourth case PRN 3 leads with 50 until PRN 21 with 60 displaces it; it must then move
    // to second place ahead of PRN 9 with 20. In the last case 358 stands for -2 degrees, so it
    // ranks below 15.
    const std::vector<Case> cases = {
        { "no satellites", {}, {}, 0, 0 },
        { "one satellite", { 7 }, { 40 }, 7, 0 },
        { "ascending", { 3, 9, 21 }, { 10, 50, 70 }, 21, 9 },
        { "former pivot becomes second", { 3, 9, 21 }, { 50, 20, 60 }, 21, 3 },
        { "equal elevations: earlier slot", { 4, 5, 6 }, { 30, 45, 45 }, 5, 6 },
        { "equal second: earlier slot", { 4, 5, 6 }, { 60, 45, 45 }, 4, 5 },
        { "PRN 0 skipped", { 0, 12 }, { 80, 30 }, 12, 0 },
        { "below the horizon stored as 358", { 2, 8 }, { 358, 15 }, 8, 2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PNTSPPSolver::results_t r;
        r.nsv = static_cast<int>(c.prns.size());
        for (size_t i = 0; i < c.prns.size(); ++i) {
            r.prn[i] = c.prns[i];
            // PRN 0 marks an empty slot and would index -1, so its listed elevation is not stored.
            if (c.prns[i] > 0) r.elevation[c.prns[i] - 1] = c.elevations[i];
        }
        PivotManager pm;
        pm.m_results.tag = 77;
        // The stale 99 shows that both PRNs are written even when no satellite is present, where 0
        // is expected. The tag must pass through untouched.
        pm.m_results.pivotPRN = pm.m_results.secondPRN = 99;
        pm.process(&r);
        EXPECT_EQ(pm.m_results.pivotPRN, c.pivot);
        EXPECT_EQ(pm.m_results.secondPRN, c.second);
        EXPECT_EQ(pm.m_results.tag, 77);
    }
}

TEST(SppProcess, ObservationRecordFormsMatchTheArrayForm)
{
    const SppData& d = SppData::get();
    const auto& e = d.obs.epochs[33];
    pnt::_gps_blob blob = pnt::makeGpsBlob();
    blob.week = e.week;
    blob.tow = e.tow;
    blob.nsv = static_cast<int>(e.prns.size());
    // PRNs are packed by slot, while the codes go to index PRN - 1.
    for (int j = 0; j < blob.nsv; ++j) {
        const int q = e.prns[j] - 1;
        blob.prn[j] = e.prns[j];
        blob.C1[q] = e.obs.at("C1")[q];
        blob.P2[q] = e.obs.at("P2")[q];
    }
    // Each form gets its own solver, so no state carried from one call can hide a difference. The
    // results are compared exactly, since equal input goes through equal arithmetic.
    PNTSPPSolver arrays, byPointer, byReference, byTable;
    for (PNTSPPSolver* s : { &arrays, &byPointer, &byReference, &byTable })
        d.configure(*s, pnt::v1::UNB3M);
    ASSERT_TRUE(run(arrays, 33));
    ASSERT_TRUE(byPointer.process(d.obs.approx, &blob, d.db, d.iono, nullptr, nullptr, nullptr));
    ASSERT_TRUE(byReference.process(d.obs.approx, blob, d.db, d.iono, nullptr, nullptr, nullptr));
    ASSERT_TRUE(byTable.process(d.obs.approx, &blob, d.table, d.iono, nullptr, nullptr, nullptr));
    for (const PNTSPPSolver* s : { &byPointer, &byReference, &byTable }) {
        EXPECT_EQ(s->results.nsv, arrays.results.nsv);
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(s->m_solution[j], arrays.m_solution[j]);
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(s->results.position[j], arrays.results.position[j]);
    }
    // A null record is reported by returning false, unlike the null approximate position, which
    // stops the program.
    EXPECT_FALSE(byPointer.process(
        d.obs.approx, static_cast<const pnt::_gps_blob*>(nullptr), d.db, d.iono, nullptr, nullptr, nullptr));
}
