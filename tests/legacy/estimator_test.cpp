// Legacy position estimator: the state transition against an independent
// numpy computation from the two state descriptions, the ambiguity fixing
// against a brute-force integer search and the conditioned fixed solution.
#include "solution_rev1/estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/numpy.h"

namespace {

using kerlon::test::pyList;
using kerlon::test::runNumpy;
using pnt::v1::CycleSlipDetector;
using pnt::v1::KalmanFilter;
using pnt::v1::NEQSolver;
using pnt::v1::PositionEstimator;
using pnt::v1::ZeroDifferencer;

// A state description as the zero-difference model builds it: position,
// clock, code bias, two phase biases, then the L1 and L2 ambiguities of the
// non-pivot satellites in ascending PRN order.
ndarray<int> describe(std::vector<int> prns, int pivot)
{
    std::sort(prns.begin(), prns.end());
    std::vector<int> others;
    for (int p : prns)
        if (p != pivot) others.push_back(p);
    const int n = 7 + 2 * static_cast<int>(others.size());
    ndarray<int> d(n, 6);
    const int kinds[7] = { 30, 31, 32, 10, 11, 13, 14 };
    for (int i = 0; i < n; ++i) {
        d(i, 0) = i;
        if (i < 7) {
            d(i, 1) = kinds[i];
            continue;
        }
        const int a = (i - 7) % static_cast<int>(others.size());
        d(i, 1) = i - 7 < static_cast<int>(others.size()) ? 17 : 18;
        d(i, 3) = others[a];
        d(i, 4) = static_cast<int>(std::find(prns.begin(), prns.end(), others[a]) - prns.begin());
    }
    return d;
}

std::vector<double> randomVector(std::mt19937& rng, int n, double scale)
{
    std::normal_distribution<double> g(0, scale);
    std::vector<double> v(n);
    for (double& x : v)
        x = g(rng);
    return v;
}

// Symmetric positive definite n x n (row-major): A A' / n + diag(0.5).
std::vector<double> randomSPD(std::mt19937& rng, int n, double scale)
{
    const std::vector<double> a = randomVector(rng, n * n, 1.0);
    std::vector<double> q(n * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0;
            for (int k = 0; k < n; ++k)
                s += a[i * n + k] * a[j * n + k];
            q[i * n + j] = scale * (s / n + (i == j ? 0.5 : 0.0));
        }
    return q;
}

ndarray<double> column(const std::vector<double>& v)
{
    return ndarray<double>(static_cast<int>(v.size()), 1, v.data());
}

ndarray<double> square(const std::vector<double>& v)
{
    const int n = static_cast<int>(std::lround(std::sqrt(double(v.size()))));
    return ndarray<double>(n, n, v.data());
}

std::string pyInts(const std::vector<int>& v)
{
    std::ostringstream os;
    os << "[";
    for (size_t i = 0; i < v.size(); ++i)
        os << (i ? "," : "") << v[i];
    os << "]";
    return os.str();
}

// The transition written from what the states mean, not from the matrices
// the estimator builds: per frequency a new pivot p' moves N(p') into the
// phase bias, N(s) becomes N(s) - N(p'), the old pivot gets -N(p'); a state
// without predecessor, or of a slipped satellite (unless the pivot slipped),
// takes the normal-equation value, a fourfold block and no cross terms. A new
// pivot that had no ambiguity before restarts everything from the normal
// equations, like a first epoch.
const char* kTransitionOracle = R"(
def layout(prns, piv):
    o = sorted(p for p in prns if p != piv)
    return [(30,0),(31,0),(32,0),(10,0),(11,0),(13,0),(14,0)] + [(17,s) for s in o] + [(18,s) for s in o]
def trans(pp, ppv, cp, cpv, xp, Pp, xN, QN, slipped, first):
    prev = layout(pp, ppv); cur = layout(cp, cpv)
    n = len(cur); xN = np.array(xN); QN = np.array(QN).reshape(n, n)
    if first or (cpv != ppv and cpv not in pp):
        return xN, 4 * QN
    m = len(prev); xp = np.array(xp); Pp = np.array(Pp).reshape(m, m)
    idx = {s: i for i, s in enumerate(prev)}
    T = np.zeros((n, m)); new = np.zeros(n, bool)
    changed = cpv != ppv
    for i, (k, s) in enumerate(cur):
        if k in (30, 31, 32, 10, 11):
            T[i, idx[(k, 0)]] = 1
        elif k in (13, 14):
            T[i, idx[(k, 0)]] = 1
            if changed: T[i, idx[(k + 4, cpv)]] += 1
        else:
            if s not in pp:
                new[i] = True
                continue
            if s != ppv: T[i, idx[(k, s)]] += 1
            if changed: T[i, idx[(k, cpv)]] -= 1
    x = T @ xp; P = T @ Pp @ T.T
    if cpv not in slipped:
        new |= np.array([s in slipped for (k, s) in cur])
    for i in np.where(new)[0]:
        x[i] = xN[i]; P[i, :] = 0; P[:, i] = 0
    P[np.ix_(new, new)] = 4 * QN[np.ix_(new, new)]
    return x, P
def out(r):
    print(' '.join(repr(float(v)) for v in np.concatenate([r[0].ravel(), r[1].ravel()])))
)";

