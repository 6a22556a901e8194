// RTCM 3 framing for the tests.
#include "support/rtcm3_framer.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kerlon::test {

// Bits go in from the most significant down. Each is compared with the register's top bit before
// the shift, so no 24 zero bits need to be appended to the data.
uint32_t crc24q(const uint8_t* p, size_t n)
{
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        for (int b = 7; b >= 0; --b) {
            const uint32_t in = (p[i] >> b) & 1u;
            const uint32_t top = (crc >> 23) & 1u;
            crc = (crc << 1) & 0xFFFFFFu;
            if (top ^ in) crc ^= 0x864CFBu;
        }
    }
    return crc;
}

std::vector<uint8_t> rtcm3Frame(const std::vector<uint8_t>& payload)
{
    // A longer payload would spill past the 10-bit length into the bits that must stay zero. 300
    // bytes give the length bytes 0x01 and 0x2C.
    if (payload.size() > 1023) throw std::invalid_argument("RTCM 3 payload above 1023 bytes");
    std::vector<uint8_t> f;
    f.reserve(payload.size() + 6);
    f.push_back(0xD3);
    f.push_back(static_cast<uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<uint8_t>(payload.size() & 0xFF));
    f.insert(f.end(), payload.begin(), payload.end());
    // Taken before the CRC bytes are appended, so it covers the preamble, the length and the
    // payload.
    const uint32_t crc = crc24q(f.data(), f.size());
    f.push_back(static_cast<uint8_t>(crc >> 16));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    f.push_back(static_cast<uint8_t>(crc));
    return f;
}

int rtcm3MessageNumber(const std::vector<uint8_t>& payload)
{
    // A payload beginning 0xFD 0x70 gives 0xFD0 | 0x7 = 0xFD7, message 4055.
    return payload.size() < 2 ? 0 : (payload[0] << 4) | (payload[1] >> 4);
}

std::vector<Rtcm3Frame> rtcm3Split(const std::vector<uint8_t>& bytes, size_t* skipped)
{
    std::vector<Rtcm3Frame> frames;
    size_t skip = 0;
    size_t i = 0;
    while (i < bytes.size()) {
        if (bytes[i] != 0xD3 || i + 3 > bytes.size()) {
            ++skip;
            ++i;
            continue;
        }
        const size_t n = (static_cast<size_t>(bytes[i + 1] & 0x03) << 8) | bytes[i + 2];
        // A length that runs past the end costs one byte, not the rest of the stream: the 0xD3 may
        // be noise, and a whole frame may still start inside the span.
        if (i + n + 6 > bytes.size()) {
            ++skip;
            ++i;
            continue;
        }
        const uint8_t* f = bytes.data() + i;
        const uint32_t crc = (uint32_t(f[n + 3]) << 16) | (uint32_t(f[n + 4]) << 8) | f[n + 5];
        if (crc24q(f, n + 3) != crc) {
            ++skip;
            ++i;
            continue;
        }
        Rtcm3Frame fr;
        fr.offset = i;
        fr.size = n + 6;
        fr.payload.assign(f + 3, f + 3 + n);
        fr.message = rtcm3MessageNumber(fr.payload);
        frames.push_back(std::move(fr));
        // Jumping the whole frame keeps a 0xD3 inside an accepted payload from being tried as a
        // preamble.
        i += n + 6;
    }
    if (skipped) *skipped = skip;
    return frames;
}

std::vector<uint8_t> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace kerlon::test
