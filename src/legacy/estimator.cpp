// Position estimator of the legacy engine: state transition across pivot and
// satellite changes, filter epoch and ambiguity fixing.
#include "solution_rev1/estimator.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <vector>

#include "quorra/la/lstsq.h"

namespace pnt {
namespace v1 {

namespace {

// Carries a Kalman filter state from one epoch to the next when the satellites or the pivot
// change, then tries to fix the ambiguities. process() runs the epoch: prepare() maps the filter's
// last prediction onto the current state description with sign matrices, the filter updates and
// predicts again, and Lambda works on the ambiguity block. Stored between epochs are the previous
// description and pivot, which must describe the rows of the filter's prediction. States without a
// usable history are taken from the normal equations with enlarged covariance.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
// Sizes the PRN lists in prepare() and bounds its loop over the detector, which reads m_status at
// indices 0 to 31, so it cannot be raised without a status array of matching length.
constexpr int MAX_PRN = 32;

// Columns of a state description row.
constexpr int COL_KIND = 1;
constexpr int COL_PRN = 3;

// Sign of a transition entry: +1, -1 or 0.
inline int signOf(bool v) { return v ? 1 : 0; }
inline int signOf(int v) { return (v > 0) - (v < 0); }
// A NaN yields 0, since both comparisons are false, so such an entry acts like a structural zero
// in the sign products.
inline int signOf(double v) { return (v > 0) - (v < 0); }

// True for the states whose meaning depends on the pivot. A pivot change mixes these through the
// pivot's ambiguity, while the other kinds pass through buildPTM() with a plain 1 on the diagonal.
bool isVariantKind(int kind)
{
    return kind == STATE_RCVPHASEBIAS_L1 || kind == STATE_RCVPHASEBIAS_L2 || kind == STATE_AMBIGUITY_L1
        || kind == STATE_AMBIGUITY_L2;
}

bool sameState(const ndarray<int>& a, int i, const ndarray<int>& b, int j)
{
    // Column 0 is left out of the comparison, so rows that differ there still count as the same
    // state.
    return a(i, 1) == b(j, 1) && a(i, 2) == b(j, 2) && a(i, 3) == b(j, 3);
}

// Rows of a description selected by a mask (all rows without one).
std::vector<int> selectedRows(const ndarray<int>& desc, const ndarray<bool>* mask)
{
    // Indices come out in ascending order, which keeps the state order that buildPTM() depends on.
    std::vector<int> rows;
    const int n = desc.size(0);
    for (int i = 0; i < n; ++i)
        if (!mask || (*mask)[i]) rows.push_back(i);
    return rows;
}

bool contains(const std::vector<int>& v, int value) { return std::find(v.begin(), v.end(), value) != v.end(); }

// Transition matrix core over the chosen rows of the two descriptions.
template <typename V>
void buildPTM(ndarray<V>& T, const ndarray<int>& cur, const std::vector<int>& curRows, const ndarray<int>& prev,
    const std::vector<int>& prevRows, int pivotPRN, V a, V b, char mode)
{
    // The matrix is laid out by position: niv invariant states, the L1 and L2 phase biases, the L1
    // ambiguities, then the L2 ambiguities. The descriptions must follow that order, because just
    // the counts and the L1 PRNs are read from them.
    int niv = 0, nr = 0, nc = 0;
    std::vector<int> curPrn, prevPrn;
    for (int r : curRows) {
        const int kind = cur(r, COL_KIND);
        if (!isVariantKind(kind)) ++niv;
        // L1 rows alone supply the satellite order; the L2 block is assumed to hold the same
        // satellites in the same order.
        if (kind == STATE_AMBIGUITY_L1) {
            ++nr;
            curPrn.push_back(cur(r, COL_PRN));
        }
    }
    for (int r : prevRows) {
        if (prev(r, COL_KIND) == STATE_AMBIGUITY_L1) {
            ++nc;
            prevPrn.push_back(prev(r, COL_PRN));
        }
    }
    // With 9 invariant states and 7 ambiguities per frequency this gives 9 + 2 + 14 = 25 rows.
    const int rows = niv + 2 + 2 * nr;
    // Mode 1 is the square case, where both sides hold equally many states; other modes let the
    // previous side have a different number of ambiguities.
    const int cols = mode == 1 ? rows : niv + 2 + 2 * nc;
    const int ncurrent = static_cast<int>(curRows.size());
    const int nprevious = static_cast<int>(prevRows.size());
    if (mode == 1) {
        QASSERT(ncurrent == nprevious && "Error!: Pivot satellite is changed while sat prns changed");
    }
    // Catches a missing phase bias or unequal L1 and L2 counts, either of which would shift the
    // fixed offsets used below.
    QASSERT(ncurrent == rows
        && "Error!: State vector dimension is not complete: check the number of invariant state and variant state");
    if (mode != 1) {
        QASSERT(nprevious == cols
            && "Error!: State vector dimension is not complete: check the number of invariant state and variant state");
    }
    // q is the position of the new pivot among the previous L1 ambiguities. Its column feeds the
    // bias and ambiguity rows, so without it there is no transition.
    const auto qi = std::find(prevPrn.begin(), prevPrn.end(), pivotPRN);
    QASSERT(qi != prevPrn.end() && "Error!: the new pivot has no ambiguity in the previous state");
    const int q = static_cast<int>(qi - prevPrn.begin());
    const int nb = mode == 1 ? nr : nc;

    // Just the non-zero entries are written from here on; the others rely on reset() leaving
    // zeros.
    T.reset(rows, cols);
    for (int k = 0; k < niv; ++k)
        T(k, k) = V(1);
    T(niv, niv) = V(1);
    T(niv + 1, niv + 1) = V(1);
    // Each bias takes up the old ambiguity of the new pivot: bias' = bias + a * N(q) on L1, and
    // the same with b on L2.
    T(niv, niv + 2 + q) = a;
    T(niv + 1, niv + 2 + q + nb) = b;
    // Re-differences against the new pivot: N'(i) = N(i) - N(q). Going from pivot 5 with
    // ambiguities 7, 9 to pivot 7 with 5, 9 gives N'(9) = N(9) - N(7) and N'(5) = -N(7).
    for (int i = 0; i < nr; ++i) {
        const int r = niv + 2 + i;
        T(r, niv + 2 + q) = V(-1);
        T(r + nr, niv + 2 + q + nb) = V(-1);
    }
    for (int i = 0; i < nr; ++i) {
        const auto li = std::find(prevPrn.begin(), prevPrn.end(), curPrn[i]);
        // The old pivot had no ambiguity of its own, so its row keeps just the -1. A newly risen
        // satellite gets the same row, which has no meaning for it; prepare() must replace that
        // state or leave it out beforehand.
        if (li == prevPrn.end()) continue;
        const int loc = static_cast<int>(li - prevPrn.begin());
        T(niv + 2 + i, niv + 2 + loc) = V(1);
        T(niv + 2 + i + nr, niv + 2 + loc + nb) = V(1);
    }
}

// Callers go on to read m_m and m_n directly, which requires a non-empty array that is not
// transposed.
void requireMatrix(const ndarray<int>& d)
{
    // clang-format off
    QASSERT(d.m_m>0 && d.m_n>0 && d.m_transposed==false);
    // clang-format on
}

} // namespace

// ---------------------------------------------------------------------------
// Sign products
// ---------------------------------------------------------------------------

template <typename S> void mmvsign(const ndarray<S>& s, const ndarray<double>& x, ndarray<double>& y)
{
    // Computes y = sign(S) x with additions and subtractions alone: signs (1, 0, -1) on x = (5, 9,
    // 2) give 3. Magnitudes in S are ignored. y must not share storage with x, which is still read
    // after the first y is written.
    const int rows = s.size(0), cols = s.size(1);
    // clang-format off
    QASSERT(y.m_size>=rows && x.m_size>=cols);
    // clang-format on
    for (int i = 0; i < rows; ++i) {
        double v = 0;
        for (int j = 0; j < cols; ++j) {
            // Columns with sign 0 are skipped rather than multiplied, so a NaN in x there does not
            // reach y. A row of zeros yields 0.
            const int sg = signOf(s(i, j));
            if (sg > 0)
                v += x[j];
            else if (sg < 0)
                v -= x[j];
        }
        y[i] = v;
    }
}

// Computes out = sign(S) Q sign(S)', the covariance that goes with mmvsign(). Magnitudes in S are
// ignored. out must not overlap Q, because rows of Q are read again after the first row of out is
// stored.
template <typename S> void quadsign(const ndarray<S>& s, const ndarray<double>& Q, ndarray<double>& out)
{
    // clang-format off
    QASSERT(s.m_transposed==false && Q.m_transposed==false && s.m_m>0 && s.m_n>0 && Q.m_m>0 && Q.m_n>0);
    QASSERT(out.m_m==s.m_m && out.m_n==s.m_m && Q.m_m==s.m_n && Q.m_n==s.m_n);
    // clang-format on
    const int rows = s.m_m, cols = s.m_n;
    // Signs of S once, row by row, with the non-zero columns of each row.
    std::vector<int> sign(static_cast<size_t>(rows) * cols);
    // Flat access to m_array takes the elements as contiguous and row by row, hence the check
    // against transposed input above.
    for (int i = 0; i < rows * cols; ++i)
        sign[i] = signOf(s.m_array[i]);
    std::vector<double> w(cols);
    for (int i = 0; i < rows; ++i) {
        // w = (row i of S) Q
        std::fill(w.begin(), w.end(), 0.0);
        for (int l = 0; l < cols; ++l) {
            const int sg = sign[static_cast<size_t>(i) * cols + l];
            if (sg == 0) continue;
            const double* q = Q.m_array + static_cast<size_t>(l) * cols;
            if (sg > 0)
                for (int k = 0; k < cols; ++k)
                    w[k] += q[k];
            else
                for (int k = 0; k < cols; ++k)
                    w[k] -= q[k];
        }
        // out(i, j) is w times the signs of row j. Both triangles are computed, so no symmetry of
        // Q is assumed.
        for (int j = 0; j < rows; ++j) {
            double v = 0;
            const int* sj = sign.data() + static_cast<size_t>(j) * cols;
            for (int k = 0; k < cols; ++k) {
                if (sj[k] > 0)
                    v += w[k];
                else if (sj[k] < 0)
                    v -= w[k];
            }
            out(i, j) = v;
        }
    }
}

// The template bodies live in this source file, so other translation units can link just the
// element types instantiated here.
template void mmvsign<bool>(const ndarray<bool>&, const ndarray<double>&, ndarray<double>&);
template void mmvsign<int>(const ndarray<int>&, const ndarray<double>&, ndarray<double>&);
template void mmvsign<double>(const ndarray<double>&, const ndarray<double>&, ndarray<double>&);
template void quadsign<bool>(const ndarray<bool>&, const ndarray<double>&, ndarray<double>&);
template void quadsign<int>(const ndarray<int>&, const ndarray<double>&, ndarray<double>&);
template void quadsign<double>(const ndarray<double>&, const ndarray<double>&, ndarray<double>&);

// ---------------------------------------------------------------------------
// Transition matrices
// ---------------------------------------------------------------------------

template <typename V> void PositionEstimator::calculatePTM(ndarray<V>& T, int pivotPRN, V a, V b, char mode)
{
    // Uses the full descriptions: rows follow the current epoch, columns the previous one as
    // stored at the end of process().
    QASSERT(m_resultZD);
    const ndarray<int>& cur = m_resultZD->stateVectorDescription;
    const ndarray<int>& prev = m_prevStateVectorDescription;
    buildPTM(T, cur, selectedRows(cur, nullptr), prev, selectedRows(prev, nullptr), pivotPRN, a, b, mode);
}

// Variant on masked rows. The matrix is indexed by position within the selection, so the state it
// multiplies must be reduced with the same previousRows mask, as prepare() does.
template <typename V>
void PositionEstimator::calculatePTM(ndarray<V>& T, int pivotPRN, V a, V b, const ndarray<bool>& previousRows,
    const ndarray<bool>& currentRows, char mode)
{
    QASSERT(m_resultZD);
    const ndarray<int>& cur = m_resultZD->stateVectorDescription;
    const ndarray<int>& prev = m_prevStateVectorDescription;
    buildPTM(T, cur, selectedRows(cur, &currentRows), prev, selectedRows(prev, &previousRows), pivotPRN, a, b,
        mode);
}

template <typename V> bool PositionEstimator::calculateUTM(ndarray<V>& U, ndarray<bool>& added, ndarray<bool>& kept)
{
    QASSERT(m_resultZD);
    return calculateUTM(m_resultZD->stateVectorDescription, m_prevStateVectorDescription, U, added, kept);
}

template <typename V>
bool PositionEstimator::calculateUTM(const ndarray<int>& to, const ndarray<int>& from, ndarray<V>& U,
    ndarray<bool>& added, ndarray<bool>& kept)
{
    requireMatrix(to);
    requireMatrix(from);
    const int nt = to.m_m, ns = from.m_m;
    // U is a selection matrix with a 1 where a state of "to" is found in "from". Rows flagged in
    // added stay zero, so the products give such a state value 0 and variance 0 until it is
    // initialised.
    U.reset(nt, ns);
    added.reset(nt, 1);
    kept.reset(ns, 1);
    for (int l = 0; l < nt; ++l) {
        int loc = -1;
        // The search stops at the first match, so a duplicate row in "from" would remain unmarked
        // in kept.
        for (int j = 0; j < ns && loc < 0; ++j)
            if (sameState(to, l, from, j)) loc = j;
        if (loc >= 0) {
            U(l, loc) = V(1);
            kept[loc] = true;
        } else {
            added[l] = true;
        }
    }
    // The result is a constant and carries no information; callers work with U, added and kept.
    return false;
}

template void PositionEstimator::calculatePTM<int>(ndarray<int>&, int, int, int, char);
template void PositionEstimator::calculatePTM<double>(ndarray<double>&, int, double, double, char);
template void PositionEstimator::calculatePTM<int>(
    ndarray<int>&, int, int, int, const ndarray<bool>&, const ndarray<bool>&, char);
template void PositionEstimator::calculatePTM<double>(
    ndarray<double>&, int, double, double, const ndarray<bool>&, const ndarray<bool>&, char);
template bool PositionEstimator::calculateUTM<bool>(ndarray<bool>&, ndarray<bool>&, ndarray<bool>&);
template bool PositionEstimator::calculateUTM<double>(ndarray<double>&, ndarray<bool>&, ndarray<bool>&);
template bool PositionEstimator::calculateUTM<bool>(
    const ndarray<int>&, const ndarray<int>&, ndarray<bool>&, ndarray<bool>&, ndarray<bool>&);
template bool PositionEstimator::calculateUTM<double>(
    const ndarray<int>&, const ndarray<int>&, ndarray<double>&, ndarray<bool>&, ndarray<bool>&);

// ---------------------------------------------------------------------------
// Transition of the prior
// ---------------------------------------------------------------------------

int PositionEstimator::satelliteList(const ndarray<int>& desc, int pivot, int* list)
{
    // One slot more than MAX_PRN lets the PRN serve as index directly, with slot 0 unused.
    bool present[MAX_PRN + 1] = {};
    const int n = desc.size(0);
    for (int i = 0; i < n; ++i) {
        const int p = desc(i, COL_PRN);
        // PRNs outside 1 to 32 are passed over, so such rows never add a satellite.
        if (p >= 1 && p <= MAX_PRN) present[p] = true;
    }
    // The pivot is added explicitly so that it counts as present even if no row carries its PRN.
    if (pivot >= 1 && pivot <= MAX_PRN) present[pivot] = true;
    int count = 0;
    // The list is ascending and free of duplicates, which lets prepare() compare two epochs with
    // std::equal. The caller's buffer needs room for MAX_PRN entries.
    for (int p = 1; p <= MAX_PRN; ++p)
        if (present[p]) list[count++] = p;
    return count;
}

// Replaces the flagged states with the normal-equation solution. Covariances between two flagged
// states come from there too, while those between a flagged and a carried state become 0, since
// the two estimates have different origins.
void PositionEstimator::initialiseFromNEQ(const std::vector<char>& flags, ndarray<double>& x, ndarray<double>& P) const
{
    const int n = x.m_size;
    const ndarray<double>& xN = m_resultNEQ->x;
    const ndarray<double>& QN = m_resultNEQ->Q;
    for (int i = 0; i < n; ++i) {
        if (!flags[i]) continue;
        x[i] = xN[i];
        for (int j = 0; j < n; ++j) {
            // The factor 4 on the variance doubles the standard deviation: Q = 0.25 becomes P = 1,
            // so sigma goes from 0.5 to 1.
            const double v = flags[j] ? 4.0 * QN(i, j) : 0.0;
            P(i, j) = v;
            P(j, i) = v;
        }
    }
}

// Builds the prior x, P for the current description. It picks one of four transitions depending on
// whether the satellite set and the pivot changed, then overwrites states that are new or slipped.
// Both m_resultZD and m_resultNEQ must already be set, and the filter's prediction must match the
// previous description.
void PositionEstimator::prepare(
    int pivotPRN, ndarray<double>& x, ndarray<double>& P, const CycleSlipDetector* detector)
{
    QASSERT(m_resultZD && m_resultNEQ);
    const ndarray<double>& xN = m_resultNEQ->x;
    const ndarray<double>& QN = m_resultNEQ->Q;
    const int n = xN.m_size;
    const ndarray<int>& cur = m_resultZD->stateVectorDescription;
    // clang-format off
    QASSERT(cur.size(0)==n && QN.m_m==n && QN.m_n==n);
    // clang-format on

    auto restart = [&]() {
        // Takes the whole state from the normal equations, with the same factor 4 as
        // initialiseFromNEQ(). Both callers return right after it, as no state is left for the
        // slip handling to reset.
        x.reset(n, 1);
        for (int i = 0; i < n; ++i)
            x[i] = xN[i];
        P.reset(n, n);
        for (int i = 0; i < n * n; ++i)
            P.m_array[i] = 4.0 * QN.m_array[i];
        m_initialized = true;
        m_results.transitionCase = -1;
    };
    if (!m_initialized) {
        restart();
        return;
    }

    x.reset(n, 1);
    // NaN makes a state that no branch below fills visible instead of letting it pass as 0.
    x.fill(NaN);
    P.reset(n, n);
    const KalmanFilter& kf = m_kalmanFilter;
    const ndarray<double>& xp = kf.m_xPredicted;
    const ndarray<double>& Pp = kf.m_PPredicted;

    int curList[MAX_PRN], prevList[MAX_PRN];
    const int ncur = satelliteList(cur, pivotPRN, curList);
    const int nprev = satelliteList(m_prevStateVectorDescription, m_prevPivotPRN, prevList);
    const bool equal = ncur == nprev && std::equal(curList, curList + ncur, prevList);
    const bool samePivot = pivotPRN == m_prevPivotPRN;

    // A new pivot must have had an ambiguity (as a non-pivot satellite) in
    // the previous state; otherwise nothing can be carried over.
    const bool pivotCarried = samePivot || std::find(prevList, prevList + nprev, pivotPRN) != prevList + nprev;
    // Checked before any transition, because buildPTM() has to find the new pivot among the
    // previous ambiguities.
    if (!pivotCarried) {
        std::cout << "PositionEstimator::prepare:: new pivot PRN " << pivotPRN
                  << " has no previous ambiguity; restarting from the normal equations" << std::endl;
        restart();
        return;
    }

    // Collects the states to be restarted, from new satellites and from slips, so that one call at
    // the end can treat them together.
    std::vector<char> addedFlags(n, 0);
    auto markAdded = [&](const ndarray<bool>& added) {
        for (int i = 0; i < n; ++i)
            addedFlags[i] = added[i] ? 1 : 0;
    };

    if (equal && samePivot) {
        // Nothing changed, so the prediction is taken row for row; the sizes must agree for that
        // to be possible.
        QASSERT(xp.m_size == n && Pp.m_size == n * n);
        for (int i = 0; i < n; ++i)
            x[i] = xp[i];
        for (int i = 0; i < n * n; ++i)
            P.m_array[i] = Pp.m_array[i];
        m_results.transitionCase = 3;
    } else if (equal) {
        ndarray<int> T;
        // Same satellites, new pivot: the old pivot gains an ambiguity and the new one loses its
        // own, so the counts match and the square mode 1 applies.
        calculatePTM<int>(T, pivotPRN, 1, 1, 1);
        mmvsign(T, xp, x);
        quadsign(T, Pp, P);
        m_results.transitionCase = 2;
    } else if (samePivot) {
        ndarray<bool> U, added, kept;
        // Same pivot, other satellites: surviving states are picked by the selection matrix, and
        // lost ones drop out because no row refers to them.
        calculateUTM<bool>(U, added, kept);
        mmvsign(U, xp, x);
        quadsign(U, Pp, P);
        markAdded(added);
        m_results.transitionCase = 1;
    } else {
        // Both changed. common, removed and addedPrn split the two lists, and whether the old
        // pivot is still present decides how the transition is made.
        std::vector<int> common, removed, addedPrn;
        for (int k = 0; k < nprev; ++k) {
            if (std::find(curList, curList + ncur, prevList[k]) != curList + ncur)
                common.push_back(prevList[k]);
            else
                removed.push_back(prevList[k]);
        }
        for (int k = 0; k < ncur; ++k)
            if (!contains(common, curList[k])) addedPrn.push_back(curList[k]);

        if (contains(removed, m_prevPivotPRN)) {
            ndarray<int> T;
            // The old pivot is gone, so no current ambiguity refers to it and the matrix may be
            // rectangular. From pivot 5 with ambiguities 7, 9, 12 to pivot 7 with 9, 12 it has
            // three ambiguity columns and two rows per frequency.
            calculatePTM<int>(T, pivotPRN, 1, 1, 2);
            mmvsign(T, xp, x);
            quadsign(T, Pp, P);
            if (!addedPrn.empty()) {
                std::cout << "PositionEstimator::prepare:: WARN!!! not verfied (1)" << std::endl;
                ndarray<bool> U, added, kept;
                // Needed just for its added flags: the transition above gave new satellites a bare
                // -N(q) row, which must be replaced from the normal equations.
                calculateUTM<bool>(U, added, kept);
                markAdded(added);
            }
        } else {
            // The old pivot is still observed and now needs an ambiguity. Dropping the removed
            // satellites from the previous rows and the new ones from the current rows leaves
            // equal counts, so mode 1 fits. From pivot 5 with 7, 9, 12 to pivot 7 with 5, 9, 14,
            // the ambiguities left are 7, 9 and 5, 9.
            const ndarray<int>& prev = m_prevStateVectorDescription;
            const int np = prev.size(0);
            ndarray<bool> previousRows(np, 1), currentRows(n, 1);
            // Rows whose PRN lies outside 1 to 32 are kept, as such values never enter the removed
            // list.
            for (int i = 0; i < np; ++i)
                previousRows[i] = !contains(removed, prev(i, COL_PRN));
            for (int i = 0; i < n; ++i)
                currentRows[i] = !contains(addedPrn, cur(i, COL_PRN));
            ndarray<int> T;
            calculatePTM<int>(T, pivotPRN, 1, 1, previousRows, currentRows, 1);

            // The prediction reduced to the selected previous rows.
            const std::vector<int> keep = selectedRows(prev, &previousRows);
            const int nk = static_cast<int>(keep.size());
            ndarray<double> xr(nk, 1), Pr(nk, nk);
            for (int i = 0; i < nk; ++i) {
                xr[i] = xp[keep[i]];
                for (int j = 0; j < nk; ++j)
                    Pr(i, j) = Pp(keep[i], keep[j]);
            }
            if (addedPrn.empty()) {
                mmvsign(T, xr, x);
                quadsign(T, Pr, P);
            } else {
                std::cout << "PositionEstimator::prepare:: WARN!!! not verified (2)" << std::endl;
                const int nt = T.m_m;
                // Two steps are needed here: the pivot change on the reduced state into xt and Pt,
                // then the spread of those rows into the full current description.
                ndarray<double> xt(nt, 1), Pt(nt, nt);
                mmvsign(T, xr, xt);
                quadsign(T, Pr, Pt);
                ndarray<int> reduced = cur.rows(currentRows);
                ndarray<bool> U, added, kept;
                calculateUTM<bool>(cur, reduced, U, added, kept);
                // Each reduced row must turn up again in the full description; otherwise a carried
                // state would be lost in the spread.
                bool all = true;
                for (int i = 0; i < kept.m_size; ++i)
                    all = all && kept[i];
                QASSERT(all
                    && "Error in pivot/prn transfer: Intersect of current epoch StateVectorDescription is "
                       "malfunctioning...");
                mmvsign(U, xt, x);
                quadsign(U, Pt, P);
                markAdded(added);
            }
        }
        m_results.transitionCase = 0;
    }

    // Cycle slips: the ambiguities of slipped satellites restart from the
    // normal equations, unless the pivot itself slipped.
    if (detector && detector->m_status) {
        std::vector<int> slipped;
        // The detector's status is indexed from 0, so PRN p is found at p - 1.
        for (int p = 1; p <= MAX_PRN; ++p)
            if (detector->m_status[p - 1] == SLIP_DETECTED) slipped.push_back(p);
        if (!slipped.empty()) {
            if (contains(slipped, pivotPRN)) {
                std::cout << "PositionEstimator::prepare::Pivot PRN Cycle Slip Occured" << std::endl;
            } else {
                // Flags each row carrying the slipped PRN, whatever its kind.
                for (int i = 0; i < n; ++i)
                    if (contains(slipped, cur(i, COL_PRN))) addedFlags[i] = 1;
            }
        }
    }

    // Has to come after the transition, which writes x and P as a whole and would undo the
    // restarted values.
    if (std::find(addedFlags.begin(), addedFlags.end(), 1) != addedFlags.end())
        initialiseFromNEQ(addedFlags, x, P);
}

// ---------------------------------------------------------------------------
// Tuning, filter epoch and fixing
// ---------------------------------------------------------------------------

void PositionEstimator::init()
{
    // Receiver phase biases (group 8) and ambiguities (group 10) are
    // constants: their values are arbitrary carrier-phase offsets of up to
    // 1e5 cycles or more, and a decay towards zero (exp(-1 s / 1 day) would
    // move them by several cycles each epoch) would corrupt every fix.
    static const double tau[KalmanFilter::GROUPS]
        = { 600, 600, 600, 10800, 5, 86400, 1, 86400, INF, 1800, INF, INF, INF, INF };
    // generate() squares these and adds the result once per prediction, independent of dt: 0.05 in
    // group 9 adds 0.0025. A sigma of 0 with an infinite tau leaves the state and its variance
    // unchanged by the prediction.
    static const double sigma[KalmanFilter::GROUPS]
        = { 10, 10, 10, 1e-6, 100, 1e-6, 10, 1, 1e-6, 0.05, 0, 0, 0, 0 };
    std::copy(tau, tau + KalmanFilter::GROUPS, m_options.tau);
    std::copy(sigma, sigma + KalmanFilter::GROUPS, m_options.sigma);
    m_kalmanFilter.configure(m_options.tau, m_options.sigma);
}

// Swaps in the caller's tuning without touching m_initialized, so a running filter continues from
// its current state.
void PositionEstimator::configure(const options_t& options)
{
    m_options = options;
    m_kalmanFilter.configure(m_options.tau, m_options.sigma);
    // Results expose the filter by pointer, so its contents change with the next epoch.
    m_results.filterState = &m_kalmanFilter;
}

// Runs one epoch. The status ends as 1 when the first Lambda run fixes, 2 when the second does,
// and 0 with a NaN xfix otherwise.
void PositionEstimator::process(const ZeroDifferencer::results_t* zd, const NEQSolver* neq, int pivotPRN,
    const CycleSlipDetector* detector, double dt)
{
    QASSERT(zd && neq);
    // prepare() and the transition methods read these members, so they are set before the call.
    m_resultZD = zd;
    m_resultNEQ = neq;
    const int nstates = zd->stateVectorDescription.size(0);

    // A NaN in z would enter the filter state and stay there: the epoch is
    // refused before anything changes.
    bool zNaN = false;
    for (int i = 0; i < zd->z.m_size; ++i)
        zNaN = zNaN || std::isnan(zd->z[i]);
    if (zNaN) {
        std::cout << "input observable vector Z has some nan values" << std::endl;
        m_results.xfix.reset(nstates, 1);
        m_results.xfix.fill(NaN);
        m_results.status = 0;
        // Returning here leaves the previous description, pivot and prediction as a matching set,
        // so the next good epoch connects to the last one filtered.
        return;
    }

    ndarray<double> x, P;
    prepare(pivotPRN, x, P, detector);

    bool negative = false;
    // A negative variance just produces a message and the epoch continues. A NaN on the diagonal
    // is not reported, since its comparison is false.
    for (int i = 0; i < P.m_m && i < P.m_n; ++i)
        negative = negative || P(i, i) < 0;
    if (negative) std::cout << "input observable vector PPref may be non positive" << std::endl;

    KalmanFilter::inputs_t in;
    // The filter updates first and predicts afterwards, so dt drives the prediction that the next
    // prepare() picks up, not the prior used now.
    in.dt = dt;
    in.H = &zd->H;
    in.R = &zd->R;
    in.x = &x;
    in.P = &P;
    in.z = &zd->z;
    in.stateVectorDescription = &zd->stateVectorDescription;
    m_kalmanFilter.process(&in);
    m_kalmanFilter.m_inputs = nullptr; // the inputs live on this stack frame only
    m_results.filterState = &m_kalmanFilter;

    // Ambiguity block: from the first ambiguity row to the end.
    const ndarray<int>& desc = zd->stateVectorDescription;
    int i0 = -1;
    for (int i = 0; i < nstates && i0 < 0; ++i) {
        const int kind = desc(i, COL_KIND);
        if (kind == STATE_AMBIGUITY_L1 || kind == STATE_AMBIGUITY_L2) i0 = i;
    }
    if (i0 < 0) i0 = 0;
    // Everything from the first ambiguity row on counts as ambiguity, so these states must come
    // last: 20 states with the first at row 12 give na = 8.
    const int na = nstates - i0;
    const ndarray<double>& xu = m_kalmanFilter.m_x;
    const ndarray<double>& Pu = m_kalmanFilter.m_P;
    // Working copies, because calculateFixedSolution() overwrites both arrays while the filter
    // must keep its float state.
    m_ahat.reset(na, 1);
    m_Qahat.reset(na, na);
    for (int i = 0; i < na; ++i) {
        m_ahat[i] = xu[i0 + i];
        for (int j = 0; j < na; ++j)
            m_Qahat(i, j) = Pu(i0 + i, i0 + j);
    }

    m_results.status = 0;
    m_lambda.method = 6;
    m_lambda.defaultConfigure();
    m_lambda.checkOptions();
    const bool decorrelated = m_lambda.process(m_ahat, m_Qahat);
    // The second attempt reuses the decorrelation of the first run, so it is made just when that
    // run succeeded but fixed nothing.
    if (m_lambda.fixedCount > 0 && decorrelated) {
        calculateFixedSolution(&m_lambda);
        m_results.status = 1;
    } else if (decorrelated) {
        // Partial fixing on the decorrelation of the run just made.
        m_lambda.method = 5;
        m_lambda.defaultConfigure();
        m_lambda.parse("REUSE", 1.0);
        m_lambda.checkOptions();
        if (m_lambda.process(m_ahat, m_Qahat) && m_lambda.fixedCount > 0) {
            calculateFixedSolution(&m_lambda);
            m_results.status = 2;
        }
    }
    // Clears the previous epoch's solution so that it cannot be mistaken for a fix of this one.
    if (m_results.status == 0) {
        m_results.xfix.reset(nstates, 1);
        m_results.xfix.fill(NaN);
    }

    // Description and pivot are stored together, after the filter has run, because they label the
    // rows of the new prediction for the next prepare().
    m_prevStateVectorDescription.reset(zd->stateVectorDescription);
    m_prevPivotPRN = pivotPRN;
}

// Conditions the other states on the fixed ambiguities: xfix = x - P(b, a) Q^-1 (ahat - acheck).
// It consumes m_ahat and m_Qahat, so process() must refill them before another call. The filter's
// own x and P stay float; the fix is not fed back.
void PositionEstimator::calculateFixedSolution(const Lambda::results_t* results)
{
    QASSERT(results);
    const ndarray<double>& x = m_kalmanFilter.m_x;
    const ndarray<double>& P = m_kalmanFilter.m_P;
    const int na = m_ahat.m_size;
    const int n = x.m_size;
    const int nb = n - na;
    // clang-format off
    QASSERT(results->candidates.m_m>=na && results->candidates.m_n>=1 && P.m_m==n);
    // clang-format on
    std::vector<double> acheck(na);
    // Column 0 of the candidates is the one applied; further columns are ignored.
    for (int j = 0; j < na; ++j)
        acheck[j] = results->candidates(j, 0);
    // From here on m_ahat holds the difference between float and fixed ambiguities.
    for (int j = 0; j < na; ++j)
        m_ahat[j] -= acheck[j];

    std::vector<double> w(na);
    // Solves Q w = ahat - acheck, which must happen before m_Qahat is reused below. With one
    // ambiguity, 3.2 fixed to 3 and Q = 0.04, w is 5.
    la::mldivide(m_Qahat.m_array, na, na, m_ahat.m_array, w.data(), 1, 'l');

    // m_Qahat becomes the P(b, a) block.
    m_Qahat.reset(nb, na);
    for (int i = 0; i < nb; ++i)
        for (int j = 0; j < na; ++j)
            m_Qahat(i, j) = P(i, nb + j);

    m_results.xfix.reset(n, 1);
    // Continuing that example, P(b, a) = 0.02 gives t = 0.1, so a state of 10 becomes 9.9.
    for (int k = 0; k < nb; ++k) {
        double t = 0;
        for (int j = 0; j < na; ++j)
            t += m_Qahat(k, j) * w[j];
        m_results.xfix[k] = x[k] - t;
    }
    // The ambiguities fill the tail of xfix, in the same row order as the state description.
    for (int j = 0; j < na; ++j)
        m_results.xfix[nb + j] = acheck[j];
}

} // namespace v1
} // namespace pnt
