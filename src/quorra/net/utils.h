// Connect helpers of the socket library and the connectivity probe.
#pragma once

#include "quorra/platform/socket.h"

#include <functional>
#include <netinet/in.h>
#include <string>

namespace net {

using SOCKET = platform::socket_t;
constexpr SOCKET INVALID_SOCKET = platform::kInvalidSocket;

// Message prefixes, followed by one blank: "[ERROR]" (standard error, red on a
// terminal) and "[INFO ]" (standard output, green on a terminal).
extern const char* const errorPrefix;
extern const char* const infoPrefix;

namespace utils {

// Switches the socket between blocking (false) and non-blocking (true) mode.
bool nonblocking(SOCKET s, bool on);
// Connect with a time-out on a socket already in non-blocking mode: 0 connected,
// 1 timed out, -1 failed. The socket is never closed here. stop (when given) is
// asked every 50 ms of the wait; once it holds the connect is given up (1).
int nbconnect(SOCKET s, sockaddr_in* target, int timeout_ms, const std::function<bool()>& stop = {});
// Sets the socket's mode and connects (non-blocking: within timeout_ms), reporting
// failures. The socket stays in the chosen mode. A non-blocking connect is also
// given up, without a line, once stop (when given, asked every 50 ms) holds.
bool connect(
    SOCKET s, sockaddr_in* target, bool nonblocking, int timeout_ms, const std::function<bool()>& stop = {});

// Internet probe. flags: bit 1 = a name lookup of the probe host decides (flags 1:
// the lookup alone); bit 4 = an HTTP request must be answered; flags 8 = look the
// name up and connect to the probe address only when that fails. Connections go to
// port 80 of the probe host or of the probe address, within timeout_ms. The look-up
// waits at most timeout_ms too; it, the connect and the wait for the answer wait no
// longer than the calling thread's run flag stays set (platform::setThreadRunFlag()):
// one without an answer by then fails.
//
// The probe host and address are settings: the environment variables
// KERLON_PROBE_HOST (default "localhost") and KERLON_PROBE_ADDRESS (dotted IPv4,
// default 127.0.0.1).
bool connected(int flags, int timeout_ms, bool reuseaddr);
// A name lookup of host (of the probe host when empty) succeeds.
bool connectedByHostname(const std::string& host = std::string());

// The probe's settings as currently in force.
std::string probeHost();
std::string probeAddress();

} // namespace utils
} // namespace net
