// Kalman filter: a chain of random epochs in both modes against a numpy
// evaluation of the same equations (Gauss-Markov prediction by state kind,
// gain A S^-1, Joseph form), the transition cases of the prediction, and the
// failure paths (indefinite or singular innovation covariance, short z).
#include "engine/kalmanFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "solution_rev4/pnt.h"
#include "support/numpy.h"

using kerlon::test::runNumpy;
using namespace pnt::v2;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Python literal of a value, infinity and NaN included.
std::string pyValue(double v)
{
    if (std::isnan(v)) return "float('nan')";
    if (std::isinf(v)) return v > 0 ? "float('inf')" : "float('-inf')";
    std::ostringstream os;
    // Seventeen significant digits let a double survive the trip through text unchanged, so numpy
    // starts from the same bits as the filter.
    os.precision(17);
    os << v;
    return os.str();
}

std::string pyArray(const std::vector<double>& v, int rows, int cols)
{
    std::string s = "np.array([";
    for (size_t i = 0; i < v.size(); ++i)
        s += (i ? "," : "") + pyValue(v[i]);
    return s + "]).reshape(" + std::to_string(rows) + "," + std::to_string(cols) + ")";
}

// Copies the buffer in storage order without looking at m_transposed, so a comparison with the
// row-major reference holds for arrays that are not flagged as transposed.
std::vector<double> values(const ndarray<double>& a) { return std::vector<double>(a.m_array, a.m_array + a.size()); }

ndarray<double> array(int m, int n, const std::vector<double>& v) { return ndarray<double>(m, n, v.data()); }

ndarray<int> description(const std::vector<int>& kinds)
{
    ndarray<int> d(static_cast<int>(kinds.size()), 6);
    for (size_t i = 0; i < kinds.size(); ++i) {
        d(static_cast<int>(i), 0) = static_cast<int>(i);
        d(static_cast<int>(i), 1) = kinds[i];
    }
    return d;
}

// Stores addresses, not copies, so the arrays passed in must outlive the process call that uses
// the result. A temporary argument would leave a dangling pointer.
KalmanFilter::inputs_t inputs(double dt, const ndarray<double>& H, const ndarray<double>& R,
    const ndarray<double>& x, const ndarray<double>& P, const ndarray<double>& z, const ndarray<int>& desc)
{
    KalmanFilter::inputs_t in;
    in.dt = dt;
    in.H = &H;
    in.R = &R;
    in.x = &x;
    in.P = &P;
    in.z = &z;
    in.stateVectorDescription = &desc;
    return in;
}

// The estimator's initial values, groups 0..13.
void defaults(KalmanFilter::_system_params& tau, KalmanFilter::_system_params& sigma)
{
    // Positions in both tables are group numbers, not state kinds; configure spreads them over the
    // kinds. Group 9, for example, feeds the ionosphere, group 10 the ambiguities and group 11
    // position x.
    const double t[KalmanFilter::GROUPS] = { 600, 600, 600, 10800, 5, 86400, INF, INF, INF, INF, INF, INF, INF, INF };
    const double s[KalmanFilter::GROUPS] = { 10, 10, 10, 1e-6, 100, 1e-6, 0.6, 0.01, 0, 1, 0, 1, 1, 1 };
    for (int g = 0; g < KalmanFilter::GROUPS; ++g) {
        tau[g] = t[g];
        sigma[g] = s[g];
    }
}

// Largest magnitude of v (at least 1e-300).
double scale(const std::vector<double>& v)
{
    // The tiny floor keeps the tolerance positive when a block is all zeros. A NaN element is
    // skipped, since std::max keeps its first argument when the comparison with NaN is false.
    double s = 1e-300;
    for (double e : v)
        s = std::max(s, std::fabs(e));
    return s;
}

// Checks got against the part of ref that begins at the given offset. A failed ASSERT here leaves
// this helper and not the test that called it, so the caller goes on with its next block.
void expectClose(const std::vector<double>& got, const std::vector<double>& ref, size_t at, const char* what)
{
    ASSERT_GE(ref.size(), at + got.size()) << what;
    const std::vector<double> r(ref.begin() + at, ref.begin() + at + got.size());
    // The tolerance is relative to the largest element of the block, not to the single element:
    // with a largest value of 40 an element may be off by 4e-8, which leaves room for entries that
    // cancel to nearly zero.
    const double tol = 1e-9 * scale(r);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], r[i], tol) << what << " element " << i;
}

