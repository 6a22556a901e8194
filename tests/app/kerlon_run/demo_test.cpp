// scripts/demo, shortened: the first two simulated minutes of the bundled
// scenario at ten times real time through this build's kerlon, a local
// mosquitto broker, RTKLIB's str2str as NTRIP caster and the replay on the
// u-blox port 127.0.0.1:4001. The demo's own checks (exit code, shutdown lines,
// MAT-files read by scipy against the text log, first fix within two minutes,
// fixed epochs within 5 cm of the truth, telemetry as JSON, GGA checksums, the
// picture) decide its exit status.
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

using kerlon::test::TempDir;
using kerlon::test::readFile;

TEST(KerlonDemo, TwoSimulatedMinutesOnLoopback)
{
    TempDir dir("kerlon_demo");
    const std::string run = dir.path() + "/run";
    const std::string program = std::string(KERLON_BINARY_DIR) + "/../../src/app/kerlon";
    const std::string command = std::string(KERLON_SOURCE_DIR) + "/scripts/demo --minutes 2 --speed 10 --check"
        + " --kerlon " + program + " --out " + run + " > " + dir.path() + "/demo.txt 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    const std::string output = readFile(dir.path() + "/demo.txt");
    EXPECT_EQ(WEXITSTATUS(status), 0) << output << "\n--- console (end) ---\n"
                                      << [&] {
                                             const std::string c = readFile(run + "/console.txt");
                                             return c.size() > 4000 ? c.substr(c.size() - 4000) : c;
                                         }();
    EXPECT_NE(output.find("All checks passed."), std::string::npos) << output;
    EXPECT_NE(output.find("Time to first fix: "), std::string::npos);
}
