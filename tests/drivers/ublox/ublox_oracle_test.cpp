// The u-blox driver on a real dual-frequency F9 log, checked against three
// independent readers of the same bytes: RTKLIB's convbin (RINEX 3
// observations and navigation), gpsd's ubxtool (the RXM-RAWX fields as text)
// and gpsd's gpsdecode (the LNAV subframes as SUBFRAME records).
#include "drivers/ublox/ublox_support.h"

#include "gnss/rinexnav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace kerlon::test;
using namespace kerlon::test::ubx;

namespace {

// Turns the driver's radians back into the semicircles gpsdecode prints, so that both sides of
// that comparison carry one unit.
constexpr double kSemicircle = 3.1415926535898; // IS-GPS-200 pi of the LNAV decoder

// What the driver reported for the whole log.
struct Decoded {
    // One entry for each observation call, in log order. The tests pair it by index with the
    // epochs of the external readers.
    std::vector<_gnss_obs> obs;
    // The week field of the surrounding record, pushed together with obs, so weeks[i] belongs to
    // obs[i].
    std::vector<int> weeks;
    // Every ephemeris call in order, not reduced to one per satellite; its size therefore shows
    // whether an issue was reported twice.
    std::vector<_gnss_ephemeris> eph;
    int ionoCalls = 0;
    std::string out, err;
};

// Decodes the log on the first call and hands the same result to each later caller. The static
// initialiser runs once, so the tests share one decode and must treat it as read-only.
const Decoded& decodedLog()
{
    static Decoded d = [] {
        // Declared before the harness so that the date holds for the whole decode. It ends with
        // the lambda; tests reading the cached result run under the ordinary clock.
        ClockAt clock(2023, 9, 19);
        Decoded r;
        Harness h;
        const std::string bytes = readFile(kF9Log);
        h.feed(std::vector<uint8_t>(bytes.begin(), bytes.end()));
        // The calls are copied out by value because the harness that owns them is destroyed when
        // the lambda returns. Other message kinds are ignored.
        for (const auto& c : h.calls) {
            if (c->kind == GNSS_MSG_OBS) {
                r.obs.push_back(c->data.obs);
                r.weeks.push_back(c->data.week);
            } else if (c->kind == GNSS_MSG_EPH) {
                r.eph.push_back(c->eph);
            } else if (c->kind == GNSS_MSG_IONO) {
                ++r.ionoCalls;
            }
        }
        r.out = h.out;
        r.err = h.err;
        return r;
    }();
    return d;
}

// Returns a pointer into obs, or null when the satellite is absent, so the record passed in must
// outlive the result.
const gnss_obs_t* find(const _gnss_obs& obs, int prn)
{
    for (int i = 0; i < obs.count; ++i)
        if (obs.data[i].prn == prn) return &obs.data[i];
    return nullptr;
}

// ---------------------------------------------------------------------------
// RINEX 3 GPS observations of convbin
// ---------------------------------------------------------------------------

struct RinexSat {
    std::map<std::string, double> v; // observation type -> value; absent when blank
};
struct RinexEpoch {
    double tow = 0; // GPS seconds of week
    std::map<int, RinexSat> sats; // PRN -> values
};

// Reads in two passes over one stream: the header gives the order of the observation types, then
// each satellite line is cut into columns by that order. The result keeps the file's epoch order.
std::vector<RinexEpoch> readRinex3Gps(const std::string& path)
{
    std::vector<RinexEpoch> out;
    std::ifstream in(path);
    std::string line;
    std::vector<std::string> types;
    while (std::getline(in, line)) {
        // Header labels start at offset 60, and a line shorter than that would make compare()
        // throw. The leading G selects the GPS list, whose order the column arithmetic below
        // relies on.
        if (line.compare(60, 19, "SYS / # / OBS TYPES") == 0 && line[0] == 'G') {
            const int n = std::atoi(line.substr(3, 3).c_str());
            // One header line has room for 13 types, each taking four characters from offset 7:
            // type 0 is at 7, type 1 at 11. Continuation lines start with a blank and are not
            // read.
            for (int i = 0; i < n && i < 13; ++i)
                types.push_back(line.substr(7 + 4 * i, 3));
        }
        // Stopping here leaves the stream at the first epoch line, where the second loop takes
        // over.
        if (line.find("END OF HEADER") != std::string::npos) break;
    }
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == '>') {
            RinexEpoch e;
            int y, mo, d, h, mi;
            double s;
            std::sscanf(line.c_str() + 2, "%d %d %d %d %d %lf", &y, &mo, &d, &h, &mi, &s);
            const double ep[6] = { double(y), double(mo), double(d), double(h), double(mi), s };
            // The calendar time becomes seconds of the GPS week; the null argument drops the week
            // number. For example, Tuesday 2023-09-19 11:44:41 gives 2 * 86400 + 42281 = 215081.
            e.tow = time2gpstime(epoch2time(ep), nullptr);
            out.push_back(e);
            continue;
        }
        // Satellite lines are attached to the latest epoch, so one that precedes any epoch has to
        // be dropped before out.back() is used.
        if (line[0] != 'G' || out.empty()) continue;
        RinexSat sat;
        for (size_t t = 0; t < types.size(); ++t) {
            // After the three-character satellite name each observation takes 16 characters: 14
            // for the value and two for flags. Type 2 thus starts at 3 + 32 = 35.
            const size_t pos = 3 + 16 * t;
            // A line may end early when its last observations are missing. The remaining types
            // then stay absent from the map.
            if (line.size() <= pos) break;
            const std::string f = line.substr(pos, 14);
            // A blank field means no observation. Without this test strtod would turn it into a
            // measured 0.
            if (f.find_first_not_of(' ') == std::string::npos) continue;
            sat.v[types[t]] = std::strtod(f.c_str(), nullptr);
        }
        out.back().sats[std::atoi(line.substr(1, 2).c_str())] = sat;
    }
    return out;
}

