// TARVO correction messages (RTCM 3 messages 4055 and 4060): messages of every
// sub-type are built by the shared TARVO test encoder from known values and parsed
// back; epochs assemble from several messages; truncated, inconsistent,
// oversized and random messages are rejected without reading past the buffer
// (the parser gets exact-size heap copies, so AddressSanitizer sees any
// over-read); the record printer is compared with a golden text.
#include "gnss/tarvo.h"
#include "support/tarvo_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kerlon::test;
using namespace kerlon::test::tarvo;

// Parses an exact-size heap copy of the first length bytes (all when -1).
int parse(_tarvo_data* d, const std::vector<uint8_t>& msg, long long length = -1)
{
    // Any negative length stands for the whole message, so a test of a truly negative length has
    // to call parseTarvoSSR itself.
    const size_t n = length < 0 ? msg.size() : static_cast<size_t>(length);
    std::unique_ptr<unsigned char[]> buf(new unsigned char[n > 0 ? n : 1]);
    if (n) std::memcpy(buf.get(), msg.data(), n);
    return parseTarvoSSR(d, buf.get(), length < 0 ? static_cast<long long>(msg.size()) : length);
}

std::unique_ptr<_tarvo_data> fresh()
{
    // The record must be reset before use; reset sets the epoch to 4294967295, as the text of an
    // empty record shows in TarvoDescribe.
    auto d = std::make_unique<_tarvo_data>();
    d->reset();
    return d;
}

// Slots are filled in order of arrival, so the tests look satellites up by PRN. Null means the
// satellite has no slot; the pointer refers into d and lasts no longer than the record.
const tarvo_ssr_t* findPrn(const _tarvo_data& d, int prn)
{
    for (int i = 0; i < d.ssr.count; ++i)
        if (d.ssr.items[i].prn == prn) return &d.ssr.items[i];
    return nullptr;
}

