#include "app/mqttclient/pntmessage.h"

#include "gnss/frames.h"
#include "support/python.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>

namespace {

// True when python3's json module accepts the text.
bool validJson(const std::string& text)
{
    kerlon::test::TempDir dir("kerlon_json");
    const std::string path = dir.file("payload.json");
    std::ofstream(path, std::ios::binary) << text;
    const auto r = kerlon::test::pythonNumbers(
        "import json\ntry:\n    json.load(open('" + path + "'))\n    print(1)\nexcept Exception:\n    print(0)\n");
    return r.size() == 1 && r[0] == 1;
}

PNTMessage withTopic(const std::string& topic)
{
    PNTMessage m;
    m.topic = topic;
    return m;
}

} // namespace

TEST(PNTMessage, SingleTemplatePayloadsMatchTheirLayoutByteForByte)
{
    const double xyz[3] = {-3037910.125, 4047890.5, 3868780.25};
    const double lla[3] = {37.5665, 126.978, 38.5};
    const unsigned char mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    struct Case {
        std::function<bool(PNTMessage&)> build;
        const char* golden;
    } cases[] = {
        {[&](PNTMessage& m) { return m.payloadFromSolution(4, xyz, lla, 345600, 345595, "VASKPNTClient-7996-0"); },
            "{\n\t\"topic\":\"tarvo/VASKPNTClient-7996-0/solution\",\n\t\"id\":\"VASKPNTClient-7996-0\",\n"
            "\t\"quality\":4,\n\t\"qualityString\":\"PPP-RTK(TARVO) Fixed PAR\",\n"
            "\t\"xyz\":[-3037910.125,4047890.5,3868780.25],\n\t\"lla\":[37.5665,126.978,38.5],\n"
            "\t\"epoch\":345600,\n\t\"epochSSR\":345595\n}"},
        {[&](PNTMessage& m) { return m.payloadFromSolution(255, xyz, lla, 0xFFFFFFFF, 0xFFFFFFFF, "VASKPNTClient-7996-0"); },
            "{\n\t\"topic\":\"tarvo/VASKPNTClient-7996-0/solution\",\n\t\"id\":\"VASKPNTClient-7996-0\",\n"
            "\t\"quality\":255,\n\t\"qualityString\":\"R-Mode\",\n"
            "\t\"xyz\":[-3037910.125,4047890.5,3868780.25],\n\t\"lla\":[37.5665,126.978,38.5],\n"
            "\t\"epoch\":-1,\n\t\"epochSSR\":-1\n}"},
        {[&](PNTMessage& m) { return m.payloadForAdvertise(4242, true, "VASKPNTClienta1b-1f3c-0", mac, "2026-12-14 13:35:10", "COM3"); },
            "{\n\t\"topic\":\"tarvo/VASKPNTClient-7996-0/solution\",\n\t\"id\":\"VASKPNTClienta1b-1f3c-0\",\n"
            "\t\"systemid\":\"00:1A:2B:3C:4D:5E\",\n\t\"role\":\"client\",\n\t\"pid\":4242,\n"
            "\t\"starttime\":\"2026-12-14 13:35:10\",\n\t\"gpsport\":\"COM3\"\n}"},
        {[&](PNTMessage& m) { return m.payloadForAdvertise(7, false, "x", mac, "", ""); },
            "{\n\t\"topic\":\"tarvo/VASKPNTClient-7996-0/solution\",\n\t\"id\":\"x\",\n"
            "\t\"systemid\":\"00:1A:2B:3C:4D:5E\",\n\t\"role\":\"manager\",\n\t\"pid\":7,\n"
            "\t\"starttime\":\"\",\n\t\"gpsport\":\"\"\n}"},
        {[&](PNTMessage& m) { return m.payloadFromRModeData(57.25, 11.5, true, false, true, false, "12:03:04.50", "i"); },
            "{\n\t\"topic\":\"tarvo/VASKPNTClient-7996-0/solution\",\n\t\"id\":\"i\",\n"
            "\t\"position\":[57.25,11.5],\n\t\"tstatus\":1,\n\t\"gstatus\":0,\n\t\"jamming\":1,\n"
            "\t\"spoofing\":0,\n\t\"utc\":\"12:03:04.50\"\n}"},
        {[&](PNTMessage& m) {
             return m.payloadFromRModeData(std::numeric_limits<double>::quiet_NaN(), 0.1, false, false, false, true, "", "i");
         },
            "{\n\t\"topic\":\"tarvo/VASKPNTClient-7996-0/solution\",\n\t\"id\":\"i\",\n"
            "\t\"position\":[null,0.1],\n\t\"tstatus\":0,\n\t\"gstatus\":0,\n\t\"jamming\":0,\n"
            "\t\"spoofing\":1,\n\t\"utc\":\"\"\n}"},
        {[&](PNTMessage& m) { return m.payloadForGoodbye("VASKPNTClient05-a-0"); },
            "{\n\t\"topic\":\"tarvo/VASKPNTClient-7996-0/solution\",\n\t\"id\":\"VASKPNTClient05-a-0\"\n}"},
        {[&](PNTMessage& m) { return m.payloadForCommand("restart", 3, "-f", "m"); },
            "{\n\t\"topic\":\"tarvo/VASKPNTClient-7996-0/solution\",\n\t\"id\":\"m\",\n"
            "\t\"target\": 3,\n\t\"command\": \"restart\",\n\t\"arguments\": \"-f\"\n}"},
        {[&](PNTMessage& m) { return m.payloadForGoodbye("q\"uo\\te\n"); },
            "{\n\t\"topic\":\"tarvo/VASKPNTClient-7996-0/solution\",\n\t\"id\":\"q\\\"uo\\\\te\\u000a\"\n}"},
    };
    for (const Case& c : cases) {
        PNTMessage m = withTopic("tarvo/VASKPNTClient-7996-0/solution");
        EXPECT_TRUE(c.build(m));
        EXPECT_EQ(m.payload, c.golden);
        EXPECT_TRUE(validJson(m.payload)) << m.payload;
    }
}

