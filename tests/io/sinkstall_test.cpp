// A sink's stall and its console lines on a clock the tests move on: a sink
// that keeps stalling and taking says so at most once a minute with the
// stalls summed, and what no line summed by the end is reported then. The
// writer keeps the rest of a write taken in part, which gets one more attempt
// at the end, and leaves a line end in its place when the next port leads to
// the same reader.
#include "io/sinkstall.h"
#include "io/stream.h"

#include "support/console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

using kerlon::test::Console;

namespace {

using Clock = SinkStall::Clock;

// The clock of the stall, moved on by the test.
struct TestClock {
    Clock::time_point now = Clock::now();
    std::function<Clock::time_point()> function()
    {
        return [this] { return now; };
    }
};

const std::string kNoData = "[INFO] Out takes no data, dropping what is written to it\n";

// "[INFO] Out takes data again, <counts>".
std::string again(const std::string& counts)
{
    return "[INFO] Out takes data again, " + counts + "\n";
}

// A reader slower than the writer: every 2 s a stall in which two writes of
// 100 bytes are dropped, `stalls` times (the first at the clock's time); each
// ends with a write taken whole, but the last one when stillStalled.
void slowReader(SinkStall& stall, TestClock& clock, int stalls, bool stillStalled)
{
    for (int k = 0; k < stalls; ++k) {
        if (k > 0) clock.now += std::chrono::seconds(2);
        stall.slow();
        stall.drop(100);
        stall.drop(100);
        if (k + 1 < stalls || !stillStalled) stall.took();
    }
}

} // namespace

