// Conversions of the solver base: observation epochs and correction epochs to
// solver form, the integrity budget, and the IODE selection of ephemerides.
#include "engine/pppRTKbase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/fixtures.h"
#include "engine/interpolator.h"
#include "gnss/orbit.h"

using pnt::_gps_blob;
using pnt::_ssr_blob;
using pnt::v2::GridBasedInterpolator;
using pnt::v2::PPPRTKBase;

namespace {

// Stands both for a missing measurement and for an unusable latitude in the tables below.
const double NaN = std::nan("");

// One observation row as fed to convert. The phases carry the opposite sign to the solver's: l1 =
// -12.34549 is expected back as +12.34549, and l2 = -9.5 as +9.5.
struct Obs {
    int prn;
    double c1, l1, p2, l2; // m, cycles (accumulated-Doppler sign)
};

// Builds a raw epoch row by row, in the order given and without any filtering, so that bad PRNs,
// short ranges, NaN and duplicates reach convert as they are.
std::unique_ptr<_gps_data> epoch(int week, double tow, const std::vector<Obs>& obs)
{
    auto d = std::make_unique<_gps_data>();
    PPPRTKBase::clearEpoch(*d);
    d->week = week;
    d->tow = tow;
    for (const auto& o : obs) {
        gnss_obs_t& e = d->obs.next();
        std::memset(e.reserved, 0, sizeof e.reserved);
        e.prn = o.prn;
        e.sat = prn2sat(o.prn);
        e.sig[0].P = o.c1;
        e.sig[0].L = o.l1;
        e.sig[1].P = o.p2;
        e.sig[1].L = o.l2;
        e.sig[0].cn0 = e.sig[1].cn0 = 45;
    }
    return d;
}

// Grid values with a gentle slope, never 0.
double stecOf(int prn, int id)
{
    // The modulo term makes the slope uneven, yet the value still rises with id, so each grid of a
    // satellite has its own value and a mixed-up grid shows. PRN 3, grid 5: 1.5 + 0.3 + 0.1 + 0 =
    // 1.9; grid 1: 1.5 + 0.3 + 0.02 + 0.006 = 1.826.
    return 1.5 + 0.1 * prn + 0.02 * id + 0.003 * ((id * 7) % 5);
}

double zwdOf(int id)
{
    // Runs from 0.121 at grid 1 to 0.152 at grid 32, again with one value per grid.
    return 0.12 + 0.001 * id;
}

} // namespace

