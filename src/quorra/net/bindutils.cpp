/*
 * Binds caller-owned sockets, reads back their port and polls several at once. After bindAny with
 * port 0, localPort tells which port the system picked. Failures come back as return values, with
 * errno as the detail.
 */
#include "quorra/net/bindutils.h"
#include "quorra/platform/socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace net {
namespace utils {

bool bindAny(SOCKET s, uint16_t port)
{
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    return ::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0;
}

bool localPort(SOCKET s, uint16_t* port)
{
    sockaddr_in local {};
    socklen_t len = sizeof(local);
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
    // An IPv6 socket passes getsockname too, so the family decides; errno is set by hand because
    // the call itself succeeded.
    if (local.sin_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return false;
    }
    if (port) *port = ntohs(local.sin_port);
    return true;
}

int waitReadable(const SOCKET* sockets, int count, int timeoutMs, bool* ready)
{
    std::vector<pollfd> fds(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        fds[static_cast<size_t>(i)].fd = sockets[i];
        fds[static_cast<size_t>(i)].events = POLLIN;
        ready[i] = false;
    }
    const int r = platform::pollRetrying(fds.data(), static_cast<size_t>(count), timeoutMs);
    if (r <= 0) return r;
    for (int i = 0; i < count; ++i) {
        const short revents = fds[static_cast<size_t>(i)].revents;
        if (revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        // Error and hang-up count as ready because a receive then returns at once instead of
        // blocking. With three sockets ready r is 3, yet the result is 1.
        ready[i] = (revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    }
    return 1;
}

} // namespace utils
} // namespace net
