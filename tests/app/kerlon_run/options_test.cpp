// Run options: built-in values, command line, configuration file and final checks.
#include "app/kerlon_run/deployment.h"
#include "app/kerlon_run/options.h"
#include "io/proc.h"
#include "quorra/cfgreader.h"
#include "quorra/utils.h"
#include "support/envvar.h"
#include "support/tempdir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using kerlon::test::EnvVar;
using kerlon::test::TempDir;

namespace {

// argv as getopt wants it (mutable, null-terminated), program name "kerlon".
class Args {
public:
    // Builds argc and argv from string literals. All words go into m_words before a single pointer
    // is taken, because a push_back can move the strings already there, and a short string keeps
    // its characters inside the string object itself. A pointer taken earlier would then point to
    // freed memory. The words must not be null, since each one is turned into a std::string.
    Args(std::initializer_list<const char*> words)
    {
        // Word 0 is the program name, which a getopt scan skips. BuiltInValues expects the same
        // text back in o.program, and the expected console lines that begin with "kerlon:" go with
        // it.
        m_words.push_back("kerlon");
        for (const char* w : words)
            m_words.push_back(w);
        // Each pointer leads to the first character of a string owned by m_words. For an empty
        // word, such as the value in { "-i", "" }, &w[0] points to the terminating null, so the
        // scan receives an empty value and not a missing one.
        for (auto& w : m_words)
            m_argv.push_back(&w[0]);
        // The closing null pointer is what C guarantees at argv[argc]. It stands in m_argv only,
        // so argc() does not count it.
        m_argv.push_back(nullptr);
    }
    // Does the same for words put together at run time, which is how readAll and ourScan pass them
    // on. The strings are copied, so the caller's vector stays unchanged even if the scan reorders
    // argv or writes into it. The order of the steps matters here too: first fill m_words, then
    // take the pointers.
    explicit Args(const std::vector<std::string>& words)
    {
        m_words.push_back("kerlon");
        m_words.insert(m_words.end(), words.begin(), words.end());
        for (auto& w : m_words)
            m_argv.push_back(&w[0]);
        m_argv.push_back(nullptr);
    }
    // Counted from m_words, because m_argv is one entry longer through its closing null. For {
    // "-N", "2106" } this gives 3, the program name included.
    int argc() const { return static_cast<int>(m_words.size()); }
    // Hands out the array itself, not a copy, so a scan that reorders its words, as glibc getopt
    // does, changes this object. Use a new Args for each scan. The pointers hold only as long as
    // the Args object lives.
    char** argv() { return m_argv.data(); }

private:
    // Owns the characters that m_argv points to. Once a constructor has finished, it must not
    // grow, shrink or be reassigned.
    std::vector<std::string> m_words;
    // Points into m_words of the same object. A copied Args would carry pointers into the strings
    // of the object it was copied from, so the tests build one in place and pass on only argc()
    // and argv().
    std::vector<char*> m_argv;
};

// The usage text as kept in the golden copy beside this test, filled in.
std::string goldenUsage()
{
    // Reads the golden text from the source tree at each call and puts the expected program name
    // and version text in place of its marks. HelpGoesToStandardOutput compares the result byte
    // for byte with usageText and with what -h prints, so a change of the usage text needs the
    // same change in the golden copy.
    std::string g
        = kerlon::test::readFile(std::string(KERLON_SOURCE_DIR) + "/tests/app/kerlon_run/usage.golden");
    // Replaces the first occurrence of a mark only, so a mark that stands twice in the golden text
    // keeps its second copy, and the comparison then shows it. A mark that does not occur is no
    // error and leaves the text as it is.
    const auto fill = [&](const std::string& mark, const std::string& value) {
        const auto pos = g.find(mark);
        if (pos != std::string::npos) g.replace(pos, mark.size(), value);
    };
    fill("@PROGRAM@", "kerlon");
    // The version text is written out here and not asked of the program, so it has to be changed
    // by hand together with the one that the usage text prints.
    fill("@VERSION@", "v2025.03.27");
    return g;
}

// What a call did when run in a child process: exit code and both console streams.
struct Outcome {
    // Stays at -1, or is set back to it, when the child did not end by an exit of its own, for
    // example when a signal killed it. No expected code in these tests is -1, so a crash cannot
    // pass for a refusal.
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs body in a forked child, because a refused option ends the whole process and would take the
// test program with it. Whatever body changes in memory is lost with the child: only the exit code
// and the two console texts come back. A body that needs to report a value therefore prints it. A
// body that returns counts as exit code 0, while a body that calls exit(1) gives 1.
Outcome runChild(const std::function<void()>& body)
{
    // The directory belongs to the parent and has to outlive the child, which writes both files in
    // it. The child leaves by exit or _exit, neither of which runs the destructors of local
    // objects, so its copy of tmp does not remove the directory before the parent has read the
    // files.
    TempDir tmp("kerlon_options");
    const std::string outPath = tmp.file("out");
    const std::string errPath = tmp.file("err");
    // Empties the stdio buffers before the fork. Text still waiting in them would be copied into
    // the child and written out a second time from there.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Sends the child's streams to the two files, so the parent needs no pipe and cannot block
        // on a full one. Exit code 99 marks a failed redirection; the tests expect 0 or 1, so it
        // shows up as a failure of its own kind.
        if (!std::freopen(outPath.c_str(), "w", stdout) || !std::freopen(errPath.c_str(), "w", stderr))
            ::_exit(99);
        body();
        // _exit flushes nothing, so what body printed through std::cout or stdio has to be pushed
        // out first, or r.out would miss it. _exit is used because a plain exit would run the
        // static destructors and exit handlers that the child inherited from the test program.
        std::cout.flush();
        std::fflush(nullptr);
        ::_exit(0);
    }
    // From here on only the parent runs: both branches of the child end in _exit. The files are
    // read after waitpid has returned, when the child has ended and can write nothing more to
    // them.
    Outcome r;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The exit status may be asked for only when the child exited normally. An exit(1) gives 1
    // here, and an abort or a segmentation fault gives -1.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = kerlon::test::readFile(outPath);
    r.err = kerlon::test::readFile(errPath);
    return r;
}

// Options, file and final checks, as start-up reads them.
RunOptions readAll(const std::vector<std::string>& words, CFGReader& reader)
{
    // The Args object dies when this function returns, so the returned RunOptions must own its
    // texts and not point into argv. A refused value ends the process inside readRunOptions. Call
    // readAll directly only with words that are accepted, and go through a child for the others.
    Args a(words);
    return readRunOptions(a.argc(), a.argv(), reader);
}

// Runs readAll in a child; cfg (when not empty) is written to a file given with -f.
Outcome readInChild(std::vector<std::string> words, const std::string& cfg = std::string())
{
    // The directory lives until runChild has returned, which is after the child has read the file
    // from it. The -f pair is added behind the caller's words. A row whose last word is an option
    // still waiting for its value therefore needs an empty cfg, or that option would take "-f" as
    // the value. An empty cfg means no -f at all, not an empty file.
    TempDir tmp("kerlon_cfg");
    if (!cfg.empty()) {
        words.push_back("-f");
        words.push_back(tmp.write("k.cfg", cfg));
    }
    return runChild([&] {
        // The reader and the options are made in the child and vanish with it. A test that wants
        // to look at fields calls readAll in its own process, or prints the field from a body of
        // its own.
        CFGReader reader;
        readAll(words, reader);
    });
}

} // namespace

// Reads no option and no file, so each field must hold its built-in value. Some of these are
// placeholders that are filled later: the empty mount point and caster address get their defaults
// in ntripSettings, as NtripSettingsFillDefaults shows. Changing a default here usually means
// changing PrecedenceOfOptionsAndKeys and the usage text too.
TEST(RunOptionsTest, BuiltInValues)
{
    CFGReader reader;
    const RunOptions o = readAll({}, reader);
    EXPECT_EQ(o.program, "kerlon");
    EXPECT_EQ(o.configFile, "");
    EXPECT_EQ(o.ntripMountpoint, "");
    EXPECT_EQ(o.ntripServer, "");
    EXPECT_EQ(o.ntripPort, 2101);
    EXPECT_EQ(o.receiverPort, "");
    EXPECT_FALSE(o.ublox);
    EXPECT_FALSE(o.novatelAscii);
    EXPECT_EQ(o.rmodePort, "ttyMAX2");
    EXPECT_EQ(o.outputPort, "ttyMAX0");
    EXPECT_EQ(o.outputFormat, 0);
    EXPECT_EQ(o.mbcPort, "");
    EXPECT_EQ(o.mqttBroker, "127.0.0.1");
    EXPECT_EQ(o.mqttPort, 1883);
    EXPECT_EQ(o.mqttClientName, "");
    EXPECT_EQ(o.runtimeMinutes, 0);
    EXPECT_EQ(o.solutionMode, 1);
    EXPECT_EQ(o.ssrInterpolationMode, '0');
    EXPECT_TRUE(o.ssrGridList.empty());
    EXPECT_EQ(o.ssrMode, 'h');
    EXPECT_TRUE(o.referencePosition.empty());
    EXPECT_EQ(o.antennaName, "NOV850   NONE");
    EXPECT_TRUE(o.dynamicPositioning);
    EXPECT_FALSE(o.useKGD2002);
    EXPECT_EQ(o.solutionName, "TAVO");
    // All six switches are joined into one check: it fails as soon as one of them is on, but does
    // not say which.
    EXPECT_FALSE(
        o.redirectConsole || o.outputLog || o.rawFiles || o.textLogs || o.matFiles || o.splitDayByDay);
    // The log folder lies beside the program.
    EXPECT_EQ(o.logPath, filesystem::join(filesystem::dirname(proc::process::apppath()), "data/"));
    // The comparison above uses join on both sides and would hold for whatever join returns. This
    // one pins the ending as literal text: "/data/" has 6 characters, so the folder must have a
    // separator before it and one after it.
    EXPECT_EQ(o.logPath.substr(o.logPath.size() - 6), "/data/");
    // No -f was given, so nothing was loaded. This is also the state in which the solver finds no
    // key at all.
    EXPECT_EQ(reader.size(), 0u);
}

