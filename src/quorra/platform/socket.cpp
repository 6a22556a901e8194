/*
 * Wraps the system's socket calls so that waits end on time and failures are told through errno.
 * The waits build on one another: pollRetrying keeps the deadline across signals, socketWait turns
 * its result into ready, timed out or failed, and both the stoppable wait and the sends with a
 * time limit go through socketWait. A wait that runs out gives 0 with errno EAGAIN, a failure -1.
 * Start-up and cleanup only count their calls, in two atomic counters shared by the whole process.
 */
#include "quorra/platform/socket.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {
std::atomic<int> g_startups { 0 };
std::atomic<int> g_cleanups { 0 };
} // namespace

int socketStartup()
{
    ++g_startups;
    return 0;
}

void socketCleanup()
{
    ++g_cleanups;
}

int socketStartupCalls()
{
    return g_startups;
}

int socketCleanupCalls()
{
    return g_cleanups;
}

int socketError()
{
    // Must be read straight after the failed call, since later library calls may overwrite errno.
    return errno;
}

std::string socketErrorText(int code)
{
    char buf[256];
    // GNU strerror_r: returns the text (possibly a static one), never fails.
    const char* text = ::strerror_r(code, buf, sizeof(buf));
    if (!text) return std::string();
    const std::string s = text;
    // The C library answers an unknown code with "Unknown error " and the number; those 14
    // characters are matched so that such a code gives an empty text.
    if (s.compare(0, 14, "Unknown error ") == 0) return std::string();
    return s;
}

bool resolveService(const std::string& service, unsigned short* port)
{
    // A null protocol matches an entry of any protocol. On a miss *port keeps its old value.
    const servent* s = ::getservbyname(service.c_str(), nullptr);
    if (!s) return false;
    *port = ntohs(static_cast<unsigned short>(s->s_port));
    return true;
}

socket_t socketOpen(int family, int type, int protocol)
{
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

void socketClose(socket_t s)
{
    if (s != kInvalidSocket) ::close(s);
}

bool socketSetNonblocking(socket_t s, bool on)
{
    int value = on ? 1 : 0;
    return ::ioctl(s, FIONBIO, &value) == 0;
}

long socketReadable(socket_t s)
{
    int n = 0;
    if (::ioctl(s, FIONREAD, &n) != 0) return -1;
    return n;
}

int pollRetrying(pollfd* fds, size_t count, int timeoutMs)
{
    // Fixed once, so repeated signals cannot stretch the wait: with 1000 ms asked and a signal
    // after 300, the next poll gets about 700. A negative time-out stays as it is and never uses
    // the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int r = ::poll(fds, static_cast<nfds_t>(count), timeoutMs);
        if (r < 0 && errno == EINTR) {
            if (timeoutMs > 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                timeoutMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
            }
            continue;
        }
        // poll leaves errno alone on a time-out; this keeps a caller from reading an old error.
        if (r == 0) errno = EAGAIN;
        return r;
    }
}

int socketWait(socket_t s, bool read, int timeoutMs)
{
    pollfd p {};
    p.fd = s;
    p.events = read ? POLLIN : POLLOUT;
    const int r = pollRetrying(&p, 1, timeoutMs);
    if (r <= 0) return r;
    // poll counts a bad descriptor as ready, so it is turned into a failure here. POLLERR and
    // POLLHUP still return 1, and the next send or receive meets the error.
    if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    return 1;
}

int socketWaitUnless(socket_t s, bool read, int timeoutMs, const std::function<bool()>& stop)
{
    constexpr int kSliceMs = 50;
    if (!stop) return socketWait(s, read, timeoutMs);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    for (;;) {
        // Asked before every slice, so a stop is noticed within about 50 ms, and one already due
        // returns without polling. The caller sees the same result as for a time-out.
        if (stop()) {
            errno = EAGAIN;
            return 0;
        }
        int slice = kSliceMs;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now())
                                  .count();
            // A wait of 120 ms runs as slices of about 50, 50 and 20. The floor of 0 matters: a
            // negative value would make poll wait without limit.
            slice = static_cast<int>(std::max<long long>(0, std::min<long long>(left, kSliceMs)));
        }
        const int r = socketWait(s, read, slice);
        if (r != 0 || (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline)) return r;
    }
}

long socketSend(socket_t s, const char* data, size_t n)
{
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE that could end the
    // process.
    return ::send(s, data, n, MSG_NOSIGNAL);
}

long socketSendTo(socket_t s, const char* data, size_t n, const sockaddr_in& to)
{
    return ::sendto(s, data, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

namespace {

// Milliseconds left until deadline, 0 when it has passed.
int msLeft(std::chrono::steady_clock::time_point deadline)
{
    const auto left
        = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Sends through send(offset) (one send without waiting of what is left from
// offset on) until n bytes went or waitMs has passed: bytes taken, or -1 when
// the first send failed. A datagram goes whole or not at all.
template <class Send>
long sendWithin(socket_t s, size_t n, int waitMs, bool stream, const Send& send)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, waitMs));
    size_t done = 0;
    // The second condition lets an empty datagram be sent once; an empty stream send returns 0
    // without a call.
    while (done < n || (!stream && n == 0)) {
        const long r = send(done);
        if (r >= 0) {
            done += static_cast<size_t>(r);
            if (!stream) return r;
            if (r > 0) continue;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            // Bytes already taken must be reported, or the caller would send them again.
            return done > 0 ? static_cast<long>(done) : -1;
        }
        // No room: wait for it while time is left.
        const int left = msLeft(deadline);
        // With waitMs 0 the loop has tried one send and stops here without polling.
        const int ready = left == 0 ? 0 : socketWait(s, false, left);
        if (ready < 0) return done > 0 ? static_cast<long>(done) : -1;
        if (ready == 0) {
            errno = EAGAIN;
            break;
        }
    }
    return static_cast<long>(done);
}

} // namespace

long socketSendWithin(socket_t s, const char* data, size_t n, int waitMs)
{
    // MSG_DONTWAIT keeps the send from blocking even on a blocking socket, so only socketWait
    // spends the time.
    return sendWithin(s, n, waitMs, true,
        [&](size_t from) { return ::send(s, data + from, n - from, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

long socketSendToWithin(socket_t s, const char* data, size_t n, const sockaddr_in& to, int waitMs)
{
    return sendWithin(s, n, waitMs, false, [&](size_t) {
        return ::sendto(s, data, n, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    });
}

namespace {
// One datagram with MSG_TRUNC, so that the call gives the datagram's full length
// and a longer one than n is told apart from one that fits.
long recvFromChecked(socket_t s, char* data, size_t n, sockaddr_in* from, int flags)
{
    sockaddr_in sender {};
    socklen_t len = sizeof(sender);
    const ssize_t r = ::recvfrom(s, data, n, flags | MSG_TRUNC, reinterpret_cast<sockaddr*>(&sender), &len);
    if (r < 0) return -1;
    // With n 512 and a datagram of 700 bytes, r is 700 and the call fails, though data already
    // holds the first 512. The sender is not stored then.
    if (static_cast<size_t>(r) > n) {
        errno = EMSGSIZE;
        return -1;
    }
    if (from) *from = sender;
    return r;
}
} // namespace

long socketRecvFrom(socket_t s, char* data, size_t n, sockaddr_in* from)
{
    return recvFromChecked(s, data, n, from, 0);
}

long socketPeekFrom(socket_t s, char* data, size_t n, sockaddr_in* from)
{
    // The datagram stays queued, also when it is too long, so a repeated peek meets the same one.
    return recvFromChecked(s, data, n, from, MSG_PEEK);
}

} // namespace platform
