// The PPP-RTK solver through the receiver and correction streams of simulated
// scenarios (physics mode): recovery from a poor first position and solving at
// every correction cadence, under solveSync and solveAsync; and, on simulated
// records, the return of a receiver that was away while corrections came.
#include "engine/pppRTKSolver.h"
#include "fixtures.h"
#include "gnss/orbit.h"
#include "support/accuracy_harness.h"
#include "support/console.h"
#include "support/simulator/simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace acc = kerlon::test::accuracy;
namespace sim = kerlon::test::sim;
using pnt::v2::PPPRTKBase;
using pnt::v2::PPPRTKSolver;
using pnt::v2::SOL_PPPRTK_FIXED_PAR;
using pnt::v2::SOL_PPPRTK_FLOAT;

namespace {

std::string physics(int minutes)
{
    return "mode physics\nseed 9\nstart 2021-04-28 19:00:00\nduration " + std::to_string(minutes * 60)
        + "\ninterval 1\n";
}

bool fixed(const acc::EpochResult& e)
{
    return e.ok && e.code >= SOL_PPPRTK_FIXED_PAR;
}

// Every epoch from `from` s after the start on: PPP-RTK, and each fixed one
// within 10 cm of the truth; at least one fixed, the first of the run no
// later than fixWithin s after the start. The share of PPP-RTK epochs of the
// whole run is returned.
double expectSettled(const acc::RunResult& r, double t0, double from, double fixWithin)
{
    int fixes = 0, ppprtk = 0, wrong = 0;
    double firstFix = -1;
    for (const acc::EpochResult& e : r.epochs) {
        if (e.ok && e.code >= SOL_PPPRTK_FLOAT) ++ppprtk;
        if (fixed(e) && firstFix < 0) firstFix = e.tow - t0;
        if (e.tow < t0 + from) continue;
        wrong += e.integersWrong;
        EXPECT_TRUE(e.ok && e.code >= SOL_PPPRTK_FLOAT) << "code " << e.code << " at " << e.tow - t0 << " s";
        if (!fixed(e)) continue;
        ++fixes;
        EXPECT_LT(std::hypot(e.h, e.v), 0.10) << "fix at " << e.tow - t0 << " s";
    }
    EXPECT_GT(fixes, 0);
    EXPECT_GE(firstFix, 0) << "a fix in the run";
    EXPECT_LE(firstFix, fixWithin) << "the first fix";
    EXPECT_EQ(r.stalls, 0);
    EXPECT_EQ(wrong, 0) << "fixed integers unlike the truth's";
    return r.epochs.empty() ? 0.0 : static_cast<double>(ppprtk) / static_cast<double>(r.epochs.size());
}

} // namespace

