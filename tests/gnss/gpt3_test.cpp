#include "gnss/gpt3.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double D2R = PI / 180;
const std::string GRID = std::string(KERLON_SOURCE_DIR) + "/data/gpt3_5.grd";

using kerlon::test::TempDir;

std::vector<std::string> gridLines()
{
    std::ifstream in(GRID);
    std::vector<std::string> lines;
    std::string s;
    while (std::getline(in, s))
        lines.push_back(s);
    return lines;
}

void writeLines(const std::string& path, const std::vector<std::string>& lines)
{
    std::ofstream out(path);
    for (const auto& l : lines)
        out << l << "\n";
}

// Independent evaluation of the 5 degree model, written from the published
// GPT3 formulas (gpt3_5_fast of TU Wien: 1-based cell indices, numpy, grid in
// double precision). The seasonal angle is 2*pi*doy/365.25 with the day of
// year given. Reads "lat lon h" (radians, metres) per line and prints
// p T dT Tm e ah aw la undu Gn_h Ge_h Gn_w Ge_w.
const char* ORACLE = R"PY(
import sys, math
import numpy as np
g = np.loadtxt(sys.argv[1], skiprows=1)
doy = float(sys.argv[2]); it = int(sys.argv[3])
res = 5.0; npod = 36; nlon = 72
if it:
    cf = sf = ch = sh = 0.0
else:
    cf = math.cos(doy/365.25*2*math.pi); sf = math.sin(doy/365.25*2*math.pi)
    ch = math.cos(doy/365.25*4*math.pi); sh = math.sin(doy/365.25*4*math.pi)
def harm(row, col):
    a = g[row, col:col+5]
    return a[0] + a[1]*cf + a[2]*sf + a[3]*ch + a[4]*sh
def cell(row, h):
    undu = g[row, 22]; Hs = g[row, 23]
    redh = h - undu - Hs
    T0 = harm(row, 7); p0 = harm(row, 2); Q = harm(row, 12)/1000; dT = harm(row, 17)/1000
    la = harm(row, 34); Tm = harm(row, 39)
    Tv = T0*(1 + 0.6077*Q)
    c = 9.80665*28.965e-3/(8.3143*Tv)
    p = p0*math.exp(-c*redh)/100
    T = T0 + dT*redh - 273.15
    e0 = Q*p0/(0.622 + 0.378*Q)/100
    e = e0*(100*p/p0)**(la + 1)
    return [p, T, dT*1000, Tm, e, harm(row, 24)/1000, harm(row, 29)/1000, la, undu,
            harm(row, 44)/1e5, harm(row, 49)/1e5, harm(row, 54)/1e5, harm(row, 59)/1e5]
for line in sys.stdin:
    lat, lon, h = map(float, line.split())
    ppod = (-lat + math.pi/2)*180/math.pi
    plon = lon*180/math.pi
    if plon < 0: plon += 360
    ipod = math.floor(ppod/res + 1); ilon = math.floor(plon/res + 1)
    diffpod = (ppod - (ipod*res - res/2))/res
    difflon = (plon - (ilon*res - res/2))/res
    if ipod == npod + 1: ipod = npod
    if ilon == nlon + 1: ilon = 1
    if ilon == 0: ilon = nlon
    i1 = (ipod - 1)*nlon + ilon - 1
    if ppod <= res/2 or ppod >= 180 - res/2:
        out = cell(i1, h)
    else:
        ipod1 = ipod + int(np.sign(diffpod)); ilon1 = ilon + int(np.sign(difflon))
        if ilon1 == nlon + 1: ilon1 = 1
        if ilon1 == 0: ilon1 = nlon
        v1 = cell(i1, h); v2 = cell((ipod1 - 1)*nlon + ilon - 1, h)
        v3 = cell((ipod - 1)*nlon + ilon1 - 1, h); v4 = cell((ipod1 - 1)*nlon + ilon1 - 1, h)
        dp = abs(diffpod); dl = abs(difflon)
        out = [(1 - dl)*((1 - dp)*a + dp*b) + dl*((1 - dp)*c + dp*d) for a, b, c, d in zip(v1, v2, v3, v4)]
    print(" ".join("%.17g" % x for x in out))
)PY";

