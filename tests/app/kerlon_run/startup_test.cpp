// The kerlon program run as a process: start-up with its retries and exit codes,
// the banner, the end by SIGINT and SIGTERM with the shutdown lines and the
// MAT-files, the MBC-only mode, the console log of -l, and a log disk that fills up. The receiver is a
// pseudo-terminal, the MBC device a loopback listener; no broker answers.
#include "demoreplay.h"
#include "kerlon_process.h"
#include "../mqttclient/broker.h"
#include "support/command.h"
#include "support/envvar.h"
#include "support/fakecaster.h"
#include "support/loopbacklistener.h"
#include "support/pty.h"
#include "support/smalldisk.h"
#include "support/tempdir.h"
#include "support/udpports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cmath>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kerlon::test::ClosedPort;
using kerlon::test::occurrences;
using kerlon::test::runCommand;
using kerlon::test::LoopbackListener;
using kerlon::test::Pty;
using kerlon::test::TempDir;
using kerlon::test::freeUdpPort;
using kerlon::test::udpPortInUse;
using kerlon::test::readFile;
using kerlon::test::Process;
using kerlon::test::filesLike;
using kerlon::test::inOrder;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kRule(56, '-');
const std::string kBrokerAway = "kerlon::main: MQTT broker not reachable, telemetry starts when it is\n";

// Arguments common to every run: no broker (a refusing port), no caster, no
// R-Mode port, the output port a UDP target, logs in the folder.
std::vector<std::string> baseArgs(const std::string& logs, uint16_t closedPort, uint16_t udpPort)
{
    const std::string closed = std::to_string(closedPort);
    return { "-b", "127.0.0.1", "-p", closed, "-N", "127.0.0.1:" + closed, "-j", "ttyKERLONABSENT", "-O",
        "udp:127.0.0.1:" + std::to_string(udpPort), "-k", logs };
}

} // namespace

// The README's exit-code table against the program: one run of the cases each row
// names gives the row's code, and the table holds no other code.
TEST(KerlonStartup, ExitCodesAreTheReadmeTable)
{
    const std::string readme = readFile(KERLON_SOURCE_DIR "/README.md");
    const std::string start = "<!-- exit codes table -->\n";
    const size_t from = readme.find(start);
    ASSERT_NE(from, std::string::npos) << "README.md lacks the line " << start;
    std::istringstream table(readme.substr(from + start.size(), readme.find("<!-- end of", from) - from - start.size()));
    std::vector<int> codes;
    for (std::string line; std::getline(table, line);)
        if (line.rfind("| ", 0) == 0 && std::isdigit(static_cast<unsigned char>(line[2])))
            codes.push_back(std::atoi(line.c_str() + 2));
    EXPECT_EQ(codes, (std::vector<int> { 0, 1, 255 }));

    TempDir dir("kerlon_exitcodes");
    ClosedPort closed;
    ASSERT_TRUE(closed.good());
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* printed; // on standard output or error
    };
    std::vector<std::string> noReceiver = baseArgs(dir.path(), closed.port(), closed.port());
    noReceiver.insert(noReceiver.end(), { "-u", "-d", "ttyKERLONABSENT", "-S", "p" });
    std::vector<std::string> wrongKind = baseArgs(dir.path(), closed.port(), closed.port());
    wrongKind.insert(wrongKind.end(), { "-u", "-d", "tcp:127.0.0.1:3001", "-S", "p" });
    const Case cases[] = {
        { { "-h" }, 0, "usage: " },
        { { "-p", "70x" }, 1, "kerlon: option -p: not a port number (1 to 65535); see kerlon -h" },
        { { "-f", dir.path() + "/absent.cfg" }, 1, "kerlon: option -f: cannot read" },
        { noReceiver, 255, "could not be opened" },
        { wrongKind, 255, "port number in 3001-3007 for Novatel but the U-blox set" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " ... " + c.args.back());
        EXPECT_NE(std::find(codes.begin(), codes.end(), c.code), codes.end());
        Process p(c.args, dir.path());
        ASSERT_EQ(p.wait(120), c.code) << p.out() << p.err();
        EXPECT_NE((p.out() + p.err()).find(c.printed), std::string::npos) << p.out() << p.err();
    }
}

// Without a receiver: three retry lines about a second apart, then exit code -1
// (status 255), after the MQTT notice; no banner.
TEST(KerlonStartup, NoReceiverEndsWithStatus255)
{
    TempDir dir("kerlon_startup");
    ClosedPort closed;
    ASSERT_TRUE(closed.good());
    std::vector<std::string> args = baseArgs(dir.path(), closed.port(), closed.port());
    args.insert(args.end(), { "-u", "-d", "ttyKERLONABSENT", "-S", "p" });
    Process p(args, dir.path());
    ASSERT_EQ(p.wait(60), 255) << p.out() << p.err();
    EXPECT_TRUE(inOrder(p.out(),
        { ">>> Retry GPS device connection... 1\n", ">>> Retry GPS device connection... 2\n",
            ">>> Retry GPS device connection... 3\n" }));
    EXPECT_EQ(p.out().find(kRule), std::string::npos);
    EXPECT_NE(p.err().find(kBrokerAway), std::string::npos) << p.err();
    EXPECT_GE(p.seconds(), 3.0);
    // Each attempt gives the system's reason; the last line says the program gave up.
    const std::string err = p.err();
    EXPECT_NE(err.find("CreateFile error: /dev/ttyKERLONABSENT: No such file or directory\n"), std::string::npos)
        << err;
    const std::string last = "kerlon::main: GPS device ttyKERLONABSENT could not be opened; terminate program\n";
    ASSERT_GE(err.size(), last.size());
    EXPECT_EQ(err.substr(err.size() - last.size()), last) << err;
}

