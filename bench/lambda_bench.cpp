// Ambiguity resolution with the fixed-failure-rate ratio test (method 6) on random
// covariances Q = L diag(D) L^T, L unit lower triangular with standard normal
// entries, D uniform in (0, 1), float ambiguities uniform in (-100, 100) cycles.
//
// Counters: "completed" is the share of calls that passed the input checks and ran
// the search (the rest were rejected, e.g. as not positive definite in double
// precision, which random factors of this kind become as n grows); "fixed" is the
// share of calls whose best candidate passed the ratio test against a finite
// threshold.
#include <benchmark/benchmark.h>

#include <cmath>
#include <iostream>
#include <random>
#include <sstream>
#include <vector>

#include "quorra/lambda/lambda.h"

namespace {

struct Problem {
    ndarray<double> ahat;
    ndarray<double> Qahat;
};

std::vector<Problem> makeProblems(int n, int count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_real_distribution<double> amb(-100.0, 100.0);
    std::vector<Problem> out;
    for (int p = 0; p < count; ++p) {
        std::vector<double> L(static_cast<size_t>(n) * n, 0.0), D(n);
        for (int i = 0; i < n; ++i) {
            L[static_cast<size_t>(i) * n + i] = 1.0;
            for (int j = 0; j < i; ++j)
                L[static_cast<size_t>(i) * n + j] = normal(rng);
            double d;
            do
                d = unit(rng);
            while (d == 0.0);
            D[i] = d;
        }
        Problem pr { ndarray<double>(n, 1), ndarray<double>(n, n) };
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j <= i; ++j) {
                double s = 0;
                for (int k = 0; k <= j; ++k)
                    s += L[static_cast<size_t>(i) * n + k] * D[k] * L[static_cast<size_t>(j) * n + k];
                pr.Qahat(i, j) = s;
                pr.Qahat(j, i) = s;
            }
            pr.ahat[i] = amb(rng);
        }
        out.push_back(std::move(pr));
    }
    return out;
}

void BM_LambdaMethod6(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const std::vector<Problem> problems = makeProblems(n, 64, 1000u + static_cast<unsigned>(n));
    Lambda lambda;
    lambda.method = 6;
    lambda.defaultConfigure();
    lambda.checkOptions();

    // Rejections print one line each on standard error; keep them out of the report.
    std::ostringstream sink;
    std::streambuf* old = std::cerr.rdbuf(sink.rdbuf());
    long long calls = 0, completed = 0, fixed = 0;
    size_t next = 0;
    for (auto _ : state) {
        const Problem& p = problems[next];
        next = (next + 1) % problems.size();
        const bool ok = lambda.process(p.ahat, p.Qahat);
        benchmark::DoNotOptimize(lambda.candidates.m_array);
        ++calls;
        if (ok) ++completed;
        if (ok && lambda.fixedCount > 0 && std::isfinite(lambda.ratioThreshold)) ++fixed;
        sink.str("");
    }
    std::cerr.rdbuf(old);
    state.counters["completed"] = static_cast<double>(completed) / static_cast<double>(calls);
    state.counters["fixed"] = static_cast<double>(fixed) / static_cast<double>(calls);
}

} // namespace

BENCHMARK(BM_LambdaMethod6)
    ->Arg(6)
    ->Arg(10)
    ->Arg(16)
    ->Arg(20)
    ->Arg(30)
    ->Arg(40)
    ->Unit(benchmark::kMicrosecond);
