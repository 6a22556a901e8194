// MAT result files: recorded histories written as MATLAB level-5 MAT-files.
//
// Every saver opens its own file, writes double matrices with one row per
// record (N rows; per-satellite matrices have 32 columns, column k for PRN
// k + 1, NaN where a satellite is absent) and closes the file when it returns.
// Integer history values are written as doubles. Variables appear in the
// order given for each saver.
//
// Empty inputs: the position, correction and list-form result savers then
// create no file; the observation and ephemeris savers create a file holding
// only the header and print one line on standard output ("gps data size 0",
// "gps blobs size 0", "ephem DB length 0"). A file that cannot be created or
// written is reported by the MAT-file writer; the savers go on.
//
// Preconditions of the callers: every value list holds at least as many
// elements as the main list (positions, corrections), record j of every list
// belonging together; positions hold at least three elements.
//
// Threads: the correction savers convert through the shared, non-re-entrant
// grid interpolator (records.h); do not run them while the solver converts.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "gnssdef.h"
#include "quorra/ndarray.h"
#include "solution_rev4/pnt.h"

// "epoch", "ssrEpoch", "ephSize", "quality" (N x 1), "xyz" (N x 3, ECEF m).
void savePosition2ToMAT(const std::string& path, const std::vector<ndarray<double>>& positions,
    const std::vector<uint32_t>& epochs, const std::vector<uint32_t>& ssrEpochs,
    const std::vector<uint32_t>& ephSizes, std::vector<uint32_t> qualities);
// "epoch", "ephSize", "quality", "xyz".
void savePosition2ToMAT(const std::string& path, const std::vector<ndarray<double>>& positions,
    const std::vector<uint32_t>& epochs, const std::vector<uint32_t>& ephSizes,
    std::vector<uint32_t> qualities);
// "epoch", "ssrEpoch", "quality", "xyz".
void savePositionToMAT(const std::string& path, const std::vector<ndarray<double>>& positions,
    const std::vector<uint32_t>& epochs, const std::vector<uint32_t>& ssrEpochs,
    std::vector<uint32_t> qualities);
// "epoch", "quality", "xyz".
void savePositionToMAT(const std::string& path, const std::vector<ndarray<double>>& positions,
    const std::vector<uint32_t>& epochs, std::vector<uint32_t> qualities);

// Struct "gpsvask" (1 x 1) with the fields GPSTime (N x 3: nsv, week, second
// of week), PRN_SV (N x 32: the usable PRNs in the order found, then NaN),
// PRangeC1, PRangeP2 (m), CPL1, CPL2 (N x 32). The records are converted
// without phase rounding; the phases carry the carrier-phase sign, in metres
// when inMeters, else in cycles.
void saveGPSDataToMAT(const std::string& path, const std::vector<_gps_data>& records, bool inMeters);
// The same from records already in solver form (phases as they hold them).
void saveGPSDataToMAT(const std::string& path, const std::vector<pnt::_gps_blob>& blobs);

// "epoch" (N x 1, from epochs), "radial", "along", "cross", "satclk"
// (m), "phaseL1", "phaseL2" (cycles), "iono" (STEC, L1 m) (N x 32), "trop"
// (N x 1, ZWD m), "iode" (N x 32). Each record is converted at (lat, lon) in
// degrees with the grid interpolator as ssrMode and gridList select (records.h).
void saveSSRDataToMAT(const std::string& path, const std::vector<_tarvo_data>& records,
    const std::vector<uint32_t>& epochs, double lat, double lon, char ssrMode, std::vector<int> gridList);
// The same converted at (0, 0).
void saveSSRDataToMAT(const std::string& path, const std::vector<_tarvo_data>& records,
    const std::vector<uint32_t>& epochs, char ssrMode, std::vector<int> gridList);
// The same through the built-in reference stations at (lat, lon) (records.h;
// the int is passed on). ssrMode 'd' with lat or lon exactly 0 is a failed
// assertion, before any file is opened.
void saveSSRDataToMATByStations(const std::string& path, const std::vector<_tarvo_data>& records,
    const std::vector<uint32_t>& epochs, double lat, double lon, char ssrMode, int);
// The same at (0, 0); only ssrMode 'd' (failed assertion otherwise).
void saveSSRDataToMATByStations(const std::string& path, const std::vector<_tarvo_data>& records,
    const std::vector<uint32_t>& epochs, char ssrMode, int);
// The int forms take part only for an argument of type int ({} names an empty grid list).
template <typename I, typename = std::enable_if_t<std::is_same_v<I, int>>>
void saveSSRDataToMAT(const std::string& path, const std::vector<_tarvo_data>& records,
    const std::vector<uint32_t>& epochs, double lat, double lon, char ssrMode, I unused)
{
    saveSSRDataToMATByStations(path, records, epochs, lat, lon, ssrMode, unused);
}
template <typename I, typename = std::enable_if_t<std::is_same_v<I, int>>>
void saveSSRDataToMAT(const std::string& path, const std::vector<_tarvo_data>& records,
    const std::vector<uint32_t>& epochs, char ssrMode, I unused)
{
    saveSSRDataToMATByStations(path, records, epochs, ssrMode, unused);
}
// Solver-form records into "./data/ssr_<startEpoch>.mat" (relative to the
// working folder): "startEpochX" (1 x 1, stored as int32), "radial", "along",
// "cross", "satclk", "phaseL1", "phaseL2", "iono", "iode".
void saveSSRDataToMAT(int startEpoch, const std::vector<pnt::_ssr_blob>& blobs);

// "ephems" (N x 26): PRN, M0, deltan, e, sqrt(A), OMEGA0, i0, omega,
// OMEGAdot, idot, cuc, cus, crc, crs, cic, cis, toe, IODE, week, toc, af0,
// af1, af2, tgd, health, URA (m); one row per ephemeris in list order.
void saveEphemeridsDataToMAT(const std::string& path, const std::vector<_gnss_ephemeris>& list);
// The same over the store: PRN 1 first, each list in its own order.
void saveEphemeridsDataToMAT(const std::string& path, const _gnss_ephemeris_db& db);

// "posfixed" (N x 3) from the 3 x N positions (rows x, y, z; neither empty nor
// transposed), then "cschk" (count x 1, int32) when flags holds any element.
void saveResultToMAT(const std::string& path, const ndarray<double>& positions, const ndarray<int>& flags);
// "startEpochX", "posfixed" (N x 3), then "radial", "along", "cross",
// "satclk", "phaseL1", "phaseL2", "iono" (N x 32) from correction j for
// position j.
void saveResultToMAT(const std::string& path, const std::vector<ndarray<double>>& positions,
    const std::vector<pnt::_ssr_blob>& blobs, int startEpoch);

// ---- forms over records converted beforehand (the result log's history) ----

// As saveGPSDataToMAT over _gps_data, from records converted with phases in
// cycles and no rounding: the file is byte for byte the one the _gps_data
// form writes for the records they came from. emptyLine is printed for N = 0.
void saveGPSRowsToMAT(const std::string& path, const std::vector<pnt::_gps_blob>& rowsInCycles, bool inMeters,
    const char* emptyLine);
// As saveSSRDataToMAT over _tarvo_data, from records converted beforehand.
void saveSSRRowsToMAT(
    const std::string& path, const std::vector<pnt::_ssr_blob>& rows, const std::vector<uint32_t>& epochs);
