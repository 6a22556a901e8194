// The model-term stage of PNTSPPSolver: for every satellite kept by the
// single-point stage, the terms of the zero-difference observation model at
// the station position derived from the approximate receiver position (solid
// Earth tide, antenna offsets): range with Sagnac term, line of sight, orbit
// projection, hydrostatic delay and wet mapping, receiver and satellite
// antenna phase-centre terms, continuous carrier-phase wind-up and the
// relativistic path delay. Also the smaller model operations of the solver.
#include "engine/pntSPPSolver.h"

#include <cmath>

#include "engine/satmodel.h"
#include "gnss/frames.h"
#include "gnss/ionotropo.h"
#include "gnss/orbit.h"
#include "gnss/svnav.h"
#include "gnss/tide.h"
#include "gnss/timescales.h"

namespace pnt {
namespace v2 {

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double D2R = PI / 180.0;
constexpr double R2D = 180.0 / PI;
constexpr double TWO_GM_C2 = 0.008870056078235341; // 2 GM / c^2, m (GM 3.986004418e14 m^3/s^2)
constexpr double SHORT_OFFSET = 1e-6; // m: a satellite offset difference below this counts as 0

double dot3(const double* a, const double* b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

double norm3(const double* a)
{
    return std::sqrt(dot3(a, a));
}

// out = R' v for the row-major 3 x 3 R.
void rotateBack(const double* R, const double* v, double* out)
{
    for (int j = 0; j < 3; ++j)
        out[j] = R[j] * v[0] + R[3 + j] * v[1] + R[6 + j] * v[2];
}

// East, north, up vector of a receiver offset as the ANTEX reader stores it
// (up, north, east).
void receiverEnu(const double* pco, double* enu)
{
    enu[0] = pco[2];
    enu[1] = pco[1];
    enu[2] = pco[0];
}

// Sun position in Earth-fixed axes at the UT1 dates of the epoch.
void sunEcef(double mjdUT1, double jdUT1, double* rsun)
{
    double inertial[3];
    sunposition(mjdUT1, inertial);
    eci2ecef(jdUT1, inertial, rsun);
}

} // namespace

void PNTSPPSolver::formModelTerms(const double* approxPos, const apcv_t* rcvAPCV, const apcv_t* satAPCV,
    const double* antennaDelta, bool geometryOnly)
{
    const int m = m_results.nsv;
    const double a = m_alphaIF, b = m_betaIF;

    // 1-2. Station position: tide, antenna reference offset, receiver phase centre.
    double tide[3];
    solidtide(approxPos, m_week, m_tow, m_leapSeconds, m_dUT1, tide);
    double s[3] = { approxPos[0] + tide[0], approxPos[1] + tide[1], approxPos[2] + tide[2] };
    double u1[3] = { 0, 0, 0 }, u2[3] = { 0, 0, 0 };
    if (rcvAPCV) {
        double R[9];
        ecef2enum(approxPos, R);
        if (!geometryOnly && antennaDelta
            && (antennaDelta[0] != 0 || antennaDelta[1] != 0 || antennaDelta[2] != 0)) {
            const double enu[3] = { antennaDelta[1], antennaDelta[2], antennaDelta[0] };
            double d[3];
            rotateBack(R, enu, d);
            for (int i = 0; i < 3; ++i)
                s[i] += d[i];
        }
        double p1[3], p2[3];
        receiverEnu(rcvAPCV->pco[0], p1);
        receiverEnu(rcvAPCV->pco[1], p2);
        double dIF[3], v1[3], v2[3], d[3];
        for (int i = 0; i < 3; ++i) {
            dIF[i] = a * p1[i] + b * p2[i];
            v1[i] = (a - 1.0) * p1[i] + b * p2[i];
            v2[i] = a * p1[i] + (b - 1.0) * p2[i];
        }
        rotateBack(R, dIF, d);
        for (int i = 0; i < 3; ++i)
            s[i] += d[i];
        rotateBack(R, v1, u1);
        rotateBack(R, v2, u2);
    }

    // 3-5. Geodetic position, hydrostatic delay and wet mapping.
    double llh[3];
    xyz2llh(s, llh, LLH_FERRARI, 20);
    const double zhd = m_tropo.calculateZHD(m_mjd, llh, m_doy);
    for (int k = 0; k < m; ++k) {
        const int p = m_results.prn[k];
        double mw = GNSS_NAN, dmw = GNSS_NAN;
        const double zd = (90.0 - m_results.elevation[p - 1]) * D2R;
        const double mh = gmf(m_mjd, llh[0], llh[1], llh[2], zd, &mw, nullptr, &dmw);
        m_results.wetMapping[p - 1] = mw;
        m_results.hydrostaticDelay[p - 1] = mh * zhd;
    }

    // 6-7. Range, line of sight, orbit projection, receiver antenna terms.
    for (int k = 0; k < m; ++k) {
        const int p = m_results.prn[k];
        const double* rs = m_extra.satPosition[k];
        const double* vs = m_extra.satVelocity[k];
        double* los = m_results.lineOfSight[p - 1];
        if (geometryOnly) {
            // The distance is the same in inertial axes for one instant: no Sagnac term.
            const double d[3] = { rs[0] - s[0], rs[1] - s[1], rs[2] - s[2] };
            const double r = norm3(d);
            m_results.range[p - 1] = r;
            for (int i = 0; i < 3; ++i)
                los[i] = d[i] / r;
            double el, az;
            elevaz(s, rs, &el, &az);
            m_results.elevation[p - 1] = (el < 0 ? el + 2 * PI : el) * R2D;
            m_results.azimuth[p - 1] = (az < 0 ? az + 2 * PI : az) * R2D;
        } else {
            rangerate(m_extra.signalTime[k], rs, vs, s, nullptr, &m_results.range[p - 1], los, 1);
        }
        double F[9];
        racframe(rs, vs, F, 'N');
        for (int i = 0; i < 3; ++i)
            m_results.orbitProjection[p - 1][i] = -dot3(los, F + 3 * i);
        if (rcvAPCV) {
            // The tables run over zenith angles.
            const double zen = 90.0 - m_results.elevation[p - 1], az = m_results.azimuth[p - 1];
            m_results.rcvPCV[p - 1] = a * interpapv(&rcvAPCV->pcv[0][0][0], zen, az)
                + b * interpapv(&rcvAPCV->pcv[1][0][0], zen, az);
            m_results.rcvPCOL1[p - 1] = dot3(u1, los);
            m_results.rcvPCOL2[p - 1] = dot3(u2, los);
        } else {
            m_results.rcvPCV[p - 1] = m_results.rcvPCOL1[p - 1] = m_results.rcvPCOL2[p - 1] = 0.0;
        }
    }

    // 8. Satellite antenna terms.
    for (int k = 0; k < m; ++k) {
        const int p = m_results.prn[k];
        if (!satAPCV) {
            m_results.satPCOL1[p - 1] = m_results.satPCOL2[p - 1] = 0.0;
            continue;
        }
        double dIF[3], dL1[3], dL2[3];
        satantoff(m_mjdUT1, m_jdUT1, m_extra.satPosition[k], nullptr, &satAPCV[p - 1], dIF, dL1, dL2);
        double da[3], db[3];
        for (int i = 0; i < 3; ++i) {
            da[i] = dIF[i] - dL1[i];
            db[i] = dIF[i] - dL2[i];
        }
        if (norm3(da) < SHORT_OFFSET) da[0] = da[1] = da[2] = 0.0;
        if (norm3(db) < SHORT_OFFSET) db[0] = db[1] = db[2] = 0.0;
        const double* los = m_results.lineOfSight[p - 1];
        m_results.satPCOL1[p - 1] = -dot3(da, los);
        m_results.satPCOL2[p - 1] = -dot3(db, los);
    }

    // 9-12.
    calculatePhaseWindUpError2(s, m_results.windupEpoch);
    calculateRelativisticPathDelayError(s);
    for (int i = 0; i < 3; ++i) {
        m_results.position[i] = s[i];
        m_results.llh[i] = llh[i];
    }
    if (m_updateHistory)
        for (int i = 0; i < MAXGPS; ++i)
            m_windupHistory[i] = m_results.windup[i];
}

void PNTSPPSolver::calculatePhaseWindUpError2(const double* pos, double* out)
{
    double rsun[3];
    sunEcef(m_mjdUT1, m_jdUT1, rsun);
    for (int i = 0; i < MAXGPS; ++i)
        m_results.windup[i] = m_windupHistory[i];
    if (out) nanfill(out, MAXGPS);
    bool listed[MAXGPS] = {};
    for (int k = 0; k < m_results.nsv; ++k) {
        const int p = m_results.prn[k];
        listed[p - 1] = true;
        double previous = m_results.windup[p - 1];
        if (!(previous == previous)) previous = 0.0;
        const double w = windupcorr(rsun, m_extra.satPosition[k], pos, previous);
        if (out) out[p - 1] = w;
        m_results.windup[p - 1] = w;
    }
    // A satellite that left the list restarts from 0 when it comes back.
    for (int i = 0; i < MAXGPS; ++i)
        if (!listed[i] && m_results.windup[i] == m_results.windup[i]) m_results.windup[i] = 0.0;
}

void PNTSPPSolver::calculatePhaseWindUpError(const double* pos, double* out)
{
    double rsun[3];
    sunEcef(m_mjdUT1, m_jdUT1, rsun);
    for (int i = 0; i < MAXGPS; ++i)
        m_results.windup[i] = m_windupHistory[i];
    if (out) nanfill(out, MAXGPS);
    bool listed[MAXGPS] = {};
    for (int k = 0; k < m_results.nsv; ++k) {
        const int p = m_results.prn[k];
        listed[p - 1] = true;
        const double* rs = m_extra.satPosition[k];
        if (!(rs[0] == rs[0]) || rs[0] == 0.0) {
            m_results.windup[p - 1] = 0.0;
            if (out) out[p - 1] = 0.0;
            continue;
        }
        // Angle between the effective dipoles, in (-pi, pi], kept in radians
        // and continued from the history.
        const double theta = 2.0 * PI * windupcorr(rsun, rs, pos, 0.0);
        const double previous = m_results.windup[p - 1];
        const double w = theta + 2.0 * PI * std::round((previous - theta) / (2.0 * PI));
        m_results.windup[p - 1] = w;
        if (out) out[p - 1] = w == w ? w / (2.0 * PI) : 0.0;
    }
    for (int i = 0; i < MAXGPS; ++i)
        if (!listed[i] && m_results.windup[i] == m_results.windup[i]) m_results.windup[i] = 0.0;
}

double PNTSPPSolver::calculateRelativisticPathDelayError(const double* pos)
{
    const double r = norm3(pos);
    double last = GNSS_NAN;
    for (int k = 0; k < m_results.nsv; ++k) {
        const int p = m_results.prn[k];
        const double rs = norm3(m_extra.satPosition[k]);
        const double rho = m_results.range[p - 1];
        last = TWO_GM_C2 * std::log((rs + r + rho) / (rs + r - rho));
        m_results.relativisticDelay[p - 1] = last;
    }
    return last;
}

void PNTSPPSolver::calculateSolidTideError(const double* pos, double* out)
{
    solidtide(pos, m_week, m_tow, m_leapSeconds, m_dUT1, out);
}

double PNTSPPSolver::calculateAntennaPhaseCenterCorrection(
    const double* pcvL1, const double* pcvL2, double a, double b)
{
    return m_alphaIF * interpapv(pcvL1, a, b) + m_betaIF * interpapv(pcvL2, a, b);
}

// ---------------------------------------------------------------------------
// Elevation-dependent weights
// ---------------------------------------------------------------------------

namespace {
// Weight of one elevation (deg); sqrtFrom tells whether sqrt(sin el) applies.
double weightOf(double a, double b, double el, int type, bool sqrtSin)
{
    const double r = el * D2R;
    double d;
    switch (type) {
    case 1:
        d = a + b * std::cos(r);
        return 1.0 / (d * d);
    case 2:
        d = a + b / std::sin(r);
        return 1.0 / (d * d);
    case 3: {
        double s = std::sin(r);
        if (sqrtSin) s = std::sqrt(s);
        d = a + b / s;
        return 1.0 / (d * d);
    }
    default:
        return 1.0;
    }
}

bool knownType(int type)
{
    return type >= 1 && type <= 3;
}
} // namespace

void PNTSPPSolver::weightmodel(double a, double b, const int* prn, const double* elevationsPerPrn, int n,
    double* w, int type, double threshold)
{
    if (!knownType(type)) return;
    for (int i = 0; i < n; ++i) {
        if (prn[i] < 1 || prn[i] > MAXGPS) continue;
        const double el = elevationsPerPrn[prn[i] - 1];
        w[i] = weightOf(a, b, el, type, el >= threshold);
    }
}

void PNTSPPSolver::weightmodel(
    double a, double b, const double* elevation, int n, double* w, int type, double threshold)
{
    if (!knownType(type)) return;
    for (int i = 0; i < n; ++i)
        w[i] = weightOf(a, b, elevation[i], type, elevation[i] > threshold);
}

double PNTSPPSolver::weightmodel(double a, double b, double elevation, int type, double threshold)
{
    return weightOf(a, b, elevation, type, elevation > threshold);
}

} // namespace v2
} // namespace pnt
