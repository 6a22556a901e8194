#include "app/kerlon_run/devices.h"

#include "app/kerlon_run/deployment.h"
#include "io/serialstream.h"
#include "io/streamdevicename.h"
#include "io/tcpstream.h"
#include "io/sockethelpers.h"
#include "io/udpstream.h"
#include "quorra/platform/sockextra.h"

#include <arpa/inet.h>
#include <iostream>
#include <netinet/in.h>
#include <sys/socket.h>

const char* const kDefaultSerialSettings = ":115200:8:n:1:off";
const char* const kRModeSerialSettings = ":9600:8:n:1:off";

namespace {

const char* const kLoopback = "127.0.0.1";
// Serial read time-out when the caller asks for a non-blocking stream.
constexpr int kSerialTimeoutMs = 100;
// MBC port when the text names none.
constexpr unsigned short kMbcDefaultPort = 14007;
// How long start-up waits for the answer of an output port over TCP, ms: a peer
// that answers at all does so well within it.
constexpr int kOutputAnswerMs = 1000;
// Receiver ports: NovAtel ICOM ports and the u-blox port.
constexpr unsigned kNovatelFirstPort = 3001;
constexpr unsigned kNovatelLastPort = 3007;
constexpr unsigned kUbloxPort = 4001;

// The console lines of one device.
struct DeviceLines {
    const char* serialNotFound; // the serial port could not be opened
    const char* finalFailed; // the stream is not usable at the end
    bool finalWithText; // the final line is followed by the device text
};

// The not-found line names the port and why it did not open ("... not found:
// /dev/ttyUSB4: No such file or directory", "...: not a serial port"); a port
// that could not be opened at all has its own line before it ("CreateFile
// error: <port>: <reason>"). A network device's final line names its
// HOST:PORT and why the same way ("GNSS Stream device not found:
// 127.0.0.1:3005: connection refused").
const DeviceLines kReceiverLines = { "GNSS Receiver Serial not found", "GNSS Stream device not found", false };
const DeviceLines kMbcLines = { "MBC not found", "MBC device not found: ", true };
const DeviceLines kOutputLines = { "Output device not found", "Output device not found", false };

// Null for an absent or empty text.
const char* given(const char* device)
{
    return device && *device ? device : nullptr;
}

// Why a network stream could not be opened; empty for any other stream.
std::string networkError(const Stream* stream)
{
    if (const auto* tcp = dynamic_cast<const TcpStream*>(stream)) return tcp->error();
    if (const auto* udp = dynamic_cast<const UdpStream*>(stream)) return udp->error();
    return std::string();
}

// network: text is a network device's HOST:PORT.
bool finalCheck(
    std::unique_ptr<Stream>& stream, const DeviceLines& lines, const std::string& text, bool network = false)
{
    if (stream && stream->good()) return true;
    std::cout << lines.finalFailed;
    if (lines.finalWithText)
        std::cout << text;
    else if (network)
        std::cout << ": " << text;
    const std::string reason = network ? networkError(stream.get()) : std::string();
    if (!reason.empty()) std::cout << ": " << reason;
    std::cout << std::endl;
    return false;
}

// The serial path shared by the three openers.
bool openSerial(std::unique_ptr<Stream>& stream, const char* device, const char* defaultPort,
    bool nonblocking, const DeviceLines& lines, std::string& text)
{
    if (!device) {
        text = std::string(defaultPort) + kDefaultSerialSettings;
    } else {
        const StreamDeviceName dev(device);
        text = dev.m_serialWithSettings ? dev.m_fullName : dev.m_name + kDefaultSerialSettings;
    }
    auto* serial = new Serial(text, nonblocking);
    stream.reset(serial);
    if (!serial->good()) {
        std::cout << lines.serialNotFound << ": " << serial->port() << ": " << serial->error() << std::endl;
        return false;
    }
    if (nonblocking) serial->timeout(kSerialTimeoutMs);
    return finalCheck(stream, lines, text);
}

// "host:port" of a network text: the text as written when it names a host, else
// fallbackHost with the port.
std::string networkTarget(
    const StreamDeviceName& dev, const std::string& fallbackHost, const std::string& port)
{
    if (!dev.m_name.empty()) return dev.m_fullName;
    return fallbackHost + ":" + port;
}

void openNetwork(std::unique_ptr<Stream>& stream, const std::string& text, bool udp, bool nonblocking)
{
    if (udp)
        stream.reset(new UdpStream(text, nonblocking, false));
    else
        stream.reset(new TcpStream(text, nonblocking));
}

// The MBC device over UDP listens on host:port for the datagrams sent there.
// host is looked up as a stream's target is (the look-up's lines); an address
// that is not one of this machine's (platform::isOwnIPv4Address: a
// multicast group and a broadcast address are none) is refused (*refused) with
// one line of its own and no stream; else the stream is bound to it, and its failure (the port
// in use) is said as any network device's.
bool listenUdp(std::unique_ptr<Stream>& stream, const char* device, const std::string& host, unsigned short port,
    bool nonblocking, bool* refused)
{
    const std::string text = host + ":" + std::to_string(port);
    sockaddr_in address {};
    std::string reason;
    const streamsocket::SOCKET looked
        = streamsocket::opensocket(SOCK_DGRAM, host.c_str(), port, &address, streamsocket::kConnectTimeoutMs, &reason);
    if (looked == streamsocket::INVALID_SOCKET) {
        stream.reset();
        std::cout << kMbcLines.finalFailed << text << (reason.empty() ? std::string() : ": " + reason) << std::endl;
        return false;
    }
    platform::socketClose(looked);
    // Only an address of this machine's own hears what is sent there; a bind
    // may also take a multicast group, a broadcast address or, with
    // net.ipv4.ip_nonlocal_bind, any address at all.
    const bool local = platform::isOwnIPv4Address(address.sin_addr);
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof(dotted));
    if (!local) {
        stream.reset();
        if (refused) *refused = true;
        const std::string named = host == dotted ? host : host + " (" + dotted + ")";
        std::cerr << "MBC device " << device << ": " << named
                  << " is not an address of this machine; over UDP the MBC device listens on one: udp:PORT, "
                     "udp:127.0.0.1:PORT, udp:0.0.0.0:PORT"
                  << std::endl;
        return false;
    }
    stream.reset(new UdpStream(dotted, port, nonblocking, true));
    return finalCheck(stream, kMbcLines, text, true);
}

} // namespace

