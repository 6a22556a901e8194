// Feeds arbitrary bytes to the NMEA parser, byte by byte and in blocks, and scans
// them as the fields of a GGA sentence. AddressSanitizer watches every read of the
// fixed sentence buffer and of the scanned text.
#include "drivers/nmea/micanmea.h"
#include "fuzz_quiet.h"

#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuietStreams quiet; // the parser's reports

    const char* bytes = reinterpret_cast<const char*>(data);
    MicaNMEA one;
    one.m_handler = [](MicaNMEA::system_t, MicaNMEA::msg_t, void*, void*) { return false; };
    for (size_t i = 0; i < size; ++i) {
        const int r = one.process(bytes[i]);
        if (r < -1 || r > 2 || one.m_length > MicaNMEA::MAX_SENTENCE) __builtin_trap();
    }
    MicaNMEA blocks;
    for (size_t i = 0; i < size; i += 97) {
        const size_t n = size - i < 97 ? size - i : 97;
        const int r = blocks.process(bytes + i, static_cast<unsigned short>(n));
        if (r < -1 || r > 2 || blocks.m_length > MicaNMEA::MAX_SENTENCE) __builtin_trap();
    }

    // The scanner on the bytes as one NUL-terminated text of exactly that size.
    std::unique_ptr<char[]> text(new char[size + 1]);
    if (size) std::memcpy(text.get(), data, size);
    text[size] = 0;
    MicaNMEA::gga_t g;
    const char* next = nullptr;
    parseFromString(text.get(), "%lf,%lf,%c,%lf,%c,%d,%d,%lf,%lf,%c,%lf,%c,%d,%d*", &next, &g.hms, &g.lat,
        &g.ns, &g.lon, &g.ew, &g.quality, &g.satellites, &g.hdop, &g.altitude, &g.altitudeUnit, &g.separation,
        &g.separationUnit, &g.age, &g.station);
    if (next && (next < text.get() || next > text.get() + size)) __builtin_trap();
    long long ll = 0;
    unsigned long ul = 0;
    float f = 0;
    int x = 0;
    parseFromString(text.get(), "%ll,%ul,%f,%x*%u", &next, &ll, &ul, &f, &x, &x);
    if (next && (next < text.get() || next > text.get() + size)) __builtin_trap();

    return 0;
}
