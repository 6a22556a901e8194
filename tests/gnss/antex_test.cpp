#include "gnss/antex.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace {

const std::string kIgs05 = std::string(KERLON_SOURCE_DIR) + "/data/igs05.atx";
const std::string kIgs14 = std::string(KERLON_SOURCE_DIR) + "/tests/data/antex/igs14-small.atx";

// Values are printed in the file with two decimals of a millimetre; after the
// conversion to metres only rounding of the decimal text remains.
constexpr double kTol = 1e-12;

// MJD of 2000-01-01 0h, 2008-02-17 0h (GPS07 between two blocks), 2010-01-01 0h.
constexpr double kMjd2000 = 51544.0;
constexpr double kMjdGap = 54513.0;
constexpr double kMjd2010 = 55197.0;

using kerlon::test::TempDir;

// One ANTEX record: text in columns 1-60, label from column 61.
std::string rec(const std::string& text, const std::string& label)
{
    std::string line = text;
    line.resize(60, ' ');
    return line + label + "\n";
}

std::string header()
{
    return rec("     1.4            M", "ANTEX VERSION / SYST") + rec("", "END OF HEADER");
}

// A satellite block of GPS PRN prn with a NOAZI row, validity texts optional.
std::string gpsBlock(int prn, const std::string& from, const std::string& until, double up)
{
    char sv[64];
    std::snprintf(sv, sizeof sv, "BLOCK IIA           G%02d                 G0%02d      1990-001A", prn, prn);
    char pco[64];
    std::snprintf(pco, sizeof pco, "    279.00      0.00 %9.2f", up);
    std::string s = rec("", "START OF ANTENNA") + rec(sv, "TYPE / SERIAL NO");
    if (!from.empty()) s += rec(from, "VALID FROM");
    if (!until.empty()) s += rec(until, "VALID UNTIL");
    for (const char* f : { "G01", "G02" }) {
        s += rec(std::string("   ") + f, "START OF FREQUENCY");
        s += rec(pco, "NORTH / EAST / UP");
        s += "   NOAZI   -0.80   -0.90   -0.90   -0.80   -0.40    0.20    0.80    1.30    1.40    1.20    "
             "0.70    0.00   -0.40   -0.70   -0.90\n";
        s += rec(std::string("   ") + f, "END OF FREQUENCY");
    }
    return s + rec("", "END OF ANTENNA");
}

// A receiver antenna block with one frequency, a NOAZI row and the given extra rows.
std::string receiverBlock(const std::string& type, const std::string& radome, const std::string& rows)
{
    std::string tr = type;
    tr.resize(16, ' ');
    std::string s = rec("", "START OF ANTENNA") + rec(tr + radome, "TYPE / SERIAL NO");
    s += rec("   G01", "START OF FREQUENCY") + rec("      1.00      2.00     30.00", "NORTH / EAST / UP");
    s += "   NOAZI    0.00   -1.00   -2.00   -3.00\n";
    s += rows;
    s += rec("   G01", "END OF FREQUENCY") + rec("", "END OF ANTENNA");
    return s;
}

// Loads content as an ANTEX file; the messages on standard error are returned.
std::string loadText(TempDir& dir, const std::string& content, rinex::ANTEXReader& r)
{
    const std::string p = dir.write("test.atx", content);
    EXPECT_TRUE(r.open(p));
    testing::internal::CaptureStderr();
    r.load();
    return testing::internal::GetCapturedStderr();
}

class Igs05 : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        reader = new rinex::ANTEXReader();
        ASSERT_TRUE(reader->open(kIgs05));
        reader->load();
    }
    static void TearDownTestSuite()
    {
        delete reader;
        reader = nullptr;
    }
    static rinex::ANTEXReader* reader;
    std::unique_ptr<apcv_t> out { new apcv_t() };
};
rinex::ANTEXReader* Igs05::reader = nullptr;

TEST_F(Igs05, ReadsEveryAntennaBlock)
{
    EXPECT_EQ(reader->size(), 323u); // "START OF ANTENNA" occurs 323 times in the file
}

