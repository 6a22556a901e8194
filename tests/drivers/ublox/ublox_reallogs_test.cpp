// The u-blox driver on two more real logs: a NAV session (positions,
// satellites and time) compared with gpsd's ubxtool and GeographicLib's
// CartConvert, and a u-center session with a ZED-F9P (acknowledgements, and
// the receiver's own list of configuration keys that the driver's
// configuration message must use).
#include "drivers/ublox/ublox_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

using namespace kerlon::test;
using namespace kerlon::test::ubx;

namespace {

const std::string kNavLog = kDataDir + "pygpsdata-MIXED.log";
const std::string kF9pLog = kDataDir + "ucenter-ZEDF9P-configdebug.log";

std::vector<uint8_t> bytesOf(const std::string& path)
{
    const std::string s = readFile(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// ubxtool's text of the NAV-POSECEF, NAV-POSLLH and NAV-TIMEGPS messages, in order.
struct TextPos {
    enum Kind { ECEF, LLH, TIME } kind;
    double tow; // s
    double v[3]; // ECEF m, or latitude, longitude (degrees) and ellipsoidal height (m)
    double acc; // pAcc or hAcc, m
};

std::vector<TextPos> ubxtoolPositions(const std::string& text)
{
    std::vector<TextPos> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line == "UBX-NAV-POSECEF:") {
            std::getline(in, line);
            long tow, x, y, z, acc;
            if (std::sscanf(line.c_str(), "  iTOW %ld ecefX %ld Y %ld Z %ld pAcc %ld", &tow, &x, &y, &z, &acc)
                == 5)
                out.push_back({ TextPos::ECEF, tow * 1e-3, { x * 0.01, y * 0.01, z * 0.01 }, acc * 0.01 });
        } else if (line == "UBX-NAV-POSLLH:") {
            std::string l2;
            std::getline(in, line);
            std::getline(in, l2);
            long tow, lon, lat, h, hmsl, hacc, vacc;
            if (std::sscanf(line.c_str(), "  iTOW %ld lon %ld lat %ld height %ld", &tow, &lon, &lat, &h) == 4
                && std::sscanf(l2.c_str(), "  hMSL %ld hAcc %ld vAcc %ld", &hmsl, &hacc, &vacc) == 3)
                out.push_back(
                    { TextPos::LLH, tow * 1e-3, { lat * 1e-7, lon * 1e-7, h * 1e-3 }, hacc * 1e-3 });
        } else if (line == "UBX-NAV-TIMEGPS:") {
            std::getline(in, line);
            long tow, ftow, week, leap;
            unsigned valid;
            if (std::sscanf(line.c_str(), "  iTOW %ld fTOW %ld week %ld leapS %ld valid x%x", &tow, &ftow,
                    &week, &leap, &valid)
                    == 5
                && (valid & 1))
                out.push_back({ TextPos::TIME, tow * 1e-3 + ftow * 1e-9, { 0, 0, 0 }, 0 });
        }
    }
    return out;
}

TEST(UbloxRealLogs, NavPositionsEqualUbxtoolAndCartConvert)
{
    Harness h;
    h.feed(bytesOf(kNavLog));
    EXPECT_EQ(h.err.find("Checksum Error"), std::string::npos) << h.err;
    const std::vector<TextPos> text
        = ubxtoolPositions(commandOutput("ubxtool -f '" + kNavLog + "' -r -v 2 -w 0 2>/dev/null"));
    ASSERT_EQ(text.size(), 26u + 21u + 8u) << "ubxtool (gpsd-clients) must be installed";

    // Geodetic positions to ECEF by CartConvert, in one run.
    std::ostringstream in;
    in.precision(12);
    for (const TextPos& p : text)
        if (p.kind == TextPos::LLH) in << p.v[0] << ' ' << p.v[1] << ' ' << p.v[2] << '\n';
    TempDir dir("ubloxnavlog");
    const std::string input = dir.write("llh.txt", in.str());
    std::istringstream cart(commandOutput("CartConvert -p 6 < '" + input + "'"));
    std::vector<std::array<double, 3>> ecefOfLlh;
    std::array<double, 3> xyz {};
    while (cart >> xyz[0] >> xyz[1] >> xyz[2])
        ecefOfLlh.push_back(xyz);
    ASSERT_EQ(ecefOfLlh.size(), 21u) << "CartConvert (geographiclib-tools) must be installed";

    // Walk the messages with the epoch rule as a reader of the log sees it:
    // an ECEF position always reports; a geodetic one only when its time is
    // not the epoch's (as when the ECEF message of the same second came
    // first); NAV-TIMEGPS sets the epoch's time.
    std::vector<std::array<double, 3>> want;
    double epoch = -1;
    size_t k = 0;
    for (const TextPos& p : text) {
        if (p.kind == TextPos::TIME) {
            epoch = p.tow;
        } else if (p.kind == TextPos::ECEF) {
            if (p.acc < 100) want.push_back({ p.v[0], p.v[1], p.v[2] });
            if (epoch < 0 || p.tow - epoch >= 0.5) epoch = p.tow;
        } else {
            const std::array<double, 3>& e = ecefOfLlh[k++];
            if (p.tow == epoch) continue;
            if (epoch < 0 || p.tow - epoch > 0.5) epoch = p.tow;
            if (p.acc < 50) want.push_back(e);
        }
    }
    std::vector<const Call*> got;
    for (const auto& c : h.calls)
        if (c->kind == GNSS_MSG_POS) got.push_back(c.get());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "position " << i);
        EXPECT_TRUE(got[i]->data.posValid);
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(got[i]->data.pos[j], want[i][j], 1e-3); // 1 mm
    }
}

