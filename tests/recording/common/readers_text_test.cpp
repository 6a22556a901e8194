// Readers of the text logs and the helpers on ephemeris stores: round trips
// through the recorder's own writers, the observation-space format, malformed
// files, readField, matchEphemeris and printError.
#include "recording/common/readers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "gnss/rinexnav.h"
#include "recording/common/recordfixtures.h"
#include "recording/common/records.h"
#include "support/tempdir.h"

using kerlon::test::Corr;
using kerlon::test::correctionEpoch;
using kerlon::test::TempDir;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Equal to the 10 significant digits the logs carry (NaN equals NaN).
void expectClose(double expected, double actual, const std::string& what)
{
    // NaN has to be settled first, because EXPECT_NEAR fails whenever either side is NaN.
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << what;
        return;
    }
    // Rounding to ten significant digits shifts a value by at most 5e-10 of itself, the worst case
    // being a leading digit of 1; 6e-10 leaves a little room. An expected zero must come back as
    // zero to within 1e-300.
    EXPECT_NEAR(actual, expected, std::fabs(expected) * 6e-10 + 1e-300) << what;
}

// EXPECT_TRUE is used because gtest's ASSERT macros need a function returning void. If the file
// does not open, the size checks in the tests are what fail.
_gnss_ephemeris_db brdc()
{
    rinex::NAVReader r;
    EXPECT_TRUE(r.open(KERLON_SOURCE_DIR "/tests/data/rinex/brdc1180.21n"));
    r.load(false);
    return r.ephem2db(0, 0);
}

// readField's members on a 2 x 3 matrix [[1, 2, 3], [4, 5, 6]] stored as double
// and as int32: whole matrix, one row, a row past the end.
TEST(ReadField, RowsOfDoubleAndInt32Matrices)
{
    const double d[] = { 1, 4, 2, 5, 3, 6 }; // column-major
    const int n[] = { 1, 4, 2, 5, 3, 6 };
    _tmxArray* ad = tmxCreateNumericMatrix<double>(d, 2, 3, tmxDOUBLE_CLASS, "d");
    _tmxArray* ai = tmxCreateNumericMatrix<int>(n, 2, 3, tmxINT32_CLASS, "i");
    // Row -1 asks for the whole matrix, which comes out row by row as 1 to 6 although it is stored
    // as 1, 4, 2, 5, 3, 6. Row 2 is just past the end and must write nothing.
    const struct {
        int row;
        std::vector<int> expected; // -7 marks an untouched slot
    } cases[] = { { -1, { 1, 2, 3, 4, 5, 6 } }, { 1, { 4, 5, 6, -7, -7, -7 } },
        { 2, std::vector<int>(6, -7) }, { 0, { 1, 2, 3, -7, -7, -7 } } };
    for (const auto& c : cases) {
        double o1[6], o2[6];
        int o3[6], o4[6];
        std::fill(o1, o1 + 6, -7.0);
        std::fill(o2, o2 + 6, -7.0);
        std::fill(o3, o3 + 6, -7);
        std::fill(o4, o4 + 6, -7);
        // The first template argument is the type of the output and the second that of the stored
        // elements, so these four calls cover each pairing of double and int.
        readField<double, double>(ad, o1, c.row);
        readField<double, int>(ai, o2, c.row);
        readField<int, double>(ad, o3, c.row);
        readField<int, int>(ai, o4, c.row);
        for (int k = 0; k < 6; ++k) {
            EXPECT_EQ(o1[k], c.expected[k]) << "row " << c.row << " k " << k;
            EXPECT_EQ(o2[k], c.expected[k]) << "row " << c.row << " k " << k;
            EXPECT_EQ(o3[k], c.expected[k]) << "row " << c.row << " k " << k;
            EXPECT_EQ(o4[k], c.expected[k]) << "row " << c.row << " k " << k;
        }
    }
    // A member whose element type is not the array's copies nothing.
    double o[6] = { -7, -7, -7, -7, -7, -7 };
    readField<double, int>(ad, o, -1);
    EXPECT_EQ(o[0], -7);
    tmxRelease(ad);
    tmxRelease(ai);
}

