// MAT writer throughput: whole files (header and one variable) written to a
// temporary folder, in MB/s of file bytes. Double matrices of 32 columns (one per
// GPS PRN) for an hour and a day of 1 Hz epochs, and the six-field observation
// struct of the MAT result files (GPSTime N x 3 and five N x 32 fields).
#include "recording/matfile/matfile.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A file path in a private folder, removed with the folder at exit.
const std::string& outputPath()
{
    static std::string folder, path;
    if (path.empty()) {
        char tmpl[] = "/tmp/kerlon-matbench-XXXXXX";
        if (mkdtemp(tmpl)) folder = tmpl;
        path = folder + "/bench.mat";
        static struct Remove {
            ~Remove()
            {
                std::remove(path.c_str());
                rmdir(folder.c_str());
            }
        } remover;
    }
    return path;
}

_tmxArray* randomMatrix(int rows, int cols, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(2.0e7, 2.6e7); // pseudorange-like values (m)
    _tmxArray* a = tmxCreateNumericMatrix(rows, cols, tmxDOUBLE_CLASS, tmiUNKNOWN, false, nullptr);
    double* p = static_cast<double*>(tmxGetPr(a));
    for (long long k = 0; k < static_cast<long long>(rows) * cols; ++k)
        p[k] = u(rng);
    return a;
}

void writeOnce(benchmark::State& state, _tmxArray* a)
{
    long long bytes = 0;
    for (auto _ : state) {
        MATFile f(outputPath(), std::ios_base::out);
        bytes = f.save(a);
    }
    state.SetBytesProcessed(state.iterations() * (bytes + 128));
    state.counters["file_MB"] = (bytes + 128) / 1e6;
}

void BM_matrix(benchmark::State& state)
{
    _tmxArray* a = randomMatrix(static_cast<int>(state.range(0)), 32, 1);
    tmxSetName(a, "PRangeC1");
    writeOnce(state, a);
    tmxRelease(a);
}

void BM_observationStruct(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const char* fields[] = { "GPSTime", "PRN_SV", "PRangeC1", "PRangeP2", "CPL1", "CPL2" };
    const int one = 1;
    _tmxArray* s = tmxCreateStructArray(1, &one, 6, fields, "gpsvask");
    for (int f = 0; f < 6; ++f)
        tmxSetFieldByNumber(s, 0, f, tmxMove(randomMatrix(n, f == 0 ? 3 : 32, 10 + f)), false);
    writeOnce(state, s);
    tmxRelease(s);
}

// Wall-clock time: the file system's share is part of what a caller waits for.
BENCHMARK(BM_matrix)->Arg(3600)->Arg(86400)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_observationStruct)->Arg(3600)->Arg(86400)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
