// The u-blox configuration messages, byte by byte and against what gpsd's
// ubxtool writes for the same items to a pseudo-terminal; the driver's
// lifecycle on live and replayed streams: configure, un-configure once at
// stop, nothing written to files, a serial port fed through a
// pseudo-terminal, and the pacing of replayed files.
#include "drivers/ublox/ublox_support.h"

#include "io/serialstream.h"
#include "support/pty.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <thread>

using namespace kerlon::test;
using namespace kerlon::test::ubx;

namespace {

// One item of the configuration: ubxtool's name, key, value size in bytes,
// and the values of the configure and unconfigure messages (USB port).
struct Item {
    const char* name;
    uint32_t key;
    int size;
    unsigned enable, disable;
};

const Item kItems[] = {
    { "CFG-USBOUTPROT-UBX", 0x10780001, 1, 1, 0 },
    { "CFG-USBOUTPROT-NMEA", 0x10780002, 1, 0, 0 },
    { "CFG-USBOUTPROT-RTCM3X", 0x10780004, 1, 0, 0 },
    { "CFG-SIGNAL-GPS_ENA", 0x1031001F, 1, 1, 0 },
    { "CFG-SIGNAL-GPS_L1CA_ENA", 0x10310001, 1, 1, 0 },
    { "CFG-SIGNAL-GPS_L2C_ENA", 0x10310003, 1, 1, 0 },
    { "CFG-SIGNAL-GAL_ENA", 0x10310021, 1, 0, 0 },
    { "CFG-SIGNAL-BDS_ENA", 0x10310022, 1, 0, 0 },
    { "CFG-SIGNAL-QZSS_ENA", 0x10310024, 1, 0, 0 },
    { "CFG-SIGNAL-GLO_ENA", 0x10310025, 1, 0, 0 },
    { "CFG-RATE-MEAS", 0x30210001, 2, 1000, 1000 },
    { "CFG-RATE-NAV", 0x30210002, 2, 1, 1 },
    { "CFG-RATE-TIMEREF", 0x20210003, 1, 1, 1 },
    { "CFG-MSGOUT-UBX_RXM_RAWX_USB", 0x209102A7, 1, 1, 1 },
    { "CFG-MSGOUT-UBX_RXM_SFRBX_USB", 0x20910234, 1, 1, 1 },
    { "CFG-MSGOUT-UBX_NAV_POSECEF_USB", 0x20910027, 1, 1, 1 },
};

// The message the table describes: version 0, layer RAM (0x01), reserved,
// then the items in order; framed with the test's own Fletcher sums.
std::vector<uint8_t> expectedMessage(bool enable, const uint32_t* portKeys = nullptr)
{
    Payload p;
    p.u1(0).u1(0x01).zeros(2);
    int i = 0;
    for (const Item& it : kItems) {
        p.u4(portKeys && i < 3 ? portKeys[i] : portKeys && i >= 13 ? it.key - 3 + portKeys[3] : it.key);
        const unsigned v = enable ? it.enable : it.disable;
        for (int k = 0; k < it.size; ++k)
            p.u1((v >> (8 * k)) & 0xFF);
        ++i;
    }
    return frame(0x06, 0x8A, p.b);
}

std::vector<uint8_t> built(UBlox& d, bool enable, int port)
{
    std::vector<uint8_t> b(200, 0xEE);
    const int n = d.buildDefaultMessage(b.data(), b.size(), enable, port);
    b.resize(static_cast<size_t>(n > 0 ? n : 0));
    return b;
}

TEST(UbloxConfig, MessageIsByteExact)
{
    MemoryStream s;
    UBlox d(&s);
    const std::vector<uint8_t> on = built(d, true, UBlox::PORT_USB);
    ASSERT_EQ(on.size(), 94u);
    EXPECT_EQ(on[4] | on[5] << 8, 86); // payload length
    EXPECT_EQ(on[7], 0x01); // RAM layer only
    EXPECT_EQ(on, expectedMessage(true));

    // The un-configuration differs in four values and the checksum only.
    const std::vector<uint8_t> off = built(d, false, UBlox::PORT_USB);
    ASSERT_EQ(off.size(), 94u);
    EXPECT_EQ(off, expectedMessage(false));
    std::vector<size_t> differ;
    for (size_t i = 0; i < on.size(); ++i)
        if (on[i] != off[i]) differ.push_back(i);
    // The values of UBX output, GPS, L1 C/A and L2C follow their keys at 14,
    // 29, 34 and 39; the checksum ends the message.
    EXPECT_EQ(differ, (std::vector<size_t> { 14, 29, 34, 39, 92, 93 }));

    // UART1 and UART2 have their own protocol keys and rate keys (base + port).
    const uint32_t uart1[4] = { 0x10740001, 0x10740002, 0x10740004, 1 };
    const uint32_t uart2[4] = { 0x10760001, 0x10760002, 0x10760004, 2 };
    EXPECT_EQ(built(d, true, UBlox::PORT_UART1), expectedMessage(true, uart1));
    EXPECT_EQ(built(d, false, UBlox::PORT_UART2), expectedMessage(false, uart2));
    // Any other port: the USB message with the configure values.
    EXPECT_EQ(built(d, false, 7), expectedMessage(true));
    // A buffer below 94 bytes gets nothing.
    unsigned char small[93];
    EXPECT_EQ(d.buildDefaultMessage(small, sizeof small, true, UBlox::PORT_USB), 0);
}

TEST(UbloxConfig, GeneralBuilderAppendsTheChecksum)
{
    MemoryStream s;
    UBlox d(&s);
    alignas(2) unsigned char b[64];
    auto fill = [](unsigned char* keys, unsigned short* length) {
        const unsigned char item[] = { 0x01, 0x00, 0x21, 0x30, 0xE8, 0x03 }; // CFG-RATE-MEAS 1000
        std::memcpy(keys, item, sizeof item);
        *length = static_cast<unsigned short>(*length + sizeof item);
    };
    ASSERT_EQ(d.build(b, sizeof b, fill), 18u);
    const std::vector<uint8_t> want
        = frame(0x06, 0x8A, { 0, 0x01, 0, 0, 0x01, 0x00, 0x21, 0x30, 0xE8, 0x03 });
    EXPECT_EQ(std::vector<uint8_t>(b, b + 18), want);
    // Exactly the size fits; one byte less does not.
    EXPECT_EQ(d.build(b, 18, fill), 18u);
    std::ostringstream sink;
    auto* old = std::cout.rdbuf(sink.rdbuf());
    EXPECT_EQ(d.build(b, 17, fill), 0u);
    EXPECT_EQ(d.build(b, 8, fill), 0u); // not even the header fits
    std::cout.rdbuf(old);
    EXPECT_EQ(sink.str(),
        "UBlox::build:: the length of the message exceed the bufsize\n"
        "UBlox::build:: the length of the message exceed the bufsize\n");
}

// What ubxtool (Debian gpsd-clients) writes to a pseudo-terminal for
// "-z NAME,VALUE,1" of each item, as UBX messages.
std::vector<Message> ubxtoolMessages(const std::vector<std::string>& items)
{
    Pty pty;
    if (pty.name.empty()) return {};
    makeRaw(pty.slave);
    std::string cmd = "ubxtool -f " + pty.name + " -P 27 -w 0.2";
    for (const std::string& i : items)
        cmd += " -z " + i;
    cmd += " > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    return messages(pty.receive(1 << 20, 1000));
}

// ubxtool puts all items of one run into one CFG-VALSET in the order given:
// with the driver's items and values it must write the driver's message.
TEST(UbloxConfig, MessagesEqualWhatUbxtoolWrites)
{
    MemoryStream s;
    UBlox d(&s);
    for (bool enable : { true, false }) {
        SCOPED_TRACE(enable ? "configure" : "unconfigure");
        std::vector<std::string> items;
        for (const Item& it : kItems)
            items.push_back(
                std::string(it.name) + "," + std::to_string(enable ? it.enable : it.disable) + ",1");
        const std::vector<Message> sent = ubxtoolMessages(items);
        ASSERT_EQ(sent.size(), 1u) << "ubxtool (gpsd-clients) must be installed";
        const Message& m = sent[0];
        EXPECT_EQ(frame(m.cls, m.id, m.payload), built(d, enable, UBlox::PORT_USB));
    }

    // A one-item message of the general builder is ubxtool's message too.
    const std::vector<Message> one = ubxtoolMessages({ "CFG-RATE-MEAS,1000,1" });
    ASSERT_EQ(one.size(), 1u);
    alignas(2) unsigned char b[64];
    const unsigned long long n = d.build(b, sizeof b, [](unsigned char* keys, unsigned short* length) {
        const unsigned char item[] = { 0x01, 0x00, 0x21, 0x30, 0xE8, 0x03 }; // 0x30210001 = 1000 (uint16)
        std::memcpy(keys, item, sizeof item);
        *length = static_cast<unsigned short>(*length + sizeof item);
    });
    EXPECT_EQ(std::vector<uint8_t>(b, b + n), frame(one[0].cls, one[0].id, one[0].payload));
}

// ---------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------

TEST(UbloxLifecycle, ConfigurationOnlyToLiveStreamsAndUnconfigurationOnce)
{
    MemoryStream s;
    UBlox d(&s);
    {
        Console q;
        EXPECT_FALSE(d.configure()); // a replayed stream is not configured
        EXPECT_FALSE(d.unconfigure());
        EXPECT_FALSE(d.configure(UBlox::PORT_USB));
        d.stop();
        EXPECT_EQ(q.out.str(), "");
    }
    EXPECT_EQ(s.writes(), 0u);

    MemoryStream live({}, true);
    UBlox l(&live);
    {
        Console q;
        l.stop(); // not configured: nothing sent
        EXPECT_EQ(live.writes(), 0u);
        EXPECT_TRUE(l.configure());
        EXPECT_EQ(q.out.str(), "UBlox::configure:[USB] configuration done\n");
    }
    EXPECT_EQ(live.written(), expectedMessage(true));
    {
        Console q;
        EXPECT_FALSE(l.configure(UBlox::PORT_UART1)); // refused, nothing sent
        EXPECT_EQ(q.err.str(), "UBlox::configure: only support USB, UART1, or UART2 ports\n");
        l.start(false);
        l.stop();
        l.stop();
        EXPECT_EQ(q.out.str(), "UBlox:: unconfiguration done\n");
    }
    EXPECT_EQ(live.writes(), 2u);
    EXPECT_EQ(live.written(), cat({ expectedMessage(true), expectedMessage(false) }));
    EXPECT_FALSE(l.m_running);
}

// A live device whose writes fail.
class BrokenLink : public MemoryStream {
public:
    BrokenLink()
        : MemoryStream({}, true)
    {
    }
    int64_t write(const char*, size_t) override
    {
        ++attempts;
        return 0;
    }
    int attempts = 0;
};

TEST(UbloxLifecycle, FailedWriteIsNoConfiguration)
{
    BrokenLink link;
    UBlox d(&link);
    Console q;
    EXPECT_FALSE(d.configure());
    EXPECT_FALSE(d.m_configured);
    EXPECT_EQ(q.err.str(), "UBlox::configure:[USB] the configuration could not be written\n");
    EXPECT_EQ(q.out.str(), "");
    d.stop(); // nothing was configured: no un-configuration
    EXPECT_EQ(link.attempts, 1);
    EXPECT_FALSE(d.unconfigure());
}

TEST(UbloxLifecycle, SerialPortThroughAPseudoTerminal)
{
    ClockAt clock(2023, 9, 19);
    Pty pty;
    ASSERT_FALSE(pty.name.empty());
    makeRaw(pty.master);
    makeRaw(pty.slave);
    Serial port(pty.name, true);
    ASSERT_TRUE(port.open());
    port.timeout(100);
    UBlox d(&port);
    std::atomic<int> epochs { 0 };
    std::atomic<int> ephemerides { 0 };
    d.setHandler(
        [&](gnss_msg_t kind, void*, void*) {
            epochs += kind == GNSS_MSG_OBS;
            ephemerides += kind == GNSS_MSG_EPH;
        },
        nullptr);
    Console q;
    ASSERT_TRUE(d.configure());
    const std::vector<uint8_t> on = expectedMessage(true);
    const std::vector<uint8_t> off = expectedMessage(false);
    EXPECT_EQ(pty.receive(94), std::string(on.begin(), on.end()));
    d.start(false);
    const std::string log = readFile(kF9Log);
    for (size_t i = 0; i < log.size(); i += 4096) {
        const std::string chunk = log.substr(i, 4096);
        size_t done = 0;
        while (done < chunk.size()) {
            const ssize_t w = ::write(pty.master, chunk.data() + done, chunk.size() - done);
            if (w > 0) done += static_cast<size_t>(w);
        }
    }
    // Every byte read, and the messages of the last ones handled (a byte is
    // counted when it is read, before its message is decoded).
    kerlon::test::waitFor([&] { return d.m_bytes.load() >= log.size() && epochs >= 36 && ephemerides >= 9; });
    EXPECT_EQ(epochs, 36);
    EXPECT_EQ(ephemerides, 9);
    EXPECT_GE(d.datarate(false), 0);
    d.stop();
    EXPECT_FALSE(d.m_running);
    EXPECT_EQ(pty.receive(94), std::string(off.begin(), off.end()));
    EXPECT_EQ(d.m_bytes.load(), log.size());
}

TEST(UbloxLifecycle, ReplayedFileAtMostTwentyEpochsPerSecond)
{
    ClockAt clock(2023, 9, 19);
    FileStream file;
    ASSERT_TRUE(file.open(kF9Log, std::ios::in | std::ios::binary));
    UBlox d(&file);
    std::atomic<int> epochs { 0 };
    d.setHandler([&](gnss_msg_t kind, void*, void*) { epochs += kind == GNSS_MSG_OBS; }, nullptr);
    Console q;
    EXPECT_FALSE(d.configure());
    const auto t0 = PtyClock::now();
    d.run(); // returns at the end of the file
    const double ms = msSince(t0);
    EXPECT_EQ(epochs, 36);
    // A 50 ms pause follows each epoch: 36 epochs take at least 1.8 s.
    EXPECT_GE(ms, 36 * 50.0 - 1.0);
    EXPECT_FALSE(d.m_running);
    d.stop(); // nothing is written to the file
}

} // namespace
