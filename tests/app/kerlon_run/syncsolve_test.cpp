// The whole program solving synchronously (a -f file with sol.solution_mode =
// 0) while the correction epochs arrive some seconds after their receiver
// epochs: the recorded demo scenario replayed through a pseudo-terminal and
// RTKLIB's str2str as caster.
#include "demoreplay.h"
#include "kerlon_process.h"
#include "support/loopbacklistener.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using kerlon::test::ClosedPort;
using kerlon::test::filesLike;
using kerlon::test::LoopbackListener;
using kerlon::test::Process;
using kerlon::test::readFile;
using kerlon::test::TempDir;

namespace {

// The epochs (first column) of the position log's lines, with their codes.
void positionLog(const std::string& text, std::vector<long>& epochs, std::vector<int>& codes)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        long epoch = 0, ssrEpoch = 0;
        int code = 0;
        if (std::sscanf(line.c_str(), "%ld %ld %d", &epoch, &ssrEpoch, &code) != 3) continue;
        epochs.push_back(epoch);
        codes.push_back(code);
    }
}

// The UTC times (seconds of the day) of the GGA sentences in text.
std::vector<double> ggaTimes(const std::string& text)
{
    std::vector<double> times;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.size() < 8 || line[0] != '$' || line.compare(3, 4, "GGA,") != 0) continue;
        int hh = 0, mm = 0;
        double ss = 0;
        if (std::sscanf(line.c_str() + 7, "%2d%2d%lf", &hh, &mm, &ss) != 3) continue;
        times.push_back(hh * 3600.0 + mm * 60.0 + ss);
    }
    return times;
}

template <typename T>::testing::AssertionResult strictlyIncreasing(const std::vector<T>& v)
{
    for (size_t k = 1; k < v.size(); ++k)
        if (!(v[k] > v[k - 1]))
            return ::testing::AssertionFailure() << "entry " << k << ": " << v[k] << " after " << v[k - 1];
    return ::testing::AssertionSuccess();
}

// One run of the whole program solving synchronously on the demo's data
// (replay options as given, `minutes` of it): the console, the position log's
// epochs and codes, what reached the output port and the output log.
struct SyncRun {
    std::string console;
    std::vector<long> epochs;
    std::vector<int> codes;
    std::string sent, outputLog;
};

void runSync(const TempDir& dir, std::vector<std::string> options, int minutes, SyncRun& run)
{
    const std::string logs = dir.path() + "/logs";
    const std::string root = KERLON_SOURCE_DIR;
    ClosedPort closed;
    LoopbackListener output(LoopbackListener::Kind::Udp, 0);
    ASSERT_TRUE(closed.good() && output.good());
    options.insert(
        options.end(), { "--speed", "10", "--minutes", std::to_string(minutes), "--done", dir.file("done") });
    kerlon::test::DemoReplay demo(dir, options);
    ASSERT_TRUE(demo.good()) << demo.logs();

    const std::string cfg = dir.file("kerlon.cfg");
    std::ofstream(cfg) << "sol.solution_mode = 0\n"
                       << "spp.cfgpath = " << root << "/data/\n"
                       << "sol.atxfile = " << root << "/data/igs05.atx\n"
                       << "sol.dcbfile = " << root << "/data/P1C12011.DCB\n"
                       << "sol.antname = \"TRM29659.00     NONE\"\n"
                       << "sol.reference_position = [-3120170.0, 4086925.0, 3761390.0]\n";
    Process p({ "-u", "-d", demo.receiver.name, "-S", "p", "-N",
                  "127.0.0.1:" + std::to_string(demo.casterPort), "-m", "DEMO", "-A", "user:pass", "-b",
                  "127.0.0.1", "-p", std::to_string(closed.port()), "-j", "ttyKERLONABSENT", "-O",
                  "udp:127.0.0.1:" + std::to_string(output.port()), "-x", "-o", "-k", logs, "-f", cfg },
        dir.path());
    ASSERT_TRUE(p.waitForOutput("Coorndiate System", 60)) << p.out() << p.err();
    demo.start();
    // The whole replay sent, then a moment for the last epochs to be solved.
    ASSERT_TRUE(kerlon::test::waitFor([&] { return ::access(dir.file("done").c_str(), F_OK) == 0; }, 300))
        << demo.logs() << p.out().substr(0, 4000);
    EXPECT_TRUE(p.waitForOutput("solution method: PPPRTK", 30, 10)) << p.out().substr(0, 4000) << p.err();
    ::sleep(2);
    p.signal(SIGINT);
    ASSERT_EQ(p.wait(60), 0) << p.err();
    demo.end();
    run.console = p.out();
    EXPECT_NE(run.console.find("PPPRTKSolver::solve::try to solve ==> "), std::string::npos)
        << "solved synchronously";
    EXPECT_EQ(run.console.find("solveAsync"), std::string::npos);

    const auto positionFiles = filesLike(logs, "pos_", ".txt");
    ASSERT_EQ(positionFiles.size(), 1u);
    positionLog(readFile(positionFiles[0]), run.epochs, run.codes);
    EXPECT_TRUE(strictlyIncreasing(run.epochs)) << readFile(positionFiles[0]);
    for (std::string datagram; !(datagram = output.receive(500)).empty();)
        run.sent += datagram;
    const auto outputFiles = filesLike(logs, "output_", ".txt");
    ASSERT_EQ(outputFiles.size(), 1u);
    run.outputLog = readFile(outputFiles[0]);
}

} // namespace

