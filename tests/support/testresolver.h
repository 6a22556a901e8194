// A name resolver of the test's own in place of the system's
// (platform::setResolver()): names it is told map to addresses, a name it holds
// makes every look-up of it wait until released (a name server that does not
// answer), any other name is unknown. It counts the look-ups of each name. While
// it lives the process's look-ups of names go to it; its end releases what it
// holds (the look-ups under way then end on their own).
#pragma once

#include "quorra/platform/lookup.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace kerlon::test {

class TestResolver {
public:
    TestResolver()
    {
        // The workers share the state: one begun just before the end still finds it.
        std::shared_ptr<State> state = m_state;
        platform::setResolver(
            [state](const std::string& host, in_addr* address) { return state->resolve(host, address); });
    }
    ~TestResolver()
    {
        platform::setResolver({});
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->held.clear();
        m_state->heldUpTo.clear();
        m_state->changed.notify_all();
    }
    TestResolver(const TestResolver&) = delete;
    TestResolver& operator=(const TestResolver&) = delete;

    // host is looked up as the dotted address.
    void add(const std::string& host, const std::string& dotted)
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->names[host] = dotted;
    }
    // The look-ups of host wait until release(host).
    void hold(const std::string& host)
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->held.insert(host);
    }
    // The look-ups of host begun from now on are answered at once; those
    // waiting in its hold stay there until release(host) (a resolver call
    // that never returns, beside a name known again).
    void answerNewCalls(const std::string& host)
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->heldUpTo[host] = m_state->calls[host];
    }
    void release(const std::string& host)
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->held.erase(host);
        m_state->heldUpTo.erase(host);
        m_state->changed.notify_all();
    }
    // Look-ups of host begun so far.
    int calls(const std::string& host) const
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        const auto it = m_state->calls.find(host);
        return it == m_state->calls.end() ? 0 : it->second;
    }
    // Look-ups waiting in a hold now.
    int waiting() const
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->waiting;
    }

private:
    struct State {
        bool resolve(const std::string& host, in_addr* address)
        {
            std::unique_lock<std::mutex> lock(mutex);
            const int call = ++calls[host];
            const auto upTo = heldUpTo.find(host);
            const bool answered = upTo != heldUpTo.end() && call > upTo->second;
            ++waiting;
            changed.wait(lock, [&] { return answered || held.count(host) == 0; });
            --waiting;
            const auto it = names.find(host);
            return it != names.end() && ::inet_pton(AF_INET, it->second.c_str(), address) == 1;
        }
        std::mutex mutex;
        std::condition_variable changed;
        std::map<std::string, std::string> names;
        std::set<std::string> held;
        std::map<std::string, int> heldUpTo; // calls after this one are not held (answerNewCalls)
        std::map<std::string, int> calls;
        int waiting = 0;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// The clock of the kept addresses (platform::setLookUpClock()), moved on by
// the test; the steady clock again at its end.
class LookUpTestClock {
public:
    using Clock = std::chrono::steady_clock;
    LookUpTestClock()
    {
        platform::setLookUpClock([this] { return m_now.load(); });
    }
    ~LookUpTestClock() { platform::setLookUpClock({}); }
    LookUpTestClock(const LookUpTestClock&) = delete;
    LookUpTestClock& operator=(const LookUpTestClock&) = delete;
    void advance(std::chrono::seconds s) { m_now = m_now.load() + s; }

private:
    std::atomic<Clock::time_point> m_now { Clock::now() };
};

} // namespace kerlon::test
