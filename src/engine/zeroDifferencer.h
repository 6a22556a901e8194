// Zero-difference PPP-RTK observation model and its least-squares solution.
//
// ZeroDifferencer turns one paired epoch (observations, state-space
// corrections at the user location, and the single-point stage's model terms
// of the same epoch) into the undifferenced model of that epoch: it screens
// the satellites, picks the pivot satellite against which the carrier-phase
// ambiguities are single-differenced, forms observed-minus-computed values of
// C1, P2, L1, L2 (metres) with the corrections applied, adds one ionosphere
// pseudo-observation per satellite, and builds the design matrix, the weights
// and the description of the state vector. NEQSolver solves the same model
// once by weighted least squares; its state and inverse normal matrix seed
// the position estimator.
//
// Row layout of H, z, W and R: five blocks of n rows (n screened satellites,
// ascending PRN): C1, P2, L1, L2, ionosphere constraint; satellite i at row i
// of each block. State vector (N = 3n + 5): position corrections x, y, z (m),
// receiver clock (m), receiver P2 code bias (m), receiver L1 and L2 phase
// biases (cycles), n slant ionosphere delays (L1 m), n - 1 L1 and n - 1 L2
// ambiguities (cycles) of the non-pivot satellites. The description has one
// row per state {state index, kind, 0, PRN, position in the PRN list, 0}
// with the kinds of solution_rev4/pnt.h.
//
// Threads: not re-entrant (the numeric library's function-static scratch is
// used); runs on the solving thread under the solver base's mutex.
#pragma once

#include "engine/pntSPPSolver.h"
#include "gnssdef.h"
#include "quorra/ndarray.h"
#include "solution_rev4/pnt.h"

namespace pnt {
namespace v2 {

class ZeroDifferencer {
public:
    // One epoch's model; arrays are owned.
    struct results_t {
        ndarray<double> H; // 5n x (3n+5) design matrix
        ndarray<double> z; // 5n x 1 observed minus computed, m
        ndarray<double> W; // 5n x 1 weight of each row
        ndarray<double> R; // 5n x 1 variance of each row, 1 / W
        ndarray<int> stateVectorDescription; // (3n+5) x 6, see above
        int posIndex[3] = {0, 1, 2};
        int clockIndex = 3;
        int dcbIndex = 4;
        int phaseBiasIndex[2] = {5, 6}; // L1, L2
        ndarray<int> ionoIndex; // n x 1: state index 7 + i of satellite i's ionosphere
        ndarray<int> ambiguityIndex; // 2(n-1) x 1: L1 ambiguity states, then L2
        int trackCount[MAXGPS] = {}; // per PRN: consecutive screened epochs, this one included
        int nsv = 0; // n of the last epoch that found a pivot
        double pdop = 0, tdop = 0, gdop = 0, hdop = 0, vdop = 0; // written by calculateDOP only
    };

    ZeroDifferencer() = default;
    ZeroDifferencer(const ZeroDifferencer&) = delete;
    ZeroDifferencer& operator=(const ZeroDifferencer&) = delete;

    // One epoch from the records; returns the pivot PRN (1..32) or -1.
    int process(const pnt::_gps_blob& gps, const pnt::_ssr_blob& ssr, const PNTSPPSolver::results_t& spp);
    // One epoch from arrays indexed PRN - 1 (metres); m_sppResults and
    // m_ssrBlob must be set. Returns the pivot PRN or -1.
    int process(int nsv, const int* prn, const double* C1, const double* P2, const double* L1,
        const double* L2, const double* radial);

    // The steps of process, in its order.
    void screenObservations(int nsv, const int* prn, const double* C1, const double* P2, const double* L1,
        const double* L2, const double* radial);
    int selectPivotPRN();
    void applySSRCorrection(ndarray<double>& v);
    // Selection matrix n x (n-1) of the non-pivot positions (identity for -1);
    // nonPivot receives the non-pivot positions, ascending.
    void calculateC(int pivotPosition, ndarray<double>& S, int* nonPivot);
    void calculateWeights(ndarray<double>& w, int option);
    void calculateIonoConstraints();
    void calculateH(int pivotPRN);
    // DOPs of the latest screened satellites into m_results (from the SPP
    // results still in place): all 0 with none, NaN with fewer than four.
    void calculateDOP();

    // Settings (the solver's values; the configuration may overwrite some).
    double m_lambdaL1 = 0.190293672798365; // L1 wavelength, m
    double m_lambdaL2 = 0.244210213424568; // L2 wavelength, m
    double m_ionoFactorL1 = 1.0; // ionosphere scale of L1
    double m_ionoFactorL2 = 1.64694444444444; // ionosphere scale of L2, f1^2 / f2^2
    double m_elevationMask = 15.0; // screening mask, deg
    double m_sigmaCode = 0.3; // m
    double m_sigmaPhase = 0.003; // m
    double m_ionoConstraintSigma = 0.02; // ionosphere pseudo-observation sigma at zenith, m
    int m_weightOption = 2; // 0..3
    double m_pivotElevation = 25.0; // deg
    int m_pivotMinCount = 1; // a pivot's track count must exceed this

    // Inputs of the running epoch (valid during process).
    const pnt::_gps_blob* m_gpsBlob = nullptr;
    const pnt::_ssr_blob* m_ssrBlob = nullptr;
    const PNTSPPSolver::results_t* m_sppResults = nullptr;

    int m_nsv = 0; // screened count n
    int m_prn[MAXGPS] = {}; // screened PRNs, ascending after sorting
    bool m_updateHistory = true; // process commits the track counts itself
    int m_prevTrackCount[MAXGPS] = {}; // per PRN, of the last committed epoch
    results_t m_results;

private:
    ndarray<double> m_C; // selection matrix of the non-pivot satellites
    ndarray<double> m_dopWeights; // code weights of calculateDOP
    int m_reportedWeightOption = 0; // the unknown weight option last reported (0 is known: none yet)
};

// Weighted least-squares solution of a zero-difference model.
struct NEQResults {
    ndarray<double> x; // N x 1 state
    ndarray<double> Q; // N x N inverse normal matrix
};

class NEQSolver : public NEQResults {
public:
    using results_t = NEQResults;

    // Normal equations over the non-zero entries of H. False, with one
    // message, when the normal matrix cannot be inverted (x and Q then hold
    // NaN and must not seed an estimation).
    bool process(const ZeroDifferencer::results_t& zd);

private:
    ndarray<double> m_A; // normal matrix H' diag(W) H
    ndarray<double> m_b; // H' diag(W) z
};

} // namespace v2
} // namespace pnt
