// Decoding throughput of the u-blox driver on a real dual-frequency F9 log
// (tests/data/ubx/20230919-114418.ubx: RXM-RAWX, RXM-SFRBX of all systems and
// interleaved NMEA), reported as bytes processed per second:
//  - ByteSteps: one byte per process() call from a memory stream, as the
//    reader thread decodes (without its 100 ms read waits, which never happen
//    on data);
//  - FileReplay: the same from the file, as a recording is replayed (without
//    the 50 ms pacing after each epoch);
//  - PushedBlock: the whole log with one bad frame (a checksum byte of its
//    middle frame flipped) pushed with process(data, length), which reports
//    the bad frame and decodes the others.
#include "../tests/support/console.h"
#include "../tests/support/memorystream.h"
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

std::vector<uint8_t> logBytes()
{
    std::ifstream in(kLog, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A driver counting its handler calls, its console output discarded.
struct CountingDriver {
    CountingDriver() { d.setHandler([this](gnss_msg_t, void*, void*) { ++calls; }, nullptr); }
    kerlon::test::MemoryStream idle;
    UBlox d { &idle };
    int64_t calls = 0;
    kerlon::test::Console sink;
};

// The driver alone: a fresh memory stream over the log for every pass (made
// outside the timing).
void BM_UbloxByteSteps(benchmark::State& state)
{
    clockAtTheLog();
    const std::vector<uint8_t> bytes = logBytes();
    CountingDriver c;
    UBlox& d = c.d;
    kerlon::test::Console& sink = c.sink;
    for (auto _ : state) {
        state.PauseTiming();
        kerlon::test::MemoryStream stream(bytes);
        d.m_device = &stream;
        sink.clear();
        state.ResumeTiming();
        while (d.process() != GNSS_MSG_EOS) { }
    }
    d.m_device = &c.idle;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    state.counters["calls"] = static_cast<double>(c.calls) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_UbloxByteSteps);

// As a recorded file is replayed (without the 50 ms pacing): the file
// stream's cost per byte included.
void BM_UbloxFileReplay(benchmark::State& state)
{
    clockAtTheLog();
    FileStream file;
    if (!file.open(kLog, std::ios::in | std::ios::binary)) {
        state.SkipWithError("log missing");
        return;
    }
    UBlox d(&file);
    d.setHandler([](gnss_msg_t, void*, void*) {}, nullptr);
    kerlon::test::Console sink;
    for (auto _ : state) {
        file.rewind();
        while (d.process() != GNSS_MSG_EOS) { }
        sink.clear();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file.size());
}
BENCHMARK(BM_UbloxFileReplay);

// The log with the last checksum byte of its middle frame flipped.
std::vector<uint8_t> logWithOneBadFrame()
{
    std::vector<uint8_t> b = logBytes();
    std::vector<size_t> ends; // one past each frame
    for (size_t i = 0; i + 8 <= b.size(); ++i)
        if (b[i] == 0xB5 && b[i + 1] == 0x62) {
            const size_t end = i + 8 + static_cast<size_t>(b[i + 4] | b[i + 5] << 8);
            if (end > b.size()) break;
            ends.push_back(end);
            i = end - 1;
        }
    if (!ends.empty()) b[ends[ends.size() / 2] - 1] ^= 0xFF;
    return b;
}

void BM_UbloxPushedBlock(benchmark::State& state)
{
    clockAtTheLog();
    std::vector<uint8_t> bytes = logWithOneBadFrame();
    CountingDriver c;
    for (auto _ : state) {
        benchmark::DoNotOptimize(c.d.process(bytes.data(), static_cast<unsigned int>(bytes.size())));
        state.PauseTiming();
        c.sink.clear();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    state.counters["calls"] = static_cast<double>(c.calls) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_UbloxPushedBlock);

} // namespace
