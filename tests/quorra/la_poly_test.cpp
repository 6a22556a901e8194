// Polynomial fitting and evaluation against numpy.polyfit / numpy.polyval (run
// through /usr/bin/python3), grid interpolation cases, the factor update sweep
// and the complex-element members.
#include "quorra/la/poly.h"
#include "quorra/la/update.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs a short numpy program and returns the numbers it prints, one per line.
std::vector<double> numpy(const std::string& program)
{
    // The program text sits between double quotes on the shell command line, so callers must not
    // use double quotes, dollar signs or backquotes in it. The newline after the import lets the
    // program start with a for statement.
    const std::string cmd = "/usr/bin/python3 -c \"import numpy as np\n" + program + "\"";
    FILE* f = popen(cmd.c_str(), "r");
    std::vector<double> out;
    // A failed start and a program that prints nothing both give an empty vector, which the
    // caller's size assertion reports.
    if (!f) return out;
    char line[256];
    while (std::fgets(line, sizeof line, f))
        out.push_back(std::strtod(line, nullptr));
    // Closing also waits for the interpreter to end; its exit status is not looked at.
    pclose(f);
    return out;
}

std::string list(const std::vector<double>& v)
{
    std::ostringstream os;
    // Seventeen significant digits bring a double back unchanged, so numpy fits the same numbers
    // as the library does.
    os.precision(17);
    os << "[";
    for (size_t i = 0; i < v.size(); i++)
        os << (i ? "," : "") << v[i];
    os << "]";
    return os.str();
}

TEST(LaPolyfit, MatchesNumpyPolyfitAndPolyval)
{
    struct Case {
        const char* name;
        std::vector<double> x, y;
        int deg;
    };
    // histories of the kind the cycle-slip detectors fit: a few epochs, metres of phase
    const std::vector<Case> cases = {
        { "exact parabola", { 0, 1, 2 }, { 1, 3, 7 }, 2 },
        { "line through noise", { 0, 1, 2, 3, 4 }, { 0.1, 0.9, 2.2, 2.8, 4.1 }, 1 },
        { "epoch seconds", { 1, 2, 3, 4, 5, 6 },
            { 20183.412, 20185.017, 20186.749, 20188.601, 20190.583, 20192.69 }, 2 },
        { "cubic, scattered", { -2.5, -1, 0.3, 1.1, 2.0, 3.7, 4.2 },
            { -14.1, -2.2, 0.5, 1.8, 6.1, 40.0, 61.3 }, 3 },
        { "constant", { 1, 2, 3 }, { 5, 5.5, 6 }, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reference holds deg + 1 coefficients, highest power first, and then m predictions.
        // For the exact parabola that is 3 + 3 = 6 numbers, with the predictions starting at index
        // 3.
        const int m = int(c.x.size());
        const auto ref = numpy("p = np.polyfit(np.array(" + list(c.x) + "), np.array(" + list(c.y) + "), "
            + std::to_string(c.deg) + ")\nfor v in p: print(repr(float(v)))\n"
            + "for v in np.polyval(p, np.array(" + list(c.x) + ") + 0.5): print(repr(float(v)))");
        // This has to be fatal: the loops below index ref without a check, and it is empty when
        // python or numpy is not available.
        ASSERT_EQ(int(ref.size()), c.deg + 1 + m);
        // Upper-case 'S' checks that the case of the option letter does not matter.
        for (char opt : { 's', 'S', 'q', 'n' }) {
            SCOPED_TRACE(opt);
            std::vector<double> p(c.deg + 1);
            EXPECT_EQ(la::polyfit(c.x.data(), c.y.data(), m, c.deg, p.data(), opt), p.data());
            // the fitted values, not the coefficients, are well conditioned: compare
            // predictions half an epoch ahead, relative to the data's magnitude
            double scale = 0;
            // The largest |y| makes the tolerance relative. For the epoch data it is 20192.69,
            // which allows about 2e-5 with 1e-9 and about 0.02 with the looser 'n' bound.
            for (double v : c.y)
                scale = std::fmax(scale, std::fabs(v));
            const double tol = (opt == 'n' ? 1e-6 : 1e-9) * scale;
            std::vector<double> xs(m), ys(m);
            for (int i = 0; i < m; i++)
                xs[i] = c.x[i] + 0.5;
            la::polyval(p.data(), c.deg + 1, xs.data(), m, ys.data());
            for (int i = 0; i < m; i++)
                EXPECT_NEAR(ys[i], ref[c.deg + 1 + i], tol) << i;
            if (c.x[0] < 1000) {
                // Adding 1 keeps the bound usable for a coefficient near zero, while a constant
                // term near 20000 gets a proportionally wider one.
                for (int k = 0; k <= c.deg; k++)
                    EXPECT_NEAR(p[k], ref[k], (opt == 'n' ? 1e-6 : 1e-10) * (1 + std::fabs(ref[k]))) << k;
            }
        }
    }
}

TEST(LaPolyfit, HandCheckedCases)
{
    const double x[3] = { 0, 1, 2 }, y[3] = { 1, 3, 7 };
    // With a null output pointer polyfit allocates the coefficients and the caller owns them,
    // hence the delete[] below. The samples lie on x^2 + x + 1, so the three coefficients are 1.
    double* p = la::polyfit(x, y, 3, 2, static_cast<double*>(nullptr), 's');
    ASSERT_NE(p, nullptr);
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(p[k], 1.0, 1e-14);
    // The point lies outside the samples: 9 + 3 + 1 = 13.
    EXPECT_NEAR(la::polyval(p, 3, 3.0), 13.0, 1e-13);
    delete[] p;

    float pf[3];
    const float xf[3] = { 0, 1, 2 }, yf[3] = { 1, 3, 7 };
    la::polyfit(xf, yf, 3, 2, pf, 's');
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(pf[k], 1.0f, 1e-5f);

    // Two samples cannot determine three coefficients. The warning goes to stdout, and the capture
    // must be read back before further output is wanted. Its spelling is part of the expected
    // text.
    testing::internal::CaptureStdout();
    double q[3];
    la::polyfit(x, y, 2, 2, q, 's');
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(), "warnning:: polyfit(): polynomials not unique : degree>=m\n");
    // the minimum-norm parabola still passes through both samples
    EXPECT_NEAR(la::polyval(q, 3, 0.0), 1.0, 1e-13);
    EXPECT_NEAR(la::polyval(q, 3, 1.0), 3.0, 1e-13);

    // Integer coefficients of 2x^2 - 1: 18 - 1 = 17 at x = 3, -1 at x = 0 and 8 - 1 = 7 at x = -2.
    // The results are exact, so they are compared with equality.
    const int pi[3] = { 2, 0, -1 };
    EXPECT_EQ(la::polyval(pi, 3, 3), 17);
    const int xi[2] = { 0, -2 };
    int yi[2];
    la::polyval(pi, 3, xi, 2, yi);
    EXPECT_EQ(yi[0], -1);
    EXPECT_EQ(yi[1], 7);
}

