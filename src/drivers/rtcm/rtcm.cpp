// RTCM 3 decoder and TARVO correction epoch assembly.
#include "drivers/rtcm/rtcm.h"

#include "gnss/bits.h"
#include "gnss/gpstime.h"
#include "gnss/lnav.h"
#include "gnss/svnav.h"
#include "gnss/tarvo.h"
#include "io/stream.h"
#include "io/tcpstream.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <iostream>

namespace {

// CRC-24Q (polynomial 0x1864CFB, initial value 0), one table entry per byte value.
struct Crc24qTable {
    uint32_t t[256];
    // Each entry is the CRC of one byte value: the byte enters at bits 16 to 23 and is shifted out
    // in eight polynomial steps. For 1 the bit leaves in the last step, so the entry is 0x864CFB.
    Crc24qTable()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t crc = i << 16;
            for (int k = 0; k < 8; ++k) {
                crc <<= 1;
                if (crc & 0x1000000u) crc ^= 0x1864CFBu;
            }
            t[i] = crc & 0xFFFFFFu;
        }
    }
};

} // namespace

// Works byte by byte through the table, which is built at the first call. The value stays within
// 24 bits; an empty input gives 0.
uint32_t rtcm3Crc24q(const unsigned char* p, unsigned int n)
{
    static const Crc24qTable table;
    uint32_t crc = 0;
    for (unsigned int i = 0; i < n; ++i)
        crc = ((crc << 8) & 0xFFFFFFu) ^ table.t[((crc >> 16) ^ p[i]) & 0xFFu];
    return crc;
}

namespace {

constexpr double PRUNIT_GPS = 299792.458; // pseudorange modulus of 1002/1004, m (1 light-ms)
constexpr double LAMBDA_L1 = 0.19029367279836; // GPS L1 wavelength, m
constexpr double LAMBDA_L2 = 0.24421021342457; // GPS L2 wavelength, m
constexpr double SC_PI = 3.1415926535898; // value of pi used by the GPS broadcast orbit equations
constexpr int32_t INVALID_PHASE_DIFF = -524288; // 20-bit phase range - pseudorange: no value
constexpr int32_t INVALID_CODE_DIFF = -8192; // 14-bit L2 - L1 pseudorange: no value
constexpr uint32_t TARVO_EPOCH_NONE = 0xFFFFFFFFu;
constexpr uint32_t TARVO_EPOCH_MODULUS = 1u << 20; // epoch times are 20-bit fields

double sc2(int e)
{
    return std::ldexp(1.0, e);
}

} // namespace

MicaRTCM3::MicaRTCM3(Stream* source)
    : m_stream(source)
{
    std::memset(m_buffer, 0, sizeof(m_buffer));
    std::memset(&m_ephemerisList, 0, sizeof(m_ephemerisList));
    // Empty slots need -1 because 0 is the satellite index of PRN 1: with zeros, parseType1019()
    // would take the first empty slot for a stored PRN 1.
    for (_gnss_ephemeris& e : m_ephemerisList.items)
        e.PRN = e.sat = -1;
    std::memset(&m_stationData, 0, sizeof(m_stationData));
    m_stationData.obs.clear();
    for (gnss_svnav_t& s : m_stationData.svnav.data)
        s.prn = s.sat = -1;
    m_tarvoData.reset();
}

MicaRTCM3::~MicaRTCM3()
{
    m_stationPositions.clear();
    m_handler = nullptr;
    // A still joinable reader thread ends the process here (std::thread rule):
    // stop() must come first.
}

const char* MicaRTCM3::toSystemString(int system)
{
    switch (system) {
    case 1:
        return "GPS";
    case 2:
        return "SBAS";
    case 4:
        return "GLONASS";
    case 8:
        return "Galileo";
    case 16:
        return "QZSS";
    case 32:
        return "BeiDou";
    case 64:
        return "IRN";
    case 128:
        return "LEO";
    case 255:
        return "ALL";
    default:
        return "NONE";
    }
}

