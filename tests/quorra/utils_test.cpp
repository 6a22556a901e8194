/*
 * Compares the string, colour, path, splitting and folder helpers with exact expected results.
 * Formatting, path and splitting cases pass literals straight to the function. Colour output
 * depends on what standard output and error are connected to, so those cases run in a forked child
 * with both streams redirected, and the resulting text returns through a pipe. Folder cases use a
 * fixture that gives each test its own temporary directory.
 */
#include "quorra/utils.h"

#include <gtest/gtest.h>

#include "support/pty.h"
#include "support/tempdir.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(Format, FormatsPrintfStyle)
{
    EXPECT_EQ(format("plain"), "plain");
    EXPECT_EQ(format("%s", "abc"), "abc");
    EXPECT_EQ(format("%d:%s", 42, "x"), "42:x");
    unsigned short port = 2101;
    EXPECT_EQ(format("port %hu", port), "port 2101");
    EXPECT_EQ(format("%.3f|%5d|%-4s|", 3.14159, 7, "ab"), "3.142|    7|ab  |");
}

TEST(Format, LongOutputIsNotTruncated)
{
    const std::string big(100000, 'x');
    const std::string out = format("[%s]%d", big.c_str(), 12345);
    // The extra 7 characters are the two brackets and the five digits of 12345, so the exact
    // length is 100007.
    ASSERT_EQ(out.size(), big.size() + 7);
    EXPECT_EQ(out.front(), '[');
    EXPECT_EQ(out.substr(out.size() - 6), "]12345");
    // A string longer than any fixed buffer built from a wide field.
    EXPECT_EQ(format("%5000d", 1).size(), 5000u);
}

