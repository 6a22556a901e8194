/*
 * Turns a byte stream into decoded NMEA records. Bytes collect in m_buffer until a line feed;
 * parse() then compares the checksum and picks a parser by the three letters after the talker, and
 * that parser scans the comma fields, stores what it keeps in members and hands its record to
 * m_handler. Bytes come from the owner through process(char), or from m_stream through run(),
 * which start() puts on a thread. The members a sentence updates are set before the handler is
 * called, so it can read them. The static converters further down hold no state.
 */
#include "drivers/nmea/micanmea.h"

#include "drivers/nmea/hexdigit.h"
#include "gnss/gpstime.h"

#include <chrono>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace {

// Formats of the sentence fields, first conversion included; the parsers read the
// first field themselves and scan from the second conversion on.
const char* const GGA_FORMAT = "%lf,%lf,%c,%lf,%c,%d,%d,%lf,%lf,%c,%lf,%c,%d,%d*";
const char* const RMC_FORMAT = "%lf,%c,%lf,%c,%lf,%c,%lf,%lf,%d,%lf,%c,%c*";
const char* const GLL_FORMAT = "%lf,%c,%lf,%c,%lf,%c,%c*";
const char* const GST_FORMAT = "%lf,%f,%f,%f,%f,%f,%f,%f*";
const char* const GRS_FORMAT = "%lf,%d,";
const char* const GSV_COUNTS = "%d,%d,%d,";
const char* const BLOCK4_INT = "%d,%d,%d,%d,";
// The mode letter is read by hand in parseGSA(), so its conversion is reduced to plain text here;
// the scanner looks for the next '%' and passes over it.
const char* const GSA_FIX = "c,%d,";
const char* const GSA_DOPS = "%f,%f,%f,";
const char* const BLOCK4_FLOAT = "%f,%f,%f,%f,";
const char* const HEX_LAST = "%x*";
const char* const HEX_NEXT = "%x,";

constexpr int SECONDS_PER_DAY = 86400;
constexpr int SECONDS_PER_WEEK = 604800;
constexpr double CLOCK_TOLERANCE = 60.0; // s between an NMEA time and the clock

// The format from its second conversion on.
const char* secondConversion(const char* format)
{
    // Searching from the second character skips the format's own leading '%': "%lf,%d," gives
    // "%d,".
    const char* p = std::strchr(format + 1, '%');
    return p ? p : format + std::strlen(format);
}

// Reads the first field of a sentence, a double, into out. Returns false when the
// scan must stop there (the field began with '*' or the text ended); else *next is
// where the scan of the other fields starts.
bool firstDouble(const char* p, double& out, const char** next)
{
    while (*p == ' ')
        ++p;
    // An empty first field does not end the scan: it yields NaN and the remaining fields are still
    // read.
    if (*p == ',') {
        std::memcpy(&out, &GNSS_NAN_BITS, sizeof(double));
        *next = p + 1;
        return true;
    }
    while (*p != '\0' && *p != '*' && !nmeascan::valueStart(*p))
        ++p;
    if (*p == '\0' || *p == '*') {
        // next is not set on this path, so a caller must not scan on; the other fields of its
        // record then keep their defaults.
        std::memcpy(&out, &GNSS_NAN_BITS, sizeof(double));
        return false;
    }
    char* end = nullptr;
    // strtod stops at the separator and the scan resumes one character later, or stays on the
    // terminator at the end of the text. "123519,4807.038" gives 123519 and goes on at "4807.038".
    out = std::strtod(p, &end);
    *next = *end == '\0' ? end : end + 1;
    return true;
}

// A scan of one or more fields that ended on the sentence's asterisk (or its end):
// nothing after it is read.
bool endedAt(const char* start, const char* next)
{
    // The scanner leaves next one character past the separator, so next[-1] is the separator
    // itself. The first test keeps that look back inside the scanned text when the scan did not
    // move.
    return next > start && next[-1] == '*';
}

} // namespace

MicaNMEA::MicaNMEA() = default;

MicaNMEA::~MicaNMEA()
{
    // The thread has to be gone before the handler is cleared, because the reader loop calls it.
    stop();
    m_handler = nullptr;
}

