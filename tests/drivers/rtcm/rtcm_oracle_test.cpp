// The RTCM 3 decoder against independent decoders of the same real files:
// gpsd's gpsdecode (JSON of 1001..1006, 1013) and RTKLIB's convbin (RINEX
// observations of 1004 and navigation records of 1019). Both come from the
// Debian packages gpsd-clients and rtklib (scripts/deps).
#include "drivers/rtcm/rtcm.h"
#include "drivers/rtcm/rtcm_helpers.h"
#include "drivers/novatel/novatel_support.h"
#include "gnss/rinexnav.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

using namespace kerlon::test;

namespace {

const std::string RTCM_DATA = std::string(KERLON_SOURCE_DIR) + "/tests/data/rtcm/";
constexpr double LIGHT_MS = 299792.458; // m
constexpr double LAMBDA_L1 = 299792458.0 / 1575.42e6; // m
constexpr double LAMBDA_L2 = 299792458.0 / 1227.60e6; // m

std::vector<std::string> commandLines(const std::string& cmd)
{
    std::vector<std::string> lines;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return lines;
    std::string cur;
    int c;
    while ((c = fgetc(pipe)) != EOF) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(c));
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    pclose(pipe);
    return lines;
}

// The number after "key": (quoted or not) in text; NaN with a failure when absent.
double number(const std::string& text, const std::string& key)
{
    const std::string tag = "\"" + key + "\":";
    size_t pos = text.find(tag);
    if (pos == std::string::npos) {
        ADD_FAILURE() << key << " missing in " << text;
        return NAN;
    }
    pos += tag.size();
    if (pos < text.size() && text[pos] == '"') ++pos;
    return std::strtod(text.c_str() + pos, nullptr);
}

// One satellite of a gpsdecode observation message.
struct OracleSat {
    int ident;
    int ind1, lockt1, amb;
    double prange1, delta1, cnr1;
    int ind2, lockt2;
    double prange2, delta2, cnr2;
};

// The satellites of a 1002 or 1004 line: each begins with {"ident":, the
// 1004 ones carry their L1 and L2 fields in "L1":{...} and "L2":{...}.
std::vector<OracleSat> oracleSatellites(const std::string& line, bool l2)
{
    std::vector<OracleSat> out;
    const std::string start = "{\"ident\":";
    for (size_t pos = line.find(start); pos != std::string::npos;) {
        const size_t next = line.find(start, pos + 1);
        const std::string sat = line.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        const size_t l1 = sat.find("\"L1\":{");
        const size_t l2pos = sat.find("\"L2\":{");
        const std::string a = l1 == std::string::npos ? sat : sat.substr(l1, l2pos - l1);
        OracleSat s {};
        s.ident = static_cast<int>(number(sat, "ident"));
        s.ind1 = static_cast<int>(number(a, "ind"));
        s.prange1 = number(a, "prange");
        s.delta1 = number(a, "delta");
        s.lockt1 = static_cast<int>(number(a, "lockt"));
        s.amb = static_cast<int>(number(a, "amb"));
        s.cnr1 = number(a, "CNR");
        if (l2) {
            const std::string b = sat.substr(l2pos);
            s.ind2 = static_cast<int>(number(b, "ind"));
            s.prange2 = number(b, "prange");
            s.delta2 = number(b, "delta");
            s.lockt2 = static_cast<int>(number(b, "lockt"));
            s.cnr2 = number(b, "CNR");
        }
        out.push_back(s);
        pos = next;
    }
    return out;
}

// gpsdecode reads the 7-bit lock-time indicator together with the last bit of
// the field before it: its low 7 bits are the indicator.
int gpsdLockTime(int lockt)
{
    return lockt & 0x7F;
}

// gpsdecode prints the signed 14-bit L2 - L1 pseudorange difference as an
// unsigned number (RTKLIB's RINEX has the sign): compare modulo 2^14 x 0.02 m.
double codeDifferenceError(double ours, double oracle)
{
    const double d = ours - oracle;
    return std::fabs(d - 327.68 * std::round(d / 327.68));
}

