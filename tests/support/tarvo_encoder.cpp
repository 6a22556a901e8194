// Encoder of TARVO correction messages for the tests.
#include "support/tarvo_encoder.h"

namespace kerlon::test::tarvo {

// The service id makes the 4055 header 48 bits long; without it the header has 44, so the body
// then starts in the middle of a byte.
BitWriter header(int type, int subtype, int epoch, int interval, int iod, int srv)
{
    BitWriter w;
    w.put(type, 12);
    if (type == 4055) w.put(srv, 4);
    w.put(subtype, 4);
    w.put(epoch, 20);
    w.put(interval, 4);
    w.put(iod, 4);
    return w;
}

// The third record reaches the field limits: 209.7148 / 0.0004 = 524287, the largest signed 20-bit
// number.
const OrbitIn kOrbits[3] = { { 5, 77, 1.2345, -0.5432, 0.0964 }, { 32, 3, -209.7, 100.0, -0.0004 },
    { 1, 255, 0, 209.7148, -209.7148 } };
// The second record does the same: 1023 fills 10 bits, and 209.7151 / 0.0001 = 2097151 is the
// largest signed 22-bit number.
const ClockIn kClocks[2]
    = { { 5, 333, -3.2109, 0.001234, -0.00000042 }, { 12, 1023, 209.7151, -1.048575, 1.34217726 } };
const BiasIn kBiases[3]
    = { { 2, {} }, { 5, { { 0, 1.23, -4.56 }, { 11, -0.5, 300.12 }, { 1, 81.91, -327.67 } } },
          { 9, { { 1, -81.91, 0.01 } } } };
const IonoIn kIonos[2] = { { 5, { { 1, 12.34 }, { 2, 655.35 }, { 32, 0.0 } } }, { 6, { { 7, 100.0 } } } };
// Satellite n is bit 64 - n. The loops of body6 write three entries, one per bit set here, so both
// must change together.
const uint64_t kSatMask = (1ULL << 63) | (1ULL << 59) | 1ULL;
const int kNetMask = 0x41;
const double kParams7[7] = { -204.8, 204.7, 12.3, -20.48, 5.11, -5.12, 0.07 };

double zhdOf(int k)
{
    // The end nodes sit at the limits of 16 signed bits (-32.767 / 0.001 = -32767); between them k
    // = 10 gives 2.43.
    return k == 0 ? -32.767 : (k == 31 ? 32.767 : 2.3 + 0.013 * k);
}
double zwdOf(int k)
{
    return k == 0 ? 8.191 : (k == 31 ? -8.191 : -0.1 + 0.011 * k);
}

void putOrbit(BitWriter& w, const OrbitIn& o)
{
    w.put(o.iode, 8);
    w.putScaled(o.radial, 0.0001, 22);
    w.putScaled(o.along, 0.0004, 20);
    w.putScaled(o.cross, 0.0004, 20);
}

void putBias(BitWriter& w, const BiasIn& b)
{
    w.put(b.prn, 6);
    // Two bits hold the count, so a record carries at most three signals; the first of kBiases has
    // none.
    w.put(b.sigs.size(), 2);
    for (const auto& s : b.sigs) {
        w.put(s.id, 6);
        w.putScaled(s.code, 0.01, 14);
        w.putScaled(s.phase, 0.01, 16);
    }
}

void putIono(BitWriter& w, const IonoIn& s)
{
    w.put(s.prn, 6);
    w.put(s.grids.size(), 6);
    for (const auto& g : s.grids) {
        w.put(g.id, 6);
        // Rounding matters because the quotient may land just below a whole number; 655.35 becomes
        // 65535, the most 16 bits hold.
        w.put(std::llround(g.tecu / 0.01), 16);
    }
}

void body6(BitWriter& w, int netMask)
{
    w.put(kSatMask, 64);
    w.put(netMask, 7);
    w.put(1, 1);
    for (int i = 0; i < 3; ++i) {
        w.put(10 + i, 8);
        w.put(250 + i, 8);
    }
    // The mask 0x41 has two bits set, so two network blocks follow.
    const int nnets = __builtin_popcount(netMask);
    for (int n = 0; n < nnets; ++n)
        for (int i = 0; i < 3; ++i) {
            // Each pair differs by network and satellite, so a mix-up shows: n = 1, i = 2 gives
            // 102 and 508.
            w.put(100 * n + i, 9);
            w.put(511 - i - n, 9);
        }
    for (int n = 0; n < nnets; ++n) {
        w.put(20 + n, 7);
        w.put(127 - n, 7);
    }
}

void body(BitWriter& w, int subtype)
{
    switch (subtype) {
    case 0:
        for (const auto& o : kOrbits) {
            w.put(o.prn, 6);
            putOrbit(w, o);
        }
        break;
    case 1:
        for (const auto& c : kClocks) {
            w.put(c.prn, 6);
            w.put(c.iodc, 10);
            w.putScaled(c.c0, 0.0001, 22);
            w.putScaled(c.c1, 0.000001, 21);
            w.putScaled(c.c2, 0.00000002, 27);
        }
        break;
    case 2:
        for (int k = 0; k < 2; ++k) {
            w.put(kOrbits[k].prn, 6);
            putOrbit(w, kOrbits[k]);
            // The clock part goes out without its own PRN, so the second record joins satellite 32
            // with the clock values listed for 12.
            w.put(kClocks[k].iodc, 10);
            w.putScaled(kClocks[k].c0, 0.0001, 22);
        }
        break;
    case 3:
        for (const auto& b : kBiases)
            putBias(w, b);
        break;
    case 4:
        for (const auto& s : kIonos)
            putIono(w, s);
        break;
    case 5:
        for (int k = 0; k < 32; ++k) {
            w.put(k + 1, 6);
            w.putScaled(zhdOf(k), 0.001, 16);
            w.putScaled(zwdOf(k), 0.001, 14);
        }
        break;
    case 6:
        body6(w);
        break;
    case 7:
        for (int k = 0; k < 3; ++k)
            w.putScaled(kParams7[k], 0.1, 12);
        // The fourth value has the finer step in the same 12 bits: -20.48 / 0.01 = -2048, the
        // lowest they hold.
        w.putScaled(kParams7[3], 0.01, 12);
        for (int k = 4; k < 7; ++k)
            w.putScaled(kParams7[k], 0.01, 10);
        break;
    case 8:
        w.put(kWord8, 64);
        w.put(kTail8, 6);
        break;
    // Another sub-type adds no bits, so message() then returns a header alone.
    default:
        break;
    }
}

std::vector<uint8_t> message(int type, int subtype, int epoch, int interval, int iod)
{
    BitWriter w = header(type, subtype, epoch, interval, iod);
    body(w, subtype);
    return w.bytes();
}

std::vector<uint8_t> orbitMessage(int type, int epoch, const std::vector<OrbitIn>& orbits, int interval)
{
    // No record count is written, and an empty list leaves just the header.
    BitWriter w = header(type, 0, epoch, interval);
    for (const auto& o : orbits) {
        w.put(o.prn, 6);
        putOrbit(w, o);
    }
    return w.bytes();
}

} // namespace kerlon::test::tarvo
