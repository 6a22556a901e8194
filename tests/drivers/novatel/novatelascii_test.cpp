// NovAtel ASCII driver: line forms, log decoding and its failures, GPGSV sets,
// and replay from files.
#include "drivers/novatel/novatel_support.h"

#include "drivers/novatel/novatelascii.h"
#include "gnss/frames.h"
#include "io/stream.h"
#include "support/novatel_ascii_writer.h"
#include "support/occurrences.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

using namespace kerlon::test;
namespace nov = kerlon::test::novatel;

namespace {

constexpr int kWeek = 1316;

// A live device that delivers queued chunks of raw bytes, one per readline.
class LineDevice : public Stream {
public:
    void push(const std::string& chunk) { m_chunks.push_back(chunk); }
    bool open() override { return true; }
    void close() override { }
    bool good() override { return true; }
    int64_t available() override { return m_chunks.empty() ? 0 : static_cast<int64_t>(m_chunks.front().size()); }
    int possible() override { return 256; }
    int64_t size() override { return available(); }
    int64_t write(const char*, size_t n) override { return static_cast<int64_t>(n); }
    int64_t read(char*, size_t) override { return 0; }
    int64_t read(char*, size_t, int) override { return 0; }
    int64_t readline(char* data, size_t max, char) override
    {
        if (m_chunks.empty()) return 0;
        const std::string c = m_chunks.front();
        m_chunks.pop_front();
        const size_t n = std::min(c.size(), max);
        std::memcpy(data, c.data(), n);
        return static_cast<int64_t>(n);
    }
    void clear() override { }
    bool eos() override { return false; }
    bool live() override { return true; }
    void flush() override { }

private:
    std::deque<std::string> m_chunks;
};

// A driver on a live line device recording its handler calls and console.
class AsciiHarness {
public:
    AsciiHarness()
        : driver(&device, "")
    {
        driver.m_handler = [this](gnss_msg_t kind, void*, void*) { kinds.push_back(kind); };
    }
    // One line step over the raw bytes; the console output goes to out.
    int step(const std::string& raw)
    {
        device.push(raw);
        ::testing::internal::CaptureStdout();
        const int r = driver.process();
        out = ::testing::internal::GetCapturedStdout();
        return r;
    }

