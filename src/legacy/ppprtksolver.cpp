// Solver driver of the legacy engine: queues, pairing of observation and
// correction epochs, conversion into solver form, the PPP-RTK epoch and the
// single-point fallback.
#include "solution_rev1/ppprtksolver.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>

#include "engine/blobconvert.h"
#include "gnss/frames.h"
#include "gnss/gridinterp.h"
#include "gnss/orbit.h"
#include "quorra/utils.h"

namespace pnt {
namespace v1 {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double PI = 3.14159265358979323846;
constexpr double SECONDS_PER_WEEK = 604800.0;
// For whole seconds the two limits are symmetric: 604780 to 604799 counts as the end of a week and
// 0 to 19 as the start.
constexpr double END_OF_WEEK = 604779.0; // above: the end of a week
constexpr double START_OF_WEEK = 20.0; // below: the start of a week
constexpr uint32_t NO_EPOCH = 0xFFFFFFFFu; // correction epoch "none" (-1)
constexpr double SYNC_MAX_LAG = 5.0; // s a queue may lag the other before it is stale
constexpr int SYNC_WAIT_CALLS = 3; // calls waited before falling back or pairing by force
constexpr size_t SYNC_QUEUE_KEEP = 10; // epochs kept when a queue is trimmed
constexpr double ASYNC_MAX_OFFSET = 10.0; // s between observation and correction epoch
constexpr int MIN_EPHEMERIDES = 4;

// The two values with 604800 added to a start-of-week value when the other
// lies at the end of the week.
void unwrap(double& a, double& b)
{
    if (a > END_OF_WEEK && b < START_OF_WEEK)
        b += SECONDS_PER_WEEK;
    else if (b > END_OF_WEEK && a < START_OF_WEEK)
        a += SECONDS_PER_WEEK;
}

// a - b under the week-wrap rule.
double wrapDiff(double a, double b)
{
    // Works on copies, so the caller's times stay as they are. a = 2 and b = 604798 become 604802
    // and 604798, a difference of 4 s. Outside the two 20 s windows the result is the plain
    // difference.
    unwrap(a, b);
    return a - b;
}

// Observation time: second of week truncated to an integer.
int obsTime(const _gps_data& g)
{
    // 345600.9 becomes 345600, so it can be compared for equality with a correction epoch.
    return static_cast<int>(g.tow);
}

// Correction time: the epoch field as an unsigned number.
double corrTime(const _tarvo_data& t)
{
    // Going through the unsigned type turns the marker -1 into 4294967295 and not into a negative
    // time.
    return static_cast<double>(static_cast<uint32_t>(t.epoch));
}

// Latitude/longitude box of the legacy grid interpolation (degrees).
bool insideGridBox(double lat, double lon)
{
    // The edges belong to the box.
    return !(lat > 39.0 || lat < 33.0 || lon < 124.0 || lon > 132.0);
}

// Interpolated grid value; NaN where the grid gives none (outside its box,
// where the interpolation would answer 0, or between its cells).
double gridValue(double lat, double lon, const double* values, char mode)
{
    if (!insideGridBox(lat, lon)) return NaN;
    return interpSSR(lat, lon, values, mode);
}

// Counts satellites that have at least one ephemeris, not the ephemerides themselves.
int filledSlots(const _gnss_ephemeris_db& db)
{
    int n = 0;
    for (int i = 0; i < MAXSAT; ++i)
        if (!db.data[i].empty()) ++n;
    return n;
}

// Drops from the front, where the oldest entries are.
template <typename Q> void keepNewest(Q& q, size_t n)
{
    while (q.size() > n)
        q.pop_front();
}

void printPair(const char* prefix, int t, size_t nGps, double e, size_t nSsr)
{
    std::cout << prefix << "  gps first tow: " << t << " (" << nGps << ")"
              << "  ssr first epoch: " << static_cast<int64_t>(e) << " (" << nSsr << ")" << std::endl;
}

} // namespace

PPPRTKSolver::PPPRTKSolver()
    : m_singlePointPositioning(SMODE_IFLC)
{
    m_cycleSlipDetector.init();
    // The options are set before m_sppSolver.init(), which passes the troposphere model on to its
    // own object.
    m_sppSolver.m_tropoModel = UNB3M;
    m_sppSolver.m_time.rollover = 0;
    m_sppSolver.m_time.leapSeconds = 37;
    m_sppSolver.m_time.dUT1 = 0;
    m_sppSolver.m_antennaCoefL1 = IF_COEF_L1;
    // Negated because the antenna terms are summed over both frequencies.
    m_sppSolver.m_antennaCoefL2 = -IF_COEF_L2;
    m_sppSolver.init();
    m_positionEstimator.init();
    m_positionEstimator.configure(m_positionEstimator.m_options);
    // Points into a member of this same object, so it stays valid only as long as the solver
    // itself; a memberwise copy would still point at the source.
    m_estimatorResults = &m_positionEstimator.m_results;
    // Puts NO_EPOCH into the correction, by which solveWithoutSync() knows that none has arrived.
    m_lastTarvoData.reset();
}

// ---------------------------------------------------------------------------
// Producers
// ---------------------------------------------------------------------------

void PPPRTKSolver::addObservationData(const _gps_data* epoch)
{
    // A null epoch is ignored. Otherwise a copy is queued under the lock, so the caller may reuse
    // its buffer.
    if (!epoch) return;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_gpsQueue.push_back(*epoch);
}

void PPPRTKSolver::addTarvoData(const _tarvo_data* epoch)
{
    if (!epoch) return;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_tarvoQueue.push_back(*epoch);
}

bool PPPRTKSolver::addEphemeris(const _gnss_ephemeris* eph)
{
    // Accepts one ephemeris per PRN and IODE. False means either an unusable argument or an IODE
    // already present for that satellite.
    if (!eph || eph->PRN <= 0 || eph->PRN > MAXSAT) return false;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::vector<_gnss_ephemeris>& list = m_ephemerisDB[eph->PRN];
    for (const _gnss_ephemeris& e : list)
        if (e.IODE == eph->IODE) return false;
    list.push_back(*eph);
    return true;
}

// Keeps the ephemerides whose IODE is the one the corrections refer to, since orbit and clock
// corrections hold only for that data set. out is cleared first, so it must not be the same store
// as db.
void PPPRTKSolver::match(const _ssr_blob& ssr, const _gnss_ephemeris_db& db, _gnss_ephemeris_db& out)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (int i = 0; i < MAXSAT; ++i)
        out.data[i].clear();
    for (int i = 0; i < MAXSAT; ++i) {
        // NaN marks a satellite without corrections; it has to be skipped before the cast, as
        // converting NaN to an integer is undefined.
        if (std::isnan(ssr.iode[i])) continue;
        const int iode = static_cast<int>(ssr.iode[i]);
        for (const _gnss_ephemeris& e : db.data[i])
            if (e.IODE == iode) out.data[i].push_back(e);
    }
}

