// Protection levels against a numpy evaluation of the same formulas on random
// geometries (pivot choice, bias term, cap), the invalid report and its dump,
// the failure cases and the local rotation.
#include "engine/protectionLevel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "support/python.h"

using pnt::v2::PNTSPPSolver;
using pnt::v2::ProtectionLevel;

namespace {

constexpr double D2R = M_PI / 180.0;

// One epoch's inputs in the layouts of ProtectionLevel::process.
struct Geometry {
    // Latitude and longitude in radians, as add() takes their sines and cosines directly. They
    // have to be set before the first add(), which turns each direction with the values held at
    // that moment.
    double llh[3] = { 0, 0, 0 };
    std::vector<int> prn;
    // Indexed by PRN and not by list position: PRN p has its vector at 3 * (p - 1) and its scalars
    // at p - 1, so PRN 5 uses los[12..14] and elevation[4].
    double los[MAXGPS * 3];
    double elevation[MAXGPS];
    double sigma[MAXGPS];
    double bias[MAXGPS];

    // Slots of satellites that were not added stay NaN, so a level computed from a wrong slot
    // comes out as NaN instead of a believable number.
    Geometry()
    {
        nanfill(los, MAXGPS * 3);
        nanfill(elevation, MAXGPS);
        nanfill(sigma, MAXGPS);
        nanfill(bias, MAXGPS);
    }

    // Adds a satellite at azimuth az and elevation el (degrees) seen from llh.
    void add(int p, double az, double el, double s, double b)
    {
        const double lat = llh[0], lon = llh[1];
        // East, north and up parts of the unit direction. Azimuth 90, elevation 30 gives (0.866,
        // 0, 0.5).
        const double e = std::cos(el * D2R) * std::sin(az * D2R);
        const double n = std::cos(el * D2R) * std::cos(az * D2R);
        const double u = std::sin(el * D2R);
        double* v = los + 3 * (p - 1);
        // Turns east, north, up into the Earth-fixed axes with llh. At latitude 0 and longitude 0
        // the result is (u, e, n), the inverse of the matrix the rotation test expects there.
        v[0] = -std::sin(lon) * e - std::sin(lat) * std::cos(lon) * n + std::cos(lat) * std::cos(lon) * u;
        v[1] = std::cos(lon) * e - std::sin(lat) * std::sin(lon) * n + std::cos(lat) * std::sin(lon) * u;
        v[2] = std::cos(lat) * n + std::sin(lat) * u;
        elevation[p - 1] = el;
        sigma[p - 1] = s;
        bias[p - 1] = b;
        // The order of adding is the order of the list, and it decides which of two equally high
        // satellites comes first.
        prn.push_back(p);
    }

