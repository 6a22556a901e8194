// Device openers against real pseudo-terminals (socat) and loopback listeners.
#include "app/kerlon_run/devices.h"
#include "io/serialstream.h"
#include "io/stream.h"
#include "io/reopeningstream.h"
#include "io/tcpstream.h"
#include "io/udpstream.h"
#include "support/envvar.h"
#include "support/loopbacklistener.h"
#include "support/socatpty.h"
#include "support/testresolver.h"
#include "support/tempdir.h"
#include "support/udpports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using kerlon::test::ClosedPort;
using kerlon::test::EnvVar;
using kerlon::test::LoopbackListener;
using kerlon::test::SocatPty;
using kerlon::test::TempDir;
using kerlon::test::sendDatagram;
using kerlon::test::freeUdpPort;
using kerlon::test::sttyHas;
using kerlon::test::sttyReport;

namespace {

struct Console {
    std::string out;
    std::string err;
};

// Runs body with standard output and error captured.
Console capture(const std::function<void()>& body)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    body();
    Console c;
    c.err = testing::internal::GetCapturedStderr();
    c.out = testing::internal::GetCapturedStdout();
    return c;
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Reads what arrives at the far end of a pseudo-terminal pair: n bytes, or
// what came in 30 s.
std::string readPeer(const std::string& tty, size_t n)
{
    const int fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return "open failed";
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const ssize_t r = ::read(fd, buf, sizeof(buf));
        if (r > 0) got.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    return got;
}

// A stream object that stands for "what the holder had before".
class MarkerStream : public FileStream { };

// What the stream reads with the decoder's timed reads: n bytes, or what came
// in 30 s.
std::string readStream(Stream& stream, size_t n)
{
    std::string got;
    char buf[64];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
        const int64_t r = stream.read(buf, std::min(sizeof(buf), n - got.size()), 100);
        if (r > 0) got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

// Sockets this process holds open.
int openSockets()
{
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

// The IPv4 addresses of this machine's interfaces other than loopback
// (getifaddrs), or with broadcast their subnets' broadcast addresses.
std::vector<std::string> interfaceAddresses(bool broadcast)
{
    std::vector<std::string> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return found;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
        const sockaddr* a = broadcast ? ((i->ifa_flags & IFF_BROADCAST) ? i->ifa_broadaddr : nullptr) : i->ifa_addr;
        if (!a || a->sa_family != AF_INET) continue;
        char dotted[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, dotted, sizeof(dotted));
        found.push_back(dotted);
    }
    ::freeifaddrs(list);
    return found;
}

} // namespace

// Without a device text each opener tries its own serial port with the default
// settings; none of these ports exists here.
TEST(DeviceOpenersTest, SerialDefaultsWhenNoTextIsGiven)
{
    struct Case {
        const char* port;
        std::function<bool(std::unique_ptr<Stream>&, const char*, std::string&)> open;
        const char* text; // device text reported by the receiver opener
        const char* out;
    };
    const Case cases[] = {
        { "ttyUSB4",
            [](std::unique_ptr<Stream>& s, const char* d, std::string& t) {
                bool network = true;
                const bool ok = configureRecvStreamDevice(s, d, true, t, network, false, false);
                EXPECT_FALSE(network);
                return ok;
            },
            "ttyUSB4:115200:8:n:1:off",
            "GNSS Receiver Serial not found: /dev/ttyUSB4: No such file or directory\n" },
        { "ttyACM0",
            [](std::unique_ptr<Stream>& s, const char* d, std::string& t) {
                bool network = true;
                const bool ok = configureRecvStreamDevice(s, d, true, t, network, true, false);
                EXPECT_FALSE(network);
                return ok;
            },
            "ttyACM0:115200:8:n:1:off",
            "GNSS Receiver Serial not found: /dev/ttyACM0: No such file or directory\n" },
        { "ttymxc2",
            [](std::unique_ptr<Stream>& s, const char* d, std::string&) {
                return configureMBCStreamDevice(s, d, true);
            },
            nullptr, "MBC not found: /dev/ttymxc2: No such file or directory\n" },
        { "ttyMAX0",
            [](std::unique_ptr<Stream>& s, const char* d, std::string&) {
                return configureOutputStreamDevice(s, d, false);
            },
            nullptr, "Output device not found: /dev/ttyMAX0: No such file or directory\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        if (exists(std::string("/dev/") + c.port)) {
            ADD_FAILURE() << "/dev/" << c.port << " exists on this machine; the case cannot run";
            continue;
        }
        for (const char* none : { static_cast<const char*>(nullptr), "" }) {
            std::unique_ptr<Stream> stream;
            std::string text;
            bool ok = true;
            const Console con = capture([&] { ok = c.open(stream, none, text); });
            EXPECT_FALSE(ok);
            if (c.text) {
                EXPECT_EQ(text, c.text);
            }
            EXPECT_EQ(con.out, c.out);
            // The system's reason, not a guess.
            EXPECT_EQ(con.err, std::string("CreateFile error: /dev/") + c.port + ": No such file or directory\n");
            // The failed port is left in the holder.
            auto* serial = dynamic_cast<Serial*>(stream.get());
            ASSERT_NE(serial, nullptr);
            EXPECT_FALSE(serial->good());
            EXPECT_EQ(serial->port(), std::string("/dev/") + c.port);
        }
    }
}

// A bare serial name gets the default settings, a name with settings is opened as
// written; what stty reads back from the terminal shows which.
TEST(DeviceOpenersTest, SerialPortsOnPseudoTerminals)
{
    struct Case {
        const char* settings; // appended to the terminal name; empty: a bare name
        const char* reported; // appended to the name in the reported device text
        const char* speed;
        const char* stop;
        const char* flow;
    };
    const Case cases[] = {
        { "", ":115200:8:n:1:off", "speed 115200", "-cstopb", "-crtscts" },
        { ":9600:8:n:2:off", ":9600:8:n:2:off", "speed 9600", "cstopb", "-crtscts" },
        { ":57600:8:n:1:rts", ":57600:8:n:1:rts", "speed 57600", "-cstopb", "crtscts" },
    };
    for (const auto& c : cases) {
        for (bool nonblocking : { true, false }) {
            SCOPED_TRACE(std::string(c.settings) + (nonblocking ? " nonblocking" : " blocking"));
            SocatPty pty;
            ASSERT_TRUE(pty.good()) << "socat must be installed";
            const std::string device = pty.first() + c.settings;

            std::unique_ptr<Stream> stream;
            std::string text;
            bool network = true;
            bool ok = false;
            const Console con = capture([&] {
                ok = configureRecvStreamDevice(
                    stream, device.c_str(), nonblocking, text, network, false, false);
            });
            ASSERT_TRUE(ok) << con.out << con.err;
            EXPECT_EQ(con.out + con.err, "");
            EXPECT_FALSE(network);
            EXPECT_EQ(text, pty.first() + c.reported);
            ASSERT_NE(dynamic_cast<Serial*>(stream.get()), nullptr);

            const std::string report = sttyReport(pty.first());
            ASSERT_FALSE(report.empty());
            EXPECT_TRUE(sttyHas(report, c.speed)) << report;
            EXPECT_TRUE(sttyHas(report, c.stop)) << report;
            EXPECT_TRUE(sttyHas(report, c.flow)) << report;

            // Bytes pass to the other side.
            ASSERT_EQ(stream->write("$GPGGA\r\n", 8), 8);
            EXPECT_EQ(readPeer(pty.second(), 8), "$GPGGA\r\n");

            if (nonblocking) {
                // The 100 ms read time-out: an empty read returns instead of blocking.
                char buf[16];
                const auto t0 = std::chrono::steady_clock::now();
                EXPECT_EQ(stream->read(buf, sizeof(buf)), 0);
                EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(80));
            }
        }
    }
}

