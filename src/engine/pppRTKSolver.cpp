// PPP-RTK solver: pairing of observation and correction epochs, the common
// part of a solve call with its fallbacks, the estimation epoch, the solution
// code and the reset.
#include "engine/pppRTKSolver.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <type_traits>

#include "gnss/frames.h"
#include "gnss/gpstime.h"
#include "engine/interpolator.h"
#include "engine/protectionLevel.h"
#include "gnss/timescales.h"
#include "quorra/utils.h"

namespace pnt {
namespace v2 {

namespace {

constexpr uint32_t NO_EPOCH = 0xFFFFFFFFu; // correction epoch "none"
constexpr double EPHEMERIS_MAX_AGE = 259200.0; // s
constexpr double RAD2DEG = 180.0 / M_PI;
// Farthest a solution may lie from the approximate position before the
// linearisation point moves to it: a PPP-RTK solution, and the station
// position of the single-point stage (whose noise is metres).
constexpr double RELINEARISE_PPPRTK = 1.0; // m
constexpr double RELINEARISE_CODE = 10.0; // m
// A move beyond this shows that the epochs so far were modelled at a point
// whose linearisation error (about d^2 / 2|r| per satellite, |r| the range)
// exceeds a millimetre: the ionosphere and ambiguity states absorbed it, so
// the filter starts afresh at the new point instead of carrying them.
constexpr double RESTART_DISTANCE = 100.0; // m

bool usable(const double* p)
{
    return (p[0] != 0 && !std::isnan(p[0])) || (p[1] != 0 && !std::isnan(p[1]))
        || (p[2] != 0 && !std::isnan(p[2]));
}

bool anyNaN(const double* p)
{
    return std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2]);
}

// Observation time: second of week rounded to the nearest integer.
int obsTime(const _gps_data& g)
{
    return static_cast<int>(std::lround(g.tow));
}

// Correction time: the epoch as a number.
int corrTime(const _tarvo_data& t)
{
    return static_cast<int>(t.epoch);
}

bool earlier(double a, double b)
{
    return PPPRTKBase::secondsAfter(a, b) < 0;
}

bool later(double a, double b)
{
    return PPPRTKBase::secondsAfter(a, b) > 0;
}

template <typename Q> void trim(Q& q, int64_t keep)
{
    while (static_cast<int64_t>(q.size()) > keep && !q.empty())
        q.pop_front();
}

int storedPrns(const _gnss_ephemeris_db& db)
{
    int n = 0;
    for (int i = 0; i < MAXSAT; ++i)
        if (!db.data[i].empty()) ++n;
    return n;
}

double distance(const double* a, const double* b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// Whether corrections can be interpolated at an ECEF position.
bool insideServiceArea(const double* p)
{
    double llh[3];
    xyz2llh(p, llh, LLH_FERRARI, 20);
    return GridBasedInterpolator::covers(llh[0] * RAD2DEG, llh[1] * RAD2DEG);
}

bool receiverPosition(const _gps_data& epoch)
{
    return epoch.posValid && usable(epoch.pos);
}

// Whether the receiver reported satellite states of its own with the epoch
// (NovAtel SATXYZ2: position, clock and delays). A u-blox receiver reports
// raw measurements only; positions that svpcmeph fills in later carry no
// delays and do not count.
bool reportsSatelliteStates(const _gps_data& epoch)
{
    const gnss_svnav_list& list = epoch.svnav;
    const int n = std::min(std::max(list.count, 0), MAXSVNAV);
    for (int k = 0; k < n; ++k) {
        const gnss_svnav_t& sv = list.data[k];
        if (sv.sat < 0 || sv.sat >= MAXSAT) continue;
        if (!std::isnan(sv.x) && !std::isnan(sv.y) && !std::isnan(sv.z) && !std::isnan(sv.iono)) return true;
    }
    return false;
}

} // namespace

const char* solutionName(int code)
{
    switch (code) {
    case SOL_SPP:
        return "SPP";
    case SOL_CSPP:
        return "C.SPP";
    case SOL_PPPRTK_FLOAT:
        return "PPPRTK-FLOAT";
    case SOL_PPPRTK_FIXED_PAR:
        return "PPPRTK-FIXED-PAR";
    case SOL_PPPRTK_FIXED_FAR:
        return "PPPRTK-FIXED-FAR";
    default:
        return "None";
    }
}

PPPRTKSolver::PPPRTKSolver(const std::string& name)
    : m_singlePointPositioning(SMODE_L1)
{
    m_cycleSlipDetector.init();
    m_crsTransform.m_parameterSet = 0;
    m_crsTransform.m_transformMethod = CRSTransform::HELMERT7_ALTA;
    m_crsTransform.init();
    m_estimatorResults = &m_positionEstimator.m_results;
    if (!name.empty()) m_name = name;
    m_ephemerisDB.maxAge = EPHEMERIS_MAX_AGE;
    m_matchedEphemerides.maxAge = EPHEMERIS_MAX_AGE;
    m_lastSsr.epoch = NO_EPOCH;
    m_holdByLine = true;
    m_monitor.configure(this);
}

PPPRTKSolver::~PPPRTKSolver() = default;

// ---------------------------------------------------------------------------
// Fallback positions
// ---------------------------------------------------------------------------

bool PPPRTKSolver::standalone(const _gps_data& epoch, double* position)
{
    // Without satellite states from the receiver, the stored broadcast
    // ephemerides give the satellites (no delay corrections, like the
    // receiver-data solution's own accuracy class: metres).
    int solved;
    if (reportsSatelliteStates(epoch)) {
        solved = m_singlePointPositioning.solve(&epoch);
    } else {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        solved = m_singlePointPositioning.solve(epoch, m_ephemerisDB);
    }
    if (!solved) return false;
    if (anyNaN(m_singlePointPositioning.m_position)) return false;
    std::copy(m_singlePointPositioning.m_position, m_singlePointPositioning.m_position + 3, position);
    return true;
}

bool PPPRTKSolver::receiverOrStandalone(const _gps_data& epoch, double* position, double* hdop)
{
    if (receiverPosition(epoch)) {
        std::copy(epoch.pos, epoch.pos + 3, position);
        if (hdop) {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            int prn[MAXOBS];
            const int n = std::min(std::max(epoch.obs.count, 0), MAXOBS);
            for (int i = 0; i < n; ++i)
                prn[i] = epoch.obs.data[i].sat + 1;
            *hdop = PNTSPPSolver::calculateDOP(epoch.tow, epoch.pos, n, prn, m_ephemerisDB).hdop;
        }
        return true;
    }
    if (!standalone(epoch, position)) return false;
    if (hdop) *hdop = m_singlePointPositioning.m_hdop;
    return true;
}

// ---------------------------------------------------------------------------
// solveSync
// ---------------------------------------------------------------------------

bool PPPRTKSolver::solveSync()
{
    const bool solved = solvePaired();
    // The sentences go to their streams once the mutex is released: a device
    // that does not take them holds no producer.
    sendOutput();
    return solved;
}

bool PPPRTKSolver::epochDue()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_gpsQueue.empty()) return false;
    if (m_solutionMode != 0) return m_inOrder > 0 || !m_ssrQueue.empty();
    return !m_ssrQueue.empty() || m_continueSPP;
}

