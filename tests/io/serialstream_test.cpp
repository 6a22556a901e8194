// Serial port stream against real pseudo-terminal pairs: the stream opens the
// terminal side by name, the test talks through the controlling side.
#include "io/serialstream.h"

#include "support/command.h"
#include "support/linepieces.h"
#include "support/pty.h"
#include "support/sinkfill.h"
#include "support/tempdir.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = kerlon::test::PtyClock;
using kerlon::test::commandOutput;
using kerlon::test::msSince;
using kerlon::test::Pty;
using kerlon::test::waitFor;

// The upper bound of a call that must end by itself after a read time-out or
// two (100 ms each): room for a busy machine, and far less than a wait without
// end or one time-out for each of a large buffer's missing bytes.
constexpr double kPromptMs = 15000;

// Bytes waiting in the input queue of the pair's terminal side.
long queued(const Pty& pty)
{
    int n = 0;
    return ::ioctl(pty.slave, FIONREAD, &n) == 0 ? n : -1;
}

// The settings words that stty reports for the terminal ("cs7", "-parenb", "speed 9600").
std::set<std::string> sttySettings(const std::string& tty)
{
    const std::string out = commandOutput("stty -F " + tty + " -a 2>&1");
    std::set<std::string> words;
    std::string token;
    std::istringstream in(out);
    while (in >> token) {
        if (!token.empty() && token.back() == ';') token.pop_back();
        words.insert(token);
    }
    const auto pos = out.find("speed ");
    if (pos != std::string::npos) {
        std::istringstream sp(out.substr(pos + 6));
        std::string rate;
        sp >> rate;
        words.insert("speed " + rate);
    }
    return words;
}

// The output rate the kernel holds for the terminal, read with TCGETS2 by Python
// (stty of this C library shows rates without a termios constant as 0).
long kernelRate(const std::string& tty)
{
    const std::string script = "import fcntl,os,struct,sys\n"
                               "fd=os.open(sys.argv[1],os.O_RDONLY|os.O_NOCTTY|os.O_NONBLOCK)\n"
                               "b=bytearray(44)\n"
                               "fcntl.ioctl(fd,0x802C542A,b)\n"
                               "print(struct.unpack_from('II',b,36)[1])\n";
    const std::string out = commandOutput("/usr/bin/python3 -c \"" + script + "\" " + tty);
    return std::strtol(out.c_str(), nullptr, 10);
}

// A pseudo-terminal keeps the rate, stop bits, handshake and mode flags it is given
// but always reports 8 data bits without parity (the kernel's pty driver forces
// cs8 -parenb); data bits and parity are checked on the parsed settings, and the
// odd/even choice through parodd, which the driver keeps.
TEST(SerialTest, SettingsReadBackFromTheTerminal)
{
    struct Case {
        const char* suffix;
        long speed;
        int databits, parity, stopbits;
        bool handshake;
        std::vector<std::string> words;
    };
    const std::vector<std::string> raw
        = { "-icrnl", "-ixon", "-ixoff", "-opost", "-echo", "-icanon", "-isig", "clocal", "cread" };
    const Case cases[] = {
        { "", 115200, 8, 0, 1, false, { "-parodd", "-cstopb", "-crtscts" } },
        { ":115200:8:N:1", 115200, 8, 0, 1, false, { "-parodd", "-cstopb", "-crtscts" } },
        { ":9600:7:o:2", 9600, 7, 1, 2, false, { "parodd", "cstopb", "-crtscts" } },
        { ":9600", 9600, 8, 0, 1, false, { "-cstopb", "-crtscts" } },
        { ":4800", 115200, 8, 0, 1, false, {} }, // not an accepted rate
        { ":19200:8:E:1:rts", 19200, 8, 2, 1, true, { "-parodd", "-cstopb", "crtscts" } },
        { ":9600:8:N:2:rts", 9600, 8, 0, 2, true, { "-parodd", "cstopb", "crtscts" } },
        { ":9600:8:N:1:RTS", 9600, 8, 0, 1, false, { "-crtscts" } }, // the word is compared exactly
        { ":57600:6:x:1", 57600, 6, 0, 1, false, { "-parodd" } }, // unknown parity letter: none
        { ":38400:5", 38400, 5, 0, 1, false, {} },
    };
    for (const auto& c : cases) {
        Pty pty;
        ASSERT_FALSE(pty.name.empty());
        const std::string text = pty.name + c.suffix;
        SCOPED_TRACE(text);
        Serial s(text, true);
        ASSERT_TRUE(s.good());
        EXPECT_EQ(s.port(), pty.name);
        EXPECT_EQ(s.databits(), c.databits);
        EXPECT_EQ(s.parity(), c.parity);
        EXPECT_EQ(s.stopbits(), c.stopbits);
        EXPECT_EQ(s.handshake(), c.handshake);
        const auto words = sttySettings(pty.name);
        EXPECT_TRUE(words.count("speed " + std::to_string(c.speed))) << "speed " << c.speed;
        for (const auto& w : c.words)
            EXPECT_TRUE(words.count(w)) << w;
        for (const auto& w : raw)
            EXPECT_TRUE(words.count(w)) << w;
    }
}

