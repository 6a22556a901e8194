// Encoder of NovAtel OEM binary logs for the tests.
#include "support/novatel_encoder.h"

#include "support/lnav_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kerlon::test::novatel {

namespace {

// Lookup table of the reflected CRC-32 polynomial: entry i is what eight single-bit steps make of
// the byte i, so crc32() needs one lookup for each byte. Entry 128 shows it: seven shifts bring
// the set bit down to bit 0, and the eighth shifts it out and leaves 0xEDB88320.
struct CrcTable {
    uint32_t t[256];
    CrcTable()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ ((c & 1u) ? 0xEDB88320u : 0u);
            t[i] = c;
        }
    }
};

// Decoders scale with this same shortened value; the full pi would give angles that differ in
// their last digits.
constexpr double GPS_PI = 3.1415926535898; // IS-GPS-200 semicircles to radians

// A power of two is exact in a double, so multiplying by it only moves the exponent and adds no
// rounding: p2(-5) is 0.03125.
double p2(int n)
{
    return std::ldexp(1.0, n);
}

// Nominal URA of an index, m.
double uraNominal(int i)
{
    // Steps of the square root of 2 up to index 6, doubling after it: index 1 gives about 2.83 m,
    // 6 gives 16 m and 7 gives 32 m.
    return i <= 6 ? std::pow(2.0, 1.0 + i / 2.0) : std::pow(2.0, i - 2);
}

// The broadcast integers of one ephemeris, with the URA index taken from the
// accuracy in metres.
lnav::RawEph integers(const _gnss_ephemeris& e)
{
    // quantise() and lnavSubframes() both start from these integers, so the expected values and
    // the transmitted bits come from the same rounding. The URA index is set last and replaces the
    // one lnav::quantise left.
    lnav::RawEph l = lnav::quantise(e);
    l.ura = lnav::uraIndex(e.ura);
    return l;
}

} // namespace

uint32_t crc32(const uint8_t* data, size_t n)
{
    static const CrcTable table;
    // Starts at 0 and has no final inversion, unlike the CRC-32 of zlib, whose result would not
    // match. Empty input gives 0, and the single byte 0x80 gives 0xEDB88320. The table is built on
    // the first call.
    uint32_t c = 0;
    for (size_t i = 0; i < n; ++i)
        c = table.t[(c ^ data[i]) & 0xFFu] ^ (c >> 8);
    return c;
}

// ---------------------------------------------------------------------------
// Byte writer
// ---------------------------------------------------------------------------

Bytes& Bytes::u1(uint8_t v)
{
    m_data.push_back(v);
    return *this;
}
Bytes& Bytes::u2(uint16_t v)
{
    // Low byte first whatever the machine's own order: 0x1234 is written as 34 12. The wider
    // integers and the floating-point values are all built on this.
    return u1(static_cast<uint8_t>(v)).u1(static_cast<uint8_t>(v >> 8));
}
Bytes& Bytes::u4(uint32_t v)
{
    return u2(static_cast<uint16_t>(v)).u2(static_cast<uint16_t>(v >> 16));
}
Bytes& Bytes::i4(int32_t v)
{
    // The cast keeps the two's complement bits, so -1 is written as FF FF FF FF.
    return u4(static_cast<uint32_t>(v));
}
Bytes& Bytes::r4(float v)
{
    // The bit pattern is copied, not the value converted, which would drop the fraction: 1.0f is
    // 0x3F800000 and is written as 00 00 80 3F. NaN passes through as well.
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return u4(u);
}
Bytes& Bytes::r8(double v)
{
    uint64_t u;
    std::memcpy(&u, &v, 8);
    return u4(static_cast<uint32_t>(u)).u4(static_cast<uint32_t>(u >> 32));
}
Bytes& Bytes::raw(const uint8_t* p, size_t n)
{
    m_data.insert(m_data.end(), p, p + n);
    return *this;
}
Bytes& Bytes::zeros(size_t n)
{
    m_data.insert(m_data.end(), n, 0);
    return *this;
}

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------

