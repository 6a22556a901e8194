// The kerlon program run as a process against peers whose host does not answer
// connects (switched off, or behind a firewall that drops them; on loopback a
// listener whose accept queue is full): no such peer holds the start-up, and
// SIGTERM ends the run in order within 5 s however far the connect has come.
// An output port over TCP is left to the output stream's own connect: the
// banner and the positioning begin at once. A receiver, the MBC device or the
// caster over TCP end their connect at the signal.
#include "demoreplay.h"
#include "kerlon_process.h"
#include "receiverserver.h"
#include "support/loopbacklistener.h"
#include "support/pty.h"
#include "support/tempdir.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

using kerlon::test::ClosedPort;
using kerlon::test::filesLike;
using kerlon::test::inOrder;
using kerlon::test::LoopbackListener;
using kerlon::test::positionLines;
using kerlon::test::Process;
using kerlon::test::Pty;
using kerlon::test::readFile;
using kerlon::test::ReceiverServer;
using kerlon::test::TempDir;
using kerlon::test::UnansweredPort;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The longest end after SIGTERM, s.
constexpr double kEndS = 5.0;
// The last line start-up prints before the output port is opened (-j names an
// absent R-Mode port).
const char* const kBeforeOutput = "R-Mode Stream device not found\n";
const char* const kBanner = "Coorndiate System";

// One run's folder and the peers every run has: a refusing port (no broker,
// no caster unless one is named), a UDP target nobody reads, a receiver on a
// raw pseudo-terminal.
struct Peers {
    TempDir dir { "kerlon_silentpeer" };
    const std::string logs = dir.path() + "/logs";
    ClosedPort closed;
    LoopbackListener udp { LoopbackListener::Kind::Udp, 0 };
    Pty receiver;

    Peers()
    {
        if (!receiver.name.empty()) kerlon::test::makeRaw(receiver.slave);
    }
    bool good() const { return closed.good() && udp.good() && !receiver.name.empty(); }
    std::string refusing() const { return "127.0.0.1:" + std::to_string(closed.port()); }
    // No broker, no R-Mode port, logs in the folder, and more.
    std::vector<std::string> args(const std::vector<std::string>& more) const
    {
        std::vector<std::string> a
            = { "-b", "127.0.0.1", "-p", std::to_string(closed.port()), "-j", "ttyKERLONABSENT", "-x", "-z", "-k", logs };
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
};

// SIGTERM now: exit 0 within kEndS, in order, with the MAT-files.
void expectOrderlyEnd(Process& p, const std::string& logs)
{
    const auto t0 = Clock::now();
    p.signal(SIGTERM);
    const int status = p.wait(60);
    const double seconds = since(t0);
    ASSERT_EQ(status, 0) << p.out() << p.err();
    EXPECT_LE(seconds, kEndS) << "SIGTERM took " << seconds << " s\n" << p.out();
    EXPECT_TRUE(inOrder(p.out(), { "  stopping...\n", "# of points = " })) << p.out();
    EXPECT_EQ(filesLike(logs, "gpsData_", ".mat").size(), 1u);
    EXPECT_EQ(p.err().find("terminate program"), std::string::npos) << p.err();
}

} // namespace

// An output port over TCP whose host does not answer: its connect is left under
// way at start-up with one line, the banner follows within 10 s of the step
// that opens the port (a blocking connect waited minutes there), and SIGTERM 2
// or 6 s after the start, while the connect is under way, ends the run in order.
TEST(KerlonSilentPeer, OutputPortWhoseHostDoesNotAnswerHoldsNoStart)
{
    for (const double signalAtS : { 2.0, 6.0 }) {
        SCOPED_TRACE(signalAtS);
        Peers run;
        UnansweredPort output;
        ASSERT_TRUE(run.good() && output.good());
        const auto start = Clock::now();
        Process p(run.args({ "-u", "-d", run.receiver.name, "-S", "p", "-N", run.refusing(), "-O",
                      "tcp:" + output.address() }),
            run.dir.path());
        std::this_thread::sleep_until(start + std::chrono::duration<double>(signalAtS));
        expectOrderlyEnd(p, run.logs);
        EXPECT_TRUE(inOrder(p.out(),
            { "[INFO] Output device " + output.address() + " does not answer yet, connecting while the run goes on\n",
                kBanner }))
            << p.out();
        EXPECT_EQ(p.err().find("Output device"), std::string::npos) << p.err();
    }
}

