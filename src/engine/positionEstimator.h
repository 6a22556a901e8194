// Position estimator of the PPP-RTK engine.
//
// Once per epoch, after the zero-difference model and its least-squares
// solution: carry the previous epoch's state and covariance over to the
// current state vector (prepare: satellites rise and set, the pivot may
// change), run one Kalman-filter epoch, select the ambiguities that may be
// fixed, resolve them with LAMBDA (integer least squares with the ratio test,
// then partial fixing), condition all other states on the fixed ambiguities,
// and keep what the next epoch's transition needs.
//
// Transition cases (results_t::transitionCase): -1 initialised from the
// least-squares solution (covariance x 4), 3 same satellites and pivot,
// 2 pivot changed, 1 satellites changed, 0 both changed.
//
// Threads: not re-entrant (numeric scratch, LAMBDA); runs on the solving
// thread under the solver base's mutex.
#pragma once

#include <vector>

#include "engine/cycleSlipDetector.h"
#include "engine/kalmanFilter.h"
#include "engine/pntSPPSolver.h"
#include "engine/zeroDifferencer.h"
#include "quorra/lambda/lambda.h"
#include "quorra/ndarray.h"

namespace pnt {
namespace v2 {

class PositionEstimator {
public:
    // Filter parameters by configuration group (see KalmanFilter).
    struct options_t {
        double tau[KalmanFilter::GROUPS]; // correlation times, s (infinity: random walk)
        double sigma[KalmanFilter::GROUPS]; // process-noise sigmas
        int mode; // KalmanFilter::mode_t
    };

    struct results_t {
        const ndarray<double>* x = nullptr; // float state: the filter's m_x
        ndarray<double> xfix; // fixed state, 1 x n after a fix; n x 1 quiet NaN after a float epoch
        ndarray<double> Pfix; // n x n covariance of the fixed state; written only by a fix
        int status = 0; // 0 float, 1 fixed with ratio test, 2 partially fixed
        double ratio = 0; // second-best over best squared norm; missing-value NaN when float
        bool initialised = false; // the state was once initialised from least squares
        int pivotPRN = -1;
        int transitionCase = -1;
        // Formal 3-D standard deviation (m) of the fixed position: the float
        // position conditioned on the integer combinations the accepted fix
        // resolved (all selected ambiguities for status 1, the fixed
        // decorrelated subset for status 2); NaN after a float epoch.
        double fixedPositionSigma = 0;
        // The same for a fix of every ambiguity state of the epoch: the most
        // a fix can do with this epoch's satellites; NaN after a float epoch.
        double completeFixSigma = 0;
        // Both sigmas are computed on demand (computeFixSigmas): false until
        // then after a fix.
        bool sigmasKnown = true;
        // Formal 3-D standard deviation (m) of the float position.
        double floatPositionSigma = 0;
        // The solver reported the fix as fixed: only such a fix is carried
        // into the next epoch by filter mode 1.
        bool fixAccepted = false;
        // No satellite left in the epoch's update has an outlying normalised
        // residual (screenResiduals); a fix of an inconsistent epoch is not
        // trusted.
        bool consistent = true;
        int outliers = 0; // satellites left out of this epoch's update
        int satellites = 0; // satellites kept in this epoch's update
        double innovationTest = 0; // v' S^-1 v per kept row of the epoch's update
        // How much noisier the observations are than the filter's model
        // assumes, as a factor on standard deviations (at least 1): from the
        // running mean of innovationTest over about NOISE_EPOCHS consistent
        // epochs against NOISE_REFERENCE. The formal sigmas of a receiver
        // noisier than modelled are that much too small.
        double noiseScale = 1;
        // The epoch was the INCONSISTENT_EPOCHS-th inconsistent one in a row:
        // the state itself is wrong and the estimation must restart.
        bool restart = false;
    };

    // Residual screening: a satellite whose largest normalised post-fit
    // residual over its code and phase rows exceeds OUTLIER_LIMIT is left
    // out of the epoch's update, the worst first, while at most a third of
    // the satellites are; an epoch that still has one is inconsistent. After
    // OUTLIER_EPOCHS consecutive epochs out, a satellite's ionosphere and
    // ambiguity states restart from least squares.
    static constexpr double OUTLIER_LIMIT = 6.0;
    // An epoch whose normalised innovation squared per kept row exceeds
    // INNOVATION_LIMIT (or that needs more satellites left out) is
    // inconsistent: it updates nothing; INCONSISTENT_EPOCHS of them in a row
    // ask for a restart (results_t::restart).
    static constexpr double INNOVATION_LIMIT = 5.0;
    static constexpr int INCONSISTENT_EPOCHS = 3;
    static constexpr int OUTLIER_EPOCHS = 3;
    // Clean runs keep the running mean of innovationTest near 0.3 (99 % of
    // epochs below 0.7); a receiver with twice the modelled noise near 1.2.
    static constexpr double NOISE_REFERENCE = 0.5;
    static constexpr int NOISE_EPOCHS = 30;

    PositionEstimator();
    PositionEstimator(const PositionEstimator&) = delete;
    PositionEstimator& operator=(const PositionEstimator&) = delete;

