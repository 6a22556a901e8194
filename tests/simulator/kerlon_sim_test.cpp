// The simulator program that scripts call: it writes every file of a short
// scenario, and what it writes reads back (RINEX header and epochs, SP3 and
// clock records, CRC-valid correction frames).
#include "support/rtcm3_framer.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

using namespace kerlon::test;

namespace {

int countLines(const std::string& path, const std::string& prefix)
{
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.rfind(prefix, 0) == 0;
    return n;
}

} // namespace

TEST(KerlonSim, WritesEveryFileOfAScenario)
{
    TempDir dir("kerlon_sim_tool");
    {
        std::ofstream scn(dir.file("s.scn"));
        scn << "start 2021-04-28 20:00:00\nduration 10\ninterval 1\nseed 2\nsite 36.5 127.8 50\n"
            << "nav " << KERLON_SOURCE_DIR << "/tests/data/rinex/brdc1180.21n\n";
    }
    const std::string cmd = std::string(KERLON_BINARY_DIR) + "/kerlon_sim " + dir.file("s.scn") + " "
        + dir.path() + " --sp3-interval 60 > " + dir.file("out.txt") + " 2> " + dir.file("err.txt");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream out(dir.file("out.txt"));
    std::string word;
    size_t epochs = 0;
    out >> word >> epochs;
    EXPECT_EQ(word, "epochs");
    EXPECT_EQ(epochs, 11u);
    // The file's PRN 11 record of 20:00 is PRN 10's orbit: dropped with one line.
    std::ifstream errFile(dir.file("err.txt"));
    const std::string errText((std::istreambuf_iterator<char>(errFile)), std::istreambuf_iterator<char>());
    EXPECT_NE(errText.find("simulator: PRN 11 record of toe"), std::string::npos) << errText;
    EXPECT_NE(errText.find("repeats the orbit of PRN 10; dropped"), std::string::npos) << errText;
    // RINEX: the header and one epoch line per epoch (two-digit year first).
    EXPECT_EQ(countLines(dir.file("obs.21o"), " 21  4 28 20  0"), 11);
    EXPECT_EQ(countLines(dir.file("obs.21o"), " 21  4 28 20  0 10.0000000"), 1);
    EXPECT_EQ(countLines(dir.file("truth.txt"), "E "), 11);
    // SP3 and clock: epochs every 60 s over the span with 900 s on either side.
    EXPECT_EQ(countLines(dir.file("truth.sp3"), "*  "), 31);
    EXPECT_GT(countLines(dir.file("truth.clk"), "AS G"), 31 * 8);
    // The correction stream: 11 epochs of at least 6 frames, all CRC-valid.
    size_t skipped = 1;
    const auto frames = rtcm3Split(readBytes(dir.file("tarvo.rtcm3")), &skipped);
    EXPECT_EQ(skipped, 0u);
    EXPECT_GE(frames.size(), 11u * 6);
    // A bad scenario is refused with its line.
    {
        std::ofstream scn(dir.file("bad.scn"));
        scn << "seed 2\nsite 50 127 0\n";
    }
    const std::string bad = std::string(KERLON_BINARY_DIR) + "/kerlon_sim " + dir.file("bad.scn") + " "
        + dir.path() + " > " + dir.file("err.txt") + " 2>&1";
    EXPECT_NE(std::system(bad.c_str()), 0);
    std::ifstream err(dir.file("err.txt"));
    std::stringstream ss;
    ss << err.rdbuf();
    EXPECT_NE(ss.str().find("service area"), std::string::npos) << ss.str();
}
