#include "quorra/cfgreader.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kerlon::test::TempDir;

std::string crlf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Loads content with the program's settings; returns what was printed on standard output.
std::string loadText(
    CFGReader& r, const std::string& content, bool lowercase = false, char sep = '=', char comment = '#')
{
    TempDir dir;
    const std::string p = dir.write("test.cfg", content);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(r.load(p, lowercase, sep, comment));
    return testing::internal::GetCapturedStdout();
}

TEST(CFGReader, LineForms)
{
    struct Case {
        std::string line;
        std::string key;
        std::string text;
        int kind;
    };
    const Case cases[] = {
        { "mqtt.port=1883", "mqtt.port", "1883", 2 }, { "  mqtt.port   =   1883  ", "mqtt.port", "1883", 2 },
        { "name = some value", "name", "somevalue", 1 }, { "name = 'some value'", "name", "some value", 1 },
        // A quoted value keeps comment characters and ';' (passwords may hold them).
        { "name = \"a#b\"", "name", "a#b", 1 }, { "name = \"x;y\" # note", "name", "x;y", 1 },
        { "name = 'p#w;d'", "name", "p#w;d", 1 }, { "name = a;", "name", "a", 1 },
        { "name = \"it's\" tail", "name", "it's", 1 }, // the other quote is ordinary, tail ignored
        { "list = [1, 2, 3]", "list", "1  2  3", 5 }, { "list = 1 2 3", "list", "123", 2 },
        { "list = [a, b]", "list", "a  b", 1 }, { "list = [1.5, -2] tail # c", "list", "1.5  -2", 5 },
        { "list = [4, 5 # no close", "list", "4  5 ", 5 }, { "flag = YES", "flag", "YES", 4 },
        { "flag = no", "flag", "no", 4 }, { "flag = 1", "flag", "1", 2 }, { "key =", "key", "", 1 },
        { "key = # note", "key", "", 1 }, { "= 5", "", "5", 2 }, { "a key = 2.5e3", "akey", "2.5e3", 3 },
        { "x = inf", "x", "inf", 3 }, { "x = 0x1p3", "x", "0x1p3", 3 }, { "name = '   '", "name", "   ", 5 },
        { "name = ' 5'", "name", " 5", 2 }, { "name = '5 '", "name", "5 ", 5 },
        { "url = tcp://host:2101/a=b", "url", "tcp://host:2101/a=b", 1 }, // first separator splits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        for (bool windows : { false, true }) {
            SCOPED_TRACE(windows ? "CRLF" : "LF");
            CFGReader r;
            const std::string text = c.line + "\n";
            EXPECT_EQ(loadText(r, windows ? crlf(text) : text), "");
            ASSERT_TRUE(r.key(c.key));
            EXPECT_EQ(r.size(), 1u);
            EXPECT_EQ(r.value(c.key).m_text, c.text);
            EXPECT_EQ(r.value(c.key).m_type, c.kind);
        }
    }
}

TEST(CFGReader, FileWithCommentsDuplicatesAndErrors)
{
    const std::string text = "# receiver settings\n"
                             "\n"
                             "   # indented comment\n"
                             "gps.device = /dev/ttyUSB0   # trailing comment\n"
                             "ntrip.password secret-value\n"
                             "gps.device = /dev/ttyS1\n"
                             "Solver.Mode = FIXED\n"
                             "last = 1"; // no final line end
    for (bool windows : { false, true }) {
        SCOPED_TRACE(windows ? "CRLF" : "LF");
        CFGReader r;
        const std::string out = loadText(r, windows ? crlf(text) : text);
        // The malformed line is named by its number only, never echoed; the key
        // written twice by both line numbers.
        EXPECT_EQ(out,
            "CFGReader::load:: line 5 : error wrong format ==> skipped\n"
            "CFGReader::load:: line 6 'gps.device' : key written again (first on line 4) ==> the first value is "
            "used\n");
        EXPECT_EQ(out.find("secret"), std::string::npos);
        EXPECT_EQ(r.size(), 3u);
        EXPECT_EQ(r.value("gps.device").m_text, "/dev/ttyUSB0"); // first occurrence wins
        ASSERT_EQ(r.laterValues("gps.device").size(), 1u);
        EXPECT_EQ(r.laterValues("gps.device")[0].m_text, "/dev/ttyS1");
        EXPECT_TRUE(r.laterValues("last").empty());
        EXPECT_EQ(r.line("gps.device"), 4u);
        EXPECT_EQ(r.line("last"), 8u);
        EXPECT_EQ(r.value("Solver.Mode").m_text, "FIXED");
        EXPECT_FALSE(r.key("solver.mode"));
        EXPECT_EQ(r.value("last").toInt(), 1);
    }
    // Lower-cased keys, another separator and comment character.
    CFGReader r;
    loadText(r, "Solver.Mode: FIXED ; x\nA:1\n", true, ':', ';');
    EXPECT_TRUE(r.key("solver.mode"));
    EXPECT_EQ(r.value("solver.mode").m_text, "FIXED");
    EXPECT_EQ(r.value("a").m_type, 2);
}

