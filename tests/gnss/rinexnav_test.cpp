/*
 * Checks a RINEX navigation reader against two kinds of input: broadcast files kept in the source
 * tree, and small files the tests write themselves, where a single field or epoch can be bent at
 * will. The tests open a file, call load and then look at the header members and the ephemeris
 * list the reader holds. Complaints about bad input go to standard output, so tests that expect
 * one capture the output around load. Screening changes the list inside the reader, which makes
 * the order of calls matter in the test that also exports tables.
 */
#include "gnss/rinexnav.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

namespace {

const std::string DATA = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/";

// Record counts per PRN straight from the file text: in RINEX 2 a record's
// first line has the PRN in columns 1-2, continuation lines begin with blanks.
std::map<int, int> countRecordsInText(const std::string& path)
{
    // A file that cannot be opened gives an empty map, so callers have to assert on the reader's
    // own open first.
    std::ifstream in(path);
    std::string line;
    bool header = true;
    std::map<int, int> counts;
    while (std::getline(in, line)) {
        // The END OF HEADER line clears the flag but is itself still skipped by the continue, so
        // counting starts with the line after it.
        if (header) {
            header = line.find("END OF HEADER") == std::string::npos;
            continue;
        }
        // PRNs below 10 are written with a leading blank: " 6" differs from two blanks and atoi
        // reads it as 6. A continuation line starts with at least two blanks and is not counted,
        // nor is a line of two characters or fewer.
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
        // Comparing the maps checks the set of satellites as well as the count for each, so a
        // record filed under the wrong PRN fails even when the total is right.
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
    // sat counts from zero where PRN counts from one, hence 5 for PRN 6.
    EXPECT_EQ(e[0].sat, 5);
    EXPECT_DOUBLE_EQ(e[0].af0, 0.109337270260e-04);
    EXPECT_DOUBLE_EQ(e[0].af1, 0.329691829393e-11);
    EXPECT_EQ(e[0].IODE, 31);
    EXPECT_DOUBLE_EQ(e[0].crs, -0.968750000000e+02);
    EXPECT_DOUBLE_EQ(e[0].M0, 0.256518534901e+00);
    EXPECT_DOUBLE_EQ(e[0].e, 0.225707876962e-02);
    // The file holds the square root of the semi-major axis; the reader squares it, so the
    // expectation is the product of the file's number with itself.
    EXPECT_DOUBLE_EQ(e[0].A, 0.515375527000e+04 * 0.515375527000e+04);
    EXPECT_DOUBLE_EQ(e[0].toe, 323984.0);
    // Wednesday 17:59:44 as seconds of the week: 3 * 86400 + 17 * 3600 + 59 * 60 + 44 = 323984.
    // Clock and orbit epoch coincide in this record.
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
    // The caller must ask for no more records than v2 has loaded, since the loop below indexes
    // without a check.
    const std::string path = dir + "/mixed.rnx";
    std::ofstream out(path);
    out << "     3.04           N: GNSS NAV DATA    M: MIXED            RINEX VERSION / TYPE\n";
    out << "kerlon test                             20210428 000000 UTC PGM / RUN BY / DATE\n";
    for (int i = 0; i < 12; ++i)
        out << "a long header: more than nine lines before its end           COMMENT\n";
    out << "    18                                                      LEAP SECONDS\n";
    out << "                                                            END OF HEADER\n";
    // Sign or blank, one digit, point, twelve decimals and a two-digit exponent fill the 19
    // columns exactly. That leaves 13 significant digits, which is why the values read back are
    // compared with a relative tolerance of 1e-12.
    auto f = [](double v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%19.12E", v);
        return std::string(buf);
    };
    auto cont
        = [&](double a, double b, double c, double d) { return "    " + f(a) + f(b) + f(c) + f(d) + "\n"; };
    // A GLONASS record has three continuation lines where GPS and Galileo ones have seven. Placed
    // ahead of the first GPS record, it makes a reader that skips a fixed number of lines lose its
    // place at once.
    out << "R05 2021 04 28 18 15 00" << f(1e-5) << f(0) << f(3e5) << "\n";
    for (int i = 0; i < 3; ++i)
        out << cont(1, 2, 3, 4);
    for (size_t k = 0; k < nrec; ++k) {
        const auto& e = v2.ephemerides()[k];
        char head[32];
        // The epoch is 18:00:00 for all records, whatever the source record had; the first one in
        // the version 2 file is at 17:59:44. The clock epoch therefore cannot be compared between
        // the two readers.
        std::snprintf(head, sizeof head, "G%02d 2021 04 28 18 00 00", e.PRN);
        out << head << f(e.af0) << f(e.af1) << f(e.af2) << "\n";
        out << cont(e.IODE, e.crs, e.deltan, e.M0);
        // Version 3 also carries the root of A, so the squared value is turned back before it is
        // written.
        out << cont(e.cuc, e.e, e.cus, std::sqrt(e.A));
        out << cont(e.toe, e.cic, e.OMEGA0, e.cis);
        out << cont(e.i0, e.crc, e.omega, e.OMEGAdot);
        out << cont(e.idot, e.code, e.week, e.flag);
        out << cont(e.ura, e.svh, e.tgd, e.IODC);
        out << cont(e.toe, 4, 0, 0);
        // A Galileo record follows each GPS one, so the reader has to find its way back to GPS
        // after every skip.
        out << "E11 2021 04 28 18 10 00" << f(1e-4) << f(0) << f(0) << "\n";
        for (int i = 0; i < 7; ++i)
            out << cont(5, 6, 7, 8);
    }
    // The stream is flushed and closed when the function returns, before the caller opens the
    // path.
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
    // Five GPS records were written among one GLONASS and five Galileo ones. The assertion also
    // guards the indexing below.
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
        // A is the square of a rounded root: an error of 5e-10 in a root near 5154 moves A by
        // about 5e-6, well inside this limit.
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
    // Week 252 is below 1024 and gets 2048 added; 2100 stays as it is. The toe values lie 16 s and
    // 100 s apart around 7200, a whole hour, to reach both outcomes of the screening.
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
        // In the 19 characters of this format the exponent letter is at index 15: sign, digit,
        // point and twelve decimals come before it. Changing it to D gives the Fortran notation
        // found in version 2 files, which the reader must accept.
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
    // The text may still sit in the stream's buffer; without closing, the reader could see a
    // shortened file.
    out.close();

    rinex::NAVReader r;
    ASSERT_TRUE(r.open(path));
    testing::internal::CaptureStdout();
    r.load(false);
    const std::string msgs = testing::internal::GetCapturedStdout();
    EXPECT_NE(msgs.find("cut short"), std::string::npos);
    EXPECT_NE(msgs.find("skipped"), std::string::npos);
    const auto& e = r.ephemerides();
    // Only the five complete records remain; the bad PRN, the stray line and the record cut short
    // by the end of the file add nothing.
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].week, 2300); // 252 + 2048
    EXPECT_EQ(e[1].week, 2100);
    // The indices expected here fit 2^(1 + n/2) m for small n and 2^(n - 2) m for larger ones:
    // 2^1.5 is about 2.8 for n = 1, and 2^5 = 32 for n = 7. A value matching no step gives 1.
    EXPECT_EQ(e[0].sva, 1); // 2.8 m
    EXPECT_EQ(e[1].sva, 7); // 32 m
    EXPECT_EQ(e[2].sva, 1); // 40 m: not a power of two
    // The text has 4 in the fit field, yet the member stays 0.
    EXPECT_DOUBLE_EQ(e[0].fit, 0);

