// Eigenvalues and singular value decomposition against LAPACK (dsyev, dgesvd
// and their float forms), the decompositions' identities and small hand-checked cases.
#include "la_oracle.h"
#include "quorra/la/eig.h"
#include "quorra/la/svd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using oracle::relDiff;
using oracle::tolerance;

// Compares eig and svd with LAPACK's values and checks their vectors through identities, since an
// eigenvector or a pair of singular vectors is only fixed up to sign. Values come back in the
// order of their vectors and not sorted, so the tests sort a copy for LAPACK and keep the original
// for the products. Eigenvectors are columns of V for an exactly symmetric input but rows on the
// power path, which the nearly symmetric case covers. Further cases cover the empty matrix,
// extreme scales, non-finite input and the assertion on a non-square one.
template <typename T> class LaEigSvdTyped : public ::testing::Test {
};
using ElementTypes = ::testing::Types<double, float>;
TYPED_TEST_SUITE(LaEigSvdTyped, ElementTypes);

// Copies the lower triangle onto the upper one, so mirrored elements are equal bit for bit. Exact
// equality matters: a difference of 1e-11 is enough to send eig down its power path, where V is
// laid out differently.
template <typename T> std::vector<T> randomSymmetric(std::mt19937& rng, int n)
{
    auto a = oracle::random<T>(rng, n, n);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < i; j++)
            a[j * n + i] = a[i * n + j];
    return a;
}

TYPED_TEST(LaEigSvdTyped, SymmetricEigenvaluesAndVectorsMatchLapack)
{
    using T = TypeParam;
    std::mt19937 rng(41);
    for (int n = 1; n <= 12; n++) {
        SCOPED_TRACE(n);
        const auto a = randomSymmetric<T>(rng, n);
        std::vector<T> d(n), V(n * n);
        la::eig(a.data(), n, n, d.data(), V.data(), 500, 1e-4);
        // LAPACK lists eigenvalues in ascending order. d itself must stay unsorted, because d[k]
        // belongs to column k of V in the products below.
        auto sorted = d;
        std::sort(sorted.begin(), sorted.end());
        const auto ref = oracle::syevValues(a, n);
        // eigenvalues of a matrix with entries in [-1, 1]: absolute rounding of the norm
        for (int i = 0; i < n; i++)
            EXPECT_NEAR(sorted[i], ref[i], n * tolerance<T>());
        // A*V = V*diag(d) with V orthogonal, eigenvector k in column k
        const auto av = oracle::matmul(a.data(), V.data(), n, n, n);
        // vd scales column k of V by d[k], which is V*diag(d). vtv collects the dot products of
        // the columns of V, which are the identity if they are orthonormal.
        std::vector<T> vd(n * n), vtv(n * n, T(0));
        for (int i = 0; i < n; i++)
            for (int k = 0; k < n; k++)
                vd[i * n + k] = V[i * n + k] * d[k];
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++)
                for (int p = 0; p < n; p++)
                    vtv[i * n + j] += V[p * n + i] * V[p * n + j];
        // One flat index serves both matrices: i / n is the row and i % n the column, so equality
        // of the two marks the diagonal.
        for (int i = 0; i < n * n; i++) {
            EXPECT_NEAR(av[i], vd[i], n * tolerance<T>());
            EXPECT_NEAR(vtv[i], (i / n == i % n) ? T(1) : T(0), n * tolerance<T>());
        }
        // without eigenvectors the values are the same and the input is untouched
        auto acopy = a;
        std::vector<T> d2(n);
        // A null V asks for values only. They are compared within a tolerance and by position, so
        // the order has to match the run with vectors.
        la::eig(acopy.data(), n, n, d2.data(), static_cast<T*>(nullptr), 500, 1e-4);
        EXPECT_EQ(acopy, a);
        for (int i = 0; i < n; i++)
            EXPECT_NEAR(d2[i], d[i], n * tolerance<T>());
    }
}

TEST(LaEig, HandCheckedCases)
{
    // An already diagonal matrix must come back exactly, in its own order 3, 1, 2, with V the
    // identity. Indices 0, 4 and 8, the multiples of 4, are the diagonal of a 3x3.
    const double diag[9] = { 3, 0, 0, 0, 1, 0, 0, 0, 2 };
    double d[3], V[9];
    la::eig(diag, 3, 3, d, V, 500, 1e-4);
    EXPECT_EQ(d[0], 3.0);
    EXPECT_EQ(d[1], 1.0);
    EXPECT_EQ(d[2], 2.0);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(V[i], (i % 4 == 0) ? 1.0 : 0.0);

    const double two[4] = { 2, 1, 1, 2 };
    double d2[2], V2[4];
    la::eig(two, 2, 2, d2, V2, 500, 1e-4);
    // The eigenvalues of [[2, 1], [1, 2]] are 1 and 3. Taking min and max keeps the test
    // independent of which one comes first.
    EXPECT_NEAR(std::min(d2[0], d2[1]), 1.0, 1e-15);
    EXPECT_NEAR(std::max(d2[0], d2[1]), 3.0, 1e-15);
    for (int k = 0; k < 2; k++) {
        // Column k is V2[k] and V2[2 + k]. It must have unit length and satisfy the first row of
        // A*v = d*v, which reads 2*v0 + v1 = d*v0.
        EXPECT_NEAR(V2[k] * V2[k] + V2[2 + k] * V2[2 + k], 1.0, 1e-15);
        EXPECT_NEAR(2 * V2[k] + V2[2 + k], d2[k] * V2[k], 1e-15);
    }

    // With order zero nothing may be written, so one buffer can stand in for both outputs.
    double untouched[1] = { 42 };
    la::eig(diag, 0, 0, untouched, untouched, 500, 1e-4);
    EXPECT_EQ(untouched[0], 42);
}

