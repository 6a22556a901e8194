// Position estimator: filter epoch, ambiguity selection and resolution, the
// fixed solution (against numpy's Gaussian conditional mean and covariance),
// the status, ratio and NaN rules, and the history commit.
//
// Most tests run on a small synthetic zero-difference model: the state vector
// has the engine's layout (position, clock, code bias, two phase biases, one
// ionosphere state per satellite, L1 and L2 ambiguities of the non-pivot
// satellites) and every state is observed once directly, so that the float
// ambiguities and their variances are chosen by the test; optional extra rows
// couple all states so that the filter's covariance is full.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/positionEstimator.h"
#include "support/numpy.h"

using kerlon::test::pyList;
using kerlon::test::runNumpy;
using pnt::v2::KalmanFilter;
using pnt::v2::NEQSolver;
using pnt::v2::PNTSPPSolver;
using pnt::v2::PositionEstimator;
using pnt::v2::ZeroDifferencer;

namespace {

uint64_t bitsOf(double v)
{
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

const uint64_t kQuietNaNBits = 0x7ff8000000000000ULL;

// One satellite of a synthetic epoch: float ambiguities (cycles) with their
// observation variance (cycles^2), track count and elevation (deg).
struct Sat {
    int prn;
    double n1, n2;
    double var;
    int track;
    double elevation;
};

// A synthetic epoch: description, direct observations of every state (H = I),
// the least-squares solution equal to the observations, track counts and
// elevations. Satellites are given in ascending PRN order.
struct Epoch {
    ZeroDifferencer::results_t zd;
    NEQSolver::results_t neq;
    PNTSPPSolver::results_t spp;
    int pivot = 0;
    std::vector<double> values; // observed value of each state
    std::vector<double> vars; // its variance

    Epoch(const std::vector<Sat>& sats, int pivotPRN)
        : pivot(pivotPRN)
    {
        struct Row {
            int kind, prn, slot;
            double value, var;
        };
        std::vector<Row> rows = {
            { pnt::v2::STATE_RCVPOSX, 0, 0, 0.12, 1e-4 },
            { pnt::v2::STATE_RCVPOSY, 0, 0, -0.21, 1e-4 },
            { pnt::v2::STATE_RCVPOSZ, 0, 0, 0.33, 1e-4 },
            { pnt::v2::STATE_RCVCLK, 0, 0, 5.5, 1e-4 },
            { pnt::v2::STATE_RCVDCB, 0, 0, 0.4, 1e-4 },
            { pnt::v2::STATE_RCVPHASEBIAS_L1, 0, 0, 0.25, 1e-4 },
            { pnt::v2::STATE_RCVPHASEBIAS_L2, 0, 0, -0.25, 1e-4 },
        };
        for (size_t s = 0; s < sats.size(); ++s)
            rows.push_back({ pnt::v2::STATE_IONO, sats[s].prn, int(s), 1.0 + 0.1 * s, 1e-4 });
        for (size_t s = 0; s < sats.size(); ++s)
            if (sats[s].prn != pivot)
                rows.push_back({ pnt::v2::STATE_AMBIGUITY_L1, sats[s].prn, int(s), sats[s].n1, sats[s].var });
        for (size_t s = 0; s < sats.size(); ++s)
            if (sats[s].prn != pivot)
                rows.push_back({ pnt::v2::STATE_AMBIGUITY_L2, sats[s].prn, int(s), sats[s].n2, sats[s].var });

        const int n = int(rows.size());
        zd.stateVectorDescription.reset(n, 6);
        zd.H.reset(n, n);
        zd.z.reset(n, 1);
        zd.R.reset(n, 1);
        zd.W.reset(n, 1);
        neq.x.reset(n, 1);
        neq.Q.reset(n, n);
        for (int i = 0; i < n; ++i) {
            const Row& r = rows[i];
            const int d[6] = { i, r.kind, 0, r.prn, r.slot, 0 };
            for (int c = 0; c < 6; ++c)
                zd.stateVectorDescription(i, c) = d[c];
            zd.H(i, i) = 1;
            zd.z[i] = r.value;
            zd.R[i] = r.var;
            zd.W[i] = 1 / r.var;
            neq.x[i] = r.value;
            neq.Q(i, i) = r.var;
            values.push_back(r.value);
            vars.push_back(r.var);
        }
        for (const Sat& s : sats) {
            zd.trackCount[s.prn - 1] = s.track;
            spp.elevation[s.prn - 1] = s.elevation;
        }
        zd.nsv = int(sats.size());
    }

    int states() const { return zd.stateVectorDescription.size(0); }

    // Row of the state of the given kind and PRN; -1 when absent.
    int row(int kind, int prn) const
    {
        for (int i = 0; i < states(); ++i)
            if (zd.stateVectorDescription(i, 1) == kind && zd.stateVectorDescription(i, 3) == prn) return i;
        return -1;
    }

    // Appends m rows that observe random combinations of all states
    // (consistent with the values, variance var), so that the filter's
    // covariance couples every state with every other.
    void couple(int m, double var, uint32_t seed)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(-1, 1);
        const int n = states(), m0 = zd.H.m_m;
        ndarray<double> H(m0 + m, n), z(m0 + m, 1), R(m0 + m, 1);
        for (int i = 0; i < m0; ++i) {
            for (int j = 0; j < n; ++j)
                H(i, j) = zd.H(i, j);
            z[i] = zd.z[i];
            R[i] = zd.R[i];
        }
        for (int i = m0; i < m0 + m; ++i) {
            double s = 0;
            for (int j = 0; j < n; ++j) {
                H(i, j) = u(rng);
                s += H(i, j) * values[j];
            }
            z[i] = s;
            R[i] = var;
        }
        zd.H = std::move(H);
        zd.z = std::move(z);
        zd.R = std::move(R);
        zd.W.reset(m0 + m, 1);
        for (int i = 0; i < m0 + m; ++i)
            zd.W[i] = 1 / zd.R[i];
    }

    bool run(PositionEstimator& pe, double dt = 1.0) const
    {
        return pe.process(&zd, &neq, &spp, pivot, nullptr, dt);
    }
};

// A precise satellite: its ambiguities are fixed by the ratio test.
Sat precise(int prn, double n1, double n2, int track = 1000, double el = 50)
{
    return { prn, n1, n2, 1e-4, track, el };
}

// Gaussian conditioning in numpy: prints x_b - P_ba P_aa^-1 (x_a - acheck),
// then P_bb - P_ba P_aa^-1 P_ab row by row.
std::vector<double> numpyConditional(
    const std::vector<double>& x, const std::vector<double>& P, const std::vector<int>& a, const std::vector<double>& acheck)
{
    std::vector<double> av(a.begin(), a.end());
    std::ostringstream prog;
    prog << "x = np.array(" << pyList(x) << ")\n"
         << "n = len(x)\n"
         << "P = np.array(" << pyList(P) << ").reshape(n, n)\n"
         << "a = [int(v) for v in " << pyList(av) << "]\n"
         << "ac = np.array(" << pyList(acheck) << ")\n"
         << "b = [i for i in range(n) if i not in a]\n"
         << "Paa = P[np.ix_(a, a)]; Pba = P[np.ix_(b, a)]; Pbb = P[np.ix_(b, b)]\n"
         << "xb = x[b] - Pba @ np.linalg.solve(Paa, x[a] - ac)\n"
         << "Pc = Pbb - Pba @ np.linalg.solve(Paa, Pba.T)\n"
         << "print(' '.join(repr(float(v)) for v in xb))\n"
         << "print(' '.join(repr(float(v)) for v in Pc.ravel()))\n";
    return runNumpy(prog.str());
}

std::vector<double> flat(const ndarray<double>& a)
{
    std::vector<double> v;
    for (int i = 0; i < a.size(0); ++i)
        for (int j = 0; j < a.size(1); ++j)
            v.push_back(a(i, j));
    return v;
}

// Checks xfix and Pfix of pe against numpy's conditioning of x and P on the
// states a fixed to acheck; the rows and columns of a keep P's values.
void expectConditional(const PositionEstimator& pe, const ndarray<double>& x, const ndarray<double>& P,
    const std::vector<int>& a, const std::vector<double>& acheck)
{
    const int n = x.length();
    const std::vector<double> ref = numpyConditional(flat(x), flat(P), a, acheck);
    std::vector<int> b;
    for (int i = 0; i < n; ++i)
        if (std::find(a.begin(), a.end(), i) == a.end()) b.push_back(i);
    const size_t nb = b.size();
    ASSERT_EQ(ref.size(), nb + nb * nb) << "numpy oracle did not run";

    const ndarray<double>& xfix = pe.m_results.xfix;
    const ndarray<double>& Pfix = pe.m_results.Pfix;
    ASSERT_EQ(xfix.size(0), 1);
    ASSERT_EQ(xfix.size(1), n);
    ASSERT_EQ(Pfix.size(0), n);
    ASSERT_EQ(Pfix.size(1), n);
    for (size_t i = 0; i < nb; ++i)
        EXPECT_NEAR(xfix[b[i]], ref[i], 1e-9 * (1 + std::fabs(ref[i]))) << "state " << b[i];
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(xfix[a[i]], acheck[i]) << "fixed state " << a[i];
    for (size_t i = 0; i < nb; ++i)
        for (size_t j = 0; j < nb; ++j)
            EXPECT_NEAR(Pfix(b[i], b[j]), ref[nb + i * nb + j], 1e-9 * (1 + std::fabs(P(b[i], b[j]))))
                << b[i] << "," << b[j];
    for (int ai : a)
        for (int j = 0; j < n; ++j) {
            EXPECT_EQ(Pfix(ai, j), P(ai, j));
            EXPECT_EQ(Pfix(j, ai), P(j, ai));
        }
}

} // namespace