    // ephem2db before screening: until 0 takes all, until 7200 those up to it.
    auto all = r.ephem2db(0, 0);
    // These counts need all five records, so they are taken before screen removes one from the
    // reader's list.
    EXPECT_EQ(all[3].size(), 3u);
    EXPECT_EQ(all[4].size(), 2u);
    auto early = r.ephem2db(0, 7200);
    // The limit is inclusive: 7184 and 7200 pass for PRN 3, and 7200 for PRN 4.
    EXPECT_EQ(early[3].size(), 2u);
    EXPECT_EQ(early[4].size(), 1u);
    // NaN is not 0, so it does not mean "take all", and no toe compares as less than or equal to
    // it.
    EXPECT_EQ(r.ephem2db(0, NAN)[3].size(), 0u);

    // 7184 -> 7200 is less than 240 s: the 7200 record goes; 7200 -> 7300 is kept
    // because 7200 is a whole hour.
    EXPECT_EQ(r.screen(), 1);
    // 7300 stays although it is only 116 s after 7184: what counts is the gap to the record just
    // before it in the file, even when that one is removed.
    ASSERT_EQ(r.ephemerides().size(), 4u);
    EXPECT_EQ(r.ephemerides()[0].toe, 7184);
    EXPECT_EQ(r.ephemerides()[1].toe, 7300);