// Built-in values, then options, then keys present in the file, for each run option
// that both an option and a key set.
TEST(RunOptionsTest, PrecedenceOfOptionsAndKeys)
{
    // One row for each pair of an option and a key that set the same field. field turns that field
    // into text, so that numbers, characters, switches and strings fit one table. builtIn is null
    // where the default depends on the machine, as for log.path, which follows the program's
    // folder, and that comparison is then left out.
    struct Case {
        const char* option;
        const char* optionValue; // null for a switch
        const char* key;
        const char* keyValue;
        std::function<std::string(const RunOptions&)> field;
        const char* builtIn;
        const char* byOption;
        const char* byKey;
        const char* keyLine = nullptr; // the line about a key value not taken as written
    };
    // Writes a switch as "1" or "0". The rows for switches give the key a false value, because the
    // option has already set the field to 1 and only a change back to 0 shows that the key won.
    const auto b = [](bool v) { return std::string(v ? "1" : "0"); };
    // An option that sets two fields has a row for each key, and the results show that a key
    // replaces only its own half. With -N giving port 2102, the key ntrip.server changes the
    // address and keeps 2102, while ntrip.port = 2103 changes the port and keeps the option's
    // address. The same holds for -A with its user name and password. -i and -w fill the same
    // field, so both stand against the same key.
    const Case cases[] = {
        { "-b", "127.0.0.21", "mqtt.broker", "127.0.0.22", [](const RunOptions& o) { return o.mqttBroker; },
            "127.0.0.1", "127.0.0.21", "127.0.0.22" },
        { "-p", "1884", "mqtt.port", "1885", [](const RunOptions& o) { return std::to_string(o.mqttPort); },
            "1883", "1884", "1885" },
        { "-n", "optname", "mqtt.clientname", "keyname", [](const RunOptions& o) { return o.mqttClientName; },
            "", "optname", "keyname" },
        { "-t", "10", "prog.runtime", "20",
            [](const RunOptions& o) { return std::to_string(o.runtimeMinutes); }, "0", "10", "20" },
        { "-u", nullptr, "rcv.device", "novatel", [&](const RunOptions& o) { return b(o.ublox); }, "0", "1",
            "0" },
        { "-d", "ttyUSB5", "rcv.port", "tcp:3002", [](const RunOptions& o) { return o.receiverPort; }, "",
            "ttyUSB5", "tcp:3002" },
        { "-a", nullptr, "rcv.mode", "bin", [&](const RunOptions& o) { return b(o.novatelAscii); }, "0", "1",
            "0" },
        { "-M", "ttymxc3", "mbc.port", "tcp:14008", [](const RunOptions& o) { return o.mbcPort; }, "",
            "ttymxc3", "tcp:14008" },
        { "-j", "ttyMAX3", "rmode.port", "ttyMAX4", [](const RunOptions& o) { return o.rmodePort; },
            "ttyMAX2", "ttyMAX3", "ttyMAX4" },
        { "-O", "udp:6001", "output.port", "udp:6002", [](const RunOptions& o) { return o.outputPort; },
            "ttyMAX0", "udp:6001", "udp:6002" },
        { "-F", "2", "output.format", "3", [](const RunOptions& o) { return std::to_string(o.outputFormat); },
            "0", "2", "3" },
        { "-m", "MOUNT1", "ntrip.mountpoint", "MOUNT2", [](const RunOptions& o) { return o.ntripMountpoint; },
            "", "MOUNT1", "MOUNT2" },
        { "-N", "127.0.0.11:2102", "ntrip.server", "127.0.0.12",
            [](const RunOptions& o) { return o.ntripServer + "/" + std::to_string(o.ntripPort); }, "/2101",
            "127.0.0.11/2102", "127.0.0.12/2102" },
        { "-N", "127.0.0.11:2102", "ntrip.port", "2103",
            [](const RunOptions& o) { return o.ntripServer + "/" + std::to_string(o.ntripPort); }, "/2101",
            "127.0.0.11/2102", "127.0.0.11/2103" },
        { "-A", "u1:p1", "ntrip.username", "u2",
            [](const RunOptions& o) { return o.ntripUser + "/" + o.ntripPassword; }, "/", "u1/p1", "u2/p1" },
        { "-A", "u1:p1", "ntrip.password", "p2",
            [](const RunOptions& o) { return o.ntripUser + "/" + o.ntripPassword; }, "/", "u1/p1", "u1/p2" },
        { "-k", "/tmp/optlogs", "log.path", "/tmp/keylogs", [](const RunOptions& o) { return o.logPath; },
            nullptr, "/tmp/optlogs", "/tmp/keylogs" },
        { "-l", nullptr, "log.redirectio", "no", [&](const RunOptions& o) { return b(o.redirectConsole); },
            "0", "1", "0" },
        { "-o", nullptr, "log.outputfile", "false", [&](const RunOptions& o) { return b(o.outputLog); }, "0",
            "1", "0" },
        { "-r", nullptr, "log.rawfile", "No", [&](const RunOptions& o) { return b(o.rawFiles); }, "0", "1",
            "0" },
        { "-x", nullptr, "log.txtfile", "off", [&](const RunOptions& o) { return b(o.textLogs); }, "0", "1",
            "0", "kerlon: configuration key log.txtfile: 'off' is not yes, no, true or false; false used\n" },
        { "-z", nullptr, "log.matfile", "0", [&](const RunOptions& o) { return b(o.matFiles); }, "0", "1",
            "0", "kerlon: configuration key log.matfile: '0' is not yes, no, true or false; false used\n" },
        { "-L", nullptr, "log.split_day_by_day", "FALSE",
            [&](const RunOptions& o) { return b(o.splitDayByDay); }, "0", "1", "0" },
        { "-i", "5", "sol.ssr_interpolation_mode", "b",
            [](const RunOptions& o) { return std::string(1, o.ssrInterpolationMode); }, "0", "5", "b" },
        { "-w", "c", "sol.ssr_interpolation_mode", "z",
            [](const RunOptions& o) { return std::string(1, o.ssrInterpolationMode); }, "0", "c", "z" },
        { "-g", "[18,19]", "sol.ssr_grid_list", "[23, 24, 25]",
            [](const RunOptions& o) {
                // Writes the list as text with a comma after each number, so [18,19] becomes
                // "18,19," and an empty list becomes "". The blanks in "[23, 24, 25]" leave no
                // trace, as the numbers are converted before they are written.
                std::string s;
                for (int g : o.ssrGridList)
                    s += std::to_string(g) + ",";
                return s;
            },
            "", "18,19,", "23,24,25," },
        { "-S", "p", "sol.ssr_mode", "m", [](const RunOptions& o) { return std::string(1, o.ssrMode); }, "h",
            "p", "m" },
    };
    // Takes each row through four runs: nothing set, the option alone, option and file, and file
    // before option. Each run has a reader of its own, so no keys loaded by one run are there in
    // the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " / " + c.key);
        TempDir tmp("kerlon_prec");
        const std::string cfg = tmp.write("k.cfg", std::string(c.key) + " = " + c.keyValue + "\n");
        std::vector<std::string> opt = { c.option };
        // A null value marks a switch, which goes in as a single word. Adding an empty word would
        // be something else, namely a stray argument that the scan refuses.
        if (c.optionValue) opt.push_back(c.optionValue);

        CFGReader r0;
        if (c.builtIn) {
            EXPECT_EQ(c.field(readAll({}, r0)), c.builtIn);
        }
        CFGReader r1;
        EXPECT_EQ(c.field(readAll(opt, r1)), c.byOption);
        std::vector<std::string> both = opt;
        both.push_back("-f");
        both.push_back(cfg);
        CFGReader r2;
        // Only the run with both option and file is captured. The capture has to be closed by
        // GetCapturedStdout before another one starts, since gtest allows one at a time for each
        // stream. The expected text is the whole output, so an additional line from the start-up
        // code fails the test.
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.field(readAll(both, r2)), c.byKey);
        // One line names the option the file replaced, with the key and its line.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string("kerlon: option ") + c.option + " is replaced by the configuration file: " + c.key
                + " (line 1)\n" + (c.keyLine ? c.keyLine : ""));
        // The order on the command line does not matter: the file is read after it.
        std::vector<std::string> fileFirst = { "-f", cfg };
        // Puts -f and its file in front of the option. The result must still be the key's value.
        // If the file were applied at the moment -f is scanned, the option behind it would win
        // here and only here.
        fileFirst.insert(fileFirst.end(), opt.begin(), opt.end());
        CFGReader r3;
        EXPECT_EQ(c.field(readAll(fileFirst, r3)), c.byKey);
    }
}

// Options without a key, switches and the later-occurrence rule.
TEST(RunOptionsTest, OptionsWithoutKeys)
{
    // Covers options that had no row in the precedence table, together with the accepted spellings
    // of numbers. All words go through a single call, so an option that disturbs another one's
    // field shows up as well.
    CFGReader reader;
    // The reference files must be readable.
    const std::string atx = std::string(KERLON_SOURCE_DIR) + "/data/igs05.atx";
    // Both paths lead to data kept in the source tree. A path that cannot be read would end the
    // test process at this point, as RefusedOptionsAndValues shows for -y and -c.
    const std::string dcb = std::string(KERLON_SOURCE_DIR) + "/data/P1C12011.DCB";
    // The value " 7 " gives 7 and "+1999" gives 1999, so blanks around a number and a leading plus
    // sign are accepted. -m is given twice, and the later one stays. -U and -K are switches:
    // between them they turn dynamicPositioning off and useKGD2002 on.
    const RunOptions o
        = readAll({ "-s", "0", "-y", atx, "-c", dcb, "-R", "TRM59800.00     SCIS", "-P",
                      "[-3027298.428, 4103289.187, 3818547.016]", "-U", "-K", "-X", "127.0.0.19:54321", "-t",
                      " 7 ", "-p", "+1999", "-m", "first", "-m", "second" },
            reader);
    EXPECT_EQ(o.solutionMode, 0);
    EXPECT_EQ(o.atxFile, atx);
    EXPECT_EQ(o.dcbFile, dcb);
    // The run of blanks inside the name has to come through unchanged, because it is part of the
    // name and not padding to be squeezed.
    EXPECT_EQ(o.antennaName, "TRM59800.00     SCIS");
    // Stops the test here if the size is wrong, since the next three lines index the vector
    // without a check of their own.
    ASSERT_EQ(o.referencePosition.size(), 3u);
    EXPECT_DOUBLE_EQ(o.referencePosition[0], -3027298.428);
    EXPECT_DOUBLE_EQ(o.referencePosition[1], 4103289.187);
    EXPECT_DOUBLE_EQ(o.referencePosition[2], 3818547.016);
    EXPECT_FALSE(o.dynamicPositioning);
    EXPECT_TRUE(o.useKGD2002);
    EXPECT_EQ(o.displayServer, "127.0.0.19:54321");
    EXPECT_EQ(o.runtimeMinutes, 7); // blanks around a whole number are allowed
    EXPECT_EQ(o.mqttPort, 1999);
    EXPECT_EQ(o.ntripMountpoint, "second");
}

// Conversions of the start-up keys, and the line about each value that is not
// taken as written (the value used is the conversion's).
TEST(RunOptionsTest, KeyConversions)
{
    // Each row is one line of a configuration file with the field it sets and the text expected on
    // standard output. said defaults to "", so a row without it claims that the value was taken
    // silently.
    struct Case {
        const char* line;
        std::function<std::string(const RunOptions&)> field;
        const char* want;
        const char* said = ""; // standard output
    };
    // The three helpers below name both sides of a switch, so a failed row says which kind was
    // used and not just true or false.
    const auto ascii = [](const RunOptions& o) { return std::string(o.novatelAscii ? "ascii" : "bin"); };
    const auto ublox = [](const RunOptions& o) { return std::string(o.ublox ? "ublox" : "novatel"); };
    const auto mat = [](const RunOptions& o) { return std::string(o.matFiles ? "on" : "off"); };
    const auto interp = [](const RunOptions& o) { return std::string(1, o.ssrInterpolationMode); };
    // A word outside the list falls to a set side, which need not be the built-in value. With no
    // rcv.mode key the log mode is binary, but rcv.mode = binary is not one of the listed words
    // and turns ASCII on. Likewise "1" and "on" leave log.matfile off, since only yes, no, true
    // and false are read. Upper and lower case make no difference. Such values are reported and
    // used; they do not end the run.
    const Case cases[] = {
        { "rcv.mode = bin", ascii, "bin" },
        { "rcv.mode = Bin", ascii, "bin" },
        { "rcv.mode = BIN", ascii, "bin" },
        { "rcv.mode = ascii", ascii, "ascii" },
        { "rcv.mode = ASCII", ascii, "ascii" },
        { "rcv.mode = binary", ascii, "ascii",
            "kerlon: configuration key rcv.mode: 'binary' is not a log mode (bin, ascii); ASCII used\n" },
        { "rcv.mode = ", ascii, "ascii",
            "kerlon: configuration key rcv.mode: '' is not a log mode (bin, ascii); ASCII used\n" },
        { "rcv.device = ublox", ublox, "ublox" },
        { "rcv.device = UBlox", ublox, "ublox" },
        { "rcv.device = u-blox", ublox, "novatel",
            "kerlon: configuration key rcv.device: 'u-blox' is not a receiver kind (novatel, ublox); NovAtel used\n" },
        { "rcv.device = novatel", ublox, "novatel" },
        { "rcv.device = NovAtel", ublox, "novatel" },
        // A value is shown without the control characters a terminal would act on.
        { "rcv.device = \"\x1b[2Jublox\"", ublox, "novatel",
            "kerlon: configuration key rcv.device: '\\x1b[2Jublox' is not a receiver kind (novatel, ublox); NovAtel "
            "used\n" },
        { "log.matfile = Yes", mat, "on" },
        { "log.matfile = TRUE", mat, "on" },
        { "log.matfile = true", mat, "on" },
        { "log.matfile = 1", mat, "off",
            "kerlon: configuration key log.matfile: '1' is not yes, no, true or false; false used\n" },
        { "log.matfile = on", mat, "off",
            "kerlon: configuration key log.matfile: 'on' is not yes, no, true or false; false used\n" },
        { "log.matfile = no", mat, "off" },
        { "log.matfile = False", mat, "off" },
        { "sol.ssr_interpolation_mode = Zed", interp, "z",
            "kerlon: configuration key sol.ssr_interpolation_mode: 'Zed' is read by its first character; z (grid "
            "list) used\n" },
        { "sol.ssr_interpolation_mode = 7th", interp, "7",
            "kerlon: configuration key sol.ssr_interpolation_mode: '7th' is read by its first character; 7 (single "
            "grid 7) used\n" },
        { "sol.ssr_interpolation_mode = c", interp, "c" },
        { "sol.ssr_grid_list = \"[18,19,23,24]\"",
            [](const RunOptions& o) {
                // Gives the number of grids and the fourth one, so a row that uses it needs a list
                // of at least four: [18,19,23,24] becomes "4:24". The value in that row stands in
                // quotation marks and must still be read as an array.
                return std::to_string(o.ssrGridList.size()) + ":" + std::to_string(o.ssrGridList[3]);
            },
            "4:24" },
        { "sol.ssr_mode = Pure", [](const RunOptions& o) { return std::string(1, o.ssrMode); }, "p",
            "kerlon: configuration key sol.ssr_mode: 'Pure' is read by its first character; p (TARVO only) used\n" },
        { "sol.name = KRLN", [](const RunOptions& o) { return o.solutionName; }, "KRLN" },
        { "sol.name = KERLON", [](const RunOptions& o) { return o.solutionName; }, "KERLON",
            "kerlon: configuration key sol.name: 'KERLON' is longer than 4 characters; KERL used in $SSRPOS\n" },
        { "sol.name = ", [](const RunOptions& o) { return o.solutionName; }, "",
            "kerlon: configuration key sol.name: '' is empty; NONE used in $SSRPOS\n" },
        // Device texts: serial settings, and what each device is opened as.
        { "rcv.port = ttyUSB0:abc:8:x:9:zz", [](const RunOptions& o) { return o.receiverPort; },
            "ttyUSB0:abc:8:x:9:zz",
            "kerlon: configuration key rcv.port: 'ttyUSB0:abc:8:x:9:zz' has serial settings that are not taken as "
            "written ('abc:8:x:9:zz' is not read: no baud rate at its start); serial port ttyUSB0 at 115200 baud, 8 "
            "data bits, no parity, 1 stop bit, no handshake used\n" },
        { "rcv.port = ttyUSB0:9600:8:E:2:rts", [](const RunOptions& o) { return o.receiverPort; },
            "ttyUSB0:9600:8:E:2:rts" },
        { "rcv.port = udp:127.0.0.1:3001", [](const RunOptions& o) { return o.receiverPort; }, "udp:127.0.0.1:3001",
            "kerlon: configuration key rcv.port: 'udp:127.0.0.1:3001' names UDP, which the receiver is not read "
            "over; TCP used\n" },
        { "output.port = ttyS1:4800:7:E:1:off", [](const RunOptions& o) { return o.outputPort; },
            "ttyS1:4800:7:E:1:off",
            "kerlon: configuration key output.port: 'ttyS1:4800:7:E:1:off' has serial settings that are not taken as "
            "written (baud rate 4800 is not one of 9600, 14400, 19200, 38400, 57600, 115200, 128000, 256000); "
            "serial port ttyS1 at 115200 baud, 7 data bits, even parity, 1 stop bit, no handshake used\n" },
        { "output.port = file:/tmp/kerlon-out.txt", [](const RunOptions& o) { return o.outputPort; },
            "file:/tmp/kerlon-out.txt",
            "kerlon: configuration key output.port: 'file:/tmp/kerlon-out.txt' names a file, which the output port "
            "cannot be; serial port /tmp/kerlon-out.txt at 115200 baud, 8 data bits, no parity, 1 stop bit, no "
            "handshake used\n" },
        { "mbc.port = ttymxc2:9600:8:N:3", [](const RunOptions& o) { return o.mbcPort; }, "ttymxc2:9600:8:N:3",
            "kerlon: configuration key mbc.port: 'ttymxc2:9600:8:N:3' has serial settings that are not taken as "
            "written (stop bits 3 are not 1 or 2); serial port ttymxc2 at 9600 baud, 8 data bits, no parity, the "
            "port's own stop bits, no handshake used\n" },
        { "mbc.port = udp:127.0.0.1", [](const RunOptions& o) { return o.mbcPort; }, "udp:127.0.0.1" },
        // The R-Mode port is a port name: its settings follow it.
        { "rmode.port = ttyMAX3", [](const RunOptions& o) { return o.rmodePort; }, "ttyMAX3" },
        { "rmode.port = ttyMAX3:19200:8:n:1", [](const RunOptions& o) { return o.rmodePort; }, "ttyMAX3:19200:8:n:1" },
        { "rmode.port = ttyMAX3:19200", [](const RunOptions& o) { return o.rmodePort; }, "ttyMAX3:19200",
            "kerlon: configuration key rmode.port: 'ttyMAX3:19200' has serial settings that are not taken as "
            "written (the settings :9600:8:n:1:off are appended to them); the port cannot be opened with them (data "
            "bits 9600 are not 5 to 8)\n" },
        { "mqtt.port = 1999", [](const RunOptions& o) { return std::to_string(o.mqttPort); }, "1999" },
        { "prog.runtime = 15", [](const RunOptions& o) { return std::to_string(o.runtimeMinutes); },
            "15" },
        { "log.path = \"/var/log/kerlon data/\"", [](const RunOptions& o) { return o.logPath; },
            "/var/log/kerlon data/" },
        { "ntrip.server = caster.example.com", [](const RunOptions& o) { return o.ntripServer; },
            "caster.example.com" },
        { "disp.port = 127.0.0.11:54321", [](const RunOptions& o) { return o.displayServer; }, "" },
    };
    // Each row has a directory and a reader of its own. A key that an earlier row set can
    // therefore not reach a later row or be counted in its reader.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir tmp("kerlon_keys");
        CFGReader reader;
        testing::internal::CaptureStdout();
        // The file holds only the row's line, so a message about any other key would be an error.
        // The conversions run in the test process itself, which works because none of these values
        // is refused.
        const RunOptions o = readAll({ "-f", tmp.write("k.cfg", std::string(c.line) + "\n") }, reader);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.said);
        EXPECT_EQ(c.field(o), c.want);
        // The reader keeps the key even when its value is empty or was not taken as written. The
        // disp.port row depends on this check: the key is loaded, yet displayServer stays empty,
        // so at start-up only the option -X fills that field.
        EXPECT_EQ(reader.size(), 1u);
    }
}