// ---------------------------------------------------------------------------
// Construction and configuration
// ---------------------------------------------------------------------------

TEST(PositionEstimator, ConstructionSetsTheFilterDefaultsAndAResolverAtMethodOne)
{
    PositionEstimator pe;
    const double inf = std::numeric_limits<double>::infinity();
    const double tau[14] = { 600, 600, 600, 10800, 5, 86400, inf, inf, inf, inf, inf, inf, inf, inf };
    const double sigma[14] = { 10, 10, 10, 1e-6, 100, 1e-6, 0.6, 0.01, 0, 1, 0, 1, 1, 1 };
    for (int g = 0; g < 14; ++g) {
        EXPECT_EQ(pe.m_options.tau[g], tau[g]) << g;
        EXPECT_EQ(pe.m_options.sigma[g], sigma[g]) << g;
    }
    EXPECT_EQ(pe.m_options.mode, 0);
    // The filter got the same tables (kinds of groups 6, 9 and 11 sampled).
    EXPECT_EQ(pe.m_kalmanFilter.m_mode, 0);
    EXPECT_EQ(pe.m_kalmanFilter.m_systemSigma[pnt::v2::STATE_RCVCLK], 0.6);
    EXPECT_EQ(pe.m_kalmanFilter.m_systemSigma[pnt::v2::STATE_IONO], 1.0);
    EXPECT_EQ(pe.m_kalmanFilter.m_systemTau[pnt::v2::STATE_RCVPOSX], inf);

    EXPECT_EQ(pe.m_lambda.method, 1);
    EXPECT_EQ(pe.m_lambda.ncands, 2);
    EXPECT_EQ(pe.m_lambda.P0, 0.995);
    EXPECT_EQ(pe.m_lambda.MU, 1.0);
    EXPECT_FALSE(pe.m_lambda.reuse);

    EXPECT_EQ(pe.m_results.status, 0);
    EXPECT_EQ(pe.m_results.pivotPRN, -1);
    EXPECT_EQ(pe.m_results.transitionCase, -1);
    EXPECT_FALSE(pe.m_results.initialised);
    EXPECT_EQ(pe.m_prevPivotPRN, -1);
    EXPECT_FALSE(pe.m_prevValid);
    EXPECT_TRUE(pe.m_updateHistory);
    EXPECT_EQ(pe.m_prevX.size(), 0);
    EXPECT_EQ(pe.m_prevStateVectorDescription.size(), 0);
}