// The handler runs inside this call, on the thread that feeds process(). The pointers lead to
// locals of the parser or to members that are reused, so it must copy what it keeps.
void MicaRTCM3::raise(int message, int sub, void* data, void* extra)
{
    if (m_handler) m_handler(message, sub, data, extra, m_userData);
}

// ---------------------------------------------------------------------------
// Framing
// ---------------------------------------------------------------------------

int MicaRTCM3::process(unsigned char byte)
{
    // m_length == 0 means that the decoder looks for a frame start; bytes before 0xD3 are dropped
    // and do not reach the raw log.
    if (m_length == 0) {
        if (byte != 0xD3) return 0;
        m_buffer[0] = byte;
        m_length = 1;
        m_messageLength = 0;
        if (m_rawLog) m_rawLog->write(reinterpret_cast<const char*>(&byte), 1);
        return 0;
    }
    m_buffer[m_length++] = byte;
    if (m_rawLog) m_rawLog->write(reinterpret_cast<const char*>(&byte), 1);
    if (m_length == 3) {
        // The length is 10 bits wide, so a frame takes at most 1023 + 6 = 1029 bytes in m_buffer.
        // The upper six bits of byte 1 are ignored.
        m_messageLength = (static_cast<unsigned int>(m_buffer[1] & 0x03) << 8) | m_buffer[2];
        return 0;
    }
    // The 6 are three leading bytes and three CRC bytes: a 19-byte payload is complete at 25
    // bytes. After the second byte m_messageLength is still 0, and the test returns here as well.
    if (m_length < m_messageLength + 6) return 0;
    // Reset before parse(), so that the next byte starts a new frame search even after an
    // exception or a bad CRC.
    m_length = 0;
    // Outside bytes must never end the reading thread: a decoder that throws
    // (a full record list) costs only its message.
    try {
        return parse();
    } catch (const char* what) {
        std::cerr << "MicaRTCM3::process:: message dropped: " << what << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "MicaRTCM3::process:: message dropped: " << e.what() << std::endl;
    }
    return -1;
}

// The result is that of the last byte, so codes of frames that end earlier in the block are not
// returned; their events are raised all the same.
int MicaRTCM3::process(const unsigned char* data, unsigned long long n)
{
    int result = 0;
    for (unsigned long long i = 0; i < n; ++i)
        result = process(data[i]);
    return result;
}

// Checks the frame and passes it on by message number. The codes are -1 for an error, 0 for
// nothing to report, 1 for an observation epoch, 2 for an ephemeris and 4 for a TARVO message.
int MicaRTCM3::parse()
{
    const unsigned int n = m_messageLength;
    const uint32_t computed = rtcm3Crc24q(m_buffer, n + 3);
    const uint32_t received = bits2uint(m_buffer, static_cast<int>(8 * (n + 3)), 24);
    if (computed != received) {
        std::cerr << std::hex << "MicaRTCM3::parse:: crc check error: expected:: 0x" << computed
                  << ", received: 0x" << received << std::dec << " (len:" << n << ")" << std::endl;
        return -1;
    }
    // A frame too short for a message number is read as number 0 (ignored).
    const int message = n >= 2 ? static_cast<int>((m_buffer[3] << 4) | (m_buffer[4] >> 4)) : 0;
    // The number is the first 12 payload bits: 0x3E followed by 0xD0 gives 0x3ED = 1005.
    switch (message) {
    case 1001:
        return parseType1001();
    case 1002:
        return parseType1002();
    case 1003:
        return parseType1003();
    case 1004:
        return parseType1004();
    case 1005:
        return parseType1005();
    case 1006:
        return parseType1006();
    case 1007:
        return parseType1007();
    case 1013:
        return parseType1013();
    case 1019:
        return parseType1019();
    case 1033:
        return parseType1033();
    case 4055:
    case 4060:
        return parseTypeTARVO(message);
    case 4090:
        return parseType4090();
    default:
        // parseMSM() takes its table index from the number, so this range must stay within its
        // seven decades. Numbers in it that are no MSM1 to MSM7 come back as 0.
        return message >= 1071 && message <= 1137 ? parseMSM(message) : 0;
    }
}

