// Cycle-slip detector: ring buffer, arc rules on hand-made values, the
// quadratic prediction against numpy.polyfit/polyval, and injected one-cycle
// slips in real 1 Hz u-blox phases.
#include "solution_rev1/cycleslip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "legacy/rinexobs.h"
#include "support/python.h"

using pnt::v1::CircularBuffer;
using pnt::v1::CycleSlipDetector;

namespace {

const double NaN = std::nan("");
constexpr double C = 299792458.0;
constexpr double LAMBDA1 = C / 1.57542e9; // m
constexpr double LAMBDA2 = C / 1.2276e9; // m

// One epoch of values for one PRN index (others absent).
std::vector<int> feed(CycleSlipDetector& d, int prn, double first, double second)
{
    double a[32], b[32];
    for (int i = 0; i < 32; ++i)
        a[i] = b[i] = NaN;
    a[prn - 1] = first;
    b[prn - 1] = second;
    const int* s = d.process(a, b);
    return std::vector<int>(s, s + 32);
}

int status(CycleSlipDetector& d, int prn, double value)
{
    return feed(d, prn, 0.0, value)[prn - 1];
}

// Threshold of the default settings at a gap in epochs.
double threshold(const CycleSlipDetector& d, double gap)
{
    return d.m_thresholdMax - d.m_thresholdDecay * std::exp(-gap / d.m_timeConstant);
}

} // namespace

TEST(CircularBuffer, OldestFirstAndWraps)
{
    CircularBuffer<double> ring;
    ring.allocate(3);
    EXPECT_TRUE(std::isnan(ring[0]) && std::isnan(ring[2]));
    for (double v : { 1.0, 2.0, 3.0, 4.0 })
        ring.push(v);
    EXPECT_EQ(ring[0], 2.0);
    EXPECT_EQ(ring[1], 3.0);
    EXPECT_EQ(ring[2], 4.0);
    EXPECT_EQ(ring.m_data[(ring.m_head + 2) % 3], 4.0);
    EXPECT_DEATH(ring[3], "Assertion failed: index<m_size");
}

TEST(CycleSlipDetector, InitRefusesWindowOutsideOneTo33)
{
    CycleSlipDetector d;
    d.m_window = 0;
    EXPECT_DEATH(d.init(), "Assertion failed: m_window>=1");
    d.m_window = 34;
    EXPECT_DEATH(d.init(), "Assertion failed: m_window>=1");
    d.m_window = 33;
    d.init();
    EXPECT_EQ(d.m_buffers[31].m_size, 33);
    d.dispose();
    EXPECT_EQ(d.m_buffers, nullptr);
    EXPECT_EQ(d.check(nullptr), 0);
}

TEST(CycleSlipDetector, ArcStartSlipAndNextEpochAtGapOne)
{
    CycleSlipDetector d;
    d.init();
    EXPECT_EQ(status(d, 5, 1.00), 1); // first valid value opens the arc
    EXPECT_EQ(status(d, 5, 1.01), 0);
    EXPECT_EQ(status(d, 5, 1.50), 1); // jump well above the threshold
    // only the slip value survives: the next epoch compares with it at gap 1
    EXPECT_TRUE(std::isnan(d.m_buffers[4][d.m_buffers[4].m_size - 3]));
    EXPECT_EQ(status(d, 5, 1.50 + threshold(d, 1) * 0.9), 0);
    d.reset();
    EXPECT_EQ(d.m_status[4], -1);
    EXPECT_EQ(status(d, 5, 1.5), 1);
}

TEST(CycleSlipDetector, GapsAreCountedInEpochs)
{
    struct Case {
        int missing; // epochs without a value
        double step; // change after the gap, in units of that gap's threshold
        int want;
    };
    const Case cases[] = {
        { 1, 0.9, 0 }, // gap 2 = maximum gap
        { 1, 1.1, 1 }, { 2, 0.0, 1 }, // gap 3 > maximum gap
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing);
        CycleSlipDetector d;
        d.init();
        status(d, 9, 2.0);
        for (int k = 0; k < c.missing; ++k)
            EXPECT_EQ(status(d, 9, NaN), -1); // absent still advances the ring
        EXPECT_EQ(status(d, 9, 2.0 + c.step * threshold(d, c.missing + 1)), c.want);
    }
}

TEST(CycleSlipDetector, NaNOnEitherFrequencyAndCheck)
{
    CycleSlipDetector d;
    d.init();
    double a[32], b[32];
    for (int i = 0; i < 32; ++i) {
        a[i] = 0.0;
        b[i] = i * 0.01;
    }
    a[3] = NaN;
    b[7] = NaN;
    const int* s = d.process(a, b);
    EXPECT_EQ(s[3], -1);
    EXPECT_EQ(s[7], -1);
    EXPECT_EQ(s[0], 1);
    EXPECT_EQ(d.check(nullptr), 30);
    int prns[32] = {};
    ASSERT_EQ(d.check(prns), 30);
    EXPECT_EQ(prns[0], 1);
    EXPECT_EQ(prns[3], 5);
    EXPECT_EQ(prns[29], 32);
}

