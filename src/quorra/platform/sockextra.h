// Addition to the BSD socket layer used by the socket library: a look-up that
// gives every IPv4 address of a host.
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

} // namespace platform