    LineDevice device;
    NovatelAscii driver;
    std::vector<gnss_msg_t> kinds;
    std::string out;
};

std::string rangeLine(int prn, double tow = 518400.0, const std::string& name = "RANGEA")
{
    return nov::asciiLine(name, kWeek, tow,
        nov::rangeText({ nov::RangeObs::gps(prn, 0, 2.1e7 + prn, -1.1e8, 44.5f),
            nov::RangeObs::gps(prn, 9, 2.1e7 + prn + 3.0, -8.5e7, 38.0f) }));
}

// "#" text "*" CRC CR LF.
std::string signedLine(const std::string& text)
{
    char crc[12];
    std::snprintf(crc, sizeof crc, "%08x", nov::crc32(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return "#" + text + "*" + crc + "\r\n";
}

std::string sentence(const std::string& body)
{
    unsigned x = 0;
    for (char c : body)
        x ^= static_cast<unsigned char>(c);
    char buf[8];
    std::snprintf(buf, sizeof buf, "*%02X\r\n", x);
    return "$" + body + buf;
}

TEST(NovatelAsciiLine, LineFormsPrefixesResponsesAndChecksums)
{
    const std::string range = rangeLine(7);
    const std::string bare = range.substr(0, range.size() - 2); // without CR LF
    std::string badCrc = range;
    badCrc[range.find('*') + 1] = badCrc[range.find('*') + 1] == '0' ? '1' : '0';
    struct Case {
        const char* what;
        std::string raw;
        int result;
        std::vector<gnss_msg_t> kinds;
        std::string out; // console output starts with this
    };
    const Case cases[] = {
        { "bare log line", range, GNSS_MSG_OBS, { GNSS_MSG_OBS }, "" },
        { "blank and port prefix", " [COM1]" + range, GNSS_MSG_OBS, { GNSS_MSG_OBS }, "" },
        { "prefix and blanks", "\t[USB2]  " + range, GNSS_MSG_OBS, { GNSS_MSG_OBS }, "" },
        { "line feed only", bare + "\n", GNSS_MSG_OBS, { GNSS_MSG_OBS }, "" },
        { "carriage return only", bare + "\r", GNSS_MSG_OBS, { GNSS_MSG_OBS }, "" },
        { "zero after the line end", range + std::string(1, '\0'), GNSS_MSG_OBS, { GNSS_MSG_OBS }, "" },
        { "no line end", bare, GNSS_MSG_ERROR, {}, "" },
        { "under four bytes", "#A\n", GNSS_MSG_ERROR, {}, "" },
        { "OK response", "<OK\r\n", GNSS_MSG_NONE, {}, "" },
        { "error response", "[COM1]<ERROR:Invalid Message. Field = 2\r\n", GNSS_MSG_NONE, {}, "" },
        { "blanks only", "   \r\n", GNSS_MSG_NONE, {}, "" },
        { "other text", "abc de\r\n", GNSS_MSG_ERROR, {}, "ill-formated message : 6 bytes: 61 62 63 20 64 65\n" },
        // Binary data (a terminal's escape sequences among it): its length and first 16 bytes only.
        { "binary bytes", std::string("\x1b[2J\x01\x02\x03\xaa\x44\x12\x1c\x7f\x80\xff") + "0123456789\r\n",
            GNSS_MSG_ERROR, {},
            "ill-formated message : 24 bytes: 1b 5b 32 4a 01 02 03 aa 44 12 1c 7f 80 ff 30 31 ...\n" },
        { "log CRC mismatch", badCrc, GNSS_MSG_ERROR, {},
            "NovatelAscii::parse:: checksum error, expected = 0x" },
        { "log without CRC", "#RANGEA,COM1,0,72.5,FINESTEERING,1316,518400.000,0,0,0;0\r\n", GNSS_MSG_ERROR, {},
            "NovatelAscii::parse:: no CRC" },
        { "unknown log", nov::asciiLine("TIMEA", kWeek, 518400.0, "VALID,0.0,1.0,-18.0,2005,4,2,0,0,0,VALID"),
            GNSS_MSG_NONE, {}, "" },
        { "log without body separator", signedLine("RANGEA,COM1,0,72.5,FINESTEERING,1316,518400.000,0,0,0"),
            GNSS_MSG_ERROR, {}, "NovatelAscii::parse:: RANGEA: incomplete header" },
        { "header of six fields", signedLine("RANGEA,COM1,0,72.5,FINESTEERING,1316;0"), GNSS_MSG_ERROR, {},
            "NovatelAscii::parse:: RANGEA: incomplete header" },
        { "header week does not convert", signedLine("RANGEA,COM1,0,72.5,FINESTEERING,x,518400.0;0"),
            GNSS_MSG_ERROR, {}, "NovatelAscii::parse:: RANGEA: field 5 does not convert" },
        { "NMEA sentence not decoded", sentence("GPGGA,000000.00,3600.0,N,14000.0,E,1,08,1.0,10.0,M,36.7,M,,"),
            GNSS_MSG_NONE, {}, "" },
        { "NMEA checksum mismatch", "$GPGSV,1,1,01,05,40,120,45*00\r\n", GNSS_MSG_ERROR, {},
            "NovatelAscii::parseNmea:: checksum error, expected = 0x0, computed =  0x" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AsciiHarness h;
        EXPECT_EQ(h.step(c.raw), c.result);
        EXPECT_EQ(h.kinds, c.kinds);
        EXPECT_EQ(h.out.substr(0, c.out.size()), c.out);
        if (c.out.empty()) {
            EXPECT_EQ(h.out, "");
        }
        // No received byte a terminal acts on reaches the console.
        EXPECT_TRUE(std::all_of(h.out.begin(), h.out.end(),
            [](char ch) { return ch == '\n' || (ch >= 0x20 && ch < 0x7f); }))
            << h.out;
        if (c.result == GNSS_MSG_OBS) {
            EXPECT_EQ(h.driver.m_data.obs.count, 1);
            EXPECT_EQ(h.driver.m_data.obs.data[0].prn, 7);
            EXPECT_EQ(h.driver.m_data.obs.data[0].sig[1].P, 2.1e7 + 10.0);
            EXPECT_EQ(h.driver.m_data.obs.data[0].sig[0].cn0, 44.5);
            EXPECT_EQ(h.driver.m_data.tow, 518400.0);
            EXPECT_EQ(h.driver.m_data.week, kWeek);
        }
    }
}

TEST(NovatelAsciiLine, ShortBodiesAndBadFieldsAreRefusedNamingTheLog)
{
    AsciiHarness h;
    ASSERT_EQ(h.step(rangeLine(7)), GNSS_MSG_OBS);
    h.kinds.clear();
    const std::string good = nov::rangeText({ nov::RangeObs::gps(3, 0, 2.2e7, -1.0e8) });
    std::string eph = nov::gpsephemText(_gnss_ephemeris {});
    struct Case {
        const char* log;
        std::string body;
        std::string message; // the report contains this
    };
    const Case cases[] = {
        { "RANGEA", "2," + good.substr(2), "RANGEA: 11 fields, 21 needed" },
        { "RANGEA", "", "RANGEA: field 0 does not convert: \"\"" },
        { "RANGEA", "x", "RANGEA: field 0 does not convert: \"x\"" },
        // A received field is quoted with its control bytes as \xNN, cut after 32 characters.
        { "RANGEA", "\x1b]0;x\x07", "RANGEA: field 0 does not convert: \"\\x1b]0;x\\x07\"" },
        { "RANGEA", std::string(40, 'y'), "RANGEA: field 0 does not convert: \"" + std::string(32, 'y') + "...\"" },
        { "RANGEA\x1b[1m", "x", "RANGEA\\x1b[1m: field 0 does not convert: \"x\"" },
        { "RANGEA", good.substr(0, good.rfind(',') + 1) + "0810xyz4", "RANGEA: field 10 does not convert" },
        { "RANGEA", good.substr(0, good.find(',', 4)) + ",2.2e7x" + good.substr(good.find(',', 10)),
            "field 3 does not convert" },
        { "RANGECMPA", "1,049c10300a4e1c0a4f7402e0bb0f0d0a0e0109e4ff0820000000", "RANGECMPA: 2 fields, 11 needed" },
        { "SATXYZ2A", "1,GPS,5,1,2,3,4,5", "SATXYZ2A: 8 fields, 11 needed" },
        { "SATXYZ2A", "1,GPS,5,1,2,3,4,5,6,0", "SATXYZ2A: 10 fields, 11 needed" },
        { "GPSEPHEMA", eph.substr(0, eph.rfind(',')), "GPSEPHEMA: 31 fields, 32 needed" },
        { "GPSEPHEMA", "5,abc" + eph.substr(eph.find(',', 2)), "GPSEPHEMA: field 1 does not convert" },
        { "IONUTCA", "1,2,3,4,5,6,7,8,1316,0,0", "IONUTCA: 11 fields, 12 needed" },
        { "IONUTCA", "1,2,3,4,5,6,7,8,1316,0,0,1e999", "IONUTCA: field 11 does not convert" },
        { "BESTPOSA", "SOL_COMPUTED,SINGLE,36.1,140.1,30.0", "BESTPOSA: 5 fields, 6 needed" },
        { "BESTPOSA", "SOL_COMPUTED,SINGLE,36.1,,30.0,36.7", "BESTPOSA: field 3 does not convert" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.log) + ";" + c.body);
        EXPECT_EQ(h.step(nov::asciiLine(c.log, kWeek, 518401.0, c.body)), GNSS_MSG_ERROR);
        EXPECT_NE(h.out.find(c.message), std::string::npos) << h.out;
        EXPECT_EQ(std::count(h.out.begin(), h.out.end(), '\n'), 1) << h.out;
        EXPECT_TRUE(h.kinds.empty());
        // The epoch under assembly is left as it was.
        EXPECT_EQ(h.driver.m_data.obs.count, 1);
        EXPECT_EQ(h.driver.m_data.obs.data[0].prn, 7);
        EXPECT_EQ(h.driver.m_data.neph, 0);
        EXPECT_FALSE(h.driver.m_data.posValid);
        EXPECT_EQ(h.driver.m_receivedLogs, NOVATEL_LOG_RANGE);
    }
}

TEST(NovatelAsciiLogs, EphemerisIonosphereAndPosition)
{
    ClockAt clock(2005, 4, 2);
    AsciiHarness h;
    std::vector<_gnss_ephemeris> ephs;
    h.driver.m_handler = [&](gnss_msg_t kind, void* data, void*) {
        h.kinds.push_back(kind);
        if (kind == GNSS_MSG_EPH) ephs.push_back(*static_cast<_gnss_ephemeris*>(data));
    };
    _gnss_ephemeris e {};
    e.PRN = 5;
    e.ttr = 518370.75; // the fraction is dropped
    e.IODE = e.IODC = 77;
    e.week = kWeek;
    e.toe = e.toc = 525600.0;
    e.A = 26560000.0;
    e.e = 0.01;
    e.af0 = 1.25e-5;
    e.ura = 2.8;
    EXPECT_EQ(h.step(nov::asciiLine("GPSEPHEMA", kWeek, 518400.0, nov::gpsephemText(e))), GNSS_MSG_EPH);
    ASSERT_EQ(ephs.size(), 1u);
    const _gnss_ephemeris& g = ephs[0];
    EXPECT_EQ(g.PRN, 5);
    EXPECT_EQ(g.sat, 4);
    EXPECT_EQ(g.ttr, 518370.0);
    EXPECT_EQ(g.IODE, 77);
    EXPECT_EQ(g.week, kWeek);
    EXPECT_EQ(g.A, 26560000.0);
    EXPECT_EQ(g.af0, 1.25e-5);
    EXPECT_EQ(g.sva, 1); // 2.4 m < 2.8 m <= 3.4 m
    const gtime toe = gpstime2time(kWeek, 525600.0);
    EXPECT_EQ(g.gtoe.time, toe.time);
    EXPECT_EQ(g.gtoc.time, toe.time);
    EXPECT_EQ(g.gttr.time, gpstime2time(kWeek, 518370.0).time);
    EXPECT_EQ(h.driver.m_data.neph, 1);
    EXPECT_EQ(h.driver.m_receivedLogs, NOVATEL_LOG_EPHEMERIS);

    // PRN 0 fails without a message; PRN 33 is no GPS satellite of this program.
    for (int prn : { 0, 33 }) {
        e.PRN = prn;
        EXPECT_EQ(h.step(nov::asciiLine("GPSEPHEMA", kWeek, 518400.0, nov::gpsephemText(e))),
            prn == 0 ? GNSS_MSG_ERROR : GNSS_MSG_NONE);
        EXPECT_EQ(h.out, "");
    }
    EXPECT_EQ(ephs.size(), 1u);
    EXPECT_EQ(h.driver.m_data.neph, 1);

    nov::IonUtc ion;
    for (int i = 0; i < 8; ++i)
        ion.ion[i] = (i + 1) * 1.5e-8;
    ion.wnt = 1316;
    ion.tot = 589824;
    ion.A0 = -9.3e-10;
    ion.A1 = 1.7e-15;
    EXPECT_EQ(h.step(nov::asciiLine("IONUTCA", kWeek, 518400.0, nov::ionutcText(ion))), GNSS_MSG_IONO);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(h.driver.m_data.ion[i], ion.ion[i]);
    EXPECT_EQ(h.driver.m_data.utc[0], ion.A0);
    EXPECT_EQ(h.driver.m_data.utc[1], ion.A1);
    EXPECT_EQ(h.driver.m_data.utc[2], 589824.0);
    EXPECT_EQ(h.driver.m_data.utc[3], 1316.0);

    nov::BestPos p { 36.1, 140.1, 30.0, 36.75f };
    EXPECT_EQ(h.step(nov::asciiLine("BESTPOSA", kWeek, 518400.0, nov::bestposText(p))), GNSS_MSG_POS);
    EXPECT_TRUE(h.driver.m_data.posValid);
    const double lla[3] = { 36.1, 140.1, 66.75 };
    double xyz[3];
    lla2xyz(lla, xyz);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(h.driver.m_data.pos[i], xyz[i]);
    p.status = 1;
    EXPECT_EQ(h.step(nov::asciiLine("BESTPOSA", kWeek, 518401.0, nov::bestposText(p))), GNSS_MSG_POS);
    EXPECT_FALSE(h.driver.m_data.posValid);
    EXPECT_EQ(h.kinds, (std::vector<gnss_msg_t> { GNSS_MSG_EPH, GNSS_MSG_IONO, GNSS_MSG_POS }));
    EXPECT_EQ(h.driver.m_receivedLogs, NOVATEL_LOG_EPHEMERIS | NOVATEL_LOG_IONUTC);
}

TEST(NovatelAsciiLogs, SatellitePositionsAndTheEpochRule)
{
    AsciiHarness h;
    // A count of 0 still reports the (empty) positions.
    EXPECT_EQ(h.step(nov::asciiLine("SATXYZ2A", kWeek, 518399.0, "0")), GNSS_MSG_SVPOS);
    EXPECT_EQ(h.kinds, (std::vector<gnss_msg_t> { GNSS_MSG_SVPOS }));
    EXPECT_EQ(h.driver.m_data.svnav.count, 0);
    h.kinds.clear();

    // RANGE and SATXYZ2 of one time complete the epoch; GLONASS records and
    // PRNs outside 1-32 are left out.
    EXPECT_EQ(h.step(rangeLine(7, 518400.0)), GNSS_MSG_OBS);
    const std::vector<nov::SatXYZ> sats = { { 7, 1.5e7, -1.0e7, 2.0e7, 120.5, 3.25, 2.5, 0 },
        { 9, 1.0e7, 1.0e7, 1.0e7, 0.0, 0.0, 0.0, 1 }, { 33, 1.0, 2.0, 3.0, 0, 0, 0, 0 } };
    EXPECT_EQ(h.step(nov::asciiLine("SATXYZ2A", kWeek, 518400.0, nov::satxyz2Text(sats))), GNSS_MSG_SVPOS);
    EXPECT_EQ(h.kinds, (std::vector<gnss_msg_t> { GNSS_MSG_OBS, GNSS_MSG_SVPOS, GNSS_MSG_EPOCH }));
    const gnss_svnav_list& list = h.driver.m_data.svnav;
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(list.tow, 518400.0);
    EXPECT_EQ(list.data[0].prn, 7);
    EXPECT_EQ(list.data[0].clk, 120.5);
    EXPECT_EQ(list.data[0].iono, 3.25);
    EXPECT_FALSE(isvalid(list.data[0].az));
    EXPECT_EQ(h.driver.m_receivedLogs, 0);

    // A RANGE of the next second withdraws the SATXYZ2 of the last one.
    h.kinds.clear();
    EXPECT_EQ(h.step(nov::asciiLine("SATXYZ2A", kWeek, 518400.0, nov::satxyz2Text(sats))), GNSS_MSG_SVPOS);
    EXPECT_EQ(h.step(rangeLine(7, 518401.0)), GNSS_MSG_OBS);
    EXPECT_EQ(h.driver.m_receivedLogs, NOVATEL_LOG_RANGE);
    EXPECT_EQ(h.step(nov::asciiLine("SATXYZ2A", kWeek, 518401.0, nov::satxyz2Text(sats))), GNSS_MSG_SVPOS);
    EXPECT_EQ(h.kinds, (std::vector<gnss_msg_t> { GNSS_MSG_SVPOS, GNSS_MSG_OBS, GNSS_MSG_SVPOS, GNSS_MSG_EPOCH }));
}

TEST(NovatelAsciiGsv, SetsInOrderLostSentencesAndEmptyFields)
{
    AsciiHarness h;
    // The log times restart the satellite list for the set.
    ASSERT_EQ(h.step(rangeLine(7, 518400.0)), GNSS_MSG_OBS);
    auto gsv = [&](int total, int number, const std::string& sats) {
        return h.step(sentence("GPGSV," + std::to_string(total) + "," + std::to_string(number) + ",09" + sats));
    };
    struct Step {
        int total, number;
        const char* sats;
        int result;
    };
    const Step steps[] = {
        { 3, 1, ",05,40,120,45,07,10,200,40", GNSS_MSG_NONE },
        { 3, 2, ",12,,,", GNSS_MSG_NONE }, // empty elevation, azimuth and SNR
        { 3, 3, ",20,80,010,50", GNSS_MSG_NMEA },
        // 1 then 3: the 3 fails...
        { 3, 1, ",05,41,121,45", GNSS_MSG_NONE },
        { 3, 3, ",20,80,010,50", GNSS_MSG_ERROR },
        // ... and a sentence numbered 1 opens a new set at once.
        { 2, 1, ",05,42,122,45", GNSS_MSG_NONE },
        { 2, 2, ",20,81,011,50", GNSS_MSG_NMEA },
        // A set whose last sentence was lost does not block a shorter set after it.
        { 3, 1, ",05,43,123,45", GNSS_MSG_NONE },
        { 3, 2, ",07,11,201,40", GNSS_MSG_NONE },
        { 1, 1, ",05,44,124,45", GNSS_MSG_NMEA },
        // Out of order without an open set.
        { 2, 2, ",05,44,124,45", GNSS_MSG_ERROR },
        // A set without satellites.
        { 1, 1, "", GNSS_MSG_NMEA },
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(::testing::Message() << s.number << " of " << s.total << s.sats);
        EXPECT_EQ(gsv(s.total, s.number, s.sats), s.result);
        EXPECT_EQ(h.out, "");
    }
    EXPECT_EQ(h.kinds, (std::vector<gnss_msg_t> { GNSS_MSG_OBS })); // a GSV set calls no handler
    EXPECT_EQ(h.driver.m_receivedLogs, NOVATEL_LOG_RANGE | NOVATEL_LOG_GPGSV);
    const gnss_svnav_list& list = h.driver.m_data.svnav;
    ASSERT_EQ(list.count, 4);
    EXPECT_EQ(list.tow, 518400.0);
    struct Want {
        int prn;
        double el, az;
    };
    const Want want[] = { { 5, 44, 124 }, { 7, 11, 201 }, { 12, 0, 0 }, { 20, 81, 11 } };
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(list.data[i].prn, want[i].prn);
        EXPECT_EQ(list.data[i].el, want[i].el);
        EXPECT_EQ(list.data[i].az, want[i].az);
        EXPECT_FALSE(isvalid(list.data[i].x));
    }
}

TEST(NovatelAsciiReplay, FileLinesAreWholeLinesAndTheReaderReportsErrorsAndTheEnd)
{
    TempDir dir("novascii");
    // A blank line, a line of other text, and a last log without its line end.
    const std::string text = rangeLine(7, 518400.0) + "\n" + "garbage here\n"
        + nov::asciiLine("SATXYZ2A", kWeek, 518400.0, nov::satxyz2Text({ { 7, 1.0, 2.0, 3.0, 0, 0, 0, 0 } }));
    FileStream file;
    ASSERT_TRUE(file.open(dir.write("log.asc", text.substr(0, text.size() - 2)), std::ios::in));
    NovatelAscii d(&file, "");
    std::vector<gnss_msg_t> kinds;
    d.m_handler = [&](gnss_msg_t kind, void* data, void*) {
        kinds.push_back(kind);
        EXPECT_EQ(data == nullptr, kind == GNSS_MSG_ERROR || kind == GNSS_MSG_EOS);
    };
    MemoryStream raw({}, false);
    d.m_rawLog = &raw;
    ::testing::internal::CaptureStdout();
    d.run();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(kinds,
        (std::vector<gnss_msg_t> { GNSS_MSG_OBS, GNSS_MSG_ERROR, GNSS_MSG_ERROR, GNSS_MSG_SVPOS, GNSS_MSG_EPOCH,
            GNSS_MSG_EOS }));
    EXPECT_EQ(out, "ill-formated message : 12 bytes: 67 61 72 62 61 67 65 20 68 65 72 65\n");
    // The capture holds the decoded log lines with CR LF ends.
    const std::vector<uint8_t> captured = raw.written();
    EXPECT_EQ(std::string(captured.begin(), captured.end()), rangeLine(7, 518400.0) + text.substr(text.rfind('#')));
    EXPECT_GT(d.m_bytes.load(), 0u);
    // Commands never go to a file.
    EXPECT_TRUE(d.configure());
    EXPECT_TRUE(d.configure("log gpsephemb onchanged\r\n"));
}

TEST(NovatelAsciiReplay, PushedLineSaysOkAfterAnEpoch)
{
    MemoryStream none;
    NovatelAscii d(&none, "");
    int epochs = 0;
    d.m_handler = [&](gnss_msg_t kind, void*, void*) { epochs += kind == GNSS_MSG_EPOCH; };
    std::string range = rangeLine(7, 518400.0);
    std::string sat = nov::asciiLine("SATXYZ2A", kWeek, 518400.0, nov::satxyz2Text({ { 7, 1, 2, 3, 0, 0, 0, 0 } }));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(d.process(range.data(), range.size()), GNSS_MSG_OBS);
    EXPECT_EQ(d.process(sat.data(), 3), GNSS_MSG_ERROR);
    EXPECT_EQ(d.process(sat.data(), sat.size()), GNSS_MSG_SVPOS);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ok\n");
    EXPECT_EQ(epochs, 1);
}

TEST(NovatelAsciiText, SplitAndHexadecimalFields)
{
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        { "", {} },
        { "a", { "a" } },
        { "a,b", { "a", "b" } },
        { "a,,b", { "a", "", "b" } },
        { "a,b,", { "a", "b" } },
        { ",a", { "", "a" } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(NovatelAscii::split(c.text, ','), c.pieces) << c.text;

    char word[] = "08109C04";
    EXPECT_EQ(static_cast<uint32_t>(hex2uint32(word)), 0x08109C04u);
    char byte[] = "aF";
    EXPECT_EQ(hex2byte(byte), 0xAF);
    char bad[] = "g1";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(hex2byte(bad), 0x01);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "hex2nibble: error\n");

    char text[] = " \t[COM1] #X";
    unsigned long long n = std::strlen(text);
    char* start = erase(text, n);
    EXPECT_EQ(std::string(start), "#X");
    EXPECT_EQ(n, 2u);
    char open[] = "[COM1";
    n = std::strlen(open);
    erase(open, n);
    EXPECT_EQ(n, 0u);
}

// Both drivers, binary and ASCII: an epoch's observations are taken with the
// satellite positions of their time, in either order; observations whose
// positions do not come before a BESTPOS, RANGE or SATXYZ2 of another time -
// the receiver's time jumped back or ahead (a replay started again), or the
// positions' log was lost - are handed over alone, once, with an empty
// satellite list of their own time, before that log changes the record; a
// log of another kind and time (IONUTC) ends no epoch.
TEST(NovatelEpochPairing, ObservationsWhosePositionsDoNotComeAreHandedOverAlone)
{
    constexpr double T = 518400.0;
    enum Log { RANGE, SATXYZ2, BESTPOS, IONUTC };
    struct Case {
        const char* what;
        std::vector<std::pair<Log, double>> logs;
        std::vector<std::pair<double, int>> taken; // the epochs taken (time, satellites in the list)
        int lines; // lines about epochs handed over alone
    };
    const Case cases[] = {
        { "positions of their time", { { RANGE, T }, { SATXYZ2, T } }, { { T, 2 } }, 0 },
        { "positions first", { { SATXYZ2, T }, { RANGE, T }, { BESTPOS, T + 1 } }, { { T, 2 } }, 0 },
        { "the next epoch after a whole one", { { RANGE, T }, { SATXYZ2, T }, { BESTPOS, T + 1 }, { RANGE, T + 1 } },
            { { T, 2 } }, 0 },
        { "another log between", { { RANGE, T }, { IONUTC, T + 1 }, { SATXYZ2, T } }, { { T, 2 } }, 0 },
        { "positions of an hour earlier (a jump back)",
            { { RANGE, T }, { SATXYZ2, T - 3600 }, { BESTPOS, T - 3599 }, { RANGE, T - 3599 }, { SATXYZ2, T - 3599 } },
            { { T, 0 }, { T - 3599, 2 } }, 1 },
        { "positions of an hour later (a jump ahead)", { { RANGE, T }, { SATXYZ2, T + 3600 } }, { { T, 0 } }, 1 },
        { "the next epoch's observations (positions lost)",
            { { RANGE, T }, { RANGE, T + 1 }, { SATXYZ2, T + 1 } }, { { T, 0 }, { T + 1, 2 } }, 1 },
        { "the next epoch's position (positions lost)", { { RANGE, T }, { BESTPOS, T + 1 }, { BESTPOS, T + 2 } },
            { { T, 0 } }, 1 },
    };
    const std::vector<nov::RangeObs> obs = { nov::RangeObs::gps(3, 0, 2.2e7, -1.0e8) };
    const std::vector<nov::SatXYZ> sats = { { 3, 2.0e7, -1.0e7, 1.5e7, 12.5, 3.25, 2.5 },
        { 5, 2.1e7, -1.1e7, 1.4e7, 11.5, 3.0, 2.0 } };
    const nov::BestPos pos { 36.1, 127.4, 90.0, 25.0f };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The epochs the application takes: record calls whose observations
        // and satellite list carry one time.
        std::vector<std::pair<double, int>> binaryTaken, asciiTaken;
        auto taker = [](std::vector<std::pair<double, int>>& out) {
            return [&out](gnss_msg_t kind, void* data, void*) {
                if (kind != GNSS_MSG_OBS && kind != GNSS_MSG_SVPOS) return;
                const auto* d = static_cast<const _gps_data*>(data);
                if (d->obs.tow == d->svnav.tow) {
                    EXPECT_EQ(d->tow, d->obs.tow) << "the record carries the epoch's time";
                    out.push_back({ d->obs.tow, d->svnav.count });
                }
            };
        };
        DriverHarness binary;
        binary.driver.m_handler = taker(binaryTaken);
        AsciiHarness ascii;
        ascii.driver.m_handler = taker(asciiTaken);
        std::string binarySaid, asciiSaid;
        for (const auto& [log, tow] : c.logs) {
            nov::LogWriter w;
            std::string line;
            switch (log) {
            case RANGE:
                w.range(kWeek, tow, obs);
                line = nov::asciiLine("RANGEA", kWeek, tow, nov::rangeText(obs));
                break;
            case SATXYZ2:
                w.satxyz2(kWeek, tow, sats);
                line = nov::asciiLine("SATXYZ2A", kWeek, tow, nov::satxyz2Text(sats));
                break;
            case BESTPOS:
                w.bestpos(kWeek, tow, pos);
                line = nov::asciiLine("BESTPOSA", kWeek, tow, nov::bestposText(pos));
                break;
            case IONUTC:
                w.ionutc(kWeek, tow, nov::IonUtc {});
                line = nov::asciiLine("IONUTCA", kWeek, tow, nov::ionutcText(nov::IonUtc {}));
                break;
            }
            ::testing::internal::CaptureStdout();
            binary.feed(w.bytes());
            binarySaid += ::testing::internal::GetCapturedStdout();
            ascii.step(line);
            asciiSaid += ascii.out;
        }
        EXPECT_EQ(binaryTaken, c.taken);
        EXPECT_EQ(asciiTaken, c.taken);
        EXPECT_EQ(static_cast<int>(occurrences(binarySaid, "Novatel:: observation epoch 518400 handed over without "
                                                           "satellite positions")),
            c.lines)
            << binarySaid;
        EXPECT_EQ(static_cast<int>(occurrences(asciiSaid, "NovatelAscii:: observation epoch 518400 handed over "
                                                          "without satellite positions")),
            c.lines)
            << asciiSaid;
    }
}

} // namespace
