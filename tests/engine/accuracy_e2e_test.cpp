// End-to-end accuracy: simulated scenarios written as receiver and correction
// streams, replayed through the receiver drivers' and the correction
// decoder's reader threads (and the NTRIP client) into the PPP-RTK solver by
// a handler that does what the application does. Short scenarios (a few
// simulated minutes each); scripts/accuracy runs the long ones.
#include "engine/pppRTKSolver.h"
#include "support/accuracy_harness.h"
#include "support/occurrences.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sim = kerlon::test::sim;
using kerlon::test::occurrences;
namespace acc = kerlon::test::accuracy;
using pnt::v2::SOL_PPPRTK_FIXED_FAR;
using pnt::v2::SOL_PPPRTK_FIXED_PAR;
using pnt::v2::SOL_PPPRTK_FLOAT;
using pnt::v2::SOL_SPP;

namespace {

using acc::Loaded;
using acc::load;

std::string span(int minutes)
{
    return "start 2021-04-28 19:00:00\nduration " + std::to_string(minutes * 60) + "\ninterval 1\n";
}

void print(const char* what, const acc::RunResult& r)
{
    std::cout << what << "\n" << r.table();
}

// Fixed solutions without a wrong integer, every fix within 2 cm horizontally
// and 4 cm vertically of the truth. The first fix after the start or a restart
// is exempt: it is a partial fix from a single epoch of code (a few cm off).
void expectFixedAndAccurate(const acc::RunResult& r)
{
    bool first = true;
    int checked = 0;
    for (const acc::EpochResult& e : r.epochs) {
        if (e.restart) first = true;
        if (!e.ok || (e.code != SOL_PPPRTK_FIXED_PAR && e.code != SOL_PPPRTK_FIXED_FAR)) continue;
        if (first) {
            first = false;
            continue;
        }
        EXPECT_LT(e.h, 0.02) << "fix at " << e.tow;
        EXPECT_LT(e.v, 0.04) << "fix at " << e.tow;
        ++checked;
    }
    EXPECT_GT(checked, 0);
    EXPECT_EQ(r.stalls, 0);
    EXPECT_GT(r.integersChecked, 0);
    EXPECT_EQ(r.integersWrong, 0);
    ASSERT_FALSE(r.ttff.empty());
    EXPECT_GE(r.ttff.front(), 0) << "a fix within the span";
    ASSERT_GT(r.byCode.count(SOL_PPPRTK_FIXED_FAR), 0u);
    const acc::CodeFigures& f = r.byCode.at(SOL_PPPRTK_FIXED_FAR);
    EXPECT_LT(f.hMax, 0.02);
    EXPECT_LT(f.vMax, 0.04);
}

const std::string kStaticConventions = "mode conventions\nnoise off\nseed 11\n";

} // namespace

TEST(AccuracyE2E, StaticConventionsThroughNovatelAndUblox)
{
    const Loaded l = load(kStaticConventions + span(10));
    for (acc::Receiver rx : { acc::Receiver::Novatel, acc::Receiver::Ublox }) {
        acc::RunConfig cfg;
        cfg.receiver = rx;
        const acc::RunResult r = acc::runStreams(*l.sim, l.opt, cfg);
        print(rx == acc::Receiver::Novatel ? "static conventions, NovAtel, 10 min" : "static conventions, u-blox, 10 min",
            r);
        SCOPED_TRACE(rx == acc::Receiver::Novatel ? "NovAtel" : "u-blox");
        expectFixedAndAccurate(r);
    }
}

