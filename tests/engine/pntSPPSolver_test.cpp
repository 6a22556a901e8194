// The single-point stage of PNTSPPSolver on synthetic epochs that its model
// reproduces exactly, its failure paths and messages, and its DOPs and
// angles against numpy.
#include "engine/pntSPPSolver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gnss/frames.h"
#include "gnss/ionotropo.h"
#include "sppScenario.h"
#include "support/numpy.h"
#include "support/tempdir.h"

using kerlon::test::SppScenario;
using pnt::v2::ConvertGPSTime;
using pnt::v2::PNTSPPSolver;
using pnt::v2::TroposhpereDelayModel;

namespace {

// Distance in the unit of its inputs, so it serves positions (m) and velocities (m/s) alike. A NaN
// component gives a NaN distance, which fails both EXPECT_LT and EXPECT_GT, so a NaN solution
// cannot pass as a close one.
double dist(const double* a, const double* b)
{
    return std::sqrt(
        (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// The troposphere model has to be chosen before init(), which passes it on to m_tropo. A new
// solver starts with model 2, whose init() reads the GPT3 grid file; model 0, the standard
// atmosphere, lets these tests run without that file.
std::unique_ptr<PNTSPPSolver> solver()
{
    auto s = std::make_unique<PNTSPPSolver>();
    s->m_tropoModel = 0;
    s->init();
    return s;
}

// A first guess a few kilometres off.
void approx(const SppScenario& sc, double* x)
{
    // The offset is sqrt(3000^2 + 2000^2 + 1500^2), about 3905 m. That is far more than the 100 m
    // below which the solver adds its delay terms, so a solution from here passes through both
    // stages of the iteration.
    x[0] = sc.truth[0] + 3000;
    x[1] = sc.truth[1] - 2000;
    x[2] = sc.truth[2] + 1500;
}

// Return value of one solver call together with what it printed. The tests compare the two streams
// separately, since the solver puts some notices on stdout and others on stderr.
struct SolveResult {
    bool ok;
    std::string out, err;
};

// Runs f with both streams redirected. GoogleTest allows one capture per stream at a time, so both
// are ended here before the next call can start its own. The call's text therefore appears in a
// test log only where an assertion prints out and err.
template <typename F> SolveResult captured(F f)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = f();
    SolveResult r { ok, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr() };
    return r;
}

// True only if every number of the solution block is NaN: position, clock, DOPs and both sets of
// sigmas. m_sppNsv and m_sppTime are left out because they hold ordinary numbers even after a
// failed epoch, so callers check them separately.
bool blockIsNaN(const PNTSPPSolver& s)
{
    bool all = std::isnan(s.m_sppClock) && std::isnan(s.m_sppPdop) && std::isnan(s.m_sppTdop)
        && std::isnan(s.m_sppGdop) && std::isnan(s.m_sppHdop) && std::isnan(s.m_sppVdop);
    for (int i = 0; i < 3; ++i)
        all = all && std::isnan(s.m_sppPosition[i]) && std::isnan(s.m_sppSigmaENU[i]);
    for (int i = 0; i < 4; ++i)
        all = all && std::isnan(s.m_sppSigma[i]);
    return all;
}

} // namespace

// The full path on clean data: the scenario builds codes from a known position and clock, and the
// solver must return both to a millimetre, silently, and leave matching per-satellite results
// behind.
TEST(PNTSPPSolver, RecoversPositionAndClock)
{
    SppScenario sc;
    ASSERT_GE(sc.visible.size(), 8u);
    auto spp = solver();
    // The codes are built with the solver's own troposphere object, so the delay put in and the
    // delay taken out come from the same model. With another model the difference would remain in
    // the position and break the millimetre limits below.
    const pnt::_gps_blob e = sc.epoch(sc.visible, spp->m_tropo);
    double x0[3];
    approx(sc, x0);
    const SolveResult r
        = captured([&] { return spp->process(x0, e, sc.db, sc.ion, nullptr, nullptr, nullptr, nullptr); });
    ASSERT_TRUE(r.ok) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(spp->m_ionoOption, PNTSPPSolver::IONO_IF_C1P2);
    EXPECT_LT(dist(spp->m_sppPosition, sc.truth), 1e-3);
    EXPECT_NEAR(spp->m_sppClock, sc.clock, 1e-3);
    EXPECT_EQ(spp->m_sppNsv, int(sc.visible.size()));
    EXPECT_EQ(spp->m_sppTime, sc.tow);
    EXPECT_EQ(spp->m_week, 2155);
    EXPECT_EQ(spp->m_tow, sc.tow);
    ASSERT_EQ(spp->m_results.nsv, int(sc.visible.size()));
    // Two index schemes meet in this loop. m_results.prn and the m_extra arrays are indexed by
    // slot k in the order of the epoch's list, while elevation, azimuth, iode and satClock are
    // indexed by PRN - 1.
    for (size_t k = 0; k < sc.visible.size(); ++k) {
        const int p = sc.visible[k];
        SCOPED_TRACE(p);
        EXPECT_EQ(spp->m_results.prn[k], p);
        // Elevation from the final position: the truth to a millimetre.
        EXPECT_NEAR(
            spp->m_results.elevation[p - 1], sc.elevation[k], 1e-3); // scenario: satellite at reception
        EXPECT_GE(spp->m_results.azimuth[p - 1], 0.0);
        EXPECT_LT(spp->m_results.azimuth[p - 1], 360.0);
        const _gnss_ephemeris* eph = findcloset(sc.db, sc.tow, p);
        EXPECT_EQ(spp->m_results.iode[p - 1], eph->IODE);
        double pos[3], vel[3];
        // The broadcast orbit is evaluated at transmission time, that is reception time minus the
        // signal's travel time in seconds. At reception time the satellite would be some hundreds
        // of metres further along its orbit, far outside the 1e-6 m limit.
        const double t = sc.tow - spp->m_extra.signalTime[k];
        const double clk = bcvelo(*eph, t, pos, vel);
        // bcvelo returns the clock offset in seconds while the solver stores it in metres, hence
        // the factor C. An offset of 1e-4 s, for example, is stored as about 29979 m.
        EXPECT_NEAR(spp->m_results.satClock[p - 1], clk * SppScenario::C, 1e-6);
        EXPECT_LT(dist(spp->m_extra.satPosition[k], pos), 1e-6);
        EXPECT_LT(dist(spp->m_extra.satVelocity[k], vel), 1e-9);
        // Broadcast ionosphere kept aside under option 2.
        EXPECT_GT(spp->m_extra.slotIono[k], 0.5);
        EXPECT_LT(spp->m_extra.slotIono[k], 40.0);
    }
    // PRNs not in the epoch keep the reset values.
    for (int p = 1; p <= 32; ++p) {
        if (std::find(sc.visible.begin(), sc.visible.end(), p) != sc.visible.end()) continue;
        EXPECT_TRUE(std::isnan(spp->m_results.elevation[p - 1])) << p;
        EXPECT_EQ(spp->m_results.windup[p - 1], 0.0) << p;
    }
    // Only a plausibility range for an open sky with eight or more satellites; the exact DOP
    // values are compared in DopAndSigmasMatchNumpy.
    EXPECT_GT(spp->m_sppPdop, 0.8);
    EXPECT_LT(spp->m_sppPdop, 5.0);
}

// The first least-squares solution is formed without troposphere and
// ionosphere terms: from a first guess 200 km up, where the standard
// atmosphere has no pressure (the delay is NaN), the solver still reaches
// the truth, because the delays enter only once the correction is below
// 100 m, near the ground.
TEST(PNTSPPSolver, FirstSolutionWithoutDelays)
{
    SppScenario sc;
    auto spp = solver();
    // r is the geocentric distance of the truth. Scaling all three coordinates by (r + 200e3) / r,
    // about 1.03, moves the point 200 km outwards along the same geocentric direction.
    const double r = std::sqrt(sc.truth[0] * sc.truth[0] + sc.truth[1] * sc.truth[1] + sc.truth[2] * sc.truth[2]);
    double high[3];
    for (int i = 0; i < 3; ++i)
        high[i] = sc.truth[i] * (r + 200e3) / r;
    double llh[3];
    xyz2llh(high, llh, LLH_FERRARI, 20);
    // Checks the premise of the test. If the model gave a finite delay at this height, a solver
    // that applied it in the first solution could still converge, and the test would no longer
    // show that the delay is left out.
    ASSERT_TRUE(std::isnan(spp->m_tropo.process(59332.8, llh, 0.5, 118.0)));
    const pnt::_gps_blob e = sc.epoch(sc.visible, spp->m_tropo);
    // Both passes use the same solver, so the second also shows that a solution from this guess
    // does not depend on what the previous call left behind. The casts give the braced list a
    // single element type, which the range loop needs.
    for (const double* ion : { static_cast<const double*>(nullptr), static_cast<const double*>(sc.ion) }) {
        const SolveResult res
            = captured([&] { return spp->process(high, e, sc.db, ion, nullptr, nullptr, nullptr, nullptr); });
        ASSERT_TRUE(res.ok) << res.out << res.err;
        EXPECT_LT(dist(spp->m_sppPosition, sc.truth), 1e-3);
        EXPECT_NEAR(spp->m_sppClock, sc.clock, 1e-3);
    }
}

// Both process forms read only the nsv PRNs of the caller's list, so a list
// of exactly nsv entries is enough (the address sanitizer checks the reads;
// nothing is captured, so that its report shows).
TEST(PNTSPPSolver, PrnListOfExactlyNsvEntries)
{
    SppScenario sc;
    ASSERT_GE(sc.visible.size(), 6u);
    auto spp = solver();
    double x0[3];
    approx(sc, x0);
    const pnt::_gps_blob e = sc.epoch(sc.visible, spp->m_tropo);
    const int n = int(sc.visible.size());
    // A heap block of exactly n entries, so that reading even one PRN beyond nsv lands outside the
    // allocation. A vector with spare capacity or a 32-entry array could hide such a read.
    std::unique_ptr<int[]> list(new int[n]);
    std::copy(sc.visible.begin(), sc.visible.end(), list.get());
    const double time[2] = { sc.week, sc.tow };
    ASSERT_TRUE(
        spp->process(x0, time, n, list.get(), e.C1, e.P2, e.P1, sc.db, sc.ion, nullptr, nullptr, nullptr, nullptr));
    EXPECT_LT(dist(spp->m_sppPosition, sc.truth), 1e-3);
    EXPECT_EQ(spp->m_results.nsv, n);
    for (int k = n; k < 32; ++k)
        EXPECT_EQ(spp->m_results.prn[k], 0) << k;

    // The same check for the form that takes no codes. Without pseudoranges there is nothing to
    // correct a guess with, so it is called at the true position.
    std::unique_ptr<int[]> five(new int[5]);
    std::copy(sc.visible.begin(), sc.visible.begin() + 5, five.get());
    EXPECT_TRUE(spp->process(sc.truth, time, 5, five.get(), sc.db, nullptr, nullptr));
    EXPECT_EQ(spp->m_results.nsv, 5);
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(spp->m_results.prn[k], sc.visible[k]);
}

// The two limits on the satellite count: below 5 the solver prints a warning but goes on, below 4
// the epoch fails. Four satellites are just enough for the four unknowns, three coordinates and
// the clock.
TEST(PNTSPPSolver, FourSatellitesSolveThreeFail)
{
    SppScenario sc(15.0);
    ASSERT_GE(sc.visible.size(), 5u);
    auto spp = solver();
    double x0[3];
    approx(sc, x0);
    const std::vector<int> four(sc.visible.begin(), sc.visible.begin() + 4);
    const pnt::_gps_blob e4 = sc.epoch(four, spp->m_tropo);
    // Four P2 values are just enough for option 2. The ionosphere-free combination needs no
    // broadcast parameters, so passing null for them gives no notice and stdout stays empty.
    SolveResult r = captured([&] { return spp->process(x0, e4, sc.db, nullptr, nullptr, nullptr, nullptr, nullptr); });
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.err, "PNTSPPSolver::process: nsv=4. There are not enough visible satellites; there are fewer than 5\n");
    EXPECT_EQ(r.out, "");
    EXPECT_LT(dist(spp->m_sppPosition, sc.truth), 1e-3);
    EXPECT_EQ(spp->m_sppNsv, 4);

    const std::vector<int> three(sc.visible.begin(), sc.visible.begin() + 3);
    pnt::_gps_blob e3 = sc.epoch(three, spp->m_tropo);
    // P2 for the three only: option 1, C1 with TGD; the fourth P2 value
    // decides, not the satellites.
    r = captured([&] { return spp->process(x0, e3, sc.db, nullptr, nullptr, nullptr, nullptr, nullptr); });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err,
        "PNTSPPSolver::process: nsv=3. There are not enough visible satellites; there are fewer than 5\n"
        "PNTSPPSolver::process:: nsv<4 after calculateSPPSolution()\n");
    // After too few satellites the block of the earlier four-satellite solution is cleared to NaN,
    // m_sppNsv is 0, and m_results still lists the three satellites. A failure to converge behaves
    // the other way round, see NoConvergenceKeepsThePreviousSolution.
    EXPECT_EQ(spp->m_sppNsv, 0);
    EXPECT_EQ(spp->m_results.nsv, 3);
    EXPECT_TRUE(blockIsNaN(*spp));
    EXPECT_EQ(spp->m_sppTime, sc.tow);
}

