// Inverse dispatcher and closed-form 4x4 inverse against LAPACK (dgetrf/dgetri,
// dpotrf/dpotri and their float forms) and small hand-checked cases.
#include "la_oracle.h"
#include "quorra/la/chol.h"
#include "quorra/la/inv.h"
#include "quorra/la/lu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using oracle::relDiff;
using oracle::tolerance;

// Drives la::inv through its option letters and la::inv4 on its own, comparing with LAPACK, with
// hand-worked inverses and with the routine that the automatic option 'd' should choose. A null
// output pointer means that the input is overwritten, and many tests run both forms. Failures
// differ in what they leave: a rejected 'c' or 'a' keeps the output as it was, while a singular
// matrix under 'd' and non-finite input under any of the tested letters fill it with NaN. Messages
// go to stderr, so those tests capture it around each call.
template <typename T> class LaInvTyped : public ::testing::Test {
};
using ElementTypes = ::testing::Types<double, float>;
TYPED_TEST_SUITE(LaInvTyped, ElementTypes);

TYPED_TEST(LaInvTyped, EveryOptionMatchesLapackForOrdersOneToTwelve)
{
    using T = TypeParam;
    std::mt19937 rng(31);
    for (int n = 1; n <= 12; n++) {
        const auto general = oracle::randomGeneral<T>(rng, n);
        const auto spd = oracle::randomSpd<T>(rng, n);
        // Clearing the elements above the diagonal gives an exactly lower triangular matrix, and
        // its transpose below serves as the upper one.
        auto lower = oracle::randomGeneral<T>(rng, n);
        for (int i = 0; i < n; i++)
            for (int j = i + 1; j < n; j++)
                lower[i * n + j] = 0;
        const auto upper = oracle::transpose(lower, n, n);
        // a is a reference, so the cases share the four matrices and must not outlive this pass of
        // the loop.
        struct Case {
            const char* name;
            const std::vector<T>& a;
            std::string opts;
        };
        // The letters depend on the matrix: 'c' and 'C' need a positive definite one and appear
        // only for spd, while 'a' is left out above order 7.
        const std::vector<Case> cases = {
            { "general", general, n <= 7 ? "djlJLa" : "djlJL" },
            { "spd", spd, n <= 7 ? "djlcCa" : "djlcC" },
            { "lower", lower, "djl" },
            { "upper", upper, "djl" },
        };
        for (const auto& c : cases) {
            const auto ref = oracle::lapackInverse(c.a, n);
            for (char opt : c.opts) {
                SCOPED_TRACE(::testing::Message() << "n=" << n << " " << c.name << " opt=" << opt);
                auto a = c.a;
                // -5 everywhere reveals an option that returns true without writing its result.
                std::vector<T> x(n * n, T(-5));
                EXPECT_TRUE(la::inv(a.data(), n, x.data(), opt));
                EXPECT_EQ(a, c.a);
                EXPECT_LT(relDiff(x.data(), ref.data(), n * n), tolerance<T>());
                // in place: static scratch up to order 6, heap above
                EXPECT_TRUE(la::inv(a.data(), n, static_cast<T*>(nullptr), opt));
                // The in-place result must equal the separate one bit for bit, not just within
                // tolerance.
                EXPECT_EQ(a, x);
            }
        }
        // A second reference for the same matrix, this time from LAPACK's Cholesky-based inverse
        // and not its general one.
        const auto sref = oracle::lapackInverseSpd(spd, n);
        std::vector<T> x(n * n);
        auto a = spd;
        EXPECT_TRUE(la::inv(a.data(), n, x.data(), 'd'));
        EXPECT_LT(relDiff(x.data(), sref.data(), n * n), tolerance<T>());
    }
}