std::vector<uint8_t> frame(const Header& h, const std::vector<uint8_t>& body, uint32_t crcXor)
{
    Bytes f;
    // Three sync bytes, then the header length. The fields up to the body add up to these 28
    // bytes, so a field added or widened below has to change this number too.
    f.u1(0xAA).u1(0x44).u1(0x12).u1(28);
    f.u2(h.id).u1(h.messageType).u1(0x20); // port COM1
    // A negative messageLength means the real body size. Zero or more is written as given, even
    // where it disagrees with the body that follows.
    f.u2(static_cast<uint16_t>(h.messageLength < 0 ? body.size() : static_cast<size_t>(h.messageLength)));
    f.u2(0).u1(0).u1(h.timeStatus); // sequence, idle time, time status
    f.u2(h.week).u4(h.ms);
    f.u4(0).u2(0).u2(0); // receiver status, reserved, software version
    f.raw(body.data(), body.size());
    // The CRC starts at the first sync byte, whereas the ASCII form leaves its "#" out. It has to
    // be computed before its own four bytes are appended.
    const uint32_t crc = crc32(f.data().data(), f.size()) ^ crcXor;
    f.u4(crc);
    return f.data();
}

std::vector<uint8_t> frame(uint16_t id, int week, double tow, const std::vector<uint8_t>& body)
{
    Header h;
    h.id = id;
    h.week = static_cast<uint16_t>(week);
    // Rounded, not cut off: 1.001 * 1000.0 is 1000.9999999999999 in a double and would otherwise
    // lose a millisecond.
    h.ms = static_cast<uint32_t>(std::llround(tow * 1000.0));
    return frame(h, body);
}

uint32_t trackingStatus(int system, int signalType, bool phaseLock, bool codeLock, bool parityKnown, int trackingState)
{
    // Tracking state in bits 0 to 4, phase lock in 10, parity known in 11, code lock in 12, system
    // in 16 to 18 and signal type in 21 to 25. System 0, signal type 9 and state 4 with all three
    // flags set give 0x01201C04. The masks keep a number that is too large out of the neighbouring
    // fields.
    return static_cast<uint32_t>(trackingState & 0x1F) | (phaseLock ? 1u << 10 : 0u) | (parityKnown ? 1u << 11 : 0u)
        | (codeLock ? 1u << 12 : 0u) | static_cast<uint32_t>(system & 7) << 16
        | static_cast<uint32_t>(signalType & 0x1F) << 21;
}

RangeObs RangeObs::gps(int prn, int signalType, double psr, double adr, float cn0, float lockTime)
{
    // Doppler is not set here and keeps the default of RangeObs; the three lock flags and the
    // tracking state are the defaults of trackingStatus().
    RangeObs o;
    o.prn = prn;
    o.status = trackingStatus(0, signalType);
    o.psr = psr;
    o.adr = adr;
    o.cn0 = cn0;
    o.lockTime = lockTime;
    return o;
}

std::vector<uint8_t> rangeBody(const std::vector<RangeObs>& obs)
{
    Bytes b;
    // The count is followed by 44 bytes for each observation, so two observations make a body of
    // 92 bytes.
    b.u4(static_cast<uint32_t>(obs.size()));
    for (const auto& o : obs) {
        b.u2(static_cast<uint16_t>(o.prn)).u2(0); // PRN, GLONASS frequency
        b.r8(o.psr).r4(0.05f); // pseudorange and its standard deviation
        b.r8(o.adr).r4(0.005f); // accumulated Doppler range and its standard deviation
        b.r4(o.doppler).r4(o.cn0).r4(o.lockTime).u4(o.status);
    }
    return b.data();
}

std::vector<uint8_t> satxyz2Body(const std::vector<SatXYZ>& sats)
{
    Bytes b;
    b.u4(static_cast<uint32_t>(sats.size()));
    for (const auto& s : sats) {
        b.u4(s.system).i4(s.prn);
        b.r8(s.x).r8(s.y).r8(s.z).r8(s.clk).r8(s.iono).r8(s.trop);
        // Fills each record up to 72 bytes. The ASCII form writes the same space as two fields of
        // 0.
        b.zeros(16); // reserved
    }
    return b.data();
}