// Takes one solver from option 2 to option 1 by removing P2 values, then checks option 1 itself on
// codes made for it. The option is chosen anew in each process call, from the number of P2 values
// in that epoch.
TEST(PNTSPPSolver, P2CountSelectsTheOption)
{
    SppScenario sc;
    ASSERT_GE(sc.visible.size(), 8u);
    auto spp = solver();
    double x0[3];
    approx(sc, x0);
    pnt::_gps_blob e = sc.epoch(sc.visible, spp->m_tropo);
    // Four P2 values: option 2, the others drop out.
    for (size_t k = 4; k < sc.visible.size(); ++k)
        e.P2[sc.visible[k] - 1] = GNSS_NAN;
    SolveResult r = captured([&] { return spp->process(x0, e, sc.db, sc.ion, nullptr, nullptr, nullptr, nullptr); });
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(spp->m_ionoOption, PNTSPPSolver::IONO_IF_C1P2);
    EXPECT_EQ(spp->m_results.nsv, 4);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(spp->m_results.prn[k], sc.visible[k]);
    EXPECT_LT(dist(spp->m_sppPosition, sc.truth), 1e-3);

    // Three: option 1 with the message; C1 with TGD and the broadcast
    // ionosphere (C1 here holds neither: the position moves by metres).
    e.P2[sc.visible[3] - 1] = GNSS_NAN;
    r = captured([&] { return spp->process(x0, e, sc.db, sc.ion, nullptr, nullptr, nullptr, nullptr); });
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, "Not Enough P2 measurement more than 3. Trying to use C1 instead of C1P2\n");
    EXPECT_EQ(spp->m_ionoOption, PNTSPPSolver::IONO_C1_KLOBUCHAR);
    // All satellites are back, because option 1 needs only C1 and every one of them still has it.
    // Under option 2 just above, the ones without P2 had been dropped.
    EXPECT_EQ(spp->m_results.nsv, int(sc.visible.size()));
    EXPECT_GT(dist(spp->m_sppPosition, sc.truth), 1.0);
    EXPECT_LT(dist(spp->m_sppPosition, sc.truth), 100.0);

    // Option 1 on C1 that holds TGD and the Klobuchar delay returns the truth.
    pnt::_gps_blob c1 = pnt::makeGpsBlob();
    c1.week = sc.week;
    c1.tow = sc.tow;
    // A blob holds its codes by PRN - 1 but its satellite list by slot, so each satellite needs
    // both writes. P2 is never filled, which makes the solver take option 1 for this epoch.
    for (int p : sc.visible) {
        c1.C1[p - 1] = sc.pseudorange(p, spp->m_tropo, true);
        c1.prn[c1.nsv++] = p;
    }
    // The Klobuchar delay of each satellite, as the solver evaluates it at the truth.
    spp->process(sc.truth, c1, sc.db, sc.ion, nullptr, nullptr, nullptr, nullptr);
    // Sized 33 so that PRNs 1 to 32 index it directly; entry 0 is unused.
    std::vector<double> iono(33, 0.0);
    double llh[3];
    xyz2llh(sc.truth, llh, LLH_FERRARI, 20);
    for (int p : sc.visible) {
        // The stored angles are in degrees and klobuchar takes radians. They come from the run
        // just above, whose codes lack the ionosphere; its position is metres off, which at
        // satellite distance changes the angles far too little to matter here.
        const double el = spp->m_results.elevation[p - 1] * M_PI / 180, az = spp->m_results.azimuth[p - 1] * M_PI / 180;
        iono[p] = klobuchar(llh[0], llh[1], el, az, sc.tow, sc.ion, sc.ion + 4);
        c1.C1[p - 1] += iono[p];
    }
    r = captured([&] { return spp->process(x0, c1, sc.db, sc.ion, nullptr, nullptr, nullptr, nullptr); });
    EXPECT_TRUE(r.ok);
    EXPECT_LT(dist(spp->m_sppPosition, sc.truth), 0.05); // the delay is evaluated at the estimate
    // Without parameters: no ionosphere term, one notice.
    r = captured([&] { return spp->process(x0, c1, sc.db, nullptr, nullptr, nullptr, nullptr, nullptr); });
    EXPECT_TRUE(r.ok);
    EXPECT_NE(r.out.find("PNTSPPSolver::calculateSPPSolution:: no broadcast ionosphere parameters; ionosphere term 0"),
        std::string::npos);
    // The codes still contain the Klobuchar delay but nothing removes it now, so the position has
    // to move away from the truth. This shows that the closeness reached above came from the
    // ionosphere term.
    EXPECT_GT(dist(spp->m_sppPosition, sc.truth), 1.0);
}

