/*
 * Checks satellite directions, the selection of visible satellites from broadcast ephemerides, and
 * the reduction of epochs to the satellites they share. Ephemerides come from a RINEX navigation
 * file read by a small parser here, which feeds the list, array and single-satellite forms of
 * svnav; their results are compared with each other and with positions recomputed from svpeph and
 * svcbeph. The epoch tests need no orbits: they build numbered satellites by hand and check which
 * entries remain, in what order, and that the freed places are marked empty.
 */
#include "gnss/svnav.h"

#include "gnss/frames.h"
#include "gnss/orbit.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr double PI = 3.141592653589793;
constexpr double R2D = 180.0 / PI;

const std::string kNav = std::string(KERLON_SOURCE_DIR) + "/tests/data/orbit/brdc1180.21n";

// Reads one 19-character number that starts at the zero-based column col. A line too short to hold
// the whole field gives 0, so a field at column 22 needs at least 41 characters.
double rinexValue(const std::string& line, size_t col)
{
    if (line.size() < col + 19) return 0.0;
    std::string f = line.substr(col, 19);
    // strtod does not take the Fortran exponent letter: 1.5D-03 must become 1.5E-03, or it would
    // stop at the D and return 1.5.
    for (char& ch : f)
        if (ch == 'D') ch = 'E';
    return std::strtod(f.c_str(), nullptr);
}

// GPS records of a RINEX 2 navigation file (April 2021, week 2155 from the 25th).
std::vector<_gnss_ephemeris> readNav(const std::string& path)
{
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line))
        if (line.find("END OF HEADER") != std::string::npos) break;
    std::vector<_gnss_ephemeris> out;
    std::vector<std::string> r;
    while (std::getline(f, line)) {
        r.push_back(line);
        // A record is eight lines; what is left at the end of the file without filling eight is
        // dropped.
        if (r.size() < 8) continue;
        _gnss_ephemeris e {};
        e.PRN = std::atoi(r[0].substr(0, 2).c_str());
        e.sat = e.PRN - 1;
        e.af0 = rinexValue(r[0], 22);
        e.af1 = rinexValue(r[0], 41);
        e.af2 = rinexValue(r[0], 60);
        e.IODE = static_cast<int>(rinexValue(r[1], 3));
        e.crs = rinexValue(r[1], 22);
        e.deltan = rinexValue(r[1], 41);
        e.M0 = rinexValue(r[1], 60);
        e.cuc = rinexValue(r[2], 3);
        e.e = rinexValue(r[2], 22);
        e.cus = rinexValue(r[2], 41);
        // The file holds the square root of the semi-major axis.
        e.A = rinexValue(r[2], 60) * rinexValue(r[2], 60);
        e.toe = rinexValue(r[3], 3);
        e.cic = rinexValue(r[3], 22);
        e.OMEGA0 = rinexValue(r[3], 41);
        e.cis = rinexValue(r[3], 60);
        e.i0 = rinexValue(r[4], 3);
        e.crc = rinexValue(r[4], 22);
        e.omega = rinexValue(r[4], 41);
        e.OMEGAdot = rinexValue(r[4], 60);
        e.idot = rinexValue(r[5], 3);
        e.week = static_cast<int>(rinexValue(r[5], 41));
        e.svh = static_cast<int>(rinexValue(r[6], 22));
        e.tgd = rinexValue(r[6], 41);
        // Seconds of the week counted from Sunday the 25th: day 28 at 18:00 gives 3 x 86400 +
        // 64800 = 324000. Month and year are not read, so the file must lie in that week.
        const int dd = std::atoi(r[0].substr(9, 3).c_str());
        e.toc = (dd - 25) * 86400.0 + std::atoi(r[0].substr(12, 3).c_str()) * 3600.0
            + std::atoi(r[0].substr(15, 3).c_str()) * 60.0 + std::strtod(r[0].substr(18, 5).c_str(), nullptr);
        out.push_back(e);
        r.clear();
    }
    return out;
}

// A ground receiver (5 S, 50 W) that sees 7 of PRN 1..12 above 10 degrees at kT.
const double kRcv[3] = { 4084290.35, -4867467.70, -552183.96 };
// This is 3000 s after a toe of 324000 s and 4200 s before the 331200 s of PRN 11, so the tests
// cover both sides of toe.
const double kT = 327000.0;

