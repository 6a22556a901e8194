/*
 * Formats a position as a GGA or TARVO sentence in one member buffer. The overloads taking plain
 * numbers fill a gga_t through update(), those given a second of week then replace its time, and
 * they end in the build() that takes a gga_t for their kind of sentence. That build() rounds time
 * and coordinates, prints the text with a zero checksum and passes the length to finish(), which
 * patches in talker and checksum and writes to the outputs. Errors go through fail(), which leaves
 * an empty text.
 */
#include "drivers/nmea/micanmeabuilder.h"

#include "gnss/gpstime.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

// The widths count the point and decimals, so zero padding restores leading zeros: a latitude of
// 512.5 prints as 0512.500000. Each %.*d takes two int arguments, the precision and then the
// value.
const char* const GGA_NUMERIC_SEP
    = "$xxGGA,%010.3lf,%011.6lf,%c,%012.6lf,%c,%d,%02d,%.1lf,%.3lf,%c,%.3lf,%c,%.*d,%.*d*00\r\n";
const char* const GGA_NUMERIC
    = "$xxGGA,%010.3lf,%011.6lf,%c,%012.6lf,%c,%d,%02d,%.1lf,%.3lf,%c,,,%.*d,%.*d*00\r\n";
const char* const GGA_CHARS_SEP
    = "$xxGGA,%010.3lf,%011.6lf,%c,%012.6lf,%c,%d,%02d,%.1lf,%.3lf,%c,%.3lf,%c,%d,%c%c%c%c*00\r\n";
const char* const GGA_CHARS
    = "$xxGGA,%010.3lf,%011.6lf,%c,%012.6lf,%c,%d,%02d,%.1lf,%.3lf,%c,,,%d,%c%c%c%c*00\r\n";
const char* const TARVO_SEP = "$TARVO,%010.3lf,%011.6lf,%c,%012.6lf,%c,%d,%02d,%.1lf,%.1lf,%.3lf,%c,%.3lf,%c,"
                              "%d,%.4lf,%.4lf,%d*00\r\n";
const char* const TARVO
    = "$TARVO,%010.3lf,%011.6lf,%c,%012.6lf,%c,%d,%02d,%.1lf,%.1lf,%.3lf,%c,,,%d,%.4lf,%.4lf,%d*00\r\n";

constexpr uint32_t MAX_STATION_NUMBER = 1023;
constexpr double MINUTE_STEP = 1e6; // the coordinates print minutes with 6 decimals
constexpr double SECOND_STEP = 1e3; // the time prints seconds with 3 decimals

// ddmm.mmmmmm with the minutes rounded to the printed precision and carried into
// the degrees, so that 59.9999997' prints as a whole degree, not as 60.000000'.
double roundedDmm(double dmm)
{
    // Without this, an infinity would become NaN in the subtraction below.
    if (!std::isfinite(dmm)) return dmm;
    double d = std::floor(dmm / 100);
    // Rounding comes before the test for 60: 4559.9999997 gives d = 45 and m = 60, which carries
    // to 4600.
    double m = std::round((dmm - 100 * d) * MINUTE_STEP) / MINUTE_STEP;
    if (m >= 60) {
        m -= 60;
        d += 1;
    }
    return 100 * d + m;
}

// hhmmss.sss with the seconds rounded to the printed precision and carried into
// minutes and hours (24 h wraps to 0).
double roundedHms(double hms)
{
    if (!std::isfinite(hms)) return hms;
    double h = std::floor(hms / 10000);
    double m = std::floor((hms - 10000 * h) / 100);
    // The carry must run from seconds to minutes to hours: 235959.9996 rounds to 60 s, then gives
    // 60 min, then 24 h, and ends as 0.
    double s = std::round((hms - 10000 * h - 100 * m) * SECOND_STEP) / SECOND_STEP;
    if (s >= 60) {
        s -= 60;
        m += 1;
    }
    if (m >= 60) {
        m -= 60;
        h += 1;
    }
    if (h >= 24) h -= 24;
    return 10000 * h + 100 * m + s;
}

// |deg| as degrees·100 + minutes.
double toDmm(double deg)
{
    const double a = std::fabs(deg);
    const double d = std::trunc(a);
    // The sign is dropped here and survives only in the hemisphere letters; -33.25 gives 3315.
    return d * 100 + (a - d) * 60;
}

} // namespace

