// The kerlon program under faults, run as a process: a serial receiver (a
// pseudo-terminal behind a link) unplugged and plugged back three times, a
// broker that starts after the program, and SIGHUP while it solves the
// recorded demo scenario (replayed through a pseudo-terminal and RTKLIB's
// str2str as caster) with the MAT files read back by SciPy.
#include "demoreplay.h"
#include "kerlon_process.h"
#include "support/inro_sentence.h"
#include "support/loopbacklistener.h"
#include "support/pty.h"
#include "support/python.h"
#include "support/tempdir.h"

#include "drivers/ublox/ublox.h"

#include "../mqttclient/broker.h"

#include "support/occurrences.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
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

using kerlon::test::Broker;
using kerlon::test::ClosedPort;
using kerlon::test::LoopbackListener;
using kerlon::test::Process;
using kerlon::test::Pty;
using kerlon::test::Recorder;
using kerlon::test::TempDir;
using kerlon::test::filesLike;
using kerlon::test::readFile;

using kerlon::test::occurrences;

namespace {

using Clock = std::chrono::steady_clock;

// Waits until the program read everything written to the terminal: nothing
// left in the input queue of the terminal side for three looks 100 ms apart
// (written bytes reach that queue a moment after the write).
bool drained(const Pty& pty, double timeoutS)
{
    const auto end = Clock::now() + std::chrono::duration<double>(timeoutS);
    int empty = 0;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int queued = 0;
        empty = ::ioctl(pty.slave, FIONREAD, &queued) == 0 && queued == 0 ? empty + 1 : 0;
        if (empty == 3) return true;
    }
    return false;
}

// A terminal pair whose terminal side is reached through a link, so that a
// new pair can stand in for the same device name ("plugged back"). The link
// lies below /dev/ (in /dev/shm, writable by every user) so that the program
// takes its name for a serial port.
struct LinkedPty {
    explicit LinkedPty(const std::string& device = "gps")
        : link("/dev/shm/kerlon_" + device + "_" + std::to_string(::getpid()))
    {
        plug();
    }
    ~LinkedPty() { ::unlink(link.c_str()); }
    void plug()
    {
        pty.reset(new Pty());
        // The program must not inherit the controlling side: closing it here
        // would then not hang the terminal up.
        ::fcntl(pty->master, F_SETFD, FD_CLOEXEC);
        ::fcntl(pty->slave, F_SETFD, FD_CLOEXEC);
        kerlon::test::makeRaw(pty->slave);
        ::unlink(link.c_str());
        ASSERT_EQ(::symlink(pty->name.c_str(), link.c_str()), 0);
    }
    void unplug()
    {
        pty->closeMaster();
        ::unlink(link.c_str());
    }
    std::string link;
    std::unique_ptr<Pty> pty;
};

} // namespace