TEST(LaEig, NearlySymmetricMatrixTakesThePowerPathWithEigenvectorsInRows)
{
    // eigenvalues 4, 2, 1 with well separated magnitudes; A(0,1) and A(1,0) differ by 1e-11
    const double q = 1 / std::sqrt(2.0);
    // The columns are the eigenvectors: (q, -q, 0) for 4, (q, q, 0) for 2 and the third axis for
    // 1. Q*diag(lam)*Q' is then [[3, -1, 0], [-1, 3, 0], [0, 0, 1]] up to rounding.
    const double Q[9] = { q, q, 0, -q, q, 0, 0, 0, 1 }; // orthogonal
    const double lam[3] = { 4, 2, 1 };
    std::vector<double> a(9, 0.0);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++)
                a[i * 3 + j] += Q[i * 3 + k] * lam[k] * Q[j * 3 + k];
    // Only one of the two mirrored elements changes, which breaks exact symmetry while moving the
    // eigenvalues far less than the 1e-8 allowed below.
    a[1] += 1e-11;
    double d[3], V[9];
    la::eig(a.data(), 3, 3, d, V, 2000, 1e-10);
    // without an eigenvector output the power path still runs
    double dn[3];
    la::eig(a.data(), 3, 3, dn, static_cast<double*>(nullptr), 2000, 1e-10);
    EXPECT_NEAR(dn[0], 4, 1e-8);
    // the power path finds them by decreasing magnitude
    EXPECT_NEAR(d[0], 4, 1e-8);
    // No sorting here, since the order itself is under test.
    EXPECT_NEAR(d[1], 2, 1e-8);
    EXPECT_NEAR(d[2], 1, 1e-8);
    for (int r = 0; r < 3; r++) {
        SCOPED_TRACE(r);
        for (int i = 0; i < 3; i++) {
            double av = 0;
            // Vector r is read along row r of V, whereas the symmetric path above stores it in a
            // column.
            for (int j = 0; j < 3; j++)
                av += a[i * 3 + j] * V[r * 3 + j];
            EXPECT_NEAR(av, d[r] * V[r * 3 + i], 1e-7);
        }
    }
}

