// NovAtel binary driver: framing, frame checks, log decoders, tracking status,
// interleaved GSV and the epoch-complete rule, on streams made by the test
// encoder (support/novatel_encoder.h).
#include "drivers/novatel/novatel_support.h"

#include "gnss/frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

using namespace kerlon::test;
namespace nov = kerlon::test::novatel;

namespace {

constexpr int W = kWeek2005;
// Six whole days into the GPS week: 6 * 86400 = 518400. Tests add 0.25 to 2 seconds to it to make
// later epochs.
constexpr double T = 518400.0; // Saturday 00:00 of week 1316

// Google Test builds a fresh fixture for each test, so the driver's data, its log bits and the
// recorded calls start empty. Member order matters: the clock is set before the driver exists and
// put back after it is gone, and d refers into h, so it must stay below h.
class NovatelDriver : public ::testing::Test {
protected:
    ClockAt clock { 2005, 4, 2 };
    DriverHarness h;
    Novatel& d = h.driver;
};

// Joins frames and text into one stream, so that a single feed() carries the driver across the
// boundaries between them. Separate feed() calls also continue the same driver, since only the
// stream is replaced.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Takes the length from the string, so no terminating zero byte reaches the driver.
std::vector<uint8_t> bytesOf(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// The time in seconds goes into the frame header, from which the driver takes the epoch; the body
// holds only the observations.
std::vector<uint8_t> rangeFrame(double tow, const std::vector<nov::RangeObs>& obs)
{
    return nov::frame(nov::RANGE, W, tow, nov::rangeBody(obs));
}

std::vector<uint8_t> satFrame(double tow, const std::vector<nov::SatXYZ>& sats)
{
    return nov::frame(nov::SATXYZ2, W, tow, nov::satxyz2Body(sats));
}

// Position and clock differ for each PRN, so a record stored under the wrong satellite shows up:
// sat(12) has x = 20000012 and clock 24.5. The ionosphere and troposphere delays, 3.25 and 2.5,
// are the same for all of them. The values are exact in binary, which lets the tests compare with
// EXPECT_EQ.
nov::SatXYZ sat(int prn)
{
    return { prn, 2.0e7 + prn, -1.0e7 - prn, 1.5e7 + prn, 12.5 + prn, 3.25, 2.5 };
}

// Searches by PRN, so the tests do not depend on the order in which the driver fills its list. The
// pointer leads into the driver's own data and shows whatever a later feed() writes there; it is
// null when the PRN is not among the first count entries.
const gnss_obs_t* obsOf(const _gps_data& data, int prn)
{
    for (int i = 0; i < data.obs.count; ++i)
        if (data.obs.data[i].prn == prn) return &data.obs.data[i];
    return nullptr;
}

// Same search in the satellite list. A null result is also how tests check that a satellite was
// dropped by a restart or by the size limit.
const gnss_svnav_t* svOf(const _gps_data& data, int prn)
{
    for (int i = 0; i < data.svnav.count; ++i)
        if (data.svnav.data[i].prn == prn) return &data.svnav.data[i];
    return nullptr;
}

// ---------------------------------------------------------------------------
// CRC, tracking status, signal selection
// ---------------------------------------------------------------------------

TEST(NovatelCrc, MatchesTheEncodersTableDrivenCrcAndKnownValue)
{
    // Reflected CRC-32 with initial value 0 and no final inversion of "123456789":
    // the standard CRC-32 check value cbf43926 is defined with both inversions.
    const std::string s = "123456789";
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    EXPECT_EQ(novatelCrc32(p, 9), 0x2DFD2D88u);
    // With no bytes the result is the initial value, which is 0 here because neither inversion is
    // applied.
    EXPECT_EQ(novatelCrc32(p, 0), 0u);
    std::vector<uint8_t> noise(4096);
    // A linear congruential generator with a fixed seed: the same bytes in every run, so a
    // mismatch can be repeated. Unsigned arithmetic wraps by definition. Bits 16 to 23 are used
    // because the low bits of such a generator repeat after short periods.
    uint32_t x = 12345;
    for (auto& b : noise) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    // A single byte, the 28 bytes of a binary header, and two longer runs up to the whole buffer.
    for (unsigned n : { 1u, 28u, 1000u, 4096u })
        EXPECT_EQ(novatelCrc32(noise.data(), n), nov::crc32(noise.data(), n)) << n;
}

TEST(NovatelTrackingStatus, SystemsAndSignalTypes)
{
    // The inputs are the two fields packed into the status word. Expected are the system's bit,
    // the signal code, the frequency index and, in kept, the slot for the measurement, or -1 when
    // the signal is not used.
    struct Case {
        int system, type;
        int mask, code, freq, kept;
    };
    // Each row that is kept has a slot equal to its frequency index, either 0 or 1. The index
    // alone does not decide: GPS types 0 and 5 both have index 0, yet only type 0 gets the slot.
    // Signals with index 2 or 5 have no slot.
    const Case cases[] = {
        { 0, 0, 1, 1, 0, 0 }, // GPS L1 C/A
        { 0, 9, 1, 20, 1, 1 }, // GPS L2 P(Y)
        { 0, 5, 1, 2, 0, -1 }, // dropped
        { 0, 17, 1, 18, 1, -1 }, // GPS L2C dropped
        { 0, 14, 1, 25, 2, -1 }, // L5: third frequency
        { 0, 3, 1, 0, -1, -1 }, // unlisted type
        { 1, 0, 4, 1, 0, 0 }, // GLONASS L1
        { 1, 1, 4, 14, 1, -1 },
        { 1, 5, 4, 19, 1, 1 },
        { 2, 0, 2, 1, 0, 0 }, // SBAS
        { 2, 6, 2, 24, 2, -1 },
        { 3, 1, 8, 11, 0, -1 }, // Galileo
        { 3, 2, 8, 1, 0, 0 },
        { 3, 12, 8, 25, 2, -1 },
        { 3, 17, 8, 28, 1, 1 },
        { 3, 20, 8, 38, 5, -1 },
        { 4, 0, 32, 47, 0, 0 }, // BeiDou
        { 4, 4, 32, 47, 0, 0 },
        { 4, 1, 32, 27, 1, 1 },
        { 4, 5, 32, 27, 1, 1 },
        { 5, 9, 16, 20, 1, 1 }, // QZSS as GPS
        { 5, 17, 16, 18, 1, 1 }, // only GPS L2C is dropped by code 18
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "system " << c.system << " type " << c.type);
        // Phase lock is set and code lock clear, so that swapping the two bits would fail the
        // checks below. Bit 28 is not among the arguments given to the encoder, so it is added by
        // hand; the parser returns it as phaseFlag.
        const uint32_t word = nov::trackingStatus(c.system, c.type, true, false, true, 12) | (1u << 28);
        tracking_status s = parseTrackingStatus(word);
        EXPECT_EQ(s.trackingState, 12);
        EXPECT_EQ(s.phaseLock, 1);
        EXPECT_EQ(s.codeLock, 0);
        EXPECT_EQ(s.parityKnown, 1);
        EXPECT_EQ(s.phaseFlag, 1);
        EXPECT_EQ(s.satelliteSystem, c.system);
        EXPECT_EQ(s.signalType, c.type);
        EXPECT_EQ(s.systemMask, c.mask);
        EXPECT_EQ(s.signalCode, c.code);
        EXPECT_EQ(s.frequencyIndex, c.freq);
        // Works on the parsed struct, not on the status word, so it must come after
        // parseTrackingStatus has filled in the system, code and frequency.
        EXPECT_EQ(checkPriorityAndGetFrequencyPosition(&s), c.kept);
    }
}

TEST(NovatelTrackingStatus, UnknownSystemsArePrintedOnceAndHaveNoFrequency)
{
    // Both systems run through the same steps: the line for 6 must not keep the one for 7 from
    // being printed.
    for (int system : { 6, 7 }) {
        // A receiver tracking the system sends it in every record: one line a run.
        ::testing::internal::CaptureStderr();
        tracking_status s = parseTrackingStatus(nov::trackingStatus(system, 0));
        // The second record differs in signal type, yet must add no line: the notice goes by
        // system, not by record or signal.
        parseTrackingStatus(nov::trackingStatus(system, 1));
        const std::string err = ::testing::internal::GetCapturedStderr();
        // An exact comparison, so a second line from the second parse would fail here.
        EXPECT_EQ(err, "Novatel::parseRange::parseTrackingStatus:: unknown system (" + std::to_string(system) + ")\n");
        EXPECT_EQ(s.frequencyIndex, -1);
        EXPECT_EQ(checkPriorityAndGetFrequencyPosition(&s), -1);
    }
}

// ---------------------------------------------------------------------------
// RANGE
// ---------------------------------------------------------------------------

TEST_F(NovatelDriver, RangeKeepsGpsL1CaAndL2PWithLockRules)
{
    // PRN 7 loses one measurement on each frequency. On L1 the code lock is clear, so the
    // pseudorange must be dropped and the phase kept; on L2 the phase lock is clear, so it is the
    // other way round.
    auto noCode = nov::RangeObs::gps(7, 0, 21000000.125, -1000.5);
    noCode.status = nov::trackingStatus(0, 0, true, false);
    auto noPhase = nov::RangeObs::gps(7, 9, 21000010.25, -800.75);
    noPhase.status = nov::trackingStatus(0, 9, false, true);
    // The three foreign records use signal types that the priority check does keep for their
    // systems, so it is the system that excludes them here. They share PRN 3 and carry the value
    // 1: if one got through, it would replace the GPS measurement checked below.
    auto galileo = nov::RangeObs::gps(3, 2, 1, 1);
    galileo.status = nov::trackingStatus(3, 2);
    auto glonass = nov::RangeObs::gps(3, 0, 1, 1);
    glonass.status = nov::trackingStatus(1, 0);
    auto beidou = nov::RangeObs::gps(3, 0, 1, 1);
    beidou.status = nov::trackingStatus(4, 0);
    const std::vector<nov::RangeObs> obs = {
        nov::RangeObs::gps(3, 0, 22000000.5, -123456.25, 47.5f),
        nov::RangeObs::gps(3, 9, 22000004.75, -96200.5, 40.25f),
        nov::RangeObs::gps(3, 17, 9, 9), // L2C: dropped
        nov::RangeObs::gps(3, 5, 9, 9), // dropped
        noCode,
        noPhase,
        galileo,
        glonass,
        beidou,
    };
    const auto r = h.feed(rangeFrame(T, obs));
    EXPECT_EQ(nonzero(r), std::vector<int> { GNSS_MSG_OBS });
    ASSERT_EQ(h.kinds(), std::vector<gnss_msg_t> { GNSS_MSG_OBS });
    // Nine records give two entries, because the count is of satellites: the L1 and L2 records of
    // one PRN share an entry as sig[0] and sig[1].
    EXPECT_EQ(h.calls[0].obsCount, 2);
    EXPECT_EQ(d.m_data.obs.week, W);
    EXPECT_EQ(d.m_data.obs.tow, T);
    // The bit stays set because the satellite positions have not come, so no epoch has been
    // completed and nothing cleared it.
    EXPECT_EQ(d.m_receivedLogs, NOVATEL_LOG_RANGE);

    const gnss_obs_t* o3 = obsOf(d.m_data, 3);
    ASSERT_TRUE(o3);
    // The satellite index is the PRN less one.
    EXPECT_EQ(o3->sat, 2);
    EXPECT_EQ(o3->sat2, -1);
    // Halves and quarters are exact in double and, at this size of C/N0, in float too, so the
    // checks need no tolerance.
    EXPECT_EQ(o3->sig[0].P, 22000000.5);
    EXPECT_EQ(o3->sig[0].L, -123456.25); // the accumulated Doppler sign is kept
    EXPECT_EQ(o3->sig[0].cn0, 47.5);
    EXPECT_EQ(o3->sig[1].P, 22000004.75);
    EXPECT_EQ(o3->sig[1].L, -96200.5);
    EXPECT_EQ(o3->sig[1].cn0, 40.25);

    const gnss_obs_t* o7 = obsOf(d.m_data, 7);
    ASSERT_TRUE(o7);
    EXPECT_FALSE(isvalid(o7->sig[0].P)); // code lock clear
    // Losing the code lock does not cost the phase: each lock bit governs its own measurement.
    EXPECT_EQ(o7->sig[0].L, -1000.5);
    EXPECT_EQ(o7->sig[1].P, 21000010.25);
    EXPECT_FALSE(isvalid(o7->sig[1].L)); // phase lock clear
}

TEST_F(NovatelDriver, RangeWithZeroObservationsEmptiesTheListAndStillReports)
{
    // A whole epoch (its satellite positions came), then the empty one.
    h.feed(cat({ rangeFrame(T, { nov::RangeObs::gps(5, 0, 2e7, 1) }), satFrame(T, { sat(5) }) }));
    // Makes sure there is something to empty; otherwise the checks on the empty epoch would pass
    // without proving anything.
    ASSERT_EQ(d.m_data.obs.count, 1);
    h.calls.clear();
    ::testing::internal::CaptureStdout();
    // An empty RANGE is still an epoch: it yields the same step result and the same handler call
    // as a full one, with a count of 0.
    const auto r = h.feed(rangeFrame(T + 1, {}));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "    Novatel::gnss_msg_t Novatel::parseRange(uint8_t*):: num. of observations = 0\n");
    EXPECT_EQ(nonzero(r), std::vector<int> { GNSS_MSG_OBS });
    ASSERT_EQ(h.calls.size(), 1u);
    EXPECT_EQ(h.calls[0].kind, GNSS_MSG_OBS);
    EXPECT_EQ(h.calls[0].obsCount, 0);
    // The entry itself is reset, not just the count, so a reader that looks past the count does
    // not find PRN 5 of the epoch before.
    EXPECT_EQ(d.m_data.obs.data[0].prn, -1);
}