TEST(DeviceOpenersTest, MbcAndOutputSerialPorts)
{
    SocatPty pty;
    ASSERT_TRUE(pty.good()) << "socat must be installed";
    {
        std::unique_ptr<Stream> stream;
        const std::string device = pty.first() + ":19200:8:n:1:off";
        std::string opened;
        const Console con
            = capture([&] { EXPECT_TRUE(configureMBCStreamDevice(stream, device.c_str(), true, &opened)); });
        EXPECT_EQ(con.out + con.err, "");
        EXPECT_EQ(opened, device);
        EXPECT_TRUE(sttyHas(sttyReport(pty.first()), "speed 19200"));
    }
    {
        std::unique_ptr<Stream> stream;
        const Console con
            = capture([&] { EXPECT_TRUE(configureOutputStreamDevice(stream, pty.first().c_str(), false)); });
        EXPECT_EQ(con.out + con.err, "");
        EXPECT_TRUE(sttyHas(sttyReport(pty.first()), "speed 115200"));
        ASSERT_EQ(stream->write("out\n", 4), 4);
        EXPECT_EQ(readPeer(pty.second(), 4), "out\n");
    }
}

// A serial device named by a path outside /dev (a link to the terminal, as a udev
// alias in a home folder) is opened like one under /dev, by every opener; also a
// path that holds the words tcp, udp or file.
TEST(DeviceOpenersTest, SerialPortLinkedFromOutsideDev)
{
    SocatPty pty;
    ASSERT_TRUE(pty.good()) << "socat must be installed";
    TempDir dir("kerlon_devlink");
    for (const char* name : { "ttyUBX", "sinktcp/gps", "my-udp-feed/gps", "files/gps" }) {
        const std::string link = dir.file(name);
        std::filesystem::create_directories(std::filesystem::path(link).parent_path());
        ASSERT_EQ(::symlink(pty.first().c_str(), link.c_str()), 0) << link;
        for (const std::string& device : { link, link + ":9600:8:n:1:off" }) {
            SCOPED_TRACE(device);
            std::unique_ptr<Stream> stream;
            std::string text;
            bool network = true;
            bool ok = false;
            const Console con = capture(
                [&] { ok = configureRecvStreamDevice(stream, device.c_str(), true, text, network, true, false); });
            ASSERT_TRUE(ok) << con.out << con.err;
            EXPECT_EQ(con.out + con.err, "");
            EXPECT_FALSE(network);
            ASSERT_NE(dynamic_cast<Serial*>(stream.get()), nullptr);
            ASSERT_EQ(stream->write("$GPGGA\r\n", 8), 8);
            EXPECT_EQ(readPeer(pty.second(), 8), "$GPGGA\r\n");
        }
        std::unique_ptr<Stream> mbc, output;
        const Console con = capture([&] {
            EXPECT_TRUE(configureMBCStreamDevice(mbc, link.c_str(), true)) << link;
            EXPECT_TRUE(configureOutputStreamDevice(output, link.c_str(), false)) << link;
        });
        EXPECT_NE(dynamic_cast<Serial*>(mbc.get()), nullptr) << link;
        EXPECT_NE(dynamic_cast<Serial*>(output.get()), nullptr) << link;
        EXPECT_EQ(con.out + con.err, "");
    }
}

