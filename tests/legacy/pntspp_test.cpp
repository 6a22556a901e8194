// Legacy single-point solver: solutions of a real RINEX pair against RTKLIB
// rnx2rtkp, DOPs against numpy, both ephemeris sources, the code observables,
// weights, satellites below the horizon and the solver's failure paths.
#include "solution_rev1/pntspp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gnss/frames.h"
#include "gnss/orbit.h"
#include "gnss/rinexnav.h"
#include "gnss/svnav.h"
#include "legacy/rinexobs.h"
#include "legacy/rtklibspp.h"
#include "legacy/spptestdata.h"
#include "support/python.h"
#include "support/tempdir.h"

using pnt::v1::PNTSPPSolver;
using namespace kerlon::test;

TEST(SppSolver, EpochsAgreeWithRtklib)
{
    const SppData& d = SppData::get();
    // Each reference run is a set of positions keyed by time of week in whole seconds: broadcast
    // ionosphere for kind 1 and dual frequency for kind 2, both with the Saastamoinen troposphere.
    const auto brdc = rtklibSingle("brdc", "saas"), iflc = rtklibSingle("dual-freq", "saas");
    ASSERT_EQ(brdc.size(), d.obs.epochs.size()) << "rnx2rtkp (Debian rtklib) is needed";
    ASSERT_EQ(iflc.size(), d.obs.epochs.size());

    struct Case {
        const char* name;
        bool dual; // C1/P2 ionosphere-free (kind 2), else C1 with Klobuchar (kind 1)
        int tropo;
    };
    const Case cases[] = {
        { "kind 1, UNB3M", false, pnt::v1::UNB3M },
        { "kind 2, UNB3M", true, pnt::v1::UNB3M },
        { "kind 1, GPT3", false, pnt::v1::GPT3_5DEG },
        { "kind 2, GPT3", true, pnt::v1::GPT3_5DEG },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PNTSPPSolver s;
        d.configure(s, c.tropo);
        double worstH = 0, worstV = 0, mean[3] = { 0, 0, 0 };
        for (const auto& e : d.obs.epochs) {
            std::vector<double> p2 = e.obs.at("P2");
            // Without any finite P2 the solver falls back to C1 alone. That is how a case selects
            // kind 1, since process picks the combination itself.
            if (!c.dual) std::fill(p2.begin(), p2.end(), NAN);
            // The fallback prints a message at every epoch of the kind 1 cases; capturing it keeps
            // the test log readable.
            testing::internal::CaptureStdout();
            const bool ok
                = s.process(d.obs.approx, e.week, e.tow, static_cast<int>(e.prns.size()), e.prns.data(),
                    e.obs.at("C1").data(), p2.data(), nullptr, d.db, d.iono, nullptr, nullptr, nullptr);
            testing::internal::GetCapturedStdout();
            ASSERT_TRUE(ok);
            EXPECT_EQ(s.m_combination, c.dual ? 2u : 1u);
            // The rounding turns the double time of week into the integer key. An epoch absent
            // from the reference makes at() throw rather than compare with an empty entry.
            const auto& ref = (c.dual ? iflc : brdc).at(std::lround(e.tow));
            double enu[3];
            xyz2enu(s.m_solution, ref.data(), enu);
            worstH = std::max(worstH, std::hypot(enu[0], enu[1]));
            worstV = std::max(worstV, std::fabs(enu[2]));
            // Signed differences are averaged, so scatter from epoch to epoch cancels and a
            // constant offset between the models remains. Offsets of +2 and -2 m in two epochs
            // average to 0, while the worst value is still 2.
            for (int j = 0; j < 3; ++j)
                mean[j] += enu[j] / d.obs.epochs.size();
        }
        // The models agree: the offset over the hour stays within 1 m
        // horizontally and 2 m vertically. Single epochs differ more because
        // rnx2rtkp weights the satellites almost equally (its variances are
        // dominated by the broadcast URA), while this solver weights by
        // elevation (0.3 m / sin or / sqrt(sin)); the ionosphere-free code
        // triples the noise that the two weightings distribute differently.
        EXPECT_LT(std::hypot(mean[0], mean[1]), 1.0);
        EXPECT_LT(std::fabs(mean[2]), 2.0);
        EXPECT_LT(worstH, 3.0);
        EXPECT_LT(worstV, 6.0);
    }
}

