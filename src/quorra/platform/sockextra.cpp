#include "quorra/platform/sockextra.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace platform {

bool lookupHostIPv4(const char* host, std::vector<in_addr>& addrs)
{
    addrs.clear();
    if (!host) return false;
    std::vector<char> buf(1024);
    hostent entry {};
    hostent* result = nullptr;
    int herr = 0;
    for (;;) {
        const int rc = gethostbyname2_r(host, AF_INET, &entry, buf.data(), buf.size(), &result, &herr);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !result) return false;
        break;
    }
    if (result->h_addrtype != AF_INET || result->h_length != static_cast<int>(sizeof(in_addr))) return false;
    for (char** p = result->h_addr_list; p && *p; ++p) {
        in_addr a {};
        std::memcpy(&a, *p, sizeof(a));
        addrs.push_back(a);
    }
    return true;
}

long socketPeekFrom(socket_t s, char* data, size_t n, sockaddr_in* from)
{
    sockaddr_in sender {};
    socklen_t len = sizeof(sender);
    // MSG_TRUNC makes the call give the datagram's full length.
    const ssize_t r
        = ::recvfrom(s, data, n, MSG_PEEK | MSG_TRUNC, reinterpret_cast<sockaddr*>(&sender), &len);
    if (r < 0) return -1;
    if (static_cast<size_t>(r) > n) {
        errno = EMSGSIZE;
        return -1;
    }
    if (from) *from = sender;
    return r;
}

} // namespace platform
