// Stand-alone code position of one receiver epoch by unweighted iterative
// least squares.
//
// The main form works from what the receiver reported with the epoch: the
// satellite positions, clocks, ionosphere and troposphere delays of its
// satellite list, so it needs neither ephemerides nor models. Other forms take
// the same satellite-state table from the caller, or compute the satellites
// from broadcast ephemerides. Every successful solve also gives the DOPs;
// with a known reference position satellites are screened against it and an
// accuracy figure is kept.
//
// Units: ECEF metres, clocks and delays metres, geodetic positions in degrees
// and metres. Satellite indices are PRN - 1 (0..31).
//
// Satellite-state table (131 doubles): {count, week, time of week}, then
// {x, y, z, clock} of satellite index i at 3 + 4 i; missing values NaN.
//
// Threads: not re-entrant (the numeric library's small-matrix scratch is
// used); every instance solves on the solving thread.
#pragma once

#include "engine/evaluationMetric.h"
#include "engine/troposphere.h"
#include "gnss/frames.h"
#include "gnssdef.h"
#include "solution_rev4/pnt.h"

namespace pnt {
namespace v2 {

// The code observable.
enum SMODE : int {
    SMODE_L1 = 0, // L1 code pseudorange
    SMODE_IF = 1, // ionosphere-free L1/L2 code combination
};

class SinglePointPositioning {
public:
    static constexpr int TABLE_SIZE = 3 + 4 * MAXSAT; // doubles of a satellite-state table
    static constexpr int MAX_ITERATIONS = 30;
    static constexpr double CONVERGENCE = 1e-4; // norm of the last correction, m
    static constexpr double OUTLIER_LIMIT = 50.0; // residual at the reference position, less their median, m
    static constexpr double ELEVATION_MASK = 15.0; // deg, the ephemeris forms with models
    static constexpr uint64_t METRIC_REPORT_INTERVAL = 500; // evaluated epochs between "MSE:: " lines

    SMODE m_mode; // fixed at construction
    double m_position[3] = { 0, 0, 0 }; // last solution, ECEF m
    double m_lla[3] = { 0, 0, 0 }; // the same: latitude, longitude (deg), height (m)
    double m_clock = 0.0; // receiver clock bias of the last solution, m
    double m_dopSolution[4] = { 0, 0, 0, 0 }; // position and clock when the DOPs were computed
    double m_pdop = 0.0, m_tdop = 0.0, m_gdop = 0.0, m_hdop = 0.0, m_vdop = 0.0;
    EvaluationMetric m_metric; // accuracy against m_referencePosition
    TroposhpereDelayModel m_troposphere { 0 }; // the ephemeris forms with models
    double m_referencePosition[3] = { 0, 0, 0 }; // known ECEF position; all zero: none

    explicit SinglePointPositioning(SMODE mode);

    void setReferencePosition(const double* xyz);
    void setReferencePosition(const vec3_t<double>& xyz);

    // Number of leading entries of ids (at most 32) that are >= 0 (flag
    // true) or >= 1 (flag false).
    static int numberOfSatellites(const int* ids, bool flag);

    // PDOP, TDOP, GDOP, HDOP, VDOP from the 4 x 4 row-major cofactor matrix q
    // of a solution (x, y, z, clock); q is overwritten: its first nine
    // elements become the 3 x 3 position block. The local block is M Q M'
    // with M the ECEF -> east, north, up rotation at m_position. Copies
    // m_position and m_clock into m_dopSolution.
    void calculateDOPs(double* q);

    // The receiver epoch with its satellite list. Returns 1 with a new
    // solution (position, geodetic position, clock, DOPs), 0 when too few
    // satellites are usable or the iteration fails (previous solution kept).
    // Observations whose satellite has no position, clock, ionosphere or
    // troposphere value, and observations without a pseudorange, are left out.
    int solve(const _gps_data* epoch);

    // The same from caller data: ids satellite indices (ended by a negative
    // entry or after 32); p1, p2 code pseudoranges by satellite index; table
    // the satellite-state table; corr1 and corr2 two delays by satellite
    // index, both subtracted (null: none; a NaN value leaves the satellite
    // out); idsL2 the satellites of p2, which under SMODE_IF give the
    // satellites (the i-th entries of ids and idsL2 are paired). SMODE_IF
    // without idsL2 or p2 is a failed assertion.
    int solve(const int* ids, const double* p1, const double* table, const double* corr1, const double* corr2,
        const int* idsL2, const double* p2);

    // From broadcast ephemerides at the receive time: ids satellite indices
    // (leading non-negative entries, at most 32), p1 and p2 by satellite
    // index (p2 only for SMODE_IF, where its absence is a failed assertion).
    // No screening, no metric. Without models no ionosphere or troposphere
    // terms. With models the first solution places the satellites in the
    // sky: those below ELEVATION_MASK are left out, the troposphere
    // (standard atmosphere, Saastamoinen, global mapping function) and, when
    // ion holds the 8 broadcast values (alpha, beta), the broadcast
    // (Klobuchar) ionosphere are taken off, and the position is solved again.
    int solve(const _grawtime& time, const int* ids, const double* p1, const double* p2,
        const _gnss_ephemeris_db& db, bool models = false, const double* ion = nullptr);
    // The ephemeris form with the observations of a receiver epoch, with the
    // models and the epoch's broadcast ionosphere values (when any is a
    // number other than 0): the stand-alone position of a receiver that
    // reports no satellite states.
    int solve(const _gps_data& epoch, const _gnss_ephemeris_db& db);
    // The ephemeris form with an observation record in solver form, without
    // models.
    int solve(const pnt::_gps_blob& epoch, const _gnss_ephemeris_db& db);

private:
    // Per-observation lists of one epoch, compacted as observations leave.
    struct Observations {
        int n = 0;
        int sat[MAXSAT]; // satellite index
        double P[MAXSAT]; // code observable, m
        double s[MAXSAT][3]; // satellite position, ECEF m
        double clk[MAXSAT]; // satellite clock correction, added, m
        double trop[MAXSAT]; // troposphere delay, subtracted, m
        double iono[MAXSAT]; // ionosphere delay, subtracted, m

        // Keeps the observations i for which keep(*this, i) holds, in order.
        template <typename Keep> void keepIf(Keep keep)
        {
            int m = 0;
            for (int i = 0; i < n; ++i) {
                if (!keep(*this, i)) continue;
                sat[m] = sat[i];
                P[m] = P[i];
                for (int k = 0; k < 3; ++k)
                    s[m][k] = s[i][k];
                clk[m] = clk[i];
                trop[m] = trop[i];
                iono[m] = iono[i];
                ++m;
            }
            n = m;
        }
    };

    double observable(double p1, double p2) const;
    // Steps from the clock test to the stored solution, shared by the
    // receiver and table forms; metricWhenAnyNonzero selects the reference
    // test of the metric (any coordinate a non-zero number, else any
    // coordinate not exactly zero).
    int solveObservations(Observations& o, bool metricWhenAnyNonzero);
    // Stores a solution and its DOPs from the inverse normal matrix Ninv (4 x 4).
    void store(const double* x, double b, double* Ninv);
};

} // namespace v2
} // namespace pnt
