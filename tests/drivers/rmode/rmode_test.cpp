// R-Mode reader: INRO sentences with checksums computed by Python, written
// into a pseudo-terminal opened as the application opens the R-Mode port, and
// the reader's failure reports, UTC split and replay from a file.
#include "drivers/rmode/rmode.h"
#include "gnssdef.h"

#include "io/serialstream.h"
#include "io/stream.h"
#include "support/memorystream.h"
#include "support/pty.h"
#include "support/python.h"
#include "support/tempdir.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kerlon::test;

namespace {

// The sentence bodies (between '$' and '*') with their checksums from Python.
std::vector<std::string> withChecksums(const std::vector<std::string>& bodies)
{
    // Each body becomes one printed line: the XOR of its character codes starting from 0. The body
    // is pasted into a single-quoted Python literal, so it must hold no quote or backslash.
    std::string program = "import functools\n";
    for (const auto& b : bodies)
        program += "print(functools.reduce(lambda a, c: a ^ ord(c), '" + b + "', 0))\n";
    const std::vector<double> sums = pythonNumbers(program);
    std::vector<std::string> out;
    // An empty result marks a failed Python run; callers must check the size before indexing.
    if (sums.size() != bodies.size()) return out;
    for (size_t i = 0; i < bodies.size(); ++i) {
        // The suffix is '*', two hex digits, CR, LF and the terminating null: six bytes. ASCII
        // bodies keep the XOR below 128, so two digits are enough.
        char cs[8];
        std::snprintf(cs, sizeof cs, "*%02X\r\n", static_cast<unsigned>(sums[i]));
        out.push_back("$" + bodies[i] + cs);
    }
    return out;
}

// "INRO,RFD," + the data fields of the long layout (value2 left out for the short one).
std::string inro(const std::string& time, const std::string& lat, const char* ns, const std::string& lon,
    const char* ew, const std::string& jamming, bool longLayout = true, const std::string& status = "1111",
    const std::string& utc = "093015.25")
{
    // The long layout has 22 fields and so 21 commas, the short one 20. The tests on wrong field
    // counts start from these two numbers.
    return "INRO,RFD," + time + "," + lat + "," + ns + "," + lon + "," + ew + ",1.5," + (longLayout ? "2.5," : "")
        + "7,300,9,1,0," + utc + "," + status + "," + jamming + ",1,37.6,127.1,37.7,127.2";
}

std::string withoutLastField(const std::string& body)
{
    return body.substr(0, body.rfind(','));
}

// The checksum report for a sentence whose two digits were replaced.
std::string checksumError(const std::string& sent, const std::string& right)
{
    // Both sentences must end in two hex digits, CR and LF, which puts the digits at size - 4.
    // std::hex stays set for both numbers and pads nothing, so digits "00" are reported as 0x0.
    std::ostringstream os;
    os << "RMode Checksum Error : expected: 0x" << std::hex << std::stoul(right.substr(right.size() - 4, 2), nullptr, 16)
       << ", received: 0x" << std::stoul(sent.substr(sent.size() - 4, 2), nullptr, 16) << "\n";
    return os.str();
}

// Copies of the messages handed to the handler, from any thread.
struct Received {
    // Guards messages, which the reader thread appends to while the test thread counts them.
    std::mutex mutex;
    std::vector<RMode::_inro_msg> messages;

    RMode::RModeHandler handler()
    {
        // The handler holds a pointer to this object, so a started reader must be stopped before
        // the object is destroyed.
        return [this](RMode::_inro_msg* m, void* user) {
            EXPECT_EQ(user, nullptr);
            std::lock_guard<std::mutex> lock(mutex);
            messages.push_back(*m);
            return true;
        };
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.size();
    }
};

// Opens the application's serial port on a pseudo-terminal, so that a test sends bytes through pty
// and the reader takes them from port. A failed assertion in SetUp keeps the test body from
// running with an unusable port.
class RModeSerial : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(pty.name.empty()) << "no pseudo-terminal";
        // The device text the application builds for the R-Mode port.
        port = std::make_unique<Serial>(pty.name + ":9600:8:n:1:off", true);
        ASSERT_TRUE(port->good());
        ASSERT_EQ(port->baud(), 9600);
        ASSERT_TRUE(port->timeout(100));
    }
    // Declared before port, so the port is destroyed first, while the pseudo-terminal still
    // exists.
    Pty pty;
    std::unique_ptr<Serial> port;
};

