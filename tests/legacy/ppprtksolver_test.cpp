// Legacy solver driver: pairing of observation and correction epochs (both
// solve functions), the correction converter, the refusals of the PPP-RTK
// epoch, and a simulated PPP-RTK run whose fixed positions are checked
// against the truth and whose single-point fallback is checked against
// RTKLIB's rnx2rtkp.
#include "solution_rev1/ppprtksolver.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gnss/frames.h"
#include "gnss/gridinterp.h"
#include "gnss/orbit.h"
#include "support/rnx2rtkp.h"
#include "support/simulator/export.h"
#include "support/simulator/simulator.h"
#include "support/tempdir.h"

namespace {

using pnt::v1::PPPRTKSolver;
namespace sim = kerlon::test::sim;

const std::string kNav = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n";

// A static receiver on grid node (36, 127) of the correction service area.
// The legacy model has no wet troposphere term, so the scenario's atmosphere
// is dry (zenith wet delay 0 at the area centre).
sim::Scenario legacyScenario(double duration, const std::string& extra = "")
{
    sim::Scenario sc = sim::Scenario::parse("start_tow 327600\nduration " + std::to_string(duration)
        + "\ninterval 1\nseed 11\nsite 36.0 127.0 80\nzwd 0\nmask 10\n" + extra);
    sc.navPath = kNav;
    return sc;
}

// Observation epoch k as a receiver delivers it, with its satellite list
// carrying the receiver's troposphere and ionosphere values (the true
// delays). The legacy model has no carrier wind-up term, so the phases are
// given without it.
std::unique_ptr<_gps_data> receiverEpoch(const sim::Simulator& s, size_t k)
{
    std::unique_ptr<_gps_data> g = s.gpsData(k);
    const sim::Epoch& ep = s.epochs()[k];
    for (const sim::SatEpoch& se : ep.sats) {
        for (int i = 0; i < g->obs.count; ++i) {
            gnss_obs_t& o = g->obs.data[i];
            if (o.prn != se.prn) continue;
            // The receiver's phases have the accumulated-Doppler sign.
            o.sig[0].L += se.windup;
            o.sig[1].L += se.windup;
        }
        for (int i = 0; i < g->svnav.count; ++i) {
            gnss_svnav_t& v = g->svnav.data[i];
            if (v.prn != se.prn) continue;
            v.trop = se.tropo;
            v.iono = se.stec;
        }
    }
    return g;
}

const sim::Simulator& shortRun()
{
    static const sim::Simulator s(legacyScenario(20));
    return s;
}

// An epoch of the short run relabelled to a second of week; the receiver's
// satellite list makes its single-point solution succeed.
_gps_data epochAt(int tow)
{
    std::unique_ptr<_gps_data> g = receiverEpoch(shortRun(), 0);
    g->tow = tow;
    g->obs.tow = tow;
    g->svnav.tow = tow;
    return *g;
}

std::unique_ptr<_tarvo_data> correctionAt(int epoch)
{
    std::unique_ptr<_tarvo_data> t = shortRun().corrections(327600);
    t->epoch = static_cast<uint32_t>(epoch);
    return t;
}

int occurrences(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct PairingCase {
    std::string name;
    bool sync; // solveWithSync, else solveWithoutSync
    std::vector<int> obs; // queued observation times
    std::vector<int> corr; // queued correction epochs
    std::vector<int> results; // per call: 1 a solution, 0 none
    std::vector<std::pair<std::string, int>> lines; // text and how often it is printed
    int lastGps; // observation time of the last step (-1: not checked)
    size_t gpsLeft, corrLeft; // queue lengths afterwards
    std::vector<int> corrAfter; // queued correction epochs afterwards, when given
};

TEST(LegacyPPPRTKSolverPairing, Table)
{
    const std::string red = "", blue = "", def = "";
    const std::vector<PairingCase> cases = {
        { "no corrections: three calls without, then single point", true, { 100 }, {}, { 0, 0, 0, 1, 1 },
            { { "PPPRTKSolver::solve::" + red + " no SSR data" + def, 5 } }, 100, 1, 0, {} },
        { "week wrap: correction 3 is newer than observation 604799", true, { 604799 }, { 3 }, { 0 },
            { { "waiting the matched SSR", 1 }, { "time not matched", 1 } }, -1, 0, 1, {} },
        { "unsorted corrections 100, 98, 99 are sorted once", true, { 98 }, { 100, 98, 99 }, { 1 },
            { { "tarvo data buffer not sorted", 1 },
                { "PPPRTKSolver::solve::try to solve ==>   gps first tow: 98 (0)  ssr first epoch: 98 (2)", 1 } },
            98, 0, 2, { 99, 100 } },
        { "equal correction epochs are reported at every call", true, { 101 }, { 100, 100 }, { 0, 0 },
            { { "tarvo data buffer not sorted", 2 } }, -1, 1, 2, {} },
        { "corrections 96 and 97: three waits, then 100 paired with 97", true, { 100 }, { 96, 97 }, { 0, 0, 0, 1 },
            { { "PPPRTKSolver::solve:: waiting the matched SSR", 3 }, { "candidate blobs", 1 },
                { "  gps tow: " + blue + "100" + def + "  ssr epoch: " + blue + "97" + def, 1 } },
            100, 0, 2, { 96, 97 } },
        { "stale corrections: single point on the newest observation", true, { 100, 101 }, { 90, 94 }, { 1 },
            { { "PPPRTKSolver::solve::try to solve SPP using the last GPS data", 1 } }, 101, 2, 0, {} },
        { "stale observations: single point, observations dropped", true, { 100, 101 }, { 107 }, { 1 },
            { { "try to solve SPP using the last GPS data", 1 } }, 101, 0, 1, {} },
        { "correction within 5 s after every observation: wait", true, { 100, 101 }, { 106 }, { 0 },
            { { "waiting the matched SSR", 1 } }, -1, 0, 1, {} },
        { "older observations dropped up to the match", true, { 98, 99, 100 }, { 100 }, { 1 },
            { { "try to solve ==>   gps first tow: 100 (0)  ssr first epoch: 100 (0)", 1 } }, 100, 0, 0, {} },
        { "older corrections dropped up to the match", true, { 100 }, { 98, 100, 101 }, { 1 },
            { { "gps first tow: 100 (0)  ssr first epoch: 100 (1)", 1 } }, 100, 0, 1, {} },
        { "exact match takes the oldest of both", true, { 100, 101 }, { 100, 101 }, { 1 },
            { { "time not matched", 0 } }, 100, 1, 1, {} },
        { "newest epochs exactly 10 s apart: PPP-RTK attempted", false, { 99, 110 }, { 95, 100 }, { 1 },
            { { "PPPRTKSolver::solveWithoutSync::try to solve ==>   gps first tow: 110 (0)  ssr first epoch: 100 (0)",
                1 } },
            110, 0, 0, {} },
        { "newest epochs 11 s apart: single point", false, { 111 }, { 100 }, { 1 },
            { { "PPPRTKSolver::solveWithoutSync::" + red + " no SSR data" + def, 1 } }, 111, 0, 0, {} },
        { "without sync across the week: 604799 and 5", false, { 5 }, { 604799 }, { 1 },
            { { "solveWithoutSync::try to solve ==>", 1 } }, 5, 0, 0, {} },
        { "without sync, never a correction", false, { 7 }, {}, { 1 }, { { " no SSR data", 1 } }, 7, 0, 0, {} },
    };
    for (const PairingCase& c : cases) {
        SCOPED_TRACE(c.name);
        PPPRTKSolver solver;
        // Set as if a filter ran: a correction gap must restart it.
        solver.m_positionEstimator.m_initialized = true;
        solver.m_positionEstimator.m_prevPivotPRN = 5;
        for (int t : c.obs) {
            const _gps_data g = epochAt(t);
            solver.addObservationData(&g);
        }
        for (int e : c.corr)
            solver.addTarvoData(correctionAt(e).get());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        std::vector<int> got;
        for (size_t k = 0; k < c.results.size(); ++k)
            got.push_back(c.sync ? solver.solveWithSync() : solver.solveWithoutSync());
        const std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.results) << out;
        for (const auto& [text, count] : c.lines)
            EXPECT_EQ(occurrences(out, text), count) << text << "\n" << out;
        if (c.lastGps >= 0) {
            EXPECT_EQ(static_cast<int>(solver.m_lastGPSData.tow), c.lastGps);
        }
        EXPECT_EQ(solver.m_gpsQueue.size(), c.gpsLeft);
        EXPECT_EQ(solver.m_tarvoQueue.size(), c.corrLeft);
        if (!c.corrAfter.empty()) {
            std::vector<int> after;
            for (const _tarvo_data& t : solver.m_tarvoQueue)
                after.push_back(static_cast<int>(t.epoch));
            EXPECT_EQ(after, c.corrAfter);
        }
        if (!got.empty() && got.back()) {
            // Every solution here is a single-point one (no ephemerides are stored).
            EXPECT_EQ(solver.m_solutionType, 1);
            EXPECT_EQ(solver.m_ssrEpoch, -1);
            EXPECT_EQ(solver.m_epoch, c.lastGps);
        }
        const bool gap = !c.sync && occurrences(out, " no SSR data") > 0 && !c.corr.empty();
        EXPECT_EQ(solver.m_positionEstimator.m_initialized, !gap);
        EXPECT_EQ(solver.m_positionEstimator.m_prevPivotPRN, gap ? -1 : 5);
        if (gap) {
            EXPECT_EQ(solver.m_lastTarvoData.epoch, 0xFFFFFFFFu);
        }
    }
}

// A call with corrections queued restarts the count of calls without them.
TEST(LegacyPPPRTKSolverPairing, CorrectionRestartsTheWait)
{
    PPPRTKSolver solver;
    const _gps_data g = epochAt(200);
    testing::internal::CaptureStdout();
    std::vector<int> got;
    for (int k = 0; k < 4; ++k) {
        solver.addObservationData(&g);
        got.push_back(solver.solveWithSync());
    }
    solver.addTarvoData(correctionAt(200).get());
    solver.m_gpsQueue.clear();
    solver.addObservationData(&g);
    got.push_back(solver.solveWithSync()); // paired
    for (int k = 0; k < 4; ++k) {
        solver.addObservationData(&g);
        got.push_back(solver.solveWithSync());
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, (std::vector<int> { 0, 0, 0, 1, 1, 0, 0, 0, 1 }));
}

// Each driver keeps its own pairing state.
TEST(LegacyPPPRTKSolverPairing, TwoDriversDoNotSteerEachOther)
{
    PPPRTKSolver a, b;
    const _gps_data g = epochAt(300);
    a.addObservationData(&g);
    b.addObservationData(&g);
    testing::internal::CaptureStdout();
    std::vector<int> ra, rb;
    for (int k = 0; k < 2; ++k) {
        ra.push_back(a.solveWithSync());
        rb.push_back(b.solveWithSync());
    }
    ra.push_back(a.solveWithSync());
    ra.push_back(a.solveWithSync());
    rb.push_back(b.solveWithSync());
    rb.push_back(b.solveWithSync());
    // Pending waits are per driver too.
    PPPRTKSolver c, d;
    for (PPPRTKSolver* s : { &c, &d }) {
        const _gps_data o = epochAt(100);
        s->addObservationData(&o);
        s->addTarvoData(correctionAt(97).get());
    }
    std::vector<int> rc, rd;
    for (int k = 0; k < 3; ++k) {
        rc.push_back(c.solveWithSync());
        rd.push_back(d.solveWithSync());
    }
    rc.push_back(c.solveWithSync());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ra, (std::vector<int> { 0, 0, 0, 1 }));
    EXPECT_EQ(rb, (std::vector<int> { 0, 0, 0, 1 }));
    EXPECT_EQ(rc, (std::vector<int> { 0, 0, 0, 1 }));
    EXPECT_EQ(rd, (std::vector<int> { 0, 0, 0 }));
}