bool PPPRTKSolver::correctionDue()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_gpsQueue.empty()) return false;
    if (m_solutionMode != 0) return m_inOrder > 0 || !m_ssrQueue.empty();
    // The oldest waiting epoch is solved now when its own correction epoch
    // came, or the last one used serves it as an epoch between two; any
    // other decision (single-point, waiting on) waits for the receiver's
    // next epoch: a correction epoch that comes out of order decides nothing.
    const int t = obsTime(m_gpsQueue.front());
    for (const _tarvo_data& c : m_ssrQueue)
        if (corrTime(c) == t) return true;
    return lastServesBetween();
}

bool PPPRTKSolver::solvePaired()
{
    // The whole call runs under the base mutex: producers wait, and a reset
    // from another thread lands between two calls, never inside the solution
    // and output steps.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    dropUsedCorrections();
    dropEpochsBeyondAJump("solve");
    if (m_gpsQueue.empty()) return false;
    const bool solved = pairAndSolve();
    m_inOrder = std::min(m_inOrder, m_gpsQueue.size());
    return solved;
}

void PPPRTKSolver::dropUsedCorrections()
{
    // A correction epoch not later than the last one used was queued before
    // it (a newer one is refused) and left behind by the pairing: its own
    // observation epoch is gone, and an older correction than the last one
    // used would only pair later epochs with staler values.
    if (m_lastSsr.epoch != NO_EPOCH)
        m_ssrQueue.erase(std::remove_if(m_ssrQueue.begin(), m_ssrQueue.end(),
                             [this](const _tarvo_data& c) { return !later(c.epoch, m_lastSsr.epoch); }),
            m_ssrQueue.end());
}

void PPPRTKSolver::learnCorrectionCadence()
{
    for (const _tarvo_data& c : m_ssrQueue) {
        const int64_t e = corrTime(c);
        // An epoch farther than the queue's lead from the newest seen: the
        // stream was taken at another time (a day replayed, the epochs of a
        // wrong time before it dropped). The steps begin again from it.
        if (m_newestCorrection >= 0
            && std::fabs(secondsAfter(static_cast<double>(e), static_cast<double>(m_newestCorrection)))
                > CORRECTION_LEAD_S) {
            m_newestCorrection = e;
            m_correctionSteps.clear();
            continue;
        }
        if (m_newestCorrection >= 0 && !later(static_cast<double>(e), static_cast<double>(m_newestCorrection)))
            continue;
        if (m_newestCorrection >= 0) {
            m_correctionSteps.push_back(
                std::llround(secondsAfter(e, m_newestCorrection)));
            if (m_correctionSteps.size() > CADENCE_WINDOW) m_correctionSteps.pop_front();
            int best = 0;
            for (const int64_t step : m_correctionSteps) {
                const int n = static_cast<int>(std::count(m_correctionSteps.begin(), m_correctionSteps.end(), step));
                if (n > best || (n == best && step < m_correctionInterval)) {
                    best = n;
                    m_correctionInterval = step;
                }
            }
        }
        m_newestCorrection = e;
    }
}