// Checks the record against the known values of one sub-type.
void expectDecoded(const _tarvo_data& d, int subtype)
{
    // Each tolerance is half the transmission step of its field plus a little for floating point:
    // radial is sent in steps of 0.0001, so rounding can cost up to 0.00005. A failed ASSERT
    // leaves only this helper, not the calling test.
    switch (subtype) {
    case 0:
        ASSERT_EQ(d.ssr.count, 3);
        for (const auto& o : kOrbits) {
            const tarvo_ssr_t* s = findPrn(d, o.prn);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->sat, o.prn - 1);
            EXPECT_EQ(s->iode, o.iode);
            EXPECT_NEAR(s->radial, o.radial, 0.00005 + 1e-12);
            EXPECT_NEAR(s->along, o.along, 0.0002 + 1e-12);
            EXPECT_NEAR(s->cross, o.cross, 0.0002 + 1e-12);
        }
        break;
    case 1:
        ASSERT_EQ(d.ssr.count, 2);
        for (const auto& c : kClocks) {
            const tarvo_ssr_t* s = findPrn(d, c.prn);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->iodc, c.iodc);
            EXPECT_NEAR(s->c0, c.c0, 0.00005 + 1e-12);
            EXPECT_NEAR(s->c1, c.c1, 0.0000005 + 1e-15);
            EXPECT_NEAR(s->c2, c.c2, 0.00000001 + 1e-15);
        }
        break;
    case 2:
        ASSERT_EQ(d.ssr.count, 2);
        for (int k = 0; k < 2; ++k) {
            // Orbit k and clock k travel together under the orbit's PRN, so the clock is looked up
            // there and not under kClocks[k].prn.
            const tarvo_ssr_t* s = findPrn(d, kOrbits[k].prn);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->iode, kOrbits[k].iode);
            EXPECT_NEAR(s->radial, kOrbits[k].radial, 0.00005 + 1e-12);
            EXPECT_NEAR(s->cross, kOrbits[k].cross, 0.0002 + 1e-12);
            EXPECT_EQ(s->iodc, kClocks[k].iodc);
            EXPECT_NEAR(s->c0, kClocks[k].c0, 0.00005 + 1e-12);
            EXPECT_EQ(s->c1, 0.0); // not part of sub-type 2
            EXPECT_EQ(s->c2, 0.0);
        }
        break;
    case 3:
        ASSERT_EQ(d.ssr.count, 3);
        for (const auto& b : kBiases) {
            const tarvo_ssr_t* s = findPrn(d, b.prn);
            ASSERT_NE(s, nullptr);
            ASSERT_EQ(s->nsig, static_cast<int>(b.sigs.size()));
            for (size_t k = 0; k < b.sigs.size(); ++k) {
                EXPECT_EQ(s->sig[k].signal_id, b.sigs[k].id);
                EXPECT_NEAR(s->sig[k].code_bias, b.sigs[k].code, 0.005 + 1e-12);
                EXPECT_NEAR(s->sig[k].phase_bias, b.sigs[k].phase, 0.005 + 1e-12);
            }
        }
        break;
    case 4:
        ASSERT_EQ(d.ssr.count, 2);
        for (const auto& io : kIonos) {
            const tarvo_ssr_t* s = findPrn(d, io.prn);
            ASSERT_NE(s, nullptr);
            ASSERT_EQ(s->ngrid, static_cast<int>(io.grids.size()));
            for (size_t k = 0; k < io.grids.size(); ++k) {
                EXPECT_EQ(s->grid[k].grid_id, io.grids[k].id);
                // 0.01 TECU steps, stored in metres of L1 delay.
                EXPECT_NEAR(
                    s->grid[k].stec, io.grids[k].tecu * 0.1623724475119947, 0.005 * 0.1623724475119947);
            }
        }
        break;
    case 5:
        // Delays are stored by grid position, all 32 in one message, and do not belong to a
        // satellite slot.
        for (int k = 0; k < 32; ++k) {
            SCOPED_TRACE(k);
            EXPECT_NEAR(d.trop[k].zhd, zhdOf(k), 0.0005 + 1e-12);
            EXPECT_NEAR(d.trop[k].zwd, zwdOf(k), 0.0005 + 1e-12);
        }
        break;
    case 6: {
        const tarvo_integrity_t& q = d.integrity;
        EXPECT_EQ(q.satMask, kSatMask);
        EXPECT_EQ(q.netMask, kNetMask);
        EXPECT_EQ(q.flag, 1);
        // The masks are expanded into lists of numbers that start at 1: three satellites, 1, 5 and
        // 64, and two networks, 1 and 7.
        ASSERT_EQ(q.nsats, 3);
        EXPECT_EQ(q.sats[0], 1);
        EXPECT_EQ(q.sats[1], 5);
        EXPECT_EQ(q.sats[2], 64);
        ASSERT_EQ(q.nnets, 2);
        EXPECT_EQ(q.nets[0], 1);
        EXPECT_EQ(q.nets[1], 7);
        // The quality arrays follow the position in these lists, not the satellite number: entry 2
        // belongs to satellite 64.
        for (int i = 0; i < 3; ++i) {
            EXPECT_DOUBLE_EQ(q.ura[i].ura_quality_indicator, (10 + i) * 0.001);
            EXPECT_DOUBLE_EQ(q.ura[i].ura_bias, (250 + i) * 0.001);
        }
        // iono is indexed by network first. For network 7 and satellite 64, n = 1 and i = 2, the
        // bias is (511 - 2 - 1) x 0.001 = 0.508.
        for (int n = 0; n < 2; ++n) {
            for (int i = 0; i < 3; ++i) {
                EXPECT_DOUBLE_EQ(q.iono[n][i].iono_quality_indicator, (100 * n + i) * 0.001);
                EXPECT_DOUBLE_EQ(q.iono[n][i].iono_bias, (511 - i - n) * 0.001);
            }
            EXPECT_DOUBLE_EQ(q.trop[n].trop_quality_indicator, (20 + n) * 0.001);
            EXPECT_DOUBLE_EQ(q.trop[n].trop_bias, (127 - n) * 0.001);
        }
        break;
    }
    case 7:
        // The first three values are held to 0.05 and the other four to 0.005, in line with the
        // half-step rule above.
        for (int k = 0; k < 7; ++k)
            EXPECT_NEAR(d.smt08Values[k], kParams7[k], (k < 3 ? 0.05 : 0.005) + 1e-12);
        break;
    case 8:
        EXPECT_EQ(d.smt09Word, kWord8);
        EXPECT_EQ(d.smt09Tail, kTail8);
        break;
    }
}

// ------------------------------------------------------------------------