TEST(LaPolyfitDeathTest, BadOptionEnds)
{
    // In this style the child process runs the test again from its start instead of continuing
    // from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const double x[3] = { 0, 1, 2 }, y[3] = { 1, 3, 7 };
    double p[3];
    // The pattern is a regular expression, so the parentheses and bars of the assertion text are
    // escaped.
    EXPECT_DEATH(la::polyfit(x, y, 3, 2, p, 'x'),
        "Assertion failed: std::tolower\\(opt\\)=='s' \\|\\| std::tolower\\(opt\\)=='n' \\|\\| "
        "std::tolower\\(opt\\)=='q' \\|\\| std::tolower\\(opt\\)=='l'");
}

// Compares bits because a NaN is unequal to itself and isnan would accept any NaN. This pattern
// has the quiet bit clear, so it differs from the NAN macro.
bool isMissing(double v)
{
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits == 0x7ff4000000000000ULL;
}

TEST(LaQinterp2, GridCases)
{
    // 3 rows x 4 columns, x = 10, 12, 14, 16 along a row, y = -1, 0, 1 down a column,
    // Z = x + 10*y except one corner lifted so that the first cell is not planar
    const int nr = 3, nc = 4;
    // The arrays are row-major: element (r, c) is at r * nc + c.
    std::vector<double> X(nr * nc), Y(nr * nc), Z(nr * nc);
    for (int r = 0; r < nr; r++)
        for (int c = 0; c < nc; c++) {
            X[r * nc + c] = 10 + 2 * c;
            Y[r * nc + c] = -1 + r;
            Z[r * nc + c] = X[r * nc + c] + 10 * Y[r * nc + c];
        }
    // The first cell now has the corners 0 and 2 at y = -1, and 10 and 16 at y = 0; a plane would
    // give 12 at the last one.
    Z[1 * nc + 1] += 4; // Z11 of the first cell
    struct Case {
        const char* name;
        double x, y;
        char method;
        double expected; // NaN: the missing value
    };
    const double miss = NAN;
    // With u and v the fractions across the first cell, the lift of 4 adds 4uv to the bilinear
    // surface and 4 min(u, v) to the triangles. At (11, -0.5) the bilinear value is 6 + 1 = 7, the
    // mean of the four corners. For the nearest node at (13, -0.5) the offsets 1.5 and 0.5 round
    // to column 2 and row 1, where Z is 14.
    const std::vector<Case> cases = {
        { "nearest, interior", 12.9, 0.2, 'n', 16.0 },
        { "nearest, halfway rounds away from the origin", 13.0, -0.5, 'n', 14.0 },
        { "nearest, off the grid", 9.0, 0.0, 'n', miss },
        { "nearest, halfway past the last node", 17.0, 1.0, 'n', miss },
        { "bilinear at a node", 14.0, 0.0, 'b', 14.0 },
        { "bilinear at the lifted node", 12.0, 0.0, 'b', 16.0 },
        { "triangles at the lifted node", 12.0, 0.0, 't', 16.0 },
        { "bilinear on an edge", 11.0, -1.0, 'b', 1.0 },
        { "triangles on an edge", 11.0, -1.0, 't', 1.0 },
        { "bilinear inside the lifted cell", 11.0, -0.5, 'b', 6.0 + 1.0 },
        { "triangles inside, below the diagonal", 11.5, -0.75, 't', 11.5 - 7.5 + 0.25 * 4 },
        { "triangles inside, above the diagonal", 10.5, -0.25, 't', 10.5 - 2.5 + 0.25 * 4 },
        { "bilinear in a planar cell", 15.0, 0.5, 'b', 20.0 },
        { "bilinear on the last column line", 16.0, 0.5, 'b', 21.0 },
        { "bilinear on the last corner", 16.0, 1.0, 'b', 26.0 },
        { "bilinear past the last column line", 16.5, 0.5, 'b', miss },
        { "triangles past the last row line", 13.0, 1.2, 't', miss },
        { "bilinear before the origin", 9.99, 0.0, 'b', miss },
        { "bilinear far away", 1e300, 0.0, 'b', miss },
        { "bilinear at NaN", NAN, 0.0, 'b', miss },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The start value is neither an expected result nor a NaN, so an output left unwritten
        // fails both branches below.
        double zi = 12345, zj = 12345;
        la::qinterp2(X.data(), Y.data(), Z.data(), nr, nc, &c.x, &c.y, &zi, 1, 1, c.method);
        // The second form takes the origin and the reciprocal spacing of each axis, here 1/2 along
        // x and 1/1 along y, and must agree with the form that takes coordinate arrays.
        la::qinterp2(10.0, 0.5, -1.0, 1.0, Z.data(), nr, nc, &c.x, &c.y, &zj, 1, 1, c.method);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(isMissing(zi)) << zi;
            EXPECT_TRUE(isMissing(zj)) << zj;
        } else {
            EXPECT_NEAR(zi, c.expected, 1e-12);
            EXPECT_NEAR(zj, c.expected, 1e-12);
        }
    }
    // the triangles and the bilinear surface differ inside a non-planar cell
    const double xi = 11.5, yi = -0.25;
    // Here u = v = 0.75, so the triangles add 3 and the bilinear surface 2.25, a gap of 0.75.
    double zt, zb;
    la::qinterp2(X.data(), Y.data(), Z.data(), nr, nc, &xi, &yi, &zt, 1, 1, 't');
    la::qinterp2(X.data(), Y.data(), Z.data(), nr, nc, &xi, &yi, &zb, 1, 1, 'b');
    EXPECT_GT(std::fabs(zt - zb), 0.1);
    // an unknown method writes nothing
    double z = 7;
    la::qinterp2(X.data(), Y.data(), Z.data(), nr, nc, &xi, &yi, &z, 1, 1, 'x');
    EXPECT_EQ(z, 7.0);
    // several locations, float instance and its quiet-NaN missing value
    const std::vector<float> Zf(Z.begin(), Z.end());
    // The second x is past the last column at 16, so one call yields both a value and a missing
    // one.
    const float xs[2] = { 14.0f, 30.0f }, ys[2] = { 0.0f, 0.0f };
    float zs[2];
    la::qinterp2(10.0f, 0.5f, -1.0f, 1.0f, Zf.data(), nr, nc, xs, ys, zs, 1, 2, 'b');
    EXPECT_NEAR(zs[0], 14.0f, 1e-5f);
    std::uint32_t bits;
    std::memcpy(&bits, &zs[1], sizeof bits);
    EXPECT_EQ(bits, 0x7fc00000U);
}