int MicaNMEABuilder::gpsMinusUtc()
{
    // The first row is the newest one and holds the offset with the opposite sign, hence the
    // negation.
    return static_cast<int>(-leaps[0][6]);
}

// Writes exactly two characters and no terminating NUL, so it can patch the middle of a text; 0x4B
// gives 4 and B.
void MicaNMEABuilder::byte2hex(unsigned char b, char* out)
{
    static const char digits[] = "0123456789ABCDEF";
    out[0] = digits[b >> 4];
    out[1] = digits[b & 0x0f];
}

void MicaNMEABuilder::update(
    gga_t& out, double lat, double lon, double height, int quality, int satellites, double hdop)
{
    out.hms = MicaNMEA::hmsFrom();
    out.lat = toDmm(lat);
    out.lon = toDmm(lon);
    out.ns = lat > 0 ? 'N' : 'S';
    out.ew = lon > 0 ? 'E' : 'W';
    out.quality = quality;
    out.satellites = satellites;
    out.hdop = hdop;
    const double n = m_geoid && m_geoid->good() ? m_geoid->geoid(lat, lon) : GNSS_NAN;
    if (isvalid(n)) {
        out.separation = n;
        // Ellipsoidal height minus geoid height: 100 m with a separation of 40 m gives an altitude
        // of 60 m.
        out.altitude = height - n;
        out.hasSeparation = true;
    } else {
        // No model, an unusable one, or no value at this position.
        out.separation = 0;
        out.altitude = height;
        out.hasSeparation = false;
    }
    out.altitudeUnit = 'M';
    out.separationUnit = 'M';
    out.hasDifferential = false;
    out.age = 0;
    // Zeroes all four bytes of the union, so build() takes the numeric form.
    out.station.number = 0;
}

MicaNMEABuilder::result_t MicaNMEABuilder::fail(const char* message)
{
    // The outputs get a write of zero bytes, and the caller sees length 0 with an empty string.
    std::cout << message << std::endl;
    m_text[0] = 0;
    for (Stream* s : m_outputs)
        if (s) s->write(m_text, 0);
    return { m_text, 0 };
}

MicaNMEABuilder::result_t MicaNMEABuilder::finish(int formatted, bool talker)
{
    // snprintf returns the length the full text would have had, so a value of MAX_TEXT or more
    // means it was cut; a negative one is a formatting error.
    if (formatted < 0 || formatted >= MAX_TEXT) return fail("MicaNMEABuilder::build: sentence too long");
    const int length = formatted;
    if (talker) {
        char letters[2];
        // The letters replace the xx after the dollar sign and must be in place before the
        // checksum, which covers them.
        if (MicaNMEA::system2TalkerId(m_talker, letters)) {
            m_text[1] = letters[0];
            m_text[2] = letters[1];
        }
    }
    // XOR of the bytes between '$' and '*'; the text ends in "*00\r\n".
    const int sum = MicaNMEA::checksum(reinterpret_cast<unsigned char*>(m_text + 1), length - 6);
    byte2hex(static_cast<unsigned char>(sum), m_text + length - 4);
    for (Stream* s : m_outputs)
        if (s) s->write(m_text, static_cast<size_t>(length));
    return { m_text, length };
}