// ---------------------------------------------------------------------------
// Observations 1001..1004
// ---------------------------------------------------------------------------

int MicaRTCM3::parseHeader1001to4(rtcm3_header_t* h)
{
    if (payloadBits() < 56) {
        std::cerr << "MicaRTCM3::parseHeader1001to4::  length error" << std::endl;
        return -1;
    }
    const unsigned char* p = payload();
    h->message = static_cast<int>(bits2uint(p, 0, 12));
    h->station = static_cast<int>(bits2uint(p, 12, 12));
    h->tow = bits2uint(p, 24, 30) * 0.001;
    h->sync = static_cast<int>(bits2uint(p, 54, 1));
    h->nsat = static_cast<int>(bits2uint(p, 55, 5));
    return 0;
}

// Reads the header alone: 1 means that no more messages of this epoch follow, 0 that some do. No
// observations are decoded or raised.
int MicaRTCM3::parseType1001()
{
    rtcm3_header_t h;
    if (parseHeader1001to4(&h) < 0) return -1;
    return h.sync == 0 ? 1 : 0;
}

int MicaRTCM3::parseType1003()
{
    return parseType1001();
}

namespace {
// An observation entry as a decoder starts it: ids -1, no values.
void emptyEntry(gnss_obs_t& o)
{
    std::memset(o.reserved, 0, sizeof(o.reserved));
    o.sat = o.sat2 = o.prn = -1;
    for (gnss_signal_t& s : o.sig) {
        s.code = s.lock = 0;
        s.P = s.L = s.cn0 = GNSS_NAN;
        s.reserved1[0] = s.reserved1[1] = s.reserved2 = 0.0;
    }
}

// The whole array is reset, not just count, so a reused record such as m_stationData.obs shows no
// satellite of the last epoch.
void emptyObservations(_gnss_obs& obs, double tow)
{
    obs.count = 0;
    obs.week = 0;
    obs.tow = tow;
    for (gnss_obs_t& o : obs.data)
        emptyEntry(o);
}
} // namespace

// Reads the 74 bits that start each satellite block of 1002 and 1004. Satellite ids above 32 are
// refused, and the callers then skip the block without storing an entry.
bool MicaRTCM3::decodeL1(int pos, gnss_obs_t& o)
{
    const unsigned char* p = payload();
    const int id = static_cast<int>(bits2uint(p, pos, 6));
    if (id > 32) return false;
    const int code = static_cast<int>(bits2uint(p, pos + 6, 1));
    const uint32_t pr = bits2uint(p, pos + 7, 24);
    const int32_t ppr = bits2int(p, pos + 31, 20);
    const int lock = static_cast<int>(bits2uint(p, pos + 51, 7));
    const uint32_t amb = bits2uint(p, pos + 58, 8);
    const uint32_t cnr = bits2uint(p, pos + 66, 8);

    o.prn = id;
    o.sat = id == 0 ? -1 : id - 1;
    gnss_signal_t& s = o.sig[0];
    s.code = code;
    s.lock = lock;
    const double x = pr * 0.02;
    // The 24-bit field at 0.02 m can reach 335544.3 m, beyond one light-millisecond, so it is
    // reduced before the whole milliseconds are added. Example: amb 75 and pr 1000000 give
    // 22484434.35 + 20000 = 22504434.35 m.
    const double P1 = amb * PRUNIT_GPS + (x - std::floor(x / PRUNIT_GPS) * PRUNIT_GPS);
    s.P = P1;
    // The field is phase range minus pseudorange in 0.5 mm, so P1 is added back before the
    // division turns metres into cycles.
    s.L = ppr == INVALID_PHASE_DIFF ? GNSS_NAN : (ppr * 0.0005 + P1) / LAMBDA_L1;
    s.cn0 = cnr * 0.25;
    return true;
}