TEST(PNTSPPSolver, UnhealthySatelliteIsDropped)
{
    SppScenario sc;
    auto spp = solver();
    double x0[3];
    approx(sc, x0);
    const pnt::_gps_blob e = sc.epoch(sc.visible, spp->m_tropo);
    const int sick = sc.visible[2];
    // Every ephemeris of this PRN is marked, so the satellite is rejected whichever one is picked
    // for the epoch. The codes were made before this step and still include it, which leaves the
    // health value as the only reason to drop it.
    for (auto& eph : sc.db[sick])
        eph.svh = 4;
    const SolveResult r
        = captured([&] { return spp->process(x0, e, sc.db, sc.ion, nullptr, nullptr, nullptr, nullptr); });
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(spp->m_results.nsv, int(sc.visible.size()) - 1);
    for (int k = 0; k < spp->m_results.nsv; ++k)
        EXPECT_NE(spp->m_results.prn[k], sick);
    // The fields indexed by PRN keep their reset NaN for a dropped satellite. A reader must
    // therefore go through m_results.prn and not assume that every PRN of the input has values.
    EXPECT_TRUE(std::isnan(spp->m_results.elevation[sick - 1]));
    EXPECT_TRUE(std::isnan(spp->m_results.range[sick - 1]));
    EXPECT_TRUE(std::isnan(spp->m_results.windupEpoch[sick - 1]));
    EXPECT_LT(dist(spp->m_sppPosition, sc.truth), 1e-3);
}

