// Socket helpers shared by the TCP and UDP streams.
#pragma once

#include "quorra/platform/lookup.h"
#include "quorra/platform/socket.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

namespace streamsocket {

using SOCKET = platform::socket_t;
constexpr SOCKET INVALID_SOCKET = platform::kInvalidSocket;

// The longest a connect waits for its peer's answer, the look-up of the peer's
// name included, ms.
constexpr int kConnectTimeoutMs = 7000;

// Looks host up (IPv4) and makes an unconnected socket of the given type; record
// receives the address and port. The look-up waits at most waitMs, and no longer
// than the calling thread's run flag stays set (platform::setThreadRunFlag()).
// INVALID_SOCKET on failure, with a message, and reason (when given) says why
// in a few words ("name lookup failed"); lookUpFailed (when given) whether it
// was the look-up that failed.
SOCKET opensocket(int type, const char* host, unsigned short port, sockaddr_in* record,
    int waitMs = kConnectTimeoutMs, std::string* reason = nullptr, bool* lookUpFailed = nullptr);
// The steps of opensocket, for a connect that is begun and looked at later.
// A port of 0 is looked up as a service (which normally does not exist: the
// line "opensocket::Can't resolve port : 0" and false).
bool servicePort(unsigned short* port, std::string* reason);
// After a look-up that ended or was given up in the state given: true once
// Found, with record's family and address set. Otherwise the look-up's line
// on standard error ("opensocket::Server name lookup failed for HOST", with
// ": no answer within 7 s" when it had none in time; no line when the run
// flag of the thread ended the wait) and false, with the reason.
bool lookedUp(const platform::HostLookUp& lookUp, platform::HostLookUp::State state, sockaddr_in* record,
    std::string* reason);
// A new IPv4 socket of the given type; INVALID_SOCKET on failure, with the
// line "opensocket::socket error" and reason (when given) saying why.
SOCKET newSocket(int type, std::string* reason);
// "no answer within 7 s": a connect or look-up given up at kConnectTimeoutMs.
std::string noAnswer();
// A connect's error code in a few words, as the system says it ("connection
// refused", "no route to host").
std::string connectError(int code);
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