// A stall every 2 s for two and a half minutes: the first stall is reported
// as one pair at once, then "takes no data" comes with the next stall and
// "takes data again" a minute after the one before, summing the stalls in
// between; at the end the stalls since the last line are summed, on a line of
// its own when the last stall still runs. Each byte dropped is counted once.
TEST(SinkStallTest, SinkThatKeepsStallingSaysSoAtMostOnceAMinute)
{
    struct Case {
        const char* name;
        bool stillStalled;
        std::string end; // the line of the end
    };
    const Case cases[] = {
        { "taking at the end", false, again("3000 bytes in 30 writes dropped in 15 stalls") },
        { "stalled at the end", true,
            "[INFO] Out still takes no data at the end, 3000 bytes in 30 writes dropped in 15 stalls\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClock clock;
        Console console;
        SinkStall stall("Out");
        stall.setClock(clock.function());
        slowReader(stall, clock, 76, c.stillStalled); // stalls at 0, 2, ..., 150 s
        // A pair at 0 s; "takes data again" at 60 and 120 s, each summing the
        // 30 stalls after the line before.
        const std::string minute = again("6000 bytes in 60 writes dropped in 30 stalls");
        EXPECT_EQ(console.out.str(), kNoData + again("200 bytes in 2 writes dropped") + kNoData + minute + kNoData + minute + kNoData);
        console.clear();
        stall.finish(); // stalls at 122 to 150 s
        EXPECT_EQ(console.out.str(), c.end);
        console.clear();
        stall.finish();
        EXPECT_EQ(console.out.str(), "") << "the end is reported once";
    }
}

// The minute counts from the last "takes data again" line: a stall that ends
// 59 s after it says nothing yet, and the first write taken whole once the
// minute is over gives the line. A stall without drops counts as none, and a
// sink that took data for more than a minute reports its next stall as one
// pair at once, with the old wording.
TEST(SinkStallTest, TheLineComesWithTheFirstWriteTakenOnceTheMinuteIsOver)
{
    TestClock clock;
    Console console;
    SinkStall stall("Out");
    stall.setClock(clock.function());
    stall.slow();
    stall.drop(1);
    stall.took(); // "1 byte in 1 write"
    clock.now += std::chrono::seconds(59);
    stall.slow();
    stall.drop(10);
    stall.took();
    stall.slow(); // taken late, nothing dropped
    stall.took();
    clock.now += std::chrono::milliseconds(999);
    stall.took();
    EXPECT_EQ(console.out.str(), kNoData + again("1 byte in 1 write dropped") + kNoData);
    clock.now += std::chrono::milliseconds(1);
    stall.took();
    stall.took();
    EXPECT_EQ(console.out.str(), kNoData + again("1 byte in 1 write dropped") + kNoData + again("10 bytes in 1 write dropped"));
    console.clear();

    clock.now += std::chrono::seconds(61);
    stall.slow();
    stall.drop(7);
    stall.drop(7);
    stall.took();
    EXPECT_EQ(console.out.str(), kNoData + again("14 bytes in 2 writes dropped"));
    console.clear();
    stall.finish();
    EXPECT_EQ(console.out.str(), "") << "nothing left to report";
}

namespace {

// A device for the writer: takes what its room allows, keeps what it took and
// the wait of every attempt.
struct Device {
    size_t room = 1 << 20;
    std::string taken;
    std::vector<int> waits;
    SinkWriter::Device function()
    {
        return [this](const char* data, size_t n, int waitMs) {
            waits.push_back(waitMs);
            SinkWriter::Attempt a;
            a.taken = std::min(n, room);
            room -= a.taken;
            taken.append(data, a.taken);
            return a;
        };
    }
};

const std::string kSentence = "$GPGGA,1*00\r\n"; // 13 bytes

} // namespace

// The end of the run: the rest of a sentence the device took in part gets
// one more attempt, which waits kDeviceWriteWaitMs although the device is
// stalled, so that the far end gets the whole sentence when the device takes
// it; what it does not take is reported on the end's line.
TEST(SinkWriterTest, RestGetsOneMoreAttemptAtTheEnd)
{
    struct Case {
        const char* name;
        size_t roomAtEnd;
        std::string far; // what the far end has at the end
        std::string line; // the end's line
    };
    const Case cases[] = {
        { "taken at the end", 100, kSentence, "" },
        { "taken in part at the end", 3, kSentence.substr(0, 8), "[INFO] Out still takes no data at the end, 5 bytes in 1 write dropped\n" },
        { "not taken at the end", 0, kSentence.substr(0, 5),
            "[INFO] Out still takes no data at the end, 8 bytes in 1 write dropped\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Console console;
        Device device;
        SinkWriter writer("Out");
        device.room = 5;
        EXPECT_EQ(writer.write(kSentence.data(), kSentence.size(), device.function()), 5);
        EXPECT_TRUE(writer.pending());
        device.room = c.roomAtEnd;
        writer.finish(device.function(), kDeviceWriteWaitMs);
        EXPECT_FALSE(writer.pending());
        EXPECT_EQ(device.taken, c.far);
        EXPECT_EQ(device.waits, (std::vector<int> { kDeviceWriteWaitMs, kDeviceWriteWaitMs }));
        EXPECT_EQ(console.out.str(), c.line);
    }
}

// A rest forgotten at a loss never goes to the next connection or port. The
// next port that leads to the same reader (a serial line plugged back) gets a
// line end first, the rest's own, so that the reader's cut front ends as a
// line of its own; a new connection gets the next sentence at once.
TEST(SinkWriterTest, ForgottenRestLeavesALineEndForTheSameReaderOnly)
{
    struct Case {
        const char* name;
        std::string sentence;
        bool sameFarEnd;
        std::string next; // what the device gets after the loss
    };
    const std::string lf = "$GPGGA,2*00\n";
    const Case cases[] = {
        { "serial, CR LF", kSentence, true, "\r\n" + kSentence },
        { "serial, LF", lf, true, "\n" + lf },
        { "serial, cut before the LF", kSentence, true, "\n" + kSentence },
        { "new connection", kSentence, false, kSentence },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Console console;
        Device device;
        SinkWriter writer("Out");
        device.room = std::string(c.name).find("before the LF") != std::string::npos ? c.sentence.size() - 1 : 5;
        const int64_t taken = writer.write(c.sentence.data(), c.sentence.size(), device.function());
        EXPECT_GT(taken, 0);
        EXPECT_LT(taken, static_cast<int64_t>(c.sentence.size()));
        writer.forgetRest(c.sameFarEnd);
        EXPECT_EQ(writer.pending(), c.sameFarEnd);
        device.taken.clear();
        device.room = 1 << 20;
        EXPECT_EQ(writer.write(c.sentence.data(), c.sentence.size(), device.function()),
            static_cast<int64_t>(c.sentence.size()));
        EXPECT_EQ(device.taken, c.next);
        EXPECT_EQ(console.out.str(), "") << "a loss is no stall";
    }
}
