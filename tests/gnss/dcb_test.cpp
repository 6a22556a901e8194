/*
 * Checks how rinex::DCBReader turns a satellite bias table into lookups by system and PRN. The
 * tests use either the real monthly file, compared with kBias, or small texts put together from
 * kHead and row(). A text goes through loadText(), which opens it, loads it and hands back what
 * was written to standard error, so an empty string means that no line was complained about. After
 * loading, the contents are examined through size(), find() and dcb2array(). open() has to come
 * before load(), and the last test shows what is left when it fails.
 */
#include "gnss/dcb.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kDcb = std::string(KERLON_SOURCE_DIR) + "/data/P1C12011.DCB";

// P1-C1 biases of PRN 1..32 in ns, as printed in P1C12011.DCB (CODE, November 2020).
const double kBias[32] = { 1.496, -1.662, 0.993, 0.544, 1.130, 1.031, 0.548, -0.450, -0.254, 0.377, -0.364,
    0.768, 0.464, 0.381, 1.243, -1.249, 0.793, 0.774, -2.305, -2.146, -1.948, -2.701, 0.745, 1.145, -0.571,
    -0.047, -0.027, -0.859, 1.090, -0.701, 0.872, 0.889 };

using kerlon::test::TempDir;

const char* kHead = "CODE'S MONTHLY GPS P1-C1 DCB SOLUTION, YEAR 2020, MONTH 11       04-DEC-20 06:46\n"
                    "PRN / STATION NAME        VALUE (NS)  RMS (NS)\n"
                    "***   ****************    *****.***   *****.***\n";

// One data line in the file's columns: letter and PRN, name in 7-22, value to 35, RMS to 47.
std::string row(char sys, int prn, double value, double rms, const char* name = "")
{
    // The widths add up to the fixed columns: 3 + 3 characters, 16 for the name, 4 spaces, 9 for
    // the value ending at 35, 3 spaces, 9 for the RMS ending at 47. A name longer than 16
    // characters would push the numbers out of place.
    char buf[128];
    std::snprintf(buf, sizeof buf, "%c%02d   %-16s    %9.3f   %9.3f\n", sys, prn, name, value, rms);
    return buf;
}

// Loads content; returns the messages on standard error.
std::string loadText(TempDir& dir, const std::string& content, rinex::DCBReader& r)
{
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed open is recorded
    // and the load still runs. Capturing starts after open(), so the result holds the messages of
    // load() alone.
    EXPECT_TRUE(r.open(dir.write("test.dcb", content)));
    testing::internal::CaptureStderr();
    r.load();
    return testing::internal::GetCapturedStderr();
}

TEST(Dcb, RealFileGivesTheBiasOfEveryPrn)
{
    rinex::DCBReader r;
    ASSERT_TRUE(r.open(kDcb));
    r.load();
    EXPECT_EQ(r.size(SYS_GPS), 32u);
    EXPECT_EQ(r.size(SYS_GLO), 0u);
    EXPECT_EQ(r.size(SYS_ALL), 32u);
    // dcb2array writes three doubles per satellite: the identifier is at 3 * row and the value
    // right after it. The caller provides the room.
    std::vector<double> rows(3 * 32);
    ASSERT_EQ(r.dcb2array(rows.data(), SYS_GPS), 32u);
    for (int prn = 1; prn <= 32; ++prn) {
        SCOPED_TRACE(prn);
        rinex::DCBReader::dcb_t d;
        ASSERT_TRUE(r.find(SYS_GPS, prn, d));
        EXPECT_EQ(d.prn, prn);
        EXPECT_EQ(d.system, SYS_GPS);
        // The name keeps its full 16 columns, blanks included, and is zero-terminated.
        EXPECT_STREQ(d.name, "                ");
        EXPECT_DOUBLE_EQ(d.value, kBias[prn - 1]); // the same decimal text, converted once
        EXPECT_EQ(rows[3 * (prn - 1)], prn);
        EXPECT_DOUBLE_EQ(rows[3 * (prn - 1) + 1], kBias[prn - 1]);
    }
    rinex::DCBReader::dcb_t d;
    ASSERT_TRUE(r.find(SYS_GPS, 22, d));
    EXPECT_DOUBLE_EQ(d.rms, 0.004);
    EXPECT_FALSE(r.find(SYS_GLO, 1, d));
    EXPECT_FALSE(r.find(SYS_GPS, 33, d));
}

