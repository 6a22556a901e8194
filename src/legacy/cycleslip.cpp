// Dual-frequency cycle-slip detector of the legacy engine.
#include "solution_rev1/cycleslip.h"

#include <cmath>

#include "quorra/la/poly.h"

namespace pnt {
namespace v1 {

namespace {
constexpr unsigned MAX_WINDOW = 33; // 32 earlier values and the newest
constexpr double FIT_SCALE = 1000.0; // values are fitted in thousandths of their unit
constexpr double FIT_UNSCALE = 0.001;
} // namespace

// Calling it again is allowed: the old arrays are freed first, and all history is lost.
void CycleSlipDetector::init()
{
    // clang-format off
    QASSERT(m_window>=1 && m_window<=MAX_WINDOW);
    // clang-format on
    dispose();
    m_buffers = new CircularBuffer<double>[NSAT];
    m_status = new int[NSAT];
    for (int i = 0; i < NSAT; ++i) {
        m_buffers[i].allocate(m_window);
        m_status[i] = SLIP_NO_VALUE;
    }
}

void CycleSlipDetector::reset()
{
    if (!m_buffers) return;
    for (int i = 0; i < NSAT; ++i) {
        m_buffers[i].clear();
        m_status[i] = SLIP_NO_VALUE;
    }
}

void CycleSlipDetector::dispose()
{
    delete[] m_buffers;
    delete[] m_status;
    m_buffers = nullptr;
    m_status = nullptr;
}

// Tests second minus first for each satellite. A NaN difference is pushed as well, so positions in
// the ring keep counting calls. The returned array stays owned by the detector and is overwritten
// by the next call.
int* CycleSlipDetector::process(const double* first, const double* second)
{
    // clang-format off
    QASSERT(m_buffers && m_status);
    // clang-format on
    for (int i = 0; i < NSAT; ++i)
        m_status[i] = SLIP_NO_VALUE;
    for (int i = 0; i < NSAT; ++i) {
        CircularBuffer<double>& ring = m_buffers[i];
        ring.push(second[i] - first[i]);
        m_status[i] = checkCycleSlip(ring);
        if (m_status[i] == SLIP_DETECTED) {
            // a new arc starts with the newest value
            for (int64_t j = 0; j + 1 < ring.m_size; ++j)
                ring[j] = std::nan("");
        }
    }
    return m_status;
}

int CycleSlipDetector::checkCycleSlip(CircularBuffer<double>& ring)
{
    const int64_t n = ring.m_size;
    if (n <= 0) return SLIP_NO_VALUE;
    const double newest = ring[n - 1];
    if (std::isnan(newest)) return SLIP_NO_VALUE;

    double offsets[MAX_WINDOW], values[MAX_WINDOW];
    int count = 0;
    for (int64_t j = 0; j + 1 < n && count < static_cast<int>(MAX_WINDOW); ++j) {
        const double v = ring[j];
        if (std::isnan(v)) continue;
        // Offsets count back from the newest value at 0: with n = 5, j = 0 gives -4 and j = 3
        // gives -1.
        offsets[count] = static_cast<double>(j - (n - 1));
        values[count] = v;
        ++count;
    }
    // Also reached when every earlier value is NaN, so a new arc is itself reported as a slip.
    if (count == 0) return SLIP_DETECTED; // first value of an arc

    const double reference = values[count - 1];
    // Distance to the last valid value: 1 when it directly precedes the newest, 3 when two NaN
    // values lie between.
    const double gap = -offsets[count - 1];
    if (gap > m_maxGap) return SLIP_DETECTED;

    // With positive decay and time constant, the threshold rises towards m_thresholdMax as the gap
    // grows, tolerating more drift across missing values.
    const double threshold = m_thresholdMax - m_thresholdDecay * std::exp(-gap / m_timeConstant);
    double prediction = reference;
    // With too few points for the quadratic, the last valid value is the prediction; it was copied
    // before the scaling below.
    if (count >= m_minFitPoints) {
        for (int k = 0; k < count; ++k)
            values[k] *= FIT_SCALE;
        double p[3];
        la::polyfit(offsets, values, count, 2, p, 's');
        prediction = la::polyval(p, 3, 0.0) * FIT_UNSCALE;
    }
    // a NaN difference counts as a slip
    return std::fabs(newest - prediction) < threshold ? SLIP_NONE : SLIP_DETECTED;
}

// Writes satellite numbers from 1, so index 0 is given as 1. out needs room for up to NSAT
// entries; null only counts.
int CycleSlipDetector::check(int* out) const
{
    if (!m_status) return 0;
    int count = 0;
    for (int i = 0; i < NSAT; ++i) {
        if (m_status[i] != SLIP_DETECTED) continue;
        if (out) out[count] = i + 1;
        ++count;
    }
    return count;
}

} // namespace v1
} // namespace pnt
