// The model-term stage of PNTSPPSolver: station position with tide and
// antenna offsets, range and line of sight, orbit projection, troposphere
// terms, receiver and satellite antenna terms, wind-up continuity and the
// relativistic path delay; and its geometry-only variant.
#include "engine/pntSPPSolver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/satmodel.h"
#include "gnss/frames.h"
#include "gnss/ionotropo.h"
#include "gnss/svnav.h"
#include "gnss/tide.h"
#include "sppScenario.h"

using kerlon::test::SppScenario;
using pnt::v2::PNTSPPSolver;

namespace {

constexpr double ALPHA = 2.54572778016316, BETA = -1.54572778016316;

double dot(const double* a, const double* b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

double norm(const double* a)
{
    return std::sqrt(dot(a, a));
}

std::unique_ptr<PNTSPPSolver> solver()
{
    auto s = std::make_unique<PNTSPPSolver>();
    s->m_tropoModel = 0;
    s->init();
    s->m_leapSeconds = 37;
    return s;
}

bool quiet(PNTSPPSolver& s, const SppScenario& sc, const pnt::_gps_blob& e, const apcv_t* rcv,
    const apcv_t* sat, const double* delta)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = s.process(sc.truth, e, sc.db, sc.ion, nullptr, rcv, sat, delta);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return ok;
}

apcv_t zeroApcv()
{
    apcv_t a;
    std::memset(&a, 0, sizeof a);
    return a;
}

// ENU components of an ECEF vector at the geodetic position of x.
void toEnu(const double* x, const double* v, double* enu)
{
    double R[9];
    ecef2enum(x, R);
    for (int i = 0; i < 3; ++i)
        enu[i] = R[3 * i] * v[0] + R[3 * i + 1] * v[1] + R[3 * i + 2] * v[2];
}

} // namespace

TEST(PNTSPPModel, WithoutAntennaTables)
{
    SppScenario sc;
    auto spp = solver();
    const pnt::_gps_blob e = sc.epoch(sc.visible, spp->m_tropo);
    const double delta[3] = { 1.5, 0.2, -0.3 }; // ignored without the receiver table
    ASSERT_TRUE(quiet(*spp, sc, e, nullptr, nullptr, delta));
    double tide[3];
    solidtide(sc.truth, 2155, sc.tow, 37, 0.0, tide);
    EXPECT_GT(norm(tide), 0.01); // tens of centimetres at most
    EXPECT_LT(norm(tide), 0.6);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(spp->m_results.position[i], sc.truth[i] + tide[i], 1e-9);
    double llh[3];
    xyz2llh(spp->m_results.position, llh, LLH_FERRARI, 20);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(spp->m_results.llh[i], llh[i]);
    const double zhd = spp->m_tropo.calculateZHD(spp->m_mjd, llh, spp->m_doy);
    for (int k = 0; k < spp->m_results.nsv; ++k) {
        const int p = spp->m_results.prn[k];
        SCOPED_TRACE(p);
        EXPECT_EQ(spp->m_results.rcvPCV[p - 1], 0.0);
        EXPECT_EQ(spp->m_results.rcvPCOL1[p - 1], 0.0);
        EXPECT_EQ(spp->m_results.rcvPCOL2[p - 1], 0.0);
        EXPECT_EQ(spp->m_results.satPCOL1[p - 1], 0.0);
        EXPECT_EQ(spp->m_results.satPCOL2[p - 1], 0.0);
        // Range with Sagnac term from the station, line of sight a unit vector.
        const double* rs = spp->m_extra.satPosition[k];
        const double* los = spp->m_results.lineOfSight[p - 1];
        const double* x = spp->m_results.position;
        const double d[3] = { rs[0] - x[0], rs[1] - x[1], rs[2] - x[2] };
        EXPECT_NEAR(spp->m_results.range[p - 1],
            norm(d) + 2.4323877909897254e-13 * (rs[0] * x[1] - rs[1] * x[0]), 1e-6);
        EXPECT_NEAR(norm(los), 1.0, 1e-12);
        EXPECT_NEAR(dot(los, d), norm(d), 1e-6);
        // Orbit projection: the line of sight in an orthonormal frame.
        EXPECT_NEAR(norm(spp->m_results.orbitProjection[p - 1]), 1.0, 1e-9);
        // Radial: the range shortens when the satellite rises along its radius.
        EXPECT_LT(spp->m_results.orbitProjection[p - 1][0], 0.0);
        // Troposphere: GMF at the stored elevation.
        const double el = spp->m_results.elevation[p - 1];
        double mw;
        const double mh
            = gmf(spp->m_mjd, llh[0], llh[1], llh[2], (90 - el) * M_PI / 180, &mw, nullptr, nullptr);
        EXPECT_NEAR(spp->m_results.hydrostaticDelay[p - 1], mh * zhd, 1e-12);
        EXPECT_NEAR(spp->m_results.wetMapping[p - 1], mw, 1e-12 * mw); // the angle may round differently
        EXPECT_GE(mw, 1.0);
        // Relativistic path delay of GPS: 1 to 2.5 cm.
        EXPECT_GT(spp->m_results.relativisticDelay[p - 1], 0.01);
        EXPECT_LT(spp->m_results.relativisticDelay[p - 1], 0.025);
        // Wind-up of the first epoch: a fraction of a cycle.
        EXPECT_LE(std::fabs(spp->m_results.windup[p - 1]), 0.5);
        EXPECT_EQ(spp->m_results.windupEpoch[p - 1], spp->m_results.windup[p - 1]);
    }
}

