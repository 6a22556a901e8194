// Code single-point solver of the PPP-RTK engine.
//
// Once per observation epoch the solver computes the broadcast satellite
// states at signal transmission, drops unusable satellites and solves a
// weighted least-squares code position and receiver clock (the single-point
// stage); then, for every satellite kept, it forms the geometry and model terms
// of the zero-difference observation model at the approximate position (the
// model-term stage: range with Sagnac term, line of sight, orbit projection,
// hydrostatic delay and wet mapping, antenna phase-centre terms, wind-up,
// relativistic path delay). Everything lands in m_results (per PRN) and
// m_extra (per slot), which the later stages read in place.
//
// Indexing: per-PRN arrays have 32 entries at PRN - 1; per-slot arrays follow
// the order of the epoch's PRN list. Stored elevations and azimuths are
// degrees (a negative angle with 360 added); angles inside are radians.
// Positions ECEF metres; clocks, delays and ranges metres.
//
// Threads: not re-entrant (the numeric library's function-static scratch is
// used); called on the solving thread under the solver base's mutex, which
// also guards results_t::reset from another caller.
//
// The operations taking ephemerides are templates over the ephemeris source:
// _gnss_ephemeris_db (the store the system uses) and ndarray<double> (an
// ephemeris table in the orbit functions' column layout); both are
// instantiated in the library.
#pragma once

#include <string>

#include "engine/convertGPSTime.h"
#include "engine/troposphere.h"
#include "gnss/antex.h"
#include "gnssdef.h"
#include "quorra/ndarray.h"
#include "solution_rev4/pnt.h"

namespace pnt {
namespace v2 {

class PNTSPPSolver {
public:
    static constexpr double C = 299792458.0; // speed of light, m/s
    static constexpr double INV_C = 3.3356409519815204e-9; // 1 / c, s/m
    static constexpr double GAMMA = 1.6469444444444448; // (f1 / f2)^2, GPS L1/L2
    static constexpr double IF_L1 = 2.5457277801631593; // ionosphere-free code coefficient of L1
    static constexpr double IF_L2 = 1.5457277801631593; // ionosphere-free code coefficient of L2 (subtracted)
    static constexpr int STATE_SIZE = 11; // values of one satellite state, see calculateNav

    // Observable and ionosphere handling of the single-point stage.
    enum IonoOption {
        IONO_C1 = 0, // C1, clock c(dts - TGD), no ionosphere term
        IONO_C1_KLOBUCHAR = 1, // C1, clock c(dts - TGD), broadcast (Klobuchar) delay
        IONO_IF_C1P2 = 2, // ionosphere-free C1 (+ P1-C1 bias) and P2, clock c dts
        IONO_IF_P1P2 = 3, // ionosphere-free P1 and P2, clock c dts
        IONO_ESTIMATED = 4, // code3 and P2, one slant delay per satellite estimated
        IONO_IF_GIVEN = 5, // the code array taken as ionosphere-free, clock c dts
    };

    // Per-PRN results of one epoch (index PRN - 1); an entry means something
    // only for the PRNs listed in prn.
    struct results_t {
        int nsv = 0; // satellites kept by the single-point stage; below 4 the epoch failed
        int prn[MAXGPS] = {}; // PRNs kept, in the order of the input list
        double range[MAXGPS]; // geometric range from position, Sagnac term included, m
        double relativisticDelay[MAXGPS]; // relativistic path-range delay, m
        double satClock[MAXGPS]; // broadcast satellite clock c dts at transmission, no TGD, m
        double elevation[MAXGPS]; // deg, from the geocentric vertical; negative + 360
        double azimuth[MAXGPS]; // deg from geodetic north, clockwise, [0, 360)
        double orbitProjection[MAXGPS][3]; // range change per metre of radial, along, cross correction
        double lineOfSight[MAXGPS][3]; // ECEF unit vector from position to the satellite
        double hydrostaticDelay[MAXGPS]; // slant hydrostatic troposphere delay, m
        double wetMapping[MAXGPS]; // wet mapping factor
        double iode[MAXGPS]; // IODE of the ephemeris used
        double windup[MAXGPS]; // continuous wind-up, cycles; 0 for satellites not in the epoch
        double windupEpoch[MAXGPS]; // wind-up of this epoch, cycles; NaN for satellites not in it
        double rcvPCV[MAXGPS]; // receiver phase-centre variation, ionosphere-free, m
        double rcvPCOL1[MAXGPS]; // range difference L1 - ionosphere-free receiver phase centre, m
        double rcvPCOL2[MAXGPS]; // the same for L2, m
        double satPCOL1[MAXGPS]; // range difference L1 - ionosphere-free satellite phase centre, m
        double satPCOL2[MAXGPS]; // the same for L2, m
        double position[3]; // ECEF station position of the model terms, m
        double llh[3]; // latitude, longitude (rad), ellipsoidal height (m) of position