// Three unplug/replug cycles of a serial receiver: every loss is reported once
// (one read error, one "lost" line), the port is opened again each time the
// device is back, and the data of every phase reach the receiver's capture.
TEST(KerlonRecovery, SerialReceiverUnpluggedAndPluggedBackThreeTimes)
{
    TempDir dir("kerlon_recovery");
    const std::string logs = dir.path() + "/logs";
    ClosedPort closed;
    LoopbackListener output(LoopbackListener::Kind::Udp, 0);
    ASSERT_TRUE(closed.good() && output.good());
    LinkedPty receiver;
    const std::string port = std::to_string(closed.port());
    Process p({ "-b", "127.0.0.1", "-p", port, "-N", "127.0.0.1:" + port, "-j", "ttyKERLONABSENT", "-O",
                  "udp:127.0.0.1:" + std::to_string(output.port()), "-k", logs, "-u", "-d", receiver.link, "-r", "-x",
                  "-S", "p" },
        dir.path());
    ASSERT_TRUE(p.waitForOutput("Coorndiate System", 60)) << p.out() << p.err();

    auto phase = [](int k) { return "<kerlon-phase-" + std::to_string(k) + ">"; };
    receiver.pty->send(phase(0));
    ASSERT_TRUE(drained(*receiver.pty, 30));
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        receiver.unplug();
        ASSERT_TRUE(p.waitForOutput("[INFO] GPS Receiver lost, reopening...\n", 30, k)) << p.out();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // a failed reopen or two
        receiver.plug();
        ASSERT_TRUE(p.waitForOutput("[INFO] GPS Receiver is back\n", 30, k)) << p.out();
        receiver.pty->send(phase(k));
        ASSERT_TRUE(drained(*receiver.pty, 30));
    }
    p.signal(SIGINT);
    ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();

    EXPECT_EQ(occurrences(p.out(), "[INFO] GPS Receiver lost, reopening...\n"), 3u) << p.out();
    EXPECT_EQ(occurrences(p.out(), "[INFO] GPS Receiver is back\n"), 3u) << p.out();
    EXPECT_EQ(occurrences(p.err(), "ReadFile error\n"), 3u) << p.err();
    const auto captures = filesLike(logs, "gps_", ".gps");
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_TRUE(kerlon::test::inOrder(readFile(captures[0]), { phase(0), phase(1), phase(2), phase(3) }))
        << p.out() << p.err();
}

namespace {

// What a run of the program needs besides its receiver: a folder, a caster port
// that refuses connections and a UDP listener for the output sentences.
struct Rig {
    TempDir dir { "kerlon_recovery" };
    ClosedPort closed;
    LoopbackListener output { LoopbackListener::Kind::Udp, 0 };
    std::string caster() const { return "127.0.0.1:" + std::to_string(closed.port()); }
    std::string outputPort() const { return "udp:127.0.0.1:" + std::to_string(output.port()); }
};

// The frames of a u-blox recording cut into epochs: each RXM-RAWX with the
// frames before it.
std::vector<std::string> ubxEpochs(const std::string& path)
{
    const std::string data = readFile(path);
    std::vector<std::string> epochs;
    size_t start = 0;
    size_t i = 0;
    while (i + 8 <= data.size()) {
        if (static_cast<uint8_t>(data[i]) != 0xB5 || static_cast<uint8_t>(data[i + 1]) != 0x62) {
            ++i;
            continue;
        }
        const size_t length = static_cast<uint8_t>(data[i + 4]) | (static_cast<uint8_t>(data[i + 5]) << 8);
        const bool rawx = data[i + 2] == 0x02 && data[i + 3] == 0x15;
        i += 8 + length;
        if (rawx) {
            epochs.push_back(data.substr(start, i - start));
            start = i;
        }
    }
    return epochs;
}

// The configuration message the program sends a u-blox.
std::string ubloxConfiguration()
{
    UBlox driver(nullptr);
    unsigned char msg[UBlox::CONFIG_MESSAGE_LENGTH];
    const int n = driver.buildDefaultMessage(msg, sizeof(msg), true, UBlox::PORT_USB);
    return std::string(reinterpret_cast<const char*>(msg), static_cast<size_t>(n));
}

// A u-blox receiver behind the controlling side of a terminal, from one plug to
// the next unplug. Like a USB receiver that lost power, it starts with its own
// settings: NMEA only (a sentence every 100 ms). When it obeys and the program's
// configuration message arrives, it sends the recording's epochs instead, one
// every 100 ms, going on from where the previous plug stopped.
class FakeUblox {
public:
    FakeUblox(int master, const std::vector<std::string>& epochs, std::atomic<size_t>& next, bool obeys)
        : m_master(master)
        , m_epochs(epochs)
        , m_next(next)
        , m_obeys(obeys)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~FakeUblox()
    {
        m_stop = true;
        m_thread.join();
    }
    FakeUblox(const FakeUblox&) = delete;
    FakeUblox& operator=(const FakeUblox&) = delete;

