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

// An IPv4 address of one of this machine's interfaces.
struct IPv4Interface {
    in_addr address {};
    in_addr netmask {};
    bool loopback = false; // a loopback interface: it answers for its whole network
    bool up = false; // the interface is up
};

// The IPv4 addresses of this machine's interfaces (getifaddrs); empty when they
// cannot be had.
std::vector<IPv4Interface> ipv4Interfaces();

// Whether address is one of a machine's with these interfaces, where a socket
// bound to it receives what is sent there: 0.0.0.0 (every interface), an
// address of the loopback network 127.0.0.0/8 or of a loopback interface's
// network, or the address of one of the interfaces. Not whatever bind()
// accepts: a multicast group, a broadcast address (255.255.255.255, a
// subnet's, the loopback network's 127.255.255.255) or another host's address
// with net.ipv4.ip_nonlocal_bind set is none of them; nor is an address that
// is this machine's only through a route of type local (AnyIP), which no
// interface holds.
bool isOwnIPv4Address(in_addr address, const std::vector<IPv4Interface>& interfaces);
// The same for this machine's interfaces (ipv4Interfaces()).
bool isOwnIPv4Address(in_addr address);

} // namespace platform
