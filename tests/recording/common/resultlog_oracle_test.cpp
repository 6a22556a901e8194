// The result log's MAT-files read by independent readers: SciPy (whosmat and
// loadmat) gives exactly the expected names, order, classes and shapes, and
// values equal to the run's text logs; Octave loads the same values; the
// history converted at push gives the bytes of converting at exit.
#include "common/resultlog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "quorra/utils.h"
#include "recording/common/matoracles.h"
#include "recording/common/matresults.h"
#include "recording/common/scenario.h"
#include "support/tempdir.h"

using namespace kerlon::test;

namespace {

// Fixed start time handed to the log as its clock, so a run does not depend on the wall clock.
constexpr std::time_t kStart = 1714568400; // 2024-05-01 13:00:00 UTC

// Reads a text log as rows of numbers. Empty fields are dropped because an observation line with
// fewer than 32 satellites ends in a TAB, which fields() turns into one more, empty entry. strtod
// would read that as 0 and upset the size checks below. A written "nan" parses to NaN.
std::vector<std::vector<double>> numericLines(const std::string& path)
{
    std::vector<std::vector<double>> out;
    for (const auto& l : lines(readFile(path))) {
        std::vector<double> row;
        for (const auto& f : fields(l))
            if (!f.empty()) row.push_back(std::strtod(f.c_str(), nullptr));
        out.push_back(row);
    }
    return out;
}

// The result points into vars, so vars must outlive it; null when no variable has that name.
const MatVar* find(const std::vector<MatVar>& vars, const std::string& name)
{
    for (const auto& v : vars)
        if (v.name == name) return &v;
    return nullptr;
}

// Both oracles load the file; they print the same values. Returns SciPy's view.
std::vector<MatVar> load(const std::string& path)
{
    const CommandRun py = scipyDump(path);
    // EXPECT, not ASSERT: the fatal form needs a void function, and this one returns a value.
    // After a failed dump the parsing therefore still runs.
    EXPECT_EQ(py.status, 0) << path;
    const CommandRun oct = octaveDump(path);
    EXPECT_EQ(oct.status, 0) << path;
    EXPECT_EQ(oct.out, py.out) << path;
    return parseDump(py.out);
}

// Compares with a value read from a text log with nine decimals in exponent form. Rounding there
// shifts a value by at most 5e-10 of itself, so a rel of 1e-9 covers it. For a want of 0 only the
// 1e-300 remains, in effect equality. NaN needs its own branch because EXPECT_NEAR fails on it.
void expectRelative(double got, double want, double rel, const std::string& what)
{
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << what;
        return;
    }
    EXPECT_NEAR(got, want, std::fabs(want) * rel + 1e-300) << what;
}

} // namespace

// The parameter is the number of epochs recorded before the log is saved.
class ResultLogOracle : public testing::TestWithParam<int> { };