TEST(PositionEstimator, ConfigureCopiesTheOptionsAndInitKeepsTheMode)
{
    PositionEstimator pe;
    PositionEstimator::options_t o {};
    for (int g = 0; g < 14; ++g) {
        o.tau[g] = 100 + g;
        o.sigma[g] = 0.5 * g;
    }
    o.mode = 1;
    pe.configure(o);
    EXPECT_EQ(pe.m_options.mode, 1);
    EXPECT_EQ(pe.m_options.tau[9], 109);
    EXPECT_EQ(pe.m_kalmanFilter.m_mode, 1);
    EXPECT_EQ(pe.m_kalmanFilter.m_systemTau[pnt::v2::STATE_IONO], 109);
    EXPECT_EQ(pe.m_kalmanFilter.m_systemSigma[pnt::v2::STATE_AMBIGUITY_L2], 5.0);
    EXPECT_EQ(pe.m_results.x, &pe.m_kalmanFilter.m_x);

    // init restores the default tables (filter mode 0) but not the option's mode.
    pe.init();
    EXPECT_EQ(pe.m_options.mode, 1);
    EXPECT_EQ(pe.m_options.sigma[6], 0.6);
    EXPECT_EQ(pe.m_kalmanFilter.m_mode, 0);
    EXPECT_EQ(pe.m_kalmanFilter.m_systemSigma[pnt::v2::STATE_RCVCLK], 0.6);
}

