// UDP stream against loopback peers.
#include "io/udpstream.h"
#include "support/loopbacklistener.h"
#include "support/testresolver.h"
#include "support/udpports.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using kerlon::test::waitFor;

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The upper bound of a read that must return by itself: room for a busy
// machine, and far less than a time-out of 30 s or a wait without end.
constexpr double kPromptMs = 15000;
// A time-out that a read must not wait out.
constexpr int kLongTimeoutMs = 30000;

// A plain UDP socket on 127.0.0.1 (any free port) that sends to and receives from a stream.
class Peer {
public:
    Peer()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~Peer() { ::close(m_fd); }
    uint16_t port() const { return m_port; }
    void sendTo(uint16_t port, const std::string& s) const
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(m_fd, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    // One datagram, or empty after 30 s; the sender's port into fromPort.
    std::string receive(uint16_t* fromPort = nullptr) const
    {
        pollfd p { m_fd, POLLIN, 0 };
        if (::poll(&p, 1, kLongTimeoutMs) <= 0) return std::string();
        char buf[8192];
        sockaddr_in from {};
        socklen_t len = sizeof(from);
        const ssize_t r = ::recvfrom(m_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (fromPort) *fromPort = ntohs(from.sin_port);
        return r > 0 ? std::string(buf, static_cast<size_t>(r)) : std::string();
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// A UDP port on loopback that is free at the moment.
uint16_t freePort()
{
    Peer p;
    return p.port();
}

// A stream bound to a free loopback port (its bind line swallowed).
struct BoundStream {
    BoundStream()
        : port(freePort())
        , s(quiet(port))
    {
    }
    static std::unique_ptr<UdpStream> quiet(uint16_t port)
    {
        testing::internal::CaptureStdout();
        auto s = std::make_unique<UdpStream>("0.0.0.0:" + std::to_string(port), false, false);
        testing::internal::GetCapturedStdout();
        return s;
    }
    uint16_t port;
    std::unique_ptr<UdpStream> s;
    Peer peer; // a sender
};

// n letters repeating with the period.
std::string letters(size_t n, int period)
{
    std::string t(n, ' ');
    for (size_t i = 0; i < n; ++i)
        t[i] = static_cast<char>('a' + static_cast<int>(i % static_cast<size_t>(period)));
    return t;
}

TEST(UdpStreamTest, BoundStreamAnswersTheSender)
{
    struct Case {
        std::string host;
        std::string bound;
    };
    // An empty host binds the local host (loopback here).
    for (const Case& c : { Case { "0.0.0.0", "0.0.0.0" }, Case { "", "127.0.0.1" } }) {
        SCOPED_TRACE(c.host);
        const uint16_t port = freePort();
        testing::internal::CaptureStdout();
        UdpStream s(c.host + ":" + std::to_string(port), false, false);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "UdpStream::bind: Bound on : " + c.bound + "\n");
        ASSERT_TRUE(s.good());
        EXPECT_EQ(ntohs(s.own()->sin_port), port);
        EXPECT_EQ(s.peer(), nullptr);
        EXPECT_TRUE(s.live());
        EXPECT_EQ(s.possible(), 2048);

        Peer a, b;
        a.sendTo(port, "from a\n");
        char buf[64];
        EXPECT_EQ(s.read(buf, 7), 7);
        EXPECT_EQ(std::string(buf, 7), "from a\n");
        EXPECT_EQ(s.write("reply", 5), 5);
        EXPECT_EQ(a.receive(), "reply");
        // The last sender gets the next reply.
        b.sendTo(port, "from b");
        EXPECT_EQ(s.read(buf, 6), 6);
        EXPECT_EQ(s.write("to b", 4), 4);
        EXPECT_EQ(b.receive(), "to b");
    }
}

TEST(UdpStreamTest, TargetStreamSendsToTargetUntilSomeoneSends)
{
    Peer target, other;
    UdpStream s("localhost:" + std::to_string(target.port()), false, false);
    ASSERT_TRUE(s.good());
    EXPECT_EQ(s.host(), "127.0.0.1");
    ASSERT_NE(s.peer(), nullptr);
    EXPECT_EQ(s.write("hello", 5), 5);
    uint16_t streamPort = 0;
    EXPECT_EQ(target.receive(&streamPort), "hello");
    ASSERT_NE(streamPort, 0);

    // Once another peer has sent, replies go there.
    other.sendTo(streamPort, "hi");
    char buf[16];
    EXPECT_EQ(s.read(buf, 2), 2);
    EXPECT_EQ(s.write("back", 4), 4);
    EXPECT_EQ(other.receive(), "back");
    EXPECT_EQ(ntohs(s.peer()->sin_port), other.port());
}

TEST(UdpStreamTest, ReceiveBuffer)
{
    BoundStream bound;
    const uint16_t port = bound.port;
    UdpStream& s = *bound.s;
    Peer& p = bound.peer;
    ASSERT_TRUE(s.good());
    std::string first(100, 'a'), second(100, 'b');
    for (int i = 0; i < 100; ++i)
        second[i] = static_cast<char>('A' + i % 26);
    std::thread sender([&] {
        p.sendTo(port, first);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        p.sendTo(port, second);
    });
    char buf[256];
    // A blocking read gathers datagrams until 150 bytes are there.
    EXPECT_EQ(s.read(buf, 150), 150);
    sender.join();
    EXPECT_EQ(std::string(buf, 150), first + second.substr(0, 50));
    EXPECT_EQ(s.available(), 0); // the rest sits in the buffer, not in the socket
    const auto t0 = Clock::now();
    EXPECT_EQ(s.read(buf, 50), 50); // a blocking receive would wait for ever here
    EXPECT_LT(msSince(t0), kPromptMs);
    EXPECT_EQ(std::string(buf, 50), second.substr(50));

    // Timed: 4 bytes are not 10; when no more come in time the 4 are returned.
    p.sendTo(port, "1234");
    const auto t2 = Clock::now();
    EXPECT_EQ(s.read(buf, 10, kLongTimeoutMs), 4);
    EXPECT_EQ(std::string(buf, 4), "1234");
    EXPECT_LT(msSince(t2), kPromptMs); // the wait ends with the datagram, not with the time-out
    p.sendTo(port, "567890");
    EXPECT_TRUE(waitFor([&] { return s.available() > 0; }));
    EXPECT_EQ(s.read(buf, 10, 200), 6);
    EXPECT_EQ(std::string(buf, 6), "567890");

    // A plain time-out is not an error.
    testing::internal::CaptureStderr();
    const auto t1 = Clock::now();
    EXPECT_EQ(s.read(buf, 1, 150), 0);
    EXPECT_GE(msSince(t1), 140);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// An empty datagram is no "nothing to read": a read that finds empty datagrams
// queued before the data returns the data, whatever kind of read it is, so that
// a reader pausing after an empty read pauses for no empty datagram.
TEST(UdpStreamTest, EmptyDatagramsQueuedBeforeTheDataDoNotHideIt)
{
    using kerlon::test::freeUdpPort;
    using kerlon::test::sendDatagram;
    const std::string own = kerlon::test::ownLoopbackAddress();
    constexpr int kEmpties = 50; // each group; the three fit the socket's queue
    struct Case {
        const char* name;
        bool nonblocking;
        bool timed;
    };
    for (const Case& c : { Case { "timed", false, true }, Case { "untimed, non-blocking", true, false },
             Case { "untimed, blocking", false, false } }) {
        SCOPED_TRACE(c.name);
        const uint16_t port = freeUdpPort(own);
        ASSERT_NE(port, 0);
        testing::internal::CaptureStdout();
        UdpStream s(own, port, c.nonblocking, true);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(s.good());
        const auto empties = [&] {
            for (int i = 0; i < kEmpties; ++i)
                ASSERT_TRUE(sendDatagram(own, port, ""));
        };
        // Loopback delivers each datagram before its send returns: all are
        // queued before the first read.
        empties();
        ASSERT_TRUE(sendDatagram(own, port, "data"));
        empties();
        ASSERT_TRUE(sendDatagram(own, port, "more"));
        empties();
        char buf[16] = {};
        const auto read = [&](size_t n) {
            const int64_t got = c.timed ? s.read(buf, n, kLongTimeoutMs) : s.read(buf, n);
            return std::string(buf, static_cast<size_t>(std::max<int64_t>(got, 0)));
        };
        EXPECT_EQ(read(4), "data");
        EXPECT_EQ(read(4), "more");
        // Only empty datagrams left: a timed read or one without waiting
        // takes them all and finds nothing.
        if (c.timed) {
            EXPECT_EQ(s.read(buf, 1, 0), 0);
        } else if (c.nonblocking) {
            EXPECT_EQ(s.read(buf, 1), 0);
        }
        ASSERT_TRUE(sendDatagram(own, port, "x"));
        EXPECT_EQ(read(1), "x");
    }
}

// Empty datagrams that never stop coming hold a timed read no longer than its
// time-out: it returns, with nothing, while the senders go on.
TEST(UdpStreamTest, TimedReadEndsWhileEmptyDatagramsKeepComing)
{
    using kerlon::test::freeUdpPort;
    const std::string own = kerlon::test::ownLoopbackAddress();
    const uint16_t port = freeUdpPort(own);
    ASSERT_NE(port, 0);
    testing::internal::CaptureStdout();
    UdpStream s(own, port, false, true);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(s.good());

    // Senders on sockets of their own, in batches as large as a call takes,
    // until the read has returned (or the test gives up on it): the socket's
    // queue is never empty for long.
    std::atomic<bool> sending { true };
    std::atomic<long> sent { 0 };
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
        senders.emplace_back([&] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in to {};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            ::inet_pton(AF_INET, own.c_str(), &to.sin_addr);
            std::vector<mmsghdr> batch(512);
            for (mmsghdr& m : batch) {
                m.msg_hdr.msg_name = &to;
                m.msg_hdr.msg_namelen = sizeof(to);
            }
            while (sending) {
                const int n = ::sendmmsg(fd, batch.data(), static_cast<unsigned>(batch.size()), 0);
                if (n > 0) sent += n;
            }
            ::close(fd);
        });
    }
    ASSERT_TRUE(waitFor([&] { return sent > 1000; }));
    char buf[4] = {};
    auto read = std::async(std::launch::async, [&] { return s.read(buf, 1, 200); });
    const bool ended = read.wait_for(std::chrono::milliseconds(static_cast<int>(kPromptMs))) == std::future_status::ready;
    const long sentWhileReading = sent;
    sending = false;
    for (auto& t : senders)
        t.join();
    EXPECT_TRUE(ended) << "the read went on while the empty datagrams came";
    EXPECT_EQ(read.get(), 0);
    EXPECT_GT(sentWhileReading, 1000);

    // The same bound where no scheduling decides it: once the time-out has
    // ended (at once, for 0), an empty datagram taken ends the read, and the
    // datagrams behind it stay for the next one.
    testing::internal::CaptureStdout();
    UdpStream quiet(own, kerlon::test::freeUdpPort(own), false, true);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(quiet.good());
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(kerlon::test::sendDatagram(own, quiet.port(), ""));
    ASSERT_TRUE(kerlon::test::sendDatagram(own, quiet.port(), "data"));
    EXPECT_EQ(quiet.read(buf, 4, 0), 0) << "the read took empty datagrams after its time-out";
    EXPECT_EQ(quiet.read(buf, 4, kLongTimeoutMs), 4);
    EXPECT_EQ(std::string(buf, 4), "data");
}

TEST(UdpStreamTest, DatagramsAreTakenWholeWhenTheyFit)
{
    BoundStream bound;
    const uint16_t port = bound.port;
    UdpStream& s = *bound.s;
    Peer& p = bound.peer;
    ASSERT_TRUE(s.good());
    const std::string big = letters(UDP_STREAM_BUFFER_SIZE - 3, 26); // 4093 bytes
    std::vector<char> buf(UDP_STREAM_BUFFER_SIZE);

    // 10 bytes, 5 read, then 4093 bytes: they do not fit behind the 5 left, so
    // they wait in the socket; a read asking for more than the 5 gets those 5,
    // and the next read finds the whole datagram.
    p.sendTo(port, "0123456789");
    EXPECT_EQ(s.read(buf.data(), 5), 5);
    p.sendTo(port, big);
    p.sendTo(port, "tail");
    EXPECT_EQ(s.read(buf.data(), 8), 5);
    EXPECT_EQ(std::string(buf.data(), 5), "56789");
    EXPECT_EQ(s.read(buf.data(), big.size(), 500), int64_t(big.size())); // the timed read as well
    EXPECT_EQ(std::string(buf.data(), big.size()), big);
    EXPECT_EQ(s.read(buf.data(), 4), 4);
    EXPECT_EQ(std::string(buf.data(), 4), "tail");

    // A reader taking one byte at a time gets every byte in order.
    p.sendTo(port, "0123456789");
    p.sendTo(port, big);
    std::string got;
    char c;
    while (got.size() < 10 + big.size() && s.read(&c, 1, 500) == 1)
        got += c;
    EXPECT_EQ(got, "0123456789" + big);

    // Larger than the whole buffer: reported and dropped; the buffered bytes
    // stay and the next datagram comes whole (the timed read hands out the
    // buffered bytes at the drop, the plain read keeps them for the next call).
    for (bool timed : { false, true }) {
        SCOPED_TRACE(timed);
        p.sendTo(port, "keep");
        EXPECT_EQ(s.read(buf.data(), 2), 2);
        p.sendTo(port, std::string(5000, 'z'));
        p.sendTo(port, "next");
        testing::internal::CaptureStderr();
        std::string got;
        if (timed) {
            EXPECT_EQ(s.read(buf.data(), 6, 500), 2);
            got.assign(buf.data(), 2);
        } else {
            EXPECT_EQ(s.read(buf.data(), 6), 0);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "UdpStream::read: datagram of 5000 bytes is larger than the receive buffer (4096 bytes), "
            "dropped\n");
        const size_t rest = 6 - got.size();
        EXPECT_EQ(timed ? s.read(buf.data(), rest, 500) : s.read(buf.data(), rest), int64_t(rest));
        got.append(buf.data(), rest);
        EXPECT_EQ(got, "epnext");
    }

    // An empty datagram delivers nothing and blocks nothing behind it: the
    // same read goes on to the next datagram.
    p.sendTo(port, "");
    p.sendTo(port, "x");
    EXPECT_EQ(s.read(buf.data(), 1), 1);
    EXPECT_EQ(buf[0], 'x');
}

// A reader asking in chunks with a time-out gets every byte of the datagrams,
// the tail of the last one included (fewer than asked once no more come).
TEST(UdpStreamTest, ChunkedTimedReadGetsEveryByte)
{
    BoundStream bound;
    ASSERT_TRUE(bound.s->good());
    const std::string sent = "0123456789" + letters(4000, 23);
    bound.peer.sendTo(bound.port, sent.substr(0, 10));
    bound.peer.sendTo(bound.port, sent.substr(10));
    std::string got;
    char buf[16];
    size_t chunk = 5; // 5 bytes first, then 10 at a time
    for (int calls = 0; got.size() < sent.size() && calls < 1000; ++calls) {
        const int64_t r = bound.s->read(buf, chunk, 100);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
        chunk = 10;
    }
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_EQ(got, sent);
}

TEST(UdpStreamTest, BindInUse)
{
    const uint16_t port = freePort();
    testing::internal::CaptureStdout();
    UdpStream first("0.0.0.0:" + std::to_string(port), false, false);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(first.good());
    testing::internal::CaptureStdout();
    UdpStream second("0.0.0.0:" + std::to_string(port), false, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "UdpStream::bind: cannot listen on 0.0.0.0:" + std::to_string(port) + ": Address already in use\n");
    EXPECT_EQ(second.error(), "address already in use");
    EXPECT_FALSE(second.good());
}

TEST(UdpStreamTest, Texts)
{
    struct Case {
        const char* text;
        const char* err;
    };
    const Case cases[] = {
        { "9000", "UdpStream:: no correct address format. e.g) \"127.0.0.1:1234\"\n" },
        { "127.0.0.1:abc",
            "StreamDeviceName:: error in parsing port number: stoi\n    device: 127.0.0.1:abc\n"
            "opensocket::Can't resolve port : 0\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        UdpStream s(c.text, false, false);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_FALSE(s.good());
    }
}

TEST(UdpStreamTest, Readline)
{
    const uint16_t port = freePort();
    testing::internal::CaptureStdout();
    UdpStream s("0.0.0.0:" + std::to_string(port), true, false);
    testing::internal::GetCapturedStdout();
    Peer p;
    p.sendTo(port, "ab\ncd");
    ASSERT_TRUE(waitFor([&] { return s.available() > 0; }));
    char buf[256]; // room for many a missing byte: one wait each would take seconds
    EXPECT_EQ(s.readline(buf, sizeof(buf), '\n'), 3);
    EXPECT_EQ(std::string(buf, 3), "ab\n");
    // Non-blocking and silent afterwards: the bytes so far, after a short wait.
    const auto t0 = Clock::now();
    EXPECT_EQ(s.readline(buf, sizeof(buf), '\n'), 2);
    EXPECT_LT(msSince(t0), kPromptMs);
    EXPECT_EQ(std::string(buf, 2), "cd");
    // Timed: eleven empty waits of a tenth of the time-out each (2.2 s; eleven
    // of the whole time-out would take 22 s).
    const auto t1 = Clock::now();
    EXPECT_EQ(s.readline(buf, sizeof(buf), '\n', 2000), 0);
    EXPECT_GE(msSince(t1), 2000);
    EXPECT_LT(msSince(t1), kPromptMs);
}

TEST(UdpStreamTest, ReopenKeepsTheBuffer)
{
    const uint16_t port = freePort();
    testing::internal::CaptureStdout();
    UdpStream s("0.0.0.0:" + std::to_string(port), false, false);
    testing::internal::GetCapturedStdout();
    Peer p;
    p.sendTo(port, "abcdef");
    char buf[8];
    EXPECT_EQ(s.read(buf, 2), 2);
    s.close();
    EXPECT_FALSE(s.good());
    EXPECT_TRUE(s.open());
    EXPECT_TRUE(s.good());
    EXPECT_EQ(s.read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "cdef");
}

// A UDP socket bound to address:port on loopback that takes what is sent there.
class Receiver {
public:
    Receiver(const std::string& address, uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        socklen_t len = sizeof(a);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~Receiver()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool good() const { return m_fd >= 0; }
    uint16_t port() const { return m_port; }
    // The datagrams that come until there are most of them or none came
    // within waitMs of the last.
    std::vector<std::string> take(int waitMs, size_t most = SIZE_MAX) const
    {
        std::vector<std::string> got;
        pollfd p { m_fd, POLLIN, 0 };
        while (got.size() < most && ::poll(&p, 1, waitMs) > 0) {
            char buf[2048];
            const ssize_t r = ::recv(m_fd, buf, sizeof(buf), 0);
            if (r <= 0) break;
            got.emplace_back(buf, static_cast<size_t>(r));
        }
        return got;
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Receivers on two loopback addresses of this process's own, one port on
// both: where an output port named by host sends before and after its name
// moves.
struct TwoReceivers {
    TwoReceivers()
    {
        for (int i = 0; i < 20 && !good(); ++i) {
            a = std::make_unique<Receiver>(first, 0);
            if (a->good()) b = std::make_unique<Receiver>(second, a->port());
        }
    }
    bool good() const { return a && a->good() && b && b->good(); }
    const std::string base = "127.83." + std::to_string(::getpid() % 250 + 1) + ".";
    const std::string first = base + "1", second = base + "2";
    std::unique_ptr<Receiver> a, b;
};

// An output port named by host follows its name: the writes take the address
// the look-ups keep, without waiting, and move once the look-up begun behind
// the kept address (half a minute old) has the name's new address; a name
// server that stops answering holds no write, which goes on to the last
// address.
TEST(UdpStreamTest, StreamSendingToANameFollowsIt)
{
    kerlon::test::LookUpTestClock clock;
    kerlon::test::TestResolver resolver;
    TwoReceivers receivers;
    ASSERT_TRUE(receivers.good());
    const std::string &first = receivers.first, &second = receivers.second;
    const std::unique_ptr<Receiver>&a = receivers.a, &b = receivers.b;
    const std::string name = "consumer.udp.test";
    resolver.add(name, first);
    UdpStream s(name + ":" + std::to_string(a->port()), false, UdpStream::OpenWithoutWaiting {});
    ASSERT_TRUE(s.openWithin(kLongTimeoutMs));
    EXPECT_EQ(s.write("one", 3), 3);
    EXPECT_EQ(a->take(kLongTimeoutMs, 1), std::vector<std::string> { "one" });

    // The name moves: the kept address serves until a look-up behind it,
    // begun from half a minute on, has the new one; the writes see it once
    // they ask again, 5 s after they last asked.
    resolver.add(name, second);
    EXPECT_EQ(s.write("two", 3), 3);
    EXPECT_EQ(a->take(kLongTimeoutMs, 1), std::vector<std::string> { "two" });
    clock.advance(std::chrono::seconds(30));
    EXPECT_EQ(s.write("three", 5), 5);
    ASSERT_TRUE(waitFor([&] { return resolver.calls(name) == 2; })) << "no look-up behind the kept address";
    clock.advance(std::chrono::seconds(5));
    testing::internal::CaptureStdout();
    int sent = 1;
    const bool moved = waitFor([&] {
        s.write("three", 5);
        ++sent;
        return !b->take(50).empty();
    });
    const std::string said = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(moved) << "the writes did not follow the name";
    EXPECT_EQ(a->take(50).size() + 1, static_cast<size_t>(sent)) << "a datagram went to neither address";
    EXPECT_EQ(said, "UdpStream::write: consumer.udp.test is now at " + second + ", sending there\n");
    EXPECT_EQ(resolver.calls(name), 2);

    // The name server stops answering; the kept address lapses: the writes
    // neither wait for the look-up nor stop.
    resolver.hold(name);
    clock.advance(std::chrono::seconds(61));
    auto writes = std::async(std::launch::async, [&] {
        int64_t total = 0;
        for (int i = 0; i < 3; ++i)
            total += s.write("four", 4);
        return total;
    });
    const bool ended = waitFor([&] { return writes.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    if (!ended) resolver.release(name);
    EXPECT_TRUE(ended) << "a write waited for the look-up";
    EXPECT_EQ(writes.get(), 12);
    EXPECT_EQ(b->take(kLongTimeoutMs, 3), std::vector<std::string>(3, "four"));
    resolver.release(name);
}

// An output port named by host, its name at the first receiver's address,
// opened; the look-ups' clock and resolver the test's own.
class NamedOutputPort : public testing::Test {
protected:
    std::unique_ptr<UdpStream> open(const std::string& name)
    {
        resolver.add(name, receivers.first);
        auto s = std::make_unique<UdpStream>(
            name + ":" + std::to_string(receivers.a->port()), false, UdpStream::OpenWithoutWaiting {});
        return s->openWithin(kLongTimeoutMs) ? std::move(s) : nullptr;
    }
    kerlon::test::LookUpTestClock clock;
    kerlon::test::TestResolver resolver;
    TwoReceivers receivers;
};

// A look-up that never returns holds neither the writes nor the opens of an
// output port named by host: each asks the look-ups anew, and once the held
// look-up is kFreshLookUpS old a new one begins beside it and is answered.
// The writes then reach the name's new address, and a port whose first
// look-up is held opens.
TEST_F(NamedOutputPort, CallThatNeverReturnsPinsNoOutputPort)
{
    using std::chrono::seconds;
    ASSERT_TRUE(receivers.good());
    const std::string name = "pinned.udp.test";
    const auto port = open(name);
    ASSERT_TRUE(port);
    UdpStream& s = *port;

    // The name moves; the look-up begun behind the kept address (31 s old)
    // never returns; at 60 s the kept address lapses and the writes begin
    // another beside it, which never returns either.
    resolver.add(name, receivers.second);
    resolver.hold(name);
    clock.advance(seconds(31));
    EXPECT_EQ(s.write("one", 3), 3);
    ASSERT_TRUE(waitFor([&] { return resolver.waiting() == 1; }));
    clock.advance(seconds(29));
    EXPECT_EQ(s.write("two", 3), 3);
    ASSERT_TRUE(waitFor([&] { return resolver.waiting() == 2; }));
    EXPECT_EQ(receivers.a->take(kLongTimeoutMs, 2), (std::vector<std::string> { "one", "two" }));

    // Look-ups begun from now on are answered; the newest held one is
    // kFreshLookUpS old.
    resolver.answerNewCalls(name);
    clock.advance(seconds(platform::kFreshLookUpS));
    testing::internal::CaptureStdout();
    const bool moved = waitFor([&] {
        s.write("three", 5);
        return !receivers.b->take(50).empty();
    });
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(moved) << "the writes kept to the look-ups that never return";
    EXPECT_EQ(said, "UdpStream::write: " + name + " is now at " + receivers.second + ", sending there\n");

    // A port opened while the name's only call is held.
    const std::string late = "held.udp.test";
    resolver.add(late, receivers.second);
    resolver.hold(late);
    UdpStream t(late + ":" + std::to_string(receivers.b->port()), false, UdpStream::OpenWithoutWaiting {});
    EXPECT_FALSE(t.openWithin(0));
    EXPECT_TRUE(t.lookingUp());
    // The look-up is held before those begun later are answered.
    ASSERT_TRUE(waitFor([&] { return resolver.calls(late) == 1; }));
    resolver.answerNewCalls(late);
    clock.advance(seconds(platform::kFreshLookUpS));
    EXPECT_TRUE(t.openWithin(kLongTimeoutMs)) << "the open kept to the look-up that never returns: " << t.error();
    ASSERT_NE(t.own(), nullptr);
    char text[INET_ADDRSTRLEN] = {};
    EXPECT_STREQ(::inet_ntop(AF_INET, &t.own()->sin_addr, text, sizeof(text)), receivers.second.c_str());
    resolver.release(name);
    resolver.release(late);
}

// After a failed look-up of the name the writes follow, the next is begun
// 5 s later (on the look-ups' clock), not sooner, and not never; meanwhile
// the writes go on to the last address.
TEST_F(NamedOutputPort, FailedFollowIsFollowedByTheNextFiveSecondsLater)
{
    using std::chrono::seconds;
    ASSERT_TRUE(receivers.good());
    const std::string name = "failing.udp.test";
    const auto port = open(name);
    ASSERT_TRUE(port);
    UdpStream& s = *port;

    // The name is no longer known and its kept address lapses: the writes'
    // look-up fails.
    resolver.add(name, "no address");
    clock.advance(seconds(61));
    int sent = 0;
    ASSERT_TRUE(waitFor([&] {
        sent += s.write("x", 1) == 1;
        return !s.following();
    })) << "the failed look-up was not seen";
    const int calls = resolver.calls(name);
    EXPECT_GE(calls, 2);

    // The next look-up is held, so that the one the writes begin stays under way.
    resolver.add(name, receivers.second);
    resolver.hold(name);
    clock.advance(seconds(4));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s.write("y", 1), 1);
        ++sent;
    }
    EXPECT_FALSE(s.following()) << "a look-up begun within 5 s of a failed one";
    EXPECT_EQ(receivers.a->take(kLongTimeoutMs, static_cast<size_t>(sent)).size(), static_cast<size_t>(sent));

    clock.advance(seconds(1));
    EXPECT_EQ(s.write("z", 1), 1);
    EXPECT_TRUE(s.following()) << "no look-up 5 s after a failed one";
    EXPECT_TRUE(waitFor([&] { return resolver.calls(name) == calls + 1; }));
    resolver.release(name);
    testing::internal::CaptureStdout();
    const bool moved = waitFor([&] {
        s.write("w", 1);
        return !receivers.b->take(50).empty();
    });
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(moved) << "the look-up after the failed one was not followed";
}

// While the address is kept, a look-up begun behind it that fails (a name
// the name server no longer knows) is followed by the next no sooner than
// 5 s later, as when none is kept: the writes in between ask the name server
// nothing and go on to the kept address.
TEST_F(NamedOutputPort, FailedFollowBehindAKeptAddressIsFollowedFiveSecondsLater)
{
    using std::chrono::seconds;
    ASSERT_TRUE(receivers.good());
    const std::string name = "unknown.udp.test";
    const auto port = open(name);
    ASSERT_TRUE(port);
    UdpStream& s = *port;
    ASSERT_EQ(resolver.calls(name), 1);

    // The name is no longer known; the kept address is half a minute old: the
    // next write gets it and begins a look-up behind it, which fails.
    resolver.add(name, "no address");
    clock.advance(seconds(31));
    int sent = 0;
    sent += s.write("x", 1) == 1;
    ASSERT_TRUE(waitFor([&] { return resolver.calls(name) == 2 && resolver.waiting() == 0; }));
    // Writes for a second of the machine's own time after that call: asked
    // at each, the look-ups would ask the name server again once it has ended.
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < until) {
        sent += s.write("x", 1) == 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(resolver.calls(name), 2) << "the writes asked for the name within 5 s of the failed look-up";

    clock.advance(seconds(5));
    sent += s.write("x", 1) == 1;
    EXPECT_TRUE(waitFor([&] { return resolver.calls(name) == 3; })) << "no look-up 5 s after the failed one";
    EXPECT_EQ(receivers.a->take(kLongTimeoutMs, static_cast<size_t>(sent)).size(), static_cast<size_t>(sent));
}

TEST(UdpStreamDeathTest, RequestBelowBufferSize)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A target stream prints nothing, so the child needs no capture of its own
    // (a capture file made in the child would stay behind).
    EXPECT_DEATH(
        {
            UdpStream s("127.0.0.1:" + std::to_string(freePort()), true, false);
            static char big[UDP_STREAM_BUFFER_SIZE];
            s.read(big, UDP_STREAM_BUFFER_SIZE);
        },
        "Assertion failed: request<UDP_STREAM_BUFFER_SIZE");
}

} // namespace