TEST(PNTMessage, RefusesUnknownQualityAndOverlongTexts)
{
    const double v[3] = {1, 2, 3};
    PNTMessage m = withTopic("t");
    m.payload = "before";
    EXPECT_FALSE(m.payloadFromSolution(6, v, v, 0, 0, "i"));
    EXPECT_EQ(m.payload, "before");
    EXPECT_FALSE(m.payloadForGoodbye(std::string(2100, 'x')));
    EXPECT_EQ(m.payload, "");
}

TEST(PNTMessage, SatellitePayloadSkipsUnplacedSatellitesAndMatchesCnrBySatellite)
{
    static _gps_data epoch; // large: keep it off the stack
    std::memset(&epoch, 0, sizeof epoch);
    epoch.week = 2345;
    epoch.tow = 345600.5;
    epoch.obs.clear();
    epoch.svnav.count = 0;
    gnss_obs_t& o = epoch.obs.entry(16, 17);
    o.sig[0].cn0 = 45.25;
    o.sig[1].cn0 = std::numeric_limits<double>::quiet_NaN();
    gnss_svnav_t& a = epoch.svnav.next(); // no position: skipped
    a.sat = 2;
    gnss_svnav_t& b = epoch.svnav.next();
    b.sat = 16;
    b.x = -3037910.0 + 1000.0;
    b.y = 4047890.0;
    b.z = 3868780.0 + 20000000.0;
    gnss_svnav_t& c = epoch.svnav.next();
    c.sat = -1;
    c.x = -3037910.0 + 1000.0;
    c.y = 4047890.0;
    c.z = 3868780.0;

    PNTMessage m = withTopic("tarvo/id/satellite");
    EXPECT_TRUE(m.payloadFromSVData(&epoch, nullptr, "id"));
    // ENU of pure ECEF offsets at the fixed reference, from its latitude and longitude.
    double lla[3];
    const double ref[3] = {-3037910.0, 4047890.0, 3868780.0};
    xyz2lla(ref, lla);
    const double lat = lla[0] * M_PI / 180, lon = lla[1] * M_PI / 180;
    char enuB[128], enuC[128];
    std::snprintf(enuB, sizeof enuB, "[%lf,%lf,%lf]", -1000.0 * std::sin(lon),
        -1000.0 * std::sin(lat) * std::cos(lon) + 20000000.0 * std::cos(lat),
        1000.0 * std::cos(lat) * std::cos(lon) + 20000000.0 * std::sin(lat));
    std::snprintf(enuC, sizeof enuC, "[%lf,%lf,%lf]", -1000.0 * std::sin(lon),
        -1000.0 * std::sin(lat) * std::cos(lon), 1000.0 * std::cos(lat) * std::cos(lon));
    const std::string golden = std::string("{\n\t\"topic\":\"tarvo/id/satellite\",\n\t\"id\":\"id\",\n")
        + "\t\"gpstime\":{\"week\":2345, \"second\":345600.500000},\n\t\"nobservations\":2,\n"
        + "\t\"observations\":[\n"
        + "\t\t{\n\t\t\t\"prn\":17,\n\t\t\t\"xyz\":[-3036910.000000,4047890.000000,23868780.000000],\n"
        + "\t\t\t\"enu\":" + enuB + ",\n\t\t\t\"cnr\":[45.250000,0.000000]\n\t\t},\n"
        + "\t\t{\n\t\t\t\"prn\":-1,\n\t\t\t\"xyz\":[-3036910.000000,4047890.000000,3868780.000000],\n"
        + "\t\t\t\"enu\":" + enuC + ",\n\t\t\t\"cnr\":[0.000000,0.000000]\n\t\t}\n\t]\n}";
    EXPECT_EQ(m.payload, golden);
    EXPECT_TRUE(validJson(m.payload)) << m.payload;

    epoch.svnav.count = 1; // only the satellite without a position
    EXPECT_TRUE(m.payloadFromSVData(&epoch, nullptr, "id"));
    EXPECT_EQ(m.payload,
        "{\n\t\"topic\":\"tarvo/id/satellite\",\n\t\"id\":\"id\",\n"
        "\t\"gpstime\":{\"week\":2345, \"second\":345600.500000},\n\t\"nobservations\":0,\n"
        "\t\"observations\":[\n\n\t]\n}");
    EXPECT_TRUE(validJson(m.payload));
}

