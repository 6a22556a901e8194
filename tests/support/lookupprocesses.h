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

// The state and the parent of process pid (/proc/<pid>/stat); false once it
// has gone.
inline bool stateOf(pid_t pid, char* state, long* parent)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')'); // the command's name may hold any byte
    return close != std::string::npos && std::sscanf(line.c_str() + close + 1, " %c %ld", state, parent) == 2;
}

// The words of process pid's command line, read without a look at its state.
inline std::vector<std::string> wordsOf(pid_t pid)
{
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> words;
    for (std::string w; std::getline(cmdline, w, '\0');)
        words.push_back(w);
    return words;
}

// The words of process pid's command line; none once it has ended (a zombie
// counts as ended).
inline std::vector<std::string> commandLineOf(pid_t pid)
{
    char state = 0;
    long parent = 0;
    if (!stateOf(pid, &state, &parent) || state == 'Z') return {};
    return wordsOf(pid);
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
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        long ppid = 0;
        char state = 0;
        if (!stateOf(pid, &state, &ppid) || ppid != parent || state == 'Z') continue;
        const std::vector<std::string> words = wordsOf(pid);
        if (words.size() == 2 && std::filesystem::path(words[0]).filename() == "kerlon-lookup")
            found[pid] = words[1];
    }
    return found;
}

} // namespace kerlon::test
