// PPP-RTK solver driver: pairing of observation and correction epochs in
// solveSync and solveAsync with their console lines, the single-point and
// station fallbacks, the solution code from the estimator's results, and a
// reset from a second thread while epochs are solved.
#include "engine/pppRTKSolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "gnss/orbit.h"
#include "support/console.h"
#include "support/memorystream.h"
#include "support/occurrences.h"
#include "support/simulator/simulator.h"

using kerlon::test::Console;
using pnt::v2::PPPRTKSolver;

namespace {

const std::string NAV = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n";

const _gps_data& simulatedEpoch()
{
    return kerlon::test::simulatedReceiverEpoch();
}

struct SolverFixture : ::testing::Test {
    std::unique_ptr<PPPRTKSolver> s = std::make_unique<PPPRTKSolver>("TEST");
    kerlon::test::MemoryStream device;

    void SetUp() override
    {
        s->m_outputStream = &device;
        s->m_outputFlags = PPPRTKSolver::OUTPUT_GGA;
    }

    // A new solver writing GGA sentences to the device.
    void renew()
    {
        s = std::make_unique<PPPRTKSolver>("TEST");
        SetUp();
    }
    // A new solver with these epochs queued.
    void renew(const std::vector<double>& obs, const std::vector<uint32_t>& corr)
    {
        renew();
        for (double t : obs)
            s->addObservationData(&epochAt(t));
        for (uint32_t e : corr)
            s->m_ssrQueue.push_back(*kerlon::test::correctionEpoch(e));
    }

    // The simulated epoch tagged with another second of week.
    static const _gps_data& epochAt(double tow)
    {
        static thread_local _gps_data e;
        e = simulatedEpoch();
        e.tow = tow;
        e.obs.tow = tow;
        return e;
    }
    void observations(std::initializer_list<double> tows)
    {
        for (double t : tows)
            s->addObservationData(&epochAt(t));
    }
    void corrections(std::initializer_list<uint32_t> epochs)
    {
        for (uint32_t e : epochs)
            s->m_ssrQueue.push_back(*kerlon::test::correctionEpoch(e));
    }
    std::vector<double> queuedTows() const
    {
        std::vector<double> v;
        for (const _gps_data& g : s->m_gpsQueue)
            v.push_back(g.tow);
        return v;
    }
    // The solve calls of one receiver epoch as the program makes them
    // (solveAsync once, solveSync while an epoch is due): the solutions given.
    // written (optional) receives the time of each solution.
    size_t solveAsTheProgram(bool async, std::vector<double>* written = nullptr)
    {
        s->m_solutionMode = async ? 1 : 0;
        size_t solved = 0;
        auto once = [&] {
            const bool ok = async ? s->solveAsync() : s->solveSync();
            solved += ok;
            if (ok && written) written->push_back(s->m_lastGps.tow);
            return ok;
        };
        kerlon::test::solveAsTheProgram(*s, once, async);
        return solved;
    }
    std::vector<int> queuedEpochs() const
    {
        std::vector<int> v;
        for (const _tarvo_data& d : s->m_ssrQueue)
            v.push_back(static_cast<int>(d.epoch));
        return v;
    }
};

} // namespace