// The receiver's first reported position far off (a cold start) or just
// outside the service area while the site lies inside: the linearisation
// point follows the solution and an outside start is replaced by the next
// position inside. Inside the area the first fix comes within 20 s (8 or 9 s
// in these runs); at the area's edge, where a fix needs a ratio of 3, within
// 30 s at the northern edge (16 s) and 330 s at the eastern one (301 s: once
// the satellites have been tracked for 300 epochs only theirs are offered).
TEST(SolverRecovery, PoorFirstPositionIsLeftBehind)
{
    struct Case {
        const char* name;
        const char* site;
        double north, east; // offset of the first reported position, m
        int minutes = 3;
        double fixWithin = 20; // s after the start
    };
    // 38.9999 N lies 11.1 m south of the area's northern edge (39 N);
    // 131.9999 E lies 9.0 m west of its eastern edge (132 E).
    const Case cases[] = {
        { "on the site", "", 0, 0 },
        { "1 km north", "", 1000, 0 },
        { "10 km north", "", 10000, 0 },
        { "50 km north", "", 50000, 0 },
        { "20 m beyond the northern edge", "site 38.9999 127.5 80\n", 31.1, 0, 3, 30 },
        { "20 m beyond the eastern edge", "site 36.0 131.9999 80\n", 0, 29.0, 7, 330 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const acc::Loaded l = acc::load(physics(c.minutes) + c.site + "first_position " + std::to_string(c.north)
            + " " + std::to_string(c.east) + "\n");
        const acc::RunResult r = acc::runStreams(*l.sim, l.opt, {});
        std::cout << "first reported position " << c.name << "\n" << r.table();
        expectSettled(r, l.sim->epochs().front().tow, 60, c.fixWithin);
    }
}

// Corrections every 1, 2, 5 and 10 s: no filter restart, every epoch PPP-RTK
// after two minutes with every fix within 10 cm. solveSync solves the epochs
// between two correction epochs with the last one; solveAsync with the newest.
TEST(SolverRecovery, EveryCorrectionCadenceWithoutRestart)
{
    for (int cadence : { 1, 2, 5, 10 }) {
        const acc::Loaded l = acc::load(physics(4) + "corrections " + std::to_string(cadence) + "\n");
        for (bool async : { false, true }) {
            const std::string name
                = "corrections every " + std::to_string(cadence) + " s, " + (async ? "solveAsync" : "solveSync");
            SCOPED_TRACE(name);
            acc::RunConfig cfg;
            cfg.async = async;
            const acc::RunResult r = acc::runStreams(*l.sim, l.opt, cfg);
            EXPECT_EQ(r.restarts, 0);
            const double share = expectSettled(r, l.sim->epochs().front().tow, 120, 30);
            std::cout << name << ": PPP-RTK share " << share << "\n" << r.table();
        }
    }
}

// The receiver away for 20 minutes while a correction epoch comes every
// second: no solve call (the program solves when a receiver epoch comes), so
// only the queue's bound holds the corrections back - it never holds more
// than PPPRTKBase::MAX_QUEUED_CORRECTIONS, those of the last two minutes.
// Once the receiver is back its epochs are solved with the correction epochs
// of their own time again, under solveSync and solveAsync: PPP-RTK from 15 s
// after the return on (11 s in these runs: after the gap the filter starts
// again).
TEST(SolverRecovery, CorrectionsQueuedWhileTheReceiverIsAwayServeItsReturn)
{
    constexpr double kAwayFrom = 60, kBackAt = 1260; // s after the start
    sim::Scenario sc = sim::Scenario::parse(
        "mode conventions\nnoise off\nstart 2021-04-28 19:00:00\nduration 1380\ninterval 1\n");
    sc.navPath = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n";
    const sim::Simulator s(sc);
    const std::vector<int> corrEpochs = s.correctionEpochs();
    for (bool async : { false, true }) {
        SCOPED_TRACE(async ? "solveAsync" : "solveSync");
        PPPRTKSolver solver("SIM");
        acc::setUpSolver(solver, sc);
        const kerlon::test::Console quiet;
        const double t0 = s.epochs().front().tow;
        size_t nextCorr = 0, queuedAway = 0, largestAway = 0;
        int ppprtkBefore = 0, back = 0, solvedBack = 0;
        for (size_t k = 0; k < s.epochs().size(); ++k) {
            const double tow = s.epochs()[k].tow, t = tow - t0;
            const bool away = t >= kAwayFrom && t < kBackAt;
            // Ephemerides are stored throughout: the store is not what is tested here.
            for (const _gnss_ephemeris& e : s.newEphemerides(k))
                solver.addEphemeris(&e);
            while (nextCorr < corrEpochs.size() && corrEpochs[nextCorr] <= std::lround(tow)) {
                const auto corr = s.corrections(corrEpochs[nextCorr++]);
                solver.addTarvoData(corr.get(), false);
                if (!away) continue;
                ++queuedAway;
                largestAway = std::max(largestAway, solver.m_ssrQueue.size());
            }
            if (away) continue;
            solver.addObservationData(s.gpsData(k).get());
            const bool ok = async ? solver.solveAsync() : solver.solveSync();
            const bool ppprtk = ok && solver.m_solutionType >= SOL_PPPRTK_FLOAT;
            if (t < kAwayFrom) {
                ppprtkBefore += ppprtk;
                continue;
            }
            ++back;
            solvedBack += ok;
            // Each call takes the queued correction epochs it pairs with.
            EXPECT_TRUE(solver.m_ssrQueue.empty()) << "at " << t << " s";
            if (t < kBackAt + 15) continue;
            EXPECT_TRUE(ppprtk) << "code " << solver.m_solutionType << " at " << t << " s";
            EXPECT_EQ(solver.m_ssrEpoch, std::lround(tow)) << "at " << t << " s";
        }
        EXPECT_GT(ppprtkBefore, 0);
        EXPECT_GE(queuedAway, 1000u);
        EXPECT_EQ(largestAway, PPPRTKBase::MAX_QUEUED_CORRECTIONS);
        EXPECT_GT(back, 100);
        EXPECT_EQ(solvedBack, back) << "every epoch after the return solved";
    }
}

namespace {

// One solveSync run over the simulated epochs, each correction epoch queued
// `lead` s of receiver time before its own receiver epoch comes: per epoch
// whether it was solved, its code, correction epoch and position. joined: the
// correction stream starts with the first receiver epoch, so the epochs of the
// receiver's first `lead` s have none.
struct SyncEpoch {
    bool ok;
    int code, ssrEpoch;
    double position[3];
    bool operator==(const SyncEpoch& o) const
    {
        return ok == o.ok && code == o.code && ssrEpoch == o.ssrEpoch
            && std::equal(position, position + 3, o.position);
    }
};

// A noiseless run of `seconds` at 1 Hz with a correction epoch every `cadence` s.
sim::Scenario noiseless(int seconds, int cadence)
{
    sim::Scenario sc = sim::Scenario::parse("mode conventions\nnoise off\nstart 2021-04-28 19:00:00\nduration "
        + std::to_string(seconds) + "\ninterval 1\ncorrections " + std::to_string(cadence) + "\n");
    sc.navPath = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n";
    return sc;
}

std::vector<SyncEpoch> runAhead(const sim::Simulator& s, const sim::Scenario& sc, int lead, bool joined = false)
{
    PPPRTKSolver solver("SIM");
    acc::setUpSolver(solver, sc);
    const std::vector<int> corrEpochs = s.correctionEpochs();
    std::vector<SyncEpoch> out;
    size_t nextCorr = 0;
    while (joined && nextCorr < corrEpochs.size() && corrEpochs[nextCorr] < std::lround(s.epochs().front().tow) + lead)
        ++nextCorr;
    for (size_t k = 0; k < s.epochs().size(); ++k) {
        const double tow = s.epochs()[k].tow;
        for (const _gnss_ephemeris& e : s.newEphemerides(k))
            solver.addEphemeris(&e);
        while (nextCorr < corrEpochs.size() && corrEpochs[nextCorr] <= std::lround(tow) + lead)
            solver.addTarvoData(s.corrections(corrEpochs[nextCorr++]).get(), false);
        solver.addObservationData(s.gpsData(k).get());
        SyncEpoch e {};
        e.ok = solver.solveSync();
        e.code = solver.m_solutionType;
        e.ssrEpoch = solver.m_ssrEpoch;
        std::copy(solver.m_position, solver.m_position + 3, e.position);
        out.push_back(e);
    }
    return out;
}

} // namespace

// Correction epochs that run ahead of the receiver by up to a minute, at
// cadences of 1, 2 and 5 s: the queue keeps every one a later receiver epoch
// pairs with, so each epoch is solved exactly as in the run kept in step -
// the same code, correction epoch and position, bit for bit.
TEST(SolverRecovery, CorrectionsAheadOfTheReceiverServeItAsInStep)
{
    for (int cadence : { 1, 2, 5 }) {
        const sim::Scenario sc = noiseless(150, cadence);
        const sim::Simulator s(sc);
        const kerlon::test::Console quiet;
        const std::vector<SyncEpoch> inStep = runAhead(s, sc, 0);
        const long ppprtk = std::count_if(
            inStep.begin(), inStep.end(), [](const SyncEpoch& e) { return e.ok && e.code >= SOL_PPPRTK_FLOAT; });
        EXPECT_GT(ppprtk, static_cast<long>(inStep.size()) * 3 / 4) << "cadence " << cadence;
        for (int lead : { 9, 10, 15, 30, 60 }) {
            SCOPED_TRACE("corrections every " + std::to_string(cadence) + " s, " + std::to_string(lead)
                + " s ahead");
            const std::vector<SyncEpoch> ahead = runAhead(s, sc, lead);
            ASSERT_EQ(ahead.size(), inStep.size());
            int differ = 0;
            for (size_t k = 0; k < ahead.size(); ++k)
                if (!(ahead[k] == inStep[k]) && ++differ <= 3)
                    ADD_FAILURE() << "epoch " << k << ": code " << ahead[k].code << " (in step " << inStep[k].code
                                  << "), correction epoch " << ahead[k].ssrEpoch << " (" << inStep[k].ssrEpoch
                                  << ")";
            EXPECT_EQ(differ, 0);
        }
    }
}

// The receiver 30 s behind a correction stream that starts with it: its first
// 30 s of epochs have no corrections and get single-point positions at once
// (they lie before the oldest correction epoch), the corrections queued
// meanwhile are kept, and the later epochs are solved with the correction
// epochs of their own time.
TEST(SolverRecovery, ReceiverBehindAStreamJoinedLateCatchesItsCorrections)
{
    constexpr int kLead = 30;
    for (int cadence : { 1, 5 }) {
        SCOPED_TRACE("corrections every " + std::to_string(cadence) + " s");
        const sim::Scenario sc = noiseless(120, cadence);
        const sim::Simulator s(sc);
        const kerlon::test::Console quiet;
        const std::vector<SyncEpoch> run = runAhead(s, sc, kLead, true);
        const double t0 = s.epochs().front().tow;
        int own = 0, later = 0, waited = 0;
        for (size_t k = 0; k < run.size(); ++k) {
            const double t = s.epochs()[k].tow - t0;
            if (t < kLead) {
                waited += !run[k].ok;
                EXPECT_EQ(run[k].ssrEpoch, -1) << "at " << t << " s";
                continue;
            }
            EXPECT_TRUE(run[k].ok) << "at " << t << " s";
            ++later;
            const long expected = std::lround(s.epochs()[k].tow) / cadence * cadence;
            own += run[k].code >= SOL_PPPRTK_FLOAT && run[k].ssrEpoch == expected;
        }
        EXPECT_EQ(waited, 0);
        EXPECT_GE(own, later * 3 / 4) << "of " << later << " epochs";
    }
}

namespace {

constexpr long WEEK = 604800;

// A run as the program makes it (one solveSync call per receiver epoch and
// more while an epoch is due), each correction epoch queued `lag` s before its
// receiver epoch comes. What it sends in place of the plain streams:
//  - the correction epochs of the receiver seconds [redateFrom, redateFrom +
//    redateCount) after the first epoch, at their own time but with their
//    time moved by redateBy s (a burst of wrong times);
//  - from the receiver epoch jumpAt on, both streams tagged jumpBy s later
//    (a replay started again, a receiver and caster restarted on a recorded
//    day): every receiver and correction epoch, and the ephemerides with them
//    (toe, toc and the node moved so that each orbit and clock stays as at
//    the true time).
//  - on the receiver's side: the receiver epoch rxAt (its index) with its
//    time moved by rxBy s, sent in its own place (its correction epoch
//    unchanged); the receiver epochs of the indices in swaps sent after the
//    epoch that follows them; copies of the epochs of the indices in again
//    sent again againAfter s of receiver time later (a receiver that sends an
//    epoch twice, a replay that repeats a stretch);
//  - async: one solveAsync call a receiver epoch instead of solveSync's.
struct Changes {
    int lag = 0;
    int redateFrom = -1, redateCount = 0, redateBy = 0;
    int jumpAt = -1, jumpBy = 0;
    int rxAt = -1, rxBy = 0;
    std::vector<int> swaps = {};
    std::vector<int> again = {};
    int againAfter = 0;
    bool async = false;
    int missingFrom = -1, missingCount = 0; // receiver epochs not sent (a device reconnection)
};

// Per simulated epoch: its code when solved (-1 not solved) and the 3-D
// distance of its position from the truth.
struct ProgramRun {
    std::vector<int> codes;
    std::vector<int> ssrEpochs; // the correction epoch of a PPP-RTK solution, else -1
    std::vector<double> errors;
    int refused = 0;
    int restarts = 0; // the monitor's filter restarts ("reset interval")
    int alone = 0; // solutions of receiver epochs judged alone
    int repeats = 0; // lines about receiver epochs dropped as repeats
    int written = 0; // solutions of every receiver epoch, the re-dated one and the copies included
    std::string console;
    long ppprtk(size_t from = 0) const
    {
        return std::count_if(codes.begin() + static_cast<long>(from), codes.end(),
            [](int c) { return c >= SOL_PPPRTK_FLOAT; });
    }
    long solved() const
    {
        return std::count_if(codes.begin(), codes.end(), [](int c) { return c >= 0; });
    }
    double largestPpprtkError() const
    {
        double m = 0;
        for (size_t k = 0; k < codes.size(); ++k)
            if (codes[k] >= SOL_PPPRTK_FLOAT) m = std::max(m, errors[k]);
        return m;
    }
};

long tagged(double tow, int by)
{
    return (std::lround(tow) + by + WEEK) % WEEK;
}

_gnss_ephemeris taggedEphemeris(_gnss_ephemeris e, int by)
{
    e.toe += by;
    e.toc += by;
    e.OMEGA0 += gpsconst::OMEGA_E * by; // the node's Earth-fixed longitude as at the true time
    return e;
}

// The solve calls of one receiver epoch: solveAsync once, or solveSync as the
// program calls it.
template <typename Solve> void solveEpoch(PPPRTKSolver& solver, bool async, Solve& solve)
{
    if (async)
        solve();
    else
        kerlon::test::solveAsTheProgram(solver, solve);
}

// The run's console and its lines about filter restarts, epochs solved alone
// and epochs dropped as repeats.
void keepConsole(ProgramRun& run, const kerlon::test::Console& said)
{
    run.console = said.out.str();
    run.restarts = said.count("reset interval");
    run.alone = said.count("solved alone");
    run.repeats = said.count("not later than the last solved epoch");
}

ProgramRun runProgram(const sim::Simulator& s, const sim::Scenario& sc, const Changes& c)
{
    PPPRTKSolver solver("SIM");
    acc::setUpSolver(solver, sc);
    const std::vector<int> corrEpochs = s.correctionEpochs();
    const long t0 = std::lround(s.epochs().front().tow);
    ProgramRun run;
    run.codes.assign(s.epochs().size(), -1);
    run.ssrEpochs.assign(s.epochs().size(), -1);
    run.errors.assign(s.epochs().size(), NAN);
    std::map<long, size_t> index; // tagged millisecond of week -> epoch
    for (size_t k = 0; k < s.epochs().size(); ++k)
        index[1000 * tagged(s.epochs()[k].tow, c.jumpAt >= 0 && static_cast<int>(k) >= c.jumpAt ? c.jumpBy : 0)] = k;
    // A copy sent again carries a time 2 ms off its own (as does the re-dated
    // epoch, 1 ms), so that its solution is told from its first's.
    constexpr double COPY_MARK = 0.002, REDATE_MARK = 0.001;
    std::map<long, bool> solvedOnce;
    kerlon::test::Console said;
    auto solve = [&] {
        if (!(c.async ? solver.solveAsync() : solver.solveSync())) return false;
        ++run.written;
        const long key = std::lround(solver.m_lastGps.tow * 1000);
        if (key % 1000 == std::lround(COPY_MARK * 1000)) {
            const auto first = solvedOnce.find(key - std::lround(COPY_MARK * 1000));
            EXPECT_FALSE(first != solvedOnce.end()) << "a copy solved after its epoch at " << solver.m_lastGps.tow;
        }
        solvedOnce[key] = true;
        const auto it = index.find(key);
        if (it == index.end()) return true;
        run.codes[it->second] = solver.m_solutionType;
        run.ssrEpochs[it->second] = solver.m_ssrEpoch;
        const sim::Epoch& truth = s.epochs()[it->second];
        run.errors[it->second] = std::hypot(solver.m_position[0] - truth.position[0],
            solver.m_position[1] - truth.position[1], solver.m_position[2] - truth.position[2]);
        return true;
    };
    size_t nextCorr = 0;
    for (size_t k = 0; k < s.epochs().size(); ++k) {
        const double tow = s.epochs()[k].tow;
        const bool jumped = c.jumpAt >= 0 && static_cast<int>(k) >= c.jumpAt;
        const int by = jumped ? c.jumpBy : 0;
        if (jumped && static_cast<int>(k) == c.jumpAt) {
            const _gnss_ephemeris_db db = s.ephemerisStore(tow);
            for (int prn = 1; prn <= 32; ++prn)
                for (const _gnss_ephemeris& e : db[prn]) {
                    const _gnss_ephemeris moved = taggedEphemeris(e, by);
                    solver.addEphemeris(&moved);
                }
        }
        for (const _gnss_ephemeris& e : s.newEphemerides(k)) {
            const _gnss_ephemeris moved = taggedEphemeris(e, by);
            solver.addEphemeris(&moved);
        }
        while (nextCorr < corrEpochs.size() && corrEpochs[nextCorr] <= std::lround(tow) + c.lag) {
            const long at = corrEpochs[nextCorr++] - t0;
            const auto corr = s.corrections(static_cast<int>(at + t0));
            // A correction epoch comes with the stream it belongs to.
            const int epochBy = c.jumpAt >= 0 && at >= c.jumpAt ? c.jumpBy : 0;
            const bool redated = at >= c.redateFrom && at < c.redateFrom + c.redateCount;
            corr->epoch = static_cast<uint32_t>(tagged(corr->epoch, epochBy + (redated ? c.redateBy : 0)));
            run.refused += !solver.addTarvoData(corr.get(), false);
        }
        // The receiver epochs sent at this second, in their order.
        std::vector<std::pair<size_t, double>> send; // epoch, mark
        const auto swapped = [&c](size_t e) { return std::count(c.swaps.begin(), c.swaps.end(), static_cast<int>(e)) > 0; };
        const bool missing = static_cast<int>(k) >= c.missingFrom && static_cast<int>(k) < c.missingFrom + c.missingCount;
        if (!swapped(k) && !missing) send.push_back({ k, 0.0 });
        if (k > 0 && swapped(k - 1)) send.push_back({ k - 1, 0.0 });
        for (const int a : c.again)
            if (c.againAfter > 0 && static_cast<int>(k) == a + c.againAfter) send.push_back({ static_cast<size_t>(a), COPY_MARK });
        for (const auto& [e, mark] : send) {
            std::unique_ptr<_gps_data> g = s.gpsData(e);
            const int ownBy = c.jumpAt >= 0 && static_cast<int>(e) >= c.jumpAt ? c.jumpBy : 0;
            const bool moved = static_cast<int>(e) == c.rxAt;
            g->tow = static_cast<double>(tagged(g->tow, ownBy + (moved ? c.rxBy : 0))) + (g->tow - std::round(g->tow))
                + mark + (moved ? REDATE_MARK : 0.0);
            g->obs.tow = g->tow;
            g->svnav.tow = g->tow;
            solver.addObservationData(g.get());
            solveEpoch(solver, c.async, solve);
        }
    }
    keepConsole(run, said);
    return run;
}

} // namespace

// One correction epoch of a 1 Hz stream sent with a wrong time, the receiver
// in step or 30 s behind: that epoch alone is refused; every receiver epoch is
// solved, and PPP-RTK as in the run without it but for the epoch whose
// correction epoch went (solved with the one before it, or single-point).
TEST(SolverRecovery, OneCorrectionEpochOfAWrongTimeCostsAtMostItsOwnEpoch)
{
    const sim::Scenario sc = noiseless(150, 1);
    const sim::Simulator s(sc);
    const kerlon::test::Console quiet;
    for (int lag : { 0, 30 }) {
        const ProgramRun clean = runProgram(s, sc, { lag });
        EXPECT_EQ(clean.solved(), static_cast<long>(s.epochs().size()));
        EXPECT_GT(clean.ppprtk(), static_cast<long>(s.epochs().size()) * 3 / 4);
        EXPECT_EQ(clean.refused, 0);
        for (int offset : { 130, 600, 3000, 100000, -3000 }) {
            SCOPED_TRACE(testing::Message() << "receiver " << lag << " s behind, one epoch re-dated " << offset << " s");
            const ProgramRun r = runProgram(s, sc, { lag, 60, 1, offset });
            EXPECT_EQ(r.refused, 1);
            EXPECT_EQ(r.solved(), static_cast<long>(s.epochs().size())) << "every epoch solved";
            EXPECT_GE(r.ppprtk(), clean.ppprtk() - 1);
        }
    }
}

// Ten minutes at 1 Hz, corrections every second, the bursts at 200 s, well
// after the first fix. A burst of correction epochs 600 s ahead is refused
// and no position is taken from it: every PPP-RTK position stays within 1 cm
// of the truth, as in the run without the burst. The receiver epochs whose
// own correction epoch came with a wrong time are solved with the last one
// used while it lies within the acceptable offset (20 s), as epochs between
// two: a burst of 8 in step, or of 5 with the receiver 30 s late, costs no
// PPP-RTK epoch. A burst of 60 costs its epochs beyond those 20 s
// (single-point) and the filter's start again after it.
TEST(SolverRecovery, ABurstOfWrongTimesCostsItsOwnEpochs)
{
    const sim::Scenario sc = noiseless(600, 1);
    const sim::Simulator s(sc);
    struct Case {
        const char* what;
        Changes changes;
        long atLeast; // PPP-RTK epochs of 601
        long lost; // PPP-RTK epochs the burst may cost against the run without it
    };
    const Case cases[] = {
        { "8 epochs +600 s, in step", { 0, 200, 8, 600 }, 575, 0 },
        { "5 epochs +600 s, the receiver 30 s late", { 30, 200, 5, 600 }, 560, 0 },
        { "60 epochs +600 s, in step", { 0, 200, 60, 600 }, 520, 50 },
    };
    std::ostringstream figures;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kerlon::test::Console quiet;
        const ProgramRun clean = runProgram(s, sc, { c.changes.lag });
        const ProgramRun r = runProgram(s, sc, c.changes);
        figures << c.what << ": PPP-RTK " << r.ppprtk() << " of " << r.codes.size() << " (without the burst "
                << clean.ppprtk() << "), largest PPP-RTK error " << r.largestPpprtkError() << " m ("
                << clean.largestPpprtkError() << " m)\n";
        EXPECT_EQ(r.solved(), static_cast<long>(s.epochs().size())) << "every epoch solved";
        EXPECT_EQ(r.refused, c.changes.redateCount);
        EXPECT_GE(r.ppprtk(), c.atLeast);
        EXPECT_GE(r.ppprtk(), clean.ppprtk() - c.lost);
        EXPECT_LT(r.largestPpprtkError(), 0.01);
        EXPECT_LT(clean.largestPpprtkError(), 0.01);
    }
    std::cout << figures.str();
}