// The equations in numpy: prints, per epoch, x, P, xPredicted, PPredicted,
// innovation and residual in row-major order.
const char* const NUMPY_FILTER = R"PY(
def gen(kinds, dt):
    phi = np.zeros(len(kinds)); q = np.zeros(len(kinds))
    for i, k in enumerate(kinds):
        t = TAU[k]; s = SIG[k]
        phi[i] = 0.0 if t == 0 else (1.0 if np.isinf(t) else np.exp(-dt / t))
        q[i] = s * s
    return phi, q
def predict(x, P, phi, q):
    return phi * x, np.outer(phi, phi) * P + np.diag(q)
def update(x, P, H, R, z):
    v = z - H @ x
    S = H @ P @ H.T + np.diag(R)
    K = np.linalg.solve(S, (P @ H.T).T).T
    xu = x + K @ v
    I = np.eye(len(x)) - K @ H
    Pu = I @ P @ I.T + K @ np.diag(R) @ K.T
    return xu, Pu, v, z - H @ xu
def out(a):
    for e in np.ravel(a): print(repr(float(e)))
x = X0; P = P0
for (dt, H, R, z) in EPOCHS:
    phi, q = gen(KINDS, dt)
    if MODE == 0:
        xu, Pu, v, r = update(x, P, H, R, z)
        xp, Pp = predict(xu, Pu, phi, q)
        out(xu); out(Pu); out(xp); out(Pp); out(v); out(r)
        x, P = xp, Pp
    else:
        xp, Pp = (predict(x, P, phi, q) if dt > 0 else (x, P))
        xu, Pu, v, r = update(xp, Pp, H, R, z)
        out(xu); out(Pu); out(xp); out(Pp); out(v); out(r)
        x, P = xu, Pu
)PY";

struct Epoch {
    double dt;
    int m;
    std::vector<double> H, R, z;
};

