// The look-ups of lookup.h: one helper process per look-up (posix_spawn, so
// that no getaddrinfo runs after a bare fork of this threaded program), its
// answer read through a pipe by one monitor thread that also ends the
// processes past their bound and reaps every one.
//
// Ownership: only the monitor reads, closes and reaps; the others end a
// process by SIGKILL alone (its pid stays valid until the monitor reaps it).
// Everything else is guarded by the registry's mutex.
#include "quorra/platform/lookup.h"

#include "quorra/platform/process.h"
#include "quorra/platform/socket.h"
#include "quorra/platform/thread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>

extern char** environ;

#ifndef KERLON_LOOKUP_BUILT
#define KERLON_LOOKUP_BUILT ""
#endif
#ifndef KERLON_LOOKUP_INSTALLED
#define KERLON_LOOKUP_INSTALLED ""
#endif

namespace platform {

using Clock = std::chrono::steady_clock;

// One look-up process. Guarded by the registry's mutex, but for fd and output,
// which are the monitor's.
struct HostLookUp::Job {
    std::string host;
    uint64_t generation = 0; // the helper's (Registry::generation) it was begun with
    uint64_t sequence = 0; // the order the processes were begun in
    Clock::time_point begunAt {}; // the registry's clock
    pid_t pid = -1; // until reaped
    int fd = -1; // the read end of its standard output, until its end was read
    std::string output;
    int holders = 0; // HostLookUp objects on it
    bool done = false; // its answer is in (or it was ended): no longer under way
    bool found = false;
    in_addr address {};
};

// What is known of one host.
struct HostLookUp::Host {
    std::vector<std::shared_ptr<Job>> underWay; // not done, in the order begun
    std::shared_ptr<Job> kept; // the newest (by sequence) that found it
    Clock::time_point keptAt {}; // when that one ended
    uint64_t answers = 0; // how often kept changed
    bool failedOnce = false; // a look-up of it failed, at failedAt
    Clock::time_point failedAt {};
};

namespace {

// A wait for a look-up asks its stop flag this often, ms.
constexpr int kSliceMs = 50;
// The monitor looks at the bounds at least this often, ms (the test clock
// moves without waking it).
constexpr int kMonitorSliceMs = 200;
constexpr auto kRefreshAfter = std::chrono::seconds(kKeptAnswerS / 2);
constexpr auto kKeptFor = std::chrono::seconds(kKeptAnswerS);
constexpr auto kFreshFor = std::chrono::seconds(kFreshLookUpS);
constexpr auto kRefreshPause = std::chrono::seconds(kRefreshPauseS);
constexpr auto kProcessBound = std::chrono::seconds(kLookUpProcessS);
const char kHelperName[] = "kerlon-lookup";

thread_local const std::atomic<bool>* t_runFlag = nullptr;

using Job = HostLookUp::Job;
using Host = HostLookUp::Host;

// Never destroyed: the monitor may still run while the program's static
// objects are gone.
struct Registry {
    std::mutex mutex;
    std::condition_variable changed; // a look-up ended, or a process was reaped
    std::map<std::string, std::shared_ptr<Host>> hosts;
    std::vector<std::shared_ptr<Job>> processes; // every one not yet reaped
    std::string helper; // empty: lookUpHelperPath()
    std::vector<std::string> helperArgs;
    LookUpClock clock;
    uint64_t generation = 0; // counts setLookUpHelper()
    uint64_t begun = 0;
    bool monitoring = false; // the monitor thread runs
    int wake = -1; // the monitor's eventfd, while it runs
    bool ended = false; // endLookUps() was called
    bool unstartable = false; // the last start of the helper failed (and was reported)
    bool atExit = false;
    Clock::time_point now() const { return clock ? clock() : Clock::now(); }
};

Registry& registry();

// fork() in another thread while the lock is held, or a child that never
// execs: the child forgets the parent's processes (whose pids it must never
// signal) and has its lock free.
void lockForFork()
{
    registry().mutex.lock();
}

void unlockAfterFork()
{
    registry().mutex.unlock();
}

void forgetInChild()
{
    Registry& r = registry();
    for (const auto& job : r.processes)
        if (job->fd >= 0) ::close(job->fd);
    if (r.wake >= 0) ::close(r.wake);
    r.processes.clear();
    r.hosts.clear();
    r.wake = -1;
    r.monitoring = false;
    ++r.generation;
    r.mutex.unlock();
}

Registry& registry()
{
    static Registry* r = [] {
        auto* made = new Registry;
        ::pthread_atfork(lockForFork, unlockAfterFork, forgetInChild);
        return made;
    }();
    return *r;
}

std::vector<std::string> helperCandidates()
{
    std::vector<std::string> paths;
    const std::string self = executablePath();
    const auto slash = self.rfind('/');
    if (slash != std::string::npos) paths.push_back(self.substr(0, slash + 1) + kHelperName);
    for (const char* path : { KERLON_LOOKUP_BUILT, KERLON_LOOKUP_INSTALLED })
        if (*path && std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    return paths;
}

bool executableFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The first of paths that is an executable file, else the first of them.
std::string firstHelper(const std::vector<std::string>& paths)
{
    const auto it = std::find_if(paths.begin(), paths.end(), executableFile);
    return it != paths.end() ? *it : paths.empty() ? std::string(kHelperName) : paths.front();
}

// A descriptor above the standard streams, close-on-exec, in place of fd: a
// program started with them closed hands out 0 to 2 first, and the child's
// own 0 to 2 are set from these.
int aboveStandardStreams(int fd)
{
    if (fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

// The helper started for host, its standard output the write end of a pipe
// whose read end (non-blocking) is *out; standard input and error /dev/null,
// nothing else open, signals as a new program's. 0 or the error. The read
// end is the helper's lifeline: this process alone holds it (close-on-exec,
// closed in a forked child by forgetInChild), and the helper ends once it is
// closed, as it is at this process's end however it ends.
int spawnHelper(const std::string& path, const std::vector<std::string>& args, const std::string& host, pid_t* pid,
    int* out)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
    ends[0] = aboveStandardStreams(ends[0]);
    ends[1] = aboveStandardStreams(ends[1]);
    if (ends[0] < 0 || ends[1] < 0) {
        const int err = errno;
        for (int fd : ends)
            if (fd >= 0) ::close(fd);
        return err;
    }
    std::vector<std::string> words { path };
    words.insert(words.end(), args.begin(), args.end());
    words.push_back(host);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int err = ::posix_spawn(pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    ::close(ends[1]);
    if (err != 0) {
        ::close(ends[0]);
        return err;
    }
    ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    *out = ends[0];
    return 0;
}

// The job's look-up is over (the registry's lock held): found (address), not
// found, or ended by the program. Its host keeps the address when it is the
// newest found.
void finish(Registry& r, const std::shared_ptr<Job>& job, bool found, in_addr address)
{
    if (job->done) return;
    job->done = true;
    job->found = found;
    job->address = address;
    r.changed.notify_all();
    const auto it = job->generation == r.generation ? r.hosts.find(job->host) : r.hosts.end();
    if (it == r.hosts.end()) return;
    Host& known = *it->second;
    known.underWay.erase(std::remove(known.underWay.begin(), known.underWay.end(), job), known.underWay.end());
    // The answer of the process begun last is the one kept: one begun before
    // it that returns later (a name server that answered late) never puts its
    // older answer back.
    if (found && (!known.kept || job->sequence > known.kept->sequence)) {
        known.kept = job;
        known.keptAt = r.now();
        ++known.answers;
    }
    if (!found) {
        known.failedOnce = true;
        known.failedAt = r.now();
    }
    if (known.underWay.empty() && !known.kept) r.hosts.erase(it);
}

// Ends the job's process at once (the monitor reaps it): its look-up failed.
void end(Registry& r, const std::shared_ptr<Job>& job)
{
    if (job->pid > 0) ::kill(job->pid, SIGKILL);
    finish(r, job, false, in_addr {});
}

// The monitor's reading of one process's output: false once it ended (end of
// file or an error), after which the answer is taken from what it wrote.
bool readOutput(Job& job)
{
    char buf[64];
    for (;;) {
        const ssize_t n = ::read(job.fd, buf, sizeof(buf));
        if (n > 0) {
            if (job.output.size() < 64) job.output.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// A dotted address and a line end, as the helper writes its answer.
bool parseAnswer(const std::string& output, in_addr* address)
{
    if (output.size() < 2 || output.back() != '\n') return false;
    return ::inet_pton(AF_INET, output.substr(0, output.size() - 1).c_str(), address) == 1;
}

// Reaps the job's process without waiting (the registry's lock held); true
// once it is gone.
bool reaped(Job& job)
{
    for (;;) {
        const pid_t r = ::waitpid(job.pid, nullptr, WNOHANG);
        if (r == job.pid || (r < 0 && errno == ECHILD)) {
            job.pid = -1;
            return true;
        }
        if (r < 0 && errno == EINTR) continue;
        return false;
    }
}

void monitor()
{
    Registry& r = registry();
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Job>> polled;
    std::unique_lock<std::mutex> lock(r.mutex);
    for (;;) {
        // Ended at their bound, whoever waits for them.
        const auto now = r.now();
        auto next = Clock::duration::max();
        for (const auto& job : r.processes) {
            if (job->done) continue;
            const auto left = job->begunAt + kProcessBound - now;
            if (left <= Clock::duration::zero())
                end(r, job);
            else
                next = std::min(next, left);
        }
        // Those whose output ended are reaped.
        bool reaping = false;
        for (auto it = r.processes.begin(); it != r.processes.end();) {
            Job& job = **it;
            if (job.fd < 0) {
                if (job.pid < 0 || reaped(job)) {
                    it = r.processes.erase(it);
                    r.changed.notify_all();
                    continue;
                }
                reaping = true;
            }
            ++it;
        }
        if (r.processes.empty()) {
            r.monitoring = false;
            ::close(r.wake);
            r.wake = -1;
            return;
        }
        fds.assign(1, pollfd { r.wake, POLLIN, 0 });
        polled.clear();
        for (const auto& job : r.processes) {
            if (job->fd < 0) continue;
            fds.push_back(pollfd { job->fd, POLLIN, 0 });
            polled.push_back(job);
        }
        int timeoutMs = reaping ? 10 : kMonitorSliceMs;
        if (next != Clock::duration::max())
            timeoutMs = static_cast<int>(std::clamp<long long>(
                std::chrono::ceil<std::chrono::milliseconds>(next).count(), 0, timeoutMs));
        lock.unlock();
        const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
        lock.lock();
        if (ready <= 0) continue;
        if (fds[0].revents) {
            uint64_t count;
            const ssize_t ignored = ::read(r.wake, &count, sizeof(count));
            (void)ignored;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            Job& job = *polled[i - 1];
            if (!fds[i].revents || readOutput(job)) continue;
            ::close(job.fd);
            job.fd = -1;
            if (!reaped(job)) ::kill(job.pid, SIGKILL); // it has answered: gone at once, also when it would linger
            in_addr address {};
            const bool found = parseAnswer(job.output, &address);
            finish(r, polled[i - 1], found, address);
        }
    }
}

// The monitor thread running (the registry's lock held); false when it
// cannot be started (a process limit), said as for the helper: once, until
// it starts again.
bool monitoring(Registry& r)
{
    static bool refused = false; // the last start failed and was said
    if (r.monitoring) {
        const uint64_t one = 1;
        const ssize_t ignored = ::write(r.wake, &one, sizeof(one));
        (void)ignored;
        return true;
    }
    int err = 0;
    r.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (r.wake < 0) {
        err = errno;
    } else if ((err = startDetachedThread(monitor)) != 0) {
        ::close(r.wake);
        r.wake = -1;
    }
    if (err != 0) {
        if (!refused)
            std::cerr << "HostLookUp: the thread that reads the look-up helpers' answers cannot be started ("
                      << std::strerror(err) << "): host names are not looked up" << std::endl;
        refused = true;
        return false;
    }
    refused = false;
    r.monitoring = true;
    return true;
}

// A new process for host started (the registry's lock held), or a failed
// job when it cannot be.
std::shared_ptr<Job> begin(Registry& r, Host* known, const std::string& host)
{
    auto job = std::make_shared<Job>();
    job->host = host;
    job->generation = r.generation;
    job->sequence = ++r.begun;
    job->begunAt = r.now();
    job->done = true; // until it runs
    if (r.ended) return job;
    if (!r.atExit) {
        r.atExit = true;
        std::atexit(endLookUps);
    }
    std::vector<std::string> looked;
    std::string path = r.helper;
    if (path.empty()) {
        looked = helperCandidates();
        path = firstHelper(looked);
    }
    const int err = spawnHelper(path, r.helperArgs, host, &job->pid, &job->fd);
    if (err != 0) {
        if (!r.unstartable) {
            std::string where;
            for (const std::string& p : looked)
                where += (where.empty() ? "; looked for " : ", ") + p;
            std::cerr << "HostLookUp: the look-up helper " << path << " cannot be started (" << std::strerror(err)
                      << where << "): host names are not looked up" << std::endl;
        }
        r.unstartable = true;
        return job;
    }
    r.unstartable = false;
    if (!monitoring(r)) {
        ::kill(job->pid, SIGKILL);
        while (::waitpid(job->pid, nullptr, 0) < 0 && errno == EINTR) { }
        ::close(job->fd);
        return job;
    }
    job->done = false;
    r.processes.push_back(job);
    if (known) known->underWay.push_back(job);
    return job;
}

int runningOf(const std::vector<std::shared_ptr<Job>>& jobs)
{
    return static_cast<int>(std::count_if(jobs.begin(), jobs.end(), [](const auto& j) { return !j->done; }));
}

// Whether job is the oldest look-up under way of its host (the registry's
// lock held): the one a slow name server answers first. A job of an earlier
// helper belongs to no host any more.
bool oldestOfItsHost(const Registry& r, const std::shared_ptr<Job>& job)
{
    if (job->generation != r.generation) return false;
    const auto it = r.hosts.find(job->host);
    return it != r.hosts.end() && !it->second->underWay.empty() && it->second->underWay.front() == job;
}

// Room for one more process of known's host (the registry's lock held): the
// host's second oldest or, past the bound in all, the oldest process that is
// not the oldest of its host is ended when nobody waits for it. Every host's
// oldest runs on to its bound. False when none can be ended.
bool makeRoom(Registry& r, Host& known)
{
    const auto idle = [](const std::shared_ptr<Job>& j) { return !j->done && j->holders == 0; };
    if (runningOf(known.underWay) >= kMaxLookUpsPerHost) {
        const auto it = known.underWay.size() > 1
            ? std::find_if(known.underWay.begin() + 1, known.underWay.end(), idle)
            : known.underWay.end();
        if (it == known.underWay.end()) return false;
        end(r, *it);
    }
    if (runningOf(r.processes) >= kMaxLookUps) {
        const auto it = std::find_if(r.processes.begin(), r.processes.end(),
            [&](const std::shared_ptr<Job>& j) { return idle(j) && !oldestOfItsHost(r, j); });
        if (it == r.processes.end()) return false;
        end(r, *it);
    }
    return true;
}

// The local host's own name, in any case.
bool isLocalHost(const std::string& host)
{
    static const char kName[] = "localhost";
    if (host.size() != sizeof(kName) - 1) return false;
    for (size_t i = 0; i < host.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(host[i])) != kName[i]) return false;
    return true;
}

} // namespace

std::string lookUpHelperPath()
{
    return firstHelper(helperCandidates());
}

void setLookUpHelper(const std::string& path, const std::vector<std::string>& args)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.helper = path;
    r.helperArgs = path.empty() ? std::vector<std::string>() : args;
    r.unstartable = false;
    ++r.generation;
    r.hosts.clear();
}

void setLookUpClock(LookUpClock now)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.clock = std::move(now);
}

std::chrono::steady_clock::time_point lookUpNow()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.now();
}

int lookUpProcesses()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return static_cast<int>(r.processes.size());
}

void endLookUps()
{
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    r.ended = true;
    for (const auto& job : r.processes)
        end(r, job);
    // Killed, they are reaped at once.
    r.changed.wait_for(lock, std::chrono::seconds(1), [&] { return r.processes.empty(); });
}

void setThreadRunFlag(const std::atomic<bool>* running)
{
    t_runFlag = running;
}

bool threadRunFlagCleared()
{
    return t_runFlag && !t_runFlag->load();
}

HostLookUp::HostLookUp(const std::string& host)
    : m_host(host)
{
    // Neither a dotted address nor the local host needs a process.
    if (host.empty() || isLocalHost(host)) {
        m_address.s_addr = htonl(INADDR_LOOPBACK);
        m_immediate = State::Found;
        return;
    }
    if (::inet_pton(AF_INET, host.c_str(), &m_address) == 1) {
        m_immediate = State::Found;
        return;
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto& slot = r.hosts[host];
    if (!slot) slot = std::make_shared<Host>();
    const std::shared_ptr<Host> known = slot;
    const auto now = r.now();
    if (known->kept && now - known->keptAt < kKeptFor) {
        // Half a minute on, one look-up runs behind it (no sooner than the
        // pause after one that failed), however often it is asked for.
        const bool pausing = known->failedOnce && now - known->failedAt < kRefreshPause;
        if (now - known->keptAt >= kRefreshAfter && !pausing && known->underWay.empty() && makeRoom(r, *known))
            begin(r, known.get(), host);
        m_address = known->kept->address;
        m_immediate = State::Found;
        return;
    }
    known->kept.reset();
    std::shared_ptr<Job> job;
    if (!known->underWay.empty() && now - known->underWay.back()->begunAt < kFreshFor)
        job = known->underWay.back();
    else if (makeRoom(r, *known))
        job = begin(r, known.get(), host);
    else if (!known->underWay.empty())
        job = known->underWay.back(); // every one waited for: the newest
    if (!job || (job->done && !job->found)) {
        m_immediate = State::Failed;
        if (known->underWay.empty() && !known->kept) r.hosts.erase(host);
        return;
    }
    ++job->holders;
    m_job = job;
    m_known = known;
    m_begunAfter = known->answers;
}

HostLookUp::~HostLookUp()
{
    if (!m_job) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    --m_job->holders;
}

HostLookUp::State HostLookUp::state(in_addr* address) const
{
    return wait(0, {}, address);
}

HostLookUp::State HostLookUp::wait(int waitMs, const std::function<bool()>& stop, in_addr* address) const
{
    if (!m_job) {
        if (address && m_immediate == State::Found) *address = m_address;
        return m_immediate;
    }
    const bool bounded = waitMs >= 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, waitMs));
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    for (;;) {
        // Its own answer, else one of its host's that came since it began
        // (an older process answered late).
        const Job* answered = m_job->found ? m_job.get()
            : m_known->answers > m_begunAfter && m_known->kept ? m_known->kept.get()
                                                                : nullptr;
        if (answered) {
            if (address) *address = answered->address;
            return State::Found;
        }
        if (m_job->done) return State::Failed;
        const auto now = Clock::now();
        if (bounded && now >= deadline) return State::UnderWay;
        if (stop) {
            lock.unlock();
            const bool stopped = stop();
            lock.lock();
            if (stopped) return State::UnderWay;
        }
        auto slice = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(kSliceMs));
        if (bounded) slice = std::min(slice, deadline - now);
        r.changed.wait_for(lock, slice);
    }
}

HostLookUp::State lookUpWithin(
    const std::string& host, int waitMs, const std::function<bool()>& stop, in_addr* address)
{
    return HostLookUp(host).wait(waitMs, stop, address);
}

bool resolveIPv4(const std::string& host, in_addr* address)
{
    return HostLookUp(host).wait(-1, threadRunFlagCleared, address) == HostLookUp::State::Found;
}

} // namespace platform