// Offsets and variations of satellites and receiver antennas against the file text.
TEST_F(Igs05, ValuesAgreeWithFileText)
{
    struct Case {
        const char* query;
        double mjd;
        double pco[2][3]; // as returned: satellites N, E, U; receivers U, N, E (metres)
        struct {
            int f, az, zen;
            double value; // metres
        } pcv[4];
    };
    const Case cases[] = {
        // GPS07, block G037 (1993-05-13 .. 2008-01-14): 279.00 0.00 2220.00; 15 zenith values 0..14.
        { "GPS07", kMjd2000, { { 0.279, 0.0, 2.22 }, { 0.279, 0.0, 2.22 } },
            { { 0, 0, 0, -0.0008 }, { 0, 40, 8, 0.0014 }, { 1, 72, 14, -0.0009 }, { 1, 11, 18, -0.0009 } } },
        // GPS07, block G048 (from 2008-03-15, open end): 0.00 0.00 700.00, NOAZI 10.70 10.10 ...
        { "GPS07", kMjd2010, { { 0.0, 0.0, 0.7 }, { 0.0, 0.0, 0.7 } },
            { { 0, 0, 0, 0.0107 }, { 0, 36, 1, 0.0101 }, { 1, 72, 18, 0.0121 }, { 1, 5, 5, -0.0038 } } },
        // TRM29659.00 NONE, azimuth grid of 5 degrees: G01 -0.06 -0.91 91.95, G02 -0.16 0.16 120.49.
        { "TRM29659.00     NONE", kMjd2010,
            { { 0.09195, -0.00006, -0.00091 }, { 0.12049, -0.00016, 0.00016 } },
            { { 0, 36, 6, -0.00609 }, { 0, 72, 18, 0.01480 }, { 1, 36, 17, 0.00582 },
                { 1, 1, 18, 0.01009 } } },
        // TRM29659.00 SCIS: zenith 0..80 (17 values), the 17th repeated: G01 1.60 -0.16 87.74.
        { "TRM29659.00     SCIS", kMjd2010, { { 0.08774, 0.0016, -0.00016 }, { 0.11786, 0.0001, -0.00062 } },
            { { 0, 0, 1, -0.00024 }, { 0, 50, 16, 0.00459 }, { 0, 50, 18, 0.00459 }, { 1, 0, 0, 0.0 } } },
        // TRM59800.80 SCIS: G01 0.16 0.81 86.60, G02 0.13 0.00 119.69.
        { "TRM59800.80 SCIS", kMjd2010, { { 0.0866, 0.00016, 0.00081 }, { 0.11969, 0.00013, 0.0 } },
            { { 0, 0, 1, -0.00029 }, { 0, 1, 6, -0.00767 }, { 0, 1, 9, -0.0102 }, { 0, 0, 0, 0.0 } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " at MJD " + std::to_string(c.mjd));
        ASSERT_TRUE(reader->find(c.query, c.mjd, "", *out));
        for (int f = 0; f < 2; ++f)
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(out->pco[f][i], c.pco[f][i], kTol) << "f=" << f << " i=" << i;
        for (const auto& v : c.pcv) {
            SCOPED_TRACE(
                "f=" + std::to_string(v.f) + " az=" + std::to_string(v.az) + " zen=" + std::to_string(v.zen));
            EXPECT_NEAR(out->pcv[v.f][v.az][v.zen], v.value, kTol);
        }
        EXPECT_EQ(out->validFrom, 0.0);
        EXPECT_EQ(out->validUntil, 0.0);
        EXPECT_STREQ(out->name, "");
    }
}

TEST_F(Igs05, RadomeFallsBackToTypeWithoutRadome)
{
    // TRM29659.00 has no block with radome ABCD: the NONE block is used, offsets (U, N, E).
    std::unique_ptr<apcv_t> none(new apcv_t());
    ASSERT_TRUE(reader->find("TRM29659.00     NONE", kMjd2010, "", *none));
    ASSERT_TRUE(reader->find("TRM29659.00 ABCD", kMjd2010, "", *out));
    EXPECT_EQ(std::memcmp(out.get(), none.get(), sizeof(apcv_t)), 0);
    EXPECT_NEAR(out->pco[0][0], 0.09195, kTol);
    // The radome of its own block wins over the fallback.
    ASSERT_TRUE(reader->find("TRM29659.00 SCIS", kMjd2010, "", *out));
    EXPECT_NEAR(out->pco[0][0], 0.08774, kTol);
    // An unknown type with an unknown radome is not found, and out is cleared.
    out->pco[0][0] = 1;
    EXPECT_FALSE(reader->find("NOSUCHANT.00 ABCD", kMjd2010, "", *out));
    EXPECT_EQ(out->pco[0][0], 0.0);
}

TEST_F(Igs05, SatelliteAntennaChangesWithinThePeriod)
{
    // GPS07 block G037 ends 2008-01-14, block G048 starts 2008-03-15: nothing in between.
    EXPECT_TRUE(reader->find("GPS07", 54479.0, "", *out)); // 2008-01-14
    EXPECT_NEAR(out->pco[0][2], 2.22, kTol);
    EXPECT_FALSE(reader->find("GPS07", kMjdGap, "", *out));
    EXPECT_TRUE(reader->find("GPS07", 54540.0, "", *out)); // 2008-03-15
    EXPECT_NEAR(out->pco[0][2], 0.7, kTol);
}

TEST_F(Igs05, ResolveGpsListsTheSatellitesValidAtTheDate)
{
    struct Case {
        double mjd;
        int first, last;
        size_t count;
    };
    // Counts from the file's VALID FROM / VALID UNTIL records of the GPS blocks.
    const Case cases[] = {
        { kMjd2010, -1, -1, 32 },
        { kMjd2010, 0, 40, 32 },
        { kMjd2000, 1, 32, 28 }, // PRN 12, 20, 28 and 32 have no block valid on 2000-01-01
        { kMjdGap, 1, 32, 31 }, // PRN 7 between its two blocks
        { kMjd2010, 5, 3, 0 },
        { kMjd2010, 6, 8, 3 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mjd) + " " + std::to_string(c.first) + ".." + std::to_string(c.last));
        EXPECT_EQ(reader->resolveGPS(c.mjd, c.first, c.last).size(), c.count);
    }
    // Records come in PRN order: PRN 6, 7, 8 on 2010-01-01 are the GPS07 block G048 in the middle.
    const auto list = reader->resolveGPS(kMjd2010, 6, 8);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_NEAR(list[1].pco[0][2], 0.7, kTol);
    std::unique_ptr<apcv_t> g08(new apcv_t());
    ASSERT_TRUE(reader->find("GPS08", kMjd2010, "", *g08));
    EXPECT_EQ(std::memcmp(&list[2], g08.get(), sizeof(apcv_t)), 0);
}

