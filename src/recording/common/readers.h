// Readers of recorded data: MAT-files of observation epochs, correction
// estimates, pivot PRNs, antenna calibrations and tables, the ephemeris and
// correction text logs, an observation-space text format and folders of
// NovAtel ASCII logs; plus ephemeris selection and comparison helpers.
//
// MAT matrices are stored column by column in the file; every reader copies
// them into row-major caller buffers (element (i, j) of an m x n matrix at
// out[i * n + j]). Per-satellite matrices have 32 columns, column k for PRN
// k + 1, one row per epoch. A variable is read with the member of readField
// its data type selects: double variables with the double members, int32 with
// the integer ones; any other type is not read.
//
// The files come from outside (analysis tools, other runs), so nothing they
// hold may write past a buffer: a per-satellite variable wider than 32
// columns (GPSTime wider than 3, a time wider than 1) is not read and one
// line names it; so are troposphere rows wider than 64 and ionosphere rows
// wider than 2048 values. Text readers skip or stop at bad records with a
// message and keep what they stored.
//
// Messages go to standard output except the text files' open errors, which
// go to standard error.
//
// Threads: none; every function uses only its arguments and local objects.
#pragma once

#include <string>
#include <vector>

#include "drivers/rtcm/msm.h"
#include "gnss/antex.h"
#include "gnssdef.h"
#include "quorra/ndarray.h"
#include "quorra/tmex/tmex.h"
#include "solution_rev4/pnt.h"

// Copies one row (row >= 0), or with row -1 the whole matrix, of a numeric
// MAT array into out, row-major. A row at or past the row count copies
// nothing. Members: <int, double> (NaN, infinities and values outside the int
// range give 0, others are truncated toward zero), <double, double>,
// <double, int> and <int, int> (In: the array's element type). An array whose
// data type is not In copies nothing. field must not be null; rows below -1
// are a failed assertion.
template <typename Out, typename In> void readField(_tmxArray* field, Out* out, int row);

// Releases every array of the vector once; the entries become null, the
// vector keeps its size.
void destroyArrayVector(std::vector<_tmxArray*>& arrays);

// The first variable of a MAT-file (the observation struct), owned by the
// caller; null when the file cannot be opened or holds no variable.
_tmxArray* loadGPSData(const std::string& path);
// The first variable of a pivot-PRN MAT-file, as loadGPSData.
_tmxArray* loadPivotPRN(const std::string& path);

// Unit of the phases CPL1 and CPL2 stored in an observation file: the
// recorder writes metres; cycles are converted to metres when read.
enum class PhaseUnit { cycles, metres };

// Every epoch of the observation struct into the caller's buffers, holding
// capacity epochs each: gpsTime capacity x 3 ({nsv, week, second of week}),
// the others capacity x 32 (prn: the usable PRNs, NaN as 0; C1, P2 (m); L1,
// L2 as stored). False, filling nothing, when the file cannot be opened, is
// not an observation struct, lacks one of the six fields, holds more than
// capacity epochs or rows wider than the buffers (one line says which).
bool loadGPSData(const std::string& path, int capacity, double* gpsTime, int* prn, double* C1, double* P2,
    double* L1, double* L2);

// One epoch row of the observation struct: gpsTime 3 values, the others 32.
// Missing fields, and rows at or past the end, leave their buffers as they
// were. L1 and L2 come out in metres: with PhaseUnit::cycles all 32 values
// of a phase whose row was read are converted by the L1 and L2 wavelengths.
void readGPSEpoch(_tmxArray* gps, int row, double* gpsTime, int* prn, double* C1, double* P2, double* L1,
    double* L2, PhaseUnit unit);
// The same into a solver-form blob: week and tow from GPSTime, nsv from its
// first column (clamped to 0..32); without GPSTime they stay as they were.
void readGPSEpoch(_tmxArray* gps, int row, pnt::_gps_blob* blob, PhaseUnit unit);

// One row of a pivot-PRN matrix (double, int32 or uint32) into out (as many
// values as the matrix has columns, at most 32: a wider matrix is not read
// and one line names it).
void readPivotPRNEpoch(_tmxArray* pivot, int row, int* out);