std::vector<uint8_t> ionutcBody(const IonUtc& v)
{
    Bytes b;
    for (double x : v.ion)
        b.r8(x);
    b.u4(v.wnt).u4(v.tot).r8(v.A0).r8(v.A1);
    b.u4(v.wnlsf).u4(v.dn).i4(v.leap).i4(v.leapFuture).u4(0);
    return b.data();
}

std::vector<uint8_t> bestposBody(const BestPos& p)
{
    // The fields add up to 72 bytes. A reader finds them by offset alone, so a change of one width
    // moves all that follow.
    Bytes b;
    b.u4(p.status).u4(16); // solution status, position type SINGLE
    b.r8(p.lat).r8(p.lon).r8(p.height).r4(p.undulation);
    b.u4(61); // datum WGS84
    b.r4(1.0f).r4(1.0f).r4(2.0f); // standard deviations, m
    // The station id is four characters wide: the digit 0 and three zero bytes.
    b.u1('0').u1(0).u1(0).u1(0); // base station id
    b.r4(0.0f).r4(0.0f); // differential age, solution age
    b.u1(10).u1(10).u1(10).u1(10).u1(0).u1(0).u1(0).u1(0); // satellite counts, signal masks
    return b.data();
}

// ---------------------------------------------------------------------------
// Ephemerides
// ---------------------------------------------------------------------------

_gnss_ephemeris quantise(const _gnss_ephemeris& e)
{
    const lnav::RawEph l = integers(e);
    // Starts as a copy because only the scaled fields are replaced: PRN, week, ttr, svh, IODE and
    // IODC stay as they came in.
    _gnss_ephemeris o = e;
    o.sva = static_cast<int>(l.ura);
    // The accuracy becomes the nominal one of its index, since the message carries only the index.
    o.ura = uraNominal(o.sva);
    // What a receiver can recover is the broadcast integer times its scale. A step of 2^-31 s is
    // about 0.47 ns, so a clock offset or group delay finer than that is lost.
    o.tgd = l.tgd * p2(-31);
    o.toc = l.toc * 16.0;
    o.af2 = l.af2 * p2(-55);
    o.af1 = l.af1 * p2(-43);
    o.af0 = l.af0 * p2(-31);
    o.crs = l.crs * p2(-5);
    // The message carries angles and their rates in semicircles; the factor pi turns them into
    // radians.
    o.deltan = l.deltan * p2(-43) * GPS_PI;
    o.M0 = l.M0 * p2(-31) * GPS_PI;
    o.cuc = l.cuc * p2(-29);
    o.e = l.e * p2(-33);
    o.cus = l.cus * p2(-29);
    // The square root of the axis is what is broadcast, so the rounding happens there and A
    // follows by squaring. Near 5153.6 one step of 2^-19 moves A by about 2 cm.
    const double sqrtA = l.sqrtA * p2(-19);
    o.A = sqrtA * sqrtA;
    o.toe = l.toe * 16.0;
    o.cic = l.cic * p2(-29);
    o.OMEGA0 = l.OMEGA0 * p2(-31) * GPS_PI;
    o.cis = l.cis * p2(-29);
    o.i0 = l.i0 * p2(-31) * GPS_PI;
    o.crc = l.crc * p2(-5);
    o.omega = l.omega * p2(-31) * GPS_PI;
    o.OMEGAdot = l.OMEGAdot * p2(-43) * GPS_PI;
    o.idot = l.idot * p2(-43) * GPS_PI;
    return o;
}

std::array<uint8_t, 90> lnavSubframes(const _gnss_ephemeris& e)
{
    const lnav::RawEph l = integers(e);
    const lnav::Words words[3] = { lnav::subframe1(l), lnav::subframe2(l), lnav::subframe3(l) };
    // 3 subframes of 10 words of 3 bytes, high byte first. Byte 1 of word 3 in the second subframe
    // lands at 1 * 30 + 3 * 3 + 1 = 40. Only the low 24 bits of a word are taken.
    std::array<uint8_t, 90> out {};
    for (int s = 0; s < 3; ++s)
        for (int w = 0; w < 10; ++w)
            for (int k = 0; k < 3; ++k)
                out[s * 30 + w * 3 + k] = static_cast<uint8_t>(words[s].d[w] >> (16 - 8 * k));
    return out;
}