// Estimated pairs: which epochs were used, what stays queued. Without
// ephemerides the estimation is skipped and the receiver position is the
// solution, so every estimated pair ends with a written sentence.
TEST_F(SolverFixture, SyncPairsByTime)
{
    struct Case {
        const char* what;
        std::vector<double> obs;
        std::vector<uint32_t> corr;
        double usedTow;
        int usedEpoch;
        std::vector<double> obsLeft;
        std::vector<int> corrLeft;
        bool matched;
    };
    const Case cases[] = {
        { "older correction dropped", { 100, 101 }, { 98, 100, 103 }, 100, 100, { 101 }, { 103 }, false },
        { "no equal correction: the oldest", { 100, 101 }, { 98, 103 }, 100, 98, { 101 }, { 103 }, false },
        { "equal heads", { 100, 101 }, { 100, 101 }, 100, 100, { 101 }, { 101 }, true },
        { "across the week end", { 0, 1 }, { 604799, 0 }, 0, 0, { 1 }, {}, false },
        { "60 s across the week end", { 30, 31 }, { 604790, 30 }, 30, 30, { 31 }, {}, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        renew(c.obs, c.corr);
        const size_t before = device.writes();
        Console con;
        EXPECT_TRUE(s->solveSync());
        EXPECT_EQ(s->m_lastGps.tow, c.usedTow);
        EXPECT_EQ(static_cast<int>(s->m_lastSsr.epoch), c.usedEpoch);
        EXPECT_EQ(s->m_epoch, static_cast<int>(c.usedTow));
        EXPECT_EQ(queuedTows(), c.obsLeft);
        EXPECT_EQ(queuedEpochs(), c.corrLeft);
        EXPECT_EQ(s->m_solutionType, pnt::v2::SOL_SPP);
        EXPECT_EQ(s->m_ssrEpoch, -1) << "no PPP-RTK solution";
        EXPECT_EQ(device.writes(), before + 1);
        EXPECT_EQ(con.said("time not matched"), !c.matched) << con.out.str();
        EXPECT_TRUE(con.said("PPPRTKSolver::solve::try to solve ==> ")) << con.out.str();
        EXPECT_TRUE(con.warned("ephemerides < 4; PPPRTK not processed : 0")) << con.err.str();
        if (!c.matched) {
            std::ostringstream head;
            head << "  gps first tow: " << c.obs.front() << " (" << c.obs.size() << ")";
            EXPECT_TRUE(con.said(head.str())) << con.out.str();
        }
    }
}

// A single-point position of the stale route is written to the output device
// as every other one.
TEST_F(SolverFixture, SyncStaleObservationsGiveSinglePointWithItsSentence)
{
    observations({ 100 });
    corrections({ 106 });
    Console con;
    EXPECT_TRUE(s->solveSync());
    EXPECT_TRUE(con.said("PPPRTKSolver::solve::try to solve SPP using the last GPS data")) << con.out.str();
    EXPECT_EQ(s->m_solutionType, pnt::v2::SOL_SPP);
    EXPECT_EQ(s->m_epoch, 100);
    EXPECT_EQ(s->m_ssrEpoch, -1);
    EXPECT_TRUE(s->m_gpsQueue.empty());
    EXPECT_EQ(queuedEpochs(), std::vector<int>({ 106 }));
    ASSERT_EQ(device.writes(), 1u) << "the epoch's GGA sentence";
    const std::vector<uint8_t> bytes = device.written();
    const std::string gga(bytes.begin(), bytes.end());
    EXPECT_EQ(gga.rfind("$GPGGA,", 0), 0u) << gga;
    EXPECT_NE(gga.find(",E,1,"), std::string::npos) << "quality 1: " << gga;
    // The stand-alone position, not the flagged receiver position.
    const double* p = s->m_position;
    const double* r = simulatedEpoch().pos;
    EXPECT_LT(std::hypot(p[0] - r[0], p[1] - r[1], p[2] - r[2]), 100.0);
    EXPECT_NE(p[0], r[0]);
}

// Observation epochs before the oldest queued correction epoch, whose own
// correction epochs will not come (a later one is queued): each is solved
// single-point at once, one a call and in order, with its sentence - none is
// dropped, also across the week end and at any lag within the queue's lead -
// and the correction epochs are kept for the receiver's later epochs.
TEST_F(SolverFixture, SyncSolvesEpochsBeforeTheOldestCorrectionSinglePointAtOnce)
{
    struct Case {
        const char* what;
        std::vector<double> obs;
        std::vector<uint32_t> corr;
        std::vector<int> singlePoint; // solved single-point, in order
    };
    const Case cases[] = {
        { "3 s before", { 100, 101, 102, 103, 104 }, { 103 }, { 100, 101, 102 } },
        { "one epoch 1 s before", { 104, 105 }, { 105 }, { 104 } },
        { "the receiver 7 s behind a 5 s stream", { 100, 101 }, { 105, 107, 110 }, { 100, 101 } },
        { "across the week end", { 604798, 604799, 0, 1 }, { 0 }, { 604798, 604799 } },
        { "119 s across the week end", { 604799, 0 }, { 119, 120 }, { 604799, 0 } },
        { "60 s across the week end", { 604790, 604791 }, { 50, 51 }, { 604790, 604791 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        renew(c.obs, c.corr);
        const size_t before = device.writes();
        for (size_t k = 0; k < c.singlePoint.size(); ++k) {
            SCOPED_TRACE(c.singlePoint[k]);
            Console con;
            EXPECT_TRUE(s->solveSync());
            // Said where such epochs begin, then once in 60.
            EXPECT_EQ(con.said("try to solve SPP using the last GPS data"), k == 0) << con.out.str();
            EXPECT_EQ(s->m_solutionType, pnt::v2::SOL_SPP);
            EXPECT_EQ(s->m_epoch, c.singlePoint[k]);
            EXPECT_EQ(s->m_ssrEpoch, -1);
            EXPECT_EQ(s->m_gpsQueue.size(), c.obs.size() - k - 1);
            EXPECT_EQ(queuedEpochs().size(), c.corr.size()) << "the corrections are kept";
            EXPECT_EQ(device.writes(), before + k + 1) << "each epoch's GGA sentence";
        }
        if (s->m_gpsQueue.empty()) continue;
        // The epoch of the oldest correction is paired with it.
        const double next = s->m_gpsQueue.front().tow;
        Console con;
        EXPECT_TRUE(s->solveSync());
        EXPECT_TRUE(con.said("PPPRTKSolver::solve::try to solve ==> ")) << con.out.str();
        EXPECT_EQ(s->m_lastGps.tow, next);
        EXPECT_EQ(static_cast<double>(s->m_lastSsr.epoch), next);
        EXPECT_EQ(device.writes(), before + c.singlePoint.size() + 1);
    }
}

// An observation epoch between two correction epochs of the stream's cadence
// is solved with the last one within the acceptable offset; one on the
// cadence waits for its own, and one too far from the last goes the way of an
// observation without corrections. The cadence is the most common step over
// the recent correction epochs (the smaller on a tie): a lost correction
// epoch does not double it, so an epoch on the real cadence is not solved
// with the older correction epoch.
TEST_F(SolverFixture, SyncSolvesEpochsBetweenCorrectionEpochsWithTheLastOne)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> paired; // correction epochs solved with their observation epochs
        double tow;
        bool between; // solved with the newest correction epoch instead of waiting
    };
    const std::vector<uint32_t> every5 = { 95, 100 };
    const Case cases[] = {
        { "5 s", every5, 101, true },
        { "5 s", every5, 104, true },
        { "5 s: on the cadence", every5, 105, false },
        { "5 s: on the cadence", every5, 110, false },
        { "5 s", every5, 117, true },
        { "5 s: too far", every5, 121, false },
        { "2 s, 106 lost: on the cadence", { 100, 102, 104, 108 }, 110, false },
        { "2 s, 106 lost", { 100, 102, 104, 108 }, 109, true },
        { "2 s, 106 lost", { 100, 102, 104, 108 }, 111, true },
        { "2 s, the first step lost", { 100, 104, 106, 108 }, 110, false },
        { "2 s against one 4 s step", { 100, 102, 106 }, 108, false },
        { "5 s, 105 lost: on the cadence", { 95, 100, 110, 115 }, 120, false },
        { "5 s, 105 lost", { 95, 100, 110, 115 }, 118, true },
        { "the cadence became 4 s", { 100, 102, 104, 108, 112, 116 }, 118, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << ", epoch " << c.tow);
        renew();
        // The pairing alone, on the receiver epochs as they are queued (the
        // receiver's line, which would hold an epoch seconds after the last
        // with nothing to witness the gap, is tested below).
        s->m_holdByLine = false;
        for (uint32_t t : c.paired) {
            observations({ static_cast<double>(t) });
            corrections({ t });
            Console quiet;
            ASSERT_TRUE(s->solveSync());
            ASSERT_EQ(static_cast<int>(s->m_lastSsr.epoch), static_cast<int>(t));
        }
        observations({ c.tow, c.tow + 1 });
        Console con;
        EXPECT_EQ(s->solveSync(), c.between) << con.out.str();
        EXPECT_EQ(con.said("PPPRTKSolver::solve::try to solve ==> "), c.between) << con.out.str();
        EXPECT_EQ(con.said(" no SSR data"), !c.between) << con.out.str();
        EXPECT_EQ(static_cast<int>(s->m_lastSsr.epoch), static_cast<int>(c.paired.back()));
        EXPECT_EQ(s->m_gpsQueue.size(), c.between ? 1u : 2u);
        EXPECT_EQ(s->m_lastGps.tow, c.between ? c.tow : static_cast<double>(c.paired.back()));
    }
}

// Receiver epochs every second and correction epochs arriving late, in
// several orders; the calls are the program's: one per receiver epoch, and
// one more while both queues hold epochs. No epoch is solved twice and none
// goes back in time: each solution is of a later epoch than the one before,
// and so are the GGA sentences written. Corrections up to 5 s late still
// serve most epochs (a correction epoch the pairing left behind, older than
// the one used last, no longer sends the queue down the single-point path).
TEST_F(SolverFixture, SyncSolvesEachEpochOnceInTimeOrder)
{
    struct Case {
        const char* what;
        int cadence; // s between correction epochs
        double latency; // s after its epoch a correction epoch arrives
        int first; // first correction epoch sent
        int lostFrom, lostTo; // correction epochs in [lostFrom, lostTo) never arrive
        int withCorrections; // solutions at least paired with a correction epoch
    };
    const Case cases[] = {
        { "1 s, 3.5 s late: single points first", 1, 3.5, 100, 0, 0, 45 },
        { "1 s, 3 s late", 1, 3.0, 100, 0, 0, 55 },
        { "1 s, half a second late", 1, 0.5, 100, 0, 0, 55 },
        { "5 s, 2.5 s late", 5, 2.5, 100, 0, 0, 50 },
        { "5 s, 3.2 s late", 5, 3.2, 100, 0, 0, 45 },
        { "5 s, 4.5 s late", 5, 4.5, 100, 0, 0, 45 },
        { "1 s, 4.5 s late", 1, 4.5, 100, 0, 0, 45 },
        { "corrections begin 8 s after the receiver", 1, 0.5, 108, 0, 0, 45 },
        { "corrections stop for 15 s", 1, 1.5, 100, 120, 135, 35 },
        { "1 s, 5.5 s late: beyond the tolerance", 1, 5.5, 100, 0, 0, 0 },
        { "2 s, 7 s late: beyond the tolerance", 2, 7.0, 100, 0, 0, 0 },
    };
    const int last = 160;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        const size_t before = device.written().size();
        std::vector<double> solved;
        int withCorrections = 0;
        int next = c.first; // next correction epoch to arrive
        Console con;
        auto solve = [&] {
            if (!s->solveSync()) return;
            solved.push_back(s->m_lastGps.tow);
            if (con.said("try to solve ==> ")) ++withCorrections;
        };
        for (int t = 100; t <= last; ++t) {
            for (; next + c.latency <= t; next += c.cadence)
                if (next < c.lostFrom || next >= c.lostTo) corrections({ static_cast<uint32_t>(next) });
            observations({ static_cast<double>(t) });
            con.out.str("");
            solve();
            if (!s->m_gpsQueue.empty() && !s->m_ssrQueue.empty()) {
                con.out.str("");
                solve();
            }
        }
        ASSERT_FALSE(solved.empty());
        for (size_t k = 1; k < solved.size(); ++k)
            EXPECT_GT(solved[k], solved[k - 1]) << "solution " << k;
        EXPECT_LE(solved.size(), static_cast<size_t>(last - 100 + 1));
        EXPECT_GE(withCorrections, c.withCorrections);

        // The GGA sentences written in this case, by their UTC times.
        const std::vector<uint8_t> bytes = device.written();
        std::istringstream text(std::string(bytes.begin() + static_cast<std::ptrdiff_t>(before), bytes.end()));
        std::vector<double> times;
        for (std::string line; std::getline(text, line);) {
            if (line.rfind("$GPGGA,", 0) != 0) continue;
            const double hhmmss = std::stod(line.substr(7));
            times.push_back(std::floor(hhmmss / 10000) * 3600 + std::fmod(std::floor(hhmmss / 100), 100) * 60
                + std::fmod(hhmmss, 100));
        }
        EXPECT_LE(times.size(), solved.size());
        for (size_t k = 1; k < times.size(); ++k)
            EXPECT_GT(times[k], times[k - 1]) << "sentence " << k;
    }
}

