// Reader of an R-Mode receiver's INRO sentences.
#include "drivers/rmode/rmode.h"

#include "gnssdef.h"
#include "drivers/nmea/hexdigit.h"
#include "drivers/novatel/readerpace.h"
#include "drivers/novatel/readerthread.h"
#include "io/stream.h"
#include "quorra/assert.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>

namespace {

using readerpace::nowSeconds;
using readerpace::sleepMs;

constexpr int SHORT_LAYOUT_COMMAS = 20;
constexpr int LONG_LAYOUT_COMMAS = 21;
constexpr double PACKED_TIME_LIMIT = 1.0e7; // hhmmss.ss stays below, s

// The comma-field scanner of the INRO layouts. A field is empty only when its
// first character after leading blanks is its separator; an empty field (or
// one that does not convert) stores 0 into integer, character and bool
// targets, a quiet NaN into float targets and the missing value into double
// targets. A '*' ends only the last field; the scan goes on past it elsewhere.
class FieldScanner {
public:
    explicit FieldScanner(const char* text)
        : m_p(text)
    {
    }
    double real(char separator = ',')
    {
        if (!begin(separator)) return GNSS_NAN;
        char* end = nullptr;
        const double v = std::strtod(m_p, &end);
        const bool ok = end != m_p;
        m_p = end;
        finish(separator);
        return ok ? v : GNSS_NAN;
    }
    float single()
    {
        if (!begin(',')) return std::numeric_limits<float>::quiet_NaN();
        char* end = nullptr;
        const float v = std::strtof(m_p, &end);
        const bool ok = end != m_p;
        m_p = end;
        finish(',');
        return ok ? v : std::numeric_limits<float>::quiet_NaN();
    }
    long integer()
    {
        if (!begin(',')) return 0;
        char* end = nullptr;
        errno = 0;
        long v = std::strtol(m_p, &end, 10);
        if (end == m_p || errno == ERANGE) v = 0;
        m_p = end;
        finish(',');
        return v;
    }
    char character()
    {
        if (!begin(',')) return 0;
        const char c = *m_p;
        if (c) ++m_p;
        finish(',');
        return c;
    }
    // The first field: read from its first alphanumeric character or sign on.
    double leading()
    {
        if (!begin(',')) return GNSS_NAN;
        while (*m_p && *m_p != ',' && !std::isalnum(static_cast<unsigned char>(*m_p)) && *m_p != '-'
            && *m_p != '+')
            ++m_p;
        return real(',');
    }

private:
    // False, past the separator, for an empty field.
    bool begin(char separator)
    {
        while (*m_p == ' ')
            ++m_p;
        if (*m_p != separator) return true;
        ++m_p;
        return false;
    }
    void finish(char separator)
    {
        while (*m_p && *m_p != separator)
            ++m_p;
        if (*m_p == separator) ++m_p;
    }

    const char* m_p;
};

} // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

RMode::RMode()
{
    m_buffer = new char[BUFFER_SIZE];
    std::memset(m_buffer, 0, BUFFER_SIZE);
}

RMode::RMode(Stream* stream)
    : RMode()
{
    m_stream = stream;
}

RMode::~RMode()
{
    m_handler = nullptr;
    // A reader thread still running is ended here rather than ending the process.
    readerthread::stop(m_thread, m_running, m_starts, 0);
    delete[] m_buffer;
}

// ---------------------------------------------------------------------------
// Reader thread
// ---------------------------------------------------------------------------

bool RMode::start(bool detach)
{
    QASSERT(m_stream);
    return readerthread::start(m_thread, m_running, m_starts, "RMode", detach, [this] { loop(); }, [this] {
        m_rateStart = static_cast<int>(nowSeconds());
        m_parsedSinceStart = false;
    });
}

void RMode::stop()
{
    readerthread::stop(m_thread, m_running, m_starts, 500);
}

void RMode::run()
{
    QASSERT(m_stream);
    m_rateStart = static_cast<int>(nowSeconds());
    m_parsedSinceStart = false;
    m_running = true;
    loop();
}

void RMode::loop()
{
    int r = 0;
    bool ended = false; // the stream ended (a replayed file), as opposed to stop()
    while (m_running) {
        if (m_stream->eos()) {
            ended = true;
            break;
        }
        r = process();
        if (r == -2) {
            ended = true;
            m_running = false;
        }
    }
    m_running = false;
    // Stopping repeats the last message, when there is one.
    if (!ended && r >= 0 && m_handler && m_parsedSinceStart) m_handler(&m_msg, m_userData);
}

long RMode::datarate(bool reset)
{
    return readerpace::byteRate(m_bytes, m_rateStart, reset);
}

// ---------------------------------------------------------------------------
// Byte feeding
// ---------------------------------------------------------------------------

int RMode::process()
{
    QASSERT(m_stream);
    char c = 0;
    // A serial port waits for its own read time-out.
    if (m_stream->read(&c, 1, 500) == 1) {
        if (m_rawLog) m_rawLog->write(&c, 1);
        return process(c);
    }
    if (m_stream->eos()) return -2;
    sleepMs(100);
    return 0;
}

void RMode::empty()
{
    m_length = 0;
    m_buffer[0] = '\0';
}