// A receiver antenna with distinct east, north and up offsets (stored up,
// north, east as the ANTEX reader returns them) and an antenna reference
// offset: the station moves by the east/north/up vectors, and each
// satellite's PCO terms are the projections of dIF - pco on its line of sight.
TEST(PNTSPPModel, ReceiverOffsetsOrderAndSigns)
{
    SppScenario sc;
    auto spp = solver();
    const pnt::_gps_blob e = sc.epoch(sc.visible, spp->m_tropo);
    apcv_t rcv = zeroApcv();
    const double up1 = 0.090, north1 = 0.002, east1 = -0.004; // L1
    const double up2 = 0.120, north2 = -0.003, east2 = 0.005; // L2
    rcv.pco[0][0] = up1;
    rcv.pco[0][1] = north1;
    rcv.pco[0][2] = east1;
    rcv.pco[1][0] = up2;
    rcv.pco[1][1] = north2;
    rcv.pco[1][2] = east2;
    // PCV depending on the zenith angle only: 1 mm per 5 degrees.
    for (int f = 0; f < 2; ++f)
        for (int a = 0; a < 73; ++a)
            for (int z = 0; z < 19; ++z)
                rcv.pcv[f][a][z] = 0.001 * z;
    const double delta[3] = { 1.2, 0.3, -0.4 }; // up, east, north
    ASSERT_TRUE(quiet(*spp, sc, e, &rcv, nullptr, delta));

    double tide[3];
    solidtide(sc.truth, 2155, sc.tow, 37, 0.0, tide);
    const double shift[3] = { spp->m_results.position[0] - sc.truth[0] - tide[0],
        spp->m_results.position[1] - sc.truth[1] - tide[1],
        spp->m_results.position[2] - sc.truth[2] - tide[2] };
    double enu[3];
    toEnu(sc.truth, shift, enu);
    const double dIF[3]
        = { ALPHA * east1 + BETA * east2, ALPHA * north1 + BETA * north2, ALPHA * up1 + BETA * up2 };
    EXPECT_NEAR(enu[0], 0.3 + dIF[0], 1e-9);
    EXPECT_NEAR(enu[1], -0.4 + dIF[1], 1e-9);
    EXPECT_NEAR(enu[2], 1.2 + dIF[2], 1e-9);
    // The ionosphere-free phase centre lies below the L1 and L2 centres here.
    EXPECT_LT(dIF[2], up1);

    const double p1[3] = { east1, north1, up1 }, p2[3] = { east2, north2, up2 };
    bool sawEast = false, sawWest = false;
    for (int k = 0; k < spp->m_results.nsv; ++k) {
        const int p = spp->m_results.prn[k];
        SCOPED_TRACE(p);
        double l[3];
        toEnu(sc.truth, spp->m_results.lineOfSight[p - 1], l);
        double e1 = 0, e2 = 0;
        for (int i = 0; i < 3; ++i) {
            e1 += (dIF[i] - p1[i]) * l[i];
            e2 += (dIF[i] - p2[i]) * l[i];
        }
        EXPECT_NEAR(spp->m_results.rcvPCOL1[p - 1], e1, 1e-9);
        EXPECT_NEAR(spp->m_results.rcvPCOL2[p - 1], e2, 1e-9);
        // Above 45 degrees the up offsets dominate: the ionosphere-free centre
        // is lower, so both ranges are shorter from it.
        if (spp->m_results.elevation[p - 1] > 45) {
            EXPECT_LT(spp->m_results.rcvPCOL1[p - 1], 0.0);
            EXPECT_LT(spp->m_results.rcvPCOL2[p - 1], 0.0);
        }
        // The east offsets enter with the east component of the line of sight.
        if (l[0] > 0.5) sawEast = true;
        if (l[0] < -0.5) sawWest = true;
        // PCV row angle is the zenith angle; alpha + beta = 1.
        const double zen = 90 - spp->m_results.elevation[p - 1];
        EXPECT_NEAR(spp->m_results.rcvPCV[p - 1], 0.001 * zen / 5 * (ALPHA + BETA), 1e-9);
    }
    EXPECT_TRUE(sawEast && sawWest); // the epoch has satellites on both sides

    // An antenna reference offset of exactly zero is not applied; one non-zero
    // component applies all three.
    auto s0 = solver();
    const double zero[3] = { 0, 0, 0 };
    ASSERT_TRUE(quiet(*s0, sc, e, &rcv, nullptr, zero));
    auto sn = solver();
    ASSERT_TRUE(quiet(*sn, sc, e, &rcv, nullptr, nullptr));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(s0->m_results.position[i], sn->m_results.position[i]);
    const double eastOnly[3] = { 0, 0.5, 0 };
    ASSERT_TRUE(quiet(*s0, sc, e, &rcv, nullptr, eastOnly));
    const double d[3] = { s0->m_results.position[0] - sn->m_results.position[0],
        s0->m_results.position[1] - sn->m_results.position[1],
        s0->m_results.position[2] - sn->m_results.position[2] };
    toEnu(sc.truth, d, enu);
    EXPECT_NEAR(enu[0], 0.5, 1e-9);
    EXPECT_NEAR(enu[1], 0.0, 1e-9);
    EXPECT_NEAR(enu[2], 0.0, 1e-9);
}

