// Helpers of the u-blox driver tests: UBX frames built field by field (with
// their own Fletcher sums, written here independently of the driver), a
// walker over the frames of a recorded file, and a driver fed from memory
// streams that records its handler calls.
#pragma once

#include "drivers/novatel/novatel_support.h"
#include "drivers/ublox/ublox.h"
#include "gnss/gpstime.h"
#include "support/lnav_encoder.h"
#include "support/memorystream.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kerlon::test::ubx {

const std::string kF9Log = KERLON_SOURCE_DIR "/tests/data/ubx/20230919-114418.ubx";
const std::string kDataDir = KERLON_SOURCE_DIR "/tests/data/ublox/";

// ClockAt (the clock set to a date while it lives) comes from the NovAtel tests.
using kerlon::test::ClockAt;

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
    double cp; // cycles
    int gnssId, svId, sigId, cno, trk;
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
        p.u1(m.gnssId).u1(m.svId).u1(m.sigId).u1(0).u2(64500).u1(m.cno).u1(3).u1(2).u1(5).u1(m.trk).u1(0);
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

// What a shell command printed on its standard output.
inline std::string run(const std::string& cmd)
{
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    ::pclose(f);
    return out;
}

// One handler call, with what the tests look at copied out of the record.
struct Call {
    gnss_msg_t kind;
    _gps_data data {}; // for OBS, POS, HPPOS
    _gnss_ephemeris eph {}; // for EPH
    double ion[8] = {}; // for IONO
};

// A driver on memory streams (one per feed) that records its handler calls
// and keeps what it printed.
class Harness {
public:
    Harness()
        : driver(&m_empty)
    {
        driver.setHandler(
            [this](gnss_msg_t kind, void* data, void* user) {
                EXPECT_EQ(user, this);
                auto c = std::make_unique<Call>();
                c->kind = kind;
                if (kind == GNSS_MSG_EPH)
                    c->eph = *static_cast<_gnss_ephemeris*>(data);
                else if (kind == GNSS_MSG_IONO)
                    std::memcpy(c->ion, data, sizeof(c->ion));
                else
                    c->data = *static_cast<_gps_data*>(data);
                calls.push_back(std::move(c));
            },
            this);
    }

    // Byte steps over the bytes until the end of the stream; returns the step
    // results other than 0. Standard output and error go to out and err.
    std::vector<int> feed(const std::vector<uint8_t>& bytes)
    {
        m_streams.push_back(std::make_unique<MemoryStream>(bytes));
        driver.m_device = m_streams.back().get();
        std::ostringstream o, e;
        auto* oldOut = std::cout.rdbuf(o.rdbuf());
        auto* oldErr = std::cerr.rdbuf(e.rdbuf());
        std::vector<int> results;
        for (;;) {
            const int r = driver.process();
            if (r == GNSS_MSG_EOS) break;
            if (r != GNSS_MSG_NONE) results.push_back(r);
        }
        std::cout.rdbuf(oldOut);
        std::cerr.rdbuf(oldErr);
        out += o.str();
        err += e.str();
        return results;
    }

    std::vector<gnss_msg_t> kinds() const
    {
        std::vector<gnss_msg_t> k;
        for (const auto& c : calls)
            k.push_back(c->kind);
        return k;
    }

private:
    MemoryStream m_empty; // the device until the first feed()

public:
    UBlox driver;
    std::vector<std::unique_ptr<Call>> calls;
    std::string out, err;

private:
    std::vector<std::unique_ptr<MemoryStream>> m_streams;
};

} // namespace kerlon::test::ubx
