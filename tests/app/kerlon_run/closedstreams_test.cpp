// The whole program started with its standard input, output and error closed,
// as a wrapper or a service manager that closes the descriptors may start it.
// The files and sockets it opens first would get descriptors 0, 1 and 2, and
// the console would be written into them: the result logs must hold their
// records and no console line, and the run must go on and end as usual.
#include "demoreplay.h"
#include "kerlon_process.h"
#include "support/loopbacklistener.h"
#include "support/tempdir.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using kerlon::test::ClosedPort;
using kerlon::test::filesLike;
using kerlon::test::positionLines;
using kerlon::test::readFile;
using kerlon::test::TempDir;

namespace {

// A TCP connection to the loopback port stands (the program is the caster's
// only client): the kernel's table of this network namespace.
bool connectedTo(int port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // header
    while (std::getline(table, line)) {
        unsigned local = 0, state = 0;
        char address[64] = {};
        if (std::sscanf(line.c_str(), " %*d: %63[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x", address, &local, &state) != 3)
            continue;
        if (static_cast<int>(local) == port && state == 1) return true; // ESTABLISHED
    }
    return false;
}

// Runs the program with the three standard streams closed; returns its pid.
pid_t startWithoutStandardStreams(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = { kerlon::test::kProgram };
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        kerlon::test::execArgs(argv);
    }
    return pid;
}

// Exit status, or -1 when the process did not end within seconds (it is then
// killed) or ended by a signal.
int waitExit(pid_t pid, double seconds)
{
    int status = 0;
    if (!kerlon::test::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Texts of the console that must never stand in a result log: the start-up's
// lines, the banner, the broker's and the caster's lines, the end's lines.
const char* const kConsoleTexts[] = { "EXE ROOT PATH", "DCB", "ANTEX", "Geoid", "Coorndiate System", "-----",
    "MQTT", "connect()", "MicaNTRIP", "kerlon::main", "[INFO]", "stopping", "solution method" };

} // namespace

TEST(KerlonClosedStandardStreams, ConsoleNeverLandsInTheResultLogs)
{
    TempDir dir("kerlon_closed");
    const std::string logs = dir.path() + "/logs";
    const std::string root = KERLON_SOURCE_DIR;
    ClosedPort broker; // no broker: the MQTT client says so on the console
    ASSERT_TRUE(broker.good());
    // KERLON_CLOSED_MINUTES: a longer replay, for measuring (default 1 minute).
    const int minutes = kerlon::test::minutesFromEnvironment("KERLON_CLOSED_MINUTES", 1);
    kerlon::test::DemoReplay demo(dir, { "--speed", "5", "--minutes", std::to_string(minutes), "--done", dir.file("done") });
    ASSERT_TRUE(demo.good()) << demo.logs();
    const pid_t pid = startWithoutStandardStreams({ "-u", "-d", demo.receiver.name, "-S", "p", "-N",
        "127.0.0.1:" + std::to_string(demo.casterPort), "-m", "DEMO", "-A", "user:pass", "-b", "127.0.0.1", "-p",
        std::to_string(broker.port()), "-j", "ttyKERLONABSENT", "-x", "-o", "-z", "-k", logs, "-y",
        root + "/data/igs05.atx", "-c", root + "/data/P1C12011.DCB", "-R", "TRM29659.00     NONE", "-P",
        "[-3120170.0, 4086925.0, 3761390.0]" });
    ASSERT_GT(pid, 0);
    // Without a console, the caster's connection says the start-up is done.
    const bool connected = kerlon::test::waitFor([&] { return connectedTo(demo.casterPort); }, 120);
    EXPECT_TRUE(connected) << "the program never connected to the caster";
    demo.start();
    ASSERT_TRUE(kerlon::test::waitFor([&] { return ::access(dir.file("done").c_str(), F_OK) == 0; }, 300))
        << demo.logs();
    const size_t sent = static_cast<size_t>(minutes) * 60 + 1;
    const size_t wanted = (sent * 9 + 9) / 10;
    const auto positionsLogged = [&] {
        const auto files = filesLike(logs, "pos_", ".txt");
        return files.size() == 1 ? positionLines(readFile(files[0])) : 0;
    };
    EXPECT_TRUE(kerlon::test::waitFor([&] { return positionsLogged() >= wanted; }, 60))
        << positionsLogged() << " of " << sent << " receiver epochs in the position log";
    const auto t0 = kerlon::test::Clock::now();
    ::kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid, 30), 0);
    const double endS = std::chrono::duration<double>(kerlon::test::Clock::now() - t0).count();
    demo.end();
    std::printf("%zu of %zu receiver epochs in the position log; exit after SIGTERM in %.2f s\n", positionsLogged(),
        sent, endS);

    // Every text log holds its records and nothing the console says.
    for (const char* prefix : { "pos_", "gpsData_", "ssrData_", "output_" }) {
        const auto files = filesLike(logs, prefix, ".txt");
        ASSERT_EQ(files.size(), 1u) << prefix;
        const std::string text = readFile(files[0]);
        EXPECT_FALSE(text.empty()) << files[0];
        for (const char* console : kConsoleTexts)
            EXPECT_EQ(text.find(console), std::string::npos) << files[0] << " holds \"" << console << "\":\n"
                                                             << text.substr(0, 2000);
    }
    // The output log holds sentences only.
    std::istringstream output(readFile(filesLike(logs, "output_", ".txt").at(0)));
    for (std::string line; std::getline(output, line);)
        EXPECT_EQ(line.rfind('$', 0), 0u) << line;
    // The MAT-files were written at the end.
    for (const char* prefix : { "gpsData_", "ssrData_", "pos_", "ephem_" })
        EXPECT_EQ(filesLike(logs, prefix, ".mat").size(), 1u) << prefix;
}
