// Receiver handlers and the solve step on real parts: a real solver fed by
// simulated epochs through the NovAtel handler with a pseudo-terminal as the
// receiver's port (and through the u-blox handler, for the telemetry of
// epochs of a wrong time), and the solve step's console lines, logging and
// daily output-log reopening. The u-blox handler on a real recording is the
// u-blox road test's.
#include "app/kerlon_run/globals.h"
#include "app/kerlon_run/handlers.h"
#include "app/kerlon_run/resultlogging.h"
#include "app/kerlon_run/telemetry.h"
#include "drivers/novatel/novatel.h"
#include "drivers/novatel/novatelascii.h"
#include "drivers/ublox/ublox.h"
#include "engine/pppRTKSolver.h"
#include "gnss/frames.h"
#include "io/serialstream.h"
#include "io/stream.h"
#include "support/memorystream.h"
#include "support/pty.h"
#include "support/simulator/simulator.h"
#include "support/tempdir.h"
#include "support/waitfor.h"
#include "telemetry_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <regex>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace kerlon::test;
namespace sim = kerlon::test::sim;
using pnt::v2::PPPRTKSolver;
using testing::HasSubstr;
using testing::Not;

namespace {

const std::string kNav = KERLON_SOURCE_DIR "/tests/data/rinex/brdc1180.21n";
const char* const kOnChanged = "log gpsephemb onchanged\r\n";

// The result log as at start-up without logging switches; solve starts afresh.
void resetLogging()
{
    logging.m_flags = 0;
    logging.m_splitDayByDay = false;
    logging.m_lat = logging.m_lon = logging.m_height = 0.0;
    solveState() = SolveState {};
    g_jamming = false;
}

// The result log's text and MAT switches with its files in folder; what it
// reports on standard error is not under test here.
void openLogs(const std::string& folder, bool text, bool mat)
{
    testing::internal::CaptureStderr();
    logging.openLogs(folder, text, mat);
    testing::internal::GetCapturedStderr();
}

// UTC day of the month of t.
int utcDay(std::time_t t)
{
    std::tm tm {};
    gmtime_r(&t, &tm);
    return tm.tm_mday;
}

// Local time "%Y-%m-%d-%H-%M" of t, the stamp of a reopened output log.
std::string localStamp(std::time_t t)
{
    std::tm local {};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M", &local);
    return stamp;
}

// Bytes the port under test has written so far (nothing waits: the handlers
// write synchronously).
std::string drain(const Pty& pty)
{
    std::string out;
    for (;;) {
        struct pollfd p = { pty.master, POLLIN, 0 };
        if (::poll(&p, 1, 0) <= 0) return out;
        char buf[512];
        const ssize_t r = ::read(pty.master, buf, sizeof buf);
        if (r <= 0) return out;
        out.append(buf, static_cast<size_t>(r));
    }
}

size_t occurrences(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size()))
        ++n;
    return n;
}

// Solve steps a piece of console output shows (each prints exactly one of these).
size_t solveSteps(const std::string& out)
{
    return occurrences(out, "]  no solution\n") + occurrences(out, "] solution method: ");
}

sim::Simulator simulate(int seconds, const char* extra = "")
{
    sim::Scenario sc = sim::Scenario::parse("mode conventions\nnoise off\nstart 2021-04-28 19:00:00\nduration "
        + std::to_string(seconds) + "\ninterval 1\n" + extra);
    sc.navPath = kNav;
    return sim::Simulator(sc);
}

// A solver set up as the simulator's conventions need.
std::unique_ptr<PPPRTKSolver> conventionsSolver()
{
    auto s = std::make_unique<PPPRTKSolver>("TAVO");
    s->m_sppSolver.m_tropoModel = 0; // standard atmosphere
    s->m_sppSolver.init();
    return s;
}

// A solver with the GPT3 troposphere, for the physically modelled scenarios.
std::unique_ptr<PPPRTKSolver> physicsSolver()
{
    auto s = std::make_unique<PPPRTKSolver>("TAVO");
    s->m_sppSolver.m_cfgPath = KERLON_SOURCE_DIR "/data";
    s->m_sppSolver.init();
    return s;
}

size_t queued(PPPRTKSolver& solver)
{
    std::lock_guard<std::recursive_mutex> lock(solver.m_mutex);
    return solver.m_gpsQueue.size();
}

