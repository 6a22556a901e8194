/*
 * Implements a TCP client and a listener that each own one socket handle. An address object is
 * resolved by init into a sockaddr_in record together with a fresh socket, and connect or bind
 * then uses that record. The constructors run both steps and keep the outcome in m_connected or
 * m_good, so callers check those flags after construction. accept links the two classes by handing
 * each new socket to a TcpStream, which closes it.
 */
#include "quorra/net/tcpsocket.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "quorra/assert.h"
#include "quorra/net/net.h"
#include "quorra/net/netdetail.h"
#include "quorra/net/sockutils.h"
#include "quorra/platform/socket.h"

namespace net {

namespace {

// Resetting the handle makes a later close harmless to a descriptor number the system may have
// reused. It also runs on handles that are already INVALID_SOCKET, as in the first init or the
// destructor of a moved-from object.
void closeSocket(SOCKET& s)
{
    platform::socketClose(s);
    s = INVALID_SOCKET;
}

std::string dottedOf(const sockaddr_in& r)
{
    char buf[INET_ADDRSTRLEN] = {};
    return inet_ntop(AF_INET, &r.sin_addr, buf, sizeof(buf)) ? buf : "";
}

// Makes the socket of an IPv4 address into record; no socket for anything else.
SOCKET openFor(const SocketAddr* addr, int type, sockaddr_in* record)
{
    // opensocket handles IPv4 only, so an IPv6 or null address stops here without a message and
    // the record is left untouched.
    if (!detail::isV4(addr)) return INVALID_SOCKET;
    return utils::opensocket(AF_INET, type, addr->ip().c_str(), detail::portOf(*addr), record, true);
}

} // namespace

// ---------------------------------------------------------------- TcpStream

TcpStream::TcpStream() = default;

// m_addr stays null for an adopted socket, so addr() returns null and the peer is known only
// through pear(). A full sockaddr_in is copied, so peer must point to at least that many bytes.
TcpStream::TcpStream(SOCKET s, const sockaddr* peer)
    : m_socket(s)
    , m_connected(true)
{
    if (peer) {
        m_targetAddr = std::make_unique<sockaddr_in>();
        std::memcpy(m_targetAddr.get(), peer, sizeof(sockaddr_in));
    }
}

TcpStream::TcpStream(const std::string& host, uint16_t port)
    : m_addr(detail::makeAddr(host, port))
{
    // A failed connect leaves the socket open with m_connected false; connect() may then be called
    // again without a new init.
    if (init()) m_connected = connect();
}

TcpStream::TcpStream(const std::string& text)
    : m_addr(detail::makeAddr(text))
{
    if (init()) m_connected = connect();
}

TcpStream::TcpStream(const SocketAddr& sock)
{
    QASSERT(sock.version()>IpAddr::Version::None);
    m_addr = detail::copyAddr(sock);
    if (init()) m_connected = connect();
}

TcpStream::~TcpStream()
{
    close();
}

TcpStream::TcpStream(TcpStream&& other) noexcept
    : m_addr(std::move(other.m_addr))
    , m_socket(other.m_socket)
    , m_targetAddr(std::move(other.m_targetAddr))
    , m_nonblocking(other.m_nonblocking)
    , m_connected(other.m_connected)
{
    // The source must give up its handle, or its destructor would close the socket this object now
    // uses.
    other.m_socket = INVALID_SOCKET;
    other.m_nonblocking = false;
    other.m_connected = false;
}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept
{
    if (this != &other) {
        // The current socket is closed before its handle is overwritten, or the descriptor would
        // leak. The self-check above keeps a self-move from closing the socket it should keep.
        close();
        m_addr = std::move(other.m_addr);
        m_socket = other.m_socket;
        m_targetAddr = std::move(other.m_targetAddr);
        m_nonblocking = other.m_nonblocking;
        m_connected = other.m_connected;
        other.m_socket = INVALID_SOCKET;
        other.m_nonblocking = false;
        other.m_connected = false;
    }
    return *this;
}

// The stream is returned even when the connection failed; connected() tells the outcome.
TcpStream TcpStream::connect(const std::string& host, uint16_t port)
{
    return TcpStream(host, port);
}
TcpStream TcpStream::connect(const std::string& text)
{
    return TcpStream(text);
}
TcpStream TcpStream::connect(const SocketAddr& sock)
{
    return TcpStream(sock);
}

bool TcpStream::init()
{
    // The record is allocated once and reused by later open calls; opensocket clears it before
    // filling it.
    if (!m_targetAddr) m_targetAddr = std::make_unique<sockaddr_in>();
    closeSocket(m_socket);
    m_socket = openFor(m_addr.get(), SOCK_STREAM, m_targetAddr.get());
    return m_socket != INVALID_SOCKET;
}

bool TcpStream::open(const std::string& host, uint16_t port)
{
    m_addr = detail::makeAddr(host, port);
    return init();
}

bool TcpStream::open(const std::string& text)
{
    m_addr = detail::makeAddr(text);
    return init();
}

bool TcpStream::open(const SocketAddr& sock)
{
    m_addr = detail::copyAddr(sock);
    return init();
}

bool TcpStream::connect()
{
    m_connected = true;
    if (m_socket == INVALID_SOCKET || !m_targetAddr) {
        // Nothing to connect: no socket has been made (or it was closed).
        m_connected = false;
        return false;
    }
    // The mode decides the path because a plain connect on a non-blocking socket normally returns
    // before it is finished, which this branch would report as an error.
    if (!m_nonblocking) {
        if (::connect(m_socket, reinterpret_cast<const sockaddr*>(m_targetAddr.get()), sizeof(sockaddr_in))
            != 0) {
            detail::reportError(format("TcpStream::connect: connect() error: %s", std::strerror(errno)));
            m_connected = false;
            return false;
        }
        return true;
    }
    // nbconnect gives 0 when connected, 1 after the time limit and -1 on error; the last two both
    // count as failure here, without a message.
    if (utils::nbconnect(m_socket, m_targetAddr.get(), 1000) != 0) {
        m_connected = false;
        return false;
    }
    return true;
}

// The system may accept fewer bytes than asked: if 600 of 1000 are taken the result is 600, and
// the caller has to send the rest from data + 600.
size_t TcpStream::write(const unsigned char* data, size_t n)
{
    if (m_socket == INVALID_SOCKET) return 0;
    // MSG_NOSIGNAL: a peer that has gone gives an error result, never SIGPIPE.
    const long sent = platform::socketSend(m_socket, reinterpret_cast<const char*>(data), n);
    if (sent < 0) {
        detail::reportError("TcpStream::write: send error");
        return 0;
    }
    return static_cast<size_t>(sent);
}

size_t TcpStream::read(unsigned char* data, size_t n) const
{
    if (m_socket == INVALID_SOCKET) return 0;
    const ssize_t got = ::recv(m_socket, data, n, 0);
    if (got < 0) {
        // In non-blocking mode an empty queue also arrives as a negative result, so failures are
        // silent there. A result of 0 can therefore mean no data yet, a closed peer or an error.
        if (!m_nonblocking) detail::reportError("TcpStream::read: recv error");
        return 0;
    }
    return static_cast<size_t>(got);
}

// Bytes seen here are returned again by the next read, so a loop that only peeks makes no
// progress.
size_t TcpStream::peak(unsigned char* data, size_t n) const
{
    if (m_socket == INVALID_SOCKET) return 0;
    const ssize_t got = ::recv(m_socket, data, n, MSG_PEEK);
    if (got < 0) {
        if (!m_nonblocking) detail::reportError("TcpStream::peak: recv error");
        return 0;
    }
    return static_cast<size_t>(got);
}

std::string TcpStream::pear() const
{
    QASSERT(m_targetAddr);
    return dottedOf(*m_targetAddr) + ":" + std::to_string(ntohs(m_targetAddr->sin_port));
}

bool TcpStream::shutdown(Shutdown how)
{
    // The enum values 0, 1 and 2 equal SHUT_RD, SHUT_WR and SHUT_RDWR, so a cast is enough. The
    // descriptor stays open until close().
    return ::shutdown(m_socket, static_cast<int>(how)) == 0;
}

// Switching this on disables Nagle's algorithm, so small writes go out without waiting for earlier
// data to be acknowledged.
bool TcpStream::nodelay(bool on)
{
    const int value = on ? 1 : 0;
    return ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) == 0;
}

