// The result log: file names and stamps, the daily split of the position log
// (with an injected clock and a time zone east of UTC, so that the local and
// the UTC day differ), same-minute restarts, missing and unusable folders,
// failed writes (also on a full tmpfs), and what MAT and text switches create.
#include "common/resultlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "io/stream.h"
#include "matoracles.h"
#include "quorra/utils.h"
#include "recording/common/scenario.h"
#include "support/smalldisk.h"
#include "support/tempdir.h"

using namespace kerlon::test;

namespace {

// Sets the time zone for the test's lifetime.
class TimeZone {
public:
    explicit TimeZone(const char* tz)
    {
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        if (old) m_old = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~TimeZone()
    {
        if (m_had)
            ::setenv("TZ", m_old.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

// 2024-05-01 23:59:30 UTC = 2024-05-02 08:59:30 in Korea (UTC+9).
constexpr std::time_t kBeforeMidnight = 1714607970;
constexpr std::time_t kAfterMidnight = kBeforeMidnight + 40; // 2024-05-02 00:00:10 UTC, 09:00:10 local

std::vector<std::string> filesIn(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> txt(const std::string& stamp)
{
    return { "ephem_" + stamp + ".txt", "gpsData_" + stamp + ".txt", "pos_" + stamp + ".txt",
        "ssrData_" + stamp + ".txt" };
}

size_t lineCount(const std::string& path)
{
    return lines(readFile(path)).size();
}

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

} // namespace

TEST(ResultLog, TextLogsInAMissingFolderAndNoMatFiles)
{
    TimeZone tz("KST-9");
    TempDir dir("resultlog");
    const std::string folder = dir.file("a/b/data");
    ResultLog log([] { return kBeforeMidnight; });
    EXPECT_EQ(log.m_timestamp, "2024-05-02-08-59"); // local time
    EXPECT_EQ(log.m_day, 1); // UTC day of the month
    log.openLogs(folder, true, false);
    EXPECT_EQ(log.m_flags, 1);
    ASSERT_EQ(filesIn(folder), txt("2024-05-02-08-59"));
    for (int j = 0; j < 3; ++j)
        record(log, scenarioSolution(j), '0', {});
    EXPECT_EQ(lineCount(folder + "/pos_2024-05-02-08-59.txt"), 3u);
    EXPECT_EQ(lineCount(folder + "/gpsData_2024-05-02-08-59.txt"), 3u);
    EXPECT_EQ(lineCount(folder + "/ssrData_2024-05-02-08-59.txt"), 3u);
    testing::internal::CaptureStdout();
    log.save('0', {}, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(filesIn(folder).size(), 4u); // no MAT-file
}

TEST(ResultLog, MatOnlyCreatesNoTextFileEvenWithDaySplit)
{
    TimeZone tz("KST-9");
    TempDir dir("resultlog");
    std::time_t now = kBeforeMidnight;
    ResultLog log([&] { return now; });
    log.openLogs(dir.path(), false, true);
    log.m_splitDayByDay = true;
    record(log, scenarioSolution(0), '0', {});
    now = kAfterMidnight;
    record(log, scenarioSolution(1), '0', {});
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>());
    testing::internal::CaptureStdout();
    log.save('0', {}, true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "# of points = 2\nephem DB length 0\n");
    // The MAT-files keep the run stamp.
    EXPECT_EQ(filesIn(dir.path()),
        std::vector<std::string>({ "ephem_2024-05-02-08-59.mat", "gpsData_2024-05-02-08-59.mat",
            "pos_2024-05-02-08-59.mat", "ssrData_2024-05-02-08-59.mat" }));
}

TEST(ResultLog, DaySplitOpensANewPositionLogAtTheUTCDayChange)
{
    TimeZone tz("KST-9");
    struct Case {
        bool split;
        bool firstLineAfterMidnight;
        std::vector<size_t> lineCounts; // per position log, in name order
    };
    const Case cases[] = {
        { true, false, { 2, 2 } }, // two lines before the change, two after
        { false, false, { 3 } }, { true, true, { 0, 3 } }, // started before midnight, first line after it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.split << c.firstLineAfterMidnight);
        TempDir dir("resultlog");
        std::time_t now = kBeforeMidnight;
        ResultLog log([&] { return now; });
        log.openLogs(dir.path(), true, false);
        log.m_splitDayByDay = c.split;
        if (c.firstLineAfterMidnight) now = kAfterMidnight;
        record(log, scenarioSolution(0), '0', {});
        record(log, scenarioSolution(1), '0', {});
        now = kAfterMidnight;
        record(log, scenarioSolution(2), '0', {});
        now = kAfterMidnight + 3600; // same UTC day: no further split
        if (!c.firstLineAfterMidnight) record(log, scenarioSolution(3), '0', {});

        std::vector<std::string> expected = txt("2024-05-02-08-59");
        if (c.split) expected.push_back("pos_2024-05-02-09-00.txt");
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(filesIn(dir.path()), expected);
        const size_t total = c.firstLineAfterMidnight ? 3 : 4;
        EXPECT_EQ(lineCount(dir.file("gpsData_2024-05-02-08-59.txt")), total); // keeps the run stamp
        const size_t first = lineCount(dir.file("pos_2024-05-02-08-59.txt"));
        if (c.split) {
            const size_t second = lineCount(dir.file("pos_2024-05-02-09-00.txt"));
            EXPECT_EQ(first + second, total);
            EXPECT_EQ(first, c.lineCounts[0]);
        } else {
            EXPECT_EQ(first, total);
        }
        EXPECT_EQ(log.m_timestamp, "2024-05-02-08-59");
    }
}

TEST(ResultLog, SameMinuteRestartKeepsBothRuns)
{
    TimeZone tz("KST-9");
    TempDir dir("resultlog");
    auto clock = [] { return kBeforeMidnight; };
    {
        ResultLog first(clock);
        first.openLogs(dir.path(), true, true);
        record(first, scenarioSolution(0), '0', {});
        testing::internal::CaptureStdout();
        first.save('0', {}, true);
        testing::internal::GetCapturedStdout();
    }
    const std::string before = readFile(dir.file("pos_2024-05-02-08-59.txt"));
    ASSERT_FALSE(before.empty());
    for (const char* expected : { "2024-05-02-08-59_2", "2024-05-02-08-59_3" }) {
        ResultLog again(clock);
        again.openLogs(dir.path(), true, false);
        EXPECT_EQ(again.m_timestamp, expected);
        record(again, scenarioSolution(1), '0', {});
    }
    EXPECT_EQ(readFile(dir.file("pos_2024-05-02-08-59.txt")), before);
    EXPECT_TRUE(filesystem::exist(dir.file("gpsData_2024-05-02-08-59.mat")));
    EXPECT_EQ(lineCount(dir.file("pos_2024-05-02-08-59_2.txt")), 1u);
    EXPECT_EQ(lineCount(dir.file("ssrData_2024-05-02-08-59_3.txt")), 1u);
    EXPECT_EQ(filesIn(dir.path()).size(), 4u + 4u + 4u + 4u);
}

TEST(ResultLog, UnusableFolderGivesItsLinesAndNoCrash)
{
    TempDir dir("resultlog");
    const std::string blocker = dir.write("plain", "a file, not a folder\n");
    const std::string folder = blocker + "/logs";
    ResultLog log;
    testing::internal::CaptureStderr();
    log.openLogs(folder, true, true);
    for (int j = 0; j < 2; ++j)
        record(log, scenarioSolution(j), '0', {});
    log.writeEphemeris(ephemeris(3, 4));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrences(err, "Logging: can't create the log folder " + folder), 1u) << err;
    // The folder and the system's reason.
    EXPECT_EQ(occurrences(err, "Logging: can't open the result log files in " + folder + ": Not a directory\n"), 1u)
        << err;
    EXPECT_EQ(occurrences(err, "\n"), 2u) << err;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    log.save('0', {}, true); // the MAT-file writer reports each file it cannot create
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "# of points = 2\nephem DB length 0\n");
    EXPECT_EQ(occurrences(testing::internal::GetCapturedStderr(), "MATFile: cannot open " + folder), 4u);
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>({ "plain" }));
}

TEST(ResultLog, FailedWritesAndAFailedDailyReopenAreReportedOnce)
{
    TimeZone tz("KST-9");
    TempDir dir("resultlog");
    const std::string folder = dir.file("logs");
    std::time_t now = kBeforeMidnight;
    ResultLog log([&] { return now; });
    log.openLogs(folder, true, false);
    log.m_splitDayByDay = true;

    // A full disk under the observation log.
    log.m_gpsFile.close();
    log.m_gpsFile.open("/dev/full");
    testing::internal::CaptureStderr();
    for (int j = 0; j < 3; ++j)
        record(log, scenarioSolution(j), '0', {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Logging: writing " + folder + "/gpsData_2024-05-02-08-59.txt failed: No space left on device\n");
    EXPECT_EQ(lineCount(folder + "/pos_2024-05-02-08-59.txt"), 3u);

    // The folder disappears before the day changes: the new position log
    // cannot be opened; lines are skipped until the next day.
    std::filesystem::remove_all(folder);
    std::ofstream(folder) << "now a file\n";
    now = kAfterMidnight;
    testing::internal::CaptureStderr();
    record(log, scenarioSolution(3), '0', {});
    record(log, scenarioSolution(4), '0', {});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrences(err, "Logging: can't open the result log files in " + folder + ": Not a directory\n"), 1u)
        << err;
    EXPECT_EQ(log.size(), 5u);
}

TEST(ResultLog, HistoryHoldsSolverFormRows)
{
    ResultLog log;
    log.openLogs("", false, true, 'b', {});
    const Solution s = scenarioSolution(4);
    log.push_back(s.epoch, s.ssrEpoch, s.quality, nullptr, *s.gps, *s.ssr, s.ephSize);
    ASSERT_EQ(log.size(), 1u);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(log.m_positions[0][c], 0.0);
    // The rows were converted with the mode given to openLogs: grid 11.
    EXPECT_EQ(log.m_ssrRows[0].zwd, scenarioZwd(11));
    EXPECT_EQ(log.m_ssrRows[0].stec[1], scenarioStec(11));
    // Phases are kept in cycles with the carrier-phase sign.
    EXPECT_EQ(log.m_gpsRows[0].nsv, 6);
    EXPECT_EQ(log.m_gpsRows[0].L1[1], -s.gps->obs.data[0].sig[0].L);
    // About 3.4 KB per epoch.
    for (int j = 0; j < 999; ++j)
        log.push_back(s.epoch, s.ssrEpoch, s.quality, s.xyz, *s.gps, *s.ssr, s.ephSize);
    const double perEpoch = static_cast<double>(log.historyBytes()) / log.size();
    EXPECT_GT(perEpoch, 3400);
    EXPECT_LT(perEpoch, 2 * 3700); // vector growth may double the capacity
}

// A run on a disk that fills up: the four text logs, the raw captures and the
// output log (files as the program opens them) each report their first failed
// write once, with the name and the reason; the text logs end with whole
// lines; at exit, with a little space again, every MAT-file is either complete
// (SciPy reads it) or absent with its failure reported - never cut short.
TEST(ResultLog, FullDiskReportsEveryFileAndLeavesNoBrokenMatFile)
{
    TempDir dir("resultlog");
    const std::string disk = dir.file("disk");
    SmallDisk mount(disk, "160k");
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << mount.error();

    // Ballast freed before the MAT-files are written: room for the small ones.
    const std::string ballast = disk + "/ballast";
    std::ofstream(ballast, std::ios::binary) << std::string(40 * 1024, 'b');

    testing::internal::CaptureStderr();
    std::vector<std::string> reports;
    std::vector<std::string> text, mat;
    {
        ResultLog log;
        log.openLogs(disk, true, true, '0', {});
        log.m_lat = 37.5; // inside the correction grid: whole correction lines
        log.m_lon = 127.0;
        const std::string stamp = log.m_timestamp;
        for (const char* prefix : { "gpsData_", "ssrData_", "pos_", "ephem_" }) {
            text.push_back(disk + "/" + prefix + stamp + ".txt");
            mat.push_back(disk + "/" + prefix + stamp + ".mat");
            reports.push_back("Logging: writing " + text.back() + " failed: No space left on device\n");
        }
        struct Capture {
            std::string path;
            std::ios::openmode mode;
            size_t bytes; // per epoch
        };
        const Capture captures[] = {
            { disk + "/gps_" + stamp + ".gps", std::ios::out | std::ios::binary | std::ios::trunc, 2000 },
            { disk + "/ssr_rtcm_" + stamp + ".bin", std::ios::out | std::ios::binary | std::ios::trunc, 500 },
            { disk + "/rmode_" + stamp + ".txt", std::ios::out | std::ios::trunc, 60 },
            { disk + "/output_" + stamp + ".txt", std::ios::out | std::ios::trunc, 80 },
        };
        FileStream files[4];
        for (int k = 0; k < 4; ++k) {
            ASSERT_TRUE(files[k].open(captures[k].path, captures[k].mode)) << captures[k].path;
            reports.push_back("FileStream: writing " + captures[k].path + " failed: No space left on device\n");
        }
        for (int j = 0; j < 300; ++j) {
            const Solution s = scenarioSolution(j);
            record(log, s, '0', {});
            const _gnss_ephemeris e = ephemeris(1 + j % 32, j % 200);
            log.writeEphemeris(e);
            log.pushEphemeris(e);
            for (int k = 0; k < 4; ++k) {
                const std::string bytes(captures[k].bytes - 1, static_cast<char>('A' + j % 26));
                files[k].write((bytes + "\n").data(), bytes.size() + 1);
                files[k].flush();
            }
        }
        for (auto& f : files)
            f.close();
        std::filesystem::remove(ballast);
        testing::internal::CaptureStdout();
        log.save('0', {}, true);
        testing::internal::GetCapturedStdout();
    }
    const std::string err = testing::internal::GetCapturedStderr();

    for (const std::string& r : reports)
        EXPECT_EQ(occurrences(err, r), 1u) << r << "in\n" << err;
    for (const std::string& t : text) {
        const std::string content = readFile(t);
        ASSERT_FALSE(content.empty()) << t;
        EXPECT_EQ(content.back(), '\n') << t << " ends in the middle of a line";
    }
    size_t saved = 0, failed = 0;
    for (const std::string& m : mat) {
        const std::string report = "MATFile: writing " + m + " failed: No space left on device\n";
        if (std::filesystem::exists(m)) {
            ++saved;
            EXPECT_EQ(scipyDump(m).status, 0) << m << " is not a MAT-file SciPy reads";
            EXPECT_EQ(occurrences(err, report), 0u) << err;
        } else {
            ++failed;
            EXPECT_EQ(occurrences(err, report), 1u) << m << " is missing without its line in\n" << err;
        }
    }
    // Both outcomes occur: the small files fit into the space the ballast left.
    EXPECT_GE(saved, 1u);
    EXPECT_GE(failed, 1u);
    for (const std::string& name : filesIn(disk))
        EXPECT_EQ(name.find(".part"), std::string::npos) << name << " left behind";
}