TEST(Dcb, MissingSatelliteDoesNotShiftTheOthers)
{
    const std::string full = kerlon::test::readFile(kDcb);
    // The leading newline ties the match to the start of a line. The first part stops before that
    // newline and the second starts at the one ending the G07 line, so a single newline remains;
    // an empty line here would end the section early.
    const size_t g07 = full.find("\nG07 ");
    ASSERT_NE(g07, std::string::npos);
    const std::string without = full.substr(0, g07) + full.substr(full.find('\n', g07 + 1));
    TempDir dir;
    rinex::DCBReader r;
    EXPECT_EQ(loadText(dir, without, r), "");
    EXPECT_EQ(r.size(SYS_GPS), 31u);
    rinex::DCBReader::dcb_t d;
    EXPECT_FALSE(r.find(SYS_GPS, 7, d));
    for (int prn = 1; prn <= 32; ++prn) {
        if (prn == 7) continue;
        SCOPED_TRACE(prn);
        ASSERT_TRUE(r.find(SYS_GPS, prn, d));
        EXPECT_DOUBLE_EQ(d.value, kBias[prn - 1]);
    }
    // The array rows carry the PRN: the eighth row is PRN 9's.
    std::vector<double> rows(3 * 31);
    ASSERT_EQ(r.dcb2array(rows.data(), SYS_GPS), 31u);
    EXPECT_EQ(rows[3 * 7], 9.0);
    EXPECT_DOUBLE_EQ(rows[3 * 7 + 1], kBias[8]);
}

TEST(Dcb, SystemsAndSelection)
{
    std::string text = kHead;
    for (int prn = 1; prn <= 32; ++prn)
        text += row('G', prn, prn * 0.1 - 1.6, 0.001 * prn);
    text += row('E', 1, 9.9, 0.1); // another system: read, not stored
    for (int prn = 1; prn <= 24; ++prn)
        text += row('R', prn, -0.5 * prn, 0.01);
    // Three letters replace "G33", so the line no longer starts with a system letter and a number.
    // The G01 row after it carries 7.0, which would show up in the lookup below if reading went
    // on.
    text += row('G', 33, 1.0, 0.1, "ALGO").replace(0, 3, "ALG"); // a station line ends the section
    text += row('G', 1, 7.0, 0.1);
    TempDir dir;
    rinex::DCBReader r;
    EXPECT_EQ(loadText(dir, text, r), "");
    EXPECT_EQ(r.size(SYS_GPS), 32u);
    EXPECT_EQ(r.size(SYS_GLO), 24u);
    EXPECT_EQ(r.size(SYS_ALL), 56u);

    struct Case {
        gnss_system_t system;
        size_t rows;
        size_t probe; // row to look at
        double id, value; // its identifier and value
    };
    // GLONASS identifiers are the number plus 100, so R05 is 105 with -0.5 * 5 = -2.5. With
    // SYS_ALL the 32 GPS rows come first, which puts R05 at row 32 + 4 = 36. The last case is a
    // system value that selects nothing.
    const Case cases[] = {
        { SYS_GPS, 32, 0, 1, -1.5 },
        { SYS_GPS, 32, 31, 32, 1.6 },
        { SYS_GLO, 24, 4, 105, -2.5 },
        { SYS_ALL, 56, 36, 105, -2.5 },
        { SYS_ALL, 56, 31, 32, 1.6 },
        { static_cast<gnss_system_t>(2), 0, 0, 0, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.system));
        // There is room for all 56 rows and one more, filled with a marker. Index 3 * rows is the
        // first element after the output, and for no rows it is element 0.
        std::vector<double> out(3 * 56 + 3, -99.0);
        EXPECT_EQ(r.dcb2array(out.data(), c.system), c.rows);
        EXPECT_EQ(out[3 * c.rows], -99.0); // nothing written past the rows
        if (c.rows == 0) continue;
        EXPECT_EQ(out[3 * c.probe], c.id);
        EXPECT_NEAR(out[3 * c.probe + 1], c.value, 1e-12);
    }
    rinex::DCBReader::dcb_t d;
    ASSERT_TRUE(r.find(SYS_GPS, 1, d));
    EXPECT_NEAR(d.value, -1.5, 1e-12); // the station-section G01 line is never read
    EXPECT_NEAR(d.rms, 0.001, 1e-12);
    // SYS_ALL works for counting and for the array, but find() needs one definite system.
    EXPECT_FALSE(r.find(SYS_ALL, 1, d));
}

