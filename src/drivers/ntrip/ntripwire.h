// Helpers shared by the RTSP/RTP and UDP transports of MicaNTRIP: the
// 12-byte datagram header, sequence and time-stamp order, number fields of
// the casters' answers and the request texts' common parts.
#pragma once

#include <cstdint>
#include <cstring>

namespace ntrip {
namespace wire {

constexpr const char* kUserAgent = "NTRIP VASKClient";
constexpr const char* kRevision = "$Revision: 1.0 $";

constexpr int kHeaderSize = 12; // bytes of the datagram header
constexpr unsigned char kVersion = 0x80; // version 2, no padding, extension or CSRC
constexpr unsigned char kTypeData = 96; // data or keep-alive
constexpr unsigned char kTypeRequest = 97; // request
constexpr unsigned char kTypeEnd = 98; // connection end
constexpr uint32_t kTicksPerSecond = 8000; // time-stamp rate of the keep-alives

struct Header {
    unsigned char first = 0; // version byte
    unsigned char type = 0; // payload type byte
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t session = 0;
};

// Reads the header of a datagram of at least kHeaderSize bytes.
inline Header readHeader(const unsigned char* p)
{
    Header h;
    h.first = p[0];
    h.type = p[1];
    h.sequence = static_cast<uint16_t>((p[2] << 8) | p[3]);
    h.timestamp = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
    h.session = (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11];
    return h;
}

// Sequence numbers (16 bits) and time stamps (32 bits) wrap around: a is
// after b when it lies less than half the number range ahead of it.
inline bool sequenceAfter(uint16_t a, uint16_t b)
{
    return static_cast<int16_t>(static_cast<uint16_t>(a - b)) > 0;
}
inline bool timestampBefore(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b) < 0;
}

// Decimal digits at text[0..]: at least one, the value at most max. Returns
// the number of digits (0 when there are none or the value is too large).
inline int readNumber(const char* text, int length, uint32_t max, uint32_t* value)
{
    uint64_t v = 0;
    int n = 0;
    while (n < length && text[n] >= '0' && text[n] <= '9') {
        v = v * 10 + static_cast<uint64_t>(text[n] - '0');
        if (v > max) return 0;
        ++n;
    }
    *value = static_cast<uint32_t>(v);
    return n;
}

// Overwrites bytes that may hold credentials.
inline void wipe(char* p, size_t n)
{
    volatile char* v = p;
    for (size_t i = 0; i < n; ++i)
        v[i] = 0;
}

inline bool startsWith(const char* text, int length, const char* prefix)
{
    const int n = static_cast<int>(std::strlen(prefix));
    return length >= n && std::memcmp(text, prefix, static_cast<size_t>(n)) == 0;
}

// Position of a lower-case pattern in [text, text + length) ignoring case
// (every character compared), or -1.
int findIgnoringCase(const char* text, int length, const char* pattern);

} // namespace wire
} // namespace ntrip
