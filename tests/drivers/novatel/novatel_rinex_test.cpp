// The NovAtel binary driver on a session made from real RINEX data
// (novatel_session.h), checked against the source files, against RTKLIB's
// convbin (which reads RANGEB, RAWEPHEMB and IONUTCB), against Python's zlib
// CRC-32 and against GeographicLib's CartConvert.
#include "drivers/novatel/novatel_session.h"
#include "drivers/novatel/novatel_support.h"

#include "support/python.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace kerlon::test;
namespace nov = kerlon::test::novatel;

namespace {

// Builds one encoded receiver session, sends its bytes through the decoder and through outside
// programs, and compares the results with the source records kept beside the bytes. The session is
// built once for the suite and shared through a static pointer; the tests only read it, so they
// can run in any order. Tests of the decoder call decodeBinary themselves, so none depends on
// another's result. The others hand the raw bytes to Python or convbin, or compare them with the
// stored file.
class NovatelSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Covers the building of the session; the member of the same type covers each test,
        // because this local one ends with the function.
        ClockAt clock(2005, 4, 2);
        session = new NovatelSession(makeNovatelSession());
    }
    static void TearDownTestSuite()
    {
        delete session;
        session = nullptr;
    }
    // A fatal failure here makes gtest skip the test body, so the tests can dereference session
    // unchecked. ok stays false when a source RINEX file cannot be read.
    void SetUp() override { ASSERT_TRUE(session && session->ok); }

    static NovatelSession* session;
    ClockAt clock { 2005, 4, 2 };
};
NovatelSession* NovatelSessionTest::session = nullptr;

// Linear search by PRN. The pointer points into obs and is valid only as long as obs is; nullptr
// means the satellite is absent.
const gnss_obs_t* find(const _gnss_obs& obs, int prn)
{
    for (int i = 0; i < obs.count; ++i)
        if (obs.data[i].prn == prn) return &obs.data[i];
    return nullptr;
}

// Equal values, both missing counting as equal.
void expectSame(double got, double want, double tol, const char* what)
{
    // A value missing in the source must also be missing in the result, so an invented measurement
    // fails; tol matters only when the source has a value.
    if (!isvalid(want)) {
        EXPECT_FALSE(isvalid(got)) << what;
        return;
    }
    EXPECT_NEAR(got, want, tol) << what;
}

TEST_F(NovatelSessionTest, ObservationsEqualTheSourceFile)
{
    const Reports r = decodeBinary(session->bytes, 3);
    const auto& epochs = session->obs.epochs;
    // Guards against a cut-off source file, with which the loops below would pass after checking
    // little or nothing.
    ASSERT_GT(epochs.size(), 50u);
    ASSERT_EQ(r.obs.size(), epochs.size());
    for (size_t i = 0; i < epochs.size(); ++i) {
        const pnt::_gps_blob& e = epochs[i];
        SCOPED_TRACE(::testing::Message() << "epoch " << e.tow);
        // The log header carries whole milliseconds, so this tolerance holds only while the source
        // epochs lie on a millisecond to within 1e-6 s.
        EXPECT_NEAR(r.obs[i].tow, e.tow, 1e-6);
        EXPECT_EQ(r.obs[i].week, 1316);
        // Equal counts, together with finding every source PRN below, also rule out extra
        // satellites in the decoded epoch.
        ASSERT_EQ(r.obs[i].count, e.nsv);
        for (int k = 0; k < e.nsv; ++k) {
            const int prn = e.prn[k];
            const gnss_obs_t* o = find(r.obs[i], prn);
            ASSERT_TRUE(o) << "PRN " << prn;
            // Codes to 1 mm, phases (accumulated-Doppler sign) to 1e-3 cycle;
            // the bytes carry the doubles unchanged, so these hold exactly.
            expectSame(o->sig[0].P, e.C1[prn - 1], 1e-3, "C1");
            // The source arrays are indexed by PRN - 1, so PRN 7 reads element 6, while the
            // decoded signals sit in slot 0 for C1/L1 and slot 1 for P2/L2.
            expectSame(o->sig[1].P, e.P2[prn - 1], 1e-3, "P2");
            expectSame(o->sig[0].L, -e.L1[prn - 1], 1e-3, "L1");
            expectSame(o->sig[1].L, -e.L2[prn - 1], 1e-3, "L2");
        }
    }
    // One epoch-complete call per epoch with RANGE and SATXYZ2 required.
    EXPECT_EQ(r.epochs.size(), epochs.size());
}

