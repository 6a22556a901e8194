// RTCM 3 decoder: framing and CRC on hand-made and real streams, the
// observation, station and ephemeris messages, the station epoch, and the
// reader thread on replayed and live sources.
#include "drivers/rtcm/rtcm.h"
#include "drivers/rtcm/rtcm_helpers.h"
#include "io/stream.h"
#include "support/memorystream.h"
#include "support/tempdir.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>

using namespace kerlon::test;

namespace {

// KERLON_SOURCE_DIR comes from the build, so the recorded streams are found whatever the working
// directory. The trailing slash is needed because file names are appended directly.
const std::string RTCM_DATA = std::string(KERLON_SOURCE_DIR) + "/tests/data/rtcm/";

// Carrier wavelengths, c / f: about 0.1903 m for L1 and 0.2442 m for L2. The expected phases are
// worked out in metres and divided by these to compare with the decoder's cycles.
constexpr double LAMBDA_L1 = 299792458.0 / 1575.42e6; // m
constexpr double LAMBDA_L2 = 299792458.0 / 1227.60e6; // m

// Frames completed by the decoder while the bytes are fed one by one, and
// the -1 results among them.
struct FeedCount {
    // Includes the failed frames, so the good ones are frames - failed.
    int frames = 0;
    int failed = 0;
};
// Completion is seen from outside: m_length counts the bytes collected so far, so a fall from
// non-zero to 0 within one process() call means that byte ended a frame. Bytes skipped while
// hunting leave it at 0 and are not counted. A -1 may come from the CRC or from a message parser;
// both count as failed.
FeedCount feedCounting(MicaRTCM3& dec, const std::vector<uint8_t>& bytes)
{
    FeedCount c;
    for (uint8_t b : bytes) {
        const bool collecting = dec.m_length > 0;
        const int r = dec.process(b);
        if (collecting && dec.m_length == 0) {
            ++c.frames;
            if (r == -1) ++c.failed;
        }
    }
    return c;
}

// ---------------------------------------------------------------------------
// Framing
// ---------------------------------------------------------------------------

TEST(Rtcm3Framing, HuntsForThePreambleAndIgnoresItInsideAPayload)
{
    // The station number is 0xD3 as well, so the preamble value turns up in several payload bytes.
    // Were the decoder to restart on one of them, the frame would be lost and fewer than two
    // events recorded.
    RecordingDecoder r;
    // A station message whose payload holds 0xD3 bytes (x = 0xD3D3D3 in 0.1 mm).
    const auto frame = rtcm3Frame(stationPayload(1005, 0xD3, 0xD3D3D3, -2, 3));
    // None of the four leading bytes is 0xD3, so all are skipped. The second frame follows with no
    // gap, which checks that hunting resumes right at the byte after a CRC.
    std::vector<uint8_t> bytes = { 0x00, 0x11, 0xFF, 0x44 };
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    EXPECT_EQ(r.feed(bytes), 0);
    const auto ev = r.ofMessage(1005);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].sub, 0xD3);
    // 0xD3D3D3 is 13882323, which gives 1388.2323 m. The y value of -2 checks that the coordinate
    // field is read as signed.
    EXPECT_DOUBLE_EQ(r.dec->m_stationPositions.at(0xD3).x, 0xD3D3D3 * 0.0001);
    EXPECT_DOUBLE_EQ(r.dec->m_stationPositions.at(0xD3).y, -0.0002);
    EXPECT_EQ(r.dec->m_length, 0u);
}

// Covers recovery: after a CRC failure the decoder must be back in the hunting state with nothing
// collected, and must have raised no event for the damaged message.
TEST(Rtcm3Framing, BadCrcDropsTheFrameAndTheNextFrameDecodes)
{
    RecordingDecoder r;
    auto bad = rtcm3Frame(stationPayload(1005, 7, 10, 20, 30));
    // Index 10 is payload byte 7, behind the 3 header bytes. The length field stays intact, so the
    // decoder still collects the whole frame before it finds the mismatch.
    bad[10] ^= 0x01;
    // The bad frame's bytes are not searched again: a preamble inside it
    // starts nothing.
    bad[12] = 0xD3;
    const auto good = rtcm3Frame(stationPayload(1005, 8, 10, 20, 30));
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.feed(bad), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 matches only at the start, so this is a prefix test. The CRC values
    // themselves are not compared.
    EXPECT_EQ(err.rfind("MicaRTCM3::parse:: crc check error: expected:: 0x", 0), 0u) << err;
    EXPECT_NE(err.find(", received: 0x"), std::string::npos);
    // The reported length is that of the payload, 19 bytes for a 1005, not the 25 bytes of the
    // whole frame.
    EXPECT_NE(err.find(" (len:19)\n"), std::string::npos) << err;
    EXPECT_EQ(r.dec->m_length, 0u);
    EXPECT_EQ(r.feed(good), 0);
    const auto ev = r.ofMessage(1005);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].sub, 8);
}

