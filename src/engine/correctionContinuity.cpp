#include "engine/correctionContinuity.h"

#include "gnss/orbit.h"

#include <cmath>

namespace pnt {
namespace v2 {

namespace {

constexpr double WEEK_SECONDS = 604800.0;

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
    double bestGap = 0;
    for (const _gnss_ephemeris& e : store[prn]) {
        if (e.IODE != static_cast<int>(iode)) continue;
        const double gap = std::fabs(elapsed(e.toe, t));
        if (!best || gap < bestGap) best = &e, bestGap = gap;
    }
    return best;
}

// Orbit and clock of ephemeris e at t corrected by v (radial, along, cross,
// clock, m): the position is the broadcast one less the correction in the
// broadcast orbit's radial, along-track and cross-track axes (along: the
// velocity, cross: r x v, radial: along x cross), the clock the broadcast
// clock (m) plus the correction. axes receives the three axes.
void correctedState(const _gnss_ephemeris& e, double t, const double* v, double* pos, double& clock, double axes[3][3])
{
    double x[3], vel[3];
    clock = gpsconst::C * bcvelo(e, t, x, vel) + v[3];
    double* er = axes[0];
    double* ea = axes[1];
    double* ec = axes[2];
    const double nv = std::sqrt(vel[0] * vel[0] + vel[1] * vel[1] + vel[2] * vel[2]);
    for (int k = 0; k < 3; ++k)
        ea[k] = vel[k] / nv;
    ec[0] = x[1] * vel[2] - x[2] * vel[1];
    ec[1] = x[2] * vel[0] - x[0] * vel[2];
    ec[2] = x[0] * vel[1] - x[1] * vel[0];
    const double nc = std::sqrt(ec[0] * ec[0] + ec[1] * ec[1] + ec[2] * ec[2]);
    for (int k = 0; k < 3; ++k)
        ec[k] /= nc;
    er[0] = ea[1] * ec[2] - ea[2] * ec[1];
    er[1] = ea[2] * ec[0] - ea[0] * ec[2];
    er[2] = ea[0] * ec[1] - ea[1] * ec[0];
    for (int k = 0; k < 3; ++k)
        pos[k] = x[k] - (er[k] * v[0] + ea[k] * v[1] + ec[k] * v[2]);
}

} // namespace

int CorrectionContinuity::agreeAcrossChange(const Values& a, const Values& b, int prn, const _gnss_ephemeris_db& store)
{
    const _gnss_ephemeris* ea = ephemerisOf(store, prn, a.iode, b.t);
    const _gnss_ephemeris* eb = ephemerisOf(store, prn, b.iode, b.t);
    if (!ea || !eb) return -1;
    // Both at b's time: a's corrections as they were accepted, their age
    // allowed for by the tolerance.
    double pa[3], pb[3], ca, cb, axesA[3][3], axesB[3][3];
    correctedState(*ea, b.t, a.v, pa, ca, axesA);
    correctedState(*eb, b.t, b.v, pb, cb, axesB);
    const double tol = TOLERANCE + RATE * std::fabs(elapsed(a.t, b.t));
    for (const double* axis : axesB) {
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
        // checked: 1 agrees with the history, 0 contradicts it, -1 no history
        // to compare with.
        int checked = -1;
        if (last.set && std::fabs(elapsed(last.t, now.t)) <= MAX_AGE) {
            if (last.iode == now.iode)
                checked = agree(last, now) ? 1 : 0;
            else if (store)
                checked = agreeAcrossChange(last, now, i + 1, *store);
        }
        if (checked == 1 || agree(m_candidate[i], now)) {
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