    bool configured() const { return m_configured; }

private:
    void run()
    {
        static const std::string nmea = "$GPTXT,01,01,02,ANTSTATUS=OK*3B\r\n";
        const std::string configuration = ubloxConfiguration();
        std::string heard;
        auto due = Clock::now();
        while (!m_stop) {
            pollfd p { m_master, POLLIN, 0 };
            if (::poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
                char buf[512];
                const ssize_t n = ::read(m_master, buf, sizeof(buf));
                if (n > 0) heard.append(buf, static_cast<size_t>(n));
                if (m_obeys && heard.find(configuration) != std::string::npos) m_configured = true;
            }
            if (Clock::now() < due) continue;
            due += std::chrono::milliseconds(100);
            if (m_configured && m_next < m_epochs.size())
                send(m_epochs[m_next++]);
            else
                send(nmea);
        }
    }
    // Writes all of text unless stopped; what the program does not read yet waits.
    void send(const std::string& text)
    {
        size_t done = 0;
        while (done < text.size() && !m_stop) {
            pollfd p { m_master, POLLOUT, 0 };
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t w = ::write(m_master, text.data() + done, text.size() - done);
            if (w > 0) done += static_cast<size_t>(w);
        }
    }

    const int m_master;
    const std::vector<std::string>& m_epochs;
    std::atomic<size_t>& m_next;
    const bool m_obeys;
    std::atomic<bool> m_configured { false };
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

} // namespace

// A u-blox receiver that forgets its configuration when unplugged: plugged back,
// it sends NMEA alone until it is configured again. The program configures it
// again as soon as it is back (one line), and positions come again, before the
// silent-receiver restart could have done it.
TEST(KerlonRecovery, UbloxThatForgetsItsConfigurationIsConfiguredAgainWhenPluggedBack)
{
    Rig rig;
    ASSERT_TRUE(rig.closed.good() && rig.output.good());
    const auto epochs = ubxEpochs(std::string(KERLON_SOURCE_DIR) + "/data/demo/ublox.ubx");
    ASSERT_GT(epochs.size(), 300u);
    std::atomic<size_t> next { 0 };
    LinkedPty receiver;
    auto ublox = std::make_unique<FakeUblox>(receiver.pty->master, epochs, next, true);
    const std::string port = std::to_string(rig.closed.port());
    Process p({ "-b", "127.0.0.1", "-p", port, "-N", rig.caster(), "-j", "ttyKERLONABSENT", "-O", rig.outputPort(),
                  "-u", "-d", receiver.link, "-S", "p" },
        rig.dir.path());
    const std::string solved = "solution method: ";
    ASSERT_TRUE(p.waitForOutput(solved, 120, 3)) << p.out() << p.err();

    ublox.reset();
    receiver.unplug();
    ASSERT_TRUE(p.waitForOutput("[INFO] GPS Receiver lost, reopening...\n", 30)) << p.out();
    const size_t before = occurrences(p.out(), solved);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    receiver.plug();
    ublox = std::make_unique<FakeUblox>(receiver.pty->master, epochs, next, true);
    ASSERT_TRUE(p.waitForOutput("[INFO] GPS Receiver is back\n", 30)) << p.out();
    EXPECT_TRUE(p.waitForOutput(solved, 120, before + 3)) << p.out() << p.err();
    EXPECT_TRUE(ublox->configured());
    ublox.reset();
    p.signal(SIGINT);
    ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();

    const std::string out = p.out();
    const size_t back = out.find("[INFO] GPS Receiver is back\n");
    const size_t again = out.find("[INFO] GPS Receiver configured again\n", back);
    ASSERT_NE(again, std::string::npos) << out;
    // Solved again after the comeback's configuration, without a restart between.
    const size_t solvedAgain = out.find(solved, again);
    EXPECT_LT(solvedAgain, out.find("[INFO] GPS Receiver restart...", back)) << out;
    EXPECT_EQ(occurrences(out, "[INFO] GPS Receiver configured again\n"), 1u) << out;
}

// A receiver whose bytes hold no observation epoch (NMEA alone, whatever it is
// sent) is silent: the status says its data inactive, and it is restarted after
// six checks and configured again.
TEST(KerlonRecovery, ReceiverSendingNoObservationEpochIsSilent)
{
    Rig rig;
    ASSERT_TRUE(rig.closed.good() && rig.output.good());
    Broker broker;
    Recorder rec(broker, "tarvo/nmeaonly/status");
    std::atomic<size_t> next { 0 };
    const std::vector<std::string> none;
    LinkedPty receiver;
    FakeUblox ublox(receiver.pty->master, none, next, false);
    Process p({ "-b", "127.0.0.1", "-p", std::to_string(broker.port()), "-n", "nmeaonly", "-N", rig.caster(), "-j",
                  "ttyKERLONABSENT", "-O", rig.outputPort(), "-u", "-d", receiver.link, "-S", "p" },
        rig.dir.path());
    ASSERT_TRUE(p.waitForOutput("[INFO] GPS Receiver restart...\n", 120)) << p.out() << p.err();
    EXPECT_TRUE(p.waitForOutput("[INFO] GPS Receiver configured again\n", 30)) << p.out();
    EXPECT_TRUE(kerlon::test::waitFor([&] { return rec.count("tarvo/nmeaonly/status {") >= 2; }, 30)) << rec.text();
    p.signal(SIGINT);
    ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();
    EXPECT_GE(rec.count("\"gps\":{\"status\":\"inactive\", \"datarate\":0}"), 2u) << rec.text();
    EXPECT_EQ(rec.count("\"gps\":{\"status\":\"active\""), 0u) << rec.text();
}

namespace {

// Sends an R-Mode report (outside the jamming area, no flags) once a second until
// the telemetry holds more than `already` reports, for up to timeoutS.
bool reportsArrive(const LinkedPty& rmode, const Recorder& rec, const std::string& topic, size_t already,
    double timeoutS)
{
    const auto end = Clock::now() + std::chrono::duration<double>(timeoutS);
    while (Clock::now() < end) {
        rmode.pty->send(kerlon::test::inro(20.0, 100.0, 0, 0));
        if (kerlon::test::waitFor([&] { return rec.count(topic) > already; }, 1.0)) return true;
    }
    return false;
}

} // namespace

// An R-Mode receiver that is quiet when the program starts and sends its first
// report 15 s later is read: its reports reach the telemetry's rmode topic.
// Unplugged and plugged back, it is opened again with the lines of the other
// devices, and read again.
TEST(KerlonRecovery, RModeReceiverQuietAtStartThenUnpluggedAndPluggedBack)
{
    Rig rig;
    ASSERT_TRUE(rig.closed.good() && rig.output.good());
    Broker broker;
    const std::string topic = "tarvo/lateinro/rmode {";
    Recorder rec(broker, "tarvo/lateinro/rmode");
    Pty receiver;
    kerlon::test::makeRaw(receiver.slave);
    LinkedPty rmode("rmode");
    const auto t0 = Clock::now();
    Process p({ "-b", "127.0.0.1", "-p", std::to_string(broker.port()), "-n", "lateinro", "-N", rig.caster(), "-j",
                  rmode.link, "-O", rig.outputPort(), "-u", "-d", receiver.name, "-S", "p" },
        rig.dir.path());
    ASSERT_TRUE(p.waitForOutput("Coorndiate System", 60)) << p.out() << p.err();
    EXPECT_NE(p.out().find("R-Mode Device    : connected to " + rmode.link), std::string::npos) << p.out();
    std::this_thread::sleep_until(t0 + std::chrono::seconds(15));
    EXPECT_EQ(rec.count(topic), 0u);
    ASSERT_TRUE(reportsArrive(rmode, rec, topic, 0, 30)) << p.out() << rec.text();

    rmode.unplug();
    ASSERT_TRUE(p.waitForOutput("[INFO] R-Mode device lost, reopening...\n", 30)) << p.out();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    rmode.plug();
    ASSERT_TRUE(p.waitForOutput("[INFO] R-Mode device is back\n", 30)) << p.out();
    EXPECT_TRUE(reportsArrive(rmode, rec, topic, rec.count(topic), 30)) << p.out() << rec.text();
    p.signal(SIGINT);
    ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();
    const std::string out = p.out();
    EXPECT_EQ(occurrences(out, "[INFO] R-Mode device lost, reopening...\n"), 1u) << out;
    EXPECT_EQ(occurrences(out, "[INFO] R-Mode device is back\n"), 1u) << out;
    EXPECT_NE(out.find("kerlon::main: rmode stopped\n"), std::string::npos) << out;
}

namespace {

// A consumer of the output port that is not there yet, or a receiver server
// that is not ready: a loopback port (host:port, port 0 a free one) that
// accepts every connection and closes it at once; keeps the accept times.
class ClosingPeer {
public:
    explicit ClosingPeer(const std::string& host = "127.0.0.1", uint16_t port = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return;
        socklen_t len = sizeof(a);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(m_fd, 8) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd p { m_fd, POLLIN, 0 };
                if (::poll(&p, 1, 50) <= 0) continue;
                const int conn = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn < 0) continue;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_accepts.push_back(Clock::now());
                }
                ::close(conn);
            }
        });
    }
    ~ClosingPeer()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        ::close(m_fd);
    }
    ClosingPeer(const ClosingPeer&) = delete;
    ClosingPeer& operator=(const ClosingPeer&) = delete;

    bool good() const { return m_port != 0; }
    uint16_t port() const { return m_port; }
    std::vector<Clock::time_point> accepts() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_accepts;
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    std::vector<Clock::time_point> m_accepts;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

} // namespace