// A NovAtel driver on a pseudo-terminal, configured by the application.
struct NovatelOnPty {
    Pty pty;
    std::unique_ptr<Serial> port;
    std::unique_ptr<Novatel> driver;
    std::string configuration; // what configureGPSReceiver sent

    NovatelOnPty(PPPRTKSolver& solver, std::shared_ptr<MQTTClient>& mqtt)
    {
        makeRaw(pty.slave);
        port = std::make_unique<Serial>(pty.name, true);
        port->timeout(100);
        driver = std::make_unique<Novatel>(port.get(), "");
        testing::internal::CaptureStdout();
        configureGPSReceiver(*driver, solver, mqtt);
        testing::internal::GetCapturedStdout();
        configuration = drain(pty);
    }

    // One handler call; its console output.
    std::string call(gnss_msg_t kind, void* data)
    {
        testing::internal::CaptureStdout();
        driver->m_handler(kind, data, nullptr);
        return testing::internal::GetCapturedStdout();
    }
};

} // namespace

TEST(NovatelHandler, TakesAnEpochWhenBothLogsAgreeAndAsksForEphemeridesOnChangeOnce)
{
    resetLogging();
    // Measurement noise and physical models.
    const sim::Simulator s = simulate(150, "mode physics\nnoise on\n");
    auto solver = physicsSolver();
    std::shared_ptr<MQTTClient> none;
    NovatelOnPty rcv(*solver, none);

    // RANGE, SATXYZ2, ephemeris and IONUTC complete an epoch; the periodic
    // ephemeris request is the last command of the configuration.
    EXPECT_EQ(rcv.driver->m_requiredLogs, 27);
    ASSERT_GE(rcv.configuration.size(), 24u);
    EXPECT_EQ(rcv.configuration.substr(rcv.configuration.size() - 24), "log gpsephemb ontime 5\r\n");

    for (_gnss_ephemeris e : s.newEphemerides(0))
        rcv.call(GNSS_MSG_EPH, &e);

    // Gating, without corrections (every taken epoch stays queued until a
    // single-point solution is written).
    struct Row {
        const char* what;
        gnss_msg_t kind;
        double obsTow, svTow; // offsets to the epoch's tow; NaN as given
        size_t steps; // solve steps of the call
        bool rangeMissing; // the "RANGE log not received" line
        int queue = -1; // receiver epochs queued after the call; -1: every one taken
    };
    const double nan = std::nan("");
    const Row rows[] = {
        { "observations before the satellite positions", GNSS_MSG_OBS, 0, -1, 0, false },
        { "satellite positions complete the epoch", GNSS_MSG_SVPOS, 0, 0, 1, false },
        { "satellite positions before the observations", GNSS_MSG_SVPOS, -1, 0, 0, false },
        { "observations complete the epoch", GNSS_MSG_OBS, 0, 0, 1, false },
        { "satellite positions without a RANGE log", GNSS_MSG_SVPOS, -1e9, 0, 0, true },
        { "both times missing", GNSS_MSG_OBS, nan, nan, 0, false },
        { "satellite positions and a missing observation time", GNSS_MSG_SVPOS, nan, 0, 0, false },
        { "the epoch-complete call", GNSS_MSG_EPOCH, 0, 0, 0, false },
        { "observations complete the epoch", GNSS_MSG_OBS, 0, 0, 1, false },
        // The solver stops waiting for corrections at the fourth call: the
        // single-point solutions of the four waiting epochs, oldest first
        // (each written once, in time order, none dropped), and from then on
        // each epoch's own at its call, none left waiting behind it.
        { "satellite positions complete the epoch", GNSS_MSG_SVPOS, 0, 0, 4, false, 0 },
        { "satellite positions complete the epoch", GNSS_MSG_SVPOS, 0, 0, 1, false, 0 },
        { "satellite positions complete the epoch", GNSS_MSG_SVPOS, 0, 0, 1, false, 0 },
    };
    size_t k = 1, taken = 0;
    int lowerSeen = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto epoch = s.gpsData(k);
        const double tow = epoch->tow;
        epoch->obs.tow = row.obsTow == -1e9 ? -1.0 : tow + row.obsTow;
        epoch->svnav.tow = tow + row.svTow;
        const std::string out = rcv.call(row.kind, epoch.get());
        EXPECT_EQ(solveSteps(out), row.steps) << out;
        if (row.steps) ++taken;
        EXPECT_EQ(queued(*solver), row.queue < 0 ? std::min<size_t>(taken, 10) : static_cast<size_t>(row.queue))
            << out;
        if (row.rangeMissing) {
            std::ostringstream want;
            want.copyfmt(std::cout);
            want << "RANGE log not received: obs time: " << -1.0 << ", sv time:" << tow << "\n";
            EXPECT_EQ(out, want.str());
        } else {
            EXPECT_THAT(out, Not(HasSubstr("RANGE log not received")));
        }
        if (row.steps) ++k;
        lowerSeen += static_cast<int>(occurrences(out, "SPP"));
        EXPECT_EQ(drain(rcv.pty), "") << "no request for single-point solutions";
    }

    // Epochs with corrections until some time after the first PPP-RTK solution.
    EXPECT_GT(lowerSeen, 0) << "single-point solutions before the corrections";
    int firstPPPRTK = -1, fixedSeen = 0, floatSeen = 0;
    for (; k < s.epochs().size() && (firstPPPRTK < 0 || static_cast<int>(k) < firstPPPRTK + 20); ++k) {
        for (_gnss_ephemeris e : s.newEphemerides(k))
            rcv.call(GNSS_MSG_EPH, &e);
        auto epoch = s.gpsData(k);
        solver->addTarvoData(s.corrections(static_cast<int>(std::lround(epoch->tow))).get(), false);
        epoch->svnav.tow = epoch->tow - 1; // the positions of the previous second
        ASSERT_EQ(solveSteps(rcv.call(GNSS_MSG_OBS, epoch.get())), 0u);
        epoch->svnav.tow = epoch->tow;
        const std::string out = rcv.call(GNSS_MSG_SVPOS, epoch.get());
        ASSERT_GE(solveSteps(out), 1u) << out;
        const int code = solver->m_solutionType;
        const std::string sent = drain(rcv.pty);
        if (code > pnt::v2::SOL_CSPP && firstPPPRTK < 0) {
            firstPPPRTK = static_cast<int>(k);
            EXPECT_EQ(sent, kOnChanged) << "at the first PPP-RTK solution";
        } else {
            EXPECT_EQ(sent, "") << "epoch " << k << ", code " << code;
        }
        if (out.find("PPPRTK-FIXED") != std::string::npos) {
            ++fixedSeen;
            EXPECT_THAT(out, HasSubstr("   xfix : 1 x 3 =\n\t"));
            EXPECT_THAT(out, HasSubstr("   case  : "));
        } else if (out.find("PPPRTK-FLOAT") != std::string::npos) {
            ++floatSeen;
            EXPECT_THAT(out, Not(HasSubstr("xfix")));
            EXPECT_THAT(out, Not(HasSubstr("case  :")));
        }
        if (code > pnt::v2::SOL_CSPP) { // the epochs carry a receiver position, but this is no SPP
            EXPECT_THAT(out, Not(HasSubstr("(from Rcv)")));
        }
    }
    EXPECT_GE(firstPPPRTK, 0) << "a PPP-RTK solution within the scenario";
    EXPECT_GT(floatSeen + fixedSeen, 10);
    std::cout << "first PPP-RTK solution at epoch " << firstPPPRTK << "; float " << floatSeen << ", fixed "
              << fixedSeen << std::endl;
}

