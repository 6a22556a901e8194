/*
 * Checks the Lambda class from its parts up to whole runs: ratio tables and their interpolation,
 * probability functions, options, decorrelation, integer searches, partial fixing and finally
 * process. Small cases use numbers worked out by hand, while seeded random covariances are checked
 * through algebraic invariants or against a brute-force search. Helpers convert between ndarray
 * and Eigen so that the expected values come from separate arithmetic. Runs follow one order: set
 * method, call defaultConfigure, override single options, call checkOptions where its checks or
 * muAuto matter, then process. Rejected input is recognised by a false return, a fixedCount of 0
 * and the exact line on stderr.
 */
#include "quorra/lambda/lambda.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iomanip>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Mat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vec = Eigen::VectorXd;
// Serves both as an input and as the MU value that asks for an automatic threshold. Expected NaNs
// are tested with isnan, since EXPECT_EQ fails on them.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Copies through (i, j) on both sides, so neither storage order matters and the result shares no
// memory with m.
ndarray<double> toArray(const Mat& m)
{
    ndarray<double> a(static_cast<int>(m.rows()), static_cast<int>(m.cols()));
    for (int i = 0; i < m.rows(); ++i)
        for (int j = 0; j < m.cols(); ++j)
            a(i, j) = m(i, j);
    return a;
}

// Gives the n x 1 shape that the searches insist on; a 1 x n array of the same length is refused
// by ssearch.
ndarray<double> column(const std::vector<double>& v)
{
    return ndarray<double>(static_cast<int>(v.size()), 1, v.data());
}

// The way back to Eigen lets whole arrays be compared with ==, which is exact, or with isApprox
// where rounding is expected.
Mat toMat(const ndarray<double>& a)
{
    Mat m(a.size(0), a.size(1));
    for (int i = 0; i < m.rows(); ++i)
        for (int j = 0; j < m.cols(); ++j)
            m(i, j) = a(i, j);
    return m;
}

// Q = L diag(D) L^T with L unit lower triangular.
Mat randomCovariance(std::mt19937& rng, int n, double lsigma, double dlo, double dhi)
{
    // A larger lsigma gives stronger correlation, and dlo must be above 0 for the result to be
    // positive definite. For n = 2, L10 = 0.5 and D = (1, 0.2) the matrix is [[1, 0.5], [0.5,
    // 0.45]]. L is drawn before D; another order of draws would change every seeded problem.
    std::normal_distribution<double> normal(0.0, lsigma);
    std::uniform_real_distribution<double> uni(dlo, dhi);
    Mat L = Mat::Identity(n, n);
    for (int i = 1; i < n; ++i)
        for (int j = 0; j < i; ++j)
            L(i, j) = normal(rng);
    Vec D(n);
    for (int i = 0; i < n; ++i)
        D(i) = uni(rng);
    // The two triangles of this product can differ in the last bits, which the averaging below
    // removes.
    Mat Q = L * D.asDiagonal() * L.transpose();
    return (Q + Q.transpose()) / 2; // exactly symmetric
}

// Returns what fn wrote to stderr. Google Test allows one capture at a time, so fn must not start
// its own.
std::string captureStderr(const std::function<void()>& fn)
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// ---------------------------------------------------------------------------
// Ratio-test tables
// ---------------------------------------------------------------------------

struct TableRef {
    const char* name;
    // Row-major with 31 rows. Column 0 holds the failure-rate grid and column n the thresholds for
    // n ambiguities.
    const float* data;
    // Counts the grid column too, so the largest n is cols - 1: 63 for table1 and 40 for table10.
    int cols;
    const char* csv;
};

const TableRef kTables[] = {
    { "table1", Lambda::table1, 64, "table1.csv" },
    { "table10", Lambda::table10, 41, "table10.csv" },
};

TEST(LambdaTables, CompiledTablesEqualThePublishedFiles)
{
    for (const auto& t : kTables) {
        SCOPED_TRACE(t.name);
        std::ifstream in(std::string(KERLON_SOURCE_DIR) + "/data/ratiotab/" + t.csv);
        // Without this stop a missing file would show up only as a wrong row count.
        ASSERT_TRUE(in.good());
        std::string line;
        int row = 0;
        while (std::getline(in, line)) {
            // Blank lines, such as one at the end of the file, do not count as rows.
            if (line.empty()) continue;
            std::stringstream ss(line);
            std::string cell;
            int col = 0;
            while (std::getline(ss, cell, ',')) {
                // Fatal, because a surplus cell would make the next comparison read from the
                // following row.
                ASSERT_LT(col, t.cols);
                // The cell is narrowed to float before the comparison, because the table holds
                // floats and equality is exact.
                EXPECT_EQ(t.data[row * t.cols + col], static_cast<float>(std::stod(cell)))
                    << "row " << row << " col " << col;
                ++col;
            }
            // A short row would otherwise pass, since the loop compares just the cells it finds.
            EXPECT_EQ(col, t.cols);
            ++row;
        }
        // Catches a file that ends early, whose remaining table rows would go unchecked.
        EXPECT_EQ(row, 31);
    }
}

TEST(LambdaTables, ShapeRules)
{
    for (const auto& t : kTables) {
        SCOPED_TRACE(t.name);
        auto at = [&](int r, int c) { return t.data[r * t.cols + c]; };
        // The grid runs from 0 to 1 and rises strictly, so a failure rate in that range has an
        // interval to fall into and interpolation never divides by a zero width.
        EXPECT_EQ(at(0, 0), 0.0f);
        EXPECT_EQ(at(30, 0), 1.0f);
        for (int r = 0; r < 30; ++r)
            EXPECT_LT(at(r, 0), at(r + 1, 0)) << "grid row " << r;
        // The thresholds fall from 1 in the first two rows to 0 in the last two. A failure rate up
        // to the grid value of row 1 thus gives 1, and one beyond row 29 gives 0.
        for (int c = 1; c < t.cols; ++c) {
            EXPECT_EQ(at(0, c), 1.0f);
            EXPECT_EQ(at(1, c), 1.0f);
            EXPECT_EQ(at(29, c), 0.0f);
            EXPECT_EQ(at(30, c), 0.0f);
            for (int r = 0; r < 30; ++r)
                EXPECT_GE(at(r, c), at(r + 1, c)) << "row " << r << " col " << c;
        }
    }
    // The fixed failure rate is the grid value of row 1.
    EXPECT_EQ(Lambda::table1[1 * 64], 0.001f);
    // With table1 at 0.001 and table10 at 0.01, these are the two rates that ratioinv accepts as
    // its first argument.
    EXPECT_EQ(Lambda::table10[1 * 41], 0.01f);
    // table10: columns 33 to 40 repeat column 32.
    for (int r = 0; r < 31; ++r)
        for (int c = 33; c <= 40; ++c)
            EXPECT_EQ(Lambda::table10[r * 41 + c], Lambda::table10[r * 41 + 32]);
    // table1: two decimals.
    for (int r = 0; r < 31; ++r)
        for (int c = 1; c < 64; ++c) {
            // A float cannot hold 0.94 exactly; after scaling by 100 its error is a few
            // millionths, well inside 1e-4.
            const double v = Lambda::table1[r * 64 + c];
            EXPECT_NEAR(v * 100, std::round(v * 100), 1e-4) << "row " << r << " col " << c;
        }
}

TEST(LambdaTables, SampleEntries)
{
    struct Case {
        const float* table;
        int cols, row;
        double grid;
        // Pairs of column n and expected threshold.
        std::vector<std::pair<int, double>> entries;
    };
    const Case cases[] = {
        { Lambda::table10, 41, 2, 0.011,
            { { 1, 0.9634912 }, { 2, 0.9662494 }, { 5, 0.9732291 }, { 10, 0.9816396 }, { 40, 0.9958082 } } },
        { Lambda::table10, 41, 5, 0.026,
            { { 1, 0.5879353 }, { 2, 0.6139496 }, { 5, 0.7004422 }, { 10, 0.7996276 }, { 40, 0.9325216 } } },
        { Lambda::table10, 41, 20, 0.12,
            { { 1, 0.229389 }, { 2, 0.2497092 }, { 5, 0.3241418 }, { 10, 0.5607452 }, { 40, 0.8254263 } } },
        { Lambda::table10, 41, 28, 0.499,
            { { 1, 0.008634379 }, { 2, 0.04836838 }, { 5, 0.1676793 }, { 10, 0.4549669 },
                { 40, 0.7923841 } } },
        { Lambda::table1, 64, 2, 0.0012,
            { { 1, 0.94 }, { 2, 0.94 }, { 5, 0.94 }, { 10, 0.96 }, { 63, 0.99 } } },
        { Lambda::table1, 64, 6, 0.01,
            { { 1, 0.36 }, { 2, 0.38 }, { 5, 0.45 }, { 10, 0.59 }, { 63, 0.88 } } },
        { Lambda::table1, 64, 20, 0.08, { { 1, 0.1 }, { 2, 0.1 }, { 5, 0.14 }, { 10, 0.35 }, { 63, 0.85 } } },
        { Lambda::table1, 64, 28, 0.25,
            { { 1, 0.04 }, { 2, 0.04 }, { 5, 0.09 }, { 10, 0.3 }, { 63, 0.84 } } },
    };
    // The bound follows the printed digits: 0.96 is allowed about 4.8e-7, while values below 0.1
    // get 5e-8.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "cols " << c.cols << " row " << c.row);
        EXPECT_EQ(c.table[c.row * c.cols], static_cast<float>(c.grid));
        // Entries are printed to seven significant digits.
        for (auto [n, v] : c.entries)
            EXPECT_NEAR(c.table[c.row * c.cols + n], v, 5e-8 * std::max(1.0, v * 10));
    }
}

