// Position estimator of the legacy engine: carries the Kalman-filter state
// from one epoch to the next across changes of the satellite set and of the
// pivot satellite, runs the filter on the epoch's zero-difference model and
// fixes the single-difference ambiguities with LAMBDA (full fixing with the
// ratio test, then partial fixing).
//
// State layout (statekinds.h): the invariant states (position, clock, code
// bias) lead, then the L1 and L2 receiver phase biases, then the L1 block and
// the L2 block of single-difference ambiguities N(s) - N(pivot), one per
// non-pivot satellite in ascending PRN order. The pivot's own ambiguity is
// absorbed by the receiver phase bias of the same frequency.
//
// Transition matrices hold only 0, +1 and -1 and are applied by signs
// (mmvsign, quadsign) instead of general products.
//
// Single-threaded: an estimator runs on its owner's solving thread; the
// resolver and the numeric routines keep scratch buffers, so two estimators
// must not run on two threads at once.
#pragma once

#include <vector>

#include "quorra/lambda/lambda.h"
#include "quorra/ndarray.h"
#include "solution_rev1/cycleslip.h"
#include "solution_rev1/kalman.h"
#include "solution_rev1/zerodiff.h"

namespace pnt {
namespace v1 {

// y = S x by signs: x[j] is added where S(i, j) is true or positive and
// subtracted where it is negative (the magnitude is ignored). y must hold one
// element per row of S, x one per column; the transposed flag of S is honoured.
template <typename S> void mmvsign(const ndarray<S>& s, const ndarray<double>& x, ndarray<double>& y);

// out = S Q S' by signs. S and Q must not be flagged transposed; out must be
// (rows of S) x (rows of S) already.
template <typename S> void quadsign(const ndarray<S>& s, const ndarray<double>& Q, ndarray<double>& out);

class PositionEstimator {
public:
    struct options_t {
        KalmanFilter::_system_params tau; // correlation time per group, s (infinity: no decay)
        KalmanFilter::_system_params sigma; // process-noise standard deviation per group
    };

    struct results_t {
        const KalmanFilter* filterState = nullptr; // the filter: updated m_x, m_P and the prediction
        ndarray<double> xfix; // n x 1 fixed state, all NaN when nothing was fixed
        int status = 0; // 0 float only, 1 full fixing (ratio test), 2 partial fixing
        int transitionCase = 0; // -1 first epoch or restart, 3, 2, 1, 0 (see prepare)
    };

    options_t m_options {};
    const NEQSolver* m_resultNEQ = nullptr; // the epoch's normal-equation solution (x, Q), not owned
    const ZeroDifferencer::results_t* m_resultZD = nullptr; // the epoch's model, not owned
    results_t m_results;
    KalmanFilter m_kalmanFilter;
    Lambda m_lambda;
    ndarray<double> m_ahat; // float ambiguities of the epoch (then float minus fixed)
    ndarray<double> m_Qahat; // their covariance (then the P(b, a) block)
    ndarray<int> m_prevStateVectorDescription; // the previous epoch's state description
    int m_prevPivotPRN = -1; // the previous epoch's pivot
    bool m_initialized = false; // false until the first epoch has been prepared

    // Default tuning into m_options and the filter. Does not set filterState.
    void init();
    // Copies the options, configures the filter and sets filterState.
    void configure(const options_t& options);

    // One estimation epoch: prior by prepare, filter update and prediction,
    // full then partial ambiguity fixing, bookkeeping for the next epoch. An
    // epoch whose observed-minus-computed vector holds a NaN is refused
    // (status 0, xfix NaN, filter and previous description unchanged).
    // detector may be null.
    void process(const ZeroDifferencer::results_t* zd, const NEQSolver* neq, int pivotPRN,
        const CycleSlipDetector* detector, double dt);

    // xfix from the resolver's best candidate: x_b - P_ba P_aa^-1 (ahat - acheck)
    // for the other states, acheck for the ambiguities.
    void calculateFixedSolution(const Lambda::results_t* results);

    // Prior state x (n x 1) and covariance P (n x n) of this epoch in the
    // order of m_resultZD's description; sets transitionCase:
    // -1 first epoch (or a restart: the new pivot had no previous ambiguity),
    // 3 same satellites and pivot, 2 same satellites with a new pivot,
    // 1 other satellites with the same pivot, 0 both changed. States without
    // predecessor start from the normal equations (value, four times their
    // covariance block, no covariance with other states); so do the
    // ambiguities of slipped satellites, unless the pivot slipped.
    void prepare(int pivotPRN, ndarray<double>& x, ndarray<double>& P, const CycleSlipDetector* detector);

    // Pivot transition matrix from the previous description (columns) to the
    // current one (rows) for the new pivot; mode 1 same satellites, 2
    // different satellites. The masked form works on the selected rows only.
    template <typename V> void calculatePTM(ndarray<V>& T, int pivotPRN, V a, V b, char mode);
    template <typename V>
    void calculatePTM(ndarray<V>& T, int pivotPRN, V a, V b, const ndarray<bool>& previousRows,
        const ndarray<bool>& currentRows, char mode);

    // Selection matrix (target rows x source rows) with true where a target
    // state continues a source state (columns 1 to 3 equal); added marks
    // target states without predecessor, kept the source states that continue.
    // Returns false. The short form maps the previous to the current description.
    template <typename V> bool calculateUTM(ndarray<V>& U, ndarray<bool>& added, ndarray<bool>& kept);
    template <typename V>
    bool calculateUTM(const ndarray<int>& to, const ndarray<int>& from, ndarray<V>& U, ndarray<bool>& added,
        ndarray<bool>& kept);

private:
    // Builds the satellite list (ascending distinct PRNs and the pivot).
    static int satelliteList(const ndarray<int>& desc, int pivot, int* list);
    // x[i] = xN[i] for the flagged states, their block 4 QN and no
    // covariance with the other states.
    void initialiseFromNEQ(const std::vector<char>& flags, ndarray<double>& x, ndarray<double>& P) const;
};

} // namespace v1
} // namespace pnt
