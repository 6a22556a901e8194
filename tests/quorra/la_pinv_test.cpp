// Norms, condition number, pseudo-inverses and rank against LAPACK (dlange,
// dgesvd, dgelsd) and small hand-checked cases; the array members built on them.
#include "la_oracle.h"
#include "quorra/la/inv.h"
#include "quorra/la/pinv.h"
#include "quorra/ndarray.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using oracle::relDiff;
using oracle::tolerance;

// Feeds matrices from fixed seeds both to the la routines and to the LAPACK wrappers in oracle,
// and compares the results within a rounding bound; small matrices with results known by hand pin
// down the edge cases. The fixture is empty and only carries the element type, so the
// pseudo-inverse comparison runs for double and float. The tests share no state: they seed their
// own generator or build their own data. Inputs that end the process by an assertion sit in
// separate death tests, while bad norm options are expected as exceptions.
template <typename T> class LaPinvTyped : public ::testing::Test {
};
using ElementTypes = ::testing::Types<double, float>;
TYPED_TEST_SUITE(LaPinvTyped, ElementTypes);

TEST(LaNorm, NormsMatchDlange)
{
    std::mt19937 rng(61);
    const int shapes[][2] = { { 1, 1 }, { 3, 5 }, { 5, 3 }, { 12, 12 }, { 7, 12 } };
    for (const auto& s : shapes) {
        const int m = s[0], n = s[1];
        SCOPED_TRACE(::testing::Message() << m << "x" << n);
        const auto a = oracle::random<double>(rng, m, n);
        // the row-major buffer is the column-major transpose: its 1-norm is our inf-norm
        std::vector<double> work(std::max(m, n));
        // With the order passed as (n, m) and leading dimension n, LAPACK sees the transpose, so
        // '1' and 'I' swap roles below while 'F' is unaffected. Only the 'I' norm reads work,
        // which then needs as many entries as LAPACK has rows, here n.
        const char one = '1', inf = 'I', fro = 'F';
        EXPECT_NEAR(norm(a.data(), m, n, char(1)), dlange_(&inf, &n, &m, a.data(), &n, work.data()), 1e-14);
        EXPECT_NEAR(norm(a.data(), m, n, 'i'), dlange_(&one, &n, &m, a.data(), &n, work.data()), 1e-14);
        // A bound of 0.0 demands equality, so both letter cases must give the same value.
        EXPECT_NEAR(norm(a.data(), m, n, 'I'), norm(a.data(), m, n, 'i'), 0.0);
        EXPECT_NEAR(norm(a.data(), m, n, 'f'), dlange_(&fro, &n, &m, a.data(), &n, work.data()), 1e-14);
        EXPECT_EQ(norm(a.data(), m, n, 'F'), norm(a.data(), m, n, 'f'));
        // The 2-norm is the largest singular value, which comes first because gesvdValues returns
        // them in descending order.
        EXPECT_NEAR(norm(a.data(), m, n, char(2)), oracle::gesvdValues(a, m, n)[0], 1e-13);
    }
    const double z[1] = { 5 };
    // Zero rows must give 0 even though the buffer holds a 5.
    EXPECT_EQ(norm(z, 0, 1, 'f'), 0.0);
    // The numeric options are the values 1 and 2, not the digits: '1' is character code 49 in
    // ASCII, so it has to be rejected like 'x'.
    for (char bad : { '1', '2', 'x' }) {
        SCOPED_TRACE(bad);
        try {
            norm(z, 1, 1, bad);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "norm::not support options");
        }
    }
}