// Both streams jumping together at the 300th of 600 epochs - back a day, back
// 700 s, forward a day (a replay started again, a receiver and a caster
// restarted on a recorded day): every epoch is solved, the one before the
// jump too; the receiver's first epoch at the new time is solved alone and
// its next epoch, which agrees with it, is followed; the correction epochs
// that come before that next epoch are refused (at most 2), the filter starts
// again, and at least 280 of the 300 epochs after the jump are PPP-RTK -
// through solveSync with corrections every second and every 5 s (the cadence
// learned again at the new time: the epochs between two correction epochs
// are solved with the last one used, and one on the cadence waits for its
// own, which comes 2 s after it, and is paired with it) and through
// solveAsync.
TEST(SolverRecovery, BothStreamsJumpingAreFollowed)
{
    std::ostringstream figures;
    for (const int cadence : { 1, 5 }) {
        const sim::Scenario sc = noiseless(600, cadence);
        const sim::Simulator s(sc);
        for (const bool async : { false, true }) {
            if (async && cadence > 1) continue;
            for (const int by : { -86400, -700, 86400 }) {
                const std::string what = "both streams moved " + std::to_string(by) + " s, corrections every "
                    + std::to_string(cadence) + " s" + (cadence > 1 ? " 2 s late" : "") + ", "
                    + (async ? "solveAsync" : "solveSync");
                SCOPED_TRACE(what);
                kerlon::test::Console quiet;
                Changes c;
                c.jumpAt = 300;
                c.jumpBy = by;
                c.async = async;
                c.lag = cadence > 1 ? -2 : 0;
                const ProgramRun r = runProgram(s, sc, c);
                int own = 0, other = 0;
                for (size_t k = 320; cadence > 1 && k < r.codes.size(); ++k) {
                    const long t = tagged(s.epochs()[k].tow, by);
                    if (t % cadence != 0 || r.codes[k] < SOL_PPPRTK_FLOAT) continue;
                    ++(r.ssrEpochs[k] == t ? own : other);
                }
                EXPECT_EQ(other, 0) << own << " epochs on the cadence paired with their own correction epoch";
                figures << what << " at epoch 300: PPP-RTK " << r.ppprtk(300) << " of the 300 after ("
                        << r.ppprtk() - r.ppprtk(300) << " of the 300 before), refused " << r.refused << "\n";
                // (With corrections 2 s late the run's last 2 epochs still wait.)
                const size_t waiting = static_cast<size_t>(-c.lag);
                for (size_t k = 0; k + waiting < r.codes.size(); ++k)
                    EXPECT_GE(r.codes[k], 0) << "epoch " << k << " solved";
                EXPECT_LE(r.refused, 2);
                EXPECT_GE(r.ppprtk(300), 280);
            }
        }
    }
    std::cout << figures.str();
}

