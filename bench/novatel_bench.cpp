// Decoding throughput of the NovAtel binary driver on an encoder-made session
// (tests/data/novatel/07590920.gps: RANGEB, SATXYZ2B, BESTPOSB, RAWEPHEMB,
// GPSEPHEMB, IONUTCB and interleaved GPGSV from the RINEX files of GSI station
// 0759) with one bad frame (a CRC byte of the middle frame flipped), reported
// as bytes processed per second:
//  - ByteSteps: one byte per process() call through a stream, as the reader
//    thread decodes (without its 100 ms read waits, which never happen on data);
//  - PushedBlock: the whole session pushed with process(data, length).
#include "drivers/novatel/novatel.h"
#include "io/stream.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The session with the last CRC byte of its middle frame flipped: the bad
// frame is reported and every other frame decoded, by byte steps and in a
// pushed block alike.
const std::vector<uint8_t>& session()
{
    static const std::vector<uint8_t> bytes = [] {
        std::ifstream in(std::string(KERLON_SOURCE_DIR) + "/tests/data/novatel/07590920.gps", std::ios::binary);
        std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<size_t> ends; // one past each frame
        for (size_t i = 0; i + 10 <= b.size(); ++i)
            if (b[i] == 0xAA && b[i + 1] == 0x44 && b[i + 2] == 0x12) {
                const size_t end = i + 32 + static_cast<size_t>(b[i + 8] | b[i + 9] << 8);
                if (end > b.size()) break;
                ends.push_back(end);
                i = end - 1;
            }
        if (!ends.empty()) b[ends[ends.size() / 2] - 1] ^= 0xFF;
        return b;
    }();
    return bytes;
}

// A replayed buffer: reads return the next bytes, never wait.
class BufferStream : public Stream {
public:
    explicit BufferStream(const std::vector<uint8_t>& b)
        : m_bytes(b)
    {
    }
    void rewind() { m_pos = 0; }
    bool open() override { return true; }
    void close() override { }
    bool good() override { return true; }
    int64_t available() override { return static_cast<int64_t>(m_bytes.size() - m_pos); }
    int possible() override { return 8192; }
    int64_t size() override { return static_cast<int64_t>(m_bytes.size()); }
    int64_t write(const char*, size_t n) override { return static_cast<int64_t>(n); }
    int64_t read(char* data, size_t n) override
    {
        const size_t k = std::min(n, m_bytes.size() - m_pos);
        std::memcpy(data, m_bytes.data() + m_pos, k);
        m_pos += k;
        return static_cast<int64_t>(k);
    }
    int64_t read(char* data, size_t n, int) override { return read(data, n); }
    int64_t readline(char*, size_t, char) override { return 0; }
    void clear() override { }
    bool eos() override { return m_pos >= m_bytes.size(); }
    bool live() override { return false; }
    void flush() override { }

private:
    const std::vector<uint8_t>& m_bytes;
    size_t m_pos = 0;
};

void BM_NovatelByteSteps(benchmark::State& state)
{
    const auto& bytes = session();
    BufferStream stream(bytes);
    Novatel d(&stream, "");
    d.m_requiredLogs = 27;
    int64_t calls = 0;
    d.m_handler = [&calls](gnss_msg_t, void*, void*) { ++calls; };
    std::ostringstream sink;
    auto* old = std::cout.rdbuf(sink.rdbuf());
    for (auto _ : state) {
        stream.rewind();
        while (d.process() != GNSS_MSG_EOS) { }
    }
    std::cout.rdbuf(old);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    state.counters["calls"] = static_cast<double>(calls) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_NovatelByteSteps);

void BM_NovatelPushedBlock(benchmark::State& state)
{
    std::vector<uint8_t> bytes = session();
    BufferStream stream(bytes);
    Novatel d(&stream, "");
    d.m_handler = [](gnss_msg_t, void*, void*) { };
    std::ostringstream sink;
    auto* old = std::cout.rdbuf(sink.rdbuf());
    for (auto _ : state)
        benchmark::DoNotOptimize(d.process(bytes.data(), static_cast<unsigned int>(bytes.size())));
    std::cout.rdbuf(old);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_NovatelPushedBlock);

} // namespace