TEST(AntexIgs14, ValidityAndAzimuthDependentReceiver)
{
    rinex::ANTEXReader r;
    ASSERT_TRUE(r.open(kIgs14));
    r.load();
    EXPECT_EQ(r.size(), 38u);
    std::unique_ptr<apcv_t> out(new apcv_t());
    // GPS01: G032 until 2008-10-16 (up 2319.50), G037 from 2008-10-23 (up 2289.30).
    ASSERT_TRUE(r.find("GPS01", 54755.0, "", *out)); // 2008-10-16
    EXPECT_NEAR(out->pco[1][2], 2.3195, kTol);
    ASSERT_TRUE(r.find("GPS01", 54762.0, "", *out)); // 2008-10-23
    EXPECT_NEAR(out->pco[1][2], 2.2893, kTol);
    // AERAT1675_120 SPKE (one frequency, DAZI 15): rows 0, 3, ..., 72 from the file,
    // the rows between keep the NOAZI values; offsets -0.01 +0.57 +80.51 as U, N, E.
    ASSERT_TRUE(r.find("AERAT1675_120   SPKE", 58000.0, "", *out));
    EXPECT_NEAR(out->pco[0][0], 0.08051, kTol);
    EXPECT_NEAR(out->pco[0][1], -0.00001, kTol);
    EXPECT_NEAR(out->pco[0][2], 0.00057, kTol);
    EXPECT_EQ(out->pco[1][0], 0.0);
    EXPECT_NEAR(out->pcv[0][0][2], -0.00033, kTol); //   0.0 row
    EXPECT_NEAR(out->pcv[0][1][2], -0.00028, kTol); // NOAZI
    EXPECT_NEAR(out->pcv[0][3][2], -0.00033, kTol); //  15.0 row
    EXPECT_NEAR(out->pcv[0][9][11], -0.00416, kTol); //  45.0 row
    EXPECT_NEAR(out->pcv[0][72][15], 0.00024, kTol); // 360.0 row
    // Radome fallback: 3S-02-TSADM has only a NONE block.
    EXPECT_TRUE(r.find("3S-02-TSADM SCIS", 58000.0, "", *out));
    EXPECT_FALSE(r.find("AERAT1675_120 NONE", 58000.0, "", *out)); // type alone is not in the file
}

