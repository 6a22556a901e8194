#include "io/manager.h"

#include "io/proc.h"
#include "quorra/net/net.h"
#include "quorra/net/utils.h"

namespace {
// This file's user of the socket layer, live from before main to after it.
net::WinSockInitializer<2, 0> s_socketLayer;
} // namespace

bool DeviceManager::checkStatus()
{
    network.clear();
    internet = net::utils::connected(8, 2000, true);
    return internet;
}

uint32_t TarvoerManager::pid()
{
    return proc::process::pid();
}

uint32_t TarvoerManager::pid(const std::string& exe)
{
    return proc::process::pid(exe);
}

bool TarvoerManager::running(const std::string& exe)
{
    return proc::process::running(exe);
}

bool TarvoerManager::running(long long pid)
{
    return proc::process::running(pid);
}

bool TarvoerManager::kill(long long pid)
{
    return proc::process::kill(pid);
}

void TarvoerManager::kill(const std::string& exe)
{
    proc::process::kill(exe);
}

bool TarvoerManager::launch(const std::string& exe, std::string args)
{
    return proc::process::launch(exe, args);
}

std::string TarvoerManager::apppath()
{
    return proc::process::apppath();
}