// Every variable of a MAT-file, owned by the caller (destroyArrayVector);
// empty when the file cannot be opened.
std::vector<_tmxArray*> loadSSRData(const std::string& path);

// One epoch row of the correction-estimate variables ("radial", "along",
// "cross", "satclk", "satphaseL1", "satphaseL2", "trop", "Iono" with the
// suffix "_SolKFSave" when kf, else "_SolLSQSave", and "IODESave") into the
// blob, each from the first variable of that exact name; a missing variable
// leaves its values as they were. The epoch field is not touched. A
// troposphere row of more than one value prints "ssr_blob trop buffer too
// small:  1<n" and stores the first; an ionosphere row of more than 32 prints
// "ssr_blob iono buffer too small:  32<n" and stores the first 32.
void readSSREpoch(std::vector<_tmxArray*>& vars, int row, pnt::_ssr_blob* blob, bool kf);
// The same, then the row of "SSRTimeSave" (one value) into time.
void readSSREpoch(std::vector<_tmxArray*>& vars, int row, pnt::_ssr_blob* blob, double* time, bool kf);

// The antenna struct's fields "apc1", "apc2" (3 values each: the L1 and L2
// offsets) and "apv1", "apv2" (1387 values each, a 73 x 19 matrix of azimuth
// rows and zenith columns: the variations) into apcv. A missing field prints
// "apc1 not found" (etc.), one of another size a line naming it; the others
// are still read. False when the file cannot be opened or holds no struct.
bool loadAPCV(const std::string& path, apcv_t& apcv);

// The first variable of a MAT-file as an m x n row-major array; empty when
// the file cannot be opened or the variable is not numeric double or int32.
ndarray<double> loadDCB(const std::string& path);
ndarray<double> loadEphemeris(const std::string& path);

// Every ephemeris line (26 columns, as the ephemeris log writes them) of a
// text file into a new store; A is the square of the value read. A line with a
// PRN outside 1..32 is skipped with a message; a second line of a PRN with the
// same IODE is dropped; a line that does not read ends the reading (a line cut
// short at the end of the file is dropped).
_gnss_ephemeris_db readEphemeridsDataFromFile(const std::string& path);

// Stores eph in its PRN's list unless the list holds one with the same IODE
// or the PRN lies outside 1..32; true when stored.
bool append(_gnss_ephemeris_db& db, const _gnss_ephemeris* eph);

// Empties every list of out, then for every PRN whose IODE in ssr is not NaN
// appends each ephemeris of db's list for that PRN with that IODE.
void matchEphemeris(pnt::_ssr_blob& ssr, _gnss_ephemeris_db& db, _gnss_ephemeris_db& out);

// Every correction line (epoch, troposphere, then groups of PRN and radial,
// along, cross, clock, L1 and L2 bias, STEC, IODE; "nan" reads as NaN) of a
// text file, one line at a time. A line without groups stores nothing; a PRN
// outside 1..32 drops its group with a message; a line
// that does not read ends the reading (a line cut short at the end of the
// file is dropped).
std::vector<pnt::_ssr_blob> readSSRDataFromFile(const std::string& path);

// Every observation-space record (time, tag, count n, then n groups of PRN,
// L1 pseudorange, L1 phase, L2 pseudorange, L2 phase) of a text file; tags is
// emptied and receives each record's tag. A count below 1 stores nothing;
// reading stops, keeping what was stored, at a count above 32, a PRN outside
// 1..32 or a record cut short.
std::vector<gps_osr_t> readOSRData(const std::string& path, std::vector<unsigned>& tags);

// Empties db, then collects into it every ephemeris of the NovAtel ASCII logs
// of a folder (its files in name order, read as one stream). False when the
// folder has no readable file.
bool fetchEphemsFromFiles(const std::string& folder, _gnss_ephemeris_db& db);

// For each of the count PRNs prints the element differences a - b and
// (a - b) / |b| of the first stored ephemeris of the PRN in first (a) and
// second (b), or "No ephem for PRN " when the stores hold different numbers
// of ephemerides for it, or none.
void printError(int count, const int* prns, _gnss_ephemeris_db& first, _gnss_ephemeris_db& second);