TEST(TarvoHeader, FieldsAndResults)
{
    // Expected return value and the exact text on both output streams. Sub-type 14 is refused in
    // silence, while 9 and 15 print the header fields and a report; message 4060 carries no srv
    // id, so its line lacks it.
    struct Case {
        int type, subtype, result;
        const char* out;
        const char* err;
    } cases[] = {
        { 4055, 0, 0, "", "" },
        { 4055, 8, 0, "", "" },
        { 4060, 5, 0, "", "" },
        { 4055, 14, -1, "", "" },
        { 4055, 9, -1, "type : 4055, srv id: 2, subtype: 9, epoch_time : 1000, interval: 5, iod: 3\n",
            "parseTarvoSSRHeader:: unknown subtype : 9\n" },
        { 4060, 15, -1, "type : 4060, subtype: 15, epoch_time : 1000, interval: 5, iod: 3\n",
            "parseTarvoSSRHeader:: unknown subtype : 15\n" },
        { 1234, 0, -1, "", "parseTarvoSSRHeader:: unknown type : 1234\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << "/" << c.subtype);
        BitWriter w = header(c.type, c.subtype, 1000);
        w.put(0, 8);
        tarvo_header_t h {};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int r = parseTarvoSSRHeader(&h, w.bytes().data());
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
        // The type is stored even when it is not a known one; the remaining fields are checked
        // only for the two known messages.
        EXPECT_EQ(h.type, c.type);
        if (c.type == 4055 || c.type == 4060) {
            EXPECT_EQ(h.subtype, c.subtype);
            EXPECT_EQ(h.epochTime, 1000);
            EXPECT_EQ(h.interval, 5);
            EXPECT_EQ(h.iod, 3);
            if (c.type == 4055) {
                EXPECT_EQ(h.srvId, 2);
            }
        }
    }
}

TEST(TarvoHeader, BoundedFormRejectsShortMessages)
{
    // Both headers need six bytes: the 48 bits of message 4055 fill them exactly, and the 44 bits
    // of 4060 are rounded up.
    struct Case {
        int type;
        long long length;
        int result;
    } cases[] = { { 4055, 0, -1 }, { 4055, 1, -1 }, { 4055, 5, -1 }, { 4055, 6, 0 }, { 4060, 5, -1 },
        { 4060, 6, 0 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << " length " << c.length);
        const std::vector<uint8_t> msg = message(c.type, 0, 1000);
        // The buffer is as short as the announced length, so a read before the length check would
        // go past its end.
        std::unique_ptr<unsigned char[]> buf(new unsigned char[c.length ? c.length : 1]);
        std::memcpy(buf.get(), msg.data(), static_cast<size_t>(c.length));
        tarvo_header_t h {};
        testing::internal::CaptureStderr();
        EXPECT_EQ(parseTarvoSSRHeader(&h, buf.get(), c.length), c.result);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.result < 0) {
            EXPECT_NE(err.find("parseTarvoSSRHeader:: message too short : "), std::string::npos);
        }
    }
}

TEST(TarvoParse, EverySubtypeOfBothMessagesRoundTrips)
{
    for (int type : { 4055, 4060 }) {
        for (int st = 0; st <= 8; ++st) {
            SCOPED_TRACE(::testing::Message() << type << " sub-type " << st);
            auto d = fresh();
            testing::internal::CaptureStderr();
            const int r = parse(d.get(), message(type, st, 345678));
            const std::string err = testing::internal::GetCapturedStderr();
            // The result is the sub-type plus one; 0 is left for a message with nothing decoded
            // and -1 for a refused one.
            EXPECT_EQ(r, st + 1);
            EXPECT_EQ(err.find("parsing error"), std::string::npos) << err;
            EXPECT_EQ(d->epoch, 345678u);
            EXPECT_EQ(d->interval, 5u);
            EXPECT_EQ(d->iod, 3u);
            expectDecoded(*d, st);
        }
    }
}

TEST(TarvoParse, BodyStartsRightAfterTheHeader)
{
    // Sub-type 0 with exactly two records: 4055 has no padding (48 + 152 bits),
    // 4060 four padding bits (44 + 152). Each yields exactly two satellites.
    for (int type : { 4055, 4060 }) {
        SCOPED_TRACE(type);
        BitWriter w = header(type, 0, 100);
        for (int k = 0; k < 2; ++k) {
            w.put(kOrbits[k].prn, 6);
            putOrbit(w, kOrbits[k]);
        }
        // One orbit record takes 6 + 8 + 22 + 40 = 76 bits. A body read from bit 48 in message
        // 4060 would lose the first four bits of the first PRN.
        EXPECT_EQ(w.bits(), (type == 4055 ? 48 : 44) + 152);
        auto d = fresh();
        EXPECT_EQ(parse(d.get(), w.bytes()), 1);
        // The four padding bits must not become a third satellite.
        ASSERT_EQ(d->ssr.count, 2);
        EXPECT_EQ(d->ssr.items[0].prn, 5);
        EXPECT_EQ(d->ssr.items[1].prn, 32);
        EXPECT_EQ(d->ssr.items[0].iode, 77);
    }
}

