// Solution sentences of the PPP-RTK solver: GGA of the solution, GGA of the
// receiver's or a stand-alone single-point position, the TARVO position
// sentence and the $SSRPOS status sentence.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "drivers/nmea/micanmea.h"
#include "engine/pppRTKSolver.h"
#include "gnss/frames.h"
#include "gnss/gpstime.h"

namespace pnt {
namespace v2 {

namespace {

// Stands for a value the sentence cannot give; plain passes it on and it prints as "nan", so the
// number of fields in $SSRPOS stays the same.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr int SSRPOS_BUFFER = 512; // bytes, NUL included

// The last $SSRPOS sentence (solver thread only).
char ssrposText[SSRPOS_BUFFER] = {};

// A NaN of either sign as the positive quiet NaN, which the C library prints
// as "nan" (a set sign bit would print "-nan").
double plain(double v)
{
    // Infinities are not NaN: they pass through and print as "inf".
    return std::isnan(v) ? NaN : v;
}

// Latitude and longitude in degrees (longitude in (-180, 180]) and height.
void geodetic(const double* xyz, double& lat, double& lon, double& height)
{
    double lla[3];
    xyz2lla(xyz, lla);
    lat = lla[0];
    // A longitude of 190 becomes -170, while exactly 180 and anything below it stay as they are.
    lon = lla[1] > 180.0 ? lla[1] - 360.0 : lla[1];
    height = lla[2];
}

// GGA fix quality of a PPP-RTK solution code.
int ppprtkQuality(int code)
{
    // GGA uses 4 for an RTK fix and 5 for a float one. Partial and full fixes both give 4, so a
    // GGA reader cannot tell them apart; only the solution code in $SSRPOS does.
    if (code == SOL_PPPRTK_FLOAT) return 5;
    if (code == SOL_PPPRTK_FIXED_PAR || code == SOL_PPPRTK_FIXED_FAR) return 4;
    return 0;
}

} // namespace

const char* PPPRTKSolver::lastSSRPOS()
{
    // The pointer is to the shared buffer itself: the next sentence formatted overwrites the text,
    // so a caller that needs it longer must copy it.
    return ssrposText;
}

void PPPRTKSolver::writeText(Stream* stream, const char* text, int length)
{
    if (!stream || !text || length <= 0) return;
    if (m_composing) {
        // The bytes are copied because text may point to a buffer that is reused, as ssrposText is
        // for the sentence of the next stream.
        m_unsentOutput.emplace_back(stream, std::string(text, static_cast<size_t>(length)));
        return;
    }
    stream->write(text, static_cast<size_t>(length));
    stream->flush();
}

bool PPPRTKSolver::singlePoint(SinglePoint& point)
{
    // The position and its HDOP are stored in the same call, so a point marked found holds a
    // matching pair.
    if (!point.found) point.found = receiverOrStandalone(m_lastGps, point.position, &point.hdop);
    return point.found;
}

void PPPRTKSolver::output()
{
    composeOutput();
    // The mutex is recursive: if the caller still held it here, leaving composeOutput would not
    // free it, and the device writes would run under the lock.
    sendOutput();
}

void PPPRTKSolver::sendOutput()
{
    std::vector<std::pair<Stream*, std::string>> sentences;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Swapping with an empty vector clears the member and keeps the lock short. The local
        // strings own their text, so the slow writes below need no lock.
        sentences.swap(m_unsentOutput);
    }
    for (const auto& s : sentences)
        writeText(s.first, s.second.data(), static_cast<int>(s.second.size()));
}

void PPPRTKSolver::composeOutput()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Set only under the mutex and cleared before it is released, so that writeText keeps
    // sentences here and writes them directly when sendOutput calls it.
    m_composing = true;
    Stream* const outputs[2] = { m_outputStream, m_outputLog };
    SinglePoint point; // shared by every GGA sentence of this call
    if (m_outputFlags & OUTPUT_GGA)
        for (Stream* s : outputs)
            if (s) writeNMEA(s, point);
    if (m_outputFlags & OUTPUT_GGA_SPP)
        for (Stream* s : outputs)
            if (s) writeNMEAForSPP(s, point);
    if ((m_outputFlags & OUTPUT_TARVO) && m_solutionType > SOL_CSPP)
        for (Stream* s : outputs)
            if (s) writeTARVO(s);
    if (m_outputFlags & OUTPUT_SSRPOS)
        for (Stream* s : outputs)
            if (s) writeSSRPOS(s, m_name.c_str(), 2);
    m_composing = false;
}