// The corrections through the NTRIP client from a loopback chunked caster
// give the solutions of the file feed; solveAsync fixes as well.
TEST(AccuracyE2E, NtripFeedAndAsyncSolving)
{
    const Loaded l = load(kStaticConventions + span(5));
    acc::RunConfig file;
    const acc::RunResult a = acc::runStreams(*l.sim, l.opt, file);
    acc::RunConfig ntrip;
    ntrip.feed = acc::CorrectionFeed::Ntrip;
    const acc::RunResult b = acc::runStreams(*l.sim, l.opt, ntrip);
    print("static conventions, NovAtel, corrections through NTRIP, 5 min", b);
    EXPECT_EQ(b.stalls, 0);
    ASSERT_EQ(a.epochs.size(), b.epochs.size());
    for (size_t i = 0; i < a.epochs.size(); ++i) {
        ASSERT_EQ(a.epochs[i].code, b.epochs[i].code) << "epoch " << i;
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(a.epochs[i].pos[k], b.epochs[i].pos[k]) << "epoch " << i;
    }
    acc::RunConfig async;
    async.async = true;
    const acc::RunResult c = acc::runStreams(*l.sim, l.opt, async);
    print("static conventions, NovAtel, solveAsync, 5 min", c);
    expectFixedAndAccurate(c);
}

// A 30 s correction outage: five calls without a solution (the next
// correction epoch awaited for the pairing tolerance, 5 s, as a late one),
// then single-point solutions until the corrections return, then PPP-RTK
// again.
TEST(AccuracyE2E, CorrectionOutageFallsBackAndRecovers)
{
    const Loaded l = load(kStaticConventions + span(5) + "correction_outage 150 179\n");
    const acc::RunResult r = acc::runStreams(*l.sim, l.opt, {});
    print("static conventions, 30 s correction outage at 150 s, 5 min", r);
    EXPECT_EQ(r.stalls, 0);
    const double t0 = l.sim->epochs().front().tow;
    size_t first = 0;
    while (first < r.epochs.size() && r.epochs[first].tow < t0 + 150)
        ++first;
    ASSERT_LT(first + 30, r.epochs.size());
    EXPECT_GE(r.epochs[first - 1].code, SOL_PPPRTK_FLOAT) << "PPP-RTK before the outage";
    for (size_t i = first; i < first + 5; ++i) {
        EXPECT_FALSE(r.epochs[i].ok) << "outage call " << i - first;
        EXPECT_TRUE(r.epochs[i].noCorrections);
    }
    for (size_t i = first + 5; i < first + 30; ++i)
        EXPECT_EQ(r.epochs[i].code, SOL_SPP) << "outage call " << i - first;
    bool recovered = false;
    for (size_t i = first + 30; i < r.epochs.size(); ++i)
        recovered = recovered || r.epochs[i].code >= SOL_PPPRTK_FIXED_PAR;
    EXPECT_TRUE(recovered) << "fixed again after the outage";
}

// A 6 s receiver gap: the filter restarts (the monitor says so) and fixes again.
TEST(AccuracyE2E, ReceiverGapRestartsAndFixesAgain)
{
    const Loaded l = load(kStaticConventions + span(8) + "gap 0 180 185\n");
    const acc::RunResult r = acc::runStreams(*l.sim, l.opt, {});
    print("static conventions, 6 s receiver gap at 180 s, 8 min", r);
    EXPECT_EQ(r.stalls, 0);
    EXPECT_NE(r.output.find("Monitor::checkTimeout"), std::string::npos);
    EXPECT_NE(r.output.find("reinitialize Kalman filter and all modules"), std::string::npos);
    EXPECT_GE(r.restarts, 1);
    ASSERT_GE(r.ttff.size(), 2u);
    EXPECT_GE(r.ttff.back(), 0) << "a fix after the restart";
    EXPECT_EQ(r.integersWrong, 0);
}

// The stream path and the in-memory path with the messages' quantisation
// give the same solutions.
TEST(AccuracyE2E, StreamPathEqualsInMemoryPath)
{
    const Loaded l = load("mode physics\nquantise on\nseed 4\n" + span(5));
    const acc::RunResult a = acc::runStreams(*l.sim, l.opt, {});
    const acc::RunResult b = acc::runInMemory(*l.sim, l.opt);
    print("physics, quantised corrections, NovAtel stream, 5 min", a);
    print("the same in memory", b);
    ASSERT_EQ(a.epochs.size(), b.epochs.size());
    int compared = 0;
    for (size_t i = 0; i < a.epochs.size(); ++i) {
        ASSERT_EQ(a.epochs[i].tow, b.epochs[i].tow);
        ASSERT_EQ(a.epochs[i].code, b.epochs[i].code) << "epoch " << i;
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(a.epochs[i].pos[k], b.epochs[i].pos[k], 1e-4) << "epoch " << i;
        compared += a.epochs[i].ok;
    }
    EXPECT_GT(compared, 100);
}

