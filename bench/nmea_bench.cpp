// Sentences per second through the NMEA parser, as the receiver drivers feed them:
// one GGA fix, and one three-sentence GSV set whose satellites are assembled.
#include "drivers/nmea/micanmea.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Sentences of a u-blox receiver log (2023-09-19).
const std::string GGA = "$GNGGA,114424.00,3426.40646,N,13224.88693,E,2,12,0.50,203.7,M,30.1,M,,0000*4C\r\n";
const std::string GSV_SET = "$GPGSV,3,1,11,03,13,281,36,04,14,320,39,16,41,254,44,26,66,294,47,1*6A\r\n"
                            "$GPGSV,3,2,11,27,12,198,37,28,62,068,46,29,37,055,44,31,66,354,46,1*68\r\n"
                            "$GPGSV,3,3,11,32,34,167,45,41,25,244,36,50,50,190,41,1*5B\r\n";

void feed(benchmark::State& state, const std::string& text, int sentences, MicaNMEA::msg_t complete)
{
    MicaNMEA p;
    int sets = 0;
    p.m_handler = [&](MicaNMEA::system_t, MicaNMEA::msg_t kind, void*, void*) {
        sets += kind == complete;
        return false;
    };
    for (auto _ : state) {
        for (char c : text)
            benchmark::DoNotOptimize(p.process(c));
    }
    if (p.m_lastKind != complete) state.SkipWithError("the sentences did not parse");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * sentences);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    benchmark::DoNotOptimize(sets);
}

void BM_ParseGGA(benchmark::State& state)
{
    feed(state, GGA, 1, MicaNMEA::MSG_GGA);
}
BENCHMARK(BM_ParseGGA);

void BM_ParseGSVSet(benchmark::State& state)
{
    feed(state, GSV_SET, 3, MicaNMEA::MSG_GSV);
}
BENCHMARK(BM_ParseGSVSet);

} // namespace
