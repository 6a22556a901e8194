#include "io/udpstream.h"

#include "io/sockethelpers.h"
#include "io/tcpstream.h"
#include "quorra/assert.h"
#include "quorra/platform/socket.h"
#include "quorra/utils.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sys/socket.h>

using namespace streamsocket;

namespace {
// A silent peer ends an untimed readline on a non-blocking socket after this long.
constexpr int kSilentLineMs = 100;
// receive(): the next datagram does not fit behind the buffered bytes.
constexpr int64_t kNoRoom = -2;
// receive(): an empty datagram was taken; the next one may be queued behind it.
constexpr int64_t kEmptyDatagram = -3;
} // namespace

bool UdpStream::readTarget(const std::string& host_and_port)
{
    if (!parseHostPort(host_and_port, "UdpStream", false, &m_host, &m_port)) return false;
    if (m_host == "localhost") m_host = "127.0.0.1";
    return true;
}

UdpStream::UdpStream(const std::string& host_and_port, bool nonblocking, bool bind)
    : m_nonblocking(nonblocking)
{
    if (!readTarget(host_and_port)) return;
    if (m_host.empty() || m_host == "0.0.0.0") bind = true;
    setUp(nonblocking, bind, false);
}

UdpStream::UdpStream(const std::string& host, unsigned short port, bool nonblocking, bool bind)
    : m_host(host)
    , m_port(port)
    , m_nonblocking(nonblocking)
{
    setUp(nonblocking, bind, true);
}

UdpStream::UdpStream(const std::string& host_and_port, bool nonblocking, OpenWithoutWaiting)
    : m_nonblocking(nonblocking)
    , m_withoutWaiting(true)
{
    readTarget(host_and_port);
}

void UdpStream::setUp(bool nonblock, bool bindPort, bool skipWithoutSocket)
{
    if (!m_own) m_own.reset(new sockaddr_in {});
    if (m_socket != INVALID_SOCKET) {
        platform::socketClose(m_socket);
        m_socket = INVALID_SOCKET;
    }
    m_socket = opensocket(SOCK_DGRAM, m_host.c_str(), m_port, m_own.get(), kConnectTimeoutMs, &m_error);
    if (skipWithoutSocket && m_socket == INVALID_SOCKET) return;
    if (bindPort) {
        m_listening = true;
        m_good = bind();
        if (!m_good) return; // the socket is closed: no mode to set
    } else {
        if (!m_peer) m_peer.reset(new sockaddr_in {});
        *m_peer = *m_own;
        m_good = true;
    }
    if (nonblock) streamsocket::nonblocking(m_socket, true);
}

UdpStream::~UdpStream()
{
    platform::socketClose(m_socket);
    m_socket = INVALID_SOCKET;
}

bool UdpStream::open()
{
    return m_withoutWaiting ? openWithin(0) : init();
}

bool UdpStream::openWithin(int waitMs)
{
    if (!m_own) m_own.reset(new sockaddr_in {});
    close();
    m_good = false;
    m_lookUpFailed = false;
    m_error.clear();
    unsigned short port = m_port;
    if (!servicePort(&port, &m_error)) return false;
    // Asked anew while the last one is under way: a new look-up joins it, or
    // has an answer found since, or begins another beside it once it is
    // platform::kFreshLookUpS old (a look-up that never returns).
    if (!m_lookUp || m_lookUp->state() == platform::HostLookUp::State::UnderWay)
        m_lookUp = std::make_unique<platform::HostLookUp>(m_host);
    const auto state = m_lookUp->wait(waitMs, platform::threadRunFlagCleared);
    if (state == platform::HostLookUp::State::UnderWay) {
        m_error = "name lookup under way";
        return false;
    }
    sockaddr_in target {};
    target.sin_port = htons(port);
    const bool found = lookedUp(*m_lookUp, state, &target, &m_error);
    m_lookUp.reset();
    if (!found) {
        m_lookUpFailed = true;
        return false;
    }
    m_socket = newSocket(SOCK_DGRAM, &m_error);
    if (m_socket == INVALID_SOCKET) return false;
    *m_own = target;
    if (!m_peer) m_peer.reset(new sockaddr_in {});
    *m_peer = target;
    m_good = true;
    if (m_nonblocking) streamsocket::nonblocking(m_socket, true);
    return true;
}