// A receiver clock of 1e11 m leaves rounding noise of 1e-5 m in every
// correction: no convergence to 1e-6 within 20 solutions. The epoch fails
// and the previous solution block stays.
TEST(PNTSPPSolver, NoConvergenceKeepsThePreviousSolution)
{
    SppScenario sc;
    auto spp = solver();
    double x0[3];
    approx(sc, x0);
    const pnt::_gps_blob good = sc.epoch(sc.visible, spp->m_tropo);
    // A good epoch first, so that there is a solution to keep; on a new solver the block would be
    // NaN and the comparisons below would show nothing.
    ASSERT_TRUE(captured([&] {
        return spp->process(x0, good, sc.db, sc.ion, nullptr, nullptr, nullptr, nullptr);
    }).ok);
    double before[3];
    std::copy(spp->m_sppPosition, spp->m_sppPosition + 3, before);
    const double pdop = spp->m_sppPdop;

    pnt::_gps_blob bad = pnt::makeGpsBlob();
    bad.week = sc.week;
    // The bad epoch is 30 s later, so the last check, m_sppTime still equal to sc.tow, shows that
    // the time of the old solution was kept as well.
    bad.tow = sc.tow + 30;
    for (int p : sc.visible) {
        // Doubles near 1e11 are 2^-16 m apart, about 1.5e-5 m, so corrections cannot settle below
        // 1e-6. Equal C1 and P2 pass through the ionosphere-free combination unchanged, as its
        // factors differ by 1, and P2 on every satellite keeps the epoch under option 2.
        bad.C1[p - 1] = bad.P2[p - 1] = sc.pseudorange(p, spp->m_tropo, false, 1e11);
        bad.prn[bad.nsv++] = p;
    }
    const SolveResult r
        = captured([&] { return spp->process(x0, bad, sc.db, sc.ion, nullptr, nullptr, nullptr, nullptr); });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "PNTSPPSolver::calculateSPPSolution:: Exceed Max. Iterations\n");
    EXPECT_EQ(r.err, "PNTSPPSolver::process:: nsv<4 after calculateSPPSolution()\n");
    // The kept block and m_results disagree on purpose here: m_sppNsv still counts the satellites
    // of the previous epoch while m_results.nsv is 0 for the failed one. Only the return value
    // tells the caller that the position is old.
    EXPECT_EQ(spp->m_results.nsv, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(spp->m_sppPosition[i], before[i]);
    EXPECT_EQ(spp->m_sppPdop, pdop);
    EXPECT_EQ(spp->m_sppNsv, int(sc.visible.size()));
    EXPECT_EQ(spp->m_sppTime, sc.tow);
}

// A solution that is not a number (here from a first guess at the
// geocentre, where the vertical is undefined) fails the epoch instead of
// counting as converged.
TEST(PNTSPPSolver, NaNSolutionFails)
{
    SppScenario sc;
    auto spp = solver();
    const pnt::_gps_blob e = sc.epoch(sc.visible, spp->m_tropo);
    const double centre[3] = { 0, 0, 0 };
    const SolveResult r = captured(
        [&] { return spp->process(centre, e, sc.db, sc.ion, nullptr, nullptr, nullptr, nullptr); });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "PNTSPPSolver::calculateSPPSolution:: Exceed Max. Iterations\n");
    EXPECT_EQ(spp->m_results.nsv, 0);
    // The solver is new, so the count of 0 and the NaN block show that the failed epoch wrote none
    // of its partial numbers. On a used solver the earlier solution would stay, as in the test
    // above.
    EXPECT_EQ(spp->m_sppNsv, 0);
    EXPECT_TRUE(blockIsNaN(*spp));
}

// Satellites below the horizon weigh nothing; with all of them below, the
// sum of weights is 0 and the unweighted normal equations solve. Their
// elevations are stored with 360 added.
TEST(PNTSPPSolver, AllBelowTheHorizonSolveUnweighted)
{
    SppScenario sc(-60.0, -1.0);
    ASSERT_GE(sc.visible.size(), 5u);
    auto spp = solver();
    double x0[3];
    approx(sc, x0);
    const pnt::_gps_blob e = sc.epoch(sc.visible, spp->m_tropo);
    const SolveResult r
        = captured([&] { return spp->process(x0, e, sc.db, nullptr, nullptr, nullptr, nullptr, nullptr); });
    ASSERT_TRUE(r.ok) << r.out << r.err;
    EXPECT_LT(dist(spp->m_sppPosition, sc.truth), 1e-3);
    for (size_t k = 0; k < sc.visible.size(); ++k) {
        const int p = sc.visible[k];
        // A satellite at -10 degrees is stored as 350. Code that reads these elevations has to
        // treat values above 90 as below the horizon, and must not compare them with a mask angle
        // directly.
        EXPECT_NEAR(spp->m_results.elevation[p - 1], sc.elevation[k] + 360.0, 1e-3) << p;
        EXPECT_GT(spp->m_results.elevation[p - 1], 300.0) << p;
    }
    // Weighted covariance from zero weights: the sigmas are infinite or NaN, never small.
    EXPECT_FALSE(spp->m_sppSigma[0] < 1e3);
}

