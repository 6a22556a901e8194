// Internal helpers of the socket classes: console message lines and the
// building of owned address objects from texts and other addresses.
#pragma once

#include <iostream>
#include <memory>
#include <string>

#include "quorra/net/address.h"
#include "quorra/net/utils.h"
#include "quorra/utils.h"

namespace net {
namespace detail {

// "[ERROR]" (red on a terminal), one blank, text, line end on standard error.
inline void reportError(const std::string& text)
{
    std::cerr << color::red << errorPrefix << color::def << ' ' << text << std::endl;
}

// "[INFO ]" (green on a terminal), one blank, text, line end on standard output.
inline void reportInfo(const std::string& text)
{
    std::cout << color::green << infoPrefix << color::def << ' ' << text << std::endl;
}

// Host texts in bracket form ("[::1]") name IPv6 hosts, which the library does
// not fill: they give an empty IPv6 address.
inline bool isBracketHost(const std::string& text)
{
    return text.find('[') != std::string::npos;
}

inline std::unique_ptr<SocketAddr> makeAddr(const std::string& host, uint16_t port)
{
    if (isBracketHost(host)) return std::make_unique<SocketAddrV6>(port);
    return std::make_unique<SocketAddrV4>(IpAddrV4(host), port);
}

// "address[:port]"; std::stoi exceptions of an unreadable port pass through.
inline std::unique_ptr<SocketAddr> makeAddr(const std::string& text)
{
    if (isBracketHost(text)) return std::make_unique<SocketAddrV6>();
    return std::make_unique<SocketAddrV4>(text);
}

inline uint16_t portOf(const SocketAddr& sock)
{
    if (auto v4 = dynamic_cast<const SocketAddrV4*>(&sock)) return v4->port();
    if (auto v6 = dynamic_cast<const SocketAddrV6*>(&sock)) return v6->port();
    return 0;
}

// Owned copy: an IPv4 address is copied, anything else becomes an empty IPv6
// address with the same port.
inline std::unique_ptr<SocketAddr> copyAddr(const SocketAddr& sock)
{
    if (auto v4 = dynamic_cast<const SocketAddrV4*>(&sock)) return std::make_unique<SocketAddrV4>(*v4);
    return std::make_unique<SocketAddrV6>(portOf(sock));
}

inline bool isV4(const SocketAddr* sock)
{
    return dynamic_cast<const SocketAddrV4*>(sock) != nullptr;
}

} // namespace detail
} // namespace net
