// The MAT savers the result log does not call, and the savers' empty-input
// rules, read back by SciPy (names, order, classes, shapes and values).
#include "recording/common/matresults.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "gnss/orbit.h"
#include "quorra/utils.h"
#include "recording/common/matoracles.h"
#include "recording/common/records.h"
#include "recording/common/scenario.h"
#include "support/tempdir.h"

using namespace kerlon::test;

namespace {

// A failed dump is recorded as a non-fatal failure, so the caller continues with whatever was
// printed, possibly an empty list.
std::vector<MatVar> scipyLoad(const std::string& path)
{
    const CommandRun r = scipyDump(path);
    EXPECT_EQ(r.status, 0) << path;
    return parseDump(r.out);
}

// Builds one 1x3 row per epoch. The coordinates have different signs and steps, so swapped columns
// or epochs show up; for j = 2 the row is 1002.5, -2002.25, 3004.125. These fractions are exact in
// binary, which allows comparison with EXPECT_EQ.
std::vector<ndarray<double>> positions(int n)
{
    std::vector<ndarray<double>> p;
    for (int j = 0; j < n; ++j) {
        const double xyz[3] = { 1000.5 + j, -2000.25 - j, 3000.125 + 2 * j };
        p.emplace_back(1, 3, xyz);
    }
    return p;
}

// Runs f with the working folder set to folder.
template <typename F> void inFolder(const std::string& folder, F f)
{
    // The working folder belongs to the whole process, so it is put back for the code that runs
    // afterwards.
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    f();
    std::filesystem::current_path(old);
}

} // namespace

TEST(PositionSavers, VariablesInOrderAndNoFileWhenEmpty)
{
    TempDir dir("matresults");
    // 4294967295 is the largest uint32_t; it must come back as that value and not as -1, which a
    // signed conversion on the way to double could produce.
    const std::vector<uint32_t> epochs = { 10, 11, 12 }, ssr = { 7, 8, 4294967295u }, eph = { 20, 21, 22 },
                                q = { 3, 4, 5 };
    struct Case {
        const char* name;
        // One signature serves all four savers, so every case can be a captureless lambda that
        // converts to this pointer. Each lambda leaves unnamed the lists its saver does not take.
        void (*save)(const std::string&, const std::vector<ndarray<double>>&, const std::vector<uint32_t>&,
            const std::vector<uint32_t>&, const std::vector<uint32_t>&, const std::vector<uint32_t>&,
            const std::vector<uint32_t>&);
        const char* layout;
    };
    using V = const std::vector<uint32_t>&;
    using P = const std::vector<ndarray<double>>&;
    // The number of lists selects the overload, and the file holds just the variables it was
    // given: without the ssr list there is no ssrEpoch, and without the eph list no ephSize.
    const Case cases[] = {
        { "all",
            [](const std::string& f, P p, V e, V s, V h, V k, V) { savePosition2ToMAT(f, p, e, s, h, k); },
            "epoch double 3x1\nssrEpoch double 3x1\nephSize double 3x1\nquality double 3x1\nxyz double "
            "3x3\n" },
        { "eph", [](const std::string& f, P p, V e, V, V h, V k, V) { savePosition2ToMAT(f, p, e, h, k); },
            "epoch double 3x1\nephSize double 3x1\nquality double 3x1\nxyz double 3x3\n" },
        { "ssr", [](const std::string& f, P p, V e, V s, V, V k, V) { savePositionToMAT(f, p, e, s, k); },
            "epoch double 3x1\nssrEpoch double 3x1\nquality double 3x1\nxyz double 3x3\n" },
        { "bare", [](const std::string& f, P p, V e, V, V, V k, V) { savePositionToMAT(f, p, e, k); },
            "epoch double 3x1\nquality double 3x1\nxyz double 3x3\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".mat");
        c.save(path, positions(3), epochs, ssr, eph, q, {});
        const auto vars = scipyLoad(path);
        EXPECT_EQ(layout(vars), c.layout);
        // xyz is last in all four layouts. Its rows are epochs and its columns coordinates, so
        // at(2, 0) is x of the third epoch, 1000.5 + 2.
        const MatVar& xyz = vars.back();
        EXPECT_EQ(xyz.at(2, 0), 1002.5);
        EXPECT_EQ(xyz.at(1, 1), -2001.25);
        EXPECT_EQ(xyz.at(2, 2), 3004.125);
        EXPECT_EQ(vars[0].values, std::vector<double>({ 10, 11, 12 }));
        // Only "all" and "ssr" write this variable, in both cases directly after epoch.
        if (vars[1].name == "ssrEpoch") {
            EXPECT_EQ(vars[1].at(2, 0), 4294967295.0);
        }

        const std::string none = dir.file(std::string(c.name) + "_empty.mat");
        c.save(none, {}, {}, {}, {}, {}, {});
        EXPECT_FALSE(filesystem::exist(none));
    }
}

TEST(ObservationSaver, BlobFormAndCycles)
{
    TempDir dir("matresults");
    // Empty inputs: a header-only file and the line.
    testing::internal::CaptureStdout();
    // The explicit element type selects the blob overload.
    saveGPSDataToMAT(dir.file("blobs0.mat"), std::vector<pnt::_gps_blob>());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "gps blobs size 0\n");
    // 128 bytes is a complete MAT-file header: 116 bytes of text and 12 bytes of other header
    // fields, with no array after it.
    EXPECT_EQ(readFile(dir.file("blobs0.mat")).size(), 128u);

    // inMeters false: the phases in cycles with the carrier-phase sign; the
    // blob form writes its records as they are.
    const Solution s = scenarioSolution(2);
    saveGPSDataToMAT(dir.file("cycles.mat"), std::vector<_gps_data> { *s.gps }, false);
    pnt::_gps_blob blob = pnt::makeGpsBlob();
    // Converting with the same false flag puts the blob in the units of the first file, so the two
    // files must match byte for byte after the header text.
    convert(*s.gps, blob, false, 0);
    saveGPSDataToMAT(dir.file("blob.mat"), std::vector<pnt::_gps_blob> { blob });
    EXPECT_TRUE(
        afterHeaderText(readFile(dir.file("cycles.mat"))) == afterHeaderText(readFile(dir.file("blob.mat"))));
    const auto vars = scipyLoad(dir.file("cycles.mat"));
    ASSERT_EQ(vars.size(), 7u);
    const gnss_obs_t& first = s.gps->obs.data[0];
    // Columns are indexed by PRN - 1. Variables 5 and 6 hold the phases of the first and second
    // signal, each with its sign reversed from the observation.
    EXPECT_EQ(vars[5].at(0, first.prn - 1), -first.sig[0].L);
    EXPECT_EQ(vars[6].at(0, first.prn - 1), -first.sig[1].L);
    EXPECT_EQ(vars[1].values, std::vector<double>({ 6, 2290, 345602 }));
}

