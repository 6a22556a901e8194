// Encoder of NovAtel OEM binary logs for the tests, the accuracy harness and the
// demo: frames (sync AA 44 12, 28-byte header, body, CRC-32) of RANGEB, RAWEPHEMB,
// GPSEPHEMB, SATXYZ2B, IONUTCB and BESTPOSB, binary response frames, GPS LNAV
// subframes 1-3 of an ephemeris (30 bytes each, ten 24-bit words without parity,
// the packing of RAWEPHEM) and NMEA GPGSV sentences to interleave.
//
// It has its own little-endian writer and its own table-driven CRC-32, so it
// shares nothing with the driver it checks.
//
// Typical use:
//   novatel::LogWriter w;
//   w.bestpos(week, tow, {lat, lon, height, undulation});
//   w.range(week, tow, {novatel::RangeObs::gps(prn, 0, psr, adr, cn0), ...});
//   w.satxyz2(week, tow, {{prn, x, y, z, clk, iono, trop}});
//   w.gsv(satellitesInView);       // NMEA lines
//   std::vector<uint8_t> bytes = w.bytes();
#pragma once

#include "gnssdef.h"

#include <array>
#include <map>
#include <cstdint>
#include <string>
#include <vector>

namespace kerlon::test::novatel {

// Log ids.
constexpr uint16_t GPSEPHEM = 7;
constexpr uint16_t IONUTC = 8;
constexpr uint16_t RAWEPHEM = 41;
constexpr uint16_t BESTPOS = 42;
constexpr uint16_t RANGE = 43;
constexpr uint16_t SATXYZ2 = 1451;

// Reflected CRC-32 (0xEDB88320, initial 0, no final inversion), table-driven.
uint32_t crc32(const uint8_t* data, size_t n);

// Little-endian byte writer of log bodies.
class Bytes {
public:
    Bytes& u1(uint8_t v);
    Bytes& u2(uint16_t v);
    Bytes& u4(uint32_t v);
    Bytes& i4(int32_t v);
    Bytes& r4(float v);
    Bytes& r8(double v);
    Bytes& raw(const uint8_t* p, size_t n);
    Bytes& zeros(size_t n);
    const std::vector<uint8_t>& data() const { return m_data; }
    size_t size() const { return m_data.size(); }

private:
    std::vector<uint8_t> m_data;
};

// Header fields of a frame that the tests vary.
struct Header {
    uint16_t id = 0; // message id
    uint16_t week = 0; // GPS week as sent (0 makes the driver refuse the frame)
    uint32_t ms = 0; // milliseconds of week
    uint8_t messageType = 0; // bit 7 set = response; bits 5-6 format (0 binary)
    int messageLength = -1; // body length written in the header; -1 = the true length
    uint8_t timeStatus = 180; // FINESTEERING
};

// One whole frame: sync, header, body, CRC (corrupted by xor when crcXor != 0).
std::vector<uint8_t> frame(const Header& h, const std::vector<uint8_t>& body, uint32_t crcXor = 0);
// The same with the header of log id at GPS week and second of week tow.
std::vector<uint8_t> frame(uint16_t id, int week, double tow, const std::vector<uint8_t>& body);

// Channel tracking-status word: tracking state (bits 0-4), phase lock (10),
// parity known (11), code lock (12), satellite system (16-18), signal type (21-25).
uint32_t trackingStatus(int system, int signalType, bool phaseLock = true, bool codeLock = true,
    bool parityKnown = true, int trackingState = 4);

// One RANGE record.
struct RangeObs {
    int prn = 0;
    uint32_t status = 0; // channel tracking status (trackingStatus())
    double psr = 0; // pseudorange, m
    double adr = 0; // accumulated Doppler range, cycles (= minus the carrier phase)
    float cn0 = 45.0f; // dB-Hz
    float lockTime = 1000.0f; // s
    float doppler = 0.0f; // Hz
    // A GPS record of signal type 0 (L1 C/A) or 9 (L2 P(Y)) with every lock bit set.
    static RangeObs gps(int prn, int signalType, double psr, double adr, float cn0 = 45.0f, float lockTime = 1000.0f);
};
std::vector<uint8_t> rangeBody(const std::vector<RangeObs>& obs);

// One SATXYZ2 record (system 0 = GPS).
struct SatXYZ {
    int prn = 0;
    double x = 0, y = 0, z = 0; // ECEF, m
    double clk = 0; // satellite clock correction, m
    double iono = 0, trop = 0; // delays, m
    uint32_t system = 0;
};
std::vector<uint8_t> satxyz2Body(const std::vector<SatXYZ>& sats);

// IONUTC: ionosphere alpha0..3, beta0..3, UTC parameters and leap seconds.
struct IonUtc {
    double ion[8] = {};
    uint32_t wnt = 0; // UTC reference week
    uint32_t tot = 0; // UTC reference time, s
    double A0 = 0, A1 = 0; // s, s/s
    uint32_t wnlsf = 0, dn = 0;
    int32_t leap = 0, leapFuture = 0; // GPS - UTC, s
};
std::vector<uint8_t> ionutcBody(const IonUtc& v);

// BESTPOS: geodetic latitude and longitude (degrees), height above mean sea level
// and undulation (m); status 0 = solution computed.
struct BestPos {
    double lat = 0, lon = 0, height = 0;
    float undulation = 0;
    uint32_t status = 0;
};
std::vector<uint8_t> bestposBody(const BestPos& p);

// The ephemeris rounded to its broadcast resolution (what a receiver reports
// in GPSEPHEM after decoding the subframes): the fields of e from the LNAV
// integers of lnavSubframes(e).
_gnss_ephemeris quantise(const _gnss_ephemeris& e);
// LNAV subframes 1, 2 and 3 of e (IS-GPS-200 layout, 30 bytes each without
// parity), HOW time of week from e.ttr.
std::array<uint8_t, 90> lnavSubframes(const _gnss_ephemeris& e);
// RAWEPHEM body: PRN, reference week and second, the three subframes.
std::vector<uint8_t> rawephemBody(int prn, int week, uint32_t sow, const std::array<uint8_t, 90>& subframes);
// GPSEPHEM body of e as given (quantise() it first for broadcast values).
std::vector<uint8_t> gpsephemBody(const _gnss_ephemeris& e);

// NMEA GPGSV sentences (CR LF ended, checksummed) of a satellite set: four
// satellites per sentence.
struct GsvSat {
    int prn, elevation, azimuth, snr;
};
std::vector<std::string> gsvSentences(const std::vector<GsvSat>& sats, const char* talker = "GP");

// A NovAtel stream under construction: frames and sentences appended in order.
class LogWriter {
public:
    LogWriter& range(int week, double tow, const std::vector<RangeObs>& obs);
    LogWriter& satxyz2(int week, double tow, const std::vector<SatXYZ>& sats);
    LogWriter& ionutc(int week, double tow, const IonUtc& v);
    LogWriter& bestpos(int week, double tow, const BestPos& p);
    LogWriter& rawephem(int week, double tow, const _gnss_ephemeris& e);
    LogWriter& gpsephem(int week, double tow, const _gnss_ephemeris& e);
    LogWriter& gsv(const std::vector<GsvSat>& sats);
    // RANGE of an epoch in the records' own convention: sig[0] as GPS signal
    // type 0 (L1 C/A), sig[1] as type 9 (L2 P(Y)); L is the accumulated Doppler
    // range (minus the RINEX phase) and goes out unchanged; a missing P or L
    // clears the code or phase lock bit; a signal without P and L is left out
    // (and its lock time starts again).
    LogWriter& observations(int week, double tow, const _gnss_obs& obs);
    // SATXYZ2 of the entries of a satellite list (GPS).
    LogWriter& satellites(int week, double tow, const gnss_svnav_list& list);
    LogWriter& append(const std::vector<uint8_t>& bytes);
    LogWriter& append(const std::string& text);
    const std::vector<uint8_t>& bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
    std::map<int, double> m_lockStart; // PRN * 2 + frequency -> time of week its lock began
};

} // namespace kerlon::test::novatel
