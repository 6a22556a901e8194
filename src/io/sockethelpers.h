// Socket helpers shared by the TCP and UDP streams.
#pragma once

#include "quorra/platform/socket.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

namespace streamsocket {

using SOCKET = platform::socket_t;
constexpr SOCKET INVALID_SOCKET = platform::kInvalidSocket;

// Resolves host (IPv4) and makes an unconnected socket of the given type; record
// receives the address and port. INVALID_SOCKET on failure, with a message.
SOCKET opensocket(int type, const char* host, unsigned short port, sockaddr_in* record);
// Waits for data at most timeout_ms, then receives once (recv for tcp, else recvfrom
// filling from and fromlen). -1 when the wait or the receive fails, 0 on time-out
// (errno EAGAIN). A datagram longer than n counts as a failed receive.
int64_t recvpoll(SOCKET s, char* data, size_t n, int timeout_ms, bool tcp, sockaddr* from = nullptr,
    socklen_t* fromlen = nullptr);
bool nonblocking(SOCKET s, bool on);
// Bytes the socket can deliver now; 0 when the query fails.
int64_t available(SOCKET s);

// Splits "host:port". Without ':' reports "<cls>:: no correct address format..." and
// returns false. An unreadable port, or one beyond 65535, gives 0 and the two
// port-parsing lines (the first on standard output when firstLineOnStdout, else on
// standard error).
bool parseHostPort(
    const std::string& text, const char* cls, bool firstLineOnStdout, std::string* host, uint16_t* port);

} // namespace streamsocket
