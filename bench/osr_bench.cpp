// Observation-space corrections at a fixed place (geometry-only form: broadcast
// satellites of 2021-04-28, model terms and OSR values of every corrected
// satellite) and the reference-station interpolation of one satellite's
// ionosphere over the 13 built-in stations.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>

#include "engine/referenceStationInterpolator.h"
#include "engine/ssr2osrConverter.h"
#include "gnss/frames.h"
#include "gnss/orbit.h"
#include "gnss/rinexnav.h"

namespace {

// Everything before the loop is untimed setup. The loop then repeats process on identical inputs
// with one converter, so state the converter keeps carries over between iterations.
void BM_GeometryOnlyOsr(benchmark::State& state)
{
    auto c = std::make_unique<pnt::v2::SSR2OSRConverter>();
    c->m_sppSolver.m_tropoModel = 0;
    c->m_sppSolver.init();
    c->m_matchIODE = false;
    rinex::NAVReader nav;
    nav.open(std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n");
    nav.load(false);
    const _gnss_ephemeris_db db = nav.ephem2db(0, 0);
    const double llh[3] = { 36.37 * M_PI / 180, 127.36 * M_PI / 180, 95.0 };
    double pos[3];
    llh2xyz(llh, pos);
    // Week and second of week: 330000 s is three days plus 19:40:00, on Wednesday 2021-04-28. The
    // blob below gets the same epoch, so corrections and processing time coincide.
    const double time[2] = { 2155, 330000 };
    pnt::_ssr_blob ssr = pnt::makeSsrBlob();
    ssr.epoch = 330000;
    ssr.zwd = 0.15;
    for (int prn = 1; prn <= 32; ++prn) {
        double st[11];
        if (!loadnav(db, time[1], prn, st)) continue;
        const int s = prn - 1;
        ssr.radial[s] = 0.1, ssr.along[s] = -0.2, ssr.cross[s] = 0.05, ssr.clock[s] = 0.3;
        // The issue number comes from the ephemeris loadnav has just picked, so each correction
        // refers to the same broadcast set as its satellite state.
        ssr.phaseBiasL1[s] = 0.1, ssr.phaseBiasL2[s] = -0.1, ssr.stec[s] = 3.0, ssr.iode[s] = st[10];
    }
    int listed = 0;
    for (auto _ : state) {
        c->process(pos, time, ssr, db);
        listed = c->m_osrCount;
        benchmark::DoNotOptimize(c->m_codeL1);
    }
    state.counters["satellites"] = listed;
}
BENCHMARK(BM_GeometryOnlyOsr);

void BM_ReferenceStationStec(benchmark::State& state)
{
    pnt::v2::ReferenceStationBasedInteroplator rsi;
    tarvo_ssr_t sat {};
    sat.ngrid = 13;
    // Grid entries run backwards, from 13 at k = 0 to 1 at k = 12, so an entry's position never
    // equals its number minus one except in the middle, at k = 6.
    for (int k = 0; k < 13; ++k)
        sat.grid[k] = { 13 - k, 2.0 + 0.1 * std::sin(k) };
    const unsigned char all[13] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13 };
    // Arg(4) passes only stations 1 to 4 of the list, which sit in the last four grid entries.
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(rsi.interpolate(sat, 36.5, 127.0, all, n));
}
BENCHMARK(BM_ReferenceStationStec)->Arg(4)->Arg(13);

} // namespace
