// Code single-point solver of the legacy engine: satellite states, code
// combinations, elevation weights and the iterated weighted least-squares
// solution.
#include "solution_rev1/pntspp.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <vector>

#include "gnss/frames.h"
#include "gnss/ionotropo.h"
#include "gnss/orbit.h"
#include "quorra/la/inv.h"
#include "quorra/la/lstsq.h"

namespace pnt {
namespace v1 {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double C = 299792458.0; // speed of light, m/s
constexpr double PI = 3.14159265358979323846;
constexpr double D2R = PI / 180.0;
constexpr double R2D = 180.0 / PI;

// Satellite-state search at transmission time.
constexpr int NAV_MAX_ATTEMPTS = 50;
// From 512 s of week upwards neighbouring doubles are more than 1e-13 apart, so the test then
// passes only when two successive times are the same number.
constexpr double NAV_SETTLED = 1e-13; // s

// Least-squares iteration.
constexpr int LSQ_MAX_PASSES = 500;
constexpr double LSQ_CONVERGED = 1e-6; // length of the correction vector
// Makes the loop run at least once and keeps the delay models off in the first pass: four elements
// of 10000 have length 20000, far above LSQ_MODEL_WINDOW.
constexpr double LSQ_START_CORRECTION = 10000; // every correction element before the first pass
constexpr double LSQ_MODEL_WINDOW = 100; // m: delays modelled once position and clock corrections are below
// Code noise of the elevation weight: sigma = 0.3 m / s, s = sin(el) below
// 30 degrees and sqrt(sin(el)) from 30 degrees on.
constexpr double SPP_SIGMA_CODE = 0.3; // m
constexpr double SPP_WEIGHT_THRESHOLD = 30; // degrees
constexpr double NS = 1e-9; // s per ns

// Guards the many PRN - 1 indices; PRN 0, the filler of empty slots, fails it.
bool validPRN(int prn)
{
    return prn >= 1 && prn <= PNTSPPSolver::NSAT;
}

void fillNaN(double* p, int n)
{
    for (int i = 0; i < n; ++i)
        p[i] = NaN;
}

double norm(const double* v, int n)
{
    double s = 0;
    for (int i = 0; i < n; ++i)
        s += v[i] * v[i];
    return std::sqrt(s);
}

// Weight of one code observation at the iterate: elevation elRad (radians,
// unwrapped) and its stored value elDeg (degrees). A satellite not above the
// horizon takes no part in the pass.
double sppWeight(double elRad, double elDeg)
{
    // Written as a negated comparison so that a NaN elevation also gets weight 0.
    if (!(elRad > 0)) return 0.0;
    const double s = std::sin(elDeg * D2R);
    // The weight jumps at the threshold: just below 30 degrees sigma is 0.3 / 0.5 = 0.6 m and the
    // weight 2.8, at 30 degrees sigma is 0.3 / 0.707 = 0.42 m and the weight 5.6.
    const double sigma = SPP_SIGMA_CODE / (elDeg < SPP_WEIGHT_THRESHOLD ? s : std::sqrt(s));
    return 1.0 / (sigma * sigma);
}

} // namespace

// ---------------------------------------------------------------------------
// results_t
// ---------------------------------------------------------------------------

PNTSPPSolver::results_t::results_t()
{
    // Azimuth and wind-up get their first values here because reset() does not touch them.
    fillNaN(azimuth, NSAT);
    for (int i = 0; i < NSAT; ++i)
        windup[i] = 0.0;
    reset();
}

// Clears the record between epochs. The wind-up angle is left out because the next epoch continues
// from it; azimuth too keeps its last value until a solution overwrites it.
void PNTSPPSolver::results_t::reset()
{
    nsv = 0;
    for (int i = 0; i < NSAT; ++i)
        prn[i] = 0;
    fillNaN(range, NSAT);
    fillNaN(relativisticDelay, NSAT);
    fillNaN(satClock, NSAT);
    fillNaN(elevation, NSAT);
    fillNaN(&orbitProjection[0][0], 3 * NSAT);
    fillNaN(&los[0][0], 3 * NSAT);
    fillNaN(slantHydrostaticDelay, NSAT);
    fillNaN(wetMapping, NSAT);
    fillNaN(iode, NSAT);
    fillNaN(antennaCorrection, NSAT);
    fillNaN(position, 3);
}

// ---------------------------------------------------------------------------
// Options, combinations, geometry, weights
// ---------------------------------------------------------------------------

void PNTSPPSolver::init()
{
    // The troposphere model is initialised again only when the model or its folder has changed, so
    // repeated calls cost little. Options must be set before this call to take effect.
    if (m_tropoModel != m_tropo.m_model || m_gpt3Folder != m_tropo.m_folder) {
        m_tropo.m_model = m_tropoModel;
        m_tropo.m_folder = m_gpt3Folder;
        m_tropo.init();
    }
    // Ends the continuity of the wind-up angles: the next epoch counts its turns from zero.
    for (int i = 0; i < NSAT; ++i)
        results.windup[i] = 0.0;
}

// Forms the ionosphere-free code. With out null the result replaces C1, which
// calculateSPPSolution() relies on. Kinds other than the two handled here leave the data as it is.
// The method may also change m_combination, so callers must read it afterwards.
void PNTSPPSolver::combination(
    int n, const int* prn, double* C1, const double* P2, const double* P1, const double* dcb, double* out)
{
    if (!out) out = C1;
    if (m_combination == CODE_IF_C1P2) {
        for (int i = 0; i < n; ++i) {
            // The table is in nanoseconds and indexed by PRN - 1; a bias of 1 ns adds 0.2998 m to
            // C1.
            const double bias = dcb && validPRN(prn[i]) ? dcb[prn[i] - 1] * NS * C : 0.0;
            out[i] = IF_COEF_L1 * (C1[i] + bias) - IF_COEF_L2 * P2[i];
        }
    } else if (m_combination == CODE_IF_P1P2) {
        if (!P1) {
            std::cout << "PNTSPPSolver::combination: PRangeP1 is null" << std::endl;
            // Without P1 the mode falls back to C1 and nothing is written, so the C1 values stay
            // usable for that mode.
            m_combination = CODE_C1_KLOBUCHAR;
            return;
        }
        for (int i = 0; i < n; ++i)
            out[i] = IF_COEF_L1 * P1[i] - IF_COEF_L2 * P2[i];
    }
}

// Projects the line of sight on local axes and returns radians, the azimuth between -pi and pi.
// East and north come from the geodetic latitude, while up is the radial direction, so the three
// axes are not exactly perpendicular.
void PNTSPPSolver::elevazpsr(
    const double* pos, const double* latlon, const double* los, double* el, double* az)
{
    const double sp = std::sin(latlon[0]), cp = std::cos(latlon[0]);
    const double sl = std::sin(latlon[1]), cl = std::cos(latlon[1]);
    const double east[3] = { -sl, cl, 0.0 };
    const double north[3] = { -sp * cl, -sp * sl, cp };
    const double r = norm(pos, 3);
    // At the Earth's centre there is no up direction; the elevation becomes NaN and sppWeight()
    // turns that into weight 0.
    double up[3] = { NaN, NaN, NaN };
    if (r > 1e-6) {
        for (int i = 0; i < 3; ++i)
            up[i] = pos[i] / r; // geocentric radial direction
    }
    const double e = los[0] * east[0] + los[1] * east[1] + los[2] * east[2];
    const double nn = los[0] * north[0] + los[1] * north[1] + los[2] * north[2];
    const double u = los[0] * up[0] + los[1] * up[1] + los[2] * up[2];
    *el = std::asin(u);
    *az = std::atan2(e, nn);
}

// Derives latitude and longitude itself. The iteration uses the other form because one conversion
// there serves all satellites of a pass.
void PNTSPPSolver::elevazpsr(const double* pos, const double* los, double* el, double* az)
{
    double llh[3];
    xyz2llh(pos, llh, LLH_FERRARI, 20);
    elevazpsr(pos, llh, los, el, az);
}

namespace {
// Model 1 to 3 sigma; sqrtAtThreshold selects sqrt(sin) at el == threshold.
bool sigmaOf(double a, double b, double el, int model, double threshold, bool sqrtAtThreshold, double* sigma)
{
    // Elevations are in degrees here, unlike the radians returned by elevazpsr().
    const double s = std::sin(el * D2R);
    switch (model) {
    case 1:
        *sigma = a + b * std::cos(el * D2R);
        return true;
    case 2:
        *sigma = a + b / s;
        return true;
    case 3: {
        // The flag matters only at el == threshold. With a = 0, b = 0.3 and both angles 30
        // degrees, sigma is 0.42 with the square root and 0.6 without it.
        const bool above = sqrtAtThreshold ? el >= threshold : el > threshold;
        *sigma = a + b / (above ? std::sqrt(s) : s);
        return true;
    }
    default:
        // sigma stays unset for an unknown model, so callers must test the return value before
        // reading it.
        return false;
    }
}
} // namespace

// Elevations are looked up by PRN while weights are written by slot. An invalid PRN yields a NaN
// weight, and an unknown model leaves w untouched.
void PNTSPPSolver::weightmodel(
    double a, double b, const int* prn, const double* el, int n, double* w, int model, double threshold)
{
    for (int i = 0; i < n; ++i) {
        double sigma;
        const double e = validPRN(prn[i]) ? el[prn[i] - 1] : NaN;
        if (!sigmaOf(a, b, e, model, threshold, true, &sigma)) return;
        w[i] = 1.0 / (sigma * sigma);
    }
}

// Here elevations are in slot order, and the square root applies only strictly above the
// threshold.
void PNTSPPSolver::weightmodel(
    double a, double b, const double* el, int n, double* w, int model, double threshold)
{
    for (int i = 0; i < n; ++i) {
        double sigma;
        if (!sigmaOf(a, b, el[i], model, threshold, false, &sigma)) return;
        w[i] = 1.0 / (sigma * sigma);
    }
}

double PNTSPPSolver::weightmodel(double a, double b, double el, int model, double threshold)
{
    double sigma;
    // An unknown model gives unit weight, whereas the array forms write nothing.
    if (!sigmaOf(a, b, el, model, threshold, false, &sigma)) return 1.0;
    return 1.0 / (sigma * sigma);
}

// ---------------------------------------------------------------------------
// Satellite states and the least-squares solution
// ---------------------------------------------------------------------------

template <typename EPH>
void calculateNav(
    int n, double tow, const int* prn, const double* pr, const EPH& eph, double* states, double* travelTime)
{
    // states must hold NSAT rows whatever n is. A row still NaN at the end tells the caller that
    // no state was found.
    fillNaN(states, PNTSPPSolver::NSAT * NAV_STATE_SIZE);
    for (int i = 0; i < n && i < PNTSPPSolver::NSAT; ++i) {
        double* out = states + i * NAV_STATE_SIZE;
        travelTime[i] = NaN;
        if (!validPRN(prn[i]) || !std::isfinite(pr[i])) continue;
        // The pseudorange divided by C spans the interval from satellite clock time to receiver
        // time, so it contains the satellite clock offset, which the loop below takes out.
        const double tau0 = pr[i] / C;
        double t = tow - tau0;
        double state[NAV_STATE_SIZE];
        for (int attempt = 0; attempt < NAV_MAX_ATTEMPTS; ++attempt) {
            if (!loadnav(eph, t, prn[i], state)) continue;
            // state[7] is the satellite clock offset in seconds. A pseudorange of 21000 km gives
            // tau0 = 0.07005 s; with an offset of 0.0001 s the state is taken at tow - 0.07015.
            // The offset itself depends on that time, hence the iteration.
            const double next = tow - tau0 - state[7];
            if (std::fabs(next - t) < NAV_SETTLED) {
                travelTime[i] = tau0 + state[7];
                for (int k = 0; k < NAV_STATE_SIZE; ++k)
                    out[k] = state[k];
                break;
            }
            t = next;
        }
    }
}

// Reads the epoch from m_time, so setEpochTime() must have run. The arrays prn, C1, P2 and P1 are
// working storage: they may be combined and compacted in place. results.nsv reports the satellites
// kept, even when there are too few to solve.
template <typename EPH>
void PNTSPPSolver::calculateSPPSolution(const double* approx, int n, int* prn, double* C1, double* P2,
    double* P1, const EPH& eph, const double* ionoParams, const double* dcbP1C1)
{
    if (n < 0) n = 0;
    if (n > NSAT) n = NSAT;
    const double tow = m_time.tow;

    // 1. code observable
    combination(n, prn, C1, P2, nullptr, dcbP1C1, nullptr);
    // combination() does nothing for the slant mode, so its need for P1 is checked here.
    if (m_combination == CODE_P1P2_SLANT && !P1) {
        std::cout << "PNTSPPSolver::combination: PRangeP1 is null" << std::endl;
        m_combination = CODE_C1_KLOBUCHAR;
    }
    // Read only after both fallbacks, since either may have changed the mode.
    const unsigned kind = m_combination;
    const bool slant = kind == CODE_P1P2_SLANT;
    double* pr = slant ? P1 : C1;

    // 2. satellite states at transmission
    double states[NSAT * NAV_STATE_SIZE];
    double travel[NSAT];
    calculateNav(n, tow, prn, pr, eph, states, travel);

    // 3. keep the healthy satellites with a state, in order
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        const double* s = states + i * NAV_STATE_SIZE;
        // A NaN coordinate means calculateNav() found no state; a nonzero s[9] excludes the
        // satellite as unhealthy.
        if (std::isnan(s[1]) || s[9] != 0) continue;
        // Closes gaps while keeping the order: if slot 1 is dropped, slot 2 moves to 1. The slot
        // arrays must move together or satellites and observations would be mixed up. P2 is moved
        // only for the slant mode, the one that still reads it.
        if (kept != i) {
            prn[kept] = prn[i];
            pr[kept] = pr[i];
            travel[kept] = travel[i];
            if (slant) P2[kept] = P2[i];
            for (int k = 0; k < NAV_STATE_SIZE; ++k)
                states[kept * NAV_STATE_SIZE + k] = s[k];
        }
        ++kept;
    }
    n = kept;
    results.nsv = n;
    for (int k = 0; k < n; ++k) {
        results.prn[k] = prn[k];
        // The satellite list and travel times are stored by slot, the other result fields by PRN -
        // 1.
        results.iode[prn[k] - 1] = states[k * NAV_STATE_SIZE + 10];
        m_travelTime[k] = travel[k];
    }