TEST(LambdaRatioinv, StatedValues)
{
    Lambda l;
    struct Case {
        // failFixed picks the table, 0.01 for table10 and 0.001 for table1; failIls is the rate
        // looked up in its grid.
        double failFixed, failIls;
        int n;
        double expected;
    };
    // The cases cover both ends of the grid, exact grid values and an n beyond the table width.
    // For failure rate 0.12 and n = 10 the result is the entry of row 20 itself, with no share of
    // a neighbour.
    const Case cases[] = {
        { 0.01, 0.011, 1, 0.9634912 }, // row 2
        { 0.01, 0.6, 5, 0.0 }, // between the last two rows
        { 0.01, 1.0, 5, 0.0 }, // equal to the last grid value
        { 0.001, 0.1, 70, 0.85 }, // column clamped to 63, row 24
        { 0.01, 0.0, 3, 1.0 }, // first row
        { 0.01, 0.12, 10, 0.5607452 },
        { 0.001, 0.25, 63, 0.84 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.failFixed << " " << c.failIls << " " << c.n);
        EXPECT_NEAR(l.ratioinv(c.failFixed, c.failIls, c.n), c.expected, 5e-8);
    }
    // Half-way between rows 3 (0.016) and 4 (0.021) of table10 for n = 1.
    const double mid = l.ratioinv(0.01, 0.0185, 1);
    // The rate 0.0185 lies 0.0025 from either grid value, so both rows weigh one half. The strict
    // comparisons below rule out a lookup that merely picks one of the rows.
    const double lo = Lambda::table10[3 * 41 + 1], hi = Lambda::table10[4 * 41 + 1];
    EXPECT_NEAR(mid, (lo + hi) / 2, 1e-6);
    EXPECT_LT(mid, lo);
    EXPECT_GT(mid, hi);
}

TEST(LambdaRatioinv, OutsideTheGridGivesNaN)
{
    Lambda l;
    // A rate above 1, below 0 or NaN belongs to no interval. The result is NaN, not the nearest
    // end of the table.
    for (double f : { 1.5, -0.1, kNaN }) {
        SCOPED_TRACE(f);
        EXPECT_TRUE(std::isnan(l.ratioinv(0.01, f, 3)));
        EXPECT_TRUE(std::isnan(l.ratioinv(0.001, f, 3)));
    }
}

TEST(LambdaRatioinvDeathTest, Assertions)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Lambda l;
    // No table exists for 0.005. The file part of the message is matched loosely because the path
    // depends on the build.
    EXPECT_DEATH(l.ratioinv(0.005, 0.1, 3), "Assertion failed: Incorrect value for Pf, file .*lambda\\.cpp");
    // n is used as the column number, and column 0 holds the grid instead of thresholds.
    EXPECT_DEATH(l.ratioinv(0.01, 0.1, 0), "Assertion failed: n must be larger than 0\\.");
}

// ---------------------------------------------------------------------------
// Probability functions
// ---------------------------------------------------------------------------

TEST(LambdaProbability, ErfcoreMatchesTheLibrary)
{
    // Cody's approximations are accurate to a few units in the last place; erfc far in
    // the tail is compared relatively.
    for (double x = -6.0; x <= 6.0; x += 0.03125 * 0.77) {
        // The step of 0.0240625 passes through all the ranges in which different approximations
        // apply. Mode 0 is erf, mode 1 erfc and mode 2 erfc multiplied by exp(x^2).
        SCOPED_TRACE(x);
        EXPECT_NEAR(Lambda::erfcore(x, 0), std::erf(x), 4e-16 + 4e-16 * std::fabs(std::erf(x)));
        // Near x = 6 erfc is about 2e-17, so an absolute bound would accept a plain zero there.
        EXPECT_NEAR(Lambda::erfcore(x, 1), std::erfc(x), 1e-14 * std::erfc(x));
        // Within |x| <= 6 the exponential stays near 4e15 at most, so the scaled reference can be
        // formed directly without overflow.
        const double scaled = std::erfc(x) * std::exp(x * x);
        EXPECT_NEAR(Lambda::erfcore(x, 2), scaled, 1e-13 * scaled);
    }
    // 0.46875 and 4 are the points where the approximation changes. At 30 the library value
    // underflows to 0, which makes the tolerance 0 and demands an exact zero.
    for (double x : { 0.0, 0.46875, -0.46875, 4.0, -4.0, 10.0, 26.0, 30.0 }) {
        SCOPED_TRACE(x);
        EXPECT_NEAR(Lambda::erfcore(x, 1), std::erfc(x), 1e-14 * std::erfc(x));
    }
    // Far tail: erfc underflows to 0, the scaled form stays about 1/(x sqrt(pi)).
    EXPECT_EQ(Lambda::erfcore(40.0, 1), 0.0);
    // At x = 40 the leading term is about 0.0141 and the next term of the expansion changes it by
    // roughly 4e-6, inside the tolerance of 2.5e-5.
    EXPECT_NEAR(Lambda::erfcore(40.0, 2), 1 / (40 * std::sqrt(M_PI)), 1e-3 / 40);
    // A NaN argument gives 0 in both modes, so a caller cannot recognise bad input from the result
    // and has to check it beforehand.
    EXPECT_EQ(Lambda::erfcore(kNaN, 1), 0.0);
    EXPECT_EQ(Lambda::erfcore(kNaN, 0), 0.0);
}

TEST(LambdaProbability, StatedValues)
{
    // Exact, since half of erfc(0) = 1 needs no rounding.
    EXPECT_EQ(Lambda::normcdf(0.0), 0.5);
    // The reflection erfc(-x) = 2 - erfc(x) ties the negative branch to the positive one.
    EXPECT_NEAR(Lambda::erfc(-1.0), 2 - Lambda::erfc(1.0), 1e-16);
    EXPECT_NEAR(Lambda::normcdf(1.0), 0.841344746068543, 1e-14);
    // The extra arguments are the mean and the standard deviation: (3 - 1) / 2 = 1, so the value
    // repeats that of the line above.
    EXPECT_NEAR(Lambda::normcdf(3.0, 1.0, 2.0), 0.841344746068543, 1e-14);
    EXPECT_NEAR(Lambda::normcdf(-2.0), 0.0227501319481792, 1e-15);
    // Gamma of 5 is 4! = 24, which must come out without rounding error.
    EXPECT_EQ(Lambda::gamma(5.0), 24.0);
    EXPECT_NEAR(Lambda::gamma(0.5), std::sqrt(M_PI), 4e-16);
}

TEST(LambdaProbability, GammaMatchesTheLibrary)
{
    // The points lie below 1, on both sides of 12, close to the overflow limit above 171 and on
    // the negative axis. Zero and the negative integers are left out because the function has
    // poles there.
    const double xs[] = { 0.001, 0.1, 0.3, 0.5, 0.99, 1.0, 1.5, 2.0, 2.5, 3.7, 6.0, 11.9, 12.0, 12.5, 20.0,
        55.5, 100.0, 170.0, -0.5, -1.5, -2.3, -7.7 };
    for (double x : xs) {
        SCOPED_TRACE(x);
        // The bound is relative, as the values range from small fractions up to about 4e304.
        EXPECT_NEAR(Lambda::gamma(x), std::tgamma(x), 1e-13 * std::fabs(std::tgamma(x)));
    }
}

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------

TEST(LambdaOptions, NewObject)
{
    Lambda l;
    EXPECT_EQ(l.method, 1);
    EXPECT_EQ(l.ncands, 2);
    EXPECT_EQ(l.P0, 0.995);
    // A new object has a NaN MU while muAuto is still false. The flag follows only when
    // defaultConfigure for method 6 or checkOptions has run.
    EXPECT_TRUE(std::isnan(l.MU));
    EXPECT_FALSE(l.muAuto);
    EXPECT_FALSE(l.reuse);
    EXPECT_TRUE(std::isnan(l.ratioThreshold));
    // Nothing has been computed yet, so the work arrays and the results are empty.
    EXPECT_EQ(l.candidates.m_size, 0);
    EXPECT_EQ(l.m_Qahat.m_size, 0);
}

TEST(LambdaOptions, DefaultsPerMethod)
{
    struct Case {
        int method, ncands;
        double P0, MU;
        bool muAuto;
    };
    // Start from P0 = 0.5, MU = 0.7, muAuto = false, reuse = true; a dash in the table
    // leaves P0 or muAuto as they were.
    const Case cases[] = {
        { 1, 2, 0.5, 1.0, false },
        { 2, 2, 0.5, 1.0, false },
        { 3, 1, 0.5, 1.0, false },
        { 4, 1, 0.5, 1.0, false },
        { 5, 2, 0.995, 1.0, false },
        { 6, 2, 0.001, kNaN, true },
        { 9, 2, 0.5, 1.0, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // Both entry points must leave the same state, including a cleared reuse flag.
        for (bool viaInit : { true, false }) {
            Lambda l;
            l.method = c.method;
            // The start values differ from the defaults, so a field that is set can be told from
            // one that is kept.
            l.ncands = 7;
            l.P0 = 0.5;
            l.MU = 0.7;
            l.muAuto = false;
            l.reuse = true;
            if (viaInit)
                l.init();
            else
                l.defaultConfigure();
            EXPECT_EQ(l.method, c.method);
            EXPECT_EQ(l.ncands, c.ncands);
            EXPECT_EQ(l.P0, c.P0);
            if (std::isnan(c.MU))
                EXPECT_TRUE(std::isnan(l.MU));
            else
                EXPECT_EQ(l.MU, c.MU);
            EXPECT_EQ(l.muAuto, c.muAuto);
            EXPECT_FALSE(l.reuse);
        }
    }
}

TEST(LambdaOptions, CheckOptionsSetsMuAuto)
{
    Lambda l;
    l.method = 6;
    // This already sets MU to NaN and muAuto to true for method 6; the check that follows must
    // leave the flag on.
    l.defaultConfigure();
    l.checkOptions();
    EXPECT_TRUE(l.muAuto);
    // method 5 after a method-6 run: muAuto stays until checkOptions sees MU = 1.
    l.method = 5;
    // This sets MU to 1 but does not touch muAuto, so omitting checkOptions would carry the
    // automatic threshold over from the earlier method.
    l.defaultConfigure();
    EXPECT_TRUE(l.muAuto);
    l.checkOptions();
    EXPECT_FALSE(l.muAuto);
    // method 6 with a user threshold of at most 1, and the other fixed failure rate
    l.method = 6;
    // P0 must be set as well, since method 6 does not accept the value 0.995 left by method 5.
    l.P0 = 0.01;
    l.MU = 0.5;
    l.checkOptions();
    EXPECT_FALSE(l.muAuto);
}

TEST(LambdaOptions, ConfigureCopiesAllFields)
{
    Lambda l;
    // The initialiser follows the member order method, ncands, P0, MU, muAuto, reuse. The flag is
    // passed as false on purpose, so that the true seen below must come from the NaN in MU.
    Lambda::options_t o { 6, 3, 0.01, kNaN, false, true };
    // The method's defaults are not applied on this route: ncands stays 3 and reuse stays true.
    l.configure(o);
    EXPECT_EQ(l.method, 6);
    EXPECT_EQ(l.ncands, 3);
    EXPECT_EQ(l.P0, 0.01);
    EXPECT_TRUE(std::isnan(l.MU));
    EXPECT_TRUE(l.muAuto); // set by checkOptions
    EXPECT_TRUE(l.reuse);
}

TEST(LambdaOptionsDeathTest, CheckOptionsAssertions)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        int method;
        double P0, MU;
        const char* text;
    };
    // Each row breaks one rule: methods run from 1 to 6, method 6 needs one of the two tabulated
    // failure rates, method 5 a success rate of at most 1, and a given MU must not exceed 1.
    const Case cases[] = {
        { 0, 0.001, 1.0, "Assertion failed: unknown method, file" },
        { 7, 0.001, 1.0, "Assertion failed: unknown method, file" },
        { 6, 0.005, kNaN, "Assertion failed: Fixed failure rate must be either 0\\.01 or 0\\.001\\., file" },
        { 5, 1.01, 1.0, "Assertion failed: User-defined success rate P0 cannot be larger than 1, file" },
        { 6, 0.01, 1.5, "Assertion failed: MU must be between 0 and 1, file" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Set by hand instead of through defaultConfigure, which would replace the bad MU and, for
        // methods 5 and 6, the bad P0.
        Lambda l;
        l.method = c.method;
        l.P0 = c.P0;
        l.MU = c.MU;
        EXPECT_DEATH(l.checkOptions(), c.text);
    }
}

