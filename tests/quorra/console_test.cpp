// The console written a whole line at a time: lines of many threads, on
// standard output and standard error into one file (as the console log has
// them), each built of many pieces and flushed midway; an unfinished line held
// until its end, its thread's end or its buffer's end.
#include "quorra/console.h"

#include "quorra/assert.h"
#include "quorra/platform/thread.h"
#include "quorra/utils.h"

#include "support/pty.h"
#include "support/tempdir.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <new>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kerlon::test::linesOf;
using kerlon::test::readFile;
using kerlon::test::TempDir;

namespace {

TEST(Console, LinesOfManyThreadsStayWhole)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    constexpr int kPieces = 12;
    TempDir dir("console");
    const std::string path = dir.file("console.txt");
    {
        console::Redirect file;
        ASSERT_TRUE(file.redirect(path));
        console::Console console;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                // Half the threads on standard error, which flushes after every piece.
                std::ostream& os = t % 2 ? std::cerr : std::cout;
                for (int i = 0; i < kLines; ++i) {
                    os << "thread " << t << " line " << i << ":";
                    for (int k = 0; k < kPieces; ++k) {
                        os << ' ' << k;
                        if (k == kPieces / 2) os << std::flush;
                    }
                    if (i % 3 == 0)
                        os << " end\n";
                    else
                        os << " end" << std::endl;
                }
            });
        for (auto& th : threads)
            th.join();
    }
    const std::vector<std::string> lines = linesOf(readFile(path));
    std::map<int, int> perThread;
    std::vector<std::string> broken;
    for (const std::string& l : lines) {
        int t = -1, i = -1;
        if (std::sscanf(l.c_str(), "thread %d line %d:", &t, &i) == 2
            && l == "thread " + std::to_string(t) + " line " + std::to_string(i) + ": 0 1 2 3 4 5 6 7 8 9 10 11 end")
            ++perThread[t];
        else
            broken.push_back(l);
    }
    EXPECT_TRUE(broken.empty()) << broken.size() << " broken lines, the first: \"" << broken.front() << "\"";
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(perThread[t], kLines) << "thread " << t;
}

TEST(Console, UnfinishedLineWaitsForItsEndItsThreadsEndOrItsBuffersEnd)
{
    TempDir dir("console");
    const std::string path = dir.file("lines.txt");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // What the file holds once the writer wrote every line handed to it.
    const auto written = [&] {
        EXPECT_TRUE(console::drain());
        return readFile(path);
    };
    std::string expected;
    {
        console::LineBuffer buffer(fd);
        std::ostream os(&buffer);
        os << "begun, " << std::flush;
        EXPECT_EQ(written(), ""); // a flush writes no part of a line
        std::thread([&] { os << "another thread's line\n"; }).join();
        expected = "another thread's line\n";
        EXPECT_EQ(written(), expected);
        os << "ended" << std::endl;
        expected += "begun, ended\n";
        EXPECT_EQ(written(), expected);
        std::thread([&] { os << "left unfinished by its thread"; }).join();
        expected += "left unfinished by its thread\n";
        EXPECT_EQ(written(), expected);
        // A line that never ends is not written before its end, and only its first part then.
        os << std::string(console::kMaxLine + 5, 'x');
        EXPECT_EQ(written(), expected);
        os << " and the buffer ends";
        expected += std::string(console::kMaxLine, 'x') + " ... [25 bytes cut]\n";
    }
    EXPECT_EQ(readFile(path), expected);
    ::close(fd);
}

// Captured standard output (as the tests capture it) sees the installed
// console's lines, the unfinished one when the console goes.
TEST(Console, CapturedOutputGetsWholeLinesAndTheUnfinishedOneAtTheEnd)
{
    std::streambuf* const before = std::cout.rdbuf();
    testing::internal::CaptureStdout();
    {
        console::Console console;
        std::cout << "a " << 1 << " line" << std::endl;
        std::cout << "unfinished";
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a 1 line\nunfinished\n");
    EXPECT_EQ(std::cout.rdbuf(), before);
}

// A pipe's read end drained into a text by a thread of its own, from start()
// until the write end is closed everywhere.
class PipeReader {
public:
    PipeReader()
    {
        if (::pipe2(m_fd, O_CLOEXEC) != 0) m_fd[0] = m_fd[1] = -1;
    }
    ~PipeReader()
    {
        closeWriteEnd();
        if (m_thread.joinable()) m_thread.join();
        if (m_fd[0] >= 0) ::close(m_fd[0]);
    }
    int writeEnd() const { return m_fd[1]; }
    void closeWriteEnd()
    {
        if (m_fd[1] >= 0) ::close(m_fd[1]);
        m_fd[1] = -1;
    }
    void start()
    {
        m_thread = std::thread([this] {
            char buf[65536];
            for (ssize_t n; (n = ::read(m_fd[0], buf, sizeof buf)) > 0;) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_text.append(buf, static_cast<size_t>(n));
            }
        });
    }
    // Waits until the write end is closed and everything is read.
    void join()
    {
        if (m_thread.joinable()) m_thread.join();
    }
    std::string text() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

private:
    int m_fd[2];
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::string m_text;
};

