// Socket start-up counting, error texts, connect helpers and the connectivity probe,
// all on loopback. The probe's targets are set through its environment variables.
#include "quorra/net/net.h"
#include "quorra/net/utils.h"
#include "quorra/platform/socket.h"

#include "support/testresolver.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The upper bound of a call that must end by itself or by its time-out of a
// few seconds at most: room for a busy machine, and far less than what it
// would take without (a connect the kernel gives up after minutes, a server
// that holds the connection for a minute, a time-out of 30 s waited out).
constexpr double kPromptMs = 15000;
// A time-out that a call must not wait out.
constexpr int kLongTimeoutMs = 30000;

// A host name that does not resolve, refused by the resolver before any query
// (a label longer than 63 characters), so that no name server is asked.
const std::string kUnresolvable = std::string(64, 'x') + ".invalid";
const std::string kError = "[ERROR] ";
const std::string kInfo = "[INFO ] ";

sockaddr_in loopback(const std::string& ip, uint16_t port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// A listening TCP socket on ip:port (port 0: any free port). backlogFull makes every
// further connect hang: backlog 0 and the accept queue filled by two clients.
class Listener {
public:
    Listener(const std::string& ip, uint16_t port, bool backlogFull = false)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a = loopback(ip, port);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            m_bindError = errno;
            return;
        }
        socklen_t len = sizeof(a);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        ::listen(m_fd, backlogFull ? 0 : 16);
        if (backlogFull) {
            for (int i = 0; i < 2; ++i) {
                const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
                m_fillers.push_back(c);
            }
            // The first filler's handshake done: the queue is full.
            pollfd filled { m_fillers[0], POLLOUT, 0 };
            ::poll(&filled, 1, kLongTimeoutMs);
        }
    }
    ~Listener()
    {
        stop();
        for (int c : m_fillers)
            ::close(c);
        if (m_fd >= 0) ::close(m_fd);
    }
    bool ok() const { return m_bindError == 0; }
    int bindError() const { return m_bindError; }
    uint16_t port() const { return m_port; }

    // Serves connections on a thread: reads the request, then sends reply (an empty
    // reply closes at once; holdMs keeps a silent connection open that long, or
    // until stop()).
    void serve(const std::string& reply, int holdMs = 0)
    {
        m_thread = std::thread([this, reply, holdMs] {
            while (!m_stop) {
                pollfd p { m_fd, POLLIN, 0 };
                if (::poll(&p, 1, 50) <= 0) continue;
                const int c = ::accept(m_fd, nullptr, nullptr);
                if (c < 0) continue;
                ++m_accepted;
                char buf[256];
                // The request, unless the client sends none (until stop()).
                const auto requestEnd = Clock::now() + std::chrono::milliseconds(kLongTimeoutMs);
                while (!m_stop && Clock::now() < requestEnd) {
                    pollfd q { c, POLLIN, 0 };
                    if (::poll(&q, 1, 50) <= 0) continue;
                    const ssize_t r = ::recv(c, buf, sizeof(buf), 0);
                    if (r > 0) m_request.assign(buf, static_cast<size_t>(r));
                    break;
                }
                if (!reply.empty()) ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                const auto holdEnd = Clock::now() + std::chrono::milliseconds(holdMs);
                while (!m_stop && Clock::now() < holdEnd)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                ::close(c);
            }
        });
    }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    int accepted() const { return m_accepted; }
    std::string request() const { return m_request; }

private:
    int m_fd = -1;
    int m_bindError = 0;
    uint16_t m_port = 0;
    std::vector<int> m_fillers;
    std::thread m_thread;
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_accepted { 0 };
    std::string m_request;
};

// A port on 127.0.0.1 where nothing listens.
uint16_t closedPort()
{
    Listener l("127.0.0.1", 0);
    return l.port(); // closed again when l goes
}

// An address of its own in 127/8 for each test, so that probes on port 80 of
// parallel test processes do not meet.
std::string probeIp(int salt)
{
    return "127.0." + std::to_string(1 + (::getpid() % 200)) + "." + std::to_string(10 + salt);
}

void setProbe(const std::string& host, const std::string& address)
{
    ::setenv("KERLON_PROBE_HOST", host.c_str(), 1);
    ::setenv("KERLON_PROBE_ADDRESS", address.c_str(), 1);
}