bool PPPRTKSolver::pairAndSolve()
{
    if (m_gpsQueue.empty()) return false;
    m_solutionType = SOL_NONE;

    learnCorrectionCadence();
    if (correctionBetween(m_workSsr)) {
        m_ssrWaitCounts = 0;
        m_continueSPP = false;
        m_pendingCounts = 0;
        m_workGps = m_gpsQueue.front();
        m_gpsQueue.pop_front();
        if (m_verbose)
            std::cout << "PPPRTKSolver::solve:: between correction epochs: gps tow: " << color::blue << m_workGps.tow
                      << color::def << ", ssr epoch: " << color::blue << corrTime(m_workSsr) << color::def << std::endl;
        return solveCommon(m_workGps, m_workSsr, false, &m_lastSsr);
    }

    if (m_ssrQueue.empty()) {
        if (lineDue(LINE_NO_CORRECTIONS))
            std::cout << "PPPRTKSolver::solve::" << color::red << " no SSR data" << color::def << " ("
                      << m_solveLines[LINE_NO_CORRECTIONS].total() << " calls so far)" << std::endl;
        // The stream going on, its next epoch late (the last one used lies
        // within the pairing tolerance before the waiting epoch): the epoch
        // waits for it, at most the tolerance, and the wait counts no call
        // without corrections. (A correction epoch that comes after its
        // receiver epoch is used as it comes, so the queue is empty between
        // two of them.)
        const bool late = !m_continueSPP && m_lastSsr.epoch != NO_EPOCH
            && secondsAfter(obsTime(m_gpsQueue.front()), corrTime(m_lastSsr)) <= static_cast<double>(m_syncTolerance);
        if (late && !waitedPastTolerance()) return false;
        if (++m_ssrWaitCounts >= m_syncAcceptableSSRDelay) {
            m_ssrWaitCounts = 0;
            m_continueSPP = true;
        } else if (!m_continueSPP && !waitedPastTolerance()) {
            return false;
        }
        // The oldest waiting epoch first: every epoch is solved, in order.
        m_lastGps = m_gpsQueue.front();
        m_gpsQueue.pop_front();
        return singlePointOf(m_lastGps, true);
    }

    m_ssrWaitCounts = 0;
    m_continueSPP = false;

    enum { PAIR, STALE, WAIT } route = PAIR;
    bool haveWork = false;
    _gps_data& wo = m_workGps;
    _tarvo_data& wc = m_workSsr;
    const int tg0 = obsTime(m_gpsQueue.front());
    const int es0 = corrTime(m_ssrQueue.front());
    if (tg0 != es0) {
        if (m_verbose) {
            std::cout << "PPPRTKSolver::solve:: " << color::red << "time not matched" << color::def << std::endl;
            std::cout << "  gps first tow: " << color::blue << m_gpsQueue.front().tow << " (" << m_gpsQueue.size()
                      << ")" << color::def << std::endl;
            std::cout << "  ssr first epoch: " << color::blue << es0 << " (" << m_ssrQueue.size() << ")"
                      << color::def << std::endl;
        }
        const double tol = static_cast<double>(m_syncTolerance);
        if (earlier(tg0, es0)) {
            // The oldest observation lies before every queued correction
            // epoch: its own came before them or not at all, and will not
            // come now. It is solved single-point at once; the corrections
            // are kept for the receiver's later epochs.
            wo = m_gpsQueue.front();
            m_gpsQueue.pop_front();
            route = STALE;
        } else {
            // Corrections older than every observation.
            const int esN = corrTime(m_ssrQueue.back());
            if (earlier(esN + tol, tg0)) {
                // None will serve a queued observation: the oldest is solved
                // single-point, and the later ones follow without a wait.
                wo = m_gpsQueue.front();
                m_gpsQueue.pop_front();
                if (lineDue(LINE_QUEUE_CLEARED))
                    std::cout << "PPPRTKSolver::solve:: " << m_ssrQueue.size() << " queued correction epoch"
                              << (m_ssrQueue.size() == 1 ? "" : "s") << " up to " << esN
                              << " dropped: older than every queued receiver epoch, from " << tg0 << " ("
                              << m_solveLines[LINE_QUEUE_CLEARED].total() << " so far)" << std::endl;
                m_ssrQueue.clear();
                m_continueSPP = true;
                route = STALE;
            } else if (!later(tg0, esN)) {
                const auto it = std::find_if(m_ssrQueue.begin(), m_ssrQueue.end(),
                    [tg0](const _tarvo_data& s) { return corrTime(s) == tg0; });
                if (it != m_ssrQueue.end()) m_ssrQueue.erase(m_ssrQueue.begin(), it);
            } else if (waitedPastTolerance()) {
                wo = m_gpsQueue.front();
                m_gpsQueue.pop_front();
                route = STALE;
            } else {
                if (++m_pendingCounts >= m_syncAcceptableSSRDelay) {
                    wo = m_gpsQueue.front();
                    m_gpsQueue.pop_front();
                    wc = m_ssrQueue.back();
                    haveWork = true;
                    trim(m_gpsQueue, m_queueKeep);
                }
                route = WAIT;
            }
        }
    }

    if (route == STALE) {
        if (lineDue(LINE_SINGLE_POINT))
            std::cout << "PPPRTKSolver::solve::try to solve SPP using the last GPS data ("
                      << m_solveLines[LINE_SINGLE_POINT].total() << " so far)" << std::endl;
        m_pendingCounts = 0;
        m_lastGps = wo;
        return singlePointOf(wo, false);
    }
    if (route == WAIT) {
        if (m_pendingCounts < m_syncAcceptableSSRDelay || !haveWork) {
            std::cout << "PPPRTKSolver::solve:: "
                      << "waiting the matched SSR" << std::endl;
            return false;
        }
        std::cout << "PPPRTKSolver::solve:: "
                  << "candidate blobs" << std::endl;
        std::cout << "  gps tow: " << color::blue << wo.tow << color::def << std::endl;
        std::cout << "  ssr epoch: " << color::blue << corrTime(wc) << color::def << std::endl;
    } else {
        wo = m_gpsQueue.front();
        m_gpsQueue.pop_front();
        wc = m_ssrQueue.front();
        m_ssrQueue.pop_front();
    }
    m_pendingCounts = 0;
    return solveCommon(wo, wc, false, &m_lastSsr);
}

bool PPPRTKSolver::waitedPastTolerance() const
{
    return secondsAfter(obsTime(m_gpsQueue.back()), obsTime(m_gpsQueue.front()))
        >= static_cast<double>(m_syncTolerance);
}

bool PPPRTKSolver::singlePointOf(const _gps_data& epoch, bool receiverFirst)
{
    double position[3];
    const bool found = receiverFirst ? receiverOrStandalone(epoch, position, nullptr) : standalone(epoch, position);
    if (found) {
        m_solutionType = SOL_SPP;
        std::copy(position, position + 3, m_position);
    }
    m_epoch = obsTime(epoch);
    m_ssrEpoch = -1;
    if (!found) return false;
    return finish();
}

bool PPPRTKSolver::correctionBetween(_tarvo_data& wc)
{
    if (!lastServesBetween()) return false;
    wc = m_lastSsr;
    return true;
}

