// Solver configuration from the command-line options and from the solver keys
// of a configuration file: what each form writes into the solver, the reference
// files it loads and the reference position it hands to the result log.
#include "app/kerlon_run/solverconfig.h"

#include "app/kerlon_run/resultlogging.h"
#include "engine/pppRTKSolver.h"
#include "io/proc.h"
#include "quorra/cfgreader.h"
#include "quorra/utils.h"
#include "support/command.h"
#include "support/occurrences.h"
#include "support/tempdir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using kerlon::test::runCommand;
using kerlon::test::TempDir;
using pnt::v2::PPPRTKSolver;
using testing::HasSubstr;
using testing::Not;

namespace {

// The trailing slash matters: file names are appended directly here, and the key test passes this
// same string as spp.cfgpath and expects it back unchanged. kDCB and kATX are built from it, so it
// has to stay defined before them.
const std::string kData = KERLON_SOURCE_DIR "/data/";
const std::string kDCB = kData + "P1C12011.DCB";
const std::string kATX = kData + "igs05.atx";
constexpr double kInf = std::numeric_limits<double>::infinity();

// Reference station of the examples (ECEF m), inside the correction service area.
const std::vector<double> kStation = { -3027298.428, 4103289.187, 3818547.016 };

// How the reference position is printed: 17 significant digits.
const std::string kStationLine = "RS POS : 1 x 3 =\n\t-3027298.4279999998, 4103289.1869999999, 3818547.0159999998\n";

// The process-noise groups 6..13 as the command line sets them.
const double kLineSigma[8] = { 0.6, 0.01, 0, 1, 0, 1, 1, 1 };

// Result of one configuration run. It owns the solver, so a test can go on inspecting it after the
// helper that made it has returned.
struct Configured {
    std::unique_ptr<PPPRTKSolver> solver;
    std::string out; // standard output of the configuration
};

// Runs the command-line form on a fresh solver. The solver is built before the capture starts, so
// out holds only what configurePPPRTK itself prints. The antenna comes last here, unlike in the
// call below, so that it can have a default. The constants 37 and 0.0 are the leap seconds and
// dUT1 that expectFixedSettings looks for.
Configured fromOptions(const std::vector<double>& reference, const std::string& root, int solutionMode,
    char mode, const std::string& atx, const std::string& dcb, bool dynamic, const std::vector<int>& grids,
    bool kgd, const std::string& antenna = "NOV850   NONE")
{
    Configured c { std::make_unique<PPPRTKSolver>("TAVO"), "" };
    testing::internal::CaptureStdout();
    configurePPPRTK(*c.solver, reference, antenna, root, solutionMode, mode, 37, 0.0, atx, dcb, dynamic, grids,
        kgd);
    c.out = testing::internal::GetCapturedStdout();
    return c;
}

// Runs the key form on a fresh solver, with the text going through a real file and CFGReader. The
// reader is a local and is gone when the tests look at the solver, so the checks cover what the
// solver holds itself. Only standard output is captured; messages on standard error stay visible
// to the caller, which the reference position and death tests rely on.
Configured fromKeys(const std::string& fileText)
{
    TempDir dir("solverconfig");
    CFGReader reader;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
    // be used in a function that returns one. A failed load is recorded and the configuration
    // still runs.
    EXPECT_TRUE(reader.load(dir.write("kerlon.cfg", fileText), false, '=', '#'));
    Configured c { std::make_unique<PPPRTKSolver>("TAVO"), "" };
    testing::internal::CaptureStdout();
    configurePPPRTK(*c.solver, reader, 37, 0.0);
    c.out = testing::internal::GetCapturedStdout();
    return c;
}

std::string programFolder()
{
    return filesystem::dirname(proc::process::apppath());
}

// The logging object is shared by all tests of the process, and a successful configuration writes
// its reference position there. Tests that expect zeros call this first, since a failed ASSERT in
// an earlier test returns before the reset at its end.
void resetLoggingReference()
{
    logging.m_lat = logging.m_lon = logging.m_height = 0.0;
}

// The settings no key changes, and the initial GPS time record.
void expectFixedSettings(const PPPRTKSolver& s)
{
    EXPECT_EQ(s.m_phaseRoundingMode, 0);
    EXPECT_EQ(s.m_syncTolerance, 5);
    EXPECT_EQ(s.m_queueKeep, 10);
    EXPECT_TRUE(s.m_verbose);
    const auto& zd = s.m_zeroDifferencer;
    EXPECT_EQ(zd.m_elevationMask, 15.0);
    EXPECT_EQ(zd.m_sigmaCode, 0.3);
    EXPECT_EQ(zd.m_sigmaPhase, 0.003);
    EXPECT_EQ(zd.m_pivotElevation, 25.0);
    EXPECT_EQ(zd.m_pivotMinCount, 1);
    // GPS week 0, second 0 = JD 2444244.5; UTC 18 s earlier with TAI - UTC 37 s.
    const auto t = s.m_sppSolver.timeRecord();
    // The record is at the GPS epoch. TAI is 19 s ahead of GPS time, so 37 leap seconds give 37 -
    // 19 = 18 s between GPS time and UTC. A double near 2444244.5 has steps of about 4.7e-10 days,
    // so the 1e-9 allowed for jdUTC is only about two steps. The day of year follows GPS time:
    // counted in UTC it would be 18 s, or 2.1e-4 days, below 6.0 and fail.
    EXPECT_EQ(t.week, 0);
    EXPECT_EQ(t.tow, 0.0);
    EXPECT_EQ(t.rollover, 0u);
    EXPECT_EQ(t.leapSeconds, 37);
    EXPECT_EQ(t.dUT1, 0.0);
    EXPECT_DOUBLE_EQ(t.jd, 2444244.5);
    EXPECT_DOUBLE_EQ(t.mjd, 44244.0);
    EXPECT_NEAR(t.jdUTC, 2444244.5 - 18.0 / 86400.0, 1e-9);
    EXPECT_NEAR(t.doy, 6.0, 1e-9); // 1980-01-06
    // Groups 0..5 are not configurable.
    for (int g = 0; g < 6; ++g) {
        // These groups stay at 0 in both arrays, whereas an unset time constant in groups 6 to 13
        // becomes infinity. A default applied to all 14 groups would show up here.
        EXPECT_EQ(s.m_positionEstimator.m_options.tau[g], 0.0) << g;
        EXPECT_EQ(s.m_positionEstimator.m_options.sigma[g], 0.0) << g;
    }
}

// Both arrays must hold eight values, element g - 6 for group g, so group 9 is compared with
// element 3. The comparison is exact, which also works for the infinite time constants because
// infinity equals itself.
void expectFilter(const PPPRTKSolver& s, const double* tau, const double* sigma, int mode)
{
    const auto& o = s.m_positionEstimator.m_options;
    for (int g = 6; g < 14; ++g) {
        EXPECT_EQ(o.tau[g], tau[g - 6]) << "tau group " << g;
        EXPECT_EQ(o.sigma[g], sigma[g - 6]) << "sigma group " << g;
    }
    EXPECT_EQ(o.mode, mode);
}

// Latitude, longitude and height of GeographicLib's CartConvert for an ECEF position.
bool cartConvert(const std::vector<double>& xyz, double* lla)
{
    std::ostringstream cmd;
    // The default of six significant digits would pass -3027298.428 on as -3.0273e+06, which is
    // 1.57 m away and would swamp the 0.1 mm comparison.
    cmd.precision(17);
    cmd << "echo '" << xyz[0] << " " << xyz[1] << " " << xyz[2] << "' | CartConvert -r -p 9 2>/dev/null";
    const auto r = runCommand(cmd.str());
    // The status of a shell pipeline is that of its last command, so a CartConvert that is not
    // installed or rejects its input ends here. Output with fewer than three numbers gives false
    // in the return below.
    if (r.status != 0) return false;
    std::istringstream in(r.out);
    return static_cast<bool>(in >> lla[0] >> lla[1] >> lla[2]);
}

} // namespace

