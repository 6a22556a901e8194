#include "quorra/platform/lookup.h"

#include "quorra/platform/socket.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {

using Clock = std::chrono::steady_clock;

// The state a look-up's worker shares with those who wait for it.
struct HostLookUp::Job {
    Job(std::string name, ResolverSetup read, uint64_t begunIn, uint64_t number, Clock::time_point at)
        : host(std::move(name))
        , setup(std::move(read))
        , generation(begunIn)
        , sequence(number)
        , begunAt(at)
    {
    }
    const std::string host;
    const ResolverSetup setup; // read at the start of the look-up that began it
    const uint64_t generation; // the resolver's (Registry::generation) it was begun with
    const uint64_t sequence; // the order the look-ups were begun in (Registry::begun)
    const Clock::time_point begunAt; // the registry's clock
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false; // guarded by mutex, as the three below
    bool found = false;
    in_addr address {};
    Clock::time_point endedAt {}; // written before done, under the registry's lock too
};

namespace {

// A wait for a look-up asks its stop flag this often, ms.
constexpr int kSliceMs = 50;
// A kept address this old is looked up again in the background.
constexpr auto kRefreshAfter = std::chrono::seconds(kKeptAnswerS / 2);
constexpr auto kKeptFor = std::chrono::seconds(kKeptAnswerS);
constexpr auto kJoinedFor = std::chrono::seconds(kJoinedLookUpS);
constexpr auto kRefreshPause = std::chrono::seconds(kRefreshPauseS);

thread_local const std::atomic<bool>* t_runFlag = nullptr;

// What is known of one host: the newest look-up under way (not done), the
// newest one that found it (done), and how many of its resolver calls have not
// returned yet (the newest and those begun before it that are stuck).
struct Host {
    std::shared_ptr<HostLookUp::Job> underWay;
    std::shared_ptr<HostLookUp::Job> kept;
    int running = 0;
    uint64_t answered = 0; // the sequence of the newest call that found it, also once its answer lapsed
    bool failedOnce = false; // a call of it has failed, at failedAt
    Clock::time_point failedAt {};
};

// The hosts, the resolver and the clock. Never destroyed: a worker may still
// end after the program's static objects are gone. Lock order: the registry's
// mutex before a job's.
struct Registry {
    std::mutex mutex;
    std::map<std::string, Host> hosts;
    Resolver resolver;
    ResolverSetupReader setupReader;
    LookUpClock clock;
    uint64_t generation = 0; // counts setResolver()
    uint64_t begun = 0; // counts the look-ups begun
    Clock::time_point now() const { return clock ? clock() : Clock::now(); }
};

Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

// The setup of the look-ups now, read without the registry's lock.
ResolverSetup readSetup()
{
    Registry& r = registry();
    ResolverSetupReader read;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        read = r.setupReader;
    }
    return read ? read() : systemResolverSetup();
}

// The worker: one resolver call; then the job is done, no longer under way,
// and kept when it found the host.
void work(const std::shared_ptr<HostLookUp::Job>& job, const Resolver& resolve)
{
    in_addr address {};
    const bool found = resolve(job->host, &address);
    Registry& r = registry();
    {
        // Done and no longer under way in one step: a look-up begun meanwhile
        // either joins it before its end or finds it kept (or nothing).
        std::lock_guard<std::mutex> lock(r.mutex);
        {
            std::lock_guard<std::mutex> jobLock(job->mutex);
            job->done = true;
            job->found = found;
            job->address = address;
            job->endedAt = r.now();
        }
        // A worker of an earlier resolver no longer counts: setResolver()
        // forgot its host.
        const auto it = job->generation == r.generation ? r.hosts.find(job->host) : r.hosts.end();
        if (it != r.hosts.end()) {
            Host& known = it->second;
            --known.running;
            if (known.underWay == job) known.underWay.reset();
            // The answer of the call begun last is the one kept: a call begun
            // before it that returns later (a name server that answered late)
            // never puts its older answer back; one that returns before it
            // does, until the newer one's answer comes.
            if (found && job->sequence > known.answered) {
                known.answered = job->sequence;
                known.kept = job;
            }
            if (!found) {
                known.failedOnce = true;
                known.failedAt = job->endedAt;
            }
            if (!known.underWay && !known.kept && known.running == 0) r.hosts.erase(it);
        }
    }
    job->ended.notify_all();
}

