// The single-point stage of PNTSPPSolver: epoch dates, code combinations,
// satellite states at transmission, the weighted least squares and the DOPs.
// The model-term stage lives in pntSPPmodel.cpp.
#include "engine/pntSPPSolver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <vector>

#include "engine/satmodel.h"
#include "gnss/frames.h"
#include "gnss/ionotropo.h"
#include "gnss/orbit.h"
#include "gnss/svnav.h"
#include "gnss/timescales.h"
#include "quorra/la/inv.h"
#include "quorra/la/lstsq.h"

namespace pnt {
namespace v2 {

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double R2D = 180.0 / PI;
constexpr double D2R = PI / 180.0;
constexpr int NAV_ROUNDS = 50; // signal-time rounds of calculateNav
constexpr double NAV_TOL = 1e-13; // s, pseudorange form
constexpr double GEO_NAV_TOL = 1e-12; // s, geometric forms
constexpr int LIGHT_TIME_ROUNDS = 99; // rounds of the geometric light-time loop
constexpr double TAU0 = 0.08; // s, first travel time of the geometric forms
// The norm runs over all unknowns, so with estimated ionosphere the delay corrections must settle
// too, not just position and clock.
constexpr double CONVERGED = 1e-6; // correction norm of convergence, m
constexpr double MODEL_GATE = 100.0; // position-and-clock correction below which the delays enter, m
// The count goes up before each solve. A solution that settles after 20 solves is accepted; one
// that needs a 21st is rejected even if its last correction is tiny.
constexpr int FAIL_COUNT = 21; // the 21st solution always fails the epoch
constexpr double SIGMA_CODE = 0.3; // m, code noise of the weight at zenith
constexpr double SQRT_FROM = 30.0; // deg, elevation from which sqrt(sin el) is used
// With four unknowns the starting norm is 10000 * sqrt(4) = 20000 m. That lies above both
// CONVERGED and MODEL_GATE, so the loop is entered and its first round runs without delay models.
constexpr double START_DX = 10000.0; // m, first correction vector element

// Field positions of a satellite state.
enum { ST_PRN = 0, ST_X = 1, ST_V = 4, ST_CLK = 7, ST_TGD = 8, ST_HEALTH = 9, ST_IODE = 10 };

// Guards every prn - 1 index into the arrays of MAXGPS entries; a PRN of 0, as copyPrns pads with,
// is rejected here.
bool gpsPrn(int prn)
{
    return prn >= 1 && prn <= MAXGPS;
}

double norm(const double* v, int n)
{
    double s = 0;
    for (int i = 0; i < n; ++i)
        s += v[i] * v[i];
    return std::sqrt(s);
}

// The first nsv PRNs of the caller's list into out[32], the rest 0: the
// caller's array may hold only nsv entries.
void copyPrns(const int* prn, int nsv, int* out)
{
    for (int k = 0; k < MAXGPS; ++k)
        out[k] = k < nsv ? prn[k] : 0;
}

// degrees of an angle in radians, 360 added to a negative one
double storedDegrees(double rad)
{
    return (rad < 0 ? rad + 2.0 * PI : rad) * R2D;
}

// M = R C3 R' for the 3 x 3 block C3 of the n x n matrix C, R = ecef2enum(x).
void enuCovariance(const double* x, const double* C, int n, double* M)
{
    double R[9];
    ecef2enum(x, R);
    double RC[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int k = 0; k < 3; ++k)
                s += R[3 * i + k] * C[n * k + j];
            RC[3 * i + j] = s;
        }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int k = 0; k < 3; ++k)
                s += RC[3 * i + k] * R[3 * j + k];
            M[3 * i + j] = s;
        }
}

// G' W G of the first four columns of the m x cols design H (W null: unit).
void normal4(const std::vector<double>& H, int m, int cols, const double* w, double* N)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            double s = 0;
            for (int k = 0; k < m; ++k)
                s += H[cols * k + i] * H[cols * k + j] * (w ? w[k] : 1.0);
            N[4 * i + j] = s;
        }
}