bool configureRecvStreamDevice(std::unique_ptr<Stream>& stream, const char* device, bool nonblocking,
    std::string& text, bool& network, bool ublox, bool localServer)
{
    network = false;
    device = given(device);
    const StreamDeviceName dev(device);
    if (!dev.m_tcp && !dev.m_udp)
        return openSerial(stream, device, ublox ? "ttyACM0" : "ttyUSB4", nonblocking, kReceiverLines, text);

    const unsigned port = dev.m_port;
    const bool novatelPort = port >= kNovatelFirstPort && port <= kNovatelLastPort;
    const bool ubloxPort = port == kUbloxPort;
    if (localServer && !novatelPort && !ubloxPort) {
        text = networkTarget(dev, kLoopback, std::to_string(port));
        openNetwork(stream, text, dev.m_udp, nonblocking);
        network = true;
        return finalCheck(stream, kReceiverLines, text, true);
    }
    if (!localServer) {
        if (ubloxPort && !ublox) {
            std::cerr << "port number 4001 but don't specify the U-blox" << std::endl;
            return false;
        }
        if (novatelPort && ublox) {
            std::cerr << "port number in 3001-3007 for Novatel but the U-blox set" << std::endl;
            return false;
        }
        if (!novatelPort && !ubloxPort) {
            std::cerr << "Not valid port number: " << port
                      << ". use a number in 3001-3007 for Novatel or 4001 for UBlox" << std::endl;
            return false;
        }
    }
    // The receiver server speaks TCP, also to a text written as UDP.
    text = networkTarget(dev, deployment::receiverServer(), std::to_string(port));
    openNetwork(stream, text, false, nonblocking);
    network = true;
    return finalCheck(stream, kReceiverLines, text, true);
}