bool PPPRTKSolver::lastServesBetween() const
{
    // Only while no queued correction epoch is due (none at or before the
    // observation): queued ones are paired by the rules below.
    const int t = obsTime(m_gpsQueue.front());
    for (const _tarvo_data& c : m_ssrQueue)
        if (!later(corrTime(c), t)) return false;
    if (m_lastSsr.epoch == NO_EPOCH || later(corrTime(m_lastSsr), t)) return false;
    // Correction epochs are whole seconds: an epoch between two (a receiver
    // at 10 Hz) has none of its own.
    const double fraction = m_gpsQueue.front().tow - std::round(m_gpsQueue.front().tow);
    if (m_correctionInterval > 0 && std::fabs(fraction) <= WHOLE_SECOND_S) {
        // Later than every correction epoch seen and on the cadence: its own
        // will come (every epoch at a 1 s cadence) - unless the stream sent
        // it, and those before it, with a wrong time (refused, never paired).
        const int64_t step = std::llround(secondsAfter(t, m_newestCorrection));
        if (step > 0 && step % m_correctionInterval == 0
            && step > m_correctionInterval * m_wrongTimesSinceTaken)
            return false;
    }
    const int e = corrTime(m_lastSsr);
    return std::fabs(secondsAfter(t, e)) <= static_cast<double>(m_asyncAcceptableSSROffset);
}

// ---------------------------------------------------------------------------
// solveAsync
// ---------------------------------------------------------------------------

bool PPPRTKSolver::solveAsync()
{
    const bool solved = solveNewest();
    sendOutput();
    return solved;
}

bool PPPRTKSolver::solveNewest()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_gpsQueue.empty()) return false;
    m_solutionType = SOL_NONE;
    // The newest receiver epoch; the epochs the receiver's line held and
    // then took (and those queued behind them) one by one, oldest first, so
    // that each is written.
    m_inOrder = std::min(m_inOrder, m_gpsQueue.size());
    if (m_inOrder > 0) {
        m_gpsQueue.erase(m_gpsQueue.begin(), m_gpsQueue.end() - static_cast<long>(m_inOrder));
        m_lastGps = m_gpsQueue.front();
        m_gpsQueue.pop_front();
        --m_inOrder;
    } else {
        m_lastGps = m_gpsQueue.back();
        m_gpsQueue.clear();
    }
    // The newest correction epoch, within the acceptable offset. One more
    // than the offset after the receiver epoch (an epoch handed over late, a
    // receiver behind its corrections) is kept for the epochs after it; one
    // more than the offset before it is stale. Epochs beyond a jump of the
    // stream that its own epochs did not follow are of a wrong time, and an
    // epoch beyond a jump not judged yet serves no epoch before it.
    const int g = static_cast<int>(m_lastGps.tow);
    const size_t usable = correctionsBeforeAJump(g);
    const _tarvo_data& newest = usable == 0 ? m_lastSsr : m_ssrQueue[usable - 1];
    bool corrections = newest.epoch != NO_EPOCH;
    if (corrections) {
        const int e = corrTime(newest);
        const double gu = towunwrap(g, e), eu = towunwrap(e, g);
        if (std::fabs(gu - eu) > static_cast<double>(m_asyncAcceptableSSROffset)) {
            std::cerr << "PPPRTKSolver::solveAsync::ERROR: Exceed the tolerable difference between GPS and SSR "
                         "epochs: "
                      << "GPS=" << g << ", SSR=" << e << std::endl;
            if (gu < eu) {
                std::cout << "SSR advance the GPS: gps=" << g << ", ssr=" << e << std::endl;
            } else {
                m_lastSsr.reset();
                m_ssrQueue.clear();
            }
            corrections = false;
        }
    }
    if (corrections) {
        m_workSsr = m_lastSsr; // the previous correction epoch
        if (usable > 0) {
            m_lastSsr = m_ssrQueue[usable - 1];
            m_ssrQueue.erase(m_ssrQueue.begin(), m_ssrQueue.begin() + static_cast<long>(usable));
        }
        return solveCommon(m_lastGps, m_lastSsr, true, &m_workSsr);
    }

    if (lineDue(LINE_NO_CORRECTIONS))
        std::cout << "PPPRTKSolver::solveAsync::" << color::red << " no SSR data" << color::def << " ("
                  << m_solveLines[LINE_NO_CORRECTIONS].total() << " calls so far)" << std::endl;
    double position[3];
    const bool found = receiverOrStandalone(m_lastGps, position, nullptr);
    if (found) {
        m_solutionType = SOL_SPP;
        std::copy(position, position + 3, m_position);
    }
    m_ssrEpoch = -1;
    m_epoch = obsTime(m_lastGps);
    if (!found) return false;
    return finish();
}

size_t PPPRTKSolver::jumpInTheQueue() const
{
    const double offset = static_cast<double>(m_asyncAcceptableSSROffset);
    size_t jump = 0;
    for (; jump < m_ssrQueue.size(); ++jump) {
        const _tarvo_data& before = jump == 0 ? m_lastSsr : m_ssrQueue[jump - 1];
        if (before.epoch != NO_EPOCH && secondsAfter(corrTime(m_ssrQueue[jump]), corrTime(before)) > offset) break;
    }
    return jump;
}

void PPPRTKSolver::dropEpochsBeyondAJump(const char* caller)
{
    const size_t jump = jumpInTheQueue();
    if (jump == m_ssrQueue.size()) return;
    // An epoch beyond the jump that the stream sent before one of the epochs
    // before it: the stream went on in its line after it, the jump was a
    // wrong time. Its own time's epoch, when it comes, is no copy of it.
    long lastBefore = m_lastSsr.epoch == NO_EPOCH ? -1 : takenOrder(m_lastSsr.epoch);
    for (size_t k = 0; k < jump; ++k)
        lastBefore = std::max(lastBefore, takenOrder(m_ssrQueue[k].epoch));
    size_t dropped = 0;
    uint32_t first = NO_EPOCH;
    for (size_t k = jump; k < m_ssrQueue.size();) {
        const uint32_t e = m_ssrQueue[k].epoch;
        if (takenOrder(e) < lastBefore) {
            if (dropped++ == 0) first = e;
            m_ssrQueue.erase(m_ssrQueue.begin() + static_cast<long>(k));
            forgetTaken(e);
        } else {
            ++k;
        }
    }
    if (dropped > 0 && lineDue(LINE_JUMP_DROPPED))
        std::cout << "PPPRTKSolver::" << caller << ":: " << dropped << " correction epoch"
                  << (dropped == 1 ? " " : "s from ") << first << " dropped: more than " << m_asyncAcceptableSSROffset
                  << " s after the stream's epochs before them, which went on after them ("
                  << m_solveLines[LINE_JUMP_DROPPED].total() << " so far)" << std::endl;
}