TEST(Rtcm3Framing, ZeroLengthFrameIsCompleteAfterSixBytes)
{
    // With no payload, the CRC follows the header at once: 3 + 0 + 3 = 6 bytes. Both the good and
    // the corrupt form must end at the sixth byte, or the decoder would swallow the start of the
    // next frame.
    for (bool corrupt : { false, true }) {
        SCOPED_TRACE(corrupt);
        RecordingDecoder r;
        auto f = rtcm3Frame({});
        ASSERT_EQ(f.size(), 6u);
        // The CRC covers the 3 header bytes and is sent most significant byte first.
        EXPECT_EQ(crc24q(f.data(), 3), (uint32_t(f[3]) << 16) | (uint32_t(f[4]) << 8) | f[5]);
        // Changes the last CRC byte only, so preamble and length are unchanged and the result can
        // differ only at the final byte.
        if (corrupt) f[5] ^= 0x80;
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(r.dec->process(f[i]), 0);
        EXPECT_EQ(r.dec->m_length, 5u);
        testing::internal::CaptureStderr();
        EXPECT_EQ(r.dec->process(f[5]), corrupt ? -1 : 0);
        // Ends the capture; the text is of no interest here. GoogleTest allows one stderr capture
        // at a time, so it has to be closed before the next round opens another.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.dec->m_length, 0u);
        EXPECT_TRUE(r.events.empty());
    }
}

// For the 19-byte payload the header is D3 FC 13. A decoder that kept the upper six bits would
// wait for a far longer frame and never raise the 1005.
TEST(Rtcm3Framing, ReservedLengthBitsAreIgnoredAndRawLogGetsEveryFrameByte)
{
    RecordingDecoder r;
    MemoryStream raw;
    r.dec->m_rawLog = &raw;
    const auto payload = stationPayload(1005, 3, 1, 2, 3);
    // Reserved bits set: the length is still the low 10 bits, the CRC covers
    // the header as sent.
    std::vector<uint8_t> f = { 0xD3, static_cast<uint8_t>(0xFC | (payload.size() >> 8)),
        static_cast<uint8_t>(payload.size() & 0xFF) };
    f.insert(f.end(), payload.begin(), payload.end());
    // Must be computed before the three CRC bytes are appended, since it covers the header and
    // payload alone.
    const uint32_t crc = crc24q(f.data(), f.size());
    f.push_back(static_cast<uint8_t>(crc >> 16));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    f.push_back(static_cast<uint8_t>(crc));
    // Two bytes of noise ahead of the frame. They must not reach the raw log, which is compared
    // with the frame alone below.
    std::vector<uint8_t> bytes = { 0x01, 0x02 };
    bytes.insert(bytes.end(), f.begin(), f.end());
    r.feed(bytes);
    EXPECT_EQ(r.ofMessage(1005).size(), 1u);
    EXPECT_EQ(raw.written(), f);
    EXPECT_EQ(raw.writes(), f.size()); // one byte per write
}

// The block form of process() reports only what its last byte gave. A caller that passes several
// frames at once therefore can't tell from the result whether an earlier one failed or completed
// an epoch.
TEST(Rtcm3Framing, BlockProcessReturnsTheLastByteResult)
{
    RecordingDecoder r;
    auto bad = rtcm3Frame(stationPayload(1005, 7, 10, 20, 30));
    bad.back() ^= 0xFF;
    const auto obs = rtcm3Frame(observationPayload(1001, 1, 1000, 0, {}));
    // An empty block has no last byte; the result is 0.
    EXPECT_EQ(r.dec->process(obs.data(), 0), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.feed(bad), -1);
    std::vector<uint8_t> both = bad;
    both.insert(both.end(), obs.begin(), obs.end());
    // The -1 of the first frame is overwritten by the later bytes, and the final byte completes
    // the 1001, which gives 1.
    EXPECT_EQ(r.feed(both), 1);
    std::vector<uint8_t> cut(obs.begin(), obs.end() - 1);
    // One byte short, the frame is still being collected, so the result is 0 although all of its
    // payload has arrived.
    EXPECT_EQ(r.feed(cut), 0);
    testing::internal::GetCapturedStderr();
}

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