// A run ended by SIGINT, SIGTERM or SIGHUP: the banner byte for byte, "  stopping...",
// the loop's end, the shutdown lines in order, the MAT-files; mode 'm' reads the
// MBC device, marks NTRIP inactive and still prints its stop line; -l puts every
// line into the console log.
TEST(KerlonStartup, SignalEndsTheRunInOrder)
{
    struct Case {
        const char* name;
        int signal;
        std::vector<std::string> extra; // besides the receiver
        bool mbc; // a listener stands for the MBC device
        bool consoleLog;
        bool syncGrid12KGD; // -s 0 -i C -K, or the same from a configuration file
        const char* cfg = nullptr; // -f file text
    };
    const Case cases[] = {
        { "SIGINT, NTRIP only, sync, grid 12, KGD2002", SIGINT, { "-S", "p", "-s", "0", "-i", "C", "-K" }, false,
            false, true },
        { "SIGTERM, NTRIP only", SIGTERM, { "-S", "p" }, false, false, false },
        { "SIGINT, MBC only", SIGINT, { "-S", "m" }, true, false, false },
        { "SIGTERM, console log", SIGTERM, { "-S", "p", "-l" }, false, true, false },
        { "SIGHUP, NTRIP only", SIGHUP, { "-S", "p" }, false, false, false },
        // The banner shows the modes in force, which a -f file sets over -s, -i and -K.
        { "SIGTERM, sync, grid 12, KGD2002 from the file over -s 1", SIGTERM, { "-S", "p", "-s", "1" }, false, false,
            true, "sol.solution_mode = 0\nsol.ssr_interpolation_mode = c\nsol.use_kgd2002 = yes\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("kerlon_startup");
        const std::string logs = dir.path() + "/logs";
        ClosedPort closed;
        LoopbackListener output(LoopbackListener::Kind::Udp, 0);
        LoopbackListener mbc(LoopbackListener::Kind::Tcp, 0);
        Pty receiver;
        ASSERT_TRUE(closed.good() && output.good() && mbc.good());
        ASSERT_FALSE(receiver.name.empty());
        kerlon::test::makeRaw(receiver.slave);

        std::vector<std::string> args = baseArgs(logs, closed.port(), output.port());
        args.insert(args.end(), { "-u", "-d", receiver.name, "-x", "-z" });
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        if (c.cfg) {
            const std::string cfgFile = dir.path() + "/kerlon.cfg";
            std::ofstream(cfgFile) << c.cfg;
            args.insert(args.end(), { "-f", cfgFile });
        }
        const std::string mbcText = "tcp:127.0.0.1:" + std::to_string(mbc.port());
        if (c.mbc) args.insert(args.end(), { "-M", mbcText });
        Process p(args, dir.path());

        std::string console;
        if (c.consoleLog) {
            const auto end = Clock::now() + std::chrono::seconds(60);
            while (Clock::now() < end) {
                const auto logsNow = std::filesystem::exists(logs) ? filesLike(logs, "log_", ".txt")
                                                                   : std::vector<std::string> {};
                if (!logsNow.empty() && readFile(logsNow[0]).find("Coorndiate System") != std::string::npos) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        } else {
            ASSERT_TRUE(p.waitForOutput("Coorndiate System", 60)) << p.out() << p.err();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        p.signal(c.signal);
        ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();

        if (c.consoleLog) {
            const auto logFiles = filesLike(logs, "log_", ".txt");
            ASSERT_EQ(logFiles.size(), 1u);
            console = readFile(logFiles[0]);
            // Nothing of the run reached the terminal.
            EXPECT_EQ(p.out().find("kerlon::main:"), std::string::npos) << p.out();
            EXPECT_EQ(p.out().find(kRule), std::string::npos) << p.out();
            EXPECT_EQ(p.err().find("MQTT broker not reachable"), std::string::npos) << p.err();
            // Standard error of the program and of the MQTT library reach the log too.
            EXPECT_NE(console.find(kBrokerAway), std::string::npos) << console;
        } else {
            console = p.out();
        }

        std::vector<std::string> shutdown = { "  stopping...\n", "[INFO] break loop\n",
            "kerlon::main: receiver stopped\n", "kerlon::main: ntrip stopped\n" };
        if (c.mbc) shutdown.push_back("kerlon::main: mbc stopped\n");
        shutdown.push_back("# of points = 0\n");
        EXPECT_TRUE(inOrder(console, shutdown));
        EXPECT_EQ(console.find("kerlon::main: rmode stopped"), std::string::npos);
        if (!c.mbc) {
            EXPECT_EQ(console.find("kerlon::main: mbc stopped"), std::string::npos);
        }

        // Banner.
        const std::string receiverLine = "GPS Receiver     : UBlox, " + receiver.name + ":115200:8:n:1:off, BIN\n";
        std::string banner = kRule + "\n" + receiverLine;
        if (c.mbc) {
            banner += "NTRIP Server     : 127.0.0.1:" + std::to_string(closed.port()) + "::TARVO-RTCM32 (inactive)\n"
                + "Solution Mode    : async\n"
                      "SSR Interp Mode  : automatic(4)\n"
                      "R-Mode Device    : not connected to ttyKERLONABSENT\n"
                      "MBC Device       : connected to "
                + mbcText
                + "\n"
                  "SSR Mode         : MBC only\n"
                  "Coorndiate System: ITRF2014\n";
        } else {
            const bool sync = c.syncGrid12KGD;
            banner += "NTRIP Server     : 127.0.0.1:" + std::to_string(closed.port()) + "::TARVO-RTCM32 (active)\n"
                + "Solution Mode    : " + (sync ? "sync" : "async") + "\n"
                + "SSR Interp Mode  : " + (sync ? "single grid ==>  grid id: 12" : "automatic(4)") + "\n"
                + "R-Mode Device    : not connected to ttyKERLONABSENT\n"
                  "MBC Device       : not connected to ttymxc2\n"
                  "SSR Mode         : TARVO only\n"
                  "Coorndiate System: "
                + (sync ? "KGD2002" : "ITRF2014") + "\n";
        }
        banner += kRule + "\n";
        EXPECT_NE(console.find(banner), std::string::npos) << "expected\n" << banner << "in\n" << console;

        // MAT-files after every thread stopped: no solution, so no position or
        // correction file; header-only observation and ephemeris files.
        EXPECT_EQ(filesLike(logs, "gpsData_", ".mat").size(), 1u);
        EXPECT_EQ(filesLike(logs, "ephem_", ".mat").size(), 1u);
        EXPECT_TRUE(filesLike(logs, "pos_", ".mat").empty());
        EXPECT_EQ(filesLike(logs, "pos_", ".txt").size(), 1u);
    }
}

namespace {

std::string base64Decode(const std::string& text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        const auto v = alphabet.find(c);
        if (v == std::string::npos) break; // '=' padding or the line end
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

// The credential of the request's Basic authorization, decoded; empty without one.
std::string basicCredential(const std::string& request)
{
    const std::string mark = "Authorization: Basic ";
    const auto at = request.find(mark);
    if (at == std::string::npos) return "";
    const auto end = request.find("\r\n", at);
    return base64Decode(request.substr(at + mark.size(), end - at - mark.size()));
}

} // namespace

// The NTRIP credential from the configuration file or -A, as the caster receives
// it, and what the program prints meanwhile: never the password nor any piece of it.
TEST(KerlonStartup, CredentialsReachTheCasterAndAreNeverPrinted)
{
    kerlon::test::EnvVar envUser("KERLON_NTRIP_USER", nullptr);
    kerlon::test::EnvVar envPassword("KERLON_NTRIP_PASSWORD", nullptr);
    // Pieces of the secrets below; none may be printed.
    const std::vector<std::string> pieces = { "Zq7x", "Pw9k", "0rdQ" };
    struct Case {
        const char* name;
        std::string cfg; // configuration file, when not empty
        std::vector<std::string> args;
        std::string atCaster; // user:password in the request
        std::string printed; // a line that must be printed, when not empty
    };
    const Case cases[] = {
        { "colon typo: the line is skipped and named by number", "ntrip.username = bob\nntrip.password:Zq7xPw9k\n",
            {}, "bob:anon", "CFGReader::load:: line 2 : error wrong format ==> skipped\n" },
        { "the password alone on the next line", "ntrip.username = bob\nntrip.password =\n  Zq7xPw9k0rdQ\n", {},
            "bob:anon", "CFGReader::load:: line 3 : error wrong format ==> skipped\n" },
        { "quoted with # and ;", "ntrip.username = bob\nntrip.password = \"Zq7x#Pw9k;0rdQ\"\n", {},
            "bob:Zq7x#Pw9k;0rdQ", "" },
        { "single-quoted, comment after", "ntrip.username = bob\nntrip.password = 'Zq7x#Pw9k;0rdQ' # site\n", {},
            "bob:Zq7x#Pw9k;0rdQ", "" },
        { "unquoted with #: cut, named by key", "ntrip.username = bob\nntrip.password = Zq7x#Pw9k\n", {},
            "bob:Zq7x",
            "CFGReader::load:: line 2 'ntrip.password' : value cut at the comment character (quote the value to "
            "keep it)\n" },
        { "unquoted with ;: removed, named by key", "ntrip.username = bob\nntrip.password = Zq7x;Pw9k\n", {},
            "bob:Zq7xPw9k",
            "CFGReader::load:: line 2 'ntrip.password' : ';' removed from the value (quote the value to keep "
            "it)\n" },
        { "-A with ':' in the password", "", { "-A", "bob:Zq7x:Pw9k" }, "bob:Zq7x:Pw9k", "" },
        { "-A with # and ;", "", { "-A", "bob:Zq7x#Pw9k;0rdQ" }, "bob:Zq7x#Pw9k;0rdQ", "" },
        { "key beats -A", "ntrip.password = \"Zq7x:0rdQ\"\n", { "-A", "bob:Pw9k" }, "bob:Zq7x:0rdQ", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kerlon::test::FakeCaster caster({ kerlon::test::CasterReply { { "ICY 200 OK\r\n\r\n" }, 20, false } });
        TempDir dir("kerlon_secret");
        ClosedPort closed;
        LoopbackListener output(LoopbackListener::Kind::Udp, 0);
        Pty receiver;
        ASSERT_TRUE(caster.good() && closed.good() && output.good());
        ASSERT_FALSE(receiver.name.empty());
        kerlon::test::makeRaw(receiver.slave);

        std::vector<std::string> args = baseArgs(dir.path() + "/logs", closed.port(), output.port());
        args.insert(args.end(),
            { "-u", "-d", receiver.name, "-S", "p", "-m", "MNT", "-N", "127.0.0.1:" + std::to_string(caster.port()) });
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (!c.cfg.empty()) args.insert(args.end(), { "-f", dir.write("site.cfg", c.cfg) });
        Process p(args, dir.path());

        std::string request;
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < end && request.find("\r\n\r\n") == std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            request = caster.received(0);
        }
        ASSERT_NE(request.find("\r\n\r\n"), std::string::npos) << p.out() << p.err();
        p.signal(SIGTERM);
        ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();

        EXPECT_EQ(basicCredential(request), c.atCaster);
        const std::string printed = p.out() + p.err();
        if (!c.printed.empty()) {
            EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        }
        for (const std::string& piece : pieces)
            EXPECT_EQ(printed.find(piece), std::string::npos) << piece << " in\n" << printed;
        // Nor the credential as it travels.
        const auto basic = request.find("Basic ");
        ASSERT_NE(basic, std::string::npos) << request;
        EXPECT_EQ(printed.find(request.substr(basic + 6, 8)), std::string::npos) << printed;
    }
}

namespace {

// A name of this machine without a dot (its host name up to the first dot) that
// resolves to 127.0.0.1, where the fake caster listens; empty when there is none.
std::string dotlessLoopbackName()
{
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    std::string name = buf;
    name = name.substr(0, name.find('.'));
    if (name.empty() || name == "localhost") return "";
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return "";
    bool loopback = false;
    for (const addrinfo* a = list; a; a = a->ai_next)
        loopback = loopback
            || reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    ::freeaddrinfo(list);
    return loopback ? name : "";
}

// The devices of a run: a refusing port (no broker, no caster), a UDP output
// target nobody reads, and a u-blox receiver on a raw pseudo-terminal.
struct RunDevices {
    ClosedPort closed;
    LoopbackListener output { LoopbackListener::Kind::Udp, 0 };
    Pty receiver;

    RunDevices()
    {
        if (!receiver.name.empty()) kerlon::test::makeRaw(receiver.slave);
    }
    bool good() const { return closed.good() && output.good() && !receiver.name.empty(); }
    // baseArgs, the receiver at device (its terminal when empty), corrections from
    // the caster only.
    std::vector<std::string> args(const std::string& logs, const std::string& device = std::string()) const
    {
        std::vector<std::string> a = baseArgs(logs, closed.port(), output.port());
        a.insert(a.end(), { "-u", "-d", device.empty() ? receiver.name : device, "-S", "p" });
        return a;
    }
};

} // namespace

// Device texts are read by their first field: a caster named by a host name
// without a dot is reached, and a receiver port whose path holds "tcp" is opened
// as the serial port it is.
TEST(KerlonStartup, HostNamesAndPathsInDeviceTexts)
{
    const std::string host = dotlessLoopbackName();
    if (host.empty()) GTEST_SKIP() << "this machine's name does not resolve to 127.0.0.1";
    kerlon::test::FakeCaster caster({ kerlon::test::CasterReply { { "ICY 200 OK\r\n\r\n" }, 20, false } });
    TempDir dir("kerlon_hostnames");
    RunDevices devices;
    ASSERT_TRUE(caster.good() && devices.good());
    const std::string gps = dir.path() + "/sinktcp/gps";
    std::filesystem::create_directories(dir.path() + "/sinktcp");
    ASSERT_EQ(::symlink(devices.receiver.name.c_str(), gps.c_str()), 0);

    std::vector<std::string> args = devices.args(dir.path() + "/logs", gps);
    args.insert(args.end(), { "-m", "MNT", "-N", host + ":" + std::to_string(caster.port()) });
    Process p(args, dir.path());
    std::string request;
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end && request.find("\r\n\r\n") == std::string::npos) {
        if (p.wait(0.05) != -1) break; // ended
        request = caster.received(0);
    }
    EXPECT_EQ(request.rfind("GET /MNT ", 0), 0u) << request << p.out() << p.err();
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();
    EXPECT_NE(p.out().find("GPS Receiver     : UBlox, " + gps + ":115200:8:n:1:off, BIN\n"), std::string::npos)
        << p.out();
    EXPECT_NE(p.out().find("NTRIP Server     : " + host + ":" + std::to_string(caster.port()) + "::MNT (active)\n"),
        std::string::npos)
        << p.out();
}

// Reference files: one named by the user that cannot be read ends the run at
// start, one line for each with the system's reason, before a broker or device is
// tried; a folder (spp.cfgpath) that holds neither the default nor the bundled
// files is named by the readers' lines, and the run goes on.
TEST(KerlonStartup, ReferenceFilesThatCannotBeReadAreSaid)
{
    TempDir dir("kerlon_reference");
    RunDevices devices;
    ASSERT_TRUE(devices.good());
    struct Refusal {
        std::vector<std::string> args;
        std::string cfg;
        std::string err;
    };
    const Refusal refusals[] = {
        { { "-y", "none.atx", "-c", "none.dcb" }, "",
            "kerlon: option -y: cannot read none.atx (No such file or directory); see kerlon -h\n"
            "kerlon: option -c: cannot read none.dcb (No such file or directory); see kerlon -h\n" },
        { {}, "sol.atxfile = " + dir.path() + "\nsol.dcbfile = none.dcb\n",
            "kerlon: configuration key sol.atxfile: cannot read " + dir.path()
                + " (Is a directory); see kerlon -h\n"
                  "kerlon: configuration key sol.dcbfile: cannot read none.dcb (No such file or directory); see "
                  "kerlon -h\n" },
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.err);
        std::vector<std::string> args = devices.args(dir.path() + "/logs", "ttyKERLONABSENT");
        args.insert(args.end(), r.args.begin(), r.args.end());
        if (!r.cfg.empty()) args.insert(args.end(), { "-f", dir.write("refused.cfg", r.cfg) });
        Process p(args, dir.path());
        ASSERT_EQ(p.wait(60), 1) << p.out() << p.err();
        EXPECT_EQ(p.err(), r.err);
        EXPECT_EQ(p.out(), "");
    }

    const std::string empty = dir.path() + "/cfgs/";
    std::filesystem::create_directories(empty);
    std::vector<std::string> args = devices.args(dir.path() + "/logs");
    args.insert(args.end(), { "-f", dir.write("site.cfg", "spp.cfgpath = " + empty + "\nspp.tropopt = unb3m\n") });
    Process p(args, dir.path());
    ASSERT_TRUE(p.waitForOutput(kRule, 60)) << p.out() << p.err();
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();
    EXPECT_TRUE(inOrder(p.out(),
        { "RINEX DCB file not found : " + empty + "P1C1_RINEX.DCB\n", "ANTEX file not found : " + empty + "igs14.atx\n",
            kRule }));
    EXPECT_EQ(p.out().find("file loaded"), std::string::npos) << p.out();
}

// A console log (-l) or output log (-o) that cannot be opened is named with the
// system's reason, as every other file of the log folder; the run goes on with
// the console on the terminal.
TEST(KerlonStartup, LogsThatCannotBeOpenedAreNamedWithTheReason)
{
    TempDir dir("kerlon_logreason");
    RunDevices devices;
    ASSERT_TRUE(devices.good());
    // The log folder lies below a plain file: no file can be made in it, not even by root.
    const std::string logs = dir.write("plain", "a file") + "/logs";
    std::vector<std::string> args = devices.args(logs);
    args.insert(args.end(), { "-l", "-o" });
    Process p(args, dir.path());
    ASSERT_TRUE(p.waitForOutput(kRule, 60)) << p.out() << p.err();
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();
    // Each line names the file and ends with the reason.
    const auto lineOf = [](const std::string& text, const std::string& start) {
        const size_t at = text.find(start);
        return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
    };
    const std::string console = lineOf(p.err(), "kerlon::main: console log " + logs + "/log_");
    const std::string outputLog = lineOf(p.err(), "kerlon::main: Output log " + logs + "/output_");
    const std::string reason = ".txt open failed: Not a directory";
    ASSERT_GE(console.size(), reason.size()) << p.err();
    ASSERT_GE(outputLog.size(), reason.size()) << p.err();
    EXPECT_EQ(console.substr(console.size() - reason.size()), reason) << p.err();
    EXPECT_EQ(outputLog.substr(outputLog.size() - reason.size()), reason) << p.err();
}

// The program on a log disk that fills up (a small tmpfs; skipped where none
// can be mounted), with raw captures, text logs, the output log and MAT-files
// on: the demo's receiver stream fills the disk; every file that could not be
// written is named once with the reason, and after SIGTERM no MAT-file is left
// that SciPy cannot read (one that did not fit is absent, its failure named).
TEST(KerlonStartup, FullLogDiskIsReportedFileByFile)
{
    TempDir dir("kerlon_fulldisk");
    const std::string logs = dir.path() + "/logs";
    kerlon::test::SmallDisk disk(logs, "96k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << disk.error();
    ClosedPort closed;
    LoopbackListener output(LoopbackListener::Kind::Udp, 0);
    Pty receiver;
    ASSERT_TRUE(closed.good() && output.good());
    ASSERT_FALSE(receiver.name.empty());
    kerlon::test::makeRaw(receiver.slave);
    std::vector<std::string> args = baseArgs(logs, closed.port(), output.port());
    args.insert(args.end(), { "-u", "-d", receiver.name, "-S", "p", "-x", "-z", "-r", "-o" });
    Process p(args, dir.path());
    ASSERT_TRUE(p.waitForOutput("Coorndiate System", 60)) << p.out() << p.err();

    const std::string stream = readFile(std::string(KERLON_SOURCE_DIR) + "/data/demo/ublox.ubx");
    ASSERT_GT(stream.size(), 300000u); // more than the disk holds
    const size_t piece = 2048;
    for (size_t at = 0; at < stream.size(); at += piece) {
        receiver.send(stream.substr(at, piece));
        receiver.receive(1 << 20, 10);
    }
    const auto raw = filesLike(logs, "gps_", ".gps");
    ASSERT_EQ(raw.size(), 1u);
    const std::string rawReport = "FileStream: writing " + raw[0] + " failed: No space left on device\n";
    EXPECT_TRUE(p.waitForError(rawReport, 60)) << p.err();
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(60), 0) << p.out() << p.err();

    // One line per file, naming a file of the log folder.
    const std::string err = p.err();
    EXPECT_EQ(occurrences(err, rawReport), 1u) << err;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(" failed: ");
        if (at == std::string::npos) continue;
        const size_t path = line.find(logs + "/");
        ASSERT_NE(path, std::string::npos) << line;
        EXPECT_EQ(occurrences(err, line.substr(path, at - path) + " failed: "), 1u) << err;
    }
    // Every MAT-file is whole or absent with its failure named; none half-written.
    const std::string stamp = raw[0].substr(logs.size() + 5, raw[0].size() - logs.size() - 5 - 4);
    for (const char* prefix : { "gpsData_", "ephem_", "pos_", "ssrData_" }) {
        const std::string mat = logs + "/" + prefix + stamp + ".mat";
        if (std::filesystem::exists(mat)) {
            EXPECT_EQ(runCommand("/usr/bin/python3 -c 'import scipy.io, sys; scipy.io.loadmat(sys.argv[1])' " + mat
                          + " 2>&1")
                          .status,
                0)
                << mat << " is not a MAT-file SciPy reads";
        } else if (std::string(prefix) == "gpsData_" || std::string(prefix) == "ephem_") {
            // Written at every end of a run: absent only after a failed write.
            EXPECT_EQ(occurrences(err, "MATFile: writing " + mat + " failed: No space left on device\n"), 1u)
                << mat << " is missing without its line in\n" << err;
        }
    }
    for (const auto& e : std::filesystem::directory_iterator(logs))
        EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path() << " left behind";
    // The output log holds whole sentences only, like the text logs whole lines.
    const auto outputs = filesLike(logs, "output_", ".txt");
    ASSERT_EQ(outputs.size(), 1u);
    const std::string sentences = readFile(outputs[0]);
    EXPECT_TRUE(sentences.empty() || sentences.back() == '\n') << sentences.substr(sentences.size() - 100);
    std::istringstream lines2(sentences);
    for (std::string line; std::getline(lines2, line);)
        EXPECT_TRUE(line.rfind("$", 0) == 0 && line.size() > 2 && line[line.size() - 4] == '*') << line;
}

// `cmake --install` lays out a program folder that runs as it is: bin/kerlon
// with the bundled reference files in bin/cfgs/. The installed program, fed the
// demo's u-blox stream through a pseudo-terminal, loads the bundled ANTEX and
// DCB files and the EGM96 geoid in place of the default names (one line each),
// prints no geoid error, and its GGA sentences carry the geoid separation of
// GeographicLib's GeoidEval (EGM96, the same grid file) to 1 cm.
TEST(KerlonInstall, ProgramFolderRunsAsItIs)
{
    TempDir dir("kerlon_install");
    const std::string prefix = dir.path() + "/prefix";
    const auto install
        = runCommand("cmake --install " + std::string(KERLON_BINARY_DIR) + "/../.. --prefix " + prefix + " 2>&1");
    ASSERT_EQ(install.status, 0) << install.out;
    const std::string bin = prefix + "/bin";
    for (const char* f : { "kerlon", "cfgs/gpt3_5.grd", "cfgs/igs05.atx", "cfgs/P1C12011.DCB",
             "cfgs/geoids/egm96-15.pgm" })
        EXPECT_TRUE(std::filesystem::exists(bin + "/" + f)) << f << "\n" << install.out;

    const std::string logs = dir.path() + "/logs";
    std::filesystem::create_directories(logs);
    ClosedPort closed;
    LoopbackListener output(LoopbackListener::Kind::Udp, 0);
    Pty receiver;
    ASSERT_TRUE(closed.good() && output.good());
    ASSERT_FALSE(receiver.name.empty());
    kerlon::test::makeRaw(receiver.slave);
    std::vector<std::string> args = baseArgs(logs, closed.port(), output.port());
    args.insert(args.end(), { "-u", "-d", receiver.name, "-S", "p", "-o", "-R", "TRM29659.00     NONE" });
    Process p(args, dir.path(), bin + "/kerlon");
    ASSERT_TRUE(p.waitForOutput("Coorndiate System", 60)) << p.out() << p.err();

    // The first minutes of the demo's receiver stream, in pieces; what the
    // program sends to the receiver is read and dropped.
    const std::string stream = readFile(std::string(KERLON_SOURCE_DIR) + "/data/demo/ublox.ubx");
    ASSERT_GT(stream.size(), 100000u);
    const size_t piece = 2048;
    for (size_t at = 0; at < stream.size() / 4; at += piece) {
        receiver.send(stream.substr(at, piece));
        receiver.receive(1 << 20, 10);
    }
    std::string gga;
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end) {
        const auto files = filesLike(logs, "output_", ".txt");
        gga = files.empty() ? "" : readFile(files[0]);
        if (std::count(gga.begin(), gga.end(), '\n') >= 20) break;
        receiver.receive(1 << 20, 100);
    }
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();

    const std::string out = p.out(), err = p.err();
    EXPECT_TRUE(inOrder(out,
        { "DCB: " + bin + "/cfgs/P1C1_RINEX.DCB not found, using the bundled " + bin + "/cfgs/P1C12011.DCB\n",
            "DCB file loaded\n",
            "ANTEX: " + bin + "/cfgs/igs14.atx not found, using the bundled " + bin + "/cfgs/igs05.atx\n",
            "ANTEX file loaded\n",
            "Geoid: " + bin + "/cfgs/geoids/egm2008-5.pgm not found, using the bundled " + bin
                + "/cfgs/geoids/egm96-15.pgm\n" }));
    EXPECT_EQ((out + err).find("Geoid::"), std::string::npos) << out << err;

    // GGA: latitude ddmm.mmmm (field 2, hemisphere 3), longitude dddmm.mmmm
    // (4, 5), geoid separation (11) in metres.
    std::istringstream lines(gga);
    std::vector<double> lat, lon, separation;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("GGA,") == std::string::npos) continue;
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, ',');)
            f.push_back(x);
        ASSERT_GE(f.size(), 12u) << line;
        ASSERT_FALSE(f[11].empty()) << "no geoid separation: " << line;
        const double la = std::stod(f[2].substr(0, 2)) + std::stod(f[2].substr(2)) / 60.0;
        const double lo = std::stod(f[4].substr(0, 3)) + std::stod(f[4].substr(3)) / 60.0;
        lat.push_back(f[3] == "S" ? -la : la);
        lon.push_back(f[5] == "W" ? -lo : lo);
        separation.push_back(std::stod(f[11]));
    }
    ASSERT_GE(separation.size(), 10u) << gga << out;
    std::ostringstream points;
    points.precision(10);
    for (size_t i = 0; i < lat.size(); ++i)
        points << lat[i] << " " << lon[i] << "\n";
    const std::string pointsFile = dir.path() + "/points.txt";
    {
        std::ofstream(pointsFile) << points.str();
    }
    const auto eval = runCommand("GeoidEval -n egm96-15 -d " + bin + "/cfgs/geoids < " + pointsFile + " 2>&1");
    ASSERT_EQ(eval.status, 0) << "GeographicLib's GeoidEval is needed (scripts/deps): " << eval.out;
    std::istringstream want(eval.out);
    for (size_t i = 0; i < separation.size(); ++i) {
        double n = NAN;
        ASSERT_TRUE(static_cast<bool>(want >> n)) << eval.out;
        EXPECT_NEAR(separation[i], n, 0.01) << lat[i] << " " << lon[i];
    }
}

