// BSD sockets on Linux in place of the WinSock calls: IPv4 name lookup, modes,
// waits, sends that never raise SIGPIPE, datagram receives that detect truncation,
// and error texts.
#pragma once

#include <cstddef>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>

namespace platform {

using socket_t = int;
constexpr socket_t kInvalidSocket = -1;

// The socket layer needs no start-up on Linux; these only count the calls so that
// the start-up rule (once per program) can be observed.
int socketStartup();
void socketCleanup();
int socketStartupCalls();
int socketCleanupCalls();

// The last socket error of this thread (errno).
int socketError();
// The system's text for an error code; empty when the system has none.
std::string socketErrorText(int code);

// First IPv4 address of host (name or dotted address) as the system's resolver
// gives it (getaddrinfo for IPv4, in a process of its own: lookup.h), waiting
// until the look-up ends: at most kLookUpProcessS, and no longer than the
// calling thread's run flag stays set. An empty host is the local host
// (loopback).
bool resolveIPv4(const std::string& host, in_addr* address);
// Port of a service name or number text; false when there is no such service.
bool resolveService(const std::string& service, unsigned short* port);

socket_t socketOpen(int family, int type, int protocol);
void socketClose(socket_t s);
bool socketSetNonblocking(socket_t s, bool on);
// Bytes that can be read now (FIONREAD); -1 when the query fails.
long socketReadable(socket_t s);

// poll() that resumes after a signal with the time left: the poll result, with
// errno EAGAIN on a time-out (0).
int pollRetrying(pollfd* fds, size_t count, int timeoutMs);

// Waits until s is readable (read) or writable / in error (!read), at most timeoutMs
// (negative: without limit). 1 ready, 0 time-out (errno EAGAIN), -1 failure.
int socketWait(socket_t s, bool read, int timeoutMs);
// As socketWait, but stop (when given) is asked every 50 ms of the wait; once it
// holds, the wait ends as a time-out (0, errno EAGAIN). A connect under way is
// waited for this way, so that a signal or the stop of the thread's owner ends it
// at once.
int socketWaitUnless(socket_t s, bool read, int timeoutMs, const std::function<bool()>& stop);

// Sends never raise SIGPIPE: a closed peer is an error result (EPIPE).
long socketSend(socket_t s, const char* data, size_t n);
long socketSendTo(socket_t s, const char* data, size_t n, const sockaddr_in& to);
// As socketSend on a stream socket, on a blocking or a non-blocking one alike,
// but a peer that does not take the bytes is waited for at most waitMs (0: no
// wait at all). Returns the bytes taken, fewer than n after the time-out (which
// is no failure), or -1 when the send fails before any byte was taken (errno).
long socketSendWithin(socket_t s, const char* data, size_t n, int waitMs);
// As socketSendTo, waiting at most waitMs for room for the datagram: its length,
// 0 after the time-out (errno EAGAIN), -1 on failure.
long socketSendToWithin(socket_t s, const char* data, size_t n, const sockaddr_in& to, int waitMs);
// One datagram. A datagram longer than n is discarded and reported as a failed
// receive (-1, errno EMSGSIZE), as the receive of a truncated datagram fails on
// hosts that report it.
long socketRecvFrom(socket_t s, char* data, size_t n, sockaddr_in* from);

// As socketRecvFrom, but the datagram stays queued (MSG_PEEK). A datagram longer
// than n is a failed receive (-1, errno EMSGSIZE); from is written only on success.
long socketPeekFrom(socket_t s, char* data, size_t n, sockaddr_in* from);

} // namespace platform
