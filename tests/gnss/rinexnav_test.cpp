#include "gnss/rinexnav.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace {

const std::string DATA = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/";

// Record counts per PRN straight from the file text: in RINEX 2 a record's
// first line has the PRN in columns 1-2, continuation lines begin with blanks.
std::map<int, int> countRecordsInText(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    bool header = true;
    std::map<int, int> counts;
    while (std::getline(in, line)) {
        if (header) {
            header = line.find("END OF HEADER") == std::string::npos;
            continue;
        }
        if (line.size() > 2 && line.substr(0, 2) != "  ") ++counts[std::atoi(line.substr(0, 2).c_str())];
    }
    return counts;
}

std::map<int, int> countRecords(const rinex::NAVReader& r)
{
    std::map<int, int> counts;
    for (const auto& e : r.ephemerides())
        ++counts[e.PRN];
    return counts;
}

TEST(RinexNav, RealVersion2FilesLoadEveryRecord)
{
    for (const char* name : { "brdc1180.21n", "07590920.05n" }) {
        SCOPED_TRACE(name);
        rinex::NAVReader r;
        ASSERT_TRUE(r.open(DATA + name));
        r.load(false);
        EXPECT_EQ(countRecords(r), countRecordsInText(DATA + name));
        EXPECT_GT(r.ephemerides().size(), 100u);
    }
}

TEST(RinexNav, HeaderValues)
{
    rinex::NAVReader r;
    ASSERT_TRUE(r.open(DATA + "brdc1180.21n"));
    r.load(false);
    EXPECT_FLOAT_EQ(r.m_version, 2.0f);
    EXPECT_EQ(r.m_type, 1);
    EXPECT_DOUBLE_EQ(r.m_alpha[0], 0.9313e-08);
    EXPECT_DOUBLE_EQ(r.m_alpha[3], -0.1192e-06);
    EXPECT_DOUBLE_EQ(r.m_beta[1], 0.4915e+05);
    EXPECT_DOUBLE_EQ(r.m_A0, -0.279396772385e-08);
    EXPECT_DOUBLE_EQ(r.m_A1, -0.266453525910e-14);
    EXPECT_EQ(r.m_T, 503808);
    EXPECT_EQ(r.m_W, 2155);
    EXPECT_EQ(r.m_leap, 18);

    rinex::NAVReader old; // "N: GPS NAV DATA" header with comments and 11 header lines
    ASSERT_TRUE(old.open(DATA + "07590920.05n"));
    old.load(false);
    EXPECT_FLOAT_EQ(old.m_version, 2.1f);
    EXPECT_TRUE(old.supported());
    EXPECT_DOUBLE_EQ(old.m_alpha[0], 1.1180e-08);
    EXPECT_EQ(old.m_W, 1061);
    EXPECT_EQ(old.m_leap, 13);
}

TEST(RinexNav, RecordFieldsMatchTheFileText)
{
    rinex::NAVReader r;
    ASSERT_TRUE(r.open(DATA + "brdc1180.21n"));
    r.load(false);
    const auto& e = r.ephemerides();
    ASSERT_GE(e.size(), 4u);
    // First record of the file: PRN 6.
    EXPECT_EQ(e[0].PRN, 6);
    EXPECT_EQ(e[0].sat, 5);
    EXPECT_DOUBLE_EQ(e[0].af0, 0.109337270260e-04);
    EXPECT_DOUBLE_EQ(e[0].af1, 0.329691829393e-11);
    EXPECT_EQ(e[0].IODE, 31);
    EXPECT_DOUBLE_EQ(e[0].crs, -0.968750000000e+02);
    EXPECT_DOUBLE_EQ(e[0].M0, 0.256518534901e+00);
    EXPECT_DOUBLE_EQ(e[0].e, 0.225707876962e-02);
    EXPECT_DOUBLE_EQ(e[0].A, 0.515375527000e+04 * 0.515375527000e+04);
    EXPECT_DOUBLE_EQ(e[0].toe, 323984.0);
    EXPECT_DOUBLE_EQ(e[0].toc, 323984.0);
    EXPECT_DOUBLE_EQ(e[0].OMEGA0, -0.294507412083e+01);
    EXPECT_DOUBLE_EQ(e[0].i0, 0.983895632254e+00);
    EXPECT_DOUBLE_EQ(e[0].OMEGAdot, -0.758853037846e-08);
    EXPECT_DOUBLE_EQ(e[0].idot, -0.732173355102e-10);
    EXPECT_EQ(e[0].code, 1);
    EXPECT_EQ(e[0].week, 2155);
    EXPECT_DOUBLE_EQ(e[0].ura, 2.0);
    EXPECT_EQ(e[0].sva, 0);
    EXPECT_EQ(e[0].svh, 0);
    EXPECT_DOUBLE_EQ(e[0].tgd, 0.419095158577e-08);
    EXPECT_EQ(e[0].IODC, 31);
    // Fourth record: PRN 1 at 18:00.
    EXPECT_EQ(e[3].PRN, 1);
    EXPECT_DOUBLE_EQ(e[3].af0, 0.703961588442e-03);
    EXPECT_DOUBLE_EQ(e[3].af1, -0.104591890704e-10);
    EXPECT_DOUBLE_EQ(e[3].toe, 324000.0);
    EXPECT_EQ(e[3].IODE, 65);
}