TEST_F(NovatelSessionTest, EphemeridesOfBothLogsAreEqualAndMatchTheSource)
{
    const Reports r = decodeBinary(session->bytes, 3);
    // The session writes the two logs back to back for each ephemeris, so record i decodes to
    // entries 2i and 2i + 1. The assertion keeps those indexes in range.
    ASSERT_EQ(r.eph.size(), 2 * session->sent.size()); // RAWEPHEM then GPSEPHEM of each
    ASSERT_GE(session->sent.size(), 8u);
    for (size_t i = 0; i < session->sent.size(); ++i) {
        const _gnss_ephemeris& src = session->sent[i];
        const _gnss_ephemeris& raw = r.eph[2 * i];
        const _gnss_ephemeris& gps = r.eph[2 * i + 1];
        SCOPED_TRACE(::testing::Message() << "PRN " << src.PRN << " toe " << src.toe);
        for (const _gnss_ephemeris* e : { &raw, &gps }) {
            EXPECT_EQ(e->PRN, src.PRN);
            EXPECT_EQ(e->sat, src.PRN - 1);
            // 1316 % 1024 is 292, so a record left with the ten-bit broadcast week would fail
            // here.
            EXPECT_EQ(e->week, 1316);
            EXPECT_EQ(e->IODE, src.IODE);
            EXPECT_EQ(e->IODC, src.IODC);
            EXPECT_EQ(e->svh, src.svh);
        }
        // The two logs give equal records (GPSEPHEM carries the broadcast values).
        struct Field {
            const char* name;
            // A pointer to member lets one loop compare every double field; the integer fields are
            // compared by hand above.
            double _gnss_ephemeris::*m;
            double lsb; // broadcast resolution against the source
        };
        // The value of pi that the GPS interface specification fixes for turning semicircles into
        // radians. Angles are broadcast in semicircles, so their resolutions are scaled by it.
        const double sc = 3.1415926535898;
        // The broadcast carries sqrt(A) in steps of 2^-19, so a step in A is 2 * sqrt(A) * 2^-19:
        // with sqrt(A) near 5153.7 that is about 0.0197 m.
        const Field fields[] = {
            { "toe", &_gnss_ephemeris::toe, 16 },
            { "toc", &_gnss_ephemeris::toc, 16 },
            { "A", &_gnss_ephemeris::A, 2 * std::sqrt(src.A) * std::ldexp(1, -19) },
            { "e", &_gnss_ephemeris::e, std::ldexp(1, -33) },
            { "i0", &_gnss_ephemeris::i0, std::ldexp(1, -31) * sc },
            { "OMEGA0", &_gnss_ephemeris::OMEGA0, std::ldexp(1, -31) * sc },
            { "omega", &_gnss_ephemeris::omega, std::ldexp(1, -31) * sc },
            { "M0", &_gnss_ephemeris::M0, std::ldexp(1, -31) * sc },
            { "deltan", &_gnss_ephemeris::deltan, std::ldexp(1, -43) * sc },
            { "OMEGAdot", &_gnss_ephemeris::OMEGAdot, std::ldexp(1, -43) * sc },
            { "idot", &_gnss_ephemeris::idot, std::ldexp(1, -43) * sc },
            { "crc", &_gnss_ephemeris::crc, std::ldexp(1, -5) },
            { "crs", &_gnss_ephemeris::crs, std::ldexp(1, -5) },
            { "cuc", &_gnss_ephemeris::cuc, std::ldexp(1, -29) },
            { "cus", &_gnss_ephemeris::cus, std::ldexp(1, -29) },
            { "cic", &_gnss_ephemeris::cic, std::ldexp(1, -29) },
            { "cis", &_gnss_ephemeris::cis, std::ldexp(1, -29) },
            { "af0", &_gnss_ephemeris::af0, std::ldexp(1, -31) },
            { "af1", &_gnss_ephemeris::af1, std::ldexp(1, -43) },
            { "af2", &_gnss_ephemeris::af2, std::ldexp(1, -55) },
            { "tgd", &_gnss_ephemeris::tgd, std::ldexp(1, -31) },
        };
        for (const Field& f : fields) {
            EXPECT_DOUBLE_EQ(gps.*f.m, raw.*f.m) << f.name;
            // Rounding to the nearest broadcast step moves a value by at most half a step, e.g.
            // 0.015625 for crs with its step of 2^-5. The relative term allows for floating-point
            // error in large values.
            EXPECT_NEAR(raw.*f.m, src.*f.m, 0.5 * f.lsb + 1e-12 * std::fabs(src.*f.m)) << f.name;
        }
        // These fields are compared only between the two logs, not with the source record.
        EXPECT_EQ(gps.sva, raw.sva);
        EXPECT_EQ(gps.ura, raw.ura);
        EXPECT_EQ(gps.gtoe.time, raw.gtoe.time);
        EXPECT_EQ(gps.gtoc.time, raw.gtoc.time);
    }
}