// Checks which rows survive, how phases are negated, rounded and scaled, and where they land:
// measurements go to slot PRN - 1, while the prn list is packed in input order.
TEST(PPPRTKBaseConvert, ObservationEpoch)
{
    auto base = std::make_unique<PPPRTKBase>();
    // The two values lie on either side of 12.3455, so rounding to three decimals must split them
    // into 12.345 and 12.346. Plain truncation would give 12.345 for both.
    const double L1 = 12.34549, L1b = 12.34551;
    // Twelve rows, of which three survive: PRN 7, 12 and 1. Each rejected row breaks one rule, so
    // a check that is dropped from convert shows up as an extra satellite.
    auto d = epoch(2155, 345600.5,
        {
            { 7, 21000000.0, -L1, 21000003.0, -9.5 }, // kept
            { 3, 999.9, 1.0, 22000000.0, 2.0 }, // C1 below 1000 m
            { 12, 23000000.0, -L1b, 23000004.0, -7.25 }, // kept
            { 0, 20000000.0, 1.0, 20000000.0, 2.0 }, // PRN 0
            { 33, 20000000.0, 1.0, 20000000.0, 2.0 }, // PRN 33
            { 4, NaN, 1.0, 20000000.0, 2.0 }, // any NaN
            { 5, 20000000.0, NaN, 20000000.0, 2.0 }, { 6, 20000000.0, 1.0, NaN, 2.0 },
            { 8, 20000000.0, 1.0, 20000000.0, NaN }, { 9, 20000000.0, 1.0, 999.0, 2.0 }, // P2 below 1000 m
            { 1, 24000000.0, 2.0625, 24000001.0, -2.06249 }, // kept
            { 7, 25000000.0, 1.0, 25000000.0, 1.0 }, // PRN 7 again: the first entry stays
        });

    // The expected phases are in cycles even for the rows that ask for metres; the checks scale
    // them afterwards.
    struct Case {
        bool toMetres;
        int mode;
        double l1prn7, l1prn12, l1prn1, l2prn1; // expected, cycles
    };
    // Modes 0 and 7 leave the phase unrounded; 1 and 2 round to 0.001 cycle and differ only on a
    // tie. PRN 1 gives such a tie: 2.0625 is 33/16, exact in binary, so -2.0625 becomes -2.063 in
    // mode 1 but -2.062 in mode 2.
    const std::vector<Case> cases = {
        { false, 0, L1, L1b, -2.0625, 2.06249 },
        { false, 1, 12.345, 12.346, -2.063, 2.062 }, // halves away from zero
        { false, 2, 12.345, 12.346, -2.062, 2.062 }, // -2.0625 lies just above -2.063 + 0.0005
        { true, 2, 12.345, 12.346, -2.062, 2.062 },
        { true, 7, L1, L1b, -2.0625, 2.06249 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.toMetres) + " mode " + std::to_string(c.mode));
        _gps_blob b = pnt::makeGpsBlob();
        // P1 gets a different value in each slot, so a write to it or a shift between slots would
        // be noticed.
        for (int i = 0; i < MAXSAT; ++i)
            b.P1[i] = 100.0 + i;
        b.C1[20] = 5; // overwritten with NaN
        base->convert(*d, b, c.toMetres, c.mode);
        EXPECT_EQ(b.week, 2155.0);
        EXPECT_EQ(b.tow, 345600.5);
        // An assertion, since the prn entries read next mean nothing if the count is wrong.
        ASSERT_EQ(b.nsv, 3);
        EXPECT_EQ(b.prn[0], 7);
        EXPECT_EQ(b.prn[1], 12);
        EXPECT_EQ(b.prn[2], 1);
        // Metres per cycle, or 1 when the output stays in cycles. Multiplying the rounded cycles
        // by it also fixes the order of work: rounding comes first, then scaling.
        const double w1 = c.toMetres ? cycle2meterL1(1) : 1, w2 = c.toMetres ? cycle2meterL2(1) : 1;
        EXPECT_EQ(b.C1[6], 21000000.0);
        EXPECT_EQ(b.P2[6], 21000003.0);
        EXPECT_NEAR(b.L1[6], c.l1prn7 * w1, 1e-9);
        EXPECT_NEAR(b.L1[11], c.l1prn12 * w1, 1e-9);
        EXPECT_NEAR(b.L1[0], c.l1prn1 * w1, 1e-9);
        EXPECT_NEAR(b.L2[0], c.l2prn1 * w2, 1e-9);
        EXPECT_NEAR(b.L2[6], 9.5 * w2, 1e-9);
        // The P1 check stands before the skip so that it covers the kept satellites too. In the
        // other slots all four values must be NaN, even where only one input was bad: a satellite
        // is rejected as a whole.
        for (int s = 0; s < MAXSAT; ++s) {
            EXPECT_EQ(b.P1[s], 100.0 + s) << "P1 is left as found";
            if (s == 0 || s == 6 || s == 11) continue;
            EXPECT_TRUE(
                std::isnan(b.C1[s]) && std::isnan(b.P2[s]) && std::isnan(b.L1[s]) && std::isnan(b.L2[s]))
                << "slot " << s;
        }
    }
    // The by-value form: a fresh record, P1 missing.
    const _gps_blob v = base->convert(*d, true, 2);
    EXPECT_EQ(v.nsv, 3);
    EXPECT_TRUE(std::isnan(v.P1[6]));
    // Mode 2 rounds 12.34549 to 12.345 cycles before the change to metres.
    EXPECT_NEAR(v.L1[6], cycle2meterL1(12.345), 1e-9);
}

