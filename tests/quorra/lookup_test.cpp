// Name look-ups on workers of their own, against a resolver of the test's own
// that holds a name until released (a name server that does not answer). The
// system resolver itself: resolver_test.cpp.
#include "quorra/platform/lookup.h"

#include "quorra/platform/resolver.h"
#include "quorra/platform/socket.h"

#include "support/fakenameserver.h"
#include "support/tempdir.h"
#include "support/testresolver.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using kerlon::test::FakeNameServer;
using kerlon::test::Resolved;
using kerlon::test::resolveOnAThread;
using kerlon::test::setupOf;
using kerlon::test::TestResolver;
using State = platform::HostLookUp::State;

namespace {

using Clock = std::chrono::steady_clock;

std::string dotted(const in_addr& a)
{
    char text[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &a, text, sizeof(text)) ? text : "";
}

// Far below a wait without end (the name server's own time-outs, or none),
// far above what a busy machine adds to a wait of a few hundred ms.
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

// The look-ups' resolver setup of the test's own
// (platform::setResolverSetupReader()): a hosts file of its own, asked before
// the name servers, and settings the test changes as a changed resolv.conf or
// nsswitch.conf would; the system's again at its end.
class LookUpTestSetup {
public:
    explicit LookUpTestSetup(const std::string& hostsFile)
    {
        m_state->setup.hostsFile = hostsFile;
        std::shared_ptr<State> state = m_state;
        platform::setResolverSetupReader([state] {
            std::lock_guard<std::mutex> lock(state->mutex);
            return state->setup;
        });
    }
    ~LookUpTestSetup() { platform::setResolverSetupReader({}); }
    LookUpTestSetup(const LookUpTestSetup&) = delete;
    LookUpTestSetup& operator=(const LookUpTestSetup&) = delete;
    void change(const std::function<void(platform::ResolverSetup&)>& edit)
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        edit(m_state->setup);
    }

private:
    struct State {
        std::mutex mutex;
        platform::ResolverSetup setup;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Look-ups of host begun one each half minute (the test's clock) until
// kMaxCallsPerHost resolver calls of it are held, and one more that joins
// the newest.
std::vector<std::unique_ptr<platform::HostLookUp>> heldCalls(
    const std::string& host, TestResolver& resolver, kerlon::test::LookUpTestClock& clock)
{
    std::vector<std::unique_ptr<platform::HostLookUp>> held;
    resolver.hold(host);
    const int before = resolver.waiting();
    for (int i = 0; i <= platform::kMaxCallsPerHost; ++i) {
        held.push_back(std::make_unique<platform::HostLookUp>(host));
        EXPECT_EQ(held.back()->state(), State::UnderWay);
        clock.advance(std::chrono::seconds(platform::kJoinedLookUpS));
    }
    EXPECT_TRUE(kerlon::test::waitFor([&] { return resolver.waiting() == before + platform::kMaxCallsPerHost; }));
    return held;
}

// Releases host and waits for the end of every look-up of held: from then on
// the resolver's count of calls is final.
void releaseAll(const std::string& host, TestResolver& resolver,
    const std::vector<std::unique_ptr<platform::HostLookUp>>& held)
{
    resolver.release(host);
    for (const auto& h : held)
        EXPECT_NE(h->wait(kPatienceMs, {}), State::UnderWay);
}

} // namespace

// A dotted address, the empty host and the local host's name ask no name
// server: had at once, the resolver never called. A name it does not know
// fails.
TEST(HostLookUpTest, AddressesWithoutANameServer)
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
        EXPECT_EQ(resolver.calls(c.host), 0);
    }
    in_addr a {};
    EXPECT_EQ(platform::lookUpWithin("unknown.lookup.test", kPatienceMs, {}, &a), State::Failed);
    EXPECT_EQ(resolver.calls("unknown.lookup.test"), 1);
}