// The flat list of the first ephemeris of each PRN 1..12, in PRN order
// (toe 324000 s, PRN 11 331200 s).
gnss_ephemeris_list_t firstPerPrn()
{
    gnss_ephemeris_list_t l {};
    bool seen[33] = {};
    for (const _gnss_ephemeris& e : readNav(kNav)) {
        if (seen[e.PRN]) continue;
        seen[e.PRN] = true;
        // Stored by PRN, not by arrival. The tests rely on items[PRN - 1], and the first count
        // items have no gap only because the PRNs are exactly 1 to 12.
        l.items[e.PRN - 1] = e;
        ++l.count;
    }
    EXPECT_EQ(l.count, 12);
    return l;
}

TEST(ElevationAzimuth, MatchesCartConvertLocalFrame)
{
    // GeographicLib's CartConvert -l gives east, north, up of the satellites
    // in the receiver's local frame: an independent oracle.
    double llh[3];
    xyz2llh(kRcv, llh, LLH_FERRARI, 20);
    const double sats[][3] = { { -12000e3, -18000e3, 14000e3 }, { 10e6, -20e6, 12e6 }, { -20e6, 5e6, 16e6 },
        { -8e6, -24e6, -2e6 } };
    const kerlon::test::TempDir dir("kerlon_elevaz");
    const std::string in = dir.file("in.txt"), out = dir.file("out.txt");
    {
        // The inner block destroys the stream, which flushes and closes the file before
        // CartConvert opens it.
        std::ofstream f(in);
        f << std::fixed;
        // Nine decimals of a degree are steps of about 1.7e-11 rad, far below the 1e-9 rad
        // tolerance.
        f.precision(9);
        for (const auto& s : sats) {
            double lla[3];
            xyz2llh(s, lla, LLH_FERRARI, 20);
            f << lla[0] * R2D << " " << lla[1] * R2D << " " << lla[2] << "\n";
        }
    }
    char cmd[512];
    std::snprintf(cmd, sizeof cmd, "CartConvert -l %.12f %.12f %.6f -p 9 --input-file %s --output-file %s",
        llh[0] * R2D, llh[1] * R2D, llh[2], in.c_str(), out.c_str());
    // The program must be on the search path; without it the shell returns non-zero and the test
    // fails rather than being skipped.
    ASSERT_EQ(std::system(cmd), 0);
    std::ifstream f(out);
    for (const auto& s : sats) {
        double e, n, u;
        ASSERT_TRUE(static_cast<bool>(f >> e >> n >> u));
        double el, az;
        elevaz(kRcv, s, &el, &az);
        SCOPED_TRACE(testing::Message() << "el " << el * R2D << " az " << az * R2D);
        // The geodetic round trip of the satellites costs well under 1e-4 m
        // at 2e7 m: 1e-10 rad.
        EXPECT_NEAR(el, std::atan2(u, std::hypot(e, n)), 1e-9);
        // East comes first, so azimuth is counted from north towards east: due east is +90 degrees
        // and due west -90.
        EXPECT_NEAR(az, std::atan2(e, n), 1e-9);
    }

    // Straight above the receiver.
    double up[3];
    const double above[3] = { llh[0], llh[1], llh[2] + 20000e3 };
    // Same latitude and longitude, 20000 km higher. Azimuth has no meaning at the zenith, so only
    // elevation is checked.
    llh2xyz(above, up);
    double el, az;
    elevaz(kRcv, up, &el, &az);
    // asin near 1 magnifies the last bit of u / r: 2e-16 becomes 2e-8 rad.
    EXPECT_NEAR(el, PI / 2, 1e-7);
}

