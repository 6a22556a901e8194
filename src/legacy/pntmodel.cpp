// Epoch entry of the legacy single-point solver and its per-satellite terms:
// solid tide, antenna offsets and variations, mapping factors, orbit-frame
// projections, carrier wind-up and the Shapiro delay; the pivot chooser.
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>

#include "gnss/frames.h"
#include "gnss/ionotropo.h"
#include "gnss/orbit.h"
#include "gnss/tide.h"
#include "gnss/timescales.h"
#include "solution_rev1/pntspp.h"

namespace pnt {
namespace v1 {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double PI = 3.14159265358979323846;
constexpr double TWO_PI = 2 * PI;
constexpr double D2R = PI / 180.0;
constexpr double JD_MJD = 2400000.5; // JD - MJD, days
constexpr double DAY = 86400.0; // s
// m_time.leapSeconds carries TAI - UTC, so taking 19 off it leaves GPS - UTC: 37 - 19 = 18 s.
constexpr int GPS_UTC_AT_TAI = 19; // TAI - GPS, s
// 2 GM / c^2 of the Earth (m): Shapiro delay coefficient.
constexpr double SHAPIRO_2GM_C2 = 0.008870056078235341;

double dot3(const double* a, const double* b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The components are written while a and b are still being read, so out must not overlap either
// input.
void cross3(const double* a, const double* b, double* out)
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// Works in place and has no length check: a zero vector comes out as NaN.
void unit3(double* v)
{
    const double n = std::sqrt(dot3(v, v));
    for (int i = 0; i < 3; ++i)
        v[i] /= n;
}

// pos += R' * (east, north, up) for the ECEF-to-ENU rotation R (rows east,
// north, up).
void addLocal(double* pos, const double* R, double east, double north, double up)
{
    // R is read down its columns here, which applies the transpose and so turns a local offset
    // back into ECEF.
    for (int i = 0; i < 3; ++i)
        pos[i] += R[i] * east + R[3 + i] * north + R[6 + i] * up;
}

} // namespace

// Derives the GPS, UTC and UT1 dates from one epoch. rollover, leapSeconds and dUT1 must already
// be set, and process() has to call this before the solution, which reads tow, mjd and doy from
// m_time.
void PNTSPPSolver::setEpochTime(double week, double tow)
{
    m_time.week = static_cast<int>(week);
    m_time.tow = tow;
    // The date routine takes an unsigned week; a negative one would wrap to a huge number, so it
    // is replaced by 0.
    const unsigned w = m_time.week > 0 ? static_cast<unsigned>(m_time.week) : 0u;
    m_time.jd = gpst2juliandate(w, tow, m_time.rollover);
    m_time.mjd = m_time.jd - JD_MJD;
    m_time.doy = mjd2doy(m_time.mjd);
    // With leapSeconds = 37 this takes 18 s off the GPS date, expressed in days.
    m_time.jdUTC = m_time.jd - (m_time.leapSeconds - GPS_UTC_AT_TAI) / 3600.0 / 24.0;
    m_time.mjdUTC = m_time.jdUTC - JD_MJD;
    m_time.jdUT1 = m_time.jdUTC + m_time.dUT1 / 3600.0 / 24.0;
    m_time.mjdUT1 = m_time.jdUT1 - JD_MJD;
}

void PNTSPPSolver::calculateSolidTideError(const double* pos, double* out)
{
    solidtide(pos, m_time.week, m_time.tow, m_time.leapSeconds, m_time.dUT1, out);
}

// The two frequencies are added, so the sign of the combination has to sit in the coefficients:
// the solver driver stores the L2 one negated. Angles are in degrees, as modelSatellites() passes
// them.
double PNTSPPSolver::calculateAntennaPhaseCenterCorrection(
    const double* gridL1, const double* gridL2, double zenith, double azimuth)
{
    return m_antennaCoefL1 * interpapv(gridL1, zenith, azimuth)
        + m_antennaCoefL2 * interpapv(gridL2, zenith, azimuth);
}

// Updates results.windup in radians and, when out is given, writes NSAT values in cycles, NaN for
// satellites not in this epoch. It reads the satellite positions by slot but keeps the angle by
// PRN, so the angle of a satellite survives a change of its slot between epochs.
void PNTSPPSolver::calculatePhaseWindUpError(const double* pos, double* out)
{
    if (out) {
        for (int i = 0; i < NSAT; ++i)
            out[i] = NaN;
    }
    double sunInertial[3], sun[3];
    // The Sun is rotated into the Earth-fixed frame because the satellite and receiver positions
    // it is combined with are Earth-fixed. One call takes the modified Julian date, the other the
    // full one.
    sunposition(m_time.mjdUT1, sunInertial);
    eci2ecef(m_time.jdUT1, sunInertial, sun);
    double llh[3];
    xyz2llh(pos, llh, LLH_FERRARI, 20);
    const double sp = std::sin(llh[0]), cp = std::cos(llh[0]);
    const double sl = std::sin(llh[1]), cl = std::cos(llh[1]);
    const double xr[3] = { -sp * cl, -sp * sl, cp }; // local north
    const double yr[3] = { -sl, cl, 0.0 }; // local east

    // Marks the satellites of this epoch; the last loop uses it to restart the angle of those that
    // have dropped out.
    bool kept[NSAT] = {};
    const int n = results.nsv < NSAT ? results.nsv : NSAT;
    for (int k = 0; k < n; ++k) {
        const int prn = results.prn[k];
        if (prn < 1 || prn > NSAT) continue;
        const int q = prn - 1;
        kept[q] = true;
        const double* rs = m_satPos[k];
        // A zero coordinate is what the memset in process() leaves in a slot without a satellite
        // state.
        if (std::isnan(rs[0]) || rs[0] == 0) {
            results.windup[q] = 0.0;
            if (out) out[q] = 0.0;
            continue;
        }
        double k3[3] = { pos[0] - rs[0], pos[1] - rs[1], pos[2] - rs[2] };
        unit3(k3);
        // Satellite body axes: z points to the Earth's centre, y is perpendicular to the plane of
        // Earth, satellite and Sun, and x completes the set on the Sun's side. The intermediate
        // vectors must be normalised because the direction to the Sun is not perpendicular to z.
        double zs[3] = { -rs[0], -rs[1], -rs[2] };
        unit3(zs);
        double es[3] = { sun[0] - rs[0], sun[1] - rs[1], sun[2] - rs[2] };
        unit3(es);
        double ys[3], xs[3];
        cross3(zs, es, ys);
        unit3(ys);
        cross3(ys, zs, xs);
        unit3(xs);

        double kxys[3], kxyr[3], ds[3], dr[3];
        cross3(k3, ys, kxys);
        cross3(k3, yr, kxyr);
        const double kxs = dot3(k3, xs), kxr = dot3(k3, xr);
        for (int i = 0; i < 3; ++i) {
            ds[i] = xs[i] - k3[i] * kxs - kxys[i];
            dr[i] = xr[i] - k3[i] * kxr + kxyr[i];
        }
        double dsxdr[3];
        cross3(ds, dr, dsxdr);
        double cosine = dot3(ds, dr) / (std::sqrt(dot3(ds, ds)) * std::sqrt(dot3(dr, dr)));
        // rounding can take the cosine just past +-1
        if (cosine > 1) cosine = 1;
        if (cosine < -1) cosine = -1;
        // acos gives only the size of the angle; the side on which the cross product lies along
        // the line of sight gives its sign.
        const double sign = dot3(k3, dsxdr) < 0 ? -1.0 : 1.0;
        const double delta = sign * std::acos(cosine);
        const double prev = results.windup[q];
        // Adds the whole number of turns that brings the new angle closest to the previous one.
        // With prev = 3.1 and delta = -3.1, 6.2 / 6.283 rounds to 1 and the result is 3.183, not a
        // jump back to -3.1.
        results.windup[q] = std::round((prev - delta) / TWO_PI) * TWO_PI + delta;
        if (out) {
            const double cycles = results.windup[q] / TWO_PI;
            out[q] = std::isnan(cycles) ? 0.0 : cycles;
        }
    }
    for (int q = 0; q < NSAT; ++q) {
        if (!kept[q] && !std::isnan(results.windup[q])) results.windup[q] = 0.0;
    }
}

// Needs results.range, which modelSatellites() fills after the reset to NaN; called earlier, it
// would produce NaN delays.
void PNTSPPSolver::calculateRelativisticPathDelayError(const double* pos)
{
    const double rr = std::sqrt(dot3(pos, pos));
    const int n = results.nsv < NSAT ? results.nsv : NSAT;
    for (int k = 0; k < n; ++k) {
        const int prn = results.prn[k];
        if (prn < 1 || prn > NSAT) continue;
        const double rs = std::sqrt(dot3(m_satPos[k], m_satPos[k]));
        const double rho = results.range[prn - 1];
        // For a satellite overhead with rs = 26560 km, rr = 6371 km and rho = 20189 km the ratio
        // is 53120 / 12742 = 4.17, giving a delay of about 0.0127 m.
        results.relativisticDelay[prn - 1] = SHAPIRO_2GM_C2 * std::log((rs + rr + rho) / (rs + rr - rho));
    }
}

// Computes the per-satellite terms at the modelling position p. Elevation and azimuth are not
// recomputed: they are those of the last pass of calculateSPPSolution(), which therefore has to
// run first.
void PNTSPPSolver::modelSatellites(const double* p, const apcv_t* antenna)
{
    double llh[3];
    xyz2llh(p, llh, LLH_FERRARI, 20);
    // The zenith delay depends on the site and the date alone, so one value serves the whole epoch
    // and is scaled per satellite by the mapping factor.
    const double zhd = m_tropo.calculateZHD(m_time.mjd, llh, m_time.doy);
    const int n = results.nsv < NSAT ? results.nsv : NSAT;
    for (int k = 0; k < n; ++k) {
        const int q = results.prn[k] - 1;
        if (q < 0 || q >= NSAT) continue;
        const double zd = (90.0 - results.elevation[q]) * D2R;
        double mw = NaN;
        // The hydrostatic factor is the return value and the wet one comes back through mw. Only
        // the hydrostatic part becomes a delay here; the wet part stays a bare factor.
        const double mh = gmf(m_time.mjd, llh[0], llh[1], llh[2], zd, &mw, nullptr, nullptr);
        results.slantHydrostaticDelay[q] = mh * zhd;
        results.wetMapping[q] = mw;
    }
    for (int k = 0; k < n; ++k) {
        const int q = results.prn[k] - 1;
        if (q < 0 || q >= NSAT) continue;
        // Range and line of sight are taken again from p, which differs from the least-squares
        // iterate by more than the tide and antenna shifts.
        rangerate(0, m_satPos[k], m_satVel[k], p, nullptr, &results.range[q], results.los[q], 1);
        double R[9];
        racframe(m_satPos[k], m_satVel[k], R, 'N');
        // The minus sign matches the position columns of the least-squares rows, which are also
        // the negated line of sight.
        for (int i = 0; i < 3; ++i)
            results.orbitProjection[q][i] = -dot3(results.los[q], R + 3 * i);
        results.antennaCorrection[q] = antenna
            ? calculateAntennaPhaseCenterCorrection(&antenna->pcv[0][0][0], &antenna->pcv[1][0][0],
                90.0 - results.elevation[q], results.azimuth[q])
            : 0.0;
    }
}

// C1 and P2 are indexed by PRN - 1, while prn lists the satellites by slot. The code solution
// supplies satellite states, elevations and the satellite list; the terms are then modelled at the
// shifted approximate position. Returns false when fewer than four satellites remain.
template <typename EPH>
bool PNTSPPSolver::process(const double* approx, double week, double tow, int nsv, const int* prn,
    const double* C1, const double* P2, const double* /*P1*/, const EPH& eph, const double* ionoParams,
    const double* dcbP1C1, const apcv_t* antenna, const double* antennaDelta)
{
    // This is a message only. The epoch is refused further down, once the number of satellites
    // with a usable state is known.
    if (nsv < 5) std::cerr << "PNTSPPSolver::process: Not Enough Visible Satellite more than 5" << std::endl;
    if (nsv < 0) nsv = 0;
    if (nsv > NSAT) nsv = NSAT;

    setEpochTime(week, tow);

    // slot arrays
    int prnSlot[NSAT] = {};
    // Observations are gathered by slot: prn[0] = 7 takes C1[6] into slot 0. Unfilled slots keep
    // PRN 0 and NaN, which calculateNav() skips.
    double c1Slot[NSAT], p2Slot[NSAT];
    int finiteP2 = 0;
    for (int j = 0; j < NSAT; ++j) {
        c1Slot[j] = p2Slot[j] = NaN;
        if (j >= nsv) continue;
        prnSlot[j] = prn[j];
        if (prn[j] < 1 || prn[j] > NSAT) continue;
        c1Slot[j] = C1[prn[j] - 1];
        p2Slot[j] = P2[prn[j] - 1];
        if (std::isfinite(p2Slot[j])) ++finiteP2;
    }

    // The choice is made anew at each epoch and overwrites m_combination. Three finite P2 values
    // select C1 with the broadcast ionosphere model; four select the ionosphere-free pair.
    if (finiteP2 < 4) {
        std::cout << "Not Enough P2 measurement more than 3. Trying to use C1 instead of C1P2" << std::endl;
        m_combination = CODE_C1_KLOBUCHAR;
    } else {
        m_combination = CODE_IF_C1P2;
    }

    if (!approx) {
        // clang-format off
        QASSERT(false && "must set the approx. user position in the current version");
        // clang-format on
    }

    // The reset leaves results.windup alone, since the continuity of the wind-up angle rests on
    // the value of the previous epoch.
    results.reset();
    std::memset(m_range, 0, sizeof m_range);
    std::memset(m_travelTime, 0, sizeof m_travelTime);
    std::memset(m_satPos, 0, sizeof m_satPos);
    std::memset(m_satVel, 0, sizeof m_satVel);
    // The solver overwrites and compacts the arrays it is given, so it gets the local slot copies
    // and not the caller's observations.
    calculateSPPSolution(approx, nsv, prnSlot, c1Slot, p2Slot, nullptr, eph, ionoParams, dcbP1C1);
    if (results.nsv <= 3) {
        std::cerr << "PNTSPPSolver::process:: nsv<4 after calculateSPPSolution()" << std::endl;
        return false;
    }

    // modelling position: solid tide, antenna eccentricity and phase-centre offset
    double p[3], tide[3];
    // The base is the approximate position, not the code solution, so later corrections are
    // relative to approx.
    calculateSolidTideError(approx, tide);
    for (int i = 0; i < 3; ++i)
        p[i] = approx[i] + tide[i];
    if (antenna) {
        double R[9];
        ecef2enum(p, R);
        // antennaDelta is ordered (up, east, north), unlike the stored phase-centre offsets, hence
        // the different index order in the two addLocal calls. It is applied only when an antenna
        // is given.
        if (antennaDelta && (antennaDelta[0] != 0 || antennaDelta[1] != 0 || antennaDelta[2] != 0))
            addLocal(p, R, antennaDelta[1], antennaDelta[2], antennaDelta[0]);
        // receiver offsets are stored (up, north, east)
        double o[3];
        for (int i = 0; i < 3; ++i)
            o[i] = m_antennaCoefL1 * antenna->pco[0][i] + m_antennaCoefL2 * antenna->pco[1][i];
        addLocal(p, R, o[2], o[1], o[0]);
    }

    // The Shapiro term reads the ranges written by modelSatellites(), so this call has to stay
    // ahead of it.
    modelSatellites(p, antenna);
    calculatePhaseWindUpError(p, nullptr);
    calculateRelativisticPathDelayError(p);
    for (int i = 0; i < 3; ++i)
        results.position[i] = p[i];
    return true;
}

template <typename EPH>
bool PNTSPPSolver::process(const double* approx, const _gps_blob* gps, const EPH& eph,
    const double* ionoParams, const double* dcbP1C1, const apcv_t* antenna, const double* antennaDelta)
{
    if (!gps) return false;
    return process(approx, gps->week, gps->tow, gps->nsv, gps->prn, gps->C1, gps->P2, gps->P1, eph,
        ionoParams, dcbP1C1, antenna, antennaDelta);
}

template <typename EPH>
bool PNTSPPSolver::process(const double* approx, const _gps_blob& gps, const EPH& eph,
    const double* ionoParams, const double* dcbP1C1, const apcv_t* antenna, const double* antennaDelta)
{
    return process(approx, &gps, eph, ionoParams, dcbP1C1, antenna, antennaDelta);
}

// The template bodies live in this source file, so each ephemeris type used elsewhere must be
// instantiated here or the program will not link.
template bool PNTSPPSolver::process<_gnss_ephemeris_db>(const double*, const _gps_blob*,
    const _gnss_ephemeris_db&, const double*, const double*, const apcv_t*, const double*);
template bool PNTSPPSolver::process<_gnss_ephemeris_db>(const double*, const _gps_blob&,
    const _gnss_ephemeris_db&, const double*, const double*, const apcv_t*, const double*);
template bool PNTSPPSolver::process<ndarray<double>>(const double*, const _gps_blob*, const ndarray<double>&,
    const double*, const double*, const apcv_t*, const double*);
template bool PNTSPPSolver::process<ndarray<double>>(const double*, const _gps_blob&, const ndarray<double>&,
    const double*, const double*, const apcv_t*, const double*);
template bool PNTSPPSolver::process<_gnss_ephemeris_db>(const double*, double, double, int, const int*,
    const double*, const double*, const double*, const _gnss_ephemeris_db&, const double*, const double*,
    const apcv_t*, const double*);
template bool PNTSPPSolver::process<ndarray<double>>(const double*, double, double, int, const int*,
    const double*, const double*, const double*, const ndarray<double>&, const double*, const double*,
    const apcv_t*, const double*);

// ---------------------------------------------------------------------------
// Pivot choice
// ---------------------------------------------------------------------------

void PivotManager::process(const PNTSPPSolver::results_t* spp)
{
    // Finds the highest and second-highest satellite in one pass; PRN 0 means none found. A NaN
    // elevation fails both comparisons and is passed over.
    m_results.pivotPRN = 0;
    m_results.secondPRN = 0;
    double best = -90, second = -90; // degrees
    const int n = spp->nsv < PNTSPPSolver::NSAT ? spp->nsv : PNTSPPSolver::NSAT;
    for (int k = 0; k < n; ++k) {
        const int prn = spp->prn[k];
        if (prn <= 0 || prn > PNTSPPSolver::NSAT) continue;
        double el = spp->elevation[prn - 1];
        // A stored 355 becomes -5, so it cannot outrank a satellite above the horizon.
        if (el > 180) el -= 360; // stored below-horizon elevations count as negative
        // The former best moves down to second place before it is replaced. Elevations 40, 70, 55
        // give best 40, then 70 with 40 second, then 55 as second. On a tie the earlier satellite
        // stays pivot.
        if (el > best) {
            m_results.secondPRN = m_results.pivotPRN;
            second = best;
            m_results.pivotPRN = prn;
            best = el;
        } else if (el > second) {
            m_results.secondPRN = prn;
            second = el;
        }
    }
}

} // namespace v1
} // namespace pnt
