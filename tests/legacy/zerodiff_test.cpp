// Legacy zero-difference model and normal equations: a sequence of epochs
// (first and later pivots, equal elevations, masks at their exact values,
// gaps of 60 s and 60.5 s, a missing P2, one satellite, a given pivot) against
// an independent numpy build from the same inputs, and the refusals.
#include "solution_rev1/zerodiff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/python.h"

using pnt::v1::NEQSolver;
using pnt::v1::PivotManager;
using pnt::v1::PNTSPPSolver;
using pnt::v1::ZeroDifferencer;
using namespace kerlon::test;

namespace {

constexpr double WEEK = 1316;
constexpr double TOW0 = 518400;

struct Sat {
    int prn;
    double el; // degrees
    bool noP2 = false;
    bool noRadial = false;
};

struct EpochSpec {
    double tow; // second of week
    int option; // weighting option
    std::vector<Sat> sats; // in input order
    int pivot = 0, candidate = 0; // given through a PivotManager record when both > 0
};

// One epoch's inputs with random model terms and corrections.
struct Epoch {
    pnt::_gps_blob gps = pnt::makeGpsBlob();
    pnt::_ssr_blob ssr = pnt::makeSsrBlob();
    PNTSPPSolver::results_t spp;
    EpochSpec spec;
};

Epoch makeEpoch(const EpochSpec& spec, std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(-1, 1), pos(0, 1);
    Epoch e;
    e.spec = spec;
    e.gps.week = WEEK;
    e.gps.tow = spec.tow;
    e.gps.nsv = static_cast<int>(spec.sats.size());
    for (size_t i = 0; i < spec.sats.size(); ++i) {
        const Sat& s = spec.sats[i];
        const int q = s.prn - 1;
        e.gps.prn[i] = s.prn;
        auto& r = e.spp;
        r.elevation[q] = s.el;
        double v[3] = { u(rng), u(rng), 0.2 + pos(rng) };
        const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        for (int j = 0; j < 3; ++j) {
            r.los[q][j] = v[j] / len;
            r.orbitProjection[q][j] = u(rng);
        }
        r.range[q] = 2.1e7 + 2e6 * pos(rng);
        r.relativisticDelay[q] = 0.01 * pos(rng);
        r.satClock[q] = 3e4 * u(rng);
        r.slantHydrostaticDelay[q] = 2.3 / std::sin(std::max(s.el, 5.0) * 3.141592653589793 / 180);
        r.antennaCorrection[q] = 0.005 * u(rng);
        const double M = r.range[q] + r.relativisticDelay[q] + r.slantHydrostaticDelay[q] - r.satClock[q]
            + r.antennaCorrection[q];
        e.gps.C1[q] = M + 5 * u(rng);
        e.gps.P2[q] = s.noP2 ? GNSS_NAN : e.gps.C1[q] + 3 * u(rng);
        e.gps.L1[q] = M + 20 * u(rng);
        e.gps.L2[q] = M + 20 * u(rng);
        e.ssr.radial[q] = s.noRadial ? GNSS_NAN : u(rng);
        e.ssr.along[q] = u(rng);
        e.ssr.cross[q] = u(rng);
        e.ssr.clock[q] = 5 * u(rng);
        e.ssr.phaseBiasL1[q] = 0.5 * u(rng);
        e.ssr.phaseBiasL2[q] = 0.5 * u(rng);
        e.ssr.stec[q] = 1 + 9 * pos(rng);
    }
    return e;
}

std::vector<double> perPrn(const double* a)
{
    return std::vector<double>(a, a + 32);
}

std::vector<double> perPrn3(const double (*a)[3])
{
    std::vector<double> v;
    for (int q = 0; q < 32; ++q)
        for (int j = 0; j < 3; ++j)
            v.push_back(a[q][j]);
    return v;
}

// The model of every epoch built again in numpy from the same inputs. Per
// epoch it prints the pivot and, with a pivot, n, the screened PRNs, H, z,
// the weights, R, the state description, the ambiguity rows, then 1, x and
// Q when the normal matrix has full rank, else 0.
const char* ORACLE = R"(
lam1 = 299792458.0 / 1.57542e9
lam2 = 299792458.0 / 1.2276e9
fi1, fi2 = 1.0, (1575.42 / 1227.60) ** 2
mask, pmask, pmin, sc, sp = 15.0, 25.0, 1, 0.3, 0.003
counts = {p: 0 for p in range(1, 33)}
last = 0.0
out = []
for e in epochs:
    t = e['week'] * 604800 + e['tow']
    if t > last + 60:
        counts = {p: 0 for p in range(1, 33)}
    last = t
    el = lambda p: e['el'][p-1] - 360 if e['el'][p-1] > 180 else e['el'][p-1]
    def usable(p):
        q = p - 1
        vals = [e[k][q] for k in ('C1', 'P2', 'L1', 'L2', 'el', 'rad', 'alg', 'crs', 'sclk', 'b1', 'b2', 'stec',
                                   'rng', 'rel', 'clk', 'shd', 'ant')]
        vals += e['proj'][3*q:3*q+3] + e['los'][3*q:3*q+3]
        return all(np.isfinite(vals)) and el(p) > mask
    scr = sorted(p for p in e['prns'] if usable(p))
    if e['piv'] > 0 and e['cand'] > 0:
        pivot = e['piv'] if e['piv'] in scr else e['cand']
    else:
        first = all(c == 0 for c in counts.values())
        for p in counts:
            counts[p] = counts[p] + 1 if p in scr else 0
        cands = scr if first else [p for p in scr if el(p) > pmask and counts[p] > pmin]
        pivot = max(cands, key=lambda p: (el(p), -p)) if cands else (0 if first else -1)
    out.append(pivot)
    if pivot < 1:
        continue
    n = len(scr)
    N = 2 * n + 5
    others = [p for p in scr if p != pivot]
    states = [('x', 0), ('y', 0), ('z', 0), ('clk', 0), ('dcb', 0), ('pb1', 0), ('pb2', 0)]
    states += [('a1', p) for p in others] + [('a2', p) for p in others]
    kinds = {'x': 30, 'y': 31, 'z': 32, 'clk': 10, 'dcb': 11, 'pb1': 13, 'pb2': 14, 'a1': 17, 'a2': 18}
    H = np.zeros((4 * n, N))
    z = np.zeros(4 * n)
    w = np.zeros(4 * n)
    for b, obs in enumerate(('C1', 'P2', 'L1', 'L2')):
        for k, p in enumerate(scr):
            q = p - 1
            row = b * n + k
            M = e['rng'][q] + e['rel'][q] + e['shd'][q] - e['clk'][q] + e['ant'][q]
            orbit = np.dot(e['proj'][3*q:3*q+3], [e['rad'][q], e['alg'][q], e['crs'][q]])
            iono = [-fi1, -fi2, fi1, fi2][b] * e['stec'][q]
            bias = [0, 0, e['b1'][q] * lam1, e['b2'][q] * lam2][b]
            z[row] = e[obs][q] - M - orbit + e['sclk'][q] + bias + iono
            for c, (name, sp_prn) in enumerate(states):
                if name in ('x', 'y', 'z'):
                    H[row, c] = -e['los'][3*q + 'xyz'.index(name)]
                elif name == 'clk':
                    H[row, c] = 1
                elif name == 'dcb':
                    H[row, c] = 1 if b == 1 else 0
                elif name == 'pb1':
                    H[row, c] = lam1 if b == 2 else 0
                elif name == 'pb2':
                    H[row, c] = lam2 if b == 3 else 0
                elif name == 'a1':
                    H[row, c] = lam1 if (b == 2 and sp_prn == p) else 0
                elif name == 'a2':
                    H[row, c] = lam2 if (b == 3 and sp_prn == p) else 0
            s = np.sin(np.radians(el(p)))
            power = [[0, 0], [2, 2], [4, 4], [4, 2]][e['opt']][0 if b < 2 else 1]
            w[row] = s ** power / (sc ** 2 if b < 2 else sp ** 2)
    desc = []
    for c, (name, p) in enumerate(states):
        desc += [c, kinds[name], 0, p, scr.index(p) if p else 0, 0]
    amb = [c for c, (name, p) in enumerate(states) if name in ('a1', 'a2')]
    out += [n] + scr + list(H.ravel()) + list(z) + list(w) + list(1 / w) + desc + amb
    Nm = H.T @ np.diag(w) @ H
    if np.linalg.matrix_rank(Nm) == N:
        Q = np.linalg.inv(Nm)
        x = Q @ H.T @ np.diag(w) @ z
        out += [1] + list(x) + list(Q.ravel())
    else:
        out += [0]
print(' '.join(repr(float(v)) for v in out))
)";