        results_t() { reset(); }
        // nsv 0, prn 0, windup 0, every other array NaN.
        void reset();
    };

    // Per-slot satellite geometry of one epoch (slot = position in prn).
    struct extra_t {
        double slotRange[MAXGPS]; // range with Sagnac term from the last least-squares position, m
        double
            signalTime[MAXGPS]; // travel time + satellite clock (s); travel time alone in the geometric forms
        double satPosition[MAXGPS][3]; // ECEF satellite position at transmission, m
        double satVelocity[MAXGPS][3]; // ECEF satellite velocity, m/s
        double slotIono[MAXGPS]; // broadcast slant ionosphere delay under options 2, 3, 5 with parameters, m

        extra_t() { clear(); }
        void clear(); // every field 0
    };

    // Horizontal and vertical DOP.
    struct dop_t {
        double hdop;
        double vdop;
    };

    PNTSPPSolver();
    PNTSPPSolver(const PNTSPPSolver&) = delete;
    PNTSPPSolver& operator=(const PNTSPPSolver&) = delete;

    // Applies m_tropoModel and m_cfgPath to m_tropo (re-initialising it when
    // either differs from the model's id or path string) and zeroes the wind-up
    // state (m_results.windup, m_windupHistory).
    void init();

    // The full epoch. approxPos ECEF (required); time {GPS week, second of
    // week}; prn holds the epoch's nsv (<= 32) PRNs (only those are read); C1, P2, P1
    // per PRN (m, NaN missing; P1 not used); ionoParams alpha0..3, beta0..3 or
    // null; dcb per-PRN P1-C1 bias (ns) or null; rcvAPCV the receiver record
    // (offsets up, north, east as the ANTEX reader returns them) or null;
    // satAPCV 32 records at PRN - 1 or null; antennaDelta {up, east, north} (m)
    // or null. Option 2 (ionosphere-free) with four or more P2 values, else
    // option 1. False when fewer than 4 satellites remain or the solution
    // failed; the model terms are then not formed.
    template <typename DB>
    bool process(const double* approxPos, const double* time, int nsv, const int* prn, const double* C1,
        const double* P2, const double* P1, const DB& db, const double* ionoParams, const double* dcb,
        const apcv_t* rcvAPCV, const apcv_t* satAPCV, const double* antennaDelta);
    template <typename DB>
    bool process(const double* approxPos, const pnt::_gps_blob* blob, const DB& db, const double* ionoParams,
        const double* dcb, const apcv_t* rcvAPCV, const apcv_t* satAPCV, const double* antennaDelta);
    template <typename DB>
    bool process(const double* approxPos, const pnt::_gps_blob& blob, const DB& db, const double* ionoParams,
        const double* dcb, const apcv_t* rcvAPCV, const apcv_t* satAPCV, const double* antennaDelta);
    // Geometry only (no code observables, no single-point solution): satellite
    // states by geometric light time from approxPos, then the model terms
    // with a range without Sagnac term. Always true.
    template <typename DB>
    bool process(const double* approxPos, const double* time, int nsv, const int* prn, const DB& db,
        const apcv_t* rcvAPCV, const apcv_t* satAPCV);

    // The single-point stage. prn (int[32]) is compacted to the kept
    // satellites; code and P2 are per slot (code3 under option 4, else may be
    // null). Writes m_results.nsv, prn, satClock, elevation, azimuth, iode,
    // m_extra and the solution block.
    template <typename DB>
    void calculateSPPSolution(const double* approxPos, int nsv, int* prn, double* code, double* P2,
        double* code3, const DB& db, const double* ionoParams, const double* dcb);

    // Satellite states at transmission from per-slot pseudoranges received at
    // tow: states[32 x 11] per slot {PRN, x, y, z, vx, vy, vz, clock (s), TGD
    // (s), health, IODE}, all NaN when none converged; signalTime per slot =
    // travel time + clock (s).
    template <typename DB>
    void calculateNav(int n, double tow, const int* prn, const double* pseudorange, const DB& db,
        double* states, double* signalTime);
    // The same by geometric light time from pos, starting at tau0 (s).
    template <typename DB>
    void calculateNav(const double* pos, int n, double tow, const int* prn, const DB& db, double* states,
        double* travelTime, double tau0);

    // Satellite geometry without pseudoranges (prn compacted in place).
    template <typename DB>
    void calculateSatellitePosition(const double* pos, int nsv, int* prn, const DB& db);
    template <typename DB>
    void calculateSatellitePosition2(const double* pos, int nsv, int* prn, const DB& db);

    // The code observable of m_ionoOption per slot into out (into code when
    // out is null). Option 3 without P1 prints a notice and selects option 1.
    void combination(int nsv, const int* prn, double* code, const double* P2, const double* P1,
        const double* dcb, double* out);

