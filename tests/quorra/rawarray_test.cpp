/*
 * Checks routines that work on bare row-major arrays: products, quadratic forms, slicing,
 * membership, row removal and printing. Random inputs from fixed seeds go both to the routine and
 * to a reference, Eigen for the numeric ones, and helpers compare the two element by element;
 * small cases worked by hand pin the edge cases. The array forms of operator new and delete are
 * replaced for the whole program, so that a test can read a counter before and after a call and
 * learn whether the call took heap memory. Failed checks are tested by matching the message a
 * dying child process prints.
 */
#include "quorra/ndarray.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Counts array allocations so that tests can tell a scratch intermediate from a heap one.
namespace {
// Only differences of this counter mean anything: code elsewhere in the program that uses new[]
// raises it too. It is never reset, so read it just before and just after the call being measured.
std::atomic<int> g_arrayAllocations { 0 };
}

// Counts new[] only. std::vector's default allocator goes through the non-array operator new, so
// the tests' own vectors leave the counter alone.
void* operator new[](std::size_t size)
{
    ++g_arrayAllocations;
    // malloc(0) may return null, which would look like exhausted memory here, so a request for
    // zero bytes asks for one.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Both array deletes must be replaced along with new[]: the memory came from malloc and has to go
// back through free. The compiler may pick either the plain or the sized form.
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

using Mat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vec = Eigen::VectorXd;

// Elements in [-1, 1], so every product term is at most 1 in magnitude. With at most
// 12 x 12 factors an accumulated sum of up to 144 terms of size up to 12 (after one
// product) differs from Eigen's summation order by a few hundred ulps of 100 at most;
// 1e-11 is far above that and far below any wrong term.
constexpr double kTol = 1e-11;

// Draws are consumed row by row, so the values depend on the seed and on the order of calls
// sharing rng; inserting a call shifts the data of the cases after it.
Mat randomMatrix(std::mt19937& rng, int m, int n)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Mat a(m, n);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j)
            a(i, j) = u(rng);
    return a;
}

// Takes Eigen expressions too, evaluated into a row-major temporary; a vector becomes a matrix of
// one column. Element (i, j) is compared with got[i * cols + j], so (1, 2) of a 2 x 3 result is
// got[5].
void expectNear(const Mat& want, const std::vector<double>& got)
{
    // A size mismatch leaves this helper before got is indexed out of range, but the calling test
    // carries on.
    ASSERT_EQ(static_cast<size_t>(want.size()), got.size());
    for (Eigen::Index i = 0; i < want.rows(); ++i)
        for (Eigen::Index j = 0; j < want.cols(); ++j)
            EXPECT_NEAR(got[i * want.cols() + j], want(i, j), kTol) << "(" << i << "," << j << ")";
}

// Escapes regex metacharacters, so that text is matched as written: "a || (b" becomes "a \|\|
// \(b".
std::string literal(const std::string& text)
{
    std::string out;
    for (char ch : text) {
        if (std::string(".[]{}()\\*+?^$|").find(ch) != std::string::npos) out += '\\';
        out += ch;
    }
    return out;
}

// The line number is left as a pattern, so edits that move checks within the header don't break
// the tests. The expression's spelling and the relative path are matched exactly, so rewording a
// check or building from a directory that changes the path does.
std::string assertion(const std::string& expr)
{
    return literal("Assertion failed: " + expr + ", file ../include/quorra/ndarray.h, line ") + "[0-9]+";
}

