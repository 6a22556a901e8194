// Writer of NovAtel OEM ASCII logs for the tests.
#include "support/novatel_ascii_writer.h"

#include <cmath>
#include <cstdio>

namespace kerlon::test::novatel {

namespace {

// A double that reads back as the same double.
std::string num(double v)
{
    char buf[40];
    // 17 significant digits identify a double: 0.1 is written as 0.10000000000000001. The longest
    // result, with sign, point and exponent, is 24 characters and fits the buffer.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::string num(long long v)
{
    return std::to_string(v);
}

// Fields joined by commas.
class Body {
public:
    Body& operator<<(const std::string& field)
    {
        // m_started covers a first field that is empty: "" followed by "x" has to give ",x",
        // though m_text is still empty when the second field comes.
        if (!m_text.empty() || m_started) m_text += ',';
        m_text += field;
        m_started = true;
        return *this;
    }
    Body& operator<<(double v) { return *this << num(v); }
    // An int fits num(double) and num(long long) equally well, so the call would be ambiguous
    // without the cast. For unsigned values the wider type also keeps those above 2147483647
    // positive.
    Body& operator<<(int v) { return *this << num(static_cast<long long>(v)); }
    Body& operator<<(unsigned v) { return *this << num(static_cast<long long>(v)); }
    Body& operator<<(const char* s) { return *this << std::string(s); }
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
    bool m_started = false;
};

// Always eight lower-case digits, padded with zeros: 0x1F gives "0000001f". The CRC and the
// tracking status both use it.
std::string hex8(uint32_t v)
{
    char buf[12];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

} // namespace

std::string asciiLine(const std::string& name, int week, double tow, const std::string& body, uint32_t crcXor,
    const std::string& port)
{
    char seconds[32];
    // Fixed notation with rounding to the millisecond: 345600.5 becomes "345600.500".
    std::snprintf(seconds, sizeof seconds, "%.3f", tow);
    const std::string text = name + "," + port + ",0,72.5,FINESTEERING," + std::to_string(week) + "," + seconds
        + ",02000000,b1f6,15761;" + body;
    // A crcXor of 0 leaves the right CRC; any other value gives a line whose checksum does not
    // match its text.
    const uint32_t crc = crc32(reinterpret_cast<const uint8_t*>(text.data()), text.size()) ^ crcXor;
    return "#" + text + "*" + hex8(crc) + "\r\n";
}

std::string rangeText(const std::vector<RangeObs>& obs)
{
    Body b;
    // The count comes first, then ten fields for each observation. An empty list gives the body
    // "0".
    b << static_cast<int>(obs.size());
    for (const auto& o : obs) {
        b << o.prn << 0; // PRN, GLONASS frequency
        b << o.psr << 0.05 << o.adr << 0.005; // pseudorange, accumulated Doppler range and their deviations
        b << static_cast<double>(o.doppler) << static_cast<double>(o.cn0) << static_cast<double>(o.lockTime);
        b << hex8(o.status);
    }
    return b.text();
}

std::string satxyz2Text(const std::vector<SatXYZ>& sats)
{
    static const char* const systems[] = { "GPS", "GLONASS", "SBAS", "GALILEO", "BEIDOU", "QZSS" };
    Body b;
    b << static_cast<int>(sats.size());
    for (const auto& s : sats) {
        // Systems 0 to 5 index the table; any larger number is written as NAVIC instead of reading
        // past its end.
        b << (s.system < 6 ? systems[s.system] : "NAVIC") << s.prn;
        b << s.x << s.y << s.z << s.clk << s.iono << s.trop << 0 << 0; // two reserved fields
    }
    return b.text();
}

std::string ionutcText(const IonUtc& v)
{
    Body b;
    for (double x : v.ion)
        b << x;
    // The order is that of ionutcBody in the binary encoder, down to the closing 0; a change to
    // one needs the same change in the other for both streams to agree.
    b << v.wnt << v.tot << v.A0 << v.A1 << v.wnlsf << v.dn << v.leap << v.leapFuture << 0;
    return b.text();
}

std::string bestposText(const BestPos& p)
{
    Body b;
    // Every status other than 0 gets the same word here, while the binary log keeps the number
    // itself.
    b << (p.status == 0 ? "SOL_COMPUTED" : "INSUFFICIENT_OBS") << "SINGLE";
    b << p.lat << p.lon << p.height << static_cast<double>(p.undulation) << "WGS84";
    b << 1.0 << 1.0 << 2.0 << "\"0\"" << 0.0 << 0.0; // deviations, base id, ages
    b << 10 << 10 << 10 << 10 << "00" << "00" << "00" << "00"; // satellite counts, signal masks
    return b.text();
}

std::string gpsephemText(const _gnss_ephemeris& e)
{
    const double gm = 3.986005e14; // WGS-84 earth gravitational constant, m^3/s^2
    // The square root is the mean motion in rad/s: A = 26560000 m gives about 1.4586e-4. An A of 0
    // gives 0 instead of a division by zero.
    const double n = e.A > 0 ? std::sqrt(gm / (e.A * e.A * e.A)) + e.deltan : 0.0; // corrected mean motion
    Body b;
    b << e.PRN << e.ttr << e.svh << e.IODE << e.IODE << e.week << e.week; // IODE 1, 2; week, Z-count week
    b << e.toe << e.A << e.deltan << e.M0 << e.e << e.omega;
    b << e.cuc << e.cus << e.crc << e.crs << e.cic << e.cis;
    b << e.i0 << e.idot << e.OMEGA0 << e.OMEGAdot;
    b << e.IODC << e.toc << e.tgd << e.af0 << e.af1 << e.af2;
    b << "FALSE" << n << e.ura; // anti-spoofing, corrected mean motion, URA
    return b.text();
}

AsciiWriter& AsciiWriter::append(const std::string& text)
{
    // The text goes in as it is, with no checksum or line end added, so a command response has to
    // bring its own CR LF.
    m_text += text;
    return *this;
}

AsciiWriter& AsciiWriter::log(const std::string& name, int week, double tow, const std::string& body)
{
    // The typed methods below build a body and come through here, so their lines have a matching
    // CRC and the default port. Returning the writer lets calls be chained.
    return append(asciiLine(name, week, tow, body));
}

AsciiWriter& AsciiWriter::range(int week, double tow, const std::vector<RangeObs>& obs)
{
    return log("RANGEA", week, tow, rangeText(obs));
}

AsciiWriter& AsciiWriter::satxyz2(int week, double tow, const std::vector<SatXYZ>& sats)
{
    return log("SATXYZ2A", week, tow, satxyz2Text(sats));
}

AsciiWriter& AsciiWriter::ionutc(int week, double tow, const IonUtc& v)
{
    return log("IONUTCA", week, tow, ionutcText(v));
}

AsciiWriter& AsciiWriter::bestpos(int week, double tow, const BestPos& p)
{
    return log("BESTPOSA", week, tow, bestposText(p));
}

AsciiWriter& AsciiWriter::gpsephem(int week, double tow, const _gnss_ephemeris& e)
{
    return log("GPSEPHEMA", week, tow, gpsephemText(e));
}

AsciiWriter& AsciiWriter::gsv(const std::vector<GsvSat>& sats)
{
    // These sentences already carry their own NMEA checksum and line end, so they bypass log().
    for (const auto& s : gsvSentences(sats))
        append(s);
    return *this;
}

} // namespace kerlon::test::novatel