std::vector<uint8_t> rawephemBody(int prn, int week, uint32_t sow, const std::array<uint8_t, 90>& subframes)
{
    Bytes b;
    // Three 32-bit numbers and the 90 subframe bytes, 102 in all.
    b.u4(static_cast<uint32_t>(prn)).u4(static_cast<uint32_t>(week)).u4(sow);
    b.raw(subframes.data(), subframes.size());
    return b.data();
}

std::vector<uint8_t> gpsephemBody(const _gnss_ephemeris& e)
{
    // The fields add up to 224 bytes, in the order gpsephemText writes them.
    Bytes b;
    b.u4(static_cast<uint32_t>(e.PRN)).r8(e.ttr).u4(static_cast<uint32_t>(e.svh));
    b.u4(static_cast<uint32_t>(e.IODE)).u4(static_cast<uint32_t>(e.IODE)); // IODE 1 and 2
    b.u4(static_cast<uint32_t>(e.week)).u4(static_cast<uint32_t>(e.week)); // week, Z-count week
    b.r8(e.toe).r8(e.A).r8(e.deltan).r8(e.M0).r8(e.e).r8(e.omega);
    b.r8(e.cuc).r8(e.cus).r8(e.crc).r8(e.crs).r8(e.cic).r8(e.cis);
    b.r8(e.i0).r8(e.idot).r8(e.OMEGA0).r8(e.OMEGAdot);
    b.u4(static_cast<uint32_t>(e.IODC)).r8(e.toc).r8(e.tgd).r8(e.af0).r8(e.af1).r8(e.af2);
    b.u4(0); // anti-spoofing off
    const double gm = 3.986005e14; // WGS-84 earth gravitational constant, m^3/s^2
    // An axis of 0 gives 0 here instead of a division by zero.
    b.r8(e.A > 0 ? std::sqrt(gm / (e.A * e.A * e.A)) + e.deltan : 0.0); // corrected mean motion
    b.r8(e.ura);
    return b.data();
}

// ---------------------------------------------------------------------------
// NMEA
// ---------------------------------------------------------------------------

