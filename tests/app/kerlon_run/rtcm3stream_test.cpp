// RTCM3Stream: block writes feed the decoder; the result tells a block that
// ended with a failed frame; the fixed answers of the other operations.
#include "app/kerlon_run/rtcm3stream.h"

#include "drivers/rtcm/rtcm.h"
#include "support/bitwriter.h"
#include "support/memorystream.h"
#include "support/rtcm3_framer.h"

#include <gtest/gtest.h>

#include <memory>

using namespace kerlon::test;

namespace {

// The payload is 12 + 12 + 128 = 152 bits, or 19 bytes; with the 3-byte header and 3-byte CRC of
// RTCM 3 the frame has 25 bytes.
std::vector<uint8_t> stationFrame(int station)
{
    BitWriter w;
    w.put(1005, 12);
    w.put(station, 12);
    w.put(0, 152 - 24);
    return rtcm3Frame(w.bytes());
}

// Takes a by value, so good and bad stay unchanged when cases join them.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(RTCM3Stream, WriteResultFollowsTheLastByteOfTheBlock)
{
    auto dec = std::make_unique<MicaRTCM3>(nullptr);
    std::vector<int> stations;
    dec->m_handler = [&](int m, int sub, void*, void*, void*) {
        if (m == 1005) stations.push_back(sub);
        return true;
    };
    RTCM3Stream s(dec.get());
    // Station 2 appears only in the damaged frame, so a 2 in stations would show that a failed
    // frame was decoded.
    auto bad = stationFrame(2);
    // Index 7 lies behind the 3 header bytes and the 3 bytes of message number and station: length
    // and type stay intact, and only the checksum fails.
    bad[7] ^= 0x04;
    const auto good = stationFrame(3);
    // Neither byte is the preamble 0xD3, so the block ends outside a frame.
    const std::vector<uint8_t> junk = { 0x00, 0x55 };

    // The cases share one decoder and depend on their order: "ends mid-frame" leaves 10 bytes
    // pending, which the next case completes with the other 15.
    struct Case {
        const char* name;
        std::vector<uint8_t> block;
        int64_t result;
    } cases[] = {
        { "good frame", good, static_cast<int64_t>(good.size()) },
        { "ends with a bad frame", good + bad, 0 },
        { "bad frame then bytes", bad + junk, static_cast<int64_t>(bad.size() + junk.size()) },
        { "ends mid-frame", std::vector<uint8_t>(good.begin(), good.begin() + 10), 10 },
        { "rest of that frame", std::vector<uint8_t>(good.begin() + 10, good.end()),
            static_cast<int64_t>(good.size() - 10) },
        { "bad frame alone", bad, 0 },
        { "empty block", {}, 0 },
    };
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(s.write(reinterpret_cast<const char*>(c.block.data()), c.block.size()), c.result);
        // The three letters pick out "ends mid-frame" alone, the one case that leaves bytes
        // buffered.
        EXPECT_EQ(dec->m_length, c.name[0] == 'e' && c.name[1] == 'n' && c.name[5] == 'm' ? 10u : 0u);
    }
    testing::internal::GetCapturedStderr();
    // Every good frame decoded, whatever the block results: all bytes were taken.
    EXPECT_EQ(stations, (std::vector<int> { 3, 3, 3 }));
}

TEST(RTCM3Stream, FixedAnswersAndLiveFromTheDecoderSource)
{
    auto dec = std::make_unique<MicaRTCM3>(nullptr);
    RTCM3Stream s(dec.get());
    char buf[8] = {};
    EXPECT_TRUE(s.open());
    EXPECT_TRUE(s.good());
    EXPECT_EQ(s.available(), 1);
    EXPECT_EQ(s.possible(), 256);
    EXPECT_EQ(s.size(), 256);
    EXPECT_EQ(s.read(buf, sizeof buf), 0);
    EXPECT_EQ(s.read(buf, sizeof buf, 100), 0);
    EXPECT_EQ(s.readline(buf, sizeof buf, '\n'), 0);
    EXPECT_FALSE(s.eos());
    s.clear();
    s.flush();
    s.close();
    EXPECT_TRUE(s.good());

    EXPECT_FALSE(s.live()); // no source
    MemoryStream file({}, false), device({}, true);
    // Set after s was built: live() has to follow the decoder's current source.
    dec->m_stream = &file;
    EXPECT_FALSE(s.live());
    dec->m_stream = &device;
    EXPECT_TRUE(s.live());

    RTCM3Stream none(nullptr);
    EXPECT_FALSE(none.good());
    EXPECT_FALSE(none.live());
    EXPECT_EQ(none.write("\xD3", 1), 0);
}

} // namespace
