// Time of the per-satellite and per-epoch orbit work on the receiver thread:
// one broadcast position and clock evaluation, and one satellite list of 12
// satellites with light-time passes, clocks and directions.
#include "gnss/orbit.h"
#include "gnss/svnav.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

// G01 of 2021-04-28 18:00 (IGS broadcast file brdc1180.21n).
_gnss_ephemeris g01()
{
    _gnss_ephemeris e {};
    e.PRN = 1;
    e.sat = 0;
    e.IODE = 65;
    e.week = 2155;
    e.toe = 324000.0;
    e.toc = 324000.0;
    e.af0 = 0.703961588442e-03;
    e.af1 = -0.104591890704e-10;
    e.af2 = 0.0;
    e.crs = -0.955937500000e+02;
    e.deltan = 0.376265672976e-08;
    e.M0 = 0.227351630565e-01;
    e.cuc = -0.493787229061e-05;
    e.e = 0.107865143800e-01;
    e.cus = 0.112298876047e-04;
    e.A = 0.515368997574e+04 * 0.515368997574e+04;
    e.cic = -0.204890966415e-07;
    e.OMEGA0 = -0.293682445076e+01;
    e.cis = 0.139698386192e-06;
    e.i0 = 0.984429241864e+00;
    e.crc = 0.173312500000e+03;
    e.omega = 0.833976005465e+00;
    e.OMEGAdot = -0.778246702813e-08;
    e.idot = -0.735744932444e-10;
    e.tgd = 0.512227416039e-08;
    return e;
}

// A receiver at 5 S, 50 W.
const double kRcv[3] = { 4084290.35, -4867467.70, -552183.96 };

void BM_PositionAndClock(benchmark::State& state)
{
    const _gnss_ephemeris eph = g01();
    double t = 327000.0;
    double pos[3];
    for (auto _ : state) {
        const double clk = svcbeph(t - 0.07, eph);
        const double tau = 0.07 + clk * gpsconst::INV_C;
        svpeph(t - tau, eph, tau, pos);
        benchmark::DoNotOptimize(pos);
        benchmark::DoNotOptimize(clk);
        t += 0.001;
    }
}
BENCHMARK(BM_PositionAndClock);

void BM_SatelliteListOf12(benchmark::State& state)
{
    // Twelve satellites on six planes, two per plane half an orbit apart.
    gnss_ephemeris_list_t ephs {};
    int prns[12];
    for (int i = 0; i < 12; ++i) {
        _gnss_ephemeris e = g01();
        e.PRN = i + 1;
        e.sat = i;
        e.OMEGA0 += (i / 2) * (M_PI / 3.0);
        e.M0 += (i % 2) * M_PI + (i / 2) * 0.7;
        ephs.items[ephs.count++] = e;
        prns[i] = i + 1;
    }
    gnss_svnav_list list;
    double t = 327000.0;
    for (auto _ : state) {
        const int n = svnav(kRcv, ephs, -90.0, prns, 12, t, list);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(list);
        t += 0.001;
    }
    state.counters["satellites"] = list.count;
}
BENCHMARK(BM_SatelliteListOf12);

} // namespace
