// QR, least squares and matrix division against LAPACK (dgels, dgelsd, dgesv,
// dtrsm and their float forms) and small hand-checked cases.
#include "la_oracle.h"
#include "quorra/la/chol.h"
#include "quorra/la/lstsq.h"
#include "quorra/la/lu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using oracle::relDiff;
using oracle::tolerance;

// The fixture holds no state. It exists so that a TYPED_TEST body can name its element type
// through TypeParam, and the suite below builds each typed test once for double and once for
// float.
template <typename T> class LaLstsqTyped : public ::testing::Test {
};
using ElementTypes = ::testing::Types<double, float>;
TYPED_TEST_SUITE(LaLstsqTyped, ElementTypes);

// Compared verbatim with the captured stdout, so spelling, backquotes and the trailing newline
// must stay equal to what lstsq prints.
const std::string lNotice
    = "lstsq:: `l` option is only avialable for a square matrix; change to use SVD-based method\n";

// For m > n the least-squares solution of a full-rank matrix is unique, so each option can be held
// to the same LAPACK reference whatever factorisation it uses. 'l' is included because it must
// print its notice and still return the right solution.
TYPED_TEST(LaLstsqTyped, OverdeterminedSystemsMatchDgels)
{
    using T = TypeParam;
    // The fixed seed makes a failure repeatable. The generator is shared by the shapes, so
    // inserting or reordering one changes the random data of those after it.
    std::mt19937 rng(51);
    const int shapes[][2] = { { 3, 1 }, { 5, 3 }, { 8, 4 }, { 12, 6 }, { 12, 11 }, { 20, 12 } };
    const int k = 2;
    for (const auto& s : shapes) {
        const int m = s[0], n = s[1];
        const auto a = oracle::random<T>(rng, m, n);
        const auto b = oracle::random<T>(rng, m, k);
        const auto ref = oracle::gels(a, m, n, b, k);
        // The upper-case letters check that the option is read without regard to case. 'L' is left
        // out because the expectation below ties the notice to lower-case 'l' alone.
        for (char opt : { 'd', 'q', 's', 'n', 'l', 'S', 'Q' }) {
            SCOPED_TRACE(::testing::Message() << m << "x" << n << " opt=" << opt);
            std::vector<T> x(n * k);
            testing::internal::CaptureStdout();
            la::lstsq(a.data(), m, n, b.data(), x.data(), k, opt, T(0));
            // This also proves that the other options print nothing to stdout, since their
            // captured text must be empty.
            EXPECT_EQ(testing::internal::GetCapturedStdout(), opt == 'l' ? lNotice : "");
            // normal equations square the condition number
            const double tol = (opt == 'n' ? 100 : 1) * 10 * tolerance<T>();
            EXPECT_LT(relDiff(x.data(), ref.data(), n * k), tol);
        }
    }
}

// With fewer equations than unknowns many x fit exactly, so comparing elements only makes sense
// because each option must pick the one of smallest norm. 'l' is absent here, as stdout is not
// captured and its notice would land in the test log.
TYPED_TEST(LaLstsqTyped, UnderdeterminedSystemsGiveTheMinimumNormSolutionOfDgelsd)
{
    using T = TypeParam;
    std::mt19937 rng(52);
    const int shapes[][2] = { { 1, 3 }, { 2, 5 }, { 4, 9 }, { 6, 12 }, { 11, 12 } };
    const int k = 3;
    for (const auto& s : shapes) {
        const int m = s[0], n = s[1];
        const auto a = oracle::random<T>(rng, m, n);
        const auto b = oracle::random<T>(rng, m, k);
        // A negative rcond makes LAPACK's gelsd use machine precision as its rank cut, which suits
        // these full-rank random matrices.
        const auto ref = oracle::gelsd(a, m, n, b, k, T(-1));
        for (char opt : { 'd', 'q', 's', 'n' }) {
            SCOPED_TRACE(::testing::Message() << m << "x" << n << " opt=" << opt);
            std::vector<T> x(n * k);
            la::lstsq(a.data(), m, n, b.data(), x.data(), k, opt, T(0));
            const double tol = (opt == 'n' ? 100 : 1) * 10 * tolerance<T>();
            EXPECT_LT(relDiff(x.data(), ref.data(), n * k), tol);
        }
    }
}

