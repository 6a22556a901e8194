// u-blox receiver driver.
#include "drivers/ublox/ublox.h"

#include "drivers/novatel/readerpace.h"
#include "drivers/novatel/receiverrecord.h"

#include "gnss/bits.h"
#include "gnss/frames.h"
#include "gnss/gpstime.h"
#include "gnss/lnav.h"
#include "io/stream.h"
#include "quorra/assert.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <iostream>

namespace {

// Little-endian fields of a payload.
template <typename T> T field(const unsigned char* p)
{
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}
uint8_t u1(const unsigned char* p)
{
    return p[0];
}
int8_t i1(const unsigned char* p)
{
    return static_cast<int8_t>(p[0]);
}
uint16_t u2(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
int16_t i2(const unsigned char* p)
{
    return static_cast<int16_t>(u2(p));
}
uint32_t u4(const unsigned char* p)
{
    return field<uint32_t>(p);
}
int32_t i4(const unsigned char* p)
{
    return field<int32_t>(p);
}
double r8(const unsigned char* p)
{
    return field<double>(p);
}
void put2(unsigned char* p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void put4(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

using readerpace::sleepMs;

constexpr int GPS_SYSTEM_MASK = 1;
constexpr int HEADER_BYTES = 6; // sync, class, id, length
constexpr long OBS_PACING_MS = 50; // pause after each epoch of a replayed file: at most 20 epochs/s
constexpr double MGA_PI = 3.14159265359; // semicircles to radians in MGA-GPS ephemerides

// Payload sizes (bytes).
constexpr int RAWX_HEADER = 16;
constexpr int RAWX_RECORD = 32;
// Tracking-status bits of an RXM-RAWX record.
constexpr int RAWX_PR_VALID = 0x01; // pseudorange valid
constexpr int RAWX_CP_VALID = 0x02; // carrier phase valid
constexpr int RAWX_HALF_CYCLE_VALID = 0x04; // half-cycle ambiguity resolved
constexpr int SFRBX_HEADER = 8;
constexpr int SFRBX_WORD = 4;
constexpr int NAVSAT_HEADER = 8;
constexpr int NAVSAT_RECORD = 12;
constexpr int MGA_EPH_LENGTH = 68;
constexpr int MGA_UTC_LENGTH = 20;
constexpr int MGA_IONO_LENGTH = 16;
constexpr int POSECEF_LENGTH = 20;
constexpr int POSLLH_LENGTH = 28;
constexpr int HPPOSECEF_LENGTH = 28;
constexpr int HPPOSLLH_LENGTH = 36;
constexpr int TIMEGPS_LENGTH = 16;
constexpr int ACK_LENGTH = 2;

// Position accuracy gates, m.
constexpr double ECEF_ACCURACY_GATE = 100.0;
constexpr double LLH_HACC_GATE = 50.0;

// RXM-SFRBX word layouts, told by the high byte of the first word.
constexpr int SFRBX_LNAV = 0x22; // LNAV: preamble 0x8B in bits 29..22
constexpr int SFRBX_CNAV = 0x8B; // CNAV message words: not decoded

constexpr int LNAV_WORDS = 10;
constexpr int LNAV_BYTES = 30;

// Satellite index of a GPS svId, or -1 for svId 0 and above 32.
int gpsIndex(int svId)
{
    return svId >= 1 && svId <= MAXSAT ? svId - 1 : -1;
}

// Prints "length error" for a payload shorter than the decoder needs.
bool shortPayload(const char* method, int length, long long need)
{
    if (length >= need) return false;
    std::cout << "UBlox::" << method << ":: length error: len = " << length << ", expected " << need
              << std::endl;
    return true;
}

// The GPS week whose time of week t lies within half a week of the reference.
int nearestWeek(gtime reference, double t)
{
    int week = 0;
    const double tow = time2gpstime(reference, &week);
    const double d = t - tow;
    if (d > GPS_HALF_WEEK_SECONDS) return week - 1;
    if (d < -GPS_HALF_WEEK_SECONDS) return week + 1;
    return week;
}

// Keeps a stream's formatting while the position lines switch it to fixed.
class FixedNotation {
public:
    explicit FixedNotation(std::ostream& os)
        : m_os(os)
        , m_flags(os.flags())
        , m_precision(os.precision())
    {
        m_os.setf(std::ios::fixed, std::ios::floatfield);
    }
    ~FixedNotation()
    {
        m_os.flags(m_flags);
        m_os.precision(m_precision);
    }
    FixedNotation(const FixedNotation&) = delete;
    FixedNotation& operator=(const FixedNotation&) = delete;

private:
    std::ostream& m_os;
    std::ios::fmtflags m_flags;
    std::streamsize m_precision;
};

// One key of the configuration message: its value when configuring and when
// un-configuring; the value size follows from bits 28..30 of the key.
struct ConfigItem {
    uint32_t key;
    uint16_t enable;
    uint16_t disable;
};

// Value bytes of a configuration key (size code in bits 28..30): 1 bit and
// 1 byte take one byte, then 2, 4 and 8 bytes.
int valueSize(uint32_t key)
{
    switch ((key >> 28) & 7) {
    case 1:
    case 2:
        return 1;
    case 3:
        return 2;
    case 4:
        return 4;
    case 5:
        return 8;
    default:
        return 0;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Free functions
// ---------------------------------------------------------------------------

uint16_t ubxChecksum(const unsigned char* data, unsigned int n)
{
    uint8_t a = 0;
    uint8_t b = 0;
    for (unsigned int i = 0; i < n; ++i) {
        a = static_cast<uint8_t>(a + data[i]);
        b = static_cast<uint8_t>(b + a);
    }
    return static_cast<uint16_t>(b << 8 | a);
}

int ubxSystemMask(int gnssId)
{
    static const int masks[] = { 1, 2, 8, 32, 0, 16, 4 };
    return gnssId >= 0 && gnssId <= 6 ? masks[gnssId] : 0;
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

UBlox::UBlox(Stream* device)
    : GNSSReceiver(device)
{
    clearReceiverRecord(m_data);
    m_data.week = -1; // no GPS week known yet
}

UBlox::~UBlox()
{
    // A reader thread still running is ended here rather than ending the process.
    stopReader(0);
    delete m_nmea;
    m_handler = nullptr;
}

void UBlox::setHandler(std::function<void(gnss_msg_t, void*, void*)> handler, void* user)
{
    m_handler = std::move(handler);
    m_userData = user;
}

// ---------------------------------------------------------------------------
// Reader thread
// ---------------------------------------------------------------------------

void UBlox::run()
{
    runReader([this] { loop(); });
}

void UBlox::loop()
{
    // A recorded file is replayed at most at 20 epochs per second.
    byteLoop([this] { return process(); }, OBS_PACING_MS);
}

bool UBlox::start(bool detach)
{
    return startReader("UBlox", detach, [this] { loop(); });
}

void UBlox::stop()
{
    // The reader first: its connect and look-up, when it is opening the
    // device again, end at once, and the closing commands do not wait for them.
    stopReader(0);
    if (m_configured && m_device && m_device->live()) {
        unconfigure();
        m_configured = false;
    }
}

long UBlox::datarate(bool reset)
{
    return byteRate(reset);
}

// ---------------------------------------------------------------------------
// Byte step
// ---------------------------------------------------------------------------

void UBlox::clearFrame()
{
    m_messageLength = 0;
    m_length = 0;
    m_buffer[0] = m_buffer[1] = 0;
}

int UBlox::process()
{
    QASSERT(m_device);
    char c = 0;
    const int got = readByte(c);
    if (got < 0) {
        m_state = GNSS_MSG_EOS;
        return GNSS_MSG_EOS;
    }
    if (got == 0) {
        if (m_state != GNSS_MSG_NONE && m_state != GNSS_MSG_NMEA_START) clearFrame();
        m_state = GNSS_MSG_NONE;
        sleepMs(10);
        return GNSS_MSG_NONE;
    }
    return feed(static_cast<unsigned char>(c));
}

int UBlox::process(unsigned char* data, unsigned int length)
{
    QASSERT(m_device);
    received(reinterpret_cast<const char*>(data), length);
    // Every byte as the byte step takes it: a bad frame is reported and the
    // next one decoded.
    int r = GNSS_MSG_NONE;
    bool failed = false;
    for (unsigned int i = 0; i < length; ++i) {
        r = feed(data[i]);
        failed = failed || r == GNSS_MSG_ERROR;
    }
    return failed ? GNSS_MSG_ERROR : r;
}

int UBlox::feed(unsigned char byte)
{
    // Bytes that a '$' in binary data made look like a sentence come back to
    // the frame hunt before the next received byte.
    return m_sentence.feed(byte, [this](unsigned char b) { return step(b); });
}

int UBlox::step(unsigned char byte)
{
    if (m_state != GNSS_MSG_NONE && m_state != GNSS_MSG_NMEA_START) clearFrame();
    if (!m_nmeaMode) {
        m_state = input(byte);
        if (m_state != GNSS_MSG_NMEA_START) return m_state;
        m_nmeaMode = true;
        m_state = GNSS_MSG_NONE;
        if (!m_nmea) createNMEAParser();
        m_sentence.start();
        return m_state;
    }
    m_state = m_sentence.add(*m_nmea, m_nmeaMode, byte);
    return m_state;
}

bool UBlox::findSync(unsigned char byte)
{
    m_buffer[0] = m_buffer[1];
    m_buffer[1] = byte;
    return m_buffer[0] == 0xB5 && m_buffer[1] == 0x62;
}

int UBlox::input(unsigned char byte)
{
    if (m_length == 0) {
        if (findSync(byte)) {
            m_length = 2;
            return GNSS_MSG_NONE;
        }
        return byte == '$' ? GNSS_MSG_NMEA_START : GNSS_MSG_NONE;
    }
    m_buffer[m_length++] = byte;
    if (m_length == HEADER_BYTES) {
        m_messageLength = u2(m_buffer + 4) + HEADER_BYTES;
        if (m_messageLength > MAX_PAYLOAD + HEADER_BYTES) {
            std::cerr << " UBlox::input:: exceed the max .msg length" << std::endl;
            clearFrame();
            return GNSS_MSG_ERROR;
        }
        return GNSS_MSG_NONE;
    }
    if (m_length > HEADER_BYTES - 1 && m_length >= m_messageLength + 2) {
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

int UBlox::parse()
{
    const unsigned char* b = m_buffer;
    const int cls = b[2];
    const int id = b[3];
    const int length = u2(b + 4);
    const uint16_t computed = ubxChecksum(b + 2, static_cast<unsigned int>(m_messageLength - 2));
    const uint16_t received = static_cast<uint16_t>(b[m_messageLength + 1] << 8 | b[m_messageLength]);
    if (computed != received) {
        std::cerr << "UBlox:parse: Checksum Error: class = " << std::hex << cls << ", id = " << id
                  << ", len = " << length << ", [0x" << computed << " =/= 0x" << received << "][CK_B CK_A]"
                  << std::dec << std::endl;
        return GNSS_MSG_ERROR;
    }
    const unsigned char* payload = b + HEADER_BYTES;
    switch (cls) {
    case CLASS_NAV:
        switch (id) {
        case ID_NAV_POSECEF:
            return parseNavPosEcef(payload, length);
        case ID_NAV_POSLLH:
            return parseNavPosLlh(payload, length);
        case ID_NAV_HPPOSECEF:
            return parseNavHpPosEcef(payload, length);
        case ID_NAV_HPPOSLLH:
            return parseNavHpPosLlh(payload, length);
        case ID_NAV_TIMEGPS:
            return parseNavTimeGps(payload, length);
        case ID_NAV_SAT:
            return parseNavSat(payload, length);
        default:
            return GNSS_MSG_SKIP;
        }
    case CLASS_RXM:
        if (id == ID_RXM_RAWX) return parseRmxRawx(payload, length);
        if (id == ID_RXM_SFRBX) return parseRmxSfrbx(payload, length);
        return GNSS_MSG_SKIP;
    case CLASS_ACK:
        if (id == ID_ACK_ACK || id == ID_ACK_NAK) return parseAck(id, payload, length);
        return GNSS_MSG_SKIP;
    case CLASS_MGA:
        if (id == ID_MGA_GPS) return parseMgaGps(payload, length);
        return GNSS_MSG_SKIP;
    default:
        return GNSS_MSG_SKIP;
    }
}

// ---------------------------------------------------------------------------
// Raw measurements and navigation subframes
// ---------------------------------------------------------------------------

int UBlox::parseRmxRawx(const unsigned char* p, int length)
{
    if (shortPayload("parseRmxRawx", length, RAWX_HEADER)) return GNSS_MSG_ERROR;
    const double rcvTow = r8(p); // s
    const int week = u2(p + 8);
    const int leap = i1(p + 10);
    const int n = u1(p + 11);
    const int status = u1(p + 12);
    if (shortPayload("parseRmxRawx", length, RAWX_HEADER + static_cast<long long>(RAWX_RECORD) * n))
        return GNSS_MSG_ERROR;
    if (week == 0) {
        std::cout << "GNSS invisiable" << std::endl;
        return GNSS_MSG_ERROR;
    }
    if (!(rcvTow >= 0.0 && rcvTow <= GPS_WEEK_SECONDS)) { // also NaN
        std::cout << "UBlox::parseRmxRawx:: receiver time out of range: " << rcvTow << std::endl;
        return GNSS_MSG_ERROR;
    }
    const int w = week; // the receiver's full week: used as it is
    const gtime t = gpstime2time(w, rcvTow);
    // Only a repeated time is refused; an earlier one passes (week rollover).
    // Position messages never take part in this comparison.
    if ((m_time.time != 0 || m_time.sec != 0) && m_time.time == t.time && m_time.sec == t.sec) {
        std::cout << "GNSS OBS data roll-back: current=" << static_cast<long long>(rcvTow)
                  << ", last=" << static_cast<long long>(time2gpstime(m_time, nullptr)) << std::endl;
        return GNSS_MSG_ERROR;
    }
    m_time = t;
    m_gpsTime = t;
    m_rawWeek = week;
    m_data.week = m_data.obs.week = w;
    m_lastTow = m_data.tow = m_data.obs.tow = rcvTow;
    if (status & 1) m_data.leapSeconds = leap;

    m_data.obs.clear();
    for (auto& s : m_data.svnav.data)
        s.prn = s.sat = -1;
    m_data.svnav.count = 0;

    const unsigned char* r = p + RAWX_HEADER;
    for (int i = 0; i < n; ++i, r += RAWX_RECORD) {
        const int gnssId = u1(r + 20);
        const int system = ubxSystemMask(gnssId);
        if (system == 0) {
            // Reported once per gnssId and run: a receiver tracking it sends it in every epoch.
            static std::atomic<bool> reported[256] {};
            if (!reported[gnssId].exchange(true))
                std::cerr << "UBloxs::parseTrackingStatus:: unknown system (" << gnssId << ")" << std::endl;
            continue;
        }
        if (system != GPS_SYSTEM_MASK) continue;
        int signal;
        switch (u1(r + 22)) {
        case 0:
            signal = 0;
            break; // L1 C/A
        case 3: // L2 CL
        case 4:
            signal = 1;
            break; // L2 CM
        default:
            continue;
        }
        const int svId = u1(r + 21);
        const int index = gpsIndex(svId);
        if (index < 0) continue; // svId 0 is no satellite; above 32 it would take PRN 1's slot
        gnss_obs_t* o = nullptr;
        try {
            o = &m_data.obs.entry(index, svId);
        } catch (const char*) {
            continue; // cannot happen with at most 32 distinct indices
        }
        o->prn = svId;
        o->sat = index;
        const int trk = u1(r + 30);
        gnss_signal_t& s = o->sig[signal];
        s.P = (trk & RAWX_PR_VALID) ? r8(r) : GNSS_NAN; // m
        // A phase is usable only with its half cycle resolved; when the
        // receiver resolved it by subtracting half a cycle (subHalfCyc), the
        // phase it reports already holds the subtraction and is taken as it is.
        // Its standard deviation (cpStdev) has no place in the record and is
        // left to the weighting.
        const bool phaseUsable = (trk & RAWX_CP_VALID) && (trk & RAWX_HALF_CYCLE_VALID);
        s.L = phaseUsable ? -r8(r + 8) : GNSS_NAN; // cycles, accumulated-Doppler sign
        s.cn0 = u1(r + 26); // dB-Hz
    }
    call(GNSS_MSG_OBS, &m_data);
    return GNSS_MSG_OBS;
}

int UBlox::parseRmxSfrbx(const unsigned char* p, int length)
{
    if (shortPayload("parseRmxSfrbx", length, SFRBX_HEADER)) return GNSS_MSG_ERROR;
    const int gnssId = u1(p);
    const int svId = u1(p + 1);
    const int count = u1(p + 4);
    if (shortPayload("parseRmxSfrbx", length, SFRBX_HEADER + static_cast<long long>(SFRBX_WORD) * count))
        return GNSS_MSG_ERROR;
    if (svId == 0 || ubxSystemMask(gnssId) != GPS_SYSTEM_MASK) return GNSS_MSG_SKIP;
    const int index = gpsIndex(svId);
    if (index < 0) return GNSS_MSG_SKIP;
    if (count == 0) return GNSS_MSG_SKIP;
    const int layout = p[SFRBX_HEADER + 3];
    if (layout == SFRBX_CNAV) return GNSS_MSG_SKIP;
    if (layout != SFRBX_LNAV) {
        std::cerr << "UBlox::decodeNav :: Error:: unknonw subframe preamble :: 0x" << std::hex << layout
                  << std::dec << std::endl;
        return GNSS_MSG_ERROR;
    }
    _gnss_ephemeris eph;
    std::memset(&eph, 0, sizeof(eph));
    const int r = decodeNav(index, p + SFRBX_HEADER, count, &eph, m_iono);
    if (r == 1) {
        // The subframes' 10-bit week belongs to the cycle of the receiver's
        // own full week, once one is known; before that, of the clock's.
        if (m_gpsTime.time != 0 || m_gpsTime.sec != 0) {
            int receiverWeek = 0;
            time2gpstime(m_gpsTime, &receiverWeek);
            resolveEphemerisWeek(eph, receiverWeek);
        }
        eph.PRN = svId;
        eph.sat = index;
        for (int i = 0; i < m_data.neph; ++i) {
            const _gnss_ephemeris& held = m_data.eph[i];
            if (held.sat == index && held.IODE == eph.IODE && held.IODC == eph.IODC) return GNSS_MSG_EPH;
        }
        _gnss_ephemeris copy = eph;
        call(GNSS_MSG_EPH, &copy);
        m_data.putEphemeris(eph);
        return GNSS_MSG_EPH;
    }
    if (r == 2) {
        if (std::memcmp(m_iono, m_data.ion, sizeof(m_iono)) == 0) return GNSS_MSG_IONO;
        std::memcpy(m_data.ion, m_iono, sizeof(m_iono));
        call(GNSS_MSG_IONO, m_data.ion);
        return GNSS_MSG_IONO;
    }
    return r == 0 ? GNSS_MSG_SKIP : GNSS_MSG_ERROR;
}

int UBlox::decodeNav(int satIndex, const unsigned char* words, int count, _gnss_ephemeris* eph, double* ion)
{
    if (satIndex < 0 || satIndex >= MAXSAT) return -1;
    unsigned char sf[LNAV_BYTES] = {};
    for (int i = 0; i < LNAV_WORDS && i < count; ++i) {
        const uint32_t d = (u4(words + 4 * i) >> 6) & 0xFFFFFF; // data bits 29..6
        sf[3 * i] = static_cast<unsigned char>(d >> 16);
        sf[3 * i + 1] = static_cast<unsigned char>(d >> 8);
        sf[3 * i + 2] = static_cast<unsigned char>(d);
    }
    const int id = (sf[5] >> 2) & 7; // bits 4..2 of the second word's data
    if (id < 1 || id > 5) return -1;
    std::memcpy(m_subframes[satIndex][id - 1], sf, LNAV_BYTES);
    bool ok = true;
    int result = 0;
    if (id == 3) {
        std::memset(eph, 0, sizeof(*eph));
        ok = decodeEphemeris(satIndex, eph);
        result = 1;
    } else if (id == 4) {
        ok = decodeSubframe(m_subframes[satIndex][3], nullptr, nullptr, ion, m_data.utc, &m_data.leapSeconds)
            == 4;
        result = 2;
    } else if (id < 3 && completeIssue(satIndex)) {
        // Subframes 2 and 3 of this issue came before subframe 1 (or 3 before
        // 2), as when the receiver starts listening in mid-frame: the
        // ephemeris is complete now rather than a whole frame later.
        std::memset(eph, 0, sizeof(*eph));
        return decodeEphemeris(satIndex, eph) ? 1 : 0;
    }
    if (!ok) {
        std::cout << "UBlox::int UBlox::decodeNav(int, uint8_t*, int, gnss_ephemeris_t*, double*):: subframe "
                     "error: "
                     "stano = "
                  << satIndex << std::endl;
        return -1;
    }
    return result;
}

bool UBlox::decodeEphemeris(int satIndex, _gnss_ephemeris* eph)
{
    for (int k = 1; k <= 3; ++k)
        if (decodeSubframe(m_subframes[satIndex][k - 1], eph, nullptr, nullptr, nullptr, nullptr) != k)
            return false;
    return true;
}

bool UBlox::completeIssue(int satIndex) const
{
    const unsigned char* sf1 = m_subframes[satIndex][0];
    const unsigned char* sf2 = m_subframes[satIndex][1];
    const unsigned char* sf3 = m_subframes[satIndex][2];
    // Subframe ids in bits 43..45 (IS-GPS-200 HOW); IODC low bits in subframe 1
    // word 8, IODE in subframe 2 word 3 and subframe 3 word 10.
    if (bits2uint(sf1, 43, 3) != 1 || bits2uint(sf2, 43, 3) != 2 || bits2uint(sf3, 43, 3) != 3) return false;
    const uint32_t iodc = bits2uint(sf1, 168, 8);
    return bits2uint(sf2, 48, 8) == iodc && bits2uint(sf3, 216, 8) == iodc;
}

// ---------------------------------------------------------------------------
// Assistance data
// ---------------------------------------------------------------------------

void UBlox::storeEphemeris(const _gnss_ephemeris& eph)
{
    m_data.putEphemeris(eph);
    _gnss_ephemeris copy = eph;
    call(GNSS_MSG_EPH, &copy);
}

int UBlox::parseMgaGps(const unsigned char* p, int length)
{
    if (shortPayload("parseMgaGps", length, 1)) return GNSS_MSG_ERROR;
    switch (p[0]) {
    case 1:
        return parseGpsEphem(p, length);
    case 5:
        return parseGpsUtc(p, length);
    case 6:
        return parseGpsIono(p, length);
    default:
        return GNSS_MSG_SKIP;
    }
}

int UBlox::parseGpsEphem(const unsigned char* p, int length)
{
    if (shortPayload("parseGpsEphem", length, MGA_EPH_LENGTH)) return GNSS_MSG_ERROR;
    const int svId = u1(p + 2);
    const int index = gpsIndex(svId);
    if (index < 0) {
        std::cout << "UBlox::gnss_msg_t UBlox::parseGpsEphem(const uint8_t*):: satellite number error: PRN = "
                  << svId << std::endl;
        return GNSS_MSG_ERROR;
    }
    _gnss_ephemeris e;
    std::memset(&e, 0, sizeof(e));
    e.PRN = svId;
    e.sat = index;
    e.IODC = u2(p + 8);
    e.IODE = e.IODC & 0xFF; // an ephemeris' IODE is the low 8 bits of its IODC
    e.sva = u1(p + 5);
    e.svh = u1(p + 6);
    e.fit = u1(p + 4);
    e.tgd = i1(p + 7) * std::ldexp(1.0, -31);
    e.toc = u2(p + 10) * 16.0;
    e.af2 = i1(p + 13) * std::ldexp(1.0, -55);
    e.af1 = i2(p + 14) * std::ldexp(1.0, -43);
    e.af0 = i4(p + 16) * std::ldexp(1.0, -31);
    e.crs = i2(p + 20) * std::ldexp(1.0, -5);
    e.deltan = i2(p + 22) * std::ldexp(1.0, -43) * MGA_PI;
    e.M0 = i4(p + 24) * std::ldexp(1.0, -31) * MGA_PI;
    e.cuc = i2(p + 28) * std::ldexp(1.0, -29);
    e.cus = i2(p + 30) * std::ldexp(1.0, -29);
    e.e = u4(p + 32) * std::ldexp(1.0, -33);
    const double sqrtA = u4(p + 36) * std::ldexp(1.0, -19);
    e.A = sqrtA * sqrtA;
    e.toe = u2(p + 40) * 16.0;
    e.cic = i2(p + 42) * std::ldexp(1.0, -29);
    e.OMEGA0 = i4(p + 44) * std::ldexp(1.0, -31) * MGA_PI;
    e.cis = i2(p + 48) * std::ldexp(1.0, -29);
    e.crc = i2(p + 50) * std::ldexp(1.0, -5);
    e.i0 = i4(p + 52) * std::ldexp(1.0, -31) * MGA_PI;
    e.omega = i4(p + 56) * std::ldexp(1.0, -31) * MGA_PI;
    e.OMEGAdot = i4(p + 60) * std::ldexp(1.0, -43) * MGA_PI;
    e.idot = i2(p + 64) * std::ldexp(1.0, -43) * MGA_PI;

    // The message carries no week: take the one that puts toe (and toc) within
    // half a week of the receiver's GPS time.
    if (m_gpsTime.time == 0 && m_gpsTime.sec == 0) {
        std::cout << "UBlox::parseGpsEphem:: no GPS time known yet, ephemeris dropped: PRN = " << svId
                  << ", IODC = " << e.IODC << ", toe = " << e.toe << std::endl;
        return GNSS_MSG_SKIP;
    }
    e.week = nearestWeek(m_gpsTime, e.toe);
    e.gtoe = gpstime2time(e.week, e.toe);
    e.gtoc = gpstime2time(nearestWeek(m_gpsTime, e.toc), e.toc);
    storeEphemeris(e);
    return GNSS_MSG_EPH;
}

int UBlox::parseGpsUtc(const unsigned char* p, int length)
{
    if (shortPayload("parseGpsUtc", length, MGA_UTC_LENGTH)) return GNSS_MSG_ERROR;
    m_data.utc[0] = i4(p + 4) * std::ldexp(1.0, -30); // A0, s
    m_data.utc[1] = i4(p + 8) * std::ldexp(1.0, -50); // A1, s/s
    m_data.utc[2] = u1(p + 13) * 4096.0; // tot, s
    m_data.utc[3] = u1(p + 14); // UTC week
    return GNSS_MSG_IONO;
}

int UBlox::parseGpsIono(const unsigned char* p, int length)
{
    if (shortPayload("parseGpsIono", length, MGA_IONO_LENGTH)) return GNSS_MSG_ERROR;
    static const int scale[8] = { -30, -27, -24, -24, 11, 14, 16, 16 }; // powers of two
    for (int i = 0; i < 8; ++i)
        m_data.ion[i] = i1(p + 4 + i) * std::ldexp(1.0, scale[i]);
    call(GNSS_MSG_IONO, m_data.ion);
    return GNSS_MSG_IONO;
}

// ---------------------------------------------------------------------------
// Positions, satellites, time, acknowledgements
// ---------------------------------------------------------------------------

int UBlox::positionEpoch(double tow, bool ecef, bool accepted, const double* xyz, gnss_msg_t kind)
{
    const double dt = tow - m_data.tow;
    if (m_data.week < 0 || (ecef ? dt >= 0.5 : dt > 0.5)) {
        int week = 0;
        utc2gpstime(timeget(), &week);
        m_data.week = week;
        m_data.tow = tow;
        m_lastTow = tow;
        m_rawWeek = week;
    }
    m_data.posValid = false;
    if (accepted) {
        for (int i = 0; i < 3; ++i)
            m_data.pos[i] = xyz[i];
        m_data.posValid = true;
        call(kind, &m_data);
    }
    return GNSS_MSG_POS;
}

int UBlox::llhEpoch(double tow, double lat, double lon, double h, double hacc)
{
    if (tow == m_data.tow) return GNSS_MSG_SKIP;
    const double lla[3] = { lat, lon, h }; // latitude first
    double xyz[3];
    lla2xyz(lla, xyz);
    return positionEpoch(tow, false, hacc < LLH_HACC_GATE, xyz, GNSS_MSG_POS);
}

int UBlox::parseNavPosEcef(const unsigned char* p, int length)
{
    if (shortPayload("parseNavPosEcef", length, POSECEF_LENGTH)) return GNSS_MSG_ERROR;
    const double t = u4(p) * 0.001; // s
    const double xyz[3] = { i4(p + 4) * 0.01, i4(p + 8) * 0.01, i4(p + 12) * 0.01 }; // m
    const double acc = u4(p + 16) * 0.01; // m
    FixedNotation fixed(std::cout);
    std::cout << "[POSECEF] tow: " << t << ", x: " << xyz[0] << ", y: " << xyz[1] << ", z: " << xyz[2]
              << ", acc: " << acc << " m" << std::endl;
    const int r = positionEpoch(t, true, acc < ECEF_ACCURACY_GATE, xyz, GNSS_MSG_POS);
    std::cout << "[POSECEF] tow: " << t << ", gps.week: " << m_data.week << ", gps.tow: " << m_data.tow
              << std::endl;
    return r;
}

int UBlox::parseNavPosLlh(const unsigned char* p, int length)
{
    if (shortPayload("parseNavPosLlh", length, POSLLH_LENGTH)) return GNSS_MSG_ERROR;
    const double t = u4(p) * 0.001; // s
    const double lon = i4(p + 4) * 1e-7; // degrees
    const double lat = i4(p + 8) * 1e-7; // degrees
    const double h = i4(p + 12) * 0.001; // ellipsoidal height, m
    const double hmsl = i4(p + 16) * 0.001; // m
    const double hacc = u4(p + 20) * 0.001; // m
    const double vacc = u4(p + 24) * 0.001; // m
    {
        FixedNotation fixed(std::cout);
        std::cout << "[POSLLH] tow: " << t << ", lon: " << lon << ", lat: " << lat << ", hgt: " << h
                  << ", hmsl: " << hmsl << ", hacc: " << hacc << ", vacc: " << vacc << " m" << std::endl;
    }
    return llhEpoch(t, lat, lon, h, hacc);
}

int UBlox::parseNavHpPosEcef(const unsigned char* p, int length)
{
    if (shortPayload("parseNavHpPosEcef", length, HPPOSECEF_LENGTH)) return GNSS_MSG_ERROR;
    const double t = u4(p + 4) * 0.001; // s
    const int flags = u1(p + 23);
    double xyz[3];
    for (int i = 0; i < 3; ++i) {
        xyz[i] = i4(p + 8 + 4 * i) * 0.01; // m
        if (flags == 0) xyz[i] += i1(p + 20 + i) * 1e-4; // 0.1 mm parts
    }
    const double acc = u4(p + 24) * 1e-4; // m
    std::cout << "[HPPOSECEF] tow: " << t << ", x: " << xyz[0] << ", y: " << xyz[1] << ", z: " << xyz[2]
              << ", acc: " << acc << " m"
              << ", flag: " << flags << std::endl;
    return positionEpoch(t, true, acc < ECEF_ACCURACY_GATE, xyz, GNSS_MSG_HPPOS);
}

int UBlox::parseNavHpPosLlh(const unsigned char* p, int length)
{
    if (shortPayload("parseNavHpPosLlh", length, HPPOSLLH_LENGTH)) return GNSS_MSG_ERROR;
    const int flags = u1(p + 3);
    const double t = u4(p + 4) * 0.001; // s
    double lon = i4(p + 8) * 1e-7; // degrees
    double lat = i4(p + 12) * 1e-7; // degrees
    double h = i4(p + 16) * 0.001; // ellipsoidal height, m
    double hmsl = i4(p + 20) * 0.001; // m
    if (flags == 0) {
        lon += i1(p + 24) * 1e-9;
        lat += i1(p + 25) * 1e-9;
        h += i1(p + 26) * 1e-4;
        hmsl += i1(p + 27) * 1e-4;
    }
    const double hacc = u4(p + 28) * 1e-4; // m
    const double vacc = u4(p + 32) * 1e-4; // m
    {
        FixedNotation fixed(std::cout);
        std::cout << "[HPPOSLLH] tow: " << t << ", lon: " << lon << ", lat: " << lat << ", hgt: " << h
                  << ", hmsl: " << hmsl << ", hacc: " << hacc << ", vacc: " << vacc << " m"
                  << ", flag: " << flags << std::endl;
    }
    return llhEpoch(t, lat, lon, h, hacc);
}

int UBlox::parseNavSat(const unsigned char* p, int length)
{
    if (shortPayload("parseNavSat", length, NAVSAT_HEADER)) return GNSS_MSG_ERROR;
    const int n = u1(p + 5);
    if (shortPayload("parseNavSat", length, NAVSAT_HEADER + static_cast<long long>(NAVSAT_RECORD) * n))
        return GNSS_MSG_ERROR;
    gnss_svnav_list& list = m_data.svnav;
    const unsigned char* r = p + NAVSAT_HEADER;
    for (int i = 0; i < n; ++i, r += NAVSAT_RECORD) {
        if (ubxSystemMask(u1(r)) != GPS_SYSTEM_MASK) continue;
        const int svId = u1(r + 1);
        const int index = gpsIndex(svId);
        if (index < 0) continue;
        gnss_svnav_t* s = nullptr;
        for (int k = 0; k < list.count; ++k)
            if (list.data[k].sat == index) s = &list.data[k];
        if (!s) {
            if (list.count >= MAXSVNAV) continue;
            s = &list.next();
            s->prn = svId;
            s->sat = index;
        }
        s->el = i1(r + 3); // degrees
        s->az = i2(r + 4); // degrees
    }
    return GNSS_MSG_SKIP;
}

int UBlox::parseNavTimeGps(const unsigned char* p, int length)
{
    if (shortPayload("parseNavTimeGps", length, TIMEGPS_LENGTH)) return GNSS_MSG_ERROR;
    if (u1(p + 11) & 1) {
        m_data.week = i2(p + 8);
        m_data.leapSeconds = i1(p + 10);
        m_data.tow = u4(p) * 0.001 + i4(p + 4) * 1e-9;
        m_gpsTime = gpstime2time(m_data.week, m_data.tow);
    }
    return GNSS_MSG_SKIP;
}

int UBlox::parseAck(int id, const unsigned char* p, int length)
{
    if (shortPayload("parseAck", length, ACK_LENGTH)) return GNSS_MSG_ERROR;
    m_ack = id == ID_ACK_ACK;
    m_ackClass = p[0];
    m_ackId = p[1];
    return GNSS_MSG_SKIP;
}

// ---------------------------------------------------------------------------
// Interleaved NMEA
// ---------------------------------------------------------------------------

void UBlox::createNMEAParser()
{
    if (!m_nmea) m_nmea = new MicaNMEA();
    m_nmea->m_userData = this;
    m_nmea->m_handler = [](MicaNMEA::system_t system, MicaNMEA::msg_t kind, void* record, void* user) {
        return static_cast<UBlox*>(user)->onNmea(system, kind, record);
    };
}

bool UBlox::onNmea(MicaNMEA::system_t system, MicaNMEA::msg_t kind, void* record)
{
    if (system != MicaNMEA::SYS_GP) return false;
    mergeGsvCallback(m_data.svnav, kind, record, m_rawWeek, m_lastTow);
    return true;
}

// ---------------------------------------------------------------------------
// Configuration messages
// ---------------------------------------------------------------------------

unsigned char* UBlox::buildHeader(unsigned char* buffer, unsigned short** lengthField)
{
    buffer[0] = 0xB5;
    buffer[1] = 0x62;
    buffer[2] = CLASS_CFG;
    buffer[3] = ID_CFG_VALSET;
    const unsigned short four = 4;
    std::memcpy(buffer + 4, &four, 2); // host order until build() writes it out
    buffer[6] = 0; // version
    buffer[7] = 0x01; // layer: RAM only; the program configures the receiver at each start
    buffer[8] = buffer[9] = 0; // reserved
    if (lengthField) *lengthField = reinterpret_cast<unsigned short*>(buffer + 4);
    return buffer + 10;
}

unsigned long long UBlox::build(
    unsigned char* buffer, unsigned long long size, std::function<void(unsigned char*, unsigned short*)> fill)
{
    if (!buffer || size < 12) {
        std::cout << "UBlox::build:: the length of the message exceed the bufsize" << std::endl;
        return 0;
    }
    unsigned short* lengthField = nullptr;
    unsigned char* keys = buildHeader(buffer, &lengthField);
    if (fill) fill(keys, lengthField);
    unsigned short length = 0;
    std::memcpy(&length, buffer + 4, 2);
    put2(buffer + 4, length); // little-endian on the wire
    const unsigned long long total = length + 8ULL;
    if (total > size) {
        std::cout << "UBlox::build:: the length of the message exceed the bufsize" << std::endl;
        return 0;
    }
    const uint16_t ck = ubxChecksum(buffer + 2, static_cast<unsigned int>(length + 4));
    buffer[length + 6] = static_cast<unsigned char>(ck);
    buffer[length + 7] = static_cast<unsigned char>(ck >> 8);
    return total;
}

int UBlox::buildDefaultMessage(unsigned char* buffer, unsigned long long size, bool enable, int port)
{
    if (!buffer || size < CONFIG_MESSAGE_LENGTH) return 0;
    if (port != PORT_UART1 && port != PORT_UART2 && port != PORT_USB) {
        port = PORT_USB;
        enable = true;
    }
    // Port protocol keys: UBX, NMEA and RTCM 3 output of the port.
    static const uint32_t protocolKeys[3][3] = {
        { 0x10740001, 0x10740002, 0x10740004 }, // UART1
        { 0x10760001, 0x10760002, 0x10760004 }, // UART2
        { 0x10780001, 0x10780002, 0x10780004 }, // USB
    };
    const uint32_t* proto = protocolKeys[port - 1];
    const uint32_t p = static_cast<uint32_t>(port);
    const ConfigItem items[] = {
        { proto[0], 1, 0 }, // UBX output on the port
        { proto[1], 0, 0 }, // NMEA output
        { proto[2], 0, 0 }, // RTCM 3 output
        { 0x1031001F, 1, 0 }, // GPS enabled
        { 0x10310001, 1, 0 }, // GPS L1 C/A
        { 0x10310003, 1, 0 }, // GPS L2C
        { 0x10310021, 0, 0 }, // Galileo
        { 0x10310022, 0, 0 }, // BeiDou
        { 0x10310024, 0, 0 }, // QZSS
        { 0x10310025, 0, 0 }, // GLONASS
        { 0x30210001, 1000, 1000 }, // measurement period, ms
        { 0x30210002, 1, 1 }, // measurements per navigation solution
        { 0x20210003, 1, 1 }, // time reference: GPS
        { 0x209102A4 + p, 1, 1 }, // RXM-RAWX rate on the port
        { 0x20910231 + p, 1, 1 }, // RXM-SFRBX rate on the port
        { 0x20910024 + p, 1, 1 }, // NAV-POSECEF rate on the port
    };
    unsigned short* lengthField = nullptr;
    unsigned char* k = buildHeader(buffer, &lengthField);
    for (const ConfigItem& it : items) {
        put4(k, it.key);
        k += 4;
        const uint16_t v = enable ? it.enable : it.disable;
        const int n = valueSize(it.key);
        for (int i = 0; i < n; ++i)
            *k++ = i < 2 ? static_cast<unsigned char>(v >> (8 * i)) : 0;
    }
    const int length = static_cast<int>(k - buffer) - HEADER_BYTES;
    put2(buffer + 4, static_cast<uint16_t>(length));
    const uint16_t ck = ubxChecksum(buffer + 2, static_cast<unsigned int>(length + 4));
    *k++ = static_cast<unsigned char>(ck);
    *k++ = static_cast<unsigned char>(ck >> 8);
    return static_cast<int>(k - buffer);
}

bool UBlox::sendMessage(bool enable)
{
    unsigned char msg[CONFIG_MESSAGE_LENGTH];
    const int n = buildDefaultMessage(msg, sizeof(msg), enable, PORT_USB);
    return n > 0 && m_device->write(reinterpret_cast<const char*>(msg), static_cast<size_t>(n)) == n;
}

bool UBlox::configure()
{
    if (!m_device || !m_device->live()) return false;
    if (!sendMessage(true)) {
        std::cerr << "UBlox::configure:[USB] the configuration could not be written" << std::endl;
        return false;
    }
    std::cout << "UBlox::configure:[USB] configuration done" << std::endl;
    m_configured = true;
    return true;
}

bool UBlox::unconfigure()
{
    if (!m_device || !m_device->live()) return false;
    if (!sendMessage(false)) {
        std::cerr << "UBlox::unconfigure: the un-configuration could not be written" << std::endl;
        return false;
    }
    std::cout << "UBlox:: unconfiguration done" << std::endl;
    return true;
}

bool UBlox::configure(int /*port*/)
{
    if (!m_device || !m_device->live()) return false;
    std::cerr << "UBlox::configure: only support USB, UART1, or UART2 ports" << std::endl;
    return false;
}