struct TransitionCase {
    std::string name;
    std::vector<int> prev;
    int prevPivot;
    std::vector<int> cur;
    int pivot;
    std::vector<int> slipped;
    bool first = false;
};

// Expected transition case from the sets (before any slip handling).
int expectedCase(const TransitionCase& c)
{
    if (c.first) return -1;
    std::set<int> a(c.prev.begin(), c.prev.end()), b(c.cur.begin(), c.cur.end());
    const bool samePivot = c.pivot == c.prevPivot;
    if (!samePivot && !a.count(c.pivot)) return -1; // restart
    if (a == b) return samePivot ? 3 : 2;
    return samePivot ? 1 : 0;
}

struct TransitionRun {
    std::vector<double> x, P;
    int transitionCase;
    std::string out;
};

TransitionRun runTransition(const TransitionCase& c, const std::vector<double>& xp, const std::vector<double>& Pp,
    const std::vector<double>& xN, const std::vector<double>& QN)
{
    PositionEstimator pe;
    pe.init();
    ZeroDifferencer::results_t zd;
    zd.stateVectorDescription = describe(c.cur, c.pivot);
    NEQSolver neq;
    neq.x = column(xN);
    neq.Q = square(QN);
    pe.m_resultZD = &zd;
    pe.m_resultNEQ = &neq;
    pe.m_initialized = !c.first;
    pe.m_prevStateVectorDescription = describe(c.prev, c.prevPivot);
    pe.m_prevPivotPRN = c.prevPivot;
    pe.m_kalmanFilter.m_xPredicted = column(xp);
    pe.m_kalmanFilter.m_PPredicted = square(Pp);
    CycleSlipDetector det;
    det.init();
    for (int p : c.slipped)
        det.m_status[p - 1] = pnt::v1::SLIP_DETECTED;

    ndarray<double> x, P;
    testing::internal::CaptureStdout();
    pe.prepare(c.pivot, x, P, &det);
    TransitionRun r;
    r.out = testing::internal::GetCapturedStdout();
    r.x.assign(x.m_array, x.m_array + x.m_size);
    r.P.assign(P.m_array, P.m_array + P.m_size);
    r.transitionCase = pe.m_results.transitionCase;
    return r;
}

