// Name look-ups on workers of their own, against a resolver of the test's own
// that holds a name until released (a name server that does not answer); the
// system resolver against a name server of the test's own.
#include "quorra/platform/lookup.h"

#include "quorra/platform/resolver.h"
#include "quorra/platform/socket.h"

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

// A name server of the test's own, UDP and TCP on one port of a loopback
// address of this process's own, bound and listening before the constructor
// returns. Answer: every A query gets 127.0.2.7 (only those of known, when
// given: other names are answered "no such name"). Silent: no query is
// answered. Truncated: every query gets an empty answer marked truncated,
// and the TCP connections that follow are accepted and never answered.
class FakeNameServer {
public:
    enum class Mode { Answer, Silent, Truncated };
    explicit FakeNameServer(Mode mode, const std::string& known = std::string())
        : m_mode(mode)
        , m_known(known)
    {
        const std::string address = "127.85." + std::to_string(::getpid() % 250 + 1) + ".53";
        for (int i = 0; i < 20 && m_tcp < 0; ++i) {
            closeAll();
            m_udp = bound(SOCK_DGRAM, address, 0);
            if (m_udp >= 0) m_tcp = bound(SOCK_STREAM, address, m_port);
            if (m_tcp >= 0 && ::listen(m_tcp, 8) != 0) closeAll();
        }
        if (m_tcp >= 0) m_thread = std::thread([this] { serve(); });
        m_servers = address + ":" + std::to_string(m_port);
    }
    ~FakeNameServer()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        closeAll();
        for (int fd : m_connections)
            ::close(fd);
    }
    FakeNameServer(const FakeNameServer&) = delete;
    FakeNameServer& operator=(const FakeNameServer&) = delete;
    bool good() const { return m_tcp >= 0; }
    // For ResolverSetup::servers: "ADDRESS:PORT".
    const std::string& servers() const { return m_servers; }
    int queries() const { return m_queries; }
    int connections() const { return m_accepted; }
    // Connections the resolver closed.
    int closed() const { return m_closed; }

private:
    int bound(int type, const std::string& address, uint16_t port)
    {
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        socklen_t len = sizeof(a);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            if (fd >= 0) ::close(fd);
            return -1;
        }
        m_port = ntohs(a.sin_port);
        return fd;
    }
    void closeAll()
    {
        for (int* fd : { &m_udp, &m_tcp })
            if (*fd >= 0) ::close(*fd);
        m_udp = m_tcp = -1;
    }
    // The answer to one query (its header and question), or nothing.
    std::string reply(const char* query, size_t n) const
    {
        if (n < 12 || m_mode == Mode::Silent) return std::string();
        size_t end = 12; // past the question's name and its type and class
        while (end < n && query[end] != 0)
            end += static_cast<unsigned char>(query[end]) + 1;
        end += 5;
        if (end > n) return std::string();
        const bool a = query[end - 4] == 0 && query[end - 3] == 1;
        std::string name;
        for (size_t i = 12; i < end - 5; i += static_cast<unsigned char>(query[i]) + 1)
            name += (name.empty() ? "" : ".") + std::string(query + i + 1, static_cast<unsigned char>(query[i]));
        const bool known = m_known.empty() || name == m_known;
        const bool answer = m_mode == Mode::Answer && a && known;
        std::string r(query, end);
        r[2] = static_cast<char>(0x81 | (m_mode == Mode::Truncated ? 0x02 : 0)); // an answer (, truncated)
        r[3] = static_cast<char>(known ? 0x80 : 0x83); // no such name

        r[4] = 0, r[5] = 1; // one question
        r[6] = 0, r[7] = answer ? 1 : 0;
        for (int i = 8; i < 12; ++i)
            r[i] = 0;
        if (answer) {
            // The question's name, type A, class IN, 60 s, 127.0.2.7.
            const char record[] = { '\xc0', 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, '\x7f', 0, 2, 7 };
            r.append(record, sizeof(record));
        }
        return r;
    }
    void serve()
    {
        while (!m_stop) {
            std::vector<pollfd> fds { { m_udp, POLLIN, 0 }, { m_tcp, POLLIN, 0 } };
            for (int fd : m_connections)
                fds.push_back({ fd, POLLIN, 0 });
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                char query[512];
                sockaddr_in from {};
                socklen_t len = sizeof(from);
                const ssize_t n = ::recvfrom(m_udp, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n > 0) {
                    ++m_queries;
                    const std::string r = reply(query, static_cast<size_t>(n));
                    if (!r.empty())
                        ::sendto(m_udp, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
                }
            }
            if (fds[1].revents & POLLIN) {
                const int fd = ::accept(m_tcp, nullptr, nullptr);
                if (fd >= 0) {
                    m_connections.push_back(fd);
                    ++m_accepted;
                }
            }
            // A connection is read (and never answered) until the resolver closes it.
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                char buf[512];
                if (::recv(fds[i].fd, buf, sizeof(buf), 0) <= 0) {
                    ::close(fds[i].fd);
                    m_connections.erase(std::find(m_connections.begin(), m_connections.end(), fds[i].fd));
                    ++m_closed;
                }
            }
        }
    }
    const Mode m_mode;
    const std::string m_known;
    int m_udp = -1;
    int m_tcp = -1;
    uint16_t m_port = 0;
    std::string m_servers;
    std::vector<int> m_connections; // the serving thread's
    std::atomic<int> m_queries { 0 };
    std::atomic<int> m_accepted { 0 };
    std::atomic<int> m_closed { 0 };
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

