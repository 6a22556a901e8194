/*
 * Writes the program's result records as text lines and hands epochs on to the engine's conversion
 * functions. An observation or correction writer fills a new solver-form blob through a converter
 * and then formats that blob, while position and ephemeris lines are formatted straight from their
 * arguments. Stream notation outlasts a call, so each stream-formatted record sets fixed or
 * scientific before its first real number. Those reals pass through putReal, whereas the $SSRPOS
 * line is built by snprintf and leaves the stream's format alone.
 */
#include "recording/common/records.h"

#include <cmath>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <ostream>

#include "engine/blobconvert.h"
#include "quorra/assert.h"

namespace {

constexpr int POSITION_WIDTH = 27; // characters of each coordinate of a position line
constexpr int PRECISION = 9; // digits after the point (fixed) or of the mantissa (scientific)

// The PRN of a blob's list entry, read within the 32 entries.
int listedPrn(const pnt::_gps_blob& b, int k)
{
    // An index past the 32 entries yields 0, the same value as an unused entry.
    return k < MAXSAT ? b.prn[k] : 0;
}

// The observation group of slot s (PRN s + 1): C1, P2, L1, L2.
void putObservationValues(std::ostream& os, const pnt::_gps_blob& b, int s)
{
    // s selects a satellite slot, not a position in the PRN list; a caller walking the list must
    // pass PRN - 1.
    putReal(os, b.C1[s]) << '\t';
    putReal(os, b.P2[s]) << '\t';
    putReal(os, b.L1[s]) << '\t';
    putReal(os, b.L2[s]);
}

// The correction values of slot s: radial, along, cross, clock, L1 bias, L2
// bias, STEC, IODE.
void putCorrectionValues(std::ostream& os, const pnt::_ssr_blob& b, int s)
{
    // The array order is the column order that the log's readers expect. IODE becomes a double
    // here, which is why it appears in scientific notation.
    const double values[] = { b.radial[s], b.along[s], b.cross[s], b.clock[s], b.phaseBiasL1[s],
        b.phaseBiasL2[s], b.stec[s], b.iode[s] };
    for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i) {
        if (i) os << '\t';
        putReal(os, values[i]);
    }
}

// Position coordinates: TAB, then X, Y, Z each right-aligned in 27 characters.
void putCoordinates(std::ostream& os, const double* xyz)
{
    os << std::fixed << std::setprecision(PRECISION);
    for (int i = 0; i < 3; ++i) {
        // setw holds for one insertion only, so it is repeated for each coordinate and comes after
        // the TAB, which would otherwise take the padding. A value of 1.5 prints as 1.500000000,
        // 11 characters, behind 16 spaces.
        os << '\t' << std::setw(POSITION_WIDTH);
        putReal(os, xyz[i]);
    }
}

// The troposphere value is a separate argument because the writers without a position put 0 in
// place of the blob's own delay.
std::ofstream& writeSSRLine(std::ofstream& os, const pnt::_ssr_blob& blob, double tropo, bool validOnly)
{
    os << static_cast<uint32_t>(blob.epoch) << '\t' << std::scientific << std::setprecision(PRECISION);
    putReal(os, tropo) << '\t';
    // Marks that no group has been written yet. Testing s instead would fail when slot 0 is
    // skipped: with only slots 2 and 6 valid, the groups start with 3 and 7 and need just one TAB
    // between them.
    bool first = true;
    for (int s = 0; s < MAXSAT; ++s) {
        if (validOnly) {
            if (!isvalid(blob.radial[s])) continue;
            if (!first) os << '\t';
            os << s + 1 << '\t';
        } else if (!first) {
            os << '\t';
        }
        first = false;
        putCorrectionValues(os, blob, s);
    }
    os << std::endl;
    return os;
}

} // namespace

