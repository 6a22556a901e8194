// MicaNTRIP over RTSP/RTP: SETUP, PLAY, the RTP receive loop with its
// GET_PARAMETER keep-alive, TEARDOWN; the case-folding contain.
//
// The data arrive as RTP datagrams on a UDP socket of the client's own; only
// datagrams from the caster's address and announced server port are taken.
// The UDP socket is closed on every path out of processRTP.
#include "drivers/ntrip/ntrip.h"
#include "drivers/ntrip/ntripwire.h"

#include "quorra/assert.h"
#include "quorra/net/bindutils.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using namespace ntrip::wire;

// Request limits (characters): SETUP up to the authorization prefix, SETUP
// with the credentials, and the other requests.
constexpr int kSetupLimit = 960;
constexpr int kCredentialLimit = 996;
constexpr int kMessageLimit = 1000;
constexpr int kAnswerBlock = 999; // bytes of one RTSP answer
constexpr int kDatagramBlock = 1526; // bytes of one RTP datagram
constexpr int kWaitMs = 1000; // one wait of the receive loop
constexpr int64_t kKeepAliveMs = 15000; // GET_PARAMETER once this much is exceeded

const char kRtspOk[] = "RTSP/1.0 200 OK\r\n";

char lowerByte(char c)
{
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Closes the UDP socket of one RTP connection however the connection ends.
struct UdpSocketGuard {
    platform::socket_t s;
    explicit UdpSocketGuard(platform::socket_t socket)
        : s(socket)
    {
    }
    ~UdpSocketGuard()
    {
        if (s != platform::kInvalidSocket) platform::socketClose(s);
    }
    UdpSocketGuard(const UdpSocketGuard&) = delete;
    UdpSocketGuard& operator=(const UdpSocketGuard&) = delete;
};

// The digits after a field name of an RTSP answer: the value, or false when
// there are none, the value exceeds max or they are not followed by '\r' or ';'.
bool fieldNumber(const char* text, int length, int at, uint32_t max, uint32_t* value)
{
    const int digits = readNumber(text + at, length - at, max, value);
    if (digits == 0 || at + digits >= length) return false;
    const char next = text[at + digits];
    return next == '\r' || next == ';';
}

} // namespace

namespace ntrip {

bool contain(
    const char* data, int length, const char* pattern, std::function<char(char)> transform, int* position)
{
    const int m = static_cast<int>(std::strlen(pattern)) - 1;
    if (m < 0 || length <= 0) return false;
    if (m == 0) {
        if (position) *position = 0;
        return true;
    }
    for (int p = 0; p <= length - m - 2; ++p) {
        int j = 0;
        while (j < m && transform(data[p + j]) == pattern[j])
            ++j;
        if (j == m) {
            if (position) *position = p + 1;
            return true;
        }
    }
    return false;
}

namespace wire {

int findIgnoringCase(const char* text, int length, const char* pattern)
{
    const int m = static_cast<int>(std::strlen(pattern));
    if (m == 0) return 0;
    // contain compares all but the pattern's last character; that one is
    // checked here, and the search goes on past a match that lacks it.
    for (int start = 0; start < length;) {
        int position = 0;
        if (!contain(text + start, length - start, pattern, lowerByte, &position)) return -1;
        const int p = start + position - 1;
        if (lowerByte(text[p + m - 1]) == pattern[m - 1]) return p;
        start = p + 1;
    }
    return -1;
}

} // namespace wire
} // namespace ntrip

bool MicaNTRIP::rtpResponseCheck(const char* text, int length)
{
    return length >= 18 && startsWith(text, length, kRtspOk);
}