TEST(TarvoParse, MultiMessageEpochFillsOneSlotPerSatelliteAndNewEpochEmptiesSlots)
{
    auto d = fresh();
    // The troposphere comes first to show that later messages of the same epoch do not disturb it.
    EXPECT_EQ(parse(d.get(), message(4055, 5, 1000)), 6);
    EXPECT_EQ(parse(d.get(), message(4055, 0, 1000)), 1);
    EXPECT_EQ(parse(d.get(), message(4055, 1, 1000)), 2);
    EXPECT_EQ(parse(d.get(), message(4060, 3, 1000)), 4);
    // PRN 5 appears in all three: one slot with orbit, clock and biases.
    const tarvo_ssr_t* s5 = findPrn(*d, 5);
    ASSERT_NE(s5, nullptr);
    // These values come from three messages: each one fills its own fields and leaves the others
    // in the slot alone.
    EXPECT_EQ(s5->iode, 77);
    EXPECT_EQ(s5->iodc, 333);
    EXPECT_EQ(s5->nsig, 3);
    // PRNs 5, 32, 1 (orbit), 12 (clock), 2, 9 (biases).
    EXPECT_EQ(d->ssr.count, 6);
    EXPECT_NEAR(d->trop[3].zhd, zhdOf(3), 0.0005);

    // A later epoch first empties the 64 slots; troposphere stays.
    BitWriter w = header(4055, 1, 1005, 10, 4);
    w.put(12, 6);
    w.put(7, 10);
    w.putScaled(1.0, 0.0001, 22);
    w.putScaled(0.0, 0.000001, 21);
    w.putScaled(0.0, 0.00000002, 27);
    EXPECT_EQ(parse(d.get(), w.bytes()), 2);
    // All three differ from the earlier messages, which had 1000, 5 and 3, so a stale value would
    // show.
    EXPECT_EQ(d->epoch, 1005u);
    EXPECT_EQ(d->interval, 10u);
    EXPECT_EQ(d->iod, 4u);
    ASSERT_EQ(d->ssr.count, 1);
    EXPECT_EQ(d->ssr.items[0].prn, 12);
    EXPECT_EQ(d->ssr.items[0].iode, 0); // cleared, not carried over
    for (int i = 1; i < 64; ++i) {
        ASSERT_EQ(d->ssr.items[i].prn, -1);
        ASSERT_EQ(d->ssr.items[i].sat, -1);
        ASSERT_EQ(d->ssr.items[i].nsig, 0);
    }
    EXPECT_NEAR(d->trop[3].zhd, zhdOf(3), 0.0005);
}

