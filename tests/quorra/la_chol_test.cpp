// Triangular solves and symmetric factorisations against LAPACK (dpotrf,
// dpotri, dtrtrs and their float forms) and against their defining identities.
#include "la_oracle.h"
#include "quorra/la/chol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using oracle::relDiff;
using oracle::tolerance;

// Checks the Cholesky, LDL', LDM' and triangular routines against LAPACK results, against the
// product their factors must give and against hand-worked 2x2 cases. The matrices are row-major
// while LAPACK is column-major, so a reference is reached by transposing or by naming the opposite
// triangle. Typed tests run for double and for float, and each random test seeds its own
// generator, so its matrices do not depend on which tests ran before. Many output buffers start
// with a value that cannot be right, which shows elements that were not written as well as
// elements that had to be left alone.
template <typename T> class LaCholTyped : public ::testing::Test {
};
using ElementTypes = ::testing::Types<double, float>;
TYPED_TEST_SUITE(LaCholTyped, ElementTypes);

// Lower Cholesky factor of a symmetric matrix by LAPACK: the row-major buffer
// is the column-major matrix itself, and its upper factor U read row-major is L.
template <typename T> std::vector<T> lapackCholLower(const std::vector<T>& a, int n)
{
    // potrf factors in place, so it works on a copy and the caller's matrix stays available for
    // the comparisons.
    std::vector<T> l = a;
    int info = 0;
    oracle::potrf('U', n, l.data(), &info);
    // EXPECT rather than ASSERT, because a fatal assertion is only allowed in a function returning
    // void. A positive info would mean that the matrix is not positive definite.
    EXPECT_EQ(info, 0);
    // potrf leaves the other triangle as it was, so the old elements of A must be cleared before
    // whole buffers can be compared. For [[4, 2], [2, 3]] the buffer comes back as { 2, 2, 1,
    // sqrt(2) } and becomes { 2, 0, 1, sqrt(2) }.
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++)
            l[i * n + j] = 0;
    return l;
}

TYPED_TEST(LaCholTyped, FactorAndInverseMatchLapackForOrdersOneToTwelve)
{
    using T = TypeParam;
    std::mt19937 rng(11);
    for (int n = 1; n <= 12; n++) {
        SCOPED_TRACE(n);
        const auto a = oracle::randomSpd<T>(rng, n);
        const auto ref = lapackCholLower(a, n);

        // The reference holds exact zeros in the unused triangle. Starting from -7 makes the
        // comparison fail if chol leaves that triangle unwritten.
        std::vector<T> l(n * n, T(-7)), r(n * n, T(-7));
        ASSERT_TRUE(la::chol(a.data(), n, l.data(), false));
        EXPECT_LT(relDiff(l.data(), ref.data(), n * n), tolerance<T>());
        ASSERT_TRUE(la::chol(a.data(), n, r.data(), true));
        const auto refT = oracle::transpose(ref, n, n);
        EXPECT_LT(relDiff(r.data(), refT.data(), n * n), tolerance<T>());
        // relDiff would let a small residue pass, so the zeros below the diagonal of the upper
        // factor are also checked exactly.
        for (int i = 0; i < n; i++)
            for (int j = 0; j < i; j++)
                EXPECT_EQ(r[i * n + j], T(0));

        // orders up to 6 use the static scratch factor, above it the heap one
        auto acopy = a;
        // The inverse goes to a separate buffer, and the exact comparison after the call shows
        // that the input was not used as scratch space.
        std::vector<T> x(n * n);
        ASSERT_TRUE(la::invchol(acopy.data(), n, x.data()));
        EXPECT_EQ(acopy, a);
        const auto xref = oracle::lapackInverseSpd(a, n);
        EXPECT_LT(relDiff(x.data(), xref.data(), n * n), tolerance<T>());
        EXPECT_TRUE(la::ispossemidef(a.data(), n));
    }
}

