// What a new user reads stays true to the program: the README's options table is
// the usage text that `kerlon -h` prints, its solution-code and sentence tables are
// what the program writes, and data/kerlon.cfg.example holds every configuration
// key at the value the program takes without it, in a file the program reads
// without a complaint and that sets nothing as it is.
#include "app/kerlon_run/options.h"
#include "app/kerlon_run/solverconfig.h"

#include "engine/pppRTKSolver.h"
#include "gnss/frames.h"
#include "quorra/cfgreader.h"
#include "support/command.h"
#include "support/console.h"
#include "support/memorystream.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

using kerlon::test::Console;
using kerlon::test::MemoryStream;
using pnt::v2::PPPRTKSolver;
using kerlon::test::readFile;
using kerlon::test::runCommand;
using kerlon::test::TempDir;

namespace {

const std::string kProgram = std::string(KERLON_BINARY_DIR) + "/../../src/app/kerlon";
const std::string kReadme = std::string(KERLON_SOURCE_DIR) + "/README.md";
const std::string kExample = std::string(KERLON_SOURCE_DIR) + "/data/kerlon.cfg.example";
const std::string kTableStart = "<!-- options table: kerlon -h -->\n";
const std::string kTableEnd = "<!-- end of options table -->";

// The text without its leading and trailing blanks (blanks inside it stay: an
// antenna name holds several).
std::string trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Option letter -> its text in the usage text: the line "    -X  text" and the
// more deeply indented lines after it, each trimmed, joined by one blank.
std::map<char, std::string> usageOptions(const std::string& usage)
{
    std::map<char, std::string> options;
    static const std::regex head("^    -([A-Za-z])  (.*)$");
    std::istringstream lines(usage);
    char current = 0;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, head)) {
            current = m[1].str()[0];
            options[current] = trim(m[2].str());
        } else if (current && line.size() > 4 && line.compare(0, 5, "     ") == 0) {
            options[current] += " " + trim(line);
        } else {
            current = 0;
        }
    }
    return options;
}

// The README table made from the usage text: "| `-X` | text |" rows, '*' and '|'
// escaped for Markdown.
std::string tableOf(const std::map<char, std::string>& options, const std::string& order)
{
    std::string table = "| option | meaning and default |\n|---|---|\n";
    for (char letter : order) {
        std::string text;
        for (char c : options.at(letter)) {
            if (c == '*' || c == '|') text += '\\';
            text += c;
        }
        table += "| `-" + std::string(1, letter) + "` | " + text + " |\n";
    }
    return table;
}

// The letters in the order of the usage text.
std::string orderOf(const std::string& usage)
{
    std::string order;
    static const std::regex head("^    -([A-Za-z])  .*$");
    std::istringstream lines(usage);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, head)) order += m[1].str()[0];
    }
    return order;
}

} // namespace

TEST(ReadmeOptions, TableIsTheUsageText)
{
    const auto help = runCommand(kProgram + " -h 2>/dev/null");
    ASSERT_EQ(help.status, 0) << help.out;
    const auto options = usageOptions(help.out);
    ASSERT_GE(options.size(), 30u) << help.out;
    const std::string expected = tableOf(options, orderOf(help.out));

    const std::string readme = readFile(kReadme);
    const size_t start = readme.find(kTableStart);
    ASSERT_NE(start, std::string::npos) << "README.md lacks the line " << kTableStart;
    const size_t end = readme.find(kTableEnd, start);
    ASSERT_NE(end, std::string::npos) << "README.md lacks the line " << kTableEnd;
    const std::string table = readme.substr(start + kTableStart.size(), end - start - kTableStart.size());
    EXPECT_EQ(table, expected) << "README.md's options table between \"" << kTableStart
                               << "\" and its end should read:\n"
                               << expected;
}

