// Per-satellite model terms of the engine: the broadcast satellite position,
// velocity and clock from one ephemeris (calsatpos), the satellite clock alone
// (calsatclkbias), the satellite antenna phase-centre offset in Earth-fixed
// axes (satantoff), the carrier-phase wind-up with continuity (windupcorr) and
// the lookup in an antenna phase-centre-variation table (interpapv).
//
// Units: ECEF metres on WGS-84, times in GPS seconds of week, clocks in metres
// unless stated; the speed of light is 299792458 m/s. All functions are
// stateless and re-entrant.
#pragma once

#include "gnss/antex.h"
#include "gnssdef.h"

namespace pnt {
namespace v2 {

// Satellite numbering of calsatpos and calsatclkbias:
//   1..100 and 200   mu 3.986005e14,   omega_e 7.2921151467e-5, regular orbit
//   101..199         mu 3.986004418e14, omega_e 7.2921151467e-5, regular
//   201..250         mu 3.986004418e14, omega_e 7.292115e-5,     regular
//   251..300         no position (calsatpos returns 0)
//   301..305, 359..399  as 201..250, receive time - 14 s, geostationary form
//   306..358         as 201..250, receive time - 14 s, regular
// Numbers below 1 and from 400 on give no position either.
//
// Satellite state at the transmission time of a signal received at t (s of
// week) with pseudorange pr (m; 0 gives the state at t) by a receiver at rr
// (ECEF m). rs: position at transmission, turned about z by omega_e times the
// signal travel time (geometric distance with Sagnac term / c); vs: Earth-fixed
// velocity (m/s, not turned); dts: clock correction with the relativistic term
// (m, no TGD); dtrel (when not null): the relativistic term (s). Returns 1 when
// a position was computed, 0 (nothing written) for the numbers without one.
int calsatpos(int sat, const _gnss_ephemeris& eph, double t, double pr, const double* rr, double* rs,
    double* vs, double& dts, double* dtrel);

// Satellite clock correction (m, no relativistic term, no TGD) at the
// transmission time of a signal received at t with pseudorange pr, from the
// clock polynomial (toc s of week, af0 s, af1 s/s, af2 s/s^2). Numbers of 300
// and above take the receive time 14 s earlier.
double calsatclkbias(int sat, double t, double pr, double toc, double af0, double af1, double af2);

// Satellite antenna phase-centre offsets in ECEF metres for the satellite at
// rs: offIF of the L1/L2 ionosphere-free combination, offL1 and offL2 of each
// frequency, from the body-axis offsets of sat->pco (x, y, z per frequency).
// The body axes come from the Sun's position at mjdSun (UT1 MJD) turned into
// Earth-fixed axes with the Julian date jdRotation (UT1). An axis that cannot
// be normalised (length 1e-6 m or less) makes the offsets NaN. The fourth
// argument is not read.
void satantoff(double mjdSun, double jdRotation, const double* rs, const double* unused, const apcv_t* sat,
    double* offIF, double* offL1, double* offL2);

// Carrier-phase wind-up (cycles) of a satellite at rs seen from a receiver at
// rr with the Sun at rsun (all ECEF m), dipole model (Wu et al. 1993): the
// fraction of a cycle moved by the whole number of cycles that brings it
// nearest to previous.
double windupcorr(const double* rsun, const double* rs, const double* rr, double previous);

// Phase-centre variation (unit of the table) at a zenith angle and azimuth in
// degrees from one frequency's 73 x 19 table (element 19 * azimuthColumn +
// zenithRow, 5-degree steps). The azimuth is wrapped into [0, 360); a zenith
// below 0 reads row 0, above 89.999 rows 17/18 with weight 0.9998 on row 18.
// NaN for a NaN or infinite angle.
double interpapv(const double* table, double zenith, double azimuth);

} // namespace v2
} // namespace pnt
