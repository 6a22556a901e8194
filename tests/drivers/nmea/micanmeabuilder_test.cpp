// NMEA sentence builder: GGA and TARVO texts against golden sentences whose
// checksums were computed independently, the station forms, rounding, outputs, and
// GGA sentences read back by gpsd's gpsdecode with the EGM96 geoid checked against
// GeographicLib's GeoidEval.
#include "drivers/nmea/micanmeabuilder.h"

#include "drivers/nmea/nmea_support.h"
#include "gnss/geoid.h"
#include "gnss/gpstime.h"
#include "io/stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

using kerlon::test::TempDir;

// A geoid model of constant height N (m).
class FlatGeoid : public geo::GeoidModel {
public:
    FlatGeoid(double n, bool good)
        : m_n(n)
        , m_good(good)
    {
    }
    bool good() const override { return m_good; }
    double geoid(double, double) override { return m_n; }
    double orthometricToEllipsoidHeight(double, double, double H) override { return H + m_n; }
    double elliposidToOrthometricHeight(double, double, double h) override { return h - m_n; }

private:
    double m_n;
    bool m_good;
};

std::vector<std::string> split(const std::string& s)
{
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(s);
    while (std::getline(in, field, ','))
        out.push_back(field);
    return out;
}

// The built text equals the golden one, compared field by field for the report.
void expectSentence(const MicaNMEABuilder::result_t& r, const std::string& golden)
{
    ASSERT_NE(r.text, nullptr);
    const std::string text(r.text, static_cast<size_t>(r.length));
    EXPECT_EQ(std::strlen(r.text), static_cast<size_t>(r.length)) << "NUL-terminated";
    const auto got = split(text), want = split(golden);
    EXPECT_EQ(got.size(), want.size());
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        EXPECT_EQ(got[i], want[i]) << "field " << i;
    EXPECT_EQ(text, golden);
    // The golden checksum is itself the independent XOR of the text.
    const size_t star = golden.find('*');
    EXPECT_EQ(golden.substr(star + 1, 2), nmeatest::xorHex(golden.substr(1, star - 1)));
}

MicaNMEABuilder::station_t stationChars(const char* id)
{
    MicaNMEABuilder::station_t s;
    std::memcpy(s.id, id, 4);
    return s;
}

} // namespace

TEST(MicaNMEABuilder, GgaGoldenSentences)
{
    FlatGeoid geoid25(25.0, true);
    FlatGeoid unusable(25.0, false);
    MicaNMEABuilder b;
    EXPECT_EQ(MicaNMEABuilder::gpsMinusUtc(), 18);

    // 37.5 N 127.25 E at GPS second of week 18 (midnight UTC), no geoid: the
    // separation and its unit empty, then empty age and station.
    expectSentence(b.build(18.0, 37.5, 127.25, 60.0, 4, 8, 0.9),
        "$GPGGA,000000.000,3730.000000,N,12715.000000,E,4,08,0.9,60.000,M,,,,*3A\r\n");
    b.m_geoid = &unusable;
    expectSentence(b.build(18.0, 37.5, 127.25, 60.0, 4, 8, 0.9),
        "$GPGGA,000000.000,3730.000000,N,12715.000000,E,4,08,0.9,60.000,M,,,,*3A\r\n");

    // Separation 25 m: altitude 35 m above the geoid.
    b.m_geoid = &geoid25;
    expectSentence(b.build(18.0, 37.5, 127.25, 60.0, 4, 8, 0.9),
        "$GPGGA,000000.000,3730.000000,N,12715.000000,E,4,08,0.9,35.000,M,25.000,M,,*6E\r\n");

    // Differential age and station with their minimum digits; a character station.
    MicaNMEABuilder::gga_t g;
    b.update(g, 37.5, 127.25, 60.0, 4, 8, 0.9);
    g.hms = 0;
    g.hasDifferential = true;
    g.age = 3;
    g.station.number = 17;
    expectSentence(b.build(g),
        "$GPGGA,000000.000,3730.000000,N,12715.000000,E,4,08,0.9,35.000,M,25.000,M,03,0017*6B\r\n");
    g.station = stationChars("AB12");
    expectSentence(b.build(g),
        "$GPGGA,000000.000,3730.000000,N,12715.000000,E,4,08,0.9,35.000,M,25.000,M,3,AB12*5D\r\n");

    // Second of week 10 lies in the last day of the previous week; 0 degrees print S and W.
    b.m_geoid = nullptr;
    expectSentence(b.build(10.0, 0.0, 0.0, 10.0, 1, 12, 1.5),
        "$GPGGA,235952.000,0000.000000,S,00000.000000,W,1,12,1.5,10.000,M,,,,*3C\r\n");

    // Minutes and seconds that would print as 60 carry into degrees and minutes.
    expectSentence(b.build(18 + 59.9996, 37.9999999999, -122.99999999999, 10.0, 5, 10, 0.7),
        "$GPGGA,000100.000,3800.000000,N,12300.000000,W,5,10,0.7,10.000,M,,,,*24\r\n");

    // The checksum covers the talker letters written over the placeholder.
    b.m_talker = MicaNMEA::SYS_GL;
    expectSentence(b.build(18.0, 37.5, 127.25, 60.0, 4, 8, 0.9),
        "$GLGGA,000000.000,3730.000000,N,12715.000000,E,4,08,0.9,60.000,M,,,,*26\r\n");
    b.m_talker = MicaNMEA::SYS_UNKNOWN;
    const auto r = b.build(18.0, 37.5, 127.25, 60.0, 4, 8, 0.9);
    const std::string xx(r.text, static_cast<size_t>(r.length));
    EXPECT_EQ(xx.substr(0, 7), "$xxGGA,") << "no talker: the placeholder stays";
    EXPECT_EQ(xx.substr(xx.size() - 4, 2), nmeatest::xorHex(xx.substr(1, xx.size() - 6)));
}

