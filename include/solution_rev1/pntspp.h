// Code single-point solver of the legacy engine and its per-satellite
// modelling, and the pivot chooser that reads its results.
//
// Per-PRN arrays have 32 entries indexed PRN - 1 (NaN where absent); per-slot
// arrays follow the order of the epoch's kept satellites. Positions are ECEF
// metres, clocks metres unless stated, elevations and azimuths degrees in
// results_t. The ephemeris source is a _gnss_ephemeris_db or an ephemeris
// table ndarray<double> (rows as in gnss/orbit.h); the two instances of every
// template differ only in the satellite-state lookup.
//
// Single-threaded: the solver runs on its owner's solving thread and is not
// re-entrant (the numeric routines keep function-static scratch).
#pragma once

#include <string>

#include "gnss/antex.h"
#include "gnssdef.h"
#include "quorra/ndarray.h"
#include "solution_rev1/tropo.h"
#include "solution_rev4/pnt.h"

namespace pnt {
namespace v1 {

// Ionosphere-free coefficients of L1 and L2: f1^2 / (f1^2 - f2^2) and
// f2^2 / (f1^2 - f2^2); GAMMA = (f1 / f2)^2 = (77 / 60)^2.
constexpr double IF_COEF_L1 = 2.5457277801631593;
constexpr double IF_COEF_L2 = 1.5457277801631593;
constexpr double GAMMA_L1L2 = 1.6469444444444448;

// Code observable kinds of PNTSPPSolver::m_combination.
enum code_combination_t {
    CODE_C1 = 0, // C1, clock - TGD, no ionosphere term
    CODE_C1_KLOBUCHAR = 1, // C1, clock - TGD, broadcast ionosphere
    CODE_IF_C1P2 = 2, // a (C1 + DCB) - b P2, clock
    CODE_IF_P1P2 = 3, // a P1 - b P2, clock
    CODE_P1P2_SLANT = 4, // P1 and P2 with one estimated slant delay per satellite
    CODE_IF_GIVEN = 5, // the C1 array taken as ionosphere-free, clock
};

// Number of values of one satellite state (output of loadnav): PRN, x, y, z
// (m), vx, vy, vz (m/s), clock bias (s), TGD (s), health, IODE.
constexpr int NAV_STATE_SIZE = 11;

// Satellite states at transmission time of n slots (PRN prn[i], pseudorange
// pr[i] in metres) received at second of week tow: states[32][11] and the
// travel times (s, pseudorange / c plus the clock bias) per slot, NaN for a
// slot whose state cannot be found or does not settle.
template <typename EPH>
void calculateNav(
    int n, double tow, const int* prn, const double* pr, const EPH& eph, double* states, double* travelTime);

class PNTSPPSolver {
public:
    static constexpr int NSAT = 32;

    struct results_t {
        int nsv; // satellites kept
        int prn[NSAT]; // their PRNs in slot order, 0 after them
        double range[NSAT]; // geometric range from position with the Earth-rotation term, m
        double relativisticDelay[NSAT]; // Shapiro path delay, m
        double satClock[NSAT]; // broadcast satellite clock bias x c, before TGD, m
        double elevation[NSAT]; // degrees; below the horizon stored as 360 + elevation
        double azimuth[NSAT]; // degrees in [0, 360); kept for PRNs not seen
        double orbitProjection[NSAT][3]; // -(line of sight . radial, along-track, cross-track axis)
        double los[NSAT][3]; // unit line of sight from position to the satellite, ECEF
        double slantHydrostaticDelay[NSAT]; // hydrostatic mapping x zenith hydrostatic delay, m
        double wetMapping[NSAT]; // wet mapping factor
        double iode[NSAT]; // IODE of the ephemeris used
        double windup[NSAT]; // carrier wind-up, rad, continuous across epochs
        double antennaCorrection[NSAT]; // receiver phase-centre variation of the combination, m
        double position[3]; // ECEF position the terms were modelled at, m

        // Everything empty (NaN, PRNs 0), azimuths NaN and wind-ups 0.
        results_t();
        // nsv and PRNs 0, every array NaN except azimuth and windup.
        void reset();
    };

    // Options; set by the owner, then init.
    double m_antennaCoefL1 = IF_COEF_L1; // L1 weight of the antenna offset and variation
    double m_antennaCoefL2 = -IF_COEF_L2; // L2 weight (ionosphere-free combination by default)
    std::string m_gpt3Folder; // folder of the GPT3 grid files ("" = working folder)
    int m_tropoModel = UNB3M; // tropo_model_t
    unsigned m_combination = CODE_IF_C1P2; // code_combination_t; process sets 1 or 2

    TroposhpereDelayModel m_tropo;
    ConvertGPSTime m_time; // rollover, leapSeconds, dUT1 are options

    // Single-point solution of the last epoch.
    double m_solTow = 0; // second of week
    int m_solNsv = 0; // satellites used, 0 when none
    double m_solution[4] = { 0, 0, 0, 0 }; // ECEF x, y, z (m), receiver clock bias (m)
    double m_pdop = 0, m_tdop = 0, m_gdop = 0;
    double m_sigma[4] = { 0, 0, 0, 0 }; // standard deviations of x, y, z, clock (m)