    std::array<double, 2> run() const
    {
        // The count comes from the prn list alone, so a test can drop satellites by shortening the
        // list while their values stay in the arrays.
        return ProtectionLevel::process(
            sigma, bias, llh, static_cast<int>(prn.size()), prn.data(), los, elevation);
    }
};

std::vector<double> flat(const double* v, int n)
{
    return std::vector<double>(v, v + n);
}

// The uncapped {HPL, VPL} of each geometry by numpy, written from the
// formulas: pivot = first of the highest, rows u_j - u_p, r = |sum of
// (G'G)^-1 G' beta|, Q = (G' diag(2/sigma) G)^-1 rotated by
// rotx(pi/2 - lat) rotz(pi/2 + lon).
std::vector<double> numpyLevels(const std::vector<Geometry>& cases)
{
    // The horizontal level takes the larger eigenvalue of the 2x2 east-north block: with diagonal
    // 4 and 1 and no cross term, 2.5 + 1.5 = 4. np.argmax returns the first of equal maxima, which
    // sets the rule for ties. Numpy's warnings are off because negative variances lead to roots of
    // negative numbers, and the name nan is defined so that a list holding that bare word can be
    // evaluated.
    std::string prog = "import numpy as np\n"
                       "np.seterr(all='ignore')\n"
                       "def rot(a, axis):\n"
                       "    c, s = np.cos(a), np.sin(a)\n"
                       "    if axis == 1: return np.array([[c,0,-s],[0,1,0],[s,0,c]])\n"
                       "    if axis == 2: return np.array([[c,s,0],[-s,c,0],[0,0,1]])\n"
                       "    return np.array([[1,0,0],[0,c,s],[0,-s,c]])\n"
                       "def level(lat, lon, prn, los, el, sigma, bias):\n"
                       "    los = np.array(los).reshape(32, 3); el = np.array(el)\n"
                       "    sigma = np.array(sigma); bias = np.array(bias)\n"
                       "    E = rot(np.pi/2 - lat, 0) @ rot(np.pi/2 + lon, 2)\n"
                       "    piv = int(np.argmax([el[p-1] for p in prn]))\n"
                       "    others = np.array([p for i, p in enumerate(prn) if i != piv]) - 1\n"
                       "    G = los[others] - los[prn[piv]-1]\n"
                       "    b = np.linalg.inv(G.T @ G) @ G.T @ bias[others]\n"
                       "    r = abs(b.sum())\n"
                       "    Q = np.linalg.inv(G.T @ np.diag(2.0 / sigma[others]) @ G)\n"
                       "    L = E @ Q @ E.T\n"
                       "    h = 4.4172 * np.sqrt((L[0,0]+L[1,1])/2 + np.sqrt(((L[0,0]-L[1,1])/2)**2 + "
                       "L[0,1]**2)) + r\n"
                       "    v = 4.4172 * np.sqrt(L[2,2]) + r\n"
                       "    print(repr(float(h)), repr(float(v)))\n"
                       "nan = float('nan')\n";
    // Each call prints two numbers, so case k has its horizontal level at 2k and its vertical
    // level at 2k + 1 of the returned vector.
    for (const Geometry& g : cases) {
        std::vector<double> prn(g.prn.begin(), g.prn.end());
        // A one-element list followed by [0] passes a scalar through the same number formatting as
        // the arrays. The PRNs travel as doubles and are made integers again, since the program
        // indexes with them.
        prog += "level(" + kerlon::test::pythonList({ g.llh[0] }) + "[0], "
            + kerlon::test::pythonList({ g.llh[1] }) + "[0], [int(p) for p in "
            + kerlon::test::pythonList(prn) + "], " + kerlon::test::pythonList(flat(g.los, MAXGPS * 3)) + ", "
            + kerlon::test::pythonList(flat(g.elevation, MAXGPS)) + ", "
            + kerlon::test::pythonList(flat(g.sigma, MAXGPS)) + ", "
            + kerlon::test::pythonList(flat(g.bias, MAXGPS)) + ")\n";
    }
    return kerlon::test::pythonNumbers(prog);
}

bool same(double a, double b)
{
    // A comparison with NaN is false, so two NaN levels would count as different without this
    // line. NaN agrees only with NaN.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    // Absolute for small values and relative for large ones, measured on the reference b: at b =
    // 0.5 the allowance is 1.5e-9.
    return std::fabs(a - b) <= 1e-9 * (1.0 + std::fabs(b));
}

} // namespace

TEST(ProtectionLevel, RotationMatchesTheWrittenMatrices)
{
    double E[9], R1[9], R3[9];
    ProtectionLevel::rotatem(R1, M_PI / 2, 0, 'r');
    ProtectionLevel::rotatem(R3, M_PI / 2, 2, 'r');
    // The x rotation is the left factor. Its rows pick row 0, row 2 and minus row 1 of the z
    // rotation, which gives the east, north and up rows; the other order gives a different matrix.
    matmulnn(R1, 3, 3, R3, 3, 3, E);
    // at latitude 0, longitude 0: east (0, 1, 0), north (0, 0, 1), up (1, 0, 0)
    const double expected[9] = { 0, 1, 0, 0, 0, 1, 1, 0, 0 };
    // Not an exact comparison, because the cosine of M_PI / 2 is about 6e-17 in double precision
    // and not 0.
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(E[i], expected[i], 1e-15) << i;

    // At 0.3 rad sine and cosine are both nonzero and differ, so a swapped term or a wrong sign
    // shows in each of the three matrices.
    const double a = 0.3, c = std::cos(a), s = std::sin(a);
    const double written[3][9] = {
        { 1, 0, 0, 0, c, s, 0, -s, c },
        { c, 0, -s, 0, 1, 0, s, 0, c },
        { c, s, 0, -s, c, 0, 0, 0, 1 },
    };
    for (int axis = 0; axis < 3; ++axis) {
        double M[9], D[9], R[9], X[9];
        ProtectionLevel::rotatem(M, a, axis, 'r');
        ProtectionLevel::rotatem(D, 90.0, axis, 'd');
        ProtectionLevel::rotatem(X, 90.0, axis, 'x'); // any letter but 'r' means degrees
        ProtectionLevel::rotatem(R, M_PI / 2, axis, 'r');
        for (int i = 0; i < 9; ++i) {
            EXPECT_NEAR(M[i], written[axis][i], 1e-15) << axis << " " << i;
            EXPECT_NEAR(D[i], R[i], 1e-15) << axis << " " << i;
            EXPECT_NEAR(X[i], R[i], 1e-15) << axis << " " << i;
        }
    }
}