// An output port over TCP whose peer accepts and closes at once: the sentences
// written into the closed connection go nowhere, so the connection counts as a
// failed attempt and the pauses before the next ones double from 1 s (1, 2, 4,
// 8, 16 s: at most 8 connections in 70 s) instead of a new connection every
// second or two for as long as it lasts. Each gap between two connections is
// at least its pause (0.8 of it is asked for); a busy machine only makes the
// gaps longer.
TEST(KerlonRecovery, OutputPeerThatClosesAtOnceIsTriedWithGrowingPauses)
{
    Rig rig;
    ClosingPeer peer;
    ASSERT_TRUE(rig.closed.good() && peer.good());
    const auto epochs = ubxEpochs(std::string(KERLON_SOURCE_DIR) + "/data/demo/ublox.ubx");
    ASSERT_GT(epochs.size(), 600u); // a minute of solutions at ten a second at the most
    std::atomic<size_t> next { 0 };
    LinkedPty receiver;
    FakeUblox ublox(receiver.pty->master, epochs, next, true);
    Process p({ "-b", "127.0.0.1", "-p", std::to_string(rig.closed.port()), "-N", rig.caster(), "-j",
                  "ttyKERLONABSENT", "-O", "tcp:127.0.0.1:" + std::to_string(peer.port()), "-u", "-d",
                  receiver.link, "-S", "p" },
        rig.dir.path());
    const size_t connections = 6;
    ASSERT_TRUE(kerlon::test::waitFor([&] { return peer.accepts().size() >= connections; }, 300))
        << peer.accepts().size() << " connections\n"
        << p.out() << p.err();
    p.signal(SIGINT);
    ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();

    const auto accepts = peer.accepts();
    for (size_t i = 1; i < connections; ++i) {
        const double gap = std::chrono::duration<double>(accepts[i] - accepts[i - 1]).count();
        const double pause = static_cast<double>(1u << (i - 1));
        EXPECT_GE(gap, 0.8 * pause) << "connection " << i + 1 << " came " << gap << " s after the one before";
    }
    const std::string out = p.out();
    EXPECT_GE(occurrences(out, "[INFO] Output device lost, reopening...\n"), connections - 1) << out;
    EXPECT_GE(occurrences(out, "[INFO] Output device is back\n"), connections - 1) << out;
}

