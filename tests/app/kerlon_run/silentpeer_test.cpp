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
#include "support/bindover.h"
#include "support/command.h"
#include "support/lookupprocesses.h"
#include "support/loopbacklistener.h"
#include "support/pty.h"
#include "support/tempdir.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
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

// Whether process pid is the program and its SIGTERM handler is in place: a
// signal before that (to the wrapper that has not become the program yet, or
// to the program before its first step) would end it at once, with no orderly
// end to look at. A busy machine may take seconds to get there.
bool catchesSigterm(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    if (!std::filesystem::equivalent(proc + "/exe", kerlon::test::kProgram, ec)) return false;
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return ((std::strtoull(line.c_str() + 7, nullptr, 16) >> (SIGTERM - 1)) & 1) != 0;
    return false;
}

// Waits until process pid catches SIGTERM (catchesSigterm); the time then.
::testing::AssertionResult waitUntilCatching(pid_t pid, Clock::time_point* at)
{
    if (!kerlon::test::waitFor([&] { return catchesSigterm(pid); }, 60))
        return ::testing::AssertionFailure() << "the program did not take up SIGTERM within 60 s";
    *at = Clock::now();
    return ::testing::AssertionSuccess();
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
    // args() with the demo's receiver and corrections, -F 5 to the output port.
    std::vector<std::string> demoArgs(const kerlon::test::DemoReplay& demo, const std::string& output) const
    {
        const std::string root = KERLON_SOURCE_DIR;
        return args({ "-u", "-d", demo.receiver.name, "-S", "p", "-N", "127.0.0.1:" + std::to_string(demo.casterPort),
            "-m", "DEMO", "-A", "user:pass", "-O", output, "-F", "5", "-y", root + "/data/igs05.atx", "-c",
            root + "/data/P1C12011.DCB", "-R", "TRM29659.00     NONE", "-P", "[-3120170.0, 4086925.0, 3761390.0]" });
    }
};

// A name server that reads no query: a UDP socket on port 53 of this test's
// own loopback address. The resolver's options give a look-up of a name
// that is not in the hosts file about 10 s (glibc's defaults), or as long as
// the options given make it.
class SilentNameServer {
public:
    explicit SilentNameServer(const TempDir& dir, const std::string& options = "timeout:5 attempts:2")
        : m_hosts(dir.file("hosts"))
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        ::inet_pton(AF_INET, kerlon::test::ownLoopbackAddress().c_str(), &a.sin_addr);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            m_bindError = std::strerror(errno);
            return;
        }
        m_resolv = dir.write(
            "resolv.conf", "nameserver " + kerlon::test::ownLoopbackAddress() + "\noptions " + options + "\n");
        hosts("");
    }
    ~SilentNameServer()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    bool good() const { return !m_resolv.empty(); }
    // The run's hosts file: this machine's and lines (rewritten in place, so
    // that a run in progress reads the new text at its next look-up).
    void hosts(const std::string& lines) const
    {
        std::ofstream(m_hosts, std::ios::binary) << readFile("/etc/hosts") << lines;
    }
    // Why a run cannot get a namespace of its own here, or the name server
    // its port; empty when it can.
    std::string unavailable() const
    {
        const std::string needsRoot = ::geteuid() == 0 ? "" : " (needs root)";
        if (!good())
            return "cannot bind UDP " + kerlon::test::ownLoopbackAddress() + ":53" + needsRoot + ": "
                + m_bindError;
        const std::string probe = "unshare -m --propagation private sh -c '"
            + std::string(kerlon::test::kBindOverShell) + "bind_over " + m_resolv
            + " /etc/resolv.conf && bind_over " + m_hosts + " /etc/hosts' 2>&1";
        const kerlon::test::CommandRun made = kerlon::test::runCommand(probe);
        return made.status == 0
            ? ""
            : "no mount namespace with this resolv.conf and hosts file" + needsRoot + ": " + made.out;
    }
    // The program with args, in a mount namespace whose resolv.conf and hosts
    // are these, with the environment variables ("NAME=VALUE") added.
    std::unique_ptr<Process> run(const std::vector<std::string>& args, const std::string& folder,
        const std::vector<std::string>& environment = {}) const
    {
        std::vector<std::string> a = { "-m", "--propagation", "private", "sh", "-c",
            std::string(kerlon::test::kBindOverShell)
                + "bind_over \"$1\" /etc/resolv.conf && bind_over \"$2\" /etc/hosts && shift 2 && exec "
                  "\"$@\"",
            "sh", m_resolv, m_hosts, "/usr/bin/env" };
        a.insert(a.end(), environment.begin(), environment.end());
        a.push_back(kerlon::test::kProgram);
        a.insert(a.end(), args.begin(), args.end());
        return std::make_unique<Process>(a, folder, "/usr/bin/unshare");
    }

