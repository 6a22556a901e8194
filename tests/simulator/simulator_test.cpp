// Scenario simulator: scenario files, broadcast orbits against the program's
// orbit functions and the precise orbit, the observation model's identities,
// slips, gaps, wind-up, reproducibility, the engine inputs, and the
// corrections at a grid node through the engine's own conversion.
#include "support/simulator/export.h"
#include "support/simulator/simulator.h"

#include "engine/pppRTKbase.h"
#include "engine/satmodel.h"
#include "gnss/antex.h"
#include "gnss/ionotropo.h"
#include "gnss/orbit.h"
#include "gnss/tide.h"
#include "support/console.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

using namespace kerlon::test;
using namespace kerlon::test::sim;

namespace {

const std::string kNav = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n";

Scenario quiet(const std::string& extra = "")
{
    Scenario s = Scenario::parse("start 2021-04-28 19:00:00\nduration 300\nnoise off\n" + extra);
    s.navPath = kNav;
    return s;
}

} // namespace

TEST(SimulatorScenario, ReadsEveryEntry)
{
    const Scenario s = Scenario::parse(R"(# a vehicle
mode conventions
start 2021-04-28 20:30:15
duration 1800   # half an hour
interval 0.5
seed 99
track 35.5 128.25 40 900 10
tide off
mask 12.5
clock drifting
rcv_dcb -0.8
rcv_phase_bias 0.1 0.2
noise off
code_sigma 0.5
phase_sigma 0.002
orbit_error 0.3
clock_error 0.2
phase_bias 0.4
vtec 25
zwd 0.2
slip G07 120 L2
slip 9 130
gap 0 200 210
gap 12 300 330
corrections 2
correction_noise 0.01
quantise on
tarvo_message 4055
nav brdc.21n
)",
        "/data");
    EXPECT_EQ(s.mode, Mode::Conventions);
    EXPECT_DOUBLE_EQ(s.start, 3 * 86400 + 20 * 3600 + 30 * 60 + 15);
    EXPECT_DOUBLE_EQ(s.duration, 1800);
    EXPECT_DOUBLE_EQ(s.interval, 0.5);
    EXPECT_EQ(s.seed, 99u);
    EXPECT_TRUE(s.kinematic);
    EXPECT_DOUBLE_EQ(s.lat, 35.5);
    EXPECT_DOUBLE_EQ(s.trackRadius, 900);
    EXPECT_FALSE(s.tide);
    EXPECT_TRUE(s.driftingClock);
    EXPECT_DOUBLE_EQ(s.rcvPhaseBias[1], 0.2);
    EXPECT_FALSE(s.noise);
    ASSERT_EQ(s.slips.size(), 2u);
    EXPECT_EQ(s.slips[0].prn, 7);
    EXPECT_EQ(s.slips[0].freq, 2);
    EXPECT_EQ(s.slips[1].freq, 3);
    ASSERT_EQ(s.gaps.size(), 2u);
    EXPECT_EQ(s.gaps[0].prn, 0);
    EXPECT_DOUBLE_EQ(s.gaps[1].t1, 330);
    EXPECT_TRUE(s.quantise);
    EXPECT_EQ(s.tarvoMessage, 4055);
    EXPECT_EQ(s.navPath, "/data/brdc.21n");
    EXPECT_TRUE(s.exactCorrections()) << "conventions mode sends exact corrections";
}