// A signal while start-up still waits for the broker ends the run in order
// too: the handlers are in place before the first device or broker is opened.
TEST(KerlonStartup, SignalDuringStartUpEndsTheRunInOrder)
{
    for (int sig : { SIGHUP, SIGTERM }) {
        SCOPED_TRACE(sig);
        TempDir dir("kerlon_startup");
        const std::string logs = dir.path() + "/logs";
        ClosedPort closed;
        LoopbackListener output(LoopbackListener::Kind::Udp, 0);
        Pty receiver;
        ASSERT_TRUE(closed.good() && output.good());
        kerlon::test::makeRaw(receiver.slave);
        std::vector<std::string> args = baseArgs(logs, closed.port(), output.port());
        args.insert(args.end(), { "-u", "-d", receiver.name, "-x", "-z", "-S", "p" });
        Process p(args, dir.path());
        // The first failed broker attempt: configureMQTT is running.
        ASSERT_TRUE(p.waitForError("MQTTClient::requestToConnect:: Unable to connect", 60)) << p.err();
        p.signal(sig);
        ASSERT_EQ(p.wait(60), 0) << p.out() << p.err();
        EXPECT_TRUE(inOrder(p.out(), { "  stopping...\n", "Coorndiate System", "[INFO] break loop\n",
                                         "kerlon::main: receiver stopped\n", "# of points = 0\n" }))
            << p.out();
        EXPECT_EQ(filesLike(logs, "gpsData_", ".mat").size(), 1u);
    }
}