    // One row for each of the four records left after screening; the caller provides the memory
    // and the return value is the number of rows.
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
    // The table has the root of A again, not the squared value kept in the ephemeris.
    EXPECT_DOUBLE_EQ(t25[4], 5153.7);
}

// One version 2 record: the first line's satellite and epoch text (22
// characters) and the field texts of the 29 data fields (line 0 fields 1-3,
// lines 1-7 fields 0-3), each written right-aligned in its 19 columns.
struct RecordText {
    // The defaults form a valid record, so a test replaces just the text it is about. The head
    // must keep its 22 characters, or the clock fields after it move out of their columns.
    std::string head = " 6 21  4 28 17 59 44.0";
    // Indexed as line and field. f[0][0] is never written because the head takes its place. Plain
    // decimals and D exponents are mixed on purpose of reading: both forms must give the same kind
    // of number.
    std::string f[8][4] = {
        { "", "0.109337270260D-04", "0.329691829393D-11", "0.0" },
        { "31.0", "-96.875", "0.369765402213D-08", "0.256518534901" },
        { "-0.5107D-05", "0.225707876962D-02", "0.1222D-04", "5153.75527" },
        { "323984.0", "0.1676D-07", "-2.94507412083", "-0.298D-07" },
        { "0.983895632254", "158.375", "-0.983603167134", "-0.758853037846D-08" },
        { "-0.732D-10", "1.0", "2155.0", "0.0" },
        { "2.0", "0.0", "0.419095158577D-08", "31.0" },
        { "322932.0", "4.0", "", "" },
    };
    std::string text() const
    {
        // Text longer than 19 characters is not cut and would push the later fields of its line to
        // the right.
        auto col
            = [](const std::string& v) { return std::string(v.size() < 19 ? 19 - v.size() : 0, ' ') + v; };
        std::string out = head + col(f[0][1]) + col(f[0][2]) + col(f[0][3]) + "\n";
        for (int l = 1; l < 8; ++l)
            out += "   " + col(f[l][0]) + col(f[l][1]) + col(f[l][2]) + col(f[l][3]) + "\n";
        return out;
    }
};

const std::string V2_HEADER
    = "     2.11           N: GPS NAV DATA                         RINEX VERSION / TYPE\n"
      "                                                            END OF HEADER\n";

// Loads a version 2 file of the given records; the reader's standard output into msgs.
std::vector<_gnss_ephemeris> loadRecords(const std::vector<RecordText>& recs, std::string* msgs = nullptr)
{
    const kerlon::test::TempDir tmp("kerlon_rinex");
    std::string text = V2_HEADER;
    for (const auto& r : recs)
        text += r.text();
    rinex::NAVReader reader;
    // ASSERT_TRUE would not compile here: it returns without a value, and this function returns a
    // vector. A failed open is recorded and the function carries on.
    EXPECT_TRUE(reader.open(tmp.write("t.21n", text)));
    testing::internal::CaptureStdout();
    reader.load(false);
    const std::string out = testing::internal::GetCapturedStdout();
    if (msgs) *msgs = out;
    return reader.ephemerides();
}

// GPS time of a calendar date, counted independently of the reader.
gtime calendar(int y, int mo, int d, int h, int mi, int sec)
{
    // Starts from all zeros; tm counts years from 1900 and months from 0.
    std::tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = sec;
    // timegm reads the fields without a time zone or leap seconds, so the result does not depend
    // on the machine's settings. Fractions of a second belong in the second member, which is 0
    // here.
    return gtime { static_cast<int64_t>(timegm(&t)), 0.0 };
}