TEST(SatelliteList, VisibleSatellitesAtTransmissionTime)
{
    const gnss_ephemeris_list_t ephs = firstPerPrn();
    const int prns[] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
    gnss_svnav_list list;
    list.week = 99;
    list.tow = -1;
    const double mask = 10.0;
    testing::internal::CaptureStderr();
    // The list form takes its mask in degrees, while the single form below takes radians; both
    // return angles in degrees.
    const int n = svnav(kRcv, ephs, mask, prns, 12, kT, list);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_GE(n, 4);
    EXPECT_EQ(list.count, n);
    EXPECT_EQ(list.week, 0);
    EXPECT_EQ(list.tow, kT);
    int below = 0;
    for (int i = 0; i < list.count; ++i) {
        const gnss_svnav_t& s = list.data[i];
        SCOPED_TRACE(s.prn);
        EXPECT_EQ(s.sat, s.prn - 1);
        EXPECT_GE(s.el, mask);
        // NaN marks both delays as not computed by svnav.
        EXPECT_TRUE(std::isnan(s.iono) && std::isnan(s.trop));
        if (i > 0) {
            EXPECT_GT(s.prn, list.data[i - 1].prn); // PRN-list order
        }
        const double pos[3] = { s.x, s.y, s.z };
        double el, az;
        elevaz(kRcv, pos, &el, &az);
        EXPECT_DOUBLE_EQ(s.el, el * R2D);
        EXPECT_DOUBLE_EQ(s.az, az * R2D);
        // The position is the one at t - tau with tau = (range + clk) / c, the
        // light-time passes having converged (sub-millimetre).
        const _gnss_ephemeris* eph = nullptr;
        for (int k = 0; k < ephs.count; ++k)
            if (ephs.items[k].PRN == s.prn) eph = &ephs.items[k];
        ASSERT_NE(eph, nullptr);
        // clk is a length in metres, hence the sum with the range; 2.1e7 m gives about 0.07 s.
        const double tau = (std::hypot(s.x - kRcv[0], s.y - kRcv[1], s.z - kRcv[2]) + s.clk) / gpsconst::C;
        double want[3];
        svpeph(kT - tau, *eph, tau, want);
        EXPECT_NEAR(std::hypot(want[0] - s.x, want[1] - s.y, want[2] - s.z), 0.0, 1e-3);
        EXPECT_NEAR(s.clk, svcbeph(kT - tau, *eph), 1e-3);

        // The single form gives the same satellite.
        double x = 0, y = 0, z = 0, clk = -1, sel, saz;
        EXPECT_EQ(svnav(kRcv, *eph, mask / R2D, kT, &x, &y, &z, &clk, &sel, &saz), 1);
        // Both forms must agree to the last bit, so x, clock and elevation are compared without a
        // tolerance.
        EXPECT_EQ(x, s.x);
        EXPECT_EQ(clk, s.clk);
        EXPECT_EQ(sel, s.el);
    }
    // Satellites below the mask: the single form writes direction and a zero
    // clock, not the position.
    for (int k = 0; k < ephs.count; ++k) {
        double x = -1, y = -1, z = -1, clk = -1, el, az;
        if (svnav(kRcv, ephs.items[k], mask / R2D, kT, &x, &y, &z, &clk, &el, &az) == 1) continue;
        ++below;
        EXPECT_LT(el, mask);
        EXPECT_EQ(clk, 0.0);
        EXPECT_EQ(x, -1.0);
        EXPECT_EQ(z, -1.0);
    }
    // Each ephemeris is either in the list or below the mask; none is lost or counted twice.
    EXPECT_EQ(below + n, ephs.count);
}

TEST(SatelliteList, MaskIsInclusive)
{
    const gnss_ephemeris_list_t ephs = firstPerPrn();
    const int prns[] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
    gnss_svnav_list all;
    // A mask of -90 degrees lets every satellite through, even those below the horizon.
    const int n = svnav(kRcv, ephs, -90.0, prns, 12, kT, all);
    ASSERT_EQ(n, 12);
    // Mask exactly at the lowest satellite's elevation keeps it; a hair above drops it.
    double lowest = 90;
    for (int i = 0; i < all.count; ++i)
        lowest = std::min(lowest, all.data[i].el);
    gnss_svnav_list l;
    EXPECT_EQ(svnav(kRcv, ephs, lowest, prns, 12, kT, l), 12);
    // nextafter gives the smallest double above the lowest elevation, so exactly one satellite
    // falls out.
    EXPECT_EQ(svnav(kRcv, ephs, std::nextafter(lowest, 100.0), prns, 12, kT, l), 11);
    // The same in the array form.
    double sv[131], el[32], az[32];
    int out[32];
    EXPECT_EQ(svnav(kRcv, ephs, lowest, prns, 12, kT, sv, out, el, az), 12);
    EXPECT_EQ(svnav(kRcv, ephs, std::nextafter(lowest, 100.0), prns, 12, kT, sv, out, el, az), 11);
}