    // Elevation and azimuth (rad) of the unit line of sight los seen from x:
    // up is the geocentric direction x / |x|, east and north those of the
    // geodetic latitude and longitude llh (computed from x by the 4-argument form).
    static void elevazpsr(const double* x, const double* llh, const double* los, double* el, double* az);
    static void elevazpsr(const double* x, const double* los, double* el, double* az);

    // HDOP and VDOP of the listed PRNs at pos at tow; NaN for both with fewer
    // than four usable satellites.
    template <typename DB>
    static dop_t calculateDOP(double tow, const double* pos, int n, const int* prn, const DB& db);
    template <typename DB> static dop_t calculateDOP(const _gps_data& epoch, const DB& db);

    // Model-term operations (see the model-term stage in pntSPPmodel.cpp).
    void calculatePhaseWindUpError2(const double* pos, double* out);
    void calculatePhaseWindUpError(const double* pos, double* out);
    double calculateRelativisticPathDelayError(const double* pos);
    void calculateSolidTideError(const double* pos, double* out);
    double calculateAntennaPhaseCenterCorrection(
        const double* pcvL1, const double* pcvL2, double a, double b);
    // Elevation-dependent weights (elevation deg in, 1/m^2 out): type 1
    // 1/(a + b cos el)^2; 2 1/(a + b/sin el)^2; 3 as 2 with sqrt(sin el) above
    // the threshold. The scalar form returns 1 for another type.
    static void weightmodel(double a, double b, const int* prn, const double* elevationsPerPrn, int n,
        double* w, int type, double threshold);
    static void weightmodel(
        double a, double b, const double* elevation, int n, double* w, int type, double threshold);
    static double weightmodel(double a, double b, double elevation, int type, double threshold);

    // The epoch dates as one time record, and back (the dates are recomputed
    // from week and tow with the record's rollover, leap seconds and dUT1).
    ConvertGPSTime timeRecord() const;
    void setTimeRecord(const ConvertGPSTime& t);

    double m_alphaIF = 2.54572778016316; // L1 coefficient of ionosphere-free antenna terms
    double m_betaIF = -1.54572778016316; // L2 coefficient of the same
    double m_lambdaNL = 0.106953378142147; // narrow-lane wavelength c / (f1 + f2), m
    std::string m_cfgPath; // folder of the GPT3 grid files
    int m_tropoModel = 2; // troposphere model requested (see troposphere.h)
    int m_ionoOption = IONO_IF_C1P2; // IonoOption of the single-point stage
    TroposhpereDelayModel m_tropo { 1, "../cfgs/" }; // the model in use
    double m_jd = 0, m_mjd = 0, m_doy = 0; // dates of the epoch, GPS time scale
    double m_jdUTC = 0, m_mjdUTC = 0; // the same in UTC
    double m_jdUT1 = 0, m_mjdUT1 = 0; // the same in UT1
    int m_week = 0; // GPS week of the epoch
    double m_tow = 0; // GPS second of week of the epoch
    int m_weekRollovers = 0; // 1024-week rollovers added to m_week for the dates
    int m_leapSeconds = 0; // TAI - UTC, s
    double m_dUT1 = 0; // UT1 - UTC, s
    // Single-point solution block (all NaN after a failed attempt).
    double m_sppTime = GNSS_NAN; // second of week of the last attempt
    int m_sppNsv = 0; // satellites of the last solution, 0 after a failure
    double m_sppPosition[3] = { GNSS_NAN, GNSS_NAN, GNSS_NAN }; // ECEF, m
    double m_sppClock = GNSS_NAN; // receiver clock offset, m
    double m_sppPdop = GNSS_NAN, m_sppTdop = GNSS_NAN, m_sppGdop = GNSS_NAN; // unweighted geometry
    double m_sppHdop = GNSS_NAN, m_sppVdop = GNSS_NAN; // sqrt(sE^2 + sN^2), sU of the weighted covariance, m
    double m_sppSigma[4] = { GNSS_NAN, GNSS_NAN, GNSS_NAN, GNSS_NAN }; // x, y, z, clock, m
    double m_sppSigmaENU[3] = { GNSS_NAN, GNSS_NAN, GNSS_NAN }; // east, north, up, m
    extra_t m_extra;
    results_t m_results;
    bool m_updateHistory = true; // process copies windup into m_windupHistory
    double m_windupHistory[MAXGPS] = {}; // wind-up carried to the next epoch, cycles, PRN - 1

private:
    void setEpoch(const double* time);
    void failSolution(); // the solution block NaN, m_sppNsv 0, m_sppTime m_tow
    // The model-term stage at approxPos (geometryOnly: the geometric variant).
    void formModelTerms(const double* approxPos, const apcv_t* rcvAPCV, const apcv_t* satAPCV,
        const double* antennaDelta, bool geometryOnly);
};

} // namespace v2
} // namespace pnt