int MicaRTCM3::parseType1002()
{
    rtcm3_header_t h;
    if (parseHeader1001to4(&h) < 0) return -1;
    _gnss_obs obs;
    emptyObservations(obs, h.tow);
    // The length is tested per satellite: a message that is too short still gives the satellites
    // that fit. Four satellites need 64 + 4 * 74 = 360 bits.
    for (int k = 0; k < h.nsat && payloadBits() >= 64u + 74u * (k + 1); ++k) {
        gnss_obs_t tmp;
        emptyEntry(tmp);
        if (!decodeL1(64 + 74 * k, tmp)) continue;
        obs.next() = tmp;
    }
    raise(1002, h.station, &obs, nullptr);
    return 1;
}

// Decodes into m_stationData.obs, raises it, and then goes on to build a station epoch if
// position, ephemerides and common satellites are there. If one of them is missing the method
// still returns 1, since the observations were already raised.
int MicaRTCM3::parseType1004()
{
    rtcm3_header_t h;
    if (parseHeader1001to4(&h) < 0) return -1;
    _gnss_obs& obs = m_stationData.obs;
    emptyObservations(obs, h.tow);
    const unsigned char* p = payload();
    // A block is the 74 bits of L1 plus 51 of L2: 2 + 14 + 20 + 7 + 8.
    for (int k = 0; k < h.nsat && payloadBits() >= 64u + 125u * (k + 1); ++k) {
        const int pos = 64 + 125 * k;
        gnss_obs_t tmp;
        emptyEntry(tmp);
        if (!decodeL1(pos, tmp)) continue;
        const double P1 = tmp.sig[0].P;
        gnss_signal_t& s = tmp.sig[1];
        s.code = static_cast<int>(bits2uint(p, pos + 74, 2));
        const int32_t dpr = bits2int(p, pos + 76, 14);
        const int32_t ppr = bits2int(p, pos + 90, 20);
        s.lock = static_cast<int>(bits2uint(p, pos + 110, 7));
        s.P = dpr == INVALID_CODE_DIFF ? GNSS_NAN : P1 + dpr * 0.02;
        // The L2 phase is also sent against the L1 pseudorange, so it can have a value while the
        // L2 pseudorange has none.
        s.L = ppr == INVALID_PHASE_DIFF ? GNSS_NAN : (P1 + ppr * 0.0005) / LAMBDA_L2;
        s.cn0 = bits2uint(p, pos + 117, 8) * 0.25;
        obs.next() = tmp;
    }
    raise(1004, h.station, &obs, &m_ephemerisList);

    if (m_stationPositions.empty()) return 1;
    const auto it = m_stationPositions.find(h.station);
    if (it == m_stationPositions.end()) {
        std::cerr << "STATION position not received" << std::endl;
        return 1;
    }
    if (!(m_ephemerisList.count > 4 && obs.count > 4)) return 1;
    m_stationData.week = obs.week;
    m_stationData.tow = obs.tow;
    m_stationData.pos[0] = it->second.x;
    m_stationData.pos[1] = it->second.y;
    m_stationData.pos[2] = it->second.z;
    int prns[MAXOBS];
    for (int i = 0; i < obs.count; ++i)
        prns[i] = obs.data[i].prn;
    gnss_svnav_list& list = m_stationData.svnav;
    list.count = 0;
    for (gnss_svnav_t& s : list.data)
        s.prn = s.sat = -1;
    svnav(m_stationData.pos, m_ephemerisList, m_elevationMask, prns, obs.count, obs.tow, list);
    if (commonlist(obs, list) == 0) return 1;
    // The observation messages carry a time of week but no week, so the week comes from 1013 or
    // from an ephemeris.
    m_stationData.week = m_week;
    raise(RTCM_EVENT_STATION_EPOCH, h.station, &m_stationData, nullptr);
    return 1;
}

// ---------------------------------------------------------------------------
// Station messages
// ---------------------------------------------------------------------------

int MicaRTCM3::parseType1005()
{
    return parseStation(1005, 152);
}

int MicaRTCM3::parseType1006()
{
    return parseStation(1006, 168);
}