TEST(SatelliteList, EphemerisSelectionWindowAndOrder)
{
    const gnss_ephemeris_list_t base = firstPerPrn();
    struct Case {
        const char* name;
        double toeOffset; // toe - t of PRN 5's only ephemeris
        bool selected;
    };
    const Case cases[] = {
        { "toe 2 h 1 s before t", -7201.0, false },
        { "toe 2 h before t", -7200.0, true },
        { "toe 1 h after t", 3600.0, true },
    };
    // Five PRNs, because fewer than four usable ephemerides is an error: with PRN 5 refused, four
    // remain and the call still succeeds.
    const int prns[] = { 1, 2, 3, 5, 6 };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gnss_ephemeris_list_t ephs = base;
        // Index 4 holds PRN 5. An offset of -7201 makes its toe 319799, just outside the window.
        ephs.items[4].toe = kT + c.toeOffset;
        ASSERT_EQ(ephs.items[4].PRN, 5);
        gnss_svnav_list l;
        EXPECT_EQ(svnav(kRcv, ephs, -90.0, prns, 5, kT, l), c.selected ? 5 : 4);
        bool found = false;
        for (int i = 0; i < l.count; ++i)
            found = found || l.data[i].prn == 5;
        EXPECT_EQ(found, c.selected);
    }
    // Two ephemerides of PRN 2: the first qualifying one is used even when a
    // later one is newer. PRNs absent from the PRN list are not computed.
    gnss_ephemeris_list_t two = base;
    _gnss_ephemeris newer = base.items[1];
    // The second toe is 327600, only 600 s from kT against 3000 s for the first, so a choice by
    // age or nearness would take the wrong one.
    newer.toe += 3600.0;
    // A hundredth of a radian along the orbit is some 260 km, enough to tell the two positions
    // apart.
    newer.M0 += 0.01;
    two.items[two.count++] = newer;
    gnss_svnav_list l;
    ASSERT_EQ(svnav(kRcv, two, -90.0, prns, 5, kT, l), 5);
    double x, y, z, clk, el, az;
    svnav(kRcv, base.items[1], -PI, kT, &x, &y, &z, &clk, &el, &az);
    EXPECT_EQ(l.data[1].prn, 2);
    EXPECT_EQ(l.data[1].x, x);
}

TEST(SatelliteList, TooFewEphemerides)
{
    const gnss_ephemeris_list_t ephs = firstPerPrn();
    const int prns[] = { 1, 2, 30, 3 };
    gnss_svnav_list l;
    // Leftovers from an earlier call: a failed call must clear the count and mark all entries
    // empty.
    l.count = 3;
    for (gnss_svnav_t& e : l.data)
        e.prn = e.sat = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(svnav(kRcv, ephs, 0.0, prns, 4, kT, l), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "svnav : numStats(3) < 4\n");
    EXPECT_EQ(l.count, 0);
    for (const gnss_svnav_t& e : l.data)
        EXPECT_TRUE(e.prn == -1 && e.sat == -1);
    double sv[131], el[32], az[32];
    int out[32];
    testing::internal::CaptureStdout();
    EXPECT_EQ(svnav(kRcv, ephs, 0.0, prns, 4, kT, sv, out, el, az), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "svnav : numStats(3) < 4\n");
    // A zero PRN in the list matches no ephemeris even if one carries PRN 0.
    gnss_ephemeris_list_t zero = ephs;
    zero.items[0].PRN = 0;
    const int prns0[] = { 0, 2, 3, 4 };
    testing::internal::CaptureStdout();
    EXPECT_EQ(svnav(kRcv, zero, 0.0, prns0, 4, kT, l), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "svnav : numStats(3) < 4\n");
}