TEST(WinSockStartup, CountedOnceForThreeUsersInAnyOrder)
{
    std::vector<int> order = { 0, 1, 2 };
    do {
        net::WinSockInitializerBase::data d { { 0 }, { 0 } };
        const int starts = platform::socketStartupCalls();
        const int stops = platform::socketCleanupCalls();
        for (int user : order) {
            SCOPED_TRACE(user);
            net::WinSockInitializerBase::startup(d, 2, 0);
        }
        EXPECT_EQ(d.count.load(), 3);
        EXPECT_EQ(d.result.load(), 0);
        EXPECT_EQ(platform::socketStartupCalls(), starts + 1);
        // Stop in the reverse of this order: only the last stop cleans up.
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(platform::socketCleanupCalls(), stops);
            net::WinSockInitializerBase::cleanup(d);
        }
        EXPECT_EQ(d.count.load(), 0);
        EXPECT_EQ(platform::socketCleanupCalls(), stops + 1);
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST(WinSockStartup, ConcurrentUsers)
{
    for (int round = 0; round < 50; ++round) {
        net::WinSockInitializerBase::data d { { 0 }, { 0 } };
        const int starts = platform::socketStartupCalls();
        std::vector<std::thread> users;
        for (int i = 0; i < 3; ++i)
            users.emplace_back([&] { net::WinSockInitializerBase::startup(d, 2, 0); });
        for (auto& t : users)
            t.join();
        EXPECT_EQ(d.count.load(), 3);
        EXPECT_EQ(platform::socketStartupCalls(), starts + 1);
        users.clear();
        const int stops = platform::socketCleanupCalls();
        for (int i = 0; i < 3; ++i)
            users.emplace_back([&] { net::WinSockInitializerBase::cleanup(d); });
        for (auto& t : users)
            t.join();
        EXPECT_EQ(d.count.load(), 0);
        EXPECT_EQ(platform::socketCleanupCalls(), stops + 1);
    }
}

TEST(WinSockStartup, ProgramWideRecord)
{
    // The library's own static user is live while main runs.
    auto& d = net::WinSockInitializer<2, 0>::m_data;
    const int before = d.count.load();
    EXPECT_GE(before, 1);
    const int starts = platform::socketStartupCalls();
    const int stops = platform::socketCleanupCalls();
    {
        net::WinSockInitializer<2, 0> a;
        net::WinSockInitializer<2, 0> b;
        EXPECT_EQ(d.count.load(), before + 2);
    }
    EXPECT_EQ(d.count.load(), before);
    EXPECT_EQ(platform::socketStartupCalls(), starts);
    EXPECT_EQ(platform::socketCleanupCalls(), stops);
    EXPECT_EQ(net::WinSockInitializerBase::throwOnError(d), 0);

    net::WinSockInitializerBase::data failed { { 0 }, { 10091 } };
    try {
        net::WinSockInitializerBase::throwOnError(failed);
        ADD_FAILURE() << "no exception";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Winsock Error");
    }
}

TEST(NetError, TextsAndFallback)
{
    EXPECT_STREQ(net::errorString(ECONNREFUSED), "Connection refused");
    EXPECT_STREQ(net::errorString(ETIMEDOUT), "Connection timed out");
    const char* first = net::errorString(123456);
    EXPECT_STREQ(first, "123456");
    const char* second = net::errorString(-7);
    EXPECT_EQ(first, second); // one static buffer
    EXPECT_STREQ(second, "-7");
    errno = EPIPE;
    EXPECT_EQ(net::error(), EPIPE);
}

TEST(NetConnect, ModesAndFailures)
{
    testing::internal::CaptureStderr();
    EXPECT_FALSE(net::utils::nonblocking(-1, true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        kError + "net::utils::nonblocking: set socket to block/nonblock error\n");

    Listener server("127.0.0.1", 0);
    ASSERT_TRUE(server.ok());
    for (bool nonblocking : { true, false }) {
        SCOPED_TRACE(nonblocking);
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in target = loopback("127.0.0.1", server.port());
        EXPECT_TRUE(net::utils::connect(s, &target, nonblocking, 1000));
        const int flags = ::fcntl(s, F_GETFL);
        EXPECT_EQ((flags & O_NONBLOCK) != 0, nonblocking); // the socket stays in the chosen mode
        ::close(s);
    }

    const uint16_t closed = closedPort();
    {
        // Non-blocking: loopback refuses after the connect has started.
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in target = loopback("127.0.0.1", closed);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(net::utils::connect(s, &target, true, 1000));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
            kError + "net::utils::connect: nbconnect() error: 111 - Connection refused\n");
        EXPECT_EQ(
            testing::internal::GetCapturedStdout(), kInfo + "net::utils::nbconnect: connection refused\n");
        EXPECT_GE(::fcntl(s, F_GETFL), 0); // not closed by the helpers
        ::close(s);
    }
    {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in target = loopback("127.0.0.1", closed);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(net::utils::connect(s, &target, false, 1000));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
            kError + "net::utils::connect: connect() error: 111 - Connection refused\n");
        ::close(s);
    }
}

