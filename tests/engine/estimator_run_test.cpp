// One hour of a static receiver through the PPP-RTK estimation chain, the
// modules called by the test in the solver's order for every epoch: cycle-slip
// detection, consistency monitor, IODE matching, single-point solution with
// the model terms, zero-difference model, normal equations, time-out check,
// position estimator, handover check and the monitor's history commit.
//
// The simulator runs in the engine's own conventions with observation noise
// (code 0.1 m, phase 1 mm at the zenith), exact corrections and the site on a
// correction grid node (no interpolation error), so the float
// solution must converge and the ambiguities must fix to the simulator's
// integers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/cycleSlipDetector.h"
#include "engine/monitor.h"
#include "engine/pntSPPSolver.h"
#include "engine/positionEstimator.h"
#include "engine/pppRTKbase.h"
#include "engine/zeroDifferencer.h"
#include "gnss/frames.h"
#include "solution_rev4/pnt.h"
#include "support/simulator/simulator.h"

using namespace pnt::v2;

namespace {

// Horizontal and vertical parts (m) of the ECEF difference d at geodetic
// latitude lat and longitude lon (rad).
void horizontalVertical(const double* d, double lat, double lon, double& h, double& v)
{
    const double sl = std::sin(lat), cl = std::cos(lat), so = std::sin(lon), co = std::cos(lon);
    const double e = -so * d[0] + co * d[1];
    const double n = -sl * co * d[0] - sl * so * d[1] + cl * d[2];
    v = cl * co * d[0] + cl * so * d[1] + sl * d[2];
    h = std::hypot(e, n);
}

// What the run saw, per epoch.
struct EpochOutcome {
    double t = 0; // s after the start
    int status = -1; // estimator status; -1 when the chain stopped before it
    double horizontal = NAN, vertical = NAN; // solution error, m
    int fixedAmbiguities = 0; // integers compared with the truth
    int wrongAmbiguities = 0; // of those, not the simulator's
};

} // namespace

