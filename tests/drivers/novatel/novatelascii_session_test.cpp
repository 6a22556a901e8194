// The NovAtel ASCII driver on a session made from real RINEX data (GSI
// station 0759, 2005-04-02): the same values written once as binary logs (the
// binary test encoder) and once as ASCII logs (the ASCII test writer) must
// decode into the same records with the binary and the ASCII driver. The ASCII
// session is replayed from files, as recorded sessions are, through a file
// stream and through a folder stream; the writer's CRCs are checked with
// Python's zlib.
#include "drivers/novatel/novatel_session.h"
#include "drivers/novatel/novatel_support.h"

#include "drivers/novatel/novatelascii.h"
#include "io/stream.h"
#include "support/novatel_ascii_writer.h"
#include "support/python.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>

using namespace kerlon::test;
namespace nov = kerlon::test::novatel;

namespace {

// One session in both encodings.
struct Streams {
    std::vector<uint8_t> binary;
    std::string ascii;
    int epochs = 0;
    int ephemerides = 0;
    bool ok = false;
};

// Per observation epoch t: GPSEPHEM of every satellite whose ephemeris changed
// (IONUTC before the first epoch), BESTPOS, RANGE (C1 as signal type 0, P2 as
// type 9, accumulated Doppler range = -L), GPGSV and SATXYZ2.
Streams makeStreams(int maxEpochs)
{
    Streams out;
    const RinexObsFile obs = readRinexObs(rinexDataPath("07590920.05o"));
    rinex::NAVReader nav;
    if (!obs.ok || !nav.open(rinexDataPath("07590920.05n"))) return out;
    nav.load(false);
    const _gnss_ephemeris_db db = nav.ephem2db(0, 0);

    double lla[3];
    xyz2lla(obs.approxPos, lla);
    const nov::BestPos bestpos { lla[0], lla[1], lla[2] - kUndulation0759, kUndulation0759 };
    nov::IonUtc ionutc;
    for (int i = 0; i < 4; ++i) {
        ionutc.ion[i] = nav.m_alpha[i];
        ionutc.ion[4 + i] = nav.m_beta[i];
    }
    ionutc.A0 = nav.m_A0;
    ionutc.A1 = nav.m_A1;
    ionutc.tot = static_cast<uint32_t>(nav.m_T);
    ionutc.wnt = static_cast<uint32_t>(nav.m_W);

    nov::LogWriter bin;
    nov::AsciiWriter asc;
    std::map<int, std::pair<int, double>> current; // PRN -> IODE, toe sent
    for (const pnt::_gps_blob& e : obs.epochs) {
        if (out.epochs >= maxEpochs) break;
        const int week = static_cast<int>(e.week);
        const double t = static_cast<double>(std::llround(e.tow * 1000.0)) * 0.001; // whole milliseconds
        if (out.epochs++ == 0) {
            bin.ionutc(week, t, ionutc);
            asc.ionutc(week, t, ionutc);
        }
        std::vector<nov::RangeObs> range;
        std::vector<nov::SatXYZ> sats;
        std::vector<nov::GsvSat> gsv;
        for (int k = 0; k < e.nsv; ++k) {
            const int prn = e.prn[k];
            const double P[2] = { e.C1[prn - 1], e.P2[prn - 1] };
            const double L[2] = { -e.L1[prn - 1], -e.L2[prn - 1] };
            for (int f = 0; f < 2; ++f) {
                if (!isvalid(P[f]) && !isvalid(L[f])) continue;
                nov::RangeObs r = nov::RangeObs::gps(prn, f == 0 ? 0 : 9, isvalid(P[f]) ? P[f] : 0.0,
                    isvalid(L[f]) ? L[f] : 0.0, 40.0f + 0.25f * static_cast<float>(prn));
                r.status = nov::trackingStatus(0, f == 0 ? 0 : 9, isvalid(L[f]), isvalid(P[f]));
                range.push_back(r);
            }
            const _gnss_ephemeris* eph = findcloset(db, t, prn);
            if (!eph) continue;
            auto it = current.find(prn);
            if (it == current.end() || it->second != std::make_pair(eph->IODE, eph->toe)) {
                current[prn] = { eph->IODE, eph->toe };
                const _gnss_ephemeris q = nov::quantise(*eph);
                bin.gpsephem(week, t, q);
                asc.gpsephem(week, t, q);
                ++out.ephemerides;
            }
            double pos[3];
            svpeph(t, *eph, 0.0, pos);
            sats.push_back({ prn, pos[0], pos[1], pos[2], svcbeph(t, *eph), 1.5 + 0.1 * prn, 2.25, 0 });
            double el = 0, az = 0;
            elevaz(obs.approxPos, pos, &el, &az);
            gsv.push_back({ prn, static_cast<int>(std::lround(std::max(el, 0.0) * 180.0 / M_PI)),
                static_cast<int>(std::lround(az * 180.0 / M_PI + 360.0)) % 360, 45 });
        }
        bin.bestpos(week, t, bestpos).range(week, t, range).gsv(gsv).satxyz2(week, t, sats);
        asc.bestpos(week, t, bestpos).range(week, t, range).gsv(gsv).satxyz2(week, t, sats);
    }
    out.binary = bin.bytes();
    out.ascii = asc.text();
    out.ok = true;
    return out;
}

// The reader loop of the ASCII driver over a replayed stream.
Reports decodeAscii(Stream& stream)
{
    Reports out;
    NovatelAscii d(&stream, "");
    d.m_requiredLogs = NOVATEL_LOG_RANGE | NOVATEL_LOG_SATXYZ2;
    d.m_handler = recorder(out);
    ::testing::internal::CaptureStdout();
    d.run();
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(d.m_running.load());
    std::memcpy(out.utc, d.m_data.utc, sizeof out.utc);
    // A folder stream names the files it opens; nothing else is printed.
    std::istringstream lines(console);
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.compare(0, 5, "open "), 0) << line;
    return out;
}

