// Kalman filter of the legacy engine: a measurement update with the gain from
// a Cholesky factor of the innovation covariance and the covariance in Joseph
// form, followed by the prediction to the next epoch. Every state is a
// first-order Gauss-Markov process whose correlation time and process noise
// come from its kind (see statekinds.h): a correlation time of 0 gives white
// noise, an infinite one a random walk.
//
// Single-threaded: one filter belongs to one estimator and runs on the
// solving thread; the matrix routines it calls keep function-static scratch,
// so two filters must not run at the same time.
#pragma once

#include "quorra/ndarray.h"
#include "solution_rev1/statekinds.h"

namespace pnt {
namespace v1 {

class KalmanFilter {
public:
    // Groups of configurable parameters and the kinds each sets: 0 -> 0,
    // 1 -> 1, 2 -> 2, 3 -> 4, 4 -> 5, 5 -> 6 and 7, 6 -> 10 (receiver clock),
    // 7 -> 11 (receiver code bias), 8 -> 13 and 14 (receiver phase biases),
    // 9 -> 16 (ionosphere), 10 -> 17 and 18 (ambiguities), 11 -> 30,
    // 12 -> 31, 13 -> 32 (position x, y, z). Other kinds stay NaN.
    static constexpr int GROUPS = 14;
    using _system_params = double[GROUPS];

    // One epoch's inputs, filled by the caller; nothing is owned.
    struct inputs_t {
        double dt = 0; // time step to the next epoch, s (prediction)
        const ndarray<double>* H = nullptr; // design matrix, m x n
        const ndarray<double>* R = nullptr; // measurement variances, m values
        const ndarray<double>* x = nullptr; // prior state, n x 1
        const ndarray<double>* P = nullptr; // prior covariance, n x n
        const ndarray<double>* z = nullptr; // observed minus computed, m x 1
        const ndarray<int>* stateVectorDescription = nullptr; // n x 6, column 1 the kind
    };

    const inputs_t* m_inputs = nullptr; // inputs of the current process
    ndarray<double> m_x; // updated state, n x 1
    ndarray<double> m_P; // updated covariance, n x n
    ndarray<double> m_innovation; // z - H x before the update, m x 1
    ndarray<double> m_residual; // z - H x after the update, m x 1
    ndarray<double> m_xPredicted; // state predicted to the next epoch, n x 1
    ndarray<double> m_PPredicted; // covariance predicted to the next epoch, n x n
    ndarray<double> m_systemTau; // correlation time per kind (s), 40 x 1, NaN where unset
    ndarray<double> m_systemSigma; // process-noise standard deviation per kind, 40 x 1
    ndarray<double> m_phi; // transition factor per state, 1 x n
    ndarray<double> m_q; // process-noise variance per state, 1 x n

    // Rebuilds the per-kind tables from the per-group correlation times (s;
    // infinity for a random walk) and process-noise standard deviations.
    void configure(const _system_params& tau, const _system_params& sigma);

    // Measurement update, then prediction by dt. configure must have run
    // (assertion "Kalman filter not configured").
    void process(const inputs_t* inputs);

    // Fills m_innovation, m_x, m_P and m_residual. A z with fewer rows than H,
    // or an innovation covariance that is not positive definite, prints one
    // line and skips the update (x+ = x, P+ = P, innovation and residual NaN).
    // Returns true when the update was applied.
    bool updateMeasurement();

    // Transition factors and process-noise variances (1 x n) of the states for
    // the inputs' dt: exp(-dt / tau) (0 for tau 0, 1 for infinite tau) and
    // sigma^2 (independent of dt).
    void generate(ndarray<double>& phi, ndarray<double>& q);

    // m_xPredicted = phi m_x and m_PPredicted = phi m_P phi + diag(q).
    void updateTime(const ndarray<double>& phi, const ndarray<double>& q);

private:
    // Work matrices, kept between epochs for their capacity.
    ndarray<double> m_Hx; // m x 1
    ndarray<double> m_PHt; // n x m
    ndarray<double> m_S; // m x m innovation covariance
    ndarray<double> m_L; // m x m Cholesky factor
    ndarray<double> m_T; // n x m, P H' L^-T
    ndarray<double> m_K; // n x m gain
    ndarray<double> m_A; // n x n, I - K H
    ndarray<double> m_AP; // n x n
};

} // namespace v1
} // namespace pnt