TEST(TarvoParse, RangeReportsKeepTheValue)
{
    struct Case {
        int subtype;
        void (*body)(BitWriter&);
        const char* report;
    } cases[] = {
        { 0,
            [](BitWriter& w) {
                w.put(5, 6);
                w.put(1, 8);
                // The lowest 22-bit value: -2097152 x 0.0001 = -209.7152. Printed with six
                // significant digits it looks equal to the limit.
                w.puts(-(1 << 21), 22);
                w.put(0, 40);
            },
            "parseTavoSSR:: checkRange: 'radial' invalid range [-209.715, 209.715] : -209.715\n" },
        { 3,
            [](BitWriter& w) {
                w.put(5, 6);
                w.put(1, 2);
                // Six bits can carry up to 63, but identifiers above 31 are reported.
                w.put(40, 6);
                w.put(0, 30);
                w.put(0, 8); // padding up to the loop threshold is not a record
            },
            "parseTavoSSR:: checkRange: 'signal_id' invalid range [0, 31] : 40\n" },
        { 1,
            [](BitWriter& w) {
                w.put(5, 6);
                w.put(1, 10);
                w.put(0, 22);
                w.puts(-(1 << 20), 21);
                w.put(0, 27);
            },
            "parseTavoSSR:: checkRange: 'c1' invalid range [-1.04858, 1.04858] : -1.04858\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        BitWriter w = header(4055, c.subtype, 1);
        c.body(w);
        auto d = fresh();
        testing::internal::CaptureStderr();
        // A value out of range is reported, not refused: the message still counts as decoded.
        EXPECT_EQ(parse(d.get(), w.bytes()), c.subtype + 1);
        // Compared as a whole, so a second report for the same message would fail.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.report);
        ASSERT_EQ(d->ssr.count, 1);
    }
    // Parses the first case again to see the stored value in full, neither clamped nor rounded as
    // in the report.
    auto d = fresh();
    BitWriter w = header(4055, 0, 1);
    w.put(5, 6);
    w.put(1, 8);
    w.puts(-(1 << 21), 22);
    w.put(0, 40);
    testing::internal::CaptureStderr();
    parse(d.get(), w.bytes());
    testing::internal::GetCapturedStderr();
    EXPECT_DOUBLE_EQ(d->ssr.items[0].radial, -209.7152);
}

TEST(TarvoParse, SlantIonosphereInMetresOfL1)
{
    BitWriter w = header(4060, 4, 1);
    w.put(3, 6);
    w.put(1, 6);
    w.put(4, 6);
    w.put(10000, 16); // 100 TECU
    auto d = fresh();
    EXPECT_EQ(parse(d.get(), w.bytes()), 5);
    ASSERT_EQ(d->ssr.count, 1);
    EXPECT_EQ(d->ssr.items[0].ngrid, 1); // a last satellite with a single value is kept
    EXPECT_EQ(d->ssr.items[0].grid[0].grid_id, 4);
    EXPECT_DOUBLE_EQ(d->ssr.items[0].grid[0].stec, 16.23724475119947);
    // Independent value of the factor: 40.3e16 / f1^2 metres per TECU.
    const double f1 = 1.57542e9;
    EXPECT_NEAR(TECU2Meter(1.0), 40.3e16 / (f1 * f1), 1e-12);
    EXPECT_NEAR(meter2TECU(TECU2Meter(37.5)), 37.5, 1e-12);
}

TEST(TarvoParse, MoreGridValuesThanSlotsAreConsumedAndDropped)
{
    BitWriter w = header(4055, 4, 1);
    w.put(8, 6);
    w.put(40, 6);
    for (int k = 0; k < 40; ++k) {
        // Grid identifiers run from 1 to 32 and then begin again, so the last eight values repeat
        // identifiers 1 to 8.
        w.put(k % 32 + 1, 6);
        w.put(100 * k, 16);
    }
    putIono(w, kIonos[1]); // the next satellite must start at the right bit
    auto d = fresh();
    EXPECT_EQ(parse(d.get(), w.bytes()), 5);
    ASSERT_EQ(d->ssr.count, 2);
    const tarvo_ssr_t* s8 = findPrn(*d, 8);
    ASSERT_NE(s8, nullptr);
    // The first 32 are kept. The other 8 x 22 = 176 bits must still be read past, or the next
    // satellite would start in the middle of them.
    EXPECT_EQ(s8->ngrid, 32);
    EXPECT_EQ(s8->grid[31].grid_id, 32);
    EXPECT_DOUBLE_EQ(s8->grid[31].stec, 31.0 * 0.1623724475119947);
    const tarvo_ssr_t* s6 = findPrn(*d, 6);
    ASSERT_NE(s6, nullptr);
    ASSERT_EQ(s6->ngrid, 1);
    EXPECT_EQ(s6->grid[0].grid_id, 7);
}

TEST(TarvoParse, PrnZeroAndNonGpsPrnsAreSkippedAndDoNotTouchPrn1)
{
    BitWriter w = header(4055, 0, 1);
    // All values of the six-bit field. Only 1 to 32 may take a slot.
    for (int prn = 0; prn <= 63; ++prn) {
        w.put(prn, 6);
        w.put(prn, 8); // IODE carries the PRN
        w.put(0, 62);
    }
    auto d = fresh();
    EXPECT_EQ(parse(d.get(), w.bytes()), 1);
    EXPECT_EQ(d->ssr.count, 32);
    for (int i = 0; i < 32; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(d->ssr.items[i].prn, i + 1);
        EXPECT_EQ(d->ssr.items[i].sat, i);
        // Had a later PRN such as 33 been folded onto PRN 1, the first slot would read 33 here.
        EXPECT_EQ(d->ssr.items[i].iode, i + 1);
    }
    EXPECT_EQ(d->ssr.items[32].prn, -1);
}

TEST(TarvoParse, FullSlotListRejectsTheMessageInsteadOfThrowing)
{
    auto d = fresh();
    // Both messages carry epoch 7; a new epoch would empty the slots and so make room.
    ASSERT_EQ(parse(d.get(), message(4055, 0, 7)), 1);
    // A record whose 64 slots are taken by other indices (as a caller could
    // leave it): a new satellite has no slot.
    for (int i = 0; i < 64; ++i) {
        d->ssr.items[i].sat = 100 + i;
        d->ssr.items[i].prn = 100 + i;
    }
    d->ssr.count = 64;
    // A copy taken before the call, since a refused message may not alter any byte of the record.
    auto before = std::make_unique<_tarvo_data>(*d);
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(d.get(), message(4055, 1, 7)), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "parseTarvoSSR:: subtype = 1 parsing error\n");
    EXPECT_EQ(std::memcmp(d.get(), before.get(), sizeof(_tarvo_data)), 0);
}

