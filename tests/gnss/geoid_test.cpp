/*
 * Checks two geoid-height readers, one for PGM grids and one for a DAC grid of big-endian
 * centimetre values, against outside answers and against hand-computed values. Real grids come
 * from the source tree's data directory and are compared with the GeoidEval program, or with each
 * other. Small synthetic files are written to a temporary directory, so that raster values, header
 * faults and file lengths are known exactly. Failures are observed in three ways: a particular NaN
 * returned as the height, the text captured from stderr or stdout, and the state of good()
 * afterwards. A capture must be started before the call that prints and collected before the next
 * one starts.
 */
#include "gnss/geoid.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string DATA = std::string(KERLON_SOURCE_DIR) + "/data";
// Areas are given as south, west, north, east in degrees.
const geo::Geoid::Area WORLD { -90, 0, 90, 360 };

// Tests for one exact NaN bit pattern. A comparison with == fails for NaN, and std::isnan would
// also accept a NaN that merely leaked through from a NaN input.
bool isMissing(double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits == 0x7ff4000000000000ULL;
}

using kerlon::test::TempDir;

// A PGM geoid file: header text, then width*height big-endian raw values.
std::string pgm(const std::string& header, const std::vector<uint16_t>& raster)
{
    std::string s = header;
    for (uint16_t v : raster) {
        // Appending a char keeps zero bytes, so a raw value of 100 becomes the two bytes 00 64 and
        // the raster length stays at two bytes per value.
        s += static_cast<char>(v >> 8);
        s += static_cast<char>(v & 0xff);
    }
    return s;
}

// Oracle: GeographicLib's GeoidEval on the same file, one height per point.
std::vector<double> geoidEval(const std::vector<std::pair<double, double>>& pts, bool cubic)
{
    TempDir tmp;
    const std::string in = tmp.file("points.txt");
    {
        // The inner scope closes the stream, which flushes the points to disk before GeoidEval
        // opens the file.
        std::ofstream f(in);
        // 17 significant digits reproduce a double exactly, so GeoidEval evaluates the same
        // coordinates as the code under test.
        f.precision(17);
        for (const auto& p : pts)
            f << p.first << " " << p.second << "\n";
    }
    // GeoidEval interpolates cubically by default and -l selects bilinear. With stderr merged in,
    // a message such as "command not found" also counts as an output line, so the caller's size
    // check sees a wrong count.
    const std::string cmd = "GeoidEval -n egm96-15 -d '" + DATA + "'" + (cubic ? "" : " -l")
        + " --input-file '" + in + "' 2>&1";
    std::vector<double> out;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return out;
    char line[256];
    while (std::fgets(line, sizeof line, pipe))
        out.push_back(std::strtod(line, nullptr));
    pclose(pipe);
    return out;
}

// The points sit where index arithmetic is delicate: both poles, latitudes within one 0.25 degree
// row of them, longitudes around 0, 180 and 360, one beyond 360, exact nodes such as 60.25, 24.75,
// and a cell centre at -0.125, 179.875.
const std::vector<std::pair<double, double>> ORACLE_POINTS = {
    { 90, 0 },
    { 90, 123.4 },
    { -90, 0 },
    { -90, -77.7 },
    { 0, 0 },
    { 0, 180 },
    { 0, -180 },
    { 0, 359.99 },
    { 0, 370 },
    { 0.0166667, 0.0166667 },
    { 45, 10 },
    { -33.87, 151.21 },
    { 89.9, 45 },
    { -89.9, 200 },
    { 89.87, -179.99 },
    { -89.87, 0.01 },
    { 12.34, -0.001 },
    { 60.25, 24.75 },
    { -0.125, 179.875 },
    { 37.5, -122.3 },
    { -45.0, 359.9 },
    { 71.3, -156.8 },
};