bool keywordAlone(const std::string& device)
{
    const StreamDeviceName dev(device.c_str(), false);
    return (dev.m_tcp || dev.m_udp) && dev.m_fullName.empty() && !device.empty() && device.back() == ':';
}

bool configureMBCStreamDevice(
    std::unique_ptr<Stream>& stream, const char* device, bool nonblocking, std::string* opened, bool* refused)
{
    if (refused) *refused = false;
    device = given(device);
    // The keyword alone names no port to be read: the parser's lines about
    // one it cannot read would only mislead.
    const StreamDeviceName dev(device, !(device && keywordAlone(device)));
    std::string text;
    if (!dev.m_tcp && !dev.m_udp) {
        if (opened) *opened = device ? device : "ttymxc2";
        return openSerial(stream, device, "ttymxc2", nonblocking, kMbcLines, text);
    }

    const std::string host = dev.m_name.empty() ? std::string(kLoopback) : dev.m_name;
    const unsigned short port = dev.m_port != 0 ? dev.m_port : kMbcDefaultPort;
    text = host + ":" + std::to_string(port);
    if (opened) *opened = (dev.m_udp ? "udp:" : "tcp:") + text;
    if (!dev.m_udp) {
        openNetwork(stream, text, false, nonblocking);
        return finalCheck(stream, kMbcLines, text, true);
    }
    return listenUdp(stream, device, host, port, nonblocking, refused);
}

bool configureOutputStreamDevice(
    std::unique_ptr<Stream>& stream, const char* device, bool nonblocking, bool* connecting)
{
    if (connecting) *connecting = false;
    device = given(device);
    const StreamDeviceName dev(device);
    std::string text;
    if (!dev.m_tcp && !dev.m_udp)
        return openSerial(stream, device, "ttyMAX0", nonblocking, kOutputLines, text);

    if (dev.m_port == 0) return false;
    text = networkTarget(dev, kLoopback, std::to_string(dev.m_port));
    if (!connecting) {
        openNetwork(stream, text, dev.m_udp, nonblocking);
        return finalCheck(stream, kOutputLines, text, true);
    }
    if (dev.m_udp) {
        // A name not looked up yet is left to the writes, which look it up
        // without waiting.
        auto* udp = new UdpStream(text, nonblocking, UdpStream::OpenWithoutWaiting {});
        stream.reset(udp);
        if (udp->openWithin(kOutputAnswerMs)) return true;
        if (!udp->lookingUp() && !udp->lookUpFailed()) return finalCheck(stream, kOutputLines, text, true);
        *connecting = true;
        std::cout << "[INFO] Output device " << text << " cannot be looked up yet, sending once it is" << std::endl;
        return true;
    }
    auto* tcp = new TcpStream(text, nonblocking, false);
    stream.reset(tcp);
    TcpStream::Connect state = tcp->beginOpen();
    if (state == TcpStream::Connect::InProgress) state = tcp->continueOpen(kOutputAnswerMs);
    if (state == TcpStream::Connect::Connected) return true;
    // A port that is not there yet (a consumer that starts later, a name
    // server that does not answer yet, a route that is not up yet) is left to
    // the writes' connect.
    std::string notYet = "does not answer yet";
    if (tcp->lookingUp() || (state == TcpStream::Connect::Failed && tcp->lookUpFailed()))
        notYet = "cannot be looked up yet";
    else if (state == TcpStream::Connect::Failed && tcp->refused())
        notYet = "refuses connections yet";
    else if (state == TcpStream::Connect::Failed)
        notYet = "cannot be reached yet" + (tcp->error().empty() ? std::string() : " (" + tcp->error() + ")");
    *connecting = true;
    std::cout << "[INFO] Output device " << text << " " << notYet << ", connecting while the run goes on"
              << std::endl;
    return true;
}
