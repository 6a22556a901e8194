// Name look-ups that never hold their caller longer than it chooses.
//
// The system resolver (resolveIPv4, socket.h) ends every call within a bound
// (resolveBoundMs, resolver.h) whatever the name servers do, but that is
// longer than most callers may wait. Each look-up of a name therefore runs on a worker thread
// of its own, which owns the look-up's state; the caller looks at it without
// waiting, or waits for it in slices up to a bound of its choice and no longer
// than its stop flag stays clear. A caller that gives up leaves the worker to
// finish on its own. A look-up of a host whose earlier look-up is still under
// way waits on that one instead of starting another, so a name server that
// never answers costs one worker per host name, not one per attempt; but only
// while that one is younger than half a minute (kJoinedLookUpS): after that
// the next look-up begins a new one beside it (a resolver of a test's own
// whose calls never end). A host has at most kMaxCallsPerHost resolver calls
// under way at once: past that, look-ups wait on the newest. A look-up that
// reads a resolver setup (resolv.conf, nsswitch.conf) other than the one the
// newest call began with begins one call more, under the new setup, which the
// look-ups after it join in turn: so a host has at most kMaxCallsPerHost
// calls (each a worker thread) under way plus one per change of the setup,
// and never more than kMaxCallsPerHostWithChanges.
//
// Each look-up not answered by a kept address under half a minute old reads
// the setup and asks the sources that come before the name servers in it
// (the hosts file, "myhostname"; localSourcesIPv4) at its start, before it
// joins or begins a resolver call: a name written into the hosts file is had
// at once, whatever calls of it are under way.
//
// An address found is kept for a minute (kKeptAnswerS) after its look-up
// ended, also when every caller had stopped waiting for it: a name server
// slower than a caller's bound answers that caller's next attempt, which gets
// the kept address at once. A look-up of a host whose kept address is half a
// minute old or older (and not in the local sources) gets it all the same
// and starts a new look-up in the background, whose answer, once found, replaces it: a host looked up at least
// every half minute (the Internet probe, a UDP output port) has an address at
// once for as long as the name server answers within the half minute, and
// follows a name that moves within about half a minute of its next look-up.
// A background look-up that failed is followed by the next no sooner than
// kRefreshPauseS later (the kept address is had meanwhile).
// The answer kept is that of the call begun last among those that found the
// host: a call begun earlier that returns later never puts its older address
// back. A failed look-up is not kept: the next look-up asks the resolver
// again, so that a name that comes back is seen at once, or, while an earlier
// look-up of it is still under way (a name server that does not answer), when
// that one ends (a name written into the hosts file: at once, above).
//
// A dotted address, the empty host and "localhost" (the local host) need no
// name server and are had at once, without a worker.
#pragma once

#include "quorra/platform/resolver.h"

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// The resolver call made on the worker: true with the first IPv4 address of
// host. The system's is resolveIPv4With (resolver.h), with the setup the
// look-up read at its start.
using Resolver = std::function<bool(const std::string& host, in_addr* address)>;
// Replaces the resolver of the look-ups begun from now on (tests: one that
// blocks until released); an empty function restores the system's. The kept
// addresses are forgotten, and look-ups still under way are neither joined
// nor kept any more.
void setResolver(Resolver resolver);

// How long an address found is kept after its look-up ended, s.
constexpr int kKeptAnswerS = 60;
// How long a look-up under way is waited on by the look-ups of its host begun
// after it, s; later ones begin a new one beside it.
constexpr int kJoinedLookUpS = 30;
// How long after a failed look-up of a host whose address is kept the next
// background look-up of it begins at the earliest, s.
constexpr int kRefreshPauseS = 5;
// The most resolver calls of one host under way at once while the resolver
// setup stays the same.
constexpr int kMaxCallsPerHost = 4;
// The most under way at once, with those begun for a changed setup.
constexpr int kMaxCallsPerHostWithChanges = 8;
// Reads the resolver setup that the look-ups begun from now on use, for the
// sources asked at their start and the system resolver's calls they begin
// (tests: a hosts file and settings of their own); an empty function restores
// the system's (systemResolverSetup).
using ResolverSetupReader = std::function<ResolverSetup()>;
void setResolverSetupReader(ResolverSetupReader read);
// The clock of the kept addresses; an empty function restores the steady
// clock. Tests move it on.
using LookUpClock = std::function<std::chrono::steady_clock::time_point()>;
void setLookUpClock(LookUpClock now);
// That clock's time now.
std::chrono::steady_clock::time_point lookUpNow();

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

    // Has the kept address of an earlier look-up of host or its address from
    // the local sources, joins one of the same host still under way (younger
    // than kJoinedLookUpS, or the newest once kMaxCallsPerHost are, both of
    // the same setup), or begins the look-up. A worker that cannot be started
    // is a failed look-up.
    explicit HostLookUp(const std::string& host);
    ~HostLookUp();
    HostLookUp(const HostLookUp&) = delete;
    HostLookUp& operator=(const HostLookUp&) = delete;

    const std::string& host() const { return m_host; }
    // Where the look-up stands, without waiting; address is written once Found.
    State state(in_addr* address = nullptr) const;
    // Waits at most waitMs for the end of the look-up, and no longer than
    // stop() (when given, asked every 50 ms) stays false: UnderWay when the
    // wait ended first.
    State wait(int waitMs, const std::function<bool()>& stop, in_addr* address = nullptr) const;

    struct Job;

private:
    std::string m_host;
    std::shared_ptr<Job> m_job; // null: had at once (m_immediate)
    State m_immediate = State::Failed;
    in_addr m_address {};
};

// Looks host up, waiting at most waitMs and no longer than stop() stays false
// (HostLookUp::wait).
HostLookUp::State lookUpWithin(
    const std::string& host, int waitMs, const std::function<bool()>& stop, in_addr* address);

} // namespace platform