namespace {

// Exit code of the options reader on these words, run in a child (a refused value
// ends the process with 1; 0 when every word is taken).
int optionsExitCode(std::vector<std::string> words)
{
    words.insert(words.begin(), "kerlon");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) ::_exit(99);
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        CFGReader reader;
        readRunOptions(static_cast<int>(words.size()), argv.data(), reader);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// The receiver device forms that kerlon -h and the README offer are taken: the usage
// text offers no file, and every "-d TEXT" of the README's section on running on a
// receiver is accepted, unless the README says "is refused" right after it.
TEST(ReadmeOptions, ReceiverDeviceFormsOfferedAreTaken)
{
    const auto help = runCommand(kProgram + " -h 2>/dev/null");
    ASSERT_EQ(help.status, 0) << help.out;
    const std::string d = usageOptions(help.out).at('d');
    EXPECT_EQ(d.find("file"), std::string::npos) << d;

    const std::string readme = readFile(kReadme);
    const size_t start = readme.find("## Running on a receiver");
    ASSERT_NE(start, std::string::npos);
    const std::string section = readme.substr(start, readme.find("\n## ", start + 1) - start);
    static const std::regex form("-d ([^ `)]+)(` is refused)?");
    int offered = 0, refused = 0;
    for (std::sregex_iterator m(section.begin(), section.end(), form), end; m != end; ++m) {
        const std::string text = (*m)[1].str();
        const bool saysRefused = (*m)[2].matched;
        EXPECT_EQ(optionsExitCode({ "-u", "-d", text }), saysRefused ? 1 : 0) << text;
        ++(saysRefused ? refused : offered);
    }
    EXPECT_GE(offered, 5);
    EXPECT_GE(refused, 2);
}

// The usage parser itself: continuation lines join their option, a line at the
// margin ends it, and the README form escapes Markdown's emphasis and cell marks.
TEST(ReadmeOptions, UsageTextToTable)
{
    const std::string usage = "usage: kerlon [-h] [options]\noptions:\n"
                              "    -h  show this message\n"
                              "    -s  solution mode (0: sync., 1*: async.)\n"
                              "    -i  interpolation\n"
                              "              0*   : automatic\n"
                              "              z    : grid  | list \n"
                              "A refused option ends the program.\n"
                              "    not an option\n";
    const auto options = usageOptions(usage);
    ASSERT_EQ(options.size(), 3u);
    EXPECT_EQ(options.at('i'), "interpolation 0*   : automatic z    : grid  | list");
    EXPECT_EQ(orderOf(usage), "hsi");
    EXPECT_EQ(tableOf(options, "hsi"),
        "| option | meaning and default |\n|---|---|\n"
        "| `-h` | show this message |\n"
        "| `-s` | solution mode (0: sync., 1\\*: async.) |\n"
        "| `-i` | interpolation 0\\*   : automatic z    : grid  \\| list |\n");
}

namespace {

// Lines of the example: keys set ("key = value"), keys commented out at their
// default ("# key = value") and keys commented out with an example value
// ("#example: key = value").
struct ExampleLines {
    std::multiset<std::string> set, defaults, examples;
    std::string uncommentedDefaults; // the file with the "# " before every default line removed
};

ExampleLines exampleLines()
{
    static const std::regex live("^([a-z][a-z0-9_.]*) *=.*$");
    static const std::regex dormant("^# ([a-z][a-z0-9_.]*) =.*$");
    static const std::regex example("^#example: ([a-z][a-z0-9_.]*) =.*$");
    ExampleLines e;
    std::istringstream lines(readFile(kExample));
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, live)) {
            e.set.insert(m[1]);
        } else if (std::regex_match(line, m, dormant)) {
            e.defaults.insert(m[1]);
            line = line.substr(2);
        } else if (std::regex_match(line, m, example)) {
            e.examples.insert(m[1]);
        }
        e.uncommentedDefaults += line + "\n";
    }
    return e;
}

RunOptions optionsFrom(const std::string& configFile, CFGReader& reader)
{
    std::string program = "kerlon";
    char* argv[] = { &program[0], nullptr };
    RunOptions o = parseCommandLine(1, argv);
    o.configFile = configFile;
    applyConfiguration(o, reader);
    finalChecks(o);
    return o;
}

