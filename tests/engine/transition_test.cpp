// State transition of the position estimator: every transition case against
// a dense numpy reference built independently from the two state-vector
// descriptions, the failure reports, the cycle-slip re-initialisation, the
// transformation helpers, and a pivot change on simulator truth.
//
// The reference lifts the previous state into per-satellite ambiguities with
// the old pivot's ambiguity as the datum (0), the receiver phase biases then
// holding the receiver's own term, and re-differences them against the new
// pivot: T = R L. Rows of states without a previous counterpart are then taken
// from the least-squares solution with 4 x its covariance block.
#include "engine/positionEstimator.h"

#include "solution_rev4/pnt.h"
#include "support/numpy.h"
#include "support/simulator/simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace pnt::v2;
using kerlon::test::pyList;
using kerlon::test::runNumpy;

namespace {

// Description of the zero-difference layout: position, clock, DCB, the two
// phase biases, one ionosphere state per satellite, then the L1 and the L2
// ambiguities of the non-pivot satellites (ascending PRN).
ndarray<int> describe(const std::vector<int>& prns, int pivot)
{
    // Each entry is kind, PRN, position in prns. Receiver states carry PRN 0, and both the tests
    // and the Python reference use that to tell them from satellite states. With n satellites the
    // result has 7 + n + 2(n - 1) = 3n + 5 rows, for instance 20 rows for five satellites.
    std::vector<std::vector<int>> rows;
    for (int k : { STATE_RCVPOSX, STATE_RCVPOSY, STATE_RCVPOSZ, STATE_RCVCLK, STATE_RCVDCB,
             STATE_RCVPHASEBIAS_L1, STATE_RCVPHASEBIAS_L2 })
        rows.push_back({ k, 0, 0 });
    // The pivot keeps its ionosphere state; it is left out of the two ambiguity blocks only. Rows
    // follow the order of prns, so callers must pass ascending PRNs.
    for (size_t i = 0; i < prns.size(); ++i)
        rows.push_back({ STATE_IONO, prns[i], static_cast<int>(i) });
    for (int kind : { STATE_AMBIGUITY_L1, STATE_AMBIGUITY_L2 })
        for (size_t i = 0; i < prns.size(); ++i)
            if (prns[i] != pivot) rows.push_back({ kind, prns[i], static_cast<int>(i) });
    // The tests read column 1 (kind) and column 3 (PRN). Column 0 is the row number and column 4
    // the satellite's position in prns, which shifts when the satellite set changes.
    ndarray<int> d(static_cast<int>(rows.size()), 6);
    for (size_t r = 0; r < rows.size(); ++r) {
        const int i = static_cast<int>(r);
        d(i, 0) = i;
        d(i, 1) = rows[r][0];
        d(i, 2) = 0;
        d(i, 3) = rows[r][1];
        d(i, 4) = rows[r][2];
        d(i, 5) = 0;
    }
    return d;
}

std::vector<double> randomVector(int n, std::mt19937& rng)
{
    // The bound of 20 keeps the transformed sums small enough for the absolute tolerance of 1e-9
    // in expectReference.
    std::uniform_real_distribution<double> u(-20.0, 20.0);
    std::vector<double> v(static_cast<size_t>(n));
    for (double& e : v)
        e = u(rng);
    return v;
}

// A dense symmetric positive definite n x n matrix (row-major).
std::vector<double> randomCovariance(int n, std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> a(static_cast<size_t>(n * n)), p(static_cast<size_t>(n * n), 0.0);
    for (double& e : a)
        e = u(rng);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = i == j ? 0.5 : 0.0;
            for (int k = 0; k < n; ++k)
                s += a[static_cast<size_t>(i * n + k)] * a[static_cast<size_t>(j * n + k)];
            p[static_cast<size_t>(i * n + j)] = s;
        }
    return p;
}

// Fills through the linear index. What is loaded here is either a column vector or a symmetric
// matrix, so the storage order of the array cannot change the result. A non-symmetric matrix would
// need a(i, j) instead.
void load(ndarray<double>& a, int m, int n, const std::vector<double>& v)
{
    a.reset(m, n);
    for (int i = 0; i < m * n; ++i)
        a[i] = v[static_cast<size_t>(i)];
}

// Reads through (i, j) so that the list is row-major whatever the storage order, as the reshape
// calls of the reference expect.
std::vector<double> values(const ndarray<double>& a)
{
    std::vector<double> v;
    for (int i = 0; i < a.size(0); ++i)
        for (int j = 0; j < a.size(1); ++j)
            v.push_back(a(i, j));
    return v;
}

// (kind, PRN) of every row, as a Python list of pairs.
std::string pyDescription(const ndarray<int>& d)
{
    // Kinds are written as their numeric values. The reference compares them with the literals 13,
    // 14, 16, 17 and 18, so renumbering the STATE_ constants means changing the Python text too.
    std::ostringstream os;
    os << "[";
    for (int r = 0; r < d.size(0); ++r)
        os << (r ? "," : "") << "(" << d(r, 1) << "," << d(r, 3) << ")";
    os << "]";
    return os.str();
}