TEST(PNTMessage, CorrectionSummaryListsReceivedSubtypesAndPrns)
{
    static _tarvo_data t;
    std::memset(&t, 0, sizeof t);
    struct Case {
        uint32_t mask;
        std::vector<int> prns;
        uint8_t integrity;
        const char* mountpoint;
        const char* golden;
    } cases[] = {
        {5, {3, 17}, 0, "TARVO",
            "{\n\t\"topic\":\"tarvo/i/ssr\",\n\t\"id\":\"i\",\n\t\"mountpoint\":\"TARVO\",\n"
            "\t\"epoch\":345600,\n\t\"interval\":5,\n\t\"messages\":[\"SMT 1\",\"SMT 3\"],\n"
            "\t\"prn\":[3, 17],\n\t\"integrity\": 0\n}"},
        {0, {}, 1, "M\"P",
            "{\n\t\"topic\":\"tarvo/i/ssr\",\n\t\"id\":\"i\",\n\t\"mountpoint\":\"M\\\"P\",\n"
            "\t\"epoch\":345600,\n\t\"interval\":5,\n\t\"messages\":[],\n"
            "\t\"prn\":[],\n\t\"integrity\": 1\n}"},
        {0x3FF, {1}, 1, "",
            "{\n\t\"topic\":\"tarvo/i/ssr\",\n\t\"id\":\"i\",\n\t\"mountpoint\":\"\",\n"
            "\t\"epoch\":345600,\n\t\"interval\":5,\n\t\"messages\":[\"SMT 1\",\"SMT 2\",\"SMT 3\",\"SMT 4\","
            "\"SMT 5\",\"SMT 6\",\"SMT 7\",\"SMT 8\",\"SMT 9\"],\n"
            "\t\"prn\":[1],\n\t\"integrity\": 1\n}"},
    };
    for (const Case& c : cases) {
        t.received = c.mask;
        t.epoch = 345600;
        t.interval = 5;
        t.integrity.flag = c.integrity;
        t.ssr.count = static_cast<int>(c.prns.size());
        for (size_t i = 0; i < c.prns.size(); ++i) t.ssr.items[i].prn = c.prns[i];
        PNTMessage m = withTopic("tarvo/i/ssr");
        EXPECT_TRUE(m.payloadFromSSRData(&t, c.mountpoint, "i"));
        EXPECT_EQ(m.payload, c.golden);
        EXPECT_TRUE(validJson(m.payload)) << m.payload;
    }
}

TEST(PNTMessage, StatusPayloadWithAndWithoutInterfaces)
{
    _device_status s;
    s.gps = true;
    s.gpsDataRate = 1200;
    s.ntrip = false;
    s.ntripDataRate = 0;
    s.internet = false;
    PNTMessage m = withTopic("tarvo/i/status");
    EXPECT_TRUE(m.payloadFromStatus(&s, "i"));
    const std::string head = "{\n\t\"topic\":\"tarvo/i/status\",\n\t\"id\":\"i\",\n"
                             "\t\"gps\":{\"status\":\"active\", \"datarate\":1200},\n"
                             "\t\"ntrip\":{\"status\":\"inactive\", \"datarate\":0},\n";
    EXPECT_EQ(m.payload, head + "\t\"internet\":\"disconnected\",\n\t\"network\":[\n\t]\n}");
    EXPECT_TRUE(validJson(m.payload));

    s.internet = true;
    s.network = {{"eth0", "up", "1"}, {"wl\\an", "down", "0"}};
    EXPECT_TRUE(m.payloadFromStatus(&s, "i"));
    EXPECT_EQ(m.payload,
        head + "\t\"internet\":\"connected\",\n\t\"network\":[\n"
            + "\t\t{\n\t\t\t\"ifname\":\"eth0\",\n\t\t\t\"state\":\"up\",\n\t\t\t\"carrier\":\"1\"\n\t\t},\n"
            + "\t\t{\n\t\t\t\"ifname\":\"wl\\\\an\",\n\t\t\t\"state\":\"down\",\n\t\t\t\"carrier\":\"0\"\n\t\t}\n"
            + "\t]\n}");
    EXPECT_TRUE(validJson(m.payload));
}