std::string pythonEpochs(const std::vector<Epoch>& epochs)
{
    std::ostringstream os;
    os << "import numpy as np\nnan = float('nan')\nepochs = []\n";
    for (const Epoch& e : epochs) {
        std::vector<double> prns;
        for (int i = 0; i < e.gps.nsv; ++i)
            prns.push_back(e.gps.prn[i]);
        const auto& r = e.spp;
        os << "epochs.append(dict(week=" << static_cast<int>(e.gps.week)
           << ", tow=" << pythonList({ e.gps.tow }) << "[0], opt=" << e.spec.option
           << ", piv=" << e.spec.pivot << ", cand=" << e.spec.candidate << ", prns=[int(p) for p in "
           << pythonList(prns) << "]"
           << ", C1=" << pythonList(perPrn(e.gps.C1)) << ", P2=" << pythonList(perPrn(e.gps.P2))
           << ", L1=" << pythonList(perPrn(e.gps.L1)) << ", L2=" << pythonList(perPrn(e.gps.L2))
           << ", el=" << pythonList(perPrn(r.elevation)) << ", rng=" << pythonList(perPrn(r.range))
           << ", rel=" << pythonList(perPrn(r.relativisticDelay))
           << ", clk=" << pythonList(perPrn(r.satClock))
           << ", shd=" << pythonList(perPrn(r.slantHydrostaticDelay))
           << ", ant=" << pythonList(perPrn(r.antennaCorrection))
           << ", proj=" << pythonList(perPrn3(r.orbitProjection)) << ", los=" << pythonList(perPrn3(r.los))
           << ", rad=" << pythonList(perPrn(e.ssr.radial)) << ", alg=" << pythonList(perPrn(e.ssr.along))
           << ", crs=" << pythonList(perPrn(e.ssr.cross)) << ", sclk=" << pythonList(perPrn(e.ssr.clock))
           << ", b1=" << pythonList(perPrn(e.ssr.phaseBiasL1))
           << ", b2=" << pythonList(perPrn(e.ssr.phaseBiasL2)) << ", stec=" << pythonList(perPrn(e.ssr.stec))
           << "))\n";
    }
    os << ORACLE;
    return os.str();
}