auto runOptionFields(const RunOptions& o)
{
    return std::make_tuple(o.ntripMountpoint, o.ntripServer, o.ntripPort, o.ntripUser, o.ntripPassword,
        o.receiverPort, o.ublox, o.novatelAscii, o.rmodePort, o.outputPort, o.outputFormat, o.mbcPort, o.mqttBroker,
        o.mqttPort, o.mqttClientName, o.runtimeMinutes, o.ssrInterpolationMode, o.ssrGridList, o.ssrMode,
        o.solutionName, o.logPath, o.redirectConsole, o.outputLog, o.rawFiles, o.textLogs, o.matFiles,
        o.splitDayByDay);
}

auto solverFields(const pnt::v2::PPPRTKSolver& s)
{
    const auto& f = s.m_positionEstimator.m_options;
    return std::make_tuple(s.m_solutionMode, s.m_ssrInterpolationMode, s.m_matchIODE, s.m_dynamicPositioning,
        s.m_useKGD2002, s.m_syncAcceptableSSRDelay, s.m_asyncAcceptableSSROffset, s.m_gridList,
        s.m_sppSolver.m_tropoModel, s.m_sppSolver.m_cfgPath, s.m_zeroDifferencer.m_weightOption,
        s.m_zeroDifferencer.m_ionoConstraintSigma, std::vector<double>(f.tau, f.tau + 14),
        std::vector<double>(f.sigma, f.sigma + 14), f.mode, s.m_antexPath, s.m_antennaName,
        std::vector<double>(s.m_referencePosition, s.m_referencePosition + 3));
}

std::unique_ptr<pnt::v2::PPPRTKSolver> solverFrom(CFGReader& reader)
{
    auto solver = std::make_unique<pnt::v2::PPPRTKSolver>("TAVO");
    Console quiet;
    configurePPPRTK(*solver, reader, 37, 0.0);
    return solver;
}

} // namespace

TEST(ConfigurationExample, HoldsEveryKeyOnceAndSetsNone)
{
    const ExampleLines e = exampleLines();
    // Used as it is, the file sets nothing.
    EXPECT_TRUE(e.set.empty()) << *e.set.begin();
    std::multiset<std::string> all(e.defaults);
    all.insert(e.examples.begin(), e.examples.end());
    const std::vector<std::string>& valid = validConfigurationKeys();
    for (const std::string& key : valid)
        EXPECT_EQ(all.count(key), 1u) << key;
    for (const std::string& key : all)
        EXPECT_NE(std::find(valid.begin(), valid.end(), key), valid.end()) << "not a key: " << key;
    EXPECT_GE(e.defaults.size(), 40u);
}

// The program reads the example without a notice and takes nothing from it. With
// every default line uncommented, what it reads is what it takes without the
// keys: the run options of a file holding none of them and the solver of a file
// holding no solver key.
TEST(ConfigurationExample, IsReadWithoutComplaintAndHoldsTheDefaults)
{
    TempDir dir("cfg_example");
    Console console;
    CFGReader example;
    const RunOptions fromExample = optionsFrom(kExample, example);
    CFGReader uncommented;
    const RunOptions fromDefaults = optionsFrom(dir.write("defaults.cfg", exampleLines().uncommentedDefaults), uncommented);
    console.restore();
    EXPECT_EQ(console.out.str(), "");
    EXPECT_EQ(console.err.str(), "");
    EXPECT_EQ(example.size(), 0u);
    EXPECT_GE(uncommented.size(), 40u);

    CFGReader plain;
    const RunOptions fromNothing = optionsFrom(dir.write("plain.cfg", "# no keys\n"), plain);
    EXPECT_TRUE(runOptionFields(fromExample) == runOptionFields(fromNothing));
    EXPECT_TRUE(runOptionFields(fromDefaults) == runOptionFields(fromNothing));
    EXPECT_EQ(fromDefaults.ntripPort, 2101);
    EXPECT_EQ(fromDefaults.ssrMode, 'h');

    CFGReader minimal;
    ASSERT_TRUE(minimal.load(dir.write("minimal.cfg", "mqtt.broker = 127.0.0.1\n"), false, '=', '#'));
    const auto a = solverFrom(uncommented);
    const auto b = solverFrom(minimal);
    EXPECT_TRUE(solverFields(*a) == solverFields(*b));
    EXPECT_EQ(a->m_solutionMode, 0);
    EXPECT_EQ(a->m_sppSolver.m_tropoModel, 2);
}

