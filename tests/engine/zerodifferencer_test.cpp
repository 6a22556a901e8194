// Zero-difference model and its least-squares solution: exactness on a
// simulated epoch (every term and correction with its sign), the layout of
// the design matrix, weights, description and index fields, screening, pivot
// selection and track counts, the DOPs and the normal equations against numpy.
#include "engine/zeroDifferencer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/pppRTKbase.h"
#include "gnss/antex.h"
#include "gnss/frames.h"
#include "solution_rev4/pnt.h"
#include "support/numpy.h"
#include "support/simulator/simulator.h"
#include "support/zd_epoch.h"
#include "conventions.h"

using kerlon::test::pyList;
using kerlon::test::runNumpy;
using namespace pnt::v2;

namespace {

constexpr double D2R = M_PI / 180.0;
constexpr double LAMBDA1 = 0.190293672798365, LAMBDA2 = 0.244210213424568; // m
constexpr double GAMMA = 1.64694444444444; // f1^2 / f2^2
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// Exactness on a simulated epoch
// ---------------------------------------------------------------------------

using kerlon::test::configureConventionsSpp;
using kerlon::test::runSppQuietly;

// Without noise, with exact corrections and the site on grid node 8, the
// model reproduces the observations: the least-squares state is the truth
// (position offset, receiver clock and code bias, receiver phase biases
// holding the pivot's ambiguities, single-differenced integer ambiguities,
// no ionosphere residual) and the truth leaves no residual in any row.
TEST(ZeroDifferencerExactness, SimulatedEpochGivesTheTruth)
{
    using namespace kerlon::test::sim;
    const Scenario sc = kerlon::test::conventionsNodeScenario("duration 2\n");
    const Simulator sim(sc);
    const Epoch& ep = sim.epochs()[0];

    PPPRTKBase base;
    pnt::_gps_blob blob = base.convert(*sim.gpsData(0), true, 0);
    const auto corr = sim.corrections(static_cast<int>(std::lround(ep.tow)));
    const pnt::_ssr_blob ssr = base.convert(*corr, 35.0, 127.0, '0');
    // The ephemerides the corrections refer to.
    _gnss_ephemeris_db db;
    base.match(ssr, sim.ephemerisStore(ep.time), db, blob);
    apcv_t rcv;
    kerlon::test::loadNodeAntenna(rcv);
    if (HasFatalFailure()) return;

    // The approximate position is off by (1, -2, 0.5) m.
    const double offset[3] = { 1, -2, 0.5 };
    double approx[3];
    for (int i = 0; i < 3; ++i)
        approx[i] = ep.position[i] + offset[i];
    PNTSPPSolver spp, plain;
    for (PNTSPPSolver* s : { &spp, &plain })
        configureConventionsSpp(*s);
    ASSERT_TRUE(runSppQuietly(spp, approx, blob, db, &rcv));
    // The model's antenna reference point is the approximate position plus
    // the program's tide: the position states correct that point.
    ASSERT_TRUE(runSppQuietly(plain, approx, blob, db, nullptr));
    const Vec3 truth = ep.position + ep.tide;
    double dx[3];
    for (int i = 0; i < 3; ++i)
        dx[i] = truth[i] - plain.m_results.position[i];

    // The hydrostatic delay is taken from the truth (the model's wet part
    // kept): the model forms it at the approximate position, where it
    // changes by 0.3 mm per metre of height, which no state describes.
    for (const SatEpoch& e : ep.sats) {
        const int k = e.prn - 1;
        spp.m_results.hydrostaticDelay[k] = e.tropo - spp.m_results.wetMapping[k] * ssr.zwd;
    }

    ZeroDifferencer zd;
    testing::internal::CaptureStdout();
    const int pivot = zd.process(blob, ssr, spp.m_results);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no rank problem";
    ASSERT_GE(pivot, 1);
    const ZeroDifferencer::results_t& r = zd.m_results;
    const int n = r.nsv;
    ASSERT_GE(n, 6);
    const int N = 3 * n + 5;

    // The truth state.
    auto sat = [&](int prn) -> const SatEpoch& {
        return *std::find_if(ep.sats.begin(), ep.sats.end(), [&](const SatEpoch& e) { return e.prn == prn; });
    };
    const SatEpoch& piv = sat(pivot);
    std::vector<double> x(N, 0.0);
    for (int i = 0; i < 3; ++i)
        x[i] = dx[i];
    x[3] = ep.clock;
    x[4] = sc.rcvDcb;
    x[5] = sc.rcvPhaseBias[0] / LAMBDA1 + static_cast<double>(piv.N1);
    x[6] = sc.rcvPhaseBias[1] / LAMBDA2 + static_cast<double>(piv.N2);
    for (int k = 0; k < r.ambiguityIndex.size(); ++k) {
        const int state = r.ambiguityIndex[k];
        const SatEpoch& e = sat(r.stateVectorDescription(state, 3));
        x[state] = r.stateVectorDescription(state, 1) == STATE_AMBIGUITY_L1 ? static_cast<double>(e.N1 - piv.N1)
                                                                           : static_cast<double>(e.N2 - piv.N2);
    }

    // z - H x vanishes in every row but for the Earth-rotation term of the
    // range, which moves with the station position (1.3e-5 m for the 2 m
    // offset) and has no column in H.
    for (int row = 0; row < 5 * n; ++row) {
        double hx = 0;
        for (int c = 0; c < N; ++c)
            hx += r.H(row, c) * x[c];
        EXPECT_NEAR(r.z[row] - hx, 0, 3e-5) << "row " << row << " (block " << row / n << ", PRN "
                                            << zd.m_prn[row % n] << ")";
    }

    NEQSolver neq;
    ASSERT_TRUE(neq.process(r));
    ASSERT_EQ(neq.x.size(), N);
    // Every state is the truth within 1e-4 (the ambiguities within about
    // 1.5e-5 cycles); any sign error moves them by hundredths of a cycle or
    // more.
    for (int k = 0; k < N; ++k)
        EXPECT_NEAR(neq.x[k], x[k], 1e-4) << "state " << k << " kind " << r.stateVectorDescription(k, 1) << " PRN "
                                          << r.stateVectorDescription(k, 3);
}

// ---------------------------------------------------------------------------
// A synthetic epoch: satellites at chosen elevations, every model term set
// ---------------------------------------------------------------------------

using Sat = kerlon::test::ZdSat;

struct Synthetic : kerlon::test::ZdEpoch {
    explicit Synthetic(const std::vector<Sat>& sats)
        : ZdEpoch(sats)
    {
    }