// The reference: prints Xref, then PPref row by row.
const char* kReference = R"(
def reference(prev, cur, p0, a, x, P, xl, Q, slipped):
    n0, n = len(prev), len(cur)
    x = np.array(x); P = np.array(P).reshape(n0, n0)
    xl = np.array(xl); Q = np.array(Q).reshape(n, n)
    prevPRN = sorted({p for k, p in prev if p > 0} | {p0})
    # lifted coordinates: receiver states by kind, ionosphere by PRN,
    # undifferenced ambiguities by (kind, PRN) with the old pivot's as datum
    keys = [('r', k) for k, p in prev if p == 0]
    keys += [('i', p) for p in prevPRN]
    keys += [('N', f, p) for f in (17, 18) for p in prevPRN]
    col = {key: j for j, key in enumerate(keys)}
    L = np.zeros((len(keys), n0))
    for r, (k, p) in enumerate(prev):
        if p == 0: L[col[('r', k)], r] = 1
        elif k == 16: L[col[('i', p)], r] = 1
        else: L[col[('N', k, p)], r] = 1
    R = np.zeros((n, len(keys)))
    new = np.zeros(n, dtype=bool)
    for r, (k, p) in enumerate(cur):
        if k in (17, 18):
            if p not in prevPRN: new[r] = True; continue
            R[r, col[('N', k, p)]] += 1
            R[r, col[('N', k, a)]] -= 1
        elif k in (13, 14):
            R[r, col[('r', k)]] += 1
            R[r, col[('N', 17 if k == 13 else 18, a)]] += 1
        elif k == 16:
            if p not in prevPRN: new[r] = True; continue
            R[r, col[('i', p)]] = 1
        else:
            R[r, col[('r', k)]] = 1
    T = R @ L
    X = T @ x
    PP = T @ P @ T.T
    X[new] = xl[new]
    PP[np.ix_(new, new)] = 4.0 * Q[np.ix_(new, new)]
    if a not in slipped:
        for s in slipped:
            rows = np.array([p == s for k, p in cur])
            X[rows] = xl[rows]
            PP[np.ix_(rows, rows)] = 4.0 * Q[np.ix_(rows, rows)]
    for v in X: print(repr(float(v)))
    for v in PP.ravel(): print(repr(float(v)))
)";

// One transition between two hand-made epochs.
struct Transition {
    // The estimator receives the addresses of zd and neq, which live in this object. A copied or
    // moved Transition would leave pe pointing into the old one, so it is built in place and stays
    // there.
    ZeroDifferencer::results_t zd;
    NEQSolver::results_t neq;
    PositionEstimator pe;
    CycleSlipDetector cs;
    ndarray<double> Xref, PPref;
    std::vector<int> slipped;

    Transition(const std::vector<int>& prevPrns, int prevPivot, const std::vector<int>& prns, int pivot,
        unsigned seed = 7)
    {
        // One generator feeds all four random arrays in turn, so a fixed seed repeats the same
        // numbers on each run, and reordering the load calls changes them.
        std::mt19937 rng(seed);
        pe.m_prevStateVectorDescription = describe(prevPrns, prevPivot);
        pe.m_prevPivotPRN = prevPivot;
        // With this flag false, prepare ignores the previous arrays and starts from least squares,
        // as the first-epoch test checks.
        pe.m_prevValid = true;
        const int n0 = pe.m_prevStateVectorDescription.size(0);
        load(pe.m_prevX, n0, 1, randomVector(n0, rng));
        load(pe.m_prevPP, n0, n0, randomCovariance(n0, rng));
        zd.stateVectorDescription = describe(prns, pivot);
        const int n = zd.stateVectorDescription.size(0);
        load(neq.x, n, 1, randomVector(n, rng));
        load(neq.Q, n, n, randomCovariance(n, rng));
        pe.m_resultZD = &zd;
        pe.m_resultNEQ = &neq;
        cs.init();
    }

    // Records the slip twice: in the detector, indexed by PRN - 1, for the estimator, and in
    // slipped for the reference. Marking the detector alone would make the two sides solve
    // different problems.
    void slip(int prn)
    {
        cs.m_status[prn - 1] = CycleSlipDetector::SLIP;
        slipped.push_back(prn);
    }

    // Without the detector the estimator sees no slips, while reference() still applies those in
    // slipped, so the two are comparable only when withDetector is true or nothing has slipped.
    bool run(int pivot, bool withDetector = true)
    {
        return pe.prepare(pivot, Xref, PPref, withDetector ? &cs : nullptr);
    }

