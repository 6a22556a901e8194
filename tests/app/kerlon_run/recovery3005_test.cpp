// A NovAtel receiver served over TCP (port 3005 of this run's own loopback
// address) whose server goes away: the connection ends and the port refuses
// connections for 34 s, longer than the supervision's six silent checks (about
// 18 s). The program tries it again at most 5 s apart for as long as it is
// away, so it reads the receiver again within 10 s of its return; with pauses
// doubling from 1 s (attempts 1, 3, 7, 15, 31 and 63 s after the loss) it
// would be read again some 29 s after it.
//
// KERLON_RECEIVER_AWAY_S, a list of seconds ("20 40 90"), makes the run take
// those away periods in turn instead of the one of 34 s, and print for each
// "away N s: connected again after A s, read again after R s"
// (scripts/accuracy/receiver_return.sh).
#include "kerlon_process.h"
#include "receiverserver.h"
#include "support/loopbacklistener.h"
#include "support/novatel_encoder.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using kerlon::test::ClosedPort;
using kerlon::test::LoopbackListener;
using kerlon::test::occurrences;
using kerlon::test::Process;
using kerlon::test::ReceiverServer;
using kerlon::test::TempDir;
namespace novatel = kerlon::test::novatel;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = 3005;
constexpr int kWeek = 2300;
constexpr double kEpochS = 0.5; // between the receiver's epochs

double since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// One observation epoch of three GPS satellites (RANGEB) at time of week tow.
std::string epoch(double tow)
{
    novatel::LogWriter w;
    w.range(kWeek, tow,
        { novatel::RangeObs::gps(5, 0, 2.1e7 + tow, -tow), novatel::RangeObs::gps(12, 0, 2.2e7 + tow, -tow),
            novatel::RangeObs::gps(25, 0, 2.3e7 + tow, -tow) });
    return std::string(w.bytes().begin(), w.bytes().end());
}

// The away periods, s.
std::vector<double> awayPeriods()
{
    std::vector<double> out;
    if (const char* text = std::getenv("KERLON_RECEIVER_AWAY_S")) {
        std::istringstream in(text);
        for (double s; in >> s;)
            out.push_back(s);
    }
    if (out.empty()) out.push_back(34);
    return out;
}

} // namespace

TEST(KerlonRecovery3005, TcpReceiverAwayIsReadAgainSoonAfterItsReturn)
{
    TempDir dir("kerlon_recovery");
    ClosedPort closed;
    LoopbackListener output(LoopbackListener::Kind::Udp, 0);
    ASSERT_TRUE(closed.good() && output.good());
    ReceiverServer server(kerlon::test::ownLoopbackAddress(), kPort);
    ASSERT_TRUE(server.listen()) << server.address() << " stayed busy";
    const std::string port = std::to_string(closed.port());
    Process p({ "-b", "127.0.0.1", "-p", port, "-N", "127.0.0.1:" + port, "-j", "ttyKERLONABSENT", "-O",
                  "udp:127.0.0.1:" + std::to_string(output.port()), "-k", dir.path() + "/logs", "-d",
                  "tcp:" + server.address(), "-S", "p" },
        dir.path());
    ASSERT_TRUE(server.accept(60)) << p.out() << p.err();
    ASSERT_TRUE(p.waitForOutput("Coorndiate System", 60)) << p.out() << p.err();

    double tow = 300000;
    // The receiver delivers for a while: the supervision sees its data.
    auto serve = [&](double seconds) {
        const auto start = Clock::now();
        while (since(start) < seconds && server.send(epoch(tow))) {
            tow += kEpochS;
            std::this_thread::sleep_for(std::chrono::duration<double>(kEpochS));
        }
        return server.readByTheProgram();
    };
    ASSERT_TRUE(serve(8)) << p.out();
    const std::vector<double> periods = awayPeriods();
    for (size_t k = 0; k < periods.size(); ++k) {
        SCOPED_TRACE(periods[k]);
        server.drop();
        ASSERT_TRUE(p.waitForOutput("[INFO] GPS Receiver lost, reopening...\n", 30, k + 1)) << p.out();
        std::this_thread::sleep_for(std::chrono::duration<double>(periods[k]));
        ASSERT_TRUE(server.listen());
        const auto back = Clock::now();
        ASSERT_TRUE(server.accept(120)) << "not connected again within 120 s\n" << p.out();
        const double connected = since(back);
        ASSERT_TRUE(server.send(epoch(tow)));
        ASSERT_TRUE(server.readByTheProgram()) << p.out();
        const double read = since(back);
        std::printf("away %.0f s: connected again after %.1f s, read again after %.1f s\n", periods[k], connected,
            read);
        std::fflush(stdout);
        EXPECT_LT(read, 10.0) << p.out();
        ASSERT_TRUE(serve(8)) << p.out();
    }
    p.signal(SIGINT);
    ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();
    // The supervision left the stream to its own attempts while it was away.
    const std::string out = p.out();
    EXPECT_EQ(occurrences(out, "[INFO] GPS Receiver stopping..."), 0u) << out;
    EXPECT_EQ(occurrences(out, "[INFO] GPS Receiver is back\n"), periods.size()) << out;
}