// The number a line "<prefix><number><suffix>" holds, -1 when it is not such a line.
long long numberIn(const std::string& line, const std::string& prefix, const std::string& suffix)
{
    if (line.size() <= prefix.size() + suffix.size() || line.compare(0, prefix.size(), prefix) != 0
        || line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
        return -1;
    const std::string digits = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoll(digits);
}

// threads threads print lines lines each ("thread T line I <padding>") into os
// while its place takes no data; then resume() lets the place take data
// (also letting the threads of a console that waits go on) and the threads
// are joined. Whether they had printed everything before resume().
bool printFromThreads(std::ostream& os, int threads, int lines, const std::string& padding,
    const std::function<void()>& resume)
{
    std::atomic<int> done { 0 };
    std::vector<std::thread> printing;
    for (int t = 0; t < threads; ++t)
        printing.emplace_back([&, t] {
            for (int i = 0; i < lines; ++i)
                os << "thread " << t << " line " << i << ' ' << padding << '\n';
            ++done;
        });
    const bool printed = kerlon::test::waitFor([&] { return done == threads; });
    resume();
    for (auto& th : printing)
        th.join();
    return printed;
}

// Whether l is a whole line "thread T line I <padding>" of printFromThreads, T
// below next.size(); its thread's lines are expected in order (next: the
// line after each thread's last one).
bool threadLine(const std::string& l, const std::string& padding, std::vector<int>& next)
{
    int t = -1, i = -1;
    if (std::sscanf(l.c_str(), "thread %d line %d ", &t, &i) != 2 || t < 0 || static_cast<size_t>(t) >= next.size()
        || l != "thread " + std::to_string(t) + " line " + std::to_string(i) + ' ' + padding)
        return false;
    EXPECT_GE(i, next[static_cast<size_t>(t)]) << "thread " << t << " out of order";
    next[static_cast<size_t>(t)] = i + 1;
    return true;
}

// A pipe whose reader does not read (a pager left on its first page, a stopped
// terminal): the printing threads go on without waiting, the lines that do not
// fit are dropped and counted, and once the pipe is read again the two lines
// of the console say where the dropping began and how many lines it took; the
// lines written are whole and in each thread's order, and no more than the
// bound waited.
TEST(Console, APipeThatTakesNoDataDropsLinesAndNeverHoldsThePrintingThreads)
{
    constexpr int kThreads = 4;
    constexpr int kLines = 4000;
    const std::string padding(150, '.');
    PipeReader pipe;
    ASSERT_GE(pipe.writeEnd(), 0);
    const size_t capacity = static_cast<size_t>(::fcntl(pipe.writeEnd(), F_GETPIPE_SZ));
    const std::string name = "descriptor " + std::to_string(pipe.writeEnd());
    const std::string stopped = "[INFO] console: " + name + " takes no data, lines dropped from here";
    const std::string countPrefix = "[INFO] console: ";
    const std::string countSuffix = " lines dropped while " + name + " took no data";
    bool printed = false;
    {
        console::LineBuffer buffer(pipe.writeEnd());
        std::ostream os(&buffer);
        printed = printFromThreads(os, kThreads, kLines, padding, [&] { pipe.start(); });
        EXPECT_TRUE(kerlon::test::waitFor([&] { return pipe.text().find(countSuffix) != std::string::npos; }))
            << "no count of the dropped lines";
        os << "printed after the pipe is read again" << std::endl;
    }
    pipe.closeWriteEnd();
    pipe.join();
    EXPECT_TRUE(printed) << "the printing threads waited for the pipe";

    const std::vector<std::string> lines = linesOf(pipe.text());
    std::vector<int> next(kThreads, 0);
    size_t kept = 0, stoppedAt = 0, countAt = 0, bytesBeforeStop = 0, keptWhileDropping = 0;
    long long dropped = -1;
    std::vector<std::string> broken;
    for (size_t k = 0; k < lines.size(); ++k) {
        const std::string& l = lines[k];
        if (threadLine(l, padding, next)) {
            ++kept;
            if (!stoppedAt) bytesBeforeStop += l.size() + 1;
            if (stoppedAt && !countAt) ++keptWhileDropping;
        } else if (l == stopped && !stoppedAt) {
            stoppedAt = k + 1;
        } else if (numberIn(l, countPrefix, countSuffix) >= 0 && !countAt) {
            dropped = numberIn(l, countPrefix, countSuffix);
            countAt = k + 1;
        } else if (l != "printed after the pipe is read again") {
            broken.push_back(l);
        }
    }
    EXPECT_TRUE(broken.empty()) << broken.size() << " other lines, the first: \"" << broken.front().substr(0, 200) << "\"";
    ASSERT_GT(stoppedAt, 0u) << "no line where the dropping began";
    ASSERT_GT(countAt, stoppedAt) << "the count before the dropping began";
    EXPECT_EQ(lines.back(), "printed after the pipe is read again");
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(kept + static_cast<size_t>(dropped), static_cast<size_t>(kThreads * kLines)) << "every line kept or counted";
    // What waited for the pipe: its own capacity and the bound of the console.
    EXPECT_LE(bytesBeforeStop, capacity + console::kMaxQueued);
    EXPECT_EQ(keptWhileDropping, 0u) << "lines between the two lines of the console";
}

// A terminal whose output is stopped (Ctrl-S): the printing threads go on
// without waiting, lines beyond the bound are dropped and counted; once the
// output goes on (Ctrl-Q), the terminal gets every line kept whole and in each
// thread's order (a line the terminal took in part is ended before any other),
// and the two dropping lines.
TEST(Console, AStoppedTerminalDropsLinesAndNeverHoldsThePrintingThreads)
{
    constexpr int kThreads = 4;
    constexpr int kLines = 3000;
    const std::string padding(200, '.');
    kerlon::test::Pty terminal;
    ASSERT_FALSE(terminal.name.empty());
    kerlon::test::makeRaw(terminal.slave);
    ASSERT_EQ(::tcflow(terminal.slave, TCOOFF), 0);
    const std::string name = "descriptor " + std::to_string(terminal.slave);
    const std::string countSuffix = " lines dropped while " + name + " took no data";
    std::mutex mutex;
    std::string text;
    std::atomic<bool> reading { false }, stop { false };
    std::thread reader([&] {
        char buf[65536];
        while (!stop) {
            pollfd p { terminal.master, POLLIN, 0 };
            if (!reading || ::poll(&p, 1, 50) <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            const ssize_t n = ::read(terminal.master, buf, sizeof buf);
            std::lock_guard<std::mutex> lock(mutex);
            if (n > 0) text.append(buf, static_cast<size_t>(n));
        }
    });
    const auto got = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return text;
    };
    bool printed = false;
    {
        console::LineBuffer buffer(terminal.slave);
        std::ostream os(&buffer);
        printed = printFromThreads(os, kThreads, kLines, padding, [&] {
            // Ctrl-Q, and the terminal is read.
            ::tcflow(terminal.slave, TCOON);
            reading = true;
        });
        EXPECT_TRUE(kerlon::test::waitFor([&] { return got().find(countSuffix) != std::string::npos; }))
            << "no count of the dropped lines";
        os << "printed after the terminal takes data again" << std::endl;
    }
    EXPECT_TRUE(kerlon::test::waitFor([&] { return got().find("printed after the terminal") != std::string::npos; }));
    stop = true;
    reader.join();
    EXPECT_TRUE(printed) << "the printing threads waited for the terminal";

    std::vector<int> next(kThreads, 0);
    size_t kept = 0;
    long long dropped = -1;
    bool began = false;
    std::vector<std::string> broken;
    for (const std::string& l : linesOf(got())) {
        if (threadLine(l, padding, next)) {
            ++kept;
        } else if (l == "[INFO] console: " + name + " takes no data, lines dropped from here") {
            began = true;
        } else if (numberIn(l, "[INFO] console: ", countSuffix) >= 0 && dropped < 0) {
            dropped = numberIn(l, "[INFO] console: ", countSuffix);
        } else if (l != "printed after the terminal takes data again") {
            broken.push_back(l);
        }
    }
    EXPECT_TRUE(broken.empty()) << broken.size() << " other lines, the first: \"" << broken.front().substr(0, 200) << "\"";
    EXPECT_TRUE(began) << "no line where the dropping began";
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(kept + static_cast<size_t>(std::max(0LL, dropped)), static_cast<size_t>(kThreads * kLines))
        << "every line kept or counted";
}

// Lines printed to a terminal's controlling side (a program that runs another
// on a pseudo-terminal) reach that terminal, not another one made anew.
TEST(Console, LinesToATerminalsControllingSideReachThatTerminal)
{
    kerlon::test::Pty terminal;
    ASSERT_FALSE(terminal.name.empty());
    kerlon::test::makeRaw(terminal.slave);
    {
        console::LineBuffer buffer(terminal.master);
        std::ostream os(&buffer);
        os << "to the terminal " << 1 << std::endl;
        os << "to the terminal " << 2 << std::endl;
    }
    const std::string expected = "to the terminal 1\nto the terminal 2\n";
    std::string got;
    kerlon::test::waitFor([&] {
        pollfd p { terminal.slave, POLLIN, 0 };
        char buf[256];
        if (::poll(&p, 1, 0) == 1) {
            const ssize_t n = ::read(terminal.slave, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
        }
        return got.size() >= expected.size();
    });
    EXPECT_EQ(got, expected);
}

// A line longer than the limit keeps its first part and ends with the number
// of bytes cut; a line of another thread printed while the long one is built
// stays whole on its own line.
TEST(Console, ALineOverTheLimitIsCutAndMarkedAndNoOtherLineLandsInIt)
{
    struct Case {
        size_t length;
        size_t piece; // 0: the line and its line end in one piece
        bool otherThreadMidway;
    };
    const Case cases[] = {
        { console::kMaxLine, 0, false },
        { console::kMaxLine, 1000, false },
        { console::kMaxLine + 1, 1000, false },
        { 100000, 0, false },
        { 100000, 1000, true },
    };
    constexpr size_t kMidway = 70000; // bytes of the long line built when the other thread prints
    static_assert(kMidway > console::kMaxLine, "the other thread prints once the limit is passed");
    TempDir dir("console");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes in pieces of " + std::to_string(c.piece));
        const std::string path = dir.file("long.txt");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        {
            console::LineBuffer buffer(fd);
            std::ostream os(&buffer);
            const std::string line(c.length, 'A');
            if (!c.piece) {
                os << line + "\n";
            } else {
                for (size_t at = 0; at < c.length; at += c.piece) {
                    os << line.substr(at, c.piece) << std::flush;
                    if (c.otherThreadMidway && at == kMidway)
                        std::thread([&] {
                            for (int k = 0; k < 3; ++k)
                                os << "another thread's line " << k << std::endl;
                        }).join();
                }
                os << std::endl;
            }
        }
        ::close(fd);
        std::string expected;
        if (c.otherThreadMidway) expected = "another thread's line 0\nanother thread's line 1\nanother thread's line 2\n";
        if (c.length <= console::kMaxLine)
            expected += std::string(c.length, 'A') + "\n";
        else
            expected += std::string(console::kMaxLine, 'A') + " ... [" + std::to_string(c.length - console::kMaxLine)
                + " bytes cut]\n";
        const std::string text = readFile(path);
        EXPECT_TRUE(text == expected) << text.size() << " bytes, " << linesOf(text).size()
                                      << " lines; the ends of the lines: " << [&] {
                                             std::string ends;
                                             for (const std::string& l : linesOf(text))
                                                 ends += "\"..." + l.substr(l.size() > 40 ? l.size() - 40 : 0) + "\" ";
                                             return ends;
                                         }();
    }
}

// Standard output and error into a file (the console log) while several
// threads print a burst far beyond the bound: the file takes every line, none
// dropped; what is printed before the redirection and after the restoration
// reaches the console it was printed for.
TEST(Console, TheConsoleLogTakesEveryLineOfABurst)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 5000;
    const std::string padding(100, '-');
    static_assert(kThreads * kLines * 100 > 3 * console::kMaxQueued, "a burst of several bounds");
    TempDir dir("console");
    const std::string path = dir.file("log.txt");
    PipeReader terminal;
    ASSERT_GE(terminal.writeEnd(), 0);
    std::fflush(stdout);
    std::fflush(stderr);
    const int savedOut = ::dup(STDOUT_FILENO);
    const int savedErr = ::dup(STDERR_FILENO);
    ::dup2(terminal.writeEnd(), STDOUT_FILENO);
    ::dup2(terminal.writeEnd(), STDERR_FILENO);
    terminal.closeWriteEnd();
    terminal.start();
    bool redirected = false;
    {
        console::Console console;
        std::cout << "before the console log" << std::endl;
        std::cerr << "before the console log, on standard error" << std::endl;
        console::Redirect log;
        redirected = log.redirect(path);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                std::ostream& os = t % 2 ? std::cerr : std::cout;
                for (int i = 0; i < kLines; ++i)
                    os << "thread " << t << " line " << i << ' ' << padding << '\n';
            });
        for (auto& th : threads)
            th.join();
        log.restore();
        std::cout << "after the console log" << std::endl;
    }
    // The test's own console back; the pipe ends.
    ::dup2(savedOut, STDOUT_FILENO);
    ::dup2(savedErr, STDERR_FILENO);
    ::close(savedOut);
    ::close(savedErr);
    terminal.join();

    ASSERT_TRUE(redirected);
    EXPECT_EQ(terminal.text(),
        "before the console log\nbefore the console log, on standard error\nafter the console log\n");
    std::vector<int> next(kThreads, 0);
    size_t others = 0;
    for (const std::string& l : linesOf(readFile(path))) {
        int t = -1, i = -1;
        if (std::sscanf(l.c_str(), "thread %d line %d ", &t, &i) == 2 && t >= 0 && t < kThreads && i == next[t]
            && l == "thread " + std::to_string(t) + " line " + std::to_string(i) + ' ' + padding)
            ++next[t];
        else
            ++others;
    }
    EXPECT_EQ(others, 0u) << "lines out of place or not whole";
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(next[t], kLines) << "thread " << t;
}

