// Time scales and Earth rotation: Julian and modified Julian dates, days of
// year, GPS week and second of week against calendar dates and Julian dates,
// the offsets between GPS time, UTC, UT1 and TT, Greenwich sidereal time, the
// Earth-fixed/inertial rotation and the rotation of a satellite position by
// the Earth's turn during signal travel.
//
// Julian dates (JD) and modified Julian dates (MJD = JD - 2400000.5) are
// double days; angles are radians; matrices are nine doubles, row-major. All
// functions are re-entrant except eci2ecef with a null output.
#pragma once

#include <ctime>

#include "gnssdef.h"

// JD of a calendar date (Gregorian rule for every date).
double juliandate(
    unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second);
// JD of a broken-down time (tm_year + 1900, tm_mon + 1, ...); 0 for null.
double juliandate(const tm* t);
// JD of the current UTC time of the system clock; 0 when it cannot be read.
double juliandate();
// JD and MJD of a GPS week, second of week and number of 1024-week rollovers.
double gpst2juliandate(unsigned week, double tow, unsigned rollover);
double gpst2mjd(unsigned week, double tow, unsigned rollover);
// Number of 1024-week rollovers of the current GPS week.
int gpsrollover();
double jd2mjd(double jd);
double mjd2jd(double mjd);
// Day of year with the fraction of the day (1 January 00:00 = 1.0); NaN for
// an MJD that is not finite or lies outside the civil calendar arithmetic.
double mjd2doy(double mjd);
// GPS week (full count since 1980) and second of week, to the nearest half
// second, of a calendar date taken as GPS time.
void calendardate2gpst(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
    unsigned second, int* week, double* tow);
_grawtime calendardate2gpst(
    unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second);
// Calendar date (whole day) of a JD.
void juliandate2calendardate(double jd, int* year, int* month, int* day);
// days - leap seconds.
double jd2utc(double jd, int leap);
double mjd2utc(double mjd, int leap);
double utc2jd(double jd, int leap);
// jd - leap seconds - 2400000.5.
double utc2mjd(double jd, int leap);
// GPS - UTC from TAI - UTC.
int tuleap2gpsleap(int taiLeap);
double gpsjd2utcjd(double jd, int taiLeap);
double gpsjd2utcmjd(double jd, int taiLeap);
double gpsmjd2utcmjd(double mjd, int taiLeap);
// UTC + dut1 (days; dut1 in seconds).
double utc2ut1(double utc, double dut1);
// GPS time to Terrestrial Time, seconds.
double gps2tt(double t);
// Greenwich mean sidereal time (IAU 1982) in [0, 2*pi).
double gstime(double jd);
// Greenwich hour angle of an MJD shifted back by dt seconds, in [0, 2*pi].
double ghar(double mjd, double dt);
double gmst(double mjd, int dt);
// r rotated from the Earth-fixed to the inertial frame by the hour angle theta.
void ecef2eci(const double* r, double theta, double* out);
// The same with theta = ghar(mjd, dt truncated to whole seconds).
void ecef2eci(const double* r, double mjd, double dt, double* out);
// Inertial-to-Earth-fixed rotation matrix at jd.
void eci2ecefm(double jd, double* M);
// out = M(jd) * r; with a null out, r is converted in place through a
// function-static buffer (not re-entrant).
void eci2ecef(double jd, double* r, double* out);
// satpos rotated about the z axis by omega * tau; satpos and satposrot must
// be different arrays.
void earthrot(const double* satpos, double tau, double* satposrot, double omega);
