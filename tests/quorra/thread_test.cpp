// Threads started without an exception: a thread the system does not make is
// an error number, the thread left empty and its body never run, under a real
// process limit as under the tests' seam.
#include "quorra/platform/thread.h"

#include "support/ownuser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

using kerlon::test::OwnUserRun;
using kerlon::test::runAsOwnUser;

namespace {

// The seam makes every start fail with its error until it is cleared; then
// both kinds of start run their body.
TEST(StartThread, RefusedStartsLeaveNoThreadUntilTheyAreMadeAgain)
{
    for (const int err : { EAGAIN, ENOMEM }) {
        SCOPED_TRACE(err);
        std::atomic<int> ran { 0 };
        platform::failThreadStarts(err);
        std::thread thread;
        EXPECT_EQ(platform::startThread(thread, [&] { ++ran; }), err);
        EXPECT_FALSE(thread.joinable());
        EXPECT_EQ(platform::startDetachedThread([&] { ++ran; }), err);
        platform::failThreadStarts(0);

        ASSERT_EQ(platform::startThread(thread, [&] { ++ran; }), 0);
        ASSERT_TRUE(thread.joinable());
        thread.join();
        EXPECT_EQ(ran, 1); // the refused bodies never ran
        std::atomic<bool> detachedRan { false };
        ASSERT_EQ(platform::startDetachedThread([&] { detachedRan = true; }), 0);
        while (!detachedRan)
            std::this_thread::yield();
    }
}

// Under RLIMIT_NPROC 1 a user of its own has no room for a thread: the system
// refuses it (std::thread throws EAGAIN, the oracle), and the starts here say
// EAGAIN without throwing. Exit status: 0, else the bit of the step that failed.
TEST(StartThread, ProcessLimitIsAnErrorNumber)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as a user of its own";
    const OwnUserRun run = runAsOwnUser(kerlon::test::unusedUserId(), 1, 1, [] {
        int failed = 0;
        try {
            std::thread([] {}).join();
            failed |= 1; // the limit did not bite
        } catch (const std::system_error& e) {
            if (e.code().value() != EAGAIN) failed |= 2;
        }
        std::atomic<bool> ran { false };
        std::thread thread;
        try {
            if (platform::startThread(thread, [&] { ran = true; }) != EAGAIN || thread.joinable())
                failed |= 4;
            if (platform::startDetachedThread([&] { ran = true; }) != EAGAIN) failed |= 8;
        } catch (...) {
            failed |= 16;
        }
        if (ran) failed |= 32;
        return failed;
    });
    ASSERT_NE(run.status, 120) << "the child could not become a user of its own: " << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
}

} // namespace