// Every queued correction epoch more than the tolerance (5 s) older than the
// oldest receiver epoch: none will serve a queued receiver epoch. The oldest
// is solved single-point at once, with its sentence (not dropped), the stale
// corrections go, and the epochs after it follow without a wait - also
// across the week end.
TEST_F(SolverFixture, SyncSolvesAnEpochSinglePointWhenEveryQueuedCorrectionIsOlder)
{
    struct Case {
        const char* what;
        std::vector<double> obs;
        std::vector<uint32_t> corr;
    };
    const Case cases[] = {
        { "6 s older", { 200, 201, 202 }, { 190, 194 } },
        { "a minute older", { 200, 201, 202 }, { 140 } },
        { "across the week end", { 3, 4, 5 }, { 604790, 604796 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        renew(c.obs, c.corr);
        const size_t before = device.writes();
        for (size_t k = 0; k < c.obs.size(); ++k) {
            SCOPED_TRACE(k);
            Console con;
            EXPECT_TRUE(s->solveSync()) << con.out.str();
            EXPECT_EQ(s->m_epoch, static_cast<int>(c.obs[k]));
            EXPECT_EQ(s->m_solutionType, pnt::v2::SOL_SPP);
            EXPECT_EQ(s->m_ssrEpoch, -1);
            EXPECT_EQ(device.writes(), before + k + 1) << "each epoch's sentence";
            EXPECT_TRUE(s->m_ssrQueue.empty());
            EXPECT_EQ(s->m_gpsQueue.size(), c.obs.size() - k - 1);
        }
    }
}

TEST_F(SolverFixture, SyncWaitsForOlderCorrectionsThenPairsCandidates)
{
    observations({ 100, 101 });
    corrections({ 97 });
    for (int call = 1; call <= 3; ++call) {
        Console con;
        EXPECT_FALSE(s->solveSync()) << call;
        EXPECT_EQ(con.count("waiting the matched SSR"), 1) << call;
        EXPECT_EQ(s->m_gpsQueue.size(), 2u);
    }
    Console con;
    EXPECT_TRUE(s->solveSync());
    EXPECT_TRUE(con.said("PPPRTKSolver::solve:: candidate blobs")) << con.out.str();
    EXPECT_TRUE(con.said("  gps tow: 100")) << con.out.str();
    EXPECT_TRUE(con.said("  ssr epoch: 97")) << con.out.str();
    EXPECT_EQ(s->m_lastGps.tow, 100);
    EXPECT_EQ(static_cast<int>(s->m_lastSsr.epoch), 97);
    EXPECT_EQ(queuedTows(), std::vector<double>({ 101 }));
    EXPECT_EQ(queuedEpochs(), std::vector<int>({ 97 }));
}

// Without corrections the first three calls wait for them; from the fourth
// on each call solves the oldest waiting epoch single-point (the receiver's
// position) with its sentence, so every epoch is solved once and in order,
// none dropped; a call with no epoch queued writes nothing. An epoch that has
// waited as long as the pairing tolerance (5 s) is solved without a wait.
TEST_F(SolverFixture, SyncWithoutCorrectionsSolvesEveryEpochSinglePointFromTheFourthCall)
{
    std::vector<int> solved;
    for (int t = 100; t < 110; ++t) {
        s->addObservationData(&epochAt(t));
        Console con;
        const bool ok = s->solveSync();
        // Said where the calls without corrections begin, then once in 60.
        EXPECT_EQ(con.said("PPPRTKSolver::solve:: no SSR data"), t == 100) << t;
        EXPECT_EQ(ok, t >= 103) << t;
        EXPECT_EQ(s->m_gpsQueue.size(), t < 103 ? static_cast<size_t>(t - 99) : 3u) << t;
        if (!ok) continue;
        EXPECT_EQ(s->m_solutionType, pnt::v2::SOL_SPP);
        EXPECT_EQ(s->m_ssrEpoch, -1);
        EXPECT_EQ(s->m_position[0], simulatedEpoch().pos[0]) << "the receiver's position";
        solved.push_back(s->m_epoch);
    }
    while (!s->m_gpsQueue.empty()) {
        Console con;
        ASSERT_TRUE(s->solveSync());
        solved.push_back(s->m_epoch);
    }
    std::vector<int> every;
    for (int t = 100; t < 110; ++t)
        every.push_back(t);
    EXPECT_EQ(solved, every);
    EXPECT_EQ(device.writes(), every.size());
    Console con;
    EXPECT_FALSE(s->solveSync()) << "no epoch queued";
    EXPECT_FALSE(con.said("no SSR data")) << con.out.str();
    EXPECT_EQ(device.writes(), every.size());

    // Seven epochs queued at once: the oldest waited 6 s, the next 5 s, as
    // long as the tolerance, and each is solved at once; the next ones wait
    // again.
    renew();
    for (int t = 200; t < 207; ++t)
        s->addObservationData(&epochAt(t));
    for (int call = 1; call <= 3; ++call) {
        Console quiet;
        EXPECT_EQ(s->solveSync(), call <= 2) << call;
    }
    EXPECT_EQ(s->m_epoch, 201);
    EXPECT_EQ(s->m_gpsQueue.size(), 5u);
}

// The pairing state belongs to each solver: a solver that has waited for
// corrections does not shorten the wait of another, and reset starts the
// wait again.
TEST_F(SolverFixture, SyncPairingStateIsEachSolversOwnAndResetClearsIt)
{
    PPPRTKSolver other("OTHER");
    Console con;
    for (int t = 100; t < 103; ++t) {
        s->addObservationData(&epochAt(t));
        EXPECT_FALSE(s->solveSync()) << t;
    }
    // Side by side: the other solver's first call waits.
    other.addObservationData(&epochAt(200));
    EXPECT_FALSE(other.solveSync());
    EXPECT_EQ(other.m_gpsQueue.size(), 1u);
    // A reset between the calls: the fourth call waits again.
    s->reset(false);
    s->addObservationData(&epochAt(103));
    EXPECT_FALSE(s->solveSync());
    EXPECT_EQ(device.writes(), 0u);
    // Without the reset the fourth call solves.
    renew();
    for (int t = 100; t < 104; ++t) {
        s->addObservationData(&epochAt(t));
        EXPECT_EQ(s->solveSync(), t == 103) << t;
    }
    EXPECT_EQ(s->m_epoch, 100);
    EXPECT_EQ(device.writes(), 1u) << "the first sentence of this test";
}

namespace {

// A run as the program makes it: correction epochs every `cadence` s, each
// queued (addTarvoData) `lag` s of receiver time before its receiver epoch
// comes, none in [pauseFrom, pauseTo); one solveSync call per receiver epoch
// and more while the solver has an epoch due (epochDue).
struct LateRun {
    std::vector<int> solved; // receiver epochs solved, in order
    int paired = 0; // of them with their own correction epoch
    int refused = 0; // correction epochs the queue refused
    int behind = 0; // the most s a solution came behind the newest receiver epoch
};

LateRun runLate(PPPRTKSolver& s, const _gps_data& (*epochAt)(double), int first, int seconds, int cadence, int lag,
    int pauseFrom = 0, int pauseTo = 0)
{
    constexpr int WEEK = 604800;
    LateRun r;
    int next = first; // next correction epoch, unwrapped
    int newest = first; // the newest receiver epoch, unwrapped
    auto solve = [&] {
        if (!s.solveSync()) return false;
        const int tow = static_cast<int>(std::lround(s.m_lastGps.tow));
        r.solved.push_back(tow);
        r.behind = std::max(r.behind, static_cast<int>(PPPRTKSolver::secondsAfter(newest % WEEK, tow)));
        r.paired += s.m_lastSsr.epoch == static_cast<uint32_t>(tow);
        return true;
    };
    for (int t = first; t < first + seconds; ++t) {
        for (; next <= t + lag; next += cadence) {
            if (next >= pauseFrom && next < pauseTo) continue;
            r.refused += !s.addTarvoData(kerlon::test::correctionEpoch(static_cast<uint32_t>(next % WEEK)).get(), false);
        }
        s.addObservationData(&epochAt(t % WEEK));
        newest = t;
        kerlon::test::solveAsTheProgram(s, solve);
    }
    return r;
}

} // namespace

// Correction epochs across the week end, the receiver behind them by any lag
// within the queue's lead: no correction epoch is refused and every receiver
// epoch is solved with its own, in order.
TEST_F(SolverFixture, SyncAcrossTheWeekEndAtEveryLagWithinTheLead)
{
    for (int lag : { 0, 30, 60, 100, 110, 119 }) {
        SCOPED_TRACE(testing::Message() << "receiver " << lag << " s behind");
        renew();
        Console quiet;
        const int first = 604800 - 150;
        const LateRun r = runLate(*s, &epochAt, first, 300, 1, lag);
        EXPECT_EQ(r.refused, 0);
        ASSERT_EQ(r.solved.size(), 300u);
        for (int k = 0; k < 300; ++k)
            ASSERT_EQ(r.solved[static_cast<size_t>(k)], (first + k) % 604800) << k;
        EXPECT_EQ(r.paired, 300);
    }
}

// A receiver just beyond the queue's lead, at corrections every 1, 2 and 5 s,
// and a correction stream that pauses for 3 minutes (every 1, 2, 5 and 10 s):
// every receiver epoch is solved once, in order, with its sentence -
// single-point when its own correction epoch is no longer or not yet queued -
// and no solution comes more than the pairing tolerance (5 s) behind the
// newest receiver epoch.
TEST_F(SolverFixture, SyncSolvesEveryEpochBeyondTheLeadAndThroughAPause)
{
    struct Case {
        int cadence, lag;
        int pauseFrom = 0, pauseTo = 0; // s after the first epoch
        int paired = 0; // at least, with their own correction epoch
    };
    const Case cases[] = {
        { 1, 119, 0, 0, 290 }, { 1, 120 }, { 1, 122 }, { 1, 127 }, { 2, 119, 0, 0, 140 }, { 2, 126 },
        { 2, 135 }, { 5, 119, 0, 0, 55 }, { 5, 121 }, { 5, 126 }, { 5, 129 }, { 5, 135 },
        { 1, 0, 60, 240, 110 }, { 5, 0, 60, 240, 20 }, { 2, 0, 60, 240, 50 }, { 10, 0, 60, 240, 10 },
        { 1, 0, 0, 1000 }, // no correction at all: the last epochs too
    };
    std::ostringstream figures;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "corrections every " << c.cadence << " s, receiver " << c.lag
                                        << " s behind, paused " << c.pauseFrom << " to " << c.pauseTo);
        renew();
        Console quiet;
        const size_t before = device.writes();
        const int first = 1000;
        const LateRun r
            = runLate(*s, &epochAt, first, 300, c.cadence, c.lag, first + c.pauseFrom, first + c.pauseTo);
        // A pause leaves the epochs of the wait queued until the corrections
        // return, when they are solved first.
        ASSERT_EQ(r.solved.size(), 300u);
        for (int k = 0; k < 300; ++k)
            ASSERT_EQ(r.solved[static_cast<size_t>(k)], first + k) << k;
        EXPECT_EQ(device.writes(), before + 300) << "each epoch's GGA sentence";
        EXPECT_GE(r.paired, c.paired);
        EXPECT_EQ(r.refused, 0);
        EXPECT_LE(r.behind, 5) << "s behind the receiver: the pairing tolerance";
        figures << "corrections every " << c.cadence << " s, receiver " << c.lag << " s behind, paused "
                << c.pauseFrom << " to " << c.pauseTo << ": at most " << r.behind << " s behind the receiver\n";
    }
    std::cout << figures.str();
}

