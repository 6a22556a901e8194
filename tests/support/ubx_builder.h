// Builders of u-blox UBX frames for the tests and the scenario stream writers:
// a little-endian payload writer, frames with their own Fletcher sums (written
// here independently of the driver), RXM-RAWX epochs and RXM-SFRBX GPS LNAV
// subframes, among them subframe 4 page 18 (ionosphere, UTC, leap seconds).
#pragma once

#include "support/lnav_encoder.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace kerlon::test::ubx {

// A little-endian payload under construction.
struct Payload {
    std::vector<uint8_t> b;

    Payload& u1(unsigned v)
    {
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    Payload& u2(unsigned v) { return raw(static_cast<uint16_t>(v)); }
    Payload& u4(uint32_t v) { return raw(v); }
    Payload& i4(int32_t v) { return raw(v); }
    Payload& r8(double v) { return raw(v); }
    Payload& zeros(size_t n)
    {
        b.insert(b.end(), n, 0);
        return *this;
    }
    template <typename T> Payload& raw(T v)
    {
        uint8_t tmp[sizeof(T)];
        std::memcpy(tmp, &v, sizeof(T));
        b.insert(b.end(), tmp, tmp + sizeof(T));
        return *this;
    }
    // Overwrites sizeof(T) bytes at offset.
    template <typename T> Payload& at(size_t offset, T v)
    {
        if (b.size() < offset + sizeof(T)) b.resize(offset + sizeof(T), 0);
        std::memcpy(b.data() + offset, &v, sizeof(T));
        return *this;
    }
};

// A complete UBX frame of the payload.
inline std::vector<uint8_t> frame(int cls, int id, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> f = { 0xB5, 0x62, static_cast<uint8_t>(cls), static_cast<uint8_t>(id),
        static_cast<uint8_t>(payload.size() & 0xFF), static_cast<uint8_t>(payload.size() >> 8) };
    f.insert(f.end(), payload.begin(), payload.end());
    unsigned a = 0, c = 0;
    for (size_t i = 2; i < f.size(); ++i) {
        a = (a + f[i]) & 0xFF;
        c = (c + a) & 0xFF;
    }
    f.push_back(static_cast<uint8_t>(a));
    f.push_back(static_cast<uint8_t>(c));
    return f;
}

inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One RXM-RAWX measurement.
struct Meas {
    double pr; // m
    double cp; // cycles, carrier-phase sign (grows with range)
    int gnssId, svId, sigId, cno, trk; // trk bit 0: pr valid, 1: cp valid, 2: half cycle valid, 3: half cycle subtracted
    unsigned lockTime = 64500; // ms of continuous phase lock (the field saturates at 64500)
};

inline std::vector<uint8_t> rawx(
    double tow, int week, const std::vector<Meas>& meas, int leap = 18, int status = 1)
{
    Payload p;
    p.r8(tow)
        .u2(week)
        .u1(static_cast<unsigned>(static_cast<int8_t>(leap)))
        .u1(static_cast<unsigned>(meas.size()));
    p.u1(status).u1(1).zeros(2);
    for (const Meas& m : meas) {
        p.r8(m.pr).r8(m.cp).raw(0.0f); // doMes
        p.u1(m.gnssId).u1(m.svId).u1(m.sigId).u1(0).u2(m.lockTime).u1(m.cno).u1(3).u1(2).u1(5).u1(m.trk).u1(0);
    }
    return frame(0x02, 0x15, p.b);
}

// RXM-SFRBX of a GPS LNAV subframe as a u-blox receiver hands it over: the
// ten words with their data bits upright in bits 29..6 and their parity
// bits in 5..0.
inline std::vector<uint8_t> sfrbx(int svId, const lnav::Words& w, int gnssId = 0)
{
    Payload p;
    p.u1(gnssId).u1(svId).u1(0).u1(0).u1(10).u1(0).u1(2).u1(0);
    for (uint32_t d : w.d)
        p.u4(d << 6 | lnav::parity(d, 0, 0));
    return frame(0x02, 0x13, p.b);
}

// Broadcast integers of subframe 4 page 18.
struct Page18 {
    int ion[8] = {}; // alpha0..3 (2^-30, 2^-27, 2^-24, 2^-24), beta0..3 (2^11, 2^14, 2^16, 2^16)
    int64_t a1 = 0; // 2^-50 s/s, 24 bits
    int64_t a0 = 0; // 2^-30 s, 32 bits
    int tot = 0; // 2^12 s
    int wnt = 0; // week, 8 bits
    int leap = 18; // s
};

// Subframe 4 page 18 words with the HOW time of week count towCount.
inline lnav::Words page18Words(const Page18& v, uint32_t towCount)
{
    lnav::Words w;
    w.header(4, towCount);
    w.put(3, 1, 2, 1); // data id
    w.put(3, 3, 6, 56); // page 18
    w.put(3, 9, 8, v.ion[0]);
    w.put(3, 17, 8, v.ion[1]);
    w.put(4, 1, 8, v.ion[2]);
    w.put(4, 9, 8, v.ion[3]);
    w.put(4, 17, 8, v.ion[4]);
    w.put(5, 1, 8, v.ion[5]);
    w.put(5, 9, 8, v.ion[6]);
    w.put(5, 17, 8, v.ion[7]);
    w.put(6, 1, 24, v.a1);
    w.put(7, 1, 24, v.a0 >> 8); // A0 high bits
    w.put(8, 1, 8, v.a0 & 0xFF); // A0 low bits
    w.put(8, 9, 8, v.tot);
    w.put(8, 17, 8, v.wnt);
    w.put(9, 1, 8, v.leap);
    return w;
}

// The UBX frames of a recorded byte string: {class, id, payload}, checksums checked.
struct Message {
    int cls, id;
    std::vector<uint8_t> payload;
};

inline std::vector<Message> messages(const std::string& bytes)
{
    std::vector<Message> out;
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t n = bytes.size();
    for (size_t i = 0; i + 8 <= n;) {
        if (b[i] != 0xB5 || b[i + 1] != 0x62) {
            ++i;
            continue;
        }
        const size_t len = static_cast<size_t>(b[i + 4] | b[i + 5] << 8);
        if (i + 8 + len > n) break;
        const std::vector<uint8_t> payload(b + i + 6, b + i + 6 + len);
        if (frame(b[i + 2], b[i + 3], payload) == std::vector<uint8_t>(b + i, b + i + 8 + len)) {
            out.push_back({ b[i + 2], b[i + 3], payload });
            i += 8 + len;
        } else {
            ++i;
        }
    }
    return out;
}

} // namespace kerlon::test::ubx
