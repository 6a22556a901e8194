#include "io/manager.h"

#include "io/proc.h"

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