// Writes a RINEX 3 file holding the first records of a version 2 file as GPS
// records, with GLONASS and Galileo records in between.
std::string writeVersion3(const std::string& dir, const rinex::NAVReader& v2, size_t nrec)
{
    const std::string path = dir + "/mixed.rnx";
    std::ofstream out(path);
    out << "     3.04           N: GNSS NAV DATA    M: MIXED            RINEX VERSION / TYPE\n";
    out << "kerlon test                             20210428 000000 UTC PGM / RUN BY / DATE\n";
    for (int i = 0; i < 12; ++i)
        out << "a long header: more than nine lines before its end           COMMENT\n";
    out << "    18                                                      LEAP SECONDS\n";
    out << "                                                            END OF HEADER\n";
    auto f = [](double v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%19.12E", v);
        return std::string(buf);
    };
    auto cont
        = [&](double a, double b, double c, double d) { return "    " + f(a) + f(b) + f(c) + f(d) + "\n"; };
    out << "R05 2021 04 28 18 15 00" << f(1e-5) << f(0) << f(3e5) << "\n";
    for (int i = 0; i < 3; ++i)
        out << cont(1, 2, 3, 4);
    for (size_t k = 0; k < nrec; ++k) {
        const auto& e = v2.ephemerides()[k];
        char head[32];
        std::snprintf(head, sizeof head, "G%02d 2021 04 28 18 00 00", e.PRN);
        out << head << f(e.af0) << f(e.af1) << f(e.af2) << "\n";
        out << cont(e.IODE, e.crs, e.deltan, e.M0);
        out << cont(e.cuc, e.e, e.cus, std::sqrt(e.A));
        out << cont(e.toe, e.cic, e.OMEGA0, e.cis);
        out << cont(e.i0, e.crc, e.omega, e.OMEGAdot);
        out << cont(e.idot, e.code, e.week, e.flag);
        out << cont(e.ura, e.svh, e.tgd, e.IODC);
        out << cont(e.toe, 4, 0, 0);
        out << "E11 2021 04 28 18 10 00" << f(1e-4) << f(0) << f(0) << "\n";
        for (int i = 0; i < 7; ++i)
            out << cont(5, 6, 7, 8);
    }
    return path;
}

TEST(RinexNav, Version3FileGivesOnlyTheGpsRecords)
{
    const kerlon::test::TempDir tmp("kerlon_rinex");
    rinex::NAVReader v2;
    ASSERT_TRUE(v2.open(DATA + "brdc1180.21n"));
    v2.load(false);
    const std::string path = writeVersion3(tmp.path(), v2, 5);

    rinex::NAVReader v3;
    ASSERT_TRUE(v3.open(path));
    v3.load(false);
    EXPECT_FLOAT_EQ(v3.m_version, 3.04f);
    EXPECT_EQ(v3.m_leap, 18);
    ASSERT_EQ(v3.ephemerides().size(), 5u);
    for (size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        const auto& a = v2.ephemerides()[k];
        const auto& b = v3.ephemerides()[k];
        EXPECT_EQ(b.PRN, a.PRN);
        EXPECT_EQ(b.IODE, a.IODE);
        EXPECT_EQ(b.week, a.week);
        EXPECT_NEAR(b.M0, a.M0, 1e-12 * std::fabs(a.M0));
        EXPECT_NEAR(b.af0, a.af0, 1e-12 * std::fabs(a.af0));
        EXPECT_NEAR(b.A, a.A, 1e-3);
        EXPECT_DOUBLE_EQ(b.toe, a.toe);
    }
}