// A signal while start-up retries a device it needs (the receiver, or the MBC
// device as the only correction source) ends the retries at once and the run
// in order: the shutdown lines, the MAT-files, exit 0 rather than -1.
TEST(KerlonStartup, SignalDuringDeviceRetriesEndsTheRunInOrder)
{
    struct Case {
        const char* name;
        bool receiverAbsent;
        const char* ssrMode;
        const char* retryLine;
    };
    const Case cases[] = {
        { "receiver retries", true, "p", ">>> Retry GPS device connection... 1\n" },
        { "MBC-only retries", false, "m", ">>> Retry MBC device connection... 1\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("kerlon_startup");
        const std::string logs = dir.path() + "/logs";
        ClosedPort closed;
        LoopbackListener output(LoopbackListener::Kind::Udp, 0);
        Pty receiver;
        ASSERT_TRUE(closed.good() && output.good());
        kerlon::test::makeRaw(receiver.slave);
        std::vector<std::string> args = baseArgs(logs, closed.port(), output.port());
        args.insert(args.end(), { "-u", "-d", c.receiverAbsent ? "ttyKERLONABSENT" : receiver.name, "-x", "-z", "-S",
                                    c.ssrMode, "-M", "tcp:127.0.0.1:" + std::to_string(closed.port()) });
        Process p(args, dir.path());
        ASSERT_TRUE(p.waitForOutput(c.retryLine, 60)) << p.out() << p.err();
        const auto t0 = Clock::now();
        p.signal(SIGTERM);
        ASSERT_EQ(p.wait(60), 0) << p.out() << p.err();
        // Not the remaining retries (3 s of the receiver's, 40 s of the MBC device's).
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 20.0);
        std::vector<std::string> order = { "  stopping...\n", "kerlon::main: stopped during start-up\n" };
        if (!c.receiverAbsent) order.push_back("kerlon::main: receiver stopped\n");
        order.push_back("# of points = 0\n");
        EXPECT_TRUE(inOrder(p.out(), order)) << p.out();
        EXPECT_EQ(p.out().find(c.retryLine == std::string(">>> Retry GPS device connection... 1\n")
                          ? ">>> Retry GPS device connection... 3"
                          : ">>> Retry MBC device connection... 3"),
            std::string::npos)
            << p.out();
        EXPECT_EQ(p.err().find("terminate program"), std::string::npos) << p.err();
        EXPECT_EQ(filesLike(logs, "gpsData_", ".mat").size(), 1u);
        EXPECT_EQ(filesLike(logs, "ephem_", ".mat").size(), 1u);
    }
}

