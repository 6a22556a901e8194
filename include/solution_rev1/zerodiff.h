// Zero-difference observation model of the legacy engine and its weighted
// least-squares solution.
//
// ZeroDifferencer turns one observation epoch, the correction epoch at the
// user and the single-point results of the same epoch into four undifferenced
// observations per satellite (C1 code, P2 code, L1 phase, L2 phase, all in
// metres): the screened satellites, the pivot satellite, observed minus
// computed with the corrections applied, the design matrix with a description
// of every state (statekinds.h) and the weights. The ionosphere is not
// estimated: the correction's slant value is applied. The receiver phase
// biases absorb the pivot's ambiguities, so ambiguities are states only for
// the other satellites. NEQSolver solves that model by weighted least squares.
//
// Single-threaded: one ZeroDifferencer and one NEQSolver belong to one solver
// and run on its solving thread.
#pragma once

#include "gnssdef.h"
#include "quorra/ndarray.h"
#include "solution_rev1/pntspp.h"
#include "solution_rev1/statekinds.h"
#include "solution_rev4/pnt.h"

namespace pnt {
namespace v1 {

// GPS carrier wavelengths (m): c / 1575.42 MHz and c / 1227.60 MHz.
constexpr double LAMBDA_L1 = 299792458.0 / 1.57542e9;
constexpr double LAMBDA_L2 = 299792458.0 / 1.2276e9;

class ZeroDifferencer {
public:
    static constexpr int NRCV = 7; // receiver states: x, y, z, clock, code bias, two phase biases

    struct results_t {
        ndarray<double> H; // 4n x N design matrix, blocks C1, P2, L1, L2 in m_prn order
        ndarray<double> z; // 4n x 1 observed minus computed, m
        ndarray<double> weights; // 1 x 4n
        ndarray<double> R; // 1 x 4n variances, 1 / weight
        ndarray<int> stateVectorDescription; // N x 6 {index, kind, 0, PRN, index in m_prn, 0}
        int stateIndex[NRCV] = { 0, 1, 2, 3, 4, 5, 6 }; // rows of the receiver states
        ndarray<int> ambiguityStates; // 1 x 2(n-1): rows of the L1, then the L2 ambiguities
    };

    // Parameters, set by the owner before the first epoch. The values here
    // are the GPS wavelengths, the ionosphere factors of a slant value given
    // as L1 delay in metres, and the tuning of a typical configuration.
    double m_lambdaL1 = LAMBDA_L1; // m
    double m_lambdaL2 = LAMBDA_L2; // m
    double m_ionoFactorL1 = 1.0; // slant value to L1 delay
    double m_ionoFactorL2 = (LAMBDA_L2 / LAMBDA_L1) * (LAMBDA_L2 / LAMBDA_L1); // (f1 / f2)^2
    double m_elevationMask = 15.0; // degrees; used only when strictly above
    double m_sigmaCode = 0.3; // m at the zenith
    double m_sigmaPhase = 0.003; // m at the zenith
    int m_weightOption = 1; // 0 to 3, see calculateWeights
    double m_pivotElevationMask = 25.0; // degrees; a later pivot must be strictly above
    unsigned m_pivotMinEpochs = 1; // a later pivot must have been tracked in more epochs

    // Per-epoch state.
    double m_lastTime = 0; // continuous GPS seconds of the previous epoch, 0 before the first
    const _gps_blob* m_gpsBlob = nullptr; // inputs of the current epoch, not owned
    const _ssr_blob* m_ssrBlob = nullptr;
    const PNTSPPSolver::results_t* m_sppResults = nullptr;
    int m_nsv = 0; // screened satellites
    int m_prn[MAXGPS] = {}; // their PRNs, ascending after process; 0 beyond m_nsv
    unsigned m_trackCount[MAXGPS] = {}; // consecutive epochs each PRN was screened in, index PRN - 1
    results_t m_results;

    // Epoch form. A gap of more than 60 s since the previous epoch (or a first
    // epoch) restarts the tracking counts; then the array form with the
    // blob's arrays and the correction's radial orbit. With pm, its pivotPRN
    // and secondPRN are the pivot and candidate and the chosen pivot is
    // written back into pivotPRN. Returns the pivot PRN; below 1 when no
    // pivot could be chosen (the model is then not built).
    int process(const _gps_blob* gps, const _ssr_blob* ssr, const PNTSPPSolver::results_t* spp,
        PivotManager::results_t* pm = nullptr);

    // Array form on per-PRN arrays (index PRN - 1); reads the single-point
    // results and the corrections stored by the epoch form. Fills m_results
    // and returns the pivot PRN, or a value below 1 (0, or -1 when no later
    // pivot qualifies). An epoch of 32 or more input satellites is refused
    // with one line and 0.
    int process(int nsv, const int* prn, const double* C1, const double* P2, const double* L1,
        const double* L2, const double* ssrRadial, int pivot, int candidate);

    // Keeps, in input order, the PRNs whose four observations, corrections,
    // single-point terms and elevation are all numbers, with the elevation
    // strictly above m_elevationMask.
    void screenObservations(int nsv, const int* prn, const double* C1, const double* P2, const double* L1,
        const double* L2, const double* ssrRadial);

    // With pivot and candidate both given: pivot when screened, else the
    // candidate (counts untouched). Otherwise updates the tracking counts and
    // returns the highest screened PRN (lower PRN on ties): on a first epoch
    // any, later one strictly above m_pivotElevationMask and tracked in more
    // than m_pivotMinEpochs epochs; 0 (first epoch) or -1 when none.
    int selectPivotPRN(int pivot, int candidate);

    // Orbit, clock, phase-bias and ionosphere corrections of the four blocks
    // of z (4 m_nsv values), in place.
    void applySSRCorrection(double* z);

    // Selection matrix (n x n-1) and the ascending non-pivot indices into
    // index (n - 1 values); pivotIndex -1 gives the n x n identity and 0..n-1.
    void calculateC(int pivotIndex, ndarray<double>& selection, int* index);

    // Weights of the 4 m_nsv rows for the option (s = sine of the elevation):
    // 0: 1/sigma^2; 1: s^2/sigma^2; 2: s^4/sigma^2; 3: s^4/sigma^2 on code and
    // s^2/sigma^2 on phase rows. Another option is a programming error.
    void calculateWeights(double* weights, int option);

    // H, the state description, stateIndex and ambiguityStates for the pivot.
    void calculateH(int pivotPRN);

private:
    ndarray<double> m_selection; // n x n-1
};

// Weighted least-squares solution of one zero-difference model.
class NEQSolver {
public:
    ndarray<double> x; // N x 1 state
    ndarray<double> Q; // N x N covariance

    // x = (H' W H)^-1 H' W z and Q = (H' W H)^-1 with W = diag(weights); every
    // product skips the zeros of H. False, with one line, when the normal
    // matrix cannot be inverted: x and Q are then NaN and the epoch must not
    // be used.
    bool process(const ZeroDifferencer::results_t* zd);

private:
    ndarray<double> m_A; // N x m, H' W
    ndarray<double> m_N; // N x N normal matrix
    ndarray<double> m_b; // N x 1
};

} // namespace v1
} // namespace pnt