struct Site {
    double lat, lon, h; // radians, metres
};

std::vector<std::vector<double>> oracle(const std::vector<Site>& sites, double doy, bool it)
{
    TempDir tmp;
    const std::string script = tmp.write("gpt3.py", ORACLE), input = tmp.file("sites.txt");
    {
        std::ofstream in(input);
        in.precision(17);
        for (const auto& s : sites)
            in << s.lat << " " << s.lon << " " << s.h << "\n";
    }
    const std::string cmd = "/usr/bin/python3 '" + script + "' '" + GRID + "' " + std::to_string(doy) + " "
        + (it ? "1" : "0") + " < '" + input + "'";
    std::vector<std::vector<double>> rows;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return rows;
    char buf[1024];
    while (std::fgets(buf, sizeof buf, pipe)) {
        std::istringstream is(buf);
        std::vector<double> v;
        double x;
        while (is >> x)
            v.push_back(x);
        rows.push_back(v);
    }
    pclose(pipe);
    return rows;
}

class Gpt3Grid : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        grid = new pnt_list_t<gpt3_grid_t>();
        loaded = readGPT3(GRID.c_str(), grid, 1);
    }
    static void TearDownTestSuite()
    {
        delete grid;
        grid = nullptr;
    }
    static pnt_list_t<gpt3_grid_t>* grid;
    static bool loaded;
};
pnt_list_t<gpt3_grid_t>* Gpt3Grid::grid = nullptr;
bool Gpt3Grid::loaded = false;

TEST_F(Gpt3Grid, RealGridLoads)
{
    ASSERT_TRUE(loaded);
    ASSERT_EQ(grid->size, 2592);
    // First line of the file: cell at 87.5 N, 2.5 E, scaled on loading.
    const gpt3_grid_t& c = grid->items[0];
    EXPECT_FLOAT_EQ(c.p[0], 101421);
    EXPECT_FLOAT_EQ(c.T[0], 259.2f);
    EXPECT_FLOAT_EQ(c.Q[0], 1.64e-3f);
    EXPECT_FLOAT_EQ(c.dT[0], 1.5e-3f);
    EXPECT_FLOAT_EQ(c.undu, 19.36f);
    EXPECT_FLOAT_EQ(c.ah[0], 1.18309e-3f);
    EXPECT_FLOAT_EQ(c.aw[4], 0.00470e-3f);
    EXPECT_FLOAT_EQ(c.la[0], 1.6650f);
    EXPECT_FLOAT_EQ(c.Tm[0], 255.1f);
    EXPECT_FLOAT_EQ(c.Gn_h[0], -7.14e-5f);
    EXPECT_FLOAT_EQ(c.Ge_w[4], 0.09e-5f);
}