bool finiteAll(const double* v, int n)
{
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// The ephemeris used by the geometric forms.
const _gnss_ephemeris* chooseEphemeris(const _gnss_ephemeris_db& db, double tow, int prn)
{
    return findcloset(db, tow, prn);
}
const _gnss_ephemeris* chooseEphemeris(const ndarray<double>& table, double tow, int prn)
{
    // The table form selects nothing: the geometric forms over a table keep no satellite.
    (void)findcloset(table, tow, prn);
    return nullptr;
}

// Geometric light-time loop from pos at receive time tow. rs, vs: satellite
// position (turned for the Earth's rotation) and velocity; dts clock (m); rho
// the distance (m); tau the travel time (s). False when calsatpos refuses.
bool lightTime(int prn, const _gnss_ephemeris& eph, double tow, const double* pos, double* rs, double* vs,
    double* dts, double* rho, double* tau)
{
    // The first guess of 0.08 s stands for a range of about 23983 km. Each round places the
    // satellite for the current travel time and takes the new distance over c as the next one.
    double t = TAU0, clk = 0, d = 0;
    for (int round = 0; round < LIGHT_TIME_ROUNDS; ++round) {
        clk = calsatclkbias(prn, tow, t * PNTSPPSolver::C, eph.toc, eph.af0, eph.af1, eph.af2);
        if (!calsatpos(prn, eph, tow - clk / PNTSPPSolver::C, t * PNTSPPSolver::C, pos, rs, vs, clk, nullptr))
            return false;
        d = std::sqrt((rs[0] - pos[0]) * (rs[0] - pos[0]) + (rs[1] - pos[1]) * (rs[1] - pos[1])
            + (rs[2] - pos[2]) * (rs[2] - pos[2]));
        const double t2 = d / PNTSPPSolver::C;
        if (std::fabs(t2 - t) < GEO_NAV_TOL) {
            // Once more with the range less the clock: the two clock terms
            // cancel in the transmission time, which becomes tow - rho / c.
            const double r = d - clk;
            clk = calsatclkbias(prn, tow, r, eph.toc, eph.af0, eph.af1, eph.af2);
            if (!calsatpos(prn, eph, tow - clk / PNTSPPSolver::C, r, pos, rs, vs, clk, nullptr)) return false;
            d = std::sqrt((rs[0] - pos[0]) * (rs[0] - pos[0]) + (rs[1] - pos[1]) * (rs[1] - pos[1])
                + (rs[2] - pos[2]) * (rs[2] - pos[2]));
            // tau keeps the travel time that met the tolerance, while rho and the clock come from
            // the extra evaluation just above.
            t = t2;
            break;
        }
        t = t2;
    }
    *dts = clk;
    *rho = d;
    *tau = t;
    // Reaching LIGHT_TIME_ROUNDS also ends here, with the values of the last round.
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

void PNTSPPSolver::results_t::reset()
{
    nsv = 0;
    for (int i = 0; i < MAXGPS; ++i)
        prn[i] = 0;
    for (double* a : { range, relativisticDelay, satClock, elevation, azimuth, hydrostaticDelay, wetMapping,
             iode, windupEpoch, rcvPCV, rcvPCOL1, rcvPCOL2, satPCOL1, satPCOL2 })
        nanfill(a, MAXGPS);
    nanfill(&orbitProjection[0][0], 3 * MAXGPS);
    nanfill(&lineOfSight[0][0], 3 * MAXGPS);
    nanfill(position, 3);
    nanfill(llh, 3);
    for (double& w : windup)
        w = 0.0;
}

// These arrays are indexed by slot, the order of the kept satellites, and not by PRN - 1 as most
// of results_t is. Slot k belongs to m_results.prn[k].
void PNTSPPSolver::extra_t::clear()
{
    std::fill_n(slotRange, MAXGPS, 0.0);
    std::fill_n(signalTime, MAXGPS, 0.0);
    std::fill_n(&satPosition[0][0], 3 * MAXGPS, 0.0);
    std::fill_n(&satVelocity[0][0], 3 * MAXGPS, 0.0);
    std::fill_n(slotIono, MAXGPS, 0.0);
}

// ---------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------

PNTSPPSolver::PNTSPPSolver() = default;

void PNTSPPSolver::init()
{
    // The troposphere model is set up again only when its model or grid path has changed, so
    // repeated calls with the same settings skip that work. The wind-up values below are zeroed on
    // each call.
    if (m_tropoModel != m_tropo.m_model || m_cfgPath != m_tropo.m_gridPath) {
        m_tropo.m_model = m_tropoModel;
        m_tropo.m_gridPath = m_cfgPath;
        m_tropo.init();
    }
    for (int i = 0; i < MAXGPS; ++i)
        m_results.windup[i] = m_windupHistory[i] = 0.0;
}

ConvertGPSTime PNTSPPSolver::timeRecord() const
{
    ConvertGPSTime t;
    t.jd = m_jd;
    t.mjd = m_mjd;
    t.doy = m_doy;
    t.jdUTC = m_jdUTC;
    t.mjdUTC = m_mjdUTC;
    t.jdUT1 = m_jdUT1;
    t.mjdUT1 = m_mjdUT1;
    t.week = m_week;
    t.tow = m_tow;
    t.rollover = static_cast<unsigned>(m_weekRollovers);
    t.leapSeconds = m_leapSeconds;
    t.dUT1 = m_dUT1;
    return t;
}

void PNTSPPSolver::setTimeRecord(const ConvertGPSTime& in)
{
    // Works on a copy, and runs update() from the record's own week and tow first, so the dates
    // stored below are the ones update() leaves and not necessarily those passed in.
    ConvertGPSTime t = in;
    t.update(in.week, in.tow);
    m_jd = t.jd;
    m_mjd = t.mjd;
    m_doy = t.doy;
    m_jdUTC = t.jdUTC;
    m_mjdUTC = t.mjdUTC;
    m_jdUT1 = t.jdUT1;
    m_mjdUT1 = t.mjdUT1;
    m_week = t.week;
    m_tow = t.tow;
    m_weekRollovers = static_cast<int>(t.rollover);
    m_leapSeconds = t.leapSeconds;
    m_dUT1 = t.dUT1;
}

// time[0] is the week, cut to an integer, and time[1] the time of week. The update starts from the
// solver's present record, so settings the caller does not pass here, such as leap seconds and
// dUT1, go in with it.
void PNTSPPSolver::setEpoch(const double* time)
{
    ConvertGPSTime t = timeRecord();
    t.update(static_cast<int>(time[0]), time[1]);
    setTimeRecord(t);
}

void PNTSPPSolver::failSolution()
{
    m_sppNsv = 0;
    m_sppTime = m_tow;
    nanfill(m_sppPosition, 3);
    m_sppClock = m_sppPdop = m_sppTdop = m_sppGdop = m_sppHdop = m_sppVdop = GNSS_NAN;
    nanfill(m_sppSigma, 4);
    nanfill(m_sppSigmaENU, 3);
}

// ---------------------------------------------------------------------------
// process
// ---------------------------------------------------------------------------

template <typename DB>
bool PNTSPPSolver::process(const double* approxPos, const double* time, int nsv, const int* prn,
    const double* C1, const double* P2, const double*, const DB& db, const double* ionoParams,
    const double* dcb, const apcv_t* rcvAPCV, const apcv_t* satAPCV, const double* antennaDelta)
{
    // This only warns. Four satellites still go on to a solution, and the epoch is rejected
    // further down if fewer than four survive.
    if (nsv <= 4)
        std::cerr << "PNTSPPSolver::process: nsv=" << nsv
                  << ". There are not enough visible satellites; there are fewer than 5" << std::endl;
    // The clamp keeps the fixed arrays of MAXGPS entries in bounds; a negative count becomes an
    // empty epoch.
    if (nsv < 0) nsv = 0;
    if (nsv > MAXGPS) nsv = MAXGPS;
    // Must come before the solution, which reads m_tow for the satellite states and m_mjd and
    // m_doy for the troposphere.
    setEpoch(time);

    double code[MAXGPS], p2[MAXGPS];
    int prnCopy[MAXGPS];
    // The solution compacts its PRN list in place when it drops satellites, so it is given a copy
    // and the caller's list stays unchanged.
    copyPrns(prn, nsv, prnCopy);
    nanfill(code, MAXGPS);
    nanfill(p2, MAXGPS);
    // C1 and P2 come in indexed by PRN - 1 and leave indexed by slot: with prn[0] = 7, code[0]
    // takes C1[6]. A slot with a PRN out of range keeps NaN and is dropped when the states are
    // computed.
    for (int k = 0; k < nsv; ++k)
        if (gpsPrn(prn[k])) {
            code[k] = C1[prn[k] - 1];
            p2[k] = P2[prn[k] - 1];
        }
    int nP2 = 0;
    for (double v : p2)
        if (std::isfinite(v)) ++nP2;
    // The choice holds for the whole epoch and replaces any earlier m_ionoOption. With 8
    // satellites of which 5 have P2, the combination is used and the other 3 drop out as NaN; with
    // only 3 having P2, all 8 are solved on C1 with the broadcast ionosphere model.
    if (nP2 < 4) {
        std::cout << "Not Enough P2 measurement more than 3. Trying to use C1 instead of C1P2" << std::endl;
        m_ionoOption = IONO_C1_KLOBUCHAR;
    } else {
        m_ionoOption = IONO_IF_C1P2;
    }
    // clang-format off
    QASSERT(approxPos!=nullptr && "must set the approx. user position in the current version");
    // clang-format on
    m_results.reset();
    m_extra.clear();

    calculateSPPSolution(approxPos, nsv, prnCopy, code, p2, nullptr, db, ionoParams, dcb);
    // An iteration that fails to converge sets m_results.nsv to 0, so this one test catches both
    // too few satellites and a failed solution.
    if (m_results.nsv < 4) {
        std::cerr << "PNTSPPSolver::process:: nsv<4 after calculateSPPSolution()" << std::endl;
        return false;
    }
    formModelTerms(approxPos, rcvAPCV, satAPCV, antennaDelta, false);
    return true;
}

// Takes epoch, PRNs and codes from the blob, which must not be null. Its P1 goes to a parameter
// that the called overload leaves unnamed and does not use.
template <typename DB>
bool PNTSPPSolver::process(const double* approxPos, const pnt::_gps_blob* blob, const DB& db,
    const double* ionoParams, const double* dcb, const apcv_t* rcvAPCV, const apcv_t* satAPCV,
    const double* antennaDelta)
{
    const double time[2] = { blob->week, blob->tow };
    return process(approxPos, time, blob->nsv, blob->prn, blob->C1, blob->P2, blob->P1, db, ionoParams, dcb,
        rcvAPCV, satAPCV, antennaDelta);
}

template <typename DB>
bool PNTSPPSolver::process(const double* approxPos, const pnt::_gps_blob& blob, const DB& db,
    const double* ionoParams, const double* dcb, const apcv_t* rcvAPCV, const apcv_t* satAPCV,
    const double* antennaDelta)
{
    return process(approxPos, &blob, db, ionoParams, dcb, rcvAPCV, satAPCV, antennaDelta);
}

// Geometry only, without pseudoranges: no position is solved, and ranges and angles are taken from
// approxPos. It returns true however many satellites were kept, so m_results.nsv has to be
// checked.
template <typename DB>
bool PNTSPPSolver::process(const double* approxPos, const double* time, int nsv, const int* prn, const DB& db,
    const apcv_t* rcvAPCV, const apcv_t* satAPCV)
{
    if (nsv <= 4) std::cerr << "PNTSPPSolver::process: Not Enough Visible Satellite more than 5" << std::endl;
    if (nsv < 0) nsv = 0;
    if (nsv > MAXGPS) nsv = MAXGPS;
    setEpoch(time);
    // clang-format off
    QASSERT(approxPos!=nullptr && "must set the approx. user position in the current version");
    // clang-format on
    int prnCopy[MAXGPS];
    copyPrns(prn, nsv, prnCopy);
    m_results.reset();
    m_extra.clear();
    calculateSatellitePosition2(approxPos, nsv, prnCopy, db);
    formModelTerms(approxPos, rcvAPCV, satAPCV, nullptr, true);
    return true;
}

// ---------------------------------------------------------------------------
// Code observable
// ---------------------------------------------------------------------------

void PNTSPPSolver::combination(
    int nsv, const int* prn, double* code, const double* P2, const double* P1, const double* dcb, double* out)
{
    // A null out means the result replaces code in place, which is how calculateSPPSolution calls
    // it. With options other than the two combinations, nothing is written to out.
    if (!out) out = code;
    if (nsv > MAXGPS) nsv = MAXGPS;
    if (m_ionoOption == IONO_IF_C1P2) {
        for (int i = 0; i < nsv; ++i) {
            // dcb holds nanoseconds by PRN - 1, and a value of 1 adds about 0.30 m to the C1 code
            // before it is scaled. Without a table the bias is 0.
            const double bias = dcb && gpsPrn(prn[i]) ? dcb[prn[i] - 1] * 1e-9 * C : 0.0;
            // A NaN in either code makes the result NaN, which later removes that satellite from
            // the solution.
            out[i] = IF_L1 * (code[i] + bias) - IF_L2 * P2[i];
        }
    } else if (m_ionoOption == IONO_IF_P1P2) {
        if (!P1) {
            std::cout << "PNTSPPSolver::combination: PRangeP1 is null" << std::endl;
            // The fallback changes the member, so a caller has to read m_ionoOption again after
            // this call. out is left as it was.
            m_ionoOption = IONO_C1_KLOBUCHAR;
            return;
        }
        for (int i = 0; i < nsv; ++i)
            out[i] = IF_L1 * P1[i] - IF_L2 * P2[i];
    }
}

// ---------------------------------------------------------------------------
// Satellite states
// ---------------------------------------------------------------------------

template <typename DB>
void PNTSPPSolver::calculateNav(int n, double tow, const int* prn, const double* pseudorange, const DB& db,
    double* states, double* signalTime)
{
    // A row that stays NaN tells the caller that the slot has no state. states must have room for
    // MAXGPS rows, whatever n is.
    nanfill(states, MAXGPS * STATE_SIZE);
    if (n > MAXGPS) n = MAXGPS;
    double state[STATE_SIZE];
    for (int i = 0; i < n; ++i) {
        signalTime[i] = GNSS_NAN;
        if (!gpsPrn(prn[i]) || !std::isfinite(pseudorange[i])) continue;
        // The pseudorange over c contains the satellite's clock error, so tow - tau is the sending
        // time as read on the satellite's clock. The rounds subtract that clock offset, which
        // itself depends on the time sought.
        const double tau = pseudorange[i] / C;
        double t = tow - tau;
        for (int round = 0; round < NAV_ROUNDS; ++round) {
            if (!loadnav(db, t, prn[i], state)) continue;
            const double t2 = tow - tau - state[ST_CLK];
            // For t above 524288 s neighbouring doubles lie about 1.2e-10 s apart, so there the
            // test passes only once t2 equals t exactly.
            if (std::fabs(t2 - t) < NAV_TOL) {
                // tow minus this value is the sending time in system time. A pseudorange of 21000
                // km gives tau = 0.070048 s; with a satellite clock of +0.0001 s the signal time
                // is 0.070148 s.
                signalTime[i] = tau + state[ST_CLK];
                std::memcpy(states + STATE_SIZE * i, state, sizeof state);
                break;
            }
            t = t2;
        }
    }
}

// Counterpart for use without pseudoranges: the travel time is found from the distance between pos
// and the satellite. It converges fast, because an error in tau moves the distance only by the
// range rate times that error. The result holds no satellite clock, unlike signalTime of the
// pseudorange form.
template <typename DB>
void PNTSPPSolver::calculateNav(const double* pos, int n, double tow, const int* prn, const DB& db,
    double* states, double* travelTime, double tau0)
{
    nanfill(states, MAXGPS * STATE_SIZE);
    if (n > MAXGPS) n = MAXGPS;
    double state[STATE_SIZE];
    for (int i = 0; i < n; ++i) {
        travelTime[i] = GNSS_NAN;
        if (!gpsPrn(prn[i])) continue;
        double tau = tau0;
        for (int round = 0; round < NAV_ROUNDS; ++round) {
            if (!loadnav(db, tow - tau, prn[i], state)) continue;
            const double tau2 = geodist(state + ST_X, pos) / C;
            if (std::fabs(tau2 - tau) < GEO_NAV_TOL) {
                travelTime[i] = tau2;
                std::memcpy(states + STATE_SIZE * i, state, sizeof state);
                break;
            }
            tau = tau2;
        }
    }
}

// ---------------------------------------------------------------------------
// Single-point stage
// ---------------------------------------------------------------------------

template <typename DB>
void PNTSPPSolver::calculateSPPSolution(const double* approxPos, int nsv, int* prn, double* code, double* P2,
    double* code3, const DB& db, const double* ionoParams, const double* dcb)
{
    if (nsv < 0) nsv = 0;
    if (nsv > MAXGPS) nsv = MAXGPS;
    // Has to run before m_ionoOption is read, since it can change the option. It also overwrites
    // code with the combined observable.
    combination(nsv, prn, code, P2, nullptr, dcb, nullptr);
    const bool estimated = m_ionoOption == IONO_ESTIMATED;
    if (estimated && !code3) {
        std::cout << "PNTSPPSolver::calculateSPPSolution:: option 4 needs a third code array" << std::endl;
        m_results.nsv = 0;
        failSolution();
        return;
    }
    // With estimated ionosphere, code3 serves as the first-frequency code and P2 as the second;
    // otherwise there is a single code per satellite.
    double* primary = estimated ? code3 : code;

    std::vector<double> states(MAXGPS * STATE_SIZE);
    double signalTime[MAXGPS];
    // Slots with a NaN code or no usable ephemeris come back as NaN rows and fall out in the loop
    // below.
    calculateNav(nsv, m_tow, prn, primary, db, states.data(), signalTime);

    // Keep satellites with a state and health 0, in order.
    int kept = 0;
    for (int i = 0; i < nsv; ++i) {
        const double* s = &states[STATE_SIZE * i];
        if (!(s[ST_X] == s[ST_X]) || static_cast<int>(s[ST_HEALTH]) != 0) continue;
        // Survivors move down over dropped slots, and since kept never exceeds i nothing unread is
        // overwritten. If slot 1 of 0 to 3 is dropped, slot 2 moves to 1 and slot 3 to 2. The
        // caller's prn and code arrays are changed by this, so they stay parallel to the states.
        if (kept != i) {
            std::memcpy(&states[STATE_SIZE * kept], s, STATE_SIZE * sizeof(double));
            prn[kept] = prn[i];
            primary[kept] = primary[i];
            signalTime[kept] = signalTime[i];
            // P2 has to follow only here; in the other modes it is not read again after the
            // combination.
            if (estimated) P2[kept] = P2[i];
        }
        ++kept;
    }
    m_results.nsv = kept;
    const int m = kept;
    double clockTerm[MAXGPS];
    for (int k = 0; k < m; ++k) {
        const double* s = &states[STATE_SIZE * k];
        const int p = prn[k];
        m_results.prn[k] = p;
        m_results.iode[p - 1] = s[ST_IODE];
        m_extra.signalTime[k] = signalTime[k];
        m_results.satClock[p - 1] = s[ST_CLK] * C;
        // The broadcast clock refers to the two-frequency ionosphere-free combination, so a
        // single-frequency code needs the group delay taken off and the combined code does not. A
        // delay of -5 ns raises the clock term by about 1.5 m. The stored satClock leaves the
        // delay out in all modes.
        const bool withTgd = m_ionoOption == IONO_C1 || m_ionoOption == IONO_C1_KLOBUCHAR || estimated;
        clockTerm[k] = s[ST_CLK] * C - (withTgd ? s[ST_TGD] * C : 0.0);
    }

    if (m < 4) {
        failSolution();
        return;
    }
    const bool broadcastIono = m_ionoOption == IONO_C1_KLOBUCHAR;
    if (broadcastIono && !ionoParams)
        std::cout
            << "PNTSPPSolver::calculateSPPSolution:: no broadcast ionosphere parameters; ionosphere term 0"
            << std::endl;

    // Unknowns are x, y, z and receiver clock in metres, then one first-frequency delay per
    // satellite when the ionosphere is estimated. Six satellites then give 12 rows for 10
    // unknowns, and four give 8 for 8.
    const int n = estimated ? m + 4 : 4; // unknowns
    const int rows = estimated ? 2 * m : m;
    std::vector<double> x(n, 0.0), dx(n, START_DX), H(rows * n), v(rows), w(rows), N(n * n), b(n);
    for (int i = 0; i < 3; ++i)
        x[i] = approxPos[i];
    // Both arrays keep their values between rounds: zero until the gate opens, then the latest
    // model result.
    double trop[MAXGPS] = {}, iono[2 * MAXGPS] = {};

    int counter = 0;
    double correction = START_DX;
    for (;;) {
        // The test sits at the top, after the last correction has already been added to x, so the
        // accepted solution includes it.
        correction = norm(dx.data(), n);
        if (!(correction > CONVERGED)) break; // a NaN norm stops too; judged below
        if (++counter == FAIL_COUNT + 1) break;
        // Judged on position and clock alone. With a start 1 km out and a small clock bias, rounds
        // 1 and 2 see norms of 20000 and about 1000 and run without delays; the third round brings
        // them in. This avoids evaluating the models at a position that is still far off.
        const bool models = norm(dx.data(), 4) < MODEL_GATE;
        std::fill(H.begin(), H.end(), 0.0);
        double llh[3];
        xyz2llh(x.data(), llh, LLH_FERRARI, 20);
        for (int k = 0; k < m; ++k) {
            const int p = prn[k];
            const double* s = &states[STATE_SIZE * k];
            double los[3];
            const double rate = rangerate(
                m_extra.signalTime[k], s + ST_X, s + ST_V, x.data(), nullptr, &m_extra.slotRange[k], los, 1);
            double* row = &H[n * k];
            // The line of sight points from receiver to satellite, so moving towards the satellite
            // shortens the range: hence the minus signs.
            row[0] = -los[0];
            row[1] = -los[1];
            row[2] = -los[2];
            // A receiver clock error also shifts the time at which the satellite is placed, which
            // changes the range by the rate over c. At 800 m/s the entry differs from 1 by 2.7e-6.
            row[3] = 1.0 - rate / C;
            double el, az;
            elevazpsr(x.data(), llh, los, &el, &az);
            // Rewritten in each round. The values left at the end belong to x before its final
            // correction, at most 1e-6 m away in a converged solution.
            m_results.elevation[p - 1] = storedDegrees(el);
            m_results.azimuth[p - 1] = storedDegrees(az);
            if (models) {
                trop[k] = m_tropo.process(m_mjd, llh, el, m_doy);
                // ionoParams must hold eight values, with the second set of four starting at index
                // 4. Without them the term is 0.
                const double klob
                    = ionoParams ? klobuchar(llh[0], llh[1], el, az, m_tow, ionoParams, ionoParams + 4) : 0.0;
                switch (m_ionoOption) {
                case IONO_C1_KLOBUCHAR:
                    iono[k] = klob;
                    break;
                case IONO_IF_C1P2:
                case IONO_IF_P1P2:
                case IONO_IF_GIVEN:
                    iono[k] = 0.0;
                    // The combined code needs no ionosphere term, so the broadcast model value is
                    // only recorded for output and does not enter the residual.
                    if (ionoParams) m_extra.slotIono[k] = klob;
                    break;
                case IONO_ESTIMATED:
                    iono[k] = x[4 + k];
                    // The first-order delay scales with the inverse square of the frequency, so a
                    // single unknown per satellite serves both codes.
                    iono[m + k] = GAMMA * x[4 + k];
                    break;
                default:
                    iono[k] = 0.0;
                }
            }
            std::memcpy(m_extra.satPosition[k], s + ST_X, 3 * sizeof(double));
            std::memcpy(m_extra.satVelocity[k], s + ST_V, 3 * sizeof(double));
            // Computed code: range minus satellite clock, plus receiver clock and troposphere. The
            // residual below is observed minus computed, which is why dx is added to x.
            const double model = m_extra.slotRange[k] - clockTerm[k] + x[3] + trop[k];
            v[k] = primary[k] - (model + iono[k]);
            // Weight from the signed elevation, sin el clamped at 0: nothing
            // at or below the horizon.
            double sel = std::max(std::sin(el), 0.0);
            // The weight steps up at 30 degrees, where sin el is 0.5: just below it is (0.5 /
            // 0.3)^2 = 2.8, from there on 0.5 / 0.09 = 5.6. At the zenith it is 11.1.
            if (el * R2D >= SQRT_FROM) sel = std::sqrt(sel);
            w[k] = (sel / SIGMA_CODE) * (sel / SIGMA_CODE);
            if (estimated) {
                // The second-frequency row shares geometry and clock with the first. Only the
                // ionosphere column differs, 1 against GAMMA, and that difference is what
                // separates the delay from the range.
                std::memcpy(&H[n * (m + k)], row, 4 * sizeof(double));
                v[m + k] = P2[k] - (model + iono[m + k]);
                w[m + k] = w[k];
                H[n * k + 4 + k] = 1.0;
                H[n * (m + k) + 4 + k] = GAMMA;
            }
        }
        double wsum = 0;
        for (int k = 0; k < m; ++k)
            wsum += w[k];
        // All weights are zero when every satellite lies at or below the horizon of the current
        // position, as a poor start can cause. The normal matrix would then be all zeros, so that
        // round uses unit weights.
        const bool unweighted = wsum == 0.0;
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                double s = 0;
                for (int k = 0; k < rows; ++k)
                    s += H[n * k + i] * H[n * k + j] * (unweighted ? 1.0 : w[k]);
                N[n * i + j] = s;
            }
            double s = 0;
            for (int k = 0; k < rows; ++k)
                s += H[n * k + i] * v[k] * (unweighted ? 1.0 : w[k]);
            b[i] = s;
        }
        // Solves the normal equations N dx = b, with N = H'WH and b = H'Wv. The matrix handed over
        // is n x n, not the rows x n design.
        la::lstsq(N.data(), n, n, b.data(), dx.data(), 1, 'l');
        for (int i = 0; i < n; ++i)
            x[i] += dx[i];
    }

    if (!(correction == correction) || !finiteAll(x.data(), n)) {
        // A correction or solution that is not a number is a failure, never
        // a convergence.
        m_results.nsv = 0;
        std::cout << "PNTSPPSolver::calculateSPPSolution:: Exceed Max. Iterations" << std::endl;
        failSolution();
        return;
    }
    if (counter >= FAIL_COUNT) {
        m_results.nsv = 0;
        std::cout << "PNTSPPSolver::calculateSPPSolution:: Exceed Max. Iterations" << std::endl;
        return;
    }

    double Q[16], Cw[16], N4[16];
    // H and w are those of the last round. Unit weights give Q, a pure geometry measure used for
    // PDOP, TDOP and GDOP; the weights in 1/m^2 give Cw, whose diagonal holds variances in m^2.
    // Estimated ionosphere columns do not take part.
    normal4(H, m, n, nullptr, N4);
    la::inv(N4, 4, Q, 'd');
    normal4(H, m, n, w.data(), N4);
    la::inv(N4, 4, Cw, 'd');
    m_sppPdop = std::sqrt(Q[0] + Q[5] + Q[10]);
    m_sppTdop = std::sqrt(Q[15]);
    m_sppGdop = std::sqrt(Q[0] + Q[5] + Q[10] + Q[15]);
    // Index 5 * i walks the diagonal of the 4 x 4 matrix (0, 5, 10, 15), and 4 * i further down
    // that of the 3 x 3 matrix (0, 4, 8).
    for (int i = 0; i < 4; ++i)
        m_sppSigma[i] = std::sqrt(Cw[5 * i]);
    double M[9];
    enuCovariance(x.data(), Cw, 4, M);
    for (int i = 0; i < 3; ++i)
        m_sppSigmaENU[i] = std::sqrt(M[4 * i]);
    m_sppHdop = std::sqrt(M[0] + M[4]);
    m_sppVdop = std::sqrt(M[8]);
    m_sppNsv = m;
    m_sppTime = m_tow;
    for (int i = 0; i < 3; ++i)
        m_sppPosition[i] = x[i];
    // The receiver clock is stored in metres, as it was estimated; divide by C for seconds.
    m_sppClock = x[3];
}