TEST(Rtcm3Oracle, ObservationAndStationMessagesAgreeWithGpsdecode)
{
    const std::vector<int> types = { 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1013 };
    auto wanted = [&](int t) { return std::find(types.begin(), types.end(), t) != types.end(); };
    for (const char* file : { "pygpsdata-NTRIP-USCL00CHL0.log", "testglo.rtcm3" }) {
        SCOPED_TRACE(file);
        std::vector<std::string> json;
        for (const auto& line : commandLines("gpsdecode < '" + RTCM_DATA + file + "'"))
            if (line.find("\"class\":\"RTCM3\"") != std::string::npos
                && wanted(static_cast<int>(number(line, "type"))))
                json.push_back(line);
        ASSERT_FALSE(json.empty()) << "gpsdecode (gpsd-clients) must be installed";
        const auto frames = rtcm3Split(readBytes(RTCM_DATA + file));
        RecordingDecoder r;
        _gnss_obs obs {};
        vec3_t<double> arp {};
        int week = 0;
        auto inner = r.dec->m_handler;
        r.dec->m_handler = [&](int m, int s, void* d, void* x, void* u) {
            if (m == 1002 || m == 1004) obs = *static_cast<const _gnss_obs*>(d);
            if (m == 1005 || m == 1006) arp = *static_cast<const vec3_t<double>*>(d);
            if (m == 1013) week = *static_cast<const int*>(d);
            return inner(m, s, d, x, u);
        };
        size_t k = 0;
        int compared = 0;
        for (const auto& f : frames) {
            if (!wanted(f.message)) {
                r.feedFrame(f.payload);
                continue;
            }
            ASSERT_LT(k, json.size());
            const std::string& line = json[k++];
            SCOPED_TRACE(line.substr(0, 120));
            ASSERT_EQ(static_cast<int>(number(line, "type")), f.message);
            const int result = r.feedFrame(f.payload);
            ++compared;
            if (f.message >= 1001 && f.message <= 1004) {
                MicaRTCM3::rtcm3_header_t h;
                ASSERT_EQ(r.dec->parseHeader1001to4(&h), 0); // the frame is still in the buffer
                EXPECT_EQ(h.station, number(line, "station_id"));
                EXPECT_EQ(std::llround(h.tow * 1000), std::llround(number(line, "tow")));
                const bool sync = line.find("\"sync\":\"true\"") != std::string::npos;
                EXPECT_EQ(h.sync, sync ? 1 : 0);
                if (f.message == 1001 || f.message == 1003) {
                    EXPECT_EQ(result, sync ? 0 : 1);
                    continue;
                }
                EXPECT_EQ(result, 1);
                const auto sats = oracleSatellites(line, f.message == 1004);
                ASSERT_EQ(static_cast<int>(sats.size()), h.nsat);
                int i = 0;
                for (const auto& s : sats) {
                    if (s.ident > 32) continue;
                    ASSERT_LT(i, obs.count);
                    const gnss_obs_t& o = obs.data[i++];
                    SCOPED_TRACE(s.ident);
                    EXPECT_EQ(o.prn, s.ident);
                    const double p1 = s.amb * LIGHT_MS + s.prange1;
                    // gpsdecode prints the 0.02 m and 0.0005 m steps exactly.
                    EXPECT_NEAR(o.sig[0].P, p1, 1e-6);
                    EXPECT_NEAR(o.sig[0].L * LAMBDA_L1, p1 + s.delta1, 1e-6);
                    EXPECT_DOUBLE_EQ(o.sig[0].cn0, s.cnr1);
                    EXPECT_EQ(o.sig[0].code, s.ind1);
                    EXPECT_EQ(o.sig[0].lock, gpsdLockTime(s.lockt1));
                    if (f.message == 1004) {
                        EXPECT_LT(codeDifferenceError(o.sig[1].P, p1 + s.prange2), 1e-6);
                        EXPECT_NEAR(o.sig[1].L * LAMBDA_L2, p1 + s.delta2, 1e-6);
                        EXPECT_DOUBLE_EQ(o.sig[1].cn0, s.cnr2);
                        EXPECT_EQ(o.sig[1].code, s.ind2);
                        EXPECT_EQ(o.sig[1].lock, gpsdLockTime(s.lockt2));
                    }
                }
                EXPECT_EQ(i, obs.count);
            } else if (f.message == 1005 || f.message == 1006) {
                EXPECT_EQ(result, 0);
                // gpsdecode prints 0.1 mm.
                EXPECT_NEAR(arp.x, number(line, "x"), 6e-5);
                EXPECT_NEAR(arp.y, number(line, "y"), 6e-5);
                EXPECT_NEAR(arp.z, number(line, "z"), 6e-5);
            } else if (f.message == 1013) {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(week, (static_cast<int>(number(line, "mjd")) - 44244) / 7);
            } else {
                EXPECT_EQ(result, 0); // 1007: length consistent with its descriptor
            }
        }
        EXPECT_EQ(k, json.size());
        EXPECT_GT(compared, 0);
    }
}

