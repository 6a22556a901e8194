// Positions computed directly from receiver epochs, without state-space
// corrections, in the legacy engine:
// - SinglePointPositioning: iterated unweighted least-squares code position
//   and receiver clock of one epoch, from the satellite positions, clocks and
//   delays the receiver data carry (or from broadcast ephemerides), with an
//   outlier test against a known reference position and a running accuracy
//   figure against it;
// - SingleDifferencePositioning: between-receiver single-difference code
//   position of a rover relative to a reference station, fed by two buffers of
//   epochs that it pairs by time;
// - EvaluationMetric: horizontal and height errors against a reference and
//   their root mean squares.
//
// Satellite identifiers are satellite indices PRN - 1 (0..31); id lists end
// at the first negative entry or after 32 entries, and the per-satellite
// arrays beside them are indexed by the identifier. Positions are ECEF metres
// on WGS-84, clocks metres.
//
// Threads: everything runs on the caller's thread. Only the single-difference
// buffers are locked (addRSBuffer, addRoverBuffer and trySolve may be called
// from different threads); its solve and metric run without the lock and must
// not run on two threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>

#include "gnss/frames.h"
#include "gnssdef.h"
#include "solution_rev4/pnt.h"

namespace pnt {
namespace v1 {

// Code observable of SinglePointPositioning.
enum SMODE : int {
    SMODE_C1 = 0, // L1 pseudorange
    SMODE_IFLC = 1, // ionosphere-free combination of the L1 and L2 pseudoranges
};

// Squared GPS L1 and L2 frequencies (Hz^2) and their difference.
constexpr double FREQ2_L1 = 2.4819481764e18;
constexpr double FREQ2_L2 = 1.50700176e18;
constexpr double FREQ2_L1_MINUS_L2 = 9.749464164e17;

class EvaluationMetric {
public:
    uint64_t m_samples = 0; // evaluated solutions
    double m_sumSqHorizontal = 0; // sum of squared horizontal errors, m^2
    double m_sumSqHeight = 0; // sum of squared height errors, m^2
    double m_reference[3] = { 0, 0, 0 }; // ECEF reference of the one-argument eval

    // Horizontal great-circle distance, height difference, east and north of
    // pos relative to ref (m); accumulates the squares.
    std::array<double, 4> eval(const double* pos, const double* ref);
    std::array<double, 4> eval(const vec3_t<double>& pos, const vec3_t<double>& ref);
    std::array<double, 4> eval(const vec3_t<double>& pos);

    // RMS horizontal and height errors (m), 0, 0. With no samples: one line on
    // standard error and zeros.
    std::array<double, 4> mse() const;
};

class SinglePointPositioning {
public:
    SMODE m_mode;
    double m_position[3] = { 0, 0, 0 }; // ECEF solution, m
    double m_lla[3] = { 0, 0, 0 }; // latitude, longitude (degrees), height (m) of the solution
    double m_clock = 0; // receiver clock offset, m
    EvaluationMetric m_metric;
    double m_referencePosition[3] = { 0, 0, 0 }; // ECEF; all zero = not set

    explicit SinglePointPositioning(SMODE mode);

    void setReferencePosition(const double* xyz);
    void setReferencePosition(const vec3_t<double>& xyz);

    // Leading entries of a list of at most 32 that are valid: at least 0 when
    // zeroBased, else at least 1.
    static int numberOfSatellites(const int* list, bool zeroBased);

    // One receiver epoch with its satellite list (positions, clocks,
    // ionosphere and troposphere values). 1 with the solution stored, or 0
    // with one line (the previous solution kept).
    int solve(const _gps_data* epoch);

    // The same on caller arrays: ids with C1[id]; satTable with 3 leading
    // values then x, y, z, clock at 4 id + 3..6; trop[id], iono[id]; the
    // ionosphere-free mode combines C1[ids[l]] with P2[idsL2[l]] and goes on
    // with idsL2 (both required).
    int solve(const int* ids, const double* C1, const double* satTable, const double* trop,
        const double* iono, const int* idsL2, const double* P2);

    // Satellites from the broadcast ephemerides of db nearest in toe to the
    // epoch; C1 and P2 per satellite index (P2 required in the
    // ionosphere-free mode). No outlier test and no evaluation. 1 when the
    // solution is a number.
    int solve(const _grawtime& time, const int* ids, const double* C1, const double* P2,
        const _gnss_ephemeris_db& db);
    int solve(const _gps_data& epoch, const _gnss_ephemeris_db& db);
    int solve(const _gps_blob& blob, const _gnss_ephemeris_db& db);

private:
    // Steps shared by the epoch and array forms: n observations with their
    // ids, pseudoranges and per-observation satellite values (compacted in
    // place).
    int solveObservations(
        int n, int* ids, double* P, double (*sat)[3], double* clk, double* trop, double* iono);
    bool referenceSet() const;
};

class SingleDifferencePositioning {
public:
    double m_position[3] = { 0, 0, 0 }; // ECEF rover solution, m
    double m_lla[3] = { 0, 0, 0 };
    double m_clock = 0; // rover minus reference clock, m
    std::deque<_gps_data> m_rsBuffer; // reference-station epochs
    std::deque<_gps_data> m_roverBuffer; // rover epochs
    std::recursive_mutex m_mutex; // guards both buffers
    bool m_solveOnAdd = false;
    EvaluationMetric m_metric;
    double m_referencePosition[3] = { 0, 0, 0 };

    explicit SingleDifferencePositioning(bool solveOnAdd);

    void setReferencePosition(const double* xyz);
    void setReferencePosition(const vec3_t<double>& xyz);

    // Append a copy of the epoch. addRoverBuffer returns trySolve() when
    // solving on add, else 1; addRSBuffer returns 1.
    int addRSBuffer(const _gps_data* epoch);
    int addRoverBuffer(const _gps_data* epoch);

    // Pairs the buffer fronts by second of week (dropping the older epochs of
    // the other buffer) and solves the pair; 1 when a solution was made. An
    // unmatched time drops only older epochs and returns 0 to wait.
    int trySolve();

    // Single-difference solution of the rover relative to the reference
    // station's reported position; 1, or 0 with one line.
    int solve(const _gps_data* rover, const _gps_data* rs);
};

} // namespace v1
} // namespace pnt
