// An R-Mode report sentence for the tests: "$INRO,RFD,...*hh\r\n" (long layout).
#pragma once

#include <cstdio>
#include <string>

namespace kerlon::test {

// A report at (lat, lon) in decimal degrees, north and east, with the jamming
// and spoofing flags.
inline std::string inro(double lat, double lon, int jamming, int spoofing)
{
    char fields[256];
    std::snprintf(fields, sizeof fields,
        "INRO,RFD,123.5,%.1f,N,%.1f,E,1.5,2.5,7,300,9,1,0,093015.25,1111,%d,%d,37.6,127.1,37.7,127.2", lat, lon,
        jamming, spoofing);
    unsigned char sum = 0;
    for (const char* c = fields; *c; ++c)
        sum ^= static_cast<unsigned char>(*c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return std::string("$") + fields + tail;
}

} // namespace kerlon::test
