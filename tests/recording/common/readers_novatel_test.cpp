// Ephemerides collected from a folder of NovAtel ASCII logs. The GPSEPHEMA
// lines are written here from the records of a real broadcast file, with a
// CRC computed bit by bit, independently of the driver and of the shared test
// writer.
#include "recording/common/readers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "gnss/rinexnav.h"
#include "support/tempdir.h"

using kerlon::test::TempDir;

namespace {

// CRC-32 of the NovAtel logs: reflected polynomial 0xEDB88320, start 0, no
// final inversion; one bit at a time.
uint32_t crc32Bitwise(const std::string& text)
{
    uint32_t crc = 0;
    for (unsigned char c : text) {
        crc ^= c;
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

std::string num(double v)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// One GPSEPHEMA log: header, then PRN, tow, health, IODE1, IODE2, week,
// z-week, toe, A, dN, M0, ecc, omega, cuc, cus, crc, crs, cic, cis, I0, IDOT,
// OMEGA0, OMEGAdot, IODC, toc, tgd, af0, af1, af2, AS, N, URA.
std::string gpsephemLine(const _gnss_ephemeris& e)
{
    const std::string header = "GPSEPHEMA,COM1,0,55.5,SATTIME," + std::to_string(e.week) + "," + num(e.toe)
        + ",02000000,9145,16248";
    std::string body = std::to_string(e.PRN) + "," + num(e.toe - 7200) + "," + std::to_string(e.svh) + ","
        + std::to_string(e.IODE) + "," + std::to_string(e.IODE) + "," + std::to_string(e.week) + ","
        + std::to_string(e.week) + ",";
    const double reals1[] = { e.toe, e.A, e.deltan, e.M0, e.e, e.omega, e.cuc, e.cus, e.crc, e.crs, e.cic,
        e.cis, e.i0, e.idot, e.OMEGA0, e.OMEGAdot };
    for (double v : reals1)
        body += num(v) + ",";
    body += std::to_string(e.IODE) + ",";
    const double reals2[] = { e.toc, e.tgd, e.af0, e.af1, e.af2 };
    for (double v : reals2)
        body += num(v) + ",";
    body += "TRUE," + num(1.458e-4) + "," + num(e.ura);
    const std::string text = header + ";" + body;
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", crc32Bitwise(text));
    return "#" + text + "*" + crc + "\r\n";
}

TEST(FetchEphemsFromFiles, FolderOfWrittenLogsGivesEveryEphemeris)
{
    rinex::NAVReader r;
    ASSERT_TRUE(r.open(KERLON_SOURCE_DIR "/tests/data/rinex/brdc1180.21n"));
    r.load(false);
    const _gnss_ephemeris_db source = r.ephem2db(0, 0);
    std::vector<_gnss_ephemeris> records;
    for (int prn = 1; prn <= 32; ++prn)
        for (const auto& e : source[prn])
            records.push_back(e);
    ASSERT_GT(records.size(), 50u);

    // Two logs: the first half and the second, the second without a final line end.
    TempDir dir("readers");
    const size_t half = records.size() / 2;
    std::string first, second;
    for (size_t k = 0; k < records.size(); ++k)
        (k < half ? first : second) += gpsephemLine(records[k]);
    second.resize(second.size() - 2);
    dir.write("log_a.gps", first);
    dir.write("log_b.gps", second);

    _gnss_ephemeris_db db;
    db[3].push_back(records.front()); // emptied first
    testing::internal::CaptureStdout();
    const bool ok = fetchEphemsFromFiles(dir.path(), db);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok);
    _gnss_ephemeris_db expected;
    int filled = 0;
    for (const auto& e : records)
        append(expected, &e);
    for (int prn = 1; prn <= 32; ++prn) {
        if (!expected[prn].empty()) ++filled;
        ASSERT_EQ(db[prn].size(), expected[prn].size()) << "PRN " << prn;
        for (size_t k = 0; k < db[prn].size(); ++k) {
            const _gnss_ephemeris& a = expected[prn][k];
            const _gnss_ephemeris& b = db[prn][k];
            EXPECT_EQ(b.IODE, a.IODE);
            EXPECT_EQ(b.week, a.week);
            EXPECT_EQ(b.svh, a.svh);
            const double pairs[][2] = { { a.toe, b.toe }, { a.toc, b.toc }, { a.A, b.A }, { a.e, b.e },
                { a.i0, b.i0 }, { a.OMEGA0, b.OMEGA0 }, { a.omega, b.omega }, { a.M0, b.M0 },
                { a.deltan, b.deltan }, { a.OMEGAdot, b.OMEGAdot }, { a.idot, b.idot }, { a.crc, b.crc },
                { a.crs, b.crs }, { a.cuc, b.cuc }, { a.cus, b.cus }, { a.cic, b.cic }, { a.cis, b.cis },
                { a.af0, b.af0 }, { a.af1, b.af1 }, { a.af2, b.af2 }, { a.tgd, b.tgd }, { a.ura, b.ura } };
            for (size_t j = 0; j < sizeof pairs / sizeof pairs[0]; ++j)
                EXPECT_EQ(pairs[j][0], pairs[j][1]) << "PRN " << prn << " value " << j;
        }
    }
    EXPECT_NE(out.find("Ephem: PRN : " + std::to_string(records.back().PRN) + "\n"), std::string::npos);
    EXPECT_NE(out.find(" num. of PRNs in Ephem DB :  " + std::to_string(filled) + "\n"), std::string::npos)
        << out;
}

TEST(FetchEphemsFromFiles, EmptyOrMissingFolderGivesFalse)
{
    TempDir dir("readers");
    _gnss_ephemeris_db db;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(fetchEphemsFromFiles(dir.path(), db));
    EXPECT_FALSE(fetchEphemsFromFiles(dir.file("absent"), db));
    testing::internal::GetCapturedStderr();
}

} // namespace
