// Solution sentences of the PPP-RTK solver: $SSRPOS, GGA and TARVO texts
// against golden sentences whose checksums were computed independently
// (Python), the order of sentences and outputs, the fix quality by solution
// code, the correction age across a week end, and GGA sentences read back by
// gpsd's gpsdecode.
#include "engine/pppRTKSolver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/nmea/nmea_support.h"
#include "gnss/frames.h"
#include "support/console.h"
#include "support/memorystream.h"
#include "support/tempdir.h"

using pnt::v2::PPPRTKSolver;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Records every write with the name of the output it went to.
struct Journal {
    std::vector<std::pair<std::string, std::string>> entries;
};

class NamedStream : public kerlon::test::MemoryStream {
public:
    NamedStream(Journal& journal, std::string name)
        : m_journal(journal)
        , m_name(std::move(name))
    {
    }
    int64_t write(const char* data, size_t n) override
    {
        m_journal.entries.emplace_back(m_name, std::string(data, n));
        return MemoryStream::write(data, n);
    }

private:
    Journal& m_journal;
    std::string m_name;
};

// A solver whose last epoch is GPS week 2155, second 100, with 11
// observations, and whose console output is kept.
struct OutputFixture : ::testing::Test {
    std::unique_ptr<PPPRTKSolver> s;
    Journal journal;
    NamedStream device { journal, "device" };
    NamedStream log { journal, "log" };
    kerlon::test::Console console;

    void SetUp() override
    {
        s = std::make_unique<PPPRTKSolver>("");
        s->m_lastGps.week = 2155;
        s->m_lastGps.tow = 100.0;
        s->m_lastGps.obs.count = 11;
        s->m_epoch = 100;
        s->m_outputStream = &device;
        s->m_outputLog = &log;
    }

    // ECEF of 36.5 N, 127.25 E, 100 m: "3630.000000,N,12715.000000,E" and "100.000,M".
    void placeSolution(double* xyz)
    {
        const double lla[3] = { 36.5, 127.25, 100.0 };
        lla2xyz(lla, xyz);
    }
};

const double POSITION[3] = { -3052513.2345678, 4047123.4567891, 3779456.7891234 };

} // namespace