// The example beside a command line that selects a u-blox receiver, the caster
// only, text logs and another output port: the run is the command line's, and
// nothing is reported as replaced.
TEST(ConfigurationExample, LeavesTheCommandLineAsItIs)
{
    std::vector<std::string> words = { "kerlon", "-f", kExample, "-u", "-d", "ttyACM3", "-S", "p", "-N",
        "127.0.0.1:28335", "-x", "-O", "udp:127.0.0.1:9000", "-s", "0" };
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    Console console;
    CFGReader reader;
    RunOptions o = parseCommandLine(static_cast<int>(words.size()), argv.data());
    applyConfiguration(o, reader);
    finalChecks(o);
    console.restore();
    EXPECT_EQ(console.out.str(), "");
    EXPECT_TRUE(o.ublox);
    EXPECT_EQ(o.receiverPort, "ttyACM3");
    EXPECT_EQ(o.ssrMode, 'p');
    EXPECT_EQ(o.ntripPort, 28335);
    EXPECT_TRUE(o.textLogs);
    EXPECT_EQ(o.outputPort, "udp:127.0.0.1:9000");
    EXPECT_EQ(reader.size(), 0u); // the solver too follows the command line
}

namespace {

std::vector<std::string> splitAt(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    if (!text.empty() && text.back() == separator) parts.push_back("");
    return parts;
}

// The body rows of the README table between "<!-- NAME -->" and the next
// "<!-- end of ... -->" line, each as its trimmed cells; empty when it is missing.
std::vector<std::vector<std::string>> readmeTable(const std::string& name)
{
    const std::string readme = readFile(kReadme);
    const std::string start = "<!-- " + name + " -->\n";
    const size_t from = readme.find(start);
    if (from == std::string::npos) return {};
    const size_t to = readme.find("<!-- end of ", from);
    std::istringstream lines(readme.substr(from + start.size(), to - from - start.size()));
    std::vector<std::vector<std::string>> rows;
    int row = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.size() < 2 || line.front() != '|' || ++row <= 2) continue; // header and rule
        std::vector<std::string> cells = splitAt(line.substr(1, line.size() - 2), '|');
        for (auto& c : cells)
            c = trim(c);
        rows.push_back(cells);
    }
    return rows;
}

// The fields after the address of a sentence "$ADDR,f1,...,fn*hh\r\n".
std::vector<std::string> sentenceFields(const std::string& sentence)
{
    const size_t star = sentence.rfind('*');
    if (sentence.empty() || sentence[0] != '$' || star == std::string::npos) return {};
    std::vector<std::string> fields = splitAt(sentence.substr(1, star - 1), ',');
    fields.erase(fields.begin());
    return fields;
}

// A solver whose last receiver epoch carries its own position, with every value
// the sentence writers read (precision: the single-point stage's horizontal
// precision), writing the sentences of flags to out.
std::unique_ptr<PPPRTKSolver> sentenceSolver(int code, unsigned flags, MemoryStream& out, double precision)
{
    auto s = std::make_unique<PPPRTKSolver>("TAVO");
    const double lla[3] = { 36.5, 127.25, 100.0 };
    lla2xyz(lla, s->m_position);
    s->m_lastGps.week = 2155;
    s->m_lastGps.tow = 100.0;
    s->m_lastGps.obs.count = 11;
    s->m_lastGps.posValid = true;
    lla2xyz(lla, s->m_lastGps.pos);
    s->m_epoch = 100;
    s->m_ssrEpoch = 95;
    s->m_solutionType = code;
    s->m_sppSolver.m_results.nsv = 9;
    s->m_sppSolver.m_sppHdop = precision;
    s->m_sppSolver.m_sppPdop = 2.3;
    s->m_sppSolver.m_sppTdop = 0.875;
    s->m_zeroDifferencer.m_nsv = 2;
    s->m_zeroDifferencer.m_results.nsv = 2;
    s->m_positionEstimator.m_results.ratio = 7.5;
    s->m_protectionLevel[0] = 0.4321;
    s->m_protectionLevel[1] = 0.9876;
    s->m_outputFlags = flags;
    s->m_outputStream = &out;
    return s;
}