TEST_F(SolverFixture, AsyncOffsetLimitAndRepeatedEpoch)
{
    s->m_verbose = true;
    s->addObservationData(&epochAt(100.7));
    corrections({ 120 });
    {
        Console con;
        EXPECT_TRUE(s->solveAsync());
        EXPECT_TRUE(con.said("PPPRTKSolver::solveAsync::try to solve ==> ")) << con.out.str();
        EXPECT_EQ(static_cast<int>(s->m_lastSsr.epoch), 120);
        EXPECT_EQ(s->m_epoch, 101) << "rounded";
        EXPECT_TRUE(s->m_gpsQueue.empty());
        EXPECT_TRUE(s->m_ssrQueue.empty());
    }
    // The same newest observation again, and an older one (out of order):
    // each dropped as a repeat as it arrives, with a line where such drops
    // begin; nothing is solved.
    for (const double tow : { 100.7, 100.2 }) {
        Console con;
        s->addObservationData(&epochAt(tow));
        EXPECT_EQ(con.said("receiver epoch " + testing::PrintToString(tow)
                      + " dropped: it came again or out of order, not later than the receiver's newest epoch 100.7"),
            tow == 100.7)
            << con.out.str();
        EXPECT_TRUE(s->m_gpsQueue.empty());
        EXPECT_FALSE(s->solveAsync());
    }
    EXPECT_EQ(s->m_receiverCounts.repeats, 2);
    s->addObservationData(&epochAt(101.2));
    corrections({ 122 });
    {
        Console con;
        EXPECT_TRUE(s->solveAsync());
        EXPECT_TRUE(con.warned("PPPRTKSolver::solveAsync::ERROR: Exceed the tolerable difference between GPS and "
                               "SSR epochs: GPS=101, SSR=122"))
            << con.err.str();
        EXPECT_TRUE(con.said("SSR advance the GPS: gps=101, ssr=122")) << con.out.str();
        EXPECT_TRUE(con.said("PPPRTKSolver::solveAsync:: no SSR data")) << con.out.str();
        EXPECT_EQ(s->m_solutionType, pnt::v2::SOL_SPP);
        EXPECT_EQ(s->m_ssrEpoch, -1);
        EXPECT_EQ(queuedEpochs(), std::vector<int>({ 122 })) << "kept for the receiver's later epochs";
    }
    // The receiver's next epoch lies within the offset: solved with it.
    s->addObservationData(&epochAt(102.2));
    {
        Console con;
        EXPECT_TRUE(s->solveAsync());
        EXPECT_EQ(static_cast<int>(s->m_lastSsr.epoch), 122);
        EXPECT_TRUE(s->m_ssrQueue.empty());
    }
    // A correction epoch more than the offset before the receiver is stale:
    // forgotten.
    for (double t = 103.2; t < 144; ++t) {
        Console con;
        s->addObservationData(&epochAt(t));
        EXPECT_TRUE(s->solveAsync()) << t;
        EXPECT_EQ(con.warned("GPS=143, SSR=122"), t > 143) << con.err.str();
        EXPECT_EQ(s->m_lastSsr.epoch, t > 143 ? 0xFFFFFFFFu : 122u) << t;
    }
    EXPECT_EQ(s->m_solutionType, pnt::v2::SOL_SPP);
}

TEST_F(SolverFixture, DetermineSolutionByEstimatorStatus)
{
    const double approx[3] = { -3000000.0, 4000000.0, 3800000.0 };
    ndarray<double> x(10, 1);
    for (int i = 0; i < 10; ++i)
        x[i] = 0.5 * (i + 1);
    // A fix counts only when its position is of fixed quality: formal 3-D
    // sigma within the limit and near that of a complete fix, enough
    // satellites kept, nothing refused or left out, residuals consistent, a
    // ratio that singles the integers out (higher for partial fixes, few
    // satellites and the area's edge); otherwise the float solution is
    // reported - when the float position itself can be stood behind (epoch
    // consistent, at least five satellites, formal sigma within its limit):
    // else no PPP-RTK code at all (0, position unchanged) and the caller
    // falls back to the single-point positions.
    const double limit = PPPRTKSolver::FIXED_POSITION_SIGMA;
    const double margin = PPPRTKSolver::FIXED_SIGMA_MARGIN;
    const double weak = PPPRTKSolver::WEAK_FIX_MIN_RATIO;
    const double partial = PPPRTKSolver::PARTIAL_FIX_MIN_RATIO;
    const double edgeRatio = PPPRTKSolver::EDGE_FIX_MIN_RATIO;
    const int few = PPPRTKSolver::FIXED_MIN_SATELLITES - 1;
    const int weakSats = PPPRTKSolver::WEAK_SATELLITES;
    const double floatLimit = PPPRTKSolver::FLOAT_POSITION_SIGMA;
    struct Case {
        int status;
        double ratio;
        double sigma, complete; // fixed position sigma, that of a complete fix
        bool consistent;
        int satellites, outliers, refused;
        int code; // 0: no PPP-RTK code (fallback)
        bool fixed;
        double floatSigma = 0.05;
        double noise = 1; // noiseScale
        bool edge = false;
        double receiverOffset = NAN; // the receiver's own position this far (m, north-ish) from the float one
    };
    const Case cases[] = {
        { 1, 3.0, 0.05, 0.05, true, 8, 0, 0, 4, true },
        { 1, 3.01, limit, limit, true, 8, 0, 0, 5, true },
        { 2, 10.0, 0.05, 0.05 - margin, true, 8, 0, 0, 4, true },
        { 0, NAN, NAN, NAN, true, 8, 0, 0, 3, false },
        { 7, 9.0, 0.05, 0.05, true, 8, 0, 0, -1, false },
        // a single epoch of code: a few integer combinations with a large ratio
        { 2, 180.0, 1.19, 0.049, true, 9, 0, 0, 3, false },
        { 2, 4.0, 0.0816, 0.049, true, 9, 0, 0, 3, false },
        { 1, 9.0, limit * 1.01, limit * 1.01, true, 8, 0, 0, 3, false },
        { 2, 50.0, NAN, 0.05, true, 8, 0, 0, 3, false },
        // the second-best candidate fits about as well
        { 1, PPPRTKSolver::FIXED_MIN_RATIO * 0.99, 0.05, 0.05, true, 8, 0, 0, 3, false },
        { 1, PPPRTKSolver::FIXED_MIN_RATIO, 0.05, 0.05, true, 8, 0, 0, 4, true },
        // stricter ratios: a partial fix, few satellites, the area's edge
        { 2, partial * 0.99, 0.05, 0.05, true, 8, 0, 0, 3, false },
        { 2, partial, 0.05, 0.05, true, 8, 0, 0, 4, true },
        { 1, weak * 0.99, 0.05, 0.05, true, weakSats, 0, 0, 3, false },
        { 1, weak, 0.05, 0.05, true, weakSats, 0, 0, 4, true },
        { 1, edgeRatio * 0.99, 0.05, 0.05, true, few + 1, 0, 0, 3, false },
        { 1, edgeRatio + 0.01, 0.05, 0.05, true, few + 1, 0, 0, 5, true },
        { 1, edgeRatio * 0.99, 0.05, 0.05, true, 9, 0, 0, 3, false, 0.05, 1, true },
        { 1, edgeRatio + 0.01, 0.05, 0.05, true, 9, 0, 0, 5, true, 0.05, 1, true },
        { 1, 9.0, 0.05, 0.05, true, 8, 1, 0, 3, false },
        { 1, 9.0, 0.05, 0.05, true, 8, 0, 1, 3, false },
        // a receiver noisier than the filter's model: its sigmas count more
        { 1, 9.0, 0.06, 0.06, true, 8, 0, 0, 3, false, 0.05, limit / 0.06 * 1.01 },
        { 1, 9.0, 0.06, 0.06, true, 8, 0, 0, 5, true, 0.05, limit / 0.06 * 0.99 },
        // no float position to stand behind: fallback, whatever the fix
        { 1, 9.0, 0.05, 0.05, false, 8, 0, 0, 0, false },
        { 1, 9.0, 0.05, 0.05, true, few, 0, 0, 0, false },
        { 0, NAN, NAN, NAN, true, 8, 0, 0, 0, false, floatLimit * 1.01 },
        { 0, NAN, NAN, NAN, true, 8, 0, 0, 0, false, floatLimit * 0.6, 2.0 },
        { 0, NAN, NAN, NAN, true, 8, 0, 0, 3, false, floatLimit * 0.99 },
        // a filter that ran away from the receiver's own position
        { 1, 9.0, 0.05, 0.05, true, 8, 0, 0, 0, false, 0.05, 1, false, PPPRTKSolver::RECEIVER_AGREEMENT * 1.01 },
        { 1, 9.0, 0.05, 0.05, true, 8, 0, 0, 5, true, 0.05, 1, false, PPPRTKSolver::RECEIVER_AGREEMENT * 0.99 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << c.status << " ratio " << c.ratio << " sigma " << c.sigma
                                        << " / " << c.complete << " consistent " << c.consistent << " satellites "
                                        << c.satellites << " outliers " << c.outliers << " refused " << c.refused
                                        << " float sigma " << c.floatSigma << " noise " << c.noise << " edge "
                                        << c.edge << " receiver " << c.receiverOffset);
        std::copy(approx, approx + 3, s->m_approxPosition);
        s->m_solutionType = -1;
        s->m_atAreaEdge = c.edge;
        s->m_receiverPositionValid = !std::isnan(c.receiverOffset);
        for (int k = 0; k < 3; ++k)
            s->m_receiverPosition[k] = approx[k] + 0.5 * (k + 3) + (k == 2 ? c.receiverOffset : 0.0);
        std::fill(s->m_position, s->m_position + 3, 7.0);
        pnt::v2::PositionEstimator::results_t& r = s->m_positionEstimator.m_results;
        r.status = c.status;
        r.ratio = c.ratio;
        r.fixedPositionSigma = c.sigma;
        r.completeFixSigma = c.complete;
        r.sigmasKnown = true;
        r.floatPositionSigma = c.floatSigma;
        r.noiseScale = c.noise;
        r.consistent = c.consistent;
        r.satellites = c.satellites;
        r.outliers = c.outliers;
        s->m_refusedCorrections = c.refused;
        r.x = &x;
        r.xfix.reset(1, 10);
        for (int i = 0; i < 10; ++i)
            r.xfix[i] = -0.25 * (i + 1);
        s->m_zeroDifferencer.m_results.posIndex[0] = 2;
        s->m_zeroDifferencer.m_results.posIndex[1] = 3;
        s->m_zeroDifferencer.m_results.posIndex[2] = 4;
        const bool reported = s->determineSolution();
        EXPECT_EQ(s->m_solutionType, c.code);
        EXPECT_EQ(reported, c.code != 0);
        for (int k = 0; k < 3; ++k) {
            if (c.code <= 0)
                EXPECT_EQ(s->m_position[k], 7.0) << "unchanged";
            else if (c.fixed)
                EXPECT_EQ(s->m_position[k], approx[k] - 0.25 * (k + 1));
            else
                EXPECT_EQ(s->m_position[k], approx[k] + 0.5 * (k + 3)) << "float: the position indices";
        }
    }
}

