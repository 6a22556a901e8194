#include "quorra/net/net.h"

#include "quorra/platform/socket.h"

#include <cstdio>
#include <string>

namespace net {

namespace {
// The library's own user of the socket layer.
const WinSockInitializer<2, 0> g_winsock;
} // namespace

int WinSockInitializerBase::startup(data& d, unsigned char major, unsigned char minor)
{
    (void)major; // the version is a WinSock notion; the Linux layer has one version
    (void)minor;
    if (d.count.fetch_add(1) == 0) d.result.exchange(platform::socketStartup());
    return d.result.load();
}

void WinSockInitializerBase::cleanup(data& d)
{
    if (d.count.fetch_sub(1) == 1) platform::socketCleanup();
}

int WinSockInitializerBase::throwOnError(data& d)
{
    if (d.result.load() != 0) throw "Winsock Error";
    return 0;
}

int error()
{
    return platform::socketError();
}

const char* errorString(int code)
{
    static char buffer[256];
    const std::string text = platform::socketErrorText(code);
    if (text.empty())
        std::snprintf(buffer, sizeof(buffer), "%d", code);
    else
        std::snprintf(buffer, sizeof(buffer), "%s", text.c_str());
    return buffer;
}

} // namespace net
