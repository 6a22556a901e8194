// Legacy Kalman filter: update and prediction against a Joseph-form numpy
// computation on random cases, the scalar gain, the Gauss-Markov transition
// per kind, and the measurement sets that skip the update.
#include "solution_rev1/kalman.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/python.h"

using pnt::v1::KalmanFilter;
using namespace kerlon::test;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Group values: tau 0 for the clock (group 6), 600 s for the code bias
// (7), infinite elsewhere; sigma = group + 1.
struct Tables {
    // Each group gets its own sigma, so looking up the wrong group changes the process noise. The
    // three kinds of tau cover all transition forms: forgotten at once, decaying, and kept.
    KalmanFilter::_system_params tau, sigma;
    Tables()
    {
        for (int g = 0; g < KalmanFilter::GROUPS; ++g) {
            tau[g] = INF;
            sigma[g] = g + 1.0;
        }
        tau[6] = 0;
        tau[7] = 600;
    }
};

// One filter problem in ndarrays.
struct Problem {
    int m = 0, n = 0;
    ndarray<double> H, R, x, P, z;
    ndarray<int> desc;
    // Holds pointers to the arrays above in this same object. A copied Problem would still point
    // at the arrays of its source, so pass Problems by reference.
    KalmanFilter::inputs_t in;

    Problem(int rows, int states)
        : m(rows)
        , n(states)
        , H(rows, states)
        , R(1, rows)
        , x(states, 1)
        , P(states, states)
        , z(rows, 1)
        , desc(states, pnt::v1::STATE_DESC_COLS)
    {
        in.H = &H;
        in.R = &R;
        in.x = &x;
        in.P = &P;
        in.z = &z;
        in.stateVectorDescription = &desc;
        in.dt = 1.0;
        // Column 1 of the description carries the state kind, which selects tau and sigma. Every
        // state starts as a position state; tests that need another kind overwrite it.
        for (int i = 0; i < n; ++i) {
            desc(i, 0) = i;
            desc(i, 1) = pnt::v1::STATE_RCVPOSX;
        }
    }
};

// Copies the elements in storage order. The numpy side restores H with reshape(m, n), so this has
// to be row by row.
std::vector<double> values(const ndarray<double>& a)
{
    return std::vector<double>(a.m_array, a.m_array + a.m_size);
}

// A random well-conditioned problem: P = B B' + n I, R in [0.5, 2],
// H with about `density` of its entries non-zero (at least one per row).
void randomise(Problem& p, std::mt19937& rng, double density)
{
    std::uniform_real_distribution<double> u(-1, 1), pos(0.5, 2.0), coin(0, 1);
    const int n = p.n, m = p.m;
    std::vector<double> B(n * n);
    for (double& b : B)
        b = u(rng);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            // B B' has no negative eigenvalues, so adding n on the diagonal keeps every eigenvalue
            // of P at n or above.
            double s = i == j ? n : 0.0;
            for (int k = 0; k < n; ++k)
                s += B[i * n + k] * B[j * n + k];
            p.P(i, j) = s;
        }
    for (int r = 0; r < m; ++r) {
        for (int j = 0; j < n; ++j)
            p.H(r, j) = coin(rng) < density ? u(rng) : 0.0;
        // Overwrites one entry per row with a value from 1 to 2, so no row of H is empty even at
        // low density. The column wraps: with 29 states, row 29 uses column 0 again.
        p.H(r, r % n) = 1.0 + coin(rng);
        p.R[r] = pos(rng);
        p.z(r, 0) = 10 * u(rng);
    }
    // Cycling through these kinds mixes white noise, finite and infinite correlation times in one
    // problem. A single-state problem only sees the first kind.
    const int kinds[] = { pnt::v1::STATE_RCVPOSX, pnt::v1::STATE_RCVCLK, pnt::v1::STATE_RCVDCB,
        pnt::v1::STATE_AMBIGUITY_L1, pnt::v1::STATE_RCVPHASEBIAS_L2 };
    for (int i = 0; i < n; ++i) {
        p.x(i, 0) = 5 * u(rng);
        p.desc(i, 1) = kinds[i % 5];
    }
    p.in.dt = 0.5 + 2 * coin(rng);
}

// Largest magnitude of a vector, at least 1e-300.
double scale(const std::vector<double>& v)
{
    // The floor keeps the tolerance above zero when every expected value is zero; in effect such a
    // vector must then match exactly.
    double s = 1e-300;
    for (double e : v)
        s = std::max(s, std::fabs(e));
    return s;
}

// The tolerance follows the largest expected element, not each one: with a maximum of 1000 and rel
// 1e-10, every element may be off by 1e-7. A size mismatch leaves only this helper, and the
// calling test goes on.
void expectClose(
    const std::vector<double>& got, const std::vector<double>& want, double rel, const char* what)
{
    ASSERT_EQ(got.size(), want.size()) << what;
    const double tol = rel * scale(want);
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], tol) << what << " element " << i;
}

} // namespace