TEST(TarvoParse, IntegrityWithoutNetworksReadsOnlySatellitePairs)
{
    auto d = fresh();
    // Fills the network values first, so that the second message has something to leave alone.
    ASSERT_EQ(parse(d.get(), message(4055, 6, 9)), 7);
    // Same satellites, no networks: 72 + 3 x 16 bits; older network values stay.
    BitWriter w = header(4055, 6, 9);
    w.put(kSatMask, 64);
    w.put(0, 7);
    w.put(0, 1);
    for (int i = 0; i < 3; ++i) {
        w.put(1, 8);
        w.put(2, 8);
    }
    EXPECT_EQ(w.bits(), 48 + 72 + 48);
    EXPECT_EQ(parse(d.get(), w.bytes()), 7);
    const tarvo_integrity_t& q = d->integrity;
    // flag and nnets are overwritten, so a reader must stop at nnets: the older entries behind it
    // remain in the arrays.
    EXPECT_EQ(q.flag, 0);
    EXPECT_EQ(q.nnets, 0);
    EXPECT_EQ(q.nsats, 3);
    EXPECT_DOUBLE_EQ(q.ura[2].ura_bias, 0.002);
    EXPECT_DOUBLE_EQ(q.iono[1][2].iono_bias, (511 - 2 - 1) * 0.001); // not reached by the new masks
    EXPECT_DOUBLE_EQ(q.trop[1].trop_bias, 0.126);
}

TEST(TarvoParse, SubtypeAboveEightDecodesNothingButTakesTheEpoch)
{
    auto d = fresh();
    ASSERT_EQ(parse(d.get(), message(4055, 0, 50)), 1);
    // The parser accepts these sub-types with result 0, although parseTarvoSSRHeader alone returns
    // -1 for them.
    for (int st : { 9, 14, 15 }) {
        SCOPED_TRACE(st);
        // Epochs 69, 74 and 75 all differ from the one before, so each message begins a new epoch.
        BitWriter w = header(4055, st, 60 + st);
        w.put(0xFFFF, 16);
        EXPECT_EQ(parse(d.get(), w.bytes()), 0);
        EXPECT_EQ(d->epoch, static_cast<uint32_t>(60 + st));
        EXPECT_EQ(d->ssr.count, 0);
    }
}

// A message cut or inflated so that it does not fit its own counts.
struct BadCase {
    const char* name;
    std::vector<uint8_t> bytes;
    long long length; // -1: all bytes
    // Number expected in the error line; -1 where the length is unusable or the message ends
    // before a sub-type can be read.
    int subtype;
};

std::vector<BadCase> badCases()
{
    std::vector<BadCase> cases;
    // Epoch 77 follows the 76 already in the record, so a message refused too late would show by a
    // changed epoch or emptied slots.
    auto full = [](int type, int st) { return message(type, st, 77); };
    cases.push_back({ "empty", {}, 0, -1 });
    cases.push_back({ "negative length", full(4055, 0), -5, -1 });
    cases.push_back({ "two bytes", full(4055, 0), 2, -1 });
    cases.push_back({ "4055 header cut", full(4055, 0), 5, 0 });
    cases.push_back({ "4060 header cut", full(4060, 5), 5, 5 });
    cases.push_back({ "other message number", header(1019, 0, 77).bytes(), -1, 0 });
    for (int type : { 4055, 4060 }) {
        // These blocks have to be complete. The repeated records of the lower sub-types can end
        // early and still leave a valid shorter message.
        for (int st : { 5, 6, 7, 8 }) {
            const auto m = full(type, st);
            cases.push_back({ "fixed block cut by a byte", m, static_cast<long long>(m.size()) - 1, st });
        }
    }
    {
        BitWriter w = header(4055, 3, 77);
        w.put(5, 6);
        // Three signals need 3 x 36 = 108 bits; 44 follow, apart from padding.
        w.put(3, 2); // three signals announced, one present
        w.put(1, 6);
        w.put(0, 30);
        w.put(0, 8);
        cases.push_back({ "biases: announced signals missing", w.bytes(), -1, 3 });
    }
    {
        BitWriter w = header(4060, 4, 77);
        // A complete satellite comes first, so the refusal must also discard what was decoded
        // before the fault appeared.
        putIono(w, kIonos[0]);
        w.put(6, 6);
        w.put(20, 6); // twenty grid values announced, five present
        for (int k = 0; k < 5; ++k) {
            w.put(k + 1, 6);
            w.put(100, 16);
        }
        cases.push_back({ "slant ionosphere: announced values missing", w.bytes(), -1, 4 });
    }
    {
        BitWriter w = header(4055, 6, 77);
        // The satellite pairs alone would need 64 x 16 = 1024 bits; 200 are present.
        w.put(~0ULL, 64); // 64 satellites and 7 networks announced
        w.put(0x7F, 7);
        w.put(1, 1);
        w.put(0, 200);
        cases.push_back({ "integrity: masks larger than the message", w.bytes(), -1, 6 });
    }
    return cases;
}