TEST(SppSolver, BothEphemerisSourcesGiveEqualStates)
{
    const SppData& d = SppData::get();
    PNTSPPSolver a, b;
    d.configure(a, pnt::v1::UNB3M);
    d.configure(b, pnt::v1::UNB3M);
    // Every 17th epoch is enough to spread the comparison over the data set.
    for (size_t k = 0; k < d.obs.epochs.size(); k += 17) {
        const auto& e = d.obs.epochs[k];
        const int n = static_cast<int>(e.prns.size());
        ASSERT_TRUE(a.process(d.obs.approx, e.week, e.tow, n, e.prns.data(), e.obs.at("C1").data(),
            e.obs.at("P2").data(), nullptr, d.db, d.iono, nullptr, nullptr, nullptr));
        ASSERT_TRUE(b.process(d.obs.approx, e.week, e.tow, n, e.prns.data(), e.obs.at("C1").data(),
            e.obs.at("P2").data(), nullptr, d.table, d.iono, nullptr, nullptr, nullptr));
        // The count is asserted because the loop below reads the slots of both solvers up to it.
        ASSERT_EQ(a.results.nsv, b.results.nsv);
        for (int i = 0; i < a.results.nsv; ++i) {
            EXPECT_EQ(a.results.prn[i], b.results.prn[i]);
            for (int j = 0; j < 3; ++j) {
                // Exact equality is intended: both sources must pick the same broadcast record for
                // each satellite, and any other choice would show up in the position, velocity or
                // travel time.
                EXPECT_EQ(a.m_satPos[i][j], b.m_satPos[i][j]);
                EXPECT_EQ(a.m_satVel[i][j], b.m_satVel[i][j]);
            }
            EXPECT_EQ(a.m_travelTime[i], b.m_travelTime[i]);
        }
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(a.m_solution[j], b.m_solution[j]);
        EXPECT_EQ(a.m_gdop, b.m_gdop);
    }
}

TEST(SppSolver, DopsAgreeWithNumpy)
{
    const SppData& d = SppData::get();
    PNTSPPSolver s;
    d.configure(s, pnt::v1::UNB3M);
    std::ostringstream py;
    py.precision(17);
    py << "import numpy as np\n";
    std::vector<std::vector<double>> ours;
    for (size_t k = 0; k < d.obs.epochs.size(); k += 23) {
        const auto& e = d.obs.epochs[k];
        ASSERT_TRUE(s.process(d.obs.approx, e.week, e.tow, static_cast<int>(e.prns.size()), e.prns.data(),
            e.obs.at("C1").data(), e.obs.at("P2").data(), nullptr, d.db, d.iono, nullptr, nullptr, nullptr));
        std::vector<double> sats;
        // The positions come from the solver after the run, so numpy builds its geometry from the
        // same satellites and the same receiver as the solver did.
        for (int i = 0; i < s.results.nsv; ++i)
            sats.insert(sats.end(), s.m_satPos[i], s.m_satPos[i] + 3);
        // The rows of H are the negated unit vector and a 1 for the clock, without weights. The
        // inverse of H'H gives GDOP from all four diagonal elements, PDOP from the first three and
        // TDOP from the last. All epochs go into one script, three numbers each.
        py << "s=np.array(" << pythonList(sats) << ").reshape(-1,3); r=np.array("
           << pythonList({ s.m_solution[0], s.m_solution[1], s.m_solution[2] }) << ")\n"
           << "e=(s-r)/np.linalg.norm(s-r,axis=1)[:,None]; H=np.hstack([-e,np.ones((len(s),1))])\n"
           << "Q=np.linalg.inv(H.T@H); print(np.sqrt(np.trace(Q)), np.sqrt(np.trace(Q[:3,:3])), "
              "np.sqrt(Q[3,3]))\n";
        // The order has to follow that of the print statement above, since the results are matched
        // by position as 3 * k + j.
        ours.push_back({ s.m_gdop, s.m_pdop, s.m_tdop });
    }
    const auto want = pythonNumbers(py.str());
    ASSERT_EQ(want.size(), 3 * ours.size()) << "/usr/bin/python3 with numpy is needed";
    for (size_t k = 0; k < ours.size(); ++k) {
        // The tolerance is relative: a DOP of 2 may differ by 2e-4.
        for (int j = 0; j < 3; ++j) {
            // the solver's clock column holds 1 - range rate / c (a few parts in 1e6)
            EXPECT_NEAR(ours[k][j], want[3 * k + j], 1e-4 * want[3 * k + j]) << k << " " << j;
        }
        EXPECT_GT(ours[k][0], 1.0);
    }
}