// ---------------------------------------------------------------------------
// Assembly
// ---------------------------------------------------------------------------

int MicaNMEA::process(char c)
{
    // Between sentences, bytes are dropped until a start character, which is how the parser falls
    // into step when it begins in mid-stream.
    if (m_length == 0) {
        if (c != '$' && c != '!') return 0;
        m_buffer[0] = c;
        m_buffer[1] = 0;
        m_length = 1;
        return 1;
    }
    m_buffer[m_length++] = c;
    if (c == '\n') {
        m_buffer[m_length] = 0;
        // Index of the line feed. At least 3 means that a start character and two more characters
        // precede it, so parse() can look at m_buffer + 3.
        const int position = m_length - 1;
        if (position >= 3 && position <= MAX_SENTENCE - 1) {
            const int r = parse();
            if (r == 2 || m_lastResult == -1) reset();
            return r;
        }
    }
    // The furthest write is index 256, with a terminator at 257, hence the MAX_SENTENCE + 2 bytes
    // of the buffer. The 257th byte gives up the sentence and the parser waits for a new start
    // character.
    if (m_length > MAX_SENTENCE) {
        std::cerr << "NMEA message length exceed " << MAX_SENTENCE << ". Reset...." << std::endl;
        reset();
        return -1;
    }
    return 0;
}

int MicaNMEA::process(const char* data, unsigned short n)
{
    int r = 0;
    for (unsigned short i = 0; i < n; ++i) {
        // A later byte overwrites r, so a sentence that ended before the last byte of the block
        // shows in the handler call, not in the result.
        r = process(data[i]);
        if (r == 2 || r == -1) reset();
    }
    return r;
}

int MicaNMEA::process()
{
    QASSERT(m_stream);
    char c = 0;
    m_readNothing = false;
    if (m_stream->read(&c, 1, 100) == 1) {
        if (m_lastResult == 2 || m_lastResult == -1) reset();
        m_lastResult = process(c);
        return m_lastResult;
    }
    // Without a byte, the end of the stream must be told apart from a time-out. The record is null
    // here, so a handler has to look at the kind before it uses the record.
    if (m_stream->eos()) {
        m_lastResult = -2;
        if (m_handler) m_handler(m_system, MSG_EOS, nullptr, m_userData);
        return -2;
    }
    // Lets run() tell this 0 from the 0 of a byte that was stored.
    m_readNothing = true;
    m_lastResult = 0;
    return 0;
}