TEST(PositionEstimatorDeathTest, ShortProcessWithoutStoredResultsStops)
{
    PositionEstimator pe;
    EXPECT_DEATH(pe.process(5, 1.0), "m_resultZD && m_resultNEQ && m_resultSPP");
}

TEST(PositionEstimator, ShortProcessUsesTheStoredResults)
{
    const Epoch e({ precise(3, 0, 0), precise(8, 4.02, -3.01) }, 3);
    PositionEstimator pe;
    pe.configure(&e.zd, &e.neq, &e.spp, nullptr);
    ASSERT_TRUE(pe.process(3, 1.0));
    EXPECT_EQ(pe.m_results.status, 1);
    EXPECT_EQ(pe.m_results.xfix[e.row(pnt::v2::STATE_AMBIGUITY_L1, 8)], 4.0);
    EXPECT_EQ(pe.m_resultZD, &e.zd);
}

// ---------------------------------------------------------------------------
// Fixed solution
// ---------------------------------------------------------------------------

// Both forms against numpy's conditional mean and covariance of a random
// Gaussian state (full covariance) given the fixed states.
TEST(PositionEstimator, FixedSolutionIsTheGaussianConditional)
{
    const int n = 11;
    std::mt19937 rng(25);
    std::uniform_real_distribution<double> u(-1, 1);
    ndarray<double> A(n, n);
    for (int i = 0; i < A.size(); ++i)
        A[i] = u(rng);

    struct Case {
        const char* name;
        std::vector<int> a; // fixed states; empty: the block form on the last four
        bool blockCall; // the one-argument form
    };
    const Case cases[] = {
        { "subset", { 2, 5, 6, 9 }, false },
        { "single state", { 7 }, false },
        { "empty selection means the block", {}, false },
        { "block form", {}, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PositionEstimator pe;
        ndarray<double>& x = pe.m_kalmanFilter.m_x;
        ndarray<double>& P = pe.m_kalmanFilter.m_P;
        x.reset(n, 1);
        P.reset(n, n);
        for (int i = 0; i < n; ++i) {
            x[i] = 10 * u(rng);
            for (int j = 0; j < n; ++j) {
                double s = 0;
                for (int k = 0; k < n; ++k)
                    s += A(i, k) * A(j, k);
                P(i, j) = s + (i == j ? 0.1 : 0.0);
            }
        }
        std::vector<int> a = c.a;
        if (a.empty())
            for (int i = n - 4; i < n; ++i)
                a.push_back(i);
        const int na = int(a.size());
        pe.m_ahat.reset(na, 1);
        pe.m_Qahat.reset(na, na);
        Lambda::results_t lr {};
        lr.candidates.reset(na, 2);
        std::vector<double> acheck;
        for (int i = 0; i < na; ++i) {
            pe.m_ahat[i] = x[a[i]];
            for (int j = 0; j < na; ++j)
                pe.m_Qahat(i, j) = P(a[i], a[j]);
            acheck.push_back(std::round(x[a[i]]) + (i % 2 ? 1 : 0));
            lr.candidates(i, 0) = acheck[i];
            lr.candidates(i, 1) = acheck[i] + 1;
        }
        if (c.blockCall)
            pe.calculateFixedSolution(&lr);
        else
            pe.calculateFixedSolution(&lr, c.a);
        expectConditional(pe, x, P, a, acheck);
    }
}

// Through process: the selected ambiguities are fixed to the truth and every
// other state, the non-selected ambiguities included, holds its conditioned
// value; with no satellite qualifying the whole ambiguity block is fixed.
TEST(PositionEstimator, ProcessConditionsAllStatesOnTheFixedAmbiguities)
{
    struct Case {
        const char* name;
        int track; // of every non-pivot satellite but PRN 21
        bool block;
    };
    for (const Case& c : { Case { "subset", 1000, false }, Case { "block", 10, true } }) {
        SCOPED_TRACE(c.name);
        Epoch e({ precise(2, 0, 0, c.track), precise(5, 3.01, -6.02, c.track), precise(11, -2.0, 8.03, c.track),
                    precise(21, 14.02, 9.01, 100), precise(30, 1.0, 1.02, c.track) },
            11);
        e.couple(6, 1e-3, 7);
        PositionEstimator pe;
        ASSERT_TRUE(e.run(pe));
        ASSERT_EQ(pe.m_results.status, 1);

        std::vector<int> a;
        for (int kind : { pnt::v2::STATE_AMBIGUITY_L1, pnt::v2::STATE_AMBIGUITY_L2 })
            for (int prn : { 2, 5, 21, 30 })
                if (c.block || prn != 21) a.push_back(e.row(kind, prn));
        std::sort(a.begin(), a.end());
        std::vector<double> acheck;
        for (int i : a) {
            acheck.push_back(std::round(e.values[i]));
            EXPECT_EQ(pe.m_results.xfix[i], acheck.back()) << "state " << i;
        }
        expectConditional(pe, pe.m_kalmanFilter.m_x, pe.m_kalmanFilter.m_P, a, acheck);
        if (!c.block) {
            // PRN 21 was not offered: a conditioned float, near its observation.
            const int r = e.row(pnt::v2::STATE_AMBIGUITY_L1, 21);
            EXPECT_NEAR(pe.m_results.xfix[r], 14.02, 0.02);
            EXPECT_NE(pe.m_results.xfix[r], 14.0);
        }
    }
}

// ---------------------------------------------------------------------------
// Selection
// ---------------------------------------------------------------------------

// Satellite 7 is offered to the resolver when tracked more than 299 epochs and
// at least 20 degrees high. Satellite 12 always qualifies, 20 never. The L1
// ambiguities of the offered satellites come first, then their L2 ones: each
// fixed value lands on its own state.
TEST(PositionEstimator, SelectionByTrackCountAndElevation)
{
    struct Case {
        int track;
        double elevation;
        bool selected;
    };
    const Case cases[] = {
        { 299, 45, false },
        { 300, 45, true },
        { 300, 25.0, true },
        { 300, 24.999999, false },
        { 300, 20.0, false },
        { 5000, 89, true },
        { 1000, std::nan(""), false },
        { -1, 45, true }, // compared as unsigned
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "track " << c.track << " elevation " << c.elevation);
        const Epoch e({ precise(3, 0, 0), precise(7, 4.3, -2.3, c.track, c.elevation),
                          precise(12, 6.02, -7.03, 500, 50), precise(20, 9.4, 1.35, 10, 50) },
            3);
        PositionEstimator pe;
        ASSERT_TRUE(e.run(pe));
        ASSERT_EQ(pe.m_results.status, 1);
        const ndarray<double>& xf = pe.m_results.xfix;
        EXPECT_EQ(xf[e.row(pnt::v2::STATE_AMBIGUITY_L1, 12)], 6.0);
        EXPECT_EQ(xf[e.row(pnt::v2::STATE_AMBIGUITY_L2, 12)], -7.0);
        EXPECT_NEAR(xf[e.row(pnt::v2::STATE_AMBIGUITY_L1, 20)], 9.4, 1e-12);
        EXPECT_NEAR(xf[e.row(pnt::v2::STATE_AMBIGUITY_L2, 20)], 1.35, 1e-12);
        const double l1 = xf[e.row(pnt::v2::STATE_AMBIGUITY_L1, 7)], l2 = xf[e.row(pnt::v2::STATE_AMBIGUITY_L2, 7)];
        if (c.selected) {
            EXPECT_EQ(l1, 4.0);
            EXPECT_EQ(l2, -2.0);
        } else {
            EXPECT_NEAR(l1, 4.3, 1e-12);
            EXPECT_NEAR(l2, -2.3, 1e-12);
        }
    }
}