// A loopback address of this run's own (127.x.y.z from the process id), so
// that a fixed receiver port meets no other run's server or program.
std::string ownLoopbackHost()
{
    const unsigned id = static_cast<unsigned>(::getpid());
    return "127." + std::to_string(100 + (id >> 16) % 100) + "." + std::to_string((id >> 8) & 0xFF) + "."
        + std::to_string(1 + (id & 0xFF) % 254);
}

// A NovAtel receiver over TCP whose server accepts every connection and
// closes it at once: the configuration sent when it comes back goes nowhere,
// so the program never says it configured the receiver again once the loss
// was seen; it says the configuration could not be sent, and at start-up that
// it could not be written.
TEST(KerlonRecovery, NovatelPeerThatClosesAtOnceIsNeverConfiguredAgain)
{
    Rig rig;
    const std::string host = ownLoopbackHost();
    ClosingPeer peer(host, 3006);
    ASSERT_TRUE(rig.closed.good() && peer.good()) << host;
    Process p({ "-b", "127.0.0.1", "-p", std::to_string(rig.closed.port()), "-N", rig.caster(), "-j",
                  "ttyKERLONABSENT", "-O", rig.outputPort(), "-k", rig.dir.path() + "/logs", "-d",
                  "tcp:" + host + ":3006", "-S", "p" },
        rig.dir.path());
    const std::string back = "[INFO] GPS Receiver is back\n";
    ASSERT_TRUE(p.waitForOutput(back, 120, 3)) << p.out() << p.err();
    p.signal(SIGINT);
    ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();

    const std::string out = p.out();
    const std::string lost = "[INFO] GPS Receiver lost, reopening...\n";
    const std::string again = "[INFO] GPS Receiver configured again\n";
    const std::string notSent = "[INFO] GPS Receiver configuration could not be sent\n";
    // Walks the lines: between a loss and the next return no "configured again".
    bool away = false;
    size_t wrong = 0, losses = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        line += "\n";
        if (line == lost) away = true, ++losses;
        if (line == back) away = false;
        if (line == again && away) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << out;
    EXPECT_GE(losses, 3u) << out;
    EXPECT_GE(occurrences(out, notSent), 1u) << out;
    EXPECT_NE(p.err().find("Novatel::configure: the configuration could not be written\n"), std::string::npos)
        << p.err();
}

