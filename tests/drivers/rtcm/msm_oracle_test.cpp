// MSM decoding against independent decoders of real files: RTKLIB's convbin
// (Debian rtklib, scripts/deps) turns the same RTCM 3 streams, and the u-blox
// log the MSM4/MSM5 stream was made from, into RINEX 3; the MSM3 headers are
// read again with a plain bit reader.
#include "drivers/rtcm/msm_helpers.h"
#include "drivers/rtcm/rtcm.h"
#include "support/rtcm3_framer.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace kerlon::test;

namespace {

const std::string DATA = std::string(KERLON_SOURCE_DIR) + "/tests/data/";
constexpr double CLIGHT = 299792458.0; // m/s

// Runs convbin on input into dir/name (RINEX 3.04); false when it fails.
bool convbin(const TempDir& dir, const std::string& name, const std::string& args, const std::string& input)
{
    const std::string cmd
        = "convbin " + args + " -v 3.04 -o '" + dir.file(name) + "' '" + input + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

long long msOfDay(double tow)
{
    return std::llround(std::fmod(tow, 86400.0) * 1000.0);
}

std::string satName(char sys, int n)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%c%02d", sys, n);
    return buf;
}

// Difference of two phases in cycles, modulo whole multiples of 1500 cycles
// (RTKLIB's encoder wraps the phase range to within 750 cycles of the
// pseudorange).
double cycleError(double a, double b)
{
    const double d = a - b;
    return std::fabs(d - 1500.0 * std::round(d / 1500.0));
}

TEST(RtcmMsmOracle, GpsMsm4AndMsm5AgreeWithConvbin)
{
    TempDir dir("msm45");
    const std::string msm = DATA + "rtcm/20230919-114418-msm45.rtcm3";
    ASSERT_TRUE(convbin(dir, "m.obs", "-r rtcm3 -tr 2023/09/19 11:44:40", msm)) << "convbin (rtklib) needed";
    ASSERT_TRUE(convbin(dir, "u.obs", "-r ubx", DATA + "ubx/20230919-114418.ubx"));
    const Rinex3Obs fromMsm = readRinex3Obs(dir.file("m.obs"));
    const Rinex3Obs fromUbx = readRinex3Obs(dir.file("u.obs"));
    ASSERT_FALSE(fromMsm.values.empty());
    ASSERT_FALSE(fromUbx.values.empty());

    MicaRTCM3 dec(nullptr);
    std::map<int, int> events;
    std::map<std::pair<int, std::string>, double> offsets; // whole cycles per message, satellite and signal
    int cells = 0;
    dec.m_handler = [&](int m, int, void* d, void*, void*) {
        if (m != 1074 && m != 1075) return true;
        ++events[m];
        const gps_osr_t& o = *static_cast<const gps_osr_t*>(d);
        const long long ms = msOfDay(o.tow);
        for (int k = 0; k < o.nsat; ++k) {
            const int prn = o.prn[k];
            const std::string sat = satName('G', prn);
            SCOPED_TRACE(std::to_string(m) + " " + sat + " at " + std::to_string(ms));
            const struct {
                double ours;
                const char* type;
                bool phase;
                double lambda;
            } obs[] = { { o.P1[prn - 1], "C1C", false, 0 },
                { o.L1[prn - 1], "L1C", true, CLIGHT / 1575.42e6 }, { o.P2[prn - 1], "C2L", false, 0 },
                { o.L2[prn - 1], "L2L", true, CLIGHT / 1227.60e6 } };
            for (const auto& x : obs) {
                SCOPED_TRACE(x.type);
                const double same = fromMsm.get(ms, sat, x.type);
                const double ubx = fromUbx.get(ms, sat, x.type);
                EXPECT_EQ(isvalid(x.ours), !std::isnan(same)) << x.ours << " " << same;
                if (!isvalid(x.ours) || std::isnan(same)) continue;
                ++cells;
                if (!x.phase) {
                    // The same bits: RINEX prints mm.
                    EXPECT_NEAR(x.ours, same, 1.5e-3);
                    // The receiver's own value: within the message's step of
                    // 2^-24 ms (0.018 m) plus the RINEX mm.
                    EXPECT_NEAR(x.ours, ubx, std::ldexp(CLIGHT * 1e-3, -24) + 1.5e-3);
                } else {
                    EXPECT_LT(cycleError(x.ours, same), 1.5e-3);
                    // The receiver's own phase: RTKLIB's encoder moves the
                    // phase by whole cycles to keep it near the pseudorange, so
                    // the two differ by a constant number of cycles per
                    // satellite and signal, within 2^-29 ms of phase range
                    // (0.56 mm) in cycles plus the RINEX 0.001 cycle.
                    const double d = x.ours - ubx;
                    const double whole = std::round(d);
                    EXPECT_LT(std::fabs(d - whole), std::ldexp(CLIGHT * 1e-3, -29) / x.lambda + 1.5e-3);
                    const auto first = offsets.insert({ { m, sat + x.type }, whole }).first;
                    EXPECT_EQ(first->second, whole);
                }
            }
        }
        return true;
    };
    const auto bytes = readBytes(msm);
    testing::internal::CaptureStderr();
    dec.process(bytes.data(), bytes.size());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(events[1074], 36);
    EXPECT_EQ(events[1075], 36);
    EXPECT_GT(cells, 2 * 36 * 30);
}

// RINEX 3 observation code (band and attribute) of an MSM signal id per
// system letter, and the carrier frequency of a band (MHz).
std::string rinexCode(char sys, int sig)
{
    static const std::map<char, std::map<int, std::string>> table = {
        { 'G',
            { { 2, "1C" }, { 3, "1P" }, { 4, "1W" }, { 8, "2C" }, { 9, "2P" }, { 10, "2W" }, { 15, "2S" },
                { 16, "2L" }, { 17, "2X" }, { 22, "5I" }, { 23, "5Q" }, { 24, "5X" }, { 30, "1S" },
                { 31, "1L" }, { 32, "1X" } } },
        { 'R', { { 2, "1C" }, { 3, "1P" }, { 8, "2C" }, { 9, "2P" } } },
        { 'E',
            { { 2, "1C" }, { 3, "1A" }, { 4, "1B" }, { 5, "1X" }, { 6, "1Z" }, { 8, "6C" }, { 9, "6A" },
                { 10, "6B" }, { 11, "6X" }, { 12, "6Z" }, { 14, "7I" }, { 15, "7Q" }, { 16, "7X" },
                { 18, "8I" }, { 19, "8Q" }, { 20, "8X" }, { 22, "5I" }, { 23, "5Q" }, { 24, "5X" } } },
        { 'S', { { 2, "1C" }, { 22, "5I" }, { 23, "5Q" }, { 24, "5X" } } },
        { 'J',
            { { 2, "1C" }, { 9, "6S" }, { 10, "6L" }, { 11, "6X" }, { 15, "2S" }, { 16, "2L" }, { 17, "2X" },
                { 22, "5I" }, { 23, "5Q" }, { 24, "5X" }, { 30, "1S" }, { 31, "1L" }, { 32, "1X" } } },
        { 'C',
            { { 2, "2I" }, { 3, "2Q" }, { 4, "2X" }, { 8, "6I" }, { 9, "6Q" }, { 10, "6X" }, { 14, "7I" },
                { 15, "7Q" }, { 16, "7X" } } },
    };
    const auto s = table.find(sys);
    if (s == table.end()) return "";
    const auto c = s->second.find(sig);
    return c == s->second.end() ? "" : c->second;
}

double frequencyMHz(char sys, char band, int glonassChannel)
{
    switch (sys) {
    case 'R':
        return band == '1' ? 1602.0 + 0.5625 * glonassChannel : 1246.0 + 0.4375 * glonassChannel;
    case 'C':
        return band == '2' ? 1561.098 : band == '6' ? 1268.52 : 1207.14;
    default:
        switch (band) {
        case '1':
            return 1575.42;
        case '2':
            return 1227.60;
        case '5':
            return 1176.45;
        case '6':
            return 1278.75;
        case '7':
            return 1207.14;
        default:
            return 1191.795; // Galileo E5a+b
        }
    }
}

// The MSM6 and the MSM7 of the caster's epoch are given to convbin as two
// streams of their own (the caster's MSM6 and MSM7 of one epoch disagree by
// 0.36 ms in their rough ranges, so a merged RINEX record would hold a mix).
// The last frame of each stream gets the multiple message flag 0, so that
// convbin closes the epoch.
TEST(RtcmMsmOracle, Msm6AndMsm7OfEverySystemAgreeWithConvbin)
{
    TempDir dir("msm67");
    const auto frames = rtcm3Split(readBytes(DATA + "rtcm/pygpsdata-NTRIP-USCL00CHL0.log"));

    // GLONASS frequency channels from the extended satellite information of
    // the MSM7 (channel + 7).
    std::map<int, int> channel;
    {
        MicaRTCM3 dec(nullptr);
        for (const auto& f : frames)
            if (f.message == 1087) {
                const auto fr = rtcm3Frame(f.payload);
                ASSERT_EQ(dec.process(fr.data(), fr.size()), 0); // more messages of the epoch follow
                for (int j = 0; j < dec.m_msm7.header.nsat; ++j)
                    channel[dec.m_msm7.header.sats[j]] = dec.m_msm7.extended[j] - 7;
            }
    }
    ASSERT_EQ(channel.size(), 8u);

    for (int type : { 6, 7 }) {
        SCOPED_TRACE(type);
        std::vector<std::vector<uint8_t>> payloads;
        for (const auto& f : frames)
            if (f.message >= 1071 && f.message <= 1137 && f.message % 10 == type)
                payloads.push_back(f.payload);
        ASSERT_EQ(payloads.size(), 7u);
        payloads.back()[6] &= static_cast<uint8_t>(~0x02u); // payload bit 54
        std::string stream;
        for (const auto& p : payloads) {
            const auto fr = rtcm3Frame(p);
            stream.append(fr.begin(), fr.end());
        }
        const std::string name = "msm" + std::to_string(type);
        dir.write(name + ".rtcm3", stream);
        ASSERT_TRUE(
            convbin(dir, name + ".obs", "-r rtcm3 -tr 2024/03/13 16:35:00", dir.file(name + ".rtcm3")))
            << "convbin (rtklib) needed";
        const Rinex3Obs rnx = readRinex3Obs(dir.file(name + ".obs"));
        ASSERT_GT(rnx.values.size(), 30u);

        MicaRTCM3 dec(nullptr);
        std::set<std::pair<std::string, std::string>> seen; // (satellite, type) decoded by us
        int compared = 0;
        size_t satellites = 0;
        for (size_t n = 0; n < payloads.size(); ++n) {
            const auto fr = rtcm3Frame(payloads[n]);
            ASSERT_EQ(dec.process(fr.data(), fr.size()), n + 1 == payloads.size() ? 1 : 0);
            const MicaRTCM3::msm_msg4_t* m6 = type == 6 ? &dec.m_msm6 : nullptr;
            const MicaRTCM3::msm_msg5_t* m7 = type == 7 ? &dec.m_msm7 : nullptr;
            const MicaRTCM3::msm_header_t& h = m6 ? m6->header : m7->header;
            const double* rough = m6 ? m6->roughRange : m7->roughRange;
            const double* pr = m6 ? m6->finePseudorange : m7->finePseudorange;
            const double* cp = m6 ? m6->finePhaseRange : m7->finePhaseRange;
            const char sys = "GRESJCI"[h.message / 10 - 107];
            // GLONASS time of day is UTC + 3 h; GPS time was UTC + 18 s then.
            const long long ms
                = sys == 'R' ? msOfDay(h.glonassTod - 10800.0 + 18.0 + 86400.0) : msOfDay(h.tow);
            int c = 0;
            satellites += static_cast<size_t>(h.nsat);
            for (int j = 0; j < h.nsat; ++j) {
                // SBAS satellite ids count from PRN 120 (RINEX S20).
                const std::string sat = satName(sys, h.sats[j] + (sys == 'S' ? 19 : 0));
                for (int s = 0; s < h.nsig; ++s) {
                    if (!h.cellMask[j * h.nsig + s]) continue;
                    const int cell = c++;
                    const std::string code = rinexCode(sys, h.sigs[s]);
                    SCOPED_TRACE(sat + " " + code);
                    ASSERT_FALSE(code.empty()) << h.sigs[s];
                    const double P = rnx.get(ms, sat, "C" + code);
                    const double L = rnx.get(ms, sat, "L" + code);
                    const bool hasP = rough[j] != 0.0 && pr[cell] != MSM_NO_VALUE;
                    const bool hasL = rough[j] != 0.0 && cp[cell] != MSM_NO_VALUE;
                    EXPECT_EQ(hasP, !std::isnan(P));
                    if (hasP) {
                        seen.insert({ sat, "C" + code });
                        EXPECT_NEAR(rough[j] + pr[cell], P, 1.5e-3);
                        ++compared;
                    }
                    // convbin has no GLONASS wavelength without the channels of
                    // the MSM7 (its stream of MSM6 has no phases there).
                    if (!(sys == 'R' && type == 6)) {
                        EXPECT_EQ(hasL, !std::isnan(L));
                    }
                    if (hasL && !std::isnan(L)) {
                        seen.insert({ sat, "L" + code });
                        const int k = sys == 'R' ? channel.at(h.sats[j]) : 0;
                        const double lambda = CLIGHT / (frequencyMHz(sys, code[0], k) * 1e6);
                        EXPECT_NEAR((rough[j] + cp[cell]) / lambda, L, 1.5e-3);
                        ++compared;
                    }
                }
            }
        }
        // Every satellite, code and phase of convbin's file was decoded by us.
        EXPECT_EQ(rnx.values.size(), satellites);
        for (const auto& r : rnx.values) {
            const auto& types = rnx.types.at(r.first.second[0]);
            for (size_t k = 0; k < types.size(); ++k) {
                if ((types[k][0] == 'C' || types[k][0] == 'L') && !std::isnan(r.second[k])) {
                    EXPECT_TRUE(seen.count({ r.first.second, types[k] }))
                        << r.first.second << " " << types[k];
                }
            }
        }
        EXPECT_GT(compared, 200);
    }
}

TEST(RtcmMsmOracle, Msm3HeadersAgreeWithABitReader)
{
    const auto frames = rtcm3Split(readBytes(DATA + "rtcm/pygpsdata-RTCMMSM3.log"));
    ASSERT_EQ(frames.size(), 3u);
    MicaRTCM3 dec(nullptr);
    for (const auto& f : frames) {
        SCOPED_TRACE(f.message);
        const int system = f.message == 1073 ? 1 : f.message == 1083 ? 4 : 8;
        const auto fr = rtcm3Frame(f.payload);
        BitReader b(f.payload);
        const int message = static_cast<int>(b.get(12));
        const int station = static_cast<int>(b.get(12));
        double tow = 0.0, tod = 0.0;
        if (system == 4) {
            b.get(3);
            tod = b.get(27) * 0.001;
        } else {
            tow = b.get(30) * 0.001;
        }
        const int multiple = static_cast<int>(b.get(1));
        const int iods = static_cast<int>(b.get(3));
        b.get(7);
        const int steering = static_cast<int>(b.get(2));
        const int external = static_cast<int>(b.get(2));
        const int smoothing = static_cast<int>(b.get(1));
        const int interval = static_cast<int>(b.get(3));
        std::vector<int> sats, sigs;
        for (int k = 1; k <= 64; ++k)
            if (b.get(1)) sats.push_back(k);
        for (int k = 1; k <= 32; ++k)
            if (b.get(1)) sigs.push_back(k);
        std::vector<int> cells;
        for (size_t k = 0; k < sats.size() * sigs.size(); ++k)
            cells.push_back(static_cast<int>(b.get(1)));

        EXPECT_EQ(dec.process(fr.data(), fr.size()), multiple ? 0 : 1);
        MicaRTCM3::msm_header_t h;
        int pos = 0;
        ASSERT_EQ(dec.parseMSMHeader(system, &h, &pos), 0);
        EXPECT_EQ(h.message, message);
        EXPECT_EQ(h.station, station);
        EXPECT_DOUBLE_EQ(h.tow, tow);
        EXPECT_DOUBLE_EQ(h.glonassTod, tod);
        EXPECT_EQ(h.multiple, multiple);
        EXPECT_EQ(h.iods, iods);
        EXPECT_EQ(h.clockSteering, steering);
        EXPECT_EQ(h.externalClock, external);
        EXPECT_EQ(h.smoothing, smoothing);
        EXPECT_EQ(h.smoothingInterval, interval);
        ASSERT_EQ(h.nsat, static_cast<int>(sats.size()));
        ASSERT_EQ(h.nsig, static_cast<int>(sigs.size()));
        EXPECT_GT(h.nsat, 3);
        for (int j = 0; j < h.nsat; ++j)
            EXPECT_EQ(h.sats[j], sats[j]);
        for (int s = 0; s < h.nsig; ++s)
            EXPECT_EQ(h.sigs[s], sigs[s]);
        for (size_t k = 0; k < cells.size(); ++k)
            EXPECT_EQ(h.cellMask[k], cells[k]);
        EXPECT_EQ(pos, static_cast<int>(b.pos()));
    }
}

} // namespace