// Random cases of every kind of change, with and without slips.
std::vector<TransitionCase> randomCases(std::mt19937& rng, int count)
{
    std::vector<TransitionCase> cases;
    auto pick = [&](const std::vector<int>& v) { return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)]; };
    for (int t = 0; t < count; ++t) {
        std::vector<int> all(32);
        for (int i = 0; i < 32; ++i)
            all[i] = i + 1;
        std::shuffle(all.begin(), all.end(), rng);
        const int np = std::uniform_int_distribution<int>(4, 9)(rng);
        TransitionCase c;
        c.prev.assign(all.begin(), all.begin() + np);
        std::vector<int> outside(all.begin() + np, all.end());
        c.prevPivot = pick(c.prev);
        const int kind = t % 6;
        std::vector<int> others;
        for (int p : c.prev)
            if (p != c.prevPivot) others.push_back(p);
        c.cur = c.prev;
        c.pivot = c.prevPivot;
        auto drop = [&](int p) { c.cur.erase(std::find(c.cur.begin(), c.cur.end(), p)); };
        switch (kind) {
        case 0: // same satellites, same pivot
            c.name = "same";
            break;
        case 1: // same satellites, new pivot
            c.name = "pivot";
            c.pivot = pick(others);
            break;
        case 2: { // satellites change, pivot kept
            c.name = "satellites";
            const int leave = std::uniform_int_distribution<int>(0, 2)(rng);
            for (int k = 0; k < leave; ++k)
                drop(others[k]);
            const int arrive = leave == 0 ? 1 : std::uniform_int_distribution<int>(0, 2)(rng);
            for (int k = 0; k < arrive; ++k)
                c.cur.push_back(outside[k]);
            break;
        }
        case 3: { // both pivots kept, satellites change
            c.name = "both-common";
            c.pivot = pick(others);
            std::vector<int> removable;
            for (int p : c.prev)
                if (p != c.pivot && p != c.prevPivot) removable.push_back(p);
            const int leave = std::uniform_int_distribution<int>(0, std::min<int>(2, removable.size()))(rng);
            for (int k = 0; k < leave; ++k)
                drop(removable[k]);
            const int arrive = leave == 0 ? 1 : std::uniform_int_distribution<int>(0, 2)(rng);
            for (int k = 0; k < arrive; ++k)
                c.cur.push_back(outside[k]);
            break;
        }
        case 4: { // previous pivot lost
            c.name = "pivot-lost";
            c.pivot = pick(others);
            drop(c.prevPivot);
            const int arrive = std::uniform_int_distribution<int>(0, 2)(rng);
            for (int k = 0; k < arrive; ++k)
                c.cur.push_back(outside[k]);
            break;
        }
        default: // a new satellite becomes the pivot
            c.name = "new-pivot";
            c.cur.push_back(outside[0]);
            c.pivot = outside[0];
            break;
        }
        // Slips: none, one non-pivot satellite, the pivot, or a satellite not in the state.
        switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
        case 1: {
            std::vector<int> np2;
            for (int p : c.cur)
                if (p != c.pivot) np2.push_back(p);
            c.slipped.push_back(pick(np2));
            break;
        }
        case 2:
            c.slipped = { c.pivot, pick(c.cur) };
            break;
        case 3:
            c.slipped.push_back(outside.back());
            break;
        default:
            break;
        }
        std::sort(c.slipped.begin(), c.slipped.end());
        c.slipped.erase(std::unique(c.slipped.begin(), c.slipped.end()), c.slipped.end());
        cases.push_back(c);
    }
    return cases;
}