// The same peer, binary and ASCII, gone for good before the end (its port
// refuses): the closing commands at the end go nowhere, and the end says so
// instead of "unconfiguration done". After every return the line on the
// configuration comes before the next loss's line (the loss is seen by the
// configuration's own writes, or the read that connected), so that it never
// reads as part of the next loss.
TEST(KerlonRecovery, NovatelPeerGoneForGoodIsNotSaidUnconfigured)
{
    struct Case {
        const char* name;
        std::vector<std::string> options;
        uint16_t port; // a NovAtel port of the program's
        std::string done, failed;
    };
    const Case cases[] = {
        { "binary", {}, 3006, "Novatel:: unconfiguration done",
            "Novatel::unconfigure: the un-configuration could not be written\n" },
        { "ASCII", { "-a" }, 3007, "NovatelAscii:: unconfiguration done",
            "NovatelAscii::unconfigure: the un-configuration could not be written\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const std::string host = ownLoopbackHost();
        auto peer = std::make_unique<ClosingPeer>(host, c.port);
        ASSERT_TRUE(rig.closed.good() && peer->good()) << host;
        std::vector<std::string> args = { "-b", "127.0.0.1", "-p", std::to_string(rig.closed.port()), "-N",
            rig.caster(), "-j", "ttyKERLONABSENT", "-O", rig.outputPort(), "-k", rig.dir.path() + "/logs", "-d",
            "tcp:" + host + ":" + std::to_string(peer->port()), "-S", "p" };
        args.insert(args.end(), c.options.begin(), c.options.end());
        Process p(args, rig.dir.path());
        const std::string back = "[INFO] GPS Receiver is back\n";
        ASSERT_TRUE(p.waitForOutput(back, 120, 2)) << p.out() << p.err();
        peer.reset();
        p.signal(SIGINT);
        ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();

        const std::string out = p.out();
        const size_t stopping = out.find("  stopping...\n");
        const size_t stopped = out.find("kerlon::main: receiver stopped\n");
        ASSERT_NE(stopping, std::string::npos) << out;
        ASSERT_NE(stopped, std::string::npos) << out;
        EXPECT_EQ(out.find(c.done, stopping), std::string::npos) << out.substr(stopping);
        EXPECT_EQ(occurrences(p.err(), c.failed), 1u) << p.err();

        // Walks the lines: after each return, the configuration's line first.
        const std::string lost = "[INFO] GPS Receiver lost, reopening...\n";
        const std::string notSent = "[INFO] GPS Receiver configuration could not be sent\n";
        const std::string again = "[INFO] GPS Receiver configured again\n";
        size_t returns = 0, answered = 0, early = 0;
        bool waiting = false; // a return whose configuration line has not come yet
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            line += "\n";
            if (line == back) waiting = true, ++returns;
            if ((line == notSent || line == again) && waiting) waiting = false, ++answered;
            if (line == lost && waiting) ++early;
        }
        EXPECT_GE(returns, 2u);
        EXPECT_EQ(early, 0u) << "losses said before the line on the configuration:\n" << out;
        EXPECT_EQ(answered, returns) << out;
    }
}

