// The NMEA parser reading real streams: a file replayed to its end, and a serial
// port (a pseudo-terminal) read on the parser's own thread while a sentence
// builder writes to the same port.
#include "drivers/nmea/micanmea.h"
#include "drivers/nmea/micanmeabuilder.h"

#include "drivers/nmea/nmea_support.h"
#include "support/pty.h"
#include "support/tempdir.h"
#include "support/waitfor.h"
#include "io/serialstream.h"
#include "io/stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <thread>
#include <unistd.h>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

using Clock = kerlon::test::PtyClock;
using kerlon::test::makeRaw;
using kerlon::test::msSince;
using kerlon::test::Pty;

// Callback kinds and GGA altitudes, collected on the reader's thread.
struct Log {
    std::mutex mutex;
    std::vector<MicaNMEA::msg_t> kinds;
    std::vector<double> altitudes;

    void attach(MicaNMEA& p)
    {
        p.m_handler = [this](MicaNMEA::system_t, MicaNMEA::msg_t k, void* rec, void*) {
            std::lock_guard<std::mutex> lock(mutex);
            kinds.push_back(k);
            if (k == MicaNMEA::MSG_GGA) altitudes.push_back(static_cast<MicaNMEA::gga_t*>(rec)->altitude);
            return false;
        };
    }
    size_t count(MicaNMEA::msg_t k)
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (auto x : kinds)
            n += x == k;
        return n;
    }
    // Waits for n callbacks of kind k (a generous while).
    bool waitFor(MicaNMEA::msg_t k, size_t n)
    {
        return kerlon::test::waitFor([&] { return count(k) >= n; });
    }
};

} // namespace

// Ten copies of a file of four sentences (2880 bytes): 40 sentences at 50 ms
// take 2 s; a pause of 10 ms after each byte would add 29 s, far beyond what a
// busy machine adds.
TEST(MicaNMEAStream, FileIsReplayedAtItsPaceToTheEnd)
{
    const std::string four = kerlon::test::readFile(nmeatest::DATA + "/nmea/nmea_w_correct_checksum.nmea");
    ASSERT_EQ(four.size(), 288u);
    std::string ten;
    for (int i = 0; i < 10; ++i)
        ten += four;
    kerlon::test::TempDir dir("nmeareplay");
    FileStream file;
    ASSERT_TRUE(file.open(dir.write("ten.nmea", ten), std::ios::in | std::ios::binary));
    EXPECT_FALSE(file.live());
    EXPECT_FALSE(file.eos());

    MicaNMEA p;
    Log log;
    log.attach(p);
    p.m_stream = &file;
    const auto t0 = Clock::now();
    p.run();
    const double ms = msSince(t0);
    // The loop sees the end of the file before it asks for another byte.
    std::vector<MicaNMEA::msg_t> want;
    for (int i = 0; i < 10; ++i)
        want.insert(want.end(), { MicaNMEA::MSG_GGA, MicaNMEA::MSG_RMC, MicaNMEA::MSG_GGA, MicaNMEA::MSG_RMC });
    EXPECT_EQ(log.kinds, want);
    EXPECT_EQ(log.altitudes, std::vector<double>(20, 2.70));
    EXPECT_FALSE(p.m_running);
    EXPECT_EQ(p.m_lastResult, 2);
    EXPECT_GE(ms, 40 * 50 - 5) << "a file is replayed at 50 ms per sentence";
    EXPECT_LT(ms, 15000) << "and without pauses between the bytes";
    EXPECT_TRUE(file.eos());

    // A read at the end reports it, to the callback too.
    EXPECT_EQ(p.process(), -2);
    EXPECT_EQ(p.m_lastResult, -2);
    want.push_back(MicaNMEA::MSG_EOS);
    EXPECT_EQ(log.kinds, want);
}

TEST(MicaNMEAStream, ThreadOnAFileEndsByItself)
{
    FileStream file;
    ASSERT_TRUE(
        file.open(nmeatest::DATA + "/nmea/nmea_w_correct_checksum.nmea", std::ios::in | std::ios::binary));
    MicaNMEA p;
    Log log;
    log.attach(p);
    p.m_stream = &file;
    p.start();
    EXPECT_TRUE(log.waitFor(MicaNMEA::MSG_RMC, 2));
    kerlon::test::waitFor([&] { return !p.m_running; });
    EXPECT_FALSE(p.m_running) << "the loop ended at the end of the file";
    EXPECT_EQ(log.count(MicaNMEA::MSG_GGA), 2u);

    // Started again on the rewound file after the loop has ended by itself.
    ASSERT_TRUE(file.rewind());
    p.start();
    EXPECT_TRUE(log.waitFor(MicaNMEA::MSG_RMC, 4));
    p.stop();
    EXPECT_EQ(log.count(MicaNMEA::MSG_GGA), 4u);
}