TEST(Geoid, MatchesGeoidEvalCubicAndBilinear)
{
    for (bool cubic : { true, false }) {
        SCOPED_TRACE(cubic ? "cubic" : "bilinear");
        const std::vector<double> want = geoidEval(ORACLE_POINTS, cubic);
        // This has to be an ASSERT, because want[k] is indexed below for each oracle point and a
        // failed run leaves the vector short.
        ASSERT_EQ(want.size(), ORACLE_POINTS.size()) << "GeoidEval (geographiclib-tools) must be installed";
        for (bool cached : { false, true }) {
            SCOPED_TRACE(cached ? "cached" : "from file");
            geo::Geoid g("egm96-15", DATA, cubic, cached, WORLD);
            ASSERT_TRUE(g.good());
            for (size_t k = 0; k < ORACLE_POINTS.size(); ++k) {
                const auto& p = ORACLE_POINTS[k];
                SCOPED_TRACE(::testing::Message() << p.first << " " << p.second);
                // GeoidEval prints 0.1 mm; same grid and same formulas, so 1 mm is ample.
                EXPECT_NEAR(g.geoid(p.first, p.second), want[k], 1e-3);
            }
        }
    }
}

TEST(Geoid, LongitudeWrapPolesAndHeights)
{
    geo::Geoid g("egm96-15", DATA, true, false, WORLD);
    ASSERT_TRUE(g.good());
    const double n10 = g.geoid(47.3, 10);
    // 370 and -350 both reduce to exactly 10, so the results can be compared for equality up to
    // rounding.
    EXPECT_DOUBLE_EQ(g.geoid(47.3, 370), n10);
    EXPECT_DOUBLE_EQ(g.geoid(47.3, -350), n10);
    EXPECT_DOUBLE_EQ(g.geoid(-12.1, 180), g.geoid(-12.1, -180));
    // At the poles the cubic stencil reads mirrored rows; the value does not
    // depend on the longitude there.
    for (double lat : { 90.0, -90.0 }) {
        const double a = g.geoid(lat, 0), b = g.geoid(lat, 97.3), c = g.geoid(lat, -151);
        EXPECT_TRUE(std::isfinite(a));
        EXPECT_NEAR(a, b, 1e-9);
        EXPECT_NEAR(a, c, 1e-9);
    }
    const double N = g.geoid(52.1, 4.3);
    EXPECT_NEAR(
        g.orthometricToEllipsoidHeight(52.1, 4.3, 100) - g.elliposidToOrthometricHeight(52.1, 4.3, 100),
        2 * N, 1e-9);
    // The difference above, (100 + N) - (100 - N) = 2N, cannot by itself tell how N is shared
    // between the two conversions. This line pins the orthometric to ellipsoid direction to adding
    // N.
    EXPECT_NEAR(g.orthometricToEllipsoidHeight(52.1, 4.3, 100), 100 + N, 1e-9);
}

TEST(Geoid, OutOfRangeCoordinatesGiveMissingValue)
{
    geo::Geoid g("egm96-15", DATA, false, false, WORLD);
    ASSERT_TRUE(g.good());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(isMissing(g.geoid(91, 0)));
    EXPECT_TRUE(isMissing(g.geoid(-90.5, 0)));
    EXPECT_TRUE(isMissing(g.geoid(NAN, 0)));
    EXPECT_TRUE(isMissing(g.geoid(0, NAN)));
    EXPECT_TRUE(isMissing(g.geoid(0, INFINITY)));
    // Bad coordinates are answered silently and leave the object usable, unlike a failed read,
    // which prints a message.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(g.good());
}

// A tiny valid grid: 4 columns (0, 90, 180, 270) by 3 rows (90, 0, -90).
const std::vector<uint16_t> TINY = { 100, 100, 100, 100, 10, 20, 30, 40, 200, 200, 200, 200 };
// A height is offset + scale * raw, so raw 10 stands for -1 + 0.5 * 10 = 4 m and raw 200 for 99 m.
// The blank line and the Description comment check that the header parser steps over both.
const std::string TINY_HEADER = "P5\n# Offset -1\n# Scale 0.5\n\n# Description tiny test grid\n4 3\n65535\n";