// Checks how the mode character picks the source of STEC and zenith delay: one grid, an
// interpolation over grids the interpolator chooses, or one over the list in m_gridList. Orbit,
// clock and phase bias must not depend on that choice, except that a satellite without STEC loses
// them.
TEST(PPPRTKBaseConvert, CorrectionEpochModes)
{
    auto base = std::make_unique<PPPRTKBase>();
    auto d = kerlon::test::correctionEpoch(86400);
    // The troposphere is stored by position, with grid id at index id - 1.
    for (int id = 1; id <= 32; ++id)
        d->trop[id - 1] = { 2.3, zwdOf(id) };
    // PRN 3: every grid; PRN 40: not GPS; PRN 7: grid 5 only.
    for (int prn : { 3, 40, 7 }) {
        tarvo_ssr_t& s = d->ssr.next();
        s.prn = prn;
        s.sat = prn2sat(prn);
        s.iode = 40 + prn;
        s.radial = 0.1 * prn;
        s.along = 0.2 * prn;
        s.cross = 0.3 * prn;
        s.c0 = -0.5 * prn;
        s.nsig = 3;
        // The third number of each entry is the phase bias in metres. The first entry must end up
        // as the L1 bias and the second as the L2 bias; the third holds values of its own, so it
        // would show if it replaced either.
        s.sig[0] = { 0, 1.1, 0.19 };
        s.sig[1] = { 11, 2.2, -0.24 };
        s.sig[2] = { 2, 3.3, 0.5 };
        if (prn == 7) {
            // With grid 5 as its only grid, this satellite has a STEC in mode '5' alone; the other
            // single grids and the interpolations in the table must give NaN.
            s.ngrid = 1;
            s.grid[0] = { 5, stecOf(prn, 5) };
        } else {
            s.ngrid = 32;
            // The grids are stored backwards: the first entry is grid 32, the last grid 1. A
            // lookup by position instead of by grid id would return the wrong STEC.
            for (int id = 1; id <= 32; ++id)
                s.grid[id - 1] = { 33 - id, stecOf(prn, 33 - id) };
        }
    }

    const double lat = 36.3, lon = 127.4;
    double stec3[32], zwd[32];
    // The interpolator takes plain arrays with grid id at index id - 1, so the reversed order
    // above is undone here.
    for (int id = 1; id <= 32; ++id) {
        stec3[id - 1] = stecOf(3, id);
        zwd[id - 1] = zwdOf(id);
    }
    auto ref = std::make_unique<GridBasedInterpolator>();
    // Without a list the interpolator chooses the grids itself; the call with a list and its
    // length 5 is confined to those grids.
    const double autoStec = ref->interpolate(lat, lon, stec3);
    const double autoZwd = ref->interpolate(lat, lon, zwd);
    const std::vector<int> list = { 13, 14, 19, 20, 8 };
    const double listStec = ref->interpolate(lat, lon, stec3, list.data(), 5);
    const double listZwd = ref->interpolate(lat, lon, zwd, list.data(), 5);
    // If the position could not be interpolated, the expected values below would be worthless, so
    // the test stops here.
    ASSERT_FALSE(std::isnan(autoStec));

    struct Case {
        char mode;
        bool withList;
        double stec3, zwd; // expected for PRN 3 and the troposphere
        bool prn7kept; // PRN 7's STEC is a number (grid 5 only)
    };
    // Modes '1' to '9' name the grid directly and letters go on from 10, in either case: 'a' is
    // 10, 'c' is 12, 'w' is 10 + 22 = 32. 'x' and '0' interpolate freely, and 'X' does so even
    // when a list is set. 'Z' uses the list, but falls back to free interpolation when it is
    // empty.
    const std::vector<Case> cases = {
        { '5', false, stecOf(3, 5), zwdOf(5), true },
        { '1', false, stecOf(3, 1), zwdOf(1), false },
        { '9', false, stecOf(3, 9), zwdOf(9), false },
        { 'a', false, stecOf(3, 10), zwdOf(10), false },
        { 'c', false, stecOf(3, 12), zwdOf(12), false },
        { 'C', false, stecOf(3, 12), zwdOf(12), false },
        { 'w', false, stecOf(3, 32), zwdOf(32), false },
        { 'W', false, stecOf(3, 32), zwdOf(32), false },
        { 'x', false, autoStec, autoZwd, false },
        { '0', false, autoStec, autoZwd, false },
        { 'Z', false, autoStec, autoZwd, false },
        { 'Z', true, listStec, listZwd, false },
        { 'z', true, listStec, listZwd, false },
        { 'X', true, autoStec, autoZwd, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("mode ") + c.mode + (c.withList ? " with list" : ""));
        // The list is a member that outlives the call, so it is set for each case; otherwise one
        // case's list would carry over to the next.
        base->m_gridList = c.withList ? list : std::vector<int>();
        _ssr_blob b = pnt::makeSsrBlob();
        testing::internal::CaptureStderr();
        base->convert(*d, lat, lon, b, c.mode);
        const std::string err = testing::internal::GetCapturedStderr();
        // PRN 40 must be reported in each mode. The text is searched for, not compared whole, so
        // further messages do not fail the test.
        EXPECT_NE(err.find("PPPRTKSolver::convert :: not valid PRN 40\n"), std::string::npos);
        EXPECT_EQ(b.epoch, 86400);
        EXPECT_NEAR(b.stec[2], c.stec3, 1e-12);
        EXPECT_NEAR(b.zwd, c.zwd, 1e-12);
        EXPECT_EQ(b.iode[2], 43.0);
        EXPECT_EQ(b.radial[2], 0.1 * 3);
        EXPECT_EQ(b.along[2], 0.2 * 3);
        EXPECT_EQ(b.cross[2], 0.3 * 3);
        EXPECT_EQ(b.clock[2], -1.5);
        EXPECT_NEAR(b.phaseBiasL1[2], meter2cycleL1(0.19), 1e-15);
        EXPECT_NEAR(b.phaseBiasL2[2], meter2cycleL2(-0.24), 1e-15);
        // Checks the bias against the L1 wavelength itself, about 0.1903 m, giving about 0.9985
        // cycle. The check through meter2cycleL1 alone would not notice a mistake inside that
        // function.
        EXPECT_NEAR(b.phaseBiasL1[2], 0.19 / (299792458.0 / 1575.42e6), 1e-12);
        // PRN 7: a NaN STEC keeps only the IODE.
        EXPECT_EQ(b.iode[6], 47.0);
        if (c.prn7kept) {
            EXPECT_EQ(b.stec[6], stecOf(7, 5));
            EXPECT_EQ(b.radial[6], 0.1 * 7);
        } else {
            EXPECT_TRUE(std::isnan(b.stec[6]));
            // These inputs were all present for PRN 7, so the NaN here comes from the missing STEC
            // and not from missing data.
            for (const double* a : { b.radial, b.along, b.cross, b.clock, b.phaseBiasL1, b.phaseBiasL2 })
                EXPECT_TRUE(std::isnan(a[6]));
        }
        for (int s = 0; s < MAXSAT; ++s) {
            if (s == 2 || s == 6) continue;
            EXPECT_TRUE(std::isnan(b.iode[s]) && std::isnan(b.stec[s]) && std::isnan(b.radial[s])) << s;
        }
    }

    // By value; a record without satellites gives NaN everywhere but zwd.
    base->m_gridList.clear();
    auto none = kerlon::test::correctionEpoch(90);
    for (int id = 1; id <= 32; ++id)
        none->trop[id - 1] = { 2.3, zwdOf(id) };
    const _ssr_blob v = base->convert(*none, lat, lon, '0');
    EXPECT_EQ(v.epoch, 90);
    EXPECT_NEAR(v.zwd, autoZwd, 1e-12);
    for (int s = 0; s < MAXSAT; ++s)
        EXPECT_TRUE(std::isnan(v.clock[s]));
}