// Option values that are not taken as written: the value used and one line each,
// after the lines of the file; a key that replaces the option leaves no line about
// the option's value, and -s has none when the file sets the solver.
TEST(RunOptionsTest, OptionValuesNotTakenAsWritten)
{
    // words is what the user types and cfg the text of an optional file, with "" for none. want is
    // the field as stored, which can differ from what said announces. said is the complete
    // standard output, in order.
    struct Case {
        std::vector<std::string> words;
        const char* cfg;
        std::function<std::string(const RunOptions&)> field;
        const char* want;
        const char* said;
    };
    const auto receiver = [](const RunOptions& o) { return o.receiverPort; };
    const auto interp = [](const RunOptions& o) { return std::string(1, o.ssrInterpolationMode); };
    // For device texts the field keeps the text as typed, and the line says how it will be opened.
    // -s 5 likewise stays 5 in the field while asynchronous solving is announced. The
    // interpolation and SSR modes are different: there the field itself is cut to its first
    // character in lower case, so "12" becomes '1' and "Abc" becomes 'a'. In the -N row the part
    // behind the colon is read as a serial setting, not as a port, which leaves the port at 0.
    const Case cases[] = {
        { { "-d", "ttyUSB0:abc:8:x:9:zz" }, "", receiver, "ttyUSB0:abc:8:x:9:zz",
            "kerlon: option -d: 'ttyUSB0:abc:8:x:9:zz' has serial settings that are not taken as written "
            "('abc:8:x:9:zz' is not read: no baud rate at its start); serial port ttyUSB0 at 115200 baud, 8 data "
            "bits, no parity, 1 stop bit, no handshake used\n" },
        { { "-d", "ttyUSB0:9600:8:N:1:off" }, "", receiver, "ttyUSB0:9600:8:N:1:off", "" },
        { { "-d", "ttyUSB0:9600:9" }, "", receiver, "ttyUSB0:9600:9",
            "kerlon: option -d: 'ttyUSB0:9600:9' has serial settings that are not taken as written (data bits 9 are "
            "not 5 to 8); the port cannot be opened with them (data bits 9 are not 5 to 8)\n" },
        { { "-u", "-d", "udp:127.0.0.1:4001" }, "", receiver, "udp:127.0.0.1:4001",
            "kerlon: option -d: 'udp:127.0.0.1:4001' names UDP, which the receiver is not read over; TCP used\n" },
        { { "-O", "ttyS1:9600:8:N:1:RTS" }, "", [](const RunOptions& o) { return o.outputPort; },
            "ttyS1:9600:8:N:1:RTS",
            "kerlon: option -O: 'ttyS1:9600:8:N:1:RTS' has serial settings that are not taken as written (handshake "
            "'RTS' is not rts or off); serial port ttyS1 at 9600 baud, 8 data bits, no parity, 1 stop bit, no "
            "handshake used\n" },
        { { "-M", "file:mbc.bin" }, "", [](const RunOptions& o) { return o.mbcPort; }, "file:mbc.bin",
            "kerlon: option -M: 'file:mbc.bin' names a file, which the MBC device cannot be; serial port mbc.bin at "
            "115200 baud, 8 data bits, no parity, 1 stop bit, no handshake used\n" },
        { { "-j", "ttyMAX3:9600:8:n:1:rts" }, "", [](const RunOptions& o) { return o.rmodePort; },
            "ttyMAX3:9600:8:n:1:rts",
            "kerlon: option -j: 'ttyMAX3:9600:8:n:1:rts' has serial settings that are not taken as written (the "
            "settings :9600:8:n:1:off are appended to them); serial port ttyMAX3 at 9600 baud, 8 data bits, no "
            "parity, 1 stop bit, no handshake used\n" },
        { { "-i", "12" }, "", interp, "1",
            "kerlon: option -i: '12' is read by its first character; 1 (single grid 1) used\n" },
        { { "-w", "Abc" }, "", interp, "a",
            "kerlon: option -w: 'Abc' is read by its first character; a (single grid 10) used\n" },
        { { "-i", "0" }, "", interp, "0", "" },
        { { "-S", "hybrid" }, "", [](const RunOptions& o) { return std::string(1, o.ssrMode); }, "h",
            "kerlon: option -S: 'hybrid' is read by its first character; h (hybrid) used\n" },
        { { "-s", "5" }, "", [](const RunOptions& o) { return std::to_string(o.solutionMode); }, "5",
            "kerlon: option -s: '5' is not a solution mode (0 sync., 1 async.); asynchronous solving used\n" },
        { { "-s", "0" }, "", [](const RunOptions& o) { return std::to_string(o.solutionMode); }, "0", "" },
        { { "-N", "ttyUSB1:2102" }, "", [](const RunOptions& o) { return o.ntripServer + "/" + std::to_string(o.ntripPort); },
            "ttyUSB1/0",
            "kerlon: option -N: 'ttyUSB1:2102' is read as a serial port name with settings, not as 'address:port'; "
            "caster address 'ttyUSB1' used\n" },
        // The option's value is not used: no line about it.
        { { "-d", "ttyUSB0:abc" }, "rcv.port = ttyUSB1\n", receiver, "ttyUSB1",
            "kerlon: option -d is replaced by the configuration file: rcv.port (line 1)\n" },
        { { "-N", "ttyUSB1:2102" }, "ntrip.server = 127.0.0.1\n",
            [](const RunOptions& o) { return o.ntripServer; }, "127.0.0.1",
            "kerlon: option -N is replaced by the configuration file: ntrip.server (line 1)\n" },
        { { "-s", "5" }, "mqtt.port = 1884\n", [](const RunOptions& o) { return std::to_string(o.solutionMode); },
            "5",
            "kerlon: option -s is replaced by the configuration file: sol.solution_mode (not in the file: its "
            "default, since a file holding any key sets the whole solver)\n" },
        // A key's line replaces the option's.
        { { "-i", "12" }, "sol.ssr_interpolation_mode = 3rd\n", interp, "3",
            "kerlon: option -i is replaced by the configuration file: sol.ssr_interpolation_mode (line 1)\n"
            "kerlon: configuration key sol.ssr_interpolation_mode: '3rd' is read by its first character; 3 (single "
            "grid 3) used\n" },
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = c.words;
        // The trace is made before -f is added, so back() is still the row's last word, the value
        // being tested. That needs words to be non-empty, which holds for each row of this table.
        SCOPED_TRACE(words.back() + " " + c.cfg);
        TempDir tmp("kerlon_taken");
        // Looks at the first character of the text: an empty string has only its terminating null
        // there, so no file is written and no -f is given. cfg must not be null.
        if (*c.cfg) {
            words.push_back("-f");
            words.push_back(tmp.write("t.cfg", c.cfg));
        }
        CFGReader reader;
        testing::internal::CaptureStdout();
        const RunOptions o = readAll(words, reader);
        // Compares the text as a whole, so the order of the lines counts as well. The line about
        // the replaced option comes before the line about the key's value.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.said);
        EXPECT_EQ(c.field(o), c.want);
    }
}

// Modes and formats: what passes (lower-cased) and what is refused, naming the
// option or key that gave it.
TEST(RunOptionsTest, FinalChecks)
{
    // refused decides which half of the loop a row uses. For a refused row interp and mode are not
    // looked at and stand at 0. For an accepted one they are the two fields as they must be after
    // the checks.
    struct Case {
        std::vector<std::string> words;
        const char* cfg;
        const char* refused; // first line of standard error; null when accepted
        char interp;
        char mode;
    };
    // The checks come after the conversion to lower case, so Z is accepted and stored as 'z'. The
    // letters x and y lie between the accepted ranges a to w and z and are refused. The output
    // format is tried on both sides of its range: 5 passes, while 6 and -1 do not. The same
    // refusal names the option or the key, depending on where the value came from.
    const Case cases[] = {
        { { "-i", "Z" }, "", nullptr, 'z', 'h' },
        { { "-i", "W" }, "", nullptr, 'w', 'h' },
        { { "-i", "9" }, "", nullptr, '9', 'h' },
        { { "-i", "x" }, "", "kerlon: option -i: not an interpolation mode (0-9, a-w or z); see kerlon -h", 0,
            0 },
        { { "-i", "" }, "", "kerlon: option -i: not an interpolation mode (0-9, a-w or z); see kerlon -h", 0,
            0 },
        { { "-S", "M" }, "", nullptr, '0', 'm' },
        { { "-S", "P" }, "", nullptr, '0', 'p' },
        { { "-S", "x" }, "", "kerlon: option -S: not an SSR mode (h, p or m); see kerlon -h", 0, 0 },
        { { "-F", "5" }, "", nullptr, '0', 'h' },
        { { "-F", "6" }, "", "kerlon: option -F: not an output format (0 to 5); see kerlon -h", 0, 0 },
        { { "-F", "-1" }, "", "kerlon: option -F: not an output format (0 to 5); see kerlon -h", 0, 0 },
        { {}, "sol.ssr_mode = \n", "kerlon: configuration key sol.ssr_mode: not an SSR mode (h, p or m); see kerlon -h",
            0, 0 },
        { {}, "sol.ssr_interpolation_mode = ''\n",
            "kerlon: configuration key sol.ssr_interpolation_mode: not an interpolation mode (0-9, a-w or z); "
            "see kerlon -h",
            0, 0 },
        { {}, "sol.ssr_interpolation_mode = y\n",
            "kerlon: configuration key sol.ssr_interpolation_mode: not an interpolation mode (0-9, a-w or z); "
            "see kerlon -h",
            0, 0 },
        { {}, "output.format = 7\n",
            "kerlon: configuration key output.format: not an output format (0 to 5); see kerlon -h", 0, 0 },
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& w : c.words)
            trace += w + " ";
        SCOPED_TRACE(trace + c.cfg);
        // Even accepted rows go through the child first. A value refused against expectation then
        // shows as a wrong exit code with its message, and does not end the test program.
        const Outcome r = readInChild(c.words, c.cfg);
        if (c.refused) {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err, std::string(c.refused) + "\n");
            continue;
        }
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The child cannot hand its RunOptions back, so an accepted row is read again in this
        // process to look at the fields. Only the words are used here. That is enough while the
        // accepted rows have no file; an accepted row with a cfg text would need its file added at
        // this point.
        CFGReader reader;
        std::vector<std::string> words = c.words;
        const RunOptions o = readAll(words, reader);
        EXPECT_EQ(o.ssrInterpolationMode, c.interp);
        EXPECT_EQ(o.ssrMode, c.mode);
    }
    // Run options filled in by other means meet the same checks.
    const Outcome r = runChild([] {
        // Fills the options directly, with no command line and no file. finalChecks then has no
        // option or key to name, which is why the expected line speaks of "the output format"
        // alone. The exit code is the same as for a value the user typed.
        RunOptions o;
        o.outputFormat = 9;
        finalChecks(o);
    });
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "kerlon: the output format is not 0 to 5; see kerlon -h\n");
}

