// A receiver and its corrections switched to the same scenario an hour
// earlier and back again (a replay started again), read as the program reads
// them: the receiver's stream through a pseudo-terminal by the driver's reader
// thread with the program's receiver handler, the correction stream through
// the caster's and the MBC device's RTCM 3 decoders with the program's
// correction handler (hybrid), asynchronous solving. Every receiver epoch is
// written: a position line and a GGA sentence each, the epochs before the
// switches too.
#include "app/kerlon_run/globals.h"
#include "app/kerlon_run/handlers.h"
#include "app/kerlon_run/resultlogging.h"
#include "drivers/novatel/novatel.h"
#include "drivers/rtcm/rtcm.h"
#include "drivers/ublox/ublox.h"
#include "engine/pppRTKSolver.h"
#include "io/serialstream.h"
#include "support/console.h"
#include "support/lockedbuffer.h"
#include "support/memorystream.h"
#include "support/occurrences.h"
#include "support/pty.h"
#include "support/scenario_streams.h"
#include "support/tempdir.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace kerlon::test;
namespace sim = kerlon::test::sim;
using pnt::v2::PPPRTKSolver;

namespace {

constexpr int kEpochs = 180;
constexpr int kBackAt = 60, kForwardAt = 120; // the receiver's epochs of the hour before from 60 to 119

std::unique_ptr<sim::Simulator> simulate(const char* start)
{
    sim::Scenario sc = sim::Scenario::parse(std::string("mode conventions\nnoise off\nstart ") + start
        + "\nduration " + std::to_string(kEpochs) + "\ninterval 1\ncorrections 1\n");
    sc.navPath = KERLON_SOURCE_DIR "/tests/data/rinex/brdc1180.21n";
    return std::make_unique<sim::Simulator>(sc);
}

enum class Kind { Novatel, Ublox };

// A record of a receiver stream: its bytes and whether it carries the
// epoch's observations (RANGE, RXM-RAWX) or an ephemeris (GPSEPHEM,
// RXM-SFRBX). Bytes between records (NMEA sentences) are records of their own.
struct Record {
    size_t begin, end;
    bool observations, ephemeris;
};

std::vector<Record> records(Kind kind, const std::vector<uint8_t>& b)
{
    std::vector<Record> out;
    size_t i = 0, loose = 0;
    auto take = [&](size_t end, bool obs, bool eph) {
        if (loose < i) out.push_back({ loose, i, false, false });
        out.push_back({ i, end, obs, eph });
        i = loose = end;
    };
    while (i < b.size()) {
        if (kind == Kind::Novatel && i + 28 <= b.size() && b[i] == 0xAA && b[i + 1] == 0x44 && b[i + 2] == 0x12) {
            const int id = b[i + 4] | b[i + 5] << 8;
            take(i + b[i + 3] + (b[i + 8] | b[i + 9] << 8) + 4, id == Novatel::ID_RANGE, id == Novatel::ID_GPSEPHEM);
        } else if (kind == Kind::Ublox && i + 8 <= b.size() && b[i] == 0xB5 && b[i + 1] == 0x62) {
            take(i + 8 + (b[i + 4] | b[i + 5] << 8), b[i + 2] == 0x02 && b[i + 3] == 0x15,
                b[i + 2] == 0x02 && b[i + 3] == 0x13);
        } else {
            ++i;
        }
    }
    if (loose < b.size()) out.push_back({ loose, b.size(), false, false });
    return out;
}

// How a replay cuts the receiver's stream into the pieces it sends once a
// second: each epoch whole (its records up to the last), or each observation
// record with the records before it, as scripts/replay.py cuts a u-blox
// stream (a NovAtel epoch's satellite positions and GSV set then go out with
// the next epoch's observations).
enum class Cut { Whole, AtObservations };

struct Replay {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, size_t>> pieces; // per epoch
    std::vector<double> times; // receiver time of each epoch
    std::vector<uint8_t> ephemerides; // every ephemeris record before each piece, from piece 0 on
    std::vector<size_t> ephemeridesBefore; // bytes of `ephemerides` before each piece
};

Replay replay(Kind kind, Cut cut, const sim::Simulator& s)
{
    const sim::ByteStream st = kind == Kind::Novatel ? sim::novatelStream(s) : sim::ubloxStream(s);
    Replay r;
    r.bytes = st.bytes;
    size_t from = 0;
    if (cut == Cut::Whole) {
        for (const sim::StreamMark& m : st.marks) {
            r.pieces.push_back({ from, m.end });
            r.times.push_back(m.time);
            from = m.end;
        }
    } else {
        size_t k = 0;
        for (const Record& rec : records(kind, st.bytes))
            if (rec.observations && k < st.marks.size()) {
                r.pieces.push_back({ from, rec.end });
                r.times.push_back(st.marks[k++].time);
                from = rec.end;
            }
    }
    size_t piece = 0;
    for (const Record& rec : records(kind, st.bytes)) {
        while (piece < r.pieces.size() && r.pieces[piece].first <= rec.begin) {
            r.ephemeridesBefore.push_back(r.ephemerides.size());
            ++piece;
        }
        if (rec.ephemeris) r.ephemerides.insert(r.ephemerides.end(), st.bytes.begin() + rec.begin, st.bytes.begin() + rec.end);
    }
    while (r.ephemeridesBefore.size() < r.pieces.size())
        r.ephemeridesBefore.push_back(r.ephemerides.size());
    return r;
}

struct Outcome {
    std::vector<long> logged; // epochs of the position log's lines
    size_t sentences = 0;
    std::string console;
};

// Which of the other replay's epochs the run sends in place of its own
// (from, to), whether their correction epochs go with them (a replay started
// again) or the run's own go on (a receiver that sends epochs of a wrong
// time), and whether the solver solves asynchronously.
struct Switch {
    int from = kBackAt, to = kForwardAt;
    bool corrections = true;
    bool async = true;
};

// The replay of `hour` from sw.from to sw.to - 1 and of `now` before and
// after, each correction epoch sent to the caster's decoder before the
// receiver's piece of its time and to the MBC device's decoder 2 s later;
// once the reader took the last piece, `solutions` awaited.
void run(Kind kind, const Replay& now, const Replay& hour, const sim::Simulator& sNow,
    const sim::Simulator& sHour, size_t solutions, Outcome& o, const Switch& sw = {})
{
    TempDir dir("kerlon_time_jump");
    logging.openLogs(dir.path(), true, false);
    solveState() = SolveState {};
    g_jamming = false;
    const sim::StreamOptions none;
    const sim::ByteStream corrNow = sim::correctionStream(sNow, none), corrHour = sim::correctionStream(sHour, none);
    auto correction = [](const sim::ByteStream& c, double tow) {
        for (size_t k = 0; k < c.marks.size(); ++k)
            if (c.marks[k].time == tow)
                return std::vector<uint8_t>(c.bytes.begin() + (k == 0 ? 0 : c.marks[k - 1].end), c.bytes.begin() + c.marks[k].end);
        return std::vector<uint8_t>();
    };

    auto solver = std::make_unique<PPPRTKSolver>("JUMP");
    solver->m_sppSolver.m_tropoModel = 0; // the simulator's conventions
    solver->m_sppSolver.init();
    solver->m_solutionMode = sw.async ? 1 : 0;
    MemoryStream output;
    solver->m_outputStream = &output;
    solver->m_outputFlags = PPPRTKSolver::OUTPUT_GGA;
    std::shared_ptr<MQTTClient> mqtt;
    MicaRTCM3 caster(nullptr), mbc(nullptr);
    configureRTCM3(caster, *solver, mqtt, false);
    configureRTCM3(mbc, *solver, mqtt, true);

    Pty pty;
    makeRaw(pty.slave);
    Serial port(pty.name, true);
    port.timeout(100);
    std::unique_ptr<GNSSReceiver> driver;
    LockedBuffer said; // both threads print: the reader's and this one, whose correction handler solves
    {
        Console console(&said);
        if (kind == Kind::Novatel) {
            auto n = std::make_unique<Novatel>(&port, "");
            configureGPSReceiver(*n, *solver, mqtt);
            driver = std::move(n);
        } else {
            auto u = std::make_unique<UBlox>(&port);
            configureGPSReceiver(*u, *solver, mqtt);
            driver = std::move(u);
        }
        driver->start(false);
        uint64_t sent = 0;
        std::vector<std::vector<uint8_t>> corrections;
        for (int k = 0; k < kEpochs; ++k) {
            const bool earlier = k >= sw.from && k < sw.to;
            const Replay& r = earlier ? hour : now;
            const bool other = earlier && sw.corrections;
            corrections.push_back(correction(other ? corrHour : corrNow, std::round((other ? hour : now).times[k])));
            caster.process(corrections.back().data(), static_cast<unsigned>(corrections.back().size()));
            if (k >= 2) mbc.process(corrections[k - 2].data(), static_cast<unsigned>(corrections[k - 2].size()));
            std::vector<uint8_t> piece(r.bytes.begin() + r.pieces[k].first, r.bytes.begin() + r.pieces[k].second);
            if (k == sw.from && sw.corrections) // the stream started again sends its ephemerides again
                piece.insert(piece.begin(), hour.ephemerides.begin(),
                    hour.ephemerides.begin() + static_cast<long>(hour.ephemeridesBefore[k]));
            for (size_t done = 0; done < piece.size();) {
                const ssize_t w = ::write(pty.master, piece.data() + done, piece.size() - done);
                ASSERT_GT(w, 0);
                done += static_cast<size_t>(w);
            }
            sent += piece.size();
            // In step with the reader, as a receiver sending once a second.
            ASSERT_TRUE(waitFor([&] { return driver->m_bytes.load() >= sent; }, 60)) << k;
        }
        waitFor([&] { return output.writes() >= solutions; });
        driver->stop();
    }
    o.console = said.text();
    o.sentences = output.writes();
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind("pos_", 0) != 0) continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            long epoch = 0;
            if (std::sscanf(line.c_str(), "%ld", &epoch) == 1) o.logged.push_back(epoch);
        }
    }
    logging.m_flags = 0;
}

} // namespace

