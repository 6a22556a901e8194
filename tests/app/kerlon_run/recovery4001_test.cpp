// A TCP receiver (the u-blox port 4001 of this run's own loopback address) that
// drops the program twice: the end of the connection is a loss, and the program
// is connected again soon after the receiver's return.
#include "kerlon_process.h"
#include "receiverserver.h"
#include "support/loopbacklistener.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

using kerlon::test::ClosedPort;
using kerlon::test::LoopbackListener;
using kerlon::test::Process;
using kerlon::test::ReceiverServer;
using kerlon::test::TempDir;
using kerlon::test::filesLike;
using kerlon::test::readFile;

using Clock = std::chrono::steady_clock;

// While the receiver is away (about 2 s) the attempts come 1, 3 and 7 s after the
// loss (the waits double from 1 s: at most 4 s here), so the program is back
// within seconds of the receiver's return; the limit of 20 s leaves a busy
// machine room and is still far below the waits of a schedule gone wrong (up to
// 60 s) or no attempt at all.
TEST(KerlonRecovery4001, TcpReceiverDroppedTwiceIsConnectedAgainSoonAfterItsReturn)
{
    TempDir dir("kerlon_recovery");
    const std::string logs = dir.path() + "/logs";
    ClosedPort closed;
    LoopbackListener output(LoopbackListener::Kind::Udp, 0);
    ASSERT_TRUE(closed.good() && output.good());
    ReceiverServer server(kerlon::test::ownLoopbackAddress(), 4001);
    ASSERT_TRUE(server.listen()) << server.address() << " stayed busy";
    const std::string port = std::to_string(closed.port());
    Process p({ "-b", "127.0.0.1", "-p", port, "-N", "127.0.0.1:" + port, "-j", "ttyKERLONABSENT", "-O",
                  "udp:127.0.0.1:" + std::to_string(output.port()), "-k", logs, "-u", "-d", "tcp:" + server.address(),
                  "-r", "-x", "-S", "p" },
        dir.path());
    ASSERT_TRUE(server.accept(60)) << p.out() << p.err();
    ASSERT_TRUE(p.waitForOutput("Coorndiate System", 60)) << p.out() << p.err();

    auto phase = [](int k) { return "<kerlon-phase-" + std::to_string(k) + ">"; };
    ASSERT_TRUE(server.send(phase(0)));
    for (int k = 1; k <= 2; ++k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(server.readByTheProgram()) << p.out();
        server.drop();
        // Noticed by the end of the connection: the supervision's restart of a
        // silent receiver closes and opens it without this line.
        EXPECT_TRUE(p.waitForOutput("[INFO] GPS Receiver lost, reopening...\n", 30, k)) << p.out();
        std::this_thread::sleep_for(std::chrono::seconds(2)); // away: a refused reopen or two
        ASSERT_TRUE(server.listen());
        const auto back = Clock::now();
        ASSERT_TRUE(server.accept(20)) << "not connected again within 20 s\n" << p.out();
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - back).count(), 20.0);
        ASSERT_TRUE(server.send(phase(k)));
        EXPECT_TRUE(p.waitForOutput("[INFO] GPS Receiver is back\n", 30, k)) << p.out();
    }
    ASSERT_TRUE(server.readByTheProgram()) << p.out();
    p.signal(SIGINT);
    ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();
    const auto captures = filesLike(logs, "gps_", ".gps");
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_TRUE(kerlon::test::inOrder(readFile(captures[0]), { phase(0), phase(1), phase(2) }));
}