TYPED_TEST(LaPinvTyped, PseudoInversesMatchLapackMinimumNormSolutions)
{
    // A+ is the minimum-norm least-squares solution for the identity right-hand side
    using T = TypeParam;
    std::mt19937 rng(62);
    const int shapes[][2] = { { 1, 1 }, { 4, 4 }, { 6, 3 }, { 3, 6 }, { 12, 12 }, { 12, 5 }, { 5, 12 } };
    for (const auto& s : shapes) {
        const int m = s[0], n = s[1];
        const auto a = oracle::random<T>(rng, m, n);
        std::vector<T> id(m * m, T(0));
        for (int i = 0; i < m; i++)
            id[i * m + i] = 1;
        // With the m x m identity as right-hand side the solution is n x m, the shape of the
        // pseudo-inverse. A negative rcond makes LAPACK cut singular values at machine precision.
        const auto ref = oracle::gelsd(a, m, n, id, m, T(-1));
        for (char opt : { 's', 'q', 'n', 'S' }) {
            SCOPED_TRACE(::testing::Message() << m << "x" << n << " opt=" << opt);
            std::vector<T> x(n * m);
            la::pinv(a.data(), m, n, x.data(), opt, T(0));
            // For double the bound is 1e-11, and 1e-9 for 'n'. For float the extra factor 10 gives
            // 5e-3, and 0.5 for 'n'.
            const double tol = (opt == 'n' ? 1000 : 10) * tolerance<T>() * (sizeof(T) == 4 ? 10 : 1);
            EXPECT_LT(relDiff(x.data(), ref.data(), n * m), tol);
        }
    }
}

TEST(LaPinv, HandCheckedCases)
{
    {
        // diag(1, 0) is its own pseudo-inverse: the zero singular value must stay zero instead of
        // being inverted.
        const double a[4] = { 1, 0, 0, 0 };
        double x[4];
        // Capturing keeps the message out of the test log; its text is dropped, not checked.
        testing::internal::CaptureStderr(); // the square first step finds it singular
        la::pinv(a, 2, 2, x, 's', 0.0);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(x[0], 1.0);
        EXPECT_EQ(x[1], 0.0);
        EXPECT_EQ(x[2], 0.0);
        EXPECT_EQ(x[3], 0.0);
    }
    {
        // Symmetric positive definite (leading entry 4, determinant 8). The comparison is exact,
        // so with 'd' pinv has to reproduce the result of inv, not just come close.
        double a[4] = { 4, 2, 2, 3 }, x[4], y[4];
        la::pinv(a, 2, 2, x, 'd', 0.0);
        la::inv(a, 2, y, 'd');
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(x[i], y[i]);
    }
    {
        // For a single column the pseudo-inverse is the transposed column over its squared length,
        // here 1 + 4 + 4 = 9.
        const double col[3] = { 1, 2, 2 };
        double x[3];
        la::pinv(col, 3, 1, x, 'q', 0.0);
        EXPECT_NEAR(x[0], 1.0 / 9, 1e-16);
        EXPECT_NEAR(x[1], 2.0 / 9, 1e-16);
        EXPECT_NEAR(x[2], 2.0 / 9, 1e-16);
        la::pinv(col, 3, 1, x, 'n', 0.0);
        EXPECT_NEAR(x[0], 1.0 / 9, 1e-16);
        EXPECT_NEAR(x[2], 2.0 / 9, 1e-16);
        la::pinv(col, 1, 3, x, 'q', 0.0); // the row [1, 2, 2]
        EXPECT_NEAR(x[0], 1.0 / 9, 1e-16);
        EXPECT_NEAR(x[1], 2.0 / 9, 1e-16);
        EXPECT_NEAR(x[2], 2.0 / 9, 1e-16);
    }
    {
        // a negative tolerance cuts at 1e-5 of the largest value
        const double a[4] = { 1, 0, 0, 1e-6 };
        double x[4];
        // The cut is 1e-5 * 1, so 1e-6 falls below it and its reciprocal is replaced by 0; with
        // tolerance 0 the same value is kept and becomes 1e6.
        la::pinv(a, 2, 2, x, 's', -1.0);
        EXPECT_EQ(x[3], 0.0);
        la::pinv(a, 2, 2, x, 's', 0.0);
        EXPECT_NEAR(x[3], 1e6, 1e-6);
    }
}

