#include "quorra/utils.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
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
    ASSERT_EQ(out.size(), big.size() + 7);
    EXPECT_EQ(out.front(), '[');
    EXPECT_EQ(out.substr(out.size() - 6), "]12345");
    // A string longer than any fixed buffer built from a wide field.
    EXPECT_EQ(format("%5000d", 1).size(), 5000u);
}

TEST(Text, ColourCodes)
{
    EXPECT_EQ(text::red("abc"), "\033[31mabc\033[39m");
    EXPECT_EQ(text::bold("x"), "\033[1mx\033[0m");
    EXPECT_EQ(text::underline("x"), "\033[4mx\033[0m");
    EXPECT_EQ(text::bcyan("x"), "\033[46mx\033[49m");
    struct Case { std::string (*fn)(const std::string&); int code; bool back; };
    const Case cases[] = {
        {text::red, 31, false},    {text::green, 32, false},  {text::yellow, 33, false},
        {text::blue, 34, false},   {text::magenta, 35, false}, {text::cyan, 36, false},
        {text::white, 37, false},  {text::bred, 41, true},    {text::bgreen, 42, true},
        {text::byellow, 43, true}, {text::bblue, 44, true},   {text::bmagenta, 45, true},
        {text::bcyan, 46, true},   {text::bwhite, 47, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string want = "\033[" + std::to_string(c.code) + "mt\033[" + (c.back ? "49" : "39") + "m";
        EXPECT_EQ(c.fn("t"), want);
    }
}

TEST(Text, ModifiersWriteIntoStreams)
{
    std::ostringstream os;
    os << color::green << "ok" << color::def;
    EXPECT_EQ(os.str(), "\033[32mok\033[39m");
    std::ostringstream all;
    all << color::red << color::blue << color::cyan;
    EXPECT_EQ(all.str(), "\033[31m\033[34m\033[36m");
}

TEST(Paths, JoinKeepsForwardSlashes)
{
    struct Case { const char* a; const char* b; const char* want; };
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
    EXPECT_EQ(filesystem::ext("dir.d\\file"), "d\\file");
    EXPECT_EQ(filesystem::ext("file"), "");
    EXPECT_EQ(filesystem::ext("a/b.obs"), "obs");
    EXPECT_EQ(filesystem::base("archive.tar.gz"), "archive.tar");
    EXPECT_EQ(filesystem::base("c:\\x.y\\z"), "z");
    EXPECT_EQ(filesystem::dirname("file.txt"), "");
    EXPECT_EQ(filesystem::dirname("a\\b\\c"), "a\\b");
    EXPECT_EQ(filesystem::dirname("/opt/kerlon/bin/kerlon"), "/opt/kerlon/bin");
}

TEST(Split, PiecesBetweenDelimiters)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(split("a,,b,", ','), (V{"a", "", "b"}));
    EXPECT_EQ(split(",a", ','), (V{"", "a"}));
    EXPECT_EQ(split("", ','), V{});
    EXPECT_EQ(split("one", ','), V{"one"});
}

class FolderTest : public ::testing::Test {
protected:
    void touch(const std::string& n, const std::string& body = "")
    {
        std::ofstream(dir + "/" + n) << body;
    }
    kerlon::test::TempDir tmp { "kerlon_utils" }; // removed with its content after each test
    const std::string dir = tmp.path();
};

TEST_F(FolderTest, ListsFilesOnlyInNameOrder)
{
    touch("b.txt");
    touch("a.txt");
    touch("C.bin");
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
    touch("sub/inner.txt");
    EXPECT_EQ(getFilesInFolder(dir), (std::vector<std::string>{"C.bin", "a.txt", "b.txt"}));
    EXPECT_TRUE(filesystem::exist(dir + "/sub"));
    EXPECT_TRUE(filesystem::exist(dir + "/a.txt"));
    EXPECT_FALSE(filesystem::exist(dir + "/nope"));
}

TEST_F(FolderTest, EmptyOrMissingFolderGivesEmptyList)
{
    EXPECT_TRUE(getFilesInFolder(dir).empty());
    EXPECT_TRUE(getFilesInFolder(dir + "/missing").empty());
}

TEST_F(FolderTest, LineCountRewindsTheStream)
{
    touch("lines.txt", "first\nsecond\nthird");
    std::ifstream in(dir + "/lines.txt");
    EXPECT_EQ(getFileLinesNumber(in), 3u);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "first");

    touch("final.txt", "x\ny\n");
    std::ifstream in2(dir + "/final.txt");
    EXPECT_EQ(getFileLinesNumber(in2), 2u); // a final '\n' adds no empty line
}

} // namespace