TEST(UbloxRealLogs, NavSatAnglesEqualUbxtool)
{
    Harness h;
    h.feed(bytesOf(kNavLog));
    const std::string text = commandOutput("ubxtool -f '" + kNavLog + "' -r -v 2 -w 0 2>/dev/null");
    // The latest angles of every GPS satellite over all NAV-SAT messages.
    std::map<int, std::pair<int, int>> latest; // svId -> (elevation, azimuth)
    std::istringstream in(text);
    std::string line;
    bool sat = false;
    int messages = 0;
    while (std::getline(in, line)) {
        if (line.rfind("UBX-", 0) == 0) {
            sat = line == "UBX-NAV-SAT:";
            messages += sat;
            continue;
        }
        int gnss, sv, cno, el, az;
        if (sat
            && std::sscanf(
                   line.c_str(), "   gnssId %d svid %d cno %d elev %d azim %d", &gnss, &sv, &cno, &el, &az)
                == 5
            && gnss == 0 && sv >= 1 && sv <= 32)
            latest[sv] = { el, az };
    }
    ASSERT_EQ(messages, 28) << "ubxtool (gpsd-clients) must be installed";
    ASSERT_GT(latest.size(), 5u);
    const gnss_svnav_list& list = h.driver.m_data.svnav;
    ASSERT_EQ(list.count, static_cast<int>(latest.size()));
    for (int i = 0; i < list.count; ++i) {
        const gnss_svnav_t& s = list.data[i];
        SCOPED_TRACE(::testing::Message() << "G" << s.prn);
        ASSERT_TRUE(latest.count(s.prn));
        EXPECT_EQ(s.sat, s.prn - 1);
        EXPECT_EQ(s.el, latest[s.prn].first);
        EXPECT_EQ(s.az, latest[s.prn].second);
    }
}

TEST(UbloxRealLogs, ZedF9pAcknowledgementsAndItsConfigurationKeys)
{
    Harness h;
    const std::vector<int> r = h.feed(bytesOf(kF9pLog));
    EXPECT_EQ(h.err.find("Checksum Error"), std::string::npos) << h.err;
    // The acknowledgements of the session; the driver keeps the last one.
    const std::vector<Message> msgs = messages(readFile(kF9pLog));
    const Message* lastAck = nullptr;
    std::set<uint32_t> keys; // every key the receiver reported in its CFG-VALGET answers
    std::map<uint32_t, size_t> valueSizes;
    int acks = 0;
    for (const Message& m : msgs) {
        if (m.cls == 0x05 && (m.id == 0x00 || m.id == 0x01)) {
            lastAck = &m;
            ++acks;
        }
        if (m.cls == 0x06 && m.id == 0x8B && !m.payload.empty() && m.payload[0] == 1) {
            // Answer: version 1, layer, position, then keys and values.
            for (size_t i = 4; i + 4 <= m.payload.size();) {
                uint32_t key;
                std::memcpy(&key, m.payload.data() + i, 4);
                const int code = (key >> 28) & 7;
                const size_t size = code <= 2 ? 1 : code == 3 ? 2 : code == 4 ? 4 : 8;
                keys.insert(key);
                valueSizes[key] = size;
                i += 4 + size;
            }
        }
    }
    ASSERT_EQ(acks, 44 + 14);
    ASSERT_TRUE(lastAck);
    EXPECT_EQ(h.driver.m_ack, lastAck->id == 0x01);
    EXPECT_EQ(h.driver.m_ackClass, lastAck->payload[0]);
    EXPECT_EQ(h.driver.m_ackId, lastAck->payload[1]);
    EXPECT_EQ(std::count(r.begin(), r.end(), GNSS_MSG_ERROR), 0);
    ASSERT_GT(keys.size(), 1000u);

    // Every key of the driver's messages (all three ports) is one this
    // receiver knows.
    for (int port : { UBlox::PORT_UART1, UBlox::PORT_UART2, UBlox::PORT_USB }) {
        SCOPED_TRACE(::testing::Message() << "port " << port);
        unsigned char msg[94];
        ASSERT_EQ(h.driver.buildDefaultMessage(msg, sizeof msg, true, port), 94);
        int items = 0;
        for (size_t i = 10; i + 4 <= 92;) {
            uint32_t key;
            std::memcpy(&key, msg + i, 4);
            EXPECT_TRUE(keys.count(key)) << std::hex << key;
            i += 4 + valueSizes[key];
            ++items;
        }
        EXPECT_EQ(items, 16);
    }
}

} // namespace