// A new look-up of host under way, its worker started (the registry's lock
// held). A worker that cannot be started: a failed look-up, not under way.
std::shared_ptr<HostLookUp::Job> begin(Registry& r, Host& known, const std::string& host, const ResolverSetup& setup)
{
    auto job = std::make_shared<HostLookUp::Job>(host, setup, r.generation, ++r.begun, r.now());
    const Resolver resolve = r.resolver
        ? r.resolver
        : Resolver([job](const std::string& name, in_addr* address) {
              return resolveIPv4With(name, address, job->setup);
          });
    try {
        std::thread([job, resolve] { work(job, resolve); }).detach();
    } catch (const std::system_error&) {
        job->done = true; // no worker: a failed look-up
        return job;
    }
    known.underWay = job;
    ++known.running;
    return job;
}

// The look-up under way that a new look-up of host, which read setup, waits
// on instead of beginning its own: the newest, while it is younger than
// kJoinedFor, or once the host has kMaxCallsPerHost calls that have not
// returned; a newest of another setup only once the host has
// kMaxCallsPerHostWithChanges. Null when a new one is to begin.
std::shared_ptr<HostLookUp::Job> joinable(const Registry& r, const Host& known, const ResolverSetup& setup)
{
    if (!known.underWay) return nullptr;
    if (!(known.underWay->setup == setup))
        return known.running >= kMaxCallsPerHostWithChanges ? known.underWay : nullptr;
    if (r.now() - known.underWay->begunAt < kJoinedFor || known.running >= kMaxCallsPerHost)
        return known.underWay;
    return nullptr;
}

// The kept look-up of host while it is younger than half a minute (no new
// one begun behind it), else null.
std::shared_ptr<HostLookUp::Job> freshlyKept(const std::string& host)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.hosts.find(host);
    if (it == r.hosts.end() || !it->second.kept) return nullptr;
    return r.now() - it->second.kept->endedAt < kRefreshAfter ? it->second.kept : nullptr;
}

// The kept look-up of host while it is fresh (a new one begun behind it once
// it is half a minute old), else the one under way it may join, else a new
// one; setup is the one the look-up read.
std::shared_ptr<HostLookUp::Job> jobFor(const std::string& host, const ResolverSetup& setup)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    Host& known = r.hosts[host];
    if (known.kept) {
        const auto age = r.now() - known.kept->endedAt;
        if (age < kKeptFor) {
            // A look-up behind it that failed (a name the name server no
            // longer knows) is followed by the next no sooner than
            // kRefreshPauseS later, however often the address is asked for.
            const bool pausing = known.failedOnce && r.now() - known.failedAt < kRefreshPause;
            if (age >= kRefreshAfter && !pausing && !joinable(r, known, setup)) begin(r, known, host, setup);
            return known.kept;
        }
        known.kept.reset();
    }
    if (auto job = joinable(r, known, setup)) return job;
    auto job = begin(r, known, host, setup);
    if (!known.underWay && known.running == 0) r.hosts.erase(host);
    return job;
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

void setResolver(Resolver resolver)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.resolver = std::move(resolver);
    ++r.generation;
    r.hosts.clear();
}

void setResolverSetupReader(ResolverSetupReader read)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.setupReader = std::move(read);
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
    // Neither a dotted address nor the local host asks a name server.
    if (host.empty()) {
        m_immediate = resolveIPv4(host, &m_address) ? State::Found : State::Failed;
    } else if (isLocalHost(host)) {
        m_address.s_addr = htonl(INADDR_LOOPBACK);
        m_immediate = State::Found;
    } else if (::inet_pton(AF_INET, host.c_str(), &m_address) == 1) {
        m_immediate = State::Found;
    } else if (!(m_job = freshlyKept(host))) {
        // The hosts file (and this machine's name) answer whatever calls of
        // host are under way; only a name they lack joins or begins one.
        const ResolverSetup setup = readSetup();
        if (localSourcesIPv4(host, &m_address, setup))
            m_immediate = State::Found;
        else
            m_job = jobFor(host, setup);
    }
}

HostLookUp::~HostLookUp() = default;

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
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, waitMs));
    std::unique_lock<std::mutex> lock(m_job->mutex);
    for (;;) {
        if (m_job->done) {
            if (!m_job->found) return State::Failed;
            if (address) *address = m_job->address;
            return State::Found;
        }
        const auto now = Clock::now();
        if (now >= deadline || (stop && stop())) return State::UnderWay;
        m_job->ended.wait_for(
            lock, std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(kSliceMs)));
    }
}

HostLookUp::State lookUpWithin(
    const std::string& host, int waitMs, const std::function<bool()>& stop, in_addr* address)
{
    return HostLookUp(host).wait(waitMs, stop, address);
}

} // namespace platform