// A broker whose connection never completes (its SYN is never answered, as
// behind a firewall that drops it, or it never sends its CONNACK) holds up
// neither the start-up nor the end: SIGTERM 15 s after the start ends the run
// within 20 s (a busy machine's room; a connect held up by the kernel takes
// minutes), with its MAT-files, exit 0.
TEST(KerlonStartup, ABrokerThatNeverAnswersHoldsUpNeitherStartNorEnd)
{
    using kerlon::test::SilentBroker;
    for (SilentBroker::Kind kind : { SilentBroker::Kind::NoHandshake, SilentBroker::Kind::NoAnswer }) {
        SCOPED_TRACE(kind == SilentBroker::Kind::NoHandshake ? "no handshake" : "no CONNACK");
        SilentBroker broker(kind);
        if (kind == SilentBroker::Kind::NoHandshake) {
            ASSERT_TRUE(broker.connectHangs());
        }
        TempDir dir("kerlon_startup");
        const std::string logs = dir.path() + "/logs";
        ClosedPort closed;
        LoopbackListener output(LoopbackListener::Kind::Udp, 0);
        Pty receiver;
        ASSERT_TRUE(closed.good() && output.good());
        kerlon::test::makeRaw(receiver.slave);
        std::vector<std::string> args = baseArgs(logs, closed.port(), output.port());
        args[3] = std::to_string(broker.port()); // -p
        args.insert(args.end(), { "-u", "-d", receiver.name, "-x", "-z", "-S", "p" });
        const auto t0 = Clock::now();
        Process p(args, dir.path());
        ASSERT_TRUE(p.waitForOutput("Coorndiate System", 60)) << p.out() << p.err();
        std::this_thread::sleep_until(t0 + std::chrono::seconds(15));
        const auto t1 = Clock::now();
        p.signal(SIGTERM);
        ASSERT_EQ(p.wait(60), 0) << p.out() << p.err();
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - t1).count(), 20.0) << p.out();
        EXPECT_NE(p.err().find(kBrokerAway), std::string::npos) << p.err();
        EXPECT_TRUE(inOrder(p.out(), { "  stopping...\n", "[INFO] break loop\n", "kerlon::main: receiver stopped\n",
                                         "# of points = 0\n" }))
            << p.out();
        EXPECT_EQ(filesLike(logs, "gpsData_", ".mat").size(), 1u);
        EXPECT_EQ(filesLike(logs, "ephem_", ".mat").size(), 1u);
    }
}