TEST(NovatelHandler, SolvesAgainWhileBothQueuesHoldEpochs)
{
    resetLogging();
    const sim::Simulator s = simulate(10);
    struct Case {
        const char* what;
        int queuedBefore; // observation epochs queued before the handler's epoch
        int corrections; // correction epochs queued, from the first
        size_t steps;
    };
    const Case cases[] = {
        { "observation queue left, no corrections", 1, 0, 1 },
        { "both queues left after the first step", 1, 2, 2 },
        { "both queues still left after the second step", 2, 3, 3 },
        { "corrections for the first of three only", 2, 1, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto solver = conventionsSolver();
        std::shared_ptr<MQTTClient> none;
        NovatelOnPty rcv(*solver, none);
        for (_gnss_ephemeris e : s.newEphemerides(0))
            rcv.call(GNSS_MSG_EPH, &e);
        const size_t first = 3;
        for (int q = 0; q < c.queuedBefore; ++q)
            solver->addObservationData(s.gpsData(first + q).get());
        for (int q = 0; q < c.corrections; ++q)
            solver->addTarvoData(s.corrections(static_cast<int>(std::lround(s.epochs()[first + q].tow))).get(), false);
        auto epoch = s.gpsData(first + c.queuedBefore);
        EXPECT_EQ(solveSteps(rcv.call(GNSS_MSG_SVPOS, epoch.get())), c.steps);
    }
}

TEST(NovatelHandler, EphemeridesAreStoredAndLoggedOnceAndTheAsciiDriverGetsTheSameHandler)
{
    resetLogging();
    TempDir dir("kerlon_handlers");
    openLogs(dir.path(), true, true);
    const sim::Simulator s = simulate(5);
    auto solver = conventionsSolver();
    std::shared_ptr<MQTTClient> none;

    Pty pty;
    makeRaw(pty.slave);
    Serial port(pty.name, true);
    port.timeout(100);
    NovatelAscii ascii(&port, "");
    testing::internal::CaptureStdout();
    configureGPSReceiver(ascii, *solver, none);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ascii.m_requiredLogs, 27);
    const std::string sent = drain(pty);
    ASSERT_GE(sent.size(), 24u);
    EXPECT_EQ(sent.substr(sent.size() - 24), "log gpsephema ontime 5\r\n"); // the driver asks for ASCII logs

    const std::vector<_gnss_ephemeris> ephs = s.newEphemerides(0);
    ASSERT_GT(ephs.size(), 4u);
    for (int round = 0; round < 2; ++round) // the second round is refused by the store
        for (_gnss_ephemeris e : ephs)
            ascii.m_handler(GNSS_MSG_EPH, &e, nullptr);
    _gnss_ephemeris bad = ephs[0];
    bad.PRN = 0;
    ascii.m_handler(GNSS_MSG_EPH, &bad, nullptr);

    size_t stored = 0;
    for (int prn = 1; prn <= 32; ++prn)
        stored += solver->m_ephemerisDB[prn].size();
    EXPECT_EQ(stored, ephs.size());
    EXPECT_EQ(logging.m_ephemerides.size(), ephs.size());
    size_t lines = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().filename().string().rfind("ephem_", 0) == 0) {
            std::ifstream in(entry.path());
            for (std::string l; std::getline(in, l);)
                ++lines;
        }
    EXPECT_EQ(lines, ephs.size());
    logging.m_flags = 0;
}

