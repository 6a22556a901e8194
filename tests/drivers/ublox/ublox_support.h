// Helpers of the u-blox driver tests: UBX frames built field by field (with
// their own Fletcher sums, written here independently of the driver), a
// walker over the frames of a recorded file, and a driver fed from memory
// streams that records its handler calls.
#pragma once

#include "drivers/novatel/novatel_support.h"
#include "drivers/ublox/ublox.h"
#include "gnss/gpstime.h"
#include "support/command.h"
#include "support/console.h"
#include "support/lnav_encoder.h"
#include "support/memorystream.h"
#include "support/ubx_builder.h"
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
        Console console;
        std::vector<int> results;
        for (;;) {
            const int r = driver.process();
            if (r == GNSS_MSG_EOS) break;
            if (r != GNSS_MSG_NONE) results.push_back(r);
        }
        console.restore();
        out += console.out.str();
        err += console.err.str();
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