// The caster's real state in the supervision loop's data-rate line (a silent
// receiver makes it print): a refused login or a missing mount point is
// "caster refused", a caster that is down "caster unreachable", never
// "(connected)". A missing mount point is named with the table's mount points.
TEST(KerlonStartup, DataRateLineStatesTheCastersState)
{
    const std::string unauthorized = kerlon::test::fileText(
        std::string(KERLON_SOURCE_DIR) + "/tests/data/ntrip/requires-basic-authentication.txt");
    const std::string table = "SOURCETABLE 200 OK\r\nContent-Type: text/plain\r\n\r\n"
                              "STR;ALPHA;Alpha;RTCM 3.2;4055;2;GPS;NET;KOR;37.5;127.0;0;0;x;none;B;N;3600;\r\n"
                              "ENDSOURCETABLE\r\n";
    struct Case {
        const char* name;
        std::string reply; // empty: no caster on the port
        const char* state;
        const char* attemptLine;
    };
    const Case cases[] = {
        { "login refused", unauthorized, " (caster refused)\n", "refused: HTTP/1.1 401 Unauthorized - next attempt" },
        { "no such mount point", table, " (caster refused)\n",
            "MicaNTRIP::run:: the caster has no mount point MNT in its table, which offers ALPHA - next attempt" },
        { "caster down", "", " (caster unreachable)\n", "connection refused - next attempt" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kerlon::test::FakeCaster caster({ kerlon::test::CasterReply { { c.reply } } });
        TempDir dir("kerlon_caster");
        ClosedPort closed;
        LoopbackListener output(LoopbackListener::Kind::Udp, 0);
        Pty receiver;
        ASSERT_TRUE(caster.good() && closed.good() && output.good());
        kerlon::test::makeRaw(receiver.slave);
        const uint16_t casterPort = c.reply.empty() ? closed.port() : caster.port();
        std::vector<std::string> args = baseArgs(dir.path() + "/logs", closed.port(), output.port());
        args.insert(args.end(),
            { "-u", "-d", receiver.name, "-S", "p", "-m", "MNT", "-N", "127.0.0.1:" + std::to_string(casterPort) });
        Process p(args, dir.path());
        EXPECT_TRUE(p.waitForOutput(c.state, 90)) << p.out();
        p.signal(SIGTERM);
        ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();
        EXPECT_NE(p.out().find(c.attemptLine), std::string::npos) << p.out();
        EXPECT_EQ(p.out().find("(connected)"), std::string::npos) << p.out();
    }
}

// A console log written with -l, like any console that is not a terminal, holds
// the plain text: the data-rate line of a silent receiver without its colour.
TEST(KerlonStartup, ConsoleLogHoldsNoColourCodes)
{
    TempDir dir("kerlon_colour");
    const std::string logs = dir.path() + "/logs";
    ClosedPort closed;
    LoopbackListener output(LoopbackListener::Kind::Udp, 0);
    Pty receiver;
    ASSERT_TRUE(closed.good() && output.good());
    ASSERT_FALSE(receiver.name.empty());
    kerlon::test::makeRaw(receiver.slave);
    std::vector<std::string> args = baseArgs(logs, closed.port(), output.port());
    // -l alone: the console log makes its folder, as the result logs do.
    args.insert(args.end(), { "-u", "-d", receiver.name, "-S", "p", "-l" });
    Process p(args, dir.path());

    std::string console;
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end && console.find("GPS DR:") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto files = std::filesystem::exists(logs) ? filesLike(logs, "log_", ".txt") : std::vector<std::string> {};
        if (!files.empty()) console = readFile(files[0]);
    }
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();
    const auto files = filesLike(logs, "log_", ".txt");
    ASSERT_EQ(files.size(), 1u);
    console = readFile(files[0]);
    EXPECT_NE(console.find("[ERROR] GPS DR: 0.000000, NTRIP DR: 0.000000 ("), std::string::npos) << console;
    EXPECT_EQ(console.find('\x1b'), std::string::npos) << console;
    EXPECT_EQ((p.out() + p.err()).find('\x1b'), std::string::npos);
}