    // One epoch quietly; the diagnostics are returned through out and err.
    int run(ZeroDifferencer& zd, std::string* out = nullptr, std::string* err = nullptr)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int pivot = zd.process(gps, ssr, spp);
        const std::string o = testing::internal::GetCapturedStdout();
        const std::string e = testing::internal::GetCapturedStderr();
        if (out) *out = o;
        if (err) *err = e;
        return pivot;
    }
};

std::vector<Sat> spread(int n) { return kerlon::test::spreadSky(n); }

// The layout of H, the weights, the description and the index fields, for
// one, two and eight satellites, built state by state from its definition.
TEST(ZeroDifferencerLayout, DesignMatrixWeightsDescriptionAndIndices)
{
    for (int n : { 1, 2, 8 }) {
        SCOPED_TRACE("n = " + std::to_string(n));
        Synthetic s(spread(n));
        ZeroDifferencer zd;
        zd.m_weightOption = 0;
        std::string out;
        const int pivot = s.run(zd, &out);
        const int N = 3 * n + 5;
        const int highest = 32 - 2 * (n - 1);
        ASSERT_EQ(pivot, highest) << "first epoch: the highest satellite";
        const ZeroDifferencer::results_t& r = zd.m_results;
        ASSERT_EQ(r.nsv, n);
        ASSERT_EQ(r.H.size(0), 5 * n);
        ASSERT_EQ(r.H.size(1), N);
        ASSERT_EQ(r.z.size(0), 5 * n);
        ASSERT_EQ(r.W.size(0), 5 * n);
        ASSERT_EQ(r.R.size(0), 5 * n);
        ASSERT_EQ(r.stateVectorDescription.size(0), N);
        ASSERT_EQ(r.stateVectorDescription.size(1), 6);
        ASSERT_EQ(r.ionoIndex.size(), n);
        ASSERT_EQ(r.ambiguityIndex.size(), 2 * (n - 1));
        // With one or two satellites the model cannot be solved.
        EXPECT_EQ(out.find("ZeroDifferencer::process: Augmented H matrix rank problem occured... estimation "
                           "process cannot be executed"),
            n < 8 ? 0u : std::string::npos)
            << out;

        // Ascending PRNs; the pivot's position.
        for (int i = 1; i < n; ++i)
            EXPECT_LT(zd.m_prn[i - 1], zd.m_prn[i]);
        const int pivotPos = 0; // the highest satellite has the lowest PRN

        // Description, state by state.
        const int receiverKinds[7] = { 30, 31, 32, 10, 11, 13, 14 };
        std::vector<std::vector<int>> desc;
        for (int k = 0; k < 7; ++k)
            desc.push_back({ k, receiverKinds[k], 0, 0, 0, 0 });
        for (int i = 0; i < n; ++i)
            desc.push_back({ 7 + i, STATE_IONO, 0, zd.m_prn[i], i, 0 });
        for (int kind : { STATE_AMBIGUITY_L1, STATE_AMBIGUITY_L2 })
            for (int i = 0; i < n; ++i)
                if (i != pivotPos) desc.push_back({ static_cast<int>(desc.size()), kind, 0, zd.m_prn[i], i, 0 });
        for (int k = 0; k < N; ++k)
            for (int c = 0; c < 6; ++c)
                EXPECT_EQ(r.stateVectorDescription(k, c), desc[k][c]) << "state " << k << " column " << c;
        EXPECT_EQ(r.posIndex[0], 0);
        EXPECT_EQ(r.posIndex[2], 2);
        EXPECT_EQ(r.clockIndex, 3);
        EXPECT_EQ(r.dcbIndex, 4);
        EXPECT_EQ(r.phaseBiasIndex[0], 5);
        EXPECT_EQ(r.phaseBiasIndex[1], 6);
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(r.ionoIndex[i], 7 + i);
        for (int m = 0; m < 2 * (n - 1); ++m)
            EXPECT_EQ(r.ambiguityIndex[m], 7 + n + m);

        // H, entry by entry.
        const double wc = 1 / (0.3 * 0.3), wp = 1 / (0.003 * 0.003);
        for (int i = 0; i < n; ++i) {
            const int k = zd.m_prn[i] - 1;
            const double* los = s.spp.lineOfSight[k];
            const double ionoScale[5] = { 1, GAMMA, -1, -GAMMA, 1 };
            for (int b = 0; b < 5; ++b) {
                const int row = b * n + i;
                std::vector<double> h(N, 0.0);
                if (b < 4) {
                    for (int c = 0; c < 3; ++c)
                        h[c] = -los[c];
                    h[3] = 1;
                }
                h[4] = b == 1 ? 1 : 0;
                h[5] = b == 2 ? LAMBDA1 : 0;
                h[6] = b == 3 ? LAMBDA2 : 0;
                h[7 + i] = ionoScale[b];
                if (i != pivotPos && (b == 2 || b == 3)) {
                    const int m = i - (i > pivotPos ? 1 : 0);
                    h[7 + n + (b == 3 ? n - 1 : 0) + m] = b == 2 ? LAMBDA1 : LAMBDA2;
                }
                for (int c = 0; c < N; ++c)
                    EXPECT_NEAR(r.H(row, c), h[c], 1e-14) << "row " << row << " column " << c;
                // Weights of option 0 and the ionosphere constraint.
                const double sn = std::sin(s.spp.elevation[k] * D2R);
                const double w = b < 2 ? wc : (b < 4 ? wp : sn * sn / (0.02 * 0.02));
                EXPECT_NEAR(r.W[row], w, 1e-9 * w);
                EXPECT_DOUBLE_EQ(r.R[row], 1 / r.W[row]);
            }
            EXPECT_EQ(r.z[4 * n + i], 0);
        }
    }
}

