// One estimation epoch's model stages on a synthetic epoch of n satellites
// (tests/support/zd_epoch.h; n = 8, 10, 12: H of 40 x 29, 50 x 35 and
// 60 x 41): the zero-difference model (ZeroDifferencer::process, with its
// rank test), the least-squares
// solution (NEQSolver::process) and one Kalman-filter epoch (prediction and
// update over the model, with the estimator's default noise). For scale:
// RTKLIB's PPP takes about 1 ms per epoch.
#include <benchmark/benchmark.h>

#include <cmath>

#include "engine/kalmanFilter.h"
#include "engine/zeroDifferencer.h"

#include "../tests/support/zd_epoch.h"

namespace {

using namespace pnt::v2;

// The estimator's default correlation times and noise.
void configure(KalmanFilter& kf)
{
    const double inf = INFINITY;
    const KalmanFilter::_system_params tau = { 600, 600, 600, 10800, 5, 86400, inf, inf, inf, inf, inf, inf, inf, inf };
    const KalmanFilter::_system_params sigma = { 10, 10, 10, 1e-6, 100, 1e-6, 0.6, 0.01, 0, 1, 0, 1, 1, 1 };
    kf.configure(tau, sigma, 0);
}

void BM_ZeroDifferencerProcess(benchmark::State& state)
{
    const kerlon::test::ZdEpoch e(kerlon::test::spreadSky(static_cast<int>(state.range(0))));
    ZeroDifferencer zd;
    for (auto _ : state) {
        benchmark::DoNotOptimize(zd.process(e.gps, e.ssr, e.spp));
        benchmark::DoNotOptimize(zd.m_results.H.m_array);
    }
    state.counters["rows"] = zd.m_results.H.m_m;
    state.counters["states"] = zd.m_results.H.m_n;
}

void BM_NEQSolverProcess(benchmark::State& state)
{
    const kerlon::test::ZdEpoch e(kerlon::test::spreadSky(static_cast<int>(state.range(0))));
    ZeroDifferencer zd;
    zd.process(e.gps, e.ssr, e.spp);
    NEQSolver neq;
    for (auto _ : state) {
        benchmark::DoNotOptimize(neq.process(zd.m_results));
        benchmark::DoNotOptimize(neq.x.m_array);
    }
}

void BM_KalmanFilterEpoch(benchmark::State& state)
{
    const kerlon::test::ZdEpoch e(kerlon::test::spreadSky(static_cast<int>(state.range(0))));
    ZeroDifferencer zd;
    zd.process(e.gps, e.ssr, e.spp);
    NEQSolver neq;
    neq.process(zd.m_results);
    // The estimator's start: the least-squares state, its covariance times 4.
    ndarray<double> P;
    P.reset(neq.Q);
    for (int k = 0; k < P.size(); ++k)
        P[k] *= 4;
    KalmanFilter kf;
    configure(kf);
    KalmanFilter::inputs_t in;
    in.dt = 1;
    in.H = &zd.m_results.H;
    in.R = &zd.m_results.R;
    in.x = &neq.x;
    in.P = &P;
    in.z = &zd.m_results.z;
    in.stateVectorDescription = &zd.m_results.stateVectorDescription;
    for (auto _ : state) {
        kf.process(&in);
        benchmark::DoNotOptimize(kf.m_P.m_array);
    }
    state.counters["updated"] = kf.m_x.size() > 0 ? 1 : 0;
}

} // namespace

BENCHMARK(BM_ZeroDifferencerProcess)->Arg(8)->Arg(10)->Arg(12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NEQSolverProcess)->Arg(8)->Arg(10)->Arg(12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KalmanFilterEpoch)->Arg(8)->Arg(10)->Arg(12)->Unit(benchmark::kMicrosecond);
