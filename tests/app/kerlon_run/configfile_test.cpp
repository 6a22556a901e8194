// The configuration file as the kerlon program reads it: a byte-order mark, a file
// without line ends, values it does not take as written, and the solution name in
// the output sentences. The receiver is a pseudo-terminal; no broker answers.
#include "kerlon_process.h"
#include "support/loopbacklistener.h"
#include "support/pty.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using kerlon::test::ClosedPort;
using kerlon::test::filesLike;
using kerlon::test::Process;
using kerlon::test::Pty;
using kerlon::test::readFile;
using kerlon::test::residentKB;
using kerlon::test::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

// No broker (a refusing port), no caster, no R-Mode port, the output port a UDP
// target that nobody reads, logs in the folder.
std::vector<std::string> baseArgs(const std::string& logs, uint16_t closedPort)
{
    const std::string closed = std::to_string(closedPort);
    return { "-b", "127.0.0.1", "-p", closed, "-N", "127.0.0.1:" + closed, "-j", "ttyKERLONABSENT", "-O",
        "udp:127.0.0.1:" + closed, "-k", logs, "-S", "p" };
}

} // namespace

// A file that begins with a UTF-8 byte-order mark keeps its first key: here a
// value that is refused, which ends the run with exit code 1.
TEST(KerlonConfigurationFile, AByteOrderMarkKeepsTheFirstKey)
{
    TempDir dir("kerlon_bom");
    for (const std::string& lineEnd : { std::string("\n"), std::string("\r\n") }) {
        const std::string cfg = dir.write("bom.cfg", "\xEF\xBB\xBFoutput.format = 9" + lineEnd + "mqtt.port = 1883" + lineEnd);
        Process p({ "-f", cfg }, dir.path());
        ASSERT_EQ(p.wait(60), 1) << p.out() << p.err();
        EXPECT_EQ(p.err(), "kerlon: configuration key output.format: not an output format (0 to 5); see kerlon -h\n");
        EXPECT_EQ(p.out(), "");
    }
}