// Makes exactly one insertion, so a width set by the caller lands on the number itself; infinities
// pass through unchanged.
std::ostream& putReal(std::ostream& os, double v)
{
    // glibc renders a NaN with its sign bit set as "-nan"; the logs carry one
    // spelling whatever produced the NaN.
    return os << (std::isnan(v) ? std::fabs(v) : v);
}

std::ofstream& writePositionToFile(
    std::ofstream& os, const double* xyz, unsigned epoch, unsigned ssrEpoch, int quality)
{
    os << epoch << '\t' << static_cast<uint32_t>(ssrEpoch) << '\t' << quality;
    putCoordinates(os, xyz);
    os << std::endl;
    return os;
}

std::ofstream& writePositionToFile(std::ofstream& os, double* xyz, unsigned epoch, int quality)
{
    os << epoch << '\t' << quality;
    putCoordinates(os, xyz);
    os << std::endl;
    return os;
}

std::ofstream& writeGPSDataToFile(std::ofstream& os, const _gps_data& gps, bool validOnly)
{
    pnt::_gps_blob blob = pnt::makeGpsBlob();
    convert(gps, blob, true, 0);
    os << std::fixed << std::setprecision(PRECISION) << blob.nsv << '\t';
    putReal(os, blob.week) << '\t';
    putReal(os, blob.tow) << '\t';
    const int groups = validOnly ? blob.nsv : MAXSAT;
    for (int g = 0; g < groups; ++g) {
        const int prn = listedPrn(blob, g);
        os << prn << '\t';
        // With validOnly, g walks the PRN list: for a list starting 3, 17, group 1 prints 17 and
        // takes its values from slot 16. Without it, group 1 still prints 17 but holds the values
        // of slot 1, that is PRN 2.
        putObservationValues(os, blob, validOnly ? prn - 1 : g);
        if (g + 1 < MAXSAT) os << '\t';
    }
    os << std::endl;
    return os;
}

std::ofstream& writeSSRDataToFile(std::ofstream& os, const _tarvo_data& ssr, double lat, double lon,
    char ssrMode, std::vector<int> gridList, bool validOnly)
{
    pnt::_ssr_blob blob = pnt::makeSsrBlob();
    convert(ssr, lat, lon, blob, ssrMode, gridList);
    return writeSSRLine(os, blob, blob.zwd, validOnly);
}

std::ofstream& writeSSRDataToFile(
    std::ofstream& os, const _tarvo_data& ssr, char ssrMode, std::vector<int> gridList, bool validOnly)
{
    pnt::_ssr_blob blob = pnt::makeSsrBlob();
    convert(ssr, 0, 0, blob, ssrMode, gridList);
    // The blob's delay was computed for (0, 0), not for a real position, so 0.0 fills the column
    // and keeps the layout unchanged.
    return writeSSRLine(os, blob, 0.0, validOnly);
}

std::ofstream& writeSSRDataToFileByStations(
    std::ofstream& os, const _tarvo_data& ssr, double lat, double lon, char ssrMode, int unused, bool validOnly)
{
    if (ssrMode == 'd' && (lat == 0 || lon == 0)) QASSERT(false);
    pnt::_ssr_blob blob = pnt::makeSsrBlob();
    convertByStations(ssr, lat, lon, blob, ssrMode, unused);
    return writeSSRLine(os, blob, blob.zwd, validOnly);
}

std::ofstream& writeSSRDataToFileByStations(
    std::ofstream& os, const _tarvo_data& ssr, char ssrMode, int unused, bool validOnly)
{
    QASSERT(ssrMode=='d');
    pnt::_ssr_blob blob = pnt::makeSsrBlob();
    convertByStations(ssr, 0, 0, blob, ssrMode, unused);
    return writeSSRLine(os, blob, 0.0, validOnly);
}