// An ephemeris table is left unmatched; matchedCount() then reports 0 and process() works with the
// full table.
void PPPRTKSolver::match(const _ssr_blob&, const ndarray<double>&, ndarray<double>&) {}

// ---------------------------------------------------------------------------
// Converters
// ---------------------------------------------------------------------------

void PPPRTKSolver::convert(const _gps_data& gps, _gps_blob& blob, bool inMeters, int phaseRounding)
{
    v2::convertObservationEpoch(gps, blob, inMeters, phaseRounding);
}

_gps_blob PPPRTKSolver::convert(const _gps_data& gps, bool inMeters, int phaseRounding)
{
    _gps_blob b = makeGpsBlob();
    convert(gps, b, inMeters, phaseRounding);
    return b;
}

// Spreads the correction list over arrays indexed by PRN - 1. Satellites not listed stay NaN,
// which match() takes as no correction. blob.epoch is not written here, so callers set it.
void PPPRTKSolver::convert(const _tarvo_data& ssr, double lat, double lon, _ssr_blob& blob, char mode)
{
    std::fill(blob.radial, blob.radial + MAXSAT, NaN);
    std::fill(blob.along, blob.along + MAXSAT, NaN);
    std::fill(blob.cross, blob.cross + MAXSAT, NaN);
    std::fill(blob.clock, blob.clock + MAXSAT, NaN);
    std::fill(blob.phaseBiasL1, blob.phaseBiasL1 + MAXSAT, NaN);
    std::fill(blob.phaseBiasL2, blob.phaseBiasL2 + MAXSAT, NaN);
    std::fill(blob.stec, blob.stec + MAXSAT, NaN);
    std::fill(blob.iode, blob.iode + MAXSAT, NaN);
    // In this mode the first grid point is used as it stands and latitude and longitude have no
    // effect.
    const bool gridOne = mode == 'D' || mode == 'd';

    // The count comes with the message, so it is clamped to the array size before it limits the
    // loop; the signal and grid counts below are treated alike.
    const int count = std::min(std::max(ssr.ssr.count, 0), TARVO_MAXSAT);
    for (int k = 0; k < count; ++k) {
        const tarvo_ssr_t& s = ssr.ssr.items[k];
        if (s.prn < 1 || s.prn > MAXSAT) {
            std::cerr << "PPPRTKSolver::convert :: not valid PRN " << s.prn << std::endl;
            continue;
        }
        const int q = s.prn - 1;
        blob.iode[q] = s.iode;
        blob.radial[q] = s.radial;
        blob.along[q] = s.along;
        blob.cross[q] = s.cross;
        blob.clock[q] = s.c0;
        const int nsig = std::min(std::max(s.nsig, 0), TARVO_MAXSIG);
        for (int j = 0; j < nsig; ++j) {
            // Signal id 0 supplies the L1 bias and 11 the L2 bias; other ids are ignored. Each is
            // converted with the wavelength of its own frequency.
            if (s.sig[j].signal_id == 0) blob.phaseBiasL1[q] = meter2cycleL1(s.sig[j].phase_bias);
            if (s.sig[j].signal_id == 11) blob.phaseBiasL2[q] = meter2cycleL2(s.sig[j].phase_bias);
        }
        // Values are placed by grid id, not by order of arrival: id 3 goes to slots[2]. Points not
        // sent remain NaN.
        double slots[TARVO_MAXGRID];
        std::fill(slots, slots + TARVO_MAXGRID, NaN);
        const int ngrid = std::min(std::max(s.ngrid, 0), TARVO_MAXGRID);
        for (int j = 0; j < ngrid; ++j) {
            const int id = s.grid[j].grid_id;
            if (id >= 1 && id <= TARVO_MAXGRID)
                slots[id - 1] = s.grid[j].stec;
            else
                std::cerr << "PPPRTKSolver::convert: invalid idx=" << j << ", id=" << id << std::endl;
        }
        blob.stec[q] = gridOne ? slots[0] : gridValue(lat, lon, slots, mode);
    }

    double zwd[TARVO_MAXTROP];
    for (int j = 0; j < TARVO_MAXTROP; ++j)
        zwd[j] = ssr.trop[j].zwd;
    // Outside the grid box this becomes NaN, and process() then refuses the epoch.
    blob.zwd = gridOne ? zwd[0] : gridValue(lat, lon, zwd, mode);
}

