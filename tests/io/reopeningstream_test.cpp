// A device stream that comes back by itself, on a loopback TCP device that
// ends its connection, goes away and returns on the same port, and on peers
// that end each connection their own way. The pauses run on a clock the tests
// move on, so that a busy machine changes nothing but how long a test takes.
#include "io/reopeningstream.h"
#include "io/serialstream.h"
#include "io/tcpstream.h"
#include "io/udpstream.h"

#include "support/loopbacklistener.h"
#include "support/occurrences.h"
#include "support/pty.h"
#include "support/testresolver.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kerlon::test::occurrences;
using kerlon::test::UnansweredPort;

namespace {

using Clock = std::chrono::steady_clock;

// Every peer of these tests listens on the loopback address of this test
// process's own: a port given up and listened on again later is never taken
// meanwhile by another run of the suite.
const std::string& loopback()
{
    return kerlon::test::ownLoopbackAddress();
}

// A listener on loopback():port (0: any free port) with the given backlog,
// address in *a; -1 when it cannot be made.
int listenOn(uint16_t port, int backlog, sockaddr_in* a)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    *a = sockaddr_in {};
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, loopback().c_str(), &a->sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(a), sizeof(*a)) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A device on a loopback port that can go away (stop listening) and come
// back on the same port.
class Device {
public:
    Device() { listen(0); }
    explicit Device(uint16_t port) { listen(port); }
    ~Device() { away(); }
    uint16_t port() const { return m_port; }
    bool listen(uint16_t port)
    {
        sockaddr_in a {};
        m_fd = listenOn(port, 8, &a);
        if (m_fd < 0) return false;
        socklen_t len = sizeof(a);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        return true;
    }
    bool accept(int timeoutMs = 20000)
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
    // Waits until n bytes came in on the connection (and were left there), at
    // most timeoutMs.
    bool waitQueued(size_t n, int timeoutMs)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        int queued = 0;
        while ((::ioctl(m_peer, FIONREAD, &queued) != 0 || static_cast<size_t>(queued) < n) && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return static_cast<size_t>(queued) >= n;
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

// Reads until something comes; "" after 20 s.
std::string readSome(Stream& s)
{
    char buf[64];
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
        const int64_t n = s.read(buf, sizeof(buf), 50);
        if (n > 0) return std::string(buf, static_cast<size_t>(n));
    }
    return "";
}

// Standard output and error of the stream captured while it lives. A test
// that fails keeps its messages: they are shown when it ends.
class Captured {
public:
    Captured()
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    ~Captured()
    {
        if (m_taken) return;
        take();
        if (testing::Test::HasFailure()) std::fprintf(stderr, "%s%s", out.c_str(), err.c_str());
    }
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;
    // Ends the capture.
    void take()
    {
        m_taken = true;
        err = testing::internal::GetCapturedStderr();
        out = testing::internal::GetCapturedStdout();
    }
    std::string out, err;

private:
    bool m_taken = false;
};

// Ends the capture: the stream said it lost the device and had it back as often as given.
void expectLines(Captured& console, size_t lost, size_t back)
{
    console.take();
    EXPECT_EQ(occurrences(console.out, "[INFO] Test device lost, reopening...\n"), lost) << console.out;
    EXPECT_EQ(occurrences(console.out, "[INFO] Test device is back\n"), back) << console.out;
}

// The clock of the pauses, moved on by the test.
struct TestClock {
    Clock::time_point now = Clock::now();
    std::function<Clock::time_point()> function()
    {
        return [this] { return now; };
    }
};

// A TCP device that counts the attempts to open it.
class CountingTcp : public TcpStream {
public:
    explicit CountingTcp(
        uint16_t port, bool nonblocking = true, bool connectNow = true, const std::string& host = loopback())
        : TcpStream(host + ":" + std::to_string(port), nonblocking, connectNow)
    {
    }
    bool open() override
    {
        ++opens;
        return TcpStream::open();
    }
    // The attempt of a stream that is only written.
    Connect beginOpen() override
    {
        ++opens;
        return TcpStream::beginOpen();
    }
    int opens = 0;
};

// A stream on a counting TCP device at port with the given pauses, on clock.
struct Rig {
    Rig(uint16_t port, int firstPauseMs, int maxPauseMs, TestClock& clock,
        int maxUnreachedPauseMs = std::numeric_limits<int>::max())
    {
        auto device = std::make_unique<CountingTcp>(port);
        tcp = device.get();
        stream = std::make_unique<ReopeningStream>(
            std::move(device), "Test device", firstPauseMs, maxPauseMs, maxUnreachedPauseMs);
        stream->setClock(clock.function());
    }
    CountingTcp* tcp;
    std::unique_ptr<ReopeningStream> stream;
};

// One read or write of the stream.
using Operation = std::function<void()>;

// got, when given, receives what was read.
Operation reading(Stream& s, std::string* got = nullptr)
{
    return [&s, got] {
        char buf[64];
        const int64_t n = s.read(buf, sizeof(buf), 10);
        if (got && n > 0) got->append(buf, static_cast<size_t>(n));
    };
}

// The output port's use: a sentence written, nothing read.
Operation writing(Stream& s)
{
    return [&s] { s.write("$GPGGA,1*00\r\n", 13); };
}

// With the clock standing, operates until the stream has seen the end of the
// connection; false after 20 s.
bool untilLost(Stream& s, const Operation& op)
{
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (s.good()) {
        if (Clock::now() > end) return false;
        op();
    }
    return true;
}

// The next attempt on tcp comes pauseMs after now on the clock: none 1 ms
// before, one then.
void expectPause(int pauseMs, TestClock& clock, const CountingTcp& tcp, const Operation& op)
{
    const int before = tcp.opens;
    clock.now += std::chrono::milliseconds(pauseMs - 1);
    op();
    EXPECT_EQ(tcp.opens, before) << "an attempt before the pause of " << pauseMs << " ms ended";
    clock.now += std::chrono::milliseconds(1);
    op();
    EXPECT_EQ(tcp.opens, before + 1) << "no attempt when the pause of " << pauseMs << " ms ended";
}

void expectPause(int pauseMs, TestClock& clock, const Rig& rig, const Operation& op)
{
    expectPause(pauseMs, clock, *rig.tcp, op);
}

} // namespace