TEST_P(ResultLogOracle, MatFilesAgreeWithTextLogs)
{
    const int n = GetParam();
    TempDir dir("resultlog");
    ResultLog log([] { return kStart; });
    log.openLogs(dir.path(), true, true, '0', {});
    // Set before the first epoch is recorded: the conversion at exit further down is given this
    // same position and has to produce identical bytes.
    log.m_lat = 36.4;
    log.m_lon = 127.3;
    std::vector<_gps_data> gpsAtExit;
    std::vector<_tarvo_data> ssrAtExit;
    testing::internal::CaptureStderr();
    for (int j = 0; j < n; ++j) {
        const Solution s = scenarioSolution(j);
        record(log, s, '0', {});
        // Copies, since s ends with each pass and these epochs are converted again after the log
        // has been saved.
        gpsAtExit.push_back(*s.gps);
        ssrAtExit.push_back(*s.ssr);
    }
    std::vector<_gnss_ephemeris> ephs;
    // With no epochs no ephemerides are pushed either, so the run with n = 0 also covers an empty
    // ephemeris store.
    if (n > 0) {
        for (int prn : { 2, 5, 7, 13 })
            ephs.push_back(ephemeris(prn, 40 + prn));
        ephs.push_back(ephemeris(19, 59, -1)); // negative A: NaN square root
        for (const auto& e : ephs) {
            // Both calls get the ephemerides in the same order, because the text log and the
            // MAT-file are compared row by row.
            log.writeEphemeris(e);
            log.pushEphemeris(e);
        }
    }
    testing::internal::GetCapturedStderr(); // the interpolator's lines about PRN 28
    testing::internal::CaptureStdout();
    log.save('0', {}, true);
    const std::string console = testing::internal::GetCapturedStdout();

    const auto path = [&](const char* prefix, const char* ext) {
        return dir.file(std::string(prefix) + log.m_timestamp + ext);
    };
    // An empty run leaves no position or correction MAT-file, while the observation and ephemeris
    // files exist and load with zero variables.
    if (n == 0) {
        EXPECT_EQ(console, "# of points = 0\ngps data size 0\nephem DB length 0\n");
        EXPECT_FALSE(filesystem::exist(path("pos_", ".mat")));
        EXPECT_FALSE(filesystem::exist(path("ssrData_", ".mat")));
        for (const char* p : { "gpsData_", "ephem_" }) {
            EXPECT_EQ(readFile(path(p, ".mat")).size(), 128u) << p; // the header alone
            const CommandRun py = scipyDump(path(p, ".mat"));
            EXPECT_EQ(py.status, 0);
            EXPECT_EQ(parseDump(py.out).size(), 0u);
            EXPECT_EQ(octaveVariableCount(path(p, ".mat")), "0\n");
        }
        return;
    }
    EXPECT_EQ(console, "# of points = " + std::to_string(n) + "\n");
    const std::string N = std::to_string(n);

    // Positions.
    const auto pos = load(path("pos_", ".mat"));
    EXPECT_EQ(layout(pos),
        "epoch double " + N + "x1\nssrEpoch double " + N + "x1\nephSize double " + N + "x1\nquality double "
            + N + "x1\nxyz double " + N + "x3\n");
    const auto posText = numericLines(path("pos_", ".txt"));
    ASSERT_EQ(posText.size(), size_t(n));
    for (int j = 0; j < n; ++j) {
        // Epochs and quality are integers in the text, so they are compared exactly; only the
        // coordinates need a tolerance for their nine decimals.
        EXPECT_EQ(find(pos, "epoch")->at(j, 0), posText[j][0]);
        EXPECT_EQ(find(pos, "ssrEpoch")->at(j, 0), posText[j][1]);
        EXPECT_EQ(find(pos, "quality")->at(j, 0), posText[j][2]);
        // The text line has no such column, so the expected value comes from the scenario's
        // pattern: epoch 5 gives 10 + 1 = 11.
        EXPECT_EQ(find(pos, "ephSize")->at(j, 0), 10 + j % 4);
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(find(pos, "xyz")->at(j, c), posText[j][3 + c], 1e-9);
    }

    // Observations.
    const auto gps = load(path("gpsData_", ".mat"));
    const std::string s32 = " double " + N + "x32\n";
    EXPECT_EQ(layout(gps),
        "gpsvask struct 1x1 GPSTime,PRN_SV,PRangeC1,PRangeP2,CPL1,CPL2\n  - double " + N + "x3\n  -" + s32
            + "  -" + s32 + "  -" + s32 + "  -" + s32 + "  -" + s32);
    ASSERT_EQ(gps.size(), 7u);
    // Entry 0 is the struct itself; its six fields follow in the order checked above.
    const MatVar &time = gps[1], &prn = gps[2], &c1 = gps[3], &p2 = gps[4], &l1 = gps[5], &l2 = gps[6];
    const auto gpsText = numericLines(path("gpsData_", ".txt"));
    ASSERT_EQ(gpsText.size(), size_t(n));
    for (int j = 0; j < n; ++j) {
        const auto& t = gpsText[j];
        const int nsv = static_cast<int>(t[0]);
        // Fatal, because the loop below indexes t by nsv: 8 satellites need 3 + 40 = 43 values.
        ASSERT_EQ(t.size(), size_t(3 + 5 * nsv));
        EXPECT_EQ(time.at(j, 0), nsv);
        EXPECT_EQ(time.at(j, 1), t[1]);
        EXPECT_EQ(time.at(j, 2), t[2]);
        bool seen[32] = {};
        for (int k = 0; k < nsv; ++k) {
            // PRN_SV is packed in line order, the other matrices have one column per PRN. If the
            // third group (k = 2, starting at t[13]) holds PRN 7, then PRN_SV has 7 in column 2
            // and the codes and phases are in column 6.
            const int p = static_cast<int>(t[3 + 5 * k]);
            seen[p - 1] = true;
            EXPECT_EQ(prn.at(j, k), p);
            EXPECT_NEAR(c1.at(j, p - 1), t[4 + 5 * k], 1e-9);
            EXPECT_NEAR(p2.at(j, p - 1), t[5 + 5 * k], 1e-9);
            EXPECT_NEAR(l1.at(j, p - 1), t[6 + 5 * k], 1e-9);
            EXPECT_NEAR(l2.at(j, p - 1), t[7 + 5 * k], 1e-9);
        }
        for (int c = nsv; c < 32; ++c)
            EXPECT_TRUE(std::isnan(prn.at(j, c))) << j << " " << c;
        for (int c = 0; c < 32; ++c)
            if (!seen[c]) {
                for (const MatVar* m : { &c1, &p2, &l1, &l2 })
                    EXPECT_TRUE(std::isnan(m->at(j, c))) << j << " " << c;
            }
    }

    // Corrections.
    const auto ssr = load(path("ssrData_", ".mat"));
    EXPECT_EQ(layout(ssr),
        "epoch double " + N + "x1\nradial" + s32 + "along" + s32 + "cross" + s32 + "satclk" + s32 + "phaseL1"
            + s32 + "phaseL2" + s32 + "iono" + s32 + "trop double " + N + "x1\niode" + s32);
    const auto ssrText = numericLines(path("ssrData_", ".txt"));
    ASSERT_EQ(ssrText.size(), size_t(n));
    // In the order of the eight values after the PRN in a text group. The troposphere is missing
    // here because it occurs once per line, as t[1].
    const char* names[] = { "radial", "along", "cross", "satclk", "phaseL1", "phaseL2", "iono", "iode" };
    for (int j = 0; j < n; ++j) {
        const auto& t = ssrText[j];
        EXPECT_EQ(find(ssr, "epoch")->at(j, 0), t[0]);
        expectRelative(find(ssr, "trop")->at(j, 0), t[1], 1e-9, "trop");
        // Epoch and troposphere come first, then nine values per satellite, so seven satellites
        // make 2 + 63 = 65 values.
        const int groups = static_cast<int>((t.size() - 2) / 9);
        EXPECT_EQ(groups, 7); // PRN 28 has no ionosphere
        bool seen[32] = {};
        for (int g = 0; g < groups; ++g) {
            const int p = static_cast<int>(t[2 + 9 * g]);
            seen[p - 1] = true;
            for (int v = 0; v < 8; ++v)
                expectRelative(find(ssr, names[v])->at(j, p - 1), t[3 + 9 * g + v], 1e-9, names[v]);
        }
        for (int c = 0; c < 32; ++c)
            if (!seen[c]) {
                // Tested on radial, as iode can hold a number for a satellite that has no group in
                // the text.
                EXPECT_TRUE(std::isnan(find(ssr, "radial")->at(j, c))) << c;
            }
        EXPECT_EQ(find(ssr, "iode")->at(j, 27), 99); // the dropped satellite keeps its IODE
    }

    // Ephemerides.
    const auto eph = load(path("ephem_", ".mat"));
    EXPECT_EQ(layout(eph), "ephems double 5x26\n");
    const auto ephText = numericLines(path("ephem_", ".txt"));
    ASSERT_EQ(ephText.size(), 5u);
    for (int j = 0; j < 5; ++j)
        for (int c = 0; c < 26; ++c)
            expectRelative(eph[0].at(j, c), ephText[j][c], 1e-9, "ephems column " + std::to_string(c + 1));
    // Row 4 is PRN 19, pushed last, and column 4 the square root of A.
    EXPECT_TRUE(std::isnan(eph[0].at(4, 4)));

    // Converting at push gives the bytes of converting at exit (after the
    // header text, which holds the time of writing).
    const std::string gpsExit = dir.file("gps_exit.mat"), ssrExit = dir.file("ssr_exit.mat");
    testing::internal::CaptureStderr();
    saveGPSDataToMAT(gpsExit, gpsAtExit, true);
    // Mode, grid list and position must equal those of the recorded run, or the interpolated
    // values would differ.
    saveSSRDataToMAT(ssrExit, ssrAtExit, log.m_ssrEpochs, log.m_lat, log.m_lon, '0', {});
    testing::internal::GetCapturedStderr();
    // EXPECT_TRUE on the comparison keeps a failure from printing both binary files.
    EXPECT_TRUE(afterHeaderText(readFile(gpsExit)) == afterHeaderText(readFile(path("gpsData_", ".mat"))));
    EXPECT_TRUE(afterHeaderText(readFile(ssrExit)) == afterHeaderText(readFile(path("ssrData_", ".mat"))));
}

// Covers no rows, a single row and a longer history. The suffix in a test's name is the index of
// the value, so /2 is the run with 100 epochs.
INSTANTIATE_TEST_SUITE_P(Records, ResultLogOracle, testing::Values(0, 1, 100));