TEST(Rtcm3Messages, DispatchResults)
{
    // Takes the payload by value and shortens it before it is framed. The CRC is then right for
    // the short payload, so the error comes from the message's own length check and not from the
    // framing.
    auto cut = [](std::vector<uint8_t> v, size_t n) {
        v.resize(n);
        return v;
    };
    // Results: -1 for an error, 1 for observations, 2 for an ephemeris, 0 for the rest. A 1001 or
    // 1003 gives 1 only with the synchronous flag at 0. In the payloads written as bytes, the
    // first 12 bits are the message number: 3E 90 starts with 0x3E9 = 1001, and 43 20 with 0x432 =
    // 1074.
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        int result;
        // An empty string means stderr is not checked for this case, while stdout is always
        // compared, even with an empty string.
        const char* err;
        const char* out;
    } cases[] = {
        { "1001 asynchronous", observationPayload(1001, 1, 1000, 0, { { 5 } }), 1, "", "" },
        { "1001 synchronous", observationPayload(1001, 1, 1000, 1, { { 5 } }), 0, "", "" },
        { "1003 asynchronous", observationPayload(1003, 1, 1000, 0, { { 5 } }), 1, "", "" },
        { "1003 synchronous", observationPayload(1003, 1, 1000, 1, {}), 0, "", "" },
        { "1001 short", { 0x3E, 0x90, 0, 0, 0, 0 }, -1, "MicaRTCM3::parseHeader1001to4::  length error\n",
            "" },
        { "1002 short", { 0x3E, 0xA0, 0, 0, 0, 0 }, -1, "MicaRTCM3::parseHeader1001to4::  length error\n",
            "" },
        { "1004 short", { 0x3E, 0xC0, 0, 0, 0, 0 }, -1, "MicaRTCM3::parseHeader1001to4::  length error\n",
            "" },
        { "1005", stationPayload(1005, 1, 1, 2, 3), 0, "", "" },
        { "1005 short", cut(stationPayload(1005, 1, 1, 2, 3), 18), -1,
            "MicaRTCM3::parseType1005::  length error\n", "" },
        { "1006", stationPayload(1006, 1, 1, 2, 3), 0, "", "" },
        { "1006 short", cut(stationPayload(1006, 1, 1, 2, 3), 20), -1,
            "MicaRTCM3::parseType1006::  length error\n", "" },
        { "1007 empty descriptor", { 0x3E, 0xF0, 0x01, 0x00, 0x00 }, 0, "", "" },
        { "1007 mismatch", { 0x3E, 0xF0, 0x01, 0x02, 0x41, 0x00 }, -1,
            "MicaRTCM3::parseType1007::  length error (2)\n", "" },
        { "1013", { 0x3F, 0x50, 0x01, 0xEB, 0xDE, 0, 0, 0, 0 }, 0, "", "" },
        { "1013 short", { 0x3F, 0x50, 0x01, 0xEB }, -1, "MicaRTCM3::parseType1013::  length error\n", "" },
        { "1019", ephemerisPayload(3, 1), 2, "", "" },
        { "1019 PRN 41", ephemerisPayload(41, 1), 0, "", "" },
        { "1019 short", cut(ephemerisPayload(3, 1), 60), -1, "MicaRTCM3::parseType1019::  length error\n",
            "" },
        { "1033", { 0x40, 0x90, 0x01 }, 0, "", "" },
        { "1074 short", { 0x43, 0x20, 0x00 }, -1, "MicaRTCM3::parseMSMHeader::  length error\n", "" },
        { "4090", { 0xFF, 0xA0, 0x00 }, 0, "", "Geo++ SSRG message -- not implemented\n" },
        { "other", { 0x12, 0x30 }, 0, "", "" },
        { "one byte", { 0x3E }, 0, "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new decoder for each case, so that no week, station or ephemeris is carried over from
        // the one before.
        RecordingDecoder r;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const int got = r.feedFrame(c.payload);
        // Both captures are closed before the checks, because GoogleTest prints failures to stdout
        // and they would otherwise be swallowed.
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.result);
        if (*c.err) {
            EXPECT_EQ(err, c.err);
        }
        EXPECT_EQ(out, c.out);
        // A message that fails its length check must not reach the handler.
        if (c.result == -1) {
            EXPECT_TRUE(r.events.empty());
        }
    }
}

