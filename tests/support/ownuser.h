// A child process run as a user of its own under a process limit: the way a
// test meets a system that makes no more threads or processes. RLIMIT_NPROC
// counts every thread and process of the user, and binds no root process, so
// the child takes a user id that no account and no process has, after
// setting the limit.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace kerlon::test {

// Whether a process of the system runs as uid (real, effective or saved).
inline bool userHasProcesses(uid_t uid)
{
    DIR* proc = ::opendir("/proc");
    if (!proc) return true;
    bool found = false;
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream status(std::string("/proc/") + e->d_name + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Uid:", 0) != 0) continue;
            size_t at = 4;
            for (int i = 0; i < 3 && !found; ++i) {
                char* end = nullptr;
                const unsigned long v = std::strtoul(line.c_str() + at, &end, 10);
                at = static_cast<size_t>(end - line.c_str());
                found = v == uid;
            }
            break;
        }
        if (found) break;
    }
    ::closedir(proc);
    return found;
}

// A user id of no account and no process, one per test process (from its
// process id), so that runs side by side do not share one.
inline uid_t unusedUserId()
{
    for (uid_t uid = 200000 + static_cast<uid_t>(::getpid()) % 100000 * 8;; ++uid)
        if (!::getpwuid(uid) && !::getgrgid(uid) && !userHasProcesses(uid)) return uid;
}

// In a forked child: that user and group alone. False when a step failed
// (not root).
inline bool becomeUser(uid_t uid)
{
    return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

// In a forked child, before anything else: RLIMIT_NPROC soft and hard (no
// more than the hard limit it has), then becomeUser(uid).
inline bool becomeOwnUser(uid_t uid, rlim_t soft, rlim_t hard)
{
    const rlimit limit { soft, hard };
    return ::setrlimit(RLIMIT_NPROC, &limit) == 0 && becomeUser(uid);
}

// What a child run by runAsOwnUser did.
struct OwnUserRun {
    int status = -1; // exit status, 128 + the signal that ended it, -1: not run
    std::string err; // its standard error
};

// Runs body in a forked child as a user of its own (unusedUserId) with
// RLIMIT_NPROC soft and hard; the child ends with body's result (_exit: no
// exit handler of the test runs there). Exit status 120: the child could not
// become that user.
inline OwnUserRun runAsOwnUser(rlim_t soft, rlim_t hard, const std::function<int()>& body)
{
    OwnUserRun run;
    const uid_t uid = unusedUserId();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return run;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(ends[1], STDERR_FILENO);
        if (!becomeOwnUser(uid, soft, hard)) ::_exit(120);
        ::_exit(body());
    }
    ::close(ends[1]);
    if (pid < 0) {
        ::close(ends[0]);
        return run;
    }
    char buf[4096];
    for (ssize_t n; (n = ::read(ends[0], buf, sizeof(buf))) != 0;)
        if (n > 0)
            run.err.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// Processes of a user that do nothing but count against its RLIMIT_NPROC
// until ended: a limit that eases when they end, as when other programs of
// the user end (a process of the test cannot raise another user's limit).
class UserProcesses {
public:
    UserProcesses(uid_t uid, int count)
    {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                if (!becomeUser(uid)) ::_exit(120);
                for (;;)
                    ::pause();
            }
            if (pid > 0) m_pids.push_back(pid);
        }
    }
    ~UserProcesses() { end(); }
    UserProcesses(const UserProcesses&) = delete;
    UserProcesses& operator=(const UserProcesses&) = delete;

    // Whether all of them were started and run as the user.
    bool good(uid_t uid) const
    {
        for (const pid_t pid : m_pids) {
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            bool ok = false;
            for (std::string line; std::getline(status, line);)
                if (line.rfind("Uid:", 0) == 0) ok = std::strtoul(line.c_str() + 4, nullptr, 10) == uid;
            if (!ok) return false;
        }
        return !m_pids.empty();
    }
    // Ends and reaps them all: the user's count is down by as many.
    void end()
    {
        for (const pid_t pid : m_pids)
            ::kill(pid, SIGKILL);
        for (const pid_t pid : m_pids)
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
        m_pids.clear();
    }

private:
    std::vector<pid_t> m_pids;
};

} // namespace kerlon::test