// How a process ends.
enum class End { ConsoleDestroyed, Exit, FailedAssertion };

// A process whose standard output is a pipe nobody reads ends all the same: by
// its Console's end, by std::exit or by a failed assertion. What it printed on
// standard error (a file) is written, an assertion's line too, although its
// lines on standard output wait behind the pipe.
TEST(Console, APipeThatTakesNoDataDoesNotHoldTheEndOfTheProcess)
{
    struct Case {
        End end;
        const char* name;
        int status; // exit code, or the signal
        bool signalled;
    };
    const Case cases[] = {
        { End::ConsoleDestroyed, "the Console destroyed", 4, false },
        { End::Exit, "std::exit", 3, false },
        { End::FailedAssertion, "a failed assertion", SIGABRT, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("console");
        const std::string errors = dir.file("stderr.txt");
        int unread[2];
        ASSERT_EQ(::pipe2(unread, O_CLOEXEC), 0);
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(unread[1], STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            {
                console::Console console;
                // More than the pipe takes, less than the bound: lines that wait at the end.
                for (int i = 0; i < 2000; ++i)
                    std::cout << "line " << i << ' ' << std::string(100, '.') << '\n';
                std::cout << "an unfinished line";
                std::cerr << "the last line on standard error" << std::endl;
                if (c.end == End::Exit) std::exit(3);
                QASSERT(c.end != End::FailedAssertion);
            }
            ::_exit(4);
        }
        ::close(unread[1]);
        int status = 0;
        const bool ended = kerlon::test::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ::close(unread[0]);
        ASSERT_TRUE(ended) << "the process waited for its standard output";
        if (c.signalled) {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), c.status);
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), c.status) << readFile(errors);
        }
        const std::string text = readFile(errors);
        EXPECT_EQ(text.find("the last line on standard error\n"), 0u) << text;
        if (c.end == End::FailedAssertion) {
            EXPECT_NE(text.find("\nAssertion failed: c.end != End::FailedAssertion, file "), std::string::npos) << text;
        }
    }
}

