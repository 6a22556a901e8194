/*
 * Finds a rover position by pairing rover and reference-station epochs of equal time and solving
 * the differences of their code pseudoranges. Epochs are copied into two queues; trySolve aligns
 * the queue fronts under the lock, takes one pair out, and passes it through common1epoch to
 * solve. solve writes the result members only after the iteration has converged. Only a rover
 * epoch can trigger an automatic solution, so with autoSolve the matching reference epoch should
 * be queued first.
 */
#include "engine/singleDifferencePositioning.h"

#include <cmath>
#include <iostream>
#include <memory>

#include "gnss/gpstime.h"
#include "gnss/svnav.h"
#include "quorra/la/inv.h"

namespace pnt {
namespace v2 {

namespace {

// Three coordinates and one differential clock are unknown, so fewer rows cannot fix the solution.
constexpr int MIN_SATELLITES = 4;

double distance(const double* a, const double* b)
{
    const double d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
    return std::sqrt(d0 * d0 + d1 * d1 + d2 * d2);
}

// Returns the first match as a pointer into d, so it is valid only as long as d. The clamp on
// count keeps the search inside the array.
const gnss_obs_t* observationOf(const _gps_data& d, int sat)
{
    const int n = d.obs.count < 0 ? 0 : (d.obs.count > MAXOBS ? MAXOBS : d.obs.count);
    for (int i = 0; i < n; ++i)
        if (d.obs.data[i].sat == sat) return &d.obs.data[i];
    return nullptr;
}

const gnss_svnav_t* stateOf(const _gps_data& d, int sat)
{
    const int n = d.svnav.count < 0 ? 0 : (d.svnav.count > MAXSVNAV ? MAXSVNAV : d.svnav.count);
    for (int i = 0; i < n; ++i)
        if (d.svnav.data[i].sat == sat) return &d.svnav.data[i];
    return nullptr;
}

// Accepts null, so the result of stateOf can be passed in directly.
bool validPosition(const gnss_svnav_t* s)
{
    return s && isvalid(s->x) && isvalid(s->y) && isvalid(s->z);
}

// Drops the buffer's epochs before the first one at time tow; empties it when
// none is. The buffer holds an epoch at tow or later.
void trimTo(std::deque<_gps_data>& buffer, double tow)
{
    while (!buffer.empty() && buffer.front().tow != tow)
        buffer.pop_front();
}

} // namespace

SingleDifferencePositioning::SingleDifferencePositioning(bool autoSolve)
    : m_autoSolve(autoSolve)
{
}

// This is the rover's known position, used only for the accuracy metric. The station coordinates
// used in solve come from reference->pos.
void SingleDifferencePositioning::setReferencePosition(const double* xyz)
{
    for (int i = 0; i < 3; ++i)
        m_referencePosition[i] = xyz[i];
}

void SingleDifferencePositioning::setReferencePosition(const vec3_t<double>& xyz)
{
    m_referencePosition[0] = xyz.x;
    m_referencePosition[1] = xyz.y;
    m_referencePosition[2] = xyz.z;
}

int SingleDifferencePositioning::addRSBuffer(_gps_data* epoch)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_referenceBuffer.push_back(*epoch);
    return 1;
}

int SingleDifferencePositioning::addRoverBuffer(_gps_data* epoch)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_roverBuffer.push_back(*epoch);
    // With autoSolve a return of 0 means that no solution was made; the epoch has been queued all
    // the same. trySolve takes the mutex again here, which is why it is recursive.
    return m_autoSolve ? trySolve() : 1;
}

int SingleDifferencePositioning::trySolve()
{
    auto pair = std::make_unique<_gps_data[]>(2); // rover, reference
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_referenceBuffer.empty() || m_roverBuffer.empty()) return 0;
        const double rs = m_referenceBuffer.front().tow;
        const double rv = m_roverBuffer.front().tow;
        if (rs != rv) {
            std::cout << "SingleDifferencePositioning::trySolve:: time not matched" << std::endl;
            std::cout << "  rs first tow: " << rs << "  rv first tow: " << rv << std::endl;
            // The buffer that starts earlier is trimmed to the other's first time.
            const bool roverFirst = towcmp(rs, rv) > 0;
            std::deque<_gps_data>& trimmed = roverFirst ? m_roverBuffer : m_referenceBuffer;
            const double target = roverFirst ? rs : rv;
            // Even the newest epoch is older than the target, so nothing in this buffer can match.
            // The other buffer keeps its epochs for later calls.
            if (towcmp(target, trimmed.back().tow) > 0) {
                trimmed.clear();
                return 0;
            }
            trimTo(trimmed, target);
            if (trimmed.empty()) return 0;
        }
        // Both epochs leave their queues before the solution is tried, so a pair that fails is not
        // tried again.
        pair[0] = m_roverBuffer.front();
        m_roverBuffer.pop_front();
        pair[1] = m_referenceBuffer.front();
        m_referenceBuffer.pop_front();
    }
    // The inner lock is released by now and the work runs on the copies. When the call comes from
    // addRoverBuffer, that method's own lock is still held.
    const int common = common1epoch(pair.get(), 2);
    if (common > 3) return solve(&pair[0], &pair[1]);
    std::cerr << "too small common sv = " << common << std::endl;
    return 0;
}