// Times: the binary header gives milliseconds x 0.001, the text the double
// nearest to its three decimals; they may differ in the last bit.
constexpr double kTimeTol = 1e-9; // s

void expectSameObs(const _gnss_obs& a, const _gnss_obs& b)
{
    ASSERT_EQ(a.count, b.count);
    EXPECT_EQ(a.week, b.week);
    EXPECT_NEAR(a.tow, b.tow, kTimeTol);
    for (int i = 0; i < a.count; ++i) {
        SCOPED_TRACE(::testing::Message() << "PRN " << a.data[i].prn);
        EXPECT_EQ(a.data[i].prn, b.data[i].prn);
        EXPECT_EQ(a.data[i].sat, b.data[i].sat);
        for (int f = 0; f < 2; ++f) {
            const gnss_signal_t &x = a.data[i].sig[f], &y = b.data[i].sig[f];
            // Same doubles, the missing value included.
            EXPECT_EQ(std::memcmp(&x.P, &y.P, sizeof(double)), 0) << x.P << " " << y.P;
            EXPECT_EQ(std::memcmp(&x.L, &y.L, sizeof(double)), 0) << x.L << " " << y.L;
            EXPECT_EQ(std::memcmp(&x.cn0, &y.cn0, sizeof(double)), 0) << x.cn0 << " " << y.cn0;
        }
    }
}