    // 4. satellite clocks
    double satClock[NSAT];
    // Broadcast clocks refer to the ionosphere-free code pair, so the group delay s[8] is taken
    // off only in the other modes. results.satClock keeps the clock without it.
    const bool withTGD = !(kind == CODE_IF_C1P2 || kind == CODE_IF_P1P2 || kind == CODE_IF_GIVEN);
    for (int k = 0; k < n; ++k) {
        const double* s = states + k * NAV_STATE_SIZE;
        results.satClock[prn[k] - 1] = s[7] * C;
        satClock[k] = s[7] * C - (withTGD ? s[8] * C : 0.0);
    }

    // 5. parameters: position, clock (and one slant delay per satellite)
    const int np = slant ? n + 4 : 4;
    const int nobs = slant ? 2 * n : n;
    std::vector<double> x(np, 0.0), dx(np, LSQ_START_CORRECTION);
    x[0] = approx[0];
    x[1] = approx[1];
    x[2] = approx[2];

    // 6. too few satellites
    if (n < 4) {
        // The solution is marked NaN, while results.nsv already holds the count by which process()
        // refuses the epoch.
        m_solNsv = 0;
        fillNaN(m_solution, 4);
        fillNaN(m_sigma, 4);
        m_pdop = m_tdop = m_gdop = NaN;
        m_solTow = tow;
        return;
    }