TEST_F(Gpt3Grid, MatchesPublishedFormulasAtSites)
{
    ASSERT_TRUE(loaded);
    const std::vector<Site> sites = {
        { PI / 2, 0, 0 }, // north pole
        { -PI / 2, 1.0, 2800 }, // south pole
        { 89.9 * D2R, 2.6 * D2R, 10 }, // single cell near the pole
        { 87.0 * D2R, 40 * D2R, 100 }, // bilinear next to the polar row
        { -87.6 * D2R, -100 * D2R, 2500 }, // southern polar cap, bilinear
        { 47.5 * D2R, 12.5 * D2R, 600 }, // a cell centre
        { 0, 0, 0 }, // equator at longitude 0
        { 0.1 * D2R, 0.1 * D2R, 5 }, // between the columns at 2.5 and 357.5
        { 12 * D2R, -0.1 * D2R, 30 }, // just west of longitude 0
        { -33.87 * D2R, 151.21 * D2R, 40 }, // southern hemisphere
        { -45 * D2R, -70 * D2R, 900 }, // southern hemisphere, western longitude
        { 65 * D2R, 179.9 * D2R, 15 }, // antimeridian, east side
        { 65 * D2R, -179.9 * D2R, 15 }, // antimeridian, west side
        { -17 * D2R, 180.1 * D2R, 3 }, // beyond 180 given as positive
        { 30 * D2R, 2 * PI, 200 }, // longitude 2 pi
        { 30 * D2R, -2 * PI, 200 }, // longitude -2 pi
        { 27.99 * D2R, 86.93 * D2R, 5300 }, // high site
        { 31.5 * D2R, 35.5 * D2R, -400 }, // below sea level
        { 52.5 * D2R, -1.0 * D2R, 70 }, // close to a row centre
        { -72.5 * D2R, 357.5 * D2R - 2 * PI, 0 }, // cell centre with negative longitude
    };
    std::vector<double> lat, lon, h;
    for (const auto& s : sites) {
        lat.push_back(s.lat);
        lon.push_back(s.lon);
        h.push_back(s.h);
    }
    // MJD 59332.25 is 2021-04-28 06:00, day of year 118.25.
    for (bool it : { false, true }) {
        SCOPED_TRACE(it ? "mean values" : "seasonal");
        const auto want = oracle(sites, 118.25, it);
        ASSERT_EQ(want.size(), sites.size()) << "/usr/bin/python3 with numpy is needed";
        std::vector<gpt3_output_t> out(sites.size());
        std::vector<gpt3_output_compact_t> compact(sites.size());
        ASSERT_TRUE(gpt3(59332.25, lat.data(), lon.data(), h.data(), sites.size(), it, grid, 5, out.data()));
        ASSERT_TRUE(
            gpt3(59332.25, lat.data(), lon.data(), h.data(), sites.size(), it, grid, 5, compact.data()));
        for (size_t k = 0; k < sites.size(); ++k) {
            SCOPED_TRACE(::testing::Message()
                << "site " << k << " " << sites[k].lat / D2R << " " << sites[k].lon / D2R);
            const auto& w = want[k];
            ASSERT_EQ(w.size(), 13u);
            const gpt3_output_t& o = out[k];
            // The grid is held in 32-bit floats (relative rounding 6e-8): a few
            // 1e-5 of a K or hPa, 1e-10 in the dimensionless coefficients.
            EXPECT_NEAR(o.p, w[0], 1e-4);
            EXPECT_NEAR(o.T, w[1], 1e-4);
            EXPECT_NEAR(o.dT, w[2], 1e-4);
            EXPECT_NEAR(o.Tm, w[3], 1e-4);
            EXPECT_NEAR(o.e, w[4], 1e-5);
            EXPECT_NEAR(o.ah, w[5], 1e-10);
            EXPECT_NEAR(o.aw, w[6], 1e-10);
            EXPECT_NEAR(o.la, w[7], 1e-6);
            EXPECT_NEAR(o.undu, w[8], 1e-5);
            EXPECT_NEAR(o.Gn_h, w[9], 1e-11);
            EXPECT_NEAR(o.Ge_h, w[10], 1e-11);
            EXPECT_NEAR(o.Gn_w, w[11], 1e-11);
            EXPECT_NEAR(o.Ge_w, w[12], 1e-11);
            EXPECT_EQ(compact[k].p, o.p);
            EXPECT_EQ(compact[k].T, o.T);
            EXPECT_EQ(compact[k].Tm, o.Tm);
            EXPECT_EQ(compact[k].e, o.e);
            EXPECT_EQ(compact[k].la, o.la);
        }
    }
}

