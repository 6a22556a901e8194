// UDP socket of the socket library with reply-to-sender, broadcast and
// multicast. Owns its socket and address records, movable but not copyable,
// closes the socket when destroyed.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quorra/net/address.h"
#include "quorra/net/utils.h"

namespace net {

class UdpSocket {
public:
    // Resolve host and make a socket. With bind the socket is bound to the
    // address (port 0 is refused: it does not resolve as a service); without,
    // the address becomes the peer that sendto(data, n) writes to.
    UdpSocket(const std::string& host, uint16_t port, bool bind);
    // "address[:port]"; an unreadable port throws as std::stoi does.
    UdpSocket(const std::string& text, bool bind);
    // sock must have a version (V4); aborts otherwise.
    UdpSocket(const SocketAddr& sock, bool bind);
    ~UdpSocket();

    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    static UdpSocket bind(const std::string& text); // bound socket
    static UdpSocket contact(const std::string& text); // socket that sends to text

    // Bind to the own record; false (socket closed) on failure.
    bool bind();

    // To the broadcast or multicast group when one is set, else to the peer
    // (last sender or target), else to the own address. Bytes sent, 0 on failure.
    size_t sendto(const unsigned char* data, size_t n);
    size_t sendto(const unsigned char* data, size_t n, const sockaddr_in* to);
    size_t sendto(const unsigned char* data, size_t n, const std::string& text);

    // One datagram; its sender becomes the peer. 0 on failure, including a
    // datagram longer than n (it is discarded and the peer is kept).
    size_t recvfrom(unsigned char* data, size_t n);
    // As recvfrom, but the datagram stays queued.
    size_t peek(unsigned char* data, size_t n);

    // Enables broadcast; later sendto(data, n) goes to 255.255.255.255:port.
    bool broadcast(unsigned short port);
    // Joins group ("address:port") on the interface iface (IPv4 address text),
    // sets the multicast TTL when ttl > 0 and the outgoing interface; later
    // sendto(data, n) goes to the group.
    bool multicast(const std::string& group, const std::string& iface, int ttl);

    size_t available() const;
    bool nonblocking(bool on);
    void close();

    SOCKET socket() const { return m_socket; }
    bool good() const { return m_good; }
    const SocketAddr* addr() const { return m_addr.get(); }

private:
    void init(bool bind);
    size_t receive(unsigned char* data, size_t n, bool peek);

    std::unique_ptr<SocketAddr> m_addr;
    SOCKET m_socket = INVALID_SOCKET;
    std::unique_ptr<sockaddr_in> m_ownAddr;
    std::unique_ptr<sockaddr_in> m_peerAddr; // last sender, or the target
    std::unique_ptr<sockaddr_in> m_groupAddr; // broadcast or multicast destination
    bool m_nonblocking = false;
    bool m_good = false;
    bool m_broadcast = false;
    bool m_multicast = false;
};

} // namespace net
