// Input queues and ephemeris store of the solver base: the correction-epoch
// ordering and refusal rules across the week end, the ephemeris refusal,
// replacement and pruning rules, the week-wrap helpers.
#include "engine/fixtures.h"
#include "engine/pppRTKbase.h"
#include "support/console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using pnt::v2::PPPRTKBase;

namespace {

constexpr uint32_t WEEK = 604800;

std::vector<uint32_t> queued(const PPPRTKBase& b)
{
    std::vector<uint32_t> v;
    for (const auto& d : b.m_ssrQueue)
        v.push_back(d.epoch);
    return v;
}

_gnss_ephemeris ephemeris(int prn, int iode, double toe)
{
    _gnss_ephemeris e = kerlon::test::ephemerisOf(prn, iode, toe);
    e.week = 2155;
    return e;
}

size_t stored(const PPPRTKBase& b)
{
    size_t n = 0;
    for (const auto& l : b.m_ephemerisDB.data)
        n += l.size();
    return n;
}

} // namespace

TEST(PPPRTKBaseQueue, ConstructionState)
{
    auto b = std::make_unique<PPPRTKBase>();
    EXPECT_TRUE(b->m_gpsQueue.empty());
    EXPECT_TRUE(b->m_ssrQueue.empty());
    EXPECT_EQ(b->m_lastSsr.epoch, 0xFFFFFFFFu);
    EXPECT_EQ(b->m_lastGps.week, 0);
    EXPECT_EQ(b->m_lastGps.obs.count, 0);
    EXPECT_FALSE(b->m_lastGps.posValid);
    EXPECT_TRUE(std::isnan(b->m_lastGps.tow));
    EXPECT_EQ(b->m_ephemerisDB.maxAge, 259200.0);
    EXPECT_EQ(b->m_dcbP1C1, nullptr);
    EXPECT_EQ(b->m_rcvAPCV, nullptr);
    EXPECT_TRUE(b->m_satAPCV.empty());
    EXPECT_EQ(b->m_apcvMJD, 0.0);
    for (double v : b->m_referencePosition)
        EXPECT_EQ(v, 0.0);
}

