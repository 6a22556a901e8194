// Zero-difference observation model of the legacy engine (screening, pivot,
// observed minus computed, corrections, design matrix, weights) and its
// normal-equation solution.
#include "solution_rev1/zerodiff.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include "gnss/gpstime.h"
#include "quorra/la/inv.h"

namespace pnt {
namespace v1 {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double PI = 3.14159265358979323846;
constexpr double D2R = PI / 180.0;
constexpr double MAX_EPOCH_GAP = 60.0; // s: a longer gap restarts the tracking counts

// PRNs start at 1 and the per-satellite arrays at 0. This range is what keeps every prn - 1 index
// inside them.
bool validPRN(int prn)
{
    return prn >= 1 && prn <= MAXGPS;
}

// Elevation in degrees with the single-point solver's below-horizon wrap
// (360 + elevation) undone.
double elevationOf(const PNTSPPSolver::results_t& spp, int prn)
{
    // For example, 355 is read as -5, which would otherwise pass the elevation mask and win the
    // pivot choice.
    const double el = spp.elevation[prn - 1];
    return el > 180.0 ? el - 360.0 : el;
}

// Model term M = range + relativistic delay + slant hydrostatic delay -
// satellite clock + antenna correction of one PRN.
double modelTerm(const PNTSPPSolver::results_t& spp, int prn)
{
    const int q = prn - 1;
    return spp.range[q] + spp.relativisticDelay[q] + spp.slantHydrostaticDelay[q] - spp.satClock[q]
        + spp.antennaCorrection[q];
}

} // namespace

// ---------------------------------------------------------------------------
// ZeroDifferencer
// ---------------------------------------------------------------------------

int ZeroDifferencer::process(const _gps_blob* gps, const _ssr_blob* ssr, const PNTSPPSolver::results_t* spp,
    PivotManager::results_t* pm)
{
    QASSERT(gps && ssr && spp);
    m_gpsBlob = gps;
    m_ssrBlob = ssr;
    m_sppResults = spp;
    // Must come before the cast below, since converting a NaN week to int is undefined. On this
    // return pm and the tracking counts stay untouched.
    if (!std::isfinite(gps->week) || !std::isfinite(gps->tow)) {
        std::cout << "ZeroDifferencer::process :: invalid epoch time" << std::endl;
        return 0;
    }
    const double t = gpstime2seconds(static_cast<int>(gps->week), gps->tow);
    // Cleared counts make selectPivotPRN() treat the epoch as a first one, so a pivot can be
    // chosen at once instead of after m_pivotMinEpochs. A gap of exactly 60 s still keeps the
    // counts.
    if (t > m_lastTime + MAX_EPOCH_GAP) {
        std::fill(m_trackCount, m_trackCount + MAXGPS, 0u);
        if (m_lastTime > 0)
            std::cout << "ZeroDifferencer::process :: too large difference in the time (" << t - m_lastTime
                      << ")" << std::endl;
    }
    m_lastTime = t;
    // Zeros, also used when there is no pivot manager, make selectPivotPRN() choose by elevation
    // and tracking count.
    const int pivot = pm ? pm->pivotPRN : 0;
    const int candidate = pm ? pm->secondPRN : 0;
    const int chosen
        = process(gps->nsv, gps->prn, gps->C1, gps->P2, gps->L1, gps->L2, ssr->radial, pivot, candidate);
    if (pm) pm->pivotPRN = chosen;
    return chosen;
}

// The observation arrays are indexed by PRN - 1, while prn lists the nsv satellites of the epoch.
// Returns the pivot PRN, or a value below 1 when there is none; m_results then still holds what an
// earlier call left, so check the return before using it.
int ZeroDifferencer::process(int nsv, const int* prn, const double* C1, const double* P2, const double* L1,
    const double* L2, const double* ssrRadial, int pivot, int candidate)
{
    QASSERT(m_sppResults && m_ssrBlob);
    if (nsv >= MAXGPS) {
        std::cout << "ZeroDifferencer::process :: too many satellites (" << nsv << ")" << std::endl;
        return 0;
    }
    screenObservations(nsv, prn, C1, P2, L1, L2, ssrRadial);
    // This order fixes the row of each satellite in z, H and the weights, and lets the lower PRN
    // win a tie for pivot.
    std::sort(m_prn, m_prn + m_nsv);
    const int pivotPRN = selectPivotPRN(pivot, candidate);
    if (pivotPRN < 1) return pivotPRN;

    // Observed minus computed: one model term per satellite for all four.
    const int n = m_nsv;
    // Four blocks of n rows: C1, P2, L1, L2. With 8 satellites, the P2 row of the third one is 8 +
    // 2 = 10. H and the weights follow the same layout.
    m_results.z.reset(4 * n, 1);
    double* z = m_results.z.m_array;
    for (int k = 0; k < n; ++k) {
        const int p = m_prn[k];
        const double M = modelTerm(*m_sppResults, p);
        z[k] = C1[p - 1] - M;
        z[n + k] = P2[p - 1] - M;
        z[2 * n + k] = L1[p - 1] - M;
        z[3 * n + k] = L2[p - 1] - M;
    }
    applySSRCorrection(z);
    calculateH(pivotPRN);

    m_results.weights.create(4 * n);
    calculateWeights(m_results.weights.m_array, m_weightOption);
    m_results.R.create(4 * n);
    // The weights are inverse variances, so R holds the diagonal of the observation covariance.
    for (int i = 0; i < 4 * n; ++i)
        m_results.R[i] = 1.0 / m_results.weights[i];
    return pivotPRN;
}

void ZeroDifferencer::screenObservations(int nsv, const int* prn, const double* C1, const double* P2,
    const double* L1, const double* L2, const double* ssrRadial)
{
    m_nsv = 0;
    std::fill(m_prn, m_prn + MAXGPS, 0);
    const PNTSPPSolver::results_t& spp = *m_sppResults;
    const _ssr_blob& ssr = *m_ssrBlob;
    for (int i = 0; i < nsv && m_nsv < MAXGPS; ++i) {
        const int p = prn[i];
        if (!validPRN(p)) continue;
        const int q = p - 1;
        if (!isvalid(C1[q]) || !isvalid(P2[q]) || !isvalid(L1[q]) || !isvalid(L2[q])) continue;
        if (!isvalid(spp.elevation[q]) || !isvalid(ssrRadial[q])) continue;
        // A satellite exactly at the mask is dropped, and the negated comparison would drop a NaN
        // elevation too.
        if (!(elevationOf(spp, p) > m_elevationMask)) continue;
        // Every other value that enters the satellite's rows must be a number
        // too: one NaN would turn the whole least-squares solution into NaN.
        bool usable = isvalid(modelTerm(spp, p)) && isvalid(ssr.along[q]) && isvalid(ssr.cross[q])
            && isvalid(ssr.clock[q]) && isvalid(ssr.phaseBiasL1[q]) && isvalid(ssr.phaseBiasL2[q])
            && isvalid(ssr.stec[q]);
        for (int j = 0; j < 3; ++j)
            usable = usable && isvalid(spp.orbitProjection[q][j]) && isvalid(spp.los[q][j]);
        if (!usable) continue;
        m_prn[m_nsv++] = p;
    }
}

int ZeroDifferencer::selectPivotPRN(int pivot, int candidate)
{
    const PNTSPPSolver::results_t& spp = *m_sppResults;
    auto screened = [this](int p) { return std::find(m_prn, m_prn + m_nsv, p) != m_prn + m_nsv; };
    // With both PRNs given, the caller's pivot is kept while it passes screening and the candidate
    // replaces it otherwise. The tracking counts are neither read nor advanced here.
    if (pivot > 0 && candidate > 0) return screened(pivot) ? pivot : candidate;

    // Has to be evaluated before the loop below, which raises the counts of the screened
    // satellites.
    const bool firstEpoch
        = std::all_of(m_trackCount, m_trackCount + MAXGPS, [](unsigned c) { return c == 0; });
    // Counts consecutive epochs: one epoch without the satellite puts it back to 0.
    for (int p = 1; p <= MAXGPS; ++p)
        m_trackCount[p - 1] = screened(p) ? m_trackCount[p - 1] + 1 : 0;

    // With no satellite to choose, the result is 0 in a first epoch and -1 later, when none is
    // high enough and tracked long enough.
    int best = firstEpoch ? 0 : -1;
    double bestElevation = -std::numeric_limits<double>::infinity();
    for (int k = 0; k < m_nsv; ++k) { // ascending PRNs: the lower wins a tie
        const int p = m_prn[k];
        const double el = elevationOf(spp, p);
        // The count already includes this epoch and must exceed the minimum: with m_pivotMinEpochs
        // at 10, a satellite qualifies in its 11th consecutive epoch.
        if (!firstEpoch && !(el > m_pivotElevationMask && m_trackCount[p - 1] > m_pivotMinEpochs)) continue;
        if (el > bestElevation) {
            bestElevation = el;
            best = p;
        }
    }
    return best;
}

void ZeroDifferencer::applySSRCorrection(double* z)
{
    const PNTSPPSolver::results_t& spp = *m_sppResults;
    const _ssr_blob& ssr = *m_ssrBlob;
    const int n = m_nsv;
    for (int k = 0; k < n; ++k) {
        const int q = m_prn[k] - 1;
        const double* a = spp.orbitProjection[q];
        // Projects the radial, along-track and cross-track corrections onto one distance, which is
        // the same for all four observations of the satellite.
        const double orbit = a[0] * ssr.radial[q] + a[1] * ssr.along[q] + a[2] * ssr.cross[q];
        for (int b = 0; b < 4; ++b)
            z[b * n + k] -= orbit;
        for (int b = 0; b < 4; ++b)
            z[b * n + k] += ssr.clock[q];
        // Only the phase rows carry these biases; the wavelength turns them from cycles into the
        // length unit of z.
        z[2 * n + k] += ssr.phaseBiasL1[q] * m_lambdaL1;
        z[3 * n + k] += ssr.phaseBiasL2[q] * m_lambdaL2;
        const double I = ssr.stec[q];
        z[k] -= m_ionoFactorL1 * I;
        z[n + k] -= m_ionoFactorL2 * I;
        z[2 * n + k] += m_ionoFactorL1 * I;
        z[3 * n + k] += m_ionoFactorL2 * I;
    }
}

// Builds an identity matrix without the pivot's column; index maps each remaining column to its
// satellite. For n = 4 and pivotIndex 1, index becomes 0, 2, 3 and the ones stand at (0,0), (2,1)
// and (3,2), leaving row 1 zero. A negative pivotIndex keeps all n columns, so index then needs n
// entries.
void ZeroDifferencer::calculateC(int pivotIndex, ndarray<double>& selection, int* index)
{
    const int n = m_nsv;
    if (pivotIndex < 0) {
        selection.reset(n, n);
        for (int j = 0; j < n; ++j) {
            selection(j, j) = 1.0;
            index[j] = j;
        }
        return;
    }
    selection.reset(n, n - 1);
    int a = 0;
    for (int j = 0; j < n; ++j) {
        if (j == pivotIndex) continue;
        selection(j, a) = 1.0;
        index[a++] = j;
    }
}

void ZeroDifferencer::calculateWeights(double* weights, int option)
{
    // clang-format off
    QASSERT(option>=0 && option<=3);
    // clang-format on
    const int n = m_nsv;
    const double wc = 1.0 / (m_sigmaCode * m_sigmaCode);
    const double wp = 1.0 / (m_sigmaPhase * m_sigmaPhase);
    for (int k = 0; k < n; ++k) {
        // At 30 degrees s2 is 0.25 and s4 is 0.0625. With option 3 and a code sigma of 0.5, the
        // code weight is 4 * 0.0625 = 0.25.
        const double s = std::sin(elevationOf(*m_sppResults, m_prn[k]) * D2R);
        const double s2 = s * s, s4 = s2 * s2;
        double code = 1.0, phase = 1.0;
        switch (option) {
        case 0:
            break;
        case 1:
            code = phase = s2;
            break;
        case 2:
            code = phase = s4;
            break;
        default:
            code = s4;
            phase = s2;
            break;
        }
        weights[k] = weights[n + k] = code * wc;
        weights[2 * n + k] = weights[3 * n + k] = phase * wp;
    }
}

void ZeroDifferencer::calculateH(int pivotPRN)
{
    const int n = m_nsv;
    // Seven receiver states plus n - 1 ambiguities per frequency: 8 satellites give 7 + 14 = 21
    // columns.
    const int N = 2 * n + 5;
    results_t& r = m_results;
    ndarray<int>& desc = r.stateVectorDescription;
    desc.reset(N, STATE_DESC_COLS);
    desc.fill(-1);
    for (int i = 0; i < N; ++i) {
        desc(i, 0) = i;
        desc(i, 5) = 0;
    }
    ndarray<double>& H = r.H;
    H.reset(4 * n, N);

    const int receiverKinds[NRCV] = { STATE_RCVPOSX, STATE_RCVPOSY, STATE_RCVPOSZ, STATE_RCVCLK, STATE_RCVDCB,
        STATE_RCVPHASEBIAS_L1, STATE_RCVPHASEBIAS_L2 };
    for (int s = 0; s < NRCV; ++s) {
        desc(s, 1) = receiverKinds[s];
        desc(s, 2) = desc(s, 3) = desc(s, 4) = 0;
        r.stateIndex[s] = s;
    }
    for (int k = 0; k < n; ++k) {
        const double* los = m_sppResults->los[m_prn[k] - 1];
        for (int b = 0; b < 4; ++b) {
            for (int j = 0; j < 3; ++j)
                H(b * n + k, j) = -los[j];
            // The clock shifts all four observations alike. The columns after it are narrower: 4
            // touches P2 only, 5 the L1 phase and 6 the L2 phase.
            H(b * n + k, 3) = 1.0;
        }
        H(n + k, 4) = 1.0;
        H(2 * n + k, 5) = m_lambdaL1;
        H(3 * n + k, 6) = m_lambdaL2;
    }

    // A pivot missing from the screened list would give n here, which the assertion stops before
    // calculateC() uses it.
    const int pivotIndex = static_cast<int>(std::find(m_prn, m_prn + n, pivotPRN) - m_prn);
    QASSERT(pivotIndex<n);
    int nonPivot[MAXGPS];
    calculateC(pivotIndex, m_selection, nonPivot);
    r.ambiguityStates.create(2 * (n - 1));
    const int kinds[2] = { STATE_AMBIGUITY_L1, STATE_AMBIGUITY_L2 };
    const double lambda[2] = { m_lambdaL1, m_lambdaL2 };
    for (int f = 0; f < 2; ++f) {
        for (int a = 0; a < n - 1; ++a) {
            // The L1 ambiguities come first, then L2. With n = 8, f = 1 and a = 2 the state is 7 +
            // 7 + 2 = 16.
            const int row = NRCV + f * (n - 1) + a;
            desc(row, 1) = kinds[f];
            desc(row, 2) = 0;
            desc(row, 3) = m_prn[nonPivot[a]];
            desc(row, 4) = nonPivot[a];
            r.ambiguityStates[f * (n - 1) + a] = row;
            // The pivot's phase rows get no ambiguity, so the others are relative to it. With a
            // column for every satellite, their sum would equal the phase bias column and the
            // normal matrix would be singular.
            for (int j = 0; j < n; ++j)
                H((2 + f) * n + j, row) = lambda[f] * m_selection(j, a);
        }
    }
}

// ---------------------------------------------------------------------------
// NEQSolver
// ---------------------------------------------------------------------------

bool NEQSolver::process(const ZeroDifferencer::results_t* zd)
{
    QASSERT(zd);
    const ndarray<double>& H = zd->H;
    const int m = H.m_m, N = H.m_n;
    QASSERT(zd->weights.m_size>=m && zd->z.m_size>=m);
    const double* h = H.m_array;
    const double* w = zd->weights.m_array;
    const double* z = zd->z.m_array;
    // Both are sized and cleared for every call, because the number of states changes with the
    // satellites.
    x.reset(N, 1);
    Q.reset(N, N);

    // A = H' W, skipping the zeros of H (a zero stays exactly 0 whatever the weight).
    m_A.reset(N, m);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < N; ++j)
            if (h[i * N + j] != 0) m_A.m_array[j * m + i] = h[i * N + j] * w[i];