TYPED_TEST(LaCholTyped, TriangularSolvesAndInversesMatchLapack)
{
    using T = TypeParam;
    std::mt19937 rng(12);
    const int k = 3;
    for (int n = 1; n <= 12; n++) {
        for (bool upper : { false, true }) {
            SCOPED_TRACE(::testing::Message() << "n=" << n << " upper=" << upper);
            // All n*n elements are random, so the triangle opposite to the chosen one holds
            // nonzero values. trtrs ignores that triangle as well, and the two solutions agree
            // only if backsub does the same.
            auto a = oracle::randomGeneral<T>(rng, n);
            // garbage in the triangle that must not be read
            const auto b = oracle::random<T>(rng, n, k);
            std::vector<T> x(n * k);
            la::backsub(a.data(), b.data(), n, x.data(), upper, k);

            // row-major lower A is the column-major upper A': solve A'^T X = B
            auto bc = oracle::transpose(b, n, k);
            int info = 0;
            // The letter is swapped because the same buffer seen column-major is A', whose upper
            // triangle is the lower one of A. 'T' transposes it back, so the system solved is A*X
            // = B.
            oracle::trtrs(upper ? 'L' : 'U', 'T', n, k, a.data(), bc.data(), &info);
            ASSERT_EQ(info, 0);
            // trtrs left X column-major in bc. Read row-major, that is a k x n matrix, and its
            // transpose has the n x k layout that backsub writes.
            const auto xref = oracle::transpose(bc, k, n);
            EXPECT_LT(relDiff(x.data(), xref.data(), n * k), tolerance<T>());

            std::vector<T> inv(n * n), id(n * n, T(0));
            for (int i = 0; i < n; i++)
                id[i * n + i] = 1;
            la::invtr(a.data(), n, inv.data(), upper);
            auto ic = id;
            oracle::trtrs(upper ? 'L' : 'U', 'T', n, n, a.data(), ic.data(), &info);
            const auto iref = oracle::transpose(ic, n, n);
            EXPECT_LT(relDiff(inv.data(), iref.data(), n * n), tolerance<T>());
            // The inverse of a triangular matrix is triangular on the same side. The condition
            // selects the opposite triangle, which invtr must fill with exact zeros, not with
            // rounding residue.
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++)
                    if (upper ? i > j : i < j) {
                        EXPECT_EQ(inv[i * n + j], T(0));
                    }
        }
    }
}

TYPED_TEST(LaCholTyped, CholeskySolveMatchesLapackInverseForSeveralColumns)
{
    using T = TypeParam;
    std::mt19937 rng(13);
    const int k = 4;
    for (int n : { 1, 3, 6, 7, 12 }) {
        SCOPED_TRACE(n);
        const auto a = oracle::randomSpd<T>(rng, n);
        const auto b = oracle::random<T>(rng, n, k);
        std::vector<T> l(n * n), x(n * k);
        // Without the last argument chol gives the lower factor, the layout that backsubchol is
        // handed next.
        ASSERT_TRUE(la::chol(a.data(), n, l.data()));
        la::backsubchol(l.data(), b.data(), n, x.data(), k);
        const auto ainv = oracle::lapackInverseSpd(a, n);
        // backsubchol solves L*L'*X = B, which is A*X = B, so LAPACK's inverse times B is the
        // expected X.
        const auto xref = oracle::matmul(ainv.data(), b.data(), n, n, k);
        EXPECT_LT(relDiff(x.data(), xref.data(), n * k), tolerance<T>());
        // each column alone gives the same values
        for (int c = 0; c < k; c++) {
            // Column c of a row-major n x k matrix has stride k, hence the index i * k + c. The
            // later comparison is exact, so the arithmetic for one column must not depend on how
            // many are solved together.
            std::vector<T> bc(n), xc(n);
            for (int i = 0; i < n; i++)
                bc[i] = b[i * k + c];
            la::backsubchol(l.data(), bc.data(), n, xc.data(), 1);
            for (int i = 0; i < n; i++)
                EXPECT_EQ(xc[i], x[i * k + c]);
        }
    }
}

