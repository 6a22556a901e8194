// Consistency monitor: satellite screening, filter time-out, hand-over and
// history commits of the PPP-RTK engine.
#include "engine/monitor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>

namespace pnt {
namespace v2 {

namespace {

constexpr double WEEK_SECONDS = 604800.0; // s
constexpr double WEEK_WRAP = 600000.0; // s; a larger difference of seconds of week crossed a week
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A second of week as printed in the monitor's lines: every digit that it
// has, without a fixed number of decimals ("327600", "327600.5").
std::string towText(double tow)
{
    std::ostringstream os;
    os << std::setprecision(12) << tow;
    return os.str();
}

bool hasNaN(const ndarray<double>& a)
{
    for (int i = 0; i < a.size(); ++i)
        if (a[i] != a[i]) return true;
    return false;
}

} // namespace

// ---------------------------------------------------------------------------
// Rings
// ---------------------------------------------------------------------------

void Monitor::cmc_cbuffer::statistics()
{
    for (int p = 0; p < MAXGPS; ++p) {
        int n = 0;
        double sum = 0.0;
        for (size_t r = 0; r < length; ++r) {
            const double v = at(r, p);
            if (v != v) continue;
            ++n;
            sum += v;
        }
        count[p] = n;
        if (n == 0) {
            mean[p] = std[p] = NaN;
            continue;
        }
        const double m = sum / n;
        double ss = 0.0;
        for (size_t r = 0; r < length; ++r) {
            const double v = at(r, p);
            if (v == v) ss += (v - m) * (v - m);
        }
        mean[p] = m;
        std[p] = n >= 2 ? std::sqrt(ss / (n - 1)) : 0.0;
    }
}

void Monitor::cmc_cbuffer::clearStatistics()
{
    for (int p = 0; p < MAXGPS; ++p) {
        count[p] = 0;
        stat[p] = mean[p] = std[p] = NaN;
    }
}

void Monitor::cmc_cbuffer::clearColumn(int index)
{
    for (size_t r = 0; r < length; ++r)
        at(r, index) = NaN;
}

Monitor::buffer::buffer()
{
    for (cmc_cbuffer* ring : { &m_cmcL1, &m_cmcL2 }) {
        ring->data = new double[ring->length * MAXGPS];
        for (size_t i = 0; i < ring->length * MAXGPS; ++i)
            ring->data[i] = NaN;
        ring->clearStatistics();
    }
    for (int i = 0; i < MAXGPS; ++i)
        m_lastTow[i] = m_gf[i] = NaN;
}

Monitor::buffer::~buffer()
{
    delete[] m_cmcL1.data;
    delete[] m_cmcL2.data;
}

// ---------------------------------------------------------------------------
// Monitor
// ---------------------------------------------------------------------------

void Monitor::configure(PNTSPPSolver* spp, ZeroDifferencer* zd, PositionEstimator* pe)
{
    m_sppSolver = spp;
    m_zeroDifferencer = zd;
    m_positionEstimator = pe;
    if (spp) spp->m_updateHistory = false;
    if (zd) zd->m_updateHistory = false;
    if (pe) pe->m_updateHistory = false;
}

void Monitor::restart(int i)
{
    m_buffer.m_lastTow[i] = NaN;
    m_buffer.m_gf[i] = NaN;
    m_buffer.m_satValid[i] = false;
    m_buffer.m_trackCount[i] = 0;
    m_buffer.m_cmcL1.clearColumn(i);
    m_buffer.m_cmcL2.clearColumn(i);
}

int Monitor::checkConsistency(double tow, int* prn, int nsv, double* C1, double* P2, double* L1, double* L2)
{
    buffer& b = m_buffer;
    cmc_cbuffer* rings[2] = { &b.m_cmcL1, &b.m_cmcL2 };
    const int m = b.m_epochCount;
    if (nsv < 0) nsv = 0;
    if (nsv > MAXSAT) nsv = MAXSAT;

    // Code-minus-carrier statistics of each satellite over the rings (mean
    // and spread of C1 - L1 and P2 - L2), once the rings have been filled.
    const bool jumpTest = m > static_cast<int>(b.m_cmcL1.length);
    for (cmc_cbuffer* ring : rings) {
        if (jumpTest) {
            ring->statistics();
            ring->head = (ring->head + 1) % ring->length;
        } else {
            ring->clearStatistics();
        }
    }

    // How far a satellite's continuous track may lag behind the epochs
    // counted since the last restart and still be used.
    const int divisor = m_lagLimit > 0 ? m_maxEpochCount / m_lagLimit : 0;
    const int k = divisor > 0 ? m / divisor : 0;

    bool timedOut[MAXGPS] = {}, discontinuity[MAXGPS] = {}, slip[MAXGPS] = {};
    for (int i = 0; i < MAXGPS; ++i) {
        // Both phases present; a gap since the satellite's last phases longer
        // than the time-out; the length of its continuous track; the change
        // of its geometry-free phase L2 - L1 since the last epoch.
        const bool phases = !std::isnan(L1[i]) && !std::isnan(L2[i]);
        double gfChange = NaN;
        if (!phases) {
            if (b.m_trackCount[i] >= 1) --b.m_trackCount[i];
            if (b.m_trackCount[i] > m) b.m_trackCount[i] = m;
        } else {
            double gap = std::fabs(tow - b.m_lastTow[i]);
            if (gap > WEEK_WRAP) gap = std::fabs(tow - b.m_lastTow[i] + WEEK_SECONDS);
            timedOut[i] = gap >= m_satTimeout; // false for a NaN gap (no history)
            b.m_lastTow[i] = tow;
            b.m_trackCount[i] = std::min(b.m_trackCount[i] + 1, m);
            const double gf = L2[i] - L1[i];
            gfChange = std::fabs(gf - b.m_gf[i]);
            b.m_gf[i] = gf;
        }

        // Code-minus-carrier jump: this epoch's C1 - L1 or P2 - L2 lies
        // m_sigmaFactor spreads or more from the ring mean, where that
        // threshold is at least m_minJump and the ring holds at least half
        // of m_minEpochs values; then the value joins the ring.
        const double cmc[2] = { C1[i] - L1[i], P2[i] - L2[i] };
        bool jump = false;
        for (int f = 0; f < 2; ++f) {
            cmc_cbuffer& ring = *rings[f];
            size_t row;
            if (jumpTest) {
                const double t = m_sigmaFactor * ring.std[i];
                const double d = std::fabs(cmc[f] - ring.mean[i]);
                jump = jump || (d >= t && t >= m_minJump && ring.count[i] >= m_minEpochs / 2);
                ring.stat[i] = d;
                row = (static_cast<size_t>(m_minEpochs - 1) + ring.head) % ring.length;
            } else {
                row = (static_cast<size_t>(m - 1) + ring.head) % ring.length;
            }
            ring.at(row, i) = cmc[f];
        }

        // Cycle slip: a geometry-free phase change at or above the threshold,
        // or a code-minus-carrier jump on a satellite tracked long enough for
        // its ring to judge.
        if (gfChange >= m_gfThreshold)
            slip[i] = true;
        else
            slip[i] = jump && b.m_trackCount[i] >= m_minEpochs;

        // A satellite in use whose track has fallen too far behind the epoch
        // count has lost continuity (epochs without it were missed).
        discontinuity[i] = b.m_satValid[i] && b.m_trackCount[i] < m - m_lagLimit;

        // Usable this epoch: phases present, no slip, no lost continuity, a
        // track long enough, no time-out.
        m_slipped[i] = slip[i];
        m_phases[i] = phases && !timedOut[i];
        b.m_satValid[i]
            = phases && !slip[i] && !discontinuity[i] && b.m_trackCount[i] >= m - k && !timedOut[i];
    }

    // Rejected satellites restart their history, one line each.
    for (int i = 0; i < MAXGPS; ++i) {
        int code = 0;
        const char* reason = "";
        if (timedOut[i]) {
            code = 1;
            reason = " (timeout)";
        } else if (discontinuity[i]) {
            code = 2;
            reason = " (num. disc)";
        } else if (slip[i]) {
            code = 3;
            reason = " (cycleslip)";
        }
        if (code == 0) continue;
        restart(i);
        std::cout << "Monintor::checkConsistency: TOW: " << towText(tow) << ", PRN: " << i + 1
                  << ", ERROR: " << code << reason << std::endl;
    }

    // Epochs counted since the last restart (back to 1 when no satellite is
    // usable).
    bool anyValid = false;
    for (int i = 0; i < MAXGPS; ++i)
        anyValid = anyValid || b.m_satValid[i];
    b.m_epochCount = anyValid ? std::min(b.m_epochCount + 1, m_maxEpochCount) : 1;

    // Rejected satellites leave the epoch; a PRN without a slot cannot
    // have been screened and leaves it too.
    for (int i = 0; i < MAXGPS; ++i) {
        if (b.m_satValid[i]) continue;
        C1[i] = P2[i] = L1[i] = L2[i] = NaN;
    }
    for (int j = 0; j < nsv; ++j)
        if (prn[j] < 1 || prn[j] > MAXGPS || !b.m_satValid[prn[j] - 1]) prn[j] = 0;

    // The PRN list closes up over the satellites that left.
    int kept = 0;
    for (int j = 0; j < nsv; ++j)
        if (prn[j] > 0) prn[kept++] = prn[j];
    for (int j = kept; j < nsv; ++j)
        prn[j] = 0;
    if (kept != nsv)
        std::cout << "Monintor::checkConsistency:" << towText(tow) << " : numSV changed: " << nsv << " -> "
                  << kept << std::endl;
    return kept;
}

int Monitor::checkConsistency(pnt::_gps_blob& blob)
{
    blob.nsv = checkConsistency(blob.tow, blob.prn, blob.nsv, blob.C1, blob.P2, blob.L1, blob.L2);
    return blob.nsv;
}

bool Monitor::checkTimeout(int week, double tow)
{
    QASSERT(m_zeroDifferencer && m_positionEstimator && "Monitor::checkTimeout: not configured");
    PositionEstimator& pe = *m_positionEstimator;
    m_dt = 0.0;
    if (pe.m_prevValid && m_lastTime >= 0.0) {
        m_dt = tow - m_lastTime;
        if (std::fabs(tow - m_lastTime) >= WEEK_WRAP) m_dt += WEEK_SECONDS;
    }
    const bool periodic = m_resetInterval > 0.0 && std::fmod(tow, m_resetInterval) == 0.0;
    // A time that went back (a replay started again) ends the state as a gap does.
    if (!(m_dt > m_timeout || m_dt < 0.0) && !periodic) return true;
    std::cout << "Monitor::checkTimeout : reset interval " << std::endl;
    reinitialise(week, tow);
    return false;
}

bool Monitor::checkSlipBurst(int week, double tow, const int* detectorStatus)
{
    QASSERT(m_zeroDifferencer && m_positionEstimator && "Monitor::checkSlipBurst: not configured");
    const PositionEstimator& pe = *m_positionEstimator;
    if (!pe.m_prevValid) return true; // nothing carried over
    bool inState[MAXGPS] = {};
    const ndarray<int>& d = pe.m_prevStateVectorDescription;
    for (int r = 0; r < d.size(0); ++r)
        if (d(r, 3) >= 1 && d(r, 3) <= MAXGPS) inState[d(r, 3) - 1] = true;
    if (pe.m_prevPivotPRN >= 1 && pe.m_prevPivotPRN <= MAXGPS) inState[pe.m_prevPivotPRN - 1] = true;
    int slipped = 0, continuous = 0, observed = 0;
    for (int i = 0; i < MAXGPS; ++i) {
        if (!inState[i] || !m_phases[i]) continue;
        ++observed;
        if (m_slipped[i] || (detectorStatus && detectorStatus[i] == CycleSlipDetector::SLIP))
            ++slipped;
        else
            ++continuous;
    }
    if (slipped == 0 || continuous >= m_minContinuous) return true;
    std::cout << "Monitor::checkSlipBurst: cycle slips on " << slipped << " of " << observed
              << " satellites, restart" << std::endl;
    reinitialise(week, tow);
    // As after a gap, every satellite's new track is taken from the next epoch on.
    m_buffer.m_epochCount = 1;
    return false;
}

void Monitor::reinitialise(int week, double tow)
{
    QASSERT(m_zeroDifferencer && m_positionEstimator && "Monitor::reinitialise: not configured");
    PositionEstimator& pe = *m_positionEstimator;
    m_valid = false;
    m_lastTime = -1.0;
    m_dt = 0.0;
    for (int& c : m_zeroDifferencer->m_prevTrackCount)
        c = 0;
    pe.m_prevPivotPRN = -1;
    pe.m_prevValid = false;
    pe.m_prevStateVectorDescription.reset(0, 0);
    pe.m_prevX.reset(0, 0);
    pe.m_prevPP.reset(0, 0);
    std::cout << "reinitialize Kalman filter and all modules, week: " << week << ", tow: " << towText(tow)
              << std::endl;
}

bool Monitor::checkHandover(int week, double tow)
{
    QASSERT(m_zeroDifferencer && m_positionEstimator && "Monitor::checkHandover: not configured");
    m_handover = false;
    const PositionEstimator& pe = *m_positionEstimator;
    const ndarray<double>& x = pe.m_results.x ? *pe.m_results.x : pe.m_kalmanFilter.m_x;
    int nans = 0;
    for (int i = 0; i < x.size(); ++i)
        if (x[i] != x[i]) ++nans;
    int tracked = 0;
    for (int c : m_zeroDifferencer->m_results.trackCount)
        if (c != 0) ++tracked;

    if (tracked > 4 && nans == 0) {
        m_valid = true;
        m_handover = true;
        return true;
    }
    if (!m_valid) return false;
    if (tracked > 4)
        std::cout << "Monitor::checkHandover: NaN in updated KF state !! " << week << "." << towText(tow)
                  << std::endl;
    else
        std::cout << "Monitor::checkHandover: Too small num. SATs !! nsv=" << tracked << " " << week << "."
                  << towText(tow) << std::endl;
    return false;
}

void Monitor::update(double tow)
{
    QASSERT(m_sppSolver && m_zeroDifferencer && m_positionEstimator && "Monitor::update: not configured");
    PNTSPPSolver& spp = *m_sppSolver;
    ZeroDifferencer& zd = *m_zeroDifferencer;
    PositionEstimator& pe = *m_positionEstimator;
    std::memcpy(spp.m_windupHistory, spp.m_results.windup, sizeof spp.m_windupHistory);

    if (!(m_valid && m_handover)) {
        std::cout << "Monitor::update: valid and handover are false; WILL NOT BE UPDATED" << std::endl;
        pe.m_prevValid = false;
        for (int& c : zd.m_prevTrackCount)
            c = 0;
        return;
    }

    std::memcpy(zd.m_prevTrackCount, zd.m_results.trackCount, sizeof zd.m_prevTrackCount);
    pe.m_prevStateVectorDescription.reset(zd.m_results.stateVectorDescription);
    pe.m_prevPivotPRN = pe.m_results.pivotPRN;
    pe.m_prevValid = pe.m_results.initialised;

    // Filter mode 1 carries the fixed state only after an epoch whose fix
    // was reported as fixed: a float epoch leaves it NaN, which would fail
    // the next hand-over and restart the filter every other epoch, and a fix
    // the solver did not trust must not steer the next epochs. Otherwise the
    // updated state.
    const KalmanFilter& kf = pe.m_kalmanFilter;
    const PositionEstimator::results_t& r = pe.m_results;
    const int n = kf.m_P.size(0);
    const bool fixed = (r.status == 1 || r.status == 2) && r.fixAccepted && r.xfix.size() == n && n > 0
        && !hasNaN(r.xfix);
    if (kf.m_mode == 1 && fixed) {
        pe.m_prevX.reset(n, 1); // a column, as the filter's own state
        for (int i = 0; i < n; ++i)
            pe.m_prevX[i] = r.xfix[i];
        pe.m_prevPP.reset(kf.m_P);
    } else if (kf.m_mode != 1 && pe.m_options.mode == 0) {
        pe.m_prevX.reset(kf.m_xPredicted);
        pe.m_prevPP.reset(kf.m_PPredicted);
    } else {
        pe.m_prevX.reset(kf.m_x);
        pe.m_prevPP.reset(kf.m_P);
    }
    m_lastTime = tow;
}

} // namespace v2
} // namespace pnt
