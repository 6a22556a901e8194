// Helpers of the NovAtel driver tests: the clock set to the date of the data,
// recorders of handler calls, a driver fed from a memory stream and the
// console echo of commands.
#pragma once

#include "drivers/novatel/novatel.h"
#include "gnss/gpstime.h"
#include "quorra/platform/clock.h"
#include "support/memorystream.h"
#include "support/novatel_encoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace kerlon::test {

// Sets the clock (timeget) to a UTC date while it lives, so that broadcast
// weeks resolve to that date; then puts the host time back.
class ClockAt {
public:
    ClockAt(int y, int mo, int d, int h = 12)
    {
        const double ep[6] = { double(y), double(mo), double(d), double(h), 0, 0 };
        timeset(epoch2time(ep));
    }
    ~ClockAt()
    {
        const platform::UtcTime u = platform::systemTimeUtc();
        const double ep[6] = { double(u.year), double(u.month), double(u.day), double(u.hour), double(u.minute),
            u.second + u.millisecond * 0.001 };
        timeset(epoch2time(ep));
    }
    ClockAt(const ClockAt&) = delete;
    ClockAt& operator=(const ClockAt&) = delete;
};

// GPS week of the RINEX test data (2005-04-02).
constexpr int kWeek2005 = 1316;

// One handler call, with what the tests look at copied out of the record.
struct HandlerCall {
    gnss_msg_t kind;
    double tow = 0; // m_data.tow for record calls
    double obsTow = 0, svTow = 0; // the observations' and the satellite list's times for record calls
    int obsCount = -1; // for OBS, EPOCH
    int svCount = -1; // for SVPOS, EPOCH
    _gnss_ephemeris eph {}; // for EPH
    double ion[8] = {}; // for IONO
};

// A driver on a memory stream that is replaced by every feed(), recording its
// handler calls and step results.
class DriverHarness {
public:
    DriverHarness()
        : m_empty()
        , driver(&m_empty, "")
    {
        driver.m_handler = [this](gnss_msg_t kind, void* data, void*) {
            HandlerCall c { kind };
            if (kind == GNSS_MSG_EPH) {
                c.eph = *static_cast<_gnss_ephemeris*>(data);
            } else if (kind == GNSS_MSG_IONO) {
                for (int i = 0; i < 8; ++i)
                    c.ion[i] = static_cast<double*>(data)[i];
            } else if (data) {
                const auto* d = static_cast<_gps_data*>(data);
                c.tow = d->tow;
                c.obsTow = d->obs.tow;
                c.svTow = d->svnav.tow;
                c.obsCount = d->obs.count;
                c.svCount = d->svnav.count;
            }
            calls.push_back(c);
        };
    }

    // Runs byte steps over the bytes until the end of the stream; returns the
    // step results (one per byte).
    std::vector<int> feed(const std::vector<uint8_t>& bytes)
    {
        m_streams.push_back(std::make_unique<MemoryStream>(bytes));
        driver.m_device = m_streams.back().get();
        std::vector<int> results;
        for (;;) {
            const int r = driver.process();
            if (r == GNSS_MSG_EOS) break;
            results.push_back(r);
        }
        return results;
    }

    std::vector<gnss_msg_t> kinds() const
    {
        std::vector<gnss_msg_t> k;
        for (const auto& c : calls)
            k.push_back(c.kind);
        return k;
    }

private:
    MemoryStream m_empty; // the device until the first feed()

public:
    Novatel driver;
    std::vector<HandlerCall> calls;

private:
    std::vector<std::unique_ptr<MemoryStream>> m_streams;
};

// Everything a driver reported over a whole stream.
struct Reports {
    std::vector<_gnss_obs> obs;
    std::vector<gnss_svnav_list> svpos;
    std::vector<_gnss_ephemeris> eph;
    std::vector<std::vector<double>> ion;
    std::vector<std::array<double, 3>> pos;
    std::vector<double> epochs; // tow of each epoch-complete call
    int errors = 0; // GNSS_MSG_ERROR calls (ASCII driver)
    int ends = 0; // GNSS_MSG_EOS calls (ASCII driver)
    double utc[4] = {};
};

// A handler that copies every call into out; an unexpected kind fails the test.
inline ReceiverHandler recorder(Reports& out)
{
    return [&out](gnss_msg_t kind, void* data, void*) {
        const auto* g = static_cast<_gps_data*>(data);
        switch (kind) {
        case GNSS_MSG_OBS: out.obs.push_back(g->obs); break;
        case GNSS_MSG_SVPOS: out.svpos.push_back(g->svnav); break;
        case GNSS_MSG_EPH: out.eph.push_back(*static_cast<_gnss_ephemeris*>(data)); break;
        case GNSS_MSG_IONO: {
            const auto* ion = static_cast<double*>(data);
            out.ion.emplace_back(ion, ion + 8);
            break;
        }
        case GNSS_MSG_POS: out.pos.push_back({ g->pos[0], g->pos[1], g->pos[2] }); break;
        case GNSS_MSG_EPOCH: out.epochs.push_back(g->tow); break;
        case GNSS_MSG_ERROR: ++out.errors; break;
        case GNSS_MSG_EOS: ++out.ends; break;
        default: ADD_FAILURE() << "unexpected handler call " << kind;
        }
    };
}

// The binary driver's byte steps over a whole stream (its console output
// discarded); the binary driver reports neither failed frames nor the end.
inline Reports decodeBinary(
    const std::vector<uint8_t>& bytes, int requiredLogs = NOVATEL_LOG_RANGE | NOVATEL_LOG_SATXYZ2)
{
    Reports out;
    MemoryStream stream(bytes);
    Novatel d(&stream, "");
    d.m_requiredLogs = requiredLogs;
    d.m_handler = recorder(out);
    std::ostringstream sink;
    auto* old = std::cout.rdbuf(sink.rdbuf());
    while (d.process() != GNSS_MSG_EOS) { }
    std::cout.rdbuf(old);
    std::memcpy(out.utc, d.m_data.utc, sizeof out.utc);
    EXPECT_EQ(out.errors, 0);
    EXPECT_EQ(out.ends, 0);
    return out;
}

// The kinds of the handler calls made on a reader thread, read on the test's
// thread.
class KindLog {
public:
    ReceiverHandler handler()
    {
        return [this](gnss_msg_t kind, void*, void*) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_kinds.push_back(kind);
        };
    }
    size_t count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_kinds.size();
    }
    std::vector<gnss_msg_t> kinds() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_kinds;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<gnss_msg_t> m_kinds;
};

// The console echo of the commands: every line prefixed with "> " and ended
// by a line feed alone (the carriage return stays off the console).
inline std::string echoed(const std::string& commands)
{
    std::string out;
    size_t start = 0;
    while (start < commands.size()) {
        const size_t end = commands.find('\n', start);
        size_t last = end;
        while (last > start && commands[last - 1] == '\r')
            --last;
        out += "> " + commands.substr(start, last - start) + "\n";
        start = end + 1;
    }
    return out;
}

// Results other than GNSS_MSG_NONE, in order.
inline std::vector<int> nonzero(const std::vector<int>& results)
{
    std::vector<int> out;
    for (int r : results)
        if (r != GNSS_MSG_NONE) out.push_back(r);
    return out;
}

} // namespace kerlon::test