// Converts the same log with convbin and compares epoch by epoch: time, week, satellite set, then
// code, phase and signal strength on two frequencies. A value blank in the RINEX file must be
// invalid in the driver's record too.
TEST(UbloxOracle, ObservationsEqualConvbinRinex)
{
    const Decoded& d = decodedLog();
    ASSERT_EQ(d.obs.size(), 36u) << d.out << d.err;
    TempDir dir("ubloxconvbin");
    // The -y options exclude the other satellite systems, leaving GPS to compare, and -os adds the
    // signal strengths that the S1C and S2L checks need.
    const std::string cmd = "convbin -r ubx -v 3.04 -os -y R -y E -y J -y S -y C -y I -o '"
        + dir.file("f9.obs") + "' '" + kF9Log + "' > /dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "convbin (rtklib) must be installed";
    const std::vector<RinexEpoch> rinex = readRinex3Gps(dir.file("f9.obs"));
    // Equal sizes are a precondition of the loop, which uses one index for both lists.
    ASSERT_EQ(rinex.size(), d.obs.size());

    // Counts the codes really compared, so that a file full of blanks cannot pass unnoticed.
    int compared = 0;
    for (size_t i = 0; i < rinex.size(); ++i) {
        const _gnss_obs& o = d.obs[i];
        SCOPED_TRACE(::testing::Message() << "epoch " << rinex[i].tow);
        EXPECT_NEAR(o.tow, rinex[i].tow, 1e-6);
        EXPECT_EQ(o.week, 2280);
        EXPECT_EQ(d.weeks[i], 2280);
        std::set<int> ours;
        for (int k = 0; k < o.count; ++k)
            ours.insert(o.data[k].prn);
        std::set<int> theirs;
        for (const auto& s : rinex[i].sats)
            theirs.insert(s.first);
        // Comparing the sets finds satellites missing on either side; the loop below walks the
        // RINEX side alone.
        EXPECT_EQ(ours, theirs);
        for (const auto& s : rinex[i].sats) {
            const int prn = s.first;
            const gnss_obs_t* got = find(o, prn);
            // Fatal on purpose: the lines after it dereference the pointer.
            ASSERT_TRUE(got) << "G" << prn;
            EXPECT_EQ(got->sat, prn - 1);
            struct Sig {
                const char *C, *L, *S;
            };
            // The order matches the driver's signal slots: index 0 is L1 C/A and index 1 is L2C.
            const Sig sigs[2] = { { "C1C", "L1C", "S1C" }, { "C2L", "L2L", "S2L" } };
            for (int f = 0; f < 2; ++f) {
                const auto& v = s.second.v;
                const gnss_signal_t& g = got->sig[f];
                SCOPED_TRACE(::testing::Message() << "G" << prn << " " << sigs[f].C);
                // Codes to 1 mm and phases to 1e-3 cycle (the file's 3 decimals);
                // our phase carries the accumulated-Doppler sign.
                if (v.count(sigs[f].C)) {
                    EXPECT_NEAR(g.P, v.at(sigs[f].C), 1e-3);
                    ++compared;
                } else {
                    EXPECT_FALSE(isvalid(g.P));
                }
                if (v.count(sigs[f].L))
                    EXPECT_NEAR(-g.L, v.at(sigs[f].L), 1e-3);
                else
                    EXPECT_FALSE(isvalid(g.L));
                if (v.count(sigs[f].S))
                    EXPECT_NEAR(g.cn0, v.at(sigs[f].S), 1e-3);
                else
                    EXPECT_FALSE(isvalid(g.cn0));
            }
        }
    }
    // Requires more than 36 * 12 = 432 compared codes, an average above 12 for each of the 36
    // epochs.
    EXPECT_GT(compared, 36 * 12);
}