TEST_F(NovatelSessionTest, IonosphereUtcAndSatellitePositions)
{
    const Reports r = decodeBinary(session->bytes, 3);
    // The session writes IONUTC only before its first epoch, so exactly one set must arrive.
    ASSERT_EQ(r.ion.size(), 1u);
    // The eight coefficients come in one array, alphas in 0 to 3 and betas in 4 to 7.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(r.ion[0][i], session->nav.m_alpha[i]);
        EXPECT_EQ(r.ion[0][4 + i], session->nav.m_beta[i]);
    }
    EXPECT_EQ(r.utc[0], session->nav.m_A0);
    EXPECT_EQ(r.utc[1], session->nav.m_A1);
    EXPECT_EQ(r.utc[2], 61440.0);
    // The UTC reference week differs from the session's week 1316 and must come through as its own
    // full number.
    EXPECT_EQ(r.utc[3], 1061.0);

    ASSERT_EQ(r.svpos.size(), session->positions.size());
    for (size_t i = 0; i < r.svpos.size(); ++i) {
        const gnss_svnav_list& want = session->positions[i];
        const gnss_svnav_list& got = r.svpos[i];
        // Exact equality works because the session stores the time already rounded to
        // milliseconds, as the driver reads it, rather than the raw epoch time.
        EXPECT_EQ(got.tow, want.tow);
        // Only satellites with an ephemeris are in the list, so this count can be below the number
        // observed. Entries are then compared by index, so their order must survive too.
        ASSERT_EQ(got.count, want.count);
        for (int k = 0; k < want.count; ++k) {
            EXPECT_EQ(got.data[k].prn, want.data[k].prn);
            EXPECT_EQ(got.data[k].x, want.data[k].x);
            EXPECT_EQ(got.data[k].y, want.data[k].y);
            EXPECT_EQ(got.data[k].z, want.data[k].z);
            EXPECT_EQ(got.data[k].clk, want.data[k].clk);
            // The GPGSV set of the same epoch came before: its angles are kept.
            EXPECT_TRUE(isvalid(got.data[k].az));
            EXPECT_TRUE(isvalid(got.data[k].el));
        }
    }
}

