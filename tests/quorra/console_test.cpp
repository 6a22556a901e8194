// The console written a whole line at a time: lines of many threads, on
// standard output and standard error into one file (as the console log has
// them), each built of many pieces and flushed midway; an unfinished line held
// until its end, its thread's end or its buffer's end.
#include "quorra/console.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <string>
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
    std::string expected;
    {
        console::LineBuffer buffer(fd);
        std::ostream os(&buffer);
        os << "begun, " << std::flush;
        EXPECT_EQ(readFile(path), ""); // a flush writes no part of a line
        std::thread([&] { os << "another thread's line\n"; }).join();
        expected = "another thread's line\n";
        EXPECT_EQ(readFile(path), expected);
        os << "ended" << std::endl;
        expected += "begun, ended\n";
        EXPECT_EQ(readFile(path), expected);
        std::thread([&] { os << "left unfinished by its thread"; }).join();
        expected += "left unfinished by its thread\n";
        EXPECT_EQ(readFile(path), expected);
        // A line that never ends is written in pieces, not held without bound.
        os << std::string(console::kMaxLine + 5, 'x');
        expected += std::string(console::kMaxLine, 'x');
        EXPECT_EQ(readFile(path), expected);
        os << " and the buffer ends";
        expected += "xxxxx and the buffer ends\n";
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

} // namespace
