// Time of the propagation and reference models the receiver thread evaluates
// per satellite or per epoch: broadcast ionosphere, GMF (which builds its
// Legendre tables on the heap at every call), UNB3m, one GPT3 site, the solid
// tide, and the geoid from the open file (memo hit and miss) and from a cache.
#include "gnss/geoid.h"
#include "gnss/gpt3.h"
#include "gnss/ionotropo.h"
#include "gnss/tide.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

const std::string DATA = std::string(KERLON_SOURCE_DIR) + "/data";

void BM_Klobuchar(benchmark::State& state)
{
    const double alpha[4] = { 1.1176e-08, 7.4506e-09, -5.9605e-08, -5.9605e-08 };
    const double beta[4] = { 90112, 0, -196610, -65536 };
    double tow = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(klobuchar(0.8, 0.2, 0.5, 1.0, tow += 1, alpha, beta));
}
BENCHMARK(BM_Klobuchar);

void BM_Gmf(benchmark::State& state)
{
    double w, dh, dw, zd = 0.1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(gmf(59000, 0.8, 0.2, 300, zd, &w, &dh, &dw));
        zd = zd < 1.4 ? zd + 0.01 : 0.1;
    }
}
BENCHMARK(BM_Gmf);

void BM_Unb3m(benchmark::State& state)
{
    double zhd, hmf, zwd, wmf;
    for (auto _ : state)
        benchmark::DoNotOptimize(unb3m(0.8, 300, 120.5, 0.4, &zhd, &hmf, &zwd, &wmf));
}
BENCHMARK(BM_Unb3m);

void BM_Gpt3CompactOneSite(benchmark::State& state)
{
    pnt_list_t<gpt3_grid_t> grid;
    if (!readGPT3((DATA + "/gpt3_5.grd").c_str(), &grid, 1)) {
        state.SkipWithError("grid not loaded");
        return;
    }
    const double lat = 0.8, lon = 0.2, h = 300;
    gpt3_output_compact_t out;
    for (auto _ : state) {
        gpt3(59000.5, &lat, &lon, &h, 1, false, &grid, 5, &out);
        benchmark::DoNotOptimize(out.p);
    }
}
BENCHMARK(BM_Gpt3CompactOneSite);

void BM_SolidTide(benchmark::State& state)
{
    const double xsta[3] = { 4075578.385, 931852.890, 4801570.154 };
    double dx[3], tow = 0;
    for (auto _ : state) {
        solidtide(xsta, 2200, tow += 1, 37, 0.0, dx);
        benchmark::DoNotOptimize(dx[0]);
    }
}
BENCHMARK(BM_SolidTide);

// range(0): 0 file without memo hits, 1 file with memo hits, 2 whole-world cache
void BM_GeoidCubic(benchmark::State& state)
{
    const bool cache = state.range(0) == 2;
    geo::Geoid g("egm96-15", DATA, true, cache, geo::Geoid::Area { -90, 0, 90, 360 });
    if (!g.good()) {
        state.SkipWithError("geoid not loaded");
        return;
    }
    double lon = 10;
    const double step = state.range(0) == 1 ? 1e-6 : 0.37;
    for (auto _ : state) {
        benchmark::DoNotOptimize(g.geoid(47.3, lon));
        lon += step;
        if (lon > 350) lon = 10;
    }
}
BENCHMARK(BM_GeoidCubic)->Arg(0)->Arg(1)->Arg(2);

} // namespace