// A broker that starts 10 s after the program: the program connects by itself,
// says so once, advertises and reports its status, and obeys the stop command.
TEST(KerlonRecovery, BrokerStartedTenSecondsAfterTheProgram)
{
    TempDir dir("kerlon_recovery");
    const std::string logs = dir.path() + "/logs";
    ClosedPort closed;
    LoopbackListener output(LoopbackListener::Kind::Udp, 0);
    Pty receiver;
    ASSERT_TRUE(closed.good() && output.good());
    kerlon::test::makeRaw(receiver.slave);
    // The broker's port stays free for 10 s: on an address of the test's own.
    const std::string brokerHost = kerlon::test::ownLoopbackAddress();
    const int brokerPort = kerlon::test::freeLoopbackPort(brokerHost);
    const std::string caster = "127.0.0.1:" + std::to_string(closed.port());
    const auto t0 = Clock::now();
    Process p({ "-b", brokerHost, "-p", std::to_string(brokerPort), "-n", "late", "-N", caster, "-j",
                  "ttyKERLONABSENT", "-O", "udp:127.0.0.1:" + std::to_string(output.port()), "-k", logs, "-u",
                  "-d", receiver.name, "-S", "p" },
        dir.path());
    ASSERT_TRUE(p.waitForOutput("Coorndiate System", 60)) << p.out() << p.err();
    std::this_thread::sleep_until(t0 + std::chrono::seconds(10));
    Broker broker("", brokerPort, brokerHost);
    Recorder rec(broker, "tarvo/#");
    ASSERT_TRUE(p.waitForOutput("MQTT connected to " + brokerHost + ":" + std::to_string(brokerPort) + "\n", 70))
        << p.out() << p.err();
    EXPECT_TRUE(kerlon::test::waitFor([&] { return rec.count("tarvo/advertise {") >= 1; })) << rec.text();
    EXPECT_TRUE(kerlon::test::waitFor([&] { return rec.count("tarvo/late/status {") >= 1; })) << rec.text();
    // The stop command may come before the client subscribed again: repeat it.
    EXPECT_TRUE(kerlon::test::waitFor(
        [&] {
            broker.publish("tarvo/late/stop", "");
            return p.out().find("STOP command received") != std::string::npos;
        }));
    ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();
    EXPECT_EQ(occurrences(p.out(), "MQTT connected to "), 1u) << p.out();
    EXPECT_TRUE(kerlon::test::waitFor([&] { return rec.count("tarvo/goodbye {") == 1; })) << rec.text();
}