// Satellite offsets along the body z axis (towards the geocentre, so
// independent of the Sun): the L1 and L2 terms are the projections of
// dIF - dL1 and dIF - dL2 on the line of sight towards the receiver; equal
// offsets on both frequencies give exactly zero.
TEST(PNTSPPModel, SatelliteOffsets)
{
    SppScenario sc;
    auto spp = solver();
    const pnt::_gps_blob e = sc.epoch(sc.visible, spp->m_tropo);
    std::vector<apcv_t> sat(32, zeroApcv());
    for (apcv_t& a : sat) {
        a.pco[0][2] = 1.0;
        a.pco[1][2] = 1.2;
    }
    const int same = sc.visible[1];
    sat[same - 1].pco[1][2] = 1.0;
    ASSERT_TRUE(quiet(*spp, sc, e, nullptr, sat.data(), nullptr));
    for (int k = 0; k < spp->m_results.nsv; ++k) {
        const int p = spp->m_results.prn[k];
        SCOPED_TRACE(p);
        if (p == same) {
            EXPECT_EQ(spp->m_results.satPCOL1[p - 1], 0.0);
            EXPECT_EQ(spp->m_results.satPCOL2[p - 1], 0.0);
            continue;
        }
        const double* rs = spp->m_extra.satPosition[k];
        const double* los = spp->m_results.lineOfSight[p - 1];
        const double ez[3] = { -rs[0] / norm(rs), -rs[1] / norm(rs), -rs[2] / norm(rs) };
        const double dIF = 2.54572778016316 * 1.0 - 1.5457277801631601 * 1.2;
        EXPECT_NEAR(spp->m_results.satPCOL1[p - 1], -(dIF - 1.0) * dot(ez, los), 1e-9);
        EXPECT_NEAR(spp->m_results.satPCOL2[p - 1], -(dIF - 1.2) * dot(ez, los), 1e-9);
        // ez points almost against the line of sight: the L1 phase centre lies
        // 0.31 m nearer the Earth than the ionosphere-free one, so its range is
        // shorter by nearly as much.
        EXPECT_LT(spp->m_results.satPCOL1[p - 1], -0.28);
        EXPECT_GT(spp->m_results.satPCOL1[p - 1], -0.31);
    }
}