// ---------------------------------------------------------------------------
// ubxtool's text of the RXM-RAWX fields
// ---------------------------------------------------------------------------

struct TextMeas {
    double pr, cp;
    int gnssId, svId, sigId, cno, trk;
};
struct TextRawx {
    double tow;
    int week;
    std::vector<TextMeas> meas;
};

// Follows the text line by line. A line starting with UBX- opens a message, and the indented lines
// below it are read while that message is RXM-RAWX. The leading blanks in the prefixes are part of
// the match.
std::vector<TextRawx> readUbxtool(const std::string& text)
{
    std::vector<TextRawx> out;
    std::istringstream in(text);
    std::string line;
    bool inRawx = false;
    // Filled piece by piece, because one measurement is spread over three text lines. It is reused
    // for the next measurement, which overwrites the fields.
    TextMeas m {};
    while (std::getline(in, line)) {
        if (line.rfind("UBX-", 0) == 0) {
            // Leaving the state at any other message keeps field lines with similar labels from
            // being taken for raw measurements.
            inRawx = line.rfind("UBX-RXM-RAWX:", 0) == 0;
            continue;
        }
        if (!inRawx) continue;
        if (line.rfind(" rcvTow ", 0) == 0) {
            TextRawx r {};
            std::sscanf(line.c_str(), " rcvTow %lf week %d", &r.tow, &r.week);
            out.push_back(r);
        } else if (line.rfind("  prmes ", 0) == 0) {
            std::sscanf(line.c_str(), "  prmes %lf cpMes %lf", &m.pr, &m.cp);
        } else if (line.rfind("   gnssId ", 0) == 0) {
            // Fields marked with an asterisk are read and thrown away, so the four stored values
            // still line up with their labels.
            std::sscanf(line.c_str(), "   gnssId %d svId %d sigId %d freqId %*d locktime %*d cno %d",
                &m.gnssId, &m.svId, &m.sigId, &m.cno);
        } else if (line.rfind("   prStdev ", 0) == 0) {
            std::sscanf(line.c_str(), "   prStdev %*d cpStdev %*d doStdev %*d trkStat %d", &m.trk);
            // The prStdev line is the last of the three, so the measurement is complete here and
            // can be stored under the latest rcvTow.
            if (!out.empty()) out.back().meas.push_back(m);
        }
    }
    return out;
}