TEST(PPPRTKBaseQueue, CorrectionEpochRules)
{
    struct Step {
        uint32_t epoch;
        bool fromMBC;
        bool accepted;
    };
    struct Case {
        const char* name;
        uint32_t lastConsumed; // 0xFFFFFFFF: none consumed yet
        std::vector<Step> steps;
        std::vector<uint32_t> queue; // afterwards
    };
    const std::vector<Case> cases = {
        { "out of order is sorted, duplicate refused", 0xFFFFFFFFu,
            { { 100, false, true }, { 102, false, true }, { 101, false, true }, { 101, false, false } },
            { 100, 101, 102 } },
        { "after the week end is later", WEEK - 10,
            { { 10, false, true }, { WEEK - 20, false, false }, { WEEK - 10, false, false } }, { 10 } },
        { "end of the previous week is earlier", 10, { { WEEK - 10, false, false }, { 11, false, true } },
            { 11 } },
        { "queue sorted across the week end", 0xFFFFFFFFu,
            { { 5, false, true }, { WEEK - 5, false, true }, { 1, false, true } }, { WEEK - 5, 1, 5 } },
        { "second device: not later than the oldest is refused", 0xFFFFFFFFu,
            { { 200, false, true }, { 210, false, true }, { 205, true, true }, { 199, true, false },
                { 200, true, false }, { 199, false, true } },
            { 199, 200, 205, 210 } },
        { "second device across the week end", 0xFFFFFFFFu,
            { { WEEK - 2, false, true }, { WEEK - 3, true, false }, { 3, true, true } }, { WEEK - 2, 3 } },
        { "not a second of week", 0xFFFFFFFFu, { { 0xFFFFFFFFu, false, false }, { WEEK, false, false } },
            {} },
        { "equal to the last consumed", 300, { { 300, false, false }, { 301, true, true } }, { 301 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = std::make_unique<PPPRTKBase>();
        b->m_lastSsr.epoch = c.lastConsumed;
        for (const auto& s : c.steps) {
            SCOPED_TRACE(s.epoch);
            auto d = kerlon::test::correctionEpoch(s.epoch);
            EXPECT_EQ(b->addTarvoData(d.get(), s.fromMBC), s.accepted);
        }
        EXPECT_EQ(queued(*b), c.queue);
    }
}

// No observation epoch comes (the receiver is away), so the solver never takes
// an epoch off the queue: thousands of correction epochs, across the week
// end, leave those of the last CORRECTION_LEAD_S (120) s queued in order,
// whatever the cadence - at one a second MAX_QUEUED_CORRECTIONS of them.
TEST(PPPRTKBaseQueue, CorrectionQueueBoundedWithoutObservations)
{
    static_assert(PPPRTKBase::CORRECTION_LEAD_S >= 120, "two minutes of corrections ahead of the receiver");
    for (uint32_t cadence : { 1u, 2u, 5u, 30u }) {
        SCOPED_TRACE(cadence);
        auto b = std::make_unique<PPPRTKBase>();
        const uint32_t first = WEEK - 3000 * cadence;
        size_t largest = 0;
        uint32_t last = 0;
        for (uint32_t k = 0; k < 5000; ++k) {
            last = (first + k * cadence) % WEEK;
            auto d = kerlon::test::correctionEpoch(last);
            ASSERT_TRUE(b->addTarvoData(d.get(), false)) << k;
            largest = std::max(largest, b->m_ssrQueue.size());
        }
        const size_t kept = PPPRTKBase::CORRECTION_LEAD_S / cadence + 1;
        EXPECT_EQ(largest, kept);
        std::vector<uint32_t> newest;
        for (uint32_t k = 0; k < kept; ++k)
            newest.push_back(last - static_cast<uint32_t>(kept - 1 - k) * cadence);
        EXPECT_EQ(queued(*b), newest);
        EXPECT_LE(largest, PPPRTKBase::MAX_QUEUED_CORRECTIONS);
    }
}

// An epoch more than the lead before the newest queued one is refused,
// whichever device brings it; one that falls between queued epochs is taken;
// a newer one drops those it leaves beyond the lead. A queue full by count
// (one epoch a second over the whole lead) refuses one older than all.
TEST(PPPRTKBaseQueue, QueueKeepsTheLeadBeforeItsNewestEpoch)
{
    struct Case {
        const char* name;
        uint32_t step; // cadence of the queued epochs 100, 100 + step, ..., 220
        uint32_t epoch;
        bool fromMBC;
        bool accepted;
        uint32_t oldest, newest; // of the queue afterwards
        size_t size;
    };
    const Case cases[] = {
        { "beyond the lead", 2, 99, false, false, 100, 220, 61 },
        { "beyond the lead, second device", 2, 99, true, false, 100, 220, 61 },
        { "between the oldest two", 2, 101, false, true, 100, 220, 62 },
        { "between, second device", 2, 217, true, true, 100, 220, 62 },
        { "newer than all: those beyond the lead go", 2, 224, false, true, 104, 224, 60 },
        { "full: older than all", 1, 99, false, false, 100, 220, 121 },
        { "full: newer than all", 1, 221, false, true, 101, 221, 121 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = std::make_unique<PPPRTKBase>();
        for (uint32_t e = 100; e <= 220; e += c.step)
            ASSERT_TRUE(b->addTarvoData(kerlon::test::correctionEpoch(e).get(), false));
        auto d = kerlon::test::correctionEpoch(c.epoch);
        EXPECT_EQ(b->addTarvoData(d.get(), c.fromMBC), c.accepted);
        EXPECT_EQ(b->m_ssrQueue.size(), c.size);
        EXPECT_EQ(b->m_ssrQueue.front().epoch, c.oldest);
        EXPECT_EQ(b->m_ssrQueue.back().epoch, c.newest);
    }
}

// One correction epoch of a wrong time (a clock step of the generator, a
// damaged time field) among the good ones of a stream, the receiver in step
// or 30 s behind: it is refused by itself - the 31 good epochs queued stay,
// and so does every later good one - with one console line, not one per
// epoch. The same with the queue empty (every epoch consumed as it came) and
// the last consumed and the receiver's epochs to judge by.
TEST(PPPRTKBaseQueue, OneEpochOfAWrongTimeIsRefusedByItself)
{
    for (const int offset : { 130, 600, 3000, 100000, -3000, -130 }) {
        for (const int lag : { 0, 30 }) {
            for (const bool consumed : { false, true }) {
                SCOPED_TRACE(testing::Message() << "re-dated " << offset << " s, receiver " << lag
                                                << " s behind, queue " << (consumed ? "consumed" : "kept"));
                auto b = std::make_unique<PPPRTKBase>();
                auto obs = std::make_unique<_gps_data>();
                PPPRTKBase::clearEpoch(*obs);
                const uint32_t start = WEEK - 20; // across the week end
                uint32_t e = start;
                auto good = [&] {
                    const uint32_t epoch = e % WEEK;
                    e += 1;
                    obs->tow = (epoch + WEEK - static_cast<uint32_t>(lag)) % WEEK;
                    b->addObservationData(obs.get());
                    const bool ok = b->addTarvoData(kerlon::test::correctionEpoch(epoch).get(), false);
                    if (consumed && ok) {
                        b->m_lastSsr.epoch = b->m_ssrQueue.back().epoch;
                        b->m_ssrQueue.clear();
                        b->m_gpsQueue.clear();
                        b->m_lastGps.tow = obs->tow;
                    }
                    return ok;
                };
                for (int k = 0; k < 31; ++k)
                    ASSERT_TRUE(good());
                const std::vector<uint32_t> before = queued(*b);
                kerlon::test::Console con;
                const uint32_t wrong = static_cast<uint32_t>((static_cast<int64_t>(e) + offset) % WEEK);
                EXPECT_FALSE(b->addTarvoData(kerlon::test::correctionEpoch(wrong).get(), false));
                EXPECT_EQ(queued(*b), before);
                int refused = 0;
                for (int k = 0; k < 480; ++k)
                    refused += !good();
                EXPECT_EQ(refused, 0);
                EXPECT_EQ(b->m_ssrQueue.size(), consumed ? 0u : PPPRTKBase::MAX_QUEUED_CORRECTIONS);
                // 130 s before the stream lies within the lead of a receiver
                // 30 s behind: refused as too old, not for its time.
                const bool ofReceiversTime = offset == -130 && lag == 30;
                EXPECT_EQ(con.count("refused for its time"), ofReceiversTime ? 0 : 1) << con.out.str();
                EXPECT_FALSE(con.said("moved to a new time")) << con.out.str();
            }
        }
    }
}

// A stream whose time really moves where no receiver vouches for it (the
// receiver away or none yet; a caster restarted on another clock, a replayed
// day): its epochs at the new time are refused until the fifth in a row,
// which is taken, and the stream is followed from there; the epochs of the
// old time go. With the MBC device carrying the same corrections each epoch
// comes twice and still counts once. Epochs of random wrong times never make
// a run. While epochs keep being refused the line comes once per 60 of them.
TEST(PPPRTKBaseQueue, AStreamThatMovesIsFollowedAtItsFifthEpoch)
{
    for (const int step : { 3600, -86400, 600 }) {
        for (const bool hybrid : { false, true }) {
            for (const bool receiverAway : { false, true }) {
                SCOPED_TRACE(testing::Message()
                    << "moved " << step << " s" << (hybrid ? ", each epoch twice" : "")
                    << (receiverAway ? ", the receiver away for 500 s" : ""));
                auto b = std::make_unique<PPPRTKBase>();
                b->m_lastSsr.epoch = 199999;
                // The receiver's newest epoch 500 s old: it vouches for neither time.
                if (receiverAway) b->m_lastGps.tow = 199500;
                for (uint32_t e = 200000; e < 200030; ++e)
                    ASSERT_TRUE(b->addTarvoData(kerlon::test::correctionEpoch(e).get(), false));
                kerlon::test::Console con;
                const uint32_t moved = static_cast<uint32_t>(200030 + step);
                for (uint32_t k = 0; k < 5; ++k) {
                    EXPECT_EQ(b->addTarvoData(kerlon::test::correctionEpoch(moved + k).get(), false), k == 4)
                        << k;
                    if (hybrid) {
                        EXPECT_FALSE(b->addTarvoData(kerlon::test::correctionEpoch(moved + k).get(), true));
                    }
                }
                EXPECT_EQ(queued(*b), std::vector<uint32_t>({ moved + 4 }));
                EXPECT_EQ(b->m_lastSsr.epoch, 0xFFFFFFFFu) << "the last used, of the old time, forgotten";
                EXPECT_EQ(con.count("refused for its time"), 1) << con.out.str();
                EXPECT_EQ(con.count("the correction stream moved to a new time"), 1) << con.out.str();
                EXPECT_EQ(con.count("PPPRTKBase::"), 2) << con.out.str();
                for (uint32_t k = 5; k < 20; ++k)
                    EXPECT_TRUE(b->addTarvoData(kerlon::test::correctionEpoch(moved + k).get(), false)) << k;
            }
        }
    }
    {
        SCOPED_TRACE("random times");
        auto b = std::make_unique<PPPRTKBase>();
        for (uint32_t e = 1000; e < 1010; ++e)
            ASSERT_TRUE(b->addTarvoData(kerlon::test::correctionEpoch(e).get(), false));
        kerlon::test::Console con;
        for (uint32_t k = 0; k < 130; ++k)
            EXPECT_FALSE(b->addTarvoData(kerlon::test::correctionEpoch(5000 + 1000 * (k % 2) + 3 * k).get(), false));
        EXPECT_EQ(b->m_ssrQueue.size(), 10u);
        EXPECT_EQ(con.count("refused for its time"), 3) << "the 1st, 61st and 121st";
        EXPECT_FALSE(con.said("moved to a new time"));
    }
}

// A receiver that vouches for the stream's recent epochs (within the lead of
// its newest epoch) holds the stream where it is: a burst of epochs of a wrong
// time, however long, is refused epoch by epoch and never followed; the good
// epochs after it are taken. In step or 30 s late, bursts ahead and behind.
TEST(PPPRTKBaseQueue, AReceiverThatVouchesForTheStreamHoldsItThroughABurst)
{
    for (const int offset : { 600, 3000, -600 }) {
        for (const int lag : { 0, 30 }) {
            for (const int length : { 5, 8, 60 }) {
                SCOPED_TRACE(testing::Message()
                    << length << " epochs re-dated " << offset << " s, receiver " << lag << " s behind");
                auto b = std::make_unique<PPPRTKBase>();
                auto obs = std::make_unique<_gps_data>();
                PPPRTKBase::clearEpoch(*obs);
                uint32_t e = 400000;
                // One second: the receiver's epoch `lag` s behind the stream, the
                // correction epoch of the stream's time (or of a wrong one).
                auto second = [&](int sentOffset) {
                    obs->tow = e - static_cast<uint32_t>(lag);
                    b->addObservationData(obs.get());
                    const bool ok = b->addTarvoData(
                        kerlon::test::correctionEpoch(static_cast<uint32_t>(static_cast<int>(e) + sentOffset))
                            .get(),
                        false);
                    ++e;
                    return ok;
                };
                for (int k = 0; k < 40; ++k)
                    ASSERT_TRUE(second(0));
                kerlon::test::Console con;
                for (int k = 0; k < length; ++k)
                    EXPECT_FALSE(second(offset)) << k;
                EXPECT_EQ(b->m_ssrQueue.back().epoch, 400039u) << "the good epochs stay queued";
                for (int k = 0; k < 10; ++k)
                    EXPECT_TRUE(second(0)) << k;
                EXPECT_EQ(con.count("refused for its time"), 1) << con.out.str();
                EXPECT_FALSE(con.said("moved to a new time")) << con.out.str();
                EXPECT_EQ(b->m_ssrQueue.size(), 50u) << "every good epoch queued";
                for (const auto& q : b->m_ssrQueue)
                    EXPECT_LE(std::fabs(PPPRTKBase::secondsAfter(q.epoch, 400000)), 200.0) << q.epoch;
            }
        }
    }
}

// The stream queued 60 epochs before the receiver's first epoch, which comes
// more than the lead behind the stream's newest: the receiver vouches for none
// of the stream's recent epochs, but its epochs keep coming while a burst of
// a wrong time does - the burst is refused epoch by epoch, never followed, and
// every good epoch stays queued for the receiver.
TEST(PPPRTKBaseQueue, AReceiverFartherBehindThanTheLeadHoldsTheStreamThroughABurst)
{
    for (const int offset : { 600, -3000 }) {
        SCOPED_TRACE(testing::Message() << "burst re-dated " << offset << " s");
        auto b = std::make_unique<PPPRTKBase>();
        auto obs = std::make_unique<_gps_data>();
        PPPRTKBase::clearEpoch(*obs);
        constexpr uint32_t start = 400000;
        for (uint32_t e = start; e < start + 60; ++e)
            ASSERT_TRUE(b->addTarvoData(kerlon::test::correctionEpoch(e).get(), false));
        kerlon::test::Console con;
        // The receiver 150 s behind the stream's newest epoch.
        for (uint32_t t = start - 91; t < start - 89; ++t) {
            obs->tow = t;
            b->addObservationData(obs.get());
        }
        for (int k = 0; k < 10; ++k) {
            obs->tow = start - 89 + k;
            b->addObservationData(obs.get());
            EXPECT_FALSE(b->addTarvoData(kerlon::test::correctionEpoch(start + 60 + k + offset).get(), false)) << k;
        }
        EXPECT_FALSE(con.said("moved to a new time")) << con.out.str();
        ASSERT_EQ(b->m_ssrQueue.size(), 60u) << "every good epoch queued";
        EXPECT_EQ(b->m_ssrQueue.front().epoch, start);
        EXPECT_EQ(b->m_ssrQueue.back().epoch, start + 59);
    }
}

// When the receiver vouches for a correction epoch (it lies within the lead
// of the receiver's newest epoch), the queued epochs and the last one used
// that lie farther than the lead from the receiver are of a wrong time: they
// are dropped, with one line, and the new epoch is taken - a burst followed
// while no receiver vouched, both streams jumping back a day or 700 s or
// forward a day, across the week end. What agrees with the receiver stays; a
// last one used that is only old (a pause) is forgotten without a line.
TEST(PPPRTKBaseQueue, EpochsFartherThanTheLeadFromAVouchingReceiverAreDropped)
{
    constexpr uint32_t NONE = 0xFFFFFFFFu;
    struct Case {
        const char* what;
        double receiver; // the receiver's newest epoch
        std::vector<uint32_t> queue; // queued before (as taken earlier)
        uint32_t lastUsed;
        uint32_t epoch; // the new epoch, vouched for by the receiver
        std::vector<uint32_t> queueAfter;
        uint32_t lastUsedAfter;
        bool line;
    };
    const Case cases[] = {
        { "a burst 600 s ahead queued", 1000, { 1600, 1601, 1602 }, 999, 1001, { 1001 }, 999, true },
        { "the last used 600 s ahead", 1000, {}, 1600, 1001, { 1001 }, NONE, true },
        { "the last used 200 s old, after a pause: forgotten, no line", 1000, {}, 800, 1001, { 1001 }, NONE,
            false },
        { "both streams a day back", 1000, { 87401, 87402 }, 87400, 1001, { 1001 }, NONE, true },
        { "both streams 700 s back", 1000, { 1701 }, 1700, 1001, { 1001 }, NONE, true },
        { "both streams a day ahead", 87400, { 1001 }, 1000, 87401, { 87401 }, NONE, true },
        { "the receiver 100 s behind: all agree", 1000, { 1090, 1100 }, 999, 1101, { 1090, 1100, 1101 }, 999,
            false },
        { "across the week end", 604790, { 604799, 600 }, 604798, 5, { 604799, 5 }, 604798, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = std::make_unique<PPPRTKBase>();
        b->m_lastGps.tow = c.receiver;
        for (const uint32_t q : c.queue)
            b->m_ssrQueue.push_back(*kerlon::test::correctionEpoch(q));
        b->m_lastSsr.epoch = c.lastUsed;
        kerlon::test::Console con;
        EXPECT_TRUE(b->addTarvoData(kerlon::test::correctionEpoch(c.epoch).get(), false));
        EXPECT_EQ(queued(*b), c.queueAfter);
        EXPECT_EQ(b->m_lastSsr.epoch, c.lastUsedAfter);
        EXPECT_EQ(con.count("vouches for correction epoch"), c.line ? 1 : 0) << con.out.str();
    }
}

// The run's first correction epoch, with nothing to judge it by, is taken and
// judged again: by the receiver's first epoch, or, before that, by the next
// correction epoch - one more than the lead from it takes its place. One
// wrong first epoch costs only itself. Once the receiver's next epoch agrees
// with its first, a wrong first correction epoch is refused at once.
TEST(PPPRTKBaseQueue, TheFirstCorrectionEpochIsJudgedAgain)
{
    struct Step {
        char kind; // 'C' correction epoch, 'R' receiver epoch
        uint32_t time;
        bool accepted; // correction epochs
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<uint32_t> queue;
        int dropLines;
    };
    const Case cases[] = {
        { "600 s ahead, then the stream", { { 'C', 1600, true }, { 'C', 1000, true }, { 'C', 1001, true } },
            { 1000, 1001 }, 1 },
        { "3000 s ahead, then the receiver and the stream",
            { { 'C', 4000, true }, { 'R', 999, false }, { 'C', 1000, true }, { 'C', 1001, true } },
            { 1000, 1001 }, 1 },
        { "a day behind across the week end, then the stream",
            { { 'C', 604700 - 86400, true }, { 'C', 604700, true }, { 'C', 5, true } }, { 604700, 5 }, 1 },
        { "a good first epoch stays", { { 'C', 1000, true }, { 'R', 970, false }, { 'C', 1001, true } },
            { 1000, 1001 }, 0 },
        { "after the receiver's first epochs: refused",
            { { 'R', 998, false }, { 'R', 999, false }, { 'C', 1600, false }, { 'C', 1000, true },
                { 'C', 1001, true } },
            { 1000, 1001 }, 0 },
        // The receiver's first epoch of a wrong time judges nothing: its next
        // epoch takes its place.
        { "the receiver's first epoch 600 s ahead",
            { { 'C', 1000, true }, { 'R', 1599, false }, { 'R', 999, false }, { 'R', 1000, false },
                { 'C', 1001, true } },
            { 1000, 1001 }, 0 },
        { "the second epoch wrong: it and the first give way", // no receiver to tell which
            { { 'C', 1000, true }, { 'C', 1600, true }, { 'C', 1001, true }, { 'C', 1002, true } },
            { 1001, 1002 }, 1 }, // the second drop right after the first: one spell, one line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = std::make_unique<PPPRTKBase>();
        auto obs = std::make_unique<_gps_data>();
        PPPRTKBase::clearEpoch(*obs);
        kerlon::test::Console con;
        for (const Step& st : c.steps) {
            SCOPED_TRACE(st.time);
            if (st.kind == 'R') {
                obs->tow = st.time;
                b->addObservationData(obs.get());
                continue;
            }
            EXPECT_EQ(b->addTarvoData(kerlon::test::correctionEpoch(st.time).get(), false), st.accepted);
        }
        EXPECT_EQ(queued(*b), c.queue);
        EXPECT_EQ(con.count("the first correction epoch"), c.dropLines) << con.out.str();
    }
}

// Every way an epoch is refused, and the stream's moves, say so on the
// console: once where refusals of the kind begin, with the reason, then once
// for every 60 - 130 refusals give 3 lines.
TEST(PPPRTKBaseQueue, EveryRefusalIsSaidOnceAndThenOnceInSixty)
{
    struct Case {
        const char* what;
        const char* line;
        uint32_t lastUsed;
        std::vector<uint32_t> queue;
        std::function<uint32_t(int)> epoch; // the k-th epoch sent
        bool fromMBC;
        double receiver; // NaN: none
    };
    const double none = std::nan("");
    const Case cases[] = {
        { "not a second of week", "refused: not a second of week", 0xFFFFFFFFu, { 1000 },
            [](int k) { return WEEK + static_cast<uint32_t>(k); }, false, none },
        { "of a wrong time", "refused for its time", 999, { 1000 },
            [](int k) { return 5000 + 1000u * static_cast<uint32_t>(k % 2); }, false, 1000 },
        { "not later than the last used", "refused: not later than the last one used", 1100, {},
            [](int k) { return 1000 + static_cast<uint32_t>(k % 90); }, false, 1100 },
        { "from the second device, older than the queue",
            "of the second correction device refused: not later than the oldest queued one", 0xFFFFFFFFu,
            { 1100, 1101 }, [](int k) { return 1000 + static_cast<uint32_t>(k % 90); }, true, 1100 },
        { "more than the lead before the newest", "refused: more than 120 s before the newest queued one",
            0xFFFFFFFFu, { 1100 }, [](int k) { return 900 + static_cast<uint32_t>(k % 70); }, false, 1000 },
        { "a stream that keeps moving, no receiver", "the correction stream moved to a new time", 0xFFFFFFFFu,
            { 1000 },
            [](int k) { return 10000 + 1000 * static_cast<uint32_t>(k / 5) + static_cast<uint32_t>(k); },
            false, none },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = std::make_unique<PPPRTKBase>();
        b->m_lastSsr.epoch = c.lastUsed;
        b->m_lastGps.tow = c.receiver;
        for (const uint32_t q : c.queue)
            b->m_ssrQueue.push_back(*kerlon::test::correctionEpoch(q));
        kerlon::test::Console con;
        const int sent = c.line == std::string("the correction stream moved to a new time") ? 650 : 130;
        for (int k = 0; k < sent; ++k)
            b->addTarvoData(kerlon::test::correctionEpoch(c.epoch(k)).get(), c.fromMBC);
        EXPECT_EQ(con.count(c.line), 3) << con.out.str().substr(0, 2000);
    }
}

TEST(PPPRTKBaseQueue, CorrectionCopiedByValue)
{
    auto b = std::make_unique<PPPRTKBase>();
    auto d = kerlon::test::correctionEpoch(42);
    d->ssr.count = 1;
    d->ssr.items[0].prn = 7;
    ASSERT_TRUE(b->addTarvoData(d.get(), false));
    d->ssr.items[0].prn = 9;
    EXPECT_EQ(b->m_ssrQueue.front().ssr.items[0].prn, 7);
    EXPECT_FALSE(b->addTarvoData(nullptr, false));
}

TEST(PPPRTKBaseQueue, ObservationsQueuedInArrivalOrder)
{
    auto b = std::make_unique<PPPRTKBase>();
    auto d = std::make_unique<_gps_data>();
    PPPRTKBase::clearEpoch(*d);
    for (double tow : { 30.0, 10.0, 10.0 }) {
        d->tow = tow;
        b->addObservationData(d.get());
    }
    ASSERT_EQ(b->m_gpsQueue.size(), 3u);
    EXPECT_EQ(b->m_gpsQueue[0].tow, 30.0);
    EXPECT_EQ(b->m_gpsQueue[1].tow, 10.0);
    EXPECT_EQ(b->m_gpsQueue[2].tow, 10.0);
}

TEST(PPPRTKBaseQueue, EphemerisRefusalAndReplacement)
{
    auto b = std::make_unique<PPPRTKBase>();
    struct Step {
        _gnss_ephemeris e;
        bool stored;
    };
    const std::vector<Step> steps = {
        { ephemeris(5, 45, 7200), true },
        { ephemeris(5, 45, 7200), false }, // same IODE and toe
        { ephemeris(5, 46, 14400), true }, // new IODE: appended
        { ephemeris(5, 45, 93600), true }, // reused IODE, new toe: replaces
        { ephemeris(0, 1, 0), false },
        { ephemeris(33, 1, 0), false },
        { ephemeris(32, 1, 0), true },
        { ephemeris(1, 1, 0), true },
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(b->addEphemeris(&steps[i].e), steps[i].stored);
    }
    const auto& list = b->m_ephemerisDB[5];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].IODE, 45);
    EXPECT_EQ(list[0].toe, 93600);
    EXPECT_EQ(list[1].IODE, 46);
    EXPECT_EQ(b->m_ephemerisDB[32].size(), 1u);
    EXPECT_EQ(b->m_ephemerisDB[1].size(), 1u);
    EXPECT_FALSE(b->addEphemeris(nullptr));
}

TEST(PPPRTKBaseQueue, EphemerisPruning)
{
    // 501 ephemerides, IODE 0..15 per PRN: IODE 0..7 (256 of them) with toe
    // 280000 s (more than 3 days) before the epoch, the others recent.
    const double now = 400000;
    auto fillStore = [&](PPPRTKBase& b) {
        for (int n = 0; n < 501; ++n) {
            const int prn = n % 32 + 1, iode = n / 32;
            auto e = ephemeris(prn, iode, iode < 8 ? now - 280000 : now - 3600 * iode);
            EXPECT_TRUE(b.addEphemeris(&e));
        }
    };
    {
        SCOPED_TRACE("no epoch consumed: nothing pruned");
        auto b = std::make_unique<PPPRTKBase>();
        b->m_lastGps.tow = now;
        fillStore(*b);
        EXPECT_EQ(stored(*b), 501u);
        auto e = ephemeris(3, 99, now);
        EXPECT_TRUE(b->addEphemeris(&e));
        EXPECT_EQ(stored(*b), 502u);
    }
    {
        SCOPED_TRACE("week above 0: the 501st add prunes");
        auto b = std::make_unique<PPPRTKBase>();
        b->m_lastGps.week = 2155;
        b->m_lastGps.tow = now;
        fillStore(*b);
        EXPECT_EQ(stored(*b), 501u - 256u);
        for (const auto& l : b->m_ephemerisDB.data)
            for (const auto& e : l)
                EXPECT_GE(e.IODE, 8);
    }
    {
        SCOPED_TRACE("a refused add prunes too");
        auto b = std::make_unique<PPPRTKBase>();
        b->m_lastGps.tow = now;
        fillStore(*b);
        b->m_lastGps.week = 2155;
        auto dup = ephemeris(1, 8, now - 3600 * 8);
        EXPECT_FALSE(b->addEphemeris(&dup));
        EXPECT_EQ(stored(*b), 501u - 256u);
    }
}

TEST(PPPRTKBaseQueue, WeekWrapHelpers)
{
    struct Case {
        unsigned a, b;
        bool rollover;
        unsigned unwrapped;
    };
    const std::vector<Case> cases = {
        { 10, 604790, true, 604810 },
        { 49, 604750, true, 604849 },
        { 50, 604790, false, 50 },
        { 10, 604749, false, 10 },
        { 604790, 10, false, 604790 },
        { 100, 200, false, 100 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b));
        EXPECT_EQ(PPPRTKBase::isRolloverEpoch(c.a, c.b, 50), c.rollover);
        EXPECT_EQ(PPPRTKBase::rolloverEpoch(c.a, c.b, 50), c.unwrapped);
    }
}

TEST(PPPRTKBaseQueue, ProducerThreadsAndTheSolverLock)
{
    auto b = std::make_unique<PPPRTKBase>();
    // Three correction producers with interleaved epochs of one stream, one
    // receiver thread at the stream's time. The epochs span the queue's lead,
    // so whatever the interleaving every one is taken and the queue holds
    // them in order.
    constexpr uint32_t kPerThread = PPPRTKBase::CORRECTION_LEAD_S / 3;
    std::vector<std::thread> threads;
    std::atomic<size_t> accepted { 0 };
    for (uint32_t t = 0; t < 3; ++t)
        threads.emplace_back([&b, &accepted, t] {
            for (uint32_t k = 0; k < kPerThread; ++k) {
                auto d = kerlon::test::correctionEpoch(1000 + 3 * k + t);
                if (b->addTarvoData(d.get(), false)) ++accepted;
            }
        });
    threads.emplace_back([&b] {
        auto d = std::make_unique<_gps_data>();
        PPPRTKBase::clearEpoch(*d);
        for (int k = 0; k < 100; ++k) {
            d->tow = 1000 + k; // the receiver of the corrections' time
            b->addObservationData(d.get());
            auto e = kerlon::test::ephemerisOf(k % 32 + 1, k, 3600.0 * k);
            EXPECT_TRUE(b->addEphemeris(&e));
        }
    });
    for (auto& t : threads)
        t.join();
    constexpr size_t kAll = 3 * kPerThread;
    static_assert(kAll <= PPPRTKBase::MAX_QUEUED_CORRECTIONS, "the epochs fit the queue");
    EXPECT_EQ(accepted.load(), kAll);
    ASSERT_EQ(b->m_ssrQueue.size(), kAll);
    for (size_t i = 0; i < kAll; ++i)
        EXPECT_EQ(b->m_ssrQueue[i].epoch, 1000 + i);
    EXPECT_EQ(b->m_gpsQueue.size(), 100u);
    EXPECT_EQ(b->m_gpsQueue.back().tow, 1099.0);

    // The solver holds the lock over an epoch; a producer on its own thread
    // may still queue (the mutex is recursive).
    std::lock_guard<std::recursive_mutex> lock(b->m_mutex);
    auto d = kerlon::test::correctionEpoch(1000 + kAll);
    EXPECT_TRUE(b->addTarvoData(d.get(), true));
}

// Hybrid: each correction epoch comes from the caster and the MBC device, the
// receiver 119 s behind them and not there yet. A burst of six epochs of a
// wrong time before the receiver's first epoch is followed (no receiver
// vouches for the old time), and so is the good stream coming back; the epochs
// a move dropped are set aside, and the receiver's first time (its first epoch
// with its next) judges every move before it: the good epochs are taken back,
// the burst's dropped, and the run goes on as without the burst.
TEST(PPPRTKBaseQueue, TheReceiversFirstTimeJudgesEveryMoveBeforeIt)
{
    for (const int offset : { 600, -3000, 86400 }) {
        SCOPED_TRACE(testing::Message() << "burst re-dated " << offset << " s");
        auto b = std::make_unique<PPPRTKBase>();
        auto offer = [&](uint32_t e) {
            const bool caster = b->addTarvoData(kerlon::test::correctionEpoch(e).get(), false);
            b->addTarvoData(kerlon::test::correctionEpoch(e).get(), true);
            return caster;
        };
        constexpr uint32_t start = 400000;
        kerlon::test::Console con;
        uint32_t e = start;
        for (; e < start + 100; ++e)
            ASSERT_TRUE(offer(e));
        for (int k = 0; k < 6; ++k, ++e)
            offer(static_cast<uint32_t>((static_cast<int64_t>(e) + offset + WEEK) % WEEK));
        for (; e < start + 119; ++e)
            offer(e);
        auto obs = std::make_unique<_gps_data>();
        PPPRTKBase::clearEpoch(*obs);
        for (const uint32_t t : { start, start + 1 }) {
            obs->tow = t;
            b->addObservationData(obs.get());
        }
        const std::vector<uint32_t> q = queued(*b);
        for (size_t k = 1; k < q.size(); ++k)
            EXPECT_GT(PPPRTKBase::secondsAfter(q[k], q[k - 1]), 0) << "queued in time order, each once: " << q[k];
        int good = 0, wrong = 0;
        for (const uint32_t x : q)
            ++(std::fabs(PPPRTKBase::secondsAfter(x, start)) <= PPPRTKBase::CORRECTION_LEAD_S ? good : wrong);
        EXPECT_EQ(wrong, 0) << con.out.str();
        EXPECT_GE(good, 108) << "the 100 before the burst and the 8 after its move back" << con.out.str();
        EXPECT_TRUE(con.said("judges the correction stream's moves before it")) << con.out.str();
        // The stream goes on as kept in step with the receiver.
        for (; e < start + 140; ++e)
            EXPECT_TRUE(offer(e)) << e;
    }
}
