// scripts/demo, shortened: the first two simulated minutes of the bundled
// scenario at ten times real time through this build's kerlon, a local
// mosquitto broker, RTKLIB's str2str as NTRIP caster and the replay on the
// u-blox port 4001 of this run's own loopback address (ownLoopbackAddress(),
// so that no other run on the machine meets it), once configured on the command line and once
// through a configuration file that selects synchronous solving. The demo's own
// checks (exit code, shutdown lines, MAT-files read by scipy against the text
// log, first fix within two minutes, every fixed epoch within 10 cm of the truth
// horizontally and 95 % within 5 cm horizontally and 10 cm vertically, telemetry
// as JSON, GGA checksums, the picture) decide its exit status. An output folder
// the demo did not make is never replaced.
#include "support/loopbacklistener.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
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
        + " --kerlon " + program + " --host " + kerlon::test::ownLoopbackAddress() + " --out " + run + " > "
        + dir.path() + "/demo.txt 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    const std::string output = readFile(dir.path() + "/demo.txt");
    EXPECT_EQ(WEXITSTATUS(status), 0) << output << "\n--- console (end) ---\n"
                                      << [&] {
                                             const std::string c = readFile(run + "/console.txt");
                                             return c.size() > 4000 ? c.substr(c.size() - 4000) : c;
                                         }();
    EXPECT_NE(output.find("kerlon demo report: run options"), std::string::npos) << output;
    EXPECT_NE(output.find("kerlon demo report: run sync-cfg"), std::string::npos) << output;
    EXPECT_NE(output.find("All checks passed."), std::string::npos) << output;
    EXPECT_EQ(output.find("CHECKS FAILED"), std::string::npos) << output;
    EXPECT_NE(output.find("Time to first fix: "), std::string::npos);
}

TEST(KerlonDemo, RefusesAnOutputFolderItDidNotMake)
{
    const std::string program = std::string(KERLON_BINARY_DIR) + "/../../src/app/kerlon";
    for (const bool empty : { false, true }) {
        SCOPED_TRACE(empty ? "empty folder" : "folder with a file");
        TempDir dir("kerlon_demo_out");
        TempDir log("kerlon_demo_log");
        if (!empty) dir.write("keep.txt", "mine");
        const std::string command = std::string(KERLON_SOURCE_DIR) + "/scripts/demo --kerlon " + program + " --out "
            + dir.path() + " > " + log.path() + "/demo.txt 2>&1";
        const int status = std::system(command.c_str());
        const std::string output = readFile(log.path() + "/demo.txt");
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2) << output;
        EXPECT_NE(output.find("was not made by scripts/demo"), std::string::npos) << output;
        if (!empty) {
            EXPECT_EQ(readFile(dir.path() + "/keep.txt"), "mine");
        }
        EXPECT_FALSE(std::ifstream(dir.path() + "/.kerlon-demo-run").good());
    }
}