// A line that does not parse is reported by its number only, a plain value that is
// cut or changed by line number and key; no part of the value is ever printed.
TEST(CFGReader, SecretsAreReportedByKeyOnly)
{
    const char* const pieces[] = { "Zq7x", "Pw9k", "0rdQ" }; // parts of the secret "Zq7x#Pw9k;0rdQ"
    const char* const wrongFormat = "CFGReader::load:: line 2 : error wrong format ==> skipped\n";
    struct Case {
        std::string line;
        const char* stored; // null: not stored
        std::string out;
    };
    const Case cases[] = {
        { "ntrip.password:Zq7x#Pw9k;0rdQ", nullptr, wrongFormat }, // colon typo
        { "ntrip.password Zq7xPw9k", nullptr, wrongFormat },
        { "ntrip.password # = Zq7x", nullptr, wrongFormat },
        { "ntrip.password = \"Zq7x#Pw9k;0rdQ\"", "Zq7x#Pw9k;0rdQ", "" },
        { "ntrip.password = 'Zq7x#Pw9k;0rdQ'   # site password", "Zq7x#Pw9k;0rdQ", "" },
        { "ntrip.password = \"Zq7x#Pw9k", nullptr,
            "CFGReader::load:: line 2 'ntrip.password' : quoted value without its closing quote ==> skipped\n" },
        { "ntrip.password = Zq7x#Pw9k", "Zq7x",
            "CFGReader::load:: line 2 'ntrip.password' : value cut at the comment character (quote the value to "
            "keep it)\n" },
        { "ntrip.password = Zq7x;Pw9k", "Zq7xPw9k",
            "CFGReader::load:: line 2 'ntrip.password' : ';' removed from the value (quote the value to keep "
            "it)\n" },
        { "ntrip.password = Zq7x    # comment", "Zq7x", "" },
        { "ntrip.password = Zq7x;", "Zq7x", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        CFGReader r;
        const std::string out = loadText(r, "ntrip.username = bob\n" + c.line + "\nlast = 1\n");
        EXPECT_EQ(out, c.out);
        for (const char* piece : pieces)
            EXPECT_EQ(out.find(piece), std::string::npos) << piece;
        EXPECT_EQ(r.key("ntrip.password"), c.stored != nullptr);
        if (c.stored) {
            EXPECT_EQ(r.value("ntrip.password").m_text, c.stored);
        }
        // The lines around it are read as ever.
        EXPECT_EQ(r.value("ntrip.username").m_text, "bob");
        EXPECT_EQ(r.value("last").m_text, "1");
    }
}

// A NUL byte inside a value would end it silently where the program reads it as a
// C string: the value is cut there, and the line says so by its key, in every
// form of value; a NUL after the value (in its comment) changes nothing.
TEST(CFGReader, AValueHoldingANulByteIsCutAndSaid)
{
    using namespace std::string_literals;
    const std::string said = "CFGReader::load:: line 1 'mqtt.port' : value cut at a NUL byte\n";
    struct Case {
        std::string line;
        const char* stored;
        std::string out;
    };
    const Case cases[] = {
        { "mqtt.port = 1\0" "883"s, "1", said },
        { "mqtt.port = '1\0" "883'"s, "1", said },
        { "mqtt.port = [1, \0" "2]"s, "1  ", said },
        { "mqtt.port = \0" "1883"s, "", said },
        { "mqtt.port = 1883 # \0" "note"s, "1883", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        CFGReader r;
        EXPECT_EQ(loadText(r, c.line + "\nlast = 1\n"), c.out);
        EXPECT_EQ(r.value("mqtt.port").m_text, c.stored);
        EXPECT_EQ(r.value("last").m_text, "1");
    }
}

// The password written alone on the line after "ntrip.password =": whatever it
// holds, neither loading nor the key check prints any part of it.
TEST(CFGReader, APasswordAloneOnItsLineIsNeverPrinted)
{
    const std::vector<std::string> valid = { "ntrip.username", "ntrip.password" };
    struct Case {
        std::string line;
        std::string out;
    };
    const Case cases[] = {
        { "Zq7xPw9k", "CFGReader::load:: line 3 : error wrong format ==> skipped\n" },
        { "  zq7x.pw9k", "CFGReader::load:: line 3 : error wrong format ==> skipped\n" },
        { "Zq7x#Pw9k", "CFGReader::load:: line 3 : error wrong format ==> skipped\n" },
        { "Zq7x=Pw9k", "CFGReader::check: line 3 : not a valid key\n" },
        { "Zq7x Pw9k = 1", "CFGReader::check: line 3 : not a valid key\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        CFGReader r;
        std::string out = loadText(r, "ntrip.username = bob\nntrip.password =\n" + c.line + "\n");
        testing::internal::CaptureStdout();
        r.check(valid);
        out += testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(out.find("q7x"), std::string::npos);
        EXPECT_EQ(out.find("w9k"), std::string::npos);
    }
}

TEST(CFGReader, FirstKeyWinsAcrossLoads)
{
    TempDir dir;
    CFGReader r;
    ASSERT_TRUE(r.load(dir.write("a.cfg", "k.k = 1\n"), false, '=', '#'));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(r.load(dir.write("b.cfg", "k.k = 2\nj = 3\n"), false, '=', '#'));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "CFGReader::load:: line 1 'k.k' : key written again (first in an earlier file) ==> the first value is used\n");
    EXPECT_EQ(r.value("k.k").m_text, "1");
    EXPECT_EQ(r.value("j").m_text, "3");
    EXPECT_EQ(r.size(), 2u);
}

TEST(CFGReader, LongLinesDoNotEndTheParse)
{
    const std::string longValue(2000, 'v');
    const std::string text = "one = 1\ntwo = 2\nthree = " + longValue + "\nfour = 4\n"
        + std::string(5000, ' ') + "five = [1,2]\n";
    CFGReader r;
    EXPECT_EQ(loadText(r, text), "");
    EXPECT_EQ(r.size(), 5u);
    EXPECT_EQ(r.value("three").m_text, longValue);
    EXPECT_EQ(r.value("four").m_text, "4");
    EXPECT_EQ(r.value("five").toIntArray(), (std::vector<int> { 1, 2 }));
}

// A byte-order mark before the first key (as some editors write it) is no part of it.
TEST(CFGReader, AByteOrderMarkIsSkipped)
{
    const std::string bom = "\xEF\xBB\xBF";
    for (const std::string& text :
        { bom + "mqtt.port = 1883\nrcv.mode = bin\n", crlf(bom + "mqtt.port = 1883\nrcv.mode = bin\n") }) {
        CFGReader r;
        EXPECT_EQ(loadText(r, text), "");
        EXPECT_TRUE(r.key("mqtt.port"));
        EXPECT_EQ(r.value("mqtt.port").m_text, "1883");
        EXPECT_EQ(r.value("rcv.mode").m_text, "bin");
        EXPECT_EQ(r.size(), 2u);
        EXPECT_EQ(r.error(), "");
    }
    // Only at the start of the file.
    CFGReader r;
    loadText(r, "a = 1\n" + bom + "b = 2\n");
    EXPECT_FALSE(r.key("b"));
    EXPECT_TRUE(r.key(bom + "b"));
}

// A line longer than 64 KiB, and a file larger than 1 MiB, refuse the file before
// any of its lines is judged (no entry stored, no line reported); a file without
// line ends (/dev/zero) is read no further than the line bound.
TEST(CFGReader, LinesAndFilesBeyondTheirBoundsAreRefused)
{
    ASSERT_EQ(CFGReader::kMaxLineBytes, 65536u);
    ASSERT_EQ(CFGReader::kMaxFileBytes, 1048576u);
    TempDir dir;
    const auto lineOf = [](size_t bytes) { return "b = " + std::string(bytes - 4, 'v'); };
    // Short lines of 16 bytes with their line end.
    const auto linesOf = [](size_t bytes) {
        std::string text;
        for (size_t i = 0; text.size() < bytes; ++i) {
            char line[17];
            std::snprintf(line, sizeof line, "k%010zu = 1\n", i);
            text += line;
        }
        return text.substr(0, bytes);
    };
    struct Case {
        std::string content;
        bool loaded;
        const char* error;
        size_t keys;
    };
    const Case cases[] = {
        { "a = 1\n" + lineOf(CFGReader::kMaxLineBytes) + "\nc = 3\n", true, "", 3 },
        { "a = 1\n" + lineOf(CFGReader::kMaxLineBytes) + "\r\nc = 3\n", true, "", 3 },
        { "a = 1\n" + lineOf(CFGReader::kMaxLineBytes + 1) + "\nc = 3\n", false, "line 2 is longer than 64 KiB", 0 },
        { "a = 1\n" + lineOf(CFGReader::kMaxLineBytes + 1), false, "line 2 is longer than 64 KiB", 0 },
        // Lines before the long one that would each be reported: none is.
        { "no separator\nb = 'open quote\n" + lineOf(CFGReader::kMaxLineBytes + 1), false,
            "line 3 is longer than 64 KiB", 0 },
        { linesOf(CFGReader::kMaxFileBytes), true, "", CFGReader::kMaxFileBytes / 16 },
        // Refused by its size before it is read.
        { linesOf(CFGReader::kMaxFileBytes + 1), false, "the file is larger than 1 MiB", 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        CFGReader r;
        testing::internal::CaptureStdout();
        EXPECT_EQ(r.load(dir.write("bound.cfg", c.content), false, '=', '#'), c.loaded);
        const std::string said = testing::internal::GetCapturedStdout();
        if (!c.loaded) {
            EXPECT_EQ(said, "");
        }
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(r.size(), c.keys);
    }

    CFGReader zero;
    EXPECT_FALSE(zero.load("/dev/zero", false, '=', '#'));
    EXPECT_EQ(zero.error(), "line 1 is longer than 64 KiB");
    EXPECT_EQ(zero.size(), 0u);
}

// A file whose size is not known beforehand (a pipe) is held to the bound while it
// is read, and refused before any of its lines is judged: lines that do not parse
// are not reported one by one, and no entry is stored.
TEST(CFGReader, APipeIsHeldToTheFileBoundWhileItIsRead)
{
    TempDir dir;
    const std::string fifo = dir.path() + "/kerlon.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        const std::string first = "key = value\nnot a key value line\n";
        written += static_cast<size_t>(std::max<ssize_t>(0, ::write(fd, first.data(), first.size())));
        std::string chunk;
        while (chunk.size() < 4096)
            chunk += "# filler\n";
        // Until the reader has closed its end, or twice the bound.
        while (written < 2 * CFGReader::kMaxFileBytes) {
            const ssize_t n = ::write(fd, chunk.data(), chunk.size());
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
        ::close(fd);
    });
    CFGReader r;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(r.load(fifo, false, '=', '#'));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    writer.join();
    std::signal(SIGPIPE, previous);
    EXPECT_EQ(r.error(), "the file is larger than 1 MiB");
    EXPECT_EQ(r.size(), 0u);
    EXPECT_LT(written, 2 * CFGReader::kMaxFileBytes);
}

TEST(CFGReader, MissingKeysAndFiles)
{
    CFGReader r;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(r.load("/nonexistent/kerlon.cfg", false, '=', '#'));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CFG file not found : /nonexistent/kerlon.cfg\n");
    EXPECT_EQ(r.size(), 0u);
    const CFGValue& none = r.value("missing");
    EXPECT_EQ(none.m_text, "");
    EXPECT_EQ(none.m_type, 0);
    EXPECT_EQ(&none, &CFGReader().value("other")); // one shared empty value
    EXPECT_FALSE(none.toBool());
    EXPECT_TRUE(none.toDoubleArray().empty());
    EXPECT_THROW(none.toInt(), std::invalid_argument);
}

TEST(CFGReaderDeathTest, ParsingAnUnopenedStreamIsAnAssertion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CFGReader r;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(r.open("/nonexistent/kerlon.cfg"));
    testing::internal::GetCapturedStdout();
    EXPECT_DEATH(r.load(), "Assertion failed: m_stream.good\\(\\), file .*cfgreader.cpp, line [0-9]+");
}

TEST(CFGReader, CheckListsUnknownKeysInKeyOrder)
{
    CFGReader r;
    loadText(r, "zeta.z = 1\nalpha.a = 2\nmid = 3\nMixed.Case = 4\n");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(r.check({ "mid" }));
    // A text that does not look like a key (upper case, no '.') is named by its line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "CFGReader::check: line 4 : not a valid key\nCFGReader::check: 'alpha.a' not valid key\n"
        "CFGReader::check: 'zeta.z' not valid key\n");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(r.check({ "zeta.z", "mid", "alpha.a", "Mixed.Case", "other" }));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// A file of many lines that do not parse and keys that are not valid (a log
// passed by mistake): the first kMaxNotices of each kind are named, the rest
// counted on one line, so that the lines printed after them are not buried.
TEST(CFGReader, NoticesOfOneFileAreBoundedAndTheRestCounted)
{
    const size_t kMax = CFGReader::kMaxNotices;
    struct Case {
        size_t malformed; // lines without separator
        size_t unknown; // keys that are not valid
    };
    const Case cases[] = { { kMax, kMax }, { kMax + 1, kMax + 1 }, { 3 * kMax, 2 * kMax + 7 }, { 0, 0 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.malformed) + " lines that do not parse, " + std::to_string(c.unknown)
            + " keys that are not valid");
        std::string text = "good.key = 1\n";
        for (size_t i = 0; i < c.malformed; ++i)
            text += "a log line without separator\n";
        for (size_t i = 0; i < c.unknown; ++i)
            text += "unknown.key" + std::to_string(1000 + i) + " = 1\n";
        CFGReader r;
        std::string expected;
        for (size_t i = 0; i < std::min(c.malformed, kMax); ++i)
            expected += "CFGReader::load:: line " + std::to_string(i + 2) + " : error wrong format ==> skipped\n";
        if (c.malformed > kMax)
            expected += "CFGReader::load:: " + std::to_string(c.malformed - kMax) + " more notices not shown\n";
        EXPECT_EQ(loadText(r, text), expected);
        EXPECT_EQ(r.size(), 1 + c.unknown); // every line judged all the same
        testing::internal::CaptureStdout();
        EXPECT_EQ(r.check({ "good.key" }), c.unknown == 0);
        expected.clear();
        for (size_t i = 0; i < std::min(c.unknown, kMax); ++i)
            expected += "CFGReader::check: 'unknown.key" + std::to_string(1000 + i) + "' not valid key\n";
        if (c.unknown > kMax)
            expected += "CFGReader::check: " + std::to_string(c.unknown - kMax) + " more keys not valid, not shown\n";
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    }
}

TEST(CFGReader, Describe)
{
    CFGReader r;
    loadText(r, "b = yes\na = [1,2]\nthis.is.a.very.long.key.name.indeed = x\n");
    testing::internal::CaptureStdout();
    r.describe();
    // Key in 30 columns, " : ", value in 20, "     [ " in 10, kind, "]"; longer fields are not cut.
    auto line = [](const std::string& key, const std::string& value, const std::string& kind) {
        auto pad
            = [](std::string s, size_t n) { return s.size() < n ? s + std::string(n - s.size(), ' ') : s; };
        return pad(key, 30) + " : " + pad(value, 20) + "     [    " + kind + "]\n";
    };
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        line("a", "1 2", "array") + line("b", "yes", "boolean")
            + line("this.is.a.very.long.key.name.indeed", "x", "string"));
    EXPECT_EQ(line("a", "b", "int").size(), 30u + 3 + 20 + 10 + 3 + 2); // fields, "int", "]\n"
}