void PPPRTKSolver::writeNMEA(Stream* stream)
{
    SinglePoint point;
    writeNMEA(stream, point);
}

void PPPRTKSolver::writeNMEA(Stream* stream, SinglePoint& point)
{
    double lat, lon, height;
    geodetic(m_position, lat, lon, height);
    const int satellites = m_lastGps.obs.count;
    int quality = 0;
    double hdop = m_sppSolver.m_sppHdop;
    if (m_solutionType == SOL_CSPP) {
        quality = 1;
    } else if (m_solutionType > SOL_CSPP) {
        quality = ppprtkQuality(m_solutionType);
    } else {
        quality = m_solutionType == SOL_SPP ? 1 : 0;
        // The point found replaces m_position in the sentence. With SOL_NONE it is written too,
        // but with quality 0. When none is found, the coordinates of m_position remain, marked by
        // quality 0 and HDOP 0.
        if (singlePoint(point)) {
            hdop = point.hdop;
            geodetic(point.position, lat, lon, height);
        } else {
            quality = 0;
            hdop = 0;
        }
    }
    const MicaNMEABuilder::result_t r
        = m_nmeaBuilder.build(static_cast<double>(m_epoch), lat, lon, height, quality, satellites, hdop);
    writeText(stream, r.text, r.length);
}

void PPPRTKSolver::writeNMEAForSPP(Stream* stream)
{
    SinglePoint point;
    writeNMEAForSPP(stream, point);
}

void PPPRTKSolver::writeNMEAForSPP(Stream* stream, SinglePoint& point)
{
    double lat = 0, lon = 0, height = 0, hdop = 0;
    int quality = 0;
    const int satellites = m_lastGps.obs.count;
    // The solution code plays no part here. Without a single-point position the sentence still
    // goes out, with zero coordinates and quality 0.
    if (singlePoint(point)) {
        hdop = point.hdop;
        geodetic(point.position, lat, lon, height);
        quality = 1;
    }
    const MicaNMEABuilder::result_t r
        = m_nmeaBuilder.build(static_cast<double>(m_epoch), lat, lon, height, quality, satellites, hdop);
    writeText(stream, r.text, r.length);
}

void PPPRTKSolver::writeTARVO(Stream* stream)
{
    // composeOutput tests the code as well; this test covers direct calls.
    if (m_solutionType <= SOL_CSPP) return;
    double lat, lon, height;
    geodetic(m_position, lat, lon, height);
    // Age of the corrections in whole seconds, across a week end too.
    const int age = static_cast<int>(std::lround(towfold(static_cast<double>(m_epoch) - m_ssrEpoch)));
    const MicaNMEABuilder::result_t r = m_nmeaBuilder.build(static_cast<double>(m_epoch), lat, lon, height,
        ppprtkQuality(m_solutionType), m_lastGps.obs.count, m_sppSolver.m_sppHdop, m_sppSolver.m_sppPdop,
        m_protectionLevel[0], m_protectionLevel[1], age, TARVO_LAST_FIELD);
    writeText(stream, r.text, r.length);
}