int RMode::process(char c)
{
    m_bytes.fetch_add(1);
    if (c == '$') {
        // A '$' always starts a new sentence, dropping an unfinished one.
        m_buffer[0] = '$';
        m_buffer[1] = '\0';
        m_length = 1;
        return 1;
    }
    if (m_length == 0) return 0;
    m_buffer[m_length++] = c;
    if (c == '\n') {
        m_buffer[m_length] = '\0';
        if (m_length >= 4 && m_length <= MAX_LENGTH) return parse();
    }
    if (m_length > MAX_LENGTH) {
        std::cerr << "RMODE message length exceed max. length. Reset...." << std::endl;
        empty();
        return -1;
    }
    return 0;
}

int RMode::process(const char* data, unsigned short n)
{
    for (unsigned short i = 0; i < n; ++i)
        if (process(data[i]) == -1) empty();
    return 0;
}

// ---------------------------------------------------------------------------
// Checking and parsing
// ---------------------------------------------------------------------------

int RMode::parse()
{
    const char* star = std::strchr(m_buffer, '*');
    if (!star || star == m_buffer) {
        // A jamming or spoofing report suspends all GNSS output: only a checked
        // sentence may carry one.
        std::cerr << "RMode: sentence without checksum refused" << std::endl;
        empty();
        return -1;
    }
    int received = hex2nibble(star[1]) << 4;
    if (star[1]) received |= hex2nibble(star[2]);
    unsigned computed = 0;
    for (const char* p = m_buffer + 1; p < star; ++p)
        computed ^= static_cast<unsigned char>(*p);
    if (computed != static_cast<unsigned>(received)) {
        std::cerr << "RMode Checksum Error : expected: 0x" << std::hex << computed << ", received: 0x" << received
                  << std::dec << std::endl;
        empty();
        return -1;
    }
    if (m_length < 5 || std::strncmp(m_buffer + 1, "INRO", 4) != 0) {
        std::cerr << "Not support message type" << std::endl;
        empty();
        return -1;
    }
    return parseINRO();
}

int RMode::parseINRO()
{
    const char* id = std::strchr(m_buffer, ',');
    if (!id || std::strncmp(id + 1, "RFD", 3) != 0) {
        std::cerr << " RMode::parseINRO :: unknown sentence ID " << std::endl;
        empty();
        return -1;
    }
    const char* fields = std::strchr(id + 1, ',');
    int commas = 0;
    for (const char* p = m_buffer; *p; ++p)
        commas += *p == ',';
    if (!fields || (commas != SHORT_LAYOUT_COMMAS && commas != LONG_LAYOUT_COMMAS)) return -1;
    const bool longLayout = commas == LONG_LAYOUT_COMMAS;

    _inro_msg& m = m_msg;
    FieldScanner in(fields + 1);
    m.time = in.leading();
    m.latitude = in.real();
    const char ns = in.character();
    m.longitude = in.real();
    const char ew = in.character();
    m.value1 = in.single();
    m.value2 = longLayout ? in.single() : 0.0f;
    m.number1 = static_cast<uint8_t>(in.integer());
    m.number2 = static_cast<uint8_t>(in.integer());
    m.number3 = static_cast<uint8_t>(in.integer());
    m.tstatus = in.integer() != 0;
    m.gstatus = in.integer() != 0;
    const double utc = in.real();
    const uint32_t status = static_cast<uint32_t>(in.integer());
    m.jamming = in.integer() != 0;
    m.spoofing = in.integer() != 0;
    m.latitude2 = in.real();
    m.longitude2 = in.real();
    m.latitude3 = in.real();
    m.longitude3 = in.real('*');

    if (ns == 'S' || ns == 's') {
        m.latitude = -m.latitude;
        m.latitude2 = -m.latitude2;
        m.latitude3 = -m.latitude3;
    }
    if (ew == 'W' || ew == 'w') {
        m.longitude = -m.longitude;
        m.longitude2 = -m.longitude2;
        m.longitude3 = -m.longitude3;
    }
    toTime(utc, m.utc.hour, m.utc.minute, m.utc.second);
    m.flags[0] = (status / 1000) % 2;
    m.flags[1] = (status / 100) % 2;
    m.flags[2] = (status / 10) % 2;
    m.flags[3] = status % 2;

    m_parsedSinceStart = true;
    if (m_handler && m_handler(&m_msg, m_userData)) empty();
    return 2;
}

// ---------------------------------------------------------------------------
// UTC time
// ---------------------------------------------------------------------------

void RMode::toTime(double hms, int& hour, int& minute, double& second)
{
    if (!(hms >= 0.0 && hms < PACKED_TIME_LIMIT)) {
        // An empty or impossible field: no time of day.
        hour = minute = 0;
        second = hms;
        return;
    }
    const int hhmm = static_cast<int>(std::trunc(hms / 100.0));
    hour = hhmm / 100;
    minute = hhmm - 100 * hour;
    second = hms - 100.0 * hhmm;
}

std::string RMode::toString(const utc_t& utc)
{
    std::ostringstream os;
    os << std::setw(2) << std::setfill('0') << utc.hour << ':' << utc.minute << ':' << std::fixed
       << std::setprecision(2) << utc.second;
    return os.str();
}
