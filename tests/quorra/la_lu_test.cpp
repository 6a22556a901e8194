// LU family, Gauss-Jordan elimination and determinants against LAPACK
// (dgetrf, dgetri and their float forms) and small hand-checked cases.
#include "la_oracle.h"
#include "quorra/la/lu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace {

using oracle::relDiff;
using oracle::tolerance;

template <typename T> class LaLuTyped : public ::testing::Test {
};
using ElementTypes = ::testing::Types<double, float>;
TYPED_TEST_SUITE(LaLuTyped, ElementTypes);

template <typename T> T lupTol()
{
    return sizeof(T) == sizeof(double) ? T(1.1102e-15) : T(5.9605e-07);
}

// LAPACK LU of the row-major A (transposed into column-major first): the
// permutation in the form of our P, the factor rows in pivot order and the
// determinant.
template <typename T> struct LapackLu {
    std::vector<int> perm;
    std::vector<T> factors; // row-major, row i = factor row of pivot position i
    double det = 1;
};

template <typename T> LapackLu<T> lapackLu(const std::vector<T>& a, int n)
{
    auto c = oracle::transpose(a, n, n);
    std::vector<int> ipiv(n);
    int info = 0;
    oracle::getrf(n, c.data(), ipiv.data(), &info);
    EXPECT_EQ(info, 0);
    LapackLu<T> r;
    r.perm.resize(n);
    std::iota(r.perm.begin(), r.perm.end(), 0);
    for (int i = 0; i < n; i++)
        std::swap(r.perm[i], r.perm[ipiv[i] - 1]);
    r.factors = oracle::transpose(c, n, n);
    for (int i = 0; i < n; i++) {
        r.det *= double(r.factors[i * n + i]);
        if (ipiv[i] - 1 != i) r.det = -r.det;
    }
    return r;
}

TYPED_TEST(LaLuTyped, LupPermutationAndFactorsMatchLapack)
{
    using T = TypeParam;
    std::mt19937 rng(21);
    for (int n = 1; n <= 12; n++) {
        SCOPED_TRACE(n);
        const auto a = oracle::random<T>(rng, n, n);
        const auto ref = lapackLu(a, n);
        auto acopy = a;
        std::vector<T> lu(n * n);
        std::vector<int> p(n);
        const int exchanges = la::lup(acopy.data(), n, p.data(), lu.data(), T(0));
        EXPECT_EQ(acopy, a);
        EXPECT_EQ(p, ref.perm);
        std::vector<T> ordered(n * n);
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++)
                ordered[i * n + j] = lu[p[i] * n + j];
        EXPECT_LT(relDiff(ordered.data(), ref.factors.data(), n * n), 10 * tolerance<T>());
        // sign of the determinant from the exchange count agrees with LAPACK
        double d = (exchanges % 2) ? -1 : 1;
        for (int i = 0; i < n; i++)
            d *= double(lu[p[i] * n + i]);
        EXPECT_NEAR(d, ref.det, 10 * tolerance<T>() * std::fabs(ref.det));

        // in place gives the same array
        auto inplace = a;
        std::vector<int> p2(n);
        EXPECT_EQ(la::lup(inplace.data(), n, p2.data(), static_cast<T*>(nullptr), T(0)), exchanges);
        EXPECT_EQ(inplace, lu);

        // the row-reordering form returns the factor rows in pivot order
        auto reordered = a;
        EXPECT_EQ(la::lup(reordered.data(), n, static_cast<T*>(nullptr), T(0)), exchanges);
        EXPECT_EQ(reordered, ordered);
    }
}