// Why PPP-RTK positions are not reported is said once per change of the
// reason, not once per epoch, and their return once.
TEST_F(SolverFixture, FallbackReasonSaidOncePerChange)
{
    const double approx[3] = { -3000000.0, 4000000.0, 3800000.0 };
    ndarray<double> x(10, 1);
    x.fill(0.5);
    std::copy(approx, approx + 3, s->m_approxPosition);
    s->m_receiverPositionValid = false;
    s->m_zeroDifferencer.m_results.posIndex[0] = 2;
    s->m_zeroDifferencer.m_results.posIndex[1] = 3;
    s->m_zeroDifferencer.m_results.posIndex[2] = 4;
    pnt::v2::PositionEstimator::results_t& r = s->m_positionEstimator.m_results;
    r.status = 0;
    r.x = &x;
    r.outliers = 0;
    r.noiseScale = 1;
    struct Epoch {
        bool consistent;
        int satellites;
        double floatSigma;
    };
    const Epoch epochs[] = {
        { true, 8, 0.1 }, { false, 8, 0.1 }, { false, 8, 0.1 }, { true, 4, 0.1 }, { true, 3, 0.1 },
        { true, 8, 0.9 }, { true, 8, 0.9 }, { true, 8, 0.1 }, { true, 8, 0.1 },
    };
    Console con;
    int reported = 0;
    for (const Epoch& e : epochs) {
        r.consistent = e.consistent;
        r.satellites = e.satellites;
        r.floatPositionSigma = e.floatSigma;
        reported += s->determineSolution();
    }
    con.restore();
    EXPECT_EQ(reported, 3);
    EXPECT_EQ(con.count("PPP-RTK position not reported (epoch inconsistent with the filter state); single-point "
                        "position instead"),
        1);
    EXPECT_EQ(con.count("PPP-RTK position not reported (4 satellites kept, fewer than 5)"), 1);
    EXPECT_EQ(con.count("satellites kept"), 1) << "3 satellites is no new reason";
    EXPECT_EQ(con.count("PPP-RTK position not reported (position sigma above 0.5 m)"), 1);
    EXPECT_EQ(con.count("PPP-RTK positions reported again"), 1);
    EXPECT_EQ(con.count("PPPRTKSolver::solve::"), 4) << con.out.str();
}

// Fallbacks of an epoch whose estimation does not produce a state.
TEST_F(SolverFixture, FallbacksReceiverStandaloneNoneAndNaN)
{
    kerlon::test::sim::Scenario sc
        = kerlon::test::sim::Scenario::parse("start 2021-04-28 21:00:00\nduration 1\nnoise off\n");
    sc.navPath = NAV;
    const kerlon::test::sim::Simulator sim(sc);
    const _gps_data& e = simulatedEpoch();
    const double tow = e.tow;
    const int t = static_cast<int>(std::lround(tow));
    const auto correction = sim.corrections(t);

    struct Case {
        const char* what;
        bool posValid;
        bool nanPosition;
        bool satellites;
        bool ok;
        int code;
    };
    const Case cases[] = {
        { "receiver position", true, false, true, true, pnt::v2::SOL_SPP },
        { "stand-alone", false, false, true, true, pnt::v2::SOL_SPP },
        { "none", false, false, false, false, pnt::v2::SOL_NONE },
        { "NaN receiver position", true, true, true, false, pnt::v2::SOL_NONE },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s = std::make_unique<PPPRTKSolver>("TEST");
        s->m_outputStream = &device;
        s->m_outputFlags = PPPRTKSolver::OUTPUT_GGA;
        // A start position so that the epoch is converted and estimated.
        std::copy(e.pos, e.pos + 3, s->m_referencePosition);
        _gps_data g = e;
        g.posValid = c.posValid;
        if (c.nanPosition) g.pos[1] = NAN;
        if (!c.satellites) g.svnav.count = 0;
        s->addObservationData(&g);
        s->m_ssrQueue.push_back(*correction);
        const size_t before = device.writes();
        Console con;
        EXPECT_EQ(s->solveSync(), c.ok);
        EXPECT_EQ(s->m_solutionType, c.code);
        EXPECT_EQ(device.writes(), before + (c.ok ? 1 : 0));
        if (c.ok) {
            const double* p = s->m_position;
            EXPECT_LT(std::hypot(p[0] - e.pos[0], p[1] - e.pos[1], p[2] - e.pos[2]), 100.0);
        }
    }
}

// A receiver that reports raw measurements only (u-blox without NAV-POSECEF)
// gets its stand-alone position from the stored broadcast ephemerides; one
// that reports satellite states keeps the receiver-data solution.
TEST_F(SolverFixture, StandaloneFromStoredEphemeridesWithoutReportedSatellites)
{
    kerlon::test::sim::Scenario sc
        = kerlon::test::sim::Scenario::parse("start 2021-04-28 21:00:00\nduration 1\nnoise off\n");
    sc.navPath = NAV;
    const kerlon::test::sim::Simulator sim(sc);
    const _gps_data& e = simulatedEpoch();
    const _gnss_ephemeris_db db = sim.ephemerisStore(e.tow);

    // The receiver-data solution of the reported states, for comparison.
    pnt::v2::SinglePointPositioning receiverData(pnt::v2::SMODE_L1);
    {
        Console quiet;
        ASSERT_EQ(receiverData.solve(&e), 1);
    }

    enum Satellites { REPORTED, NONE, FROM_EPHEMERIDES, TOO_FEW_REPORTED };
    struct Case {
        const char* what;
        Satellites satellites;
        bool ephemerides;
        int code;
    };
    const Case cases[] = {
        { "raw measurements only", NONE, true, pnt::v2::SOL_SPP },
        { "positions filled from ephemerides, no delays", FROM_EPHEMERIDES, true, pnt::v2::SOL_SPP },
        { "raw measurements, nothing stored", NONE, false, pnt::v2::SOL_NONE },
        { "states reported", REPORTED, true, pnt::v2::SOL_SPP },
        { "three states reported", TOO_FEW_REPORTED, true, pnt::v2::SOL_NONE },
    };
    double fromEphemerides[3] = { NAN, NAN, NAN };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s = std::make_unique<PPPRTKSolver>("TEST");
        if (c.ephemerides)
            for (int prn = 1; prn <= 32; ++prn)
                for (const _gnss_ephemeris& eph : db[prn])
                    s->addEphemeris(&eph);
        _gps_data g = e;
        g.posValid = false;
        std::fill(g.pos, g.pos + 3, 0.0);
        if (c.satellites != REPORTED) g.svnav.count = 0;
        if (c.satellites == FROM_EPHEMERIDES) {
            ASSERT_GT(svpcmeph(g, db), 3);
        }
        if (c.satellites == TOO_FEW_REPORTED) g.svnav.count = 3;
        s->addObservationData(&g);
        Console con;
        EXPECT_EQ(s->solveAsync(), c.code == pnt::v2::SOL_SPP) << con.out.str();
        EXPECT_EQ(s->m_solutionType, c.code);
        if (c.code != pnt::v2::SOL_SPP) continue;
        const double* p = s->m_position;
        if (c.satellites == REPORTED) {
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(p[k], receiverData.m_position[k]);
            continue;
        }
        // The simulated ranges hold delays the broadcast ionosphere and the
        // troposphere model remove only in part: metres, not hundreds.
        EXPECT_LT(std::hypot(p[0] - e.pos[0], p[1] - e.pos[1], p[2] - e.pos[2]), 30.0);
        EXPECT_GT(std::hypot(p[0] - receiverData.m_position[0], p[1] - receiverData.m_position[1],
                      p[2] - receiverData.m_position[2]),
            0.0);
        if (std::isnan(fromEphemerides[0]))
            std::copy(p, p + 3, fromEphemerides);
        else
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(p[k], fromEphemerides[k]) << "positions without delays are not satellite states";
    }
}

// Without a usable start position nothing is solved and nothing is written.
TEST_F(SolverFixture, NoApproximatePositionWritesNothing)
{
    _gps_data g = epochAt(100);
    g.posValid = false;
    std::fill(g.pos, g.pos + 3, 0.0);
    g.svnav.count = 0;
    s->addObservationData(&g);
    corrections({ 100 });
    Console con;
    EXPECT_FALSE(s->solveSync());
    EXPECT_EQ(s->m_solutionType, pnt::v2::SOL_NONE);
    EXPECT_EQ(device.writes(), 0u);
}

