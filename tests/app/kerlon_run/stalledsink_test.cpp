// The whole program with an output port that takes no data: a pseudo-terminal
// whose other side nobody reads, and a TCP peer that accepts the connection
// and never reads; and with one read more slowly than the program writes. The recorded demo scenario is replayed through a
// pseudo-terminal receiver and RTKLIB's str2str as caster; the program must go
// on positioning every epoch, its memory must stay flat, and SIGTERM must end
// it in order within five seconds, with the result logs and MAT-files closed.
#include "demoreplay.h"
#include "kerlon_process.h"
#include "support/deafpeer.h"
#include "support/envvar.h"
#include "support/loopbacklistener.h"
#include "support/pty.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kerlon::test::ClosedPort;
using kerlon::test::DeafPeer;
using kerlon::test::filesLike;
using kerlon::test::occurrences;
using kerlon::test::positionLines;
using kerlon::test::Process;
using kerlon::test::Pty;
using kerlon::test::readFile;
using kerlon::test::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

// Resident memory of a process (VmRSS), kB; -1 when it cannot be read.
long residentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        long kb = 0;
        if (std::sscanf(line.c_str(), "VmRSS: %ld kB", &kb) == 1) return kb;
    }
    return -1;
}

const char* const kStalled = "[INFO] Output device takes no data, dropping what is written to it\n";

// The demo replayed for the given minutes (ten times real time; as many as
// KERLON_STALL_MINUTES says, for measuring) through the program, whose output
// port is `sink` (-F 5: all sentences but the plain GGA). The output port must
// stall; then the checks of the run, whose figures are recorded. stalledAtEnd:
// the sink takes nothing at all (a TCP connection's buffers may grow and take
// more for a while).
void runWithSinkThatTakesNoData(const std::string& sink, int defaultMinutes, TempDir& dir, bool stalledAtEnd)
{
    const int minutes = kerlon::test::minutesFromEnvironment("KERLON_STALL_MINUTES", defaultMinutes);
    const std::string logs = dir.path() + "/logs";
    const std::string root = KERLON_SOURCE_DIR;
    ClosedPort closed;
    ASSERT_TRUE(closed.good());
    kerlon::test::DemoReplay demo(dir,
        { "--speed", "10", "--minutes", std::to_string(minutes), "--done", dir.file("done") });
    ASSERT_TRUE(demo.good()) << demo.logs();
    // The sanitizer build keeps freed memory aside (256 MB by default) to catch
    // its use: a smaller quarantine, so that resident memory shows what the
    // program holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = (asan && *asan ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=16";
    const kerlon::test::EnvVar quarantine("ASAN_OPTIONS", options.c_str());
    Process p({ "-u", "-d", demo.receiver.name, "-S", "p", "-N", "127.0.0.1:" + std::to_string(demo.casterPort),
                  "-m", "DEMO", "-A", "user:pass", "-b", "127.0.0.1", "-p", std::to_string(closed.port()), "-j",
                  "ttyKERLONABSENT", "-O", sink, "-F", "5", "-x", "-z", "-k", logs, "-y", root + "/data/igs05.atx",
                  "-c", root + "/data/P1C12011.DCB", "-R", "TRM29659.00     NONE", "-P",
                  "[-3120170.0, 4086925.0, 3761390.0]" },
        dir.path());
    ASSERT_TRUE(p.waitForOutput("Coorndiate System", 60)) << p.out() << p.err();
    demo.start();
    // Memory once the solving runs, against memory at the end.
    const std::string solved = "solution method: ";
    ASSERT_TRUE(p.waitForOutput(solved, 120, 10)) << p.out().substr(0, 4000) << p.err();
    const long rssBefore = residentKb(p.pid());
    // The whole replay sent, and the epochs in the terminal solved.
    ASSERT_TRUE(kerlon::test::waitFor([&] { return ::access(dir.file("done").c_str(), F_OK) == 0; },
        std::max(300, 6 * minutes + 120)))
        << demo.logs() << p.out().substr(0, 4000);
    const size_t sent = static_cast<size_t>(minutes) * 60 + 1;
    const size_t wanted = (sent * 9 + 9) / 10;
    EXPECT_TRUE(p.waitForOutput(solved, 60, wanted)) << p.out().substr(0, 4000);
    const long rssAfter = residentKb(p.pid());
    // The test's own check: the sink did stall.
    EXPECT_NE(p.out().find(kStalled), std::string::npos) << "the output port never stalled";

    const auto t0 = Clock::now();
    p.signal(SIGTERM);
    const int status = p.wait(30);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    demo.end();
    ASSERT_EQ(status, 0) << p.out().substr(0, 4000) << p.err();
    ::testing::Test::RecordProperty("sigterm_ms", std::to_string(static_cast<long>(seconds * 1000)));
    EXPECT_LE(seconds, 5.0) << "SIGTERM took " << seconds << " s";
    EXPECT_TRUE(kerlon::test::inOrder(p.out(),
        { kStalled, "  stopping...\n", "kerlon::main: receiver stopped\n", "kerlon::main: ntrip stopped\n" }));
    // A stall that still runs at the end is reported then, with what it dropped.
    const std::string out = p.out();
    const size_t endLine = out.find("[INFO] Output device still takes no data at the end, ");
    if (endLine != std::string::npos)
        ::testing::Test::RecordProperty("end_line", out.substr(endLine, out.find('\n', endLine) - endLine));
    if (stalledAtEnd) {
        EXPECT_TRUE(kerlon::test::inOrder(
            out, { "kerlon::main: ntrip stopped\n", "[INFO] Output device still takes no data at the end, " }));
    }

    ASSERT_GT(rssBefore, 0);
    ASSERT_GT(rssAfter, 0);
    EXPECT_LT(rssAfter - rssBefore, 20 * 1024) << "resident memory " << rssBefore << " kB, then " << rssAfter << " kB";

    const auto positions = filesLike(logs, "pos_", ".txt");
    ASSERT_EQ(positions.size(), 1u);
    const std::string text = readFile(positions[0]);
    kerlon::test::recordRunFigures(
        positionLines(text), sent, rssBefore, rssAfter - rssBefore, seconds, kerlon::test::matFilesIn(logs));
    EXPECT_GE(positionLines(text), wanted) << sent << " receiver epochs sent";
    EXPECT_TRUE(!text.empty() && text.back() == '\n') << "the position log ends with a whole line";
    for (const char* prefix : { "gpsData_", "ssrData_", "pos_", "ephem_" }) {
        const auto mat = filesLike(logs, prefix, ".mat");
        ASSERT_EQ(mat.size(), 1u) << prefix;
        std::ifstream file(mat[0], std::ios::binary | std::ios::ate);
        EXPECT_GT(static_cast<long>(file.tellg()), 128L) << mat[0];
    }
}

} // namespace

