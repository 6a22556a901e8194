// Feeds arbitrary bytes to the RTCM 3 decoder. The first byte picks the way:
//  - even: the bytes as a raw stream through RTCM3Stream (framing, CRC);
//  - odd: the rest cut into payloads (a length byte, then that many bytes),
//    each wrapped into a frame with a valid CRC so that the message decoders
//    and the correction assembly see the bytes; with bit 1 set each payload
//    also goes through the fixed-count correction assembly.
// One decoder lives across inputs, so epochs, masks and lists carry over.
#include "app/kerlon_run/rtcm3stream.h"
#include "drivers/rtcm/rtcm.h"
#include "fuzz_quiet.h"

#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

namespace {

bool checkEvent(int message, void* data)
{
    if ((message == 4055 || message == 4060) && data) {
        const auto* d = static_cast<const _tarvo_data*>(data);
        if (d->ssr.count < 0 || d->ssr.count > 32) __builtin_trap();
    }
    if ((message == 1002 || message == 1004) && data) {
        const auto* o = static_cast<const _gnss_obs*>(data);
        if (o->count < 0 || o->count > MAXOBS) __builtin_trap();
    }
    if (message == RTCM_EVENT_STATION_EPOCH && data) {
        const auto* g = static_cast<const _gps_data*>(data);
        if (g->svnav.count != g->obs.count) __builtin_trap();
    }
    return true;
}

std::vector<uint8_t> frame(const uint8_t* payload, size_t n)
{
    std::vector<uint8_t> f = { 0xD3, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF) };
    f.insert(f.end(), payload, payload + n);
    const uint32_t crc = rtcm3Crc24q(f.data(), static_cast<unsigned int>(f.size()));
    f.push_back(static_cast<uint8_t>(crc >> 16));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    f.push_back(static_cast<uint8_t>(crc));
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuietStreams quiet; // the decoder's reports

    static std::unique_ptr<MicaRTCM3> dec;
    if (!dec) {
        dec = std::make_unique<MicaRTCM3>(nullptr);
        dec->m_handler = [](int m, int, void* d, void*, void*) { return checkEvent(m, d); };
    }
    if (size > 0) {
        if ((data[0] & 1) == 0) {
            RTCM3Stream s(dec.get());
            const int64_t r = s.write(reinterpret_cast<const char*>(data + 1), size - 1);
            if (r != 0 && r != static_cast<int64_t>(size - 1)) __builtin_trap();
        } else {
            // Whole frames from here: drop a frame left open by an earlier input.
            dec->m_length = 0;
            size_t i = 1;
            while (i < size) {
                const size_t n = std::min<size_t>(data[i] * 4u, size - i - 1);
                const auto f = frame(data + i + 1, n);
                const int r = dec->process(f.data(), f.size());
                if (r < -1 || r > 4 || dec->m_length != 0) __builtin_trap();
                if (data[0] & 2) {
                    std::memcpy(dec->m_buffer, f.data(), f.size());
                    dec->m_messageLength = static_cast<unsigned int>(n);
                    dec->parseTypeTARVOLegacy(4055);
                }
                i += n + 1;
            }
        }
    }
    if (dec->m_ephemerisList.count < 0 || dec->m_ephemerisList.count > MAXEPH) __builtin_trap();

    return 0;
}