TEST_F(NovatelDriver, RangeSatelliteNumbersOutsideOneTo32AreDropped)
{
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The good satellite stands between the two bad ones, so a bad number must neither end the
    // loop over the records nor spoil what was stored before it.
    h.feed(rangeFrame(T,
        { nov::RangeObs::gps(0, 0, 1, 1), nov::RangeObs::gps(1, 0, 2.0e7, 5),
            nov::RangeObs::gps(33, 0, 2.1e7, 6) }));
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The error text is split: the method and the system go to standard output, the PRN to
    // standard error. That is why both streams are captured.
    EXPECT_NE(out.find("Novatel::gnss_msg_t Novatel::parseRange(uint8_t*):: satellite number error: sys = 1"),
        std::string::npos);
    EXPECT_NE(err.find(", prn=0\n"), std::string::npos);
    EXPECT_NE(err.find(", prn=33\n"), std::string::npos);
    // PRN 33 must not overwrite PRN 1 (its satellite index would be 0).
    ASSERT_EQ(d.m_data.obs.count, 1);
    EXPECT_EQ(d.m_data.obs.data[0].prn, 1);
    EXPECT_EQ(d.m_data.obs.data[0].sig[0].P, 2.0e7);
}

// ---------------------------------------------------------------------------
// Framing
// ---------------------------------------------------------------------------