// ---------------------------------------------------------------------------
// The solve step
// ---------------------------------------------------------------------------

TEST(SolveStep, SinglePointSolutionsNameTheReceiverPositionAndLogWithoutCorrections)
{
    resetLogging();
    TempDir dir("kerlon_handlers");
    openLogs(dir.path(), true, false);
    const sim::Simulator s = simulate(20);
    const size_t historyBefore = logging.size();
    {
        solveState() = SolveState {};
        auto solver = conventionsSolver();
        std::shared_ptr<MQTTClient> none;
        for (const _gnss_ephemeris& e : s.newEphemerides(0))
            solver->addEphemeris(&e);
        std::string out;
        for (size_t k = 0; k < 8; ++k) {
            solver->addObservationData(s.gpsData(k).get()); // carries the receiver's position
            testing::internal::CaptureStdout();
            solve(*solver, none);
            out += testing::internal::GetCapturedStdout();
        }
        // No corrections: single-point solutions once the solver stops waiting for them.
        const size_t spp = occurrences(out, "SPP");
        EXPECT_GE(spp, 4u) << out;
        EXPECT_EQ(occurrences(out, "SPP(from Rcv), epoch: "), spp) << out;
        EXPECT_THAT(out, HasSubstr("   pos : 1 x 3 =\n\t"));
        EXPECT_THAT(out, Not(HasSubstr("xfix")));
    }
    // Text logs: one position line per solution with no correction epoch; no correction line.
    std::map<std::string, std::vector<std::string>> logs;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::ifstream in(entry.path());
        const std::string name = entry.path().filename().string();
        for (std::string l; std::getline(in, l);)
            logs[name.substr(0, name.find('_'))].push_back(l);
    }
    ASSERT_GE(logs["pos"].size(), 4u);
    for (const auto& l : logs["pos"])
        EXPECT_EQ(l.rfind("\t4294967295\t1\t") != std::string::npos, true) << l;
    EXPECT_EQ(logs["gpsData"].size(), logs["pos"].size());
    EXPECT_TRUE(logs["ssrData"].empty());
    EXPECT_EQ(logging.size(), historyBefore); // no MAT history for single-point solutions
    EXPECT_EQ(logging.m_lat, 0.0); // nor a reference position
    logging.m_flags = 0;
}

