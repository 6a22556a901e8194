// Additions to the BSD socket layer used by the socket library: a look-up that
// gives every IPv4 address of a host, and a datagram peek with the same
// truncation rule as platform::socketRecvFrom.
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

// As socketRecvFrom, but the datagram stays queued (MSG_PEEK). A datagram longer
// than n is a failed receive (-1, errno EMSGSIZE); from is written only on success.
long socketPeekFrom(socket_t s, char* data, size_t n, sockaddr_in* from);

} // namespace platform