bool UdpStream::init()
{
    if (!m_own) m_own.reset(new sockaddr_in {});
    if (m_socket != INVALID_SOCKET) close();
    const sockaddr_in kept = *m_own;
    m_error.clear();
    if (m_listening) {
        // Listens again where it listened: the address and port it was bound
        // to, without another look-up, in its own blocking mode.
        m_socket = newSocket(SOCK_DGRAM, &m_error);
        m_good = m_socket != INVALID_SOCKET && bind();
        if (m_good && m_nonblocking) streamsocket::nonblocking(m_socket, true);
        return m_good;
    }
    m_socket = opensocket(SOCK_DGRAM, m_host.c_str(), m_port, m_own.get(), kConnectTimeoutMs, &m_error);
    if (m_socket == INVALID_SOCKET) *m_own = kept;
    return m_socket != INVALID_SOCKET;
}

bool UdpStream::bind()
{
    if (::bind(m_socket, reinterpret_cast<const sockaddr*>(m_own.get()), sizeof(sockaddr_in)) == 0) {
        socklen_t len = sizeof(sockaddr_in);
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(m_own.get()), &len);
        std::cout << format("UdpStream::bind: Bound on : %s\n", ::inet_ntoa(m_own->sin_addr)) << std::flush;
        return true;
    }
    const int code = errno;
    m_error = connectError(code);
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &m_own->sin_addr, dotted, sizeof(dotted));
    std::cout << "UdpStream::bind: cannot listen on " << dotted << ":" << ntohs(m_own->sin_port) << ": "
              << std::strerror(code) << std::endl;
    close();
    return false;
}

bool UdpStream::nonblocking()
{
    return streamsocket::nonblocking(m_socket, m_nonblocking);
}

void UdpStream::close()
{
    if (m_socket != INVALID_SOCKET) platform::socketClose(m_socket);
    m_socket = INVALID_SOCKET;
}

bool UdpStream::good()
{
    return m_socket != INVALID_SOCKET && m_good;
}

int64_t UdpStream::available()
{
    if (m_socket == INVALID_SOCKET) return 0;
    return streamsocket::available(m_socket);
}

int64_t UdpStream::write(const char* data, size_t n)
{
    return write(data, n, kDeviceWriteWaitMs);
}

void UdpStream::followName()
{
    if (!m_withoutWaiting || !m_own || m_socket == INVALID_SOCKET) return;
    if (!m_follow && platform::lookUpNow() < m_nextFollow) return;
    in_addr address {};
    auto state = m_follow ? m_follow->state(&address) : platform::HostLookUp::State::UnderWay;
    if (state == platform::HostLookUp::State::UnderWay) {
        // Asked anew: had at once while the address is kept (no
        // process, no wait), else the look-up under way joined, or a new one
        // begun beside it once that one is platform::kFreshLookUpS old; a
        // dotted address needs no look-up at all.
        m_follow = std::make_unique<platform::HostLookUp>(m_host);
        state = m_follow->state(&address);
    }
    if (state == platform::HostLookUp::State::UnderWay) return; // looked at again by the next write
    m_follow.reset();
    if (state == platform::HostLookUp::State::Failed) {
        // No address kept and none found: the next is asked no sooner than
        // the pause after this one ended. (While an address is kept, the
        // look-ups space out their own background look-ups that fail.)
        m_nextFollow = platform::lookUpNow() + std::chrono::milliseconds(kFollowPauseMs);
        return;
    }
    if (address.s_addr == m_own->sin_addr.s_addr) return;
    // Answers from the old address no longer steer the writes either.
    if (m_peer) *m_peer = *m_own;
    m_own->sin_addr = address;
    if (m_peer) m_peer->sin_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof(text));
    std::cout << "UdpStream::write: " << m_host << " is now at " << text << ", sending there" << std::endl;
}

int64_t UdpStream::write(const char* data, size_t n, int timeout_ms)
{
    followName();
    const sockaddr_in* to = m_peer ? m_peer.get() : m_own.get();
    if (!to || m_socket == INVALID_SOCKET) return 0;
    const long r = platform::socketSendToWithin(m_socket, data, n, *to, timeout_ms);
    return r < 0 ? 0 : r;
}