// Writes the prior and ten epochs into a Python script, runs it once per mode, then feeds the same
// epochs to the filter and walks through the flat list of printed numbers with one running offset.
TEST(KalmanFilter, RandomEpochsMatchNumpyInBothModes)
{
    // Every configured kind, including tau 0 (group 4 -> kind 5), tau 5 s,
    // infinite tau, and sigma 0 (phase biases, ambiguities).
    const std::vector<int> kinds = { STATE_RCVPOSX, STATE_RCVPOSY, STATE_RCVPOSZ, STATE_RCVCLK, STATE_RCVDCB,
        STATE_RCVPHASEBIAS_L1, STATE_RCVPHASEBIAS_L2, STATE_IONO, STATE_IONO, STATE_AMBIGUITY_L1,
        STATE_AMBIGUITY_L2, 5, 0 };
    const int N = static_cast<int>(kinds.size());
    KalmanFilter::_system_params tau, sigma;
    defaults(tau, sigma);
    tau[4] = 0; // kind 5: white noise
    tau[0] = 5; // kind 0: tau 5 s
    tau[9] = 5; // ionosphere: tau 5 s

    std::mt19937 rng(20261214);
    std::uniform_real_distribution<double> u(-1, 1);
    std::uniform_real_distribution<double> pos(0.1, 2);
    // Cycling through these covers a step of zero, where mode 1 skips the prediction while mode 0
    // still adds the process noise, with phi = exp(0) = 1 for a positive tau.
    const double dts[] = { 0, 1, 5 };

    for (int mode : { 0, 1 }) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        // Initial state and a positive definite covariance B B' + I.
        std::vector<double> x0(N), B(N * N), P0(N * N, 0.0);
        for (auto& e : x0)
            e = 10 * u(rng);
        for (auto& e : B)
            e = u(rng);
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < N; ++j) {
                for (int k = 0; k < N; ++k)
                    P0[i * N + j] += B[i * N + k] * B[j * N + k];
                if (i == j) P0[i * N + j] += 1;
            }
        std::vector<Epoch> epochs;
        for (int e = 0; e < 10; ++e) {
            Epoch ep;
            ep.dt = dts[e % 3];
            // The row counts run 4, 11, 6, 13, 8, 15, 10, 5, 12, 7, so with 13 states there are
            // epochs with fewer, as many and more observations than states.
            ep.m = 4 + (e * 7) % 12; // 4..15 rows, so the work arrays grow and shrink
            ep.H.assign(ep.m * N, 0.0);
            // A nonzero element takes two draws: the first passes 0.2 with a chance of 0.4, so
            // about 60 percent of H stays exactly zero.
            for (auto& h : ep.H)
                if (u(rng) > 0.2) h = 3 * u(rng); // sparse, exact zeros
            for (int r = 0; r < ep.m; ++r) {
                ep.R.push_back(pos(rng));
                ep.z.push_back(5 * u(rng));
            }
            epochs.push_back(ep);
        }

        std::string py = "KINDS=[";
        for (int k : kinds)
            py += std::to_string(k) + ",";
        py += "]\nTAU={}\nSIG={}\n";
        KalmanFilter kf;
        kf.configure(tau, sigma, mode);
        // Time constants and sigmas are read back from the configured filter, so this comparison
        // tests the equations and not the mapping from groups to kinds. A kind that occurs twice
        // just writes its dictionary entry again.
        for (int k : kinds)
            py += "TAU[" + std::to_string(k) + "]=" + pyValue(kf.m_systemTau[k]) + ";SIG[" + std::to_string(k)
                + "]=" + pyValue(kf.m_systemSigma[k]) + "\n";
        py += "MODE=" + std::to_string(mode) + "\nX0=" + pyArray(x0, N, 1) + ".ravel()\nP0="
            + pyArray(P0, N, N) + "\nEPOCHS=[\n";
        // R must be flattened with ravel because np.diag builds a diagonal matrix from a
        // one-dimensional array but extracts the diagonal from a two-dimensional one.
        for (const auto& ep : epochs)
            py += "(" + pyValue(ep.dt) + "," + pyArray(ep.H, ep.m, N) + "," + pyArray(ep.R, ep.m, 1) + ".ravel(),"
                + pyArray(ep.z, ep.m, 1) + ".ravel()),\n";
        py += "]\n";
        py += NUMPY_FILTER;
        const std::vector<double> ref = runNumpy(py);
        // With 13 states an epoch prints 2 * (13 + 169) = 364 numbers for states and covariances
        // plus 2 * m for innovation and residual. A script that fails part-way gives a different
        // count and stops the test here.
        size_t expected = 0;
        for (const auto& ep : epochs)
            expected += 2 * (N + N * N) + 2 * ep.m;
        ASSERT_EQ(ref.size(), expected) << "numpy oracle failed";

        const ndarray<int> desc = description(kinds);
        ndarray<double> x = array(N, 1, x0), P = array(N, N, P0);
        size_t at = 0;
        for (size_t e = 0; e < epochs.size(); ++e) {
            SCOPED_TRACE("epoch " + std::to_string(e));
            const Epoch& ep = epochs[e];
            const ndarray<double> H = array(ep.m, N, ep.H), R = array(ep.m, 1, ep.R), z = array(ep.m, 1, ep.z);
            const KalmanFilter::inputs_t in = inputs(ep.dt, H, R, x, P, z, desc);
            kf.process(&in);
            ASSERT_EQ(kf.m_x.size(), N);
            ASSERT_EQ(kf.m_P.size(), N * N);
            expectClose(values(kf.m_x), ref, at, "x");
            at += N;
            expectClose(values(kf.m_P), ref, at, "P");
            at += N * N;
            expectClose(values(kf.m_xPredicted), ref, at, "xPredicted");
            at += N;
            expectClose(values(kf.m_PPredicted), ref, at, "PPredicted");
            at += N * N;
            expectClose(values(kf.m_innovation), ref, at, "innovation");
            at += ep.m;
            expectClose(values(kf.m_residual), ref, at, "residual");
            at += ep.m;
            // The next prior: the prediction in mode 0, else the update.
            x.reset(mode == 0 ? kf.m_xPredicted : kf.m_x);
            P.reset(mode == 0 ? kf.m_PPredicted : kf.m_P);
        }
    }
}

// A one-observation, two-state epoch (H = [1 0]) for the prediction cases.
struct Small {
    ndarray<double> H { 1, 2 }, R { 1, 1 }, z { 1, 1 }, x { 2, 1 }, P { 2, 2 };
    ndarray<int> desc;
    // Points at this object's own arrays, so a Small must stay where it was built: a copied one
    // would still refer to the arrays of its source.
    KalmanFilter::inputs_t in;