// The end of a connection is a loss, reported once; the device is opened again
// after the first pause, as often as it is lost, and its data flow again. While
// it is away the pauses double up to their limit; reads wait instead of
// spinning; writes send nothing.
TEST(ReopeningStreamTest, TcpDeviceLostAndBackAgainAndAgain)
{
    Device device;
    TestClock clock;
    Rig rig(device.port(), 20, 160, clock);
    ReopeningStream& s = *rig.stream;
    const Operation read = reading(s);
    ASSERT_TRUE(device.accept());
    Captured console;
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        device.send("data" + std::to_string(k));
        EXPECT_EQ(readSome(s), "data" + std::to_string(k));
        device.hangUp();
        ASSERT_TRUE(untilLost(s, read)); // the end is seen
        EXPECT_FALSE(s.eos()); // never shown to the reader
        EXPECT_EQ(s.write("x", 1), 0);
        expectPause(20, clock, rig, read); // the connection delivered: the first pause
        ASSERT_TRUE(device.accept());
    }
    // Away: the connection that delivered nothing and the refused reopens make
    // the pauses grow (40, 80, 160, 160 ms).
    const uint16_t port = device.port();
    device.away();
    ASSERT_TRUE(untilLost(s, read));
    for (const int pause : { 40, 80, 160, 160 })
        expectPause(pause, clock, rig, read);
    for (int k = 0; k < 2; ++k) {
        char c;
        const auto r0 = Clock::now();
        EXPECT_EQ(s.read(&c, 1, 100), 0);
        EXPECT_GE(Clock::now() - r0, std::chrono::milliseconds(40)); // waited, did not spin
    }
    ASSERT_TRUE(device.listen(port));
    expectPause(160, clock, rig, read);
    ASSERT_TRUE(device.accept());
    device.send("back");
    EXPECT_EQ(readSome(s), "back");
    expectLines(console, 4, 4);
}

namespace {

// A receiver's pauses (1 s, at most 60 s, at most 5 s after an attempt that
// made no connection) on a loopback device the stream is connected to.
class ReopeningStreamReceiverTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(device.accept()); }

    Device device;
    TestClock clock;
    Rig rig { device.port(), 1000, 60000, clock, 5000 };
    ReopeningStream& s = *rig.stream;
    const Operation read = reading(s);
};

} // namespace

// A device that is away (its connections refused) is tried at pauses that
// double only up to the limit of attempts that made no connection (1, 2, 4 s,
// then 5 s, here for 150 s however long it lasts, not up to the 60 s limit),
// and is read again at the first attempt after its return.
TEST_F(ReopeningStreamReceiverTest, DeviceAwayIsTriedAtMostTheUnreachedLimitApart)
{
    Captured console;
    device.send("before");
    EXPECT_EQ(readSome(s), "before");
    const uint16_t port = device.port();
    device.away();
    ASSERT_TRUE(untilLost(s, read));
    for (const int pause : { 1000, 2000, 4000 })
        expectPause(pause, clock, rig, read);
    for (int k = 0; k < 30; ++k) {
        SCOPED_TRACE(k);
        expectPause(5000, clock, rig, read);
    }
    ASSERT_TRUE(device.listen(port));
    expectPause(5000, clock, rig, read);
    ASSERT_TRUE(device.accept());
    device.send("after");
    EXPECT_EQ(readSome(s), "after");
    expectLines(console, 1, 1);
}

// The owner's open() while a pause after a loss runs makes no attempt and
// tells how long the pause still runs (whole milliseconds, rounded up); once
// the pause has ended it makes the attempt and tells so (0), refused here. The
// stream is away while it is lost and not closed by its owner: a reopen by the
// owner that failed leaves it trying at its reads.
TEST_F(ReopeningStreamReceiverTest, OpenDuringAPauseTellsWhatIsLeftOfIt)
{
    Captured console;
    EXPECT_FALSE(s.away());
    device.away();
    ASSERT_TRUE(untilLost(s, read)); // the first pause, 1 s, begins
    EXPECT_TRUE(s.away());
    clock.now += std::chrono::milliseconds(300);
    s.close();
    EXPECT_FALSE(s.away());
    EXPECT_FALSE(s.open());
    EXPECT_EQ(s.pauseLeftAtOpenMs(), 700);
    EXPECT_TRUE(s.away());
    clock.now += std::chrono::microseconds(699500);
    EXPECT_FALSE(s.open());
    EXPECT_EQ(s.pauseLeftAtOpenMs(), 1);
    EXPECT_EQ(rig.tcp->opens, 0);
    clock.now += std::chrono::microseconds(500);
    EXPECT_FALSE(s.open()); // the attempt, refused
    EXPECT_EQ(rig.tcp->opens, 1);
    EXPECT_EQ(s.pauseLeftAtOpenMs(), 0);
    EXPECT_TRUE(s.away());
    expectPause(2000, clock, rig, read);
    expectLines(console, 1, 0);
}