TEST(SppSolver, FewSatellitesAndUnhealthySatellites)
{
    const SppData& d = SppData::get();
    const auto& e = d.obs.epochs[40];
    PNTSPPSolver s;
    d.configure(s, pnt::v1::UNB3M);

    // three satellites: no solution, no modelling
    testing::internal::CaptureStderr();
    // A count of 3 is below the four unknowns. The first line of the output is the warning that
    // four satellites also trigger; the second belongs to the failure.
    EXPECT_FALSE(s.process(d.obs.approx, e.week, e.tow, 3, e.prns.data(), e.obs.at("C1").data(),
        e.obs.at("P2").data(), nullptr, d.db, d.iono, nullptr, nullptr, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "PNTSPPSolver::process: Not Enough Visible Satellite more than 5\n"
        "PNTSPPSolver::process:: nsv<4 after calculateSPPSolution()\n");
    // A failed epoch still leaves traces: results.nsv keeps the three input satellites and
    // m_solTow the epoch time, while position, clock and GDOP are NaN. A caller has to go by the
    // return value or m_solNsv, not by the time or results.nsv.
    EXPECT_EQ(s.m_solNsv, 0);
    EXPECT_EQ(s.results.nsv, 3);
    EXPECT_TRUE(std::isnan(s.m_solution[0]) && std::isnan(s.m_solution[3]) && std::isnan(s.m_gdop));
    EXPECT_EQ(s.m_solTow, e.tow);

    // an unhealthy satellite is removed before the PRN list is written
    const int sick = e.prns[2];
    _gnss_ephemeris_db db = d.db;
    // Every record of this PRN is marked, so whichever one is selected for the epoch is unhealthy.
    // The change is made in a copy, which leaves the shared test data intact for other tests. The
    // database is indexed by the PRN itself, not PRN - 1.
    for (auto& eph : db[sick])
        eph.svh = 1;
    const int n = static_cast<int>(e.prns.size());
    ASSERT_TRUE(s.process(d.obs.approx, e.week, e.tow, n, e.prns.data(), e.obs.at("C1").data(),
        e.obs.at("P2").data(), nullptr, db, d.iono, nullptr, nullptr, nullptr));
    EXPECT_EQ(s.results.nsv, n - 1);
    EXPECT_EQ(s.m_solNsv, n - 1);
    for (int i = 0; i < n - 1; ++i)
        EXPECT_NE(s.results.prn[i], sick);
    // The removed satellite stood in slot 2, so the next one moves down into it and later ones
    // follow.
    EXPECT_EQ(s.results.prn[2], e.prns[3]); // the slots are compacted in order
    // Terms indexed by PRN are not compacted; the entry of the removed satellite has to be NaN so
    // that nobody reads a number there.
    EXPECT_TRUE(std::isnan(s.results.elevation[sick - 1]));
    EXPECT_TRUE(std::isnan(s.results.iode[sick - 1]));
}

TEST(SppSolver, SatelliteBelowTheHorizonTakesNoPart)
{
    const SppData& d = SppData::get();
    const auto& e = d.obs.epochs[60];
    // the unobserved satellite nearest below the horizon, with its true range
    int low = 0;
    double lowEl = -M_PI / 2, lowRange = 0;
    for (int prn = 1; prn <= 32; ++prn) {
        // A finite C1 means the satellite was tracked, so it cannot serve as the unobserved one.
        if (std::isfinite(e.obs.at("C1")[prn - 1])) continue;
        double st[11];
        // 0.075 s is about the travel time of a GPS signal, 22500 km at the speed of light, so the
        // state belongs to the moment of transmission. The position starts at st + 1. A PRN
        // without usable navigation data is passed over.
        if (!loadnav(d.db, e.tow - 0.075, prn, st)) continue;
        double el, az;
        elevaz(d.obs.approx, st + 1, &el, &az);
        // Among the negative elevations the largest is kept: of -30, -8 and -12 degrees it is -8.
        if (el < 0 && el > lowEl) {
            low = prn;
            lowEl = el;
            lowRange = geodist(st + 1, d.obs.approx);
        }
    }
    ASSERT_GT(low, 0);
    // The check needs a satellite just under the horizon; an epoch with none within 15 degrees
    // would not suit the test.
    ASSERT_GT(lowEl, -15 * M_PI / 180);

    std::vector<double> c1 = e.obs.at("C1"), p2 = e.obs.at("P2");
    std::vector<int> prns = e.prns;
    PNTSPPSolver without;
    d.configure(without, pnt::v1::UNB3M);
    ASSERT_TRUE(without.process(d.obs.approx, e.week, e.tow, static_cast<int>(prns.size()), prns.data(),
        c1.data(), p2.data(), nullptr, d.db, d.iono, nullptr, nullptr, nullptr));

    // A finite code on both frequencies keeps the satellite from being dropped for lack of a
    // measurement, so that its elevation alone decides.
    c1[low - 1] = p2[low - 1] = lowRange;
    prns.push_back(low);
    PNTSPPSolver with;
    d.configure(with, pnt::v1::UNB3M);
    ASSERT_TRUE(with.process(d.obs.approx, e.week, e.tow, static_cast<int>(prns.size()), prns.data(),
        c1.data(), p2.data(), nullptr, d.db, d.iono, nullptr, nullptr, nullptr));
    // The satellite stays in the list and is counted, though it has no influence on the position.
    EXPECT_EQ(with.results.nsv, without.results.nsv + 1);
    // stored wrapped: -2 degrees is kept as 358 degrees
    const double stored = with.results.elevation[low - 1];
    // The range 270 to 360 is where elevations from -90 to 0 end up after wrapping. Code that
    // reads them has to undo this before comparing heights.
    EXPECT_GT(stored, 270.0);
    EXPECT_LT(stored, 360.0);
    // elevation above the geocentric horizon of the solution
    int slot = 0;
    // Positions are stored by slot and elevations by PRN, so the slot has to be looked up first.
    while (slot < with.results.nsv && with.results.prn[slot] != low)
        ++slot;
    ASSERT_LT(slot, with.results.nsv);
    double los[3], up[3];
    for (int j = 0; j < 3; ++j) {
        los[j] = with.m_satPos[slot][j] - with.m_solution[j];
        up[j] = with.m_solution[j];
    }
    // The cosine of the angle between line of sight and receiver radius is the sine of the
    // elevation above the geocentric horizon. At -2 degrees it is -0.0349, and 360 + asin gives
    // back the stored 358.
    const double dot = (los[0] * up[0] + los[1] * up[1] + los[2] * up[2])
        / (std::sqrt(los[0] * los[0] + los[1] * los[1] + los[2] * los[2])
            * std::sqrt(up[0] * up[0] + up[1] * up[1] + up[2] * up[2]));
    EXPECT_NEAR(stored, 360.0 + std::asin(dot) * 180 / M_PI, 1e-3);
    // Agreement within 0.1 mm for the position and the clock shows that the low satellite had no
    // weight in the adjustment.
    for (int j = 0; j < 4; ++j)
        EXPECT_NEAR(with.m_solution[j], without.m_solution[j], 1e-4) << j;
}

TEST(SppSolver, WeightModels)
{
    const double s30 = std::sin(M_PI / 6);
    // Each weight is the inverse square of a standard deviation: a + b * cos(el) for model 1, a +
    // b / sin(el) for model 2. Model 3 divides by sin(el) below the threshold and by its square
    // root above it.
    struct Case {
        int model;
        double el, a, b, threshold;
        double listed; // form over a PRN list: sqrt(sin) at the threshold itself
        double single; // per-entry and single forms: sin at the threshold
    };
    // The first case sits exactly on the threshold, where the forms differ. The form over a PRN
    // list uses the square root, 0.09 / 0.5 = 0.18 and weight 5.56; the other two use the sine,
    // 0.09 / 0.25 = 0.36 and weight 2.78.
    const Case cases[] = {
        { 3, 30, 0, 0.3, 30, 1 / (0.09 / s30), 1 / (0.09 / (s30 * s30)) },
        { 3, 45, 0.1, 0.3, 30, std::pow(0.1 + 0.3 / std::sqrt(std::sin(M_PI / 4)), -2),
            std::pow(0.1 + 0.3 / std::sqrt(std::sin(M_PI / 4)), -2) },
        { 3, 10, 0, 0.3, 30, std::pow(0.3 / std::sin(M_PI / 18), -2),
            std::pow(0.3 / std::sin(M_PI / 18), -2) },
        { 2, 30, 0.2, 0.3, 0, std::pow(0.2 + 0.3 / s30, -2), std::pow(0.2 + 0.3 / s30, -2) },
        { 1, 60, 0.2, 0.3, 0, std::pow(0.2 + 0.3 * 0.5, -2), std::pow(0.2 + 0.3 * 0.5, -2) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.model) + " at " + std::to_string(c.el));
        double el[32];
        for (double& v : el)
            v = NAN;
        // The list form finds the elevation of PRN 7 at index 6. All other entries are NaN, so a
        // wrong index would turn the weight into NaN.
        el[6] = c.el;
        const int prn = 7;
        double w = -1;
        PNTSPPSolver::weightmodel(c.a, c.b, &prn, el, 1, &w, c.model, c.threshold);
        EXPECT_NEAR(w, c.listed, 1e-12 * c.listed);
        PNTSPPSolver::weightmodel(c.a, c.b, &c.el, 1, &w, c.model, c.threshold);
        EXPECT_NEAR(w, c.single, 1e-12 * c.single);
        EXPECT_NEAR(
            PNTSPPSolver::weightmodel(c.a, c.b, c.el, c.model, c.threshold), c.single, 1e-12 * c.single);
    }
    double w = -1;
    // The variable serves as elevation and as output, and its -1 must survive.
    PNTSPPSolver::weightmodel(0, 0.3, &w, 1, &w, 7, 30);
    EXPECT_EQ(w, -1); // unknown model: nothing written
    // Model 0 ignores the elevation and gives every satellite unit weight.
    EXPECT_EQ(PNTSPPSolver::weightmodel(0, 0.3, 40, 0, 30), 1.0);
}