int64_t UdpStream::receive(bool timed, int timeout_ms)
{
    // Buffered bytes move to the front; the datagram goes after them.
    const size_t buffered = m_end - m_pos;
    std::memmove(m_buffer, m_buffer + m_pos, buffered);
    m_pos = 0;
    m_end = buffered;
    if (timed) {
        const int ready = platform::socketWait(m_socket, true, timeout_ms);
        if (ready == 0) return 0;
        if (ready < 0) {
            std::cerr << "UdpStream::read timeout or error" << std::endl;
            return -1;
        }
    }
    // The next datagram's length, leaving it queued; a blocking socket waits
    // here for one.
    const ssize_t length = ::recv(m_socket, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (length < 0) {
        if (timed) std::cerr << "UdpStream::read timeout or error" << std::endl;
        return -1;
    }
    if (static_cast<size_t>(length) > UDP_STREAM_BUFFER_SIZE) {
        ::recv(m_socket, nullptr, 0, MSG_TRUNC); // takes it off the queue
        std::cerr << "UdpStream::read: datagram of " << length << " bytes is larger than the receive buffer ("
                  << UDP_STREAM_BUFFER_SIZE << " bytes), dropped" << std::endl;
        return 0;
    }
    // One that does not fit behind the buffered bytes waits in the socket
    // until reads have made room.
    if (static_cast<size_t>(length) > UDP_STREAM_BUFFER_SIZE - m_end) return kNoRoom;
    sockaddr_in sender {};
    const long got
        = platform::socketRecvFrom(m_socket, m_buffer + m_end, UDP_STREAM_BUFFER_SIZE - m_end, &sender);
    if (got < 0) {
        if (timed) std::cerr << "UdpStream::read timeout or error" << std::endl;
        return -1;
    }
    if (!m_peer) m_peer.reset(new sockaddr_in {});
    *m_peer = sender; // from now on writes answer this sender
    if (got == 0) return kEmptyDatagram;
    m_end += static_cast<size_t>(got);
    return got;
}

int64_t UdpStream::take(char* data, size_t n)
{
    std::memcpy(data, m_buffer + m_pos, n);
    m_pos += n;
    return static_cast<int64_t>(n);
}

int64_t UdpStream::read(char* data, size_t n)
{
    return gather(data, n, false, 0);
}

int64_t UdpStream::read(char* data, size_t n, int timeout_ms)
{
    return gather(data, n, true, timeout_ms);
}

int64_t UdpStream::gather(char* data, size_t n, bool timed, int timeout_ms)
{
    const size_t request = n;
    if (request == 0) return 0;
    // Datagrams are received until n bytes are buffered; a timed read waits
    // only for the first and then takes those already there. An empty
    // datagram is no silence: the datagrams queued behind it are read at
    // once, and a timed read waits on for the first with bytes, up to the end
    // of its time-out. An empty datagram taken once the time-out has ended
    // ends a timed read, so that empty datagrams that never stop coming hold
    // it no longer than its time-out.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool gotBytes = false;
    for (int wait = timeout_ms; m_end - m_pos < request;) {
        QASSERT(request<UDP_STREAM_BUFFER_SIZE);
        if (m_socket == INVALID_SOCKET) return 0;
        const int64_t got = receive(timed, wait);
        if (got == kEmptyDatagram) {
            if (timed) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now()).count();
                if (left <= 0) return take(data, m_end - m_pos);
                if (!gotBytes) wait = static_cast<int>(left);
            }
            continue;
        }
        // The next datagram does not fit behind the buffered bytes: hand those
        // out (fewer than n) so that the next read has room for it.
        if (got == kNoRoom) return take(data, m_end - m_pos);
        // Nothing more in time: a timed read hands out what it has (fewer
        // than n), so that a reader asking in chunks gets a datagram's tail.
        if (got <= 0) return timed ? take(data, m_end - m_pos) : 0;
        gotBytes = true;
        wait = 0;
    }
    return take(data, request);
}

int64_t UdpStream::readline(char* data, size_t max, char delim)
{
    size_t i = 0;
    while (i < max && good()) {
        if (read(data + i, 1) == 1) {
            ++i;
            if (data[i - 1] == delim) break;
            continue;
        }
        // Nothing yet: wait for the peer, and give up when it stays silent.
        if (platform::socketWait(m_socket, true, kSilentLineMs) <= 0) break;
    }
    return static_cast<int64_t>(i);
}

int64_t UdpStream::readline(char* data, size_t max, char delim, int timeout_ms)
{
    size_t i = 0;
    int empty = 0;
    while (i < max) {
        if (read(data + i, 1, timeout_ms / 10) == 1) {
            ++i;
            if (data[i - 1] == delim) break;
            continue;
        }
        if (++empty >= 11) break;
    }
    return static_cast<int64_t>(i);
}

void UdpStream::startup(unsigned char low, unsigned char high)
{
    TcpStream::startup(low, high);
}

void UdpStream::cleanup()
{
    TcpStream::cleanup();
}
