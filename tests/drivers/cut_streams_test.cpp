// The NovAtel binary and u-blox drivers on recorded streams cut inside a
// frame, as a live connection starts mid-frame and every resynchronisation
// hunts through binary data: a '$' byte in the rest of the cut frame must not
// cost the frame behind it. The real u-blox log's interleaved NMEA still
// reaches the parser, and sentences the parser does not decode are no
// failures.
#include "drivers/novatel/novatel_support.h"
#include "drivers/ublox/ublox_support.h"

#include "support/console.h"
#include "support/memorystream.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

using namespace kerlon::test;

namespace {

std::vector<uint8_t> fileBytes(const std::string& path)
{
    const std::string s = readFile(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

uint32_t le(const uint8_t* p, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// One frame of a recording: where it lies and what it is (NovAtel log id, or
// UBX class * 256 + id).
struct Frame {
    size_t offset, length;
    int kind;
};

// The frames whose check sums hold (computed here, independently of the drivers).
std::vector<Frame> novatelFrames(const std::vector<uint8_t>& b)
{
    std::vector<Frame> out;
    for (size_t i = 0; i + 32 <= b.size();) {
        const size_t n = 32 + le(&b[i + 8], 2);
        if (b[i] == 0xAA && b[i + 1] == 0x44 && b[i + 2] == 0x12 && i + n <= b.size()
            && novatel::crc32(&b[i], n - 4) == le(&b[i + n - 4], 4)) {
            out.push_back({ i, n, static_cast<int>(le(&b[i + 4], 2)) });
            i += n;
        } else {
            ++i;
        }
    }
    return out;
}

std::vector<Frame> ubxFrames(const std::vector<uint8_t>& b)
{
    std::vector<Frame> out;
    for (size_t i = 0; i + 8 <= b.size();) {
        const size_t n = 8 + le(&b[i + 4], 2);
        if (b[i] == 0xB5 && b[i + 1] == 0x62 && i + n <= b.size()
            && ubx::frame(b[i + 2], b[i + 3], std::vector<uint8_t>(&b[i + 6], &b[i + n - 2]))
                == std::vector<uint8_t>(&b[i], &b[i + n])) {
            out.push_back({ i, n, b[i + 2] << 8 | b[i + 3] });
            i += n;
        } else {
            ++i;
        }
    }
    return out;
}

// What a frame gives: the handler kind and its key (the epoch's second of
// week, or the ephemeris' PRN).
struct Product {
    gnss_msg_t kind;
    double key;
    bool operator==(const Product& o) const { return kind == o.kind && key == o.key; }
};

std::ostream& operator<<(std::ostream& os, const Product& p)
{
    return os << "{kind " << p.kind << ", " << p.key << "}";
}

// The products of the frames a cut recording ends with: RANGE epochs and
// RAWEPHEM or GPSEPHEM ephemerides.
bool novatelProduct(const uint8_t* f, int kind, Product* p)
{
    if (kind == Novatel::ID_RANGE) *p = { GNSS_MSG_OBS, le(f + 16, 4) * 0.001 };
    else if (kind == Novatel::ID_RAWEPHEM || kind == Novatel::ID_GPSEPHEM) *p = { GNSS_MSG_EPH, double(le(f + 28, 4)) };
    else return false;
    return true;
}

// RXM-RAWX epochs (a driver started mid-stream has no earlier subframes, so
// no ephemeris).
bool ubxProduct(const uint8_t* f, int kind, Product* p)
{
    if (kind != (UBlox::CLASS_RXM << 8 | UBlox::ID_RXM_RAWX)) return false;
    double tow;
    std::memcpy(&tow, f + 6, 8);
    *p = { GNSS_MSG_OBS, tow };
    return true;
}

// A fresh driver's products over the bytes, by byte steps.
std::vector<Product> novatelDecode(const std::vector<uint8_t>& bytes)
{
    std::vector<Product> out;
    MemoryStream stream(bytes);
    Novatel d(&stream, "");
    d.m_handler = [&](gnss_msg_t kind, void* data, void*) {
        if (kind == GNSS_MSG_OBS) out.push_back({ kind, static_cast<_gps_data*>(data)->tow });
        if (kind == GNSS_MSG_EPH) out.push_back({ kind, double(static_cast<_gnss_ephemeris*>(data)->PRN) });
    };
    Console quiet;
    while (d.process() != GNSS_MSG_EOS) { }
    return out;
}

std::vector<Product> ubxDecode(const std::vector<uint8_t>& bytes)
{
    std::vector<Product> out;
    MemoryStream stream(bytes);
    UBlox d(&stream);
    d.setHandler(
        [&](gnss_msg_t kind, void* data, void*) {
            if (kind == GNSS_MSG_OBS) out.push_back({ kind, static_cast<_gps_data*>(data)->tow });
        },
        nullptr);
    Console quiet;
    while (d.process() != GNSS_MSG_EOS) { }
    return out;
}

struct Recording {
    const char* name;
    std::string path;
    std::vector<Frame> (*frames)(const std::vector<uint8_t>&);
    bool (*product)(const uint8_t* frame, int kind, Product* p);
    std::vector<Product> (*decode)(const std::vector<uint8_t>&);
    size_t minCases; // cuts the recording must offer
};

TEST(CutStreams, ADollarInTheRestOfACutFrameCostsNotTheNextFrame)
{
    const Recording recordings[] = {
        { "NovAtel session", KERLON_SOURCE_DIR "/tests/data/novatel/07590920.gps", novatelFrames, novatelProduct,
            novatelDecode, 20 },
        { "u-blox F9 log", ubx::kF9Log, ubxFrames, ubxProduct, ubxDecode, 3 },
    };
    for (const Recording& rec : recordings) {
        SCOPED_TRACE(rec.name);
        const std::vector<uint8_t> bytes = fileBytes(rec.path);
        const std::vector<Frame> frames = rec.frames(bytes);
        ASSERT_GT(frames.size(), 100u);
        size_t cases = 0;
        for (size_t k = 0; k + 1 < frames.size(); ++k) {
            const Frame& f = frames[k];
            const Frame& g = frames[k + 1];
            Product want {};
            if (f.offset + f.length != g.offset || !rec.product(&bytes[g.offset], g.kind, &want)) continue;
            // The last '$' of the frame's body, with no line end after it.
            size_t dollar = 0;
            for (size_t i = f.offset + 6; i < g.offset; ++i)
                if (bytes[i] == '$') dollar = i;
            if (dollar == 0 || std::memchr(&bytes[dollar], '\n', g.offset - dollar) || g.offset - dollar > 250)
                continue;
            ++cases;
            // Cut just past the frame's first byte, and right at the '$'.
            for (size_t cut : { f.offset + 1, dollar }) {
                SCOPED_TRACE(::testing::Message() << "frame at " << f.offset << " cut at " << cut);
                const std::vector<uint8_t> piece(bytes.begin() + static_cast<long>(cut),
                    bytes.begin() + static_cast<long>(g.offset + g.length));
                EXPECT_EQ(rec.decode(piece), std::vector<Product> { want });
            }
        }
        EXPECT_GE(cases, rec.minCases);
    }
}

// The sentences of the real u-blox log (GGA, RMC, GLL, VTG, GSA and GSV of
// several talkers), in the log as it is and on their own.
TEST(CutStreams, InterleavedRealNmeaParsesAndUndecodedKindsAreNoFailures)
{
    const std::string text = readFile(ubx::kF9Log);
    // The sentences in the recording, found here by their form: '$', talker
    // and kind letters, a comma, printable text, '*', two hexadecimal digits,
    // CR LF.
    std::map<std::string, int> want;
    std::string lines;
    for (size_t i = text.find('$'); i != std::string::npos; i = text.find('$', i + 1)) {
        size_t j = i + 1;
        while (j < text.size() && j < i + 6 && std::isupper(static_cast<unsigned char>(text[j])))
            ++j;
        if (j != i + 6 || j >= text.size() || text[j] != ',') continue;
        while (j < text.size() && text[j] >= 0x20 && text[j] <= 0x7E && text[j] != '*')
            ++j;
        if (j + 5 > text.size() || text[j] != '*' || !std::isxdigit(static_cast<unsigned char>(text[j + 1]))
            || !std::isxdigit(static_cast<unsigned char>(text[j + 2])) || text.compare(j + 3, 2, "\r\n") != 0)
            continue;
        const std::string kind = text.substr(i + 3, 3);
        lines += text.substr(i, j + 5 - i);
        if (kind == "GGA" || kind == "GLL" || kind == "GSV" || kind == "GSA" || kind == "GST" || kind == "GRS"
            || kind == "RMC")
            ++want[kind];
    }
    ASSERT_GT(want["GSV"], 36);
    ASSERT_NE(lines.find("VTG,"), std::string::npos); // a kind the parser does not decode

    const std::vector<uint8_t> alone(lines.begin(), lines.end());
    const std::vector<uint8_t>* const inputs[] = { &alone, nullptr };
    for (const std::vector<uint8_t>* input : inputs) {
        SCOPED_TRACE(input ? "sentences alone" : "whole log");
        ubx::Harness h;
        h.driver.createNMEAParser();
        std::map<std::string, int> seen;
        auto inner = h.driver.m_nmea->m_handler;
        h.driver.m_nmea->m_handler = [&](MicaNMEA::system_t s, MicaNMEA::msg_t kind, void* record, void* user) {
            static const char* const names[] = { "", "GGA", "GLL", "GSV", "GSA", "GST", "GRS", "RMC" };
            if (kind >= MicaNMEA::MSG_GGA && kind <= MicaNMEA::MSG_RMC) ++seen[names[kind]];
            return inner(s, kind, record, user);
        };
        const std::vector<int> results = h.feed(input ? *input : std::vector<uint8_t>(text.begin(), text.end()));
        EXPECT_EQ(seen, want);
        if (input) {
            // Valid sentences only: nothing failed, so the reader never pauses.
            for (int r : results)
                EXPECT_NE(r, GNSS_MSG_ERROR);
            EXPECT_EQ(h.err, "");
        } else {
            const std::vector<gnss_msg_t> kinds = h.kinds();
            EXPECT_EQ(std::count(kinds.begin(), kinds.end(), GNSS_MSG_OBS), 36);
        }
    }
}

} // namespace