TYPED_TEST(LaCholTyped, LdlMatchesReversedLapackCholesky)
{
    // A = L'*D*L with unit lower L means J*A*J = U'*U with U = J*sqrt(D)*L*J
    // upper triangular (J the reversal), which is LAPACK's Cholesky factor.
    using T = TypeParam;
    std::mt19937 rng(14);
    for (int n = 1; n <= 12; n++) {
        SCOPED_TRACE(n);
        const auto a = oracle::randomSpd<T>(rng, n);
        // The values of L above the diagonal play no part here: the loops below look only at the
        // diagonal and the elements under it.
        std::vector<T> l(n * n, T(0)), d(n);
        la::ldl(a.data(), n, l.data(), d.data());

        // Reversing rows and columns together keeps the matrix symmetric positive definite, so
        // LAPACK can factor it. [[4, 2], [2, 3]] becomes [[3, 2], [2, 4]], with lower factor
        // [[sqrt(3), 0], [2/sqrt(3), sqrt(8/3)]].
        std::vector<T> jaj(n * n);
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++)
                jaj[i * n + j] = a[(n - 1 - i) * n + (n - 1 - j)];
        const auto lj = lapackCholLower(jaj, n); // row-major lower factor of J*A*J
        // J*A*J = Lj*Lj' => A = (J*Lj*J)*(J*Lj*J)' with R = J*Lj'*J ... lower-triangular R = J*Lj'*J
        for (int k = 0; k < n; k++) {
            // Pivot k of ldl is the square of the diagonal element at the mirrored position. In
            // the 2x2 example d[1] = 3 comes from the first LAPACK pivot and d[0] = 8/3 from the
            // last.
            const T rkk = lj[(n - 1 - k) * n + (n - 1 - k)];
            EXPECT_NEAR(d[k], rkk * rkk, tolerance<T>() * std::fabs(d[k]) * 10);
            for (int j = 0; j < k; j++) {
                // Both indices are mirrored, which moves the element back below the diagonal of
                // lj. Dividing by rkk takes out sqrt(D) and leaves the unit-diagonal factor:
                // (2/sqrt(3)) / sqrt(3) = 2/3 in the example.
                const T rkj = lj[(n - 1 - j) * n + (n - 1 - k)];
                EXPECT_NEAR(l[k * n + j], rkj / rkk, tolerance<T>() * 10);
            }
            EXPECT_EQ(l[k * n + k], T(1));
        }
    }
}