TEST(SolveStep, PPPRTKSolutionsSetTheLogReferenceFromTheApproximatePositionAlsoWithMatLoggingAlone)
{
    const sim::Simulator s = simulate(60);
    for (bool text : { false, true }) {
        SCOPED_TRACE(text ? "text and MAT logging" : "MAT logging alone");
        resetLogging();
        TempDir dir("kerlon_handlers");
        openLogs(dir.path(), text, true);
        const size_t before = logging.size();
        auto solver = conventionsSolver();
        std::shared_ptr<MQTTClient> none;
        for (const _gnss_ephemeris& e : s.newEphemerides(0))
            solver->addEphemeris(&e);
        double reference[3] = { 0, 0, 0 };
        int ppprtk = 0;
        for (size_t k = 0; k < s.epochs().size() && ppprtk < 5; ++k) {
            auto epoch = s.gpsData(k);
            solver->addObservationData(epoch.get());
            solver->addTarvoData(s.corrections(static_cast<int>(std::lround(epoch->tow))).get(), false);
            testing::internal::CaptureStdout();
            solve(*solver, none);
            testing::internal::GetCapturedStdout();
            if (solver->m_solutionType < pnt::v2::SOL_PPPRTK_FLOAT) continue;
            if (++ppprtk == 1) {
                double lla[3];
                xyz2lla(solver->m_approxPosition, lla);
                EXPECT_DOUBLE_EQ(logging.m_lat, lla[0]);
                EXPECT_DOUBLE_EQ(logging.m_lon, lla[1]);
                EXPECT_DOUBLE_EQ(logging.m_height, lla[2]);
                reference[0] = logging.m_lat, reference[1] = logging.m_lon, reference[2] = logging.m_height;
            } else {
                EXPECT_EQ(logging.m_lat, reference[0]); // later solutions leave it
                EXPECT_EQ(logging.m_lon, reference[1]);
            }
        }
        ASSERT_EQ(ppprtk, 5);
        ASSERT_EQ(logging.size() - before, 5u);
        // The recorded corrections were interpolated at the site, not at 0, 0.
        EXPECT_TRUE(std::isfinite(logging.m_ssrRows[before].zwd)) << "zenith wet delay of the first record";
        logging.m_flags = 0;
    }
}

TEST(SolveStep, ANewUtcDayReopensAFileOutputLogUnderANewName)
{
    resetLogging();
    TempDir dir("kerlon_handlers");
    const sim::Simulator s = simulate(30);
    std::time_t now = std::time(nullptr);
    logging.m_path = dir.path();
    logging.m_splitDayByDay = true;

    auto solver = conventionsSolver();
    std::shared_ptr<MQTTClient> none;
    for (const _gnss_ephemeris& e : s.newEphemerides(0))
        solver->addEphemeris(&e);
    size_t k = 0;
    // One solve step that produces a solution.
    const auto solution = [&] {
        for (int tries = 0; tries < 8; ++tries) {
            solver->addObservationData(s.gpsData(k++).get());
            testing::internal::CaptureStdout();
            solve(*solver, none);
            const std::string out = testing::internal::GetCapturedStdout();
            if (out.find("solution method") != std::string::npos) return true;
        }
        return false;
    };

    FileStream log;
    ASSERT_TRUE(log.open(dir.file("output_first.txt"), std::ios::out));
    solver->m_outputLog = &log;
    logging.m_day = utcDay(now);
    solveState().clock = [&] { return now; };
    ASSERT_TRUE(solution());
    EXPECT_EQ(log.path(), dir.file("output_first.txt")); // same day

    now += 86400; // the next day
    ASSERT_TRUE(solution());
    const std::string renamed = dir.file("output_" + localStamp(now) + ".txt");
    EXPECT_EQ(log.path(), renamed);
    EXPECT_TRUE(log.good());
    EXPECT_EQ(solver->m_outputLog, &log);
    EXPECT_TRUE(std::filesystem::exists(renamed));

    // A file that already carries the new name is never truncated.
    now += 86400;
    const std::string stamp = localStamp(now);
    std::ofstream(dir.file("output_" + stamp + ".txt")) << "kept\n";
    ASSERT_TRUE(solution());
    EXPECT_EQ(log.path(), dir.file("output_" + stamp + "_2.txt"));
    EXPECT_EQ(readFile(dir.file("output_" + stamp + ".txt")), "kept\n");

    // A log that cannot be reopened: the solver writes no more to it.
    logging.m_path = dir.file("missing/folder");
    now += 86400;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(solution());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: output file open failed\n");
    EXPECT_EQ(solver->m_outputLog, nullptr);

    // Another kind of output log only takes the new day.
    MemoryStream memory;
    solver->m_outputLog = &memory;
    now += 86400;
    ASSERT_TRUE(solution());
    EXPECT_EQ(solver->m_outputLog, &memory);
    EXPECT_EQ(solveState().lastDay, utcDay(now));
    resetLogging();
}