TEST(LegacyPPPRTKSolverProducers, EphemerisStoreAndMatching)
{
    PPPRTKSolver solver;
    _gnss_ephemeris e {};
    e.PRN = 5;
    e.IODE = 40;
    EXPECT_TRUE(solver.addEphemeris(&e));
    EXPECT_FALSE(solver.addEphemeris(&e)); // same IODE
    e.IODE = 41;
    EXPECT_TRUE(solver.addEphemeris(&e));
    for (int prn : { 0, -3, 33, 40 }) {
        e.PRN = prn;
        EXPECT_FALSE(solver.addEphemeris(&e)) << prn;
    }
    EXPECT_EQ(solver.m_ephemerisDB[5].size(), 2u);

    pnt::_ssr_blob blob = pnt::makeSsrBlob();
    blob.iode[4] = 41;
    _gnss_ephemeris_db out;
    out[7].push_back(e); // emptied by match
    solver.match(blob, solver.m_ephemerisDB, out);
    ASSERT_EQ(out[5].size(), 1u);
    EXPECT_EQ(out[5][0].IODE, 41);
    EXPECT_TRUE(out[7].empty());
}

// The correction converter: values per PRN, phase biases in cycles, the
// grid values interpolated, grid 1 with 'D', NaN where the grid has none.
TEST(LegacyPPPRTKSolverConvert, CorrectionEpoch)
{
    std::unique_ptr<_tarvo_data> t = shortRun().corrections(327600);
    // A record with an invalid PRN and one with an invalid grid id.
    tarvo_ssr_t& bad = t->ssr.next();
    bad = t->ssr.items[0];
    bad.prn = 40;
    t->ssr.items[1].grid[0].grid_id = 33;
    PPPRTKSolver solver;
    pnt::_ssr_blob blob;
    struct Place {
        double lat, lon;
        char mode;
        bool value; // the grid gives a value
    };
    const Place places[] = {
        { 36.3, 127.4, '0', true },
        { 36.3, 127.4, 'n', true },
        { 36.3, 127.4, 't', true },
        { 40.0, 127.4, '0', false }, // outside the box: NaN, not 0
        { 36.3, 123.0, '0', false },
        { 33.5, 131.5, '0', false }, // inside the box, between no cells
        { 45.0, 10.0, 'D', true }, // grid 1 wherever the user is
    };
    for (const Place& p : places) {
        SCOPED_TRACE(std::to_string(p.lat) + " " + std::to_string(p.lon) + " " + p.mode);
        testing::internal::CaptureStderr();
        blob = solver.convert(*t, p.lat, p.lon, p.mode);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(blob.epoch, 0);
        EXPECT_NE(err.find("PPPRTKSolver::convert :: not valid PRN 40"), std::string::npos) << err;
        EXPECT_NE(err.find("PPPRTKSolver::convert: invalid idx=0, id=33"), std::string::npos) << err;
        double zwd[32];
        for (int j = 0; j < 32; ++j)
            zwd[j] = t->trop[j].zwd;
        const double expectZwd
            = p.mode == 'D' ? zwd[0] : (p.value ? interpSSR(p.lat, p.lon, zwd, p.mode) : NAN);
        if (p.value) {
            EXPECT_DOUBLE_EQ(blob.zwd, expectZwd);
        } else {
            EXPECT_TRUE(std::isnan(blob.zwd));
        }
        for (int k = 0; k < t->ssr.count; ++k) {
            const tarvo_ssr_t& s = t->ssr.items[k];
            if (s.prn < 1 || s.prn > 32) continue;
            const int q = s.prn - 1;
            EXPECT_EQ(blob.iode[q], s.iode);
            EXPECT_EQ(blob.radial[q], s.radial);
            EXPECT_EQ(blob.along[q], s.along);
            EXPECT_EQ(blob.cross[q], s.cross);
            EXPECT_EQ(blob.clock[q], s.c0);
            for (int j = 0; j < s.nsig; ++j) {
                if (s.sig[j].signal_id == 0) {
                    EXPECT_DOUBLE_EQ(blob.phaseBiasL1[q], meter2cycleL1(s.sig[j].phase_bias));
                }
                if (s.sig[j].signal_id == 11) {
                    EXPECT_DOUBLE_EQ(blob.phaseBiasL2[q], meter2cycleL2(s.sig[j].phase_bias));
                }
            }
            double slots[32];
            for (double& v : slots)
                v = NAN;
            for (int j = 0; j < s.ngrid; ++j)
                if (s.grid[j].grid_id >= 1 && s.grid[j].grid_id <= 32) slots[s.grid[j].grid_id - 1] = s.grid[j].stec;
            if (p.mode == 'D') {
                EXPECT_EQ(std::isnan(blob.stec[q]), std::isnan(slots[0]));
                if (!std::isnan(slots[0])) {
                    EXPECT_EQ(blob.stec[q], slots[0]);
                }
            } else if (p.value) {
                const double v = interpSSR(p.lat, p.lon, slots, p.mode);
                if (std::isnan(v)) {
                    EXPECT_TRUE(std::isnan(blob.stec[q]));
                } else {
                    EXPECT_DOUBLE_EQ(blob.stec[q], v);
                }
            } else {
                EXPECT_TRUE(std::isnan(blob.stec[q])) << q;
            }
        }
        for (int q = 0; q < 32; ++q) {
            bool present = false;
            for (int k = 0; k < t->ssr.count; ++k)
                present = present || t->ssr.items[k].prn == q + 1;
            if (!present) {
                EXPECT_TRUE(std::isnan(blob.radial[q]) && std::isnan(blob.iode[q])) << q;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// PPP-RTK epochs on the simulated scenario
// ---------------------------------------------------------------------------

struct DriveResult {
    std::vector<int> tow, type;
    std::vector<std::array<double, 3>> pos;
    std::string out, err;
};

// Drives the scenario through solveWithSync: ephemerides and the observation
// epoch queued as a receiver hands them on, the correction epoch of the same
// second queued unless it falls into the outage [outage0, outage1) (seconds
// after the start).
DriveResult drive(const sim::Simulator& s, PPPRTKSolver& solver, double outage0, double outage1, size_t epochs)
{
    DriveResult r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const double start = s.scenario().start;
    for (size_t k = 0; k < epochs && k < s.epochs().size(); ++k) {
        for (const _gnss_ephemeris& e : s.newEphemerides(k))
            solver.addEphemeris(&e);
        const double tow = s.epochs()[k].tow;
        std::unique_ptr<_gps_data> g = receiverEpoch(s, k);
        solver.addObservationData(g.get());
        if (tow - start < outage0 || tow - start >= outage1)
            solver.addTarvoData(s.corrections(static_cast<int>(std::lround(tow))).get());
        if (solver.solveWithSync()) {
            r.tow.push_back(solver.m_epoch);
            r.type.push_back(solver.m_solutionType);
            r.pos.push_back({ solver.m_position[0], solver.m_position[1], solver.m_position[2] });
        }
    }
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

double distance(const std::array<double, 3>& a, const sim::Vec3& b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

TEST(LegacyPPPRTKSolverScenario, FixesWithinTenCentimetresAndFallsBackLikeRtklib)
{
    const sim::Simulator s(legacyScenario(240));
    PPPRTKSolver solver;
    const DriveResult r = drive(s, solver, 150, 180, s.epochs().size());

    std::map<int, size_t> epochOf;
    for (size_t k = 0; k < s.epochs().size(); ++k)
        epochOf[static_cast<int>(s.epochs()[k].tow)] = k;
    int fixed = 0, spp = 0;
    double worst = 0;
    for (size_t i = 0; i < r.tow.size(); ++i) {
        if (r.type[i] != 4) continue;
        ++fixed;
        const sim::Vec3& truth = s.epochs()[epochOf.at(r.tow[i])].position;
        worst = std::max(worst, distance(r.pos[i], truth));
        EXPECT_LT(distance(r.pos[i], truth), 0.10) << "tow " << r.tow[i];
    }
    for (int t : r.type)
        spp += t == 1;
    // Fixed solutions before the outage and again after it; the outage
    // itself gives single-point solutions.
    EXPECT_GT(fixed, 150) << r.out.substr(0, 4000);
    EXPECT_GT(spp, 20);
    std::cout << "fixed epochs " << fixed << ", worst 3-D error " << worst << " m; single-point epochs " << spp
              << std::endl;
    EXPECT_NE(r.out.find("PPPRTKSolver::solve::" "" " no SSR data"), std::string::npos);

    if (!kerlon::test::haveRnx2rtkp()) GTEST_SKIP() << "rnx2rtkp is not installed";
    kerlon::test::TempDir dir("legacy_driver");
    sim::writeRinexObs(s, dir.file("sim.21o"));
    const auto rtk = kerlon::test::runRnx2rtkp(dir.file("sim.21o"), kNav,
        "pos1-posmode=single\npos1-frequency=l1+l2\npos1-elmask=0\npos1-ionoopt=dual-freq\npos1-tropopt=saas\n"
        "pos1-navsys=1\n");
    ASSERT_FALSE(rtk.empty()) << "rnx2rtkp gave no solution";
    int compared = 0;
    for (size_t i = 0; i < r.tow.size(); ++i) {
        if (r.type[i] != 1) continue;
        const auto it = rtk.find(r.tow[i]);
        if (it == rtk.end()) continue;
        ++compared;
        const sim::Vec3 ref { it->second.xyz[0], it->second.xyz[1], it->second.xyz[2] };
        EXPECT_LT(distance(r.pos[i], ref), 1.0) << "tow " << r.tow[i];
    }
    EXPECT_GT(compared, 20);
}

// Refusals of the PPP-RTK epoch: too few ephemerides, too few matching
// IODEs, a float-only epoch, the approximate position of a first step, a
// position outside the service area. Each case prepares a driver and the
// epoch's records; one synchronous step follows.
struct StepCase {
    std::string name;
    // Prepares the driver and edits the epoch's records before they are queued.
    std::function<void(PPPRTKSolver&, _gps_data&, _tarvo_data&)> setup;
    bool allEphemerides; // store every ephemeris of the first epoch (else three PRNs)
    int result; // solveWithSync: 1 true, 0 false, -1 not checked
    int solutionType; // -1 not checked
    int status; // estimator status, -1 not checked
    std::string line; // printed on standard output or error
};

TEST(LegacyPPPRTKSolverScenario, RefusalsAndFallbacks)
{
    const sim::Simulator& s = shortRun();
    const int tow0 = static_cast<int>(s.epochs()[0].tow);
    auto nothing = [](PPPRTKSolver&, _gps_data&, _tarvo_data&) {};
    const std::vector<StepCase> cases = {
        { "three PRNs with ephemerides: single point", nothing, false, 1, 1, -1,
            "ephemerides < 4; PPPRTK not processed" },
        { "IODEs matching for three PRNs: the full store is used",
            [](PPPRTKSolver&, _gps_data&, _tarvo_data& t) {
                for (int k = 3; k < t.ssr.count; ++k)
                    t.ssr.items[k].iode += 1000;
            },
            true, 1, -1, -1, "matched IODE < 4 : 3. Use full Ephems" },
        { "float only (code and phase weighted as 30 m and 3 m): single point",
            [](PPPRTKSolver& d, _gps_data&, _tarvo_data&) {
                d.m_zeroDifferencer.m_sigmaCode = 30;
                d.m_zeroDifferencer.m_sigmaPhase = 3;
            },
            true, 1, 1, 0, "" },
        { "no single-point position: the built-in approximate position",
            [](PPPRTKSolver&, _gps_data& g, _tarvo_data&) { g.svnav.count = 0; }, true, -1, -1, -1, "" },
        { "outside the service area: no correction value, single point",
            [](PPPRTKSolver& d, _gps_data&, _tarvo_data&) {
                const double llh[3] = { 45.0 * M_PI / 180, 10.0 * M_PI / 180, 100 };
                llh2xyz(llh, d.m_approxPosition);
            },
            true, 1, 1, -1, "no correction value at the approximate position" },
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        PPPRTKSolver solver;
        int stored = 0;
        for (const _gnss_ephemeris& e : s.newEphemerides(0)) {
            if (!c.allEphemerides && stored >= 3) break;
            if (solver.addEphemeris(&e)) ++stored;
        }
        std::unique_ptr<_gps_data> g = receiverEpoch(s, 0);
        std::unique_ptr<_tarvo_data> t = s.corrections(tow0);
        c.setup(solver, *g, *t);
        solver.addObservationData(g.get());
        solver.addTarvoData(t.get());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool ok = solver.solveWithSync();
        const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        if (c.result >= 0) {
            EXPECT_EQ(ok, c.result == 1) << out;
        }
        if (c.solutionType >= 0) {
            EXPECT_EQ(solver.m_solutionType, c.solutionType) << out;
        }
        if (c.status >= 0) {
            EXPECT_EQ(solver.m_estimatorResults->status, c.status);
        }
        if (!c.line.empty()) {
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        }
        if (c.solutionType == 1) {
            EXPECT_EQ(solver.m_ssrEpoch, -1);
        }
        // The pair is kept as the last one used.
        EXPECT_EQ(solver.m_lastTarvoData.epoch, static_cast<uint32_t>(tow0));
        const std::array<double, 3> approx { solver.m_approxPosition[0], solver.m_approxPosition[1],
            solver.m_approxPosition[2] };
        if (g->svnav.count == 0) {
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(approx[i], pnt::v1::DEFAULT_APPROX_POSITION[i]);
        } else if (c.name.find("outside") == std::string::npos) {
            // Taken from the epoch's single-point solution.
            EXPECT_LT(distance(approx, s.epochs()[0].position), 30.0);
        }
    }
}

} // namespace

