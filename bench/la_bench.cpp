// Timing of the inverse dispatcher and the Cholesky factorisation on
// symmetric positive definite and general matrices of orders 4 to 64.
#include "quorra/la/chol.h"
#include "quorra/la/inv.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// Forms B * B^T and adds n to each diagonal element, which lifts every eigenvalue to about n or
// more, so a Cholesky pivot cannot reach zero. Mirrored elements sum the same products in the same
// order and come out equal. The fixed seed repeats the matrix for a given n.
std::vector<double> spd(int n)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> b(n * n), a(n * n, 0.0);
    for (auto& v : b)
        v = u(rng);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            for (int p = 0; p < n; p++)
                a[i * n + j] += b[i * n + p] * b[j * n + p];
            if (i == j) a[i * n + j] += n;
        }
    return a;
}

// Only row 0, column n - 1 changes: for n = 4 that is a[3], while its mirror a[12] keeps its
// value. This needs n > 1, since for n = 1 the element is on the diagonal. The shift is small
// beside the added n, so the matrix stays invertible.
std::vector<double> general(int n)
{
    auto a = spd(n);
    a[n - 1] += 0.5; // breaks the symmetry: the automatic inverse takes LUP
    return a;
}

void BM_InvAutomaticSpd(benchmark::State& state)
{
    const int n = int(state.range(0));
    auto a = spd(n);
    std::vector<double> x(n * n);
    for (auto _ : state) {
        la::inv(a.data(), n, x.data(), 'd');
        benchmark::DoNotOptimize(x.data());
    }
}

void BM_InvAutomaticGeneral(benchmark::State& state)
{
    const int n = int(state.range(0));
    auto a = general(n);
    std::vector<double> x(n * n);
    for (auto _ : state) {
        la::inv(a.data(), n, x.data(), 'd');
        benchmark::DoNotOptimize(x.data());
    }
}

void BM_Chol(benchmark::State& state)
{
    const int n = int(state.range(0));
    auto a = spd(n);
    std::vector<double> l(n * n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(la::chol(a.data(), n, l.data(), true));
        // The call above keeps only the return value alive; the clobber makes the writes into l
        // count as well.
        benchmark::ClobberMemory();
    }
}

void BM_CholFloat(benchmark::State& state)
{
    const int n = int(state.range(0));
    auto ad = spd(n);
    std::vector<float> a(ad.begin(), ad.end()), l(n * n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(la::chol(a.data(), n, l.data(), true));
        benchmark::ClobberMemory();
    }
}

} // namespace

// Orders 4, 8, 16, 32 and 64.
BENCHMARK(BM_InvAutomaticSpd)->RangeMultiplier(2)->Range(4, 64);
BENCHMARK(BM_InvAutomaticGeneral)->RangeMultiplier(2)->Range(4, 64);
BENCHMARK(BM_Chol)->RangeMultiplier(2)->Range(4, 64);
BENCHMARK(BM_CholFloat)->RangeMultiplier(2)->Range(4, 64);