TEST_F(NovatelDriver, MessageLengthLimit)
{
    // 16351 body bytes: 16379 with the header, the largest frame accepted.
    const auto big = nov::frame(4242, W, T, std::vector<uint8_t>(16351, 0x5A));
    // The ID has no decoder, so the frame is read to its end and then skipped. The single result
    // comes with the very last byte, which shows that the full length was taken in.
    auto r = h.feed(big);
    EXPECT_EQ(nonzero(r), std::vector<int> { GNSS_MSG_SKIP });
    EXPECT_EQ(r.back(), GNSS_MSG_SKIP);

    // 16352: refused at the tenth byte; the next frame decodes.
    ::testing::internal::CaptureStderr();
    // One byte more gives 16352 + 28 = 16380, which is already too long. The '$' comes from the
    // week in the header: 1316 is 0x0524, and its low byte 0x24 is that character. The zero body
    // holds neither sync bytes nor another '$'.
    const auto tooBig = nov::frame(4242, W, T, std::vector<uint8_t>(16352, 0x00));
    r = h.feed(cat({ tooBig, rangeFrame(T, { nov::RangeObs::gps(9, 0, 2e7, 1) }) }));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // feed() returns one result per byte, so index 9 is the tenth byte, the second one of the
    // header's length field. The frame is refused there, before its body is stored.
    EXPECT_EQ(r[9], GNSS_MSG_ERROR);
    // rfind with position 0 tests for a prefix: more error text may follow from the bytes that are
    // hunted through afterwards.
    EXPECT_EQ(err.rfind(" Novatel::input::ERROR 16380 exceed the max .msg length(16380); Increase internal buffer size\n", 0),
        0u);
    // The rest of the refused frame is hunted through (week 1316 holds a '$',
    // which costs one failed NMEA sentence); the next frame decodes.
    EXPECT_EQ(nonzero(r).back(), GNSS_MSG_OBS);
    ASSERT_EQ(h.kinds(), std::vector<gnss_msg_t> { GNSS_MSG_OBS });
    EXPECT_EQ(d.m_data.obs.data[0].prn, 9);
}

TEST_F(NovatelDriver, BadCrcFrameIsDroppedAndTheNextOneDecodes)
{
    nov::Header hd;
    hd.id = nov::RANGE;
    hd.week = W;
    // The header counts milliseconds: 518400 s becomes 518400000, which fits in 32 bits.
    hd.ms = static_cast<uint32_t>(T * 1000);
    // The last argument spoils the frame's CRC while header and body stay valid, so the CRC check
    // alone can reject the frame.
    const auto bad = nov::frame(hd, nov::rangeBody({ nov::RangeObs::gps(4, 0, 2e7, 1) }), 0x00010000u);
    ::testing::internal::CaptureStderr();
    const auto r = h.feed(cat({ bad, rangeFrame(T, { nov::RangeObs::gps(6, 0, 2.2e7, 1) }) }));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(nonzero(r), (std::vector<int> { GNSS_MSG_ERROR, GNSS_MSG_OBS }));
    // Here len is the body alone: 4 bytes of count and one record of 44. The length errors of the
    // decoders print a len that includes the 28 header bytes.
    EXPECT_EQ(err.rfind("Novatel:parse: CRC Error: id = 43, len = 48, [0x", 0), 0u) << err;
    // The two frames hold different PRNs, so a call for the bad frame would show both in the
    // number of calls and in the PRN.
    ASSERT_EQ(h.calls.size(), 1u);
    ASSERT_EQ(d.m_data.obs.count, 1);
    EXPECT_EQ(d.m_data.obs.data[0].prn, 6);
}