TEST(SolverConfigurationFromOptions, WritesTheOptionsAndTheFixedValues)
{
    TempDir root("solverconfig_root");
    const auto c = fromOptions({}, root.path(), 0, 'z', "", "", false, { 18, 19, 23, 24 }, true);
    const PPPRTKSolver& s = *c.solver;
    expectFixedSettings(s);
    EXPECT_EQ(s.m_ssrInterpolationMode, 'z');
    EXPECT_EQ(s.m_solutionMode, 0);
    EXPECT_TRUE(s.m_matchIODE);
    EXPECT_FALSE(s.m_dynamicPositioning);
    EXPECT_EQ(s.m_syncAcceptableSSRDelay, 4);
    EXPECT_EQ(s.m_asyncAcceptableSSROffset, 20);
    EXPECT_TRUE(s.m_useKGD2002);
    EXPECT_EQ(s.m_sppSolver.m_tropoModel, 1); // UNB3M
    // The folder for the reference files is the root with /cfgs/ added, including the closing
    // slash. The temporary root has no such subfolder, which is why nothing is loaded further
    // down.
    EXPECT_EQ(s.m_sppSolver.m_cfgPath, root.path() + "/cfgs/");
    EXPECT_EQ(s.m_zeroDifferencer.m_ionoConstraintSigma, 0.02);
    EXPECT_EQ(s.m_zeroDifferencer.m_weightOption, 1);
    const double tau[8] = { kInf, kInf, kInf, kInf, kInf, kInf, kInf, kInf };
    expectFilter(s, tau, kLineSigma, 0);
    EXPECT_EQ(s.m_gridList, (std::vector<int> { 18, 19, 23, 24 }));
    // No reference files in <root>/cfgs: nothing loaded, no reference position.
    EXPECT_THAT(c.out, Not(HasSubstr("loaded")));
    EXPECT_THAT(c.out, Not(HasSubstr("EXE ROOT PATH")));
    EXPECT_THAT(c.out, Not(HasSubstr("RS POS")));
    EXPECT_EQ(s.m_dcbP1C1, nullptr);
    for (double v : s.m_referencePosition)
        EXPECT_EQ(v, 0.0);
}