TEST(CycleSlipDetector, PredictionIsLastValueOrNumpyQuadratic)
{
    // Ionosphere-like drift of L2 - L1 in metres over a full window.
    const std::vector<double> history
        = { 4.1203, 4.1251, 4.1318, 4.1402, 4.1497, 4.1611, 4.1740, 4.1886, 4.2047 };
    std::vector<double> x;
    for (size_t i = 0; i < history.size(); ++i)
        x.push_back(-static_cast<double>(history.size() - i));
    using kerlon::test::pythonList;
    const auto want
        = kerlon::test::pythonNumbers("import numpy as np\nx=np.array(" + pythonList(x) + "); y=np.array("
            + pythonList(history) + ")*1000\nprint(repr(np.polyval(np.polyfit(x,y,2),0)*0.001))");
    ASSERT_EQ(want.size(), 1u) << "/usr/bin/python3 with numpy is needed";
    const double thr = threshold(CycleSlipDetector(), 1);

    for (double side : { -1.0, 1.0 }) {
        for (double margin : { -1e-6, 1e-6 }) {
            CycleSlipDetector d;
            d.init();
            for (double v : history)
                status(d, 12, v);
            const int expect = margin > 0 ? 1 : 0;
            EXPECT_EQ(status(d, 12, want[0] + side * (thr + margin)), expect) << side << " " << margin;
        }
    }
    // Fewer than 4 earlier values: the newest is compared with the last one.
    CycleSlipDetector d;
    d.init();
    status(d, 12, 4.0);
    status(d, 12, 4.5);
    status(d, 12, 4.5); // new arc started at 4.5: two valid earlier values at most
    EXPECT_EQ(status(d, 12, 4.5 + thr - 1e-6), 0);
    EXPECT_EQ(status(d, 12, 4.5 + thr - 1e-6 + thr + 1e-6), 1);
}

namespace {

struct Arcs {
    std::vector<std::vector<double>> l1, l2; // per epoch, 32 values in metres
};

Arcs ubxPhases()
{
    const auto rnx = kerlon::test::readRinexObs(
        std::string(KERLON_SOURCE_DIR) + "/tests/data/legacy/20230919-114418.obs");
    Arcs a;
    for (const auto& e : rnx.epochs) {
        std::vector<double> l1(32), l2(32);
        for (int i = 0; i < 32; ++i) {
            l1[i] = e.obs.at("L1")[i] * LAMBDA1;
            l2[i] = e.obs.at("L2")[i] * LAMBDA2;
        }
        a.l1.push_back(l1);
        a.l2.push_back(l2);
    }
    return a;
}

// Slip epochs per PRN after the first epoch of each arc.
std::vector<std::vector<int>> run(const Arcs& a)
{
    CycleSlipDetector d;
    d.init();
    std::vector<std::vector<int>> slips(33);
    for (size_t k = 0; k < a.l1.size(); ++k) {
        const int* s = d.process(a.l1[k].data(), a.l2[k].data());
        for (int i = 0; i < 32; ++i) {
            const bool first = k == 0 || std::isnan(a.l1[k - 1][i] + a.l2[k - 1][i]);
            if (s[i] == 1 && !first) slips[i + 1].push_back(static_cast<int>(k));
        }
    }
    return slips;
}

} // namespace

TEST(CycleSlipDetector, RealPhasesFlagInjectedCyclesOnly)
{
    const Arcs clean = ubxPhases();
    ASSERT_GE(clean.l1.size(), 30u);
    const auto none = run(clean);
    std::vector<int> tracked;
    for (int prn = 1; prn <= 32; ++prn) {
        int both = 0;
        for (size_t k = 0; k < clean.l1.size(); ++k)
            both += !std::isnan(clean.l1[k][prn - 1] + clean.l2[k][prn - 1]);
        if (both < 20) continue;
        tracked.push_back(prn);
        EXPECT_TRUE(none[prn].empty()) << "PRN " << prn << " slip at epoch " << none[prn][0];
    }
    ASSERT_GE(tracked.size(), 4u);

    struct Case {
        int freq; // 1 or 2
        double cycles;
    };
    for (const Case c : { Case { 1, 1.0 }, Case { 2, 1.0 }, Case { 1, -1.0 }, Case { 2, -1.0 } }) {
        for (size_t t = 0; t < tracked.size(); t += 2) {
            const int prn = tracked[t];
            const int at = 12 + static_cast<int>(t); // inside the arc, after a full window
            Arcs slipped = clean;
            auto& arc = c.freq == 1 ? slipped.l1 : slipped.l2;
            const double jump = c.cycles * (c.freq == 1 ? LAMBDA1 : LAMBDA2);
            for (size_t k = at; k < arc.size(); ++k)
                arc[k][prn - 1] += jump; // the receiver keeps the new integer after a slip
            const auto s = run(slipped);
            SCOPED_TRACE("PRN " + std::to_string(prn) + " L" + std::to_string(c.freq));
            ASSERT_EQ(s[prn].size(), 1u);
            EXPECT_EQ(s[prn][0], at);
            for (int other : tracked) {
                if (other != prn) {
                    EXPECT_TRUE(s[other].empty()) << other;
                }
            }
        }
    }
}