size_t PPPRTKSolver::correctionsBeforeAJump(int g)
{
    dropEpochsBeyondAJump("solveAsync");
    const size_t jump = jumpInTheQueue();
    if (jump == m_ssrQueue.size()) return jump;
    // An epoch beyond the jump not judged yet, more than the offset ahead of
    // the receiver epoch: the epochs before the jump serve it while they lie
    // within the offset.
    const double offset = static_cast<double>(m_asyncAcceptableSSROffset);
    const _tarvo_data& before = jump == 0 ? m_lastSsr : m_ssrQueue[jump - 1];
    const bool ahead = secondsAfter(corrTime(m_ssrQueue.back()), g) > offset;
    const bool serves = before.epoch != NO_EPOCH && std::fabs(secondsAfter(g, corrTime(before))) <= offset;
    return ahead && serves ? jump : m_ssrQueue.size();
}

// ---------------------------------------------------------------------------
// Common part
// ---------------------------------------------------------------------------

bool PPPRTKSolver::solveCommon(const _gps_data& wo, _tarvo_data& wc, bool async, const _tarvo_data* previous)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_verbose) {
        std::cout << (async ? "PPPRTKSolver::solveAsync::try to solve ==> " : "PPPRTKSolver::solve::try to solve ==> ")
                  << "  gps first tow: " << wo.tow << " (" << m_gpsQueue.size() << ")"
                  << "  ssr first epoch: " << corrTime(wc) << " (" << m_ssrQueue.size() << ")" << std::endl;
    }

    // Without a usable start there is nothing to solve and nothing to write:
    // the previous solution must not be repeated as this epoch's.
    if (!approximatePosition(wo, async)) return false;

    // Conversions at the approximate position.
    double llh[3];
    xyz2llh(m_approxPosition, llh, LLH_FERRARI, 20);
    const double lat = llh[0] * RAD2DEG, lon = llh[1] * RAD2DEG;
    m_atAreaEdge = !GridBasedInterpolator::interpolatesBetweenNodes(lat, lon);
    convert(wo, m_obsBlob, true, m_phaseRoundingMode);
    clearBlob(m_ssrBlob);
    convert(wc, lat, lon, m_ssrBlob, m_ssrInterpolationMode);
    m_ssrBlob.epoch = corrTime(wc);
    if (std::isnan(m_ssrBlob.zwd) && previous && previous->epoch != NO_EPOCH) {
        for (int k = 0; k < TARVO_MAXTROP; ++k)
            wc.trop[k] = previous->trop[k];
        clearBlob(m_ssrBlob);
        convert(wc, lat, lon, m_ssrBlob, m_ssrInterpolationMode);
        m_ssrBlob.epoch = corrTime(wc);
    }
    if (std::isnan(m_ssrBlob.zwd)) m_ssrBlob.zwd = 0;

    // Estimation epoch. The single-point flag belongs to this epoch only.
    m_sppProcessed = false;
    m_receiverPositionValid = receiverPosition(wo);
    if (m_receiverPositionValid) std::copy(wo.pos, wo.pos + 3, m_receiverPosition);
    bool estimated = false;
    const int stored = storedPrns(m_ephemerisDB);
    if (stored < 4) {
        std::cerr << "ephemerides < 4; PPPRTK not processed : " << stored << std::endl;
    } else {
        bool iono = false;
        for (double v : wo.ion)
            iono = iono || (async ? (!std::isnan(v) && v != 0) : v != 0);
        estimated = process(m_approxPosition, m_obsBlob, m_ssrBlob, m_ephemerisDB, iono ? wo.ion : nullptr, wc);
    }

    if (&wc != &m_lastSsr) m_lastSsr = wc;
    if (&wo != &m_lastGps) m_lastGps = wo;
    m_epoch = obsTime(m_lastGps);
    const bool reported = estimated && determineSolution();
    m_fellBack = estimated && !reported;
    if (reported) {
        m_ssrEpoch = corrTime(m_lastSsr);
    } else {
        m_ssrEpoch = -1;
        double position[3];
        // A PPP-RTK position that cannot be reported falls back to a position
        // of its own epoch: the receiver's or a stand-alone one (the
        // single-point stage's station position is only the linearisation
        // point, which a moving receiver leaves behind).
        if (estimated && receiverOrStandalone(m_lastGps, position, nullptr)) {
            m_solutionType = SOL_SPP;
            std::copy(position, position + 3, m_position);
        } else if (m_sppProcessed) {
            m_solutionType = SOL_CSPP;
            std::copy(m_sppSolver.m_results.position, m_sppSolver.m_results.position + 3, m_position);
        } else if (receiverOrStandalone(m_lastGps, position, nullptr)) {
            m_solutionType = SOL_SPP;
            std::copy(position, position + 3, m_position);
        } else {
            return false;
        }
    }
    if (anyNaN(m_position)) {
        if (m_solutionType > SOL_CSPP) reset(false);
        m_solutionType = SOL_NONE;
        return false;
    }
    followSolution();
    return finish();
}

bool PPPRTKSolver::approximatePosition(const _gps_data& wo, bool async)
{
    const bool set = usable(m_approxPosition);
    if (set && insideServiceArea(m_approxPosition)) return true;
    double candidate[3] = { 0, 0, 0 };
    if (!set && usable(m_referencePosition))
        std::copy(m_referencePosition, m_referencePosition + 3, candidate);
    else if (usable(wo.pos) && (!async || wo.posValid))
        std::copy(wo.pos, wo.pos + 3, candidate);
    else if (!standalone(wo, candidate))
        return set;
    if (!usable(candidate)) return set;
    if (!set) {
        std::copy(candidate, candidate + 3, m_approxPosition);
    } else if (insideServiceArea(candidate)) {
        std::cout << "PPPRTKSolver::solve:: approximate position outside the correction service area, moved "
                  << distance(candidate, m_approxPosition) << " m to the epoch's position" << std::endl;
        moveApproxPosition(candidate);
    }
    return true;
}