TEST(SolverConfigurationFromOptions, SecondSetOfOptionsAndTheProgramFolder)
{
    // A grid list replaces the solver's whatever the interpolation mode; an
    // empty one leaves it.
    const auto a = fromOptions({}, "", 1, '3', "", "", true, { 5 }, false);
    EXPECT_EQ(a.solver->m_ssrInterpolationMode, '3');
    EXPECT_EQ(a.solver->m_solutionMode, 1);
    EXPECT_TRUE(a.solver->m_dynamicPositioning);
    EXPECT_FALSE(a.solver->m_useKGD2002);
    EXPECT_EQ(a.solver->m_gridList, std::vector<int> { 5 });
    // An empty root stands for the folder of the running program, and only then is the EXE ROOT
    // PATH line printed; the test above, with a root given, expects it to be absent.
    const std::string root = programFolder();
    EXPECT_THAT(a.out, HasSubstr("EXE ROOT PATH : " + root + "\n"));
    EXPECT_EQ(a.solver->m_sppSolver.m_cfgPath, root + "/cfgs/");

    // Built directly instead of through fromOptions, because the grid list has to be filled before
    // the configuration runs to show that an empty list leaves it alone. The capture only keeps
    // the output out of the test log; its text is dropped.
    PPPRTKSolver s("TAVO");
    s.m_gridList = { 7, 8 };
    testing::internal::CaptureStdout();
    configurePPPRTK(s, {}, "", "/nonexistent", 1, 'z', 37, 0.0, "", "", true, {}, false);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.m_gridList, (std::vector<int> { 7, 8 }));
}

TEST(SolverConfigurationFromOptions, LoadsTheReferenceFilesAndTheReferencePosition)
{
    resetLoggingReference();
    // The root does not exist, so both files can only come from the explicit paths. This shows
    // that a path given as an option is used without looking in the cfgs folder.
    const auto c = fromOptions(kStation, "/nonexistent", 1, '0', kATX, kDCB, true, {}, false, "TRM59800.00     SCIS");
    const PPPRTKSolver& s = *c.solver;
    EXPECT_THAT(c.out, HasSubstr("DCB file loaded\n"));
    EXPECT_THAT(c.out, HasSubstr("ANTEX file loaded\n"));
    ASSERT_NE(s.m_dcbP1C1, nullptr);
    ASSERT_NE(s.m_rcvAPCV, nullptr);
    EXPECT_EQ(s.m_antennaName, "TRM59800.00     SCIS");
    EXPECT_EQ(s.m_satAPCV.size(), 32u);
    // Today's tables (UTC MJD, whole day).
    EXPECT_EQ(s.m_apcvMJD, std::floor(s.m_apcvMJD));
    // MJD 60000 is 25 February 2023. The date comes from the clock of the machine, so the check
    // fails on one whose clock is set to an earlier day.
    EXPECT_GT(s.m_apcvMJD, 60000.0);

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(s.m_referencePosition[i], kStation[i]);
    EXPECT_THAT(c.out, HasSubstr(kStationLine));

    double want[3];
    ASSERT_TRUE(cartConvert(kStation, want)) << "GeographicLib's CartConvert is needed (scripts/deps)";
    constexpr double kMetresPerDegree = 111320.0; // on the meridian; 0.1 mm is far below 1e-9 degrees
    // 1e-4 / 111320 is about 9.0e-10 degrees. The same figure serves for the longitude, where a
    // degree is shorter: at this station's latitude of about 37 degrees it amounts to roughly 0.08
    // mm instead of 0.1 mm.
    EXPECT_NEAR(logging.m_lat, want[0], 1e-4 / kMetresPerDegree);
    EXPECT_NEAR(logging.m_lon, want[1], 1e-4 / kMetresPerDegree);
    EXPECT_NEAR(logging.m_height, want[2], 1e-4);
    resetLoggingReference();
}

TEST(SolverConfigurationFromOptions, AReferencePositionOfAnotherCountIsIgnored)
{
    // The zeros must be in place beforehand, because the last check reads logging.m_lat to show
    // that a position of two or four numbers reaches neither the solver nor the result log.
    resetLoggingReference();
    for (const auto& position : { std::vector<double> { 1.0, 2.0 }, std::vector<double> { 1, 2, 3, 4 } }) {
        const auto c = fromOptions(position, "/nonexistent", 1, '0', "", "", true, {}, false);
        EXPECT_THAT(c.out, Not(HasSubstr("RS POS")));
        for (double v : c.solver->m_referencePosition)
            EXPECT_EQ(v, 0.0);
    }
    EXPECT_EQ(logging.m_lat, 0.0);
}

// ---------------------------------------------------------------------------
// Configuration keys
// ---------------------------------------------------------------------------