TEST(CorrectionSavers, FormsAndEmptyInput)
{
    TempDir dir("matresults");
    std::vector<_tarvo_data> records;
    for (int j = 0; j < 2; ++j)
        records.push_back(*scenarioSolution(j).ssr);
    // A satellite outside PRN 1..32 is left out with the converter's line.
    tarvo_ssr_t& extra = records[1].ssr.next();
    // The added item copies one that is accepted, so the PRN is all that sets it apart.
    extra = records[1].ssr.items[0];
    extra.prn = 33;
    const std::vector<uint32_t> epochs = { 5, 6 };

    testing::internal::CaptureStderr();
    // The overload without coordinates must write the same file as the one given 0.0, 0.0. Each
    // call converts the extra satellite once, which accounts for the two identical error lines.
    saveSSRDataToMAT(dir.file("origin.mat"), records, epochs, '0', {});
    saveSSRDataToMAT(dir.file("zero.mat"), records, epochs, 0.0, 0.0, '0', {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "PPPRTKSolver::convert :: not valid PRN 33\nPPPRTKSolver::convert :: not valid PRN 33\n");
    EXPECT_TRUE(
        afterHeaderText(readFile(dir.file("origin.mat"))) == afterHeaderText(readFile(dir.file("zero.mat"))));
    const auto vars = scipyLoad(dir.file("zero.mat"));
    ASSERT_EQ(vars.size(), 10u);
    EXPECT_EQ(vars[0].values, std::vector<double>({ 5, 6 }));
    EXPECT_EQ(vars[9].name, "iode");
    // The rejected PRN 33 must not widen the matrix beyond 32 columns.
    EXPECT_EQ(vars[9].cols, 32);
    EXPECT_EQ(vars[9].at(1, 1), 42); // PRN 2
    EXPECT_EQ(vars[8].name, "trop");

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    saveSSRDataToMAT(dir.file("none.mat"), {}, {}, 36.0, 127.0, '0', {});
    // The joined text is empty only if both streams stayed silent. An empty list here prints
    // nothing and creates no file, unlike the blob saver, which prints a line and writes a header.
    EXPECT_EQ(testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(filesystem::exist(dir.file("none.mat")));
}

TEST(CorrectionSavers, SolverFormRecordsNameTheirFile)
{
    TempDir dir("matresults");
    std::filesystem::create_directory(dir.file("data"));
    std::vector<pnt::_ssr_blob> blobs(3, pnt::makeSsrBlob());
    for (int j = 0; j < 3; ++j) {
        blobs[j].radial[4] = 0.5 * j;
        blobs[j].iode[4] = 17;
        blobs[j].stec[4] = 2.0;
    }
    // This overload takes a number instead of a path and builds the name relative to the working
    // folder: -5 becomes data/ssr_-5.mat. That is why the calls run inside the temporary folder,
    // with data created beforehand.
    inFolder(dir.path(), [&] {
        saveSSRDataToMAT(-5, blobs);
        saveSSRDataToMAT(9, {});
    });
    EXPECT_FALSE(filesystem::exist(dir.file("data/ssr_9.mat")));
    const auto vars = scipyLoad(dir.file("data/ssr_-5.mat"));
    EXPECT_EQ(layout(vars),
        "startEpochX double 1x1\nradial double 3x32\nalong double 3x32\ncross double 3x32\nsatclk double "
        "3x32\n"
        "phaseL1 double 3x32\nphaseL2 double 3x32\niono double 3x32\niode double 3x32\n");
    EXPECT_EQ(vars[0].values, std::vector<double>({ -5 }));
    // Rows are records and columns satellite slots: the third record has 0.5 * 2 = 1.0 in slot 4.
    // Slot 5 was never filled and reads back as NaN, so an absent correction cannot be mistaken
    // for zero.
    EXPECT_EQ(vars[1].at(2, 4), 1.0);
    EXPECT_TRUE(std::isnan(vars[1].at(2, 5)));
}

TEST(EphemerisSavers, StoreOrderAndEmptyStore)
{
    TempDir dir("matresults");
    _gnss_ephemeris_db db;
    testing::internal::CaptureStdout();
    saveEphemeridsDataToMAT(dir.file("empty.mat"), db);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ephem DB length 0\n");
    EXPECT_EQ(readFile(dir.file("empty.mat")).size(), 128u);

    // Satellite 20 is added first, yet rows come out by ascending satellite number and, within one
    // satellite, in insertion order: 3, 3, 20.
    db[20].push_back(ephemeris(20, 1));
    db[3].push_back(ephemeris(3, 2));
    db[3].push_back(ephemeris(3, 9, -4));
    saveEphemeridsDataToMAT(dir.file("db.mat"), db);
    const auto vars = scipyLoad(dir.file("db.mat"));
    // A fatal check, because the lines below index rows and columns directly and need the full
    // 3x26 shape.
    ASSERT_EQ(layout(vars), "ephems double 3x26\n");
    EXPECT_EQ(vars[0].at(0, 0), 3);
    EXPECT_EQ(vars[0].at(1, 17), 9); // IODE
    EXPECT_EQ(vars[0].at(2, 0), 20);
    EXPECT_TRUE(std::isnan(vars[0].at(1, 4))); // square root of a negative A
    EXPECT_EQ(vars[0].at(0, 4), std::sqrt(ephemeris(3, 2).A));
    EXPECT_EQ(vars[0].at(2, 18), 2280); // week
    EXPECT_EQ(vars[0].at(2, 25), 2.0); // URA
}

TEST(ResultSavers, PositionsFlagsAndCorrections)
{
    TempDir dir("matresults");
    const double xyz[6] = { 1, 2, 3, 4, 5, 6 }; // rows x, y, z of two epochs
    const int flags[4] = { 0, 1, 1, 0 };
    // Both arrays are transposed on saving: the 3x2 positions become one row per epoch and the 1x4
    // flags a 4x1 column. The flag count need not equal the number of epochs.
    saveResultToMAT(dir.file("flags.mat"), ndarray<double>(3, 2, xyz), ndarray<int>(1, 4, flags));
    auto vars = scipyLoad(dir.file("flags.mat"));
    EXPECT_EQ(layout(vars), "posfixed double 2x3\ncschk double 4x1\n");
    EXPECT_EQ(vars[0].values, std::vector<double>({ 1, 2, 3, 4, 5, 6 })); // x of both epochs first
    EXPECT_EQ(vars[1].values, std::vector<double>({ 0, 1, 1, 0 }));
    // An empty flag array drops only cschk; the positions are still written.
    saveResultToMAT(dir.file("noflags.mat"), ndarray<double>(3, 2, xyz), ndarray<int>());
    EXPECT_EQ(layout(scipyLoad(dir.file("noflags.mat"))), "posfixed double 2x3\n");

    std::vector<pnt::_ssr_blob> blobs(2, pnt::makeSsrBlob());
    // Index 31 is the last of the 32 satellite slots, so this value checks the far edge of the
    // satclk matrix.
    blobs[1].clock[31] = -7.5;
    saveResultToMAT(dir.file("list.mat"), positions(2), blobs, 345600);
    vars = scipyLoad(dir.file("list.mat"));
    // This form puts posfixed after the start epoch and has no iode, so variable numbers differ
    // from those of the corrections-only file; satclk is variable 5 here.
    EXPECT_EQ(layout(vars),
        "startEpochX double 1x1\nposfixed double 2x3\nradial double 2x32\nalong double 2x32\ncross double "
        "2x32\n"
        "satclk double 2x32\nphaseL1 double 2x32\nphaseL2 double 2x32\niono double 2x32\n");
    EXPECT_EQ(vars[5].at(1, 31), -7.5);
    EXPECT_EQ(vars[1].at(1, 0), 1001.5);
    saveResultToMAT(dir.file("nolist.mat"), {}, {}, 1);
    // With both lists empty, no file is created, even though a start epoch was passed.
    EXPECT_FALSE(filesystem::exist(dir.file("nolist.mat")));
}