TEST(Antex, ValidityDatesAsModifiedJulianDates)
{
    TempDir dir;
    // GPS01 valid 2016-12-01 .. 2016-12-31 12h, GPS02 from 2017-01-01, GPS03 until 2017-01-01 12h.
    const std::string text = header()
        + gpsBlock(
            1, "  2016    12     1     0     0    0.0000000", "  2016    12    31    12     0    0.0", 1)
        + gpsBlock(1, "  2017     1     1     0     0    0.0000000", "", 2)
        + gpsBlock(2, "  2017 1 1 0 0 0", "", 3)
        + gpsBlock(3, "", "  2017     1     1    12     0    0.0", 4);
    rinex::ANTEXReader r;
    EXPECT_EQ(loadText(dir, text, r), "");
    ASSERT_EQ(r.size(), 4u);
    struct Case {
        const char* key;
        double mjd;
        bool found;
        double up; // metres
    };
    const Case cases[] = {
        { "GPS01", 57722.999, false, 0 },
        { "GPS01", 57723.0, true, 0.001 },
        { "GPS01", 57753.5, true, 0.001 },
        { "GPS01", 57753.6, false, 0 },
        { "GPS01", 57754.0, true, 0.002 },
        { "GPS01", 1e6, true, 0.002 },
        { "GPS02", 57753.9, false, 0 },
        { "GPS02", 57754.0, true, 0.003 },
        { "GPS03", 1.0, true, 0.004 },
        { "GPS03", 57754.5, true, 0.004 },
        { "GPS03", 57754.51, false, 0 },
    };
    std::unique_ptr<apcv_t> out(new apcv_t());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.mjd));
        EXPECT_EQ(r.find(c.key, c.mjd, "", *out), c.found);
        EXPECT_NEAR(out->pco[0][2], c.up, kTol);
        EXPECT_NEAR(out->pco[0][0], c.found ? 0.279 : 0.0, kTol); // satellites: file order N, E, U
    }
}

TEST(Antex, AzimuthRowsGoToTheNearestFiveDegreeRow)
{
    TempDir dir;
    struct Case {
        const char* az;
        int row; // -1: skipped
    };
    const Case cases[] = { { "0.0", 0 }, { "2.4", 0 }, { "2.5", 1 }, { "7.4", 1 }, { "357.5", 72 },
        { "360.0", 72 }, { "-2.6", -1 }, { "362.5", -1 }, { "1e3", -1 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.az);
        const std::string row = std::string("   ") + c.az + "    9.00    8.00\n";
        rinex::ANTEXReader r;
        EXPECT_EQ(loadText(dir, header() + receiverBlock("ANT", "NONE", row), r), "");
        std::unique_ptr<apcv_t> out(new apcv_t());
        ASSERT_TRUE(r.find("ANT", 0, "", *out));
        for (int k = 0; k < 73; ++k) {
            const bool hit = k == c.row;
            EXPECT_NEAR(out->pcv[0][k][0], hit ? 0.009 : 0.0, kTol) << k;
            EXPECT_NEAR(out->pcv[0][k][18], hit ? 0.008 : -0.003, kTol) << k; // last value repeated
        }
        EXPECT_NEAR(out->pco[0][0], 0.03, kTol); // U, N, E
        EXPECT_NEAR(out->pco[0][1], 0.001, kTol);
        EXPECT_NEAR(out->pco[0][2], 0.002, kTol);
    }
}