TEST(TarvoParse, TruncatedAndInconsistentMessagesAreRejectedAndLeaveTheRecord)
{
    for (const auto& c : badCases()) {
        SCOPED_TRACE(c.name);
        auto d = fresh();
        // Orbits and integrity data are loaded first, so damage to either part of the record is
        // visible.
        ASSERT_EQ(parse(d.get(), message(4055, 0, 76)), 1);
        ASSERT_EQ(parse(d.get(), message(4055, 6, 76)), 7);
        auto before = std::make_unique<_tarvo_data>(*d);
        testing::internal::CaptureStderr();
        // Only the case with length -5 goes straight to the parser, because the helper would turn
        // it into the full length.
        const int r = c.length < -1 ? parseTarvoSSR(d.get(), c.bytes.data(), c.length)
                                    : parse(d.get(), c.bytes, c.length);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, -1);
        EXPECT_NE(err.find("parseTarvoSSR:: subtype = " + std::to_string(c.subtype) + " parsing error\n"),
            std::string::npos)
            << err;
        EXPECT_EQ(std::memcmp(d.get(), before.get(), sizeof(_tarvo_data)), 0) << "record changed";
    }
}

TEST(TarvoParse, EveryPrefixOfValidMessagesStaysInsideTheBuffer)
{
    // Cutting a message anywhere gives a decodable shorter message or a
    // rejection, never a read past the given length (checked by ASan on the
    // exact-size copies) and never a slot beyond the GPS satellites.
    for (int type : { 4055, 4060 }) {
        for (int st = 0; st <= 8; ++st) {
            const auto m = message(type, st, 99);
            for (size_t n = 0; n <= m.size(); ++n) {
                SCOPED_TRACE(::testing::Message() << type << "/" << st << " length " << n);
                auto d = fresh();
                testing::internal::CaptureStderr();
                const int r = parse(d.get(), m, static_cast<long long>(n));
                testing::internal::GetCapturedStderr();
                // A result of 0 is not accepted: a prefix is either decoded as its own sub-type or
                // refused.
                EXPECT_TRUE(r == -1 || r == st + 1) << r;
                EXPECT_LE(d->ssr.count, 32);
            }
        }
    }
}