TEST(RinexNav, ClockEpochComesFromTheFirstLine)
{
    // After an upload the clock epoch can differ from the orbit epoch (toe
    // 17:59:44 here), also across the week's end.
    struct Case {
        const char* head;
        gtime gtoc;
        double toc; // s of week
    };
    // The 24 April case is a Saturday: 6 * 86400 + 86384 = 604784, 16 s before the week ends,
    // while the orbit epoch stays in week 2155. Its toc thus belongs to another week than the
    // record's week field.
    const Case cases[] = {
        { " 6 21  4 28 17 59 44.0", calendar(2021, 4, 28, 17, 59, 44), 323984 },
        { " 6 21  4 28 18  0  0.0", calendar(2021, 4, 28, 18, 0, 0), 324000 },
        { " 6 21  4 28 16  0 16.5", gtime { calendar(2021, 4, 28, 16, 0, 16).time, 0.5 }, 316816.5 },
        { " 6 21  4 24 23 59 44.0", calendar(2021, 4, 24, 23, 59, 44), 604784 }, // the week before
        { " 6 99 12 31 23 59 59.0", calendar(1999, 12, 31, 23, 59, 59), 518399 }, // 80..99: 19xx
    };
    // Follows from the week and toe fields, which no case changes, so it must be the same whatever
    // the first line says.
    const gtime gtoe = calendar(2021, 4, 28, 17, 59, 44); // week 2155, 323984 s
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        RecordText r;
        r.head = c.head;
        const auto e = loadRecords({ r });
        ASSERT_EQ(e.size(), 1u);
        // Whole seconds and the fraction are compared apart; the 16.5 s case puts 16 into the
        // first and 0.5 into the second.
        EXPECT_EQ(e[0].gtoc.time, c.gtoc.time);
        EXPECT_DOUBLE_EQ(e[0].gtoc.sec, c.gtoc.sec);
        EXPECT_DOUBLE_EQ(e[0].toc, c.toc);
        EXPECT_EQ(e[0].gtoe.time, gtoe.time);
        EXPECT_DOUBLE_EQ(e[0].gtoe.sec, 0);
        EXPECT_DOUBLE_EQ(e[0].toe, 323984);
        EXPECT_DOUBLE_EQ(e[0].ttr, 322932); // transmission time, last line
        // Every other field as before: fit and the transmission time as an
        // absolute time stay 0.
        EXPECT_DOUBLE_EQ(e[0].fit, 0);
        EXPECT_EQ(e[0].gttr.time, 0);
        EXPECT_DOUBLE_EQ(e[0].af1, 0.329691829393e-11);
        EXPECT_EQ(e[0].week, 2155);
    }
}

TEST(RinexNav, RecordWithoutAValidClockEpochIsDropped)
{
    const char* heads[] = {
        " 6                    ", // no epoch
        " 6 21 13 28 18  0  0.0", // month 13
        " 6 21  4 28 24  0  0.0", // hour 24
        " 6 21  4 28 18  0 1e99",
        " 6 21  4 28 18 0.5 0.0", // a minute with a fraction
        " 6 21  4 28 18  0  nan",
    };
    for (const char* head : heads) {
        SCOPED_TRACE(head);
        // The good record comes second, so it is found only if the seven continuation lines of the
        // dropped one are passed over correctly.
        RecordText bad, good;
        bad.head = head;
        good.head = "12 21  4 28 18  0  0.0";
        std::string msgs;
        const auto e = loadRecords({ bad, good }, &msgs);
        ASSERT_EQ(e.size(), 1u); // reading goes on with the next record
        EXPECT_EQ(e[0].PRN, 12);
        EXPECT_NE(msgs.find("line 3: record of PRN 6 has no valid clock epoch, dropped"), std::string::npos)
            << msgs;
    }
}