// "[]" is a valid value and gives the same empty vector as leaving -P out. Any count other than 0
// or 3 ends the run, and that includes a bare number: "7" is read as a list of one. The accepted
// texts are read in this process and the refused ones in a child.
TEST(RunOptionsTest, ReferencePositionNeedsThreeOrNoNumbers)
{
    CFGReader reader;
    EXPECT_TRUE(readAll({ "-P", "[]" }, reader).referencePosition.empty());
    CFGReader reader2;
    EXPECT_EQ(readAll({ "-P", "[1,2,3]" }, reader2).referencePosition, (std::vector<double> { 1, 2, 3 }));

    for (const char* text : { "[1.5, 2.5]", "[1,2,3,4]", "7" }) {
        SCOPED_TRACE(text);
        const Outcome r = readInChild({ "-P", text });
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "kerlon: option -P: the reference position needs 3 numbers, or []; see kerlon -h\n");
    }
}

// -h: the usage text on standard output, nothing on standard error, exit code 0,
// wherever -h stands among valid options.
TEST(RunOptionsTest, HelpGoesToStandardOutput)
{
    // The text is compared twice: as usageText returns it, and as it arrives on standard output.
    // If only the second comparison fails, the fault lies in how the text is printed and not in
    // the text.
    const std::string golden = goldenUsage();
    EXPECT_EQ(usageText("kerlon"), golden);
    // -h works alone, between other options and at the end of a group such as -uh. In the last row
    // it stands before -q, a letter that is refused elsewhere as unknown. The expected exit code
    // of 0 and the empty standard error show that -h takes effect before the scan reaches that
    // letter.
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>> {
             { "-h" }, { "-u", "-h", "-a" }, { "-uh" }, { "-A", "bob:pw", "-h", "-q" } }) {
        SCOPED_TRACE(words[0]);
        const Outcome r = readInChild(words);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, golden);
        EXPECT_EQ(r.err, "");
    }
    // Calls usage directly, as a caller outside the option scan would. The child gives the same
    // outcome whether usage ends the process with 0 or returns, since a body that returns also
    // counts as exit code 0.
    const Outcome r = runChild([] {
        char name[] = "kerlon";
        usage(name);
    });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, golden);
    EXPECT_EQ(r.err, "");
}

// The defaults the usage text states are those the program has.
TEST(RunOptionsTest, UsageTextStatesTheRealDefaults)
{
    // ntripSettings reads these three variables, so a value set on the machine that runs the tests
    // would otherwise appear as a default and fail the comparison with the usage text.
    EnvVar caster("KERLON_NTRIP_CASTER", nullptr);
    EnvVar user("KERLON_NTRIP_USER", nullptr);
    EnvVar password("KERLON_NTRIP_PASSWORD", nullptr);
    const std::string usage = usageText("kerlon");
    CFGReader reader;
    const RunOptions o = readAll({}, reader);
    // The caster's defaults have to come from here and not from o, because the run options leave
    // the mount point, address, user name and password empty until ntripSettings fills them.
    const NtripSettings n = ntripSettings(o);
    // The line of an option, with its continuation lines.
    const auto optionLines = [&](const std::string& letter) {
        // Finds the line by its layout: a line break, four blanks, the dash, the letter and two
        // blanks. The usage text has to keep that layout for each letter asked for below. If the
        // line is not found, begin is npos and substr throws, so a lost option fails the test and
        // is not passed over.
        const auto begin = usage.find("\n    -" + letter + "  ");
        // The search starts one character further on, so it does not find the same line again. For
        // the last option there is no next one and end is npos; the length end - begin is then
        // larger than the rest of the text, and substr cuts it to what is there.
        const auto end = usage.find("\n    -", begin + 1);
        return usage.substr(begin, end - begin);
    };
    // Each check builds its expected words from the value the program really uses, so a default
    // that is changed in the code but not in the text, or the other way round, fails on the line
    // of its option.
    EXPECT_THAT(optionLines("m"), testing::HasSubstr("(default: " + n.mountpoint + ")"));
    EXPECT_THAT(optionLines("N"), testing::HasSubstr(n.address + "; port " + std::to_string(n.port)));
    EXPECT_THAT(optionLines("A"), testing::HasSubstr(n.user + ":" + n.password));
    EXPECT_THAT(optionLines("j"), testing::HasSubstr("(default: " + o.rmodePort + ")"));
    EXPECT_THAT(optionLines("b"), testing::HasSubstr("(default: " + o.mqttBroker + ")"));
    EXPECT_THAT(optionLines("p"), testing::HasSubstr("(default: " + std::to_string(o.mqttPort) + ")"));
    EXPECT_THAT(optionLines("t"), testing::HasSubstr("(default: " + std::to_string(o.runtimeMinutes) + ","));
    // In the lists of modes a star behind the value marks the default. With solutionMode at 1 the
    // expected text is "1*: async.", so moving the default without moving the star fails here.
    EXPECT_THAT(optionLines("s"), testing::HasSubstr(std::to_string(o.solutionMode) + "*: async."));
    EXPECT_THAT(optionLines("i"), testing::HasSubstr(std::string(1, o.ssrInterpolationMode) + "*   :"));
    EXPECT_THAT(optionLines("S"), testing::HasSubstr(std::string(1, o.ssrMode) + "*: hybrid"));
    EXPECT_THAT(optionLines("F"), testing::HasSubstr(std::to_string(o.outputFormat) + "*: NMEA GPGGA"));
    EXPECT_THAT(optionLines("O"), testing::HasSubstr("(default: serial port " + o.outputPort + ")"));
    EXPECT_THAT(optionLines("R"), testing::HasSubstr("(default: \"" + o.antennaName + "\")"));
    EXPECT_THAT(optionLines("k"), testing::HasSubstr("data/ in the program's folder"));
    EXPECT_EQ(o.logPath, filesystem::join(filesystem::dirname(proc::process::apppath()), "data/"));
    // No default that the program does not have.
    EXPECT_THAT(usage, testing::Not(testing::HasSubstr("ZEFAN")));
    // The log folder is found from the program's path, not from the current directory, so a "./"
    // in the usage text would tell the user the wrong place.
    EXPECT_THAT(usage, testing::Not(testing::HasSubstr("./")));
}

