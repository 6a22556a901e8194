// Feeds arbitrary bytes to the NovAtel ASCII driver. The first byte picks the way:
//  - even: the rest cut into lines after every line feed, each pushed as raw
//    receiver bytes (line ends, port prefixes, CRCs, NMEA checksums);
//  - odd: every line of the rest wrapped as "#" + line + "*" + its CRC, so that
//    the header and the five log decoders see the text ("RANGEA,...;1,2,...").
// One driver lives across inputs, so its epoch record, lists and GSV set carry over.
#include "drivers/novatel/novatelascii.h"
#include "support/memorystream.h"

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

namespace {

void check(gnss_msg_t kind, void* data)
{
    if (kind == GNSS_MSG_OBS || kind == GNSS_MSG_SVPOS || kind == GNSS_MSG_EPOCH || kind == GNSS_MSG_POS) {
        const auto* g = static_cast<const _gps_data*>(data);
        if (g->obs.count < 0 || g->obs.count > MAXOBS) __builtin_trap();
        if (g->svnav.count < 0 || g->svnav.count > MAXSVNAV) __builtin_trap();
        for (int i = 0; i < g->obs.count; ++i)
            if (g->obs.data[i].prn < 1 || g->obs.data[i].prn > 32) __builtin_trap();
        for (int i = 0; i < g->svnav.count; ++i)
            if (g->svnav.data[i].sat != g->svnav.data[i].prn - 1) __builtin_trap();
    }
    if (kind == GNSS_MSG_EPH) {
        const auto* e = static_cast<const _gnss_ephemeris*>(data);
        if (e->PRN < 1 || e->PRN > 32) __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The driver's reports go to the standard streams; keep the run quiet.
    static std::ostringstream sink;
    std::streambuf* out = std::cout.rdbuf(sink.rdbuf());
    std::streambuf* err = std::cerr.rdbuf(sink.rdbuf());

    static kerlon::test::MemoryStream idle;
    static std::unique_ptr<NovatelAscii> drv;
    if (!drv) {
        drv = std::make_unique<NovatelAscii>(&idle, "");
        drv->m_requiredLogs = 27;
        drv->m_handler = [](gnss_msg_t kind, void* d, void*) { check(kind, d); };
    }
    if (size > 0) {
        const bool sign = data[0] & 1;
        const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end + 1;
            std::string line = text.substr(start, end - start);
            start = end;
            if (sign) {
                while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                    line.pop_back();
                char crc[12];
                std::snprintf(crc, sizeof crc, "%08x",
                    novatelCrc32(reinterpret_cast<const unsigned char*>(line.data()),
                        static_cast<unsigned int>(line.size())));
                line = "#" + line + "*" + crc + "\r\n";
            }
            drv->process(&line[0], line.size());
        }
    }
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
    sink.str(std::string());
    return 0;
}