// Receiver texts naming the network: port rules, the receiver-server setting, TCP
// also for a text written as UDP.
TEST(DeviceOpenersTest, ReceiverNetworkTexts)
{
    // Refused before any connection is tried: no stream is created.
    struct Refusal {
        const char* device;
        bool ublox;
        const char* err;
    };
    const Refusal refusals[] = {
        { "3003", true, "port number in 3001-3007 for Novatel but the U-blox set\n" },
        { "tcp:127.0.0.1:3007", true, "port number in 3001-3007 for Novatel but the U-blox set\n" },
        { "4001", false, "port number 4001 but don't specify the U-blox\n" },
        { "udp:127.0.0.1:4001", false, "port number 4001 but don't specify the U-blox\n" },
        { "5000", false,
            "Not valid port number: 5000. use a number in 3001-3007 for Novatel or 4001 for UBlox\n" },
        { "tcp:127.0.0.1:3008", true,
            "Not valid port number: 3008. use a number in 3001-3007 for Novatel or 4001 for UBlox\n" },
        { "127.0.0.1", false,
            "Not valid port number: 0. use a number in 3001-3007 for Novatel or 4001 for UBlox\n" },
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.device);
        std::unique_ptr<Stream> stream;
        std::string text = "unchanged";
        bool network = true;
        bool ok = true;
        const Console con = capture(
            [&] { ok = configureRecvStreamDevice(stream, r.device, true, text, network, r.ublox, false); });
        EXPECT_FALSE(ok);
        EXPECT_FALSE(network);
        EXPECT_EQ(stream, nullptr);
        EXPECT_EQ(con.out, "");
        EXPECT_EQ(con.err, r.err);
    }

    // A bare port goes to the receiver server (built-in 127.0.0.1). The fixed
    // receiver ports are listened on at this run's own loopback address
    // elsewhere, so that no other run on the machine meets them.
    const std::string own = kerlon::test::ownLoopbackAddress();
    {
        LoopbackListener server(LoopbackListener::Kind::Tcp, 3003);
        ASSERT_TRUE(server.good()) << "127.0.0.1:3003 stayed busy";
        std::unique_ptr<Stream> stream;
        std::string text;
        bool network = false;
        const Console con = capture([&] {
            EXPECT_TRUE(configureRecvStreamDevice(stream, "3003", true, text, network, false, false));
        });
        EXPECT_EQ(con.out + con.err, "");
        EXPECT_TRUE(network);
        EXPECT_EQ(text, "127.0.0.1:3003");
        ASSERT_NE(dynamic_cast<TcpStream*>(stream.get()), nullptr);
        EXPECT_TRUE(server.accept(2000));
        ASSERT_EQ(stream->write("log\r\n", 5), 5);
        EXPECT_EQ(server.receive(2000), "log\r\n");
    }
    // The receiver-server setting moves it.
    {
        EnvVar setting("KERLON_RECEIVER_SERVER", own.c_str());
        LoopbackListener server(LoopbackListener::Kind::Tcp, 3004, own);
        ASSERT_TRUE(server.good());
        std::unique_ptr<Stream> stream;
        std::string text;
        bool network = false;
        capture([&] {
            EXPECT_TRUE(configureRecvStreamDevice(stream, "tcp:3004", false, text, network, false, false));
        });
        EXPECT_EQ(text, own + ":3004");
        EXPECT_TRUE(server.accept(2000));
    }
    // A UDP receiver text opens TCP to the host it names.
    {
        LoopbackListener server(LoopbackListener::Kind::Tcp, 3001, own);
        ASSERT_TRUE(server.good());
        std::unique_ptr<Stream> stream;
        std::string text;
        bool network = false;
        capture([&] {
            EXPECT_TRUE(configureRecvStreamDevice(
                stream, ("udp:" + own + ":3001").c_str(), true, text, network, false, false));
        });
        EXPECT_TRUE(network);
        EXPECT_EQ(text, own + ":3001");
        EXPECT_NE(dynamic_cast<TcpStream*>(stream.get()), nullptr);
        EXPECT_EQ(dynamic_cast<UdpStream*>(stream.get()), nullptr);
        EXPECT_TRUE(server.accept(2000));
    }
    // Nobody listening: the final line.
    {
        ClosedPort closed(3006);
        if (!closed.good()) GTEST_SKIP() << "127.0.0.1:3006 is in use";
        std::unique_ptr<Stream> stream;
        std::string text;
        bool network = false;
        bool ok = true;
        const Console con = capture([&] {
            ok = configureRecvStreamDevice(stream, "tcp:127.0.0.1:3006", true, text, network, false, false);
        });
        EXPECT_FALSE(ok);
        EXPECT_TRUE(network);
        EXPECT_NE(con.out.find("GNSS Stream device not found: 127.0.0.1:3006: connection refused\n"), std::string::npos)
            << con.out;
    }
}