TEST(RinexNav, IntegerFieldsOutsideTheRangeOfIntReadAsBlank)
{
    // A conversion of such a value to int is undefined; the field reads as a
    // blank one (0) and the record is kept.
    struct Case {
        // Position of the replaced text in RecordText::f, the member it ends up in, and whether
        // the reader should print a message about it.
        int line, field;
        const char* text;
        int _gnss_ephemeris::*member;
        int expected;
        bool reported;
    };
    // The range applies to the whole part, since conversion cuts towards zero: 2147483647.9 still
    // fits, 2147483648 does not. The week case shows two rules in a row: -1e10 reads as 0, and 0
    // is then raised by 2048.
    const Case cases[] = {
        { 1, 0, "0.1D+301", &_gnss_ephemeris::IODE, 0, true },
        { 5, 1, "nan", &_gnss_ephemeris::code, 0, true },
        { 5, 2, "-0.1D+11", &_gnss_ephemeris::week, 2048, true }, // 0, then below 1024
        { 5, 3, "inf", &_gnss_ephemeris::flag, 0, true },
        { 6, 1, "0.99D+100", &_gnss_ephemeris::svh, 0, true },
        { 6, 3, "2147483648", &_gnss_ephemeris::IODC, 0, true },
        { 6, 3, "2147483647.9", &_gnss_ephemeris::IODC, 2147483647, false }, // whole part in range
        { 6, 3, "-2147483648.9", &_gnss_ephemeris::IODC, -2147483647 - 1, false },
        { 6, 3, "", &_gnss_ephemeris::IODC, 0, false }, // blank
        // URA without a logarithm: blank, zero, negative, -inf.
        { 6, 0, "", &_gnss_ephemeris::sva, 1, false },
        { 6, 0, "0.0", &_gnss_ephemeris::sva, 1, false },
        { 6, 0, "-2.0", &_gnss_ephemeris::sva, 1, false },
        { 6, 0, "-inf", &_gnss_ephemeris::sva, 1, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.line << " " << c.field << " " << c.text);
        RecordText r;
        r.f[c.line][c.field] = c.text;
        std::string msgs;
        const auto e = loadRecords({ r }, &msgs);
        ASSERT_EQ(e.size(), 1u);
        // The member pointer lets a single loop check a different field in each case.
        EXPECT_EQ(e[0].*c.member, c.expected);
        EXPECT_EQ(msgs.find("is not a whole number in range, read as 0") != std::string::npos, c.reported)
            << msgs;
        EXPECT_EQ(e[0].IODE, c.member == &_gnss_ephemeris::IODE ? c.expected : 31); // the others as written
    }

    // Header integers out of range read as blank ones.
    const kerlon::test::TempDir tmp("kerlon_rinex");
    rinex::NAVReader reader;
    ASSERT_TRUE(reader.open(tmp.write("h.21n",
        "     2.11           N: GPS NAV DATA                         RINEX VERSION / TYPE\n"
        "   99999999999999999999                                     LEAP SECONDS\n"
        "                                                            END OF HEADER\n")));
    reader.load(false);
    EXPECT_EQ(reader.m_leap, 0);
}

TEST(RinexNav, MissingAndUnsupportedFiles)
{
    rinex::NAVReader r;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(r.open("/nonexistent/brdc.21n"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "RINEX file not found : /nonexistent/brdc.21n\n");
    // Loading after a failed open must do nothing and leave the list empty.
    r.load(false);
    EXPECT_TRUE(r.ephemerides().empty());

    rinex::NAVReader obs; // an observation file is refused
    // This reader first opens a navigation file without loading it; opening the next path has to
    // replace that one completely.
    ASSERT_TRUE(obs.open(std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/07590920.05n"));
    const kerlon::test::TempDir tmp("kerlon_rinex");
    const std::string path = tmp.file("x.05o");
    // The unnamed stream is destroyed at the end of the statement, so the file is complete before
    // it is opened below.
    std::ofstream(path)
        << "     2.10           OBSERVATION DATA    G (GPS)             RINEX VERSION / TYPE\n"
        << "                                                            END OF HEADER\n";
    // Opening succeeds for an observation file too; the refusal and its message come from load.
    ASSERT_TRUE(obs.open(path));
    testing::internal::CaptureStdout();
    obs.load(false);
    EXPECT_NE(
        testing::internal::GetCapturedStdout().find("others are currently not supported"), std::string::npos);
    EXPECT_TRUE(obs.ephemerides().empty());
}

TEST(RinexNavDeathTest, TableWidth)
{
    // Runs the death test in a freshly started process instead of continuing from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    rinex::NAVReader r;
    double out[30];
    // The width is checked even though the reader has no records to write. The pattern is a
    // regular expression, so the bars are escaped to match literally.
    EXPECT_DEATH(r.ephem2array(out, 24), "ncols==25 \\|\\| ncols==26");
}

} // namespace