// Four kinds of square matrix (general, symmetric positive definite, lower and upper triangular)
// are run through each option, so both the structure-dependent routes and the explicitly requested
// ones must agree with a plain LU solve.
TYPED_TEST(LaLstsqTyped, SquareSystemsMatchDgesvOnEveryPath)
{
    using T = TypeParam;
    std::mt19937 rng(53);
    const int k = 2;
    for (int n = 1; n <= 12; n++) {
        const auto general = oracle::randomGeneral<T>(rng, n);
        const auto spd = oracle::randomSpd<T>(rng, n);
        auto lower = oracle::randomGeneral<T>(rng, n);
        // Clearing the entries above the diagonal leaves an exactly lower triangular matrix. Its
        // transpose then supplies the upper triangular case with the same diagonal.
        for (int i = 0; i < n; i++)
            for (int j = i + 1; j < n; j++)
                lower[i * n + j] = 0;
        const auto upper = oracle::transpose(lower, n, n);
        const auto b = oracle::random<T>(rng, n, k);
        // The cast is needed because a braced list in a range-for must have one element type:
        // lower is not const, so its address would otherwise be a different pointer type from the
        // others.
        for (const std::vector<T>* a :
            { &general, &spd, static_cast<const std::vector<T>*>(&lower), &upper }) {
            const auto ref = oracle::gesv(*a, n, b, k);
            for (char opt : { 'd', 'l', 'L', 'q', 's', 'n' }) {
                SCOPED_TRACE(::testing::Message() << "n=" << n << " opt=" << opt);
                std::vector<T> x(n * k);
                la::lstsq(a->data(), n, n, b.data(), x.data(), k, opt, T(0));
                const double tol = (opt == 'n' ? 100 : 1) * tolerance<T>();
                EXPECT_LT(relDiff(x.data(), ref.data(), n * k), tol);
                // Exact equality, not a tolerance: for n > 1 mldivide has to take the same path as
                // lstsq with tolerance 0. At n = 1 a direct division may round differently, so
                // that size is left out.
                if (n > 1) { // a 1 x 1 matrix is a plain division in mldivide
                    std::vector<T> y(n * k);
                    la::mldivide(a->data(), n, n, b.data(), y.data(), k, opt);
                    EXPECT_EQ(y, x);
                }
            }
        }
    }
}

// The matrix is a product of an m x r and an r x n factor, so its rank cannot exceed r; 8x5 with r
// = 3 has at least two singular values that are zero but for rounding. Only 's' is tried, since
// the QR route reports such a matrix instead of solving it.
TYPED_TEST(LaLstsqTyped, RankDeficientSvdSolveMatchesDgelsd)
{
    using T = TypeParam;
    std::mt19937 rng(54);
    const int shapes[][3] = { { 8, 5, 3 }, { 5, 8, 2 }, { 12, 12, 7 } };
    for (const auto& s : shapes) {
        const int m = s[0], n = s[1], r = s[2];
        SCOPED_TRACE(::testing::Message() << m << "x" << n << " rank " << r);
        const auto f = oracle::random<T>(rng, m, r);
        const auto g = oracle::random<T>(rng, r, n);
        const auto a = oracle::matmul(f.data(), g.data(), m, r, n);
        const auto b = oracle::random<T>(rng, m, 1);
        // the default cut is 1e-12 (float 1e-5) relative to the largest value
        const T cut = sizeof(T) == sizeof(double) ? T(1e-12) : T(1e-5);
        // The reference must drop the same singular values as lstsq. If one side kept a
        // rounding-level value, it would divide by noise and the two solutions would have nothing
        // in common.
        const auto ref = oracle::gelsd(a, m, n, b, 1, cut);
        std::vector<T> x(n);
        la::lstsq(a.data(), m, n, b.data(), x.data(), 1, 's', T(0));
        EXPECT_LT(relDiff(x.data(), ref.data(), n), 100 * tolerance<T>());
    }
}

