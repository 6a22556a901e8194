// RTCM 3 framing for the tests: CRC-24Q, frames around payloads, and a
// splitter that finds the CRC-valid frames of a byte stream. The CRC here is
// computed bit by bit, independently of the decoder's table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kerlon::test {

// CRC-24Q (polynomial 0x1864CFB, initial value 0) of n bytes.
uint32_t crc24q(const uint8_t* p, size_t n);

// 0xD3, 6 zero bits and the 10-bit length, the payload, the big-endian CRC.
// The payload must hold at most 1023 bytes (std::invalid_argument otherwise).
std::vector<uint8_t> rtcm3Frame(const std::vector<uint8_t>& payload);

// Message number of a payload (its first 12 bits; 0 when shorter than 2 bytes).
int rtcm3MessageNumber(const std::vector<uint8_t>& payload);

struct Rtcm3Frame {
    size_t offset; // of the preamble in the stream
    size_t size; // whole frame, payload length + 6
    int message; // message number
    std::vector<uint8_t> payload;
};

// The CRC-valid frames of a stream in order; bytes between them (a cut frame,
// noise) are counted in skipped when it is not null.
std::vector<Rtcm3Frame> rtcm3Split(const std::vector<uint8_t>& bytes, size_t* skipped = nullptr);

// The bytes of a file (std::runtime_error when it cannot be read).
std::vector<uint8_t> readBytes(const std::string& path);

} // namespace kerlon::test