TEST(Antex, KeysAndRadomes)
{
    TempDir dir;
    std::string text = header() + receiverBlock("TRM1", "NONE", "") + receiverBlock("TRM1", "SCIS", "");
    // A GLONASS satellite: key GLO + slot, offsets in file order, frequencies R01/R02.
    text += rec("", "START OF ANTENNA")
        + rec("GLONASS-M           R05                 R730", "TYPE / SERIAL NO")
        + rec("   R01", "START OF FREQUENCY") + rec("    -545.00      0.00   2300.00", "NORTH / EAST / UP")
        + "   NOAZI    1.00\n" + rec("   R01", "END OF FREQUENCY") + rec("   G01", "START OF FREQUENCY")
        + rec("      9.00      9.00      9.00", "NORTH / EAST / UP") + rec("   G01", "END OF FREQUENCY");
    rinex::ANTEXReader r;
    EXPECT_EQ(loadText(dir, text, r), "");
    ASSERT_EQ(r.size(), 3u);
    std::unique_ptr<apcv_t> out(new apcv_t());
    // The NONE block is keyed TRM1, the SCIS block TRM1SCIS; blanks in queries do not matter.
    ASSERT_TRUE(r.find(" TRM1   SCIS ", 0, "", *out));
    ASSERT_TRUE(r.find("TRM1SCIS", 0, "", *out));
    ASSERT_TRUE(r.find("TRM1 NONE", 0, "", *out));
    ASSERT_TRUE(r.find("TRM1 XXXX", 0, "", *out)); // fallback
    EXPECT_NEAR(out->pco[0][0], 0.03, kTol);
    ASSERT_TRUE(r.find("GLO05", 0, "", *out));
    EXPECT_NEAR(out->pco[0][0], -0.545, kTol);
    EXPECT_NEAR(out->pco[0][2], 2.3, kTol);
    EXPECT_EQ(out->pco[1][0], 0.0); // G01 is not a frequency of a GLONASS satellite
    EXPECT_NEAR(out->pcv[0][40][18], 0.001, kTol);
}

TEST(Antex, EmptyLineEndsReadingAndKeepsTheOpenBlock)
{
    TempDir dir;
    rinex::ANTEXReader r;
    const std::string text = header() + gpsBlock(1, "", "", 1) + rec("", "START OF ANTENNA")
        + rec("BLOCK IIA           G02", "TYPE / SERIAL NO") + "\n" + gpsBlock(3, "", "", 3);
    EXPECT_EQ(loadText(dir, text, r), "");
    EXPECT_EQ(r.size(), 2u);
    std::unique_ptr<apcv_t> out(new apcv_t());
    EXPECT_TRUE(r.find("GPS02", 0, "", *out));
    EXPECT_FALSE(r.find("GPS03", 0, "", *out));
}

TEST(Antex, CrLfLineEndings)
{
    TempDir dir;
    std::string text = header() + gpsBlock(1, "  2017 1 1 0 0 0", "", 5);
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    rinex::ANTEXReader r;
    EXPECT_EQ(loadText(dir, crlf, r), "");
    std::unique_ptr<apcv_t> out(new apcv_t());
    ASSERT_TRUE(r.find("GPS01", 57754.0, "", *out));
    EXPECT_NEAR(out->pco[1][2], 0.005, kTol);
    EXPECT_NEAR(out->pcv[1][0][14], -0.0009, kTol);
}