void MicaNMEA::run()
{
    QASSERT(m_stream);
    using Clock = std::chrono::steady_clock;
    m_running = true;
    while (m_running) {
        if (m_stream->eos()) {
            m_running = false;
            break;
        }
        const auto t0 = Clock::now();
        const int r = process();
        if (r == -2) {
            m_running = false;
        } else if (r == -1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else if (r == 2) {
            // Slows a stream that is not live to at most about 20 sentences a second.
            if (!m_stream->live()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else if (r == 0 && m_readNothing && Clock::now() - t0 < std::chrono::milliseconds(5)) {
            // Nothing read without waiting out the time-out: a device whose reads
            // fail (a closed port or connection). Pause instead of spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

bool MicaNMEA::start()
{
    QASSERT(m_stream);
    if (m_thread.joinable()) {
        if (m_running) return false;
        // A finished thread stays joinable until it is joined, and assigning a new thread over a
        // joinable one terminates the program.
        m_thread.join(); // the previous loop has ended by itself
    }
    return m_starts.start("MicaNMEA::start", m_thread, m_running, false, [this] { run(); });
}

// Gives up an owed start, clears the flag and waits for the loop to notice it after its current
// read. A thread cannot join itself, so a handler running on the reader loop must not call this.
void MicaNMEA::stop()
{
    m_starts.cancel();
    m_running = false;
    if (m_thread.joinable()) m_thread.join();
}

// ---------------------------------------------------------------------------
// Checking and dispatch
// ---------------------------------------------------------------------------

int MicaNMEA::checksum(unsigned char* p, int n)
{
    int x = p[0];
    for (int i = 1; i < n; ++i)
        x ^= p[i];
    return x & 0xff;
}

MicaNMEA::system_t MicaNMEA::talkerId(const char* letters)
{
    if (letters[0] == 'B') return letters[1] == 'D' ? SYS_GB : SYS_UNKNOWN;
    if (letters[0] != 'G') return SYS_UNKNOWN;
    switch (letters[1]) {
    case 'P':
        return SYS_GP;
    case 'L':
        return SYS_GL;
    case 'A':
        return SYS_GA;
    case 'B':
        return SYS_GB;
    case 'Q':
        return SYS_GQ;
    case 'I':
        return SYS_GI;
    case 'N':
        return SYS_GN;
    default:
        return SYS_UNKNOWN;
    }
}

int MicaNMEA::system2TalkerId(system_t system, char* out)
{
    // In the order of system_t from SYS_GP on, so system - 1 is the index; a change to the
    // enumeration must be matched here.
    static const char* const letters[] = { "GP", "GL", "GA", "GB", "GQ", "GI", "GN" };
    if (system < SYS_GP || system > SYS_GN) return 0;
    // Two characters are written and no terminator; a caller that wants a string adds it.
    out[0] = letters[system - 1][0];
    out[1] = letters[system - 1][1];
    return 1;
}

const char* MicaNMEA::fields() const
{
    // Without a comma the scan starts at the beginning of the buffer, so callers get a text and
    // never null.
    const char* comma = std::strchr(m_buffer, ',');
    return comma ? comma + 1 : m_buffer;
}

// A parser must have finished with the text in m_buffer before it calls this, because a true
// result from the handler empties the buffer.
bool MicaNMEA::notify(msg_t kind, void* record)
{
    if (!m_handler) return false;
    if (m_handler(m_system, kind, record, m_userData)) {
        reset();
        return true;
    }
    return false;
}

int MicaNMEA::parse()
{
    // Cleared first, so that the -1 of a checksum failure is not taken for an unknown kind left
    // over from an earlier sentence.
    m_unknownKind = false;
    const char* star = std::strchr(m_buffer + 1, '*');
    if (star) {
        // The first digit is the high half: "4F" gives 4 * 16 + 15 = 79.
        int received = hex2nibble(star[1]) << 4;
        // The second digit is looked up only when the first is not the terminator, which keeps the
        // access inside the text.
        received |= star[1] != '\0' ? hex2nibble(star[2]) : hex2nibble('\0');
        // Number of characters between the start character and the asterisk, both excluded: in
        // "$AB*" the asterisk is at index 3 and n is 2.
        const int n = static_cast<int>(star - m_buffer) - 1;
        const int computed = checksum(reinterpret_cast<unsigned char*>(m_buffer + 1), n);
        if (computed != received) {
            std::cerr << "Checksum Error : expected: 0x" << std::hex << computed << ", received: 0x"
                      << received << std::dec << std::endl;
            reset();
            return -1;
        }
    }
    m_system = talkerId(m_buffer + 1);
    const char* kind = m_buffer + 3;
    if (std::strncmp(kind, "GGA", 3) == 0) return parseGGA();
    if (std::strncmp(kind, "GLL", 3) == 0) return parseGLL();
    if (std::strncmp(kind, "GSV", 3) == 0) return parseGSV();
    if (std::strncmp(kind, "GSA", 3) == 0) return parseGSA();
    if (std::strncmp(kind, "GST", 3) == 0) return parseGST();
    if (std::strncmp(kind, "GRS", 3) == 0) return parseGRS();
    if (std::strncmp(kind, "RMC", 3) == 0) return parseRMC();
    m_unknownKind = true;
    reset();
    return -1;
}

// ---------------------------------------------------------------------------
// Sentences
// ---------------------------------------------------------------------------

int MicaNMEA::parseGGA()
{
    gga_t r;
    const char* next = nullptr;
    if (firstDouble(fields(), r.hms, &next))
        parseFromString(next, secondConversion(GGA_FORMAT), &next, &r.lat, &r.ns, &r.lon, &r.ew, &r.quality,
            &r.satellites, &r.hdop, &r.altitude, &r.altitudeUnit, &r.separation, &r.separationUnit, &r.age,
            &r.station);
    // The cast makes one comparison cover both ends of the range: the default -1 becomes a huge
    // unsigned value and fails, as 1024 does.
    r.hasStation = static_cast<unsigned>(r.station) <= 1023u;
    r.hasSeparation = isvalid(r.separation);
    m_timeOfDay = isvalid(r.hms) ? hmsToSeconds(r.hms) : GNSS_NAN;
    m_quality = r.quality;
    // An empty hemisphere letter keeps its default 0, for which dmmToDD() returns 0. Empty
    // position fields therefore give 0 degrees in the members, while the record holds NaN.
    m_latitude = dmmToDD(r.lat, r.ns);
    m_longitude = dmmToDD(r.lon, r.ew);
    // Altitude above the geoid plus geoid height above the ellipsoid: 545.4 + 46.9 = 592.3 m. An
    // empty separation field is NaN and makes the height NaN as well.
    m_height = r.altitude + r.separation;
    m_altitude = r.altitude;
    m_altitudeUnit = r.altitudeUnit;
    m_lastKind = MSG_GGA;
    notify(MSG_GGA, &r);
    return 2;
}

// The latitude comes first here and the time fifth, so firstDouble() fills the latitude. Quality
// and heights keep the values of the last GGA.
int MicaNMEA::parseGLL()
{
    gll_t r;
    const char* next = nullptr;
    if (firstDouble(fields(), r.lat, &next))
        parseFromString(
            next, secondConversion(GLL_FORMAT), &next, &r.ns, &r.lon, &r.ew, &r.hms, &r.status, &r.mode);
    m_timeOfDay = isvalid(r.hms) ? hmsToSeconds(r.hms) : GNSS_NAN;
    m_latitude = dmmToDD(r.lat, r.ns);
    m_longitude = dmmToDD(r.lon, r.ew);
    m_lastKind = MSG_GLL;
    notify(MSG_GLL, &r);
    return 2;
}

int MicaNMEA::parseGST()
{
    gst_t r;
    const char* next = nullptr;
    if (firstDouble(fields(), r.hms, &next))
        parseFromString(next, secondConversion(GST_FORMAT), &next, &r.rms, &r.semiMajor, &r.semiMinor,
            &r.orientation, &r.latError, &r.lonError, &r.altError);
    m_lastKind = MSG_GST;
    notify(MSG_GST, &r);
    return 2;
}

// Position, time and date reach the handler through the record alone; the position and time
// members are not updated from this sentence.
int MicaNMEA::parseRMC()
{
    rmc_t r;
    const char* next = nullptr;
    if (firstDouble(fields(), r.hms, &next))
        parseFromString(next, secondConversion(RMC_FORMAT), &next, &r.status, &r.lat, &r.ns, &r.lon, &r.ew,
            &r.speed, &r.course, &r.date, &r.magneticVariation, &r.magneticDirection, &r.mode);
    m_lastKind = MSG_RMC;
    notify(MSG_RMC, &r);
    return 2;
}

int MicaNMEA::parseGRS()
{
    grs_t r;
    const char* next = nullptr;
    // While this is false, next points at text still to be scanned. After a failed firstDouble()
    // next is null, so the steps below must stay behind this flag.
    bool ended = !firstDouble(fields(), r.hms, &next);
    if (!ended) {
        const char* start = next;
        parseFromString(next, secondConversion(GRS_FORMAT), &next, &r.mode);
        ended = endedAt(start, next) || *next == '\0';
    }
    for (int group = 0; group < 3 && !ended; ++group) {
        // Fresh NaNs mark the fields of a block that turn out empty, and x == x is false for NaN,
        // so they are left out. The fields 0.4,,-1.2,0.3 add three residuals; an index in the list
        // therefore does not tell the field's position.
        float v[4] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN(),
            std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN() };
        const char* start = next;
        parseFromString(next, BLOCK4_FLOAT, &next, &v[0], &v[1], &v[2], &v[3]);
        for (float x : v)
            if (x == x) r.residuals.push_back(x);
        ended = endedAt(start, next) || *next == '\0';
    }
    if (!ended) {
        const char* start = next;
        parseFromString(next, HEX_NEXT, &next, &r.extra1);
        if (!endedAt(start, next) && *next != '\0') parseFromString(next, HEX_LAST, &next, &r.extra2);
    }
    m_lastKind = MSG_GRS;
    notify(MSG_GRS, &r);
    return 2;
}

int MicaNMEA::parseGSA()
{
    gsa_t r;
    const char* p = fields();
    // The mode is a letter, which firstDouble() cannot read, so the same steps are done by hand:
    // spaces are skipped, an empty field is accepted, and '*' or the end of the text leaves fix
    // null.
    while (*p == ' ')
        ++p;
    const char* fix = nullptr;
    if (*p == ',') {
        fix = p + 1; // empty mode field
    } else {
        while (*p != '\0' && *p != '*' && !nmeascan::valueStart(*p))
            ++p;
        if (*p != '\0' && *p != '*') {
            r.mode = *p;
            fix = p[1] == '\0' ? p + 1 : p + 2;
        }
    }
    bool ended = fix == nullptr;
    const char* next = fix;
    if (!ended) {
        parseFromString(fix, GSA_FIX, &next, &r.fixType);
        ended = endedAt(fix, next) || *next == '\0';
    }
    // Fix type 1 means no fix: the PRN and DOP fields are not scanned, and m_lastKind keeps the
    // previous kind.
    if (r.fixType == 1) {
        notify(MSG_GSA, &r);
        return 2;
    }
    for (int group = 0; group < 3 && !ended; ++group) {
        // An empty field leaves its 0 in place and the x > 0 test drops it: 04,05,,09 adds 4, 5
        // and 9.
        int v[4] = { 0, 0, 0, 0 };
        const char* start = next;
        parseFromString(next, BLOCK4_INT, &next, &v[0], &v[1], &v[2], &v[3]);
        for (int x : v)
            if (x > 0) r.prns.push_back(x);
        ended = endedAt(start, next) || *next == '\0';
    }
    if (!ended) {
        const char* start = next;
        parseFromString(next, GSA_DOPS, &next, &r.pdop, &r.hdop, &r.vdop);
        ended = endedAt(start, next) || *next == '\0';
    }
    r.extra = 0;
    // The field is optional: when the asterisk follows VDOP directly, ended is set and extra stays
    // 0.
    if (!ended) parseFromString(next, HEX_LAST, &next, &r.extra);
    m_lastKind = MSG_GSA;
    notify(MSG_GSA, &r);
    return 2;
}

int MicaNMEA::parseGSV()
{
    // Shared by every parser of the process (see the class comment).
    static gsv_t gsv;
    // Number of the last sentence accepted into the set. It is shared like gsv, so two interleaved
    // sets would break the sequence test below.
    static int prevMsgNo = 0;

    const char* p = fields();
    const char* next = p;
    parseFromString(p, GSV_COUNTS, &next, &gsv.totalMessages, &gsv.messageNumber, &gsv.satellitesInView);
    bool ended = endedAt(p, next) || *next == '\0';

    // With nothing in view the sentence is reported at once, without the sequence and count checks
    // and without a change to m_lastKind.
    if (gsv.satellitesInView == 0) {
        if (m_handler) m_handler(m_system, MSG_GSV, &gsv, m_userData);
        reset();
        return 2;
    }

    bool failed = false;
    // Number 1 opens a set and drops what was gathered before, so an unfinished set does not run
    // into the next one.
    if (gsv.messageNumber == 1) {
        prevMsgNo = 1;
        gsv.satellites.clear();
    } else if (gsv.messageNumber == prevMsgNo + 1) {
        prevMsgNo = gsv.messageNumber;
    } else {
        // A gap or a repeat, such as 3 arriving after 1 where 2 was due. The gathered list is
        // dropped and the result will be -1, but the sentence's own blocks are still read and the
        // handler is still called.
        gsv.satellites.clear();
        prevMsgNo = 1;
        failed = true;
    }

    // Satellite blocks while more than 8 characters (line end included) remain.
    while (!ended && std::strlen(next) > 8) {
        // The length limit tells a block from a trailing signal id: "1*6A" with carriage return
        // and line feed is 6 characters, so the loop stops and the 1 is read into extra below.
        gsvsub_t s;
        const char* start = next;
        parseFromString(next, BLOCK4_INT, &next, &s.prn, &s.elevation, &s.azimuth, &s.snr);
        gsv.satellites.push_back(s);
        // The last test ends the loop when a scan makes no progress.
        ended = endedAt(start, next) || *next == '\0' || next == start;
    }
    // The record outlives the sentence, so the id of an earlier one has to be cleared.
    gsv.extra = 0;
    if (!ended) parseFromString(next, HEX_LAST, &next, &gsv.extra);

    // The count can be checked once the last sentence of the set is in: 11 satellites arrive as 4
    // + 4 + 3 over three sentences, and the list must then hold 11.
    if (gsv.messageNumber == gsv.totalMessages) {
        if (static_cast<int>(gsv.satellites.size()) != gsv.satellitesInView) {
            std::cerr << "GSV: num. satellite mismatch : expected " << gsv.satellitesInView
                      << ", received:" << gsv.satellites.size() << std::endl;
            failed = true;
        } else {
            m_lastKind = MSG_GSV;
        }
    }
    // Called for partial and failed sets too; a handler recognises the closing sentence by
    // messageNumber equal to totalMessages.
    notify(MSG_GSV, &gsv);
    if (failed) {
        reset();
        return -1;
    }
    return 2;
}

// ---------------------------------------------------------------------------
// Time and coordinate conversions
// ---------------------------------------------------------------------------

double MicaNMEA::hmsFrom()
{
    const gtime now = timeget();
    double t = static_cast<double>(now.time) + now.sec;
    // Leaves the seconds of the day: 45296.5 splits into 12 h, 34 min and 56.5 s, which gives
    // 123456.5.
    t -= SECONDS_PER_DAY * std::floor(t / SECONDS_PER_DAY);
    const double h = std::floor(t / 3600);
    const double m = std::floor((t - 3600 * h) / 60);
    return h * 10000 + m * 100 + (t - 3600 * h - 60 * m);
}

double MicaNMEA::hmsFrom(int h, int m, double s)
{
    return h * 10000.0 + m * 100.0 + s;
}

double MicaNMEA::hmsFrom(double sow, int leap)
{
    double x = sow - leap;
    // Just after the week begins, UTC still lies in the week before. With sow 10 and leap 18, -8
    // becomes 604792, which is 86392 s into its day, so the result is 235952.
    if (x < 0) x += SECONDS_PER_WEEK;
    x -= SECONDS_PER_DAY * std::trunc(x / SECONDS_PER_DAY);
    const double h = std::floor(x / 3600);
    const double m = std::floor((x - 3600 * h) / 60);
    return h * 10000 + m * 100 + (x - 3600 * h - 60 * m);
}

// 123519 gives 43200 + 2100 + 19 = 45319. A NaN time comes back as NaN, because hmsToTime() passes
// it on in s.
double MicaNMEA::hmsToSeconds(double hms)
{
    int h = 0, m = 0;
    double s = 0;
    hmsToTime(hms, h, m, s);
    return 3600.0 * h + 60.0 * m + s;
}

void MicaNMEA::hmsToTime(double hms, int& h, int& m, double& s)
{
    // The limit keeps the casts below within int, as 1e12 gives 1e8 hours. An unusable value is
    // handed on in s so that it shows in the caller's sum.
    if (!isvalid(hms) || std::fabs(hms) > 1e12) {
        h = m = 0;
        s = hms;
        return;
    }
    const double hh = std::floor(hms / 10000);
    const double mm = std::floor((hms - 10000 * hh) / 100);
    h = static_cast<int>(hh);
    m = static_cast<int>(mm);
    s = hms - 10000 * hh - 100 * mm;
}

int MicaNMEA::hmsToGPSTime(double hms, int& week, double& sow, int leap)
{
    const double t = hmsToSeconds(hms);
    const gtime now = timeget();
    // Integer division rounds towards zero; the correction turns it into a floor for negative
    // times.
    const int64_t day = now.time / SECONDS_PER_DAY - (now.time % SECONDS_PER_DAY < 0 ? 1 : 0);
    const double s = static_cast<double>(now.time - day * SECONDS_PER_DAY) + now.sec;
    // The sentence's time against the clock, across midnight either way.
    double d = t - s;
    int64_t sentenceDay = day;
    // With the clock at 5 s after midnight and a sentence of 23:59:58, d is 86398 - 5 = 86393. It
    // becomes -7 and the sentence belongs to the day before.
    if (d > SECONDS_PER_DAY / 2) {
        d -= SECONDS_PER_DAY;
        --sentenceDay;
    } else if (d < -SECONDS_PER_DAY / 2) {
        d += SECONDS_PER_DAY;
        ++sentenceDay;
    }
    // Written as a negated comparison so that a NaN time is refused too. The outputs are assigned
    // after this point, which keeps them untouched on failure.
    if (!(std::fabs(d) <= CLOCK_TOLERANCE)) {
        std::cout << "MicaNMEA::hmsToGPSTime:: System UTC - GPS utc too far" << std::fabs(d) << std::endl;
        return 0;
    }
    const double whole = std::floor(t);
    gtime g;
    // Adding leap turns UTC into GPS time before the week is derived, so a sum that passes the end
    // of the week falls into the next one. The fraction goes to sec separately and keeps its
    // precision.
    g.time = sentenceDay * SECONDS_PER_DAY + static_cast<int64_t>(whole) + leap;
    g.sec = t - whole;
    sow = time2gpstime(g, &week);
    return 1;
}

int MicaNMEA::hmsToGPSTime(double hms, double& sow, int leap)
{
    int week = 0;
    return hmsToGPSTime(hms, week, sow, leap);
}

void MicaNMEA::dateToYMD(int ddmmyy, int& y, int& m, int& d)
{
    // 150824 gives day 15, month 8 and year 2024; two-digit years are placed from 2000 on.
    d = ddmmyy / 10000;
    m = (ddmmyy - 10000 * d) / 100;
    y = 2000 + (ddmmyy - 10000 * d - 100 * m);
}

double MicaNMEA::dmmToDD(double dmm)
{
    // 4807.038 gives 48 + 7.038 / 60 = 48.1173. Truncation, unlike floor, keeps degrees and
    // minutes of a negative value on the same side of zero.
    const double d = std::trunc(dmm / 100);
    return d + (dmm - 100 * d) / 60;
}

double MicaNMEA::dmmToDD(double dmm, char hemisphere)
{
    switch (hemisphere) {
    case 'S':
    case 's':
    case 'W':
    case 'w':
        return -dmmToDD(dmm);
    case 'N':
    case 'n':
    case 'E':
    case 'e':
        return dmmToDD(dmm);
    default:
        return 0.0;
    }
}

// Returns degrees, minutes and seconds packed as one number: 4807.038 gives 48, 7 and 2.28, packed
// as 480702.28.
double MicaNMEA::dmmToDMS(double dmm, int& d, int& m, double& s)
{
    const double dd = std::trunc(dmm / 100);
    const double mm = std::trunc(dmm - 100 * dd);
    s = 60 * (dmm - 100 * dd - mm);
    // Converting NaN or a value beyond int is undefined, so such a part becomes 0; the NaN still
    // shows in s and in the result.
    d = isvalid(dd) && std::fabs(dd) < 1e9 ? static_cast<int>(dd) : 0;
    m = isvalid(mm) && std::fabs(mm) < 1e9 ? static_cast<int>(mm) : 0;
    return dd * 10000 + mm * 100 + s;
}

double MicaNMEA::dmmToDMS(double dmm)
{
    int d = 0, m = 0;
    double s = 0;
    return dmmToDMS(dmm, d, m, s);
}

double MicaNMEA::dmmToDMM(double dmm, int& d, double& m)
{
    const double dd = std::trunc(dmm / 100);
    d = isvalid(dd) && std::fabs(dd) < 1e9 ? static_cast<int>(dd) : 0;
    m = dmm - 100 * dd;
    return m;
}

// Inverse of the unsigned dmmToDD(): 48.1173 gives 4800 + 60 * 0.1173 = 4807.038.
double MicaNMEA::ddToDMM(double dd)
{
    const double d = std::trunc(dd);
    return 100 * d + 60 * (dd - d);
}

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

std::string MicaNMEA::toTimeString(double hms)
{
    int h = 0, m = 0;
    double s = 0;
    hmsToTime(hms, h, m, s);
    std::ostringstream o;
    // The fill character persists in the stream, but a width applies to the next output alone and
    // must be repeated.
    o << std::setfill('0') << std::setw(2) << h << ':' << std::setw(2) << m << ':' << std::setw(2) << s;
    return o.str();
}

std::string MicaNMEA::toDateString(int ddmmyy)
{
    int y = 0, m = 0, d = 0;
    dateToYMD(ddmmyy, y, m, d);
    std::ostringstream o;
    o << std::setfill('0') << std::setw(4) << y << '-' << std::setw(2) << m << '-' << std::setw(2) << d;
    return o.str();
}

std::string MicaNMEA::toDateString(int ddmmyy, double hms)
{
    return toDateString(ddmmyy) + " " + toTimeString(hms);
}

std::string MicaNMEA::dmmToDMSString(double dmm, char hemisphere)
{
    int d = 0, m = 0;
    double s = 0;
    dmmToDMS(dmm, d, m, s);
    std::ostringstream o;
    // The number is printed without a hemisphere sign, since the letter carries it. The cast to
    // unsigned char is needed because toupper is undefined for negative character values.
    o << d << "° " << m << "' " << std::fixed << std::setprecision(6) << s << "\" "
      << static_cast<char>(std::toupper(static_cast<unsigned char>(hemisphere)));
    return o.str();
}

std::string MicaNMEA::dmmToDDString(double dmm, char hemisphere)
{
    std::ostringstream o;
    // Uses the conversion without hemisphere, so 12215.5 with 'w' reads 122.258333° W and not a
    // negative number.
    o << std::fixed << std::setprecision(6) << dmmToDD(dmm) << "° "
      << static_cast<char>(std::toupper(static_cast<unsigned char>(hemisphere)));
    return o.str();
}

std::string MicaNMEA::dmmToString(double dmm, char hemisphere)
{
    int d = 0;
    double m = 0;
    dmmToDMM(dmm, d, m);
    std::ostringstream o;
    o << d << "° " << std::fixed << std::setprecision(6) << m << "' "
      << static_cast<char>(std::toupper(static_cast<unsigned char>(hemisphere)));
    return o.str();
}

// Code 3 has no text of its own and gets the default one.
std::string MicaNMEA::toQualityString(int quality)
{
    switch (quality) {
    case 0:
        return "Fix not available or invalid";
    case 1:
        return "Single point";
    case 2:
        return "Pseudorange differential";
    case 4:
        return "RTK fixed ambiguity solution";
    case 5:
        return "RTK floating ambiguity solution";
    case 6:
        return "Dead reckoning mode";
    case 7:
        return "Manual input mode (fixed position)";
    case 8:
        return "Simulator mode";
    case 9:
        return "WAAS (SBAS)";
    default:
        return "Unknown Quality Indicators";
    }
}

std::string MicaNMEA::toPositioningSystemModeString(char mode)
{
    // Letters match in upper case only.
    switch (mode) {
    case 'A':
        return "Autonomous";
    case 'D':
        return "Differential";
    case 'E':
        return "Estimated (dead reckoning) mode";
    case 'M':
        return "Manual input";
    case 'N':
        return "Data not valid";
    default:
        return "Invalid positioning system mode";
    }
}

std::string MicaNMEA::toSystemString(system_t system)
{
    switch (system) {
    case SYS_GP:
        return "GP: GPS only";
    case SYS_GL:
        return "GL: GLONASS only";
    case SYS_GA:
        return "GA: Galileo only";
    case SYS_GB:
        return "GB/BD: BeiDou Only";
    case SYS_GQ:
        return "GQ: QZSS only";
    case SYS_GI:
        return "GI: NavIC Only";
    case SYS_GN:
        return "GN: GPS and GLONASS";
    default:
        return "unknown satellite system";
    }
}