TEST(LaInv, AutomaticPathChoice)
{
    // the result of each path is compared bit for bit with the routine it must use
    std::mt19937 rng(32);
    const int n = 5;
    auto spd = oracle::randomSpd<double>(rng, n);
    std::vector<double> viaChol(n * n), viaLup(n * n), x(n * n);
    ASSERT_TRUE(la::invchol(spd.data(), n, viaChol.data()));
    la::invlup(spd.data(), n, viaLup.data());
    // If both routines gave identical bits, the comparisons below could not tell which one inv had
    // used, so the test stops here in that case.
    ASSERT_NE(viaChol, viaLup);
    ASSERT_TRUE(la::inv(spd.data(), n, x.data(), 'd'));
    EXPECT_EQ(x, viaChol);

    // rounding noise in the mirror elements still counts as symmetric
    auto noisy = spd;
    // nextafter moves element (3,1) up by the smallest possible step, while (1,3) stays as it was.
    // The element lies in the lower triangle, which Cholesky reads, so the expected inverse is
    // computed again from the noisy matrix.
    noisy[3 * n + 1] = std::nextafter(noisy[3 * n + 1], 10.0);
    ASSERT_TRUE(la::invchol(noisy.data(), n, viaChol.data()));
    ASSERT_TRUE(la::inv(noisy.data(), n, x.data(), 'd'));
    EXPECT_EQ(x, viaChol);

    // a non-symmetric matrix with a positive diagonal goes to LUP
    auto skew = spd;
    // Element (0,4) lies above the diagonal. Cholesky would not read it and would return the
    // inverse of the unskewed matrix, so choosing that path here would give a wrong answer without
    // a failure.
    skew[0 * n + 4] += 0.5;
    la::invlup(skew.data(), n, viaLup.data());
    ASSERT_TRUE(la::inv(skew.data(), n, x.data(), 'd'));
    EXPECT_EQ(x, viaLup);
    const auto ref = oracle::lapackInverse(skew, n);
    EXPECT_LT(relDiff(x.data(), ref.data(), n * n), 1e-12);
}