TEST(Rtcm3Messages, ObservationRecordsOf1002And1004)
{
    // PRN 5: ordinary values; PRN 40: skipped; PRN 7: the reserved "no value"
    // codes of the phase and code differences; PRN 0: index -1.
    const std::vector<SatRecord> sats = {
        { 5, 1, 1234567, -123456, 100, 70, 180, 2, -4000, 123456, 90, 160 },
        { 40, 0, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1 },
        { 7, 0, 16777215, -524288, 5, 76, 4, 3, -8192, -524288, 6, 255 },
        { 0, 0, 500, 20, 0, 0, 0, 0, 0, 0, 0, 0 },
    };
    // Both types get the same records. 1002 carries L1 only, so the L2 fields of the records
    // matter for 1004 alone.
    for (int type : { 1002, 1004 }) {
        SCOPED_TRACE(type);
        RecordingDecoder r;
        const _gnss_obs* seen = nullptr;
        // Copied inside the handler because the pointer leads into the decoder: for 1004 it is
        // m_stationData.obs, which later processing may change.
        _gnss_obs copy;
        // The recorder's handler is kept and called from the new one, so r.events still fills. The
        // lambda holds it by reference, so it must outlive the feeding.
        auto inner = r.dec->m_handler;
        r.dec->m_handler = [&](int m, int s, void* d, void* x, void* u) {
            if (m == type) {
                copy = *static_cast<const _gnss_obs*>(d);
                seen = &copy;
                if (type == 1004) {
                    EXPECT_EQ(d, &r.dec->m_stationData.obs);
                    EXPECT_EQ(x, &r.dec->m_ephemerisList);
                } else {
                    EXPECT_EQ(x, nullptr);
                }
            }
            return inner(m, s, d, x, u);
        };
        // The synchronous flag is 1 here, yet the result is 1 for both types, unlike 1001 and 1003
        // in DispatchResults.
        EXPECT_EQ(r.feedFrame(observationPayload(type, 77, 345678901, 1, sats)), 1);
        ASSERT_NE(seen, nullptr);
        ASSERT_EQ(r.events.size(), 1u);
        EXPECT_EQ(r.events[0].sub, 77);
        // Four records go in and PRN 40 is dropped without leaving a gap, so PRN 7 moves up to
        // index 1 and PRN 0 to index 2. The slot behind the last one is marked with -1.
        EXPECT_EQ(copy.count, 3);
        EXPECT_EQ(copy.week, 0);
        // The epoch is sent in milliseconds: 345678901 becomes 345678.901 s. The week is 0 because
        // this decoder has not yet received one.
        EXPECT_DOUBLE_EQ(copy.tow, 345678.901);
        EXPECT_EQ(copy.data[3].prn, -1);
        EXPECT_EQ(copy.data[3].sat, -1);

        const gnss_obs_t& a = copy.data[0];
        EXPECT_EQ(a.prn, 5);
        EXPECT_EQ(a.sat, 4);
        // Whole light milliseconds plus the remainder in steps of 0.02 m: 20985472.06 + 24691.34 =
        // 21010163.40 m.
        const double p1 = 70 * 299792.458 + 1234567 * 0.02;
        EXPECT_NEAR(a.sig[0].P, p1, 1e-6);
        // The phase is sent as a difference from the code range in steps of 0.0005 m, here -61.728
        // m, and is stored in cycles.
        EXPECT_NEAR(a.sig[0].L, (p1 - 123456 * 0.0005) / LAMBDA_L1, 1e-5);
        // Signal strength comes in steps of 0.25: 180 gives 45.
        EXPECT_DOUBLE_EQ(a.sig[0].cn0, 45.0);
        EXPECT_EQ(a.sig[0].code, 1);
        EXPECT_EQ(a.sig[0].lock, 100);

        const gnss_obs_t& b = copy.data[1];
        EXPECT_EQ(b.prn, 7);
        // 16777215 x 0.02 m exceeds the modulus: only its remainder counts.
        EXPECT_NEAR(b.sig[0].P, 76 * 299792.458 + (16777215 * 0.02 - 299792.458), 1e-6);
        // -524288 is the lowest value of a signed 20-bit field and stands for a missing phase.
        // Only the phase is invalid; the range of the same signal is kept.
        EXPECT_FALSE(isvalid(b.sig[0].L));

        const gnss_obs_t& z = copy.data[2];
        EXPECT_EQ(z.prn, 0);
        EXPECT_EQ(z.sat, -1);

        if (type == 1004) {
            // The L2 range is a difference from the L1 range: -4000 steps of 0.02 m put it 80 m
            // below.
            EXPECT_NEAR(a.sig[1].P, p1 - 4000 * 0.02, 1e-6);
            // The L2 phase also refers to the L1 range, not to the L2 range just checked. Taking
            // the wrong base would shift it by those 80 m.
            EXPECT_NEAR(a.sig[1].L, (p1 + 123456 * 0.0005) / LAMBDA_L2, 1e-5);
            EXPECT_DOUBLE_EQ(a.sig[1].cn0, 40.0);
            EXPECT_EQ(a.sig[1].code, 2);
            EXPECT_EQ(a.sig[1].lock, 90);
            // -8192, the lowest signed 14-bit value, marks the missing range. The signal strength
            // is still stored: 255 x 0.25 = 63.75.
            EXPECT_FALSE(isvalid(b.sig[1].P));
            EXPECT_FALSE(isvalid(b.sig[1].L));
            EXPECT_DOUBLE_EQ(b.sig[1].cn0, 63.75);
        } else {
            EXPECT_FALSE(isvalid(a.sig[1].P));
            EXPECT_EQ(a.sig[1].code, 0);
        }
    }
}