void PPPRTKSolver::moveApproxPosition(const double* to)
{
    if (usable(m_approxPosition)) {
        ndarray<double>& x = m_positionEstimator.m_prevX;
        const int* idx = m_zeroDifferencer.m_results.posIndex;
        for (int k = 0; k < 3; ++k)
            if (idx[k] >= 0 && idx[k] < x.size()) x[idx[k]] -= to[k] - m_approxPosition[k];
    }
    std::copy(to, to + 3, m_approxPosition);
}

void PPPRTKSolver::followSolution()
{
    if (m_dynamicPositioning) {
        moveApproxPosition(m_position);
        return;
    }
    // An estimation epoch whose PPP-RTK position was not reported follows its
    // single-point fallback as a code solution: a linearisation point far
    // off (a cold start's first position) must not keep the filter there.
    const double limit = m_solutionType >= SOL_PPPRTK_FLOAT ? RELINEARISE_PPPRTK
        : m_solutionType == SOL_CSPP || m_fellBack         ? RELINEARISE_CODE
                                                           : 0.0;
    if (limit <= 0.0 || !usable(m_approxPosition)) return;
    const double d = distance(m_position, m_approxPosition);
    if (!(d > limit)) return;
    std::cout << "PPPRTKSolver::solve:: linearisation point moved " << d << " m to the solution" << std::endl;
    if (d > RESTART_DISTANCE) {
        reset(true);
        std::copy(m_position, m_position + 3, m_approxPosition);
        return;
    }
    moveApproxPosition(m_position);
}

void PPPRTKSolver::datumStep()
{
    if (!m_useKGD2002) return;
    const double mjd = gpst2mjd(static_cast<unsigned>(std::max(m_lastGps.week, 0)), m_lastGps.tow, 0);
    const double* p = m_crsTransform.process(m_position, mjd);
    if (p) std::copy(p, p + 3, m_position);
}

bool PPPRTKSolver::finish()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    datumStep();
    composeOutput(); // written by the solve call once the mutex is released
    return true;
}

// ---------------------------------------------------------------------------
// Estimation epoch
// ---------------------------------------------------------------------------

namespace {

// A satellite's orbit correction component or clock correction larger than
// this (m) is no correction of a working broadcast orbit or clock but a
// damaged or false value: the satellite's corrections are refused.
const double kMaxOrbitCorrection = 10.0;
const double kMaxClockCorrection = 10.0;
// A slant ionosphere delay (L1, m) outside this range is not physical.
const double kMinSlantIono = -1.0, kMaxSlantIono = 100.0;

// Refuses (sets missing) every correction of a satellite with a value
// outside its physical range; the zero-difference model then leaves the
// satellite out. One line names the refused PRNs.
int refuseImplausibleCorrections(_ssr_blob& cr)
{
    int count = 0;
    std::string refused;
    for (int i = 0; i < MAXGPS; ++i) {
        const bool bad = std::fabs(cr.radial[i]) > kMaxOrbitCorrection || std::fabs(cr.along[i]) > kMaxOrbitCorrection
            || std::fabs(cr.cross[i]) > kMaxOrbitCorrection || std::fabs(cr.clock[i]) > kMaxClockCorrection
            || cr.stec[i] < kMinSlantIono || cr.stec[i] > kMaxSlantIono; // false for missing values
        if (!bad) continue;
        cr.radial[i] = cr.along[i] = cr.cross[i] = cr.clock[i] = GNSS_NAN;
        cr.phaseBiasL1[i] = cr.phaseBiasL2[i] = cr.stec[i] = GNSS_NAN;
        refused += " " + std::to_string(i + 1);
        ++count;
    }
    if (!refused.empty())
        std::cout << "PPPRTKSolver::process:: corrections out of range refused, PRN:" << refused << std::endl;
    return count;
}

int ephemerisCount(const _gnss_ephemeris_db& db)
{
    return storedPrns(db);
}

int ephemerisCount(const ndarray<double>&)
{
    return 4; // a table is not counted
}

// The store the correction check compares the orbits of two IODEs in; the
// table form offers none.
const _gnss_ephemeris_db* ephemerisStore(const _gnss_ephemeris_db& db)
{
    return &db;
}

const _gnss_ephemeris_db* ephemerisStore(const ndarray<double>&)
{
    return nullptr;
}

int matchedCount(const _gnss_ephemeris_db& db)
{
    return storedPrns(db);
}

int matchedCount(const ndarray<double>&)
{
    return 0; // the table forms of match select nothing
}

} // namespace