TEST(SerialTest, RatesWithoutTermiosConstant)
{
    for (int rate : { 14400, 128000, 256000 }) {
        Pty pty;
        const std::string text = pty.name + ":" + std::to_string(rate) + ":8:N:1";
        SCOPED_TRACE(text);
        Serial s(text, true);
        ASSERT_TRUE(s.good());
        EXPECT_EQ(kernelRate(pty.name), rate);
        EXPECT_TRUE(sttySettings(pty.name).count("cs8"));
    }
}

TEST(SerialTest, SettingsLinuxCannotDoFailTheOpen)
{
    for (const char* suffix : { ":9600:8:N:15", ":9600:9:N:1", ":9600:4" }) {
        Pty pty;
        SCOPED_TRACE(suffix);
        testing::internal::CaptureStderr();
        Serial s(pty.name + suffix, true);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "SetCommState error\n");
        EXPECT_FALSE(s.good());
    }
}

TEST(SerialTest, MissingPortAndNonTerminal)
{
    testing::internal::CaptureStderr();
    Serial missing("ttyKERLON_NO_SUCH_PORT", true);
    // The system's reason follows the port's name.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "CreateFile error: /dev/ttyKERLON_NO_SUCH_PORT: No such file or directory\n");
    EXPECT_FALSE(missing.good());
    EXPECT_EQ(missing.port(), "/dev/ttyKERLON_NO_SUCH_PORT");
    EXPECT_EQ(missing.error(), "No such file or directory"); // for the opener's line
    EXPECT_FALSE(missing.open());

    // A device or a file that is not a terminal has no line settings: refused
    // without message, the reason kept for the opener's line.
    kerlon::test::TempDir dir("serial");
    for (const std::string& path : { std::string("/dev/null"), dir.write("plain", "a file\n") }) {
        SCOPED_TRACE(path);
        testing::internal::CaptureStderr();
        Serial notTty(path, true);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(notTty.good());
        EXPECT_EQ(notTty.error(), "not a serial port");
    }

    testing::internal::CaptureStderr();
    EXPECT_FALSE(missing.timeout(100));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SetCommTimeouts\n");
}

TEST(SerialTest, AllByteValuesPassUnchanged)
{
    Pty pty;
    Serial s(pty.name, false);
    ASSERT_TRUE(s.good());
    ASSERT_TRUE(s.timeout(500));
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));

    // Device to stream.
    pty.send(all);
    std::string got;
    char buf[300];
    const auto t0 = Clock::now();
    while (got.size() < all.size() && msSince(t0) < 3000) {
        const int64_t n = s.read(buf, sizeof(buf));
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, all);

    // Stream to device.
    EXPECT_EQ(s.write(all.data(), all.size()), 256);
    EXPECT_EQ(pty.receive(256), all);
    EXPECT_EQ(s.print("$CMD", "\r\n"), 6);
    EXPECT_EQ(pty.receive(6), "$CMD\r\n");
}