_ssr_blob PPPRTKSolver::convert(const _tarvo_data& ssr, double lat, double lon, char mode)
{
    _ssr_blob b = makeSsrBlob();
    b.epoch = 0;
    convert(ssr, lat, lon, b, mode);
    return b;
}

// ---------------------------------------------------------------------------
// Solution steps
// ---------------------------------------------------------------------------

bool PPPRTKSolver::solveSPP(const _gps_data& epoch)
{
    // -1 marks a result without corrections. It is set before solving, and m_epoch is updated as
    // well, so both hold even when the solution fails; type and position change only on success.
    m_ssrEpoch = -1;
    const int ok = m_singlePointPositioning.solve(&epoch);
    m_epoch = obsTime(epoch);
    if (ok) {
        m_solutionType = LEGACY_SOL_SPP;
        std::copy(m_singlePointPositioning.m_position, m_singlePointPositioning.m_position + 3, m_position);
    }
    return ok != 0;
}

// Brings both epochs into solver form, runs the PPP-RTK chain and falls back to the single-point
// solution if any step fails. The result therefore also is true for a fallback that succeeded;
// m_solutionType tells the two apart.
bool PPPRTKSolver::solvePPPRTK(const _gps_data& gps, const _tarvo_data& ssr, bool keepLast)
{
    // One component that is neither zero nor NaN is enough for the position to count as known; it
    // is then reused from epoch to epoch.
    bool known = false;
    for (double v : m_approxPosition)
        known = known || (v != 0 && !std::isnan(v));
    if (!known) {
        // Start from this epoch's single-point position; the built-in one
        // only when that cannot be solved.
        if (m_singlePointPositioning.solve(&gps))
            std::copy(m_singlePointPositioning.m_position, m_singlePointPositioning.m_position + 3,
                m_approxPosition);
        else
            std::copy(DEFAULT_APPROX_POSITION, DEFAULT_APPROX_POSITION + 3, m_approxPosition);
    }
    double llh[3];
    xyz2llh(m_approxPosition, llh, LLH_FERRARI, 20);
    // The grid box and interpolation work in degrees, xyz2llh() in radians.
    const double lat = llh[0] * 180.0 / PI, lon = llh[1] * 180.0 / PI;

    _gps_blob gpsBlob = makeGpsBlob();
    convert(gps, gpsBlob, true, m_phaseRoundingMode);
    _ssr_blob ssrBlob = makeSsrBlob();
    ssrBlob.epoch = 0;
    convert(ssr, lat, lon, ssrBlob, m_ssrInterpolationMode);

    bool ok = false;
    {
        // Held for the whole chain because it reads m_ephemerisDB by reference. process() and
        // match() lock again on the same thread, which is why the mutex must be recursive;
        // producers wait meanwhile.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (filledSlots(m_ephemerisDB) >= MIN_EPHEMERIDES)
            ok = process<_gnss_ephemeris_db>(m_approxPosition, gpsBlob, ssrBlob, m_ephemerisDB, gps.ion);
        else
            std::cerr << "ephemerides < 4; PPPRTK not processed" << std::endl;
    }
    // solveWithoutSync() passes false because its arguments already are these two members.
    if (keepLast) {
        m_lastTarvoData = ssr;
        m_lastGPSData = gps;
    }
    m_epoch = obsTime(gps);
    if (ok) {
        m_ssrEpoch = static_cast<int>(ssr.epoch);
        m_solutionType = LEGACY_SOL_FIXED;
        // The estimator returns an offset from the approximate position, not a full position.
        for (int i = 0; i < 3; ++i)
            m_position[i] = m_approxPosition[i] + m_estimatorResults->xfix[i];
        return true;
    }
    // Also sets m_ssrEpoch back to -1, so the epoch is not reported as corrected.
    return solveSPP(gps);
}

