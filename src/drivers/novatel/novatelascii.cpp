// NovAtel OEM receiver driver for ASCII logs.
#include "drivers/novatel/novatelascii.h"

#include "drivers/nmea/hexdigit.h"
#include "drivers/novatel/receiverrecord.h"

#include "gnss/frames.h"
#include "gnss/gpstime.h"
#include "drivers/novatel/readerpace.h"
#include "io/stream.h"
#include "quorra/assert.h"
#include "quorra/utils.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>

namespace {

using readerpace::sleepMs;

constexpr int GPS_SYSTEM_MASK = 1;
constexpr size_t HEADER_FIELDS = 7; // name .. seconds of week (fields 0-6)
constexpr size_t GPSEPHEM_FIELDS = 32;
constexpr size_t IONUTC_FIELDS = 12;
constexpr size_t BESTPOS_FIELDS = 6;
constexpr int CRC_DIGITS = 8;
// Of a line that is no log, sentence or response, only the length and the first
// bytes in hexadecimal are printed: it may be binary data.
constexpr size_t SHOWN_BYTES = 16;
// Characters of a received field or log name quoted in a report.
constexpr size_t SHOWN_CHARACTERS = 32;

// A received text quoted in a report: its first characters, each byte a
// terminal would act on written as \xNN.
std::string quoted(const std::string& text)
{
    if (text.size() <= SHOWN_CHARACTERS) return text::printable(text);
    return text::printable(text.data(), SHOWN_CHARACTERS) + "...";
}

bool isHex(const std::string& text, size_t digits)
{
    if (text.size() != digits) return false;
    for (char c : text)
        if (hexDigit(c) < 0) return false;
    return true;
}

// The fields of one log body or sentence, converted with a report naming the
// log and the method at the first field that does not convert.
class Fields {
public:
    Fields(const std::vector<std::string>& f, const char* method, const std::string& log)
        : m_f(f)
        , m_method(method)
        , m_log(log)
    {
    }
    size_t size() const { return m_f.size(); }
    bool ok() const { return m_ok; }
    const std::string& text(size_t i) const { return m_f[i]; }

    // False, with the report, when fewer than n fields are present.
    bool need(size_t n, const char* what)
    {
        if (m_f.size() >= n) return true;
        std::cout << "NovatelAscii::" << m_method << ":: " << m_log << ": " << m_f.size() << " fields, " << n
                  << " needed for " << what << std::endl;
        m_ok = false;
        return false;
    }
    double real(size_t i)
    {
        const std::string& s = m_f[i];
        char* end = nullptr;
        errno = 0;
        const double v = s.empty() ? 0.0 : std::strtod(s.c_str(), &end);
        if (s.empty() || *end != '\0' || (errno == ERANGE && std::fabs(v) > 1.0)) return fail(i);
        return v;
    }
    // An integer; a fraction is dropped ("397560.5" gives 397560).
    long long integer(size_t i)
    {
        const double v = real(i);
        if (!m_ok || !(std::fabs(v) < 9.0e15)) {
            fail(i);
            return 0;
        }
        return static_cast<long long>(v);
    }
    // Eight hexadecimal digits.
    unsigned int hex(size_t i)
    {
        if (!isHex(m_f[i], CRC_DIGITS)) return static_cast<unsigned int>(fail(i));
        return static_cast<unsigned int>(hex2uint32(const_cast<char*>(m_f[i].c_str())));
    }

private:
    double fail(size_t i)
    {
        if (m_ok)
            std::cout << "NovatelAscii::" << m_method << ":: " << m_log << ": field " << i << " does not convert: \""
                      << quoted(m_f[i]) << "\"" << std::endl;
        m_ok = false;
        return 0.0;
    }