// Corrections every 5 s arriving 3 s after their receiver epoch: while the
// first one is awaited, the newest receiver epochs get single-point positions;
// then PPP-RTK follows. Every receiver epoch is at most once in the position
// log, on the output port and in the output log, in strictly increasing time.
TEST(KerlonSync, LateCorrectionsGiveEveryEpochOnceInTimeOrder)
{
    TempDir dir("kerlon_sync");
    const int minutes = 2;
    SyncRun run;
    runSync(dir, { "--rtcm-delay", "3" }, minutes, run);
    if (HasFatalFailure()) return;
    EXPECT_NE(run.console.find("PPPRTKSolver::solve:: no SSR data"), std::string::npos) << "corrections awaited";
    const size_t replayed = minutes * 60 + 1;
    EXPECT_GE(run.epochs.size(), replayed / 2) << "most epochs solved";
    EXPECT_LE(run.epochs.size(), replayed);
    ASSERT_FALSE(run.codes.empty());
    EXPECT_EQ(run.codes.front(), 1) << "a single-point position while the first correction epoch is awaited";
    EXPECT_GE(run.codes.back(), 3) << "PPP-RTK once the corrections came";
    EXPECT_GE(static_cast<size_t>(std::count_if(run.codes.begin(), run.codes.end(), [](int c) { return c >= 3; })),
        replayed / 2)
        << "the late corrections serve most epochs";
    for (const std::string& text : { run.sent, run.outputLog }) {
        const std::vector<double> times = ggaTimes(text);
        EXPECT_GE(times.size(), replayed / 2);
        EXPECT_LE(times.size(), run.epochs.size());
        EXPECT_TRUE(strictlyIncreasing(times)) << text;
    }
}

// The receiver a minute behind its corrections (twelve correction epochs
// ahead): the correction epochs it pairs with stay queued, so its epochs are
// solved with corrections. Every epoch in the position log has its GGA
// sentence on the output port and in the output log.
TEST(KerlonSync, ReceiverBehindItsCorrectionsIsSolvedWithThem)
{
    TempDir dir("kerlon_sync_late");
    const int minutes = 2;
    SyncRun run;
    runSync(dir, { "--receiver-lag", "60" }, minutes, run);
    if (HasFatalFailure()) return;
    const size_t replayed = minutes * 60 + 1;
    EXPECT_GE(run.epochs.size(), replayed - 10) << "nearly every epoch solved";
    EXPECT_LE(run.epochs.size(), replayed);
    EXPECT_GE(static_cast<size_t>(std::count_if(run.codes.begin(), run.codes.end(), [](int c) { return c >= 3; })),
        replayed / 2)
        << "the queued corrections serve most epochs";
    for (const std::string& text : { run.sent, run.outputLog }) {
        const std::vector<double> times = ggaTimes(text);
        EXPECT_EQ(times.size(), run.epochs.size());
        EXPECT_TRUE(strictlyIncreasing(times)) << text;
    }
}
