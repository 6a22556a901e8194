/*
 * Turns satellite state corrections (orbit, clock, ionosphere, phase bias) into the L1/L2 code and
 * phase values that a station at a given position would observe. solveSync, solveAsync and
 * solveWithApproxPosition take an observation epoch and a correction from two queues under
 * m_mutex, keep them in m_lastGps and m_lastSsr, and interpolate the corrections at a position. A
 * templated process then runs m_sppSolver for geometry, clocks and delays, and a second process
 * passes each corrected satellite to osrValues, which fills the m_osr, m_code and m_phase members.
 * NaN marks a missing value throughout, and an all-zero vector marks a position that is not set.
 * The mutex has to be recursive, because solving and printing lock it again while a caller holds
 * it.
 */
#include "engine/ssr2osrConverter.h"

#include <cmath>
#include <iostream>
#include <type_traits>

#include "gnss/frames.h"
#include "gnss/gpstime.h"
#include "gnss/orbit.h"
#include "gnss/tide.h"
#include "quorra/utils.h"

namespace pnt {
namespace v2 {

// These three are static, so all converters in the process share them: a wait counted by one
// instance also brings another closer to its limit.
int SSR2OSRConverter::pendingCounts = 0;
bool SSR2OSRConverter::continueSPP = false;
int SSR2OSRConverter::ssrWaitCounts = 0;

namespace {

constexpr double WRAP_WINDOW = 50; // s: seconds of week within this of the week's end or start wrap
// Lies far above any second of the week (below 604800), so it cannot be mistaken for a real epoch.
constexpr uint32_t NO_EPOCH = 0xFFFFFFFFu; // correction record without an epoch
constexpr int TAI_MINUS_UTC = 37; // s, since 2017-01-01

double dot3(const double* a, const double* b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// out must not overlap a or b: out[0] is written before a[0] and b[0] are read for the other two
// components.
void cross3(const double* a, const double* b, double* out)
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// Tests for "position not set". A NaN component is not equal to 0, so a vector holding NaN counts
// as set.
bool allZero(const double* v)
{
    return v[0] == 0 && v[1] == 0 && v[2] == 0;
}

// Number of PRNs with any ephemeris; -1 for a table (not counted).
int ephemerisCount(const _gnss_ephemeris_db& db)
{
    // The database is indexed by PRN from 1, while the correction arrays use PRN - 1.
    int n = 0;
    for (int prn = 1; prn <= MAXSAT; ++prn)
        n += !db[prn].empty();
    return n;
}
int ephemerisCount(const ndarray<double>&)
{
    // The negative value lets a table pass the callers' "size >= 0 && size < 4" test, which
    // applies to ephemerides only.
    return -1;
}

// A value differs from itself only when it is NaN, so a single satellite with an IODE makes the
// record usable.
bool iodeEmpty(const _ssr_blob& ssr)
{
    for (int i = 0; i < MAXSAT; ++i)
        if (ssr.iode[i] == ssr.iode[i]) return false;
    return true;
}

// The ionosphere parameters of an epoch, or null when all are 0 or NaN.
const double* ionosphere(const _gps_data& epoch)
{
    // The result points into the epoch passed in and is valid only as long as that epoch lives;
    // solvePaired passes the member m_lastGps for this reason.
    for (double v : epoch.ion)
        if (v == v && v != 0) return epoch.ion;
    return nullptr;
}

// Drops from the front, so the newest entries survive. The comparison is signed: a zero or
// negative length empties the queue instead of turning into a huge unsigned limit.
template <typename Queue> void trim(Queue& q, int64_t length)
{
    while (!q.empty() && static_cast<int64_t>(q.size()) > length)
        q.pop_front();
}

// Observations are paired with corrections by whole second, so an epoch at 99.98 s counts as 100.
double roundedTow(const _gps_data& d)
{
    return std::round(d.tow);
}

// Clears the correction epoch when it lies more than tolerance seconds from the
// observation epoch (week-wrap aware) and reports it under the name of the
// calling solve function; true when cleared.
bool dropDistantCorrection(_tarvo_data& ssr, const _gps_data& gps, int tolerance, const char* caller)
{
    const double E = ssr.epoch, G = gps.tow;
    // A difference equal to the tolerance is accepted. Because the test is negated, a NaN
    // difference also keeps the correction.
    if (!(std::fabs(towunwrap(E, G) - towunwrap(G, E)) > tolerance)) return false;
    // The marker does two jobs: the callers see that no correction is left, and at the next epoch
    // convertCorrections will not borrow troposphere values from this record.
    ssr.epoch = NO_EPOCH;
    ssr.clearSatellites();
    std::cerr << "SSR2OSRConverter::" << caller
              << "::ERROR: Exceed the tolerable difference between GPS and SSR epochs: GPS=" << G
              << ", SSR=" << E << std::endl;
    if (towcmp(G, E) < 0) std::cout << "SSR advance the GPS: gps=" << G << ", ssr=" << E << std::endl;
    return true;
}

} // namespace

SSR2OSRConverter::SSR2OSRConverter()
{
    m_cycleSlipDetector.init();
    // The application's time settings of the single-point solver.
    m_sppSolver.m_weekRollovers = 0;
    // process hands this value on to solidtide together with m_dUT1.
    m_sppSolver.m_leapSeconds = TAI_MINUS_UTC;
    m_sppSolver.m_dUT1 = 0;
    clearOsr();
}

// Resets the output so that a satellite without a result reads as NaN instead of keeping its value
// from the last epoch. It also zeroes m_osrPosition, so callers fill in the week, time, station
// and position only after the process form that calls this has returned.
void SSR2OSRConverter::clearOsr()
{
    m_osrWeek = 0;
    m_osrTow = 0;
    m_osrStationId = 0;
    m_osrPosition[0] = m_osrPosition[1] = m_osrPosition[2] = 0;
    m_osrCount = 0;
    for (int& p : m_osrPRN)
        p = 0;
    nanfill(m_codeL1, MAXSAT);
    nanfill(m_codeL2, MAXSAT);
    nanfill(m_phaseL1, MAXSAT);
    nanfill(m_phaseL2, MAXSAT);
}

// ---------------------------------------------------------------------------
// OSR values
// ---------------------------------------------------------------------------

void SSR2OSRConverter::osrValues(int prn, const _ssr_blob& ssr, const PNTSPPSolver::results_t& results,
    double rho, const double* e, const double* X, const double* V, double rcv1, double rcv2)
{
    // Corrections and solver results are read at PRN - 1, whereas the caller passes X and V from
    // arrays kept in the solver's own order.
    const int s = prn - 1;
    // Orbit correction in the satellite's radial, along-track, cross-track axes.
    const double nv = std::sqrt(dot3(V, V));
    const double along[3] = { V[0] / nv, V[1] / nv, V[2] / nv };
    double cross[3], radial[3];
    // X x V is normal to the orbit plane, and along x cross completes the triad, pointing
    // outwards. With X on the x axis and V on the y axis, cross is z and radial is y x z = x. The
    // radial axis is perpendicular to the velocity, so it matches the direction of X exactly only
    // where the two are at right angles.
    cross3(X, V, cross);
    const double nc = std::sqrt(dot3(cross, cross));
    for (double& c : cross)
        c /= nc;
    cross3(along, cross, radial);
    double dX[3];
    for (int i = 0; i < 3; ++i)
        dX[i] = radial[i] * ssr.radial[s] + along[i] * ssr.along[s] + cross[i] * ssr.cross[s];
    // Only the part of the orbit correction along the line of sight changes the range. A NaN in
    // any of the three components passes through here into all four values.
    const double L = dot3(e, dX);

    // The wet part is added only when a zenith wet delay is present; otherwise the hydrostatic
    // delay stands alone and the sum does not become NaN.
    double T = results.hydrostaticDelay[s];
    if (ssr.zwd == ssr.zwd) T += ssr.zwd * results.wetMapping[s];
    // The correction is relative to the broadcast clock, so both are added before the sum is taken
    // off the range.
    const double K = results.satClock[s] + ssr.clock[s];
    const double R = results.relativisticDelay[s];
    const double V0 = results.rcvPCV[s];
    const double I = ssr.stec[s];
    const double w = results.windupEpoch[s];
    // G1 and G2 hold what code and phase have in common on each frequency, in metres. They differ
    // only in the receiver and satellite antenna terms.
    const double G1 = T - K + rcv1 - results.satPCOL1[s] + R + V0 - L + rho;
    const double G2 = T - K + rcv2 - results.satPCOL2[s] + R + V0 - L + rho;
    m_codeL1[s] = G1 + I;
    // Phase is in cycles, as are the bias and the wind-up, which are multiplied by the wavelength
    // only to join the metre sum. The result equals (G1 - I) / LAMBDA_L1 - bias + w: a bias of
    // 0.25 and a wind-up of 0.5 add 0.25 cycles.
    m_phaseL1[s] = (G1 - I - LAMBDA_L1 * ssr.phaseBiasL1[s] + LAMBDA_L1 * w) / LAMBDA_L1;
    m_codeL2[s] = G2 + IONO_L2 * I;
    m_phaseL2[s] = (G2 - IONO_L2 * I - LAMBDA_L2 * ssr.phaseBiasL2[s] + LAMBDA_L2 * w) / LAMBDA_L2;
    // The L1 code decides whether the satellite is listed. One with a code value but no phase bias
    // is listed with a NaN phase, so readers must test the phase separately.
    if (m_codeL1[s] == m_codeL1[s] && m_osrCount < MAXSAT) m_osrPRN[m_osrCount++] = prn;
}

int SSR2OSRConverter::process(const double* p, int week, double tow, const _ssr_blob& ssr,
    const PNTSPPSolver::results_t& results, const PNTSPPSolver::extra_t& extra, const apcv_t* A, int leap,
    double dut1)
{
    // This form evaluates the values at p, which may differ from the position the solver used:
    // range and line of sight are computed anew, while clocks, delays and satellite antenna terms
    // are taken over from results.
    clearOsr();
    double tide[3];
    // The tide moves the ground under the station, so the ranges must start from the displaced
    // point and not from p itself.
    solidtide(p, week, tow, leap, dut1, tide);
    double pt[3] = { p[0] + tide[0], p[1] + tide[1], p[2] + tide[2] };

    // Without an antenna record both offsets stay zero, and the ranges refer to the displaced
    // marker.
    double d1[3] = { 0, 0, 0 }, d2[3] = { 0, 0, 0 };
    if (A) {
        double E[9]; // rows east, north, up
        ecef2enum(pt, E);
        // Receiver offsets are kept as (up, north, east): v[2 - k] turns them
        // into (east, north, up).
        auto offset = [&](double c1, double c2, double* out) {
            double v[3];
            for (int k = 0; k < 3; ++k)
                v[2 - k] = c1 * A->pco[0][k] + c2 * A->pco[1][k];
            // The rows of E are east, north and up, so multiplying by its transpose turns the
            // local vector back into ECEF.
            for (int i = 0; i < 3; ++i)
                out[i] = E[i] * v[0] + E[3 + i] * v[1] + E[6 + i] * v[2];
        };
        // With coefficients that sum to 1, d1 and d2 are the combined offset less the L1 and the
        // L2 offset. Taking 2.546 and -1.546 with up offsets of 0.10 and 0.12 m, dIF is 0.069, d1
        // is -0.031 (0.069 - 0.10) and d2 is -0.051 (0.069 - 0.12). The point moves by dIF, and
        // the projections of d1 and d2 on the line of sight then bring the range to each
        // frequency.
        double dIF[3];
        offset(IF_L1, IF_L2, dIF);
        offset(-IF_L2, IF_L2, d1);
        offset(IF_L1, -IF_L1, d2);
        for (int i = 0; i < 3; ++i)
            pt[i] += dIF[i];
    }

    for (int i = 0; i < results.nsv && i < MAXSAT; ++i) {
        const int prn = results.prn[i];
        if (prn < 1 || prn > MAXSAT) continue;
        double rho, e[3];
        rangerate(extra.signalTime[i], extra.satPosition[i], extra.satVelocity[i], pt, nullptr, &rho, e, 1);
        // A satellite without a radial correction is treated as uncorrected and left out, so its
        // output stays NaN.
        if (!(ssr.radial[prn - 1] == ssr.radial[prn - 1])) continue;
        osrValues(
            prn, ssr, results, rho, e, extra.satPosition[i], extra.satVelocity[i], dot3(e, d1), dot3(e, d2));
    }
    return m_osrCount;
}

int SSR2OSRConverter::process(
    const _ssr_blob& ssr, const PNTSPPSolver::results_t& results, const PNTSPPSolver::extra_t& extra)
{
    // Here the values belong to the position the solver was given, so its own ranges, lines of
    // sight and receiver antenna terms are used and nothing is recomputed.
    clearOsr();
    for (int i = 0; i < results.nsv && i < MAXSAT; ++i) {
        const int prn = results.prn[i];
        if (prn < 1 || prn > MAXSAT) continue;
        const int s = prn - 1;
        if (!(ssr.radial[s] == ssr.radial[s])) continue;
        osrValues(prn, ssr, results, results.range[s], results.lineOfSight[s], extra.satPosition[i],
            extra.satVelocity[i], results.rcvPCOL1[s], results.rcvPCOL2[s]);
    }
    return m_osrCount;
}

// ---------------------------------------------------------------------------
// Process forms
// ---------------------------------------------------------------------------

void SSR2OSRConverter::setEpochTime(int week, double tow, const char* prefix)
{
    // Whole weeks are given: no 1024-week rollovers are added.
    ConvertGPSTime t = m_sppSolver.timeRecord();
    t.rollover = 0;
    t.update(week, tow);
    m_sppSolver.setTimeRecord(t);
    // The antenna data are refreshed once per day number, not per epoch. Callers must fetch their
    // pointer into m_satAPCV after this call, since a refill of the vector could leave an earlier
    // pointer dangling.
    const double day = std::floor(m_sppSolver.m_mjd);
    if (day != m_apcvMJD) {
        std::cout << prefix << m_apcvMJD << " -> " << day << std::endl;
        m_apcvMJD = day;
        updateAPCV();
    }
}

template <typename DB>
bool SSR2OSRConverter::process(
    const double* position, const _gps_blob& gps, const _ssr_blob& ssr, const DB& db, const double* iono)
{
    // A position and a clock are four unknowns, so fewer than four satellites with ephemerides end
    // the attempt before any state is touched.
    const int size = ephemerisCount(db);
    if (size >= 0 && size < 4) {
        std::cout << "ephem db size < 4 : " << size << std::endl;
        return false;
    }
    if (iodeEmpty(ssr)) {
        std::cout << "SSR2OSRConverter::process:: IODE is empty" << std::endl;
        return false;
    }
    // The slip count is only reported; the solution below does not depend on it.
    m_cycleSlipDetector.process(gps.L1, gps.L2);
    const int slips = m_cycleSlipDetector.check(nullptr);
    if (slips > 0) std::cout << "cycle slip:: " << slips << std::endl;

    setEpochTime(static_cast<int>(gps.week), gps.tow, "PPPRTKSolver::process:: mjd changed: ");

    const apcv_t* sat = m_satAPCV.empty() ? nullptr : m_satAPCV.data();
    bool ok = false;
    if (m_matchIODE) {
        if constexpr (std::is_same<DB, _gnss_ephemeris_db>::value) {
            _gnss_ephemeris_db matched;
            // match receives a copy of the epoch because gps is const and is still needed for the
            // time stamp below.
            _gps_blob obs = gps;
            int count;
            {
                std::lock_guard<std::recursive_mutex> lock(m_mutex);
                match(ssr, db, matched, obs);
                count = ephemerisCount(matched);
            }
            // In this form too few matched satellites mean failure: ok stays false and the full
            // database is not used instead.
            if (count >= 4) {
                ok = m_sppSolver.process(position, obs, matched, iono, m_dcbP1C1, m_rcvAPCV, sat, nullptr);
            } else {
                std::cout << "IODE matched SSR < 4 : " << count << ". Not avaialble positition estimation"
                          << std::endl;
            }
        } else {
            // A table carries no IODE to match.
            std::cout << "IODE matched SSR < 4 : " << 0 << ". Not avaialble positition estimation"
                      << std::endl;
        }
    } else {
        ok = m_sppSolver.process(position, gps, db, iono, m_dcbP1C1, m_rcvAPCV, sat, nullptr);
    }

    if (ok && m_sppSolver.m_results.nsv > 0) {
        // The evaluation position is fixed at the first success and then reused, so later epochs
        // give values for the same point even though the solved position varies.
        if (allZero(m_evaluationPosition)) {
            const double* from = allZero(m_approxPosition) ? position : m_approxPosition;
            for (int i = 0; i < 3; ++i)
                m_evaluationPosition[i] = from[i];
        }
        process(m_evaluationPosition, static_cast<int>(gps.week), gps.tow, ssr, m_sppSolver.m_results,
            m_sppSolver.m_extra, m_rcvAPCV, m_sppSolver.m_leapSeconds, m_sppSolver.m_dUT1);
        // Written after process, which clears these fields first.
        m_osrWeek = static_cast<int>(gps.week);
        m_osrTow = gps.tow;
        m_osrStationId = static_cast<uint16_t>(m_stationId);
        for (int i = 0; i < 3; ++i)
            m_osrPosition[i] = m_sppSolver.m_results.position[i];
    }
    return ok;
}

template <typename DB>
bool SSR2OSRConverter::process(const double* place, const double* time, const _ssr_blob& ssr, const DB& db)
{
    const double position[3] = { place[0], place[1], place[2] }; // place may be m_osrPosition
    const int size = ephemerisCount(db);
    if (size >= 0 && size < 4) {
        std::cout << "SSR2OSRConverter::process:: ephem db size < 4 : " << size << std::endl;
        return false;
    }
    if (iodeEmpty(ssr)) {
        std::cout << "SSR2OSRConverter::process:: IODE is empty" << std::endl;
        return false;
    }
    // There are no observations in this form, so the satellite list comes from the corrections:
    // each PRN with a radial value takes part.
    int prn[MAXSAT];
    int nsv = 0;
    for (int s = 0; s < MAXSAT; ++s)
        if (ssr.radial[s] == ssr.radial[s]) prn[nsv++] = s + 1;

    setEpochTime(static_cast<int>(time[0]), time[1], "SSR2OSRConverter::process:: mjd changed: ");

    const apcv_t* sat = m_satAPCV.empty() ? nullptr : m_satAPCV.data();
    // matched is declared outside the block because the solver reads it after the lock is
    // released. For a table the count stays 0, so db itself is used.
    bool useMatched = false;
    _gnss_ephemeris_db matched;
    if (m_matchIODE) {
        int count = 0;
        if constexpr (std::is_same<DB, _gnss_ephemeris_db>::value) {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            match(ssr, db, matched);
            count = ephemerisCount(matched);
        }
        // The corrections refer to the ephemerides of their IODE: those
        // serve the geometry whenever four or more satellites have one.
        if (count < 4)
            std::cout << "SSR2OSRConverter::process:: IODE matched SSR < 4 : " << count << ". Use full Ephems"
                      << std::endl;
        useMatched = count >= 4;
    }
    bool ok;
    if constexpr (std::is_same<DB, _gnss_ephemeris_db>::value) {
        ok = useMatched ? m_sppSolver.process(position, time, nsv, prn, matched, m_rcvAPCV, sat)
                        : m_sppSolver.process(position, time, nsv, prn, db, m_rcvAPCV, sat);
    } else {
        ok = m_sppSolver.process(position, time, nsv, prn, db, m_rcvAPCV, sat);
    }
    // On this path the output has not been cleared yet, so the previous OSR values remain.
    if (!ok || m_sppSolver.m_results.nsv < 1) return false;
    process(ssr, m_sppSolver.m_results, m_sppSolver.m_extra);
    m_osrWeek = static_cast<int>(time[0]);
    m_osrTow = time[1];
    m_osrStationId = static_cast<uint16_t>(m_stationId);
    // The position stored is the one given. solveWithApproxPosition starts from it at its next
    // call, so a position once accepted carries on from epoch to epoch.
    for (int i = 0; i < 3; ++i)
        m_osrPosition[i] = position[i];
    return m_osrCount > 0;
}

// The template bodies are in this source file, so other units can link only to the types
// instantiated here; a new kind of database needs its own lines.
template bool SSR2OSRConverter::process<_gnss_ephemeris_db>(
    const double*, const _gps_blob&, const _ssr_blob&, const _gnss_ephemeris_db&, const double*);
template bool SSR2OSRConverter::process<ndarray<double>>(
    const double*, const _gps_blob&, const _ssr_blob&, const ndarray<double>&, const double*);
template bool SSR2OSRConverter::process<_gnss_ephemeris_db>(
    const double*, const double*, const _ssr_blob&, const _gnss_ephemeris_db&);
template bool SSR2OSRConverter::process<ndarray<double>>(
    const double*, const double*, const _ssr_blob&, const ndarray<double>&);

// ---------------------------------------------------------------------------
// Pairing
// ---------------------------------------------------------------------------

void SSR2OSRConverter::printQueues(const char* gpsLabel, const char* ssrLabel) const
{
    // solveSync calls this with the lock already held. An empty queue shows the time of the record
    // last taken from it.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::cout << gpsLabel << (m_gpsQueue.empty() ? m_lastGps.tow : m_gpsQueue.front().tow) << " ("
              << m_gpsQueue.size() << ")" << std::endl;
    std::cout << ssrLabel << (m_ssrQueue.empty() ? m_lastSsr.epoch : m_ssrQueue.front().epoch) << " ("
              << m_ssrQueue.size() << ")" << std::endl;
}

_ssr_blob SSR2OSRConverter::convertCorrections(
    _tarvo_data& corrections, const _tarvo_data& previous, const double* pos)
{
    double lla[3];
    xyz2lla(pos, lla);
    // A first conversion shows whether the record has a wet delay at this place. If not, the
    // previous epoch's troposphere is copied into it and the conversion repeated. The copy changes
    // the caller's m_lastSsr, which is the previous record at the next epoch, so one troposphere
    // message can serve a whole run of epochs that lack it.
    _ssr_blob blob = convert(corrections, lla[0], lla[1], m_interpolationMode);
    if (blob.zwd == blob.zwd) return blob;
    if (previous.epoch != NO_EPOCH) {
        for (int k = 0; k < TARVO_MAXTROP; ++k)
            corrections.trop[k] = previous.trop[k];
        blob = convert(corrections, lla[0], lla[1], m_interpolationMode);
    }
    // Ensures that the wet delay returned is a number, even when neither record has one.
    if (!(blob.zwd == blob.zwd)) blob.zwd = 0;
    return blob;
}

bool SSR2OSRConverter::findApproxPosition(const _gps_data& epoch)
{
    // The position is looked up once and then kept. The order is the known reference, the position
    // reported by the receiver, and last a single-point solution, which is computed only when the
    // first two are missing.
    if (!allZero(m_approxPosition)) return true;
    const double* from = nullptr;
    if (!allZero(m_referencePosition)) {
        from = m_referencePosition;
    } else if (epoch.posValid && !allZero(epoch.pos)) {
        from = epoch.pos;
    } else if (m_spp.solve(&epoch) == 1) {
        from = m_spp.m_position;
    }
    if (!from) return false;
    for (int i = 0; i < 3; ++i)
        m_approxPosition[i] = from[i];
    return true;
}

bool SSR2OSRConverter::solvePaired(const _tarvo_data& previous)
{
    // The position has to come first, because the corrections are interpolated at it.
    if (!findApproxPosition(m_lastGps)) return false;
    const _gps_blob gps = convert(m_lastGps, true, m_phaseRounding);
    const _ssr_blob ssr = convertCorrections(m_lastSsr, previous, m_approxPosition);
    // Held until the solve ends, so that the ephemerides cannot change between the count and their
    // use.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const int count = ephemerisCount(m_ephemerisDB);
    if (count < 4) {
        std::cerr << "ephemerides < 4; PPPRTK not processed : " << count << std::endl;
        return false;
    }
    return process(m_approxPosition, gps, ssr, m_ephemerisDB, ionosphere(m_lastGps));
}

bool SSR2OSRConverter::solveAsync()
{
    {
        // A cheap early test that avoids allocating the copy when there is nothing to do. The lock
        // is released in between, so the queue is tested again below.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_gpsQueue.empty()) return false;
    }
    std::unique_ptr<_tarvo_data> previous = std::make_unique<_tarvo_data>();
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_gpsQueue.empty()) return false;
        // Only the newest observation is solved; older ones are dropped.
        m_lastGps = m_gpsQueue.back();
        m_gpsQueue.clear();
        *previous = m_lastSsr;
        // With no new correction the last one is used again, until dropDistantCorrection finds it
        // too far from the observation.
        if (!m_ssrQueue.empty()) {
            m_lastSsr = m_ssrQueue.back();
            m_ssrQueue.clear();
        }
    }
    if (m_lastSsr.epoch != NO_EPOCH)
        dropDistantCorrection(m_lastSsr, m_lastGps, m_asyncTolerance, "solveAsync");
    if (m_lastSsr.epoch == NO_EPOCH) {
        std::cout << "SSR2OSRConverter::solveAsync::" << color::red << " no SSR data" << color::def
                  << std::endl;
        return false;
    }
    if (m_verbose) {
        std::cout << "SSR2OSRConverter::solveAsync::try to solve ==> " << std::endl;
        printQueues("  gps first tow: ", "  ssr first epoch: ");
    }
    return solvePaired(*previous);
}

bool SSR2OSRConverter::solveSync()
{
    // A unique_lock and not a lock_guard, because it is released by hand before the solve.
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    if (m_gpsQueue.empty()) return false;
    if (m_ssrQueue.empty()) {
        std::cout << "SSR2OSRConverter::solve::" << color::red << " no SSR data" << color::def << std::endl;
        // Counts calls in a row that find observations but no correction. With a limit of 3 the
        // third call sets continueSPP, and from then on the waiting observations are trimmed until
        // a correction arrives.
        if (++ssrWaitCounts >= m_maxWaitCount) {
            ssrWaitCounts = 0;
            continueSPP = true;
        }
        if (continueSPP) trim(m_gpsQueue, m_maxQueueLength);
        return false;
    }
    ssrWaitCounts = 0;
    continueSPP = false;

    const double u = roundedTow(m_gpsQueue.front());
    const double t = m_ssrQueue.front().epoch;
    const int order = towcmp(t, u);
    _gps_data obs;
    _tarvo_data corr;
    int pending = 0; // 1, 2: waiting for a correction or an observation to pair
    if (order != 0) {
        if (m_verbose) {
            std::cout << "SSR2OSRConverter::solve:: " << color::red << "time not matched" << color::def
                      << std::endl;
            printQueues("  gps first tow: ", "  ssr first epoch: ");
        }
        if (order < 0) { // the oldest correction is older than the oldest observation
            const double newest = m_ssrQueue.back().epoch;
            // Even the newest correction is too old, so none can pair. With a tolerance of 5, a
            // newest correction at 100 and an observation at 110, 105 is before 110 and the queue
            // is cleared; with a tolerance of 15 it goes on to wait.
            if (towcmp(newest + static_cast<double>(m_syncTolerance), u) < 0) {
                m_ssrQueue.clear();
                trim(m_gpsQueue, m_maxQueueLength);
                std::cout << "SSR2OSRConverter::solve:: no matched... waiting the matched SSR" << std::endl;
                return false;
            }
            if (towcmp(newest, u) < 0) {
                pending = 1;
            } else {
                // The correction of the observation's second, else the
                // newest one before it.
                size_t keep = 0;
                // The front is known to be older than u, so index 0 is a valid start. For epochs
                // 95, 100, 105 and u = 102, the loop stops at 105 with keep = 1; 95 is erased and
                // 100 becomes the front, which is taken below.
                for (size_t i = 0; i < m_ssrQueue.size(); ++i) {
                    const int c = towcmp(m_ssrQueue[i].epoch, u);
                    if (c > 0) break;
                    keep = i;
                    if (c == 0) break;
                }
                m_ssrQueue.erase(m_ssrQueue.begin(), m_ssrQueue.begin() + static_cast<long>(keep));
            }
        } else { // the oldest observation is older than the oldest correction
            const double newest = roundedTow(m_gpsQueue.back());
            // The mirror case: even the newest observation is too old for the oldest correction,
            // so the observations are cleared and the corrections kept.
            if (towcmp(newest + static_cast<double>(m_syncTolerance), t) < 0) {
                m_gpsQueue.clear();
                trim(m_ssrQueue, m_maxQueueLength);
                std::cout << "SSR2OSRConverter::solve:: no matched... waiting the matched SSR" << std::endl;
                return false;
            }
            // Past this test the newest observation is not before t, so the loop below stops at
            // the last entry at the latest and does not call front() on an empty queue.
            if (towcmp(newest, t) < 0) {
                pending = 2;
            } else {
                // The first observation of the correction's second or later.
                while (towcmp(roundedTow(m_gpsQueue.front()), t) < 0)
                    m_gpsQueue.pop_front();
            }
        }
        // With a limit of 3, two calls return without taking anything and the third accepts the
        // nearest candidates. The count goes back to 0 only when a pair is taken.
        if (pending) {
            // Nothing is taken while waiting: a late correction may still pair.
            if (++pendingCounts < m_maxWaitCount) {
                std::cout << "SSR2OSRConverter::solve:: "
                          << "waiting the matched SSR" << std::endl;
                return false;
            }
            if (pending == 1) { // the oldest observation with the newest correction (kept queued)
                obs = m_gpsQueue.front();
                m_gpsQueue.pop_front();
                // Copied but not removed, so the same correction can serve the following
                // observations until a newer one comes.
                corr = m_ssrQueue.back();
                trim(m_gpsQueue, m_maxQueueLength);
            } else { // the newest observation with the oldest correction (kept queued)
                obs = m_gpsQueue.back();
                m_gpsQueue.clear();
                corr = m_ssrQueue.front();
                trim(m_ssrQueue, m_maxQueueLength);
            }
            std::cout << "SSR2OSRConverter::solve:: "
                      << "candidate blobs" << std::endl;
            std::cout << "  gps tow: " << color::blue << obs.tow << color::def << std::endl;
            std::cout << "  ssr epoch: " << color::blue << corr.epoch << color::def << std::endl;
        }
    }
    // Reached when the times agree or the searches above have brought a suitable entry to the
    // front; both records are consumed.
    if (!pending) {
        obs = m_gpsQueue.front();
        m_gpsQueue.pop_front();
        corr = m_ssrQueue.front();
        m_ssrQueue.pop_front();
    }
    pendingCounts = 0;
    if (m_verbose) {
        std::cout << "SSR2OSRConverter::solve::try to solve ==> " << std::endl;
        printQueues("  gps first tow: ", "  ssr first epoch: ");
    }
    // Must be copied before m_lastSsr is overwritten, because convertCorrections may need the
    // older troposphere.
    std::unique_ptr<_tarvo_data> previous = std::make_unique<_tarvo_data>(m_lastSsr);
    m_lastGps = obs;
    m_lastSsr = corr;
    // Released so that new data can be queued during the conversion; solvePaired locks again for
    // the ephemerides.
    lock.unlock();
    return solvePaired(*previous);
}

bool SSR2OSRConverter::solveWithApproxPosition()
{
    std::unique_ptr<_tarvo_data> previous = std::make_unique<_tarvo_data>();
    // In mode 'g' a new observation triggers the solve and the latest correction joins it. In the
    // other modes a new correction triggers it, and the observation supplies the week and possibly
    // a position.
    const bool gpsDriven = m_solutionMode == 'g';
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        *previous = m_lastSsr;
        if (gpsDriven) {
            // An observation with the same time as the last one is not solved again.
            if (m_gpsQueue.empty() || m_gpsQueue.back().tow == m_lastGps.tow) return false;
            m_lastGps = m_gpsQueue.back();
            m_gpsQueue.clear();
            if (!m_ssrQueue.empty()) {
                m_lastSsr = m_ssrQueue.back();
                m_ssrQueue.clear();
            }
        } else {
            if (m_ssrQueue.empty()) return false;
            m_lastSsr = m_ssrQueue.back();
            m_ssrQueue.clear();
            if (!m_gpsQueue.empty()) {
                m_lastGps = m_gpsQueue.back();
                m_gpsQueue.clear();
            }
            // A correction has only seconds of week, so without an earlier observation there is no
            // week to attach it to.
            if (m_lastGps.week == 0) return false;
            // The observation epoch takes the correction's time.
            const double old = m_lastGps.tow;
            // The week follows when the two times lie on opposite sides of the wrap. With the last
            // observation at 604799 and a correction at 5, 5 < 50 and 604799 > 604749, so the week
            // goes up by one; 604790 after 10 takes it down by one.
            const double epoch = m_lastSsr.epoch;
            if (epoch < WRAP_WINDOW && old > GPS_WEEK_SECONDS - 1 - WRAP_WINDOW)
                ++m_lastGps.week;
            else if (epoch > GPS_WEEK_SECONDS - 1 - WRAP_WINDOW && old < WRAP_WINDOW)
                --m_lastGps.week;
            m_lastGps.tow = epoch;
        }
    }
    if (m_lastSsr.epoch == NO_EPOCH) {
        std::cout << "SSR2OSRConverter::solveWithApproxPosition::" << color::red << " no SSR data"
                  << color::def << std::endl;
        return false;
    }
    // Needed only in mode 'g'; otherwise the observation has just been given the correction's own
    // time.
    if (gpsDriven && dropDistantCorrection(m_lastSsr, m_lastGps, m_asyncTolerance, "solveWithApproxPosition"))
        return false;
    if (m_verbose) {
        std::cout << "SSR2OSRConverter::solveWithApproxPosition::try to solve ==> " << std::endl;
        printQueues("  gps first tow: ", "  ssr first epoch: ");
    }

