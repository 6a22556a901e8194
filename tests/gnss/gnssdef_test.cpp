// Shared GNSS records: capacity limits, missing values, URA conversions and the
// ephemeris store clean-up.
#include "gnssdef.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>

namespace {

// Copies the bytes into an integer so that NaN patterns can be compared exactly. A NaN compares
// unequal even to itself, so == on the doubles could not confirm the marker.
uint64_t bitsOf(double d)
{
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

TEST(GnssRecords, MissingValueHasTheSignallingNanPatternAndFailsSelfComparison)
{
    EXPECT_EQ(bitsOf(GNSS_NAN), GNSS_NAN_BITS);
    EXPECT_FALSE(isvalid(GNSS_NAN));
    EXPECT_TRUE(isvalid(0.0));
    double a[3];
    nanfill(a, 3);
    // The literal has the exponent bits set, bit 51 (the quiet bit) clear and bit 50 set. A
    // quieted copy would read 0x7ffc000000000000, so this also checks that the fill keeps the
    // pattern.
    for (double v : a)
        EXPECT_EQ(bitsOf(v), 0x7ff4000000000000ULL);
}

TEST(GnssRecords, ObservationListThrowsFullOnThe33rdEntryAndKeeps32)
{
    auto obs = std::make_unique<_gnss_obs>();
    obs->clear();
    // The 32 pairs differ, so each call must take a new slot; satellite index and PRN run one
    // apart, as 0 and 1.
    for (int prn = 1; prn <= 32; ++prn)
        obs->entry(prn - 1, prn);
    EXPECT_EQ(obs->count, 32);
    // EXPECT_THROW would check only the type of the exception; catching it here lets the text be
    // compared as well.
    try {
        obs->next();
        FAIL() << "33rd entry accepted";
    } catch (const char* what) {
        EXPECT_STREQ(what, "full");
    }
    // The refused call must not have advanced the count, or later loops over the list would run
    // past the last slot.
    EXPECT_EQ(obs->count, 32);
    // An existing satellite is still found when the list is full.
    EXPECT_EQ(&obs->entry(4, 5), &obs->data[4]);
}

TEST(GnssRecords, ObservationEntryOfAKnownSatelliteIsUpdatedNotAppended)
{
    auto obs = std::make_unique<_gnss_obs>();
    // A non-zero fill exposes bytes that neither clear() nor entry() sets: an untouched reserved
    // byte would read 0x5a.
    std::memset(obs.get(), 0x5a, sizeof(*obs));
    obs->clear();
    gnss_obs_t& a = obs->entry(6, 7);
    EXPECT_EQ(obs->count, 1);
    EXPECT_EQ(a.sat, 6);
    EXPECT_EQ(a.prn, 7);
    EXPECT_EQ(a.sat2, -1);
    for (unsigned char b : a.reserved)
        EXPECT_EQ(b, 0);
    for (const auto& s : a.sig) {
        EXPECT_FALSE(isvalid(s.P));
        EXPECT_FALSE(isvalid(s.L));
        EXPECT_FALSE(isvalid(s.cn0));
    }
    // Marks the entry. If the second call initialised it again, P would be back to the missing
    // value and the last comparison would fail.
    a.sig[0].P = 2.1e7;
    gnss_obs_t& b = obs->entry(6, 7);
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(obs->count, 1);
    EXPECT_EQ(b.sig[0].P, 2.1e7);
    obs->entry(11, 12);
    EXPECT_EQ(obs->count, 2);
}

TEST(GnssRecords, SatelliteStateListThrowsFullOnThe33rdAndInitialisesNewEntries)
{
    auto list = std::make_unique<gnss_svnav_list>();
    // Starts the count at 0 and also makes the checks below meaningful: a slot that next() left
    // alone would read prn 0 and x 0.0, and 0.0 counts as valid.
    std::memset(list.get(), 0, sizeof(*list));
    for (int i = 0; i < 32; ++i) {
        gnss_svnav_t& s = list->next();
        EXPECT_EQ(s.prn, -1);
        EXPECT_EQ(s.sat, -1);
        EXPECT_FALSE(isvalid(s.x));
        EXPECT_FALSE(isvalid(s.trop));
    }
    EXPECT_THROW(list->next(), const char*);
    EXPECT_EQ(list->count, 32);
}

TEST(GnssRecords, CorrectionListThrowsFullOnThe65thSlot)
{
    auto d = std::make_unique<_tarvo_data>();
    d->reset();
    for (int i = 0; i < 64; ++i)
        d->ssr.next();
    EXPECT_THROW(d->ssr.next(), const char*);
    EXPECT_EQ(d->ssr.count, 64);
}

TEST(GnssRecords, CorrectionEpochResetFreesSlotsAndLeavesIntegrityFlagSet)
{
    auto d = std::make_unique<_tarvo_data>();
    // Gives each byte a non-zero value, so a field that reset() skips cannot pass for a cleared
    // one.
    std::memset(d.get(), 0x33, sizeof(*d));
    d->reset();
    EXPECT_EQ(d->received, 0u);
    EXPECT_EQ(d->expected, 0u);
    // Unlike the counters around it, the epoch resets to all ones, which keeps "no epoch yet"
    // apart from epoch 0.
    EXPECT_EQ(d->epoch, 0xFFFFFFFFu);
    EXPECT_EQ(d->interval, 0u);
    EXPECT_EQ(d->iod, 0u);
    EXPECT_EQ(d->ssr.count, 0);
    // Walks the whole array although the count is 0, since stale contents in free slots matter
    // too. ASSERT stops at the first bad slot.
    for (const auto& s : d->ssr.items) {
        ASSERT_EQ(s.prn, -1);
        ASSERT_EQ(s.sat, -1);
        ASSERT_EQ(s.nsig, 0);
        ASSERT_EQ(s.ngrid, 0);
        ASSERT_EQ(s.radial, 0.0);
    }
    EXPECT_EQ(d->integrity.flag, 1);
    EXPECT_EQ(d->integrity.satMask, 0u);
    EXPECT_EQ(d->integrity.nnets, 0);
    EXPECT_EQ(d->trop[31].zwd, 0.0);
    EXPECT_EQ(d->smt09Word, 0u);
    EXPECT_EQ(d->smt09Tail, 0);
}

TEST(GnssRecords, EpochEphemerisReplacesSameSatelliteElseAppendsUpTo32)
{
    auto g = std::make_unique<_gps_data>();
    std::memset(g.get(), 0, sizeof(*g));
    _gnss_ephemeris e {};
    for (int s = 0; s < 32; ++s) {
        e.sat = s;
        e.PRN = s + 1;
        e.IODE = 1;
        ASSERT_TRUE(g->putEphemeris(e));
    }
    EXPECT_EQ(g->neph, 32);
    // Satellites 0 to 31 were stored in order, so satellite 3 sits in eph[3]. Its IODE must change
    // from 1 to 77 while the count stays at 32.
    e.sat = 3;
    e.IODE = 77;
    EXPECT_TRUE(g->putEphemeris(e));
    EXPECT_EQ(g->neph, 32);
    EXPECT_EQ(g->eph[3].IODE, 77);
    e.sat = -1; // no slot of its own any more
    EXPECT_FALSE(g->putEphemeris(e));
    EXPECT_EQ(g->neph, 32);
}

TEST(GnssRecords, UraIndexToMetres)
{
    struct Case {
        int index;
        double metres;
    } cases[] = { { -3, 2.0 }, { 0, 2.0 }, { 1, std::pow(2.0, 1.5) }, { 2, 4.0 }, { 6, 16.0 }, { 7, 32.0 },
        { 15, 8192.0 }, { 20, 8192.0 } };
    // The expected values follow 2^(1 + N/2) up to index 6 and 2^(N - 2) above it: 6 gives 16 and
    // 7 gives 32. Indices outside 0 to 15 are clamped, so -3 acts as 0 and 20 as 15.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_DOUBLE_EQ(index2ura(c.index), c.metres);
    }
}

TEST(GnssRecords, UraMetresToIndex)
{
    struct Case {
        double metres;
        int index;
    } cases[] = { { 2.0, 0 }, { 2.8, 1 }, { 4.0, 2 }, { 11.3, 5 }, { 16.0, 6 }, { 32.0, 7 }, { 4096.0, 14 },
        { 8192.0, 15 }, { 24.0, 1 }, { 16.5, 6 }, { GNSS_NAN, 1 }, { 1e300, 1 },
        // No logarithm: a blank field (0), a negative value and -inf go the way of NaN.
        { 0.0, 1 }, { -0.0, 1 }, { -2.0, 1 }, { -HUGE_VAL, 1 }, { HUGE_VAL, 1 } };
    // Index 1 is both the true result for 2.8 m and the result for input that yields no index,
    // such as NaN, so a caller cannot tell the two apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.metres);
        EXPECT_EQ(ura2index(c.metres), c.index);
    }
    // Round trip of every broadcast index through metres.
    for (int i = 0; i <= 15; ++i) {
        SCOPED_TRACE(i);
        // Index 1 is 2^1.5 m, which a double cannot hold exactly, so the way back must tolerate
        // rounding.
        EXPECT_EQ(ura2index(index2ura(i)), i);
    }
}

