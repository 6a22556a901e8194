// Lambda::process against stored results: 2,000 problems of both kinds (random
// covariances, n = 1 to 40; dual-frequency double differences, n = 6 to 40) with
// methods 1, 2 (n up to 16), 5 and 6, each run by a fresh object. The stored
// file was written by the straightforward implementation (heap work arrays per
// call, eigenvectors accumulated in the definiteness test) that the present one
// replaces; candidates, fixed counts, thresholds and success rates must be the
// same and the squared norms equal to 1e-12 relative.
#include "quorra/lambda/lambda.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/lambda_problems.h"

namespace {

// One stored line: index, method, ok, fixedCount, n, ratioThreshold, successRate,
// then for an accepted run the candidate rows and columns, the number of squared
// norms, the norms and the candidates (row-major).
struct Stored {
    int index = 0, method = 0, ok = 0, fixedCount = 0, n = 0;
    double ratioThreshold = 0, successRate = 0;
    int rows = 0, cols = 0, norms = 0;
    std::vector<double> squaredNorms, candidates;
};

double parse(const std::string& s)
{
    return s == "nan" || s == "-nan" ? std::nan("") : std::stod(s);
}

std::vector<Stored> readStored()
{
    std::ifstream in(std::string(KERLON_SOURCE_DIR) + "/tests/data/lambda/reference.txt");
    std::vector<Stored> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        Stored s;
        std::string thr, ps;
        ss >> s.index >> s.method >> s.ok >> s.fixedCount >> s.n >> thr >> ps;
        s.ratioThreshold = parse(thr);
        s.successRate = parse(ps);
        if (s.ok) {
            ss >> s.rows >> s.cols >> s.norms;
            std::string v;
            for (int j = 0; j < s.norms && ss >> v; ++j)
                s.squaredNorms.push_back(parse(v));
            while (ss >> v)
                s.candidates.push_back(parse(v));
        }
        out.push_back(std::move(s));
    }
    return out;
}

void expectSame(double got, double want, double relTol, const char* what)
{
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << what;
    } else {
        EXPECT_NEAR(got, want, relTol * std::max(1.0, std::fabs(want))) << what;
    }
}

TEST(LambdaReference, StoredResultsOfTwoThousandProblems)
{
    const std::vector<Stored> stored = readStored();
    ASSERT_EQ(stored.size(), 2000u);
    int fixedRuns = 0, floatRuns = 0;
    for (const Stored& s : stored) {
        SCOPED_TRACE(testing::Message() << "problem " << s.index << " method " << s.method << " n " << s.n);
        kerlon::test::ProblemSource source(7000u + static_cast<unsigned>(s.index));
        const kerlon::test::LambdaProblem p
            = s.index % 2 == 1 ? source.doubleDifferences(s.n) : source.random(s.n);
        Lambda l;
        l.method = s.method;
        l.defaultConfigure();
        l.checkOptions();
        testing::internal::CaptureStderr();
        const bool ok = l.process(p.ahat, p.Qahat);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_EQ(ok, s.ok == 1);
        EXPECT_EQ(l.fixedCount, s.fixedCount);
        expectSame(l.ratioThreshold, s.ratioThreshold, 1e-12, "ratio threshold");
        expectSame(l.successRate, s.successRate, 1e-12, "success rate");
        if (!ok) continue;
        ASSERT_EQ(l.candidates.size(0), s.rows);
        ASSERT_EQ(l.candidates.size(1), s.cols);
        ASSERT_EQ(l.squaredNorms.m_size, s.norms);
        for (int j = 0; j < s.norms; ++j)
            EXPECT_NEAR(l.squaredNorms[j], s.squaredNorms[j], 1e-12 * std::fabs(s.squaredNorms[j])) << j;
        ASSERT_EQ(static_cast<int>(s.candidates.size()), s.rows * s.cols);
        for (int r = 0; r < s.rows * s.cols; ++r) {
            const double want = s.candidates[r];
            if (want == std::round(want)) {
                EXPECT_EQ(l.candidates[r], want) << "candidate element " << r;
            } else {
                // float parts (kept or adjusted): equal to rounding
                EXPECT_NEAR(l.candidates[r], want, 1e-9 * std::max(1.0, std::fabs(want))) << r;
            }
        }
        (s.fixedCount > 0 ? fixedRuns : floatRuns) += 1;
    }
    // both outcomes are represented
    EXPECT_GT(fixedRuns, 500);
    EXPECT_GT(floatRuns, 100);
}

} // namespace
