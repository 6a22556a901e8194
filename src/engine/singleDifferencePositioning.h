// Rover position from code pseudoranges differenced between the rover and a
// reference station of known position (the satellite clocks cancel).
//
// Epochs of both receivers are buffered, paired by time of week, reduced to
// their common satellites and solved by unweighted iterative least squares
// for the rover position and the differential receiver clock. The reference
// station's coordinates come with each of its epochs (the receiver position
// field pos). With a known rover position an accuracy figure is kept.
//
// Each observation is paired with the satellite-list entry of its own
// satellite index, so the lists may be in any order; satellites without a
// partner in the other epoch, or with a missing value, are left out.
//
// Units: ECEF metres, clocks metres, geodetic positions in degrees and metres.
//
// Threads: addRSBuffer, addRoverBuffer and trySolve may be called from any
// thread; they lock m_mutex (recursive: addRoverBuffer solves under it).
// solve works on its arguments and the result members only; the results are
// the solving thread's.
#pragma once

#include <deque>
#include <mutex>

#include "engine/evaluationMetric.h"
#include "gnss/frames.h"
#include "gnssdef.h"

namespace pnt {
namespace v2 {

class SingleDifferencePositioning {
public:
    static constexpr int MAX_ITERATIONS = 30;
    static constexpr double CONVERGENCE = 1e-4; // norm of the last correction, m
    static constexpr uint64_t METRIC_REPORT_INTERVAL = 500; // evaluated epochs between "MSE:: " lines

    // autoSolve: adding a rover epoch tries a solution at once.
    explicit SingleDifferencePositioning(bool autoSolve);

    void setReferencePosition(const double* xyz);
    void setReferencePosition(const vec3_t<double>& xyz);

    // Appends a copy of a reference-station epoch; returns 1.
    int addRSBuffer(_gps_data* epoch);
    // Appends a copy of a rover epoch; returns trySolve() with autoSolve,
    // else 1.
    int addRoverBuffer(_gps_data* epoch);
    // Pairs the oldest epochs of equal time of week (dropping unmatched
    // older ones) and solves them; 1 with a new solution, else 0.
    int trySolve();
    // 1 with a new solution, 0 with too few usable satellites or a failed
    // iteration (the previous solution is kept).
    int solve(_gps_data* rover, _gps_data* reference);

    double m_position[3] = { 0, 0, 0 }; // last rover solution, ECEF m
    double m_lla[3] = { 0, 0, 0 }; // the same: latitude, longitude (deg), height (m)
    double m_clock = 0; // differential receiver clock of the last solution, m
    std::deque<_gps_data> m_referenceBuffer; // reference-station epochs, oldest first
    std::deque<_gps_data> m_roverBuffer; // rover epochs, oldest first
    std::recursive_mutex m_mutex; // guards both buffers
    bool m_autoSolve = false;
    EvaluationMetric m_metric; // accuracy against m_referencePosition
    double m_referencePosition[3] = { 0, 0, 0 }; // known rover position, ECEF m; all zero: none
};

} // namespace v2
} // namespace pnt
