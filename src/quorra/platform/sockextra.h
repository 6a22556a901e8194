// Addition to the BSD socket layer used by the socket library: a look-up that
// gives every IPv4 address of a host, and whether an address is this machine's.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <vector>

#include "quorra/platform/socket.h"

namespace platform {

// IPv4 addresses of host (a name or a dotted address) in the resolver's order
// (reentrant gethostbyname). An empty host is no host: the look-up fails.
// False, with an empty list, when the look-up fails.
bool lookupHostIPv4(const char* host, std::vector<in_addr>& addrs);

// Whether address is one of this machine's, where a socket bound to it
// receives what is sent there: 0.0.0.0 (every interface), any address of the
// loopback network 127.0.0.0/8, or the IPv4 address of one of its interfaces
// (getifaddrs). Not whatever bind() accepts: a multicast group, a broadcast
// address (255.255.255.255, a subnet's) or another host's address with
// net.ipv4.ip_nonlocal_bind set is none of them.
bool isOwnIPv4Address(in_addr address);

} // namespace platform
