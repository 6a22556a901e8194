/*
 * Turns a host and port into an open IPv4 socket plus a filled address record, and answers queries
 * about sockets and the local host. opensocket resolves first, opens second and sets options last;
 * the caller then binds or connects with the record and owns the socket. The address list
 * functions build on one another, while the interface queries return constants.
 */
#include "quorra/net/sockutils.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "quorra/net/netdetail.h"
#include "quorra/platform/socket.h"
#include "quorra/platform/sockextra.h"

namespace net {
namespace utils {

SOCKET opensocket(
    int family, int type, const char* host, unsigned short port, sockaddr_in* record, bool reuse)
{
    sockaddr_in scratch {};
    // A null record is allowed: the work goes to scratch and the caller gets only the socket.
    if (!record) record = &scratch;

    if (port == 0) {
        // Port 0 is taken as a service name ("0"), which normally does not exist.
        unsigned short service = 0;
        if (!platform::resolveService(std::to_string(port), &service)) {
            detail::reportError(format("net::utils::opensocket: Can't resolve port : %d", port));
            return INVALID_SOCKET;
        }
        port = service;
    }

    std::memset(record, 0, sizeof(*record));
    record->sin_port = htons(port);

    // The look-up runs before the socket is opened, so a failure here leaves nothing to close.
    std::vector<in_addr> addrs;
    if (!platform::lookupHostIPv4(host, addrs) || addrs.empty()) {
        detail::reportError(
            format("net::utils::opensocket: IP name lookup failed for  %s", host ? host : ""));
        return INVALID_SOCKET;
    }

    const SOCKET s = platform::socketOpen(family, type, 0);
    if (s == INVALID_SOCKET) {
        detail::reportError("net::utils::opensocket: socket error");
        return INVALID_SOCKET;
    }

    record->sin_family = static_cast<sa_family_t>(family);
    record->sin_addr = addrs.front();

    // The option has to be set before the caller binds, since bind is what consults it. On failure
    // reuseaddr has already printed the message, and the socket must be closed here because the
    // caller never sees it.
    if (reuse && !reuseaddr(s, true)) {
        platform::socketClose(s);
        return INVALID_SOCKET;
    }
    return s;
}

bool reuseaddr(SOCKET s, bool on)
{
    const int value = on ? 1 : 0;
    const int rc = ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value));
    if (rc != 0) {
        std::cerr << "reuseaddr:: setsockopt() error :" << rc << std::endl;
        return false;
    }
    return true;
}

// A failed query and an empty queue both give 0, so callers can't tell them apart.
size_t available(SOCKET s)
{
    const long count = platform::socketReadable(s);
    return count > 0 ? static_cast<size_t>(count) : 0;
}

std::vector<sockaddr_in> getIpAddrList()
{
    std::vector<sockaddr_in> list;
    char name[20] = {};
    // A name longer than the buffer counts as a failed look-up.
    if (::gethostname(name, sizeof(name)) != 0) return list;
    name[sizeof(name) - 1] = '\0';
    std::vector<in_addr> addrs;
    if (!platform::lookupHostIPv4(name, addrs)) return list;
    for (const in_addr& a : addrs) {
        // Family and port stay 0, so a record must be completed before it can serve as a bind or
        // connect address.
        sockaddr_in r {};
        r.sin_addr = a;
        list.push_back(r);
    }
    return list;
}

std::vector<std::string> getIpAddrStringList()
{
    std::vector<std::string> texts;
    for (const sockaddr_in& r : getIpAddrList()) {
        char buf[INET_ADDRSTRLEN] = {};
        // AF_INET is passed outright because the records carry no family. An address that can't be
        // converted gives an empty text, which keeps both lists the same length.
        texts.push_back(inet_ntop(AF_INET, &r.sin_addr, buf, sizeof(buf)) ? buf : "");
    }
    return texts;
}

std::vector<std::string> interfaceList()
{
    return {};
}
std::vector<std::string> interfaceIpAddressList()
{
    return {};
}
std::vector<std::string> interfaceMacAddressList()
{
    return {};
}
bool interfaceState(const std::string&)
{
    return false;
}
int interfaceConnectionState(const std::string&)
{
    return -1;
}

} // namespace utils
} // namespace net