    // Normal matrix A H and right-hand side H' W z.
    m_N.reset(N, N);
    m_b.reset(N, 1);
    for (int i = 0; i < m; ++i) {
        const double* hi = h + i * N;
        for (int a = 0; a < N; ++a) {
            // Most entries of H are zero, each phase row touching at most one ambiguity, so
            // skipping them saves most of the work.
            if (hi[a] == 0) continue;
            const double aw = m_A.m_array[a * m + i];
            m_b[a] += aw * z[i];
            for (int c = 0; c < N; ++c)
                if (hi[c] != 0) m_N.m_array[a * N + c] += aw * hi[c];
        }
    }

    // With the H of ZeroDifferencer, each phase frequency brings n rows and n unknowns of its own,
    // so position and clock rest on the code rows. Fewer than four satellites therefore leave the
    // matrix singular.
    bool ok = la::inv(m_N.m_array, N, Q.m_array, 'd');
    for (int i = 0; i < N; ++i) {
        double s = 0;
        for (int j = 0; j < N; ++j)
            s += Q.m_array[i * N + j] * m_b[j];
        x[i] = s;
        // Also catches an inverse that was reported as good but gives an infinite or NaN state.
        ok = ok && std::isfinite(s);
    }
    if (!ok) {
        std::cout << "NEQSolver::process: the normal matrix is singular" << std::endl;
        // Overwrites partial results, so that a caller ignoring the false return gets NaN rather
        // than plausible numbers.
        x.fill(NaN);
        Q.fill(NaN);
    }
    return ok;
}

} // namespace v1
} // namespace pnt