// Reads the oracle's numbers in order.
struct Reader {
    const std::vector<double>& v;
    size_t at = 0;
    double next()
    {
        EXPECT_LT(at, v.size());
        return at < v.size() ? v[at++] : NAN;
    }
};

// Largest magnitude of n values read from the oracle, at least 1e-300.
double maxAbs(const std::vector<double>& v, size_t from, size_t n)
{
    double s = 1e-300;
    for (size_t i = from; i < from + n && i < v.size(); ++i)
        s = std::max(s, std::fabs(v[i]));
    return s;
}

// The epoch sequence of the comparison.
std::vector<EpochSpec> sequence()
{
    std::vector<EpochSpec> s;
    // First epoch: PRN 9 exactly at the mask, PRN 21 without P2 and PRN 18
    // without radial orbit correction drop out; PRNs 5 and 12 share the
    // highest elevation and the lower wins.
    s.push_back({ TOW0, 0,
        { { 26, 60 }, { 5, 70 }, { 2, 40 }, { 12, 70 }, { 9, 15.0 }, { 21, 65, true }, { 15, 50 }, { 30, 22 },
            { 18, 45, false, true } } });
    // PRN 5 is not observed: the pivot moves to the highest tracked PRN.
    s.push_back({ TOW0 + 1, 1, { { 26, 60 }, { 2, 40 }, { 12, 70 }, { 15, 50 }, { 30, 22 }, { 18, 45 } } });
    // PRN 5 returns with its count restarted at 1, PRN 12 stands exactly at
    // the pivot mask, PRN 18 just above it (tracked twice): PRN 2 wins.
    s.push_back({ TOW0 + 2, 2,
        { { 26, 24.9 }, { 2, 30 }, { 12, 25.0 }, { 15, 28 }, { 30, 20 }, { 18, 26 }, { 5, 80 } } });
    // 60 s later the counts continue: PRN 5 (count 2) is pivot.
    s.push_back({ TOW0 + 62, 3, { { 26, 35 }, { 2, 31 }, { 12, 27 }, { 15, 33 }, { 5, 80 } } });
    // 60.5 s later the counts restart: a first-epoch choice.
    s.push_back({ TOW0 + 122.5, 1, { { 26, 85 }, { 2, 31 }, { 12, 27 }, { 15, 33 }, { 5, 80 } } });
    // Only satellites not seen before: every count is 1, none above the
    // minimum, so no pivot.
    s.push_back({ TOW0 + 123.5, 1, { { 3, 85 }, { 8, 31 }, { 11, 27 }, { 20, 33 } } });
    // After another gap only one satellite is above the mask.
    s.push_back({ TOW0 + 200, 1, { { 15, 40 }, { 2, 12 }, { 5, -3 }, { 7, 360 - 10 } } });
    // A given pivot that is not screened gives the candidate; counts untouched.
    s.push_back({ TOW0 + 201, 0, { { 15, 40 }, { 2, 55 }, { 5, 60 }, { 26, 45 } }, 7, 15 });
    // Only PRN 15 has been tracked for more than one epoch (the given-pivot
    // epoch did not count): it is pivot although lower than PRNs 2 and 5.
    s.push_back({ TOW0 + 202, 2, { { 15, 40 }, { 2, 55 }, { 5, 60 }, { 26, 45 } } });
    return s;
}

} // namespace