// Solutions from different factorisations usually differ in the last bits, so exact comparison
// with a direct call shows which route lstsq took. Replacing EXPECT_EQ with a tolerance here would
// remove the point of the test.
TEST(LaLstsq, SquarePathChoice)
{
    // each path's result equals, bit for bit, the routine it must use
    const double b[2] = { 1, 2 };
    double x[2], y[2];
    {
        // Symmetric with positive diagonal and determinant 4*3 - 2*2 = 8, hence positive definite:
        // the Cholesky route is expected.
        const double a[4] = { 4, 2, 2, 3 };
        double l[4];
        ASSERT_TRUE(la::chol(a, 2, l));
        la::backsubchol(l, b, 2, y, 1);
        la::lstsq(a, 2, 2, b, x, 1, 'd', 0.0);
        EXPECT_EQ(x[0], y[0]);
        EXPECT_EQ(x[1], y[1]);
    }
    // Three matrices that must go to LU: the first is neither symmetric nor positive on the
    // diagonal, the second is symmetric but has a negative diagonal, and the third has a positive
    // diagonal but is not symmetric.
    for (auto a : { std::vector<double> { 1, 2, 3, -4 }, std::vector<double> { -4, 2, 2, -3 },
             std::vector<double> { 4, 1, 2, 3 } }) {
        double lu[4];
        int p[2];
        la::lup(a.data(), 2, p, lu, 1e-12);
        la::backsub(lu, p, b, 2, y, 1);
        la::lstsq(a.data(), 2, 2, b, x, 1, 'D', 0.0);
        EXPECT_EQ(x[0], y[0]);
        EXPECT_EQ(x[1], y[1]);
        // and it is the solution
        EXPECT_NEAR(a[0] * x[0] + a[1] * x[1], b[0], 1e-15);
        EXPECT_NEAR(a[2] * x[0] + a[3] * x[1], b[1], 1e-15);
    }
    {
        // strictly upper part below the threshold: forward substitution only
        const double a[9] = { 2, 1e-13, 0, 1, 4, -1e-13, 3, 5, 8 };
        const double b3[3] = { 2, 9, 30 };
        double x3[3], y3[3];
        la::backsub(a, b3, 3, y3, false, 1);
        la::lstsq(a, 3, 3, b3, x3, 1, 'd', 0.0);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(x3[i], y3[i]);
    }
}