// DOPs and sigmas against numpy on the same design and weights: design rows
// (-los, 1) at the solution, weight (s / 0.3)^2 with s = sin el or sqrt(sin el)
// from 30 degrees, east/north/up covariance R C R' with R rows east, north, up.
TEST(PNTSPPSolver, DopAndSigmasMatchNumpy)
{
    // A worked weight: at zenith (1 / 0.3)^2 = 11.1. At 30 degrees s is sqrt(0.5), which gives
    // 5.56, while just below 30 degrees s is 0.5 and gives 2.78, so the weight jumps by a factor
    // of two at the threshold.
    SppScenario sc;
    auto spp = solver();
    double x0[3];
    approx(sc, x0);
    const pnt::_gps_blob e = sc.epoch(sc.visible, spp->m_tropo);
    ASSERT_TRUE(
        captured([&] { return spp->process(x0, e, sc.db, sc.ion, nullptr, nullptr, nullptr, nullptr); }).ok);
    std::vector<double> sats, els;
    // Positions are read by slot and elevations through the PRN, but both are appended in slot
    // order. Row i of the design matrix thus gets weight i; any other order would pair satellites
    // with foreign weights.
    for (int k = 0; k < spp->m_results.nsv; ++k) {
        sats.insert(sats.end(), spp->m_extra.satPosition[k], spp->m_extra.satPosition[k] + 3);
        els.push_back(spp->m_results.elevation[spp->m_results.prn[k] - 1]);
    }
    const std::vector<double> x(spp->m_sppPosition, spp->m_sppPosition + 3);
    // Q is the unweighted inverse and gives PDOP, TDOP and GDOP; C is the weighted one and gives
    // the sigmas. The latitude comes from a closed formula on the WGS84 ellipsoid, so the
    // reference uses none of the solver's own conversions.
    const std::string prog = "S=np.array(" + kerlon::test::pyList(sats) + ").reshape(-1,3)\n"
        + "el=np.radians(np.array(" + kerlon::test::pyList(els) + "))\n" + "x=np.array("
        + kerlon::test::pyList(x)
        + ")\n"
          "d=S-x; los=d/np.linalg.norm(d,axis=1)[:,None]\n"
          "G=np.hstack([-los,np.ones((len(S),1))])\n"
          "s=np.maximum(np.sin(el),0); s=np.where(el>=np.radians(30),np.sqrt(s),s); W=np.diag((s/0.3)**2)\n"
          "Q=np.linalg.inv(G.T@G); C=np.linalg.inv(G.T@W@G)\n"
          "a=6378137.0; f=1/298.257223563; e2=f*(2-f); b=a*(1-f); ep2=e2/(1-e2)\n"
          "q=np.hypot(x[0],x[1]); th=np.arctan2(x[2]*a,q*b)\n"
          "lat=np.arctan2(x[2]+ep2*b*np.sin(th)**3,q-e2*a*np.cos(th)**3); lon=np.arctan2(x[1],x[0])\n"
          "R=np.array([[-np.sin(lon),np.cos(lon),0],[-np.sin(lat)*np.cos(lon),-np.sin(lat)*np.sin(lon),np."
          "cos(lat)],"
          "[np.cos(lat)*np.cos(lon),np.cos(lat)*np.sin(lon),np.sin(lat)]])\n"
          "M=R@C[:3,:3]@R.T\n"
          "print(np.sqrt(np.trace(Q[:3,:3])),np.sqrt(Q[3,3]),np.sqrt(np.trace(Q)))\n"
          "print(*np.sqrt(np.diag(C)))\n"
          "print(*np.sqrt(np.diag(M)),np.sqrt(M[0,0]+M[1,1]),np.sqrt(M[2,2]))\n";
    const std::vector<double> ref = kerlon::test::runNumpy(prog);
    // The program prints 3 DOPs, 4 sigmas (x, y, z, clock) and 5 values from the rotated
    // covariance, 12 in all. The array of the solver's values below must keep this order, since
    // the two are compared by index.
    ASSERT_EQ(ref.size(), 12u) << "numpy oracle did not run";
    // The solver's clock column is 1 - range rate / c (a few 1e-6 from 1).
    const double tol = 1e-4;
    // m_sppHdop and m_sppVdop are compared with values from the weighted covariance, so they scale
    // with the 0.3 m zenith sigma and are not pure geometry like m_sppPdop. calculateDOP returns
    // unweighted values, so its hdop is not interchangeable with m_sppHdop.
    const double ours[12] = { spp->m_sppPdop, spp->m_sppTdop, spp->m_sppGdop, spp->m_sppSigma[0],
        spp->m_sppSigma[1], spp->m_sppSigma[2], spp->m_sppSigma[3], spp->m_sppSigmaENU[0],
        spp->m_sppSigmaENU[1], spp->m_sppSigmaENU[2], spp->m_sppHdop, spp->m_sppVdop };
    // The tolerance is relative, because the twelve values differ in size and unit.
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(ours[i], ref[i], tol * ref[i]) << i;
}

TEST(PNTSPPSolver, CalculateDopMatchesNumpy)
{
    SppScenario sc;
    auto spp = solver();
    // The satellite positions of the same light-time loop.
    const double time[2] = { sc.week, sc.tow };
    // This form of process is called at the true position only to fill m_extra.satPosition.
    // calculateDOP returns no satellite positions, so the reference takes them from here, and the
    // agreement to 1e-9 needs both to stand on the same ones.
    ASSERT_TRUE(captured([&] {
        return spp->process(sc.truth, time, int(sc.visible.size()), sc.visible.data(), sc.db, nullptr, nullptr);
    }).ok);
    std::vector<double> sats;
    for (int k = 0; k < spp->m_results.nsv; ++k)
        sats.insert(sats.end(), spp->m_extra.satPosition[k], spp->m_extra.satPosition[k] + 3);
    const std::vector<double> x(sc.truth, sc.truth + 3);
    const std::string prog = "S=np.array(" + kerlon::test::pyList(sats) + ").reshape(-1,3)\n"
        + "x=np.array(" + kerlon::test::pyList(x) + ")\n"
        + "d=S-x; G=np.hstack([-d/np.linalg.norm(d,axis=1)[:,None],np.ones((len(S),1))])\n"
          "Q=np.linalg.inv(G.T@G)\n"
          "a=6378137.0; f=1/298.257223563; e2=f*(2-f); b=a*(1-f); ep2=e2/(1-e2)\n"
          "q=np.hypot(x[0],x[1]); th=np.arctan2(x[2]*a,q*b)\n"
          "lat=np.arctan2(x[2]+ep2*b*np.sin(th)**3,q-e2*a*np.cos(th)**3); lon=np.arctan2(x[1],x[0])\n"
          "R=np.array([[-np.sin(lon),np.cos(lon),0],[-np.sin(lat)*np.cos(lon),-np.sin(lat)*np.sin(lon),np.cos(lat)],"
          "[np.cos(lat)*np.cos(lon),np.cos(lat)*np.sin(lon),np.sin(lat)]])\n"
          "M=R@Q[:3,:3]@R.T\n"
          "print(np.sqrt(M[0,0]+M[1,1]),np.sqrt(M[2,2]))\n";
    const std::vector<double> ref = kerlon::test::runNumpy(prog);
    ASSERT_EQ(ref.size(), 2u) << "numpy oracle did not run";
    const PNTSPPSolver::dop_t d
        = PNTSPPSolver::calculateDOP(sc.tow, sc.truth, int(sc.visible.size()), sc.visible.data(), sc.db);
    EXPECT_NEAR(d.hdop, ref[0], 1e-9 * ref[0]);
    EXPECT_NEAR(d.vdop, ref[1], 1e-9 * ref[1]);
    // The receiver-epoch form takes the observations' PRNs.
    _gps_data epoch;
    // The record is zeroed first, so every field the test does not set has a defined value; after
    // that the position, the time and the observation list are filled in. entry takes the slot,
    // PRN - 1, and then the PRN.
    std::memset(&epoch, 0, sizeof epoch);
    epoch.tow = sc.tow;
    std::copy(sc.truth, sc.truth + 3, epoch.pos);
    epoch.obs.clear();
    for (int p : sc.visible)
        epoch.obs.entry(p - 1, p);
    const PNTSPPSolver::dop_t d2 = PNTSPPSolver::calculateDOP(epoch, sc.db);
    // Exact equality is intended: the same PRNs in the same order, at the same position and time,
    // must go through the same arithmetic in both forms.
    EXPECT_EQ(d2.hdop, d.hdop);
    EXPECT_EQ(d2.vdop, d.vdop);
    // Fewer than four usable satellites (PRN 0 and an absent one do not count).
    const int few[5] = { sc.visible[0], 0, sc.visible[1], sc.visible[2], 33 };
    const PNTSPPSolver::dop_t n = PNTSPPSolver::calculateDOP(sc.tow, sc.truth, 5, few, sc.db);
    EXPECT_TRUE(std::isnan(n.hdop));
    EXPECT_TRUE(std::isnan(n.vdop));
    // Over an ephemeris table no ephemeris is chosen.
    const ndarray<double> table;
    EXPECT_TRUE(std::isnan(
        PNTSPPSolver::calculateDOP(sc.tow, sc.truth, int(sc.visible.size()), sc.visible.data(), table).hdop));
}