TEST(Geoid, BilinearOnSmallGrid)
{
    TempDir tmp;
    // The model name picks the file to open, while the grid dimensions come from its header, which
    // is why a 4 by 3 raster can stand in under this name.
    tmp.write("egm96-5.pgm", pgm(TINY_HEADER, TINY));
    geo::Geoid g("egm96-5", tmp.path(), false, false, WORLD);
    ASSERT_TRUE(g.good());
    struct Case {
        double lat, lon, want;
    };
    // Longitude 315 lies halfway between the last column (40) and the first (10), giving 25 across
    // the wrap. At 45, 45 the top row gives 100 and the equator (10 + 20) / 2 = 15, so the raw
    // mean is 57.5 and the height 27.75.
    const Case cases[] = {
        { 0, 0, -1 + 0.5 * 10 },
        { 0, 90, -1 + 0.5 * 20 },
        { 0, 270, -1 + 0.5 * 40 },
        { 0, -90, -1 + 0.5 * 40 },
        { 0, 315, -1 + 0.5 * 25 },
        { 90, 45, -1 + 0.5 * 100 },
        { -90, 200, -1 + 0.5 * 200 },
        { 45, 45, -1 + 0.5 * (0.5 * 100 + 0.5 * 15) },
        { -45, 135, -1 + 0.5 * (0.5 * 25 + 0.5 * 200) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.lat << " " << c.lon);
        EXPECT_NEAR(g.geoid(c.lat, c.lon), c.want, 1e-12);
    }
}