// ---------------------------------------------------------------------------
// Geometry without pseudoranges
// ---------------------------------------------------------------------------

template <typename DB>
void PNTSPPSolver::calculateSatellitePosition(const double* pos, int nsv, int* prn, const DB& db)
{
    if (nsv < 0) nsv = 0;
    if (nsv > MAXGPS) nsv = MAXGPS;
    std::vector<double> states(MAXGPS * STATE_SIZE);
    double travel[MAXGPS];
    // With no code to go by, the sending time comes from the distance to pos, starting at TAU0.
    // The filter that follows is the same as in calculateSPPSolution: a state must exist and its
    // health must be 0.
    calculateNav(pos, nsv, m_tow, prn, db, states.data(), travel, TAU0);
    int kept = 0;
    for (int i = 0; i < nsv; ++i) {
        const double* s = &states[STATE_SIZE * i];
        if (!(s[ST_X] == s[ST_X]) || static_cast<int>(s[ST_HEALTH]) != 0) continue;
        if (kept != i) {
            std::memcpy(&states[STATE_SIZE * kept], s, STATE_SIZE * sizeof(double));
            prn[kept] = prn[i];
            travel[kept] = travel[i];
        }
        ++kept;
    }
    m_results.nsv = kept;
    for (int k = 0; k < kept; ++k) {
        const double* s = &states[STATE_SIZE * k];
        const int p = prn[k];
        m_results.prn[k] = p;
        m_results.iode[p - 1] = s[ST_IODE];
        m_results.satClock[p - 1] = s[ST_CLK] * C;
        m_extra.signalTime[k] = travel[k];
    }
    if (kept < 4) {
        failSolution();
        return;
    }
    double llh[3];
    xyz2llh(pos, llh, LLH_FERRARI, 20);
    for (int k = 0; k < kept; ++k) {
        const double* s = &states[STATE_SIZE * k];
        const int p = prn[k];
        const double rho0 = geodist(s + ST_X, pos);
        double rot[3];
        // The satellite position is in the Earth-fixed frame of the sending time and has to be
        // turned into that of reception. In 0.07 s the Earth turns 5.1e-6 rad, which moves a point
        // at GPS orbit radius by up to about 136 m.
        earthrot(s + ST_X, rho0 / C, rot, gpsconst::OMEGA_E);
        const double d[3] = { rot[0] - pos[0], rot[1] - pos[1], rot[2] - pos[2] };
        const double r = norm(d, 3);
        m_extra.slotRange[k] = r;
        const double los[3] = { d[0] / r, d[1] / r, d[2] / r };
        double el, az;
        elevazpsr(pos, llh, los, &el, &az);
        m_results.elevation[p - 1] = storedDegrees(el);
        m_results.azimuth[p - 1] = storedDegrees(az);
        // Stores the turned position, while calculateSPPSolution stores the one in the state as
        // loaded.
        std::memcpy(m_extra.satPosition[k], rot, sizeof rot);
        std::memcpy(m_extra.satVelocity[k], s + ST_V, 3 * sizeof(double));
    }
    // Only the count and time are set, since nothing is solved here; m_sppPosition and the DOPs
    // keep their earlier values.
    m_sppNsv = kept;
    m_sppTime = m_tow;
}

