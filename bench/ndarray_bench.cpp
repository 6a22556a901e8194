// Raw-array matrix product and quadratic forms on square matrices of 4 to 64 rows.
#include "quorra/ndarray.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

std::vector<double> randomValues(std::size_t count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> v(count);
    for (auto& x : v)
        x = u(rng);
    return v;
}

void BM_matmulnn(benchmark::State& state)
{
    const unsigned n = static_cast<unsigned>(state.range(0));
    const auto A = randomValues(n * n, 1), B = randomValues(n * n, 2);
    std::vector<double> X(n * n);
    for (auto _ : state) {
        matmulnn(A.data(), n, n, B.data(), n, n, X.data());
        benchmark::DoNotOptimize(X.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n * n * n);
}

// A' * B * A: the intermediate lives in the scratch array up to 4 x 4, on the heap above.
void BM_matquad(benchmark::State& state)
{
    const unsigned n = static_cast<unsigned>(state.range(0));
    const auto A = randomValues(n * n, 3), B = randomValues(n * n, 4);
    std::vector<double> X(n * n);
    for (auto _ : state) {
        matquad(A.data(), n, n, B.data(), X.data());
        benchmark::DoNotOptimize(X.data());
        benchmark::ClobberMemory();
    }
}

// A' * diag(d) * A, the weighted normal matrix of a least-squares step.
void BM_matquadd(benchmark::State& state)
{
    const unsigned n = static_cast<unsigned>(state.range(0));
    const auto A = randomValues(n * n, 5), d = randomValues(n, 6);
    std::vector<double> X(n * n);
    for (auto _ : state) {
        matquadd(A.data(), n, n, d.data(), X.data());
        benchmark::DoNotOptimize(X.data());
        benchmark::ClobberMemory();
    }
}

void BM_matmulvtmv(benchmark::State& state)
{
    const unsigned n = static_cast<unsigned>(state.range(0));
    const auto M = randomValues(n * n, 7), v = randomValues(n, 8);
    for (auto _ : state)
        benchmark::DoNotOptimize(matmulvtmv(M.data(), n, v.data()));
}

BENCHMARK(BM_matmulnn)->RangeMultiplier(2)->Range(4, 64);
BENCHMARK(BM_matquad)->RangeMultiplier(2)->Range(4, 64);
BENCHMARK(BM_matquadd)->RangeMultiplier(2)->Range(4, 64);
BENCHMARK(BM_matmulvtmv)->RangeMultiplier(2)->Range(4, 64);

} // namespace