TEST(LambdaOptions, Parse)
{
    Lambda l;
    // Values arrive as double whatever the option's type, so the count loses its fraction: 3.9
    // becomes 3.
    l.parse("ncands", 3.9);
    EXPECT_EQ(l.ncands, 3);
    // Letter case in keys is ignored. A negative count is stored as given, since the range check
    // belongs to checkOptions.
    l.parse("NCaNdS", -2.7);
    EXPECT_EQ(l.ncands, -2); // truncated toward zero
    l.parse("Reuse", 1);
    EXPECT_TRUE(l.reuse);
    l.parse("ReUsE", 0);
    EXPECT_FALSE(l.reuse);
    // A NaN differs from 0 and therefore switches the flag on.
    l.parse("reuse", kNaN);
    EXPECT_TRUE(l.reuse);
    l.parse("p0", 0.9);
    EXPECT_EQ(l.P0, 0.9);
    l.parse("Mu", 0.4);
    EXPECT_EQ(l.MU, 0.4);
    EXPECT_FALSE(l.muAuto); // parse does not run checkOptions
    l.parse("MU", kNaN);
    EXPECT_FALSE(l.muAuto);
    // Unknown and empty keys change nothing.
    l.parse("method", 4);
    l.parse("", 5);
    // The whole key must match; a known name with one more letter is ignored.
    l.parse("NCANDSX", 9);
    EXPECT_EQ(l.method, 1);
    EXPECT_EQ(l.ncands, -2);
    EXPECT_EQ(l.P0, 0.9);
    EXPECT_TRUE(l.reuse);
}

// ---------------------------------------------------------------------------
// Decorrelation
// ---------------------------------------------------------------------------

TEST(LambdaDecorrelation, SingleAmbiguity)
{
    // With one ambiguity there is nothing to reduce or swap, so the transformation is 1 and the
    // variance passes through unchanged.
    Lambda l;
    ndarray<double> Q(1, 1), a(1, 1);
    Q[0] = 2.5;
    a[0] = 0.3;
    l.decorrelation(a, Q);
    EXPECT_EQ(l.m_L[0], 1.0);
    EXPECT_EQ(l.m_D[0], 2.5);
    EXPECT_EQ(l.m_Z[0], 1.0);
    EXPECT_EQ(l.m_iZt[0], 1.0);
    EXPECT_EQ(l.m_zhat[0], 0.3);
    EXPECT_EQ(l.m_Qzhat[0], 2.5);
}

TEST(LambdaDecorrelation, StatedTwoByTwo)
{
    Lambda l;
    Mat Q(2, 2);
    // Factoring Q = L^T diag(D) L from the last row gives D1 = 1, L10 = 1 and D0 = 4 - 1 = 3. L10
    // is then reduced by its nearest integer 1 to 0, which subtracts the second ambiguity from the
    // first. D is already in descending order, so no swap follows.
    Q << 4, 1, 1, 1;
    ndarray<double> a = column({ 0.3, -0.4 });
    l.decorrelation(a, toArray(Q));
    // Exact equality holds because the factors and the integer step are small whole numbers.
    EXPECT_EQ(l.m_L(1, 0), 0.0);
    EXPECT_EQ(l.m_D[0], 3.0);
    EXPECT_EQ(l.m_D[1], 1.0);
    Mat iZt(2, 2), Z(2, 2), Qz(2, 2);
    iZt << 1, 1, 0, 1;
    Z << 1, 0, -1, 1;
    Qz << 3, 0, 0, 1;
    EXPECT_EQ(toMat(l.m_iZt), iZt);
    EXPECT_EQ(toMat(l.m_Z), Z);
    EXPECT_TRUE(toMat(l.m_Qzhat).isApprox(Qz, 1e-15));
    // Z^T a = (a0 - a1, a1), that is 0.3 + 0.4 = 0.7 and -0.4.
    EXPECT_NEAR(l.m_zhat[0], 0.3 - -0.4, 1e-15);
    EXPECT_NEAR(l.m_zhat[1], -0.4, 1e-15);
}

TEST(LambdaDecorrelation, DiagonalCovariancesAreOrdered)
{
    struct Case {
        std::vector<double> var;
        Mat Z;
        std::vector<double> D;
    };
    // The reversing permutation moves the smallest variance to the end. The search and the partial
    // fix begin with the last ambiguity, so the most precise one belongs there.
    Mat rev(3, 3), id = Mat::Identity(3, 3);
    rev << 0, 0, 1, 0, 1, 0, 1, 0, 0;
    // Ascending variances need swaps and descending ones none, yet both end with D = (3, 2, 1).
    const Case cases[] = { { { 1, 2, 3 }, rev, { 3, 2, 1 } }, { { 3, 2, 1 }, id, { 3, 2, 1 } } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.var[0]);
        Lambda l;
        Mat Q = Mat::Zero(3, 3);
        for (int i = 0; i < 3; ++i)
            Q(i, i) = c.var[i];
        ndarray<double> a = column({ 0.1, 0.2, 0.3 });
        l.decorrelation(a, toArray(Q));
        EXPECT_EQ(toMat(l.m_Z), c.Z);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(l.m_D[i], c.D[i]);
            EXPECT_EQ(l.m_Qzhat(i, i), c.D[i]);
        }
        // A permutation only moves values and adds zeros, so zhat can be compared exactly: the
        // first case gives (0.3, 0.2, 0.1).
        Vec zexp = c.Z.transpose() * Vec::Map(a.m_array, 3);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(l.m_zhat[i], zexp(i));
    }
}

// Z unimodular, iZt^T Z = I exactly, Qzhat = Z^T Qahat Z = L^T diag(D) L with the same
// determinant as Qahat, zhat = Z^T ahat, and no neighbour pair left to swap.
TEST(LambdaDecorrelation, InvariantsOnRandomCovariances)
{
    // A fixed seed makes a failing trial repeatable; the trial number in the trace identifies it.
    std::mt19937 rng(20261214);
    std::uniform_real_distribution<double> frac(-1.0, 1.0);
    for (int trial = 0; trial < 200; ++trial) {
        const int n = 1 + trial % 12;
        SCOPED_TRACE(testing::Message() << "trial " << trial << " n " << n);
        const Mat Q = randomCovariance(rng, n, 1.0, 0.01, 1.0);
        std::vector<double> av(n);
        for (double& v : av)
            v = frac(rng);
        Lambda l;
        ndarray<double> a = column(av);
        l.decorrelation(a, toArray(Q));
        const Mat Z = toMat(l.m_Z), iZt = toMat(l.m_iZt), L = toMat(l.m_L), Qz = toMat(l.m_Qzhat);
        Vec D(n);
        for (int i = 0; i < n; ++i)
            D(i) = l.m_D[i];

        // Fatal, as the exact integer product further down makes no sense if an entry carries a
        // fraction.
        for (int i = 0; i < Z.size(); ++i)
            ASSERT_EQ(Z(i), std::round(Z(i)));
        // Eigen finds the determinant in floating point, so even a whole-number matrix needs a
        // tolerance. A magnitude of 1 means that the inverse is integer too and no integer vector
        // is lost.
        EXPECT_NEAR(std::fabs(Z.determinant()), 1.0, 1e-9);
        EXPECT_EQ(iZt.transpose() * Z, Mat::Identity(n, n)); // integers: exact

        const Mat expectQz = Z.transpose() * Q * Z;
        // Entries of Z enter the product twice, so its rounding error grows with their square as
        // well as with the size of Q.
        const double scale = Q.cwiseAbs().maxCoeff();
        EXPECT_LT((Qz - expectQz).cwiseAbs().maxCoeff(),
            1e-12 * scale * Z.cwiseAbs().maxCoeff() * Z.cwiseAbs().maxCoeff());
        // L and D are updated step by step while Qzhat is a separate result; this ties the two
        // together.
        EXPECT_LT(
            (L.transpose() * D.asDiagonal() * L - Qz).cwiseAbs().maxCoeff(), 1e-9 * Qz.cwiseAbs().maxCoeff());
        // The determinant moves by up to about n * cond * eps under rounding of the entries.
        Eigen::SelfAdjointEigenSolver<Mat> es(Q);
        // With n = 12 and a condition number of 1e4 the allowance below is about 1.2e-9.
        const double cond = es.eigenvalues().maxCoeff() / es.eigenvalues().minCoeff();
        EXPECT_NEAR(Qz.determinant() / Q.determinant(), 1.0, 1e-14 * n * cond + 1e-12);

        const Vec av_ = Vec::Map(av.data(), n);
        const Vec zexp = Z.transpose() * av_;
        // Large terms of opposite sign can cancel in zhat. The error follows the sum of their
        // magnitudes, so that sum, not the result, sets the tolerance.
        const Vec zbound = Z.cwiseAbs().transpose() * av_.cwiseAbs();
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(l.m_zhat[i], zexp(i), 1e-14 * zbound(i) + 1e-300);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(L(i, i), 1.0);
            // A zero or negative conditional variance would break the searches, which divide by D.
            EXPECT_GT(D(i), 0.0);
            // Subtracting the nearest integer leaves at most one half; the small margin covers
            // rounding at exactly 0.5.
            for (int j = 0; j < i; ++j)
                EXPECT_LE(std::fabs(L(i, j)), 0.5 + 1e-9);
        }
        // The left side is the conditional variance that position i + 1 would receive if the pair
        // were exchanged. If it were smaller than D(i + 1), the reduction would have stopped too
        // early.
        for (int i = 0; i + 1 < n; ++i)
            EXPECT_GE(D(i) + L(i + 1, i) * L(i + 1, i) * D(i + 1), D(i + 1));
    }
}