TEST(LaLstsq, SingularSquareSystemIsReported)
{
    // In the 2 x 2 cases the second row is a multiple of the first. The 3 x 3 case has equal first
    // and last rows and a zero in the leading position, so elimination has to swap rows before it
    // meets the dependency.
    for (auto a : { std::vector<double> { 1, 1, 1, 1 }, std::vector<double> { 1, 2, 2, 4 },
             std::vector<double> { 0, 1, 0, 1, 0, 1, 0, 1, 0 } }) {
        const int n = a.size() == 4 ? 2 : 3;
        // x starts at 7 so that a solver which reports the error but leaves the output alone is
        // caught by the NaN check.
        std::vector<double> b(n, 1.0), x(n, 7.0);
        testing::internal::CaptureStderr();
        la::lstsq(a.data(), n, n, b.data(), x.data(), 1, 'l', 0.0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Matrix is singular to working precision\n");
        for (double v : x)
            EXPECT_TRUE(std::isnan(v));
    }
}

TEST(LaLstsq, HandCheckedSmallCases)
{
    {
        // The equations fix x0 = 1 and x1 = 2 and say nothing about x2, so the minimum-norm answer
        // sets it to 0.
        const double a[6] = { 1, 0, 0, 0, 1, 0 };
        const double b[2] = { 1, 2 };
        double x[3];
        la::lstsq(a, 2, 3, b, x, 1, 'd', 0.0);
        EXPECT_NEAR(x[0], 1, 1e-15);
        EXPECT_NEAR(x[1], 2, 1e-15);
        EXPECT_NEAR(x[2], 0, 1e-15);
    }
    {
        // The column (3, 4) has length 5. The reflection puts -5 on the diagonal of R, so Q is the
        // column divided by -5, that is (-0.6, -0.8).
        const double a[2] = { 3, 4 };
        double q[2], r[1];
        la::qr(a, 2, 1, q, r, 's');
        EXPECT_NEAR(q[0], -0.6, 1e-16);
        EXPECT_NEAR(q[1], -0.8, 1e-16);
        EXPECT_NEAR(r[0], -5, 1e-15);
    }
    {
        // householder overwrites x with the reflection vector v = (1, 1) and writes H = I -
        // 2vv'/(v'v) = [0 -1; -1 0]. Applied to the original (0, 3) this gives (-3, 0), so the
        // second element is eliminated.
        double x[2] = { 0, 3 }, H[4] = { 9, 9, 9, 9 };
        la::householder(x, 2, 0, H);
        EXPECT_EQ(x[0], 1.0);
        EXPECT_EQ(x[1], 1.0);
        EXPECT_EQ(H[0], 0.0);
        EXPECT_EQ(H[1], -1.0);
        EXPECT_EQ(H[2], -1.0);
        EXPECT_EQ(H[3], 0.0);
        // only rows and columns k.. are written
        double y[3] = { 5, 0, 0 }, H3[9];
        // The filler 9 tells untouched elements from written ones: with k = 1, H3[0] must keep it
        // while the trailing 2 x 2 block becomes the identity.
        for (double& h : H3)
            h = 9;
        la::householder(y, 3, 1, H3); // an all-zero part: no reflection
        EXPECT_EQ(H3[0], 9.0);
        EXPECT_EQ(H3[4], 1.0);
        EXPECT_EQ(H3[5], 0.0);
        EXPECT_EQ(H3[8], 1.0);
    }
    {
        // scaled rank-deficient matrix: 's' with tolerance 0 cuts at 1e-12 * max, a negative one at 1e-5
        const double a[4] = { 1, 0, 0, 1e-7 };
        const double b[2] = { 1, 1 };
        double x[2];
        la::lstsq(a, 2, 2, b, x, 1, 's', 0.0);
        EXPECT_NEAR(x[1], 1e7, 1e-6);
        la::lstsq(a, 2, 2, b, x, 1, 's', -1.0);
        EXPECT_EQ(x[1], 0.0);
        EXPECT_NEAR(x[0], 1, 1e-15);
    }
    {
        double a[1] = { 2 }, b[3] = { 2, 4, 6 }, x[3];
        la::mldivide(a, 1, 1, b, x, 3, 'x'); // 1 x 1: no option check
        EXPECT_EQ(x[0], 1);
        EXPECT_EQ(x[2], 3);
        // With a null output the quotients go back into b, turning (2, 4, 6) into (1, 2, 3).
        la::mldivide(a, 1, 1, b, static_cast<double*>(nullptr), 3, 'd');
        EXPECT_EQ(b[1], 2);
        // In the scalar forms mldivide divides by its first argument into t and leaves s alone,
        // which the next call relies on: s[3] is still 8, and dividing in place by 4 gives 2.
        double s[4] = { 2, 4, 6, 8 }, t[4];
        la::mldivide(2.0, s, 2, 2, t);
        EXPECT_EQ(t[3], 4);
        la::mrdivide(4.0, s, 2, 2, static_cast<double*>(nullptr));
        EXPECT_EQ(s[0], 0.5);
        EXPECT_EQ(s[3], 2);
    }
}

// Checks the reduced form ('S', Q is m x n and R is n x n) and the full form ('h', Q is m x m and
// R is m x n). The reduced form is tried only for m >= n, so the 4x6 shape exercises the full one
// alone.
TYPED_TEST(LaLstsqTyped, QrFactorisationsReproduceTheMatrix)
{
    using T = TypeParam;
    std::mt19937 rng(55);
    const int shapes[][2] = { { 3, 2 }, { 5, 5 }, { 12, 7 }, { 4, 6 } };
    for (const auto& s : shapes) {
        const int m = s[0], n = s[1];
        SCOPED_TRACE(::testing::Message() << m << "x" << n);
        const auto a = oracle::random<T>(rng, m, n);
        const double tol = 10 * tolerance<T>();
        if (m >= n) {
            std::vector<T> Q(m * n), R(n * n);
            la::qr(a.data(), m, n, Q.data(), R.data(), 'S');
            const auto qr = oracle::matmul(Q.data(), R.data(), m, n, n);
            EXPECT_LT(relDiff(qr.data(), a.data(), m * n), tol);
            for (int i = 0; i < n; i++) {
                // The diagonal of R is expected to be non-positive, the same sign convention as
                // the -5 in the hand-checked case.
                EXPECT_LE(R[i * n + i], T(0));
                for (int j = 0; j < i; j++)
                    EXPECT_EQ(R[i * n + j], T(0));
            }
        }
        std::vector<T> Q(m * m), R(m * n);
        la::qr(a.data(), m, n, Q.data(), R.data(), 'h');
        const auto qr = oracle::matmul(Q.data(), R.data(), m, m, n);
        EXPECT_LT(relDiff(qr.data(), a.data(), m * n), tol);
        // A product that reproduces A does not prove that Q is orthogonal, so Q'Q is compared with
        // the identity separately.
        const auto qt = oracle::transpose(Q, m, m);
        const auto qtq = oracle::matmul(qt.data(), Q.data(), m, m, m);
        for (int i = 0; i < m; i++)
            for (int j = 0; j < m; j++)
                EXPECT_NEAR(qtq[i * m + j], i == j ? T(1) : T(0), tol);
        // The bound on j covers both shapes: in a 12x7 R the rows from 7 on must be wholly zero,
        // while in a 4x6 R the columns right of the diagonal are not examined. The zeros must be
        // exact, not rounding residue.
        for (int i = 0; i < m; i++)
            for (int j = 0; j < n && j < i; j++)
                EXPECT_EQ(R[i * n + j], T(0));
    }
}

TEST(LaLstsq, PinvnOfFullRowRankMatrix)
{
    // The rows are independent, so the 3 x 2 pseudoinverse is a true right inverse and A*X is the
    // 2 x 2 identity. In the flat index, i % 3 == 0 selects elements 0 and 3, its diagonal.
    const double a[6] = { 1, 2, 3, 4, 5, 7 };
    double x[6];
    la::pinvn(a, 2, 3, x);
    const auto ax = oracle::matmul(a, x, 2, 3, 2);
    for (int i = 0; i < 4; i++)
        EXPECT_NEAR(ax[i], (i % 3 == 0) ? 1.0 : 0.0, 1e-13);
}

TYPED_TEST(LaLstsqTyped, TypedRightDivisionWithTriangularFactorMatchesDtrsm)
{
    // the gain of a measurement update: X = A * R^-T with R the upper Cholesky factor
    using T = TypeParam;
    std::mt19937 rng(56);
    for (int m : { 1, 2, 4, 7, 12 }) {
        for (int k : { 1, 3, 9 }) {
            SCOPED_TRACE(::testing::Message() << "m=" << m << " k=" << k);
            const auto s = oracle::randomSpd<T>(rng, m);
            std::vector<T> r(m * m);
            ASSERT_TRUE(la::chol(s.data(), m, r.data(), true));
            const auto a = oracle::random<T>(rng, k, m);
            std::vector<T> x(k * m);
            // The leading 'n' hands R to the solver untransposed, so the system solved is R*X' =
            // A'. Both a and x are stored as k rows of m elements.
            la::mrdivide("ntt", r.data(), m, m, a.data(), x.data(), k, 'l');

            // row-major R is the column-major lower R'; solve R X' = A' from the left
            auto ref = a; // row-major k x m = column-major A' (m x k)
            // LAPACK-style storage is column-major, so the upper R stored by rows is seen as a
            // lower triangle; asking for its transpose gives back R. The call overwrites ref with
            // the solution, already in the layout of x.
            const char side = 'L', uplo = 'L', trans = 'T', diag = 'N';
            const T one = 1;
            // if constexpr is required: in a plain if, both calls would be compiled for each T,
            // and passing float pointers to dtrsm_ is an error.
            if constexpr (sizeof(T) == sizeof(double))
                dtrsm_(&side, &uplo, &trans, &diag, &m, &k, &one, r.data(), &m, ref.data(), &m);
            else
                strsm_(&side, &uplo, &trans, &diag, &m, &k, &one, r.data(), &m, ref.data(), &m);
            EXPECT_LT(relDiff(x.data(), ref.data(), k * m), tolerance<T>());
            // X * (R'R) = A * R: the division solved X * B = A with B = R' as seen by the solver
        }
    }
}

TYPED_TEST(LaLstsqTyped, RightDivisionFormsAgree)
{
    using T = TypeParam;
    std::mt19937 rng(57);
    const int shapes[][3] = { { 3, 3, 1 }, { 3, 3, 4 }, { 2, 5, 3 }, { 4, 6, 1 }, { 6, 6, 6 } };
    for (const auto& s : shapes) {
        const int m = s[0], n = s[1], k = s[2];
        SCOPED_TRACE(::testing::Message() << m << "x" << n << " k=" << k);
        // The divisor is the leading m x n block of a larger square matrix, so one generator
        // serves the square and the wide shapes.
        const auto B = oracle::randomGeneral<T>(rng, std::max(m, n));
        std::vector<T> b(m * n);
        for (int i = 0; i < m; i++)
            for (int j = 0; j < n; j++)
                b[i * n + j] = B[i * std::max(m, n) + j];
        const auto a = oracle::random<T>(rng, k, n);
        std::vector<T> x1(k * m), x2(k * m);
        la::mrdivide(b.data(), m, n, a.data(), x1.data(), k, 'd');
        // The form without a type string must behave as "ttt", down to the last bit, since the
        // vectors are compared exactly.
        la::mrdivide("ttt", b.data(), m, n, a.data(), x2.data(), k, 'd');
        EXPECT_EQ(x1, x2);
        // X * B = A in the least-squares sense: B' X' = A', solved by LAPACK
        const auto bt = oracle::transpose(b, m, n);
        const auto at = oracle::transpose(a, k, n);
        // For B of 2x5 and k = 3, B' is 5x2 and A' is 5x3, so LAPACK solves five equations in two
        // unknowns for each of three right-hand sides. Transposing the 2x3 result gives X in its k
        // x m layout.
        const auto yt = oracle::gelsd(bt, n, m, at, k, T(-1)); // m x k
        const auto ref = oracle::transpose(yt, m, k);
        EXPECT_LT(relDiff(x1.data(), ref.data(), k * m), 10 * tolerance<T>());
    }
}

TEST(LaLstsq, TypedRightDivisionHandCheckedCase)
{
    // With "ntt" the equation is X*B' = A, or 2*x0 + x1 = 2 and x1 = 3, hence x = (-0.5, 3).
    // Treating B as already transposed would give a different answer, so this pins the meaning of
    // the first letter.
    const double B[4] = { 2, 1, 0, 1 };
    const double A[2] = { 2, 3 };
    double x[2];
    la::mrdivide("ntt", B, 2, 2, A, x, 1, 'l');
    EXPECT_DOUBLE_EQ(x[0], -0.5);
    EXPECT_DOUBLE_EQ(x[1], 3.0);
    // with "nnn" and k >= 2, A is read as stored n x k and X is written m x k
    const double A2[4] = { 2, 4, 3, 6 }; // columns (2,3) and (4,6)
    double x2[4];
    la::mrdivide("nnn", B, 2, 2, A2, x2, 2, 'l');
    EXPECT_DOUBLE_EQ(x2[0], -0.5);
    EXPECT_DOUBLE_EQ(x2[1], -1.0);
    EXPECT_DOUBLE_EQ(x2[2], 3.0);
    EXPECT_DOUBLE_EQ(x2[3], 6.0);
    // a 1 x 1 divisor divides before any check, into A when X is null
    double one[1] = { 4 }, a3[3] = { 4, 8, 12 };
    // Both the type string "x" and the option 'z' would be rejected for a larger divisor. Here a3
    // becomes (1, 2, 3).
    la::mrdivide("x", one, 1, 1, a3, static_cast<double*>(nullptr), 3, 'z');
    EXPECT_EQ(a3[2], 3.0);
}

TEST(LaLstsqDeathTest, BadOptionsAndTypesEnd)
{
    // In this style googletest starts the test binary afresh for each death statement instead of
    // only forking, so the code before the statement runs again in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const double a[4] = { 4, 2, 2, 3 }, b[2] = { 1, 2 };
    double x[4];
    // The pattern is a regular expression, so the parentheses and bars of the asserted condition
    // are escaped. It mirrors the source text of that condition; even a change of spacing there
    // makes these tests fail.
    const char* optText
        = "Assertion failed: std::tolower\\(opt\\)=='d' \\|\\| std::tolower\\(opt\\)=='s' \\|\\| "
          "std::tolower\\(opt\\)=='n' \\|\\| std::tolower\\(opt\\)=='q' \\|\\| "
          "std::tolower\\(opt\\)=='l'";
    EXPECT_DEATH(la::lstsq(a, 2, 2, b, x, 1, 'x', 0.0), optText);
    EXPECT_DEATH(la::mldivide(a, 2, 2, b, x, 1, 'x'), optText);
    EXPECT_DEATH(la::mrdivide(a, 2, 2, b, x, 1, 'x'), optText);
    EXPECT_DEATH(la::mrdivide("nt", a, 2, 2, b, x, 1, 'l'), "Assertion failed: strlen\\(type\\)==3");
    double q[4], r[4];
    EXPECT_DEATH(la::qr(a, 2, 2, q, r, 'x'),
        "Assertion failed: std::tolower\\(opt\\)=='h' \\|\\|std::tolower\\(opt\\)=='s'");
    // A vector of length 2 has valid start indices 0 and 1, so k = 2 is the first one out of
    // range.
    double v[2] = { 1, 2 }, H[4];
    EXPECT_DEATH(
        la::householder(v, 2, 2, H), "Assertion failed: k<Nx && \"householder: out of range index...\"");
}

// ---------------------------------------------------------------------------
// Scale, non-finite input and systems without a unique solution
// ---------------------------------------------------------------------------

TYPED_TEST(LaLstsqTyped, ScaleOfTheMatrixDoesNotDecideThePath)
{
    // Square systems of tiny or huge scale are solved like their unit-scale
    // copies (dgesv); an absolute threshold took full matrices of scale 1e-13 as
    // triangular and an absolute pivot tolerance as singular.
    using T = TypeParam;
    std::mt19937 rng(57);
    // b keeps unit scale, so x grows as 1/scale. The range of scales stays well inside what float
    // can represent, and the reference is computed from the scaled matrix itself.
    for (double scale : { 1e-18, 1e-13, 1e13, 1e18 }) {
        for (int n = 2; n <= 8; n++) {
            SCOPED_TRACE(::testing::Message() << "scale " << scale << " n " << n);
            auto a = oracle::randomGeneral<T>(rng, n);
            for (T& v : a)
                v = T(v * scale);
            const auto b = oracle::random<T>(rng, n, 2);
            const auto ref = oracle::gesv(a, n, b, 2);
            for (char opt : { 'd', 'l' }) {
                std::vector<T> x(n * 2);
                la::lstsq(a.data(), n, n, b.data(), x.data(), 2, opt, T(0));
                EXPECT_LT(relDiff(x.data(), ref.data(), n * 2), 10 * tolerance<T>()) << opt;
            }
        }
    }
    // This is 1e-13 * [1 2; 3 4]. The unit-scale system has the solution (-1, 1), so the expected
    // one is 1e13 times that, and the permitted error is scaled by the same 1e13. Each entry is
    // tiny, yet none is negligible beside the others.
    const T a[4] = { T(1e-13), T(2e-13), T(3e-13), T(4e-13) }, b[2] = { 1, 1 };
    T x[2];
    la::lstsq(a, 2, 2, b, x, 1, 'd', T(0));
    EXPECT_NEAR(x[0], -1e13, 1e13 * 10 * tolerance<T>());
    EXPECT_NEAR(x[1], 1e13, 1e13 * 10 * tolerance<T>());
}

TEST(LaLstsq, NonFiniteMatrixIsReportedAndGivesNaN)
{
    const double nan = std::nan("");
    struct Case {
        std::vector<double> a;
        int m, n;
    };
    // One square, one tall and one wide matrix, with NaN, plus infinity and minus infinity in
    // turn, so the check has to come before the choice of path by shape or option.
    const std::vector<Case> cases = {
        { { 1, nan, 3, 4 }, 2, 2 },
        { { 1, 2, INFINITY, 4, 5, 6 }, 3, 2 },
        { { 1, 2, 3, 4, -INFINITY, 6 }, 2, 3 },
    };
    for (const auto& c : cases) {
        for (char opt : { 'd', 'l', 'q', 'n', 's' }) {
            SCOPED_TRACE(::testing::Message() << c.m << "x" << c.n << " opt " << opt);
            const std::vector<double> b(c.m * 2, 1.0);
            std::vector<double> x(c.n * 2, 7.0);
            testing::internal::CaptureStderr();
            testing::internal::CaptureStdout(); // the notice of 'l' on a rectangular matrix
            la::lstsq(c.a.data(), c.m, c.n, b.data(), x.data(), 2, opt, 0.0);
            // The text is discarded, but the call is still needed: it ends the capture, and
            // googletest allows only one stdout capture at a time, so the next pass could not
            // start its own.
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "Matrix has a NaN or infinite element\n");
            for (double v : x)
                EXPECT_TRUE(std::isnan(v));
        }
    }
}

