/*
 * Answers questions about processes from /proc and starts or kills them with direct system calls.
 * Listing, liveness and killing share one path: the id is range-checked, its status file is parsed
 * afresh, and the state letter or thread-group id found there decides. Starting a program goes
 * through a PATH search, two forks and a pipe that carries back a failed start. Nothing is
 * remembered between calls, so an answer holds only for the moment it was read.
 */
#include "quorra/platform/process.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Target of a symbolic link, any length; empty on failure.
std::string readLink(const std::string& path)
{
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return std::string();
        // readlink cuts a long target without an error, so only a result shorter than the buffer
        // is known to be whole: 256 bytes in a 256-byte buffer are read again with 512.
        if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

std::string baseName(const std::string& path)
{
    const auto pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

struct Status {
    bool ok = false;
    char state = '?';
    long long tgid = -1;
};

// State letter and thread-group id from /proc/<pid>/status.
Status readStatus(long long pid)
{
    Status st;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "State:") == 0) {
            size_t p = 6;
            while (p < line.size() && std::isspace(static_cast<unsigned char>(line[p])))
                ++p;
            if (p < line.size()) st.state = line[p];
        } else if (line.compare(0, 5, "Tgid:") == 0) {
            st.tgid = std::strtoll(line.c_str() + 5, nullptr, 10);
        }
    }
    // Both fields must have been read. For a process that is gone the file does not open, the loop
    // never runs and the defaults leave ok false.
    st.ok = st.state != '?' && st.tgid >= 0;
    return st;
}

bool ended(char state)
{
    return state == 'Z' || state == 'X' || state == 'x';
}

// A process id the host can hold (pid_t range) and that names one process.
bool validPid(long long pid)
{
    return pid > 0 && pid <= INT_MAX;
}

// exe as a path to execute: itself when it holds a '/', else the first
// executable file of that name in PATH; empty when none is found.
std::string resolveExecutable(const std::string& exe)
{
    if (exe.empty()) return std::string();
    // Not checked here: a missing or non-executable file shows up when execve fails in
    // spawnDetached.
    if (exe.find('/') != std::string::npos) return exe;
    const char* env = std::getenv("PATH");
    const std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t begin = 0;
    // The <= lets an empty last entry count: "/bin:" has size 5, the second pass begins at 5, and
    // its empty folder becomes ".".
    while (begin <= path.size()) {
        size_t end = path.find(':', begin);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(begin, end - begin);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + exe;
        struct stat sb;
        // The regular-file test keeps out folders, which can carry execute permission too.
        if (stat(candidate.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        begin = end + 1;
    }
    return std::string();
}

} // namespace

namespace platform {

uint32_t currentProcessId()
{
    return static_cast<uint32_t>(getpid());
}

bool listProcesses(std::vector<ProcessEntry>& list)
{
    list.clear();
    DIR* dir = opendir("/proc");
    if (!dir) return false;
    while (const dirent* e = readdir(dir)) {
        const char* name = e->d_name;
        if (!*name
            || !std::all_of(name, name + std::strlen(name), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const long long pid = std::strtoll(name, nullptr, 10);
        if (!validPid(pid)) continue;
        const Status st = readStatus(pid);
        if (!st.ok || ended(st.state)) continue; // gone meanwhile, or a zombie
        ProcessEntry entry;
        entry.pid = static_cast<uint32_t>(pid);
        std::string target = readLink(std::string("/proc/") + name + "/exe");
        const std::string deleted = " (deleted)";
        // Linux adds this suffix to the link once the running file has been unlinked, so "/opt/app
        // (deleted)" is still listed as "app".
        if (target.size() > deleted.size()
            && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
            target.resize(target.size() - deleted.size());
        if (!target.empty()) {
            entry.exe = baseName(target);
        } else {
            std::ifstream comm(std::string("/proc/") + name + "/comm");
            std::getline(comm, entry.exe);
        }
        list.push_back(entry);
    }
    closedir(dir);
    std::sort(
        list.begin(), list.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return true;
}

bool processAlive(long long pid)
{
    if (!validPid(pid)) return false;
    const Status st = readStatus(pid);
    // /proc also opens under a thread's id: thread 4321 of process 4300 reports Tgid 4300, so 4321
    // is not taken for a process.
    return st.ok && st.tgid == pid && !ended(st.state);
}

bool terminateProcess(long long pid)
{
    // Must come before kill, which takes 0 and negative ids as groups of processes; the upper
    // limit keeps the cast to pid_t exact.
    if (!validPid(pid)) return false;
    const Status st = readStatus(pid);
    if (!st.ok || st.tgid != pid) return false;
    return kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

bool spawnDetached(const std::string& exe, const std::vector<std::string>& args)
{
    const std::string path = resolveExecutable(exe);
    if (path.empty()) return false;

    // Everything the children use is prepared here: after fork only
    // async-signal-safe calls are made.
    std::vector<std::string> argStore;
    argStore.push_back(exe);
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into argStore's strings, so argStore must be complete by now and stay
    // unchanged until the fork.
    for (auto& a : argStore)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int fds[2];
    // Close-on-exec is set as the pipe is made, so a program started by another thread at that
    // moment cannot inherit the write end and hold up the read below.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;

    const pid_t middle = fork();
    if (middle < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (middle == 0) {
        // The intermediate child starts the program and ends at once, so that the
        // program is adopted by the system and never becomes the caller's zombie.
        close(fds[0]);
        const pid_t child = fork();
        if (child == 0) {
            execve(path.c_str(), argv.data(), environ);
            const int err = errno;
            ssize_t ignored = write(fds[1], &err, sizeof err);
            (void)ignored;
            // _exit, not exit: the child must not run the caller's exit handlers or flush its
            // copied output buffers.
            _exit(127);
        }
        if (child < 0) {
            const int err = errno;
            ssize_t ignored = write(fds[1], &err, sizeof err);
            (void)ignored;
        }
        _exit(0);
    }
    // The caller's own write end has to go before the read, which would otherwise never see the
    // end of the pipe.
    close(fds[1]);
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) { }
    // The pipe closes without data when execve succeeded (close-on-exec).
    int err = 0;
    ssize_t n;
    // Blocks until execve has succeeded or failed: 0 bytes mean the program runs, an errno value
    // (n above 0) means that execve or the second fork failed.
    while ((n = read(fds[0], &err, sizeof err)) < 0 && errno == EINTR) { }
    close(fds[0]);
    return n == 0;
}

std::string executablePath()
{
    return readLink("/proc/self/exe");
}

std::string currentDirectory()
{
    std::vector<char> buf(256);
    for (;;) {
        if (getcwd(buf.data(), buf.size())) return std::string(buf.data());
        // Only ERANGE, a buffer too small, is worth another try with twice the size; other errors,
        // such as a removed folder, would repeat.
        if (errno != ERANGE) return std::string();
        buf.resize(buf.size() * 2);
    }
}

bool consoleIsTerminal(bool standardError)
{
    const int saved = errno; // isatty sets it for a file or a pipe
    const bool terminal = ::isatty(standardError ? STDERR_FILENO : STDOUT_FILENO) == 1;
    errno = saved;
    return terminal;
}

} // namespace platform
