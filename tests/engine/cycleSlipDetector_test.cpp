// Cycle-slip detector (threshold law, gap rule, quadratic prediction against
// numpy.polyfit/polyval, history after a slip), the ring buffer, the
// sign-selection products against numpy and the pivot choice.
#include "engine/cycleSlipDetector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/python.h"

using pnt::v2::CircularBuffer;
using pnt::v2::CycleSlipDetector;
using pnt::v2::PivotManager;
using pnt::v2::PNTSPPSolver;

namespace {

constexpr int PRN = 7; // the satellite the single-satellite tests use

// Feeds one epoch in which only PRN (when gf is a number) has phases, with
// L2 - L1 = gf metres; returns the PRN's status.
int feed(CycleSlipDetector& d, double gf)
{
    double L1[MAXSAT], L2[MAXSAT];
    nanfill(L1, MAXSAT);
    nanfill(L2, MAXSAT);
    if (isvalid(gf)) {
        L1[PRN - 1] = 21000000.25;
        L2[PRN - 1] = 21000000.25 + gf;
    }
    return d.process(L1, L2)[PRN - 1];
}

std::unique_ptr<CycleSlipDetector> detector()
{
    auto d = std::make_unique<CycleSlipDetector>();
    d->init();
    return d;
}

} // namespace

TEST(CircularBuffer, PushWrapsAndNegativeHeadsWrapIntoRange)
{
    CircularBuffer<double> b;
    b.allocate(4, GNSS_NAN);
    for (int v = 1; v <= 6; ++v)
        b.push(v);
    // oldest to newest: 3 4 5 6
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(b[k], 3.0 + k);
    EXPECT_EQ(b.m_head, 2);
    b.m_head = -3; // element k at storage (k - 3) wrapped into 0..3
    EXPECT_EQ(&b[0], &b.m_data[1]);
    EXPECT_EQ(&b[3], &b.m_data[0]);
    EXPECT_DEATH((void)b[4], "index<m_size");

    CircularBuffer<double> none;
    none.push(1.0); // no slots: nothing happens
    EXPECT_EQ(none.m_head, 0);
}

TEST(CycleSlipDetector, FirstEpochFlagsEverySatelliteWithPhases)
{
    auto d = detector();
    double L1[MAXSAT], L2[MAXSAT];
    nanfill(L1, MAXSAT);
    nanfill(L2, MAXSAT);
    const int with[] = { 3, 12, 30 };
    for (int p : with)
        L1[p - 1] = L2[p - 1] = 1e7;
    L1[20] = 5.0; // L2 missing: no value
    const int* status = d->process(L1, L2);
    for (int i = 0; i < MAXSAT; ++i) {
        const bool has = i == 2 || i == 11 || i == 29;
        EXPECT_EQ(status[i], has ? 1 : -1) << "PRN " << i + 1;
    }
    EXPECT_EQ(d->check(nullptr), 3);
    int prns[MAXSAT] = {};
    ASSERT_EQ(d->check(prns), 3);
    EXPECT_EQ(prns[0], 3);
    EXPECT_EQ(prns[1], 12);
    EXPECT_EQ(prns[2], 30);

    // reset forgets the history: the next epoch starts new arcs again
    EXPECT_EQ(d->process(L1, L2)[2], 0);
    d->reset();
    for (int i = 0; i < MAXSAT; ++i)
        EXPECT_EQ(d->m_status[i], -1);
    EXPECT_EQ(d->process(L1, L2)[2], 1);
}

// Jumps against the threshold a0 - a1 exp(age / 60): 0.041106 m at age -1,
// 0.041777 m at age -2, with fewer than four earlier samples.
TEST(CycleSlipDetector, ThresholdLawAtAgesOneAndTwo)
{
    struct Case {
        int age; // epochs between the earlier sample and the new one
        double jump; // m
        int expected;
    };
    const Case cases[] = {
        { 1, 0.08, 1 },
        { 1, 0.03, 0 },
        { 1, -0.08, 1 },
        { 1, 0.0415, 1 }, // above the age -1 threshold
        { 2, 0.08, 1 },
        { 2, 0.03, 0 },
        { 2, 0.0415, 0 }, // below the age -2 threshold
        { 2, -0.0421, 1 },
        { 3, 0.0, 1 }, // gap rule: the last two epochs missing
        { 4, 0.0, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "age " << c.age << " jump " << c.jump);
        auto d = detector();
        EXPECT_EQ(feed(*d, 1.5), 1); // start of the arc
        for (int k = 1; k < c.age; ++k)
            EXPECT_EQ(feed(*d, GNSS_NAN), -1);
        EXPECT_EQ(feed(*d, 1.5 + c.jump), c.expected);
    }
}

TEST(CycleSlipDetector, QuadraticDriftIsPredictedThrough)
{
    auto d = detector();
    // 2 mm/epoch^2: from epoch 10 on consecutive steps exceed the 0.041 m
    // threshold, which a plain difference test would flag
    auto gf = [](int t) { return 3.2 + 0.002 * t * t; };
    EXPECT_EQ(feed(*d, gf(0)), 1);
    for (int t = 1; t <= 25; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(feed(*d, gf(t)), 0);
    }
    EXPECT_GT(gf(25) - gf(24), 0.09);
    // a real 5 cm jump on top of the drift
    EXPECT_EQ(feed(*d, gf(26) + 0.05), 1);
}

