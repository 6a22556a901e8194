// Helpers of the NovAtel driver tests: the clock set to the date of the data,
// a recorder of handler calls and a driver fed from a memory stream.
#pragma once

#include "drivers/novatel/novatel.h"
#include "gnss/gpstime.h"
#include "quorra/platform/clock.h"
#include "support/memorystream.h"
#include "support/novatel_encoder.h"

#include <memory>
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

// Results other than GNSS_MSG_NONE, in order.
inline std::vector<int> nonzero(const std::vector<int>& results)
{
    std::vector<int> out;
    for (int r : results)
        if (r != GNSS_MSG_NONE) out.push_back(r);
    return out;
}

} // namespace kerlon::test
