// Feeds arbitrary bytes to the NovAtel binary driver. The first byte picks the way:
//  - even: the rest as a raw receiver stream, one byte step at a time (framing,
//    CRC, interleaved NMEA, response echo);
//  - odd: the rest cut into logs (a selector byte, a 16-bit body length, the
//    body), each wrapped into a frame with a valid header and CRC, so that the
//    six log decoders see the bytes; the selector picks the log id (and with
//    bit 7 a response frame, with bit 6 week 0), and each frame is pushed as
//    a block.
// One driver lives across inputs, so its epoch record and lists carry over.
#include "drivers/novatel/novatel.h"
#include "support/memorystream.h"

#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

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

std::vector<uint8_t> frame(uint16_t id, uint8_t type, uint16_t week, const uint8_t* body, size_t n)
{
    std::vector<uint8_t> f(28, 0);
    f[0] = 0xAA;
    f[1] = 0x44;
    f[2] = 0x12;
    f[3] = 28;
    f[4] = static_cast<uint8_t>(id);
    f[5] = static_cast<uint8_t>(id >> 8);
    f[6] = type;
    f[8] = static_cast<uint8_t>(n);
    f[9] = static_cast<uint8_t>(n >> 8);
    f[14] = static_cast<uint8_t>(week);
    f[15] = static_cast<uint8_t>(week >> 8);
    f[17] = 0x10; // some milliseconds of week
    f.insert(f.end(), body, body + n);
    const uint32_t crc = novatelCrc32(f.data(), static_cast<unsigned int>(f.size()));
    for (int k = 0; k < 4; ++k)
        f.push_back(static_cast<uint8_t>(crc >> (8 * k)));
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The driver's reports go to the standard streams; keep the run quiet.
    static std::ostringstream sink;
    std::streambuf* out = std::cout.rdbuf(sink.rdbuf());
    std::streambuf* err = std::cerr.rdbuf(sink.rdbuf());

    static kerlon::test::MemoryStream idle;
    static std::unique_ptr<Novatel> drv;
    if (!drv) {
        drv = std::make_unique<Novatel>(&idle, "");
        drv->m_requiredLogs = 27;
        drv->m_handler = [](gnss_msg_t kind, void* d, void*) { check(kind, d); };
    }
    if (size > 0) {
        if ((data[0] & 1) == 0) {
            kerlon::test::MemoryStream stream(std::vector<uint8_t>(data + 1, data + size));
            drv->m_device = &stream;
            while (drv->process() != GNSS_MSG_EOS) { }
            drv->m_device = &idle;
        } else {
            static const uint16_t ids[] = { 7, 8, 41, 42, 43, 1451, 999, 43 };
            size_t i = 1;
            while (i + 3 <= size) {
                const uint8_t sel = data[i];
                size_t n = static_cast<size_t>(data[i + 1] | data[i + 2] << 8);
                i += 3;
                if (n > size - i) n = size - i;
                auto f = frame(ids[sel & 7], (sel & 0x80) ? 0x80 : 0, (sel & 0x40) ? 0 : 1316, data + i, n);
                drv->process(f.data(), static_cast<unsigned int>(f.size()));
                i += n;
            }
        }
    }
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
    sink.str(std::string());
    return 0;
}