// What body returns when run in a child process whose standard output and error
// are each a pseudo-terminal or a file.
std::string inConsole(bool outTerminal, bool errTerminal, const std::function<std::string()>& body)
{
    // Both objects are built before the fork. The child leaves through _exit, which runs no
    // destructors, so only the parent removes the directory and releases the terminal.
    kerlon::test::Pty pty;
    kerlon::test::TempDir dir;
    const std::string file = dir.file("console.txt");
    int fds[2];
    if (pty.name.empty() || ::pipe(fds) != 0) return "no pseudo-terminal or pipe";
    // Pending stdio output is written before the fork; otherwise the child would hold a copy of
    // it, and a flush inside body would send it out a second time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The file is opened once, so when both streams are redirected to it they share one file
        // offset and do not overwrite each other.
        const int plain = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(outTerminal ? pty.slave : plain, STDOUT_FILENO);
        ::dup2(errTerminal ? pty.slave : plain, STDERR_FILENO);
        // The result is returned as a string over the pipe and not printed, which leaves standard
        // output free to be the terminal or file under test.
        const std::string r = body();
        const ssize_t n = ::write(fds[1], r.data(), r.size());
        ::_exit(n == static_cast<ssize_t>(r.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    // read returns 0 only when no write end is left open, which is why the parent closes its own
    // copy first. Draining the pipe before waitpid also matters: a child blocked on a full pipe
    // would never exit.
    while ((n = ::read(fds[0], buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A signal, a short write or a non-zero exit discards what was read and gives "child failed",
    // which matches none of the expected strings.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "child failed";
}

// Colour codes go to a terminal only: a console redirected into a file (a log
// written with -l, a pipe) gets the plain text.
TEST(Text, ColourCodesOnlyOnATerminal)
{
    struct Case { std::string (*fn)(const std::string&); std::string want; };
    // Foreground codes 31 to 37 are closed by 39 and background codes 41 to 47 by 49, which reset
    // just that colour. Bold and underline are closed by 0, which resets every attribute.
    const Case cases[] = {
        {text::red, "\033[31mt\033[39m"},     {text::green, "\033[32mt\033[39m"},
        {text::yellow, "\033[33mt\033[39m"},  {text::blue, "\033[34mt\033[39m"},
        {text::magenta, "\033[35mt\033[39m"}, {text::cyan, "\033[36mt\033[39m"},
        {text::white, "\033[37mt\033[39m"},   {text::bred, "\033[41mt\033[49m"},
        {text::bgreen, "\033[42mt\033[49m"},  {text::byellow, "\033[43mt\033[49m"},
        {text::bblue, "\033[44mt\033[49m"},   {text::bmagenta, "\033[45mt\033[49m"},
        {text::bcyan, "\033[46mt\033[49m"},   {text::bwhite, "\033[47mt\033[49m"},
        {text::bold, "\033[1mt\033[0m"},      {text::underline, "\033[4mt\033[0m"},
    };
    // Joining all sixteen results with "|" lets one child run cover the whole table; the expected
    // strings below are built in the same order.
    const auto all = [&] {
        std::string r;
        for (const auto& c : cases) r += c.fn("t") + "|";
        return r;
    };
    std::string onTerminal, inFile;
    for (const auto& c : cases) {
        onTerminal += c.want + "|";
        inFile += "t|";
    }
    EXPECT_EQ(inConsole(true, true, all), onTerminal);
    EXPECT_EQ(inConsole(false, false, all), inFile);
}

// Modifiers follow the stream they are written to: standard error's state for
// std::cerr and std::clog, standard output's for everything else.
TEST(Text, ModifiersFollowTheirStream)
{
    // The five fields are a coloured word, three bare modifiers, and the codes for cout, cerr and
    // clog. The string streams are neither cerr nor clog, so they follow standard output even
    // though they write to memory.
    const auto write = [] {
        std::ostringstream os;
        os << color::green << "ok" << color::def;
        std::ostringstream all;
        all << color::red << color::blue << color::cyan;
        return os.str() + "|" + all.str() + "|" + color::code(std::cout, 31) + "|" + color::code(std::cerr, 0)
            + "|" + color::code(std::clog, 32);
    };
    EXPECT_EQ(inConsole(true, true, write),
        "\033[32mok\033[39m|\033[31m\033[34m\033[36m|\033[31m|\033[0m|\033[32m");
    // Every code disappears, leaving "ok" and the four separators.
    EXPECT_EQ(inConsole(false, false, write), "ok||||");
    // Standard output in a file, standard error on the terminal, and the reverse.
    EXPECT_EQ(inConsole(false, true, write), "ok|||\033[0m|\033[32m");
    EXPECT_EQ(inConsole(true, false, write), "\033[32mok\033[39m|\033[31m\033[34m\033[36m|\033[31m||");
}

TEST(Paths, JoinKeepsForwardSlashes)
{
    struct Case { const char* a; const char* b; const char* want; };
    // Separators of either kind at the seam collapse into one slash, so "data/" and "/x" give
    // "data/x", while a leading slash on the first part is kept.
    const Case cases[] = {
        {"data", "x.txt", "data/x.txt"},
        {"data/", "/x", "data/x"},
        {"data\\", "x/y", "data/x/y"},
        {"/var/log/", "kerlon/pos.txt", "/var/log/kerlon/pos.txt"},
        {"", "a/b", "a/b"},
        {"a/b", "", "a/b"},
        {"", "a\\b", "a\\b"}, // nothing is converted when one side is empty
        {"a", "\\b", "a/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " + " + c.b);
        EXPECT_EQ(filesystem::join(c.a, c.b), c.want);
    }
}

TEST(Paths, SplittingAcceptsBothSeparators)
{
    EXPECT_EQ(filesystem::path("a\\b/c"), "a/b/c");
    EXPECT_EQ(filesystem::name("a\\b/c"), "b/c"); // a backslash anywhere wins over slashes
    EXPECT_EQ(filesystem::name("dir\\"), "");
    EXPECT_EQ(filesystem::name("/x/y.txt"), "y.txt");
    EXPECT_EQ(filesystem::name("file"), "file");
    // The extension is whatever follows the last dot, even when that dot belongs to a folder name.
    EXPECT_EQ(filesystem::ext("dir.d\\file"), "d\\file");
    EXPECT_EQ(filesystem::ext("file"), "");
    EXPECT_EQ(filesystem::ext("a/b.obs"), "obs");
    EXPECT_EQ(filesystem::base("archive.tar.gz"), "archive.tar");
    // The folder is stripped before the extension, so the dot in "x.y" does not cut the result
    // short.
    EXPECT_EQ(filesystem::base("c:\\x.y\\z"), "z");
    EXPECT_EQ(filesystem::dirname("file.txt"), "");
    EXPECT_EQ(filesystem::dirname("a\\b\\c"), "a\\b");
    EXPECT_EQ(filesystem::dirname("/opt/kerlon/bin/kerlon"), "/opt/kerlon/bin");
}

TEST(Split, PiecesBetweenDelimiters)
{
    using V = std::vector<std::string>;
    // An empty piece before or between delimiters is kept, but a trailing delimiter adds none:
    // "a,,b," gives three pieces, not four.
    EXPECT_EQ(split("a,,b,", ','), (V{"a", "", "b"}));
    EXPECT_EQ(split(",a", ','), (V{"", "a"}));
    EXPECT_EQ(split("", ','), V{});
    EXPECT_EQ(split("one", ','), V{"one"});
}

class FolderTest : public ::testing::Test {
protected:
    void touch(const std::string& n, const std::string& body = "")
    {
        // The temporary stream is destroyed at the end of the statement, so the content is flushed
        // and the file closed before the test reads it. A subfolder named in n must already exist.
        std::ofstream(dir + "/" + n) << body;
    }
    kerlon::test::TempDir tmp { "kerlon_utils" }; // removed with its content after each test
    // Members are initialised in declaration order, so tmp has to stay above dir.
    const std::string dir = tmp.path();
};

TEST_F(FolderTest, ListsFilesOnlyInNameOrder)
{
    touch("b.txt");
    touch("a.txt");
    touch("C.bin");
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
    touch("sub/inner.txt");
    // Names sort by byte value, which puts "C.bin" before the lowercase names. The subfolder is
    // left out and its content is not searched.
    EXPECT_EQ(getFilesInFolder(dir), (std::vector<std::string>{"C.bin", "a.txt", "b.txt"}));
    EXPECT_TRUE(filesystem::exist(dir + "/sub"));
    EXPECT_TRUE(filesystem::exist(dir + "/a.txt"));
    EXPECT_FALSE(filesystem::exist(dir + "/nope"));
}

TEST_F(FolderTest, EmptyOrMissingFolderGivesEmptyList)
{
    EXPECT_TRUE(getFilesInFolder(dir).empty());
    // A missing folder looks the same as an empty one to the caller; filesystem::exist tells them
    // apart.
    EXPECT_TRUE(getFilesInFolder(dir + "/missing").empty());
}

TEST_F(FolderTest, LineCountRewindsTheStream)
{
    touch("lines.txt", "first\nsecond\nthird");
    std::ifstream in(dir + "/lines.txt");
    EXPECT_EQ(getFileLinesNumber(in), 3u);
    std::string line;
    // Counting reads to the end of the file, so this getline succeeds only if the end-of-file
    // state was cleared as well as the position reset.
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "first");

    touch("final.txt", "x\ny\n");
    std::ifstream in2(dir + "/final.txt");
    EXPECT_EQ(getFileLinesNumber(in2), 2u); // a final '\n' adds no empty line
}

} // namespace
