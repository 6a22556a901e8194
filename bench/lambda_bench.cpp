// Ambiguity resolution (Lambda::process) on two kinds of problems (see
// tests/support/lambda_problems.h): random covariances Q = L diag(D) L^T, and
// single-epoch dual-frequency double differences (phase sigma 3 mm, code sigma
// 0.3 m). Arguments: the number of ambiguities n and the method (1: integer least
// squares; 6: with the fixed-failure-rate ratio test, fixed failure rate 0.001).
//
// Counters: "completed" is the share of calls that passed the input checks and ran
// the search (the rest were rejected, e.g. as not positive definite in double
// precision, which random factors of this kind become as n grows); "fixed" is the
// share of calls whose best candidate passed the ratio test against a finite
// threshold (method 6) or that fixed at all (method 1).
#include <benchmark/benchmark.h>

#include <cmath>
#include <iostream>
#include <sstream>
#include <vector>

#include "../tests/support/lambda_problems.h"
#include "quorra/lambda/lambda.h"

namespace {

using kerlon::test::LambdaProblem;
using kerlon::test::ProblemSource;

void run(benchmark::State& state, const std::vector<LambdaProblem>& problems, int method)
{
    Lambda lambda;
    lambda.method = method;
    lambda.defaultConfigure();
    lambda.checkOptions();

    // Rejections print one line each on standard error; keep them out of the report.
    std::ostringstream sink;
    std::streambuf* old = std::cerr.rdbuf(sink.rdbuf());
    long long calls = 0, completed = 0, fixed = 0;
    size_t next = 0;
    for (auto _ : state) {
        const LambdaProblem& p = problems[next];
        next = (next + 1) % problems.size();
        const bool ok = lambda.process(p.ahat, p.Qahat);
        benchmark::DoNotOptimize(lambda.candidates.m_array);
        ++calls;
        if (ok) ++completed;
        if (ok && lambda.fixedCount > 0 && (method != 6 || std::isfinite(lambda.ratioThreshold))) ++fixed;
        sink.str("");
    }
    std::cerr.rdbuf(old);
    state.counters["completed"] = static_cast<double>(completed) / static_cast<double>(calls);
    state.counters["fixed"] = static_cast<double>(fixed) / static_cast<double>(calls);
}

// 64 problems of the kind, cycled; the method is the second argument.
template <LambdaProblem (ProblemSource::*make)(int), unsigned seed> void BM_Lambda(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    ProblemSource source(seed + static_cast<unsigned>(n));
    std::vector<LambdaProblem> problems;
    for (int i = 0; i < 64; ++i)
        problems.push_back((source.*make)(n));
    run(state, problems, static_cast<int>(state.range(1)));
}

void BM_LambdaRandom(benchmark::State& state)
{
    BM_Lambda<&ProblemSource::random, 1000u>(state);
}

void BM_LambdaDoubleDifferences(benchmark::State& state)
{
    BM_Lambda<&ProblemSource::doubleDifferences, 2000u>(state);
}

void arguments(benchmark::internal::Benchmark* b)
{
    for (int method : { 1, 6 })
        for (int n : { 6, 10, 16, 20, 30, 40 })
            b->Args({ n, method });
}

} // namespace

BENCHMARK(BM_LambdaRandom)->Apply(arguments)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LambdaDoubleDifferences)->Apply(arguments)->Unit(benchmark::kMicrosecond);