TEST(SerialTest, ReadTimeOuts)
{
    Pty pty;
    Serial s(pty.name, true);
    ASSERT_TRUE(s.good());
    char c = 0;

    // Non-blocking: an empty queue answers at once, with nothing; a read that
    // waited would get the byte sent once it has been waited for 20 s.
    std::atomic<bool> answered { false };
    std::thread watch([&] {
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (!answered && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!answered) pty.send("L");
    });
    EXPECT_EQ(s.read(&c, 1), 0);
    answered = true;
    watch.join();

    // timeout(300): empty after about 300 ms of silence; the port's time-out
    // governs, not the timed read's argument.
    ASSERT_TRUE(s.timeout(300));
    auto t0 = Clock::now();
    EXPECT_EQ(s.read(&c, 1, 60000), 0);
    const double waited = msSince(t0);
    EXPECT_GE(waited, 290);
    EXPECT_LT(waited, 30000);

    // Queued bytes come at once, fewer than asked for: with a time-out of 20 s,
    // a read that waited for the rest would take that long.
    ASSERT_TRUE(s.timeout(20000));
    pty.send("xyz");
    t0 = Clock::now();
    while (s.available() < 3 && msSince(t0) < 20000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(s.available(), 3);
    EXPECT_EQ(s.size(), 3);
    char buf[16];
    t0 = Clock::now();
    EXPECT_EQ(s.read(buf, sizeof(buf)), 3);
    EXPECT_LT(msSince(t0), 10000);

    // timeout(0): a read waits until all requested bytes have arrived. The
    // clock starts before the thread that sends them: its "b" comes 300 ms
    // after that at the earliest, however late the thread starts.
    ASSERT_TRUE(s.timeout(0));
    t0 = Clock::now();
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pty.send("a");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.send("b");
    });
    EXPECT_EQ(s.read(buf, 2), 2);
    EXPECT_GE(msSince(t0), 250);
    late.join();
    EXPECT_EQ(std::string(buf, 2), "ab");
}

TEST(SerialTest, Readline)
{
    Pty pty;
    Serial s(pty.name, true);
    ASSERT_TRUE(s.timeout(100));
    pty.send("abcdefg\n");
    ASSERT_TRUE(waitFor([&] { return queued(pty) == 8; }));
    char buf[256] = { 0 }; // room for many a missing byte: a time-out each would take seconds
    EXPECT_EQ(s.readline(buf, 5, '\n'), 5);
    EXPECT_EQ(std::string(buf, 5), "abcde");
    EXPECT_EQ(s.readline(buf, 16, '\n'), 3);
    EXPECT_EQ(std::string(buf, 3), "fg\n");

    // A line that stops short: what came is returned after the time-out.
    pty.send("#PART");
    ASSERT_TRUE(waitFor([&] { return queued(pty) == 5; }));
    const auto t0 = Clock::now();
    EXPECT_EQ(s.readline(buf, sizeof(buf), '\n'), 5);
    EXPECT_EQ(std::string(buf, 5), "#PART");
    EXPECT_LT(msSince(t0), kPromptMs);

    // Without a time-out of its own (reads return at once) the wait is bounded too.
    Pty other;
    Serial immediate(other.name, true);
    other.send("ab");
    ASSERT_TRUE(waitFor([&] { return queued(other) == 2; }));
    const auto t1 = Clock::now();
    EXPECT_EQ(immediate.readline(buf, sizeof(buf), '\n'), 2);
    EXPECT_LT(msSince(t1), kPromptMs);
    // A line arriving in pieces is still read whole.
    EXPECT_TRUE(kerlon::test::lineInPiecesReadWhole([&](const std::string& piece) { other.send(piece); },
        [&] { return queued(other); },
        [&] { return std::string(buf, static_cast<size_t>(immediate.readline(buf, sizeof(buf), '\n'))); }));
}

TEST(SerialTest, ClearDiscardsPendingInput)
{
    for (int timeoutMs : { 100, 0 }) {
        SCOPED_TRACE(timeoutMs);
        Pty pty;
        Serial s(pty.name, false);
        ASSERT_TRUE(s.timeout(timeoutMs));
        pty.send("stale bytes");
        ASSERT_TRUE(waitFor([&] { return queued(pty) == 11; }));
        const auto t0 = Clock::now();
        s.clear();
        EXPECT_LT(msSince(t0), kPromptMs); // also on a port whose reads wait without limit
        EXPECT_EQ(s.available(), 0);
        pty.send("k");
        char c = 0;
        EXPECT_EQ(s.read(&c, 1), 1);
        EXPECT_EQ(c, 'k');
    }
}