TEST_F(RModeSerial, SentencesReachTheHandlerWithTheirValues)
{
    // The positions matter, as the stream and the checks below pick sentences by index. Only 0, 1,
    // 2 and 7 are to be delivered; 3 and 4 have a wrong number of fields, 5 and 6 a missing or
    // wrong checksum.
    const std::vector<std::string> bodies = {
        inro("123.5", "37.5", "N", "126.9", "E", "0"), // long layout
        inro("124.5", "37.5", "S", "126.9", "W", "1", true, "10"), // south, west, jamming
        inro("125.5", "37.5", "N", "126.9", "E", "0", false), // short layout
        inro("126.5", "37.5", "N", "126.9", "E", "0") + ",5", // 22 commas
        withoutLastField(inro("127.5", "37.5", "N", "126.9", "E", "0", false)), // 19 commas
        inro("128.5", "37.5", "N", "126.9", "E", "1"), // sent without its checksum
        inro("129.5", "37.5", "N", "126.9", "E", "1"), // sent with a wrong checksum
        inro("", "", "N", "126.9", "E", "", true, "0101"), // empty time, latitude and jamming
    };
    const std::vector<std::string> s = withChecksums(bodies);
    ASSERT_EQ(s.size(), bodies.size()) << "python3 must be installed";
    ASSERT_EQ(std::count(bodies[3].begin(), bodies[3].end(), ','), 22);
    ASSERT_EQ(std::count(bodies[4].begin(), bodies[4].end(), ','), 19);
    // size - 3 is the second checksum digit. '0' becomes '1' and anything else becomes '0', so the
    // digit differs whatever the checksum was.
    std::string wrong = s[6];
    wrong[wrong.size() - 3] = wrong[wrong.size() - 3] == '0' ? '1' : '0';
    const std::string stream = "noise\r\n" + s[0] + s[1] + s[2] + s[3] + s[4] + "$" + bodies[5] + "\r\n" + wrong
        + "$INRO,RFD,1" + s[7]; // an unfinished sentence restarted by the next '$'

    RMode r(port.get());
    Received got;
    // Set before start(), so the reader thread finds the handler in place from its first sentence.
    r.m_handler = got.handler();
    ::testing::internal::CaptureStderr();
    r.start(false);
    pty.send(stream);
    // The last good sentence is also the last in the stream, so once four messages are in, the
    // refused ones before it have been dealt with. A time-out here shows up in the size check
    // below.
    kerlon::test::waitFor([&] { return got.count() >= 4; });
    r.stop();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r.m_thread.joinable());
    // The exact text also shows that the leading noise, the sentences with 19 and 22 commas and
    // the unfinished one are dropped without a report.
    EXPECT_EQ(errors, "RMode: sentence without checksum refused\n" + checksumError(wrong, s[6]));

    std::lock_guard<std::mutex> lock(got.mutex);
    ASSERT_EQ(got.messages.size(), 5u); // four sentences, and the last once more at stop()
    const RMode::_inro_msg& a = got.messages[0];
    EXPECT_EQ(a.time, 123.5);
    EXPECT_EQ(a.latitude, 37.5);
    EXPECT_EQ(a.longitude, 126.9);
    EXPECT_EQ(a.value1, 1.5f);
    EXPECT_EQ(a.value2, 2.5f);
    EXPECT_EQ(a.number1, 7);
    // 300 wraps to 44.
    EXPECT_EQ(a.number2, 300 % 256); // an 8-bit field
    EXPECT_EQ(a.number3, 9);
    EXPECT_TRUE(a.tstatus);
    EXPECT_FALSE(a.gstatus);
    EXPECT_EQ(a.utc.hour, 9);
    EXPECT_EQ(a.utc.minute, 30);
    EXPECT_EQ(a.utc.second, 15.25);
    EXPECT_EQ(RMode::toString(a.utc), "09:30:15.25");
    EXPECT_TRUE(a.flags[0] && a.flags[1] && a.flags[2] && a.flags[3]);
    EXPECT_FALSE(a.jamming);
    EXPECT_TRUE(a.spoofing);
    EXPECT_EQ(a.latitude2, 37.6);
    EXPECT_EQ(a.longitude2, 127.1);
    EXPECT_EQ(a.latitude3, 37.7);
    EXPECT_EQ(a.longitude3, 127.2);

    const RMode::_inro_msg& b = got.messages[1];
    EXPECT_EQ(b.latitude, -37.5);
    EXPECT_EQ(b.longitude, -126.9);
    // The second and third positions have no hemisphere letters of their own; S and W of the first
    // position negate them too.
    EXPECT_EQ(b.latitude2, -a.latitude2);
    EXPECT_EQ(b.longitude2, -a.longitude2);
    EXPECT_EQ(b.latitude3, -a.latitude3);
    EXPECT_EQ(b.longitude3, -a.longitude3);
    EXPECT_TRUE(b.jamming);
    // A status shorter than four digits is aligned to the right: "10" reads as "0010", which sets
    // only flags[2].
    const bool flags10[4] = { false, false, true, false };
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(b.flags[i], flags10[i]) << i;

    const RMode::_inro_msg& c = got.messages[2];
    EXPECT_EQ(c.time, 125.5);
    EXPECT_EQ(c.value1, 1.5f);
    // The message before this one carried 2.5, so zero shows that the short layout clears value2
    // instead of keeping the old value.
    EXPECT_EQ(c.value2, 0.0f);
    EXPECT_EQ(c.number1, 7);
    EXPECT_EQ(c.utc.minute, 30);
    EXPECT_EQ(c.latitude3, a.latitude3);
    EXPECT_EQ(c.longitude3, a.longitude3);

    // This is bodies[7]. Its empty time and latitude must come out invalid, not zero or left over
    // from the previous message, while the longitude after them still lands in its own field.
    const RMode::_inro_msg& d = got.messages[3];
    EXPECT_FALSE(isvalid(d.time));
    EXPECT_FALSE(isvalid(d.latitude));
    EXPECT_EQ(d.longitude, 126.9);
    EXPECT_FALSE(d.jamming);
    const bool flags0101[4] = { false, true, false, true };
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(d.flags[i], flags0101[i]) << i;

    // Compared as bytes, because == on a not-a-number value is false even against itself, and this
    // message has an invalid time and latitude.
    EXPECT_EQ(std::memcmp(&got.messages[4], &d, sizeof d), 0);
}