int MicaRTCM3::parseStation(int message, unsigned int minBits)
{
    if (payloadBits() < minBits) {
        std::cerr << "MicaRTCM3::parseType" << message << "::  length error" << std::endl;
        return -1;
    }
    const unsigned char* p = payload();
    const int station = static_cast<int>(bits2uint(p, 12, 12));
    // 38-bit ARP coordinates in 0.1 mm; the indicator bits between them are not read.
    vec3_t<double> arp { bit38d(p, 34) * 0.0001, bit38d(p, 74) * 0.0001, bit38d(p, 114) * 0.0001 };
    // Both 1005 and 1006 feed this map, which parseType1004() searches by station id; a newer
    // position replaces the old one.
    m_stationPositions[station] = arp;
    raise(message, station, &arp, nullptr);
    return 0;
}

int MicaRTCM3::parseType1007()
{
    // Bits 24..31 lie inside the frame buffer even for a shorter payload; the
    // length test below rejects such a message.
    const unsigned int counter = bits2uint(payload(), 24, 8);
    // Fixed fields take 12 + 12 + 8 + 8 = 40 bits and the counted text 8 bits per character, so
    // the length must match exactly: 20 characters need 200 bits.
    if (payloadBits() != 8 * counter + 40) {
        std::cerr << "MicaRTCM3::parseType1007::  length error (" << counter << ")" << std::endl;
        return -1;
    }
    return 0;
}

int MicaRTCM3::parseType1013()
{
    if (payloadBits() < 40) {
        std::cerr << "MicaRTCM3::parseType1013::  length error" << std::endl;
        return -1;
    }
    const unsigned char* p = payload();
    const int station = static_cast<int>(bits2uint(p, 12, 12));
    uint32_t mjd = bits2uint(p, 24, 16);
    // The 16-bit day rolls over on 2038-04-22: a day before the GPS epoch
    // (MJD 44244) is one of the next cycle.
    if (mjd < 44244u) mjd += 65536u;
    // Whole weeks since the GPS epoch, without a 1024-week rollover: MJD 60000 gives 15756 / 7 =
    // 2250.
    int week = static_cast<int>((mjd - 44244u) / 7u);
    // m_week may come from an ephemeris as well and is overwritten here; m_streamWeek is the value
    // against which parseType1019() resolves 10-bit weeks.
    m_week = week;
    m_streamWeek = week;
    raise(1013, station, &week, nullptr);
    return 0;
}