// The sentences one output call wrote, by address ("$GPGGA", "$TARVO", "$SSRPOS").
std::map<std::string, std::string> sentencesOf(int code, unsigned flags, double precision = 1.2)
{
    MemoryStream out;
    Console quiet;
    sentenceSolver(code, flags, out, precision)->output();
    const std::vector<uint8_t> bytes = out.written();
    std::map<std::string, std::string> sentences;
    std::istringstream lines(std::string(bytes.begin(), bytes.end()));
    for (std::string line; std::getline(lines, line);)
        sentences[line.substr(0, line.find(','))] = line + "\n";
    return sentences;
}

// The field numbers of a sentence table's "#" column ("5, 6, 7" counts three),
// and the number of the one row whose text holds mark.
void tableNumbers(const std::vector<std::vector<std::string>>& rows, const std::string& mark,
    std::vector<int>& numbers, std::vector<int>& marked)
{
    for (const auto& row : rows) {
        ASSERT_GE(row.size(), 2u);
        for (const std::string& n : splitAt(row[0], ','))
            numbers.push_back(std::atoi(trim(n).c_str()));
        if (row[1].find(mark) != std::string::npos) marked.push_back(numbers.back());
    }
}

} // namespace

// Every code of the README's solution-code table: the program's display name, the
// GGA quality and the TARVO quality (or no TARVO sentence) the program writes.
TEST(ReadmeSolutionCodes, TableIsWhatTheProgramWrites)
{
    const auto rows = readmeTable("solution codes table");
    ASSERT_EQ(rows.size(), 6u) << "README.md lacks the solution codes table or a code";
    for (size_t k = 0; k < rows.size(); ++k) {
        const auto& row = rows[k];
        ASSERT_EQ(row.size(), 5u);
        const int code = std::atoi(row[0].c_str());
        SCOPED_TRACE(code);
        EXPECT_EQ(code, static_cast<int>(k));
        EXPECT_EQ(row[1], pnt::v2::solutionName(code));
        auto sentences = sentencesOf(code, PPPRTKSolver::OUTPUT_GGA | PPPRTKSolver::OUTPUT_TARVO);
        const std::vector<std::string> gga = sentenceFields(sentences["$GPGGA"]);
        ASSERT_GT(gga.size(), 6u) << sentences["$GPGGA"];
        EXPECT_EQ(gga[5], row[3]) << sentences["$GPGGA"];
        if (row[4] == "not written") {
            EXPECT_EQ(sentences.count("$TARVO"), 0u);
        } else {
            const std::vector<std::string> tarvo = sentenceFields(sentences["$TARVO"]);
            ASSERT_GT(tarvo.size(), 6u) << sentences["$TARVO"];
            EXPECT_EQ(tarvo[5], row[4]) << sentences["$TARVO"];
        }
    }
}

