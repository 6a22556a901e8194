// A child process run as a user of its own under a process limit: the way a
// test meets a system that makes no more threads or processes. RLIMIT_NPROC
// counts every thread and process of the user, and binds no root process, so
// the child takes a user id that no account and no process has, after
// setting the limit. What that user runs and reads is copied into a folder it
// can enter (OwnUserFolder): the checkout and its build may lie below a folder
// closed to others.
#pragma once

#include "support/tempdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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

// Runs body in a forked child as the user uid (unusedUserId()) with
// RLIMIT_NPROC soft and hard; the child ends with body's result (_exit: no
// exit handler of the test runs there). Exit status 120: the child could not
// become that user.
inline OwnUserRun runAsOwnUser(uid_t uid, rlim_t soft, rlim_t hard, const std::function<int()>& body)
{
    OwnUserRun run;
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

// A fresh folder of mode 755 under /tmp, owned by the user uid, with copies of
// what a process of that user runs and reads (the user's own, programs kept
// runnable) and folders it writes in. Where the folder cannot be made or the
// user cannot reach a copy (/tmp itself closed to others), unreachable() says
// why: the one reason the test skips for.
class OwnUserFolder {
public:
    OwnUserFolder(uid_t uid, const std::string& prefix)
        : m_uid(uid)
    {
        try {
            m_dir = std::make_unique<TempDir>(prefix);
        } catch (const std::exception& e) {
            m_error = e.what();
            return;
        }
        own(m_dir->path(), true);
    }

    // The folder's path (empty when it could not be made).
    std::string path() const { return m_dir ? m_dir->path() : std::string(); }
    // A copy of the file or folder (with everything in it) at from, as name in
    // this folder; its path.
    std::string add(const std::string& from, const std::string& name)
    {
        const std::string to = path() + "/" + name;
        if (!m_error.empty()) return to;
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::copy(from, to, fs::copy_options::recursive, ec);
        if (ec) {
            m_error = "cannot copy " + from + " to " + to + ": " + ec.message();
            return to;
        }
        own(to, fs::is_directory(to, ec));
        if (fs::is_directory(to, ec))
            for (const auto& e : fs::recursive_directory_iterator(to, ec))
                own(e.path().string(), e.is_directory(ec));
        return to;
    }
    // An empty folder of the user's, as name in this folder; its path.
    std::string folder(const std::string& name)
    {
        const std::string to = path() + "/" + name;
        if (!m_error.empty()) return to;
        if (::mkdir(to.c_str(), 0755) != 0)
            m_error = "cannot make " + to + ": " + std::strerror(errno);
        else
            own(to, true);
        return to;
    }

    // Empty when everything above could be made and the user reaches all of
    // it (asked as that user); else why not.
    std::string unreachable() const
    {
        if (!m_error.empty()) return m_error;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return std::string("pipe2: ") + std::strerror(errno);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The index of the first copy out of reach and its error.
            int failed[2] = { -1, 0 };
            if (!becomeUser(m_uid))
                failed[1] = errno;
            else
                for (size_t i = 0; i < m_entries.size() && failed[0] < 0; ++i)
                    if (::access(m_entries[i].path.c_str(), m_entries[i].mode) != 0) {
                        failed[0] = static_cast<int>(i);
                        failed[1] = errno;
                    }
            const ssize_t ignored = ::write(ends[1], failed, sizeof(failed));
            (void)ignored;
            ::_exit(0);
        }
        ::close(ends[1]);
        int failed[2] = { -1, 0 };
        const bool heard = pid > 0 && ::read(ends[0], failed, sizeof(failed)) == sizeof(failed);
        ::close(ends[0]);
        if (pid > 0)
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
        if (!heard) return "no child could ask as a user of its own";
        if (failed[0] < 0 && failed[1] != 0)
            return std::string("a child cannot become a user of its own: ") + std::strerror(failed[1]);
        if (failed[0] >= 0)
            return "a user of its own cannot reach " + m_entries[static_cast<size_t>(failed[0])].path + " ("
                + std::strerror(failed[1]) + ")";
        return {};
    }

private:
    struct Entry {
        std::string path;
        int mode; // what the user must be able to do (access())
    };

    // path the user's, mode 755 (a folder, a program) or 644, noted to be
    // asked for by unreachable().
    void own(const std::string& path, bool isFolder)
    {
        if (!m_error.empty()) return;
        struct stat st {};
        const bool found = ::stat(path.c_str(), &st) == 0;
        const bool runnable = isFolder || (st.st_mode & S_IXUSR);
        if (!found || ::chown(path.c_str(), m_uid, m_uid) != 0
            || ::chmod(path.c_str(), runnable ? 0755 : 0644) != 0) {
            m_error = "cannot give " + path + " to a user of its own: " + std::strerror(errno);
            return;
        }
        m_entries.push_back({ path, isFolder ? R_OK | W_OK | X_OK : runnable ? R_OK | X_OK : R_OK });
    }

    uid_t m_uid;
    std::unique_ptr<TempDir> m_dir;
    std::string m_error;
    std::vector<Entry> m_entries;
};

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