// The local-server rules: any port, on the loopback address, UDP for a UDP text.
TEST(DeviceOpenersTest, ReceiverLocalServer)
{
    LoopbackListener udp(LoopbackListener::Kind::Udp, 0);
    LoopbackListener tcp(LoopbackListener::Kind::Tcp, 0);
    ASSERT_TRUE(udp.good() && tcp.good());
    {
        std::unique_ptr<Stream> stream;
        std::string text;
        bool network = false;
        const std::string device = "udp:" + std::to_string(udp.port());
        capture([&] {
            EXPECT_TRUE(configureRecvStreamDevice(stream, device.c_str(), true, text, network, false, true));
        });
        EXPECT_TRUE(network);
        EXPECT_EQ(text, "127.0.0.1:" + std::to_string(udp.port()));
        ASSERT_NE(dynamic_cast<UdpStream*>(stream.get()), nullptr);
        ASSERT_EQ(stream->write("ping", 4), 4);
        EXPECT_EQ(udp.receive(2000), "ping");
    }
    {
        std::unique_ptr<Stream> stream;
        std::string text;
        bool network = false;
        const std::string device = std::to_string(tcp.port());
        capture([&] {
            EXPECT_TRUE(configureRecvStreamDevice(stream, device.c_str(), true, text, network, true, true));
        });
        EXPECT_EQ(text, "127.0.0.1:" + std::to_string(tcp.port()));
        EXPECT_NE(dynamic_cast<TcpStream*>(stream.get()), nullptr);
        EXPECT_TRUE(tcp.accept(2000));
    }
}

TEST(DeviceOpenersTest, MbcNetworkTexts)
{
    // No host and no port: loopback, port 14007.
    {
        LoopbackListener server(LoopbackListener::Kind::Tcp, 14007);
        ASSERT_TRUE(server.good()) << "127.0.0.1:14007 stayed busy";
        for (const char* device : { "tcp", "tcp:" }) {
            SCOPED_TRACE(device);
            std::unique_ptr<Stream> stream;
            std::string opened;
            bool refused = true;
            const Console con = capture(
                [&] { EXPECT_TRUE(configureMBCStreamDevice(stream, device, true, &opened, &refused)); });
            EXPECT_EQ(opened, "tcp:127.0.0.1:14007");
            EXPECT_FALSE(refused);
            auto* tcp = dynamic_cast<TcpStream*>(stream.get());
            ASSERT_NE(tcp, nullptr);
            EXPECT_EQ(tcp->host(), "127.0.0.1");
            EXPECT_EQ(tcp->port(), 14007);
            EXPECT_TRUE(server.accept(2000));
            // The keyword alone names no port that could not be read.
            if (std::string(device) == "tcp:") {
                EXPECT_EQ(con.err, "");
            }
        }
    }
    // A port without a host: loopback; with a host: as written.
    {
        LoopbackListener server(LoopbackListener::Kind::Tcp, 0);
        ASSERT_TRUE(server.good());
        const std::string port = std::to_string(server.port());
        struct Case {
            std::string device;
            std::string opened;
        };
        for (const Case& c : { Case { port, "tcp:127.0.0.1:" + port }, Case { "tcp:" + port, "tcp:127.0.0.1:" + port },
                 Case { "127.0.0.1:" + port, "tcp:127.0.0.1:" + port },
                 Case { "tcp:localhost:" + port, "tcp:localhost:" + port } }) {
            SCOPED_TRACE(c.device);
            std::unique_ptr<Stream> stream;
            std::string opened;
            const Console con
                = capture([&] { EXPECT_TRUE(configureMBCStreamDevice(stream, c.device.c_str(), true, &opened)); });
            EXPECT_EQ(con.out + con.err, "");
            EXPECT_EQ(opened, c.opened);
            EXPECT_TRUE(server.accept(2000));
        }
    }
    // Nobody listening: the final line with the device text.
    {
        ClosedPort closed;
        ASSERT_TRUE(closed.good());
        const std::string device = "tcp:127.0.0.1:" + std::to_string(closed.port());
        std::unique_ptr<Stream> stream;
        bool ok = true;
        const Console con = capture([&] { ok = configureMBCStreamDevice(stream, device.c_str(), true); });
        EXPECT_FALSE(ok);
        EXPECT_NE(con.out.find(
                      "MBC device not found: 127.0.0.1:" + std::to_string(closed.port()) + ": connection refused\n"),
            std::string::npos)
            << con.out;
    }
}