TEST(LaEig, IsPosDefAndPythag)
{
    // n is kept apart from the size of a, so that orders 0 and -1 can be passed.
    struct Case {
        const char* name;
        std::vector<double> a;
        int n;
        bool expected;
    };
    std::vector<double> id7(49, 0.0), neg7(49, 0.0);
    // i * 8 equals i * 7 + i, the diagonal of an order-7 matrix. neg7 differs from the identity
    // only in its last element, so a test that stops early would accept it.
    for (int i = 0; i < 7; i++)
        id7[i * 8] = 1, neg7[i * 8] = i == 6 ? -1e-3 : 1;
    // In the slightly indefinite case the second pivot is (1 - 1e-3) - 1, about -1e-3, so a small
    // negative pivot must still count. The empty matrix is accepted and a negative order is not.
    const std::vector<Case> cases = {
        { "indefinite", { 1, 2, 2, 1 }, 2, false },
        { "positive definite", { 4, 2, 2, 3 }, 2, true },
        { "slightly indefinite", { 1, 1, 1, 1 - 1e-3 }, 2, false },
        { "identity of order 7", id7, 7, true },
        { "one negative of order 7", neg7, 7, false },
        { "empty", {}, 0, true },
        { "negative order", { 1 }, -1, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(la::isposdef(c.a.data(), c.n), c.expected);
    }
    EXPECT_EQ(la::pythag(3.0, 4.0), 5.0);
    EXPECT_EQ(la::pythag(0.0, 0.0), 0.0);
    EXPECT_EQ(la::pythag(4.0f, -3.0f), 5.0f);
    // Squaring 1e200 directly would overflow a double, and squaring 1e-200 would underflow to
    // zero. Both results are only reachable if the arguments are scaled first.
    const double big = la::pythag(1e200, 1e200);
    EXPECT_TRUE(std::isfinite(big));
    EXPECT_NEAR(big, std::sqrt(2.0) * 1e200, 1e185);
    EXPECT_NEAR(la::pythag(1e-200, 1e-200), std::sqrt(2.0) * 1e-200, 1e-214);
}

TEST(LaEigDeathTest, NonSquareInputEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const double a[6] = { 1, 2, 3, 4, 5, 6 };
    double d[3], V[9];
    // The 2x3 shape must end the process in an assertion. The pattern is matched against the
    // child's error output.
    EXPECT_DEATH(la::eig(a, 2, 3, d, V, 500, 1e-4),
        "Assertion failed: false && \"eig:: currently only support real-symmetric matrix\"");
}

TYPED_TEST(LaEigSvdTyped, SvdMatchesLapackAndReproducesTheMatrix)
{
    using T = TypeParam;
    std::mt19937 rng(42);
    // Square, tall and wide shapes are all present, as the wide ones have fewer rows than the n
    // values that svd returns.
    const int shapes[][2] = { { 1, 1 }, { 3, 1 }, { 1, 3 }, { 4, 4 }, { 6, 3 }, { 3, 6 }, { 12, 12 },
        { 12, 5 }, { 5, 12 }, { 17, 17 }, { 9, 20 } };
    for (const auto& s : shapes) {
        const int m = s[0], n = s[1];
        SCOPED_TRACE(::testing::Message() << m << "x" << n);
        const auto a = oracle::random<T>(rng, m, n);
        // U has the shape of A and V is square of order n, for wide matrices too.
        std::vector<T> U(m * n), w(n), V(n * n);
        ASSERT_EQ(la::svd(a.data(), m, n, U.data(), w.data(), V.data()), 0);
        // Reverse iterators sort in descending order, as LAPACK does. w keeps its own order to
        // match the columns of U and V.
        auto sorted = w;
        std::sort(sorted.rbegin(), sorted.rend());
        const auto ref = oracle::gesvdValues(a, m, n);
        const T tol = T(std::max(m, n) * tolerance<T>());
        for (int i = 0; i < int(ref.size()); i++)
            EXPECT_NEAR(sorted[i], ref[i], tol);
        // more columns than rows: the remaining values are zero
        for (int i = int(ref.size()); i < n; i++)
            EXPECT_NEAR(sorted[i], T(0), tol);
        for (T x : w)
            EXPECT_GE(x, T(0));
        // U*diag(w)*V' = A and V'V = I
        for (int i = 0; i < m; i++)
            for (int j = 0; j < n; j++) {
                // V is stored untransposed, so element (k, j) of V' is V[j * n + k].
                T r = 0;
                for (int k = 0; k < n; k++)
                    r += U[i * n + k] * w[k] * V[j * n + k];
                EXPECT_NEAR(r, a[i * n + j], tol);
            }
        // Only V is tested for orthogonality. With more columns than rows, the columns of U cannot
        // all be orthonormal.
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++) {
                T r = 0;
                for (int k = 0; k < n; k++)
                    r += V[k * n + i] * V[k * n + j];
                EXPECT_NEAR(r, i == j ? T(1) : T(0), tol);
            }
        // in place and values-only give the same values
        auto inplace = a;
        std::vector<T> w2(n), V2(n * n), w3(n);
        // U has as many elements as A, so the input buffer can receive it. The exact comparisons
        // require the same arithmetic with and without the shared buffer.
        ASSERT_EQ(la::svd(inplace.data(), m, n, inplace.data(), w2.data(), V2.data()), 0);
        EXPECT_EQ(w2, w);
        EXPECT_EQ(inplace, U);
        ASSERT_EQ(la::svd(a.data(), m, n, w3.data()), 0);
        EXPECT_EQ(w3, w);
    }
}

TEST(LaSvd, HandCheckedCases)
{
    const double d3[9] = { 1, 0, 0, 0, 3, 0, 0, 0, 2 };
    double U[9], w[3], V[9];
    ASSERT_EQ(la::svd(d3, 3, 3, U, w, V), 0);
    // The values 1, 3, 2 stay in the order of the diagonal and are not sorted.
    EXPECT_EQ(w[0], 1.0);
    EXPECT_EQ(w[1], 3.0);
    EXPECT_EQ(w[2], 2.0);

    const double minusI[4] = { -1, 0, 0, -1 };
    double U2[4], w2[2], V2[4];
    // Singular values are never negative, so the sign of -I has to move into U or V. Which one
    // takes it is left open by checking only the product.
    ASSERT_EQ(la::svd(minusI, 2, 2, U2, w2, V2), 0);
    EXPECT_EQ(w2[0], 1.0);
    EXPECT_EQ(w2[1], 1.0);
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++)
            EXPECT_NEAR(U2[i * 2] * w2[0] * V2[j * 2] + U2[i * 2 + 1] * w2[1] * V2[j * 2 + 1],
                minusI[i * 2 + j], 1e-15);
}

TEST(LaSvd, NonFiniteInputReportsNonConvergence)
{
    const double a[4] = { NAN, 1, 1, 1 };
    double U[4], w[2], V[4];
    EXPECT_EQ(la::svd(a, 2, 2, U, w, V), 34);
    // Only the first element is NaN and the others are zero. One bad element must be enough to
    // give the same code as in the 2x2 case.
    const double b[20 * 20] = { NAN };
    std::vector<double> Ub(400), wb(20), Vb(400);
    EXPECT_EQ(la::svd(b, 20, 20, Ub.data(), wb.data(), Vb.data()), 34); // heap work vector path
}

} // namespace