TEST(LegacyEstimatorTransition, AgreesWithNumpyOnEveryCase)
{
    std::mt19937 rng(4711);
    std::vector<TransitionCase> cases = {
        { "worked example", { 3, 7, 12 }, 7, { 3, 7, 12 }, 12, {} },
        { "first epoch with a slip", { 3, 7 }, 3, { 3, 7, 9 }, 9, { 7 }, true },
        { "satellite leaves", { 2, 5, 9, 14 }, 5, { 2, 5, 14 }, 5, {} },
        { "satellite arrives", { 2, 5, 9 }, 5, { 2, 5, 9, 30 }, 5, {} },
        { "lost pivot, no arrival", { 4, 8, 15, 16 }, 8, { 4, 15, 16 }, 16, {} },
        { "lost pivot with arrival", { 4, 8, 15, 16 }, 8, { 4, 15, 16, 23 }, 4, {} },
        { "pivots common, arrival and departure", { 1, 6, 11, 21 }, 6, { 1, 6, 21, 27 }, 21, {} },
        { "pivots common, departure only", { 1, 6, 11, 21 }, 6, { 1, 6, 21 }, 1, {} },
        { "non-pivot slip", { 3, 7, 12 }, 7, { 3, 7, 12 }, 7, { 12 } },
        { "pivot slip keeps every state", { 3, 7, 12 }, 7, { 3, 7, 12 }, 7, { 7, 12 } },
        { "slip of a satellite not in the state", { 3, 7, 12 }, 7, { 3, 7, 12 }, 7, { 30 } },
        { "no common satellite", { 3, 7, 12 }, 7, { 4, 8 }, 8, {} },
    };
    for (const TransitionCase& c : randomCases(rng, 36))
        cases.push_back(c);

    std::string program = kTransitionOracle;
    std::vector<TransitionRun> runs;
    for (const TransitionCase& c : cases) {
        const int m = describe(c.prev, c.prevPivot).m_m, n = describe(c.cur, c.pivot).m_m;
        const std::vector<double> xp = randomVector(rng, m, 3.0), Pp = randomSPD(rng, m, 1.0);
        const std::vector<double> xN = randomVector(rng, n, 3.0), QN = randomSPD(rng, n, 2.0);
        runs.push_back(runTransition(c, xp, Pp, xN, QN));
        program += "out(trans(" + pyInts(c.prev) + "," + std::to_string(c.prevPivot) + "," + pyInts(c.cur) + ","
            + std::to_string(c.pivot) + "," + pyList(xp) + "," + pyList(Pp) + "," + pyList(xN) + "," + pyList(QN)
            + "," + pyInts(c.slipped) + "," + (c.first ? "True" : "False") + "))\n";
    }
    const std::vector<double> ref = runNumpy(program);
    size_t at = 0;
    for (size_t k = 0; k < cases.size(); ++k) {
        const TransitionCase& c = cases[k];
        const TransitionRun& r = runs[k];
        SCOPED_TRACE(c.name + " #" + std::to_string(k));
        const size_t need = r.x.size() + r.P.size();
        ASSERT_GE(ref.size(), at + need) << "numpy oracle did not answer";
        for (size_t i = 0; i < r.x.size(); ++i)
            EXPECT_NEAR(r.x[i], ref[at + i], 1e-9 * (1 + std::fabs(ref[at + i]))) << "x[" << i << "]";
        for (size_t i = 0; i < r.P.size(); ++i)
            EXPECT_NEAR(r.P[i], ref[at + r.x.size() + i], 1e-9 * (1 + std::fabs(ref[at + r.x.size() + i])))
                << "P[" << i << "]";
        at += need;

        EXPECT_EQ(r.transitionCase, expectedCase(c));
        const std::set<int> a(c.prev.begin(), c.prev.end()), b(c.cur.begin(), c.cur.end());
        bool arrived = false;
        for (int p : b)
            arrived = arrived || !a.count(p);
        const bool case0 = expectedCase(c) == 0;
        const bool lost = !b.count(c.prevPivot);
        EXPECT_EQ(r.out.find("WARN!!! not verfied (1)") != std::string::npos, case0 && lost && arrived) << r.out;
        EXPECT_EQ(r.out.find("WARN!!! not verified (2)") != std::string::npos, case0 && !lost && arrived) << r.out;
        const bool pivotSlip = !c.first && expectedCase(c) >= 0
            && std::find(c.slipped.begin(), c.slipped.end(), c.pivot) != c.slipped.end();
        EXPECT_EQ(r.out.find("PositionEstimator::prepare::Pivot PRN Cycle Slip Occured") != std::string::npos,
            pivotSlip)
            << r.out;
        if (expectedCase(c) == -1 && !c.first) {
            EXPECT_NE(r.out.find("restarting"), std::string::npos) << r.out;
        }
    }
    EXPECT_EQ(at, ref.size());
}