TEST(LegacyZeroDifference, EpochsAgreeWithNumpyBuild)
{
    std::mt19937 rng(4604);
    std::vector<Epoch> epochs;
    for (const EpochSpec& s : sequence())
        epochs.push_back(makeEpoch(s, rng));
    const std::vector<double> o = pythonNumbers(pythonEpochs(epochs));
    ASSERT_FALSE(o.empty()) << "python3-numpy is needed";

    const int expectedPivots[] = { 5, 12, 2, 5, 26, -1, 15, 15, 15 };
    const char* expectedLines[]
        = { "", "", "", "", "ZeroDifferencer::process :: too large difference in the time (60.5)\n", "",
              "ZeroDifferencer::process :: too large difference in the time (76.5)\nNEQSolver::process: the "
              "normal matrix is singular\n",
              "", "" };
    ZeroDifferencer zd;
    NEQSolver neq;
    Reader rd { o };
    for (size_t ei = 0; ei < epochs.size(); ++ei) {
        const Epoch& e = epochs[ei];
        SCOPED_TRACE("epoch " + std::to_string(ei + 1));
        PivotManager::results_t pm;
        pm.pivotPRN = e.spec.pivot;
        pm.secondPRN = e.spec.candidate;
        zd.m_weightOption = e.spec.option;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int pivot = zd.process(&e.gps, &e.ssr, &e.spp, e.spec.pivot > 0 ? &pm : nullptr);
        bool solved = false;
        if (pivot >= 1) solved = neq.process(&zd.m_results);
        const std::string lines = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(lines, expectedLines[ei]);
        EXPECT_EQ(pivot, expectedPivots[ei]);
        if (e.spec.pivot > 0) {
            EXPECT_EQ(pm.pivotPRN, pivot);
        }
        ASSERT_EQ(pivot, rd.next());
        if (pivot < 1) continue;

        const auto& r = zd.m_results;
        const int n = static_cast<int>(rd.next());
        ASSERT_EQ(zd.m_nsv, n);
        for (int k = 0; k < n; ++k)
            EXPECT_EQ(zd.m_prn[k], rd.next());
        const int N = 2 * n + 5;
        ASSERT_EQ(r.H.m_m, 4 * n);
        ASSERT_EQ(r.H.m_n, N);
        for (int i = 0; i < 4 * n * N; ++i)
            EXPECT_EQ(r.H[i], rd.next()) << "H element " << i;
        for (int i = 0; i < 4 * n; ++i)
            EXPECT_NEAR(r.z[i], rd.next(), 1e-7) << "z row " << i; // rounding of 2e7 m terms
        for (int i = 0; i < 4 * n; ++i) {
            const double w = rd.next();
            EXPECT_NEAR(r.weights[i], w, 1e-13 * w) << "weight " << i;
        }
        for (int i = 0; i < 4 * n; ++i) {
            const double v = rd.next();
            EXPECT_NEAR(r.R[i], v, 1e-13 * v) << "variance " << i;
        }
        ASSERT_EQ(r.stateVectorDescription.m_m, N);
        for (int i = 0; i < N * 6; ++i)
            EXPECT_EQ(r.stateVectorDescription[i], rd.next()) << "description element " << i;
        ASSERT_EQ(r.ambiguityStates.m_size, 2 * (n - 1));
        for (int i = 0; i < 2 * (n - 1); ++i)
            EXPECT_EQ(r.ambiguityStates[i], rd.next());
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(r.stateIndex[i], i);

        const bool fullRank = rd.next() == 1;
        EXPECT_EQ(solved, fullRank);
        if (!fullRank) {
            EXPECT_TRUE(std::isnan(neq.x[0]));
            continue;
        }
        // The normal matrix mixes code and phase weights (1e5 apart) and
        // 0.19 m phase coefficients; agreement is held relative to the
        // largest element.
        const double xs = maxAbs(o, rd.at, N), qs = maxAbs(o, rd.at + N, N * N);
        for (int i = 0; i < N; ++i)
            EXPECT_NEAR(neq.x[i], rd.next(), 1e-8 * xs) << "x " << i;
        for (int i = 0; i < N * N; ++i)
            EXPECT_NEAR(neq.Q[i], rd.next(), 1e-8 * qs) << "Q " << i;
    }
    EXPECT_EQ(rd.at, o.size());
}

