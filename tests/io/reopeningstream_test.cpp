// A device stream that comes back by itself, on a loopback TCP device that
// ends its connection, goes away and returns on the same port.
#include "io/reopeningstream.h"
#include "io/tcpstream.h"

#include "support/occurrences.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kerlon::test::occurrences;

namespace {

using Clock = std::chrono::steady_clock;

// A device on a loopback port that can go away (stop listening) and come
// back on the same port.
class Device {
public:
    Device() { listen(0); }
    ~Device() { away(); }
    uint16_t port() const { return m_port; }
    bool listen(uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(m_fd, 8) != 0) return false;
        socklen_t len = sizeof(a);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        return true;
    }
    bool accept(int timeoutMs = 2000)
    {
        pollfd p { m_fd, POLLIN, 0 };
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        if (m_peer >= 0) ::close(m_peer);
        m_peer = ::accept(m_fd, nullptr, nullptr);
        return m_peer >= 0;
    }
    void send(const std::string& s) { ::send(m_peer, s.data(), s.size(), MSG_NOSIGNAL); }
    // What the stream sent, waiting until n bytes came or timeoutMs passed.
    std::string receive(size_t n, int timeoutMs)
    {
        std::string got;
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got.size() < n && Clock::now() < end) {
            pollfd p { m_peer, POLLIN, 0 };
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[64];
            const ssize_t r = ::recv(m_peer, buf, sizeof(buf), 0);
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }
    // Ends the connection, keeps listening.
    void hangUp()
    {
        if (m_peer >= 0) ::close(m_peer);
        m_peer = -1;
    }
    // Ends the connection and stops listening.
    void away()
    {
        hangUp();
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    int m_peer = -1;
    uint16_t m_port = 0;
};

// Reads until something comes or timeoutMs passes.
std::string readSome(Stream& s, int timeoutMs)
{
    char buf[64];
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        const int64_t n = s.read(buf, sizeof(buf), 50);
        if (n > 0) return std::string(buf, static_cast<size_t>(n));
    }
    return "";
}

} // namespace

