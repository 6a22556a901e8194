// Receiver clock jumps on synthetic epochs: six satellites moving at up to
// 800 m/s and a clock drifting 1 km/s, with whole-millisecond resets on the
// code alone, on code and phase, or on one satellite only.
#include "engine/receiverClockJump.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using pnt::v2::ReceiverClockJump;

namespace {

constexpr double MS = 299792.458; // c x 1 ms, m
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
const int PRNS[] = { 3, 7, 12, 19, 24, 31 };

struct Epoch {
    double tow = 0;
    int nsv = 0;
    int prn[MAXGPS] = {};
    double C1[MAXGPS], L1[MAXGPS], L2[MAXGPS];
};

// The epoch at t seconds after tow0: code and phase of every satellite with
// the receiver clock's resets codeMs (code) and phaseMs (phase); only on
// satellite `only` when it is not 0.
Epoch epoch(double tow0, double t, int codeMs, int phaseMs, int only = 0, int satellites = 6)
{
    Epoch e;
    e.tow = std::fmod(tow0 + t, 604800.0);
    std::fill(e.C1, e.C1 + MAXGPS, NaN);
    std::fill(e.L1, e.L1 + MAXGPS, NaN);
    std::fill(e.L2, e.L2 + MAXGPS, NaN);
    const double clock = 60000.0 + 1000.0 * t; // m
    for (int k = 0; k < satellites; ++k) {
        const int p = PRNS[k], s = p - 1;
        const double range = 2.0e7 + 1.0e6 * k + (k % 2 ? 800.0 : -650.0 + 100.0 * k) * t;
        const bool hit = only == 0 || only == p;
        e.prn[e.nsv++] = p;
        e.C1[s] = range + clock + (hit ? codeMs * MS : 0.0) + 0.3 * std::sin(7.0 * t + k);
        e.L1[s] = range + clock + (hit ? phaseMs * MS : 0.0) + 0.19 * 1234 * k;
        e.L2[s] = e.L1[s] + 5.0 + 0.24 * 321 * k;
    }
    return e;
}

ReceiverClockJump::result_t run(ReceiverClockJump& j, Epoch& e)
{
    return j.process(e.tow, e.nsv, e.prn, e.C1, e.L1, e.L2);
}

} // namespace

