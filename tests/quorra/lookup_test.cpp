// Name look-ups on workers of their own, against a resolver of the test's own
// that holds a name until released (a name server that does not answer).
#include "quorra/platform/lookup.h"

#include "support/testresolver.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using kerlon::test::TestResolver;
using State = platform::HostLookUp::State;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string dotted(const in_addr& a)
{
    char text[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &a, text, sizeof(text)) ? text : "";
}

// Far below a wait without end (the name server's own time-outs, or none),
// far above what a busy machine adds to a wait of a few hundred ms.
constexpr double kPromptMs = 5000;

} // namespace

// A dotted address and the empty host (the local host) ask no name server:
// had at once, the resolver never called. A name it does not know fails.
TEST(HostLookUpTest, AddressesWithoutANameServer)
{
    TestResolver resolver;
    in_addr a {};
    EXPECT_EQ(platform::HostLookUp("127.4.5.6").state(&a), State::Found);
    EXPECT_EQ(dotted(a), "127.4.5.6");
    EXPECT_EQ(platform::HostLookUp("").state(&a), State::Found);
    EXPECT_EQ(dotted(a), "127.0.0.1");
    EXPECT_EQ(platform::lookUpWithin("unknown.lookup.test", kerlon::test::kPatienceS * 1000, {}, &a),
        State::Failed);
    EXPECT_EQ(resolver.calls("unknown.lookup.test"), 1);
    EXPECT_EQ(resolver.calls("127.4.5.6"), 0);
}

// A name the name server does not answer: a wait ends at its bound, or at
// once when its stop flag says so, with the look-up still under way; a second
// look-up of the same name waits on that one (one worker, one resolver call);
// once the answer comes both have it, and the next look-up asks the resolver
// again (nothing kept).
TEST(HostLookUpTest, NameThatIsNotAnsweredHoldsNoCaller)
{
    TestResolver resolver;
    const std::string host = "held.lookup.test";
    resolver.add(host, "127.7.8.9");
    resolver.hold(host);
    platform::HostLookUp first(host);
    EXPECT_EQ(first.state(), State::UnderWay);

    auto t0 = Clock::now();
    EXPECT_EQ(first.wait(300, {}), State::UnderWay);
    double waited = msSince(t0);
    EXPECT_GE(waited, 290);
    EXPECT_LT(waited, kPromptMs);

    std::atomic<bool> stop { false };
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
    });
    t0 = Clock::now();
    EXPECT_EQ(first.wait(60000, [&] { return stop.load(); }), State::UnderWay);
    waited = msSince(t0);
    stopper.join();
    EXPECT_LT(waited, kPromptMs) << "the stop flag did not end the wait";

    platform::HostLookUp second(host);
    EXPECT_EQ(second.state(), State::UnderWay);
    ASSERT_TRUE(kerlon::test::waitFor([&] { return resolver.waiting() == 1; }));
    EXPECT_EQ(resolver.calls(host), 1) << "a second worker for a name already looked up";

    resolver.release(host);
    in_addr a {}, b {};
    EXPECT_EQ(first.wait(kerlon::test::kPatienceS * 1000, {}, &a), State::Found);
    EXPECT_EQ(second.wait(kerlon::test::kPatienceS * 1000, {}, &b), State::Found);
    EXPECT_EQ(dotted(a), "127.7.8.9");
    EXPECT_EQ(dotted(b), "127.7.8.9");

    // The worker is done: the next look-up is a new one.
    ASSERT_TRUE(kerlon::test::waitFor([&] {
        return platform::lookUpWithin(host, kerlon::test::kPatienceS * 1000, {}, &a) == State::Found
            && resolver.calls(host) == 2;
    })) << resolver.calls(host)
        << " resolver calls";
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