// The physical models with noise: the figures are reported (scripts/accuracy
// runs the long spans for docs/measurements.md); each run keeps pace with its
// corrections and gives PPP-RTK solutions for the expected share of epochs
// (with corrections every 2 s solveSync solves the epochs between two
// correction epochs with the last one, solveAsync with the newest).
TEST(AccuracyE2E, PhysicsScenariosReported)
{
    struct Case {
        const char* name;
        acc::Receiver receiver;
        bool async;
        int minutes;
        const char* extra;
        double share; // of the epochs with a PPP-RTK solution, at least
    };
    const Case cases[] = {
        { "static", acc::Receiver::Novatel, false, 10, "", 0.95 },
        { "vehicle (1500 m circle, 12 m/s)", acc::Receiver::Novatel, false, 10, "track 36.0 127.5 80 1500 12\n",
            0.95 },
        { "cycle slip on PRN 12 at 5 min", acc::Receiver::Novatel, false, 10, "slip 12 300 both\n", 0.95 },
        { "corrections every 2 s", acc::Receiver::Novatel, false, 10, "corrections 2\n", 0.95 },
        { "corrections every 2 s, solveAsync", acc::Receiver::Novatel, true, 10, "corrections 2\n", 0.95 },
        { "unsteered receiver clock", acc::Receiver::Ublox, false, 5, "clock drifting\n", 0.95 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load("mode physics\nseed 9\n" + span(c.minutes) + c.extra);
        acc::RunConfig cfg;
        cfg.receiver = c.receiver;
        cfg.async = c.async;
        const acc::RunResult r = acc::runStreams(*l.sim, l.opt, cfg);
        std::cout << "physics, " << c.name << ", " << (c.receiver == acc::Receiver::Novatel ? "NovAtel" : "u-blox")
                  << ", " << c.minutes << " min\n"
                  << r.table();
        EXPECT_EQ(r.stalls, 0);
        int ppprtk = 0;
        for (const auto& [code, f] : r.byCode)
            if (code >= SOL_PPPRTK_FLOAT) ppprtk += f.epochs;
        EXPECT_GE(ppprtk, static_cast<int>(c.share * static_cast<double>(l.sim->epochs().size())));
        ASSERT_FALSE(r.ttff.empty());
        EXPECT_GE(r.ttff.front(), 0) << "a fix within the span";
    }
}

namespace {

// A receiver clock that is not steered: it drifts 3.5 microseconds a second
// (1 km/s) from 0.2 ms and is reset by a whole millisecond whenever it
// leaves +-0.5 ms, at 200 s and 486 s; the phase jumps with the code or runs on.
std::string unsteeredClock(bool phaseRunsOn)
{
    return std::string("clock drifting\nclock_drift -3.5e-6\nclock_reset_phase ")
        + (phaseRunsOn ? "continuous\n" : "jumps\n");
}

// GPS seconds of week of the epochs at which the simulated clock was reset.
std::vector<double> clockResets(const sim::Simulator& s)
{
    std::vector<double> t;
    const std::vector<sim::Epoch>& e = s.epochs();
    for (size_t k = 1; k < e.size(); ++k)
        if (std::fabs(e[k].clock - e[k - 1].clock) > 1.5e5) t.push_back(e[k].tow);
    return t;
}

} // namespace

// Fixed solutions stay trustworthy under what a receiver and a correction
// service really do. In every row and seed: no epoch coded fixed (4 or 5)
// lies more than 0.5 m (3-D) from the truth, the first epoch coded fixed
// after the start and after every restart lies within 10 cm, and after a slip
// burst or a receiver clock reset PPP-RTK is fixed again within 60 s.
TEST(AccuracyE2E, FixedSolutionsStayTrustworthy)
{
    struct Row {
        const char* name;
        std::string extra; // scenario lines
        double burst; // s after the start of a slip burst; < 0 none
        acc::Receiver receiver = acc::Receiver::Novatel;
        int minutes = 3;
    };
    const Row rows[] = {
        { "slip burst on every satellite, both frequencies", "slip 0 100 both\n", 100 },
        { "slip burst on every satellite, L1", "slip 0 100 L1\n", 100 },
        { "slip burst on every satellite but PRN 20", "slip -20 100 both\n", 100 },
        { "unsteered receiver clock, two resets, phase jumps with the code", unsteeredClock(false), -1,
            acc::Receiver::Ublox, 10 },
        { "unsteered receiver clock, two resets, phase runs on", unsteeredClock(true), -1,
            acc::Receiver::Ublox, 10 },
        { "noisier receiver: code 0.6 m, phase 5 mm", "code_sigma 0.6\nphase_sigma 0.005\n", -1 },
        { "filter restart in mid-run: 6 s receiver gap", "gap 0 100 105\n", -1 },
        { "one correction frame with other orbit and clock values", "correction_damage 100\n", -1 },
        { "5 % of the correction frames so damaged", "correction_damage_share 0.05\n", -1 },
    };
    for (const Row& row : rows) {
        for (int seed : { 1, 2, 3 }) {
            SCOPED_TRACE(testing::Message() << row.name << ", seed " << seed);
            const Loaded l
                = load("mode physics\nseed " + std::to_string(seed) + "\n" + span(row.minutes) + row.extra);
            acc::RunConfig cfg;
            cfg.receiver = row.receiver;
            const acc::RunResult r = acc::runStreams(*l.sim, l.opt, cfg);
            std::cout << "physics, " << row.name << ", seed " << seed << ", "
                      << (row.receiver == acc::Receiver::Novatel ? "NovAtel" : "u-blox") << ", "
                      << row.minutes << " min\n"
                      << r.table();
            EXPECT_EQ(r.stalls, 0);
            const double t0 = l.sim->epochs().front().tow;
            // Slip bursts and clock resets, s after the start, and the first
            // fixed epoch after each.
            std::vector<double> events = clockResets(*l.sim);
            const size_t resets = events.size();
            for (double& t : events)
                t -= t0;
            if (row.burst >= 0) events.push_back(row.burst);
            std::vector<double> refixed(events.size(), -1);
            bool first = true;
            int fixes = 0;
            for (const acc::EpochResult& e : r.epochs) {
                if (e.restart) first = true;
                if (!e.ok || e.code < SOL_PPPRTK_FIXED_PAR) continue;
                ++fixes;
                const double error = std::hypot(e.h, e.v);
                EXPECT_LE(error, 0.5) << "fixed at " << e.tow;
                if (first) {
                    EXPECT_LE(error, 0.10) << "first fix of the start or a restart, at " << e.tow;
                }
                first = false;
                for (size_t k = 0; k < events.size(); ++k)
                    if (refixed[k] < 0 && e.tow - t0 > events[k]) refixed[k] = e.tow - t0;
            }
            EXPECT_GT(fixes, 0);
            if (row.burst >= 0) {
                EXPECT_GE(r.restarts, 1) << "the burst restarts the estimation";
            }
            if (row.receiver == acc::Receiver::Ublox) {
                EXPECT_EQ(resets, 2u) << "clock resets in the span";
                EXPECT_EQ(occurrences(r.output, "receiver clock jump of 1 ms"), resets);
            }
            for (size_t k = 0; k < events.size(); ++k) {
                EXPECT_GE(refixed[k], 0) << "fixed again after the event at " << events[k] << " s";
                EXPECT_LE(refixed[k], events[k] + 60)
                    << "fixed again within 60 s of the event at " << events[k];
            }
        }
    }
}

// The solution code is a promise a user acts on. Under what strains it -
// damaged correction epochs (valid frames, orbit and clock of half the
// satellites replaced by values of 0.1 to 200 m), a noisier receiver, the
// edge of the service area (corrections of the nearest grid node), a late
// evening with few satellites - in every row and seed: no epoch coded fixed
// lies more than 0.5 m (3-D) from the truth, none coded float more than 3 m,
// at most 1 % of the fixed epochs hold a wrong integer and at most 0.1 % lie
// more than 0.3 m off. scripts/accuracy/sweep_kinds.sh runs the hour-long
// versions over many seeds.
TEST(AccuracyE2E, SolutionCodesStayHonestUnderStrain)
{
    std::string run;
    for (int t = 60; t < 90; ++t)
        run += "correction_damage " + std::to_string(t) + "\n";
    struct Row {
        const char* name;
        std::string scenario; // after mode and seed
    };
    const Row rows[] = {
        { "20 % of the correction epochs damaged", span(8) + "correction_damage_share 0.2\n" },
        { "30 damaged correction epochs in a row", span(4) + run },
        { "noisier receiver: code 0.6 m, phase 5 mm", span(8) + "code_sigma 0.6\nphase_sigma 0.005\n" },
        { "north-west corner of the service area", span(6) + "site 38.9 124.1 20\n" },
        { "evening, few satellites, a low one rising",
            "start 2021-04-28 21:00:00\nduration 480\ninterval 1\nsite 36.37 127.36 95\n" },
    };
    for (const Row& row : rows) {
        for (int seed : { 4, 5 }) {
            SCOPED_TRACE(testing::Message() << row.name << ", seed " << seed);
            const Loaded l = load("mode physics\nseed " + std::to_string(seed) + "\n" + row.scenario);
            const acc::RunResult r = acc::runStreams(*l.sim, l.opt, acc::RunConfig());
            std::cout << "physics, " << row.name << ", seed " << seed << "\n" << r.table();
            EXPECT_EQ(r.stalls, 0);
            int epochs = 0, reported = 0;
            for (const acc::EpochResult& e : r.epochs) {
                ++epochs;
                if (!e.ok) continue;
                ++reported;
                const double error = std::hypot(e.h, e.v);
                if (e.code >= SOL_PPPRTK_FIXED_PAR) {
                    EXPECT_LE(error, 0.5) << "coded fixed at " << e.tow;
                } else if (e.code == SOL_PPPRTK_FLOAT) {
                    EXPECT_LE(error, 3.0) << "coded float at " << e.tow;
                }
            }
            EXPECT_GE(reported, epochs - 2) << "every epoch after the first gets a position";
            EXPECT_LE(100 * r.fixedWithWrongInteger, r.fixedEpochs) << "fixed epochs with a wrong integer";
            EXPECT_LE(1000 * r.fixedOver30cm, r.fixedEpochs) << "fixed epochs more than 0.3 m off";
        }
    }
}

// An ephemeris change costs no fixed epochs. At 19:00 most satellites'
// corrections move to a new IODE (four of them eight seconds before); the 5
// minutes after the change hold, over the runs, at least 0.9 times the epochs
// coded fixed of the 5 minutes before, also when the correction epochs of the
// change are damaged, and the damage never reaches a position (no fixed epoch
// more than 0.5 m off, no float epoch more than 3 m). The console calls only
// damaged values inconsistent: the first correction epoch of the start is
// held until the second confirms it, and the sound change passes without a
// word. scripts/accuracy/sweep_iode.sh runs more seeds and changes.
TEST(AccuracyE2E, EphemerisChangeCostsNoFixedEpochs)
{
    const double change = 327600; // 19:00:00
    struct Row {
        const char* name;
        std::string extra; // scenario lines
        bool damaged;
    };
    const Row rows[] = {
        { "sound corrections", "", false },
        { "the correction epochs of 19:00:00 to 19:00:02 damaged",
            "correction_damage 600\ncorrection_damage 601\ncorrection_damage 602\n", true },
    };
    for (const Row& row : rows) {
        int before = 0, after = 0;
        for (int seed : { 1, 2 }) {
            SCOPED_TRACE(testing::Message() << row.name << ", seed " << seed);
            const Loaded l = load("mode physics\nseed " + std::to_string(seed)
                + "\nstart 2021-04-28 18:50:00\nduration 900\ninterval 1\n" + row.extra);
            // The span holds the change: satellites whose IODE changes in it.
            std::map<int, std::set<int>> iodes;
            for (const sim::Epoch& e : l.sim->epochs())
                for (const sim::SatEpoch& s : e.sats)
                    iodes[s.prn].insert(s.iode);
            int changed = 0;
            for (const auto& [prn, set] : iodes)
                changed += set.size() > 1;
            ASSERT_GE(changed, 4) << "observed satellites changing IODE in the span";
            const acc::RunResult r = acc::runStreams(*l.sim, l.opt, acc::RunConfig());
            std::cout << "physics, across the ephemeris change at 19:00, " << row.name << ", seed " << seed << "\n"
                      << r.table();
            EXPECT_EQ(r.stalls, 0);
            EXPECT_EQ(r.output.find("PPPRTKSolver::process:: orbit and clock corrections held until a second epoch "
                                    "confirms them, PRN: "),
                r.output.find("PPPRTKSolver::process:: ")) << "the first line of the engine";
            EXPECT_EQ(occurrences(r.output, "orbit or clock corrections inconsistent with their history, previous "
                                            "values kept, PRN: "),
                row.damaged ? 3u : 0u);
            EXPECT_EQ(occurrences(r.output, "inconsistent with their history"), row.damaged ? 3u : 0u);
            for (const acc::EpochResult& e : r.epochs) {
                if (!e.ok) continue;
                const double error = std::hypot(e.h, e.v);
                if (e.code >= SOL_PPPRTK_FIXED_PAR) {
                    EXPECT_LE(error, 0.5) << "coded fixed at " << e.tow;
                    before += e.tow >= change - 300 && e.tow < change;
                    after += e.tow >= change && e.tow < change + 300;
                } else if (e.code == SOL_PPPRTK_FLOAT) {
                    EXPECT_LE(error, 3.0) << "coded float at " << e.tow;
                }
            }
        }
        std::cout << row.name << ": fixed epochs 5 min before the change " << before << ", after " << after << "\n";
        EXPECT_GT(before, 300) << row.name;
        EXPECT_GE(10 * after, 9 * before) << row.name << ": fixed epochs after the change";
    }
}

// With the engine's own conventions, no noise and exact corrections, a
// drifting clock with its resets is followed as exactly as a steered one,
// whether the phase jumps with the code or not: no restart, one line per
// reset, every fix but the first epoch's within 2 mm (3-D) of the truth.
TEST(AccuracyE2E, UnsteeredClockReproducedWithTheEngineConventions)
{
    for (bool phaseRunsOn : { false, true }) {
        SCOPED_TRACE(phaseRunsOn ? "phase runs on" : "phase jumps with the code");
        const Loaded l = load(kStaticConventions + span(10) + unsteeredClock(phaseRunsOn));
        ASSERT_EQ(clockResets(*l.sim).size(), 2u);
        const acc::RunResult r = acc::runInMemory(*l.sim, l.opt);
        print(phaseRunsOn ? "static conventions, unsteered clock, phase runs on, 10 min"
                          : "static conventions, unsteered clock, phase jumps, 10 min",
            r);
        EXPECT_EQ(r.restarts, 0);
        EXPECT_EQ(occurrences(r.output, "receiver clock jump of 1 ms"), 2u);
        EXPECT_EQ(
            occurrences(r.output, "carrier phase moved 1 ms to follow the code"), phaseRunsOn ? 2u : 0u);
        expectFixedAndAccurate(r);
        int fixes = 0;
        for (size_t i = 1; i < r.epochs.size(); ++i) {
            const acc::EpochResult& e = r.epochs[i];
            if (!e.ok || e.code < SOL_PPPRTK_FIXED_PAR) continue;
            EXPECT_LT(std::hypot(e.h, e.v), 0.002) << "fix at " << e.tow;
            ++fixes;
        }
        EXPECT_GT(fixes, 590);
    }
}