// The README's field tables of $TARVO and $SSRPOS against the sentences the program
// writes: as many fields, numbered in order, and the quality (TARVO) or solution
// code (SSRPOS) where the two sentences of a float and a fixed epoch differ.
TEST(ReadmeSentences, FieldTablesMatchTheSentences)
{
    struct Case {
        const char* address;
        unsigned flag;
        const char* mark;
        int codes[2]; // two epochs that differ in the marked field only
    };
    const Case cases[] = {
        { "$TARVO", PPPRTKSolver::OUTPUT_TARVO, "**GGA quality**", { 3, 4 } },
        { "$SSRPOS", PPPRTKSolver::OUTPUT_SSRPOS, "**solution code**", { 4, 5 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const auto rows = readmeTable(std::string("sentence table: ") + c.address);
        ASSERT_FALSE(rows.empty()) << "README.md lacks the sentence table of " << c.address;
        std::vector<int> numbers, marked;
        tableNumbers(rows, c.mark, numbers, marked);
        for (size_t k = 0; k < numbers.size(); ++k)
            EXPECT_EQ(numbers[k], static_cast<int>(k + 1)) << "the table's fields are numbered 1, 2, ... in order";
        ASSERT_EQ(marked.size(), 1u) << "one row holds " << c.mark;

        const std::string a = sentencesOf(c.codes[0], c.flag)[c.address];
        const std::string b = sentencesOf(c.codes[1], c.flag)[c.address];
        const std::vector<std::string> fa = sentenceFields(a), fb = sentenceFields(b);
        EXPECT_EQ(fa.size(), numbers.size()) << a;
        ASSERT_EQ(fa.size(), fb.size()) << a << b;
        std::vector<int> differing;
        for (size_t k = 0; k < fa.size(); ++k)
            if (fa[k] != fb[k]) differing.push_back(static_cast<int>(k + 1));
        ASSERT_EQ(differing.size(), 1u) << a << b;
        EXPECT_EQ(differing[0], marked[0]) << a << b;
    }
}

// Field 8 of GGA and $TARVO against the README: the rows marked "**horizontal
// precision**" (in metres) are the fields the writers fill from the single-point
// stage's horizontal precision (the square root of its weighted east and north
// variances), and the GGA rows marked "**HDOP**" those they do not fill from it.
TEST(ReadmeSentences, FieldEightIsThePrecisionOrTheHdop)
{
    const std::string precision = "**horizontal precision**", hdop = "**HDOP**";
    const auto gga = readmeTable("GGA field 8 table");
    ASSERT_FALSE(gga.empty()) << "README.md lacks the GGA field 8 table";
    std::set<int> codes;
    for (const auto& row : gga) {
        ASSERT_EQ(row.size(), 3u);
        const bool fromPrecision = row[1].find(precision) != std::string::npos;
        EXPECT_NE(fromPrecision, row[1].find(hdop) != std::string::npos) << "one mark per row: " << row[1];
        if (fromPrecision) {
            EXPECT_EQ(row[2], "m, one decimal");
        }
        for (const std::string& n : splitAt(row[0], ',')) {
            const int code = std::atoi(trim(n).c_str());
            SCOPED_TRACE(code);
            EXPECT_TRUE(codes.insert(code).second) << "a code in two rows";
            const auto a = sentenceFields(sentencesOf(code, PPPRTKSolver::OUTPUT_GGA, 0.5)["$GPGGA"]);
            const auto b = sentenceFields(sentencesOf(code, PPPRTKSolver::OUTPUT_GGA, 0.7)["$GPGGA"]);
            ASSERT_GT(a.size(), 7u);
            ASSERT_EQ(b.size(), a.size());
            if (fromPrecision) {
                EXPECT_EQ(a[7], "0.5");
                EXPECT_EQ(b[7], "0.7");
            } else {
                EXPECT_EQ(a[7], b[7]);
            }
        }
    }
    EXPECT_EQ(codes, (std::set<int> { 0, 1, 2, 3, 4, 5 }));

    std::vector<int> numbers, marked;
    const auto tarvo = readmeTable("sentence table: $TARVO");
    tableNumbers(tarvo, precision, numbers, marked);
    ASSERT_EQ(marked.size(), 1u) << "one $TARVO row holds " << precision;
    for (const auto& row : tarvo) {
        if (row[1].find(precision) != std::string::npos) {
            EXPECT_EQ(row.back(), "m, one decimal");
        }
    }
    const std::string a = sentencesOf(4, PPPRTKSolver::OUTPUT_TARVO, 0.5)["$TARVO"];
    const std::string b = sentencesOf(4, PPPRTKSolver::OUTPUT_TARVO, 0.7)["$TARVO"];
    const std::vector<std::string> fa = sentenceFields(a), fb = sentenceFields(b);
    ASSERT_EQ(fa.size(), fb.size()) << a << b;
    std::vector<int> differing;
    for (size_t k = 0; k < fa.size(); ++k)
        if (fa[k] != fb[k]) differing.push_back(static_cast<int>(k + 1));
    ASSERT_EQ(differing, std::vector<int> { marked[0] }) << a << b;
    EXPECT_EQ(fa[marked[0] - 1], "0.5");
    EXPECT_EQ(fb[marked[0] - 1], "0.7");
}
