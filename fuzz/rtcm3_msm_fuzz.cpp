// Feeds arbitrary MSM payloads to the RTCM 3 decoder: the first byte picks
// the message number (1071 + byte % 67), the rest is the payload, whose first
// 12 bits are overwritten with that number; the payload is framed with a
// valid CRC. Every GPS MSM4/MSM5 observation record that comes out is
// encoded again with the RTCM 3 encoder and decoded once more.
#include "drivers/rtcm/rtcm.h"
#include "drivers/rtcm/rtcm3builder.h"
#include "fuzz_quiet.h"
#include "io/stream.h"

#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

namespace {

// Collects the encoder's frames.
class FrameSink : public Stream {
public:
    bool open() override { return true; }
    void close() override { }
    bool good() override { return true; }
    int64_t available() override { return 0; }
    int possible() override { return 0; }
    int64_t size() override { return 0; }
    int64_t write(const char* data, size_t n) override
    {
        bytes.insert(bytes.end(), data, data + n);
        return static_cast<int64_t>(n);
    }
    int64_t read(char*, size_t) override { return 0; }
    int64_t read(char*, size_t, int) override { return 0; }
    int64_t readline(char*, size_t, char) override { return 0; }
    void clear() override { }
    bool eos() override { return true; }
    bool live() override { return false; }
    void flush() override { }
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> frame(const std::vector<uint8_t>& payload)
{
    const size_t n = payload.size();
    std::vector<uint8_t> f = { 0xD3, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF) };
    f.insert(f.end(), payload.begin(), payload.end());
    const uint32_t crc = rtcm3Crc24q(f.data(), static_cast<unsigned int>(f.size()));
    f.push_back(static_cast<uint8_t>(crc >> 16));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    f.push_back(static_cast<uint8_t>(crc));
    return f;
}

void checkRecord(const gps_osr_t& o)
{
    if (o.nsat < 0 || o.nsat > 32) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuietStreams quiet; // the decoder's reports

    if (size >= 1) {
        const int message = 1071 + data[0] % 67;
        std::vector<uint8_t> payload(data + 1, data + std::min<size_t>(size, 1024));
        if (payload.size() >= 2) {
            payload[0] = static_cast<uint8_t>(message >> 4);
            payload[1] = static_cast<uint8_t>(((message & 0x0F) << 4) | (payload[1] & 0x0F));
        }
        std::vector<gps_osr_t> records;
        MicaRTCM3 dec(nullptr);
        dec.m_handler = [&](int m, int, void* d, void*, void*) {
            if (m != 1074 && m != 1075) __builtin_trap();
            records.push_back(*static_cast<const gps_osr_t*>(d));
            checkRecord(records.back());
            return true;
        };
        const auto f = frame(payload);
        const int r = dec.process(f.data(), f.size());
        if (r < -1 || r > 1 || dec.m_length != 0) __builtin_trap();

        FrameSink frames;
        MicaRTCM3Builder builder(&frames);
        for (const gps_osr_t& o : records)
            for (int m : { 1074, 1075, 1005 })
                builder.build(m, &o);
        MicaRTCM3 again(nullptr);
        again.m_handler = [](int m, int, void* d, void*, void*) {
            if (m == 1074 || m == 1075) checkRecord(*static_cast<const gps_osr_t*>(d));
            return true;
        };
        for (uint8_t b : frames.bytes)
            if (again.process(b) < 0) __builtin_trap();
    }

    return 0;
}
