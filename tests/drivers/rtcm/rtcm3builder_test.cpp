// RTCM 3 encoder: 1005 read back by gpsd's gpsdecode, 1074/1075 of a real
// u-blox epoch series read back by RTKLIB's convbin and by our decoder, the
// frame layout, the lock-time indicator and the refused inputs.
#include "drivers/rtcm/msm_helpers.h"
#include "drivers/rtcm/rtcm.h"
#include "drivers/rtcm/rtcm3builder.h"
#include "support/memorystream.h"
#include "support/rtcm3_framer.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace kerlon::test;

namespace {

// Feeds the RTCM 3 encoder with records built by hand or taken from a recorded log, and reads its
// bytes back through independent paths: external tools, a plain bit reader and the project's own
// decoder. A record starts without values and gets its satellites one by one; a builder turns it
// into a frame on a memory stream, and the result must lie within one resolution step of the
// input. The builder remembers when each signal's tracking began, so successive epochs go through
// one builder in time order.
const std::string DATA = std::string(KERLON_SOURCE_DIR) + "/tests/data/";
constexpr double LIGHT_MS = 299792.458; // m
const double CODE_STEP = std::ldexp(LIGHT_MS, -24); // MSM4/5 pseudorange step, m (0.018 m)
const double PHASE_STEP = std::ldexp(LIGHT_MS, -29); // MSM4/5 phase range step, m (0.56 mm)
constexpr double LAMBDA_L1 = 299792458.0 / 1575.42e6; // m
constexpr double LAMBDA_L2 = 299792458.0 / 1227.60e6; // m

// The NaN fill marks every PRN slot as having no value, so a zero can't pass for a measurement;
// nsat starts at 0 from the braces.
gps_osr_t emptyRecord(double tow)
{
    gps_osr_t o {};
    o.tow = tow;
    nanfill(o.P1, 32);
    nanfill(o.P2, 32);
    nanfill(o.L1, 32);
    nanfill(o.L2, 32);
    return o;
}

// Appends the PRN to the satellite list, then stores the values at index PRN - 1, the layout that
// the checks below also use.
void addSatellite(gps_osr_t& o, int prn, double p1, double l1, double p2, double l2)
{
    o.prn[o.nsat++] = prn;
    // A PRN outside 1..32 stays in the list but gets no values: the encoder must meet it, while
    // the 32-entry arrays must not be indexed with it.
    if (prn < 1 || prn > 32) return;
    o.P1[prn - 1] = p1;
    o.L1[prn - 1] = l1;
    o.P2[prn - 1] = p2;
    o.L2[prn - 1] = l2;
}

// Runs a shell command and returns its output lines without their newlines. A failed start gives
// an empty list and the exit status is not looked at, so callers check the number of lines. Text
// after the last newline is not returned.
std::vector<std::string> commandLines(const std::string& cmd)
{
    std::vector<std::string> lines;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return lines;
    std::string cur;
    for (int c; (c = fgetc(pipe)) != EOF;) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(c));
        }
    }
    pclose(pipe);
    return lines;
}

// Finds the key by text search instead of parsing the JSON. An absent key gives NaN, which fails
// both the equality and the tolerance checks of the callers.
double jsonNumber(const std::string& text, const std::string& key)
{
    const size_t pos = text.find("\"" + key + "\":");
    if (pos == std::string::npos) return NAN;
    // The 3 covers the two quotes and the colon around the key.
    return std::strtod(text.c_str() + pos + key.size() + 3, nullptr);
}

