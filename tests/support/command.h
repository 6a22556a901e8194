// Shell commands run by the tests (oracles, system tools): what they print on
// standard output and how they end. Standard error goes where the command
// line sends it (the test's own by default).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace kerlon::test {

struct CommandRun {
    int status = -1; // exit status; -1 when the command could not run or did not exit
    std::string out;
};

inline CommandRun runCommand(const std::string& command)
{
    CommandRun r;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// What a shell command printed on its standard output.
inline std::string commandOutput(const std::string& command)
{
    return runCommand(command).out;
}

} // namespace kerlon::test