    // The last output position is preferred, so the reference point stays fixed while it is still
    // close to the receiver; the others serve for the first epoch.
    double position[3];
    const double* from = nullptr;
    if (!allZero(m_osrPosition))
        from = m_osrPosition;
    else if (!allZero(m_referencePosition))
        from = m_referencePosition;
    else if (m_lastGps.posValid && !allZero(m_lastGps.pos))
        from = m_lastGps.pos;
    if (!from) return false;
    for (int i = 0; i < 3; ++i)
        position[i] = from[i];
    if (m_useReceiverPosition && m_lastGps.posValid && !allZero(m_lastGps.pos)) {
        const double d[3] = { m_lastGps.pos[0] - position[0], m_lastGps.pos[1] - position[1],
            m_lastGps.pos[2] - position[2] };
        // The point moves only when the receiver is farther away than m_maxDistance. It then jumps
        // to the receiver, and after a successful solve the new point is the start for the next
        // calls.
        if (std::sqrt(dot3(d, d)) > m_maxDistance) {
            std::cout << "SSR2OSRConverter::solveWithApproxPosition:: Located over 20 km away from RS"
                      << std::endl;
            std::cout << "      ==> Reassign RS position" << std::endl;
            for (int i = 0; i < 3; ++i)
                position[i] = m_lastGps.pos[i];
        }
    }

    const _ssr_blob ssr = convertCorrections(m_lastSsr, *previous, position);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const int count = ephemerisCount(m_ephemerisDB);
    if (count < 4) {
        std::cerr << "SSR2OSRConverter::solveWithApproxPosition:: ephemerides < 4; not processed : " << count
                  << std::endl;
        return false;
    }
    // The solver form without observations expects {week, time of week}.
    const double time[2] = { static_cast<double>(m_lastGps.week), m_lastGps.tow };
    return process(position, time, ssr, m_ephemerisDB);
}

} // namespace v2
} // namespace pnt
