// Decoding throughput of the RTCM 3 decoder, bytes fed one by one as the
// NTRIP thread does: a TARVO correction stream (32 satellites, sub-types 0 to
// 6 per epoch, with a slant ionosphere value per satellite and grid node) and
// the GPS 1004 observation stream of a real base station (RTKLIB's test file,
// 2009). Reported as bytes processed per second.
#include "drivers/rtcm/rtcm.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Bit writer, most significant bit first, that wraps its content in an RTCM 3 frame. m_bytes
// always holds m_bits rounded up to whole bytes, and the unused low bits of the last byte stay
// zero, which gives the padding a frame needs.
class Bits {
public:
    void put(uint64_t v, int len)
    {
        // A zero byte is added at each byte boundary and only the one bits are set. On an empty
        // writer, put(5, 3) writes 101 and leaves 0xA0. Bits of v above len are ignored.
        for (int k = len - 1; k >= 0; --k) {
            if (m_bits % 8 == 0) m_bytes.push_back(0);
            if ((v >> k) & 1u) m_bytes.back() |= static_cast<uint8_t>(0x80u >> (m_bits % 8));
            ++m_bits;
        }
    }
    // Negative values are cut to len bits of two's complement: -56 in 20 bits becomes 1048520. len
    // must stay below 64, because the mask shifts 1ULL by it.
    void puts(int64_t v, int len) { put(static_cast<uint64_t>(v) & ((1ULL << len) - 1), len); }
    std::vector<uint8_t> frame() const
    {
        // The length field has ten bits, so the payload must not exceed 1023 bytes; a longer one
        // would spill into the reserved bits of the second byte.
        std::vector<uint8_t> f = { 0xD3, static_cast<uint8_t>(m_bytes.size() >> 8),
            static_cast<uint8_t>(m_bytes.size() & 0xFF) };
        f.insert(f.end(), m_bytes.begin(), m_bytes.end());
        // The CRC covers the preamble, length and payload, so it is computed before its own three
        // bytes are appended, high byte first.
        const uint32_t crc = rtcm3Crc24q(f.data(), static_cast<unsigned int>(f.size()));
        f.push_back(static_cast<uint8_t>(crc >> 16));
        f.push_back(static_cast<uint8_t>(crc >> 8));
        f.push_back(static_cast<uint8_t>(crc));
        return f;
    }

private:
    std::vector<uint8_t> m_bytes;
    long long m_bits = 0;
};

// The fields add up to 48 bits, so the body of each message starts at byte 6 of the payload.
Bits header(int subtype, int epoch)
{
    Bits w;
    w.put(4055, 12);
    w.put(1, 4);
    w.put(subtype, 4);
    w.put(epoch, 20);
    w.put(5, 4);
    w.put(1, 4);
    return w;
}

void append(std::vector<uint8_t>& out, const Bits& w)
{
    const auto f = w.frame();
    out.insert(out.end(), f.begin(), f.end());
}