    Small(int kind0, int kind1, double dt)
        : desc(description({ kind0, kind1 }))
    {
        H[0] = 1;
        R[0] = 1;
        z[0] = 2;
        x[0] = 1;
        x[1] = 3;
        // With H = [1 0] the innovation is 2 - 1 = 1 and S = 4 + 1 = 5, so the gain is [0.8 0.2]
        // and the update [1.8 3.2]. The off-diagonal 1 is what lets the observation reach the
        // second state.
        P[0] = 4;
        P[1] = P[2] = 1;
        P[3] = 9;
        in = inputs(dt, H, R, x, P, z, desc);
    }
};

TEST(KalmanFilter, TransitionByKind)
{
    KalmanFilter::_system_params tau, sigma;
    defaults(tau, sigma);
    tau[9] = 0; // ionosphere: white noise, sigma 1
    tau[11] = 5; // position x: tau 5 s, sigma 1
    sigma[10] = 0.5; // ambiguities: random walk with noise
    KalmanFilter kf;
    kf.configure(tau, sigma, 0);

    struct Case {
        const char* name;
        int kind;
        double dt, phi, q;
    };
    // q is not scaled by dt: the case with dt 0 still expects the full sigma^2 of 1. For tau 5 s
    // and dt 5 s, phi is exp(-5 / 5) = exp(-1).
    const Case cases[] = {
        { "tau 0 resets", STATE_IONO, 1, 0, 1 },
        { "infinite tau keeps, adds sigma^2", STATE_AMBIGUITY_L2, 1, 1, 0.25 },
        { "tau 5 s, dt 5 s", STATE_RCVPOSX, 5, std::exp(-1.0), 1 },
        { "tau 5 s, dt 0", STATE_RCVPOSX, 0, 1, 1 },
        { "sigma 0: no process noise", STATE_RCVPHASEBIAS_L1, 5, 1, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Small s(STATE_RCVCLK, c.kind, c.dt);
        kf.process(&s.in);
        EXPECT_DOUBLE_EQ(kf.m_phi[1], c.phi);
        EXPECT_DOUBLE_EQ(kf.m_q[1], c.q);
        // Mode 0: the prediction starts from the update.
        EXPECT_DOUBLE_EQ(kf.m_xPredicted[1], c.phi * kf.m_x[1]);
        EXPECT_DOUBLE_EQ(kf.m_PPredicted(1, 1), c.phi * c.phi * kf.m_P(1, 1) + c.q);
        EXPECT_DOUBLE_EQ(kf.m_PPredicted(0, 1), kf.m_phi[0] * kf.m_P(0, 1) * c.phi);
    }

    // A kind without a table entry: NaN row and column of the prediction.
    Small s(STATE_RCVCLK, 20, 1);
    kf.process(&s.in);
    EXPECT_TRUE(std::isnan(kf.m_phi[1]) && std::isnan(kf.m_q[1]));
    EXPECT_TRUE(std::isnan(kf.m_xPredicted[1]));
    EXPECT_TRUE(std::isnan(kf.m_PPredicted(1, 0)) && std::isnan(kf.m_PPredicted(0, 1)));
    // Element (0, 0) depends on phi and q of the first state alone, so the unknown kind of the
    // second must not reach it.
    EXPECT_FALSE(std::isnan(kf.m_PPredicted(0, 0)));

    // Reconfiguring rebuilds both tables: the kind now has no values at all.
    KalmanFilter::_system_params nan;
    for (double& v : nan)
        v = std::numeric_limits<double>::quiet_NaN();
    kf.configure(nan, nan, 1);
    for (int k = 0; k < KalmanFilter::KINDS; ++k)
        EXPECT_TRUE(std::isnan(kf.m_systemTau[k]) && std::isnan(kf.m_systemSigma[k])) << k;
}

TEST(KalmanFilter, PredictFirstSkipsPredictionWithoutElapsedTime)
{
    KalmanFilter::_system_params tau, sigma;
    defaults(tau, sigma);
    KalmanFilter kf;
    kf.configure(tau, sigma, 2);
    for (double dt : { 0.0, -1.0 }) {
        Small s(STATE_RCVCLK, STATE_RCVPOSX, dt);
        s.P.m_transposed = true; // copied as it is
        kf.process(&s.in);
        EXPECT_TRUE(kf.m_xPredicted.isequal(s.x));
        EXPECT_TRUE(kf.m_PPredicted.isequal(s.P));
        EXPECT_TRUE(kf.m_PPredicted.m_transposed);
        // Update from that prior: scalar gain 4 / (4 + 1) on the first state.
        EXPECT_DOUBLE_EQ(kf.m_x[0], 1 + 0.8 * (2 - 1));
        // Joseph form with gain 0.8: 0.16 from the prior plus 0.64 from the observation noise
        // gives 0.8.
        EXPECT_DOUBLE_EQ(kf.m_P(0, 0), 0.2 * 4 * 0.2 + 0.8 * 1 * 0.8);
    }
    Small s(STATE_RCVCLK, STATE_RCVPOSX, 1);
    kf.process(&s.in);
    // Both states have an infinite tau here, so phi is 1 and the prior variances grow by sigma^2,
    // 0.6^2 for the clock and 1 for the position.
    EXPECT_DOUBLE_EQ(kf.m_PPredicted(0, 0), 4 + 0.36);
    EXPECT_DOUBLE_EQ(kf.m_PPredicted(1, 1), 9 + 1);
}

TEST(KalmanFilter, FailedUpdateLeavesStateEmpty)
{
    KalmanFilter::_system_params tau, sigma;
    defaults(tau, sigma);
    struct Case {
        const char* name;
        int mode;
        double p00, r, p01; // prior P(0, 0), R, P(0, 1) = P(1, 0)
        bool shortZ;
        const char* stdoutText;
    };
    // H = [1 0] makes S the sum of P(0, 0) and R: 1 - 2 = -1, 0 + 0 = 0 and NaN for the first
    // three. The last two have a valid S of 5 and fail on the missing observation instead.
    const Case cases[] = {
        { "indefinite S", 0, 1, -2, 0, false, "" },
        { "zero S", 1, 0, 0, 0, false, "" },
        { "NaN covariance", 0, std::numeric_limits<double>::quiet_NaN(), 1, 0, false, "" },
        { "z shorter than H", 1, 4, 1, 1, true, " KalmanFilter::updateMeasurement: matrix dimension mismatch\n" },
        { "z shorter than H, mode 0", 0, 4, 1, 1, true,
            " KalmanFilter::updateMeasurement: matrix dimension mismatch\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KalmanFilter kf;
        kf.configure(tau, sigma, c.mode);
        // A good epoch first, so that stale results would show.
        Small good(STATE_RCVCLK, STATE_RCVPOSX, 0);
        kf.process(&good.in);
        ASSERT_EQ(kf.m_x.size(), 2);

        Small s(STATE_RCVCLK, STATE_RCVPOSX, 0);
        s.P[0] = c.p00;
        s.P[1] = s.P[2] = c.p01;
        s.R[0] = c.r;
        if (c.shortZ) s.z.reset(0, 1);
        // Bad dimensions are reported on stdout and a failed solve on stderr, so both are
        // captured. Both captures must be collected before the next round can start new ones.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        kf.process(&s.in);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, c.stdoutText);
        if (!c.shortZ) {
            EXPECT_NE(err.find("KalmanFilter::updateMeasurement: "), std::string::npos) << err;
        }
        EXPECT_EQ(kf.m_x.size(), 0);
        EXPECT_EQ(kf.m_P.size(), 0);
        EXPECT_EQ(kf.m_x.m_array, nullptr);
        EXPECT_EQ(kf.m_P.m_array, nullptr);
        EXPECT_EQ(kf.m_residual.size(), 0);
        // Mode 0 predicts from the updated state, so a failed update leaves nothing to predict
        // from. Mode 1 has its prediction before the update and is not checked.
        if (c.mode == 0) {
            EXPECT_EQ(kf.m_xPredicted.size(), 0);
            EXPECT_EQ(kf.m_PPredicted.size(), 0);
        }

        // The next good epoch works again.
        kf.process(&good.in);
        EXPECT_EQ(kf.m_x.size(), 2);
        EXPECT_EQ(kf.m_P.size(), 4);
    }
}

TEST(KalmanFilter, NoObservationsKeepsThePrior)
{
    KalmanFilter::_system_params tau, sigma;
    defaults(tau, sigma);
    KalmanFilter kf;
    kf.configure(tau, sigma, 1);
    Small s(STATE_RCVCLK, STATE_RCVPOSX, 0);
    // Zero rows with two columns is a valid epoch without observations. As dt is 0 in mode 1 there
    // is no prediction either, so the prior must come out unchanged.
    s.H.reset(0, 2);
    s.R.reset(0, 1);
    s.z.reset(0, 1);
    kf.process(&s.in);
    EXPECT_TRUE(kf.m_x.isequal(s.x));
    EXPECT_TRUE(kf.m_P.isequal(s.P));
    EXPECT_EQ(kf.m_residual.size(), 0);
}

} // namespace