    const std::vector<std::string>& m_f;
    const char* m_method;
    const std::string& m_log;
    bool m_ok = true;
};

// The body fields with the CRC cut off the last one.
std::vector<std::string> bodyFields(const std::string& body)
{
    std::vector<std::string> f = NovatelAscii::split(body, ',');
    if (!f.empty()) {
        const size_t star = f.back().find('*');
        if (star != std::string::npos) f.back().erase(star);
    }
    return f;
}

// Name of the log whose body is being decoded (for the reports).
thread_local std::string t_logName;

bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Free functions
// ---------------------------------------------------------------------------

char* erase(char* text, unsigned long long& length)
{
    unsigned long long i = 0;
    while (i < length && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    if (i < length && text[i] == '[') {
        while (i < length && text[i] != ']')
            ++i;
        if (i < length) ++i; // the ']'
        while (i < length && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
    }
    length -= i;
    return text + i;
}

int hex2byte(char* text)
{
    return hex2nibble(text[0]) << 4 | hex2nibble(text[1]);
}

int hex2uint32(char* text)
{
    uint32_t v = 0;
    for (int i = 0; i < CRC_DIGITS; ++i)
        v = v << 4 | static_cast<uint32_t>(hex2nibble(text[i]));
    return static_cast<int>(v);
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

NovatelAscii::NovatelAscii(Stream* device, const std::string& port)
    : GNSSReceiver(device)
    , m_port(port)
{
    m_buffer = new char[BUFFER_SIZE];
    std::memset(m_buffer, 0, BUFFER_SIZE);

    clearReceiverRecord(m_data);
}

NovatelAscii::~NovatelAscii()
{
    // A reader thread still running is ended here rather than ending the process.
    stopReader(0);
    delete m_nmea;
    m_handler = nullptr;
    delete[] m_buffer;
}

// ---------------------------------------------------------------------------
// Reader thread
// ---------------------------------------------------------------------------

void NovatelAscii::run()
{
    runReader([this] { loop(); });
}

void NovatelAscii::loop()
{
    // The step itself reports the end of the stream (after decoding the last
    // line), so the end-of-stream call is made whenever the stream ends.
    while (m_running) {
        const int r = process();
        if (r == GNSS_MSG_EOS) {
            m_running = false;
            call(GNSS_MSG_EOS, nullptr);
        } else if (r == GNSS_MSG_ERROR) {
            call(GNSS_MSG_ERROR, nullptr);
            sleepMs(10);
        }
    }
}

bool NovatelAscii::start(bool detach)
{
    return startReader("NovatelAscii", detach, [this] { loop(); });
}

void NovatelAscii::stop()
{
    stopReader(500);
    unconfigure();
}

long NovatelAscii::datarate(bool reset)
{
    return byteRate(reset);
}

// ---------------------------------------------------------------------------
// Line step
// ---------------------------------------------------------------------------

int NovatelAscii::process()
{
    QASSERT(m_device);
    const int64_t got = m_device->readline(m_buffer, MAX_LINE, '\n');
    const unsigned long long n = got > 0 ? static_cast<unsigned long long>(got) : 0;
    const bool live = m_device->live();
    // A line read just before the end is still decoded; the next step ends.
    if (n == 0 && m_device->eos()) return GNSS_MSG_EOS;
    if (n == 0 && live) {
        // Nothing arrived within the read time-out (or the device is closed).
        sleepMs(10);
        return GNSS_MSG_NONE;
    }
    if (n == 0 && !m_device->good()) {
        // A file stream fails on a line longer than the buffer and then yields
        // nothing more: end here rather than read empty lines for ever.
        std::cout << "NovatelAscii::process:: the stream failed (a line longer than " << MAX_LINE - 2
                  << " characters?); end of stream" << std::endl;
        return GNSS_MSG_EOS;
    }
    if (n < 4) return GNSS_MSG_ERROR;
    m_bytes.fetch_add(n);
    return decode(n, live, false);
}

int NovatelAscii::process(char* data, unsigned long long length)
{
    if (length < 4) return GNSS_MSG_ERROR;
    m_bytes.fetch_add(length);
    const unsigned long long n = length < static_cast<unsigned long long>(MAX_LINE) ? length : MAX_LINE;
    std::memcpy(m_buffer, data, n);
    return decode(n, true, true);
}

unsigned long long NovatelAscii::wholeLine(unsigned long long length)
{
    // A file stream returns the text without its line end (and a binary-mode
    // file keeps the CR); the text stops at the first zero.
    unsigned long long n = strnlen(m_buffer, length);
    while (n > 0 && (m_buffer[n - 1] == '\r' || m_buffer[n - 1] == '\n'))
        --n;
    m_buffer[n++] = '\r';
    m_buffer[n++] = '\n';
    m_buffer[n++] = '\0';
    return n;
}

unsigned long long NovatelAscii::checkCRLF(unsigned long long n)
{
    if (n == 0) return 0;
    unsigned long long end = n; // one past the last byte that counts
    if (m_buffer[end - 1] == '\0') --end;
    if (end == 0) return 0;
    const char last = m_buffer[end - 1];
    if (last == '\n') {
        if (end >= 2 && m_buffer[end - 2] == '\r') {
            m_buffer[end] = '\0';
            return end + 1;
        }
        m_buffer[end - 1] = '\r';
        m_buffer[end] = '\n';
        m_buffer[end + 1] = '\0';
        return end + 2;
    }
    if (last == '\r') {
        m_buffer[end] = '\n';
        m_buffer[end + 1] = '\0';
        return end + 2;
    }
    return 0;
}

void NovatelAscii::record(const char* line, unsigned long long length)
{
    if (!m_rawLog) return;
    m_rawLog->write(line, length);
    m_rawLog->flush();
}

int NovatelAscii::decode(unsigned long long n, bool raw, bool sayOk)
{
    unsigned long long length = raw ? checkCRLF(n) : wholeLine(n);
    if (length == 0) return GNSS_MSG_ERROR;
    length -= 1; // the terminating zero
    char* line = erase(m_buffer, length);

    int result = GNSS_MSG_NONE;
    if (length > 0 && line[0] == '#') {
        record(line, length);
        result = parse(line);
        if (result < 0) return result;
    } else if (length > 0 && line[0] == '$') {
        record(line, length);
        if (m_nmea) {
            const int r = m_nmea->process(line, static_cast<unsigned short>(length < 65535 ? length : 65535));
            if (r == -1) return GNSS_MSG_ERROR;
            result = (r == 2 && m_nmea->m_lastKind == MicaNMEA::MSG_GSV) ? GNSS_MSG_NMEA : GNSS_MSG_NONE;
        } else {
            result = parseNmea(line);
            if (result < 0) return result;
        }
    } else if (length > 0 && line[0] == '<') {
        result = GNSS_MSG_NONE; // a command response
    } else {
        line = erase(line, length);
        while (length > 0 && std::isspace(static_cast<unsigned char>(line[length - 1])))
            --length;
        if (length > 1) {
            std::cout << "ill-formated message : " << length << " bytes: " << text::hexBytes(line, length, SHOWN_BYTES)
                      << std::endl;
            return GNSS_MSG_ERROR;
        }
    }
    return finishStep(result, sayOk);
}

int NovatelAscii::finishStep(int result, bool sayOk)
{
    if ((m_receivedLogs & m_requiredLogs) == m_requiredLogs && m_data.tow == m_data.svnav.tow && m_handler) {
        m_handler(GNSS_MSG_EPOCH, &m_data, m_userData);
        m_receivedLogs = 0;
        if (sayOk) std::cout << "ok" << std::endl;
    }
    return result;
}

std::vector<std::string> NovatelAscii::split(const std::string& text, char separator)
{
    std::vector<std::string> out;
    std::istringstream is(text);
    std::string piece;
    while (std::getline(is, piece, separator))
        out.push_back(piece);
    return out;
}

// ---------------------------------------------------------------------------
// Log lines
// ---------------------------------------------------------------------------

int NovatelAscii::parse(char* line)
{
    // The CRC covers exactly the characters between '#' and '*'.
    const char* star = std::strchr(line, '*');
    int digits = 0;
    if (star)
        while (digits < CRC_DIGITS && std::isxdigit(static_cast<unsigned char>(star[1 + digits])))
            ++digits;
    if (!star || digits < CRC_DIGITS) {
        std::cout << "NovatelAscii::parse:: no CRC after the log text" << std::endl;
        return GNSS_MSG_ERROR;
    }
    const uint32_t computed
        = novatelCrc32(reinterpret_cast<const unsigned char*>(line + 1), static_cast<unsigned int>(star - line - 1));
    const uint32_t received = static_cast<uint32_t>(hex2uint32(const_cast<char*>(star + 1)));
    if (computed != received) {
        std::cout << "NovatelAscii::parse:: checksum error, expected = 0x" << std::hex << received
                  << ", computed =  0x" << computed << std::dec << std::endl;
        return GNSS_MSG_ERROR;
    }

    const std::string text(static_cast<const char*>(line + 1), star);
    const size_t semicolon = text.find(';');
    const std::vector<std::string> header = split(text.substr(0, semicolon), ',');
    t_logName = header.empty() ? std::string() : quoted(header[0]); // for the reports
    if (semicolon == std::string::npos || header.size() < HEADER_FIELDS) {
        std::cout << "NovatelAscii::parse:: " << t_logName << ": incomplete header" << std::endl;
        return GNSS_MSG_ERROR;
    }
    Fields h(header, "parse", t_logName);
    const int week = static_cast<int>(h.integer(5));
    const double tow = h.real(6);
    if (!h.ok()) return GNSS_MSG_ERROR;
    m_week = week;
    m_tow = tow;
    const std::string& name = header[0];
    // The body keeps its "*" and CRC: the decoders cut them off the last field,
    // so that an empty last field still counts.
    std::string body = std::string(static_cast<const char*>(line + 1 + semicolon + 1), star + 1 + CRC_DIGITS);
    // Observations still waiting for the satellite positions of their time
    // are handed over once a log of the next epoch decoded, as the record
    // was before it.
    const bool range = startsWith(name, "RANGE");
    const bool held = (range || startsWith(name, "SATXYZ2") || startsWith(name, "BESTPOS"))
        && m_pairing.hold(m_data, week, tow);
    const int r = decode(name, week, tow, body);
    if (held && m_pairing.handOver(r >= 0, tow, "NovatelAscii", [this](_gps_data& e) { call(GNSS_MSG_SVPOS, &e); })
        && !range)
        m_receivedLogs &= ~NOVATEL_LOG_RANGE; // the observations in the record went
    return r;
}

int NovatelAscii::decode(const std::string& name, int week, double tow, std::string& body)
{
    if (startsWith(name, "RANGE")) {
        // A line that fails leaves the epoch as it was.
        const int week0 = m_data.week, obsWeek0 = m_data.obs.week, logs0 = m_receivedLogs;
        const double tow0 = m_data.tow, obsTow0 = m_data.obs.tow;
        m_data.week = week;
        m_data.obs.week = week;
        m_data.tow = tow;
        m_data.obs.tow = tow;
        if (tow - m_data.svnav.tow > 0.5) m_receivedLogs &= ~NOVATEL_LOG_SATXYZ2;
        const int r = parseRange(body);
        if (r < 0) {
            m_data.week = week0;
            m_data.obs.week = obsWeek0;
            m_data.tow = tow0;
            m_data.obs.tow = obsTow0;
            m_receivedLogs = logs0;
        } else if (r == GNSS_MSG_OBS) {
            m_pairing.observations(week, tow);
        }
        return r;
    }
    if (startsWith(name, "SATXYZ2")) {
        const gnss_svnav_list list0 = m_data.svnav;
        const int logs0 = m_receivedLogs;
        if (week != m_data.svnav.week || tow != m_data.svnav.tow) restartSatelliteList(m_data.svnav, week, tow);
        if (tow - m_data.obs.tow > 0.5) m_receivedLogs &= ~NOVATEL_LOG_RANGE;
        const int r = parseSatxyz2(body);
        if (r < 0) {
            m_data.svnav = list0;
            m_receivedLogs = logs0;
        } else if (r == GNSS_MSG_SVPOS) {
            m_pairing.positions(week, tow);
        }
        return r;
    }
    if (startsWith(name, "IONUTC")) return parseIonutc(body);
    if (startsWith(name, "GPSEPHEM")) return parseGpsephem(body);
    if (startsWith(name, "BESTPOS")) return parseBestpos(body);
    return GNSS_MSG_NONE;
}

int NovatelAscii::parseRange(std::string& body)
{
    const std::vector<std::string> f = bodyFields(body);
    Fields in(f, "parseRange", t_logName);
    if (!in.need(1, "the observation count")) return GNSS_MSG_ERROR;
    const long long n = in.integer(0);
    if (!in.ok()) return GNSS_MSG_ERROR;
    if (n < 0 || !in.need(1 + static_cast<size_t>(n) * MSG_RANGE_OBS_ITEMS, "its observations"))
        return GNSS_MSG_ERROR;

    // Convert every group before touching the epoch, so that a bad line leaves it as it was.
    struct Group {
        int prn, f;
        double psr, adr, cn0;
        tracking_status ts;
    };
    std::vector<Group> groups;
    for (long long i = 0; i < n; ++i) {
        const size_t k = 1 + static_cast<size_t>(i) * MSG_RANGE_OBS_ITEMS;
        Group g {};
        g.prn = static_cast<int>(in.integer(k));
        g.psr = in.real(k + 2);
        g.adr = in.real(k + 4);
        g.cn0 = in.real(k + 7);
        const unsigned int word = in.hex(k + 9);
        if (!in.ok()) return GNSS_MSG_ERROR;
        g.ts = parseTrackingStatus(word);
        if (g.ts.frequencyIndex < 0) continue;
        g.f = checkPriorityAndGetFrequencyPosition(&g.ts);
        if (g.f < 0 || g.ts.systemMask != GPS_SYSTEM_MASK) continue;
        // PRN 0 is no satellite; above 32 the satellite index would be 0,
        // overwriting PRN 1's entry.
        if (g.prn <= 0 || g.prn > MAXSAT) continue;
        groups.push_back(g);
    }
    m_data.obs.clear();
    for (const Group& g : groups) {
        gnss_obs_t& o = m_data.obs.entry(g.prn - 1, g.prn);
        gnss_signal_t& s = o.sig[g.f];
        s.L = g.ts.phaseLock ? g.adr : GNSS_NAN;
        s.P = g.ts.codeLock ? g.psr : GNSS_NAN;
        s.cn0 = g.cn0;
    }
    call(GNSS_MSG_OBS, &m_data);
    m_receivedLogs |= NOVATEL_LOG_RANGE;
    return GNSS_MSG_OBS;
}

int NovatelAscii::parseSatxyz2(std::string& body)
{
    const std::vector<std::string> f = bodyFields(body);
    Fields in(f, "parseSatxyz2", t_logName);
    if (!in.need(1, "the satellite count")) return GNSS_MSG_ERROR;
    const long long n = in.integer(0);
    if (!in.ok()) return GNSS_MSG_ERROR;
    if (n < 0 || !in.need(1 + static_cast<size_t>(n) * MSG_SATXYZ2_ITEMS, "its satellites")) return GNSS_MSG_ERROR;

    struct Sat {
        int prn;
        double v[6]; // x, y, z, clock, ionosphere, troposphere; metres
    };
    std::vector<Sat> sats;
    for (long long i = 0; i < n; ++i) {
        const size_t k = 1 + static_cast<size_t>(i) * MSG_SATXYZ2_ITEMS;
        if (in.text(k) != "GPS") continue;
        Sat s {};
        s.prn = static_cast<int>(in.integer(k + 1));
        for (int j = 0; j < 6; ++j)
            s.v[j] = in.real(k + 2 + static_cast<size_t>(j));
        if (!in.ok()) return GNSS_MSG_ERROR;
        if (s.prn <= 0 || s.prn > MAXSAT) continue;
        sats.push_back(s);
    }
    gnss_svnav_list& list = m_data.svnav;
    for (const Sat& s : sats) {
        gnss_svnav_t* e = nullptr;
        for (int k = 0; k < list.count; ++k)
            if (list.data[k].sat == s.prn - 1) e = &list.data[k];
        if (!e) {
            e = &list.next(); // at most 32 distinct satellite indices: never full
            e->prn = s.prn;
            e->sat = s.prn - 1;
        }
        e->x = s.v[0];
        e->y = s.v[1];
        e->z = s.v[2];
        e->clk = s.v[3];
        e->iono = s.v[4];
        e->trop = s.v[5];
    }
    call(GNSS_MSG_SVPOS, &m_data);
    m_receivedLogs |= NOVATEL_LOG_SATXYZ2;
    return GNSS_MSG_SVPOS;
}

int NovatelAscii::parseGpsephem(std::string& body)
{
    const std::vector<std::string> f = bodyFields(body);
    Fields in(f, "parseGpsephem", t_logName);
    if (!in.need(GPSEPHEM_FIELDS, "an ephemeris")) return GNSS_MSG_ERROR;
    _gnss_ephemeris e;
    std::memset(&e, 0, sizeof(e));
    const long long prn = in.integer(0);
    e.ttr = static_cast<double>(in.integer(1)); // whole seconds of the subframe-0 time
    e.svh = static_cast<int>(in.integer(2));
    e.IODE = static_cast<int>(in.integer(3));
    e.week = static_cast<int>(in.integer(5));
    e.toe = in.real(7);
    e.A = in.real(8);
    e.deltan = in.real(9);
    e.M0 = in.real(10);
    e.e = in.real(11);
    e.omega = in.real(12);
    e.cuc = in.real(13);
    e.cus = in.real(14);
    e.crc = in.real(15);
    e.crs = in.real(16);
    e.cic = in.real(17);
    e.cis = in.real(18);
    e.i0 = in.real(19);
    e.idot = in.real(20);
    e.OMEGA0 = in.real(21);
    e.OMEGAdot = in.real(22);
    e.IODC = static_cast<int>(in.integer(23));
    e.toc = in.real(24);
    e.tgd = in.real(25);
    e.af0 = in.real(26);
    e.af1 = in.real(27);
    e.af2 = in.real(28);
    e.ura = in.real(31);
    if (!in.ok() || prn <= 0) return GNSS_MSG_ERROR;
    if (prn > MAXSAT) return GNSS_MSG_NONE; // not a GPS PRN this program handles
    e.PRN = static_cast<int>(prn);
    e.sat = e.PRN - 1;
    e.sva = ura2index(e.ura);
    // The absolute times, as the binary driver gives them, for the ephemeris consumers.
    e.gtoe = gpstime2time(e.week, e.toe);
    e.gtoc = gpstime2time(e.week, e.toc);
    e.gttr = gpstime2time(e.week, e.ttr);
    m_data.putEphemeris(e);
    _gnss_ephemeris copy = e;
    call(GNSS_MSG_EPH, &copy);
    m_receivedLogs |= NOVATEL_LOG_EPHEMERIS;
    return GNSS_MSG_EPH;
}

int NovatelAscii::parseIonutc(std::string& body)
{
    const std::vector<std::string> f = bodyFields(body);
    Fields in(f, "parseIonutc", t_logName);
    if (!in.need(IONUTC_FIELDS, "the ionosphere and UTC parameters")) return GNSS_MSG_ERROR;
    double v[IONUTC_FIELDS];
    for (size_t i = 0; i < IONUTC_FIELDS; ++i)
        v[i] = in.real(i);
    if (!in.ok()) return GNSS_MSG_ERROR;
    for (int i = 0; i < 8; ++i)
        m_data.ion[i] = v[i];
    m_data.utc[0] = v[10]; // A0, s
    m_data.utc[1] = v[11]; // A1, s/s
    m_data.utc[2] = v[9]; // tot, s
    m_data.utc[3] = v[8]; // WNt, weeks
    call(GNSS_MSG_IONO, m_data.ion);
    m_receivedLogs |= NOVATEL_LOG_IONUTC;
    return GNSS_MSG_IONO;
}

int NovatelAscii::parseBestpos(std::string& body)
{
    const std::vector<std::string> f = bodyFields(body);
    Fields in(f, "parseBestpos", t_logName);
    if (!in.need(BESTPOS_FIELDS, "a position")) return GNSS_MSG_ERROR;
    m_data.posValid = false;
    if (in.text(0) == "SOL_COMPUTED") {
        const double lla[3] = { in.real(2), in.real(3), in.real(4) + in.real(5) };
        if (!in.ok()) return GNSS_MSG_ERROR;
        lla2xyz(lla, m_data.pos);
        m_data.posValid = true;
        call(GNSS_MSG_POS, &m_data);
    }
    return GNSS_MSG_POS;
}

// ---------------------------------------------------------------------------
// NMEA lines
// ---------------------------------------------------------------------------

int NovatelAscii::parseNmea(char* line)
{
    const char* star = std::strchr(line, '*');
    if (!star || !std::isxdigit(static_cast<unsigned char>(star[1]))
        || !std::isxdigit(static_cast<unsigned char>(star[2]))) {
        std::cout << "NovatelAscii::parseNmea:: no checksum after the sentence" << std::endl;
        return GNSS_MSG_ERROR;
    }
    unsigned int computed = 0;
    for (const char* p = line + 1; p < star; ++p)
        computed ^= static_cast<unsigned char>(*p);
    const unsigned int received = static_cast<unsigned int>(hex2byte(const_cast<char*>(star + 1)));
    if (computed != received) {
        std::cout << "NovatelAscii::parseNmea:: checksum error, expected = 0x" << std::hex << received
                  << ", computed =  0x" << computed << std::dec << std::endl;
        return GNSS_MSG_ERROR;
    }
    if (star - line < 6 || std::strncmp(line + 1, "GPGSV", 5) != 0) return GNSS_MSG_NONE;
    return parseGpgsv(line);
}

int NovatelAscii::parseGpgsv(char* line)
{
    // The set under assembly, shared by every instance.
    static bool firstReceived = false;
    static int nextMessageNo = 1;
    static int count = 0;

    // The sentence up to its line end; the checksum is cut off the last field,
    // so that an empty last field still counts.
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n'))
        --n;
    std::vector<std::string> f = bodyFields(std::string(line, n));
    for (auto& s : f)
        if (s.empty()) s = "0";
    t_logName = "GPGSV";
    Fields in(f, "parseGpgsv", t_logName);
    if (!in.need(4, "a sentence")) return GNSS_MSG_ERROR;
    const long long total = in.integer(1);
    const long long number = in.integer(2);
    in.integer(3); // satellites in view
    const size_t groups = f.size() > 7 ? 1 + (f.size() - 8) / 4 : 0;
    for (size_t g = 0; g < groups; ++g)
        for (size_t j = 0; j < 4; ++j)
            in.integer(4 + 4 * g + j);
    if (!in.ok()) return GNSS_MSG_ERROR;

    // A sentence numbered 1 always opens a set, so that a set whose last
    // sentence was lost does not block the sets after it.
    if (number == 1 && total >= 1) {
        firstReceived = true;
        nextMessageNo = 1;
        count = 0;
    }
    if (!firstReceived || number != nextMessageNo || number > total) return GNSS_MSG_ERROR;

    if (m_tow > m_data.svnav.tow) {
        restartSatelliteList(m_data.svnav, m_week, m_tow);
        m_receivedLogs &= ~NOVATEL_LOG_SATXYZ2;
    }
    for (size_t g = 0; g < groups; ++g) {
        const size_t k = 4 + 4 * g;
        const int prn = static_cast<int>(in.integer(k));
        if (storeGsvSatellite(m_data.svnav, prn, static_cast<double>(in.integer(k + 2)),
                static_cast<double>(in.integer(k + 1))))
            ++count;
    }
    if (number == total) {
        m_receivedLogs |= NOVATEL_LOG_GPGSV;
        firstReceived = false;
        nextMessageNo = 0;
        count = 0;
        return GNSS_MSG_NMEA;
    }
    nextMessageNo = static_cast<int>(number) + 1;
    return GNSS_MSG_NONE;
}

void NovatelAscii::createNMEAParser()
{
    if (!m_nmea) m_nmea = new MicaNMEA();
    m_nmea->m_userData = this;
    m_nmea->m_handler = [](MicaNMEA::system_t system, MicaNMEA::msg_t kind, void* record, void* user) {
        auto* self = static_cast<NovatelAscii*>(user);
        if (system != MicaNMEA::SYS_GP) return false;
        const GsvUpdate u = mergeGsvCallback(self->m_data.svnav, kind, record, self->m_week, self->m_tow);
        if (u.restarted) self->m_receivedLogs &= ~NOVATEL_LOG_SATXYZ2;
        if (u.merged) self->m_receivedLogs |= NOVATEL_LOG_GPGSV;
        return true;
    };
}

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

bool NovatelAscii::sendCommand(const std::string& text)
{
    echoCommand(text);
    const bool whole = m_device->write(text.data(), text.size()) == static_cast<int64_t>(text.size());
    sleepMs(50);
    return whole;
}

bool NovatelAscii::configure()
{
    if (!m_device) return false;
    if (!m_device->live()) return true;
    bool whole = true; // the device took every command whole
    auto send = [&](const std::string& text) { whole = sendCommand(text) && whole; };
    if (!m_port.empty()) send("interfacemode " + m_port + " novatel novatel off\r\n");
    // Every log is first switched off; a device that did not take that gets
    // the configuration's own line below, not one of its own.
    whole = unlog() && whole;
    send("log rangea ontime 1\r\n");
    if (m_requiredLogs & NOVATEL_LOG_SATXYZ2) {
        send("log satxyz2a ontime 1\r\n");
        send("log gpgsv ontime 1\r\n");
    }
    if (m_requiredLogs & NOVATEL_LOG_IONUTC) send("log ionutca onchanged\r\n");
    send("log gpsephema onchanged\r\n");
    if (!whole) {
        std::cerr << "NovatelAscii::configure: the configuration could not be written" << std::endl;
        return false;
    }
    std::cout << "NovatelAscii:: configuration done\n" << std::flush;
    return true;
}

namespace {

// "log <name>b ..." -> "log <name>a ...": the binary form of a log would arrive
// inside the ASCII stream, where no line decodes it.
std::string asciiRequest(const std::string& command)
{
    size_t i = 0;
    auto skipSpace = [&] {
        while (i < command.size() && (command[i] == ' ' || command[i] == '\t'))
            ++i;
    };
    skipSpace();
    if (command.size() < i + 4 || (command[i] != 'l' && command[i] != 'L') || (command[i + 1] != 'o' && command[i + 1] != 'O')
        || (command[i + 2] != 'g' && command[i + 2] != 'G')
        || (command[i + 3] != ' ' && command[i + 3] != '\t'))
        return command;
    i += 3;
    skipSpace();
    size_t end = i;
    while (end < command.size() && !std::isspace(static_cast<unsigned char>(command[end])))
        ++end;
    if (end - i < 2) return command;
    std::string out = command;
    if (out[end - 1] == 'b')
        out[end - 1] = 'a';
    else if (out[end - 1] == 'B')
        out[end - 1] = 'A';
    return out;
}

} // namespace

bool NovatelAscii::configure(const std::string& command)
{
    if (!m_device) return false;
    if (!m_device->live()) return true;
    const bool port = m_port.empty() || sendCommand("interfacemode " + m_port + " novatel novatel off\n");
    return sendCommand(asciiRequest(command)) && port;
}

bool NovatelAscii::unconfigure()
{
    if (!m_device || !m_device->live()) return true;
    if (!unlog()) {
        std::cerr << "NovatelAscii::unconfigure: the un-configuration could not be written" << std::endl;
        return false;
    }
    return true;
}

bool NovatelAscii::unlog()
{
    bool whole = true; // the device took every command whole
    auto send = [&](const std::string& text) { whole = sendCommand(text) && whole; };
    if (!m_port.empty()) {
        send("unlogall " + m_port + "\n");
        send("interfacemode " + m_port + " novatel novatel on\n");
    } else {
        send("unlog rangea\n");
        send("unlog gpsephema\n");
        if (m_requiredLogs & NOVATEL_LOG_SATXYZ2) {
            send("unlog satxyz2a\n");
            send("unlog gpgsv\n");
        }
        if (m_requiredLogs & NOVATEL_LOG_IONUTC) send("unlog ionutca\n");
    }
    if (whole) std::cout << "NovatelAscii:: unconfiguration done\n" << std::flush;
    return whole;
}