    // 7. iteration
    std::vector<double> H(nobs * np), v(nobs), w(nobs), N(np * np), rhs(np);
    // Declared outside the loop: zero until the first modelled pass, and kept from the last one if
    // a later pass skips the models.
    double trop[NSAT] = {}, iono[NSAT] = {};
    const double* alpha = ionoParams;
    const double* beta = ionoParams ? ionoParams + 4 : nullptr;
    // Ends on a small correction or at the pass limit, without reporting which. A NaN correction
    // also ends it, because the comparison is then false.
    for (int pass = 0; pass < LSQ_MAX_PASSES && norm(dx.data(), np) > LSQ_CONVERGED; ++pass) {
        std::fill(H.begin(), H.end(), 0.0);
        double llh[3];
        xyz2llh(x.data(), llh, LLH_FERRARI, 20);
        // Looks at position and clock alone; the slant delays do not hold the models back. Far
        // from the solution, height and elevation would be meaningless inputs for them.
        const bool model = norm(dx.data(), 4) < LSQ_MODEL_WINDOW;
        for (int k = 0; k < n; ++k) {
            const double* s = states + k * NAV_STATE_SIZE;
            const int q = prn[k] - 1;
            double los[3];
            const double rate = rangerate(0, s + 1, s + 4, x.data(), nullptr, &m_range[k], los, 1);
            double* row = &H[k * np];
            row[0] = -los[0];
            row[1] = -los[1];
            row[2] = -los[2];
            // A receiver clock error also shifts the reception time, during which the range
            // changes at its rate; this is the small term beside 1.
            row[3] = 1 - rate / C;
            // Copied into members by slot because modelSatellites() and the wind-up and Shapiro
            // terms read them after the solution.
            for (int i = 0; i < 3; ++i) {
                m_satPos[k][i] = s[1 + i];
                m_satVel[k][i] = s[4 + i];
            }

            double el, az;
            elevazpsr(x.data(), llh, los, &el, &az);
            // Negative angles are stored with a full turn added: -5 degrees becomes 355.
            // PivotManager undoes this for elevations, and the weight below tests the unwrapped el
            // for the horizon.
            results.elevation[q] = (el < 0 ? el + 2 * PI : el) * R2D;
            results.azimuth[q] = (az < 0 ? az + 2 * PI : az) * R2D;

            if (model) {
                trop[k] = m_tropo.process(m_time.mjd, llh, el, m_time.doy);
                if (kind == CODE_C1_KLOBUCHAR)
                    iono[k] = ionoParams ? klobuchar(llh[0], llh[1], el, az, tow, alpha, beta) : 0.0;
                else if (slant)
                    iono[k] = x[4 + k];
                else
                    iono[k] = 0.0;
            }

            // The clock unknown x[3] is in metres, like the other terms.
            const double modelled = m_range[k] - satClock[k] + x[3] + trop[k];
            v[k] = pr[k] - (modelled + iono[k]);
            w[k] = sppWeight(el, results.elevation[q]);
            if (slant) {
                // The slant unknown is the L1 delay: coefficient 1 in the P1 row and GAMMA_L1L2 in
                // the P2 row, which lies n rows further down.
                row[4 + k] = 1.0;
                double* row2 = &H[(n + k) * np];
                for (int i = 0; i < 4; ++i)
                    row2[i] = row[i];
                row2[4 + k] = GAMMA_L1L2;
                v[n + k] = P2[k] - (modelled + GAMMA_L1L2 * iono[k]);
                w[n + k] = w[k]; // the P2 row takes the weight of its P1 row
            }
        }

        double wsum = 0;
        for (int i = 0; i < nobs; ++i)
            wsum += w[i];
        for (int a = 0; a < np; ++a) {
            rhs[a] = 0;
            for (int b = 0; b < np; ++b)
                N[a * np + b] = 0;
        }
        for (int i = 0; i < nobs; ++i) {
            // If no satellite has weight, for instance when the start position yields no valid
            // elevation, unit weights let the pass move the position anyway.
            const double wi = wsum == 0 ? 1.0 : w[i];
            // Skipping is not the same as multiplying by zero: 0 times a NaN residual would be NaN
            // and spoil the whole system.
            if (wi == 0) continue; // a row without weight takes no part, whatever its residual
            const double* row = &H[i * np];
            for (int a = 0; a < np; ++a) {
                if (row[a] == 0) continue;
                rhs[a] += row[a] * wi * v[i];
                for (int b = 0; b < np; ++b)
                    N[a * np + b] += row[a] * wi * row[b];
            }
        }
        // dx receives the correction; it is added to x and also drives the convergence and model
        // tests of the next pass.
        la::lstsq(N.data(), np, np, rhs.data(), dx.data(), 1, 'l', 0.0);
        for (int a = 0; a < np; ++a)
            x[a] += dx[a];
    }