// Elevation from the geocentric vertical, azimuth from geodetic north.
TEST(PNTSPPSolver, ElevazpsrMatchesNumpy)
{
    std::vector<double> xs, ls, ours;
    // The points run from latitude -80 to 81.7 and longitude -170 to 173 degrees, with heights of
    // 0 to 600 m, so all sign combinations of the coordinates occur while both poles are avoided.
    for (int i = 0; i < 50; ++i) {
        const double llh[3] = { (-80 + 3.3 * i) * M_PI / 180, (-170 + 7 * i) * M_PI / 180, 100.0 * (i % 7) };
        double x[3];
        llh2xyz(llh, x);
        double l[3] = { std::sin(i * 1.3), std::cos(i * 0.7), std::sin(i * 2.1 + 0.3) };
        // The direction has to be a unit vector, because its dot product with the vertical is used
        // as a sine; a longer vector could push that beyond 1 and give NaN.
        const double n = std::sqrt(l[0] * l[0] + l[1] * l[1] + l[2] * l[2]);
        for (double& v : l)
            v /= n;
        double el, az;
        // Angles come back in radians, with the azimuth in the range of atan2, -pi to pi. The
        // stored results are in degrees from 0 to 360, so the two cannot be compared without
        // conversion.
        PNTSPPSolver::elevazpsr(x, l, &el, &az);
        xs.insert(xs.end(), x, x + 3);
        ls.insert(ls.end(), l, l + 3);
        ours.push_back(el);
        ours.push_back(az);
    }
    const std::string prog = "X=np.array(" + kerlon::test::pyList(xs) + ").reshape(-1,3)\n" + "L=np.array("
        + kerlon::test::pyList(ls) + ").reshape(-1,3)\n"
        + "a=6378137.0; f=1/298.257223563; e2=f*(2-f); b=a*(1-f); ep2=e2/(1-e2)\n"
          "for x,l in zip(X,L):\n"
          "  q=np.hypot(x[0],x[1]); th=np.arctan2(x[2]*a,q*b)\n"
          "  lat=np.arctan2(x[2]+ep2*b*np.sin(th)**3,q-e2*a*np.cos(th)**3); lon=np.arctan2(x[1],x[0])\n"
          "  e=np.array([-np.sin(lon),np.cos(lon),0]); "
          "n=np.array([-np.sin(lat)*np.cos(lon),-np.sin(lat)*np.sin(lon),np.cos(lat)])\n"
          "  "
          "print(repr(np.arcsin(np.dot(l,x/np.linalg.norm(x)))),repr(np.arctan2(np.dot(l,e),np.dot(l,n))))\n";
    const std::vector<double> ref = kerlon::test::runNumpy(prog);
    ASSERT_EQ(ref.size(), ours.size()) << "numpy oracle did not run";
    // Geocentric and geodetic vertical differ by up to about 0.19 degrees, or 3e-3 rad. A limit of
    // 1e-10 therefore also catches the use of the wrong one, not just rounding.
    for (size_t i = 0; i < ref.size(); ++i)
        EXPECT_NEAR(ours[i], ref[i], 1e-10) << i;
    // At the geocentre the vertical is undefined.
    const double zero[3] = { 0, 0, 0 }, up[3] = { 0, 0, 1 };
    double el, az;
    PNTSPPSolver::elevazpsr(zero, up, &el, &az);
    EXPECT_TRUE(std::isnan(el));
}

// Checks which options write a result, what they write, and when the option itself changes. The
// third satellite has no P2, so its combined code must be NaN while the other two stay valid.
TEST(PNTSPPSolver, CombinationForms)
{
    PNTSPPSolver s;
    const int prn[3] = { 1, 5, 9 };
    const double P2[3] = { 20000010.0, 21000020.0, NAN };
    const double P1[3] = { 20000001.0, 21000002.0, 22000003.0 };
    double dcb[32] = {};
    // The bias table is indexed by PRN - 1, so this entry belongs to PRN 5, the second satellite.
    // 2 ns times c is 0.5996 m on C1, which the factor a turns into about 1.526 m in the
    // combination.
    dcb[4] = 2.0; // ns
    struct Case {
        int option;
        const double* P1;
        const double* dcb;
        double expect[3];
        int optionAfter;
    };
    // The factors of the L1/L2 ionosphere-free combination: a = 77^2 / (77^2 - 60^2) = 5929 / 2329
    // and b = a - 1. As a - b is 1, a range common to both codes keeps its size.
    const double a = 2.5457277801631593, b = 1.5457277801631593, c = 299792458.0;
    // First case by numbers: C1 = 20000000 and P2 = 20000010 give 20000000 - 1.5457 * 10 =
    // 19999984.543. The bias is applied to C1 under option 2, while option 3 uses P1 in place of
    // C1.
    const Case cases[] = {
        { 2, nullptr, nullptr, { a * 2e7 - b * P2[0], a * 2.1e7 - b * P2[1], NAN }, 2 },
        { 2, nullptr, dcb, { a * 2e7 - b * P2[0], a * (2.1e7 + 2e-9 * c) - b * P2[1], NAN }, 2 },
        { 3, P1, nullptr, { a * P1[0] - b * P2[0], a * P1[1] - b * P2[1], NAN }, 3 },
        { 3, nullptr, nullptr, { 2e7, 2.1e7, 2.2e7 }, 1 }, // no P1: unchanged, option 1
        { 0, P1, dcb, { 2e7, 2.1e7, 2.2e7 }, 0 },
        { 5, P1, dcb, { 2e7, 2.1e7, 2.2e7 }, 5 },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.option);
        // Set again for each case, since combination may change it: option 3 without P1 falls back
        // to 1, and that value would otherwise carry over.
        s.m_ionoOption = k.option;
        double code[3] = { 2e7, 2.1e7, 2.2e7 }, out[3] = { 0, 0, 0 };
        testing::internal::CaptureStdout();
        s.combination(3, prn, code, P2, k.P1, k.dcb, out);
        const std::string msg = testing::internal::GetCapturedStdout();
        EXPECT_EQ(msg, k.option == 3 && !k.P1 ? "PNTSPPSolver::combination: PRangeP1 is null\n" : "");
        EXPECT_EQ(s.m_ionoOption, k.optionAfter);
        // Only options 2 and 3 produce output, the latter only with P1. In the remaining cases the
        // output array must keep the zeros it started with, so the caller has to go on using its
        // own code array.
        const bool written = (k.option == 2 || k.option == 3) && !(k.option == 3 && !k.P1);
        for (int i = 0; i < 3; ++i) {
            if (!written) {
                EXPECT_EQ(out[i], 0.0);
            } else if (std::isnan(k.expect[i])) {
                EXPECT_TRUE(std::isnan(out[i]));
            } else {
                EXPECT_NEAR(out[i], k.expect[i], 1e-6);
            }
        }
        // With no output array the code array is replaced.
        s.m_ionoOption = k.option;
        testing::internal::CaptureStdout();
        s.combination(3, prn, code, P2, k.P1, k.dcb, nullptr);
        testing::internal::GetCapturedStdout();
        // The first call wrote to out and left code as it was, so the in-place call starts from
        // the same input and must reach the same expected value.
        if (written) {
            EXPECT_NEAR(code[0], k.expect[0], 1e-6);
        }
    }
}