TEST(RunOptionsTest, CasterTexts)
{
    // server and port are the fields as the command line leaves them, before ntripSettings puts
    // defaults in. err is compared with the whole of standard error, and an empty one means
    // nothing was said there.
    struct Case {
        const char* text;
        const char* server;
        int port;
        const char* err; // start of standard error
    };
    // A port of 0 stands for "no port given with -N" and differs from the 2101 that holds when -N
    // is absent; ntripSettings turns the 0 into 2101 later. A text of digits alone is a port
    // without an address, so "2106" leaves the server empty.
    const Case cases[] = {
        { "127.0.0.1:2102", "127.0.0.1", 2102, "" },
        { "tcp:127.1.2.3:2103", "127.1.2.3", 2103, "" },
        { "caster.example.com", "caster.example.com", 0, "" },
        { "caster.example.com:2104", "caster.example.com", 2104, "" },
        { "localhost:2105", "localhost", 2105, "" },
        { "2106", "", 2106, "" },
        { "ttyUSB1", "ttyUSB1", 0, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStderr();
        Args a({ "-N", c.text });
        // Calls parseCommandLine and not readAll, so no configuration file and no final check
        // takes part, and the fields are exactly what the text of -N was split into.
        const RunOptions o = parseCommandLine(a.argc(), a.argv());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(o.ntripServer, c.server);
        EXPECT_EQ(o.ntripPort, c.port);
    }
}

// A host needs no dot, and the words tcp, udp and file inside a host name are no
// keywords: each text names its caster as written, with no line about it. Run in a
// child: a refused text ends the process.
TEST(RunOptionsTest, CasterHostNamesAreTakenAsWritten)
{
    // The address and the port are joined with a slash in one expected text, because the result
    // comes back from the child as printed output.
    struct Case {
        const char* text;
        const char* caster; // address/port
    };
    const Case cases[] = {
        { "caster:2101", "caster/2101" },
        { "tcp:myhost:2101", "myhost/2101" },
        { "fileserver.lan:2101", "fileserver.lan/2101" },
        { "my-udp-host.lan:2101", "my-udp-host.lan/2101" },
        { "tcp-caster", "tcp-caster/0" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The body prints its result to the same stream on which the start-up code reports values
        // that it did not take as written. Comparing r.out with the bare caster text therefore
        // proves two things at once: the right split, and that no line was printed about it.
        const Outcome r = runChild([&] {
            CFGReader reader;
            const RunOptions o = readAll({ "-N", c.text }, reader);
            std::cout << o.ntripServer << "/" << o.ntripPort;
        });
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.caster);
    }
}

// -A splits at the first ':' only, so that a password may hold any character.
TEST(RunOptionsTest, CredentialTexts)
{
    // user and password are the two halves after the split. A text with an empty half is refused
    // and ends the process, so it has its rows in RefusedOptionsAndValues and not here.
    struct Case {
        const char* text;
        const char* user;
        const char* password;
    };
    // The second colon in a text belongs to the password, and a password may even be a single
    // colon. The characters '#', ';' and blank are kept as well. On the command line '#' has no
    // special meaning, although it begins a comment in a configuration file.
    const Case cases[] = {
        { "alice:s3cret", "alice", "s3cret" },
        { "alice:pa:ss", "alice", "pa:ss" },
        { "alice:p#w;x y", "alice", "p#w;x y" },
        { "alice::", "alice", ":" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStderr();
        Args a({ "-A", c.text });
        const RunOptions o = parseCommandLine(a.argc(), a.argv());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(o.ntripUser, c.user);
        EXPECT_EQ(o.ntripPassword, c.password);
    }
}

// No byte sequence of a password reaches the console, whatever goes wrong.
TEST(RunOptionsTest, PasswordsNeverPrinted)
{
    // Each run of four characters in this text contains a digit. That matters for the check on
    // pieces below: an ordinary word such as "password" in a message cannot match one of them by
    // chance. Another text put in its place needs the same property.
    const std::string secret = "Zq7pw0rd";
    struct Case {
        std::vector<std::string> words;
        std::string cfg;
    };
    // The password appears in each place from which a message might quote it: with and without its
    // colon, as user name and password at once, as a separate word behind -A, and in a file. Most
    // rows add a second mistake, so that the refusal of something else is printed while the
    // password is known. In the row without a separator the faulty line itself holds the password,
    // and the report about it must leave that out.
    const std::vector<Case> cases = {
        { { "-A", "bob:" + secret }, "" },
        { { "-A", "bob" + secret }, "" },
        { { "-A", secret }, "" },
        { { "-A", "bob:" + secret + ":x" }, "" },
        { { "-A", "bob::" + secret }, "" },
        { { "-A", secret + ":" + secret + ":" + secret }, "" },
        { { "-A", "bob:" + secret, "-h" }, "" },
        { { "-A", "bob:" + secret, "-q" }, "" },
        { { "-A", "bob:" + secret, "-F", "9" }, "" },
        { { "-A", "bob:" + secret, "-P", "[1]" }, "" },
        { { "-A", "bob:" + secret, "-N", "file" }, "" },
        { { "-A", "bob", secret }, "" }, // the password written apart
        { {}, "ntrip.password = " + secret + "\nfoo.bar = 1\n" },
        { {}, "ntrip.password = " + secret + "\nmqtt.port = abc\n" },
        { {}, "ntrip.password " + secret + "\n" }, // no separator: the line is reported
        { {}, "ntrip.password = \"" + secret + "\" # comment\nsol.ssr_mode = \n" },
        { { "-A", "bob:" + secret }, "ntrip.password = " + secret + "\noutput.format = x\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cfg);
        // The exit code is not compared, because the table mixes accepted, refused and -h rows.
        // Only the two console texts matter here.
        const Outcome r = readInChild(c.words, c.cfg);
        EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
        // Neither does any 4-byte piece of it.
        for (size_t i = 0; i + 4 <= secret.size(); ++i) {
            // Looks for the five pieces of four characters that start at positions 0 to 4 of the
            // eight. A message that shows a shortened password, or one split by an escape or a
            // line break, would get past the search for the whole text but not past this one.
            EXPECT_EQ(r.out.find(secret.substr(i, 4)), std::string::npos);
            EXPECT_EQ(r.err.find(secret.substr(i, 4)), std::string::npos);
        }
    }
}

// Every refused option or value: exit code 1 and one line on standard error that
// names the option or key (never the value of -A or of a password), followed by the
// pointer to -h. Nothing reaches standard output.
TEST(RunOptionsTest, RefusedOptionsAndValues)
{
    // err holds everything on standard error except the last line break, so a row that expects two
    // lines has the first break inside its text.
    struct Case {
        std::vector<std::string> words;
        const char* cfg;
        const char* err; // the whole of standard error, less the final newline
    };
    // In a group such as -ulx the message names the last letter, since a word that follows could
    // only have been its value. When an option took a word that looks like an option, the message
    // says so, as the stray word behind it is usually the value that was meant. For -A that form
    // is replaced by one that shows neither word. Numbers are refused if anything follows the
    // digits, so 2x is no format and 70x no port.
    const Case cases[] = {
        { { "-Q" }, "", "kerlon: unknown option -Q; see kerlon -h" },
        { { "-uq" }, "", "kerlon: unknown option -q; see kerlon -h" },
        { { "-d" }, "", "kerlon: option -d needs a value; see kerlon -h" },
        // Words that are no options nor values: named, whatever follows them.
        { { "-l", "foo.txt", "-u" }, "", "kerlon: option -l takes no value: foo.txt; see kerlon -h" },
        { { "-ulx", "out.txt" }, "", "kerlon: option -x takes no value: out.txt; see kerlon -h" },
        { { "-k", "/tmp/x", "stray" }, "", "kerlon: stray is not an option; see kerlon -h" },
        { { "-k/tmp/x", "stray", "-u" }, "", "kerlon: stray is not an option; see kerlon -h" },
        { { "stray" }, "", "kerlon: stray is not an option; see kerlon -h" },
        { { "-u", "--", "-a" }, "", "kerlon: argument after --: -a is not an option; see kerlon -h" },
        { { "-u", "-" }, "", "kerlon: option -u takes no value: -; see kerlon -h" },
        // A value that looks like an option: the option that took it says so.
        { { "-m", "-d", "/dev/x" }, "", "kerlon: option -m took -d as its value: /dev/x is not an option; see kerlon -h" },
        { { "-u", "-k", "-x", "out" }, "", "kerlon: option -k took -x as its value: out is not an option; see kerlon -h" },
        { { "-A", "-d", "/dev/x" }, "", "kerlon: the word after the value of option -A is not an option (not shown); see kerlon -h" },
        { { "-u", "-F" }, "", "kerlon: option -F needs a value; see kerlon -h" },
        { { "-F", "9" }, "", "kerlon: option -F: not an output format (0 to 5); see kerlon -h" },
        { { "-F", "2x" }, "", "kerlon: option -F: not an output format (0 to 5); see kerlon -h" },
        // Numbers are whole numbers, as strict as the keys.
        { { "-p", "abc" }, "", "kerlon: option -p: not a port number (1 to 65535); see kerlon -h" },
        { { "-p", "70x" }, "", "kerlon: option -p: not a port number (1 to 65535); see kerlon -h" },
        { { "-p", "0" }, "", "kerlon: option -p: not a port number (1 to 65535); see kerlon -h" },
        { { "-p", "65536" }, "", "kerlon: option -p: not a port number (1 to 65535); see kerlon -h" },
        { { "-t", "word" }, "", "kerlon: option -t: not a number of minutes (0: no limit); see kerlon -h" },
        { { "-t", "-5" }, "", "kerlon: option -t: not a number of minutes (0: no limit); see kerlon -h" },
        { { "-s", "1.5" }, "", "kerlon: option -s: not a whole number (0: sync., 1: async.); see kerlon -h" },
        { { "-g", "[18,qq]" }, "", "kerlon: option -g: grid ids are whole numbers 1 to 32; see kerlon -h" },
        { { "-g", "[18,33]" }, "", "kerlon: option -g: grid ids are whole numbers 1 to 32; see kerlon -h" },
        { { "-g", "[2.5]" }, "", "kerlon: option -g: grid ids are whole numbers 1 to 32; see kerlon -h" },
        { { "-P", "[1,zz,3]" }, "", "kerlon: option -P: not an array of numbers; see kerlon -h" },
        // Ports inside device texts never wrap into another port.
        { { "-d", "tcp:127.0.0.1:69537" }, "",
            "kerlon: option -d: tcp:127.0.0.1:69537 holds no port number in 1 to 65535; see kerlon -h" },
        { { "-N", "127.0.0.1:91533" }, "",
            "kerlon: option -N: 127.0.0.1:91533 holds no port number in 1 to 65535; see kerlon -h" },
        { { "-O", "udp:127.0.0.1:70000" }, "",
            "kerlon: option -O: udp:127.0.0.1:70000 holds no port number in 1 to 65535; see kerlon -h" },
        { { "-M", "tcp:127.0.0.1:0" }, "",
            "kerlon: option -M: tcp:127.0.0.1:0 holds no port number in 1 to 65535; see kerlon -h" },
        // A port is a whole number with nothing after it (these would open port 3005).
        { { "-d", "tcp:127.0.0.1:3005x" }, "",
            "kerlon: option -d: tcp:127.0.0.1:3005x holds no port number in 1 to 65535; see kerlon -h" },
        { { "-u", "-d", "127.0.0.1:3005.5" }, "",
            "kerlon: option -d: 127.0.0.1:3005.5 holds no port number in 1 to 65535; see kerlon -h" },
        // A field that is not all digits is a host name: this one names no port.
        { { "-O", "udp:23001x" }, "", "kerlon: option -O: udp:23001x holds no port number in 1 to 65535; see kerlon -h" },
        // The receiver and the output port have no default port: a network text names it.
        { { "-O", "udp:127.0.0.1" }, "", "kerlon: option -O: udp:127.0.0.1 holds no port number in 1 to 65535; see kerlon -h" },
        { { "-O", "tcp:127.0.0.1" }, "", "kerlon: option -O: tcp:127.0.0.1 holds no port number in 1 to 65535; see kerlon -h" },
        { { "-O", "consumer.example" }, "",
            "kerlon: option -O: consumer.example holds no port number in 1 to 65535; see kerlon -h" },
        { { "-O", "udp" }, "", "kerlon: option -O: udp holds no port number in 1 to 65535; see kerlon -h" },
        { { "-d", "tcp:127.0.0.1" }, "", "kerlon: option -d: tcp:127.0.0.1 holds no port number in 1 to 65535; see kerlon -h" },
        { { "-u", "-d", "localhost" }, "", "kerlon: option -d: localhost holds no port number in 1 to 65535; see kerlon -h" },
        { {}, "rcv.port = udp:receiver.example\n",
            "kerlon: configuration key rcv.port: udp:receiver.example holds no port number in 1 to 65535; see kerlon -h" },
        { {}, "output.port = tcp:127.0.0.1\n",
            "kerlon: configuration key output.port: tcp:127.0.0.1 holds no port number in 1 to 65535; see kerlon -h" },
        { {}, "output.port = udp:127.0.0.1:5000x\n",
            "kerlon: configuration key output.port: udp:127.0.0.1:5000x holds no port number in 1 to 65535; see "
            "kerlon -h" },
        // The receiver is no file: a file text would be tried as a serial port.
        { { "-d", "file:data/demo/ublox.ubx" }, "",
            "kerlon: option -d: file:data/demo/ublox.ubx is a file; the receiver is a serial port or a TCP "
            "'address:port'; see kerlon -h" },
        { {}, "rcv.port = FILE:rx.gps\n",
            "kerlon: configuration key rcv.port: FILE:rx.gps is a file; the receiver is a serial port or a TCP "
            "'address:port'; see kerlon -h" },
        { { "-N", "file" }, "", "kerlon: option -N: not a caster 'address:port'; see kerlon -h" },
        // A reference file named by the user must be readable: one line for each that is not.
        { { "-y", "/nonexistent/none.atx" }, "",
            "kerlon: option -y: cannot read /nonexistent/none.atx (No such file or directory); see kerlon -h" },
        { { "-y", "/nonexistent/none.atx", "-c", "/" }, "",
            "kerlon: option -y: cannot read /nonexistent/none.atx (No such file or directory); see kerlon -h\n"
            "kerlon: option -c: cannot read / (Is a directory); see kerlon -h" },
        { {}, "sol.dcbfile = /nonexistent/none.DCB\n",
            "kerlon: configuration key sol.dcbfile: cannot read /nonexistent/none.DCB (No such file or directory); "
            "see kerlon -h" },
        { {}, "sol.atxfile = /\n", "kerlon: configuration key sol.atxfile: cannot read / (Is a directory); see kerlon -h" },
        // -A never shows its text.
        { { "-A", "bobsecret" }, "", "kerlon: option -A: not 'user:password' (the text is not shown); see kerlon -h" },
        { { "-A", "" }, "", "kerlon: option -A: not 'user:password' (the text is not shown); see kerlon -h" },
        { { "-A", ":secret" }, "",
            "kerlon: option -A: empty user name or password (the text is not shown); see kerlon -h" },
        { { "-A", "bob:" }, "",
            "kerlon: option -A: empty user name or password (the text is not shown); see kerlon -h" },
        // A configuration file that cannot be read ends the run.
        { { "-f", "/nonexistent/k.cfg" }, "",
            "kerlon: option -f: cannot read /nonexistent/k.cfg (No such file or directory); see kerlon -h" },
        { { "-f", "/" }, "", "kerlon: option -f: cannot read / (Is a directory); see kerlon -h" },
        // Keys.
        { {}, "mqtt.port = abc\n", "kerlon: configuration key mqtt.port: not a port number (1 to 65535); see kerlon -h" },
        { {}, "mqtt.port = 70000\n",
            "kerlon: configuration key mqtt.port: not a port number (1 to 65535); see kerlon -h" },
        { {}, "ntrip.port = -1\n",
            "kerlon: configuration key ntrip.port: not a port number (1 to 65535); see kerlon -h" },
        { {}, "prog.runtime = 99999999999\n",
            "kerlon: configuration key prog.runtime: not a number of minutes (0: no limit); see kerlon -h" },
        { {}, "prog.runtime = 15min\n",
            "kerlon: configuration key prog.runtime: not a number of minutes (0: no limit); see kerlon -h" },
        { {}, "output.format = five\n",
            "kerlon: configuration key output.format: not an output format (0 to 5); see kerlon -h" },
        { {}, "sol.ssr_grid_list = [18, xx, 20]\n",
            "kerlon: configuration key sol.ssr_grid_list: grid ids are whole numbers 1 to 32; see kerlon -h" },
        { {}, "rcv.port = tcp:127.0.0.1:65536\n",
            "kerlon: configuration key rcv.port: tcp:127.0.0.1:65536 holds no port number in 1 to 65535; see "
            "kerlon -h" },
        { {}, "mbc.port = 127.0.0.1:99999\n",
            "kerlon: configuration key mbc.port: 127.0.0.1:99999 holds no port number in 1 to 65535; see kerlon -h" },
        { {}, "output.port = udp:127.0.0.1:-3\n",
            "kerlon: configuration key output.port: udp:127.0.0.1:-3 holds no port number in 1 to 65535; see "
            "kerlon -h" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const Outcome r = readInChild(c.words, c.cfg);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, std::string(c.err) + "\n");
        // A refusal comes before any line on standard output, including the notes about values not
        // taken as written and about replaced options.
        EXPECT_EQ(r.out, "");
    }
    // A configuration file without line ends, or larger than its bound, is refused
    // by the line or the size that crossed the bound, without reading it whole.
    TempDir big("kerlon_big");
    // Builds a text just above the bound: the loop adds whole comment lines until the size first
    // exceeds kMaxFileBytes. Each line is short, so the bound on the length of a line is not what
    // stops the reader, and the message must speak of the file's size.
    std::string lines;
    while (lines.size() <= CFGReader::kMaxFileBytes)
        lines += "# a comment line of a configuration file that is far too large\n";
    const std::string bigFile = big.write("big.cfg", lines);
    for (const auto& c : std::vector<std::pair<std::string, std::string>> {
             { "/dev/zero", "kerlon: option -f: cannot read /dev/zero (line 1 is longer than 64 KiB); see kerlon -h" },
             { bigFile, "kerlon: option -f: cannot read " + bigFile + " (the file is larger than 1 MiB); see kerlon -h" },
             { big.write("long.cfg", "mqtt.port = 1884\n" + std::string(70000, ' ') + "\n"),
                 "kerlon: option -f: cannot read " + big.path() + "/long.cfg (line 2 is longer than 64 KiB); see "
                 "kerlon -h" } }) {
        SCOPED_TRACE(c.first);
        const Outcome r = readInChild({ "-f", c.first });
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.second + "\n");
        EXPECT_EQ(r.out, "");
    }

    // The highest and lowest ports pass.
    CFGReader reader;
    // Counterpart to the refused 0 and 65536 above: 1 and 65535 are still ports. The device texts
    // come back as typed, so the check of the port does not rewrite them.
    const RunOptions o = readAll({ "-d", "tcp:127.0.0.1:65535", "-O", "udp:127.0.0.1:1", "-p", "65535" }, reader);
    EXPECT_EQ(o.receiverPort, "tcp:127.0.0.1:65535");
    EXPECT_EQ(o.outputPort, "udp:127.0.0.1:1");
    EXPECT_EQ(o.mqttPort, 65535);
}

// A refused network device text says what it lacks: a usable (IPv4) address, or
// a port number in 1 to 65535. The MBC device, which has a host and a port of
// its own, takes "tcp:" or "udp:" alone (opened as 127.0.0.1:14007).
TEST(RunOptionsTest, NetworkTextsNameWhatTheyLack)
{
    // refused is null for an accepted row, and mbc is compared only then. The words that all
    // refusals share at their start and end are left out of the table and added in the loop.
    struct Case {
        std::vector<std::string> words;
        const char* cfg;
        const char* refused; // the line less "kerlon: " and "; see kerlon -h"; null: accepted
        const char* mbc = ""; // the MBC text taken when accepted
    };
    // The text behind the "tcp:" or "udp:" decides the reason. In "tcp::14007" a port follows an
    // empty address, so the address is missing. In "tcp::" both sides of the remaining colon are
    // empty, so neither is there. Several colons, or brackets, are taken for an IPv6 address.
    // "tcp:" alone is refused for -O and accepted for -M, because only the MBC device has defaults
    // to open it with.
    const Case cases[] = {
        // No address before the port.
        { { "-O", "udp::23001" }, "", "option -O: udp::23001 holds no address before its port" },
        { { "-d", "tcp::3005" }, "", "option -d: tcp::3005 holds no address before its port" },
        { { "-M", "tcp::14007" }, "", "option -M: tcp::14007 holds no address before its port" },
        { { "-N", ":2101" }, "", "option -N: :2101 holds no address before its port" },
        { {}, "output.port = udp::23001\n", "configuration key output.port: udp::23001 holds no address before its port" },
        { {}, "rcv.port = tcp::3005\n", "configuration key rcv.port: tcp::3005 holds no address before its port" },
        { {}, "mbc.port = :14007\n", "configuration key mbc.port: :14007 holds no address before its port" },
        // Neither.
        { { "-N", ":" }, "", "option -N: : holds neither an address nor a port number" },
        { { "-M", "tcp::" }, "", "option -M: tcp:: holds neither an address nor a port number" },
        // An IPv6 address.
        { { "-O", "tcp:[::1]:23001" }, "", "option -O: tcp:[::1]:23001 holds no IPv4 address or host name" },
        { { "-d", "[::1]:3005" }, "", "option -d: [::1]:3005 holds no IPv4 address or host name" },
        { { "-M", "udp:::1" }, "", "option -M: udp:::1 holds no IPv4 address or host name" },
        { { "-N", "[::1]:2101" }, "", "option -N: [::1]:2101 holds no IPv4 address or host name" },
        { {}, "rcv.port = tcp:[::1]:3005\n",
            "configuration key rcv.port: tcp:[::1]:3005 holds no IPv4 address or host name" },
        { {}, "output.port = udp:[::1]:23001\n",
            "configuration key output.port: udp:[::1]:23001 holds no IPv4 address or host name" },
        // No port, or none in 1 to 65535.
        { { "-O", "tcp:127.0.0.1" }, "", "option -O: tcp:127.0.0.1 holds no port number in 1 to 65535" },
        { { "-O", "tcp:127.0.0.1:70000" }, "", "option -O: tcp:127.0.0.1:70000 holds no port number in 1 to 65535" },
        { { "-O", "tcp:" }, "", "option -O: tcp: holds no port number in 1 to 65535" },
        { { "-d", "udp:" }, "", "option -d: udp: holds no port number in 1 to 65535" },
        { { "-M", "tcp:127.0.0.1:0" }, "", "option -M: tcp:127.0.0.1:0 holds no port number in 1 to 65535" },
        { {}, "output.port = tcp:\n", "configuration key output.port: tcp: holds no port number in 1 to 65535" },
        // The MBC device's own host and port.
        { { "-M", "tcp:" }, "", nullptr, "tcp:" },
        { { "-M", "UDP:" }, "", nullptr, "UDP:" },
        { {}, "mbc.port = tcp:\n", nullptr, "tcp:" },
        { {}, "mbc.port = udp:\n", nullptr, "udp:" },
    };
    for (const Case& c : cases) {
        // refused may be null and must not reach the trace, so an accepted row is named by its
        // file text and its expected device instead.
        SCOPED_TRACE(c.refused ? c.refused : c.cfg + std::string(c.mbc));
        TempDir tmp("kerlon_lack");
        std::vector<std::string> words = c.words;
        if (*c.cfg) {
            words.push_back("-f");
            words.push_back(tmp.write("k.cfg", c.cfg));
        }
        // Prints the device text from the child, which is the only way to see the field here. For
        // a refused row the print is never reached, and r.out stays empty.
        const Outcome r = runChild([&] {
            CFGReader reader;
            const RunOptions o = readAll(words, reader);
            std::cout << o.mbcPort;
        });
        if (c.refused) {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err, "kerlon: " + std::string(c.refused) + "; see kerlon -h\n");
            EXPECT_EQ(r.out, "");
            continue;
        }
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
        // The text is kept as given, capitals included: "UDP:" is accepted and not changed to
        // lower case in the run option.
        EXPECT_EQ(r.out, c.mbc);
    }
}

// text read in a child as option -<letter>, or with key as that key of a -f
// file: the outcome, with the run option taken on standard output (-N: the
// caster's address, -b: the broker, -d, -M, -O: the device text).
Outcome hostOrDeviceText(char letter, const char* key, const std::string& text)
{
    // Reads the same text in one of two ways, so that the two tests below can run a row as an
    // option and as a key. The directory is made in both cases but gets a file only for the key.
    // It lives until the child has finished with it.
    TempDir tmp("kerlon_alike");
    // A null key selects the option. The option's letter and its value are two separate words, so
    // a value that begins with a colon, a bracket or blanks arrives unchanged. In the file the
    // reader may alter it, for example by dropping blanks.
    const std::vector<std::string> words = key
        ? std::vector<std::string> { "-f", tmp.write("k.cfg", std::string(key) + " = " + text + "\n") }
        : std::vector<std::string> { "-" + std::string(1, letter), text };
    // The value is printed without a line break and after all start-up lines. A comparison with
    // r.out therefore also fails if the start-up code had anything to say about the value.
    return runChild([&] {
        CFGReader reader;
        const RunOptions o = readAll(words, reader);
        // The letter is needed for keys too, since it picks the field to print. Anything that is
        // not N, b, d or M falls to the output port, so a new letter needs a case of its own.
        switch (letter) {
        case 'N': std::cout << o.ntripServer; break;
        case 'b': std::cout << o.mqttBroker; break;
        case 'd': std::cout << o.receiverPort; break;
        case 'M': std::cout << o.mbcPort; break;
        default: std::cout << o.outputPort; break;
        }
    });
}

// Every host and device text is checked alike as an option and as its key of a
// -f file, with the same refusal naming the one or the other: an IPv6 address
// (nothing here is reached over IPv6), an address left out before a port, no
// port where one is needed. The caster's key and the broker are an address
// alone: a port in them goes to their port option or key. Host names and
// dotted IPv4 addresses are taken.
TEST(RunOptionsTest, HostAndDeviceTextsAreCheckedAlikeAsOptionsAndKeys)
{
    struct Case {
        char letter;
        const char* key;
        std::string text;
        // As the option, as the key: the end of the refusal's line (after
        // "<option or key>: <text> "), or "=" and the run option taken.
        std::string asOption;
        std::string asKey;
    };
    // The reasons stand here once and are shared by both columns. Where a row names the same
    // string twice, it claims that option and key give the same answer.
    const std::string ipv6 = "holds no IPv4 address or host name";
    const std::string noAddress = "holds no address before its port";
    const std::string neither = "holds neither an address nor a port number";
    const std::string noPort = "holds no port number in 1 to 65535";
    // Only the caster and the broker differ between the columns or from the devices. -N takes a
    // port with its address, but ntrip.server does not and sends the user to ntrip.port. The
    // broker takes no port in either form, and the message names the place that fits: -p for the
    // option, mqtt.port for the key. It takes no "tcp:" in front either, while the devices do.
    const Case cases[] = {
        // The caster: "address:port" as -N, the address alone as ntrip.server.
        { 'N', "ntrip.server", ":2101", noAddress, noAddress },
        { 'N', "ntrip.server", "[::1]", ipv6, ipv6 },
        { 'N', "ntrip.server", "::1", ipv6, ipv6 },
        { 'N', "ntrip.server", "[::1]:2101", ipv6, ipv6 },
        { 'N', "ntrip.server", ":", neither, neither },
        { 'N', "ntrip.server", "caster.lan:2101", "=caster.lan",
            "holds a port number; the port goes in ntrip.port" },
        { 'N', "ntrip.server", "caster.lan", "=caster.lan", "=caster.lan" },
        { 'N', "ntrip.server", "127.0.0.2", "=127.0.0.2", "=127.0.0.2" },
        // The broker: the address alone.
        { 'b', "mqtt.broker", "::1", ipv6, ipv6 },
        { 'b', "mqtt.broker", "[::1]", ipv6, ipv6 },
        { 'b', "mqtt.broker", ":1883", noAddress, noAddress },
        { 'b', "mqtt.broker", "broker.lan:1883", "holds a port number; the port goes in option -p",
            "holds a port number; the port goes in mqtt.port" },
        { 'b', "mqtt.broker", "tcp:broker.lan", ipv6, ipv6 },
        { 'b', "mqtt.broker", "broker.lan", "=broker.lan", "=broker.lan" },
        { 'b', "mqtt.broker", "127.0.0.2", "=127.0.0.2", "=127.0.0.2" },
        // The devices.
        { 'd', "rcv.port", "tcp::3005", noAddress, noAddress },
        { 'd', "rcv.port", "[::1]:3005", ipv6, ipv6 },
        { 'd', "rcv.port", "tcp:127.0.0.1", noPort, noPort },
        { 'd', "rcv.port", "tcp:receiver.lan:3005", "=tcp:receiver.lan:3005", "=tcp:receiver.lan:3005" },
        { 'M', "mbc.port", "udp:::1", ipv6, ipv6 },
        { 'M', "mbc.port", "udp:[::1]", ipv6, ipv6 },
        { 'M', "mbc.port", "tcp::14007", noAddress, noAddress },
        { 'M', "mbc.port", "tcp::", neither, neither },
        { 'M', "mbc.port", "udp:", "=udp:", "=udp:" },
        { 'M', "mbc.port", "udp:0.0.0.0:14007", "=udp:0.0.0.0:14007", "=udp:0.0.0.0:14007" },
        { 'O', "output.port", "udp::23001", noAddress, noAddress },
        { 'O', "output.port", "tcp:[::1]:23001", ipv6, ipv6 },
        { 'O', "output.port", "udp:127.0.0.1", noPort, noPort },
        { 'O', "output.port", "udp:consumer.lan:23001", "=udp:consumer.lan:23001", "=udp:consumer.lan:23001" },
    };
    for (const Case& c : cases) {
        // Runs each row twice, as the option and then as the key. where is the name that the
        // refusal has to begin with in each case.
        for (const bool asKey : { false, true }) {
            const std::string where
                = asKey ? "configuration key " + std::string(c.key) : "option -" + std::string(1, c.letter);
            const std::string& expected = asKey ? c.asKey : c.asOption;
            SCOPED_TRACE(where + ": " + c.text);
            const Outcome r = hostOrDeviceText(c.letter, asKey ? c.key : nullptr, c.text);
            // A leading '=' means accepted, with the expected run option behind it. None of the
            // refusal texts begins with that sign. Both columns have to be filled in this table,
            // as an empty one has no meaning here.
            if (expected[0] == '=') {
                EXPECT_EQ(r.exitCode, 0);
                EXPECT_EQ(r.err, "");
                // (-d over TCP says nothing; the value is the run option.)
                EXPECT_EQ(r.out, expected.substr(1));
                continue;
            }
            // A value that begins with '[' is read by the file's reader as an
            // array: the text between the brackets, which the line names.
            const std::string named
                = asKey && c.text[0] == '[' ? c.text.substr(1, c.text.find(']') - 1) : c.text;
            EXPECT_EQ(r.exitCode, 1);
            // named differs from the row's text only for a key whose value begins with a bracket.
            // If the closing bracket stands at position 4, three characters are taken from
            // position 1, and the port behind the bracket is gone from the message as well. As an
            // option the text is quoted whole.
            EXPECT_EQ(r.err, "kerlon: " + where + ": " + named + " " + expected + "; see kerlon -h\n");
            EXPECT_EQ(r.out, "");
        }
    }
}

// A host text that no look-up can ever find is refused at start, as an option
// and as its key of a -f file alike, with a line that names the option or key
// and the true reason, and never shows a control character raw: only blanks,
// a blank or a control character in it, a name longer than 253 characters or
// with a part between dots longer than 63 or empty, digits and dots that are
// no IPv4 address. The bounds themselves are taken, and so are a field that is
// a port and a host name that begins with a digit.
// (The file's reader drops the blanks of a value.)
TEST(RunOptionsTest, HostTextsThatCanNeverBeLookedUpAreRefused)
{
    // Each reason ends in the rule that was broken, so these strings also list the limits under
    // test. Some begin with "is" and some with "holds", since they follow directly on the quoted
    // text.
    const std::string blank = "is blank, not an address or host name";
    const std::string control = "holds a control character, which no address or host name does";
    const std::string blankIn = "holds a blank, which no address or host name does";
    const std::string tooLong = "is longer than 253 characters, which no host name is";
    const std::string longPart = "holds a part longer than 63 characters between dots, which no host name does";
    const std::string notIPv4 = "is no IPv4 address (four numbers 0 to 255 joined by dots)";
    const std::string emptyPart = "holds an empty part between dots, which no host name does";
    // 253 characters in parts of 63: the longest name there is; one more is too long.
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "."
        + std::string(61, 'd');
    // With 254 characters this is one above the bound. Its last part has only 62, so no part is
    // too long and the refusal can come from the total length alone.
    const std::string longer = longest + "e";
    // Here it is the other way round: 64 characters in one part, but 68 in all, so only the bound
    // on a part is broken. part63 below is the longest part that is still taken.
    const std::string part64 = std::string(64, 'p') + ".lan";
    const std::string part63 = std::string(63, 'p') + ".lan";
    // Breaks both bounds at once, being a single part of 300 characters. The row that uses it
    // expects the message about the total length, which fixes the order of the two checks.
    const std::string name300 = std::string(300, 'n');
    struct Case {
        // Unlike in the table of the test before, the expected text holds the whole message after
        // the option's name, with the quoted value in it, because control characters appear there
        // escaped and not as typed. An empty asKey stands for "the same as the option".
        char letter;
        const char* key;
        std::string text;
        // The refusal's line after "kerlon: <option or key>: ", or "=" and the
        // run option taken; asKey empty: as asOption.
        std::string asOption;
        std::string asKey;
    };
    // The rows where option and key differ come from two causes. The file's reader drops blanks,
    // so "caster lan" is refused as an option but read as "casterlan" from a file, and "udp:
    // :14007" reaches the check as "udp::14007", with no address. And ntrip.server refuses any
    // port before it looks at the address, so a bad address with a port gets the message about the
    // port.
    const Case cases[] = {
        { 'b', "mqtt.broker", "caster\a.lan", "'caster\\x07.lan' " + control, "" },
        { 'b', "mqtt.broker", "caster lan", "'caster lan' " + blankIn, "=casterlan" },
        { 'b', "mqtt.broker", "300.1.1.1", "'300.1.1.1' " + notIPv4, "" },
        { 'b', "mqtt.broker", "10.1.2", "'10.1.2' " + notIPv4, "" },
        { 'b', "mqtt.broker", longer, "'" + longer + "' " + tooLong, "" },
        { 'b', "mqtt.broker", part64, "'" + part64 + "' " + longPart, "" },
        { 'b', "mqtt.broker", longest, "=" + longest, "" },
        { 'b', "mqtt.broker", part63, "=" + part63, "" },
        { 'b', "mqtt.broker", "broker.lan.", "=broker.lan.", "" },
        { 'b', "mqtt.broker", "a..b", "'a..b' " + emptyPart, "" },
        { 'b', "mqtt.broker", ".lan", "'.lan' " + emptyPart, "" },
        { 'b', "mqtt.broker", "broker.lan..", "'broker.lan..' " + emptyPart, "" },
        { 'b', "mqtt.broker", "1broker", "=1broker", "" },
        { 'b', "mqtt.broker", "caster.lan:", "caster.lan: ends in a ':' with no port after it; the port goes in option -p",
            "caster.lan: ends in a ':' with no port after it; the port goes in mqtt.port" },
        { 'N', "ntrip.server", "caster lan", "'caster lan' " + blankIn, "=casterlan" },
        { 'N', "ntrip.server", name300, "'" + name300 + "' " + tooLong, "" },
        { 'N', "ntrip.server", "caster\x1b[2J", "'caster\\x1b[2J' " + control, "" },
        { 'N', "ntrip.server", "caster.lan:", "caster.lan: holds no port number in 1 to 65535",
            "caster.lan: ends in a ':' with no port after it; the port goes in ntrip.port" },
        { 'N', "ntrip.server", "300.1.1.1:2101", "'300.1.1.1:2101': its address '300.1.1.1' " + notIPv4,
            "300.1.1.1:2101 holds a port number; the port goes in ntrip.port" },
        { 'N', "ntrip.server", "caster..lan:2101", "'caster..lan:2101': its address 'caster..lan' " + emptyPart,
            "caster..lan:2101 holds a port number; the port goes in ntrip.port" },
        { 'N', "ntrip.server", ".lan", "'.lan' " + emptyPart, "" },
        { 'N', "ntrip.server", "1caster:2101", "=1caster", "1caster:2101 holds a port number; the port goes in ntrip.port" },
        { 'N', "ntrip.server", "1caster", "=1caster", "" },
        { 'M', "mbc.port", "udp: 127.0.0.1:14007", "'udp: 127.0.0.1:14007': its address ' 127.0.0.1' " + blankIn,
            "=udp:127.0.0.1:14007" },
        { 'M', "mbc.port", "udp:   :14007", "'udp:   :14007': its address '   ' " + blank,
            "udp::14007 holds no address before its port" },
        { 'M', "mbc.port", "tcp:mbc\x7f.lan", "'tcp:mbc\\x7f.lan': its address 'mbc\\x7f.lan' " + control, "" },
        { 'M', "mbc.port", "udp:239.1.2.3:14007", "=udp:239.1.2.3:14007", "" }, // refused when opened
        { 'M', "mbc.port", "udp: 14007", "=udp: 14007", "=udp:14007" }, // a port
        { 'M', "mbc.port", "udp:1mbc:14007", "=udp:1mbc:14007", "" },
        { 'M', "mbc.port", "udp:.lan:14007", "'udp:.lan:14007': its address '.lan' " + emptyPart, "" },
        { 'd', "rcv.port", "tcp:300.1.1.1:3005", "'tcp:300.1.1.1:3005': its address '300.1.1.1' " + notIPv4, "" },
        { 'd', "rcv.port", "rcv lan:3005", "'rcv lan:3005': its address 'rcv lan' " + blankIn, "=rcvlan:3005" },
        { 'd', "rcv.port", "tcp:" + part64 + ":3005",
            "'tcp:" + part64 + ":3005': its address '" + part64 + "' " + longPart, "" },
        { 'O', "output.port", "udp:out\x01.lan:23001", "'udp:out\\x01.lan:23001': its address 'out\\x01.lan' " + control,
            "" },
        { 'O', "output.port", "tcp:256.0.0.1:23001", "'tcp:256.0.0.1:23001': its address '256.0.0.1' " + notIPv4, "" },
        { 'O', "output.port", "udp:" + longest + ":23001", "=udp:" + longest + ":23001", "" },
        { 'O', "output.port", "udp:out..lan:23001", "'udp:out..lan:23001': its address 'out..lan' " + emptyPart, "" },
        { 'O', "output.port", "udp:1out:23001", "=udp:1out:23001", "" },
        { 'd', "rcv.port", "1rcv:3005", "=1rcv:3005", "" },
    };
    for (const Case& c : cases) {
        for (const bool asKey : { false, true }) {
            const std::string where
                = asKey ? "configuration key " + std::string(c.key) : "option -" + std::string(1, c.letter);
            // Falls back to the option's text when the row has none for the key. The result is
            // never empty, since asOption is filled in each row, and so the look at its first
            // character below is valid.
            const std::string& expected = asKey && !c.asKey.empty() ? c.asKey : c.asOption;
            SCOPED_TRACE(where + ": " + c.text);
            const Outcome r = hostOrDeviceText(c.letter, asKey ? c.key : nullptr, c.text);
            // For accepted texts only the exit code and the printed value are compared. Standard
            // error is added to the message of a failure, so an unexpected refusal explains
            // itself.
            if (expected[0] == '=') {
                EXPECT_EQ(r.exitCode, 0) << r.err;
                EXPECT_EQ(r.out, expected.substr(1));
                continue;
            }
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err, "kerlon: " + where + ": " + expected + "; see kerlon -h\n");
            EXPECT_EQ(r.out, "");
        }
    }
    // A text of blanks alone (a key's value loses its blanks in the file).
    const Outcome r = runChild([&] {
        CFGReader reader;
        readAll({ "-b", "   " }, reader);
    });
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "kerlon: option -b: '   ' " + blank + "; see kerlon -h\n");
}

