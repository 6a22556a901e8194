// The kerlon program's console as a user meets it: a binary receiver stream on
// the NovAtel ASCII driver leaves no control byte on the console, and a log
// folder or a receiver port that cannot be used is named with the system's
// reason. The receiver is a pseudo-terminal or a path; no broker answers.
#include "kerlon_process.h"
#include "support/loopbacklistener.h"
#include "support/pty.h"
#include "support/smalldisk.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using kerlon::test::ClosedPort;
using kerlon::test::LoopbackListener;
using kerlon::test::occurrences;
using kerlon::test::Process;
using kerlon::test::Pty;
using kerlon::test::readFile;
using kerlon::test::TempDir;

namespace {

// Arguments common to every run: no broker (a refusing port), no caster, no
// R-Mode port, corrections from the caster only, the output port a UDP
// target, logs in the folder.
std::vector<std::string> baseArgs(const std::string& logs, uint16_t closedPort, uint16_t udpPort)
{
    const std::string closed = std::to_string(closedPort);
    return { "-b", "127.0.0.1", "-p", closed, "-N", "127.0.0.1:" + closed, "-j", "ttyKERLONABSENT", "-S", "p", "-O",
        "udp:127.0.0.1:" + std::to_string(udpPort), "-k", logs };
}

// The bytes of text that are neither a line feed nor printable ASCII, each
// with what precedes it, for the failure message.
std::string controlBytes(const std::string& text, size_t& count)
{
    std::string where;
    count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || (c >= 0x20 && c < 0x7f)) continue;
        if (++count <= 5) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", c);
            const size_t from = i > 40 ? i - 40 : 0;
            where += std::string(hex) + " after \"" + text.substr(from, i - from) + "\"\n";
        }
    }
    return where;
}

} // namespace

// A receiver that sends binary NovAtel logs while the program reads ASCII ones
// (-a): every line that is no log is reported by its length and first bytes in
// hexadecimal; not one received byte reaches the console as it came.
TEST(KerlonConsole, BinaryStreamOnTheAsciiDriverLeavesNoControlByte)
{
    TempDir dir("kerlon_binary_ascii");
    ClosedPort closed;
    LoopbackListener output(LoopbackListener::Kind::Udp, 0);
    Pty receiver;
    ASSERT_TRUE(closed.good() && output.good());
    ASSERT_FALSE(receiver.name.empty());
    kerlon::test::makeRaw(receiver.slave);
    std::vector<std::string> args = baseArgs(dir.path() + "/logs", closed.port(), output.port());
    args.insert(args.end(), { "-a", "-d", receiver.name });
    Process p(args, dir.path());
    ASSERT_TRUE(p.waitForOutput("Coorndiate System", 60)) << p.out() << p.err();

    const std::string stream = readFile(KERLON_SOURCE_DIR "/tests/data/novatel/07590920.gps");
    ASSERT_GT(stream.size(), 100000u);
    size_t escapes = 0;
    for (char c : stream)
        escapes += c == '\x1b';
    ASSERT_GT(escapes, 10u); // the recording holds what a terminal would execute
    const size_t piece = 2048;
    for (size_t at = 0; at < stream.size(); at += piece) {
        receiver.send(stream.substr(at, piece));
        receiver.receive(1 << 20, 10);
    }
    EXPECT_TRUE(p.waitForOutput("ill-formated message : ", 60, 50)) << p.out();
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(60), 0) << p.out() << p.err();

    const std::string console = p.out() + p.err();
    size_t count = 0;
    const std::string where = controlBytes(console, count);
    EXPECT_EQ(count, 0u) << where;
    // The reports: length, then at most 16 bytes in hexadecimal.
    std::istringstream lines(p.out());
    size_t reports = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("ill-formated message : ", 0) != 0) continue;
        ++reports;
        const size_t bytes = line.find(" bytes: ");
        ASSERT_NE(bytes, std::string::npos) << line;
        const std::string hex = line.substr(bytes + 8);
        EXPECT_LE(hex.size(), 16u * 3u - 1u + 4u) << line; // "xx " x 16 without the last blank, " ..."
    }
    EXPECT_GE(reports, 50u);
}

// A log folder that takes no file (a read-only disk, where one can be mounted;
// a path below a regular file) is named with the system's reason.
TEST(KerlonConsole, UnwritableLogFolderIsNamedWithTheReason)
{
    TempDir dir("kerlon_logfolder");
    ClosedPort closed;
    ASSERT_TRUE(closed.good());
    const std::string readOnly = dir.path() + "/readonly";
    kerlon::test::SmallDisk disk(readOnly, "16k", true);
    const std::string belowFile = dir.write("plain", "a file, not a folder\n") + "/logs";
    struct Case {
        std::string folder;
        const char* reason;
        bool usable;
    };
    const Case cases[] = {
        { readOnly, "Read-only file system", disk.mounted() },
        { belowFile, "Not a directory", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        if (!c.usable) {
            std::cout << "no read-only disk (" << disk.error() << "): that case is left out" << std::endl;
            continue;
        }
        std::vector<std::string> args = baseArgs(c.folder, closed.port(), closed.port());
        args.insert(args.end(), { "-u", "-d", "ttyKERLONABSENT", "-x" });
        Process p(args, dir.path());
        ASSERT_EQ(p.wait(60), 255) << p.out() << p.err();
        const std::string line
            = "Logging: can't open the result log files in " + c.folder + ": " + c.reason + "\n";
        EXPECT_EQ(occurrences(p.err(), line), 1u) << p.err();
    }
}

// A receiver port that is a regular file, or that does not exist, is named on
// each of the three attempts with the reason it cannot be used.
TEST(KerlonConsole, UnusableReceiverPortIsNamedWithTheReason)
{
    TempDir dir("kerlon_receiverfile");
    ClosedPort closed;
    ASSERT_TRUE(closed.good());
    const std::string file = dir.write("somefile", "not a port\n");
    struct Case {
        std::string device;
        std::string line;
    };
    const Case cases[] = {
        { file, "GNSS Receiver Serial not found: " + file + ": not a serial port\n" },
        { "ttyKERLONABSENT", "GNSS Receiver Serial not found: /dev/ttyKERLONABSENT: No such file or directory\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        std::vector<std::string> args = baseArgs(dir.path() + "/logs", closed.port(), closed.port());
        args.insert(args.end(), { "-d", c.device });
        Process p(args, dir.path());
        ASSERT_EQ(p.wait(60), 255) << p.out() << p.err();
        EXPECT_EQ(occurrences(p.out(), c.line), 3u) << p.out();
        EXPECT_EQ(readFile(file), "not a port\n"); // the file is left as it was
    }
}
