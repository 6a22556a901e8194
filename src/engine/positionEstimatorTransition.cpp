// State transition of the position estimator: the previous epoch's state and
// covariance carried into the layout of the current state-vector description.
//
// Across epochs a state is identified by columns 1 to 3 of its description row
// (kind, 0, PRN). Carrier-phase ambiguities are single-differenced against the
// pivot satellite, and the receiver phase biases hold the pivot's ambiguity;
// a pivot change re-references both (calculatePTMESTv2). States without a
// previous counterpart (risen satellites, slipped satellites) start from the
// least-squares solution with its covariance inflated by INFLATION.
//
// Threads: runs on the solving thread inside the estimation epoch.
#include "engine/positionEstimator.h"

#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <vector>

#include "quorra/utils.h"
#include "solution_rev4/pnt.h"

namespace pnt {
namespace v2 {

namespace {

constexpr double INFLATION = 4.0; // variance scale of states taken from least squares
constexpr int COL_KIND = 1; // description columns
constexpr int COL_PRN = 3;

// Quiet NaN (0x7ff8000000000000): the placeholder of a state not yet set.
double quietNaN()
{
    const uint64_t bits = 0x7ff8000000000000ULL;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

int rowsOf(const ndarray<int>& d)
{
    return d.size(0);
}

// Rows a (of A) and b (of B) describe the same state: equal kind, column 2
// and PRN.
bool sameState(const ndarray<int>& A, int a, const ndarray<int>& B, int b)
{
    for (int c = 1; c <= 3; ++c)
        if (A(a, c) != B(b, c)) return false;
    return true;
}

// Ascending PRNs (1..32) that occur in column 3 of the description, together
// with the pivot; entries outside 1..32 are skipped.
std::vector<int> prnSet(int pivotPRN, const ndarray<int>& description)
{
    bool marked[MAXGPS] = {};
    if (pivotPRN >= 1 && pivotPRN <= MAXGPS) marked[pivotPRN - 1] = true;
    for (int r = 0; r < rowsOf(description); ++r) {
        const int p = description(r, COL_PRN);
        if (p >= 1 && p <= MAXGPS) marked[p - 1] = true;
    }
    std::vector<int> set;
    for (int i = 0; i < MAXGPS; ++i)
        if (marked[i]) set.push_back(i + 1);
    return set;
}

bool contains(const std::vector<int>& v, int value)
{
    for (int e : v)
        if (e == value) return true;
    return false;
}

// Xref = T x and PPref = T P T' into arrays already sized (rows of T x 1 and
// rows of T square). A T without columns (nothing carried) gives zeros.
template <typename S>
void carry(const ndarray<S>& T, const ndarray<double>& x, const ndarray<double>& P, ndarray<double>& Xref,
    ndarray<double>& PPref)
{
    if (T.size(0) == 0) return;
    if (T.size(1) == 0) {
        for (int i = 0; i < T.size(0); ++i)
            Xref[i] = 0.0;
        PPref.fill(0.0);
        return;
    }
    mmvsign(T, x, Xref);
    quadsign(T, P, PPref);
}

// States flagged in isNew start from the least-squares solution: value from
// x, covariance block 4 Q among themselves (their rows and columns against
// the other states stay as carried).
void initialiseFromLeastSquares(const ndarray<bool>& isNew, const NEQSolver::results_t& neq, int n,
    ndarray<double>& Xref, ndarray<double>& PPref)
{
    const int m = std::min(n, isNew.size());
    for (int i = 0; i < m; ++i) {
        if (!isNew[i]) continue;
        Xref[i] = neq.x[i];
        for (int j = 0; j < m; ++j)
            if (isNew[j]) PPref(i, j) = INFLATION * neq.Q(i, j);
    }
}

void reportTransferFailure(const char* line)
{
    std::cerr << line << std::endl;
    std::cerr
        << text::bold(text::red("    CRITICAL Error"))
        << " in pivot/prn transfer: Intersect of current epoch StateVectorDescription is malfunctioning..."
        << std::endl;
}

// Indices of the description's rows whose mask entry is set (every row
// without a mask); the mask holds one entry per row.
std::vector<int> maskedRows(const ndarray<int>& description, const ndarray<bool>* mask)
{
    const int rows = rowsOf(description);
    if (mask) QASSERT(mask->size() == rows && "one mask entry per description row");
    std::vector<int> out;
    for (int r = 0; r < rows; ++r)
        if (!mask || (*mask)[r]) out.push_back(r);
    return out;
}

// Pivot transformation between two descriptions, restricted to the rows
// whose mask entry is set (null mask: every row). a is the new pivot, p0 the
// previous one; b and c weigh the new pivot's old L1 and L2 ambiguity in the
// receiver phase biases.
template <typename E>
void pivotTransformation(const ndarray<int>& cur, const ndarray<bool>* curMask, const ndarray<int>& prev,
    const ndarray<bool>* prevMask, int a, int p0, E b, E c, ndarray<E>& T)
{
    const std::vector<int> curRows = maskedRows(cur, curMask);
    const std::vector<int> prevRows = maskedRows(prev, prevMask);

    int nivstate = 0, nPhaseBiasL1 = 0, nAmbiguityL1 = 0;
    for (int r : curRows) {
        const int k = cur(r, COL_KIND);
        if (k == STATE_RCVPHASEBIAS_L1)
            ++nPhaseBiasL1;
        else if (k == STATE_AMBIGUITY_L1)
            ++nAmbiguityL1;
        else if (k != STATE_RCVPHASEBIAS_L2 && k != STATE_AMBIGUITY_L2)
            ++nivstate;
    }
    const int nPTMpart = 2 * nPhaseBiasL1 + 2 * nAmbiguityL1;
    const int nCurrentStates = static_cast<int>(curRows.size());
    QASSERT(nCurrentStates == nivstate + nPTMpart 
        && "Error!: State vector dimension is not complete: check the number of invariant state and variant state");

    const int nPrev = static_cast<int>(prevRows.size());
    T.reset(nCurrentStates, nPrev);
    // Sets T(row, column) for every previous (masked) row describing (k, e, p).
    auto put = [&](int row, int k, int e, int p, E value) {
        for (int j = 0; j < nPrev; ++j) {
            const int s = prevRows[static_cast<size_t>(j)];
            if (prev(s, 1) == k && prev(s, 2) == e && prev(s, 3) == p) T(row, j) = value;
        }
    };
    for (int i = 0; i < nCurrentStates; ++i) {
        const int r = curRows[static_cast<size_t>(i)];
        const int k = cur(r, COL_KIND), e = cur(r, 2), p = cur(r, COL_PRN);
        switch (k) {
        case STATE_AMBIGUITY_L1:
        case STATE_AMBIGUITY_L2:
            put(i, k, e, a, E(-1));
            if (p != p0) put(i, k, e, p, E(1));
            break;
        case STATE_RCVPHASEBIAS_L1:
            put(i, k, e, 0, E(1));
            put(i, STATE_AMBIGUITY_L1, e, a, b);
            break;
        case STATE_RCVPHASEBIAS_L2:
            put(i, k, e, 0, E(1));
            put(i, STATE_AMBIGUITY_L2, e, a, c);
            break;
        default:
            put(i, k, e, p, E(1));
        }
    }
}

// The older pivot transformation by position (layout: invariant states, the
// L1 and L2 receiver phase biases, the L1 ambiguities, the L2 ambiguities).
template <typename E>
void positionalPivotTransformation(const ndarray<int>& cur, const ndarray<bool>* curMask,
    const ndarray<int>& prev, const ndarray<bool>* prevMask, int pivotPRN, E b, E c, int option,
    ndarray<E>& T)
{
    QASSERT((option == 1 || option == 2) && "calculatePTM: option 1 or 2");
    const std::vector<int> curRows = maskedRows(cur, curMask);
    const std::vector<int> prevRows = maskedRows(prev, prevMask);
    const int nCur = static_cast<int>(curRows.size()), nPrev = static_cast<int>(prevRows.size());
    int N = 0, K = 0;
    for (int r : curRows) {
        const int k = cur(r, COL_KIND);
        if (k == STATE_AMBIGUITY_L1)
            ++K;
        else if (k != STATE_RCVPHASEBIAS_L1 && k != STATE_RCVPHASEBIAS_L2 && k != STATE_AMBIGUITY_L2)
            ++N;
    }
    std::vector<int> prevAmbiguityPRN; // previous L1-ambiguity PRNs in row order
    for (int r : prevRows)
        if (prev(r, COL_KIND) == STATE_AMBIGUITY_L1) prevAmbiguityPRN.push_back(prev(r, COL_PRN));
    const int Kp = option == 1 ? K : static_cast<int>(prevAmbiguityPRN.size());
    QASSERT(nCur == N + 2 + 2 * K 
        && "Error!: State vector dimension is not complete: check the number of invariant state and variant state");
    if (option == 2)
        QASSERT(nPrev == N + 2 + 2 * Kp 
        && "Error!: State vector dimension is not complete: check the number of invariant state and variant state");
    if (option == 1) QASSERT(nCur == nPrev && "Error!: Pivot satellite is changed while sat prns changed");

    const int cols = N + 2 + 2 * Kp;
    T.reset(N + 2 + 2 * K, cols);
    for (int i = 0; i < N + 2; ++i)
        T(i, i) = E(1);
    int q = 0; // position of the new pivot among the previous L1 ambiguities
    for (size_t h = 0; h < prevAmbiguityPRN.size(); ++h)
        if (prevAmbiguityPRN[h] == pivotPRN) q = static_cast<int>(h);
    const bool havePrevious = !prevAmbiguityPRN.empty();
    // Columns past the previous layout (option 1 with a shorter previous list)
    // are never written.
    auto set = [&](int r, int col, E v) {
        if (col >= 0 && col < cols) T(r, col) = v;
    };
    if (havePrevious) {
        set(N, N + 2 + q, b);
        set(N + 1, N + 2 + Kp + q, c);
        for (int i = 0; i < K; ++i) {
            set(N + 2 + i, N + 2 + q, E(-1));
            set(N + 2 + K + i, N + 2 + Kp + q, E(-1));
        }
    }
    int i = 0; // current L1 ambiguity
    for (int r : curRows) {
        if (cur(r, COL_KIND) != STATE_AMBIGUITY_L1) continue;
        for (size_t h = 0; h < prevAmbiguityPRN.size(); ++h)
            if (prevAmbiguityPRN[h] == cur(r, COL_PRN)) {
                set(N + 2 + i, N + 2 + static_cast<int>(h), E(1));
                set(N + 2 + K + i, N + 2 + Kp + static_cast<int>(h), E(1));
            }
        ++i;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// State matching
// ---------------------------------------------------------------------------

template <typename E>
bool PositionEstimator::calculateUTM(const ndarray<int>& current, const ndarray<int>& previous, ndarray<E>& T,
    ndarray<bool>& newStates, ndarray<bool>& keptStates)
{
    const int m = rowsOf(current), mB = rowsOf(previous);
    T.reset(m, mB);
    if (mB == 0) {
        newStates.reset(m, 1);
        newStates.fill(true);
        return true;
    }
    if (m == 0) {
        newStates.reset(0, 1);
        keptStates.reset(mB, 1);
        keptStates.fill(true);
        return false;
    }
    newStates.reset(m, 1);
    keptStates.reset(mB, 1);
    for (int i = 0; i < m; ++i) {
        int found = -1;
        for (int j = 0; j < mB && found < 0; ++j)
            if (sameState(current, i, previous, j)) found = j;
        newStates[i] = found < 0;
        if (found >= 0) T(i, found) = E(1);
    }
    for (int j = 0; j < mB; ++j)
        for (int i = 0; i < m && !keptStates[j]; ++i)
            if (sameState(current, i, previous, j)) keptStates[j] = true;
    return false;
}

template <typename E>
bool PositionEstimator::calculateUTM(ndarray<E>& T, ndarray<bool>& newStates, ndarray<bool>& keptStates)
{
    QASSERT(m_resultZD);
    return calculateUTM(
        m_resultZD->stateVectorDescription, m_prevStateVectorDescription, T, newStates, keptStates);
}

// ---------------------------------------------------------------------------
// Pivot transformations
// ---------------------------------------------------------------------------

template <typename E> void PositionEstimator::calculatePTMESTv2(ndarray<E>& T, int pivotPRN, E b, E c)
{
    QASSERT(m_resultZD);
    pivotTransformation(m_resultZD->stateVectorDescription, nullptr, m_prevStateVectorDescription, nullptr,
        pivotPRN, m_prevPivotPRN, b, c, T);
}

template <typename E>
void PositionEstimator::calculatePTMESTv2(ndarray<E>& T, int pivotPRN, E b, E c,
    const ndarray<bool>& previousMask, const ndarray<bool>& currentMask)
{
    QASSERT(m_resultZD);
    pivotTransformation(m_resultZD->stateVectorDescription, &currentMask, m_prevStateVectorDescription,
        &previousMask, pivotPRN, m_prevPivotPRN, b, c, T);
}

template <typename E> void PositionEstimator::calculatePTM(ndarray<E>& T, int pivotPRN, E b, E c, int option)
{
    QASSERT(m_resultZD);
    positionalPivotTransformation(m_resultZD->stateVectorDescription, nullptr, m_prevStateVectorDescription,
        nullptr, pivotPRN, b, c, option, T);
}

template <typename E>
void PositionEstimator::calculatePTM(ndarray<E>& T, int pivotPRN, E b, E c, const ndarray<bool>& previousMask,
    const ndarray<bool>& currentMask, int option)
{
    QASSERT(m_resultZD);
    positionalPivotTransformation(m_resultZD->stateVectorDescription, &currentMask,
        m_prevStateVectorDescription, &previousMask, pivotPRN, b, c, option, T);
}

template bool PositionEstimator::calculateUTM<bool>(ndarray<bool>&, ndarray<bool>&, ndarray<bool>&);
template bool PositionEstimator::calculateUTM<double>(ndarray<double>&, ndarray<bool>&, ndarray<bool>&);
template bool PositionEstimator::calculateUTM<bool>(
    const ndarray<int>&, const ndarray<int>&, ndarray<bool>&, ndarray<bool>&, ndarray<bool>&);
template bool PositionEstimator::calculateUTM<double>(
    const ndarray<int>&, const ndarray<int>&, ndarray<double>&, ndarray<bool>&, ndarray<bool>&);
template void PositionEstimator::calculatePTMESTv2<int>(ndarray<int>&, int, int, int);
template void PositionEstimator::calculatePTMESTv2<double>(ndarray<double>&, int, double, double);
template void PositionEstimator::calculatePTMESTv2<int>(
    ndarray<int>&, int, int, int, const ndarray<bool>&, const ndarray<bool>&);
template void PositionEstimator::calculatePTMESTv2<double>(
    ndarray<double>&, int, double, double, const ndarray<bool>&, const ndarray<bool>&);
template void PositionEstimator::calculatePTM<int>(ndarray<int>&, int, int, int, int);
template void PositionEstimator::calculatePTM<double>(ndarray<double>&, int, double, double, int);
template void PositionEstimator::calculatePTM<int>(
    ndarray<int>&, int, int, int, const ndarray<bool>&, const ndarray<bool>&, int);
template void PositionEstimator::calculatePTM<double>(
    ndarray<double>&, int, double, double, const ndarray<bool>&, const ndarray<bool>&, int);

// ---------------------------------------------------------------------------
// prepare
// ---------------------------------------------------------------------------

bool PositionEstimator::prepare(
    int pivotPRN, ndarray<double>& Xref, ndarray<double>& PPref, const CycleSlipDetector* cs)
{
    QASSERT(m_resultZD && m_resultNEQ);
    const NEQSolver::results_t& neq = *m_resultNEQ;
    const ndarray<int>& current = m_resultZD->stateVectorDescription;

    // First epoch, or after a reset: the least-squares solution.
    if (!m_prevValid) {
        Xref.reset(neq.x);
        PPref.reset(neq.Q);
        for (int i = 0; i < PPref.size(); ++i)
            PPref[i] *= INFLATION;
        m_results.initialised = true;
        m_results.transitionCase = -1;
        return true;
    }

    const int n = neq.x.length();
    Xref.reset(n, 1);
    Xref.fill(quietNaN());
    PPref.reset(n, n);

    const std::vector<int> S = prnSet(pivotPRN, current);
    const std::vector<int> S0 = prnSet(m_prevPivotPRN, m_prevStateVectorDescription);
    const bool samePivot = pivotPRN == m_prevPivotPRN;
    int transitionCase;

    if (S == S0 && samePivot) {
        Xref.reset(m_prevX);
        PPref.reset(m_prevPP);
        transitionCase = 3;
    } else if (S == S0) {
        ndarray<int> T;
        calculatePTMESTv2<int>(T, pivotPRN, 1, 1);
        carry(T, m_prevX, m_prevPP, Xref, PPref);
        transitionCase = 2;
    } else if (samePivot) {
        ndarray<bool> T, newStates, keptStates;
        calculateUTM<bool>(T, newStates, keptStates);
        bool cleared = false;
        for (int j = 0; j < keptStates.size(); ++j)
            cleared = cleared || !keptStates[j];
        if (cleared)
            std::cout << "PositionEstimator::prepare:: there is some states to be cleared" << std::endl;
        carry(T, m_prevX, m_prevPP, Xref, PPref);
        initialiseFromLeastSquares(newStates, neq, n, Xref, PPref);
        std::cout << "PositionEstimator::prepare:: Xref and PPref, observed satellites changed" << std::endl;
        transitionCase = 1;
    } else {
        std::vector<int> common, lost, added;
        for (int p : S0)
            (contains(S, p) ? common : lost).push_back(p);
        for (int p : S)
            if (!contains(common, p)) added.push_back(p);

        if (contains(lost, m_prevPivotPRN)) {
            // The old pivot is gone: its satellite's states drop out of the
            // full pivot transformation.
            ndarray<int> T;
            calculatePTMESTv2<int>(T, pivotPRN, 1, 1);
            carry(T, m_prevX, m_prevPP, Xref, PPref);
            if (!added.empty()) {
                std::cout << "PositionEstimator::prepare:: WARN!!! not verfied (1)" << std::endl;
                ndarray<bool> T2, newStates, keptStates;
                calculateUTM<bool>(T2, newStates, keptStates);
                for (int i = 0; i < newStates.size(); ++i)
                    if (!newStates[i]) {
                        reportTransferFailure(
                            "PositionEstimator::prepare:: Case 0: Prev. Pivot Lost and New Sats.");
                        return false;
                    }
                initialiseFromLeastSquares(newStates, neq, n, Xref, PPref);
            }
        } else {
            if (contains(added, pivotPRN)) {
                reportTransferFailure(
                    "PositionEstimator::prepare:: Case 0: Current Pivot Satellite is unobserved "
                    "for previous epoch and New Sats");
                return false;
            }
            const int mPrev = rowsOf(m_prevStateVectorDescription), mCur = rowsOf(current);
            ndarray<bool> previousMask(mPrev, 1), currentMask(mCur, 1);
            int kept = 0;
            for (int r = 0; r < mPrev; ++r) {
                previousMask[r] = !contains(lost, m_prevStateVectorDescription(r, COL_PRN));
                if (previousMask[r]) ++kept;
            }
            int keptCurrent = 0;
            for (int r = 0; r < mCur; ++r) {
                currentMask[r] = !contains(added, current(r, COL_PRN));
                if (currentMask[r]) ++keptCurrent;
            }
            ndarray<int> T;
            calculatePTMESTv2<int>(T, pivotPRN, 1, 1, previousMask, currentMask);

            // The previous state and covariance compacted to the kept rows.
            ndarray<double> xm(kept, 1), Pm(kept, kept);
            for (int i = 0, k = 0; i < mPrev; ++i) {
                if (!previousMask[i]) continue;
                xm[k] = m_prevX[i];
                for (int j = 0, l = 0; j < mPrev; ++j)
                    if (previousMask[j]) Pm(k, l++) = m_prevPP(i, j);
                ++k;
            }

            if (added.empty()) {
                carry(T, xm, Pm, Xref, PPref);
            } else {
                ndarray<double> y(keptCurrent, 1), Py(keptCurrent, keptCurrent);
                carry(T, xm, Pm, y, Py);
                const ndarray<int> B = selectRows(current, currentMask);
                ndarray<bool> T2, newStates, keptStates;
                calculateUTM<bool>(current, B, T2, newStates, keptStates);
                for (int j = 0; j < keptStates.size(); ++j)
                    if (!keptStates[j]) {
                        reportTransferFailure(
                            "PositionEstimator::prepare:: Case 0: Resconstruct Current Epoch "
                            "(Predicted) State Vector by adding New PRNs");
                        return false;
                    }
                carry(T2, y, Py, Xref, PPref);
                initialiseFromLeastSquares(newStates, neq, n, Xref, PPref);
            }
        }
        transitionCase = 0;
    }
    m_results.transitionCase = transitionCase;

    // Satellites with a cycle slip restart from the least-squares solution.
    if (!cs || !cs->m_status) return true;
    std::vector<int> slipped;
    for (int p = 1; p <= MAXGPS; ++p)
        if (cs->m_status[p - 1] == CycleSlipDetector::SLIP) slipped.push_back(p);
    if (slipped.empty()) return true;
    if (contains(slipped, pivotPRN)) {
        std::cout << "PositionEstimator::prepare::Pivot PRN Cycle Slip Occured" << std::endl;
        return true;
    }
    ndarray<bool> reinit(rowsOf(current), 1);
    for (int s : slipped) {
        for (int r = 0; r < rowsOf(current); ++r)
            reinit[r] = current(r, COL_PRN) == s;
        initialiseFromLeastSquares(reinit, neq, n, Xref, PPref);
    }
    return true;
}

} // namespace v2
} // namespace pnt
