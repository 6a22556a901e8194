/*
 * Declares the int socket handle, its invalid value, and helpers for errors, non-blocking mode and
 * timed connects.
 */
#pragma once
using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
#include <netinet/in.h>
namespace net {
int error();
const char* errorString(int code);
namespace utils {
bool nonblocking(SOCKET s, bool on);
int nbconnect(SOCKET s, sockaddr_in* target, int timeout_ms);
} // namespace utils
} // namespace net