TEST(Rtcm3Messages, RecordsThatDoNotFitThePayloadAreNotRead)
{
    // The header announces 3 satellites, the payload holds 2 whole records.
    const std::vector<SatRecord> sats = { { 1, 0, 100 }, { 2, 0, 200 } };
    for (int type : { 1002, 1004 }) {
        SCOPED_TRACE(type);
        RecordingDecoder r;
        // The last argument overrides the satellite count in the header, which would otherwise
        // match the two records.
        auto p = observationPayload(type, 1, 0, 0, sats, 3);
        // Together with the padding of the last byte this leaves at most 15 bits, far fewer than a
        // record needs. The decoder must compare what is left with the record size rather than
        // trust the count; the two whole records are still delivered.
        p.push_back(0xFF); // part of a third record
        EXPECT_EQ(r.feedFrame(p), 1);
        ASSERT_EQ(r.events.size(), 1u);
        EXPECT_EQ(r.events[0].prns, (std::vector<int> { 1, 2 }));
    }
}

// The fit interval flag (bit 487) in hours, as the LNAV decoder stores it.
TEST(Rtcm3Messages, EphemerisFitIntervalInHours)
{
    const std::pair<int, double> cases[] = { { 0, 4.0 }, { 1, 0.0 } }; // flag, hours (0: longer than 4 h)
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        RecordingDecoder r;
        // A value no case expects, so the test fails if the handler is never called with a 1019.
        double fit = -1;
        auto inner = r.dec->m_handler;
        r.dec->m_handler = [&](int m, int s, void* d, void* x, void* u) {
            if (m == 1019) fit = static_cast<_gnss_ephemeris*>(d)->fit;
            return inner(m, s, d, x, u);
        };
        std::vector<uint8_t> p = ephemerisPayload(3, 10);
        // Bits are counted from the most significant one: 487 / 8 is byte 60 and 487 % 8 is 7, so
        // the mask is 0x01, the last bit of the 61-byte payload. It is set before framing, so the
        // CRC covers it.
        if (c.first) p[487 / 8] |= static_cast<uint8_t>(0x80 >> (487 % 8));
        EXPECT_EQ(r.feedFrame(p), 2);
        EXPECT_EQ(fit, c.second);
    }
}