// The end of a connection is a loss, reported once; the device is opened again
// after the first pause, as often as it is lost, and its data flow again. While
// it is away the pauses double up to their limit; reads wait instead of
// spinning; writes send nothing.
TEST(ReopeningStreamTest, TcpDeviceLostAndBackAgainAndAgain)
{
    Device device;
    ReopeningStream s(std::make_unique<TcpStream>("127.0.0.1:" + std::to_string(device.port()), true), "Test device",
        20, 160);
    ASSERT_TRUE(device.accept());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        device.send("data" + std::to_string(k));
        EXPECT_EQ(readSome(s, 2000), "data" + std::to_string(k));
        device.hangUp();
        char c;
        EXPECT_EQ(s.read(&c, 1, 100), 0); // the end is seen
        EXPECT_FALSE(s.eos()); // never shown to the reader
        EXPECT_EQ(s.write("x", 1), 0);
        // The next read after the pause reopens.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(s.read(&c, 1, 10), 0);
        ASSERT_TRUE(device.accept());
    }
    // Away for a second: the pauses grow (20, 40, 80, 160, 160... ms).
    const uint16_t port = device.port();
    device.away();
    const auto t0 = Clock::now();
    char c;
    EXPECT_EQ(s.read(&c, 1, 100), 0); // the end is seen at once
    while (Clock::now() - t0 < std::chrono::milliseconds(1000)) {
        const auto r0 = Clock::now();
        EXPECT_EQ(s.read(&c, 1, 100), 0);
        EXPECT_GE(Clock::now() - r0, std::chrono::milliseconds(40)); // waited, did not spin
    }
    ASSERT_TRUE(device.listen(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(s.read(&c, 1, 10), 0);
    ASSERT_TRUE(device.accept());
    device.send("back");
    EXPECT_EQ(readSome(s, 2000), "back");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(occurrences(out, "[INFO] Test device lost, reopening...\n"), 4u) << out;
    EXPECT_EQ(occurrences(out, "[INFO] Test device is back\n"), 4u) << out;
    // Refused reopens while away: about 20+40+80+160+160+160+160+160 ms fit a second.
    const size_t refused = occurrences(out + err, "connection refused");
    EXPECT_GE(refused, 5u) << out << err;
    EXPECT_LE(refused, 10u) << out << err;
}

// Closed by its owner the device is left alone until opened again.
TEST(ReopeningStreamTest, ClosedByTheOwnerUntilOpened)
{
    Device device;
    ReopeningStream s(std::make_unique<TcpStream>("127.0.0.1:" + std::to_string(device.port()), true), "Test device",
        20, 160);
    ASSERT_TRUE(device.accept());
    testing::internal::CaptureStdout();
    s.close();
    char c;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(s.read(&c, 1, 50), 0);
    EXPECT_FALSE(device.accept(200)); // no attempt
    EXPECT_FALSE(s.good());
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(device.accept());
    device.send("z");
    EXPECT_EQ(readSome(s, 2000), "z");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

namespace {

// A peer on a loopback port that accepts every connection and closes it at
// once, after sending what is asked for the next one (nothing by default);
// keeps the times of the accepts.
class ClosingPeer {
public:
    ClosingPeer()
    {
        m_thread = std::thread([this] {
            while (!m_stop) {
                if (!m_device.accept(50)) continue;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_accepts.push_back(Clock::now());
                    if (!m_next.empty()) m_device.send(m_next);
                    m_next.clear();
                }
                m_device.hangUp();
            }
        });
    }
    ~ClosingPeer()
    {
        m_stop = true;
        m_thread.join();
    }
    uint16_t port() const { return m_device.port(); }
    void sendOnNext(const std::string& s)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_next = s;
    }
    std::vector<Clock::time_point> accepts()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_accepts;
    }

private:
    Device m_device;
    std::mutex m_mutex;
    std::vector<Clock::time_point> m_accepts;
    std::string m_next;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

// Reads (10 ms each) for ms milliseconds; what came.
std::string readFor(Stream& s, int ms)
{
    std::string got;
    char buf[64];
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        const int64_t n = s.read(buf, sizeof(buf), 10);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

} // namespace

// A peer that accepts and closes at once is a failed attempt: the pauses between
// the connections double (50, 100, 200, 400, 400... ms) instead of a lost/back
// pair every first pause for ever. A connection that delivered data makes the
// next pause the first one again.
TEST(ReopeningStreamTest, PeerThatClosesAtOnceBacksOff)
{
    ClosingPeer peer;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ReopeningStream s(std::make_unique<TcpStream>("127.0.0.1:" + std::to_string(peer.port()), true), "Test device",
        50, 400);
    readFor(s, 2500);
    // 2.5 s hold 50+100+200+400+400+400+400 ms of pauses: 8 connections with the
    // first; a pause that never grew would allow about 50.
    const size_t connections = peer.accepts().size();
    EXPECT_GE(connections, 4u);
    EXPECT_LE(connections, 10u);

    // Data on the next connection: the pause after it is the first one again.
    ReopeningStream t(std::make_unique<TcpStream>("127.0.0.1:" + std::to_string(peer.port()), true), "Data device",
        50, 5000);
    const size_t before = peer.accepts().size();
    readFor(t, 1700); // empty connections: pauses of 50, 100, 200, 400, 800 ms
    peer.sendOnNext("data");
    std::string got;
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (got.empty() && Clock::now() < end)
        got = readFor(t, 20);
    ASSERT_EQ(got, "data");
    const size_t withData = peer.accepts().size();
    const auto dataTime = peer.accepts().back();
    while (peer.accepts().size() == withData && Clock::now() < end)
        readFor(t, 20);
    ASSERT_GT(peer.accepts().size(), withData);
    // The pause before the data connection had grown to 1.6 s or more; after it,
    // the first pause (50 ms) is due.
    EXPECT_LT(peer.accepts()[withData] - dataTime, std::chrono::milliseconds(1200));
    EXPECT_GE(withData - before, 5u);
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    // One lost line per connection (the last one may still be open when counted).
    const size_t lost = occurrences(out, "[INFO] Test device lost, reopening...\n");
    EXPECT_GE(lost + 1, connections) << out;
    EXPECT_LE(lost, connections) << out;
}

// The comeback handler runs once per reopen that succeeded, on the thread that
// reopened, without the lock: it may write to the stream (a receiver's
// configuration).
TEST(ReopeningStreamTest, ComebackHandlerMayWrite)
{
    Device device;
    ReopeningStream s(std::make_unique<TcpStream>("127.0.0.1:" + std::to_string(device.port()), true), "Test device",
        20, 160);
    ASSERT_TRUE(device.accept());
    int comebacks = 0;
    s.onComeback([&] {
        ++comebacks;
        EXPECT_EQ(s.write("configure", 9), 9);
    });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    device.send("a");
    EXPECT_EQ(readSome(s, 2000), "a");
    EXPECT_EQ(comebacks, 0);
    device.hangUp();
    char c;
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (comebacks == 0 && Clock::now() < end) {
        s.read(&c, 1, 10);
        device.accept(10);
    }
    EXPECT_EQ(comebacks, 1);
    EXPECT_EQ(device.receive(9, 5000), "configure");
    // open() by the owner is a reopen too.
    s.close();
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(device.accept());
    EXPECT_EQ(comebacks, 2);
    EXPECT_EQ(device.receive(9, 5000), "configure");
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
}
