#include "quorra/platform/lookup.h"

#include "quorra/platform/socket.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {

// The state a look-up's worker shares with those who wait for it.
struct HostLookUp::Job {
    explicit Job(std::string name)
        : host(std::move(name))
    {
    }
    const std::string host;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false; // guarded by mutex, as the two below
    bool found = false;
    in_addr address {};
};

namespace {

using Clock = std::chrono::steady_clock;

// A wait for a look-up asks its stop flag this often, ms.
constexpr int kSliceMs = 50;

thread_local const std::atomic<bool>* t_runFlag = nullptr;

// The look-ups under way, by host, and the resolver. Never destroyed: a
// worker may still end after the program's static objects are gone.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<HostLookUp::Job>> underWay;
    Resolver resolver;
};

Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

bool systemResolver(const std::string& host, in_addr* address)
{
    return resolveIPv4(host, address);
}

// The worker: one resolver call, then the job is done and no longer under way.
void work(const std::shared_ptr<HostLookUp::Job>& job, const Resolver& resolve)
{
    in_addr address {};
    const bool found = resolve(job->host, &address);
    {
        std::lock_guard<std::mutex> lock(job->mutex);
        job->done = true;
        job->found = found;
        job->address = address;
    }
    job->ended.notify_all();
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.underWay.find(job->host);
    if (it != r.underWay.end() && it->second == job) r.underWay.erase(it);
}

// The job of host's look-up under way, or a new one with its worker started.
std::shared_ptr<HostLookUp::Job> jobFor(const std::string& host)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.underWay.find(host);
    if (it != r.underWay.end()) return it->second;
    auto job = std::make_shared<HostLookUp::Job>(host);
    const Resolver resolve = r.resolver ? r.resolver : Resolver(systemResolver);
    try {
        std::thread([job, resolve] { work(job, resolve); }).detach();
    } catch (const std::system_error&) {
        job->done = true; // no worker: a failed look-up
        return job;
    }
    r.underWay.emplace(host, job);
    return job;
}

} // namespace

void setResolver(Resolver resolver)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.resolver = std::move(resolver);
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
    } else if (::inet_pton(AF_INET, host.c_str(), &m_address) == 1) {
        m_immediate = State::Found;
    } else {
        m_job = jobFor(host);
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
