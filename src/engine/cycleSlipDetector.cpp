// Cycle-slip detector, sign-selection products and pivot choice.
#include "engine/cycleSlipDetector.h"

#include <cmath>

#include "quorra/la/poly.h"

namespace pnt {
namespace v2 {

namespace {
constexpr double TO_MILLIMETRES = 1000.0; // the fit runs on millimetres
constexpr double TO_METRES = 0.001;
constexpr int FIT_DEGREE = 2; // quadratic prediction through the earlier samples
} // namespace

// The leading dispose lets init run again, for instance after m_windowSize changed, without
// leaking the old arrays. At least one slot is kept for the newest sample; with just one there is
// no history, and every valid sample is a SLIP.
void CycleSlipDetector::init()
{
    dispose();
    const int slots = m_windowSize > 0 ? m_windowSize : 1;
    m_buffers = new CircularBuffer<double>[MAXSAT];
    m_status = new int[MAXSAT];
    for (int i = 0; i < MAXSAT; ++i) {
        m_buffers[i].allocate(slots, GNSS_NAN);
        m_status[i] = NO_DATA;
    }
    m_ages.assign(static_cast<size_t>(slots), 0.0);
    m_values.assign(static_cast<size_t>(slots), 0.0);
}

// Keeps the memory and forgets the history, so each satellite's next valid sample is reported as
// SLIP.
void CycleSlipDetector::reset()
{
    if (!m_buffers) return;
    for (int i = 0; i < MAXSAT; ++i) {
        m_buffers[i].clear(GNSS_NAN);
        m_status[i] = NO_DATA;
    }
}

// The null pointers make a second call harmless and are what reset and check test for.
void CycleSlipDetector::dispose()
{
    delete[] m_buffers;
    delete[] m_status;
    m_buffers = nullptr;
    m_status = nullptr;
}

// Call once per epoch with both phases in metres: ages count calls, not seconds. The difference L2
// - L1 cancels the range common to both, leaving mainly the ionosphere's slow change and any jump
// in cycles. The returned array is overwritten by the next call.
const int* CycleSlipDetector::process(const double* L1, const double* L2)
{
    // clang-format off
    QASSERT(m_buffers!=nullptr && m_status!=nullptr);
    // clang-format on
    for (int i = 0; i < MAXSAT; ++i)
        m_status[i] = NO_DATA;
    for (int i = 0; i < MAXSAT; ++i) {
        CircularBuffer<double>& b = m_buffers[i];
        // A missing phase is pushed too, as NaN, so that a sample's place in the ring still tells
        // its age.
        b.push(L2[i] - L1[i]);
        m_status[i] = checkCycleSlip(b);
        // If the older samples stayed, the next epoch would be predicted from values before the
        // jump and flagged again.
        if (m_status[i] == SLIP) {
            // a new arc: only the newest sample is history
            for (int64_t k = 0; k + 1 < b.m_size; ++k)
                b[k] = GNSS_NAN;
        }
    }
    return m_status;
}

int CycleSlipDetector::checkCycleSlip(CircularBuffer<double>& b)
{
    if (b.m_size <= 0) return NO_DATA;
    const int64_t newestIndex = b.m_size - 1;
    const double d = b[newestIndex];
    if (!isvalid(d)) return NO_DATA;

    if (m_values.size() < static_cast<size_t>(b.m_size)) { // a ring larger than the window
        m_ages.resize(static_cast<size_t>(b.m_size));
        m_values.resize(static_cast<size_t>(b.m_size));
    }
    int n = 0;
    for (int64_t k = 0; k < newestIndex; ++k) {
        const double v = b[k];
        if (!isvalid(v)) continue;
        // Gaps keep their width: with five samples, k = 3 has age -1 and k = 0 age -4, whatever is
        // missing between them.
        m_ages[n] = static_cast<double>(k - newestIndex); // -1 the previous epoch
        m_values[n] = v;
        ++n;
    }
    if (n == 0) return SLIP; // no history: a new arc

    // The loop ran from oldest to newest, so this is the latest valid sample. It must be read
    // before the fit scales m_values to millimetres in place.
    const double f = m_values[n - 1];
    const double lastAge = m_ages[n - 1];
    if (-lastAge > m_maxGap) return SLIP;

    // lastAge is negative, so with a positive time constant the threshold grows towards
    // m_thresholdBase as the gap widens. With a constant of 60, for instance, age -1 subtracts
    // 0.983 of m_thresholdDecay and age -60 only 0.368.
    const double threshold = m_thresholdBase - m_thresholdDecay * std::exp(lastAge / m_thresholdTimeConstant);
    double prediction = f;
    // With too few samples the last value itself is the prediction. A quadratic has three
    // coefficients, so m_minFitSamples must not be below 3.
    if (n >= m_minFitSamples) {
        for (int k = 0; k < n; ++k)
            m_values[k] *= TO_MILLIMETRES;
        double p[FIT_DEGREE + 1];
        la::polyfit(m_ages.data(), m_values.data(), n, FIT_DEGREE, p, 's');
        // Age 0 is the newest epoch, which took no part in the fit. Samples of 0.010, 0.020 and
        // 0.030 m at ages -3, -2, -1 predict 0.040 m.
        prediction = la::polyval(p, FIT_DEGREE + 1, 0.0) * TO_METRES;
    }
    // written so that a NaN difference is a slip
    return std::fabs(d - prediction) < threshold ? NO_SLIP : SLIP;
}

// The count includes satellites that merely start an arc. prns may be null to count only;
// otherwise it needs room for up to MAXSAT entries.
int CycleSlipDetector::check(int* prns) const
{
    if (!m_status) return 0;
    int count = 0;
    for (int i = 0; i < MAXSAT; ++i) {
        if (m_status[i] != SLIP) continue;
        if (prns) prns[count] = i + 1;
        ++count;
    }
    return count;
}

// ---------------------------------------------------------------------------
// Sign-selection products
// ---------------------------------------------------------------------------

namespace {

// +1, -1 or 0: the sign an entry of a selection matrix stands for.
inline int signOf(bool s)
{
    return s ? 1 : 0;
}
inline int signOf(int s)
{
    return s > 0 ? 1 : (s < 0 ? -1 : 0);
}

// a + x, a - x or a.
inline double accumulate(double a, int sign, double x)
{
    // An entry of 0 skips x instead of multiplying by it, so a NaN in an unselected element does
    // not reach the sum.
    return sign > 0 ? a + x : (sign < 0 ? a - x : a);
}

// Row (1, 0, -1) with x = (5, NaN, 2) gives 3. y must not share storage with x, which is read
// again for every row.
template <typename S> void mmvsignT(const ndarray<S>& sel, const ndarray<double>& x, ndarray<double>& y)
{
    const int rows = sel.size(0), cols = sel.size(1);
    for (int i = 0; i < rows; ++i) {
        double sum = 0.0;
        for (int j = 0; j < cols; ++j) {
            const int sign = signOf(sel(i, j));
            if (sign != 0) sum = accumulate(sum, sign, x[j]);
        }
        y[i] = sum;
    }
}

// Forms S Q S' row by row. For S = (1, -1) and Q = [[4, 1], [1, 9]], t is (3, -8) and the result
// 11, that is 4 + 9 - 2 x 1. Entries are read by row-major pointer arithmetic, hence the demand
// for untransposed inputs; out must not overlap Q or sel.
template <typename S> void quadsignT(const ndarray<S>& sel, const ndarray<double>& Q, ndarray<double>& out)
{
    // clang-format off
    QASSERT(sel.m_transposed==false && Q.m_transposed==false);
    QASSERT(sel.m_size>0 && Q.m_size>0);
    // clang-format on
    const int n = sel.m_m, c = sel.m_n;
    // clang-format off
    QASSERT(Q.m_m==c && Q.m_n==c);
    QASSERT(out.size(0)==n && out.size(1)==n);
    // clang-format on
    std::vector<double> t(static_cast<size_t>(c)); // row i of S applied to Q
    for (int i = 0; i < n; ++i) {
        const S* si = sel.m_array + static_cast<size_t>(i) * c;
        for (int j = 0; j < c; ++j) {
            double sum = 0.0;
            for (int k = 0; k < c; ++k)
                sum = accumulate(sum, signOf(si[k]), Q.m_array[static_cast<size_t>(k) * c + j]);
            t[j] = sum;
        }
        for (int j = 0; j < n; ++j) {
            const S* sj = sel.m_array + static_cast<size_t>(j) * c;
            double sum = 0.0;
            for (int k = 0; k < c; ++k)
                sum = accumulate(sum, signOf(sj[k]), t[k]);
            out(i, j) = sum;
        }
    }
}

} // namespace

// A bool matrix can only add elements; differences need the int overload, where just the sign of
// an entry counts.
void mmvsign(const ndarray<bool>& S, const ndarray<double>& x, ndarray<double>& y)
{
    mmvsignT(S, x, y);
}

void mmvsign(const ndarray<int>& S, const ndarray<double>& x, ndarray<double>& y)
{
    mmvsignT(S, x, y);
}

void quadsign(const ndarray<bool>& S, const ndarray<double>& Q, ndarray<double>& out)
{
    quadsignT(S, Q, out);
}

void quadsign(const ndarray<int>& S, const ndarray<double>& Q, ndarray<double>& out)
{
    quadsignT(S, Q, out);
}

// ---------------------------------------------------------------------------
// Pivot choice
// ---------------------------------------------------------------------------

void PivotManager::process(const PNTSPPSolver::results_t* spp)
{
    pivotPRN = secondPRN = 0;
    if (!spp) return;
    // Only an elevation above -90 can be chosen, and NaN fails both comparisons, so a PRN stays 0
    // when no satellite qualifies for it.
    double best = -90.0, second = -90.0; // degrees
    const int n = spp->nsv < MAXGPS ? spp->nsv : MAXGPS;
    for (int i = 0; i < n; ++i) {
        int prn = spp->prn[i];
        if (prn <= 0) continue;
        if (prn > MAXGPS) prn = 1;
        const double el = spp->elevation[prn - 1];
        // The displaced pivot becomes the second choice: elevations 40, 70, 55 give the pair 40
        // and none, then 70 and 40, then 70 and 55. On a tie the earlier satellite stays pivot.
        if (el > best) {
            second = best;
            secondPRN = pivotPRN;
            best = el;
            pivotPRN = prn;
        } else if (el > second) {
            second = el;
            secondPRN = prn;
        }
    }
}

} // namespace v2
} // namespace pnt
