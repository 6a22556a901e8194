// The kerlon program's console as a user meets it: a binary receiver stream on
// the NovAtel ASCII driver leaves no control byte on the console, and a log
// folder or a receiver port that cannot be used is named with the system's
// reason. The receiver is a pseudo-terminal or a path; no broker answers.
#include "demoreplay.h"
#include "kerlon_process.h"
#include "quorra/cfgreader.h"
#include "quorra/console.h"
#include "support/loopbacklistener.h"
#include "support/pty.h"
#include "support/smalldisk.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kerlon::test::ClosedPort;
using kerlon::test::filesLike;
using kerlon::test::LoopbackListener;
using kerlon::test::occurrences;
using kerlon::test::Process;
using kerlon::test::Pty;
using kerlon::test::readFile;
using kerlon::test::residentKB;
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

// The program with standard output into a pipe that the test reads up to a
// text and then no more (a pager left on its first page), or at a given speed;
// standard error into a file of the folder, or with errorsToo into the pipe as
// well (`2>&1`).
class PagedProcess {
public:
    PagedProcess(const std::vector<std::string>& args, const std::string& folder, bool errorsToo = false)
        : m_err(folder + "/stderr.txt")
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        ::fcntl(out[1], F_SETPIPE_SZ, 4096); // as small as a pipe gets: full after a few epochs
        std::vector<std::string> argv = { kerlon::test::kProgram };
        argv.insert(argv.end(), args.begin(), args.end());
        m_pid = ::fork();
        if (m_pid == 0) {
            // Resident memory as the program's own: the sanitizer build keeps
            // no quarantine of freed memory.
            const char* asan = std::getenv("ASAN_OPTIONS");
            ::setenv("ASAN_OPTIONS", ((asan && *asan ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=0").c_str(), 1);
            const int err = errorsToo ? out[1] : ::open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            kerlon::test::execArgs(argv);
        }
        ::close(out[1]);
        m_out = out[0];
    }
    ~PagedProcess()
    {
        if (m_pid > 0 && !m_done) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) ::close(m_out);
    }
    PagedProcess(const PagedProcess&) = delete;
    PagedProcess& operator=(const PagedProcess&) = delete;

    // Reads standard output until it holds text (false after timeoutS or at its end).
    bool readUntil(const std::string& text, double timeoutS)
    {
        const auto end = kerlon::test::Clock::now() + std::chrono::duration<double>(timeoutS);
        char buf[4096];
        while (m_read.find(text) == std::string::npos && kerlon::test::Clock::now() < end) {
            pollfd p { m_out, POLLIN, 0 };
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(m_out, buf, sizeof buf);
            if (n <= 0) return false;
            m_read.append(buf, static_cast<size_t>(n));
        }
        return m_read.find(text) != std::string::npos;
    }
    // Reads standard output at bytesPerSecond (0: as fast as it comes) until
    // its end or until timeoutS passed; whether the end came.
    bool readToEnd(size_t bytesPerSecond, double timeoutS)
    {
        const auto end = kerlon::test::Clock::now() + std::chrono::duration<double>(timeoutS);
        char buf[1024];
        while (kerlon::test::Clock::now() < end) {
            pollfd p { m_out, POLLIN, 0 };
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(m_out, buf, sizeof buf);
            if (n <= 0) return true;
            m_read.append(buf, static_cast<size_t>(n));
            if (bytesPerSecond)
                std::this_thread::sleep_for(std::chrono::duration<double>(static_cast<double>(n) / bytesPerSecond));
        }
        return false;
    }
    // Exit status (0..255), or -1 when the process did not end within timeoutS
    // or ended by a signal.
    int wait(double timeoutS)
    {
        const auto end = kerlon::test::Clock::now() + std::chrono::duration<double>(timeoutS);
        while (!m_done && kerlon::test::Clock::now() < end) {
            if (::waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_done = true;
            else std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!m_done) return -1;
        return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
    }
    pid_t pid() const { return m_pid; }
    const std::string& read() const { return m_read; }
    std::string err() const { return readFile(m_err); }

private:
    std::string m_err;
    int m_out = -1;
    pid_t m_pid = -1;
    bool m_done = false;
    int m_status = 0;
    std::string m_read;
};

// Lines of the text that begin with a digit (the position log's records).
size_t records(const std::string& text)
{
    size_t n = 0;
    for (const std::string& line : kerlon::test::linesOf(text))
        n += !line.empty() && line[0] >= '0' && line[0] <= '9';
    return n;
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

// Standard output a pipe read up to the banner and then no more (`kerlon | less`
// left on its first page) while the demo's receiver and corrections are
// replayed (a minute and a half at twice real time; KERLON_STALL_MINUTES
// minutes at five times real time, for measuring): the epochs are solved and
// logged as they come, the memory stays small, and SIGTERM ends the run in
// order at once. The figures of the run are recorded.
TEST(KerlonConsole, StandardOutputThatTakesNoDataHoldsNothingBack)
{
    TempDir dir("kerlon_paged");
    const std::string logs = dir.path() + "/logs";
    const std::string root = KERLON_SOURCE_DIR;
    ClosedPort closed;
    LoopbackListener output(LoopbackListener::Kind::Udp, 0);
    ASSERT_TRUE(closed.good() && output.good());
    const int measured = kerlon::test::minutesFromEnvironment("KERLON_STALL_MINUTES", 0);
    kerlon::test::DemoReplay demo(dir,
        { "--speed", measured ? "5" : "2", "--minutes", measured ? std::to_string(measured) : "1.5", "--done",
            dir.file("done") });
    ASSERT_TRUE(demo.good()) << demo.logs();

    PagedProcess p({ "-u", "-d", demo.receiver.name, "-S", "p", "-N", "127.0.0.1:" + std::to_string(demo.casterPort),
                       "-m", "DEMO", "-A", "user:pass", "-b", "127.0.0.1", "-p", std::to_string(closed.port()), "-j",
                       "ttyKERLONABSENT", "-O", "udp:127.0.0.1:" + std::to_string(output.port()), "-F", "5", "-x",
                       "-z", "-k", logs, "-y", root + "/data/igs05.atx", "-c", root + "/data/P1C12011.DCB", "-R",
                       "TRM29659.00     NONE", "-P", "[-3120170.0, 4086925.0, 3761390.0]" },
        dir.path());
    ASSERT_TRUE(p.readUntil("Coorndiate System", 60)) << p.read() << p.err();
    demo.start();
    const auto positionFiles = filesLike(logs, "pos_", ".txt");
    ASSERT_EQ(positionFiles.size(), 1u);
    const auto logged = [&] { return records(readFile(positionFiles[0])); };
    // The memory once solving is under way (the first epochs build the solver's
    // state), and the most it takes from there on.
    ASSERT_TRUE(kerlon::test::waitFor([&] { return logged() >= 10; }, 120)) << demo.logs() << p.err();
    const long startKB = residentKB(p.pid());
    long mostKB = startKB;
    ASSERT_TRUE(kerlon::test::waitFor(
        [&] {
            mostKB = std::max(mostKB, residentKB(p.pid()));
            return ::access(dir.file("done").c_str(), F_OK) == 0;
        },
        std::max(300, 12 * measured + 120)))
        << demo.logs();
    size_t sent = 0;
    {
        const std::string replay = readFile(dir.file("replay.log"));
        const size_t at = replay.find("replay: ");
        ASSERT_NE(at, std::string::npos) << replay;
        sent = std::strtoul(replay.c_str() + at + 8, nullptr, 10);
    }
    ASSERT_GT(sent, 60u) << readFile(dir.file("replay.log"));
    // The last epochs sent are solved in a moment.
    EXPECT_TRUE(kerlon::test::waitFor([&] {
        mostKB = std::max(mostKB, residentKB(p.pid()));
        return logged() * 10 >= sent * 9;
    })) << logged() << " of " << sent << " epochs in the position log";

    const auto signalled = kerlon::test::Clock::now();
    ::kill(p.pid(), SIGTERM);
    const int status = p.wait(30);
    const double seconds = std::chrono::duration<double>(kerlon::test::Clock::now() - signalled).count();
    demo.end();
    ASSERT_EQ(status, 0) << "no end after SIGTERM; " << p.err();
    kerlon::test::recordRunFigures(logged(), sent, startKB, mostKB - startKB, seconds, kerlon::test::matFilesIn(logs));
    EXPECT_LT(seconds, 5.0) << "SIGTERM honoured after " << seconds << " s";
    EXPECT_LT(mostKB - startKB, 20 * 1024) << "resident memory grew from " << startKB << " kB to " << mostKB << " kB";
}

// A configuration file of 20,000 lines that do not parse (a log passed to -f by
// mistake) followed by a value that is refused, the console (standard output
// and error in one pipe) read slowly: the program ends with exit code 1, and
// the line that says why is shown, behind the first notices and the count of
// the others.
TEST(KerlonConsole, TheRefusalIsShownBehindAFileOfManyNoticesReadSlowly)
{
    constexpr size_t kLines = 20000;
    TempDir dir("kerlon_refusal");
    std::string text;
    for (size_t i = 0; i < kLines; ++i)
        text += "2026-12-15 15:56:21 [INFO] a line of a log\n";
    text += "mqtt.port = abc\n";
    const std::string config = dir.write("site.cfg", text);
    const std::string refusal = "kerlon: configuration key mqtt.port: not a port number (1 to 65535); see kerlon -h\n";
    for (const size_t speed : { 80000u, 200000u }) {
        SCOPED_TRACE("read at " + std::to_string(speed) + " bytes/s");
        PagedProcess p({ "-f", config, "-k", dir.path() + "/logs" }, dir.path(), true);
        EXPECT_TRUE(p.readToEnd(speed, 120)) << "no end of the output";
        ASSERT_EQ(p.wait(30), 1) << p.read().substr(0, 2000);
        const std::string& out = p.read();
        EXPECT_EQ(occurrences(out, refusal), 1u) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
        EXPECT_EQ(occurrences(out, "CFGReader::load:: line "), CFGReader::kMaxNotices);
        EXPECT_EQ(occurrences(out, "CFGReader::load:: " + std::to_string(kLines - CFGReader::kMaxNotices)
                          + " more notices not shown\n"),
            1u);
        EXPECT_EQ(occurrences(out, "[INFO] console: "), 0u) << "lines dropped";
    }
}

// Standard output and error into one pipe that is read up to the banner and
// then no more, while the demo's receiver and corrections are replayed and an
// R-Mode port sends sentences without checksum, each of which the program
// refuses with a line: far more than the bound of the lines waiting for a
// place. The program reads every sentence and goes on solving and logging
// epochs; once the pipe is read again, the console says where it began to
// drop lines and how many it dropped; SIGTERM ends the run in order.
TEST(KerlonConsole, StandardOutputThatTakesNoDataReachesTheBoundAndTheProgramGoesOn)
{
    constexpr size_t kSentences = 40000;
    const std::string refused = "RMode: sentence without checksum refused\n";
    static_assert(kSentences * 41 > 3 * console::kMaxQueued / 2, "far beyond the bound");
    TempDir dir("kerlon_bound");
    const std::string logs = dir.path() + "/logs";
    const std::string root = KERLON_SOURCE_DIR;
    ClosedPort closed;
    LoopbackListener output(LoopbackListener::Kind::Udp, 0);
    Pty rmode;
    ASSERT_TRUE(closed.good() && output.good());
    ASSERT_FALSE(rmode.name.empty());
    kerlon::test::makeRaw(rmode.slave);
    ::fcntl(rmode.master, F_SETFL, ::fcntl(rmode.master, F_GETFL) | O_NONBLOCK);
    kerlon::test::DemoReplay demo(dir, { "--speed", "2", "--minutes", "1.5", "--done", dir.file("done") });
    ASSERT_TRUE(demo.good()) << demo.logs();

    PagedProcess p({ "-u", "-d", demo.receiver.name, "-S", "p", "-N", "127.0.0.1:" + std::to_string(demo.casterPort),
                       "-m", "DEMO", "-A", "user:pass", "-b", "127.0.0.1", "-p", std::to_string(closed.port()), "-j",
                       rmode.name, "-O", "udp:127.0.0.1:" + std::to_string(output.port()), "-F", "5", "-x", "-k", logs,
                       "-y", root + "/data/igs05.atx", "-c", root + "/data/P1C12011.DCB", "-R",
                       "TRM29659.00     NONE", "-P", "[-3120170.0, 4086925.0, 3761390.0]" },
        dir.path(), true);
    ASSERT_TRUE(p.readUntil("Coorndiate System", 60)) << p.read();
    demo.start();
    const auto positionFiles = filesLike(logs, "pos_", ".txt");
    ASSERT_EQ(positionFiles.size(), 1u);
    const auto logged = [&] { return records(readFile(positionFiles[0])); };
    ASSERT_TRUE(kerlon::test::waitFor([&] { return logged() >= 10; }, 120)) << demo.logs();

    // The sentences, each refused with a line; the terminal holds a few
    // kilobytes: all of them are sent only when the program reads them.
    std::string flood;
    for (size_t i = 0; i < kSentences; ++i)
        flood += "$XY\n";
    size_t sent = 0;
    const bool allSent = kerlon::test::waitFor(
        [&] {
            const ssize_t w = ::write(rmode.master, flood.data() + sent, flood.size() - sent);
            if (w > 0) sent += static_cast<size_t>(w);
            return sent == flood.size();
        },
        120);
    EXPECT_TRUE(allSent) << sent << " of " << flood.size() << " bytes taken: the R-Mode reader waits";
    // Epochs go on after them.
    const size_t afterFlood = logged();
    EXPECT_TRUE(kerlon::test::waitFor([&] { return logged() >= afterFlood + 10; }, 120))
        << logged() << " epochs logged, " << afterFlood << " when the sentences were sent";

    // The pipe read again: where the dropping began, and how many lines it took.
    const std::string began = " takes no data, lines dropped from here\n";
    const std::string ended = " took no data\n";
    EXPECT_TRUE(p.readUntil(ended, 120)) << p.read().substr(p.read().size() > 3000 ? p.read().size() - 3000 : 0);
    const std::string& out = p.read();
    const size_t beganAt = out.find(began);
    ASSERT_NE(beganAt, std::string::npos) << "no line where the dropping began";
    const size_t countAt = out.rfind("[INFO] console: ", out.find(ended));
    ASSERT_GT(countAt, beganAt);
    unsigned long long dropped = 0;
    char name[16] = { 0 };
    EXPECT_EQ(std::sscanf(out.c_str() + countAt, "[INFO] console: %llu lines dropped while standard %15s took", &dropped,
                  name),
        2)
        << out.substr(countAt, 200);
    // What reached the pipe and what was dropped: every refused sentence
    // (other lines are dropped too).
    EXPECT_GE(occurrences(out, refused) + dropped, kSentences);
    EXPECT_GT(dropped, 0u);

    ::kill(p.pid(), SIGTERM);
    // Read on, so that the end's lines are taken.
    p.readToEnd(0, 30);
    const int status = p.wait(30);
    demo.end();
    EXPECT_EQ(status, 0) << "no end after SIGTERM";
}