TEST_F(OutputFixture, SsrposGoldenSentences)
{
    struct Case {
        const char* name;
        int code;
        const char* golden;
    };
    // Code 1: receiver values only, "nan" where nothing is known, the name cut
    // to four characters. Code 3: single-point and filter values, protection
    // levels, a negative NaN ratio printed as "nan".
    const Case cases[] = {
        { "KERLON7", 1,
            "$SSRPOS,KERL,    2155,  100.0000,       1,-3052513.2345678,4047123.4567891,3779456.7891234,       nan,"
            "       nan,       nan,    0.0000,      11,       nan,       nan,       0,       nan,       nan,       nan,"
            "       nan,       nan,       nan*61\r\n" },
        { "", 3,
            "$SSRPOS,NONE,    2155,  100.5000,       3,-3052513.2345678,4047123.4567891,3779456.7891234,       nan,"
            "       nan,       nan,    0.0000,       9,    1.5000,    0.8750,       2,       nan,       nan,       nan,"
            "    0.4321,    0.9876,       nan*6D\r\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        journal.entries.clear();
        s = std::make_unique<PPPRTKSolver>(c.name);
        s->m_lastGps.week = 2155;
        s->m_lastGps.tow = c.code == 1 ? 100.0 : 100.5;
        s->m_lastGps.obs.count = 11;
        s->m_solutionType = c.code;
        std::copy(POSITION, POSITION + 3, s->m_position);
        s->m_sppSolver.m_results.nsv = 9;
        s->m_sppSolver.m_sppPdop = 1.5;
        s->m_sppSolver.m_sppTdop = 0.875;
        s->m_zeroDifferencer.m_nsv = 2; // too few for DOPs: NaN
        s->m_zeroDifferencer.m_results.nsv = 2;
        s->m_positionEstimator.m_results.ratio = std::copysign(NaN, -1.0);
        s->m_protectionLevel[0] = 0.4321;
        s->m_protectionLevel[1] = 0.9876;
        s->m_outputFlags = PPPRTKSolver::OUTPUT_SSRPOS;
        s->m_outputStream = &device;
        s->m_outputLog = &log;
        s->output();
        ASSERT_EQ(journal.entries.size(), 2u);
        EXPECT_EQ(journal.entries[0].first, "device");
        EXPECT_EQ(journal.entries[1].first, "log");
        EXPECT_EQ(journal.entries[0].second, c.golden);
        EXPECT_EQ(journal.entries[1].second, c.golden);
        EXPECT_STREQ(PPPRTKSolver::lastSSRPOS(), c.golden);
    }
}

TEST_F(OutputFixture, SsrposFullFormSetsOutputArrayAndRefusesOverlongSentence)
{
    double outArray[3] = { 1, 2, 3 };
    s->writeSSRPOS(&device, "ABCD", 2155, 1.0, 3, POSITION, outArray, 0, 5, 1, 1, 5, 1, 1, 1);
    for (double v : outArray)
        EXPECT_TRUE(std::isnan(v));
    const std::string text(PPPRTKSolver::lastSSRPOS());
    ASSERT_GT(text.size(), 10u);
    EXPECT_EQ(text.substr(text.size() - 5, 3), "*" + nmeatest::xorHex(text.substr(1, text.size() - 6)));

    // Values far beyond their field widths: the sentence would not fit the
    // 512-byte buffer. It is reported and not written, never cut.
    console.clear();
    const size_t before = device.writes();
    const double huge[3] = { 1e200, 1e200, 1e200 };
    s->writeSSRPOS(&device, "ABCD", 2155, 1e200, 3, huge, nullptr, 1e200, 5, 1e200, 1e200, 5, 1, 1, 1);
    EXPECT_EQ(device.writes(), before);
    EXPECT_NE(console.err.str().find("sentence too long"), std::string::npos);
}

TEST_F(OutputFixture, FloatSolutionWritesSppGgaThenTarvoDeviceBeforeLog)
{
    placeSolution(s->m_position);
    s->m_lastGps.posValid = true;
    placeSolution(s->m_lastGps.pos);
    s->m_solutionType = pnt::v2::SOL_PPPRTK_FLOAT;
    s->m_ssrEpoch = 95;
    s->m_sppSolver.m_sppHdop = 1.2;
    s->m_sppSolver.m_sppPdop = 2.3;
    s->m_protectionLevel[0] = 0.4321;
    s->m_protectionLevel[1] = 0.9876;
    s->m_outputFlags = PPPRTKSolver::OUTPUT_GGA_SPP | PPPRTKSolver::OUTPUT_TARVO;
    s->output();
    ASSERT_EQ(journal.entries.size(), 4u);
    const char* order[4][2] = { { "device", "$GPGGA" }, { "log", "$GPGGA" }, { "device", "$TARVO" },
        { "log", "$TARVO" } };
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(journal.entries[i].first, order[i][0]);
        EXPECT_EQ(journal.entries[i].second.substr(0, 6), order[i][1]);
    }
    // The single-point GGA: the receiver's own position with quality 1.
    EXPECT_EQ(journal.entries[0].second.rfind("$GPGGA,000122.000,3630.000000,N,12715.000000,E,1,11", 0), 0u) << journal.entries[0].second;
    EXPECT_EQ(journal.entries[1].second, journal.entries[0].second) << "the same sentence to both outputs";
    // Epoch 100 solved with corrections of 95: age 5.
    EXPECT_EQ(journal.entries[2].second,
        "$TARVO,000122.000,3630.000000,N,12715.000000,E,5,11,1.2,2.3,100.000,M,,,5,0.4321,0.9876,273*02\r\n");

    // Code 2: the TARVO sentence is not written.
    journal.entries.clear();
    s->m_solutionType = pnt::v2::SOL_CSPP;
    s->output();
    ASSERT_EQ(journal.entries.size(), 2u);
    EXPECT_EQ(journal.entries[0].second.substr(0, 6), "$GPGGA");
    journal.entries.clear();
    s->writeTARVO(&device);
    EXPECT_TRUE(journal.entries.empty());
}

TEST_F(OutputFixture, GgaQualityByCodeAndGoldenText)
{
    placeSolution(s->m_position);
    s->m_sppSolver.m_sppHdop = 1.2;
    s->m_outputLog = nullptr;
    s->m_outputFlags = PPPRTKSolver::OUTPUT_GGA;
    s->m_solutionType = pnt::v2::SOL_PPPRTK_FLOAT;
    s->output();
    ASSERT_EQ(journal.entries.size(), 1u);
    EXPECT_EQ(journal.entries[0].second, "$GPGGA,000122.000,3630.000000,N,12715.000000,E,5,11,1.2,100.000,M,,,,*0E\r\n");
    EXPECT_EQ(journal.entries[0].first, "device");

    const struct {
        int code;
        char quality;
    } qualities[] = { { 2, '1' }, { 3, '5' }, { 4, '4' }, { 5, '4' }, { 6, '0' } };
    for (const auto& q : qualities) {
        journal.entries.clear();
        s->m_solutionType = q.code;
        s->writeNMEA(&device);
        ASSERT_EQ(journal.entries.size(), 1u);
        EXPECT_EQ(journal.entries[0].second[47], q.quality) << "code " << q.code;
    }

    // Code 1 takes the receiver's own position again: it may differ from the
    // solution position.
    journal.entries.clear();
    s->m_solutionType = pnt::v2::SOL_SPP;
    const double elsewhere[3] = { 36.0, 128.0, 50.0 };
    lla2xyz(elsewhere, s->m_position);
    s->m_lastGps.posValid = true;
    placeSolution(s->m_lastGps.pos);
    s->writeNMEA(&device);
    ASSERT_EQ(journal.entries.size(), 1u);
    EXPECT_EQ(journal.entries[0].second.rfind("$GPGGA,000122.000,3630.000000,N,12715.000000,E,1,11", 0), 0u) << journal.entries[0].second;

    // Code 1 without receiver position and without satellite states: quality
    // 0, HDOP 0, the solution position.
    journal.entries.clear();
    s->m_lastGps.posValid = false;
    s->m_lastGps.svnav.count = 0;
    s->writeNMEA(&device);
    ASSERT_EQ(journal.entries.size(), 1u);
    EXPECT_EQ(journal.entries[0].second.rfind("$GPGGA,000122.000,3600.000000,N,12800.000000,E,0,11,0.0,", 0), 0u) << journal.entries[0].second;
}