// Options given beside a file that replaces them: one line per option, naming its
// keys and their lines, never a value; the solver options when the file holds any
// key (the solver then takes all its settings from the file).
TEST(RunOptionsTest, ReplacedOptionsAreNamed)
{
    TempDir tmp("kerlon_replaced");
    // out is the whole expected standard output. It is also used as the trace of the row, so the
    // first row has an empty trace.
    struct Case {
        std::vector<std::string> words;
        std::string cfg;
        std::string out;
    };
    const Case cases[] = {
        { { "-u", "-d", "ttyACM0", "-x" }, "# nothing set\n", "" },
        { { "-u", "-d", "ttyACM0", "-x" }, "log.path = /tmp\nrcv.device = novatel\n",
            "kerlon: option -u is replaced by the configuration file: rcv.device (line 2)\n" },
        { { "-N", "127.0.0.1:2102", "-A", "bob:Zq7xPw9k" },
            "ntrip.port = 2103\nntrip.password = 0rdQ\nntrip.server = 127.0.0.5\n",
            "kerlon: option -N is replaced by the configuration file: ntrip.server (line 3), ntrip.port (line 1)\n"
            "kerlon: option -A is replaced by the configuration file: ntrip.password (line 2)\n" },
        { { "-s", "0", "-R", "ANT", "-b", "127.0.0.9" }, "mqtt.port = 1900\nsol.solution_mode = 1\n",
            "kerlon: option -s is replaced by the configuration file: sol.solution_mode (line 2)\n"
            "kerlon: option -R is replaced by the configuration file: sol.antname (not in the file: its default, "
            "since a file holding any key sets the whole solver)\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        std::vector<std::string> words = c.words;
        words.push_back("-f");
        // All rows write to the same name in one directory, so each file replaces the one before
        // it. The line numbers in the messages count from the start of the row's own text.
        words.push_back(tmp.write("r.cfg", c.cfg));
        CFGReader reader;
        testing::internal::CaptureStdout();
        readAll(words, reader);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.out);
        // Looks for pieces of the passwords that the -A row gives by option and by key. The exact
        // comparison above would already catch them; this check still holds if someone copies a
        // wrong output into the table.
        for (const char* secret : { "Zq7x", "Pw9k", "0rdQ" })
            EXPECT_EQ(out.find(secret), std::string::npos);
    }
}