// Three epochs: before, at and after the reset. What is reported at the reset
// (nothing before or after it), and the phase after the repair: code and phase
// follow one clock, so code minus phase runs on as without any reset.
TEST(ReceiverClockJump, ResetsOnCodeAndPhase)
{
    struct Case {
        const char* name;
        int codeMs, phaseMs; // the reset on code and on phase
        int only; // the PRN that alone has it; 0 = all
        double gap; // s between the first two epochs
        double tow0;
        int clockMs, repairMs; // reported
    };
    const Case cases[] = {
        { "reset on code and phase", -1, -1, 0, 1, 345600, -1, 0 },
        { "reset on the code, phase runs on", -1, 0, 0, 1, 345600, -1, -1 },
        { "forward reset on the code, phase runs on", 1, 0, 0, 1, 345600, 1, 1 },
        { "two milliseconds on both", 2, 2, 0, 1, 345600, 2, 0 },
        { "the phase alone moves", 0, 1, 0, 1, 345600, 0, -1 },
        { "reset across the week's end", -1, 0, 0, 1, 604799.5, -1, -1 },
        { "reset after a 5 s gap", -1, -1, 0, 5, 345600, -1, 0 },
        { "reset after a 20 s gap: not compared", -1, 0, 0, 20, 345600, 0, 0 },
        { "one satellite's code off by 1 ms", 1, 0, 12, 1, 345600, 0, 0 },
        { "one satellite's code and phase off by 1 ms", 1, 1, 24, 1, 345600, 0, 0 },
        { "no reset", 0, 0, 0, 1, 345600, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverClockJump j;
        Epoch e0 = epoch(c.tow0, 0, 0, 0);
        const ReceiverClockJump::result_t r0 = run(j, e0);
        EXPECT_EQ(r0.clockMs, 0);
        EXPECT_EQ(r0.phaseRepairMs, 0);
        for (int step = 1; step <= 2; ++step) {
            const double t = c.gap + (step - 1);
            Epoch e = epoch(c.tow0, t, c.codeMs, c.phaseMs, c.only);
            const Epoch raw = e;
            const ReceiverClockJump::result_t r = run(j, e);
            EXPECT_EQ(r.clockMs, step == 1 ? c.clockMs : 0) << "epoch " << step;
            EXPECT_EQ(r.phaseRepairMs, step == 1 ? c.repairMs : 0) << "epoch " << step;
            for (int k = 0; k < e.nsv; ++k) {
                const int s = e.prn[k] - 1;
                const double repair = c.repairMs * MS;
                EXPECT_DOUBLE_EQ(e.L1[s], raw.L1[s] + repair) << "PRN " << e.prn[k] << ", epoch " << step;
                EXPECT_DOUBLE_EQ(e.L2[s] - e.L1[s], raw.L2[s] - raw.L1[s]);
                EXPECT_EQ(e.C1[s], raw.C1[s]);
            }
        }
        EXPECT_DOUBLE_EQ(j.phaseRepair(), c.repairMs * MS);
    }
}

// A reset is not looked for with fewer than two satellites in both epochs, nor
// against an epoch forgotten; forgetting keeps the repair already made, since
// the receiver's phase goes on from where it was.
TEST(ReceiverClockJump, NeedsTwoSatellitesAndThePreviousEpoch)
{
    ReceiverClockJump one;
    Epoch a = epoch(1000, 0, 0, 0, 0, 1), b = epoch(1000, 1, -1, 0, 0, 1);
    run(one, a);
    EXPECT_EQ(run(one, b).clockMs, 0);

    ReceiverClockJump j;
    Epoch e0 = epoch(1000, 0, 0, 0), e1 = epoch(1000, 1, -1, 0);
    run(j, e0);
    EXPECT_EQ(run(j, e1).phaseRepairMs, -1);
    j.forget();
    Epoch e2 = epoch(1000, 2, -2, 0);
    const Epoch raw = e2;
    const ReceiverClockJump::result_t r = run(j, e2);
    EXPECT_EQ(r.clockMs, 0);
    EXPECT_EQ(r.phaseRepairMs, 0);
    EXPECT_DOUBLE_EQ(e2.L1[2], raw.L1[2] - MS);
    // The next epoch is compared with the one after forgetting.
    Epoch e3 = epoch(1000, 3, -2, 0);
    EXPECT_EQ(run(j, e3).clockMs, 0);
}

// Satellites missing a value in either epoch, or listed twice, or with a PRN
// outside 1..32, neither count nor get repaired twice.
TEST(ReceiverClockJump, MissingValuesAndOddLists)
{
    ReceiverClockJump j;
    Epoch e0 = epoch(1000, 0, 0, 0);
    e0.C1[PRNS[0] - 1] = NaN;
    run(j, e0);
    Epoch e1 = epoch(1000, 1, -1, 0);
    e1.L1[PRNS[1] - 1] = NaN;
    e1.prn[e1.nsv++] = PRNS[2]; // listed twice
    e1.prn[e1.nsv++] = 40;
    const Epoch raw = e1;
    const ReceiverClockJump::result_t r = run(j, e1);
    EXPECT_EQ(r.clockMs, -1);
    EXPECT_EQ(r.phaseRepairMs, -1);
    EXPECT_DOUBLE_EQ(e1.L1[PRNS[2] - 1], raw.L1[PRNS[2] - 1] - MS);
    EXPECT_DOUBLE_EQ(e1.L2[PRNS[2] - 1], raw.L2[PRNS[2] - 1] - MS);
    EXPECT_TRUE(std::isnan(e1.L1[PRNS[1] - 1]));
}
