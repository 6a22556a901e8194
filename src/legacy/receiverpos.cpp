// Receiver-data positioning of the legacy engine: single-point and
// single-difference code solutions and their evaluation against a reference.
#include "solution_rev1/receiverpos.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include "gnss/orbit.h"
#include "gnss/svnav.h"
#include "quorra/la/inv.h"

namespace pnt {
namespace v1 {

namespace {

// Marks a missing value in the per-satellite tables below. Entries left at NaN are dropped by the
// isvalid tests before a solve uses them.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double C = 299792458.0; // speed of light, m/s
constexpr int MAX_PASSES = 30; // least-squares iterations
constexpr double CONVERGED = 1e-4; // length of the correction (x, y, z, clock), m
constexpr double OUTLIER_LIMIT = 50.0; // m: largest pre-fit value kept against the reference
constexpr uint64_t MSE_REPORT_EVERY = 500; // evaluated solutions between MSE lines

// Satellite indices are zero-based here, from 0 to MAXSAT - 1. The test has to come before an
// index is used on the per-satellite tables, which have MAXSAT entries.
bool validSat(int id)
{
    return id >= 0 && id < MAXSAT;
}

double distance(const double* a, const double* b)
{
    const double d[3] = { a[0] - b[0], a[1] - b[1], a[2] - b[2] };
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

// Ionosphere-free combination of the L1 and L2 pseudoranges.
double ionosphereFree(double P1, double P2)
{
    // The first-order ionospheric delay falls with the square of the frequency, so weighting each
    // pseudorange by its squared frequency and subtracting cancels it. A missing P1 or P2 held as
    // NaN makes the result NaN, and the observation is dropped later.
    return (FREQ2_L1 * P1 - FREQ2_L2 * P2) / FREQ2_L1_MINUS_L2;
}

// True when some coordinate is a number other than 0.
bool positionSet(const double* xyz)
{
    // Both three zeros and three invalid values count as "no position", so one usable nonzero
    // coordinate is enough to switch on the code that depends on a reference.
    for (int i = 0; i < 3; ++i)
        if (isvalid(xyz[i]) && xyz[i] != 0) return true;
    return false;
}

// Evaluates a solution against the reference when one is set and prints the
// MSE line every 500 samples.
void evaluate(EvaluationMetric& metric, const double* position, const double* reference)
{
    if (!positionSet(reference)) return;
    metric.eval(position, reference);
    // Tested after eval has counted the new sample, so the count is at least 1 here and the line
    // appears at samples 500, 1000, 1500 and so on.
    if (metric.m_samples % MSE_REPORT_EVERY == 0) {
        const auto rms = metric.mse();
        std::cout << "MSE:: " << metric.m_samples << " samples, horizontal : " << rms[0]
                  << ", height: " << rms[1] << std::endl;
    }
}

// Iterated unweighted least squares for (x, y, z, clock) from state: before
// each pass stop when the last correction is at most 1e-4 m long, at most 30
// passes. model(state, H, v) fills n design rows (n x 4) and residuals.
// inverse(N, Ninv) inverts the 4 x 4 normal matrix. False when it cannot.
template <typename Model, typename Inverse>
bool iterate(double* state, int n, double* H, double* v, Model model, Inverse inverse)
{
    // The infinite start makes the first convergence test fail, so at least one pass is made
    // before the loop can stop.
    double dx[4] = { INFINITY, INFINITY, INFINITY, INFINITY };
    for (int pass = 0; pass < MAX_PASSES; ++pass) {
        // The length includes the clock term, so a settled position with a moving clock goes on
        // iterating. A NaN correction compares false, so the loop then runs to its pass limit and
        // the callers have to reject the state themselves.
        if (std::sqrt(dx[0] * dx[0] + dx[1] * dx[1] + dx[2] * dx[2] + dx[3] * dx[3]) <= CONVERGED) break;
        model(state, H, v);
        // Accumulates N = H'H and b = H'v directly from the rows, so memory for the normal
        // equations stays at 4 x 4 whatever n is. Both must start at zero in each pass because the
        // rows are recomputed around the new state.
        double N[16] = {}, Ninv[16], b[4] = {};
        for (int k = 0; k < n; ++k)
            for (int i = 0; i < 4; ++i) {
                b[i] += H[4 * k + i] * v[k];
                for (int j = 0; j < 4; ++j)
                    N[4 * i + j] += H[4 * k + i] * H[4 * k + j];
            }
        // Leaves state as the previous pass made it. Callers work on a local state and discard it
        // on false, so a partial result does not reach the stored position.
        if (!inverse(N, Ninv)) return false;
        for (int i = 0; i < 4; ++i) {
            dx[i] = 0;
            for (int j = 0; j < 4; ++j)
                dx[i] += Ninv[4 * i + j] * b[j];
            // The residuals are measured minus modelled, so the correction is added. Reversing the
            // sign in a model would drive the state away from the solution.
            state[i] += dx[i];
        }
    }
    // Also reached when the pass limit ends the loop, so true means that each inversion succeeded,
    // not that the correction got below the limit.
    return true;
}

// Median of n values (the mean of the two middle ones for even n).
double median(const double* v, int n)
{
    // Sorts a copy because the caller still needs its values in observation order. n must be from
    // 1 to MAXSAT and the values must not be NaN, which would break the ordering std::sort relies
    // on. For example 9, 1, 4, 2 sorts to 1, 2, 4, 9 and gives (2 + 4) / 2 = 3.
    double s[MAXSAT];
    std::copy(v, v + n, s);
    std::sort(s, s + n);
    return n % 2 ? s[n / 2] : 0.5 * (s[n / 2 - 1] + s[n / 2]);
}

bool inverse4(double* N, double* out)
{
    return la::inv4(N, out);
}

// The per-observation arrays of one solve (caller storage) and their count.
struct Observations {
    // Number of usable entries at the front of each array. retain lowers it, so code that runs
    // after a retain must use this count and not the one the solve started with.
    int n;
    int* ids;
    double* P;
    double (*sat)[3];
    double* clk;
    double* trop;
    double* iono;

    // Keeps the entries k for which keep(k) holds, in order. keep(k) is asked
    // before anything at k or above has moved.
    template <typename Keep> void retain(Keep keep)
    {
        // The write place m never passes the read place k, so compacting in place loses nothing
        // that is still to be read. With entries 0 and 2 kept out of three, entry 2 moves to place
        // 1 and n becomes 2. Arrays outside this struct are not moved and must be rebuilt or read
        // by their old index.
        int m = 0;
        for (int k = 0; k < n; ++k) {
            if (!keep(k)) continue;
            ids[m] = ids[k];
            P[m] = P[k];
            for (int j = 0; j < 3; ++j)
                sat[m][j] = sat[k][j];
            clk[m] = clk[k];
            trop[m] = trop[k];
            iono[m] = iono[k];
            ++m;
        }
        n = m;
    }
};

// The broadcast ephemeris of a satellite index whose toe is nearest to tow
// (differences beyond half a week wrap); the first of equal candidates.
const _gnss_ephemeris* nearestToe(const _gnss_ephemeris_db& db, int idx, double tow)
{
    // clang-format off
    QASSERT(idx>=0 && idx<MAXSAT);
    // clang-format on
    const _gnss_ephemeris* best = nullptr;
    // The result stays null when the satellite has no ephemeris, or when each difference is NaN,
    // so callers must test it. Otherwise it points into db, which has to stay unchanged while the
    // pointer is in use.
    double bestDiff = INFINITY;
    for (const _gnss_ephemeris& e : db.data[idx]) {
        // Time of week restarts at 0, so a plain difference is wrong across the week change. With
        // tow 100 and toe 604700 it is -604600, and adding the 604800 s of a week gives the true
        // 200 s.
        double d = tow - e.toe;
        if (d > GPS_HALF_WEEK_SECONDS)
            d -= GPS_WEEK_SECONDS;
        else if (d < -GPS_HALF_WEEK_SECONDS)
            d += GPS_WEEK_SECONDS;
        if (std::fabs(d) < bestDiff) {
            bestDiff = std::fabs(d);
            best = &e;
        }
    }
    return best;
}

} // namespace

// ---------------------------------------------------------------------------
// EvaluationMetric
// ---------------------------------------------------------------------------

std::array<double, 4> EvaluationMetric::eval(const double* pos, const double* ref)
{
    // Horizontal and height errors come from the geodetic coordinates, while the last two returned
    // values are taken from the local east-north-up offset. Just the first two enter the running
    // sums that mse reads.
    double llaPos[3], llaRef[3], enu[3];
    xyz2lla(pos, llaPos);
    xyz2lla(ref, llaRef);
    const double horizontal = lldistm(llaPos, llaRef, nullptr);
    const double height = llaPos[2] - llaRef[2];
    xyz2enu(pos, ref, enu);
    ++m_samples;
    m_sumSqHorizontal += horizontal * horizontal;
    m_sumSqHeight += height * height;
    return { horizontal, height, enu[0], enu[1] };
}

std::array<double, 4> EvaluationMetric::eval(const vec3_t<double>& pos, const vec3_t<double>& ref)
{
    const double p[3] = { pos.x, pos.y, pos.z }, r[3] = { ref.x, ref.y, ref.z };
    return eval(p, r);
}

std::array<double, 4> EvaluationMetric::eval(const vec3_t<double>& pos)
{
    // Measures against the reference stored in the metric itself, which is separate from the
    // m_referencePosition of the positioning classes.
    const double p[3] = { pos.x, pos.y, pos.z };
    return eval(p, m_reference);
}

std::array<double, 4> EvaluationMetric::mse() const
{
    // Without samples the division below would give NaN, so zeros are returned with a message.
    if (m_samples == 0) {
        std::cerr << "EvaluationMetric::mse: m_samples=0" << std::endl;
        return { 0, 0, 0, 0 };
    }
    const double m = static_cast<double>(m_samples);
    // These are root mean squares in metres, not squared values: horizontal errors of 3 m and 4 m
    // give sqrt((9 + 16) / 2), about 3.54 m. The two zeros just fill the four-element shape shared
    // with eval.
    return { std::sqrt(m_sumSqHorizontal / m), std::sqrt(m_sumSqHeight / m), 0, 0 };
}

// ---------------------------------------------------------------------------
// SinglePointPositioning
// ---------------------------------------------------------------------------

SinglePointPositioning::SinglePointPositioning(SMODE mode)
    : m_mode(mode)
{
}

// Setting a reference does more than enable the statistics: solveObservations then also rejects
// observations that disagree with it. Passing three zeros switches both off again.
void SinglePointPositioning::setReferencePosition(const double* xyz)
{
    std::copy(xyz, xyz + 3, m_referencePosition);
}

void SinglePointPositioning::setReferencePosition(const vec3_t<double>& xyz)
{
    const double p[3] = { xyz.x, xyz.y, xyz.z };
    setReferencePosition(p);
}

// Counts the leading entries up to the first one below the lowest legal index, so a shorter list
// needs a terminator such as -1. The list 4, 0, 7, -1 counts 3 when zero-based, but 1 when
// one-based because the 0 already ends it. A full list of MAXSAT entries needs no terminator.
int SinglePointPositioning::numberOfSatellites(const int* list, bool zeroBased)
{
    const int lowest = zeroBased ? 0 : 1;
    int n = 0;
    while (n < MAXSAT && list[n] >= lowest)
        ++n;
    return n;
}

bool SinglePointPositioning::referenceSet() const
{
    return positionSet(m_referencePosition);
}

// Gathers pseudoranges from the epoch's observations and satellite data from its svnav list, joins
// them by satellite index and hands the arrays to solveObservations. Returns 1 with the position
// stored, or 0 with the previous one left in place.
int SinglePointPositioning::solve(const _gps_data* epoch)
{
    int ids[MAXOBS];
    double P[MAXOBS], sat[MAXOBS][3], clk[MAXOBS], trop[MAXOBS], iono[MAXOBS];
    int n = 0;
    if (m_mode == SMODE_C1 || m_mode == SMODE_IFLC) {
        // The count comes from the epoch record, so it is clamped to the array size before it is
        // used as a loop bound.
        const int count = std::min(std::max(epoch->obs.count, 0), MAXOBS);
        for (int k = 0; k < count; ++k) {
            const gnss_obs_t& o = epoch->obs.data[k];
            if (!validSat(o.sat)) continue;
            ids[n] = o.sat;
            P[n] = m_mode == SMODE_C1 ? o.sig[0].P : ionosphereFree(o.sig[0].P, o.sig[1].P);
            ++n;
        }
    }
    // Three coordinates and the clock make four unknowns, so at least four observations are
    // needed. A mode other than the two above gathers nothing and also ends here.
    if (n <= 3) {
        std::cout << "SinglePointPositioning::solve : numStats<4 (" << n << ")" << std::endl;
        return 0;
    }

    // Satellite values per satellite index from the epoch's list.
    double svPos[MAXSAT][3], svClk[MAXSAT], svTrop[MAXSAT], svIono[MAXSAT];
    // A satellite that is observed but absent from the svnav list keeps NaN in its values, which
    // is how solveObservations recognises and drops it.
    std::fill(&svPos[0][0], &svPos[0][0] + 3 * MAXSAT, NaN);
    std::fill(svClk, svClk + MAXSAT, NaN);
    std::fill(svTrop, svTrop + MAXSAT, NaN);
    std::fill(svIono, svIono + MAXSAT, NaN);
    const int nsv = std::min(std::max(epoch->svnav.count, 0), MAXSVNAV);
    for (int i = 0; i < nsv; ++i) {
        const gnss_svnav_t& s = epoch->svnav.data[i];
        if (!validSat(s.sat)) continue;
        // If the list names a satellite twice, the later entry overwrites the earlier one.
        svPos[s.sat][0] = s.x;
        svPos[s.sat][1] = s.y;
        svPos[s.sat][2] = s.z;
        svClk[s.sat] = s.clk;
        svTrop[s.sat] = s.trop;
        svIono[s.sat] = s.iono;
    }
    for (int k = 0; k < n; ++k) {
        for (int j = 0; j < 3; ++j)
            sat[k][j] = svPos[ids[k]][j];
        clk[k] = svClk[ids[k]];
        trop[k] = svTrop[ids[k]];
        iono[k] = svIono[ids[k]];
    }
    return solveObservations(n, ids, P, sat, clk, trop, iono);
}

// Works on tables indexed by satellite rather than on an epoch record. The id lists say which
// entries to use and must end with a negative value unless they are full.
int SinglePointPositioning::solve(const int* ids, const double* C1, const double* satTable,
    const double* trop, const double* iono, const int* idsL2, const double* P2)
{
    int id[MAXSAT];
    double P[MAXSAT], sat[MAXSAT][3], clk[MAXSAT], tr[MAXSAT], io[MAXSAT];
    int n = 0;
    if (m_mode == SMODE_C1) {
        const int count = numberOfSatellites(ids, true);
        for (int l = 0; l < count; ++l) {
            if (!validSat(ids[l])) continue;
            id[n] = ids[l];
            P[n++] = C1[ids[l]];
        }
    } else if (m_mode == SMODE_IFLC) {
        const int* satnoL2 = idsL2;
        const double* pseudoRangeL2 = P2;
        // clang-format off
        QASSERT(satnoL2!=nullptr && pseudoRangeL2!=nullptr);
        // clang-format on
        const int count = std::min(numberOfSatellites(ids, true), numberOfSatellites(idsL2, true));
        for (int l = 0; l < count; ++l) {
            if (!validSat(ids[l]) || !validSat(idsL2[l])) continue;
            id[n] = idsL2[l];
            P[n++] = ionosphereFree(C1[ids[l]], P2[idsL2[l]]);
        }
    }
    if (n <= 3) {
        std::cout << "SinglePointPositioning::solve : numStats<4 (" << n << ")" << std::endl;
        return 0;
    }
    for (int k = 0; k < n; ++k) {
        // The table has three leading values before the first satellite, then x, y, z and clock
        // for each one. Index 2 therefore starts at 4 * 2 + 3 = 11 and has its clock at 14.
        const double* row = satTable + 4 * id[k] + 3;
        for (int j = 0; j < 3; ++j)
            sat[k][j] = row[j];
        clk[k] = row[3];
        tr[k] = trop[id[k]];
        io[k] = iono[id[k]];
    }
    return solveObservations(n, id, P, sat, clk, tr, io);
}

// Common end of the two solves that bring satellite positions with them. It filters the
// observations, corrects the pseudoranges, tests them against a reference if there is one, and
// then iterates. The arrays belong to the caller and are compacted in place, and the members
// change just on success.
int SinglePointPositioning::solveObservations(
    int n, int* ids, double* P, double (*sat)[3], double* clk, double* trop, double* iono)
{
    Observations obs { n, ids, P, sat, clk, trop, iono };

    // Satellites without a clock cannot be used: kept, they would make the
    // solution NaN.
    int noClock = 0;
    // Counted before anything is removed, so that the message can still report the number of
    // observations that came in.
    for (int k = 0; k < obs.n; ++k)
        if (!isvalid(clk[k])) ++noClock;
    if (obs.n - noClock <= 3) {
        std::cout << "SinglePointPositioning::solve : numStats<4 (" << obs.n << ")(after applying clock..)"
                  << std::endl;
        return 0;
    }
    obs.retain([&](int k) { return isvalid(clk[k]); });

    obs.retain([&](int k) { return isvalid(iono[k]); });
    if (obs.n == 0) {
        std::cout << "SinglePointPositioning::solve : numStats<4(" << obs.n << ")" << std::endl;
        return 0;
    }
    // Without a position, a pseudorange or a troposphere value the
    // observation has no model.
    obs.retain([&](int k) {
        return isvalid(sat[k][0]) && isvalid(sat[k][1]) && isvalid(sat[k][2]) && isvalid(P[k])
            && isvalid(trop[k]);
    });
    if (obs.n <= 3) {
        std::cout << "SinglePointPositioning::solve : numStats<4(" << obs.n << ")" << std::endl;
        return 0;
    }

    // Corrected pseudoranges and, against a known reference, the outlier test
    // (independent of the iterate, so made once). The pre-fit value
    // P' - |reference - satellite| holds the receiver clock offset, which
    // real receivers let grow to a millisecond (300 km); the value is taken
    // relative to the median over the epoch, the clock seen from the
    // reference.
    double Pc[MAXSAT];
    // The satellite clock is added and the delays are subtracted, all in metres, which leaves the
    // geometric range plus the receiver clock offset.
    for (int k = 0; k < obs.n; ++k)
        Pc[k] = P[k] + clk[k] - trop[k] - iono[k];
    if (referenceSet()) {
        double prefit[MAXSAT];
        for (int k = 0; k < obs.n; ++k)
            prefit[k] = Pc[k] - distance(m_referencePosition, sat[k]);
        // The median is used because one bad value hardly moves it. With pre-fit values 300000,
        // 300010, 300020, 300030 and 300100 it is 300020, so the last is 80 m off and dropped,
        // while the other four lie within 20 m and are just enough to solve.
        const double clock = median(prefit, obs.n);
        obs.retain([&](int k) { return std::fabs(prefit[k] - clock) <= OUTLIER_LIMIT; });
        // retain has moved P, clk, trop and iono but not Pc, so Pc is computed again to match the
        // new order. Without this the ranges would be paired with the wrong satellites.
        for (int k = 0; k < obs.n; ++k)
            Pc[k] = P[k] + clk[k] - trop[k] - iono[k];
        if (obs.n < 4) {
            std::cout << "SinglePointPositioning::solve : numStats<4 (" << obs.n
                      << ")( after removing outliers)" << std::endl;
            return 0;
        }
    }

    // Starts at the Earth's centre, so no approximate position is needed. The satellites are far
    // from there, which keeps rho away from zero in the first pass.
    double state[4] = { 0, 0, 0, 0 };
    double H[4 * MAXSAT], v[MAXSAT];
    const int count = obs.n;
    auto model = [&](const double* x, double* h, double* res) {
        for (int k = 0; k < count; ++k) {
            const double rho = distance(x, sat[k]);
            // The derivative of the range by the receiver position is the unit vector from
            // satellite to receiver. The clock is kept in metres, so its derivative in the fourth
            // column is 1.
            for (int j = 0; j < 3; ++j)
                h[4 * k + j] = (x[j] - sat[k][j]) / rho;
            h[4 * k + 3] = 1.0;
            res[k] = Pc[k] - (rho + x[3]);
        }
    };
    // A failed inversion and a non-finite state are treated alike, and both are caught before any
    // member is written.
    if (!iterate(state, count, H, v, model, inverse4) || !std::isfinite(state[0]) || !std::isfinite(state[1])
        || !std::isfinite(state[2]) || !std::isfinite(state[3])) {
        std::cout << "SinglePointPositioning::solve : singular geometry" << std::endl;
        return 0;
    }
    std::copy(state, state + 3, m_position);
    m_clock = state[3];
    xyz2lla(m_position, m_lla);
    evaluate(m_metric, m_position, m_referencePosition);
    return 1;
}

// Computes satellite positions and clocks from broadcast ephemerides instead of taking them from
// the caller. C1 and P2 are indexed by satellite index, not by place in ids. This path makes no
// outlier test against the reference and adds no sample to m_metric.
int SinglePointPositioning::solve(
    const _grawtime& time, const int* ids, const double* C1, const double* P2, const _gnss_ephemeris_db& db)
{
    const int n = numberOfSatellites(ids, true);
    if (m_mode == SMODE_IFLC) {
        const double* pseudoRangeL2 = P2;
        // clang-format off
        QASSERT(pseudoRangeL2!=nullptr);
        // clang-format on
    }
    if (n <= 3) {
        std::cout << "SinglePointPositioning::solve : numStats<4 (" << n << ")" << std::endl;
        return 0;
    }
    // A mode without pseudoranges has no solution.
    if (m_mode != SMODE_C1 && m_mode != SMODE_IFLC) return 0;

    const _gnss_ephemeris* eph[MAXSAT];
    double P[MAXSAT];
    int m = 0;
    for (int l = 0; l < n; ++l) {
        const int idx = ids[l];
        const _gnss_ephemeris* e = nearestToe(db, idx, time.tow);
        const double p = m_mode == SMODE_C1 ? C1[idx] : ionosphereFree(C1[idx], P2[idx]);
        // Satellites without an ephemeris or a pseudorange are dropped.
        if (!e || !isvalid(p)) continue;
        eph[m] = e;
        P[m++] = p;
    }
    if (m < 4) {
        std::cout << "SinglePointPositioning::solve : numSats<4 (" << m << ")" << std::endl;
        return 0;
    }
    double Pc[MAXSAT];
    // The satellite clock is evaluated near the transmission time, the receive time less the
    // travel time: a pseudorange of 21000 km takes about 0.07 s.
    for (int k = 0; k < m; ++k)
        Pc[k] = P[k] + svcbeph(time.tow - P[k] / C, *eph[k]);

    double state[4] = { 0, 0, 0, 0 };
    double H[4 * MAXSAT], v[MAXSAT];
    auto model = [&](const double* x, double* h, double* res) {
        for (int k = 0; k < m; ++k) {
            // Signal travel time, and the transmission time: the receiver's
            // time of week less the whole corrected pseudorange, so that a
            // receiver clock offset does not move the satellite along its
            // orbit (1 ms is about 4 m).
            const double tau = (Pc[k] - x[3]) / C;
            double sat[3];
            svpeph(time.tow - Pc[k] / C, *eph[k], tau, sat);
            const double rho = distance(x, sat);
            for (int j = 0; j < 3; ++j)
                h[4 * k + j] = (x[j] - sat[j]) / rho;
            h[4 * k + 3] = 1.0;
            res[k] = Pc[k] - (rho + x[3]);
        }
    };
    auto inverse = [](double* N, double* out) {
        la::inv(N, 4, out, 'd');
        return true; // a singular matrix gives NaN, caught below
    };
    iterate(state, m, H, v, model, inverse);
    if (!isvalid(state[0])) return 0;
    std::copy(state, state + 3, m_position);
    m_clock = state[3];
    xyz2lla(m_position, m_lla);
    return 1;
}

// Turns the epoch into the id list and per-satellite tables that the ephemeris solve expects. If a
// satellite is observed twice, both list entries read the values of the later observation.
int SinglePointPositioning::solve(const _gps_data& epoch, const _gnss_ephemeris_db& db)
{
    int ids[MAXSAT];
    double C1[MAXSAT], P2[MAXSAT];
    std::fill(C1, C1 + MAXSAT, NaN);
    std::fill(P2, P2 + MAXSAT, NaN);
    int n = 0;
    const int count = std::min(std::max(epoch.obs.count, 0), MAXOBS);
    for (int k = 0; k < count && n < MAXSAT; ++k) {
        const gnss_obs_t& o = epoch.obs.data[k];
        if (!validSat(o.sat)) continue;
        ids[n++] = o.sat;
        C1[o.sat] = o.sig[0].P;
        P2[o.sat] = o.sig[1].P;
    }
    // Ends the list for numberOfSatellites, which would otherwise go on into uninitialised
    // entries.
    if (n < MAXSAT) ids[n] = -1;
    const _grawtime t { epoch.week, epoch.tow };
    return solve(t, ids, C1, P2, db);
}

int SinglePointPositioning::solve(const _gps_blob& blob, const _gnss_ephemeris_db& db)
{
    int ids[MAXSAT];
    int n = 0;
    const int count = std::min(std::max(blob.nsv, 0), MAXSAT);
    // The blob numbers satellites from 1 and the solver from 0, so prn 5 becomes index 4. Numbers
    // outside the range are skipped.
    for (int k = 0; k < count; ++k)
        if (validSat(blob.prn[k] - 1)) ids[n++] = blob.prn[k] - 1;
    if (n < MAXSAT) ids[n] = -1;
    // Converting a NaN or infinite value to int is undefined, hence the fallback to 0. The
    // ephemeris solve called below uses just the time of week, so the fallback does not change its
    // result.
    const int week = std::isfinite(blob.week) ? static_cast<int>(blob.week) : 0;
    const _grawtime t { week, blob.tow };
    return solve(t, ids, blob.C1, blob.P2, db);
}

// ---------------------------------------------------------------------------
// SingleDifferencePositioning
// ---------------------------------------------------------------------------

SingleDifferencePositioning::SingleDifferencePositioning(bool solveOnAdd)
    : m_solveOnAdd(solveOnAdd)
{
}

void SingleDifferencePositioning::setReferencePosition(const double* xyz)
{
    std::copy(xyz, xyz + 3, m_referencePosition);
}

void SingleDifferencePositioning::setReferencePosition(const vec3_t<double>& xyz)
{
    const double p[3] = { xyz.x, xyz.y, xyz.z };
    setReferencePosition(p);
}

// Stores a copy of the epoch and does not try to solve. A reference epoch that arrives after its
// rover epoch waits for the next addRoverBuffer with solving enabled, or for a direct trySolve.
int SingleDifferencePositioning::addRSBuffer(const _gps_data* epoch)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_rsBuffer.push_back(*epoch);
    return 1;
}

int SingleDifferencePositioning::addRoverBuffer(const _gps_data* epoch)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_roverBuffer.push_back(*epoch);
    // trySolve locks the same mutex again, which works because it is recursive. The lock taken
    // here is held until the solve returns, so other threads adding epochs wait meanwhile. The
    // result is that of the solve, or 1 when the epoch was just stored.
    return m_solveOnAdd ? trySolve() : 1;
}

// Pairs the front epochs of the two buffers by exactly equal time of week and solves for the pair.
// Epochs must have been added in time order. At most one pair is taken per call.
int SingleDifferencePositioning::trySolve()
{
    _gps_data rs, rover;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_rsBuffer.empty() || m_roverBuffer.empty()) return 0;
        const double tRs = m_rsBuffer.front().tow;
        const double tRv = m_roverBuffer.front().tow;
        if (tRs != tRv) {
            std::cout << "SingleDifferencePositioning::trySolve:: time not matched" << std::endl;
            std::cout << "  rs first tow: " << tRs << "  rv first tow: " << tRv << std::endl;
            // The buffer with the older front drops its epochs before the
            // other front's time; without an epoch at exactly that time it
            // waits for more.
            const double later = std::max(tRs, tRv);
            std::deque<_gps_data>& older = tRs > tRv ? m_roverBuffer : m_rsBuffer;
            // The last entry is the newest, so if even that is too old the whole buffer can go.
            // With the reference front at 100 and rover epochs 98 and 99, both rover epochs are
            // dropped; with 98, 99 and 100, the first two go and 100 is paired.
            if (later > older.back().tow) {
                older.clear();
                return 0;
            }
            while (!older.empty() && older.front().tow < later)
                older.pop_front();
            if (older.empty() || older.front().tow != later) return 0;
        }
        // Copied out and removed under the lock, so the work below does not depend on the buffers.
        // The pair is used up even when the solve then fails.
        rs = m_rsBuffer.front();
        rover = m_roverBuffer.front();
        m_rsBuffer.pop_front();
        m_roverBuffer.pop_front();
    }
    _gps_data* epochs[2] = { &rs, &rover };
    const int common = common1epoch(epochs, 2);
    if (common <= 3) {
        std::cerr << "too small common sv = " << common << std::endl;
        return 0;
    }
    return solve(&rover, &rs);
}