// The GPS epochs of convbin's RINEX of the u-blox log as encoder records
// (C1C, L1C into L1; C2L, L2L into L2).
std::vector<gps_osr_t> ubloxRecords(const TempDir& dir)
{
    std::vector<gps_osr_t> out;
    const std::string cmd = "convbin -r ubx -v 3.04 -o '" + dir.file("u.obs") + "' '" + DATA
        + "ubx/20230919-114418.ubx' >/dev/null 2>&1";
    // A convbin that is absent or fails leaves the list empty, which the caller's check of the
    // epoch count reports.
    if (std::system(cmd.c_str()) != 0) return out;
    const Rinex3Obs rnx = readRinex3Obs(dir.file("u.obs"));
    // Keyed by millisecond of the day, so the records come out in time order, as the encoder's
    // lock times need. Emplace keeps an epoch that is already there, so all satellites of one time
    // gather in one record. For example, 11:44:40 is 42280 s of the day and becomes tow 172800 +
    // 42280 = 215080.
    std::map<long long, gps_osr_t> epochs;
    for (const auto& r : rnx.values) {
        if (r.first.second[0] != 'G') continue;
        // 2023-09-19 is a Tuesday: day 2 of the GPS week.
        auto it = epochs.emplace(r.first.first, emptyRecord(2 * 86400.0 + r.first.first * 1e-3)).first;
        const std::string& sat = r.first.second;
        const int prn = std::stoi(sat.substr(1));
        // An observation that RINEX leaves blank is handed on as the project's own no-value
        // constant.
        auto get = [&](const char* t) {
            const double v = rnx.get(r.first.first, sat, t);
            return std::isnan(v) ? GNSS_NAN : v;
        };
        addSatellite(it->second, prn, get("C1C"), get("L1C"), get("C2L"), get("L2L"));
    }
    for (auto& e : epochs)
        out.push_back(e.second);
    return out;
}