template <typename DB>
void PNTSPPSolver::calculateSatellitePosition2(const double* pos, int nsv, int* prn, const DB& db)
{
    if (nsv < 0) nsv = 0;
    if (nsv > MAXGPS) nsv = MAXGPS;
    int kept = 0;
    for (int i = 0; i < nsv; ++i) {
        const int p = prn[i];
        if (!gpsPrn(p)) continue;
        // Works from the ephemeris record directly rather than through loadnav. A satellite
        // without a record, or one the light-time loop refuses, is skipped, and the survivors are
        // packed to the front of prn.
        const _gnss_ephemeris* eph = chooseEphemeris(db, m_tow, p);
        if (!eph) continue;
        double rs[3], vs[3], dts, rho, tau;
        if (!lightTime(p, *eph, m_tow, pos, rs, vs, &dts, &rho, &tau)) continue;
        prn[kept] = p;
        m_results.prn[kept] = p;
        m_results.range[p - 1] = rho;
        m_results.iode[p - 1] = eph->IODE;
        // lightTime already gives the clock in metres, so there is no factor C as in the loadnav
        // paths.
        m_results.satClock[p - 1] = dts;
        double el, az;
        elevaz(pos, rs, &el, &az);
        m_results.elevation[p - 1] = storedDegrees(el);
        m_results.azimuth[p - 1] = storedDegrees(az);
        m_extra.slotRange[kept] = rho;
        std::memcpy(m_extra.satPosition[kept], rs, sizeof rs);
        std::memcpy(m_extra.satVelocity[kept], vs, sizeof vs);
        m_extra.signalTime[kept] = tau;
        ++kept;
    }
    // Unlike calculateSatellitePosition, fewer than four satellites is not treated as a failure
    // here.
    m_results.nsv = m_sppNsv = kept;
    m_sppTime = m_tow;
}