TEST(SerialTest, ReaderThreadOnSilentPortStops)
{
    Pty pty;
    Serial s(pty.name, true);
    ASSERT_TRUE(s.timeout(100));
    std::atomic<bool> running { true };
    std::atomic<int> lines { 0 };
    std::thread reader([&] {
        char buf[256];
        while (running) {
            if (s.readline(buf, sizeof(buf), '\n') > 0) ++lines;
            char c;
            s.read(&c, 1, 100);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = Clock::now();
    running = false;
    reader.join();
    EXPECT_LT(msSince(t0), kPromptMs); // a read time-out or two, not a wait without end
    EXPECT_EQ(lines, 0);
}

TEST(SerialTest, ReopenKeepsSettingsAndTimeOut)
{
    Pty pty;
    Serial s(pty.name + ":9600:7:E:2", true);
    EXPECT_EQ(s.parity(), 2);
    ASSERT_TRUE(s.timeout(100));
    s.close();
    EXPECT_FALSE(s.good());
    ASSERT_TRUE(s.open());
    const auto words = sttySettings(pty.name);
    EXPECT_TRUE(words.count("speed 9600"));
    EXPECT_TRUE(words.count("-parodd"));
    EXPECT_TRUE(words.count("cstopb"));
    EXPECT_TRUE(words.count("-icanon"));
    char c;
    const auto t0 = Clock::now();
    EXPECT_EQ(s.read(&c, 1), 0);
    EXPECT_GE(msSince(t0), 90);
    EXPECT_TRUE(s.live());
    EXPECT_FALSE(s.eos());
    EXPECT_EQ(s.possible(), 8192);
}

// A hang-up is one read error, reported once, and the end of the port until it
// is opened again.
TEST(SerialTest, HangUpIsAReadError)
{
    Pty pty;
    Serial s(pty.name, true);
    ASSERT_TRUE(s.timeout(100));
    EXPECT_FALSE(s.eos());
    ::close(pty.master);
    pty.master = -1;
    ::close(pty.slave);
    pty.slave = -1;
    char buf[8];
    testing::internal::CaptureStderr();
    const auto t0 = Clock::now();
    EXPECT_EQ(s.read(buf, 8), 0);
    EXPECT_EQ(s.readline(buf, 8, '\n'), 0);
    // A dead port does not make a reader loop spin: each read still takes the time-out.
    EXPECT_GE(msSince(t0), 180);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ReadFile error\n");
    EXPECT_TRUE(s.eos());
}

// A port whose other side nobody reads (a virtual port whose reader stopped,
// flow control held off): once its output queue is full, each write returns
// with what the port took within its wait (a write without any wait, what fits
// at once), and the port stays good. When the other side reads again,
// exactly the bytes the writes reported arrive, in order.
TEST(SerialTest, WritesToAPortNobodyReadsReturnWhatItTook)
{
    Pty pty;
    Serial s(pty.name, false); // as the output port is opened
    ASSERT_TRUE(s.good());
    // The hang-up ends a write that waits without end.
    const kerlon::test::SinkFill fill = kerlon::test::fillUntilShort(s, 4096, 256, [&] { pty.closeMaster(); });
    ASSERT_TRUE(fill.returned) << "a write waited for the port without end";
    EXPECT_EQ(fill.shortWrites, 3) << "the terminal's output queue filled up";
    ::testing::Test::RecordProperty("longest_write_ms", std::to_string(fill.longestMs));
    EXPECT_LT(fill.longestMs, kerlon::test::kBoundedWriteLimitMs) << "a write waited beyond its 100 ms bound";
    EXPECT_TRUE(s.good());
    EXPECT_FALSE(s.eos());
    EXPECT_EQ(pty.receive(fill.taken.size()), fill.taken);
    EXPECT_EQ(pty.receive(1, 300), "") << "more bytes than the writes reported";
}

TEST(SerialDeathTest, ClosedPortIsAProgrammingError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char c;
    EXPECT_DEATH(
        {
            Serial s("ttyKERLON_NO_SUCH_PORT", true);
            s.read(&c, 1);
        },
        "Assertion failed: good\\(\\)");
    EXPECT_DEATH(
        {
            Serial s("ttyKERLON_NO_SUCH_PORT", true);
            s.write("x", 1);
        },
        "Assertion failed: good\\(\\)");
    EXPECT_DEATH(
        {
            Serial s("ttyKERLON_NO_SUCH_PORT", true);
            s.readline(&c, 1, '\n');
        },
        "Assertion failed: good\\(\\)");
}

} // namespace
