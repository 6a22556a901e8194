// Consistency monitor of the PPP-RTK engine: decides, epoch by epoch, which
// satellites may enter the estimation and what may be carried into the next
// epoch.
//
// Inside one estimation epoch the solver calls, in order:
//   checkConsistency  screens every satellite: a phase time-out, a tracking
//                     history that lags the epoch count (numerical
//                     discontinuity), or a cycle slip seen in the
//                     geometry-free phase or in code-minus-carrier jumps
//                     removes it from the epoch and restarts its history;
//   checkSlipBurst    right after: slips on (nearly) every satellite of the
//                     state restart the estimation;
//   checkTimeout      after the single-point stage and the zero-difference
//                     model: a gap between committed epochs above m_timeout,
//                     a time earlier than the last committed epoch's (a
//                     replay started again) or the periodic reset time
//                     re-initialises the filter;
//   checkHandover     after a successful estimator epoch: may its state be
//                     handed over?
//   update            commits the epoch's histories into the single-point
//                     solver, the zero-differencer and the position
//                     estimator, or refuses to (the estimator then restarts
//                     from least squares).
// While the monitor is configured it owns these commits: configure clears the
// modules' own m_updateHistory flags.
//
// Console lines begin "Monintor::" (per-satellite rejections) or "Monitor::".
//
// Threads: called only on the solving thread, inside the estimation epoch
// that holds the solver base's mutex. Not re-entrant.
#pragma once

#include <cstddef>

#include "engine/pntSPPSolver.h"
#include "engine/positionEstimator.h"
#include "engine/zeroDifferencer.h"
#include "gnssdef.h"
#include "solution_rev4/pnt.h"

namespace pnt {
namespace v2 {

class PPPRTKSolver;

class Monitor {
public:
    // Ring of code-minus-carrier values (m), one column per PRN. Storage is
    // owned by Monitor::buffer.
    struct cmc_cbuffer {
        size_t length = 30; // rows (epochs)
        size_t head = 0; // row of the oldest value
        double* data = nullptr; // length x 32, row r column PRN - 1; NaN = no value
        int count[MAXGPS] = {}; // non-NaN values of the last statistics
        double stat[MAXGPS]; // last test statistic |mean - value|, m
        double mean[MAXGPS]; // mean of the non-NaN values, m
        double std[MAXGPS]; // their sample standard deviation, m

        // Count, mean and sample standard deviation of every column.
        void statistics();
        // stat, mean, std NaN and counts 0.
        void clearStatistics();
        // Every row of column prn - 1 NaN.
        void clearColumn(int index);
        double& at(size_t row, int index) { return data[row * MAXGPS + static_cast<size_t>(index)]; }
    };

    // Per-satellite history (arrays indexed PRN - 1).
    struct buffer {
        int m_epochCount = 1; // epochs since the history restarted, 1..m_maxEpochCount
        double m_lastTow[MAXGPS]; // second of week of the last epoch with both phases; NaN none
        int m_trackCount[MAXGPS] = {}; // epochs tracked with both phases
        double m_gf[MAXGPS]; // last geometry-free phase L2 - L1, m; NaN none
        bool m_satValid[MAXGPS] = {}; // passed the checks of the last epoch
        cmc_cbuffer m_cmcL1; // C1 - L1
        cmc_cbuffer m_cmcL2; // P2 - L2

        buffer();
        ~buffer();
        buffer(const buffer&) = delete;
        buffer& operator=(const buffer&) = delete;
    };

    Monitor() = default;
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Attaches the modules whose histories the monitor commits and clears
    // their own m_updateHistory flags.
    void configure(PNTSPPSolver* spp, ZeroDifferencer* zd, PositionEstimator* pe);
    // The same for the modules of a solver, which is kept in m_solver.
    void configure(PPPRTKSolver* solver);

    // Screens one epoch. prn lists nsv PRNs; C1, P2, L1, L2 (m) are indexed
    // PRN - 1 (32 entries, NaN = missing). Rejected PRNs get NaN observations
    // and leave prn, which is compacted in order. Returns the new count.
    int checkConsistency(double tow, int* prn, int nsv, double* C1, double* P2, double* L1, double* L2);
    int checkConsistency(pnt::_gps_blob& blob);
    // False when it re-initialised the filter and the modules' histories.
    bool checkTimeout(int week, double tow);
    // After checkConsistency: cycle slips (the geometry-free or
    // code-minus-carrier test above, or detectorStatus: the cycle-slip
    // detector's status by PRN - 1, null none) on so many of the committed
    // state's satellites that fewer than m_minContinuous of them keep their
    // ambiguities restart the estimation as a time-out does, and every
    // satellite's history with it. False when it restarted.
    bool checkSlipBurst(int week, double tow, const int* detectorStatus);
    // Re-initialises the filter and the modules' histories (the estimator
    // starts again from least squares); prints the re-initialisation line.
    void reinitialise(int week, double tow);
    // True when the epoch's estimator state may be handed over.
    bool checkHandover(int week, double tow);
    // Commits (or refuses) the epoch's histories.
    void update(double tow);

    // Settings (the solver's values; none is a configuration key).
    int m_minEpochs = 30; // tracking epochs before a code-minus-carrier jump counts as a slip
    int m_timeout = 5; // s; a larger gap between committed epochs re-initialises
    int m_maxEpochCount = 120; // cap of the epoch count
    double m_resetInterval = 0.0; // s; > 0: every epoch at an exact multiple re-initialises
    double m_gfThreshold = 0.05; // m; geometry-free phase change that is a slip
    double m_satTimeout = 3.0; // s; phase pause that times a satellite out
    int m_lagLimit
        = 5; // track-count lag that is a discontinuity; epoch cap / it = divisor of the lag allowance
    double m_sigmaFactor = 6.0; // ring standard deviations that make a jump
    double m_minJump = 1.2; // m; smallest usable jump threshold
    int m_minContinuous = 4; // satellites with continuous ambiguities that carry the state over slips

    double m_lastTime = -1.0; // second of week of the last committed epoch; < 0 none
    double m_dt = 0.0; // s since the last committed epoch (checkTimeout)
    bool m_valid = false; // handed over at least once since the last re-initialisation
    bool m_handover = false; // this epoch's state may be handed over
    buffer m_buffer;
    bool m_slipped[MAXGPS] = {}; // the last checkConsistency found a cycle slip, by PRN - 1
    bool m_phases[MAXGPS] = {}; // the last checkConsistency saw both phases, not after a pause, by PRN - 1

    PPPRTKSolver* m_solver = nullptr; // not owned
    PNTSPPSolver* m_sppSolver = nullptr; // not owned
    ZeroDifferencer* m_zeroDifferencer = nullptr; // not owned
    PositionEstimator* m_positionEstimator = nullptr; // not owned

private:
    // Restarts the history of PRN index i (lastTow, gf NaN; invalid; track
    // count 0; ring columns NaN).
    void restart(int i);
};

} // namespace v2
} // namespace pnt