// At the day change the position log and the output log split at the same
// epoch: each day's position log holds as many lines as that day's output log
// holds GGA sentences, the first epoch of the new day included.
TEST(SolveStep, DaySplitOfPositionAndOutputLogsAtTheSameEpoch)
{
    resetLogging();
    TempDir dir("kerlon_daysplit");
    const sim::Simulator s = simulate(30);
    std::time_t now = std::time(nullptr);
    openLogs(dir.path(), true, false);
    logging.m_splitDayByDay = true;
    logging.m_day = utcDay(now);
    solveState().clock = [&] { return now; };

    auto solver = conventionsSolver();
    solver->m_outputFlags = pnt::v2::PPPRTKSolver::OUTPUT_GGA;
    std::shared_ptr<MQTTClient> none;
    for (const _gnss_ephemeris& e : s.newEphemerides(0))
        solver->addEphemeris(&e);
    FileStream output;
    ASSERT_TRUE(output.open(dir.file("output_first.txt"), std::ios::out));
    solver->m_outputLog = &output;
    size_t k = 0;
    int solutions = 0;
    const auto solveSome = [&](int n) {
        for (int i = 0; i < n; ++i) {
            solver->addObservationData(s.gpsData(k++).get());
            testing::internal::CaptureStdout();
            solve(*solver, none);
            if (testing::internal::GetCapturedStdout().find("solution method") != std::string::npos) ++solutions;
        }
    };
    solveSome(4);
    ASSERT_GT(solutions, 0);
    now += 86400; // the next day
    const int before = solutions;
    solveSome(4);
    ASSERT_GT(solutions, before);
    const std::string secondOutput = output.path();
    ASSERT_NE(secondOutput, dir.file("output_first.txt"));
    output.close();
    logging.m_flags = 0;
    logging.m_posFile.close();

    const auto lines = [](const std::string& text, const std::string& mark) {
        size_t n = 0;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line.find(mark) != std::string::npos) ++n;
        return n;
    };
    std::vector<std::string> positions;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("pos_", 0) == 0) positions.push_back(e.path().string());
    std::sort(positions.begin(), positions.end()); // the run's stamp, then the new day's
    ASSERT_EQ(positions.size(), 2u);
    const std::string gga1 = readFile(dir.file("output_first.txt")), gga2 = readFile(secondOutput);
    const std::string pos1 = readFile(positions[0]), pos2 = readFile(positions[1]);
    EXPECT_EQ(lines(pos1, ""), lines(gga1, "GGA,")) << pos1 << "\n" << gga1;
    EXPECT_EQ(lines(pos2, ""), lines(gga2, "GGA,")) << pos2 << "\n" << gga2;
    EXPECT_EQ(lines(pos1, "") + lines(pos2, ""), static_cast<size_t>(solutions));
    resetLogging();
}