TEST(ReadField, DoubleToIntTruncatesAndMapsTheUnrepresentableToZero)
{
    // Converting a double outside the range of int is undefined in C++, so such values must be
    // caught and become 0. The limits themselves count as inside: 2147483647.5 truncates to
    // 2147483647, and -2147483648.0 fits exactly.
    const double v[] = { kNaN, 2.9, -2.9, std::numeric_limits<double>::infinity(), -1e12, 2147483647.5,
        -2147483648.0, 1e300 };
    // The smallest int is written as a subtraction because 2147483648 does not fit an int and the
    // plain literal would have a wider type.
    const int expected[] = { 0, 2, -2, 0, 0, 2147483647, -2147483647 - 1, 0 };
    _tmxArray* a = tmxCreateNumericMatrix<double>(v, 1, 8, tmxDOUBLE_CLASS, "v");
    int out[8];
    readField<int, double>(a, out, 0);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(out[k], expected[k]) << v[k];
    tmxRelease(a);
}

// The whole-store writer into the reader: the same ephemerides per PRN to the
// text's 10 digits, a repeated line dropped.
TEST(ReadEphemerides, RoundTripOfTheBroadcastFile)
{
    const _gnss_ephemeris_db written = brdc();
    _gnss_ephemeris_db expected; // the store append keeps: one per IODE
    size_t total = 0;
    // append returns true when it keeps a record, so total counts what remains after repeated
    // IODEs are dropped, and that is what the reader should return.
    for (int prn = 1; prn <= 32; ++prn)
        for (const auto& e : written[prn])
            if (append(expected, &e)) ++total;
    // If the broadcast file gave few or no records, the loops below would pass with little or
    // nothing compared.
    ASSERT_GE(total, 100u);
    TempDir dir("readers");
    const std::string path = dir.file("ephem_x.txt");
    writeEphemeridsDataToFile(path, written);
    {
        std::ofstream os(path, std::ios::app); // the first record once more
        // PRN 1 must have at least one ephemeris for this. The extra line must not make read[1]
        // longer than expected[1].
        writeEphemeridsDataToFile(os, written[1].front());
    }
    const _gnss_ephemeris_db read = readEphemeridsDataFromFile(path);
    EXPECT_EQ(read.count, 32);
    EXPECT_EQ(read.maxAge, 259200.0);
    for (int prn = 1; prn <= 32; ++prn) {
        // ASSERT rather than EXPECT, because the loop below indexes expected with the length of
        // read.
        ASSERT_EQ(read[prn].size(), expected[prn].size()) << "PRN " << prn;
        for (size_t k = 0; k < read[prn].size(); ++k) {
            const _gnss_ephemeris& a = expected[prn][k];
            const _gnss_ephemeris& b = read[prn][k];
            const std::string at = "PRN " + std::to_string(prn) + " #" + std::to_string(k);
            EXPECT_EQ(b.PRN, a.PRN);
            EXPECT_EQ(b.IODE, a.IODE) << at;
            EXPECT_EQ(b.week, a.week) << at;
            EXPECT_EQ(b.svh, a.svh) << at;
            // The reader leaves IODC and ttr at 0, whatever the broadcast record held, so nothing
            // downstream may rely on them after a round trip.
            EXPECT_EQ(b.IODC, 0) << at;
            EXPECT_EQ(b.ttr, 0) << at;
            const double pairs[][2] = { { a.M0, b.M0 }, { a.deltan, b.deltan }, { a.e, b.e }, { a.A, b.A },
                { a.OMEGA0, b.OMEGA0 }, { a.i0, b.i0 }, { a.omega, b.omega }, { a.OMEGAdot, b.OMEGAdot },
                { a.idot, b.idot }, { a.cuc, b.cuc }, { a.cus, b.cus }, { a.crc, b.crc }, { a.crs, b.crs },
                { a.cic, b.cic }, { a.cis, b.cis }, { a.toe, b.toe }, { a.toc, b.toc }, { a.af0, b.af0 },
                { a.af1, b.af1 }, { a.af2, b.af2 }, { a.tgd, b.tgd }, { a.ura, b.ura } };
            for (size_t j = 0; j < sizeof pairs / sizeof pairs[0]; ++j)
                expectClose(pairs[j][0], pairs[j][1], at + " value " + std::to_string(j));
        }
    }
}