TEST(TarvoParse, RandomMessagesProduceResultsNotCrashes)
{
    std::mt19937 rng(4055);
    // One record takes all messages in turn, so decoding also meets whatever the earlier ones
    // left.
    auto d = fresh();
    // The index is the result plus one: 0 counts refusals, 1 the messages with nothing decoded, 2
    // to 10 the sub-types 0 to 8.
    int results[11] = {};
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    for (int iter = 0; iter < 3000; ++iter) {
        std::vector<uint8_t> m(rng() % 300);
        for (auto& b : m)
            b = static_cast<uint8_t>(rng());
        if (m.size() >= 2 && rng() % 5) { // mostly a valid message number
            const int type = rng() % 2 ? 4055 : 4060;
            // The message number fills the first 12 bits: 4055 is 0xFD7, so byte 0 becomes 0xFD
            // and the upper half of byte 1 becomes 7, with its lower half left random.
            m[0] = static_cast<uint8_t>(type >> 4);
            m[1] = static_cast<uint8_t>((type & 0xF) << 4 | (m[1] & 0x0F));
        }
        const int r = parse(d.get(), m);
        ASSERT_GE(r, -1);
        ASSERT_LE(r, 9);
        ++results[r + 1];
        ASSERT_LE(d->ssr.count, 32);
        for (int i = 0; i < d->ssr.count; ++i) {
            ASSERT_GE(d->ssr.items[i].prn, 1);
            ASSERT_LE(d->ssr.items[i].prn, 32);
            ASSERT_LE(d->ssr.items[i].ngrid, 32);
            ASSERT_LE(d->ssr.items[i].nsig, 3);
        }
        tarvo_header_t h;
        // This form is given no length, so the caller has to make sure of the six header bytes.
        if (m.size() >= 6) parseTarvoSSRHeader(&h, m.data());
        parseTarvoSSRHeader(&h, m.data(), static_cast<long long>(m.size()));
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_GT(results[0], 0); // some rejected
    int decoded = 0;
    for (int k = 2; k <= 10; ++k)
        decoded += results[k];
    EXPECT_GT(decoded, 0); // some decoded
}

TEST(TarvoDescribe, FixedEpochMatchesGoldenText)
{
    auto d = fresh();
    // All five share epoch 432000; a different one would empty the slots filled before.
    for (int st : { 0, 1, 3, 4, 5 })
        ASSERT_EQ(parse(d.get(), message(4055, st, 432000)), st + 1);
    testing::internal::CaptureStdout();
    describeTarvoData(d.get());
    const std::string out = testing::internal::GetCapturedStdout();
    // Binary mode keeps line endings as stored, so the comparison is byte for byte.
    std::ifstream in(std::string(KERLON_SOURCE_DIR) + "/tests/data/tarvo/describe.golden", std::ios::binary);
    ASSERT_TRUE(in.good());
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(out, golden.str());

    // An empty record: header line and the troposphere block only.
    auto e = fresh();
    testing::internal::CaptureStdout();
    describeTarvoData(e.get());
    const std::string empty = testing::internal::GetCapturedStdout();
    // rfind with start 0 finds the text only at the very beginning; what follows the first grid is
    // not compared.
    EXPECT_EQ(
        empty.rfind(
            "----------------------------\nepoch time: 4294967295, update interval: 0, iod ssr:0\n  Trop\n"
            "     grid 1: zhd= 0, zwd= 0\n",
            0),
        0u)
        << empty;
}

} // namespace

// The console line of a refused record: the first of a spell, then every 60th
// refusal of the spell; a refusal after 60 records offered without one
// begins a new spell, so that it is said at once whatever the count.
TEST(TarvoRefusalLine, FirstOfASpellAndEverySixtiethAfter)
{
    struct Case {
        const char* what;
        // The count includes the refused record itself: refusals at 1 and 61 have records 2 to 60
        // between them, which is 59.
        std::vector<long> offered; // the offered count at each refusal
        std::vector<size_t> lines; // the refusals (0-based) whose line is due
    };
    std::vector<long> everyOffer, everyTenth, twoSpells;
    // 130 refusals in one unbroken spell: lines fall on indices 0, 60 and 120, and the next would
    // be 180.
    for (long k = 1; k <= 130; ++k)
        everyOffer.push_back(k);
    // Nine accepted records between refusals are too few to end the spell, so the count goes on as
    // if there were none.
    for (long k = 1; k <= 130; ++k)
        everyTenth.push_back(10 * k);
    for (long k = 1; k <= 5; ++k)
        twoSpells.push_back(k);
    // Refusals at 67 to 71 follow the one at 5 after records 6 to 66, which is 61 without a
    // refusal.
    for (long k = 1; k <= 5; ++k)
        twoSpells.push_back(66 + k);
    const Case cases[] = {
        { "a source that sends nothing else", everyOffer, { 0, 60, 120 } },
        { "one record in ten refused", everyTenth, { 0, 60, 120 } },
        { "two spells 61 records apart", twoSpells, { 0, 5 } },
        { "59 records between: one spell", { 1, 61 }, { 0 } },
        { "60 records between: two spells", { 1, 62 }, { 0, 1 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Spell and total belong to the object, so each case starts with a new one.
        RefusalLine line;
        std::vector<size_t> due;
        for (size_t k = 0; k < c.offered.size(); ++k)
            if (line.count(c.offered[k])) due.push_back(k);
        EXPECT_EQ(due, c.lines);
        // The total runs on over all spells and includes refusals without a line.
        EXPECT_EQ(line.total(), static_cast<long>(c.offered.size()));
    }
}