// SIGHUP while the program solves: the same orderly end as SIGINT, and the four
// MAT files of the run are complete files SciPy reads.
TEST(KerlonRecovery, HangupWhileSolvingLeavesTheFourMatFiles)
{
    TempDir dir("kerlon_recovery");
    const std::string logs = dir.path() + "/logs";
    const std::string root = KERLON_SOURCE_DIR;
    ClosedPort closed;
    LoopbackListener output(LoopbackListener::Kind::Udp, 0);
    ASSERT_TRUE(closed.good() && output.good());
    kerlon::test::DemoReplay demo(dir, { "--speed", "10", "--minutes", "2" });
    ASSERT_TRUE(demo.good()) << demo.logs();

    Process p({ "-u", "-d", demo.receiver.name, "-S", "p", "-N", "127.0.0.1:" + std::to_string(demo.casterPort),
                  "-m", "DEMO", "-A", "user:pass", "-b", "127.0.0.1", "-p", std::to_string(closed.port()), "-j",
                  "ttyKERLONABSENT", "-O", "udp:127.0.0.1:" + std::to_string(output.port()), "-x", "-z", "-k", logs, "-y",
                  root + "/data/igs05.atx", "-c", root + "/data/P1C12011.DCB", "-R", "TRM29659.00     NONE", "-P",
                  "[-3120170.0, 4086925.0, 3761390.0]" },
        dir.path());
    ASSERT_TRUE(p.waitForOutput("Coorndiate System", 60)) << p.out() << p.err();
    demo.start();
    // Solving with corrections: PPP-RTK solutions on the console.
    EXPECT_TRUE(p.waitForOutput("solution method: PPPRTK", 120, 10)) << p.out().substr(0, 4000) << p.err();
    p.signal(SIGHUP);
    const int status = p.wait(60);
    demo.end();
    ASSERT_EQ(status, 0) << p.err();
    EXPECT_TRUE(kerlon::test::inOrder(p.out(), { "  stopping...\n", "[INFO] break loop\n",
                                                   "kerlon::main: receiver stopped\n" }));

    std::string files = "[";
    for (const char* prefix : { "gpsData_", "ssrData_", "pos_", "ephem_" }) {
        const auto found = filesLike(logs, prefix, ".mat");
        ASSERT_EQ(found.size(), 1u) << prefix;
        files += "'" + found[0] + "',";
    }
    files += "]";
    // Every variable of every file, with its number of elements.
    const std::string text = kerlon::test::pythonText("import scipy.io\n"
                                                      "for f in "
        + files
        + ":\n"
          "    m = scipy.io.loadmat(f)\n"
          "    names = [k for k in m if not k.startswith('__')]\n"
          "    print(f.split('/')[-1].split('_')[0], len(names), min(m[k].size for k in names))\n");
    EXPECT_EQ(occurrences(text, "\n"), 4u) << text;
    for (const char* prefix : { "gpsData", "ssrData", "pos", "ephem" }) {
        const size_t at = text.find(std::string(prefix) + " ");
        ASSERT_NE(at, std::string::npos) << text;
        int names = 0, smallest = 0;
        ASSERT_EQ(std::sscanf(text.c_str() + at + std::strlen(prefix), " %d %d", &names, &smallest), 2) << text;
        EXPECT_GT(names, 0) << prefix;
        EXPECT_GT(smallest, 0) << prefix;
    }
}