TEST(SppSolver, CodeCombinations)
{
    const double C = 299792458.0;
    const int prn[2] = { 3, 17 };
    const double P2[2] = { 20000010.0, 21000020.0 }, P1[2] = { 20000001.0, 21000002.0 };
    // The biases are in nanoseconds and indexed by PRN - 1, whereas the codes go by slot. PRN 3
    // reads dcb[2] = 1.5 ns, which adds 1.5e-9 * C = 0.45 m to its C1 before the combination.
    double dcb[32] = {};
    dcb[2] = 1.5;
    dcb[16] = -0.5;
    const double a = pnt::v1::IF_COEF_L1, b = pnt::v1::IF_COEF_L2;
    PNTSPPSolver s;

    s.m_combination = 2;
    double c1[2] = { 20000000.0, 21000000.0 }, out[2] = { 0, 0 };
    s.combination(2, prn, c1, P2, nullptr, dcb, out);
    EXPECT_DOUBLE_EQ(out[0], a * (20000000.0 + 1.5e-9 * C) - b * P2[0]);
    EXPECT_DOUBLE_EQ(out[1], a * (21000000.0 - 0.5e-9 * C) - b * P2[1]);
    EXPECT_EQ(c1[0], 20000000.0); // an output array leaves C1 alone
    // Without an output array the combination replaces C1 in place, so calling it twice on the
    // same array would combine an already combined code. A null bias array means no correction.
    s.combination(2, prn, c1, P2, nullptr, nullptr, nullptr);
    EXPECT_DOUBLE_EQ(c1[0], a * 20000000.0 - b * P2[0]);

    s.m_combination = 3;
    s.combination(2, prn, c1, P2, P1, nullptr, out);
    EXPECT_DOUBLE_EQ(out[1], a * P1[1] - b * P2[1]);
    // C1 was overwritten by the in-place call above, so its current value is saved, not the
    // initial one.
    double before = c1[0];
    testing::internal::CaptureStdout();
    s.combination(2, prn, c1, P2, nullptr, nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "PNTSPPSolver::combination: PRangeP1 is null\n");
    // The fallback changes the solver's own state: m_combination stays 1 for later calls until it
    // is set again.
    EXPECT_EQ(s.m_combination, 1u);
    EXPECT_EQ(c1[0], before);

    // Only kinds 2 and 3 form a combined code; the others must leave the output as it was.
    for (unsigned kind : { 0u, 1u, 4u, 5u, 6u }) {
        s.m_combination = kind;
        out[0] = -1;
        s.combination(2, prn, c1, P2, P1, dcb, out);
        EXPECT_EQ(out[0], -1) << kind;
    }
}

