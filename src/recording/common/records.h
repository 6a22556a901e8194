// Text records of the result logs and the converters into solver form.
//
// Each writer turns one record into one tab-separated line of a text log and
// ends it with a flushing end of line, so the logs can be read while the
// program runs. The writers leave the stream in the notation they set
// (fixed or scientific, precision 9) and test no stream state: the caller
// may test the stream they return. A NaN is written "nan" (never "-nan",
// whatever its sign bit), an infinity "inf" or "-inf".
//
// Line formats (TAB between columns):
//   position:    epoch, ssrEpoch (unsigned 32-bit: -1 reads 4294967295),
//                quality, then X, Y, Z (m) fixed 9 decimals, each right-aligned
//                in 27 characters; no TAB after Z.
//   observation: nsv, week, tow (fixed, 9 decimals), a TAB, then groups
//                {PRN, C1, P2, L1, L2} (m; phases with the carrier-phase sign)
//                separated by TABs; a TAB also follows every group but the
//                32nd, so a line with fewer than 32 satellites ends with a TAB.
//   correction:  epoch (unsigned 32-bit), ZWD (m, scientific, 9 digits), a
//                TAB, then per satellite with an orbit correction the group
//                {PRN, radial, along, cross, clock, L1 bias, L2 bias, STEC,
//                IODE} (m, cycles for the biases, IODE as a real), groups
//                separated by TABs, none after the last.
//   ephemeris:   26 columns: PRN, M0, deltan, e, sqrt(A), OMEGA0, i0, omega,
//                OMEGAdot, idot, cuc, cus, crc, crs, cic, cis, toe, IODE,
//                week, toc, af0, af1, af2, tgd, health, URA (m); scientific.
//
// The converters follow the solver's own conversion rules exactly (one
// implementation, engine/blobconvert.h): an observation PRN outside 1..32 is
// skipped, a correction PRN outside 1..32 is reported on standard error and
// skipped, and a satellite whose slant ionosphere cannot be interpolated keeps
// only its IODE.
//
// Threads: the correction converter and every writer that uses it share one
// function-static interpolator and are not re-entrant; the result log calls
// them from the receiver thread only and the MAT savers after the threads
// have stopped.
#pragma once

#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "gnssdef.h"
#include "solution_rev4/pnt.h"

// Position line with the correction epoch (ECEF metres in xyz[0..2]).
std::ofstream& writePositionToFile(
    std::ofstream& os, const double* xyz, unsigned epoch, unsigned ssrEpoch, int quality);
// Position line without the correction epoch: epoch, quality, X, Y, Z.
std::ofstream& writePositionToFile(std::ofstream& os, double* xyz, unsigned epoch, int quality);

// Observation line of gps converted with phases in metres and no rounding.
// validOnly: only the usable satellites, each after its PRN; otherwise the 32
// slots in PRN order, each after the slot's entry of the PRN list (0 past the
// usable ones).
std::ofstream& writeGPSDataToFile(std::ofstream& os, const _gps_data& gps, bool validOnly);

// Correction line of ssr converted at (lat, lon) in degrees with the grid
// interpolator (ssrMode and gridList as for convert below). validOnly: only
// the satellites with an orbit correction, each after its PRN; otherwise 32
// groups of eight values in PRN order, without the PRN.
std::ofstream& writeSSRDataToFile(std::ofstream& os, const _tarvo_data& ssr, double lat, double lon,
    char ssrMode, std::vector<int> gridList, bool validOnly);
// The same converted at (0, 0); the troposphere column holds 0.
std::ofstream& writeSSRDataToFile(
    std::ofstream& os, const _tarvo_data& ssr, char ssrMode, std::vector<int> gridList, bool validOnly);

// Correction line of ssr converted at (lat, lon) through the built-in
// reference stations (ssrMode as for the reference-station convert below; the
// int is not used). ssrMode 'd' needs a position: lat or lon exactly 0 with
// 'd' is a programming error (failed assertion).
std::ofstream& writeSSRDataToFileByStations(
    std::ofstream& os, const _tarvo_data& ssr, double lat, double lon, char ssrMode, int, bool validOnly);