// A pseudo-terminal as output port whose other side nobody reads (a virtual
// serial port whose reader stopped): its queue holds some twenty kilobytes,
// some forty epochs of sentences.
TEST(KerlonStalledSink, OutputTerminalNobodyReads)
{
    TempDir dir("kerlon_stalled");
    Pty sink;
    ASSERT_FALSE(sink.name.empty());
    runWithSinkThatTakesNoData(sink.name, 2, dir, true);
}

// A TCP output peer that accepts the connection and never reads, with small
// buffers: the connection holds some hundred kilobytes, some two hundred epochs.
TEST(KerlonStalledSink, OutputPeerThatNeverReads)
{
    TempDir dir("kerlon_stalled");
    DeafPeer sink;
    ASSERT_TRUE(sink.good());
    runWithSinkThatTakesNoData("tcp:127.0.0.1:" + std::to_string(sink.port()), 5, dir, false);
    EXPECT_TRUE(sink.connected());
}

namespace {

// Reads the controlling side of a terminal at bytesPerSecond (a tenth of it
// every 100 ms) while it lives; what it read, and then everything left.
class SlowReader {
public:
    SlowReader(const Pty& pty, size_t bytesPerSecond)
        : m_fd(pty.master)
    {
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        m_thread = std::thread([this, bytesPerSecond] {
            const size_t tick = bytesPerSecond / 10;
            auto next = Clock::now();
            while (!m_stop) {
                next += std::chrono::milliseconds(100);
                std::this_thread::sleep_until(next);
                read(tick);
            }
        });
    }
    ~SlowReader() { stop(); }
    SlowReader(const SlowReader&) = delete;
    SlowReader& operator=(const SlowReader&) = delete;