private:
    int m_fd = -1;
    std::string m_resolv;
    std::string m_hosts;
    std::string m_bindError;
};

// SIGTERM now: exit 0 within endS, in order, with the MAT-files; the time
// the exit took (in *took when given).
void expectOrderlyEnd(Process& p, const std::string& logs, double endS = kEndS, double* took = nullptr)
{
    const auto t0 = Clock::now();
    p.signal(SIGTERM);
    const int status = p.wait(60);
    const double seconds = since(t0);
    if (took) *took = seconds;
    ASSERT_EQ(status, 0) << p.out() << p.err();
    EXPECT_LE(seconds, endS) << "SIGTERM took " << seconds << " s\n" << p.out();
    EXPECT_TRUE(inOrder(p.out(), { "  stopping...\n", "# of points = " })) << p.out();
    EXPECT_EQ(filesLike(logs, "gpsData_", ".mat").size(), 1u);
    EXPECT_EQ(p.err().find("terminate program"), std::string::npos) << p.err();
}

} // namespace

// An output port over TCP whose host does not answer: its connect is left under
// way at start-up with one line, the banner follows within 10 s of the step
// that opens the port (a blocking connect waited minutes there), and SIGTERM 2
// or 6 s after the program's start (its handler in place), while the connect
// is under way, ends the run in order.
TEST(KerlonSilentPeer, OutputPortWhoseHostDoesNotAnswerHoldsNoStart)
{
    for (const double signalAtS : { 2.0, 6.0 }) {
        SCOPED_TRACE(signalAtS);
        Peers run;
        UnansweredPort output;
        ASSERT_TRUE(run.good() && output.good());
        Process p(run.args({ "-u", "-d", run.receiver.name, "-S", "p", "-N", run.refusing(), "-O",
                      "tcp:" + output.address() }),
            run.dir.path());
        Clock::time_point start;
        ASSERT_TRUE(waitUntilCatching(p.pid(), &start)) << p.out() << p.err();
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
    UnansweredPort output;
    ASSERT_TRUE(run.good() && output.good());
    constexpr int kMinutes = 1;
    kerlon::test::DemoReplay demo(
        run.dir, { "--speed", "10", "--minutes", std::to_string(kMinutes), "--done", run.dir.file("done") });
    ASSERT_TRUE(demo.good()) << demo.logs();
    Process p(run.demoArgs(demo, "tcp:" + output.address()), run.dir.path());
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

namespace {

// A loopback port that refuses connections until it listens: a TCP socket
// bound to it (so that no other run takes the port meanwhile) that listens
// from listen() on and keeps the one connection it accepts.
class LateListener {
public:
    LateListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
    }
    ~LateListener()
    {
        if (m_conn >= 0) ::close(m_conn);
        if (m_fd >= 0) ::close(m_fd);
    }
    LateListener(const LateListener&) = delete;
    LateListener& operator=(const LateListener&) = delete;

    bool good() const { return m_port != 0; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    bool listen() { return ::listen(m_fd, 8) == 0; }
    // Waits up to seconds for the connection; true when it came.
    bool accept(double seconds)
    {
        pollfd p { m_fd, POLLIN, 0 };
        if (::poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
        m_conn = ::accept(m_fd, nullptr, nullptr);
        return m_conn >= 0;
    }
    // What came on the connection by now, waiting up to seconds for the first bytes.
    std::string read(double seconds)
    {
        std::string got;
        for (;;) {
            pollfd p { m_conn, POLLIN, 0 };
            const int wait = got.empty() ? static_cast<int>(std::max(0.0, seconds) * 1000) : 0;
            if (::poll(&p, 1, wait) <= 0) return got;
            char buf[4096];
            const ssize_t n = ::recv(m_conn, buf, sizeof(buf), 0);
            if (n <= 0) return got;
            got.append(buf, static_cast<size_t>(n));
        }
    }

private:
    int m_fd = -1;
    int m_conn = -1;
    uint16_t m_port = 0;
};

// The lines of text that end with CR LF, and whether each is a sentence
// "$...*hh" whose checksum (the XOR of the bytes between '$' and '*') is right.
std::vector<std::pair<std::string, bool>> sentences(const std::string& text)
{
    std::vector<std::pair<std::string, bool>> out;
    for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
        const std::string line = text.substr(at, end - at);
        const size_t star = line.size() >= 4 ? line.size() - 3 : 0;
        unsigned char sum = 0;
        for (size_t i = 1; i < star; ++i)
            sum = static_cast<unsigned char>(sum ^ static_cast<unsigned char>(line[i]));
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02X", sum);
        out.emplace_back(line, star > 0 && line[0] == '$' && line[star] == '*' && line.substr(star + 1) == hex);
    }
    return out;
}

} // namespace

// An output port over TCP that refuses at start (its consumer starts later):
// start-up leaves it to the output stream's own connect with one line and no
// retries, the port is tried again at most 5 s apart, and a consumer that
// listens from 45 s after the start on gets whole sentences within 15 s of
// listening ("[INFO] Output device connected"); the positioning goes on
// meanwhile (at least 90 % of the receiver epochs in the position log). (With
// pauses doubling up to 60 s the attempts would come about 16 and 32 s after
// the first, after 30 s of refusals: a consumer listening from 45 s on would
// wait 20 s or more.)
TEST(KerlonSilentPeer, OutputPortThatRefusesAtStartIsConnectedOnceItListens)
{
    Peers run;
    LateListener consumer;
    ASSERT_TRUE(run.good() && consumer.good());
    constexpr int kMinutes = 1; // the replay runs from about 8 s to 70 s after the start
    kerlon::test::DemoReplay demo(
        run.dir, { "--speed", "1", "--minutes", std::to_string(kMinutes), "--done", run.dir.file("done") });
    ASSERT_TRUE(demo.good()) << demo.logs();
    const auto start = Clock::now();
    Process p(run.demoArgs(demo, "tcp:" + consumer.address()), run.dir.path());
    ASSERT_TRUE(p.waitForOutput(kBanner, 60)) << p.out() << p.err();
    demo.start();
    EXPECT_TRUE(inOrder(p.out(),
        { "[INFO] Output device " + consumer.address() + " refuses connections yet, connecting while the run goes on\n",
            kBanner }))
        << p.out();
    EXPECT_EQ(p.out().find(">>> Retry Output device connection"), std::string::npos) << p.out();

    std::this_thread::sleep_until(start + std::chrono::seconds(45));
    ASSERT_TRUE(consumer.listen());
    const auto listening = Clock::now();
    ASSERT_TRUE(consumer.accept(15)) << p.out();
    std::string got;
    while (since(listening) < 15 && got.find("\r\n") == std::string::npos)
        got += consumer.read(15 - since(listening));
    EXPECT_LT(since(listening), 15.0) << "no sentence within 15 s of listening";
    ASSERT_TRUE(kerlon::test::waitFor([&] { return ::access(run.dir.file("done").c_str(), F_OK) == 0; }, 300))
        << demo.logs() << p.out().substr(0, 4000);
    const size_t sent = static_cast<size_t>(kMinutes) * 60 + 1;
    const size_t wanted = (sent * 9 + 9) / 10;
    EXPECT_TRUE(p.waitForOutput("solution method: ", 60, wanted)) << p.out().substr(0, 4000);
    got += consumer.read(1);
    expectOrderlyEnd(p, run.logs);
    demo.end();
    EXPECT_NE(p.out().find("[INFO] Output device connected\n"), std::string::npos) << p.out();
    const auto lines = sentences(got);
    ASSERT_FALSE(lines.empty()) << got.substr(0, 2000);
    for (const auto& [line, whole] : lines)
        EXPECT_TRUE(whole) << line;
    const auto positions = filesLike(run.logs, "pos_", ".txt");
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_GE(positionLines(readFile(positions[0])), wanted) << sent << " receiver epochs sent";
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

// Each device or service named by a name the name server does not answer:
// SIGTERM 3 s after the program's start (and the caster also once its client
// looks the name up, after the banner) ends the run in order; the start is
// when the program has its handler in place, not when its wrapper (the mount
// namespace of the run's own resolv.conf) began, which a busy machine may
// take seconds to turn into the program; an output port so named
// lets the banner come, with one line for it. Both are measured against the
// same run with the name in the hosts file (its host refusing), so that what
// the program's own thread starts take (a loaded machine, a slowed thread
// start) counts alike in both: the name server may add at most kHeldS, far
// below what it would hold them (the connect's 7 s, the look-up's 15 s).
TEST(KerlonSilentNameServer, NamedDevicesHoldNeitherStartNorEnd)
{
    constexpr double kHeldS = 4.0;
    struct Case {
        const char* name;
        std::vector<std::string> args; // the device named; "" fields are filled in below
        bool afterBanner; // SIGTERM 1 s after the banner, else 3 s after the program's start
        const char* line = nullptr; // the output port's line before the banner
    };
    const char* const tcpLine
        = "[INFO] Output device consumer.test:5000 cannot be looked up yet, connecting while the run goes on\n";
    const char* const udpLine = "[INFO] Output device consumer.test:5000 cannot be looked up yet, sending once it is\n";
    const std::vector<Case> cases = {
        { "output port", { "-O", "tcp:consumer.test:5000", "-S", "p" }, false },
        { "output port, banner", { "-O", "tcp:consumer.test:5000", "-S", "p" }, true, tcpLine },
        { "output port over UDP", { "-O", "udp:consumer.test:5000", "-S", "p" }, false },
        { "output port over UDP, banner", { "-O", "udp:consumer.test:5000", "-S", "p" }, true, udpLine },
        { "receiver", { "-d", "tcp:receiver.test:3005", "-S", "p" }, false },
        { "caster", { "-N", "caster.test:2101", "-S", "p" }, false },
        { "caster, its client", { "-N", "caster.test:2101", "-S", "p" }, true },
        { "broker", { "-b", "broker.test", "-S", "p" }, false },
    };
    const std::string own = kerlon::test::ownLoopbackAddress();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double banner[2] = { 0, 0 };
        double end[2] = { 0, 0 };
        for (const bool known : { true, false }) {
            SCOPED_TRACE(known ? "the name in the hosts file" : "the name asked of the name server");
            Peers run;
            SilentNameServer names(run.dir);
            ASSERT_TRUE(run.good());
            const std::string why = names.unavailable();
            if (!why.empty()) GTEST_SKIP() << why;
            if (known)
                names.hosts(own + " consumer.test\n" + own + " receiver.test\n" + own + " caster.test\n" + own
                    + " broker.test\n");
            std::vector<std::string> args = run.args({});
            const std::string name = c.name;
            if (name.rfind("receiver", 0) != 0) args.insert(args.end(), { "-u", "-d", run.receiver.name });
            if (name.rfind("output", 0) != 0)
                args.insert(args.end(), { "-O", "udp:127.0.0.1:" + std::to_string(run.udp.port()) });
            if (name.rfind("caster", 0) != 0) args.insert(args.end(), { "-N", run.refusing() });
            // Later options win: the named device's.
            args.insert(args.end(), c.args.begin(), c.args.end());
            auto p = names.run(args, run.dir.path());
            Clock::time_point start;
            ASSERT_TRUE(waitUntilCatching(p->pid(), &start)) << p->out() << p->err();
            if (c.afterBanner) {
                ASSERT_TRUE(p->waitForOutput(kBanner, 60)) << p->out() << p->err();
                banner[known] = since(start);
                if (c.line && !known) {
                    EXPECT_TRUE(inOrder(p->out(), { c.line, kBanner })) << p->out();
                }
                std::this_thread::sleep_for(std::chrono::seconds(1));
            } else {
                std::this_thread::sleep_until(start + std::chrono::seconds(3));
            }
            expectOrderlyEnd(*p, run.logs, 60, &end[known]);
        }
        if (c.line) {
            EXPECT_LT(banner[false], banner[true] + kHeldS)
                << "the output port's look-up held the start-up: banner after " << banner[false] << " s, "
                << banner[true] << " s with the name in the hosts file";
        }
        EXPECT_LT(end[false], end[true] + kHeldS) << "the look-up held the end: exit " << end[false] << " s after "
                                                  << "SIGTERM, " << end[true] << " s with the name in the hosts file";
    }
}

// The demo's receiver and corrections at five times real time, the output
// port named by a name the hosts file holds at first: once its consumer got
// sentences, the name leaves the hosts file and the consumer goes away. The
// program connects the port again: to the address found at the start while
// it is kept (a minute), then with a look-up each attempt, which the name
// server never answers. The positioning is never held (the position log keeps
// growing, a line every 0.2 s, never silent for 4 s; a look-up on the solving
// thread held it 10 s at each attempt), and at least 90 % of the receiver
// epochs reach the position log. The ten minutes of the replay last two
// minutes: the look-ups after the kept minute are part of the run.
TEST(KerlonSilentNameServer, OutputPortLookedUpAgainHoldsNoEpoch)
{
    Peers run;
    SilentNameServer names(run.dir);
    ASSERT_TRUE(run.good());
    const std::string why = names.unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string own = kerlon::test::ownLoopbackAddress();
    auto consumer = std::make_unique<LoopbackListener>(LoopbackListener::Kind::Tcp, 0, own);
    ASSERT_TRUE(consumer->good());
    names.hosts(own + " consumer.test\n");
    constexpr int kMinutes = 10;
    kerlon::test::DemoReplay demo(
        run.dir, { "--speed", "5", "--minutes", std::to_string(kMinutes), "--done", run.dir.file("done") });
    ASSERT_TRUE(demo.good()) << demo.logs();
    auto p = names.run(run.demoArgs(demo, "tcp:consumer.test:" + std::to_string(consumer->port())), run.dir.path());
    ASSERT_TRUE(consumer->accept(60000)) << p->out() << p->err();
    ASSERT_TRUE(p->waitForOutput(kBanner, 60)) << p->out() << p->err();
    demo.start();
    ASSERT_NE(consumer->receive(60000).find("$GPGGA"), std::string::npos) << p->out();
    names.hosts("");
    consumer.reset();
    ASSERT_TRUE(p->waitForOutput("[INFO] Output device lost, reopening...\n", 60)) << p->out();

    // The position log while the replay runs.
    const auto positions = [&] {
        const auto files = filesLike(run.logs, "pos_", ".txt");
        return files.size() == 1 ? positionLines(readFile(files[0])) : 0;
    };
    double longestSilence = 0;
    size_t lines = positions();
    auto grew = Clock::now();
    while (::access(run.dir.file("done").c_str(), F_OK) != 0 && p->wait(0) == -1 && since(grew) < 60) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const size_t now = positions();
        if (now != lines) {
            lines = now;
            grew = Clock::now();
        }
        longestSilence = std::max(longestSilence, since(grew));
    }
    ASSERT_EQ(::access(run.dir.file("done").c_str(), F_OK), 0) << demo.logs() << p->out().substr(0, 4000);
    ::testing::Test::RecordProperty("longest_silence_ms", std::to_string(static_cast<int>(longestSilence * 1000)));
    EXPECT_LT(longestSilence, 4.0) << "the position log stood still: the positioning was held";
    const size_t sent = static_cast<size_t>(kMinutes) * 60 + 1;
    const size_t wanted = (sent * 9 + 9) / 10;
    EXPECT_TRUE(p->waitForOutput("solution method: ", 60, wanted)) << p->out().substr(0, 4000);
    EXPECT_NE(p->err().find("opensocket::Server name lookup failed for consumer.test: no answer within 7 s\n"),
        std::string::npos)
        << p->err();
    expectOrderlyEnd(*p, run.logs);
    demo.end();
    EXPECT_GE(positions(), wanted) << sent << " receiver epochs sent";
}

// The supervision loop's Internet probe held up by nobody: its host name
// (KERLON_PROBE_HOST) is asked of the name server, which does not answer, and
// its address (KERLON_PROBE_ADDRESS) is a port whose host does not answer.
// SIGTERM while the probe's connect waits for the answer ends that connect at
// once: the run ends in order, and no probe runs to its time-out after the
// signal (the connect waited its whole 2 s, and a probe after it as long).
// The probe cut short is no lost connection: neither a "(lost)" data-rate
// line nor "Lost Internet Connection" follows the stop.
TEST(KerlonSilentNameServer, SignalEndsAnInternetProbeThatGetsNoAnswer)
{
    const char* const kProbeTimedOut = "net::utils::connect: nbconnect() error: timeout";
    const std::string own = kerlon::test::ownLoopbackAddress();
    Peers run;
    SilentNameServer names(run.dir);
    const std::string why = names.unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    UnansweredPort probe(80, own);
    ASSERT_TRUE(run.good() && probe.good());
    auto p = names.run(run.args({ "-u", "-d", run.receiver.name, "-S", "p", "-N", run.refusing(), "-O",
                           "udp:127.0.0.1:" + std::to_string(run.udp.port()) }),
        run.dir.path(), { "KERLON_PROBE_HOST=probe.test", "KERLON_PROBE_ADDRESS=" + own });
    ASSERT_TRUE(p->waitForOutput(kBanner, 60)) << p->out() << p->err();
    // The first check's look-up gave up after the probe's 2 s; its connect waits.
    ASSERT_TRUE(kerlon::test::waitFor([&] { return probe.waitingConnects() > 0; }, 60)) << p->out() << p->err();
    const size_t timedOut = kerlon::test::occurrences(p->err(), kProbeTimedOut);
    expectOrderlyEnd(*p, run.logs, 60);
    EXPECT_EQ(kerlon::test::occurrences(p->err(), kProbeTimedOut), timedOut)
        << "a probe ran to its time-out after the signal:\n"
        << p->err();
    const std::string out = p->out();
    const std::string afterStop = out.substr(std::min(out.size(), out.find("  stopping...\n")));
    EXPECT_EQ(afterStop.find("(lost)"), std::string::npos) << out;
    EXPECT_EQ(afterStop.find("Lost Internet Connection"), std::string::npos) << out;
}

// Every device and service named by a name the name server never answers
// (its time-outs 150 s), the u-blox receiver over TCP too once it went away
// after its configuration and the address found for it lapsed: SIGTERM while
// the receiver's reconnection look-up waits (and those of the output port,
// the caster and the broker) ends the
// run in order, no later than the same run with the names in the hosts file
// (kHeldS more at most: the closing commands waited for that look-up's 7 s).
// Each name has its look-up process when the signal comes, and none of them
// outlives the run.
TEST(KerlonSilentNameServer, SignalWithEveryLookUpStuck)
{
    constexpr double kHeldS = 4.0;
    const std::string own = kerlon::test::ownLoopbackAddress();
    double end[2] = { 0, 0 };
    for (const bool known : { true, false }) {
        SCOPED_TRACE(known ? "the names in the hosts file" : "the names asked of the name server");
        Peers run;
        SilentNameServer names(run.dir, "timeout:30 attempts:5");
        ASSERT_TRUE(run.good());
        const std::string why = names.unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        ReceiverServer receiver(own, 4001);
        ASSERT_TRUE(receiver.listen()) << receiver.address() << " stayed busy";
        const std::string others = own + " consumer.test\n" + own + " caster.test\n" + own + " broker.test\n";
        names.hosts(own + " receiver.test\n" + (known ? others : ""));
        auto p = names.run(run.args({ "-u", "-d", "tcp:receiver.test:4001", "-S", "p", "-N", "caster.test:2101",
                               "-O", "udp:consumer.test:5000", "-b", "broker.test" }),
            run.dir.path());
        ASSERT_TRUE(receiver.accept(60)) << p->out() << p->err();
        ASSERT_TRUE(p->waitForOutput("UBlox::configure:[USB] configuration done\n", 60)) << p->out() << p->err();
        if (!known) names.hosts("");
        receiver.drop();
        ASSERT_TRUE(p->waitForOutput("[INFO] GPS Receiver lost, reopening...\n", 60)) << p->out() << p->err();
        std::map<pid_t, std::string> lookUps;
        if (known) {
            // An attempt under way, refused.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        } else {
            // The address found at the start serves the attempts for its
            // minute; then each attempt looks the name up, and waits.
            ASSERT_TRUE(p->waitForError(
                "opensocket::Server name lookup failed for receiver.test: no answer within 7 s\n", 150))
                << p->out() << p->err();
            const auto receiverLookUps = [&] {
                std::set<pid_t> pids;
                for (const auto& l : kerlon::test::lookUpProcessesOf(p->pid()))
                    if (l.second == "receiver.test") pids.insert(l.first);
                return pids;
            };
            const std::set<pid_t> before = receiverLookUps();
            ASSERT_TRUE(kerlon::test::waitFor([&] {
                for (pid_t pid : receiverLookUps())
                    if (!before.count(pid)) return true;
                return false;
            })) << "no new attempt of the receiver\n" << p->err();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            std::set<std::string> stuck;
            lookUps = kerlon::test::lookUpProcessesOf(p->pid());
            for (const auto& l : lookUps)
                stuck.insert(l.second);
            EXPECT_EQ(stuck, (std::set<std::string> { "broker.test", "caster.test", "consumer.test", "receiver.test" }))
                << p->out() << p->err();
        }
        expectOrderlyEnd(*p, run.logs, 60, &end[known]);
        for (const auto& l : lookUps)
            EXPECT_TRUE(kerlon::test::waitFor([&] { return ::kill(l.first, 0) != 0 && errno == ESRCH; }))
                << "the look-up process of " << l.second << " outlived the run";
    }
    EXPECT_LT(end[false], end[true] + kHeldS) << "the look-ups held the end: exit " << end[false] << " s after "
                                              << "SIGTERM, " << end[true] << " s with the names in the hosts file";
}