TEST(ProtectionLevel, MatchesNumpyOnRandomGeometries)
{
    // A fixed seed, so repeated runs with the same standard library draw the same geometries and a
    // failing case number can be found again.
    std::mt19937 rng(5110);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Geometry> cases;
    for (int k = 0; k < 24; ++k) {
        Geometry g;
        g.llh[0] = (unit(rng) * 120.0 - 60.0) * D2R;
        g.llh[1] = (unit(rng) * 360.0 - 180.0) * D2R;
        g.llh[2] = 50.0;
        // Runs from 4 to 12 satellites. Four is the least that works: one becomes the pivot and
        // the other three give three rows for three unknowns.
        const int n = 4 + k % 9;
        // variances from 1e-4 m^2 (levels of a few centimetres) to 0.05 m^2
        // (levels above the cap); in every fifth case the variances are
        // negative, which makes both levels NaN
        const double scale = k % 3 == 0 ? 0.05 : 1e-3;
        std::vector<int> prns;
        for (int p = 1; p <= 32; ++p)
            prns.push_back(p);
        // Taking the first n of a shuffled list gives distinct PRNs in random order, so list
        // position and PRN slot do not coincide by habit.
        std::shuffle(prns.begin(), prns.end(), rng);
        for (int i = 0; i < n; ++i) {
            double s = scale * (0.1 + unit(rng));
            if (k % 5 == 4) s = -s;
            g.add(prns[i], unit(rng) * 360.0, 5.0 + unit(rng) * 80.0, s, unit(rng) * 0.05);
        }
        if (k % 4 == 1) { // two satellites at the same highest elevation
            // 89 lies above the drawn range of 5 to 85 degrees, so these two tie for the highest
            // and list position 1 has to win over position 3. Both positions exist since n is at
            // least 4. The directions stay as drawn; only the choice of pivot changes.
            g.elevation[g.prn[1] - 1] = 89.0;
            g.elevation[g.prn[3] - 1] = 89.0;
        }
        cases.push_back(g);
    }
    const std::vector<double> np = numpyLevels(cases);
    // Has to stop the test here, as the loop below indexes np by case.
    ASSERT_EQ(np.size(), 2 * cases.size()) << "numpy not available";
    int capped = 0, uncapped = 0, invalid = 0;
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(k);
        testing::internal::CaptureStderr();
        const std::array<double, 2> pl = cases[k].run();
        const std::string err = testing::internal::GetCapturedStderr();
        for (int i = 0; i < 2; ++i) {
            // The numpy program leaves the cap out, so it is applied here: 0.72 becomes 0.5 and
            // 0.03 stays. NaN > 0.5 is false, so a NaN passes through unchanged.
            const double expected = np[2 * k + i] > 0.5 ? 0.5 : np[2 * k + i];
            EXPECT_TRUE(same(pl[i], expected)) << i << ": " << pl[i] << " vs " << expected;
            (np[2 * k + i] > 0.5 ? capped : uncapped) += 1;
        }
        // One NaN level is enough for the report to be expected. The comparison below works both
        // ways: the word must appear for a bad case and must be absent otherwise.
        const bool bad = std::isnan(np[2 * k]) || std::isnan(np[2 * k + 1]);
        invalid += bad;
        EXPECT_EQ(err.find("Invalid") != std::string::npos, bad) << err;
    }
    EXPECT_GT(capped, 4);
    EXPECT_GT(uncapped, 4);
    // Without an invalid case the check on the report would have tested only its absence.
    EXPECT_GT(invalid, 0);
}

