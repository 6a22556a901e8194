// The u-blox driver on hand-made UBX frames that break or exercise one rule
// each: framing and checksums, payload lengths, RXM-RAWX, RXM-SFRBX (with
// LNAV subframes from the shared encoder), MGA-GPS, the NAV messages and the
// interleaved NMEA GSV sets.
#include "drivers/ublox/ublox_support.h"

#include "gnss/frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace kerlon::test;
using namespace kerlon::test::ubx;

namespace {

// Fits the date the tests give to ClockAt, so a week taken from the clock and one taken from a
// frame agree.
constexpr int kWeek = 2280; // GPS week of 2023-09-19
// Tuesday 11:44:41 GPS time: 2 * 86400 + 42281. It is a whole second, so conversion to
// milliseconds is exact.
constexpr double kTow = 215081.0; // s

// Counts handler calls, not step results. The two differ: a step can return a message kind without
// the handler being called.
int count(const Harness& h, gnss_msg_t kind)
{
    int n = 0;
    for (const auto& c : h.calls)
        n += c->kind == kind;
    return n;
}

// Searches from the newest call backwards and returns null when there is none. Each call is held
// through its own pointer, so the result stays valid when later feeds add more.
const Call* last(const Harness& h, gnss_msg_t kind)
{
    for (auto it = h.calls.rbegin(); it != h.calls.rend(); ++it)
        if ((*it)->kind == kind) return it->get();
    return nullptr;
}

// Searches by PRN because the position of a satellite in the list is not fixed; null means it is
// not in the epoch.
const gnss_obs_t* find(const _gnss_obs& obs, int prn)
{
    for (int i = 0; i < obs.count; ++i)
        if (obs.data[i].prn == prn) return &obs.data[i];
    return nullptr;
}

// A NMEA sentence with its checksum and line end.
std::vector<uint8_t> sentence(const std::string& body)
{
    // The NMEA checksum is the XOR of the characters between the dollar sign and the asterisk, so
    // body must contain neither.
    unsigned x = 0;
    for (char c : body)
        x ^= static_cast<unsigned char>(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", x);
    const std::string s = "$" + body + tail;
    return std::vector<uint8_t>(s.begin(), s.end());
}

// ---------------------------------------------------------------------------
// Framing
// ---------------------------------------------------------------------------

TEST(UbloxFraming, ChecksumErrorIsRefusedAndFramingResumes)
{
    ClockAt clock(2023, 9, 19);
    Harness h;
    // The values of a measurement are pseudorange, carrier phase, gnssId, svId, sigId, signal
    // strength and tracking status.
    std::vector<uint8_t> bad = rawx(kTow, kWeek, { { 2e7, 1e8, 0, 5, 0, 40, 3 } });
    // Damaging a checksum byte leaves the length intact, so the parser consumes exactly this frame
    // and meets the next one at its start.
    bad[bad.size() - 1] ^= 0x01;
    const auto good = rawx(kTow + 1, kWeek, { { 2e7, 1e8, 0, 5, 0, 40, 3 } });
    const std::vector<int> r = h.feed(cat({ bad, good }));
    EXPECT_EQ(r, (std::vector<int> { GNSS_MSG_ERROR, GNSS_MSG_OBS }));
    // The numbers in this message are hexadecimal: id 15 is 0x15, and len 30 is 0x30 = 48 bytes, a
    // 16-byte header and one 32-byte record.
    EXPECT_NE(h.err.find("UBlox:parse: Checksum Error: class = 2, id = 15, len = 30, [0x"), std::string::npos)
        << h.err;
    EXPECT_NE(h.err.find("][CK_B CK_A]"), std::string::npos);
    ASSERT_EQ(count(h, GNSS_MSG_OBS), 1);
    EXPECT_EQ(last(h, GNSS_MSG_OBS)->data.tow, kTow + 1);
}

// Tests both sides of the size limit, then that framing recovers after a refusal. The limit
// follows from 8192 minus 8 bytes of sync, header and checksum.
TEST(UbloxFraming, PayloadAboveTheBufferIsRefused)
{
    Harness h;
    // 8184 bytes fit the 8192-byte buffer with sync, header and checksum.
    const auto largest = frame(0x0A, 0x36, std::vector<uint8_t>(8184, 0x55));
    // The frame is accepted as a frame and then skipped, because the driver does not decode this
    // message.
    EXPECT_EQ(h.feed(largest), (std::vector<int> { GNSS_MSG_SKIP }));
    EXPECT_TRUE(h.err.empty()) << h.err;
    // 8185 bytes: refused at the length field; the bytes after it are hunted
    // through and the next frame decodes.
    std::vector<uint8_t> over = { 0xB5, 0x62, 0x0A, 0x36, 0xF9, 0x1F };
    // The length bytes F9 1F above are little-endian, 0x1FF9 = 8185, one more than fits.
    const auto ack = frame(0x05, 0x01, { 0x06, 0x8A });
    // The filler contains no sync byte, so the hunt runs through it to the acknowledgement. The
    // error comes from the length field alone, before any payload has been read.
    EXPECT_EQ(h.feed(cat({ over, std::vector<uint8_t>(100, 0x11), ack })),
        (std::vector<int> { GNSS_MSG_ERROR, GNSS_MSG_SKIP }));
    EXPECT_EQ(h.err, " UBlox::input:: exceed the max .msg length\n");
    EXPECT_TRUE(h.driver.m_ack);
    EXPECT_EQ(h.driver.m_ackClass, 0x06);
    EXPECT_EQ(h.driver.m_ackId, 0x8A);
}

// Each payload is one byte shorter than its message needs, either for the fixed part or for the
// record count it announces. The checksums are right, so it is the length check that must refuse
// the frame.
TEST(UbloxFraming, ShortPayloadsAreRefusedWithOneLine)
{
    ClockAt clock(2023, 9, 19);
    struct Case {
        const char* name;
        int cls, id;
        std::vector<uint8_t> payload;
    };
    // Builds n zero bytes and sets the given offsets, so a case names just the bytes that steer
    // the parser.
    auto bytes = [](size_t n, std::initializer_list<std::pair<size_t, uint8_t>> set) {
        std::vector<uint8_t> b(n, 0);
        for (const auto& s : set)
            b[s.first] = s.second;
        return b;
    };
    // In the RAWX records case bytes 8 and 9 hold week 0x08E8 = 2280, so a zero week is not the
    // cause, and byte 11 announces two records: 16 + 64 = 80 bytes are needed and 79 are there.
    const Case cases[] = {
        { "RXM-RAWX header", 0x02, 0x15, bytes(15, {}) },
        { "RXM-RAWX records", 0x02, 0x15, bytes(16 + 32 * 2 - 1, { { 8, 0xE8 }, { 9, 0x08 }, { 11, 2 } }) },
        { "RXM-SFRBX words", 0x02, 0x13, bytes(8 + 4 * 10 - 1, { { 1, 5 }, { 4, 10 } }) },
        { "NAV-SAT records", 0x01, 0x35, bytes(8 + 12 * 3 - 1, { { 5, 3 } }) },
        { "NAV-POSECEF", 0x01, 0x01, bytes(19, {}) },
        { "NAV-POSLLH", 0x01, 0x02, bytes(27, {}) },
        { "NAV-HPPOSECEF", 0x01, 0x13, bytes(27, {}) },
        { "NAV-HPPOSLLH", 0x01, 0x14, bytes(35, {}) },
        { "NAV-TIMEGPS", 0x01, 0x20, bytes(15, { { 11, 7 } }) },
        { "ACK-ACK", 0x05, 0x01, bytes(1, {}) },
        { "MGA-GPS empty", 0x13, 0x00, {} },
        { "MGA-GPS ephemeris", 0x13, 0x00, bytes(67, { { 0, 1 }, { 2, 5 } }) },
        { "MGA-GPS UTC", 0x13, 0x00, bytes(19, { { 0, 5 } }) },
        { "MGA-GPS ionosphere", 0x13, 0x00, bytes(15, { { 0, 6 } }) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new driver for each case, so that the initial week of -1 and the cleared
        // acknowledgement below can be checked.
        Harness h;
        EXPECT_EQ(h.feed(frame(c.cls, c.id, c.payload)), (std::vector<int> { GNSS_MSG_ERROR }));
        EXPECT_TRUE(h.calls.empty());
        EXPECT_NE(h.out.find("length error"), std::string::npos) << h.out;
        // One newline in the whole output means one message for each refused frame, with no
        // follow-up lines.
        EXPECT_EQ(std::count(h.out.begin(), h.out.end(), '\n'), 1);
        EXPECT_EQ(h.driver.m_data.week, -1); // nothing taken from the short payload
        EXPECT_FALSE(h.driver.m_ack);
    }
}

// Mixes NMEA sentences between two binary epochs and checks that both parsers keep their place,
// then looks at the satellite list the GSV set leaves behind.
TEST(UbloxFraming, InterleavedGsvSetGivesAnglesAndBinaryFramesGoOn)
{
    ClockAt clock(2023, 9, 19);
    Harness h;
    // Two sentences form one set of five satellites: four here and PRN 40 in the next. The set
    // counts as complete after the second.
    const auto gsv1 = sentence("GPGSV,2,1,05,03,13,281,36,04,14,320,39,16,41,254,44,26,66,294,47,1");
    const auto gsv2 = sentence("GPGSV,2,2,05,40,02,263,,1");
    const auto gga = sentence("GNGGA,114441.00,3429.28,N,13232.47,E,1,12,0.50,24.0,M,10.0,M,,");
    const auto r = h.feed(cat({ rawx(kTow, kWeek, { { 2e7, 1e8, 0, 3, 0, 40, 3 } }), gga, gsv1, gsv2,
        rawx(kTow + 1, kWeek, { { 2e7, 1e8, 0, 3, 0, 40, 3 } }) }));
    // GGA completes quietly; the completed GSV set is a step result 4.
    EXPECT_EQ(r, (std::vector<int> { GNSS_MSG_OBS, GNSS_MSG_NMEA, GNSS_MSG_OBS }));
    EXPECT_EQ(count(h, GNSS_MSG_OBS), 2);
    // The set came after the epoch at kTow: the list restarted at that time
    // and holds the four GPS satellites (PRN 40 is no GPS PRN); the next
    // RXM-RAWX empties it again.
    const Call* first = h.calls.front().get();
    // The first epoch was copied before the GSV set arrived, so its satellite list is still empty.
    EXPECT_EQ(first->data.svnav.count, 0);
    const gnss_svnav_list& list = h.calls.back()->data.svnav;
    EXPECT_EQ(list.count, 0);
    // Here no epoch follows the set, so the list can be inspected before an RXM-RAWX empties it.
    Harness g;
    g.feed(cat({ rawx(kTow, kWeek, { { 2e7, 1e8, 0, 3, 0, 40, 3 } }), gsv1, gsv2 }));
    const gnss_svnav_list& s = g.driver.m_data.svnav;
    ASSERT_EQ(s.count, 4);
    // The list takes the time of the epoch it follows; GSV sentences carry none of their own.
    EXPECT_EQ(s.tow, kTow);
    EXPECT_EQ(s.week, kWeek);
    EXPECT_EQ(s.data[0].prn, 3);
    EXPECT_EQ(s.data[0].sat, 2);
    EXPECT_EQ(s.data[0].el, 13);
    EXPECT_EQ(s.data[0].az, 281);
    EXPECT_EQ(s.data[3].prn, 26);
    // GSV gives angles but no coordinates, so the position must stay invalid instead of reading as
    // zero.
    EXPECT_FALSE(isvalid(s.data[3].x));
}

// Uses the block form of process(), which works through a whole buffer in one call. An error in
// the middle decides the return value but must not stop the frames after it.
TEST(UbloxFraming, PushedBlockReportsABadFrameAndGoesOn)
{
    ClockAt clock(2023, 9, 19);
    Harness h;
    MemoryStream raw;
    // The raw log is a stream as well, so the test can read back what the driver recorded.
    h.driver.m_rawLog = &raw;
    std::vector<uint8_t> bad = rawx(kTow, kWeek, {});
    bad.back() ^= 0xFF;
    std::vector<uint8_t> block = cat({ rawx(kTow, kWeek, {}), bad, rawx(kTow + 1, kWeek, {}) });
    std::ostringstream sink;
    // feed() is not used here, so its console capture is not in force and the error stream is
    // redirected by hand.
    auto* old = std::cerr.rdbuf(sink.rdbuf());
    EXPECT_EQ(h.driver.process(block.data(), static_cast<unsigned>(block.size())), GNSS_MSG_ERROR);
    std::cerr.rdbuf(old);
    EXPECT_NE(sink.str().find("UBlox:parse: Checksum Error"), std::string::npos) << sink.str();
    // The frames before and after the bad one are decoded, as by byte steps.
    ASSERT_EQ(count(h, GNSS_MSG_OBS), 2);
    EXPECT_EQ(last(h, GNSS_MSG_OBS)->data.tow, kTow + 1);
    // The damaged frame is recorded too: the log keeps the input as it came, not what was decoded
    // from it.
    EXPECT_EQ(raw.written(), block); // recorded whole
    const std::vector<uint8_t> next = rawx(kTow + 2, kWeek, {});
    // A further block must start cleanly after the failed one. The cast is needed because
    // process() takes a pointer to non-const bytes.
    EXPECT_EQ(h.driver.process(const_cast<uint8_t*>(next.data()), static_cast<unsigned>(next.size())),
        GNSS_MSG_OBS);
}

// ---------------------------------------------------------------------------
// RXM-RAWX
// ---------------------------------------------------------------------------

TEST(UbloxRawx, TrackingStatusSelectsCodeAndPhase)
{
    ClockAt clock(2023, 9, 19);
    struct Case {
        int trk;
        bool code, phase;
    };
    // A phase needs its half cycle resolved (bit 2) as well as its own valid
    // bit (1); a resolved phase with the half cycle subtracted (bit 3) is
    // reported as the receiver gives it, with no second subtraction.
    const Case cases[] = { { 0x00, false, false }, { 0x01, true, false }, { 0x02, false, false },
        { 0x03, true, false }, { 0x06, false, true }, { 0x07, true, true }, { 0x0F, true, true },
        { 0x0B, true, false }, { 0x0C, false, false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "trkStat " << c.trk);
        Harness h;
        // Both values are exactly representable in binary (.125 and .5), so the comparisons below
        // can demand equality.
        h.feed(rawx(kTow, kWeek, { { 21000000.125, 110000000.5, 0, 7, 0, 44, c.trk } }));
        ASSERT_EQ(count(h, GNSS_MSG_OBS), 1);
        const gnss_obs_t* o = find(last(h, GNSS_MSG_OBS)->data.obs, 7);
        ASSERT_TRUE(o);
        EXPECT_EQ(isvalid(o->sig[0].P), c.code);
        EXPECT_EQ(isvalid(o->sig[0].L), c.phase);
        if (c.code) {
            EXPECT_EQ(o->sig[0].P, 21000000.125);
        }
        if (c.phase) {
            EXPECT_EQ(o->sig[0].L, -110000000.5); // accumulated-Doppler sign
        }
        // The signal strength does not depend on the status bits, so it is present even at status
        // 0.
        EXPECT_EQ(o->sig[0].cn0, 44); // always
        // Nothing was sent for the second frequency; its slot must be invalid rather than zero or
        // left over.
        EXPECT_FALSE(isvalid(o->sig[1].P));
    }
}

// Nine records, of which four are usable, check that a skipped record moves the parser on by its
// full length and leaves no entry behind.
TEST(UbloxRawx, RecordsOfOtherSignalsAndSystemsArePassedOver)
{
    ClockAt clock(2023, 9, 19);
    Harness h;
    h.feed(rawx(kTow, kWeek,
        {
            { 2.1e7, 1.1e8, 0, 5, 0, 40, 3 }, // G05 L1 C/A
            { 2.2e7, 0.9e8, 0, 5, 6, 41, 3 }, // G05 L5 I: not kept
            { 2.3e7, 1.2e8, 0, 9, 0, 42, 3 }, // G09 L1 C/A after the L5 record
            { 2.4e7, 0.8e8, 0, 9, 3, 43, 7 }, // G09 L2 CL, half cycle resolved
            { 2.5e7, 0.7e8, 0, 5, 4, 39, 1 }, // G05 L2 CM
            { 2.6e7, 1.3e8, 2, 11, 0, 45, 3 }, // Galileo E11
            { 2.7e7, 1.4e8, 7, 11, 0, 45, 3 }, // gnssId 7: unknown
            { 2.8e7, 1.5e8, 0, 0, 0, 45, 3 }, // svId 0
            { 2.9e7, 1.6e8, 0, 33, 0, 45, 3 }, // svId 33 (no GPS PRN)
        }));
    // This refers to the first epoch's stored call and stays valid over the second feed, so the
    // loop at the end still checks that first epoch.
    const _gps_data& d = last(h, GNSS_MSG_OBS)->data;
    // G05 and G09 remain. The L5, Galileo, gnssId 7, svId 0 and svId 33 records add no satellite.
    ASSERT_EQ(d.obs.count, 2);
    const gnss_obs_t* g5 = find(d.obs, 5);
    const gnss_obs_t* g9 = find(d.obs, 9);
    ASSERT_TRUE(g5 && g9);
    EXPECT_EQ(g5->sat, 4);
    EXPECT_EQ(g5->sig[0].P, 2.1e7);
    // L2 CM goes into the same slot as L2 CL. Its status of 1 validates the code alone, which is
    // why the phase below is invalid.
    EXPECT_EQ(g5->sig[1].P, 2.5e7);
    EXPECT_FALSE(isvalid(g5->sig[1].L));
    EXPECT_EQ(g9->sig[0].P, 2.3e7);
    EXPECT_EQ(g9->sig[1].L, -0.8e8);
    EXPECT_EQ(g9->sig[1].cn0, 43);
    EXPECT_NE(h.err.find("UBloxs::parseTrackingStatus:: unknown system (7)"), std::string::npos) << h.err;
    // A receiver tracking the system sends it in every epoch: one line a run.
    h.feed(rawx(kTow + 1, kWeek, { { 2.7e7, 1.4e8, 7, 11, 0, 45, 3 }, { 2.7e7, 1.4e8, 7, 12, 0, 45, 3 } }));
    // The captured text grows over both feeds, so equality with a single line shows that the
    // second epoch printed nothing more.
    EXPECT_EQ(h.err, "UBloxs::parseTrackingStatus:: unknown system (7)\n");
    // Slot 0 (PRN 1's) was not taken by PRN 33.
    for (int i = 0; i < d.obs.count; ++i)
        EXPECT_NE(d.obs.data[i].sat, 0);
}

// The refusal applies to a time equal to the last epoch's, not to time going backwards. The feed
// sends T, T, T-1, T-1 and expects the second of each pair to fail.
TEST(UbloxRawx, RepeatedTimeRefusedEarlierTimeAccepted)
{
    ClockAt clock(2023, 9, 19);
    Harness h;
    const Meas m { 2e7, 1e8, 0, 5, 0, 40, 3 };
    const auto r = h.feed(cat({ rawx(kTow, kWeek, { m }), rawx(kTow, kWeek, { m }),
        rawx(kTow - 1, kWeek, { m }), rawx(kTow - 1, kWeek, { m }) }));
    EXPECT_EQ(r, (std::vector<int> { GNSS_MSG_OBS, GNSS_MSG_ERROR, GNSS_MSG_OBS, GNSS_MSG_ERROR }));
    // Both numbers are equal in the message although it speaks of a roll-back: it is printed for a
    // repeated time.
    EXPECT_NE(h.out.find("GNSS OBS data roll-back: current=215081, last=215081"), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("GNSS OBS data roll-back: current=215080, last=215080"), std::string::npos) << h.out;
    ASSERT_EQ(count(h, GNSS_MSG_OBS), 2);
    // The earlier epoch was accepted and became the new reference, since its repetition was
    // refused in turn.
    EXPECT_EQ(last(h, GNSS_MSG_OBS)->data.tow, kTow - 1);
    EXPECT_EQ(h.driver.m_rawWeek, kWeek);
    EXPECT_EQ(h.driver.m_data.leapSeconds, 18);
}

// Sends a position stamped with the time of the epoch that follows it. The position moves the
// current time forward, yet the observations must be compared with the last observations' time, or
// they would be taken for a repeat.
TEST(UbloxRawx, PositionOfTheSameTimeDoesNotRefuseTheEpoch)
{
    ClockAt clock(2023, 9, 19);
    Harness h;
    Payload ecef;
    // Time in milliseconds, coordinates and accuracy in centimetres: -355188339 stands for
    // -3551883.39 m and 150 for 1.5 m.
    ecef.u4(static_cast<uint32_t>(kTow * 1000)).i4(-355188339).i4(388779299).i4(358695335).u4(150);
    const Meas m { 2e7, 1e8, 0, 5, 0, 40, 3 };
    const auto r
        = h.feed(cat({ rawx(kTow - 1, kWeek, { m }), frame(0x01, 0x01, ecef.b), rawx(kTow, kWeek, { m }) }));
    EXPECT_EQ(r, (std::vector<int> { GNSS_MSG_OBS, GNSS_MSG_POS, GNSS_MSG_OBS }));
    EXPECT_EQ(h.kinds(), (std::vector<gnss_msg_t> { GNSS_MSG_OBS, GNSS_MSG_POS, GNSS_MSG_OBS }));
}

// Covers the receiver's start-up values: a week of 0, impossible times and a leap second count not
// yet marked as valid.
TEST(UbloxRawx, WeekZeroAndLeapSecondValidity)
{
    ClockAt clock(2023, 9, 19);
    Harness h;
    EXPECT_EQ(h.feed(rawx(kTow, 0, {})), (std::vector<int> { GNSS_MSG_ERROR }));
    EXPECT_EQ(h.out, "GNSS invisiable\n");
    EXPECT_TRUE(h.calls.empty());
    // A receiver time outside the week (or not a number) is refused.
    for (double tow : { -0.5, 604800.5, 1e300, std::nan("") }) {
        EXPECT_EQ(h.feed(rawx(tow, kWeek, {})), (std::vector<int> { GNSS_MSG_ERROR })) << tow;
    }
    EXPECT_NE(h.out.find("UBlox::parseRmxRawx:: receiver time out of range: 1e+300\n"), std::string::npos)
        << h.out;
    EXPECT_TRUE(h.calls.empty());
    // The last two arguments are the leap second count and its status. With status 0 the 17 must
    // be ignored, so the driver's value stays 0.
    h.feed(rawx(kTow, kWeek, {}, 17, 0)); // leap seconds not valid
    EXPECT_EQ(h.driver.m_data.leapSeconds, 0);
    h.feed(rawx(kTow + 1, kWeek, {}, 18, 1));
    EXPECT_EQ(h.driver.m_data.leapSeconds, 18);
    // An epoch without measurements is still an epoch: it sets time and week with an empty list.
    EXPECT_EQ(h.driver.m_data.obs.count, 0);
    EXPECT_EQ(h.driver.m_data.week, kWeek);
}

// ---------------------------------------------------------------------------
// RXM-SFRBX
// ---------------------------------------------------------------------------

// A broadcast ephemeris of PRN 12 (values of the order of the F9 log's).
_gnss_ephemeris sourceEphemeris(int iodc)
{
    // Starts from zeros, so the fields not set below, such as af2, are encoded as 0.
    _gnss_ephemeris e {};
    e.PRN = 12;
    e.IODC = iodc;
    // The orbit issue number is the low eight bits of the clock's. Subframes 2 and 3 carry IODE
    // and subframe 1 carries IODC, so the driver can match the three only if this holds.
    e.IODE = iodc & 0xFF;
    e.sva = 0;
    e.svh = 0;
    e.week = kWeek;
    e.code = 1;
    // A multiple of 16 s, the unit in which these times are broadcast (216000 = 13500 * 16), so it
    // survives encoding exactly.
    e.toe = e.toc = 216000;
    e.ttr = 215082;
    // The message carries the square root of the semi-major axis, so the value is written as the
    // square of a plausible root.
    e.A = 5153.7 * 5153.7;
    e.e = 0.0082;
    e.i0 = 0.93;
    e.OMEGA0 = -1.92;
    e.omega = 0.47;
    e.M0 = 0.59;
    e.deltan = 5.0e-9;
    e.OMEGAdot = -8.4e-9;
    e.idot = 2.0e-10;
    e.crc = 229.16;
    e.crs = 103.28;
    e.cuc = 5.48e-6;
    e.cus = 6.99e-6;
    e.cic = 1.1e-7;
    e.cis = 2.2e-7;
    e.af0 = 2.277e-4;
    e.af1 = -1.93e-12;
    e.tgd = 6.98e-9;
    return e;
}

struct Subframes {
    std::vector<uint8_t> sf1, sf2, sf3;
};

// Rounds the ephemeris to the broadcast integers once and packs each subframe into its own frame.
// Decoded values therefore differ from the source by rounding, and the tests compare most of them
// with a tolerance.
Subframes subframes(int svId, const _gnss_ephemeris& e)
{
    const lnav::RawEph r = lnav::quantise(e);
    return { sfrbx(svId, lnav::subframe1(r)), sfrbx(svId, lnav::subframe2(r)),
        sfrbx(svId, lnav::subframe3(r)) };
}

// Subframe 4 page 18 with the given raw ionosphere integers and UTC fields.
std::vector<uint8_t> page18(int svId, const int (&ion)[8])
{
    // The fields are raw integers as they are sent; the driver applies the scale factors, and the
    // tests expect the scaled values.
    ubx::Page18 v;
    std::copy(ion, ion + 8, v.ion);
    v.a1 = -12;
    v.a0 = 7;
    v.tot = 0x90;
    // The week of the UTC parameters is sent in eight bits: 2280 % 256 = 232.
    v.wnt = 232;
    v.leap = 18;
    return sfrbx(svId, ubx::page18Words(v, 35850));
}

// Sends one issue twice and then a new one. Each reception that completes an ephemeris gives the
// result code, while the handler is called once per issue.
TEST(UbloxSfrbx, EphemerisAtSubframe3OnceForEachIssue)
{
    ClockAt clock(2023, 9, 19);
    Harness h;
    const _gnss_ephemeris src = sourceEphemeris(20);
    const Subframes s = subframes(12, src);
    const auto r = h.feed(cat({ s.sf1, s.sf2, s.sf3, s.sf1, s.sf2, s.sf3 }));
    // Once the three subframes of the issue are held, each of them completes
    // the ephemeris again; the repeats are not reported.
    EXPECT_EQ(r,
        (std::vector<int> {
            GNSS_MSG_SKIP, GNSS_MSG_SKIP, GNSS_MSG_EPH, GNSS_MSG_EPH, GNSS_MSG_EPH, GNSS_MSG_EPH }));
    // Four steps returned the ephemeris code but a single call was made, so callers can rely on
    // the handler for changes.
    ASSERT_EQ(count(h, GNSS_MSG_EPH), 1);
    const _gnss_ephemeris& e = last(h, GNSS_MSG_EPH)->eph;
    EXPECT_EQ(e.PRN, 12);
    EXPECT_EQ(e.sat, 11);
    EXPECT_EQ(e.IODC, 20);
    EXPECT_EQ(e.IODE, 20);
    EXPECT_EQ(e.week, kWeek);
    EXPECT_EQ(e.toe, src.toe);
    // The limits are one broadcast unit of each field. M0 has units of 2^-31 semicircles, and 3.2
    // rounds pi up to turn that into radians.
    EXPECT_NEAR(std::sqrt(e.A), std::sqrt(src.A), std::ldexp(1, -19));
    EXPECT_NEAR(e.M0, src.M0, std::ldexp(1, -31) * 3.2);
    EXPECT_NEAR(e.af0, src.af0, std::ldexp(1, -31));
    // One stored entry for one satellite. It stays at one after the new issue as well, since that
    // replaces the entry instead of adding another.
    ASSERT_EQ(h.driver.m_data.neph, 1);
    EXPECT_EQ(h.driver.m_data.eph[0].PRN, 12);

    // A new issue (IODC 21) is reported and replaces the stored one.
    const Subframes n = subframes(12, sourceEphemeris(21));
    h.feed(cat({ n.sf1, n.sf2, n.sf3 }));
    ASSERT_EQ(count(h, GNSS_MSG_EPH), 2);
    EXPECT_EQ(last(h, GNSS_MSG_EPH)->eph.IODE, 21);
    EXPECT_EQ(h.driver.m_data.neph, 1);
    EXPECT_EQ(h.driver.m_data.eph[0].IODC, 21);
}

// Starts reception in the middle of a cycle, then begins a new issue over a complete old one. The
// driver has to keep subframes between steps and accept a set only when its issue numbers agree.
TEST(UbloxSfrbx, SubframesOfOneIssueInAnyOrderGiveTheEphemeris)
{
    ClockAt clock(2023, 9, 19);
    // Listening starts at subframe 2: the ephemeris is complete at subframe 1.
    Harness h;
    const Subframes s = subframes(12, sourceEphemeris(20));
    std::vector<int> r = h.feed(cat({ s.sf2, s.sf3, s.sf1 }));
    // Subframe 3 gives an error because subframe 1 is still missing, but its content is kept: the
    // arrival of subframe 1 completes the set.
    EXPECT_EQ(r, (std::vector<int> { GNSS_MSG_SKIP, GNSS_MSG_ERROR, GNSS_MSG_EPH }));
    ASSERT_EQ(count(h, GNSS_MSG_EPH), 1);
    EXPECT_EQ(last(h, GNSS_MSG_EPH)->eph.IODC, 20);
    EXPECT_EQ(last(h, GNSS_MSG_EPH)->eph.PRN, 12);

    // A new issue begins: subframe 1 of IODC 21 beside subframes 2 and 3 of
    // issue 20 is no ephemeris (neither old nor mixed); at subframe 2 neither.
    const Subframes n = subframes(12, sourceEphemeris(21));
    r = h.feed(cat({ n.sf1, n.sf2 }));
    // After subframe 1, IODC 21 stands beside IODE 20 twice; after subframe 2, subframe 3 still
    // has 20. Both steps are skips and nothing is reported.
    EXPECT_EQ(r, (std::vector<int> { GNSS_MSG_SKIP, GNSS_MSG_SKIP }));
    EXPECT_EQ(count(h, GNSS_MSG_EPH), 1);
    r = h.feed(n.sf3);
    EXPECT_EQ(r, (std::vector<int> { GNSS_MSG_EPH }));
    ASSERT_EQ(count(h, GNSS_MSG_EPH), 2);
    EXPECT_EQ(last(h, GNSS_MSG_EPH)->eph.IODC, 21);
    EXPECT_EQ(last(h, GNSS_MSG_EPH)->eph.IODE, 21);
}

// Subframe 3 cannot be used without matching subframes 1 and 2. It is tried first with nothing
// before it and then after subframes of another issue.
TEST(UbloxSfrbx, Subframe3BeforeSubframes1And2IsASubframeError)
{
    ClockAt clock(2023, 9, 19);
    Harness h;
    const Subframes s = subframes(12, sourceEphemeris(20));
    EXPECT_EQ(h.feed(s.sf3), (std::vector<int> { GNSS_MSG_ERROR }));
    // The number in the text is the zero-based satellite index, so 11 means PRN 12.
    EXPECT_EQ(h.out,
        "UBlox::int UBlox::decodeNav(int, uint8_t*, int, gnss_ephemeris_t*, double*):: subframe error: stano "
        "= 11\n");
    EXPECT_TRUE(h.calls.empty());
    // Subframes of another issue before it fail the same way (IODE mismatch).
    const Subframes o = subframes(12, sourceEphemeris(21));
    // The driver still holds the earlier subframe 3 of issue 20, so the two new ones are skips,
    // and the repeated old one then fails on its issue number.
    EXPECT_EQ(h.feed(cat({ o.sf1, o.sf2, s.sf3 })),
        (std::vector<int> { GNSS_MSG_SKIP, GNSS_MSG_SKIP, GNSS_MSG_ERROR }));
    EXPECT_TRUE(h.calls.empty());
}

// Sends the same parameters from two satellites and then a changed set. Every page gives the
// ionosphere result, but the handler hears of the first and the third.
TEST(UbloxSfrbx, IonosphereOnlyWhenItChanges)
{
    ClockAt clock(2023, 9, 19);
    Harness h;
    const int ion1[8] = { 12, 2, -7, 1, 80, 1, -2, 3 };
    // Differs from the first set in one coefficient by one unit, the smallest change the message
    // can express.
    const int ion2[8] = { 13, 2, -7, 1, 80, 1, -2, 3 };
    const auto r = h.feed(cat({ page18(3, ion1), page18(4, ion1), page18(3, ion2) }));
    EXPECT_EQ(r, (std::vector<int> { GNSS_MSG_IONO, GNSS_MSG_IONO, GNSS_MSG_IONO }));
    ASSERT_EQ(count(h, GNSS_MSG_IONO), 2);
    const double* ion = h.calls[0]->ion;
    // The first four coefficients have negative powers of two as their units, the last four
    // positive ones: 80 becomes 80 * 2^11 = 163840 and -2 becomes -2 * 2^16 = -131072.
    EXPECT_EQ(ion[0], 12 * std::ldexp(1, -30));
    EXPECT_EQ(ion[2], -7 * std::ldexp(1, -24));
    EXPECT_EQ(ion[4], 80 * 2048.0);
    EXPECT_EQ(ion[6], -2 * 65536.0);
    EXPECT_EQ(h.calls[1]->ion[0], 13 * std::ldexp(1, -30));
    EXPECT_EQ(h.driver.m_data.ion[0], 13 * std::ldexp(1, -30));
    EXPECT_EQ(h.driver.m_data.leapSeconds, 18);
    // The stored order is constant term, drift, reference time and week. The reference time is
    // 0x90 = 144 units of 4096 s, 589824 s, and the week stays the raw 232.
    EXPECT_EQ(h.driver.m_data.utc[0], 7 * std::ldexp(1, -30));
    EXPECT_EQ(h.driver.m_data.utc[1], -12 * std::ldexp(1, -50));
    EXPECT_EQ(h.driver.m_data.utc[2], 0x90 * 4096.0);
    EXPECT_EQ(h.driver.m_data.utc[3], 232);
}

// Feeds one frame per case to a new driver and compares the result code and both output texts, so
// a silent skip can be told from a reported error.
TEST(UbloxSfrbx, LayoutsSystemsAndSubframeIds)
{
    ClockAt clock(2023, 9, 19);
    const Subframes s = subframes(12, sourceEphemeris(20));
    // Takes a copy of a frame, changes one byte and builds the frame again, so the checksum is
    // right and the changed content reaches the decoder.
    auto withFirstByte = [](std::vector<uint8_t> f, uint8_t b) {
        // Six bytes of sync and header and eight of the message's own header come first. Words are
        // little-endian, so the fourth byte, offset 17, is the highest.
        f[6 + 8 + 3] = b; // high byte of the first word
        return frame(f[2], f[3], std::vector<uint8_t>(f.begin() + 6, f.end() - 2));
    };
    // Subframe ids run from 1 to 5, so 6 must be an error, while 5 is valid but carries nothing
    // this driver reports.
    lnav::Words bad;
    bad.header(6, 100); // subframe id 6
    lnav::Words sf5;
    sf5.header(5, 100);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int result;
        const char* err;
        const char* out;
    };
    // A high byte of 0x8B marks CNAV words, which are passed over silently; 0x1D fits no known
    // layout and is named in the error. Another system or an svId outside 1 to 32 is a skip.
    const Case cases[] = {
        { "CNAV words", withFirstByte(s.sf1, 0x8B), GNSS_MSG_SKIP, "", "" },
        { "unknown layout", withFirstByte(s.sf1, 0x1D), GNSS_MSG_ERROR,
            "UBlox::decodeNav :: Error:: unknonw subframe preamble :: 0x1d\n", "" },
        { "Galileo", sfrbx(12, sf5, 2), GNSS_MSG_SKIP, "", "" },
        { "svId 0", sfrbx(0, sf5), GNSS_MSG_SKIP, "", "" },
        { "svId 33", sfrbx(33, sf5), GNSS_MSG_SKIP, "", "" },
        { "subframe id 6", sfrbx(12, bad), GNSS_MSG_ERROR, "", "" },
        { "subframe 5", sfrbx(12, sf5), GNSS_MSG_SKIP, "", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        EXPECT_EQ(h.feed(c.bytes), (std::vector<int> { c.result }));
        EXPECT_EQ(h.err, c.err);
        EXPECT_EQ(h.out, c.out);
        EXPECT_TRUE(h.calls.empty());
    }
}

// ---------------------------------------------------------------------------
// MGA-GPS
// ---------------------------------------------------------------------------

std::vector<uint8_t> mgaEphemeris(int svId, int iodc, int toe16)
{
    // Writes the fields in message order, signed values as two's complement bytes, and comes to 68
    // bytes, one more than the refused ephemeris of the short-payload test.
    Payload p;
    p.u1(1).u1(0).u1(svId).u1(0).u1(0).u1(2).u1(0).u1(static_cast<uint8_t>(int8_t(-7))); // type .. TGD
    p.u2(iodc).u2(toe16).u1(0).u1(static_cast<uint8_t>(int8_t(-3))); // IODC, toc, reserved, af2
    p.raw(int16_t(-400)).i4(123456); // af1, af0
    p.raw(int16_t(3300)).raw(int16_t(1200)).i4(400000000); // crs, deltan, M0
    // With their units of 2^-33 and 2^-19 these give an eccentricity near 0.00815 and a root of
    // the semi-major axis near 5153.66.
    p.raw(int16_t(-50)).raw(int16_t(60)).u4(70000000u).u4(2702000000u); // cuc, cus, e, sqrtA
    p.u2(toe16).raw(int16_t(-5)).i4(-900000000).raw(int16_t(7)).raw(int16_t(7000)); // toe, cic, OMEGA0, cis,
                                                                                    // crc
    p.i4(650000000).i4(300000000).i4(-20000).raw(int16_t(-100)).zeros(2); // i0, omega, OMEGAdot, idot,
                                                                          // reserved
    return frame(0x13, 0x00, p.b);
}

// This message holds no week number, so the driver must take it from a known receiver time. The
// test tries it without any time, then after an epoch, and then across a week boundary.
TEST(UbloxMga, EphemerisTakesTheWeekOfTheReceiverTime)
{
    ClockAt clock(2023, 9, 19);
    Harness h;
    // Without a receiver time the ephemeris is reported and dropped.
    EXPECT_EQ(h.feed(mgaEphemeris(9, 300, 13500)), (std::vector<int> { GNSS_MSG_SKIP }));
    EXPECT_NE(h.out.find("no GPS time known yet, ephemeris dropped: PRN = 9"), std::string::npos) << h.out;
    EXPECT_TRUE(h.calls.empty());

    // An epoch without measurements is enough to give the driver its week and time.
    h.feed(rawx(kTow, kWeek, {}));
    EXPECT_EQ(h.feed(mgaEphemeris(9, 300, 13500)), (std::vector<int> { GNSS_MSG_EPH }));
    const _gnss_ephemeris& e = last(h, GNSS_MSG_EPH)->eph;
    EXPECT_EQ(e.PRN, 9);
    EXPECT_EQ(e.sat, 8);
    EXPECT_EQ(e.IODC, 300);
    // 300 is 256 + 44, a case where the two issue numbers differ; small values could not show that
    // the high bits are cut off.
    EXPECT_EQ(e.IODE, 44); // low 8 bits of IODC
    EXPECT_EQ(e.sva, 2);
    // 13500 units of 16 s.
    EXPECT_EQ(e.toe, 216000);
    EXPECT_EQ(e.toc, 216000);
    EXPECT_EQ(e.week, kWeek);
    EXPECT_EQ(e.gtoe.time, gpstime2time(kWeek, 216000).time);
    // These digits must be the ones the MGA decoding multiplies by, because the angles below are
    // compared for exact equality.
    const double pi = 3.14159265359;
    EXPECT_EQ(e.tgd, -7 * std::ldexp(1, -31));
    EXPECT_EQ(e.af2, -3 * std::ldexp(1, -55));
    EXPECT_EQ(e.af1, -400 * std::ldexp(1, -43));
    EXPECT_EQ(e.af0, 123456 * std::ldexp(1, -31));
    EXPECT_EQ(e.crs, 3300 * std::ldexp(1, -5));
    EXPECT_EQ(e.deltan, 1200 * std::ldexp(1, -43) * pi);
    EXPECT_EQ(e.M0, 400000000 * std::ldexp(1, -31) * pi);
    EXPECT_EQ(e.cuc, -50 * std::ldexp(1, -29));
    EXPECT_EQ(e.e, 70000000 * std::ldexp(1, -33));
    // Squaring may round differently from the driver's own expression, so this check allows a few
    // units in the last place.
    EXPECT_DOUBLE_EQ(e.A, std::pow(2702000000.0 * std::ldexp(1, -19), 2));
    EXPECT_EQ(e.OMEGA0, -900000000 * std::ldexp(1, -31) * pi);
    EXPECT_EQ(e.crc, 7000 * std::ldexp(1, -5));
    EXPECT_EQ(e.i0, 650000000 * std::ldexp(1, -31) * pi);
    EXPECT_EQ(e.OMEGAdot, -20000 * std::ldexp(1, -43) * pi);
    EXPECT_EQ(e.idot, -100 * std::ldexp(1, -43) * pi);
    EXPECT_EQ(h.driver.m_data.neph, 1);

    // Near the end of the week a toe early in the week belongs to the next week;
    // NAV-TIMEGPS gives the time here.
    Payload t;
    // Time 604000 s with all validity bits set, 800 s before the week ends.
    t.u4(604000000).i4(0).raw(int16_t(kWeek)).u1(18).u1(7).zeros(4);
    h.feed(frame(0x01, 0x20, t.b));
    h.feed(mgaEphemeris(10, 5, 450)); // toe 7200 s
    // Taken in the same week, 7200 s would lie 596800 s in the past. In the next week it lies 8000
    // s ahead, so that week is the nearer one.
    EXPECT_EQ(last(h, GNSS_MSG_EPH)->eph.week, kWeek + 1);
    EXPECT_EQ(last(h, GNSS_MSG_EPH)->eph.IODE, 5);
}

// Sends four messages of one class that differ in their first byte, the type: ionosphere, UTC, an
// ephemeris for satellite 0 and a type that is passed over.
TEST(UbloxMga, IonosphereUtcAndBadSatellite)
{
    ClockAt clock(2023, 9, 19);
    Harness h;
    Payload ion;
    ion.u1(6).u1(0).zeros(2);
    // Each coefficient is one signed byte, hence the cast through int8_t before it is sent.
    for (int v : { 11, -1, -7, 4, 79, -3, 2, -1 })
        ion.u1(static_cast<uint8_t>(int8_t(v)));
    ion.zeros(4);
    Payload utc;
    utc.u1(5).u1(0).zeros(2).i4(-9).i4(12).u1(18).u1(0x90).u1(232).zeros(5); // .. dtLS, tot, WNt
    Payload badSv;
    // Has the full 68 bytes, so it passes the length check and is refused for its satellite
    // number.
    badSv.u1(1).zeros(67);
    const auto r = h.feed(cat({ frame(0x13, 0x00, ion.b), frame(0x13, 0x00, utc.b),
        frame(0x13, 0x00, badSv.b), frame(0x13, 0x00, { 3, 0, 0, 0 }) }));
    // The UTC message returns the ionosphere code too, but the list of handler calls below shows
    // that it is stored without being reported.
    EXPECT_EQ(r, (std::vector<int> { GNSS_MSG_IONO, GNSS_MSG_IONO, GNSS_MSG_ERROR, GNSS_MSG_SKIP }));
    ASSERT_EQ(h.kinds(), (std::vector<gnss_msg_t> { GNSS_MSG_IONO }));
    const double want[8] = { 11 * std::ldexp(1, -30), -1 * std::ldexp(1, -27), -7 * std::ldexp(1, -24),
        4 * std::ldexp(1, -24), 79 * 2048.0, -3 * 16384.0, 2 * 65536.0, -65536.0 };
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(h.calls[0]->ion[i], want[i]) << i;
    EXPECT_EQ(h.driver.m_data.utc[0], -9 * std::ldexp(1, -30));
    EXPECT_EQ(h.driver.m_data.utc[1], 12 * std::ldexp(1, -50));
    EXPECT_EQ(h.driver.m_data.utc[2], 0x90 * 4096.0);
    EXPECT_EQ(h.driver.m_data.utc[3], 232);
    EXPECT_NE(h.out.find(
                  "UBlox::gnss_msg_t UBlox::parseGpsEphem(const uint8_t*):: satellite number error: PRN = 0"),
        std::string::npos)
        << h.out;
}

// ---------------------------------------------------------------------------
// NAV messages
// ---------------------------------------------------------------------------

std::vector<uint8_t> posllh(double tow, double lat, double lon, double h, double hacc, double vacc)
{
    Payload p;
    // Rounding comes before the cast: a product such as degrees * 1e7 can fall just below the
    // whole number, and truncation would lose a unit. Longitude is sent before latitude.
    p.u4(static_cast<uint32_t>(std::lround(tow * 1000))).i4(static_cast<int32_t>(std::lround(lon * 1e7)));
    p.i4(static_cast<int32_t>(std::lround(lat * 1e7))).i4(static_cast<int32_t>(std::lround(h * 1000)));
    // Height above mean sea level is made 40 m lower than the ellipsoidal height, so using the
    // wrong one would show as a 40 m error.
    p.i4(static_cast<int32_t>(std::lround((h - 40) * 1000)));
    p.u4(static_cast<uint32_t>(std::lround(hacc * 1000))).u4(static_cast<uint32_t>(std::lround(vacc * 1000)));
    return frame(0x01, 0x02, p.b);
}

// ECEF of a geodetic position by GeographicLib's CartConvert, m.
bool cartConvert(double lat, double lon, double h, double* xyz)
{
    char cmd[200];
    std::snprintf(cmd, sizeof cmd, "echo '%.9f %.9f %.4f' | CartConvert -p 6", lat, lon, h);
    FILE* f = ::popen(cmd, "r");
    if (!f) return false;
    // Without the tool the pipe yields no numbers, so fewer than three are read and the function
    // returns false.
    const int n = std::fscanf(f, "%lf %lf %lf", &xyz[0], &xyz[1], &xyz[2]);
    ::pclose(f);
    return n == 3;
}

TEST(UbloxNav, PosllhGoesToEcefLatitudeFirst)
{
    ClockAt clock(2023, 9, 19);
    Harness h;
    EXPECT_EQ(h.feed(posllh(kTow, 48.0, 11.0, 520.0, 1.2, 2.0)), (std::vector<int> { GNSS_MSG_POS }));
    ASSERT_EQ(h.kinds(), (std::vector<gnss_msg_t> { GNSS_MSG_POS }));
    const _gps_data& d = h.calls[0]->data;
    EXPECT_TRUE(d.posValid);
    // At 48 N, 11 E both x and y are positive and x is the larger. Swapped angles, 11 N and 48 E,
    // would make y the larger, so these checks catch a mixed-up order without any outside tool.
    EXPECT_GT(d.pos[0], 0);
    EXPECT_GT(d.pos[1], 0);
    EXPECT_GT(d.pos[0], d.pos[1]);
    double want[3];
    ASSERT_TRUE(cartConvert(48.0, 11.0, 520.0, want))
        << "CartConvert (geographiclib-tools) must be installed";
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(d.pos[i], want[i], 1e-3); // 1 mm
    // The first position starts an epoch with the clock's GPS week.
    EXPECT_EQ(d.week, kWeek);
    EXPECT_EQ(d.tow, kTow);
    // The position also becomes the reference time from which the next epoch is judged.
    EXPECT_EQ(h.driver.m_lastTow, kTow);
    // Compares the whole output, so any extra line or changed format fails here.
    EXPECT_EQ(h.out,
        "[POSLLH] tow: 215081.000000, lon: 11.000000, lat: 48.000000, hgt: 520.000000, hmsl: 480.000000, "
        "hacc: "
        "1.200000, vacc: 2.000000 m\n");
}

// First tests the accuracy limit on new drivers, then how far a geodetic position may lie from the
// epoch's time before it starts another.
TEST(UbloxNav, AccuracyGatesAndTheEpochRule)
{
    ClockAt clock(2023, 9, 19);
    struct Case {
        const char* name;
        double hacc, vacc;
        bool accepted;
    };
    // The horizontal accuracy must be below 50 m, with exactly 50 m refused. The vertical accuracy
    // has no say: 80 m passes.
    const Case cases[] = { { "49 m / 80 m", 49.0, 80.0, true }, { "50 m", 50.0, 1.0, false },
        { "49.999 m", 49.999, 1.0, true } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        EXPECT_EQ(
            h.feed(posllh(kTow, 48.0, 11.0, 520.0, c.hacc, c.vacc)), (std::vector<int> { GNSS_MSG_POS }));
        // A refused position still returns the position code; the cleared flag and the missing
        // handler call are what tell it apart.
        EXPECT_EQ(h.driver.m_data.posValid, c.accepted);
        EXPECT_EQ(count(h, GNSS_MSG_POS), c.accepted ? 1 : 0);
    }
    // An LLH position of the epoch's own time is a skip; 0.5 s later is the
    // same epoch, 0.6 s later a new one.
    Harness h;
    h.feed(rawx(kTow, kWeek, {}));
    EXPECT_EQ(h.feed(posllh(kTow, 48.0, 11.0, 520.0, 1, 1)), (std::vector<int> { GNSS_MSG_SKIP }));
    EXPECT_EQ(h.feed(posllh(kTow + 0.5, 48.0, 11.0, 520.0, 1, 1)), (std::vector<int> { GNSS_MSG_POS }));
    // A difference of exactly 0.5 s does not start an epoch, so the position is reported under the
    // old time.
    EXPECT_EQ(h.driver.m_data.tow, kTow);
    EXPECT_EQ(h.feed(posllh(kTow + 0.6, 48.0, 11.0, 520.0, 1, 1)), (std::vector<int> { GNSS_MSG_POS }));
    // kTow + 0.6 has no exact binary form and the driver rebuilds it from milliseconds, so a tiny
    // difference is allowed.
    EXPECT_DOUBLE_EQ(h.driver.m_data.tow, kTow + 0.6);
    EXPECT_DOUBLE_EQ(h.driver.m_lastTow, kTow + 0.6);
}

// Covers the cartesian messages, whose limits differ from the geodetic ones, and the extra digits
// of the high-precision messages with the flag that makes them invalid.
TEST(UbloxNav, EcefMessagesAndHighPrecisionParts)
{
    ClockAt clock(2023, 9, 19);
    Harness h;
    h.feed(rawx(kTow, kWeek, {}));
    Payload ecef;
    // 9999 cm is 99.99 m, just inside the 100 m limit.
    ecef.u4(static_cast<uint32_t>((kTow + 0.5) * 1000)).i4(-355188339).i4(388779299).i4(358695335).u4(9999);
    EXPECT_EQ(h.feed(frame(0x01, 0x01, ecef.b)), (std::vector<int> { GNSS_MSG_POS }));
    EXPECT_EQ(h.driver.m_data.tow, kTow + 0.5); // ECEF: 0.5 s later is a new epoch
    ASSERT_EQ(count(h, GNSS_MSG_POS), 1);
    EXPECT_NEAR(last(h, GNSS_MSG_POS)->data.pos[0], -3551883.39, 1e-9);
    EXPECT_NE(h.out.find(
                  "[POSECEF] tow: 215081.500000, x: -3551883.390000, y: 3887792.990000, z: 3586953.350000, "
                  "acc: 99.990000 m\n[POSECEF] tow: 215081.500000, gps.week: 2280, gps.tow: 215081.500000\n"),
        std::string::npos)
        << h.out;
    // Overwrites the accuracy at offset 16, after the time and three coordinates of four bytes
    // each; everything else in the message stays the same.
    ecef.at<uint32_t>(16, 10000); // 100 m: not accepted
    h.feed(frame(0x01, 0x01, ecef.b));
    EXPECT_EQ(count(h, GNSS_MSG_POS), 1);
    EXPECT_FALSE(h.driver.m_data.posValid);

    // Flag 0 means the extra digits count; flag 1 marks them invalid, and the driver must then
    // report the coarse values unchanged.
    for (int flags : { 0, 1 }) {
        SCOPED_TRACE(::testing::Message() << "flags " << flags);
        Harness g;
        Payload hp;
        hp.u1(0).zeros(3).u4(static_cast<uint32_t>(kTow * 1000)).i4(-355188339).i4(388779299).i4(358695335);
        // The extra parts are in tenths of a millimetre: -45 adds -0.0045 m, and the accuracy of
        // 123 is 0.0123 m. They are signed, so the first one checks the sign.
        hp.u1(static_cast<uint8_t>(int8_t(-45))).u1(12).u1(99).u1(flags).u4(123);
        EXPECT_EQ(g.feed(frame(0x01, 0x13, hp.b)), (std::vector<int> { GNSS_MSG_POS }));
        // The step returns the plain position code, while the handler gets its own kind for
        // high-precision cartesian positions.
        ASSERT_EQ(g.kinds(), (std::vector<gnss_msg_t> { GNSS_MSG_HPPOS }));
        const double* p = g.calls[0]->data.pos;
        EXPECT_NEAR(p[0], -3551883.39 + (flags ? 0 : -0.0045), 1e-9);
        EXPECT_NEAR(p[1], 3887792.99 + (flags ? 0 : 0.0012), 1e-9);
        EXPECT_NEAR(p[2], 3586953.35 + (flags ? 0 : 0.0099), 1e-9);
        EXPECT_NE(g.out.find(", acc: 0.0123 m, flag: " + std::to_string(flags)), std::string::npos) << g.out;

        Harness l;
        Payload ll;
        ll.u1(0).zeros(2).u1(flags).u4(static_cast<uint32_t>(kTow * 1000)).i4(110000000).i4(480000000);
        // The extra digits are 1e-9 degree for the angles, longitude first, and 0.1 mm for the
        // heights: 50, -20 and 5.
        ll.i4(520000).i4(480000).u1(50).u1(static_cast<uint8_t>(int8_t(-20))).u1(5).u1(0).u4(120).u4(500);
        EXPECT_EQ(l.feed(frame(0x01, 0x14, ll.b)), (std::vector<int> { GNSS_MSG_POS }));
        // Unlike the cartesian message, this one is reported as an ordinary position.
        ASSERT_EQ(l.kinds(), (std::vector<gnss_msg_t> { GNSS_MSG_POS }));
        const double lla[3]
            = { 48.0 + (flags ? 0 : -20e-9), 11.0 + (flags ? 0 : 50e-9), 520.0 + (flags ? 0 : 5e-4) };
        double want[3];
        lla2xyz(lla, want);
        // The limit is far below the effect tested: 20e-9 degree of latitude is about 2 mm, so
        // ignoring the extra digits would fail.
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(l.calls[0]->data.pos[i], want[i], 1e-6);
    }
}

TEST(UbloxNav, PositionLinesLeaveTheStreamFormatAlone)
{
    ClockAt clock(2023, 9, 19);
    Harness h;
    h.feed(posllh(kTow, 48.0, 11.0, 520.0, 1.2, 2.0));
    // Format flags belong to the stream and not to its buffer, so they would survive the console
    // capture. A fixed notation or precision left behind would change what later code prints.
    EXPECT_EQ(std::cout.flags() & std::ios::floatfield, std::ios::fmtflags(0));
    EXPECT_EQ(std::cout.precision(), 6);
}

// Puts a Galileo record first and an impossible PRN in the middle, so the two GPS satellites are
// found only if the parser steps over the others.
TEST(UbloxNav, NavSatKeepsGpsAnglesAfterOtherSystems)
{
    ClockAt clock(2023, 9, 19);
    Harness h;
    h.feed(rawx(kTow, kWeek, {}));
    Payload p;
    p.u4(static_cast<uint32_t>(kTow * 1000)).u1(1).u1(4).zeros(2);
    // Appends one 12-byte record to the payload. The header written before announces four, so rec
    // must be called exactly four times before the frame is built.
    auto rec = [&p](int gnssId, int svId, int el, int az) {
        p.u1(gnssId)
            .u1(svId)
            .u1(40)
            .u1(static_cast<uint8_t>(int8_t(el)))
            .raw(int16_t(az))
            .raw(int16_t(0))
            .zeros(4);
    };
    rec(2, 11, 50, 10); // Galileo first
    rec(0, 7, 33, 254);
    rec(0, 33, 5, 5); // no GPS PRN
    rec(0, 26, -3, 294);
    EXPECT_EQ(h.feed(frame(0x01, 0x35, p.b)), (std::vector<int> { GNSS_MSG_SKIP }));
    const gnss_svnav_list& s = h.driver.m_data.svnav;
    ASSERT_EQ(s.count, 2);
    EXPECT_EQ(s.data[0].prn, 7);
    // The zero-based index of PRN 7.
    EXPECT_EQ(s.data[0].sat, 6);
    EXPECT_EQ(s.data[0].el, 33);
    EXPECT_EQ(s.data[0].az, 254);
    EXPECT_FALSE(isvalid(s.data[0].x));
    EXPECT_EQ(s.data[1].prn, 26);
    // Elevation is a signed byte; read as unsigned, -3 would become 253.
    EXPECT_EQ(s.data[1].el, -3);
    // A second NAV-SAT updates the same entries.
    h.feed(frame(0x01, 0x35, p.b));
    // Entries are matched by satellite, so repeating the message must not make the list grow.
    EXPECT_EQ(h.driver.m_data.svnav.count, 2);
}

// Sends the same time first without and then with its validity bits. The driver starts with week
// -1, so an unwanted update would be visible.
TEST(UbloxNav, TimeGpsOnlyWhenValid)
{
    Harness h;
    Payload t;
    t.u4(215081500).i4(250000).raw(int16_t(kWeek)).u1(18).u1(0).zeros(4);
    h.feed(frame(0x01, 0x20, t.b));
    EXPECT_EQ(h.driver.m_data.week, -1);
    // Offset 11 is the validity byte, after time (4), fraction (4), week (2) and leap seconds (1).
    t.at<uint8_t>(11, 7);
    EXPECT_EQ(h.feed(frame(0x01, 0x20, t.b)), (std::vector<int> { GNSS_MSG_SKIP }));
    EXPECT_EQ(h.driver.m_data.week, kWeek);
    EXPECT_EQ(h.driver.m_data.leapSeconds, 18);
    // The fraction is in nanoseconds: 215081.5 s + 250000 ns = 215081.50025 s.
    EXPECT_NEAR(h.driver.m_data.tow, 215081.50025, 1e-9);
    // Time alone updates the driver's state and calls no handler.
    EXPECT_TRUE(h.calls.empty());

    // ACK-NAK then ACK-ACK.
    h.feed(frame(0x05, 0x00, { 0x06, 0x8A }));
    // The payload names the class and id of the message being answered. The driver keeps those of
    // the latest answer, and m_ack tells acceptance from refusal.
    EXPECT_FALSE(h.driver.m_ack);
    EXPECT_EQ(h.driver.m_ackClass, 0x06);
    h.feed(frame(0x05, 0x01, { 0x06, 0x04 }));
    EXPECT_TRUE(h.driver.m_ack);
    EXPECT_EQ(h.driver.m_ackId, 0x04);
}

} // namespace