TEST(PositionEstimator, NoQualifyingSatelliteResolvesTheWholeAmbiguityBlock)
{
    const Epoch e({ precise(3, 0, 0), precise(7, 4.3, -2.3, 299, 45), precise(12, 6.02, -7.03, 500, 19.5),
                      precise(20, 9.4, 1.35, 10, 50) },
        3);
    PositionEstimator pe;
    ASSERT_TRUE(e.run(pe));
    ASSERT_EQ(pe.m_results.status, 1);
    const struct {
        int kind, prn;
        double value;
    } expect[] = { { pnt::v2::STATE_AMBIGUITY_L1, 7, 4 }, { pnt::v2::STATE_AMBIGUITY_L1, 12, 6 },
        { pnt::v2::STATE_AMBIGUITY_L1, 20, 9 }, { pnt::v2::STATE_AMBIGUITY_L2, 7, -2 },
        { pnt::v2::STATE_AMBIGUITY_L2, 12, -7 }, { pnt::v2::STATE_AMBIGUITY_L2, 20, 1 } };
    for (const auto& x : expect)
        EXPECT_EQ(pe.m_results.xfix[e.row(x.kind, x.prn)], x.value) << x.kind << " " << x.prn;
    // The position keeps the first three entries.
    EXPECT_NEAR(pe.m_results.xfix[0], 0.12, 1e-9);
    EXPECT_NEAR(pe.m_results.xfix[2], 0.33, 1e-9);
}