TEST(LaInv, HandCheckedCases)
{
    struct Case {
        const char* name;
        std::vector<double> a;
        char opt;
        bool ok;
        std::vector<double> x;
    };
    // Each 2x2 answer is the adjugate over the determinant: [[4, 2], [2, 3]] has determinant 8,
    // giving 3/8, -2/8, -2/8 and 4/8. In the nearly triangular case the exact element (0,1) would
    // be about -1.25e-14, outside the 1e-15 allowed, so the test passes only if the 1e-13 is taken
    // as zero.
    const std::vector<Case> cases = {
        { "scalar", { 2 }, 'd', true, { 0.5 } },
        { "cholesky path", { 4, 2, 2, 3 }, 'd', true, { 0.375, -0.25, -0.25, 0.5 } },
        { "lower triangular", { 2, 0, 1, 4 }, 'd', true, { 0.5, 0, -0.125, 0.25 } },
        { "nearly lower triangular", { 2, 1e-13, 1, 4 }, 'd', true, { 0.5, 0, -0.125, 0.25 } },
        { "non-symmetric with positive diagonal", { 4, 1, 2, 3 }, 'd', true, { 0.3, -0.1, -0.2, 0.4 } },
        { "diagonal of both signs", { 1, 2, 3, -4 }, 'd', true, { 0.4, 0.2, 0.3, -0.1 } },
        { "negative diagonal", { -4, 2, 2, -3 }, 'd', true, { -0.375, -0.25, -0.25, -0.5 } },
        { "adjugate", { 1, 2, 3, 4 }, 'a', true, { -2, 1, 1.5, -0.5 } },
        { "adjugate upper case", { 1, 2, 3, 4 }, 'A', true, { -2, 1, 1.5, -0.5 } },
        { "adjugate scalar", { 5 }, 'a', true, { 0.2 } },
        { "gauss-jordan", { 1, 2, 3, 4 }, 'j', true, { -2, 1, 1.5, -0.5 } },
        { "lup", { 1, 2, 3, 4 }, 'l', true, { -2, 1, 1.5, -0.5 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A single element means order 1; the other cases hold four elements and have order 2.
        const int n = c.a.size() == 1 ? 1 : 2;
        auto a = c.a;
        std::vector<double> x(n * n, 99);
        EXPECT_EQ(la::inv(a.data(), n, x.data(), c.opt), c.ok);
        for (int i = 0; i < n * n; i++)
            EXPECT_NEAR(x[i], c.x[i], 1e-15) << i;
        // and in place
        EXPECT_EQ(la::inv(a.data(), n, static_cast<double*>(nullptr), c.opt), c.ok);
        for (int i = 0; i < n * n; i++)
            EXPECT_NEAR(a[i], c.x[i], 1e-15) << i;
    }
}

TEST(LaInv, FailuresPrintTheirLineAndLeaveTheOutput)
{
    struct Case {
        const char* name;
        std::vector<double> a;
        char opt;
        const char* line;
    };
    // The cases keep only c_str() pointers to these two strings, so the strings must live at least
    // as long as the table.
    const std::string notPd = "Matrix is not a positive semi-definitive; use option 'd' or 'l'\n";
    const std::string singular = "Matrix is singular to working precision\n";
    // The third matrix has second pivot 1 - 1 = 0. chol accepts zero pivots, but inv with 'c' must
    // refuse one, as the inverse would divide by it. In the last case the determinant is 1e-18,
    // not zero, and still counts as singular.
    const std::vector<Case> cases = {
        { "cholesky, negative diagonal", { -4, 2, 2, -3 }, 'c', notPd.c_str() },
        { "cholesky, negative pivot", { 1, 2, 2, 1 }, 'C', notPd.c_str() },
        { "cholesky, zero pivot", { 1, 1, 1, 1 }, 'c', notPd.c_str() },
        { "adjugate, singular", { 1, 2, 2, 4 }, 'a', singular.c_str() },
        { "adjugate, tiny determinant", { 1e-9, 0, 0, 1e-9 }, 'a', singular.c_str() },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = c.a;
        std::vector<double> x(4, 99);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(la::inv(a.data(), 2, x.data(), c.opt));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        // An explicit 'c' or 'a' that fails leaves x alone, and the in-place form below leaves the
        // matrix itself alone.
        EXPECT_EQ(x, std::vector<double>(4, 99));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(la::inv(a.data(), 2, static_cast<double*>(nullptr), c.opt));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(a, c.a);
    }
}

TEST(LaInv, AutomaticOptionReportsSingularMatrices)
{
    // a zero Cholesky pivot is not taken as success: LUP then finds the matrix
    // singular, reports it and hands back NaN instead of infinities
    std::mt19937 rng(33);
    auto b = oracle::random<double>(rng, 7, 3);
    // B*B' with B of size 7x3 is symmetric with rank 3, and its diagonal holds sums of squares. It
    // therefore looks like a Cholesky candidate although it has no inverse.
    std::vector<double> psd7(49, 0.0); // rank 3, symmetric, positive diagonal
    for (int i = 0; i < 7; i++)
        for (int j = 0; j < 7; j++)
            for (int p = 0; p < 3; p++)
                psd7[i * 7 + j] += b[i * 3 + p] * b[j * 3 + p];
    // triangular with a zero on the diagonal: substitution gave infinities
    std::vector<double> upper8(64, 0.0);
    // The elements are 1 + i + j on and above the diagonal, except for the zero at (6,6). One zero
    // on the diagonal makes a triangular matrix singular, wherever it stands.
    for (int i = 0; i < 8; i++)
        for (int j = i; j < 8; j++)
            upper8[i * 8 + j] = (i == 6 && j == 6) ? 0.0 : 1.0 + i + j;
    struct Case {
        const char* name;
        std::vector<double> a;
        int n;
    };
    // The cases reach singularity by different routes: equal or proportional rows, a repeated row
    // under a zero diagonal, rank loss in a larger matrix, and triangular matrices with a zero in
    // the first, middle or last pivot.
    const std::vector<Case> cases = {
        { "ones", { 1, 1, 1, 1 }, 2 },
        { "rank one, mixed diagonal", { 1, 2, 2, 4 }, 2 },
        { "zero diagonal", { 0, 1, 0, 1, 0, 1, 0, 1, 0 }, 3 },
        { "positive semi-definite of order 7", psd7, 7 },
        { "scalar zero", { 0 }, 1 },
        { "lower, zero last pivot", { 1, 0, 2, 0 }, 2 },
        { "upper, zero first pivot", { 0, 1, 0, 3 }, 2 },
        { "lower of order 3, zero middle pivot", { 2, 0, 0, 1, 0, 0, 4, 5, 6 }, 3 },
        { "upper of order 8, zero pivot", upper8, 8 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = c.a;
        std::vector<double> x(c.n * c.n, 99);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(la::inv(a.data(), c.n, x.data(), 'd'));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Matrix is singular to working precision\n");
        // NaN compares unequal to everything, itself included, so each element goes through isnan
        // instead of a vector comparison.
        for (double v : x)
            EXPECT_TRUE(std::isnan(v));
        // With a separate output only x becomes NaN and the input survives.
        EXPECT_EQ(a, c.a);
        // in place the matrix becomes NaN too
        testing::internal::CaptureStderr();
        EXPECT_FALSE(la::inv(a.data(), c.n, static_cast<double*>(nullptr), 'd'));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Matrix is singular to working precision\n");
        for (double v : a)
            EXPECT_TRUE(std::isnan(v));
    }
}

TEST(LaInv, UnknownLettersChangeNothing)
{
    // An upper-case letter is accepted for the other methods, but 'D' is no synonym for 'd'. An
    // unknown letter returns true without writing, so the return value alone does not prove that
    // an inverse was computed.
    for (char opt : { 'D', 'x' }) {
        SCOPED_TRACE(opt);
        std::vector<double> a = { 4, 2, 2, 3 }, x(4, 7);
        EXPECT_TRUE(la::inv(a.data(), 2, x.data(), opt));
        EXPECT_EQ(x, std::vector<double>(4, 7));
        EXPECT_TRUE(la::inv(a.data(), 2, static_cast<double*>(nullptr), opt));
        // The extra parentheses keep the commas of the braced list from splitting the macro's
        // arguments.
        EXPECT_EQ(a, (std::vector<double> { 4, 2, 2, 3 }));
    }
}

TEST(LaInv, InPlaceAtStaticAndHeapOrders)
{
    std::mt19937 rng(34);
    for (int n : { 3, 8 }) {
        SCOPED_TRACE(n);
        auto a = oracle::randomGeneral<double>(rng, n);
        const auto ref = oracle::lapackInverse(a, n);
        ASSERT_TRUE(la::inv(a.data(), n, static_cast<double*>(nullptr), 'd'));
        EXPECT_LT(relDiff(a.data(), ref.data(), n * n), 1e-12);
    }
}

TYPED_TEST(LaInvTyped, ClosedForm4x4MatchesLapack)
{
    using T = TypeParam;
    std::mt19937 rng(35);
    for (int rep = 0; rep < 20; rep++) {
        SCOPED_TRACE(rep);
        // Odd repetitions use a plain random matrix and even ones a matrix from randomGeneral.
        auto a = rep % 2 ? oracle::random<T>(rng, 4, 4) : oracle::randomGeneral<T>(rng, 4);
        const auto ref = oracle::lapackInverse(a, 4);
        std::vector<T> x(16);
        ASSERT_TRUE(la::inv4(a.data(), x.data()));
        // random matrices may be moderately ill-conditioned: scale by the condition
        double na = 0, nx = 0;
        // With four columns, a row-sum norm is at most four times the largest element, so 16 * na
        // * nx is an upper bound on the condition number. The allowed error grows with it; for the
        // identity it would be 16 tolerances.
        for (int i = 0; i < 16; i++)
            na = std::fmax(na, std::fabs(a[i])), nx = std::fmax(nx, std::fabs(ref[i]));
        EXPECT_LT(relDiff(x.data(), ref.data(), 16), 16 * na * nx * tolerance<T>());
        // Input and output are the same array here, so inv4 may not overwrite an element that it
        // still needs.
        ASSERT_TRUE(la::inv4(a.data(), a.data())); // in place
        EXPECT_EQ(a, x);
    }
}

TEST(LaInv, ClosedForm4x4SpecialCases)
{
    double id[16] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 }, x[16];
    // The inverse of the identity must be exact, with no rounding allowed.
    ASSERT_TRUE(la::inv4(id, x));
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(x[i], id[i]);

    // A row of zeros makes the determinant zero. inv4 then returns false and must leave all 16
    // output elements at 42.
    double zeroRow[16] = { 1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8, 9, 1, 2, 3 }, y[16];
    for (double& v : y)
        v = 42;
    EXPECT_FALSE(la::inv4(zeroRow, y));
    for (double v : y)
        EXPECT_EQ(v, 42);
}

// ---------------------------------------------------------------------------
// Scale, non-finite input and singular triangular matrices
// ---------------------------------------------------------------------------

TYPED_TEST(LaInvTyped, ScaleOfTheMatrixDoesNotDecideThePath)
{
    // A full matrix of tiny or huge scale is not triangular: its inverse is
    // LAPACK's, as for its unit-scale copy (an absolute threshold took
    // [[2, 1], [1, 2]] * 1e-18 as lower triangular).
    using T = TypeParam;
    std::mt19937 rng(37);
    for (double scale : { 1e-18, 1e-9, 1e9, 1e18 }) {
        for (int n = 2; n <= 8; n++) {
            auto general = oracle::randomGeneral<T>(rng, n);
            auto spd = oracle::randomSpd<T>(rng, n);
            // The loop goes through pointers so that both matrices are scaled in place before they
            // are inverted.
            for (auto* a : { &general, &spd }) {
                SCOPED_TRACE(::testing::Message() << "scale " << scale << " n " << n);
                for (T& v : *a)
                    v = T(v * scale);
                // The reference is taken from the scaled matrix, so the rounding caused by scaling
                // affects both sides equally.
                const auto ref = oracle::lapackInverse(*a, n);
                auto copy = *a;
                std::vector<T> x(n * n);
                EXPECT_TRUE(la::inv(copy.data(), n, x.data(), 'd'));
                EXPECT_LT(relDiff(x.data(), ref.data(), n * n), 10 * tolerance<T>());
            }
        }
    }
    T a[4] = { T(2e-18), T(1e-18), T(1e-18), T(2e-18) }, x[4];
    ASSERT_TRUE(la::inv(a, 2, x, 'd'));
    // k is about 3.3e17 and the diagonal of the inverse 2k, about 6.7e17. The tolerance below is
    // multiplied by 2k because an absolute one would be meaningless at that size.
    const double k = 1e18 / 3; // [[2, -1], [-1, 2]] / 3 / 1e-18
    const double expect[4] = { 2 * k, -k, -k, 2 * k };
    for (int i = 0; i < 4; i++)
        EXPECT_NEAR(x[i], expect[i], 10 * tolerance<T>() * 2 * k) << i;
    // and at ordinary scale an element below the threshold is still taken as zero
    T b[4] = { 2, T(1e-13), 1, 4 };
    // For float the element is raised to 1e-6, which must still count as zero next to values of
    // ordinary size. Otherwise x[1] would be a small negative number and not exactly 0.
    if (sizeof(T) == sizeof(float)) b[1] = T(1e-6);
    ASSERT_TRUE(la::inv(b, 2, x, 'd'));
    EXPECT_EQ(x[1], T(0));
}

TEST(LaInv, NonFiniteElementsAreReported)
{
    const double nan = std::nan(""), inf = INFINITY;
    // The first matrix has its NaN above the diagonal, where chol does not look. inv must report
    // it under each letter, 'c' included.
    const std::vector<std::vector<double>> matrices
        = { { 1, nan, 3, 4 }, { nan, 0, 0, 1 }, { 4, 2, 2, inf }, { -inf, 1, 1, 2 } };
    for (const auto& m : matrices) {
        // The same message and the same NaN output are expected from all nine letters, so the
        // outcome may not depend on the method asked for.
        for (char opt : { 'd', 'j', 'J', 'l', 'L', 'c', 'C', 'a', 'A' }) {
            SCOPED_TRACE(::testing::Message() << m[0] << " " << m[1] << " " << m[3] << " opt " << opt);
            auto a = m;
            std::vector<double> x(4, 99);
            testing::internal::CaptureStderr();
            EXPECT_FALSE(la::inv(a.data(), 2, x.data(), opt));
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "Matrix has a NaN or infinite element\n");
            for (double v : x)
                EXPECT_TRUE(std::isnan(v));
            testing::internal::CaptureStderr();
            EXPECT_FALSE(la::inv(a.data(), 2, static_cast<double*>(nullptr), opt));
            // The text is dropped, but the call is needed to end the capture: GoogleTest allows
            // only one stderr capture at a time.
            testing::internal::GetCapturedStderr();
            for (double v : a)
                EXPECT_TRUE(std::isnan(v));
        }
    }
    // float, heap order
    std::vector<float> f(64, 0.0f);
    for (int i = 0; i < 8; i++)
        f[i * 8 + i] = 1.0f;
    // An order-8 identity with one NaN at (3,5), off the diagonal, so a check of the diagonal
    // alone would miss it.
    f[3 * 8 + 5] = NAN;
    std::vector<float> xf(64);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(la::inv(f.data(), 8, xf.data(), 'd'));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Matrix has a NaN or infinite element\n");
}

} // namespace
