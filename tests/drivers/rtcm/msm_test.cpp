// RTCM 3 MSM decoding on hand-made messages: header limits and epoch times,
// the MSM4..MSM7 bodies with their "no value" codes, the GPS observation
// record of MSM4/MSM5 and the signal tables.
#include "drivers/rtcm/msm_helpers.h"
#include "drivers/rtcm/rtcm.h"
#include "support/rtcm3_framer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace kerlon::test;

namespace {

// Metres that light travels in one millisecond. MSM ranges are sent in milliseconds and fractions
// of them, so the expected ranges below are a count of milliseconds times this value.
constexpr double LIGHT_MS = 299792.458; // m
// The wavelengths of the observation record, m (c / 1575.42 MHz and
// c / 1227.60 MHz to 14 digits).
constexpr double LAMBDA_L1 = 0.19029367279836;
constexpr double LAMBDA_L2 = 0.24421021342457;

// A decoder that keeps a copy of every MSM4/MSM5 event.
struct MsmDecoder {
    // The handler set in the constructor captures this, so an MsmDecoder has to stay where it was
    // built. Moving one would leave the moved decoder calling into the old object.
    std::unique_ptr<MicaRTCM3> dec = std::make_unique<MicaRTCM3>(nullptr);
    struct Event {
        int message, sub;
        gps_osr_t osr;
        MicaRTCM3::msm_msg5_t msg5; // MSM5 events only
        MicaRTCM3::msm_msg4_t msg4; // MSM4 events only
    };
    // Filled in order of arrival across calls of feed. It stays empty for refused messages and for
    // MSM types or systems that decode without an event.
    std::vector<Event> events;
    std::string out, err;