// Observed minus computed with every correction pass, on one satellite.
TEST(ZeroDifferencerLayout, ObservedMinusComputed)
{
    Synthetic s({ { 5, 40, 0 } });
    s.spp.rcvPCV[4] = 0.004;
    s.spp.rcvPCOL1[4] = 0.02;
    s.spp.rcvPCOL2[4] = -0.01;
    s.spp.satPCOL1[4] = 0.3;
    s.spp.satPCOL2[4] = 0.2;
    ZeroDifferencer zd;
    ASSERT_EQ(s.run(zd), 5);
    const auto& p = s.spp;
    const int k = 4;
    const double M = p.range[k] + p.relativisticDelay[k] + p.hydrostaticDelay[k] - p.satClock[k] + p.rcvPCV[k];
    const double orbit = -0.9 * 0.2 + 0.3 * -0.4 + 0.1 * 0.1;
    const double common = -orbit + 0.5 - p.wetMapping[k] * 0.12;
    const double I = 3.0;
    const double expected[4] = {
        s.gps.C1[k] - M - (0.02 - 0.3) + common - I,
        s.gps.P2[k] - M - (-0.01 - 0.2) + common - GAMMA * I,
        s.gps.L1[k] - M - (0.02 - 0.3) - LAMBDA1 * 0.1 + common + LAMBDA1 * 1.5 + I,
        s.gps.L2[k] - M - (-0.01 - 0.2) - LAMBDA2 * 0.1 + common + LAMBDA2 * -2.5 + GAMMA * I,
    };
    for (int b = 0; b < 4; ++b)
        EXPECT_NEAR(zd.m_results.z[b], expected[b], 1e-9) << "block " << b;
}

