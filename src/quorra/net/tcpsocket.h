// TCP client and listener of the socket library. Both own their socket and
// address records, are movable but not copyable, and close the socket when
// destroyed. Failures are reported on the console (see each member) and leave
// the object without a socket or with its flag cleared.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quorra/net/address.h"
#include "quorra/net/utils.h"

namespace net {

// Direction argument of TcpStream::shutdown, passed to the system unchanged.
enum class Shutdown { Receive = 0, Send = 1, Both = 2 };

class TcpStream {
public:
    // No address, no socket, not connected.
    TcpStream();
    // Adopts an accepted socket; peer (an IPv4 record, may be null) is copied as
    // the peer address. Connected.
    TcpStream(SOCKET s, const sockaddr* peer);
    // Resolve host, make a socket and connect (blocking). A host text containing
    // '[' gives an empty IPv6 address and no socket.
    TcpStream(const std::string& host, uint16_t port);
    // "address[:port]"; an unreadable port throws as std::stoi does.
    explicit TcpStream(const std::string& text);
    // sock must have a version (V4); aborts otherwise.
    explicit TcpStream(const SocketAddr& sock);
    ~TcpStream();

    TcpStream(TcpStream&& other) noexcept;
    TcpStream& operator=(TcpStream&& other) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    static TcpStream connect(const std::string& host, uint16_t port);
    static TcpStream connect(const std::string& text);
    static TcpStream connect(const SocketAddr& sock);

    // Replace the address and make a new, unconnected socket; true when made.
    bool open(const std::string& host, uint16_t port);
    bool open(const std::string& text);
    bool open(const SocketAddr& sock);

    // Connect to the peer record: blocking, or in non-blocking mode with a
    // 1000 ms limit. Sets the connected flag from the outcome.
    bool connect();

    // One send; bytes accepted, 0 on failure or without socket.
    size_t write(const unsigned char* data, size_t n);
    // One receive; bytes received (0 also when the peer closed), 0 on failure.
    size_t read(unsigned char* data, size_t n) const;
    // As read, but the bytes stay queued.
    size_t peak(unsigned char* data, size_t n) const;

    // "<peer dotted address>:<peer port>"; needs a peer record.
    std::string pear() const;

    bool shutdown(Shutdown how);
    bool nodelay(bool on);
    size_t available() const;
    bool nonblocking(bool on);
    void close();

    SOCKET socket() const { return m_socket; }
    bool connected() const { return m_connected; }
    const SocketAddr* addr() const { return m_addr.get(); }

private:
    bool init();

    std::unique_ptr<SocketAddr> m_addr;
    SOCKET m_socket = INVALID_SOCKET;
    std::unique_ptr<sockaddr_in> m_targetAddr; // the peer
    bool m_nonblocking = false;
    bool m_connected = false;
};

class TcpListener {
public:
    // Resolve host, make a socket, bind and listen. Port 0 is refused (it does
    // not resolve as a service).
    TcpListener(const std::string& host, uint16_t port);
    explicit TcpListener(const std::string& text);
    explicit TcpListener(const SocketAddr& sock);
    ~TcpListener();

    TcpListener(TcpListener&& other) noexcept;
    TcpListener& operator=(TcpListener&& other) noexcept;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    static TcpListener bind(const std::string& text);

    // Bind to the own record and listen with the system's largest backlog.
    bool bind();
    // One accept: a connected stream, or a stream without socket on failure
    // (silent when a non-blocking listener has nothing pending).
    TcpStream accept();

    bool nonblocking(bool on);
    void close();

    SOCKET socket() const { return m_socket; }
    bool good() const { return m_good; }
    const SocketAddr* addr() const { return m_addr.get(); }

private:
    bool init();

    std::unique_ptr<SocketAddr> m_addr;
    SOCKET m_socket = INVALID_SOCKET;
    std::unique_ptr<sockaddr_in> m_ownAddr;
    bool m_nonblocking = false;
    bool m_good = false;
};

} // namespace net
