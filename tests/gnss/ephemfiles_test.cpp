/*
 * Checks the binary files that hold satellite ephemerides: single records, whole stores and raw
 * memory blocks, along with the unique() helper. The fixture supplies a filled record and a
 * temporary directory. One test pins the byte offsets of a record, and the store tests build on
 * that record size to predict file lengths and to cut a file at a chosen place. Files are written
 * and read back through EphemerisSerialize and Dump, and damaged, short or missing ones show what
 * a caller gets on failure.
 */
#include "gnss/ephemfiles.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

class EphemFiles : public ::testing::Test {
protected:
    static _gnss_ephemeris record(int prn, double toe)
    {
        _gnss_ephemeris e;
        // Clears padding and whatever is not assigned below, so that no indeterminate bytes reach
        // a file or a comparison.
        std::memset(&e, 0, sizeof e);
        e.PRN = prn;
        e.sat = prn - 1;
        e.IODE = 17 + prn;
        e.IODC = 300 + prn;
        e.sva = 2;
        e.svh = 0;
        e.week = 2155;
        e.code = 1;
        e.flag = 0;
        e.toe = e.toc = toe;
        e.ttr = toe - 30;
        // The fractions 0.25, 0.5 and 0.75 are exact in binary and differ from one another, so a
        // mix-up of the three times shows in an exact comparison.
        e.gtoe = { 1300000000, 0.25 };
        e.gtoc = { 1300000001, 0.5 };
        e.gttr = { 1299999970, 0.75 };
        e.A = 26560000.5;
        e.e = 0.0123;
        e.i0 = 0.95;
        e.OMEGA0 = -2.9;
        e.omega = 0.8;
        e.M0 = 0.25;
        e.deltan = 4.1e-9;
        e.OMEGAdot = -8.1e-9;
        e.idot = -7e-11;
        e.crc = 158.4;
        e.crs = -96.9;
        e.cuc = -5.1e-6;
        e.cus = 1.2e-5;
        e.cic = 1.7e-8;
        e.cis = -3e-8;
        e.fit = 4;
        e.af0 = 1.09e-5;
        e.af1 = 3.3e-12;
        e.af2 = 0;
        e.tgd = 4.19e-9;
        // Each slot gets its own value, 100 to 104, so a shifted or shortened array is noticed.
        for (int i = 0; i < 5; ++i)
            e.reserved[i] = 100 + i;
        e.ura = 2.8;
        return e;
    }

    kerlon::test::TempDir tmp { "kerlon_ephem" }; // removed with its content after each test
    // Members are initialised in the order of declaration, so tmp has to stay above dir.
    const std::string dir = tmp.path();
};