// A caster, broker or device text the options refuse ends the run at start
// from a -f file too, before any device or the broker is tried: one line
// naming the option or key and the text, exit code 1, no control character
// raw. Neither is reached over IPv6, and their ports are options or keys of
// their own.
TEST(KerlonConfigurationFile, HostTextsThatCanNeverBeReachedEndTheRunAtStart)
{
    TempDir dir("kerlon_hosts");
    struct Case {
        std::vector<std::string> args;
        const char* cfg; // empty: no file
        std::string err;
    };
    const Case cases[] = {
        { {}, "ntrip.server = :2101\n",
            "kerlon: configuration key ntrip.server: :2101 holds no address before its port; see kerlon -h\n" },
        // The file's reader takes a bracketed value for an array: its text between the brackets.
        { {}, "ntrip.server = [::1]\n",
            "kerlon: configuration key ntrip.server: ::1 holds no IPv4 address or host name; see kerlon -h\n" },
        { {}, "ntrip.server = caster.lan:2101\n",
            "kerlon: configuration key ntrip.server: caster.lan:2101 holds a port number; the port goes in "
            "ntrip.port; see kerlon -h\n" },
        { {}, "mqtt.broker = ::1\n",
            "kerlon: configuration key mqtt.broker: ::1 holds no IPv4 address or host name; see kerlon -h\n" },
        { { "-b", "::1" }, "", "kerlon: option -b: ::1 holds no IPv4 address or host name; see kerlon -h\n" },
        { { "-b", "broker.lan:1883" }, "",
            "kerlon: option -b: broker.lan:1883 holds a port number; the port goes in option -p; see kerlon -h\n" },
        { { "-b", "caster.lan:" }, "",
            "kerlon: option -b: caster.lan: ends in a ':' with no port after it; the port goes in option -p; see "
            "kerlon -h\n" },
        // Texts no look-up can ever find; a control character is shown escaped.
        { { "-b", "   " }, "", "kerlon: option -b: '   ' is blank, not an address or host name; see kerlon -h\n" },
        { { "-b", "broker\a.lan" }, "",
            "kerlon: option -b: 'broker\\x07.lan' holds a control character, which no address or host name does; "
            "see kerlon -h\n" },
        { { "-N", std::string(300, 'n') }, "",
            "kerlon: option -N: '" + std::string(300, 'n')
                + "' is longer than 253 characters, which no host name is; see kerlon -h\n" },
        { {}, "ntrip.server = caster\a.lan\n",
            "kerlon: configuration key ntrip.server: 'caster\\x07.lan' holds a control character, which no address "
            "or host name does; see kerlon -h\n" },
        { {}, "mqtt.broker = caster.lan:\n",
            "kerlon: configuration key mqtt.broker: caster.lan: ends in a ':' with no port after it; the port goes in "
            "mqtt.port; see kerlon -h\n" },
        { {}, "mqtt.broker = 300.1.1.1\n",
            "kerlon: configuration key mqtt.broker: '300.1.1.1' is no IPv4 address (four numbers 0 to 255 joined by "
            "dots); see kerlon -h\n" },
        { { "-M", "udp: 127.0.0.1:14007" }, "",
            "kerlon: option -M: 'udp: 127.0.0.1:14007': its address ' 127.0.0.1' holds a blank, which no address or "
            "host name does; see kerlon -h\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        std::vector<std::string> args = c.args;
        if (*c.cfg) args.insert(args.end(), { "-f", dir.write("hosts.cfg", c.cfg) });
        Process p(args, dir.path());
        ASSERT_EQ(p.wait(60), 1) << p.out() << p.err();
        EXPECT_EQ(p.err(), c.err);
        EXPECT_EQ(p.out(), "");
    }
}

// -f /dev/zero (bytes without a line end, without end): one line naming the option
// and the reason, exit code 1, and the memory stays small meanwhile.
TEST(KerlonConfigurationFile, AFileWithoutLineEndsEndsTheRunWithoutGrowing)
{
    TempDir dir("kerlon_zero");
    Process p({ "-f", "/dev/zero" }, dir.path());
    constexpr long kLimitKB = 400 * 1024;
    long most = 0;
    int code = -1;
    const auto end = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < end) {
        code = p.wait(0.05);
        if (code != -1) break;
        most = std::max(most, residentKB(p.pid()));
        if (most > kLimitKB) break; // the destructor kills it
    }
    EXPECT_LT(most, kLimitKB) << "resident memory grew to " << most << " kB";
    ASSERT_EQ(code, 1) << p.out() << p.err();
    EXPECT_EQ(p.err(), "kerlon: option -f: cannot read /dev/zero (line 1 is longer than 64 KiB); see kerlon -h\n");
    EXPECT_EQ(p.out(), "");
}

// A stream over the file bound (random bytes, whose lines would each be
// complained about) is refused before any of its lines is judged: the one line of
// the refusal, nothing about its lines.
TEST(KerlonConfigurationFile, AStreamOverItsBoundIsRefusedBeforeItsLinesAreJudged)
{
    TempDir dir("kerlon_urandom");
    Process p({ "-f", "/dev/urandom" }, dir.path());
    ASSERT_EQ(p.wait(120), 1) << p.out() << p.err();
    EXPECT_EQ(p.err(), "kerlon: option -f: cannot read /dev/urandom (the file is larger than 1 MiB); see kerlon -h\n");
    EXPECT_EQ(p.out(), "");
}

// A NUL byte inside a value cuts it where the program reads it: the line says so
// (by the key, never the value) before the run goes on with what is left.
TEST(KerlonConfigurationFile, AValueCutAtANulByteIsSaid)
{
    TempDir dir("kerlon_nul");
    ClosedPort closed;
    ASSERT_TRUE(closed.good());
    std::vector<std::string> args = baseArgs(dir.path() + "/logs", closed.port());
    const std::string cfg = dir.write("nul.cfg", std::string("mqtt.port = 1\0" "883\n", 18));
    args.insert(args.end(), { "-u", "-d", "ttyKERLONABSENT", "-f", cfg });
    Process p(args, dir.path());
    ASSERT_EQ(p.wait(120), 255) << p.out() << p.err();
    EXPECT_EQ(p.out().rfind("CFGReader::load:: line 1 'mqtt.port' : value cut at a NUL byte\n", 0), 0u) << p.out();
}

