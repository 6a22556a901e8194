// Socket addresses of the socket library: IPv4 and IPv6 host addresses and
// host-plus-port socket addresses. The library works with IPv4 only; the IPv6
// types carry their interface but are always built empty (version None).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace net {

// Common root of the host addresses; holds the address family tag.
class IpAddr {
public:
    enum class Version { None = 0, V4 = 1, V6 = 2 };
};

// IPv4 host address: the dotted text, a valid flag, the version (V4 when valid,
// None otherwise) and the 32-bit address in network byte order.
class IpAddrV4 : public IpAddr {
public:
    IpAddrV4() = default;
    // Text trimmed of white space at both ends; "localhost" stands for 127.0.0.1.
    // A text that is not a dotted IPv4 address leaves an empty, invalid address.
    explicit IpAddrV4(const std::string& text);
    // The address a.b.c.d, its text the four numbers in decimal joined by '.'.
    IpAddrV4(unsigned char a, unsigned char b, unsigned char c, unsigned char d);

    // Parses a dotted IPv4 text into the 32-bit value only (text, flag and
    // version stay as they are); true on success.
    bool parse(const std::string& text);

    std::string& ip() { return m_ip; }
    const std::string& ip() const { return m_ip; }
    bool valid() const { return m_valid; }
    Version version() const { return m_version; }
    uint32_t value() const { return m_value; } // network byte order

private:
    std::string m_ip;
    bool m_valid = false;
    Version m_version = Version::None;
    uint32_t m_value = 0;
};

// IPv6 host address; the library builds it empty: no text, invalid, None, zero.
class IpAddrV6 : public IpAddr {
public:
    IpAddrV6() = default;

    // Parses an IPv6 text into the 16-byte value only; true on success.
    bool parse(const std::string& text);

    std::string& ip() { return m_ip; }
    const std::string& ip() const { return m_ip; }
    bool valid() const { return m_valid; }
    Version version() const { return m_version; }
    const in6_addr& value() const { return m_value; }

private:
    std::string m_ip;
    bool m_valid = false;
    Version m_version = Version::None;
    in6_addr m_value {};
};

// A host address with a port.
class SocketAddr {
public:
    virtual ~SocketAddr() = default;
    virtual std::string& ip() = 0; // address text
    virtual const std::string& ip() const = 0; // address text
    virtual IpAddr::Version version() const = 0;
    virtual std::string str() const = 0; // "<address text>:<port>"
    virtual IpAddr& ipAddr() = 0; // the embedded host address
};

class SocketAddrV4 : public SocketAddr {
public:
    SocketAddrV4() = default;
    SocketAddrV4(const IpAddrV4& addr, uint16_t port)
        : m_port(port)
        , m_addr(addr)
    {
    }
    // "address" (port 0) or "address:port". The port is read as std::stoi reads
    // it (std::invalid_argument / std::out_of_range pass through) and keeps its
    // low 16 bits.
    explicit SocketAddrV4(const std::string& text);

    // Family AF_INET, port in network byte order, address from the text
    // (an empty or unreadable text gives INADDR_NONE), the rest zero.
    sockaddr_in to() const;
    // Address and port (host byte order) of a system record.
    static SocketAddrV4 from(const sockaddr_in& a);

    std::string& ip() override { return m_addr.ip(); }
    const std::string& ip() const override { return m_addr.ip(); }
    IpAddr::Version version() const override { return m_addr.version(); }
    std::string str() const override;
    IpAddrV4& ipAddr() override { return m_addr; }

    uint16_t port() const { return m_port; } // host byte order

private:
    uint16_t m_port = 0;
    IpAddrV4 m_addr;
};

class SocketAddrV6 : public SocketAddr {
public:
    SocketAddrV6() = default;
    explicit SocketAddrV6(uint16_t port)
        : m_port(port)
    {
    }

    // Family AF_INET6, port in network byte order, address parsed from the text
    // (zero when empty), flow and scope zero.
    sockaddr_in6 to() const;
    // The port (host byte order) of a system record and an empty IPv6 address.
    static SocketAddrV6 from(const sockaddr_in6& a);

    std::string& ip() override { return m_addr.ip(); }
    const std::string& ip() const override { return m_addr.ip(); }
    IpAddr::Version version() const override { return m_addr.version(); }
    std::string str() const override;
    IpAddrV6& ipAddr() override { return m_addr; }

    uint16_t port() const { return m_port; } // host byte order

private:
    uint16_t m_port = 0;
    IpAddrV6 m_addr;
};

} // namespace net
