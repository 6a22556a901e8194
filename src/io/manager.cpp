#include "io/manager.h"

#include "io/proc.h"
#include "quorra/net/net.h"
#include "quorra/net/utils.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>

namespace {
// This file's user of the socket layer, live from before main to after it.
net::WinSockInitializer<2, 0> s_socketLayer;
} // namespace

namespace {

const char* const kInterfaceFolder = "/sys/class/net";

// First line of /sys/class/net/<name>/<what>; "" when it cannot be read (the
// kernel refuses "carrier" of an interface that is down).
std::string interfaceText(const std::string& name, const char* what)
{
    std::ifstream in(std::string(kInterfaceFolder) + "/" + name + "/" + what);
    std::string text;
    if (!in || !std::getline(in, text)) return "";
    return text;
}

// The host's network interfaces in name order: operational state as the kernel
// words it ("up", "down", "unknown", ...) and carrier "1" (link) or "0".
std::vector<_network_interface> networkInterfaces()
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(kInterfaceFolder)) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    std::vector<_network_interface> list;
    for (const auto& name : names)
        list.push_back({ name, interfaceText(name, "operstate"), interfaceText(name, "carrier") == "1" ? "1" : "0" });
    return list;
}

} // namespace

bool DeviceManager::checkStatus()
{
    network = networkInterfaces();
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
