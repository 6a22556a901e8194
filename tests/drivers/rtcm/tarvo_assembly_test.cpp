// TARVO correction epoch assembly in the RTCM 3 decoder: the learned
// sub-type mask, lost flags, relearning after a change of the sub-type list,
// oversized satellite lists, the optional sub-type 8, the GPS week end, late
// messages and the fixed-count (legacy) assembly. Messages come from the
// shared TARVO encoder inside real RTCM 3 frames.
#include "drivers/rtcm/rtcm.h"
#include "drivers/rtcm/rtcm_helpers.h"
#include "support/tarvo_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

using namespace kerlon::test;
namespace tv = kerlon::test::tarvo;

namespace {

// Feeds the framed sub-types of one epoch; the results in order.
std::vector<int> sendEpoch(
    RecordingDecoder& r, int epoch, const std::vector<int>& subtypes, int type = 4055, int interval = 5)
{
    std::vector<int> results;
    for (int st : subtypes)
        results.push_back(r.feedFrame(tv::message(type, st, epoch, interval)));
    return results;
}

std::vector<RtcmEvent> corrections(const RecordingDecoder& r)
{
    std::vector<RtcmEvent> out;
    for (const auto& e : r.events)
        if (e.message == 4055 || e.message == 4060) out.push_back(e);
    return out;
}

TEST(TarvoAssembly, LearnsTheMaskReportsCompleteEpochsAtOnceAndLostOnesAtTheNextEpoch)
{
    RecordingDecoder r;
    // E1: sub-types 0..5; nothing is known yet, nothing reported.
    EXPECT_EQ(sendEpoch(r, 100, { 0, 1, 2, 3, 4, 5 }), std::vector<int>(6, 4));
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(r.dec->m_expectedMask, 0u);

    // First message of E2 (a 4060): E1 reported complete, mask learned.
    EXPECT_EQ(r.feedFrame(tv::message(4060, 0, 105)), 4);
    auto ev = corrections(r);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].message, 4060);
    EXPECT_EQ(ev[0].epoch, 100u);
    EXPECT_EQ(ev[0].sub, 0x3F);
    EXPECT_EQ(ev[0].received, 0x3Fu);
    EXPECT_EQ(ev[0].expected, 0x3Fu);
    EXPECT_EQ(ev[0].lost, 0);
    EXPECT_EQ(ev[0].count, 7); // PRNs 5, 32, 1, 12, 2, 9, 6
    EXPECT_NEAR(ev[0].value, tv::zhdOf(0), 0.0005);
    EXPECT_EQ(r.dec->m_expectedMask, 0x3Fu);

    // E2 complete at its sub-type 5: reported at once, record emptied.
    sendEpoch(r, 105, { 1, 2, 3, 4 });
    EXPECT_EQ(corrections(r).size(), 1u);
    EXPECT_EQ(r.feedFrame(tv::message(4055, 5, 105)), 4);
    ev = corrections(r);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].message, 4055);
    EXPECT_EQ(ev[1].epoch, 105u);
    EXPECT_EQ(ev[1].lost, 0);
    EXPECT_EQ(ev[1].received, 0x3Fu);
    EXPECT_EQ(r.dec->m_tarvoData.epoch, 0xFFFFFFFFu);
    EXPECT_EQ(r.dec->m_tarvoData.received, 0u);

    // E3 lacks sub-type 3: reported with lost 1 at the first message of E4.
    sendEpoch(r, 110, { 0, 1, 2, 4, 5 });
    EXPECT_EQ(corrections(r).size(), 2u);
    sendEpoch(r, 115, { 0 });
    ev = corrections(r);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[2].epoch, 110u);
    EXPECT_EQ(ev[2].lost, 1);
    EXPECT_EQ(ev[2].sub, 0x37);
    EXPECT_EQ(ev[2].expected, 0x3Fu);
    // E4 is open with its first message.
    EXPECT_EQ(r.dec->m_tarvoData.epoch, 115u);
    EXPECT_EQ(r.dec->m_tarvoData.received, 0x01u);
}

