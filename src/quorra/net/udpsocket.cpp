/*
 * Implements a UDP socket that can bind to a local address, talk to one remote address, or send to
 * a broadcast or multicast group. init resolves the address and opens the socket, then either
 * binds it or stores the address as the peer. Three records steer the traffic: m_ownAddr from the
 * look-up, m_peerAddr for the remote side and m_groupAddr for groups. Each successful receive
 * stores its sender as the peer, so a plain sendto afterwards answers that sender.
 */
#include "quorra/net/udpsocket.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "quorra/assert.h"
#include "quorra/net/net.h"
#include "quorra/net/netdetail.h"
#include "quorra/net/sockutils.h"
#include "quorra/platform/socket.h"
#include "quorra/platform/sockextra.h"

namespace net {

namespace {

// Clearing the handle lets sendto, receive and bind recognise a closed socket and return early.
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

} // namespace

// Construction does not throw when the socket can't be opened or bound; m_good then stays false.
UdpSocket::UdpSocket(const std::string& host, uint16_t port, bool bind)
    : m_addr(detail::makeAddr(host, port))
{
    init(bind);
}

UdpSocket::UdpSocket(const std::string& text, bool bind)
    : m_addr(detail::makeAddr(text))
{
    init(bind);
}

UdpSocket::UdpSocket(const SocketAddr& sock, bool bind)
{
    QASSERT(sock.version()>IpAddr::Version::None);
    m_addr = detail::copyAddr(sock);
    init(bind);
}

UdpSocket::~UdpSocket()
{
    close();
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : m_addr(std::move(other.m_addr))
    , m_socket(other.m_socket)
    , m_ownAddr(std::move(other.m_ownAddr))
    , m_peerAddr(std::move(other.m_peerAddr))
    , m_groupAddr(std::move(other.m_groupAddr))
    , m_nonblocking(other.m_nonblocking)
    , m_good(other.m_good)
    , m_broadcast(other.m_broadcast)
    , m_multicast(other.m_multicast)
{
    // Without this reset the destructor of the source would close the socket that has just been
    // taken over.
    other.m_socket = INVALID_SOCKET;
    other.m_nonblocking = other.m_good = other.m_broadcast = other.m_multicast = false;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept
{
    if (this != &other) {
        // Releases the socket held so far; overwriting the handle first would leak it.
        close();
        m_addr = std::move(other.m_addr);
        m_socket = other.m_socket;
        m_ownAddr = std::move(other.m_ownAddr);
        m_peerAddr = std::move(other.m_peerAddr);
        m_groupAddr = std::move(other.m_groupAddr);
        m_nonblocking = other.m_nonblocking;
        m_good = other.m_good;
        m_broadcast = other.m_broadcast;
        m_multicast = other.m_multicast;
        other.m_socket = INVALID_SOCKET;
        other.m_nonblocking = other.m_good = other.m_broadcast = other.m_multicast = false;
    }
    return *this;
}

UdpSocket UdpSocket::bind(const std::string& text)
{
    return UdpSocket(text, true);
}
UdpSocket UdpSocket::contact(const std::string& text)
{
    return UdpSocket(text, false);
}

void UdpSocket::init(bool bindIt)
{
    if (!m_ownAddr) m_ownAddr = std::make_unique<sockaddr_in>();
    closeSocket(m_socket);
    // Only IPv4 addresses get a socket; with others the object stays without one and m_good is not
    // set.
    if (!detail::isV4(m_addr.get())) return;
    m_socket = utils::opensocket(
        AF_INET, SOCK_DGRAM, m_addr->ip().c_str(), detail::portOf(*m_addr), m_ownAddr.get(), true);
    if (m_socket == INVALID_SOCKET) return;
    if (bindIt) {
        m_good = bind();
    } else {
        // Without binding, the resolved address is the remote side. It is copied so that receive
        // can replace the peer without touching m_ownAddr. m_good then means only that a socket
        // exists, as nothing has been sent yet.
        m_peerAddr = std::make_unique<sockaddr_in>(*m_ownAddr);
        m_good = true;
    }
}

bool UdpSocket::bind()
{
    if (m_socket == INVALID_SOCKET || !m_ownAddr) return false;
    if (::bind(m_socket, reinterpret_cast<const sockaddr*>(m_ownAddr.get()), sizeof(sockaddr_in)) != 0) {
        // The code is saved first because the output and close() below could overwrite the
        // thread's last error.
        const int code = net::error();
        std::cout << code << std::endl;
        detail::reportError(format("UdpSocket::bind: bind() failed! Error: %d", code));
        close();
        return false;
    }
    // Reads back the address the system really assigned, so the message and m_ownAddr show the
    // bound one.
    socklen_t len = sizeof(sockaddr_in);
    ::getsockname(m_socket, reinterpret_cast<sockaddr*>(m_ownAddr.get()), &len);
    detail::reportInfo(format("UdpSocket::bind: Bound on : %s", dottedOf(*m_ownAddr).c_str()));
    return true;
}

// Picks the destination in a fixed order: the group once broadcast or multicast is on, then the
// peer, then the own record. A bound socket that has received nothing has no peer yet and so sends
// to its own address.
size_t UdpSocket::sendto(const unsigned char* data, size_t n)
{
    if (m_broadcast || m_multicast) return sendto(data, n, m_groupAddr.get());
    if (m_peerAddr) return sendto(data, n, m_peerAddr.get());
    return sendto(data, n, m_ownAddr.get());
}

size_t UdpSocket::sendto(const unsigned char* data, size_t n, const sockaddr_in* to)
{
    if (m_socket == INVALID_SOCKET || !to) return 0;
    // Never SIGPIPE, only an error result.
    const long sent = platform::socketSendTo(m_socket, reinterpret_cast<const char*>(data), n, *to);
    return sent < 0 ? 0 : static_cast<size_t>(sent);
}

// This destination serves one call only; the stored peer stays as it was. The text is parsed on
// each call, so frequent senders do better with the record overload.
size_t UdpSocket::sendto(const unsigned char* data, size_t n, const std::string& text)
{
    const sockaddr_in to = SocketAddrV4(text).to();
    return sendto(data, n, &to);
}

size_t UdpSocket::receive(unsigned char* data, size_t n, bool peek)
{
    if (m_socket == INVALID_SOCKET) return 0;
    sockaddr_in from {};
    // A datagram longer than the buffer is a failed receive: a truncated
    // datagram is lost data.
    char* buf = reinterpret_cast<char*>(data);
    const long got = peek ? platform::socketPeekFrom(m_socket, buf, n, &from)
                          : platform::socketRecvFrom(m_socket, buf, n, &from);
    // On failure the previous peer is kept. An empty datagram is a success with result 0, so it
    // does update the peer even though the caller sees the same 0.
    if (got < 0) return 0;
    if (!m_peerAddr) m_peerAddr = std::make_unique<sockaddr_in>();
    *m_peerAddr = from;
    return static_cast<size_t>(got);
}

size_t UdpSocket::recvfrom(unsigned char* data, size_t n)
{
    return receive(data, n, false);
}

// The sender becomes the peer here too, so a sendto after a peek answers a datagram that is still
// queued.
size_t UdpSocket::peek(unsigned char* data, size_t n)
{
    return receive(data, n, true);
}

bool UdpSocket::broadcast(unsigned short port)
{
    // The system refuses to send to a broadcast address unless SO_BROADCAST is set, so this comes
    // before the flag and the destination.
    const int on = 1;
    if (::setsockopt(m_socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
        detail::reportError("setsockopt error:: SO_BROADCST");
        return false;
    }
    m_broadcast = true;
    if (!m_groupAddr) m_groupAddr = std::make_unique<sockaddr_in>();
    *m_groupAddr = SocketAddrV4(IpAddrV4(255, 255, 255, 255), port).to();
    return true;
}

// The port in the group text matters, since the whole record becomes the sendto destination; of
// iface only the address is used.
bool UdpSocket::multicast(const std::string& group, const std::string& iface, int ttl)
{
    if (!m_groupAddr) m_groupAddr = std::make_unique<sockaddr_in>();
    *m_groupAddr = SocketAddrV4(group).to();
    const sockaddr_in ifaceAddr = SocketAddrV4(iface).to();

    // The membership makes the system deliver the group's datagrams arriving on this interface; it
    // does not affect sending.
    ip_mreq membership {};
    membership.imr_multiaddr = m_groupAddr->sin_addr;
    membership.imr_interface = ifaceAddr.sin_addr;
    if (::setsockopt(m_socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
        detail::reportError("UdpSocket::multicast: membership error[join]");
        return false;
    }
    // A ttl of 0 or less leaves the system's default in place.
    if (ttl > 0 && ::setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0) {
        detail::reportError("UdpSocket::multicast: Socket setsockopt error.[ttl]");
        return false;
    }
    // Chooses the interface for outgoing multicast, which is separate from the join above.
    const in_addr out = ifaceAddr.sin_addr;
    if (::setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof(out)) != 0) {
        detail::reportError("UdpSocket::multicast: Socket setsockopt error.[Interface]");
        return false;
    }
    // Set only after every step has succeeded, because from here on sendto uses the group address.
    m_multicast = true;
    return true;
}

size_t UdpSocket::available() const
{
    return utils::available(m_socket);
}

bool UdpSocket::nonblocking(bool on)
{
    if (!utils::nonblocking(m_socket, on)) return false;
    m_nonblocking = on;
    return true;
}

// The address records and mode flags are kept; only the handle is released.
void UdpSocket::close()
{
    closeSocket(m_socket);
}

} // namespace net