// resolveIPv4With(host, ..., setup) on a thread of its own: its result and
// how long it took, or not ended within its bound and the patience.
struct Resolved {
    bool ended = false;
    bool found = false;
    in_addr address {};
    double ms = 0;
};

Resolved resolveOnAThread(const std::string& host, const platform::ResolverSetup& setup)
{
    auto call = std::make_shared<Resolved>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([=] {
        const auto t0 = Clock::now();
        call->found = platform::resolveIPv4With(host, &call->address, setup);
        call->ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        *done = true;
    }).detach();
    Resolved r;
    r.ended = kerlon::test::waitFor(
        [&] { return done->load(); }, kerlon::test::kPatienceS + platform::resolveBoundMs(host, setup) / 1000.0);
    if (r.ended) {
        r = *call;
        r.ended = true;
    }
    return r;
}

// The setup of a resolv.conf text (and RES_OPTIONS), asking the hosts file
// and then servers (the test's own name servers) in place of the text's.
platform::ResolverSetup setupOf(
    const std::string& resolvConf, const std::vector<std::string>& servers, const char* resOptions = nullptr)
{
    kerlon::test::TempDir dir("resolver");
    platform::ResolverSetup setup = platform::readResolverSetup(
        dir.write("resolv.conf", resolvConf), dir.write("nsswitch.conf", "hosts: files dns\n"), resOptions);
    setup.servers = servers;
    return setup;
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

// The system resolver asks the name servers it is given and ends by itself:
// a silent one, or one that answers truncated and whose TCP port accepts and
// never answers, ends the call by its bound (the look-up failed), and the
// connections it made are closed then; one that answers is had. A name of
// the hosts file is had without asking a name server.
TEST(ResolverTest, CallsEndWithinTheirBoundWhateverTheNameServerDoes)
{
    {
        FakeNameServer server(FakeNameServer::Mode::Answer);
        ASSERT_TRUE(server.good());
        const platform::ResolverSetup setup = setupOf("", { server.servers() });
        const Resolved r = resolveOnAThread("answered.resolver.test", setup);
        ASSERT_TRUE(r.ended);
        EXPECT_TRUE(r.found);
        EXPECT_EQ(dotted(r.address), "127.0.2.7");
        EXPECT_GE(server.queries(), 1);

        const Resolved local = resolveOnAThread("localhost", setup);
        ASSERT_TRUE(local.ended);
        EXPECT_TRUE(local.found);
        EXPECT_EQ(dotted(local.address), "127.0.0.1");
        EXPECT_EQ(server.queries(), 1) << "a name of the hosts file was asked of the name server";
    }
    {
        FakeNameServer server(FakeNameServer::Mode::Silent);
        ASSERT_TRUE(server.good());
        const Resolved r = resolveOnAThread("silent.resolver.test", setupOf("options timeout:1 attempts:1\n", { server.servers() }));
        ASSERT_TRUE(r.ended) << "the call went on past its bound";
        EXPECT_FALSE(r.found);
        EXPECT_GE(r.ms, 990);
        EXPECT_TRUE(kerlon::test::waitFor([&] { return server.queries() >= 1; }));
    }
    {
        // The truncated answer must come within the time-out for the resolver
        // to go over TCP: asked again until it has (a late serving thread).
        FakeNameServer server(FakeNameServer::Mode::Truncated);
        ASSERT_TRUE(server.good());
        const platform::ResolverSetup setup = setupOf("options timeout:2 attempts:1\n", { server.servers() });
        for (int i = 0; i < 10 && server.connections() == 0; ++i) {
            const Resolved r = resolveOnAThread("truncated.resolver.test", setup);
            ASSERT_TRUE(r.ended) << "the call went on past its bound";
            EXPECT_FALSE(r.found);
        }
        ASSERT_GE(server.connections(), 1) << "the resolver never asked over TCP";
        EXPECT_TRUE(kerlon::test::waitFor([&] { return server.closed() == server.connections(); }))
            << "a connection stayed open after the call ended";
    }
}

// resolv.conf, RES_OPTIONS and the hosts: line of nsswitch.conf as the
// system's resolver reads them.
TEST(ResolverTest, ReadsTheSystemResolversSettings)
{
    using Source = platform::ResolverSetup::Source;
    const std::vector<Source> filesDns { Source::Files, Source::Dns };
    struct Case {
        const char* name;
        std::string resolvConf;
        const char* resOptions;
        std::string nsswitch;
        std::vector<std::string> servers;
        std::vector<std::string> search;
        int ndots, timeoutS, attempts;
        bool rotate;
        std::vector<Source> sources;
    };
    const std::vector<Case> cases = {
        { "empty: the system's defaults", "", nullptr, "", { "127.0.0.1" }, {}, 1, 5, 2, false, filesDns },
        { "options", "nameserver 127.0.53.1\nnameserver 127.0.53.2\nsearch a.lan b.lan c.lan\n"
                     "options ndots:2 timeout:1 attempts:3 rotate\n",
            nullptr, "hosts: dns files\n", { "127.0.53.1", "127.0.53.2" }, { "a.lan", "b.lan", "c.lan" }, 2, 1, 3, true,
            { Source::Dns, Source::Files } },
        { "RES_OPTIONS after the file's", "options timeout:1 attempts:1\n", "timeout:3 rotate ndots:4", "",
            { "127.0.0.1" }, {}, 4, 3, 1, true, filesDns },
        { "limits", "nameserver 127.0.53.1\nnameserver 127.0.53.2\nnameserver 127.0.53.3\nnameserver 127.0.53.4\n"
                    "search d1 d2 d3 d4 d5 d6 d7 d8\noptions timeout:99 attempts:9 ndots:40\n",
            nullptr, "", { "127.0.53.1", "127.0.53.2", "127.0.53.3" }, { "d1", "d2", "d3", "d4", "d5", "d6" }, 15, 30, 5,
            false, filesDns },
        { "zero time-out and attempts", "options timeout:0 attempts:0\n", nullptr, "", { "127.0.0.1" }, {}, 1, 1, 1,
            false, filesDns },
        { "the last search or domain line; comments", "# nameserver 127.0.53.9\n; search x.lan\nsearch a.lan\n"
                                                      "domain b.lan\nnameserver 127.0.53.1 \n",
            nullptr, "", { "127.0.53.1" }, { "b.lan" }, 1, 5, 2, false, filesDns },
        { "myhostname, other sources and actions passed over", "", nullptr,
            "passwd: files\nhosts: files mdns4_minimal [NOTFOUND=return] myhostname [ !UNAVAIL=return ] dns # x\n",
            { "127.0.0.1" }, {}, 1, 5, 2, false, { Source::Files, Source::MyHostname, Source::Dns } },
        { "neither files nor dns", "", nullptr, "hosts: myhostname mdns4 resolve\n", { "127.0.0.1" }, {}, 1, 5, 2,
            false, { Source::MyHostname, Source::Files, Source::Dns } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kerlon::test::TempDir dir("resolver");
        const platform::ResolverSetup s = platform::readResolverSetup(
            dir.write("resolv.conf", c.resolvConf), dir.write("nsswitch.conf", c.nsswitch), c.resOptions);
        EXPECT_EQ(s.servers, c.servers);
        if (c.resolvConf.find("search") != std::string::npos || c.resolvConf.find("domain") != std::string::npos) {
            EXPECT_EQ(s.search, c.search);
        }
        EXPECT_EQ(s.ndots, c.ndots);
        EXPECT_EQ(s.timeoutS, c.timeoutS);
        EXPECT_EQ(s.attempts, c.attempts);
        EXPECT_EQ(s.rotate, c.rotate);
        EXPECT_EQ(s.sources, c.sources);
    }
    // The environment's RES_OPTIONS goes into the system's setup.
    const char* before = std::getenv("RES_OPTIONS");
    const std::string saved = before ? before : "";
    ::setenv("RES_OPTIONS", "timeout:3 attempts:4", 1);
    const platform::ResolverSetup system = platform::systemResolverSetup();
    EXPECT_EQ(system.timeoutS, 3);
    EXPECT_EQ(system.attempts, 4);
    if (before) ::setenv("RES_OPTIONS", saved.c_str(), 1);
    else ::unsetenv("RES_OPTIONS");
}

// The names asked, in the system resolver's order, and the bound of a call:
// a candidate's servers and rounds, times the candidates. The defaults (one
// name server, 5 s, two attempts) give 15 s; the most resolv.conf can ask for,
// 3 servers, 30 s, five attempts and six search domains, 6930 s.
TEST(ResolverTest, CandidatesAndTheBoundOfACall)
{
    struct Case {
        const char* host;
        int ndots;
        std::vector<std::string> search;
        std::vector<std::string> candidates;
    };
    const std::vector<std::string> abc { "a.lan", "b.lan", "c.lan" };
    const std::vector<Case> cases = {
        { "cas", 1, {}, { "cas" } },
        { "cas", 1, abc, { "cas.a.lan", "cas.b.lan", "cas.c.lan", "cas" } },
        { "cas.example.com", 1, abc, { "cas.example.com", "cas.example.com.a.lan", "cas.example.com.b.lan",
                                         "cas.example.com.c.lan" } },
        { "cas.example.com", 5, abc, { "cas.example.com.a.lan", "cas.example.com.b.lan", "cas.example.com.c.lan",
                                         "cas.example.com" } },
        { "cas.example.com.", 1, abc, { "cas.example.com" } },
        { "cas", 1, { "a.lan", ".", "b.lan." }, { "cas.a.lan", "cas", "cas.b.lan" } },
    };
    for (const Case& c : cases) {
        platform::ResolverSetup setup;
        setup.ndots = c.ndots;
        setup.search = c.search;
        EXPECT_EQ(platform::searchCandidates(c.host, setup), c.candidates) << c.host << " ndots " << c.ndots;
    }

    struct Bound {
        const char* resolvConf;
        const char* host;
        long ms;
    };
    const std::vector<Bound> bounds = {
        { "", "cas", 15000 },
        { "nameserver 127.0.53.1\nnameserver 127.0.53.2\nsearch a.lan b.lan c.lan\n", "cas", 4 * (2 * 5000 + 2 * 5000) },
        { "nameserver 127.0.53.1\nnameserver 127.0.53.2\noptions timeout:1 attempts:1\n", "cas", 2000 },
        { "nameserver 127.0.53.1\nnameserver 127.0.53.2\nnameserver 127.0.53.3\noptions timeout:5 attempts:3\n", "cas",
            3 * 5000 + 3 * 3000 + 3 * 6000 },
        { "nameserver 127.0.53.1\nnameserver 127.0.53.2\nnameserver 127.0.53.3\nsearch d1 d2 d3 d4 d5 d6 d7\n"
          "options timeout:30 attempts:5\n",
            "cas", 7 * 3 * (30 + 20 + 40 + 80 + 160) * 1000L },
    };
    for (const Bound& b : bounds) {
        kerlon::test::TempDir dir("resolver");
        const platform::ResolverSetup setup = platform::readResolverSetup(
            dir.write("resolv.conf", b.resolvConf), dir.write("nsswitch.conf", ""), nullptr);
        EXPECT_EQ(platform::resolveBoundMs(b.host, setup), b.ms) << b.resolvConf;
    }
    // Without the name servers among the sources, no wait at all.
    platform::ResolverSetup filesOnly;
    filesOnly.sources = { platform::ResolverSetup::Source::Files };
    EXPECT_EQ(platform::resolveBoundMs("cas", filesOnly), 0);
}

// A silent first name server (two here) and an answering one: each is given
// resolv.conf's time-out, not c-ares's own (5 s), once per candidate; with
// three search domains the name as written is found after the three.
TEST(ResolverTest, SilentFirstServersThenAnAnsweringOne)
{
    FakeNameServer silent1(FakeNameServer::Mode::Silent);
    FakeNameServer silent2(FakeNameServer::Mode::Silent);
    FakeNameServer live(FakeNameServer::Mode::Answer, "cas");
    ASSERT_TRUE(silent1.good() && silent2.good() && live.good());
    const std::vector<std::string> servers { silent1.servers(), silent2.servers(), live.servers() };
    {
        const Resolved r = resolveOnAThread("cas", setupOf("search a.lan b.lan c.lan\n", servers, "timeout:1 attempts:1"));
        ASSERT_TRUE(r.ended);
        EXPECT_TRUE(r.found);
        EXPECT_EQ(dotted(r.address), "127.0.2.7");
        EXPECT_EQ(live.queries(), 4) << "each candidate once";
        EXPECT_EQ(silent1.queries(), 4);
        // 8 s at 1 s per silent server; c-ares's own 5 s would take 40.
        EXPECT_GE(r.ms, 7900);
        EXPECT_LT(r.ms, 20000);
    }
    {
        const Resolved r = resolveOnAThread("cas", setupOf("options timeout:1 attempts:1\n", servers));
        ASSERT_TRUE(r.ended);
        EXPECT_TRUE(r.found);
        EXPECT_EQ(live.queries(), 4 + 1);
        EXPECT_EQ(silent2.queries(), 4 + 1);
        // 2 s; c-ares's own time-out would take 10.
        EXPECT_GE(r.ms, 1900);
        EXPECT_LT(r.ms, 7000);
    }
}

// Name servers that never answer: the search ends with the first candidate
// that no server answered in any round, each server asked once per round,
// within the call's bound.
TEST(ResolverTest, NameServersThatNeverAnswerEndTheCall)
{
    FakeNameServer silent1(FakeNameServer::Mode::Silent);
    FakeNameServer silent2(FakeNameServer::Mode::Silent);
    ASSERT_TRUE(silent1.good() && silent2.good());
    const platform::ResolverSetup setup = setupOf(
        "search a.lan b.lan\noptions timeout:1 attempts:2\n", { silent1.servers(), silent2.servers() });
    const long bound = platform::resolveBoundMs("cas", setup);
    ASSERT_EQ(bound, 3 * 4000);
    const Resolved r = resolveOnAThread("cas", setup);
    ASSERT_TRUE(r.ended) << "the call went on past its bound";
    EXPECT_FALSE(r.found);
    EXPECT_GE(r.ms, 3900);
    EXPECT_LT(r.ms, bound);
    EXPECT_TRUE(kerlon::test::waitFor([&] { return silent1.queries() == 2 && silent2.queries() == 2; }))
        << silent1.queries() << " and " << silent2.queries() << " queries";
}

// rotate: each look-up begins with the next name server; without it, always
// with the first.
TEST(ResolverTest, RotateSharesTheLookUpsAmongTheServers)
{
    for (const bool rotate : { false, true }) {
        SCOPED_TRACE(rotate ? "rotate" : "no rotate");
        FakeNameServer first(FakeNameServer::Mode::Answer);
        FakeNameServer second(FakeNameServer::Mode::Answer);
        ASSERT_TRUE(first.good() && second.good());
        const platform::ResolverSetup setup
            = setupOf(rotate ? "options rotate\n" : "", { first.servers(), second.servers() });
        for (int i = 0; i < 4; ++i) {
            const Resolved r = resolveOnAThread("rotated.resolver.test", setup);
            ASSERT_TRUE(r.ended && r.found);
        }
        EXPECT_EQ(first.queries(), rotate ? 2 : 4);
        EXPECT_EQ(second.queries(), rotate ? 2 : 0);
    }
}

// This machine's own host name, by the myhostname source: an address of this
// machine (a socket can be bound there), in any case of the name; another
// name is not had from it, nor the host name without the source.
TEST(ResolverTest, OwnHostNameWithoutTheHostsFile)
{
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof(name) - 1), 0);
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    kerlon::test::TempDir dir("resolver");
    platform::ResolverSetup setup;
    setup.sources = { platform::ResolverSetup::Source::Files, platform::ResolverSetup::Source::MyHostname };
    setup.hostsFile = dir.write("hosts", "127.0.0.1 localhost\n");
    for (const std::string& host : { std::string(name), upper }) {
        in_addr a {};
        ASSERT_TRUE(platform::resolveIPv4With(host, &a, setup)) << host;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at {};
        at.sin_family = AF_INET;
        at.sin_addr = a;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0) << dotted(a) << " is not of this machine";
        ::close(fd);
    }
    in_addr a {};
    EXPECT_FALSE(platform::resolveIPv4With(std::string(name) + "x", &a, setup));
    setup.sources = { platform::ResolverSetup::Source::Files };
    EXPECT_FALSE(platform::resolveIPv4With(name, &a, setup));
}