TEST(SolverConfigurationFromKeys, AFileWithoutSolverKeysTakesTheKeyDefaults)
{
    // The file needs some content to load, so it holds one key that has nothing to do with the
    // solver. Every solver key is then absent. The checks for no loaded files also need the cfgs
    // folder beside the test program to hold no reference files.
    const auto c = fromKeys("mqtt.broker = 127.0.0.1\n");
    const PPPRTKSolver& s = *c.solver;
    expectFixedSettings(s);
    const std::string cfgs = programFolder() + "/cfgs/";
    EXPECT_THAT(c.out, HasSubstr("CFGS PATH : " + cfgs + "\n"));
    EXPECT_EQ(s.m_sppSolver.m_cfgPath, cfgs);
    // The defaults of the two forms differ: without keys the troposphere model and the weight
    // option are both 2, while the command-line form sets 1 for both. The filter values below are
    // the same in both forms.
    EXPECT_EQ(s.m_sppSolver.m_tropoModel, 2); // GPT3_5DEG
    EXPECT_EQ(s.m_zeroDifferencer.m_weightOption, 2);
    EXPECT_EQ(s.m_zeroDifferencer.m_ionoConstraintSigma, 0.02);
    // Absent pe.* keys take the command-line values, not 0.
    const double tau[8] = { kInf, kInf, kInf, kInf, kInf, kInf, kInf, kInf };
    expectFilter(s, tau, kLineSigma, 0);
    EXPECT_EQ(s.m_ssrInterpolationMode, '0');
    EXPECT_EQ(s.m_solutionMode, 0);
    EXPECT_TRUE(s.m_matchIODE);
    EXPECT_FALSE(s.m_dynamicPositioning);
    EXPECT_FALSE(s.m_useKGD2002);
    EXPECT_EQ(s.m_syncAcceptableSSRDelay, 4);
    EXPECT_EQ(s.m_asyncAcceptableSSROffset, 20);
    EXPECT_TRUE(s.m_gridList.empty());
    // The path is set even though no file was loaded, so it tells which file was chosen and not
    // that it could be read.
    EXPECT_EQ(s.m_antexPath, cfgs + "igs14.atx");
    EXPECT_EQ(s.m_antennaName, "");
    EXPECT_THAT(c.out, Not(HasSubstr("loaded")));
    EXPECT_THAT(c.out, Not(HasSubstr("RS POS")));
}