TEST(LaChol, HandCheckedSmallCases)
{
    // An empty l means that the factor is not compared, only the return value.
    struct Case {
        const char* name;
        std::vector<double> a;
        bool upper;
        bool ok;
        std::vector<double> l;
    };
    const double s2 = std::sqrt(2.0);
    // [[4, 2], [2, 3]] gives 2, then 2/2 = 1, then sqrt(3 - 1). For [[1, 2], [2, 1]] the second
    // pivot is 1 - 2*2 = -3, so chol returns false with the first column done and zeros elsewhere.
    // On that failure the upper form is not transposed: the 2 stays at index 2.
    const std::vector<Case> cases = {
        { "lower factor", { 4, 2, 2, 3 }, false, true, { 2, 0, 1, s2 } },
        { "upper factor", { 4, 2, 2, 3 }, true, true, { 2, 1, 0, s2 } },
        { "upper triangle not read", { 4, 99, 2, 3 }, false, true, { 2, 0, 1, s2 } },
        { "negative second pivot keeps first column", { 1, 2, 2, 1 }, false, false, { 1, 0, 2, 0 } },
        { "negative pivot with upper keeps lower layout", { 1, 2, 2, 1 }, true, false, { 1, 0, 2, 0 } },
        { "zero pivots accepted", { 0, 0, 0, 0 }, false, true, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The -1 fill proves that the expected zeros were written, on the failing cases too.
        std::vector<double> l(4, -1);
        EXPECT_EQ(la::chol(c.a.data(), 2, l.data(), c.upper), c.ok);
        if (!c.l.empty()) {
            for (int i = 0; i < 4; i++)
                EXPECT_DOUBLE_EQ(l[i], c.l[i]) << i;
        }
        // The predicate must agree with chol's return value, including true for the zero matrix
        // and no reading of the 99 above the diagonal.
        EXPECT_EQ(la::ispossemidef(c.a.data(), 2), c.ok);
    }
    // zero pivot: L(0,0) = 0 and the entry below it is not finite
    std::vector<double> z = { 0, 0, 0, 0 }, l(4);
    ASSERT_TRUE(la::chol(z.data(), 2, l.data()));
    EXPECT_EQ(l[0], 0.0);
    // isfinite covers NaN and infinity alike, whereas an equality check could never match a NaN.
    EXPECT_FALSE(std::isfinite(l[2]));
}

TEST(LaChol, IsPosSemiDefUsesHeapAboveOrderSix)
{
    std::mt19937 rng(15);
    for (int n : { 6, 7, 10 }) {
        SCOPED_TRACE(n);
        auto a = oracle::randomSpd<double>(rng, n);
        EXPECT_TRUE(la::ispossemidef(a.data(), n));
        // The leading block is unchanged, so the earlier pivots stay positive. The last one is
        // -100 minus a sum of squares, so the rejection can only come from the final step.
        a[(n - 1) * n + (n - 1)] = -100; // last pivot negative
        EXPECT_FALSE(la::ispossemidef(a.data(), n));
    }
}

TEST(LaChol, InvcholFailureLeavesOutputAndHeapCallDoesNotDisturbStaticOne)
{
    // The determinant is 1 - 4 = -3, so the factorisation fails. The 42s must survive, which means
    // that nothing may be stored in x before the factor is known to be good.
    std::vector<double> bad = { 1, 2, 2, 1 }, x(4, 42.0);
    EXPECT_FALSE(la::invchol(bad.data(), 2, x.data()));
    EXPECT_EQ(x, std::vector<double>(4, 42.0));

    std::mt19937 rng(16);
    auto a6 = oracle::randomSpd<double>(rng, 6);
    auto a7 = oracle::randomSpd<double>(rng, 7);
    std::vector<double> x6a(36), x6b(36), x7(49);
    // The order of the three calls matters: the same order-6 inverse is computed before and after
    // one of order 7, and any state left behind by the middle call would break the exact equality.
    ASSERT_TRUE(la::invchol(a6.data(), 6, x6a.data()));
    ASSERT_TRUE(la::invchol(a7.data(), 7, x7.data()));
    ASSERT_TRUE(la::invchol(a6.data(), 6, x6b.data()));
    EXPECT_EQ(x6a, x6b);
    // The middle result is checked as well, through A*X = I.
    const auto p = oracle::matmul(a7.data(), x7.data(), 7, 7, 7);
    for (int i = 0; i < 7; i++)
        for (int j = 0; j < 7; j++)
            EXPECT_NEAR(p[i * 7 + j], i == j ? 1.0 : 0.0, 1e-13);

    double one[1] = { 4 }, inv1[1] = { 0 };
    EXPECT_TRUE(la::invchol(one, 1, inv1));
    EXPECT_DOUBLE_EQ(inv1[0], 0.25);
    // Order zero counts as success, and the output element must stay as it was.
    double none[1] = { 7 };
    EXPECT_TRUE(la::invchol(one, 0, none));
    EXPECT_EQ(none[0], 7);
}

TEST(LaChol, InvtrOfScalarAndUpperTriangle)
{
    double a[1] = { 4 }, x[1] = { 0 };
    la::invtr(a, 1, x, false);
    EXPECT_DOUBLE_EQ(x[0], 0.25);
    la::invtr(a, 1, x, true);
    EXPECT_DOUBLE_EQ(x[0], 0.25);

    // [[2, 4], [0, 8]] -> [[0.5, -0.25], [0, 0.125]]; the lower garbage is not read
    double u[4] = { 2, 4, 99, 8 }, ui[4];
    la::invtr(u, 2, ui, true);
    EXPECT_DOUBLE_EQ(ui[0], 0.5);
    EXPECT_DOUBLE_EQ(ui[1], -0.25);
    EXPECT_DOUBLE_EQ(ui[2], 0.0);
    EXPECT_DOUBLE_EQ(ui[3], 0.125);
}

TEST(LaChol, LdlHandCheckedCase)
{
    const double a[4] = { 4, 2, 2, 3 };
    double l[4] = { 0, 0, 0, 0 }, d[2];
    la::ldl(a, 2, l, d);
    // A = L'*D*L is solved from the last row upwards: d[1] = 3, then l[2] = 2/3, then d[0] = 4 - 2
    // * 2/3 = 8/3. An ordinary L*D*L' would give d[0] = 4 instead.
    EXPECT_DOUBLE_EQ(d[0], 8.0 / 3.0);
    EXPECT_DOUBLE_EQ(d[1], 3.0);
    EXPECT_DOUBLE_EQ(l[0], 1.0);
    EXPECT_DOUBLE_EQ(l[1], 0.0);
    EXPECT_DOUBLE_EQ(l[2], 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(l[3], 1.0);

    // entries above the diagonal are never written
    double l2[4] = { 5, 5, 5, 5 }, d2[2];
    la::ldl(a, 2, l2, d2);
    EXPECT_EQ(l2[1], 5.0);
}

TYPED_TEST(LaCholTyped, LdmReproducesMatrixAndEqualsLdlOfSymmetricInput)
{
    using T = TypeParam;
    std::mt19937 rng(17);
    for (int n = 1; n <= 9; n++) {
        for (bool symmetric : { false, true }) {
            SCOPED_TRACE(::testing::Message() << "n=" << n << " symmetric=" << symmetric);
            const auto a = symmetric ? oracle::randomSpd<T>(rng, n) : oracle::randomGeneral<T>(rng, n);
            // Unlike ldl, this form must also store the zeros above the diagonals, which the fill
            // of 9 makes visible.
            std::vector<T> l(n * n, T(9)), m(n * n, T(9)), d(n);
            la::ldm(a.data(), n, l.data(), d.data(), m.data());
            // L*D*M'
            std::vector<T> rec(n * n, T(0));
            // d[p] scales column p of L, and element (p, j) of M' is read as m[j * n + p].
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++)
                    for (int p = 0; p < n; p++)
                        rec[i * n + j] += l[i * n + p] * d[p] * m[j * n + p];
            EXPECT_LT(relDiff(rec.data(), a.data(), n * n), tolerance<T>());
            for (int i = 0; i < n; i++) {
                EXPECT_EQ(l[i * n + i], T(1));
                EXPECT_EQ(m[i * n + i], T(1));
                for (int j = i + 1; j < n; j++) {
                    EXPECT_EQ(l[i * n + j], T(0));
                    EXPECT_EQ(m[i * n + j], T(0));
                }
            }
            if (symmetric) {
                EXPECT_LT(relDiff(m.data(), l.data(), n * n), tolerance<T>());
            }

            // the in-place form holds the same factors in one array
            auto w = a;
            std::vector<T> d2(n);
            // The overload with one matrix overwrites it: L goes below the diagonal, D on it and
            // M' above it, while the unit diagonals are not stored. d2 receives the pivots too.
            la::ldm(w.data(), n, d2.data());
            EXPECT_EQ(d2, d);
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++) {
                    if (i > j) {
                        EXPECT_EQ(w[i * n + j], l[i * n + j]);
                    }
                    if (i < j) {
                        // The indices are swapped because the upper part holds M' and not M.
                        EXPECT_EQ(w[i * n + j], m[j * n + i]);
                    }
                    if (i == j) {
                        EXPECT_EQ(w[i * n + j], d[i]);
                    }
                }
        }
    }
    // M may be null
    const T a2[4] = { 4, 2, 6, 5 };
    T l2[4], d2[2];
    // The cast gives the null pointer its element type, which a bare nullptr does not carry. By
    // hand: d[0] = 4, L(1,0) = 6/4 = 1.5, M(1,0) = 2/4 = 0.5 and d[1] = 5 - 1.5 * 4 * 0.5 = 2.
    la::ldm(a2, 2, l2, d2, static_cast<T*>(nullptr));
    EXPECT_EQ(d2[0], T(4));
    EXPECT_EQ(l2[2], T(1.5));
    EXPECT_EQ(d2[1], T(2));
}