TEST(NetConnect, TimeOutOnAFullBacklog)
{
    Listener full("127.0.0.1", 0, true);
    ASSERT_TRUE(full.ok());
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(net::utils::nonblocking(s, true));
    sockaddr_in target = loopback("127.0.0.1", full.port());
    auto t0 = Clock::now();
    EXPECT_EQ(net::utils::nbconnect(s, &target, 300), 1);
    double waited = msSince(t0);
    EXPECT_GE(waited, 250);
    EXPECT_LT(waited, kPromptMs);
    ::close(s);

    const int s2 = ::socket(AF_INET, SOCK_STREAM, 0);
    testing::internal::CaptureStderr();
    t0 = Clock::now();
    EXPECT_FALSE(net::utils::connect(s2, &target, true, 300));
    waited = msSince(t0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind(kError + "net::utils::connect: nbconnect() error: timeout => ", 0), 0u) << err;
    EXPECT_LT(waited, kPromptMs);
    ::close(s2);
}

class Probe : public testing::Test {
protected:
    void TearDown() override
    {
        ::unsetenv("KERLON_PROBE_HOST");
        ::unsetenv("KERLON_PROBE_ADDRESS");
    }
};

TEST_F(Probe, BuiltInTargetsAreLoopback)
{
    ::unsetenv("KERLON_PROBE_HOST");
    ::unsetenv("KERLON_PROBE_ADDRESS");
    EXPECT_EQ(net::utils::probeHost(), "localhost");
    EXPECT_EQ(net::utils::probeAddress(), "127.0.0.1");
    ::setenv("KERLON_PROBE_ADDRESS", "not an address", 1);
    EXPECT_EQ(net::utils::probeAddress(), "127.0.0.1");
    EXPECT_TRUE(net::utils::connectedByHostname());
    EXPECT_TRUE(net::utils::connectedByHostname("127.0.0.1"));
    EXPECT_FALSE(net::utils::connectedByHostname(kUnresolvable));
}