// Rebuilds the expected epoch from ubxtool's text by the driver's selection rules, then compares
// it with the reported one. Unlike the RINEX comparison, this sees the tracking status bits and
// can tell why a value is missing.
TEST(UbloxOracle, RawxFieldsEqualUbxtoolText)
{
    const Decoded& d = decodedLog();
    const std::string text = commandOutput("ubxtool -f '" + kF9Log + "' -r -v 2 -w 0 2>/dev/null");
    const std::vector<TextRawx> rawx = readUbxtool(text);
    ASSERT_EQ(rawx.size(), d.obs.size()) << "ubxtool (gpsd-clients) must be installed";
    for (size_t i = 0; i < rawx.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "rcvTow " << rawx[i].tow);
        EXPECT_NEAR(d.obs[i].tow, rawx[i].tow, 5e-4); // the text has milliseconds
        EXPECT_EQ(rawx[i].week, 2280);
        // The expected epoch by the decoding rules: GPS, sigId 0 -> L1, 3/4 -> L2.
        std::map<int, std::array<const TextMeas*, 2>> want;
        for (const TextMeas& m : rawx[i].meas) {
            if (m.gnssId != 0 || m.svId < 1 || m.svId > 32) continue;
            // Slot 0 takes L1 C/A and slot 1 either L2C component. Any other signal gives -1, and
            // a satellite with nothing but such signals gets no entry and is not expected in the
            // epoch.
            const int f = m.sigId == 0 ? 0 : (m.sigId == 3 || m.sigId == 4) ? 1 : -1;
            if (f < 0) continue;
            // A new map entry starts with two null pointers, so a slot still null later means that
            // signal was not received. The pointers lead into rawx, which stays unchanged
            // meanwhile.
            want[m.svId][f] = &m;
        }
        ASSERT_EQ(d.obs[i].count, static_cast<int>(want.size()));
        for (const auto& w : want) {
            const gnss_obs_t* got = find(d.obs[i], w.first);
            ASSERT_TRUE(got) << "G" << w.first;
            for (int f = 0; f < 2; ++f) {
                const TextMeas* m = w.second[f];
                const gnss_signal_t& g = got->sig[f];
                if (!m) {
                    EXPECT_FALSE(isvalid(g.P) || isvalid(g.L) || isvalid(g.cn0));
                    continue;
                }
                // Bit 0 of the tracking status marks the code as valid; without it the driver must
                // not pass on the number.
                if (m->trk & 1)
                    EXPECT_NEAR(g.P, m->pr, 1e-3);
                else
                    EXPECT_FALSE(isvalid(g.P));
                // Mask 6 joins bits 1 and 2, and both must be set: status 3 gives 3 & 6 = 2 and no
                // phase, status 7 gives 6 and a phase.
                if ((m->trk & 6) == 6) // phase valid, half cycle resolved
                    EXPECT_NEAR(g.L, -m->cp, 1e-3);
                else
                    EXPECT_FALSE(isvalid(g.L));
                EXPECT_EQ(g.cn0, m->cno);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Ephemerides: convbin's navigation file and gpsdecode's subframes
// ---------------------------------------------------------------------------

// The last ephemeris reported for each PRN.
std::map<int, _gnss_ephemeris> lastEphemerides(const Decoded& d)
{
    std::map<int, _gnss_ephemeris> m;
    // Assignment lets a later issue replace an earlier one of the same satellite.
    for (const auto& e : d.eph)
        m[e.PRN] = e;
    return m;
}

// Compares the last ephemeris of each satellite with convbin's navigation file: issue numbers and
// times exactly, orbit and clock terms within the rounding of the printed digits.
TEST(UbloxOracle, EphemeridesEqualConvbinNavigation)
{
    const Decoded& d = decodedLog();
    const std::map<int, _gnss_ephemeris> ours = lastEphemerides(d);
    ASSERT_EQ(ours.size(), 9u);
    EXPECT_EQ(d.eph.size(), 9u); // each completed once; repeats are not reported again
    TempDir dir("ubloxnav");
    const std::string cmd = "convbin -r ubx -v 3.04 -y R -y E -y J -y S -y C -y I -o '" + dir.file("f9.obs")
        + "' -n '" + dir.file("f9.nav") + "' '" + kF9Log + "' > /dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "convbin (rtklib) must be installed";
    rinex::NAVReader nav;
    std::ostringstream sink;
    // The reader's console output goes to a local buffer. The old buffer is put back before the
    // next ASSERT, since a failing one leaves the function and destroys the sink.
    auto* old = std::cout.rdbuf(sink.rdbuf());
    const bool opened = nav.open(dir.file("f9.nav"));
    if (opened) nav.load(false);
    std::cout.rdbuf(old);
    ASSERT_TRUE(opened);
    ASSERT_EQ(nav.ephemerides().size(), 9u);
    for (const _gnss_ephemeris& want : nav.ephemerides()) {
        SCOPED_TRACE(::testing::Message() << "G" << want.PRN);
        ASSERT_TRUE(ours.count(want.PRN));
        const _gnss_ephemeris& got = ours.at(want.PRN);
        EXPECT_EQ(got.sat, want.PRN - 1);
        EXPECT_EQ(got.IODE, want.IODE);
        EXPECT_EQ(got.IODC, want.IODC);
        EXPECT_EQ(got.svh, want.svh);
        EXPECT_EQ(got.week, 2280);
        EXPECT_EQ(got.week, want.week);
        EXPECT_EQ(got.gtoe.time, want.gtoe.time);
        EXPECT_EQ(got.gtoc.time, want.gtoc.time);
        // The file prints 12 significant digits.
        struct Field {
            const char* name;
            double _gnss_ephemeris::*m;
        };
        // Member pointers let one loop apply the same tolerance rule to all these fields and name
        // the one that differs.
        const Field fields[] = { { "toe", &_gnss_ephemeris::toe }, { "toc", &_gnss_ephemeris::toc },
            { "A", &_gnss_ephemeris::A }, { "e", &_gnss_ephemeris::e }, { "i0", &_gnss_ephemeris::i0 },
            { "OMEGA0", &_gnss_ephemeris::OMEGA0 }, { "omega", &_gnss_ephemeris::omega },
            { "M0", &_gnss_ephemeris::M0 }, { "deltan", &_gnss_ephemeris::deltan },
            { "OMEGAdot", &_gnss_ephemeris::OMEGAdot }, { "idot", &_gnss_ephemeris::idot },
            { "crc", &_gnss_ephemeris::crc }, { "crs", &_gnss_ephemeris::crs },
            { "cuc", &_gnss_ephemeris::cuc }, { "cus", &_gnss_ephemeris::cus },
            { "cic", &_gnss_ephemeris::cic }, { "cis", &_gnss_ephemeris::cis },
            { "af0", &_gnss_ephemeris::af0 }, { "af1", &_gnss_ephemeris::af1 },
            { "af2", &_gnss_ephemeris::af2 }, { "tgd", &_gnss_ephemeris::tgd } };
        // Twelve digits leave a relative rounding error of at most 5e-12, so 1e-11 covers it. The
        // small absolute term keeps the limit above zero for fields that are exactly 0.
        for (const Field& f : fields)
            EXPECT_NEAR(got.*f.m, want.*f.m, 1e-11 * std::fabs(want.*f.m) + 1e-20) << f.name;
        // The driver stores the accuracy index and the navigation file gives metres, hence the
        // conversion before comparing.
        EXPECT_EQ(index2ura(got.sva), want.ura);
    }
}

// A number after "name": in a JSON line; NaN when absent.
double jsonNumber(const std::string& line, const std::string& name)
{
    // Quotes and colon belong to the search key, so looking for "e" cannot stop inside "toe".
    const std::string key = "\"" + name + "\":";
    const size_t p = line.find(key);
    // NaN equals nothing and is near nothing, so a missing field fails the caller's check.
    if (p == std::string::npos) return GNSS_NAN;
    return std::strtod(line.c_str() + p + key.size(), nullptr);
}

// Checks the driver against the subframe fields themselves: for each satellite the last line of
// subframes 1, 2 and 3 is kept and compared with the last reported ephemeris, in the units
// gpsdecode prints.
TEST(UbloxOracle, EphemeridesEqualGpsdecodeSubframes)
{
    const Decoded& d = decodedLog();
    const std::map<int, _gnss_ephemeris> ours = lastEphemerides(d);
    const std::string json = commandOutput("gpsdecode < '" + kF9Log + "' 2>/dev/null");
    // The last EPHEM1, EPHEM2 and EPHEM3 line of each satellite.
    std::map<int, std::array<std::string, 3>> frames;
    std::istringstream in(json);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("\"class\":\"SUBFRAME\"") == std::string::npos) continue;
        const int sv = static_cast<int>(jsonNumber(line, "tSV"));
        for (int k = 1; k <= 3; ++k)
            if (line.find("\"EPHEM" + std::to_string(k) + "\"") != std::string::npos)
                frames[sv][k - 1] = line;
    }
    int complete = 0;
    for (const auto& f : frames) {
        // A satellite for which not all three subframes were printed cannot be compared and is not
        // counted.
        if (f.second[0].empty() || f.second[1].empty() || f.second[2].empty()) continue;
        ++complete;
        const int prn = f.first;
        SCOPED_TRACE(::testing::Message() << "G" << prn);
        ASSERT_TRUE(ours.count(prn));
        const _gnss_ephemeris& e = ours.at(prn);
        const std::string& s1 = f.second[0];
        const std::string& s2 = f.second[1];
        const std::string& s3 = f.second[2];
        // Subframe 1 carries the week in ten bits, so the full week is reduced first: 2280 % 1024
        // = 232.
        EXPECT_EQ(e.week % 1024, jsonNumber(s1, "WN"));
        EXPECT_EQ(e.IODC, jsonNumber(s1, "IODC"));
        EXPECT_EQ(e.sva, jsonNumber(s1, "ura"));
        EXPECT_EQ(e.svh, jsonNumber(s1, "hlth"));
        EXPECT_EQ(e.code, jsonNumber(s1, "L2"));
        EXPECT_EQ(e.IODE, jsonNumber(s2, "IODE"));
        // Subframes 2 and 3 both carry the issue number; comparing each shows that the ephemeris
        // was not mixed from two issues.
        EXPECT_EQ(e.IODE, jsonNumber(s3, "IODE"));
        struct Value {
            const char* name;
            const std::string* line;
            double ours;
        };
        // Angles are divided back to semicircles and the semi-major axis is reduced to its root,
        // as broadcast. Each entry also names the subframe line that holds its counterpart.
        const Value values[] = {
            { "Tgd", &s1, e.tgd },
            { "toc", &s1, e.toc },
            { "af0", &s1, e.af0 },
            { "af1", &s1, e.af1 },
            { "af2", &s1, e.af2 },
            { "Crs", &s2, e.crs },
            { "deltan", &s2, e.deltan / kSemicircle },
            { "M0", &s2, e.M0 / kSemicircle },
            { "Cuc", &s2, e.cuc },
            { "e", &s2, e.e },
            { "Cus", &s2, e.cus },
            { "sqrtA", &s2, std::sqrt(e.A) },
            { "toe", &s2, e.toe },
            { "IDOT", &s3, e.idot / kSemicircle },
            { "Cic", &s3, e.cic },
            { "Omega0", &s3, e.OMEGA0 / kSemicircle },
            { "Cis", &s3, e.cis },
            { "i0", &s3, e.i0 / kSemicircle },
            { "Crc", &s3, e.crc },
            { "omega", &s3, e.omega / kSemicircle },
            { "Omegad", &s3, e.OMEGAdot / kSemicircle },
        };
        // gpsdecode prints 13 significant digits.
        for (const Value& v : values) {
            // Thirteen digits round within a relative 5e-13, which the 1e-12 limit covers.
            const double want = jsonNumber(*v.line, v.name);
            EXPECT_NEAR(v.ours, want, 1e-12 * std::fabs(want) + 1e-22) << v.name;
        }
    }
    // Empty output from gpsdecode would skip the whole loop, so the count is what makes that case
    // fail.
    EXPECT_EQ(complete, 9) << "gpsdecode (gpsd-clients) must be installed";
}

// Looks for two messages in the captured text: the checksum complaint on standard error and the
// refusal of a repeated observation time on standard output.
TEST(UbloxOracle, WholeLogDecodesWithoutFrameErrors)
{
    const Decoded& d = decodedLog();
    EXPECT_EQ(d.err.find("Checksum Error"), std::string::npos) << d.err;
    EXPECT_EQ(d.out.find("roll-back"), std::string::npos) << d.out;
}

} // namespace