// Closed by its owner the device is left alone until opened again.
TEST(ReopeningStreamTest, ClosedByTheOwnerUntilOpened)
{
    Device device;
    TestClock clock;
    Rig rig(device.port(), 20, 160, clock);
    ReopeningStream& s = *rig.stream;
    ASSERT_TRUE(device.accept());
    Captured console;
    s.close();
    clock.now += std::chrono::seconds(10);
    char c;
    EXPECT_EQ(s.read(&c, 1, 50), 0);
    EXPECT_EQ(s.write("x", 1), 0);
    EXPECT_EQ(rig.tcp->opens, 0); // no attempt
    EXPECT_FALSE(s.good());
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(device.accept());
    device.send("z");
    EXPECT_EQ(readSome(s), "z");
    console.take();
    EXPECT_EQ(console.out, "");
}

namespace {

// How a peer ends a connection.
enum class End {
    AtOnce, // accepts and closes at once
    AfterSending, // sends its text, then closes
    Unread, // waits until its bytes came in (its system acknowledges them), closes without reading them: a reset
    AfterReading, // reads its bytes and closes in order
};

// A peer on a loopback port that ends every connection as asked for the next
// one (at once by default), and counts the connections it ended.
class Peer {
public:
    Peer()
    {
        m_thread = std::thread([this] {
            while (!m_stop) {
                if (!m_device.accept(50)) continue;
                End end;
                std::string text;
                size_t bytes;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    end = m_next;
                    text = m_text;
                    bytes = m_bytes;
                    m_next = End::AtOnce;
                }
                if (end == End::AfterSending) m_device.send(text);
                if (end == End::Unread) m_device.waitQueued(bytes, 20000);
                if (end == End::AfterReading) m_device.receive(bytes, 20000);
                m_device.hangUp();
                ++m_ended;
            }
        });
    }
    ~Peer()
    {
        m_stop = true;
        m_thread.join();
    }
    uint16_t port() const { return m_device.port(); }
    // How the next connection ends: text is what it sends, bytes what it
    // waits for (Unread) or reads (AfterReading).
    void next(End end, const std::string& text = "", size_t bytes = 1)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_next = end;
        m_text = text;
        m_bytes = bytes;
    }
    // Waits until n connections were ended; false after 20 s.
    bool ended(int n) const
    {
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (m_ended < n && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return m_ended >= n;
    }

private:
    Device m_device;
    std::mutex m_mutex;
    End m_next = End::AtOnce;
    std::string m_text;
    size_t m_bytes = 1;
    std::atomic<int> m_ended { 0 };
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

} // namespace

// A peer that accepts and closes at once is a failed attempt: the pauses
// before the attempts double (50, 100, 200, 400, 400 ms) instead of a
// lost/back pair every first pause for ever, also past the lower limit of
// attempts that made no connection (100 ms). A connection that delivered data
// makes the next pause the first one again, and they double from there.
TEST(ReopeningStreamTest, PeerThatClosesAtOnceBacksOff)
{
    Peer peer;
    TestClock clock;
    Captured console;
    Rig rig(peer.port(), 50, 400, clock, 100);
    ReopeningStream& s = *rig.stream;
    const Operation read = reading(s);
    ASSERT_TRUE(untilLost(s, read));
    for (const int pause : { 50, 100, 200, 400, 400 }) {
        SCOPED_TRACE(pause);
        expectPause(pause, clock, rig, read);
        ASSERT_TRUE(untilLost(s, read));
    }
    peer.next(End::AfterSending, "data");
    std::string got;
    const Operation collect = reading(s, &got);
    expectPause(400, clock, rig, collect);
    ASSERT_TRUE(untilLost(s, collect));
    EXPECT_EQ(got, "data");
    expectPause(50, clock, rig, read);
    ASSERT_TRUE(untilLost(s, read));
    expectPause(100, clock, rig, read);
    ASSERT_TRUE(untilLost(s, read));
    expectLines(console, 9, 8);
}

// A device that is only written (the output port): a send into a connection
// the peer has already closed succeeds locally, so written bytes count only
// once the peer acknowledged them. A peer that closes at once, or that lets
// the bytes come in but resets the connection without reading them, took no
// part: the pauses double. A peer that read what it was sent took part.
TEST(ReopeningStreamTest, WrittenBytesCountOnlyWhenThePeerTookThem)
{
    Peer peer;
    TestClock clock;
    Captured console;
    Rig rig(peer.port(), 50, 400, clock);
    ReopeningStream& s = *rig.stream;
    const Operation write = writing(s);
    int connections = 1;
    // Writes once the peer ended the connection, until the stream saw the end.
    auto lost = [&] { return peer.ended(connections) && untilLost(s, write); };
    ASSERT_TRUE(lost());
    for (const int pause : { 50, 100, 200 }) {
        SCOPED_TRACE(pause);
        expectPause(pause, clock, rig, write); // the attempt writes the sentence
        ++connections;
        ASSERT_TRUE(lost());
    }
    peer.next(End::Unread, "", 13);
    expectPause(400, clock, rig, write);
    ++connections;
    ASSERT_TRUE(lost());
    peer.next(End::AfterReading, "", 13);
    expectPause(400, clock, rig, write);
    ++connections;
    ASSERT_TRUE(lost());
    expectPause(50, clock, rig, write);
    ++connections;
    ASSERT_TRUE(lost());
    expectPause(100, clock, rig, write);
}