// Weights of each option at 30 degrees (sin = 1/2); an unknown option is
// used as option 2 with one message.
TEST(ZeroDifferencerLayout, WeightOptions)
{
    const double wc = 1 / (0.3 * 0.3), wp = 1 / (0.003 * 0.003);
    struct Case {
        int option;
        double code, phase;
    };
    const Case cases[] = {
        { 0, wc, wp },
        { 1, wc / 4, wp / 4 },
        { 2, wc / 16, wp / 16 },
        { 3, wc / 16, wp / 4 },
        { 7, wc / 16, wp / 16 },
        { -1, wc / 16, wp / 16 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("option " + std::to_string(c.option));
        Synthetic s({ { 3, 30, 0 }, { 9, 30, 120 } });
        ZeroDifferencer zd;
        zd.m_weightOption = c.option;
        std::string err;
        ASSERT_GT(s.run(zd, nullptr, &err), 0);
        for (int b = 0; b < 4; ++b)
            for (int i = 0; i < 2; ++i) {
                const double w = zd.m_results.W[b * 2 + i];
                EXPECT_NEAR(w, b < 2 ? c.code : c.phase, 1e-9 * w) << "block " << b;
                EXPECT_TRUE(std::isfinite(zd.m_results.R[b * 2 + i]));
            }
        const bool unknown = c.option < 0 || c.option > 3;
        EXPECT_EQ(err.find("ZeroDifferencer::calculateWeights: weight option " + std::to_string(c.option)),
            unknown ? 0u : std::string::npos)
            << err;
        // The message is not repeated every epoch.
        s.run(zd, nullptr, &err);
        EXPECT_EQ(err, "");
    }
}

// ---------------------------------------------------------------------------
// Screening, pivot and track counts
// ---------------------------------------------------------------------------

using Mutation = void (*)(Synthetic&, int k);

// A satellite is kept only when every value its rows use is a number and it
// is strictly above the mask.
TEST(ZeroDifferencerScreening, EveryUsedValueMustBeANumber)
{
    const struct {
        const char* name;
        Mutation change;
    } cases[] = {
        { "C1", [](Synthetic& s, int k) { s.gps.C1[k] = GNSS_NAN; } },
        { "L2", [](Synthetic& s, int k) { s.gps.L2[k] = GNSS_NAN; } },
        { "radial orbit", [](Synthetic& s, int k) { s.ssr.radial[k] = GNSS_NAN; } },
        { "along-track orbit", [](Synthetic& s, int k) { s.ssr.along[k] = GNSS_NAN; } },
        { "cross-track orbit", [](Synthetic& s, int k) { s.ssr.cross[k] = GNSS_NAN; } },
        { "clock", [](Synthetic& s, int k) { s.ssr.clock[k] = GNSS_NAN; } },
        { "L1 phase bias", [](Synthetic& s, int k) { s.ssr.phaseBiasL1[k] = GNSS_NAN; } },
        { "L2 phase bias", [](Synthetic& s, int k) { s.ssr.phaseBiasL2[k] = GNSS_NAN; } },
        { "STEC", [](Synthetic& s, int k) { s.ssr.stec[k] = GNSS_NAN; } },
        { "wind-up", [](Synthetic& s, int k) { s.spp.windupEpoch[k] = NaN; } },
        { "elevation", [](Synthetic& s, int k) { s.spp.elevation[k] = NaN; } },
        { "exactly at the mask", [](Synthetic& s, int k) { s.spp.elevation[k] = 15.0; } },
        { "below the horizon (stored + 360)", [](Synthetic& s, int k) { s.spp.elevation[k] = 355.0; } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Synthetic s({ { 4, 50, 0 }, { 7, 60, 90 }, { 12, 40, 200 } });
        c.change(s, 7 - 1);
        ZeroDifferencer zd;
        EXPECT_EQ(s.run(zd), 4);
        ASSERT_EQ(zd.m_nsv, 2);
        EXPECT_EQ(zd.m_prn[0], 4);
        EXPECT_EQ(zd.m_prn[1], 12);
        EXPECT_EQ(zd.m_results.trackCount[6], 0);
        for (int k = 0; k < zd.m_results.z.size(); ++k)
            EXPECT_TRUE(std::isfinite(zd.m_results.z[k])) << k;
    }
    // A missing zenith wet delay leaves no satellite at all.
    Synthetic s({ { 4, 50, 0 } });
    s.ssr.zwd = GNSS_NAN;
    ZeroDifferencer zd;
    EXPECT_EQ(s.run(zd), -1);
    EXPECT_EQ(zd.m_nsv, 0);
}

// Epoch by epoch: the satellites seen and the pivot, message and counts.
TEST(ZeroDifferencerPivot, PivotAndTrackCountsOverEpochs)
{
    const std::string noPivot = "There is no pivot satellite satisfying pivot requirement\n";
    struct Step {
        std::vector<Sat> sats;
        int pivot;
        const char* err;
        std::vector<std::pair<int, int>> counts; // PRN, count
    };
    struct Story {
        const char* name;
        std::vector<Step> steps;
    };
    const Story stories[] = {
        { "first epoch: highest even below 25 deg, with a single count",
            { { { { 5, 20, 0 }, { 9, 22, 90 } }, 9, "", { { 5, 1 }, { 9, 1 } } } } },
        { "no satellites at all: no pivot, no message", { { {}, -1, "", {} } } },
        { "second epoch with none above 25 deg",
            { { { { 5, 20, 0 }, { 9, 22, 90 } }, 9, "", {} },
                { { { 5, 21, 0 }, { 9, 25, 90 } }, -1, "x", { { 5, 2 }, { 9, 2 } } } } },
        { "none tracked in two consecutive epochs",
            { { { { 5, 40, 0 } }, 5, "", {} }, { { { 9, 50, 0 } }, -1, "x", { { 5, 0 }, { 9, 1 } } } } },
        { "highest of the qualified; ties go to the lower PRN",
            { { { { 5, 40, 0 }, { 9, 50, 90 }, { 12, 50, 180 } }, 9, "", {} },
                { { { 5, 40, 0 }, { 9, 50, 90 }, { 12, 50, 180 }, { 20, 80, 270 } }, 9, "",
                    { { 9, 2 }, { 12, 2 }, { 20, 1 } } } } },
        { "a satellite that drops out restarts at 1",
            { { { { 5, 40, 0 }, { 9, 50, 90 } }, 9, "", {} }, { { { 9, 50, 90 } }, 9, "", { { 5, 0 }, { 9, 2 } } },
                { { { 5, 40, 0 }, { 9, 50, 90 } }, 9, "", { { 5, 1 }, { 9, 3 } } } } },
    };
    for (const Story& story : stories) {
        SCOPED_TRACE(story.name);
        ZeroDifferencer zd;
        for (size_t e = 0; e < story.steps.size(); ++e) {
            SCOPED_TRACE("epoch " + std::to_string(e));
            const Step& st = story.steps[e];
            Synthetic s(st.sats);
            std::string err;
            EXPECT_EQ(s.run(zd, nullptr, &err), st.pivot);
            EXPECT_EQ(err, std::string(st.err) == "x" ? noPivot : st.err);
            for (const auto& pc : st.counts)
                EXPECT_EQ(zd.m_results.trackCount[pc.first - 1], pc.second) << "PRN " << pc.first;
        }
    }
}

// Without history updates the counts are only committed by their owner;
// a failed epoch keeps the model of the last epoch that found a pivot.
TEST(ZeroDifferencerPivot, HistoryIsCommittedOnlyWhenAllowed)
{
    ZeroDifferencer zd;
    Synthetic a({ { 5, 40, 0 }, { 9, 50, 90 } });
    ASSERT_EQ(a.run(zd), 9);
    EXPECT_EQ(zd.m_prevTrackCount[8], 1);

    zd.m_updateHistory = false;
    ASSERT_EQ(a.run(zd), 9);
    EXPECT_EQ(zd.m_results.trackCount[8], 2);
    EXPECT_EQ(zd.m_prevTrackCount[8], 1) << "not committed";
    ASSERT_EQ(a.run(zd), 9);
    EXPECT_EQ(zd.m_results.trackCount[8], 2) << "counted again from the committed epoch";

    // No pivot: counts change, the model stays.
    zd.m_updateHistory = true;
    Synthetic low({ { 5, 20, 0 } });
    std::string err;
    EXPECT_EQ(low.run(zd, nullptr, &err), -1);
    EXPECT_EQ(zd.m_results.trackCount[4], 2);
    EXPECT_EQ(zd.m_results.trackCount[8], 0);
    EXPECT_EQ(zd.m_prevTrackCount[8], 1) << "a failed epoch commits nothing";
    EXPECT_EQ(zd.m_results.nsv, 2);
    EXPECT_EQ(zd.m_results.H.size(0), 10);
}

// calculateC on its own, including the identity of position -1.
TEST(ZeroDifferencerLayout, SelectionMatrix)
{
    Synthetic s({ { 2, 40, 0 }, { 4, 50, 90 }, { 6, 60, 180 }, { 8, 70, 270 } });
    ZeroDifferencer zd;
    ASSERT_EQ(s.run(zd), 8);
    ndarray<double> S;
    int nonPivot[MAXGPS];
    zd.calculateC(2, S, nonPivot);
    ASSERT_EQ(S.size(0), 4);
    ASSERT_EQ(S.size(1), 3);
    const int expected[3] = { 0, 1, 3 };
    for (int m = 0; m < 3; ++m) {
        EXPECT_EQ(nonPivot[m], expected[m]);
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(S(j, m), j == expected[m] ? 1.0 : 0.0);
    }
    zd.calculateC(-1, S, nonPivot);
    ASSERT_EQ(S.size(1), 4);
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(nonPivot[j], j);
        for (int m = 0; m < 4; ++m)
            EXPECT_EQ(S(j, m), j == m ? 1.0 : 0.0);
    }
}

// ---------------------------------------------------------------------------
// DOPs and normal equations against numpy
// ---------------------------------------------------------------------------

std::vector<double> flat(const ndarray<double>& a) { return std::vector<double>(a.m_array, a.m_array + a.size()); }

TEST(ZeroDifferencerDop, MatchesNumpy)
{
    ZeroDifferencer zd;
    zd.calculateDOP();
    EXPECT_EQ(zd.m_results.gdop, 0);
    Synthetic none({});
    none.run(zd);
    zd.calculateDOP();
    for (double v : { zd.m_results.gdop, zd.m_results.pdop, zd.m_results.tdop, zd.m_results.hdop, zd.m_results.vdop })
        EXPECT_EQ(v, 0);

    // One numpy run for every option.
    const int options[] = { 0, 2, 3 };
    std::string py;
    double got[3][5];
    for (int o = 0; o < 3; ++o) {
        Synthetic s(spread(7));
        ZeroDifferencer z;
        z.m_weightOption = options[o];
        ASSERT_GT(s.run(z), 0);
        z.calculateDOP();
        const int n = z.m_nsv;
        std::vector<double> G, w;
        for (int i = 0; i < n; ++i) {
            for (int c = 0; c < 4; ++c)
                G.push_back(z.m_results.H(i, c));
            w.push_back(z.m_results.W[i]);
        }
        py += "G=np.array(" + pyList(G) + ").reshape(-1,4);w=np.array(" + pyList(w) + ")\n"
            + "lat=36.0*np.pi/180;lon=127.5*np.pi/180\n"
              "Q=np.linalg.inv(G.T@G)\n"
              "P=np.linalg.inv(G.T@np.diag(w)@G)[:3,:3]\n"
              "E=np.array([[-np.sin(lon),np.cos(lon),0],"
              "[-np.sin(lat)*np.cos(lon),-np.sin(lat)*np.sin(lon),np.cos(lat)],"
              "[np.cos(lat)*np.cos(lon),np.cos(lat)*np.sin(lon),np.sin(lat)]])\n"
              "L=E@P@E.T\n"
              "for v in [np.sqrt(np.trace(Q)),np.sqrt(np.trace(Q[:3,:3])),np.sqrt(Q[3,3]),"
              "np.sqrt(L[0,0]+L[1,1]),np.sqrt(L[2,2])]: print(repr(float(v)))\n";
        const double values[5]
            = { z.m_results.gdop, z.m_results.pdop, z.m_results.tdop, z.m_results.hdop, z.m_results.vdop };
        std::copy(values, values + 5, got[o]);
    }
    const std::vector<double> ref = runNumpy(py);
    ASSERT_EQ(ref.size(), 15u);
    for (int o = 0; o < 3; ++o)
        for (int k = 0; k < 5; ++k)
            EXPECT_NEAR(got[o][k], ref[5 * o + k], 1e-9 * ref[5 * o + k]) << "option " << options[o] << " value " << k;

    // Too few satellites for a position and clock.
    Synthetic three({ { 2, 40, 0 }, { 4, 50, 90 }, { 6, 60, 180 } });
    ZeroDifferencer z3;
    three.run(z3);
    z3.calculateDOP();
    EXPECT_TRUE(std::isnan(z3.m_results.gdop) && std::isnan(z3.m_results.hdop));
}

TEST(NEQSolver, MatchesNumpyAndReportsASingularSystem)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    // Three models, one numpy run.
    std::vector<std::unique_ptr<ZeroDifferencer>> models;
    std::string py;
    for (int n : { 4, 8, 12 }) {
        Synthetic s(spread(n));
        models.push_back(std::make_unique<ZeroDifferencer>());
        ASSERT_GT(s.run(*models.back()), 0);
        ZeroDifferencer::results_t& r = models.back()->m_results;
        for (int k = 0; k < r.z.size(); ++k)
            r.z[k] = 10 * u(rng);
        py += "H=np.array(" + pyList(flat(r.H)) + ").reshape(" + std::to_string(r.H.m_m) + ","
            + std::to_string(r.H.m_n) + ");W=np.diag(" + pyList(flat(r.W)) + ");z=np.array(" + pyList(flat(r.z))
            + ")\nQ=np.linalg.inv(H.T@W@H)\nx=Q@H.T@W@z\n"
              "for v in np.concatenate([x,Q.ravel()]): print(repr(float(v)))\n";
    }
    const std::vector<double> ref = runNumpy(py);
    size_t at = 0;
    for (const auto& model : models) {
        const ZeroDifferencer::results_t& r = model->m_results;
        SCOPED_TRACE("n = " + std::to_string(r.nsv));
        const int N = r.H.m_n;
        ASSERT_GE(ref.size(), at + N + N * N);
        NEQSolver neq;
        ASSERT_TRUE(neq.process(r));
        ASSERT_EQ(neq.x.size(0), N);
        ASSERT_EQ(neq.Q.size(0), N);
        ASSERT_EQ(neq.Q.size(1), N);
        double xs = 0, qs = 0;
        for (int k = 0; k < N; ++k)
            xs = std::max(xs, std::fabs(ref[at + k]));
        for (int k = 0; k < N * N; ++k)
            qs = std::max(qs, std::fabs(ref[at + N + k]));
        for (int k = 0; k < N; ++k)
            EXPECT_NEAR(neq.x[k], ref[at + k], 1e-7 * xs) << "x " << k;
        for (int k = 0; k < N * N; ++k)
            EXPECT_NEAR(neq.Q[k], ref[at + N + k], 1e-7 * qs) << "Q " << k;
        at += N + N * N;
    }
    EXPECT_EQ(ref.size(), at);

    // One satellite: 8 states, 5 rows.
    Synthetic one({ { 3, 50, 0 } });
    ZeroDifferencer zd;
    ASSERT_EQ(one.run(zd), 3);
    NEQSolver neq;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(neq.process(zd.m_results));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("NEQSolver::process: "), std::string::npos) << err;
    ASSERT_EQ(neq.x.size(), 8);
    EXPECT_TRUE(std::isnan(neq.x[0]));
}

} // namespace