namespace {

// Seconds from the simulated start (a Wednesday, 19:00) to the week end.
constexpr int TO_WEEK_END = static_cast<int>(WEEK - (3 * 86400 + 19 * 3600));

// The length of the runs of a receiver epoch of a wrong time and of swapped
// epochs, s: 300, or KERLON_RECOVERY_SECONDS (the measurements' 600).
int runSeconds()
{
    const char* text = std::getenv("KERLON_RECOVERY_SECONDS");
    const int n = text ? std::atoi(text) : 0;
    return n >= 100 ? n : 300;
}

long solvedBut(const ProgramRun& r, int but)
{
    long n = 0;
    for (size_t k = 0; k < r.codes.size(); ++k)
        n += static_cast<int>(k) != but && r.codes[k] >= 0;
    return n;
}

} // namespace

// One receiver epoch sent with a wrong time - ahead by 10 s, 130 s, 600 s or a
// day, or 700 s behind - in its own place, with corrections every second, the
// receiver in step, 30 s or 119 s behind them, in the middle of the run, at
// the week end and as the run's first epoch, through solveSync and
// solveAsync: it costs only itself. Every other epoch is solved, PPP-RTK as
// in the run without it but for at most 3 epochs (the ones at the wrong
// epoch's own place, whose correction epoch pairs the wrong epoch in neither
// run), the filter restarts no more often, the epoch itself is solved alone
// (single-point) with one line - as the run's first epoch, which nothing
// judges yet, it is solved and the next epoch takes its place.
TEST(SolverRecovery, AReceiverEpochOfAWrongTimeCostsOnlyItself)
{
    const int seconds = runSeconds(), middle = seconds / 2;
    const sim::Scenario sc = noiseless(seconds, 1);
    const sim::Simulator s(sc);
    struct Case {
        int lag, at, by;
        bool weekEnd = false;
    };
    const Case cases[] = {
        { 0, middle, 10 }, { 0, middle, 130 }, { 0, middle, 600 }, { 0, middle, 86400 }, { 0, middle, -700 },
        { 30, middle, 600 }, { 30, middle, 86400 }, { 119, middle, 130 }, { 119, middle, 86400 },
        { 0, middle, 600, true }, { 30, middle, 86400, true }, { 0, 0, 600 }, { 0, 0, 130 },
    };
    std::ostringstream figures;
    for (const bool async : { false, true }) {
        // (solveAsync takes the newest correction epoch within 20 s: a
        // receiver further behind gets single-point positions only.)
        for (const int lag : { 0, 30, 119 }) {
            if (async && lag > 0) continue;
            for (const bool weekEnd : { false, true }) {
                Changes clean;
                clean.lag = lag;
                clean.async = async;
                if (weekEnd) {
                    clean.jumpAt = 0;
                    clean.jumpBy = TO_WEEK_END - middle; // the epoch in the middle falls on the week's first second
                }
                bool any = false;
                for (const Case& c : cases)
                    any = any || (c.lag == lag && c.weekEnd == weekEnd);
                if (!any) continue;
                kerlon::test::Console quiet;
                const ProgramRun base = runProgram(s, sc, clean);
                for (const Case& c : cases) {
                    if (c.lag != lag || c.weekEnd != weekEnd) continue;
                    const std::string what = testing::PrintToString(c.by) + " s at epoch " + std::to_string(c.at)
                        + ", receiver " + std::to_string(lag) + " s behind" + (weekEnd ? ", at the week end" : "")
                        + (async ? ", solveAsync" : ", solveSync");
                    SCOPED_TRACE(what);
                    Changes changes = clean;
                    changes.rxAt = c.at;
                    changes.rxBy = c.by;
                    const ProgramRun r = runProgram(s, sc, changes);
                    figures << "receiver epoch re-dated " << what << ": " << solvedBut(r, c.at) << " of "
                            << r.codes.size() - 1 << " others solved (" << solvedBut(base, c.at)
                            << " without), PPP-RTK " << r.ppprtk() << " of " << r.codes.size() << " ("
                            << base.ppprtk() << "), restarts "
                            << r.restarts << " (" << base.restarts << "), written " << r.written << "\n";
                    EXPECT_EQ(solvedBut(r, c.at), solvedBut(base, c.at)) << "every other epoch solved";
                    EXPECT_GE(r.ppprtk(), base.ppprtk() - 3);
                    EXPECT_EQ(r.restarts, base.restarts) << r.console.substr(0, 2000);
                    if (c.at > 0) {
                        EXPECT_EQ(r.written, base.written) << "the wrong epoch written, in place of its own";
                        EXPECT_EQ(r.alone, 1);
                    }
                }
            }
        }
    }
    std::cout << figures.str();
}

