// Receiver epochs that wait for their correction epochs under synchronous
// solving, read as the program reads them: the receiver's stream through a
// pseudo-terminal by the driver's reader thread with the program's receiver
// handler, the correction stream through the caster's RTCM 3 decoder with the
// program's correction handler on the test's thread, the telemetry recorded
// from a real mosquitto broker. The correction epochs come 3 s of receiver
// time after their receiver epochs, also while the receiver is silent and
// after its last epoch, when its reader has stopped.
#include "app/kerlon_run/globals.h"
#include "app/kerlon_run/handlers.h"
#include "app/kerlon_run/resultlogging.h"
#include "app/kerlon_run/telemetry_session.h"
#include "drivers/novatel/novatel.h"
#include "drivers/rtcm/rtcm.h"
#include "drivers/ublox/ublox.h"
#include "engine/pppRTKSolver.h"
#include "io/serialstream.h"
#include "support/console.h"
#include "support/lockedbuffer.h"
#include "support/memorystream.h"
#include "support/pty.h"
#include "support/scenario_streams.h"
#include "support/tempdir.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace kerlon::test;
namespace sim = kerlon::test::sim;
using pnt::v2::PPPRTKSolver;

namespace {

constexpr int kEpochs = 40;
constexpr int kLateFrom = 10; // the correction epochs of the receiver epochs from here on come late
constexpr int kLate = 3; // receiver epochs a late correction epoch comes after its own
constexpr int kSilentAfter = 24; // the receiver epoch after which the receiver is silent a while

enum class Kind { Novatel, Ublox };

std::vector<uint8_t> piece(const sim::ByteStream& stream, size_t k)
{
    const size_t from = k == 0 ? 0 : stream.marks[k - 1].end;
    return std::vector<uint8_t>(stream.bytes.begin() + static_cast<long>(from),
        stream.bytes.begin() + static_cast<long>(stream.marks[k].end));
}

// The first field of each line of a text log in folder whose name starts
// with prefix.
std::vector<long> loggedEpochs(const std::string& folder, const std::string& prefix)
{
    std::vector<long> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            long epoch = 0;
            if (std::sscanf(line.c_str(), "%ld", &epoch) == 1) out.push_back(epoch);
        }
    }
    return out;
}

// The UTC times of the GGA sentences in text, s of the day.
std::vector<long> ggaSeconds(const std::string& text)
{
    std::vector<long> out;
    for (size_t p = text.find("GGA,"); p != std::string::npos; p = text.find("GGA,", p + 4)) {
        int hh = 0, mm = 0, ss = 0;
        if (std::sscanf(text.c_str() + p + 4, "%2d%2d%2d", &hh, &mm, &ss) == 3) out.push_back(hh * 3600L + mm * 60 + ss);
    }
    return out;
}

// The "epoch" member of each message on topic in a recording.
std::vector<long> messageEpochs(const std::string& recording, const std::string& topic)
{
    std::vector<long> out;
    const std::string start = topic + " {", member = "\"epoch\":";
    for (size_t p = recording.find(start); p != std::string::npos; p = recording.find(start, p + 1)) {
        const size_t m = recording.find(member, p);
        if (m != std::string::npos) out.push_back(std::strtol(recording.c_str() + m + member.size(), nullptr, 10));
    }
    return out;
}

} // namespace