TEST(SppSolver, BroadcastIonosphereAndTgdOfKindOne)
{
    const SppData& d = SppData::get();
    const auto& e = d.obs.epochs[30];
    PNTSPPSolver s;
    d.configure(s, pnt::v1::UNB3M);
    // A full process run comes first because calculateSPPSolution takes no epoch time; the direct
    // calls below work on what this run left in the solver.
    ASSERT_TRUE(s.process(d.obs.approx, e.week, e.tow, static_cast<int>(e.prns.size()), e.prns.data(),
        e.obs.at("C1").data(), e.obs.at("P2").data(), nullptr, d.db, d.iono, nullptr, nullptr, nullptr));
    auto solve = [&](unsigned kind, const double* iono) {
        // Here the codes are packed by slot, c1[j] belonging to prn[j], unlike the PRN-indexed
        // arrays given to process. Fresh copies are made for each call because the solution may
        // rewrite its input.
        std::vector<int> prn = e.prns;
        std::vector<double> c1(32), p2(32);
        for (size_t j = 0; j < prn.size(); ++j) {
            c1[j] = e.obs.at("C1")[prn[j] - 1];
            p2[j] = e.obs.at("P2")[prn[j] - 1];
        }
        // The kind is set before every call, since a solution can change it.
        s.m_combination = kind;
        s.calculateSPPSolution(d.obs.approx, static_cast<int>(prn.size()), prn.data(), c1.data(), p2.data(),
            nullptr, d.db, iono, nullptr);
        return std::vector<double>(s.m_solution, s.m_solution + 4);
    };
    const auto kind0 = solve(0, d.iono);
    const auto kind1bare = solve(1, nullptr);
    const auto kind1 = solve(1, d.iono);
    // without parameters kind 1 is kind 0; with them the broadcast delay
    // (metres, same sign for all satellites) goes mostly into the clock
    for (int j = 0; j < 4; ++j)
        EXPECT_EQ(kind0[j], kind1bare[j]);
    // A modelled delay is subtracted from every code. Without it the part common to all satellites
    // makes the receiver clock too large, which is why the bare solution has the greater clock
    // value, by more than 1 m.
    EXPECT_GT(kind1bare[3] - kind1[3], 1.0);
    // the satellite clock in the results is the broadcast one, before TGD
    const int prn = s.results.prn[0];
    double st[11];
    // The state is evaluated at transmission, so the clock st[7], in seconds, matches the stored
    // one in metres. The check that st[8], the group delay, is nonzero gives the comparison its
    // meaning: with a zero TGD, both versions of the clock would agree.
    ASSERT_TRUE(loadnav(d.db, e.tow - s.m_travelTime[0], prn, st));
    EXPECT_NEAR(s.results.satClock[prn - 1], st[7] * 299792458.0, 1e-6);
    EXPECT_NE(st[8], 0.0);
}