TEST(RinexNav, WeekUraAndScreening)
{
    const kerlon::test::TempDir tmp("kerlon_rinex");
    const std::string path = tmp.file("small.21n");
    std::ofstream out(path);
    out << "     2              NAVIGATION DATA                         RINEX VERSION / TYPE\n"
        << "                                                            END OF HEADER\n";
    struct Rec {
        int prn;
        double toe;
        double week;
        double ura;
    };
    const Rec recs[] = {
        { 3, 7184, 252, 2.8 },
        { 3, 7200, 2100, 32 },
        { 3, 7300, 2100, 40 },
        { 4, 7200, 2100, 2 },
        { 4, 7300, 2100, 2 },
    };
    auto d = [](double v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%19.12E", v);
        std::string s = buf;
        s[15] = 'D';
        return s;
    };
    for (const auto& r : recs) {
        char head[40];
        std::snprintf(head, sizeof head, "%2d 21  4 28  2  0  0.0", r.prn);
        out << head << d(1e-5) << d(0) << d(0) << "\n";
        out << "   " << d(1) << d(0) << d(0) << d(0) << "\n";
        out << "   " << d(0) << d(0.01) << d(0) << d(5153.7) << "\n";
        out << "   " << d(r.toe) << d(0) << d(0) << d(0) << "\n";
        out << "   " << d(0.9) << d(0) << d(0) << d(0) << "\n";
        out << "   " << d(0) << d(1) << d(r.week) << d(0) << "\n";
        out << "   " << d(r.ura) << d(0) << d(0) << d(1) << "\n";
        out << "   " << d(0) << d(4) << "\n"; // real files may omit trailing fields
    }
    out << "99 21  4 28  2  0  0.0" << d(0) << d(0) << d(0) << "\n"; // PRN out of range: line skipped
    out << "not a record\n"; // reported and skipped
    out << " 5 21  4 28  2  0  0.0" << d(0) << d(0) << d(0) << "\n"; // cut short: dropped
    out << "   " << d(1) << d(0) << d(0) << d(0) << "\n";
    out.close();

    rinex::NAVReader r;
    ASSERT_TRUE(r.open(path));
    testing::internal::CaptureStdout();
    r.load(false);
    const std::string msgs = testing::internal::GetCapturedStdout();
    EXPECT_NE(msgs.find("cut short"), std::string::npos);
    EXPECT_NE(msgs.find("skipped"), std::string::npos);
    const auto& e = r.ephemerides();
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].week, 2300); // 252 + 2048
    EXPECT_EQ(e[1].week, 2100);
    EXPECT_EQ(e[0].sva, 1); // 2.8 m
    EXPECT_EQ(e[1].sva, 7); // 32 m
    EXPECT_EQ(e[2].sva, 1); // 40 m: not a power of two
    EXPECT_DOUBLE_EQ(e[0].fit, 0);

    // ephem2db before screening: until 0 takes all, until 7200 those up to it.
    auto all = r.ephem2db(0, 0);
    EXPECT_EQ(all[3].size(), 3u);
    EXPECT_EQ(all[4].size(), 2u);
    auto early = r.ephem2db(0, 7200);
    EXPECT_EQ(early[3].size(), 2u);
    EXPECT_EQ(early[4].size(), 1u);
    EXPECT_EQ(r.ephem2db(0, NAN)[3].size(), 0u);

    // 7184 -> 7200 is less than 240 s: the 7200 record goes; 7200 -> 7300 is kept
    // because 7200 is a whole hour.
    EXPECT_EQ(r.screen(), 1);
    ASSERT_EQ(r.ephemerides().size(), 4u);
    EXPECT_EQ(r.ephemerides()[0].toe, 7184);
    EXPECT_EQ(r.ephemerides()[1].toe, 7300);

    std::vector<double> table(4 * 26);
    EXPECT_EQ(r.ephem2array(table.data(), 26), 4);
    EXPECT_EQ(table[0], 3); // PRN
    EXPECT_EQ(table[16], 7184); // toe
    EXPECT_EQ(table[21], 0); // af1
    EXPECT_DOUBLE_EQ(table[20], 1e-5); // af0
    EXPECT_DOUBLE_EQ(table[25], 2.8); // URA (26-column form)
    EXPECT_EQ(table[26 + 0], 3);
    std::vector<double> t25(4 * 25);
    EXPECT_EQ(r.ephem2array(t25.data(), 25), 4);
    EXPECT_EQ(t25[25], 3); // second row starts right after 25 columns
    EXPECT_DOUBLE_EQ(t25[4], 5153.7);
}

TEST(RinexNav, MissingAndUnsupportedFiles)
{
    rinex::NAVReader r;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(r.open("/nonexistent/brdc.21n"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "RINEX file not found : /nonexistent/brdc.21n\n");
    r.load(false);
    EXPECT_TRUE(r.ephemerides().empty());

    rinex::NAVReader obs; // an observation file is refused
    ASSERT_TRUE(obs.open(std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/07590920.05n"));
    const kerlon::test::TempDir tmp("kerlon_rinex");
    const std::string path = tmp.file("x.05o");
    std::ofstream(path)
        << "     2.10           OBSERVATION DATA    G (GPS)             RINEX VERSION / TYPE\n"
        << "                                                            END OF HEADER\n";
    ASSERT_TRUE(obs.open(path));
    testing::internal::CaptureStdout();
    obs.load(false);
    EXPECT_NE(
        testing::internal::GetCapturedStdout().find("others are currently not supported"), std::string::npos);
    EXPECT_TRUE(obs.ephemerides().empty());
}

TEST(RinexNavDeathTest, TableWidth)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    rinex::NAVReader r;
    double out[30];
    EXPECT_DEATH(r.ephem2array(out, 24), "ncols==25 \\|\\| ncols==26");
}

} // namespace