// Where a child process's standard output goes.
enum class Place { Pipe, Terminal, File, ConsoleLog };

const char* nameOf(Place place)
{
    switch (place) {
    case Place::Pipe:
        return "a pipe";
    case Place::Terminal:
        return "a terminal";
    case Place::File:
        return "a file";
    case Place::ConsoleLog:
        return "the console log (a redirection into a file)";
    }
    return "";
}

// A value a child process sets for the test, in memory that fork() leaves
// shared; T trivially destructible.
template <typename T> class Shared {
public:
    Shared()
    {
        void* const at
            = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (at != MAP_FAILED) m_value = new (at) T();
    }
    ~Shared()
    {
        if (m_value) ::munmap(m_value, sizeof(T));
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    bool good() const { return m_value != nullptr; }
    T* operator->() const { return m_value; }

private:
    T* m_value = nullptr;
};

// The beginning and the end of a long line, for a failure message.
std::string endsOf(const std::string& l)
{
    return l.size() <= 80 ? l : l.substr(0, 40) + "..." + l.substr(l.size() - 40);
}

// How a child process ended and what its standard output got.
struct ChildRun {
    bool ended = false; // within the test's patience
    int status = 0;
    std::chrono::steady_clock::time_point endedAt; // when the test saw it end
    std::string out;
};

// Runs body in a forked child (which then ends with _exit(0)), its standard
// output into place (a pipe or a terminal in raw mode, read at bytesPerSecond,
// 0: as fast as it comes; for ConsoleLog a file that body redirects to, named
// by the argument body gets) and standard error into /dev/null.
// meanwhile(pid) runs in the test while the child runs.
ChildRun runChild(Place place, size_t bytesPerSecond, const std::function<void(const std::string&)>& body,
    const std::function<void(pid_t)>& meanwhile = {})
{
    ChildRun run;
    TempDir dir("console");
    const std::string file = dir.file("out.txt");
    int stream[2] = { -1, -1 }; // a pipe's or a terminal's ends: read, written
    if (place == Place::Pipe && ::pipe2(stream, O_CLOEXEC) != 0) return run;
    kerlon::test::Pty terminal;
    if (place == Place::Terminal) {
        if (terminal.name.empty()) return run;
        kerlon::test::makeRaw(terminal.slave);
        stream[0] = terminal.master;
        stream[1] = terminal.slave;
    }
    const bool streamed = place == Place::Pipe || place == Place::Terminal;
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) return run;
    if (pid == 0) {
        const int out = streamed ? stream[1] : ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        body(file);
        ::_exit(0);
    }
    std::thread reader;
    if (streamed) {
        // The write end closed here: the reader sees the end (a terminal: an
        // error) once the child is gone.
        ::close(stream[1]);
        if (place == Place::Terminal) terminal.slave = -1;
        reader = std::thread([&] {
            char buf[1024];
            for (ssize_t n; (n = ::read(stream[0], buf, sizeof buf)) > 0;) {
                run.out.append(buf, static_cast<size_t>(n));
                if (bytesPerSecond)
                    std::this_thread::sleep_for(std::chrono::duration<double>(static_cast<double>(n) / bytesPerSecond));
            }
        });
    }
    if (meanwhile) meanwhile(pid);
    run.ended = kerlon::test::waitFor([&] { return ::waitpid(pid, &run.status, WNOHANG) == pid; }, 120);
    run.endedAt = std::chrono::steady_clock::now();
    if (!run.ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &run.status, 0);
    }
    if (reader.joinable()) reader.join();
    if (place == Place::Pipe) ::close(stream[0]);
    else if (!streamed) run.out = readFile(file);
    return run;
}