TEST(MicaNMEABuilder, TarvoGoldenSentences)
{
    FlatGeoid geoid25(25.0, true);
    MicaNMEABuilder b;
    b.m_talker = MicaNMEA::SYS_GL; // the TARVO address is fixed
    expectSentence(b.build(18.0 + 3600, 37.5, 127.25, 60.0, 5, 12, 0.8, 1.6, 1.23456, 2.5, 7, 273),
        "$TARVO,010000.000,3730.000000,N,12715.000000,E,5,12,0.8,1.6,60.000,M,,,7,1.2346,2.5000,273*39\r\n");
    b.m_geoid = &geoid25;
    expectSentence(b.build(18.0 + 3600, 37.5, 127.25, 60.0, 4, 12, 0.8, 1.6, 1.23456, 2.5, 7, 273),
        "$TARVO,010000.000,3730.000000,N,12715.000000,E,4,12,0.8,1.6,35.000,M,25.000,M,7,1.2346,2.5000,273*"
        "6C\r\n");

    // From a record: its own age is not printed, the argument is.
    MicaNMEABuilder::gga_t g;
    b.update(g, 37.5, 127.25, 60.0, 4, 12, 0.8);
    g.hms = 10000;
    g.age = 99;
    g.hasDifferential = true;
    expectSentence(b.build(g, 1.23456, 2.5, 1.6, 7, 273),
        "$TARVO,010000.000,3730.000000,N,12715.000000,E,4,12,0.8,1.6,35.000,M,25.000,M,7,1.2346,2.5000,273*"
        "6C\r\n");
}

TEST(MicaNMEABuilder, UpdateFillsTheRecordFromThePositionAndTheClock)
{
    MicaNMEABuilder b;
    MicaNMEABuilder::gga_t g;
    g.hasDifferential = true;
    g.age = 5;
    g.station.number = 12;
    b.update(g, -37.5, -127.25, 60.0, 5, 9, 1.2);
    EXPECT_DOUBLE_EQ(g.lat, 3730.0);
    EXPECT_DOUBLE_EQ(g.lon, 12715.0);
    EXPECT_EQ(g.ns, 'S');
    EXPECT_EQ(g.ew, 'W');
    EXPECT_EQ(g.quality, 5);
    EXPECT_EQ(g.satellites, 9);
    EXPECT_DOUBLE_EQ(g.hdop, 1.2);
    EXPECT_DOUBLE_EQ(g.altitude, 60.0);
    EXPECT_DOUBLE_EQ(g.separation, 0.0);
    EXPECT_FALSE(g.hasSeparation);
    EXPECT_EQ(g.altitudeUnit, 'M');
    EXPECT_EQ(g.separationUnit, 'M');
    EXPECT_FALSE(g.hasDifferential);
    EXPECT_EQ(g.age, 0);
    EXPECT_EQ(g.station.number, 0u);
    b.update(g, 0.1, 0.1, 0, 1, 4, 1);
    EXPECT_EQ(g.ns, 'N');
    EXPECT_EQ(g.ew, 'E');

    // The time comes from the clock that timeget() reads.
    const gtime real = timeget();
    const auto t0 = std::chrono::steady_clock::now();
    const double ep[6] = { 2024, 3, 1, 12, 35, 19.5 };
    timeset(epoch2time(ep));
    b.update(g, 37.5, 127.25, 60.0, 4, 8, 0.9);
    const auto r = b.build(37.5, 127.25, 60.0, 4, 8, 0.9);
    timeset(timeadd(real, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()));
    EXPECT_NEAR(g.hms, 123519.5, 2.0);
    EXPECT_EQ(std::string(r.text).substr(7, 4), "1235");
}

