// Legacy receiver-data positioning: single-point solutions of epochs built
// from a real RINEX pair against RTKLIB rnx2rtkp, the outlier test against a
// reference (also for a station whose coordinates sum below 0), the
// satellite-count refusals, the MSE line, the ephemeris forms, and the
// single-difference solution with its buffer pairing.
#include "solution_rev1/receiverpos.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gnss/frames.h"
#include "gnss/ionotropo.h"
#include "gnss/orbit.h"
#include "gnss/svnav.h"
#include "legacy/rtklibspp.h"
#include "legacy/spptestdata.h"

using pnt::v1::EvaluationMetric;
using pnt::v1::SingleDifferencePositioning;
using pnt::v1::SinglePointPositioning;
using namespace kerlon::test;

namespace {

constexpr double PI = 3.14159265358979323846;

// An empty receiver epoch: no observations, no satellite states.
_gps_data emptyEpoch(int week, double tow)
{
    _gps_data g {};
    g.week = week;
    g.tow = tow;
    g.obs.clear();
    g.obs.week = week;
    g.obs.tow = tow;
    g.svnav.count = 0;
    for (auto& s : g.svnav.data)
        s.sat = s.prn = -1;
    g.svnav.week = week;
    g.svnav.tow = tow;
    return g;
}

// Saastamoinen slant delay with the standard atmosphere and 70 % humidity,
// mapped by 1 / sin(el): the model of rnx2rtkp's "saas" option.
double saastamoinenSlant(const double* llh, double el)
{
    if (el <= 0) return 0;
    const double h = std::max(llh[2], 0.0);
    const double P = standardatmos(h);
    const double T = 15.0 - 6.5e-3 * h + 273.16;
    const double e = 6.108 * 0.7 * std::exp((17.15 * T - 4684.0) / (T - 38.45));
    const double z = PI / 2 - el;
    const double dry
        = 0.0022768 * P / (1.0 - 0.00266 * std::cos(2 * llh[0]) - 0.00028 * h / 1e3) / std::cos(z);
    const double wet = 0.002277 * (1255.0 / T + 0.05) * e / std::cos(z);
    return dry + wet;
}

constexpr double C = 299792458.0;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double distance(const double* a, const double* b)
{
    const double d[3] = { a[0] - b[0], a[1] - b[1], a[2] - b[2] };
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

// The broadcast ephemeris of a PRN with the toe nearest to tow.
const _gnss_ephemeris* nearestEphemeris(const _gnss_ephemeris_db& db, int prn, double tow)
{
    const _gnss_ephemeris* best = nullptr;
    for (const auto& e : db[prn])
        if (!best || std::fabs(tow - e.toe) < std::fabs(tow - best->toe)) best = &e;
    return best;
}

// A receiver epoch of the RINEX pair as a receiver reports it: C1 and P2 of
// every satellite, and the satellite list with the clock correction (m) and
// the position at transmission (time of week less pseudorange and satellite
// clock over c) in the Earth-fixed frame of reception, the receiver clock
// taken from the reference position at; seen from at, elevation, azimuth,
// Klobuchar ionosphere and Saastamoinen troposphere (or 0 for both without
// delays).
_gps_data receiverEpoch(const RinexEpoch& e, const double* at, bool delays)
{
    const SppData& d = SppData::get();
    _gps_data g = emptyEpoch(e.week, e.tow);
    struct Sv {
        int prn;
        const _gnss_ephemeris* eph;
        double P, dts;
    };
    std::vector<Sv> sv;
    for (int prn : e.prns) {
        gnss_obs_t& o = g.obs.entry(prn - 1, prn);
        o.sig[0].P = e.obs.at("C1")[prn - 1];
        o.sig[1].P = e.obs.at("P2")[prn - 1];
        const _gnss_ephemeris* eph = nearestEphemeris(d.db, prn, e.tow);
        if (eph && std::isfinite(o.sig[0].P))
            sv.push_back({ prn, eph, o.sig[0].P, svcbeph(e.tow - o.sig[0].P / C, *eph) });
    }
    auto place = [&](const Sv& s, double clock, double* pos) {
        svpeph(e.tow - (s.P + s.dts) / C, *s.eph, (s.P + s.dts - clock) / C, pos);
    };
    std::vector<double> prefit;
    for (const Sv& s : sv) {
        double pos[3];
        place(s, 0, pos);
        prefit.push_back(s.P + s.dts - distance(at, pos));
    }
    const double clock = median(prefit);
    double llh[3];
    xyz2llh(at, llh, LLH_FERRARI, 20);
    for (const Sv& v : sv) {
        double rs[3];
        place(v, clock, rs);
        gnss_svnav_t& s = g.svnav.next();
        s.prn = v.prn;
        s.sat = v.prn - 1;
        s.x = rs[0];
        s.y = rs[1];
        s.z = rs[2];
        s.clk = v.dts;
        double el, az;
        elevaz(at, rs, &el, &az);
        s.el = el * 180 / PI;
        s.az = az * 180 / PI;
        s.iono = delays ? klobuchar(llh[0], llh[1], el, az, e.tow, d.iono, d.iono + 4) : 0.0;
        s.trop = delays ? saastamoinenSlant(llh, el) : 0.0;
    }
    return g;
}

double horizontalOffset(const double* pos, const double* ref, double* up = nullptr)
{
    double enu[3];
    xyz2enu(pos, ref, enu);
    if (up) *up = enu[2];
    return std::hypot(enu[0], enu[1]);
}

std::string solveQuietly(SinglePointPositioning& s, const _gps_data* g, int* result)
{
    testing::internal::CaptureStdout();
    *result = s.solve(g);
    return testing::internal::GetCapturedStdout();
}

// The satellite entry of observation k of g.
const gnss_svnav_t& satelliteOf(const _gps_data& g, int k)
{
    for (int i = 0; i < g.svnav.count; ++i)
        if (g.svnav.data[i].sat == g.obs.data[k].sat) return g.svnav.data[i];
    ADD_FAILURE() << "no satellite entry";
    return g.svnav.data[0];
}

// The pseudorange of observation k of g whose corrected pre-fit value
// against ref lies exactly target above the median of the epoch's pre-fit
// values, computed in the solver's order of operations. Observation k must
// end up the largest (target > 0) or the smallest pre-fit value, and the
// count of observations be odd, so that the median is one of the others.
double pseudorangeWithPrefit(const _gps_data& g, int k, const double* ref, double target)
{
    auto prefitOf = [&](int i, double P) {
        const gnss_svnav_t& s = satelliteOf(g, i);
        const double sat[3] = { s.x, s.y, s.z };
        return P + s.clk - s.trop - s.iono - distance(ref, sat);
    };
    std::vector<double> others;
    for (int i = 0; i < g.obs.count; ++i)
        others.push_back(i == k ? (target > 0 ? INFINITY : -INFINITY) : prefitOf(i, g.obs.data[i].sig[0].P));
    EXPECT_EQ(others.size() % 2, 1u);
    const double m = median(others);
    const gnss_svnav_t& s = satelliteOf(g, k);
    const double sat[3] = { s.x, s.y, s.z };
    double P = target + m + distance(ref, sat) - s.clk + s.trop + s.iono;
    auto off = [&](double p) { return prefitOf(k, p) - m; };
    for (int step = 0; step < 256 && off(P) != target; ++step)
        P = std::nextafter(P, off(P) < target ? INFINITY : -INFINITY);
    EXPECT_EQ(off(P), target);
    return P;
}

// Synthetic epochs: a receiver at an integer ECEF place, satellites at
// integer offsets of integer length, so that ranges, corrected pseudoranges
// and pre-fit values are exact.
struct Synthetic {
    double receiver[3];
    _gps_data g;

    Synthetic(const double* rx, double clockOffset)
        : g(emptyEpoch(1316, 518400))
    {
        std::copy(rx, rx + 3, receiver);
        // Directions of integer length (Pythagorean quadruples): 3, 7, 9, 9, 11, 11.
        const int dirs[][4] = { { 1, 2, 2, 3 }, { -2, 3, 6, 7 }, { 1, -4, 8, 9 }, { -4, -4, 7, 9 },
            { 6, 2, 9, 11 }, { -6, 6, -7, 11 } };
        // Clock, troposphere and ionosphere values exact in binary.
        const double clk[] = { 10.5, -3.25, 0, 7.125, -12.5, 1.75 };
        const double trop[] = { 2.25, 3.5, 4.125, 2.5, 6.75, 2.375 };
        const double iono[] = { 3.125, 5.5, 1.25, 8.0, 2.0, 4.5 };
        for (int i = 0; i < 6; ++i) {
            const int prn = 3 * i + 2;
            const double scale = std::floor(2.2e7 / dirs[i][3]);
            gnss_svnav_t& s = g.svnav.next();
            s.prn = prn;
            s.sat = prn - 1;
            s.x = receiver[0] + scale * dirs[i][0];
            s.y = receiver[1] + scale * dirs[i][1];
            s.z = receiver[2] + scale * dirs[i][2];
            s.clk = clk[i];
            s.trop = trop[i];
            s.iono = iono[i];
            gnss_obs_t& o = g.obs.entry(prn - 1, prn);
            o.sig[0].P = scale * dirs[i][3] + clockOffset - clk[i] + trop[i] + iono[i];
            o.sig[1].P = o.sig[0].P;
        }
    }
};

} // namespace

TEST(LegacySinglePoint, ReceiverEpochsAgreeWithRtklib)
{
    const SppData& d = SppData::get();
    const auto brdc = rtklibSingle("brdc", "saas");
    ASSERT_EQ(brdc.size(), d.obs.epochs.size()) << "rnx2rtkp (Debian rtklib) is needed";
    SinglePointPositioning spp(pnt::v1::SMODE_C1);
    double worstH = 0, worstV = 0;
    for (const RinexEpoch& e : d.obs.epochs) {
        const auto& ref = brdc.at(std::lround(e.tow));
        const _gps_data g = receiverEpoch(e, ref.data(), true);
        int ok = 0;
        EXPECT_EQ(solveQuietly(spp, &g, &ok), "");
        ASSERT_EQ(ok, 1);
        double up;
        worstH = std::max(worstH, horizontalOffset(spp.m_position, ref.data(), &up));
        worstV = std::max(worstV, std::fabs(up));
        double lla[3];
        xyz2lla(spp.m_position, lla);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(spp.m_lla[i], lla[i]);
    }
    // Measured: 0.83 m horizontally, 1.65 m vertically, from RTKLIB's
    // elevation-dependent variances (ionosphere and troposphere model
    // errors) against the unweighted solution.
    EXPECT_LT(worstH, 1.0);
    EXPECT_LT(worstV, 2.0);
    // No reference: nothing evaluated.
    EXPECT_EQ(spp.m_metric.m_samples, 0u);
}

TEST(LegacySinglePoint, OutliersAgainstTheReference)
{
    const SppData& d = SppData::get();
    const auto brdc = rtklibSingle("brdc", "saas");
    ASSERT_FALSE(brdc.empty()) << "rnx2rtkp (Debian rtklib) is needed";
    const RinexEpoch& e = d.obs.epochs[40];
    const std::vector<double>& ref = brdc.at(std::lround(e.tow));
    _gps_data clean = receiverEpoch(e, ref.data(), true);
    // An odd count: the median of the pre-fit values is one of them.
    if (clean.obs.count % 2 == 0) --clean.obs.count;
    ASSERT_GE(clean.obs.count, 5);

    // The solution without the corrupted observation.
    _gps_data without = clean;
    without.obs.data[2].sig[0].P = NAN;
    without.obs.data[2].sat = -1;
    SinglePointPositioning base(pnt::v1::SMODE_C1);
    base.setReferencePosition(ref.data());
    int ok = 0;
    solveQuietly(base, &without, &ok);
    ASSERT_EQ(ok, 1);

    struct Case {
        const char* name;
        double prefit; // m, of observation 2
        bool removed;
    };
    const Case cases[] = { { "60 m", 60, true }, { "-60 m", -60, true }, { "exactly 50 m", 50, false },
        { "exactly -50 m", -50, false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _gps_data g = clean;
        g.obs.data[2].sig[0].P = pseudorangeWithPrefit(g, 2, ref.data(), c.prefit);
        SinglePointPositioning spp(pnt::v1::SMODE_C1);
        spp.setReferencePosition(ref.data());
        ASSERT_EQ(spp.solve(&g), 1);
        const double shift = std::sqrt(std::pow(spp.m_position[0] - base.m_position[0], 2)
            + std::pow(spp.m_position[1] - base.m_position[1], 2)
            + std::pow(spp.m_position[2] - base.m_position[2], 2));
        if (c.removed)
            EXPECT_LT(shift, 1e-6);
        else
            EXPECT_GT(shift, 1.0);
        EXPECT_EQ(spp.m_metric.m_samples, 1u);
    }
}

TEST(LegacySinglePoint, StationWithNegativeCoordinateSum)
{
    // Near Santiago de Chile: x + y + z is about -6.6e6 m, so a reference
    // test on the sum would never run there.
    const double rx[3] = { 1823000, -5010000, -3453000 };
    ASSERT_LT(rx[0] + rx[1] + rx[2], 0);
    struct Case {
        const char* name;
        double error; // m added to observation 3: its pre-fit value
        bool removed;
    };
    const Case cases[] = { { "clean", 0, false }, { "60 m", 60, true }, { "-60 m", -60, true },
        { "exactly 50 m", 50, false }, { "exactly -50 m", -50, false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A receiver clock of 25 km (83 us) does not count as an error.
        Synthetic s(rx, 25000.0);
        s.g.obs.data[3].sig[0].P += c.error;
        SinglePointPositioning spp(pnt::v1::SMODE_C1);
        spp.setReferencePosition(rx);
        ASSERT_EQ(spp.solve(&s.g), 1);
        const double off = std::sqrt(std::pow(spp.m_position[0] - rx[0], 2)
            + std::pow(spp.m_position[1] - rx[1], 2) + std::pow(spp.m_position[2] - rx[2], 2));
        if (c.error == 0 || c.removed)
            EXPECT_LT(off, 1e-3);
        else
            EXPECT_GT(off, 1.0);
        EXPECT_EQ(spp.m_metric.m_samples, 1u);

        // Without a reference every observation is used and nothing evaluated.
        SinglePointPositioning free(pnt::v1::SMODE_C1);
        ASSERT_EQ(free.solve(&s.g), 1);
        if (c.error != 0) {
            EXPECT_GT(std::fabs(free.m_position[0] - rx[0]) + std::fabs(free.m_position[1] - rx[1])
                    + std::fabs(free.m_position[2] - rx[2]),
                1.0);
        }
        EXPECT_EQ(free.m_metric.m_samples, 0u);
    }
}

TEST(LegacySinglePoint, ReferenceRule)
{
    const double rx[3] = { 1823000, -5010000, -3453000 };
    // A reference is set when some coordinate is a number other than 0: then
    // the outlier test runs and the solution is evaluated.
    struct Case {
        const char* name;
        double ref[3];
        int result;
        bool removed; // the 60 m observation
        uint64_t samples;
        const char* line;
    };
    const Case cases[] = {
        { "all zero", { 0, 0, 0 }, 1, false, 0, "" },
        { "NaN and zeros", { NAN, 0, 0 }, 1, false, 0, "" },
        { "the station", { rx[0], rx[1], rx[2] }, 1, true, 1, "" },
        { "NaN and the station's y, z", { NAN, rx[1], rx[2] }, 0, false, 0,
            "SinglePointPositioning::solve : numStats<4 (0)( after removing outliers)\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Synthetic s(rx, 0.0);
        s.g.obs.data[0].sig[0].P += 60;
        SinglePointPositioning spp(pnt::v1::SMODE_C1);
        spp.setReferencePosition(vec3_t<double> { c.ref[0], c.ref[1], c.ref[2] });
        int ok = -1;
        EXPECT_EQ(solveQuietly(spp, &s.g, &ok), c.line);
        EXPECT_EQ(ok, c.result);
        EXPECT_EQ(spp.m_metric.m_samples, c.samples);
        if (ok) {
            EXPECT_EQ(distance(spp.m_position, rx) < 1e-3, c.removed);
        }
    }
}

TEST(LegacySinglePoint, UnusableObservations)
{
    const double rx[3] = { -3947762, 3364399, 3699428 };
    struct Case {
        const char* name;
        int mode;
        void (*edit)(_gps_data&);
        int result;
        const char* line;
    };
    const Case cases[] = {
        { "six satellites", 0, [](_gps_data&) {}, 1, "" },
        { "four satellites", 0, [](_gps_data& g) { g.obs.count = 4; }, 1, "" },
        { "three satellites", 0, [](_gps_data& g) { g.obs.count = 3; }, 0,
            "SinglePointPositioning::solve : numStats<4 (3)\n" },
        { "mode 2", 2, [](_gps_data&) {}, 0, "SinglePointPositioning::solve : numStats<4 (0)\n" },
        { "two clocks NaN", 0,
            [](_gps_data& g) {
                g.svnav.data[1].clk = NAN;
                g.svnav.data[4].clk = NAN;
            },
            1, "" },
        { "three clocks NaN", 0,
            [](_gps_data& g) {
                for (int i : { 0, 2, 5 })
                    g.svnav.data[i].clk = NAN;
            },
            0, "SinglePointPositioning::solve : numStats<4 (6)(after applying clock..)\n" },
        { "every ionosphere NaN", 0,
            [](_gps_data& g) {
                for (int i = 0; i < 6; ++i)
                    g.svnav.data[i].iono = NAN;
            },
            0, "SinglePointPositioning::solve : numStats<4(0)\n" },
        { "three positions NaN", 0,
            [](_gps_data& g) {
                for (int i : { 1, 3, 4 })
                    g.svnav.data[i].y = NAN;
            },
            0, "SinglePointPositioning::solve : numStats<4(3)\n" },
        { "satellite not in the list", 0, [](_gps_data& g) { g.svnav.data[5].sat = 30; }, 1, "" },
        { "ionosphere-free", 1, [](_gps_data&) {}, 1, "" },
        { "ionosphere-free without one P2", 1, [](_gps_data& g) { g.obs.data[2].sig[1].P = NAN; }, 1, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Synthetic s(rx, -8.5);
        c.edit(s.g);
        SinglePointPositioning spp(static_cast<pnt::v1::SMODE>(c.mode));
        spp.m_position[0] = 1; // a previous solution, kept on failure
        int ok = -1;
        EXPECT_EQ(solveQuietly(spp, &s.g, &ok), c.line);
        EXPECT_EQ(ok, c.result);
        if (ok) {
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(spp.m_position[i], rx[i], 1e-3);
            EXPECT_NEAR(spp.m_clock, -8.5, 1e-3);
        } else {
            EXPECT_EQ(spp.m_position[0], 1);
        }
    }
}

TEST(LegacySinglePoint, MseLineEvery500Samples)
{
    const double rx[3] = { -3947762, 3364399, 3699428 };
    Synthetic s(rx, 3.0);
    SinglePointPositioning spp(pnt::v1::SMODE_C1);
    spp.setReferencePosition(rx);
    int ok = 0;
    std::string out;
    for (int i = 0; i < 499; ++i)
        out += solveQuietly(spp, &s.g, &ok);
    EXPECT_EQ(out, "");
    EXPECT_EQ(spp.m_metric.m_samples, 499u);
    out = solveQuietly(spp, &s.g, &ok);
    const auto rms = spp.m_metric.mse();
    std::ostringstream want;
    want << "MSE:: 500 samples, horizontal : " << rms[0] << ", height: " << rms[1] << "\n";
    EXPECT_EQ(out, want.str());
    EXPECT_LT(rms[0], 1e-3);
}

TEST(LegacySinglePoint, ArrayFormMatchesEpochForm)
{
    const double rx[3] = { -3947762, 3364399, 3699428 };
    Synthetic s(rx, 4.0);
    s.g.obs.data[1].sig[1].P += 2.0; // a different P2 for the combination
    for (int mode : { 0, 1 }) {
        SCOPED_TRACE(mode);
        std::vector<int> ids(32, -1);
        std::vector<double> C1(32, NAN), P2(32, NAN), table(3 + 4 * 32, NAN), trop(32, NAN), iono(32, NAN);
        for (int k = 0; k < s.g.obs.count; ++k) {
            const gnss_obs_t& o = s.g.obs.data[k];
            const gnss_svnav_t& v = s.g.svnav.data[k];
            ids[k] = o.sat;
            C1[o.sat] = o.sig[0].P;
            P2[o.sat] = o.sig[1].P;
            double* row = &table[4 * o.sat + 3];
            row[0] = v.x;
            row[1] = v.y;
            row[2] = v.z;
            row[3] = v.clk;
            trop[o.sat] = v.trop;
            iono[o.sat] = v.iono;
        }
        SinglePointPositioning a(static_cast<pnt::v1::SMODE>(mode)), b(static_cast<pnt::v1::SMODE>(mode));
        ASSERT_EQ(a.solve(&s.g), 1);
        ASSERT_EQ(
            b.solve(ids.data(), C1.data(), table.data(), trop.data(), iono.data(), ids.data(), P2.data()), 1);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(a.m_position[i], b.m_position[i]);
        EXPECT_EQ(a.m_clock, b.m_clock);
        EXPECT_EQ(SinglePointPositioning::numberOfSatellites(ids.data(), true), 6);
        EXPECT_EQ(SinglePointPositioning::numberOfSatellites(ids.data() + 1, false), 5);
    }
    SinglePointPositioning iflc(pnt::v1::SMODE_IFLC);
    const int ids[] = { 1, 4, 7, 10, -1 };
    const double zeros[3 + 4 * 32] = {};
    EXPECT_DEATH(iflc.solve(ids, zeros, zeros, zeros, zeros, nullptr, zeros),
        "satnoL2!=nullptr && pseudoRangeL2!=nullptr");
}

TEST(LegacySinglePoint, EphemerisFormsAgreeWithRtklib)
{
    const SppData& d = SppData::get();
    // The ephemeris forms model no ionosphere and no troposphere.
    const auto plain = rtklibSingle("off", "off");
    ASSERT_EQ(plain.size(), d.obs.epochs.size()) << "rnx2rtkp (Debian rtklib) is needed";
    SinglePointPositioning fromEpoch(pnt::v1::SMODE_C1), fromBlob(pnt::v1::SMODE_C1),
        fromList(pnt::v1::SMODE_C1);
    double worstH = 0, worstList = 0;
    for (size_t i = 0; i < d.obs.epochs.size(); i += 7) {
        const RinexEpoch& e = d.obs.epochs[i];
        const auto& ref = plain.at(std::lround(e.tow));
        const _gps_data g = receiverEpoch(e, ref.data(), false);
        pnt::_gps_blob blob = pnt::makeGpsBlob();
        blob.week = e.week;
        blob.tow = e.tow;
        blob.nsv = static_cast<int>(e.prns.size());
        for (size_t k = 0; k < e.prns.size(); ++k) {
            const int q = e.prns[k] - 1;
            blob.prn[k] = e.prns[k];
            blob.C1[q] = e.obs.at("C1")[q];
            blob.P2[q] = e.obs.at("P2")[q];
        }
        ASSERT_EQ(fromEpoch.solve(g, d.db), 1);
        ASSERT_EQ(fromBlob.solve(blob, d.db), 1);
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(fromEpoch.m_position[j], fromBlob.m_position[j]);
        worstH = std::max(worstH, horizontalOffset(fromEpoch.m_position, ref.data()));
        // The receiver-list form with the same satellites and no delays.
        int ok = 0;
        solveQuietly(fromList, &g, &ok);
        ASSERT_EQ(ok, 1);
        worstList = std::max(worstList,
            std::sqrt(std::pow(fromList.m_position[0] - fromEpoch.m_position[0], 2)
                + std::pow(fromList.m_position[1] - fromEpoch.m_position[1], 2)
                + std::pow(fromList.m_position[2] - fromEpoch.m_position[2], 2)));
    }
    // Without delay terms both programs solve the same model: a few
    // centimetres, from RTKLIB's weights. The receiver-list form with the
    // satellites placed at the same transmission times agrees to a micrometre.
    EXPECT_LT(worstH, 0.1);
    EXPECT_LT(worstList, 1e-4);
    EXPECT_EQ(fromEpoch.m_metric.m_samples, 0u);
}

TEST(LegacySinglePoint, EphemerisSelectionAndRefusals)
{
    const SppData& d = SppData::get();
    const RinexEpoch& e = d.obs.epochs[60];
    const int n = static_cast<int>(e.prns.size());
    std::vector<int> ids;
    for (int prn : e.prns)
        ids.push_back(prn - 1);
    ids.push_back(-1);
    const _grawtime t { e.week, e.tow };
    const double* C1 = e.obs.at("C1").data();
    const double* P2 = e.obs.at("P2").data();
    SinglePointPositioning ref(pnt::v1::SMODE_IFLC);
    ASSERT_EQ(ref.solve(t, ids.data(), C1, P2, d.db), 1);

    // Two ephemerides of one satellite with toe equally far from the epoch:
    // the earlier in the list is used. The mirrored one has a clock 1 ms off.
    const int prn = e.prns[0];
    const _gnss_ephemeris* used = nullptr;
    double best = INFINITY;
    for (const auto& eph : d.db[prn])
        if (std::fabs(e.tow - eph.toe) < best) {
            best = std::fabs(e.tow - eph.toe);
            used = &eph;
        }
    ASSERT_NE(used, nullptr);
    _gnss_ephemeris mirrored = *used;
    mirrored.toe = 2 * e.tow - used->toe;
    mirrored.af0 += 1e-3;
    _gnss_ephemeris_db first = d.db, second = d.db;
    first[prn] = { *used, mirrored };
    second[prn] = { mirrored, *used };
    SinglePointPositioning a(pnt::v1::SMODE_IFLC), b(pnt::v1::SMODE_IFLC);
    ASSERT_EQ(a.solve(t, ids.data(), C1, P2, first), 1);
    b.solve(t, ids.data(), C1, P2, second);
    for (int j = 0; j < 3; ++j)
        EXPECT_EQ(a.m_position[j], ref.m_position[j]);
    EXPECT_GT(std::fabs(b.m_position[0] - ref.m_position[0]) + std::fabs(b.m_position[1] - ref.m_position[1]),
        100.0);

    // Satellites without an ephemeris are dropped; fewer than 4 left fail.
    _gnss_ephemeris_db three;
    for (int k = 0; k < 3; ++k)
        three[e.prns[k]] = d.db[e.prns[k]];
    SinglePointPositioning c(pnt::v1::SMODE_C1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.solve(t, ids.data(), C1, P2, three), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "SinglePointPositioning::solve : numSats<4 (3)\n");
    three[e.prns[3]] = d.db[e.prns[3]];
    EXPECT_EQ(c.solve(t, ids.data(), C1, P2, three), 1);

    // Too few identifiers, and a mode without pseudoranges.
    std::vector<int> few = { ids[0], ids[1], ids[2], -1 };
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.solve(t, few.data(), C1, P2, d.db), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "SinglePointPositioning::solve : numStats<4 (3)\n");
    SinglePointPositioning other(static_cast<pnt::v1::SMODE>(2));
    testing::internal::CaptureStdout();
    EXPECT_EQ(other.solve(t, ids.data(), C1, P2, d.db), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_GE(n, 4);

    SinglePointPositioning iflc(pnt::v1::SMODE_IFLC);
    EXPECT_DEATH(iflc.solve(t, ids.data(), C1, nullptr, d.db), "pseudoRangeL2!=nullptr");
    std::vector<int> bad = { 40, 1, 2, 3, -1 };
    EXPECT_DEATH(c.solve(t, bad.data(), C1, P2, d.db), "idx>=0 && idx<MAXSAT");
}

namespace {

// Reference-station epochs of the RINEX pair with satellite positions and
// clocks, the station's position set to the RTKLIB solution of the epoch.
std::vector<_gps_data> stationEpochs(size_t first, size_t count)
{
    const SppData& d = SppData::get();
    static const auto plain = rtklibSingle("off", "off");
    std::vector<_gps_data> out;
    for (size_t i = first; i < first + count; ++i) {
        const RinexEpoch& e = d.obs.epochs[i];
        const double* at = d.obs.approx;
        _gps_data g = receiverEpoch(e, at, false);
        const auto it = plain.find(std::lround(e.tow));
        const double* pos = it != plain.end() ? it->second.data() : at;
        std::copy(pos, pos + 3, g.pos);
        g.posValid = true;
        out.push_back(g);
    }
    return out;
}

// The rover of an epoch moved by baseline (m) with a clock offset (m):
// pseudoranges recomputed from the station's.
_gps_data movedRover(const _gps_data& rs, const double* baseline, double clock)
{
    _gps_data rv = rs;
    const double x[3] = { rs.pos[0] + baseline[0], rs.pos[1] + baseline[1], rs.pos[2] + baseline[2] };
    for (int k = 0; k < rv.obs.count; ++k) {
        gnss_obs_t& o = rv.obs.data[k];
        for (int i = 0; i < rv.svnav.count; ++i) {
            const gnss_svnav_t& s = rv.svnav.data[i];
            if (s.sat != o.sat) continue;
            const double sat[3] = { s.x, s.y, s.z };
            auto dist = [&](const double* p) {
                return std::sqrt(
                    std::pow(p[0] - sat[0], 2) + std::pow(p[1] - sat[1], 2) + std::pow(p[2] - sat[2], 2));
            };
            o.sig[0].P += dist(x) - dist(rs.pos) + clock;
        }
    }
    return rv;
}

} // namespace

TEST(LegacySingleDifference, ZeroAndKnownBaselines)
{
    const auto epochs = stationEpochs(10, 6);
    const double baselines[][3] = { { 0, 0, 0 }, { 120.5, -250.25, 75.0 }, { -2500, 1800, 3100 } };
    for (const auto& b : baselines) {
        SCOPED_TRACE(b[0]);
        SingleDifferencePositioning sd(true);
        const double clock = b[0] == 0 ? 0.0 : 12.5;
        for (const _gps_data& rs : epochs) {
            const _gps_data rv = movedRover(rs, b, clock);
            EXPECT_EQ(sd.addRSBuffer(&rs), 1);
            testing::internal::CaptureStdout();
            ASSERT_EQ(sd.addRoverBuffer(&rv), 1);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(sd.m_position[i], rs.pos[i] + b[i], 1e-3);
            EXPECT_NEAR(sd.m_clock, clock, 1e-3);
            double lla[3];
            xyz2lla(sd.m_position, lla);
            EXPECT_EQ(sd.m_lla[0], lla[0]);
        }
        EXPECT_TRUE(sd.m_rsBuffer.empty());
        EXPECT_TRUE(sd.m_roverBuffer.empty());
    }
}

TEST(LegacySingleDifference, PairingByTime)
{
    const auto e = stationEpochs(20, 4); // four consecutive seconds
    const std::string notMatched = "SingleDifferencePositioning::trySolve:: time not matched\n";
    auto fronts = [](double rs, double rv) {
        std::ostringstream os;
        os << "  rs first tow: " << rs << "  rv first tow: " << rv << "\n";
        return os.str();
    };

    // Reference fronts 1 s before the rover's: the older epoch is dropped
    // and the pair solved in the same call.
    {
        SingleDifferencePositioning sd(false);
        EXPECT_EQ(sd.trySolve(), 0); // both empty
        for (int i : { 0, 1, 2 })
            sd.addRSBuffer(&e[i]);
        EXPECT_EQ(sd.trySolve(), 0); // rover empty
        for (int i : { 1, 2 })
            EXPECT_EQ(sd.addRoverBuffer(&e[i]), 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(sd.trySolve(), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), notMatched + fronts(e[0].tow, e[1].tow));
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(sd.m_position[i], e[1].pos[i], 1e-3);
        ASSERT_EQ(sd.m_rsBuffer.size(), 1u);
        EXPECT_EQ(sd.m_rsBuffer.front().tow, e[2].tow);
        testing::internal::CaptureStdout();
        EXPECT_EQ(sd.trySolve(), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    // The rover 1 s behind instead.
    {
        SingleDifferencePositioning sd(false);
        for (int i : { 1, 2 })
            sd.addRSBuffer(&e[i]);
        for (int i : { 0, 1, 2 })
            sd.addRoverBuffer(&e[i]);
        testing::internal::CaptureStdout();
        EXPECT_EQ(sd.trySolve(), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), notMatched + fronts(e[1].tow, e[0].tow));
        EXPECT_EQ(sd.m_roverBuffer.size(), 1u);
    }
    // No epoch at the later front time: only the older epochs go, then wait.
    {
        SingleDifferencePositioning sd(false);
        sd.addRSBuffer(&e[0]);
        sd.addRSBuffer(&e[2]);
        sd.addRoverBuffer(&e[1]);
        testing::internal::CaptureStdout();
        EXPECT_EQ(sd.trySolve(), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), notMatched + fronts(e[0].tow, e[1].tow));
        ASSERT_EQ(sd.m_rsBuffer.size(), 1u);
        EXPECT_EQ(sd.m_rsBuffer.front().tow, e[2].tow);
        EXPECT_EQ(sd.m_roverBuffer.size(), 1u);
        // The reference is now later than every rover epoch: the rover
        // buffer is emptied and the call waits.
        testing::internal::CaptureStdout();
        EXPECT_EQ(sd.trySolve(), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), notMatched + fronts(e[2].tow, e[1].tow));
        EXPECT_TRUE(sd.m_roverBuffer.empty());
        EXPECT_EQ(sd.m_rsBuffer.size(), 1u);
        // The matching rover epoch arrives.
        sd.m_solveOnAdd = true;
        testing::internal::CaptureStdout();
        EXPECT_EQ(sd.addRoverBuffer(&e[2]), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

TEST(LegacySingleDifference, TooFewSatellites)
{
    const auto e = stationEpochs(30, 1);
    SingleDifferencePositioning sd(true);
    _gps_data rv = e[0];
    rv.obs.count = 3;
    sd.addRSBuffer(&e[0]);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sd.addRoverBuffer(&rv), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "too small common sv = 3\n");

    // Direct solves: too few rover observations, or rover satellites without
    // positions.
    testing::internal::CaptureStdout();
    EXPECT_EQ(sd.solve(&rv, &e[0]), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "SingleDifferencePositioning::solve : numStats<4\n");
    _gps_data noPos = e[0];
    for (int i = 0; i < noPos.svnav.count - 3; ++i)
        noPos.svnav.data[i].x = NAN;
    noPos.svnav.data[0].clk = NAN;
    testing::internal::CaptureStdout();
    EXPECT_EQ(sd.solve(&noPos, &e[0]), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "rv clk nan\nrv pos nan\nSingleDifferencePositioning::solve : numStats<4\n");
}

TEST(LegacyEvaluationMetric, ErrorsAndRms)
{
    const double ref[3] = { -3947762.5, 3364399.25, 3699428.75 };
    double enu[3] = { 3, 4, -2 }, pos[3];
    enu2xyz(enu, ref, pos);
    EvaluationMetric m;
    const auto r = m.eval(pos, ref);
    EXPECT_NEAR(r[0], 5.0, 0.05); // great-circle distance on the mean sphere, not the ellipsoid
    EXPECT_NEAR(r[1], -2.0, 1e-5);
    EXPECT_NEAR(r[2], 3.0, 1e-6);
    EXPECT_NEAR(r[3], 4.0, 1e-6);
    std::copy(ref, ref + 3, m.m_reference);
    m.eval(vec3_t<double> { ref[0], ref[1], ref[2] });
    const auto rms = m.mse();
    EXPECT_EQ(m.m_samples, 2u);
    EXPECT_NEAR(rms[0], std::sqrt(r[0] * r[0] / 2), 1e-12);
    EXPECT_NEAR(rms[1], std::sqrt(r[1] * r[1] / 2), 1e-12);
    EXPECT_EQ(rms[2], 0.0);

    EvaluationMetric empty;
    testing::internal::CaptureStderr();
    const auto z = empty.mse();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "EvaluationMetric::mse: m_samples=0\n");
    EXPECT_EQ(z[0], 0.0);
    EXPECT_EQ(z[1], 0.0);
}