TEST_F(NovatelDriver, ResponseAndWeekZeroFramesYieldNothingAndTheNextDecodes)
{
    nov::Header resp;
    resp.id = nov::RANGE;
    resp.week = W;
    resp.ms = 1000;
    // This bit in the message type marks a response to a command, which carries the ID of the log
    // but not its data.
    resp.messageType = 0x80;
    // Copied from the response and then made an ordinary log again, so that week 0 is all that
    // sets it apart from a frame that decodes.
    nov::Header week0 = resp;
    week0.messageType = 0;
    week0.week = 0;
    const auto body = nov::rangeBody({ nov::RangeObs::gps(4, 0, 2e7, 1) });
    // The first two frames have a body that would decode as PRN 4, so a missed check would show as
    // an extra handler call. The third has two bytes of text where a RANGE body would be. Together
    // the three cost a single error result.
    const auto r = h.feed(cat({ nov::frame(resp, body), nov::frame(week0, body), nov::frame(resp, { 'O', 'K' }),
        rangeFrame(T, { nov::RangeObs::gps(8, 0, 2.3e7, 1) }) }));
    EXPECT_EQ(nonzero(r), (std::vector<int> { GNSS_MSG_ERROR, GNSS_MSG_OBS }));
    ASSERT_EQ(h.calls.size(), 1u);
    EXPECT_EQ(d.m_data.obs.data[0].prn, 8);
    EXPECT_EQ(d.m_data.tow, T); // the response frames did not set the epoch time
}

TEST_F(NovatelDriver, HuntingResultsAndUnknownLogs)
{
    // The stream ends on the first two sync bytes. A frame that has only begun gives no result, so
    // the list ends with the skip of log 999.
    const auto r = h.feed(cat({ bytesOf("xx#y"), nov::frame(999, W, T, { 1, 2, 3 }), { 0xAA, 0x44 } }));
    EXPECT_EQ(nonzero(r), (std::vector<int> { GNSS_MSG_ERROR, GNSS_MSG_SKIP }));
    EXPECT_EQ(r[2], GNSS_MSG_ERROR); // '#'
    EXPECT_TRUE(h.calls.empty());
}

TEST_F(NovatelDriver, NmeaSentenceBetweenFramesThenBinaryResumes)
{
    // With GPGSV also required, the epoch-complete call at the end depends on the sentence having
    // been counted between the two frames.
    d.m_requiredLogs = NOVATEL_LOG_RANGE | NOVATEL_LOG_SATXYZ2 | NOVATEL_LOG_GPGSV;
    nov::LogWriter w;
    w.range(W, T, { nov::RangeObs::gps(12, 0, 2e7, 1) });
    w.gsv({ { 12, 45, 270, 44 } });
    w.satxyz2(W, T, { sat(12) });
    const auto r = h.feed(w.bytes());
    // Step results and handler calls are not the same list. The GSV sentence gives a result but no
    // call, and the epoch-complete call comes within the step that returns GNSS_MSG_SVPOS, so it
    // never shows as a result.
    EXPECT_EQ(nonzero(r), (std::vector<int> { GNSS_MSG_OBS, GNSS_MSG_NMEA, GNSS_MSG_SVPOS }));
    EXPECT_EQ(h.kinds(), (std::vector<gnss_msg_t> { GNSS_MSG_OBS, GNSS_MSG_SVPOS, GNSS_MSG_EPOCH }));
    const gnss_svnav_t* s = svOf(d.m_data, 12);
    ASSERT_TRUE(s);
    // The writer takes elevation before azimuth: 45 and 270 in the sentence end up as el and az.
    // The angles survive the SATXYZ2 frame that follows at the same time.
    EXPECT_EQ(s->az, 270.0);
    EXPECT_EQ(s->el, 45.0);
    EXPECT_EQ(s->x, sat(12).x);
    EXPECT_FALSE(d.m_nmeaMode);
}

// Text after a '$' that cannot be a sentence goes back to the frame hunt, so
// the frame behind it is found; a sentence ended by LF alone still parses.
TEST_F(NovatelDriver, WhatIsNoSentenceGoesBackToTheFrameHunt)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> before; // bytes ahead of the frame
        std::vector<int> results; // step results other than 0
    };
    const std::string gsv = "$GPGSV,1,1,01,05,10,100,30*";
    // The checksum is the XOR of the characters between '$' and '*'. The loop starts behind the
    // '$' and stops before the last character, so the text must end with '*'. For the GSV sentence
    // above this gives 4E.
    const auto withChecksum = [](std::string t) {
        int x = 0;
        for (size_t i = 1; i + 1 < t.size(); ++i)
            x ^= static_cast<unsigned char>(t[i]);
        // Two hexadecimal digits and the terminating zero; the XOR of ASCII characters fits in two
        // digits.
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", x);
        return t + hex;
    };
    // Text that is given back passes through the hunt again as if it had just arrived. So a '#' in
    // it gives the same error result as a '#' outside a sentence, while the other texts leave no
    // trace.
    const Case cases[] = {
        { "binary byte after the text", cat({ bytesOf("$GPG"), { 0x01 } }), { GNSS_MSG_OBS } },
        { "sync right after the '$'", bytesOf("$"), { GNSS_MSG_OBS } },
        { "CR not followed by LF", bytesOf("$GPGGA,1\rx"), { GNSS_MSG_OBS } },
        { "line feed too early", bytesOf("$G\n"), { GNSS_MSG_OBS } },
        { "text longer than a sentence", bytesOf("$" + std::string(300, 'a')), { GNSS_MSG_OBS } },
        { "'#' in the text given back", cat({ bytesOf("$GP#"), { 0x02 } }), { GNSS_MSG_ERROR, GNSS_MSG_OBS } },
        { "sentence ended by LF alone", bytesOf(withChecksum(gsv) + "\n"), { GNSS_MSG_NMEA, GNSS_MSG_OBS } },
        { "sentence of a kind not decoded", bytesOf(withChecksum("$GPVTG,,T,,M,0.0,N,0.0,K,N*") + "\r\n"),
            { GNSS_MSG_OBS } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A driver for each case, so that a sentence mode or buffered text left over from one case
        // cannot help or harm the next.
        DriverHarness fresh;
        // The frame follows without a gap. If even its first sync byte were lost with the text, it
        // would not be found and the OBS result would be missing.
        const auto r = fresh.feed(cat({ c.before, rangeFrame(T, { nov::RangeObs::gps(5, 0, 2e7, 1) }) }));
        EXPECT_EQ(nonzero(r), c.results);
        EXPECT_EQ(fresh.kinds(), std::vector<gnss_msg_t> { GNSS_MSG_OBS });
        EXPECT_FALSE(fresh.driver.m_nmeaMode);
    }
}

TEST_F(NovatelDriver, FailedNmeaSentenceIsAnErrorAndFramingResumes)
{
    ::testing::internal::CaptureStderr();
    // The sentence is well formed and its checksum would be 4E, so the 00 is what makes it fail.
    const auto r = h.feed(cat({ bytesOf("$GPGSV,1,1,01,05,10,100,30*00\r\n"),
        rangeFrame(T, { nov::RangeObs::gps(5, 0, 2e7, 1) }) }));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(nonzero(r), (std::vector<int> { GNSS_MSG_ERROR, GNSS_MSG_OBS }));
}