TEST(LambdaDecorrelationDeathTest, TransposedOrEmptyInput)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Lambda l;
    ndarray<double> Q(2, 2), a(2, 1), empty;
    Q(0, 0) = Q(1, 1) = 1;
    // The flag alone changes the logical shape without moving data, and decorrelation refuses such
    // a view.
    a.m_transposed = true;
    EXPECT_DEATH(l.decorrelation(a, Q), "currently transposed not support");
    // An empty vector is caught by the bounds check at the first element access.
    EXPECT_DEATH(l.decorrelation(empty, Q), "Assertion failed: i<m_m && j<m_n");
}

// ---------------------------------------------------------------------------
// Searches
// ---------------------------------------------------------------------------

TEST(LambdaSearch, StatedSingleAmbiguityCases)
{
    struct Case {
        double z;
        int ncands;
        std::vector<double> cands, norms;
    };
    // With L = D = 1 the squared norm is (z - k)^2. For -0.3 the integers 0, -1 and 1 give 0.09,
    // 0.49 and 1.69, in the order of an outward zigzag that starts on the nearer side.
    const Case cases[] = {
        { 0.3, 2, { 0, 1 }, { 0.09, 0.49 } },
        { 2.0, 3, { 2, 3, 1 },
            { 0, 1, 1 } }, // integral: every first step is +1; stable order keeps 3 before 1
        { -0.3, 3, { 0, -1, 1 }, { 0.09, 0.49, 1.69 } },
        { 0.5, 2, { 1, 0 }, { 0.25, 0.25 } }, // equal norms: no exchange
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.z);
        Lambda l;
        ndarray<double> z(1, 1), L(1, 1), D(1, 1);
        z[0] = c.z;
        L[0] = 1;
        D[0] = 1;
        // The searches are called directly with ready factors, so no decorrelation takes part in
        // the result.
        l.ssearch(z, L, D, c.ncands);
        ASSERT_EQ(l.candidates.size(0), 1);
        ASSERT_EQ(l.candidates.size(1), c.ncands);
        for (int j = 0; j < c.ncands; ++j) {
            EXPECT_EQ(l.candidates[j], c.cands[j]) << j;
            EXPECT_NEAR(l.squaredNorms[j], c.norms[j], 1e-15) << j;
        }
        if (c.z == 2.0) continue; // lsearch: no exact integers for its stable order
        Lambda m;
        m.lsearch(z, L, D, c.ncands);
        // When two norms tie, as for z = 0.5, the two searches may order the integers differently.
        // Then the norms alone are compared.
        const bool distinct = std::adjacent_find(c.norms.begin(), c.norms.end()) == c.norms.end();
        for (int j = 0; j < c.ncands; ++j) {
            EXPECT_NEAR(m.squaredNorms[j], c.norms[j], 1e-12) << j;
            if (distinct) {
                EXPECT_EQ(m.candidates[j], c.cands[j]) << j;
            }
        }
    }
}

TEST(LambdaSearch, Chistart)
{
    Lambda l;
    ndarray<double> z(1, 1), L(1, 1), D(1, 1);
    z[0] = 0.3;
    L[0] = 1;
    D[0] = 1;
    EXPECT_NEAR(l.chistart(L, D, z, 3, 1.0), 4.5, 1e-12); // volume branch: (3/sqrt(2))^2
    // Up to n + 1 candidates the radius comes from actual integer vectors: 0 has the norm 0.09 and
    // 1 has 0.49. The added 1e-6 keeps the last wanted candidate inside the boundary in spite of
    // rounding.
    EXPECT_NEAR(l.chistart(L, D, z, 1, 1.0), 0.09 + 1e-6, 1e-15);
    EXPECT_NEAR(l.chistart(L, D, z, 2, 1.0), 0.49 + 1e-6, 1e-15);
    // Volume branch, n = 2 with D = (1, 1): V2 = pi, (4 / sqrt(pi))^(2/2) * 2.
    ndarray<double> z2 = column({ 0.1, 0.2 }), L2(2, 2), D2(1, 2);
    L2(0, 0) = L2(1, 1) = 1;
    D2[0] = D2[1] = 1;
    // The last argument scales the volume-based radius, here by 2, giving about 4.51.
    EXPECT_NEAR(l.chistart(L2, D2, z2, 4, 2.0), 2 * 4 / std::sqrt(M_PI), 1e-12);
}

TEST(LambdaSearch, LsearchVolumeBranchForOneAmbiguity)
{
    // None of these values is a whole or half number, so the four best norms differ and their
    // order is unique.
    for (double z0 : { 0.3, -0.45, 1.7 }) {
        SCOPED_TRACE(z0);
        Lambda l;
        ndarray<double> z(1, 1), L(1, 1), D(1, 1);
        z[0] = z0;
        L[0] = 1;
        D[0] = 0.5;
        // Four candidates exceed n + 1 = 2, so the start radius is estimated from the ellipsoid
        // volume.
        l.lsearch(z, L, D, 4);
        // brute force over the integers near z0
        std::vector<std::pair<double, double>> all;
        // Twenty-one integers are more than enough, as the four nearest lie within about two units
        // of z0. For 0.3 they are 0, 1, -1, 2 with norms 0.18, 0.98, 3.38, 5.78.
        for (int k = -10; k <= 10; ++k)
            all.push_back({ (k - z0) * (k - z0) / 0.5, double(k) });
        std::sort(all.begin(), all.end());
        for (int j = 0; j < 4; ++j) {
            EXPECT_NEAR(l.squaredNorms[j], all[j].first, 1e-12);
            EXPECT_EQ(l.candidates[j], all[j].second);
        }
    }
}

TEST(LambdaSearchDeathTest, ShapeAssertion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Lambda l;
    // The row has the right number of elements but the wrong orientation, and the column has the
    // right orientation but one element too many. Both must fail.
    ndarray<double> row(1, 2), col3(3, 1), L(2, 2), D(1, 2);
    L(0, 0) = L(1, 1) = D[0] = D[1] = 1;
    const char* text
        = "Assertion failed: Float ambiguity vector must be a column vector with same dimension as D";
    EXPECT_DEATH(l.ssearch(row, L, D, 2), text);
    EXPECT_DEATH(l.ssearch(col3, L, D, 2), text);
}

TEST(LambdaRounding, StatedCases)
{
    Lambda l;
    // Halves go away from zero, so 0.5 becomes 1 and -0.5 becomes -1, while 1.49 drops to 1.
    ndarray<double> z = column({ 0.5, -0.5, 1.49 });
    l.rounding(z);
    ASSERT_EQ(l.candidates.size(0), 3);
    ASSERT_EQ(l.candidates.size(1), 1);
    EXPECT_EQ(l.candidates[0], 1);
    EXPECT_EQ(l.candidates[1], -1);
    EXPECT_EQ(l.candidates[2], 1);
    // a transposed view is rounded in its logical shape
    z.m_transposed = true;
    l.rounding(z);
    EXPECT_EQ(l.candidates.size(0), 1);
    EXPECT_EQ(l.candidates.size(1), 3);

    ndarray<double> zb = column({ 0.4, 0.6 }), L(2, 2);
    L(0, 0) = L(1, 1) = 1;
    L(1, 0) = 0.5;
    // Bootstrapping starts at the last element: 0.6 is fixed to 1, and its residual of -0.4 is
    // then passed through L10 to the first element before that is rounded.
    l.bootstrap(zb, L);
    ASSERT_EQ(l.candidates.size(0), 2);
    EXPECT_EQ(l.candidates[1], 1);
    EXPECT_EQ(l.candidates[0], 1); // afcond[0] = 0.4 + 0.4 * 0.5 = 0.6
    // The correction of 0.2 is the same as before, so the smaller start value ends below one half.
    zb[0] = 0.25; // afcond[0] = 0.45 rounds to 0
    l.bootstrap(zb, L);
    EXPECT_EQ(l.candidates[0], 0);
}

// Rounding is std::round to the bit, sign of zero included, at the values
// where a rounding by adding a half goes wrong: just below a half, halves
// where the sum is inexact, and the largest magnitudes with fractions.
TEST(LambdaRounding, EqualsStdRoundAtTheEdges)
{
    const double below = std::nextafter(0.5, 0.0); // 0.49999999999999994
    // From 4503599627370496 = 2^52 upwards doubles have no fraction, so the values just below it
    // are the largest that still end in a half. Infinity must pass through unchanged.
    const std::vector<double> x = { below, -below, 0.5, -0.5, 1.5, -2.5, std::nextafter(1.5, 0.0), -0.3, -0.0,
        1e-310, 2251799813685247.5, 2251799813685248.5, 4503599627370495.5, -4503599627370495.5,
        4503599627370496.0, 1e300, std::numeric_limits<double>::infinity() };
    Lambda l;
    l.rounding(column(x));
    ASSERT_EQ(l.candidates.size(0), static_cast<int>(x.size()));
    for (size_t i = 0; i < x.size(); ++i) {
        const double expected = std::round(x[i]);
        EXPECT_EQ(l.candidates[static_cast<int>(i)], expected) << std::setprecision(17) << x[i];
        // Negative zero equals zero, so the comparison above cannot see its sign; -0.3 has to
        // round to -0.0.
        EXPECT_EQ(std::signbit(l.candidates[static_cast<int>(i)]), std::signbit(expected)) << x[i];
    }
}

// ---------------------------------------------------------------------------
// Brute-force oracle: every integer vector of the smallest box around ahat that holds
// the ellipsoid of the ncands-th best candidate among ahat's rounding and its
// unit-step neighbours.
// ---------------------------------------------------------------------------

struct Ranked {
    // vectors[j] belongs to norms[j]; both are in ascending order of norm.
    std::vector<std::vector<double>> vectors;
    std::vector<double> norms;
};

// The squared norm (z - a)^T Q^-1 (z - a) in the original space, independent of the decorrelation
// under test.
double quadForm(const Mat& Qinv, const Vec& a, const std::vector<double>& z)
{
    Vec e(a.size());
    for (int i = 0; i < a.size(); ++i)
        e(i) = z[i] - a(i);
    return e.dot(Qinv * e);
}