TEST_F(NovatelSessionTest, EpochCompleteWithRequiredLogs27)
{
    const Reports r = decodeBinary(session->bytes, 27);
    // IONUTC comes once, before the first epoch: only that epoch completes.
    ASSERT_EQ(r.epochs.size(), 1u);
    EXPECT_NEAR(r.epochs[0], session->obs.epochs[0].tow, 1e-6);

}

TEST_F(NovatelSessionTest, BestposAgainstCartConvert)
{
    const Reports r = decodeBinary(session->bytes, 3);
    ASSERT_FALSE(r.pos.empty());
    const nov::BestPos& p = session->bestpos;
    char cmd[256];
    // BESTPOS height is above the geoid, so the undulation is added back to get the ellipsoidal
    // height that CartConvert expects. Twelve decimals of a degree are about 0.1 micrometre on the
    // ground, far below the tolerance.
    std::snprintf(cmd, sizeof cmd, "echo '%.12f %.12f %.6f' | CartConvert -p 6", p.lat, p.lon,
        p.height + static_cast<double>(p.undulation));
    FILE* f = ::popen(cmd, "r");
    ASSERT_TRUE(f);
    double xyz[3] = { 0, 0, 0 };
    // popen succeeds even when the shell cannot find the tool, so a missing CartConvert shows up
    // only as fewer than three numbers read. The pipe is closed before the assertion, which may
    // return early.
    const int n = std::fscanf(f, "%lf %lf %lf", &xyz[0], &xyz[1], &xyz[2]);
    ::pclose(f);
    ASSERT_EQ(n, 3) << "CartConvert (geographiclib-tools) must be installed";
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(r.pos[0][i], xyz[i], 1e-4); // 0.1 mm
        // The same position is sent at every epoch, so the last one must match too. This closes
        // the loop from the header's XYZ through latitude, longitude and height and back.
        EXPECT_NEAR(r.pos.back()[i], session->obs.approxPos[i], 1e-3); // the header position back
    }
}

TEST_F(NovatelSessionTest, EncoderCrcEqualsPythonZlib)
{
    // Walk the frames of the session; check a sample of each log id.
    std::ostringstream prog;
    prog << "import zlib\nframes = [\n";
    const auto& b = session->bytes;
    std::map<int, int> seen;
    std::vector<uint32_t> crcs;
    // The bound keeps the 28 header bytes readable before any of them is used.
    for (size_t i = 0; i + 28 <= b.size();) {
        // Without the sync bytes the walk moves on one byte, which carries it over the GPGSV text
        // between binary frames.
        if (!(b[i] == 0xAA && b[i + 1] == 0x44 && b[i + 2] == 0x12)) {
            ++i;
            continue;
        }
        const int id = b[i + 4] | b[i + 5] << 8;
        // The message length is little-endian at bytes 8 and 9 and excludes both the header and
        // the four CRC bytes that follow the message.
        const size_t len = 28 + (b[i + 8] | b[i + 9] << 8);
        // Every frame is counted, but only the first three of each id go to Python, which keeps
        // the generated program short.
        if (seen[id]++ < 3) {
            prog << "bytes([";
            for (size_t k = 0; k < len; ++k)
                prog << (k ? "," : "") << int(b[i + k]);
            prog << "]),\n";
            uint32_t crc;
            // Copied because the CRC may be unaligned in the buffer; it is read in host byte
            // order, so this relies on a little-endian host.
            std::memcpy(&crc, &b[i + len], 4);
            crcs.push_back(crc);
        }
        // Jumping over the whole frame keeps sync-like bytes inside a message from being taken for
        // a new frame.
        i += len + 4;
    }
    // zlib inverts the register on entry and exit. Starting from 0xFFFFFFFF makes the register
    // zero, and the last XOR undoes the exit inversion, leaving the plain CRC that NovAtel uses.
    prog << "]\nfor f in frames: print(zlib.crc32(f, 0xFFFFFFFF) ^ 0xFFFFFFFF)\n";
    EXPECT_EQ(seen.size(), 6u); // all six logs
    // A double holds any 32-bit integer exactly, so the CRCs survive this route.
    const std::vector<double> py = pythonNumbers(prog.str());
    ASSERT_EQ(py.size(), crcs.size()) << "python3 must run";
    for (size_t i = 0; i < crcs.size(); ++i)
        EXPECT_EQ(static_cast<uint32_t>(py[i]), crcs[i]) << i;
}

