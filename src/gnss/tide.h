// Solid Earth tide displacement of a ground station (IERS Conventions 2010,
// chapter 7: degree 2 and 3 in-phase tides with latitude-dependent Love and
// Shida numbers, out-of-phase and latitude-dependence corrections, frequency-
// dependent corrections of the diurnal and long-period bands; no permanent-
// tide term) and the low-precision Sun and Moon positions it uses.
//
// Positions are metres: ECEF, or inertial (true equator and equinox of date)
// for the Sun and Moon positions.
#pragma once

// Inertial Sun position at the MJD.
void sunposition(double mjd, double* rsun);
// Inertial Moon position at the MJD.
void moonposition(double mjd, double* rmoon);

// ECEF tide displacement of the ECEF station xsta at GPS week and second of
// week; taiLeap is TAI - UTC (s) and dut1 is UT1 - UTC (s). The Sun and Moon
// are placed at UT1. NaN for a station at the geocentre or not finite.
void solidtide(const double* xsta, int week, double tow, int taiLeap, double dut1, double* dxtide);

// The displacement for given ECEF Sun and Moon positions, at T Julian
// centuries of TT since J2000.0 and fhr hours of the day (TT): the model on
// which the form above builds.
void solidtide(
    const double* xsta, const double* xsun, const double* xmoon, double T, double fhr, double* dxtide);
