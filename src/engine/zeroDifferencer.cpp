// Zero-difference PPP-RTK observation model of one epoch and its weighted
// least-squares solution through the normal equations.
#include "engine/zeroDifferencer.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include "gnss/frames.h"
#include "quorra/assert.h"
#include "quorra/la/inv.h"
#include "quorra/la/pinv.h"
#include "quorra/ndarray.h"

namespace pnt {
namespace v2 {

namespace {

constexpr double DEG2RAD = 3.14159265358979323846 / 180.0;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr int RECEIVER_STATES = 7; // position x, y, z, clock, P2 code bias, L1 and L2 phase biases
// This order fixes state columns 0 to 6. The posIndex, clockIndex, dcbIndex and phaseBiasIndex
// members used in calculateH must agree with it, or the state description would name the wrong
// columns.
constexpr int RECEIVER_KINDS[RECEIVER_STATES]
    = { STATE_RCVPOSX, STATE_RCVPOSY, STATE_RCVPOSZ, STATE_RCVCLK, STATE_RCVDCB, STATE_RCVPHASEBIAS_L1,
          STATE_RCVPHASEBIAS_L2 };
constexpr int DEFAULT_WEIGHT_OPTION = 2; // sin^4 elevation on every row

// Wraps std::isfinite, whose overloads keep its bare name from being passed to std::all_of.
bool finite(double v) { return std::isfinite(v); }

} // namespace

// ---------------------------------------------------------------------------
// ZeroDifferencer
// ---------------------------------------------------------------------------

int ZeroDifferencer::process(const pnt::_gps_blob& gps, const pnt::_ssr_blob& ssr, const PNTSPPSolver::results_t& spp)
{
    // Only the addresses are kept, so the three inputs must outlive this call: the steps below and
    // a later calculateDOP read the single-point results through the pointer.
    m_gpsBlob = &gps;
    m_ssrBlob = &ssr;
    m_sppResults = &spp;
    return process(gps.nsv, gps.prn, gps.C1, gps.P2, gps.L1, gps.L2, ssr.radial);
}

int ZeroDifferencer::process(int nsv, const int* prn, const double* C1, const double* P2, const double* L1,
    const double* L2, const double* radial)
{
    QASSERT(m_sppResults && m_ssrBlob);
    screenObservations(nsv, prn, C1, P2, L1, L2, radial);
    // selectPivotPRN searches this list with binary_search, which needs it sorted. The order also
    // fixes which row of each block belongs to which satellite.
    std::sort(m_prn, m_prn + m_nsv);
    const int pivot = selectPivotPRN();
    // Covers both 0 (no satellite) and -1 (none qualifies as pivot). The matrices have not been
    // rebuilt at this point and the track history is not carried forward, so a caller must check
    // the result before using m_results.
    if (pivot < 1) return -1;

    const int n = m_nsv;
    const PNTSPPSolver::results_t& spp = *m_sppResults;
    results_t& r = m_results;
    // Five blocks of n rows: C1, P2, L1, L2 and the ionosphere constraints. With n = 8, the L2 row
    // of satellite i is 24 + i and its constraint row is 32 + i.
    r.z.reset(5 * n, 1);
    for (int i = 0; i < n; ++i) {
        const int s = m_prn[i] - 1;
        // The modelled part common to all four observations, in metres. Only the hydrostatic delay
        // is in it; the wet part is removed in applySSRCorrection.
        const double M = spp.range[s] + spp.relativisticDelay[s] + spp.hydrostaticDelay[s] - spp.satClock[s]
            + spp.rcvPCV[s];
        const double a1 = spp.rcvPCOL1[s] - spp.satPCOL1[s];
        const double a2 = spp.rcvPCOL2[s] - spp.satPCOL2[s];
        r.z[i] = C1[s] - M - a1;
        r.z[n + i] = P2[s] - M - a2;
        // Phases must arrive in metres, since a range is subtracted from them; only the wind-up is
        // in cycles and needs the wavelength.
        r.z[2 * n + i] = L1[s] - M - a1 - m_lambdaL1 * spp.windupEpoch[s];
        r.z[3 * n + i] = L2[s] - M - a2 - m_lambdaL2 * spp.windupEpoch[s];
    }
    applySSRCorrection(r.z);
    // Must come before calculateIonoConstraints, which writes into the H and ionoIndex sized here.
    calculateH(pivot);

    r.W.reset(5 * n, 1);
    calculateWeights(r.W, m_weightOption);
    calculateIonoConstraints();
    r.R.reset(5 * n, 1);
    // Runs after both weight steps: calculateWeights fills rows 0 to 4n - 1 and the constraints
    // fill the last n.
    for (int k = 0; k < 5 * n; ++k)
        r.R[k] = 1.0 / r.W[k];

    if (la::rank(r.H.m_array, r.H.m_m, r.H.m_n) < r.H.m_n)
        std::cout << "ZeroDifferencer::process: Augmented H matrix rank problem occured... estimation process "
                     "cannot be executed"
                  << std::endl;

    r.nsv = n;
    // Committed only once a pivot is found. With m_updateHistory off, a further call starts from
    // the same counts, so an epoch can be processed again without being counted twice.
    if (m_updateHistory) std::copy(r.trackCount, r.trackCount + MAXGPS, m_prevTrackCount);
    return pivot;
}

void ZeroDifferencer::screenObservations(int nsv, const int* prn, const double* C1, const double* P2,
    const double* L1, const double* L2, const double* radial)
{
    QASSERT(nsv<MAXGPS);
    const PNTSPPSolver::results_t& spp = *m_sppResults;
    const pnt::_ssr_blob& ssr = *m_ssrBlob;
    m_nsv = 0;
    std::fill(m_prn, m_prn + MAXGPS, 0);
    for (int k = 0; k < nsv; ++k) {
        const int p = prn[k];
        if (p < 1 || p > MAXGPS) continue;
        // Observations, corrections and single-point results are all indexed by PRN - 1; k is only
        // the place in the PRN list.
        const int s = p - 1;
        // Elevations are stored in degrees with 360 added to a negative
        // angle: only (mask, 90] is above the mask.
        const double el = spp.elevation[s];
        // An elevation of -5 degrees is stored as 355 and would pass the mask without the upper
        // bound. Written as a negated test, the condition also drops a NaN elevation.
        if (!(el > m_elevationMask && el <= 90.0)) continue;
        // Every value the satellite's rows use must be a number: one NaN in z
        // would spoil this filter epoch and, through the state, every later one.
        const double used[] = { C1[s], P2[s], L1[s], L2[s], radial[s], ssr.along[s], ssr.cross[s], ssr.clock[s],
            ssr.phaseBiasL1[s], ssr.phaseBiasL2[s], ssr.stec[s], ssr.zwd, spp.range[s], spp.relativisticDelay[s],
            spp.hydrostaticDelay[s], spp.satClock[s], spp.rcvPCV[s], spp.rcvPCOL1[s], spp.rcvPCOL2[s],
            spp.satPCOL1[s], spp.satPCOL2[s], spp.windupEpoch[s], spp.wetMapping[s], spp.orbitProjection[s][0],
            spp.orbitProjection[s][1], spp.orbitProjection[s][2], spp.lineOfSight[s][0], spp.lineOfSight[s][1],
            spp.lineOfSight[s][2] };
        // ssr.zwd is shared by the whole epoch, so if it is not finite every satellite is dropped
        // here and process returns -1.
        if (!std::all_of(std::begin(used), std::end(used), finite)) continue;
        // A PRN listed twice counts once.
        if (std::find(m_prn, m_prn + m_nsv, p) != m_prn + m_nsv) continue;
        m_prn[m_nsv++] = p;
    }
}

int ZeroDifferencer::selectPivotPRN()
{
    int* count = m_results.trackCount;
    std::copy(m_prevTrackCount, m_prevTrackCount + MAXGPS, count);
    // Taken before the counts are raised; afterwards any screened satellite would look like
    // history, and a first epoch would have to meet the pivot thresholds.
    const bool history = std::any_of(count, count + MAXGPS, [](int c) { return c != 0; });
    for (int p = 1; p <= MAXGPS; ++p) {
        const bool screened = std::binary_search(m_prn, m_prn + m_nsv, p);
        // A single missed epoch restarts the count: 12 becomes 13 when the satellite is screened
        // in and 0 when it is not.
        count[p - 1] = screened ? count[p - 1] + 1 : 0;
    }

    const double* el = m_sppResults->elevation;
    int best = -1;
    for (int i = 0; i < m_nsv; ++i) {
        const int p = m_prn[i];
        // Both limits are strict: with m_pivotMinCount at 5, a count of 5 is refused and 6
        // accepted. Without history, the highest satellite is taken whatever its elevation.
        if (history && !(el[p - 1] > m_pivotElevation && count[p - 1] > m_pivotMinCount)) continue;
        // The strict comparison leaves the lowest PRN as pivot when elevations are equal.
        if (best < 0 || el[p - 1] > el[best - 1]) best = p;
    }
    if (!history) return best < 0 ? 0 : best; // no satellite: no pivot, no message
    if (best < 0) std::cerr << "There is no pivot satellite satisfying pivot requirement" << std::endl;
    return best;
}

void ZeroDifferencer::applySSRCorrection(ndarray<double>& v)
{
    const int n = m_nsv;
    const PNTSPPSolver::results_t& spp = *m_sppResults;
    const pnt::_ssr_blob& ssr = *m_ssrBlob;
    // For terms that do not depend on frequency and so shift code and phase alike, in metres. The
    // constraint block is not touched.
    auto allFour = [&](int i, double d) {
        for (int b = 0; b < 4; ++b)
            v[b * n + i] += d;
    };
    // Orbit: the range change of the radial, along- and cross-track correction.
    for (int i = 0; i < n; ++i) {
        const int s = m_prn[i] - 1;
        const double* f = spp.orbitProjection[s];
        allFour(i, -(f[0] * ssr.radial[s] + f[1] * ssr.along[s] + f[2] * ssr.cross[s]));
    }
    // Satellite clock.
    for (int i = 0; i < n; ++i)
        allFour(i, ssr.clock[m_prn[i] - 1]);
    // Satellite phase biases (cycles).
    for (int i = 0; i < n; ++i) {
        const int s = m_prn[i] - 1;
        v[2 * n + i] += m_lambdaL1 * ssr.phaseBiasL1[s];
        v[3 * n + i] += m_lambdaL2 * ssr.phaseBiasL2[s];
    }
    // Slant ionosphere (L1 m): delays the code, advances the phase.
    for (int i = 0; i < n; ++i) {
        const double I = ssr.stec[m_prn[i] - 1];
        // With m_ionoFactorL1 at 1 and I = 2 m, C1 loses 2 m and L1 gains 2 m. What remains is
        // estimated by the ionosphere states, which calculateIonoConstraints holds near zero.
        v[i] -= m_ionoFactorL1 * I;
        v[n + i] -= m_ionoFactorL2 * I;
        v[2 * n + i] += m_ionoFactorL1 * I;
        v[3 * n + i] += m_ionoFactorL2 * I;
    }
    // Wet troposphere.
    for (int i = 0; i < n; ++i)
        allFour(i, -spp.wetMapping[m_prn[i] - 1] * ssr.zwd);
}

// Builds the matrix that spreads the ambiguity columns over the satellites. With n = 4 and pivot
// position 1, nonPivot becomes 0, 2, 3 and row 1 of S stays zero; a negative position gives the
// identity. Only the ones are written, so reset has to leave zeros.
void ZeroDifferencer::calculateC(int pivotPosition, ndarray<double>& S, int* nonPivot)
{
    const int n = m_nsv;
    if (pivotPosition < 0) {
        S.reset(n, n);
        for (int j = 0; j < n; ++j) {
            S(j, j) = 1;
            nonPivot[j] = j;
        }
        return;
    }
    S.reset(n, n - 1);
    int m = 0;
    for (int j = 0; j < n; ++j) {
        if (j == pivotPosition) continue;
        S(j, m) = 1;
        nonPivot[m++] = j;
    }
}

void ZeroDifferencer::calculateWeights(ndarray<double>& w, int option)
{
    if (option < 0 || option > 3) {
        // Weights of 0 would make every variance infinite and the epoch useless.
        if (option != m_reportedWeightOption) {
            std::cerr << "ZeroDifferencer::calculateWeights: weight option " << option << " unknown; option "
                      << DEFAULT_WEIGHT_OPTION << " used" << std::endl;
            m_reportedWeightOption = option;
        }
        option = DEFAULT_WEIGHT_OPTION;
    }
    const int n = m_nsv;
    const double wc = 1.0 / (m_sigmaCode * m_sigmaCode);
    const double wp = 1.0 / (m_sigmaPhase * m_sigmaPhase);
    for (int i = 0; i < n; ++i) {
        const double s = std::sin(m_sppResults->elevation[m_prn[i] - 1] * DEG2RAD);
        const double s2 = s * s, s4 = s2 * s2;
        // Indexed by option: 0 ignores elevation, 1 uses sin^2, 2 uses sin^4, and 3 uses sin^4 for
        // code but sin^2 for phase. At 30 degrees the factors are 0.25 and 0.0625.
        const double code[] = { wc, wc * s2, wc * s4, wc * s4 };
        const double phase[] = { wp, wp * s2, wp * s4, wp * s2 };
        w[i] = w[n + i] = code[option];
        w[2 * n + i] = w[3 * n + i] = phase[option];
    }
}

void ZeroDifferencer::calculateIonoConstraints()
{
    const int n = m_nsv;
    results_t& r = m_results;
    const double v = m_ionoConstraintSigma * m_ionoConstraintSigma;
    for (int i = 0; i < n; ++i) {
        const double s = std::sin(m_sppResults->elevation[m_prn[i] - 1] * DEG2RAD);
        const int row = 4 * n + i;
        r.z[row] = 0;
        // Each constraint is a pseudo-observation of zero residual ionosphere with standard
        // deviation m_ionoConstraintSigma / sin(elevation). At 30 degrees the weight is 0.25 / v,
        // so the allowed deviation doubles.
        r.W[row] = s * s / v;
        double* h = r.H.data(row, 0);
        std::fill(h, h + r.H.m_n, 0.0);
        h[r.ionoIndex[0] + i] = 1;
    }
}

void ZeroDifferencer::calculateH(int pivotPRN)
{
    const int n = m_nsv;
    // 7 receiver states, n ionosphere states and 2(n - 1) ambiguities. For n = 8 that makes 29
    // columns: 0 to 6 receiver, 7 to 14 ionosphere, 15 to 21 L1 and 22 to 28 L2 ambiguities.
    const int N = 3 * n + 5;
    const PNTSPPSolver::results_t& spp = *m_sppResults;
    results_t& r = m_results;

    ndarray<int>& d = r.stateVectorDescription;
    d.reset(N, 6);
    d.fill(-1);
    for (int k = 0; k < N; ++k) {
        d(k, 0) = k;
        d(k, 5) = 0;
    }
    auto describe = [&](int k, int kind, int prn, int position) {
        d(k, 1) = kind;
        d(k, 2) = 0;
        d(k, 3) = prn;
        d(k, 4) = position;
    };
    for (int k = 0; k < RECEIVER_STATES; ++k)
        describe(k, RECEIVER_KINDS[k], 0, 0);

    ndarray<double>& H = r.H;
    H.reset(5 * n, N);
    r.ionoIndex.reset(n, 1);
    for (int i = 0; i < n; ++i) {
        const int s = m_prn[i] - 1;
        const int iono = RECEIVER_STATES + i;
        r.ionoIndex[i] = iono;
        describe(iono, STATE_IONO, m_prn[i], i);
        const double ionoScale[4] = { m_ionoFactorL1, m_ionoFactorL2, -m_ionoFactorL1, -m_ionoFactorL2 };
        for (int b = 0; b < 4; ++b) {
            const int row = b * n + i;
            for (int c = 0; c < 3; ++c)
                H(row, r.posIndex[c]) = -spp.lineOfSight[s][c];
            H(row, r.clockIndex) = 1;
            H(row, iono) = ionoScale[b];
        }
        // Only P2 carries the code bias, so the clock state takes up whatever receiver delay C1
        // has.
        H(n + i, r.dcbIndex) = 1;
        H(2 * n + i, r.phaseBiasIndex[0]) = m_lambdaL1;
        H(3 * n + i, r.phaseBiasIndex[1]) = m_lambdaL2;
    }

    // Ambiguities of the non-pivot satellites: the pivot's are held by the
    // receiver phase biases.
    const int pivotPosition = static_cast<int>(std::find(m_prn, m_prn + n, pivotPRN) - m_prn);
    QASSERT(pivotPosition < n);
    int nonPivot[MAXGPS];
    calculateC(pivotPosition, m_C, nonPivot);
    const int firstL1 = RECEIVER_STATES + n, firstL2 = firstL1 + (n - 1);
    r.ambiguityIndex.reset(2 * (n - 1), 1);
    for (int m = 0; m < n - 1; ++m) {
        const int j = nonPivot[m];
        r.ambiguityIndex[m] = firstL1 + m;
        r.ambiguityIndex[n - 1 + m] = firstL2 + m;
        // The description stores j, the satellite's place in m_prn, and not the ambiguity number
        // m; the two differ for satellites after the pivot.
        describe(firstL1 + m, STATE_AMBIGUITY_L1, m_prn[j], j);
        describe(firstL2 + m, STATE_AMBIGUITY_L2, m_prn[j], j);
        for (int row = 0; row < n; ++row) {
            const double sel = m_C(row, m);
            if (sel == 0) continue;
            H(2 * n + row, firstL1 + m) = m_lambdaL1 * sel;
            H(3 * n + row, firstL2 + m) = m_lambdaL2 * sel;
        }
    }
}

void ZeroDifferencer::calculateDOP()
{
    results_t& r = m_results;
    const int n = m_nsv;
    r.gdop = r.pdop = r.tdop = r.hdop = r.vdop = 0;
    if (n == 0) return;
    if (n < 4) {
        // Too few satellites for a position and a clock.
        r.gdop = r.pdop = r.tdop = r.hdop = r.vdop = NaN;
        return;
    }
    // The code rows of the screened satellites (block 0 of H and its
    // weights), formed from their geometry so that an epoch without a pivot
    // still describes its own satellites.
    const PNTSPPSolver::results_t& spp = *m_sppResults;
    double G[MAXGPS * 4];
    for (int i = 0; i < n; ++i) {
        const double* los = spp.lineOfSight[m_prn[i] - 1];
        for (int c = 0; c < 3; ++c)
            G[i * 4 + c] = -los[c];
        G[i * 4 + 3] = 1;
    }
    // Sized for four blocks because calculateWeights writes all of them, although only the first n
    // code weights are used below.
    m_dopWeights.reset(4 * n, 1);
    calculateWeights(m_dopWeights, m_weightOption);

    double A[16], Q[16];
    matquad(G, n, 4, A);
    if (la::inv(A, 4, Q, 'd')) {
        // The diagonal of the 4 x 4 inverse sits at 0, 5, 10 and 15: x, y, z and clock. These
        // three values come from unweighted geometry.
        r.gdop = std::sqrt(Q[0] + Q[5] + Q[10] + Q[15]);
        r.pdop = std::sqrt(Q[0] + Q[5] + Q[10]);
        r.tdop = std::sqrt(Q[15]);
    } else {
        r.gdop = r.pdop = r.tdop = NaN;
    }

    double B[16], Bi[16];
    // The weights contain 1 / m_sigmaCode^2, so hdop and vdop scale with m_sigmaCode, unlike the
    // three values above.
    matquadd(G, n, 4, m_dopWeights.m_array, B);
    if (!la::inv(B, 4, Bi, 'd')) {
        r.hdop = r.vdop = NaN;
        return;
    }
    double P[9], E[9], L[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            P[i * 3 + j] = Bi[i * 4 + j];
    ecef2enum(spp.position, E); // rows east, north, up
    matquadnt(E, 3, 3, P, L); // E P E'
    // After rotation the diagonal holds east, north and up at 0, 4 and 8.
    r.hdop = std::sqrt(L[0] + L[4]);
    r.vdop = std::sqrt(L[8]);
}

// ---------------------------------------------------------------------------
// NEQSolver
// ---------------------------------------------------------------------------

bool NEQSolver::process(const ZeroDifferencer::results_t& zd)
{
    const ndarray<double>& H = zd.H;
    const ndarray<double>& W = zd.W;
    const ndarray<double>& z = zd.z;
    // The raw arrays are handed on below without their transposed flag, so the storage must match
    // the stated shape.
    QASSERT(!H.m_transposed && !W.m_transposed && !z.m_transposed);
    QASSERT(H.size() > 0 && W.size() > 0 && z.size() > 0);
    const int m = H.m_m, N = H.m_n;
    QASSERT(W.size() == m && z.size() == m);

    x.reset(N, 1);
    Q.reset(N, N);
    m_A.reset(N, N);
    matspquadd(H.m_array, m, N, W.m_array, m_A.m_array);
    m_b.reset(N, 1);
    for (int k = 0; k < m; ++k) {
        const double* h = H.row(k);
        const double wz = W[k] * z[k];
        for (int j = 0; j < N; ++j)
            if (h[j] != 0) m_b[j] += h[j] * wz;
    }
    if (!la::inv(m_A.m_array, N, Q.m_array, 'd')) {
        std::cerr << "NEQSolver::process: normal matrix of " << N << " states cannot be inverted; no least-squares "
                  << "state" << std::endl;
        // NaN replaces the zeros left by reset, so a failed epoch cannot be mistaken for a
        // solution of zero.
        x.fill(NaN);
        Q.fill(NaN);
        return false;
    }
    matmulmv(Q.m_array, N, N, m_b.m_array, x.m_array);
    return true;
}

} // namespace v2
} // namespace pnt