// A channel whose socket is not an open descriptor (poll answers POLLNVAL at
// once, every time): the call ends then, not at its bound (30 s here).
TEST(ResolverTest, InvalidDescriptorEndsTheCall)
{
    struct Counts {
        std::atomic<int> sent { 0 };
    };
    static Counts counts;
    static const ares_socket_functions never = {
        [](int, int, int, void*) -> ares_socket_t { return 1 << 20; }, // never open
        [](ares_socket_t, void*) { return 0; },
        [](ares_socket_t, const sockaddr*, ares_socklen_t, void*) { return 0; },
        [](ares_socket_t, void*, size_t, int, sockaddr*, ares_socklen_t*, void*) -> ares_ssize_t {
            errno = EAGAIN;
            return -1;
        },
        [](ares_socket_t, const iovec* v, int n, void*) -> ares_ssize_t {
            ++counts.sent;
            ares_ssize_t total = 0;
            for (int i = 0; i < n; ++i)
                total += static_cast<ares_ssize_t>(v[i].iov_len);
            return total;
        },
    };
    platform::ResolverSetup setup = setupOf("options timeout:30 attempts:1\n", { "127.0.0.1:53" });
    setup.sockets = &never;
    const Resolved r = resolveOnAThread("invalid.resolver.test", setup);
    ASSERT_TRUE(r.ended);
    EXPECT_FALSE(r.found);
    EXPECT_GE(counts.sent.load(), 1) << "the query was never sent";
    EXPECT_LT(r.ms, 15000) << "the call waited for its bound";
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