TEST(TarvoAssembly, ChangedSubtypeListClearsTheMaskAndIsLearnedAgain)
{
    RecordingDecoder r;
    sendEpoch(r, 200, { 0, 1, 2, 3, 4, 5 });
    sendEpoch(r, 205, { 0, 1, 2, 3, 4, 5 });
    ASSERT_EQ(corrections(r).size(), 2u);
    ASSERT_EQ(r.dec->m_expectedMask, 0x3Fu);

    // E3 starts and a sub-type 6 arrives: the mask is cleared and the open
    // epoch dropped.
    sendEpoch(r, 210, { 0, 1 });
    testing::internal::CaptureStdout();
    EXPECT_EQ(r.feedFrame(tv::message(4055, 6, 210)), 4);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
        "MicaRTCM3::parseTypeTARVO: received msg list are changed - epoch=210\n"
        "MicaRTCM3::parseTypeTARVO: MASK : 0x3f\n");
    EXPECT_EQ(r.dec->m_expectedMask, 0u);
    EXPECT_EQ(r.dec->m_tarvoData.epoch, 0xFFFFFFFFu);
    EXPECT_EQ(corrections(r).size(), 2u);

    // E4 with sub-types 0..6: collected while nothing is expected; at E5 the
    // new mask 0x7F is learned and E4 reported complete.
    sendEpoch(r, 215, { 0, 1, 2, 3, 4, 5, 6 });
    EXPECT_EQ(corrections(r).size(), 2u);
    sendEpoch(r, 220, { 0, 1, 2, 3, 4, 5 });
    auto ev = corrections(r);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[2].epoch, 215u);
    EXPECT_EQ(ev[2].received, 0x7Fu);
    EXPECT_EQ(ev[2].lost, 0);
    EXPECT_EQ(r.dec->m_expectedMask, 0x7Fu);
    // E5 completes with its sub-type 6.
    sendEpoch(r, 220, { 6 });
    ev = corrections(r);
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[3].epoch, 220u);
    EXPECT_EQ(ev[3].lost, 0);
}

TEST(TarvoAssembly, OversizedSatelliteListsAreAcceptedWithGpsSlotsOnly)
{
    // 64 records (PRNs 1..32 twice, the second time with other values) and
    // 65 records (the same plus PRN 40 and PRN 63 in place of two repeats).
    std::vector<tv::OrbitIn> list64, list65;
    for (int k = 0; k < 64; ++k) {
        const int prn = k % 32 + 1;
        list64.push_back({ prn, k, 0.001 * k, 0.0, 0.0 });
    }
    list65 = list64;
    list65[40].prn = 40;
    list65[41].prn = 63;
    list65.push_back({ 7, 200, 1.5, 0.0, 0.0 });
    RecordingDecoder r;
    _tarvo_data last;
    auto inner = r.dec->m_handler;
    r.dec->m_handler = [&](int m, int s, void* d, void* x, void* u) {
        if (m == 4055) std::memcpy(&last, d, sizeof(last));
        return inner(m, s, d, x, u);
    };
    // Mask {0} learned from a first one-message epoch.
    r.feedFrame(tv::orbitMessage(4055, 300, { { 3, 1, 0, 0, 0 } }));
    int epoch = 305;
    // The first list also closes the one-message epoch (2 reports); the
    // second finds the record already emptied (1 report).
    size_t reports = 2;
    for (const auto* list : { &list64, &list65 }) {
        SCOPED_TRACE(list->size());
        const auto payload = tv::orbitMessage(4055, epoch, *list);
        ASSERT_LE(payload.size(), 1023u);
        const size_t before = corrections(r).size();
        EXPECT_EQ(r.feedFrame(payload), 4);
        const auto ev = corrections(r);
        ASSERT_EQ(ev.size(), before + reports);
        reports = 1;
        EXPECT_EQ(ev.back().epoch, static_cast<uint32_t>(epoch));
        EXPECT_EQ(ev.back().lost, 0);
        EXPECT_EQ(ev.back().count, 32);
        ASSERT_EQ(last.ssr.count, 32);
        for (int i = 0; i < 32; ++i) {
            // One slot per PRN 1..32 in order of first appearance; a repeat
            // overwrites the slot.
            EXPECT_EQ(last.ssr.items[i].prn, i + 1);
            // In the 65-record list, records 40 and 41 (PRNs 9 and 10 the
            // second time) carry PRNs 40 and 63 and are skipped; PRN 7 comes
            // once more at the end.
            int lastIode = 32 + i;
            if (list == &list65 && (i == 8 || i == 9)) lastIode = i;
            if (list == &list65 && i == 6) lastIode = 200;
            EXPECT_EQ(last.ssr.items[i].iode, lastIode) << "PRN " << i + 1;
        }
        epoch += 5;
    }
}

