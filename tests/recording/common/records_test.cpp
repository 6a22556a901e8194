// Text records of the result logs: golden lines of every writer and the
// conversions they write (expected lines rendered independently by printf
// formatting with the same inputs).
#include "recording/common/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "engine/interpolator.h"
#include "gnss/orbit.h"
#include "recording/common/recordfixtures.h"
#include "support/tempdir.h"

using kerlon::test::Corr;
using kerlon::test::correctionEpoch;
using kerlon::test::fields;
using kerlon::test::Obs;
using kerlon::test::readFile;
using kerlon::test::receiverEpoch;
using kerlon::test::TempDir;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// Runs writer on a fresh file and returns what it wrote.
template <typename Writer> std::string written(Writer writer)
{
    TempDir dir("records");
    const std::string path = dir.file("log.txt");
    {
        std::ofstream os(path);
        writer(os);
    }
    return readFile(path);
}

double stecGrid(int id)
{
    return 1.5 + 0.02 * id;
}

double stecFlat(int)
{
    return 2.5;
}

double noStec(int)
{
    return NaN;
}

double zwdGrid(int id)
{
    return 0.12 + 0.001 * id;
}

const std::vector<tarvo_sig_t> kSignals = { { 0, 0.1, 0.05 }, { 11, 0.2, -0.075 }, { 2, 0.3, 0.9 } };

} // namespace

TEST(PositionLine, GoldenLines)
{
    const double xyz[3] = { -3026675.123456789, 4067187.5, 3857246.0 };
    EXPECT_EQ(written([&](std::ofstream& os) {
        writePositionToFile(os, xyz, 345600, static_cast<unsigned>(-1), 5);
    }),
        "345600\t4294967295\t5\t         -3026675.123456789\t          4067187.500000000\t          "
        "3857246.000000000\n");
    // The form without the correction epoch; a NaN with its sign bit set is
    // written "nan", padded like any value.
    double odd[3] = { -NaN, 1.0, -2.5 };
    ASSERT_TRUE(std::signbit(odd[0]));
    EXPECT_EQ(written([&](std::ofstream& os) { writePositionToFile(os, odd, 345600, 4); }),
        "345600\t4\t                        nan\t                1.000000000\t               -2.500000000\n");
}

TEST(ObservationLine, GoldenLineAndSkippedEntries)
{
    auto d = receiverEpoch(2290, 345600.5,
        {
            { 7, 21000000.125, -110355000.25, 21000003.5, -85990000.75 },
            { 3, 999.9, 1.0, 22000000.0, 2.0 }, // code below 1000 m
            { 12, 23000000.0, 120000000.5, 23000004.25, 93500000.0 },
            { 33, 20000000.0, 1.0, 20000000.0, 2.0 }, // not a GPS PRN
            { 0, 20000000.0, 1.0, 20000000.0, 2.0 }, { 9, 20000000.0, 1.0, 20000000.0, NaN }, // no L2 phase
        });
    EXPECT_EQ(written([&](std::ofstream& os) { writeGPSDataToFile(os, *d, true); }),
        "2\t2290.000000000\t345600.500000000\t7\t21000000.125000000\t21000003.500000000\t20999858.309236977\t"
        "20999636.435536284\t12\t23000000.000000000\t23000004.250000000\t-22835240.830950622\t-22833654."
        "955197133\t"
        "\n");
}

TEST(ObservationLine, NoUsableSatellite)
{
    auto d = receiverEpoch(2290, 345600,
        { { 4, 20000000.0, 1.0, NaN, NaN }, { 5, 20000000.0, 1.0, 500.0, 2.0 },
            { 6, 900.0, 1.0, 20000000.0, 2.0 } });
    EXPECT_EQ(written([&](std::ofstream& os) { writeGPSDataToFile(os, *d, true); }),
        "0\t2290.000000000\t345600.000000000\t\n");
}