TEST(PNTSPPSolver, ResetAndInit)
{
    PNTSPPSolver s;
    EXPECT_EQ(s.m_tropoModel, 2);
    // m_tropoModel is the solver's setting and m_tropo.m_model is the state of the model object.
    // Before init() the two may differ, as here with 2 and 1; the setting takes effect only with
    // init().
    EXPECT_EQ(s.m_tropo.m_model, 1);
    EXPECT_EQ(s.m_tropo.m_gridPath, "../cfgs/");
    EXPECT_EQ(s.m_results.nsv, 0);
    EXPECT_TRUE(std::isnan(s.m_sppPosition[0]));
    // One field of each kind is made dirty so that reset() has something to undo. Counts, PRNs and
    // wind-up go back to 0, the other checked fields to NaN; index [31][2] is the last element of
    // its array and shows that the loop reaches the end.
    s.m_results.nsv = 5;
    s.m_results.prn[0] = 7;
    s.m_results.range[6] = 2e7;
    s.m_results.windup[6] = 3.2;
    s.m_results.position[1] = 1;
    s.m_results.reset();
    EXPECT_EQ(s.m_results.nsv, 0);
    EXPECT_EQ(s.m_results.prn[0], 0);
    EXPECT_TRUE(std::isnan(s.m_results.range[6]));
    EXPECT_EQ(s.m_results.windup[6], 0.0);
    EXPECT_TRUE(std::isnan(s.m_results.windupEpoch[6]));
    EXPECT_TRUE(std::isnan(s.m_results.orbitProjection[31][2]));
    EXPECT_TRUE(std::isnan(s.m_results.position[1]));
    EXPECT_TRUE(std::isnan(s.m_results.llh[2]));

    // init: model 1 twice changes nothing but the wind-up; a folder differing
    // in letter case counts as another folder.
    s.m_tropoModel = 1;
    s.m_cfgPath = "/some/Folder";
    // The wind-up is held in two places, the running history and the results, and init() has to
    // clear both. Otherwise a restarted solver would carry on from the phase of the earlier run.
    s.m_windupHistory[3] = 2.5;
    s.m_results.windup[3] = 2.5;
    s.init();
    EXPECT_EQ(s.m_tropo.m_model, 1);
    EXPECT_EQ(s.m_tropo.m_gridPath, "/some/Folder");
    EXPECT_EQ(s.m_windupHistory[3], 0.0);
    EXPECT_EQ(s.m_results.windup[3], 0.0);
    s.m_cfgPath = "/some/folder";
    s.init();
    EXPECT_EQ(s.m_tropo.m_gridPath, "/some/folder");
}

// Under the GPT3 models a second init reads the grid file again (the model's
// path string names the file by then): removing the file between the calls
// shows the second read.
TEST(PNTSPPSolver, InitReloadsTheGridUnderGpt3)
{
    kerlon::test::TempDir dir("kerlon_spp");
    // Works on a copy in a temporary folder, because the test deletes the grid file later and must
    // not touch the one in the source tree.
    std::filesystem::copy_file(std::string(KERLON_SOURCE_DIR) + "/data/gpt3_5.grd", dir.file("gpt3_5.grd"));
    PNTSPPSolver s;
    s.m_cfgPath = dir.path();
    s.m_tropoModel = 2;
    testing::internal::CaptureStdout();
    s.init();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(s.m_tropo.usable());
    // init() turns the folder in m_cfgPath into the full file name, so the stored path never
    // equals the configured folder again. That is why the next init() sees a change and reads once
    // more.
    EXPECT_EQ(s.m_tropo.m_gridPath, dir.file("gpt3_5.grd"));
    std::filesystem::remove(dir.file("gpt3_5.grd"));
    testing::internal::CaptureStdout();
    s.init();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "TroposhpereDelayModel::init:: GPT3 file error:: " + dir.file("gpt3_5.grd") + "\n");
    // A failed read leaves the model unusable instead of keeping the grid from the first init(),
    // so callers should ask usable() after each init().
    EXPECT_FALSE(s.m_tropo.usable());
}

TEST(PNTSPPSolver, EpochDatesAndTimeRecord)
{
    // Week 0, second 0 is 1980-01-06, day 6 of the year and MJD 44244. The default leap seconds
    // already give the 18 s between GPS time and UTC, and with no UT1 correction UT1 equals UTC.
    const ConvertGPSTime zero;
    EXPECT_EQ(zero.jd, 2444244.5);
    EXPECT_EQ(zero.mjd, 44244.0);
    EXPECT_EQ(zero.doy, 6.0);
    EXPECT_NEAR(zero.jdUTC, 2444244.5 - 18.0 / 86400, 1e-9);
    EXPECT_EQ(zero.jdUT1, zero.jdUTC);

    SppScenario sc;
    auto spp = solver();
    // m_leapSeconds is TAI - UTC. GPS time is 19 s behind TAI, so UTC is GPS time minus 37 - 19 =
    // 18 s; with dUT1 = -0.2 s, UT1 lies 18.2 s behind GPS time.
    spp->m_leapSeconds = 37;
    spp->m_dUT1 = -0.2;
    const pnt::_gps_blob e = sc.epoch(sc.visible, spp->m_tropo);
    ASSERT_TRUE(captured([&] {
        return spp->process(sc.truth, e, sc.db, sc.ion, nullptr, nullptr, nullptr, nullptr);
    }).ok);
    // 2021-04-28 19:40:00 GPS = MJD 59332 + 19h40m.
    const double mjd = 59332.0 + (19 * 3600 + 40 * 60) / 86400.0;
    // 1e-9 day is 86 microseconds. A double near 2.46 million is spaced about 4.7e-10 day, so the
    // limit on the Julian date below can hardly be tighter.
    EXPECT_NEAR(spp->m_mjd, mjd, 1e-9);
    EXPECT_NEAR(spp->m_jd, mjd + 2400000.5, 1e-9);
    // The day of year counts from 1: 31 + 28 + 31 + 28 = 118 for 28 April, plus 0.8194 for the
    // time of day.
    EXPECT_NEAR(spp->m_doy, 118 + (19 * 3600 + 40 * 60) / 86400.0, 1e-9);
    EXPECT_NEAR(spp->m_mjdUTC, mjd - 18.0 / 86400, 1e-9);
    EXPECT_NEAR(spp->m_mjdUT1, mjd - 18.2 / 86400, 1e-9);
    const ConvertGPSTime t = spp->timeRecord();
    EXPECT_EQ(t.week, 2155);
    EXPECT_EQ(t.tow, sc.tow);
    EXPECT_EQ(t.mjd, spp->m_mjd);
    EXPECT_EQ(t.leapSeconds, 37);
    // The application's start value: week 0 with its settings.
    PNTSPPSolver other;
    other.setTimeRecord(ConvertGPSTime::at(0, 0.0, 0, 37, 0.0));
    EXPECT_EQ(other.m_jd, 2444244.5);
    EXPECT_EQ(other.m_doy, 6.0);
    EXPECT_EQ(other.m_leapSeconds, 37);
    EXPECT_NEAR(other.m_mjdUTC, 44244.0 - 18.0 / 86400, 1e-9);
}