TEST_F(RModeSerial, StoppingBeforeAnyMessageCallsNoHandler)
{
    RMode r(port.get());
    Received got;
    r.m_handler = got.handler();
    r.start(false);
    // Longer than the port's time-out of 100, so the reader has time to go through an empty read
    // before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto t0 = PtyClock::now();
    r.stop();
    // One read time-out and a 100 ms pause; the limit leaves a busy machine room
    // and catches a reader that does not end.
    EXPECT_LT(msSince(t0), 10000.0);
    // stop() repeats the last message only if there was one.
    EXPECT_EQ(got.count(), 0u);
    // A stop right after the start holds too.
    r.start(false);
    r.stop();
    EXPECT_EQ(got.count(), 0u);
}

TEST(RModeParse, FailuresAreReportedAndTheBufferRestarts)
{
    const std::vector<std::string> s = withChecksums({ "GPGGA,1,2", "INRO,XYZ,1,2",
        inro("1", "37.5", "N", "126.9", "E", "0") });
    ASSERT_EQ(s.size(), 3u) << "python3 must be installed";
    std::string lower = s[2];
    for (size_t i = lower.size() - 4; i < lower.size(); ++i)
        lower[i] = static_cast<char>(std::tolower(lower[i]));
    struct Case {
        const char* what;
        std::string bytes;
        // -1 for a refused sentence, 0 when the byte completes nothing, 2 for a decoded INRO
        // sentence, even though the handler below returns false.
        int last; // result of the last byte
        std::string errors; // standard error
        int messages;
    };
    // In the mismatch case the XOR of "INRO,RFD" is 0x66, so the report reads expected 0x66,
    // received 0x0. The too-long case is 257 bytes with '$', and the refusal must come exactly at
    // the last one: any earlier and that byte would return 0.
    const Case cases[] = {
        { "other address", s[0], -1, "Not support message type\n", 0 },
        { "other sentence id", s[1], -1, " RMode::parseINRO :: unknown sentence ID \n", 0 },
        { "lower-case checksum", lower, 2, "", 1 },
        { "checksum mismatch", "$INRO,RFD*00\r\n", -1, checksumError("$INRO,RFD*00\r\n", "$INRO,RFD*66\r\n"), 0 },
        { "no checksum", "$INRO,RFD,1\r\n", -1, "RMode: sentence without checksum refused\n", 0 },
        { "too long", "$" + std::string(256, 'A'), -1, "RMODE message length exceed max. length. Reset....\n", 0 },
        { "bytes before a '$'", "INRO,RFD*05\r\n", 0, "", 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RMode r;
        int messages = 0;
        r.m_handler = [&](RMode::_inro_msg*, void*) {
            ++messages;
            return false;
        };
        ::testing::internal::CaptureStderr();
        int last = 0;
        for (char ch : c.bytes)
            last = r.process(ch);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.errors);
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(messages, c.messages);
        // Every byte counts, including those refused or skipped before a '$'; the last case still
        // adds 13.
        EXPECT_EQ(r.m_bytes.load(), c.bytes.size());
    }
    // A failed sentence empties the buffer: the next one is read whole.
    RMode r;
    ::testing::internal::CaptureStderr();
    const std::string two = "$INRO,RFD*00\r\n" + s[2];
    // The block form returns 0 although its first sentence fails. No handler is set, so the
    // decoded sentence is checked through m_msg.
    EXPECT_EQ(r.process(two.data(), static_cast<unsigned short>(two.size())), 0);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.m_msg.latitude, 37.5);
}

