// Name look-ups in processes of their own, against a resolver of the test's
// own (support/testresolver.h: its helper asks the test, which holds a name
// until released, as a name server that does not answer). The system's
// resolver in network namespaces of their own: lookup_namespace_test.cpp.
#include "quorra/platform/lookup.h"

#include "quorra/platform/socket.h"

#include "support/console.h"
#include "support/testresolver.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using kerlon::test::LookUpTestClock;
using kerlon::test::TestResolver;
using State = platform::HostLookUp::State;
using std::chrono::seconds;

namespace {

using Clock = std::chrono::steady_clock;

std::string dotted(const in_addr& a)
{
    char text[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &a, text, sizeof(text)) ? text : "";
}

// Far below a wait without end, far above what a busy machine adds to a wait
// of a few hundred ms.
constexpr double kPromptMs = 5000;
constexpr int kPatienceMs = static_cast<int>(kerlon::test::kPatienceS * 1000);

// A wait for a look-up made on a thread of its own, so that a wait that does
// not end fails the test instead of holding it: when it has not ended within
// the patience, host is released (its look-up ends, and so does the wait).
struct TimedWait {
    State state = State::Failed;
    double ms = 0; // from the start of the wait, or from the stop flag when given
    bool ended = false;
};

TimedWait timedWait(const platform::HostLookUp& lookUp, int waitMs, TestResolver& resolver,
    const std::atomic<bool>* stop = nullptr, const std::atomic<Clock::time_point>* stoppedAt = nullptr)
{
    TimedWait w;
    const auto t0 = Clock::now();
    auto waiting = std::async(std::launch::async, [&] {
        return lookUp.wait(waitMs, stop ? std::function<bool()>([stop] { return stop->load(); }) : nullptr);
    });
    w.ended = kerlon::test::waitFor(
        [&] { return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    const auto t1 = Clock::now();
    if (!w.ended) resolver.release(lookUp.host());
    w.state = waiting.get();
    w.ms = std::chrono::duration<double, std::milli>(t1 - (stoppedAt ? stoppedAt->load() : t0)).count();
    return w;
}

// The look-up of host (which the caller has released, or knows) has ended
// and its address is kept or it failed: a new look-up of it is no longer
// under way.
bool settled(const std::string& host)
{
    return kerlon::test::waitFor([&] { return platform::HostLookUp(host).state() != State::UnderWay; });
}

// One look-up of host begun and left at once (a device's attempt that gave
// up), kFreshLookUpS after the one before on the test's clock.
void attempt(const std::string& host, LookUpTestClock& clock)
{
    EXPECT_EQ(platform::HostLookUp(host).state(), State::UnderWay);
    clock.advance(seconds(platform::kFreshLookUpS));
}

// Process pid has ended and was reaped (no zombie left).
bool gone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The entries of a folder of /proc/self.
int entries(const char* folder)
{
    int n = 0;
    if (DIR* d = ::opendir(folder)) {
        while (const dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// The processes of host that asked, in order.
std::vector<pid_t> pidsOf(const TestResolver& resolver, const std::string& host)
{
    std::vector<pid_t> pids;
    for (const auto& call : resolver.processes())
        if (call.host == host) pids.push_back(call.pid);
    return pids;
}

} // namespace

// A dotted address, the empty host and the local host's name need no
// process: had at once, the helper never started. A name the helper does not
// know fails.
TEST(HostLookUpTest, AddressesWithoutAProcess)
{
    TestResolver resolver;
    struct Case {
        const char* host;
        const char* address;
    };
    const Case cases[] = { { "127.4.5.6", "127.4.5.6" }, { "", "127.0.0.1" }, { "localhost", "127.0.0.1" },
        { "LocalHost", "127.0.0.1" } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        in_addr a {};
        EXPECT_EQ(platform::HostLookUp(c.host).state(&a), State::Found);
        EXPECT_EQ(dotted(a), c.address);
        EXPECT_TRUE(platform::resolveIPv4(c.host, &a));
        EXPECT_EQ(dotted(a), c.address);
    }
    EXPECT_TRUE(resolver.processes().empty());
    in_addr a {};
    EXPECT_EQ(platform::lookUpWithin("unknown.lookup.test", kPatienceMs, {}, &a), State::Failed);
    EXPECT_FALSE(platform::resolveIPv4("unknown2.lookup.test", &a));
    EXPECT_EQ(resolver.calls("unknown.lookup.test"), 1);
    EXPECT_EQ(resolver.calls("unknown2.lookup.test"), 1);
}

// A name the name server does not answer: a wait ends at its bound, or soon
// after its stop flag says so, with the look-up still under way; a second
// look-up of the same name begun meanwhile waits on that one (one process);
// once the answer comes both have it.
TEST(HostLookUpTest, NameThatIsNotAnsweredHoldsNoCaller)
{
    TestResolver resolver;
    const std::string host = "held.lookup.test";
    resolver.add(host, "127.7.8.9");
    resolver.hold(host);
    platform::HostLookUp first(host);
    const TimedWait look = timedWait(first, 0, resolver);
    ASSERT_TRUE(look.ended) << "a look without waiting went on";
    EXPECT_EQ(look.state, State::UnderWay);
    EXPECT_LT(look.ms, kPromptMs);

    const TimedWait bounded = timedWait(first, 300, resolver);
    ASSERT_TRUE(bounded.ended) << "the wait went on past its bound";
    EXPECT_EQ(bounded.state, State::UnderWay);
    EXPECT_GE(bounded.ms, 290);
    EXPECT_LT(bounded.ms, kPromptMs);

    std::atomic<bool> stop { false };
    std::atomic<Clock::time_point> stoppedAt { Clock::now() };
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stoppedAt = Clock::now();
        stop = true;
    });
    const TimedWait stopped = timedWait(first, 10000, resolver, &stop, &stoppedAt);
    stopper.join();
    ASSERT_TRUE(stopped.ended);
    EXPECT_EQ(stopped.state, State::UnderWay);
    EXPECT_LT(stopped.ms, kerlon::test::kFlagEndsWaitMs) << "the stop flag did not end the wait";

    platform::HostLookUp second(host);
    const TimedWait joined = timedWait(second, 0, resolver);
    ASSERT_TRUE(joined.ended);
    EXPECT_EQ(joined.state, State::UnderWay);
    ASSERT_TRUE(kerlon::test::waitFor([&] { return resolver.waiting() == 1; }));
    EXPECT_EQ(resolver.calls(host), 1) << "a second process for a name already looked up";

    resolver.release(host);
    in_addr a {}, b {};
    EXPECT_EQ(first.wait(kPatienceMs, {}, &a), State::Found);
    EXPECT_EQ(second.wait(kPatienceMs, {}, &b), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.9");
    EXPECT_EQ(dotted(b), "127.7.8.9");
}

// The blocking look-up waits for the answer, however late (here 0.3 s), and
// ends at once when the calling thread's run flag is cleared.
TEST(HostLookUpTest, BlockingLookUpWaitsForTheAnswerOrTheRunFlag)
{
    TestResolver resolver;
    const std::string host = "blocking.lookup.test";
    resolver.add(host, "127.7.8.30");
    resolver.hold(host);
    std::thread releaser([&] {
        kerlon::test::waitFor([&] { return resolver.waiting() == 1; });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        resolver.release(host);
    });
    in_addr a {};
    EXPECT_TRUE(platform::resolveIPv4(host, &a));
    EXPECT_EQ(dotted(a), "127.7.8.30");
    releaser.join();

    const std::string never = "never-blocking.lookup.test";
    resolver.hold(never);
    std::atomic<bool> running { true };
    std::atomic<Clock::time_point> clearedAt { Clock::now() };
    auto call = std::async(std::launch::async, [&] {
        platform::setThreadRunFlag(&running);
        in_addr b {};
        const bool found = platform::resolveIPv4(never, &b);
        platform::setThreadRunFlag(nullptr);
        return found;
    });
    ASSERT_TRUE(kerlon::test::waitFor([&] { return resolver.waiting() == 1; }));
    clearedAt = Clock::now();
    running = false;
    const bool ended = kerlon::test::waitFor(
        [&] { return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - clearedAt.load()).count();
    resolver.release(never);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(call.get());
    EXPECT_LT(ms, kerlon::test::kFlagEndsWaitMs) << "the run flag did not end the blocking look-up";
}

// An answer that comes after every caller stopped waiting (here 70 s after
// the look-up began, longer than an address is kept) serves the next look-ups
// for a minute from its arrival: at once, with no new process. From half a
// minute on, a look-up still has it at once and begins one new process behind
// it, whose answer replaces it; once a minute passed without a new answer, a look-up
// waits for an answer (a new process, the one behind being older than
// kFreshLookUpS), and has the first that comes. A failure is not kept: a name
// that comes back is had at the next look-up. A new helper forgets what was
// kept.
TEST(HostLookUpTest, LateAnswerServesTheNextLookUps)
{
    LookUpTestClock clock;
    TestResolver resolver;
    const std::string host = "late.lookup.test";
    resolver.add(host, "127.7.8.9");
    resolver.hold(host);
    {
        platform::HostLookUp given(host);
        EXPECT_EQ(given.wait(100, {}), State::UnderWay); // the caller gives up
    }
    ASSERT_TRUE(kerlon::test::waitFor([&] { return resolver.waiting() == 1; }));
    clock.advance(seconds(70));
    resolver.release(host);
    ASSERT_TRUE(kerlon::test::waitFor([] { return platform::lookUpProcesses() == 0; }));
    in_addr a {};
    EXPECT_EQ(platform::HostLookUp(host).state(&a), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.9");
    EXPECT_EQ(resolver.calls(host), 1);

    // Half a minute on: had at once, looked up again behind it (held).
    resolver.hold(host);
    resolver.add(host, "127.7.8.10");
    clock.advance(seconds(29));
    EXPECT_EQ(platform::HostLookUp(host).state(&a), State::Found);
    EXPECT_EQ(resolver.calls(host), 1);
    clock.advance(seconds(2)); // 31 s
    EXPECT_EQ(platform::HostLookUp(host).state(&a), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.9");
    ASSERT_TRUE(kerlon::test::waitFor([&] { return resolver.waiting() == 1; }));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(platform::HostLookUp(host).state(), State::Found);
    EXPECT_EQ(resolver.calls(host), 1 + 1) << "one look-up behind the kept address, not one per call";

    // A minute after the kept answer: a look-up waits.
    clock.advance(seconds(29));
    platform::HostLookUp waiting(host);
    EXPECT_EQ(waiting.state(), State::UnderWay);
    ASSERT_TRUE(kerlon::test::waitFor([&] { return resolver.waiting() == 2; }));
    resolver.release(host);
    EXPECT_EQ(waiting.wait(kPatienceMs, {}, &a), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.10");
    ASSERT_TRUE(settled(host));
    ASSERT_TRUE(kerlon::test::waitFor([&] { return resolver.waiting() == 0; }));
    clock.advance(seconds(29)); // 89 s after the first answer, 29 s after this one
    EXPECT_EQ(platform::HostLookUp(host).state(&a), State::Found) << "the new answer is kept from its own end";
    EXPECT_EQ(dotted(a), "127.7.8.10");
    EXPECT_EQ(resolver.calls(host), 3);

    // Not kept: a failure. The name comes back: the next look-up has it.
    const std::string back = "back.lookup.test";
    EXPECT_EQ(platform::lookUpWithin(back, kPatienceMs, {}, &a), State::Failed);
    resolver.add(back, "127.7.8.11");
    EXPECT_EQ(platform::lookUpWithin(back, kPatienceMs, {}, &a), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.11");
    EXPECT_EQ(resolver.calls(back), 2);

    // A new helper asks again.
    TestResolver other;
    other.add(host, "127.7.8.12");
    EXPECT_EQ(platform::lookUpWithin(host, kPatienceMs, {}, &a), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.12");
    EXPECT_EQ(other.calls(host), 1);
}

// The look-up begun behind a kept address half a minute old replaces it once
// answered, while the old one would still be kept: a name that moved is
// followed from that answer on, not only once the old address lapsed.
TEST(HostLookUpTest, AnswerBehindAKeptAddressReplacesIt)
{
    LookUpTestClock clock;
    TestResolver resolver;
    const std::string host = "moved.lookup.test";
    resolver.add(host, "127.7.8.9");
    in_addr a {};
    ASSERT_EQ(platform::lookUpWithin(host, kPatienceMs, {}, &a), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.9");

    resolver.add(host, "127.7.8.10"); // the name moves
    clock.advance(seconds(30));
    EXPECT_EQ(platform::HostLookUp(host).state(&a), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.9") << "the kept address is had at once";
    ASSERT_TRUE(kerlon::test::waitFor([&] {
        platform::HostLookUp(host).state(&a);
        return dotted(a) == "127.7.8.10";
    })) << "the answer behind the kept address did not replace it";
    EXPECT_EQ(resolver.calls(host), 2);
    // 59 s after the first answer, 29 s after the new one: the new one, at once.
    clock.advance(seconds(29));
    EXPECT_EQ(platform::HostLookUp(host).state(&a), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.10");
    EXPECT_EQ(resolver.calls(host), 2);
}

// A look-up that never answers (held): the look-ups of its host wait on it
// while it is younger than kFreshLookUpS, and from then on start a process of
// their own, which has a name known again (the hosts file written, the name
// server mended) at once; every waiter of the host has that answer, the first
// one's too. Stuck processes are at most kMaxLookUpsPerHost per host: a new
// one ends the host's second oldest, so the oldest (which a slow name server
// answers first) runs on, and its late answer serves the attempts after it.
// While every process of the host has a waiter, a look-up waits on the newest.
TEST(HostLookUpTest, StuckLookUpIsJoinedOnlyWhileFresh)
{
    LookUpTestClock clock;
    TestResolver resolver;
    const std::string host = "stuck.lookup.test";
    resolver.hold(host);
    platform::HostLookUp first(host);
    ASSERT_TRUE(kerlon::test::waitFor([&] { return resolver.waiting() == 1; }));
    resolver.add(host, "127.7.8.9"); // the name is known again; the first process stays stuck
    resolver.answerNewCalls(host);
    clock.advance(seconds(platform::kFreshLookUpS - 1));
    platform::HostLookUp joined(host);
    EXPECT_EQ(joined.state(), State::UnderWay);
    EXPECT_EQ(resolver.calls(host), 1) << "a new process while the one under way was fresh";
    clock.advance(seconds(1));
    in_addr a {};
    EXPECT_EQ(platform::lookUpWithin(host, kPatienceMs, {}, &a), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.9");
    EXPECT_EQ(resolver.calls(host), 2);
    EXPECT_EQ(resolver.waiting(), 1) << "the first process ended";
    EXPECT_EQ(joined.state(&a), State::Found) << "the answer of the new process reached an earlier waiter";
    EXPECT_EQ(first.state(&a), State::Found);
    resolver.release(host);

    // A name never answered: one process each attempt, kFreshLookUpS apart;
    // at most kMaxLookUpsPerHost at once, the first kept running.
    const std::string never = "never.lookup.test";
    resolver.hold(never);
    resolver.add(never, "127.7.8.13");
    constexpr int kAttempts = 8;
    for (int i = 0; i < kAttempts; ++i) {
        attempt(never, clock);
        // Asked before the next attempt may end it.
        ASSERT_TRUE(kerlon::test::waitFor([&] { return resolver.calls(never) == i + 1; }));
    }
    ASSERT_TRUE(kerlon::test::waitFor([&] { return resolver.waiting() == platform::kMaxLookUpsPerHost; }))
        << resolver.waiting() << " stuck processes of one host";
    const std::vector<pid_t> pids = pidsOf(resolver, never);
    ASSERT_EQ(pids.size(), static_cast<size_t>(kAttempts));
    for (size_t i = 0; i < pids.size(); ++i) {
        const bool running = i == 0 || i + platform::kMaxLookUpsPerHost > pids.size();
        EXPECT_TRUE(running || kerlon::test::waitFor([&] { return gone(pids[i]); }))
            << "process " << i << " of " << pids.size() << " not ended and reaped";
        if (running) {
            EXPECT_FALSE(gone(pids[i])) << "process " << i << " of " << pids.size() << " ended";
        }
    }
    EXPECT_LE(platform::lookUpProcesses(), platform::kMaxLookUpsPerHost);

    // Every process of the host with a waiter: no new one, the newest waited
    // on. (Two new ones for the first two waiters, each ending the second
    // oldest, which had none.)
    std::vector<std::unique_ptr<platform::HostLookUp>> waiters;
    for (int i = 0; i < platform::kMaxLookUpsPerHost; ++i) {
        waiters.push_back(std::make_unique<platform::HostLookUp>(never));
        clock.advance(seconds(platform::kFreshLookUpS));
    }
    platform::HostLookUp last(never);
    EXPECT_EQ(last.state(), State::UnderWay);
    // The oldest answers at last: every waiter has it.
    resolver.release(never);
    EXPECT_EQ(last.wait(kPatienceMs, {}, &a), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.13");
    for (const auto& w : waiters)
        EXPECT_EQ(w->wait(kPatienceMs, {}), State::Found);
    // Every process that was begun has asked and ended.
    ASSERT_TRUE(kerlon::test::waitFor([] { return platform::lookUpProcesses() == 0; }));
    EXPECT_EQ(resolver.calls(never), kAttempts + platform::kMaxLookUpsPerHost - 1)
        << "look-ups began processes past the bound of their host";
}

// The bound in all: with kMaxLookUps processes under way, a new one ends the
// oldest that nobody waits for and that is not the oldest of its host: each
// host's oldest (the one a slow name server answers first) runs on to its
// bound. With none such, a look-up of another host fails at once and ends
// nothing.
TEST(HostLookUpTest, StuckProcessesAreBoundedInAll)
{
    LookUpTestClock clock;
    TestResolver resolver;
    const auto name = [](int i) { return "all-" + std::to_string(i) + ".lookup.test"; };
    constexpr int kHosts = platform::kMaxLookUps / 2;
    // Two processes of each host: the first left at once, the second waited for.
    for (int i = 0; i < kHosts; ++i) {
        resolver.hold(name(i));
        EXPECT_EQ(platform::HostLookUp(name(i)).state(), State::UnderWay);
        ASSERT_TRUE(kerlon::test::waitFor([&] { return resolver.calls(name(i)) == 1; }));
    }
    clock.advance(seconds(platform::kFreshLookUpS));
    std::vector<std::unique_ptr<platform::HostLookUp>> waiters;
    for (int i = 0; i < kHosts; ++i) {
        waiters.push_back(std::make_unique<platform::HostLookUp>(name(i)));
        ASSERT_TRUE(kerlon::test::waitFor([&] { return resolver.calls(name(i)) == 2; }));
    }
    ASSERT_EQ(platform::lookUpProcesses(), platform::kMaxLookUps);

    // Every process a host's oldest or waited for: none is ended.
    const auto another = [](int i) { return "another-" + std::to_string(i) + ".lookup.test"; };
    EXPECT_EQ(platform::HostLookUp(another(0)).state(), State::Failed);
    EXPECT_EQ(resolver.calls(another(0)), 0);

    // The waits of the first two hosts end: their second processes are
    // ended, the older first, for two new hosts; then none is left to end.
    waiters[0].reset();
    waiters[1].reset();
    for (int i = 1; i <= 3; ++i)
        resolver.hold(another(i));
    EXPECT_EQ(platform::HostLookUp(another(1)).state(), State::UnderWay);
    EXPECT_TRUE(kerlon::test::waitFor([&] { return gone(pidsOf(resolver, name(0)).at(1)); }))
        << "the younger process nobody waited for was not ended";
    EXPECT_FALSE(gone(pidsOf(resolver, name(1)).at(1)));
    EXPECT_EQ(platform::HostLookUp(another(2)).state(), State::UnderWay);
    EXPECT_TRUE(kerlon::test::waitFor([&] { return gone(pidsOf(resolver, name(1)).at(1)); }));
    EXPECT_EQ(platform::HostLookUp(another(3)).state(), State::Failed);
    EXPECT_EQ(resolver.calls(another(3)), 0);
    for (int i = 0; i < kHosts; ++i)
        EXPECT_FALSE(gone(pidsOf(resolver, name(i)).at(0)))
            << "the oldest process of " << name(i) << " was ended";
    EXPECT_EQ(platform::lookUpProcesses(), platform::kMaxLookUps);

    for (int i = 0; i < kHosts; ++i)
        resolver.release(name(i));
    for (int i = 1; i <= 3; ++i)
        resolver.release(another(i));
    for (const auto& w : waiters) {
        if (w) {
            EXPECT_EQ(w->wait(kPatienceMs, {}), State::Failed); // unknown names, answered
        }
    }
}

// Six device-like callers of six names that a name server answers long after
// each question (25 s; here held until the test lets the first look-up of
// each name answer): an attempt every 8 s (a 7 s wait, a 1 s pause) begins a
// new process each time, and the processes of the six names pass the bound in
// all, yet every name's first process runs on. When those answer, the
// attempts that wait then (the fourth, at 24 s) have the answers.
TEST(HostLookUpTest, SixNamesAnsweredLateAtTheBound)
{
    LookUpTestClock clock;
    TestResolver resolver;
    constexpr int kNames = 6;
    const auto name = [](int i) { return "six-" + std::to_string(i) + ".lookup.test"; };
    const auto address = [](int i) { return "127.7.9." + std::to_string(i + 1); };
    for (int i = 0; i < kNames; ++i) {
        resolver.hold(name(i));
        resolver.add(name(i), address(i));
    }
    std::vector<std::unique_ptr<platform::HostLookUp>> waiting;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("the attempts at " + std::to_string(8 * round) + " s");
        waiting.clear(); // the attempts before gave up
        for (int i = 0; i < kNames; ++i) {
            waiting.push_back(std::make_unique<platform::HostLookUp>(name(i)));
            EXPECT_EQ(waiting.back()->state(), State::UnderWay);
        }
        for (int i = 0; i < kNames; ++i)
            ASSERT_TRUE(kerlon::test::waitFor([&] { return resolver.calls(name(i)) == round + 1; }))
                << name(i) << ": " << resolver.calls(name(i)) << " processes asked";
        // Those ended for the new ones count until they are reaped.
        EXPECT_TRUE(kerlon::test::waitFor([] { return platform::lookUpProcesses() <= platform::kMaxLookUps; }))
            << platform::lookUpProcesses() << " processes";
        if (round < 3) clock.advance(seconds(8));
    }
    bool firstRun = true;
    for (int i = 0; i < kNames; ++i) {
        const bool ended = gone(pidsOf(resolver, name(i)).at(0));
        EXPECT_FALSE(ended) << "the first look-up of " << name(i) << " was ended";
        firstRun = firstRun && !ended;
    }
    ASSERT_TRUE(firstRun);
    for (int i = 0; i < kNames; ++i)
        resolver.answerCall(name(i), 1);
    for (int i = 0; i < kNames; ++i) {
        in_addr a {};
        EXPECT_EQ(waiting[i]->wait(kPatienceMs, {}, &a), State::Found) << name(i);
        EXPECT_EQ(dotted(a), address(i));
    }
}

// A look-up process past kLookUpProcessS is ended whoever waits for it, and
// leaves no process (reaped), thread or descriptor behind; its waiter has a
// failed look-up. Before its bound it runs on.
TEST(HostLookUpTest, ProcessEndedAtItsBoundLeavesNothing)
{
    LookUpTestClock clock;
    TestResolver resolver;
    const std::string host = "bounded.lookup.test";
    resolver.hold(host);
    ASSERT_TRUE(kerlon::test::waitFor([] { return platform::lookUpProcesses() == 0; }));
    const int threads = entries("/proc/self/task");
    const int descriptors = entries("/proc/self/fd");
    {
        platform::HostLookUp waiter(host);
        ASSERT_TRUE(kerlon::test::waitFor([&] { return resolver.waiting() == 1; }));
        const pid_t pid = pidsOf(resolver, host).at(0);
        clock.advance(seconds(platform::kLookUpProcessS - 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the monitor looks every 200 ms
        EXPECT_EQ(waiter.state(), State::UnderWay);
        EXPECT_FALSE(gone(pid)) << "ended before its bound";
        clock.advance(seconds(1));
        EXPECT_EQ(waiter.wait(kPatienceMs, {}), State::Failed);
        EXPECT_TRUE(kerlon::test::waitFor([&] { return gone(pid); })) << "not ended, or not reaped";
    }
    EXPECT_TRUE(kerlon::test::waitFor([] { return platform::lookUpProcesses() == 0; }));
    EXPECT_TRUE(kerlon::test::waitFor([&] { return resolver.waiting() == 0; }));
    EXPECT_TRUE(kerlon::test::waitFor([&] { return entries("/proc/self/task") == threads; }))
        << entries("/proc/self/task") << " threads, " << threads << " before the look-up";
    EXPECT_TRUE(kerlon::test::waitFor([&] { return entries("/proc/self/fd") == descriptors; }))
        << entries("/proc/self/fd") << " descriptors, " << descriptors << " before the look-up";
    resolver.release(host);
}

// The answer kept is that of the process begun last: one begun before it that
// returns later (a name server that answered late) has its own answer but
// never puts its older address back for the look-ups after it.
TEST(HostLookUpTest, OlderCallThatReturnsLaterKeepsNoAnswer)
{
    LookUpTestClock clock;
    TestResolver resolver;
    const std::string host = "older.lookup.test";
    resolver.hold(host);
    platform::HostLookUp first(host);
    ASSERT_TRUE(kerlon::test::waitFor([&] { return resolver.waiting() == 1; }));

    resolver.add(host, "127.7.8.10");
    resolver.answerNewCalls(host);
    clock.advance(seconds(platform::kFreshLookUpS));
    in_addr a {};
    ASSERT_EQ(platform::lookUpWithin(host, kPatienceMs, {}, &a), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.10");

    // The first process answers now, with the address of its time.
    resolver.add(host, "127.7.8.9");
    resolver.release(host);
    ASSERT_TRUE(kerlon::test::waitFor([&] { return resolver.waiting() == 0; }));
    EXPECT_TRUE(kerlon::test::waitFor([&] { return gone(pidsOf(resolver, host).at(0)); }));
    EXPECT_EQ(platform::HostLookUp(host).state(&a), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.10") << "an older process's late answer replaced the newer one";
    EXPECT_EQ(resolver.calls(host), 2);
}

// Each round a look-up of a new name, and a second one begun as the first
// one's answer comes: it either waits on the first or has its answer, never a
// failure and never a second process.
TEST(HostLookUpTest, LookUpsBegunAsTheLastOneEnds)
{
    TestResolver resolver;
    for (int i = 0; i < 200; ++i) {
        const std::string host = "again-" + std::to_string(i) + ".lookup.test";
        resolver.add(host, "127.7.8.9");
        resolver.hold(host);
        platform::HostLookUp first(host);
        ASSERT_EQ(first.state(), State::UnderWay) << "round " << i;
        resolver.release(host);
        platform::HostLookUp next(host);
        in_addr a {};
        ASSERT_EQ(next.wait(kPatienceMs, {}, &a), State::Found) << "round " << i;
        EXPECT_EQ(dotted(a), "127.7.8.9");
        EXPECT_EQ(resolver.calls(host), 1) << "round " << i;
    }
}

// What a look-up process is started with: standard input and error
// /dev/null, standard output its pipe, nothing else of the program's (a
// descriptor opened without close-on-exec, the pipe of another look-up under
// way), even in a program whose standard streams are closed (the pipe's own
// descriptors then come first). Run in a process of its own, which closes
// them.
TEST(HostLookUpTest, ProcessGetsOnlyItsOwnStreams)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto check = [] {
        const auto only = [](const std::string& descriptors) {
            std::set<std::string> fds;
            std::string word;
            for (char c : descriptors + " ") {
                if (c != ' ') {
                    word += c;
                } else if (!word.empty()) {
                    fds.insert(word.substr(0, word.find('=')));
                    if (word.rfind("0=", 0) == 0 && word != "0=/dev/null") return false;
                    if (word.rfind("1=", 0) == 0 && word.rfind("1=pipe:", 0) != 0) return false;
                    if (word.rfind("2=", 0) == 0 && word != "2=/dev/null") return false;
                    word.clear();
                }
            }
            return fds == std::set<std::string> { "0", "1", "2" };
        };
        TestResolver resolver;
        const int open = ::open("/dev/null", O_RDONLY); // inherited by a bare exec
        resolver.hold("first.lookup.test");
        resolver.add("second.lookup.test", "127.7.8.31");
        platform::HostLookUp first("first.lookup.test");
        if (!kerlon::test::waitFor([&] { return resolver.waiting() == 1; })) return 2;
        in_addr a {};
        if (platform::lookUpWithin("second.lookup.test", kPatienceMs, {}, &a) != State::Found) return 3;
        if (dotted(a) != "127.7.8.31") return 4;
        for (const auto& call : resolver.processes())
            if (!only(call.descriptors)) return 5;
        resolver.release("first.lookup.test");
        ::close(open);
        return 0;
    };
    for (const bool closed : { false, true }) {
        SCOPED_TRACE(closed ? "standard streams closed" : "standard streams open");
        EXPECT_EXIT(
            {
                if (closed)
                    for (int fd = 0; fd <= 2; ++fd)
                        ::close(fd);
                ::_exit(check());
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// A helper that cannot be started: the look-up fails at once, with one
// console line that names the helper (not one per look-up); the look-ups
// without a process still have their address, and a helper that can be
// started again serves the next look-up. The system's helper is found (here
// the build folder's).
TEST(HostLookUpTest, HelperThatCannotBeStarted)
{
    const std::string missing = "/nonexistent-kerlon/kerlon-lookup";
    kerlon::test::Console console;
    platform::setLookUpHelper(missing);
    in_addr a {};
    const auto t0 = Clock::now();
    EXPECT_EQ(platform::lookUpWithin("missing.lookup.test", kPatienceMs, {}, &a), State::Failed);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    EXPECT_LT(ms, kPromptMs);
    EXPECT_FALSE(platform::resolveIPv4("missing2.lookup.test", &a));
    EXPECT_EQ(platform::lookUpWithin("127.0.0.9", 0, {}, &a), State::Found);
    EXPECT_EQ(dotted(a), "127.0.0.9");
    const std::string err = console.err.str();
    const std::string line = "HostLookUp: the look-up helper " + missing + " cannot be started (No such file or "
                             "directory): host names are not looked up\n";
    EXPECT_EQ(err, line);
    platform::setLookUpHelper({});
    console.restore();
    {
        TestResolver resolver;
        resolver.add("again.lookup.test", "127.7.8.32");
        EXPECT_EQ(platform::lookUpWithin("again.lookup.test", kPatienceMs, {}, &a), State::Found);
        EXPECT_EQ(dotted(a), "127.7.8.32");
    }
    const std::string helper = platform::lookUpHelperPath();
    EXPECT_EQ(helper.substr(helper.rfind('/') + 1), "kerlon-lookup");
    EXPECT_EQ(::access(helper.c_str(), X_OK), 0) << helper;
}

// The run flag of a thread: none, set, cleared; another thread's is its own.
TEST(HostLookUpTest, ThreadRunFlag)
{
    EXPECT_FALSE(platform::threadRunFlagCleared());
    std::atomic<bool> running { true };
    platform::setThreadRunFlag(&running);
    EXPECT_FALSE(platform::threadRunFlagCleared());
    running = false;
    EXPECT_TRUE(platform::threadRunFlagCleared());
    bool other = true;
    std::thread([&] { other = platform::threadRunFlagCleared(); }).join();
    EXPECT_FALSE(other);
    platform::setThreadRunFlag(nullptr);
    EXPECT_FALSE(platform::threadRunFlagCleared());
}