// An epoch's sentences go out in a burst right after a connection was made: the
// peer's system acknowledges the first before a peer that accepts and closes
// without reading has closed, and the later ones of the burst find the
// connection still standing. That is no part taken: the pauses go on doubling.
// A connection that still stands a while after its first sentence was
// acknowledged counts as taken.
TEST(ReopeningStreamTest, BurstRightAfterTheConnectionIsNoPartTaken)
{
    Peer peer;
    TestClock clock;
    Captured console;
    Rig rig(peer.port(), 50, 400, clock);
    ReopeningStream& s = *rig.stream;
    const Operation write = writing(s);
    const Operation burst = [&s] {
        for (int i = 0; i < 3; ++i)
            s.write("$GPGGA,1*00\r\n", 13);
    };
    int connections = 1;
    auto lost = [&] { return peer.ended(connections) && untilLost(s, write); };
    ASSERT_TRUE(lost());
    for (const int pause : { 50, 100, 200, 400 }) {
        SCOPED_TRACE(pause);
        peer.next(End::Unread, "", 13);
        expectPause(pause, clock, rig, burst);
        ++connections;
        ASSERT_TRUE(lost());
    }
    // A peer that keeps the connection: a sentence a second later finds it
    // standing, and the next loss starts the pauses again.
    peer.next(End::Unread, "", 26);
    expectPause(400, clock, rig, write);
    clock.now += std::chrono::seconds(1);
    write();
    ++connections;
    ASSERT_TRUE(lost());
    expectPause(50, clock, rig, write);
}

namespace {

// The output port's connect under way without an answer, begun by its one
// attempt so far: the write 7 s after the connect began gives it up, and once
// the pause after it (pauseMs) has ended, a write connects the device that
// listens on the port again (the unanswered port gone), which gets the sentence.
void expectGivenUpThenConnected(ReopeningStream& s, TestClock& clock, const CountingTcp& counted,
    std::unique_ptr<UnansweredPort>& unanswered, int pauseMs)
{
    const Operation write = writing(s);
    const uint16_t port = unanswered->port();
    clock.now += std::chrono::milliseconds(6999);
    write();
    EXPECT_EQ(counted.opens, 1) << "the connect under way is looked at, not begun again";
    EXPECT_FALSE(s.good());
    clock.now += std::chrono::milliseconds(1);
    write(); // 7 s without an answer: given up, the pause begins
    unanswered.reset();
    Device device(port);
    clock.now += std::chrono::milliseconds(pauseMs - 1);
    write();
    EXPECT_EQ(counted.opens, 1) << "an attempt before the pause after the unanswered one ended";
    clock.now += std::chrono::milliseconds(1);
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!s.good() && Clock::now() < end)
        write();
    EXPECT_EQ(counted.opens, 2);
    ASSERT_TRUE(device.accept());
    EXPECT_EQ(device.receive(13, 20000), "$GPGGA,1*00\r\n"); // written by the write that connected
}

} // namespace