TEST(RModeParse, UtcSplitAndText)
{
    struct Case {
        double hms;
        int hour, minute;
        double second;
        const char* text;
    };
    // The number is read as hhmmss: 93015.25 gives hour 9, leaves 3015.25, then minute 30 and
    // second 15.25. In the text only the hour is padded to two digits, hence "09:5:7.50".
    const Case cases[] = {
        { 93015.25, 9, 30, 15.25, "09:30:15.25" },
        { 90507.5, 9, 5, 7.5, "09:5:7.50" },
        { 235959.0, 23, 59, 59.0, "23:59:59.00" },
        { 0.0, 0, 0, 0.0, "00:0:0.00" },
    };
    for (const Case& c : cases) {
        // Starting from -1 shows that toTime sets all three, even where the result is 0.
        int h = -1, m = -1;
        double s = -1;
        RMode::toTime(c.hms, h, m, s);
        EXPECT_EQ(h, c.hour) << c.hms;
        EXPECT_EQ(m, c.minute) << c.hms;
        EXPECT_NEAR(s, c.second, 1e-9) << c.hms;
        EXPECT_EQ(RMode::toString({ c.hour, c.minute, c.second }), c.text);
    }
    // An empty UTC field gives no time of day.
    int h = -1, m = -1;
    // Starts as a valid number, so the check below passes only if toTime overwrites it.
    double s = 0;
    RMode::toTime(GNSS_NAN, h, m, s);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(m, 0);
    EXPECT_FALSE(isvalid(s));
}

TEST(RModeReplay, FileReadsEverySentenceAndEndsWithoutRepeat)
{
    const std::vector<std::string> s = withChecksums(
        { inro("1", "37.5", "N", "126.9", "E", "0"), inro("2", "37.5", "N", "126.9", "E", "0", false) });
    ASSERT_EQ(s.size(), 2u) << "python3 must be installed";
    TempDir dir("rmode");
    FileStream file;
    // Binary mode keeps CR LF as written, which the byte-for-byte comparison with the raw log
    // needs.
    ASSERT_TRUE(file.open(dir.write("rmode.txt", s[0] + s[1]), std::ios::in | std::ios::binary));
    RMode r(&file);
    Received got;
    r.m_handler = got.handler();
    MemoryStream raw;
    r.m_rawLog = &raw;
    // Runs on this thread and returns at the end of the file, so neither waiting nor locking is
    // needed before reading the messages.
    r.run();
    // Exactly two: reaching the end of the file does not deliver the last message again, as stop()
    // does.
    ASSERT_EQ(got.count(), 2u);
    EXPECT_EQ(got.messages[0].time, 1.0);
    EXPECT_EQ(got.messages[1].time, 2.0);
    EXPECT_FALSE(r.m_running.load());
    const std::vector<uint8_t> bytes = raw.written();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), s[0] + s[1]);
    EXPECT_EQ(r.m_bytes.load(), (s[0] + s[1]).size());
}

} // namespace
