// NovAtel ASCII driver on a serial port over a pseudo-terminal pair: the
// commands it writes (the test plays the receiver on the controlling side) and
// its reader thread on live lines.
#include "drivers/novatel/novatel_support.h"

#include "drivers/novatel/novatelascii.h"
#include "io/serialstream.h"
#include "support/novatel_ascii_writer.h"
#include "support/pty.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

using namespace kerlon::test;
namespace nov = kerlon::test::novatel;

namespace {

const std::string kUnlog27 = "unlog rangea\nunlog gpsephema\nunlog satxyz2a\nunlog gpgsv\nunlog ionutca\n";
const std::string kLog27 = "log rangea ontime 1\r\nlog satxyz2a ontime 1\r\nlog gpgsv ontime 1\r\n"
                           "log ionutca onchanged\r\nlog gpsephema onchanged\r\n";

class NovatelAsciiSerial : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(pty.name.empty()) << "no pseudo-terminal";
        port = std::make_unique<Serial>(pty.name, true);
        ASSERT_TRUE(port->good());
        ASSERT_TRUE(port->timeout(100));
    }
    Pty pty;
    std::unique_ptr<Serial> port;
};

TEST_F(NovatelAsciiSerial, ConfigurationSwitchesEverythingOffThenRequestsAsciiLogs)
{
    struct Case {
        const char* port;
        int required;
        std::string wire;
        std::string console;
    };
    const std::string off = "NovatelAscii:: unconfiguration done\n";
    const std::string done = "NovatelAscii:: configuration done\n";
    const Case cases[] = {
        { "", 27, kUnlog27 + kLog27, echoed(kUnlog27) + off + echoed(kLog27) + done },
        { "", 3, "unlog rangea\nunlog gpsephema\nunlog satxyz2a\nunlog gpgsv\n"
                 "log rangea ontime 1\r\nlog satxyz2a ontime 1\r\nlog gpgsv ontime 1\r\n"
                 "log gpsephema onchanged\r\n",
            "" },
        { "", 1, "unlog rangea\nunlog gpsephema\nlog rangea ontime 1\r\nlog gpsephema onchanged\r\n", "" },
        { "COM2", 27,
            "interfacemode COM2 novatel novatel off\r\nunlogall COM2\ninterfacemode COM2 novatel novatel on\n"
                + kLog27,
            "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "port '" << c.port << "' required " << c.required);
        NovatelAscii d(port.get(), c.port);
        d.m_requiredLogs = c.required;
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(d.configure());
        const std::string console = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(pty.receive(c.wire.size()), c.wire);
        if (!c.console.empty()) {
            EXPECT_EQ(console, c.console);
        }
    }
}

TEST_F(NovatelAsciiSerial, BinaryLogRequestsAreSentForTheirAsciiForm)
{
    struct Case {
        const char* port;
        const char* command;
        std::string wire;
    };
    const Case cases[] = {
        // What the application sends after configure() and after its first fixed solution.
        { "", "log gpsephemb ontime 5\r\n", "log gpsephema ontime 5\r\n" },
        { "", "log gpsephemb onchanged\r\n", "log gpsephema onchanged\r\n" },
        { "", "LOG RANGEB ONTIME 1\r\n", "LOG RANGEA ONTIME 1\r\n" },
        { "", "log gpgsv ontime 1\r\n", "log gpgsv ontime 1\r\n" },
        { "", "log gpsephema onchanged\r\n", "log gpsephema onchanged\r\n" },
        { "", "unlog gpsephemb\r\n", "unlog gpsephemb\r\n" },
        { "COM2", "log gpsephemb ontime 5\r\n",
            "interfacemode COM2 novatel novatel off\nlog gpsephema ontime 5\r\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        NovatelAscii d(port.get(), c.port);
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(d.configure(c.command));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), echoed(c.wire));
        EXPECT_EQ(pty.receive(c.wire.size()), c.wire);
    }
    NovatelAscii none(nullptr, "");
    EXPECT_FALSE(none.configure());
    EXPECT_FALSE(none.configure("log gpsephemb ontime 5\r\n"));
}

TEST_F(NovatelAsciiSerial, ReaderDecodesLiveLinesAndStopUnlogs)
{
    NovatelAscii d(port.get(), "");
    d.m_requiredLogs = 27;
    KindLog log;
    d.m_handler = log.handler();

    ::testing::internal::CaptureStdout();
    d.start(false);
    nov::AsciiWriter w;
    w.append("<OK\r\n[COM1]<OK\r\n");
    nov::IonUtc ion;
    w.ionutc(1316, 518400.0, ion);
    _gnss_ephemeris e {};
    e.PRN = 5;
    e.week = 1316;
    w.gpsephem(1316, 518400.0, e);
    w.range(1316, 518400.0, { nov::RangeObs::gps(5, 0, 2.1e7, -5.0) });
    std::string sat = nov::asciiLine("SATXYZ2A", 1316, 518400.0, nov::satxyz2Text({ { 5, 1.5e7, 1e7, 2e7, 3, 0, 0 } }));
    w.append(sat.substr(0, sat.size() - 2) + "\n"); // a line feed only
    pty.send(w.text());
    kerlon::test::waitFor([&] { return log.count() >= 5; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // silent: timed reads only

    const auto t1 = PtyClock::now();
    d.stop();
    const double stopMs = msSince(t1);
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(d.m_thread.joinable());
    // One read time-out (100 ms), then five commands of 50 ms; the limit leaves
    // a busy machine room and catches a reader that does not end.
    EXPECT_LT(stopMs, 10000.0 + 5 * 50.0);
    EXPECT_EQ(log.kinds(),
        (std::vector<gnss_msg_t> { GNSS_MSG_IONO, GNSS_MSG_EPH, GNSS_MSG_OBS, GNSS_MSG_SVPOS, GNSS_MSG_EPOCH }));
    EXPECT_EQ(pty.receive(kUnlog27.size()), kUnlog27);
    EXPECT_EQ(console, echoed(kUnlog27) + "NovatelAscii:: unconfiguration done\n");
    EXPECT_EQ(d.m_bytes.load(), w.text().size());
}

} // namespace