// ---------------------------------------------------------------------------
// Angles and DOP
// ---------------------------------------------------------------------------

void PNTSPPSolver::elevazpsr(const double* x, const double* llh, const double* los, double* el, double* az)
{
    const double sp = std::sin(llh[0]), cp = std::cos(llh[0]), sl = std::sin(llh[1]), cl = std::cos(llh[1]);
    const double e[3] = { -sl, cl, 0.0 };
    const double nn[3] = { -sp * cl, -sp * sl, cp };
    const double r = norm(x, 3);
    double u[3];
    // Elevation is measured from the geocentric direction x / |x|, while east and north come from
    // the geodetic latitude; the two verticals differ by up to about 0.19 degrees. A position at
    // the Earth's centre has no vertical and gives NaN angles. los must be a unit vector for asin
    // to be valid.
    for (int i = 0; i < 3; ++i)
        u[i] = r > 1e-6 ? x[i] / r : GNSS_NAN;
    const double lu = los[0] * u[0] + los[1] * u[1] + los[2] * u[2];
    *el = std::asin(lu);
    *az = std::atan2(
        los[0] * e[0] + los[1] * e[1] + los[2] * e[2], los[0] * nn[0] + los[1] * nn[1] + los[2] * nn[2]);
}

// For callers without a geodetic position. The solver loop uses the other overload, so the
// conversion is done once per round and not once per satellite.
void PNTSPPSolver::elevazpsr(const double* x, const double* los, double* el, double* az)
{
    double llh[3];
    xyz2llh(x, llh, LLH_FERRARI, 20);
    elevazpsr(x, llh, los, el, az);
}

