// The whole program with an output port that takes no data: a pseudo-terminal
// whose other side nobody reads, and a TCP peer that accepts the connection
// and never reads. The recorded demo scenario is replayed through a
// pseudo-terminal receiver and RTKLIB's str2str as caster; the program must go
// on positioning every epoch, its memory must stay flat, and SIGTERM must end
// it in order within five seconds, with the result logs and MAT-files closed.
#include "demoreplay.h"
#include "kerlon_process.h"
#include "support/deafpeer.h"
#include "support/envvar.h"
#include "support/loopbacklistener.h"
#include "support/pty.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using kerlon::test::ClosedPort;
using kerlon::test::DeafPeer;
using kerlon::test::filesLike;
using kerlon::test::positionLines;
using kerlon::test::Process;
using kerlon::test::Pty;
using kerlon::test::readFile;
using kerlon::test::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

// Resident memory of a process (VmRSS), kB; -1 when it cannot be read.
long residentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        long kb = 0;
        if (std::sscanf(line.c_str(), "VmRSS: %ld kB", &kb) == 1) return kb;
    }
    return -1;
}

const char* const kStalled = "[INFO] Output device takes no data, dropping what is written to it\n";

// The demo replayed for the given minutes (ten times real time) through the
// program, whose output port is `sink` (-F 5: all sentences but the plain
// GGA). The output port must stall; then the checks of the run.
void runWithSinkThatTakesNoData(const std::string& sink, int minutes, TempDir& dir)
{
    const std::string logs = dir.path() + "/logs";
    const std::string root = KERLON_SOURCE_DIR;
    ClosedPort closed;
    ASSERT_TRUE(closed.good());
    kerlon::test::DemoReplay demo(dir,
        { "--speed", "10", "--minutes", std::to_string(minutes), "--done", dir.file("done") });
    ASSERT_TRUE(demo.good()) << demo.logs();
    // The sanitizer build keeps freed memory aside (256 MB by default) to catch
    // its use: a smaller quarantine, so that resident memory shows what the
    // program holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = (asan && *asan ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=16";
    const kerlon::test::EnvVar quarantine("ASAN_OPTIONS", options.c_str());
    Process p({ "-u", "-d", demo.receiver.name, "-S", "p", "-N", "127.0.0.1:" + std::to_string(demo.casterPort),
                  "-m", "DEMO", "-A", "user:pass", "-b", "127.0.0.1", "-p", std::to_string(closed.port()), "-j",
                  "ttyKERLONABSENT", "-O", sink, "-F", "5", "-x", "-z", "-k", logs, "-y", root + "/data/igs05.atx",
                  "-c", root + "/data/P1C12011.DCB", "-R", "TRM29659.00     NONE", "-P",
                  "[-3120170.0, 4086925.0, 3761390.0]" },
        dir.path());
    ASSERT_TRUE(p.waitForOutput("Coorndiate System", 60)) << p.out() << p.err();
    demo.start();
    // Memory once the solving runs, against memory at the end.
    const std::string solved = "solution method: ";
    ASSERT_TRUE(p.waitForOutput(solved, 120, 10)) << p.out().substr(0, 4000) << p.err();
    const long rssBefore = residentKb(p.pid());
    // The whole replay sent, and the epochs in the terminal solved.
    ASSERT_TRUE(kerlon::test::waitFor([&] { return ::access(dir.file("done").c_str(), F_OK) == 0; }, 300))
        << demo.logs() << p.out().substr(0, 4000);
    const size_t sent = static_cast<size_t>(minutes) * 60 + 1;
    const size_t wanted = (sent * 9 + 9) / 10;
    EXPECT_TRUE(p.waitForOutput(solved, 60, wanted)) << p.out().substr(0, 4000);
    const long rssAfter = residentKb(p.pid());
    // The test's own check: the sink did stall.
    EXPECT_NE(p.out().find(kStalled), std::string::npos) << "the output port never stalled";

    const auto t0 = Clock::now();
    p.signal(SIGTERM);
    const int status = p.wait(30);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    demo.end();
    ASSERT_EQ(status, 0) << p.out().substr(0, 4000) << p.err();
    ::testing::Test::RecordProperty("sigterm_ms", std::to_string(static_cast<long>(seconds * 1000)));
    EXPECT_LE(seconds, 5.0) << "SIGTERM took " << seconds << " s";
    EXPECT_TRUE(kerlon::test::inOrder(p.out(),
        { kStalled, "  stopping...\n", "kerlon::main: receiver stopped\n", "kerlon::main: ntrip stopped\n" }));

    ASSERT_GT(rssBefore, 0);
    ASSERT_GT(rssAfter, 0);
    ::testing::Test::RecordProperty("rss_growth_kb", std::to_string(rssAfter - rssBefore));
    EXPECT_LT(rssAfter - rssBefore, 20 * 1024) << "resident memory " << rssBefore << " kB, then " << rssAfter << " kB";

    const auto positions = filesLike(logs, "pos_", ".txt");
    ASSERT_EQ(positions.size(), 1u);
    const std::string text = readFile(positions[0]);
    EXPECT_GE(positionLines(text), wanted) << sent << " receiver epochs sent";
    EXPECT_TRUE(!text.empty() && text.back() == '\n') << "the position log ends with a whole line";
    for (const char* prefix : { "gpsData_", "ssrData_", "pos_", "ephem_" }) {
        const auto mat = filesLike(logs, prefix, ".mat");
        ASSERT_EQ(mat.size(), 1u) << prefix;
        std::ifstream file(mat[0], std::ios::binary | std::ios::ate);
        EXPECT_GT(static_cast<long>(file.tellg()), 128L) << mat[0];
    }
}

} // namespace

// A pseudo-terminal as output port whose other side nobody reads (a virtual
// serial port whose reader stopped): its queue holds some twenty kilobytes,
// some forty epochs of sentences.
TEST(KerlonStalledSink, OutputTerminalNobodyReads)
{
    TempDir dir("kerlon_stalled");
    Pty sink;
    ASSERT_FALSE(sink.name.empty());
    runWithSinkThatTakesNoData(sink.name, 2, dir);
}

// A TCP output peer that accepts the connection and never reads, with small
// buffers: the connection holds some hundred kilobytes, some two hundred epochs.
TEST(KerlonStalledSink, OutputPeerThatNeverReads)
{
    TempDir dir("kerlon_stalled");
    DeafPeer sink;
    ASSERT_TRUE(sink.good());
    runWithSinkThatTakesNoData("tcp:127.0.0.1:" + std::to_string(sink.port()), 5, dir);
    EXPECT_TRUE(sink.connected());
}
