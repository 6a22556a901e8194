// Process utilities: the own process id and executable path, the working
// folder, finding, probing, starting and stopping other processes; usage and
// temperature readings (not measured on this system).
#pragma once

#include <cstdint>
#include <string>

namespace proc {
namespace process {

// Id of the calling process.
uint32_t pid();
// Id of the last process (highest id) whose executable file name equals exe,
// ignoring case; 0 when none does.
uint32_t pid(const std::string& exe);
// True when a live process's executable file name equals exe, ignoring case.
bool running(const std::string& exe);
// True when pid names a live process (never for ids of 0 and below or zombies).
bool running(long long pid);
// Ends process pid at once; false for ids of 0 and below and ids that name no process.
bool kill(long long pid);
// Ends every process whose executable file name equals exe, ignoring case.
void kill(const std::string& exe);
// Starts exe with args (split at white space, no shell, no quoting) in the
// background; true when it was started.
bool launch(const std::string& exe, std::string args);
// Full path of the running executable; empty on failure.
std::string apppath();
// Current working folder; empty on failure.
std::string pwd();

} // namespace process

namespace usage {

// Processor and memory usage meter; not measured on this system.
class Usage {
public:
    bool read(unsigned long long& idle, unsigned long long& total); // true; arguments untouched
    void tic(); // clears the start counters
    double toc(bool reset); // clears the measured values; 0
    double usage(); // 0
    long long memory(); // 0
    long long memory(long long pid); // 0

private:
    unsigned long long m_start[2] = { 0, 0 }; // idle, total at tic
    unsigned long long m_values[2][2] = { { 0, 0 }, { 0, 0 } }; // idle, total of the last two readings
};

} // namespace usage
} // namespace proc

namespace sysinfo {
// Processor temperature; not measured on this system (0).
double temperature();
} // namespace sysinfo