TEST(SatelliteList, ListHoldsAtMost31)
{
    // 32 copies of one high satellite under PRNs 1..32.
    const gnss_ephemeris_list_t base = firstPerPrn();
    gnss_svnav_list probe;
    const int all12[] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
    svnav(kRcv, base, -90.0, all12, 12, kT, probe);
    int best = 0;
    for (int i = 1; i < probe.count; ++i)
        if (probe.data[i].el > probe.data[best].el) best = i;
    ASSERT_GT(probe.data[best].el, 0.0);
    gnss_ephemeris_list_t many {};
    int prns[32];
    for (int p = 1; p <= 32; ++p) {
        _gnss_ephemeris e = base.items[probe.data[best].prn - 1];
        ASSERT_EQ(e.PRN, probe.data[best].prn);
        e.PRN = p;
        many.items[many.count++] = e;
        prns[p - 1] = p;
    }
    gnss_svnav_list l;
    l.week = 5;
    l.tow = 6.0;
    testing::internal::CaptureStderr();
    // The return value counts the 32 visible satellites although the list stores 31. In this case
    // week and tow keep the caller's values and entry 31 stays marked empty.
    EXPECT_EQ(svnav(kRcv, many, 0.0, prns, 32, kT, l), 32);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "svnav:: num. of SV  mismatch\n");
    EXPECT_EQ(l.count, 31);
    EXPECT_EQ(l.data[30].prn, 31);
    EXPECT_EQ(l.data[31].prn, -1);
    EXPECT_EQ(l.week, 5);
    EXPECT_EQ(l.tow, 6.0);

    // The array form has no such limit; PRN 33 lands in the places of PRN 1.
    double sv[131], el[32], az[32];
    int out[32];
    EXPECT_EQ(svnav(kRcv, many, 0.0, prns, 32, kT, sv, out, el, az), 32);
    // Layout of sv: number of satellites, week, time, then four values per PRN place with x first.
    // PRN 32 starts at 3 + 4 x 31 = 127 and ends at 130, hence 131 doubles.
    EXPECT_EQ(sv[0], 32.0);
    EXPECT_EQ(sv[1], 0.0);
    EXPECT_EQ(sv[2], kT);
    for (int p = 1; p <= 32; ++p) {
        EXPECT_EQ(out[p - 1], p);
        EXPECT_EQ(sv[3 + 4 * (p - 1)], l.data[0].x);
        EXPECT_EQ(el[p - 1], l.data[0].el);
    }
    gnss_ephemeris_list_t high = base;
    high.items[0].PRN = 33;
    const int prns33[] = { 33, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
    const int nv = svnav(kRcv, high, -90.0, prns33, 12, kT, sv, out, el, az);
    EXPECT_EQ(nv, 12);
    EXPECT_EQ(out[0], 33);
    EXPECT_EQ(out[12], 0); // unused places stay zero (only 12 listed)
    double x, y, z, clk, e1, a1;
    svnav(kRcv, base.items[0], -PI, kT, &x, &y, &z, &clk, &e1, &a1);
    EXPECT_EQ(sv[3], x);
    EXPECT_EQ(el[0], e1);
    // Place 20 belongs to PRN 21, which is not listed: its position and elevation are NaN, unlike
    // the zero in an unused place of out.
    EXPECT_TRUE(std::isnan(el[20]) && std::isnan(sv[3 + 4 * 20]));
}

// An epoch with satellite states and observations for the given PRNs.
void makeEpoch(_gps_data& d, std::vector<int> states, std::vector<int> observed, int nanP = -1)
{
    // Entries beyond the count must read -1, since statePrns and obsPrns check the unused tail
    // too.
    d.svnav.count = 0;
    for (gnss_svnav_t& e : d.svnav.data)
        e.prn = e.sat = -1;
    for (int prn : states) {
        gnss_svnav_t& s = d.svnav.next();
        s.prn = prn;
        s.sat = prn - 1;
        // x encodes the PRN, so an entry whose fields were moved only in part is noticed.
        s.x = prn * 1000.0;
    }
    d.obs.clear();
    // The default nanP of -1 equals no PRN, so every pseudorange is then a number.
    for (int prn : observed)
        d.obs.entry(prn - 1, prn).sig[0].P = prn == nanP ? GNSS_NAN : 2e7 + prn;
}