// ---------------------------------------------------------------------------
// Satellite list, GSV and the epoch-complete rule
// ---------------------------------------------------------------------------

TEST_F(NovatelDriver, SatelliteListRestartsOnANewTimeAndKeepsGsvAnglesOfTheSameTime)
{
    // GSV sentences carry no time. The driver files them under the time of the last frame, which
    // is why the RANGE frame goes first and gives them the time T.
    nov::LogWriter w;
    w.range(W, T, { nov::RangeObs::gps(2, 0, 2e7, 1) });
    w.gsv({ { 2, 30, 120, 40 }, { 40, 10, 10, 30 } }); // PRN 40 is outside 1..32: skipped
    w.satxyz2(W, T, { sat(2), sat(6) });
    h.feed(w.bytes());
    ASSERT_EQ(d.m_data.svnav.count, 2);
    EXPECT_EQ(d.m_data.svnav.tow, T);
    EXPECT_EQ(d.m_data.svnav.week, W);
    const gnss_svnav_t* s2 = svOf(d.m_data, 2);
    ASSERT_TRUE(s2);
    EXPECT_EQ(s2->az, 120.0);
    EXPECT_EQ(s2->el, 30.0);
    EXPECT_EQ(s2->clk, sat(2).clk);
    EXPECT_EQ(s2->iono, 3.25);
    EXPECT_EQ(s2->trop, 2.5);
    const gnss_svnav_t* s6 = svOf(d.m_data, 6);
    ASSERT_TRUE(s6);
    // PRN 6 was not in the GSV set, so its angles are marked invalid rather than left at zero,
    // which would be a real direction.
    EXPECT_FALSE(isvalid(s6->az));

    // One second later the list starts again: PRN 2 disappears, and PRN 6 gets no angles, because
    // no GSV set has come for the new time.
    h.feed(satFrame(T + 1, { sat(6) }));
    EXPECT_EQ(d.m_data.svnav.count, 1);
    EXPECT_EQ(d.m_data.svnav.tow, T + 1);
    EXPECT_FALSE(svOf(d.m_data, 2));
    EXPECT_FALSE(isvalid(d.m_data.svnav.data[0].az));
}

TEST_F(NovatelDriver, GsvSetFillsTheSatelliteListToAtMost31Entries)
{
    std::vector<nov::SatXYZ> sats;
    for (int prn = 1; prn <= 25; ++prn)
        sats.push_back(sat(prn));
    h.feed(satFrame(T, sats));
    ASSERT_EQ(d.m_data.svnav.count, 25);
    std::vector<nov::GsvSat> gsv;
    // Seven more numbers would make 25 + 7 = 32 entries. The list stops at 31, so PRN 32, the last
    // in the set, is the one left out.
    for (int prn = 26; prn <= 32; ++prn)
        gsv.push_back({ prn, 20, prn * 10, 35 });
    for (int prn = 120; prn <= 124; ++prn) // SBAS numbers: skipped
        gsv.push_back({ prn, 20, 0, 35 });
    ASSERT_EQ(gsv.size(), 12u);
    nov::LogWriter w;
    w.gsv(gsv);
    const auto r = h.feed(w.bytes());
    // Twelve satellites at four to a sentence take three sentences. The first two give no result.
    EXPECT_EQ(nonzero(r), (std::vector<int> { GNSS_MSG_NMEA })); // the set's last sentence
    EXPECT_EQ(d.m_data.svnav.count, 31);
    // The azimuth was set to ten times the PRN, so 310 shows that the last entry taken in got its
    // own angles.
    EXPECT_EQ(svOf(d.m_data, 31)->az, 310.0);
    EXPECT_FALSE(svOf(d.m_data, 32));
    EXPECT_EQ(d.m_receivedLogs & NOVATEL_LOG_GPGSV, NOVATEL_LOG_GPGSV);
    EXPECT_EQ(d.m_receivedLogs & NOVATEL_LOG_SATXYZ2, NOVATEL_LOG_SATXYZ2); // same time: no restart
}

TEST_F(NovatelDriver, HandlerOrderOfOneEpoch)
{
    nov::LogWriter w;
    // The position comes first and has its own call, but it takes no part in completing the epoch,
    // which still waits for RANGE and SATXYZ2.
    w.bestpos(W, T, { 36.1, 140.1, 50.0, 40.0f });
    w.range(W, T, { nov::RangeObs::gps(2, 0, 2e7, 1) });
    w.satxyz2(W, T, { sat(2) });
    const auto r = h.feed(w.bytes());
    EXPECT_EQ(nonzero(r), (std::vector<int> { GNSS_MSG_POS, GNSS_MSG_OBS, GNSS_MSG_SVPOS }));
    EXPECT_EQ(h.kinds(), (std::vector<gnss_msg_t> { GNSS_MSG_POS, GNSS_MSG_OBS, GNSS_MSG_SVPOS, GNSS_MSG_EPOCH }));
    EXPECT_EQ(h.calls.back().obsCount, 1);
    EXPECT_EQ(h.calls.back().svCount, 1);
    // The epoch-complete call clears the bits, so each epoch has to collect its logs anew.
    EXPECT_EQ(d.m_receivedLogs, 0);
}

TEST_F(NovatelDriver, ANewerRangeWithdrawsTheSatellitePositionsUntilTheirEpochArrives)
{
    // Completes one epoch, so that the steps below start with no bits set but with the
    // observations of T still stored.
    h.feed(cat({ rangeFrame(T, { nov::RangeObs::gps(2, 0, 2e7, 1) }), satFrame(T, { sat(2) }) }));
    ASSERT_EQ(h.kinds().back(), GNSS_MSG_EPOCH);
    h.calls.clear();

    h.feed(satFrame(T + 1, { sat(2) })); // positions first: RANGE bit withdrawn (t + 1 > obs t + 0.5)
    EXPECT_EQ(d.m_receivedLogs, NOVATEL_LOG_SATXYZ2);
    h.feed(rangeFrame(T + 2, { nov::RangeObs::gps(2, 0, 2e7, 1) })); // RANGE of t + 2 withdraws SATXYZ2 of t + 1
    EXPECT_EQ(d.m_receivedLogs, NOVATEL_LOG_RANGE);
    EXPECT_EQ(h.kinds(), (std::vector<gnss_msg_t> { GNSS_MSG_SVPOS, GNSS_MSG_OBS }));
    // Now both logs belong to T + 2, and the epoch completes at once, without a second RANGE.
    h.feed(satFrame(T + 2, { sat(2) }));
    EXPECT_EQ(h.kinds(), (std::vector<gnss_msg_t> { GNSS_MSG_SVPOS, GNSS_MSG_OBS, GNSS_MSG_SVPOS, GNSS_MSG_EPOCH }));
    EXPECT_EQ(h.calls.back().tow, T + 2);
}

