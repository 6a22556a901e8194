// Name look-ups that never hold their caller longer than it chooses.
//
// The system resolver (getaddrinfo) waits as long as the name servers let it:
// one that never answers holds the call for the resolver's own time-outs (about
// 10 s with glibc's defaults), and nothing ends it sooner. Each look-up of a
// name therefore runs on a worker thread of its own, which owns the look-up's
// state; the caller looks at it without waiting, or waits for it in slices up
// to a bound of its choice and no longer than its stop flag stays clear. A
// caller that gives up leaves the worker to finish on its own. A look-up of a
// host whose earlier look-up is still under way waits on that one instead of
// starting another, so a name server that never answers costs one worker per
// host name, not one per attempt. Nothing is kept once a look-up has ended:
// the next one asks the resolver again.
//
// A dotted address (and the empty host, the local host) needs no name server
// and is had at once, without a worker.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// The resolver call made on the worker: true with the first IPv4 address of
// host. The system's is resolveIPv4 (socket.h).
using Resolver = std::function<bool(const std::string& host, in_addr* address)>;
// Replaces the resolver of the look-ups begun from now on (tests: one that
// blocks until released); an empty function restores the system's.
void setResolver(Resolver resolver);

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

    // Begins the look-up of host (or joins one of the same host still under
    // way). A worker that cannot be started is a failed look-up.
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
