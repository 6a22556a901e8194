// Decoding throughput of the u-blox driver on a real dual-frequency F9 log
// (tests/data/ubx/20230919-114418.ubx: RXM-RAWX, RXM-SFRBX of all systems and
// interleaved NMEA), reported as bytes processed per second:
//  - ByteSteps: one byte per process() call through a file stream, as the
//    reader thread decodes (without its 100 ms read waits, which never happen
//    on data, and without the 50 ms pacing of replayed files);
//  - PushedBlock: the whole log pushed with process(data, length).
#include "drivers/ublox/ublox.h"
#include "gnss/gpstime.h"
#include "io/stream.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kLog = std::string(KERLON_SOURCE_DIR) + "/tests/data/ubx/20230919-114418.ubx";

// The broadcast weeks of the log resolve to its own date.
void clockAtTheLog()
{
    const double ep[6] = { 2023, 9, 19, 12, 0, 0 };
    timeset(epoch2time(ep));
}

void BM_UbloxByteSteps(benchmark::State& state)
{
    clockAtTheLog();
    FileStream file;
    if (!file.open(kLog, std::ios::in | std::ios::binary)) {
        state.SkipWithError("log missing");
        return;
    }
    UBlox d(&file);
    int64_t calls = 0;
    d.setHandler([&calls](gnss_msg_t, void*, void*) { ++calls; }, nullptr);
    std::ostringstream sink;
    auto* out = std::cout.rdbuf(sink.rdbuf());
    auto* err = std::cerr.rdbuf(sink.rdbuf());
    for (auto _ : state) {
        file.rewind();
        while (d.process() != GNSS_MSG_EOS) { }
        sink.str(std::string());
    }
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file.size());
    state.counters["calls"] = static_cast<double>(calls) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_UbloxByteSteps);

void BM_UbloxPushedBlock(benchmark::State& state)
{
    clockAtTheLog();
    std::ifstream in(kLog, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FileStream idle;
    UBlox d(&idle);
    d.setHandler([](gnss_msg_t, void*, void*) {}, nullptr);
    std::ostringstream sink;
    auto* out = std::cout.rdbuf(sink.rdbuf());
    auto* err = std::cerr.rdbuf(sink.rdbuf());
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.process(bytes.data(), static_cast<unsigned int>(bytes.size())));
        sink.str(std::string());
    }
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_UbloxPushedBlock);

} // namespace