// Receiver epochs out of order - five pairs swapped - through solveSync and
// solveAsync: the later epoch of each pair is solved, the earlier one that
// comes after it is a repeat and dropped (one line where the drops begin),
// nothing restarts the filter, and PPP-RTK as without the swaps but for the
// five dropped epochs and at most 2 more.
TEST(SolverRecovery, SwappedReceiverEpochsRestartNothing)
{
    const int seconds = runSeconds();
    const sim::Scenario sc = noiseless(seconds, 1);
    const sim::Simulator s(sc);
    std::ostringstream figures;
    for (const bool async : { false, true }) {
        SCOPED_TRACE(async ? "solveAsync" : "solveSync");
        kerlon::test::Console quiet;
        Changes clean;
        clean.async = async;
        const ProgramRun base = runProgram(s, sc, clean);
        Changes c = clean;
        for (const int k : { 100, 130, 160, 200, 250 }) // of 300
            c.swaps.push_back(k * seconds / 300);
        const ProgramRun r = runProgram(s, sc, c);
        figures << (async ? "solveAsync" : "solveSync") << ", five pairs swapped: PPP-RTK " << r.ppprtk() << " of "
                << r.codes.size() << " (" << base.ppprtk() << " without), solved " << r.solved() << ", restarts "
                << r.restarts << " (" << base.restarts << ")\n";
        EXPECT_EQ(r.restarts, base.restarts);
        EXPECT_EQ(r.solved(), base.solved() - 5);
        EXPECT_GE(r.ppprtk(), base.ppprtk() - 7);
        // One line where the drops begin, again after more than 60 receiver
        // epochs without one.
        int spells = 0;
        for (size_t k = 0; k < c.swaps.size(); ++k)
            spells += k == 0 || c.swaps[k] - c.swaps[k - 1] > RefusalLine::REFUSAL_QUIET;
        EXPECT_EQ(r.repeats, spells) << r.console;
        for (const int k : c.swaps)
            EXPECT_EQ(r.codes[static_cast<size_t>(k)], -1) << "epoch " << k << " came after its successor";
    }
    std::cout << figures.str();
}