    // Per-slot satellite states of the epoch.
    double m_range[NSAT] = {}; // geometric range at the current iterate, m
    double m_travelTime[NSAT] = {}; // s
    double m_satPos[NSAT][3] = {}; // ECEF at transmission, m
    double m_satVel[NSAT][3] = {}; // ECEF, m/s

    results_t results;

    // Re-initialises m_tropo when its model or folder differ from the options;
    // zeroes every wind-up.
    void init();

    // Combined pseudorange of each of the n slots (kinds 2 and 3) into out, or
    // into C1 when out is null. dcb: P1 - C1 bias per PRN index (ns) or null.
    // Kind 3 without P1 prints "PNTSPPSolver::combination: PRangeP1 is null"
    // and falls back to kind 1. Other kinds write nothing.
    void combination(int n, const int* prn, double* C1, const double* P2, const double* P1, const double* dcb,
        double* out);

    // Elevation and azimuth (rad) of the unit line of sight seen from pos,
    // with the geodetic latitude and longitude latlon (rad) or computed.
    void elevazpsr(const double* pos, const double* latlon, const double* los, double* el, double* az);
    void elevazpsr(const double* pos, const double* los, double* el, double* az);

    // Elevation weights 1 / sigma^2: sigma = a + b cos(el) (model 1),
    // a + b / sin(el) (2), a + b / s with s = sin(el) below the threshold and
    // sqrt(sin(el)) above (3); elevations in degrees. Per listed PRN (el per
    // PRN index, sqrt(sin) from the threshold on) or per entry; other models
    // write nothing. The single form returns 1.0 for other models.
    static void weightmodel(
        double a, double b, const int* prn, const double* el, int n, double* w, int model, double threshold);
    static void weightmodel(
        double a, double b, const double* el, int n, double* w, int model, double threshold);
    static double weightmodel(double a, double b, double el, int model, double threshold);

    // Weighted least-squares single-point solution of n slots from the
    // approximate position approx (not modified): fills the solution record,
    // the per-slot states and nsv, prn, satClock, elevation, azimuth and iode
    // of results. prn, C1 and P2 are per slot and are compacted to the kept
    // satellites; C1 receives the kind's pseudorange. P1 per slot or null;
    // ionoParams: Klobuchar alpha[4], beta[4] or null; dcbP1C1 per PRN index
    // (ns) or null. m_time must hold the epoch.
    template <typename EPH>
    void calculateSPPSolution(const double* approx, int n, int* prn, double* C1, double* P2, double* P1,
        const EPH& eph, const double* ionoParams, const double* dcbP1C1);

    // One epoch: time record, code observable, single-point solution and the
    // per-satellite terms at the approximate position corrected for solid
    // tide and antenna offsets. C1, P2, P1 per PRN index (P1 not used).
    // antenna and antennaDelta (height, east, north, m) may be null. True
    // when at least 4 satellites were solved and modelled.
    template <typename EPH>
    bool process(const double* approx, double week, double tow, int nsv, const int* prn, const double* C1,
        const double* P2, const double* P1, const EPH& eph, const double* ionoParams, const double* dcbP1C1,
        const apcv_t* antenna, const double* antennaDelta);

    // The same for an observation epoch in solver form: its week and second
    // of week, nsv, PRN list and C1, P2 and P1 arrays. A null epoch gives
    // false.
    template <typename EPH>
    bool process(const double* approx, const _gps_blob* gps, const EPH& eph, const double* ionoParams,
        const double* dcbP1C1, const apcv_t* antenna, const double* antennaDelta);
    template <typename EPH>
    bool process(const double* approx, const _gps_blob& gps, const EPH& eph, const double* ionoParams,
        const double* dcbP1C1, const apcv_t* antenna, const double* antennaDelta);

    // Updates windup of the kept satellites seen from pos; out, when given,
    // receives the wind-up per PRN index in cycles (NaN elsewhere, 0 for an
    // undefined angle).
    void calculatePhaseWindUpError(const double* pos, double* out);
    // Shapiro delay of the kept satellites seen from pos into relativisticDelay.
    void calculateRelativisticPathDelayError(const double* pos);
    // Solid-earth tide displacement (ECEF, m) at pos for the epoch of m_time.
    void calculateSolidTideError(const double* pos, double* out);
    // m_antennaCoefL1 * interpapv(L1 grid) + m_antennaCoefL2 * interpapv(L2 grid).
    double calculateAntennaPhaseCenterCorrection(
        const double* gridL1, const double* gridL2, double zenith, double azimuth);

private:
    // Epoch time record from the GPS week and second of week.
    void setEpochTime(double week, double tow);
    // Satellite range, line of sight, orbit projection, mapping factors and
    // antenna variation of every kept satellite at the modelling position p.
    void modelSatellites(const double* p, const apcv_t* antenna);
};

// Chooses the pivot satellite (highest) and the second highest from the
// single-point results.
class PivotManager {
public:
    struct results_t {
        int tag = 0; // free for the owner; process leaves it unchanged
        int pivotPRN = 0; // 0 when none
        int secondPRN = 0; // 0 when none
    };
    results_t m_results;

    // Fills pivotPRN and secondPRN of m_results; of equal elevations the
    // earlier slot wins.
    void process(const PNTSPPSolver::results_t* spp);
};

} // namespace v1
} // namespace pnt
