// NovAtel driver commands and reader thread on real devices: a serial port on a
// pseudo-terminal pair (socat; the test plays the receiver on the other
// terminal) and a file stream, which never receives a command.
#include "drivers/novatel/novatel_support.h"

#include "drivers/novatel/novatelascii.h"
#include "io/serialstream.h"
#include "io/stream.h"
#include "support/socatpty.h"
#include "support/tempdir.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

using namespace kerlon::test;
namespace nov = kerlon::test::novatel;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The receiver's end of the pair.
class ReceiverSide {
public:
    explicit ReceiverSide(const std::string& tty)
        : m_fd(::open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK))
    {
    }
    ~ReceiverSide()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool good() const { return m_fd >= 0; }
    // What the driver wrote, until n bytes came or ms passed.
    std::string receive(size_t n, int ms = 30000) const
    {
        std::string out;
        const auto t0 = Clock::now();
        while (out.size() < n && msSince(t0) < ms) {
            pollfd p { m_fd, POLLIN, 0 };
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[512];
            const ssize_t r = ::read(m_fd, buf, sizeof buf);
            if (r > 0) out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }
    void send(const std::vector<uint8_t>& bytes) const
    {
        ASSERT_EQ(::write(m_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

private:
    int m_fd;
};

const std::string kConfigure27 = "log bestposb ontime 1\r\n"
                                 "log rangeb ontime 1\r\n"
                                 "log gpsephemb onchanged\r\n"
                                 "log ionutcb onchanged\r\n"
                                 "log satxyz2b ontime 1\r\n"
                                 "log gpgsv ontime 1\r\n";
const std::string kUnconfigure27 = "unlog bestposb\r\n"
                                   "unlog rangeb\r\n"
                                   "unlog gpsephemb\r\n"
                                   "unlog satxyz2b\r\n"
                                   "unlog gpgsv\r\n"
                                   "unlog ionutcb\r\n";

class NovatelSerial : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.good()) << "socat must be installed";
        port = std::make_unique<Serial>(pty.first(), true);
        ASSERT_TRUE(port->good());
        ASSERT_TRUE(port->timeout(100));
        receiver = std::make_unique<ReceiverSide>(pty.second());
        ASSERT_TRUE(receiver->good());
    }
    SocatPty pty;
    std::unique_ptr<Serial> port;
    std::unique_ptr<ReceiverSide> receiver;
};

TEST_F(NovatelSerial, ConfigurationCommandsAndTheirEchoes)
{
    struct Case {
        const char* port;
        int required;
        std::string wire;
    };
    const Case cases[] = {
        { "", 27, kConfigure27 },
        { "", 3,
            "log bestposb ontime 1\r\nlog rangeb ontime 1\r\nlog gpsephemb onchanged\r\n"
            "log satxyz2b ontime 1\r\nlog gpgsv ontime 1\r\n" },
        { "", 1, "log bestposb ontime 1\r\nlog rangeb ontime 1\r\nlog gpsephemb onchanged\r\n" },
        { "COM2", 27, "interfacemode COM2 novatel novatel off\r\n" + kConfigure27 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "port '" << c.port << "' required " << c.required);
        Novatel d(port.get(), c.port);
        d.m_requiredLogs = c.required;
        ::testing::internal::CaptureStdout();
        const auto t0 = Clock::now();
        EXPECT_TRUE(d.configure());
        const double ms = msSince(t0);
        const std::string out = ::testing::internal::GetCapturedStdout();
        // Each command is followed by a 50 ms pause.
        const size_t commands = static_cast<size_t>(std::count(c.wire.begin(), c.wire.end(), '\n'));
        EXPECT_GE(ms, 50.0 * commands - 1.0);
        EXPECT_EQ(receiver->receive(c.wire.size()), c.wire);
        EXPECT_EQ(out, echoed(c.wire) + "Novatel:: configuration done\n");
    }

    // One command, with the interfacemode line when a port name is set.
    for (const std::string name : { "", "COM2" }) {
        Novatel d(port.get(), name);
        const std::string cmd = "log gpsephemb ontime 5\r\n";
        const std::string wire = (name.empty() ? "" : "interfacemode COM2 novatel novatel off\r\n") + cmd;
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(d.configure(cmd));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), echoed(wire));
        EXPECT_EQ(receiver->receive(wire.size()), wire);
    }
}