// A satellite that leaves the list has wind-up 0 from then on (NaN in the
// epoch's array) and restarts from 0 when it comes back; without the
// history update every epoch starts from the same history.
TEST(PNTSPPModel, WindupContinuity)
{
    SppScenario sc;
    auto spp = solver();
    std::vector<int> all = sc.visible;
    std::vector<int> without(all.begin(), all.end() - 1);
    const int leaving = all.back();
    std::vector<double> history;
    testing::internal::CaptureStderr();
    for (int step = 0; step < 40; ++step) {
        const double time[2] = { sc.week, sc.tow + 30 * step };
        const std::vector<int>& list = step >= 20 && step < 25 ? without : all;
        ASSERT_TRUE(spp->process(sc.truth, time, int(list.size()), list.data(), sc.db, nullptr, nullptr));
        const double w = spp->m_results.windup[leaving - 1];
        if (step >= 20 && step < 25) {
            EXPECT_EQ(w, 0.0);
            EXPECT_TRUE(std::isnan(spp->m_results.windupEpoch[leaving - 1]));
        } else {
            EXPECT_EQ(spp->m_results.windupEpoch[leaving - 1], w);
            if (step == 25) {
                EXPECT_LE(std::fabs(w), 0.5); // restarted
            }
            if (!history.empty() && step != 25) {
                EXPECT_LT(std::fabs(w - history.back()), 0.25);
            }
            history.push_back(w);
        }
        for (int p = 1; p <= 32; ++p)
            EXPECT_EQ(spp->m_windupHistory[p - 1], spp->m_results.windup[p - 1]);
    }
    testing::internal::GetCapturedStderr();

    // No history update: the same start every epoch.
    auto frozen = solver();
    frozen->m_updateHistory = false;
    frozen->m_windupHistory[all[0] - 1] = 5.0;
    for (int step = 0; step < 3; ++step) {
        const double time[2] = { sc.week, sc.tow + 30 * step };
        testing::internal::CaptureStderr();
        ASSERT_TRUE(frozen->process(sc.truth, time, int(all.size()), all.data(), sc.db, nullptr, nullptr));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(frozen->m_windupHistory[all[0] - 1], 5.0);
        EXPECT_NEAR(frozen->m_results.windup[all[0] - 1], 5.0, 0.5);
    }
}

