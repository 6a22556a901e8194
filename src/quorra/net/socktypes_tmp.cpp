/*
 * Wraps errno, the non-blocking flag and a connect with a time limit. nbconnect expects a socket
 * already switched by nonblocking; on a blocking one connect itself would wait and ms would not
 * apply.
 */
#include "quorra/net/socktypes_tmp.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
namespace net {
int error()
{
    return errno;
}
const char* errorString(int code)
{
    return strerror(code);
}
namespace utils {
bool nonblocking(SOCKET s, bool on)
{
    int fl = fcntl(s, F_GETFL);
    if (fl < 0) return false;
    return fcntl(s, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK)) == 0;
}
int nbconnect(SOCKET s, sockaddr_in* t, int ms)
{
    if (::connect(s, (sockaddr*)t, sizeof(*t)) == 0) return 0;
    if (errno != EINPROGRESS && errno != EWOULDBLOCK) return -1;
    fd_set w;
    FD_ZERO(&w);
    FD_SET(s, &w);
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000.
    timeval tv { ms / 1000, (ms % 1000) * 1000 };
    int r = select(s + 1, nullptr, &w, nullptr, &tv);
    if (r < 0) return -1;
    if (r == 0) return 1;
    // A failed connect makes the socket writable too, so only SO_ERROR tells success from failure.
    int e = 0;
    socklen_t l = sizeof e;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &e, &l)) return -1;
    return e == 0 ? 0 : -1;
}
} // namespace utils
} // namespace net
