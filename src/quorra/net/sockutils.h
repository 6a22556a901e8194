// Socket utilities of the socket library: resolving and opening a socket,
// socket options and queries, and the local host's IPv4 addresses.
// The connect family (connect, nbconnect, nonblocking) lives with the
// connectivity probe.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>
#include <vector>

#include "quorra/net/utils.h"

namespace net {
namespace utils {

// Resolves host (a name or a dotted address) and makes an unconnected socket
// (family, type). A port of 0 is looked up as a service. On success record
// holds family, port (network byte order) and the first address of the
// look-up; with reuseaddr, SO_REUSEADDR is set. Reports failures with the error
// prefix on standard error and returns INVALID_SOCKET.
SOCKET opensocket(
    int family, int type, const char* host, unsigned short port, sockaddr_in* record, bool reuseaddr);

// Sets SO_REUSEADDR to on; false (with a message on standard error) on failure.
bool reuseaddr(SOCKET s, bool on);

// Bytes waiting to be read (FIONREAD); 0 when the query fails.
size_t available(SOCKET s);

// IPv4 addresses of the local host name, one record per address (only the
// address filled in), in the resolver's order; empty when the look-up fails.
std::vector<sockaddr_in> getIpAddrList();
// Dotted texts of getIpAddrList(), same order.
std::vector<std::string> getIpAddrStringList();

// Network-interface queries; not provided on this host: fixed results.
std::vector<std::string> interfaceList(); // empty
std::vector<std::string> interfaceIpAddressList(); // empty
std::vector<std::string> interfaceMacAddressList(); // empty
bool interfaceState(const std::string& name); // false
int interfaceConnectionState(const std::string& name); // -1

} // namespace utils
} // namespace net
