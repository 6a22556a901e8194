// The starts of one thread of a device or service that the system may refuse:
// which refused starts are said (the first of a spell and every 60th, a spell
// counted in starts made, refused or not), what the line says, and what is
// owed.
#include "io/threadstart.h"

#include "quorra/platform/thread.h"
#include "support/console.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Makes the starts of pattern in turn ('R' refused, 'S' made); the numbers
// (from 1) of the starts whose refusal was said.
std::vector<int> saidStarts(const std::string& pattern)
{
    ThreadStart starts("reader thread", "the device is not read");
    std::vector<int> said;
    for (size_t i = 0; i < pattern.size(); ++i) {
        kerlon::test::Console console;
        platform::failThreadStarts(pattern[i] == 'R' ? EAGAIN : 0);
        std::thread thread;
        const bool started = starts.start("Test::start", thread, [] {});
        platform::failThreadStarts(0);
        EXPECT_EQ(started, pattern[i] == 'S');
        EXPECT_EQ(thread.joinable(), started);
        if (thread.joinable()) thread.join();
        if (!console.err.str().empty()) said.push_back(static_cast<int>(i + 1));
        EXPECT_TRUE(console.out.str().empty());
    }
    return said;
}

std::string times(int n, char c)
{
    return std::string(static_cast<size_t>(n), c);
}

TEST(ThreadStart, RefusalsSaidAtTheFirstOfASpellAndEverySixtieth)
{
    struct Case {
        const char* what;
        std::string pattern;
        std::vector<int> said;
    };
    const std::vector<Case> cases = {
        { "one refusal", "R", { 1 } },
        { "a spell of 130", times(130, 'R'), { 1, 61, 121 } },
        { "refusals between starts made count in their spell", "R" + times(30, 'S') + "R" + times(59, 'R'),
            { 1, 91 } },
        // A new spell: none of the 60 starts before it was refused.
        { "after 60 starts made", "R" + times(60, 'S') + "RR", { 1, 62 } },
        { "after 59 starts made", "R" + times(59, 'S') + "RR", { 1 } },
        { "starts made only", times(5, 'S'), {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(saidStarts(c.pattern), c.said);
    }
}

TEST(ThreadStart, LineNamesTheThreadTheReasonAndTheRefusalsSoFar)
{
    ThreadStart starts("client thread", "the caster is not connected");
    std::vector<std::string> lines;
    for (int i = 0; i < 61; ++i) {
        kerlon::test::Console console;
        platform::failThreadStarts(i == 0 ? ENOMEM : EAGAIN);
        std::thread thread;
        starts.start("MicaNTRIP::start", thread, [] {});
        platform::failThreadStarts(0);
        if (!console.err.str().empty()) lines.push_back(console.err.str());
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
        "MicaNTRIP::start: the client thread cannot be started (Cannot allocate memory): the caster is not "
        "connected until a start succeeds\n");
    EXPECT_EQ(lines[1],
        "MicaNTRIP::start: the client thread cannot be started (Resource temporarily unavailable): the "
        "caster is "
        "not connected until a start succeeds, 61 starts refused so far\n");
    EXPECT_EQ(starts.refused(), 61);
}

// A refused start is owed until a start is made or the owner gives it up.
TEST(ThreadStart, RefusedStartOwedUntilMadeOrCancelled)
{
    ThreadStart starts("reader thread", "the device is not read");
    kerlon::test::Console console;
    std::thread thread;
    EXPECT_FALSE(starts.owed());
    platform::failThreadStarts(EAGAIN);
    EXPECT_FALSE(starts.start("Test::start", thread, [] {}));
    EXPECT_TRUE(starts.owed());
    starts.cancel();
    EXPECT_FALSE(starts.owed());
    EXPECT_FALSE(starts.start("Test::start", thread, [] {}));
    EXPECT_TRUE(starts.owed());
    platform::failThreadStarts(0);
    std::atomic<bool> ran { false };
    ASSERT_TRUE(starts.start("Test::start", thread, [&] { ran = true; }));
    thread.join();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(starts.owed());
}

} // namespace