// A key written twice: reported by line, the first value used, and a later value
// that would be refused alone is refused.
TEST(RunOptionsTest, KeyWrittenTwice)
{
    TempDir tmp("kerlon_twice");
    {
        CFGReader reader;
        testing::internal::CaptureStdout();
        const RunOptions o = readAll({ "-f", tmp.write("t.cfg", "mqtt.port = 1900\n# note\nmqtt.port = 1901\n") }, reader);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "CFGReader::load:: line 3 'mqtt.port' : key written again (first on line 1) ==> the first value is "
            "used\n");
        EXPECT_EQ(o.mqttPort, 1900);
    }
    // Here the first value is good and the second bad. err is the refusal exactly as it would be
    // for a file with the bad value alone.
    struct Case {
        const char* cfg;
        const char* err;
    };
    // Covers one key for each kind of check: port number, format, mode, device text, grid list and
    // reference file. Since only the first value is used, checking just that one would let each of
    // these files pass; the refusal shows that later values are checked too.
    const Case cases[] = {
        { "mqtt.port = 1900\nmqtt.port = 19x0\n",
            "kerlon: configuration key mqtt.port: not a port number (1 to 65535); see kerlon -h" },
        { "output.format = 1\noutput.format = 7\n",
            "kerlon: configuration key output.format: not an output format (0 to 5); see kerlon -h" },
        { "sol.ssr_mode = p\nsol.ssr_mode = x\n",
            "kerlon: configuration key sol.ssr_mode: not an SSR mode (h, p or m); see kerlon -h" },
        { "rcv.port = tcp:127.0.0.1:4001\nrcv.port = tcp:127.0.0.1:99999\n",
            "kerlon: configuration key rcv.port: tcp:127.0.0.1:99999 holds no port number in 1 to 65535; see "
            "kerlon -h" },
        { "sol.ssr_grid_list = [18]\nsol.ssr_grid_list = [40]\n",
            "kerlon: configuration key sol.ssr_grid_list: grid ids are whole numbers 1 to 32; see kerlon -h" },
        { "sol.dcbfile = /dev/null\nsol.dcbfile = /nonexistent/b.DCB\n",
            "kerlon: configuration key sol.dcbfile: cannot read /nonexistent/b.DCB (No such file or directory); see "
            "kerlon -h" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cfg);
        const Outcome r = readInChild({}, c.cfg);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, std::string(c.err) + "\n");
    }
}

TEST(RunOptionsTest, ConfigurationFileWarnings)
{
    // An unknown key is a warning and not a refusal, so a file with a misspelt key still starts
    // the program with the other keys in force.
    TempDir tmp("kerlon_warn");
    {
        // One key outside the list: warned about, the others still applied.
        const std::string cfg = tmp.write("w.cfg", "mqtt.port = 1900\nspp.tropo = 2\nlog.ssrposfile = yes\n");
        testing::internal::CaptureStdout();
        CFGReader reader;
        // Of the three keys only spp.tropo is outside the list. The expected output is one line,
        // so the other two must pass without a word.
        const RunOptions o = readAll({ "-f", cfg }, reader);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "CFGReader::check: 'spp.tropo' not valid key\n");
        EXPECT_EQ(o.mqttPort, 1900);
        // The unknown key is not removed from the reader. It is counted, and its value can still
        // be read under its name.
        EXPECT_EQ(reader.size(), 3u);
        EXPECT_EQ(reader.value("spp.tropo").m_text, "2");
    }
}