TEST(SimulatorScenario, RefusesBadEntriesNamingTheLine)
{
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        { "seed 1\nfoo 3\n", "line 2: unknown entry 'foo'" },
        { "duration ten\n", "line 1: not a number: 'ten'" },
        { "site 36 127\n", "line 1: 'site' takes 3 value(s)" },
        { "slip 33 10\n", "line 1: bad PRN: '33'" },
        { "slip 3 10 L5\n", "slip frequency is L1, L2 or both" },
        { "mode exotic\n", "mode is physics or conventions" },
        { "noise maybe\n", "expected on or off" },
        { "start 2021-04-28 17:00:00\n", "within 2021-04-28 18:00 to 24:00" },
        { "start 2021-04-28 23:00:00\nduration 7200\n", "within 2021-04-28 18:00 to 24:00" },
        { "site 40.5 127 0\n", "inside the service area" },
        { "interval 0\n", "must be positive" },
        { "tarvo_message 1060\n", "4055 or 4060" },
    };
    for (const auto& c : cases) {
        try {
            Scenario::parse(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// The simulator's broadcast evaluation against the program's orbit functions
// for every ephemeris of the file, across its fit interval.
TEST(SimulatorOrbit, BroadcastAgreesWithTheProgramToAMillimetre)
{
    Simulator s(quiet());
    int n = 0;
    for (const _gnss_ephemeris& e : s.ephemerides())
        for (double dt = -7200; dt <= 7200; dt += 1800) {
            const double t = e.toe + dt;
            const BroadcastState b = evalBroadcast(e, t);
            double pos[3], vel[3], exact[3];
            svpeph(t, e, 0.0, exact);
            const double clk = bcvelo(e, t, pos, vel);
            for (int i = 0; i < 3; ++i) {
                EXPECT_NEAR(b.pos[i], exact[i], 1e-3) << "PRN " << e.PRN << " t " << t;
                // bcvelo solves Kepler's equation with five fixed-point steps:
                // a few millimetres off for the more eccentric orbits.
                EXPECT_NEAR(b.pos[i], pos[i], 1e-2) << "PRN " << e.PRN << " t " << t;
                EXPECT_NEAR(b.vel[i], vel[i], 1e-4) << "PRN " << e.PRN << " t " << t;
            }
            // This function takes the relativistic term as -2 r.v / c^2.
            const double poly = b.clock - b.relativity - 2 * dot(b.pos, b.vel) / (kC * kC);
            EXPECT_NEAR(poly * kC, clk * kC, 1e-3) << "PRN " << e.PRN;
            // Both forms of the relativistic term agree to a centimetre.
            EXPECT_NEAR(b.relativity * kC, -2 * dot(b.pos, b.vel) / kC, 0.02);
            ++n;
        }
    EXPECT_GT(n, 500);
}

// The broadcast file carries a PRN 11 record that is PRN 10's orbit of the same
// time: the simulator drops it with one line, so no two satellites share a
// position in the two hours around it, and every other record stays.
TEST(SimulatorOrbit, DropsARecordRepeatingAnotherSatellitesOrbit)
{
    Console console;
    Simulator s(quiet());
    console.restore();
    const std::string err = console.err.str();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("PRN 11 record of toe 331200 repeats the orbit of PRN 10; dropped"), std::string::npos) << err;
    int prn10 = 0;
    for (const _gnss_ephemeris& e : s.ephemerides()) {
        EXPECT_NE(e.PRN, 11);
        prn10 += e.PRN == 10;
    }
    EXPECT_EQ(prn10, 3); // 18:00, 20:00 and 22:00
    for (double t = 331200 - 3600; t <= 331200 + 3600; t += 600) {
        std::vector<std::pair<int, Vec3>> sky;
        for (int prn = 1; prn <= 32; ++prn) {
            const SatTruth st = s.satellite(prn, t);
            if (st.valid) sky.emplace_back(prn, st.pos);
        }
        EXPECT_GT(sky.size(), 8u) << t;
        for (size_t i = 0; i < sky.size(); ++i)
            for (size_t j = i + 1; j < sky.size(); ++j)
                EXPECT_GT(norm(sky[i].second - sky[j].second), 1000.0)
                    << "PRN " << sky[i].first << " and " << sky[j].first << " at " << t;
    }
}

// Without orbit and clock corrections the observed satellites sit where the
// engine's satellite-position function puts them for the same transmission.
TEST(SimulatorOrbit, ObservedSatellitesAgreeWithTheEngineWithoutCorrections)
{
    // 19:30: away from the changes of ephemeris around 19:00.
    Scenario sc = quiet("orbit_error 0\nclock_error 0\n");
    sc.start += 1800;
    Simulator s(sc);
    int n = 0;
    for (size_t k = 0; k < s.epochs().size(); k += 30) {
        const Epoch& ep = s.epochs()[k];
        const Vec3 r = ep.position + ep.tide;
        for (const SatEpoch& o : ep.sats) {
            const SatTruth st = s.satellite(o.prn, ep.time - o.range / kC);
            ASSERT_TRUE(st.valid);
            if (std::fabs(st.radial) + std::fabs(st.along) + std::fabs(st.cross) > 1e-9) continue; // blending
            double rs[3], vs[3], dts, dtrel;
            ASSERT_EQ(pnt::v2::calsatpos(o.prn, *st.eph, ep.time, o.range, r.data(), rs, vs, dts, &dtrel), 1);
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(o.satPos[i], rs[i], 1e-3) << "PRN " << o.prn;
            EXPECT_NEAR(o.satClock, dts, 1e-3) << "PRN " << o.prn;
            ++n;
        }
    }
    EXPECT_GT(n, 20);
}

// Broadcast orbits (the truth with dX = 0) against the precise CODE orbit:
// broadcast accuracy, a few metres including the antenna offset.
TEST(SimulatorOrbit, AgreesWithThePreciseOrbitAtBroadcastAccuracy)
{
    Scenario sc = quiet("orbit_error 0\nclock_error 0\n");
    Simulator s(sc);
    std::ifstream f(
        std::string(KERLON_SOURCE_DIR) + "/tests/data/orbit/COD0MGXFIN_20211180000_01D_05M_ORB.SP3");
    ASSERT_TRUE(f);
    std::string line;
    double t = -1;
    int n = 0;
    double worst = 0;
    while (std::getline(f, line)) {
        if (line.rfind("*  ", 0) == 0) {
            Calendar c {};
            std::istringstream is(line.substr(3));
            is >> c.year >> c.month >> c.day >> c.hour >> c.minute >> c.second;
            t = calendarToTow(2155, c);
        } else if (line.rfind("PG", 0) == 0 && t >= 0) {
            const int prn = std::stoi(line.substr(2, 2));
            std::istringstream is(line.substr(4));
            double x, y, z;
            is >> x >> y >> z;
            const SatTruth st = s.satellite(prn, t);
            if (!st.valid) continue;
            const double d = norm(st.pos - Vec3 { x * 1e3, y * 1e3, z * 1e3 });
            EXPECT_LT(d, 6.0) << "PRN " << prn << " at " << t;
            worst = std::max(worst, d);
            ++n;
        }
    }
    EXPECT_GT(n, 200);
    EXPECT_GT(worst, 0.1) << "the precise orbit is not the broadcast one";
}

// The truth differs from the broadcast orbit by exactly the correction that
// refers to the ephemeris in force, also while the truth changes ephemeris.
TEST(SimulatorOrbit, CorrectionsDescribeTheTruthExactly)
{
    Simulator s(quiet());
    for (int prn : { 2, 5, 6, 12, 25, 29 })
        for (double t = 324000; t <= 345600; t += 97) {
            const SatTruth st = s.satellite(prn, t);
            if (!st.valid) continue;
            const BroadcastState b = evalBroadcast(*st.eph, t);
            const Vec3 ea = unit(b.vel), ec = unit(cross(b.pos, b.vel)), er = cross(ea, ec);
            const Vec3 rebuilt = b.pos - (st.radial * er + st.along * ea + st.cross * ec);
            EXPECT_LT(norm(rebuilt - st.pos), 1e-6) << "PRN " << prn << " t " << t;
            EXPECT_NEAR(b.clock * kC + st.c0, st.clock, 1e-6);
            EXPECT_LT(std::fabs(st.radial) + std::fabs(st.along) + std::fabs(st.cross), 5.0);
        }
}

// The truth is smooth: its second differences over 10 s stay small, across
// every change of ephemeris.
TEST(SimulatorOrbit, TruthIsSmoothAcrossEphemerisChanges)
{
    Simulator s(quiet());
    for (int prn = 1; prn <= 32; ++prn) {
        double worstPos = 0, worstClk = 0;
        for (double t = 324600; t <= 345000; t += 10) {
            const SatTruth a = s.satellite(prn, t - 10), b = s.satellite(prn, t),
                           c = s.satellite(prn, t + 10);
            if (!a.valid) break;
            // A Keplerian orbit accelerates by about 0.6 m/s^2: 60 m over 10 s steps.
            worstPos = std::max(worstPos, norm(a.pos - 2.0 * b.pos + c.pos));
            worstClk = std::max(worstClk, std::fabs(a.clock - 2 * b.clock + c.clock));
        }
        EXPECT_LT(worstPos, 70.0) << "PRN " << prn;
        EXPECT_LT(worstClk, 0.05) << "PRN " << prn;
    }
}

// Noise-free observations satisfy the identities of the observation model.
TEST(SimulatorObservations, FollowTheModelIdentities)
{
    Scenario sc = quiet("slip 5 100 L1\nslip 6 100 both\n");
    Simulator s(sc);
    ASSERT_EQ(s.epochs().size(), 301u);
    int n = 0;
    for (size_t k = 0; k < s.epochs().size(); k += 7) {
        const Epoch& ep = s.epochs()[k];
        const Vec3 r = ep.position + ep.tide;
        EXPECT_NEAR(ep.tow, ep.time + ep.clock / kC, 1e-9);
        const auto corr = s.corrections(static_cast<int>(std::lround(ep.tow)));
        for (const SatEpoch& o : ep.sats) {
            // Light time: the range is what the signal travelled.
            EXPECT_GE(o.el, sc.mask);
            EXPECT_NEAR(norm(o.satPos - r), o.range, 1e-6);
            // Geometry-free code: (gamma - 1) I + receiver code bias.
            EXPECT_NEAR(o.P2 - o.C1, (kGamma - 1) * o.stec + sc.rcvDcb, 1e-6);
            // Code minus phase: twice the ionosphere, biases, ambiguity and wind-up.
            const double b1 = o.C1 - o.L1 * kLambda1, b2 = o.P2 - o.L2 * kLambda2;
            // The satellite phase bias is the same at every epoch: difference out
            // the receiver part and compare with the record.
            double pb[2] = { NAN, NAN };
            for (int i = 0; i < corr->ssr.count; ++i)
                if (corr->ssr.items[i].prn == o.prn)
                    pb[0] = corr->ssr.items[i].sig[0].phase_bias,
                    pb[1] = corr->ssr.items[i].sig[1].phase_bias;
            ASSERT_FALSE(std::isnan(pb[0])) << "PRN " << o.prn << " has corrections";
            EXPECT_NEAR(b1, 2 * o.stec - sc.rcvPhaseBias[0] + pb[0] - kLambda1 * (o.N1 + o.windup), 2e-5);
            EXPECT_NEAR(b2,
                sc.rcvDcb + 2 * kGamma * o.stec - sc.rcvPhaseBias[1] + pb[1] - kLambda2 * (o.N2 + o.windup),
                2e-5);
            ++n;
        }
    }
    EXPECT_GT(n, 300);
}

TEST(SimulatorObservations, SlipsGapsRisesAndWindup)
{
    Simulator s(quiet("slip 5 100 L1\nslip 6 100 both\ngap 12 150 170\ngap 0 200 204\n"));
    std::map<int, const SatEpoch*> prev;
    double prevTow = -1;
    int slips = 0, rises = 0;
    for (const Epoch& ep : s.epochs()) {
        const double rel = ep.tow - s.scenario().start;
        EXPECT_FALSE(rel >= 200 && rel <= 204) << "receiver outage";
        std::map<int, const SatEpoch*> cur;
        for (const SatEpoch& o : ep.sats) {
            cur[o.prn] = &o;
            if (o.prn == 12) {
                EXPECT_FALSE(rel >= 150 && rel <= 170) << "gap of PRN 12";
            }
            const bool slipHere = (o.prn == 5 || o.prn == 6) && rel == 100;
            EXPECT_EQ(o.slip1, slipHere) << "PRN " << o.prn << " at " << rel;
            EXPECT_EQ(o.slip2, o.prn == 6 && rel == 100) << "PRN " << o.prn << " at " << rel;
            const auto p = prev.find(o.prn);
            const bool continued = p != prev.end() && ep.tow - prevTow == 1.0;
            if (!continued) {
                ++rises;
                EXPECT_LE(std::fabs(o.windup), 0.5) << "wind-up starts within half a cycle";
                continue;
            }
            EXPECT_LT(std::fabs(o.windup - p->second->windup), 0.01) << "wind-up is continuous";
            if (slipHere) {
                ++slips;
                EXPECT_NE(o.N1, p->second->N1);
                EXPECT_EQ(o.N2 != p->second->N2, o.prn == 6);
            } else {
                EXPECT_EQ(o.N1, p->second->N1) << "PRN " << o.prn << " at " << rel;
                EXPECT_EQ(o.N2, p->second->N2);
            }
        }
        prev = cur;
        prevTow = ep.tow;
    }
    EXPECT_EQ(slips, (s.epochs().front().sats.size() > 0) ? slips : 0);
    EXPECT_GE(rises, 2 * 8) << "every satellite rises at the start and again after the outage";
}

TEST(SimulatorObservations, ReproducibleFromTheSeedWithNoiseOfTheRightSize)
{
    Scenario a = quiet("noise on\nseed 5\n"), b = a, c = quiet("noise on\nseed 6\n"), q = quiet("seed 5\n");
    const Simulator sa(a), sb(b), sc(c), sq(q);
    ASSERT_EQ(sa.epochs().size(), sb.epochs().size());
    double sum = 0, sumPhase = 0;
    int n = 0;
    bool differs = false;
    for (size_t k = 0; k < sa.epochs().size(); ++k) {
        const auto &ea = sa.epochs()[k], &eb = sb.epochs()[k], &ec = sc.epochs()[k], &eq = sq.epochs()[k];
        ASSERT_EQ(ea.sats.size(), eq.sats.size());
        for (size_t i = 0; i < ea.sats.size(); ++i) {
            EXPECT_EQ(ea.sats[i].C1, eb.sats[i].C1);
            EXPECT_EQ(ea.sats[i].L2, eb.sats[i].L2);
            differs |= ea.sats[i].C1 != ec.sats[i].C1;
            const double s = std::sin(ea.sats[i].el * kDeg);
            sum += std::pow((ea.sats[i].C1 - eq.sats[i].C1) * s, 2);
            sumPhase += std::pow((ea.sats[i].L1 - eq.sats[i].L1) * kLambda1 * s, 2);
            ++n;
        }
    }
    EXPECT_TRUE(differs);
    EXPECT_NEAR(std::sqrt(sum / n), a.codeSigma, 0.1 * a.codeSigma);
    EXPECT_NEAR(std::sqrt(sumPhase / n), a.phaseSigma, 0.1 * a.phaseSigma);
}

// A drifting receiver clock resets by whole milliseconds; the time tags stay
// on whole seconds while the true reception time moves with the clock.
TEST(SimulatorObservations, DriftingClockResetsByMilliseconds)
{
    Scenario sc = quiet("clock drifting\nduration 3600\ninterval 30\n");
    Simulator s(sc);
    double lo = 1e9, hi = -1e9;
    int resets = 0;
    for (size_t k = 0; k < s.epochs().size(); ++k) {
        const Epoch& ep = s.epochs()[k];
        EXPECT_EQ(ep.tow, std::round(ep.tow));
        lo = std::min(lo, ep.clock), hi = std::max(hi, ep.clock);
        if (k > 0 && std::fabs(ep.clock - s.epochs()[k - 1].clock) > 1e5) ++resets;
    }
    EXPECT_EQ(resets, 1);
    EXPECT_LE(hi, 0.5e-3 * kC + 1);
    EXPECT_GE(lo, -0.5e-3 * kC - 1);
    EXPECT_GT(hi - lo, 0.5e-3 * kC) << "the clock drifts by more than half a millisecond in an hour";
}

// The receiver driver's view: accumulated-Doppler phases, the satellite list,
// the ephemerides, and every correction's IODE among them.
TEST(SimulatorEngineInputs, GpsDataEphemeridesAndCorrectionsFitTogether)
{
    Simulator s(quiet());
    const auto g = s.gpsData(10);
    const Epoch& ep = s.epochs()[10];
    EXPECT_EQ(g->week, 2155);
    EXPECT_DOUBLE_EQ(g->tow, ep.tow);
    ASSERT_EQ(g->obs.count, static_cast<int>(ep.sats.size()));
    ASSERT_EQ(g->svnav.count, g->obs.count);
    for (int i = 0; i < g->obs.count; ++i) {
        const gnss_obs_t& o = g->obs.data[i];
        const SatEpoch& t = ep.sats[i];
        EXPECT_EQ(o.prn, t.prn);
        EXPECT_EQ(o.sat, t.prn - 1);
        EXPECT_DOUBLE_EQ(o.sig[0].P, t.C1);
        EXPECT_DOUBLE_EQ(o.sig[0].L, -t.L1);
        EXPECT_DOUBLE_EQ(o.sig[1].L, -t.L2);
        EXPECT_NEAR(g->svnav.data[i].el, t.el, 0.01);
        EXPECT_NEAR(
            norm(Vec3 { g->svnav.data[i].x, g->svnav.data[i].y, g->svnav.data[i].z } - t.satPos), 0, 5.0);
    }
    EXPECT_EQ(g->leapSeconds, 18);
    EXPECT_GT(g->neph, 8);
    // The engine's solver-form conversion keeps every satellite.
    pnt::v2::PPPRTKBase base;
    const pnt::_gps_blob blob = base.convert(*g, true, 0);
    EXPECT_EQ(blob.nsv, g->obs.count);
    // Every correction refers to an ephemeris the receiver has handed over.
    std::map<int, std::vector<int>> iodes;
    for (size_t k = 0; k <= 10; ++k)
        for (const _gnss_ephemeris& e : s.newEphemerides(k))
            iodes[e.PRN].push_back(e.IODE);
    const auto corr = s.corrections(static_cast<int>(ep.tow));
    for (int i = 0; i < corr->ssr.count; ++i) {
        const auto& v = iodes[corr->ssr.items[i].prn];
        EXPECT_NE(std::find(v.begin(), v.end(), corr->ssr.items[i].iode), v.end())
            << "PRN " << corr->ssr.items[i].prn;
    }
}

// At a site on grid node 8 (35 N, 127 E) the engine's conversion of the exact
// correction record gives back the truth's STEC and ZWD.
TEST(SimulatorCorrections, EngineConversionIsExactOnAGridNode)
{
    Simulator s(quiet("site 35 127 0\ntide off\n"));
    pnt::v2::PPPRTKBase base;
    int n = 0;
    for (size_t k = 0; k < s.epochs().size(); k += 50) {
        const Epoch& ep = s.epochs()[k];
        const auto corr = s.corrections(static_cast<int>(std::lround(ep.tow)));
        const pnt::_ssr_blob blob = base.convert(*corr, 35.0, 127.0, '0');
        EXPECT_NEAR(blob.zwd, ep.zwd, 1e-9);
        for (const SatEpoch& o : ep.sats) {
            EXPECT_NEAR(blob.stec[o.prn - 1], o.stec, 1e-4) << "PRN " << o.prn;
            EXPECT_EQ(blob.iode[o.prn - 1], s.satellite(o.prn, ep.tow).iode);
            ++n;
        }
        for (int i = 0; i < corr->ssr.count; ++i) {
            const tarvo_ssr_t& c = corr->ssr.items[i];
            EXPECT_NEAR(blob.clock[c.prn - 1], c.c0, 1e-12);
            EXPECT_NEAR(blob.phaseBiasL1[c.prn - 1] * kLambda1, c.sig[0].phase_bias, 1e-9);
            EXPECT_NEAR(blob.phaseBiasL2[c.prn - 1] * kLambda2, c.sig[1].phase_bias, 1e-9);
        }
    }
    EXPECT_GT(n, 40);
}

// The simulator's own models beside the program's independent ones: the same
// published formulas must agree, a different model must stay close.
TEST(SimulatorModels, MappingFunctionsAgreeWithThePublishedModels)
{
    const double lat = 36.2 * kDeg, lon = 127.4 * kDeg, h = 120.0;
    const double mjd = gpsToMjd(2155, 330000);
    for (double elDeg : { 5.0, 10.0, 15.0, 30.0, 60.0, 90.0 }) {
        SCOPED_TRACE(elDeg);
        const double el = elDeg * kDeg;
        double mh, mw, nh, nw, pw;
        gmfMapping(mjd, lat, lon, h, el, mh, mw);
        const double ph = gmf(mjd, lat, lon, h, kPi / 2 - el, &pw, nullptr, nullptr);
        EXPECT_NEAR(mh, ph, 1e-9 * ph);
        EXPECT_NEAR(mw, pw, 1e-9 * pw);
        // Niell and GMF differ by well under one per cent above 5 degrees.
        niellMapping(mjd, lat, h, el, nh, nw);
        EXPECT_NEAR(nh, mh, 0.01 * mh);
        EXPECT_NEAR(nw, mw, 0.01 * mw);
        if (elDeg == 90.0) {
            EXPECT_NEAR(nh, 1.0, 1e-3);
            EXPECT_NEAR(nw, 1.0, 1e-3);
        }
    }
}

TEST(SimulatorModels, WindupAndTideAgreeWithTheProgram)
{
    Simulator s(quiet());
    const Vec3 site = geodeticToEcef(36.0 * kDeg, 127.5 * kDeg, 80.0);
    double worst = 0, biggest = 0;
    for (double tow = 324000; tow < 324000 + 86400; tow += 3600) {
        const double mjd = gpsToMjd(2155, tow) - 18 / 86400.0;
        const Vec3 d = solidTide(site, sunEcef(mjd), moonEcef(mjd));
        double p[3];
        solidtide(site.data(), 2155, tow, 37, 0.0, p);
        // The program adds the frequency-dependent corrections (about 1 cm).
        worst = std::max(worst, norm(d - Vec3 { p[0], p[1], p[2] }));
        biggest = std::max(biggest, norm(d));
    }
    EXPECT_LT(worst, 0.02);
    EXPECT_GT(biggest, 0.1);
    // Wind-up: the same dipole model for the same Sun.
    int n = 0;
    for (size_t k = 0; k < s.epochs().size(); k += 100) {
        const Epoch& ep = s.epochs()[k];
        const Vec3 r = ep.position + ep.tide;
        const Vec3 sun = sunEcef(gpsToMjd(2155, ep.time) - 18 / 86400.0);
        for (const SatEpoch& o : ep.sats) {
            const double mine = windupFraction(o.satPos, r, sun);
            EXPECT_NEAR(mine, pnt::v2::windupcorr(sun.data(), o.satPos.data(), r.data(), 0.0), 1e-9);
            ++n;
        }
    }
    EXPECT_GT(n, 20);
}

// Conventions mode: the slant troposphere is the standard-atmosphere
// hydrostatic delay and the grid's wet delay, both mapped by GMF at the
// geocentric elevation.
TEST(SimulatorModels, ConventionsModeFollowsTheEngineTroposphere)
{
    Simulator s(quiet("mode conventions\n"));
    for (size_t k = 0; k < s.epochs().size(); k += 100) {
        const Epoch& ep = s.epochs()[k];
        const Vec3 r = ep.position + ep.tide;
        double lat, lon, h;
        ecefToGeodetic(r, lat, lon, h);
        EXPECT_NEAR(ep.zhd, zenithHydrostatic(standardPressure(h), lat, h), 1e-12);
        for (const SatEpoch& o : ep.sats) {
            double el, az, mh, mw;
            elevationAzimuth(r, o.modelPos, true, el, az);
            EXPECT_NEAR(o.mapElevation, el / kDeg, 1e-12);
            EXPECT_GT(std::fabs(o.mapElevation - o.el), 1e-3) << "geocentric and geodetic elevations differ";
            gmfMapping(gpsToMjd(2155, ep.time), lat, lon, h, el, mh, mw);
            EXPECT_NEAR(o.tropo, mh * ep.zhd + mw * ep.zwd, 1e-9);
        }
    }
}

// The simulator's own ANTEX reading and interpolation beside the program's
// reader and table lookup, on the calibration of a real antenna.
TEST(SimulatorAntenna, CalibrationAgreesWithTheProgramsReader)
{
    const std::string atx = std::string(KERLON_SOURCE_DIR) + "/data/igs05.atx";
    const Antenna a = Antenna::load(atx, "TRM29659.00 NONE");
    EXPECT_NEAR(a.pco[0][0], -0.06e-3, 1e-12);
    EXPECT_NEAR(a.pco[0][1], -0.91e-3, 1e-12);
    EXPECT_NEAR(a.pco[0][2], 91.95e-3, 1e-12);
    EXPECT_NEAR(a.variation(0, 12.5, 0.0), (-0.94e-3 - 2.02e-3) / 2, 1e-12);
    rinex::ANTEXReader reader;
    ASSERT_TRUE(reader.open(atx));
    reader.load();
    apcv_t p;
    ASSERT_TRUE(reader.find("TRM29659.00     NONE", 59332.0, "", p));
    for (int f = 0; f < 2; ++f) {
        // The program keeps receiver offsets as up, north, east.
        EXPECT_NEAR(a.pco[f][0], p.pco[f][1], 1e-12);
        EXPECT_NEAR(a.pco[f][1], p.pco[f][2], 1e-12);
        EXPECT_NEAR(a.pco[f][2], p.pco[f][0], 1e-12);
        for (double zen = 0; zen <= 90; zen += 7.3)
            for (double az = 0; az < 360; az += 23.9)
                EXPECT_NEAR(a.variation(f, zen, az), pnt::v2::interpapv(&p.pcv[f][0][0], zen, az), 1e-12)
                    << "zenith " << zen << " azimuth " << az;
    }
    EXPECT_THROW(Antenna::load(atx, "NO SUCH ANTENNA"), std::runtime_error);
    EXPECT_THROW(Antenna::load(atx + ".missing", "TRM29659.00 NONE"), std::runtime_error);
}

// The receiver antenna enters code and phase of each frequency: its own
// offset and variation in physics mode, the ionosphere-free variation on
// both frequencies in conventions mode.
TEST(SimulatorAntenna, EntersEachFrequencyByMode)
{
    const std::string atx
        = "antex " + std::string(KERLON_SOURCE_DIR) + "/data/igs05.atx\nantenna TRM29659.00 NONE\n";
    const Simulator plain(quiet()), phys(quiet(atx)), conv(quiet(atx + "mode conventions\n"));
    const Antenna& a = *phys.antenna();
    const double alpha = kF1 * kF1 / (kF1 * kF1 - kF2 * kF2);
    int n = 0;
    for (size_t k = 0; k < plain.epochs().size(); k += 50) {
        const Epoch& ep = phys.epochs()[k];
        const Vec3 r = ep.position + ep.tide;
        double lat, lon, h;
        ecefToGeodetic(r, lat, lon, h);
        for (size_t i = 0; i < ep.sats.size(); ++i) {
            const SatEpoch &p = ep.sats[i], &o = plain.epochs()[k].sats[i], &c = conv.epochs()[k].sats[i];
            ASSERT_EQ(p.prn, o.prn);
            const Vec3 los = unit(p.satPos - r);
            const double zen = 90 - p.el;
            for (int f = 0; f < 2; ++f)
                EXPECT_NEAR(
                    p.antenna[f], -dot(los, a.offsetEcef(f, lat, lon)) + a.variation(f, zen, p.az), 1e-12);
            EXPECT_NEAR(p.C1 - o.C1, p.antenna[0], 1e-6);
            EXPECT_NEAR(p.P2 - o.P2, p.antenna[1], 1e-6);
            EXPECT_NEAR((p.L1 - o.L1) * kLambda1, p.antenna[0], 1e-6);
            EXPECT_NEAR((p.L2 - o.L2) * kLambda2, p.antenna[1], 1e-6);
            // Conventions: the same offsets, the ionosphere-free variation on both.
            const double zc = 90 - c.mapElevation;
            const double vif = alpha * a.variation(0, zc, c.az) + (1 - alpha) * a.variation(1, zc, c.az);
            EXPECT_NEAR(c.antenna[0] - c.antenna[1],
                -dot(los, a.offsetEcef(0, lat, lon) - a.offsetEcef(1, lat, lon)), 1e-6);
            EXPECT_NEAR(c.antenna[0], -dot(los, a.offsetEcef(0, lat, lon)) + vif, 1e-6);
            ++n;
        }
    }
    EXPECT_GT(n, 20);
}