TEST(Dcb, EmptyLineEndsTheSatelliteSection)
{
    // The R01 row after the empty line is well formed, so its absence can only come from the
    // section having ended.
    const std::string text
        = std::string(kHead) + row('G', 1, 1.0, 0.1) + row('G', 2, -2.0, 0.1) + "\n" + row('R', 1, 3.0, 0.1);
    TempDir dir;
    rinex::DCBReader r;
    EXPECT_EQ(loadText(dir, text, r), "");
    EXPECT_EQ(r.size(SYS_ALL), 2u);
    EXPECT_EQ(r.size(SYS_GLO), 0u);
}

TEST(Dcb, MalformedLinesAreReportedAndSkipped)
{
    struct Case {
        const char* what;
        std::string line;
        const char* message;
    };
    const Case cases[] = {
        { "short", "G05                           1.130\n", "DCBReader::load:: line 5 too short, skipped" },
        { "two characters", "G5\n", "DCBReader::load:: line 5 too short, skipped" },
        { "no value", "G05                           x.130       0.009\n",
            "DCBReader::load:: line 5 not readable, skipped" },
        { "no rms", "G05                           1.130       -\n",
            "DCBReader::load:: line 5 not readable, skipped" },
        { "huge prn", "G99999999999                  1.130       0.009\n", "line 5 not readable" },
        { "huge value", "G05                           1e999       0.009\n", "line 5 not readable" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = std::string(kHead) + row('G', 1, 1.0, 0.1) + c.line + row('G', 6, -6.0, 0.1);
        TempDir dir;
        rinex::DCBReader r;
        const std::string err = loadText(dir, text, r);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // G01 and G06 surround the bad line. Finding both, and only two in all, shows that reading
        // goes on and that nothing of the bad line is stored.
        EXPECT_EQ(r.size(SYS_GPS), 2u);
        rinex::DCBReader::dcb_t d;
        EXPECT_TRUE(r.find(SYS_GPS, 6, d));
        EXPECT_FALSE(r.find(SYS_GPS, 5, d));
    }
}

TEST(Dcb, CrLfAndMissingColumnLine)
{
    TempDir dir;
    {
        // The empty line at the end becomes a lone carriage return, which must count as empty and
        // not be reported as too short. The RMS is the last column, so its number stands directly
        // before a carriage return.
        std::string text = std::string(kHead) + row('G', 1, -1.0, 0.5) + "\n";
        std::string crlf;
        for (char c : text) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        rinex::DCBReader r;
        EXPECT_EQ(loadText(dir, crlf, r), "");
        rinex::DCBReader::dcb_t d;
        ASSERT_TRUE(r.find(SYS_GPS, 1, d));
        EXPECT_EQ(d.rms, 0.5);
    }
    {
        rinex::DCBReader r;
        // The data row is valid, but without the line of asterisks none is read.
        const std::string err = loadText(dir, "PRN / STATION NAME\n" + row('G', 1, 1.0, 0.1), r);
        EXPECT_NE(err.find("DCBReader::load:: no column line (***) in "), std::string::npos) << err;
        EXPECT_EQ(r.size(SYS_ALL), 0u);
    }
}

TEST(Dcb, MissingFile)
{
    rinex::DCBReader r;
    // open() reports on standard output, whereas load() writes its messages to standard error.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(r.open("/nonexistent/kerlon/P1C1.DCB"));
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(), "RINEX DCB file not found : /nonexistent/kerlon/P1C1.DCB\n");
    // Loading after a failed open is allowed and leaves the reader empty.
    r.load();
    EXPECT_EQ(r.size(SYS_ALL), 0u);
}

} // namespace
