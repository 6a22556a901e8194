// TCP stream against loopback servers.
#include "io/tcpstream.h"
#include "io/udpstream.h"

#include "support/linepieces.h"
#include "support/loopbacklistener.h"
#include "support/sinkfill.h"
#include "support/testresolver.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using kerlon::test::UnansweredPort;

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The upper bound of a call that must end by itself within its time-out of a
// few seconds at most: room for a busy machine, and far less than a wait
// without end, the kernel's own connect time-out (minutes) or ten time-outs.
constexpr double kPromptMs = 15000;
// How long a test waits for the peer's part (a connection, bytes).
constexpr int kPatienceMs = static_cast<int>(kerlon::test::kPatienceS * 1000);

double threadCpuMs()
{
    timespec ts {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// A loopback TCP server on a free port. backlogFull makes further connects hang.
class Server {
public:
    // receiveBuffer: SO_RCVBUF of the accepted connections (bytes), 0 the system's.
    explicit Server(bool backlogFull = false, int receiveBuffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        ::listen(m_fd, backlogFull ? 0 : 8);
        if (backlogFull) {
            for (int i = 0; i < 2; ++i) {
                const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
                m_fillers.push_back(c);
            }
            // The first filler's handshake done: the queue is full.
            pollfd filled { m_fillers[0], POLLOUT, 0 };
            ::poll(&filled, 1, kPatienceMs);
        }
    }
    ~Server()
    {
        if (m_peer >= 0) ::close(m_peer);
        for (int c : m_fillers)
            ::close(c);
        ::close(m_fd);
    }
    uint16_t port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    // Takes the pending connection.
    bool accept()
    {
        pollfd p { m_fd, POLLIN, 0 };
        if (::poll(&p, 1, kPatienceMs) <= 0) return false;
        if (m_peer >= 0) ::close(m_peer);
        m_peer = ::accept(m_fd, nullptr, nullptr);
        return m_peer >= 0;
    }
    void send(const std::string& s) { ::send(m_peer, s.data(), s.size(), MSG_NOSIGNAL); }
    std::string receive(size_t n)
    {
        std::string out;
        while (out.size() < n) {
            pollfd p { m_peer, POLLIN, 0 };
            if (::poll(&p, 1, kPatienceMs) <= 0) break;
            char buf[512];
            const ssize_t r = ::recv(m_peer, buf, std::min(sizeof(buf), n - out.size()), 0);
            if (r <= 0) break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }
    // Closes the accepted connection; with reset, abortively (RST).
    void hangUp(bool reset = false)
    {
        if (reset) {
            linger l { 1, 0 };
            ::setsockopt(m_peer, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        }
        ::close(m_peer);
        m_peer = -1;
    }

private:
    int m_fd = -1;
    int m_peer = -1;
    uint16_t m_port = 0;
    std::vector<int> m_fillers;
};

uint16_t closedPort()
{
    Server s;
    return s.port();
}

TEST(TcpStreamTest, DeviceTexts)
{
    Server server;
    struct Case {
        std::string text;
        bool good;
        std::string host;
        uint16_t port;
        std::string out, err;
    };
    const std::string unresolvable = std::string(64, 'x') + ".invalid";
    const Case cases[] = {
        { "localhost:" + std::to_string(server.port()), true, "127.0.0.1", server.port(), "", "" },
        { server.address(), true, "127.0.0.1", server.port(), "", "" },
        // A port beyond 16 bits is refused, never wrapped onto the listening port.
        { "127.0.0.1:" + std::to_string(server.port() + 65536), false, "127.0.0.1", 0,
            "StreamDeviceName:: error in parsing port number: port outside 0-65535\n",
            "    device: 127.0.0.1:" + std::to_string(server.port() + 65536)
                + "\nopensocket::Can't resolve port : 0\n" },
        { "5000", false, "", 0, "", "TcpStream:: no correct address format. e.g) \"127.0.0.1:1234\"\n" },
        { "127.0.0.1:abc", false, "127.0.0.1", 0, "StreamDeviceName:: error in parsing port number: stoi\n",
            "    device: 127.0.0.1:abc\nopensocket::Can't resolve port : 0\n" },
        { unresolvable + ":1234", false, unresolvable, 1234, "",
            "opensocket::Server name lookup failed for " + unresolvable + "\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        for (bool nonblocking : { true, false }) {
            SCOPED_TRACE(nonblocking);
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            TcpStream s(c.text, nonblocking);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
            EXPECT_EQ(s.good(), c.good);
            EXPECT_EQ(s.host(), c.host);
            EXPECT_EQ(s.port(), c.port);
            EXPECT_EQ(s.lookUpFailed(), c.text.rfind(unresolvable, 0) == 0);
            if (c.good) {
                EXPECT_TRUE(server.accept());
            }
        }
    }
}

TEST(TcpStreamTest, ExchangeAndTimedReads)
{
    for (bool nonblocking : { true, false }) {
        SCOPED_TRACE(nonblocking);
        Server server;
        TcpStream s(server.address(), nonblocking);
        ASSERT_TRUE(s.good());
        ASSERT_TRUE(server.accept());
        EXPECT_TRUE(s.live());
        EXPECT_FALSE(s.eos());
        EXPECT_EQ(s.possible(), 2048);
        EXPECT_EQ(s.size(), 0);

        EXPECT_EQ(s.write("$CMD\r\n", 6), 6);
        EXPECT_EQ(server.receive(6), "$CMD\r\n");

        char buf[64];
        auto t0 = Clock::now();
        EXPECT_EQ(s.read(buf, sizeof(buf), 150), 0); // silent peer
        const double waited = msSince(t0);
        EXPECT_GE(waited, 140);
        EXPECT_LT(waited, 10000); // the time-out, not seconds of it

        server.send("line one\nline");
        t0 = Clock::now();
        while (s.available() < 13 && msSince(t0) < 20000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(s.available(), 13);
        EXPECT_EQ(s.readline(buf, sizeof(buf), '\n'), 9);
        EXPECT_EQ(std::string(buf, 9), "line one\n");
        EXPECT_EQ(s.read(buf, 2, 500), 2);
        EXPECT_EQ(std::string(buf, 2), "li");
        EXPECT_EQ(s.read(buf, sizeof(buf)), 2);
        EXPECT_EQ(std::string(buf, 2), "ne");

        // max bytes without delimiter: max, the rest stays queued.
        server.send("abcdefg\n");
        EXPECT_EQ(s.readline(buf, 5, '\n'), 5);
        EXPECT_EQ(std::string(buf, 5), "abcde");
        EXPECT_EQ(s.readline(buf, 16, '\n'), 3);
        EXPECT_EQ(std::string(buf, 3), "fg\n");

        // A peer that closes: readline returns what came before, read returns 0.
        server.send("tail");
        server.hangUp();
        EXPECT_EQ(s.readline(buf, sizeof(buf), '\n'), 4);
        EXPECT_EQ(std::string(buf, 4), "tail");
        EXPECT_EQ(s.read(buf, sizeof(buf)), 0);
        EXPECT_EQ(s.read(buf, sizeof(buf), 100), 0);
        // The end of the connection is the end of the stream until it is opened again.
        EXPECT_TRUE(s.eos());
        EXPECT_FALSE(s.good());
        ASSERT_TRUE(s.open());
        ASSERT_TRUE(server.accept());
        EXPECT_FALSE(s.eos());
        EXPECT_TRUE(s.good());
        EXPECT_EQ(s.read(buf, sizeof(buf), 100), 0); // silent is not ended
        EXPECT_FALSE(s.eos());
        // A timed read alone notices the close too (at once: the time-out is
        // not waited out).
        server.hangUp();
        EXPECT_EQ(s.read(buf, sizeof(buf), kPatienceMs), 0);
        EXPECT_TRUE(s.eos());
    }
}

TEST(TcpStreamTest, UntimedReadlineOnASilentPeerReturnsWithoutSpinning)
{
    Server server;
    TcpStream s(server.address(), true);
    ASSERT_TRUE(server.accept());
    server.send("#PART");
    ASSERT_TRUE(kerlon::test::waitFor([&] { return s.available() == 5; }));
    char buf[512]; // room for many a missing byte: a wait each would take seconds
    const double cpu0 = threadCpuMs();
    const auto t0 = Clock::now();
    EXPECT_EQ(s.readline(buf, sizeof(buf), '\n'), 5);
    EXPECT_EQ(std::string(buf, 5), "#PART");
    const double wall = msSince(t0);
    EXPECT_LT(wall, kPromptMs);
    EXPECT_GE(wall, 90);
    EXPECT_LT(threadCpuMs() - cpu0, wall / 2); // it waited, not spun

    // A line arriving in pieces is read whole.
    EXPECT_TRUE(kerlon::test::lineInPiecesReadWhole([&](const std::string& piece) { server.send(piece); },
        [&] { return static_cast<long>(s.available()); },
        [&] { return std::string(buf, static_cast<size_t>(s.readline(buf, sizeof(buf), '\n'))); }));
}

TEST(TcpStreamTest, TimedReadlineGivesUpAfterElevenWaits)
{
    Server server;
    TcpStream s(server.address(), true);
    ASSERT_TRUE(server.accept());
    server.send("ab");
    char buf[16];
    const auto t0 = Clock::now();
    EXPECT_EQ(s.readline(buf, sizeof(buf), '\n', 2000), 2);
    const double waited = msSince(t0);
    EXPECT_GE(waited, 2000); // eleven waits of 200 ms; of 2 s each they would take 22 s
    EXPECT_LT(waited, kPromptMs);
    server.send("xy\n");
    EXPECT_EQ(s.readline(buf, sizeof(buf), '\n', 2000), 3);
    EXPECT_EQ(std::string(buf, 3), "xy\n");
}

TEST(TcpStreamTest, RefusedConnect)
{
    const std::string text = "127.0.0.1:" + std::to_string(closedPort());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    TcpStream nb(text, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "connection refused: " + text + "\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(nb.good());
    EXPECT_EQ(nb.error(), "connection refused");
    EXPECT_TRUE(nb.refused());

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    TcpStream blocking(text, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(blocking.good());
}

// A connect that gets no answer gives up after 7 s in either mode: a blocking
// connect would wait for the kernel's time-out of minutes.
TEST(TcpStreamTest, ConnectTimesOutAfterSevenSeconds)
{
    for (const bool nonblocking : { true, false }) {
        SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
        Server full(true);
        const auto t0 = Clock::now();
        TcpStream s(full.address(), nonblocking);
        const double waited = msSince(t0);
        EXPECT_FALSE(s.good());
        EXPECT_GE(waited, 6900);
        EXPECT_LT(waited, 7000 + kPromptMs); // its own time-out, not the kernel's of minutes
        EXPECT_EQ(s.error(), "no answer within 7 s");
        EXPECT_FALSE(s.refused() || s.lookUpFailed());
    }
}

// A connect waits for an answer only while the run flag of its thread stays
// set (a signal on the main thread, the stop of a reader): cleared while the
// connect waits, it ends the wait at once, in either mode and in a
// continueOpen() that waits; a connect on another thread is not concerned.
TEST(TcpStreamTest, ConnectEndsWhenTheThreadsRunFlagIsCleared)
{
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> connect; // true when connected
    };
    const Case cases[] = {
        { "non-blocking", [](const std::string& a) { return TcpStream(a, true).good(); } },
        { "blocking", [](const std::string& a) { return TcpStream(a, false).good(); } },
        { "continueOpen",
            [](const std::string& a) {
                TcpStream s(a, false, false);
                return s.beginOpen() == TcpStream::Connect::InProgress
                    && s.continueOpen(kPatienceMs) == TcpStream::Connect::Connected;
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnansweredPort silent;
        ASSERT_TRUE(silent.good());
        std::atomic<bool> running { true };
        std::atomic<bool> connected { true };
        std::atomic<bool> done { false };
        std::thread t([&] {
            TcpStream::connectWhile(&running);
            connected = c.connect(silent.address());
            done = true;
        });
        ASSERT_TRUE(kerlon::test::waitFor([&] { return silent.waitingConnects() > 0; }));
        // This thread's connects are not bound to that flag.
        TcpStream other(silent.address(), true, false);
        ASSERT_EQ(other.beginOpen(), TcpStream::Connect::InProgress);
        running = false;
        const auto t0 = Clock::now();
        const bool ended = kerlon::test::waitFor([&] { return done.load(); });
        const double waited = msSince(t0);
        if (!ended) silent.gone(); // a refused connect lets the thread end
        t.join();
        ASSERT_TRUE(ended);
        EXPECT_FALSE(connected.load());
        EXPECT_LT(waited, kerlon::test::kFlagEndsWaitMs)
            << "the connect waited on (7 s) after its thread's run flag was cleared";
        EXPECT_EQ(other.continueOpen(100), TcpStream::Connect::InProgress);
    }
}

TEST(TcpStreamTest, PeerClosingDuringWritesIsAnErrorNotASignal)
{
    const std::string block(64 * 1024, 'x');
    for (bool nonblocking : { false, true }) {
        SCOPED_TRACE(nonblocking);
        Server server;
        TcpStream s(server.address(), nonblocking);
        ASSERT_TRUE(server.accept());
        server.hangUp(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        testing::internal::CaptureStderr();
        int64_t last = 1;
        for (int i = 0; i < 20 && last > 0; ++i)
            last = s.write(block.data(), block.size());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(last, 0);
        if (!nonblocking) {
            // "send error : " errno and its text, then the stream is closed.
            EXPECT_TRUE(
                err == "send error : 32Broken pipe\n" || err == "send error : 104Connection reset by peer\n")
                << err;
            EXPECT_FALSE(s.good());
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

// A peer that connects and never reads (a small receive buffer): once its
// buffer and the stream's send buffer are full, each write returns with what
// the connection took within its wait (a write without any wait, what fits at
// once), and the stream stays good, blocking or not. When the peer reads,
// exactly the bytes the writes reported arrive, in order.
TEST(TcpStreamTest, WritesToAPeerThatDoesNotReadReturnWhatItTook)
{
    for (bool nonblocking : { false, true }) {
        SCOPED_TRACE(nonblocking);
        Server server(false, 4096);
        TcpStream s(server.address(), nonblocking);
        ASSERT_TRUE(server.accept());
        // The reset ends a send that waits without end.
        const kerlon::test::SinkFill fill
            = kerlon::test::fillUntilShort(s, 64 * 1024, 1000, [&] { server.hangUp(true); });
        ASSERT_TRUE(fill.returned) << "a write waited for the peer without end";
        EXPECT_EQ(fill.shortWrites, 3) << "the send buffer filled up";
        ::testing::Test::RecordProperty("longest_write_ms", std::to_string(fill.longestMs));
        EXPECT_LT(fill.longestMs, kerlon::test::kBoundedWriteLimitMs) << "a write waited beyond its 100 ms bound";
        EXPECT_TRUE(s.good());
        EXPECT_FALSE(s.eos());
        EXPECT_EQ(server.receive(fill.taken.size()), fill.taken);
    }
}

TEST(TcpStreamTest, ReopenConnectsAgain)
{
    Server server;
    TcpStream s(server.address(), true);
    ASSERT_TRUE(server.accept());
    s.close();
    EXPECT_FALSE(s.good());
    EXPECT_TRUE(s.open());
    EXPECT_TRUE(s.good());
    ASSERT_TRUE(server.accept());
    EXPECT_EQ(s.write("x", 1), 1);
    EXPECT_EQ(server.receive(1), "x");
}

// The look-up of the host is a part of the connect: a name server that does
// not answer holds it no longer than the 7 s, nor past the run flag of its
// thread, and what failed is said. Streams of both kinds, connected at once
// (the constructor) or without waiting (beginOpen()).
TEST(TcpStreamTest, NameThatIsNotAnsweredEndsWithTheRunFlagOrTheSevenSeconds)
{
    struct Case {
        const char* name;
        bool clearFlag; // the run flag is cleared 200 ms after the start, else the 7 s end it
        std::function<std::string(const std::string&)> open; // error(), "" when opened
    };
    const Case cases[] = {
        { "TCP, the run flag", true,
            [](const std::string& text) {
                TcpStream s(text, true);
                return s.good() ? std::string() : s.error();
            } },
        { "UDP, the run flag", true,
            [](const std::string& text) {
                UdpStream s(text, true, false);
                return s.good() ? std::string() : s.error();
            } },
        { "TCP, the 7 s", false,
            [](const std::string& text) {
                TcpStream s(text, false);
                EXPECT_TRUE(s.lookUpFailed());
                return s.good() ? std::string() : s.error();
            } },
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kerlon::test::TestResolver resolver;
        const std::string host = "held" + std::to_string(++n) + ".tcpstream.test";
        resolver.hold(host);
        std::atomic<bool> running { true };
        std::atomic<bool> done { false };
        std::string error;
        testing::internal::CaptureStderr();
        auto t0 = Clock::now();
        std::thread t([&] {
            TcpStream::connectWhile(&running);
            error = c.open(host + ":5000");
            done = true;
        });
        if (c.clearFlag) {
            EXPECT_TRUE(kerlon::test::waitFor([&] { return resolver.waiting() == 1; }));
            t0 = Clock::now(); // the wait is measured from the flag
            running = false;
        }
        const bool ended = kerlon::test::waitFor([&] { return done.load(); }, 7 + kPromptMs / 1000);
        const double waited = msSince(t0);
        if (!ended) resolver.release(host); // lets the thread end
        t.join();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ended) << "the look-up held the connect";
        EXPECT_EQ(resolver.calls(host), 1);
        if (c.clearFlag) {
            EXPECT_LT(waited, kerlon::test::kFlagEndsWaitMs) << "the look-up waited on after the run flag";
            EXPECT_EQ(error, "name lookup given up at the stop");
            EXPECT_EQ(err.find("lookup"), std::string::npos) << err; // no line at the stop
        } else {
            EXPECT_GE(waited, 6900);
            EXPECT_EQ(error, "name lookup: no answer within 7 s");
            EXPECT_EQ(err, "opensocket::Server name lookup failed for " + host + ": no answer within 7 s\n");
        }
    }
}

// The look-up and the connect of an open share its 7 s: a name answered
// late leaves the connect only what is left of them. The name is answered
// after 6 s and the connect never is: the open ends after 7 s (two sums of
// 7 s would give 13). An answer that reaches the look-up only after its 7 s
// (a loaded machine) leaves nothing to share: that try is made again with a
// name of its own, up to three times.
TEST(TcpStreamTest, LookUpAndConnectShareTheSevenSeconds)
{
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> open; // error(), "" when opened
    };
    const Case cases[] = {
        { "the constructor",
            [](const std::string& text) {
                TcpStream s(text, false);
                return s.good() ? std::string() : s.error();
            } },
        { "open()",
            [](const std::string& text) {
                TcpStream s(text, true, false);
                return s.open() ? std::string() : s.error();
            } },
    };
    constexpr int kAnsweredAfterMs = 6000;
    constexpr int kTries = 3;
    // Half-way between 7 s and 13 s.
    constexpr double kSharedLimitMs = (7000 + 7000 + kAnsweredAfterMs) / 2.0;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        double waited = 0;
        for (int tried = 0; tried < kTries; ++tried) {
            UnansweredPort silent;
            ASSERT_TRUE(silent.good());
            kerlon::test::TestResolver resolver;
            const std::string host = "slow" + std::to_string(++n) + ".tcpstream.test";
            resolver.add(host, silent.host());
            resolver.hold(host);
            const auto t0 = Clock::now();
            auto opened
                = std::async(std::launch::async, [&] { return c.open(host + ":" + std::to_string(silent.port())); });
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(kAnsweredAfterMs));
            resolver.release(host);
            const bool ended = kerlon::test::waitFor(
                [&] { return opened.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
            waited = msSince(t0);
            if (!ended) silent.gone(); // a refused connect lets the open end
            error = opened.get();
            ASSERT_TRUE(ended);
            if (error != "name lookup: no answer within 7 s") break;
        }
        EXPECT_EQ(error, "no answer within 7 s") << "the answer reached the look-up in none of " << kTries << " tries";
        EXPECT_GE(waited, 6900);
        EXPECT_LT(waited, kSharedLimitMs) << "the connect had its own 7 s after the look-up";
    }
}

// beginOpen() waits for no look-up: while the name server does not answer
// the connect is InProgress, continueOpen() waits no longer than it is told,
// abandonOpen() says the look-up in its line; a new attempt waits on the
// same look-up (no second process) and connects once the answer comes.
TEST(TcpStreamTest, ConnectWithoutWaitingWaitsForNoLookUp)
{
    kerlon::test::TestResolver resolver;
    const std::string host = "begun.tcpstream.test";
    Server server;
    resolver.add(host, "127.0.0.1");
    resolver.hold(host);
    TcpStream s(host + ":" + std::to_string(server.port()), false, false);
    auto begun = std::async(std::launch::async, [&] {
        const auto t0 = Clock::now();
        const TcpStream::Connect state = s.beginOpen();
        return std::make_pair(state, msSince(t0));
    });
    const bool returned
        = kerlon::test::waitFor([&] { return begun.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    if (!returned) resolver.release(host); // the look-up ends: beginOpen() can return
    ASSERT_TRUE(returned) << "beginOpen() waited for the look-up";
    const auto [state0, beginMs] = begun.get();
    EXPECT_EQ(state0, TcpStream::Connect::InProgress);
    EXPECT_LT(beginMs, kerlon::test::kNoWaitMs) << "beginOpen() waited for the look-up";
    EXPECT_TRUE(s.lookingUp());
    auto t0 = Clock::now();
    EXPECT_EQ(s.continueOpen(300), TcpStream::Connect::InProgress);
    const double waited = msSince(t0);
    EXPECT_GE(waited, 290);
    EXPECT_LT(waited, kPromptMs);
    testing::internal::CaptureStderr();
    s.abandonOpen();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "opensocket::Server name lookup failed for " + host + ": no answer within 7 s\n");
    EXPECT_FALSE(s.lookingUp());
    EXPECT_TRUE(s.lookUpFailed());
    EXPECT_EQ(s.error(), "name lookup: no answer within 7 s");

    // The first look-up's process has asked the resolver (however late it
    // started) before the new attempt: a second process would have to ask it
    // again for the connect to have an address.
    ASSERT_TRUE(kerlon::test::waitFor([&] { return resolver.calls(host) == 1; }));
    EXPECT_EQ(s.beginOpen(), TcpStream::Connect::InProgress);
    resolver.release(host);
    EXPECT_EQ(s.continueOpen(kPatienceMs), TcpStream::Connect::Connected);
    EXPECT_EQ(resolver.calls(host), 1);
    EXPECT_TRUE(s.good());
    ASSERT_TRUE(server.accept());
    EXPECT_EQ(s.write("x", 1), 1);
    EXPECT_EQ(server.receive(1), "x");

    // An answer that came after the attempt was given up and its look-up
    // ended: the next attempt has it at once, with no new look-up.
    const std::string late = "late.tcpstream.test";
    resolver.add(late, "127.0.0.1");
    resolver.hold(late);
    TcpStream t(late + ":" + std::to_string(server.port()), false, false);
    EXPECT_EQ(t.beginOpen(), TcpStream::Connect::InProgress);
    testing::internal::CaptureStderr();
    t.abandonOpen();
    testing::internal::GetCapturedStderr();
    resolver.release(late);
    ASSERT_TRUE(kerlon::test::waitFor(
        [&] { return platform::HostLookUp(late).state() != platform::HostLookUp::State::UnderWay; }));
    TcpStream::Connect next = t.beginOpen();
    EXPECT_FALSE(t.lookingUp()) << "the next attempt waited for a look-up";
    if (next == TcpStream::Connect::InProgress) next = t.continueOpen(kPatienceMs);
    EXPECT_EQ(next, TcpStream::Connect::Connected);
    EXPECT_EQ(resolver.calls(late), 1);

    // A refusal and an unknown name, each in its words.
    TcpStream refused("127.0.0.1:" + std::to_string(closedPort()), false, false);
    TcpStream::Connect state = refused.beginOpen();
    if (state == TcpStream::Connect::InProgress) state = refused.continueOpen(kPatienceMs);
    EXPECT_EQ(state, TcpStream::Connect::Failed);
    EXPECT_TRUE(refused.refused());
    EXPECT_EQ(refused.error(), "connection refused");
    TcpStream unknown("unknown.tcpstream.test:5000", false, false);
    testing::internal::CaptureStderr();
    state = unknown.beginOpen();
    if (state == TcpStream::Connect::InProgress) state = unknown.continueOpen(kPatienceMs);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "opensocket::Server name lookup failed for unknown.tcpstream.test\n");
    EXPECT_EQ(state, TcpStream::Connect::Failed);
    EXPECT_TRUE(unknown.lookUpFailed());
    EXPECT_EQ(unknown.error(), "name lookup failed");
}

} // namespace