    // Xref then PPref of the numpy reference.
    std::vector<double> reference(int pivot) const
    {
        std::ostringstream p;
        // The script is the function text followed by a single call, with the arguments in the
        // order of the Python signature. The slipped PRNs travel as floating-point numbers; Python
        // compares 7 and 7.0 as equal, so the membership and row tests still work.
        p << kReference << "reference(" << pyDescription(pe.m_prevStateVectorDescription) << ", "
          << pyDescription(zd.stateVectorDescription) << ", " << pe.m_prevPivotPRN << ", " << pivot << ", "
          << pyList(values(pe.m_prevX)) << ", " << pyList(values(pe.m_prevPP)) << ", "
          << pyList(values(neq.x)) << ", " << pyList(values(neq.Q)) << ", "
          << pyList(std::vector<double>(slipped.begin(), slipped.end())) << ")\n";
        return runNumpy(p.str());
    }

    void expectReference(int pivot) const
    {
        const int n = zd.stateVectorDescription.size(0);
        const std::vector<double> ref = reference(pivot);
        // The script prints n state values and then n * n covariance values: 20 + 400 = 420 for
        // five satellites. A script that failed gives another length, and stopping here keeps the
        // loops below from indexing past the end of ref.
        ASSERT_EQ(ref.size(), static_cast<size_t>(n + n * n)) << "numpy reference did not run";
        ASSERT_EQ(Xref.size(0), n);
        ASSERT_EQ(Xref.size(1), 1);
        ASSERT_EQ(PPref.size(0), n);
        ASSERT_EQ(PPref.size(1), n);
        // sums of a few signed terms of magnitude below ~100: rounding only
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(Xref[i], ref[static_cast<size_t>(i)], 1e-9) << "Xref[" << i << "]";
        // Element (i, j) sits after the n states, at n + i * n + j.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                EXPECT_NEAR(PPref(i, j), ref[static_cast<size_t>(n + i * n + j)], 1e-9)
                    << "PPref(" << i << ", " << j << ")";
    }
};

bool has(const std::string& text, const std::string& what)
{
    return text.find(what) != std::string::npos;
}

// Two epochs: satellites and pivot before and now.
struct Change {
    // The member order matters: the case tables below are flat brace lists that fill these five
    // members first and then those of the derived struct.
    const char* name;
    std::vector<int> prev;
    int prevPivot;
    std::vector<int> cur;
    int pivot;
};

} // namespace

