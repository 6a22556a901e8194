// Host-name and service look-ups (Linux, reentrant glibc forms).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <vector>

namespace platform {

// IPv4 addresses of host (a name or a dotted address) in the resolver's order.
// False, with an empty list, when the look-up fails.
bool lookupHostIPv4(const char* host, std::vector<in_addr>& addrs);

// Port (host byte order) of the named service for any protocol; false when the
// service is unknown.
bool lookupServicePort(const char* name, uint16_t& port);

} // namespace platform