TEST(LaLstsq, RankDeficientAndSingularTriangularSystemsAreReported)
{
    const std::string rankLine = "Matrix is rank deficient to working precision; use option 's'\n";
    const std::string singularLine = "Matrix is singular to working precision\n";
    struct Case {
        const char* name;
        std::vector<double> a;
        int m, n;
        char opt;
        // A reference member, so the two strings above must be declared before the table and
        // outlive it.
        const std::string& line;
    };
    // The rectangular cases have dependent or zero columns or rows and expect the rank message.
    // The square ones have a zero on the diagonal of a triangular matrix, where substitution would
    // divide by zero, and expect the singular message.
    const std::vector<Case> cases = {
        { "tall, second column twice the first", { 1, 2, 2, 4, 3, 6 }, 3, 2, 'd', rankLine },
        { "tall, by QR", { 1, 2, 2, 4, 3, 6 }, 3, 2, 'q', rankLine },
        { "tall, zero column", { 1, 0, 2, 0, 3, 0 }, 3, 2, 'd', rankLine },
        { "wide, second row twice the first", { 1, 2, 3, 2, 4, 6 }, 2, 3, 'd', rankLine },
        { "lower triangular, zero pivot", { 1, 0, 0, 2, 0, 0, 3, 4, 5 }, 3, 3, 'd', singularLine },
        { "upper triangular, zero pivot", { 0, 1, 0, 2 }, 2, 2, 'l', singularLine },
        { "scalar zero", { 0 }, 1, 1, 'd', singularLine },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> b(c.m, 1.0);
        std::vector<double> x(c.n, 7.0);
        testing::internal::CaptureStderr();
        la::lstsq(c.a.data(), c.m, c.n, b.data(), x.data(), 1, c.opt, 0.0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        for (double v : x)
            EXPECT_TRUE(std::isnan(v));
        // Only the rectangular cases are solved again. For the wide one with b = (1, 1), the best
        // x is a multiple of (1, 2, 3) whose product with the first row is 0.6, so x = 0.6/14 *
        // (1, 2, 3).
        if (c.line == rankLine) {
            // the SVD option keeps giving the minimum-norm solution, as LAPACK's dgelsd
            const auto ref = oracle::gelsd(c.a, c.m, c.n, b, 1, 1e-12);
            // Capturing again checks that 's' treats rank deficiency as ordinary input and reports
            // nothing. x still holds NaN from the first call, so it must be fully overwritten.
            testing::internal::CaptureStderr();
            la::lstsq(c.a.data(), c.m, c.n, b.data(), x.data(), 1, 's', 0.0);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_LT(relDiff(x.data(), ref.data(), c.n), 1e-12);
        }
    }
}

} // namespace