// An output port over TCP (a device that is only written, opened blocking)
// whose peer stops answering after the connection ended: the write that makes
// the attempt waits for no connect, the writes after it look whether the
// connect was made and wait no more than it, and the attempt is given up after
// 7 s without an answer; a peer that answers again is connected at the next
// attempt and gets the sentences.
TEST(ReopeningStreamTest, OutputPeerThatDoesNotAnswerHoldsNoWriter)
{
    auto device = std::make_unique<Device>();
    const uint16_t port = device->port();
    TestClock clock;
    Captured console;
    auto tcp = std::make_unique<CountingTcp>(port, false);
    CountingTcp* counted = tcp.get();
    ReopeningStream s(std::move(tcp), "Test device", 50, 400);
    s.setClock(clock.function());
    ASSERT_TRUE(device->accept());
    device->away();
    auto unanswered = std::make_unique<UnansweredPort>(port, loopback());
    ASSERT_TRUE(unanswered->good());
    const Operation write = writing(s);
    ASSERT_TRUE(untilLost(s, write));

    clock.now += std::chrono::milliseconds(50);
    auto attempt = std::async(std::launch::async, write);
    const bool returned
        = kerlon::test::waitFor([&] { return attempt.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    if (!returned) unanswered->gone(); // the connect is refused now: the write can end
    attempt.wait();
    ASSERT_TRUE(returned) << "a write waited for a connect that got no answer";
    EXPECT_EQ(counted->opens, 1);
    device.reset();
    expectGivenUpThenConnected(s, clock, *counted, unanswered, 100); // the pause after 50 ms doubled
    expectLines(console, 1, 1);
}

// An output port over TCP whose first connect, begun at start-up, has had no
// answer yet: the writes look at it without waiting and give it up 7 s after
// it was handed over; the attempt after the first pause connects, announced as
// "connected" (it was never there), and the sentences go out.
TEST(ReopeningStreamTest, FirstConnectUnderWayIsLeftToTheWrites)
{
    auto unanswered = std::make_unique<UnansweredPort>(0, loopback());
    ASSERT_TRUE(unanswered->good());
    const uint16_t port = unanswered->port();
    TestClock clock;
    Captured console;
    auto tcp = std::make_unique<CountingTcp>(port, false, false);
    CountingTcp* counted = tcp.get();
    ASSERT_EQ(tcp->beginOpen(), TcpStream::Connect::InProgress);
    ReopeningStream s(std::move(tcp), "Test device", 50, 400);
    s.setClock(clock.function());
    s.connectUnderWay();
    writing(s)(); // looks at the connect, waits for nothing
    expectGivenUpThenConnected(s, clock, *counted, unanswered, 50); // the first pause
    console.take();
    EXPECT_EQ(occurrences(console.out, "[INFO] Test device connected\n"), 1u) << console.out;
    EXPECT_EQ(console.out.find("is back"), std::string::npos) << console.out;
    EXPECT_EQ(console.out.find("lost"), std::string::npos) << console.out;
}

// An output port over TCP whose first connect failed at once for want of a
// route (a multicast address, which no TCP connect reaches, as a network that
// is not up yet): the writes try it again at pauses that double only up to
// the limit of attempts that made no connection (the output port's: 1, 2, 4
// s, then 5 s for as long as it cannot be reached), and say nothing meanwhile.
TEST(ReopeningStreamTest, OutputPortWithoutARouteIsTriedAtMostTheUnreachedLimitApart)
{
    TestClock clock;
    Captured console;
    auto tcp = std::make_unique<CountingTcp>(5000, false, false, "224.0.0.1");
    CountingTcp* counted = tcp.get();
    ASSERT_EQ(tcp->beginOpen(), TcpStream::Connect::Failed);
    EXPECT_EQ(tcp->error(), "network is unreachable");
    ReopeningStream s(std::move(tcp), "Test device", 1000, 60000, 5000);
    s.setClock(clock.function());
    s.connectUnderWay();
    const Operation write = writing(s);
    write(); // the failed connect is given up: the first pause begins
    for (const int pause : { 1000, 2000, 4000 })
        expectPause(pause, clock, *counted, write);
    for (int k = 0; k < 30; ++k) {
        SCOPED_TRACE(k);
        expectPause(5000, clock, *counted, write);
    }
    EXPECT_EQ(counted->error(), "network is unreachable");
    EXPECT_FALSE(s.good());
    console.take();
    EXPECT_EQ(console.out, "");
}

// An output port named by a host name whose peer went away while the name
// server does not answer: the write that makes the attempt begins the look-up
// and waits for it no more than for a connect, the writes after it look at it
// without waiting, and the attempt is given up 7 s after it began, with the
// look-up's line; the next attempt waits on the same look-up (one process),
// and once the name server answers the peer that listens again is connected
// and gets the sentences.
TEST(ReopeningStreamTest, OutputPeerWhoseNameIsNotAnsweredHoldsNoWriter)
{
    kerlon::test::LookUpTestClock lookUpClock;
    kerlon::test::TestResolver resolver;
    const std::string host = "consumer.reopening.test";
    resolver.add(host, loopback());
    auto device = std::make_unique<Device>();
    const uint16_t port = device->port();
    TestClock clock;
    Captured console;
    auto tcp = std::make_unique<CountingTcp>(port, false, true, host);
    CountingTcp* counted = tcp.get();
    ReopeningStream s(std::move(tcp), "Test device", 50, 400, 100);
    s.setClock(clock.function());
    ASSERT_TRUE(device->accept());
    const int lookUps = resolver.calls(host); // the first connect's
    lookUpClock.advance(std::chrono::seconds(platform::kKeptAnswerS)); // its answer is no longer kept
    resolver.hold(host);
    device.reset();
    const Operation write = writing(s);
    ASSERT_TRUE(untilLost(s, write));

    clock.now += std::chrono::milliseconds(50);
    auto attempt = std::async(std::launch::async, [&] {
        const auto t0 = Clock::now();
        for (int i = 0; i < 5; ++i) write(); // the attempt, then writes that look at it
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    });
    const bool returned
        = kerlon::test::waitFor([&] { return attempt.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    if (!returned) resolver.release(host); // the look-up ends: the writes can end
    const double writesMs = attempt.get();
    ASSERT_TRUE(returned) << "a write waited for a look-up that got no answer";
    EXPECT_LT(writesMs, kerlon::test::kNoWaitMs) << "the writes waited for the look-up";
    EXPECT_EQ(counted->opens, 1);
    // The attempt's look-up asks the resolver in a process of its own, which
    // may not have run yet.
    ASSERT_TRUE(kerlon::test::waitFor([&] { return resolver.waiting() > 0; }));
    EXPECT_EQ(resolver.calls(host), lookUps + 1);

    clock.now += std::chrono::milliseconds(6999);
    write();
    EXPECT_EQ(counted->opens, 1) << "the look-up under way is looked at, not begun again";
    clock.now += std::chrono::milliseconds(1);
    write(); // 7 s without an answer: given up, the pause begins
    EXPECT_FALSE(s.good());
    Device back(port);
    clock.now += std::chrono::milliseconds(100); // the pause after 50 ms doubled
    write();
    EXPECT_EQ(counted->opens, 2);
    ASSERT_TRUE(kerlon::test::waitFor([&] { return resolver.waiting() > 0; }));
    resolver.release(host);
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!s.good() && Clock::now() < end)
        write();
    EXPECT_EQ(counted->opens, 2);
    EXPECT_EQ(resolver.calls(host), lookUps + 1) << "a second process for a name whose look-up is under way";
    ASSERT_TRUE(back.accept());
    EXPECT_EQ(back.receive(13, 20000), "$GPGGA,1*00\r\n"); // written by the write that connected
    console.take();
    const std::string lookUpLine = "opensocket::Server name lookup failed for " + host + ": no answer within 7 s\n";
    EXPECT_EQ(occurrences(console.err, lookUpLine), 1u) << console.err;
    EXPECT_EQ(occurrences(console.out, "[INFO] Test device is back\n"), 1u) << console.out;
}

// A UDP output port whose look-up is under way at its attempt (a name server
// slower than the attempt, which waits for nothing) is looked at by the
// writes after the attempt (no new look-up while it is fresh): the first
// write after the answer makes the socket and sends, before the pause after a
// failed attempt (here 5 s, the clock standing) would have ended.
TEST(ReopeningStreamTest, UdpOutputPortLookUpUnderWayIsLookedAtByTheWrites)
{
    kerlon::test::LookUpTestClock lookUpClock; // the look-up stays fresh
    kerlon::test::TestResolver resolver;
    kerlon::test::LoopbackListener consumer(kerlon::test::LoopbackListener::Kind::Udp, 0);
    ASSERT_TRUE(consumer.good());
    const std::string host = "slow.reopening.test";
    resolver.add(host, "127.0.0.1");
    resolver.hold(host);
    TestClock clock;
    Captured console;
    ReopeningStream s(std::make_unique<UdpStream>(host + ":" + std::to_string(consumer.port()), false,
                          UdpStream::OpenWithoutWaiting {}),
        "Test device", 5000, 60000, 5000);
    s.setClock(clock.function());
    s.connectUnderWay(); // as start-up leaves a port not looked up yet
    const Operation write = writing(s);
    write(); // the attempt: its look-up is under way
    ASSERT_TRUE(kerlon::test::waitFor([&] { return resolver.waiting() == 1; }));
    write();
    EXPECT_FALSE(s.good());
    resolver.release(host);
    EXPECT_TRUE(kerlon::test::waitFor([&] {
        write();
        return s.good();
    })) << "the writes did not look at the look-up under way";
    EXPECT_EQ(consumer.receive(20000), "$GPGGA,1*00\r\n");
    EXPECT_EQ(resolver.calls(host), 1) << "the writes began look-ups of their own";
    console.take();
    EXPECT_EQ(occurrences(console.out, "[INFO] Test device connected\n"), 1u) << console.out;
}

// The owner's restart (close and open, as the supervision restarts a silent
// receiver) neither cuts a pause short nor starts the pauses again: while one
// runs, open() makes no attempt; after it, the restarted connection counts
// like any other. A receiver's configuration (two commands written in a row by
// the comeback handler) is no part taken when the peer closes at once, nor
// when its system acknowledged the commands but it reset the connection
// without reading them; a peer that read them and closed in order took part.
// The pauses grow past the limit of attempts that made no connection (100 ms).
TEST(ReopeningStreamTest, RestartByTheOwnerKeepsThePause)
{
    Peer peer;
    TestClock clock;
    Captured console;
    Rig rig(peer.port(), 50, 3200, clock, 100);
    ReopeningStream& s = *rig.stream;
    const std::string command = "LOG RANGEB ONTIME 1\r\n";
    s.onComeback([&s, &command] {
        s.write(command.data(), command.size());
        s.write(command.data(), command.size());
    });
    const Operation read = reading(s);
    ASSERT_TRUE(untilLost(s, read));
    for (const int pause : { 50, 100 }) {
        expectPause(pause, clock, rig, read);
        ASSERT_TRUE(untilLost(s, read));
    }
    // 200 ms to go.
    clock.now += std::chrono::milliseconds(10);
    s.close();
    EXPECT_FALSE(s.open());
    EXPECT_EQ(rig.tcp->opens, 2);
    expectPause(190, clock, rig, read);
    ASSERT_TRUE(untilLost(s, read));
    // 400 ms to go; the restart after them connects at once.
    clock.now += std::chrono::milliseconds(400);
    s.close();
    EXPECT_TRUE(s.open());
    EXPECT_EQ(rig.tcp->opens, 4);
    ASSERT_TRUE(untilLost(s, read));
    expectPause(800, clock, rig, read);
    ASSERT_TRUE(untilLost(s, read));
    peer.next(End::Unread, "", 2 * command.size());
    expectPause(1600, clock, rig, read);
    ASSERT_TRUE(untilLost(s, read));
    peer.next(End::AfterReading, "", 2 * command.size());
    expectPause(3200, clock, rig, read);
    ASSERT_TRUE(untilLost(s, read));
    expectPause(50, clock, rig, read);
}

// The comeback handler runs once per reopen that succeeded, on the thread that
// reopened, without the lock: it may write to the stream (a receiver's
// configuration).
TEST(ReopeningStreamTest, ComebackHandlerMayWrite)
{
    Device device;
    ReopeningStream s(std::make_unique<TcpStream>(loopback() + ":" + std::to_string(device.port()), true), "Test device",
        20, 160);
    ASSERT_TRUE(device.accept());
    int comebacks = 0;
    s.onComeback([&] {
        ++comebacks;
        EXPECT_EQ(s.write("configure", 9), 9);
    });
    Captured console;
    device.send("a");
    EXPECT_EQ(readSome(s), "a");
    EXPECT_EQ(comebacks, 0);
    device.hangUp();
    char c;
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (comebacks == 0 && Clock::now() < end) {
        s.read(&c, 1, 10);
        device.accept(10);
    }
    EXPECT_EQ(comebacks, 1);
    EXPECT_EQ(device.receive(9, 20000), "configure");
    // open() by the owner is a reopen too.
    s.close();
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(device.accept());
    EXPECT_EQ(comebacks, 2);
    EXPECT_EQ(device.receive(9, 20000), "configure");
}

// A loss that the comeback handler's own writes see (a peer that accepts and
// closes at once) is said after the handler's own line on how the comeback
// went, not before it, where it would read as part of the next loss. So is a
// return while the handler runs (its writes connect again once the pause
// ended): the handler then runs once more after it, not inside it. No line
// is lost.
TEST(ReopeningStreamTest, LinesSeenByTheComebackHandlerFollowItsOwn)
{
    Peer peer;
    TestClock clock;
    Captured console;
    Rig rig(peer.port(), 50, 400, clock);
    ReopeningStream& s = *rig.stream;
    int runs = 0;
    s.onComeback([&] {
        const int run = ++runs;
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (!s.away() && Clock::now() < end) {
            s.write("x", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The first time, the pause ends and the writes connect again.
        while (run == 1 && runs == 1 && s.away() && Clock::now() < end) {
            clock.now += std::chrono::seconds(1);
            s.write("x", 1);
        }
        std::cout << "[INFO] handler " << run << std::endl;
    });
    const Operation read = reading(s);
    ASSERT_TRUE(untilLost(s, read));
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (runs < 2 && Clock::now() < end) {
        clock.now += std::chrono::seconds(1);
        read();
    }
    console.take();
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(s.away());
    EXPECT_EQ(console.out,
        "[INFO] Test device lost, reopening...\n"
        "[INFO] Test device is back\n"
        "[INFO] handler 1\n"
        "[INFO] Test device lost, reopening...\n"
        "[INFO] Test device is back\n"
        "[INFO] handler 2\n"
        "[INFO] Test device lost, reopening...\n");
}

namespace {

// A device that takes what its room allows (none at all when it has none) and
// keeps every wait it was given: the stall's waits are seen without a clock.
class Sink : public Stream {
public:
    bool open() override
    {
        ++opens;
        ended = false;
        return true;
    }
    void close() override { }
    bool good() override { return true; }
    int64_t available() override { return 0; }
    int possible() override { return 64; }
    int64_t size() override { return 0; }
    int64_t write(const char* data, size_t n) override { return write(data, n, kDeviceWriteWaitMs); }
    int64_t write(const char* data, size_t n, int timeout_ms) override
    {
        waits.push_back(timeout_ms);
        if (ended) return 0;
        const size_t k = std::min(n, room);
        room -= k;
        taken.append(data, k);
        return static_cast<int64_t>(k);
    }
    int64_t read(char*, size_t) override { return 0; }
    int64_t read(char*, size_t, int) override { return 0; }
    int64_t readline(char*, size_t, char) override { return 0; }
    void clear() override { }
    bool eos() override { return ended; }
    bool live() override { return true; }
    void flush() override { }

    size_t room = 1 << 20; // bytes it takes from now on
    bool ended = false; // the device failed (an unplugged port): writes take nothing
    std::string taken; // everything it took, in order
    std::vector<int> waits; // the wait of every write, ms
    int opens = 0;
};

// Sentence k (0 to 99), 14 bytes.
std::string sentence(int k)
{
    char text[16];
    std::snprintf(text, sizeof(text), "$GPGGA,%02d*00\r\n", k);
    return text;
}

} // namespace

// A device that is there but takes no data: the first write that it does not
// take in time stalls it, and from then on writes make an attempt without any
// wait. The rest of a write it took in part goes first once it takes data
// again, so the far end gets whole sentences only; the writes in between are
// dropped whole and counted, with one line when the dropping starts and one
// when the device takes data again. Then the writes wait again.
TEST(ReopeningStreamTest, DeviceThatTakesNoDataIsWrittenWithoutWaitingAndDropsWholeWrites)
{
    auto owned = std::make_unique<Sink>();
    Sink& device = *owned;
    ReopeningStream s(std::move(owned), "Test device");
    Captured console;
    auto write = [&](int k) { return s.write(sentence(k).data(), sentence(k).size()); };

    EXPECT_EQ(write(1), 14);
    device.room = 5; // five bytes of sentence 2 fit
    EXPECT_EQ(write(2), 5) << "taken in part: its rest goes next";
    for (int k = 3; k <= 5; ++k)
        EXPECT_EQ(write(k), 0) << k;
    EXPECT_EQ(device.waits, (std::vector<int> { kDeviceWriteWaitMs, kDeviceWriteWaitMs, 0, 0, 0 }));
    EXPECT_EQ(device.taken, sentence(1) + sentence(2).substr(0, 5));

    device.room = 4; // part of the rest: still stalled
    EXPECT_EQ(write(6), 0);
    device.room = 1 << 20;
    EXPECT_EQ(write(7), 14);
    EXPECT_EQ(write(8), 14);
    EXPECT_EQ(device.taken, sentence(1) + sentence(2) + sentence(7) + sentence(8));
    // Rest and sentence 7 without waiting; sentence 8 waits again.
    EXPECT_EQ(device.waits,
        (std::vector<int> { kDeviceWriteWaitMs, kDeviceWriteWaitMs, 0, 0, 0, 0, 0, 0, kDeviceWriteWaitMs }));

    // A stall without a drop says nothing.
    device.room = 3;
    EXPECT_EQ(write(9), 3);
    device.room = 1 << 20;
    EXPECT_EQ(write(10), 14);
    EXPECT_EQ(device.taken, sentence(1) + sentence(2) + sentence(7) + sentence(8) + sentence(9) + sentence(10));

    console.take();
    EXPECT_EQ(console.out,
        "[INFO] Test device takes no data, dropping what is written to it\n"
        "[INFO] Test device takes data again, 56 bytes in 4 writes dropped\n");
}

// A device that fails while the rest of a write waits (an unplugged port) is
// lost, not stalled: the loss lines, no stall line, and the rest is forgotten
// with the connection it began on. The far end of a port that is not a TCP
// connection still holds the cut front: the device back takes a line end
// first, then whole sentences.
TEST(ReopeningStreamTest, LossForgetsTheRestOfAWrite)
{
    auto owned = std::make_unique<Sink>();
    Sink& device = *owned;
    TestClock clock;
    ReopeningStream s(std::move(owned), "Test device", 20, 160);
    s.setClock(clock.function());
    Captured console;
    device.room = 5;
    EXPECT_EQ(s.write(sentence(1).data(), 14), 5);
    device.ended = true;
    EXPECT_EQ(s.write(sentence(2).data(), 14), 0);
    clock.now += std::chrono::milliseconds(20);
    device.room = 1 << 20;
    EXPECT_EQ(s.write(sentence(3).data(), 14), 14);
    EXPECT_EQ(device.opens, 1);
    EXPECT_EQ(device.taken, sentence(1).substr(0, 5) + "\r\n" + sentence(3));
    expectLines(console, 1, 1);
    EXPECT_EQ(occurrences(console.out, "takes no data"), 0u) << console.out;
}

namespace {

// Numbered sentence k of 61 bytes.
std::string longSentence(int k)
{
    char text[80];
    std::snprintf(text, sizeof(text), "$GPGGA,%06d,3723.2475,N,12158.3416,W,1,07,1.0,9.0,M,,M,,*00\r\n", k);
    return text;
}

// Writes numbered sentences from *k on until one is taken in part (its rest
// kept), reading a little of the far end, through readSome, whenever a
// sentence is dropped whole; what the device took, in order. Empty when no
// write was cut within 100000 sentences.
std::string writeUntilCut(ReopeningStream& s, int* k, const std::function<void()>& readSome)
{
    std::string taken;
    for (; *k < 100000; ++*k) {
        const std::string text = longSentence(*k);
        const int64_t r = s.write(text.data(), text.size());
        if (r > 0) taken.append(text, 0, static_cast<size_t>(r));
        if (r > 0 && r < static_cast<int64_t>(text.size())) {
            ++*k;
            return taken;
        }
        if (r == 0) readSome();
    }
    return "";
}

// A pseudo-terminal reached through a link, so that a new one can stand in
// for the same port ("plugged back").
struct PluggedPty {
    PluggedPty()
        : link("/tmp/kerlon_reopening_pty_" + std::to_string(::getpid()))
    {
        plug();
    }
    ~PluggedPty() { ::unlink(link.c_str()); }
    void plug()
    {
        pty = std::make_unique<kerlon::test::Pty>();
        ::fcntl(pty->master, F_SETFL, ::fcntl(pty->master, F_GETFL) | O_NONBLOCK);
        ::unlink(link.c_str());
        EXPECT_EQ(::symlink(pty->name.c_str(), link.c_str()), 0);
    }
    // Reads what is there (at most n bytes) at the controlling side, without waiting.
    std::string readNow(size_t n)
    {
        std::string got(n, '\0');
        const ssize_t r = ::read(pty->master, &got[0], n);
        got.resize(r > 0 ? static_cast<size_t>(r) : 0);
        return got;
    }
    std::string link;
    std::unique_ptr<kerlon::test::Pty> pty;
};

} // namespace

// A serial port (a pseudo-terminal) lost while the rest of a cut sentence
// waits: the rest is forgotten and never reaches the port plugged back, whose
// first bytes are a line end, so that the cut front the reader holds ends as
// a line of its own and the next sentence arrives whole on a line of its own.
TEST(ReopeningStreamTest, SerialPortPluggedBackBeginsWithALineEnd)
{
    PluggedPty port;
    ASSERT_FALSE(port.pty->name.empty());
    TestClock clock;
    ReopeningStream s(std::make_unique<Serial>(port.link, false), "Test device", 20, 160);
    s.setClock(clock.function());
    Captured console;
    int k = 0;
    const std::string taken = writeUntilCut(s, &k, [&] { port.readNow(8); });
    ASSERT_FALSE(taken.empty()) << "no sentence was cut";
    ASSERT_NE(taken.back(), '\n');

    port.pty->closeMaster(); // unplugged
    ASSERT_TRUE(untilLost(s, [&] { s.write("x", 1); }));
    port.plug();
    clock.now += std::chrono::milliseconds(200);
    const std::string next = longSentence(k);
    EXPECT_EQ(s.write(next.data(), next.size()), static_cast<int64_t>(next.size()));
    EXPECT_EQ(port.pty->receive(next.size() + 2), "\r\n" + next);
    EXPECT_EQ(port.pty->receive(1, 300), "");
    expectLines(console, 1, 1);
}

// A TCP connection lost while the rest of a cut sentence waits: the new
// connection (a new reader, holding no cut front) gets whole sentences from
// its first byte on, neither the rest nor a line end.
TEST(ReopeningStreamTest, NewTcpConnectionGetsNoRestOfTheOneLost)
{
    Device device;
    TestClock clock;
    Rig rig(device.port(), 20, 160, clock);
    ReopeningStream& s = *rig.stream;
    ASSERT_TRUE(device.accept());
    Captured console;
    int k = 0;
    ASSERT_FALSE(writeUntilCut(s, &k, [] {}).empty()) << "no sentence was cut";
    device.hangUp();
    ASSERT_TRUE(untilLost(s, [&] { s.write("x", 1); }));
    clock.now += std::chrono::milliseconds(200);
    const std::string next = longSentence(k);
    EXPECT_EQ(s.write(next.data(), next.size()), static_cast<int64_t>(next.size()));
    ASSERT_TRUE(device.accept());
    EXPECT_EQ(device.receive(next.size(), 20000), next);
    expectLines(console, 1, 1);
}

// The end of the run (the stream's end) while the rest of a cut sentence
// waits and the far end reads again: the rest goes, so that the far end has
// every sentence whole and its stream ends with a line end.
TEST(ReopeningStreamTest, RestGoesAtTheEnd)
{
    PluggedPty port;
    ASSERT_FALSE(port.pty->name.empty());
    std::string far; // what the far end read
    int k = 0;
    std::string taken;
    {
        auto s = std::make_unique<ReopeningStream>(std::make_unique<Serial>(port.link, false), "Test device");
        Captured console;
        taken = writeUntilCut(*s, &k, [&] { far += port.readNow(8); });
        ASSERT_FALSE(taken.empty()) << "no sentence was cut";
        // The far end reads everything from now on, until the cut sentence
        // came whole (at most 30 s).
        const std::string cut = longSentence(k - 1);
        std::thread reader([&] {
            const auto end = Clock::now() + std::chrono::seconds(30);
            while (far.find(cut) == std::string::npos && Clock::now() < end) {
                far += port.readNow(4096);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        s.reset();
        reader.join();
        console.take();
        EXPECT_EQ(console.out.find("still takes no data"), std::string::npos) << console.out;
    }
    far += port.readNow(1 << 16);
    ASSERT_FALSE(far.empty());
    EXPECT_EQ(far.back(), '\n');
    EXPECT_EQ(far.substr(far.size() - longSentence(k - 1).size()), longSentence(k - 1));
    // Every line whole: sentence after sentence, none dropped after the first dropped one.
    std::istringstream lines(far);
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.size() + 1, longSentence(0).size()) << line;
}