TEST(Geoid, ReadFailureAfterLoadIsReportedNotThrown)
{
    TempDir tmp;
    const std::string path = tmp.write("egm96-5.pgm", pgm(TINY_HEADER, TINY));
    geo::Geoid g("egm96-5", tmp.path(), false, false, WORLD);
    ASSERT_TRUE(g.good());
    // Loads the cell spanning latitudes 0 to 90 and longitudes 0 to 90. The point 20, 30 used
    // later lies in it too, with weight 20/90 = 2/9 on the polar row and 1/3 on the column at 90.
    const double first = g.geoid(10, 10);
    // Cut the raster away under the open file: only the memo of the last cell
    // can still answer, every other cell needs a read that fails.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(TINY_HEADER.size())), 0);
    testing::internal::CaptureStderr();
    // Same cell as the first evaluation: answered from the memo, nothing is read.
    EXPECT_NEAR(g.geoid(20, 30), -1 + 0.5 * (2.0 / 9 * 100 + 7.0 / 9 * (10 * 2 / 3.0 + 20 / 3.0)), 1e-12);
    EXPECT_NEAR(g.geoid(10, 10), first, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(g.good());
    testing::internal::CaptureStderr();
    double v = 0;
    // This point needs the rows at 0 and -90 and the columns at 180 and 270, a different cell, so
    // the memo cannot help.
    EXPECT_NO_THROW(v = g.geoid(-10, 200));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(isMissing(v));
    EXPECT_EQ(err.rfind("Geoid::geoid: Error reading : ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    // Without a cache the failed read also clears good().
    EXPECT_FALSE(g.good());
}

TEST(Geoid, CachedAreaMatchesFileAndRefusesOutside)
{
    geo::Geoid plain("egm96-15", DATA, true, false, WORLD);
    // West is 350 and east is 15, so the area runs eastwards through longitude 0. The test
    // longitude -10 is its western edge.
    geo::Geoid cached("egm96-15", DATA, true, true, geo::Geoid::Area { 40, 350, 50, 15 });
    ASSERT_TRUE(plain.good());
    ASSERT_TRUE(cached.good());
    for (double lat : { 40.0, 43.21, 50.0 })
        for (double lon : { -10.0, 0.0, 3.3, 14.99 }) {
            SCOPED_TRACE(::testing::Message() << lat << " " << lon);
            EXPECT_DOUBLE_EQ(cached.geoid(lat, lon), plain.geoid(lat, lon));
        }
    testing::internal::CaptureStderr();
    EXPECT_TRUE(isMissing(cached.geoid(-30, 100)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Geoid::geoid: Error reading : ", 0), 0u) << err;
    EXPECT_TRUE(cached.good()); // the cache still answers inside its area
    EXPECT_DOUBLE_EQ(cached.geoid(45, 5), plain.geoid(45, 5));
}

TEST(Geoid, CacheOfAGridOfSeveralGigabytes)
{
    // A header whose raster makes a file of 12.9 GB (a sparse file here, so
    // unwritten nodes read 0): column indices plus the width leave the range of
    // int. A small cached area across longitude 0 sits at the end of the
    // columns and wraps to their start.
    const int64_t W = 2147483646, H = 3;
    // W is 2^31 - 2, even as the header check demands, and still fits an int, whereas adding the
    // width to a column index does not. H = 3 puts the rows at 90, 0 and -90.
    const std::string header
        = "P5\n# Offset -100\n# Scale 0.01\n" + std::to_string(W) + " " + std::to_string(H) + "\n65535\n";
    TempDir tmp;
    const std::string path = tmp.write("egm2008-1.pgm", header);
    // Here truncate extends the file to its full length, so that the length check passes without
    // writing 12.9 GB.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(header.size() + 2 * W * H)), 0);
    // Known raw values on the columns around longitude 0 of all three rows.
    auto raw = [&](int64_t ix, int64_t iy) { return static_cast<uint16_t>(1000 + 7 * iy + (ix + 4) % W); };
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        for (int64_t iy = 0; iy < H; ++iy)
            for (int64_t ix = -4; ix <= 4; ++ix) {
                // Negative offsets land at the end of the row. In row 0, column W - 4 holds 1000,
                // column W - 1 holds 1003, column 0 holds 1004 and column 4 holds 1008, so the
                // values rise evenly across the seam.
                const int64_t col = (ix + W) % W;
                f.seekp(static_cast<std::streamoff>(header.size() + 2 * (iy * W + col)));
                const uint16_t v = raw(col, iy);
                const char b[2] = { static_cast<char>(v >> 8), static_cast<char>(v & 0xff) };
                f.write(b, 2);
            }
        ASSERT_TRUE(f.good());
    }
    const double lonres = W / 360.0;
    for (bool cubic : { false, true }) {
        SCOPED_TRACE(cubic);
        geo::Geoid plain("egm2008-1", tmp.path(), cubic, false, WORLD);
        // One degree is about 6 million columns, so 1e-6 degree is roughly six columns either side
        // of longitude 0. The points below stay within three columns, which leaves written nodes
        // around them for the wider cubic stencil.
        geo::Geoid cached("egm2008-1", tmp.path(), cubic, true, geo::Geoid::Area { -10, -1e-6, 10, 1e-6 });
        ASSERT_TRUE(plain.good());
        ASSERT_TRUE(cached.good());
        for (double lon : { -2.1 / lonres, -0.5 / lonres, 0.0, 0.25 / lonres, 1.9 / lonres }) {
            SCOPED_TRACE(lon);
            const double n = plain.geoid(0.4, lon);
            EXPECT_DOUBLE_EQ(cached.geoid(0.4, lon), n);
            if (!cubic) {
                // Bilinear between the written nodes of rows 0 (north pole) and 1 (equator).
                const double fx = lon * lonres - std::floor(lon * lonres);
                // For -2.1 columns the floor is -3, which wraps to column W - 3, and fx is 0.9.
                const int64_t ix = (static_cast<int64_t>(std::floor(lon * lonres)) + W) % W;
                // Rows run from north to south, so latitude 0.4 is -0.0044 rows from the equator.
                // Its floor is -1, giving fy of about 0.9956: close to the lower row, the equator.
                const double fy = -0.4 * (H - 1) / 180.0 - std::floor(-0.4 * (H - 1) / 180.0);
                auto v = [&](int64_t dx, int64_t iy) { return static_cast<double>(raw((ix + dx) % W, iy)); };
                const double top = (1 - fx) * v(0, 0) + fx * v(1, 0),
                             bottom = (1 - fx) * v(0, 1) + fx * v(1, 1);
                EXPECT_NEAR(n, -100 + 0.01 * ((1 - fy) * top + fy * bottom), 1e-9); // far below a micrometre
            }
        }
    }
}

TEST(Geoid, HeaderErrorsAreReported)
{
    const std::string SIZE_OK = "# Offset -108\n# Scale 0.003\n";
    // Some headers break more than one rule, and the expected message then fixes the order of the
    // checks. The 4321 x 2161 case also has far too few values, yet the odd width is what must be
    // reported.
    struct Case {
        const char* name;
        std::string header;
        size_t values; // raster values written after the header
        std::string message;
    };
    const Case cases[] = {
        { "not P5", "P2\n" + SIZE_OK + "4 3\n65535\n", 12, "File not in PGM format : " },
        { "bad offset", "P5\n# Offset abc\n# Scale 0.003\n4 3\n65535\n", 12, "Error reading offset : " },
        { "bad scale", "P5\n# Offset -108\n# Scale x\n4 3\n65535\n", 12, "Error reading scale : " },
        { "bad size", "P5\n" + SIZE_OK + "4 x\n65535\n", 12, "Error reading raster size : " },
        { "bad maxval", "P5\n" + SIZE_OK + "4 3\nzz\n", 12, "Error reading raster maxval : " },
        { "wrong maxval", "P5\n" + SIZE_OK + "4 3\n255\n", 12, "Incorrect value of maxval : " },
        { "no offset", "P5\n# Scale 0.003\n4 3\n65535\n", 12, "Offset not set : " },
        { "no scale", "P5\n# Offset -108\n4 3\n65535\n", 12, "Scale not set : " },
        { "negative scale", "P5\n# Offset -108\n# Scale -0.003\n4 3\n65535\n", 12,
            "Scale must be positive : " },
        { "too small", "P5\n" + SIZE_OK + "1 3\n65535\n", 3, "Raster size too small  : " },
        { "odd width", "P5\n" + SIZE_OK + "4321 2161\n65535\n", 12, "Raster width is odd : " },
        { "even height", "P5\n" + SIZE_OK + "4320 2160\n65535\n", 12, "Raster height is even  : " },
        // 4320 x 2161 passes the size checks; the short raster is caught last.
        { "short raster", "P5\n" + SIZE_OK + "4320 2161\n65535\n", 12, "File has the wrong length : " },
        { "long raster", "P5\n" + SIZE_OK + "4 3\n65535\n", 13, "File has the wrong length : " },
        { "size line missing", "P5\n" + SIZE_OK, 0, "Error reading raster maxval : " },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string path
            = tmp.write("egm2008-1.pgm", pgm(c.header, std::vector<uint16_t>(c.values, 7)));
        testing::internal::CaptureStderr();
        geo::Geoid g("egm2008-1", tmp.path(), true, false, WORLD);
        // The whole captured text is compared, so a second message after the first would fail the
        // test as well.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Geoid::load: " + c.message + path + "\n");
        EXPECT_FALSE(g.good());
        EXPECT_TRUE(isMissing(g.geoid(0, 0)));
        // The marker has to come back unchanged. Adding or subtracting the height 10 would set the
        // quiet bit of this NaN and alter the pattern that isMissing looks for.
        EXPECT_TRUE(isMissing(g.elliposidToOrthometricHeight(0, 0, 10)));
    }
}

TEST(Geoid, UnknownModelAndMissingFile)
{
    TempDir tmp;
    testing::internal::CaptureStderr();
    geo::Geoid unknown("egm08-5", tmp.path(), true, false, WORLD);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Geoid:: not supported model: egm08-5\n");
    EXPECT_FALSE(unknown.good());
    EXPECT_TRUE(isMissing(unknown.geoid(10, 10)));

    testing::internal::CaptureStderr();
    // This name is a supported one, so loading gets as far as opening the file, and the message
    // carries the path instead of the model name.
    geo::Geoid missing("egm2008-5", tmp.path(), true, true, WORLD);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Geoid::load: File open failded : " + tmp.path() + "/egm2008-5.pgm\n");
    EXPECT_FALSE(missing.good());
    EXPECT_TRUE(isMissing(missing.geoid(10, 10)));
}

TEST(Geoid, InvalidCacheAreaIsRefused)
{
    // The first area has its south edge north of its north edge. For longitudes the reversed order
    // is legal and means a wrap through 0, so only latitudes are tested that way.
    const geo::Geoid::Area bad[] = { { 50, 0, 40, 10 }, { NAN, 0, 10, 10 }, { 0, 0, 10, INFINITY } };
    for (const auto& a : bad) {
        SCOPED_TRACE(a.lat0);
        testing::internal::CaptureStderr();
        geo::Geoid g("egm96-15", DATA, true, true, a);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Geoid::load: invalid cache area : " + DATA + "/egm96-15.pgm\n");
        EXPECT_FALSE(g.good());
    }
}

TEST(Geoid, HelpersInterpolateLinearly)
{
    EXPECT_DOUBLE_EQ(geo::lerp(2, 6, 0.25), 3);
    EXPECT_DOUBLE_EQ(geo::lerp(2, 6, 1), 6);
    // a and d along x at the bottom, b and c along x at the top
    EXPECT_DOUBLE_EQ(geo::blerp(1, 3, 7, 5, 0, 0), 1);
    // The four values go round the cell: a at (0,0), b at (0,1), c at (1,1), d at (1,0). Swapping
    // c and d would exchange the two right-hand corners, and the centre value of 4 below would not
    // reveal it.
    EXPECT_DOUBLE_EQ(geo::blerp(1, 3, 7, 5, 1, 0), 5);
    EXPECT_DOUBLE_EQ(geo::blerp(1, 3, 7, 5, 0, 1), 3);
    EXPECT_DOUBLE_EQ(geo::blerp(1, 3, 7, 5, 1, 1), 7);
    EXPECT_DOUBLE_EQ(geo::blerp(1, 3, 7, 5, 0.5, 0.5), 4);
}

// ---------------------------------------------------------------------------

TEST(EGM96, AgreesWithPgmGridAtNodes)
{
    geo::EGM96 e;
    ASSERT_TRUE(e.load(DATA + "/WW15MGH.DAC"));
    ASSERT_TRUE(e.good());
    geo::Geoid g("egm96-15", DATA, false, false, WORLD);
    ASSERT_TRUE(g.good());
    // Same EGM96 grid in both files: centimetres here (0.5 cm rounding) and
    // 3 mm steps in the PGM file (1.5 mm rounding), so nodes agree within 6.5 mm.
    int checked = 0;
    // Samples 81 rows by 39 columns, 3159 nodes, including both poles. The count check after the
    // loop guards against a loop that silently does nothing.
    for (int r = 0; r <= 720; r += 9)
        for (int c = 0; c < 1440; c += 37) {
            const double lat = 90 - 0.25 * r, lon = 0.25 * c;
            SCOPED_TRACE(::testing::Message() << lat << " " << lon);
            EXPECT_NEAR(e.msl(lat, lon), g.geoid(lat, lon), 0.0065);
            ++checked;
        }
    EXPECT_GT(checked, 3000);
    // Between nodes both interpolate bilinearly on the same 0.25 degree cells.
    EXPECT_NEAR(e.geoid(45.1, 10.1), g.geoid(45.1, 10.1), 0.0065);
    EXPECT_NEAR(e.msl(-90, 17), g.geoid(-90, 17), 0.0065);
    // 359.9 falls between the last column at 359.75 and the first at 0, so this interpolates
    // across the wrap.
    EXPECT_NEAR(e.msl(10, 359.9), g.geoid(10, 359.9), 0.0065);
    EXPECT_DOUBLE_EQ(e.msl(10, -0.1), e.msl(10, 359.9));
    EXPECT_NEAR(e.msl(10, 720.3), e.msl(10, 0.3), 1e-9);
    EXPECT_NEAR(e.orthometricToEllipsoidHeight(10, 20, 5) - e.elliposidToOrthometricHeight(10, 20, 5),
        2 * e.msl(10, 20), 1e-12);
}

TEST(EGM96, BadInputIsReported)
{
    geo::EGM96 e;
    ASSERT_TRUE(e.load(DATA + "/WW15MGH.DAC"));
    // NAN is a float constant. Without the cast the braced list would mix float and double, and
    // its element type could not be deduced.
    for (double lat : { 90.01, -91.0, static_cast<double>(NAN) }) {
        SCOPED_TRACE(lat);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(isMissing(e.msl(lat, 0)));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("EGM96::msl: invalid latitude ", 0), 0u) << err;
    }
    testing::internal::CaptureStderr();
    EXPECT_TRUE(isMissing(e.msl(0, NAN)));
    // Only the presence of a message is required for a NaN longitude, not its wording.
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");

    TempDir tmp;
    // The failure to open is printed on stdout, unlike the other messages tested here, so this
    // capture must be of stdout.
    testing::internal::CaptureStdout();
    geo::EGM96 none;
    EXPECT_FALSE(none.load(tmp.file("absent.dac")));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "EGM96::load: File open failded : " + tmp.file("absent.dac") + "\n");
    EXPECT_FALSE(none.good());

    // A short file keeps what was read and says how much.
    // 300, -200 and half a value
    const std::string shortFile = tmp.write("short.dac", std::string("\x01\x2c\xff\x38\x00", 5));
    geo::EGM96 part;
    testing::internal::CaptureStderr();
    // Loading succeeds with just two complete values: 01 2c is 300 and ff 38 is -200 in two's
    // complement. The odd fifth byte is not counted.
    EXPECT_TRUE(part.load(shortFile));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "EGM96::load: not enough data - 2\n");
    EXPECT_TRUE(part.good());
    // Values are centimetres, so 300 reads as 3 m. Both points are exact nodes, the first two of
    // the northernmost row.
    EXPECT_DOUBLE_EQ(part.msl(90, 0), 3.0);
    EXPECT_DOUBLE_EQ(part.msl(90, 0.25), -2.0);
}

TEST(EGM96, NormalizeReducesAroundCentre)
{
    struct Case {
        double a, b, want;
    };
    // The second argument is the centre of a half-open range, from b - pi up to but not including
    // b + pi. Hence pi around 0 becomes -pi, while 13 loses two full turns and becomes about
    // 0.434.
    const Case cases[] = {
        { 0, 0, 0 },
        { M_PI, 0, -M_PI },
        { -M_PI, 0, -M_PI },
        { 3 * M_PI / 2, 0, -M_PI / 2 },
        { 7, M_PI, 7 - 2 * M_PI },
        { -0.5, M_PI, 2 * M_PI - 0.5 },
        { 13, 0, 13 - 4 * M_PI },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " " << c.b);
        EXPECT_NEAR(geo::EGM96::normalize(c.a, c.b), c.want, 1e-12);
    }
}

TEST(EGM96DeathTest, EvaluatingUnloadedGridIsAProgrammingError)
{
    // The threadsafe style starts the test binary afresh for the dying child instead of only
    // forking the running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    geo::EGM96 e;
    // An EGM96 without a grid aborts on an assertion, whereas a Geoid that failed to load returns
    // the missing value. Callers of EGM96 therefore have to load successfully before asking for a
    // height.
    EXPECT_DEATH(e.msl(0, 0), "Assertion failed: m_data, file .*geoid.cpp");
}

} // namespace
