// Feeds arbitrary bytes to the u-blox driver. The first byte picks the way:
//  - even: the rest as a raw receiver stream, one byte step at a time (framing,
//    Fletcher sums, interleaved NMEA);
//  - odd: the rest cut into messages (a selector byte, a 16-bit payload length,
//    the payload), each wrapped into a frame with valid sums, so that every
//    decoder sees the bytes with any payload length; the selector picks the
//    class and id, and each frame is pushed as a block.
// One driver lives across inputs, so its epoch record, subframe store and lists
// carry over.
#include "drivers/ublox/ublox.h"
#include "support/memorystream.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

namespace {

void check(gnss_msg_t kind, void* data)
{
    if (kind == GNSS_MSG_OBS || kind == GNSS_MSG_POS || kind == GNSS_MSG_HPPOS) {
        const auto* g = static_cast<const _gps_data*>(data);
        if (g->obs.count < 0 || g->obs.count > MAXOBS) __builtin_trap();
        if (g->svnav.count < 0 || g->svnav.count > MAXSVNAV) __builtin_trap();
        if (g->neph < 0 || g->neph > MAXEPH) __builtin_trap();
        for (int i = 0; i < g->obs.count; ++i)
            if (g->obs.data[i].prn < 1 || g->obs.data[i].prn > 32
                || g->obs.data[i].sat != g->obs.data[i].prn - 1)
                __builtin_trap();
        for (int i = 0; i < g->svnav.count; ++i)
            if (g->svnav.data[i].sat != g->svnav.data[i].prn - 1) __builtin_trap();
    }
    if (kind == GNSS_MSG_EPH) {
        const auto* e = static_cast<const _gnss_ephemeris*>(data);
        if (e->PRN < 1 || e->PRN > 32 || e->sat != e->PRN - 1) __builtin_trap();
    }
}

std::vector<uint8_t> frame(uint8_t cls, uint8_t id, const uint8_t* payload, size_t n)
{
    std::vector<uint8_t> f = { 0xB5, 0x62, cls, id, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8) };
    f.insert(f.end(), payload, payload + n);
    const uint16_t ck = ubxChecksum(f.data() + 2, static_cast<unsigned int>(f.size() - 2));
    f.push_back(static_cast<uint8_t>(ck));
    f.push_back(static_cast<uint8_t>(ck >> 8));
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
    static std::unique_ptr<UBlox> drv;
    if (!drv) {
        drv = std::make_unique<UBlox>(&idle);
        drv->setHandler([](gnss_msg_t kind, void* d, void*) { check(kind, d); }, nullptr);
    }
    if (size > 0) {
        if ((data[0] & 1) == 0) {
            kerlon::test::MemoryStream stream(std::vector<uint8_t>(data + 1, data + size));
            drv->m_device = &stream;
            while (drv->process() != GNSS_MSG_EOS) { }
            drv->m_device = &idle;
        } else {
            static const uint8_t kinds[16][2] = { { 0x02, 0x15 }, { 0x02, 0x13 }, { 0x13, 0x00 },
                { 0x01, 0x01 }, { 0x01, 0x02 }, { 0x01, 0x13 }, { 0x01, 0x14 }, { 0x01, 0x35 },
                { 0x01, 0x20 }, { 0x05, 0x00 }, { 0x05, 0x01 }, { 0x0A, 0x04 }, { 0x02, 0x15 },
                { 0x02, 0x13 }, { 0x02, 0x13 }, { 0x13, 0x00 } };
            size_t i = 1;
            while (i + 3 <= size) {
                const uint8_t sel = data[i];
                size_t n = static_cast<size_t>(data[i + 1] | data[i + 2] << 8);
                i += 3;
                if (n > size - i) n = size - i;
                auto f = frame(kinds[sel & 15][0], kinds[sel & 15][1], data + i, n);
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