TEST(LegacyZeroDifference, RefusedEpochs)
{
    std::mt19937 rng(7);
    // 32 input satellites are beyond the model's limits.
    EpochSpec full { TOW0, 1, {} };
    for (int p = 1; p <= 32; ++p)
        full.sats.push_back({ p, 20.0 + p });
    Epoch e = makeEpoch(full, rng);
    ZeroDifferencer zd;
    testing::internal::CaptureStdout();
    EXPECT_EQ(zd.process(&e.gps, &e.ssr, &e.spp), 0);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(), "ZeroDifferencer::process :: too many satellites (32)\n");

    // 31 pass; a NaN correction clock or phase bias removes the satellite.
    e.gps.nsv = 31;
    e.ssr.clock[3] = GNSS_NAN;
    e.ssr.phaseBiasL2[7] = GNSS_NAN;
    EXPECT_EQ(zd.process(&e.gps, &e.ssr, &e.spp), 31);
    EXPECT_EQ(zd.m_nsv, 29);
    for (int k = 0; k < zd.m_nsv; ++k) {
        EXPECT_NE(zd.m_prn[k], 4);
        EXPECT_NE(zd.m_prn[k], 8);
    }

    // No satellite above the mask on a first epoch: 0.
    ZeroDifferencer low;
    EpochSpec below { TOW0, 1, { { 3, 10 }, { 4, 15 } } };
    Epoch b = makeEpoch(below, rng);
    EXPECT_EQ(low.process(&b.gps, &b.ssr, &b.spp), 0);
    EXPECT_EQ(low.m_nsv, 0);
}

TEST(LegacyZeroDifference, WeightingOptions)
{
    std::mt19937 rng(11);
    Epoch e = makeEpoch({ TOW0, 0, { { 3, 30 }, { 9, 90 } } }, rng);
    ZeroDifferencer zd;
    ASSERT_EQ(zd.process(&e.gps, &e.ssr, &e.spp), 9);
    const double s = 0.5; // sin 30 degrees
    struct Case {
        int option;
        double code, phase; // power of the sine
    };
    const Case cases[] = { { 0, 0, 0 }, { 1, 2, 2 }, { 2, 4, 4 }, { 3, 4, 2 } };
    for (const Case& c : cases) {
        double w[8];
        zd.calculateWeights(w, c.option);
        // Rows: C1 of 3 and 9, P2, L1, L2.
        EXPECT_NEAR(w[0], std::pow(s, c.code) / 0.09, 1e-12);
        EXPECT_NEAR(w[2], std::pow(s, c.code) / 0.09, 1e-12);
        EXPECT_NEAR(w[4], std::pow(s, c.phase) / 9e-6, 1e-6);
        EXPECT_NEAR(w[6], std::pow(s, c.phase) / 9e-6, 1e-6);
        EXPECT_NEAR(w[1], 1 / 0.09, 1e-12);
        EXPECT_NEAR(w[7], 1 / 9e-6, 1e-6);
    }
    double w[8];
    EXPECT_DEATH(zd.calculateWeights(w, 4), "option>=0 && option<=3");
}

TEST(LegacyNormalEquations, SquareSystemAndSkippedZeros)
{
    // An identity weight matrix and a square regular H: x = H^-1 z.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1, 1);
    const int N = 7;
    ZeroDifferencer::results_t r;
    r.H.reset(N + 1, N);
    r.z.reset(N + 1, 1);
    r.weights.create(N + 1);
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j)
            r.H(i, j) = (i + j) % 3 == 0 ? 0.0 : u(rng);
        r.H(i, i) = 3 + u(rng);
        r.z[i] = 10 * u(rng);
        r.weights[i] = 1;
    }
    // A row without entries, with NaN weight and value, is skipped exactly.
    r.weights[N] = NAN;
    r.z[N] = NAN;
    NEQSolver neq;
    ASSERT_TRUE(neq.process(&r));
    for (int i = 0; i < N; ++i) {
        double hx = 0;
        for (int j = 0; j < N; ++j)
            hx += r.H(i, j) * neq.x[j];
        EXPECT_NEAR(hx, r.z[i], 1e-12);
    }
    // An infinite weight on a row leaves the columns where H is zero untouched;
    // here it makes the normal matrix non-finite and the solve fails cleanly.
    r.weights[0] = INFINITY;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(neq.process(&r));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "NEQSolver::process: the normal matrix is singular\n");
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::isnan(neq.x[0]));
    EXPECT_TRUE(std::isnan(neq.Q[0]));
}