namespace {

const std::string kNotOfThisMachine = " is not an address of this machine; over UDP the MBC device listens on one: "
                                      "udp:PORT, udp:127.0.0.1:PORT, udp:0.0.0.0:PORT\n";

} // namespace

// The banner's MBC line says where the device listens (UDP: the address and
// port of the text, what it leaves out filled in) or what it is connected to
// (TCP), and the program does listen there while it runs. Port 14007, which a
// text without a port gets, is listened on at this run's own loopback address.
TEST(KerlonStartup, MbcDeviceLineSaysWhereItListensOrWhatItIsConnectedTo)
{
    const std::string own = kerlon::test::ownLoopbackAddress();
    const uint16_t udpPort = freeUdpPort("127.0.0.1");
    LoopbackListener tcp(LoopbackListener::Kind::Tcp, 0);
    ASSERT_TRUE(udpPort != 0 && tcp.good());
    struct Case {
        std::string mbc; // -M
        const char* ssrMode;
        std::string line;
        std::string listensOn; // dotted address; empty: TCP
        uint16_t port;
    };
    const Case cases[] = {
        { "udp:" + own, "m", "MBC Device       : listening on udp:" + own + ":14007\n", own, 14007 },
        { "udp:" + std::to_string(udpPort), "h",
            "MBC Device       : listening on udp:127.0.0.1:" + std::to_string(udpPort) + "\n", "127.0.0.1", udpPort },
        { "tcp:" + std::to_string(tcp.port()), "h",
            "MBC Device       : connected to tcp:127.0.0.1:" + std::to_string(tcp.port()) + "\n", "", 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mbc);
        TempDir dir("kerlon_mbc");
        RunDevices devices;
        ASSERT_TRUE(devices.good());
        std::vector<std::string> args = devices.args(dir.path() + "/logs");
        args.insert(args.end(), { "-S", c.ssrMode, "-M", c.mbc });
        Process p(args, dir.path());
        ASSERT_TRUE(p.waitForOutput("Coorndiate System", 60)) << p.out() << p.err();
        EXPECT_NE(p.out().find(c.line), std::string::npos) << p.out();
        if (!c.listensOn.empty()) {
            EXPECT_TRUE(udpPortInUse(c.listensOn, c.port)) << "nothing listens on " << c.listensOn << ":" << c.port;
            EXPECT_NE(p.out().find("UdpStream::bind: Bound on : " + c.listensOn + "\n"), std::string::npos) << p.out();
        } else {
            EXPECT_TRUE(tcp.accept(30000));
        }
        p.signal(SIGTERM);
        ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();
        EXPECT_NE(p.out().find("kerlon::main: mbc stopped\n"), std::string::npos) << p.out();
        EXPECT_EQ(p.out().find(">>> Retry MBC device connection"), std::string::npos) << p.out();
    }
}