// Takes everything from its arguments and changes no solver member, so it can be called between
// epochs without disturbing a solution.
template <typename DB>
PNTSPPSolver::dop_t PNTSPPSolver::calculateDOP(
    double tow, const double* pos, int n, const int* prn, const DB& db)
{
    if (n < 0) n = 0;
    if (n > MAXGPS) n = MAXGPS;
    std::vector<double> H;
    H.reserve(4 * n);
    for (int i = 0; i < n; ++i) {
        if (!gpsPrn(prn[i])) continue;
        const _gnss_ephemeris* eph = chooseEphemeris(db, tow, prn[i]);
        if (!eph) continue;
        double rs[3], vs[3], dts, rho, tau;
        if (!lightTime(prn[i], *eph, tow, pos, rs, vs, &dts, &rho, &tau)) continue;
        for (int j = 0; j < 3; ++j)
            H.push_back(-(rs[j] - pos[j]) / rho);
        // The clock column is exactly 1 here, without the range-rate term of the solution.
        H.push_back(1.0);
    }
    const int m = static_cast<int>(H.size() / 4);
    // Four unknowns need at least four rows; with fewer, both values are NaN.
    if (m < 4) return { GNSS_NAN, GNSS_NAN };
    double N[16], Q[16], M[9];
    normal4(H, m, 4, nullptr, N);
    la::inv(N, 4, Q, 'd');
    enuCovariance(pos, Q, 4, M);
    return { std::sqrt(M[0] + M[4]), std::sqrt(M[8]) };
}