// In the table the expected case follows from two questions: 2 if the satellite set is unchanged,
// plus 1 if the pivot is unchanged. So 3 is a plain copy, 2 a pivot change alone, 1 a satellite
// change alone, and 0 both together.
TEST(PositionEstimatorTransition, CasesMatchTheDenseReference)
{
    struct Case : Change {
        std::vector<int> slips;
        int expectedCase;
        // Expected only where a satellite sets under an unchanged pivot. When a satellite sets and
        // the pivot moves as well, as in "old pivot sets", the notice must stay away.
        bool clearedNotice; // "there is some states to be cleared"
    };
    const Case cases[] = {
        { "unchanged", { 3, 7, 12, 19, 25 }, 12, { 3, 7, 12, 19, 25 }, 12, {}, 3, false },
        { "pivot moves", { 3, 7, 12, 19, 25 }, 12, { 3, 7, 12, 19, 25 }, 19, {}, 2, false },
        { "a satellite rises", { 3, 7, 12, 19 }, 12, { 3, 7, 12, 19, 25 }, 12, {}, 1, false },
        { "a low PRN rises", { 7, 12, 19 }, 12, { 3, 7, 12, 19 }, 12, {}, 1, false },
        { "a satellite sets", { 3, 7, 12, 19, 25 }, 12, { 3, 7, 12, 19 }, 12, {}, 1, true },
        { "one sets, one rises", { 3, 7, 12, 19, 25 }, 12, { 3, 12, 19, 25, 30 }, 12, {}, 1, true },
        { "old pivot sets", { 3, 7, 12, 19, 25 }, 12, { 3, 7, 19, 25 }, 19, {}, 0, false },
        { "another sets, pivot moves", { 3, 7, 12, 19, 25 }, 12, { 3, 7, 12, 19 }, 19, {}, 0, false },
        { "one sets, one rises, pivot moves", { 3, 7, 12, 19, 25 }, 12, { 3, 7, 12, 19, 30 }, 19, {}, 0,
            false },
        { "one rises, pivot moves", { 3, 7, 12, 19 }, 12, { 3, 7, 12, 19, 25 }, 3, {}, 0, false },
        { "slip, unchanged", { 3, 7, 12, 19, 25 }, 12, { 3, 7, 12, 19, 25 }, 12, { 7 }, 3, false },
        { "two slips, pivot moves", { 3, 7, 12, 19, 25 }, 12, { 3, 7, 12, 19, 25 }, 19, { 3, 25 }, 2, false },
        { "slip on a risen satellite", { 3, 7, 12, 19 }, 12, { 3, 7, 12, 19, 25 }, 12, { 25, 7 }, 1, false },
        { "slip, masked transition", { 3, 7, 12, 19, 25 }, 12, { 3, 7, 12, 19, 30 }, 19, { 3 }, 0, false },
        { "slip on the pivot", { 3, 7, 12, 19, 25 }, 12, { 3, 7, 12, 19, 25 }, 19, { 19, 3 }, 2, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Transition t(c.prev, c.prevPivot, c.cur, c.pivot);
        // Slips are marked before run() because prepare reads the detector. For "slip on a risen
        // satellite" the rows of PRN 25 already come from least squares, so the slip writes the
        // same values again, while PRN 7 loses its carried ones.
        for (int s : c.slips)
            t.slip(s);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(t.run(c.pivot));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(t.pe.m_results.transitionCase, c.expectedCase);
        EXPECT_EQ(
            has(out, "PositionEstimator::prepare:: there is some states to be cleared\n"), c.clearedNotice);
        EXPECT_EQ(has(out, "PositionEstimator::prepare:: Xref and PPref, observed satellites changed\n"),
            c.expectedCase == 1);
        // A slip on the new pivot affects every differenced ambiguity, so the reference then
        // re-initialises no satellite at all. In the last case PRN 3 slips together with pivot 19
        // and still keeps its carried rows.
        const bool pivotSlip = std::find(c.slips.begin(), c.slips.end(), c.pivot) != c.slips.end();
        EXPECT_EQ(has(out, "PositionEstimator::prepare::Pivot PRN Cycle Slip Occured\n"), pivotSlip);
        t.expectReference(c.pivot);
    }
}

TEST(PositionEstimatorTransition, UnchangedEpochCopiesThePreviousArraysExactly)
{
    Transition t({ 2, 5, 9, 14, 21, 29 }, 14, { 2, 5, 9, 14, 21, 29 }, 14);
    ASSERT_TRUE(t.run(14));
    EXPECT_EQ(t.pe.m_results.transitionCase, 3);
    // Compared bit for bit, unlike the 1e-9 of the table test: with the same satellites and pivot
    // no arithmetic may touch the values.
    EXPECT_TRUE(t.Xref.isequal(t.pe.m_prevX));
    EXPECT_TRUE(t.PPref.isequal(t.pe.m_prevPP));
    EXPECT_FALSE(t.pe.m_results.initialised); // only the least-squares start sets it
}

TEST(PositionEstimatorTransition, FirstEpochStartsFromLeastSquaresWithoutSlipStep)
{
    // After construction, a solver reset or a declined update.
    Transition t({ 3, 7, 12 }, 12, { 3, 7, 12, 19 }, 19);
    t.pe.m_prevValid = false;
    // A leftover value from an earlier epoch, which the least-squares start must replace by -1.
    t.pe.m_results.transitionCase = 2;
    t.slip(7);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(t.run(19));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(t.pe.m_results.transitionCase, -1);
    EXPECT_TRUE(t.pe.m_results.initialised);
    EXPECT_TRUE(t.Xref.isequal(t.neq.x));
    ASSERT_EQ(t.PPref.size(), t.neq.Q.size());
    for (int i = 0; i < t.PPref.size(); ++i)
        EXPECT_EQ(t.PPref[i], 4.0 * t.neq.Q[i]); // exactly: a power of two
}

TEST(PositionEstimatorTransition, NullDetectorSkipsTheSlipStep)
{
    Transition t({ 3, 7, 12, 19 }, 12, { 3, 7, 12, 19 }, 12);
    t.slip(7);
    ASSERT_TRUE(t.run(12, false));
    // Satellites and pivot are unchanged, so with the slip of PRN 7 unseen the result has to be
    // the plain copy of the previous arrays.
    EXPECT_TRUE(t.Xref.isequal(t.pe.m_prevX));
    EXPECT_TRUE(t.PPref.isequal(t.pe.m_prevPP));
}

TEST(PositionEstimatorTransition, SlipReinitialisesOnlyTheSatellitesRows)
{
    // Rows of PRN 7: its ionosphere and both ambiguities; only their mutual
    // block comes from least squares, the rest stays carried.
    Transition t({ 3, 7, 12, 19 }, 12, { 3, 7, 12, 19 }, 12);
    t.slip(7);
    ASSERT_TRUE(t.run(12));
    const ndarray<int>& d = t.zd.stateVectorDescription;
    const int n = d.size(0);
    for (int i = 0; i < n; ++i) {
        // Four satellites give 17 rows; those of PRN 7 are 8 (ionosphere), 12 (L1 ambiguity) and
        // 15 (L2 ambiguity). Both epochs share one layout, so row i here is also row i of the
        // previous arrays.
        const bool ri = d(i, 3) == 7;
        EXPECT_EQ(t.Xref[i], ri ? t.neq.x[i] : t.pe.m_prevX[i]) << i;
        for (int j = 0; j < n; ++j) {
            const bool rj = d(j, 3) == 7;
            // Both indices must belong to PRN 7. An element such as (8, 0), its ionosphere against
            // a position state, keeps the previous covariance.
            EXPECT_EQ(t.PPref(i, j), ri && rj ? 4.0 * t.neq.Q(i, j) : t.pe.m_prevPP(i, j)) << i << "," << j;
        }
    }
}

// An old pivot that sets is carried over when no satellite rises, as the table above shows. In (a)
// PRN 30 rises in the same epoch and prepare must refuse. In (b) the new pivot has no previous
// ambiguity, so nothing can be re-differenced against it.
TEST(PositionEstimatorTransition, InconsistentTransitionsFailAndKeepTheCase)
{
    struct Case : Change {
        const char* line;
        const char* notice; // on standard output before the failure, or ""
    };
    const Case cases[] = {
        { "(a) old pivot lost while a satellite rises", { 3, 7, 12, 19, 25 }, 12, { 3, 7, 19, 25, 30 }, 19,
            "PositionEstimator::prepare:: Case 0: Prev. Pivot Lost and New Sats.\n",
            "PositionEstimator::prepare:: WARN!!! not verfied (1)\n" },
        { "(b) new pivot rose this epoch", { 3, 7, 12, 19, 25 }, 12, { 3, 7, 12, 19, 25, 30 }, 30,
            "PositionEstimator::prepare:: Case 0: Current Pivot Satellite is unobserved for previous epoch "
            "and "
            "New Sats\n",
            "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Transition t(c.prev, c.prevPivot, c.cur, c.pivot);
        // Preset to a value this transition could not produce, since both satellites and pivot
        // change. Finding 3 afterwards shows that a failed prepare left the case alone.
        t.pe.m_results.transitionCase = 3;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(t.run(c.pivot));
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(t.pe.m_results.transitionCase, 3);
        // The whole error stream is compared, so the specific line must come first, the common one
        // second, and nothing else may be printed.
        EXPECT_EQ(err,
            std::string(c.line)
                + "    CRITICAL Error in pivot/prn transfer: "
                  "Intersect of current epoch StateVectorDescription is malfunctioning...\n");
        EXPECT_EQ(out, c.notice);
    }
}

TEST(PositionEstimatorTransition, StateMatchingHelper)
{
    PositionEstimator pe;
    const ndarray<int> prev = describe({ 3, 7, 12, 19 }, 12);
    // PRN 7 sets and PRN 25 rises under the same pivot, which gives one unmatched satellite on
    // each side while both descriptions keep 17 rows.
    const ndarray<int> cur = describe({ 3, 12, 19, 25 }, 12);
    ndarray<bool> T, newStates, keptStates;

    // Both present: T marks the matches, newStates the current rows without
    // a previous counterpart, keptStates the previous rows still present.
    EXPECT_FALSE(pe.calculateUTM<bool>(cur, prev, T, newStates, keptStates));
    ASSERT_EQ(T.size(0), cur.size(0));
    ASSERT_EQ(T.size(1), prev.size(0));
    ASSERT_EQ(newStates.size(), cur.size(0));
    ASSERT_EQ(keptStates.size(), prev.size(0));
    for (int i = 0; i < cur.size(0); ++i) {
        int ones = 0;
        for (int j = 0; j < prev.size(0); ++j) {
            // States match by kind and PRN, not by row or satellite position: PRN 12 is at
            // position 2 in prev and 1 in cur and must still be found.
            const bool same = cur(i, 1) == prev(j, 1) && cur(i, 3) == prev(j, 3);
            EXPECT_EQ(T(i, j), same) << i << "," << j;
            ones += T(i, j);
        }
        EXPECT_EQ(newStates[i], cur(i, 3) == 25) << i;
        // A current state has at most one previous counterpart. The three rows of PRN 25 have
        // none, and every other row has exactly one.
        EXPECT_EQ(ones, cur(i, 3) == 25 ? 0 : 1) << i;
    }
    for (int j = 0; j < prev.size(0); ++j)
        EXPECT_EQ(keptStates[j], prev(j, 3) != 7) << j;
    // Kept for the comparison with the member form at the end, because T serves as output of the
    // calls in between.
    ndarray<bool> matched;
    matched.reset(T);

    // The double form holds 1.0 where the bool form holds true.
    ndarray<double> Td;
    pe.calculateUTM<double>(cur, prev, Td, newStates, keptStates);
    for (int i = 0; i < T.size(0); ++i)
        for (int j = 0; j < T.size(1); ++j)
            EXPECT_EQ(Td(i, j), T(i, j) ? 1.0 : 0.0);

    // No previous states: everything is new, keptStates untouched, true.
    keptStates.reset(1, 1);
    // A 1 x 1 array has a size that no description here would give, so finding it unchanged shows
    // that the call did not resize it.
    keptStates[0] = false;
    EXPECT_TRUE(pe.calculateUTM<bool>(cur, ndarray<int>(), T, newStates, keptStates));
    EXPECT_EQ(T.size(0), cur.size(0));
    EXPECT_EQ(T.size(1), 0);
    ASSERT_EQ(newStates.size(), cur.size(0));
    for (int i = 0; i < newStates.size(); ++i)
        EXPECT_TRUE(newStates[i]);
    EXPECT_EQ(keptStates.size(), 1);

    // No current states: every previous state is reported kept, false.
    EXPECT_FALSE(pe.calculateUTM<bool>(ndarray<int>(), prev, T, newStates, keptStates));
    EXPECT_EQ(T.size(0), 0);
    ASSERT_EQ(keptStates.size(), prev.size(0));
    for (int j = 0; j < keptStates.size(); ++j)
        EXPECT_TRUE(keptStates[j]);

    // The member form reads the estimator's two descriptions.
    ZeroDifferencer::results_t zd;
    // The current description is reached through m_resultZD and the previous one is the
    // estimator's own member. Exchanging them would transpose the pattern.
    zd.stateVectorDescription.reset(cur);
    pe.m_resultZD = &zd;
    pe.m_prevStateVectorDescription.reset(prev);
    ndarray<bool> T2;
    pe.calculateUTM<bool>(T2, newStates, keptStates);
    EXPECT_TRUE(T2.isequal(matched));
}

TEST(PositionEstimatorTransition, PivotTransformationEntries)
{
    // Pivot 12 -> 19 over {3, 12, 19}; b and c weigh the phase biases.
    PositionEstimator pe;
    ZeroDifferencer::results_t zd;
    zd.stateVectorDescription = describe({ 3, 12, 19 }, 19);
    pe.m_prevStateVectorDescription = describe({ 3, 12, 19 }, 12);
    pe.m_prevPivotPRN = 12;
    pe.m_resultZD = &zd;
    const ndarray<int>& cur = zd.stateVectorDescription;
    const ndarray<int>& prev = pe.m_prevStateVectorDescription;
    // Returns -1 when the state does not exist, as for the ambiguities of PRN 12, the old pivot.
    // The result is cast to an unsigned index below, so callers must ask only for rows that exist.
    auto prevRow = [&](int kind, int prn) {
        for (int j = 0; j < prev.size(0); ++j)
            if (prev(j, 1) == kind && prev(j, 3) == prn) return j;
        return -1;
    };
    ndarray<double> T;
    // The weights 0.5 and -2.0 differ from every other entry, so a weight in the wrong place or
    // swapped between L1 and L2 shows up. Both are exact in binary, which allows EXPECT_EQ.
    pe.calculatePTMESTv2<double>(T, 19, 0.5, -2.0);
    ndarray<int> Ti;
    pe.calculatePTMESTv2<int>(Ti, 19, 1, 1);
    ASSERT_EQ(T.size(0), cur.size(0));
    ASSERT_EQ(T.size(1), prev.size(0));
    for (int i = 0; i < cur.size(0); ++i) {
        std::vector<double> expect(static_cast<size_t>(prev.size(0)), 0.0);
        const int k = cur(i, 1), p = cur(i, 3);
        if (k == STATE_AMBIGUITY_L1 || k == STATE_AMBIGUITY_L2) {
            // The new difference is (N_p - N_12) - (N_19 - N_12). With N_3 = 10, N_12 = 4 and N_19
            // = 7 the old states are 6 and 3, and PRN 3 becomes 6 - 3 = 3, which is 10 - 7.
            expect[static_cast<size_t>(prevRow(k, 19))] = -1;
            // The old pivot was the datum and has no previous row, so its new ambiguity is just
            // the negated one of PRN 19: -3 in the numbers above, which is 4 - 7.
            if (p != 12) expect[static_cast<size_t>(prevRow(k, p))] = 1;
        } else if (k == STATE_RCVPHASEBIAS_L1) {
            expect[static_cast<size_t>(prevRow(k, 0))] = 1;
            // The bias state contains the pivot's ambiguity, so moving the pivot adds N_19 - N_12
            // to it, here scaled by the weight.
            expect[static_cast<size_t>(prevRow(STATE_AMBIGUITY_L1, 19))] = 0.5;
        } else if (k == STATE_RCVPHASEBIAS_L2) {
            expect[static_cast<size_t>(prevRow(k, 0))] = 1;
            expect[static_cast<size_t>(prevRow(STATE_AMBIGUITY_L2, 19))] = -2.0;
        } else {
            expect[static_cast<size_t>(prevRow(k, p))] = 1;
        }
        for (int j = 0; j < prev.size(0); ++j) {
            EXPECT_EQ(T(i, j), expect[static_cast<size_t>(j)]) << i << "," << j;
            const double ei = expect[static_cast<size_t>(j)];
            // The integer matrix was built with both weights 1, so the two weighted entries are
            // expected as 1 and the others unchanged.
            EXPECT_EQ(Ti(i, j), ei == 0.5 || ei == -2.0 ? 1 : static_cast<int>(ei)) << i << "," << j;
        }
    }

    // Masked: only the masked rows of both descriptions take part.
    ndarray<bool> prevMask(prev.size(0), 1), curMask(cur.size(0), 1);
    // PRN 3 is a pivot in neither epoch, so masking it removes three rows from each description:
    // 14 - 3 = 11.
    for (int j = 0; j < prev.size(0); ++j)
        prevMask[j] = prev(j, 3) != 3;
    for (int i = 0; i < cur.size(0); ++i)
        curMask[i] = cur(i, 3) != 3;
    ndarray<int> Tm;
    // The previous mask comes first, then the current one. Both are bool arrays of the same length
    // here, so nothing would reject them in the wrong order.
    pe.calculatePTMESTv2<int>(Tm, 19, 1, 1, prevMask, curMask);
    ASSERT_EQ(Tm.size(0), cur.size(0) - 3); // ionosphere and two ambiguities of PRN 3
    ASSERT_EQ(Tm.size(1), prev.size(0) - 3);
    // im and jm count only the rows and columns that are masked in, and so locate in the reduced
    // matrix the element that is (i, j) in the full one.
    for (int i = 0, im = 0; i < cur.size(0); ++i) {
        if (!curMask[i]) continue;
        for (int j = 0, jm = 0; j < prev.size(0); ++j) {
            if (!prevMask[j]) continue;
            EXPECT_EQ(Tm(im, jm), Ti(i, j)) << i << "," << j;
            ++jm;
        }
        ++im;
    }
}

TEST(PositionEstimatorTransitionDeath, IncompleteStateVectorIsAnAssertion)
{
    // An L1 ambiguity without its L2 partner breaks the dimension rule.
    PositionEstimator pe;
    ZeroDifferencer::results_t zd;
    zd.stateVectorDescription = describe({ 3, 12 }, 12);
    pe.m_prevStateVectorDescription = describe({ 3, 12 }, 12);
    ndarray<int>& d = zd.stateVectorDescription;
    // The description keeps its 11 rows but now holds three ionosphere states, one L1 ambiguity
    // and no L2 ambiguity. Only the current description is altered; the previous one stays
    // complete.
    d(d.size(0) - 1, 1) = STATE_IONO; // the L2 ambiguity becomes a second ionosphere state
    pe.m_resultZD = &zd;
    ndarray<int> T;
    // The statement runs in a child process, so the abort does not end the test program; the text
    // is matched against what the child writes to standard error.
    EXPECT_DEATH(pe.calculatePTMESTv2<int>(T, 3, 1, 1), "State vector dimension is not complete");
}

TEST(PositionEstimatorTransition, OlderPositionalFormAgreesOnItsOwnLayout)
{
    // Invariant states first, then the phase biases, then the ambiguities:
    // there the positional transformation equals the one by state identity.
    auto layout = [](const std::vector<int>& prns, int pivot) {
        // For four satellites the rows of describe are taken in the order 0-4, 7-10, 5, 6, 11-16.
        // Both epochs go through the same reordering, which the positional form relies on.
        ndarray<int> z = describe(prns, pivot);
        // move the two phase-bias rows (5, 6) behind the ionosphere rows
        const int n = z.size(0), nIono = static_cast<int>(prns.size());
        ndarray<int> d(n, 6);
        std::vector<int> order;
        for (int r = 0; r < 5; ++r)
            order.push_back(r);
        for (int r = 7; r < 7 + nIono; ++r)
            order.push_back(r);
        order.push_back(5);
        order.push_back(6);
        for (int r = 7 + nIono; r < n; ++r)
            order.push_back(r);
        // Whole rows are copied, column 0 included, so that column keeps the row number from
        // describe: the new row 5 carries a 7 there.
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < 6; ++c)
                d(r, c) = z(order[static_cast<size_t>(r)], c);
        return d;
    };
    PositionEstimator pe;
    ZeroDifferencer::results_t zd;
    zd.stateVectorDescription = layout({ 4, 9, 16, 23 }, 16);
    pe.m_prevStateVectorDescription = layout({ 4, 9, 16, 23 }, 9);
    pe.m_prevPivotPRN = 9;
    pe.m_resultZD = &zd;
    ndarray<double> byState, byPosition;
    pe.calculatePTMESTv2<double>(byState, 16, 1.0, 1.0);
    // The last argument is 1 here and 2 in the integer call below; the same matrix is expected
    // from both.
    pe.calculatePTM<double>(byPosition, 16, 1.0, 1.0, 1);
    EXPECT_TRUE(byPosition.isequal(byState));
    ndarray<int> byPositionInt;
    pe.calculatePTM<int>(byPositionInt, 16, 1, 1, 2);
    ASSERT_EQ(byPositionInt.size(0), byState.size(0));
    ASSERT_EQ(byPositionInt.size(1), byState.size(1));
    // With unit weights the entries are only -1, 0 and 1, so the cast to int loses nothing.
    for (int i = 0; i < byState.size(0); ++i)
        for (int j = 0; j < byState.size(1); ++j)
            EXPECT_EQ(byPositionInt(i, j), static_cast<int>(byState(i, j)));
    // All rows masked in: the masked form gives the same matrix.
    ndarray<bool> all(zd.stateVectorDescription.size(0), 1),
        allPrev(pe.m_prevStateVectorDescription.size(0), 1);
    all.fill(true);
    allPrev.fill(true);
    ndarray<double> masked;
    pe.calculatePTM<double>(masked, 16, 1.0, 1.0, allPrev, all, 1);
    EXPECT_TRUE(masked.isequal(byState));
}

TEST(PositionEstimatorTransition, PivotChangeOnSimulatorTruth)
{
    // Ambiguities single-differenced against the old pivot (N_j - N_p0) and
    // phase biases holding the old pivot's ambiguity (b + N_p0): after the
    // change they must read N_j - N_a and b + N_a, integers exactly.
    using namespace kerlon::test::sim;
    Scenario sc = Scenario::parse("start 2021-04-28 19:00:00\nduration 2\nnoise off\nmask 15\n");
    sc.navPath = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n";
    Simulator sim(sc);
    const Epoch& e = sim.epochs().at(0);
    // The test takes the second and fourth satellites as pivots and removes one in the second
    // pass; six satellites leave at least five for it.
    ASSERT_GE(e.sats.size(), 6u);
    std::vector<int> prns;
    long long N[2][MAXGPS] = {};
    for (const SatEpoch& s : e.sats) {
        prns.push_back(s.prn);
        N[0][s.prn - 1] = s.N1;
        N[1][s.prn - 1] = s.N2;
    }
    // describe needs ascending PRNs, and sorting also makes the choice of the two pivots by
    // position repeatable.
    std::sort(prns.begin(), prns.end());
    const long long bias[2] = { 123, -77 }; // receiver terms in cycles (whole, to compare exactly)

    for (const bool lostPivot : { false, true }) {
        SCOPED_TRACE(lostPivot ? "old pivot sets" : "same satellites");
        const int p0 = prns[1], a = prns[3];
        std::vector<int> cur = prns;
        // Position 1 is p0, so exactly the old pivot disappears while the new pivot stays observed
        // in both epochs.
        if (lostPivot) cur.erase(cur.begin() + 1);
        ZeroDifferencer::results_t zd;
        NEQSolver::results_t neq;
        PositionEstimator pe;
        pe.m_prevStateVectorDescription = describe(prns, p0);
        pe.m_prevPivotPRN = p0;
        pe.m_prevValid = true;
        const ndarray<int>& pd = pe.m_prevStateVectorDescription;
        const int n0 = pd.size(0);
        pe.m_prevX.reset(n0, 1);
        pe.m_prevPP.reset(n0, n0);
        for (int r = 0; r < n0; ++r) {
            const int k = pd(r, 1), p = pd(r, 3);
            // 0 selects L1 and 1 selects L2. Receiver and ionosphere rows also get 0, but do not
            // use it.
            const int f = k == STATE_AMBIGUITY_L2 || k == STATE_RCVPHASEBIAS_L2;
            if (k == STATE_AMBIGUITY_L1 || k == STATE_AMBIGUITY_L2)
                pe.m_prevX[r] = static_cast<double>(N[f][p - 1] - N[f][p0 - 1]);
            else if (k == STATE_RCVPHASEBIAS_L1 || k == STATE_RCVPHASEBIAS_L2)
                pe.m_prevX[r] = static_cast<double>(bias[f] + N[f][p0 - 1]);
            else
                pe.m_prevX[r] = 0.25 * r;
            pe.m_prevPP(r, r) = 1.0;
        }
        zd.stateVectorDescription = describe(cur, a);
        const int n = zd.stateVectorDescription.size(0);
        // Only the dimensions count: every current satellite was observed before and no detector
        // is passed, so no row is taken from least squares.
        neq.x.reset(n, 1);
        neq.Q.reset(n, n);
        pe.m_resultZD = &zd;
        pe.m_resultNEQ = &neq;
        ndarray<double> Xref, PPref;
        ASSERT_TRUE(pe.prepare(a, Xref, PPref, nullptr));
        EXPECT_EQ(pe.m_results.transitionCase, lostPivot ? 0 : 2);
        const ndarray<int>& d = zd.stateVectorDescription;
        int ambiguities = 0;
        for (int r = 0; r < n; ++r) {
            const int k = d(r, 1), p = d(r, 3);
            const int f = k == STATE_AMBIGUITY_L2 || k == STATE_RCVPHASEBIAS_L2;
            if (k == STATE_AMBIGUITY_L1 || k == STATE_AMBIGUITY_L2) {
                // Exact equality holds because whole numbers of this size are exact in a double,
                // as are their differences. With N_p0 = 5, N_a = 9 and N_j = 20 the old states are
                // 15 and 4, and the new one is 15 - 4 = 11 = 20 - 9.
                EXPECT_EQ(Xref[r], static_cast<double>(N[f][p - 1] - N[f][a - 1])) << "PRN " << p;
                ++ambiguities;
            } else if (k == STATE_RCVPHASEBIAS_L1 || k == STATE_RCVPHASEBIAS_L2) {
                // With the same numbers and a receiver term of 123, the old state 128 gains N_a -
                // N_p0 = 4 and becomes 132 = 123 + 9.
                EXPECT_EQ(Xref[r], static_cast<double>(bias[f] + N[f][a - 1]));
            }
        }
        // Makes sure that the loop really met both ambiguities of each satellite but the pivot: 10
        // rows for six satellites, 8 once the old pivot has set.
        EXPECT_EQ(ambiguities, 2 * (static_cast<int>(cur.size()) - 1));
    }
}