TEST(Rtcm3Messages, WeekFrom1013AndEphemerisList)
{
    RecordingDecoder r;
    // First 1019: the week (10 bits + 2048) is taken while the decoder has none.
    EXPECT_EQ(r.feedFrame(ephemerisPayload(3, 10, 300)), 2);
    // 300 + 2048 = 2348. The next message says 301, but the decoder has a week by then and keeps
    // it.
    EXPECT_EQ(r.dec->m_week, 2348);
    EXPECT_EQ(r.feedFrame(ephemerisPayload(4, 10, 301)), 2);
    EXPECT_EQ(r.dec->m_week, 2348);
    // 1013 with MJD 60382 (2024-03-14): GPS week 2305.
    int week = 0;
    auto inner = r.dec->m_handler;
    r.dec->m_handler = [&](int m, int s, void* d, void* x, void* u) {
        if (m == 1013) week = *static_cast<int*>(d);
        return inner(m, s, d, x, u);
    };
    // EB DE is 60382. MJD 44244 is the first day of GPS time, so 16138 days have passed, or 2305
    // whole weeks. Unlike a 1019, a 1013 replaces a week that is already set.
    EXPECT_EQ(r.feedFrame({ 0x3F, 0x50, 0x01, 0xEB, 0xDE, 0, 0, 0, 0 }), 0);
    EXPECT_EQ(week, (60382 - 44244) / 7);
    EXPECT_EQ(r.dec->m_week, 2305);
    EXPECT_EQ(r.ofMessage(1013)[0].sub, 0x001);

    // A second 1019 of PRN 3 replaces the first.
    EXPECT_EQ(r.feedFrame(ephemerisPayload(3, 11)), 2);
    // A reference, so the checks further down see the list as it is after the later messages.
    const gnss_ephemeris_list_t& list = r.dec->m_ephemerisList;
    ASSERT_EQ(list.count, 2);
    EXPECT_EQ(list.items[0].PRN, 3);
    EXPECT_EQ(list.items[0].IODE, 11);
    EXPECT_EQ(list.items[1].PRN, 4);
    EXPECT_EQ(list.items[2].sat, -1);

    // PRN 41 raises nothing; PRNs 33..40 raise the event but never take
    // PRN 1's slot (both have index 0).
    const size_t before = r.events.size();
    EXPECT_EQ(r.feedFrame(ephemerisPayload(41, 1)), 0);
    EXPECT_EQ(r.events.size(), before);
    // PRN 1 is stored first, as the third record. If the PRN 35 that follows were matched by
    // index, it would overwrite this record and its IODE of 99.
    EXPECT_EQ(r.feedFrame(ephemerisPayload(1, 99)), 2);
    EXPECT_EQ(r.feedFrame(ephemerisPayload(35, 7)), 2);
    EXPECT_EQ(r.events.back().message, 1019);
    EXPECT_EQ(r.events.back().sub, -1);
    EXPECT_EQ(r.events.back().prns[0], 35);
    ASSERT_EQ(list.count, 3);
    EXPECT_EQ(list.items[2].PRN, 1);
    EXPECT_EQ(list.items[2].IODE, 99);

    // A full list keeps its 32 records; the event is still raised.
    for (int prn = 1; prn <= 32; ++prn)
        r.feedFrame(ephemerisPayload(prn, 50));
    ASSERT_EQ(list.count, 32);
    const size_t n = r.events.size();
    // The list was filled in the order 3, 4, 1, 2, 5, 6, so index 5 holds PRN 6. With that record
    // gone, the next PRN 6 finds neither a record to replace nor a free slot.
    std::memset(&r.dec->m_ephemerisList.items[5], 0, sizeof(_gnss_ephemeris));
    r.dec->m_ephemerisList.items[5].sat = 99; // PRN 6's record replaced by a foreign index
    r.dec->m_ephemerisList.items[5].PRN = 99;
    EXPECT_EQ(r.feedFrame(ephemerisPayload(6, 51)), 2);
    EXPECT_EQ(r.events.size(), n + 1);
    EXPECT_EQ(list.count, 32);
    // 51 was the IODE of the ephemeris that found no room, so it must not have displaced any
    // record.
    for (const auto& e : list.items)
        EXPECT_NE(e.IODE, 51);
}

TEST(Rtcm3Messages, SystemNames)
{
    // Each system is a single bit. A mix of bits such as 3 has no name and gives NONE, as 0 does;
    // 255 is the one combination with its own.
    const std::pair<int, const char*> cases[]
        = { { 1, "GPS" }, { 2, "SBAS" }, { 4, "GLONASS" }, { 8, "Galileo" }, { 16, "QZSS" }, { 32, "BeiDou" },
              { 64, "IRN" }, { 128, "LEO" }, { 255, "ALL" }, { 0, "NONE" }, { 3, "NONE" } };
    for (const auto& c : cases)
        EXPECT_STREQ(MicaRTCM3::toSystemString(c.first), c.second) << c.first;
}

// ---------------------------------------------------------------------------
// Station epoch from the real base stream: 1005, ephemerides, 1004
// ---------------------------------------------------------------------------

TEST(Rtcm3StationEpoch, FiveEphemeridesGiveTheStationEpochFourDoNot)
{
    const auto frames = rtcm3Split(readBytes(RTCM_DATA + "testglo.rtcm3"));
    const Rtcm3Frame* arp = nullptr;
    // These point into frames, which must not be changed while they are in use.
    std::vector<const Rtcm3Frame*> ephs, obs;
    for (const auto& f : frames) {
        if (f.message == 1005 && !arp) arp = &f;
        if (f.message == 1019) ephs.push_back(&f);
        if (f.message == 1004) obs.push_back(&f);
    }
    ASSERT_NE(arp, nullptr);
    ASSERT_GE(ephs.size(), 5u);
    ASSERT_FALSE(obs.empty());
    // The same stream with five and with four ephemerides, so that their number alone decides
    // whether the station epoch appears.
    for (size_t neph : { 5u, 4u }) {
        SCOPED_TRACE(neph);
        RecordingDecoder r;
        // The order matters: the station epoch is formed when the 1004 arrives, from the position
        // and ephemerides received by then.
        r.feedFrame(arp->payload);
        for (size_t k = 0; k < neph; ++k)
            r.feedFrame(ephs[k]->payload);
        // Drops the events of the setup messages, so the counts below concern the 1004 alone.
        r.events.clear();
        EXPECT_EQ(r.feedFrame(obs.back()->payload), 1);
        if (neph == 5) {
            ASSERT_EQ(r.events.size(), 2u);
            EXPECT_EQ(r.events[0].message, 1004);
            EXPECT_EQ(r.events[1].message, RTCM_EVENT_STATION_EPOCH);
            EXPECT_EQ(r.events[1].sub, r.events[0].sub);
            const _gps_data& g = r.dec->m_stationData;
            EXPECT_EQ(g.week, r.dec->m_week);
            EXPECT_EQ(g.tow, g.obs.tow);
            // begin() is enough, as a single 1005 was fed and the map holds one station.
            EXPECT_DOUBLE_EQ(g.pos[0], r.dec->m_stationPositions.begin()->second.x);
            // Observations and satellite list reduced to the same satellites,
            // each with an ephemeris and above the 10 degree mask.
            ASSERT_GT(g.svnav.count, 0);
            ASSERT_EQ(g.svnav.count, g.obs.count);
            for (int i = 0; i < g.svnav.count; ++i) {
                EXPECT_GE(g.svnav.data[i].el, 10.0);
                bool found = false;
                for (int k = 0; k < 5; ++k)
                    found |= r.dec->m_ephemerisList.items[k].PRN == g.svnav.data[i].prn;
                EXPECT_TRUE(found) << g.svnav.data[i].prn;
            }
        } else {
            ASSERT_EQ(r.events.size(), 1u);
            EXPECT_EQ(r.events[0].message, 1004);
        }
    }
}

