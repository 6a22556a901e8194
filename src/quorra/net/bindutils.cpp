#include "quorra/net/bindutils.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int r = ::poll(fds.data(), static_cast<nfds_t>(count), timeoutMs);
        if (r < 0 && errno == EINTR) {
            if (timeoutMs > 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                timeoutMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
            }
            continue;
        }
        if (r < 0) return -1;
        if (r == 0) {
            errno = EAGAIN;
            return 0;
        }
        for (int i = 0; i < count; ++i) {
            const short revents = fds[static_cast<size_t>(i)].revents;
            if (revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
            ready[i] = (revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        }
        return 1;
    }
}

} // namespace utils
} // namespace net
