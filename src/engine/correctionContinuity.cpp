#include "engine/correctionContinuity.h"

#include "gnss/frames.h"
#include "gnss/orbit.h"

#include <cmath>

namespace pnt {
namespace v2 {

namespace {

constexpr double WEEK_SECONDS = 604800.0;

// The IODE of a correction as an int; false for a value that is none (NaN,
// infinite, or beyond the range the ephemeris match takes).
bool iodeNumber(double iode, int& out)
{
    if (!(std::fabs(iode) < 1e9)) return false;
    out = static_cast<int>(iode);
    return true;
}

// Seconds from a to b (b later), across a week's end.
double elapsed(double a, double b)
{
    double d = b - a;
    if (d < -WEEK_SECONDS / 2) d += WEEK_SECONDS;
    if (d > WEEK_SECONDS / 2) d -= WEEK_SECONDS;
    return d;
}

} // namespace

bool CorrectionContinuity::agree(const Values& a, const Values& b)
{
    if (!a.set || !b.set || a.iode != b.iode) return false;
    const double age = std::fabs(elapsed(a.t, b.t));
    if (!(age <= MAX_AGE)) return false;
    const double tol = TOLERANCE + RATE * age;
    for (int k = 0; k < 4; ++k)
        if (!(std::fabs(a.v[k] - b.v[k]) <= tol)) return false;
    return true;
}

namespace {

// The stored ephemeris of prn with that IODE whose toe lies nearest t, or null.
const _gnss_ephemeris* ephemerisOf(const _gnss_ephemeris_db& store, int prn, double iode, double t)
{
    const _gnss_ephemeris* best = nullptr;
    int wanted = 0;
    if (!iodeNumber(iode, wanted)) return best;
    double bestGap = 0;
    for (const _gnss_ephemeris& e : store[prn]) {
        if (e.IODE != wanted) continue;
        const double gap = std::fabs(elapsed(e.toe, t));
        if (!best || gap < bestGap) best = &e, bestGap = gap;
    }
    return best;
}

// Orbit and clock of ephemeris e at t corrected by v (radial, along, cross,
// clock, m): the position is the broadcast one less the correction in the
// broadcast orbit's radial, along-track and cross-track axes, the clock the
// broadcast clock (m) plus the correction. axes receives the three axes (rows).
void correctedState(const _gnss_ephemeris& e, double t, const double* v, double* pos, double& clock, double axes[9])
{
    double x[3], vel[3];
    clock = gpsconst::C * bcvelo(e, t, x, vel) + v[3];
    racframe(x, vel, axes, 'N');
    for (int k = 0; k < 3; ++k)
        pos[k] = x[k] - (axes[k] * v[0] + axes[3 + k] * v[1] + axes[6 + k] * v[2]);
}

} // namespace

int CorrectionContinuity::agreeAcrossChange(const Values& a, const Values& b, int prn, const _gnss_ephemeris_db& store)
{
    const _gnss_ephemeris* ea = ephemerisOf(store, prn, a.iode, b.t);
    const _gnss_ephemeris* eb = ephemerisOf(store, prn, b.iode, b.t);
    if (!ea || !eb) return -1;
    // Both at b's time: a's corrections as they were accepted, their age
    // allowed for by the tolerance.
    double pa[3], pb[3], ca, cb, axesA[9], axesB[9];
    correctedState(*ea, b.t, a.v, pa, ca, axesA);
    correctedState(*eb, b.t, b.v, pb, cb, axesB);
    const double tol = TOLERANCE + RATE * std::fabs(elapsed(a.t, b.t));
    for (int r = 0; r < 3; ++r) {
        const double* axis = axesB + 3 * r;
        const double d = axis[0] * (pb[0] - pa[0]) + axis[1] * (pb[1] - pa[1]) + axis[2] * (pb[2] - pa[2]);
        if (!(std::fabs(d) <= tol)) return 0;
    }
    return std::fabs(cb - ca) <= tol ? 1 : 0;
}

void CorrectionContinuity::reset()
{
    for (int i = 0; i < MAXGPS; ++i)
        m_accepted[i] = m_candidate[i] = m_out[i] = Values();
    m_lastEpoch = -1;
    m_lastResult = result_t();
}

CorrectionContinuity::result_t CorrectionContinuity::process(_ssr_blob& cr, const _gnss_ephemeris_db* store)
{
    double* fields[4] = { cr.radial, cr.along, cr.cross, cr.clock };
    if (cr.epoch < 0) return result_t();
    if (cr.epoch == m_lastEpoch) {
        for (int i = 0; i < MAXGPS; ++i) {
            if (m_action[i] == 1) cr.iode[i] = m_out[i].iode;
            for (int k = 0; k < 4; ++k)
                if (m_action[i] == 1)
                    fields[k][i] = m_out[i].v[k];
                else if (m_action[i] == 2)
                    fields[k][i] = GNSS_NAN;
        }
        result_t r = m_lastResult;
        r.newEpoch = false;
        return r;
    }
    result_t r;
    r.newEpoch = true;
    for (int i = 0; i < MAXGPS; ++i) {
        m_action[i] = 0;
        Values now;
        now.set = true;
        now.t = cr.epoch;
        now.iode = cr.iode[i];
        for (int k = 0; k < 4; ++k) {
            now.v[k] = fields[k][i];
            now.set = now.set && std::isfinite(now.v[k]);
        }
        if (!now.set) continue; // nothing to check: the satellite has no corrections
        const Values& last = m_accepted[i];
        // Corrections without a valid IODE refer to no ephemeris: they have no
        // history to compare with, and none to become.
        int iode = 0;
        const bool validIode = iodeNumber(now.iode, iode);
        // checked: 1 agrees with the history, 0 contradicts it, -1 no history
        // to compare with.
        int checked = -1;
        if (validIode && last.set && std::fabs(elapsed(last.t, now.t)) <= MAX_AGE) {
            if (last.iode == now.iode)
                checked = agree(last, now) ? 1 : 0;
            else if (store)
                checked = agreeAcrossChange(last, now, i + 1, *store);
        }
        if (checked == 1 || (validIode && agree(m_candidate[i], now))) {
            m_accepted[i] = now;
            m_candidate[i] = Values();
            continue;
        }
        m_candidate[i] = now;
        const bool hold = checked == 0 && std::fabs(elapsed(last.t, now.t)) <= HOLD_AGE;
        m_action[i] = hold ? 1 : 2;
        m_out[i] = last;
        if (hold) cr.iode[i] = last.iode;
        for (int k = 0; k < 4; ++k)
            fields[k][i] = hold ? last.v[k] : GNSS_NAN;
        std::string& list = checked < 0 ? r.unconfirmedPrns : hold ? r.heldPrns : r.refusedPrns;
        list += " " + std::to_string(i + 1);
        ++(checked < 0 ? r.unconfirmed : hold ? r.held : r.refused);
    }
    m_lastEpoch = cr.epoch;
    m_lastResult = r;
    return r;
}

} // namespace v2
} // namespace pnt