    // 8. dilution of precision and standard deviations
    double G[16] = {}, Q[16];
    // Uses the unweighted geometry of the last pass. Only the first n rows and four columns enter,
    // so slant unknowns and P2 rows do not affect the dilution values.
    for (int k = 0; k < n; ++k) {
        const double* row = &H[k * np];
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b)
                G[a * 4 + b] += row[a] * row[b];
    }
    if (la::inv4(G, Q)) {
        m_gdop = std::sqrt(Q[0] + Q[5] + Q[10] + Q[15]);
        m_pdop = std::sqrt(Q[0] + Q[5] + Q[10]);
        m_tdop = std::sqrt(Q[15]);
    } else {
        m_gdop = m_pdop = m_tdop = NaN;
    }
    // Built again with the real weights, because N may hold the unit-weight substitute. As the
    // weights are 1 / sigma^2, the inverse is a covariance and the roots of its diagonal are in
    // metres.
    std::vector<double> Nw(np * np, 0.0);
    for (int i = 0; i < nobs; ++i) {
        if (w[i] == 0) continue;
        const double* row = &H[i * np];
        for (int a = 0; a < np; ++a)
            for (int b = 0; b < np; ++b)
                Nw[a * np + b] += row[a] * w[i] * row[b];
    }
    la::inv(Nw.data(), np, static_cast<double*>(nullptr), 'd');
    for (int a = 0; a < 4; ++a)
        m_sigma[a] = std::sqrt(Nw[a * np + a]);

    // 9. solution record
    m_solNsv = n;
    m_solTow = tow;
    for (int a = 0; a < 4; ++a)
        m_solution[a] = x[a];
}

// calculateNav and the solver are templates defined in this source file; a further ephemeris type
// needs its own instantiations here.
template void calculateNav<_gnss_ephemeris_db>(
    int, double, const int*, const double*, const _gnss_ephemeris_db&, double*, double*);
template void calculateNav<ndarray<double>>(
    int, double, const int*, const double*, const ndarray<double>&, double*, double*);
template void PNTSPPSolver::calculateSPPSolution<_gnss_ephemeris_db>(const double*, int, int*, double*,
    double*, double*, const _gnss_ephemeris_db&, const double*, const double*);
template void PNTSPPSolver::calculateSPPSolution<ndarray<double>>(const double*, int, int*, double*, double*,
    double*, const ndarray<double>&, const double*, const double*);

} // namespace v1
} // namespace pnt