TEST_F(NovatelDriver, RequiredLogs27NeedAnEphemerisAndIonutcSinceTheLastEpoch)
{
    // 27 is 1 + 2 + 8 + 16: four bits, one for each of the four kinds of log fed below.
    d.m_requiredLogs = 27;
    _gnss_ephemeris e {};
    e.PRN = 2;
    e.week = W;
    e.toe = e.toc = T;
    e.A = 26560000.0;
    e.ura = 2.0;
    nov::LogWriter w;
    w.range(W, T, { nov::RangeObs::gps(2, 0, 2e7, 1) }).satxyz2(W, T, { sat(2) });
    h.feed(w.bytes());
    // Observations and positions of one time would complete an epoch under the default mask; here
    // two bits are still missing.
    EXPECT_EQ(h.kinds(), (std::vector<gnss_msg_t> { GNSS_MSG_OBS, GNSS_MSG_SVPOS }));
    nov::LogWriter w2;
    w2.ionutc(W, T, {});
    h.feed(w2.bytes());
    EXPECT_EQ(h.kinds().back(), GNSS_MSG_IONO);
    nov::LogWriter w3;
    // The last missing log. The epoch completes with whichever required log arrives last, here an
    // ephemeris and not the satellite positions.
    w3.gpsephem(W, T, nov::quantise(e));
    h.feed(w3.bytes());
    EXPECT_EQ(h.kinds(),
        (std::vector<gnss_msg_t> { GNSS_MSG_OBS, GNSS_MSG_SVPOS, GNSS_MSG_IONO, GNSS_MSG_EPH, GNSS_MSG_EPOCH }));

    // The next epoch lacks a new ephemeris and IONUTC: no epoch-complete call.
    nov::LogWriter w4;
    w4.range(W, T + 1, { nov::RangeObs::gps(2, 0, 2e7, 1) }).satxyz2(W, T + 1, { sat(2) });
    h.feed(w4.bytes());
    EXPECT_EQ(h.kinds().back(), GNSS_MSG_SVPOS);
    EXPECT_EQ(d.m_receivedLogs, NOVATEL_LOG_RANGE | NOVATEL_LOG_SATXYZ2);
}

// ---------------------------------------------------------------------------
// Other logs
// ---------------------------------------------------------------------------

TEST_F(NovatelDriver, IonutcFillsIonosphereAndUtc)
{
    nov::IonUtc v;
    // Gives 1e-8, -2e-8, 3e-8 and so on: each coefficient has its own size and the signs
    // alternate, so a swapped pair or a lost sign is seen.
    for (int i = 0; i < 8; ++i)
        v.ion[i] = (i + 1) * 1.0e-8 * (i % 2 ? -1 : 1);
    v.wnt = 1315;
    // A multiple of 4096 seconds, the step in which GPS broadcasts this time: 99 * 4096 = 405504.
    v.tot = 405504;
    v.A0 = 1.2e-9;
    v.A1 = -3.5e-15;
    v.leap = 13;
    nov::LogWriter w;
    w.ionutc(W, T, v);
    const auto r = h.feed(w.bytes());
    EXPECT_EQ(nonzero(r), std::vector<int> { GNSS_MSG_IONO });
    ASSERT_EQ(h.kinds(), std::vector<gnss_msg_t> { GNSS_MSG_IONO });
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(d.m_data.ion[i], v.ion[i]);
        // The handler is given the eight coefficients themselves, not the whole data record; they
        // must match what the driver stored.
        EXPECT_EQ(h.calls[0].ion[i], v.ion[i]);
    }
    EXPECT_EQ(d.m_data.utc[0], v.A0);
    EXPECT_EQ(d.m_data.utc[1], v.A1);
    // The array holds A0, A1, the reference time and the reference week, in this order. The
    // integers are stored as doubles.
    EXPECT_EQ(d.m_data.utc[2], 405504.0);
    EXPECT_EQ(d.m_data.utc[3], 1315.0);
    EXPECT_EQ(d.m_receivedLogs, NOVATEL_LOG_IONUTC);
}

TEST_F(NovatelDriver, BestposWithAndWithoutSolutionAndShortBody)
{
    nov::BestPos p { 36.10592, 140.08742, 67.25, 39.75f };
    nov::LogWriter w;
    w.bestpos(W, T, p);
    auto r = h.feed(w.bytes());
    EXPECT_EQ(nonzero(r), std::vector<int> { GNSS_MSG_POS });
    ASSERT_EQ(h.kinds(), std::vector<gnss_msg_t> { GNSS_MSG_POS });
    ASSERT_TRUE(d.m_data.posValid);
    double lla[3];
    // The driver keeps the position as earth-centred coordinates, so it is turned back into
    // degrees and height; the round trip needs tolerances.
    xyz2lla(d.m_data.pos, lla);
    EXPECT_NEAR(lla[0], p.lat, 1e-9);
    EXPECT_NEAR(lla[1], p.lon, 1e-9);
    // The log gives the height above mean sea level and the geoid undulation separately. Their sum
    // is the height above the ellipsoid, 107.0 m.
    EXPECT_NEAR(lla[2], 67.25 + 39.75, 1e-4);

    // Status other than 0: no position and no call, still step result 6.
    p.status = 1;
    nov::LogWriter w2;
    w2.bestpos(W, T + 1, p);
    r = h.feed(w2.bytes());
    EXPECT_EQ(nonzero(r), std::vector<int> { GNSS_MSG_POS });
    // Still the one call of the first frame. The position is marked invalid, and a reader has to
    // check posValid, because the step result is the same in both cases.
    EXPECT_EQ(h.calls.size(), 1u);
    EXPECT_FALSE(d.m_data.posValid);

    // A body shorter than the 36 bytes of its fields is a length error.
    d.m_data.posValid = true;
    auto body = nov::bestposBody({ 1, 2, 3, 4 });
    // One byte short. The printed length includes the header: 35 + 28 = 63.
    body.resize(35);
    ::testing::internal::CaptureStdout();
    r = h.feed(nov::frame(nov::BESTPOS, W, T + 2, body));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(nonzero(r), std::vector<int> { GNSS_MSG_ERROR });
    EXPECT_EQ(out, "Novatel::gnss_msg_t Novatel::parseBestpos(uint8_t*):: length error: len = 63\n");
    EXPECT_TRUE(d.m_data.posValid); // unchanged
}

