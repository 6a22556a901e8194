// MicaNTRIP over plain UDP: the request datagram, the caster's answer (data
// or source table), the receive loop with its keep-alive and the closing
// datagram; the datagram header and the non-blocking connect of the control
// socket.
//
// The UDP socket of init is bound to the configured local port and connected
// to the caster, so that only the caster's datagrams arrive. The session, the
// time-stamp base and the sequence base of a connection come from the
// system's random source.
#include "drivers/ntrip/ntrip.h"
#include "drivers/ntrip/ntripwire.h"

#include "quorra/net/bindutils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <netinet/in.h>
#include <random>
#include <sys/random.h>
#include <sys/socket.h>

namespace {

using namespace ntrip::wire;

constexpr int kTextLimit = 1474; // characters of the request text before the credentials
constexpr int kDatagramLimit = 1522; // bytes of header, text and credentials
constexpr int kAnswerBlock = 1525; // bytes of one answer datagram
constexpr int kDatagramBlock = 1526; // bytes of one data datagram
// Also bounds how long a quiet connection can delay noticing a stop request or a due keep-alive.
constexpr int kWaitMs = 1000; // one wait of the receive loop
constexpr int64_t kKeepAliveMs = 16000; // keep-alive once this much has passed

const char kHttp11[] = "HTTP/1.1 200 OK\r\n";
const char kHttp10[] = "HTTP/1.0 200 OK\r\n";

// 32 bits from the system's random source.
uint32_t randomWord()
{
    uint32_t v = 0;
    // A failed or short read falls through to the second way, so a partly filled word is not used.
    if (::getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
    std::random_device device; // reads the same source another way
    return static_cast<uint32_t>(device());
}

// Whole seconds of an interval of ms milliseconds.
uint32_t seconds(int64_t ms)
{
    // A zero or negative interval counts as 0; casting a negative one to unsigned would make the
    // time stamp jump.
    return ms > 0 ? static_cast<uint32_t>(ms / 1000) : 0;
}

} // namespace

// Writes the 12 bytes that readHeader takes apart, high byte first: session 0x01020304 becomes 01
// 02 03 04 in out[8] to out[11]. The caller provides room for kHeaderSize bytes.
void MicaNTRIP::buildUdpHeader(
    unsigned char* out, int sequence, int timestamp, unsigned session, unsigned char type)
{
    const uint16_t s = static_cast<uint16_t>(sequence);
    const uint32_t t = static_cast<uint32_t>(timestamp);
    out[0] = kVersion;
    out[1] = type;
    out[2] = static_cast<unsigned char>(s >> 8);
    out[3] = static_cast<unsigned char>(s);
    out[4] = static_cast<unsigned char>(t >> 24);
    out[5] = static_cast<unsigned char>(t >> 16);
    out[6] = static_cast<unsigned char>(t >> 8);
    out[7] = static_cast<unsigned char>(t);
    out[8] = static_cast<unsigned char>(session >> 24);
    out[9] = static_cast<unsigned char>(session >> 16);
    out[10] = static_cast<unsigned char>(session >> 8);
    out[11] = static_cast<unsigned char>(session);
}

// The length counts the whole datagram. Header (12) and status line (17) make 29 bytes, so the
// minimum of 30 asks for at least one byte more. The header's own bytes are not examined here.
bool MicaNTRIP::udpResponseCheck(const char* text, int length)
{
    if (length < 30) return false;
    return startsWith(text + kHeaderSize, length - kHeaderSize, kHttp11)
        || startsWith(text + kHeaderSize, length - kHeaderSize, kHttp10);
}

// Builds header, request text and credentials in place in m_buffer, then binds, connects and
// sends. Failures once the credentials are encoded wipe the buffer before returning.
int MicaNTRIP::sendUDPMessage(unsigned session, int timestamp, int sequence)
{
    unsigned char* const datagram = reinterpret_cast<unsigned char*>(m_buffer);
    char* const text = m_buffer + kHeaderSize;
    buildUdpHeader(datagram, sequence, timestamp, session, kTypeRequest);
    const bool withAuth = !m_param.user.empty() || !m_param.password.empty();

    // Authorization comes last and without a line end, so that the encoded credentials can be
    // appended directly behind it.
    int n = std::snprintf(text, kTextLimit,
        "GET /%s HTTP/1.1\r\nHost: %s\r\nNtrip-Version: Ntrip/2.0\r\nUser-Agent: %s/%s\r\n%s%s%s"
        "Connection: close%s",
        m_param.mountpoint.c_str(), m_param.server.c_str(), kUserAgent, kRevision, "", "", "",
        withAuth ? "\r\nAuthorization: Basic " : "");
    // snprintf returns the length it wanted to write; kTextLimit or more means the text was cut,
    // since the limit includes the NUL.
    if (n < 0 || n >= kTextLimit) {
        std::cerr << "Requested data too long" << std::endl;
        return NR_FATAL;
    }
    // Room left for the credentials: a text of 200 characters leaves 1522 - 12 - 200 = 1310 bytes.
    const int room = kDatagramLimit - kHeaderSize - n;
    const int encoded = encode(text + n, room, m_param.user.c_str(), m_param.password.c_str());
    if (encoded >= room) {
        wipe(m_buffer, kDatagramLimit);
        std::cerr << "NTRIP::Username/password data too long" << std::endl;
        return NR_FATAL;
    }
    n += encoded;
    // Five bytes copy the NUL as well, but total counts only the four of the blank line. With the
    // largest accepted credentials the datagram is 1525 bytes, so m_buffer must hold 1526.
    std::memcpy(text + n, "\r\n\r\n", 5);
    const int total = kHeaderSize + n + 4;

    // Binding has to precede connect, which would otherwise give the socket a local port of the
    // system's choice.
    if (!net::utils::bindAny(m_socket, m_param.udpport)) {
        wipe(m_buffer, static_cast<size_t>(total));
        std::cerr << "NTRIP::bind() error" << std::endl;
        return NR_ERROR;
    }
    // For UDP this exchanges nothing with the caster; it only fixes the peer, which lets the later
    // sends go without an address.
    if (::connect(m_socket, reinterpret_cast<const sockaddr*>(m_address.get()), sizeof(sockaddr_in)) != 0) {
        wipe(m_buffer, static_cast<size_t>(total));
        std::cerr << "NTRIP::connect() error" << std::endl;
        return NR_ERROR;
    }
    const long sent = platform::socketSend(m_socket, m_buffer, static_cast<size_t>(total));
    // Wiped before the result is looked at, so the credentials leave the buffer whether or not the
    // send worked.
    wipe(m_buffer, static_cast<size_t>(total));
    if (sent != total) {
        std::cerr << "NTRIP::Couldn't send UDP packet" << std::endl;
        return NR_FATAL;
    }
    return NR_OK;
}

// Reads the caster's first answer and sorts it by content type. For a data stream, session is
// replaced by the caster's number if one is given; otherwise the number sent in the request stays
// in use.
int MicaNTRIP::recvUDPResponse(unsigned& session)
{
    int n = recvPollMs(m_buffer, kAnswerBlock, m_timing.pollMs, nullptr);
    if (n <= 0) return NR_ERROR;
    // The strstr searches below need a terminated text.
    m_buffer[n] = '\0';
    const char* text = m_buffer + kHeaderSize;
    int length = n - kHeaderSize;
    if (!udpResponseCheck(m_buffer, n)) {
        std::cerr << "NTRIP::Could not get the requested data: " << ntrip::printed(text, length > 0 ? length : 0)
                  << std::endl;
        return NR_ERROR;
    }

    if (ntrip::contain(text, length, "Content-Type: gnss/data\r\n", nullptr)) {
        static const char kSession[] = "session: ";
        // The pattern is lower case because findIgnoringCase expects it so; "Session: " in the
        // answer matches too.
        const int at = findIgnoringCase(text, length, kSession);
        if (at >= 0) {
            // sizeof counts the NUL, hence the - 1: the pattern has 9 characters, so a match at 40
            // puts the number at 49.
            const int from = at + static_cast<int>(sizeof kSession) - 1;
            uint32_t value = 0;
            const int digits = readNumber(text + from, length - from, UINT32_MAX, &value);
            // The digits must run right up to the '\r': "1234\r" is taken, "12a4\r" is refused,
            // and a value beyond 32 bits gives 0 digits. session is assigned only after this
            // check.
            if (digits == 0 || from + digits >= length || text[from + digits] != '\r') {
                std::cout << "NTRIP::Could not extract session number" << std::endl;
                return NR_FATAL;
            }
            session = value;
        }
        return NR_OK;
    }

    if (ntrip::contain(text, length, "Content-Type: gnss/sourcetable\r\n", nullptr)) {
        const char* blank = std::strstr(text, "\r\n\r\n");
        // Length up to and including the blank line; without one, the whole first datagram counts
        // as header.
        const long long headerLength = blank ? (blank - text) + 4 : length;
        static const char kLength[] = "Content-Length: ";
        const char* field = std::strstr(text, kLength);
        if (!field) return NR_OK;
        const int from = static_cast<int>(field - text) + static_cast<int>(sizeof kLength) - 1;
        uint32_t contentLength = 0;
        const int digits = readNumber(text + from, length - from, INT32_MAX, &contentLength);
        if (digits == 0 || from + digits >= length || text[from + digits] != '\r') {
            std::cerr << "NTRIP::Could not extract content length" << std::endl;
            return NR_FATAL;
        }
        // Both total and received count from the start of the HTTP header. With a header of 180
        // and a content of 3000 bytes, total is 3180; datagrams of 1400 text bytes reach it with
        // the third (4200).
        const long long total = headerLength + contentLength;
        long long received = 0;
        for (;;) {
            if (m_param.verbose) {
                std::cout << ntrip::printableLines(text, length) << std::flush;
            }
            // The first call includes the HTTP header. The pointer leads into m_buffer, which the
            // next receive overwrites, so the data must be used during the call.
            if (m_dataCallback)
                m_dataCallback(reinterpret_cast<unsigned char*>(m_buffer + kHeaderSize), length, false, false,
                    m_dataUserData);
            received += length;
            if (received >= total) break;
            n = recvPollMs(m_buffer, kAnswerBlock, m_timing.pollMs, nullptr);
            // A time-out, an error or a datagram without text ends the table early; what was
            // already handed over stands, and the result is still NR_OK.
            if (n <= kHeaderSize) break;
            m_buffer[n] = '\0';
            length = n - kHeaderSize;
        }
        return NR_OK;
    }

    std::cerr << "No 'Content-Type: gnss/data' or 'Content-Type: gnss/sourcetable' found" << std::endl;
    return NR_ERROR;
}

// Runs until a stop request (NR_OK), a closing datagram from the caster or a socket failure. The
// time stamp, sequence and keep-alive time are references because processUDP continues from them
// in its closing datagram.
int MicaNTRIP::udpReceiveLoop(unsigned session, uint32_t& timestamp, uint16_t& sequence, int64_t& keepAliveMs)
{
    unsigned char* const datagram = reinterpret_cast<unsigned char*>(m_buffer);
    bool known = false; // a sequence number is known
    uint16_t lastSequence = 0;
    uint32_t lastTimestamp = 0;

    for (;;) {
        const int ready = platform::socketWait(m_socket, true, kWaitMs);
        if (ready < 0) {
            std::cerr << "Select problem" << std::endl;
            return NR_ERROR;
        }
        if (stopRequested()) return NR_OK;

        if (ready > 0) {
            // A datagram longer than the receive area fails as a whole.
            const long n = platform::socketRecvFrom(m_socket, m_buffer, kDatagramBlock, nullptr);
            if (n < 0) continue; // the next pass
            if (n < kHeaderSize || datagram[0] != kVersion
                || (datagram[1] != kTypeData && datagram[1] != kTypeRequest && datagram[1] != kTypeEnd)) {
                std::cerr << "NTRIP::Illergal UDP header" << std::endl;
            } else {
                const Header h = readHeader(datagram);
                if (h.session != session || (known && timestampBefore(h.timestamp, lastTimestamp))) {
                    std::cerr << "NTRIP::Illegal UDP data received" << std::endl;
                    if (!known && h.session != session) {
                        lastSequence = static_cast<uint16_t>(h.sequence - 1);
                        lastTimestamp = h.timestamp - 1;
                        known = true;
                    }
                } else if (!known || sequenceAfter(h.sequence, lastSequence)) {
                    // Reached by the first datagram of the session or one newer than the last.
                    // Across the wrap, 1 after 65534 is 3 ahead and accepted, while 65533 is 1
                    // behind and dropped. A closing datagram therefore counts only when session
                    // and order fit.
                    if (h.type == kTypeEnd) {
                        std::cerr << "NTRIP::Connection closed" << std::endl;
                        return NR_ERROR;
                    }
                    // Datagrams without payload, or of the request type, deliver nothing but still
                    // advance the sequence and time stamp below.
                    if (h.type == kTypeData && n > kHeaderSize) {
                        const int length = static_cast<int>(n) - kHeaderSize;
                        m_receivedBytes += static_cast<uint64_t>(length);
                        output(datagram + kHeaderSize, length, true, datagram[kHeaderSize] != 0xD3);
                    }
                    // Gaps are accepted and not waited for: once 9 has followed 7, a late 8 is
                    // dropped.
                    lastSequence = h.sequence;
                    lastTimestamp = h.timestamp;
                    known = true;
                }
                // Repeated and older sequence numbers are dropped silently.
            }
        }

        // Keep-alive, also while the caster sends nothing.
        const int64_t now = nowMs();
        if (now - keepAliveMs >= kKeepAliveMs) {
            // The time stamp advances by whole seconds since the last keep-alive: 16500 ms count
            // as 16 s, or 128000 ticks.
            timestamp += kTicksPerSecond * seconds(now - keepAliveMs);
            unsigned char header[kHeaderSize];
            // A bare header of the data type serves as keep-alive. The sequence is raised first,
            // so it differs from the number of the request or the previous keep-alive; as a 16-bit
            // value it wraps from 65535 to 0.
            buildUdpHeader(header, ++sequence, static_cast<int>(timestamp), session, kTypeData);
            keepAliveMs = now;
            if (platform::socketSend(m_socket, reinterpret_cast<const char*>(header), kHeaderSize)
                != kHeaderSize) {
                std::cerr << "NTRIP::send() error" << std::endl;
                return NR_FATAL;
            }
        }
    }
}

// Runs one connection: request, answer, receive loop, closing datagram. The result is that of the
// step that ended it.
int MicaNTRIP::processUDP()
{
    unsigned session = randomWord();
    uint32_t timestamp = randomWord();
    uint16_t sequence = static_cast<uint16_t>(randomWord());
    int64_t keepAliveMs = nowMs();

    int r = sendUDPMessage(session, static_cast<int>(timestamp), sequence);
    // When the request fails, this returns without a closing datagram.
    if (r > 0) return r;
    r = recvUDPResponse(session);
    // A refused or missing answer skips the loop, but the closing datagram below is still sent.
    if (r == NR_OK) r = udpReceiveLoop(session, timestamp, sequence, keepAliveMs);

    // The closing datagram; whether it went out does not change the result.
    timestamp += kTicksPerSecond * seconds(nowMs() - keepAliveMs);
    unsigned char header[kHeaderSize];
    // Carries the session as recvUDPResponse left it, so the caster sees the number it assigned,
    // and the next sequence number after the last one sent.
    buildUdpHeader(header, ++sequence, static_cast<int>(timestamp), session, kTypeEnd);
    platform::socketSend(m_socket, reinterpret_cast<const char*>(header), kHeaderSize);
    return r;
}

// Connects m_socket without blocking for longer than the configured wait. Each failure path closes
// the socket; a time-out has its own result so that the caller can tell it from other errors.
int MicaNTRIP::nonBlockingConnect()
{
    if (!platform::socketSetNonblocking(m_socket, true)) {
        close();
        std::cout << "set socket to nonblock error." << std::endl;
        return NR_ERROR;
    }
    const int r = connectUnlessStopped(m_timing.pendingConnectMs);
    if (r == 0) return NR_OK;
    if (r == 1) {
        close();
        return NR_CONNECT_TIMEOUT;
    }
    // Saved before the output and close(), either of which may change errno.
    const int error = errno;
    if (error == ECONNREFUSED)
        std::cout << "connection refused" << std::endl;
    else if (error == ETIMEDOUT)
        std::cout << "connection timeout" << std::endl;
    close();
    return NR_ERROR;
}