TEST(CycleSlipDetector, AfterASlipOnlyTheNewestSampleRemains)
{
    auto d = detector();
    feed(*d, 0.0);
    for (int t = 1; t <= 6; ++t)
        ASSERT_EQ(feed(*d, 0.001 * t), 0);
    EXPECT_EQ(feed(*d, 0.5), 1);
    const CircularBuffer<double>& b = d->m_buffers[PRN - 1];
    for (int k = 0; k < 9; ++k)
        EXPECT_FALSE(isvalid(b[k])) << k;
    EXPECT_EQ(b[9], 0.5);
    // compared with 0.5 alone: 3 cm is no slip, although the old arc's
    // prediction (about 0.007) is far away
    EXPECT_EQ(feed(*d, 0.53), 0);
    EXPECT_EQ(feed(*d, 0.53 + 0.045), 1);
}

TEST(CycleSlipDetector, OneSlotRingsAlwaysSlip)
{
    CycleSlipDetector d;
    d.m_windowSize = 1;
    d.init();
    EXPECT_EQ(feed(d, 1.0), 1);
    EXPECT_EQ(feed(d, 1.0), 1);
    EXPECT_EQ(feed(d, GNSS_NAN), -1);
}

// With four or more earlier samples the prediction is the quadratic fitted
// through them (in millimetres) at age 0: the status must switch exactly at
// numpy's prediction +- the threshold.
TEST(CycleSlipDetector, PredictionEqualsNumpyPolyfit)
{
    std::mt19937 rng(22);
    std::uniform_real_distribution<double> noise(-0.01, 0.01);
    std::uniform_int_distribution<int> gap(0, 3);
    CycleSlipDetector d;
    d.init();
    for (int trial = 0; trial < 12; ++trial) {
        SCOPED_TRACE(trial);
        std::vector<double> older; // ages -9..-1, NaN where missing
        std::vector<double> ages, values;
        for (int k = 0; k < d.m_windowSize - 1; ++k) {
            const int age = k - (d.m_windowSize - 1);
            double v = GNSS_NAN;
            if (gap(rng) != 0 || age == -1) { // about a quarter missing; the last one present
                v = 10.0 + 0.004 * age * age - 0.01 * age + noise(rng);
                ages.push_back(age);
                values.push_back(v * 1000.0);
            }
            older.push_back(v);
        }
        if (ages.size() < 4) continue;
        const std::vector<double> np = kerlon::test::pythonNumbers("import numpy as np\n"
                                                                   "p = np.polyfit("
            + kerlon::test::pythonList(ages) + ", " + kerlon::test::pythonList(values)
            + ", 2)\nprint(repr(float(np.polyval(p, 0.0) * 0.001)))\n");
        ASSERT_EQ(np.size(), 1u) << "numpy not available";
        const double prediction = np[0];
        const double threshold = d.m_thresholdBase - d.m_thresholdDecay * std::exp(-1.0 / 60.0);
        for (int side : { -1, 1 }) {
            for (double f : { 0.999, 1.001 }) {
                CircularBuffer<double> c;
                c.allocate(d.m_windowSize, GNSS_NAN);
                for (double v : older)
                    c.push(v);
                c.push(prediction + side * f * threshold);
                EXPECT_EQ(d.checkCycleSlip(c), f > 1 ? 1 : 0) << "side " << side << " factor " << f;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Sign-selection products
// ---------------------------------------------------------------------------

namespace {

template <typename T> std::string pyMatrix(const ndarray<T>& a)
{
    std::ostringstream os;
    os.precision(17);
    os << "np.array([";
    for (int i = 0; i < a.size(0); ++i) {
        os << (i ? "," : "") << "[";
        for (int j = 0; j < a.size(1); ++j)
            os << (j ? "," : "") << static_cast<double>(a(i, j));
        os << "]";
    }
    os << "]).reshape(" << a.size(0) << "," << a.size(1) << ")";
    return os.str();
}

// Random n x c selection matrix; int entries in -3..3 (magnitudes matter
// only through their sign), bool entries true or false. With transposed the
// array is stored c x n and read through its flag.
template <typename T> ndarray<T> randomSelection(std::mt19937& rng, int n, int c, bool transposed)
{
    std::uniform_int_distribution<int> v(-3, 3);
    ndarray<T> S(transposed ? c : n, transposed ? n : c);
    S.m_transposed = transposed;
    for (int i = 0; i < S.m_size; ++i)
        S.m_array[i] = static_cast<T>(v(rng));
    return S;
}

ndarray<double> randomMatrix(std::mt19937& rng, int m, int n)
{
    std::normal_distribution<double> v(0.0, 5.0);
    ndarray<double> a(m, n);
    for (int i = 0; i < a.m_size; ++i)
        a.m_array[i] = v(rng);
    return a;
}

template <typename T> void checkAgainstNumpy(std::mt19937& rng, bool transposedS, bool transposedOut)
{
    const int n = 5, c = 7;
    const ndarray<T> S = randomSelection<T>(rng, n, c, transposedS);
    const ndarray<double> x = randomMatrix(rng, 1, c);
    ndarray<double> y(1, n);
    pnt::v2::mmvsign(S, x, y);

    ndarray<double> Q = randomMatrix(rng, c, c);
    for (int i = 0; i < c; ++i)
        for (int j = 0; j < i; ++j)
            Q(i, j) = Q(j, i);
    std::vector<double> quad;
    if (!transposedS) { // quadsign takes stored layouts only
        ndarray<double> out(n, n);
        out.m_transposed = transposedOut;
        pnt::v2::quadsign(S, Q, out);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                quad.push_back(out(i, j));
    }
    const std::vector<double> np = kerlon::test::pythonNumbers("import numpy as np\n"
                                                               "S = np.sign("
        + pyMatrix(S) + ")\nx = " + pyMatrix(x) + ".ravel()\nQ = " + pyMatrix(Q)
        + "\nfor v in S @ x: print(repr(float(v)))\n"
          "for v in (S @ Q @ S.T).ravel(): print(repr(float(v)))\n");
    ASSERT_EQ(np.size(), static_cast<size_t>(n + n * n)) << "numpy not available";
    for (int i = 0; i < n; ++i)
        EXPECT_NEAR(y[i], np[i], 1e-12 * (1 + std::fabs(np[i]))) << "y " << i;
    for (size_t k = 0; k < quad.size(); ++k)
        EXPECT_NEAR(quad[k], np[n + k], 1e-11 * (1 + std::fabs(np[n + k]))) << "SQS' " << k;
}

} // namespace

TEST(SignFunctions, MatchNumpySignProducts)
{
    std::mt19937 rng(5108);
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE(trial);
        checkAgainstNumpy<int>(rng, false, false);
        checkAgainstNumpy<int>(rng, false, true);
        checkAgainstNumpy<int>(rng, true, false);
        checkAgainstNumpy<bool>(rng, false, false);
        checkAgainstNumpy<bool>(rng, false, true);
        checkAgainstNumpy<bool>(rng, true, false);
    }
}

TEST(SignFunctions, MagnitudesAreIgnoredAndShapesAsserted)
{
    const int s[] = { 2, -3, 0 };
    const ndarray<int> S(1, 3, s);
    const double xv[] = { 10.0, 4.0, 1000.0 };
    const ndarray<double> x(1, 3, xv);
    ndarray<double> y(1, 1);
    pnt::v2::mmvsign(S, x, y);
    EXPECT_EQ(y[0], 6.0);

    ndarray<double> small(1, 2); // x too short for a selected third column
    const int s3[] = { 0, 0, -1 };
    EXPECT_DEATH(pnt::v2::mmvsign(ndarray<int>(1, 3, s3), small, y), "index<m_size");
    ndarray<double> Q(3, 3), out(1, 1);
    ndarray<int> St(3, 1, s);
    St.m_transposed = true;
    EXPECT_DEATH(pnt::v2::quadsign(St, Q, out), "m_transposed==false");
    ndarray<int> empty;
    EXPECT_DEATH(pnt::v2::quadsign(empty, Q, out), "m_size>0");
}

TEST(PivotManager, PicksTheTwoHighestFirstOfEquals)
{
    struct Case {
        std::vector<int> prns;
        std::vector<double> elevations; // per listed PRN, degrees
        int pivot, second;
    };
    const Case cases[] = {
        { { 4, 9, 17 }, { 20, 75, 40 }, 9, 17 },
        { { 4, 9, 17 }, { 60, 60, 60 }, 4, 9 }, // first of equals
        { { 5, 11, 2 }, { 10, 30, 80 }, 2, 11 }, // a new highest moves the old one down
        { { 0, -3, 8 }, { 0, 0, 45 }, 8, 0 }, // PRNs <= 0 skipped
        { { 40, 3 }, { 0, 15 }, 3, 1 }, // PRN above 32 read as PRN 1
        { { 6 }, { -90 }, 0, 0 }, // nothing above -90 degrees
        { {}, {}, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pivot);
        PNTSPPSolver::results_t r;
        r.nsv = static_cast<int>(c.prns.size());
        for (size_t i = 0; i < c.prns.size(); ++i) {
            r.prn[i] = c.prns[i];
            const int p = c.prns[i] > 32 ? 1 : c.prns[i];
            if (p >= 1) r.elevation[p - 1] = c.elevations[i];
        }
        PivotManager pm;
        pm.pivotPRN = pm.secondPRN = 99;
        pm.process(&r);
        EXPECT_EQ(pm.pivotPRN, c.pivot);
        EXPECT_EQ(pm.secondPRN, c.second);
    }
    PivotManager pm;
    pm.pivotPRN = 5;
    pm.process(nullptr);
    EXPECT_EQ(pm.pivotPRN, 0);
}