MicaNMEABuilder::result_t MicaNMEABuilder::build(const gga_t& g)
{
    m_text[0] = 0;
    uint32_t number = 0;
    std::memcpy(&number, g.station.id, sizeof(number));
    // An ASCII letter or digit is at least 0x30, so four of them read as at least 0x30303030 in
    // either byte order, far above 1023.
    const bool chars = number > MAX_STATION_NUMBER;
    if (chars) {
        for (char c : g.station.id)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                return fail("MicaNMEABuilder::build: not valid station ID");
    }
    const double hms = roundedHms(g.hms);
    const double lat = roundedDmm(g.lat);
    const double lon = roundedDmm(g.lon);
    int n = 0;
    if (!chars) {
        // With precision 0 a zero value prints no digits, which leaves both fields empty. With
        // differential data, age 5 prints as 05 and station 12 as 0012.
        const int agePrecision = g.hasDifferential ? 2 : 0;
        const int stationPrecision = g.hasDifferential ? 4 : 0;
        const int station = static_cast<int>(number);
        if (g.hasSeparation)
            n = std::snprintf(m_text, MAX_TEXT, GGA_NUMERIC_SEP, hms, lat, g.ns, lon, g.ew, g.quality,
                g.satellites, g.hdop, g.altitude, g.altitudeUnit, g.separation, g.separationUnit,
                agePrecision, g.age, stationPrecision, station);
        else
            n = std::snprintf(m_text, MAX_TEXT, GGA_NUMERIC, hms, lat, g.ns, lon, g.ew, g.quality,
                g.satellites, g.hdop, g.altitude, g.altitudeUnit, agePrecision, g.age, stationPrecision,
                station);
    } else {
        const char* id = g.station.id;
        if (g.hasSeparation)
            n = std::snprintf(m_text, MAX_TEXT, GGA_CHARS_SEP, hms, lat, g.ns, lon, g.ew, g.quality,
                g.satellites, g.hdop, g.altitude, g.altitudeUnit, g.separation, g.separationUnit, g.age,
                id[0], id[1], id[2], id[3]);
        else
            n = std::snprintf(m_text, MAX_TEXT, GGA_CHARS, hms, lat, g.ns, lon, g.ew, g.quality, g.satellites,
                g.hdop, g.altitude, g.altitudeUnit, g.age, id[0], id[1], id[2], id[3]);
    }
    return finish(n, true);
}

MicaNMEABuilder::result_t MicaNMEABuilder::build(
    double lat, double lon, double height, int quality, int satellites, double hdop)
{
    gga_t g;
    update(g, lat, lon, height, quality, satellites, hdop);
    return build(g);
}

MicaNMEABuilder::result_t MicaNMEABuilder::build(
    double sow, double lat, double lon, double height, int quality, int satellites, double hdop)
{
    gga_t g;
    update(g, lat, lon, height, quality, satellites, hdop);
    // Must follow update(), which sets the time from the current clock.
    g.hms = MicaNMEA::hmsFrom(sow, gpsMinusUtc());
    return build(g);
}

// Takes hpl, vpl, pdop, while the longer overloads take pdop, hpl, vpl; all are doubles, so the
// compiler does not catch a swap. The age printed is the argument, not the one in g, and the
// station is not printed.
MicaNMEABuilder::result_t MicaNMEABuilder::build(
    const gga_t& g, double hpl, double vpl, double pdop, int age, int last)
{
    m_text[0] = 0;
    const double hms = roundedHms(g.hms);
    const double lat = roundedDmm(g.lat);
    const double lon = roundedDmm(g.lon);
    int n = 0;
    if (g.hasSeparation)
        n = std::snprintf(m_text, MAX_TEXT, TARVO_SEP, hms, lat, g.ns, lon, g.ew, g.quality, g.satellites,
            g.hdop, pdop, g.altitude, g.altitudeUnit, g.separation, g.separationUnit, age, hpl, vpl, last);
    else
        n = std::snprintf(m_text, MAX_TEXT, TARVO, hms, lat, g.ns, lon, g.ew, g.quality, g.satellites, g.hdop,
            pdop, g.altitude, g.altitudeUnit, age, hpl, vpl, last);
    // No talker: its two letters would overwrite the T and A of the TARVO header.
    return finish(n, false);
}

MicaNMEABuilder::result_t MicaNMEABuilder::build(double lat, double lon, double height, int quality,
    int satellites, double hdop, double pdop, double hpl, double vpl, int age, int last)
{
    gga_t g;
    update(g, lat, lon, height, quality, satellites, hdop);
    return build(g, hpl, vpl, pdop, age, last);
}

MicaNMEABuilder::result_t MicaNMEABuilder::build(double sow, double lat, double lon, double height,
    int quality, int satellites, double hdop, double pdop, double hpl, double vpl, int age, int last)
{
    gga_t g;
    update(g, lat, lon, height, quality, satellites, hdop);
    g.hms = MicaNMEA::hmsFrom(sow, gpsMinusUtc());
    return build(g, hpl, vpl, pdop, age, last);
}