// Solves the newest observation with the newest correction and discards older entries of both
// queues. The last correction is kept and reused while it is recent enough.
bool PPPRTKSolver::solveWithoutSync()
{
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    if (m_gpsQueue.empty()) return false;
    // Cleared first, so a failed solution is not reported with the type of the previous epoch.
    m_solutionType = LEGACY_SOL_NONE;
    m_lastGPSData = m_gpsQueue.back();
    m_gpsQueue.clear();
    if (!m_tarvoQueue.empty()) {
        m_lastTarvoData = m_tarvoQueue.back();
        m_tarvoQueue.clear();
    }
    const size_t nGps = m_gpsQueue.size(), nSsr = m_tarvoQueue.size();
    // From here on the work uses the copies in the members, so producers can go on filling the
    // queues.
    lock.unlock();

    const int t = obsTime(m_lastGPSData);
    if (m_lastTarvoData.epoch == NO_EPOCH) {
        std::cout << "PPPRTKSolver::solveWithoutSync::" << color::red << " no SSR data" << color::def << std::endl;
        return solveSPP(m_lastGPSData);
    }
    const double e = corrTime(m_lastTarvoData);
    // An observation at 345612 with a correction from 345600 is 12 s apart, over the limit, and is
    // solved without corrections.
    if (std::fabs(wrapDiff(t, e)) > ASYNC_MAX_OFFSET) {
        // Forgetting the outdated correction sends the following calls into the branch above until
        // a new one arrives.
        m_lastTarvoData.reset();
        std::cout << "PPPRTKSolver::solveWithoutSync::" << color::red << " no SSR data" << color::def << std::endl;
        const bool ok = solveSPP(m_lastGPSData);
        // The next PPP-RTK epoch starts the filter afresh.
        m_cycleSlipDetector.reset();
        m_positionEstimator.m_prevPivotPRN = -1;
        m_positionEstimator.m_initialized = false;
        return ok;
    }
    printPair("PPPRTKSolver::solveWithoutSync::try to solve ==> ", t, nGps, e, nSsr);
    return solvePPPRTK(m_lastGPSData, m_lastTarvoData, false);
}