TEST_F(NovatelDriver, ShortBodiesAndBadSatelliteNumbersAreRefused)
{
    _gnss_ephemeris e {};
    e.PRN = 5;
    e.week = W;
    e.IODE = e.IODC = 17;
    e.toe = e.toc = T;
    e.ttr = T - 30;
    e.A = 26560000.0;
    e.ura = 2.0;
    // A body that would decode as it stands. Each RAWEPHEM case below spoils one thing in a copy
    // of it, so the expected message can have only one cause.
    const auto raw = nov::rawephemBody(5, W, static_cast<uint32_t>(T), nov::lnavSubframes(e));
    auto cut = [](std::vector<uint8_t> b, size_t n) {
        b.resize(n);
        return b;
    };
    // In both ephemeris logs the body begins with the PRN as a 32-bit number, so the same patch
    // serves for both.
    auto withPrn = [](std::vector<uint8_t> b, uint32_t prn) {
        std::memcpy(b.data(), &prn, 4);
        return b;
    };
    auto badSubframe = raw;
    // The first 12 bytes of the body are followed by subframes of 30 bytes each, so the second one
    // starts at 12 + 30 = 42.
    badSubframe[42 + 5] ^= 0x07; // subframe 2's id becomes 5
    struct Case {
        const char* what;
        uint16_t id;
        std::vector<uint8_t> body;
        const char* out; // start of the standard-output line
    };
    // The short bodies lack just one byte. In the SATXYZ2 case the count still says 2 while the
    // second 72-byte record has only 71: 4 + 72 + 71 = 147, printed with the header as 175.
    const std::vector<Case> cases = {
        { "range count", nov::RANGE, cut(nov::rangeBody({ nov::RangeObs::gps(1, 0, 1, 1) }), 47),
            "Novatel::gnss_msg_t Novatel::parseRange(uint8_t*):: length error: len = 75" },
        { "rawephem short", nov::RAWEPHEM, cut(raw, 101),
            "Novatel::gnss_msg_t Novatel::parseRawephem(uint8_t*):: length error: len = 129\n" },
        { "rawephem prn 0", nov::RAWEPHEM, withPrn(raw, 0),
            "Novatel::gnss_msg_t Novatel::parseRawephem(uint8_t*):: satellite number error: PRN = 0\n" },
        { "rawephem prn 33", nov::RAWEPHEM, withPrn(raw, 33),
            "Novatel::gnss_msg_t Novatel::parseRawephem(uint8_t*):: satellite number error: PRN = 33\n" },
        { "rawephem subframe", nov::RAWEPHEM, badSubframe,
            "Novatel::gnss_msg_t Novatel::parseRawephem(uint8_t*):: subframe error: len = 5\n" },
        { "gpsephem short", nov::GPSEPHEM, cut(nov::gpsephemBody(e), 223),
            "Novatel::gnss_msg_t Novatel::parseGpsephem(uint8_t*):: length error: len = 251\n" },
        { "gpsephem prn 33", nov::GPSEPHEM, withPrn(nov::gpsephemBody(e), 33),
            "Novatel::gnss_msg_t Novatel::parseGpsephem(uint8_t*):: satellite number error: PRN = 33\n" },
        { "satxyz2 count", nov::SATXYZ2, cut(nov::satxyz2Body({ sat(1), sat(2) }), 4 + 72 + 71),
            "Novatel::gnss_msg_t Novatel::parseSatxyz2(uint8_t*):: length error: len = 175\n" },
        { "ionutc short", nov::IONUTC, cut(nov::ionutcBody({}), 107),
            "Novatel::gnss_msg_t Novatel::parseIonutc(uint8_t*):: length error: len = 135\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DriverHarness fresh;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const auto r = fresh.feed(nov::frame(c.id, W, T, c.body));
        const std::string out = ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(nonzero(r), std::vector<int> { GNSS_MSG_ERROR });
        EXPECT_EQ(out.rfind(c.out, 0), 0u) << out;
        EXPECT_TRUE(fresh.calls.empty());
        // A refused log must not count as received, or an epoch could complete without its data.
        // For the same reason the number of ephemerides stays 0.
        EXPECT_EQ(fresh.driver.m_receivedLogs, 0);
        EXPECT_EQ(fresh.driver.m_data.neph, 0);
    }
}

TEST_F(NovatelDriver, SatelliteRecordsOfOtherSystemsAndBadPrnsAreNotAdded)
{
    // PRN 3 is a valid GPS number, so only the system field can keep this record out.
    auto glo = sat(3);
    glo.system = 1;
    auto sat0 = sat(0);
    auto sat33 = sat(33);
    const auto r = h.feed(satFrame(T, { sat(1), glo, sat0, sat33 }));
    EXPECT_EQ(nonzero(r), std::vector<int> { GNSS_MSG_SVPOS });
    ASSERT_EQ(d.m_data.svnav.count, 1);
    EXPECT_EQ(d.m_data.svnav.data[0].prn, 1);
    EXPECT_EQ(d.m_data.svnav.data[0].x, sat(1).x); // not overwritten by PRN 33

    // A count of 0 changes nothing and calls no handler.
    h.calls.clear();
    // Unlike a RANGE without observations, which is reported and empties its list, an empty
    // satellite list is ignored.
    const auto r0 = h.feed(satFrame(T, {}));
    EXPECT_EQ(nonzero(r0), std::vector<int> {});
    EXPECT_TRUE(h.calls.empty());
    EXPECT_EQ(d.m_data.svnav.count, 1);
}

TEST_F(NovatelDriver, PushedBlocksDecodeLikeByteSteps)
{
    nov::LogWriter w;
    w.range(W, T, { nov::RangeObs::gps(2, 0, 2e7, 1) }).satxyz2(W, T, { sat(2) });
    auto bytes = w.bytes();
    // One result stands for the whole block. Two frames were decoded, and the later one, the
    // satellite positions, is returned.
    EXPECT_EQ(d.process(bytes.data(), static_cast<unsigned>(bytes.size())), GNSS_MSG_SVPOS);
    EXPECT_EQ(h.kinds(), (std::vector<gnss_msg_t> { GNSS_MSG_OBS, GNSS_MSG_SVPOS, GNSS_MSG_EPOCH }));
    EXPECT_EQ(d.m_bytes.load(), bytes.size());

    // A failed step (a '#', a frame with a bad CRC) is reported and the block
    // goes on: the frame after them is decoded, as by byte steps.
    h.calls.clear();
    auto block = bytesOf("#");
    auto bad = rangeFrame(T + 1, { nov::RangeObs::gps(3, 0, 2e7, 1) });
    // The last byte of a frame belongs to its CRC, so flipping one bit there spoils the check and
    // nothing else.
    bad.back() ^= 0x01;
    auto more = rangeFrame(T + 2, { nov::RangeObs::gps(2, 0, 2e7, 1) });
    block.insert(block.end(), bad.begin(), bad.end());
    block.insert(block.end(), more.begin(), more.end());
    testing::internal::CaptureStderr();
    // The error is returned even though a good frame follows it in the block. A caller therefore
    // cannot take this result to mean that nothing was decoded; the handler calls tell that.
    EXPECT_EQ(d.process(block.data(), static_cast<unsigned>(block.size())), GNSS_MSG_ERROR);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Novatel:parse: CRC Error"), std::string::npos);
    EXPECT_EQ(h.kinds(), std::vector<gnss_msg_t> { GNSS_MSG_OBS });
    // Each frame has its own time, so T + 2 shows that the observations are those of the last
    // frame and not of the spoiled one.
    EXPECT_EQ(d.m_data.obs.tow, T + 2);
}

TEST_F(NovatelDriver, DatarateTwiceInOneSecondGivesZeroTheSecondTime)
{
    // time() counts whole seconds, so the test only holds when both calls fall within the same
    // one. It is tried up to five times.
    for (int attempt = 0; attempt < 5; ++attempt) {
        d.m_bytes = 3000;
        // Puts the start three seconds back, so that the 3000 bytes make 1000 per second without
        // waiting.
        d.m_rateStart = static_cast<int>(std::time(nullptr)) - 3;
        const std::time_t before = std::time(nullptr);
        const long first = d.datarate(true);
        const long second = d.datarate(true);
        if (std::time(nullptr) != before) continue; // a second boundary fell in between
        EXPECT_EQ(first, 1000);
        // The first call reset the counter, so the second finds no bytes and must return 0 within
        // the same second.
        EXPECT_EQ(second, 0);
        EXPECT_EQ(d.m_bytes.load(), 0u);
        return;
    }
    FAIL() << "no attempt stayed within one second";
}

TEST_F(NovatelDriver, GsvOfANewerTimeRestartsTheListAndWithdrawsSatellitePositions)
{
    h.feed(satFrame(T, { sat(3), sat(4) }));
    ASSERT_EQ(d.m_receivedLogs, NOVATEL_LOG_SATXYZ2);
    // A frame of t + 0.25 (no RANGE: its own withdrawal rule stays out of it).
    h.feed(nov::frame(nov::BESTPOS, W, T + 0.25, nov::bestposBody({ 1, 2, 3, 4, 1 })));
    nov::LogWriter w;
    w.gsv({ { 4, 15, 45, 30 }, { 9, 25, 90, 33 } });
    h.feed(w.bytes());
    // The list now belongs to a newer time than the satellite positions, so their bit is withdrawn
    // while the bit of the GSV set is added.
    EXPECT_EQ(d.m_receivedLogs, NOVATEL_LOG_GPGSV);
    EXPECT_EQ(d.m_data.svnav.tow, T + 0.25);
    // PRN 3 is gone and PRN 4 was entered anew from the sentence, with angles but without
    // coordinates.
    ASSERT_EQ(d.m_data.svnav.count, 2);
    EXPECT_FALSE(isvalid(svOf(d.m_data, 4)->x)); // the positions of t are gone
    EXPECT_EQ(svOf(d.m_data, 9)->el, 25.0);

    // Another talker's set changes nothing.
    nov::LogWriter gl;
    // PRN 5 is not in the list, so a set that was taken in by mistake would raise the count to 3.
    for (const auto& s : nov::gsvSentences({ { 5, 10, 10, 30 } }, "GL"))
        gl.append(s);
    h.feed(gl.bytes());
    EXPECT_EQ(d.m_data.svnav.count, 2);
}

TEST(NovatelResponses, EchoesOfErrorResponsesAndOfAllResponses)
{
    // A hexadecimal escape takes in every hex digit that follows it. Here '<' and 'R' end the two
    // escapes; a letter from A to F in their place would become part of the number.
    const std::string input = "<OK\r\n[COM1]<ERROR:Invalid Message\r\nab\x01<ER\x02ROR\r\n$GPGGA,1*00\r\n";
    ::testing::internal::CaptureStdout();
    // The function is static and keeps its state from one character to the next, also across
    // tests. The call with true resets it before the first real character.
    Novatel::printResponseError(0, true);
    for (char c : input)
        Novatel::printResponseError(c, false);
    std::string out = ::testing::internal::GetCapturedStdout();
    // A control byte ends an echo at once, without a line end.
    EXPECT_EQ(out, "<ERROR:Invalid Message\n<ER");

    ::testing::internal::CaptureStdout();
    Novatel::printResponse(0, true);
    for (char c : input)
        Novatel::printResponse(c, false);
    out = ::testing::internal::GetCapturedStdout();
    // An echo starts at '<', '[' or '$' and runs to the line end, so the prompt and the error
    // share a line. The "ab" and the "ROR" behind the control bytes start with none of these and
    // are dropped.
    EXPECT_EQ(out, "<OK\n[COM1]<ERROR:Invalid Message\n<ER$GPGGA,1*00\n");
}

// A receiver that answers with a long text: its first 300 bytes are echoed, and
// the line says how many were left out, also when a control byte ends the echo.
TEST(NovatelResponses, ALongAnswerIsEchoedToItsFirstBytes)
{
    const std::string answer = "<ERROR:" + std::string(1000, 'x');
    // The answer has 7 + 1000 = 1007 bytes, so the line ends with "[707 bytes cut]". The local
    // name hides the helper echoed() of the support header.
    const std::string echoed = answer.substr(0, 300) + " ... [" + std::to_string(answer.size() - 300) + " bytes cut]";
    for (const char* end : { "\r\n", "\x01" }) {
        ::testing::internal::CaptureStdout();
        Novatel::printResponse(0, true);
        // The short answer behind the long one shows that the count of echoed bytes starts again
        // with each echo.
        for (char c : answer + end + "<OK\r\n")
            Novatel::printResponse(c, false);
        // Only the ending with a carriage return and line feed gives a line end; after the control
        // byte the next echo follows on the same line.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), echoed + (end[0] == '\r' ? "\n" : "") + "<OK\n");
    }
}

} // namespace
