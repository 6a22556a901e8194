// Satellite lists of an epoch: elevation and azimuth of a satellite seen from
// a receiver, the visible satellites of a flat ephemeris list, and the
// reduction of receiver epochs (or of one epoch's observations and satellite
// states) to the satellites they have in common.
//
// Receiver and satellite positions are ECEF metres; elevaz works in radians,
// the svnav outputs and the records in degrees. Times are GPS seconds of week.
#pragma once

#include "gnssdef.h"

// Elevation and azimuth (radians, azimuth in -pi..pi) of the satellite at rs
// seen from the receiver at rr.
void elevaz(const double* rr, const double* rs, double* el, double* az);

// One satellite at receiver time t: elevation and azimuth in degrees always,
// clk 0; when the elevation reaches mask (radians) also x, y, z and the clock
// correction (m), returning 1; else 0 with x, y, z untouched.
int svnav(const double* rr, const _gnss_ephemeris& eph, double mask, double t, double* x, double* y,
    double* z, double* clk, double* el, double* az);

// The satellites of prns (in order) that have an ephemeris in ephs valid at t
// and stand at or above mask (degrees), into list (at most 31 entries).
// Returns the number above the mask, or -1 with a message when fewer than 4
// of the listed satellites have a usable ephemeris.
int svnav(const double* rr, const gnss_ephemeris_list_t& ephs, double mask, const int* prns, int nprns,
    double t, gnss_svnav_list& list);

// The same into arrays: sv[131] = {count, 0, t, then x, y, z, clk (m) at
// 3 + 4 (PRN - 1)}, prnsOut[32] the PRNs above the mask in order, el[32] and
// az[32] in degrees at PRN - 1.
int svnav(const double* rr, const gnss_ephemeris_list_t& ephs, double mask, const int* prns, int nprns,
    double t, double* sv, int* prnsOut, double* el, double* az);

// Reduces the satellite states and observations of n epochs (1..255) to the
// satellites present in every epoch's states and with a finite L1
// pseudorange in every epoch's observations. Returns the common count.
int common1epoch(_gps_data* epochs, int n);
int common1epoch(_gps_data** epochs, int n);

// Reduces obs and list to the satellites present in both. Returns the count.
int commonlist(_gnss_obs& obs, gnss_svnav_list& list);
