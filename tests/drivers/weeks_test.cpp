// GPS weeks of recorded and encoded receiver and correction streams, whatever
// the date of the clock: a receiver's full week is used as it is, and a
// 10-bit broadcast week (LNAV subframes, RTCM 1019) belongs to the cycle of
// the newest full week the receiver or the stream gave, the clock's only
// without one.
#include "drivers/novatel/novatel_support.h"
#include "drivers/rtcm/rtcm_helpers.h"
#include "drivers/ublox/ublox_support.h"

#include "gnss/gpstime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

using namespace kerlon::test;

namespace {

// What a stream gave: the weeks of its observation epochs and of its
// ephemerides (each with its toe, s of week).
struct Weeks {
    std::vector<int> obs;
    std::vector<std::pair<int, double>> eph;
};

Weeks novatelLog()
{
    const std::string s = readFile(KERLON_SOURCE_DIR "/tests/data/novatel/07590920.gps");
    const Reports r = decodeBinary(std::vector<uint8_t>(s.begin(), s.end()));
    Weeks w;
    for (const auto& o : r.obs)
        w.obs.push_back(o.week);
    for (const auto& e : r.eph)
        w.eph.push_back({ e.week, e.toe });
    return w;
}

Weeks ubloxLog()
{
    const std::string s = readFile(ubx::kF9Log);
    ubx::Harness h;
    h.feed(std::vector<uint8_t>(s.begin(), s.end()));
    Weeks w;
    for (const auto& c : h.calls) {
        if (c->kind == GNSS_MSG_OBS) w.obs.push_back(c->data.obs.week);
        if (c->kind == GNSS_MSG_EPH) w.eph.push_back({ c->eph.week, c->eph.toe });
    }
    return w;
}

// The 1013 of a modified Julian day (station 1, no leap-second data).
std::vector<uint8_t> systemParameters(int mjd)
{
    BitWriter w;
    w.put(1013, 12);
    w.put(1, 12);
    w.put(mjd, 16);
    w.put(0, 17 + 5 + 8);
    return w.bytes();
}

// A 1019 of PRN 5 with the 10-bit week of the full week, after a 1013 of that
// week when asked.
Weeks rtcmEphemeris(int fullWeek, bool withSystemParameters)
{
    RecordingDecoder r;
    Weeks w;
    auto inner = r.dec->m_handler;
    r.dec->m_handler = [&](int m, int s, void* d, void* x, void* u) {
        if (m == 1019) w.eph.push_back({ static_cast<_gnss_ephemeris*>(d)->week, 0.0 });
        return inner(m, s, d, x, u);
    };
    if (withSystemParameters) r.feedFrame(systemParameters(44244 + 7 * fullWeek + 3));
    EXPECT_EQ(r.feedFrame(ephemerisPayload(5, 20, fullWeek % 1024)), 2);
    return w;
}

TEST(ReceiverWeeks, FullWeeksWhateverTheClock)
{
    struct Case {
        const char* name;
        int year, month, day; // the clock's date
        Weeks (*decode)();
        int week; // of the epochs, and the cycle of the ephemerides
        size_t ephemerides;
    };
    const Case cases[] = {
        { "NovAtel log of 2005, clock today", 2026, 12, 14, novatelLog, 1316, 10 },
        { "NovAtel log of 2005, clock in 2040", 2040, 1, 1, novatelLog, 1316, 10 },
        { "u-blox log of 2023, clock today", 2026, 12, 14, ubloxLog, 2280, 1 },
        { "u-blox log of 2023, clock in 2009", 2009, 3, 1, ubloxLog, 2280, 1 },
        { "1019 of 2012 after its 1013, clock today", 2026, 12, 14, [] { return rtcmEphemeris(1710, true); },
            1710, 1 },
        { "1019 of 2012, clock in 2012", 2012, 10, 17, [] { return rtcmEphemeris(1710, false); }, 1710, 1 },
        { "1019 of December 2038 after its 1013, clock today", 2026, 12, 14,
            [] { return rtcmEphemeris(3075, true); }, 3075, 1 },
        { "1019 of December 2038, clock then", 2038, 12, 10, [] { return rtcmEphemeris(3075, false); }, 3075, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClockAt clock(c.year, c.month, c.day);
        const Weeks w = c.decode();
        for (int week : w.obs)
            EXPECT_EQ(week, c.week);
        EXPECT_GE(w.eph.size(), c.ephemerides);
        for (const auto& e : w.eph) {
            if (e.second == 0.0) {
                EXPECT_EQ(e.first, c.week);
                continue;
            }
            // The ephemeris is of the stream's cycle: its toe lies within a
            // week of the stream's week (it may lie in the next one).
            const double t = gpstime2seconds(e.first, e.second);
            const double ref = gpstime2seconds(c.week, 302400.0);
            EXPECT_LE(std::fabs(t - ref), 604800.0) << "week " << e.first << " toe " << e.second;
        }
    }
}

} // namespace