// Returns false when the box is too large to enumerate.
bool bruteForce(const Mat& Q, const Vec& a, int ncands, Ranked& out, long long limit)
{
    const int n = static_cast<int>(a.size());
    const Mat Qinv = Q.inverse();
    std::vector<double> base(n);
    for (int i = 0; i < n; ++i)
        base[i] = std::round(a(i));
    // Rounding and its neighbours give 2n + 1 distinct vectors, so ncands must not exceed that.
    // The smallest case here, n = 1 with three candidates, just fits.
    std::vector<double> seeds { quadForm(Qinv, a, base) };
    for (int i = 0; i < n; ++i)
        for (int s : { -1, 1 }) {
            auto z = base;
            z[i] += s;
            seeds.push_back(quadForm(Qinv, a, z));
        }
    std::sort(seeds.begin(), seeds.end());
    // The ncands-th smallest seed is an upper bound for the true ncands-th norm, since that many
    // integer vectors already reach it. The slight enlargement keeps the seed itself inside.
    const double chi2 = seeds[ncands - 1] * (1 + 1e-9);
    std::vector<long long> lo(n), hi(n);
    long long count = 1;
    for (int i = 0; i < n; ++i) {
        // The ellipsoid extends sqrt(chi2 * Qii) from its centre along axis i. With chi2 = 4 and
        // Qii = 0.25 that is 1, so around 0.3 the integers 0 and 1 remain.
        const double r = std::sqrt(chi2 * Q(i, i));
        lo[i] = static_cast<long long>(std::ceil(a(i) - r));
        hi[i] = static_cast<long long>(std::floor(a(i) + r));
        count *= hi[i] - lo[i] + 1;
        // Checked after every factor, so the product is stopped before further axes could make it
        // overflow.
        if (count > limit) return false;
    }
    std::vector<std::pair<double, std::vector<double>>> best;
    std::vector<double> z(n);
    // Works like an odometer: the first index runs fastest.
    std::vector<long long> idx(lo);
    for (;;) {
        for (int i = 0; i < n; ++i)
            z[i] = static_cast<double>(idx[i]);
        const double q = quadForm(Qinv, a, z);
        // The corners of the box lie outside the ellipsoid and are dropped here.
        if (q <= chi2) best.push_back({ q, z });
        int d = 0;
        // An index past its upper end returns to the lower one and carries into the next axis; d
        // reaches n once every axis has wrapped.
        while (d < n && ++idx[d] > hi[d])
            idx[d] = lo[d], ++d;
        if (d == n) break;
    }
    // Pairs sort by norm first and by vector when the norms are exactly equal, which fixes the
    // order of ties.
    std::sort(best.begin(), best.end());
    if (static_cast<int>(best.size()) < ncands) return false;
    out.vectors.clear();
    out.norms.clear();
    for (int j = 0; j < ncands; ++j) {
        out.norms.push_back(best[j].first);
        out.vectors.push_back(best[j].second);
    }
    return true;
}

TEST(LambdaOracle, SearchesAgreeWithBruteForce)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> offs(-20.0, 20.0);
    std::uniform_real_distribution<double> scale(0.05, 1.0);
    // Indexed by method number, so the entries for 1, 2 and 6 are used.
    int compared[7] = { 0 };
    int fixed6 = 0, rejected6 = 0;
    int trial = 0;
    while (compared[1] + compared[2] + compared[6] < 3 * 300) {
        ++trial;
        // Trials can be skipped for an oversized box, so this limit prevents an endless loop.
        ASSERT_LT(trial, 20000);
        const int n = 1 + trial % 6;
        // The method changes after every six trials while n steps through its six values. Trial 13
        // gives n = 2 and method 6, so the combinations are spread evenly.
        const int method = (trial / 6) % 3 == 0 ? 1 : ((trial / 6) % 3 == 1 ? 2 : 6);
        // A method that has its 300 comparisons is skipped before anything is drawn from the
        // generator.
        if (compared[method] >= 300) continue;
        const Mat Q = randomCovariance(rng, n, 0.6, 0.02, 0.5) * scale(rng);
        Vec a(n);
        for (int i = 0; i < n; ++i)
            a(i) = offs(rng);
        int ncands = 2;
        // The ratio test needs the two best norms, so method 6 keeps two candidates.
        if (method != 6) ncands = 1 + trial % 3;
        if (method == 2) ncands = std::min(ncands, n + 1); // exact start radius
        Ranked oracle;
        // Nothing is counted for a problem the oracle cannot enumerate; another one takes its
        // place.
        if (!bruteForce(Q, a, ncands, oracle, 200000)) continue;
        SCOPED_TRACE(testing::Message()
            << "trial " << trial << " method " << method << " n " << n << " ncands " << ncands);

        Lambda l;
        l.method = method;
        l.defaultConfigure();
        // Must follow defaultConfigure, which would put the count back to 2.
        l.ncands = ncands;
        l.checkOptions();
        const ndarray<double> A = column(std::vector<double>(a.data(), a.data() + n));
        ASSERT_TRUE(l.process(A, toArray(Q)));
        const Mat Qinv = Q.inverse();
        // Norms do not change under the integer transformation, so values found in the
        // decorrelated space can be compared with the oracle's directly.
        for (int j = 0; j < ncands; ++j) {
            // tolerance: rounding of the decorrelated factors, relative to the norm
            const double tol = 1e-9 * std::max(1.0, oracle.norms[j]);
            EXPECT_NEAR(l.squaredNorms[j], oracle.norms[j], tol) << "candidate " << j;
        }
        if (method == 6 && l.fixedCount == 0) {
            ++rejected6;
            // The ratio is best over second best, so a large value means the two are hard to tell
            // apart. Both norms stay available after a rejection.
            EXPECT_GT(l.squaredNorms[0] / l.squaredNorms[1], l.ratioThreshold);
            // A rejected fix leaves one column with the float vector in place of the two integer
            // candidates.
            ASSERT_EQ(l.candidates.size(1), 1);
            for (int i = 0; i < n; ++i)
                EXPECT_NEAR(l.candidates[i], a(i), 1e-9);
        } else {
            if (method == 6) ++fixed6;
            EXPECT_EQ(l.fixedCount, n);
            ASSERT_EQ(l.candidates.size(0), n);
            ASSERT_EQ(l.candidates.size(1), method == 6 ? 2 : ncands);
            for (int j = 0; j < l.candidates.size(1); ++j) {
                std::vector<double> z(n);
                for (int i = 0; i < n; ++i) {
                    z[i] = l.candidates(i, j);
                    // The back-transformation can leave tiny fractions, which are bounded here and
                    // removed before the exact comparison.
                    EXPECT_NEAR(z[i], std::round(z[i]), 1e-9);
                    z[i] = std::round(z[i]);
                }
                if (z != oracle.vectors[j]) {
                    // only a tie may reorder candidates
                    EXPECT_NEAR(quadForm(Qinv, a, z), oracle.norms[j], 1e-9 * std::max(1.0, oracle.norms[j]))
                        << "candidate " << j;
                }
            }
        }
        // Counted at the end, so skipped problems do not use up the quota.
        ++compared[method];
    }
    EXPECT_EQ(compared[1], 300);
    EXPECT_EQ(compared[2], 300);
    EXPECT_EQ(compared[6], 300);
    // both outcomes of the ratio test were exercised
    EXPECT_GT(fixed6, 10);
    // Without these minimum counts one branch of the method 6 checks could go unused unnoticed.
    EXPECT_GT(rejected6, 10);
}

// ---------------------------------------------------------------------------
// process
// ---------------------------------------------------------------------------

TEST(LambdaProcess, DecorrelatedTwoByTwoFixesToTheBestInteger)
{
    Mat Q(2, 2);
    // The strong correlation makes plain rounding wrong: (2, 4) has the squared norm 1.30 and (2,
    // 5) only 0.13.
    Q << 3.3, 7.4, 7.4, 17.1;
    for (int method : { 1, 2, 6 }) {
        SCOPED_TRACE(method);
        Lambda l;
        l.method = method;
        l.defaultConfigure();
        // The best norm cannot exceed the second one, so a threshold of 1 accepts any pair.
        if (method == 6) l.MU = 1.0; // accept whatever the ratio
        l.checkOptions();
        ASSERT_TRUE(l.process(column({ 1.6, 3.9 }), toArray(Q)));
        EXPECT_EQ(l.fixedCount, 2);
        EXPECT_EQ(l.candidates(0, 0), 2);
        EXPECT_EQ(l.candidates(1, 0), 5);
        const Mat Z = toMat(l.transform);
        EXPECT_NEAR(std::fabs(Z.determinant()), 1, 1e-12);
        // The reported covariance must be the input carried through the reported transformation.
        EXPECT_TRUE(toMat(l.decorrelatedCovariance).isApprox(Z.transpose() * Q * Z, 1e-12));
    }
}