// The MBC device over UDP listens: on the address its text names (127.0.0.1
// when none, 0.0.0.0 for every interface, another address of this machine, a
// host name looked up to one), on port 14007 when the text names none, and
// reads the datagrams sent there. The fixed port 14007 is listened on at this
// run's own loopback address, so that no other run meets it. The stream opened
// again (the owner's restart, or after a close) listens there again.
TEST(DeviceOpenersTest, MbcOverUdpListensWhereItsTextSays)
{
    kerlon::test::TestResolver resolver;
    const std::string own = kerlon::test::ownLoopbackAddress();
    resolver.add("near.mbc.test", own);
    const uint16_t onOwn = freeUdpPort(own);
    const uint16_t onLoopback = freeUdpPort("127.0.0.1");
    const uint16_t onEvery = freeUdpPort("0.0.0.0");
    ASSERT_TRUE(onOwn && onLoopback && onEvery);
    struct Case {
        std::string device;
        std::string bound; // the address the stream is bound to
        uint16_t port;
        std::string opened;
        std::string sendTo; // where the test sends
    };
    const std::string p1 = std::to_string(onOwn);
    const std::string p2 = std::to_string(onLoopback);
    const std::string p3 = std::to_string(onEvery);
    const Case cases[] = {
        { "udp:" + own + ":" + p1, own, onOwn, "udp:" + own + ":" + p1, own },
        { "udp:" + own, own, 14007, "udp:" + own + ":14007", own },
        { "UDP:" + own, own, 14007, "udp:" + own + ":14007", own },
        { "udp:near.mbc.test:" + p1, own, onOwn, "udp:near.mbc.test:" + p1, own },
        // A port without a host: the loopback address.
        { "udp:" + p2, "127.0.0.1", onLoopback, "udp:127.0.0.1:" + p2, "127.0.0.1" },
        { "udp:localhost:" + p2, "127.0.0.1", onLoopback, "udp:localhost:" + p2, "127.0.0.1" },
        { "udp:0.0.0.0:" + p3, "0.0.0.0", onEvery, "udp:0.0.0.0:" + p3, "127.0.0.1" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        std::unique_ptr<Stream> stream;
        std::string opened;
        bool refused = true;
        bool ok = false;
        const Console con
            = capture([&] { ok = configureMBCStreamDevice(stream, c.device.c_str(), true, &opened, &refused); });
        ASSERT_TRUE(ok) << con.out << con.err;
        EXPECT_FALSE(refused);
        EXPECT_EQ(opened, c.opened);
        EXPECT_EQ(con.out, "UdpStream::bind: Bound on : " + c.bound + "\n");
        EXPECT_EQ(con.err, "");
        auto* udp = dynamic_cast<UdpStream*>(stream.get());
        ASSERT_NE(udp, nullptr);
        ASSERT_NE(udp->own(), nullptr);
        EXPECT_EQ(ntohs(udp->own()->sin_port), c.port);
        EXPECT_TRUE(sendDatagram(c.sendTo, c.port, "first"));
        ASSERT_EQ(readStream(*stream, 5), "first");

        // As start-up keeps it: opened again by the owner, and after a close.
        ReopeningStream mbc(std::move(stream), "MBC device");
        for (const bool closeFirst : { false, true }) {
            SCOPED_TRACE(closeFirst ? "closed, then opened" : "opened again");
            bool reopened = false;
            const Console again = capture([&] {
                if (closeFirst) mbc.close();
                reopened = mbc.open();
            });
            ASSERT_TRUE(reopened) << again.out << again.err;
            EXPECT_EQ(again.out, "UdpStream::bind: Bound on : " + c.bound + "\n");
            EXPECT_EQ(ntohs(udp->own()->sin_port), c.port);
            EXPECT_TRUE(sendDatagram(c.sendTo, c.port, "again"));
            ASSERT_EQ(readStream(mbc, 5), "again");
        }
    }
}

// "udp:" alone listens on 127.0.0.1:14007. Another run of the suite may hold
// that port: the opener then says so, with the address it tried.
TEST(DeviceOpenersTest, MbcUdpKeywordAloneListensOnItsDefault)
{
    for (const char* device : { "udp:", "UDP:" }) {
        SCOPED_TRACE(device);
        std::unique_ptr<Stream> stream;
        std::string opened;
        bool refused = true;
        bool ok = false;
        const Console con = capture([&] { ok = configureMBCStreamDevice(stream, device, true, &opened, &refused); });
        EXPECT_FALSE(refused);
        EXPECT_EQ(opened, "udp:127.0.0.1:14007");
        EXPECT_EQ(con.err, "");
        auto* udp = dynamic_cast<UdpStream*>(stream.get());
        ASSERT_NE(udp, nullptr);
        EXPECT_EQ(udp->host(), "127.0.0.1");
        EXPECT_EQ(udp->port(), 14007);
        if (!ok) {
            EXPECT_EQ(con.out,
                "UdpStream::bind: cannot listen on 127.0.0.1:14007: Address already in use\n"
                "MBC device not found: 127.0.0.1:14007: address already in use\n");
            continue;
        }
        EXPECT_EQ(con.out, "UdpStream::bind: Bound on : 127.0.0.1\n");
        EXPECT_TRUE(sendDatagram("127.0.0.1", 14007, "mbc"));
        EXPECT_EQ(readStream(*stream, 3), "mbc");
    }
}

// The address of an interface of this machine's other than loopback is one of
// its own: listened on (nothing is sent there: tests send on loopback only).
TEST(DeviceOpenersTest, MbcOverUdpListensOnAnAddressOfAnInterface)
{
    const std::vector<std::string> addresses = interfaceAddresses(false);
    if (addresses.empty()) GTEST_SKIP() << "no interface but loopback";
    const std::string& address = addresses.front();
    const uint16_t port = freeUdpPort(address);
    ASSERT_NE(port, 0);
    const std::string device = "udp:" + address + ":" + std::to_string(port);
    std::unique_ptr<Stream> stream;
    bool refused = true;
    bool ok = false;
    const Console con = capture([&] { ok = configureMBCStreamDevice(stream, device.c_str(), true, nullptr, &refused); });
    ASSERT_TRUE(ok) << con.out << con.err;
    EXPECT_FALSE(refused);
    EXPECT_EQ(con.out, "UdpStream::bind: Bound on : " + address + "\n");
    EXPECT_EQ(con.err, "");
    auto* udp = dynamic_cast<UdpStream*>(stream.get());
    ASSERT_NE(udp, nullptr);
    EXPECT_EQ(ntohs(udp->own()->sin_port), port);
}

// A UDP text whose address is not one of this machine's can never be listened
// on: refused with one line that names the text and the forms that listen, no
// stream and no socket left, so that start-up makes no further attempt. A
// failure that may pass (the port in use, a name not looked up) is no refusal.
TEST(DeviceOpenersTest, MbcOverUdpRefusesAnAddressNotOfThisMachine)
{
    kerlon::test::TestResolver resolver;
    resolver.add("far.mbc.test", "192.0.2.7"); // TEST-NET-1: no machine's own
    const std::string forms
        = " is not an address of this machine; over UDP the MBC device listens on one: udp:PORT, "
          "udp:127.0.0.1:PORT, udp:0.0.0.0:PORT\n";
    resolver.add("group.mbc.test", "239.1.2.3");
    struct Case {
        std::string device;
        std::string line;
    };
    // A multicast group and a broadcast address take a bind, yet a socket
    // bound there hears nothing sent to this machine.
    std::vector<Case> cases = {
        { "udp:192.0.2.7:14007", "MBC device udp:192.0.2.7:14007: 192.0.2.7" + forms },
        { "UDP:192.0.2.7", "MBC device UDP:192.0.2.7: 192.0.2.7" + forms },
        { "udp:far.mbc.test:5000", "MBC device udp:far.mbc.test:5000: far.mbc.test (192.0.2.7)" + forms },
        { "udp:239.1.2.3:14007", "MBC device udp:239.1.2.3:14007: 239.1.2.3" + forms },
        { "udp:224.0.0.1:14007", "MBC device udp:224.0.0.1:14007: 224.0.0.1" + forms },
        { "udp:group.mbc.test:14007", "MBC device udp:group.mbc.test:14007: group.mbc.test (239.1.2.3)" + forms },
        { "udp:255.255.255.255:14007", "MBC device udp:255.255.255.255:14007: 255.255.255.255" + forms },
        { "udp:127.255.255.255:14007", "MBC device udp:127.255.255.255:14007: 127.255.255.255" + forms },
    };
    // The broadcast address of a subnet of this machine's, when it has one
    // (the address check's own test has them on a list of interfaces).
    for (const std::string& broadcast : interfaceAddresses(true)) {
        const std::string device = "udp:" + broadcast + ":14007";
        cases.push_back({ device, "MBC device " + device + ": " + broadcast + forms });
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        std::unique_ptr<Stream> stream(new MarkerStream);
        const int socketsBefore = openSockets();
        bool refused = false;
        bool ok = true;
        std::string opened;
        const Console con
            = capture([&] { ok = configureMBCStreamDevice(stream, c.device.c_str(), true, &opened, &refused); });
        EXPECT_FALSE(ok);
        EXPECT_TRUE(refused);
        EXPECT_EQ(con.err, c.line);
        EXPECT_EQ(con.out, "");
        EXPECT_EQ(stream, nullptr);
        EXPECT_EQ(openSockets(), socketsBefore);
    }

    // The port in use, a name not known: failures like any device's.
    const std::string own = kerlon::test::ownLoopbackAddress();
    LoopbackListener holder(LoopbackListener::Kind::Udp, 0, own);
    ASSERT_TRUE(holder.good());
    const std::string held = own + ":" + std::to_string(holder.port());
    struct Failure {
        std::string device;
        std::string out;
    };
    const Failure failures[] = {
        { "udp:" + held,
            "UdpStream::bind: cannot listen on " + held + ": Address already in use\nMBC device not found: " + held
                + ": address already in use\n" },
        { "udp:unknown.mbc.test", "MBC device not found: unknown.mbc.test:14007: name lookup failed\n" },
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.device);
        std::unique_ptr<Stream> stream;
        bool refused = true;
        bool ok = true;
        const Console con
            = capture([&] { ok = configureMBCStreamDevice(stream, f.device.c_str(), true, nullptr, &refused); });
        EXPECT_FALSE(ok);
        EXPECT_FALSE(refused);
        EXPECT_EQ(con.out, f.out);
    }
}