std::vector<int> statePrns(const _gps_data& d)
{
    std::vector<int> v;
    for (int i = 0; i < 32; ++i)
        if (i < d.svnav.count) {
            v.push_back(d.svnav.data[i].prn);
            EXPECT_EQ(d.svnav.data[i].x, d.svnav.data[i].prn * 1000.0); // whole entries moved
        } else {
            EXPECT_EQ(d.svnav.data[i].prn, -1);
        }
    return v;
}

std::vector<int> obsPrns(const _gps_data& d)
{
    std::vector<int> v;
    for (int i = 0; i < 32; ++i)
        if (i < d.obs.count) {
            v.push_back(d.obs.data[i].prn);
            EXPECT_EQ(d.obs.data[i].sat, d.obs.data[i].prn - 1);
        } else {
            EXPECT_EQ(d.obs.data[i].prn, -1);
            EXPECT_EQ(d.obs.data[i].sat, -1);
        }
    return v;
}

TEST(CommonEpochs, ReducesEveryEpochToTheCommonSatellites)
{
    static _gps_data epochs[2];
    // Rover: states 3 7 9 12 20, observations 20 3 9 12 7 (NaN L1 on 12).
    makeEpoch(epochs[0], { 3, 7, 9, 12, 20 }, { 20, 3, 9, 12, 7 }, 12);
    // Reference: states 20 12 9 3 1, observations 1 3 9 12 20.
    makeEpoch(epochs[1], { 20, 12, 9, 3, 1 }, { 1, 3, 9, 12, 20 });
    // PRN 12 drops out through the rover's NaN, 7 is missing from the reference and 1 from the
    // rover. That leaves 3, 9 and 20, and each list keeps its own order.
    EXPECT_EQ(common1epoch(epochs, 2), 3);
    EXPECT_EQ(statePrns(epochs[0]), (std::vector<int> { 3, 9, 20 }));
    EXPECT_EQ(obsPrns(epochs[0]), (std::vector<int> { 20, 3, 9 }));
    EXPECT_EQ(statePrns(epochs[1]), (std::vector<int> { 20, 9, 3 }));
    EXPECT_EQ(obsPrns(epochs[1]), (std::vector<int> { 3, 9, 20 }));

    // The address form; nothing in common empties every list.
    makeEpoch(epochs[0], { 3, 7 }, { 3, 7 });
    makeEpoch(epochs[1], { 4, 8 }, { 4, 8 });
    _gps_data* ptrs[2] = { &epochs[0], &epochs[1] };
    EXPECT_EQ(common1epoch(ptrs, 2), 0);
    for (const _gps_data& d : epochs) {
        EXPECT_EQ(d.svnav.count, 0);
        EXPECT_EQ(d.obs.count, 0);
        EXPECT_TRUE(statePrns(d).empty());
    }

    // One epoch: its states against its own pseudoranges.
    makeEpoch(epochs[0], { 1, 2, 3 }, { 1, 2, 3 }, 2);
    EXPECT_EQ(common1epoch(ptrs, 1), 2);
    EXPECT_EQ(statePrns(epochs[0]), (std::vector<int> { 1, 3 }));
}

TEST(CommonEpochsDeathTest, MoreThan255Epochs)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Null pointers are enough, because the limit is checked before any epoch is touched; a crash
    // on one would not print the expected text.
    std::vector<_gps_data*> ptrs(256, nullptr);
    EXPECT_DEATH(common1epoch(ptrs.data(), 256), "Assertion failed: MAXSTA>=n");
}

TEST(CommonList, ObservationsAndStates)
{
    static _gps_data d;
    makeEpoch(d, { 3, 5 }, { 3, 5, 7 }, 5); // no pseudorange test here
    EXPECT_EQ(commonlist(d.obs, d.svnav), 2);
    EXPECT_EQ(statePrns(d), (std::vector<int> { 3, 5 }));
    EXPECT_EQ(obsPrns(d), (std::vector<int> { 3, 5 }));

    // States 9 and 11 have no observation. The two lists need not end in the same order.
    makeEpoch(d, { 9, 3, 5, 11 }, { 5, 3 });
    EXPECT_EQ(commonlist(d.obs, d.svnav), 2);
    EXPECT_EQ(statePrns(d), (std::vector<int> { 3, 5 }));
    EXPECT_EQ(obsPrns(d), (std::vector<int> { 5, 3 }));
}

} // namespace
