// Legacy PPP-RTK epoch: one call of the legacy driver's process (cycle-slip
// test, IODE matching, code single-point solution with per-satellite models,
// zero-difference model, normal equations, state transition, Kalman filter
// and both ambiguity fixing runs) for 12 satellites, on the broadcast
// ephemerides of 2021-04-28 (IGS brdc1180.21n) and a receiver in Daejeon.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "gnss/frames.h"
#include "gnss/orbit.h"
#include "gnss/rinexnav.h"
#include "solution_rev1/ppprtksolver.h"

namespace {

constexpr int NSAT = 12;
constexpr double MIN_ELEVATION = 8.0; // degrees; the benchmark's model keeps satellites above 7
constexpr double C = 299792458.0;

// An observation epoch and a correction epoch consistent with the broadcast
// orbits: pseudoranges from the geometric range, the satellite clock and a
// receiver clock; phases the same ranges plus whole cycles; corrections zero
// except the IODEs of the ephemerides.
struct Epoch {
    _gnss_ephemeris_db db;
    double ion[8] = {};
    double truth[3];
    pnt::_gps_blob gps = pnt::makeGpsBlob();
    pnt::_ssr_blob ssr = pnt::makeSsrBlob();
    int nsv = 0;

    // The first 12 satellites above MIN_ELEVATION at tow, when there are 12.
    void fill(double tow)
    {
        int prns[32], n = 0;
        double st[32][11];
        for (int prn = 1; prn <= 32; ++prn) {
            double* s = st[n];
            if (!loadnav(db, tow - 0.075, prn, s)) continue;
            double enu[3];
            xyz2enu(s + 1, truth, enu);
            const double r = std::sqrt(enu[0] * enu[0] + enu[1] * enu[1] + enu[2] * enu[2]);
            if (enu[2] / r < std::sin(MIN_ELEVATION * M_PI / 180)) continue;
            prns[n++] = prn;
        }
        if (n < NSAT) return;
        gps.tow = tow;
        ssr.epoch = static_cast<int>(tow);
        ssr.zwd = 0;
        const double rcvClock = 150.0; // m
        for (int k = 0; k < NSAT; ++k) {
            const double* s = st[k];
            const int prn = prns[k], q = prn - 1;
            const double d[3] = { s[1] - truth[0], s[2] - truth[1], s[3] - truth[2] };
            const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            const double P = r - s[7] * C + rcvClock;
            gps.prn[nsv++] = prn;
            gps.C1[q] = P;
            gps.P2[q] = P + 1.2;
            gps.L1[q] = P + pnt::v1::LAMBDA_L1 * (1000 + prn);
            gps.L2[q] = P + pnt::v1::LAMBDA_L2 * (2000 - prn);
            ssr.radial[q] = ssr.along[q] = ssr.cross[q] = ssr.clock[q] = 0;
            ssr.phaseBiasL1[q] = ssr.phaseBiasL2[q] = ssr.stec[q] = 0;
            ssr.iode[q] = s[10];
        }
    }

    Epoch()
    {
        const double llh[3] = { 36.37 * M_PI / 180, 127.36 * M_PI / 180, 95.0 };
        llh2xyz(llh, truth);
        rinex::NAVReader nav;
        nav.open(std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n");
        nav.load(false);
        db = nav.ephem2db(0, 0);
        for (int i = 0; i < 4; ++i) {
            ion[i] = nav.m_alpha[i];
            ion[4 + i] = nav.m_beta[i];
        }
        gps.week = 2155;
        // The first epoch of the file with 12 satellites above 8 degrees.
        for (double tow = 259200; tow < 345600 && nsv < NSAT; tow += 300)
            fill(tow);
        gps.nsv = nsv;
    }
};

void BM_LegacyPPPRTKEpoch(benchmark::State& state)
{
    Epoch ep;
    pnt::v1::PPPRTKSolver solver;
    solver.m_zeroDifferencer.m_elevationMask = MIN_ELEVATION - 1;
    double approx[3] = { ep.truth[0] + 3, ep.truth[1] - 2, ep.truth[2] + 1 };
    // Settle the filter on the epoch, as in a running solution.
    for (int k = 0; k < 3; ++k)
        solver.process(approx, ep.gps, ep.ssr, ep.db, ep.ion);
    for (auto _ : state) {
        const bool fixed = solver.process(approx, ep.gps, ep.ssr, ep.db, ep.ion);
        benchmark::DoNotOptimize(fixed);
    }
    state.counters["satellites"] = ep.nsv;
    state.counters["fixed"] = solver.m_positionEstimator.m_results.status;
}
BENCHMARK(BM_LegacyPPPRTKEpoch)->Name("legacy PPP-RTK epoch")->Unit(benchmark::kMicrosecond);

} // namespace