TEST(LaCond, LargestOverSmallestRetainedSingularValue)
{
    struct Case {
        const char* name;
        std::vector<double> a;
        int m, n;
        double expected;
    };
    // The two orders of the diagonal show that the result doesn't depend on where the extremes
    // stand. For diag(2, 0) the smallest retained value is 2, giving 2 / 2 = 1; the zero matrix
    // gives 0 / 1e12 = 0.
    const std::vector<Case> cases = {
        { "diag(4, 2, 1)", { 4, 0, 0, 0, 2, 0, 0, 0, 1 }, 3, 3, 4 },
        { "diag(1, 2, 4)", { 1, 0, 0, 0, 2, 0, 0, 0, 4 }, 3, 3, 4 },
        { "diag(2, 0): the zero value does not qualify", { 2, 0, 0, 0 }, 2, 2, 1 },
        { "all zero: divisor 1e12", { 0, 0, 0, 0 }, 2, 2, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(la::cond(c.a.data(), c.m, c.n, char(2)), c.expected, 1e-14);
    }
    std::mt19937 rng(63);
    const auto a = oracle::random<double>(rng, 7, 4);
    const auto s = oracle::gesvdValues(a, 7, 4);
    // A 7 x 4 matrix has four singular values, so s[3] is the smallest. The bound scales with the
    // expected ratio.
    EXPECT_NEAR(la::cond(a.data(), 7, 4, char(2)), s[0] / s[3], 1e-12 * s[0] / s[3]);
    // other norms: norm(A) * norm(pinv(A))
    const auto g = oracle::randomGeneral<double>(rng, 5);
    std::vector<double> gi(25);
    la::pinv(g.data(), 5, 5, gi.data(), 's', 0.0);
    for (char p : { char(1), 'i', 'f' }) {
        SCOPED_TRACE(int(p));
        EXPECT_NEAR(la::cond(g.data(), 5, 5, p), norm(g.data(), 5, 5, p) * norm(gi.data(), 5, 5, p), 1e-12);
    }
    EXPECT_THROW(la::cond(g.data(), 5, 5, 'x'), std::invalid_argument);
}

TEST(LaCondDeathTest, NonSquareWithOtherNormEnds)
{
    // The threadsafe style runs the test binary anew for the child process instead of continuing
    // from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const double a[6] = { 1, 2, 3, 4, 5, 6 };
    EXPECT_DEATH(la::cond(a, 2, 3, 'f'), "Assertion failed: m == n && \"not a square; use p=2\"");
}

TEST(LaRank, ExactEliminationCases)
{
    struct Case {
        const char* name;
        std::vector<double> a;
        int m, n;
        int expected;
    };
    std::vector<double> id6(36, 0.0), id7x6(42, 0.0);
    // With 6 columns, index i * 7 is i * 6 + i, the diagonal; the seventh row of the 7 x 6 matrix
    // stays zero.
    for (int i = 0; i < 6; i++)
        id6[i * 7] = 1, id7x6[i * 7] = 1;
    id6[35] = 0; // rank 5, 36 elements: static copy
    // Rank is exact here: eliminating { 1, 1, 1, 1 + 1e-15 } leaves a tiny non-zero second pivot,
    // which still counts and gives 2.
    const std::vector<Case> cases = {
        { "rank one 3x2", { 1, 2, 2, 4, 3, 6 }, 3, 2, 1 },
        { "identity 3x3", { 1, 0, 0, 0, 1, 0, 0, 0, 1 }, 3, 3, 3 },
        { "zero 2x2", { 0, 0, 0, 0 }, 2, 2, 0 },
        { "no tolerance", { 1, 1, 1, 1 + 1e-15 }, 2, 2, 2 },
        { "6x6 of rank 5", id6, 6, 6, 5 },
        { "7x6 of rank 6 (heap copy)", id7x6, 7, 6, 6 },
        { "zero pivot needs a row exchange", { 0, 1, 1, 0 }, 2, 2, 2 },
        { "integer matrix of rank 2", { 1, 2, 3, 4, 5, 6, 7, 8, 9 }, 3, 3, 2 },
        { "integer 4x3 of rank 2", { 2, 4, 6, 1, 0, 1, 3, 4, 7, 0, 8, 8 }, 4, 3, 2 },
        { "fewer rows than columns", { 1, 2, 3, 4, 2, 4, 6, 9 }, 2, 4, 2 },
        { "fewer rows, rank one", { 1, 2, 3, 4, 2, 4, 6, 8 }, 2, 4, 1 },
        { "one row", { 0, 0, 5 }, 1, 3, 1 },
        { "NaN counts as non-zero and spreads", { NAN, 0, 0, 0 }, 2, 2, 2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = c.a;
        EXPECT_EQ(la::rank(a.data(), c.m, c.n), c.expected);
        // NaN compares unequal to itself, so the check that rank leaves its input alone would fail
        // for that case even on an untouched array.
        if (c.name[0] != 'N') {
            EXPECT_EQ(a, c.a);
        }
        // Has to come after the comparison with c.a, since this call may overwrite a.
        EXPECT_EQ(la::rank_iid(a.data(), c.m, c.n), c.expected);
        if (std::string(c.name) != "no tolerance") { // 1 + 1e-15 is 1 in float
            std::vector<float> af(c.a.begin(), c.a.end());
            EXPECT_EQ(la::rank(af.data(), c.m, c.n), c.expected);
        }
    }
    // rank_iid destroys its argument
    std::vector<double> a = { 1, 2, 3, 4 };
    la::rank_iid(a.data(), 2, 2);
    // The parentheses keep the preprocessor from splitting the braced list at its commas into
    // extra macro arguments.
    EXPECT_NE(a, (std::vector<double> { 1, 2, 3, 4 }));
}

TEST(NdarrayLinearAlgebra, RankAndLeftDivision)
{
    ndarray<double> a(3, 2);
    const double v[6] = { 1, 2, 2, 4, 3, 6 };
    for (int i = 0; i < 6; i++)
        a[i] = v[i];
    EXPECT_EQ(a.rank(), 1);

    // square: option 'l'; non-square: least squares by SVD
    ndarray<double> s(2, 2), b(2, 2);
    // b is the identity, so x is the inverse of s: { 3, -2, -2, 4 } / 8.
    const double sv[4] = { 4, 2, 2, 3 }, bv[4] = { 1, 0, 0, 1 };
    for (int i = 0; i < 4; i++)
        s[i] = sv[i], b[i] = bv[i];
    const auto x = s.mldivide(b);
    ASSERT_EQ(x.m_m, 2);
    ASSERT_EQ(x.m_n, 2);
    EXPECT_NEAR(x[0], 0.375, 1e-15);
    EXPECT_NEAR(x[1], -0.25, 1e-15);
    EXPECT_NEAR(x[3], 0.5, 1e-15);

    ndarray<double> tall(3, 2), rhs(3, 1);
    // The normal equations are [[2, 1], [1, 2]] y = [5, 6], so y = [(10 - 6) / 3, (12 - 5) / 3] =
    // [4/3, 7/3].
    const double tv[6] = { 1, 0, 0, 1, 1, 1 }, rv[3] = { 1, 2, 4 };
    for (int i = 0; i < 6; i++)
        tall[i] = tv[i];
    for (int i = 0; i < 3; i++)
        rhs[i] = rv[i];
    const auto y = tall.mldivide(rhs);
    ASSERT_EQ(y.m_m, 2);
    ASSERT_EQ(y.m_n, 1);
    EXPECT_NEAR(y[0], 4.0 / 3, 1e-14);
    EXPECT_NEAR(y[1], 7.0 / 3, 1e-14);
}

TEST(NdarrayLinearAlgebraDeathTest, TransposedOrMismatchedOperandsEnd)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ndarray<double> a(2, 2), b(3, 1);
    EXPECT_DEATH(a.mldivide(b), "Assertion failed: m_m == rhs.m_m");
    // The row count matches a, so only the transposed flag can trip the assertion in mldivide.
    ndarray<double> c(2, 1);
    c.m_transposed = true;
    EXPECT_DEATH(a.mldivide(c), "Assertion failed: m_transposed==false && rhs.m_transposed==false");
    EXPECT_DEATH(c.rank(), "Assertion failed: m_transposed==false");
}

} // namespace