TEST(CFGValue, Conversions)
{
    EXPECT_EQ(CFGValue("1 2 3").toDoubleArray(), (std::vector<double> { 1, 2, 3 }));
    EXPECT_EQ(CFGValue(" 2.5  -1e2 ").toDoubleArray(), (std::vector<double> { 2.5, -100 }));
    EXPECT_EQ(CFGValue("2.5 7").toIntArray(), (std::vector<int> { 2, 7 })); // leading numeric part
    EXPECT_EQ(CFGValue("5").toLongArray(), (std::vector<long> { 5 }));
    EXPECT_EQ(CFGValue("0.5 1").toFloatArray(), (std::vector<float> { 0.5f, 1.0f }));
    EXPECT_TRUE(CFGValue("").toIntArray().empty());
    EXPECT_THROW(CFGValue("a  b").toIntArray(), std::invalid_argument);
    EXPECT_THROW(CFGValue("1 x").toDoubleArray(), std::invalid_argument);
    EXPECT_THROW(CFGValue("99999999999").toIntArray(), std::out_of_range);
    EXPECT_THROW(CFGValue("1e999").toDoubleArray(), std::out_of_range);
    EXPECT_EQ(CFGValue("42abc").toInt(), 42);
    EXPECT_THROW(CFGValue("abc").toInt(), std::invalid_argument);

    struct Bool {
        const char* text;
        bool value;
        int kind;
    };
    const Bool bools[] = { { "yes", true, 4 }, { "TRUE", true, 4 }, { "No", false, 4 }, { "false", false, 4 },
        { "1", false, 2 }, { "on", false, 1 } };
    for (const auto& b : bools) {
        SCOPED_TRACE(b.text);
        EXPECT_EQ(CFGValue(b.text).toBool(), b.value);
        EXPECT_EQ(CFGValue(b.text).m_type, b.kind);
    }
    EXPECT_EQ(CFGValue("MiXed-1").toLower(), "mixed-1");
    EXPECT_EQ(CFGValue("MiXed-1").toUpper(), "MIXED-1");
    EXPECT_EQ(CFGValue::split("a,,b,", ','), (std::vector<std::string> { "a", "", "b" }));
    EXPECT_TRUE(CFGValue::split("", ',').empty());
}