template <typename DB>
bool PPPRTKSolver::process(const double* approxPosition, _gps_blob& ob, _ssr_blob& cr, DB& eph, const double* iono,
    const _tarvo_data& tarvo)
{
    double llh[3];
    double sigma[MAXGPS];
    double bias[MAXGPS];
    constexpr bool store = std::is_same<DB, _gnss_ephemeris_db>::value;

    m_sppProcessed = false;
    if (store) {
        const int n = ephemerisCount(eph);
        if (n <= 3) {
            std::cout << "ephem db size < 4 : " << n << std::endl;
            return false;
        }
    }

    // Values that leave the satellite's history first (the previous ones may
    // take their place), then what is still outside the physical range.
    CorrectionContinuity::result_t continuity;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        continuity = m_correctionContinuity.process(cr, ephemerisStore(eph));
    }
    m_refusedCorrections = continuity.refused + continuity.unconfirmed + refuseImplausibleCorrections(cr);
    if (continuity.newEpoch && continuity.unconfirmed > 0)
        std::cout << "PPPRTKSolver::process:: orbit and clock corrections held until a second epoch confirms them, PRN:"
                  << continuity.unconfirmedPrns << std::endl;
    if (continuity.newEpoch && (continuity.held > 0 || continuity.refused > 0)) {
        std::cout << "PPPRTKSolver::process:: orbit or clock corrections inconsistent with their history";
        if (continuity.held > 0) std::cout << ", previous values kept, PRN:" << continuity.heldPrns;
        if (continuity.refused > 0) std::cout << ", refused, PRN:" << continuity.refusedPrns;
        std::cout << std::endl;
    }

    repairClockJump(ob);
    const int* slip = m_cycleSlipDetector.process(ob.L1, ob.L2);
    int slips = 0;
    for (int i = 0; i < MAXGPS && slip; ++i)
        if (slip[i] == CycleSlipDetector::SLIP) ++slips;
    if (slips > 0) std::cout << "cycle slip:: " << slips << std::endl;

    const int week = static_cast<int>(ob.week);
    const double jd = gpst2juliandate(static_cast<unsigned>(std::max(week, 0)), ob.tow,
        static_cast<unsigned>(std::max(m_sppSolver.m_weekRollovers, 0)));
    const double mjd = std::floor(jd - 2400000.5);
    if (mjd != m_apcvMJD || std::isnan(mjd) || std::isnan(m_apcvMJD)) {
        std::cout << "PPPRTKSolver::process:: mjd changed: " << m_apcvMJD << " -> " << mjd << std::endl;
        m_apcvMJD = mjd;
        updateAPCV();
    }

    ob.nsv = m_monitor.checkConsistency(ob.tow, ob.prn, ob.nsv, ob.C1, ob.P2, ob.L1, ob.L2);
    m_monitor.checkSlipBurst(week, ob.tow, slip);
    const apcv_t* satTable = m_satAPCV.size() == static_cast<size_t>(MAXGPS) ? m_satAPCV.data() : nullptr;

    const double time[2] = { static_cast<double>(week), ob.tow };
    bool r = false;
    if (m_matchIODE) {
        DB& matched = matchedScratch(eph);
        int n = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            match(cr, eph, matched, ob);
            n = matchedCount(matched);
        }
        if (n > 3) {
            r = m_sppSolver.process(approxPosition, time, ob.nsv, ob.prn, ob.C1, ob.P2, ob.P1, matched, iono,
                m_dcbP1C1, m_rcvAPCV, satTable, nullptr);
        } else {
            std::cout << "IODE matched SSR < 4 : " << n << ". Not avaialble positition estimation" << std::endl;
        }
    } else {
        r = m_sppSolver.process(approxPosition, time, ob.nsv, ob.prn, ob.C1, ob.P2, ob.P1, eph, iono, m_dcbP1C1,
            m_rcvAPCV, satTable, nullptr);
    }
    m_sppProcessed = r;
    if (!r) return false;

    xyz2llh(approxPosition, llh, LLH_FERRARI, 20);
    convert(llh[0] * RAD2DEG, llh[1] * RAD2DEG, tarvo, m_sppSolver.m_results.elevation, sigma, bias);
    const std::array<double, 2> pl = ProtectionLevel::process(sigma, bias, &m_sppSolver.m_results);
    m_protectionLevel[0] = pl[0];
    m_protectionLevel[1] = pl[1];

    const int pivot = m_zeroDifferencer.process(ob, cr, m_sppSolver.m_results);
    if (pivot <= 0) return false;
    if (!m_neqSolver.process(m_zeroDifferencer.m_results)) return false;
    m_monitor.checkTimeout(week, ob.tow);
    const bool ok = m_positionEstimator.process(&m_zeroDifferencer.m_results, &m_neqSolver,
        &m_sppSolver.m_results, pivot, &m_cycleSlipDetector, m_monitor.m_dt);
    if (ok) {
        // The monitor carries a fix into the next epoch (filter mode 1) only
        // when it is reported as one.
        PositionEstimator::results_t& er = m_positionEstimator.m_results;
        er.fixAccepted = (er.status == 1 || er.status == 2) && floatQuality(er) == FLOAT_OK
            && fixedQuality(er, m_refusedCorrections, m_atAreaEdge);
    }
    m_monitor.m_handover = false;
    if (ok) m_monitor.checkHandover(week, ob.tow);
    m_monitor.update(ob.tow);
    if (ok && m_positionEstimator.m_results.restart) {
        std::cout << "PPPRTKSolver::process:: observations inconsistent with the state for "
                  << PositionEstimator::INCONSISTENT_EPOCHS << " epochs, restart" << std::endl;
        m_monitor.reinitialise(week, ob.tow);
    }
    return ok;
}

template bool PPPRTKSolver::process<_gnss_ephemeris_db>(
    const double*, _gps_blob&, _ssr_blob&, _gnss_ephemeris_db&, const double*, const _tarvo_data&);
template bool PPPRTKSolver::process<ndarray<double>>(
    const double*, _gps_blob&, _ssr_blob&, ndarray<double>&, const double*, const _tarvo_data&);

// ---------------------------------------------------------------------------
// Solution and reset
// ---------------------------------------------------------------------------

double PPPRTKSolver::requiredRatio(const PositionEstimator::results_t& r, bool edge)
{
    if (edge || r.satellites <= FIXED_MIN_SATELLITES) return EDGE_FIX_MIN_RATIO;
    if (r.status == 2) return PARTIAL_FIX_MIN_RATIO;
    if (r.satellites <= WEAK_SATELLITES) return WEAK_FIX_MIN_RATIO;
    return FIXED_MIN_RATIO;
}

bool PPPRTKSolver::fixedQuality(const PositionEstimator::results_t& r, int refused, bool edge)
{
    if (refused > 0 || r.outliers > 0) return false;
    // Each comparison is false for NaN. The position sigmas, the costly
    // part, only once everything else holds.
    if (!(r.consistent && r.satellites >= FIXED_MIN_SATELLITES && r.ratio >= requiredRatio(r, edge)))
        return false;
    if (!r.sigmasKnown && &r == &m_positionEstimator.m_results) m_positionEstimator.computeFixSigmas();
    return r.fixedPositionSigma * r.noiseScale <= FIXED_POSITION_SIGMA
        && r.fixedPositionSigma <= r.completeFixSigma + FIXED_SIGMA_MARGIN;
}