TEST(SetSatPos, FillsTheSatelliteListFromTheSinglePointSolver)
{
    const sim::Simulator s = simulate(5);
    PPPRTKSolver solver("TAVO");
    solver.m_sppSolver.m_tropoModel = 0;
    solver.m_sppSolver.init();
    auto epoch = s.gpsData(0);
    const _gnss_ephemeris_db db = s.ephemerisStore(epoch->tow);
    const pnt::_gps_blob blob = solver.convert(*epoch, false, 0);
    const double approx[3] = { epoch->pos[0], epoch->pos[1], epoch->pos[2] };
    testing::internal::CaptureStdout();
    ASSERT_TRUE(solver.m_sppSolver.process(approx, blob, db, nullptr, nullptr, nullptr, nullptr, nullptr));
    testing::internal::GetCapturedStdout();
    const auto& r = solver.m_sppSolver.m_results;
    ASSERT_GE(r.nsv, 4);

    setSatPos(*epoch, solver.m_sppSolver);
    ASSERT_EQ(epoch->svnav.count, r.nsv);
    for (int k = 0; k < r.nsv; ++k) {
        const gnss_svnav_t& v = epoch->svnav.data[k];
        EXPECT_EQ(v.prn, r.prn[k]);
        EXPECT_EQ(v.sat, r.prn[k] - 1);
        EXPECT_EQ(v.x, solver.m_sppSolver.m_extra.satPosition[k][0]);
        EXPECT_EQ(v.y, solver.m_sppSolver.m_extra.satPosition[k][1]);
        EXPECT_EQ(v.z, solver.m_sppSolver.m_extra.satPosition[k][2]);
        EXPECT_TRUE(std::isnan(v.clk) && std::isnan(v.el) && std::isnan(v.az));
        EXPECT_TRUE(std::isnan(v.iono) && std::isnan(v.trop));
    }
    for (int k = r.nsv; k < MAXSVNAV; ++k)
        EXPECT_EQ(epoch->svnav.data[k].prn, -1);
}

// What the console shows of a PPP-RTK solution: the fixed position increment
// and the transition case for fixed solutions only. For the first 30 epochs a
// phase weight far below the measurements' quality keeps the positions float
// (a fixed position's formal sigma stays above 0.1 m), then the weight is set
// right and the ambiguities fix.
TEST(SolveStep, FloatSolutionsPrintNoFixedIncrementFixedOnesDo)
{
    resetLogging();
    const sim::Simulator s = simulate(50, "noise on\n");
    auto solver = conventionsSolver();
    const double sigmaPhase = solver->m_zeroDifferencer.m_sigmaPhase;
    solver->m_zeroDifferencer.m_sigmaPhase = 0.02; // m, against 3 mm of noise
    std::shared_ptr<MQTTClient> none;
    for (const _gnss_ephemeris& e : s.newEphemerides(0))
        solver->addEphemeris(&e);
    int floats = 0, fixes = 0;
    for (size_t k = 0; k < s.epochs().size(); ++k) {
        SCOPED_TRACE(k);
        if (k == 30) solver->m_zeroDifferencer.m_sigmaPhase = sigmaPhase;
        auto epoch = s.gpsData(k);
        solver->addObservationData(epoch.get());
        solver->addTarvoData(s.corrections(static_cast<int>(std::lround(epoch->tow))).get(), false);
        testing::internal::CaptureStdout();
        solve(*solver, none);
        const std::string out = testing::internal::GetCapturedStdout();
        const int code = solver->m_solutionType;
        if (code == pnt::v2::SOL_PPPRTK_FLOAT) {
            ++floats;
            EXPECT_THAT(out, HasSubstr("PPPRTK-FLOAT, epoch: "));
            EXPECT_THAT(out, HasSubstr("   pos : 1 x 3 =\n\t"));
            EXPECT_THAT(out, Not(HasSubstr("xfix")));
            EXPECT_THAT(out, Not(HasSubstr("case  :")));
        } else if (code == pnt::v2::SOL_PPPRTK_FIXED_PAR || code == pnt::v2::SOL_PPPRTK_FIXED_FAR) {
            ++fixes;
            const ndarray<double>& xfix = solver->m_estimatorResults->xfix;
            ASSERT_GE(xfix.size(), 3);
            std::ostringstream want;
            want << std::fixed << std::setprecision(6) << "   xfix : 1 x 3 =\n\t" << xfix[0] << ", " << xfix[1]
                 << ", " << xfix[2] << "\n   case  : " << solver->m_estimatorResults->transitionCase << "\n";
            EXPECT_THAT(out, HasSubstr(want.str()));
        }
    }
    // Both kinds in one run: float from the 9th epoch (the first ones' float
    // positions are too uncertain to be reported: single-point codes) to the
    // 30th, then fixed.
    EXPECT_GE(floats, 15);
    EXPECT_GE(fixes, 10);
}