    // Default filter parameters (mode untouched), applied to the filter.
    void init();
    void configure(const options_t& options);
    void configure(const ZeroDifferencer::results_t* zd, const NEQSolver::results_t* neq,
        const PNTSPPSolver::results_t* spp, const CycleSlipDetector* cs);
    // One estimation epoch; false when no state could be estimated.
    bool process(const ZeroDifferencer::results_t* zd, const NEQSolver::results_t* neq,
        const PNTSPPSolver::results_t* spp, int pivotPRN, const CycleSlipDetector* cs, double dt);
    bool process(int pivotPRN, double dt);
    void calculateFixedSolution(const Lambda::results_t* lambdaResults, const std::vector<int>& selected);
    // fixedPositionSigma and completeFixSigma of the last epoch's fix.
    void computeFixSigmas();
    void calculateFixedSolution(const Lambda::results_t* lambdaResults);
    // Keeps the description, pivot and state for the next epoch's transition.
    void update();
    // The receiver clock was reset by this many metres (whole milliseconds):
    // the carried clock state follows it.
    void shiftReceiverClock(double metres);

    // State transition into the current epoch's layout; false on the three
    // inconsistent transitions.
    bool prepare(int pivotPRN, ndarray<double>& Xref, ndarray<double>& PPref, const CycleSlipDetector* cs);

    // State matching from the previous to the current description (T is
    // current rows x previous rows). E: bool or double.
    template <typename E> bool calculateUTM(ndarray<E>& T, ndarray<bool>& newStates, ndarray<bool>& keptStates);
    template <typename E>
    bool calculateUTM(const ndarray<int>& current, const ndarray<int>& previous, ndarray<E>& T,
        ndarray<bool>& newStates, ndarray<bool>& keptStates);
    // Pivot transformation (entries -1, 0, +1; b and c on the phase biases). E: int or double.
    template <typename E> void calculatePTMESTv2(ndarray<E>& T, int pivotPRN, E b, E c);
    template <typename E>
    void calculatePTMESTv2(ndarray<E>& T, int pivotPRN, E b, E c, const ndarray<bool>& previousMask,
        const ndarray<bool>& currentMask);
    // Older pivot transformation by position (unused). E: int or double.
    template <typename E> void calculatePTM(ndarray<E>& T, int pivotPRN, E b, E c, int option);
    template <typename E>
    void calculatePTM(ndarray<E>& T, int pivotPRN, E b, E c, const ndarray<bool>& previousMask,
        const ndarray<bool>& currentMask, int option);

    options_t m_options;
    const CycleSlipDetector* m_cycleSlipDetector = nullptr;
    const PNTSPPSolver::results_t* m_resultSPP = nullptr;
    const NEQSolver::results_t* m_resultNEQ = nullptr;
    const ZeroDifferencer::results_t* m_resultZD = nullptr;
    results_t m_results;
    KalmanFilter m_kalmanFilter;
    Lambda m_lambda;
    ndarray<double> m_ahat; // float ambiguities handed to LAMBDA; work matrix of the fixed solution
    ndarray<double> m_Qahat; // their covariance; work matrix of the fixed solution
    ndarray<int> m_prevStateVectorDescription;
    int m_prevPivotPRN = -1;
    bool m_prevValid = false;
    bool m_updateHistory = true; // process ends with update
    ndarray<double> m_prevX;
    ndarray<double> m_prevPP;
    // A receiver clock that is not steered drifts by up to tens of metres a
    // second, far beyond its random walk: its prediction follows the rate of
    // the last two filter epochs.
    double m_clockRate = 0; // m/s
    bool m_clockRateValid = false;
    double m_lastClock = 0; // m, filtered clock of the last epoch
    bool m_lastClockValid = false;

    // Work arrays kept between epochs, so that epochs of a size met before
    // allocate nothing: the filter's input state and covariance of the epoch,
    // the selected ambiguity rows, and the fixed solution's index lists
    // (fixed, other) and intermediates.
    ndarray<double> m_Xref;
    ndarray<double> m_PPref;
    std::vector<int> m_selected;
    std::vector<int> m_fixA;
    std::vector<int> m_fixB;
    std::vector<char> m_fixMark;
    ndarray<double> m_fixY; // Q_aa^-1 (ahat - acheck)
    ndarray<double> m_fixX; // Q_aa^-1 Q_ab
    ndarray<double> m_Rscreened; // the epoch's variances with the outliers' rows left out
    mutable std::vector<int> m_rowColumns; // non-zero columns of one observation row (normalisedResidual)
    int m_outlierEpochs[MAXGPS] = {}; // consecutive epochs each PRN was left out
    int m_inconsistentEpochs = 0; // consecutive inconsistent epochs
    double m_innovationMean = -1; // running mean of innovationTest, -1 none yet
    int m_ambiguityStart = -1; // first ambiguity row of the last epoch's state, -1 none

private:
    void conditionOnFixed(const Lambda::results_t* lambdaResults);
    // fixedPositionSigma of a fix of the ambiguity states amb; Zf (amb x m)
    // the fixed integer combinations, null for every ambiguity of amb.
    double fixedPositionSigma(const std::vector<int>& amb, const ndarray<double>* Zf) const;
    // Largest normalised post-fit residual |v| / sqrt(R - h P h') of
    // satellite i (0..n-1) of the last filter update over its four
    // observation rows, with the variances R.
    double normalisedResidual(int i, int n, const ndarray<double>& R) const;
    // Leaves the outlying satellites out of the epoch's update (the filter
    // runs again without them) and sets m_results.consistent and outliers.
    void screenResiduals(KalmanFilter::inputs_t& inputs);
    // Restarts the ionosphere and ambiguity states of PRN p in Xref and
    // PPref from the least-squares solution (x 4 covariance), uncorrelated
    // with the other states.
    void restartSatelliteStates(int p, ndarray<double>& Xref, ndarray<double>& PPref) const;
    void predictReceiverClock(double dt); // into m_Xref of a carried state
    void trackReceiverClock(double dt); // rate from the filtered state
};

} // namespace v2
} // namespace pnt