// The same converted at (0, 0), troposphere column 0; only ssrMode 'd' (a
// single station needs no position), any other is a failed assertion.
std::ofstream& writeSSRDataToFileByStations(
    std::ofstream& os, const _tarvo_data& ssr, char ssrMode, int, bool validOnly);

// Ephemeris line.
std::ofstream& writeEphemeridsDataToFile(std::ofstream& os, const _gnss_ephemeris& eph);
// Creates (truncates) path and writes one line per stored ephemeris, PRN 1
// first, each list in storage order. A path that cannot be opened prints
// "writeEphemeridsDataToFile:: file open error - <path>" on standard error.
void writeEphemeridsDataToFile(const std::string& path, const _gnss_ephemeris_db& db);

// One "$SSRPOS" line (no checksum, no carriage return, no flush):
// name (first 4 characters), week, tow, code, xyz, three NaN fields, r1, k1,
// r2, r3, k2, r4, r5, r6, three NaN fields. The three doubles aux points to
// (a function-static array when aux is null) are set to NaN.
std::ofstream& writeSSRPOS(std::ofstream& os, const char* name, int week, double tow, int code, double* xyz,
    double* aux, double r1, int k1, double r2, double r3, int k2, double r4, double r5, double r6);

// Observation epoch to solver form: phases negated, rounded in cycles
// (phaseRounding 1: to the nearest 0.001 cycle, halves away from zero; 2: down
// to 0.001 cycle unless more than 0.0005 above), in metres when inMeters.
void convert(const _gps_data& gps, pnt::_gps_blob& blob, bool inMeters, int phaseRounding);

// Correction epoch to solver form at (lat, lon) in degrees through the grid
// interpolator. ssrMode '1'..'9': grid 1..9; 'a'..'w' or 'A'..'W': grid
// 10..32; 'z' or 'Z' with a non-empty gridList: interpolation over the listed
// grids; anything else: interpolation over the whole grid. Returns the zenith
// wet delay (m), also stored in the blob.
double convert(const _tarvo_data& ssr, double lat, double lon, pnt::_ssr_blob& blob, char ssrMode,
    const std::vector<int>& gridList);

// Correction epoch to solver form at (lat, lon) in degrees through the
// built-in reference stations: 'D'/'d' station 1, 'F'/'f' 1, 2, 5, 6,
// 'G'/'g' 12, 'S'/'s' 1..10, 'U'/'u' 11..13, 'A'/'a' by area (1..10 or 11..13,
// outside both areas every correction NaN); any other mode is a failed
// assertion. The int is not used. Returns the zenith wet delay (m).
double convertByStations(const _tarvo_data& ssr, double lat, double lon, pnt::_ssr_blob& blob, char ssrMode, int);

// The int forms are selected only by an argument of type int, so that a
// braced empty list ({}) keeps naming the grid forms' empty grid list.
template <typename I, typename = std::enable_if_t<std::is_same_v<I, int>>>
double convert(const _tarvo_data& ssr, double lat, double lon, pnt::_ssr_blob& blob, char ssrMode, I unused)
{
    return convertByStations(ssr, lat, lon, blob, ssrMode, unused);
}
template <typename I, typename = std::enable_if_t<std::is_same_v<I, int>>>
std::ofstream& writeSSRDataToFile(
    std::ofstream& os, const _tarvo_data& ssr, double lat, double lon, char ssrMode, I unused, bool validOnly)
{
    return writeSSRDataToFileByStations(os, ssr, lat, lon, ssrMode, unused, validOnly);
}
template <typename I, typename = std::enable_if_t<std::is_same_v<I, int>>>
std::ofstream& writeSSRDataToFile(std::ofstream& os, const _tarvo_data& ssr, char ssrMode, I unused, bool validOnly)
{
    return writeSSRDataToFileByStations(os, ssr, ssrMode, unused, validOnly);
}

// The text a double is written as in the current format of os: "nan" for
// every NaN, the stream's own rendering otherwise. Used by the writers.
std::ostream& putReal(std::ostream& os, double v);