TEST_F(Gpt3Grid, CellCentrePoleAndWrapRules)
{
    ASSERT_TRUE(loaded);
    auto one = [&](double latDeg, double lonRad, double h, bool it, double mjd = 58000) {
        gpt3_output_t o;
        const double lat = latDeg * D2R;
        EXPECT_TRUE(gpt3(mjd, &lat, &lonRad, &h, 1, it, grid, 5, &o));
        return o;
    };
    // At a cell centre and at the grid height, the mean values are the cell's a0.
    const gpt3_grid_t& c = grid->items[8 * 72 + 2]; // 47.5 N, 12.5 E
    const gpt3_output_t centre = one(47.5, 12.5 * D2R, c.undu + c.Hs, true);
    // (the site height and the centre in radians carry float and rounding
    // errors of a few 1e-6)
    EXPECT_NEAR(centre.p, c.p[0] / 100.0, 1e-5);
    EXPECT_NEAR(centre.T, c.T[0] - 273.15, 1e-5);
    EXPECT_NEAR(centre.Tm, c.Tm[0], 1e-5);
    EXPECT_NEAR(centre.la, c.la[0], 1e-7);
    EXPECT_NEAR(centre.ah, c.ah[0], 1e-10);

    // Within half a cell of the pole a single cell is used: anywhere in it
    // gives that cell's values.
    const gpt3_output_t cap = one(89.9, 2.6 * D2R, 100, false);
    const gpt3_output_t cell = one(87.5, 2.5 * D2R, 100, false);
    EXPECT_DOUBLE_EQ(cap.p, cell.p);
    EXPECT_DOUBLE_EQ(cap.e, cell.e);
    // 87.0 is interpolated between the rows at 87.5 and 82.5.
    EXPECT_NE(one(87.0, 2.5 * D2R, 100, false).p, cell.p);

    // -0.1 degree is 359.9 degrees.
    const gpt3_output_t west = one(20, -0.1 * D2R, 50, false);
    const gpt3_output_t east = one(20, 359.9 * D2R, 50, false);
    EXPECT_NEAR(west.p, east.p, 1e-9);
    EXPECT_NEAR(west.Gn_w, east.Gn_w, 1e-15);

    // Mean values do not depend on the epoch.
    EXPECT_EQ(one(-33, 1.0, 10, true, 51544).T, one(-33, 1.0, 10, true, 60000.7).T);
    EXPECT_NE(one(-33, 1.0, 10, false, 51544).T, one(-33, 1.0, 10, false, 51544 + 182).T);
}

TEST_F(Gpt3Grid, ListFormsAndRefusedSites)
{
    ASSERT_TRUE(loaded);
    const double lat[3] = { 0.3, NAN, 2.0 }, lon[3] = { 1.0, 0.5, 0.1 }, h[3] = { 100, 100, 100 };
    std::unique_ptr<pnt_list_t<gpt3_output_t>> full(gpt3(59000, lat, lon, h, 3, false, grid, 5));
    std::unique_ptr<pnt_list_t<gpt3_output_compact_t>> compact(
        gpt3compact(59000, lat, lon, h, 3, false, grid, 5));
    ASSERT_EQ(full->size, 3);
    ASSERT_EQ(compact->size, 3);
    gpt3_output_t direct;
    gpt3(59000, lat, lon, h, 1, false, grid, 5, &direct);
    EXPECT_EQ(full->items[0].p, direct.p);
    EXPECT_EQ(full->items[0].Ge_w, direct.Ge_w);
    EXPECT_EQ(compact->items[0].e, direct.e);
    // A NaN latitude and one beyond the pole address no cell.
    for (int k : { 1, 2 }) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(std::isnan(full->items[k].p));
        EXPECT_TRUE(std::isnan(full->items[k].undu));
        EXPECT_TRUE(std::isnan(compact->items[k].la));
    }
    const double badLon = 7.0, okLat = 0.2, okH = 0;
    gpt3_output_compact_t o;
    EXPECT_TRUE(gpt3(59000, &okLat, &badLon, &okH, 1, false, grid, 5, &o));
    EXPECT_TRUE(std::isnan(o.p));
    // nstat 0 computes nothing.
    EXPECT_TRUE(gpt3(59000, nullptr, nullptr, nullptr, 0, false, grid, 5, &o));
}

