#include "quorra/platform/sockextra.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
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

bool isOwnIPv4Address(in_addr address)
{
    const uint32_t a = ntohl(address.s_addr);
    if (a == INADDR_ANY || (a >> 24) == 127) return true;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool own = false;
    for (const ifaddrs* i = list; i && !own; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const uint32_t held = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        own = held == a;
        // A loopback interface answers for its whole network.
        if (!own && (i->ifa_flags & IFF_LOOPBACK) && i->ifa_netmask) {
            const uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
            own = (held & mask) == (a & mask);
        }
    }
    ::freeifaddrs(list);
    return own;
}

} // namespace platform