// The geometry-only variant: satellites by geometric light time from the
// approximate position, range without Sagnac term, angles from the station.
TEST(PNTSPPModel, GeometryOnlyVariant)
{
    SppScenario sc;
    auto geo = solver();
    const double time[2] = { sc.week, sc.tow };
    testing::internal::CaptureStderr();
    ASSERT_TRUE(geo->process(sc.truth, time, 4, sc.visible.data(), sc.db, nullptr, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "PNTSPPSolver::process: Not Enough Visible Satellite more than 5\n");
    ASSERT_TRUE(geo->process(sc.truth, time, int(sc.visible.size()), sc.visible.data(), sc.db, nullptr, nullptr));
    ASSERT_EQ(geo->m_results.nsv, int(sc.visible.size()));
    EXPECT_EQ(geo->m_sppNsv, geo->m_results.nsv);

    auto full = solver();
    const pnt::_gps_blob e = sc.epoch(sc.visible, full->m_tropo);
    ASSERT_TRUE(quiet(*full, sc, e, nullptr, nullptr, nullptr));
    for (int k = 0; k < geo->m_results.nsv; ++k) {
        const int p = geo->m_results.prn[k];
        SCOPED_TRACE(p);
        const double* rs = geo->m_extra.satPosition[k];
        const double* x = geo->m_results.position;
        const double d[3] = { rs[0] - x[0], rs[1] - x[1], rs[2] - x[2] };
        EXPECT_NEAR(geo->m_results.range[p - 1], norm(d), 1e-6); // no Sagnac term
        // Travel time: the distance from the approximate position over c, as
        // converged before the last evaluation moved the transmission time by
        // the satellite clock (the satellite moves at most 1 km/s along the
        // line of sight).
        const double clockShift = std::fabs(geo->m_results.satClock[p - 1]) / SppScenario::C;
        EXPECT_NEAR(geo->m_extra.signalTime[k] * SppScenario::C, geo->m_extra.slotRange[k], 1e-3 + 1000 * clockShift);
        // Earth rotation applied to the satellite here, the Sagnac term there:
        // the ranges agree to the satellite's motion during the receiver clock
        // and troposphere delay of the full form's transmission time (about 4 us).
        double el, az;
        elevaz(x, rs, &el, &az);
        EXPECT_NEAR(geo->m_results.elevation[p - 1], (el < 0 ? el + 2 * M_PI : el) * 180 / M_PI, 1e-9);
        EXPECT_NEAR(geo->m_results.range[p - 1], full->m_results.range[p - 1], 0.05);
        // Both clocks hold the relativistic term, here as -2 sqrt(mu A) e sin E
        // / c^2, there (the broadcast state) as -2 r.v / c^2: they differ by
        // the harmonic corrections' radius rate, up to about 2 cm.
        EXPECT_NEAR(geo->m_results.satClock[p - 1], full->m_results.satClock[p - 1], 0.03);
    }
}

// The operations without callers: the earlier wind-up variant keeps radians
// in windup and gives the same cycles as the dipole function from a zero
// history; the tide and the ionosphere-free PCV combination.
TEST(PNTSPPModel, SmallerOperations)
{
    SppScenario sc;
    auto spp = solver();
    const pnt::_gps_blob e = sc.epoch(sc.visible, spp->m_tropo);
    ASSERT_TRUE(quiet(*spp, sc, e, nullptr, nullptr, nullptr));
    double cycles[32];
    std::copy(spp->m_results.windupEpoch, spp->m_results.windupEpoch + 32, cycles);
    for (double& h : spp->m_windupHistory)
        h = 0.0;
    double out[32];
    spp->calculatePhaseWindUpError(spp->m_results.position, out);
    for (int p = 1; p <= 32; ++p) {
        SCOPED_TRACE(p);
        if (std::isnan(cycles[p - 1])) {
            EXPECT_TRUE(std::isnan(out[p - 1]));
            EXPECT_EQ(spp->m_results.windup[p - 1], 0.0);
            continue;
        }
        EXPECT_NEAR(out[p - 1], cycles[p - 1], 1e-12);
        EXPECT_NEAR(spp->m_results.windup[p - 1], 2 * M_PI * cycles[p - 1], 1e-9);
    }
    // A history of 3 cycles (in radians) moves the result by whole turns.
    const int p0 = spp->m_results.prn[0];
    spp->m_windupHistory[p0 - 1] = 2 * M_PI * (3 + cycles[p0 - 1]);
    spp->calculatePhaseWindUpError(spp->m_results.position, out);
    EXPECT_NEAR(out[p0 - 1], 3 + cycles[p0 - 1], 1e-9);

    double tide[3], ref[3];
    spp->calculateSolidTideError(sc.truth, tide);
    solidtide(sc.truth, 2155, sc.tow, 37, 0.0, ref);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(tide[i], ref[i]);

    std::vector<double> l1(73 * 19, 0.004), l2(73 * 19, 0.001);
    EXPECT_NEAR(spp->calculateAntennaPhaseCenterCorrection(l1.data(), l2.data(), 30, 100),
        ALPHA * 0.004 + BETA * 0.001, 1e-15);
}