TEST(LaCholupate, FollowsItsSweep)
{
    // With size 0 nothing may be read or written, so the same array can serve as factor and
    // vector.
    double l0[1] = { 5 };
    la::cholupate(l0, 0, l0);
    EXPECT_EQ(l0[0], 5.0);
    double l1[1] = { 2 }, x1[1] = { 0 };
    la::cholupate(l1, 1, x1);
    EXPECT_EQ(l1[0], 2.0);

    // L = [[3, 0], [1, 2]], x = [4, 1]: r = 5, c = 5/3, s = 4/3; L10 = 1 + (4/3)/(5/3) = 1.8;
    // x1 = (5/3)*1 - (4/3)*1.8 = -0.7333..; then r = sqrt(4 + x1^2)
    double L[4] = { 3, 99, 1, 2 }, x[2] = { 4, 1 };
    // Both L and x are changed in place. The 99 marks the unused upper element.
    la::cholupate(L, 2, x);
    EXPECT_DOUBLE_EQ(L[0], 5.0);
    EXPECT_EQ(L[1], 99.0); // the upper part is not touched
    EXPECT_DOUBLE_EQ(L[2], 1.8);
    const double x1n = 5.0 / 3 - 4.0 / 3 * 1.8;
    EXPECT_DOUBLE_EQ(x[1], x1n);
    EXPECT_DOUBLE_EQ(L[3], std::sqrt(4 + x1n * x1n));

    float Lf[4] = { 3, 0, 1, 2 }, xf[2] = { 4, 1 };
    la::cholupate(Lf, 2, xf);
    EXPECT_FLOAT_EQ(Lf[2], 1.8f);
}