size_t TcpStream::available() const
{
    return utils::available(m_socket);
}

bool TcpStream::nonblocking(bool on)
{
    // The flag changes only after the system accepted the mode, because connect and read choose
    // their behaviour by it.
    if (!utils::nonblocking(m_socket, on)) return false;
    m_nonblocking = on;
    return true;
}

// The peer record is kept, so pear() still works on a closed stream.
void TcpStream::close()
{
    closeSocket(m_socket);
}

// -------------------------------------------------------------- TcpListener

TcpListener::TcpListener(const std::string& host, uint16_t port)
    : m_addr(detail::makeAddr(host, port))
{
    // m_good becomes true only when resolving, opening, binding and listening have all succeeded.
    if (init()) m_good = bind();
}

TcpListener::TcpListener(const std::string& text)
    : m_addr(detail::makeAddr(text))
{
    if (init()) m_good = bind();
}

TcpListener::TcpListener(const SocketAddr& sock)
{
    QASSERT(sock.version()>IpAddr::Version::None);
    m_addr = detail::copyAddr(sock);
    if (init()) m_good = bind();
}

TcpListener::~TcpListener()
{
    close();
}

TcpListener::TcpListener(TcpListener&& other) noexcept
    : m_addr(std::move(other.m_addr))
    , m_socket(other.m_socket)
    , m_ownAddr(std::move(other.m_ownAddr))
    , m_nonblocking(other.m_nonblocking)
    , m_good(other.m_good)
{
    other.m_socket = INVALID_SOCKET;
    other.m_nonblocking = false;
    other.m_good = false;
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept
{
    if (this != &other) {
        close();
        m_addr = std::move(other.m_addr);
        m_socket = other.m_socket;
        m_ownAddr = std::move(other.m_ownAddr);
        m_nonblocking = other.m_nonblocking;
        m_good = other.m_good;
        other.m_socket = INVALID_SOCKET;
        other.m_nonblocking = false;
        other.m_good = false;
    }
    return *this;
}

TcpListener TcpListener::bind(const std::string& text)
{
    return TcpListener(text);
}

bool TcpListener::init()
{
    if (!m_ownAddr) m_ownAddr = std::make_unique<sockaddr_in>();
    closeSocket(m_socket);
    // Here the record describes the local address to bind. The socket comes with SO_REUSEADDR set,
    // so a restarted server can bind while old connections are still in TIME_WAIT.
    m_socket = openFor(m_addr.get(), SOCK_STREAM, m_ownAddr.get());
    return m_socket != INVALID_SOCKET;
}

// The constructors already call this, and a socket that is bound can't be bound a second time.
bool TcpListener::bind()
{
    if (m_socket == INVALID_SOCKET || !m_ownAddr) return false;
    if (::bind(m_socket, reinterpret_cast<const sockaddr*>(m_ownAddr.get()), sizeof(sockaddr_in)) != 0) {
        detail::reportError(format("TcpListener::bind: server: bind() failed! Error: %d", net::error()));
        close();
        return false;
    }
    // Replaces the requested address with the one the system actually bound, which the message
    // then prints.
    socklen_t len = sizeof(sockaddr_in);
    ::getsockname(m_socket, reinterpret_cast<sockaddr*>(m_ownAddr.get()), &len);
    detail::reportInfo(format("TcpListener::bind: Listener waiting on : %s:%d", dottedOf(*m_ownAddr).c_str(),
        static_cast<int>(detail::portOf(*m_addr))));
    if (::listen(m_socket, SOMAXCONN) != 0) {
        detail::reportError(format("TcpListener::bind: failed with error: %d", net::error()));
        close();
        return false;
    }
    return true;
}

TcpStream TcpListener::accept()
{
    sockaddr_in peer {};
    socklen_t len = sizeof(peer);
    const SOCKET s = ::accept(m_socket, reinterpret_cast<sockaddr*>(&peer), &len);
    if (s == INVALID_SOCKET) {
        // The code is read once, before any output that could change the thread's last error.
        const int code = net::error();
        const bool nothingPending = m_nonblocking && (code == EWOULDBLOCK || code == EAGAIN);
        if (!nothingPending)
            detail::reportError(
                format("TcpListener::accept: failed with error: %d - %s", code, net::errorString(code)));
        return TcpStream();
    }
    // On Linux an accepted socket does not inherit O_NONBLOCK, so the new stream starts out
    // blocking, matching its cleared m_nonblocking flag.
    return TcpStream(s, reinterpret_cast<const sockaddr*>(&peer));
}

bool TcpListener::nonblocking(bool on)
{
    if (!utils::nonblocking(m_socket, on)) return false;
    m_nonblocking = on;
    return true;
}

void TcpListener::close()
{
    closeSocket(m_socket);
}

} // namespace net