PPPRTKSolver::FloatRefusal PPPRTKSolver::floatQuality(const PositionEstimator::results_t& r) const
{
    if (!r.consistent) return FLOAT_INCONSISTENT;
    if (r.satellites < FLOAT_MIN_SATELLITES) return FLOAT_FEW_SATELLITES;
    if (!(r.floatPositionSigma * r.noiseScale <= FLOAT_POSITION_SIGMA)) return FLOAT_SIGMA;
    if (m_receiverPositionValid && r.x) {
        const int* idx = m_zeroDifferencer.m_results.posIndex;
        double d2 = 0;
        for (int k = 0; k < 3; ++k) {
            const double x = (idx[k] >= 0 && idx[k] < r.x->size()) ? (*r.x)[idx[k]] : GNSS_NAN;
            const double e = m_approxPosition[k] + x - m_receiverPosition[k];
            d2 += e * e;
        }
        if (!(std::sqrt(d2) <= RECEIVER_AGREEMENT)) return FLOAT_RECEIVER;
    }
    return FLOAT_OK;
}

bool PPPRTKSolver::determineSolution()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const PositionEstimator::results_t& r = *m_estimatorResults;
    if (!(r.status >= 0 && r.status <= 2)) return true; // unknown status: nothing changes
    const FloatRefusal why = floatQuality(r);
    if (why != m_fallbackReason) {
        // One line per change of state, not per epoch.
        std::cout << "PPPRTKSolver::solve:: ";
        if (why == FLOAT_OK)
            std::cout << "PPP-RTK positions reported again";
        else
            std::cout << "PPP-RTK position not reported (";
        if (why == FLOAT_INCONSISTENT) std::cout << "epoch inconsistent with the filter state";
        if (why == FLOAT_FEW_SATELLITES)
            std::cout << r.satellites << " satellites kept, fewer than " << FLOAT_MIN_SATELLITES;
        if (why == FLOAT_SIGMA) std::cout << "position sigma above " << FLOAT_POSITION_SIGMA << " m";
        if (why == FLOAT_RECEIVER)
            std::cout << "more than " << RECEIVER_AGREEMENT << " m from the receiver's position";
        if (why != FLOAT_OK) std::cout << "); single-point position instead";
        std::cout << std::endl;
        m_fallbackReason = why;
    }
    if (why != FLOAT_OK) {
        m_solutionType = SOL_NONE;
        return false;
    }
    double delta[3];
    if ((r.status == 1 || r.status == 2) && fixedQuality(r, m_refusedCorrections, m_atAreaEdge)) {
        m_solutionType
            = (r.status == 1 && r.ratio > FAR_RATIO) ? SOL_PPPRTK_FIXED_FAR : SOL_PPPRTK_FIXED_PAR;
        for (int k = 0; k < 3; ++k)
            delta[k] = k < r.xfix.size() ? r.xfix[k] : GNSS_NAN;
    } else {
        m_solutionType = SOL_PPPRTK_FLOAT;
        const int* idx = m_zeroDifferencer.m_results.posIndex;
        for (int k = 0; k < 3; ++k)
            delta[k] = (r.x && idx[k] >= 0 && idx[k] < r.x->size()) ? (*r.x)[idx[k]] : GNSS_NAN;
    }
    for (int k = 0; k < 3; ++k)
        m_position[k] = m_approxPosition[k] + delta[k];
    return true;
}

void PPPRTKSolver::repairClockJump(_gps_blob& ob)
{
    const ReceiverClockJump::result_t jump = m_clockJump.process(ob.tow, ob.nsv, ob.prn, ob.C1, ob.L1, ob.L2);
    if (jump.clockMs == 0 && jump.phaseRepairMs == 0) return;
    m_positionEstimator.shiftReceiverClock(jump.clockMs * ReceiverClockJump::MILLISECOND);
    std::cout << "PPPRTKSolver::process:: ";
    if (jump.clockMs != 0) std::cout << "receiver clock jump of " << jump.clockMs << " ms";
    if (jump.clockMs != 0 && jump.phaseRepairMs != 0) std::cout << "; ";
    if (jump.phaseRepairMs != 0)
        std::cout << "carrier phase moved " << jump.phaseRepairMs << " ms to follow the code";
    std::cout << std::endl;
}

void PPPRTKSolver::reset(bool filterOnly)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    PositionEstimator& pe = m_positionEstimator;
    pe.m_prevStateVectorDescription.reset(0, 0);
    pe.m_prevX.reset(0, 0);
    pe.m_prevPP.reset(0, 0);
    pe.m_prevPivotPRN = -1;
    pe.m_prevValid = false;
    std::fill(m_approxPosition, m_approxPosition + 3, 0.0);
    m_ssrWaitCounts = 0;
    m_continueSPP = false;
    m_pendingCounts = 0;
    if (!filterOnly) {
        m_clockJump.forget();
        m_correctionContinuity.reset();
        pe.m_innovationMean = -1;
        m_cycleSlipDetector.reset();
        m_sppSolver.m_results.reset();
        std::fill(m_sppSolver.m_windupHistory, m_sppSolver.m_windupHistory + MAXGPS, 0.0);
        std::fill(m_zeroDifferencer.m_prevTrackCount, m_zeroDifferencer.m_prevTrackCount + MAXGPS, 0);
    }
    std::cout << "PPPRTKSolver::reset:: " << text::bold(text::red(filterOnly ? "Reset Filter Only" : "Reset All"))
              << std::endl;
}

} // namespace v2
} // namespace pnt

// The monitor of a solver commits the histories of the solver's modules.
void pnt::v2::Monitor::configure(PPPRTKSolver* solver)
{
    m_solver = solver;
    if (solver)
        configure(&solver->m_sppSolver, &solver->m_zeroDifferencer, &solver->m_positionEstimator);
}