TEST(Rtcm3StationEpoch, UnknownStationIsReported)
{
    // Station 9 is known, but the observations come from station 10. They are still delivered and
    // the result is still 1; just the station epoch is left out, so the two events are the 1005
    // and the 1004.
    RecordingDecoder r;
    r.feedFrame(stationPayload(1005, 9, 1, 2, 3));
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.feedFrame(observationPayload(1004, 10, 0, 0, { { 3 } })), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "STATION position not received\n");
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[1].message, 1004);
}

// ---------------------------------------------------------------------------
// Real streams
// ---------------------------------------------------------------------------

TEST(Rtcm3RealStreams, EveryFramePassesItsCrc)
{
    struct Case {
        const char* file;
        size_t frames;
    } cases[] = { { "testglo.rtcm3", 429 }, { "pygpsdata-NTRIP-USCL00CHL0.log", 35 },
        { "pygpsdata-NTRIP-1300-1302.log", 72 }, { "pygpsdata-NTRIP-4076.log", 11 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto bytes = readBytes(RTCM_DATA + c.file);
        // rtcm3Split finds the frames separately from the decoder, so the two counts check each
        // other as well as the fixed number.
        const auto frames = rtcm3Split(bytes);
        EXPECT_EQ(frames.size(), c.frames);
        RecordingDecoder r;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const FeedCount n = feedCounting(*r.dec, bytes);
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(n.failed, 0);
        EXPECT_EQ(static_cast<size_t>(n.frames), frames.size());
        EXPECT_EQ(err.find("crc check error"), std::string::npos) << err;
    }
}

TEST(Rtcm3RealStreams, OneFlippedPayloadByteLosesExactlyThatFrame)
{
    const auto bytes = readBytes(RTCM_DATA + "testglo.rtcm3");
    const auto frames = rtcm3Split(bytes);
    // An undamaged run supplies the reference counts. The fixed numbers below make sure the stream
    // really holds both message types.
    RecordingDecoder clean;
    clean.feed(bytes);
    const size_t n1004 = clean.ofMessage(1004).size();
    const size_t n1019 = clean.ofMessage(1019).size();
    ASSERT_EQ(n1004, 186u);
    ASSERT_EQ(n1019, 19u);
    for (int which : { 1004, 1019 }) {
        SCOPED_TRACE(which);
        const Rtcm3Frame* target = nullptr;
        // Takes the first such frame in the second half of the stream, so that frames both before
        // and after it are checked.
        for (const auto& f : frames)
            if (f.message == which && f.offset > bytes.size() / 2) {
                target = &f;
                break;
            }
        ASSERT_NE(target, nullptr);
        auto copy = bytes;
        // Skips the 3 header bytes and hits the middle of the payload. The length field is
        // untouched, so the following frames stay aligned and the total number of completed frames
        // does not change.
        copy[target->offset + 3 + target->payload.size() / 2] ^= 0x10;
        RecordingDecoder r;
        testing::internal::CaptureStderr();
        const FeedCount n = feedCounting(*r.dec, copy);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(n.failed, 1);
        EXPECT_EQ(n.frames, static_cast<int>(frames.size()));
        // The comparison counts as 1 or 0: one message fewer for the damaged type, none for the
        // other.
        EXPECT_EQ(r.ofMessage(1004).size(), n1004 - (which == 1004));
        EXPECT_EQ(r.ofMessage(1019).size(), n1019 - (which == 1019));
        EXPECT_EQ(r.ofMessage(1005).size(), clean.ofMessage(1005).size());
    }
}

// ---------------------------------------------------------------------------
// Reader thread
// ---------------------------------------------------------------------------

TEST(Rtcm3Reader, FileSourceIsPacedAndEndsWithEndOfStream)
{
    // Four 1001 messages (1 each, paced), a 1005 between them (not paced).
    std::vector<uint8_t> bytes;
    // The 1001 messages give a result of 1 but raise no event, so the recorder sees the four 1005s
    // and the end of the stream: five in all.
    for (int k = 0; k < 4; ++k) {
        const auto f = rtcm3Frame(observationPayload(1001, 1, 1000 * k, 0, { { 5 } }));
        bytes.insert(bytes.end(), f.begin(), f.end());
        const auto s = rtcm3Frame(stationPayload(1005, k, 1, 2, 3));
        bytes.insert(bytes.end(), s.begin(), s.end());
    }
    TempDir dir("rtcm3reader");
    {
        // The inner scope closes the file, so everything is written out before it is opened for
        // reading.
        std::ofstream out(dir.file("obs.rtcm3"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    FileStream file;
    ASSERT_TRUE(file.open(dir.file("obs.rtcm3"), std::ios::in | std::ios::binary));
    RecordingDecoder r(&file);
    // Set on the reader thread and polled by the test thread, hence atomic.
    std::atomic<bool> ended { false };
    auto inner = r.dec->m_handler;
    r.dec->m_handler = [&](int m, int s, void* d, void* x, void* u) {
        // The event is recorded before the flag is set, so it is already in r.events when the wait
        // below ends.
        const bool result = inner(m, s, d, x, u);
        if (m == RTCM_EVENT_END_OF_STREAM) ended = true;
        return result;
    };
    const auto t0 = std::chrono::steady_clock::now();
    r.dec->start(false);
    // The loop ends by itself at the end of the file; only the reader thread
    // touches the file meanwhile.
    kerlon::test::waitFor([&] { return ended.load(); });
    // r.events is filled by the reader thread, so it is read only after stop().
    r.dec->stop();
    const auto ms
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
              .count();
    // Four observation messages at 50 ms each make 200 ms. Only a lower bound is checked, since a
    // busy machine may take longer.
    EXPECT_GE(ms, 4 * 50); // a pause after each observation message
    ASSERT_EQ(r.events.size(), 5u);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(r.events[k].message, 1005);
    EXPECT_EQ(r.events[4].message, RTCM_EVENT_END_OF_STREAM);
    EXPECT_EQ(r.events[4].sub, -1);
}

// 400 observation messages from a live source: paced like a file (50 ms each)
// they would take 20 s, far beyond what a busy machine adds to their decoding.
TEST(Rtcm3Reader, LiveSourceIsNotPacedAndStopRaisesNothing)
{
    constexpr int kMessages = 400;
    std::vector<uint8_t> bytes;
    for (int k = 0; k < kMessages; ++k) {
        const auto f = rtcm3Frame(observationPayload(1002, 1, 1000 * k, 0, { { 5 } }));
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    MemoryStream live(bytes, true);
    RecordingDecoder r(&live);
    std::atomic<int> seen { 0 };
    auto inner = r.dec->m_handler;
    r.dec->m_handler = [&](int m, int s, void* d, void* x, void* u) {
        // Counts events of every kind. The exact comparison with kMessages after stop() would
        // therefore also catch an additional end-of-stream event.
        ++seen;
        return inner(m, s, d, x, u);
    };
    const auto t0 = std::chrono::steady_clock::now();
    r.dec->start(false);
    kerlon::test::waitFor([&] { return seen >= kMessages; }, 60);
    // Measured before stop(), so that the time needed to end the thread is not included.
    const auto ms
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
              .count();
    r.dec->stop();
    EXPECT_EQ(seen, kMessages);
    // Half of the 20 s that pacing would take, which leaves wide room on both sides.
    EXPECT_LT(ms, 10000);
    EXPECT_EQ(r.ofMessage(RTCM_EVENT_END_OF_STREAM).size(), 0u);
    EXPECT_FALSE(r.dec->m_running);
}

TEST(Rtcm3ReaderDeathTest, StartWithoutSourceIsAFailedAssertion)
{
    // This style runs the test program anew for the child process instead of only forking, which
    // is the sounder choice in a program that has started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process. The text is a regular expression, where .* takes up
    // the part of the path that depends on the build machine.
    EXPECT_DEATH(
        {
            MicaRTCM3 dec(nullptr);
            dec.start(false);
        },
        "Assertion failed: m_stream, file .*src/drivers/rtcm/rtcm.cpp");
}

} // namespace