TEST(RunOptionsTest, ValidKeyList)
{
    // Pins the list by its length and by the names at four positions, so that an insertion or a
    // removal in the middle is noticed and not only a change at the ends. A new key means changing
    // the count here, the count after the load, and the positions behind the place where it was
    // put.
    const auto& keys = validConfigurationKeys();
    // Has to be an ASSERT: the next lines index the list at 24 and 45, which would read outside a
    // shorter one.
    ASSERT_EQ(keys.size(), 60u);
    EXPECT_EQ(keys.front(), "mqtt.broker");
    EXPECT_EQ(keys[24], "disp.port");
    EXPECT_EQ(keys[45], "pe.kalmanfilter.mode");
    EXPECT_EQ(keys.back(), "sol.reference_position");
    // Every key of the program's list is accepted; the list has no duplicates.
    TempDir tmp("kerlon_valid");
    std::string cfg;
    // Gives each key the value 1, whatever its meaning. That works because the file is only loaded
    // and checked here and never converted into run options, where 1 would be refused or reported
    // for many of them.
    for (const auto& k : keys)
        cfg += k + " = 1\n";
    CFGReader reader;
    // The arguments name '=' as the sign between key and value and '#' as the start of a comment,
    // the same form that the files in the other tests have.
    ASSERT_TRUE(reader.load(tmp.write("all.cfg", cfg), false, '=', '#'));
    EXPECT_EQ(reader.size(), 60u);
    testing::internal::CaptureStdout();
    // Success means both a true result and silence, since check reports an unknown key by printing
    // a line, as ConfigurationFileWarnings shows.
    EXPECT_TRUE(reader.check(keys));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(RunOptionsTest, OutputFormatFlags)
{
    // The first four formats set one bit each: 1, 2, 4 and 8. The last two combine them: format 4
    // gives 6, which is 2 + 4, and format 5 gives 14, which is 2 + 4 + 8. The position in this
    // array is the format number.
    const int want[] = { 1, 2, 4, 8, 6, 14 };
    for (int f = 0; f < 6; ++f)
        EXPECT_EQ(outputFlags(f), want[f]) << f;
    // A number outside 0 to 5 gives no bit at all and therefore no output. The option checks
    // refuse such numbers earlier; this fixes what a direct caller gets.
    EXPECT_EQ(outputFlags(6), 0);
    EXPECT_EQ(outputFlags(-1), 0);
}

// glibc getopt: words that are not options are skipped and do not stop the scan.
// Grouped, attached and separate values in any order; "--" ends the options
// (a word after it is refused, see RefusedOptionsAndValues).
TEST(RunOptionsTest, OptionsInAnyFormUpToDoubleDash)
{
    CFGReader reader;
    // -zx is a group of two switches, -t5 has its value attached and -d takes the next word. The
    // -- at the end has nothing behind it and is accepted without complaint.
    const RunOptions o = readAll({ "-u", "-a", "-zx", "-t5", "-d", "tcp:3001", "--" }, reader);
    EXPECT_TRUE(o.ublox);
    EXPECT_TRUE(o.novatelAscii);
    EXPECT_TRUE(o.matFiles);
    EXPECT_TRUE(o.textLogs);
    EXPECT_EQ(o.runtimeMinutes, 5);
    EXPECT_EQ(o.receiverPort, "tcp:3001");
    CFGReader reader2;
    // With -- as the only word there are no options, and the built-in values stay as they are.
    EXPECT_FALSE(readAll({ "--" }, reader2).ublox);
}

namespace {

// util-linux getopt's view of argv: " -a 'x' -b --" (options only), or "error".
std::string utilLinuxScan(const std::vector<std::string>& words)
{
    // Runs the system's getopt program on the words and returns its answer in a form that ourScan
    // can rebuild. The child's standard output goes into the pipe, and the parent reads until the
    // child is done. Failures of the set-up come back as texts of their own, so they cannot be
    // mistaken for a result of the scan.
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        // For rows with an unknown letter or a missing value getopt prints a complaint. Only its
        // exit code counts here, so the text is thrown away and does not clutter the test output.
        std::freopen("/dev/null", "w", stderr);
        // The first -- ends getopt's own options; everything behind it is the command line to be
        // scanned. Without it a word such as -u or -h would be read as an option of the getopt
        // program itself.
        std::vector<std::string> all = { "getopt", "-o", kOptionString, "--" };
        all.insert(all.end(), words.begin(), words.end());
        // As in Args, the pointers are taken only when all words are in place, and a null pointer
        // closes the list, which execvp requires.
        std::vector<char*> argv;
        for (auto& w : all)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        ::execvp("getopt", argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    // Collects the output until read returns 0, which happens when no write end of the pipe is
    // open any more. This is why the parent closes its own write end first; otherwise the loop
    // would wait for ever. Reading before waitpid also keeps the child from blocking on a full
    // pipe.
    while ((n = ::read(fds[0], buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return "crashed";
    // The child returns 127 itself when execvp fails. It is tested before the general case,
    // because a missing program would otherwise look like a refused command line and agree with
    // rows where our scan reports an error.
    if (WEXITSTATUS(status) == 127) return "getopt not found";
    if (WEXITSTATUS(status) != 0) return "error";
    // getopt prints the options, then --, then the words that are no options, each in quotes. Only
    // the part up to and including " --" is kept, which is end + 3 characters. So " -u -k '/tmp/x'
    // -- 'stray' 'other'" is cut behind the dashes. The first match counts, so no option value in
    // the table may contain a blank followed by two dashes.
    const auto end = out.find(" --");
    return out.substr(0, end == std::string::npos ? out.size() : end + 3);
}

// Writes what scanOptions reports in the same form as getopt prints it: a blank, the dash and the
// letter, and the value in single quotes if there is one. A switch is reported with a null value,
// while an empty value is not null and gives ''. Quotes inside a value are not escaped, so the
// rows must not contain any.
std::string ourScan(const std::vector<std::string>& words)
{
    Args a(words);
    std::string out;
    const bool ok = scanOptions(a.argc(), a.argv(), [&](char letter, const char* arg) {
        out += std::string(" -") + letter;
        if (arg) out += std::string(" '") + arg + "'";
    });
    // Options reported before the fault are dropped, since utilLinuxScan also returns just "error"
    // in that case.
    return ok ? out + " --" : "error";
}

} // namespace

// The scan agrees with util-linux getopt given the same option string.
TEST(RunOptionsTest, ScanAgreesWithUtilLinuxGetopt)
{
    // Only the split into options and values is compared. What start-up refuses afterwards plays
    // no part: "stray" and the word behind -- are passed over here, while readAll would end the
    // process on them. A row with a wrong letter or a lost value agrees when both sides say
    // "error".
    const std::vector<std::vector<std::string>> cases = {
        {},
        { "-u", "-a", "-x" },
        { "-uaxzL" }, // grouped switches
        { "-uf", "my.cfg" }, // group ending in a letter that takes the next word
        { "-fmy.cfg", "-t10" }, // attached arguments
        { "-f", "my.cfg", "-t", "10" }, // separate arguments
        { "-d", "-u" }, // an argument that looks like an option
        { "stray", "-u", "other", "-k", "/tmp/x" }, // words that are not options
        { "-u", "--", "-a" }, // end of options
        { "-i", "Z", "-g", "[18,19,23,24]", "-P", "[1,2,3]" },
        { "-h" },
        { "-u", "-f" }, // missing argument
        { "-q" }, // unknown letter
        { "-uqa" }, // unknown letter in a group
        { "-v", "-u" },
        { "-X", "host:54321", "-UK", "-lor" },
        { "-A", "user:pw", "-N", "127.0.0.11:2101", "-m", "MOUNT" },
    };
    for (const auto& words : cases) {
        std::string trace;
        for (const auto& w : words)
            trace += w + " ";
        SCOPED_TRACE(trace);
        const std::string want = utilLinuxScan(words);
        // Ends the test at once if the program is not there. Each further row would fail in the
        // same way, with a message that hides the cause.
        ASSERT_NE(want, "getopt not found") << "util-linux getopt must be installed";
        EXPECT_EQ(ourScan(words), want);
    }
}

TEST(RunOptionsTest, NtripSettingsFillDefaults)
{
    EnvVar caster("KERLON_NTRIP_CASTER", nullptr);
    EnvVar user("KERLON_NTRIP_USER", nullptr);
    EnvVar password("KERLON_NTRIP_PASSWORD", nullptr);
    // Untouched run options, as when neither option nor key names a caster. The environment is
    // emptied above, so the defaults below come from the program alone.
    RunOptions o;
    NtripSettings s = ntripSettings(o);
    EXPECT_EQ(s.address, "127.0.0.1");
    EXPECT_EQ(s.port, 2101);
    EXPECT_EQ(s.mountpoint, "TARVO-RTCM32");
    EXPECT_EQ(s.user, "anon");
    EXPECT_EQ(s.password, "anon");

    // The value 0 means that a caster was named without a port, and it leads to the same 2101 as
    // the untouched field. Nobody downstream of ntripSettings gets to see the 0.
    o.ntripPort = 0; // -N without a port
    EXPECT_EQ(ntripSettings(o).port, 2101);

    {
        // The three variables are set for this block only and fill what the run options leave
        // empty. They stand between the two other sources: above the built-in values, and below
        // anything given by option or key, as the end of this test shows.
        EnvVar c("KERLON_NTRIP_CASTER", "127.0.0.5");
        EnvVar u("KERLON_NTRIP_USER", "siteuser");
        EnvVar p("KERLON_NTRIP_PASSWORD", "sitepass");
        s = ntripSettings(o);
        EXPECT_EQ(s.address, "127.0.0.5");
        EXPECT_EQ(s.user, "siteuser");
        EXPECT_EQ(s.password, "sitepass");
    }
    {
        // A variable that is set but empty counts as not set: the user name falls back to the
        // default and does not become empty.
        EnvVar u("KERLON_NTRIP_USER", "");
        EXPECT_EQ(ntripSettings(o).user, "anon");
    }

    // With all five fields filled, nothing is left for a default to replace, and each value must
    // come through unchanged.
    o.ntripServer = "127.0.0.17";
    o.ntripPort = 2110;
    o.ntripMountpoint = "MNT";
    o.ntripUser = "u";
    o.ntripPassword = "p";
    s = ntripSettings(o);
    EXPECT_EQ(s.address, "127.0.0.17");
    EXPECT_EQ(s.port, 2110);
    EXPECT_EQ(s.mountpoint, "MNT");
    EXPECT_EQ(s.user, "u");
    EXPECT_EQ(s.password, "p");
}

// KERLON_NTRIP_CASTER is read as -N reads its text: an address (a host name too)
// with an optional port, which a port given by -N or ntrip.port beats. A text -N
// would refuse leaves 127.0.0.1, with one line.
TEST(RunOptionsTest, CasterSettingIsReadAsTheCasterOption)
{
    // address and port are what ntripSettings returns in the end. said is what it prints while
    // doing so, which is empty for a setting that is taken as written or not needed.
    struct Case {
        const char* setting;
        std::vector<std::string> words;
        const char* cfg;
        const char* address;
        int port;
        const char* said;
    };
    // The setting is used as a whole or not at all. When -N gives an address without a port, the
    // result is 2101 and not the 2102 of the setting. When -N or the key gives only a port, the
    // address still comes from the setting. A bad setting that an option overrides stays
    // unmentioned. A refused one falls back as a whole, so its port 2102 is not kept beside the
    // default address. With a serial port name the 2102 is a line setting, and the port is again
    // 2101.
    const Case cases[] = {
        { "localhost", {}, "", "localhost", 2101, "" },
        { "localhost:2102", {}, "", "localhost", 2102, "" },
        { "tcp:127.0.0.5:2103", {}, "", "127.0.0.5", 2103, "" },
        { "127.0.0.5", {}, "", "127.0.0.5", 2101, "" },
        { "2104", {}, "", "127.0.0.1", 2104, "" },
        // A port of -N or ntrip.port beats the setting's; an address of -N or
        // ntrip.server leaves the setting unused.
        { "localhost:2102", { "-N", "2105" }, "", "localhost", 2105, "" },
        { "localhost:2102", {}, "ntrip.port = 2106\n", "localhost", 2106, "" },
        { "localhost:2102", { "-N", "127.0.0.7" }, "", "127.0.0.7", 2101, "" },
        { "my host", { "-N", "127.0.0.7:2107" }, "", "127.0.0.7", 2107, "" },
        { "my host", {}, "", "127.0.0.1", 2101,
            "kerlon: KERLON_NTRIP_CASTER: 'my host' is not a caster 'address:port'; 127.0.0.1 used\n" },
        { "localhost:99999", {}, "", "127.0.0.1", 2101,
            "kerlon: KERLON_NTRIP_CASTER: 'localhost:99999' is not a caster 'address:port'; 127.0.0.1 used\n" },
        { "ttyUSB1:2102", {}, "", "ttyUSB1", 2101,
            "kerlon: KERLON_NTRIP_CASTER: 'ttyUSB1:2102' is read as a serial port name with settings, not as "
            "'address:port'; caster address 'ttyUSB1' used\n" },
        // An address -N refuses as one no look-up can find: the line says why,
        // a control character escaped.
        { "a..b:2102", {}, "", "127.0.0.1", 2101,
            "kerlon: KERLON_NTRIP_CASTER: 'a..b:2102' is refused: its address 'a..b' holds an empty part between "
            "dots, which no host name does; 127.0.0.1 used\n" },
        { ".lan", {}, "", "127.0.0.1", 2101,
            "kerlon: KERLON_NTRIP_CASTER: '.lan' holds an empty part between dots, which no host name does; "
            "127.0.0.1 used\n" },
        { "cas\x1b[2Jter:2102", {}, "", "127.0.0.1", 2101,
            "kerlon: KERLON_NTRIP_CASTER: 'cas\\x1b[2Jter:2102' is refused: its address 'cas\\x1b[2Jter' holds a "
            "control character, which no address or host name does; 127.0.0.1 used\n" },
        // A host name without a dot, or holding a keyword's word, or beginning
        // with a digit.
        { "caster:2102", {}, "", "caster", 2102, "" },
        { "1caster:2102", {}, "", "1caster", 2102, "" },
        { "fileserver.lan:2103", {}, "", "fileserver.lan", 2103, "" },
        { "my-udp-host.lan", {}, "", "my-udp-host.lan", 2101, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " " + c.cfg);
        EnvVar caster("KERLON_NTRIP_CASTER", c.setting);
        std::vector<std::string> words = c.words;
        TempDir tmp("kerlon_caster");
        if (*c.cfg) {
            words.push_back("-f");
            words.push_back(tmp.write("c.cfg", c.cfg));
        }
        CFGReader reader;
        // Reads the options before the capture begins. Lines that the start-up code prints about
        // options or keys stay out of the comparison, which is about the text of ntripSettings
        // only.
        const RunOptions o = readAll(words, reader);
        testing::internal::CaptureStdout();
        const NtripSettings n = ntripSettings(o);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.said);
        EXPECT_EQ(n.address, c.address);
        EXPECT_EQ(n.port, c.port);
    }
}

// KERLON_RECEIVER_SERVER takes a dotted IPv4 address; another value is said once,
// however often the setting is asked for (at every reopen of the receiver).
TEST(RunOptionsTest, ReceiverServerSettingNotTakenIsSaidOnce)
{
    {
        // The block ends the first setting before the second one is made, so the two objects for
        // the same variable do not overlap. A dotted address is returned as it stands and without
        // a line.
        EnvVar server("KERLON_RECEIVER_SERVER", "127.0.0.9");
        testing::internal::CaptureStdout();
        EXPECT_EQ(deployment::receiverServer(), "127.0.0.9");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    EnvVar server("KERLON_RECEIVER_SERVER", "rx.local");
    // Both calls fall into one capture. The expected text holds the line once, so a second report
    // on the second call would fail the comparison, while both calls must return the same
    // replacement address.
    testing::internal::CaptureStdout();
    EXPECT_EQ(deployment::receiverServer(), "127.0.0.1");
    EXPECT_EQ(deployment::receiverServer(), "127.0.0.1");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "kerlon: KERLON_RECEIVER_SERVER: 'rx.local' is not a dotted IPv4 address; 127.0.0.1 used\n");
}

// Start-up hands the reader that read the file to the solver's key form.
TEST(RunOptionsTest, ReaderServesTheSolverKeyForm)
{
    // Both keys belong to the solver and have no field in RunOptions, so the reader is the only
    // way in which they reach it. The options returned by readAll are therefore ignored here.
    TempDir tmp("kerlon_ppprtk");
    CFGReader reader;
    readAll({ "-f", tmp.write("k.cfg", "zd.c_l = 0.05\nsol.match_iode = Yes\n") }, reader);
    // A reference and not a copy: the solver's reading form looks at the very keys that start-up
    // loaded. The reader has to stay alive for as long as the solver asks it for keys.
    PPPRTKCFGReader& keys = reader;
    EXPECT_TRUE(keys.key("zd.c_l"));
    // A key that the file does not hold is reported as absent, yet value() still answers with an
    // empty text, as the last line shows. Ask key() first where an absent key must be told from an
    // empty one.
    EXPECT_FALSE(keys.key("zd.weight_option"));
    EXPECT_EQ(keys.value("zd.c_l").m_text, "0.05");
    EXPECT_TRUE(keys.value("sol.match_iode").toBool());
    EXPECT_EQ(keys.value("zd.weight_option").m_text, "");
}