// How a process ends without unwinding, without std::exit and without any
// handler of its own.
enum class Crash { Abort, UncaughtException, SegmentationFault };

// A line printed right before a crash is on standard output when the process
// is gone, whether that is a pipe, a file or the console log: the printing
// thread wrote it.
TEST(Console, TheLineBeforeACrashIsKept)
{
    struct Case {
        Crash crash;
        const char* name;
        int signal;
    };
    const Case crashes[] = {
        { Crash::Abort, "std::abort", SIGABRT },
        { Crash::UncaughtException, "an uncaught exception", SIGABRT },
        { Crash::SegmentationFault, "SIGSEGV", SIGSEGV },
    };
    constexpr int kRuns = 5;
    for (const Place place : { Place::Pipe, Place::File, Place::ConsoleLog })
        for (const Case& c : crashes)
            for (int run = 0; run < kRuns; ++run) {
                SCOPED_TRACE(std::string(c.name) + " with standard output into " + nameOf(place) + ", run "
                    + std::to_string(run + 1));
                const ChildRun child = runChild(place, 0, [&](const std::string& file) {
                    console::Console console;
                    console::Redirect log;
                    if (place == Place::ConsoleLog && !log.redirect(file)) ::_exit(2);
                    for (int i = 0; i < 100; ++i)
                        std::cout << "line " << i << std::endl;
                    std::cout << "the line before the crash" << std::endl;
                    switch (c.crash) {
                    case Crash::Abort:
                        std::abort();
                    case Crash::UncaughtException:
                        std::thread([] { throw std::runtime_error("nobody catches this"); }).join();
                        break;
                    case Crash::SegmentationFault:
                        // The sanitizers' handler is left out: the default action, as without them.
                        std::signal(SIGSEGV, SIG_DFL);
                        std::raise(SIGSEGV);
                        break;
                    }
                    ::_exit(3);
                });
                ASSERT_TRUE(child.ended);
                ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status;
                EXPECT_EQ(WTERMSIG(child.status), c.signal);
                // In the console log the runtime's own words about the crash may follow.
                EXPECT_NE(child.out.find("line 99\nthe line before the crash\n"), std::string::npos)
                    << child.out.size() << " bytes, ending \""
                    << child.out.substr(child.out.size() > 60 ? child.out.size() - 60 : 0) << "\"";
            }
}