// A receiver epoch that comes again 1 to 10 minutes later (a receiver that
// sends a stored epoch twice, a replay that repeats a stretch) lies within the
// repeat window behind the last solved one: it is not solved twice, through
// solveSync and solveAsync, and costs the other epochs nothing.
TEST(SolverRecovery, AReceiverEpochThatComesAgainIsNotSolvedTwice)
{
    const sim::Scenario sc = noiseless(720, 1);
    const sim::Simulator s(sc);
    for (const bool async : { false, true }) {
        kerlon::test::Console quiet;
        Changes clean;
        clean.async = async;
        const ProgramRun base = runProgram(s, sc, clean);
        for (const int after : { 60, 300, 599 }) {
            SCOPED_TRACE(testing::Message() << "again " << after << " s later, " << (async ? "solveAsync" : "solveSync"));
            Changes c = clean;
            c.again = { 100, 110 };
            c.againAfter = after;
            const ProgramRun r = runProgram(s, sc, c);
            EXPECT_EQ(r.written, base.written) << "no copy written";
            EXPECT_EQ(r.solved(), base.solved());
            EXPECT_GE(r.ppprtk(), base.ppprtk() - 2);
            EXPECT_EQ(r.restarts, base.restarts);
        }
    }
}

// The receiver's device reconnected: its epochs missing for 8 s or 60 s in
// the middle of the run while a correction epoch comes every second, through
// solveSync (in step and 30 s late) and solveAsync. The stream took as many
// epochs meanwhile as the receiver was away: the receiver's first epoch back
// is followed at once (none solved alone); the filter restarts, as after any
// 5 s without a receiver epoch; every epoch sent is solved, PPP-RTK as without
// the absence but for the missing epochs and at most 10 more.
TEST(SolverRecovery, AReceiverBackAfterAReconnectionIsFollowedAtItsFirstEpoch)
{
    const sim::Scenario sc = noiseless(300, 1);
    const sim::Simulator s(sc);
    std::ostringstream figures;
    for (const bool async : { false, true })
        for (const int lag : { 0, 30 }) {
            if (async && lag) continue;
            kerlon::test::Console quiet;
            Changes clean;
            clean.async = async;
            clean.lag = lag;
            const ProgramRun base = runProgram(s, sc, clean);
            for (const int gap : { 8, 60 }) {
                const std::string what = std::to_string(gap) + " s away, receiver " + std::to_string(lag) + " s late, "
                    + (async ? "solveAsync" : "solveSync");
                SCOPED_TRACE(what);
                Changes c = clean;
                c.missingFrom = 150;
                c.missingCount = gap;
                const ProgramRun r = runProgram(s, sc, c);
                long expected = 0;
                for (size_t k = 0; k < base.codes.size(); ++k)
                    if ((static_cast<int>(k) < 150 || static_cast<int>(k) >= 150 + gap) && base.codes[k] >= SOL_PPPRTK_FLOAT)
                        ++expected;
                figures << what << ": PPP-RTK " << r.ppprtk() << " (" << expected
                        << " without the absence, its epochs left out), solved alone " << r.alone << ", restarts "
                        << r.restarts << "\n";
                EXPECT_EQ(r.solved(), static_cast<long>(s.epochs().size()) - gap);
                EXPECT_EQ(r.alone, 0) << r.console.substr(0, 2000);
                EXPECT_EQ(r.restarts, base.restarts + 1);
                EXPECT_GE(r.ppprtk(), expected - 10);
            }
        }
    std::cout << figures.str();
}

