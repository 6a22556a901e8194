// Conversion of state-space corrections into observation-space corrections.
//
// SSR2OSRConverter turns one TARVO correction epoch into the full modelled
// L1 and L2 code ranges (m) and carrier phases (cycles, growing with range)
// that a receiver at a fixed place would observe from every usable GPS
// satellite, in the manner of a virtual reference station. It is fed like the
// solver (the queues, ephemeris store and reference files of PPPRTKBase),
// pairs an observation epoch with a correction epoch in one of three modes,
// computes the satellite geometry with its own single-point solver and then
// the observation-space values:
//   code Li  = G_i + g_i I
//   phase Li = (G_i - g_i I - lambda_i b_i + lambda_i w) / lambda_i
//   G_i      = rho + e.d_i - s_i + T - K + R + V0 - L
// rho the Sagnac range to the ionosphere-free receiver phase centre (tide
// applied), e.d_i the step from there to the frequency's phase centre, s_i
// the same for the satellite, T the troposphere, K the corrected satellite
// clock, R the relativistic path delay, V0 the receiver phase-centre
// variation, L the orbit correction projected on the line of sight, I the
// slant ionosphere (L1 m, g_1 = 1, g_2 = (f1/f2)^2), b_i the phase bias
// (cycles), w the wind-up (cycles).
//
// Configuration: the members from m_phaseRounding to m_verbose; the
// constructor gives them the solver's values. The single-point solver's
// troposphere settings (m_sppSolver.m_tropoModel, m_cfgPath, then init())
// belong to the caller.
//
// Threads: producers queue through PPPRTKBase under its recursive mutex; one
// thread runs the solve functions (not re-entrant: the single-point solver and
// the correction conversion use function-static scratch). The wait counters
// of solveSync are shared by all instances, so only one converter may run
// solveSync.
#pragma once

#include <cstdint>

#include "engine/cycleSlipDetector.h"
#include "engine/pntSPPSolver.h"
#include "engine/pppRTKbase.h"
#include "engine/singlePointPositioning.h"

namespace pnt {
namespace v2 {

class SSR2OSRConverter : public PPPRTKBase {
public:
    static constexpr double LAMBDA_L1 = 0.19029367279836487; // m
    static constexpr double LAMBDA_L2 = 0.24421021342456825; // m
    static constexpr double IONO_L2 = 1.6469444444444445; // L2 ionosphere factor (f1/f2)^2
    static constexpr double IF_L1 = 2.54572778016316; // ionosphere-free coefficient of L1
    static constexpr double IF_L2 = -1.5457277801631601; // ionosphere-free coefficient of L2

    SSR2OSRConverter();

    // Each pairs an observation epoch with a correction epoch, converts both
    // and runs a process form; true when OSR values were produced.
    // Queue-front pairing by second of week, waiting for late corrections.
    bool solveSync();
    // The newest observation epoch with the newest correction epoch.
    bool solveAsync();
    // The geometry at a fixed place, driven by corrections (or, with
    // m_solutionMode 'g', by observations).
    bool solveWithApproxPosition();

    // Full-observation form: single-point geometry from the observation
    // record at position (ECEF m), then the full OSR computation at
    // m_evaluationPosition. iono: alpha0..3, beta0..3 or null.
    template <typename DB>
    bool process(
        const double* position, const _gps_blob& gps, const _ssr_blob& ssr, const DB& db, const double* iono);
    // Geometry-only form at position for time {week, second of week}.
    template <typename DB>
    bool process(const double* position, const double* time, const _ssr_blob& ssr, const DB& db);
    // Full OSR computation at p (ECEF m) from the single-point results and
    // their extra record; A the receiver antenna (offsets up, north, east) or
    // null; leap TAI - UTC (s), dut1 UT1 - UTC (s). Returns m_osrCount.
    int process(const double* p, int week, double tow, const _ssr_blob& ssr,
        const PNTSPPSolver::results_t& results, const PNTSPPSolver::extra_t& extra, const apcv_t* A, int leap,
        double dut1);
    // OSR from the single-point model terms as they stand. Returns m_osrCount.
    int process(
        const _ssr_blob& ssr, const PNTSPPSolver::results_t& results, const PNTSPPSolver::extra_t& extra);

    // Configuration.
    int m_phaseRounding = 0; // phase rounding of the observation conversion
    char m_interpolationMode = '0'; // interpolation mode of the correction conversion
    bool m_matchIODE = true; // only ephemerides whose IODE matches the corrections
    char m_solutionMode = 's'; // 'g': solveWithApproxPosition is observation-driven
    int m_stationId = 0; // copied into the OSR header
    bool m_useReceiverPosition = false; // solveWithApproxPosition may move to the receiver's position
    double m_maxDistance = 20000.0; // m, see m_useReceiverPosition
    int m_maxWaitCount = 4; // threshold of the wait counters of solveSync
    int64_t m_syncTolerance = 5; // s by which one queue's newest epoch may lag the other's front
    int64_t m_maxQueueLength = 10; // length to which solveSync trims a queue
    int m_asyncTolerance = 20; // largest |GPS - correction epoch|, s
    bool m_verbose = true; // "try to solve" and "time not matched" reports

    // OSR header and values (rebuilt by every OSR computation).
    int m_osrWeek = 0;
    double m_osrTow = 0;
    uint16_t m_osrStationId = 0;
    double m_osrPosition[3] = { 0, 0, 0 }; // ECEF m
    int m_osrCount = 0; // PRNs in m_osrPRN
    int m_osrPRN[MAXSAT] = {}; // PRNs with values, in the order of the single-point list
    double m_codeL1[MAXSAT], m_codeL2[MAXSAT]; // m, PRN - 1, NaN when not computed
    double m_phaseL1[MAXSAT], m_phaseL2[MAXSAT]; // cycles, PRN - 1, NaN when not computed

    double m_approxPosition[3] = { 0, 0, 0 }; // ECEF m; all zero until first found
    double m_evaluationPosition[3] = { 0, 0, 0 }; // ECEF m; where the full form evaluates, fixed once set
    CycleSlipDetector m_cycleSlipDetector;
    PNTSPPSolver m_sppSolver;
    SinglePointPositioning m_spp { SMODE_L1 }; // finds m_approxPosition only

    // The wait counters of solveSync, shared by all instances.
    static int pendingCounts;
    static bool continueSPP;
    static int ssrWaitCounts;

private:
    // OSR arrays to NaN, header and list cleared.
    void clearOsr();
    // One satellite's values from its model terms; rcv1/rcv2 the receiver
    // antenna steps of L1 and L2 (m).
    void osrValues(int prn, const _ssr_blob& ssr, const PNTSPPSolver::results_t& results, double rho,
        const double* e, const double* X, const double* V, double rcv1, double rcv2);
    // Sets the single-point solver's dates for week and tow; reloads the
    // antenna records on a new day (message prefix given).
    void setEpochTime(int week, double tow, const char* prefix);
    // The correction epoch at the geodetic place of pos, with the wet delay
    // taken from the previous grid values (or 0) when missing.
    _ssr_blob convertCorrections(_tarvo_data& corrections, const _tarvo_data& previous, const double* pos);
    // Approximate position for the observation epoch; false when none.
    bool findApproxPosition(const _gps_data& epoch);
    // Steps shared by solveSync and solveAsync once the epochs are paired.
    bool solvePaired(const _tarvo_data& previous);
    void printQueues(const char* gpsLabel, const char* ssrLabel) const;
};

} // namespace v2
} // namespace pnt
