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
#include "fuzz_quiet.h"
#include "receiver_fuzz.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace {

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
    QuietStreams quiet; // the driver's reports

    static kerlon::test::MemoryStream idle;
    static std::unique_ptr<UBlox> drv;
    if (!drv) {
        drv = std::make_unique<UBlox>(&idle);
        drv->setHandler(checkReceiverCall, nullptr);
    }
    static const uint8_t kinds[16][2] = { { 0x02, 0x15 }, { 0x02, 0x13 }, { 0x13, 0x00 }, { 0x01, 0x01 },
        { 0x01, 0x02 }, { 0x01, 0x13 }, { 0x01, 0x14 }, { 0x01, 0x35 }, { 0x01, 0x20 }, { 0x05, 0x00 },
        { 0x05, 0x01 }, { 0x0A, 0x04 }, { 0x02, 0x15 }, { 0x02, 0x13 }, { 0x02, 0x13 }, { 0x13, 0x00 } };
    feedEitherWay(*drv, idle, data, size, [](uint8_t sel, const uint8_t* payload, size_t n) {
        auto f = frame(kinds[sel & 15][0], kinds[sel & 15][1], payload, n);
        drv->process(f.data(), static_cast<unsigned int>(f.size()));
    });
    return 0;
}