TEST_F(Gpt3Grid, WrongResolutionIsRefused)
{
    ASSERT_TRUE(loaded);
    const double lat = 0.5, lon = 0.5, h = 0;
    gpt3_output_t o;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(gpt3(59000, &lat, &lon, &h, 1, false, grid, 1, &o));
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(), "gpt3:: grid of 2592 cells does not fit the resolution 1\n");
    EXPECT_TRUE(std::isnan(o.p) && std::isnan(o.Ge_w));
    pnt_list_t<gpt3_grid_t> empty;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(gpt3(59000, &lat, &lon, &h, 1, false, &empty, 5, &o));
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(std::isnan(o.T));
}

TEST(Gpt3Read, DamagedFilesAreRefusedAndKeepThePreviousGrid)
{
    const std::vector<std::string> lines = gridLines();
    ASSERT_EQ(lines.size(), 2593u);
    TempDir tmp;
    struct Case {
        const char* name;
        std::vector<std::string> content;
        int headerLines;
        std::string message; // after the path
    };
    std::vector<std::string> truncated(lines.begin(), lines.begin() + 1001);
    std::vector<std::string> noHeader(lines.begin() + 1, lines.end());
    std::vector<std::string> badNumber = lines;
    badNumber[500].replace(badNumber[500].find("  "), 2, " x");
    std::vector<std::string> shortLine = lines;
    shortLine[700] = shortLine[700].substr(0, shortLine[700].size() / 2);
    std::vector<std::string> swapped = lines;
    std::swap(swapped[100], swapped[101]);
    std::vector<std::string> missingMiddle = lines;
    missingMiddle.erase(missingMiddle.begin() + 1500);
    missingMiddle.push_back(lines.back());
    const Case cases[] = {
        { "truncated", truncated, 1, " : 1000 grid lines, a 5 or 1 degree grid has 2592 or 64800\n" },
        { "header missing", noHeader, 1, " : 2591 grid lines, a 5 or 1 degree grid has 2592 or 64800\n" },
        { "bad number", badNumber, 1, " : bad grid line 501\n" },
        { "short line", shortLine, 1, " : bad grid line 701\n" },
        { "swapped lines", swapped, 1, " : bad grid line 101 (cell 82.5 142.5, expected 82.5 137.5)\n" },
        { "line missing", missingMiddle, 1,
            " : bad grid line 1501 (cell -12.5 -57.5, expected -12.5 297.5)\n" },
        { "empty", {}, 1, " the file is empty??\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp.file(std::string(c.name) + ".grd");
        writeLines(path, c.content);
        pnt_list_t<gpt3_grid_t> grid(3);
        gpt3_grid_t* before = grid.items;
        grid.items[0].p[0] = 42;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(readGPT3(path.c_str(), &grid, c.headerLines));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), path + c.message);
        EXPECT_EQ(grid.size, 3);
        EXPECT_EQ(grid.items, before);
        EXPECT_EQ(grid.items[0].p[0], 42);
        // the model then reports the grid unusable
        const double lat = 0.1, lon = 0.1, h = 0;
        gpt3_output_compact_t o;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(gpt3(59000, &lat, &lon, &h, 1, false, &grid, 5, &o));
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(std::isnan(o.p));
    }

    testing::internal::CaptureStderr();
    std::unique_ptr<pnt_list_t<gpt3_grid_t>> none(readGPT3(tmp.file("absent.grd").c_str(), 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), tmp.file("absent.grd") + "  : file open error\n");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->size, 0);
    EXPECT_EQ(none->items, nullptr);

    // A well-formed copy with CRLF line ends and a trailing blank line loads.
    const std::string crlf = tmp.file("crlf.grd");
    {
        std::ofstream out(crlf);
        for (const auto& l : lines)
            out << l << "\r\n";
        out << "\r\n";
    }
    std::unique_ptr<pnt_list_t<gpt3_grid_t>> ok(readGPT3(crlf.c_str(), 1));
    EXPECT_EQ(ok->size, 2592);
}

} // namespace