TEST(ObservationLine, TrailingTabOnlyBelow32Satellites)
{
    for (int n : { 31, 32 }) {
        SCOPED_TRACE(n);
        std::vector<Obs> obs;
        for (int prn = n; prn >= 1; --prn) // descending: the line keeps the receiver's order
            obs.push_back({ prn, 2.0e7 + prn, 1.0e8 + prn, 2.0e7 + 2 * prn, 8.0e7 + prn });
        auto d = receiverEpoch(2290, 10, obs);
        const std::string text = written([&](std::ofstream& os) { writeGPSDataToFile(os, *d, true); });
        const auto f = fields(text);
        ASSERT_EQ(f.size(), size_t(3 + 5 * n + (n < 32 ? 1 : 0)));
        EXPECT_EQ(f[0], std::to_string(n));
        EXPECT_EQ(f[3], std::to_string(n)); // first group: the first entry
        EXPECT_EQ(f[3 + 5 * (n - 1)], "1");
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(text[text.size() - 2] == '\t', n < 32);
    }
}

TEST(ObservationLine, AllSlots)
{
    auto d = receiverEpoch(2290, 10, { { 12, 2.3e7, 5.0, 2.3e7, 6.0 }, { 2, 2.1e7, 7.0, 2.1e7, 8.0 } });
    const auto f = fields(written([&](std::ofstream& os) { writeGPSDataToFile(os, *d, false); }));
    ASSERT_EQ(f.size(), size_t(3 + 5 * 32)); // 32 groups, no TAB after the last
    // Group k: the k-th entry of the list, then the values of PRN k + 1.
    EXPECT_EQ(f[3], "12");
    EXPECT_EQ(f[3 + 5], "2");
    EXPECT_EQ(f[3 + 10], "0");
    EXPECT_EQ(f[3 + 5 * 1 + 1], "21000000.000000000"); // slot 1 = PRN 2
    EXPECT_EQ(f[3 + 5 * 11 + 1], "23000000.000000000");
    EXPECT_EQ(f[3 + 5 * 0 + 1], "nan");
    EXPECT_EQ(f[3 + 5 * 31 + 4], "nan");
}

TEST(ObservationConverter, PhaseRounding)
{
    struct Case {
        double phase; // cycles as received
        int mode;
        double expected; // cycles, carrier-phase sign
    };
    const Case cases[] = {
        { -2.3456, 1, 2.346 }, // both modes agree away from a half
        { -2.3456, 2, 2.346 }, { -1.0625, 1, 1.063 }, // exactly half a thousandth: mode 1 away from zero
        { -1.0625, 2, 1.062 }, // mode 2 keeps an exact half down
        { 1.0625, 1, -1.063 }, { -2.3456, 0, 2.3456 }, { -2.3456, 7, 2.3456 }, // unknown modes do not round
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.phase << " mode " << c.mode);
        auto d = receiverEpoch(2290, 10, { { 5, 2.1e7, c.phase, 2.1e7, c.phase } });
        pnt::_gps_blob cycles = pnt::makeGpsBlob(), metres = pnt::makeGpsBlob();
        convert(*d, cycles, false, c.mode);
        convert(*d, metres, true, c.mode);
        EXPECT_NEAR(cycles.L1[4], c.expected, 1e-12);
        EXPECT_DOUBLE_EQ(cycles.L2[4], cycles.L1[4]);
        // Rounding happens in cycles, before the conversion to metres.
        EXPECT_EQ(metres.L1[4], cycle2meterL1(cycles.L1[4]));
        EXPECT_EQ(metres.L2[4], cycle2meterL2(cycles.L2[4]));
    }
}

TEST(CorrectionLine, GoldenLineSingleGrid)
{
    auto d = correctionEpoch(345590, { { 5, 45, 0.125, -0.25, 0.0625, -1.5, kSignals, stecGrid } }, zwdGrid);
    // 'b' and 'B' both select grid 11.
    for (char mode : { 'b', 'B' }) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(
            written([&](std::ofstream& os) { writeSSRDataToFile(os, *d, 36.5, 127.5, mode, {}, true); }),
            "345590\t1.310000000e-01\t5\t1.250000000e-01\t-2.500000000e-01\t6.250000000e-02\t-1.500000000e+"
            "00\t"
            "2.627517734e-01\t-3.071124624e-01\t1.720000000e+00\t4.500000000e+01\n");
    }
}