TEST(SppSolver, FirstPassesRunWithoutDelays)
{
    // From the geocentre the delays would be NaN; they enter only once the
    // position and clock corrections fall below 100 m.
    const SppData& d = SppData::get();
    const auto& e = d.obs.epochs[90];
    PNTSPPSolver near, far;
    d.configure(near, pnt::v1::UNB3M);
    d.configure(far, pnt::v1::UNB3M);
    const double centre[3] = { 0, 0, 0 };
    const int n = static_cast<int>(e.prns.size());
    ASSERT_TRUE(near.process(d.obs.approx, e.week, e.tow, n, e.prns.data(), e.obs.at("C1").data(),
        e.obs.at("P2").data(), nullptr, d.db, d.iono, nullptr, nullptr, nullptr));
    // The start lies a whole Earth radius off. Only the converged solution is compared with the
    // one from the near start; the return value is not checked for this start.
    far.process(centre, e.week, e.tow, n, e.prns.data(), e.obs.at("C1").data(), e.obs.at("P2").data(),
        nullptr, d.db, d.iono, nullptr, nullptr, nullptr);
    for (int j = 0; j < 4; ++j)
        EXPECT_NEAR(far.m_solution[j], near.m_solution[j], 1e-4) << j;
}

TEST(SppSolver, ElevationAndAzimuthAboveTheGeocentricHorizon)
{
    PNTSPPSolver s;
    // At this point on the equator x is up, y is east and z is north, so the expected angles can
    // be read directly from the line-of-sight components.
    const double pos[3] = { 6378137.0, 0, 0 }, latlon[2] = { 0, 0 };
    struct Case {
        double los[3];
        double el, az; // degrees
    };
    const double r = std::sqrt(0.5);
    const Case cases[] = {
        { { 1, 0, 0 }, 90, NAN }, // zenith: azimuth undefined in sign only
        { { 0, 0, 1 }, 0, 0 }, // north
        { { 0, 1, 0 }, 0, 90 }, // east
        { { r, -r, 0 }, 45, -90 }, // west, half way up
        { { -r, 0, -r }, -45, 180 }, // south, below the horizon
    };
    for (const auto& c : cases) {
        double el, az, el2, az2;
        s.elevazpsr(pos, latlon, c.los, &el, &az);
        // This form is not given latitude and longitude and has to find them from the position;
        // exact equality shows that both forms end in the same calculation.
        s.elevazpsr(pos, c.los, &el2, &az2);
        EXPECT_NEAR(el * 180 / M_PI, c.el, 1e-9);
        EXPECT_EQ(el, el2);
        if (!std::isnan(c.az)) {
            // Magnitudes are compared because +180 and -180 degrees are the same direction, south.
            EXPECT_NEAR(std::fabs(az * 180 / M_PI), std::fabs(c.az), 1e-9);
            EXPECT_EQ(az, az2);
        }
    }
    const double centre[3] = { 0, 0, 0 }, los[3] = { 1, 0, 0 };
    double el, az;
    s.elevazpsr(centre, latlon, los, &el, &az);
    // The geocentre has no up direction, as its radius vector has zero length, so the elevation is
    // NaN rather than some arbitrary angle.
    EXPECT_TRUE(std::isnan(el));
}

