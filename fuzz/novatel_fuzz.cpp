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
#include "fuzz_quiet.h"
#include "receiver_fuzz.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace {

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
    QuietStreams quiet; // the driver's reports

    static kerlon::test::MemoryStream idle;
    static std::unique_ptr<Novatel> drv;
    if (!drv) {
        drv = std::make_unique<Novatel>(&idle, "");
        drv->m_requiredLogs = 27;
        drv->m_handler = checkReceiverCall;
    }
    static const uint16_t ids[] = { 7, 8, 41, 42, 43, 1451, 999, 43 };
    feedEitherWay(*drv, idle, data, size, [](uint8_t sel, const uint8_t* body, size_t n) {
        auto f = frame(ids[sel & 7], (sel & 0x80) ? 0x80 : 0, (sel & 0x40) ? 0 : 1316, body, n);
        drv->process(f.data(), static_cast<unsigned int>(f.size()));
    });
    return 0;
}
