// A name resolver of the test's own in place of the system's: while it lives,
// the look-ups (platform::setLookUpHelper()) run kerlon_test_lookup (or the
// copy of it given), a helper that asks this object over a Unix socket of its
// own instead of calling getaddrinfo. Names it is told map to addresses, a name it holds makes every
// look-up of it wait until released (a name server that does not answer), any
// other name is unknown. It counts the look-ups of each name and notes each
// process's id and the descriptors it was started with. Its end releases what
// it holds (the processes under way then end on their own).
#pragma once

#include "quorra/platform/lookup.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kerlon::test {

class TestResolver {
public:
    // One look-up process that asked.
    struct Call {
        std::string host;
        pid_t pid = 0;
        std::string descriptors; // "0=/dev/null 1=pipe:[...] 2=/dev/null ..." as it started
    };

    explicit TestResolver(const std::string& helper = KERLON_TEST_LOOKUP)
    {
        static std::atomic<int> made { 0 };
        const std::string name = "kerlon-test-resolver-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a {};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path + 1, name.data(), name.size());
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (m_listener >= 0 && ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), size) == 0
            && ::listen(m_listener, 64) == 0)
            m_accepting = std::thread([this] { accept(); });
        platform::setLookUpHelper(helper, { name });
    }
    ~TestResolver()
    {
        platform::setLookUpHelper({});
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->held.clear();
            m_state->heldUpTo.clear();
            m_state->changed.notify_all();
        }
        m_stop = true;
        if (m_accepting.joinable()) m_accepting.join();
        if (m_listener >= 0) ::close(m_listener);
    }
    TestResolver(const TestResolver&) = delete;
    TestResolver& operator=(const TestResolver&) = delete;

    // host is looked up as the dotted address.
    void add(const std::string& host, const std::string& dotted)
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->names[host] = dotted;
    }
    // host is no longer known.
    void remove(const std::string& host)
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->names.erase(host);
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
    // The number-th look-up of host (1: the first process that asked) is
    // answered now, or at once when it has not asked yet; the others stay in
    // the hold (a name server that answers each question after a while).
    void answerCall(const std::string& host, int number)
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->let.insert({ host, number });
        m_state->changed.notify_all();
    }
    void release(const std::string& host)
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->held.erase(host);
        m_state->heldUpTo.erase(host);
        m_state->changed.notify_all();
    }
    // Look-ups of host begun so far (processes that asked).
    int calls(const std::string& host) const
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        const auto it = m_state->calls.find(host);
        return it == m_state->calls.end() ? 0 : it->second;
    }
    // Look-up processes waiting in a hold now (a process ended meanwhile no
    // longer counts).
    int waiting() const
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->waiting;
    }
    // Every process that asked, in order.
    std::vector<Call> processes() const
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->processes;
    }

private:
    struct State {
        // The answer for one process (its connection), once it may have it;
        // false when the process ended first.
        bool resolve(int fd, const Call& call, std::string* answer)
        {
            std::unique_lock<std::mutex> lock(mutex);
            processes.push_back(call);
            const int number = ++calls[call.host];
            const auto upTo = heldUpTo.find(call.host);
            const bool answered = upTo != heldUpTo.end() && number > upTo->second;
            ++waiting;
            bool gone = false;
            while (!answered && held.count(call.host) && !let.count({ call.host, number }) && !gone) {
                changed.wait_for(lock, std::chrono::milliseconds(20));
                pollfd p { fd, POLLRDHUP, 0 };
                gone = ::poll(&p, 1, 0) > 0;
            }
            --waiting;
            const auto it = names.find(call.host);
            *answer = it != names.end() ? it->second + "\n" : "\n";
            return !gone;
        }
        std::mutex mutex;
        std::condition_variable changed;
        std::map<std::string, std::string> names;
        std::set<std::string> held;
        std::map<std::string, int> heldUpTo; // calls after this one are not held (answerNewCalls)
        std::set<std::pair<std::string, int>> let; // calls answered though held (answerCall)
        std::map<std::string, int> calls;
        std::vector<Call> processes;
        int waiting = 0;
    };

    // One request: the name, the process id and the descriptors, a line each.
    static bool request(int fd, Call* call)
    {
        std::string text;
        char buf[4096];
        while (std::count(text.begin(), text.end(), '\n') < 3) {
            pollfd p { fd, POLLIN, 0 };
            if (::poll(&p, 1, 30000) <= 0) return false;
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) return false;
            text.append(buf, static_cast<size_t>(n));
        }
        const size_t a = text.find('\n');
        const size_t b = text.find('\n', a + 1);
        call->host = text.substr(0, a);
        call->pid = static_cast<pid_t>(std::stol(text.substr(a + 1, b - a - 1)));
        call->descriptors = text.substr(b + 1, text.find('\n', b + 1) - b - 1);
        return true;
    }

    void accept()
    {
        while (!m_stop) {
            pollfd p { m_listener, POLLIN, 0 };
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Each process on a thread of its own, which may wait in a hold
            // after this object is gone (it shares the state).
            std::shared_ptr<State> state = m_state;
            std::thread([state, fd] {
                Call call;
                std::string answer;
                if (request(fd, &call) && state->resolve(fd, call, &answer))
                    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                ::close(fd);
            }).detach();
        }
    }

    std::shared_ptr<State> m_state = std::make_shared<State>();
    int m_listener = -1;
    std::atomic<bool> m_stop { false };
    std::thread m_accepting;
};

// The clock of the kept addresses and the look-ups' bounds
// (platform::setLookUpClock()), moved on by the test; the steady clock again
// at its end.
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