TEST_F(SolverFixture, ResetClearsStateAndPrints)
{
    s->m_approxPosition[0] = 1;
    s->m_positionEstimator.m_prevPivotPRN = 5;
    s->m_positionEstimator.m_prevValid = true;
    s->m_zeroDifferencer.m_prevTrackCount[3] = 9;
    s->m_sppSolver.m_windupHistory[4] = 0.5;
    {
        Console con;
        s->reset(true);
        EXPECT_TRUE(con.said("PPPRTKSolver::reset:: ")) << con.out.str();
        EXPECT_TRUE(con.said("Reset Filter Only")) << con.out.str();
    }
    EXPECT_EQ(s->m_approxPosition[0], 0);
    EXPECT_EQ(s->m_positionEstimator.m_prevPivotPRN, -1);
    EXPECT_FALSE(s->m_positionEstimator.m_prevValid);
    EXPECT_EQ(s->m_zeroDifferencer.m_prevTrackCount[3], 9) << "kept by a filter-only reset";
    {
        Console con;
        s->reset(false);
        EXPECT_TRUE(con.said("Reset All"));
    }
    EXPECT_EQ(s->m_zeroDifferencer.m_prevTrackCount[3], 0);
    EXPECT_EQ(s->m_sppSolver.m_windupHistory[4], 0.0);
}

// The station position of the single-point stage is the solution only when
// this epoch's stage succeeded: with too few ephemerides the next epoch falls
// back to the receiver's position.
TEST_F(SolverFixture, StationPositionOnlyFromThisEpochsSinglePointStage)
{
    kerlon::test::sim::Scenario sc
        = kerlon::test::sim::Scenario::parse("start 2021-04-28 21:00:00\nduration 2\nnoise off\n");
    sc.navPath = NAV;
    const kerlon::test::sim::Simulator sim(sc);
    ASSERT_GE(sim.epochs().size(), 2u);
    s->m_matchIODE = false;
    const _gnss_ephemeris_db db = sim.ephemerisStore(sim.epochs()[0].tow);
    for (int prn = 1; prn <= 32; ++prn)
        for (const _gnss_ephemeris& eph : db[prn])
            s->addEphemeris(&eph);

    // Corrections without satellites: the single-point stage succeeds, the
    // zero-difference model finds no satellite.
    const auto first = sim.gpsData(0);
    s->addObservationData(first.get());
    s->m_ssrQueue.push_back(*kerlon::test::correctionEpoch(static_cast<uint32_t>(std::lround(first->tow))));
    {
        Console con;
        EXPECT_TRUE(s->solveSync()) << con.out.str() << con.err.str();
    }
    EXPECT_TRUE(s->m_sppProcessed);
    EXPECT_EQ(s->m_solutionType, pnt::v2::SOL_CSPP);
    const double* p = s->m_position;
    const double* r = first->pos;
    EXPECT_LT(std::hypot(p[0] - r[0], p[1] - r[1], p[2] - r[2]), 30.0);
    EXPECT_EQ(p[0], s->m_sppSolver.m_results.position[0]);

    int kept = 0;
    for (int i = 0; i < MAXSAT; ++i)
        if (!s->m_ephemerisDB.data[i].empty() && ++kept > 3) s->m_ephemerisDB.data[i].clear();
    const auto second = sim.gpsData(1);
    s->addObservationData(second.get());
    s->m_ssrQueue.push_back(*kerlon::test::correctionEpoch(static_cast<uint32_t>(std::lround(second->tow))));
    Console con;
    EXPECT_TRUE(s->solveSync());
    EXPECT_TRUE(con.warned("ephemerides < 4; PPPRTK not processed : 3")) << con.err.str();
    EXPECT_FALSE(s->m_sppProcessed);
    EXPECT_EQ(s->m_solutionType, pnt::v2::SOL_SPP);
    EXPECT_EQ(s->m_position[0], second->pos[0]) << "the receiver's position, not the last station position";
}

namespace {

// An output device whose every write asks another thread to take the solver's
// mutex, as a producer (the NTRIP thread queueing corrections) would while the
// device takes its time: counts the writes made with the mutex held.
class MutexProbe : public kerlon::test::MemoryStream {
public:
    explicit MutexProbe(std::unique_ptr<PPPRTKSolver>& solver)
        : m_solver(solver)
    {
    }
    int64_t write(const char* data, size_t n) override
    {
        bool taken = false;
        std::thread producer([&] {
            taken = m_solver->m_mutex.try_lock();
            if (taken) m_solver->m_mutex.unlock();
        });
        producer.join();
        if (!taken) ++heldWrites;
        return MemoryStream::write(data, n);
    }
    int heldWrites = 0;

private:
    std::unique_ptr<PPPRTKSolver>& m_solver;
};

} // namespace

// The sentences of a solve call reach the output device after the call
// released the solver's mutex: a device that is slow to take them holds no
// producer.
TEST_F(SolverFixture, OutputDeviceIsWrittenWithoutTheSolverMutex)
{
    for (const bool async : { false, true }) {
        SCOPED_TRACE(async);
        renew();
        MutexProbe probe(s);
        s->m_outputStream = &probe;
        s->m_outputFlags = PPPRTKSolver::OUTPUT_GGA | PPPRTKSolver::OUTPUT_SSRPOS;
        observations({ 100 });
        corrections({ 100 });
        Console con;
        EXPECT_TRUE(async ? s->solveAsync() : s->solveSync()) << con.out.str();
        EXPECT_EQ(probe.writes(), 2u);
        EXPECT_EQ(probe.heldWrites, 0);
    }
}

// A receiver at one epoch every 1, 2, 5, 10 or 30 s with a correction epoch at
// each, through solveSync (as the program calls it) and solveAsync: its time
// counts from its second epoch (a step up to 5 s) or its third (a longer one:
// the second is held until the third takes its step again), and from then on
// judges the correction epochs (one 600 s from it is refused); one epoch
// re-dated 130 s or 600 s ahead, a day ahead or 700 s back is held and, when
// the receiver's next epoch comes in line, dropped: never written, nothing
// else lost, the receiver's time stays its own.
TEST_F(SolverFixture, AReceiverAtAnyRateIsConfirmedAndAWrongEpochCostsOnlyItself)
{
    constexpr double T0 = 400000;
    constexpr int EPOCHS = 30, WRONG = 15;
    for (const bool async : { false, true })
        for (const int rate : { 1, 2, 5, 10, 30 })
            for (const int by : { 130, 600, 86400, -700 }) {
                SCOPED_TRACE(testing::Message() << "an epoch every " << rate << " s, epoch " << WRONG << " re-dated "
                                                << by << " s, " << (async ? "solveAsync" : "solveSync"));
                renew();
                const size_t writesBefore = device.writes();
                Console con;
                size_t solved = 0;
                const int confirmedFrom = rate <= 5 ? 1 : 2;
                std::vector<double> written;
                for (int k = 0; k < EPOCHS; ++k) {
                    const double t = T0 + k * rate;
                    EXPECT_TRUE(s->addTarvoData(kerlon::test::correctionEpoch(static_cast<uint32_t>(t)).get(), false))
                        << k;
                    s->addObservationData(&epochAt(k == WRONG ? t + by : t));
                    const double newest = k == WRONG ? t - rate : t; // the wrong epoch does not count
                    if (k < confirmedFrom)
                        EXPECT_TRUE(std::isnan(s->receiverTime())) << k;
                    else
                        EXPECT_EQ(s->receiverTime(), newest) << k;
                    solved += solveAsTheProgram(async, &written);
                }
                EXPECT_EQ(solved, static_cast<size_t>(EPOCHS - 1)) << con.out.str().substr(0, 3000);
                EXPECT_EQ(device.writes() - writesBefore, static_cast<size_t>(EPOCHS - 1));
                std::vector<double> own;
                for (int k = 0; k < EPOCHS; ++k)
                    if (k != WRONG) own.push_back(T0 + k * rate);
                EXPECT_EQ(written, own) << "every epoch but the wrong one, each once and in time order";
                const auto& n = s->m_receiverCounts;
                EXPECT_EQ(n.discarded, 1);
                EXPECT_EQ(n.released, rate > 5 ? 2 : 0) << "the second and third epochs of a slow receiver";
                EXPECT_EQ(n.moves, 0);
                EXPECT_EQ(n.repeats, 0);
                EXPECT_TRUE(con.said("not written: of a time the receiver did not keep")) << con.out.str().substr(0, 3000);
                const uint32_t far = static_cast<uint32_t>(T0 + (EPOCHS - 1) * rate + 600);
                EXPECT_FALSE(s->addTarvoData(kerlon::test::correctionEpoch(far).get(), false));
            }
}

// A receiver whose rate changes - from an epoch a second to one in 10 s or
// 30 s and back - with no correction epoch at all, or one every second,
// through solveSync and solveAsync. Without corrections the first epoch at the
// slower rate is held until its next takes the same step and the line takes
// the new rate up; with them the stream witnesses each step as it comes.
// Every epoch is written once, in time order, and the receiver's time
// follows.
TEST_F(SolverFixture, AReceiverWhoseRateChangesIsFollowed)
{
    constexpr double T0 = 400000;
    for (const bool async : { false, true })
        for (const bool corrections : { false, true })
            for (const int slow : { 10, 30 }) {
                SCOPED_TRACE(testing::Message() << "1 s, then " << slow << " s, then 1 s, "
                                                << (corrections ? "a correction epoch every second" : "no corrections")
                                                << ", " << (async ? "solveAsync" : "solveSync"));
                renew();
                const size_t writesBefore = device.writes();
                Console con;
                size_t solved = 0, epochs = 0;
                std::vector<double> written;
                double t = T0;
                uint32_t next = static_cast<uint32_t>(T0);
                for (int k = 0; k < 45; ++k, ++epochs) {
                    t += k < 15 || k >= 30 ? 1 : slow;
                    for (; corrections && next <= t; ++next)
                        EXPECT_TRUE(s->addTarvoData(kerlon::test::correctionEpoch(next).get(), false)) << next;
                    s->addObservationData(&epochAt(t));
                    solved += solveAsTheProgram(async, &written);
                    if (k > 0 && (corrections || k != 15)) {
                        EXPECT_EQ(s->receiverTime(), t) << k;
                    }
                }
                EXPECT_EQ(solved, epochs) << con.out.str().substr(0, 3000);
                EXPECT_EQ(device.writes() - writesBefore, epochs);
                EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));
                EXPECT_EQ(std::adjacent_find(written.begin(), written.end()), written.end()) << "an epoch written twice";
                const auto& n = s->m_receiverCounts;
                EXPECT_EQ(n.released, n.held);
                // (Witnessed, until the line's recent steps are all of the
                // slower rate and its window takes them.)
                EXPECT_EQ(n.held, corrections ? static_cast<long>(pnt::v2::ReceiverLine::STEPS_KEPT) : 2);
                EXPECT_EQ(n.discarded + n.moves + n.repeats, 0);
            }
}