TEST_F(OutputFixture, TarvoAgeAcrossTheWeekEnd)
{
    placeSolution(s->m_position);
    s->m_solutionType = pnt::v2::SOL_PPPRTK_FIXED_FAR;
    s->m_epoch = 2;
    s->m_ssrEpoch = 604799;
    s->m_sppSolver.m_sppHdop = 1.2;
    s->m_sppSolver.m_sppPdop = 2.3;
    s->writeTARVO(&device);
    ASSERT_EQ(journal.entries.size(), 1u);
    const std::string t = journal.entries[0].second;
    // Fields: ...,M,,,age,hpl,vpl,273
    EXPECT_NE(t.find(",M,,,3,"), std::string::npos) << t;
    EXPECT_EQ(t.substr(47, 1), "4");
}

TEST_F(OutputFixture, GgaSentencesReadBackByGpsdecode)
{
    const double points[][3] = { { 36.5, 127.25, 100.0 }, { 37.123456, 126.987654, 45.5 },
        { -33.865143, 151.2099, 58.25 }, { 48.1173, -11.516667, 592.3 } };
    s->m_outputLog = nullptr;
    s->m_outputFlags = PPPRTKSolver::OUTPUT_GGA;
    s->m_solutionType = pnt::v2::SOL_PPPRTK_FIXED_PAR;
    s->m_sppSolver.m_sppHdop = 0.9;
    std::string text;
    const int sow0 = 2 * 86400 + 22 * 3600 + 18; // Tuesday 22:00:00 UTC
    const size_t n = std::size(points);
    for (size_t i = 0; i <= n; ++i) { // the last cycle only closes the one before
        lla2xyz(points[i % n], s->m_position);
        s->m_epoch = sow0 + static_cast<int>(i);
        journal.entries.clear();
        s->output();
        ASSERT_EQ(journal.entries.size(), 1u);
        const std::string gga = journal.entries[0].second;
        // An RMC of the same time and place gives gpsd the date.
        std::vector<std::string> f;
        std::stringstream ss(gga);
        for (std::string x; std::getline(ss, x, ',');)
            f.push_back(x);
        ASSERT_GE(f.size(), 6u);
        const std::string rmc
            = "GPRMC," + f[1] + ",A," + f[2] + "," + f[3] + "," + f[4] + "," + f[5] + ",0.0,0.0,140520,,,A";
        text += gga + nmeatest::sentence(rmc);
    }
    kerlon::test::TempDir tmp("ppprtk_gga_gpsd");
    const std::string path = tmp.write("solution.nmea", text);
    const std::string out = nmeatest::gpsdecodeFlat(path);
    ASSERT_NE(out.find("TPV"), std::string::npos) << "gpsdecode (gpsd-clients) must be installed: scripts/deps";
    size_t found = 0;
    for (const auto& line : nmeatest::lines(out)) {
        nmeatest::Tpv t;
        if (!nmeatest::parseTpv(line, t) || t.time.size() < 19) continue;
        const int second = std::stoi(t.time.substr(17, 2));
        if (second > static_cast<int>(n)) continue;
        SCOPED_TRACE(line);
        const double* want = points[static_cast<size_t>(second) % n];
        EXPECT_NEAR(t.lat, want[0], 2e-8);
        EXPECT_NEAR(t.lon, want[1], 2e-8);
        EXPECT_NEAR(t.altMSL, want[2], 1.5e-3) << "height field (no geoid separation written)";
        ++found;
    }
    // gpsd reports a cycle once it has seen the next one begin: all but the first.
    EXPECT_EQ(found, n) << out;
}
