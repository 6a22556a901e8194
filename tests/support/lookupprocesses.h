// The look-up processes (kerlon-lookup, quorra/platform/lookup.h) of a
// program, as /proc shows them.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace kerlon::test {

// The words of process pid's command line; none once it has ended (a zombie
// counts as ended).
inline std::vector<std::string> commandLineOf(pid_t pid)
{
    const std::string folder = "/proc/" + std::to_string(pid);
    std::ifstream stat(folder + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') return {};
    std::ifstream cmdline(folder + "/cmdline");
    std::vector<std::string> words;
    for (std::string w; std::getline(cmdline, w, '\0');)
        words.push_back(w);
    return words;
}

// The look-up processes that process parent runs now: their ids and the
// names they look up.
inline std::map<pid_t, std::string> lookUpProcessesOf(pid_t parent)
{
    std::map<pid_t, std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        long ppid = 0;
        char state = 0;
        if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2
            || ppid != parent || state == 'Z')
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        const std::vector<std::string> words = commandLineOf(pid);
        if (words.size() == 2 && std::filesystem::path(words[0]).filename() == "kerlon-lookup")
            found[pid] = words[1];
    }
    return found;
}

} // namespace kerlon::test