TEST(ReadEphemerides, BadPrnSkippedCutLineDroppedMissingFile)
{
    TempDir dir("readers");
    std::ofstream os(dir.file("e.txt"));
    // Bad and good records alternate, so reading must carry on after a skipped PRN: both records
    // of PRN 7 come after a bad one.
    writeEphemeridsDataToFile(os, kerlon::test::ephemeris(33, 5));
    writeEphemeridsDataToFile(os, kerlon::test::ephemeris(7, 5));
    writeEphemeridsDataToFile(os, kerlon::test::ephemeris(0, 6));
    writeEphemeridsDataToFile(os, kerlon::test::ephemeris(7, 6));
    os << "9\t1.0e+00\t2.0e-09\t3.0e-03"; // cut short at the end of the file
    // Closing flushes the stream; without it the reader could miss the last lines.
    os.close();
    testing::internal::CaptureStdout();
    const _gnss_ephemeris_db db = readEphemeridsDataFromFile(dir.file("e.txt"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("PRN 33 skipped"), std::string::npos) << out;
    EXPECT_NE(out.find("PRN 0 skipped"), std::string::npos) << out;
    EXPECT_NE(out.find("cut short"), std::string::npos) << out;
    ASSERT_EQ(db[7].size(), 2u);
    // Records stay in file order, so IODE 6 comes second.
    EXPECT_EQ(db[7][1].IODE, 6);
    EXPECT_TRUE(db[9].empty());

    // A missing file is reported on standard error, unlike skipped records, which go to standard
    // output. The result is still a usable store, with 32 empty lists.
    testing::internal::CaptureStderr();
    const _gnss_ephemeris_db none = readEphemeridsDataFromFile(dir.file("absent.txt"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "readEphemeridsDataFromFile:: file open error - " + dir.file("absent.txt") + "\n");
    for (int prn = 1; prn <= 32; ++prn)
        EXPECT_TRUE(none[prn].empty());
}

// Each id has its own value, 1.30 for id 5 and 1.42 for id 17, so a mix-up of ids would show in
// the comparison.
double stec(int id)
{
    return 1.25 + 0.01 * id;
}
double zwd(int id)
{
    return 0.1 + 0.001 * id;
}

// Correction lines with groups, without groups (between two others) and with
// NaN phase biases read back as the converter's blobs.
TEST(ReadSSRData, RoundTripWithEmptyLinesAndNaN)
{
    // Signals for the satellites that have phase biases. PRN 30 below gets an empty list, which is
    // how its biases become NaN.
    const std::vector<tarvo_sig_t> both = { { 0, 0.5, 0.031 }, { 11, 0.75, -0.047 } };
    std::vector<std::unique_ptr<_tarvo_data>> epochs;
    epochs.push_back(correctionEpoch(345600,
        { { 5, 45, 0.125, -0.25, 0.0625, -1.5, both, stec },
            { 17, 3, 1.5e-3, 2.25, -0.5, 12.75, both, stec } },
        zwd));
    epochs.push_back(correctionEpoch(345605, {}, zwd)); // no group
    epochs.push_back(correctionEpoch(345610,
        { { 30, 77, -0.125, 0.25, 0.5, 3.25, {}, stec }, { 2, 9, 0.01, 0.02, 0.03, 0.04, both, stec } },
        zwd));
    TempDir dir("readers");
    const std::string path = dir.file("ssrData_x.txt");
    std::vector<pnt::_ssr_blob> expected;
    {
        std::ofstream os(path);
        for (const auto& e : epochs) {
            // The writer and the converter must be given the same position and the same '1', or
            // the blobs compared below would not describe the same corrections.
            writeSSRDataToFile(os, *e, 36.5, 127.5, '1', {}, true);
            pnt::_ssr_blob b;
            convert(*e, 36.5, 127.5, b, '1', {});
            // The epoch is set separately from convert, so that it can be compared with the one
            // read from the line.
            b.epoch = e->epoch;
            expected.push_back(b);
        }
    }
    const std::vector<pnt::_ssr_blob> read = readSSRDataFromFile(path);
    // Three lines were written but just two blobs come back, because a line without satellite
    // groups gives none. `source` maps the blobs read to epochs 0 and 2.
    ASSERT_EQ(read.size(), 2u);
    const size_t source[] = { 0, 2 };
    for (size_t k = 0; k < read.size(); ++k) {
        const pnt::_ssr_blob& a = expected[source[k]];
        const pnt::_ssr_blob& b = read[k];
        EXPECT_EQ(b.epoch, a.epoch);
        expectClose(a.zwd, b.zwd, "zwd");
        for (int i = 0; i < 32; ++i) {
            // A NaN radial marks a satellite that was not written. All eight of its values must
            // then read as NaN, whatever the converter left in the other arrays.
            const bool written = !std::isnan(a.radial[i]);
            const double* ea[]
                = { a.radial, a.along, a.cross, a.clock, a.phaseBiasL1, a.phaseBiasL2, a.stec, a.iode };
            const double* eb[]
                = { b.radial, b.along, b.cross, b.clock, b.phaseBiasL1, b.phaseBiasL2, b.stec, b.iode };
            for (int j = 0; j < 8; ++j)
                expectClose(written ? ea[j][i] : kNaN, eb[j][i],
                    "epoch " + std::to_string(k) + " slot " + std::to_string(i) + " value "
                        + std::to_string(j));
        }
    }
    // PRN 30 carries no signal: its phase biases were written "nan".
    EXPECT_TRUE(std::isnan(read[1].phaseBiasL1[29]));
    // Slot 29 is PRN 30. Its IODE comes after the "nan" words on the line, so reading it correctly
    // shows that they did not end the parse.
    EXPECT_EQ(read[1].iode[29], 77);
}

TEST(ReadSSRData, MalformedLines)
{
    TempDir dir("readers");
    // A line holds the epoch, the troposphere and then groups of nine: a PRN and eight values. A
    // line whose only group is dropped gives no blob, while a good group after a bad one is kept.
    // An unreadable line ends the reading, so in the last case the valid line for epoch 102 is not
    // returned.
    const struct {
        const char* text;
        size_t blobs;
        const char* message; // on standard output, "" for none
    } cases[] = {
        { "100\t1.0e-01\t\n", 0, "" }, // only epoch and troposphere
        { "100\t1.0e-01\t33\t1\t2\t3\t4\t5\t6\t7\t8\n", 0, "PRN 33 dropped" },
        { "100\t1.0e-01\t33\t1\t2\t3\t4\t5\t6\t7\t8\t4\t1\t2\t3\t4\t5\t6\t7\t8\n", 1, "PRN 33 dropped" },
        { "100\t1.0e-01\t4\t1\t2\t3\t4\t5\t6\t7\t8\n101\t1.0e-01\t4\t1\t2\t3", 1, "cut short" },
        { "100\t1.0e-01\t4\t1\t2\t3\t4\t5\t6\t7\t8\nxyz\n102\t0\t4\t1\t2\t3\t4\t5\t6\t7\t8\n", 1,
            "line 2 does not read" },
    };
    for (const auto& c : cases) {
        const std::string path = dir.write("s.txt", c.text);
        testing::internal::CaptureStdout();
        const auto blobs = readSSRDataFromFile(path);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(blobs.size(), c.blobs) << c.text;
        if (*c.message)
            EXPECT_NE(out.find(c.message), std::string::npos) << c.text << " gave " << out;
        else
            EXPECT_EQ(out, "") << c.text;
        // In each case that gives a blob, the first one holds PRN 4 with values 1 to 8, radial
        // first and iode last. PRN 1 is absent, hence the NaN in slot 0.
        if (!blobs.empty()) {
            EXPECT_EQ(blobs[0].radial[3], 1);
            EXPECT_EQ(blobs[0].iode[3], 8);
            EXPECT_TRUE(std::isnan(blobs[0].radial[0]));
        }
    }
    testing::internal::CaptureStderr();
    EXPECT_TRUE(readSSRDataFromFile(dir.file("absent")).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "readSSRDataFromFile:: file open error - " + dir.file("absent") + "\n");
}

TEST(ReadOSRData, RecordsAndTheirLimits)
{
    TempDir dir("readers");
    // A record is a time, a tag and a count, then a PRN and four values per satellite. Line breaks
    // carry no meaning: the first record spans three lines and the last fits on one. The record
    // with count 0 yields nothing.
    const std::string good = "345600.5 7 2\n 3 2.1e7 1.1e8 2.1e7 8.6e7\n 31 2.2e7 nan 2.2e7 9.1e7\n"
                             "345601 8 0\n"
                             "345602 9 1 12 2.3e7 1.2e8 2.3e7 9.3e7\n";
    // Each bad ending must leave the two good records in place. Reading stops at the fault: the
    // valid record at 345604 after the count of 40 is not returned.
    const struct {
        std::string text;
        size_t records;
        const char* message;
    } cases[] = {
        { good, 2, "" },
        { good + "345603 10 40 1 1 1 1 1\n345604 11 1 4 1 2 3 4\n", 2, "count 40 above 32" },
        { good + "345603 10 2 5 1 2 3 4 33 1 2 3 4\n", 2, "PRN 33 outside 1..32" },
        { good + "345603 10 2 5 1 2 3 4 6 1", 2, "cut short" },
        { good + "345603 x 1 5 1 2 3 4\n", 2, "\"x\" does not read" },
    };
    for (const auto& c : cases) {
        const std::string path = dir.write("o.txt", c.text);
        // The old contents must be replaced, not added to.
        std::vector<unsigned> tags = { 99, 98 };
        testing::internal::CaptureStdout();
        const std::vector<gps_osr_t> r = readOSRData(path, tags);
        const std::string out = testing::internal::GetCapturedStdout();
        // The checks below index r[0] and r[1], so a wrong size has to end the test here.
        ASSERT_EQ(r.size(), c.records) << c.text;
        // Tags stay in step with the records: tag 8 belonged to the record without satellites and
        // is left out along with it.
        ASSERT_EQ(tags, (std::vector<unsigned> { 7, 9 }));
        if (*c.message)
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        else
            EXPECT_EQ(out, "");
        EXPECT_EQ(r[0].tow, 345600.5);
        EXPECT_EQ(r[0].nsat, 2);
        EXPECT_EQ(r[0].prn[0], 3);
        EXPECT_EQ(r[0].prn[1], 31);
        // The PRN list is packed and padded with zeros, while observations sit at PRN - 1. PRN 31
        // is therefore prn[1], but its values are in slot 30.
        EXPECT_EQ(r[0].prn[2], 0);
        EXPECT_EQ(r[0].P1[2], 2.1e7);
        EXPECT_EQ(r[0].L1[2], 1.1e8);
        EXPECT_EQ(r[0].P2[2], 2.1e7);
        EXPECT_EQ(r[0].L2[2], 8.6e7);
        EXPECT_TRUE(std::isnan(r[0].L1[30]));
        // PRN 1 is not in the record, so its slot holds NaN, just like a value written as "nan".
        EXPECT_TRUE(std::isnan(r[0].P1[0]));
        EXPECT_EQ(r[1].tow, 345602);
        EXPECT_EQ(r[1].L2[11], 9.3e7);
    }
    std::vector<unsigned> tags = { 1 };
    testing::internal::CaptureStderr();
    EXPECT_TRUE(readOSRData(dir.file("absent"), tags).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "readOSRData:: file open error - " + dir.file("absent") + "\n");
    // The tags are emptied even when the file cannot be opened, so none are left over from an
    // earlier call.
    EXPECT_TRUE(tags.empty());
}

TEST(MatchEphemeris, SelectsByTheBlobsIode)
{
    const _gnss_ephemeris_db db = brdc();
    // The call works on a copy, so the expected values come from a const store it cannot change.
    _gnss_ephemeris_db source = db;
    pnt::_ssr_blob ssr;
    std::memset(&ssr, 0, sizeof ssr);
    // NaN stands for no correction, so no satellite may match. The ephemeris put into out[4]
    // beforehand must also go, because the output is cleared for each call.
    nanfill(ssr.iode, 32);
    _gnss_ephemeris_db out;
    out[4].push_back(kerlon::test::ephemeris(4, 1));
    matchEphemeris(ssr, source, out);
    for (int prn = 1; prn <= 32; ++prn)
        EXPECT_TRUE(out[prn].empty());

    ASSERT_GE(db[6].size(), 2u);
    // The second ephemeris of PRN 6 is asked for, so simply taking the first one would fail. Slot
    // 5 belongs to PRN 6.
    ssr.iode[5] = db[6][1].IODE;
    // GPS broadcasts IODE as eight bits, so 1000 cannot occur. PRN 8 must end up empty rather than
    // get some other ephemeris.
    ssr.iode[7] = 1000; // no such IODE
    matchEphemeris(ssr, source, out);
    ASSERT_EQ(out[6].size(), 1u);
    EXPECT_EQ(out[6][0].IODE, db[6][1].IODE);
    EXPECT_EQ(out[6][0].toe, db[6][1].toe);
    EXPECT_TRUE(out[8].empty());
}

TEST(PrintError, DifferencesOfTheFirstEphemerides)
{
    _gnss_ephemeris_db a, b;
    _gnss_ephemeris ea = kerlon::test::ephemeris(5, 10);
    _gnss_ephemeris eb = ea;
    ea.af2 = 1e-20; // every element non-zero: relative differences are numbers
    ea.toe = 345600;
    // The copy is repeated after af2 and toe were changed, so that toe is the only element in
    // which the two will differ.
    eb = ea;
    eb.toe = 342000;
    append(a, &ea);
    append(b, &eb);
    // The same ephemeris once more; the output compares just one pair for PRN 5.
    append(a, &ea);
    // PRN 9 is in the first store only and PRN 11 in neither. Both must give the same "No ephem"
    // text.
    _gnss_ephemeris other = kerlon::test::ephemeris(9, 3);
    append(a, &other);
    const int prns[] = { 5, 9, 11 };
    testing::internal::CaptureStdout();
    printError(3, prns, a, b);
    const std::string out = testing::internal::GetCapturedStdout();
    // The difference is first minus second, 345600 - 342000 = 3600. The bracket divides it by the
    // second store's value: 3600 / 342000 = 0.0105263, whereas dividing by the first would give
    // 0.0104167.
    std::string expected = "\nPRN: 5\n-----------------------\ntoe: 3600(0.0105263)\n";
    // The remaining elements are equal, so each prints 0(0). A zero element would make the
    // relative part 0 / 0 and print a NaN instead.
    for (const char* label : { "toc", "A", "e", "i0", "OMEGA0", "omega", "M0", "deltan", "OMEGAdot", "idot",
             "crc", "crs", "cuc", "cus", "cic", "cis", "af0", "af1", "af2", "tgd" })
        expected += std::string(label) + ": 0(0)\n";
    expected += "\nPRN: 9\n-----------------------\nNo ephem for PRN \n"
                "\nPRN: 11\n-----------------------\nNo ephem for PRN \n";
    EXPECT_EQ(out, expected);
}

} // namespace
