// Conversion of receiver and correction epochs into the solver-form records.
//
// The one implementation of the conversion rules: the solver base's convert
// members and the recorder's converters both call these functions, so a
// logged line or MAT row always carries exactly what the solver was given.
//
// Threads: the correction conversion shares one function-static grid
// interpolator and is not re-entrant; call it from one thread (the solver's).
// The observation conversion keeps no state.
#pragma once

#include <vector>

#include "gnssdef.h"
#include "solution_rev4/pnt.h"

namespace pnt {
namespace v2 {

// Observation epoch to solver form. C1, P2, L1, L2 of every slot NaN-filled
// and the PRN list zeroed (P1 kept); entries with a PRN outside 1..32, a NaN
// code or phase, a code below 1000 m, or a PRN already taken are dropped;
// phases negated (carrier-phase sign), rounded in cycles (roundingMode 1: to
// the nearest 0.001 cycle, halves away from zero; 2: down to 0.001 cycle
// unless more than 0.0005 above), then converted to metres when toMetres.
void convertObservationEpoch(const _gps_data& in, _gps_blob& out, bool toMetres, int roundingMode);

// Correction epoch to solver form at (lat, lon), degrees. mode '1'..'9'
// selects grid 1..9, 'a'..'w' / 'A'..'W' grid 10..32, 'Z' / 'z' the listed
// grid ids (automatic when the list is empty), anything else automatic
// interpolation at (lat, lon). A satellite with a PRN outside 1..32 is
// reported on standard error and skipped; one whose slant ionosphere is NaN
// keeps only its IODE. Returns the zenith wet delay (m), also stored in out.
double convertCorrectionEpoch(const _tarvo_data& in, double lat, double lon, _ssr_blob& out, char mode,
    const std::vector<int>& gridList);

// Grid id (1..32) a mode character selects; 0 for the interpolating modes.
int correctionModeGrid(char mode);

} // namespace v2
} // namespace pnt
