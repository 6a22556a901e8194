/*
 * Answers which IPv4 addresses a host name has and whether an address belongs to this machine.
 * lookupHostIPv4 asks the system's resolver and copies the result out; ipv4Interfaces takes a
 * snapshot of the interfaces, which isOwnIPv4Address then searches. The one-argument form takes a
 * new snapshot on each call, so a caller with many addresses to test does better to pass one list.
 */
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
        // ERANGE means the buffer is too small for the answer. It doubles from 1024 up to 1048576
        // bytes; at that size ERANGE falls through to the failure below.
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

std::vector<IPv4Interface> ipv4Interfaces()
{
    std::vector<IPv4Interface> interfaces;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return interfaces;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        IPv4Interface one;
        one.address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
        if (i->ifa_netmask) one.netmask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr;
        one.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        one.up = (i->ifa_flags & IFF_UP) != 0;
        interfaces.push_back(one);
    }
    ::freeifaddrs(list);
    return interfaces;
}

namespace {

// Whether a, in host order, lies in the network of held under mask and is not
// that network's broadcast address (every host bit set).
bool inNetworkNotBroadcast(uint32_t a, uint32_t held, uint32_t mask)
{
    // Under a /32 mask no host bits remain, so this is false even for the held address itself.
    return (held & mask) == (a & mask) && (a & ~mask) != ~mask;
}

} // namespace

bool isOwnIPv4Address(in_addr address, const std::vector<IPv4Interface>& interfaces)
{
    const uint32_t a = ntohl(address.s_addr);
    constexpr uint32_t kLoopbackNetwork = 0x7f000000u;
    constexpr uint32_t kLoopbackMask = 0xff000000u;
    if (a == INADDR_ANY || inNetworkNotBroadcast(a, kLoopbackNetwork, kLoopbackMask)) return true;
    for (const IPv4Interface& i : interfaces) {
        const uint32_t held = ntohl(i.address.s_addr);
        if (held == a) return true;
        // A loopback interface answers for its whole network, whose broadcast
        // address excepted.
        const uint32_t mask = ntohl(i.netmask.s_addr);
        // Mask 0 would put every address in the network, hence the test.
        if (i.loopback && mask != 0 && inNetworkNotBroadcast(a, held, mask)) return true;
    }
    return false;
}

bool isOwnIPv4Address(in_addr address)
{
    return isOwnIPv4Address(address, ipv4Interfaces());
}

} // namespace platform
