// Solver driver of the legacy engine.
//
// Holds the queue of receiver observation epochs, the queue of correction
// epochs and the store of broadcast ephemerides, which producers fill from
// their own threads, and runs one solution step when asked:
// - solveWithSync pairs the oldest queued epochs by second of week (waiting a
//   few calls for a matching correction, then pairing by force or falling back
//   to a single-point solution);
// - solveWithoutSync solves the newest observation epoch with the newest
//   correction epoch when they are at most 10 s apart.
// A PPP-RTK step converts the pair into solver form (corrections interpolated
// to the approximate position by the legacy grid interpolation), runs the
// cycle-slip detector, the code single-point solver, the zero-difference model,
// the normal equations and the position estimator, and reports a solution only
// when the ambiguities were fixed; otherwise it falls back to a single-point
// solution from the receiver's own satellite records.
//
// Seconds of week are compared with the week-wrap rule: above 604779 counts
// as the end of a week and below 20 as the start of the next, 604800 being
// added to the start-of-week value when two values straddle the boundary.
//
// Threads: addObservationData, addTarvoData and addEphemeris may be called
// from any thread; they take m_mutex. The solve functions run on one thread
// (the engine classes are not re-entrant); they hold m_mutex while they use
// the queues and the store and while the estimation epoch runs, so producers
// wait meanwhile. Console lines go to standard output (standard error for the
// converter's and the ephemeris-count refusals).
#pragma once

#include <deque>
#include <mutex>

#include "gnssdef.h"
#include "quorra/ndarray.h"
#include "solution_rev1/cycleslip.h"
#include "solution_rev1/estimator.h"
#include "solution_rev1/pntspp.h"
#include "solution_rev1/receiverpos.h"
#include "solution_rev1/zerodiff.h"
#include "solution_rev4/pnt.h"

namespace pnt {
namespace v1 {

// Built-in approximate position (ECEF, m), used when no single-point
// position is available for the first PPP-RTK step.
constexpr double DEFAULT_APPROX_POSITION[3] = { -3027298.402, 4103289.187, 3818547.015 };

// Solution codes of m_solutionType.
enum legacy_solution_t {
    LEGACY_SOL_NONE = 0,
    LEGACY_SOL_SPP = 1, // single point
    LEGACY_SOL_FIXED = 4, // PPP-RTK with fixed ambiguities
};

class PPPRTKSolver {
public:
    PPPRTKSolver();
    PPPRTKSolver(const PPPRTKSolver&) = delete;
    PPPRTKSolver& operator=(const PPPRTKSolver&) = delete;

    CycleSlipDetector m_cycleSlipDetector;
    PNTSPPSolver m_sppSolver;
    NEQSolver m_neqSolver;
    ZeroDifferencer m_zeroDifferencer;
    PositionEstimator m_positionEstimator;
    SinglePointPositioning m_singlePointPositioning; // fallback; ionosphere-free code
    int m_phaseRoundingMode = 0; // 0 none, 1 or 2 (see the observation converter)
    char m_ssrInterpolationMode = '0'; // 'D'/'d' grid 1, 'n' nearest, 't' triangle, else bilinear
    const PositionEstimator::results_t* m_estimatorResults = nullptr; // status and xfix of the last epoch
    double m_position[3] = { 0, 0, 0 }; // ECEF solution of the last step, m
    int m_solutionType = LEGACY_SOL_NONE; // legacy_solution_t
    int m_epoch = 0; // second of week of the last solved observation epoch, truncated
    int m_ssrEpoch = -1; // correction epoch of the last PPP-RTK solution, -1 otherwise
    std::deque<_gps_data> m_gpsQueue; // queued observation epochs
    std::deque<_tarvo_data> m_tarvoQueue; // queued correction epochs
    _gnss_ephemeris_db m_ephemerisDB; // stored ephemerides; nothing removes entries
    _gps_data m_lastGPSData {}; // observation epoch of the last step
    _tarvo_data m_lastTarvoData {}; // correction epoch of the last step; epoch 0xFFFFFFFF (-1) = none
    double m_approxPosition[3] = { 0, 0, 0 }; // ECEF, m; all 0 or NaN = none
    std::recursive_mutex m_mutex; // guards both queues and the ephemeris store

    // Pairing state of solveWithSync (one set per driver).
    int m_ssrWaitCounts = 0; // calls in a row that found no correction epoch
    bool m_continueSPP = false; // single-point solving while corrections stay away
    int m_pendingCounts = 0; // calls in a row waiting for a slightly older correction

    // Producers: each copies its record under m_mutex. addEphemeris ignores
    // a PRN outside 1..32 and an IODE already stored for the PRN; true when
    // stored.
    void addObservationData(const _gps_data* epoch);
    void addTarvoData(const _tarvo_data* epoch);
    bool addEphemeris(const _gnss_ephemeris* eph);

    // Ephemerides of db whose IODE equals the correction's IODE of their PRN,
    // into out (emptied first). The table form does nothing.
    void match(const _ssr_blob& ssr, const _gnss_ephemeris_db& db, _gnss_ephemeris_db& out);
    void match(const _ssr_blob& ssr, const ndarray<double>& db, ndarray<double>& out);

    // Observation epoch to solver form (the engine's converter rules).
    void convert(const _gps_data& gps, _gps_blob& blob, bool inMeters, int phaseRounding);
    _gps_blob convert(const _gps_data& gps, bool inMeters, int phaseRounding);
    // Correction epoch to solver form at (lat, lon) in degrees: per-PRN orbit,
    // clock, phase biases (cycles), IODE, and the slant ionosphere and zenith
    // wet delay interpolated by the legacy grid interpolation ('D'/'d': grid
    // 1's values). Where the grid has no value (outside the service area or
    // between its cells) they are NaN. Every field but epoch is written.
    void convert(const _tarvo_data& ssr, double lat, double lon, _ssr_blob& blob, char mode);
    _ssr_blob convert(const _tarvo_data& ssr, double lat, double lon, char mode);

    // One paired step / one newest-epoch step; true when a solution was made.
    bool solveWithSync();
    bool solveWithoutSync();

    // One PPP-RTK epoch; true when the estimator fixed the ambiguities.
    template <typename EPH>
    bool process(double* approx, _gps_blob& gps, _ssr_blob& ssr, EPH& eph, const double* ionoParams);

private:
    // Single-point fallback on an observation epoch: m_ssrEpoch -1, m_epoch,
    // and on success m_solutionType 1 and m_position.
    bool solveSPP(const _gps_data& epoch);
    // The PPP-RTK step on a chosen pair, with the single-point fallback.
    bool solvePPPRTK(const _gps_data& gps, const _tarvo_data& ssr, bool keepLast);
    // Stale-queue branch of solveWithSync: solve the copy by single point.
    bool solveStale(const _gps_data& copy);
};

} // namespace v1
} // namespace pnt
