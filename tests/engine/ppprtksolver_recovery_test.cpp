// The PPP-RTK solver through the receiver and correction streams of simulated
// scenarios (physics mode): recovery from a poor first position and solving at
// every correction cadence, under solveSync and solveAsync; and, on simulated
// records, the return of a receiver that was away while corrections came.
#include "engine/pppRTKSolver.h"
#include "fixtures.h"
#include "gnss/orbit.h"
#include "support/accuracy_harness.h"
#include "support/console.h"
#include "support/occurrences.h"
#include "support/receiver_runs.h"
#include "support/simulator/simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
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

// A noiseless run of `seconds` at 1 Hz (interval "1") or another rate ("0.1":
// 10 Hz) with a correction epoch every `cadence` s.
sim::Scenario atRate(int seconds, const char* interval, int cadence)
{
    sim::Scenario sc = sim::Scenario::parse("mode conventions\nnoise off\nstart 2021-04-28 19:00:00\nduration "
        + std::to_string(seconds) + "\ninterval " + interval + "\ncorrections " + std::to_string(cadence) + "\n");
    sc.navPath = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n";
    return sc;
}

sim::Scenario noiseless(int seconds, int cadence)
{
    return atRate(seconds, "1", cadence);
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

using namespace kerlon::test::runs;

// A run as the program makes it, and what the receiver's line made of its
// epochs. hold false: every receiver epoch queued as it comes, none held or
// dropped by the line (each taken at once, whatever its time).
struct LineRun : ProgramRun {
    PPPRTKBase::ReceiverCounts line;
};

LineRun lineRun(const sim::Simulator& s, const sim::Scenario& sc, const Changes& c, bool hold = true)
{
    LineRun r;
    static_cast<ProgramRun&>(r) = runProgram(s, sc, c, [&](PPPRTKSolver& solver, bool before) {
        if (before)
            solver.m_holdByLine = hold;
        else
            r.line = solver.m_receiverCounts;
    });
    EXPECT_EQ(r.copiesSolved, 0) << "a copy solved after its epoch";
    return r;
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
        const LineRun clean = lineRun(s, sc, { lag });
        EXPECT_EQ(clean.solved(), static_cast<long>(s.epochs().size()));
        EXPECT_GT(clean.ppprtk(), static_cast<long>(s.epochs().size()) * 3 / 4);
        EXPECT_EQ(clean.refused, 0);
        for (int offset : { 130, 600, 3000, 100000, -3000 }) {
            SCOPED_TRACE(testing::Message() << "receiver " << lag << " s behind, one epoch re-dated " << offset << " s");
            const LineRun r = lineRun(s, sc, { lag, 60, 1, offset });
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
        const LineRun clean = lineRun(s, sc, { c.changes.lag });
        const LineRun r = lineRun(s, sc, c.changes);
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
// jump too; the receiver's first epoch at the new time is held until the first
// correction epoch of the new time agrees with it, and the line moves then;
// the correction epoch that came before it is refused (at most 1), the filter
// starts again, and at least 280 of the 300 epochs after the jump are PPP-RTK -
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
                const LineRun r = lineRun(s, sc, c);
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
                EXPECT_LE(r.refused, 1);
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

} // namespace

long solvedBut(const ProgramRun& r, int from, int count)
{
    long n = 0;
    for (size_t k = 0; k < r.codes.size(); ++k)
        n += (static_cast<int>(k) < from || static_cast<int>(k) >= from + count) && r.codes[k] >= 0;
    return n;
}

// Receiver epochs sent with a wrong time in their own places, with
// corrections every second, through solveSync and solveAsync: one epoch ahead
// by 10 s, 130 s, 600 s or a day, or 700 s behind - the receiver in step,
// 30 s or 119 s behind its corrections, in the middle of the run, at the week
// end; runs of 2, 3 and 10 epochs at +6, +130, +600 and +3600 s; a step of
// +18 s lasting 10 s; the same with the corrections 3 s late. Each run costs
// only its own epochs: they are held, and dropped unwritten once the
// receiver's own epochs come on (no epoch is dropped as a repeat of them, the
// line never moves); every other epoch is solved, once and in time order,
// PPP-RTK as in the run without them but for their own epochs, the filter
// restarting only where they leave more than 5 s without an epoch. As the
// run's first epochs (one or two), with nothing to judge them, they are
// written, and the line moves to the receiver's own time at its first epoch,
// which the corrections vouch for.
TEST(SolverRecovery, ReceiverEpochsOfAWrongTimeCostOnlyThemselves)
{
    const int seconds = runSeconds(), middle = seconds / 2;
    const sim::Scenario sc = noiseless(seconds, 1);
    const sim::Simulator s(sc);
    struct Case {
        int lag, at, count, by;
        bool weekEnd = false;
    };
    std::vector<Case> cases = {
        { 0, middle, 1, 10 }, { 0, middle, 1, 130 }, { 0, middle, 1, 600 }, { 0, middle, 1, 86400 },
        { 0, middle, 1, -700 }, { 30, middle, 1, 600 }, { 30, middle, 1, 86400 }, { 119, middle, 1, 130 },
        { 119, middle, 1, 86400 }, { 0, middle, 1, 600, true }, { 30, middle, 1, 86400, true }, { 0, 0, 1, 600 },
        { 0, 0, 1, 130 }, { 0, 0, 2, 300 }, { 0, middle, 10, 18 }, { -3, middle, 10, 18 }, { -3, middle, 1, 10 },
        { -3, middle, 2, 600 },
    };
    for (const int count : { 2, 3, 10 })
        for (const int by : { 6, 130, 600, 3600 })
            cases.push_back({ 0, middle, count, by });
    std::ostringstream figures;
    for (const bool async : { false, true }) {
        // (solveAsync takes the newest correction epoch within 20 s: a
        // receiver further behind gets single-point positions only.)
        for (const int lag : { 0, 30, 119, -3 }) {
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
                const LineRun base = lineRun(s, sc, clean);
                for (const Case& c : cases) {
                    if (c.lag != lag || c.weekEnd != weekEnd) continue;
                    const std::string what = std::to_string(c.count) + " epoch" + (c.count > 1 ? "s " : " ")
                        + testing::PrintToString(c.by) + " s at epoch " + std::to_string(c.at) + ", receiver "
                        + std::to_string(lag) + " s behind" + (weekEnd ? ", at the week end" : "")
                        + (async ? ", solveAsync" : ", solveSync");
                    SCOPED_TRACE(what);
                    Changes changes = clean;
                    changes.rxAt = c.at;
                    changes.rxBy = c.by;
                    changes.rxCount = c.count;
                    const LineRun r = lineRun(s, sc, changes);
                    const long others = solvedBut(base, c.at, c.count);
                    // Their own epochs, and the filter's start again after more
                    // than 5 s without an epoch.
                    const bool gap = c.at > 0 && c.count + 1 > 5;
                    figures << "receiver " << what << ": " << solvedBut(r, c.at, c.count) << " of " << others
                            << " others solved, PPP-RTK " << r.ppprtk() << " of " << r.codes.size() << " ("
                            << base.ppprtk() << " without), restarts " << r.restarts << " (" << base.restarts
                            << "), written " << r.written << " (" << base.written << ")\n";
                    EXPECT_EQ(solvedBut(r, c.at, c.count), others) << "every other epoch solved";
                    EXPECT_GE(r.ppprtk(), base.ppprtk() - c.count - (gap ? 15 : 3));
                    EXPECT_EQ(r.restarts, base.restarts + (gap ? 1 : 0)) << r.console.substr(0, 2000);
                    EXPECT_EQ(r.line.repeats, 0);
                    if (c.at > 0) {
                        EXPECT_EQ(r.written, base.written - c.count) << "the wrong epochs not written";
                        EXPECT_TRUE(r.inTimeOrderOnce());
                        EXPECT_EQ(r.line.discarded, c.count);
                        EXPECT_EQ(r.line.moves, 0);
                    } else {
                        EXPECT_EQ(r.written, base.written) << "the first epochs written, nothing judging them";
                        EXPECT_EQ(r.line.moves, 1);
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
        const LineRun base = lineRun(s, sc, clean);
        Changes c = clean;
        for (const int k : { 100, 130, 160, 200, 250 }) // of 300
            c.swaps.push_back(k * seconds / 300);
        const LineRun r = lineRun(s, sc, c);
        figures << (async ? "solveAsync" : "solveSync") << ", five pairs swapped: PPP-RTK " << r.ppprtk() << " of "
                << r.codes.size() << " (" << base.ppprtk() << " without), solved " << r.solved() << ", restarts "
                << r.restarts << " (" << base.restarts << ")\n";
        EXPECT_EQ(r.restarts, base.restarts);
        EXPECT_EQ(r.solved(), base.solved() - 5);
        EXPECT_GE(r.ppprtk(), base.ppprtk() - 7);
        EXPECT_EQ(r.line.repeats, 5);
        EXPECT_EQ(r.line.held + r.line.moves, 0);
        // One line where the drops begin, again after more than 60 receiver
        // epochs without one.
        int spells = 0;
        for (size_t k = 0; k < c.swaps.size(); ++k)
            spells += k == 0 || c.swaps[k] - c.swaps[k - 1] > RefusalLine::REFUSAL_QUIET;
        EXPECT_EQ(kerlon::test::occurrences(r.console, "dropped: it came again or out of order"),
            static_cast<size_t>(spells))
            << r.console;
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
        const LineRun base = lineRun(s, sc, clean);
        for (const int after : { 60, 300, 599 }) {
            SCOPED_TRACE(testing::Message() << "again " << after << " s later, " << (async ? "solveAsync" : "solveSync"));
            Changes c = clean;
            c.again = { 100, 110 };
            c.againAfter = after;
            const LineRun r = lineRun(s, sc, c);
            EXPECT_EQ(r.written, base.written) << "no copy written";
            EXPECT_EQ(r.solved(), base.solved());
            EXPECT_GE(r.ppprtk(), base.ppprtk() - 2);
            EXPECT_EQ(r.restarts, base.restarts);
        }
    }
}

// The receiver away while the corrections go on, through solveSync and
// solveAsync: its device reconnected after 8 s or 60 s (the corrections every
// second in step, or its epochs 30 s late); eight silences of 6 to 20 s with
// the corrections 3 s late or 1 to 5 s late at random; one of 119 s together
// with the corrections (one link down) with a correction epoch every 5 s; and
// a NovAtel receiver's return after 60 s with 5 s corrections, the epoch
// before the silence handed over with the first after it. The line follows
// each return without dropping or restarting anything more than a return
// does: every epoch sent is solved, once and in time order, and PPP-RTK
// within one epoch a silence of the same run with every epoch taken at once,
// whatever its time (which a receiver that moves nothing but forward asks
// for); and each return with the corrections in step or late by the same
// time is followed at its first epoch, none held. The epoch handed over late
// counts by its own time: PPP-RTK comes back as soon as in the run without
// it.
TEST(SolverRecovery, AReceiverBackAfterASilenceIsFollowedAsItComes)
{
    const int seconds = runSeconds() + 150;
    const sim::Scenario sc1 = noiseless(seconds, 1), sc5 = noiseless(seconds, 5);
    const sim::Simulator s1(sc1), s5(sc5);
    std::mt19937 random(7);
    std::vector<std::pair<int, int>> eight; // silences of 6 to 20 s, at least 30 s apart
    for (int from = 40; static_cast<int>(eight.size()) < 8; from += 30 + eight.back().second) {
        eight.push_back({ from, std::uniform_int_distribution<int>(6, 20)(random) });
    }
    struct Case {
        const char* what;
        int cadence;
        Changes changes;
        bool inStep; // the stream's latency the same before and after: each return followed at once
    };
    const auto change = [](int lag, std::vector<std::pair<int, int>> silences) {
        Changes c;
        c.lag = lag;
        c.silences = std::move(silences);
        return c;
    };
    std::vector<Case> cases = {
        { "8 s away", 1, change(0, { { 150, 8 } }), true },
        { "60 s away", 1, change(0, { { 150, 60 } }), true },
        { "8 s away, 30 s late", 1, change(30, { { 150, 8 } }), true },
        { "60 s away, 30 s late", 1, change(30, { { 150, 60 } }), true },
        { "eight silences, corrections 3 s late", 1, change(-3, eight), true },
        { "eight silences, corrections 1 to 5 s late", 1, change(-1, eight), false },
        { "119 s silent with the corrections", 5, change(0, { { 150, 119 } }), false },
        { "60 s away, the epoch before handed over late", 5, change(0, { { 150, 60 } }), false },
    };
    cases[5].changes.jitter = 4;
    cases[6].changes.linkDown = true;
    cases[7].changes.lateBefore = true;
    std::ostringstream figures;
    for (const bool async : { false, true })
        for (const Case& c : cases) {
            if (async && c.changes.lag > 0) continue;
            const std::string what = std::string(c.what) + (async ? ", solveAsync" : ", solveSync");
            SCOPED_TRACE(what);
            const sim::Simulator& s = c.cadence == 1 ? s1 : s5;
            const sim::Scenario& sc = c.cadence == 1 ? sc1 : sc5;
            kerlon::test::Console quiet;
            Changes changes = c.changes;
            changes.async = async;
            const LineRun r = lineRun(s, sc, changes), each = lineRun(s, sc, changes, false);
            long sent = static_cast<long>(s.epochs().size());
            for (const auto& silence : c.changes.silences)
                sent -= silence.second;
            figures << what << ": PPP-RTK " << r.ppprtk() << " (" << each.ppprtk() << " with every epoch taken at once), "
                    << r.line.held << " epochs held, restarts " << r.restarts << " (" << each.restarts << ")\n";
            // (With the corrections late the run's last epochs still wait.)
            EXPECT_EQ(r.solved(), each.solved());
            EXPECT_GE(r.solved(), sent - 5);
            EXPECT_TRUE(r.inTimeOrderOnce());
            EXPECT_EQ(r.line.released, r.line.held);
            EXPECT_EQ(r.line.discarded + r.line.repeats, 0) << r.console.substr(0, 2000);
            // (Back after 120 s, the first correction epoch back decides:
            // the line moved on with it.)
            EXPECT_EQ(r.line.moves, c.changes.linkDown ? 1 : 0);
            EXPECT_LE(r.restarts, each.restarts);
            EXPECT_GE(r.ppprtk(), each.ppprtk() - static_cast<long>(c.changes.silences.size()));
            if (c.inStep) {
                EXPECT_EQ(r.line.held, static_cast<long>(c.changes.silences.size())) << "each followed at once";
            }
            if (!c.changes.lateBefore) continue;
            // Without the epoch before the silence: PPP-RTK as soon as with it.
            Changes without = changes;
            without.lateBefore = false;
            without.silences[0].first -= 1;
            without.silences[0].second += 1;
            const LineRun w = lineRun(s, sc, without);
            const auto firstPpprtkAfter = [](const ProgramRun& p, size_t from) {
                size_t k = from;
                while (k < p.codes.size() && p.codes[k] < SOL_PPPRTK_FLOAT)
                    ++k;
                return k;
            };
            const size_t before = static_cast<size_t>(c.changes.silences[0].first - 1);
            const size_t back = static_cast<size_t>(c.changes.silences[0].first + c.changes.silences[0].second);
            figures << "  PPP-RTK again " << firstPpprtkAfter(r, back) - back << " s after the return ("
                    << firstPpprtkAfter(w, back) - back << " without the epoch handed over late)\n";
            EXPECT_LE(firstPpprtkAfter(r, back), firstPpprtkAfter(w, back));
            EXPECT_GE(r.codes[before], 0) << "the epoch handed over late written";
        }
    std::cout << figures.str();
}

namespace {

// A run that switches recordings: the receiver's and the correction epochs of
// `from` up to epoch `at`, then those of `to` from its epoch `at` on (a replay
// started again on another recording), each solved as the program does; per
// epoch its code and its distance from the truth of its recording.
LineRun runSwitched(const sim::Simulator& from, const sim::Simulator& to, const sim::Scenario& sc, size_t at, bool async)
{
    PPPRTKSolver solver("SIM");
    acc::setUpSolver(solver, sc);
    solver.m_solutionMode = async ? 1 : 0;
    LineRun run;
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
        kerlon::test::solveAsTheProgram(solver, solve, async);
    }
    run.console = said.out.str();
    run.restarts = said.count("reset interval");
    run.line = solver.m_receiverCounts;
    return run;
}

} // namespace

// A replay started again on another recording - the receiver's and the
// correction epochs of a run an hour earlier, of other ambiguities (another
// seed), of a vehicle or of a drifting receiver clock - at the 150th of 300
// epochs, through solveSync and solveAsync. The receiver moved back: its first
// epoch at the new time is held until the correction epoch of its time agrees
// with it, the line moves then (one move, every epoch written), and the filter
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
            const LineRun r = runSwitched(sNow, sBefore, now, AT, async);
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
            EXPECT_EQ(r.line.moves, 1);
            EXPECT_EQ(r.line.discarded + r.line.repeats, 0);
            EXPECT_EQ(r.restarts, 1);
            EXPECT_LE(first, AT + 8) << r.console.substr(0, 3000);
            EXPECT_LT(worst, 0.01);
        }
    }
    std::cout << figures.str();
}

// The receiver's line goes with its evidence both ways, each row through
// solveSync and solveAsync, 300 epochs at 1 Hz with a correction epoch
// every second unless the row says otherwise:
//  - both streams back by 30, 300 or 599 s at the 150th epoch (a replay
//    started again): followed within 11 s (at the second epoch of the new
//    time), every epoch from then on solved, one move;
//  - the receiver's last 30 epochs sent again, at once or one a second,
//    with the corrections going on or none: dropped as copies, every own
//    epoch written once, the line unmoved;
//  - 11 or 60 epochs 600 s ahead, 20 epochs 130 s ahead: after 10 s the line
//    follows them, and the old line's epochs coming back with the
//    corrections of their time take it back at once: at most 2 own epochs
//    after the run unsolved, two moves;
//  - the run's first 2 or 5 epochs 18 or 100 s ahead: the receiver's own
//    epochs behind them are held, not dropped, and followed: at most N + 1
//    own epochs unsolved;
//  - a 10 Hz receiver with both streams an hour back: every epoch solved,
//    those before the move as they come;
//  - corrections 3 s late, the receiver silent for 20 s or stopping: an
//    epoch waiting for its correction epoch is solved when that comes, not
//    when the receiver sends again (synchronous solving), and the last ones
//    after the receiver's last epoch.
TEST(SolverRecovery, TheLineGoesWithItsEvidenceBothWays)
{
    struct Row {
        const char* what;
        Changes changes;
        std::function<void(const LineRun& r)> check;
        const char* interval = "1";
        int seconds = 300;
    };
    const auto change = [](auto set) {
        Changes c;
        set(c);
        return c;
    };
    std::vector<Row> rows;
    for (const int by : { -30, -300, -599 })
        rows.push_back({ "both streams back", change([by](Changes& c) {
                            c.jumpAt = 150;
                            c.jumpBy = by;
                        }),
            [](const LineRun& r) {
                const size_t first = r.firstSolvedFrom(150);
                EXPECT_LE(first, 150u + 11) << "followed within 11 s";
                EXPECT_EQ(r.unsolved(first, r.codes.size()), 0);
                EXPECT_EQ(r.line.moves, 1);
                EXPECT_GE(r.ppprtk(first), static_cast<long>(r.codes.size() - first) - 15);
            } });
    for (const bool none : { false, true })
        for (const int after : { 0, 30 })
            rows.push_back({ none ? "the last 30 epochs sent again, no corrections"
                                  : "the last 30 epochs sent again, the corrections going on",
                change([none, after](Changes& c) {
                    for (int e = 120; e < 150; ++e)
                        c.again.push_back(e);
                    c.againAt = after == 0 ? 150 : -1;
                    c.againAfter = after;
                    c.noCorrections = none;
                }),
                [](const LineRun& r) {
                    EXPECT_EQ(r.solved(), static_cast<long>(r.codes.size())) << "every own epoch solved";
                    EXPECT_EQ(r.written, static_cast<int>(r.codes.size())) << "each once";
                    EXPECT_EQ(r.writtenTwice, 0);
                    EXPECT_TRUE(r.inTimeOrderOnce());
                    EXPECT_EQ(r.line.moves, 0);
                    EXPECT_EQ(r.line.repeats, 30);
                } });
    for (const auto& [count, by] : { std::pair<int, int> { 11, 600 }, { 60, 600 }, { 20, 130 } })
        rows.push_back({ "a run ahead longer than 10 s", change([count = count, by = by](Changes& c) {
                            c.rxAt = 150;
                            c.rxCount = count;
                            c.rxBy = by;
                        }),
            [count = count](const LineRun& r) {
                EXPECT_LE(r.unsolved(static_cast<size_t>(150 + count), r.codes.size()), 2);
                EXPECT_EQ(r.unsolved(0, 150), 0);
                EXPECT_EQ(r.line.moves, 2) << "there and back";
                EXPECT_EQ(r.line.discarded, 0);
            } });
    for (const auto& [count, by] : { std::pair<int, int> { 2, 18 }, { 5, 18 }, { 2, 100 }, { 5, 100 } })
        rows.push_back({ "the run's first epochs ahead", change([count = count, by = by](Changes& c) {
                            c.rxAt = 0;
                            c.rxCount = count;
                            c.rxBy = by;
                        }),
            [count = count](const LineRun& r) {
                EXPECT_LE(r.unsolved(static_cast<size_t>(count), r.codes.size()), count + 1);
                EXPECT_EQ(r.line.moves, 1);
            } });
    rows.push_back({ "a 10 Hz receiver, both streams an hour back", change([](Changes& c) {
                        c.jumpAt = 300;
                        c.jumpBy = -3600;
                    }),
        [](const LineRun& r) {
            EXPECT_EQ(r.solved(), static_cast<long>(r.codes.size())) << "every epoch solved";
            EXPECT_EQ(r.line.moves, 1);
            // An epoch between two correction epochs is served by the one
            // before it as it comes, not held for the next second's.
            int late = 0;
            for (size_t k = 0; k < 300; ++k)
                late += !(std::fabs(r.solvedAt[k] - 0.1 * static_cast<double>(k)) < 1e-6);
            EXPECT_EQ(late, 0) << "epochs before the move solved after they came";
        },
        "0.1", 60 });
    rows.push_back({ "corrections 3 s late, the receiver silent 20 s", change([](Changes& c) {
                        c.lag = -3;
                        c.silences = { { 200, 20 } };
                    }),
        [](const LineRun& r) {
            EXPECT_EQ(r.solved(), static_cast<long>(r.codes.size()) - 20) << "every epoch sent solved";
            for (const size_t k : { 197u, 198u, 199u, 297u, 298u, 299u })
                EXPECT_LE(r.solvedAt[k], static_cast<double>(k) + 3 + 1e-6) << "epoch " << k << " solved with its correction epoch";
        } });
    std::ostringstream figures;
    for (const Row& row : rows)
        for (const bool async : { false, true }) {
            const std::string what = std::string(row.what) + (async ? ", solveAsync" : ", solveSync");
            const sim::Scenario sc = atRate(row.seconds, row.interval, 1);
            const sim::Simulator s(sc);
            kerlon::test::Console quiet;
            Changes changes = row.changes;
            changes.async = async;
            const LineRun r = lineRun(s, sc, changes);
            SCOPED_TRACE(what + "\n" + r.console.substr(0, 3000));
            figures << what << ": solved " << r.solved() << " of " << r.codes.size() << ", PPP-RTK " << r.ppprtk()
                    << ", moves " << r.line.moves << ", restarts " << r.restarts << "\n";
            row.check(r);
        }
    std::cout << figures.str();
}

// One correction epoch of a stream every 1 or 5 s dated 60 or 100 s ahead,
// with the receiver in step, through solveAsync and solveSync: the stream's
// next epochs are taken and used as they come, the epoch ahead blocks none
// and is dropped once they came - PPP-RTK within 2 epochs of the run without
// it, the filter restarting no more, no correction epoch refused (neither
// for coming after it nor, the one of its time, for a copy of it). Beside it the epoch a NovAtel receiver hands over late after a 60 s
// silence (corrections every 5 s): the corrections queued meanwhile stay for
// the epochs after it, PPP-RTK again as soon as without that epoch.
TEST(SolverRecovery, ACorrectionEpochAheadBlocksNothing)
{
    std::ostringstream figures;
    for (const int cadence : { 1, 5 }) {
        const sim::Scenario sc = noiseless(300, cadence);
        const sim::Simulator s(sc);
        for (const bool async : { true, false }) {
            kerlon::test::Console quiet;
            Changes clean;
            clean.async = async;
            const LineRun base = lineRun(s, sc, clean);
            for (const int by : { 60, 100 }) {
                const std::string what = "corrections every " + std::to_string(cadence) + " s, one " + std::to_string(by)
                    + " s ahead, " + (async ? "solveAsync" : "solveSync");
                SCOPED_TRACE(what);
                Changes c = clean;
                c.redateFrom = 150;
                c.redateCount = 1;
                c.redateBy = by;
                const LineRun r = lineRun(s, sc, c);
                figures << what << ": PPP-RTK " << r.ppprtk() << " (" << base.ppprtk() << " without), restarts "
                        << r.restarts << " (" << base.restarts << ")\n";
                EXPECT_EQ(r.solved(), base.solved());
                EXPECT_GE(r.ppprtk(), base.ppprtk() - 2) << r.console.substr(0, 3000);
                EXPECT_EQ(r.restarts, base.restarts);
                // It is not used: no correction epoch after it is refused
                // for coming after it, nor the one of its time for a copy.
                EXPECT_EQ(r.refused, base.refused);
            }
        }
    }
    const sim::Scenario sc = noiseless(300, 5);
    const sim::Simulator s(sc);
    kerlon::test::Console quiet;
    Changes late;
    late.async = true;
    late.silences = { { 150, 60 } };
    late.lateBefore = true;
    Changes without = late;
    without.lateBefore = false;
    without.silences = { { 149, 61 } };
    const LineRun r = lineRun(s, sc, late), w = lineRun(s, sc, without);
    const auto firstPpprtkFrom = [](const LineRun& p, size_t k) {
        while (k < p.codes.size() && p.codes[k] < SOL_PPPRTK_FLOAT)
            ++k;
        return k;
    };
    EXPECT_GE(r.codes[149], 0) << "the epoch handed over late written";
    EXPECT_LE(firstPpprtkFrom(r, 210), firstPpprtkFrom(w, 210));
    figures << "the NovAtel epoch handed over late after 60 s: PPP-RTK again " << firstPpprtkFrom(r, 210) - 210
            << " s after the return (" << firstPpprtkFrom(w, 210) - 210 << " without it)\n";
    std::cout << figures.str();
}