TYPED_TEST(LaLuTyped, InversesDeterminantsAndSolvesMatchLapack)
{
    using T = TypeParam;
    std::mt19937 rng(22);
    for (int n = 1; n <= 12; n++) {
        SCOPED_TRACE(n);
        auto a = oracle::randomGeneral<T>(rng, n);
        const auto a0 = a;
        const auto iref = oracle::lapackInverse(a, n);
        const double dref = lapackLu(a, n).det;

        std::vector<T> x(n * n);
        la::invlup(a.data(), n, x.data()); // static scratch up to order 6, heap above
        EXPECT_EQ(a, a0);
        EXPECT_LT(relDiff(x.data(), iref.data(), n * n), tolerance<T>());

        std::vector<T> id(n * n, T(0)), g(n * n);
        for (int i = 0; i < n; i++)
            id[i * n + i] = 1;
        la::gaussjm(a.data(), id.data(), n, 0, g.data());
        EXPECT_LT(relDiff(g.data(), iref.data(), n * n), tolerance<T>());

        const double dtol = 10 * tolerance<T>() * std::fabs(dref);
        EXPECT_NEAR(la::detlup(a.data(), n), dref, dtol);
        EXPECT_NEAR(la::det(a.data(), n, 'l'), dref, dtol);
        // the scale of the fraction-free elimination grows like the pivots to
        // the power 2^i: beyond these orders it overflows on these matrices
        if (n <= (sizeof(T) == sizeof(double) ? 7 : 4)) {
            EXPECT_NEAR(la::det(a.data(), n, 'N'), dref, dtol);
        }
        if (n <= 7) {
            EXPECT_NEAR(la::det(a.data(), n, 'a'), dref, dtol);
        }

        // LUP solve of three right-hand sides
        const int k = 3;
        const auto b = oracle::random<T>(rng, n, k);
        std::vector<T> lu(n * n), xs(n * k);
        std::vector<int> p(n);
        ASSERT_GE(la::lup(a.data(), n, p.data(), lu.data(), lupTol<T>()), 0);
        la::backsub(lu.data(), p.data(), b.data(), n, xs.data(), k);
        const auto xref = oracle::matmul(iref.data(), b.data(), n, n, k);
        EXPECT_LT(relDiff(xs.data(), xref.data(), n * k), tolerance<T>());

        // Gauss-Jordan with a rectangular right-hand side replacing B
        auto bb = b;
        la::gaussjm(a.data(), bb.data(), n, k, static_cast<T*>(nullptr));
        EXPECT_LT(relDiff(bb.data(), xref.data(), n * k), tolerance<T>());
    }
}

TYPED_TEST(LaLuTyped, LuWithoutPivotingMatchesLapackOnDiagonallyDominantMatrices)
{
    // column-wise dominant diagonal: LAPACK's partial pivoting exchanges nothing
    using T = TypeParam;
    std::mt19937 rng(23);
    for (int n = 1; n <= 12; n++) {
        SCOPED_TRACE(n);
        auto a = oracle::randomGeneral<T>(rng, n);
        const auto ref = lapackLu(a, n);
        std::vector<int> id(n);
        std::iota(id.begin(), id.end(), 0);
        ASSERT_EQ(ref.perm, id);
        std::vector<T> lu(n * n);
        la::lu(a.data(), n, lu.data());
        EXPECT_LT(relDiff(lu.data(), ref.factors.data(), n * n), tolerance<T>());
        la::lu(a.data(), n, static_cast<T*>(nullptr));
        EXPECT_EQ(a, lu);
    }
}

TEST(LaLu, LupHandCheckedCases)
{
    {
        double a[4] = { 0, 1, 1, 0 }, lu[4];
        int p[2];
        EXPECT_EQ(la::lup(a, 2, p, lu, 1e-15), 1);
        EXPECT_EQ(p[0], 1);
        EXPECT_EQ(p[1], 0);
        EXPECT_DOUBLE_EQ(la::detlup(a, 2), -1.0);
    }
    {
        double a[4] = { 1, 2, 2, 4 }, lu[4];
        int p[2];
        EXPECT_EQ(la::lup(a, 2, p, lu, 1e-15), -1);
        EXPECT_EQ(la::detlup(a, 2), 0.0);
        EXPECT_EQ(la::lup(a, 2, p, lu, 0.0), 1); // tolerance 0 never stops
    }
    {
        // a tolerance equal to the largest candidate is accepted
        double a[4] = { 3, 1, -2, 5 }, lu[4];
        int p[2];
        EXPECT_EQ(la::lup(a, 2, p, lu, 3.0), 0);
        EXPECT_EQ(la::lup(a, 2, p, lu, 3.0000001), -1);
    }
    {
        // ties keep the earlier row
        double a[9] = { 2, 1, 0, -2, 3, 1, 2, 0, 5 }, lu[9];
        int p[3];
        la::lup(a, 3, p, lu, 0.0);
        EXPECT_EQ(p[0], 0);
    }
    {
        double a[9] = { 0, 0, 1, 1, 0, 0, 0, 1, 0 };
        EXPECT_EQ(la::lup(a, 3, static_cast<double*>(nullptr), 1e-15), 2);
        const double id[9] = { 1, 0, 0, 0, 1, 0, 0, 0, 1 };
        for (int i = 0; i < 9; i++)
            EXPECT_EQ(a[i], id[i]) << i;
    }
    {
        int p[1] = { 9 };
        double a[1] = { 5 };
        EXPECT_EQ(la::lup(a, 0, p, static_cast<double*>(nullptr), 0.0), 0);
        EXPECT_EQ(p[0], 9);
    }
}

