#include "engine/correctionContinuity.h"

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

void CorrectionContinuity::reset()
{
    for (int i = 0; i < MAXGPS; ++i)
        m_accepted[i] = m_candidate[i] = m_out[i] = Values();
    m_lastEpoch = -1;
    m_lastResult = result_t();
}

CorrectionContinuity::result_t CorrectionContinuity::process(_ssr_blob& cr)
{
    double* fields[4] = { cr.radial, cr.along, cr.cross, cr.clock };
    if (cr.epoch < 0) return result_t();
    if (cr.epoch == m_lastEpoch) {
        for (int i = 0; i < MAXGPS; ++i)
            for (int k = 0; k < 4; ++k)
                if (m_action[i] == 1)
                    fields[k][i] = m_out[i].v[k];
                else if (m_action[i] == 2)
                    fields[k][i] = GNSS_NAN;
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
        if (agree(m_accepted[i], now) || agree(m_candidate[i], now)) {
            m_accepted[i] = now;
            m_candidate[i] = Values();
            continue;
        }
        m_candidate[i] = now;
        const Values& last = m_accepted[i];
        const bool hold = last.set && last.iode == now.iode && std::fabs(elapsed(last.t, now.t)) <= HOLD_AGE;
        m_action[i] = hold ? 1 : 2;
        m_out[i] = last;
        for (int k = 0; k < 4; ++k)
            fields[k][i] = hold ? last.v[k] : GNSS_NAN;
        std::string& list = hold ? r.heldPrns : r.refusedPrns;
        list += " " + std::to_string(i + 1);
        ++(hold ? r.held : r.refused);
    }
    m_lastEpoch = cr.epoch;
    m_lastResult = r;
    return r;
}

} // namespace v2
} // namespace pnt