TEST_F(NovatelSerial, ReaderDecodesLiveBytesEchoesErrorsAndStopsOnASilentPort)
{
    ClockAt clock(2005, 4, 2);
    Novatel d(port.get(), "");
    d.m_requiredLogs = 27;
    KindLog log;
    d.m_handler = log.handler();

    ::testing::internal::CaptureStdout();
    d.start(false);
    nov::LogWriter w;
    w.append(std::string("<OK\r\n<ERROR:Invalid Message. Field = 2\r\n"));
    w.range(kWeek2005, 518400.0, { nov::RangeObs::gps(5, 0, 2.1e7, -5.0) });
    w.satxyz2(kWeek2005, 518400.0, { { 5, 1.5e7, 1.0e7, 2.0e7, 3.0, 0, 0 } });
    receiver->send(w.bytes());
    kerlon::test::waitFor([&] { return log.count() >= 2; });
    // Silent for a while: the reader waits in its timed reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto t1 = Clock::now();
    d.stop();
    const double stopMs = msSince(t1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(d.m_thread.joinable());
    // The reader ends within one read time-out (100 ms); the six un-logging
    // commands take 50 ms each after it. The limit leaves a busy machine room
    // and catches a reader that does not end.
    EXPECT_LT(stopMs, 10000.0 + 6 * 50.0);
    EXPECT_EQ(log.kinds(), (std::vector<gnss_msg_t> { GNSS_MSG_OBS, GNSS_MSG_SVPOS }));
    EXPECT_EQ(receiver->receive(kUnconfigure27.size()), kUnconfigure27);
    EXPECT_EQ(out,
        "<ERROR:Invalid Message. Field = 2\n" + echoed(kUnconfigure27) + "Novatel:: unconfiguration done\n");
    EXPECT_EQ(d.m_bytes.load(), w.bytes().size());
}

TEST_F(NovatelSerial, UnconfigurationWithAPortName)
{
    Novatel d(port.get(), "COM2");
    d.m_requiredLogs = 27;
    ::testing::internal::CaptureStdout();
    d.start(false);
    d.stop();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string wire = "unlogall COM2\r\ninterfacemode COM2 novatel novatel on\r\n";
    EXPECT_EQ(receiver->receive(wire.size()), wire);
    EXPECT_EQ(out, echoed(wire) + "Novatel:: unconfiguration done\n");
}

TEST(NovatelFile, NoCommandsToAFileAndTheReaderEndsAtItsEnd)
{
    ClockAt clock(2005, 4, 2);
    TempDir dir("novatelfile");
    nov::LogWriter w;
    w.range(kWeek2005, 518400.0, { nov::RangeObs::gps(5, 0, 2.1e7, -5.0) });
    const std::string bytes(w.bytes().begin(), w.bytes().end());
    const std::string path = dir.write("session.gps", bytes);

    FileStream file;
    ASSERT_TRUE(file.open(path, std::ios::in | std::ios::out | std::ios::binary));
    Novatel d(&file, "COM1");
    d.m_requiredLogs = 27;
    int observations = 0;
    d.m_handler = [&](gnss_msg_t kind, void*, void*) { observations += kind == GNSS_MSG_OBS; };
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(d.configure());
    EXPECT_TRUE(d.configure("log gpsephemb ontime 5\r\n"));
    d.start(false);
    kerlon::test::waitFor([&] { return !d.m_running; });
    EXPECT_FALSE(d.m_running) << "the reader ends at the end of the file";
    d.stop();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_EQ(observations, 1);
    file.close();
    EXPECT_EQ(readFile(path), bytes);

    Novatel none(nullptr, "");
    EXPECT_FALSE(none.configure());
    EXPECT_FALSE(none.configure("log rangeb ontime 1\r\n"));
}

} // namespace

