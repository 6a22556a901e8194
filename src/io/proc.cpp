/*
 * Finds, probes, starts and stops processes by forwarding to the platform layer, adding name
 * matching and argument splitting on top. Lookups by name take a fresh process list on every call
 * and compare each entry through sameName, so nothing is cached between calls. The usage and
 * temperature functions return constants.
 */
#include "io/proc.h"

#include "quorra/platform/process.h"

#include <strings.h>
#include <vector>

namespace {

// Compares whole names, so "app" matches "APP" but not "app2".
bool sameName(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Id of the last listed process running exe; 0 when none.
uint32_t getPID(const std::string& exe)
{
    std::vector<platform::ProcessEntry> list;
    // A failed listing gives the same 0 as no match.
    if (!platform::listProcesses(list)) return 0;
    uint32_t found = 0;
    // No early exit: a later match overwrites an earlier one, so the list order decides which id
    // is returned.
    for (const auto& p : list)
        if (sameName(p.exe, exe)) found = p.pid;
    return found;
}

bool IsProcessRunning(const std::string& exe)
{
    std::vector<platform::ProcessEntry> list;
    if (!platform::listProcesses(list)) return false;
    for (const auto& p : list)
        if (sameName(p.exe, exe)) return true;
    return false;
}

std::string getexepath()
{
    return platform::executablePath();
}

// Arguments of a command-line text: the pieces between white space.
std::vector<std::string> splitArguments(const std::string& args)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : args) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            // The empty check keeps runs of white space from producing empty arguments. Quotes are
            // ordinary characters: -m "a b" becomes the three pieces -m, "a and b".
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    // The last piece has no white space after it to trigger the push in the loop.
    if (!cur.empty()) out.push_back(cur);
    return out;
}

} // namespace

namespace proc {
namespace process {

uint32_t pid()
{
    return platform::currentProcessId();
}

uint32_t pid(const std::string& exe)
{
    return getPID(exe);
}

bool running(const std::string& exe)
{
    return IsProcessRunning(exe);
}

bool running(long long pid)
{
    return platform::processAlive(pid);
}

bool kill(long long pid)
{
    return platform::terminateProcess(pid);
}

void kill(const std::string& exe)
{
    std::vector<platform::ProcessEntry> list;
    if (!platform::listProcesses(list)) return;
    // Works on a snapshot, so processes started after the listing are not reached; the result of
    // each termination is dropped.
    for (const auto& p : list)
        if (sameName(p.exe, exe)) platform::terminateProcess(p.pid);
}

bool launch(const std::string& exe, std::string args)
{
    return platform::spawnDetached(exe, splitArguments(args));
}

std::string apppath()
{
    return getexepath();
}

std::string pwd()
{
    return platform::currentDirectory();
}

} // namespace process

namespace usage {

bool Usage::read(unsigned long long& /*idle*/, unsigned long long& /*total*/)
{
    return true;
}

void Usage::tic()
{
    m_start[0] = m_start[1] = 0;
}

double Usage::toc(bool /*reset*/)
{
    // Leaves the start counters of tic alone, whatever the argument.
    m_values[0][0] = m_values[0][1] = m_values[1][0] = m_values[1][1] = 0;
    return 0;
}

double Usage::usage()
{
    return 0;
}

long long Usage::memory()
{
    return 0;
}

long long Usage::memory(long long /*pid*/)
{
    return 0;
}

} // namespace usage
} // namespace proc

namespace sysinfo {
double temperature()
{
    return 0;
}
} // namespace sysinfo
