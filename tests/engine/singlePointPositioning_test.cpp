// Receiver-data single-point positioning on the epochs of GSI station 0759
// (2005-04-02), whose satellite lists are filled here from the broadcast
// ephemerides the way a receiver reports them: against rnx2rtkp in single
// mode, the table and ephemeris forms on the same data, the DOPs against
// numpy, the screening against a reference, the accuracy line and the
// failure paths.
#include "engine/singlePointPositioning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gnss/gpstime.h"
#include "gnss/ionotropo.h"
#include "gnss/orbit.h"
#include "gnss/rinexnav.h"
#include "gnss/svnav.h"
#include "rinexobs.h"
#include "support/python.h"
#include "support/rnx2rtkp.h"

using pnt::v2::EvaluationMetric;
using pnt::v2::SinglePointPositioning;
using pnt::v2::SMODE;
using pnt::v2::SMODE_IF;
using pnt::v2::SMODE_L1;

namespace {

const std::string DIR = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/";
const std::string OBS = DIR + "07590920.05o";
const std::string NAV = DIR + "07590920.05n";
constexpr double C = 299792458.0;

struct Day {
    kerlon::test::RinexObsFile obs;
    _gnss_ephemeris_db db;
    double alpha[4], beta[4];
};

const Day& day()
{
    static const Day d = [] {
        Day d;
        d.obs = kerlon::test::readRinexObs(OBS);
        rinex::NAVReader nav;
        if (nav.open(NAV)) {
            nav.load(false);
            d.db = nav.ephem2db(0, 0);
        }
        for (int i = 0; i < 4; ++i) {
            d.alpha[i] = nav.m_alpha[i];
            d.beta[i] = nav.m_beta[i];
        }
        return d;
    }();
    return d;
}

// The stored ephemeris of prn with the toe nearest to tow.
const _gnss_ephemeris* nearest(const _gnss_ephemeris_db& db, int prn, double tow)
{
    const _gnss_ephemeris* best = nullptr;
    for (const _gnss_ephemeris& e : db[prn])
        if (!best || std::fabs(towfold(tow - e.toe)) < std::fabs(towfold(tow - best->toe))) best = &e;
    return best;
}

// RTKLIB's Saastamoinen delay with the standard atmosphere and 70 %
// humidity, mapped by 1 / cos z (llh in radians and metres, el in radians).
double saastamoinenSlant(const double* llh, double el)
{
    if (llh[2] < -100.0 || llh[2] > 1e4 || el <= 0) return 0.0;
    const double h = llh[2] < 0 ? 0.0 : llh[2];
    const double pressure = 1013.25 * std::pow(1.0 - 2.2557e-5 * h, 5.2568); // hPa
    const double temperature = 15.0 - 6.5e-3 * h + 273.16; // K
    const double e = 6.108 * 0.7 * std::exp((17.15 * temperature - 4684.0) / (temperature - 38.45)); // hPa
    const double cosz = std::cos(M_PI / 2 - el);
    const double zhd = 0.0022768 * pressure / (1.0 - 0.00266 * std::cos(2.0 * llh[0]) - 0.00028 * h / 1e3);
    const double zwd = 0.002277 * (1255.0 / temperature + 0.05) * e;
    return (zhd + zwd) / cosz;
}

// A receiver epoch with the satellite list a receiver reports: for each
// satellite with a C1 pseudorange, its position at transmission (tow - C1/c
// - satellite clock) in the Earth-fixed frame of reception, its clock
// correction c (dts - TGD), and, with delays, the broadcast ionosphere and
// the Saastamoinen troposphere at the place `at`. With a receiver clock bias
// (m) the signal arrived at tow - bias / c in GPS time and travelled
// (C1 + clock correction - bias) / c, with the clock correction at tow - C1/c,
// as the ephemeris form of the solver takes it.
std::unique_ptr<_gps_data> receiverEpoch(
    const pnt::_gps_blob& b, const double* at, bool delays, double receiverClock = GNSS_NAN)
{
    const Day& d = day();
    auto e = std::make_unique<_gps_data>();
    std::memset(e.get(), 0, sizeof(_gps_data));
    e->obs.clear();
    e->week = static_cast<int>(b.week);
    e->tow = b.tow;
    e->obs.week = e->week;
    e->obs.tow = b.tow;
    e->svnav.week = e->week;
    e->svnav.tow = b.tow;
    double llh[3];
    xyz2llh(at, llh, LLH_ITERATIVE, 20);
    for (int i = 0; i < b.nsv; ++i) {
        const int prn = b.prn[i];
        gnss_obs_t& o = e->obs.entry(prn - 1, prn);
        o.sig[0].P = b.C1[prn - 1];
        o.sig[1].P = b.P2[prn - 1];
        const _gnss_ephemeris* eph = nearest(d.db, prn, b.tow);
        if (!eph || !isvalid(b.C1[prn - 1])) continue;
        gnss_svnav_t& sv = e->svnav.next();
        sv.prn = prn;
        sv.sat = prn - 1;
        const double t0 = b.tow - b.C1[prn - 1] / C;
        double tx = t0 - svcbeph(t0, *eph) / C;
        sv.clk = svcbeph(tx, *eph);
        double travel = b.tow - tx;
        if (isvalid(receiverClock)) {
            sv.clk = svcbeph(t0, *eph);
            travel = (b.C1[prn - 1] + sv.clk - receiverClock) / C;
            tx = b.tow - receiverClock / C - travel;
        }
        double pos[3];
        svpeph(tx, *eph, travel, pos);
        sv.x = pos[0];
        sv.y = pos[1];
        sv.z = pos[2];
        double el, az;
        elevaz(at, pos, &el, &az);
        sv.el = el * 180 / M_PI;
        sv.az = az * 180 / M_PI;
        sv.iono = delays ? klobuchar(llh[0], llh[1], el, az, b.tow, d.alpha, d.beta) : 0.0;
        sv.trop = delays ? saastamoinenSlant(llh, el) : 0.0;
    }
    return e;
}

double distance(const double* a, const double* b)
{
    return std::sqrt(
        (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// The satellite-state table, the troposphere and ionosphere arrays and the
// index lists of a receiver epoch, for the table form.
struct Tables {
    double table[SinglePointPositioning::TABLE_SIZE];
    double trop[MAXSAT], iono[MAXSAT], p1[MAXSAT], p2[MAXSAT];
    int ids[MAXSAT];

    explicit Tables(const _gps_data& e)
    {
        nanfill(table, SinglePointPositioning::TABLE_SIZE);
        nanfill(trop, MAXSAT);
        nanfill(iono, MAXSAT);
        nanfill(p1, MAXSAT);
        nanfill(p2, MAXSAT);
        for (int& i : ids)
            i = -1;
        for (int k = 0; k < e.svnav.count; ++k) {
            const gnss_svnav_t& s = e.svnav.data[k];
            double* row = table + 3 + 4 * s.sat;
            row[0] = s.x;
            row[1] = s.y;
            row[2] = s.z;
            row[3] = s.clk;
            trop[s.sat] = s.trop;
            iono[s.sat] = s.iono;
        }
        for (int k = 0; k < e.obs.count; ++k) {
            ids[k] = e.obs.data[k].sat;
            p1[e.obs.data[k].sat] = e.obs.data[k].sig[0].P;
            p2[e.obs.data[k].sat] = e.obs.data[k].sig[1].P;
        }
    }
};

// Runs solve with standard output captured; returns what it printed.
template <typename... Args> std::string quietly(int* result, SinglePointPositioning& spp, Args&&... args)
{
    testing::internal::CaptureStdout();
    *result = spp.solve(std::forward<Args>(args)...);
    return testing::internal::GetCapturedStdout();
}

// Python literal of a 3-vector.
std::string py3(const double* v)
{
    return kerlon::test::pythonList({ v[0], v[1], v[2] });
}

} // namespace

// L1 with broadcast ionosphere and Saastamoinen against rnx2rtkp in single
// mode with the same models. rnx2rtkp weights each satellite by a variance
// that grows at low elevation (code noise, URA, 50 % of the ionosphere term,
// troposphere); this solver is unweighted, so the low satellites pull its
// height more.
TEST(SinglePointPositioning, ReceiverEpochsAgreeWithRnx2rtkp)
{
    const Day& d = day();
    ASSERT_TRUE(d.obs.ok);
    ASSERT_EQ(d.obs.epochs.size(), 120u);
    if (!kerlon::test::haveRnx2rtkp())
        GTEST_SKIP() << "rnx2rtkp not installed (scripts/deps installs rtklib)";
    const auto rtk = kerlon::test::runRnx2rtkp(OBS, NAV,
        "pos1-posmode=single\npos1-frequency=l1\npos1-elmask=0\npos1-ionoopt=brdc\npos1-tropopt=saas\n"
        "pos1-sateph=brdc\npos1-navsys=1\n");
    ASSERT_GT(rtk.size(), 110u);

    SinglePointPositioning spp(SMODE_L1);
    double h2 = 0, u2 = 0, worst = 0;
    int compared = 0;
    for (const pnt::_gps_blob& b : d.obs.epochs) {
        const auto it = rtk.find(std::lround(b.tow));
        if (it == rtk.end()) continue;
        auto e = receiverEpoch(b, d.obs.approxPos, true);
        ASSERT_EQ(spp.solve(e.get()), 1) << b.tow;
        double llh[3], dxyz[3], enu[3];
        xyz2llh(it->second.xyz, llh, LLH_ITERATIVE, 20);
        for (int i = 0; i < 3; ++i)
            dxyz[i] = spp.m_position[i] - it->second.xyz[i];
        xyz2enu2(dxyz, llh, enu);
        h2 += enu[0] * enu[0] + enu[1] * enu[1];
        u2 += enu[2] * enu[2];
        worst = std::max(worst, distance(spp.m_position, it->second.xyz));
        ++compared;
    }
    ASSERT_GT(compared, 110);
    const double hrms = std::sqrt(h2 / compared), urms = std::sqrt(u2 / compared);
    std::cout << "vs rnx2rtkp: " << compared << " epochs, horizontal RMS " << hrms << " m, up RMS " << urms
              << " m, max 3D " << worst << " m" << std::endl;
    EXPECT_LT(hrms, 1.2);
    EXPECT_LT(urms, 1.2);
    EXPECT_LT(worst, 2.5);
}

// The table form on the same satellite list and delays gives the receiver
// form's position exactly; the ephemeris forms without models give the
// position of a receiver list computed at their transmission times, and the
// receiver-epoch form is the one with models.
TEST(SinglePointPositioning, TableAndEphemerisFormsGiveTheSamePosition)
{
    const Day& d = day();
    ASSERT_TRUE(d.obs.ok);
    for (size_t k : { size_t(0), size_t(57), size_t(119) }) {
        const pnt::_gps_blob& b = d.obs.epochs[k];
        for (SMODE mode : { SMODE_L1, SMODE_IF }) {
            SCOPED_TRACE(::testing::Message() << "epoch " << k << " mode " << mode);
            auto e = receiverEpoch(b, d.obs.approxPos, true);
            SinglePointPositioning receiver(mode), table(mode);
            ASSERT_EQ(receiver.solve(e.get()), 1);
            Tables t(*e);
            ASSERT_EQ(table.solve(t.ids, t.p1, t.table, t.trop, t.iono, t.ids, t.p2), 1);
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(table.m_position[i], receiver.m_position[i]);
            EXPECT_EQ(table.m_clock, receiver.m_clock);
            EXPECT_EQ(table.m_hdop, receiver.m_hdop);

            SinglePointPositioning raw(mode), modelled(mode), fromData(mode), fromBlob(mode);
            const _grawtime time { static_cast<int>(b.week), b.tow };
            ASSERT_EQ(raw.solve(time, t.ids, t.p1, t.p2, d.db), 1);
            ASSERT_EQ(modelled.solve(time, t.ids, t.p1, t.p2, d.db, true, nullptr), 1);
            ASSERT_EQ(fromData.solve(*e, d.db), 1); // the epoch carries no ionosphere values
            ASSERT_EQ(fromBlob.solve(b, d.db), 1);
            auto same = receiverEpoch(b, d.obs.approxPos, false, raw.m_clock);
            SinglePointPositioning check(mode);
            ASSERT_EQ(check.solve(same.get()), 1);
            EXPECT_LT(distance(raw.m_position, check.m_position), 1e-3);
            EXPECT_NEAR(raw.m_clock, check.m_clock, 1e-3);
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(fromData.m_position[i], modelled.m_position[i]);
                EXPECT_EQ(fromBlob.m_position[i], raw.m_position[i]);
            }
            // without delays the position moves by metres, not more
            const double moved = distance(raw.m_position, receiver.m_position);
            EXPECT_GT(moved, 1.0);
            EXPECT_LT(moved, 60.0);
        }
    }
}

// The receiver-epoch ephemeris form (the stand-alone position of a receiver
// that reports no satellite states) with the epoch's broadcast ionosphere
// values against rnx2rtkp in single mode with the broadcast ionosphere,
// Saastamoinen and a 15 degree mask: within 3 m horizontally on every epoch.
TEST(SinglePointPositioning, EphemerisFormWithModelsAgreesWithRnx2rtkp)
{
    const Day& d = day();
    ASSERT_TRUE(d.obs.ok);
    if (!kerlon::test::haveRnx2rtkp())
        GTEST_SKIP() << "rnx2rtkp not installed (scripts/deps installs rtklib)";
    const auto rtk = kerlon::test::runRnx2rtkp(OBS, NAV,
        "pos1-posmode=single\npos1-frequency=l1\npos1-elmask=15\npos1-ionoopt=brdc\npos1-tropopt=saas\n"
        "pos1-sateph=brdc\npos1-navsys=1\n");
    ASSERT_GT(rtk.size(), 110u);
    std::vector<double> horizontal;
    double up2 = 0;
    for (const pnt::_gps_blob& b : d.obs.epochs) {
        const auto it = rtk.find(std::lround(b.tow));
        if (it == rtk.end()) continue;
        auto e = receiverEpoch(b, d.obs.approxPos, false);
        std::copy(d.alpha, d.alpha + 4, e->ion);
        std::copy(d.beta, d.beta + 4, e->ion + 4);
        SinglePointPositioning spp(SMODE_L1);
        ASSERT_EQ(spp.solve(*e, d.db), 1) << b.tow;
        double llh[3], dxyz[3], enu[3];
        xyz2llh(it->second.xyz, llh, LLH_ITERATIVE, 20);
        for (int i = 0; i < 3; ++i)
            dxyz[i] = spp.m_position[i] - it->second.xyz[i];
        xyz2enu2(dxyz, llh, enu);
        horizontal.push_back(std::hypot(enu[0], enu[1]));
        up2 += enu[2] * enu[2];
        EXPECT_LT(horizontal.back(), 3.0) << "second of week " << b.tow << " rtklib ns " << it->second.ns;
    }
    ASSERT_GT(horizontal.size(), 110u);
    std::sort(horizontal.begin(), horizontal.end());
    std::cout << "vs rnx2rtkp (broadcast ionosphere, Saastamoinen, 15 deg): " << horizontal.size()
              << " epochs, horizontal median " << horizontal[horizontal.size() / 2] << " m, max "
              << horizontal.back() << " m, up RMS " << std::sqrt(up2 / static_cast<double>(horizontal.size()))
              << " m" << std::endl;
}

// HDOP, VDOP, PDOP, TDOP and GDOP of a solved epoch against numpy on the
// satellites used and the local frame at the geodetic latitude of the
// solution (rows east, north, up).
TEST(SinglePointPositioning, DopsMatchNumpy)
{
    const Day& d = day();
    ASSERT_TRUE(d.obs.ok);
    for (size_t k : { size_t(3), size_t(88) }) {
        SCOPED_TRACE(k);
        auto e = receiverEpoch(d.obs.epochs[k], d.obs.approxPos, true);
        SinglePointPositioning spp(SMODE_L1);
        ASSERT_EQ(spp.solve(e.get()), 1);
        std::vector<double> sats;
        for (int i = 0; i < e->svnav.count; ++i)
            for (double v : { e->svnav.data[i].x, e->svnav.data[i].y, e->svnav.data[i].z })
                sats.push_back(v);
        const std::vector<double> np = kerlon::test::pythonNumbers("import numpy as np\n"
                                                                   "x = np.array("
            + py3(spp.m_position) + ")\nS = np.array(" + kerlon::test::pythonList(sats)
            + ").reshape(-1, 3)\n"
              "d = x - S\n"
              "H = np.hstack([d / np.linalg.norm(d, axis=1)[:, None], np.ones((len(S), 1))])\n"
              "Q = np.linalg.inv(H.T @ H)\n"
              "a, e2 = 6378137.0, 0.00669437999014\n"
              "p = np.hypot(x[0], x[1]); lat = np.arctan2(x[2], p * (1 - e2))\n"
              "for _ in range(50):\n"
              "    N = a / np.sqrt(1 - e2 * np.sin(lat)**2)\n"
              "    h = p / np.cos(lat) - N\n"
              "    lat = np.arctan2(x[2], p * (1 - e2 * N / (N + h)))\n"
              "lon = np.arctan2(x[1], x[0])\n"
              "sl, cl, sp, cp = np.sin(lon), np.cos(lon), np.sin(lat), np.cos(lat)\n"
              "M = np.array([[-sl, cl, 0], [-sp*cl, -sp*sl, cp], [cp*cl, cp*sl, sp]])\n"
              "L = M @ Q[:3, :3] @ M.T\n"
              "for v in [np.sqrt(L[0,0] + L[1,1]), np.sqrt(L[2,2]), np.sqrt(np.trace(Q[:3,:3])), "
              "np.sqrt(Q[3,3]), np.sqrt(np.trace(Q))]: print(repr(float(v)))\n");
        ASSERT_EQ(np.size(), 5u) << "numpy not available";
        const double ours[5] = { spp.m_hdop, spp.m_vdop, spp.m_pdop, spp.m_tdop, spp.m_gdop };
        for (int i = 0; i < 5; ++i)
            EXPECT_NEAR(ours[i], np[i], 1e-6 * np[i]) << i;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(spp.m_dopSolution[i], spp.m_position[i]);
        EXPECT_EQ(spp.m_dopSolution[3], spp.m_clock);
    }
}

TEST(SinglePointPositioning, CalculateDopsLeavesThePositionBlock)
{
    SinglePointPositioning spp(SMODE_L1);
    const double lla[3] = { 36.0, 127.0, 100.0 };
    lla2xyz(lla, spp.m_position);
    spp.m_clock = 12.5;
    // a cofactor matrix with distinct, correlated entries
    double q[16] = { 4.0, 0.5, -0.3, 0.2, 0.5, 3.0, 0.7, -0.1, -0.3, 0.7, 9.0, 1.5, 0.2, -0.1, 1.5, 2.0 };
    spp.calculateDOPs(q);
    const double block[9] = { 4.0, 0.5, -0.3, 0.5, 3.0, 0.7, -0.3, 0.7, 9.0 };
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(q[i], block[i]) << i;
    EXPECT_DOUBLE_EQ(spp.m_pdop, 4.0);
    EXPECT_DOUBLE_EQ(spp.m_tdop, std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(spp.m_gdop, std::sqrt(18.0));
    // M Q M' keeps the trace: HDOP^2 + VDOP^2 = PDOP^2
    EXPECT_NEAR(spp.m_hdop * spp.m_hdop + spp.m_vdop * spp.m_vdop, 16.0, 1e-9);
    EXPECT_EQ(spp.m_dopSolution[3], 12.5);
}

namespace {

// Epoch k as a receiver reports it, with the receiver clock (about 1418 km:
// a 4.7 ms offset) taken out of the pseudoranges, so that residuals at the
// station position are metres and the screening against a reference can be
// seen; the station position is the solution of that epoch.
struct SteeredEpoch {
    std::unique_ptr<_gps_data> epoch;
    double station[3];
};

SteeredEpoch steeredEpoch(size_t k)
{
    const Day& d = day();
    SteeredEpoch s;
    s.epoch = receiverEpoch(d.obs.epochs[k], d.obs.approxPos, true);
    SinglePointPositioning spp(SMODE_L1);
    spp.solve(s.epoch.get());
    for (int i = 0; i < s.epoch->obs.count; ++i)
        s.epoch->obs.data[i].sig[0].P -= spp.m_clock;
    for (int i = 0; i < 3; ++i)
        s.station[i] = spp.m_position[i];
    return s;
}

// The epoch without observation i.
std::unique_ptr<_gps_data> without(const _gps_data& e, int i)
{
    auto c = std::make_unique<_gps_data>(e);
    for (int k = i; k + 1 < c->obs.count; ++k)
        c->obs.data[k] = c->obs.data[k + 1];
    --c->obs.count;
    return c;
}

} // namespace

// Residuals at the reference are taken relative to their median (the
// receiver clock seen from the reference): a satellite 80 m off is removed
// both from an epoch whose receiver clock was taken out and from the epoch as
// the receiver reported it, with its 4.7 ms (1418 km) clock offset.
TEST(SinglePointPositioning, ScreeningAgainstTheReference)
{
    SteeredEpoch s = steeredEpoch(10);
    ASSERT_GT(s.station[0] + s.station[1] + s.station[2], 0.0);
    ASSERT_GE(s.epoch->obs.count, 7);
    const int bad = 2;
    auto raw = receiverEpoch(day().obs.epochs[10], day().obs.approxPos, true);
    for (_gps_data* e : { s.epoch.get(), raw.get() }) {
        SCOPED_TRACE(e == raw.get() ? "receiver clock kept" : "receiver clock taken out");
        e->obs.data[bad].sig[0].P += 80.0; // beyond the 50 m limit
        SinglePointPositioning clean(SMODE_L1);
        ASSERT_EQ(clean.solve(without(*e, bad).get()), 1);

        SinglePointPositioning screened(SMODE_L1);
        screened.setReferencePosition(s.station);
        ASSERT_EQ(screened.solve(e), 1);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(screened.m_position[i], clean.m_position[i]);
        EXPECT_EQ(screened.m_metric.m_samples, 1u);

        // coordinates summing to a negative number: no screening, but the metric runs
        SinglePointPositioning unscreened(SMODE_L1);
        const vec3_t<double> negative { -s.station[0], -s.station[1], -s.station[2] };
        unscreened.setReferencePosition(negative);
        ASSERT_EQ(unscreened.solve(e), 1);
        EXPECT_GT(distance(unscreened.m_position, clean.m_position), 5.0);
        EXPECT_EQ(unscreened.m_metric.m_samples, 1u);
        EXPECT_GT(unscreened.m_metric.m_sumHorizontal, 1e12); // measured against the antipode

        // residuals 100 m apart: at most one stays near the median, nothing
        // is solved and the solution stays
        for (int i = 3; i < e->obs.count; ++i)
            e->obs.data[i].sig[0].P += 100.0 * i;
        int r = -1;
        const std::string out = quietly(&r, screened, e);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(out.rfind("SinglePointPositioning::solve : numStats<4 (", 0), 0u) << out;
        EXPECT_NE(out.find(")( after removing outliers)\n"), std::string::npos) << out;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(screened.m_position[i], clean.m_position[i]);
        EXPECT_EQ(screened.m_metric.m_samples, 1u);
    }
}

TEST(SinglePointPositioning, AccuracyLineEveryFiveHundredEpochs)
{
    SteeredEpoch s = steeredEpoch(30);
    SinglePointPositioning spp(SMODE_L1);
    double reference[3] = { s.station[0] + 3.0, s.station[1], s.station[2] };
    spp.setReferencePosition(reference);
    int r = 0;
    for (int n = 1; n <= 501; ++n) {
        const std::string out = quietly(&r, spp, s.epoch.get());
        ASSERT_EQ(r, 1);
        if (n == 500) {
            const std::array<double, 4> e = spp.m_metric.mse();
            std::ostringstream expected;
            expected << "MSE:: 500 samples, horizontal : " << e[0] << ", height: " << e[1] << "\n";
            EXPECT_EQ(out, expected.str());
            EXPECT_NEAR(std::hypot(e[0], e[1]), 3.0, 1e-2); // 3 m east, on the mean sphere
        } else {
            EXPECT_EQ(out, "") << n;
        }
    }
    EXPECT_EQ(spp.m_metric.m_samples, 501u);
}

// Each removal step and its line, on epoch 20 (nine satellites).
TEST(SinglePointPositioning, RemovalStepsAndTheirLines)
{
    const Day& d = day();
    ASSERT_TRUE(d.obs.ok);
    const auto base = receiverEpoch(d.obs.epochs[20], d.obs.approxPos, true);
    const int n = base->obs.count;
    ASSERT_GE(n, 8);
    auto sv = [](_gps_data& e, int sat) -> gnss_svnav_t& {
        for (int k = 0; k < e.svnav.count; ++k)
            if (e.svnav.data[k].sat == sat) return e.svnav.data[k];
        throw "no such satellite";
    };
    struct Case {
        const char* name;
        void (*edit)(_gps_data&, gnss_svnav_t& (*)(_gps_data&, int));
        int result;
        const char* line; // with %d for the observation count where it appears
    };
    const Case cases[] = {
        { "three observations", [](_gps_data& e, auto) { e.obs.count = 3; }, 0,
            "SinglePointPositioning::solve : numStats<4 (3)\n" },
        { "exactly four", [](_gps_data& e, auto) { e.obs.count = 4; }, 1, "" },
        { "clocks missing but three",
            [](_gps_data& e, auto f) {
                for (int i = 3; i < e.obs.count; ++i)
                    f(e, e.obs.data[i].sat).clk = GNSS_NAN;
            },
            0, "SinglePointPositioning::solve : numStats<4 (%d)(after applying clock..)\n" },
        { "no ionosphere values",
            [](_gps_data& e, auto f) {
                for (int i = 0; i < e.obs.count; ++i)
                    f(e, e.obs.data[i].sat).iono = GNSS_NAN;
            },
            0, "SinglePointPositioning::solve : numStats<4(0)\n" },
        { "positions missing but three",
            [](_gps_data& e, auto f) {
                for (int i = 3; i < e.obs.count; ++i)
                    f(e, e.obs.data[i].sat).y = GNSS_NAN;
            },
            0, "SinglePointPositioning::solve : numStats<4(3)\n" },
        { "four observations, one not in the list",
            [](_gps_data& e, auto f) {
                e.obs.count = 4;
                f(e, e.obs.data[1].sat).sat = 31 - e.obs.data[1].sat; // moved to a satellite not observed
            },
            0, "SinglePointPositioning::solve : numStats<4 (4)(after applying clock..)\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = std::make_unique<_gps_data>(*base);
        c.edit(*e, sv);
        SinglePointPositioning spp(SMODE_L1);
        spp.m_position[0] = 7.0; // the previous solution
        int r = -1;
        const std::string out = quietly(&r, spp, e.get());
        EXPECT_EQ(r, c.result);
        char expected[160];
        std::snprintf(expected, sizeof expected, c.line, n);
        EXPECT_EQ(out, expected);
        if (r == 0) {
            EXPECT_EQ(spp.m_position[0], 7.0);
        }
    }

    // Observations whose satellite lacks a value, a pseudorange or a valid
    // index leave the epoch; the others give the same solution as without them.
    SinglePointPositioning reference(SMODE_L1);
    ASSERT_EQ(reference.solve(without(*without(*without(*base, 5), 3), 1).get()), 1);
    struct Gap {
        const char* name;
        void (*edit)(_gps_data& e, gnss_svnav_t& (*)(_gps_data&, int));
    };
    const Gap gaps[] = {
        { "not in the list, clock, troposphere",
            [](_gps_data& e, auto f) {
                f(e, e.obs.data[1].sat).sat = -7;
                f(e, e.obs.data[3].sat).clk = GNSS_NAN;
                f(e, e.obs.data[5].sat).trop = GNSS_NAN;
            } },
        { "pseudorange, ionosphere, list index out of range",
            [](_gps_data& e, auto f) {
                e.obs.data[1].sig[0].P = GNSS_NAN;
                f(e, e.obs.data[3].sat).iono = GNSS_NAN;
                f(e, e.obs.data[5].sat).sat = 40;
            } },
        { "observation indices out of range",
            [](_gps_data& e, auto) {
                e.obs.data[1].sat = 32;
                e.obs.data[3].sat = -1;
                e.obs.data[5].sat = 1000;
            } },
    };
    for (const Gap& g : gaps) {
        SCOPED_TRACE(g.name);
        auto e = std::make_unique<_gps_data>(*base);
        g.edit(*e, sv);
        SinglePointPositioning spp(SMODE_L1);
        int r = -1;
        const std::string out = quietly(&r, spp, e.get());
        ASSERT_EQ(r, 1);
        EXPECT_EQ(out, "");
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(spp.m_position[i], reference.m_position[i]);
    }

    // an unknown observable gives no observations
    SinglePointPositioning other(static_cast<SMODE>(2));
    int r = -1;
    EXPECT_EQ(quietly(&r, other, base.get()), "SinglePointPositioning::solve : numStats<4 (0)\n");
    EXPECT_EQ(r, 0);
}

// A singular normal matrix (all satellites at one place) returns 0 and keeps
// the previous solution.
TEST(SinglePointPositioning, SingularGeometryKeepsThePreviousSolution)
{
    const Day& d = day();
    auto e = receiverEpoch(d.obs.epochs[40], d.obs.approxPos, true);
    SinglePointPositioning spp(SMODE_L1);
    ASSERT_EQ(spp.solve(e.get()), 1);
    const double before[4] = { spp.m_position[0], spp.m_position[1], spp.m_position[2], spp.m_hdop };
    for (int k = 1; k < e->svnav.count; ++k) {
        e->svnav.data[k].x = e->svnav.data[0].x;
        e->svnav.data[k].y = e->svnav.data[0].y;
        e->svnav.data[k].z = e->svnav.data[0].z;
    }
    int r = -1;
    testing::internal::CaptureStderr();
    const std::string out = quietly(&r, spp, e.get());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out.rfind("SinglePointPositioning::solve : ", 0), 0u) << out;
    EXPECT_EQ(spp.m_position[0], before[0]);
    EXPECT_EQ(spp.m_position[1], before[1]);
    EXPECT_EQ(spp.m_position[2], before[2]);
    EXPECT_EQ(spp.m_hdop, before[3]);
}

// Pseudoranges unrelated to the geometry (random satellites, random ranges)
// make some runs fail to converge in 30 iterations: those return 0 and keep
// the previous solution, like a singular geometry.
TEST(SinglePointPositioning, NoConvergenceKeepsThePreviousSolution)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    SinglePointPositioning spp(SMODE_L1);
    spp.m_position[0] = 11.0;
    spp.m_clock = 12.0;
    spp.m_hdop = 13.0;
    int notConverged = 0;
    for (int trial = 0; trial < 200; ++trial) {
        double table[SinglePointPositioning::TABLE_SIZE], p1[MAXSAT], zero[MAXSAT] = {};
        int ids[MAXSAT];
        nanfill(table, SinglePointPositioning::TABLE_SIZE);
        for (int i = 0; i < MAXSAT; ++i)
            ids[i] = i < 5 ? i : -1;
        for (int i = 0; i < 5; ++i) {
            for (int k = 0; k < 3; ++k)
                table[3 + 4 * i + k] = 2.6e7 * u(rng);
            table[3 + 4 * i + 3] = 0.0;
            p1[i] = 2.2e7 + 3e6 * u(rng);
        }
        int r = -1;
        testing::internal::CaptureStderr(); // the inversion's own lines
        const std::string out = quietly(&r, spp, ids, p1, table, zero, zero, nullptr, nullptr);
        testing::internal::GetCapturedStderr();
        if (r == 1) {
            spp.m_position[0] = 11.0;
            spp.m_clock = 12.0;
            spp.m_hdop = 13.0;
            continue;
        }
        EXPECT_EQ(spp.m_position[0], 11.0);
        EXPECT_EQ(spp.m_clock, 12.0);
        EXPECT_EQ(spp.m_hdop, 13.0);
        if (out == "SinglePointPositioning::solve : no convergence in 30 iterations\n") ++notConverged;
    }
    EXPECT_GT(notConverged, 0);
}

// The ionosphere-free pairs of the table form are the i-th entries of ids and
// of the L2 list; the satellites are those of the L2 list.
TEST(SinglePointPositioning, TableFormPairsByPosition)
{
    const Day& d = day();
    auto e = receiverEpoch(d.obs.epochs[70], d.obs.approxPos, true);
    Tables t(*e);
    SinglePointPositioning receiver(SMODE_IF), table(SMODE_IF);
    ASSERT_EQ(receiver.solve(e.get()), 1);
    const int n = e->obs.count;
    int idsL2[MAXSAT];
    double p1[MAXSAT];
    nanfill(p1, MAXSAT);
    for (int i = 0; i < MAXSAT; ++i)
        idsL2[i] = i < n ? t.ids[n - 1 - i] : -1; // reversed
    for (int i = 0; i < n; ++i)
        p1[t.ids[i]] = t.p1[idsL2[i]]; // the L1 code of the paired satellite
    ASSERT_EQ(table.solve(t.ids, p1, t.table, t.trop, t.iono, idsL2, t.p2), 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(table.m_position[i], receiver.m_position[i], 1e-6);

    EXPECT_DEATH(table.solve(t.ids, t.p1, t.table, t.trop, t.iono, nullptr, t.p2),
        "satnoL2!=nullptr && pseudoRangeL2!=nullptr");
    const _grawtime time { 1317, d.obs.epochs[70].tow };
    EXPECT_DEATH(table.solve(time, t.ids, t.p1, nullptr, d.db), "pseudoRangeL2!=nullptr");
}

// The ephemeris form takes the stored ephemeris nearest in toe, the first of
// equals, and drops satellites without one.
TEST(SinglePointPositioning, EphemerisFormChoosesTheNearestToe)
{
    const Day& d = day();
    const pnt::_gps_blob& b = d.obs.epochs[0];
    SinglePointPositioning good(SMODE_L1);
    ASSERT_EQ(good.solve(b, d.db), 1);

    auto corrupt = [](const _gnss_ephemeris& e, double toe) {
        _gnss_ephemeris c = e;
        c.M0 += 1e-3; // about 26 km along the orbit
        c.toe = toe;
        return c;
    };
    _gnss_ephemeris_db further = d.db, equalAfter = d.db, equalBefore = d.db;
    for (int i = 0; i < b.nsv; ++i) {
        const int prn = b.prn[i];
        const _gnss_ephemeris* e = nearest(d.db, prn, b.tow);
        ASSERT_NE(e, nullptr);
        // a week earlier plus two hours is as far as two hours later
        further[prn].insert(further[prn].begin(), corrupt(*e, e->toe + 7200.0 - GPS_WEEK_SECONDS));
        equalAfter[prn].push_back(corrupt(*e, e->toe));
        equalBefore[prn].insert(equalBefore[prn].begin(), corrupt(*e, e->toe));
    }
    SinglePointPositioning a(SMODE_L1), c(SMODE_L1), x(SMODE_L1);
    ASSERT_EQ(a.solve(b, further), 1);
    ASSERT_EQ(c.solve(b, equalAfter), 1);
    ASSERT_EQ(x.solve(b, equalBefore), 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(a.m_position[i], good.m_position[i]);
        EXPECT_EQ(c.m_position[i], good.m_position[i]);
    }
    EXPECT_GT(distance(x.m_position, good.m_position), 100.0);

    _gnss_ephemeris_db none;
    int r = -1;
    EXPECT_EQ(quietly(&r, good, b, none), "SinglePointPositioning::solve : numSats<4 (0)\n");
    EXPECT_EQ(r, 0);
    pnt::_gps_blob three = b;
    three.nsv = 3;
    EXPECT_EQ(quietly(&r, good, three, d.db), "SinglePointPositioning::solve : numStats<4 (3)\n");
    EXPECT_EQ(r, 0);
}

TEST(SinglePointPositioning, NumberOfSatellites)
{
    struct Case {
        std::vector<int> ids;
        int withZero, withoutZero;
    };
    std::vector<int> full(MAXSAT, 3); // no terminator: at most 32 are read
    const Case cases[] = {
        { { 5, 0, 7, -1, 9 }, 3, 1 },
        { { 0, 4, -1 }, 2, 0 },
        { { -1, 4 }, 0, 0 },
        { full, 32, 32 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SinglePointPositioning::numberOfSatellites(c.ids.data(), true), c.withZero);
        EXPECT_EQ(SinglePointPositioning::numberOfSatellites(c.ids.data(), false), c.withoutZero);
    }
}

TEST(EvaluationMetric, ErrorsAndRootMeanSquares)
{
    EvaluationMetric m;
    testing::internal::CaptureStderr();
    const std::array<double, 4> empty = m.mse();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "EvaluationMetric::mse: m_samples=0\n");
    for (double v : empty)
        EXPECT_EQ(v, 0.0);

    const double lla[3] = { 36.0, 127.0, 80.0 };
    double ref[3], enu[3] = { 3.0, 4.0, 2.0 }, est[3];
    lla2xyz(lla, ref);
    enu2xyz(enu, ref, est);
    const std::array<double, 4> e = m.eval(est, ref);
    EXPECT_NEAR(e[0], 5.0, 1e-2); // great-circle distance on the 6371009 m sphere
    EXPECT_NEAR(e[1], 2.0, 1e-5);
    EXPECT_NEAR(e[2], 3.0, 1e-6);
    EXPECT_NEAR(e[3], 4.0, 1e-6);

    m.m_reference[0] = ref[0];
    m.m_reference[1] = ref[1];
    m.m_reference[2] = ref[2];
    const std::array<double, 4> same = m.eval(vec3_t<double> { ref[0], ref[1], ref[2] });
    EXPECT_EQ(same[0], 0.0);
    EXPECT_EQ(m.m_samples, 2u);
    const std::array<double, 4> rms = m.mse();
    EXPECT_NEAR(rms[0], std::sqrt(e[0] * e[0] / 2), 1e-12);
    EXPECT_NEAR(rms[1], std::sqrt(e[1] * e[1] / 2), 1e-12);
    EXPECT_EQ(rms[2], 0.0);
    const std::array<double, 4> v
        = m.eval(vec3_t<double> { est[0], est[1], est[2] }, vec3_t<double> { ref[0], ref[1], ref[2] });
    EXPECT_EQ(v[0], e[0]);
    EXPECT_EQ(m.m_samples, 3u);
}