    MsmDecoder()
    {
        // What x points to depends on the message number, so it is cast only after m is compared.
        // The structures are copied whole, which lets a test read them after process has returned.
        // The part that does not belong to the message stays zeroed by the initialiser of e.
        dec->m_handler = [this](int m, int s, void* d, void* x, void*) {
            Event e {};
            e.message = m;
            e.sub = s;
            if (d) e.osr = *static_cast<const gps_osr_t*>(d);
            if (m == 1075) e.msg5 = *static_cast<const MicaRTCM3::msm_msg5_t*>(x);
            if (m == 1074) e.msg4 = *static_cast<const MicaRTCM3::msm_msg4_t*>(x);
            events.push_back(e);
            return true;
        };
    }
    // Feeds one frame around payload; its result, with the console captured.
    int feed(const std::vector<uint8_t>& payload)
    {
        // Both streams are captured anew for each frame, so err holds the text of the last frame
        // alone and can be compared whole. The captures must be ended before returning, since
        // googletest allows one active capture per stream.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const auto f = rtcm3Frame(payload);
        const int r = dec->process(f.data(), f.size());
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        return r;
    }
};

// Builds the fields of a GPS message: type 4 gives 1074, type 7 gives 1077. Whatever is not set
// here keeps the defaults of MsmFields, and tests override it afterwards.
MsmFields gps(int type, std::vector<int> sats, std::vector<int> sigs)
{
    MsmFields f;
    f.message = 1070 + type;
    f.sats = std::move(sats);
    f.sigs = std::move(sigs);
    return f;
}

// The payload cut to n bytes.
std::vector<uint8_t> cut(std::vector<uint8_t> p, size_t n)
{
    // The cut is made before feed puts the frame around the payload, so the decoder meets a
    // complete frame whose message is too short, not a broken frame.
    p.resize(n);
    return p;
}

// The table drives one payload per case through a decoder and checks result and error text: 1 for
// a message that ends the epoch, 0 when more follow, -1 when it is refused. The fixed header takes
// 169 bits, so 21 bytes (168 bits) give the length error and 22 bytes (176 bits) pass when there
// are no cells. With 8 x 8 cells the mask would end at bit 233, so the same 22 bytes give the
// count error instead.
TEST(RtcmMsmHeader, CellLimitsLengthsAndEpochEnd)
{
    // Eight satellites with eight signals make 64 cells, the largest count accepted here; nine
    // make 72 and are refused, for header-only MSM1 as well as for MSM4.
    const std::vector<int> eight = { 1, 2, 3, 4, 5, 6, 7, 8 };
    const std::vector<int> nine = { 1, 2, 3, 4, 5, 6, 7, 8, 9 };
    // The error text is compared character by character, so this string has to match the decoder's
    // output exactly, spelling and spacing included.
    const std::string countError = "MicaRTCM3::parseMSMHeader:: numbeer of sats and signs error : nsat=";
    // The two messages differ in the multiple message flag alone, which shows that this flag
    // decides between the results 1 and 0.
    MsmFields last = gps(4, { 3 }, { 2 });
    MsmFields more = last;
    more.multiple = 1;
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        int result;
        std::string err;
    } cases[] = {
        { "MSM4 8 x 8 cells", msmPayload(gps(4, eight, eight)), 1, "" },
        { "MSM7 8 x 8 cells", msmPayload(gps(7, eight, eight)), 1, "" },
        { "MSM4 9 x 8 cells", msmPayload(gps(4, nine, eight)), -1, countError + "9, nsigs=8\n" },
        { "MSM1 9 x 8 cells", msmPayload(gps(1, nine, eight)), -1, countError + "9, nsigs=8\n" },
        { "MSM4 1 x 64 cells",
            msmPayload(gps(4, { 5 },
                [] {
                    std::vector<int> v;
                    // Signal ids 1 to 32 set the whole signal mask, so the single satellite of
                    // this case has 32 cells.
                    for (int s = 1; s <= 32; ++s)
                        v.push_back(s);
                    return v;
                }())),
            1, "" },
        { "168 bits", cut(msmPayload(gps(3, {}, {})), 21), -1,
            "MicaRTCM3::parseMSMHeader::  length error\n" },
        { "169 bits, no cell", cut(msmPayload(gps(3, {}, {})), 22), 1, "" },
        { "cell mask cut", cut(msmPayload(gps(3, eight, eight)), 22), -1, countError + "8, nsigs=8\n" },
        { "MSM2 header", msmPayload(gps(2, { 1 }, { 2 })), 1, "" },
        { "MSM3 more follow",
            [] {
                MsmFields f = gps(3, { 1 }, { 2 });
                f.multiple = 1;
                return msmPayload(f);
            }(),
            0, "" },
        { "MSM4 last of the epoch", msmPayload(last), 1, "" },
        { "MSM4 more follow", msmPayload(more), 0, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new decoder per case keeps events and leftover stream bytes of one case out of the
        // next.
        MsmDecoder d;
        EXPECT_EQ(d.feed(c.payload), c.result);
        EXPECT_EQ(d.err, c.err);
        // Events are checked for refused messages only, because accepted ones differ: MSM4 raises
        // an event, while the header-only types and MSM7 are not expected to.
        if (c.result < 0) {
            EXPECT_TRUE(d.events.empty());
        }
    }

    // Every body layout: one bit short of its satellites and cells is refused
    // (the payload is cut to whole bytes, so the sizes are chosen to end on a
    // byte boundary: 169 + 2 cells + 2 x satellite bits + 2 x cell bits).
    for (int type = 4; type <= 7; ++type) {
        SCOPED_TRACE(type);
        MsmFields f = gps(type, { 4, 9 }, { 2 });
        // The full message has to pass before the cut one says anything about the length check.
        // The loop leaves the flag at 1, so the cut message below also shows that a refusal gives
        // -1 and not the 0 of "more follow".
        for (int multiple : { 0, 1 }) {
            f.multiple = multiple;
            MsmDecoder d;
            EXPECT_EQ(d.feed(msmPayload(f)), multiple ? 0 : 1);
            EXPECT_EQ(d.err, "");
        }
        // Bits per satellite are 8 + 10 for the rough range, plus 4 + 14 for extended information
        // and rate in MSM5 and MSM7. Bits per cell are 15 + 22 + 4 + 1 + 6 in MSM4 and 20 + 24 +
        // 10 + 1 + 10 in MSM6; MSM5 and MSM7 add 15 for the fine rate.
        const int sat = type == 4 || type == 6 ? 18 : 36;
        const int cell = type == 4 ? 48 : type == 5 ? 63 : type == 6 ? 65 : 80;
        const int bits = 169 + 2 + 2 * sat + 2 * cell;
        MsmDecoder d;
        // (bits - 1) / 8 is the largest number of whole bytes that cannot hold the message. MSM5
        // needs 369 bits and gets 46 bytes, 368 bits; MSM4 needs 303 and gets 37 bytes, 296 bits.
        EXPECT_EQ(d.feed(cut(msmPayload(f), static_cast<size_t>((bits - 1) / 8))), -1);
        EXPECT_EQ(d.err, "MicaRTCM3::parseMSM" + std::to_string(type) + "::  length error\n");
        EXPECT_TRUE(d.events.empty());
    }
}

TEST(RtcmMsmHeader, FieldsAndEpochTimesOfEverySystem)
{
    // The epoch is the raw 30-bit field. The second BeiDou case crosses the end of the week:
    // 604790000 ms + 14 s is 604804 s, which wraps at 604800 s to 4 s. GLONASS fills glonassTod
    // and leaves tow at 0, the other systems the reverse.
    struct Case {
        int message;
        uint32_t epoch;
        double tow, glonassTod;
    } cases[] = {
        { 1074, 345600123, 345600.123, 0.0 },
        { 1094, 604799999, 604799.999, 0.0 },
        { 1104, 1000, 1.0, 0.0 },
        { 1114, 7, 0.007, 0.0 },
        { 1134, 100000, 100.0, 0.0 },
        // BeiDou time runs 14 s behind GPS time.
        { 1124, 345600123, 345614.123, 0.0 },
        { 1127, 604790000, 4.0, 0.0 },
        // GLONASS: day of week 5 in the top 3 bits, then ms of day.
        { 1084, (5u << 27) | 86399999u, 0.0, 86399.999 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        MsmFields f;
        f.message = c.message;
        f.station = 4095;
        f.epoch = c.epoch;
        f.iods = 5;
        f.clockSteering = 2;
        f.externalClock = 3;
        f.smoothing = 1;
        f.smoothingInterval = 6;
        // Satellites and signals are given out of order on purpose of the check below: they travel
        // as bit masks, so the decoder lists them ascending as 1, 33, 64 and 2, 17, 32. The cells
        // follow that sorted order, a row of three signals per satellite.
        f.sats = { 64, 1, 33 };
        f.sigs = { 32, 2, 17 };
        f.cells = { 1, 0, 1, 0, 1, 0, 1, 1, 1 };
        MsmDecoder d;
        d.feed(msmPayload(f));
        EXPECT_EQ(d.err, "");
        MicaRTCM3::msm_header_t h;
        // Starts at a value that no parsed header can give, so the final check proves that
        // parseMSMHeader has set it.
        int pos = -1;
        // System codes in the order of the message decades 107x to 113x. For 1124, 1124 / 10 - 107
        // is 5, which picks 32.
        const int systems[] = { 1, 4, 8, 2, 16, 32, 64 };
        // Parses the message that feed left in the decoder a second time. It has to stop the test
        // on failure, since h is not initialised and the checks below would read it.
        ASSERT_EQ(d.dec->parseMSMHeader(systems[c.message / 10 - 107], &h, &pos), 0);
        EXPECT_EQ(h.message, c.message);
        EXPECT_EQ(h.station, 4095);
        EXPECT_NEAR(h.tow, c.tow, 1e-9);
        EXPECT_NEAR(h.glonassTod, c.glonassTod, 1e-9);
        EXPECT_EQ(h.multiple, 0);
        EXPECT_EQ(h.iods, 5);
        EXPECT_EQ(h.clockSteering, 2);
        EXPECT_EQ(h.externalClock, 3);
        EXPECT_EQ(h.smoothing, 1);
        EXPECT_EQ(h.smoothingInterval, 6);
        ASSERT_EQ(h.nsat, 3);
        EXPECT_EQ(h.sats[0], 1);
        EXPECT_EQ(h.sats[1], 33);
        EXPECT_EQ(h.sats[2], 64);
        ASSERT_EQ(h.nsig, 3);
        EXPECT_EQ(h.sigs[0], 2);
        EXPECT_EQ(h.sigs[1], 17);
        EXPECT_EQ(h.sigs[2], 32);
        for (int k = 0; k < 9; ++k)
            EXPECT_EQ(h.cellMask[k], f.cells[k]) << k;
        // The position is the first bit after the cell mask, 169 fixed bits plus 3 x 3 cells,
        // where the body of the message starts.
        EXPECT_EQ(pos, 169 + 9);
    }
}

// GPS MSM4: rough range 70 ms + 512/1024 ms for every satellite, fine values
// chosen per cell.
TEST(RtcmMsm4, GpsObservationRecord)
{
    const double rough = (70 + 0.5) * LIGHT_MS;
    // Gives all satellites the same rough range of 70.5 ms, so that the expected values differ by
    // their fine parts alone. It sizes the rough fields from the satellite list, which therefore
    // has to be stored first.
    auto fields = [](std::vector<int> sats, std::vector<int> sigs) {
        MsmFields f = gps(4, std::move(sats), std::move(sigs));
        f.station = 77;
        f.epoch = 123456789;
        f.roughMs.assign(f.sats.size(), 70);
        f.roughMod.assign(f.sats.size(), 512);
        return f;
    };
    const double pr = std::ldexp(1.0, -24) * LIGHT_MS; // fine pseudorange unit, m
    const double ph = std::ldexp(1.0, -29) * LIGHT_MS; // fine phase range unit, m
    {
        SCOPED_TRACE("1C + 2S");
        MsmFields f = fields({ 5, 12 }, { 2, 15 });
        // Fine values run satellite by satellite, and by signal within a satellite: PRN 5 has 1000
        // for 1C and -2000 for 2S, PRN 12 has 3000 and -4000.
        f.finePr = { 1000, -2000, 3000, -4000 };
        f.finePh = { 100000, -200000, 300000, -400000 };
        MsmDecoder d;
        ASSERT_EQ(d.feed(msmPayload(f)), 1);
        ASSERT_EQ(d.events.size(), 1u);
        const auto& e = d.events[0];
        EXPECT_EQ(e.message, 1074);
        EXPECT_EQ(e.sub, 77);
        // The station number reaches the handler as its second argument; the field of that name in
        // the record stays 0.
        EXPECT_EQ(e.osr.station, 0);
        EXPECT_EQ(e.osr.reserved, 0);
        EXPECT_DOUBLE_EQ(e.osr.tow, 123456.789);
        EXPECT_EQ(e.osr.nsat, 2);
        EXPECT_EQ(e.osr.prn[0], 5);
        EXPECT_EQ(e.osr.prn[1], 12);
        EXPECT_EQ(e.osr.prn[2], 0);
        // prn is a packed list, but the observations are indexed by PRN - 1, so PRN 5 is at 4. Its
        // fine part of 1000 units is about 17.87 m on top of the rough range.
        EXPECT_NEAR(e.osr.P1[4], rough + 1000 * pr, 1e-9);
        EXPECT_NEAR(e.osr.P2[4], rough - 2000 * pr, 1e-9);
        EXPECT_NEAR(e.osr.P1[11], rough + 3000 * pr, 1e-9);
        EXPECT_NEAR(e.osr.P2[11], rough - 4000 * pr, 1e-9);
        EXPECT_NEAR(e.osr.L1[4], (rough + 100000 * ph) / LAMBDA_L1, 1e-6);
        EXPECT_NEAR(e.osr.L2[4], (rough - 200000 * ph) / LAMBDA_L2, 1e-6);
        EXPECT_NEAR(e.osr.L1[11], (rough + 300000 * ph) / LAMBDA_L1, 1e-6);
        EXPECT_NEAR(e.osr.L2[11], (rough - 400000 * ph) / LAMBDA_L2, 1e-6);
        for (int k = 0; k < 32; ++k) {
            if (k == 4 || k == 11) continue;
            EXPECT_FALSE(
                isvalid(e.osr.P1[k]) || isvalid(e.osr.P2[k]) || isvalid(e.osr.L1[k]) || isvalid(e.osr.L2[k]))
                << k;
            // isvalid tells only whether a value is usable. Copying the bits out checks the exact
            // marker, which a comparison of doubles could not do for a NaN.
            uint64_t bits;
            std::memcpy(&bits, &e.osr.L2[k], 8);
            EXPECT_EQ(bits, GNSS_NAN_BITS);
        }
    }
    {
        // 5I cells are not converted and do not shift the cells after them.
        SCOPED_TRACE("1C + 5I");
        MsmFields f = fields({ 1, 2 }, { 2, 22 });
        // The values in cell order are 1/1C, 1/5I, 2/1C, 2/5I. Satellite 2 must get 30; a decoder
        // that did not count the skipped 5I cell would give it 20.
        f.finePr = { 10, 20, 30, 40 };
        f.finePh = { 11, 21, 31, 41 };
        MsmDecoder d;
        ASSERT_EQ(d.feed(msmPayload(f)), 1);
        const gps_osr_t& o = d.events.at(0).osr;
        EXPECT_NEAR(o.P1[0], rough + 10 * pr, 1e-9);
        EXPECT_NEAR(o.P1[1], rough + 30 * pr, 1e-9);
        EXPECT_NEAR(o.L1[1], (rough + 31 * ph) / LAMBDA_L1, 1e-6);
        EXPECT_FALSE(isvalid(o.P2[0]) || isvalid(o.P2[1]) || isvalid(o.L2[0]) || isvalid(o.L2[1]));
    }
    {
        // "No value" codes: fine pseudorange -16384, fine phase range -2^21,
        // rough range 255. Satellite 40 is not a GPS PRN of the record; PRN 9
        // has an absent 1C cell and two L2 signals (2W then 2L), of which the
        // second has no pseudorange.
        SCOPED_TRACE("no value");
        MsmFields f = fields({ 3, 7, 9, 40 }, { 2, 10, 16 });
        f.roughMs = { 70, 255, 70, 70 };
        // One row of three signals per satellite. The fine arrays below have an entry for the
        // seven set cells only, so changing a bit here shifts the meaning of all values after it.
        f.cells = { 1, 1, 0, 1, 1, 0, 0, 1, 1, 1, 0, 0 };
        // cells: 3/1C 3/2W 7/1C 7/2W 9/2W 9/2L 40/1C
        f.finePr = { -16384, 5, 6, 7, 8, -16384, 9 };
        f.finePh = { 1, -2097152, 2, 3, 4, 5, 6 };
        MsmDecoder d;
        ASSERT_EQ(d.feed(msmPayload(f)), 1);
        const gps_osr_t& o = d.events.at(0).osr;
        EXPECT_EQ(o.nsat, 4);
        // The satellite list keeps number 40 although the record has no observation for it, so
        // nsat counts satellites of the message, not of usable observations.
        EXPECT_EQ(o.prn[3], 40);
        // Pseudorange and phase of a cell are judged separately: 3/1C loses its pseudorange but
        // keeps its phase, and 3/2W the other way round.
        EXPECT_FALSE(isvalid(o.P1[2]));
        EXPECT_NEAR(o.L1[2], (rough + 1 * ph) / LAMBDA_L1, 1e-6);
        EXPECT_NEAR(o.P2[2], rough + 5 * pr, 1e-9);
        EXPECT_FALSE(isvalid(o.L2[2]));
        for (double v : { o.P1[6], o.P2[6], o.L1[6], o.L2[6] })
            EXPECT_FALSE(isvalid(v)); // rough range 255
        EXPECT_FALSE(isvalid(o.P1[8]) || isvalid(o.L1[8]));
        EXPECT_NEAR(o.P2[8], rough + 8 * pr, 1e-9); // kept: the 2L cell has none
        EXPECT_NEAR(o.L2[8], (rough + 5 * ph) / LAMBDA_L2, 1e-6); // overwritten by 2L
        // The decoded message marks gaps in two ways: a missing rough range is 0.0, while a
        // missing fine value is MSM_NO_VALUE. Code that adds the two has to test both.
        const auto& m = d.events.at(0).msg4;
        EXPECT_EQ(m.roughRange[1], 0.0);
        EXPECT_EQ(m.finePseudorange[0], MSM_NO_VALUE);
        EXPECT_EQ(m.finePhaseRange[1], MSM_NO_VALUE);
        EXPECT_EQ(m.finePhaseRange[7], MSM_NO_VALUE); // beyond the 7 cells
        EXPECT_NEAR(m.finePseudorange[6], 9 * pr, 1e-12);
    }
    {
        // Other systems decode without an event.
        MsmFields f = fields({ 3 }, { 2 });
        f.message = 1094;
        MsmDecoder d;
        EXPECT_EQ(d.feed(msmPayload(f)), 1);
        EXPECT_TRUE(d.events.empty());
    }
}

TEST(RtcmMsm5, RatesExtendedInformationAndCellValues)
{
    MsmFields f = gps(5, { 2, 31 }, { 3, 9 });
    f.station = 12;
    f.epoch = 1000;
    // With more messages to follow, feed returns 0, yet the event must already have been raised:
    // it belongs to the message and does not wait for the end of the epoch.
    f.multiple = 1;
    f.roughMs = { 68, 80 };
    f.extended = { 3, 14 };
    f.roughMod = { 0, 1023 };
    f.roughRate = { -8192, -812 };
    // Satellite 2 has both signals and satellite 31 only signal 9, so the third entry of the cell
    // arrays is 31/9.
    f.cells = { 1, 1, 0, 1 };
    // These are the ends of the 15-bit and, below, the 22-bit signed range. The lowest usable
    // value is one above the "no value" code, so -16383 must decode as a number where -16384 would
    // not.
    f.finePr = { 16383, -16383, 1 };
    f.finePh = { 2097151, -2097151, -1 };
    f.lock = { 15, 0, 7 };
    f.half = { 1, 0, 1 };
    f.cnr = { 63, 0, 44 };
    f.fineRate = { -16384, 16383, -5 };
    MsmDecoder d;
    ASSERT_EQ(d.feed(msmPayload(f)), 0);
    ASSERT_EQ(d.events.size(), 1u);
    EXPECT_EQ(d.events[0].message, 1075);
    EXPECT_EQ(d.events[0].sub, 12);
    const auto& m = d.events[0].msg5;
    EXPECT_DOUBLE_EQ(m.roughRange[0], 68 * LIGHT_MS);
    EXPECT_DOUBLE_EQ(m.roughRange[1], (80 + 1023.0 / 1024) * LIGHT_MS);
    EXPECT_EQ(m.extended[0], 3);
    EXPECT_EQ(m.extended[1], 14);
    EXPECT_EQ(m.extended[2], 15); // not decoded
    // A missing rough rate becomes 0.0 and cannot be told from a true zero, unlike the missing
    // fine rate below, which gets MSM_NO_VALUE.
    EXPECT_EQ(m.roughRate[0], 0.0); // "no value"
    EXPECT_EQ(m.roughRate[1], -812.0);
    EXPECT_EQ(m.fineRate[0], MSM_NO_VALUE);
    // The fine rate counts in steps of 0.0001 m/s, so 16383 gives 1.6383; the rough rate is in
    // whole m/s.
    EXPECT_NEAR(m.fineRate[1], 1.6383, 1e-12);
    EXPECT_NEAR(m.fineRate[2], -0.0005, 1e-12);
    EXPECT_NEAR(m.finePseudorange[0], 16383 * std::ldexp(LIGHT_MS, -24), 1e-12);
    EXPECT_NEAR(m.finePhaseRange[2], -std::ldexp(LIGHT_MS, -29), 1e-15);
    EXPECT_EQ(m.lock[0], 15);
    EXPECT_EQ(m.lock[2], 7);
    EXPECT_EQ(m.halfCycle[0], 1);
    EXPECT_EQ(m.halfCycle[1], 0);
    EXPECT_EQ(m.cnr[0], 63.0);
    EXPECT_EQ(m.cnr[2], 44.0);
    const gps_osr_t& o = d.events[0].osr;
    // Signals 3 and 9 are GPS 1P and 2P, so P codes fill the same P1 and P2 entries as the civil
    // signals of the MSM4 test.
    EXPECT_NEAR(o.P1[1], m.roughRange[0] + m.finePseudorange[0], 1e-9);
    EXPECT_NEAR(o.P2[1], m.roughRange[0] + m.finePseudorange[1], 1e-9);
    EXPECT_NEAR(o.L2[30], (m.roughRange[1] + m.finePhaseRange[2]) / LAMBDA_L2, 1e-6);
    EXPECT_FALSE(isvalid(o.P1[30]));
}

TEST(RtcmMsm67, ExtendedResolutionRecordsWithoutEvent)
{
    // Both types share one set of fields. The extended information and the rates have no place in
    // MSM6, so they are checked for MSM7 alone.
    for (int type : { 6, 7 }) {
        SCOPED_TRACE(type);
        MsmFields f;
        f.message = 1120 + type; // BeiDou
        f.epoch = 5000;
        f.sats = { 19, 46 };
        f.sigs = { 2, 8 };
        f.cells = { 1, 1, 1, 0 };
        f.roughMs = { 75, 255 };
        f.roughMod = { 100, 200 };
        f.extended = { 1, 2 };
        f.roughRate = { 123, -8192 };
        // MSM6 and MSM7 widen the fine pseudorange to 20 bits and the phase range to 24, which
        // moves the "no value" codes to -524288 and -8388608.
        f.finePr = { 524287, -524288, -3 };
        f.finePh = { 8388607, -8388608, 77 };
        f.lock = { 1023, 704, 1 };
        f.half = { 0, 1, 0 };
        f.cnr = { 1023, 800, 16 };
        f.fineRate = { 12, -16384, 0 };
        MsmDecoder d;
        ASSERT_EQ(d.feed(msmPayload(f)), 1);
        EXPECT_EQ(d.err, "");
        EXPECT_TRUE(d.events.empty());
        // No event is raised, so the results are read from the decoder's own m_msm6 or m_msm7,
        // which the next message of that type may overwrite.
        const MicaRTCM3::msm_header_t& h = type == 6 ? d.dec->m_msm6.header : d.dec->m_msm7.header;
        EXPECT_EQ(h.message, 1120 + type);
        EXPECT_DOUBLE_EQ(h.tow, 19.0);
        const double* rough = type == 6 ? d.dec->m_msm6.roughRange : d.dec->m_msm7.roughRange;
        const double* fpr = type == 6 ? d.dec->m_msm6.finePseudorange : d.dec->m_msm7.finePseudorange;
        const double* fph = type == 6 ? d.dec->m_msm6.finePhaseRange : d.dec->m_msm7.finePhaseRange;
        const double* cnr = type == 6 ? d.dec->m_msm6.cnr : d.dec->m_msm7.cnr;
        const int* lock = type == 6 ? d.dec->m_msm6.lock : d.dec->m_msm7.lock;
        const int* half = type == 6 ? d.dec->m_msm6.halfCycle : d.dec->m_msm7.halfCycle;
        EXPECT_DOUBLE_EQ(rough[0], (75 + 100 / 1024.0) * LIGHT_MS);
        EXPECT_EQ(rough[1], 0.0);
        EXPECT_NEAR(fpr[0], 524287 * std::ldexp(LIGHT_MS, -29), 1e-12);
        EXPECT_EQ(fpr[1], MSM_NO_VALUE);
        // This cell belongs to satellite 46, whose rough range is missing. Its fine value is
        // decoded all the same, so a valid fine value does not by itself mean a usable range.
        EXPECT_NEAR(fpr[2], -3 * std::ldexp(LIGHT_MS, -29), 1e-12);
        EXPECT_NEAR(fph[0], 8388607 * std::ldexp(LIGHT_MS, -31), 1e-12);
        EXPECT_EQ(fph[1], MSM_NO_VALUE);
        EXPECT_EQ(lock[0], 1023);
        EXPECT_EQ(lock[1], 704);
        EXPECT_EQ(half[1], 1);
        // The signal strength has steps of 1/16 here: 1023 gives 63.9375 and 16 gives 1. In MSM5
        // the steps are whole units.
        EXPECT_DOUBLE_EQ(cnr[0], 1023 / 16.0);
        EXPECT_DOUBLE_EQ(cnr[2], 1.0);
        if (type == 7) {
            const auto& r = d.dec->m_msm7;
            EXPECT_EQ(r.extended[0], 1);
            EXPECT_EQ(r.extended[1], 2);
            EXPECT_EQ(r.roughRate[0], 123.0);
            EXPECT_EQ(r.roughRate[1], 0.0);
            EXPECT_NEAR(r.fineRate[0], 0.0012, 1e-12);
            EXPECT_EQ(r.fineRate[1], MSM_NO_VALUE);
        }
    }
}

TEST(RtcmMsm, SignalFrequenciesAndWavelengths)
{
    // The lists hold the signal ids expected to map to frequency index 0, 1, 2 and 3. An id in
    // none of them must give -1, as must any id of the systems 64 and 0.
    struct Case {
        int system;
        std::vector<int> f0, f1, f2, f3;
    } cases[] = {
        { 1, { 2, 3, 4, 30, 31, 32 }, { 8, 9, 10, 15, 16, 17 }, { 22, 23, 24 }, {} },
        { 2, { 2 }, {}, { 22, 23, 24 }, {} },
        { 4, { 2, 3 }, { 8, 9 }, {}, {} },
        { 8, { 2, 3, 4, 5, 6 }, { 8, 9, 10, 11, 12 }, { 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24 }, {} },
        { 16, { 2, 30, 31, 32 }, { 15, 16, 17 }, { 22, 23, 24 }, { 9, 10, 11 } },
        { 32, { 2, 3, 4 }, { 14, 15, 16 }, { 8, 9 }, {} },
        { 64, {}, {}, {}, {} },
        { 0, {}, {}, {}, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.system);
        // Runs one past both ends of the valid ids 1 to 32, so 0 and 33 are checked to be unknown.
        for (int s = 0; s <= 33; ++s) {
            int want = -1;
            const std::vector<int>* lists[] = { &c.f0, &c.f1, &c.f2, &c.f3 };
            for (int k = 0; k < 4; ++k)
                for (int v : *lists[k])
                    if (v == s) want = k;
            EXPECT_EQ(sig2freq(c.system, s), want) << s;
            const double wl = wavelength(c.system, s);
            if (c.system == 1 && want >= 0) {
                EXPECT_EQ(wl, gpswavelength(want));
            } else {
                // The fallback is 1.0 for other systems and for unknown GPS signals, so dividing
                // by it leaves a range in metres instead of cycles.
                EXPECT_EQ(wl, 1.0);
            }
        }
    }
    EXPECT_NEAR(gpswavelength(0), 299792458.0 / 1575.42e6, 1e-13);
    EXPECT_NEAR(gpswavelength(1), 299792458.0 / 1227.60e6, 1e-13);
    EXPECT_NEAR(gpswavelength(2), 299792458.0 / 1176.45e6, 1e-13);
    // An index outside 0 to 2 gives 0.0 here, not the 1.0 of wavelength, so the result cannot be
    // used as a divisor unchecked.
    EXPECT_EQ(gpswavelength(3), 0.0);
    EXPECT_EQ(gpswavelength(-1), 0.0);
}

TEST(RtcmMsm, PrintsCellsPerSatellite)
{
    MicaRTCM3::msm_header_t h {};
    h.nsat = 2;
    h.sats[0] = 3;
    h.sats[1] = 17;
    h.nsig = 3;
    // Two rows of three signals: satellite 3 has the first and third, satellite 17 the second and
    // third. An unset cell prints as x and uses up no value, so four values serve six positions.
    const int mask[] = { 1, 0, 1, 0, 1, 1 };
    std::memcpy(h.cellMask, mask, sizeof(mask));
    const double d[] = { 1.5, -2.0, 3.25, 4.0 };
    const int n[] = { 7, 8, 9, 10 };
    testing::internal::CaptureStdout();
    MicaRTCM3::printMSMCells(h, d);
    // The same cells with integers, as for lock times, must give the same layout.
    MicaRTCM3::printMSMCells(h, n);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "     3: 1.5, x, -2, \n     17: x, 3.25, 4, \n"
        "     3: 7, x, 8, \n     17: x, 9, 10, \n");
}

} // namespace