TEST(CFGValue, FromArrayString)
{
    struct Case {
        std::string text;
        std::string value;
        int kind;
    };
    const Case cases[] = {
        { "[1, 2, 3]", "1  2  3", 5 }, { "  [4,5] tail", "4 5", 5 }, { "1,2,3", "1 2 3", 5 }, { "", "", 1 },
        { "[7", "7", 2 }, { "[a,b]", "a b", 1 },
        { std::string(1500, '1') + ",2", std::string(1500, '1') + " 2", 5 }, // longer than any line buffer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        const CFGValue v = CFGValue::fromArrayString(c.text);
        EXPECT_EQ(v.m_text, c.value);
        EXPECT_EQ(v.m_type, c.kind);
    }
}

TEST(CFGStrings, Helpers)
{
    std::string s = " a b\tc\n";
    removespace(s);
    EXPECT_EQ(s, "abc");
    s = "a;b;;c";
    remove(s, ';');
    EXPECT_EQ(s, "abc");
    s = "TRM NONE NONE";
    EXPECT_TRUE(replace(s, "NONE", "X"));
    EXPECT_EQ(s, "TRM X NONE");
    EXPECT_FALSE(replace(s, "Q", "X"));
    s = "TRM59800.80     NONE";
    remove(s, std::string("NONE"));
    EXPECT_EQ(s, "TRM59800.80");
    char buf[] = "  ab NONE cd";
    EXPECT_EQ(replace(buf, buf + 9, "NONE", "-"), "  ab -");
    EXPECT_EQ(remove(buf, buf + 12, "NONE"), "abcd");
    EXPECT_STREQ(trim(buf), "ab NONE cd");
    EXPECT_EQ(trim(buf), buf + 2);
}

} // namespace