TEST(LaLu, RowReorderingHandlesEveryPermutationOfOrderFiveAndHeapOrders)
{
    // a permutation matrix with P' rows: its pivot order is that permutation and
    // the reordered factor is the identity
    for (int n : { 5, 8 }) {
        std::vector<int> perm(n);
        std::iota(perm.begin(), perm.end(), 0);
        int count = 0;
        do {
            std::vector<double> a(n * n, 0.0);
            for (int i = 0; i < n; i++)
                a[perm[i] * n + i] = 1;
            la::lup(a.data(), n, static_cast<double*>(nullptr), 0.0);
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++)
                    ASSERT_EQ(a[i * n + j], i == j ? 1.0 : 0.0);
            count++;
        } while (std::next_permutation(perm.begin(), perm.end()) && count < 200);
    }
}

TEST(LaLu, DeterminantHandCheckedCases)
{
    const double upper[9] = { 2, 5, 7, 0, 3, 11, 0, 0, -4 };
    const double lowerish[9] = { 2, 1e-13, 0, 5, 3, 0, 7, 11, -4 };
    const double general[4] = { 1, 2, 3, 4 };
    for (char opt : { 'n', 'l', 'a', 'N', 'L', 'x' }) {
        SCOPED_TRACE(opt);
        EXPECT_DOUBLE_EQ(la::det(upper, 3, opt), -24.0);
        EXPECT_DOUBLE_EQ(la::det(lowerish, 3, opt), -24.0);
        EXPECT_DOUBLE_EQ(la::det(general, 2, opt), -2.0);
        const double five[1] = { 5 };
        EXPECT_EQ(la::det(five, 1, opt), 5.0);
    }
    double p3[9] = { 0, 1, 0, 0, 0, 1, 1, 0, 0 };
    EXPECT_EQ(la::detn(p3, 3), 1.0);
    double p2[4] = { 0, 1, 1, 0 };
    EXPECT_EQ(la::detn(p2, 2), -1.0);
    double zc[9] = { 0, 1, 2, 0, 3, 4, 0, 5, 6 }; // zero first column: skipped, det 0
    EXPECT_EQ(la::detn(zc, 3), 0.0);
    double big[9] = { 1e200, 1, 1, 1, 1, 0, 1, 0, 1 }; // the scale 1e200^2 overflows
    EXPECT_EQ(la::detn(big, 3), 0.0);

    std::mt19937 rng(24);
    auto a4 = oracle::randomGeneral<double>(rng, 4);
    EXPECT_NEAR(la::det4(a4.data()), lapackLu(a4, 4).det, 1e-12 * std::fabs(lapackLu(a4, 4).det));
    auto af = oracle::randomGeneral<float>(rng, 4);
    EXPECT_NEAR(la::det4(af.data()), lapackLu(af, 4).det, 1e-5 * std::fabs(lapackLu(af, 4).det));
}