namespace {

// A run that switches recordings: the receiver's and the correction epochs of
// `from` up to epoch `at`, then those of `to` from its epoch `at` on (a replay
// started again on another recording), each solved as the program does; per
// epoch its code and its distance from the truth of its recording.
ProgramRun runSwitched(const sim::Simulator& from, const sim::Simulator& to, const sim::Scenario& sc, size_t at, bool async)
{
    PPPRTKSolver solver("SIM");
    acc::setUpSolver(solver, sc);
    ProgramRun run;
    const size_t n = std::min(from.epochs().size(), to.epochs().size());
    run.codes.assign(n, -1);
    run.errors.assign(n, NAN);
    kerlon::test::Console said;
    size_t k = 0;
    auto solve = [&] {
        if (!(async ? solver.solveAsync() : solver.solveSync())) return false;
        const sim::Simulator& s = k < at ? from : to;
        for (size_t j = (k < at ? 0 : at); j <= k; ++j) // the epoch solved, by its time
            if (std::lround(s.epochs()[j].tow * 1000) == std::lround(solver.m_lastGps.tow * 1000)) {
                run.codes[j] = solver.m_solutionType;
                const sim::Epoch& truth = s.epochs()[j];
                run.errors[j] = std::hypot(solver.m_position[0] - truth.position[0],
                    solver.m_position[1] - truth.position[1], solver.m_position[2] - truth.position[2]);
            }
        return true;
    };
    for (; k < n; ++k) {
        const sim::Simulator& s = k < at ? from : to;
        if (k == at) {
            const _gnss_ephemeris_db db = s.ephemerisStore(s.epochs()[k].tow);
            for (int prn = 1; prn <= 32; ++prn)
                for (const _gnss_ephemeris& e : db[prn])
                    solver.addEphemeris(&e);
        }
        for (const _gnss_ephemeris& e : s.newEphemerides(k))
            solver.addEphemeris(&e);
        solver.addTarvoData(s.corrections(static_cast<int>(std::lround(s.epochs()[k].tow))).get(), false);
        solver.addObservationData(s.gpsData(k).get());
        solveEpoch(solver, async, solve);
    }
    keepConsole(run, said);
    return run;
}

} // namespace