TEST(LaCholDeathTest, LdmNeedsItsWorkVector)
{
    // In this style the child process starts the test binary again instead of carrying on from the
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    double a[4] = { 4, 2, 2, 3 };
    EXPECT_DEATH(la::ldm(a, 2, static_cast<double*>(nullptr)), "Assertion failed: d != nullptr");
}

TYPED_TEST(LaCholTyped, NonFiniteElementsAreReported)
{
    // A NaN pivot passes the sign test: without a check the factorisation of a
    // matrix holding NaN returned true.
    using T = TypeParam;
    const T nan = T(NAN), inf = T(INFINITY);
    // Each bad element lies on or below the diagonal, the part that chol reads.
    const std::vector<std::vector<T>> matrices
        = { { nan, 0, 0, 1 }, { 4, 2, nan, 3 }, { 4, 2, 2, inf }, { 4, 2, -inf, 3 } };
    for (const auto& a : matrices) {
        SCOPED_TRACE(::testing::Message() << a[0] << " " << a[2] << " " << a[3]);
        std::vector<T> l(4, T(-1)), x(4, T(-1));
        for (bool upper : { false, true }) {
            testing::internal::CaptureStderr();
            EXPECT_FALSE(la::chol(a.data(), 2, l.data(), upper));
            // Comparing the whole captured text shows that the message is printed once and alone.
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "Matrix has a NaN or infinite element\n");
            // On this failure chol clears its output, unlike a negative pivot, which leaves the
            // finished column in place.
            EXPECT_EQ(l, std::vector<T>(4, T(0)));
        }
        auto copy = a;
        // One capture spans both calls, so the expected text holds the line twice.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(la::ispossemidef(a.data(), 2));
        EXPECT_FALSE(la::invchol(copy.data(), 2, x.data()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Matrix has a NaN or infinite element\nMatrix has a NaN or infinite element\n");
        // invchol keeps its output on failure, while chol above zeroes its own.
        EXPECT_EQ(x, std::vector<T>(4, T(-1)));
    }
    // The upper triangle is never read, a NaN there included.
    const T upperNan[4] = { 4, nan, 2, 3 };
    T l[4];
    testing::internal::CaptureStderr();
    EXPECT_TRUE(la::chol(upperNan, 2, l));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(l[0], T(2));
    EXPECT_EQ(l[2], T(1));
}

} // namespace