// A receiver at 1 Hz with a correction epoch every 1, 2, 5 or 10 s, through
// solveSync and solveAsync. Back after 6 to 30 s away (a device reconnected)
// it is followed at its first epoch when the stream took at least two epochs
// meanwhile, as far on as the receiver; else that epoch is held until the
// stream or 10 s without the old time decide, and written then. One epoch
// re-dated 6 to 12 s ahead, which finds at most one correction epoch since
// the one before it, is held and dropped when the next epoch comes in line.
// Every other epoch is written once, in time order; none is dropped as a
// repeat.
TEST_F(SolverFixture, TheCorrectionStreamWitnessesAReturnButNoWrongEpoch)
{
    constexpr double T0 = 400000;
    constexpr int AT = 20, EPOCHS = AT + 30 + 10;
    for (const bool async : { false, true })
        for (const int cadence : { 1, 2, 5, 10 })
            for (const bool wrong : { false, true })
                for (const int by : { 6, 9, 12, 20, 30 }) {
                    if (wrong && by > 12) continue;
                    SCOPED_TRACE(testing::Message() << (wrong ? "epoch re-dated " : "away ") << by << " s, corrections every "
                                                    << cadence << " s, " << (async ? "solveAsync" : "solveSync"));
                    renew();
                    const size_t writesBefore = device.writes();
                    Console con;
                    size_t solved = 0, sent = 0;
                    std::vector<double> written;
                    int came = 0; // correction epochs after the receiver's last epoch before the absence, up to its return
                    uint32_t next = static_cast<uint32_t>(T0);
                    for (int k = 0; k < EPOCHS; ++k) {
                        const double t = T0 + k;
                        const bool away = !wrong && k >= AT && k < AT + by;
                        for (; next <= t; ++next) {
                            if (next % cadence != 0) continue;
                            s->addTarvoData(kerlon::test::correctionEpoch(next).get(), false);
                            came += !wrong && k >= AT && k <= AT + by;
                        }
                        if (away) continue;
                        s->addObservationData(&epochAt(wrong && k == AT ? t + by : t));
                        ++sent;
                        solved += solveAsTheProgram(async, &written);
                    }
                    const auto& n = s->m_receiverCounts;
                    EXPECT_EQ(solved, wrong ? sent - 1 : sent) << con.out.str().substr(0, 3000);
                    EXPECT_EQ(device.writes() - writesBefore, wrong ? sent - 1 : sent);
                    EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));
                    EXPECT_EQ(std::adjacent_find(written.begin(), written.end()), written.end()) << "an epoch written twice";
                    EXPECT_EQ(n.repeats, 0);
                    if (wrong) {
                        EXPECT_EQ(n.discarded, 1);
                        EXPECT_EQ(n.moves, 0);
                    } else {
                        EXPECT_EQ(n.discarded + n.moves, 0);
                        EXPECT_EQ(n.released, n.held);
                        EXPECT_EQ(n.released == 1, came >= 2)
                            << came << " correction epochs came, " << n.released << " epochs held\n"
                            << con.out.str().substr(0, 3000);
                    }
                }
}