// Decodes one GPS ephemeris, keeps at most one per satellite in m_ephemerisList and raises it.
// Angles arrive in semicircles and are multiplied by SC_PI to give radians; sc2() supplies the
// power-of-two scales.
int MicaRTCM3::parseType1019()
{
    if (payloadBits() < 488) {
        std::cerr << "MicaRTCM3::parseType1019::  length error" << std::endl;
        return -1;
    }
    const unsigned char* p = payload();
    const int prn = static_cast<int>(bits2uint(p, 12, 6));
    if (prn > 40) return 0;
    _gnss_ephemeris e;
    std::memset(&e, 0, sizeof(e));
    e.PRN = prn;
    e.sat = prn2sat(prn);
    // The 10-bit week: resolved against the stream's own full week (1013),
    // else against the clock.
    const int week10 = static_cast<int>(bits2uint(p, 18, 10));
    e.week = m_streamWeek > 0 ? resolveWeek(week10, m_streamWeek) : adjustgpsweek(week10);
    e.sva = static_cast<int>(bits2uint(p, 28, 4));
    e.code = static_cast<int>(bits2uint(p, 32, 2));
    e.idot = bits2int(p, 34, 14) * sc2(-43) * SC_PI;
    e.IODE = static_cast<int>(bits2uint(p, 48, 8));
    e.toc = bits2uint(p, 56, 16) * 16.0;
    e.af2 = bits2int(p, 72, 8) * sc2(-55);
    e.af1 = bits2int(p, 80, 16) * sc2(-43);
    e.af0 = bits2int(p, 96, 22) * sc2(-31);
    e.IODC = static_cast<int>(bits2uint(p, 118, 10));
    e.crs = bits2int(p, 128, 16) * sc2(-5);
    e.deltan = bits2int(p, 144, 16) * sc2(-43) * SC_PI;
    e.M0 = bits2int(p, 160, 32) * sc2(-31) * SC_PI;
    e.cuc = bits2int(p, 192, 16) * sc2(-29);
    e.e = bits2uint(p, 208, 32) * sc2(-33);
    e.cus = bits2int(p, 240, 16) * sc2(-29);
    const double sqrtA = bits2uint(p, 256, 32) * sc2(-19);
    // The message carries the square root of the semi-major axis: 5153.7 gives about 26560624 m.
    e.A = sqrtA * sqrtA;
    e.toe = bits2uint(p, 288, 16) * 16.0;
    e.cic = bits2int(p, 304, 16) * sc2(-29);
    e.OMEGA0 = bits2int(p, 320, 32) * sc2(-31) * SC_PI;
    e.cis = bits2int(p, 352, 16) * sc2(-29);
    e.i0 = bits2int(p, 368, 32) * sc2(-31) * SC_PI;
    e.crc = bits2int(p, 400, 16) * sc2(-5);
    e.omega = bits2int(p, 416, 32) * sc2(-31) * SC_PI;
    e.OMEGAdot = bits2int(p, 448, 24) * sc2(-43) * SC_PI;
    e.tgd = bits2int(p, 472, 8) * sc2(-31);
    e.svh = static_cast<int>(bits2uint(p, 480, 6));
    e.flag = static_cast<int>(bits2uint(p, 486, 1));
    e.fit = bits2uint(p, 487, 1) ? 0.0 : 4.0; // hours, as the LNAV decoder stores it (0: longer than 4 h)
    // Fills the week just while none is known, so a week from 1013 is kept.
    if (m_week == 0) m_week = e.week;

    // Satellite ids 33..40 share index 0 with PRN 1: they are not stored, so
    // they cannot take PRN 1's place.
    if (prn <= 32) {
        int slot = -1;
        // Slots are searched by satellite index, so a new ephemeris replaces the old one in place
        // and the count grows just for a new satellite.
        for (int i = 0; i < MAXEPH; ++i)
            if (m_ephemerisList.items[i].sat == e.sat) {
                slot = i;
                break;
            }
        if (slot >= 0) {
            m_ephemerisList.items[slot] = e;
        } else if (m_ephemerisList.count < MAXEPH) {
            // With a full list the ephemeris of a new satellite is not stored, but the event below
            // still carries it.
            m_ephemerisList.items[m_ephemerisList.count++] = e;
        }
    }
    raise(1019, -1, &e, &m_ephemerisList);
    return 2;
}

int MicaRTCM3::parseType1033()
{
    return 0;
}

int MicaRTCM3::parseType4090()
{
    std::cout << "Geo++ SSRG message -- not implemented" << std::endl;
    return 0;
}

// ---------------------------------------------------------------------------
// TARVO correction epochs
// ---------------------------------------------------------------------------

void MicaRTCM3::reportTarvo(int message, int lost)
{
    m_tarvoData.expected = m_expectedMask;
    raise(message, static_cast<int>(m_tarvoData.received), &m_tarvoData, &lost);
}

