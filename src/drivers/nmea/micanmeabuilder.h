// NMEA sentence builder: turns one position solution into a GGA sentence or into
// the proprietary TARVO position sentence, with talker, checksum (upper-case
// hexadecimal) and CR LF.
//
// Threads: not thread-safe; a builder belongs to one solver and is used on that
// solver's thread only. The returned text is the builder's own buffer, valid until
// the next build on the same builder.
#pragma once

#include "drivers/nmea/micanmea.h"
#include "gnss/geoid.h"
#include "io/stream.h"

#include <cstdint>

class MicaNMEABuilder {
public:
    // Differential reference station: a number 0..1023, or four alphanumeric
    // characters held in the same four bytes (read as a number they exceed 1023).
    union station_t {
        uint32_t number;
        char id[4];
    };

    // The fields of one GGA sentence.
    struct gga_t {
        double hms = 0; // UTC time of day, hhmmss.sss
        double lat = 0; // |latitude| as ddmm.mmmmmm
        char ns = 'N';
        double lon = 0; // |longitude| as dddmm.mmmmmm
        char ew = 'E';
        int quality = 0; // GGA fix quality indicator
        int satellites = 0; // satellites in use
        double hdop = 0;
        double altitude = 0; // above the geoid, m (ellipsoidal when no separation is known)
        char altitudeUnit = 'M';
        double separation = 0; // geoid height above the WGS-84 ellipsoid, m
        char separationUnit = 'M';
        int age = 0; // age of differential data, whole s
        station_t station = { 0 };
        bool hasSeparation = false; // separation printed
        bool hasDifferential = false; // age and station printed with at least 2 and 4 digits
    };

    // A built sentence: the builder's text and its length in bytes (0 when none was built).
    struct result_t {
        const char* text;
        int length;
    };

    // Fills out from a geodetic position (degrees, ellipsoidal height in m); the time
    // is the current UTC time of day of timeget().
    void update(gga_t& out, double lat, double lon, double height, int quality, int satellites, double hdop);

    result_t build(const gga_t& gga);
    result_t build(double lat, double lon, double height, int quality, int satellites, double hdop);
    // Time from GPS second of week sow (UTC = GPS - the latest leap-second offset).
    result_t build(
        double sow, double lat, double lon, double height, int quality, int satellites, double hdop);

    // TARVO sentences: the position of gga plus PDOP, protection levels hpl and vpl
    // (m), the correction age (s) and the last field.
    result_t build(const gga_t& gga, double hpl, double vpl, double pdop, int age, int last);
    result_t build(double lat, double lon, double height, int quality, int satellites, double hdop,
        double pdop, double hpl, double vpl, int age, int last);
    result_t build(double sow, double lat, double lon, double height, int quality, int satellites,
        double hdop, double pdop, double hpl, double vpl, int age, int last);

    // Two upper-case hexadecimal digits of b.
    static void byte2hex(unsigned char b, char* out);

    // GPS - UTC in whole seconds from the newest entry of the leap-second table.
    static int gpsMinusUtc();

    static constexpr int MAX_TEXT = 256; // formatting limit, NUL included

    MicaNMEA::system_t m_talker = MicaNMEA::SYS_GP; // talker written into GGA sentences
    char m_text[260] = {}; // last sentence built, NUL-terminated
    geo::GeoidModel* m_geoid = nullptr; // not owned; null: no separation applied
    Stream* m_outputs[2] = { nullptr, nullptr }; // not owned; each sentence is written to the non-null ones

private:
    // Checksum over the formatted text, outputs, result.
    result_t finish(int formatted, bool talker);
    result_t fail(const char* message);
};
