// UDP ports on loopback addresses, for tests of what listens or sends there.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace kerlon::test {

// A UDP port that is free on the dotted address at the moment; 0 when none
// could be had.
inline uint16_t freeUdpPort(const std::string& dotted)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, dotted.c_str(), &a.sin_addr);
    socklen_t len = sizeof(a);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    return bound ? ntohs(a.sin_port) : 0;
}

// Whether some socket listens on UDP dotted:port: binding it fails as in use.
inline bool udpPortInUse(const std::string& dotted, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, dotted.c_str(), &a.sin_addr);
    const bool inUse = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return inUse;
}

// Sends data as one datagram from a socket of its own to dotted:port; whether
// it went whole.
inline bool sendDatagram(const std::string& dotted, uint16_t port, const std::string& data)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, dotted.c_str(), &a.sin_addr);
    const ssize_t sent = ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::close(fd);
    return sent == static_cast<ssize_t>(data.size());
}

} // namespace kerlon::test