// Must run before the body of a message is decoded into m_tarvoData. If the message belongs to
// another epoch, the open one is raised with a completeness code and cleared; 0 lets the caller go
// on, -1 means that the message is dropped and the open epoch stays.
int MicaRTCM3::closeEpochBefore(int message, uint32_t msgEpoch, bool legacy)
{
    _tarvo_data& d = m_tarvoData;
    ++m_tarvoMessages;
    if (d.epoch == TARVO_EPOCH_NONE || msgEpoch == d.epoch) return 0;
    // Epochs are seconds of week: the first seconds of a new week follow the
    // last ones of the old week.
    const double apart = towfold(static_cast<double>(msgEpoch) - static_cast<double>(d.epoch));
    // The difference is folded by the week: with 604795 open, a message of 5 lies 10 s ahead, not
    // 604790 s behind.
    if (std::fabs(apart) > TARVO_EPOCH_LEAD_S) {
        // One of the two is of a wrong time (a damaged time field, the first
        // epoch of a stream at another time): the open epoch must not make
        // every later message late. The receiver decides when it vouches for
        // one of them only; else the message's epoch is opened and the open
        // one goes on to be judged where the corrections are queued.
        const double receiver = m_receiverTime ? m_receiverTime() : GNSS_NAN;
        // Just this combination drops the message. Otherwise the code goes on to close the open
        // epoch, even when the message lies far back in time.
        if (withinTarvoLead(d.epoch, receiver) && !withinTarvoLead(msgEpoch, receiver)) {
            if (m_offTimeMessages.count(m_tarvoMessages))
                std::cout << "MicaRTCM3::parseTypeTARVO" << message
                          << ":: message of a wrong time dropped; epoch: " << msgEpoch << ", more than "
                          << TARVO_EPOCH_LEAD_S << " s from the open epoch " << d.epoch
                          << " and the receiver's newest epoch " << receiver << " ("
                          << m_offTimeMessages.total() << " dropped so far)" << std::endl;
            return -1;
        }
    } else if (apart < 0) {
        if (m_lateMessages.count(m_tarvoMessages))
            std::cout << "MicaRTCM3::parseTypeTARVO" << message
                      << ":: late message dropped; epoch: " << msgEpoch << ", open epoch: " << d.epoch << " ("
                      << m_lateMessages.total() << " dropped so far)" << std::endl;
        return -1;
    }
    if (legacy) {
        const unsigned int expected = (1u << m_legacyMessageCount) - 1u;
        d.expected = expected;
        // 2 tells the handler that a message of another epoch cut this one off;
        // parseTypeTARVOLegacy() uses 1 when the last sub-type arrived and others are missing.
        int lost = (d.received & expected) == expected ? 0 : 2;
        raise(message, static_cast<int>(d.received), &d, &lost);
    } else if (m_expectedMask == 0) {
        // The first closed epoch teaches the mask of sub-types to expect and is itself reported as
        // complete. If it was partly received, parseTypeTARVO() can meet additional sub-types
        // later and learn again.
        m_expectedMask = d.received & 0xFFu;
        if (d.received != 0) reportTarvo(message, 0);
    } else if ((d.received & m_expectedMask) == m_expectedMask) {
        reportTarvo(message, 0);
    } else if (d.received != 0) {
        reportTarvo(message, 1);
    }
    d.reset();
    return 0;
}

// This check just prints: it changes no state and does not stop the decoding. Messages without an
// interval or with a sub-type other than 0 are not examined.
void MicaRTCM3::checkContinuity(int message, const tarvo_header_t& h)
{
    const _tarvo_data& d = m_tarvoData;
    if (d.epoch == TARVO_EPOCH_NONE || h.interval == 0 || h.subtype != 0) return;
    const uint32_t next = (d.epoch + static_cast<uint32_t>(h.interval)) % TARVO_EPOCH_MODULUS;
    if (next != static_cast<uint32_t>(h.epochTime))
        std::cout << "MicaRTCM3::parseTypeTARVO" << message << ":: message missing; expected: " << next
                  << ", current: " << h.epochTime << std::endl;
}

// Collects the sub-types of one epoch in m_tarvoData and raises them as soon as the learned mask
// is full. Until a mask is learned, closeEpochBefore() reports the epoch when the next one begins.
int MicaRTCM3::parseTypeTARVO(int message)
{
    tarvo_header_t h;
    if (parseTarvoSSRHeader(&h, payload(), m_messageLength) != 0) return -1;
    const uint32_t epoch = static_cast<uint32_t>(h.epochTime);
    if (closeEpochBefore(message, epoch, false) < 0) return -1;
    checkContinuity(message, h);

    _tarvo_data& d = m_tarvoData;
    const int r = parseTarvoSSR(&d, payload(), m_messageLength);
    if (r < 0) return -1;
    // A positive result is a sub-type counted from 1: 3 sets bit 0x4. A result of 0 sets no bit.
    if (r > 0) d.received |= 1u << (r - 1);
    if (m_expectedMask == 0) return 4;

    // Sub-type 8 is optional: it never enters the learned mask and takes no
    // part in this test.
    if (m_expectedMask < (d.received & 0xFFu)) {
        const unsigned int old = m_expectedMask;
        // Zero starts the learning again. The collected part of this epoch is dropped without an
        // event, and what arrives until the next epoch change forms the new mask.
        m_expectedMask = 0;
        d.reset();
        std::cout << "MicaRTCM3::parseTypeTARVO: received msg list are changed - epoch=" << h.epochTime
                  << std::endl;
        std::cout << "MicaRTCM3::parseTypeTARVO: MASK : 0x" << std::hex << old << std::dec << std::endl;
        return 4;
    }
    if ((d.received & m_expectedMask) == m_expectedMask) {
        reportTarvo(message, 0);
        // Cleared after the event, because the handler is given a pointer to this same record.
        d.reset();
    }
    return 4;
}