// Fields not set here stay zero. The tests use iode as a tag to tell which entries survived.
_gnss_ephemeris ephAt(int prn, double toe, int iode)
{
    _gnss_ephemeris e {};
    e.PRN = prn;
    e.sat = prn - 1;
    e.toe = toe;
    e.IODE = iode;
    return e;
}

TEST(GnssRecords, StoreOrganizeDropsEntriesOlderThanMaxAgeWithWeekFolding)
{
    _gnss_ephemeris_db db;
    EXPECT_EQ(db.count, 32);
    EXPECT_EQ(db.maxAge, 259200.0);
    const double t = 500000.0;
    struct Case {
        double age;
        bool kept;
    } cases[] = {
        { 259201.0, false }, // 3 days and 1 s
        { 345600.0, true }, // 4 days fold to -259200 s
        { 259200.0, true }, // exactly the maximum age
        { 0.0, true },
        { 100.0, true },
    };
    // Numbers the cases 0 to 4 in order, so dropping only the first must leave 1, 2, 3, 4.
    int iode = 0;
    for (const auto& c : cases)
        db[5].push_back(ephAt(5, t - c.age, iode++));
    // The same ages across the week boundary: t early in the week, toe late in the last.
    const double t2 = 1000.0;
    // toe becomes 346599. Seen from t2 = 1000 the difference is -345599 s, which folds to 259201
    // s, one second too old. The next entry has toe 405800 and folds to 200000 s, so it stays.
    db[32].push_back(ephAt(32, std::fmod(t2 - 259201.0 + 604800.0, 604800.0), 1));
    db[32].push_back(ephAt(32, std::fmod(t2 - 200000.0 + 604800.0, 604800.0), 2));
    // Both entries of PRN 32 survive this call, being 153401 s and 94200 s old at t; the second
    // store below relies on that.
    db.organize(t);
    ASSERT_EQ(db[5].size(), 4u);
    EXPECT_EQ(db[5][0].IODE, 1); // remaining entries keep their order
    EXPECT_EQ(db[5][1].IODE, 2);
    EXPECT_EQ(db[5][2].IODE, 3);
    EXPECT_EQ(db[5][3].IODE, 4);

    _gnss_ephemeris_db db2;
    db2[32] = db[32];
    db2.organize(t2);
    ASSERT_EQ(db2[32].size(), 1u);
    EXPECT_EQ(db2[32][0].IODE, 2);
}