// ---------------------------------------------------------------------------
// Status, ratio and NaN rules
// ---------------------------------------------------------------------------

// Ratio test passes: status 1 and the ratio of the second-best over the best
// squared norm, here computed by hand for uncorrelated ambiguities.
TEST(PositionEstimator, RatioTestFixGivesStatusOneAndTheNormRatio)
{
    const Epoch e({ precise(4, 0, 0), precise(9, 3.02, -5.04) }, 4);
    PositionEstimator pe;
    ASSERT_TRUE(e.run(pe));
    ASSERT_EQ(pe.m_results.status, 1);
    const int r1 = e.row(pnt::v2::STATE_AMBIGUITY_L1, 9), r2 = e.row(pnt::v2::STATE_AMBIGUITY_L2, 9);
    const ndarray<double>& P = pe.m_kalmanFilter.m_P;
    const ndarray<double>& x = pe.m_kalmanFilter.m_x;
    double best = 0, step = 1e300;
    for (int r : { r1, r2 }) {
        const double d = std::fabs(x[r] - std::round(x[r]));
        best += d * d / P(r, r);
        step = std::min(step, ((1 - d) * (1 - d) - d * d) / P(r, r));
    }
    EXPECT_NEAR(pe.m_results.ratio, (best + step) / best, 1e-6 * (best + step) / best);
    EXPECT_EQ(pe.m_results.xfix[r1], 3.0);
    EXPECT_EQ(pe.m_results.xfix[r2], -5.0);
    EXPECT_EQ(pe.m_results.pivotPRN, 4);
    EXPECT_EQ(pe.m_results.transitionCase, -1);
    EXPECT_TRUE(pe.m_results.initialised);
}

