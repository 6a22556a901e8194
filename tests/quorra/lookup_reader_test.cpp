// The thread that reads the look-up helpers' answers, when the system makes no
// thread (a process limit): one line naming it and why, once a spell, as for a
// helper that cannot be started; the look-up fails without leaving its helper,
// and the next look-up after the limit eased is had.
#include "quorra/platform/lookup.h"
#include "quorra/platform/thread.h"

#include "support/occurrences.h"
#include "support/ownuser.h"
#include "support/testresolver.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/resource.h>

#include <cerrno>
#include <string>

using kerlon::test::occurrences;

namespace {

const std::string kLine = "HostLookUp: the thread that reads the look-up helpers' answers cannot be started "
                          "(Resource temporarily unavailable): host names are not looked up\n";

std::string dotted(const in_addr& a)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

// Under the seam: every look-up fails at once, one line for the spell, no
// process left; the look-up after it ended is had, and a new spell is said
// again.
TEST(LookUpReader, RefusedThreadIsOneLineASpellAndAFailedLookUp)
{
    kerlon::test::TestResolver resolver;
    resolver.add("station.test", "127.0.0.9");
    resolver.add("caster.test", "127.0.0.10");
    in_addr a {};

    ::testing::internal::CaptureStderr();
    platform::failThreadStarts(EAGAIN);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(platform::lookUpWithin("station.test", 5000, {}, &a), platform::HostLookUp::State::Failed);
    EXPECT_EQ(platform::lookUpProcesses(), 0); // the helper was ended with its look-up
    platform::failThreadStarts(0);
    ASSERT_EQ(platform::lookUpWithin("station.test", 30000, {}, &a), platform::HostLookUp::State::Found);
    EXPECT_EQ(dotted(a), "127.0.0.9");
    // The reader ends with its last process; the next spell begins with a start.
    ASSERT_TRUE(kerlon::test::waitFor([] { return platform::lookUpProcesses() == 0; }));
    platform::failThreadStarts(EAGAIN);
    EXPECT_EQ(platform::lookUpWithin("caster.test", 5000, {}, &a), platform::HostLookUp::State::Failed);
    platform::failThreadStarts(0);
    // The spell ends with the next look-up.
    EXPECT_EQ(platform::lookUpWithin("caster.test", 30000, {}, &a), platform::HostLookUp::State::Found);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrences(err, kLine), 2u) << err;
    EXPECT_EQ(occurrences(err, "HostLookUp:"), 2u) << err;
}

// Under a real limit: a user of its own with room for the helper and not for
// the reading thread (RLIMIT_NPROC 2 of a hard 3): the line, the look-up
// failed and no process of it left; raised to 3, the next look-up is had.
// The user runs a copy of the helper that it can reach. Exit status: 0, else
// the bit of the step that failed.
TEST(LookUpReader, ProcessLimitIsTheLineAndTheNextLookUpFindsTheName)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as a user of its own";
    const uid_t uid = kerlon::test::unusedUserId();
    kerlon::test::OwnUserFolder folder(uid, "kerlon_lookup_reader");
    const std::string helper = folder.add(KERLON_TEST_LOOKUP, "kerlon_test_lookup");
    const std::string unreachable = folder.unreachable();
    if (!unreachable.empty()) GTEST_SKIP() << unreachable;
    kerlon::test::TestResolver resolver(helper);
    resolver.add("station.test", "127.0.0.9");
    const kerlon::test::OwnUserRun run = kerlon::test::runAsOwnUser(uid, 2, 3, [] {
        int failed = 0;
        in_addr a {};
        if (platform::lookUpWithin("station.test", 30000, {}, &a) != platform::HostLookUp::State::Failed)
            failed |= 1;
        if (platform::lookUpProcesses() != 0) failed |= 2;
        const rlimit more { 3, 3 };
        if (::setrlimit(RLIMIT_NPROC, &more) != 0) failed |= 4;
        if (platform::lookUpWithin("station.test", 30000, {}, &a) != platform::HostLookUp::State::Found
            || dotted(a) != "127.0.0.9")
            failed |= 8;
        return failed;
    });
    ASSERT_NE(run.status, 120) << "the child could not become a user of its own: " << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(occurrences(run.err, kLine), 1u) << run.err;
}

} // namespace