namespace {

// A live device that takes of each command (counted from 0) what took(index,
// size) says, and keeps what it took.
class TakingDevice : public MemoryStream {
public:
    explicit TakingDevice(std::function<size_t(int, size_t)> took)
        : MemoryStream({}, true)
        , m_took(std::move(took))
    {
    }
    int64_t write(const char* data, size_t n) override
    {
        const size_t k = std::min(n, m_took(m_commands++, n));
        MemoryStream::write(data, k);
        return static_cast<int64_t>(k);
    }

private:
    std::function<size_t(int, size_t)> m_took;
    int m_commands = 0;
};

// Devices that take every command whole, or not.
struct Taking {
    const char* name;
    std::function<size_t(int, size_t)> took;
    bool whole;
};
const Taking kTaking[] = {
    { "takes every command", [](int, size_t n) { return n; }, true },
    { "takes nothing", [](int, size_t) { return size_t { 0 }; }, false },
    { "cuts the third command", [](int k, size_t n) { return k == 2 ? n - 1 : n; }, false },
    { "takes only the first command", [](int k, size_t n) { return k == 0 ? n : 0; }, false },
};

// The two drivers, their commands and their lines.
struct Driver {
    const char* name;
    std::function<std::unique_ptr<GNSSReceiver>(Stream*)> make;
    std::function<bool(GNSSReceiver&, const std::string&)> command;
    std::function<bool(GNSSReceiver&)> unconfigure;
    std::string configured, notConfigured, unconfigured, notUnconfigured;
    bool unlogsFirst; // configure() sends the un-logging commands first
};
const Driver kDrivers[] = {
    { "binary", [](Stream* s) { return std::unique_ptr<GNSSReceiver>(new Novatel(s, "")); },
        [](GNSSReceiver& r, const std::string& c) { return static_cast<Novatel&>(r).configure(c); },
        [](GNSSReceiver& r) { return static_cast<Novatel&>(r).unconfigure(); }, "Novatel:: configuration done\n",
        "Novatel::configure: the configuration could not be written\n", "Novatel:: unconfiguration done\n",
        "Novatel::unconfigure: the un-configuration could not be written\n", false },
    { "ASCII", [](Stream* s) { return std::unique_ptr<GNSSReceiver>(new NovatelAscii(s, "")); },
        [](GNSSReceiver& r, const std::string& c) { return static_cast<NovatelAscii&>(r).configure(c); },
        [](GNSSReceiver& r) { return static_cast<NovatelAscii&>(r).unconfigure(); },
        "NovatelAscii:: configuration done\n", "NovatelAscii::configure: the configuration could not be written\n",
        "NovatelAscii:: unconfiguration done\n",
        "NovatelAscii::unconfigure: the un-configuration could not be written\n", true },
};

// What a call of the driver on a fresh device that takes as given returns and
// prints.
struct Said {
    bool result;
    std::string out, err;
};
Said said(const Driver& driver, const Taking& device, const std::function<bool(GNSSReceiver&)>& call)
{
    TakingDevice link(device.took);
    auto d = driver.make(&link);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Said s;
    s.result = call(*d);
    s.err = ::testing::internal::GetCapturedStderr();
    s.out = ::testing::internal::GetCapturedStdout();
    return s;
}

} // namespace

// Both drivers call their configuration done only when the device took every
// command whole: a device that takes nothing (a receiver connection that has
// ended: a peer that accepts and closes) or cuts one command gets the line
// that the configuration could not be written, and false, as from the u-blox
// driver; so does a single command.
TEST(NovatelCommands, ConfigurationDoneOnlyWhenEveryCommandWasTakenWhole)
{
    for (const Driver& driver : kDrivers)
        for (const Taking& device : kTaking) {
            SCOPED_TRACE(std::string(driver.name) + ", a device that " + device.name);
            const Said all = said(driver, device, [](GNSSReceiver& r) { return r.configure(); });
            EXPECT_EQ(all.result, device.whole);
            EXPECT_EQ(all.out.find(driver.configured) != std::string::npos, device.whole) << all.out;
            EXPECT_EQ(all.err, device.whole ? "" : driver.notConfigured);

            // One command: true when the device took it whole.
            const std::string command = "log gpsephemb ontime 5\r\n";
            const Said one = said(driver, device, [&](GNSSReceiver& r) { return driver.command(r, command); });
            EXPECT_EQ(one.result, device.took(0, command.size()) == command.size());
        }
}

// The same for the closing commands (stop()'s un-configuration): "unconfiguration
// done" only when the device took every one whole, else the line that the
// un-configuration could not be written, and false, as from the u-blox driver.
// NovatelAscii's configuration switches every log off first: a device that did
// not take those commands gets no "unconfiguration done" from it either, only
// the configuration's own line.
TEST(NovatelCommands, UnconfigurationDoneOnlyWhenEveryCommandWasTakenWhole)
{
    for (const Driver& driver : kDrivers)
        for (const Taking& device : kTaking) {
            SCOPED_TRACE(std::string(driver.name) + ", a device that " + device.name);
            const Said closing = said(driver, device, driver.unconfigure);
            EXPECT_EQ(closing.result, device.whole);
            EXPECT_EQ(closing.out.find(driver.unconfigured) != std::string::npos, device.whole) << closing.out;
            EXPECT_EQ(closing.err, device.whole ? "" : driver.notUnconfigured);

            // The configuration (the ASCII driver's switches the logs off
            // first; with at least three un-logging commands, every device
            // here takes those whole exactly when it takes everything whole).
            const Said configuration = said(driver, device, [](GNSSReceiver& r) { return r.configure(); });
            EXPECT_EQ(configuration.out.find(driver.unconfigured) != std::string::npos,
                driver.unlogsFirst && device.whole)
                << configuration.out;
            EXPECT_EQ(configuration.err, device.whole ? "" : driver.notConfigured);
        }
}