std::ofstream& writeEphemeridsDataToFile(std::ofstream& os, const _gnss_ephemeris& e)
{
    os << std::scientific << std::setprecision(PRECISION);
    os << e.PRN;
    // The semi-major axis goes out as its root and the log's reader squares it again: 26560000 is
    // written as about 5.1536e+03.
    const double before[] = { e.M0, e.deltan, e.e, std::sqrt(e.A), e.OMEGA0, e.i0, e.omega, e.OMEGAdot,
        e.idot, e.cuc, e.cus, e.crc, e.crs, e.cic, e.cis, e.toe };
    for (double v : before)
        putReal(os << '\t', v);
    // IODE and week are streamed directly between the two groups of reals, since placing them in a
    // double array would print them in scientific notation.
    os << '\t' << e.IODE << '\t' << e.week;
    const double after[] = { e.toc, e.af0, e.af1, e.af2, e.tgd };
    for (double v : after)
        putReal(os << '\t', v);
    os << '\t' << e.svh;
    putReal(os << '\t', e.ura);
    os << std::endl;
    return os;
}

void writeEphemeridsDataToFile(const std::string& path, const _gnss_ephemeris_db& db)
{
    std::ofstream os(path, std::ios::out | std::ios::trunc);
    if (!os.is_open()) {
        std::cerr << "writeEphemeridsDataToFile:: file open error - " << path << std::endl;
        return;
    }
    // Slots count from 0 while the store is indexed by PRN, hence the + 1. An empty store still
    // leaves an empty, truncated file.
    for (int64_t slot = 0; slot < db.count; ++slot)
        for (const auto& e : db[static_cast<int>(slot) + 1])
            writeEphemeridsDataToFile(os, e);
    os.close();
}

std::ofstream& writeSSRPOS(std::ofstream& os, const char* name, int week, double tow, int code, double* xyz,
    double* aux, double r1, int k1, double r2, double r3, int k2, double r4, double r5, double r6)
{
    static double spare[3];
    // Both static buffers are shared by all calls, so calls must not overlap. A record longer than
    // 511 characters is cut there instead of running past the buffer.
    static char line[512];
    if (!aux) aux = spare;
    // Set before formatting, so values the caller had in aux never reach the line; the same three
    // NaNs fill both groups of fields.
    aux[0] = aux[1] = aux[2] = std::nan("");
    // snprintf renders a NaN with its sign bit set as "-nan".
    auto f = [](double v) { return std::isnan(v) ? std::fabs(v) : v; };
    // The field widths are minimums, so a larger number widens its column. A null name gives an
    // empty field and a longer one is cut, STATION becoming STAT.
    std::snprintf(line, sizeof line,
        "$SSRPOS,%.4s,%8d,%10.4lf,%8d,%10.7lf,%10.7lf,%10.7lf,%10.7lf,%10.7lf,%10.7lf,%10.4lf,%8d,%10.4lf,%"
        "10.4lf,%8d,%10.4lf,%10.4lf,%10.4lf,%10.4lf,%10.4lf,%10.4lf\n",
        name ? name : "", week, f(tow), code, f(xyz[0]), f(xyz[1]), f(xyz[2]), f(aux[0]), f(aux[1]),
        f(aux[2]), f(r1), k1, f(r2), f(r3), k2, f(r4), f(r5), f(r6), f(aux[0]), f(aux[1]), f(aux[2]));
    os << line;
    return os;
}

void convert(const _gps_data& gps, pnt::_gps_blob& blob, bool inMeters, int phaseRounding)
{
    pnt::v2::convertObservationEpoch(gps, blob, inMeters, phaseRounding);
}

double convert(const _tarvo_data& ssr, double lat, double lon, pnt::_ssr_blob& blob, char ssrMode,
    const std::vector<int>& gridList)
{
    return pnt::v2::convertCorrectionEpoch(ssr, lat, lon, blob, ssrMode, gridList);
}

// The header's int overloads pass their argument on to this function, where it is dropped.
double convertByStations(const _tarvo_data& ssr, double lat, double lon, pnt::_ssr_blob& blob, char ssrMode, int)
{
    return pnt::v2::convertCorrectionEpochStations(ssr, lat, lon, blob, ssrMode);
}