// A receiver that comes back is sent exactly the commands of start-up again, of
// each driver kind.
TEST(ReceiverConfiguration, SentAgainAsAtStartUp)
{
    auto solver = physicsSolver();
    std::shared_ptr<MQTTClient> none;
    MemoryStream novatelPort({}, true), asciiPort({}, true), ubloxPort({}, true);
    Novatel novatel(&novatelPort, "");
    NovatelAscii ascii(&asciiPort, "");
    UBlox ublox(&ubloxPort);
    testing::internal::CaptureStdout();
    configureGPSReceiver(novatel, *solver, none);
    configureGPSReceiver(ascii, *solver, none);
    configureGPSReceiver(ublox, *solver, none);
    struct Row {
        GNSSReceiver& driver;
        MemoryStream& port;
    };
    for (const Row& row : { Row { novatel, novatelPort }, Row { ascii, asciiPort }, Row { ublox, ubloxPort } }) {
        const std::vector<uint8_t> atStart = row.port.written();
        ASSERT_FALSE(atStart.empty());
        EXPECT_TRUE(configureGPSReceiverAgain(row.driver));
        const std::vector<uint8_t> all = row.port.written();
        ASSERT_EQ(all.size(), 2 * atStart.size());
        EXPECT_TRUE(std::equal(atStart.begin(), atStart.end(), all.begin() + static_cast<long>(atStart.size())));
    }
    testing::internal::GetCapturedStdout();
}

// A receiver whose epochs 7 and 8 of 15 come 600 s ahead, through the
// program's receiver handler of each kind with telemetry to a real broker:
// the satellite reports and the solution messages carry the receiver's own
// times only, each once and in time order - none of the two wrong epochs.
TEST(ReceiverHandlers, NoTelemetryOfAnEpochOfAWrongTime)
{
    const sim::Simulator s = simulate(14);
    for (const bool ublox : { false, true }) {
        SCOPED_TRACE(ublox ? "u-blox" : "NovAtel");
        resetLogging();
        kerlon::test::TelemetrySession session(ublox ? "kerlon-times-ublox" : "kerlon-times", "TAVO");
        ASSERT_TRUE(session.mqtt);
        PPPRTKSolver& solver = session.solver;
        solver.m_sppSolver.m_tropoModel = 0; // the simulator's conventions
        solver.m_sppSolver.init();
        // The NovAtel handler takes an epoch with its satellite positions; the
        // u-blox handler computes them from the stored ephemerides.
        std::unique_ptr<NovatelOnPty> novatel;
        MemoryStream ubloxPort({}, true);
        UBlox ubloxDriver(&ubloxPort);
        std::function<std::string(gnss_msg_t, void*)> call;
        if (ublox) {
            testing::internal::CaptureStdout();
            configureGPSReceiver(ubloxDriver, solver, session.mqtt);
            testing::internal::GetCapturedStdout();
            call = [&ubloxDriver](gnss_msg_t kind, void* data) {
                testing::internal::CaptureStdout();
                ubloxDriver.m_handler(kind, data, nullptr);
                return testing::internal::GetCapturedStdout();
            };
        } else {
            novatel = std::make_unique<NovatelOnPty>(solver, session.mqtt);
            call = [&novatel](gnss_msg_t kind, void* data) { return novatel->call(kind, data); };
        }
        for (_gnss_ephemeris e : s.newEphemerides(0))
            call(GNSS_MSG_EPH, &e);
        std::vector<long> own;
        for (size_t k = 0; k < 15; ++k) {
            const double tow = s.epochs()[k].tow;
            solver.addTarvoData(s.corrections(static_cast<int>(std::lround(tow))).get(), false);
            auto epoch = s.gpsData(k);
            const bool wrong = k == 7 || k == 8;
            if (wrong) epoch->tow = epoch->obs.tow = epoch->svnav.tow = tow + 600;
            else own.push_back(std::lround(tow));
            call(ublox ? GNSS_MSG_OBS : GNSS_MSG_SVPOS, epoch.get());
        }
        const std::string satellite = session.topic("satellite"), solution = session.topic("solution");
        ASSERT_TRUE(kerlon::test::waitFor([&] { return session.recorder.count(solution + " ") == own.size(); }))
            << session.recorder.text();
        ASSERT_TRUE(kerlon::test::waitFor([&] { return session.recorder.count(satellite + " ") == own.size(); }))
            << session.recorder.text();
        const std::string text = session.recorder.text();
        const auto times = [&text](const std::string& pattern) {
            std::vector<long> v;
            const std::regex re(pattern);
            for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
                v.push_back(std::lround(std::stod((*it)[1].str())));
            return v;
        };
        EXPECT_EQ(times(satellite + R"( \{[^}]*?"second":([0-9.]+))"), own) << text;
        EXPECT_EQ(times(solution + R"( \{[\s\S]*?"epoch":(-?[0-9]+))"), own) << text;
    }
}
