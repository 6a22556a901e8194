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

} // namespace platform