TEST(LambdaProcess, SymmetryAndDefinitenessChecks)
{
    struct Case {
        double q01, q10, q11;
        bool ok;
        const char* message;
    };
    // A difference of 1e-8 between the off-diagonal elements is refused and 0.9e-8 accepted, so
    // the limit itself counts as asymmetric. The matrix with 2 off the diagonal has the
    // eigenvalues 3 and -1.
    const Case cases[] = {
        { 0.0, 1e-8, 1.0, false, "Variance-covariance matrix is not symmetric!\n" },
        { 0.0, 0.9e-8, 1.0, true, "" },
        { 2.0, 2.0, 1.0, false, "Variance-covariance matrix is not positive definite!\n" },
        // singular: the eigen-solver finds a rounding-level positive eigenvalue, the
        // factorisation a zero conditional variance
        { 1.0, 1.0, 1.0, false,
            "Lambda::process:: decorrelated covariance is not finite and positive definite\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Lambda l;
        // A leftover value from an earlier run must not survive a rejection.
        l.fixedCount = 9;
        ndarray<double> Q(2, 2);
        Q(0, 0) = 1;
        Q(0, 1) = c.q01;
        Q(1, 0) = c.q10;
        Q(1, 1) = c.q11;
        bool ok = true;
        const std::string err = captureStderr([&] { ok = l.process(column({ 0.2, 0.1 }), Q); });
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(l.fixedCount, c.ok ? 2 : 0);
    }
}

TEST(LambdaProcess, SplitsTheFloatVector)
{
    // Method 3 on an identity covariance: integer parts plus the rounded fractions.
    Lambda l;
    l.method = 3;
    l.defaultConfigure();
    ndarray<double> Q(2, 2);
    Q(0, 0) = Q(1, 1) = 1;
    ASSERT_TRUE(l.process(column({ 2.7, -1.2 }), Q));
    // The split truncates toward zero, so -1.2 becomes -1 and -0.2. The fractions round to 1 and
    // 0, and adding the integer parts back gives 3 and -1.
    EXPECT_NEAR(l.m_ahat[0], 0.7, 1e-15);
    EXPECT_NEAR(l.m_ahat[1], -0.2, 1e-15);
    EXPECT_EQ(l.candidates[0], 3);
    EXPECT_EQ(l.candidates[1], -1);
    // bootstrapping of a correlated pair
    Mat Qc(2, 2);
    Qc << 4, 1, 1, 1;
    l.method = 4;
    l.defaultConfigure();
    ASSERT_TRUE(l.process(column({ 10.45, -3.2 }), toArray(Qc)));
    EXPECT_EQ(l.fixedCount, 2);
    EXPECT_EQ(l.candidates.size(1), 1);
    // Qc is decorrelated to diag(3, 1) with z = (f0 - f1, f1) = (0.65, -0.2) from the
    // fractions (0.45, -0.2): z = (1, 0), back to (1 + 0, 0) plus the integer parts (10, -3)
    EXPECT_EQ(l.candidates[0], 11);
    EXPECT_EQ(l.candidates[1], -3);
}

TEST(LambdaProcess, Method6RatioTest)
{
    // n = 1 with a tiny variance: success rate 1, mu = 1, every pair passes.
    {
        Lambda l;
        l.method = 6;
        l.defaultConfigure();
        l.checkOptions();
        ndarray<double> Q(1, 1);
        Q[0] = 0.01;
        ASSERT_TRUE(l.process(column({ 4.3 }), Q));
        // With a standard deviation of 0.1 the failure rate is about 5.7e-7, far below 0.001,
        // where the table holds 1.
        EXPECT_EQ(l.ratioThreshold, 1.0);
        EXPECT_EQ(l.fixedCount, 1);
        EXPECT_EQ(l.candidates(0, 0), 4);
        EXPECT_EQ(l.candidates(0, 1), 5);
    }
    // Equal best and second norms: ratio 1, rejected for mu < 1; the float vector is returned.
    {
        Lambda l;
        l.method = 6;
        l.defaultConfigure();
        l.P0 = 0.01;
        // A given MU is used as it stands and the table is not consulted.
        l.MU = 0.9;
        l.checkOptions();
        ndarray<double> Q(1, 1);
        Q[0] = 0.04;
        ASSERT_TRUE(l.process(column({ -7.5 }), Q));
        // The fraction -0.5 is equally far from 0 and -1, so both norms are 0.25 / 0.04 = 6.25.
        EXPECT_EQ(l.squaredNorms[0], l.squaredNorms[1]);
        EXPECT_EQ(l.fixedCount, 0);
        EXPECT_EQ(l.ratioThreshold, 0.9);
        ASSERT_EQ(l.candidates.size(0), 1);
        ASSERT_EQ(l.candidates.size(1), 1);
        EXPECT_NEAR(l.candidates[0], -7.5, 1e-15);
    }
    // Weak ambiguities: the threshold comes from the table.
    {
        Lambda l;
        l.method = 6;
        l.defaultConfigure();
        l.checkOptions();
        Mat Q = Mat::Identity(3, 3) * 0.05;
        ASSERT_TRUE(l.process(column({ 0.1, 0.2, 0.45 }), toArray(Q)));
        // Each variance of 0.05 gives a success probability of about 0.975. The product of three
        // is about 0.926, so the failure rate to look up is about 0.074.
        double ps = 1;
        for (int i = 0; i < 3; ++i)
            ps *= 2 * Lambda::normcdf(1 / (2 * std::sqrt(l.m_D[i]))) - 1;
        // process must pass the number of ambiguities and the complement of the success rate to
        // the table lookup.
        EXPECT_NEAR(l.ratioThreshold, l.ratioinv(0.001, 1 - ps, 3), 1e-12);
        EXPECT_LT(l.ratioThreshold, 1.0);
        EXPECT_GT(l.ratioThreshold, 0.0);
    }
}

TEST(LambdaProcess, ReuseSequence)
{
    std::mt19937 rng(11);
    const Mat Q = randomCovariance(rng, 4, 1.0, 0.05, 0.4);
    // The engines' order: method 6, then method 5 with REUSE when nothing was fixed.
    Lambda l;
    l.method = 6;
    l.defaultConfigure();
    l.checkOptions();
    ASSERT_TRUE(l.process(column({ 0.4, 1.5, -2.5, 3.45 }), toArray(Q)));
    // Copies of the factors after the first run; the second run must leave them bit for bit the
    // same.
    const Mat z = toMat(l.m_zhat), L = toMat(l.m_L), D = toMat(l.m_D), Z = toMat(l.m_Z), iZt = toMat(l.m_iZt);
    ndarray<double> first;
    first.reset(l.candidates);

    l.method = 5;
    l.defaultConfigure();
    // Has to come after defaultConfigure, which clears the flag.
    l.parse("REUSE", 1);
    l.checkOptions();
    EXPECT_TRUE(l.reuse);
    // an asymmetric covariance is not looked at; the integer parts come from the new ahat
    Mat Qbad = Q;
    // A difference of 1 is far beyond the symmetry limit, so success shows that the reused run
    // skipped that test.
    Qbad(0, 1) += 1.0;
    ASSERT_TRUE(l.process(column({ 3.4, -1.5, -2.5, 10.45 }), toArray(Qbad)));
    EXPECT_EQ(toMat(l.m_zhat), z);
    EXPECT_EQ(toMat(l.m_L), L);
    EXPECT_EQ(toMat(l.m_D), D);
    EXPECT_EQ(toMat(l.m_Z), Z);
    EXPECT_EQ(toMat(l.m_iZt), iZt);

    // Same fractions: the method-5 result moves by the integer shift (3, -2, 0, 7)
    // against a method-5 run without reuse on the original vector.
    Lambda ref;
    ref.method = 5;
    ref.defaultConfigure();
    ref.checkOptions();
    ASSERT_TRUE(ref.process(column({ 0.4, 1.5, -2.5, 3.45 }), toArray(Q)));
    ASSERT_EQ(ref.fixedCount, l.fixedCount);
    ASSERT_EQ(ref.candidates.size(1), l.candidates.size(1));
    // Differences of the truncated parts: 1.5 gives 1 and -1.5 gives -1, hence -2 although the
    // values differ by 3. The new fraction -0.5 plays no part, because zhat is kept from the first
    // run.
    const double shift[4] = { 3, -2, 0, 7 };
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(l.candidates(i, 0), ref.candidates(i, 0) + shift[i], 1e-9);
}

// Partial fixing on hand-made factors: Qzhat = L^T diag(D) L, Z = I.
struct ParFixture {
    // D is a 1 x 2 row and zhat a 2 x 1 column, the shapes parsearch is given below.
    ndarray<double> zhat, Qzhat, Z, L, D;
    ParFixture(double d0, double d1)
        : zhat(2, 1)
        , Qzhat(2, 2)
        , Z(2, 2)
        , L(2, 2)
        , D(1, 2)
    {
        zhat[0] = 0.3;
        zhat[1] = 2.2;
        L(0, 0) = L(1, 1) = 1;
        L(1, 0) = 0.4;
        D[0] = d0;
        D[1] = d1;
        Mat Lm = toMat(L);
        // Builds the covariance from the factors so that the two agree: [[d0 + 0.16 d1, 0.4 d1],
        // [0.4 d1, d1]]. For d = (1, 0.01) that is [[1.0016, 0.004], [0.004, 0.01]].
        Mat Qm = Lm.transpose() * toMat(D).row(0).asDiagonal() * Lm;
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                Qzhat(i, j) = Qm(i, j);
        // With an identity transformation, decorrelated and original space coincide and the
        // results can be read directly.
        Z(0, 0) = Z(1, 1) = 1;
    }
};

TEST(LambdaParsearch, FixesTheLastAmbiguityOnly)
{
    // The first ambiguity is weak and the last one precise. Both together reach a success rate of
    // about 0.383, the last alone 0.9999994, so 0.995 allows just the last.
    ParFixture f(1, 0.01);
    Lambda l;
    // Start values that no subset result can have, so both must be rewritten by the call.
    l.successRate = -1;
    l.fixedCount = 2;
    l.parsearch(f.zhat, f.Qzhat, f.Z, f.L, f.D, 0.995, 2);
    EXPECT_EQ(l.fixedCount, 1);
    const double ps1 = 2 * Lambda::normcdf(1 / (2 * std::sqrt(0.01))) - 1;
    EXPECT_NEAR(l.successRate, ps1, 1e-15);
    EXPECT_NEAR(l.successRate, 0.9999994, 1e-7);
    ASSERT_EQ(l.decorrelatedCovariance.size(0), 1);
    ASSERT_EQ(l.decorrelatedCovariance.size(1), 1);
    EXPECT_NEAR(l.decorrelatedCovariance[0], f.Qzhat(1, 1), 1e-15);
    ASSERT_EQ(l.transform.size(0), 2);
    ASSERT_EQ(l.transform.size(1), 1);
    // The transformation keeps the column of the fixed ambiguity and drops the other.
    EXPECT_EQ(l.transform(0, 0), 0);
    EXPECT_EQ(l.transform(1, 0), 1);
    // candidates: z1 fixed to 2 (then 3); z0 adjusted by the conditional regression
    ASSERT_EQ(l.candidates.size(0), 2);
    ASSERT_EQ(l.candidates.size(1), 2);
    // The regression gain is 0.004 / 0.01 = 0.4. Fixing z1 to 2 moves z0 from 0.3 to 0.22, and
    // fixing it to 3 moves it to 0.62.
    const double gain = f.Qzhat(0, 1) / f.Qzhat(1, 1);
    EXPECT_EQ(l.candidates(1, 0), 2);
    EXPECT_EQ(l.candidates(1, 1), 3);
    EXPECT_NEAR(l.candidates(0, 0), 0.3 - gain * (2.2 - 2), 1e-12);
    EXPECT_NEAR(l.candidates(0, 1), 0.3 - gain * (2.2 - 3), 1e-12);
    // Only the fixed ambiguity enters the norm: 0.2^2 / 0.01 = 4.
    EXPECT_NEAR(l.squaredNorms[0], 0.04 / 0.01, 1e-12);
    // Ps(0) about 0.383
    double ps0 = ps1 * (2 * Lambda::normcdf(0.5) - 1);
    EXPECT_NEAR(ps0, 0.383, 1e-3);
}

TEST(LambdaParsearch, KeepsTheFloatVector)
{
    struct Case {
        double d0, d1, P0;
        const char* why;
    };
    ParFixture probe(0.02, 0.03);
    // Repeats the success-rate expression factor by factor, because the second case needs a P0
    // that equals Ps(0) to the last bit.
    const double psAll = (2 * Lambda::normcdf(1 / (2 * std::sqrt(0.02))) - 1)
        * (2 * Lambda::normcdf(1 / (2 * std::sqrt(0.03))) - 1);
    // In the first case the last ambiguity has variance 1 and reaches just 0.383 alone; adding
    // others can only lower that. The second case pins the behaviour at equality.
    const Case cases[] = {
        { 0.01, 1, 0.995, "no subset reaches P0" },
        { 0.02, 0.03, psAll, "P0 equal to Ps(0)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ParFixture f(c.d0, c.d1);
        Lambda l;
        l.successRate = -1;
        // The odd size and the 42 mark these results as old: when nothing is fixed, parsearch must
        // leave transform, squaredNorms and successRate alone.
        l.transform.reset(3, 3);
        l.squaredNorms.reset(1, 2);
        l.squaredNorms[0] = 42;
        l.fixedCount = 2;
        l.parsearch(f.zhat, f.Qzhat, f.Z, f.L, f.D, c.P0, 2);
        EXPECT_EQ(l.fixedCount, 0);
        ASSERT_EQ(l.candidates.size(0), 2);
        ASSERT_EQ(l.candidates.size(1), 1);
        EXPECT_EQ(l.candidates[0], 0.3);
        EXPECT_EQ(l.candidates[1], 2.2);
        EXPECT_EQ(l.successRate, -1);
        EXPECT_EQ(l.transform.size(0), 3);
        EXPECT_EQ(l.squaredNorms[0], 42);
    }
}

TEST(LambdaParsearch, FixesAllWhenPsExceedsP0)
{
    // The success rates are about 0.9999994 and 0.9996, so their product passes 0.995 and the full
    // set is fixed.
    ParFixture f(0.01, 0.02);
    Lambda l;
    l.successRate = -1;
    l.fixedCount = 2;
    l.parsearch(f.zhat, f.Qzhat, f.Z, f.L, f.D, 0.995, 2);
    EXPECT_EQ(l.fixedCount, 2);
    // The rate is not written when all ambiguities are fixed, so the caller's value remains.
    EXPECT_EQ(l.successRate, -1);
    EXPECT_EQ(l.candidates.size(0), 2);
    EXPECT_EQ(l.candidates.size(1), 2);
    EXPECT_EQ(l.decorrelatedCovariance.size(0), 2);
    EXPECT_EQ(l.transform.size(1), 2);
}

TEST(LambdaParsearch, ProcessMethod5AdjustsTheFloatPartInTheOriginalSpace)
{
    // Random covariances with a spread of conditional variances: many runs fix a proper
    // subset. For each, the fixed combinations Zf^T a are integers and the rest is the
    // conditional least-squares adjustment a - Q Zf (Zf^T Q Zf)^-1 (Zf^T ahat - zf).
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> offs(-5.0, 5.0);
    int subsets = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const int n = 3 + trial % 4;
        // The conditional variances spread over a factor of up to 600, so the precise ambiguities
        // can often be fixed while the weak ones cannot.
        const Mat Q = randomCovariance(rng, n, 0.5, 0.0005, 0.3);
        Vec a(n);
        for (int i = 0; i < n; ++i)
            a(i) = offs(rng);
        Lambda l;
        l.method = 5;
        l.defaultConfigure();
        l.checkOptions();
        // Makes the later check meaningful: a value above 0.995 must have been written by this
        // run.
        l.successRate = -1;
        ASSERT_TRUE(l.process(column(std::vector<double>(a.data(), a.data() + n)), toArray(Q)));
        // Runs that fix nothing or everything have no adjusted float part and are left to other
        // tests.
        if (l.fixedCount == 0 || l.fixedCount == n) continue;
        ++subsets;
        SCOPED_TRACE(testing::Message() << "trial " << trial << " n " << n << " fixed " << l.fixedCount);
        const int m = l.fixedCount;
        const Mat Zf = toMat(l.transform);
        // The shapes are checked first, since the products below rely on n rows and one column for
        // each fixed combination.
        ASSERT_EQ(Zf.rows(), n);
        ASSERT_EQ(Zf.cols(), m);
        const Mat Qzf = Zf.transpose() * Q * Zf;
        EXPECT_TRUE(toMat(l.decorrelatedCovariance).isApprox(Qzf, 1e-10));
        EXPECT_GT(l.successRate, 0.995);
        ASSERT_EQ(l.candidates.size(1), 2);
        for (int c = 0; c < 2; ++c) {
            Vec ac(n);
            for (int i = 0; i < n; ++i)
                ac(i) = l.candidates(i, c);
            // Single elements of a partly fixed candidate may be real numbers; the m combinations
            // formed by the columns of Zf are the integers.
            const Vec zf = Zf.transpose() * ac;
            for (int i = 0; i < m; ++i)
                EXPECT_NEAR(zf(i), std::round(zf(i)), 1e-8);
            // Residual of the float combinations against their fixed integers, with the rounding
            // noise of zf removed.
            const Vec e = Zf.transpose() * a - zf.array().round().matrix();
            // Solves with the covariance of the fixed combinations instead of inverting it.
            const Vec expect = a - Q * Zf * Qzf.ldlt().solve(e);
            EXPECT_LT((ac - expect).cwiseAbs().maxCoeff(), 1e-8) << "candidate " << c;
            // squared norm of the subset candidate in the metric of its covariance
            EXPECT_NEAR(l.squaredNorms[c], e.dot(Qzf.ldlt().solve(e)), 1e-8 * (1 + l.squaredNorms[c]));
        }
        EXPECT_LE(l.squaredNorms[0], l.squaredNorms[1]);
    }
    // Guards against a test that passes because no run reached the checks.
    EXPECT_GE(subsets, 10);
}

// ---------------------------------------------------------------------------
// Rejected input (mended faults)
// ---------------------------------------------------------------------------

TEST(LambdaProcess, NonFiniteInputIsRejectedBeforeTheSearch)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<double> a;
        double q01;
        const char* why;
    };
    // One bad element is enough for refusal, whether it is in the vector or in the covariance.
    const Case cases[] = {
        { { 0.3, kNaN }, 0.1, "NaN ambiguity" },
        { { inf, 0.2 }, 0.1, "infinite ambiguity" },
        { { 0.3, 0.2 }, kNaN, "NaN covariance" },
        { { 0.3, 0.2 }, inf, "infinite covariance" },
    };
    // Rounding and bootstrapping are not in this list; the methods named here run a search.
    for (int method : { 1, 2, 5, 6 }) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.why << " method " << method);
            Lambda l;
            l.method = method;
            l.defaultConfigure();
            l.checkOptions();
            ndarray<double> Q(2, 2);
            Q(0, 0) = Q(1, 1) = 1;
            // Both off-diagonal elements get the same value, so the input is not asymmetric by
            // construction and the message must be the one about finite values.
            Q(0, 1) = Q(1, 0) = c.q01;
            bool ok = true;
            const std::string err = captureStderr([&] { ok = l.process(column(c.a), Q); });
            EXPECT_FALSE(ok);
            EXPECT_EQ(l.fixedCount, 0);
            EXPECT_EQ(err, "Lambda::process:: float ambiguities or their covariance are not finite\n");
        }
    }
}