TEST(LegacyKalman, UpdateAndPredictionAgreeWithNumpyJosephForm)
{
    struct Case {
        int m, n;
        double density;
    };
    // Sizes: a single measurement, a single state, square, and the engine's
    // 12-satellite epoch (48 rows, 29 states) with its sparse design matrix.
    const Case cases[]
        = { { 1, 1, 1.0 }, { 1, 4, 0.8 }, { 5, 1, 1.0 }, { 6, 6, 0.7 }, { 20, 9, 0.5 }, { 48, 29, 0.12 } };
    std::mt19937 rng(46);
    for (const Case& c : cases) {
        for (int rep = 0; rep < 2; ++rep) {
            SCOPED_TRACE(std::to_string(c.m) + " x " + std::to_string(c.n));
            Problem p(c.m, c.n);
            randomise(p, rng, c.density);
            KalmanFilter kf;
            const Tables t;
            kf.configure(t.tau, t.sigma);
            kf.process(&p.in);

            std::vector<double> tau(c.n), sig(c.n);
            for (int i = 0; i < c.n; ++i) {
                // Tau and sigma are read back from the filter's own per-kind tables, so this test
                // checks the arithmetic and not the mapping from kind to group. The transition
                // tests below cover that mapping.
                tau[i] = kf.m_systemTau[p.desc(i, 1)];
                sig[i] = kf.m_systemSigma[p.desc(i, 1)];
            }
            std::ostringstream py;
            // 17 significant digits let a double survive the trip through text unchanged; fewer
            // would add rounding error to dt.
            py.precision(17);
            // The script is built after process() has run and still reads the prior from p, so it
            // relies on the filter leaving its inputs untouched. In phi, np.where evaluates both
            // branches, hence the inner replacement of tau 0 by 1 before dividing. The process
            // noise is sigma squared, not scaled by dt.
            py << "import numpy as np\ninf = np.inf\n"
               << "m, n = " << c.m << ", " << c.n << "\n"
               << "H = np.array(" << pythonList(values(p.H)) << ").reshape(m, n)\n"
               << "P = np.array(" << pythonList(values(p.P)) << ").reshape(n, n)\n"
               << "x = np.array(" << pythonList(values(p.x)) << ")\n"
               << "z = np.array(" << pythonList(values(p.z)) << ")\n"
               << "R = np.diag(" << pythonList(values(p.R)) << ")\n"
               << "tau = np.array(" << pythonList(tau) << ")\n"
               << "sig = np.array(" << pythonList(sig) << ")\n"
               << "dt = " << p.in.dt << "\n"
               << "S = H @ P @ H.T + R\n"
               << "K = P @ H.T @ np.linalg.inv(S)\n"
               << "v = z - H @ x\n"
               << "xp = x + K @ v\n"
               << "A = np.eye(n) - K @ H\n"
               << "Pp = A @ P @ A.T + K @ R @ K.T\n"
               << "res = z - H @ xp\n"
               << "with np.errstate(divide='ignore'):\n"
               << "    phi = np.where(tau == 0, 0.0, np.where(np.isinf(tau), 1.0, np.exp(-dt / np.where(tau "
                  "== 0, 1, tau))))\n"
               << "xq = phi * xp\n"
               << "Pq = np.outer(phi, phi) * Pp + np.diag(sig ** 2)\n"
               << "for a in (v, xp, Pp.ravel(), res, xq, Pq.ravel()):\n"
               << "    print(' '.join(repr(float(e)) for e in a))\n";
            const std::vector<double> o = pythonNumbers(py.str());
            const size_t m = c.m, n = c.n;
            // A script that fails to run yields too few numbers. Stopping here keeps part() from
            // reading past the end of o. For 1 x 4 the count is 1 + 4 + 16 + 1 + 4 + 16 = 42.
            ASSERT_EQ(o.size(), m + n + n * n + m + n + n * n) << "python3-numpy is needed";
            auto part = [&](size_t from, size_t count) {
                return std::vector<double>(o.begin() + from, o.begin() + from + count);
            };
            // The offset must advance in the order the script prints its arrays; a new array has
            // to be added at the same place in both.
            size_t at = 0;
            expectClose(values(kf.m_innovation), part(at, m), 1e-10, "innovation");
            at += m;
            expectClose(values(kf.m_x), part(at, n), 1e-10, "x+");
            at += n;
            expectClose(values(kf.m_P), part(at, n * n), 1e-10, "P+");
            at += n * n;
            expectClose(values(kf.m_residual), part(at, m), 1e-10, "residual");
            at += m;
            expectClose(values(kf.m_xPredicted), part(at, n), 1e-10, "predicted x");
            at += n;
            expectClose(values(kf.m_PPredicted), part(at, n * n), 1e-10, "predicted P");
        }
    }
}