// The receiver line's rules, each as a row: the receiver's epochs as they
// arrive (each a second after the one before, or as the row says), through
// solveSync and solveAsync as the program calls them, with a correction
// epoch every second in step with the receiver's own time (STEADY), one of
// each receiver epoch's time just before it (WITH_RECEIVER: both streams
// moved together, a replay started again), or none. Every row: the epochs
// written are exactly those the line keeps, once and in the order given,
// the line's verdicts are counted as given, and where the row says so, an
// epoch was written by the arrival given: the line moved then, not only in
// the end.
TEST_F(SolverFixture, TheReceiversLineRules)
{
    constexpr double T0 = 400000;
    enum Corrections { NONE, STEADY, WITH_RECEIVER };
    struct Row {
        const char* what;
        std::vector<double> sent; // receiver epochs, s after T0, in arrival order; NaN: an arrival with none
        Corrections corrections;
        std::vector<double> written; // s after T0
        long repeats, discarded, moves;
        long held = -1; // -1: not checked
        double step = 1; // s between arrivals
        // Epochs of these times (s after T0) are written (the last time) by
        // these arrivals (indices into sent): when the line moved.
        std::vector<std::pair<double, size_t>> writtenBy = {};
        // Epochs sent at once after the arrival burstAfter: they take no time.
        std::vector<double> burst = {};
        long burstAfter = -1;
        // Each STEADY correction epoch again from a second device, two
        // arrivals later; and correction epochs of these times (s after T0)
        // sent before the receiver epoch of these arrivals.
        bool secondDevice = false;
        std::vector<std::pair<size_t, double>> oddCorrections = {};
    };
    const auto span = [](double from, double to, double step = 1) {
        std::vector<double> v;
        for (long k = 0; from + static_cast<double>(k) * step <= to + 1e-9; ++k)
            v.push_back(from + static_cast<double>(k) * step);
        return v;
    };
    const auto join = [](std::initializer_list<std::vector<double>> parts) {
        std::vector<double> v;
        for (const auto& p : parts)
            v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    const double NONE_SENT = std::nan("");
    const std::vector<double> away20(20, NONE_SENT), away5(5, NONE_SENT), away3(3, NONE_SENT);
    std::vector<double> interleaved, interleavedOwn;
    for (double t = 0; t <= 30; ++t) {
        interleaved.push_back(t);
        interleaved.push_back(t + 3600);
        interleavedOwn.push_back(t);
    }
    // A receiver at 0.1 Hz whose epochs 21 and 22 come 600 s ahead.
    std::vector<double> slowTwoWrong = span(0, 400, 10), slowOwn;
    slowTwoWrong[21] += 600;
    slowTwoWrong[22] += 600;
    for (size_t k = 0; k < slowTwoWrong.size(); ++k)
        if (k != 21 && k != 22) slowOwn.push_back(slowTwoWrong[k]);
    const Row rows[] = {
        // The stream witnesses an absence within its mean step: an epoch
        // 15 s beyond the stream's advance is no return.
        { "a wrong epoch first after 20 s away", join({ span(0, 19), away20, { 55 }, span(41, 60) }), STEADY,
            join({ span(0, 19), span(41, 60) }), 0, 1, 0 },
        // The window is twice the shortest recent step, not the longest.
        { "a wrong epoch 8 s ahead after a 5 s gap", join({ span(0, 9), away5, span(15, 24), { 33 }, span(26, 40) }),
            STEADY, join({ span(0, 9), span(15, 24), span(26, 40) }), 0, 1, 0 },
        { "an epoch sent twice in a row", join({ span(0, 10), { 10 }, span(11, 20) }), STEADY, span(0, 20), 1, 0, 0, 0 },
        // At least 5 s: three epochs missing without corrections are no gap.
        { "three epochs missing, no corrections", join({ span(0, 10), away3, span(14, 30) }), NONE,
            join({ span(0, 10), span(14, 30) }), 0, 0, 0, 0 },
        // (The other receiver's last epoch is still held as the run ends.)
        { "two receivers interleaved an hour apart", interleaved, STEADY, interleavedOwn, 0, 30, 0, 31, 0.5 },
        // Held until no epoch of the old time came for 10 s (the 11th
        // epoch of the new time), then written.
        { "a receiver restarted a day later, corrections staying", join({ span(0, 20), span(86421, 86450) }), STEADY,
            join({ span(0, 20), span(86421, 86450) }), 0, 0, 1, 11, 1, { { 86421, 31 } } },
        { "a receiver restarted a day later, no corrections", join({ span(0, 20), span(86421, 86450) }), NONE,
            join({ span(0, 20), span(86421, 86450) }), 0, 0, 1, 11, 1, { { 86421, 31 } } },
        // An epoch of the held run sent again is no new epoch of it.
        { "a restart a day later, one of its epochs sent twice",
            join({ span(0, 20), span(86421, 86425), { 86425 }, span(86426, 86450) }), NONE,
            join({ span(0, 20), span(86421, 86450) }), 1, 0, 1, 11, 1, { { 86421, 32 } } },
        // 10 s at 10 Hz: 101 epochs held, every one written.
        { "a 10 Hz receiver restarted a day later, no corrections", join({ span(0, 20, 0.1), span(86421, 86440, 0.1) }),
            NONE, join({ span(0, 20, 0.1), span(86421, 86440, 0.1) }), 0, 0, 1, 101, 0.1, { { 86421, 301 } } },
        // Two epochs spanning 10 s are not three: no move, dropped once the
        // receiver's own epochs come on.
        { "a 0.1 Hz receiver with two epochs 600 s ahead", slowTwoWrong, STEADY, slowOwn, 0, 2, 0, -1, 10 },
        // Both streams back: the receiver's epochs behind its line are held
        // (or, copies of its own, dropped) until the correction stream comes
        // back with them; followed at the first correction epoch after the
        // receiver's first epoch of the new time.
        { "a replay started again 30 s back", join({ span(0, 59), span(30, 89) }), WITH_RECEIVER,
            join({ span(0, 59), span(31, 89) }), 1, 0, 1, -1, 1, { { 31, 61 } } },
        { "a replay started again 300 s back", join({ span(0, 319), span(20, 339) }), WITH_RECEIVER,
            join({ span(0, 319), span(21, 339) }), 1, 0, 1, -1, 1, { { 21, 321 } } },
        { "a replay started again 599 s back", join({ span(0, 619), span(21, 40) }), WITH_RECEIVER,
            join({ span(0, 619), span(22, 40) }), 1, 0, 1, -1, 1, { { 22, 621 } } },
        // The receiver's last epochs sent again, at once or one a second, with
        // the corrections going on or none: copies, dropped; the line stays.
        { "the last 30 epochs sent again at once, corrections going on", span(0, 80), STEADY, span(0, 80), 30, 0, 0, 0,
            1, {}, span(30, 59), 59 },
        { "the last 30 epochs sent again at once, no corrections", span(0, 80), NONE, span(0, 80), 30, 0, 0, 0, 1, {},
            span(30, 59), 59 },
        { "the last 30 epochs sent again one a second, corrections going on",
            join({ span(0, 59), span(30, 59), span(90, 110) }), STEADY, join({ span(0, 59), span(90, 110) }), 30, 0, 0,
            0 },
        { "the last 30 epochs sent again one a second, no corrections",
            join({ span(0, 59), span(30, 59), span(90, 110) }), NONE, join({ span(0, 59), span(90, 110) }), 30, 0, 0,
            0 },
        // A move the corrections did not make stays open: the old line's
        // epochs coming back with the corrections of their time take it back
        // at once (the run's own epochs written, each move said).
        { "11 epochs 600 s ahead, the old time silent meanwhile", join({ span(0, 29), span(630, 640), span(41, 60) }),
            STEADY, join({ span(0, 29), span(630, 640), span(41, 60) }), 0, 0, 2, 11, 1, { { 630, 40 }, { 41, 41 } } },
        // Without corrections nothing vouches for the old line: its epochs
        // coming back are held and followed after 10 s in turn.
        { "11 epochs 600 s ahead, no corrections", join({ span(0, 29), span(630, 640), span(41, 60) }), NONE,
            join({ span(0, 29), span(630, 640), span(41, 60) }), 0, 0, 2, 22, 1, { { 630, 40 }, { 41, 51 } } },
        { "the run's epochs 1 and 2 18 s ahead outvote its first", join({ { 0 }, { 19, 20 }, span(3, 40) }), STEADY,
            join({ { 0 }, { 19, 20 }, span(3, 40) }), 0, 0, 2, 2, 1, { { 3, 3 } } },
        { "the run's epochs 1 and 2 300 s ahead outvote its first", join({ { 0 }, { 301, 302 }, span(3, 40) }), STEADY,
            join({ { 0 }, { 301, 302 }, span(3, 40) }), 0, 0, 2, 2, 1, { { 301, 2 }, { 3, 3 } } },
        // The run's first epochs, which nothing judges, are written; the
        // receiver's own epochs behind them are held, not dropped as repeats,
        // and followed when the stream agrees or after 10 s.
        { "the run's first three 300 s ahead", join({ { 300, 301, 302 }, span(3, 40) }), STEADY,
            join({ { 300, 301, 302 }, span(3, 40) }), 0, 0, 1, 1, 1, { { 3, 3 } } },
        { "the run's first five 18 s ahead", join({ span(18, 22), span(5, 40) }), STEADY,
            join({ span(18, 22), span(5, 40) }), 0, 0, 1, 11, 1, { { 5, 15 } } },
        // A second device's copies come a step or two late: no stream
        // coming back with an epoch the receiver sent again.
        { "an epoch 6 s old sent again, corrections from two devices", span(0, 50), STEADY, span(0, 50), 1, 0, 0, 0, 1,
            {}, { 24 }, 30, true },
        // A correction epoch of another old time is no stream coming back
        // with the receiver's copies.
        { "the last 30 epochs sent again one a second, a correction epoch 65 s old meanwhile",
            join({ span(0, 59), span(30, 59), span(90, 110) }), STEADY, join({ span(0, 59), span(90, 110) }), 30, 0, 0,
            0, 1, {}, {}, -1, false, { { 75, 10 } } },
        // The line's steps are its recent ones: after ten steps of 4 s its
        // window is 8 s, and a lost epoch of the slower receiver is no gap.
        { "1 s, then 4 s steps with one epoch lost, no corrections",
            join({ span(0, 19), span(23, 83, 4), span(91, 131, 4) }), NONE,
            join({ span(0, 19), span(23, 83, 4), span(91, 131, 4) }), 0, 0, 0, 0 },
    };
    for (const bool async : { false, true })
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << row.what << ", " << (async ? "solveAsync" : "solveSync"));
            renew();
            Console con;
            std::vector<double> written;
            std::vector<size_t> writtenBy; // the arrival that wrote each
            uint32_t next = static_cast<uint32_t>(T0);
            const auto solve = [&](size_t k) {
                solveAsTheProgram(async, &written);
                writtenBy.resize(written.size(), k);
            };
            const auto receive = [&](double t) {
                if (row.corrections == WITH_RECEIVER && std::fabs(t - std::round(t)) < 1e-6)
                    s->addTarvoData(kerlon::test::correctionEpoch(static_cast<uint32_t>(T0 + t)).get(), false);
                s->addObservationData(&epochAt(T0 + t));
            };
            for (size_t k = 0; k < row.sent.size(); ++k) {
                // The corrections come in step with the receiver's own time.
                for (; row.corrections == STEADY && next <= T0 + static_cast<double>(k) * row.step + 1e-6; ++next)
                    s->addTarvoData(kerlon::test::correctionEpoch(next).get(), false);
                if (row.secondDevice && k >= 2)
                    s->addTarvoData(kerlon::test::correctionEpoch(static_cast<uint32_t>(T0) + static_cast<uint32_t>(k) - 2).get(), true);
                for (const auto& [at, epoch] : row.oddCorrections)
                    if (at == k) s->addTarvoData(kerlon::test::correctionEpoch(static_cast<uint32_t>(T0 + epoch)).get(), false);
                if (!std::isnan(row.sent[k])) {
                    receive(row.sent[k]);
                    solve(k);
                }
                if (static_cast<long>(k) != row.burstAfter) continue;
                for (const double t : row.burst) {
                    receive(t);
                    solve(k);
                }
            }
            // Solve what waits at the end (without corrections, synchronous
            // solving waits three calls before it solves single-point).
            for (int k = 0; k < 4; ++k)
                solve(row.sent.size());
            std::vector<double> expected;
            for (const double t : row.written)
                expected.push_back(T0 + t);
            EXPECT_EQ(written, expected) << con.out.str().substr(0, 3000);
            const auto& n = s->m_receiverCounts;
            EXPECT_EQ(n.repeats, row.repeats);
            EXPECT_EQ(n.discarded, row.discarded);
            EXPECT_EQ(n.moves, row.moves) << con.out.str().substr(0, 3000);
            if (row.held >= 0) {
                EXPECT_EQ(n.held, row.held);
            }
            if (row.discarded == 0) {
                EXPECT_EQ(n.released, n.held) << "every epoch held written";
            }
            for (const auto& [t, by] : row.writtenBy) {
                // (Its last writing: a replay writes the time twice.)
                const auto it = std::find(written.rbegin(), written.rend(), T0 + t);
                EXPECT_NE(it, written.rend()) << t << " written";
                if (it != written.rend()) {
                    EXPECT_EQ(writtenBy[static_cast<size_t>(written.rend() - it) - 1], by) << "the arrival that wrote " << t;
                }
            }
        }
}

// The console lines about receiver epochs not written keep the cadence of the
// other refusals: one where they begin, once for every 60 after, and again
// where they begin after more than 60 receiver epochs without one - 30 wrong
// epochs one in three epochs, 100 clean ones, then 5 more: two lines; each
// repeat spell likewise.
TEST_F(SolverFixture, TheLinesAboutDroppedReceiverEpochsKeepTheirCadence)
{
    constexpr double T0 = 400000;
    for (const bool async : { false, true }) {
        SCOPED_TRACE(async ? "solveAsync" : "solveSync");
        renew();
        Console con;
        double t = T0;
        const auto send = [&](double tow) {
            s->addTarvoData(kerlon::test::correctionEpoch(static_cast<uint32_t>(std::floor(t))).get(), false);
            s->addObservationData(&epochAt(tow));
            solveAsTheProgram(async);
        };
        const auto run = [&](int wrong, bool repeat) {
            for (int k = 0; k < wrong; ++k) {
                for (int n = 0; n < 2; ++n, ++t)
                    send(t);
                send(repeat ? t - 1 : t + 600); // sent again, or of a wrong time
            }
        };
        for (int k = 0; k < 10; ++k, ++t)
            send(t);
        run(30, false);
        for (int k = 0; k < 100; ++k, ++t)
            send(t);
        run(5, false);
        for (int k = 0; k < 100; ++k, ++t)
            send(t);
        run(30, true);
        EXPECT_EQ(s->m_receiverCounts.discarded, 35);
        EXPECT_EQ(s->m_receiverCounts.repeats, 30);
        EXPECT_EQ(kerlon::test::occurrences(con.out.str(), "not written: of a time the receiver did not keep"), 2u)
            << con.out.str().substr(0, 3000);
        EXPECT_EQ(kerlon::test::occurrences(con.out.str(), "dropped: it came again or out of order"), 1u);
    }
}
