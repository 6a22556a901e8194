#include "engine/receiverClockJump.h"

#include <cmath>
#include <limits>

namespace pnt {
namespace v2 {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The code's change against the phase's stays within metres (noise,
// multipath, twice the ionosphere's change); the phase's own change within
// the range rate and the clock drift over the gap, a few kilometres.
constexpr double CODE_PHASE_TOLERANCE = 1000.0; // m
constexpr double PHASE_TOLERANCE = 0.25 * ReceiverClockJump::MILLISECOND; // m
constexpr int MAX_MS = 1000; // a larger change is no clock reset

// The whole number of milliseconds every one of the n values lies within
// tolerance of; 0 when there are fewer than minCount values or they disagree.
int commonMilliseconds(const double* v, int n, int minCount, double tolerance)
{
    if (n < minCount || n <= 0) return 0;
    const double ms = ReceiverClockJump::MILLISECOND;
    if (!(std::fabs(v[0]) < MAX_MS * ms)) return 0;
    const double k = std::round(v[0] / ms);
    for (int i = 0; i < n; ++i)
        if (!(std::fabs(v[i] - k * ms) <= tolerance)) return 0;
    return static_cast<int>(k);
}

} // namespace

ReceiverClockJump::ReceiverClockJump()
{
    forget();
}

void ReceiverClockJump::forget()
{
    m_prevTow = NaN;
    for (int i = 0; i < MAXGPS; ++i)
        m_prevC1[i] = m_prevL1[i] = NaN;
}

ReceiverClockJump::result_t ReceiverClockJump::process(
    double tow, int nsv, const int* prn, const double* C1, double* L1, double* L2)
{
    result_t r;
    if (nsv < 0) nsv = 0;
    if (nsv > MAXGPS) nsv = MAXGPS;
    bool listed[MAXGPS] = {};
    for (int j = 0; j < nsv; ++j)
        if (prn[j] >= 1 && prn[j] <= MAXGPS) listed[prn[j] - 1] = true;
    auto repairPhase = [&](double d) {
        for (int s = 0; s < MAXGPS; ++s)
            if (listed[s]) {
                L1[s] += d;
                L2[s] += d;
            }
    };
    repairPhase(m_phaseRepair);

    double gap = tow - m_prevTow;
    if (gap < -GPS_HALF_WEEK_SECONDS) gap += GPS_WEEK_SECONDS;
    if (gap > 0 && gap <= m_maxGap) {
        // Changes since the previous epoch of the satellites seen in both.
        double codeAgainstPhase[MAXGPS], phase[MAXGPS];
        int n = 0;
        for (int s = 0; s < MAXGPS; ++s) {
            if (!listed[s]) continue;
            const double dC = C1[s] - m_prevC1[s], dL = L1[s] - m_prevL1[s];
            if (!std::isfinite(dC) || !std::isfinite(dL)) continue;
            codeAgainstPhase[n] = dC - dL;
            phase[n] = dL;
            ++n;
        }
        r.phaseRepairMs = commonMilliseconds(codeAgainstPhase, n, m_minSatellites, CODE_PHASE_TOLERANCE);
        if (r.phaseRepairMs != 0) {
            const double d = r.phaseRepairMs * MILLISECOND;
            m_phaseRepair += d;
            repairPhase(d);
            for (int i = 0; i < n; ++i)
                phase[i] += d;
        }
        r.clockMs = commonMilliseconds(phase, n, m_minSatellites, PHASE_TOLERANCE);
    }

    m_prevTow = tow;
    for (int s = 0; s < MAXGPS; ++s) {
        m_prevC1[s] = listed[s] ? C1[s] : NaN;
        m_prevL1[s] = listed[s] ? L1[s] : NaN;
    }
    return r;
}

} // namespace v2
} // namespace pnt