TEST(CorrectionLine, ModesSelectGridOrInterpolation)
{
    auto d = correctionEpoch(100,
        { { 9, 11, 0.5, 0.25, -0.125, 2.0, kSignals, stecGrid },
            { 3, 12, 0.5, 0.25, -0.125, 2.0, {}, stecFlat } },
        zwdGrid);
    const double lat = 36.4, lon = 127.3;
    auto blobOf = [&](char mode, std::vector<int> list) {
        pnt::_ssr_blob b = pnt::makeSsrBlob();
        const double zwd = convert(*d, lat, lon, b, mode, list);
        EXPECT_EQ(zwd, b.zwd);
        return b;
    };
    struct Case {
        char mode;
        int grid; // 0: interpolated
    };
    const Case singles[] = { { '1', 1 }, { '9', 9 }, { 'a', 10 }, { 'w', 32 }, { 'A', 10 }, { 'W', 32 } };
    for (const auto& c : singles) {
        SCOPED_TRACE(c.mode);
        const auto b = blobOf(c.mode, {});
        EXPECT_EQ(b.stec[8], stecGrid(c.grid));
        EXPECT_EQ(b.zwd, zwdGrid(c.grid));
    }
    // '0', 'y', 'x' and 'z' without a list interpolate over the whole grid.
    pnt::v2::GridBasedInterpolator reference;
    auto full = correctionEpoch(100, { { 9, 11, 0.5, 0.25, -0.125, 2.0, kSignals, stecGrid } }, zwdGrid);
    const double stecAt = reference.interpolate(full->ssr.items[0], lat, lon);
    const double zwdAt = reference.interpolate(*full, lat, lon);
    ASSERT_TRUE(std::isfinite(stecAt));
    EXPECT_NEAR(stecAt, 1.5 + 0.02 * 20, 0.3); // inside the range of the surrounding grid values
    for (char mode : { '0', 'y', 'x', 'Y', 'z', 'Z' }) {
        SCOPED_TRACE(mode);
        const auto b = blobOf(mode, {});
        EXPECT_EQ(b.stec[8], stecAt);
        EXPECT_EQ(b.zwd, zwdAt);
        EXPECT_NEAR(b.stec[2], 2.5, 1e-9); // a flat field stays flat
    }
    // 'z' with a list interpolates over the listed grids only: one grid gives its value.
    const auto listed = blobOf('z', { 17 });
    EXPECT_EQ(listed.stec[8], stecGrid(17));
    EXPECT_EQ(listed.zwd, zwdGrid(17));
}

TEST(CorrectionLine, NaNStecDropsTheSatellite)
{
    auto d = correctionEpoch(200,
        { { 4, 21, 0.1, 0.2, 0.3, 0.4, kSignals, noStec },
            { 6, 22, 0.5, 0.6, 0.7, 0.8, kSignals, stecGrid } },
        zwdGrid);
    const auto f
        = fields(written([&](std::ofstream& os) { writeSSRDataToFile(os, *d, 36.5, 127.5, '3', {}, true); }));
    ASSERT_EQ(f.size(), size_t(2 + 9));
    EXPECT_EQ(f[2], "6");
    // All slots: PRN 4 keeps only its IODE; no PRN column, no TAB at the end.
    const auto all = fields(
        written([&](std::ofstream& os) { writeSSRDataToFile(os, *d, 36.5, 127.5, '3', {}, false); }));
    ASSERT_EQ(all.size(), size_t(2 + 8 * 32));
    for (int k = 0; k < 7; ++k)
        EXPECT_EQ(all[2 + 8 * 3 + k], "nan") << k;
    EXPECT_EQ(all[2 + 8 * 3 + 7], "2.100000000e+01");
    EXPECT_EQ(all[2 + 8 * 5], "5.000000000e-01");
}