// Nothing else may be capturing stdout while f runs. std::getline drops the newline and adds no
// empty entry after a final one, so a last line with or without a newline gives the same result.
std::vector<std::string> printedLines(const std::function<void()>& f)
{
    testing::internal::CaptureStdout();
    f();
    std::istringstream in(testing::internal::GetCapturedStdout());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Every shape from 1 x 1 to 12 x 12 in a few steps, including tall and wide ones.
std::vector<std::pair<int, int>> shapes()
{
    // The bound behind kTol is reckoned for extents up to 12, so larger shapes here or a larger p
    // in the tests would need it worked out again.
    std::vector<std::pair<int, int>> out;
    for (int m : { 1, 2, 3, 4, 5, 7, 12 })
        for (int n : { 1, 3, 4, 6, 12 })
            out.emplace_back(m, n);
    return out;
}

TEST(RawArrayProductTest, ProductsMatchEigen)
{
    std::mt19937 rng(20261214);
    for (auto [m, n] : shapes()) {
        const int p = 1 + static_cast<int>(rng() % 12);
        SCOPED_TRACE(::testing::Message() << m << "x" << n << ", p=" << p);
        const Mat A = randomMatrix(rng, m, n);

        const Mat B = randomMatrix(rng, n, p); // A * B
        // Outputs start at 99, not zero, so a routine that adds to its output or skips an element
        // fails the comparison.
        std::vector<double> X(m * p, 99.0);
        matmulnn(A.data(), m, n, B.data(), n, p, X.data());
        expectNear(A * B, X);

        // C is handed over untransposed with its own shape, p x n; the routine does the
        // transposing, and the result is m x p.
        const Mat C = randomMatrix(rng, p, n); // A * C'
        X.assign(m * p, 99.0);
        matmulnt(A.data(), m, n, C.data(), p, n, X.data());
        expectNear(A * C.transpose(), X);

        const Mat D = randomMatrix(rng, m, p); // A' * D
        X.assign(n * p, 99.0);
        matmultn(A.data(), m, n, D.data(), m, p, X.data());
        expectNear(A.transpose() * D, X);

        // Eigen's Random draws from std::rand, not from rng.
        const Vec v = Vec::Random(n);
        std::vector<double> out(m, 99.0);
        matmulmv(A.data(), m, n, v.data(), out.data());
        expectNear(A * v, out);
    }
}

// Forms with A' on the left give n x n results and take an m x m middle factor or m weights; the
// nt and ndt forms give m x m and take the n-sized ones. Mixing up Bm and Bn, or dm and dn, goes
// unnoticed only on square shapes.
TEST(RawArrayProductTest, QuadraticFormsMatchEigen)
{
    std::mt19937 rng(7);
    for (auto [m, n] : shapes()) {
        SCOPED_TRACE(::testing::Message() << m << "x" << n);
        const Mat A = randomMatrix(rng, m, n);
        const Mat Bm = randomMatrix(rng, m, m);
        const Mat Bn = randomMatrix(rng, n, n);
        const Vec dm = Vec::Random(m);
        const Vec dn = Vec::Random(n);

        std::vector<double> X(n * n, 99.0);
        matquad(A.data(), m, n, X.data());
        expectNear(A.transpose() * A, X);
        for (int i = 0; i < n; ++i) // mirrored, so exactly symmetric
            for (int j = 0; j < i; ++j)
                EXPECT_EQ(X[i * n + j], X[j * n + i]);

        X.assign(n * n, 99.0);
        matquad(A.data(), m, n, Bm.data(), X.data());
        expectNear(A.transpose() * Bm * A, X);

        X.assign(n * n, 99.0);
        matquadd(A.data(), m, n, dm.data(), X.data());
        expectNear(A.transpose() * dm.asDiagonal() * A, X);

        X.assign(n * n, 99.0);
        matspquadd(A.data(), m, n, dm.data(), X.data());
        expectNear(A.transpose() * dm.asDiagonal() * A, X);

        std::vector<double> Y(m * m, 99.0);
        matquadnt(A.data(), m, n, Bn.data(), Y.data());
        expectNear(A * Bn * A.transpose(), Y);

        Y.assign(m * m, 99.0);
        matquadndt(A.data(), m, n, dn.data(), Y.data());
        expectNear(A * dn.asDiagonal() * A.transpose(), Y);

        // The form depends on n alone, so it runs only on the square shapes, once each for n = 1,
        // 3, 4 and 12.
        if (m == n) {
            const Vec v = Vec::Random(n);
            EXPECT_NEAR(matmulvtmv(Bn.data(), n, v.data()), v.dot(Bn * v), kTol);
        }
    }
}

TEST(RawArrayProductTest, FloatInstancesMatchEigen)
{
    // float: 24-bit significands; 12 terms of size <= 12 leave errors near 1e-5.
    std::mt19937 rng(3);
    for (int n : { 2, 4, 5, 12 }) {
        SCOPED_TRACE(n);
        const Eigen::MatrixXf M = randomMatrix(rng, n, n).cast<float>();
        const Eigen::VectorXf v = Eigen::VectorXf::Random(n);
        // M is column-major, Eigen's default; the assignment lays the same elements out by rows.
        Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> Mr = M;
        EXPECT_NEAR(matmulvtmv(Mr.data(), n, v.data()), v.dot(M * v), 1e-4f);
    }
}

TEST(RawArrayProductTest, IntermediatesAboveSixteenElementsAreAllocatedOthersUseScratch)
{
    std::mt19937 rng(11);
    struct Case {
        int m, n;
        // Expected new[] calls for one run of one routine.
        int allocations;
    };
    // 4 x 4 (16 elements) fits the scratch array; 5 x 4 (20) does not.
    const Case cases[] = { { 4, 4, 0 }, { 2, 8, 0 }, { 5, 4, 1 }, { 12, 12, 1 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.m << "x" << c.n);
        const Mat A = randomMatrix(rng, c.m, c.n);
        const Mat Bm = randomMatrix(rng, c.m, c.m);
        const Mat Bn = randomMatrix(rng, c.n, c.n);
        const Vec dm = Vec::Random(c.m);
        const Vec dn = Vec::Random(c.n);
        std::vector<double> X(c.n * c.n), Y(c.m * c.m);
        // Each want is a Mat, so Eigen evaluates it while the table is built, before the counter
        // is read. The lambdas capture by reference and run within the same iteration, while the
        // matrices still exist.
        const struct {
            const char* name;
            std::function<void()> run;
            Mat want;
            std::vector<double>* out;
        } routines[] = {
            { "matquad", [&] { matquad(A.data(), c.m, c.n, Bm.data(), X.data()); }, A.transpose() * Bm * A,
                &X },
            { "matquadd", [&] { matquadd(A.data(), c.m, c.n, dm.data(), X.data()); },
                A.transpose() * dm.asDiagonal() * A, &X },
            { "matspquadd", [&] { matspquadd(A.data(), c.m, c.n, dm.data(), X.data()); },
                A.transpose() * dm.asDiagonal() * A, &X },
            { "matquadnt", [&] { matquadnt(A.data(), c.m, c.n, Bn.data(), Y.data()); },
                A * Bn * A.transpose(), &Y },
            { "matquadndt", [&] { matquadndt(A.data(), c.m, c.n, dn.data(), Y.data()); },
                A * dn.asDiagonal() * A.transpose(), &Y },
        };
        for (const auto& r : routines) {
            SCOPED_TRACE(r.name);
            // Nothing but the routine may stand between this read and the check after it, or its
            // allocations would be counted as well.
            const int before = g_arrayAllocations;
            r.run();
            EXPECT_EQ(g_arrayAllocations - before, c.allocations);
            expectNear(r.want, *r.out);
        }
    }
    // matmulvtmv's intermediate has n elements.
    for (int n : { 16, 17 }) {
        const Mat M = randomMatrix(rng, n, n);
        const Vec v = Vec::Random(n);
        const int before = g_arrayAllocations;
        const double q = matmulvtmv(M.data(), n, v.data());
        EXPECT_EQ(g_arrayAllocations - before, n > 16 ? 1 : 0) << n;
        // n reaches 17 here, beyond the 12 that kTol is reckoned for, hence the looser bound.
        EXPECT_NEAR(q, v.dot(M * v), 1e-10);
    }
}

TEST(RawArrayProductTest, SparseQuadraticFormSkipsExactZeros)
{
    // Row 1 of A is zero and its weight infinite: the dense form meets 0 * inf = NaN,
    // the sparse form leaves the zero elements out.
    const double A[] = { 1, 2, 0, 0, 3, -1 }; // 3 x 2
    const double d[] = { 2, std::numeric_limits<double>::infinity(), 0.5 };
    double dense[4], sparse[4];
    matquadd(A, 3, 2, d, dense);
    matspquadd(A, 3, 2, d, sparse);
    EXPECT_TRUE(std::isnan(dense[0]));
    // Only rows 0 and 2, weighted 2 and 0.5, contribute. The first element is 2 + 4.5 = 6.5, both
    // off-diagonal ones are 4 - 1.5 = 2.5, and the last is 8 + 0.5 = 8.5.
    const double want[] = { 2 * 1 * 1 + 0.5 * 3 * 3, 2 * 1 * 2 + 0.5 * 3 * -1, 2 * 2 * 1 + 0.5 * -1 * 3,
        2 * 2 * 2 + 0.5 * 1 };
    for (int i = 0; i < 4; ++i)
        EXPECT_DOUBLE_EQ(sparse[i], want[i]) << i;

    // A NaN element of A counts as non-zero and propagates.
    const double An[] = { std::nan(""), 1, 0, 2 };
    const double dn[] = { 1, 1 };
    matspquadd(An, 2, 2, dn, sparse);
    EXPECT_TRUE(std::isnan(sparse[0]));
    // The last element uses column 1 alone, 1 * 1 + 2 * 2, so the NaN in column 0 must not reach
    // it.
    EXPECT_EQ(sparse[3], 5.0);
}

TEST(RawArrayTest, FillAndEps)
{
    std::vector<int> p(5, 1);
    // Four of the five elements are set; the last keeps its 1, which shows that the count is
    // respected.
    fill(p.data(), 4u, 7);
    EXPECT_EQ(p, (std::vector<int> { 7, 7, 7, 7, 1 }));
    EXPECT_EQ(eps<double>(), 2.2204e-16);
    // eps is a rounded constant, slightly below the exact machine epsilon. Swapping in
    // numeric_limits would change its value and fail here.
    EXPECT_NE(eps<double>(), std::numeric_limits<double>::epsilon());
    EXPECT_EQ(eps<float>(), 1.1921e-07f);
}

TEST(RawArrayTest, SliceMovesTheBlockToTheFront)
{
    // 3 x 4 holding 0..11; rows 1..2, columns 1..2 are 5, 6, 9, 10.
    std::vector<int> a(12);
    for (int i = 0; i < 12; ++i)
        a[i] = i;
    // Bounds are inclusive, and -1 as the end means the last row, here 2. The 2 x 2 block is
    // packed without gaps into a[0..3]; from a[4] on the old contents stay.
    slice(a.data(), 3, 4, 1, -1, 1, 2);
    EXPECT_EQ(a, (std::vector<int> { 5, 6, 9, 10, 4, 5, 6, 7, 8, 9, 10, 11 }));

    std::mt19937 rng(5);
    for (int trial = 0; trial < 40; ++trial) {
        const int m = 1 + rng() % 12, n = 1 + rng() % 12;
        // The remainder is at most m - r0 - 1, so r1 lies in r0..m - 1 and the block is never
        // empty.
        const int r0 = rng() % m, r1 = r0 + rng() % (m - r0);
        const int c0 = rng() % n, c1 = c0 + rng() % (n - c0);
        SCOPED_TRACE(::testing::Message()
            << m << "x" << n << " [" << r0 << ".." << r1 << "]x[" << c0 << ".." << c1 << "]");
        const Mat A = randomMatrix(rng, m, n);
        // slice overwrites its input, so it works on a copy and A stays as the reference.
        std::vector<double> buf(A.data(), A.data() + A.size());
        slice(buf.data(), m, n, r0, r1, c0, c1);
        const Mat block = A.block(r0, c0, r1 - r0 + 1, c1 - c0 + 1);
        for (Eigen::Index i = 0; i < block.rows(); ++i)
            for (Eigen::Index j = 0; j < block.cols(); ++j)
                EXPECT_EQ(buf[i * block.cols() + j], block(i, j));
        for (size_t k = block.size(); k < buf.size(); ++k)
            EXPECT_EQ(buf[k], A.data()[k]); // rest as it was
    }
}

TEST(RawArrayTest, IsmemberElementRowAndColumnModes)
{
    {
        // 1 x 4 in 1 x 3: element-wise whatever the option.
        const int a[] = { 3, 9, 1, 3 }, b[] = { 1, 2, 3 };
        // Both arrays are single rows, so 'r' is accepted although they have 4 and 3 columns. For
        // arrays of several rows such a mismatch fails an assertion.
        for (char opt : { 'a', 'r', 'c' }) {
            SCOPED_TRACE(opt);
            bool found[4];
            int loc[4];
            // The return value counts the elements of a that were found, repeats included: 3, 1
            // and 3 again. Positions are zero-based, with -1 for the missing 9.
            EXPECT_EQ(ismember(a, 1, 4, b, 1, 3, found, loc, 0, -1, opt), 3);
            EXPECT_EQ(std::vector<bool>(found, found + 4), (std::vector<bool> { true, false, true, true }));
            EXPECT_EQ(std::vector<int>(loc, loc + 4), (std::vector<int> { 2, -1, 0, 2 }));
        }
    }
    {
        // Rows of a (3 x 3) among rows of b (4 x 3), comparing all or some columns.
        const int a[] = { 1, 2, 3, 4, 5, 6, 7, 8, 0 };
        const int b[] = { 9, 9, 9, 4, 5, 6, 1, 2, 3, 4, 5, 7 };
        bool found[3];
        int loc[3];
        ismember(a, 3, 3, b, 4, 3, found, loc, 0, -1, 'r');
        EXPECT_EQ(std::vector<int>(loc, loc + 3), (std::vector<int> { 2, 1, -1 }));
        EXPECT_FALSE(found[2]);
        // The pair 4, 5 now matches rows 1 and 3 of b; the first match, 1, is reported.
        ismember(a, 3, 3, b, 4, 3, found, loc, 0, 1, 'r'); // columns 0..1 only
        EXPECT_EQ(std::vector<int>(loc, loc + 3), (std::vector<int> { 2, 1, -1 }));
        // With no columns to compare, nothing can differ, so every row counts as found. A null loc
        // is allowed when positions aren't wanted.
        ismember(a, 3, 3, b, 4, 3, found, nullptr, 2, 1, 'r'); // empty range: first row of b
        EXPECT_TRUE(found[0] && found[1] && found[2]);
    }
    {
        // Columns of a (2 x 3) among columns of b (2 x 2), comparing rows start..end.
        const int a[] = { 1, 2, 3, 4, 5, 6 };
        const int b[] = { 3, 1, 9, 4 };
        bool found[3];
        int loc[3];
        ismember(a, 2, 3, b, 2, 2, found, loc, 0, -1, 'c');
        EXPECT_EQ(std::vector<int>(loc, loc + 3), (std::vector<int> { 1, -1, -1 }));
        // The top row of b is 3, 1: the 1 in a is found at column 1, 2 is missing, and 3 is at
        // column 0.
        ismember(a, 2, 3, b, 2, 2, found, loc, 0, 0, 'c'); // row 0 only
        EXPECT_EQ(std::vector<int>(loc, loc + 3), (std::vector<int> { 1, -1, 0 }));
    }
}

TEST(RawArrayTest, RemoveDeletesListedRowsInPlace)
{
    // Indices {1, 3} from 5 rows of stride 3 leave rows 0, 2, 4 in front.
    std::vector<double> a(15);
    for (int i = 0; i < 15; ++i)
        a[i] = i;
    int idx[] = { 1, 3 };
    // Arguments are the data, the row count, the ascending indices, their count and the stride;
    // the result is the number of rows kept. Rows 2 and 4 move forward to fill the gaps, so nine
    // elements are meaningful afterwards.
    EXPECT_EQ(remove(a.data(), 5u, idx, 2u, 3u), 3);
    EXPECT_EQ(std::vector<double>(a.begin(), a.begin() + 9),
        (std::vector<double> { 0, 1, 2, 6, 7, 8, 12, 13, 14 }));

    std::vector<int> one { 42 };
    int idx0[] = { 0 };
    // Removing the only row leaves nothing to move, so the buffer must stay untouched.
    remove(one.data(), 1u, idx0, 1u, 1u);
    EXPECT_EQ(one[0], 42);

    // Random ascending lists (with duplicates) against erasing from a vector.
    std::mt19937 rng(9);
    for (int trial = 0; trial < 50; ++trial) {
        const unsigned n = 1 + rng() % 12;
        std::vector<int> list;
        for (unsigned k = 1 + rng() % n; k > 0; --k)
            list.push_back(rng() % n);
        // The indices must be ascending for remove, and binary_search below needs the order too.
        std::sort(list.begin(), list.end());
        SCOPED_TRACE(::testing::Message() << "n=" << n << " first=" << list[0] << " count=" << list.size());
        std::vector<int> rows(n);
        for (unsigned i = 0; i < n; ++i)
            rows[i] = 100 + i;
        std::vector<int> want;
        // A repeated index removes its row once: with n = 5 and the list 1, 1, 3, three rows
        // remain. The values 100 + i show which original row each survivor is.
        for (unsigned i = 0; i < n; ++i)
            if (!std::binary_search(list.begin(), list.end(), static_cast<int>(i))) want.push_back(100 + i);
        const int kept = remove(rows.data(), n, list.data(), static_cast<unsigned>(list.size()), 1u);
        EXPECT_EQ(kept, static_cast<int>(want.size()));
        EXPECT_EQ(std::vector<int>(rows.begin(), rows.begin() + want.size()), want);
    }
}

TEST(RawArrayDeathTest, AssertionsNameTheFailedCheck)
{
    // The threadsafe style starts the test program afresh for each death check instead of only
    // forking, so the code above a check runs again in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    double A[12] = {}, B[12] = {}, X[16] = {};
    EXPECT_DEATH(matmulnn(A, 2, 3, B, 2, 3, X), assertion("n==mb"));
    EXPECT_DEATH(matmulnt(A, 2, 3, B, 3, 2, X), assertion("n==nb"));
    EXPECT_DEATH(matmultn(A, 2, 3, B, 3, 2, X), assertion("m==mb"));
    // The output may not be the input vector, since writing it would overwrite elements later rows
    // still read.
    EXPECT_DEATH(matmulmv(A, 2, 2, B, B), assertion("v!=out"));
    // Rows 0 to 3 are four rows, but the array has three.
    EXPECT_DEATH(slice(A, 3, 4, 0, 3, 0, 1), assertion("nt<=n && mt<=m"));
    const int a[] = { 1, 2, 3, 4 }, b[] = { 1, 2, 3, 4, 5, 6 };
    bool found[4];
    EXPECT_DEATH(ismember(a, 2, 2, b, 2, 3, found, nullptr, 0, -1, 'r'),
        assertion("opt=='a' || (opt=='r' && n==nb) || (opt=='c' && m==mb)"));
    // Here the column counts agree, so only the unknown option 'x' can trip the check.
    EXPECT_DEATH(ismember(a, 2, 2, b, 3, 2, found, nullptr, 0, -1, 'x'),
        assertion("opt=='a' || (opt=='r' && n==nb) || (opt=='c' && m==mb)"));
}

TEST(RawArrayPrintTest, PrintmAndPrintvLayout)
{
    const double A[] = { 1, -2, 0.125, 1e-7 };
    EXPECT_EQ(printedLines([&] { printm(A, 2, 2); }),
        (std::vector<std::string> { "m : 2 x 2 =", "\t         1          -2", "\t     0.125       1e-07" }));
    // With these flags the elements are labelled: column indices 0 and 1 run across the top, and
    // the row index 0 stands before 1 and -2.
    EXPECT_EQ(printedLines([&] { printm(A, 1, 2, "H", false, true); }),
        (std::vector<std::string> {
            "H : 1 x 2 =", "\t  \\            0              1", "\t  0            1             -2" }));

    const double v[] = { 0.1, 2, 1.0 / 3 };
    EXPECT_EQ(printedLines([&] { printv(v, 3, "", 'g'); }),
        (std::vector<std::string> { "v : 1 x 3 =", "\t0.10000000000000001, 2, 0.33333333333333331" }));
    // The 'g' form prints up to 17 significant digits, enough to read a double back exactly. It
    // must put the stream's precision back to the default of 6, which the next case relies on for
    // 0.333333.
    EXPECT_EQ(std::cout.precision(), 6);
    EXPECT_EQ(printedLines([&] { printv(v, 3, "w", ' '); }),
        (std::vector<std::string> { "w : 1 x 3 =", "\t0.1, 2, 0.333333" }));
}

} // namespace