TEST(GnssRecords, StoreIsCopyable)
{
    _gnss_ephemeris_db a;
    a[1].push_back(ephAt(1, 0.0, 9));
    // The source list is cleared after the copy, so the entry can be found in b only if the copy
    // owns its own elements.
    _gnss_ephemeris_db b = a;
    a[1].clear();
    ASSERT_EQ(b[1].size(), 1u);
    EXPECT_EQ(b[1][0].IODE, 9);
}

TEST(GnssRecordsDeathTest, StoreAccessOutsideGpsPrnsIsAnAssertion)
{
    // In this style the child process runs the test binary again instead of continuing from a bare
    // fork, which is the sturdier choice when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    _gnss_ephemeris_db db;
    // The store is indexed by PRN, 1 to 32, so 0 and 33 are the nearest values outside. The
    // expected text is a regular expression, hence the escaped dots.
    EXPECT_DEATH(db[0], "Assertion failed: idx>=0 && idx<MAXSAT, file \\.\\./include/gnssdef\\.h");
    EXPECT_DEATH(db[33], "Assertion failed: idx>=0 && idx<MAXSAT");
}

TEST(GnssRecords, DescribeEphemerisPrintsLabelsInRecordOrderWithSatelliteFirst)
{
    _gnss_ephemeris e {};
    e.PRN = 12;
    e.sat = 11;
    e.toe = 7200;
    e.gtoe = { 1618963200, 0.5 };
    e.A = 26560000.123;
    e.tgd = -1.1641532e-08;
    testing::internal::CaptureStdout();
    describeEphemeris(e);
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(out.rfind("\nSatellite number : 11\nPRN              : 12\n", 0), 0u) << out;
    EXPECT_NE(out.find("toe              : 7200\n"), std::string::npos);
    EXPECT_NE(out.find("g-toe            : 1618963200.500000\n"), std::string::npos);
    // Six significant digits are printed, so 26560000.123 shows as 2.656e+07.
    EXPECT_NE(out.find("A                : 2.656e+07\n"), std::string::npos);
    EXPECT_NE(out.find("GPS tgd          : -1.16415e-08\n\n"), std::string::npos);
    // 35 labelled fields between an empty first and last line; ura not printed.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 37);
    EXPECT_LT(out.find("idot"), out.find("crc"));
}

TEST(GnssRecords, DescribeObservationSkipsUnusedBlocks)
{
    observation_data_t o {};
    o.time = { 100, 0.25 };
    o.sat = 3;
    o.rcv = 1;
    o.freq[1].code = 2; // hidden because the first block is unused
    testing::internal::CaptureStdout();
    describeObservationData(o);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "\nGPS time (s)      : 100.250000\nSatellite number  : 3\nReceiver  number  : 1\n\n");
    // freq[1].code is still 2 from above, so using the first block must bring the second one into
    // the output as well.
    o.freq[0].code = 1;
    o.freq[0].P = 2.2e7;
    testing::internal::CaptureStdout();
    describeObservationData(o);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("  Frequency number  : 0\n"), std::string::npos);
    EXPECT_NE(out.find("  Pseudorange       : 2.2e+07\n"), std::string::npos);
    EXPECT_NE(out.find("  Frequency number  : 1\n"), std::string::npos);
}

} // namespace