// 100 epochs of 32 satellites: orbit, clock, orbit and clock, two biases,
// 32 grid values per satellite in 8-satellite messages, troposphere, integrity.
std::vector<uint8_t> tarvoStream()
{
    std::vector<uint8_t> out;
    for (int e = 0; e < 100; ++e) {
        const int epoch = 3000 + 5 * e;
        Bits o = header(0, epoch), c = header(1, epoch), oc = header(2, epoch), b = header(3, epoch);
        for (int prn = 1; prn <= 32; ++prn) {
            o.put(prn, 6), o.put(prn, 8), o.puts(1234 - prn, 22), o.puts(-56, 20), o.puts(78, 20);
            c.put(prn, 6), c.put(prn, 10), c.puts(-4321, 22), c.puts(12, 21), c.puts(-3, 27);
            oc.put(prn, 6), oc.put(prn, 8), oc.puts(1, 22), oc.puts(2, 20), oc.puts(3, 20), oc.put(prn, 10),
                oc.puts(4, 22);
            // The 2 announces the number of bias entries that the inner loop writes and must
            // change with it.
            b.put(prn, 6), b.put(2, 2);
            for (int s = 0; s < 2; ++s)
                b.put(s, 6), b.puts(-123, 14), b.puts(456, 16);
        }
        append(out, o);
        append(out, c);
        append(out, oc);
        append(out, b);
        // One satellite takes 12 + 32 * 22 = 716 bits. Eight of them with the header make 722
        // bytes, while all 32 would need 2870 and overflow the length field.
        for (int part = 0; part < 4; ++part) {
            Bits io = header(4, epoch);
            for (int prn = 1 + 8 * part; prn <= 8 + 8 * part; ++prn) {
                io.put(prn, 6), io.put(32, 6);
                for (int g = 1; g <= 32; ++g)
                    io.put(g, 6), io.put(1000 + g, 16);
            }
            append(out, io);
        }
        Bits t = header(5, epoch);
        for (int g = 1; g <= 32; ++g)
            t.put(g, 6), t.puts(2300, 16), t.puts(-120, 14);
        append(out, t);
        Bits q = header(6, epoch);
        // The 64-bit field has every bit set, and each of the two loops below writes 64 pairs to
        // match.
        q.put(~0ULL, 64), q.put(0x01, 7), q.put(1, 1);
        for (int s = 0; s < 64; ++s)
            q.put(10, 8), q.put(20, 8);
        for (int s = 0; s < 64; ++s)
            q.put(30, 9), q.put(40, 9);
        q.put(5, 7), q.put(6, 7);
        append(out, q);
    }
    return out;
}

std::vector<uint8_t> fileBytes(const std::string& name)
{
    // Stream buffer iterators copy raw bytes without skipping whitespace. A file that cannot be
    // opened gives an empty vector.
    std::ifstream in(std::string(KERLON_SOURCE_DIR) + "/tests/data/rtcm/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The 1004 frames of the base stream only.
std::vector<uint8_t> only1004(const std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> out;
    // Six bytes, three of header and three of CRC, are the smallest possible frame. Bytes other
    // than the preamble are skipped one at a time until a frame starts.
    for (size_t i = 0; i + 6 <= bytes.size();) {
        if (bytes[i] != 0xD3) {
            ++i;
            continue;
        }
        const size_t n = (static_cast<size_t>(bytes[i + 1] & 3) << 8) | bytes[i + 2];
        if (i + n + 6 > bytes.size()) break;
        // The message number is the first 12 bits of the payload: 0x3E 0xC0 gives 0x3EC, which is
        // 1004. Payloads under two bytes count as type 0 and are dropped.
        const int type = n >= 2 ? (bytes[i + 3] << 4) | (bytes[i + 4] >> 4) : 0;
        if (type == 1004) out.insert(out.end(), bytes.begin() + i, bytes.begin() + i + n + 6);
        i += n + 6;
    }
    return out;
}

// One decoder serves all iterations, so its construction is not timed. The events counter is the
// total over all iterations, not per pass through the stream.
void run(benchmark::State& state, const std::vector<uint8_t>& bytes, bool handler)
{
    auto dec = std::make_unique<MicaRTCM3>(nullptr);
    long events = 0;
    if (handler)
        dec->m_handler = [&events](int, int, void*, void*, void*) {
            ++events;
            return true;
        };
    for (auto _ : state) {
        // The stream starts again at its first epoch: drop the last open one.
        dec->m_tarvoData.reset();
        const int r = dec->process(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    state.counters["events"] = static_cast<double>(events);
}

void BM_TarvoStream(benchmark::State& state)
{
    // The library may call this function several times while it settles the iteration count; the
    // static keeps the stream from being built again.
    static const std::vector<uint8_t> bytes = tarvoStream();
    run(state, bytes, true);
}
BENCHMARK(BM_TarvoStream);

void BM_Rtcm1004Stream(benchmark::State& state)
{
    static const std::vector<uint8_t> bytes = only1004(fileBytes("testglo.rtcm3"));
    run(state, bytes, true);
}
BENCHMARK(BM_Rtcm1004Stream);

void BM_BaseStationFile(benchmark::State& state)
{
    // Unlike the 1004 benchmark, this feeds the whole file, including other message types and any
    // bytes between frames.
    static const std::vector<uint8_t> bytes = fileBytes("testglo.rtcm3");
    run(state, bytes, true);
}
BENCHMARK(BM_BaseStationFile);

} // namespace