TEST(LegacyKalman, ScalarGainAndJosephForm)
{
    struct Case {
        double p, r, x, z;
    };
    // First case: K = 4 / 5 = 0.8, so x goes from 0 to 8, the variance drops from 4 to 0.8, the
    // innovation is 10 and the residual 2. The second case has a gain near 1e-6, where the prior
    // must barely move.
    const Case cases[] = { { 4, 1, 0, 10 }, { 1e-3, 1e3, 5, -5 }, { 2.5, 2.5, 1, 2 } };
    for (const Case& c : cases) {
        Problem pr(1, 1);
        pr.H(0, 0) = 1;
        pr.R[0] = c.r;
        pr.P(0, 0) = c.p;
        pr.x(0, 0) = c.x;
        pr.z(0, 0) = c.z;
        KalmanFilter kf;
        const Tables t;
        kf.configure(t.tau, t.sigma);
        kf.process(&pr.in);
        const double K = c.p / (c.p + c.r);
        EXPECT_NEAR(kf.m_x[0], c.x + K * (c.z - c.x), 1e-12 * (1 + std::fabs(c.z)));
        // The tolerance scales with the prior variance, because a fixed one would be too loose for
        // p = 1e-3.
        EXPECT_NEAR(kf.m_P(0, 0), c.p * c.r / (c.p + c.r), 1e-14 * c.p);
        EXPECT_DOUBLE_EQ(kf.m_innovation[0], c.z - c.x);
        EXPECT_NEAR(kf.m_residual[0], (1 - K) * (c.z - c.x), 1e-12 * (1 + std::fabs(c.z)));
    }
}

TEST(LegacyKalman, TransitionByCorrelationTime)
{
    KalmanFilter::_system_params tau, sigma;
    for (int g = 0; g < KalmanFilter::GROUPS; ++g) {
        tau[g] = INF;
        sigma[g] = 0.5;
    }
    tau[6] = 0; // receiver clock: white noise
    tau[7] = 600; // receiver code bias
    sigma[6] = 30;
    // No measurement rows: the prediction alone acts on the prior.
    struct Case {
        int kind;
        double dt, phi, q;
    };
    // With tau 0 the transition is 0 even at dt 0, where a plain exp(-dt / tau) would give NaN.
    // The noise q stays sigma squared for every dt. For the code bias at dt 30, phi is about
    // 0.9512, so x goes from 7 to about 6.659 and P from 2 to about 2.060.
    const Case cases[] = {
        { pnt::v1::STATE_RCVCLK, 1, 0, 900 },
        { pnt::v1::STATE_RCVCLK, 0, 0, 900 },
        { pnt::v1::STATE_RCVDCB, 1, std::exp(-1.0 / 600), 0.25 },
        { pnt::v1::STATE_RCVDCB, 30, std::exp(-30.0 / 600), 0.25 },
        { pnt::v1::STATE_RCVDCB, 0, 1, 0.25 },
        { pnt::v1::STATE_RCVPOSY, 1, 1, 0.25 },
        { pnt::v1::STATE_AMBIGUITY_L2, 3600, 1, 0.25 },
        { pnt::v1::STATE_AMBIGUITY_L2, 0, 1, 0.25 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " dt " + std::to_string(c.dt));
        Problem p(0, 1);
        p.desc(0, 1) = c.kind;
        p.x(0, 0) = 7;
        p.P(0, 0) = 2;
        p.in.dt = c.dt;
        KalmanFilter kf;
        kf.configure(tau, sigma);
        kf.process(&p.in);
        EXPECT_DOUBLE_EQ(kf.m_phi[0], c.phi);
        EXPECT_DOUBLE_EQ(kf.m_q[0], c.q);
        EXPECT_DOUBLE_EQ(kf.m_xPredicted[0], c.phi * 7);
        EXPECT_DOUBLE_EQ(kf.m_PPredicted(0, 0), c.phi * 2 * c.phi + c.q);
    }
}