// RINEX 3 observation records of GPS satellites: (seconds of day, PRN) ->
// values of the header's GPS observation types.
struct RinexObs {
    std::vector<std::string> types;
    std::map<std::pair<long long, int>, std::vector<double>> values;
};

RinexObs readRinexObs(const std::string& path)
{
    RinexObs out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("SYS / # / OBS TYPES") != std::string::npos && line[0] == 'G') {
            const int n = std::stoi(line.substr(3, 3));
            for (int k = 0; k < n; ++k)
                out.types.push_back(line.substr(7 + 4 * k, 3));
        }
        if (line.find("END OF HEADER") != std::string::npos) break;
    }
    long long sod = 0;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == '>') {
            const int h = std::stoi(line.substr(13, 2)), m = std::stoi(line.substr(16, 2));
            const double s = std::stod(line.substr(19, 11));
            sod = std::llround((h * 3600 + m * 60 + s) * 1000);
            continue;
        }
        if (line[0] != 'G') continue;
        const int prn = std::stoi(line.substr(1, 2));
        std::vector<double> v;
        for (size_t k = 0; k < out.types.size(); ++k) {
            const size_t pos = 3 + 16 * k;
            const std::string field = pos + 14 <= line.size() ? line.substr(pos, 14) : std::string();
            v.push_back(field.find_first_not_of(' ') == std::string::npos ? NAN : std::stod(field));
        }
        out.values[{ sod, prn }] = v;
    }
    return out;
}