TEST(LambdaProcess, ReuseRefusedAfterARejectedRun)
{
    std::mt19937 rng(17);
    const Mat Q3 = randomCovariance(rng, 3, 1.0, 0.1, 0.5);
    const Mat Q2 = randomCovariance(rng, 2, 1.0, 0.1, 0.5);
    Lambda l;
    l.method = 6;
    l.defaultConfigure();
    l.checkOptions();
    ASSERT_TRUE(l.process(column({ 0.1, 0.2, 0.3 }), toArray(Q3))); // decorrelates a 3-vector

    // A rejected 2-dimensional run leaves the 3-dimensional work arrays stale.
    Mat Qasym = Q2;
    // Well above the symmetry limit, so the run is refused before a new decorrelation replaces the
    // old one.
    Qasym(0, 1) += 0.5;
    // Keeps the expected rejection line out of the test log; its text is checked elsewhere.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(l.process(column({ 0.1, 0.2 }), toArray(Qasym)));
    testing::internal::GetCapturedStderr();

    l.method = 5;
    l.defaultConfigure();
    l.parse("REUSE", 1);
    l.checkOptions();
    bool ok = true;
    std::string err = captureStderr([&] { ok = l.process(column({ 0.1, 0.2 }), toArray(Q2)); });
    // Using the old factors here would combine a 2-element vector with 3 x 3 arrays.
    EXPECT_FALSE(ok);
    EXPECT_EQ(l.fixedCount, 0);
    EXPECT_EQ(err, "Lambda::process:: no decorrelation of this dimension to reuse\n");

    // A fresh object has nothing to reuse either.
    Lambda fresh;
    fresh.method = 5;
    fresh.defaultConfigure();
    fresh.parse("REUSE", 1);
    fresh.checkOptions();
    err = captureStderr([&] { ok = fresh.process(column({ 0.1, 0.2 }), toArray(Q2)); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "Lambda::process:: no decorrelation of this dimension to reuse\n");

    // After a good run of the same dimension, REUSE works again.
    l.reuse = false;
    l.method = 6;
    l.defaultConfigure();
    ASSERT_TRUE(l.process(column({ 0.1, 0.2 }), toArray(Q2)));
    l.method = 5;
    l.defaultConfigure();
    l.parse("REUSE", 1);
    l.checkOptions();
    // The vector has moved by one cycle in its first element and otherwise matches the
    // decorrelated run.
    EXPECT_TRUE(l.process(column({ 1.1, 0.2 }), toArray(Q2)));
}

TEST(LambdaProcess, VariancesTooSmallToSearchAreRefused)
{
    // A variance so small that 1/D overflows: no squared norm could be told from
    // another (the search once returned zeros with norm 0). Refused before the search.
    for (double q : { 1e-320, 1e-250 }) {
        for (int method : { 1, 2, 6 }) {
            SCOPED_TRACE(testing::Message() << q << " method " << method);
            Lambda l;
            l.method = method;
            l.defaultConfigure();
            l.checkOptions();
            ndarray<double> Q(1, 1);
            Q[0] = q;
            bool ok = true;
            const std::string err = captureStderr([&] { ok = l.process(column({ 0.3 }), Q); });
            EXPECT_FALSE(ok);
            EXPECT_EQ(l.fixedCount, 0);
            EXPECT_EQ(err, "Lambda::process:: conditional variances too small to search\n");
        }
    }
}

TEST(LambdaProcessDeathTest, Assertions)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ndarray<double> Q(1, 1);
    Q[0] = 1;
    Lambda l;
    // process checks the method itself, so skipping checkOptions does not let an unknown one
    // through.
    l.method = 8;
    EXPECT_DEATH(l.process(column({ 0.2 }), Q), "Assertion failed: LAMBDA::unknown method, file");
    Lambda m;
    m.method = 6;
    m.defaultConfigure();
    // Set after defaultConfigure and without checkOptions, which would accept a count of 1.
    m.ncands = 1; // the ratio test reads the second norm
    EXPECT_DEATH(m.process(column({ 0.2 }), Q), "Assertion failed: m_array && index<m_size");
}