// A name the name server does not answer: a wait ends at its bound, or soon
// after its stop flag says so, with the look-up still under way; a second
// look-up of the same name waits on that one (one worker, one resolver call);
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
    EXPECT_EQ(resolver.calls(host), 1) << "a second worker for a name already looked up";

    resolver.release(host);
    in_addr a {}, b {};
    EXPECT_EQ(first.wait(kPatienceMs, {}, &a), State::Found);
    EXPECT_EQ(second.wait(kPatienceMs, {}, &b), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.9");
    EXPECT_EQ(dotted(b), "127.7.8.9");
}

// An answer that comes after every caller stopped waiting serves the next
// look-ups for a minute: at once, with no new resolver call. From half a
// minute on, a look-up still has it at once and begins a new one behind it,
// whose answer replaces it; once a minute passed without a new answer, a
// look-up waits for the one under way. A failure is not kept: a name that
// comes back is had at the next look-up. A new resolver forgets what was kept.
TEST(HostLookUpTest, LateAnswerServesTheNextLookUps)
{
    kerlon::test::LookUpTestClock clock;
    TestResolver resolver;
    const std::string host = "late.lookup.test";
    resolver.add(host, "127.7.8.9");
    resolver.hold(host);
    {
        platform::HostLookUp given(host);
        EXPECT_EQ(given.wait(100, {}), State::UnderWay); // the caller gives up
    }
    resolver.release(host);
    ASSERT_TRUE(settled(host));
    in_addr a {};
    EXPECT_EQ(platform::HostLookUp(host).state(&a), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.9");
    EXPECT_EQ(resolver.calls(host), 1);

    // Half a minute on: had at once, looked up again behind it (held).
    resolver.hold(host);
    resolver.add(host, "127.7.8.10");
    clock.advance(std::chrono::seconds(29));
    EXPECT_EQ(platform::HostLookUp(host).state(&a), State::Found);
    EXPECT_EQ(resolver.calls(host), 1);
    clock.advance(std::chrono::seconds(2)); // 31 s
    EXPECT_EQ(platform::HostLookUp(host).state(&a), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.9");
    ASSERT_TRUE(kerlon::test::waitFor([&] { return resolver.waiting() == 1; }));
    EXPECT_EQ(platform::HostLookUp(host).state(), State::Found);
    EXPECT_EQ(resolver.calls(host), 1 + 1) << "one look-up behind the kept address, not one per call";

    // A minute after the kept answer: the look-up under way (29 s old) is
    // waited for.
    clock.advance(std::chrono::seconds(29));
    platform::HostLookUp waiting(host);
    EXPECT_EQ(waiting.state(), State::UnderWay);
    resolver.release(host);
    EXPECT_EQ(waiting.wait(kPatienceMs, {}, &a), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.10");
    ASSERT_TRUE(settled(host));
    clock.advance(std::chrono::seconds(29)); // 89 s after the first answer, 29 s after this one
    EXPECT_EQ(platform::HostLookUp(host).state(&a), State::Found) << "the new answer is kept from its own end";
    EXPECT_EQ(dotted(a), "127.7.8.10");
    EXPECT_EQ(resolver.calls(host), 2);

    // Not kept: a failure. The name comes back: the next look-up has it.
    const std::string gone = "gone.lookup.test";
    EXPECT_EQ(platform::lookUpWithin(gone, kPatienceMs, {}, &a), State::Failed);
    resolver.add(gone, "127.7.8.11");
    EXPECT_EQ(platform::lookUpWithin(gone, kPatienceMs, {}, &a), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.11");
    EXPECT_EQ(resolver.calls(gone), 2);

    // A new resolver asks again.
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
    kerlon::test::LookUpTestClock clock;
    TestResolver resolver;
    const std::string host = "moved.lookup.test";
    resolver.add(host, "127.7.8.9");
    in_addr a {};
    ASSERT_EQ(platform::lookUpWithin(host, kPatienceMs, {}, &a), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.9");

    resolver.add(host, "127.7.8.10"); // the name moves
    clock.advance(std::chrono::seconds(30));
    EXPECT_EQ(platform::HostLookUp(host).state(&a), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.9") << "the kept address is had at once";
    ASSERT_TRUE(kerlon::test::waitFor([&] {
        platform::HostLookUp(host).state(&a);
        return dotted(a) == "127.7.8.10";
    })) << "the answer behind the kept address did not replace it";
    EXPECT_EQ(resolver.calls(host), 2);
    // 59 s after the first answer, 29 s after the new one: the new one, at once.
    clock.advance(std::chrono::seconds(29));
    EXPECT_EQ(platform::HostLookUp(host).state(&a), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.10");
    EXPECT_EQ(resolver.calls(host), 2);
}

// A resolver call that never returns (a resolver of the test's own): the
// look-ups of its host wait on it for half a minute, then begin a new one
// beside it, so that a name known again is seen; its late answer, when it
// comes, is had by its own look-up. Calls that never return are at most 4 per
// host: past that the look-ups wait on the newest, and once they have
// returned a host begins new ones again.
TEST(HostLookUpTest, CallThatNeverReturnsIsJoinedForHalfAMinute)
{
    using std::chrono::seconds;
    kerlon::test::LookUpTestClock clock;
    TestResolver resolver;
    const std::string host = "stuck.lookup.test";
    resolver.hold(host);
    platform::HostLookUp first(host);
    ASSERT_TRUE(kerlon::test::waitFor([&] { return resolver.waiting() == 1; }));
    resolver.add(host, "127.7.8.9"); // the name is known again; the first call stays stuck
    resolver.answerNewCalls(host);
    clock.advance(seconds(29));
    platform::HostLookUp joined(host);
    EXPECT_EQ(joined.state(), State::UnderWay);
    clock.advance(seconds(1));
    in_addr a {};
    EXPECT_EQ(platform::lookUpWithin(host, kPatienceMs, {}, &a), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.9");
    EXPECT_EQ(joined.state(), State::UnderWay) << "not joined to the first call before half a minute";
    EXPECT_EQ(resolver.calls(host), 2);
    EXPECT_EQ(resolver.waiting(), 1);
    EXPECT_EQ(first.state(), State::UnderWay);
    resolver.release(host);
    EXPECT_EQ(first.wait(kPatienceMs, {}, &a), State::Found);

    // A name never answered: one new call each half minute, up to 4 under
    // way at once; eight half minutes begin no more than 4.
    const std::string never = "never.lookup.test";
    resolver.hold(never);
    std::vector<std::unique_ptr<platform::HostLookUp>> tries;
    for (int i = 0; i < 8; ++i) {
        tries.push_back(std::make_unique<platform::HostLookUp>(never));
        EXPECT_EQ(tries.back()->state(), State::UnderWay);
        clock.advance(seconds(30));
    }
    ASSERT_TRUE(kerlon::test::waitFor([&] { return resolver.waiting() >= 4; }));
    resolver.release(never);
    for (const auto& t : tries)
        EXPECT_EQ(t->wait(kPatienceMs, {}), State::Failed); // ended, and no longer counted
    EXPECT_EQ(resolver.calls(never), 4) << "calls of one host under way at once";

    // They returned (failed): the host begins calls beside a stuck one again.
    const int before = resolver.calls(never);
    resolver.hold(never);
    platform::HostLookUp again(never);
    EXPECT_EQ(again.state(), State::UnderWay);
    clock.advance(seconds(30));
    EXPECT_EQ(platform::HostLookUp(never).state(), State::UnderWay);
    ASSERT_TRUE(kerlon::test::waitFor([&] { return resolver.waiting() == 2; }));
    EXPECT_EQ(resolver.calls(never), before + 2) << "the calls that returned still count against the bound";
    resolver.release(never);
}

// The answer kept is that of the call begun last: a call begun before it
// that returns later (a name server that answered late) has its own answer
// but never puts its older address back for the look-ups after it.
TEST(HostLookUpTest, OlderCallThatReturnsLaterKeepsNoAnswer)
{
    kerlon::test::LookUpTestClock clock;
    TestResolver resolver;
    const std::string host = "older.lookup.test";
    resolver.hold(host);
    platform::HostLookUp first(host);
    ASSERT_TRUE(kerlon::test::waitFor([&] { return resolver.waiting() == 1; }));

    resolver.add(host, "127.7.8.10");
    resolver.answerNewCalls(host);
    clock.advance(std::chrono::seconds(31));
    in_addr a {};
    ASSERT_EQ(platform::lookUpWithin(host, kPatienceMs, {}, &a), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.10");

    // The first call returns now, with the address of its time.
    resolver.add(host, "127.7.8.9");
    resolver.release(host);
    ASSERT_EQ(first.wait(kPatienceMs, {}, &a), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.9");
    EXPECT_EQ(platform::HostLookUp(host).state(&a), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.10") << "an older call's late answer replaced the newer one";
    EXPECT_EQ(resolver.calls(host), 2);
}

// Each round a new resolver and a look-up of the same name, begun as the last
// round's ends: the new look-up asks the new resolver, never takes the last
// round's finished look-up for one under way; and a look-up begun as its own
// answer comes either waits on it or has it.
TEST(HostLookUpTest, LookUpsBegunAsTheLastOneEnds)
{
    const std::string host = "again.lookup.test";
    for (int i = 0; i < 200; ++i) {
        TestResolver resolver;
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

// A name written into the hosts file while kMaxCallsPerHost calls of it are
// held (a name server that never answers) is had by the next look-up at once,
// from the file, when the hosts: line asks the file before the name servers;
// after them, the file is read by the call (the look-up joins the newest).
// Struck from the file, the name is looked up as before; no look-up begins a
// call more for the file.
TEST(HostLookUpTest, NameWrittenIntoTheHostsFileIsHadWhateverCallsAreHeld)
{
    using Source = platform::ResolverSetup::Source;
    kerlon::test::LookUpTestClock clock;
    TestResolver resolver;
    kerlon::test::TempDir dir("lookup");
    const std::string hosts = dir.write("hosts", "127.0.0.1 localhost\n");
    LookUpTestSetup setup(hosts);
    struct Case {
        const char* line;
        std::vector<Source> sources;
        bool atOnce;
    };
    const Case cases[] = {
        { "files dns", { Source::Files, Source::Dns }, true },
        { "myhostname files dns", { Source::MyHostname, Source::Files, Source::Dns }, true },
        { "dns files", { Source::Dns, Source::Files }, false },
        { "dns", { Source::Dns }, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        setup.change([&](platform::ResolverSetup& s) { s.sources = c.sources; });
        const std::string host = std::string("written-") + std::to_string(&c - cases) + ".lookup.test";
        const auto held = heldCalls(host, resolver, clock);
        ASSERT_EQ(resolver.calls(host), platform::kMaxCallsPerHost);

        dir.write("hosts", "127.0.0.1 localhost\n127.7.8.20 other.lookup.test " + host + " # written\n");
        in_addr a {};
        platform::HostLookUp written(host);
        EXPECT_EQ(written.state(&a), c.atOnce ? State::Found : State::UnderWay);
        if (c.atOnce) {
            EXPECT_EQ(dotted(a), "127.7.8.20");
        }
        EXPECT_EQ(platform::lookUpWithin(host, 0, {}, &a), c.atOnce ? State::Found : State::UnderWay);
        EXPECT_EQ(held.front()->state(), State::UnderWay) << "the held calls ended";

        dir.write("hosts", "127.0.0.1 localhost\n");
        platform::HostLookUp struck(host);
        EXPECT_EQ(struck.state(), State::UnderWay);
        releaseAll(host, resolver, held);
        EXPECT_EQ(struck.wait(kPatienceMs, {}), State::Failed);
        EXPECT_EQ(written.wait(kPatienceMs, {}), c.atOnce ? State::Found : State::Failed);
        EXPECT_EQ(resolver.calls(host), platform::kMaxCallsPerHost) << "a call more than the bound";
    }
}

// A resolver setup other than the one the newest held call began with (a
// changed resolv.conf or nsswitch.conf) begins exactly one call more, which
// the look-ups of that setup join; each change begins one, up to
// kMaxCallsPerHostWithChanges calls of a host under way at once.
TEST(HostLookUpTest, ChangedSetupBeginsOneCallMore)
{
    using Source = platform::ResolverSetup::Source;
    kerlon::test::LookUpTestClock clock;
    TestResolver resolver;
    kerlon::test::TempDir dir("lookup");
    LookUpTestSetup setup(dir.write("hosts", "127.0.0.1 localhost\n"));
    const std::string host = "changed.lookup.test";
    resolver.add(host, "127.7.8.21");

    auto held = heldCalls(host, resolver, clock);
    setup.change([](platform::ResolverSetup& s) { s.servers = { "127.0.0.2" }; });
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<platform::HostLookUp>(host));
        EXPECT_EQ(held.back()->state(), State::UnderWay);
    }
    EXPECT_TRUE(
        kerlon::test::waitFor([&] { return resolver.waiting() == platform::kMaxCallsPerHost + 1; }));
    releaseAll(host, resolver, held);
    EXPECT_EQ(resolver.calls(host), platform::kMaxCallsPerHost + 1) << "one call more for the new setup";
    in_addr a {};
    EXPECT_EQ(held.back()->state(&a), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.21");

    // Many changes, of either file: the bound holds.
    const int before = resolver.calls(host);
    clock.advance(std::chrono::seconds(platform::kKeptAnswerS)); // the kept answer lapsed
    held = heldCalls(host, resolver, clock);
    for (int i = 0; i < 2 * platform::kMaxCallsPerHostWithChanges; ++i) {
        setup.change([i](platform::ResolverSetup& s) {
            if (i % 2 == 0) {
                s.servers = { "127.0.0." + std::to_string(10 + i) };
            } else {
                s.sources = s.sources.size() == 2
                    ? std::vector<Source> { Source::Files, Source::MyHostname, Source::Dns }
                    : std::vector<Source> { Source::Files, Source::Dns };
            }
        });
        held.push_back(std::make_unique<platform::HostLookUp>(host));
        EXPECT_EQ(held.back()->state(), State::UnderWay);
    }
    EXPECT_TRUE(kerlon::test::waitFor(
        [&] { return resolver.waiting() == platform::kMaxCallsPerHostWithChanges; }));
    releaseAll(host, resolver, held);
    EXPECT_EQ(resolver.calls(host) - before, platform::kMaxCallsPerHostWithChanges);
}

// A call of the system resolver asks the name servers of the setup its
// look-up read, and the hosts file of that setup is read before them.
TEST(HostLookUpTest, SystemResolverCallsUseTheLookUpsSetup)
{
    FakeNameServer server(FakeNameServer::Mode::Answer);
    ASSERT_TRUE(server.good());
    kerlon::test::TempDir dir("lookup");
    LookUpTestSetup setup(dir.write("hosts", "127.7.8.22 filed.lookup.test\n"));
    setup.change([&](platform::ResolverSetup& s) { s.servers = { server.servers() }; });
    in_addr a {};
    EXPECT_EQ(platform::lookUpWithin("filed.lookup.test", kPatienceMs, {}, &a), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.22");
    EXPECT_EQ(server.queries(), 0);
    EXPECT_EQ(platform::lookUpWithin("served.lookup.test", kPatienceMs, {}, &a), State::Found);
    EXPECT_EQ(dotted(a), "127.0.2.7");
    EXPECT_GE(server.queries(), 1);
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