// Common end of the two cases where one queue lags too far. Callers release the lock first and
// hand over a copy, since the queue entry may be gone by then.
bool PPPRTKSolver::solveStale(const _gps_data& copy)
{
    std::cout << "PPPRTKSolver::solve::try to solve SPP using the last GPS data" << std::endl;
    const bool ok = solveSPP(copy);
    m_pendingCounts = 0;
    m_lastGPSData = copy;
    m_ssrEpoch = -1;
    return ok;
}

// Pairs observations and corrections of the same second. If the queues do not line up it waits by
// returning false, pairs by force, or solves without corrections, depending on which one lags and
// by how much. Each call solves one epoch at most.
bool PPPRTKSolver::solveWithSync()
{
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    if (m_gpsQueue.empty()) return false;
    m_solutionType = LEGACY_SOL_NONE;

    if (m_tarvoQueue.empty()) {
        std::cout << "PPPRTKSolver::solve::" << color::red << " no SSR data" << color::def << std::endl;
        // Three calls return false; the fourth resets the counter, sets m_continueSPP and solves.
        // With that flag set, later calls solve at once until a correction arrives.
        if (++m_ssrWaitCounts > SYNC_WAIT_CALLS) {
            m_ssrWaitCounts = 0;
            m_continueSPP = true;
        } else if (!m_continueSPP) {
            return false;
        }
        // The observation is solved but stays queued, so it can still be paired if its correction
        // comes late. Trimming keeps the queue from growing meanwhile.
        const bool ok = solveSPP(m_gpsQueue.back());
        m_lastGPSData = m_gpsQueue.back();
        m_ssrEpoch = -1;
        keepNewest(m_gpsQueue, SYNC_QUEUE_KEEP);
        return ok;
    }

    // A queued correction ends the single-point mode; the next gap waits its three calls again.
    m_ssrWaitCounts = 0;
    m_continueSPP = false;

    // Corrections must be queued in ascending epoch order.
    for (size_t i = 1; i < m_tarvoQueue.size(); ++i) {
        // Equal epochs count as unsorted too. The stable sort then leaves duplicates in their
        // order of arrival.
        if (!(wrapDiff(corrTime(m_tarvoQueue[i]), corrTime(m_tarvoQueue[i - 1])) > 0)) {
            std::cout << "PPPRTKSolver::solve:: " << color::red << "tarvo data buffer not sorted" << color::def
                      << std::endl;
            std::stable_sort(m_tarvoQueue.begin(), m_tarvoQueue.end(),
                [](const _tarvo_data& a, const _tarvo_data& b) { return wrapDiff(corrTime(a), corrTime(b)) < 0; });
            break;
        }
    }

    const int o = obsTime(m_gpsQueue.front());
    const double s = corrTime(m_tarvoQueue.front());
    _gps_data gps;
    _tarvo_data ssr;
    bool candidate = false; // forced pairing with the newest correction
    if (static_cast<double>(o) != s) {
        std::cout << "PPPRTKSolver::solve:: " << color::red << "time not matched" << color::def << std::endl;
        std::cout << "  gps first tow: " << color::blue << o << " (" << m_gpsQueue.size() << ")" << color::def
                  << "  ssr first epoch: " << color::blue << static_cast<int64_t>(s) << " ("
                  << m_tarvoQueue.size() << ")" << color::def << std::endl;
        if (wrapDiff(s, o) < 0) {
            // Corrections older than the observations.
            const double g = corrTime(m_tarvoQueue.back());
            // Even the newest correction is too old: with o = 100 and g = 94 the lag is 6 s. None
            // of the queue is worth keeping, so it is emptied.
            if (wrapDiff(o, g) > SYNC_MAX_LAG) {
                // Copied while the lock is still held; after unlocking, the queue may change.
                const _gps_data copy = m_gpsQueue.back();
                m_tarvoQueue.clear();
                keepNewest(m_gpsQueue, SYNC_QUEUE_KEEP);
                lock.unlock();
                return solveStale(copy);
            }
            if (wrapDiff(g, o) >= 0) {
                const auto it = std::find_if(m_tarvoQueue.begin(), m_tarvoQueue.end(),
                    [o](const _tarvo_data& t) { return corrTime(t) == static_cast<double>(o); });
                // Drops the corrections before the match, so that both queue fronts carry the same
                // second.
                if (it != m_tarvoQueue.end()) m_tarvoQueue.erase(m_tarvoQueue.begin(), it);
            } else {
                // The newest correction is older than the observation, but by 5 s at most. Three
                // calls wait for the matching one; the fourth goes on with what is there.
                if (++m_pendingCounts <= SYNC_WAIT_CALLS) {
                    lock.unlock();
                    std::cout << "PPPRTKSolver::solve:: "
                              << "waiting the matched SSR" << std::endl;
                    return false;
                }
                gps = m_gpsQueue.front();
                m_gpsQueue.pop_front();
                // Copied and not removed, so the next observation can use the same correction if
                // nothing newer arrives.
                ssr = m_tarvoQueue.back();
                keepNewest(m_gpsQueue, SYNC_QUEUE_KEEP);
                candidate = true;
            }
        } else {
            // Corrections newer than the observations.
            const int h = obsTime(m_gpsQueue.back());
            // The observations are the ones lagging: even the newest is more than 5 s before the
            // oldest correction. It is solved alone and the corrections are kept.
            if (wrapDiff(s, h) > SYNC_MAX_LAG) {
                const _gps_data copy = m_gpsQueue.back();
                m_gpsQueue.clear();
                keepNewest(m_tarvoQueue, SYNC_QUEUE_KEEP);
                lock.unlock();
                return solveStale(copy);
            }
            // With s = 103 and h = 101 no queued observation can still meet a correction, because
            // later corrections are newer still. They are dropped and the next observation is
            // awaited.
            if (wrapDiff(s, h) > 0) {
                m_gpsQueue.clear();
                keepNewest(m_tarvoQueue, SYNC_QUEUE_KEEP);
                lock.unlock();
                std::cout << "PPPRTKSolver::solve:: "
                          << "waiting the matched SSR" << std::endl;
                return false;
            }
            const auto it = std::find_if(m_gpsQueue.begin(), m_gpsQueue.end(),
                [s](const _gps_data& g) { return static_cast<double>(obsTime(g)) == s; });
            // Observations before the oldest correction have no partner left and are dropped.
            if (it != m_gpsQueue.end()) m_gpsQueue.erase(m_gpsQueue.begin(), it);
        }
    }
    // In the forced case both epochs have already been taken above.
    if (!candidate) {
        gps = m_gpsQueue.front();
        m_gpsQueue.pop_front();
        ssr = m_tarvoQueue.front();
        m_tarvoQueue.pop_front();
    }
    const size_t nGps = m_gpsQueue.size(), nSsr = m_tarvoQueue.size();
    // gps and ssr are local copies, so solving needs no lock on the queues.
    lock.unlock();

    if (candidate) {
        std::cout << "PPPRTKSolver::solve:: "
                  << "candidate blobs" << std::endl;
        std::cout << "  gps tow: " << color::blue << obsTime(gps) << color::def << "  ssr epoch: " << color::blue
                  << static_cast<int64_t>(corrTime(ssr)) << color::def << std::endl;
    }
    // Any pairing restarts the count of waiting calls.
    m_pendingCounts = 0;
    printPair("PPPRTKSolver::solve::try to solve ==> ", obsTime(gps), nGps, corrTime(ssr), nSsr);
    return solvePPPRTK(gps, ssr, true);
}