TEST(LegacyKalman, KindsWithoutGroupGiveNaN)
{
    KalmanFilter::_system_params tau, sigma;
    // Every group gets finite values, so a NaN below can only come from a kind that belongs to no
    // group.
    for (int g = 0; g < KalmanFilter::GROUPS; ++g) {
        tau[g] = 100;
        sigma[g] = 1;
    }
    std::vector<int> unset = { 3, 8, 9, 12, 15, 33, 34, 35, 36, 37, 38, 39 };
    for (int k = 19; k <= 29; ++k)
        unset.push_back(k);
    const std::vector<int> set = { 0, 1, 2, 4, 5, 6, 7, 10, 11, 13, 14, 16, 17, 18, 30, 31, 32 };
    // Guards the two lists against a forgotten kind: 23 without a group plus 17 with one. A sum
    // alone would not notice a kind listed twice when another is missing.
    ASSERT_EQ(unset.size() + set.size(), 40u);

    Problem p(0, 40);
    for (int k = 0; k < 40; ++k) {
        // State k has kind k, so the results can be indexed directly by kind.
        p.desc(k, 1) = k;
        p.x(k, 0) = 1;
        p.P(k, k) = 1;
    }
    KalmanFilter kf;
    kf.configure(tau, sigma);
    kf.process(&p.in);
    for (int k : unset) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(std::isnan(kf.m_phi[k]));
        EXPECT_TRUE(std::isnan(kf.m_q[k]));
        EXPECT_TRUE(std::isnan(kf.m_xPredicted[k]));
        EXPECT_TRUE(std::isnan(kf.m_PPredicted(k, k)));
    }
    for (int k : set) {
        SCOPED_TRACE(k);
        // Follows from the default dt of 1 and tau 100.
        EXPECT_DOUBLE_EQ(kf.m_phi[k], std::exp(-0.01));
        EXPECT_DOUBLE_EQ(kf.m_q[k], 1.0);
    }
}

TEST(LegacyKalman, UnusableMeasurementsSkipTheUpdate)
{
    struct Case {
        const char* name;
        int zrows; // rows of z
        double r; // measurement variance
        double p; // prior variance of every state
        bool updated;
        const char* line;
    };
    // A z that is too long is reported but still used, while one that is too short stops the
    // update. With variance -20 the first diagonal term of the innovation covariance is 4 - 20 =
    // -16; with p and r both 0 it is 0. Neither is positive definite.
    const Case cases[] = {
        { "regular", 3, 1, 4, true, "" },
        { "z longer than H", 4, 1, 4, true, " KalmanFilter::updateMeasurement: matrix dimension mismatch\n" },
        { "z shorter than H", 2, 1, 4, false,
            " KalmanFilter::updateMeasurement: matrix dimension mismatch\n" },
        { "negative variance", 3, -20, 4, false,
            "KalmanFilter::updateMeasurement: innovation covariance is not positive definite\n" },
        { "zero innovation covariance", 3, 0, 0, false,
            "KalmanFilter::updateMeasurement: innovation covariance is not positive definite\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Problem p(3, 2);
        p.z = ndarray<double>(c.zrows, 1);
        for (int i = 0; i < c.zrows; ++i)
            p.z(i, 0) = 1 + i;
        p.in.z = &p.z;
        // Rows 0 and 2 both observe state 0, row 1 observes state 1. In the regular case state 0
        // therefore has measurements 1 and 3, which move it from 0.5 to about 1.83 and its
        // variance from 4 to about 0.44.
        p.H(0, 0) = p.H(1, 1) = p.H(2, 0) = 1;
        for (int i = 0; i < 3; ++i)
            p.R[i] = c.r;
        p.P(0, 0) = p.P(1, 1) = c.p;
        p.x(0, 0) = 0.5;
        p.x(1, 0) = -0.5;
        KalmanFilter kf;
        const Tables t;
        kf.configure(t.tau, t.sigma);
        testing::internal::CaptureStdout();
        kf.process(&p.in);
        // The whole output is compared, including the leading space of the mismatch message, and
        // the regular case must print nothing.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        if (c.updated) {
            EXPECT_NE(kf.m_x[0], 0.5);
            EXPECT_LT(kf.m_P(0, 0), c.p);
        } else {
            // Exact comparison is intended: a skipped update must hand the prior through
            // unchanged, and the innovation is NaN instead of a stale or partial value.
            EXPECT_EQ(kf.m_x[0], 0.5);
            EXPECT_EQ(kf.m_x[1], -0.5);
            EXPECT_EQ(kf.m_P(0, 0), c.p);
            EXPECT_EQ(kf.m_P(0, 1), 0.0);
            EXPECT_TRUE(std::isnan(kf.m_innovation[0]));
        }
        // The prediction runs in every case (random walk: value kept, sigma^2 added).
        EXPECT_EQ(kf.m_xPredicted[0], kf.m_x[0]);
        // The states keep the default position kind, whose group has sigma 12 in Tables.
        EXPECT_DOUBLE_EQ(kf.m_PPredicted(0, 0), kf.m_P(0, 0) + 12 * 12);
    }
}

TEST(LegacyKalmanDeathTest, ProcessBeforeConfigure)
{
    Problem p(1, 1);
    KalmanFilter kf;
    // The statement runs in a child process, so the abort does not end the test program; the text
    // is matched against what the child writes to stderr.
    EXPECT_DEATH(kf.process(&p.in), "Kalman filter not configured");
}