TEST(SolverConfigurationFromKeys, KeyTable)
{
    struct Case {
        const char* file;
        std::function<void(const PPPRTKSolver&, const std::string&)> check;
    };
    // Each entry is a piece of a configuration file and a check on the solver it yields. The
    // entries for spp.tropopt fix the numbering STD_ATOMS 0, UNB3M 1, GPT3_5DEG 2 and GPT3_1DEG 3,
    // and mix upper and lower case because the names are matched without regard to it.
    const Case cases[] = {
        { "spp.tropopt = gpt3_5deg\n", [](const PPPRTKSolver& s, const std::string&) {
             EXPECT_EQ(s.m_sppSolver.m_tropoModel, 2);
         } },
        { "spp.tropopt = Unb3m\n", [](const PPPRTKSolver& s, const std::string&) {
             EXPECT_EQ(s.m_sppSolver.m_tropoModel, 1);
         } },
        { "spp.tropopt = STD_ATOMS\n", [](const PPPRTKSolver& s, const std::string&) {
             EXPECT_EQ(s.m_sppSolver.m_tropoModel, 0);
         } },
        { "spp.tropopt = gpt3_1deg\n", [](const PPPRTKSolver& s, const std::string&) {
             EXPECT_EQ(s.m_sppSolver.m_tropoModel, 3);
         } },
        { "sol.match_iode = Yes\n", [](const PPPRTKSolver& s, const std::string&) { EXPECT_TRUE(s.m_matchIODE); } },
        { "sol.match_iode = TRUE\n", [](const PPPRTKSolver& s, const std::string&) { EXPECT_TRUE(s.m_matchIODE); } },
        { "sol.ssr_interpolation_mode = z\nsol.ssr_grid_list = [18, 19, 23, 24]\n",
            [](const PPPRTKSolver& s, const std::string&) {
                EXPECT_EQ(s.m_ssrInterpolationMode, 'z');
                EXPECT_EQ(s.m_gridList, (std::vector<int> { 18, 19, 23, 24 }));
            } },
        { "sol.ssr_interpolation_mode = Z\nsol.ssr_grid_list = \"[5,6]\"\n",
            [](const PPPRTKSolver& s, const std::string&) {
                // A capital Z turns the grid list on as well, and the list may be quoted and
                // written without blanks.
                EXPECT_EQ(s.m_gridList, (std::vector<int> { 5, 6 }));
            } },
        // Grid list only with mode z: not even read otherwise (a bad item is no error).
        { "sol.ssr_interpolation_mode = 3\nsol.ssr_grid_list = [18, x]\n",
            [](const PPPRTKSolver& s, const std::string&) {
                EXPECT_EQ(s.m_ssrInterpolationMode, '3');
                EXPECT_TRUE(s.m_gridList.empty());
            } },
        { "sol.ssr_interpolation_mode =\n", [](const PPPRTKSolver& s, const std::string&) {
             // A key that is present but empty gives the null character, which differs from the
             // '0' used when the key is absent.
             EXPECT_EQ(s.m_ssrInterpolationMode, '\0');
         } },
        { "sol.solution_mode = 1\nsol.dynamic_positioning = yes\nsol.use_kgd2002 = true\n"
          "sol.sync_acceptable_ssr_delay = 7\nsol.async_acceptable_ssr_offset = 30\n"
          "zd.weight_option = 3\nzd.c_l = 0.05\n",
            [](const PPPRTKSolver& s, const std::string&) {
                EXPECT_EQ(s.m_solutionMode, 1);
                EXPECT_TRUE(s.m_dynamicPositioning);
                EXPECT_TRUE(s.m_useKGD2002);
                EXPECT_EQ(s.m_syncAcceptableSSRDelay, 7);
                EXPECT_EQ(s.m_asyncAcceptableSSROffset, 30);
                EXPECT_EQ(s.m_zeroDifferencer.m_weightOption, 3);
                EXPECT_EQ(s.m_zeroDifferencer.m_ionoConstraintSigma, 0.05);
            } },
        // A present filter key keeps its value, 0 included; the absent ones the command-line value.
        { "pe.system_tau.rcvclk = 0\npe.system_sigma.rcvclk = 0\npe.system_sigma.iono = 0.5\n"
          "pe.system_tau.rcvposz = 60\npe.system_tau.ambiguity = inf\npe.kalmanfilter.mode = 1\n",
            [](const PPPRTKSolver& s, const std::string&) {
                // Element 0 is rcvclk, whose written 0 must not be mistaken for an absent key and
                // replaced by infinity or 0.6. Element 7 is rcvposz with 60. The ambiguity time
                // constant, element 4, is written as inf, so the word has to convert to the same
                // infinity that an absent key gets.
                const double tau[8] = { 0, kInf, kInf, kInf, kInf, kInf, kInf, 60 };
                const double sigma[8] = { 0, 0.01, 0, 0.5, 0, 1, 1, 1 };
                expectFilter(s, tau, sigma, 1);
            } },
        { "pe.system_sigma.rcvdcb = 0.02\npe.system_sigma.rcvphasebias = 0.001\npe.system_sigma.ambiguity = 0.1\n"
          "pe.system_sigma.rcvposx = 2\npe.system_sigma.rcvposy = 3\npe.system_sigma.rcvposz = 4\n"
          "pe.system_tau.rcvdcb = 1\npe.system_tau.rcvphasebias = 2\npe.system_tau.iono = 3\n"
          "pe.system_tau.rcvposx = 4\npe.system_tau.rcvposy = 5\n",
            [](const PPPRTKSolver& s, const std::string&) {
                // Together with the entry above, this gives each of the eight groups its own key
                // values, with different numbers in each array, so that two swapped keys would be
                // noticed. The groups left at infinity here, rcvclk, ambiguity and rcvposz, have
                // their time constants set above.
                const double tau[8] = { kInf, 1, 2, 3, kInf, 4, 5, kInf };
                const double sigma[8] = { 0.6, 0.02, 0.001, 1, 0.1, 2, 3, 4 };
                expectFilter(s, tau, sigma, 0);
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The path given first keeps the configuration away from the program folder, so files
        // lying there cannot change the result. The CFGS PATH line belongs to the default folder
        // and must not appear when the key is set.
        const auto r = fromKeys(std::string("spp.cfgpath = /nonexistent/cfgs/\n") + c.file);
        EXPECT_THAT(r.out, Not(HasSubstr("CFGS PATH")));
        c.check(*r.solver, r.out);
    }
}

// A value the solver does not take as written is used as its key maps it, with one
// line naming the key, the value and what is used; a value taken as written has none.
TEST(SolverConfigurationFromKeys, ValuesNotTakenAsWrittenAreSaidOnce)
{
    struct Case {
        const char* file;
        std::function<void(const PPPRTKSolver&)> check;
        const char* line; // null: no line
    };
    const auto notice = [](const char* key, const char* value, const char* rest) {
        return std::string("kerlon: configuration key ") + key + ": '" + value + "' " + rest;
    };
    // The expected lines are kept in named strings because the table stores only pointers into
    // them through c_str(). They have to live at least as long as the loop over the cases.
    const std::string tropo = notice("spp.tropopt", "saastamoinen",
        "is an unknown Tropo Model (STD_ATOMS, UNB3M, GPT3_5DEG, GPT3_1DEG); GPT3_5DEG used");
    const std::string weight = notice("zd.weight_option", "9", "is not a weight option (0 to 3); 2 used");
    const std::string weightNegative = notice("zd.weight_option", "-1", "is not a weight option (0 to 3); 2 used");
    const std::string filter = notice("pe.kalmanfilter.mode", "5",
        "is not a filter mode (0 or 1); mode 1 without its hand-over of a fixed epoch's state used");
    const std::string solution
        = notice("sol.solution_mode", "2", "is not a solution mode (0 sync., 1 async.); asynchronous solving used");
    const std::string matchOne = notice("sol.match_iode", "1", "is not yes, no, true or false; false used");
    const std::string matchOn = notice("sol.match_iode", "on", "is not yes, no, true or false; false used");
    const std::string dynamic
        = notice("sol.dynamic_positioning", "1", "is not yes, no, true or false; false used");
    const std::string kgd = notice("sol.use_kgd2002", "Y", "is not yes, no, true or false; false used");
    const Case cases[] = {
        { "spp.tropopt = saastamoinen\n", [](const PPPRTKSolver& s) { EXPECT_EQ(s.m_sppSolver.m_tropoModel, 2); },
            tropo.c_str() },
        { "spp.tropopt = unb3m\n", [](const PPPRTKSolver& s) { EXPECT_EQ(s.m_sppSolver.m_tropoModel, 1); }, nullptr },
        // The model uses option 2 for any option outside 0 to 3: the solver is given it.
        { "zd.weight_option = 9\n", [](const PPPRTKSolver& s) { EXPECT_EQ(s.m_zeroDifferencer.m_weightOption, 2); },
            weight.c_str() },
        { "zd.weight_option = -1\n", [](const PPPRTKSolver& s) { EXPECT_EQ(s.m_zeroDifferencer.m_weightOption, 2); },
            weightNegative.c_str() },
        { "zd.weight_option = 0\n", [](const PPPRTKSolver& s) { EXPECT_EQ(s.m_zeroDifferencer.m_weightOption, 0); },
            nullptr },
        { "pe.kalmanfilter.mode = 5\n",
            [](const PPPRTKSolver& s) { EXPECT_EQ(s.m_positionEstimator.m_options.mode, 5); }, filter.c_str() },
        { "pe.kalmanfilter.mode = 1\n",
            [](const PPPRTKSolver& s) { EXPECT_EQ(s.m_positionEstimator.m_options.mode, 1); }, nullptr },
        { "sol.solution_mode = 2\n", [](const PPPRTKSolver& s) { EXPECT_EQ(s.m_solutionMode, 2); },
            solution.c_str() },
        { "sol.match_iode = 1\n", [](const PPPRTKSolver& s) { EXPECT_FALSE(s.m_matchIODE); }, matchOne.c_str() },
        { "sol.match_iode = on\n", [](const PPPRTKSolver& s) { EXPECT_FALSE(s.m_matchIODE); }, matchOn.c_str() },
        { "sol.match_iode = No\n", [](const PPPRTKSolver& s) { EXPECT_FALSE(s.m_matchIODE); }, nullptr },
        { "sol.dynamic_positioning = 1\n", [](const PPPRTKSolver& s) { EXPECT_FALSE(s.m_dynamicPositioning); },
            dynamic.c_str() },
        { "sol.use_kgd2002 = Y\n", [](const PPPRTKSolver& s) { EXPECT_FALSE(s.m_useKGD2002); }, kgd.c_str() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto r = fromKeys(std::string("spp.cfgpath = /nonexistent/cfgs/\n") + c.file);
        c.check(*r.solver);
        EXPECT_THAT(r.out, Not(HasSubstr("kerlon: configuration key spp.cfgpath")));
        // Counts the lines that begin with the program's prefix: rfind with position 0 can match
        // only at the very start. The exact line is searched for separately, so a second notice or
        // one for another key is caught by the count.
        size_t saying = 0;
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);)
            saying += l.rfind("kerlon: ", 0) == 0;
        if (c.line) {
            EXPECT_THAT(r.out, HasSubstr(std::string(c.line) + "\n"));
            EXPECT_EQ(saying, 1u) << r.out;
        } else {
            EXPECT_EQ(saying, 0u) << r.out;
        }
    }
}

TEST(SolverConfigurationFromKeys, LoadsTheReferenceFilesAndTheReferencePosition)
{
    resetLoggingReference();
    // The antenna name is quoted to keep its run of five blanks, and the solver must hold it
    // without the quotes. The position is written with the same decimals as kStation, so the exact
    // comparison below holds if both are converted alike.
    const auto c = fromKeys("spp.cfgpath = " + kData + "\nsol.dcbfile = " + kDCB + "\nsol.atxfile = " + kATX
        + "\nsol.antname = \"TRM59800.00     SCIS\"\n"
          "sol.reference_position = [-3027298.428, 4103289.187, 3818547.016]\n");
    const PPPRTKSolver& s = *c.solver;
    EXPECT_THAT(c.out, Not(HasSubstr("CFGS PATH")));
    EXPECT_EQ(s.m_sppSolver.m_cfgPath, kData);
    EXPECT_TRUE(s.m_sppSolver.m_tropo.usable()); // data/gpt3_5.grd was read
    EXPECT_THAT(c.out, HasSubstr("DCB file loaded\n"));
    EXPECT_THAT(c.out, HasSubstr("ANTEX file loaded\n"));
    ASSERT_NE(s.m_rcvAPCV, nullptr);
    EXPECT_EQ(s.m_antennaName, "TRM59800.00     SCIS");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(s.m_referencePosition[i], kStation[i]);
    EXPECT_THAT(c.out, HasSubstr(kStationLine));
    double want[3];
    ASSERT_TRUE(cartConvert(kStation, want));
    EXPECT_NEAR(logging.m_lat, want[0], 1e-9);
    EXPECT_NEAR(logging.m_lon, want[1], 1e-9);
    EXPECT_NEAR(logging.m_height, want[2], 1e-4);
    resetLoggingReference();

    // Default reference files in the cfgs folder.
    TempDir cfgs("solverconfig_cfgs");
    // The files are copied under the default names, with the igs05 content stored as igs14.atx.
    // The lookup therefore goes by name alone, and neither sol.dcbfile nor sol.atxfile is needed.
    std::filesystem::copy_file(kDCB, cfgs.file("P1C1_RINEX.DCB"));
    std::filesystem::copy_file(kATX, cfgs.file("igs14.atx"));
    // The slash is added by hand because TempDir's path has none and the file names are appended
    // directly to the key's value.
    const auto d = fromKeys("spp.cfgpath = " + cfgs.path() + "/\nspp.tropopt = unb3m\n");
    EXPECT_THAT(d.out, HasSubstr("DCB file loaded\n"));
    EXPECT_THAT(d.out, HasSubstr("ANTEX file loaded\n"));
    EXPECT_EQ(d.solver->m_antexPath, cfgs.path() + "/igs14.atx");
}

// A program folder holds the bundled files (an older complete ANTEX file, a DCB
// file of another month) under names other than the defaults: without the
// default files the bundled ones are loaded, each announced by one line; a
// default file present wins, and a folder with neither loads nothing, each
// reader naming the default file it could not open.
TEST(SolverConfigurationFromKeys, FallsBackToTheBundledReferenceFilesWithOneLineEach)
{
    // One layout of the cfgs folder and what must follow from it. The number of fallback lines and
    // the loaded flag are separate because 0 lines can mean either that the defaults were found or
    // that there was nothing to fall back to.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files; // source, name in cfgs/
        const char* antex; // file name expected in m_antexPath
        int lines; // "not found, using the bundled" lines
        bool loaded;
    };
    const Case cases[] = {
        { "bundled only", { { kATX, "igs05.atx" }, { kDCB, "P1C12011.DCB" } }, "igs05.atx", 2, true },
        { "defaults and bundled",
            { { kATX, "igs05.atx" }, { kDCB, "P1C12011.DCB" }, { kATX, "igs14.atx" }, { kDCB, "P1C1_RINEX.DCB" } },
            "igs14.atx", 0, true },
        { "neither", {}, "igs14.atx", 0, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir cfgs("solverconfig_bundled");
        for (const auto& f : c.files)
            std::filesystem::copy_file(f.first, cfgs.file(f.second));
        const auto r = fromKeys("spp.cfgpath = " + cfgs.path() + "/\nspp.tropopt = unb3m\n");
        // With neither file present the path stays at the default igs14.atx, so the bundled name
        // is taken only when that file exists.
        EXPECT_EQ(r.solver->m_antexPath, cfgs.path() + "/" + c.antex);
        std::istringstream lines(r.out);
        int fallbacks = 0;
        for (std::string line; std::getline(lines, line);)
            fallbacks += line.find("not found, using the bundled") != std::string::npos;
        EXPECT_EQ(fallbacks, c.lines) << r.out;
        if (c.lines) {
            EXPECT_THAT(r.out, HasSubstr("ANTEX: " + cfgs.path() + "/igs14.atx not found, using the bundled "
                + cfgs.path() + "/igs05.atx\n"));
            EXPECT_THAT(r.out, HasSubstr("DCB: " + cfgs.path() + "/P1C1_RINEX.DCB not found, using the bundled "
                + cfgs.path() + "/P1C12011.DCB\n"));
        }
        EXPECT_EQ(r.out.find("ANTEX file loaded\n") != std::string::npos, c.loaded) << r.out;
        EXPECT_EQ(r.out.find("DCB file loaded\n") != std::string::npos, c.loaded) << r.out;
        EXPECT_EQ(r.solver->m_dcbP1C1 != nullptr, c.loaded);
        // One string over two lines, so it also fixes the order: the DCB reader reports first and
        // the ANTEX reader directly after it.
        const std::string notFound = "RINEX DCB file not found : " + cfgs.path() + "/P1C1_RINEX.DCB\n"
            + "ANTEX file not found : " + cfgs.path() + "/igs14.atx\n";
        EXPECT_EQ(r.out.find(notFound) != std::string::npos, !c.loaded) << r.out;
        // The count complements the search above, which would miss a repeated or additional
        // message. The fallback lines do not match, as they have a file name before "not found"
        // and a comma after it.
        EXPECT_EQ(kerlon::test::occurrences(r.out, " file not found : "), c.loaded ? 0u : 2u) << r.out;
    }

    // The command-line form looks in <root>/cfgs/ the same way.
    TempDir root("solverconfig_bundled_root");
    // copy_file does not create missing folders, so cfgs has to exist before the two copies.
    std::filesystem::create_directory(root.file("cfgs"));
    std::filesystem::copy_file(kATX, root.file("cfgs/igs05.atx"));
    std::filesystem::copy_file(kDCB, root.file("cfgs/P1C12011.DCB"));
    const auto o = fromOptions({}, root.path(), 1, '0', "", "", false, {}, false, "TRM29659.00     NONE");
    EXPECT_EQ(o.solver->m_antexPath, root.path() + "/cfgs/igs05.atx");
    EXPECT_THAT(o.out, HasSubstr("ANTEX file loaded\n"));
    EXPECT_THAT(o.out, HasSubstr("DCB file loaded\n"));
}

TEST(SolverConfigurationFromKeys, AReferencePositionWithoutThreeNumbersIsReportedAndLeftUnset)
{
    // All three values are well-formed lists of numbers and only their count is wrong. That is
    // reported on standard error and the run goes on with no position set, unlike a list item that
    // is no number, which ends the program in the death test below.
    resetLoggingReference();
    for (const char* value : { "[1.0, 2.0]", "[]", "[1, 2, 3, 4]" }) {
        SCOPED_TRACE(value);
        // fromKeys captures standard output during this capture. The two can overlap because they
        // are separate streams; a second capture of the same stream would not be allowed.
        testing::internal::CaptureStderr();
        const auto c = fromKeys(std::string("spp.cfgpath = /nonexistent/\nsol.reference_position = ") + value + "\n");
        const std::string err = testing::internal::GetCapturedStderr();
        std::istringstream lines(err);
        int naming = 0;
        for (std::string line; std::getline(lines, line);)
            naming += line.find("sol.reference_position") != std::string::npos;
        EXPECT_EQ(naming, 1) << err;
        EXPECT_THAT(c.out, Not(HasSubstr("RS POS")));
        for (double v : c.solver->m_referencePosition)
            EXPECT_EQ(v, 0.0);
    }
    EXPECT_EQ(logging.m_lat, 0.0);
}

// GoogleTest runs suites whose name ends in DeathTest before the others, so the ending of the name
// should be kept.
TEST(SolverConfigurationFromKeysDeathTest, AValueThatDoesNotConvertEndsWithOneLineNamingTheKey)
{
    // In this style the child process starts the test program anew and runs this test up to the
    // statement under test, instead of continuing from a plain fork that would carry over only the
    // calling thread.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The whole value has to convert: 0.02m fails on its unit, 2.5 on its fraction, and
    // 99999999999 exceeds the largest 32-bit int, 2147483647. A delay of -1 is refused here,
    // whereas zd.weight_option = -1 converts and only brings a notice.
    const struct {
        const char* file;
        const char* key;
    } cases[] = {
        { "zd.weight_option = two\n", "zd.weight_option" },
        { "zd.c_l = 0.02m\n", "zd.c_l" },
        { "pe.system_tau.iono = slow\n", "pe.system_tau.iono" },
        { "pe.system_sigma.rcvclk =\n", "pe.system_sigma.rcvclk" },
        { "pe.kalmanfilter.mode = 99999999999\n", "pe.kalmanfilter.mode" },
        { "sol.solution_mode = async\n", "sol.solution_mode" },
        { "sol.sync_acceptable_ssr_delay = -1\n", "sol.sync_acceptable_ssr_delay" },
        { "sol.async_acceptable_ssr_offset = 2.5\n", "sol.async_acceptable_ssr_offset" },
        { "sol.ssr_interpolation_mode = z\nsol.ssr_grid_list = [18, x]\n", "sol.ssr_grid_list" },
        { "sol.reference_position = [1, 2, north]\n", "sol.reference_position" },
        // Quoted blanks are no number, neither a whole value nor a list item.
        { "zd.c_l = \" \"\n", "zd.c_l" },
        { "sol.sync_acceptable_ssr_delay = \"\t\"\n", "sol.sync_acceptable_ssr_delay" },
        { "sol.reference_position = \"[1, \t, 3]\"\n", "sol.reference_position" },
        // A key written twice uses its first value, but a later value that would be
        // refused alone is refused too.
        { "zd.c_l = 0.02\nzd.c_l = 0.0x2\n", "zd.c_l" },
        { "sol.solution_mode = 0\nsol.solution_mode = async\n", "sol.solution_mode" },
        { "sol.ssr_interpolation_mode = z\nsol.ssr_grid_list = [18]\nsol.ssr_grid_list = [18, x]\n",
            "sol.ssr_grid_list" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The configuration runs in a child process, so its exit with status 1 does not end the
        // test run. The text is matched as a regular expression against the child's standard
        // error, which fromKeys leaves uncaptured.
        EXPECT_EXIT(fromKeys(std::string("spp.cfgpath = /nonexistent/\n") + c.file), testing::ExitedWithCode(1),
            std::string("kerlon: configuration key ") + c.key + " does not hold a valid value");
    }
}