// The lines a process printed into a pipe that is read slowly but steadily,
// far more than the pipe holds: its end (the Console's end, std::exit, a
// failed assertion) waits about two seconds in all, not until the reader has
// read them all; what it gave up is counted on one last line, and the reader
// gets whole lines only, in order, the last byte a line end.
TEST(Console, TheEndWaitsForASlowPlaceAboutTwoSecondsInAllAndCountsWhatItGivesUp)
{
    constexpr int kLines = 8000;
    const std::string padding(90, '.');
    // 25 kB/s: the lines alone would take more than 30 s to read.
    constexpr size_t kReaderSpeed = 25000;
    static_assert(kLines * 100 / kReaderSpeed > 30, "the old end took far longer than the bound");
    static_assert(kLines * 100 < console::kMaxQueued, "no line dropped before the end");
    // The end's two seconds, with room for a loaded machine; a fixed figure,
    // so that a longer wait of the console fails here.
    constexpr double kMostSeconds = 7.0;
    // The end waits for the lines before it gives them up: no load shortens that.
    constexpr double kLeastSeconds = 1.0;
    // When the child began its end.
    using Clock = std::chrono::steady_clock;
    const Shared<std::atomic<Clock::rep>> endBegan;
    ASSERT_TRUE(endBegan.good());
    for (const End end : { End::ConsoleDestroyed, End::Exit, End::FailedAssertion }) {
        SCOPED_TRACE(end == End::ConsoleDestroyed ? "the Console's end" : end == End::Exit ? "std::exit" : "a failed assertion");
        endBegan->store(0);
        const ChildRun child = runChild(Place::Pipe, kReaderSpeed, [&](const std::string&) {
            {
                console::Console console;
                for (int i = 0; i < kLines; ++i)
                    std::cout << "line " << i << ' ' << padding << '\n';
                endBegan->store(Clock::now().time_since_epoch().count());
                if (end == End::Exit) std::exit(0);
                QASSERT(end != End::FailedAssertion);
            }
            ::_exit(0);
        });
        ASSERT_TRUE(child.ended);
        ASSERT_NE(endBegan->load(), 0) << "the child did not come to its end";
        const Clock::time_point began { Clock::duration(endBegan->load()) };
        const double seconds = std::chrono::duration<double>(child.endedAt - began).count();
        // Against the 30 s the lines take to be read.
        EXPECT_LT(seconds, kMostSeconds) << "the end waited for the slow reader";
        EXPECT_GT(seconds, kLeastSeconds) << "the end gave the lines up without waiting for them";
        ASSERT_FALSE(child.out.empty());
        EXPECT_EQ(child.out.back(), '\n') << "the last line is cut";
        const std::vector<std::string> lines = linesOf(child.out);
        const std::string prefix = "[INFO] console: ";
        const std::string suffix = " lines dropped at the end: standard output did not take them in time";
        ASSERT_FALSE(lines.empty());
        const long long given = numberIn(lines.back(), prefix, suffix);
        EXPECT_GT(given, 0) << "no count of the lines given up: \"" << lines.back() << "\"";
        size_t kept = 0;
        std::vector<std::string> broken;
        for (size_t k = 0; k + 1 < lines.size(); ++k) {
            if (lines[k] == "line " + std::to_string(kept) + ' ' + padding)
                ++kept;
            else
                broken.push_back(lines[k]);
        }
        EXPECT_TRUE(broken.empty()) << broken.size() << " lines not whole or out of order, the first: \""
                                    << broken.front().substr(0, 120) << "\"";
        EXPECT_EQ(kept + static_cast<size_t>(std::max(0LL, given)), static_cast<size_t>(kLines))
            << "every line written or counted";
    }
}

// The handler's line for a signal.
const char kStopping[] = "  stopping...\n";
void onSignal(int) { console::signalLine(kStopping); }

// Whether l is what the end of the process leaves of the line whole (without
// its line end) when the place took the line in part and the rest is given
// up: its beginning and text::cutMarker's count of the bytes not written.
bool cutAtTheEnd(const std::string& l, const std::string& whole)
{
    const size_t at = l.rfind(" ... [");
    return at != std::string::npos && at < whole.size() && l.compare(0, at, whole, 0, at) == 0
        && l.compare(at, std::string::npos, text::cutMarker(whole.size() - at)) == 0;
}