// ---------------------------------------------------------------------------
// PPP-RTK epoch
// ---------------------------------------------------------------------------

namespace {

// These overloads let process() be written once for both ephemeris types; the compiler picks by
// argument.
int ephemerisCount(const _gnss_ephemeris_db& db)
{
    return filledSlots(db);
}

int ephemerisCount(const ndarray<double>&)
{
    // Returning the minimum itself lets a table pass the check in process().
    return MIN_EPHEMERIDES; // a table is not counted
}

// The argument is not read; it only selects the type of the empty store.
_gnss_ephemeris_db emptyStore(const _gnss_ephemeris_db&)
{
    return _gnss_ephemeris_db();
}

ndarray<double> emptyStore(const ndarray<double>&)
{
    return ndarray<double>();
}

int matchedCount(const _gnss_ephemeris_db& db)
{
    return filledSlots(db);
}

int matchedCount(const ndarray<double>&)
{
    // Being below the minimum, this makes process() keep the full table.
    return 0; // matching over a table finds nothing
}

} // namespace

// Runs slip detection, the single-point model, zero differences, normal equations and the
// estimator in that order, each feeding on the one before. A false return at any point makes
// solvePPPRTK() fall back to the single-point solution.
template <typename EPH>
bool PPPRTKSolver::process(double* approx, _gps_blob& gps, _ssr_blob& ssr, EPH& eph, const double* ionoParams)
{
    const int neph = ephemerisCount(eph);
    if (neph < MIN_EPHEMERIDES) {
        std::cout << "ephem db size < 4 : " << neph << std::endl;
        return false;
    }
    // Tested ahead of the slip detector, so a refused epoch does not enter its history.
    if (std::isnan(ssr.zwd)) {
        // The correction grid gives no value at this position.
        std::cout << "PPPRTKSolver::process:: no correction value at the approximate position" << std::endl;
        return false;
    }

    // The count serves the message only; the estimator gets the detector itself.
    const int* status = m_cycleSlipDetector.process(gps.L1, gps.L2);
    int slips = 0;
    for (int i = 0; i < CycleSlipDetector::NSAT; ++i)
        if (status[i] == SLIP_DETECTED) ++slips;
    if (slips > 0) std::cout << "cycle slip:: " << slips << std::endl;

    EPH matched = emptyStore(eph);
    // Points either at the caller's store or at matched, which therefore has to live until the end
    // of the solution.
    const EPH* store = &eph;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        match(ssr, eph, matched);
        const int nm = matchedCount(matched);
        // The matched store is used from four satellites on. Below that, as with 3 matches, too
        // few satellites would be left for a position, so the full store is taken.
        if (nm >= MIN_EPHEMERIDES)
            store = &matched;
        else
            std::cout << "matched IODE < 4 : " << nm << ". Use full Ephems" << std::endl;
    }

    // No code biases and no antenna are passed, so the antenna corrections are 0 and the modelling
    // position is approx plus the solid tide. The model terms reach the next step through
    // m_sppSolver.results.
    if (!m_sppSolver.process(approx, gps.week, gps.tow, gps.nsv, gps.prn, gps.C1, gps.P2, gps.P1, *store,
            ionoParams, nullptr, nullptr, nullptr))
        return false;
    const int pivot = m_zeroDifferencer.process(&gps, &ssr, &m_sppSolver.results);
    // A pivot PRN of 0 or less means there is no reference satellite for the differences.
    if (pivot <= 0) return false;
    if (!m_neqSolver.process(&m_zeroDifferencer.m_results)) return false;
    m_positionEstimator.process(&m_zeroDifferencer.m_results, &m_neqSolver, pivot, &m_cycleSlipDetector, 1.0);
    // The estimator reports through its status field; xfix is used by the caller only when this is
    // nonzero.
    return m_positionEstimator.m_results.status != 0;
}

// Both ephemeris types are instantiated here because the template body is defined in this source
// file.
template bool PPPRTKSolver::process<_gnss_ephemeris_db>(
    double*, _gps_blob&, _ssr_blob&, _gnss_ephemeris_db&, const double*);
template bool PPPRTKSolver::process<ndarray<double>>(double*, _gps_blob&, _ssr_blob&, ndarray<double>&, const double*);

} // namespace v1
} // namespace pnt
