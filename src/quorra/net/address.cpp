/*
 * Converts between address text, network-order values and the system's socket records.
 * SocketAddrV4 splits off the port and hands the host part to IpAddrV4, which trims it and accepts
 * it only if inet_pton does. The text is what to() and str() read, so a change made through ip()
 * reaches them while the value, flag and version stay as they were. No host name is looked up.
 */
#include "quorra/net/address.h"

#include <arpa/inet.h>

#include <cstring>

#include "quorra/utils.h"

namespace net {

namespace {

std::string trimmed(const std::string& s)
{
    const char* blanks = " \t\r\n\f\v";
    const size_t first = s.find_first_not_of(blanks);
    // Blank text has to return here, since substr would throw for a start at npos.
    if (first == std::string::npos) return std::string();
    const size_t last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

// Dotted text of a network-order IPv4 address.
std::string dotted(const in_addr& a)
{
    char buf[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &a, buf, sizeof(buf))) return std::string();
    return buf;
}

} // namespace

IpAddrV4::IpAddrV4(const std::string& text)
    : m_ip(trimmed(text))
{
    // An exact, case-sensitive match; other names fail the parse below.
    if (m_ip == "localhost") m_ip = "127.0.0.1";
    if (parse(m_ip)) {
        m_valid = true;
        m_version = Version::V4;
    } else {
        m_ip.clear();
        m_valid = false;
        m_version = Version::None;
        m_value = 0;
    }
}

IpAddrV4::IpAddrV4(unsigned char a, unsigned char b, unsigned char c, unsigned char d)
    : m_ip(format("%d.%d.%d.%d", a, b, c, d))
    , m_valid(true)
    , m_version(Version::V4)
{
    const unsigned char bytes[4] = { a, b, c, d };
    // Copying the bytes in order gives network order on any host, the same value parse stores.
    std::memcpy(&m_value, bytes, sizeof(m_value));
}

bool IpAddrV4::parse(const std::string& text)
{
    in_addr a {};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    m_value = a.s_addr;
    return true;
}

bool IpAddrV6::parse(const std::string& text)
{
    in6_addr a {};
    if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return false;
    m_value = a;
    return true;
}

SocketAddrV4::SocketAddrV4(const std::string& text)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        m_addr = IpAddrV4(text);
        return;
    }
    m_addr = IpAddrV4(text.substr(0, colon));
    m_port = static_cast<uint16_t>(std::stoi(text.substr(colon + 1)));
}

sockaddr_in SocketAddrV4::to() const
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(m_port);
    a.sin_addr.s_addr = inet_addr(m_addr.ip().c_str());
    return a;
}

SocketAddrV4 SocketAddrV4::from(const sockaddr_in& a)
{
    // The address goes through its dotted text, so the text, value and flag of the result agree.
    return SocketAddrV4(IpAddrV4(dotted(a.sin_addr)), ntohs(a.sin_port));
}

std::string SocketAddrV4::str() const
{
    return m_addr.ip() + ":" + std::to_string(m_port);
}

sockaddr_in6 SocketAddrV6::to() const
{
    sockaddr_in6 a {};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(m_port);
    if (inet_pton(AF_INET6, m_addr.ip().c_str(), &a.sin6_addr) != 1) a.sin6_addr = in6_addr {};
    return a;
}

SocketAddrV6 SocketAddrV6::from(const sockaddr_in6& a)
{
    return SocketAddrV6(ntohs(a.sin6_port));
}

std::string SocketAddrV6::str() const
{
    return m_addr.ip() + ":" + std::to_string(m_port);
}

} // namespace net