TEST(MicaNMEABuilder, InvalidStationAndOutputs)
{
    TempDir tmp("nmea_builder");
    FileStream out1, out2;
    ASSERT_TRUE(out1.open(tmp.file("one.nmea"), std::ios::out | std::ios::binary));
    ASSERT_TRUE(out2.open(tmp.file("two.nmea"), std::ios::out | std::ios::binary));
    MicaNMEABuilder b;
    b.m_outputs[1] = &out2; // the first entry stays empty and is skipped
    const auto a = b.build(18.0, 37.5, 127.25, 60.0, 4, 8, 0.9);
    const std::string first(a.text, static_cast<size_t>(a.length));
    b.m_outputs[0] = &out1;
    const auto t = b.build(18.0, 37.5, 127.25, 60.0, 4, 12, 0.8, 1.6, 1.0, 2.0, 3, 273);
    const std::string second(t.text, static_cast<size_t>(t.length));

    // Four bytes above 1023 that are not all alphanumeric: no sentence.
    MicaNMEABuilder::gga_t g;
    b.update(g, 37.5, 127.25, 60.0, 4, 8, 0.9);
    g.station = stationChars("A B1");
    CaptureStdout();
    const auto bad = b.build(g);
    EXPECT_EQ(GetCapturedStdout(), "MicaNMEABuilder::build: not valid station ID\n");
    EXPECT_EQ(bad.length, 0);
    EXPECT_STREQ(bad.text, "");

    out1.close();
    out2.close();
    EXPECT_EQ(kerlon::test::readFile(tmp.file("one.nmea")), second);
    EXPECT_EQ(kerlon::test::readFile(tmp.file("two.nmea")), first + second);

    char hex[3] = { 0, 0, 0 };
    const struct {
        unsigned char byte;
        const char* text;
    } bytes[] = { { 0, "00" }, { 5, "05" }, { 0xab, "AB" }, { 0xf0, "F0" }, { 255, "FF" } };
    for (const auto& c : bytes) {
        MicaNMEABuilder::byte2hex(c.byte, hex);
        EXPECT_STREQ(hex, c.text);
    }
}

// ---------------------------------------------------------------------------
// Oracles: gpsdecode reads the built sentences, GeoidEval gives the separation
// ---------------------------------------------------------------------------

namespace {

struct Point {
    double lat, lon, height; // degrees, ellipsoidal m
};

const Point POINTS[] = {
    { 37.5, 127.25, 60.0 },
    { -33.865143, 151.2099, 58.25 },
    { 48.1173, 11.516667, 592.3 },
    { -0.000001, -0.5, 12.0 },
    { 64.1466, -21.9426, 100.75 },
    { -54.8019, -68.303, 25.0 },
    { 34.440107667, 132.414782167, 233.8 },
};

// GeoidEval's geoid heights (m) at the points, cubic interpolation of the same grid.
std::vector<double> geoidEval(const std::string& folder)
{
    std::string input;
    for (const auto& p : POINTS) {
        char line[64];
        std::snprintf(line, sizeof(line), "%.9f %.9f\\n", p.lat, p.lon);
        input += line;
    }
    const std::string out = kerlon::test::commandOutput(
        "printf '" + input + "' | GeoidEval -n egm96-15 -d '" + folder + "' 2>/dev/null");
    std::vector<double> n;
    for (const auto& line : nmeatest::lines(out))
        if (!line.empty()) n.push_back(std::stod(line));
    return n;
}

// An RMC sentence with the time and position fields of a built GGA, for the date.
std::string rmcFor(const std::string& gga)
{
    const auto f = split(gga);
    return nmeatest::sentence(
        "GPRMC," + f[1] + ",A," + f[2] + "," + f[3] + "," + f[4] + "," + f[5] + ",0.0,0.0,140520,,,A");
}

} // namespace