    // Stops the pace and reads what is left, until the terminal has held
    // nothing for half a second: everything read.
    std::string rest()
    {
        stop();
        for (auto quiet = Clock::now(); Clock::now() - quiet < std::chrono::milliseconds(500);) {
            if (read(1 << 16) > 0) quiet = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return m_read;
    }

private:
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    size_t read(size_t n)
    {
        size_t got = 0;
        char buf[4096];
        while (got < n) {
            const ssize_t r = ::read(m_fd, buf, std::min(sizeof(buf), n - got));
            if (r <= 0) break;
            m_read.append(buf, static_cast<size_t>(r));
            got += static_cast<size_t>(r);
        }
        return got;
    }

    int m_fd;
    std::string m_read;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

// An NMEA sentence whose checksum (XOR of the bytes between '$' and '*') is
// right: "$...*hh", without its line end.
bool validSentence(const std::string& s)
{
    if (s.size() < 4 || s[0] != '$' || s[s.size() - 3] != '*') return false;
    unsigned sum = 0;
    for (size_t i = 1; i + 3 < s.size(); ++i)
        sum ^= static_cast<unsigned char>(s[i]);
    char hex[3];
    std::snprintf(hex, sizeof(hex), "%02X", sum);
    return s.compare(s.size() - 2, 2, hex) == 0;
}

} // namespace

// A pseudo-terminal as output port read at 1 kB/s, half of what the program
// writes (about 2.1 kB/s with -F 5 at five times real time; in the field a
// 4800-baud port), through the demo's ten minutes (two at five times real
// time): the port keeps stalling and taking, which the console says at most
// once a minute with the stalls summed (at most six lines in the run), and
// reports at the end; the reader gets whole sentences with their checksums
// right, none cut, and its stream ends with a line end (the rest of a
// sentence taken in part goes at the end); the positioning goes on.
TEST(KerlonStalledSink, OutputTerminalReadSlowly)
{
    TempDir dir("kerlon_stalled");
    Pty sink;
    ASSERT_FALSE(sink.name.empty());
    kerlon::test::makeRaw(sink.slave);
    SlowReader reader(sink, 1000);
    const std::string logs = dir.path() + "/logs";
    const std::string root = KERLON_SOURCE_DIR;
    ClosedPort closed;
    ASSERT_TRUE(closed.good());
    const int minutes = 10;
    kerlon::test::DemoReplay demo(dir, { "--speed", "5", "--minutes", std::to_string(minutes), "--done", dir.file("done") });
    ASSERT_TRUE(demo.good()) << demo.logs();
    Process p({ "-u", "-d", demo.receiver.name, "-S", "p", "-N", "127.0.0.1:" + std::to_string(demo.casterPort),
                  "-m", "DEMO", "-A", "user:pass", "-b", "127.0.0.1", "-p", std::to_string(closed.port()), "-j",
                  "ttyKERLONABSENT", "-O", sink.name, "-F", "5", "-x", "-k", logs, "-y",
                  root + "/data/igs05.atx", "-c", root + "/data/P1C12011.DCB", "-R", "TRM29659.00     NONE", "-P",
                  "[-3120170.0, 4086925.0, 3761390.0]" },
        dir.path());
    ASSERT_TRUE(p.waitForOutput("Coorndiate System", 60)) << p.out() << p.err();
    demo.start();
    ASSERT_TRUE(kerlon::test::waitFor([&] { return ::access(dir.file("done").c_str(), F_OK) == 0; }, 600))
        << demo.logs() << p.out().substr(0, 4000);
    const size_t sent = static_cast<size_t>(minutes) * 60 + 1;
    const size_t wanted = (sent * 9 + 9) / 10;
    const std::string solved = "solution method: ";
    EXPECT_TRUE(p.waitForOutput(solved, 60, wanted)) << p.out().substr(0, 4000);
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(30), 0) << p.out().substr(0, 4000) << p.err();
    demo.end();
    const std::string far = reader.rest();

    const std::string out = p.out();
    const size_t stallLines = occurrences(out, "[INFO] Output device takes no data")
        + occurrences(out, "[INFO] Output device takes data again") + occurrences(out, "[INFO] Output device still takes no data");
    std::string said; // the stall lines, for the record
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("[INFO] Output device ", 0) == 0 && line.find("takes") != std::string::npos) said += line + " | ";
    ::testing::Test::RecordProperty("stall_lines", std::to_string(stallLines));
    ::testing::Test::RecordProperty("stall_line_texts", said);
    EXPECT_GE(stallLines, 2u) << "the port never stalled";
    EXPECT_LE(stallLines, 6u) << out;
    size_t whole = 0, cut = 0;
    std::string cuts;
    for (size_t at = 0; at < far.size();) {
        const size_t end = far.find("\r\n", at);
        const std::string line = far.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (validSentence(line))
            ++whole;
        else {
            ++cut;
            cuts += line.substr(0, 100) + "\n";
        }
        at = end == std::string::npos ? far.size() : end + 2;
    }
    ::testing::Test::RecordProperty("sentences_whole", std::to_string(whole));
    ::testing::Test::RecordProperty("sentences_cut", std::to_string(cut));
    EXPECT_GT(whole, sent) << "about " << sent * 4 << " sentences written";
    EXPECT_EQ(cut, 0u) << cuts;
    EXPECT_TRUE(far.size() >= 2 && far.compare(far.size() - 2, 2, "\r\n") == 0) << "the stream ends with a line end";