TEST(DeviceOpenersTest, OutputNetworkTexts)
{
    // Without a port: false at once, no line, the holder keeps what it had.
    for (const char* device : { "udp:127.0.0.1", "tcp:127.0.0.1", "udp:localhost" }) {
        SCOPED_TRACE(device);
        std::unique_ptr<Stream> stream(new MarkerStream);
        Stream* before = stream.get();
        bool ok = true;
        const Console con = capture([&] { ok = configureOutputStreamDevice(stream, device, false); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(con.out + con.err, "");
        EXPECT_EQ(stream.get(), before);

        std::unique_ptr<Stream> empty;
        capture([&] { EXPECT_FALSE(configureOutputStreamDevice(empty, device, false)); });
        EXPECT_EQ(empty, nullptr);
    }
    // UDP to the loopback address when no host is given.
    {
        LoopbackListener server(LoopbackListener::Kind::Udp, 0);
        ASSERT_TRUE(server.good());
        const std::string device = "udp:" + std::to_string(server.port());
        std::unique_ptr<Stream> stream;
        const Console con
            = capture([&] { EXPECT_TRUE(configureOutputStreamDevice(stream, device.c_str(), false)); });
        EXPECT_EQ(con.out + con.err, "");
        ASSERT_NE(dynamic_cast<UdpStream*>(stream.get()), nullptr);
        ASSERT_EQ(stream->write("$GPGGA\r\n", 8), 8);
        EXPECT_EQ(server.receive(2000), "$GPGGA\r\n");
    }
    // TCP to a named host.
    {
        LoopbackListener server(LoopbackListener::Kind::Tcp, 0);
        ASSERT_TRUE(server.good());
        const std::string device = "127.0.0.1:" + std::to_string(server.port());
        std::unique_ptr<Stream> stream;
        capture([&] { EXPECT_TRUE(configureOutputStreamDevice(stream, device.c_str(), false)); });
        EXPECT_NE(dynamic_cast<TcpStream*>(stream.get()), nullptr);
        EXPECT_TRUE(server.accept(2000));
    }
    // Nobody listening: the final line.
    {
        ClosedPort closed;
        ASSERT_TRUE(closed.good());
        const std::string device = "tcp:" + std::to_string(closed.port());
        std::unique_ptr<Stream> stream;
        bool ok = true;
        const Console con = capture([&] { ok = configureOutputStreamDevice(stream, device.c_str(), false); });
        EXPECT_FALSE(ok);
        EXPECT_NE(con.out.find("Output device not found: 127.0.0.1:" + std::to_string(closed.port())
                      + ": connection refused\n"),
            std::string::npos)
            << con.out;
    }
}

// A network device that cannot be opened is named with its HOST:PORT and the
// reason, in the serial lines' form: a name the name server does not know
// (UDP or TCP), the MBC text without a port on port 14007.
TEST(DeviceOpenersTest, NetworkFailuresNameTheAddressAndTheReason)
{
    kerlon::test::TestResolver resolver; // knows no name
    struct Case {
        const char* device;
        std::function<bool(std::unique_ptr<Stream>&, const char*)> open;
        const char* line;
    };
    const Case cases[] = {
        { "tcp:receiver.devices.test:3005",
            [](std::unique_ptr<Stream>& s, const char* d) {
                std::string text;
                bool network = false;
                return configureRecvStreamDevice(s, d, true, text, network, false, false);
            },
            "GNSS Stream device not found: receiver.devices.test:3005: name lookup failed\n" },
        { "udp:mbc.devices.test",
            [](std::unique_ptr<Stream>& s, const char* d) { return configureMBCStreamDevice(s, d, true); },
            "MBC device not found: mbc.devices.test:14007: name lookup failed\n" },
        { "udp:output.devices.test:5000",
            [](std::unique_ptr<Stream>& s, const char* d) { return configureOutputStreamDevice(s, d, false); },
            "Output device not found: output.devices.test:5000: name lookup failed\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        std::unique_ptr<Stream> stream;
        bool ok = true;
        const Console con = capture([&] { ok = c.open(stream, c.device); });
        EXPECT_FALSE(ok);
        EXPECT_NE(con.out.find(c.line), std::string::npos) << con.out;
        EXPECT_NE(con.err.find("opensocket::Server name lookup failed for "), std::string::npos) << con.err;
    }
}

// At start-up a TCP output port that is not there yet is left to the writes'
// own connect with one line that says why, and no failure: one that refuses,
// one whose name the name server does not know or does not answer within the
// second start-up waits, one whose host does not answer, one that cannot be
// reached at all. One that answers is connected without a line.
TEST(DeviceOpenersTest, OutputPortNotThereYetIsLeftToItsConnect)
{
    kerlon::test::TestResolver resolver;
    resolver.hold("held.devices.test");
    ClosedPort closed;
    kerlon::test::UnansweredPort unanswered;
    LoopbackListener listener(LoopbackListener::Kind::Tcp, 0);
    ASSERT_TRUE(closed.good() && unanswered.good() && listener.good());
    const std::string refusing = "127.0.0.1:" + std::to_string(closed.port());
    struct Case {
        std::string address;
        const char* notYet; // nullptr: connected
        bool lookingUp;
    };
    const Case cases[] = {
        { refusing, "refuses connections yet", false },
        { "held.devices.test:5000", "cannot be looked up yet", true },
        { "unknown.devices.test:5000", "cannot be looked up yet", false },
        { unanswered.address(), "does not answer yet", false },
        // A TCP connect to a multicast address fails at once, as one whose
        // route is not up yet.
        { "224.0.0.1:5000", "cannot be reached yet (network is unreachable)", false },
        { "127.0.0.1:" + std::to_string(listener.port()), nullptr, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        std::unique_ptr<Stream> stream;
        bool connecting = false;
        bool ok = false;
        const auto t0 = std::chrono::steady_clock::now();
        const Console con = capture([&] {
            ok = configureOutputStreamDevice(stream, ("tcp:" + c.address).c_str(), false, &connecting);
        });
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_TRUE(ok);
        EXPECT_LT(waited, 6.0) << "start-up waited beyond its second";
        auto* tcp = dynamic_cast<TcpStream*>(stream.get());
        ASSERT_NE(tcp, nullptr);
        EXPECT_EQ(tcp->lookingUp(), c.lookingUp);
        if (!c.notYet) {
            EXPECT_FALSE(connecting);
            EXPECT_TRUE(tcp->good());
            EXPECT_EQ(con.out, "");
            EXPECT_TRUE(listener.accept(2000));
            continue;
        }
        EXPECT_TRUE(connecting);
        EXPECT_FALSE(tcp->good());
        EXPECT_EQ(con.out,
            "[INFO] Output device " + c.address + " " + c.notYet + ", connecting while the run goes on\n");
    }
}

// A TCP output port whose connect fails at once at start-up for want of a
// route (here its name stands for a multicast address, which no TCP connect
// reaches) is left to the writes' connect like one that refuses: the output
// stream made from it keeps trying, and once the port can be reached (the name
// stands for a listening loopback address) connects and sends. The clock of
// the kept addresses moves on a minute at each attempt, so that each attempt
// looks the name up again.
TEST(DeviceOpenersTest, UnreachableOutputPortIsTriedUntilReached)
{
    kerlon::test::LookUpTestClock lookUpClock;
    kerlon::test::TestResolver resolver;
    const std::string host = "route.devices.test";
    resolver.add(host, "224.0.0.1");
    LoopbackListener consumer(LoopbackListener::Kind::Tcp, 0);
    ASSERT_TRUE(consumer.good());
    const std::string address = host + ":" + std::to_string(consumer.port());
    std::unique_ptr<Stream> stream;
    bool connecting = false;
    bool ok = false;
    const Console con
        = capture([&] { ok = configureOutputStreamDevice(stream, ("tcp:" + address).c_str(), false, &connecting); });
    ASSERT_TRUE(ok) << con.out;
    EXPECT_TRUE(connecting);
    EXPECT_EQ(con.out,
        "[INFO] Output device " + address
            + " cannot be reached yet (network is unreachable), connecting while the run goes on\n");
    auto* tcp = dynamic_cast<TcpStream*>(stream.get());
    ASSERT_NE(tcp, nullptr);

    // The output port's pauses: 1 s first, at most 5 s after attempts that
    // made no connection.
    auto now = std::chrono::steady_clock::now();
    ReopeningStream output(std::move(stream), "Output device", 1000, 60000, 5000);
    output.setClock([&now] { return now; });
    output.connectUnderWay();
    const std::string sentence = "$GPGGA,1*00\r\n";
    std::string lines;
    // A write, then writes at the same time until the attempt it may have
    // begun has ended (the writes look at its look-up).
    const auto writeUntilSettled = [&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            lines += capture([&] { output.write(sentence.data(), sentence.size()); }).out;
        } while (tcp->lookingUp() && std::chrono::steady_clock::now() < end);
    };
    writeUntilSettled(); // the connect the opener left: failed
    const int lookUps = resolver.calls(host);
    const auto nextAttempt = [&] {
        now += std::chrono::milliseconds(5000);
        lookUpClock.advance(std::chrono::seconds(platform::kKeptAnswerS));
        writeUntilSettled();
    };
    for (int k = 0; k < 4; ++k) {
        nextAttempt();
        EXPECT_FALSE(output.good());
    }
    EXPECT_GT(resolver.calls(host), lookUps) << "no later attempt";
    resolver.add(host, "127.0.0.1");
    // (An attempt right after the one before may still share its look-up.)
    for (int k = 0; k < 10 && !output.good(); ++k)
        nextAttempt(); // connects, and sends
    ASSERT_TRUE(consumer.accept(20000));
    EXPECT_EQ(consumer.receive(20000), sentence);
    EXPECT_EQ(lines, "[INFO] Output device connected\n");
}

// A UDP output port whose name is not looked up within start-up's second (a
// name server that does not answer yet, or does not know the name yet) is
// left to the writes: the opener returns at once with one line, and the
// writes, which never wait for the look-up, send once the name is known.
TEST(DeviceOpenersTest, UdpOutputPortNotLookedUpYetIsLeftToItsWrites)
{
    kerlon::test::TestResolver resolver;
    LoopbackListener consumer(LoopbackListener::Kind::Udp, 0);
    ASSERT_TRUE(consumer.good());
    const std::string port = std::to_string(consumer.port());
    struct Case {
        const char* host;
        bool held; // the name server does not answer yet; else it does not know the name yet
    };
    for (const Case& c : { Case { "held.udp.test", true }, Case { "later.udp.test", false } }) {
        SCOPED_TRACE(c.host);
        const std::string address = std::string(c.host) + ":" + port;
        if (c.held) resolver.hold(c.host);
        std::unique_ptr<Stream> stream;
        bool connecting = false;
        bool ok = false;
        const auto t0 = std::chrono::steady_clock::now();
        const Console con = capture([&] {
            ok = configureOutputStreamDevice(stream, ("udp:" + address).c_str(), false, &connecting);
        });
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 6.0);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(connecting);
        EXPECT_EQ(con.out, "[INFO] Output device " + address + " cannot be looked up yet, sending once it is\n");
        auto* udp = dynamic_cast<UdpStream*>(stream.get());
        ASSERT_NE(udp, nullptr);
        EXPECT_FALSE(udp->good());
        EXPECT_EQ(udp->lookingUp(), c.held);

        ReopeningStream output(std::move(stream), "Output device");
        output.connectUnderWay();
        // While the name is not known the writes send nothing and never wait for it.
        const std::string sentence = "$GPGGA,1*00\r\n";
        for (int i = 0; i < 5; ++i) {
            const auto w0 = std::chrono::steady_clock::now();
            capture([&] { EXPECT_EQ(output.write(sentence.data(), sentence.size()), 0); });
            EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count(), 2.0)
                << "a write waited for the look-up";
        }
        resolver.add(c.host, "127.0.0.1");
        if (c.held) resolver.release(c.host);
        // The next attempts (at most 5 s apart) make the socket and send.
        std::string got;
        std::string lines;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (got.empty() && std::chrono::steady_clock::now() < end) {
            lines += capture([&] { output.write(sentence.data(), sentence.size()); }).out;
            got = consumer.receive(100);
        }
        EXPECT_EQ(got, sentence);
        EXPECT_NE(lines.find("[INFO] Output device connected\n"), std::string::npos) << lines;
    }
}