TEST(LaLu, CofactorDetaAdjointAndTrace)
{
    // a 4x4 block inside an array of 6 columns: the minor keeps the stride
    std::vector<double> a(6 * 6, -1);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            a[i * 6 + j] = 10 * i + j;
    std::vector<double> m(36, 0);
    la::cofactor(a.data(), 6, 1, 2, 4, m.data());
    const double expect[3][3] = { { 0, 1, 3 }, { 20, 21, 23 }, { 30, 31, 33 } };
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            EXPECT_EQ(m[i * 6 + j], expect[i][j]);
    EXPECT_EQ(m[3], 0.0);

    const double m3[9] = { 2, -1, 0, 1, 3, 4, 0, 5, 6 };
    EXPECT_DOUBLE_EQ(la::deta(m3, 3, 0), la::deta(m3, 3, 3));
    EXPECT_DOUBLE_EQ(la::deta(m3, 3), 2 * (18 - 20) + 1 * (6 - 0));
    EXPECT_DOUBLE_EQ(la::deta(m3, 3, 2), 7.0); // leading 2x2 block

    double one[1] = { 7 }, adj1[1];
    la::adjoint(one, 1, adj1);
    EXPECT_EQ(adj1[0], 1.0);
    double two[4] = { 1, 2, 3, 4 }, adj2[4];
    la::adjoint(two, 2, adj2);
    EXPECT_EQ(adj2[0], 4.0);
    EXPECT_EQ(adj2[1], -2.0);
    EXPECT_EQ(adj2[2], -3.0);
    EXPECT_EQ(adj2[3], 1.0);

    EXPECT_DOUBLE_EQ(la::trace(m3, 3), 11.0);
    EXPECT_EQ(la::trace(m3, 0), 0.0);
}

TEST(LaLu, GaussJordanReportsTinyPivotsAndCarriesOn)
{
    double a[4] = { 0, 1, 0, 2 }, b[4] = { 1, 0, 0, 1 }, x[4];
    testing::internal::CaptureStdout();
    la::gaussjm(a, b, 2, 0, x);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.substr(0, 40), "Matrix is singular to working precision\n");
    bool nonFinite = false;
    for (double v : x)
        nonFinite |= !std::isfinite(v);
    EXPECT_TRUE(nonFinite);

    double an[4] = { NAN, 1, 1, 2 }, bn[4] = { 1, 0, 0, 1 };
    testing::internal::CaptureStdout();
    la::gaussjm(an, bn, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(LaLu, DeterminantOfScaledMatrices)
{
    // A full matrix of tiny or huge scale is not triangular: the determinant is
    // LAPACK's (an absolute threshold gave the product of the diagonal, 4e-36
    // instead of 3e-36, for [[2, 1], [1, 2]] * 1e-18). The LUP determinant keeps
    // its absolute pivot tolerance, so 'l' is compared where the pivots pass it.
    std::mt19937 rng(25);
    for (double scale : { 1e-9, 1e-6, 1e6, 1e9 }) {
        for (int n = 2; n <= 4; n++) {
            auto a = oracle::randomGeneral<double>(rng, n);
            for (double& v : a)
                v *= scale;
            const double ref = lapackLu(a, n).det;
            for (char opt : { 'n', 'l', 'a' }) {
                SCOPED_TRACE(::testing::Message() << "scale " << scale << " n " << n << " opt " << opt);
                EXPECT_NEAR(la::det(a.data(), n, opt), ref, 1e-12 * std::fabs(ref));
            }
        }
    }
    const double small[4] = { 2e-18, 1e-18, 1e-18, 2e-18 };
    for (char opt : { 'n', 'a' })
        EXPECT_NEAR(la::det(small, 2, opt), 3e-36, 1e-50) << opt;
}

TYPED_TEST(LaLuTyped, DeterminantOfNonFiniteMatricesIsNaN)
{
    using T = TypeParam;
    const T nanm[4] = { 1, T(NAN), 3, 4 };
    const T infm[9] = { 1, 0, 0, 0, 1, 0, 0, 0, T(INFINITY) };
    const T inf1[1] = { T(-INFINITY) };
    for (char opt : { 'n', 'l', 'a', 'x' }) {
        SCOPED_TRACE(opt);
        EXPECT_TRUE(std::isnan(la::det(nanm, 2, opt)));
        EXPECT_TRUE(std::isnan(la::det(infm, 3, opt)));
        EXPECT_TRUE(std::isnan(la::det(inf1, 1, opt)));
    }
}

} // namespace