TEST(MicaNMEABuilderOracle, GgaSentencesReadBackByGpsdecodeWithGeoidEvalSeparations)
{
    const std::string dataDir = std::string(KERLON_SOURCE_DIR) + "/data";
    geo::Geoid geoid("egm96-15", dataDir, true, false, { -90, 0, 90, 360 });
    ASSERT_TRUE(geoid.good());
    const std::vector<double> want = geoidEval(dataDir);
    ASSERT_EQ(want.size(), std::size(POINTS))
        << "GeoidEval (geographiclib-tools) must be installed: scripts/deps";

    MicaNMEABuilder b;
    b.m_geoid = &geoid;
    std::string text;
    const double sow0 = 2 * 86400 + 22 * 3600 + 18; // Tuesday 22:00:00 UTC
    for (size_t i = 0; i <= std::size(POINTS); ++i) {
        const Point& p = POINTS[i % std::size(POINTS)]; // the last cycle only closes the one before
        const auto r = b.build(sow0 + i, p.lat, p.lon, p.height, 1, 10, 0.8);
        const std::string gga(r.text, static_cast<size_t>(r.length));
        text += gga + rmcFor(gga);
    }
    // A sentence whose checksum was corrupted must be dropped.
    const auto bad = b.build(sow0 + 100, 10.0, 20.0, 4321.0, 1, 10, 0.8);
    std::string corrupt(bad.text, static_cast<size_t>(bad.length));
    const size_t star = corrupt.find('*');
    corrupt[star + 1] = corrupt[star + 1] == '0' ? '1' : '0';
    const auto tail = b.build(sow0 + 101, 10.0, 20.0, 5.0, 1, 10, 0.8);
    const std::string tailText(tail.text, static_cast<size_t>(tail.length));
    text += corrupt + rmcFor(corrupt) + tailText + rmcFor(tailText) + tailText;

    TempDir tmp("nmea_builder_gpsd");
    const std::string path = tmp.write("built.nmea", text);
    const std::string out = nmeatest::gpsdecodeFlat(path);
    ASSERT_NE(out.find("TPV"), std::string::npos)
        << "gpsdecode (gpsd-clients) must be installed: scripts/deps";

    size_t found = 0;
    bool corruptCycle = false;
    for (const auto& line : nmeatest::lines(out)) {
        nmeatest::Tpv t;
        if (!nmeatest::parseTpv(line, t) || t.time.size() < 19) continue;
        const std::string& time = t.time;
        const double lat = t.lat, lon = t.lon, altMSL = t.altMSL, geoidSep = t.geoidSep;
        SCOPED_TRACE(line);
        EXPECT_EQ(time.substr(0, 11), "2020-05-14T") << "the date of the RMC lines";
        if (time.substr(11, 8) == "22:01:40") {
            // Only the RMC of this cycle was taken: no altitude at all.
            corruptCycle = true;
            EXPECT_TRUE(std::isnan(altMSL)) << "the GGA with the corrupted checksum was dropped";
            continue;
        }
        const int second = std::stoi(time.substr(17, 2));
        if (time.substr(11, 5) != "22:00" || second > static_cast<int>(std::size(POINTS))) continue;
        const Point& p = POINTS[second % std::size(POINTS)];
        const double n = want[second % std::size(POINTS)];
        // Minutes print with 6 decimals (2e-8 degrees), heights with 3 (1 mm).
        EXPECT_NEAR(lat, p.lat, 2e-8);
        EXPECT_NEAR(lon, p.lon, 2e-8);
        EXPECT_NEAR(geoidSep, n, 1e-3) << "against GeoidEval";
        EXPECT_NEAR(altMSL, p.height - n, 1.5e-3);
        EXPECT_NEAR(altMSL + geoidSep, p.height, 1.5e-3);
        ++found;
    }
    // gpsd reports a cycle once it has seen the next one begin: all but the first.
    EXPECT_EQ(found, std::size(POINTS)) << out;
    EXPECT_TRUE(corruptCycle) << out;
}