TEST(CorrectionLine, EpochWithoutSatellitesAndInvalidPrn)
{
    auto empty = correctionEpoch(4000, {}, zwdGrid);
    EXPECT_EQ(written([&](std::ofstream& os) { writeSSRDataToFile(os, *empty, 36.5, 127.5, '5', {}, true); }),
        "4000\t1.250000000e-01\t\n");
    // The form without a position writes 0 for the troposphere.
    EXPECT_EQ(written([&](std::ofstream& os) { writeSSRDataToFile(os, *empty, '5', {}, true); }),
        "4000\t0.000000000e+00\t\n");

    auto bad = correctionEpoch(4001,
        { { 40, 1, 0.1, 0.2, 0.3, 0.4, {}, stecGrid }, { 2, 3, 0.1, 0.2, 0.3, 0.4, {}, stecGrid } }, zwdGrid);
    testing::internal::CaptureStderr();
    const auto f = fields(
        written([&](std::ofstream& os) { writeSSRDataToFile(os, *bad, 36.5, 127.5, '5', {}, true); }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "PPPRTKSolver::convert :: not valid PRN 40\n");
    ASSERT_EQ(f.size(), size_t(2 + 9));
    EXPECT_EQ(f[2], "2");
}

TEST(EphemerisLine, GoldenLineAndNegativeA)
{
    const _gnss_ephemeris e = kerlon::test::ephemeris(5, 45);
    EXPECT_EQ(written([&](std::ofstream& os) { writeEphemeridsDataToFile(os, e); }),
        "5\t1.234567890e+00\t4.567890123e-09\t1.234567890e-02\t5.153610409e+03\t-2.123456789e+00\t"
        "9.712345679e-01\t6.789012346e-01\t-8.123456789e-09\t2.345678901e-10\t-1.234567800e-06\t"
        "7.890123400e-06\t2.345625000e+02\t-2.340625000e+01\t1.117587089e-08\t-3.725290299e-08\t"
        "3.888000000e+05\t45\t2280\t3.888000000e+05\t-1.234567890e-04\t-6.366462912e-12\t0.000000000e+00\t"
        "-1.117587089e-08\t0\t2.000000000e+00\n");
    // The square root of a negative A is a NaN with its sign bit set on x86.
    const _gnss_ephemeris bad = kerlon::test::ephemeris(6, 46, -1);
    const auto f = fields(written([&](std::ofstream& os) { writeEphemeridsDataToFile(os, bad); }));
    ASSERT_EQ(f.size(), 26u);
    EXPECT_EQ(f[4], "nan");
}

TEST(EphemerisFile, WholeStore)
{
    TempDir dir("records");
    _gnss_ephemeris_db db;
    const std::string empty = dir.file("empty.txt");
    writeEphemeridsDataToFile(empty, db);
    EXPECT_TRUE(std::ifstream(empty).good());
    EXPECT_EQ(readFile(empty), "");

    db[9].push_back(kerlon::test::ephemeris(9, 3));
    db[2].push_back(kerlon::test::ephemeris(2, 7));
    db[2].push_back(kerlon::test::ephemeris(2, 5));
    const std::string path = dir.file("eph.txt");
    std::ofstream(path) << "old content\n";
    writeEphemeridsDataToFile(path, db);
    const auto text = kerlon::test::lines(readFile(path));
    ASSERT_EQ(text.size(), 3u);
    EXPECT_EQ(fields(text[0])[0], "2");
    EXPECT_EQ(fields(text[0])[17], "7");
    EXPECT_EQ(fields(text[1])[17], "5");
    EXPECT_EQ(fields(text[2])[0], "9");

    const std::string nowhere = dir.file("missing/eph.txt");
    testing::internal::CaptureStderr();
    writeEphemeridsDataToFile(nowhere, db);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "writeEphemeridsDataToFile:: file open error - " + nowhere + "\n");
}

TEST(SSRPOSLine, GoldenLine)
{
    double xyz[3] = { -3026675.1234567, 4067187.5, 3857246.0 };
    double aux[3] = { 1, 2, 3 };
    EXPECT_EQ(written([&](std::ofstream& os) {
        writeSSRPOS(os, "KERLON", 2290, 345600.5, 5, xyz, aux, 1.5, 8, 0.25, -0.125, 3, 1.0, 2.0, -NaN);
    }),
        "$SSRPOS,KERL,    2290,345600.5000,       5,-3026675.1234567,4067187.5000000,3857246.0000000,       "
        "nan,"
        "       nan,       nan,    1.5000,       8,    0.2500,   -0.1250,       3,    1.0000,    2.0000,     "
        "  "
        "nan,       nan,       nan,       nan\n");
    for (double v : aux)
        EXPECT_TRUE(std::isnan(v));
    // Without aux the line is the same.
    const std::string again = written([&](std::ofstream& os) {
        writeSSRPOS(os, "KERLON", 2290, 345600.5, 5, xyz, nullptr, 1.5, 8, 0.25, -0.125, 3, 1.0, 2.0, NaN);
    });
    EXPECT_EQ(again.substr(0, 60), "$SSRPOS,KERL,    2290,345600.5000,       5,-3026675.1234567,");
    EXPECT_EQ(again.find("-nan"), std::string::npos);
}