TEST_F(Probe, LookupDecides)
{
    // Nothing listens at the fallback: a true answer proves that no connect was tried.
    const std::string ip = probeIp(1);
    struct Case {
        int flags;
        std::string host;
        bool expected;
    };
    const Case cases[] = {
        { 8, "localhost", true }, { 1, "localhost", true }, { 1, kUnresolvable, false },
        { 1, ip, true }, // a dotted address resolves as itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.flags) + " " + c.host);
        setProbe(c.host, ip);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const auto t0 = Clock::now();
        EXPECT_EQ(net::utils::connected(c.flags, kLongTimeoutMs, true), c.expected);
        EXPECT_LT(msSince(t0), kPromptMs); // the time-out is not waited out
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST_F(Probe, RefusedFallback)
{
    const std::string ip = probeIp(2);
    setProbe(kUnresolvable, ip);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto t0 = Clock::now();
    EXPECT_FALSE(net::utils::connected(8, kLongTimeoutMs, true));
    EXPECT_LT(msSince(t0), kPromptMs); // refused at once, not timed out
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        kError + "net::utils::connect: nbconnect() error: 111 - Connection refused\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kInfo + "net::utils::nbconnect: connection refused\n");
}

TEST_F(Probe, FallbackServerOnPort80)
{
    const std::string ip = probeIp(3);
    {
        Listener server(ip, 80);
        if (!server.ok())
            GTEST_SKIP() << "cannot listen on " << ip << ":80: " << std::strerror(server.bindError());
        server.serve("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");

        setProbe(kUnresolvable, ip);
        EXPECT_TRUE(net::utils::connected(8, 2000, true)); // lookup fails, connect succeeds
        EXPECT_FALSE(net::utils::connected(9, 2000, true)); // bit 1: the failed lookup decides
        const auto t0 = Clock::now();
        EXPECT_TRUE(net::utils::connected(4, kLongTimeoutMs, false)); // request answered
        EXPECT_LT(msSince(t0), kPromptMs); // by the answer, not the time-out
        server.stop();
        EXPECT_EQ(server.request(), std::string("GET /index.html HTTP/1.1\r\n\r\n", 29));
    }

    // Bits 1 and 4: the connection goes to the host the lookup found.
    setProbe(ip, "127.0.0.1");
    Listener again(ip, 80);
    ASSERT_TRUE(again.ok());
    again.serve("HTTP/1.1 404 Not Found\r\n\r\n");
    EXPECT_TRUE(net::utils::connected(5, 2000, false));
    again.stop();
    EXPECT_GE(again.accepted(), 1);
}

TEST_F(Probe, RequestWithoutAnswer)
{
    const std::string ip = probeIp(4);
    struct Case {
        const char* name;
        int holdMs;
    };
    for (const Case c : { Case { "closes at once", 0 }, Case { "stays silent", 60000 } }) {
        SCOPED_TRACE(c.name);
        Listener server(ip, 80);
        if (!server.ok())
            GTEST_SKIP() << "cannot listen on " << ip << ":80: " << std::strerror(server.bindError());
        server.serve("", c.holdMs);
        setProbe(kUnresolvable, ip);
        const auto t0 = Clock::now();
        EXPECT_FALSE(net::utils::connected(4, 400, false));
        const double waited = msSince(t0);
        EXPECT_LT(waited, kPromptMs); // bounded by the time-out, not by the server
        server.stop();
    }
}

TEST_F(Probe, UnreachableFallbackTimesOut)
{
    const std::string ip = probeIp(5);
    Listener full(ip, 80, true);
    if (!full.ok()) GTEST_SKIP() << "cannot listen on " << ip << ":80: " << std::strerror(full.bindError());
    setProbe(kUnresolvable, ip);
    testing::internal::CaptureStderr();
    const auto t0 = Clock::now();
    EXPECT_FALSE(net::utils::connected(8, 400, true));
    const double waited = msSince(t0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_GE(waited, 350);
    EXPECT_LT(waited, kPromptMs);
    EXPECT_EQ(err.rfind(kError + "net::utils::connect: nbconnect() error: timeout => ", 0), 0u) << err;
}

// A probe host whose name server does not answer: the look-up waits no
// longer than the probe's time-out, nor past the run flag of the calling
// thread (the main thread's, which a signal clears), and counts as failed.
// Its answer, when it comes, serves the next probes. The local host's name
// asks no name server.
TEST_F(Probe, LookUpWithoutAnAnswerEndsAtTheTimeOutOrTheRunFlag)
{
    kerlon::test::TestResolver resolver;
    const std::string host = "held.probe.test";
    resolver.hold(host);
    setProbe(host, probeIp(6));
    struct Case {
        const char* name;
        int timeoutMs;
        bool clearRunFlag; // 200 ms after the start
    };
    for (const Case c : { Case { "time-out", 400, false }, Case { "run flag", kLongTimeoutMs, true } }) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> running { true };
        const auto t0 = Clock::now();
        auto probe = std::async(std::launch::async, [&] {
            platform::setThreadRunFlag(&running);
            return net::utils::connected(1, c.timeoutMs, true);
        });
        if (c.clearRunFlag) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            running = false;
        }
        const bool ended = probe.wait_for(std::chrono::milliseconds(static_cast<int>(kPromptMs)))
            == std::future_status::ready;
        const double waited = msSince(t0);
        if (!ended) resolver.release(host); // lets the probe end
        EXPECT_FALSE(probe.get());
        ASSERT_TRUE(ended) << "the look-up held the probe";
        if (!c.clearRunFlag) {
            EXPECT_GE(waited, 350);
        }
    }
    // The look-ups' own count: the resolver may not have heard the process yet.
    EXPECT_EQ(platform::lookUpProcesses(), 1) << "the second look-up waits on the first";

    // The probe after the answer, once the look-ups have taken it (its
    // process read and reaped).
    resolver.add(host, "127.0.0.1");
    resolver.release(host);
    ASSERT_TRUE(kerlon::test::waitFor([] { return platform::lookUpProcesses() == 0; }));
    EXPECT_TRUE(net::utils::connected(1, 400, true));
    EXPECT_EQ(resolver.calls(host), 1) << "the answer that came late was not used";

    setProbe("localhost", probeIp(6));
    EXPECT_TRUE(net::utils::connected(1, 400, true));
    EXPECT_EQ(resolver.calls("localhost"), 0);
}

} // namespace