// The worked example written out: satellites 3, 7, 12, pivot 7 -> 12.
TEST(LegacyEstimatorTransition, WorkedExamplePivotChange)
{
    const std::vector<double> xp = { 1, 2, 3, 4, 5, 0.25, -0.5, 10, 20, 30, 40 }; // L1 (N3, N12), L2 (N3, N12)
    std::vector<double> Pp(121, 0.0);
    for (int i = 0; i < 11; ++i)
        Pp[i * 12] = 1.0 + i;
    const TransitionRun r = runTransition({ "", { 3, 7, 12 }, 7, { 3, 7, 12 }, 12, {} }, xp, Pp,
        std::vector<double>(11, 0.0), std::vector<double>(121, 0.0));
    EXPECT_EQ(r.transitionCase, 2);
    const std::vector<double> expect = { 1, 2, 3, 4, 5, 0.25 + 20, -0.5 + 40, 10 - 20, -20, 30 - 40, -40 };
    ASSERT_EQ(r.x.size(), expect.size());
    for (size_t i = 0; i < expect.size(); ++i)
        EXPECT_DOUBLE_EQ(r.x[i], expect[i]) << i;
    // Variance of the new N3 = var N3 + var N12; of the new L1 phase bias = var b + var N12.
    EXPECT_DOUBLE_EQ(r.P[7 * 11 + 7], Pp[7 * 12] + Pp[8 * 12]);
    EXPECT_DOUBLE_EQ(r.P[5 * 11 + 5], Pp[5 * 12] + Pp[8 * 12]);
    EXPECT_DOUBLE_EQ(r.P[5 * 11 + 8], -Pp[8 * 12]);

    // The matrix itself, and the real-valued form agreeing with the integer one.
    PositionEstimator pe;
    ZeroDifferencer::results_t zd;
    zd.stateVectorDescription = describe({ 3, 7, 12 }, 12);
    pe.m_resultZD = &zd;
    pe.m_prevStateVectorDescription = describe({ 3, 7, 12 }, 7);
    ndarray<int> T;
    ndarray<double> Td;
    pe.calculatePTM<int>(T, 12, 1, 1, 1);
    pe.calculatePTM<double>(Td, 12, 1.0, 1.0, 1);
    ASSERT_EQ(T.m_m, 11);
    ASSERT_EQ(T.m_n, 11);
    const int row7[11] = { 0, 0, 0, 0, 0, 0, 0, 1, -1, 0, 0 }; // N3' = N3 - N12
    const int row8[11] = { 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0 }; // N7' = -N12
    for (int j = 0; j < 11; ++j) {
        EXPECT_EQ(T(7, j), row7[j]) << j;
        EXPECT_EQ(T(8, j), row8[j]) << j;
        for (int i = 0; i < 11; ++i)
            EXPECT_EQ(Td(i, j), double(T(i, j)));
    }
    // Selection: 3 and 12 continue, the new N7 has no predecessor; the real form agrees.
    ndarray<bool> U, added, kept;
    ndarray<double> Ud;
    ndarray<bool> added2, kept2;
    EXPECT_FALSE(pe.calculateUTM<bool>(U, added, kept));
    EXPECT_FALSE(pe.calculateUTM<double>(Ud, added2, kept2));
    for (int i = 0; i < 11; ++i) {
        const bool isNew = i == 8 || i == 10; // L1 and L2 of satellite 7
        EXPECT_EQ(bool(added[i]), isNew) << i;
        EXPECT_EQ(bool(kept[i]), !(i == 8 || i == 10)) << i; // the old N12 rows
        for (int j = 0; j < 11; ++j)
            EXPECT_EQ(Ud(i, j), U(i, j) ? 1.0 : 0.0);
    }
}

// ---------------------------------------------------------------------------
// Filter epoch and fixing
// ---------------------------------------------------------------------------

// An epoch whose prior is the normal-equation solution (first epoch) and
// whose measurements barely move it (H = I, variance 1e10): the float
// ambiguities and their covariance are what the test chose.
struct FixingEpoch {
    ZeroDifferencer::results_t zd;
    NEQSolver neq;

    FixingEpoch(const std::vector<int>& prns, int pivot, const std::vector<double>& x, const std::vector<double>& Q)
    {
        zd.stateVectorDescription = describe(prns, pivot);
        const int n = zd.stateVectorDescription.m_m;
        zd.H.reset(n, n);
        for (int i = 0; i < n; ++i)
            zd.H(i, i) = 1.0;
        zd.z = column(x);
        zd.R.create(n);
        zd.R.fill(1e10);
        zd.weights.create(n);
        zd.weights.fill(1e-10);
        neq.x = column(x);
        neq.Q = square(Q);
        // The prior is four times Q: hand a quarter so that the float covariance is Q.
        for (int i = 0; i < n * n; ++i)
            neq.Q[i] = Q[i] / 4;
    }

