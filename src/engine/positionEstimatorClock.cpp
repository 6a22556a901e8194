// Position estimator: the receiver clock state across clock resets and drift.
//
// The clock state is a random walk of a few decimetres an epoch, right for a
// steered clock. A clock that is not steered drifts by up to tens of metres a
// second; predicted as a random walk, the filter pulls it back towards the
// previous epoch and the difference goes into the height (decimetres). The
// prediction therefore adds the clock's rate, taken from the filtered clock of
// the last two epochs (at the first epoch after the start, the epoch's own
// least-squares clock); the random walk keeps modelling what the rate does not.
// A clock reset (whole milliseconds) moves the carried clock state by the
// reset, less the drift over the time the reset adds to the tags' interval.
#include "engine/positionEstimator.h"

#include <cmath>

#include "solution_rev4/pnt.h"

namespace pnt {
namespace v2 {

namespace {

// Row of the receiver clock in a state-vector description, -1 without one.
int clockRow(const ndarray<int>& description)
{
    if (description.size() == 0 || description.size(1) < 2) return -1;
    for (int r = 0; r < description.size(0); ++r)
        if (description(r, 1) == STATE_RCVCLK) return description(r, 0);
    return -1;
}

} // namespace

void PositionEstimator::shiftReceiverClock(double metres)
{
    // The time tags step by the interval in the receiver's time, which the
    // reset lengthens or shortens by itself: the drift over that part of the
    // true interval is not in the rate's prediction (a metre at 1 km/s).
    const double shift = metres - (m_clockRateValid ? m_clockRate * metres / PNTSPPSolver::C : 0.0);
    if (m_prevValid) {
        const int i = clockRow(m_prevStateVectorDescription);
        if (i >= 0 && i < m_prevX.size()) m_prevX[i] += shift;
    }
    m_lastClock += shift;
}

void PositionEstimator::predictReceiverClock(double dt)
{
    if (m_results.transitionCase == -1 || !m_resultZD) return;
    const int i = clockRow(m_resultZD->stateVectorDescription);
    if (i < 0 || i >= m_Xref.size()) return;
    if (m_clockRateValid) {
        if (dt > 0) m_Xref[i] += m_clockRate * dt;
    } else if (m_resultNEQ && i < m_resultNEQ->x.size() && std::isfinite(m_resultNEQ->x[i])) {
        // No rate yet (the first epoch after the start): the epoch's own
        // least-squares clock, good to the code's decimetres.
        m_Xref[i] = m_resultNEQ->x[i];
    }
}

void PositionEstimator::trackReceiverClock(double dt)
{
    const int i = m_resultZD ? clockRow(m_resultZD->stateVectorDescription) : -1;
    const bool have = i >= 0 && i < m_kalmanFilter.m_x.size() && std::isfinite(m_kalmanFilter.m_x[i]);
    const double clock = have ? m_kalmanFilter.m_x[i] : 0.0;
    m_clockRateValid = have && m_lastClockValid && m_results.transitionCase != -1 && dt > 0;
    m_clockRate = m_clockRateValid ? (clock - m_lastClock) / dt : 0.0;
    m_lastClock = clock;
    m_lastClockValid = have;
}

} // namespace v2
} // namespace pnt
