// Encoder of GPS LNAV subframes for the tests.
#include "support/lnav_encoder.h"

#include <cmath>
#include <initializer_list>
#include <stdexcept>

namespace kerlon::test::lnav {

namespace {
double p2(int n)
{
    return std::ldexp(1.0, n);
}

int dbit(uint32_t d, int n)
{
    // Bit 1 is shifted down by 23 and bit 24 by 0, the same numbering that put() uses.
    return (d >> (24 - n)) & 1;
}
} // namespace

// ORs the field into the word, so the target bits must still be zero: putting a second value in
// the same place merges the two instead of replacing the first.
void Words::put(int word, int bit, int len, int64_t value)
{
    if (word < 1 || word > 10 || bit < 1 || len < 1 || bit - 1 + len > 24)
        throw std::invalid_argument("LNAV field outside its word");
    // Masking keeps the low len bits of the two's complement form, so -1 in 8 bits becomes 0xFF. A
    // value too large for the field loses its high bits without an error.
    const uint64_t v = static_cast<uint64_t>(value) & ((uint64_t(1) << len) - 1);
    d[word - 1] |= static_cast<uint32_t>(v << (24 - (bit - 1) - len));
}

void Words::putSplit(int wordHi, int lenHi, int64_t value)
{
    const uint64_t v = static_cast<uint64_t>(value) & ((uint64_t(1) << (lenHi + 24)) - 1);
    // The high part is right-aligned in its word: with lenHi = 8 it starts at bit 17. Both parts
    // come from the masked 32-bit pattern, so a negative value keeps its sign bit at the top of
    // the first part.
    put(wordHi, 25 - lenHi, lenHi, static_cast<int64_t>(v >> 24));
    put(wordHi + 1, 1, 24, static_cast<int64_t>(v & 0xFFFFFF));
}

void Words::header(int sfid, uint32_t towCount)
{
    put(1, 1, 8, 0x8B); // preamble
    put(2, 1, 17, towCount);
    // The id occupies bits 20 to 22; bits 23 and 24 stay zero because transmit() picks them.
    put(2, 20, 3, sfid);
}

// Each parity bit is the XOR of its listed data bits, seeded with D29* or D30*. d must hold the
// data bits before any inversion by D30*.
uint32_t parity(uint32_t d, int p29, int p30)
{
    auto x = [&](std::initializer_list<int> idx, int start) {
        int v = start;
        for (int n : idx)
            v ^= dbit(d, n);
        return v;
    };
    const int D25 = x({ 1, 2, 3, 5, 6, 10, 11, 12, 13, 14, 17, 18, 20, 23 }, p29);
    const int D26 = x({ 2, 3, 4, 6, 7, 11, 12, 13, 14, 15, 18, 19, 21, 24 }, p30);
    const int D27 = x({ 1, 3, 4, 5, 7, 8, 12, 13, 14, 15, 16, 19, 20, 22 }, p29);
    const int D28 = x({ 2, 4, 5, 6, 8, 9, 13, 14, 15, 16, 17, 20, 21, 23 }, p30);
    const int D29 = x({ 1, 3, 5, 6, 7, 9, 10, 14, 15, 16, 17, 18, 21, 22, 24 }, p30);
    const int D30 = x({ 3, 5, 6, 8, 9, 10, 11, 13, 15, 19, 22, 23, 24 }, p29);
    return uint32_t(D25 << 5 | D26 << 4 | D27 << 3 | D28 << 2 | D29 << 1 | D30);
}

std::array<uint32_t, 10> transmit(Words w)
{
    std::array<uint32_t, 10> out {};
    int p29 = 0, p30 = 0;
    for (int k = 0; k < 10; ++k) {
        // D29 depends on bit 24 but not on bit 23, while D30 depends on both, so exactly one of
        // the four candidates ends in 00. Whatever the caller put in these two bits is
        // overwritten.
        if (k == 1 || k == 9) {
            for (uint32_t t = 0; t < 4; ++t) {
                const uint32_t cand = (w.d[k] & ~3u) | t;
                if ((parity(cand, p29, p30) & 3u) == 0) {
                    w.d[k] = cand;
                    break;
                }
            }
        }
        const uint32_t par = parity(w.d[k], p29, p30);
        // A previous D30 of 1 inverts the 24 data bits sent, but not the parity, which was
        // computed from the plain bits.
        const uint32_t data = p30 ? (w.d[k] ^ 0xFFFFFFu) : w.d[k];
        out[k] = data << 6 | par;
        p29 = (par >> 1) & 1;
        p30 = par & 1;
    }
    return out;
}

// Starts from zero previous bits, which fits subframes sent in sequence since word 10 ends in 00.
// Bytes are filled in even for words that fail parity.
std::array<unsigned char, 30> strip(const std::array<uint32_t, 10>& words, int* badWords)
{
    std::array<unsigned char, 30> buf {};
    int p29 = 0, p30 = 0, bad = 0;
    for (int k = 0; k < 10; ++k) {
        uint32_t data = words[k] >> 6;
        if (p30) data ^= 0xFFFFFFu;
        if (parity(data, p29, p30) != (words[k] & 0x3Fu)) ++bad;
        buf[3 * k] = static_cast<unsigned char>(data >> 16);
        buf[3 * k + 1] = static_cast<unsigned char>(data >> 8);
        buf[3 * k + 2] = static_cast<unsigned char>(data);
        // The chain follows the received bits, so an error in the last two parity bits can also
        // make the next word fail.
        p29 = (words[k] >> 1) & 1;
        p30 = words[k] & 1;
    }
    if (badWords) *badWords = bad;
    return buf;
}

// Halves round away from zero; a time of 7200 s in units of 16 s gives 450.
int64_t q(double v, double scale)
{
    return std::llround(v / scale);
}

int64_t uraIndex(double m)
{
    const double bounds[]
        = { 2.4, 3.4, 4.85, 6.85, 9.65, 13.65, 24, 48, 96, 192, 384, 768, 1536, 3072, 6144 };
    // The bounds are inclusive: 2.4 gives 0, 2.5 gives 1, and anything above 6144 gives 15.
    for (int i = 0; i < 15; ++i)
        if (m <= bounds[i]) return i;
    return 15;
}

RawEph quantise(const _gnss_ephemeris& r)
{
    const double PI = kSemicircle;
    RawEph w {};
    // Only the week within its 1024-week cycle is sent: 2200 becomes 152.
    w.week10 = r.week % 1024;
    w.codes = r.code;
    w.ura = r.sva;
    w.health = r.svh;
    w.iodc = r.IODC;
    w.l2p = r.flag;
    w.tgd = q(r.tgd, p2(-31));
    w.toc = q(r.toc, 16);
    w.af2 = q(r.af2, p2(-55));
    w.af1 = q(r.af1, p2(-43));
    w.af0 = q(r.af0, p2(-31));
    // Subframes 2 and 3 carry the same issue number, marking them as one data set.
    w.iode2 = w.iode3 = r.IODE;
    w.crs = q(r.crs, p2(-5));
    // Dividing by PI as well as the power of two turns radians into scaled semicircles; the other
    // angles and angle rates do the same.
    w.deltan = q(r.deltan, p2(-43) * PI);
    w.M0 = q(r.M0, p2(-31) * PI);
    w.cuc = q(r.cuc, p2(-29));
    w.e = q(r.e, p2(-33));
    w.cus = q(r.cus, p2(-29));
    w.sqrtA = q(std::sqrt(r.A), p2(-19));
    w.toe = q(r.toe, 16);
    w.fitFlag = r.fit > 4.0 ? 1 : 0;
    w.cic = q(r.cic, p2(-29));
    w.OMEGA0 = q(r.OMEGA0, p2(-31) * PI);
    w.cis = q(r.cis, p2(-29));
    w.i0 = q(r.i0, p2(-31) * PI);
    w.crc = q(r.crc, p2(-5));
    w.omega = q(r.omega, p2(-31) * PI);
    w.OMEGAdot = q(r.OMEGAdot, p2(-43) * PI);
    w.idot = q(r.idot, p2(-43) * PI);
    // Truncates to whole 6 s units: 345609 s gives 57601. Subframes 2 and 3 add 1 and 2 to this
    // count.
    w.towCount = static_cast<int64_t>(r.ttr / 6.0);
    return w;
}

Words subframe1(const RawEph& r)
{
    Words w;
    w.header(1, static_cast<uint32_t>(r.towCount));
    w.put(3, 1, 10, r.week10);
    w.put(3, 11, 2, r.codes);
    w.put(3, 13, 4, r.ura);
    w.put(3, 17, 6, r.health);
    // The 10-bit IODC is split: 341 puts 1 here and 85 in word 8.
    w.put(3, 23, 2, r.iodc >> 8);
    w.put(4, 1, 1, r.l2p);
    w.put(7, 17, 8, r.tgd);
    w.put(8, 1, 8, r.iodc & 0xFF);
    w.put(8, 9, 16, r.toc);
    w.put(9, 1, 8, r.af2);
    w.put(9, 9, 16, r.af1);
    // Ends at bit 22, leaving the last two bits of word 10 to transmit().
    w.put(10, 1, 22, r.af0);
    return w;
}

Words subframe2(const RawEph& r)
{
    Words w;
    w.header(2, static_cast<uint32_t>(r.towCount + 1));
    w.put(3, 1, 8, r.iode2);
    w.put(3, 9, 16, r.crs);
    w.put(4, 1, 16, r.deltan);
    w.putSplit(4, 8, r.M0);
    w.put(6, 1, 16, r.cuc);
    w.putSplit(6, 8, r.e);
    w.put(8, 1, 16, r.cus);
    w.putSplit(8, 8, r.sqrtA);
    w.put(10, 1, 16, r.toe);
    w.put(10, 17, 1, r.fitFlag);
    return w;
}

Words subframe3(const RawEph& r)
{
    Words w;
    w.header(3, static_cast<uint32_t>(r.towCount + 2));
    w.put(3, 1, 16, r.cic);
    w.putSplit(3, 8, r.OMEGA0);
    w.put(5, 1, 16, r.cis);
    w.putSplit(5, 8, r.i0);
    w.put(7, 1, 16, r.crc);
    w.putSplit(7, 8, r.omega);
    w.put(9, 1, 24, r.OMEGAdot);
    w.put(10, 1, 8, r.iode3);
    w.put(10, 9, 14, r.idot);
    return w;
}

} // namespace kerlon::test::lnav