TEST(TarvoAssembly, SubtypeEightIsOptionalAndReportedWithItsValues)
{
    RecordingDecoder r;
    testing::internal::CaptureStdout();
    for (int e = 0; e < 4; ++e)
        sendEpoch(r, 400 + 5 * e, { 0, 1, 8, 2, 3, 4, 5 });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("changed"), std::string::npos) << out;
    EXPECT_EQ(r.dec->m_expectedMask, 0x3Fu);
    const auto ev = corrections(r);
    ASSERT_EQ(ev.size(), 4u); // the first at the second epoch's start, the others at their sub-type 5
    for (size_t k = 0; k < ev.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(ev[k].epoch, 400u + 5 * k);
        EXPECT_EQ(ev[k].received, 0x13Fu);
        EXPECT_EQ(ev[k].expected, 0x3Fu);
        EXPECT_EQ(ev[k].lost, 0);
        EXPECT_EQ(ev[k].word8, tv::kWord8);
    }
}

TEST(TarvoAssembly, EpochsFollowEachOtherAcrossTheWeekEnd)
{
    RecordingDecoder r;
    testing::internal::CaptureStdout();
    sendEpoch(r, 604798, { 0, 1 }, 4055, 1);
    sendEpoch(r, 604799, { 0, 1 }, 4055, 1);
    sendEpoch(r, 0, { 0, 1 }, 4055, 1);
    sendEpoch(r, 1, { 0 }, 4055, 1); // sub-type 1 lost
    sendEpoch(r, 2, { 0, 1 }, 4055, 1);
    testing::internal::GetCapturedStdout();
    const auto ev = corrections(r);
    ASSERT_EQ(ev.size(), 5u);
    const uint32_t epochs[] = { 604798, 604799, 0, 1, 2 };
    const int lost[] = { 0, 0, 0, 1, 0 };
    for (size_t k = 0; k < ev.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(ev[k].epoch, epochs[k]);
        EXPECT_EQ(ev[k].lost, lost[k]);
        EXPECT_EQ(ev[k].received, lost[k] ? 0x1u : 0x3u);
        EXPECT_EQ(ev[k].count, lost[k] ? 3 : 4); // orbit PRNs 5, 32, 1 and clock PRN 12
    }
}