// The budget of a satellite is a sum of squares plus a sum of biases, taken from the block of the
// network that covers the position. Choosing the network and finding its place in the block are
// separate steps, and the cases test both.
TEST(PPPRTKBaseConvert, IntegrityBudget)
{
    auto base = std::make_unique<PPPRTKBase>();
    // Block satellites: PRN 4, 40 (skipped), 9. Network at block place p has
    // quality indicators of 0.1 (p + 1) and biases of 0.01 (p + 1).
    auto block = [](const std::vector<int>& nets) {
        auto d = kerlon::test::correctionEpoch(100);
        tarvo_integrity_t& q = d->integrity;
        q.nnets = static_cast<int>(nets.size());
        for (size_t p = 0; p < nets.size(); ++p) {
            q.nets[p] = static_cast<uint8_t>(nets[p]);
            q.trop[p] = { 0.05 * (p + 1), 0.005 * (p + 1) };
        }
        // PRN 40 sits in the middle on purpose: PRN 9 must still read index 2 of the satellite
        // arrays, not index 1, after the skip.
        const int sats[3] = { 4, 40, 9 };
        q.nsats = 3;
        for (int i = 0; i < 3; ++i) {
            q.sats[i] = sats[i];
            q.ura[i] = { 0.2 + 0.1 * i, 0.02 * (i + 1) };
            // Indexed by network place first, then by satellite. The quality differs in both
            // directions, so swapped indices give another sum.
            for (size_t p = 0; p < nets.size(); ++p)
                q.iono[p][i] = { 0.1 * (p + 1) + 0.01 * i, 0.01 * (p + 1) };
        }
        return d;
    };
    double el[32];
    // Elevations in degrees, from 10 for PRN 1 to 72 for PRN 32, one per slot.
    for (int s = 0; s < 32; ++s)
        el[s] = 10 + 2 * s;
    // Recomputes the budget from the block; a negative place means that every slot must be NaN.
    // For PRN 9 at place 1, elevation 26: 0.003 * 0.192 + 0.4² + 0.22² + 0.1² = 0.219, and the
    // bias is 0.06 + 0.02 + 0.01 = 0.09. No root is taken, so sigma holds a variance.
    auto expectBudget = [&](const _tarvo_data& d, int place, const double* sigma, const double* bias) {
        const tarvo_integrity_t& q = d.integrity;
        for (int s = 0; s < 32; ++s) {
            // Slot 3 is PRN 4 at block index 0 and slot 8 is PRN 9 at index 2; the remaining slots
            // have no entry.
            const int i = s == 3 ? 0 : (s == 8 ? 2 : -1);
            if (i < 0 || place < 0) {
                EXPECT_TRUE(std::isnan(sigma[s]) && std::isnan(bias[s])) << s;
                continue;
            }
            const double sn = std::sin(el[s] * M_PI / 180);
            const double u = q.ura[i].ura_quality_indicator, io = q.iono[place][i].iono_quality_indicator,
                         t = q.trop[place].trop_quality_indicator;
            EXPECT_NEAR(sigma[s], 0.003 * sn * sn + u * u + io * io + t * t, 1e-15) << s;
            EXPECT_NEAR(
                bias[s], q.ura[i].ura_bias + q.iono[place][i].iono_bias + q.trop[place].trop_bias, 1e-15)
                << s;
        }
    };
    struct Case {
        const char* name;
        std::vector<int> nets;
        double lat, lon;
        int place; // expected block place of the network; -1: no budget
        const char* err;
    };
    // A lone network serves both positions, although with seven networks these belong to 2 and 5.
    // With several, the position gives a network number, which is then looked up in nets: in { 5,
    // 2 } network 5 is at place 0. A number not in the block yields NaN without a message, while a
    // NaN position is reported and falls back to network 1.
    const std::vector<Case> cases = {
        { "one network, north", { 3 }, 37, 129, 0, "" },
        { "one network, south", { 3 }, 33, 131, 0, "" },
        { "seven networks (37, 129): network 2", { 1, 2, 3, 4, 5, 6, 7 }, 37, 129, 1, "" },
        { "seven networks (33, 131): network 5", { 1, 2, 3, 4, 5, 6, 7 }, 33, 131, 4, "" },
        { "seven networks (36, 127): network 1", { 1, 2, 3, 4, 5, 6, 7 }, 36, 127, 0, "" },
        { "seven networks (35, 128): network 3", { 1, 2, 3, 4, 5, 6, 7 }, 35, 128, 2, "" },
        { "seven networks (35, 126): network 4", { 1, 2, 3, 4, 5, 6, 7 }, 35, 126, 3, "" },
        { "seven networks (37, 131): network 6", { 1, 2, 3, 4, 5, 6, 7 }, 37, 131, 5, "" },
        { "seven networks (37, 131.5): network 7", { 1, 2, 3, 4, 5, 6, 7 }, 37, 131.5, 6, "" },
        { "networks 2 and 5: (37, 129) is network 2", { 2, 5 }, 37, 129, 0, "" },
        { "networks 2 and 5: (33, 131) is network 5", { 2, 5 }, 33, 131, 1, "" },
        { "networks 2 and 5: (35, 126) lacks network 4", { 2, 5 }, 35, 126, -1, "" },
        { "networks 5 and 2 in block order", { 5, 2 }, 33, 131, 0, "" },
        { "no quality block", {}, 37, 129, -1, "" },
        { "NaN position: network 1", { 1, 2, 3, 4, 5, 6, 7 }, NaN, 129, 0,
            "PPPRTKBase::convert:: can't determine the Network ID for lat=nan, lon=129\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = block(c.nets);
        double sigma[32], bias[32];
        // Filled with 99 so that a slot convert leaves unwritten fails the check instead of
        // passing by chance.
        for (int s = 0; s < 32; ++s)
            sigma[s] = bias[s] = 99;
        testing::internal::CaptureStderr();
        base->convert(c.lat, c.lon, *d, el, sigma, bias);
        // Compared whole, so the cases with an empty text also require that nothing is printed.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        expectBudget(*d, c.place, sigma, bias);
    }
}

// Checks that only ephemerides with the IODE of the correction are copied to the output. The form
// that takes observations also demands an orbit correction and drops the satellites that end up
// without an ephemeris.
TEST(PPPRTKBaseConvert, MatchByIODE)
{
    auto base = std::make_unique<PPPRTKBase>();
    const auto eph = kerlon::test::ephemerisOf;
    _gnss_ephemeris_db in;
    // The helper takes PRN, IODE and toe. IODE 45 occurs twice, 26 hours apart, and both must be
    // kept in input order: match compares the IODE and leaves the choice by time open.
    in[3] = { eph(3, 44, 0), eph(3, 45, 7200), eph(3, 46, 14400), eph(3, 45, 100800) };
    in[5] = { eph(5, 10, 7200) };
    in[8] = { eph(8, 45, 7200) };
    in[9] = { eph(9, 45, 7200) };
    in[12] = { eph(12, 45, 7200) };

    _ssr_blob ssr = pnt::makeSsrBlob();
    ssr.iode[2] = 45.0; // PRN 3
    ssr.radial[2] = 0.1;
    ssr.iode[4] = 11.0; // PRN 5: no such IODE
    ssr.radial[4] = 0.1;
    ssr.radial[7] = 0.1; // PRN 8: no IODE
    ssr.iode[8] = 45.0; // PRN 9: no orbit correction
    ssr.iode[11] = 45.9; // PRN 12: truncated to 45
    ssr.radial[11] = 0.1;
    ssr.iode[19] = 45.0; // PRN 20: no ephemeris
    ssr.radial[19] = 0.1;

    _gnss_ephemeris_db out;
    out[1] = { eph(1, 1, 0) }; // emptied
    base->match(ssr, in, out);
    ASSERT_EQ(out[3].size(), 2u);
    EXPECT_EQ(out[3][0].toe, 7200);
    EXPECT_EQ(out[3][1].toe, 100800);
    EXPECT_TRUE(out[1].empty());
    EXPECT_TRUE(out[5].empty());
    EXPECT_TRUE(out[8].empty());
    EXPECT_EQ(out[9].size(), 1u); // the plain form does not look at the orbit correction
    EXPECT_EQ(out[12].size(), 1u);

    _gps_blob obs = pnt::makeGpsBlob();
    // PRN 30 has neither correction nor ephemeris. The list starts with 20 and has 12 before 3, so
    // the order after the call shows whether it was rebuilt.
    for (int prn : { 20, 12, 9, 8, 5, 3, 30 }) {
        obs.prn[obs.nsv++] = prn;
        obs.C1[prn - 1] = obs.P2[prn - 1] = 2e7;
        obs.L1[prn - 1] = obs.L2[prn - 1] = 1e6;
    }
    // The output of the first call is reused: PRN 9, which the plain form let through, must now be
    // gone for lack of a radial correction.
    base->match(ssr, in, out, obs);
    EXPECT_TRUE(out[9].empty());
    ASSERT_EQ(obs.nsv, 2);
    // The list comes back in ascending PRN order, 3 then 12, not in the order it was filled.
    EXPECT_EQ(obs.prn[0], 3);
    EXPECT_EQ(obs.prn[1], 12);
    // Dropping a satellite from the list is not enough; its slot must be NaN too, because the
    // measurements are reached by PRN as well as through the list.
    for (int prn : { 20, 9, 8, 5, 30 })
        EXPECT_TRUE(std::isnan(obs.C1[prn - 1]) && std::isnan(obs.P2[prn - 1]) && std::isnan(obs.L1[prn - 1])
            && std::isnan(obs.L2[prn - 1]))
            << prn;
    EXPECT_EQ(obs.L2[2], 1e6);

    // The table forms change nothing.
    ndarray<double> tin(2, 26), tout(1, 3);
    // A marker value: both table calls below, with and without observations, must leave it and the
    // satellite count as they are.
    tout[0] = 7;
    base->match(ssr, tin, tout, obs);
    base->match(ssr, tin, tout);
    EXPECT_EQ(tout[0], 7);
    EXPECT_EQ(obs.nsv, 2);
}
