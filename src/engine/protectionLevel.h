// Horizontal and vertical protection levels of one estimation epoch from the
// per-satellite integrity budget of the corrections (a variance and a bias
// bound per PRN) and the single-point geometry, with the lines of sight
// differenced against the highest satellite (the pivot).
//
// Levels are metres, capped at 0.5 m. A level that is NaN or negative after
// the cap is reported on standard error as invalid, followed by a dump of the
// intermediate values; the pair is still returned.
//
// Threads: not re-entrant (the numeric library's small-matrix scratch is
// used); called on the solving thread inside the estimation epoch.
#pragma once

#include <array>

#include "engine/pntSPPSolver.h"

namespace pnt {
namespace v2 {

class ProtectionLevel {
public:
    static constexpr double MULTIPLIER = 4.4172; // of both levels
    static constexpr double CAP = 0.5; // largest reported level, m

    // Elementary rotation into M (3 x 3, row-major): unit 'r' radians, any
    // other character degrees. axis 1 about the second axis
    // [[c, 0, -s], [0, 1, 0], [s, 0, c]], axis 2 about the third
    // [[c, s, 0], [-s, c, 0], [0, 0, 1]], any other about the first
    // [[1, 0, 0], [0, c, s], [0, -s, c]].
    static void rotatem(double* M, double angle, int axis, char unit);

    // {HPL, VPL} in metres. sigma (m^2) and bias (m) per PRN (32 at PRN - 1);
    // llh the user's latitude, longitude (rad) and height (m); prn the n PRNs
    // of the epoch (entries outside 1..32 are skipped); lineOfSight 32 ECEF
    // unit vectors user -> satellite at PRN - 1 (32 x 3 row-major);
    // elevation 32 values (deg) at PRN - 1. The pivot is the first listed
    // satellite of the highest elevation above -90 degrees; it contributes no
    // row. Fewer than four satellites, no pivot or a singular normal matrix
    // give {NaN, NaN}, reported as invalid.
    static std::array<double, 2> process(const double* sigma, const double* bias, const double* llh, int n,
        const int* prn, const double* lineOfSight, const double* elevation);
    // The same with llh, nsv, prn, lineOfSight and elevation of the
    // single-point results (null: {NaN, NaN}, reported as invalid).
    static std::array<double, 2> process(
        const double* sigma, const double* bias, const PNTSPPSolver::results_t* results);
};

} // namespace v2
} // namespace pnt