int SingleDifferencePositioning::solve(_gps_data* rover, _gps_data* reference)
{
    // Common exit for every failure, so the same line is printed when the inversion or the
    // convergence fails.
    auto fail = []() {
        std::cout << "SingleDifferencePositioning::solve : numStats<4" << std::endl;
        return 0;
    };
    const int nobs = rover->obs.count < 0 ? 0 : (rover->obs.count > MAXOBS ? MAXOBS : rover->obs.count);
    if (nobs <= 3) return fail();

    // Per usable satellite: the difference of the code pseudoranges, the
    // rover-side satellite position and the fixed reference-side range.
    double y[MAXOBS], sat[MAXOBS][3], rhoS[MAXOBS];
    int n = 0;
    int clocks = 0, positions = 0;
    bool nanClock[2] = { false, false }, nanPosition[2] = { false, false };
    for (int k = 0; k < nobs; ++k) {
        const gnss_obs_t& ov = rover->obs.data[k];
        const gnss_svnav_t* sv = stateOf(*rover, ov.sat);
        const gnss_obs_t* os = observationOf(*reference, ov.sat);
        const gnss_svnav_t* ss = stateOf(*reference, ov.sat);
        // The clocks are counted and reported but do not enter the equations, where they cancel.
        // Still, fewer than four valid rover-side clocks reject the epoch.
        const bool vClock = sv && isvalid(sv->clk), vPos = validPosition(sv);
        clocks += vClock;
        positions += vPos;
        nanClock[0] = nanClock[0] || !vClock;
        // The reference side is judged only for satellites it observed; a satellite seen by the
        // rover alone raises no reference warning.
        nanClock[1] = nanClock[1] || (os && !(ss && isvalid(ss->clk)));
        nanPosition[0] = nanPosition[0] || !vPos;
        nanPosition[1] = nanPosition[1] || (os && !validPosition(ss));
        const double Pv = ov.sig[0].P;
        if (!vPos || !os || !validPosition(ss) || !isvalid(Pv) || !isvalid(os->sig[0].P)) continue;
        const double s[3] = { ss->x, ss->y, ss->z };
        // Both ends of this range are known, so it stays constant through the iterations. It uses
        // the reference epoch's own satellite position, not the rover's.
        rhoS[n] = distance(reference->pos, s);
        y[n] = Pv - os->sig[0].P;
        sat[n][0] = sv->x, sat[n][1] = sv->y, sat[n][2] = sv->z;
        ++n;
    }
    if (nanClock[0]) std::cout << "rv clk nan" << std::endl;
    if (nanClock[1]) std::cout << "rs clk nan" << std::endl;
    if (nanPosition[0]) std::cout << "rv pos nan" << std::endl;
    if (nanPosition[1]) std::cout << "rs pos nan" << std::endl;
    if (clocks < MIN_SATELLITES || positions < MIN_SATELLITES || n < MIN_SATELLITES) return fail();

    // The iteration starts at the reference station.
    double x[3] = { reference->pos[0], reference->pos[1], reference->pos[2] };
    double b = 0;
    double correction = INFINITY;
    // The negated comparison makes a NaN correction count as not converged, so it cannot end the
    // loop as a success.
    for (int it = 0; it < MAX_ITERATIONS && !(correction <= CONVERGENCE); ++it) {
        // Normal equations of the rows ((x - s) / rho, 1) and misclosures
        // (Pv - rhoV) - (Ps - rhoS) - b.
        double N[16] = {}, u[4] = {};
        for (int i = 0; i < n; ++i) {
            const double rhoV = distance(x, sat[i]);
            const double h[4]
                = { (x[0] - sat[i][0]) / rhoV, (x[1] - sat[i][1]) / rhoV, (x[2] - sat[i][2]) / rhoV, 1 };
            // With y = 1200, rhoV = 20001000, rhoS = 20000000 and b = 150 the misclosure is 50 m.
            const double v = y[i] - rhoV + rhoS[i] - b;
            for (int r = 0; r < 4; ++r) {
                u[r] += h[r] * v;
                for (int c = 0; c < 4; ++c)
                    N[4 * r + c] += h[r] * h[c];
            }
        }
        double Ninv[16];
        // On failure the members still hold the previous solution, since x and b are local.
        if (!la::inv(N, 4, Ninv, 'd')) return fail();
        double dx[4] = {};
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                dx[r] += Ninv[4 * r + c] * u[c];
        for (int k = 0; k < 3; ++k)
            x[k] += dx[k];
        b += dx[3];
        correction = std::sqrt(dx[0] * dx[0] + dx[1] * dx[1] + dx[2] * dx[2] + dx[3] * dx[3]);
    }
    // One NaN or infinity among the four values makes their sum non-finite, so a single test
    // covers them all.
    if (!(correction <= CONVERGENCE) || !std::isfinite(x[0] + x[1] + x[2] + b)) return fail();

    for (int k = 0; k < 3; ++k)
        m_position[k] = x[k];
    // Reads m_position, so it must follow the copy above.
    xyz2lla(m_position, m_lla);
    m_clock = b;
    // An all-zero reference means that no known position was set, and the metric is skipped.
    if (vec3_t<double> { m_referencePosition[0], m_referencePosition[1], m_referencePosition[2] }.any()) {
        m_metric.eval(m_position, m_referencePosition);
        if (m_metric.m_samples % METRIC_REPORT_INTERVAL == 0) {
            const std::array<double, 4> e = m_metric.mse();
            std::cout << "MSE:: " << m_metric.m_samples << " samples, horizontal : " << e[0]
                      << ", height: " << e[1] << std::endl;
        }
    }
    return 1;
}

} // namespace v2
} // namespace pnt