// Every receiver epoch is written once, in time order - its position line,
// its GGA sentence and its solution message: those whose correction epochs
// came while the receiver was silent before it sends again, and the last
// ones, whose correction epochs came after the receiver's last epoch, with
// the receiver's reader stopped.
TEST(LateCorrections, EveryEpochIsWrittenWhenItsCorrectionEpochComes)
{
    sim::Scenario sc = sim::Scenario::parse("mode conventions\nnoise off\nstart 2021-04-28 19:00:00\nduration "
        + std::to_string(kEpochs) + "\ninterval 1\ncorrections 1\n");
    sc.navPath = KERLON_SOURCE_DIR "/tests/data/rinex/brdc1180.21n";
    const sim::Simulator s(sc);
    const sim::ByteStream corrections = sim::correctionStream(s, sim::StreamOptions {});
    ASSERT_GE(corrections.marks.size(), static_cast<size_t>(kEpochs));
    std::vector<long> want;
    for (int k = 0; k < kEpochs; ++k)
        want.push_back(std::lround(s.epochs()[static_cast<size_t>(k)].tow));

    for (const Kind kind : { Kind::Ublox, Kind::Novatel }) {
        SCOPED_TRACE(kind == Kind::Ublox ? "u-blox" : "NovAtel");
        const sim::ByteStream receiver = kind == Kind::Ublox ? sim::ubloxStream(s) : sim::novatelStream(s);
        ASSERT_GE(receiver.marks.size(), static_cast<size_t>(kEpochs));
        TempDir dir("kerlon_late_corrections");
        logging.openLogs(dir.path(), true, false);
        solveState() = SolveState {};
        g_jamming = false;

        TelemetrySession session(kind == Kind::Ublox ? "late-ublox" : "late-novatel", "LATE");
        ASSERT_TRUE(session.mqtt);
        PPPRTKSolver& solver = session.solver;
        solver.m_sppSolver.m_tropoModel = 0; // the simulator's conventions
        solver.m_sppSolver.init();
        solver.m_solutionMode = 0;
        MemoryStream output;
        solver.m_outputStream = &output;
        solver.m_outputFlags = PPPRTKSolver::OUTPUT_GGA;
        MicaRTCM3 caster(nullptr);
        configureRTCM3(caster, solver, session.mqtt, false);

        Pty pty;
        makeRaw(pty.slave);
        Serial port(pty.name, true);
        port.timeout(100);
        std::unique_ptr<GNSSReceiver> driver;
        LockedBuffer said;
        {
            Console console(&said);
            if (kind == Kind::Ublox) {
                auto u = std::make_unique<UBlox>(&port);
                configureGPSReceiver(*u, solver, session.mqtt);
                driver = std::move(u);
            } else {
                auto n = std::make_unique<Novatel>(&port, "");
                configureGPSReceiver(*n, solver, session.mqtt);
                driver = std::move(n);
            }
            driver->start(false);
            size_t nextCorrection = 0;
            const auto correctionsTo = [&](size_t last) {
                for (; nextCorrection <= last; ++nextCorrection) {
                    const std::vector<uint8_t> c = piece(corrections, nextCorrection);
                    caster.process(c.data(), static_cast<unsigned>(c.size()));
                }
            };
            uint64_t sent = 0;
            for (int k = 0; k < kEpochs; ++k) {
                if (k < kLateFrom) correctionsTo(static_cast<size_t>(k));
                else if (k - kLate >= kLateFrom) correctionsTo(static_cast<size_t>(k - kLate));
                const std::vector<uint8_t> bytes = piece(receiver, static_cast<size_t>(k));
                for (size_t done = 0; done < bytes.size();) {
                    const ssize_t w = ::write(pty.master, bytes.data() + done, bytes.size() - done);
                    ASSERT_GT(w, 0);
                    done += static_cast<size_t>(w);
                }
                sent += bytes.size();
                // In step with the reader, as a receiver sending once a second.
                ASSERT_TRUE(waitFor([&] { return driver->m_bytes.load() >= sent; })) << k;
                if (k == kSilentAfter) {
                    // The receiver silent; its waiting epochs' correction epochs come.
                    correctionsTo(static_cast<size_t>(k));
                    EXPECT_TRUE(waitFor([&] { return output.writes() == static_cast<size_t>(k + 1); }))
                        << output.writes() << " of " << k + 1 << " epochs written while the receiver was silent\n"
                        << said.text().substr(0, 3000);
                }
            }
            driver->stop(); // after the handler's call for what it read
            correctionsTo(static_cast<size_t>(kEpochs - 1));
            waitFor([&] { return output.writes() >= static_cast<size_t>(kEpochs); });
        }
        logging.m_flags = 0;

        EXPECT_EQ(loggedEpochs(dir.path(), "pos_"), want) << said.text().substr(0, 3000);
        const std::vector<uint8_t> written = output.written();
        const std::vector<long> gga = ggaSeconds(std::string(written.begin(), written.end()));
        ASSERT_EQ(gga.size(), want.size());
        for (size_t k = 0; k < gga.size(); ++k)
            EXPECT_EQ(gga[k] - gga[0], want[k] - want[0]) << "GGA sentence " << k;
        const std::string solution = session.topic("solution");
        ASSERT_TRUE(waitFor([&] { return session.recorder.count(solution + " ") >= want.size(); }))
            << session.recorder.text();
        EXPECT_EQ(messageEpochs(session.recorder.text(), solution), want) << session.recorder.text();
    }
}
