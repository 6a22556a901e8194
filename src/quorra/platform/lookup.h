// Name look-ups that never hold their caller longer than it chooses.
//
// A host name is looked up by the system's own resolver: getaddrinfo for
// IPv4, as the C library and the host's NSS modules answer it (the hosts file,
// the name servers of resolv.conf with its search list and options, mDNS,
// systemd-resolved, ...), the first address it gives. Each look-up runs in a
// process of its own, the helper program kerlon-lookup (lookUpHelperPath()),
// so that a resolver call that never returns holds no thread and can be ended
// at any moment: one thread of the library (started while look-ups are under
// way, gone once none is) reads the helpers' answers, ends those past their
// bound and reaps them all.
//
// A caller looks at a look-up without waiting, or waits for it in slices up
// to a bound of its choice and no longer than its stop flag stays clear. A
// caller that gives up leaves the process to go on: its answer is kept.
//
// Bounds. A look-up process is ended (SIGKILL, then reaped) once it has run
// kLookUpProcessS, whoever waits for it, and at the end of the program (exit()).
// It also ends by itself: at kLookUpProcessS, and at once when the program is
// gone however it ended (a signal, an abort, a crash, SIGKILL), since the
// read end of its answer's pipe, which the program alone holds (close-on-exec,
// closed in a forked child), is then closed; and its address space is bounded
// to kLookUpMemoryMB. A host has at most kMaxLookUpsPerHost processes under way
// and the program kMaxLookUps: a look-up that needs one more ends one nobody
// waits for that is not the oldest of its host (the oldest, the one a slow
// name server answers first, runs on to its bound): of its own host the second
// oldest, else, past the bound in all, the oldest such of any host; when there
// is none, it waits on the newest of its host, or, with none of its host,
// fails.
//
// A look-up of a host without a kept address waits on the newest look-up of
// that host under way while that one is younger than kFreshLookUpS; later ones
// start a new process beside it, which reads the hosts file, resolv.conf and
// the rest afresh: so a name written into /etc/hosts, or one a name server
// knows again, is had by the next attempt of a device, whatever earlier
// look-ups of it are stuck (devices make their attempts more than
// kFreshLookUpS apart). A waiter has its own process's answer, or the
// address its host keeps when one was found after it began: a late answer of
// an older process serves it too.
//
// An address found is kept for kKeptAnswerS after its look-up ended, also when
// every caller had stopped waiting for it: a name server slower than a
// caller's bound answers that caller's next attempt, which gets the kept
// address at once. A look-up of a host whose kept address is half a minute old
// or older gets it all the same and, unless a look-up of the host is under
// way, starts one in the background whose answer, once found, replaces it: a
// host looked up at least every half minute (a UDP output port, the Internet
// probe) has an address at once for as long as the name is answered within the
// half minute, reads the resolver's files no more than about twice a minute,
// and follows a name that moves within about half a minute of its next
// look-up. A background look-up that failed is followed by the next no sooner
// than kRefreshPauseS later (the kept address is had meanwhile). The answer
// kept is that of the process begun last among those that found the host: an
// older one that returns later never puts its older address back. A failed
// look-up is not kept.
//
// A dotted address, the empty host and "localhost" (the local host) need no
// process and are had at once.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// How long an address found is kept after its look-up ended, s.
constexpr int kKeptAnswerS = 60;
// How old the newest look-up of a host under way may be for a look-up with
// no kept address to wait on it rather than start a new process, s.
constexpr int kFreshLookUpS = 5;
// How long after a failed look-up of a host whose address is kept the next
// background look-up of it begins at the earliest, s.
constexpr int kRefreshPauseS = 5;
// How long a look-up process runs at most, s.
constexpr int kLookUpProcessS = 120;
// The address space of a look-up process at most, MB.
constexpr int kLookUpMemoryMB = 256;
// The most look-up processes under way at once for one host, and in all.
constexpr int kMaxLookUpsPerHost = 3;
constexpr int kMaxLookUps = 16;

// The helper the look-ups run: kerlon-lookup beside the running program
// (/proc/self/exe), else the one of the build folder the library was built in,
// else the one of the install prefix it was configured with; the first of
// these paths when none is there.
std::string lookUpHelperPath();
// The program the look-ups begun from now on run, with args before the host's
// name (tests: a helper of their own); an empty path restores kerlon-lookup.
// The kept addresses are forgotten, and look-ups under way are neither joined
// nor kept any more (they end by their bound).
void setLookUpHelper(const std::string& path, const std::vector<std::string>& args = {});
// The clock of the kept addresses and the bounds; an empty function restores
// the steady clock. Tests move it on.
using LookUpClock = std::function<std::chrono::steady_clock::time_point()>;
void setLookUpClock(LookUpClock now);
// That clock's time now.
std::chrono::steady_clock::time_point lookUpNow();
// The look-up processes under way now (not yet reaped).
int lookUpProcesses();
// Ends every look-up process and waits until they are reaped (at most about
// a second); look-ups begun afterwards fail. Called at exit().
void endLookUps();

// The run flag of the calling thread: its waits for a peer (look-ups here,
// the streams' connects) look at it and end once it is cleared, so that a
// signal (the main thread's run flag) or the stop of a reader thread ends them
// at once. Null (every thread's default): none. It must outlive the thread's
// waits.
void setThreadRunFlag(const std::atomic<bool>* running);
// The calling thread's run flag is set and has been cleared.
bool threadRunFlagCleared();

// One look-up of a host's IPv4 address.
class HostLookUp {
public:
    enum class State { Found, Failed, UnderWay };

    // Has the kept address of host, or waits on a look-up of it under way
    // (the newest, while younger than kFreshLookUpS), or starts one. A helper
    // that cannot be started is a failed look-up.
    explicit HostLookUp(const std::string& host);
    ~HostLookUp();
    HostLookUp(const HostLookUp&) = delete;
    HostLookUp& operator=(const HostLookUp&) = delete;

    const std::string& host() const { return m_host; }
    // Where the look-up stands, without waiting; address is written once Found.
    State state(in_addr* address = nullptr) const;
    // Waits at most waitMs (negative: until the look-up ends) for the end of
    // the look-up, and no longer than stop() (when given, asked every 50 ms)
    // stays false: UnderWay when the wait ended first.
    State wait(int waitMs, const std::function<bool()>& stop, in_addr* address = nullptr) const;

    struct Job;
    struct Host;

private:
    std::string m_host;
    std::shared_ptr<Job> m_job; // null: had at once (m_immediate)
    std::shared_ptr<Host> m_known; // the host's state, while m_job is set
    uint64_t m_begunAfter = 0; // the host's answers before this look-up began
    State m_immediate = State::Failed;
    in_addr m_address {};
};

// Looks host up, waiting at most waitMs and no longer than stop() stays false
// (HostLookUp::wait).
HostLookUp::State lookUpWithin(
    const std::string& host, int waitMs, const std::function<bool()>& stop, in_addr* address);

} // namespace platform
