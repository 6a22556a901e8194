// Stand-alone code position of one receiver epoch.
#include "engine/singlePointPositioning.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include "gnss/ionotropo.h"
#include "gnss/orbit.h"
#include "gnss/timescales.h"
#include "quorra/la/inv.h"
#include "quorra/ndarray.h"

namespace pnt {
namespace v2 {

namespace {

// Squared GPS L1 and L2 frequencies and their difference, Hz^2.
constexpr double F1_SQUARED = 2.4819481764e18;
constexpr double F2_SQUARED = 1.50700176e18;
constexpr double F1F2_DIFFERENCE = 9.749464164e17;
constexpr double SPEED_OF_LIGHT = 299792458.0; // m/s
constexpr int MIN_SATELLITES = 4;

const char* const TAG = "SinglePointPositioning::solve : ";

double norm3(const double* a, const double* b)
{
    const double d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
    return std::sqrt(d0 * d0 + d1 * d1 + d2 * d2);
}

// One unweighted Gauss-Newton step at (x, b): rows ((x - s) / rho, 1),
// misclosures y - (rho + b); N = H'H is inverted into Ninv and the
// correction written to dx. False when N cannot be inverted.
bool leastSquaresStep(
    int n, const double (*s)[3], const double* y, const double* x, double b, double* Ninv, double* dx)
{
    double H[MAXSAT * 4], v[MAXSAT];
    for (int i = 0; i < n; ++i) {
        const double rho = norm3(x, s[i]);
        for (int k = 0; k < 3; ++k)
            H[4 * i + k] = (x[k] - s[i][k]) / rho;
        H[4 * i + 3] = 1.0;
        v[i] = y[i] - (rho + b);
    }
    double N[16], Htv[4];
    matquad(H, n, 4, N); // upper triangle computed and mirrored
    if (!la::inv(N, 4, Ninv, 'd')) return false;
    matmultn(H, n, 4, v, n, 1, Htv);
    matmulmv(Ninv, 4, 4, Htv, dx);
    return true;
}

// Iterates from the origin with a zero clock until the correction's norm is
// at most 1e-4 m, at most 30 times; before each step update(x, b) may
// recompute the satellite positions. Returns true with x, b and Ninv of a
// converged, finite solution; false (with a line on standard output) when
// the normal matrix cannot be inverted, 30 steps do not converge or the
// solution is not finite.
template <typename Update>
bool iterate(int n, double (*s)[3], const double* y, Update update, double* x, double& b, double* Ninv)
{
    x[0] = x[1] = x[2] = 0.0;
    b = 0.0;
    double correction = std::numeric_limits<double>::infinity(); // norm of the last correction
    for (int it = 0;
         it < SinglePointPositioning::MAX_ITERATIONS && !(correction <= SinglePointPositioning::CONVERGENCE);
         ++it) {
        update(x, b);
        double dx[4];
        if (!leastSquaresStep(n, s, y, x, b, Ninv, dx)) {
            std::cout << TAG << "normal matrix not invertible" << std::endl;
            return false;
        }
        for (int k = 0; k < 3; ++k)
            x[k] += dx[k];
        b += dx[3];
        correction = std::sqrt(dx[0] * dx[0] + dx[1] * dx[1] + dx[2] * dx[2] + dx[3] * dx[3]);
    }
    const bool finite = std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2]) && std::isfinite(b);
    if (!finite) {
        std::cout << TAG << "solution not finite" << std::endl;
        return false;
    }
    if (!(correction <= SinglePointPositioning::CONVERGENCE)) {
        std::cout << TAG << "no convergence in " << SinglePointPositioning::MAX_ITERATIONS << " iterations"
                  << std::endl;
        return false;
    }
    return true;
}

// Median of the n values of v (reordered), n >= 1.
double median(double* v, int n)
{
    std::sort(v, v + n);
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

bool validIndex(int sat)
{
    return sat >= 0 && sat < MAXSAT;
}

// The stored ephemeris of PRN prn whose toe is nearest to tow (the first of
// equals), or null.
const _gnss_ephemeris* nearestEphemeris(const _gnss_ephemeris_db& db, int prn, double tow)
{
    const _gnss_ephemeris* best = nullptr;
    double bestAge = 0.0;
    for (const _gnss_ephemeris& e : db[prn]) {
        double dt = tow - e.toe;
        if (dt > GPS_HALF_WEEK_SECONDS) dt -= GPS_WEEK_SECONDS;
        if (dt < -GPS_HALF_WEEK_SECONDS) dt += GPS_WEEK_SECONDS;
        if (!best || std::fabs(dt) < bestAge) {
            best = &e;
            bestAge = std::fabs(dt);
        }
    }
    return best;
}

} // namespace

SinglePointPositioning::SinglePointPositioning(SMODE mode)
    : m_mode(mode)
{
}

void SinglePointPositioning::setReferencePosition(const double* xyz)
{
    for (int i = 0; i < 3; ++i)
        m_referencePosition[i] = xyz[i];
}

void SinglePointPositioning::setReferencePosition(const vec3_t<double>& xyz)
{
    const double v[3] = { xyz.x, xyz.y, xyz.z };
    setReferencePosition(v);
}

int SinglePointPositioning::numberOfSatellites(const int* ids, bool flag)
{
    const int least = flag ? 0 : 1;
    int n = 0;
    while (n < MAXSAT && ids[n] >= least)
        ++n;
    return n;
}

void SinglePointPositioning::calculateDOPs(double* q)
{
    m_pdop = std::sqrt(q[0] + q[5] + q[10]);
    m_tdop = std::sqrt(q[15]);
    m_gdop = std::sqrt(q[0] + q[5] + q[10] + q[15]);
    slice(q, 4, 4, 0, 2, 0, 2); // the position block into the first nine elements
    double M[9], L[9];
    ecef2enum(m_position, M);
    matquadnt(M, 3, 3, q, L); // M Q M'
    m_hdop = std::sqrt(L[0] + L[4]);
    m_vdop = std::sqrt(L[8]);
    for (int i = 0; i < 3; ++i)
        m_dopSolution[i] = m_position[i];
    m_dopSolution[3] = m_clock;
}

double SinglePointPositioning::observable(double p1, double p2) const
{
    switch (m_mode) {
    case SMODE_L1:
        return p1;
    case SMODE_IF:
        return (F1_SQUARED * p1 - F2_SQUARED * p2) / F1F2_DIFFERENCE;
    default:
        return GNSS_NAN;
    }
}

void SinglePointPositioning::store(const double* x, double b, double* Ninv)
{
    for (int i = 0; i < 3; ++i)
        m_position[i] = x[i];
    xyz2lla(m_position, m_lla);
    m_clock = b;
    calculateDOPs(Ninv);
}

int SinglePointPositioning::solve(const _gps_data* epoch)
{
    QASSERT(epoch!=nullptr);
    // 1. observables of the observations, in order
    Observations o;
    const int count = epoch->obs.count < 0 ? 0 : (epoch->obs.count > MAXOBS ? MAXOBS : epoch->obs.count);
    if (m_mode == SMODE_L1 || m_mode == SMODE_IF) {
        for (int i = 0; i < count; ++i) {
            const gnss_obs_t& ob = epoch->obs.data[i];
            if (!validIndex(ob.sat)) continue;
            o.sat[o.n] = ob.sat;
            o.P[o.n] = observable(ob.sig[0].P, ob.sig[1].P);
            ++o.n;
        }
    }
    // 2.
    if (o.n < MIN_SATELLITES) {
        std::cout << TAG << "numStats<4 (" << o.n << ")" << std::endl;
        return 0;
    }
    // 3. the satellite-state table and the delays of the satellite list
    const gnss_svnav_list& list = epoch->svnav;
    double table[TABLE_SIZE], iono[MAXSAT], trop[MAXSAT];
    nanfill(table, TABLE_SIZE);
    nanfill(iono, MAXSAT);
    nanfill(trop, MAXSAT);
    table[0] = list.count;
    table[1] = list.week;
    table[2] = list.tow;
    const int nlist = list.count < 0 ? 0 : (list.count > MAXSVNAV ? MAXSVNAV : list.count);
    for (int k = 0; k < nlist; ++k) {
        const gnss_svnav_t& sv = list.data[k];
        if (!validIndex(sv.sat)) continue;
        double* row = table + 3 + 4 * sv.sat;
        row[0] = sv.x;
        row[1] = sv.y;
        row[2] = sv.z;
        row[3] = sv.clk;
        iono[sv.sat] = sv.iono;
        trop[sv.sat] = sv.trop;
    }
    for (int i = 0; i < o.n; ++i) {
        const double* row = table + 3 + 4 * o.sat[i];
        for (int k = 0; k < 3; ++k)
            o.s[i][k] = row[k];
        o.clk[i] = row[3];
        o.iono[i] = iono[o.sat[i]];
        o.trop[i] = trop[o.sat[i]];
    }
    return solveObservations(o, true);
}

int SinglePointPositioning::solve(const int* ids, const double* p1, const double* table, const double* corr1,
    const double* corr2, const int* idsL2, const double* p2)
{
    QASSERT(ids!=nullptr && p1!=nullptr && table!=nullptr);
    Observations o;
    if (m_mode == SMODE_L1) {
        const int count = numberOfSatellites(ids, true);
        for (int i = 0; i < count; ++i) {
            if (!validIndex(ids[i])) continue;
            o.sat[o.n] = ids[i];
            o.P[o.n] = observable(p1[ids[i]], GNSS_NAN);
            ++o.n;
        }
    } else if (m_mode == SMODE_IF) {
        const int* satnoL2 = idsL2;
        const double* pseudoRangeL2 = p2;
        // clang-format off
        QASSERT(satnoL2!=nullptr && pseudoRangeL2!=nullptr);
        // clang-format on
        const int count = numberOfSatellites(satnoL2, true);
        for (int i = 0; i < count; ++i) {
            if (!validIndex(ids[i]) || !validIndex(satnoL2[i])) continue;
            o.sat[o.n] = satnoL2[i];
            o.P[o.n] = observable(p1[ids[i]], pseudoRangeL2[satnoL2[i]]);
            ++o.n;
        }
    }
    if (o.n < MIN_SATELLITES) {
        std::cout << TAG << "numStats<4 (" << o.n << ")" << std::endl;
        return 0;
    }
    for (int i = 0; i < o.n; ++i) {
        const double* row = table + 3 + 4 * o.sat[i];
        for (int k = 0; k < 3; ++k)
            o.s[i][k] = row[k];
        o.clk[i] = row[3];
        o.trop[i] = corr1 ? corr1[o.sat[i]] : 0.0;
        o.iono[i] = corr2 ? corr2[o.sat[i]] : 0.0;
    }
    return solveObservations(o, false);
}

int SinglePointPositioning::solveObservations(Observations& o, bool metricWhenAnyNonzero)
{
    // 4. clock test (removes nothing)
    int nanClocks = 0;
    for (int i = 0; i < o.n; ++i)
        nanClocks += !isvalid(o.clk[i]);
    if (o.n - nanClocks < MIN_SATELLITES) {
        std::cout << TAG << "numStats<4 (" << o.n << ")(after applying clock..)" << std::endl;
        return 0;
    }
    // 5. without a delay, a clock or a pseudorange the observation cannot be corrected
    o.keepIf([](const Observations& a, int i) {
        return isvalid(a.iono[i]) && isvalid(a.clk[i]) && isvalid(a.trop[i]) && isvalid(a.P[i]);
    });
    if (o.n == 0) {
        std::cout << TAG << "numStats<4(" << 0 << ")" << std::endl;
        return 0;
    }
    // 6.
    o.keepIf([](const Observations& a, int i) {
        return isvalid(a.s[i][0]) && isvalid(a.s[i][1]) && isvalid(a.s[i][2]);
    });
    // 7.
    if (o.n < MIN_SATELLITES) {
        std::cout << TAG << "numStats<4(" << o.n << ")" << std::endl;
        return 0;
    }
    // 8a. corrected pseudoranges (kept in P from here on)
    for (int i = 0; i < o.n; ++i)
        o.P[i] = o.P[i] + o.clk[i] - o.trop[i] - o.iono[i];
    // 8b. screening against the reference position. A residual at the
    // reference still holds the receiver clock (often kilometres), so each one
    // is taken relative to their median, the receiver clock seen from the
    // reference; the residuals do not depend on the iterate, so one pass
    // removes what every iteration would.
    const double* ref = m_referencePosition;
    if (ref[0] + ref[1] + ref[2] > 0.0) {
        double residual[MAXSAT];
        for (int i = 0; i < o.n; ++i)
            residual[i] = o.P[i] - norm3(ref, o.s[i]);
        const double clock = median(residual, o.n);
        o.keepIf([ref, clock](const Observations& a, int i) {
            return std::fabs(a.P[i] - norm3(ref, a.s[i]) - clock) <= OUTLIER_LIMIT;
        });
        if (o.n < MIN_SATELLITES) {
            std::cout << TAG << "numStats<4 (" << o.n << ")( after removing outliers)" << std::endl;
            return 0;
        }
    }
    // 8c, 8d.
    double x[3], b, Ninv[16];
    if (!iterate(
            o.n, o.s, o.P, [](const double*, double) {}, x, b, Ninv))
        return 0;
    // 9.
    store(x, b, Ninv);
    // 10.
    bool referenceSet;
    if (metricWhenAnyNonzero)
        referenceSet = vec3_t<double> { ref[0], ref[1], ref[2] }.any();
    else
        referenceSet = !(ref[0] == 0.0 && ref[1] == 0.0 && ref[2] == 0.0);
    if (referenceSet) {
        m_metric.eval(m_position, m_referencePosition);
        if (m_metric.m_samples % METRIC_REPORT_INTERVAL == 0) {
            const std::array<double, 4> e = m_metric.mse();
            std::cout << "MSE:: " << m_metric.m_samples << " samples, horizontal : " << e[0]
                      << ", height: " << e[1] << std::endl;
        }
    }
    return 1;
}

int SinglePointPositioning::solve(const _grawtime& time, const int* ids, const double* p1, const double* p2,
    const _gnss_ephemeris_db& db, bool models, const double* ion)
{
    if (m_mode == SMODE_IF) {
        const double* pseudoRangeL2 = p2;
        // clang-format off
        QASSERT(pseudoRangeL2!=nullptr);
        // clang-format on
    }
    // 1.
    const int count = numberOfSatellites(ids, true);
    if (count < MIN_SATELLITES) {
        std::cout << TAG << "numStats<4 (" << count << ")" << std::endl;
        return 0;
    }
    // 2. ephemeris nearest in toe and the clock at transmission
    const double tow = time.tow;
    Observations o;
    const _gnss_ephemeris* eph[MAXSAT];
    for (int i = 0; i < count; ++i) {
        const int sat = ids[i];
        if (!validIndex(sat)) continue;
        const double P = observable(p1[sat], p2 ? p2[sat] : GNSS_NAN);
        if (!isvalid(P)) continue;
        const _gnss_ephemeris* e = nearestEphemeris(db, sat + 1, tow);
        if (!e) continue;
        const double clk = svcbeph(tow - P / SPEED_OF_LIGHT, *e);
        if (!isvalid(clk)) continue;
        o.sat[o.n] = sat;
        o.P[o.n] = P + clk; // y
        eph[o.n] = e;
        ++o.n;
    }
    // 3.
    if (o.n < MIN_SATELLITES) {
        std::cout << TAG << "numSats<4 (" << o.n << ")" << std::endl;
        return 0;
    }
    // 4. satellites at transmission, in the Earth-fixed frame of reception.
    // The time tag is the receiver clock's: the signal arrived at tow - b / c
    // in GPS time (a receiver whose clock is not steered runs milliseconds
    // off, and the satellites move kilometres a second).
    auto update = [&](const double*, double b) {
        for (int i = 0; i < o.n; ++i) {
            const double tau = (o.P[i] - b) / SPEED_OF_LIGHT;
            svpeph(tow - b / SPEED_OF_LIGHT - tau, *eph[i], tau, o.s[i]);
        }
    };
    double x[3], b, Ninv[16];
    if (!iterate(o.n, o.s, o.P, update, x, b, Ninv)) return 0;
    if (models) {
        // 4a. the satellites in the sky of the first solution: the mask and
        // the delays, then the position again
        double llh[3], R[9];
        xyz2llh(x, llh, LLH_FERRARI, 20);
        ecef2enum(x, R);
        const double mjd = gpst2mjd(static_cast<unsigned>(std::max(time.week, 0)), tow, 0);
        const double doy = mjd2doy(mjd);
        int kept = 0; // the ephemerides move forward with their observations
        o.keepIf([&](Observations& a, int i) {
            double d[3], enu[3];
            for (int k = 0; k < 3; ++k)
                d[k] = a.s[i][k] - x[k];
            matmulmv(R, 3, 3, d, enu);
            const double el = std::atan2(enu[2], std::hypot(enu[0], enu[1]));
            if (!(el >= ELEVATION_MASK * M_PI / 180.0)) return false;
            const double az = std::atan2(enu[0], enu[1]);
            double delay = m_troposphere.process(mjd, llh, el, doy);
            if (ion) delay += klobuchar(llh[0], llh[1], el, az, tow, ion, ion + 4);
            a.P[i] -= delay;
            if (!isvalid(a.P[i])) return false;
            eph[kept++] = eph[i];
            return true;
        });
        if (o.n < MIN_SATELLITES) {
            std::cout << TAG << "numSats<4 (" << o.n << ")(above the elevation mask)" << std::endl;
            return 0;
        }
        if (!iterate(o.n, o.s, o.P, update, x, b, Ninv)) return 0;
    }
    // 5.
    store(x, b, Ninv);
    return 1;
}

int SinglePointPositioning::solve(const _gps_data& epoch, const _gnss_ephemeris_db& db)
{
    int ids[MAXSAT];
    double p1[MAXSAT], p2[MAXSAT];
    for (int i = 0; i < MAXSAT; ++i)
        ids[i] = -1;
    nanfill(p1, MAXSAT);
    nanfill(p2, MAXSAT);
    const int count = epoch.obs.count < 0 ? 0 : (epoch.obs.count > MAXOBS ? MAXOBS : epoch.obs.count);
    for (int i = 0; i < count; ++i) {
        const gnss_obs_t& ob = epoch.obs.data[i];
        ids[i] = ob.sat;
        if (!validIndex(ob.sat)) continue;
        p1[ob.sat] = ob.sig[0].P;
        p2[ob.sat] = ob.sig[1].P;
    }
    bool broadcast = false;
    for (double v : epoch.ion)
        broadcast = broadcast || (isvalid(v) && v != 0.0);
    const _grawtime t { epoch.week, epoch.tow };
    return solve(t, ids, p1, p2, db, true, broadcast ? epoch.ion : nullptr);
}

int SinglePointPositioning::solve(const pnt::_gps_blob& epoch, const _gnss_ephemeris_db& db)
{
    int ids[MAXSAT];
    for (int i = 0; i < MAXSAT; ++i)
        ids[i] = -1;
    const int nsv = epoch.nsv < 0 ? 0 : (epoch.nsv > MAXSAT ? MAXSAT : epoch.nsv);
    for (int i = 0; i < nsv; ++i)
        ids[i] = epoch.prn[i] - 1;
    const _grawtime t { isvalid(epoch.week) ? static_cast<int>(epoch.week) : 0, epoch.tow };
    return solve(t, ids, epoch.C1, epoch.P2, db);
}

} // namespace v2
} // namespace pnt