// Signals come while two threads print into a place that is read slowly (the
// lines wait for it, and the writes take it in part): the signal handler's
// line never lands inside another line, and it is there. A pipe takes pieces
// of whole lines up to PIPE_BUF bytes whole; a longer line it takes in part,
// and a terminal any line: the handler's line then waits for that line's end.
TEST(Console, TheSignalHandlersLineNeverLandsInsideAnotherLine)
{
    struct Case {
        Place place;
        size_t shortest, longest; // bytes of the lines' padding
    };
    const Case cases[] = {
        { Place::Pipe, 0, 3000 },
        { Place::Pipe, 10000, 13000 },
        { Place::Terminal, 0, 13000 },
    };
    constexpr int kSignals = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("lines of ") + std::to_string(c.shortest) + " to "
            + std::to_string(c.longest) + " bytes onto " + nameOf(c.place));
        // Lines of many lengths, so that the writes end anywhere in a pipe's page.
        const auto line = [&c](int t, int i) {
            return "thread " + std::to_string(t) + " line " + std::to_string(i) + ' '
                + std::string(c.shortest + static_cast<size_t>(i * 797) % (c.longest - c.shortest), 'x');
        };
        const ChildRun child = runChild(
            c.place, 200000,
            [&](const std::string&) {
                console::Console console;
                struct sigaction action {};
                action.sa_handler = onSignal;
                sigemptyset(&action.sa_mask);
                action.sa_flags = SA_RESTART;
                ::sigaction(SIGUSR1, &action, nullptr);
                // Ended by SIGTERM, waited for here only; a line printed is left to the end's wait.
                sigset_t term;
                sigemptyset(&term);
                sigaddset(&term, SIGTERM);
                ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
                std::atomic<bool> stop { false };
                std::vector<std::thread> threads;
                for (int t = 0; t < 2; ++t)
                    threads.emplace_back([&, t] {
                        for (int i = 0; !stop; ++i)
                            std::cout << line(t, i) << std::endl;
                    });
                int signal = 0;
                sigwait(&term, &signal);
                stop = true;
                for (auto& th : threads)
                    th.join();
            },
            [](pid_t pid) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                for (int k = 0; k < kSignals; ++k) {
                    ::kill(pid, SIGUSR1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                ::kill(pid, SIGTERM);
            });
        ASSERT_TRUE(child.ended);
        ASSERT_TRUE(WIFEXITED(child.status)) << child.status;
        size_t stopping = 0;
        std::vector<std::string> broken;
        for (const std::string& l : linesOf(child.out)) {
            int t = -1, i = -1;
            if (l + "\n" == kStopping)
                ++stopping;
            else if (!(std::sscanf(l.c_str(), "thread %d line %d ", &t, &i) == 2
                         && (l == line(t, i) || cutAtTheEnd(l, line(t, i))))
                && !cutAtTheEnd(l, std::string(kStopping, sizeof kStopping - 2))
                && l.rfind("[INFO] console: ", 0) != 0)
                broken.push_back(l);
        }
        EXPECT_TRUE(broken.empty()) << broken.size() << " lines not whole, the first: \""
                                    << endsOf(broken.front()) << "\"";
        EXPECT_GE(stopping, 1u) << "the signal handler's line is not there";
    }
}

// Another writer on the same pipe (a thread here; another process alike)
// writes lines of its own, each in one write(2) of at most PIPE_BUF bytes,
// while the console prints blocks of several lines into the pipe, which is
// read slowly: the console writes pieces of whole lines of at most PIPE_BUF
// bytes, which the pipe takes whole, so that no line of either lands inside a
// line of the other. Only a console line longer than PIPE_BUF, which the pipe
// may take in part, may hold the other writer's lines or be cut at the end.
TEST(Console, AnotherWritersLinesNeverLandInsideTheConsolesLinesOnAPipe)
{
    constexpr int kOtherLines = 3000;
    constexpr int kLinesPerBlock = 8; // at most
    // Lines of many lengths up to 3000 bytes, one in ten longer than PIPE_BUF.
    const auto consoleLine = [](int i) {
        const size_t padding
            = i % 10 == 9 ? 5000 + static_cast<size_t>(i * 797) % 4000 : static_cast<size_t>(i * 797) % 3000;
        return "console " + std::to_string(i) + ' ' + std::string(padding, 'c');
    };
    const auto otherLine = [](int j) {
        const size_t padding = static_cast<size_t>(j * 389) % 2000;
        return "other " + std::to_string(j) + ' ' + std::string(padding, 'o') + '\n';
    };
    static_assert(5000 + 4000 + 20 < console::kMaxLine, "no console line cut for its length");
    static_assert(2000 + 20 <= PIPE_BUF, "the other writer's lines go in one write each");
    const Shared<std::atomic<int>> printed; // the console's lines
    ASSERT_TRUE(printed.good());
    const ChildRun child = runChild(Place::Pipe, 2000000, [&](const std::string&) {
        console::Console console;
        std::atomic<bool> done { false };
        std::thread other([&] {
            for (int j = 0; j < kOtherLines; ++j) {
                const std::string l = otherLine(j);
                if (::write(STDOUT_FILENO, l.data(), l.size()) != static_cast<ssize_t>(l.size())) ::_exit(2);
            }
            done = true;
        });
        // Blocks of 1 to 8 lines, each printed in one piece, for as long as the other writer writes.
        int i = 0;
        for (int b = 0; !done; ++b) {
            std::string block;
            for (int k = 0; k <= b % kLinesPerBlock; ++k)
                block += consoleLine(i++) + '\n';
            std::cout << block;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        other.join();
        printed->store(i);
    });
    const int consoleLines = printed->load();
    ASSERT_TRUE(child.ended);
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    ASSERT_GT(consoleLines, 0);

    // The other writer's lines taken out, noting where one stood inside a line.
    std::string rest;
    std::vector<size_t> inside; // offsets in rest
    std::vector<int> seen(kOtherLines, 0);
    size_t otherBroken = 0;
    for (size_t at = 0;;) {
        const size_t o = child.out.find("other ", at);
        rest.append(child.out, at, o == std::string::npos ? std::string::npos : o - at);
        if (o == std::string::npos) break;
        const int j = std::atoi(child.out.c_str() + o + 6);
        const std::string whole = j >= 0 && j < kOtherLines ? otherLine(j) : std::string();
        if (whole.empty() || child.out.compare(o, whole.size(), whole) != 0) {
            ++otherBroken;
            rest += "other ";
            at = o + 6;
            continue;
        }
        ++seen[static_cast<size_t>(j)];
        if (!rest.empty() && rest.back() != '\n') inside.push_back(rest.size());
        at = o + whole.size();
    }
    EXPECT_EQ(otherBroken, 0u) << "lines of the other writer not whole";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kOtherLines)
        << "lines of the other writer lost or doubled";

    // The console's lines: whole and in order, or dropped and counted.
    const std::string prefix = "[INFO] console: ";
    const std::string whileSuffix = " lines dropped while standard output took no data";
    const std::string endSuffix = " lines dropped at the end: standard output did not take them in time";
    int next = 0;
    long long kept = 0, dropped = 0;
    std::vector<std::string> broken;
    size_t lineStart = 0;
    for (const std::string& l : linesOf(rest)) {
        const size_t lineEnd = lineStart + l.size() + 1;
        int i = -1;
        const bool consoles = std::sscanf(l.c_str(), "console %d ", &i) == 1 && i >= next && i < consoleLines;
        const bool whole = consoles && l == consoleLine(i);
        if (whole || (consoles && cutAtTheEnd(l, consoleLine(i)))) {
            kept += whole;
            next = i + 1;
            // Taken in part (another writer's line inside it, or cut at the
            // end): only a line longer than a pipe takes whole.
            const auto inThisLine = [&](size_t o) { return o > lineStart && o < lineEnd; };
            const bool inPart = !whole || std::any_of(inside.begin(), inside.end(), inThisLine);
            if (inPart && consoleLine(i).size() + 1 <= PIPE_BUF) broken.push_back(l + " (in part)");
        } else if (numberIn(l, prefix, whileSuffix) >= 0) {
            dropped += numberIn(l, prefix, whileSuffix);
        } else if (numberIn(l, prefix, endSuffix) >= 0) {
            dropped += numberIn(l, prefix, endSuffix);
        } else if (l != "[INFO] console: standard output takes no data, lines dropped from here") {
            broken.push_back(l);
        }
        lineStart = lineEnd;
    }
    EXPECT_TRUE(broken.empty()) << broken.size() << " console lines not whole, the first: \""
                                << endsOf(broken.front()) << "\"";
    EXPECT_EQ(kept + dropped, consoleLines) << "every console line written or counted";
}