    const auto positions = filesLike(logs, "pos_", ".txt");
    ASSERT_EQ(positions.size(), 1u);
    const size_t epochs = positionLines(readFile(positions[0]));
    ::testing::Test::RecordProperty("position_epochs", std::to_string(epochs));
    EXPECT_GE(epochs, wanted) << sent << " receiver epochs sent";
}

namespace {

// The console log (-l) in the log folder; "" until it is there.
std::string consoleLogIn(const std::string& logs)
{
    if (::access(logs.c_str(), F_OK) != 0) return std::string(); // not made yet
    const auto files = filesLike(logs, "log_", ".txt");
    return files.size() == 1 ? readFile(files[0]) : std::string();
}

} // namespace

// With the console in its log (-l), the output port's end, a stall still
// running, is said in the log as every other line of the run, not on the
// terminal the log was redirected from.
TEST(KerlonStalledSink, EndOfAStallInTheConsoleLog)
{
    TempDir dir("kerlon_stalled");
    Pty sink;
    ASSERT_FALSE(sink.name.empty());
    const std::string logs = dir.path() + "/logs";
    const std::string root = KERLON_SOURCE_DIR;
    ClosedPort closed;
    ASSERT_TRUE(closed.good());
    kerlon::test::DemoReplay demo(dir, { "--speed", "10", "--minutes", "2", "--done", dir.file("done") });
    ASSERT_TRUE(demo.good()) << demo.logs();
    Process p({ "-u", "-d", demo.receiver.name, "-S", "p", "-N", "127.0.0.1:" + std::to_string(demo.casterPort),
                  "-m", "DEMO", "-A", "user:pass", "-b", "127.0.0.1", "-p", std::to_string(closed.port()), "-j",
                  "ttyKERLONABSENT", "-O", sink.name, "-F", "5", "-l", "-k", logs, "-y", root + "/data/igs05.atx",
                  "-c", root + "/data/P1C12011.DCB" },
        dir.path());
    const auto consoleLog = [&] { return consoleLogIn(logs); };
    ASSERT_TRUE(kerlon::test::waitFor([&] { return consoleLog().find("Coorndiate System") != std::string::npos; }, 60))
        << p.out() << p.err();
    demo.start();
    ASSERT_TRUE(kerlon::test::waitFor([&] { return consoleLog().find(kStalled) != std::string::npos; }, 300))
        << demo.logs() << consoleLog().substr(0, 4000);
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();
    demo.end();
    const std::string log = consoleLog();
    EXPECT_TRUE(kerlon::test::inOrder(
        log, { kStalled, "kerlon::main: ntrip stopped\n", "[INFO] Output device still takes no data at the end, " }))
        << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(p.out().find("[INFO] Output device still takes no data at the end"), std::string::npos) << p.out();
}