template <typename DB> PNTSPPSolver::dop_t PNTSPPSolver::calculateDOP(const _gps_data& epoch, const DB& db)
{
    int prn[MAXGPS];
    int n = 0;
    // The count is held within 0 to MAXOBS before indexing the observations, and at most MAXGPS
    // PRNs are taken. PRNs outside the GPS range are skipped in the overload called below.
    const int count = epoch.obs.count < 0 ? 0 : (epoch.obs.count > MAXOBS ? MAXOBS : epoch.obs.count);
    for (int i = 0; i < count && n < MAXGPS; ++i)
        prn[n++] = epoch.obs.data[i].prn;
    return calculateDOP(epoch.tow, epoch.pos, n, prn, db);
}

// ---------------------------------------------------------------------------
// The two ephemeris sources
// ---------------------------------------------------------------------------

#define KERLON_SPP_INSTANTIATE(DB)                                                                           \
    template bool PNTSPPSolver::process<DB>(const double*, const double*, int, const int*, const double*,    \
        const double*, const double*, const DB&, const double*, const double*, const apcv_t*, const apcv_t*, \
        const double*);                                                                                      \
    template bool PNTSPPSolver::process<DB>(const double*, const pnt::_gps_blob*, const DB&, const double*,  \
        const double*, const apcv_t*, const apcv_t*, const double*);                                         \
    template bool PNTSPPSolver::process<DB>(const double*, const pnt::_gps_blob&, const DB&, const double*,  \
        const double*, const apcv_t*, const apcv_t*, const double*);                                         \
    template bool PNTSPPSolver::process<DB>(                                                                 \
        const double*, const double*, int, const int*, const DB&, const apcv_t*, const apcv_t*);             \
    template void PNTSPPSolver::calculateSPPSolution<DB>(                                                    \
        const double*, int, int*, double*, double*, double*, const DB&, const double*, const double*);       \
    template void PNTSPPSolver::calculateNav<DB>(                                                            \
        int, double, const int*, const double*, const DB&, double*, double*);                                \
    template void PNTSPPSolver::calculateNav<DB>(                                                            \
        const double*, int, double, const int*, const DB&, double*, double*, double);                        \
    template void PNTSPPSolver::calculateSatellitePosition<DB>(const double*, int, int*, const DB&);         \
    template void PNTSPPSolver::calculateSatellitePosition2<DB>(const double*, int, int*, const DB&);        \
    template PNTSPPSolver::dop_t PNTSPPSolver::calculateDOP<DB>(                                             \
        double, const double*, int, const int*, const DB&);                                                  \
    template PNTSPPSolver::dop_t PNTSPPSolver::calculateDOP<DB>(const _gps_data&, const DB&);

// The member templates are defined in this source file, so each ephemeris source needs its
// instantiation here or other files fail to link. A further source type also needs its own
// chooseEphemeris overload, and a new public member template a line in the macro.
KERLON_SPP_INSTANTIATE(_gnss_ephemeris_db)
KERLON_SPP_INSTANTIATE(ndarray<double>)

#undef KERLON_SPP_INSTANTIATE

} // namespace v2
} // namespace pnt