int MicaRTCM3::parseTypeTARVOLegacy(int message)
{
    tarvo_header_t h;
    if (parseTarvoSSRHeader(&h, payload(), m_messageLength) != 0) return -1;
    const uint32_t epoch = static_cast<uint32_t>(h.epochTime);
    if (closeEpochBefore(message, epoch, true) < 0) return -1;
    checkContinuity(message, h);

    _tarvo_data& d = m_tarvoData;
    const int r = parseTarvoSSR(&d, payload(), m_messageLength);
    if (r < 0) {
        std::cerr << "MicaRTCM3::parseTypeTARVO" << message << " SSR parsing error" << std::endl;
        return -1;
    }
    if (r > 0) d.received |= 1u << (r - 1);
    // The legacy path expects a fixed number of sub-types in place of a learned mask: a count of 4
    // gives 0xF.
    const unsigned int expected = (1u << m_legacyMessageCount) - 1u;
    // -1 means that the epoch stays open; it turns 0 when all are there, or 1 when the highest
    // sub-type arrives while others are missing.
    int lost = -1;
    if ((d.received & expected) == expected)
        lost = 0;
    else if (r >= m_legacyMessageCount)
        lost = 1;
    if (lost >= 0) {
        d.expected = expected;
        raise(message, static_cast<int>(d.received), &d, &lost);
        d.reset();
    }
    return 4;
}

// ---------------------------------------------------------------------------
// Reader thread
// ---------------------------------------------------------------------------

bool MicaRTCM3::start(bool detach)
{
    // clang-format off
    QASSERT(m_stream);
    // clang-format on
    // m_running is set before the thread exists, so that a stop() right
    // after start() cannot be overwritten by the new thread.
    return m_starts.start("MicaRTCM3::start", m_thread, m_running, detach, [this] {
        // A stop ends a connect the reader waits for (a device over TCP opened again).
        TcpStream::connectWhile(&m_running);
        loop();
    });
}

// The flag must be cleared before the join, since it is what ends loop(). Do not call this from a
// handler on the reader thread: a thread cannot join itself. A detached thread is not waited for.
void MicaRTCM3::stop()
{
    m_starts.cancel();
    m_running = false;
    if (m_thread.joinable()) m_thread.join();
}

// Reads on the caller's own thread and returns at the end of the stream or once stop(), from
// another thread or a handler, has cleared m_running.
void MicaRTCM3::run()
{
    m_running = true;
    loop();
}

void MicaRTCM3::loop()
{
    using std::chrono::milliseconds;
    if (!m_stream) return;
    while (m_running && !m_stream->eos()) {
        char c;
        // A read without a byte is not the end: the loop waits 10 ms and asks again until the
        // stream ends or m_running is cleared.
        if (m_stream->read(&c, 1, 100) != 1) {
            std::this_thread::sleep_for(milliseconds(10));
            continue;
        }
        const int r = process(static_cast<unsigned char>(c));
        // Result 1 marks an observation epoch. A source that is not live is slowed to at most 20
        // such results a second.
        if (r == 1 && !m_stream->live()) std::this_thread::sleep_for(milliseconds(50));
    }
    // The event belongs to a stream that ended; after a stop() with the stream not at its end
    // there is none.
    if (m_stream->eos()) raise(RTCM_EVENT_END_OF_STREAM, -1, nullptr, nullptr);
}