    // A freshly configured estimator's first epoch on this model.
    void run(PositionEstimator& pe, int pivot)
    {
        pe.init();
        pe.configure(pe.m_options);
        pe.process(&zd, &neq, pivot, nullptr, 1.0);
    }
};

// Best integer vector by exhaustive search around the rounded floats, and the
// conditioned other states x_b - P_ba P_aa^-1 (a - acheck).
const char* kFixingOracle = R"(
import itertools
def ils(a, Q):
    a = np.array(a); n = len(a); Qi = np.linalg.inv(np.array(Q).reshape(n, n))
    best = None
    for d in itertools.product(range(-2, 3), repeat=n):
        z = np.round(a) + np.array(d)
        v = (a - z) @ Qi @ (a - z)
        if best is None or v < best[0]: best = (v, z)
    return best[1]
def cond(x, P, na, acheck):
    x = np.array(x); n = len(x); P = np.array(P).reshape(n, n); nb = n - na
    d = x[nb:] - np.array(acheck)
    return x[:nb] - P[:nb, nb:] @ np.linalg.solve(P[nb:, nb:], d)
def pr(v): print(' '.join(repr(float(t)) for t in v))
)";

// Covariance with correlated states: standard deviations sd per state and a
// random correlation.
std::vector<double> correlated(std::mt19937& rng, const std::vector<double>& sd)
{
    const int n = static_cast<int>(sd.size());
    std::vector<double> c = randomSPD(rng, n, 1.0);
    std::vector<double> q(n * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            q[i * n + j] = c[i * n + j] / std::sqrt(c[i * n + i] * c[j * n + j]) * sd[i] * sd[j];
    return q;
}

TEST(LegacyEstimatorFixing, FullFixingMatchesBruteForceAndConditioning)
{
    std::mt19937 rng(99);
    struct Run {
        std::vector<double> x, P, xfix;
        int na;
    };
    std::vector<Run> runs;
    std::string program = kFixingOracle;
    for (int trial = 0; trial < 12; ++trial) {
        const int nsat = 2 + trial % 3; // 2, 4 or 6 ambiguities
        std::vector<int> prns;
        for (int k = 0; k < nsat; ++k)
            prns.push_back(3 + 5 * k + trial % 4);
        const int n = 7 + 2 * (nsat - 1);
        std::vector<double> sd(n, 0.5);
        for (int i = 7; i < n; ++i)
            sd[i] = 0.02;
        const std::vector<double> Q = correlated(rng, sd);
        std::vector<double> x = randomVector(rng, n, 2.0);
        std::uniform_int_distribution<int> integer(-40, 40);
        std::normal_distribution<double> small(0, 0.02);
        for (int i = 7; i < n; ++i)
            x[i] = integer(rng) + small(rng);
        FixingEpoch ep(prns, prns[0], x, Q);
        PositionEstimator pe;
        ep.run(pe, prns[0]);
        ASSERT_EQ(pe.m_results.status, 1) << "trial " << trial;
        EXPECT_EQ(pe.m_results.filterState, &pe.m_kalmanFilter);
        const KalmanFilter& kf = pe.m_kalmanFilter;
        Run r;
        r.x.assign(kf.m_x.m_array, kf.m_x.m_array + n);
        r.P.assign(kf.m_P.m_array, kf.m_P.m_array + n * n);
        r.xfix.assign(pe.m_results.xfix.m_array, pe.m_results.xfix.m_array + n);
        r.na = n - 7;
        // m_ahat holds float minus fixed afterwards.
        for (int j = 0; j < r.na; ++j)
            EXPECT_NEAR(pe.m_ahat[j], r.x[7 + j] - r.xfix[7 + j], 1e-12);
        const std::vector<double> af(r.x.begin() + 7, r.x.end());
        std::vector<double> Qa;
        for (int i = 7; i < n; ++i)
            for (int j = 7; j < n; ++j)
                Qa.push_back(r.P[i * n + j]);
        program += "z = ils(" + pyList(af) + "," + pyList(Qa) + "); pr(z); pr(cond(" + pyList(r.x) + "," + pyList(r.P)
            + "," + std::to_string(r.na) + ",z))\n";
        runs.push_back(r);
    }
    const std::vector<double> ref = runNumpy(program);
    size_t at = 0;
    for (size_t k = 0; k < runs.size(); ++k) {
        const Run& r = runs[k];
        SCOPED_TRACE("trial " + std::to_string(k));
        ASSERT_GE(ref.size(), at + r.x.size()) << "numpy oracle did not answer";
        for (int j = 0; j < r.na; ++j)
            EXPECT_EQ(r.xfix[7 + j], ref[at + j]) << "ambiguity " << j;
        at += r.na;
        for (int i = 0; i < 7; ++i)
            EXPECT_NEAR(r.xfix[i], ref[at + i], 1e-9 * (1 + std::fabs(ref[at + i]))) << "state " << i;
        at += 7;
    }
}

TEST(LegacyEstimatorFixing, PartialFloatAndRefusedEpochs)
{
    std::mt19937 rng(5);
    const std::vector<int> prns = { 4, 9, 17, 22 };
    const int n = 13, na = 6;

    // Two ambiguities (N9, N17 on L1) well determined, the rest vague: the
    // ratio test fails and partial fixing fixes a subset.
    std::vector<double> sd(n, 0.5);
    for (int i = 7; i < n; ++i)
        sd[i] = 3.0;
    sd[7] = sd[8] = 0.01;
    std::vector<double> Q = correlated(rng, sd);
    // Keep the well-determined pair independent of the vague ones.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            if ((i == 7 || i == 8) != (j == 7 || j == 8) && (i >= 7 || j >= 7)) Q[i * n + j] = 0;
    std::vector<double> x = randomVector(rng, n, 2.0);
    const double floats[na] = { 5.003, -11.002, 0.31, 7.62, -3.45, 12.5 };
    for (int j = 0; j < na; ++j)
        x[7 + j] = floats[j];
    {
        FixingEpoch ep(prns, 4, x, Q);
        PositionEstimator pe;
        ep.run(pe, 4);
        ASSERT_EQ(pe.m_results.status, 2);
        EXPECT_EQ(pe.m_results.xfix.m_size, n);
        // Formed from the whole best candidate column.
        for (int j = 0; j < na; ++j)
            EXPECT_EQ(pe.m_results.xfix[7 + j], pe.m_lambda.candidates(j, 0)) << j;
        EXPECT_EQ(pe.m_results.xfix[7], 5.0);
        EXPECT_EQ(pe.m_results.xfix[8], -11.0);
        const KalmanFilter& kf = pe.m_kalmanFilter;
        std::vector<double> acheck(na);
        for (int j = 0; j < na; ++j)
            acheck[j] = pe.m_results.xfix[7 + j];
        const std::vector<double> ref = runNumpy(std::string(kFixingOracle) + "pr(cond("
            + pyList(std::vector<double>(kf.m_x.m_array, kf.m_x.m_array + n)) + ","
            + pyList(std::vector<double>(kf.m_P.m_array, kf.m_P.m_array + n * n)) + "," + std::to_string(na) + ","
            + pyList(acheck) + "))\n");
        ASSERT_EQ(ref.size(), 7u);
        for (int i = 0; i < 7; ++i)
            EXPECT_NEAR(pe.m_results.xfix[i], ref[i], 1e-9 * (1 + std::fabs(ref[i]))) << i;
    }

    // Everything vague: float only, xfix all NaN, the float state still there.
    for (int i = 7; i < n; ++i)
        sd[i] = 3.0;
    Q = correlated(rng, sd);
    {
        FixingEpoch ep(prns, 4, x, Q);
        PositionEstimator pe;
        ep.run(pe, 4);
        EXPECT_EQ(pe.m_results.status, 0);
        ASSERT_EQ(pe.m_results.xfix.m_size, n);
        for (int i = 0; i < n; ++i)
            EXPECT_NE(pe.m_results.xfix[i], pe.m_results.xfix[i]) << i;
        EXPECT_NEAR(pe.m_kalmanFilter.m_x[0], x[0], 1e-6);

        // Next epoch with a NaN in z: refused, nothing of the filter or the
        // previous description changes.
        const std::vector<double> xBefore(pe.m_kalmanFilter.m_x.m_array, pe.m_kalmanFilter.m_x.m_array + n);
        FixingEpoch bad(prns, 4, x, Q);
        bad.zd.z[3] = std::numeric_limits<double>::quiet_NaN();
        bad.zd.stateVectorDescription = describe({ 4, 9, 17 }, 4); // would be a different state
        testing::internal::CaptureStdout();
        pe.process(&bad.zd, &bad.neq, 4, nullptr, 1.0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("input observable vector Z has some nan values"), std::string::npos);
        EXPECT_EQ(pe.m_results.status, 0);
        for (int i = 0; i < pe.m_results.xfix.m_size; ++i)
            EXPECT_NE(pe.m_results.xfix[i], pe.m_results.xfix[i]);
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(pe.m_kalmanFilter.m_x[i], xBefore[i]);
        EXPECT_TRUE(pe.m_prevStateVectorDescription.isequal(describe(prns, 4)));
        EXPECT_EQ(pe.m_prevPivotPRN, 4);
        for (int i = 0; i < pe.m_kalmanFilter.m_x.m_size; ++i)
            EXPECT_FALSE(std::isnan(pe.m_kalmanFilter.m_x[i]));
    }

    // A covariance that is not positive definite: the first run rejects it,
    // the second is not attempted, float only.
    {
        std::vector<double> Qbad(n * n, 0.0);
        for (int i = 0; i < n; ++i)
            Qbad[i * n + i] = 0.25;
        FixingEpoch ep(prns, 4, x, Qbad);
        for (int i = 7; i < n; ++i)
            for (int j = 7; j < n; ++j)
                ep.neq.Q(i, j) = 1.0; // rank one ambiguity block
        PositionEstimator pe;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        ep.run(pe, 4);
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(pe.m_results.status, 0);
        EXPECT_NE(err.find("Variance-covariance matrix is not"), std::string::npos) << err;
        EXPECT_EQ(err.find("no decorrelation of this dimension to reuse"), std::string::npos) << err;
    }
}

// Carried epochs: the filter's prediction flows through prepare and the
// previous description and pivot are recorded for the next epoch.
TEST(LegacyEstimatorFixing, SecondEpochContinuesFromPrediction)
{
    std::mt19937 rng(17);
    const std::vector<int> prns = { 2, 6, 10 };
    const int n = 11;
    std::vector<double> sd(n, 0.5);
    const std::vector<double> Q = correlated(rng, sd);
    std::vector<double> x = randomVector(rng, n, 1.0);
    for (int i = 5; i < n; ++i)
        x[i] += 2e5; // phase biases and ambiguities hold large arbitrary offsets
    FixingEpoch ep(prns, 6, x, Q);
    PositionEstimator pe;
    pe.init();
    EXPECT_EQ(pe.m_results.filterState, nullptr); // init does not link it
    pe.configure(pe.m_options);
    pe.process(&ep.zd, &ep.neq, 6, nullptr, 1.0);
    EXPECT_EQ(pe.m_results.transitionCase, -1);
    EXPECT_TRUE(pe.m_initialized);
    EXPECT_EQ(pe.m_prevPivotPRN, 6);
    EXPECT_TRUE(pe.m_prevStateVectorDescription.isequal(ep.zd.stateVectorDescription));
    const std::vector<double> xp(pe.m_kalmanFilter.m_xPredicted.m_array, pe.m_kalmanFilter.m_xPredicted.m_array + n);
    pe.process(&ep.zd, &ep.neq, 6, nullptr, 1.0);
    EXPECT_EQ(pe.m_results.transitionCase, 3);
    // Position states keep their value (no decay, no noise); so do the phase
    // biases and ambiguities, whatever their size.
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(pe.m_kalmanFilter.m_x[i], xp[i], 1e-6);
    for (int i = 5; i < n; ++i)
        EXPECT_EQ(pe.m_kalmanFilter.m_xPredicted[i], pe.m_kalmanFilter.m_x[i]) << i;
}

} // namespace