int64_t MicaNTRIP::nowMs() const
{
    if (m_clockMs) return m_clockMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool MicaNTRIP::connectControl()
{
    if (!net::utils::nonblocking(m_socket, true)) return false;
    if (connectUnlessStopped(m_timing.connectMs) != 0) return false;
    return net::utils::nonblocking(m_socket, false);
}

int MicaNTRIP::sendRTPSetupMessage(int cseq, int clientPort)
{
    const bool viaProxy = !m_param.proxy.empty();
    char portText[8] = "";
    if (viaProxy) std::snprintf(portText, sizeof portText, "%u", static_cast<unsigned>(m_param.port));
    const bool withAuth = !m_param.user.empty() || !m_param.password.empty();

    int n = std::snprintf(m_buffer, kSetupLimit,
        "SETUP rtsp://%s%s%s/%s RTSP/1.0\r\nCSeq: %d\r\nNtrip-Version: Ntrip/2.0\r\n"
        "Ntrip-Component: Ntripclient\r\nUser-Agent: %s/%s\r\n%s%s%s"
        "Transport: RTP/GNSS;unicast;client_port=%u%s",
        m_param.server.c_str(), viaProxy ? ":" : "", portText, m_param.mountpoint.c_str(), cseq, kUserAgent,
        kRevision, "", "", "", static_cast<unsigned>(clientPort),
        withAuth ? "\r\nAuthorization: Basic " : "");
    if (n < 0 || n >= kSetupLimit) {
        std::cerr << "Requested data too long" << std::endl;
        return NR_FATAL;
    }
    const int encoded
        = encode(m_buffer + n, kCredentialLimit - n, m_param.user.c_str(), m_param.password.c_str());
    if (n + encoded >= kCredentialLimit) {
        wipe(m_buffer, kCredentialLimit);
        std::cerr << "Username/password data too long" << std::endl;
        return NR_FATAL;
    }
    n += encoded;
    std::memcpy(m_buffer + n, "\r\n\r\n", 5);
    n += 4;
    const long sent = platform::socketSendWithin(m_socket, m_buffer, static_cast<size_t>(n), kDeviceWriteWaitMs);
    wipe(m_buffer, static_cast<size_t>(n));
    if (sent != n) {
        std::cerr << "send error" << std::endl;
        return NR_ERROR;
    }
    return NR_OK;
}

int MicaNTRIP::sendRTPMessage(const char* method, int cseq, int session)
{
    const bool viaProxy = !m_param.proxy.empty();
    char portText[8] = "";
    if (viaProxy) std::snprintf(portText, sizeof portText, "%u", static_cast<unsigned>(m_param.port));
    char request[kMessageLimit];
    const int n = std::snprintf(request, sizeof request,
        "%s rtsp://%s%s%s/%s RTSP/1.0\r\nCSeq: %d\r\nSession: %u\r\n\r\n", method, m_param.server.c_str(),
        viaProxy ? ":" : "", portText, m_param.mountpoint.c_str(), cseq, static_cast<unsigned>(session));
    if (n < 0 || n >= kMessageLimit) {
        std::cerr << "Requested data too long" << std::endl;
        return NR_FATAL;
    }
    if (platform::socketSendWithin(m_socket, request, static_cast<size_t>(n), kDeviceWriteWaitMs) != n) {
        std::cerr << "send error" << std::endl;
        return NR_ERROR;
    }
    return NR_OK;
}

int MicaNTRIP::recvRTSPAnswer()
{
    // One answer: collected until its blank line, the receive area is full,
    // the caster closes or falls silent for one poll.
    int n = 0;
    while (n < kAnswerBlock) {
        bool closed = false;
        const int r = recvPollMs(
            m_buffer + n, static_cast<unsigned long long>(kAnswerBlock - n), m_timing.pollMs, &closed);
        if (r < 0) {
            m_buffer[n] = '\0';
            return -1;
        }
        if (r == 0) break;
        n += r;
        m_buffer[n] = '\0';
        if (std::strstr(m_buffer, "\r\n\r\n")) break;
    }
    m_buffer[n] = '\0';
    return n;
}

int MicaNTRIP::recvRTPSetupResponse(int& serverPort, int& session)
{
    const int n = recvRTSPAnswer();
    if (n < 0) {
        std::cerr << "recv error" << std::endl;
        return NR_ERROR;
    }
    if (!rtpResponseCheck(m_buffer, n)) {
        std::cerr << ntrip::printed(m_buffer, n) << std::endl;
        std::cerr << "NTRIP::Could not setup initial control connection" << std::endl;
        return NR_ERROR;
    }
    static const char kPort[] = "server_port=";
    static const char kSession[] = "session: ";
    const int port = findIgnoringCase(m_buffer, n, kPort);
    if (port < 0) {
        std::cerr << "NTRIP::No server port number found" << std::endl;
        return NR_FATAL;
    }
    uint32_t value = 0;
    if (!fieldNumber(m_buffer, n, port + static_cast<int>(sizeof kPort) - 1, 65535, &value)) {
        std::cerr << "NTRIP::Could not extract server port" << std::endl;
        return NR_FATAL;
    }
    serverPort = static_cast<int>(value);
    const int at = findIgnoringCase(m_buffer, n, kSession);
    if (at < 0) {
        std::cerr << "NTRIP::No session number found" << std::endl;
        return NR_FATAL;
    }
    if (!fieldNumber(m_buffer, n, at + static_cast<int>(sizeof kSession) - 1, UINT32_MAX, &value)) {
        std::cerr << "NTRIP::Could not extract session number" << std::endl;
        return NR_FATAL;
    }
    session = static_cast<int>(value); // the session's 32 bits, sent back as unsigned
    return NR_OK;
}

int MicaNTRIP::recvRTPResponse()
{
    const int n = recvRTSPAnswer();
    if (n < 0) {
        std::cerr << "Could not start data stream" << std::endl;
        return NR_ERROR;
    }
    return rtpResponseCheck(m_buffer, n) ? NR_OK : NR_ERROR;
}

int MicaNTRIP::sendRTPInitalUDPPacket(platform::socket_t udp, int serverPort, int session)
{
    if (udp == platform::kInvalidSocket) quorra::assertFailed("sockudp!=INVALID_SOCKET", "ntrip", __LINE__);
    std::cout << "NTRIP::Sending initial UDP packet" << std::endl;
    unsigned char header[kHeaderSize];
    buildUdpHeader(header, 0, 0, static_cast<unsigned>(session), kTypeData);
    sockaddr_in caster = *m_address;
    caster.sin_port = htons(static_cast<uint16_t>(serverPort));
    if (platform::socketSendTo(udp, reinterpret_cast<const char*>(header), kHeaderSize, caster) < kHeaderSize)
        std::cerr << "NTRIP::WARNING: could not send initial UDP packet" << std::endl;
    return NR_OK;
}

void MicaNTRIP::rtpReceiveLoop(platform::socket_t udp, int serverPort, int session, int& cseq)
{
    const uint32_t ourSession = static_cast<uint32_t>(session);
    const uint16_t casterPort = htons(static_cast<uint16_t>(serverPort));
    unsigned char* const datagram = reinterpret_cast<unsigned char*>(m_buffer);
    bool known = false; // a first valid datagram set the baseline
    uint16_t lastSequence = 0;
    uint32_t lastTimestamp = 0;
    int64_t keepAlive = nowMs(); // the stream was started just now
    int64_t answerDue = -1; // a GET_PARAMETER awaits its answer until then (ms)

    for (;;) {
        const platform::socket_t sockets[2] = { udp, m_socket };
        bool ready[2] = { false, false };
        if (net::utils::waitReadable(sockets, 2, kWaitMs, ready) < 0) {
            std::cerr << "Select problem." << std::endl;
            return;
        }
        if (stopRequested()) return;

        if (ready[0]) {
            sockaddr_in from {};
            const long n = platform::socketRecvFrom(udp, m_buffer, kDatagramBlock, &from);
            // Datagrams from anyone but the caster's server port are ignored.
            const bool fromCaster
                = n > 0 && from.sin_addr.s_addr == m_address->sin_addr.s_addr && from.sin_port == casterPort;
            if (fromCaster) {
                if (n < kHeaderSize || datagram[0] != kVersion || datagram[1] != kTypeData) {
                    std::cerr << "Illegal UDP header" << std::endl;
                } else {
                    const Header h = readHeader(datagram);
                    if (h.session != ourSession || (known && timestampBefore(h.timestamp, lastTimestamp))) {
                        std::cerr << "Illegal UDP data received" << std::endl;
                    } else if (!known || sequenceAfter(h.sequence, lastSequence)) {
                        if (!known) keepAlive = nowMs();
                        known = true;
                        lastSequence = h.sequence;
                        lastTimestamp = h.timestamp;
                        // A bare header is the caster's keep-alive.
                        if (n > kHeaderSize) {
                            const int length = static_cast<int>(n) - kHeaderSize;
                            m_receivedBytes += static_cast<uint64_t>(length);
                            output(datagram + kHeaderSize, length, true, datagram[kHeaderSize] != 0xD3);
                        }
                    }
                    // Repeated and older sequence numbers are dropped silently.
                }
            }
        }

        // The control connection: answers to GET_PARAMETER and anything else
        // the caster says keep the stream going; an error or a closed
        // connection ends it, as does a GET_PARAMETER left unanswered.
        if (ready[1]) {
            char control[kAnswerBlock];
            const ssize_t n = ::recv(m_socket, control, sizeof control, MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                std::cerr << "Control connection read error" << std::endl;
                return;
            }
            if (n == 0) {
                std::cerr << "Control connection timeout" << std::endl;
                return;
            }
            if (n > 0) answerDue = -1;
        }
        if (answerDue >= 0 && nowMs() > answerDue) {
            std::cerr << "Control connection timeout" << std::endl;
            return;
        }

        if (nowMs() - keepAlive > kKeepAliveMs) {
            const int r = sendRTPMessage("GET_PARAMETER", cseq++, session);
            keepAlive = nowMs();
            if (r != NR_OK) return;
            answerDue = keepAlive + m_timing.pollMs;
        }
    }
}

int MicaNTRIP::processRTP()
{
    if (m_param.mountpoint.empty() || m_param.mountpoint[0] == '%') return NR_FATAL;

    UdpSocketGuard udp(platform::socketOpen(AF_INET, SOCK_DGRAM, 0));
    if (udp.s == platform::kInvalidSocket) {
        std::cerr << "MicaNTRIP::socket open error" << std::endl;
        return NR_ERROR;
    }
    if (!net::utils::bindAny(udp.s, m_param.udpport)) {
        std::cerr << "MicaNTRIP::bind open error" << std::endl;
        return NR_ERROR;
    }
    uint16_t localPort = 0;
    if (!net::utils::localPort(udp.s, &localPort)) {
        std::cerr << "MicaNTRIP::local access failed" << std::endl;
        return NR_ERROR;
    }
    if (!connectControl()) {
        if (stopRequested()) return NR_OK;
        std::cerr << "MicaNTRIP::connect open error" << std::endl;
        return NR_ERROR;
    }

    int r = sendRTPSetupMessage(1, localPort);
    if (r > 0) return r;
    int serverPort = 0;
    int session = 0;
    r = recvRTPSetupResponse(serverPort, session);
    if (r != 0) return r;
    if (m_param.initudp) sendRTPInitalUDPPacket(udp.s, serverPort, session);
    r = sendRTPMessage("PLAY", 2, session);
    if (r > 0) return r;

    int cseq = 3;
    if (recvRTPResponse() == NR_OK) {
        if (!platform::socketSetNonblocking(m_socket, true) || !platform::socketSetNonblocking(udp.s, true)) {
            std::cout << "Couldn't set nonblocking mode" << std::endl;
            return NR_ERROR;
        }
        rtpReceiveLoop(udp.s, serverPort, session, cseq);
    }
    return sendRTPMessage("TEARDOWN", cseq, session);
}