// Ratio test fails (two ambiguities halfway between integers) but partial
// fixing reaches the success rate with the two precise ones: status 2.
// Then an epoch where nothing fixes: status 0, xfix a column of quiet NaN,
// ratio the missing value, Pfix of the fix left in place, process true.
TEST(PositionEstimator, PartialFixThenFloat)
{
    PositionEstimator pe;
    {
        const Epoch e({ precise(4, 0, 0), precise(9, 3.02, -5.01), { 17, 2.5, -1.5, 0.25, 800, 40 } }, 4);
        ASSERT_TRUE(e.run(pe));
        ASSERT_EQ(pe.m_results.status, 2);
        EXPECT_EQ(pe.m_results.xfix[e.row(pnt::v2::STATE_AMBIGUITY_L1, 9)], 3.0);
        EXPECT_EQ(pe.m_results.xfix[e.row(pnt::v2::STATE_AMBIGUITY_L2, 9)], -5.0);
        EXPECT_NEAR(pe.m_results.xfix[e.row(pnt::v2::STATE_AMBIGUITY_L1, 17)], 2.5, 1e-9);
        EXPECT_TRUE(std::isfinite(pe.m_results.ratio));
        EXPECT_GE(pe.m_results.ratio, 1.0);
        EXPECT_EQ(pe.m_lambda.method, 5);
    }
    ndarray<double> Pfix;
    Pfix.reset(pe.m_results.Pfix);
    {
        pe.m_prevValid = false; // start again from least squares
        const Epoch e({ { 4, 0, 0, 0.25, 800, 40 }, { 9, 3.5, -5.5, 0.25, 800, 40 }, { 17, 2.5, -1.5, 0.25, 800, 40 } },
            4);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(e.run(pe));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(pe.m_results.status, 0);
        const ndarray<double>& xf = pe.m_results.xfix;
        ASSERT_EQ(xf.size(0), e.states());
        ASSERT_EQ(xf.size(1), 1);
        for (int i = 0; i < e.states(); ++i)
            EXPECT_EQ(bitsOf(xf[i]), kQuietNaNBits) << i;
        EXPECT_EQ(bitsOf(pe.m_results.ratio), GNSS_NAN_BITS);
        EXPECT_TRUE(pe.m_results.Pfix.isequal(Pfix));
        // The resolver is left at partial fixing with reuse until the next epoch.
        EXPECT_EQ(pe.m_lambda.method, 5);
        EXPECT_TRUE(pe.m_lambda.reuse);
    }
}

// An ambiguity the epoch does not observe, with no prior variance: the
// resolver rejects the covariance (not positive definite) and computed no
// decorrelation, so no partial-fixing call follows; the float solution stays.
// The zero on the prior's diagonal draws no message.
TEST(PositionEstimator, RejectedCovarianceKeepsTheFloatWithoutPartialFixing)
{
    Epoch e({ precise(4, 0, 0), precise(9, 3.02, -5.01), precise(17, 2.01, 7.0) }, 4);
    const int r = e.row(pnt::v2::STATE_AMBIGUITY_L2, 17);
    e.zd.H(r, r) = 0;
    e.zd.z[r] = 0;
    e.zd.R[r] = 1;
    e.neq.Q(r, r) = 0;
    PositionEstimator pe;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = e.run(pe);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "Variance-covariance matrix is not positive definite!\n");
    EXPECT_EQ(pe.m_results.status, 0);
    EXPECT_EQ(bitsOf(pe.m_results.ratio), GNSS_NAN_BITS);
    EXPECT_EQ(pe.m_lambda.method, 6);
    EXPECT_FALSE(pe.m_lambda.reuse);
}

// Only the pivot satellite: no ambiguity state, no resolver call, float kept.
TEST(PositionEstimator, NoAmbiguityStateKeepsTheFloatWithoutResolving)
{
    const Epoch e({ precise(6, 0, 0) }, 6);
    PositionEstimator pe;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(e.run(pe));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(pe.m_results.status, 0);
    ASSERT_EQ(pe.m_results.xfix.size(0), e.states());
    EXPECT_EQ(bitsOf(pe.m_results.xfix[0]), kQuietNaNBits);
    EXPECT_EQ(pe.m_lambda.method, 1); // never touched
    EXPECT_EQ(pe.m_results.pivotPRN, 6);
    ASSERT_NE(pe.m_results.x, nullptr);
    EXPECT_NEAR((*pe.m_results.x)[3], 5.5, 1e-9);
}