// NovAtel and u-blox, each epoch sent whole or cut at its observations: every
// epoch whose observations were sent gets one position line and one GGA
// sentence - the epochs before the switches too - but, cut at the
// observations, the NovAtel run's last epoch, whose satellite positions would
// come with a next epoch. An epoch whose satellite positions do not come
// before a log of another time is handed over without them, with a line
// where such epochs begin.
TEST(ReceiverTimeJump, EveryEpochReadIsWrittenTheOnesBeforeTheSwitchesToo)
{
    const auto sNow = simulate("2021-04-28 19:00:00");
    const auto sHour = simulate("2021-04-28 18:00:00");
    struct Case {
        const char* what;
        Kind kind;
        Cut cut;
    };
    const Case cases[] = {
        { "NovAtel, whole epochs", Kind::Novatel, Cut::Whole },
        { "NovAtel, cut at the observations", Kind::Novatel, Cut::AtObservations },
        { "u-blox, whole epochs", Kind::Ublox, Cut::Whole },
        { "u-blox, cut at the observations", Kind::Ublox, Cut::AtObservations },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Replay now = replay(c.kind, c.cut, *sNow), hour = replay(c.kind, c.cut, *sHour);
        ASSERT_GE(now.pieces.size(), static_cast<size_t>(kEpochs));
        ASSERT_GE(hour.pieces.size(), static_cast<size_t>(kEpochs));
        // The epochs whose satellite positions came, or a log after them.
        const bool lastWaits = c.kind == Kind::Novatel && c.cut == Cut::AtObservations;
        const size_t want = static_cast<size_t>(kEpochs - (lastWaits ? 1 : 0));
        Outcome o;
        run(c.kind, now, hour, *sNow, *sHour, want, o);
        std::map<long, int> times;
        for (const long t : o.logged)
            ++times[t];
        for (int k = 0; k < kEpochs - (lastWaits ? 1 : 0); ++k) {
            const double tow = (k >= kBackAt && k < kForwardAt ? hour : now).times[static_cast<size_t>(k)];
            EXPECT_EQ(times[std::lround(tow)], 1) << "epoch " << k << " (" << tow << ")";
        }
        EXPECT_EQ(o.logged.size(), want) << o.console.substr(0, 3000);
        EXPECT_EQ(o.sentences, want);
        // One line where such epochs begin (the second, 60 epochs later, is of the same spell).
        EXPECT_EQ(occurrences(o.console, "handed over without satellite positions"), lastWaits ? 1u : 0u)
            << o.console.substr(0, 3000);
    }
}