void expectSameList(const gnss_svnav_list& a, const gnss_svnav_list& b)
{
    ASSERT_EQ(a.count, b.count);
    EXPECT_EQ(a.week, b.week);
    EXPECT_NEAR(a.tow, b.tow, kTimeTol);
    for (int i = 0; i < a.count; ++i) {
        const gnss_svnav_t &x = a.data[i], &y = b.data[i];
        SCOPED_TRACE(::testing::Message() << "PRN " << x.prn);
        EXPECT_EQ(x.prn, y.prn);
        EXPECT_EQ(x.sat, y.sat);
        const double ax[] = { x.x, x.y, x.z, x.clk, x.az, x.el, x.iono, x.trop };
        const double bx[] = { y.x, y.y, y.z, y.clk, y.az, y.el, y.iono, y.trop };
        EXPECT_EQ(std::memcmp(ax, bx, sizeof ax), 0);
    }
}

void expectSameEph(const _gnss_ephemeris& a, const _gnss_ephemeris& b)
{
    SCOPED_TRACE(::testing::Message() << "PRN " << a.PRN << " IODE " << a.IODE);
    const int ai[] = { a.PRN, a.sat, a.IODE, a.IODC, a.sva, a.svh, a.week, a.code, a.flag };
    const int bi[] = { b.PRN, b.sat, b.IODE, b.IODC, b.sva, b.svh, b.week, b.code, b.flag };
    EXPECT_EQ(std::memcmp(ai, bi, sizeof ai), 0);
    const double ad[] = { a.toe, a.toc, a.A, a.e, a.i0, a.OMEGA0, a.omega, a.M0, a.deltan, a.OMEGAdot, a.idot,
        a.crc, a.crs, a.cuc, a.cus, a.cic, a.cis, a.fit, a.af0, a.af1, a.af2, a.tgd, a.ura, a.reserved[0] };
    const double bd[] = { b.toe, b.toc, b.A, b.e, b.i0, b.OMEGA0, b.omega, b.M0, b.deltan, b.OMEGAdot, b.idot,
        b.crc, b.crs, b.cuc, b.cus, b.cic, b.cis, b.fit, b.af0, b.af1, b.af2, b.tgd, b.ura, b.reserved[0] };
    for (size_t i = 0; i < sizeof ad / sizeof ad[0]; ++i)
        EXPECT_EQ(ad[i], bd[i]) << "field " << i;
    EXPECT_EQ(a.gtoe.time, b.gtoe.time);
    EXPECT_EQ(a.gtoe.sec, b.gtoe.sec);
    EXPECT_EQ(a.gtoc.time, b.gtoc.time);
    EXPECT_EQ(a.gtoc.sec, b.gtoc.sec);
    // GPSEPHEMA carries whole seconds of the subframe-0 time.
    EXPECT_EQ(b.ttr, std::floor(a.ttr));
    EXPECT_EQ(b.gttr.time, a.gttr.time);
}

class NovatelAsciiSession : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ClockAt clock(2005, 4, 2);
        streams = new Streams(makeStreams(40));
        if (streams->ok) expected = new Reports(decodeBinary(streams->binary));
    }
    static void TearDownTestSuite()
    {
        delete streams;
        delete expected;
        streams = nullptr;
        expected = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(streams && streams->ok);
        ASSERT_TRUE(expected);
    }

    static void expectSameReports(const Reports& got)
    {
        const Reports& want = *expected;
        EXPECT_EQ(got.errors, 0);
        EXPECT_EQ(got.ends, 1);
        ASSERT_EQ(got.obs.size(), want.obs.size());
        for (size_t i = 0; i < want.obs.size(); ++i)
            expectSameObs(want.obs[i], got.obs[i]);
        ASSERT_EQ(got.svpos.size(), want.svpos.size());
        for (size_t i = 0; i < want.svpos.size(); ++i)
            expectSameList(want.svpos[i], got.svpos[i]);
        ASSERT_EQ(got.eph.size(), want.eph.size());
        for (size_t i = 0; i < want.eph.size(); ++i)
            expectSameEph(want.eph[i], got.eph[i]);
        EXPECT_EQ(got.ion, want.ion);
        EXPECT_EQ(std::memcmp(got.utc, want.utc, sizeof got.utc), 0);
        ASSERT_EQ(got.pos.size(), want.pos.size());
        for (size_t i = 0; i < want.pos.size(); ++i)
            EXPECT_EQ(got.pos[i], want.pos[i]);
        ASSERT_EQ(got.epochs.size(), want.epochs.size());
        for (size_t i = 0; i < want.epochs.size(); ++i)
            EXPECT_NEAR(got.epochs[i], want.epochs[i], kTimeTol);
    }

    static Streams* streams;
    static Reports* expected;
};