TEST(TarvoAssembly, LateMessageIsDroppedAndLeavesTheOpenEpoch)
{
    struct Case {
        uint32_t open, late;
    } cases[] = { { 500, 495 }, { 0, 604799 }, { 3, 604790 }, { 500, 380 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.late);
        RecordingDecoder r;
        sendEpoch(r, c.open, { 0 });
        ASSERT_EQ(r.dec->m_tarvoData.epoch, c.open);
        const int count = r.dec->m_tarvoData.ssr.count;
        testing::internal::CaptureStdout();
        EXPECT_EQ(r.feedFrame(tv::message(4055, 1, static_cast<int>(c.late))), -1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out,
            "MicaRTCM3::parseTypeTARVO4055:: late message dropped; epoch: " + std::to_string(c.late)
                + ", open epoch: " + std::to_string(c.open) + " (1 dropped so far)\n");
        EXPECT_TRUE(corrections(r).empty());
        EXPECT_EQ(r.dec->m_tarvoData.epoch, c.open);
        EXPECT_EQ(r.dec->m_tarvoData.received, 0x1u);
        EXPECT_EQ(r.dec->m_tarvoData.ssr.count, count);
    }
    // A source that keeps sending late messages: the first line and then
    // one for every 60.
    RecordingDecoder r;
    sendEpoch(r, 500, { 0 });
    testing::internal::CaptureStdout();
    for (int k = 0; k < 130; ++k)
        EXPECT_EQ(r.feedFrame(tv::message(4055, 1, 499)), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
    EXPECT_NE(out.find("(121 dropped so far)"), std::string::npos) << out;
}

// A message whose epoch lies more than the lead (120 s) from the open epoch:
// one of the two is of a wrong time, and the open epoch must not make every
// later message late. The receiver's time decides when it vouches for one of
// them only (the message alone is dropped, or the open epoch is closed);
// without it the message's epoch is opened and the open one closed, to be
// judged where the corrections are queued. Either way the good epochs after
// it are all reported, whole.
TEST(TarvoAssembly, AMessageFarFromTheOpenEpochCostsAtMostItself)
{
    const std::vector<int> all = { 0, 1, 2, 3, 4, 5 };
    const double none = std::nan("");
    struct Case {
        const char* what;
        double receiver; // the receiver's newest epoch; NaN none
        bool learned; // the mask learned before (else the wrong epoch is the stream's first)
        int offset; // the wrong time, s from the good epoch 1000
        bool wholeEpoch; // every message of the wrong epoch, else one message inside epoch 1000
        std::vector<uint32_t> reported; // the epochs reported whole, in order
        bool dropLine; // "message of a wrong time dropped"
    };
    const Case cases[] = {
        { "the first epoch 600 s ahead, no receiver", none, false, 600, true, { 1600, 1000, 1001, 1002 },
            false },
        { "the first epoch 3000 s ahead, no receiver", none, false, 3000, true, { 4000, 1000, 1001, 1002 },
            false },
        { "the first epoch 600 s behind, no receiver", none, false, -600, true, { 400, 1000, 1001, 1002 },
            false },
        { "the first epoch 600 s ahead, receiver in step", 999, false, 600, true, { 1600, 1000, 1001, 1002 },
            false },
        { "the first epoch 600 s ahead, receiver 30 s late", 970, false, 600, true,
            { 1600, 1000, 1001, 1002 }, false },
        { "one epoch 600 s ahead", 999, true, 600, true, { 1600, 1000, 1001, 1002 }, false },
        { "one message 600 s ahead, receiver in step", 1000, true, 600, false, { 1000, 1001, 1002 }, true },
        { "one message 3000 s behind, receiver 30 s late", 970, true, -3000, false, { 1000, 1001, 1002 },
            true },
        { "one message 600 s ahead across the week end", 604790, true, 600, false, { 1000, 1001, 1002 },
            true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingDecoder r;
        r.dec->m_receiverTime = [&c] { return c.receiver; };
        testing::internal::CaptureStdout();
        // The week-end case's good epochs are 604799, 0 and 1 (as 1000 to 1002).
        const uint32_t base = c.receiver == 604790 ? 604799 : 1000;
        auto at = [base](int fromGood) { return static_cast<int>((base + 604800 + fromGood) % 604800); };
        if (c.learned) {
            sendEpoch(r, at(-2), all, 4055, 1);
            sendEpoch(r, at(-1), all, 4055, 1);
            r.events.clear();
        }
        if (c.wholeEpoch) {
            sendEpoch(r, at(c.offset), all, 4055, 1);
            sendEpoch(r, at(0), all, 4055, 1);
        } else {
            sendEpoch(r, at(0), { 0, 1, 2 }, 4055, 1);
            EXPECT_EQ(r.feedFrame(tv::message(4055, 3, at(c.offset), 1)), -1);
            sendEpoch(r, at(0), { 3, 4, 5 }, 4055, 1);
        }
        sendEpoch(r, at(1), all, 4055, 1);
        sendEpoch(r, at(2), all, 4055, 1);
        const std::string out = testing::internal::GetCapturedStdout();
        std::vector<uint32_t> whole, expected;
        for (const RtcmEvent& e : corrections(r))
            if (e.lost == 0 && e.received == 0x3Fu) whole.push_back(e.epoch);
        for (const uint32_t e : c.reported)
            expected.push_back((e - 1000 + base) % 604800);
        EXPECT_EQ(whole, expected) << out;
        EXPECT_EQ(out.find("late message dropped"), std::string::npos) << out;
        EXPECT_EQ(out.find("message of a wrong time dropped") != std::string::npos, c.dropLine) << out;
    }
}

TEST(TarvoAssembly, BadMessagesRaiseNothingAndKeepTheRecord)
{
    RecordingDecoder r;
    sendEpoch(r, 600, { 0, 1 });
    const auto truncated = [] {
        auto m = tv::message(4055, 5, 600);
        m.resize(m.size() - 3);
        return m;
    }();
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
    } cases[] = {
        { "header cut", { 0xFD, 0x70, 0x00 } },
        { "unknown sub-type", tv::message(4055, 9, 600) },
        { "body cut", truncated },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(r.feedFrame(c.payload), -1);
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
        EXPECT_TRUE(r.events.empty());
        EXPECT_EQ(r.dec->m_tarvoData.epoch, 600u);
        EXPECT_EQ(r.dec->m_tarvoData.received, 0x3u);
    }
}

TEST(TarvoAssembly, MissingPreviousEpochIsNotedForALateOrbitMessage)
{
    // An orbit message of the open epoch that does not follow its interval.
    RecordingDecoder r;
    sendEpoch(r, 700, { 1 });
    testing::internal::CaptureStdout();
    EXPECT_EQ(r.feedFrame(tv::message(4055, 0, 700)), 4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "MicaRTCM3::parseTypeTARVO4055:: message missing; expected: 705, current: 700\n");
    // Interval 0 or another sub-type: nothing printed.
    testing::internal::CaptureStdout();
    r.feedFrame(tv::message(4055, 0, 700, 0));
    r.feedFrame(tv::message(4055, 2, 700));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The legacy assembly is not dispatched: the test puts a frame in the buffer
// and calls it as the dispatcher would.
int legacy(MicaRTCM3& dec, const std::vector<uint8_t>& payload)
{
    const auto f = rtcm3Frame(payload);
    std::memcpy(dec.m_buffer, f.data(), f.size());
    dec.m_messageLength = static_cast<unsigned int>(payload.size());
    return dec.parseTypeTARVOLegacy(4055);
}

TEST(TarvoAssembly, LegacyAssemblyCountsSevenSubtypes)
{
    RecordingDecoder r;
    for (int st = 0; st <= 6; ++st)
        EXPECT_EQ(legacy(*r.dec, tv::message(4055, st, 800)), 4);
    auto ev = corrections(r);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].lost, 0);
    EXPECT_EQ(ev[0].received, 0x7Fu);
    EXPECT_EQ(ev[0].expected, 0x7Fu);

    // Sub-type 5 missing: the last expected sub-type (6) closes the epoch.
    for (int st : { 0, 1, 2, 3, 4, 6 })
        legacy(*r.dec, tv::message(4055, st, 805));
    ev = corrections(r);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].lost, 1);
    EXPECT_EQ(ev[1].received, 0x5Fu);

    // An epoch cut short: reported with lost 2 when the next one begins.
    for (int st : { 0, 1 })
        legacy(*r.dec, tv::message(4055, st, 810));
    legacy(*r.dec, tv::message(4055, 0, 815));
    ev = corrections(r);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[2].epoch, 810u);
    EXPECT_EQ(ev[2].lost, 2);
    EXPECT_EQ(ev[2].received, 0x3u);

    // A decoding failure is reported.
    auto cut = tv::message(4055, 5, 815);
    cut.resize(cut.size() - 4);
    testing::internal::CaptureStderr();
    EXPECT_EQ(legacy(*r.dec, cut), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("MicaRTCM3::parseTypeTARVO4055 SSR parsing error\n"), std::string::npos) << err;
}

} // namespace
