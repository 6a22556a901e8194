// Processes on the host (Linux): the process table from /proc, liveness,
// termination, start without a shell, and the program's own paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct ProcessEntry {
    uint32_t pid = 0;
    std::string exe; // executable file name without folder
};

// Id of the calling process.
uint32_t currentProcessId();

// The live processes (zombies excluded) in ascending id order. The executable
// name is the file name of /proc/<pid>/exe, or the kernel's command name when
// that link cannot be read (processes of other users, kernel threads).
// False when /proc cannot be listed.
bool listProcesses(std::vector<ProcessEntry>& list);

// True when pid is a live process: it exists, is a process (not a thread of
// another one) and has not ended (a zombie waiting to be reaped counts as ended).
// Ids of 0 and below are never running.
bool processAlive(long long pid);

// Ends process pid at once (SIGKILL). Refuses ids of 0 and below, ids beyond the
// host's range and ids that are not processes; true when the signal was delivered.
bool terminateProcess(long long pid);

// Starts exe (searched in PATH when it holds no '/') with the given arguments,
// detached from the caller (it is not the caller's child, so it never stays a
// zombie of the caller). No shell is involved. True when exe was executed.
bool spawnDetached(const std::string& exe, const std::vector<std::string>& args);

// Whether the process's standard error (else its standard output) is a terminal.
// errno is left as it was.
bool consoleIsTerminal(bool standardError);

// Full path of the running executable (/proc/self/exe); empty on failure.
std::string executablePath();

// Current working directory; empty on failure.
std::string currentDirectory();

} // namespace platform
