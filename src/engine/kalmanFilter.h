// Kalman filter of the PPP-RTK state vector.
//
// Every state follows a first-order Gauss-Markov process whose correlation
// time tau and process-noise sigma depend only on the state's kind (column 1
// of the state-vector description): phi = exp(-dt / tau) (0 for tau 0, 1 for
// an infinite tau), q = sigma^2 (not scaled by dt). The measurement update
// forms the gain through the upper Cholesky factor of the innovation
// covariance and updates the covariance in Joseph form.
//
// Threads: not re-entrant (the numeric library's function-static scratch is
// used); runs on the solving thread under the solver base's mutex.
#pragma once

#include <vector>

#include "quorra/ndarray.h"

namespace pnt {
namespace v2 {

class KalmanFilter {
public:
    static constexpr int GROUPS = 14; // configurable groups of state kinds
    static constexpr int KINDS = 40; // state kinds 0..39

    // One value per group (correlation times in s, or sigmas).
    typedef double _system_params[GROUPS];
    // 0: measurement update, then prediction; otherwise prediction, then update.
    using mode_t = int;

    // One epoch's inputs, referenced for the epoch (not copied).
    struct inputs_t {
        double dt = 0; // seconds since the previous filter epoch
        const ndarray<double>* H = nullptr; // m x N design matrix
        const ndarray<double>* R = nullptr; // m x 1 observation variances
        const ndarray<double>* x = nullptr; // N x 1 prior state
        const ndarray<double>* P = nullptr; // N x N prior covariance
        const ndarray<double>* z = nullptr; // m x 1 observed minus computed
        const ndarray<int>* stateVectorDescription = nullptr; // N x 6; column 1 the kind
    };

    KalmanFilter() = default;
    KalmanFilter(const KalmanFilter&) = delete;
    KalmanFilter& operator=(const KalmanFilter&) = delete;

    // Rebuilds the tau and sigma tables by kind from the group values.
    void configure(const _system_params& tau, const _system_params& sigma, mode_t mode);
    // One epoch; results in m_x, m_P, m_xPredicted, m_PPredicted,
    // m_innovation, m_residual. A failed update (z or any other input of
    // the wrong size, an innovation covariance that is not positive
    // definite) prints one message and leaves m_x, m_P and m_residual empty
    // (size 0, no buffer); in mode 0 the prediction is then empty as well.
    void process(const inputs_t* inputs);

    // Transition and noise (1 x N) of the epoch's states.
    void generate(ndarray<double>& phi, ndarray<double>& q);
    // Prediction of the chosen start state into m_xPredicted, m_PPredicted.
    void updateTime(const ndarray<double>& phi, const ndarray<double>& q);
    // Measurement update of the chosen prior into m_x, m_P.
    void updateMeasurement();

    inputs_t m_inputs;
    ndarray<double> m_x; // N x 1 updated state
    ndarray<double> m_P; // N x N updated covariance
    ndarray<double> m_innovation; // m x 1
    ndarray<double> m_residual; // m x 1 post-fit residuals
    ndarray<double> m_xPredicted; // N x 1
    ndarray<double> m_PPredicted; // N x N
    ndarray<double> m_systemTau; // 40 x 1 by kind, s; NaN = no value
    ndarray<double> m_systemSigma; // 40 x 1 by kind; NaN = no value
    ndarray<double> m_phi; // 1 x N
    ndarray<double> m_q; // 1 x N
    // Work matrices kept between epochs.
    ndarray<double> m_PHt; // P H', finally the gain K
    ndarray<double> m_S; // innovation covariance
    ndarray<double> m_U; // its upper Cholesky factor
    ndarray<double> m_KU; // half-solved gain
    ndarray<double> m_IKH; // I - K H
    ndarray<double> m_Hx; // H x
    mode_t m_mode = 0;

private:
    // Empties m_x, m_P and m_residual: the epoch has no updated state.
    void fail();

    const ndarray<double>* m_priorX = nullptr; // start of the running step
    const ndarray<double>* m_priorP = nullptr;
    ndarray<double> m_Ut; // U'
    ndarray<double> m_KRK; // K diag(R) K'
    ndarray<double> m_Hwork; // untransposed copies of transposed inputs
    ndarray<double> m_Pwork;
    std::vector<int> m_nzStart; // per row of H: first entry in m_nzColumn
    std::vector<int> m_nzColumn; // columns of the non-zero entries of H
    std::vector<double> m_column; // one column of P H'
};

} // namespace v2
} // namespace pnt