// Values the program does not take as written are named on the console, each in
// one line with the value and what is used instead, and the run goes on with what
// the line says: a NovAtel receiver with ASCII logs.
TEST(KerlonConfigurationFile, ValuesNotTakenAsWrittenAreNamedOnTheConsole)
{
    TempDir dir("kerlon_values");
    ClosedPort closed;
    Pty receiver;
    ASSERT_TRUE(closed.good());
    ASSERT_FALSE(receiver.name.empty());
    kerlon::test::makeRaw(receiver.slave);
    const std::string cfg = dir.write("v.cfg",
        "rcv.device = u-blox\nrcv.mode = binary\nsol.dynamic_positioning = 1\nzd.weight_option = 9\n"
        "spp.tropopt = FOO\nntrip.password = \"Zq7#pw\"\n");
    std::vector<std::string> args = baseArgs(dir.path() + "/logs", closed.port());
    args.insert(args.end(), { "-d", receiver.name, "-f", cfg });
    Process p(args, dir.path());
    ASSERT_TRUE(p.waitForOutput("Coorndiate System", 60)) << p.out() << p.err();
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();
    const std::string out = p.out();
    for (const std::string& line : std::vector<std::string> {
             "kerlon: configuration key rcv.device: 'u-blox' is not a receiver kind (novatel, ublox); NovAtel used\n",
             "kerlon: configuration key rcv.mode: 'binary' is not a log mode (bin, ascii); ASCII used\n",
             "kerlon: configuration key sol.dynamic_positioning: '1' is not yes, no, true or false; false used\n",
             "kerlon: configuration key zd.weight_option: '9' is not a weight option (0 to 3); 2 used\n",
             "kerlon: configuration key spp.tropopt: 'FOO' is an unknown Tropo Model (STD_ATOMS, UNB3M, GPT3_5DEG, "
             "GPT3_1DEG); GPT3_5DEG used\n",
             "GPS Receiver     : NoVatel, " + receiver.name + ":115200:8:n:1:off, ASCII\n" }) {
        EXPECT_EQ(kerlon::test::occurrences(out, line), 1u) << line << out;
    }
    EXPECT_EQ(out.find("Zq7"), std::string::npos);
    EXPECT_EQ(p.err().find("Zq7"), std::string::npos);
}

// sol.name is the solution name of $SSRPOS.
TEST(KerlonConfigurationFile, TheSolutionNameReachesTheOutputSentences)
{
    TempDir dir("kerlon_name");
    ClosedPort closed;
    Pty receiver;
    ASSERT_TRUE(closed.good());
    ASSERT_FALSE(receiver.name.empty());
    kerlon::test::makeRaw(receiver.slave);
    ASSERT_EQ(::fcntl(receiver.master, F_SETFL, ::fcntl(receiver.master, F_GETFL) | O_NONBLOCK), 0);
    const std::string logs = dir.path() + "/logs";
    const std::string cfg = dir.write("n.cfg", "sol.name = KRLN\n");
    std::vector<std::string> args = baseArgs(logs, closed.port());
    args.insert(args.end(), { "-u", "-d", receiver.name, "-F", "3", "-o", "-f", cfg });
    Process p(args, dir.path());
    ASSERT_TRUE(p.waitForOutput("Coorndiate System", 60)) << p.out() << p.err();

    // The recording goes to the receiver port until a sentence is written.
    const std::string ubx = readFile(KERLON_SOURCE_DIR "/data/demo/ublox.ubx");
    ASSERT_FALSE(ubx.empty());
    std::string sentences;
    size_t sent = 0;
    const auto end = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < end && sentences.find("$SSRPOS,") == std::string::npos) {
        if (sent < ubx.size()) {
            struct pollfd w = { receiver.master, POLLOUT, 0 };
            if (::poll(&w, 1, 100) > 0) {
                const ssize_t n = ::write(receiver.master, ubx.data() + sent, std::min<size_t>(1024, ubx.size() - sent));
                if (n > 0) sent += static_cast<size_t>(n);
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Drain what the program writes to the receiver (its configuration).
        char drain[512];
        while (::read(receiver.master, drain, sizeof drain) > 0) {
        }
        if (std::filesystem::exists(logs)) {
            const auto files = filesLike(logs, "output_", ".txt");
            if (!files.empty()) sentences = readFile(files[0]);
        }
    }
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(30), 0) << p.out() << p.err();
    ASSERT_NE(sentences.find("$SSRPOS,"), std::string::npos) << p.out() << p.err();
    EXPECT_NE(sentences.find("$SSRPOS,KRLN,"), std::string::npos) << sentences.substr(0, 200);
}