// Malformed content: a message naming the line, the bad block left out, the others kept.
TEST(Antex, MalformedBlocksAreReportedAndSkipped)
{
    const std::string good1 = gpsBlock(1, "", "", 1);
    const std::string good3 = gpsBlock(3, "", "", 3);
    auto bad = [](const std::string& freqLine) {
        return rec("", "START OF ANTENNA") + rec("BLOCK IIA           G02", "TYPE / SERIAL NO")
            + rec("   G01", "START OF FREQUENCY") + freqLine + rec("   G01", "END OF FREQUENCY");
    };
    struct Case {
        const char* what;
        std::string block;
        std::string message; // part of the message; empty: no message and GPS02 kept
    };
    const Case cases[] = {
        { "text row", bad("   garbage   1.00   2.00\n"), "line 17: row does not begin with an azimuth" },
        { "bad value", bad("     0.0    1.00   x.00\n"),
            "line 17: row without values or with a value that is not a number" },
        { "short NOAZI", bad("   NOAZI\n"), "line 17: row without values" },
        { "short row", bad("    10.0\n"), "line 17: row without values" },
        { "huge value", bad("   NOAZI   1e999\n"),
            "line 17: row without values or with a value that is not a number" },
        { "short offset", bad(rec("    1.00", "NORTH / EAST / UP")),
            "line 17: phase-centre offset not readable" },
        { "bad date",
            rec("", "START OF ANTENNA") + rec("BLOCK IIA           G02", "TYPE / SERIAL NO")
                + rec("  2017 1", "VALID FROM"),
            "line 16: validity date not readable" },
        { "comment in block",
            bad(rec("# NOAZI 5.0 this is a remark", "COMMENT") + rec("  NOAZI is a word", "COMMENT")
                + "   NOAZI    1.00\n"),
            "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        rinex::ANTEXReader r;
        const std::string err = loadText(dir, header() + good1 + c.block + good3, r);
        std::unique_ptr<apcv_t> out(new apcv_t());
        EXPECT_TRUE(r.find("GPS01", 0, "", *out));
        EXPECT_TRUE(r.find("GPS03", 0, "", *out));
        if (c.message.empty()) {
            EXPECT_EQ(err, "");
            ASSERT_TRUE(r.find("GPS02", 0, "", *out));
            EXPECT_NEAR(out->pcv[0][72][18], 0.001, kTol);
        } else {
            EXPECT_NE(err.find("ANTEXReader::readMType:: "), std::string::npos) << err;
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
            EXPECT_NE(err.find("antenna 'GPS02' skipped"), std::string::npos) << err;
            EXPECT_FALSE(r.find("GPS02", 0, "", *out));
            EXPECT_EQ(r.size(), 2u);
        }
    }
}

TEST(Antex, TruncatedFiles)
{
    const std::string full = kerlon::test::readFile(kIgs14);
    ASSERT_GT(full.size(), 10000u);
    // Cut inside the header, inside the frequency block of the third antenna (in the
    // middle of a value), between blocks, and in the middle of the last azimuth row.
    const size_t third = full.find("G035      1993-054A");
    ASSERT_NE(third, std::string::npos);
    const size_t inRow = full.find("NOAZI", third) + 20;
    const size_t afterEnd = full.find("START OF ANTENNA", third);
    struct Case {
        size_t cut;
        size_t records;
        const char* message;
    };
    const Case cases[] = {
        { 200, 0, "ANTEXReader::parseHeader:: no END OF HEADER" },
        { inRow, 3, "file ends inside a frequency block, antenna 'GPS01' skipped" },
        { afterEnd - 60, 4, "" },
        { full.rfind("END OF FREQUENCY") - 100, 37,
            "file ends inside a frequency block, antenna 'AERAT1675_120SPKE' skipped" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cut);
        TempDir dir;
        rinex::ANTEXReader r;
        const std::string err = loadText(dir, full.substr(0, c.cut), r);
        EXPECT_EQ(r.size(), c.records);
        if (*c.message)
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        else
            EXPECT_EQ(err, "");
    }
}

TEST(Antex, MissingFile)
{
    rinex::ANTEXReader r;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(r.open("/nonexistent/kerlon/igs.atx"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ANTEX file not found : /nonexistent/kerlon/igs.atx\n");
    r.load();
    EXPECT_EQ(r.size(), 0u);
    std::unique_ptr<apcv_t> out(new apcv_t());
    out->pcv[1][72][18] = 5;
    EXPECT_FALSE(r.find("GPS01", 0, "", *out));
    EXPECT_EQ(out->pcv[1][72][18], 0.0);
    EXPECT_TRUE(r.resolveGPS(0, 1, 32).empty());
}

} // namespace