// A UDP MBC text whose address is not one of this machine's (another host's, a
// multicast group) is refused at the first attempt with one line, and not tried again: in MBC-only mode the run
// ends as for an MBC device that cannot be opened, in hybrid mode it goes on
// with the caster's corrections only.
TEST(KerlonStartup, MbcUdpAddressNotOfThisMachineIsRefusedAtOnce)
{
    struct Case {
        const char* mbc;
        const char* ssrMode;
        int exitCode; // -1: runs until SIGTERM (exit 0)
        const char* address = "192.0.2.7";
    };
    const Case cases[] = {
        { "udp:192.0.2.7:14007", "h", -1 },
        { "udp:192.0.2.7", "m", 255 },
        // A bind takes a multicast group, yet nothing sent to it is heard.
        { "udp:239.1.2.3:14007", "m", 255, "239.1.2.3" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mbc);
        TempDir dir("kerlon_mbc");
        RunDevices devices;
        ASSERT_TRUE(devices.good());
        std::vector<std::string> args = devices.args(dir.path() + "/logs");
        args.insert(args.end(), { "-S", c.ssrMode, "-M", c.mbc });
        Process p(args, dir.path());
        const std::string refusal = std::string("MBC device ") + c.mbc + ": " + c.address + kNotOfThisMachine;
        if (c.exitCode == -1) {
            ASSERT_TRUE(p.waitForOutput("Coorndiate System", 60)) << p.out() << p.err();
            EXPECT_NE(p.out().find(std::string("MBC Device       : not connected to ") + c.mbc + "\n"), std::string::npos)
                << p.out();
            EXPECT_NE(p.out().find("SSR Mode         : hybrid\n"), std::string::npos) << p.out();
            p.signal(SIGTERM);
            ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();
        } else {
            ASSERT_EQ(p.wait(60), c.exitCode) << p.out() << p.err();
            EXPECT_TRUE(inOrder(p.err(),
                { refusal, "kerlon::main: MBC device connection failed\n", "kerlon::main: terminate program\n" }))
                << p.err();
            EXPECT_EQ(p.out().find(kRule), std::string::npos) << p.out();
        }
        EXPECT_EQ(occurrences(p.err(), refusal), 1u) << p.err();
        EXPECT_EQ(p.out().find(">>> Retry MBC device connection"), std::string::npos) << p.out();
        EXPECT_EQ((p.out() + p.err()).find("UdpStream::bind"), std::string::npos) << p.out() << p.err();
    }
}

// A serial output port gets three attempts at start, one second apart, each
// with its line, and then the line that it could not be opened; the run goes
// on without it.
TEST(KerlonStartup, SerialOutputPortGetsThreeAttempts)
{
    TempDir dir("kerlon_output");
    RunDevices devices;
    ASSERT_TRUE(devices.good());
    std::vector<std::string> args = devices.args(dir.path() + "/logs");
    const auto output = std::find(args.begin(), args.end(), "-O");
    ASSERT_NE(output, args.end());
    *(output + 1) = "ttyKERLONABSENT";
    const auto t0 = Clock::now();
    Process p(args, dir.path());
    ASSERT_TRUE(p.waitForError("kerlon::main: Output device ttyKERLONABSENT open failed\n", 60)) << p.out() << p.err();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    ASSERT_TRUE(p.waitForOutput("Coorndiate System", 60)) << p.out() << p.err();
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();
    const std::string attempt = "Output device not found: /dev/ttyKERLONABSENT: No such file or directory\n";
    EXPECT_TRUE(inOrder(p.out(),
        { attempt, ">>> Retry Output device connection... 1\n", attempt, ">>> Retry Output device connection... 2\n",
            attempt, ">>> Retry Output device connection... 3\n", "Coorndiate System" }))
        << p.out();
    EXPECT_EQ(occurrences(p.out(), ">>> Retry Output device connection"), 3u) << p.out();
    EXPECT_EQ(occurrences(p.out(), attempt), 3u) << p.out();
    // Three attempts and the pause after each: three seconds at least.
    EXPECT_GE(seconds, 3.0);
}

// A serial output port that appears only after the first attempt at start (a
// USB adapter still being set up) is opened by a later one, and the run's
// sentences reach it: the demo's receiver and caster replayed.
TEST(KerlonStartup, SerialOutputPortThatAppearsAfterTheFirstAttemptIsUsed)
{
    TempDir dir("kerlon_output");
    const std::string root = KERLON_SOURCE_DIR;
    Pty sink;
    ASSERT_FALSE(sink.name.empty());
    kerlon::test::makeRaw(sink.master);
    const std::string port = dir.file("ttyLATE"); // a link to the terminal, made later
    ClosedPort closed;
    ASSERT_TRUE(closed.good());
    kerlon::test::DemoReplay demo(dir, { "--speed", "10", "--minutes", "2" });
    ASSERT_TRUE(demo.good()) << demo.logs();
    Process p({ "-u", "-d", demo.receiver.name, "-S", "p", "-N", "127.0.0.1:" + std::to_string(demo.casterPort), "-m",
                  "DEMO", "-A", "user:pass", "-b", "127.0.0.1", "-p", std::to_string(closed.port()), "-j",
                  "ttyKERLONABSENT", "-O", port, "-k", dir.path() + "/logs", "-y", root + "/data/igs05.atx", "-c",
                  root + "/data/P1C12011.DCB" },
        dir.path());
    ASSERT_TRUE(p.waitForOutput(">>> Retry Output device connection... 1\n", 60)) << p.out() << p.err();
    ASSERT_EQ(::symlink(sink.name.c_str(), port.c_str()), 0);
    // The attempts made before the port was there: the first one, and on a
    // machine so busy that this test took a second to see its line, the
    // second. The third then still finds it.
    const bool secondMissed = p.out().find(">>> Retry Output device connection... 2\n") != std::string::npos;
    if (secondMissed) std::cout << "the second attempt came before the port; the third must open it\n";
    ASSERT_TRUE(p.waitForOutput("Coorndiate System", 60)) << p.out() << p.err();
    ASSERT_EQ(p.err().find("open failed"), std::string::npos) << p.err();
    ASSERT_EQ(p.out().find(">>> Retry Output device connection... 3"), std::string::npos) << p.out();
    demo.start();
    const std::string written = sink.receive(std::string("$GPGGA").size(), 240000);
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();
    demo.end();
    EXPECT_EQ(written.rfind("$GPGGA", 0), 0u) << "the output port got: " << written << "\n" << p.out().substr(0, 4000);
}