// ---------------------------------------------------------------------------
// Weak, tiny and rounding-asymmetric covariances (mended faults)
// ---------------------------------------------------------------------------

TEST(LambdaRatioinv, FailureRateRoundingToOneGivesZero)
{
    // 1 - Ps below 1 in double but 1 in single precision used to fall between the
    // rows and give NaN, which no ratio exceeds.
    Lambda l;
    // The first three are below 1 as double but equal to 1 as float, and the assertion below
    // confirms that for each. They must give the same threshold as 1 itself.
    for (double f : { 1.0 - 1e-9, 1.0 - 1e-12, 0.99999999, 1.0 }) {
        SCOPED_TRACE(f);
        ASSERT_EQ(static_cast<float>(f), 1.0f);
        for (int n : { 1, 2, 10, 40, 63 }) {
            EXPECT_EQ(l.ratioinv(0.001, f, n), 0.0);
            EXPECT_EQ(l.ratioinv(0.01, f, n), 0.0);
        }
    }
    // Treating values near 1 as 1 must not let rates clearly above 1 into the table.
    EXPECT_TRUE(std::isnan(l.ratioinv(0.01, 1.5, 3)));
}

TEST(LambdaProcess, Method6DoesNotFixTheWeakestModels)
{
    // Failure rates that round to 1: the threshold is 0 and no fix passes (every
    // one of these passed once through a NaN threshold).
    struct Case {
        int n;
        double variance;
        int problems;
    };
    // For n = 10 and variance 9 each ambiguity succeeds with probability 0.132, and ten of them
    // with about 1.7e-9. The failure rate then equals 1 in single precision. The other two cases
    // get there through a huge variance and through a large n.
    const Case cases[] = { { 10, 9.0, 100 }, { 2, 1e8, 20 }, { 40, 4.0, 5 } };
    std::mt19937 rng(41);
    std::uniform_real_distribution<double> amb(-50.0, 50.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " variance " << c.variance);
        const Mat Q = Mat::Identity(c.n, c.n) * c.variance;
        int fixed = 0;
        for (int p = 0; p < c.problems; ++p) {
            std::vector<double> a(c.n);
            for (double& v : a)
                v = amb(rng);
            Lambda l;
            l.method = 6;
            l.defaultConfigure();
            l.checkOptions();
            ASSERT_TRUE(l.process(column(a), toArray(Q)));
            // With a threshold of 0 any positive ratio is too large, so these problems must all
            // return the float vector.
            EXPECT_EQ(l.ratioThreshold, 0.0);
            if (l.fixedCount > 0) ++fixed;
        }
        EXPECT_EQ(fixed, 0);
    }
}

TEST(LambdaSearch, NormsBeyondAnyFixedRadiusAreFound)
{
    // Qahat = 1e-20 * I, ahat = (0.3, 0.6): the best candidate (0, 1) has the
    // squared norm (0.09 + 0.16) * 1e20 = 2.5e19, beyond a start radius of 1e18
    // (which left zeros with norm 0 as the result).
    Mat Q = Mat::Identity(2, 2) * 1e-20;
    for (int method : { 1, 6 }) {
        SCOPED_TRACE(method);
        Lambda l;
        l.method = method;
        l.defaultConfigure();
        l.checkOptions();
        ASSERT_TRUE(l.process(column({ 0.3, 0.6 }), toArray(Q)));
        ASSERT_EQ(l.candidates.size(1), 2);
        EXPECT_EQ(l.candidates(0, 0), 0);
        EXPECT_EQ(l.candidates(1, 0), 1);
        EXPECT_EQ(l.candidates(0, 1), 0); // (0, 0): (0.09 + 0.36) * 1e20
        EXPECT_EQ(l.candidates(1, 1), 0);
        EXPECT_NEAR(l.squaredNorms[0], 2.5e19, 2.5e19 * 1e-12);
        EXPECT_NEAR(l.squaredNorms[1], 4.5e19, 4.5e19 * 1e-12);
        // For method 6 the tiny variances give a threshold of 1, so the best candidate is accepted
        // despite the huge norms.
        EXPECT_EQ(l.fixedCount, 2);
    }
    // The enumeration's start radius misses the second candidate by rounding: a
    // line and false, no abort.
    Lambda m;
    m.method = 2;
    m.defaultConfigure();
    m.checkOptions();
    bool ok = true;
    const std::string err = captureStderr([&] { ok = m.process(column({ 0.3, 0.6 }), toArray(Q)); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(m.fixedCount, 0);
    // The margin of 1e-6 on the start radius has no effect near 4.5e19, where neighbouring doubles
    // are 8192 apart.
    EXPECT_EQ(err, "Lambda::lsearch:: Not enough candidates were found!!\n");
    // The search on its own, n = 1: candidates 0 and 1, norms 0.09e20 and 0.49e20.
    Lambda s;
    ndarray<double> z(1, 1), L(1, 1), D(1, 1);
    z[0] = 0.3;
    L[0] = 1;
    D[0] = 1e-20;
    // Asks for a third candidate too: -1 is 1.3 away and has the norm 1.69e20. The tolerances
    // below are about 1e-12 of the norms.
    s.ssearch(z, L, D, 3);
    EXPECT_EQ(s.candidates[0], 0);
    EXPECT_EQ(s.candidates[1], 1);
    EXPECT_EQ(s.candidates[2], -1);
    EXPECT_NEAR(s.squaredNorms[0], 9e18, 9e6);
    EXPECT_NEAR(s.squaredNorms[1], 4.9e19, 4.9e7);
    EXPECT_NEAR(s.squaredNorms[2], 1.69e20, 1.69e8);
}

TEST(LambdaProcess, RoundingAsymmetryIsAcceptedRepeatably)
{
    // 1e-11 on one off-diagonal element passes the symmetry test; the covariance
    // then used is the symmetric part, so the positive-definiteness test takes the
    // symmetric eigen-solver (not the randomly started power iteration, which
    // rejected valid matrices at random) and repeated runs agree.
    std::mt19937 rng(2026);
    std::uniform_real_distribution<double> amb(-30.0, 30.0);
    int runs = 0;
    for (int n = 2; n <= 20; ++n) {
        // The largest size gets most of the problems.
        const int problems = n == 20 ? 150 : 8;
        for (int p = 0; p < problems; ++p) {
            SCOPED_TRACE(testing::Message() << "n " << n << " problem " << p);
            Mat Q = randomCovariance(rng, n, 1.0, 0.01, 1.0);
            // Picks a position strictly below the diagonal: i is from 1 to n - 1 and j is smaller
            // than i.
            const int i = 1 + static_cast<int>(rng() % (n - 1));
            const int j = static_cast<int>(rng() % i);
            // Applied to one triangle only; the difference is a thousandth of the symmetry limit
            // of 1e-8.
            Q(i, j) += 1e-11;
            std::vector<double> a(n);
            for (double& v : a)
                v = amb(rng);
            Lambda first, second;
            // Two fresh objects get identical input, so a difference between them could come only
            // from something random or left over.
            for (Lambda* l : { &first, &second }) {
                l->method = 6;
                l->defaultConfigure();
                l->checkOptions();
                ASSERT_TRUE(l->process(column(a), toArray(Q)));
            }
            // Exact equality is intended, since repeated runs must not differ even in the last
            // bit.
            EXPECT_EQ(toMat(first.candidates), toMat(second.candidates));
            EXPECT_EQ(toMat(first.squaredNorms), toMat(second.squaredNorms));
            EXPECT_EQ(first.fixedCount, second.fixedCount);
            // the symmetric part was decorrelated
            EXPECT_EQ(first.m_Qahat(i, j), first.m_Qahat(j, i));
            // The average must match to the bit, which shows that neither triangle was simply
            // copied over the other.
            EXPECT_EQ(first.m_Qahat(i, j), (Q(i, j) + Q(j, i)) / 2);
            ++runs;
        }
    }
    // Sizes 2 to 19 are 18 values with 8 problems each, and size 20 adds 150, so 294 runs in all.
    EXPECT_EQ(runs, 18 * 8 + 150);
}

TEST(LambdaProcess, EpochWithoutAmbiguities)
{
    for (int method : { 1, 5, 6 }) {
        SCOPED_TRACE(method);
        Lambda l;
        l.method = method;
        l.defaultConfigure();
        l.checkOptions();
        // A count left from an earlier epoch must be cleared even when there is nothing to
        // resolve.
        l.fixedCount = 7;
        ndarray<double> a, Q;
        bool ok = true;
        const std::string err = captureStderr([&] { ok = l.process(a, Q); });
        // An empty problem is reported as a failure with a message, not as a success with zero
        // ambiguities fixed, and it does not abort.
        EXPECT_FALSE(ok);
        EXPECT_EQ(l.fixedCount, 0);
        EXPECT_EQ(err, "Lambda::process:: no ambiguities to resolve\n");
    }
}

TEST(LambdaOptionsDeathTest, CandidateCountBelowOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int ncands : { 0, -2 }) {
        for (int method : { 1, 2, 5, 6 }) {
            SCOPED_TRACE(testing::Message() << ncands << " method " << method);
            Lambda l;
            l.method = method;
            l.defaultConfigure();
            // Assigned after defaultConfigure, which would overwrite it. The limit of one
            // candidate holds for each method listed, not just for the ratio test.
            l.ncands = ncands;
            EXPECT_DEATH(l.checkOptions(), "Assertion failed: Number of candidates must be at least 1, file");
        }
    }
}

} // namespace
