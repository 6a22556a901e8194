// Local binding and multi-socket waits of the socket library: binding a
// socket to any local address, reading back its local port, and waiting on
// several sockets at once.
#pragma once

#include <cstdint>

#include "quorra/net/utils.h"

namespace net {
namespace utils {

// Binds s to any local IPv4 address at port (host order; 0 = a free port the
// system chooses). False on failure, with errno kept.
bool bindAny(SOCKET s, uint16_t port);
// The local port (host order) of a bound socket; false when the query fails.
bool localPort(SOCKET s, uint16_t* port);
// Waits until at least one of count sockets is readable (or in error), at
// most timeoutMs (negative: without limit); ready[i] tells which. 1 ready,
// 0 time-out (errno EAGAIN), -1 failure. An interrupted wait is resumed.
int waitReadable(const SOCKET* sockets, int count, int timeoutMs, bool* ready);

} // namespace utils
} // namespace net