TEST(SppSolver, SlantDelaysOfKindFour)
{
    const SppData& d = SppData::get();
    const auto& e = d.obs.epochs[45];
    PNTSPPSolver s;
    d.configure(s, pnt::v1::UNB3M);
    ASSERT_TRUE(s.process(d.obs.approx, e.week, e.tow, static_cast<int>(e.prns.size()), e.prns.data(),
        e.obs.at("C1").data(), e.obs.at("P2").data(), nullptr, d.db, d.iono, nullptr, nullptr, nullptr));
    // The ionosphere-free position is copied now, because the direct call below overwrites
    // m_solution.
    const std::vector<double> kind2(s.m_solution, s.m_solution + 3);
    // The lambda refills all three arrays from the epoch, packed by slot with NaN behind the last
    // satellite. It is called again before the second solution, since the first may have altered
    // them.
    auto slots = [&](std::vector<int>& prn, std::vector<double>& c1, std::vector<double>& p2) {
        prn = e.prns;
        c1.assign(32, NAN);
        p2.assign(32, NAN);
        for (size_t j = 0; j < prn.size(); ++j) {
            c1[j] = e.obs.at("C1")[prn[j] - 1];
            p2[j] = e.obs.at("P2")[prn[j] - 1];
        }
    };
    std::vector<int> prn;
    std::vector<double> c1, p2;
    slots(prn, c1, p2);
    std::vector<double> p1 = c1; // C1 stands in for P1
    s.m_combination = 4;
    s.calculateSPPSolution(d.obs.approx, static_cast<int>(prn.size()), prn.data(), c1.data(), p2.data(),
        p1.data(), d.db, nullptr, nullptr);
    EXPECT_EQ(s.m_combination, 4u);
    // With two codes and one slant delay per satellite, n satellites give 2n equations for n + 4
    // unknowns, so four is the minimum.
    ASSERT_GE(s.m_solNsv, 4);
    // one slant delay per satellite: the geometry of the ionosphere-free solution
    double enu[3];
    xyz2enu(s.m_solution, kind2.data(), enu);
    // Both solutions remove the ionosphere with the same two frequencies but weight the noise
    // differently, so agreement within metres is expected, not equality.
    EXPECT_LT(std::hypot(enu[0], enu[1]), 3.0);
    EXPECT_LT(std::fabs(enu[2]), 6.0);
    EXPECT_TRUE(std::isfinite(s.m_sigma[0]) && std::isfinite(s.m_gdop));

    // without a P1 array: the message and kind 1
    slots(prn, c1, p2);
    s.m_combination = 4;
    testing::internal::CaptureStdout();
    // The broadcast parameters are passed this time because kind 1, where this call ends up, uses
    // them. The fallback must still give a solution and not just a message.
    s.calculateSPPSolution(d.obs.approx, static_cast<int>(prn.size()), prn.data(), c1.data(), p2.data(),
        nullptr, d.db, d.iono, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "PNTSPPSolver::combination: PRangeP1 is null\n");
    EXPECT_EQ(s.m_combination, 1u);
    EXPECT_GE(s.m_solNsv, 4);
}