TEST(ProtectionLevel, ResultsRecordFormReadsTheSinglePointFields)
{
    Geometry g;
    g.llh[0] = 36.37 * D2R;
    g.llh[1] = 127.36 * D2R;
    const double az[] = { 10, 80, 150, 220, 290, 330 };
    const double el[] = { 70, 30, 45, 20, 55, 15 };
    // PRNs 2, 5, 8, 11, 14 and 17. The first, at 70 degrees, is the highest and so the pivot.
    for (int i = 0; i < 6; ++i)
        g.add(3 * i + 2, az[i], el[i], 4e-4, 0.01 * i);
    PNTSPPSolver::results_t r;
    r.nsv = 6;
    for (int i = 0; i < 3; ++i)
        r.llh[i] = g.llh[i];
    for (int i = 0; i < 6; ++i)
        r.prn[i] = g.prn[i];
    // The record holds the directions as [satellite][axis] where Geometry has one flat array. The
    // variances and biases are not copied, since this form still takes them as arguments.
    for (int p = 0; p < MAXGPS; ++p) {
        r.elevation[p] = g.elevation[p];
        for (int k = 0; k < 3; ++k)
            r.lineOfSight[p][k] = g.los[3 * p + k];
    }
    const std::array<double, 2> a = g.run();
    const std::array<double, 2> b = ProtectionLevel::process(g.sigma, g.bias, &r);
    // Strictly between 0 and the cap, so that the equalities below compare computed levels and not
    // two capped values.
    EXPECT_GT(a[0], 0.0);
    EXPECT_LT(a[0], 0.5);
    EXPECT_EQ(a[0], b[0]);
    EXPECT_EQ(a[1], b[1]);

    // biases whose least-squares image (1, -1, 0) sums to zero: r = 0
    const double* up = g.los + 3 * (g.prn[0] - 1);
    for (size_t i = 1; i < g.prn.size(); ++i) {
        const double* u = g.los + 3 * (g.prn[i] - 1);
        // Each bias is its own row of G times (1, -1, 0), so the least-squares solution is that
        // vector and r = |1 - 1 + 0| = 0. Adding absolute values instead would give 2 and lift
        // both levels.
        g.bias[g.prn[i] - 1] = (u[0] - up[0]) - (u[1] - up[1]);
    }
    const std::array<double, 2> withBias = g.run();
    for (size_t i = 1; i < g.prn.size(); ++i)
        g.bias[g.prn[i] - 1] = 0.0;
    const std::array<double, 2> noBias = g.run();
    EXPECT_NEAR(withBias[0], noBias[0], 1e-12);
    EXPECT_NEAR(withBias[1], noBias[1], 1e-12);
}

TEST(ProtectionLevel, FailuresGiveNaNWithTheInvalidReportAndDump)
{
    // Builds a new valid geometry on each call, with PRN 1 at 80 degrees as the pivot, so each
    // case below differs from a working one by a single change.
    auto base = [] {
        Geometry g;
        g.llh[0] = 0.6;
        g.llh[1] = 2.2;
        const double az[] = { 0, 90, 180, 270, 45 };
        const double el[] = { 80, 30, 40, 25, 60 };
        for (int i = 0; i < 5; ++i)
            g.add(i + 1, az[i], el[i], 1e-3, 0.0);
        return g;
    };
    struct Case {
        const char* name;
        Geometry g;
    };
    std::vector<Case> cases;
    {
        Geometry g = base();
        // Only the list is cut. Three satellites leave two rows for three unknowns.
        g.prn.resize(3); // three satellites
        cases.push_back({ "three satellites", g });
    }
    {
        Geometry g = base();
        for (int p = 2; p <= 5; ++p) // every other satellite beside the pivot
            for (int k = 0; k < 3; ++k)
                g.los[3 * (p - 1) + k] = g.los[3 + k];
        cases.push_back({ "singular geometry", g });
    }
    {
        Geometry g = base();
        nanfill(g.elevation, MAXGPS);
        cases.push_back({ "no pivot", g });
    }
    {
        Geometry g = base();
        // Index 2 is PRN 3, which is not the pivot, so its variance does enter the weights.
        g.sigma[2] = GNSS_NAN;
        cases.push_back({ "variance missing", g });
    }
    const char* labels[] = { "---------------dump-----------------\n", "G : ", "2/sigma : ", "bias : ",
        "R : ", "Q_PL : ", "Qbaseline_PL_enu : ", "biasENU : ", "---------------end------------------\n" };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const std::array<double, 2> pl = c.g.run();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(std::isnan(pl[0]));
        EXPECT_TRUE(std::isnan(pl[1]));
        // (a failed inversion has its own line before)
        size_t at = err.find("ProtectionLevel::process:: Invalid HPL= nan, VPL=nan\n");
        EXPECT_NE(at, std::string::npos) << err;
        for (const char* l : labels) {
            // Each search starts where the previous label was found, so the labels must appear in
            // this order after the report. A missing label leaves the start where it was, and the
            // later ones are still looked for.
            const size_t p = err.find(l, at);
            EXPECT_NE(p, std::string::npos) << l;
            if (p != std::string::npos) at = p;
        }
        EXPECT_EQ(out, "");
    }
    testing::internal::CaptureStderr();
    // The unchanged geometry gives no report, which ties the failures above to the changes made in
    // each case.
    const std::array<double, 2> ok = base().run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_GT(ok[1], 0.0);
}