TEST(Rtcm3Builder, Station1005ReadBackByGpsdecodeAndOurDecoder)
{
    TempDir dir("rtcm3builder1005");
    struct Case {
        uint16_t station;
        // The ids 0 and 4095 are the ends of the 12-bit station field. A y of 0.00004 m is below
        // the 0.1 mm step, and -13743895.3 m lies just inside the signed 38-bit limit of 2^37 x
        // 0.1 mm = 13743895.3472 m.
        double x, y, z;
    } cases[] = {
        { 2003, -3947762.74966, 3364399.87893, 3699428.51117 },
        { 0, 1762489.6191, -5027633.8438, -3496008.8438 },
        { 4095, 6378137.0, 0.00004, -13743895.3 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.station);
        gps_osr_t o = emptyRecord(0.0);
        o.station = c.station;
        o.pos[0] = c.x;
        o.pos[1] = c.y;
        o.pos[2] = c.z;
        MemoryStream first, second;
        MicaRTCM3Builder b(&first, &second);
        testing::internal::CaptureStdout();
        ASSERT_EQ(b.build(1005, &o), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        // A reverse search limited to position 0 is a prefix test: only the start of the printed
        // line is fixed, not the coordinates after it.
        EXPECT_EQ(out.rfind("MicaRTCM3Builder::buildType1005::RS POS x :", 0), 0u) << out;
        // The fields of 1005 add up to 152 bits, which is 19 bytes; 3 bytes of frame header and 3
        // of CRC make the 25 checked below.
        EXPECT_EQ(b.m_messageLength, 19u);
        const auto frame = first.written();
        ASSERT_EQ(frame.size(), 25u);
        // Both outputs given to the constructor must receive the same bytes.
        EXPECT_EQ(second.written(), frame);

        const std::string path = dir.write("s.rtcm3", std::string(frame.begin(), frame.end()));
        const auto json = commandLines("gpsdecode < '" + path + "'");
        ASSERT_EQ(json.size(), 1u) << "gpsdecode (gpsd-clients) needed";
        EXPECT_EQ(jsonNumber(json[0], "type"), 1005);
        EXPECT_EQ(jsonNumber(json[0], "station_id"), c.station);
        // Truncated to 0.1 mm, printed with 0.1 mm by gpsdecode.
        EXPECT_NEAR(jsonNumber(json[0], "x"), c.x, 1.5e-4);
        EXPECT_NEAR(jsonNumber(json[0], "y"), c.y, 1.5e-4);
        EXPECT_NEAR(jsonNumber(json[0], "z"), c.z, 1.5e-4);

        MicaRTCM3 dec(nullptr);
        vec3_t<double> arp {};
        int station = -1;
        // The record is copied inside the call, so the checks below don't depend on how long the
        // decoder keeps its data.
        dec.m_handler = [&](int m, int s, void* d, void*, void*) {
            if (m == 1005) {
                arp = *static_cast<const vec3_t<double>*>(d);
                station = s;
            }
            return true;
        };
        EXPECT_EQ(dec.process(frame.data(), frame.size()), 0);
        EXPECT_EQ(station, c.station);
        // No decimal printing lies between these values, so the bound is the 0.1 mm truncation
        // alone.
        EXPECT_LT(std::fabs(arp.x - c.x), 1e-4);
        EXPECT_LT(std::fabs(arp.y - c.y), 1e-4);
        EXPECT_LT(std::fabs(arp.z - c.z), 1e-4);
    }
}

// Code is sent in whole steps below the value (floor), phase range likewise.
void expectCode(double decoded, double input)
{
    EXPECT_LE(decoded, input + 1e-6);
    EXPECT_GT(decoded, input - CODE_STEP - 1e-6);
}
// Values are in cycles, so the step in metres is divided by the wavelength: on L1 0.000558 /
// 0.1903 is about 0.0029 cycle.
void expectPhase(double decoded, double input, double lambda)
{
    EXPECT_LE(decoded, input + 1e-6);
    EXPECT_GT(decoded, input - PHASE_STEP / lambda - 1e-6);
}

TEST(Rtcm3Builder, Msm4AndMsm5ReadBackByConvbinAndOurDecoder)
{
    TempDir dir("rtcm3buildermsm");
    std::vector<gps_osr_t> records = ubloxRecords(dir);
    ASSERT_EQ(records.size(), 36u) << "convbin (rtklib) needed";
    // Missing values in the last epoch: no L1 pseudorange for the first
    // satellite (so none of its values can be sent), no L2 phase for the
    // second, no L2 pseudorange for the third.
    gps_osr_t& last = records.back();
    // Three satellites lose a value below, and at least two more stay complete.
    ASSERT_GE(last.nsat, 5);
    const int noP1 = last.prn[0], noL2 = last.prn[1], noP2 = last.prn[2];
    last.P1[noP1 - 1] = GNSS_NAN;
    last.L2[noL2 - 1] = GNSS_NAN;
    last.P2[noP2 - 1] = GNSS_NAN;

    for (int message : { 1074, 1075 }) {
        SCOPED_TRACE(message);
        MemoryStream out;
        // One builder encodes the whole series, so its tracking state runs from epoch to epoch;
        // each message type starts with a fresh one.
        MicaRTCM3Builder b(&out);
        for (const auto& r : records)
            ASSERT_EQ(b.build(message, &r), 0);
        const auto bytes = out.written();
        const std::string name = std::to_string(message);
        dir.write(name + ".rtcm3", std::string(bytes.begin(), bytes.end()));
        // The messages carry only the time of the week, so convbin takes the full week from the
        // time given with -tr.
        const std::string cmd = "convbin -r rtcm3 -tr 2023/09/19 11:44:40 -v 3.04 -o '"
            + dir.file(name + ".obs") + "' '" + dir.file(name + ".rtcm3") + "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        const Rinex3Obs rnx = readRinex3Obs(dir.file(name + ".obs"));
        // The L2 input came from C2L and L2L, but the message marks it with a single L2 signal,
        // which convbin names 2W. The comparison below therefore uses C2W and L2W.
        EXPECT_EQ(rnx.types.at('G'), (std::vector<std::string> { "C1C", "L1C", "C2W", "L2W" }));

        std::vector<gps_osr_t> decoded;
        MicaRTCM3 dec(nullptr);
        dec.m_handler = [&](int m, int, void* d, void*, void*) {
            EXPECT_EQ(m, message);
            decoded.push_back(*static_cast<const gps_osr_t*>(d));
            return true;
        };
        testing::internal::CaptureStderr();
        dec.process(bytes.data(), bytes.size());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_EQ(decoded.size(), records.size());

        int values = 0;
        for (size_t e = 0; e < records.size(); ++e) {
            const gps_osr_t& in = records[e];
            const gps_osr_t& ours = decoded[e];
            EXPECT_DOUBLE_EQ(ours.tow, in.tow);
            // This holds in the last epoch too: the satellite without an L1 pseudorange keeps its
            // place in the message and only its values are absent.
            EXPECT_EQ(ours.nsat, in.nsat);
            // Back from the time of the week to the RINEX key: 215080 s gives 42280000 ms.
            const long long ms = std::llround(std::fmod(in.tow, 86400.0) * 1000);
            for (int k = 0; k < in.nsat; ++k) {
                const int p = in.prn[k];
                char sat[4];
                std::snprintf(sat, sizeof sat, "G%02d", p);
                SCOPED_TRACE(std::string(sat) + " epoch " + std::to_string(e));
                // Without the L1 pseudorange none of the four values is expected, even where the
                // input has them.
                const bool sent = isvalid(in.P1[p - 1]);
                // One row per value: the input, our decoding and convbin's. The wavelength also
                // selects the check, with 0 meaning a pseudorange in metres.
                const struct {
                    double input, ours, rinex;
                    double lambda; // 0 for code
                } v[] = { { in.P1[p - 1], ours.P1[p - 1], rnx.get(ms, sat, "C1C"), 0 },
                    { in.L1[p - 1], ours.L1[p - 1], rnx.get(ms, sat, "L1C"), LAMBDA_L1 },
                    { in.P2[p - 1], ours.P2[p - 1], rnx.get(ms, sat, "C2W"), 0 },
                    { in.L2[p - 1], ours.L2[p - 1], rnx.get(ms, sat, "L2W"), LAMBDA_L2 } };
                for (const auto& x : v) {
                    const bool expected = sent && isvalid(x.input);
                    EXPECT_EQ(isvalid(x.ours), expected) << x.ours;
                    EXPECT_EQ(!std::isnan(x.rinex), expected) << x.rinex;
                    if (!expected) continue;
                    ++values;
                    if (x.lambda == 0) {
                        expectCode(x.ours, x.input);
                        EXPECT_NEAR(x.rinex, x.ours, 1.5e-3); // RINEX prints mm
                    } else {
                        expectPhase(x.ours, x.input, x.lambda);
                        EXPECT_NEAR(x.rinex, x.ours, 1.5e-3); // and 0.001 cycle
                    }
                }
            }
        }
        // Guards against loops that compare next to nothing: more than 1152 values means an
        // average above eight complete satellites per epoch.
        EXPECT_GT(values, 36 * 4 * 8);
    }
}

TEST(Rtcm3Builder, FrameOfThreeSatellites)
{
    gps_osr_t o = emptyRecord(345600.5);
    o.station = 321;
    // Not in ascending order: the message carries its satellites by mask.
    addSatellite(o, 30, 2.3e7, 2.3e7 / LAMBDA_L1, 2.3e7 + 3, 2.3e7 / LAMBDA_L2);
    addSatellite(o, 2, 2.1e7, 2.1e7 / LAMBDA_L1 + 0.25, 2.1e7 + 1, 2.1e7 / LAMBDA_L2 - 0.5);
    addSatellite(o, 17, 2.0e7, 2.0e7 / LAMBDA_L1, 2.0e7 - 2, 2.0e7 / LAMBDA_L2);
    MicaRTCM3Builder b;
    MicaRTCM3Builder::msm_header_t h;
    b.createMSMHeaderFromOSR(h, 1, &o);
    EXPECT_EQ(h.nsat, 3);
    EXPECT_EQ(h.nsig, 2);
    // PRN n sits at bit 64 - n, so 2, 17 and 30 give bits 62, 47 and 34.
    EXPECT_EQ(h.satMask, (1ULL << 62) | (1ULL << 47) | (1ULL << 34));
    // Signal n sits at bit 32 - n: bits 30 and 22 are signals 2 and 10, which convbin reads as 1C
    // and 2W.
    EXPECT_EQ(h.sigMask, (1u << 30) | (1u << 22));
    EXPECT_EQ(h.cellMask, 0x3FULL);
    EXPECT_EQ(h.station, 321);
    // The fixed part takes 169 bits, including both masks, and the cell mask adds one bit for each
    // of 3 x 2 cells.
    EXPECT_EQ(b.buildMSMHeader(1, &h), 175);

    for (int message : { 1074, 1075 }) {
        SCOPED_TRACE(message);
        MemoryStream out;
        b.m_output = &out;
        ASSERT_EQ(b.build(message, &o), 0);
        // Per signal, 49 or 64 bits include its cell mask bit, which is why the sum starts from
        // 169 and not 175. For 1074 that is 169 + 3 x (98 + 18) = 517 bits or 65 bytes; for 1075,
        // 169 + 3 x (128 + 36) = 661 bits or 83 bytes.
        const int bits = 169 + 3 * ((message == 1074 ? 49 : 64) * 2 + (message == 1074 ? 18 : 36));
        EXPECT_EQ(b.m_messageLength, static_cast<unsigned>((bits + 7) / 8));
        const auto frame = out.written();
        ASSERT_EQ(frame.size(), b.m_messageLength + 6);
        const auto frames = rtcm3Split(frame);
        ASSERT_EQ(frames.size(), 1u); // independent CRC
        EXPECT_EQ(frames[0].message, message);

        // The header and cell count read with a plain bit reader.
        BitReader r(frames[0].payload);
        EXPECT_EQ(r.get(12), static_cast<uint64_t>(message));
        EXPECT_EQ(r.get(12), 321u);
        EXPECT_EQ(r.get(30), 345600500u);
        // Steps over 19 header bits whose values are not checked here, to reach the satellite
        // mask.
        r.get(1 + 3 + 7 + 2 + 2 + 1 + 3);
        EXPECT_EQ(r.get(64), h.satMask);
        EXPECT_EQ(r.get(32), h.sigMask);
        EXPECT_EQ(r.get(6), 0x3Fu);

        MicaRTCM3 dec(nullptr);
        gps_osr_t got {};
        dec.m_handler = [&](int, int, void* d, void*, void*) {
            got = *static_cast<const gps_osr_t*>(d);
            return true;
        };
        // An observation message returns 1, where the station message above returned 0.
        EXPECT_EQ(dec.process(frame.data(), frame.size()), 1);
        EXPECT_EQ(got.nsat, 3);
        // The decoder walks the mask, so the satellites come back in ascending order although 30
        // was added first.
        EXPECT_EQ(got.prn[0], 2);
        EXPECT_EQ(got.prn[1], 17);
        EXPECT_EQ(got.prn[2], 30);
        for (int p : { 2, 17, 30 }) {
            SCOPED_TRACE(p);
            expectCode(got.P1[p - 1], o.P1[p - 1]);
            expectCode(got.P2[p - 1], o.P2[p - 1]);
            expectPhase(got.L1[p - 1], o.L1[p - 1], LAMBDA_L1);
            expectPhase(got.L2[p - 1], o.L2[p - 1], LAMBDA_L2);
        }
    }
}

TEST(Rtcm3Builder, LockTimeIndicator)
{
    const struct {
        double ms;
        // From 32 ms on, the indicator grows by one with each doubling: 1000 ms lies between 2^9
        // and 2^10 and gives 9 - 4 = 5. It stops at 15, from 2^19 = 524288 ms, and a negative time
        // also gives 15.
        int indicator;
    } table[] = { { -1, 15 }, { 0, 0 }, { 31.9, 0 }, { 32, 1 }, { 63.9, 1 }, { 64, 2 }, { 1000, 5 },
        { 262143, 13 }, { 262144, 14 }, { 524287.9, 14 }, { 524288, 15 }, { 1e9, 15 } };
    for (const auto& t : table)
        EXPECT_EQ(MicaRTCM3Builder::lockTimeIndicator(t.ms), t.indicator) << t.ms;

    // PRN 5 tracked from 604790 s, across the week change; it leaves the
    // record once and comes back. PRN 9 loses its L2 phase for one epoch.
    MicaRTCM3Builder b;
    // -1 marks a signal that is not being tracked.
    for (double t : b.m_lockStart)
        EXPECT_EQ(t, -1.0);
    struct Step {
        double tow;
        bool with5;
        bool l2of9;
        int lock5; // L1 and L2 of PRN 5 (cells 0 and 1 when present)
        int lock9l1, lock9l2;
    } steps[] = {
        { 604790.0, true, true, 0, 0, 0 }, { 604799.0, true, true, 9, 9, 9 }, // 9000 ms
        { 5.0, true, false, 9, 9, 0 }, // 15000 ms across the week change
        { 40.0, false, true, -1, 11, 0 }, // PRN 9 L1: 50000 ms; L2 starts again
        { 41.0, true, true, 0, 11, 5 }, // PRN 5 starts again; PRN 9 L2: 1000 ms
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.tow);
        gps_osr_t o = emptyRecord(s.tow);
        if (s.with5) addSatellite(o, 5, 2e7, 1e8, 2e7, 8e7);
        addSatellite(o, 9, 2e7, 1e8, 2e7, s.l2of9 ? 8e7 : GNSS_NAN);
        MicaRTCM3Builder::msm_data_t d;
        b.createMSMDataFromOSR(d, &o, 2);
        // Each satellite takes two cells, L1 then L2, in PRN order, so PRN 9 starts at cell 2
        // behind PRN 5 and at cell 0 when alone.
        const int c9 = s.with5 ? 2 : 0;
        if (s.with5) {
            EXPECT_EQ(d.lock[0], s.lock5);
            EXPECT_EQ(d.lock[1], s.lock5);
            // The record sets no signal strength, yet the cell carries 40.
            EXPECT_EQ(d.cnr[0], 40.0);
        } else {
            // L1 start times are at PRN - 1 and L2 ones 32 further on, so these are the two
            // entries of PRN 5. Its absence from one record must clear both.
            EXPECT_EQ(b.m_lockStart[4], -1.0);
            EXPECT_EQ(b.m_lockStart[36], -1.0);
        }
        EXPECT_EQ(d.lock[c9], s.lock9l1);
        EXPECT_EQ(d.lock[c9 + 1], s.lock9l2);
    }
}