TEST_F(EphemFiles, RecordLayoutIs316LittleEndianBytes)
{
    const std::string path = dir + "/one.eph";
    {
        // The stream is closed at the end of this block, so the record is fully on disk before it
        // is read.
        std::ofstream out(path, std::ios::binary);
        EphemerisSerialize::dump(out, record(5, 7200));
    }
    const std::string b = kerlon::test::readFile(path);
    ASSERT_EQ(b.size(), EphemerisSerialize::RECORD_SIZE);
    int32_t prn;
    // Nine 4-byte integers put toe at 36. Doubles there are not 8-byte aligned, so they are copied
    // out instead of read through a cast pointer. The copy takes the machine's own byte order,
    // which has to be little-endian for the values to match.
    std::memcpy(&prn, b.data() + 0, 4);
    EXPECT_EQ(prn, 5);
    double toe;
    std::memcpy(&toe, b.data() + 36, 8);
    EXPECT_EQ(toe, 7200);
    int64_t gtoe;
    double frac;
    std::memcpy(&gtoe, b.data() + 60, 8);
    std::memcpy(&frac, b.data() + 68, 8);
    EXPECT_EQ(gtoe, 1300000000);
    EXPECT_EQ(frac, 0.25);
    double A, tgd, ura, res4;
    // Three doubles from 36 and three 16-byte times from 60 put A at 108. Nineteen doubles later
    // comes tgd at 260, then five reserved values from 268, and ura at 308 ends the record at 316.
    std::memcpy(&A, b.data() + 108, 8);
    std::memcpy(&tgd, b.data() + 260, 8);
    std::memcpy(&res4, b.data() + 268 + 32, 8);
    std::memcpy(&ura, b.data() + 308, 8);
    EXPECT_EQ(A, 26560000.5);
    EXPECT_EQ(tgd, 4.19e-9);
    EXPECT_EQ(res4, 104);
    EXPECT_EQ(ura, 2.8);

    std::ifstream in(path, std::ios::binary);
    _gnss_ephemeris back;
    ASSERT_TRUE(EphemerisSerialize::load(in, back));
    const _gnss_ephemeris want = record(5, 7200);
    // Compares the integers from PRN on as one block, which relies on the nine of them being
    // adjacent in the structure.
    EXPECT_EQ(std::memcmp(&back.PRN, &want.PRN, 9 * sizeof(int)), 0);
    EXPECT_EQ(back.gttr.time, want.gttr.time);
    EXPECT_EQ(back.gttr.sec, want.gttr.sec);
    EXPECT_EQ(back.cis, want.cis);
    EXPECT_EQ(back.reserved[2], 102);
    EXPECT_EQ(back.ura, want.ura);
    EXPECT_FALSE(EphemerisSerialize::load(in, back)); // nothing more
}

bool sameRecord(const _gnss_ephemeris& a, const _gnss_ephemeris& b)
{
    // A sample from the different parts of a record: integers, doubles, a split time and the last
    // reserved slot. Exact equality is right because doubles are stored as their bytes, not as
    // text.
    return a.PRN == b.PRN && a.IODE == b.IODE && a.toe == b.toe && a.gtoe.time == b.gtoe.time
        && a.gtoe.sec == b.gtoe.sec && a.M0 == b.M0 && a.af0 == b.af0 && a.tgd == b.tgd && a.ura == b.ura
        && a.reserved[4] == b.reserved[4];
}

TEST_F(EphemFiles, StoreRoundTripsExactly)
{
    _gnss_ephemeris_db db;
    db[5].push_back(record(5, 0));
    db[5].push_back(record(5, 7200));
    db[5].push_back(record(5, 14400));
    const std::string path = dir + "/store.bin";
    ASSERT_TRUE(EphemerisSerialize::dump(path, db));
    // A 16-byte header, an 8-byte count for each of the 32 PRNs even when it has no records, and
    // three records: 16 + 256 + 948 = 1220 bytes.
    EXPECT_EQ(kerlon::test::readFile(path).size(), 16u + 32 * 8 + 3 * 316);

    const _gnss_ephemeris_db back = EphemerisSerialize::load(path);
    EXPECT_EQ(back.count, 32);
    EXPECT_EQ(back.maxAge, db.maxAge);
    for (int prn = 1; prn <= 32; ++prn) {
        SCOPED_TRACE(prn);
        ASSERT_EQ(back[prn].size(), db[prn].size());
        for (size_t k = 0; k < db[prn].size(); ++k)
            EXPECT_TRUE(sameRecord(back[prn][k], db[prn][k]));
    }
    // Writing the store read back gives the same bytes.
    ASSERT_TRUE(EphemerisSerialize::dump(dir + "/again.bin", back));
    // Comparing bytes also covers the fields that sameRecord leaves out.
    EXPECT_EQ(kerlon::test::readFile(dir + "/again.bin"), kerlon::test::readFile(path));

    // Loading into an existing store appends.
    _gnss_ephemeris_db twice = back;
    ASSERT_TRUE(EphemerisSerialize::load(path, twice));
    EXPECT_EQ(twice[5].size(), 6u);
}

