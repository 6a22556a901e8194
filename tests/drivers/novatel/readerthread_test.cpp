// The reader thread that every receiver driver starts and stops: a second start
// while a reader runs is refused, a reader that ended by itself is joined and
// started again, stop joins, and a reader the system does not start is a line
// and a start owed.
#include "drivers/novatel/readerthread.h"

#include "quorra/platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

namespace {

// A reader loop that runs until stopped or released, counting its runs; like
// a driver's loop it clears the running flag when it ends by itself.
struct Loop {
    std::atomic<bool> running { false };
    std::atomic<bool> release { false };
    std::atomic<int> runs { 0 };

    void operator()()
    {
        ++runs;
        while (running && !release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        running = false;
    }
};

TEST(ReaderThread, SecondStartRefusedWhileRunningThenRestartedAfterTheLoopEnded)
{
    ThreadStart starts("reader thread", "the device is not read");
    std::thread thread;
    Loop loop;
    int prepared = 0;
    bool joinableAtPrepare = true;
    const std::function<void()> body = [&] { loop(); };
    auto prepare = [&] {
        ++prepared;
        joinableAtPrepare = thread.joinable();
    };
    ASSERT_TRUE(readerthread::start(thread, loop.running, starts, "Test", false, body, prepare));
    EXPECT_EQ(prepared, 1);
    EXPECT_FALSE(joinableAtPrepare);
    EXPECT_TRUE(thread.joinable());

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(readerthread::start(thread, loop.running, starts, "Test", false, body, prepare));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Test::start: reader thread already running\n");
    EXPECT_EQ(prepared, 1); // nothing reset under the running reader

    // The loop ends by itself (the end of its stream); its thread is still joinable.
    loop.release = true;
    while (loop.running)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(thread.joinable());
    loop.release = false;
    ASSERT_TRUE(readerthread::start(thread, loop.running, starts, "Test", false, body, prepare));
    EXPECT_EQ(prepared, 2);
    EXPECT_FALSE(joinableAtPrepare); // the previous reader was joined before the reset

    readerthread::stop(thread, loop.running, starts, 0);
    EXPECT_FALSE(thread.joinable());
    EXPECT_FALSE(loop.running);
    EXPECT_EQ(loop.runs, 2);
}

TEST(ReaderThread, StopRightAfterStartEndsTheReader)
{
    ThreadStart starts("reader thread", "the device is not read");
    for (int i = 0; i < 50; ++i) {
        std::thread thread;
        Loop loop;
        ASSERT_TRUE(readerthread::start(thread, loop.running, starts, "Test", false, [&] { loop(); }, {}));
        readerthread::stop(thread, loop.running, starts, 0); // returns once the reader is joined
        EXPECT_FALSE(thread.joinable());
        EXPECT_FALSE(loop.running);
        EXPECT_LE(loop.runs, 1);
    }
    // Nothing started: stop only clears the flag.
    std::thread none;
    std::atomic<bool> running { true };
    readerthread::stop(none, running, starts, 0);
    EXPECT_FALSE(running);
}

// A reader the system does not start: false with its line, the running flag
// cleared again, the start owed until a stop or a start that runs.
TEST(ReaderThread, RefusedStartClearsTheRunningFlag)
{
    ThreadStart starts("reader thread", "the device is not read");
    std::thread thread;
    Loop loop;
    ::testing::internal::CaptureStderr();
    platform::failThreadStarts(EAGAIN);
    const bool started = readerthread::start(thread, loop.running, starts, "Test", true, [&] { loop(); }, {});
    platform::failThreadStarts(0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
        "Test::start: the reader thread cannot be started (Resource temporarily unavailable): the device is not "
        "read until a start succeeds\n");
    EXPECT_FALSE(started);
    EXPECT_FALSE(loop.running);
    EXPECT_FALSE(thread.joinable());
    EXPECT_TRUE(starts.owed());
    readerthread::stop(thread, loop.running, starts, 0);
    EXPECT_FALSE(starts.owed());
    EXPECT_EQ(loop.runs, 0);

    ASSERT_TRUE(readerthread::start(thread, loop.running, starts, "Test", false, [&] { loop(); }, {}));
    readerthread::stop(thread, loop.running, starts, 0);
    EXPECT_EQ(loop.runs, 1);
}

} // namespace