// A replay started again on another recording - the receiver's and the
// correction epochs of a run an hour earlier, of other ambiguities (another
// seed), of a vehicle or of a drifting receiver clock - at the 150th of 300
// epochs, through solveSync and solveAsync. The receiver moved back: its first
// epoch at the new time is solved alone, its next one followed, and the filter
// restarts rather than carry a state of another time, so PPP-RTK comes back
// within 8 s of the move (11 s when the state is carried on: the epochs are
// refused as inconsistent with it for three epochs before the filter
// restarts); every PPP-RTK position after the move within 1 cm of the truth
// of its recording.
TEST(SolverRecovery, AReceiverThatMovedToAnotherRecordingRestartsTheFilter)
{
    auto scenario = [](const char* start, int seed, const char* extra) {
        sim::Scenario sc = sim::Scenario::parse(std::string("mode conventions\nnoise off\nstart ") + start
            + "\nduration 300\ninterval 1\ncorrections 1\nseed " + std::to_string(seed) + "\n" + extra);
        sc.navPath = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n";
        return sc;
    };
    struct Case {
        const char* what;
        const char* extra;
    };
    const Case cases[] = { { "a static receiver", "" }, { "a vehicle", "track 36.0 127.5 80 1500 12\n" },
        { "a drifting receiver clock", "clock drifting\n" } };
    constexpr size_t AT = 150;
    std::ostringstream figures;
    for (const Case& c : cases) {
        const sim::Scenario now = scenario("2021-04-28 19:00:00", 1, c.extra);
        const sim::Scenario before = scenario("2021-04-28 18:00:00", 2, c.extra);
        const sim::Simulator sNow(now), sBefore(before);
        for (const bool async : { false, true }) {
            const std::string what = std::string(c.what) + (async ? ", solveAsync" : ", solveSync");
            SCOPED_TRACE(what);
            kerlon::test::Console quiet;
            const ProgramRun r = runSwitched(sNow, sBefore, now, AT, async);
            size_t first = AT;
            while (first < r.codes.size() && r.codes[first] < SOL_PPPRTK_FLOAT)
                ++first;
            double worst = 0;
            for (size_t k = AT; k < r.codes.size(); ++k)
                if (r.codes[k] >= SOL_PPPRTK_FLOAT) worst = std::max(worst, r.errors[k]);
            figures << what << ": PPP-RTK " << r.ppprtk(AT) << " of the " << r.codes.size() - AT
                    << " after the move, the first " << first - AT << " s after it, largest error " << worst
                    << " m, restarts " << r.restarts << "\n";
            EXPECT_EQ(r.solved(), static_cast<long>(r.codes.size())) << "every epoch solved";
            EXPECT_EQ(r.alone, 1);
            EXPECT_EQ(r.restarts, 1);
            EXPECT_LE(first, AT + 8) << r.console.substr(0, 3000);
            EXPECT_LT(worst, 0.01);
        }
    }
    std::cout << figures.str();
}