void PPPRTKSolver::writeSSRPOS(Stream* stream, const char* name, int mode)
{
    const int week = m_lastGps.week;
    const double tow = m_lastGps.tow;
    // These codes return before m_estimatorResults, which starts null, is read; the code below
    // needs it set. The satellite count is that of the observations, and the DOP, ratio and extra
    // fields are "nan".
    if (m_solutionType < SOL_CSPP) {
        writeSSRPOS(stream, name, week, tow, m_solutionType, m_position, nullptr, 0, m_lastGps.obs.count, NaN, NaN,
            0, NaN, NaN, NaN, NaN, NaN, NaN);
        return;
    }
    // Must stay ahead of the reads of zd.pdop and zd.tdop below.
    m_zeroDifferencer.calculateDOP();
    const ZeroDifferencer::results_t& zd = m_zeroDifferencer.m_results;
    double r = NaN, t = NaN, u = NaN;
    if (mode == 1) {
        r = m_sppSolver.m_results.position[0];
        t = m_sppSolver.m_results.position[1];
        u = m_sppSolver.m_results.position[2];
    } else if (mode != 0) {
        r = m_protectionLevel[0];
        t = m_protectionLevel[1];
    }
    writeSSRPOS(stream, name, week, tow, m_solutionType, m_position, nullptr, 0, m_sppSolver.m_results.nsv,
        m_sppSolver.m_sppPdop, m_sppSolver.m_sppTdop, zd.nsv, zd.pdop, zd.tdop, m_estimatorResults->ratio, r, t, u);
}

void PPPRTKSolver::writeSSRPOS(Stream* stream, const char* name, int week, double tow, int code,
    const double* position, double* out, double d, int satellites, double f, double g, int h, double l, double m,
    double o)
{
    writeSSRPOS(stream, name, week, tow, code, position, out, d, satellites, f, g, h, l, m, o, NaN, NaN, NaN);
}

void PPPRTKSolver::writeSSRPOS(Stream* stream, const char* name, int week, double tow, int code,
    const double* position, double* out, double d, int satellites, double f, double g, int h, double l, double m,
    double o, double r, double t, double u)
{
    static double pos[3];
    double* target = out ? out : pos;
    // A caller's out needs room for three doubles and comes back as NaN.
    std::fill(target, target + 3, NaN);

    const double x = position ? plain(position[0]) : NaN;
    const double y = position ? plain(position[1]) : NaN;
    const double z = position ? plain(position[2]) : NaN;
    // The name is cut to four characters: "PPPRTK" prints as "PPPR". The field widths are
    // minimums, so a very large value lengthens the sentence. The "*00" holds the place of the
    // checksum.
    const int n = std::snprintf(ssrposText, sizeof ssrposText,
        "$SSRPOS,%.4s,%8d,%10.4lf,%8d,%10.7lf,%10.7lf,%10.7lf,%10.7lf,%10.7lf,%10.7lf,%10.4lf,%8d,%10.4lf,%10.4lf,"
        "%8d,%10.4lf,%10.4lf,%10.4lf,%10.4lf,%10.4lf,%10.4lf*00\r\n",
        name ? name : "", week, plain(tow), code, x, y, z, NaN, NaN, NaN, plain(d), satellites, plain(f), plain(g),
        h, plain(l), plain(m), plain(o), plain(r), plain(t), plain(u));
    // snprintf returns the length the full text needs without the NUL: 511 fits, 512 means the end
    // was cut off. The buffer is then emptied so that lastSSRPOS does not return a truncated
    // sentence.
    if (n < 0 || n >= static_cast<int>(sizeof ssrposText)) {
        std::cerr << "PPPRTKSolver::writeSSRPOS:: sentence too long, not written" << std::endl;
        ssrposText[0] = '\0';
        return;
    }
    // The checksum covers what lies between "$" and "*". With n = 200 that is 194 characters from
    // index 1; "*" is at 195 and the two digits go to 196 and 197, ahead of the line end. A change
    // to the format's tail must change both offsets.
    const int sum = MicaNMEA::checksum(reinterpret_cast<unsigned char*>(ssrposText + 1), n - 6);
    MicaNMEABuilder::byte2hex(static_cast<unsigned char>(sum), ssrposText + n - 4);
    writeText(stream, ssrposText, n);
}

} // namespace v2
} // namespace pnt