namespace {

// The broker's side of the MQTT handshake: reads the CONNECT packet (its
// remaining length a variable-length integer) and accepts it with a CONNACK.
void acceptMqttConnect(int fd)
{
    auto readBytes = [fd](unsigned char* out, size_t n) {
        for (size_t got = 0; got < n;) {
            const ssize_t r = ::recv(fd, out + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    };
    unsigned char byte = 0;
    if (!readBytes(&byte, 1)) return;
    size_t remaining = 0;
    for (size_t factor = 1; readBytes(&byte, 1); factor *= 128) {
        remaining += (byte & 127u) * factor;
        if (!(byte & 128u)) break;
    }
    std::vector<unsigned char> rest(remaining);
    if (!readBytes(rest.data(), remaining)) return;
    const unsigned char connack[] = { 0x20, 0x02, 0x00, 0x00 };
    ::send(fd, connack, sizeof(connack), MSG_NOSIGNAL);
}

// An MQTT PUBLISH packet (QoS 0) of a short topic and payload (under 128
// bytes together).
std::string mqttPublish(const std::string& topic, const std::string& payload)
{
    std::string packet = { '\x30', static_cast<char>(2 + topic.size() + payload.size()), '\0',
        static_cast<char>(topic.size()) };
    return packet + topic + payload;
}

// Writes into the terminal side of a pair until the controlling side, which
// nobody reads, holds all it takes: what the program then writes to the
// terminal is not taken. True when it filled.
bool fillTerminal(int slave)
{
    ::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) | O_NONBLOCK);
    // Blocks down to single bytes, until a round after a pause (the terminal
    // moves what it holds on by itself) finds no room at all.
    for (int round = 0; round < 100; ++round) {
        size_t wrote = 0;
        for (const size_t size : { 1024, 64, 1 }) {
            const std::string block(size, 'f');
            for (ssize_t w = 0; (w = ::write(slave, block.data(), size)) > 0;)
                wrote += static_cast<size_t>(w);
            if (errno != EAGAIN) return false;
        }
        if (wrote == 0 && round > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

} // namespace

// With -l, the ends of the receiver's stream and of the MQTT client are said in
// the console log too: a NovAtel receiver on a serial port that stopped taking
// data (the closing commands at the end are dropped, and not said done) and a
// broker that stopped reading (it asks for the program's advertisement over
// and over, until the answers are dropped) both still take no data at the end.
// Their end lines are in log_<time>.txt after the shutdown's lines, and none
// reaches the terminal the log was redirected from.
TEST(KerlonStalledSink, EndsOfTheReceiverAndTheBrokerInTheConsoleLog)
{
    TempDir dir("kerlon_stalled");
    const std::string logs = dir.path() + "/logs";
    Pty receiver;
    ASSERT_FALSE(receiver.name.empty());
    kerlon::test::makeRaw(receiver.slave);
    const std::string request = mqttPublish("tarvo/discovery", "?");
    std::atomic<bool> ask { false }; // the broker asks for the advertisement, 50 times every 20 ms
    DeafPeer broker(acceptMqttConnect, [&](int fd) {
        if (!ask) return;
        std::string burst;
        for (int k = 0; k < 50; ++k)
            burst += request;
        for (size_t done = 0; done < burst.size();) {
            const ssize_t w = ::send(fd, burst.data() + done, burst.size() - done, MSG_NOSIGNAL);
            if (w <= 0) return;
            done += static_cast<size_t>(w);
        }
    });
    ClosedPort closed;
    kerlon::test::LoopbackListener output(kerlon::test::LoopbackListener::Kind::Udp, 0);
    ASSERT_TRUE(broker.good() && closed.good() && output.good());
    Process p({ "-d", receiver.name, "-S", "p", "-N", "127.0.0.1:" + std::to_string(closed.port()), "-b",
                  "127.0.0.1", "-p", std::to_string(broker.port()), "-j", "ttyKERLONABSENT", "-O",
                  "udp:127.0.0.1:" + std::to_string(output.port()), "-l", "-k", logs },
        dir.path());
    const auto logHas = [&](const std::string& text) { return consoleLogIn(logs).find(text) != std::string::npos; };
    ASSERT_TRUE(kerlon::test::waitFor([&] { return logHas("Coorndiate System"); }, 60)) << p.out() << p.err();
    ASSERT_TRUE(fillTerminal(receiver.slave));
    ask = true;
    const std::string brokerStalled = "[INFO] MQTT broker takes no data, dropping what is written to it\n";
    ASSERT_TRUE(kerlon::test::waitFor([&] { return logHas(brokerStalled); }, 120)) << consoleLogIn(logs).substr(0, 4000);
    ask = false;
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();

    const std::string log = consoleLogIn(logs);
    const std::string tail = log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    for (const char* end : { "[INFO] GPS Receiver still takes no data at the end, ",
             "[INFO] MQTT broker still takes no data at the end, " }) {
        EXPECT_TRUE(kerlon::test::inOrder(log, { "kerlon::main: ntrip stopped\n", end })) << tail;
        EXPECT_EQ(p.out().find(end), std::string::npos) << p.out();
    }
    EXPECT_TRUE(kerlon::test::inOrder(log,
        { "  stopping...\n", "Novatel::unconfigure: the un-configuration could not be written\n",
            "kerlon::main: receiver stopped\n" }))
        << tail;
    EXPECT_EQ(log.find("Novatel:: unconfiguration done"), std::string::npos) << tail;
}