// Input diagnostics: one line each on standard output, the epoch completes.
TEST(PositionEstimator, InputDiagnosticsDoNotStopTheEpoch)
{
    struct Case {
        const char* name;
        bool nanZ;
        double qDiagonal; // least-squares variance of the clock state
        const char* expected;
    };
    const Case cases[] = {
        { "NaN in z", true, 1e-4, "input observable vector Z has some nan values\n" },
        { "negative prior variance", false, -1e-6, "input observable vector PPref may be non positive\n" },
        { "zero prior variance", false, 0.0, "" },
        { "both", true, -1e-6,
            "input observable vector Z has some nan values\n"
            "input observable vector PPref may be non positive\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Epoch e({ precise(4, 0, 0), precise(9, 3.02, -5.01) }, 4);
        if (c.nanZ) e.zd.z[e.row(pnt::v2::STATE_IONO, 4)] = std::nan("");
        e.neq.Q(3, 3) = c.qDiagonal;
        PositionEstimator pe;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool ok = e.run(pe);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(ok);
        EXPECT_EQ(pe.m_results.pivotPRN, 4);
    }
}

// ---------------------------------------------------------------------------
// History
// ---------------------------------------------------------------------------

// Mode 0 keeps the predicted state and covariance (update, then time update),
// other modes the updated ones; description, pivot and validity follow.
TEST(PositionEstimator, UpdateKeepsWhatTheNextEpochNeeds)
{
    for (int mode : { 0, 1 }) {
        SCOPED_TRACE(mode);
        PositionEstimator pe;
        PositionEstimator::options_t o = pe.m_options;
        o.mode = mode;
        pe.configure(o);
        const Epoch e({ precise(4, 0, 0), precise(9, 3.02, -5.01) }, 4);
        ASSERT_TRUE(e.run(pe, 2.0));
        const KalmanFilter& kf = pe.m_kalmanFilter;
        EXPECT_TRUE(pe.m_prevStateVectorDescription.isequal(e.zd.stateVectorDescription));
        EXPECT_EQ(pe.m_prevPivotPRN, 4);
        EXPECT_TRUE(pe.m_prevValid);
        if (mode == 0) {
            EXPECT_TRUE(pe.m_prevX.isequal(kf.m_xPredicted));
            EXPECT_TRUE(pe.m_prevPP.isequal(kf.m_PPredicted));
            EXPECT_FALSE(pe.m_prevPP.isequal(kf.m_P)); // position noise added after the update
        } else {
            EXPECT_TRUE(pe.m_prevX.isequal(kf.m_x));
            EXPECT_TRUE(pe.m_prevPP.isequal(kf.m_P));
        }
    }
}

// With the history flag cleared process leaves the previous-epoch members
// alone; the next epoch, same satellites and pivot, carries the committed
// state over unchanged (case 3).
TEST(PositionEstimator, HistoryFlagAndCarryOver)
{
    const Epoch e({ precise(4, 0, 0), precise(9, 3.02, -5.01) }, 4);
    PositionEstimator pe;
    pe.m_updateHistory = false;
    ASSERT_TRUE(e.run(pe));
    EXPECT_FALSE(pe.m_prevValid);
    EXPECT_EQ(pe.m_prevPivotPRN, -1);
    EXPECT_EQ(pe.m_prevX.size(), 0);
    EXPECT_EQ(pe.m_prevStateVectorDescription.size(), 0);

    pe.update();
    ASSERT_TRUE(pe.m_prevValid);
    ASSERT_TRUE(e.run(pe));
    EXPECT_EQ(pe.m_results.transitionCase, 3);
    EXPECT_TRUE(pe.m_Xref.isequal(pe.m_prevX)); // nothing committed by that epoch
    EXPECT_EQ(pe.m_results.status, 1);
}

// A transition the estimator cannot make (the new pivot rose this epoch while
// the old one is still tracked): process fails and the previous epoch's
// results stay in place.
TEST(PositionEstimator, FailedTransitionKeepsThePreviousResults)
{
    PositionEstimator pe;
    const Epoch first({ precise(4, 0, 0), precise(9, 3.02, -5.01) }, 4);
    ASSERT_TRUE(first.run(pe));
    ASSERT_EQ(pe.m_results.status, 1);
    ndarray<double> xfix, Pfix;
    xfix.reset(pe.m_results.xfix);
    Pfix.reset(pe.m_results.Pfix);
    const double ratio = pe.m_results.ratio;

    const Epoch second({ precise(4, 0, 0), precise(9, 3.02, -5.01), precise(22, 1.0, 2.0) }, 22);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = second.run(pe);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_EQ(pe.m_results.status, 1);
    EXPECT_EQ(pe.m_results.ratio, ratio);
    EXPECT_EQ(pe.m_results.pivotPRN, 4);
    EXPECT_EQ(pe.m_results.transitionCase, -1);
    EXPECT_TRUE(pe.m_results.xfix.isequal(xfix));
    EXPECT_TRUE(pe.m_results.Pfix.isequal(Pfix));
    EXPECT_EQ(pe.m_prevPivotPRN, 4);
}