// RTKLIB's convbin turns the RANGEB, RAWEPHEMB and IONUTCB of the session into
// RINEX equal to the source files. (convbin resolves the header week against
// the host clock, so its epochs fall 1024 weeks later; seconds of week compare.)
TEST_F(NovatelSessionTest, ConvbinReadsTheSessionAsTheSourceFiles)
{
    TempDir dir("novatelconvbin");
    const std::string in = dir.write("session.gps", std::string(session->bytes.begin(), session->bytes.end()));
    // -oi and -ot put the ionosphere and time corrections into the navigation header, which the
    // checks below read back.
    const std::string cmd = "convbin -r nov -v 2.11 -oi -ot -o '" + dir.file("out.obs") + "' -n '" + dir.file("out.nav")
        + "' '" + in + "' > /dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "convbin (rtklib) must be installed";

    const RinexObsFile out = readRinexObs(dir.file("out.obs"));
    ASSERT_TRUE(out.ok);
    const auto& src = session->obs.epochs;
    ASSERT_EQ(out.epochs.size(), src.size());
    for (size_t i = 0; i < src.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "epoch " << src[i].tow);
        EXPECT_NEAR(out.epochs[i].tow, src[i].tow, 1e-6);
        // With the 1024-week shift the output week is 2340, and both 2340 and 1316 leave 292.
        EXPECT_EQ(static_cast<int>(out.epochs[i].week) % 1024, 1316 % 1024);
        ASSERT_EQ(out.epochs[i].nsv, src[i].nsv);
        for (int k = 0; k < src[i].nsv; ++k) {
            // Here prn is already the zero-based array index, not the satellite number.
            const int prn = src[i].prn[k] - 1;
            expectSame(out.epochs[i].C1[prn], src[i].C1[prn], 1e-3, "C1");
            expectSame(out.epochs[i].P2[prn], src[i].P2[prn], 1e-3, "P2");
            // No sign change here: convbin turns accumulated Doppler range back into RINEX phase.
            expectSame(out.epochs[i].L1[prn], src[i].L1[prn], 1e-3, "L1");
            expectSame(out.epochs[i].L2[prn], src[i].L2[prn], 1e-3, "L2");
        }
    }

    rinex::NAVReader nav;
    ASSERT_TRUE(nav.open(dir.file("out.nav")));
    nav.load(false);
    for (int i = 0; i < 4; ++i) {
        // The tolerance is relative, so a coefficient of zero must come back as exactly zero.
        EXPECT_NEAR(nav.m_alpha[i], session->nav.m_alpha[i], 1e-4 * std::fabs(session->nav.m_alpha[i]));
        EXPECT_NEAR(nav.m_beta[i], session->nav.m_beta[i], 1e-4 * std::fabs(session->nav.m_beta[i]));
    }
    EXPECT_NEAR(nav.m_A0, session->nav.m_A0, 1e-11 * std::fabs(session->nav.m_A0));
    EXPECT_NEAR(nav.m_A1, session->nav.m_A1, 1e-11 * std::fabs(session->nav.m_A1));
    EXPECT_EQ(nav.m_T, session->nav.m_T);
    EXPECT_EQ(nav.m_W, session->nav.m_W);

    // One record per ephemeris sent, not two, because convbin takes only the RAWEPHEM of each
    // pair.
    ASSERT_EQ(nav.ephemerides().size(), session->sent.size());
    const double sc = 3.1415926535898;
    for (const _gnss_ephemeris& want : session->sent) {
        SCOPED_TRACE(::testing::Message() << "PRN " << want.PRN << " toe " << want.toe);
        const _gnss_ephemeris* got = nullptr;
        // Matching by PRN and toe makes the check independent of the order in which convbin writes
        // the records; PRN alone could find a different issue for the same satellite.
        for (const auto& e : nav.ephemerides())
            if (e.PRN == want.PRN && e.toe == want.toe) got = &e;
        ASSERT_TRUE(got);
        EXPECT_EQ(got->IODE, want.IODE);
        EXPECT_EQ(got->IODC, want.IODC);
        EXPECT_EQ(got->svh, want.svh);
        EXPECT_EQ(got->week % 1024, want.week % 1024);
        // Within half the broadcast resolution, plus the files' 12 printed digits.
        auto near = [](double a, double b, double lsb, const char* what) {
            EXPECT_NEAR(a, b, 0.5 * lsb + 2e-12 * std::fabs(b)) << what;
        };
        near(got->toc, want.toc, 16, "toc");
        near(got->af0, want.af0, std::ldexp(1, -31), "af0");
        near(got->af1, want.af1, std::ldexp(1, -43), "af1");
        near(got->af2, want.af2, std::ldexp(1, -55), "af2");
        near(got->crs, want.crs, std::ldexp(1, -5), "crs");
        near(got->crc, want.crc, std::ldexp(1, -5), "crc");
        near(got->deltan, want.deltan, std::ldexp(1, -43) * sc, "deltan");
        near(got->M0, want.M0, std::ldexp(1, -31) * sc, "M0");
        near(got->cuc, want.cuc, std::ldexp(1, -29), "cuc");
        near(got->cus, want.cus, std::ldexp(1, -29), "cus");
        near(got->cic, want.cic, std::ldexp(1, -29), "cic");
        near(got->cis, want.cis, std::ldexp(1, -29), "cis");
        near(got->e, want.e, std::ldexp(1, -33), "e");
        // Compared as the square root, the quantity that is broadcast, so its step of 2^-19
        // applies directly.
        near(std::sqrt(got->A), std::sqrt(want.A), std::ldexp(1, -19), "sqrtA");
        near(got->OMEGA0, want.OMEGA0, std::ldexp(1, -31) * sc, "OMEGA0");
        near(got->i0, want.i0, std::ldexp(1, -31) * sc, "i0");
        near(got->omega, want.omega, std::ldexp(1, -31) * sc, "omega");
        near(got->OMEGAdot, want.OMEGAdot, std::ldexp(1, -43) * sc, "OMEGAdot");
        near(got->idot, want.idot, std::ldexp(1, -43) * sc, "idot");
        near(got->tgd, want.tgd, std::ldexp(1, -31), "tgd");
    }
}

// tests/data/novatel/07590920.gps is this session as a file, for the benchmark,
// the fuzz corpus and anyone who wants a NovAtel stream without the encoder.
// KERLON_REGENERATE=1 rewrites it.
TEST_F(NovatelSessionTest, SessionFileIsTheEncodersOutput)
{
    const std::string path = std::string(KERLON_SOURCE_DIR) + "/tests/data/novatel/07590920.gps";
    const std::string bytes(session->bytes.begin(), session->bytes.end());
    const char* regen = std::getenv("KERLON_REGENERATE");
    // The temporary stream is closed at the end of this statement, so the comparison below reads
    // the complete new file.
    if (regen && std::string(regen) == "1") std::ofstream(path, std::ios::binary) << bytes;
    // Compared inside EXPECT_TRUE so that a mismatch prints the path instead of the whole binary
    // content.
    EXPECT_TRUE(readFile(path) == bytes) << path << " differs from the encoder's session";
}

} // namespace