// A place that does not take a line at once while the system makes no writer
// thread (a process limit): the printing thread writes the lines itself,
// waiting for the place, every line whole and in order, none dropped, and the
// console says once, on a line of its own, why.
TEST(Console, WithoutAWriterThreadLinesWaitOnThePrintingThreadAndTheReasonIsSaidOnce)
{
    constexpr int kLines = 2000;
    const std::string padding(100, '.');
    const std::string refused = "[INFO] console: the writer thread cannot be started (Resource temporarily "
                                "unavailable): lines wait on the printing thread for a place that does not take "
                                "them at once";
    PipeReader pipe;
    ASSERT_GE(pipe.writeEnd(), 0);
    // The pipe full before the first line: it cannot be written at once.
    const int flags = ::fcntl(pipe.writeEnd(), F_GETFL);
    ::fcntl(pipe.writeEnd(), F_SETFL, flags | O_NONBLOCK);
    while (::write(pipe.writeEnd(), "filler\n", 7) == 7) { }
    ::fcntl(pipe.writeEnd(), F_SETFL, flags);

    std::atomic<pid_t> printer { 0 };
    platform::failThreadStarts(EAGAIN);
    std::thread printing([&] {
        printer = static_cast<pid_t>(::syscall(SYS_gettid));
        console::LineBuffer buffer(pipe.writeEnd());
        std::ostream os(&buffer);
        for (int i = 0; i < kLines; ++i)
            os << "line " << i << ' ' << padding << std::endl;
    });
    // The pipe is read once the printing thread waits for it itself (in poll).
    const auto waitsInPoll = [&] {
        if (!printer) return false;
        const std::string call = readFile("/proc/self/task/" + std::to_string(printer.load()) + "/syscall");
        return call.rfind(std::to_string(SYS_poll) + " ", 0) == 0 || call.rfind(std::to_string(SYS_ppoll) + " ", 0) == 0;
    };
    EXPECT_TRUE(kerlon::test::waitFor(waitsInPoll)) << "the printing thread does not wait for the pipe";
    pipe.start();
    printing.join();
    platform::failThreadStarts(0);
    pipe.closeWriteEnd();
    pipe.join();

    int next = 0, said = 0;
    std::vector<std::string> other;
    for (const std::string& l : linesOf(pipe.text())) {
        if (l == "line " + std::to_string(next) + " " + padding)
            ++next;
        else if (l == refused)
            ++said;
        else if (l != "filler")
            other.push_back(l);
    }
    EXPECT_EQ(next, kLines) << "lines lost or out of order";
    EXPECT_EQ(said, 1);
    EXPECT_TRUE(other.empty()) << other.size() << " other lines, the first: \"" << other.front().substr(0, 200) << "\"";
}

} // namespace