TEST(MicaNMEAStream, SerialPortReadOnItsThreadWhileTheBuilderWritesToIt)
{
    Pty pty;
    ASSERT_FALSE(pty.name.empty()) << "openpty failed";
    makeRaw(pty.slave);
    Serial port(pty.name, true);
    ASSERT_TRUE(port.good());
    ASSERT_TRUE(port.timeout(100));
    EXPECT_TRUE(port.live());
    EXPECT_FALSE(port.eos());

    MicaNMEA p;
    Log log;
    log.attach(p);
    p.m_stream = &port;
    p.start();

    // Bytes arriving in pieces, with noise before the first '$'.
    const std::string gsv[3] = {
        "$GPGSV,3,1,11,03,13,281,36,04,14,320,39,16,41,254,44,26,66,294,47,1*6A\r\n",
        "$GPGSV,3,2,11,27,12,198,37,28,62,068,46,29,37,055,44,31,66,354,46,1*68\r\n",
        "$GPGSV,3,3,11,32,34,167,45,41,25,244,36,50,50,190,41,1*5B\r\n",
    };
    pty.send("\x01\xb5garbage");
    for (const auto& s : gsv) {
        pty.send(s.substr(0, 10));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pty.send(s.substr(10));
    }
    ASSERT_TRUE(log.waitFor(MicaNMEA::MSG_GSV, 3));
    EXPECT_EQ(p.m_lastKind, MicaNMEA::MSG_GSV);

    // The builder writes to the same port while the reader thread waits on it.
    MicaNMEABuilder builder;
    builder.m_outputs[0] = &port;
    const auto built = builder.build(18.0, 37.5, 127.25, 60.0, 4, 8, 0.9);
    ASSERT_GT(built.length, 0);
    const std::string sent(built.text, static_cast<size_t>(built.length));
    EXPECT_EQ(pty.receive(sent.size()), sent);
    // Looped back: the reader parses what the writer wrote.
    pty.send(sent);
    ASSERT_TRUE(log.waitFor(MicaNMEA::MSG_GGA, 1));
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        EXPECT_EQ(log.altitudes, (std::vector<double> { 60.0 }));
    }

    // stop() ends the thread within about one read time-out (100 ms; the limit
    // leaves a busy machine room and catches a wait without end).
    const auto t0 = Clock::now();
    p.stop();
    EXPECT_LT(msSince(t0), 10000);
    EXPECT_FALSE(p.m_thread.joinable());
    EXPECT_EQ(log.count(MicaNMEA::MSG_EOS), 0u) << "a serial port never ends";
}

TEST(MicaNMEAStream, HungUpDeviceEndsTheStreamWithOneReadError)
{
    Pty pty;
    ASSERT_FALSE(pty.name.empty()) << "openpty failed";
    Serial port(pty.name, true);
    ASSERT_TRUE(port.good());
    ASSERT_TRUE(port.timeout(100));
    ::close(pty.slave); // only the port keeps the terminal side open
    pty.slave = -1;

    MicaNMEA p;
    Log log;
    log.attach(p);
    p.m_stream = &port;
    CaptureStderr();
    p.start();
    pty.closeMaster(); // the device hangs up
    // A hung-up port is a lost device: its stream ends (the owner reopens it),
    // the failure is reported once instead of on every read, and the reader ends.
    const auto hungUp = Clock::now();
    while (!port.eos() && msSince(hungUp) < 20000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(port.eos());
    const auto t0 = Clock::now();
    p.stop();
    EXPECT_LT(msSince(t0), 10000); // within a read time-out, not a wait without end
    const std::string err = GetCapturedStderr();
    size_t failures = 0;
    for (size_t i = err.find("ReadFile error"); i != std::string::npos; i = err.find("ReadFile error", i + 1))
        ++failures;
    EXPECT_EQ(failures, 1u) << err;
    EXPECT_EQ(log.count(MicaNMEA::MSG_EOS), 1u);
}