// Subtracts the reference station's pre-fit values from the rover's, satellite by satellite, so
// that errors common to both receivers cancel. Returns 1 with the position stored, or 0 with the
// previous one left in place.
int SingleDifferencePositioning::solve(const _gps_data* rover, const _gps_data* rs)
{
    // Satellite entries of an epoch's list by satellite index.
    auto findSat = [](const _gps_data* e, int sat) -> const gnss_svnav_t* {
        const int count = std::min(std::max(e->svnav.count, 0), MAXSVNAV);
        for (int i = 0; i < count; ++i)
            if (e->svnav.data[i].sat == sat) return &e->svnav.data[i];
        return nullptr;
    };
    auto findObs = [](const _gps_data* e, int sat) -> const gnss_obs_t* {
        const int count = std::min(std::max(e->obs.count, 0), MAXOBS);
        for (int i = 0; i < count; ++i)
            if (e->obs.data[i].sat == sat) return &e->obs.data[i];
        return nullptr;
    };
    auto fail = []() {
        std::cout << "SingleDifferencePositioning::solve : numStats<4" << std::endl;
        return 0;
    };

    const int n = std::min(std::max(rover->obs.count, 0), MAXOBS);
    if (n <= 3) return fail();
    double Prv[MAXOBS], Prs[MAXOBS], satRv[MAXOBS][3], satRs[MAXOBS][3];
    // The flags drive the messages and cover each rover observation, while the two counters feed
    // the test after the loop. A satellite absent from a list counts as having neither clock nor
    // position.
    bool rvClkNaN = false, rsClkNaN = false, rvPosNaN = false, rsPosNaN = false;
    int noRvClock = 0, noRvPos = 0, m = 0;
    for (int k = 0; k < n; ++k) {
        const gnss_obs_t& o = rover->obs.data[k];
        const gnss_svnav_t* sv = findSat(rover, o.sat);
        const gnss_obs_t* ro = findObs(rs, o.sat);
        const gnss_svnav_t* rsv = findSat(rs, o.sat);
        const bool rvClk = sv && isvalid(sv->clk);
        const bool rsClk = rsv && isvalid(rsv->clk);
        const bool rvPos = sv && isvalid(sv->x) && isvalid(sv->y) && isvalid(sv->z);
        const bool rsPos = rsv && isvalid(rsv->x) && isvalid(rsv->y) && isvalid(rsv->z);
        rvClkNaN |= !rvClk;
        rsClkNaN |= !rsClk;
        rvPosNaN |= !rvPos;
        rsPosNaN |= !rsPos;
        noRvClock += !rvClk;
        noRvPos += !rvPos;
        // The clocks cancel; an observation needs both satellite positions
        // and both pseudoranges.
        if (!rvPos || !rsPos || !ro || !isvalid(o.sig[0].P) || !isvalid(ro->sig[0].P)) continue;
        Prv[m] = o.sig[0].P;
        Prs[m] = ro->sig[0].P;
        satRv[m][0] = sv->x;
        satRv[m][1] = sv->y;
        satRv[m][2] = sv->z;
        satRs[m][0] = rsv->x;
        satRs[m][1] = rsv->y;
        satRs[m][2] = rsv->z;
        ++m;
    }
    if (rvClkNaN) std::cout << "rv clk nan" << std::endl;
    if (rsClkNaN) std::cout << "rs clk nan" << std::endl;
    if (rvPosNaN) std::cout << "rv pos nan" << std::endl;
    if (rsPosNaN) std::cout << "rs pos nan" << std::endl;
    // Three separate conditions must hold. The rover clocks do not enter the equations, yet at
    // least four observations must have one: with 8 observations and 5 of them without a clock, 3
    // remain and the solve fails.
    if (n - noRvClock <= 3 || n - noRvPos <= 3 || m <= 3) return fail();

    // The station does not move during the iteration, so its ranges are computed once. They rely
    // on rs->pos holding the station's coordinates, and an error there carries over into the rover
    // position.
    double rhoRs[MAXOBS];
    for (int k = 0; k < m; ++k)
        rhoRs[k] = distance(rs->pos, satRs[k]);
    // The station is used as the starting point, so the iteration begins close to the answer when
    // the rover is nearby.
    double state[4] = { rs->pos[0], rs->pos[1], rs->pos[2], 0 };
    double H[4 * MAXOBS], v[MAXOBS];
    auto model = [&](const double* x, double* h, double* res) {
        for (int k = 0; k < m; ++k) {
            const double rho = distance(x, satRv[k]);
            for (int j = 0; j < 3; ++j)
                h[4 * k + j] = (x[j] - satRv[k][j]) / rho;
            h[4 * k + 3] = 1.0;
            // x[3] is the rover clock offset minus the station's, in metres. If the rover's
            // pre-fit value is 120 m and the station's is 20 m, the difference of 100 m is left
            // for the clock and the position correction to explain.
            res[k] = (Prv[k] - rho) - (Prs[k] - rhoRs[k]) - x[3];
        }
    };
    if (!iterate(state, m, H, v, model, inverse4) || !std::isfinite(state[0]) || !std::isfinite(state[1])
        || !std::isfinite(state[2]) || !std::isfinite(state[3]))
        return fail();
    std::copy(state, state + 3, m_position);
    m_clock = state[3];
    xyz2lla(m_position, m_lla);
    evaluate(m_metric, m_position, m_referencePosition);
    return 1;
}

} // namespace v1
} // namespace pnt