TEST(Rtcm3Oracle, Base1004And1019AgreeWithConvbin)
{
    TempDir dir("rtcm3convbin");
    const std::string cmd = "convbin -r rtcm3 -tr 2009/11/18 00:00:00 -v 3.03 -od -os -o '"
        + dir.file("t.obs") + "' '" + RTCM_DATA + "testglo.rtcm3' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "convbin (rtklib) must be installed";
    const RinexObs rnx = readRinexObs(dir.file("t.obs"));
    ASSERT_EQ(rnx.types, (std::vector<std::string> { "C1C", "L1C", "S1C", "C2W", "L2W", "S2W" }));

    RecordingDecoder r;
    size_t epochs = 0, sats = 0;
    auto inner = r.dec->m_handler;
    r.dec->m_handler = [&](int m, int s, void* d, void* x, void* u) {
        if (m == 1004) {
            const auto& o = *static_cast<const _gnss_obs*>(d);
            ++epochs;
            // testglo.rtcm3 covers 23:07-23:10 of a Friday: seconds of day from the week second.
            const long long sod = std::llround(std::fmod(o.tow, 86400.0) * 1000);
            for (int i = 0; i < o.count; ++i) {
                const auto it = rnx.values.find({ sod, o.data[i].prn });
                if (it == rnx.values.end()) {
                    ADD_FAILURE() << "no RINEX record for PRN " << o.data[i].prn << " at " << sod;
                    continue;
                }
                const auto& v = it->second;
                const gnss_signal_t* sg = o.data[i].sig;
                ++sats;
                // RINEX prints mm and 0.001 cycles; RTKLIB keeps the carrier
                // phase continuous across the 1500-cycle roll-over of the
                // message, so the phases agree modulo 1500 cycles.
                auto cycles = [](double a, double b) {
                    const double d = a - b;
                    return std::fabs(d - 1500.0 * std::round(d / 1500.0));
                };
                EXPECT_NEAR(sg[0].P, v[0], 1.5e-3);
                EXPECT_LT(cycles(sg[0].L, v[1]), 1.5e-3);
                EXPECT_NEAR(sg[0].cn0, v[2], 1e-3);
                if (isvalid(v[3])) {
                    EXPECT_NEAR(sg[1].P, v[3], 1.5e-3);
                }
                if (isvalid(v[4])) {
                    EXPECT_LT(cycles(sg[1].L, v[4]), 1.5e-3);
                }
                EXPECT_NEAR(sg[1].cn0, v[5], 1e-3);
            }
        }
        return inner(m, s, d, x, u);
    };
    r.feed(readBytes(RTCM_DATA + "testglo.rtcm3"));
    EXPECT_EQ(epochs, 186u);
    EXPECT_GT(sats, 186u * 5);

    // Ephemerides: every 1019 against the RINEX navigation record of the same
    // satellite and IODE.
    // The ephemerides of this file carry the 10-bit week 538 (toe on the
    // Saturday of week 1562, four weeks after the observations); RTKLIB
    // chooses the full week from the reception time given with -tr, so the
    // navigation file is made with a time in that week.
    const std::string navCmd = "convbin -r rtcm3 -tr 2009/12/19 00:00:00 -v 3.03 -o '" + dir.file("u.obs")
        + "' -n '" + dir.file("u.nav") + "' '" + RTCM_DATA + "testglo.rtcm3' >/dev/null 2>&1";
    ASSERT_EQ(std::system(navCmd.c_str()), 0);
    rinex::NAVReader nav;
    ASSERT_TRUE(nav.open(dir.file("u.nav")));
    testing::internal::CaptureStdout();
    nav.load(false);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(nav.ephemerides().empty());
    // The fit interval (hours) of each record, which the reader does not
    // keep: field 2 of the record's eighth line, by PRN and IODE (field 1 of
    // its second line).
    std::map<std::pair<int, int>, double> fits;
    {
        std::ifstream in(dir.file("u.nav"));
        std::string line;
        while (std::getline(in, line) && line.find("END OF HEADER") == std::string::npos) { }
        std::vector<std::string> rec;
        while (std::getline(in, line)) {
            if (line.size() > 3 && line[0] == 'G' && std::isdigit(static_cast<unsigned char>(line[1]))) rec.clear();
            rec.push_back(line);
            if (rec.size() == 8 && rec[0][0] == 'G') {
                auto fieldOf = [](const std::string& l, int k) {
                    std::string f = l.substr(4 + 19 * k, 19);
                    std::replace(f.begin(), f.end(), 'D', 'E');
                    return std::stod(f);
                };
                fits[{ std::stoi(rec[0].substr(1, 2)), static_cast<int>(fieldOf(rec[1], 0)) }] = fieldOf(rec[7], 1);
            }
        }
    }
    ASSERT_FALSE(fits.empty());
    const auto frames = rtcm3Split(readBytes(RTCM_DATA + "testglo.rtcm3"));
    RecordingDecoder e;
    int compared = 0;
    e.dec->m_handler = [&](int m, int, void* d, void*, void*) {
        if (m != 1019) return true;
        const _gnss_ephemeris& a = *static_cast<const _gnss_ephemeris*>(d);
        const _gnss_ephemeris* b = nullptr;
        for (const auto& x : nav.ephemerides())
            if (x.PRN == a.PRN && x.IODE == a.IODE) b = &x;
        if (!b) {
            ADD_FAILURE() << "no RINEX record of PRN " << a.PRN << " IODE " << a.IODE;
            return true;
        }
        SCOPED_TRACE(a.PRN);
        ++compared;
        // The 10-bit week resolves as convbin's with the clock in that week
        // (the stream has no 1013 of its own).
        EXPECT_EQ(a.week, b->week);
        const auto fit = fits.find({ a.PRN, a.IODE });
        EXPECT_TRUE(fit != fits.end() && a.fit == fit->second) << "fit " << a.fit;
        EXPECT_EQ(a.IODC, b->IODC);
        EXPECT_EQ(a.svh, b->svh);
        EXPECT_EQ(a.code, b->code);
        EXPECT_EQ(a.toe, b->toe);
        EXPECT_EQ(a.toc, b->toc);
        // RINEX prints 12 significant digits.
        auto near
            = [](double x, double y) { return std::fabs(x - y) <= 1e-11 * std::max(1.0, std::fabs(y)); };
        const std::pair<double, double> pairs[] = { { a.A, b->A }, { a.e, b->e }, { a.i0, b->i0 },
            { a.OMEGA0, b->OMEGA0 }, { a.omega, b->omega }, { a.M0, b->M0 }, { a.deltan, b->deltan },
            { a.OMEGAdot, b->OMEGAdot }, { a.idot, b->idot }, { a.crc, b->crc }, { a.crs, b->crs },
            { a.cuc, b->cuc }, { a.cus, b->cus }, { a.cic, b->cic }, { a.cis, b->cis }, { a.af0, b->af0 },
            { a.af1, b->af1 }, { a.af2, b->af2 }, { a.tgd, b->tgd } };
        for (size_t k = 0; k < sizeof(pairs) / sizeof(pairs[0]); ++k)
            EXPECT_TRUE(near(pairs[k].first, pairs[k].second))
                << "field " << k << ": " << pairs[k].first << " vs " << pairs[k].second;
        return true;
    };
    ClockAt clock(2009, 12, 19);
    for (const auto& f : frames)
        if (f.message == 1019) e.feedFrame(f.payload);
    EXPECT_EQ(compared, 19);
}

} // namespace