std::vector<std::string> gsvSentences(const std::vector<GsvSat>& sats, const char* talker)
{
    std::vector<std::string> out;
    const int n = static_cast<int>(sats.size());
    // Four satellites to a sentence, rounded up: 5 satellites give (5 + 3) / 4 = 2 sentences. An
    // empty list still gives one, which reports 00 satellites in view.
    const int total = n == 0 ? 1 : (n + 3) / 4;
    for (int m = 0; m < total; ++m) {
        char buf[128];
        std::string body = std::string(talker) + "GSV";
        std::snprintf(buf, sizeof buf, ",%d,%d,%02d", total, m + 1, n);
        body += buf;
        // The last sentence holds only what is left, without empty fields as padding: with 5
        // satellites the second one starts and ends at k = 4.
        for (int k = 4 * m; k < n && k < 4 * m + 4; ++k) {
            std::snprintf(
                buf, sizeof buf, ",%02d,%02d,%03d,%02d", sats[k].prn, sats[k].elevation, sats[k].azimuth, sats[k].snr);
            body += buf;
        }
        // The checksum covers what stands between "$" and "*", so both are added only after it is
        // computed.
        unsigned x = 0;
        for (char c : body)
            x ^= static_cast<unsigned char>(c);
        std::snprintf(buf, sizeof buf, "*%02X\r\n", x);
        out.push_back("$" + body + buf);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Stream writer
// ---------------------------------------------------------------------------

LogWriter& LogWriter::append(const std::vector<uint8_t>& bytes)
{
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return *this;
}

LogWriter& LogWriter::append(const std::string& text)
{
    m_bytes.insert(m_bytes.end(), text.begin(), text.end());
    return *this;
}

LogWriter& LogWriter::range(int week, double tow, const std::vector<RangeObs>& obs)
{
    // The typed methods share this path: a body, a frame with id and time around it, then the
    // bytes at the end of the stream. Messages therefore keep the order of the calls.
    return append(frame(RANGE, week, tow, rangeBody(obs)));
}

LogWriter& LogWriter::satxyz2(int week, double tow, const std::vector<SatXYZ>& sats)
{
    return append(frame(SATXYZ2, week, tow, satxyz2Body(sats)));
}

LogWriter& LogWriter::ionutc(int week, double tow, const IonUtc& v)
{
    return append(frame(IONUTC, week, tow, ionutcBody(v)));
}

LogWriter& LogWriter::bestpos(int week, double tow, const BestPos& p)
{
    return append(frame(BESTPOS, week, tow, bestposBody(p)));
}

LogWriter& LogWriter::rawephem(int week, double tow, const _gnss_ephemeris& e)
{
    // Two times are written: the frame header gets that of the log, the body the week and the
    // rounded transmission time of the ephemeris.
    return append(frame(RAWEPHEM, week, tow,
        rawephemBody(e.PRN, e.week, static_cast<uint32_t>(std::llround(e.ttr)), lnavSubframes(e))));
}

LogWriter& LogWriter::gpsephem(int week, double tow, const _gnss_ephemeris& e)
{
    return append(frame(GPSEPHEM, week, tow, gpsephemBody(e)));
}

LogWriter& LogWriter::gsv(const std::vector<GsvSat>& sats)
{
    for (const auto& s : gsvSentences(sats))
        append(s);
    return *this;
}

LogWriter& LogWriter::observations(int week, double tow, const _gnss_obs& obs)
{
    static const int signalType[2] = { 0, 9 }; // L1 C/A, L2 P(Y)
    std::vector<RangeObs> records;
    // A negative count gives no records, and one above MAXOBS is held to the size of the array.
    const int n = std::min(std::max(obs.count, 0), MAXOBS);
    for (int i = 0; i < n; ++i) {
        const gnss_obs_t& o = obs.data[i];
        for (int f = 0; f < 2; ++f) {
            const gnss_signal_t& s = o.sig[f];
            // NaN marks a missing measurement and is the only value unequal to itself. Compiler
            // options that assume there are no NaNs would break this test.
            const bool code = s.P == s.P, phase = s.L == s.L;
            // One key for each satellite and frequency: PRN 5 uses 10 and 11.
            const int key = o.prn * 2 + f;
            if (!code && !phase) {
                // With both measurements missing the lock is lost; forgetting its start makes the
                // lock time begin anew when the signal returns.
                m_lockStart.erase(key);
                continue;
            }
            // emplace() stores tow only if the key is new and otherwise returns the earlier start.
            // A signal first seen at 1000 s and again at 1030 s reports lock times of 100 s and
            // 130 s.
            const double start = m_lockStart.emplace(key, tow).first->second;
            RangeObs r;
            r.lockTime = static_cast<float>(100.0 + (tow - start)); // s, growing while tracked
            r.prn = o.prn;
            // A signal with only one of the two measurements is still written: the missing one
            // becomes 0 and its lock bit stays clear, which tells it from a measured value.
            r.status = trackingStatus(0, signalType[f], phase, code);
            r.psr = code ? s.P : 0.0;
            r.adr = phase ? s.L : 0.0;
            // A missing signal strength is written as 45, so that no NaN reaches the log.
            r.cn0 = s.cn0 == s.cn0 ? static_cast<float>(s.cn0) : 45.0f;
            records.push_back(r);
        }
    }
    // An epoch without usable signals still gives a message, with a count of 0.
    return range(week, tow, records);
}

LogWriter& LogWriter::satellites(int week, double tow, const gnss_svnav_list& list)
{
    std::vector<SatXYZ> sats;
    const int n = std::min(std::max(list.count, 0), MAXSVNAV);
    for (int i = 0; i < n; ++i) {
        const gnss_svnav_t& s = list.data[i];
        // The values are matched to the members of SatXYZ by position, so a change of their order
        // there has to be followed here.
        sats.push_back({ s.prn, s.x, s.y, s.z, s.clk, s.iono, s.trop, 0 });
    }
    return satxyz2(week, tow, sats);
}

} // namespace kerlon::test::novatel