TEST(LaComplex, GivensAndPlaceholders)
{
    using C = std::complex<double>;
    struct Case {
        C a, b, c, s;
    };
    const double h = std::sqrt(0.5);
    const std::vector<Case> cases = {
        { C(0, 0), C(1, 0), C(0, 0), C(1, 0) },
        { C(3, 0), C(4, 0), C(0.6, 0), C(0.8, 0) },
        { C(0, 1), C(1, 0), C(h, 0), C(0, h) },
        { C(1e-17, 0), C(5, 5), C(0, 0), C(1, 0) },
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(::testing::Message() << t.a << " " << t.b);
        // The outputs start at values no case expects, so a missing assignment shows.
        C c(9, 9), s(9, 9);
        la::givens(t.a, t.b, c, s);
        EXPECT_NEAR(std::abs(c - t.c), 0, 1e-15);
        EXPECT_NEAR(std::abs(s - t.s), 0, 1e-15);
    }
    // the rotation maps (a, b) to (nu*a/|a|, 0)
    const C a(1, 2), b(-3, 0.5);
    // General complex inputs check the defining property instead of stored numbers: the second
    // component vanishes and the first keeps the phase of a.
    C c, s;
    la::givens(a, b, c, s);
    const C top = c * a + s * b, bottom = -std::conj(s) * a + c * b;
    const double nu = std::sqrt(std::norm(a) + std::norm(b));
    EXPECT_NEAR(std::abs(top - nu * a / std::abs(a)), 0, 1e-14);
    EXPECT_NEAR(std::abs(bottom), 0, 1e-14);

    using F = std::complex<float>;
    F cf, sf;
    la::givens(F(3, 0), F(4, 0), cf, sf);
    EXPECT_NEAR(cf.real(), 0.6f, 1e-6f);
    // The threshold follows the element type: 1e-8 counts as zero here but is far above the double
    // epsilon.
    la::givens(F(1e-8f, 0), F(4, 0), cf, sf); // below the float eps
    EXPECT_EQ(cf, F(0, 0));
    EXPECT_EQ(sf, F(1, 0));

    // The fill values 7 and 8 reveal a write: the calls below must leave Q and R as they are.
    C A[4] = { 1, 2, 3, 4 }, Q[4] = { C(7, 7), C(7, 7), C(7, 7), C(7, 7) },
      R[4] = { C(8, 8), C(8, 8), C(8, 8), C(8, 8) };
    EXPECT_EQ(la::qrhess(A, 2, Q, R), -1);
    F Af[1] = { 1 }, Qf[1] = { 7 }, Rf[1] = { 8 };
    EXPECT_EQ(la::qrhess(Af, 1, Qf, Rf), -1);
    la::householder(A, 2, 0, Q);
    la::qrhouse(A, 2, 2, Q, R);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(Q[i], C(7, 7));
        EXPECT_EQ(R[i], C(8, 8));
    }
    EXPECT_EQ(Qf[0], F(7));
    EXPECT_EQ(Rf[0], F(8));
}

} // namespace