TEST(Rtcm3Builder, RefusedAndSkippedInput)
{
    gps_osr_t o = emptyRecord(1000.0);
    addSatellite(o, 4, 2e7, 1e8, 2e7, 8e7);
    MemoryStream out;
    MicaRTCM3Builder b(&out);
    struct Case {
        const char* name;
        int message;
        gps_osr_t record;
        std::string err;
    } cases[] = {
        { "1006", 1006, o, "MicaRTCM3Builder::build:: not supported messasge type: 1006\n" },
        { "1004", 1004, o, "MicaRTCM3Builder::build:: not supported messasge type: 1004\n" },
        { "NaN epoch", 1074,
            [&] {
                gps_osr_t r = o;
                r.tow = GNSS_NAN;
                return r;
            }(),
            "MicaRTCM3Builder::build:: epoch time out of range: nan\n" },
        { "epoch of the next week", 1075,
            [&] {
                gps_osr_t r = o;
                r.tow = 604800.0;
                return r;
            }(),
            "MicaRTCM3Builder::build:: epoch time out of range: 604800\n" },
        { "NaN station position", 1005, o, "MicaRTCM3Builder::build:: station position out of range\n" },
        { "station id", 1005,
            [&] {
                gps_osr_t r = o;
                r.station = 4096;
                return r;
            }(),
            "MicaRTCM3Builder::build:: station id out of range: 4096\n" },
    };
    // Index 4 is the NaN station position row; a row inserted before it would move the NaN into
    // another case.
    cases[4].record.pos[1] = GNSS_NAN;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(b.build(c.message, &c.record), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
    // Refused input must leave the stream untouched. The part below relies on it too, as it
    // decodes everything written to this stream as one frame.
    EXPECT_EQ(out.writes(), 0u);

    // PRNs outside 1..32 are skipped with a line; a repeated PRN is sent once;
    // a phase range beyond its 22-bit field is sent as no value.
    gps_osr_t r = emptyRecord(1000.0);
    addSatellite(r, 0, 0, 0, 0, 0);
    // The 22-bit signed phase field reaches 2^21 steps of 0.000558 m, about 1171 m either side, so
    // an L2 phase 5000 m away from the pseudorange can't fit.
    addSatellite(r, 7, 2.2e7, 2.2e7 / LAMBDA_L1, 2.2e7, 2.2e7 / LAMBDA_L2 + 5000.0 / LAMBDA_L2);
    addSatellite(r, 40, 0, 0, 0, 0);
    addSatellite(r, 7, 2.2e7, 2.2e7 / LAMBDA_L1, 2.2e7, 2.2e7 / LAMBDA_L2 + 5000.0 / LAMBDA_L2);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(b.build(1074, &r), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "MicaRTCM3Builder::createMSMHeaderFromOSR:: PRN skipped: 0\n"
        "MicaRTCM3Builder::createMSMHeaderFromOSR:: PRN skipped: 40\n");
    // The count is 1 although PRN 7 was added twice, so the repeated entry is not encoded a second
    // time.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "MicaRTCM3Builder::buildMSM4:: 1 values beyond their field sent as no value: tow=1000\n");
    MicaRTCM3 dec(nullptr);
    gps_osr_t got {};
    dec.m_handler = [&](int, int, void* d, void*, void*) {
        got = *static_cast<const gps_osr_t*>(d);
        return true;
    };
    const auto frame = out.written();
    EXPECT_EQ(dec.process(frame.data(), frame.size()), 1);
    EXPECT_EQ(got.nsat, 1);
    EXPECT_EQ(got.prn[0], 7);
    // Only the phase that doesn't fit is dropped; the L2 pseudorange of the same satellite still
    // arrives.
    expectCode(got.P2[6], 2.2e7);
    EXPECT_FALSE(isvalid(got.L2[6]));
}

TEST(Rtcm3Builder, WritesFieldsMostSignificantBitFirst)
{
    unsigned char buf[32];
    // Starting from all ones shows that the writer clears bits as well as setting them.
    std::memset(buf, 0xFF, sizeof buf);
    int pos = 0;
    MicaRTCM3Builder::num2bits(buf, &pos, 12, 1005u);
    MicaRTCM3Builder::num2bits(buf, &pos, 3, static_cast<unsigned char>(5));
    // The lowest value of a signed 15-bit field, -2^14.
    MicaRTCM3Builder::num2bits(buf, &pos, 15, -16384);
    MicaRTCM3Builder::num2bits(buf, &pos, 38, -123456789012LL);
    // Starts at bit 68, four bits into a byte, so the 64 bits spread over nine bytes; the ones at
    // both ends show a lost or shifted edge.
    MicaRTCM3Builder::num2bits(buf, &pos, 64, 0x8000000000000001ULL);
    MicaRTCM3Builder::num2bits(buf, &pos, 1, 1u);
    EXPECT_EQ(pos, 12 + 3 + 15 + 38 + 64 + 1);
    BitWriter w;
    w.put(1005, 12);
    w.put(5, 3);
    w.puts(-16384, 15);
    w.puts(-123456789012LL, 38);
    w.put(0x8000000000000001ULL, 64);
    w.put(1, 1);
    const auto& want = w.bytes();
    // 133 bits fill 16 bytes and 5 bits of the 17th, so the comparison also covers 3 bits that no
    // field wrote.
    ASSERT_EQ(want.size(), 17u);
    // The bits after the last field stay as the byte was cleared.
    for (size_t k = 0; k < want.size(); ++k)
        EXPECT_EQ(buf[k], want[k]) << k;
}

} // namespace