TEST_F(EphemFiles, DamagedStoreKeepsWhatWasReadBefore)
{
    _gnss_ephemeris_db db;
    db[2].push_back(record(2, 0));
    db[5].push_back(record(5, 0));
    db[5].push_back(record(5, 7200));
    db[9].push_back(record(9, 0));
    const std::string path = dir + "/store.bin";
    ASSERT_TRUE(EphemerisSerialize::dump(path, db));
    std::string b = kerlon::test::readFile(path);
    // Cut inside the second record of PRN 5's block.
    const size_t block5 = 16 + 4 * 8 + 316; // header, counts of PRN 1..4, PRN 2's record
    // PRN 5's block starts at 16 + 32 + 316 = 364, so the cut is at 364 + 8 + 316 + 100 = 788. The
    // count there still says two records, but only one is complete.
    const size_t cut = block5 + 8 + 316 + 100; // count, first record, part of the second
    // The temporary stream is closed at the end of the statement, so the shortened file is
    // complete before it is loaded.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << b.substr(0, cut);

    const _gnss_ephemeris_db back = EphemerisSerialize::load(path);
    EXPECT_EQ(back[2].size(), 1u);
    // The partial record is dropped, and PRN 9, which comes after the cut, stays empty.
    EXPECT_EQ(back[5].size(), 1u);
    EXPECT_EQ(back[9].size(), 0u);
    EXPECT_TRUE(sameRecord(back[5][0], db[5][0]));
}

TEST_F(EphemFiles, MissingFilesAreReported)
{
    testing::internal::CaptureStdout();
    const _gnss_ephemeris_db none = EphemerisSerialize::load(dir + "/missing.bin");
    // This form of load returns a store rather than a status, so failure shows as a count of 0,
    // against 32 for a store that was read.
    EXPECT_EQ(none.count, 0);
    _gnss_ephemeris_db db;
    EXPECT_FALSE(EphemerisSerialize::dump(dir + "/no/such/dir.bin", db));
    char buf[4];
    EXPECT_FALSE(Dump::load(dir + "/missing.dump", buf, 4));
    const std::string out = testing::internal::GetCapturedStdout();
    // The spelling is part of the expected text and has to match the message as printed.
    EXPECT_NE(out.find("File open failded : " + dir + "/missing.bin\n"), std::string::npos);
    EXPECT_NE(out.find("File open failded : " + dir + "/no/such/dir.bin\n"), std::string::npos);
}

TEST_F(EphemFiles, RawDumps)
{
    unsigned char block[100];
    // 7 is odd, so the 100 values stay distinct after wrapping at 256, and a misplaced byte cannot
    // go unnoticed.
    for (int i = 0; i < 100; ++i)
        block[i] = static_cast<unsigned char>(i * 7);
    ASSERT_TRUE(Dump::dump(dir + "/b.dump", block, 100));
    unsigned char back[100] = {};
    ASSERT_TRUE(Dump::load(dir + "/b.dump", back, 100));
    EXPECT_EQ(std::memcmp(back, block, 100), 0);
    ASSERT_TRUE(Dump::dump(dir + "/short.dump", block, 99));
    // The file is one byte shorter than the request, which counts as failure rather than a partial
    // success.
    EXPECT_FALSE(Dump::load(dir + "/short.dump", back, 100));
}

TEST(Unique, DistinctSatellitesAscending)
{
    std::vector<_gnss_ephemeris> v(4);
    const int prns[] = { 7, 3, 7, 12 };
    for (int i = 0; i < 4; ++i) {
        std::memset(&v[i], 0, sizeof v[i]);
        v[i].PRN = prns[i];
        v[i].sat = prns[i] - 1;
    }
    // The letter selects the field: 'p' collects PRN and 's' collects sat, here one lower. The
    // repeated 7 appears once, and the order is by value, not by position in the input.
    EXPECT_EQ(unique(v, 'p'), (std::vector<int> { 3, 7, 12 }));
    EXPECT_EQ(unique(v, 's'), (std::vector<int> { 2, 6, 11 }));
    EXPECT_TRUE(unique({}, 's').empty());
}

} // namespace