// The demo's receiver and corrections (-F 5) with an output port over TCP
// whose host does not answer: the banner within 10 s of the step that opens
// the port, at least 90 % of the receiver epochs in the position log while the
// program keeps trying the port, and SIGTERM at the end ends the run in order.
TEST(KerlonSilentPeer, OutputPortWhoseHostDoesNotAnswerHoldsNoPositioning)
{
    Peers run;
    const std::string root = KERLON_SOURCE_DIR;
    UnansweredPort output;
    ASSERT_TRUE(run.good() && output.good());
    constexpr int kMinutes = 1;
    kerlon::test::DemoReplay demo(
        run.dir, { "--speed", "10", "--minutes", std::to_string(kMinutes), "--done", run.dir.file("done") });
    ASSERT_TRUE(demo.good()) << demo.logs();
    const std::vector<std::string> args = run.args({ "-u", "-d", demo.receiver.name, "-S", "p", "-N",
        "127.0.0.1:" + std::to_string(demo.casterPort), "-m", "DEMO", "-A", "user:pass", "-O",
        "tcp:" + output.address(), "-F", "5", "-y", root + "/data/igs05.atx", "-c", root + "/data/P1C12011.DCB",
        "-R", "TRM29659.00     NONE", "-P", "[-3120170.0, 4086925.0, 3761390.0]" });
    Process p(args, run.dir.path());
    ASSERT_TRUE(p.waitForOutput(kBeforeOutput, 60)) << p.out() << p.err();
    const auto step = Clock::now();
    ASSERT_TRUE(p.waitForOutput(kBanner, 60)) << p.out() << p.err();
    EXPECT_LT(since(step), 10.0) << "the output port held the start-up";
    demo.start();
    ASSERT_TRUE(kerlon::test::waitFor([&] { return ::access(run.dir.file("done").c_str(), F_OK) == 0; }, 300))
        << demo.logs() << p.out().substr(0, 4000);
    const size_t sent = static_cast<size_t>(kMinutes) * 60 + 1;
    const size_t wanted = (sent * 9 + 9) / 10;
    EXPECT_TRUE(p.waitForOutput("solution method: ", 60, wanted)) << p.out().substr(0, 4000);
    // The program still tries the port: a connect of it waits for an answer.
    EXPECT_TRUE(kerlon::test::waitFor([&] { return output.waitingConnects() > 0; }, 30));
    expectOrderlyEnd(p, run.logs);
    demo.end();
    const auto positions = filesLike(run.logs, "pos_", ".txt");
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_GE(positionLines(readFile(positions[0])), wanted) << sent << " receiver epochs sent";
    EXPECT_EQ(p.out().find("[INFO] Output device connected"), std::string::npos) << p.out();
}

// A connect that gets no answer, of the receiver (the first attempt and the
// second, after the retry line), of the MBC device as the only correction
// source, or of the caster: SIGTERM as soon as the connect waits for its
// answer ends the run in order within 5 s (the connect alone waits 7 s, and
// the caster's waited 10 s). The receiver port is one of the fixed receiver
// ports, on this run's own loopback address.
TEST(KerlonSilentPeer, SignalEndsAConnectThatGetsNoAnswer)
{
    struct Case {
        const char* name;
        const char* waitFor; // a line before the connect that is ended (may be empty)
    };
    const Case cases[] = {
        { "receiver", "" },
        { "receiver, second attempt", ">>> Retry GPS device connection... 1\n" },
        { "MBC device", "" },
        { "caster", kBanner },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        Peers run;
        const bool receiverSilent = name.rfind("receiver", 0) == 0;
        UnansweredPort silent(receiverSilent ? 3005 : 0, receiverSilent ? kerlon::test::ownLoopbackAddress() : "127.0.0.1");
        ASSERT_TRUE(run.good() && silent.good());
        std::vector<std::string> more = { "-O", "udp:127.0.0.1:" + std::to_string(run.udp.port()), "-N",
            name == "caster" ? silent.address() : run.refusing() };
        if (receiverSilent)
            more.insert(more.end(), { "-d", "tcp:" + silent.address(), "-S", "p" });
        else
            more.insert(more.end(), { "-u", "-d", run.receiver.name, "-S", name == "caster" ? "p" : "m" });
        if (name == "MBC device") more.insert(more.end(), { "-M", "tcp:" + silent.address() });
        Process p(run.args(more), run.dir.path());
        if (*c.waitFor) {
            ASSERT_TRUE(p.waitForOutput(c.waitFor, 60)) << p.out() << p.err();
        }
        ASSERT_TRUE(kerlon::test::waitFor([&] { return silent.waitingConnects() > 0; }, 30)) << p.out();
        expectOrderlyEnd(p, run.logs);
        if (receiverSilent || name == "MBC device") {
            EXPECT_NE(p.out().find("kerlon::main: stopped during start-up\n"), std::string::npos) << p.out();
        }
    }
}

// A receiver or MBC device over TCP that was there at start-up and whose host
// stops answering: the reader thread that connects it again ends its connect
// at the stop, so SIGTERM while it waits for the answer ends the run in order
// within 5 s.
TEST(KerlonSilentPeer, SignalEndsAReaderConnectThatGetsNoAnswer)
{
    for (const bool mbc : { false, true }) {
        SCOPED_TRACE(mbc ? "MBC device" : "receiver");
        Peers run;
        ASSERT_TRUE(run.good());
        // The device as it was at start-up: it accepts, and is dropped once the program runs.
        const std::string host = mbc ? "127.0.0.1" : kerlon::test::ownLoopbackAddress();
        auto device = std::make_unique<LoopbackListener>(LoopbackListener::Kind::Tcp, mbc ? 0 : 3005, host);
        ASSERT_TRUE(device->good());
        const uint16_t port = device->port();
        const std::string address = host + ":" + std::to_string(port);
        std::vector<std::string> more
            = { "-O", "udp:127.0.0.1:" + std::to_string(run.udp.port()), "-N", run.refusing() };
        if (mbc)
            more.insert(more.end(), { "-u", "-d", run.receiver.name, "-S", "m", "-M", "tcp:" + address });
        else
            more.insert(more.end(), { "-d", "tcp:" + address, "-S", "p" });
        Process p(run.args(more), run.dir.path());
        ASSERT_TRUE(device->accept(60000)) << p.out() << p.err();
        ASSERT_TRUE(p.waitForOutput(kBanner, 60)) << p.out() << p.err();
        device.reset();
        UnansweredPort silent(port, host);
        ASSERT_TRUE(silent.good());
        ASSERT_TRUE(p.waitForOutput(" lost, reopening...\n", 60)) << p.out();
        ASSERT_TRUE(kerlon::test::waitFor([&] { return silent.waitingConnects() > 0; }, 30)) << p.out();
        expectOrderlyEnd(p, run.logs);
    }
}
