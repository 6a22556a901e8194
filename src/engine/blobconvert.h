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

// Correction epoch to solver form at (lat, lon), degrees, through the
// built-in reference stations; the same steps as convertCorrectionEpoch with
// the slant ionosphere and the wet delay interpolated over the stations the
// mode selects: 'D'/'d' station 1; 'F'/'f' 1, 2, 5, 6; 'G'/'g' 12; 'S'/'s'
// 1 to 10; 'U'/'u' 11 to 13; 'A'/'a' 1 to 10 inside 36 < lat <= 38,
// 125 < lon <= 127.3, else 11 to 13 inside 35 < lat <= 36, 129 < lon <= 130,
// else none (every satellite's corrections and the wet delay NaN). Any other
// mode is a programming error (failed assertion). Shares one function-static
// interpolator: not re-entrant.
double convertCorrectionEpochStations(const _tarvo_data& in, double lat, double lon, _ssr_blob& out, char mode);

// Station numbers a reference-station mode selects at (lat, lon).
std::vector<unsigned char> referenceStationSelection(char mode, double lat, double lon);

// Grid id (1..32) a mode character selects; 0 for the interpolating modes.
int correctionModeGrid(char mode);

} // namespace v2
} // namespace pnt
