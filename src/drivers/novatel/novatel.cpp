// NovAtel OEM binary receiver driver.
#include "drivers/novatel/novatel.h"

#include "drivers/novatel/readerpace.h"
#include "drivers/novatel/receiverrecord.h"

#include "gnss/frames.h"
#include "gnss/gpstime.h"
#include "gnss/lnav.h"
#include "io/stream.h"
#include "quorra/assert.h"
#include "quorra/utils.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <iostream>

namespace {

// Little-endian fields of a frame.
uint16_t u2(const unsigned char* p)
{
    // The first byte is the low one: 0x2C 0x01 reads as 0x2C | 0x01 << 8 = 300.
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
// This and the readers below copy the bytes rather than cast the pointer, because frame fields
// fall on offsets that need not suit the type's alignment. The copy keeps the byte order of the
// host, so the values are right on a little-endian host.
uint32_t u4(const unsigned char* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
int32_t i4(const unsigned char* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
double r8(const unsigned char* p)
{
    double v;
    std::memcpy(&v, p, 8);
    return v;
}
float r4(const unsigned char* p)
{
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

using readerpace::sleepMs;

constexpr int GPS_SYSTEM_MASK = 1;
constexpr int RANGE_RECORD = 44; // bytes of one RANGE record
constexpr int SATXYZ2_RECORD = 72; // bytes of one SATXYZ2 record
// The last field read is the 4-byte float at offset 32, so 32 + 4 = 36 bytes must be present.
constexpr int BESTPOS_FIELDS = 36; // bytes of the BESTPOS fields read

} // namespace

// ---------------------------------------------------------------------------
// Free functions
// ---------------------------------------------------------------------------

uint32_t novatelCrc32(const unsigned char* data, unsigned int n)
{
    // Starting from 0 means that empty input yields 0. The caller passes header and body without
    // the four CRC bytes that follow them.
    uint32_t crc = 0;
    for (unsigned int i = 0; i < n; ++i) {
        crc ^= data[i];
        // One bit per turn, lowest first: a set low bit is shifted out and the polynomial folded
        // in. The single byte 0x01 becomes 0xEDB88320 after the first turn and 0x77073096 after
        // the eighth.
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

// Works in two stages: the bit fields are cut out of the word, then system and signal type
// together choose systemMask, signalCode and frequencyIndex. For 0x08109C04 the tracking state is
// 4, bits 10 to 12 are set, and system and signal type are 0, which gives mask 1, code 1, index 0.
tracking_status parseTrackingStatus(unsigned int word)
{
    tracking_status s {};
    s.trackingState = word & 0x1F;
    s.phaseLock = (word >> 10) & 1;
    s.parityKnown = (word >> 11) & 1;
    s.codeLock = (word >> 12) & 1;
    s.satelliteSystem = (word >> 16) & 7;
    s.signalType = (word >> 21) & 0x1F;
    s.phaseFlag = (word >> 28) & 1;
    s.systemMask = 0;
    s.signalCode = 0;
    // A signal type that no case below knows keeps this -1, and parseRange skips the record
    // because of it.
    s.frequencyIndex = -1;

    auto set = [&s](int code, int frequency) {
        s.signalCode = code;
        s.frequencyIndex = frequency;
    };
    // GPS and QZSS number these signals alike, so both use this table and differ just in the mask
    // passed in.
    auto gpsLike = [&](int mask) {
        s.systemMask = mask;
        switch (s.signalType) {
        case 0: set(1, 0); break; // L1 C/A
        case 5: set(2, 0); break;
        case 9: set(20, 1); break; // L2 P(Y), semi-codeless
        case 14: set(25, 2); break; // L5
        case 17: set(18, 1); break; // L2C
        default: break;
        }
    };
    switch (s.satelliteSystem) {
    case 0: gpsLike(1); break;
    case 1:
        s.systemMask = 4;
        switch (s.signalType) {
        case 0: set(1, 0); break;
        case 1: set(14, 1); break;
        case 5: set(19, 1); break;
        default: break;
        }
        break;
    case 2:
        s.systemMask = 2;
        if (s.signalType == 0) set(1, 0);
        else if (s.signalType == 6) set(24, 2);
        break;
    case 3:
        s.systemMask = 8;
        switch (s.signalType) {
        case 1: set(11, 0); break;
        case 2: set(1, 0); break;
        case 12: set(25, 2); break;
        case 17: set(28, 1); break;
        case 20: set(38, 5); break;
        default: break;
        }
        break;
    case 4:
        s.systemMask = 32;
        if (s.signalType == 0 || s.signalType == 4) set(47, 0);
        else if (s.signalType == 1 || s.signalType == 5) set(27, 1);
        break;
    case 5: gpsLike(16); break;
    default: {
        // Reported once per system and run: a receiver tracking it sends it in every record.
        static std::atomic<unsigned> reported { 0 };
        // Systems 6 and 7 are what reaches this case, since the field has three bits. For system 6
        // the bit is 0x40; fetch_or returns the earlier set, so one caller alone sees the bit
        // missing and prints, even when several threads decode at once.
        const unsigned bit = 1u << s.satelliteSystem;
        if (!(reported.fetch_or(bit) & bit))
            std::cerr << "Novatel::parseRange::parseTrackingStatus:: unknown system (" << s.satelliteSystem << ")"
                      << std::endl;
        break;
    }
    }
    return s;
}

// Each frequency has one slot per satellite, so signals that would compete for a slot are turned
// away here. GPS codes 1 and 2 both carry index 0, for example; dropping code 2 keeps it from
// overwriting the C/A measurement.
int checkPriorityAndGetFrequencyPosition(tracking_status* s)
{
    if (s->systemMask == 1 && (s->signalCode == 2 || s->signalCode == 18)) return -1;
    if (s->systemMask == 4 && s->signalCode == 14) return -1;
    if (s->systemMask == 8 && (s->signalCode == 11 || s->signalCode == 38)) return -1;
    // The result is used as an index into the signal array, so an index of 2 or more, such as that
    // of L5, is dropped rather than passed on.
    return (s->frequencyIndex == 0 || s->frequencyIndex == 1) ? s->frequencyIndex : -1;
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

Novatel::Novatel(Stream* device, const std::string& port)
    : GNSSReceiver(device)
    , m_port(port)
{
    // The buffer holds the sync window in its first three bytes, so it must be cleared before the
    // first byte arrives.
    m_buffer = new unsigned char[BUFFER_SIZE];
    std::memset(m_buffer, 0, BUFFER_SIZE);

    clearReceiverRecord(m_data);
}

Novatel::~Novatel()
{
    // A reader thread still running is ended here rather than ending the process.
    stopReader(0);
    // Parser and buffer are used by the reader thread's byte steps, so they are freed after
    // stopReader and not before.
    delete m_nmea;
    m_handler = nullptr;
    delete[] m_buffer;
}

// ---------------------------------------------------------------------------
// Reader thread
// ---------------------------------------------------------------------------

void Novatel::run()
{
    runReader([this] { loop(); });
}

// run() and the thread made by start() share this loop, so both decode through the same process()
// step.
void Novatel::loop()
{
    byteLoop([this] { return process(); }, 0);
}

bool Novatel::start(bool detach)
{
    // The second callback discards a partly collected frame and the log bits of an earlier run, so
    // that old bits cannot help to complete a new epoch.
    return startReader("Novatel", detach, [this] { loop(); }, [this] {
        clearFrame();
        m_receivedLogs = 0;
    });
}

void Novatel::stop()
{
    QASSERT(m_device);
    // The reader is ended before the un-logging commands go out. The outcome of unconfigure() is
    // not passed on, as this method returns nothing; a failed write shows up on standard error.
    stopReader(500);
    unconfigure();
}

long Novatel::datarate(bool reset)
{
    return byteRate(reset);
}

// ---------------------------------------------------------------------------
// Byte step
// ---------------------------------------------------------------------------

void Novatel::clearFrame()
{
    // The buffer is not wiped as a whole. Its first three bytes double as the sync window, and
    // zeroing them means the next sync has to come from three newly received bytes.
    m_messageLength = 0;
    m_length = 0;
    m_buffer[0] = m_buffer[1] = m_buffer[2] = 0;
}

int Novatel::process()
{
    QASSERT(m_device);
    char c = 0;
    const int got = readByte(c);
    // The end of the stream is returned at once, without the epoch test in finishStep.
    if (got < 0) {
        m_state = GNSS_MSG_EOS;
        return GNSS_MSG_EOS;
    }
    if (got == 0) {
        // A time-out in the middle of a frame keeps the bytes collected so far: the framer reports
        // GNSS_MSG_NONE while collecting, so the frame goes on when the next byte comes.
        if (m_state != GNSS_MSG_NONE && m_state != GNSS_MSG_NMEA_START) clearFrame();
        m_state = GNSS_MSG_NONE;
        sleepMs(10);
        return finishStep(m_state);
    }
    // The echo sees each byte read here before the framer does, whether or not it belongs to a
    // frame, so error responses between binary logs reach the console.
    printResponseError(c, false);
    return finishStep(feed(static_cast<unsigned char>(c)));
}

int Novatel::process(unsigned char* data, unsigned int length)
{
    QASSERT(m_device);
    received(reinterpret_cast<const char*>(data), length);
    // Every byte as the byte step takes it: a bad frame is reported and the
    // next one decoded.
    int r = GNSS_MSG_NONE;
    // A failure is remembered apart from r, since later bytes of the block overwrite r. A block
    // with a bad frame followed by a good one therefore still returns GNSS_MSG_ERROR, though the
    // good one was decoded.
    bool failed = false;
    for (unsigned int i = 0; i < length; ++i) {
        r = finishStep(feed(data[i]));
        failed = failed || r == GNSS_MSG_ERROR;
    }
    return failed ? GNSS_MSG_ERROR : r;
}

int Novatel::feed(unsigned char byte)
{
    // Bytes that a '$' in binary data made look like a sentence come back to
    // the frame hunt before the next received byte.
    return m_sentence.feed(byte, [this](unsigned char b) { return step(b); });
}

int Novatel::step(unsigned char byte)
{
    // The previous step finished something or failed, so the hunt starts afresh. While a frame is
    // being collected the state is GNSS_MSG_NONE and its bytes stay.
    if (m_state != GNSS_MSG_NONE && m_state != GNSS_MSG_NMEA_START) clearFrame();
    if (!m_nmeaMode) {
        m_state = input(byte);
        if (m_state != GNSS_MSG_NMEA_START) return m_state;
        // The '$' has been consumed by the framer, so m_sentence.start() opens the sentence and
        // the bytes that follow go to m_sentence.add. The caller sees GNSS_MSG_NONE, not the start
        // code.
        m_nmeaMode = true;
        m_state = GNSS_MSG_NONE;
        if (!m_nmea) createNMEAParser();
        m_sentence.start();
        return m_state;
    }
    m_state = m_sentence.add(*m_nmea, m_nmeaMode, byte);
    if (m_state == GNSS_MSG_NMEA && m_rawLog) m_rawLog->flush();
    return m_state;
}

// Hands over the epoch once its required logs are in and the satellite list has the time of the
// latest log. By default the mask is 0x01 | 0x02 = 0x03: after RANGE alone the bits read 0x01 and
// nothing happens, after SATXYZ2 they read 0x03 and the handler is called.
int Novatel::finishStep(int result)
{
    if (result < 0) return result;
    if ((m_receivedLogs & m_requiredLogs) == m_requiredLogs && m_data.tow == m_data.svnav.tow && m_handler) {
        m_handler(GNSS_MSG_EPOCH, &m_data, m_userData);
        // Clearing the bits keeps the handler from being called again on each following byte of
        // the same epoch.
        m_receivedLogs = 0;
    }
    return result;
}

bool Novatel::findSync(unsigned char byte)
{
    // The window slides by one byte, so a sync preceded by a stray byte is found too: AA AA 44 12
    // matches on its fourth byte. On a match the sync bytes already stand where the frame begins,
    // which is why input() continues at length 3.
    m_buffer[0] = m_buffer[1];
    m_buffer[1] = m_buffer[2];
    m_buffer[2] = byte;
    return m_buffer[0] == 0xAA && m_buffer[1] == 0x44 && m_buffer[2] == 0x12;
}

int Novatel::input(unsigned char byte)
{
    // '$' and '#' have a meaning only while hunting. Inside a frame they are ordinary data and are
    // stored like any other byte.
    if (m_length == 0) {
        if (findSync(byte)) {
            m_length = 3;
            return GNSS_MSG_NONE;
        }
        if (byte == '$') return GNSS_MSG_NMEA_START;
        if (byte == '#') return GNSS_MSG_ERROR;
        return GNSS_MSG_NONE;
    }
    if (m_length > MAX_COLLECTED) {
        std::cerr << " Novatel::input::ERROR exceed the max. buffer size; maybe buffer not reset" << std::endl;
        m_messageLength = m_length = 0;
        return GNSS_MSG_ERROR;
    }
    m_buffer[m_length++] = byte;
    // The body length sits in bytes 8 and 9, so it is known once ten bytes are held. A body of 224
    // bytes gives a message length of 224 + 28 = 252, and the frame is complete at 256 bytes with
    // its CRC. The header is taken as 28 bytes long; no length field for it is read.
    if (m_length == 10) {
        m_messageLength = u2(m_buffer + 8) + HEADER_LENGTH;
        // The largest length let through, 16379, plus four CRC bytes makes 16383 and so fits the
        // 16384-byte buffer.
        if (m_messageLength > MAX_MESSAGE_LENGTH) {
            std::cerr << " Novatel::input::ERROR " << m_messageLength << " exceed the max .msg length("
                      << MAX_MESSAGE_LENGTH + 1 << ");"
                      << " Increase internal buffer size" << std::endl;
            m_messageLength = m_length = 0;
            return GNSS_MSG_ERROR;
        }
        return GNSS_MSG_NONE;
    }
    // Until ten bytes are in, m_messageLength is still 0 and the second test alone would pass at
    // four bytes.
    if (m_length >= 10 && m_length >= m_messageLength + 4) {
        if (m_rawLog) m_rawLog->flush();
        const int r = parse();
        // A complete frame is cleared whatever it yielded, so that the next one
        // is framed from its sync bytes.
        clearFrame();
        return r;
    }
    return GNSS_MSG_NONE;
}

// ---------------------------------------------------------------------------
// Frame check and dispatch
// ---------------------------------------------------------------------------

int Novatel::parse()
{
    unsigned char* b = m_buffer;
    const int id = u2(b + 4);
    const uint32_t computed = novatelCrc32(b, static_cast<unsigned int>(m_messageLength));
    // The CRC covers the m_messageLength bytes from the first sync byte on and is stored directly
    // after them.
    const uint32_t received = u4(b + m_messageLength);
    if (computed != received) {
        std::cerr << "Novatel:parse: CRC Error: id = " << id << ", len = " << u2(b + 8) << ", [0x" << std::hex
                  << computed << " =/= 0x" << received << "]" << std::dec << std::endl;
        return GNSS_MSG_ERROR;
    }
    const int headerWeek = u2(b + 14);
    // A frame with week 0 is refused, since the week is used below to date the record and to
    // resolve ephemeris weeks.
    if (headerWeek == 0) return GNSS_MSG_ERROR;
    const int week = headerWeek; // a full week: used as it is
    // The header gives milliseconds: 345600000 becomes 345600.0 s.
    const double tow = u4(b + 16) * 0.001;
    m_time = gpstime2time(week, tow);
    if (b[6] & 0xF0) return GNSS_MSG_NONE; // a response or a non-binary format

    m_data.week = week;
    m_data.tow = tow;
    // Set before decode(), because the ephemeris decoders resolve their shortened weeks against
    // m_week.
    m_week = headerWeek;
    m_tow = tow;
    // Observations still waiting for the satellite positions of their time
    // are handed over once a log of the next epoch decoded, as the record
    // was before it.
    const bool held = (id == ID_BESTPOS || id == ID_RANGE || id == ID_SATXYZ2) && m_pairing.hold(m_data, week, tow);
    const int r = decode(id, week, tow, b + HEADER_LENGTH);
    // After a RANGE log the bit is kept, because the record then holds the observations just
    // decoded rather than those handed over.
    if (held && m_pairing.handOver(r >= 0, tow, "Novatel", [this](_gps_data& e) { call(GNSS_MSG_SVPOS, &e); })
        && id != ID_RANGE)
        m_receivedLogs &= ~NOVATEL_LOG_RANGE; // the observations in the record went
    return r;
}

int Novatel::decode(int id, int week, double tow, unsigned char* body)
{
    switch (id) {
    case ID_GPSEPHEM:
        return parseGpsephem(body);
    case ID_IONUTC:
        return parseIonutc(body);
    case ID_RAWEPHEM:
        return parseRawephem(body);
    case ID_BESTPOS:
        return parseBestpos(body);
    case ID_RANGE: {
        // The time is set before parseRange, whose handler call already passes the record on.
        m_data.obs.week = week;
        m_data.obs.tow = tow;
        // Satellite positions from an earlier epoch no longer count. With positions at 100.0 and a
        // RANGE at 101.0 the difference is 1.0, so the bit is cleared and a new SATXYZ2 is needed
        // to complete the epoch.
        if (tow - m_data.svnav.tow > 0.5) m_receivedLogs &= ~NOVATEL_LOG_SATXYZ2;
        const int r = parseRange(body);
        if (r == GNSS_MSG_OBS) m_pairing.observations(week, tow);
        return r;
    }
    case ID_SATXYZ2: {
        // The list's week is the resolved week, so compare the resolved week.
        if (week != m_data.svnav.week || tow != m_data.svnav.tow) restartSatelliteList(m_data.svnav, week, tow);
        // The mirror of the RANGE case: observations more than half a second older than these
        // positions no longer count towards the epoch.
        if (tow - m_data.obs.tow > 0.5) m_receivedLogs &= ~NOVATEL_LOG_RANGE;
        const int r = parseSatxyz2(body);
        if (r == GNSS_MSG_SVPOS) m_pairing.positions(week, tow);
        return r;
    }
    default:
        return GNSS_MSG_SKIP;
    }
}

// ---------------------------------------------------------------------------
// Log decoders
// ---------------------------------------------------------------------------

int Novatel::parseRange(unsigned char* body)
{
    const uint32_t n = u4(body);
    if (n == 0)
        std::cout << "    Novatel::gnss_msg_t Novatel::parseRange(uint8_t*):: num. of observations = 0" << std::endl;
    // 32 is the 28-byte header plus the 4-byte count, so ten records need 32 + 440 = 472 bytes.
    // The product is formed in 64 bits because n comes from the frame and could overflow 32 bits.
    if (static_cast<int64_t>(m_messageLength) < 32 + int64_t(RANGE_RECORD) * n) {
        std::cout << "Novatel::gnss_msg_t Novatel::parseRange(uint8_t*):: length error: len = " << m_messageLength;
        std::cerr << "numObservations = " << n << std::endl;
        return GNSS_MSG_ERROR;
    }
    // Cleared after the length check, so a log that fails it leaves the earlier observations in
    // place.
    m_data.obs.clear();
    const unsigned char* r = body + 4;
    for (uint32_t i = 0; i < n; ++i, r += RANGE_RECORD) {
        tracking_status ts = parseTrackingStatus(u4(r + 40));
        if (ts.frequencyIndex < 0) continue;
        const int f = checkPriorityAndGetFrequencyPosition(&ts);
        if (f < 0 || ts.systemMask != GPS_SYSTEM_MASK) continue;
        const int prn = u2(r);
        if (prn == 0 || prn > MAXSAT) {
            // PRN 0 is no satellite; above 32 its satellite index would be 0,
            // overwriting PRN 1's entry.
            std::cout << "Novatel::gnss_msg_t Novatel::parseRange(uint8_t*):: satellite number error: sys = 1";
            std::cerr << ", prn=" << prn << std::endl;
            continue;
        }
        // L1 and L2 of a satellite arrive as separate records and meet in one entry. For PRN 5,
        // signal type 0 fills sig[0] and type 9 fills sig[1] of the entry with index 4.
        gnss_obs_t& o = m_data.obs.entry(prn - 1, prn);
        gnss_signal_t& s = o.sig[f];
        // Without lock the value is stored as GNSS_NAN, so that a reader can tell a missing
        // measurement from a real one. Phase and code are judged separately, and cn0 is kept
        // either way.
        s.L = ts.phaseLock ? r8(r + 16) : GNSS_NAN;
        s.P = ts.codeLock ? r8(r + 4) : GNSS_NAN;
        s.cn0 = r4(r + 32);
    }
    call(GNSS_MSG_OBS, &m_data);
    m_receivedLogs |= NOVATEL_LOG_RANGE;
    return GNSS_MSG_OBS;
}

void Novatel::storeEphemeris(const _gnss_ephemeris& eph)
{
    m_data.putEphemeris(eph);
    // The handler receives a local copy: changes it makes do not reach the record, and the pointer
    // ends with the call, so a handler must copy what it wants to keep.
    _gnss_ephemeris copy = eph;
    call(GNSS_MSG_EPH, &copy);
    m_receivedLogs |= NOVATEL_LOG_EPHEMERIS;
}

int Novatel::parseRawephem(unsigned char* body)
{
    // The last subframe starts at body offset 72 and is 30 bytes long, so the message needs 28 +
    // 102 = 130 bytes.
    if (m_messageLength <= 129) {
        std::cout << "Novatel::gnss_msg_t Novatel::parseRawephem(uint8_t*):: length error: len = "
                  << m_messageLength << std::endl;
        return GNSS_MSG_ERROR;
    }
    const int64_t prn = u4(body);
    if (prn <= 0 || prn > MAXSAT) {
        std::cout << "Novatel::gnss_msg_t Novatel::parseRawephem(uint8_t*):: satellite number error: PRN = " << prn
                  << std::endl;
        return GNSS_MSG_ERROR;
    }
    _gnss_ephemeris eph;
    std::memset(&eph, 0, sizeof(eph));
    // Three 30-byte subframes follow the 12 bytes of PRN and reference time. Each is decoded once
    // the one before it returned its own number, and nothing is stored unless the results are 1, 2
    // and 3, so a partly filled ephemeris never reaches the record.
    const int s1 = decodeSubframe(body + 12, &eph, nullptr, nullptr, nullptr, nullptr);
    const int s2 = s1 == 1 ? decodeSubframe(body + 42, &eph, nullptr, nullptr, nullptr, nullptr) : 0;
    const int s3 = s2 == 2 ? decodeSubframe(body + 72, &eph, nullptr, nullptr, nullptr, nullptr) : 0;
    if (s1 != 1 || s2 != 2 || s3 != 3) {
        std::cout << "Novatel::gnss_msg_t Novatel::parseRawephem(uint8_t*):: subframe error: len = " << prn
                  << std::endl;
        return GNSS_MSG_ERROR;
    }
    // The subframes' 10-bit week belongs to the cycle of the frame's own week.
    resolveEphemerisWeek(eph, m_week);
    eph.PRN = static_cast<int>(prn);
    eph.sat = eph.PRN - 1;
    storeEphemeris(eph);
    return GNSS_MSG_EPH;
}

int Novatel::parseGpsephem(unsigned char* body)
{
    // The last field read is the double at body offset 216, which ends at 224, and 224 + 28 = 252.
    if (m_messageLength <= 251) {
        std::cout << "Novatel::gnss_msg_t Novatel::parseGpsephem(uint8_t*):: length error: len = "
                  << m_messageLength << std::endl;
        return GNSS_MSG_ERROR;
    }
    const int64_t prn = u4(body);
    if (prn <= 0 || prn > MAXSAT) {
        std::cout << "Novatel::gnss_msg_t Novatel::parseGpsephem(uint8_t*):: satellite number error: PRN = " << prn
                  << std::endl;
        return GNSS_MSG_ERROR;
    }
    _gnss_ephemeris e;
    std::memset(&e, 0, sizeof(e));
    e.PRN = static_cast<int>(prn);
    e.sat = e.PRN - 1;
    e.ttr = r8(body + 4);
    e.svh = static_cast<int>(u4(body + 12));
    e.IODE = static_cast<int>(u4(body + 16));
    const uint32_t week = u4(body + 24);
    // Full or 10-bit, the week lies in the cycle of the frame's own week.
    e.week = resolveWeek(static_cast<int>(week & 0xFFFF), m_week);
    e.toe = r8(body + 32);
    e.A = r8(body + 40);
    e.deltan = r8(body + 48);
    e.M0 = r8(body + 56);
    e.e = r8(body + 64);
    e.omega = r8(body + 72);
    e.cuc = r8(body + 80);
    e.cus = r8(body + 88);
    e.crc = r8(body + 96);
    e.crs = r8(body + 104);
    e.cic = r8(body + 112);
    e.cis = r8(body + 120);
    e.i0 = r8(body + 128);
    e.idot = r8(body + 136);
    e.OMEGA0 = r8(body + 144);
    e.OMEGAdot = r8(body + 152);
    e.IODC = static_cast<int>(u4(body + 160));
    e.toc = r8(body + 164);
    e.tgd = r8(body + 172);
    e.af0 = r8(body + 180);
    e.af1 = r8(body + 188);
    e.af2 = r8(body + 196);
    e.ura = r8(body + 216);
    e.sva = ura2index(e.ura);
    // The time fields are built last, since they need the resolved week and the seconds read
    // above.
    e.gtoe = gpstime2time(e.week, e.toe);
    e.gtoc = gpstime2time(e.week, e.toc);
    e.gttr = gpstime2time(e.week, e.ttr);
    storeEphemeris(e);
    return GNSS_MSG_EPH;
}

int Novatel::parseSatxyz2(unsigned char* body)
{
    const uint32_t n = u4(body);
    // An empty list sets no log bit and makes no handler call, so it cannot complete an epoch.
    if (n == 0) return GNSS_MSG_NONE;
    if (static_cast<int64_t>(m_messageLength) < 32 + int64_t(SATXYZ2_RECORD) * n) {
        std::cout << "Novatel::gnss_msg_t Novatel::parseSatxyz2(uint8_t*):: length error: len = " << m_messageLength
                  << std::endl;
        return GNSS_MSG_ERROR;
    }
    gnss_svnav_list& list = m_data.svnav;
    const unsigned char* r = body + 4;
    for (uint32_t i = 0; i < n; ++i, r += SATXYZ2_RECORD) {
        const uint32_t system = u4(r);
        const int32_t prn = i4(r + 4);
        if (system != 0 || prn <= 0 || prn > MAXSAT) continue;
        gnss_svnav_t* s = nullptr;
        // An entry for this satellite may exist already, from an earlier log of the same time or
        // from merged GSV sentences. It is updated in place, which keeps one entry per satellite.
        for (int k = 0; k < list.count; ++k)
            if (list.data[k].sat == prn - 1) s = &list.data[k];
        if (!s) {
            s = &list.next(); // at most 32 distinct satellite indices: never full
            s->prn = prn;
            s->sat = prn - 1;
        }
        s->x = r8(r + 8);
        s->y = r8(r + 16);
        s->z = r8(r + 24);
        s->clk = r8(r + 32);
        s->iono = r8(r + 40);
        s->trop = r8(r + 48);
    }
    call(GNSS_MSG_SVPOS, &m_data);
    m_receivedLogs |= NOVATEL_LOG_SATXYZ2;
    return GNSS_MSG_SVPOS;
}

int Novatel::parseIonutc(unsigned char* body)
{
    if (m_messageLength <= 135) {
        std::cout << "Novatel::gnss_msg_t Novatel::parseIonutc(uint8_t*):: length error: len = " << m_messageLength
                  << std::endl;
        return GNSS_MSG_ERROR;
    }
    for (int i = 0; i < 8; ++i)
        m_data.ion[i] = r8(body + 8 * i);
    // The log holds the week at 64 and the time at 68 ahead of A0 and A1, while the record wants
    // A0 and A1 first; hence the crossed offsets.
    m_data.utc[0] = r8(body + 72); // A0, s
    m_data.utc[1] = r8(body + 80); // A1, s/s
    m_data.utc[2] = static_cast<double>(u4(body + 68)); // tot, s
    m_data.utc[3] = static_cast<double>(u4(body + 64)); // WNt, weeks
    call(GNSS_MSG_IONO, m_data.ion);
    m_receivedLogs |= NOVATEL_LOG_IONUTC;
    return GNSS_MSG_IONO;
}

int Novatel::parseBestpos(unsigned char* body)
{
    if (m_messageLength - HEADER_LENGTH < BESTPOS_FIELDS) {
        std::cout << "Novatel::gnss_msg_t Novatel::parseBestpos(uint8_t*):: length error: len = " << m_messageLength
                  << std::endl;
        return GNSS_MSG_ERROR;
    }
    // Cleared first, so that a log without a solution does not leave the previous position marked
    // valid. In that case the handler is not called, though GNSS_MSG_POS is still returned.
    m_data.posValid = false;
    if (u4(body) == 0) {
        // The third value adds the undulation to the height above mean sea level, which gives the
        // height above the ellipsoid: 100.0 + 45.5 = 145.5 m.
        const double lla[3] = { r8(body + 8), r8(body + 16), r8(body + 24) + r4(body + 32) };
        lla2xyz(lla, m_data.pos);
        m_data.posValid = true;
        call(GNSS_MSG_POS, &m_data);
    }
    return GNSS_MSG_POS;
}

// ---------------------------------------------------------------------------
// Interleaved NMEA
// ---------------------------------------------------------------------------

void Novatel::createNMEAParser()
{
    if (!m_nmea) m_nmea = new MicaNMEA();
    m_nmea->m_userData = this;
    // The lambda captures nothing, so the object travels through m_userData and is cast back here.
    m_nmea->m_handler = [](MicaNMEA::system_t system, MicaNMEA::msg_t kind, void* record, void* user) {
        return static_cast<Novatel*>(user)->onNmea(system, kind, record);
    };
}

bool Novatel::onNmea(MicaNMEA::system_t system, MicaNMEA::msg_t kind, void* record)
{
    if (system != MicaNMEA::SYS_GP) return false;
    // GSV sentences carry no time of their own, so they are dated with the week and seconds of the
    // last binary header.
    const GsvUpdate u = mergeGsvCallback(m_data.svnav, kind, record, m_data.week, m_tow);
    // A restarted list has lost the positions SATXYZ2 put there, so that log has to come again
    // before the epoch counts as complete.
    if (u.restarted) m_receivedLogs &= ~NOVATEL_LOG_SATXYZ2;
    if (u.merged) m_receivedLogs |= NOVATEL_LOG_GPGSV;
    return true;
}

// ---------------------------------------------------------------------------
// Response echo
// ---------------------------------------------------------------------------

namespace {

// Bytes of a receiver's answer echoed on the console; the rest of a longer
// answer is counted and said at the end of the echo.
constexpr size_t kEchoedBytes = 300;

// A 3-character window over the received bytes and an echo flag; an echo starts
// when the window reads one of the prefixes and ends at the line end.
struct ResponseEcho {
    char window[3] = { 0, 0, 0 };
    bool echo = false;
    size_t shown = 0; // bytes of the answer echoed
    size_t cut = 0; // bytes of the answer beyond kEchoedBytes

    // The echo ends: the bytes left out said, then the line end when one came.
    void stop(bool lineEnd)
    {
        if (cut) std::cout << text::cutMarker(cut);
        if (lineEnd) std::cout << std::endl;
        else if (cut) std::cout << std::flush;
        echo = false;
        shown = cut = 0;
    }

    void feed(char byte, bool reset, const char* const* prefixes, int count)
    {
        // isprint and isspace need a value in the unsigned char range; a plain char may be
        // negative for bytes from 0x80 up.
        const unsigned char u = static_cast<unsigned char>(byte);
        if (reset) {
            echo = false;
            shown = cut = 0;
            window[0] = window[1] = 0;
            window[2] = byte;
            return;
        }
        // Such a byte belongs to binary data, not to an answer. It ends a running echo without a
        // line end and empties the window, so a prefix cannot match across it.
        if (!std::isprint(u) && !std::isspace(u)) {
            window[0] = window[1] = window[2] = 0;
            if (echo) stop(false);
            return;
        }
        window[0] = window[1];
        window[1] = window[2];
        window[2] = byte;
        if (!echo) {
            for (int i = 0; i < count; ++i) {
                // The window has no terminating zero, so the comparison is limited to its three
                // characters.
                if (std::strncmp(window, prefixes[i], 3) == 0) {
                    echo = true;
                    shown = 3;
                    std::cout.write(window, 3);
                    std::cout.flush();
                    // The byte that completed the prefix was written with the window; returning
                    // here keeps it from being echoed twice.
                    return;
                }
            }
            return;
        }
        // The line end closes the echo and is not counted. For "\r\n" the '\r' does this, and the
        // '\n' then merely passes through the window.
        if (byte == '\r' || byte == '\n') {
            stop(true);
        } else if (shown < kEchoedBytes) {
            ++shown;
            // A tab, vertical tab or form feed of the answer as \xNN.
            std::cout << text::printable(&byte, 1) << std::flush;
        } else {
            // An answer of 350 bytes shows 300, counting the three of the prefix, and leaves cut
            // at 50 for stop() to report.
            ++cut;
        }
    }
};

} // namespace

void Novatel::printResponseError(char byte, bool reset)
{
    static ResponseEcho state; // shared by every instance
    static const char* const prefixes[] = { "<ER" };
    state.feed(byte, reset, prefixes, 1);
}

void Novatel::printResponse(char byte, bool reset)
{
    static ResponseEcho state; // shared by every instance
    static const char* const prefixes[] = { "[CO", "[US", "[IC", "<OK", "<ER", "$GP" };
    // The count must match the number of prefixes listed above.
    state.feed(byte, reset, prefixes, 6);
}

void Novatel::printResponse(unsigned int timeoutMs)
{
    if (!m_device) return;
    printResponse(0, true);
    unsigned int silent = 0;
    // Each read waits up to 100 ms and a received byte starts the count again. The test includes
    // equality, so 500 allows six silent reads in a row and 0 still allows one.
    while (silent <= timeoutMs / 100) {
        char c = 0;
        if (m_device->read(&c, 1, 100) == 1) {
            printResponse(c, false);
            silent = 0;
        } else {
            ++silent;
            if (m_device->eos()) break;
        }
    }
}

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

bool Novatel::sendCommand(const std::string& text)
{
    echoCommand(text);
    // A partial write counts as a failure, just like none at all.
    const bool whole = m_device->write(text.data(), text.size()) == static_cast<int64_t>(text.size());
    sleepMs(50);
    return whole;
}

bool Novatel::configure()
{
    if (!m_device) return false;
    if (!m_device->live()) return true;
    bool whole = true; // the device took every command whole
    // The command stands before && so that it is sent even after an earlier one failed; the other
    // way round, the first failure would suppress the rest.
    auto send = [&](const std::string& text) { whole = sendCommand(text) && whole; };
    if (!m_port.empty()) send("interfacemode " + m_port + " novatel novatel off\r\n");
    send("log bestposb ontime 1\r\n");
    send("log rangeb ontime 1\r\n");
    send("log gpsephemb onchanged\r\n");
    // The optional logs follow m_requiredLogs, so a change to that mask has to be made before this
    // call to take effect.
    if (m_requiredLogs & NOVATEL_LOG_IONUTC) send("log ionutcb onchanged\r\n");
    if (m_requiredLogs & NOVATEL_LOG_SATXYZ2) {
        send("log satxyz2b ontime 1\r\n");
        send("log gpgsv ontime 1\r\n");
    }
    if (!whole) {
        std::cerr << "Novatel::configure: the configuration could not be written" << std::endl;
        return false;
    }
    std::cout << "Novatel:: configuration done\n" << std::flush;
    return true;
}

bool Novatel::configure(const std::string& command)
{
    if (!m_device) return false;
    if (!m_device->live()) return true;
    // A failed interfacemode line does not hold back the command itself, but the result is then
    // false.
    const bool port = m_port.empty() || sendCommand("interfacemode " + m_port + " novatel novatel off\r\n");
    return sendCommand(command) && port;
}

bool Novatel::unconfigure()
{
    // Unlike in configure(), having no device counts as success, as there is nothing to switch
    // off.
    if (!m_device || !m_device->live()) return true;
    bool whole = true; // the device took every command whole
    auto send = [&](const std::string& text) { whole = sendCommand(text) && whole; };
    if (!m_port.empty()) {
        // With a port name one command ends the logs on that port. Without one, each log that
        // configure() requested is ended by name, so the two lists must be kept in step and
        // m_requiredLogs must not change between the calls.
        send("unlogall " + m_port + "\r\n");
        send("interfacemode " + m_port + " novatel novatel on\r\n");
    } else {
        send("unlog bestposb\r\n");
        send("unlog rangeb\r\n");
        send("unlog gpsephemb\r\n");
        if (m_requiredLogs & NOVATEL_LOG_SATXYZ2) {
            send("unlog satxyz2b\r\n");
            send("unlog gpgsv\r\n");
        }
        if (m_requiredLogs & NOVATEL_LOG_IONUTC) send("unlog ionutcb\r\n");
    }
    if (!whole) {
        std::cerr << "Novatel::unconfigure: the un-configuration could not be written" << std::endl;
        return false;
    }
    std::cout << "Novatel:: unconfiguration done\n" << std::flush;
    return true;
}