// A receiver that sends two epochs of another time, 600 s later, in the places
// of two of its own while the corrections go on (NovAtel and u-blox, solved
// asynchronously and synchronously): those two epochs are never written; the
// position log and the GGA sentences carry every other epoch once, in time
// order, and the console says where such epochs begin.
TEST(ReceiverTimeJump, EpochsOfAWrongTimeAreNeverWritten)
{
    constexpr int kFrom = 100, kTo = 102;
    const auto sNow = simulate("2021-04-28 19:00:00");
    const auto sLater = simulate("2021-04-28 19:10:00");
    for (const Kind kind : { Kind::Novatel, Kind::Ublox })
        for (const bool async : { true, false }) {
            SCOPED_TRACE(testing::Message() << (kind == Kind::Novatel ? "NovAtel" : "u-blox") << ", "
                                            << (async ? "solveAsync" : "solveSync"));
            const Replay now = replay(kind, Cut::Whole, *sNow), later = replay(kind, Cut::Whole, *sLater);
            const size_t want = static_cast<size_t>(kEpochs - (kTo - kFrom));
            Outcome o;
            Switch sw;
            sw.from = kFrom;
            sw.to = kTo;
            sw.corrections = false;
            sw.async = async;
            run(kind, now, later, *sNow, *sLater, want, o, sw);
            std::vector<long> expected;
            for (int k = 0; k < kEpochs; ++k)
                if (k < kFrom || k >= kTo) expected.push_back(std::lround(now.times[static_cast<size_t>(k)]));
            // (Synchronous solving leaves the run's last epochs waiting for
            // corrections that do not come.)
            ASSERT_GE(o.logged.size(), want - 3) << o.console.substr(0, 3000);
            expected.resize(o.logged.size());
            EXPECT_EQ(o.logged, expected);
            EXPECT_EQ(o.sentences, o.logged.size());
            EXPECT_EQ(occurrences(o.console, "not written: of a time the receiver did not keep"), 1u)
                << o.console.substr(0, 3000);
        }
}