Streams* NovatelAsciiSession::streams = nullptr;
Reports* NovatelAsciiSession::expected = nullptr;

TEST_F(NovatelAsciiSession, BinarySessionGivesEveryKindOfRecord)
{
    // The reference itself: every epoch complete, every ephemeris and log decoded.
    EXPECT_EQ(expected->obs.size(), static_cast<size_t>(streams->epochs));
    EXPECT_EQ(expected->svpos.size(), static_cast<size_t>(streams->epochs));
    EXPECT_EQ(expected->pos.size(), static_cast<size_t>(streams->epochs));
    EXPECT_EQ(expected->epochs.size(), static_cast<size_t>(streams->epochs));
    EXPECT_EQ(expected->eph.size(), static_cast<size_t>(streams->ephemerides));
    EXPECT_GE(streams->ephemerides, 8);
    EXPECT_EQ(expected->ion.size(), 1u);
}

TEST_F(NovatelAsciiSession, FileReplayInTextAndBinaryModeMatchesTheBinaryDriver)
{
    ClockAt clock(2005, 4, 2);
    TempDir dir("novascii");
    const std::string path = dir.write("session.asc", streams->ascii);
    for (auto mode : { std::ios::in, std::ios::in | std::ios::binary }) {
        SCOPED_TRACE(mode == std::ios::in ? "text mode" : "binary mode");
        FileStream file;
        ASSERT_TRUE(file.open(path, mode));
        expectSameReports(decodeAscii(file));
    }
}

TEST_F(NovatelAsciiSession, FolderReplayKeepsTheLastLogOfEveryFile)
{
    ClockAt clock(2005, 4, 2);
    // Split after whole lines into three files, the last lines without their
    // line ends: every file's last log must still be decoded.
    const std::string& text = streams->ascii;
    const size_t a = text.find('\n', text.size() / 3) + 1;
    const size_t b = text.find('\n', 2 * text.size() / 3) + 1;
    TempDir dir("novascii");
    dir.write("part1.asc", text.substr(0, a - 2));
    dir.write("part2.asc", text.substr(a, b - a));
    dir.write("part3.asc", text.substr(b, text.size() - b - 2));
    MultipleFileStream folder(dir.path());
    expectSameReports(decodeAscii(folder));
}

TEST_F(NovatelAsciiSession, WriterChecksumsAgreeWithZlib)
{
    // The NovAtel CRC is zlib's CRC-32 started from 0xFFFFFFFF without the final inversion.
    std::vector<std::string> lines;
    std::istringstream is(streams->ascii);
    for (std::string line; std::getline(is, line) && lines.size() < 12;)
        if (line[0] == '#') lines.push_back(line);
    ASSERT_EQ(lines.size(), 12u);
    std::string program = "import zlib\n";
    for (const auto& l : lines) {
        const size_t star = l.find('*');
        program += "print(zlib.crc32(b'" + l.substr(1, star - 1) + "', 0xFFFFFFFF) ^ 0xFFFFFFFF)\n";
    }
    const std::vector<double> crcs = pythonNumbers(program);
    ASSERT_EQ(crcs.size(), lines.size()) << "python3 must be installed";
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t star = lines[i].find('*');
        EXPECT_EQ(std::stoul(lines[i].substr(star + 1, 8), nullptr, 16), static_cast<unsigned long>(crcs[i]))
            << lines[i].substr(0, 40);
    }
}

} // namespace
