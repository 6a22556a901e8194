// One position-estimator epoch (PositionEstimator::process: state carry-over,
// Kalman filter, ambiguity selection, LAMBDA ratio test and, when needed,
// partial fixing, fixed solution, history commit) for n = 8, 10 and 12
// satellites.
//
// The epoch is a zero-difference model of the engine's layout built here: n
// satellites spread in azimuth between 20 and 80 degrees of elevation, rows
// C1, P2, L1, L2 and the ionosphere constraint (code sigma 0.3 m, phase
// sigma 3 mm, ionosphere 2 cm), the observed-minus-computed values of a fixed
// state with integer ambiguities plus noise. The same epoch is processed
// again and again, so every iteration after the first carries the state over
// unchanged, as a tracking receiver does between rises and sets.
//
// Counter: "fixed" is the share of epochs that ended fixed (status 1 or 2).
#include <benchmark/benchmark.h>

#include <cmath>
#include <iostream>
#include <random>
#include <sstream>
#include <vector>

#include "../tests/support/console.h"
#include "engine/positionEstimator.h"
#include "solution_rev4/pnt.h"

namespace {

using pnt::v2::NEQSolver;
using pnt::v2::PNTSPPSolver;
using pnt::v2::PositionEstimator;
using pnt::v2::ZeroDifferencer;

constexpr double kLambda1 = 0.190293672798365, kLambda2 = 0.244210213424568; // m
constexpr double kGamma = 1.64694444444444; // f1^2 / f2^2
constexpr double kD2R = M_PI / 180;

struct Model {
    ZeroDifferencer::results_t zd;
    NEQSolver neq;
    PNTSPPSolver::results_t spp;
    int pivot = 1;

    explicit Model(int n)
    {
        std::mt19937 rng(1000 + n);
        std::normal_distribution<double> noise(0, 1);
        const int N = 3 * n + 5, m = 5 * n;
        std::vector<int> prn(n);
        for (int i = 0; i < n; ++i)
            prn[i] = 2 * i + 1;
        pivot = prn[0];

        ndarray<int>& d = zd.stateVectorDescription;
        d.reset(N, 6);
        const int receiverKinds[7] = { pnt::v2::STATE_RCVPOSX, pnt::v2::STATE_RCVPOSY, pnt::v2::STATE_RCVPOSZ,
            pnt::v2::STATE_RCVCLK, pnt::v2::STATE_RCVDCB, pnt::v2::STATE_RCVPHASEBIAS_L1,
            pnt::v2::STATE_RCVPHASEBIAS_L2 };
        for (int k = 0; k < 7; ++k) {
            d(k, 0) = k;
            d(k, 1) = receiverKinds[k];
        }
        std::vector<double> x(N);
        const double receiver[7] = { 0.3, -0.2, 0.5, 120.0, 1.2, 0.4, -0.6 };
        for (int k = 0; k < 7; ++k)
            x[k] = receiver[k];
        for (int i = 0; i < n; ++i) {
            const int r = 7 + i;
            d(r, 0) = r;
            d(r, 1) = pnt::v2::STATE_IONO;
            d(r, 3) = prn[i];
            d(r, 4) = i;
            x[r] = 2.0 + 0.3 * i;
        }
        for (int f = 0; f < 2; ++f)
            for (int i = 1; i < n; ++i) {
                const int r = 7 + n + f * (n - 1) + (i - 1);
                d(r, 0) = r;
                d(r, 1) = f == 0 ? pnt::v2::STATE_AMBIGUITY_L1 : pnt::v2::STATE_AMBIGUITY_L2;
                d(r, 3) = prn[i];
                d(r, 4) = i;
                x[r] = static_cast<double>(static_cast<int>(rng() % 41) - 20);
            }

        zd.H.reset(m, N);
        zd.z.reset(m, 1);
        zd.W.reset(m, 1);
        zd.R.reset(m, 1);
        const double sigma[5] = { 0.3, 0.3, 0.003, 0.003, 0.02 };
        for (int i = 0; i < n; ++i) {
            const double el = (20 + 60.0 * i / (n - 1)) * kD2R;
            const double az = (360.0 * i / n + 17) * kD2R;
            const double los[3] = { std::cos(el) * std::sin(az), std::cos(el) * std::cos(az), std::sin(el) };
            spp.elevation[prn[i] - 1] = el / kD2R;
            zd.trackCount[prn[i] - 1] = 1000;
            const int iono = 7 + i;
            for (int b = 0; b < 4; ++b) {
                const int row = b * n + i;
                for (int c = 0; c < 3; ++c)
                    zd.H(row, c) = -los[c];
                zd.H(row, 3) = 1;
            }
            zd.H(i, iono) = 1; // C1
            zd.H(n + i, iono) = kGamma; // P2
            zd.H(n + i, 4) = 1;
            zd.H(2 * n + i, iono) = -1; // L1
            zd.H(2 * n + i, 5) = kLambda1;
            zd.H(3 * n + i, iono) = -kGamma; // L2
            zd.H(3 * n + i, 6) = kLambda2;
            if (i > 0) {
                zd.H(2 * n + i, 7 + n + (i - 1)) = kLambda1;
                zd.H(3 * n + i, 7 + n + (n - 1) + (i - 1)) = kLambda2;
            }
            zd.H(4 * n + i, iono) = 1; // ionosphere constraint
        }
        for (int row = 0; row < m; ++row) {
            const double s = sigma[row / n];
            double v = 0;
            for (int c = 0; c < N; ++c)
                v += zd.H(row, c) * x[c];
            zd.z[row] = v + s * noise(rng);
            zd.R[row] = s * s;
            zd.W[row] = 1 / (s * s);
        }
        zd.nsv = n;
        neq.process(zd);
    }
};

void BM_PositionEstimatorProcess(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const Model model(n);
    PositionEstimator pe;
    PositionEstimator::options_t options = pe.m_options;
    pe.configure(options);

    // Keep the estimator's notices out of the report.
    kerlon::test::Console sink;
    long long epochs = 0, fixed = 0;
    for (auto _ : state) {
        const bool ok = pe.process(&model.zd, &model.neq, &model.spp, model.pivot, nullptr, 1.0);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(pe.m_results.xfix.m_array);
        ++epochs;
        if (ok && pe.m_results.status != 0) ++fixed;
        sink.clear();
    }
    state.counters["fixed"] = static_cast<double>(fixed) / static_cast<double>(epochs);
}

} // namespace

BENCHMARK(BM_PositionEstimatorProcess)->Arg(8)->Arg(10)->Arg(12)->Unit(benchmark::kMicrosecond);
