// Encoder of GPS LNAV subframes for the tests: ten 24-bit data words
// addressed by word and bit number (bit 1 = most significant), the
// IS-GPS-200 parity of the transmitted 30-bit words, and subframes 1 to 3
// of a broadcast ephemeris. Used by the LNAV decoder tests, the receiver
// driver tests and the scenario simulator.
#pragma once

#include "gnssdef.h"

#include <array>
#include <cstdint>

namespace kerlon::test::lnav {

constexpr double kSemicircle = 3.1415926535898; // IS-GPS-200 semicircle conversion

struct Words {
    uint32_t d[10] = {};

    // A field of len bits starting at bit of word (1-based); the value is
    // cut to len bits. std::invalid_argument when it does not fit the word.
    void put(int word, int bit, int len, int64_t value);
    // A field of lenHi + 24 bits: the high lenHi bits end word wordHi, the low
    // 24 bits fill the next word.
    void putSplit(int wordHi, int lenHi, int64_t value);
    // Preamble, TOW count and subframe id.
    void header(int sfid, uint32_t towCount);
};

// Parity bits D25..D30 of data bits d1..d24 (d, bit 1 = most significant)
// after the last two bits D29*, D30* of the previous word.
uint32_t parity(uint32_t d, int p29, int p30);

// The ten transmitted 30-bit words; words 2 and 10 get their two last data
// bits chosen so that their parity ends in 00.
std::array<uint32_t, 10> transmit(Words w);

// Receiver side: checks every word's parity and packs the data bits into the
// 30-byte form the decoder takes; the number of words with a wrong parity
// goes to *badWords when given.
std::array<unsigned char, 30> strip(const std::array<uint32_t, 10>& words, int* badWords = nullptr);

// Rounded integer of a value in units of scale.
int64_t q(double v, double scale);
// URA index of an accuracy in metres (IS-GPS-200 upper bounds).
int64_t uraIndex(double metres);

// Raw broadcast integers of one ephemeris.
struct RawEph {
    int64_t week10, codes, ura, health, iodc, l2p, tgd, toc, af2, af1, af0;
    int64_t iode2, crs, deltan, M0, cuc, e, cus, sqrtA, toe, fitFlag;
    int64_t cic, OMEGA0, cis, i0, crc, omega, OMEGAdot, iode3, idot;
    int64_t towCount;
};

// The raw integers of an ephemeris record (A is the semi-major axis; the TOW
// count is that of its transmission time ttr).
RawEph quantise(const _gnss_ephemeris& e);

Words subframe1(const RawEph& r);
Words subframe2(const RawEph& r);
Words subframe3(const RawEph& r);

} // namespace kerlon::test::lnav
