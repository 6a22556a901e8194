// GPS broadcast orbit and clock evaluation.
//
// Satellite positions (ECEF metres), velocities (m/s) and clock corrections
// from LNAV broadcast ephemerides at a GPS second of week; the choice of the
// ephemeris from the per-satellite store; the satellite states of an epoch;
// range and range rate with the Earth-rotation term; carrier-phase unit
// conversions. Every difference of two seconds of week is folded once into
// +-302400 s. All functions are allocation-free and re-entrant.
//
// Ephemeris table (one ephemeris per row of 25 or 26 doubles):
//   0 PRN, 1 M0, 2 deltan, 3 e, 4 sqrt(A), 5 OMEGA0, 6 i0, 7 omega,
//   8 OMEGAdot, 9 idot, 10 cuc, 11 cus, 12 crc, 13 crs, 14 cic, 15 cis,
//   16 toe, 17 IODE, 18 week, 19 toc, 20 af0, 21 af1, 22 af2, 23 tgd,
//   24 svh, 25 ura (26-column form only).
#pragma once

#include "gnssdef.h"
#include "quorra/ndarray.h"

namespace gpsconst {
constexpr double MU = 3.986005e14; // gravitational parameter, m^3/s^2
constexpr double OMEGA_E = 7.2921151467e-5; // Earth rotation rate, rad/s
constexpr double C = 299792458.0; // speed of light, m/s
constexpr double F_REL = -4.442807633e-10; // relativistic clock constant, s/sqrt(m)
constexpr double C2 = 89875517873681760.0; // c^2, m^2/s^2
constexpr double OMEGA_E_C = 2.4323877909897254e-13; // omega_e / c, 1/m
constexpr double INV_C = 3.3356409519815204e-9; // 1 / c, s/m
constexpr double F1 = 1.57542e9; // L1, Hz
constexpr double F2 = 1.2276e9; // L2, Hz
constexpr double KEPLER_TOL = 1e-12; // rad
constexpr int KEPLER_MAX_ITERATIONS = 30; // Newton steps before giving up (NaN)
constexpr double EPH_WINDOW = 7200.0; // s
} // namespace gpsconst

// Eccentric anomaly E (rad) of mean anomaly M (rad): Newton to 1e-12 rad on M
// reduced to (-pi, pi], the whole turns added back; NaN when 30 steps do not
// converge or an argument is NaN or infinite.
double solveKeplerEquation(double M, double e);

// Position at t in the Earth-fixed frame of t + tau into out[3]; returns sin E.
double svpeph(double t, const _gnss_ephemeris& eph, double tau, double* out);
double svpeph(double t, double toe, double A, double e, double i0, double OMEGA0, double omega, double M0,
    double OMEGAdot, double deltan, double idot, double cic, double cis, double crc, double crs, double cuc,
    double cus, double tau, double* out);

// Clock correction at t in metres, TGD and relativistic term included.
double svcbeph(double t, const _gnss_ephemeris& eph);
double svcbeph(double t, const _gnss_ephemeris* eph);

// Position and velocity at t (Earth-fixed frame of t); returns the clock bias
// in seconds with the relativistic term, without TGD. The row form reads a
// table row and writes position and velocity into pv[6].
double bcvelo(const _gnss_ephemeris& eph, double t, double* pos, double* vel);
double bcvelo(const double* row, double t, double* pv);

// The stored ephemeris of prn to use at t, or null. Preferred: toe at or up to
// 2 h after t, the latest such; otherwise the nearest toe.
const _gnss_ephemeris* findcloset(const _gnss_ephemeris_db& db, double t, int prn);
// The table form selects nothing; loadnav chooses table rows itself.
const double* findcloset(const ndarray<double>& table, double t, int prn);

// State {PRN, x, y, z, vx, vy, vz, clock bias (s), TGD (s), health, IODE} of
// prn at t into state[11]; 1 when produced, else 0 with a NaN state.
int loadnav(const _gnss_ephemeris_db& db, double t, int prn, double* state);
int loadnav(const ndarray<double>& table, double t, int prn, double* state);

// Satellite positions and clocks at the transmission times of the listed
// satellites' L1 pseudoranges. sv: [count, 0 or week, t, then x, y, z, clk (m)
// per listed satellite]. Returns the number computed.
int svpcmeph(
    double t, const int* prns, int count, const double* pr, const _gnss_ephemeris_db& db, double* sv);
int svpcmeph(const _gnss_obs& obs, const _gnss_ephemeris_db& db, double* sv);
// Fills data.svnav (prn, sat, x, y, z, clk) for the observed satellites.
int svpcmeph(_gps_data& data, const _gnss_ephemeris_db& db);

struct rangerate_t {
    double range; // m
    double rate; // m/s
    double los[3]; // unit line of sight, receiver to satellite
};

// Range rate (m/s) of satellite (rs, vs) seen from receiver (rr, vr; vr may
// be null for zero). Option 1: Sagnac-corrected range in the Earth-fixed
// frame; option 2: satellite rotated by omega_e * tau into the frame of
// reception. Range and unit line of sight into range and los.
double rangerate(double tau, const double* rs, const double* vs, const double* rr, const double* vr,
    double* range, double* los, int option);
rangerate_t rangerate(
    double tau, const double* rs, const double* vs, const double* rr, const double* vr, int option);

double cycle2meterL1(double x);
double cycle2meterL2(double x);
double meter2cycleL1(double x);
double meter2cycleL2(double x);
