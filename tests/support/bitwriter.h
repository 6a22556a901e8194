// Bit writer of the test encoders: fields most significant bit first, as in
// RTCM 3 and TARVO messages.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace kerlon::test {

class BitWriter {
public:
    // The len low bits of v (bits of a field wider than 64 above bit 63 are 0).
    void put(uint64_t v, int len)
    {
        for (int k = len - 1; k >= 0; --k) {
            if (m_bits % 8 == 0) m_bytes.push_back(0);
            if (k < 64 && ((v >> k) & 1u)) m_bytes.back() |= static_cast<uint8_t>(0x80u >> (m_bits % 8));
            ++m_bits;
        }
    }
    // A two's-complement field.
    void puts(int64_t v, int len)
    {
        put(static_cast<uint64_t>(v) & (len == 64 ? ~0ULL : ((1ULL << len) - 1)), len);
    }
    // A value in physical units as the rounded integer of v / scale.
    void putScaled(double v, double scale, int len) { puts(std::llround(v / scale), len); }
    long long bits() const { return m_bits; }
    const std::vector<uint8_t>& bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
    long long m_bits = 0;
};

} // namespace kerlon::test