TEST(EstimatorRun, StaticHourConvergesAndFixesToTheTruth)
{
    using namespace kerlon::test::sim;
    const std::string src = KERLON_SOURCE_DIR;
    Scenario sc = Scenario::parse("mode conventions\nstart 2021-04-28 19:00:00\nduration 3600\nseed 25\n"
                                  "site 35 127 0\nmask 10\nnoise on\nphase_sigma 0.001\ncode_sigma 0.1\n");
    sc.navPath = src + "/tests/data/rinex/brdc1180.21n";
    const Simulator sim(sc);
    const double lat = sc.lat * M_PI / 180, lon = sc.lon * M_PI / 180;

    // The solver's modules with their settings.
    PPPRTKBase base;
    CycleSlipDetector cs;
    cs.init();
    PNTSPPSolver spp;
    spp.m_tropoModel = 0; // the standard atmosphere of the conventions
    spp.init();
    spp.m_leapSeconds = 37;
    ZeroDifferencer zd;
    NEQSolver neq;
    PositionEstimator pe;
    {
        // The options without a configuration file.
        const double inf = std::numeric_limits<double>::infinity();
        PositionEstimator::options_t o {};
        const double tau[14] = { 0, 0, 0, 0, 0, 0, inf, inf, inf, inf, inf, inf, inf, inf };
        const double sigma[14] = { 0, 0, 0, 0, 0, 0, 0.6, 0.01, 0, 1, 0, 1, 1, 1 };
        for (int g = 0; g < 14; ++g) {
            o.tau[g] = tau[g];
            o.sigma[g] = sigma[g];
        }
        o.mode = 0;
        pe.configure(o);
    }
    Monitor monitor;
    monitor.configure(&spp, &zd, &pe);

    // A reference position a few metres off the site, as configured.
    const Epoch& first = sim.epochs().front();
    const double approx[3] = { first.position[0] + 3.0, first.position[1] - 2.0, first.position[2] + 4.0 };

    std::vector<EpochOutcome> outcomes;
    _gnss_ephemeris_db db;
    for (size_t k = 0; k < sim.epochs().size(); ++k) {
        const Epoch& ep = sim.epochs()[k];
        EpochOutcome out;
        out.t = ep.tow - sc.start;
        if (k == 0 || !sim.newEphemerides(k).empty()) db = sim.ephemerisStore(ep.time);
        pnt::_gps_blob ob = base.convert(*sim.gpsData(k), true, 0);
        const auto corr = sim.corrections(static_cast<int>(std::lround(ep.tow)));
        const pnt::_ssr_blob cr = base.convert(*corr, sc.lat, sc.lon, '0');
        const int week = static_cast<int>(ob.week);

        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        cs.process(ob.L1, ob.L2);
        ob.nsv = monitor.checkConsistency(ob);
        _gnss_ephemeris_db matched;
        matched.maxAge = 259200;
        base.match(cr, db, matched, ob);
        bool ok = spp.process(approx, ob, matched, nullptr, nullptr, nullptr, nullptr, nullptr);
        int pivot = -1;
        if (ok) {
            pivot = zd.process(ob, cr, spp.m_results);
            ok = pivot > 0;
        }
        if (ok) {
            neq.process(zd.m_results);
            monitor.checkTimeout(week, ob.tow);
            ok = pe.process(&zd.m_results, &neq, &spp.m_results, pivot, &cs, monitor.m_dt);
            monitor.m_handover = false;
            if (ok) monitor.checkHandover(week, ob.tow);
            monitor.update(ob.tow);
        }
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        if (!ok) {
            outcomes.push_back(out);
            continue;
        }

        // The solution as the solver forms it, and its error against the site.
        const PositionEstimator::results_t& r = pe.m_results;
        out.status = r.status;
        double d[3];
        for (int i = 0; i < 3; ++i)
            d[i] = approx[i] + (r.status != 0 ? r.xfix[i] : (*r.x)[zd.m_results.posIndex[i]]) - ep.position[i];
        horizontalVertical(d, lat, lon, out.horizontal, out.vertical);

        // Every integer of a fixed epoch against the simulator's
        // single-differenced ambiguities.
        if (r.status != 0) {
            auto truth = [&](int prn, int f) -> long long {
                for (const SatEpoch& s : ep.sats)
                    if (s.prn == prn) return f == 0 ? s.N1 : s.N2;
                ADD_FAILURE() << "PRN " << prn << " not in the simulated epoch";
                return 0;
            };
            const ndarray<int>& svd = zd.m_results.stateVectorDescription;
            for (int row = 0; row < svd.size(0); ++row) {
                const int kind = svd(row, 1);
                if (kind != STATE_AMBIGUITY_L1 && kind != STATE_AMBIGUITY_L2) continue;
                const double v = r.xfix[row];
                if (v != std::round(v)) continue; // left float by partial fixing or not offered
                const int f = kind == STATE_AMBIGUITY_L1 ? 0 : 1;
                const long long expected = truth(svd(row, 3), f) - truth(pivot, f);
                ++out.fixedAmbiguities;
                if (static_cast<long long>(v) != expected) ++out.wrongAmbiguities;
            }
        }
        outcomes.push_back(out);
    }

    // Converges, then fixes: the first fix early, then nearly every epoch
    // fixed, every fixed integer the simulator's, and the solution settled
    // after five minutes.
    size_t firstFix = outcomes.size();
    for (size_t k = 0; k < outcomes.size() && firstFix == outcomes.size(); ++k)
        if (outcomes[k].status > 0) firstFix = k;
    ASSERT_LT(firstFix, outcomes.size()) << "never fixed";
    EXPECT_LT(outcomes[firstFix].t, 1200.0);
    size_t after = 0, fixedAfter = 0, estimated = 0;
    long long integers = 0, wrong = 0;
    std::vector<double> settled; // horizontal errors of fixed epochs after five minutes
    double largest = 0; // horizontal error of any fixed epoch, m
    for (size_t k = 0; k < outcomes.size(); ++k) {
        const EpochOutcome& o = outcomes[k];
        if (o.status >= 0) ++estimated;
        if (k >= firstFix) {
            ++after;
            if (o.status > 0) ++fixedAfter;
        }
        if (o.status > 0) {
            integers += o.fixedAmbiguities;
            wrong += o.wrongAmbiguities;
            // Every fixed position within 2 cm of the truth, but for the
            // very first epoch: its partial fix rests on one epoch of code
            // and a few integers (about 10 cm).
            if (o.t > 0) {
                largest = std::max(largest, o.horizontal);
                EXPECT_LT(o.horizontal, 0.02) << "fixed epoch at " << o.t << " s, status " << o.status;
            }
            if (o.t >= 300) settled.push_back(o.horizontal);
        }
    }
    EXPECT_GT(estimated, outcomes.size() * 99 / 100) << "epochs without an estimator state";
    EXPECT_GE(fixedAfter, after * 95 / 100) << "fixed epochs after the first fix";
    EXPECT_GT(integers, 0);
    EXPECT_EQ(wrong, 0) << "of " << integers << " fixed ambiguities";
    ASSERT_FALSE(settled.empty());
    std::sort(settled.begin(), settled.end());
    const double median = settled[settled.size() / 2];
    EXPECT_LT(median, 0.01);
    std::cout << "first fix after " << outcomes[firstFix].t << " s; " << fixedAfter << " of " << after
              << " epochs fixed since; " << integers << " integers checked; settled fixed horizontal error: median "
              << median << " m, largest " << settled.back() << " m; largest of any fixed epoch " << largest << " m"
              << std::endl;
}