// Over an ephemeris table the pseudorange forms read the same states; the
// geometric form keeps no satellite.
TEST(PNTSPPSolver, EphemerisTableTwins)
{
    SppScenario sc;
    rinex::NAVReader nav;
    ASSERT_TRUE(nav.open(std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n"));
    nav.load(false);
    // One row of 26 columns per ephemeris in the file. The column count given to ephem2array must
    // match the table's width, or the rows would be written at the wrong offsets.
    ndarray<double> table(int(nav.ephemerides().size()), 26);
    nav.ephem2array(table.m_array, 26);
    // Two solvers, so that the solution over the table cannot profit from anything left by the one
    // over the database.
    auto a = solver();
    auto b = solver();
    double x0[3];
    approx(sc, x0);
    const pnt::_gps_blob e = sc.epoch(sc.visible, a->m_tropo);
    ASSERT_TRUE(captured([&] { return a->process(x0, e, sc.db, sc.ion, nullptr, nullptr, nullptr, nullptr); }).ok);
    ASSERT_TRUE(captured([&] { return b->process(x0, e, table, sc.ion, nullptr, nullptr, nullptr, nullptr); }).ok);
    EXPECT_LT(dist(a->m_sppPosition, b->m_sppPosition), 1e-6);
    EXPECT_EQ(a->m_results.nsv, b->m_results.nsv);
    const double time[2] = { sc.week, sc.tow };
    // The return value is left unchecked; what matters is that the satellite counts from the
    // successful call before are reset to 0 and do not linger.
    captured([&] { return b->process(sc.truth, time, int(sc.visible.size()), sc.visible.data(), table, nullptr, nullptr); });
    EXPECT_EQ(b->m_results.nsv, 0);
    EXPECT_EQ(b->m_sppNsv, 0);
}

TEST(PNTSPPSolver, WeightModels)
{
    struct Case {
        int type;
        double el, threshold, expect;
    };
    const double a = 0.1, b = 0.3;
    auto rad = [](double d) { return d * M_PI / 180; };
    // The elevation is in degrees. Type 3 at exactly 30 uses the plain sine: 0.1 + 0.3 / 0.5 =
    // 0.7, weight 2.04. With the square root it would be 0.1 + 0.3 / 0.7071 = 0.524, weight 3.64.
    // An unknown type weighs 1.
    const Case cases[] = {
        { 1, 40, 30, 1 / std::pow(a + b * std::cos(rad(40)), 2) },
        { 2, 40, 30, 1 / std::pow(a + b / std::sin(rad(40)), 2) },
        { 3, 40, 30, 1 / std::pow(a + b / std::sqrt(std::sin(rad(40))), 2) },
        { 3, 20, 30, 1 / std::pow(a + b / std::sin(rad(20)), 2) },
        { 3, 30, 30, 1 / std::pow(a + b / std::sin(rad(30)), 2) }, // scalar: sqrt only above
        { 7, 40, 30, 1.0 },
    };
    for (const Case& c : cases)
        EXPECT_NEAR(PNTSPPSolver::weightmodel(a, b, c.el, c.type, c.threshold), c.expect, 1e-12)
            << c.type << " " << c.el;
    // Array forms: per PRN takes sqrt from the threshold inclusive, the plain
    // array only above it; another type writes nothing.
    const int prn[2] = { 3, 9 };
    // The elevation table is indexed by PRN - 1, so PRN 3 has 30 degrees and PRN 9 has 60, while
    // the weights come out by slot.
    double perPrn[32] = {};
    perPrn[2] = 30;
    perPrn[8] = 60;
    double w[2] = { -1, -1 };
    PNTSPPSolver::weightmodel(a, b, prn, perPrn, 2, w, 3, 30);
    EXPECT_NEAR(w[0], 1 / std::pow(a + b / std::sqrt(std::sin(rad(30))), 2), 1e-12);
    const double els[2] = { 30, 60 };
    PNTSPPSolver::weightmodel(a, b, els, 2, w, 3, 30);
    EXPECT_NEAR(w[0], 1 / std::pow(a + b / std::sin(rad(30)), 2), 1e-12);
    EXPECT_NEAR(w[1], 1 / std::pow(a + b / std::sqrt(std::sin(rad(60))), 2), 1e-12);
    // The weights are squares and cannot be negative, so -1 marks an untouched entry. Both array
    // forms then run on it with a type they do not know, where the scalar form would return 1.
    w[0] = w[1] = -1;
    PNTSPPSolver::weightmodel(a, b, els, 2, w, 9, 30);
    PNTSPPSolver::weightmodel(a, b, prn, perPrn, 2, w, 0, 30);
    EXPECT_EQ(w[0], -1);
    EXPECT_EQ(w[1], -1);
}

// A missing first guess ends the process instead of returning false. EXPECT_DEATH runs the call in
// a child process and matches the text against its stderr, so the solver here is unchanged and
// serves for the second form too.
TEST(PNTSPPSolverDeathTest, ApproximatePositionIsRequired)
{
    SppScenario sc;
    PNTSPPSolver spp;
    const pnt::_gps_blob e = sc.epoch(sc.visible, spp.m_tropo);
    EXPECT_DEATH(spp.process(nullptr, e, sc.db, nullptr, nullptr, nullptr, nullptr, nullptr),
        "must set the approx. user position in the current version");
    const double time[2] = { sc.week, sc.tow };
    EXPECT_DEATH(spp.process(nullptr, time, 5, sc.visible.data(), sc.db, nullptr, nullptr),
        "must set the approx. user position in the current version");
}
