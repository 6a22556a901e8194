// Shared GNSS records and limits.
//
// Plain records exchanged by the receiver drivers, the correction decoder, the
// positioning engines and the recorders. The records have no constructors:
// whoever owns one initialises it (drivers NaN-fill the doubles of their epoch
// record). They are copied by value; apart from the ephemeris store, whose
// per-satellite lists live on the heap, none of them refers to other memory.
//
// Units: positions ECEF metres on WGS-84, clocks in metres unless stated,
// azimuth and elevation in degrees, times of week in GPS seconds.
#pragma once

#include <cstdint>
#include <vector>

#include "quorra/assert.h"

// ---------------------------------------------------------------------------
// Limits
// ---------------------------------------------------------------------------
constexpr int MAXSAT = 32; // slots of every per-satellite array, indexed PRN - 1
constexpr int MAXGPS = 32; // GPS satellites handled by the engines
constexpr int MAXSTA = 255; // receiver epochs one common-satellite search accepts (not 256)
constexpr int MAXOBS = 32; // observation entries of one epoch (_gnss_obs)
constexpr int MAXSVNAV = 32; // satellite-state entries of one epoch (gnss_svnav_list)
constexpr int MAXEPH = 32; // ephemerides of one epoch record / flat list

constexpr int TARVO_MAXSAT = 64; // satellite slots of one correction epoch
constexpr int TARVO_MAXSIG = 3; // bias signals per satellite
constexpr int TARVO_MAXGRID = 32; // slant-ionosphere grid values per satellite (grid ids 1..32)
constexpr int TARVO_MAXTROP = 32; // troposphere grid nodes
constexpr int TARVO_MAXNET = 7; // networks (regions) of the integrity block
constexpr int TARVO_MAXISAT = 64; // satellites of the integrity block

// Default maximum age of a stored ephemeris, seconds (3 days).
constexpr double GNSS_EPH_MAXAGE = 259200.0;

// GPS week length and half week, seconds.
constexpr double GPS_WEEK_SECONDS = 604800.0;
constexpr double GPS_HALF_WEEK_SECONDS = 302400.0;

// ---------------------------------------------------------------------------
// Missing values: an unset double holds the signalling-NaN bit pattern
// 0x7ff4000000000000. A value is valid when it compares equal to itself.
// ---------------------------------------------------------------------------
constexpr uint64_t GNSS_NAN_BITS = 0x7ff4000000000000ULL;
constexpr double GNSS_NAN = __builtin_nans("");
static_assert(sizeof(double) == 8, "IEEE-754 binary64 expected");

inline bool isvalid(double v)
{
    return v == v;
}

// Fills n doubles with the missing value.
inline void nanfill(double* p, int n)
{
    for (int i = 0; i < n; ++i)
        p[i] = GNSS_NAN;
}

// Satellite index of a GPS PRN: PRN - 1 for 1..32, 0 above 32, -1 for 0 and
// below (empty entry).
inline int prn2sat(int prn)
{
    return prn <= 0 ? -1 : (prn <= MAXSAT ? prn - 1 : 0);
}

// ---------------------------------------------------------------------------
// Time records
// ---------------------------------------------------------------------------

// Absolute time: whole seconds since 1970-01-01 00:00:00 plus a fraction of a
// second in [0, 1). Carries UTC or GPS time; which one is the caller's business.
struct gtime {
    int64_t time; // whole seconds
    double sec; // fraction of a second
};

// GPS week and second of week.
struct _grawtime {
    int week; // GPS week
    double tow; // GPS seconds of week
};

// ---------------------------------------------------------------------------
// Observations
// ---------------------------------------------------------------------------

// One frequency of one satellite. P, L and cn0 are the missing value until the
// receiver reports them; the reserved members are never set or read.
struct gnss_signal_t {
    int code; // code indicator, set by the RTCM 3 decoder only (other producers leave it)
    int lock; // lock-time indicator, set by the RTCM 3 decoder only
    double P; // pseudorange, metres
    double reserved1[2];
    double L; // carrier phase, cycles, with the sign of accumulated Doppler
    double reserved2;
    double cn0; // carrier-to-noise density, dB-Hz
};

// One satellite's observations of one epoch.
struct gnss_obs_t {
    unsigned char reserved[32]; // zeroed when the entry is created; not read
    int sat; // satellite index; -1 = empty entry
    int sat2; // second index: -1 when the entry is created; not read
    int prn; // GPS PRN; -1 = empty entry
    gnss_signal_t sig[2]; // 0 = L1 C/A, 1 = L2
};

// The observations of one epoch: up to 32 entries.
struct _gnss_obs {
    int count; // used entries, 0..32
    int week;
    double tow;
    gnss_obs_t data[MAXOBS];

    // The entry at count, count incremented. Throws the plain string "full"
    // (a const char*) when all 32 entries are in use, changing nothing.
    gnss_obs_t& next()
    {
        if (count < 0 || count >= MAXOBS) throw "full";
        return data[count++];
    }

    // Starts an epoch: every entry empty (sat and prn -1), count 0.
    void clear()
    {
        count = 0;
        for (int i = 0; i < MAXOBS; ++i)
            data[i].sat = data[i].prn = -1;
    }

    // The entry of satellite index sat: found among all 32 entries, otherwise
    // appended with next() and initialised (reserved bytes zeroed, second index
    // -1, P, L and cn0 of both signals missing). Throws "full" like next().
    gnss_obs_t& entry(int sat, int prn);
};

// ---------------------------------------------------------------------------
// Satellite states
// ---------------------------------------------------------------------------

// One satellite's state at the epoch. A new entry has prn and sat -1 and every
// double missing.
struct gnss_svnav_t {
    int prn;
    int sat;
    double x, y, z; // ECEF position, metres
    double clk; // satellite clock correction, metres
    double az; // azimuth, degrees
    double el; // elevation, degrees
    double iono; // ionosphere delay, metres
    double trop; // troposphere delay, metres
};

struct gnss_svnav_list {
    int count; // used entries, 0..32
    int week; // 0 when built from a time of week only
    double tow;
    gnss_svnav_t data[MAXSVNAV];

    // The entry at count, count incremented, initialised as a new entry
    // (prn and sat -1, doubles missing). Throws the plain string "full" when all
    // 32 entries are in use, changing nothing.
    gnss_svnav_t& next()
    {
        if (count < 0 || count >= MAXSVNAV) throw "full";
        gnss_svnav_t& s = data[count++];
        s.prn = s.sat = -1;
        s.x = s.y = s.z = s.clk = s.az = s.el = s.iono = s.trop = GNSS_NAN;
        return s;
    }
};

// ---------------------------------------------------------------------------
// Ephemerides and almanac
// ---------------------------------------------------------------------------

// One GPS LNAV broadcast ephemeris. Producers zero the record first.
struct _gnss_ephemeris {
    int PRN; // satellite PRN
    int sat; // satellite index
    int IODE; // issue of data, ephemeris
    int IODC; // issue of data, clock (10 bits)
    int sva; // URA index 0..15
    int svh; // 6-bit health
    int week; // full GPS week
    int code; // codes on L2 (2 bits)
    int flag; // L2 P data flag
    double toe, toc, ttr; // time of ephemeris, of clock, of transmission; seconds of week
    gtime gtoe, gtoc, gttr; // the same as absolute GPS times
    double A; // semi-major axis, metres
    double e; // eccentricity
    double i0, OMEGA0, omega, M0; // radians
    double deltan, OMEGAdot, idot; // radians per second
    double crc, crs; // radius harmonic corrections, metres
    double cuc, cus, cic, cis; // argument-of-latitude and inclination corrections, radians
    double fit; // fit interval, hours (0 = longer than 4 h)
    double af0; // clock bias, s
    double af1; // clock drift, s/s
    double af2; // clock drift rate, s/s^2
    double tgd; // group delay TGD, s
    double reserved[5]; // zero in every producer; not read
    double ura; // user range accuracy, metres
};

// A flat list of up to 32 ephemerides.
struct gnss_ephemeris_list_t {
    int count;
    _gnss_ephemeris items[MAXEPH];
};

// The engines' ephemeris store: one list per satellite index. Copyable.
struct _gnss_ephemeris_db {
    int64_t count = MAXSAT; // number of satellite lists
    double maxAge = GNSS_EPH_MAXAGE; // seconds
    std::vector<_gnss_ephemeris> data[MAXSAT];

    // The list of a GPS PRN (1..32); any other PRN is a failed assertion.
    std::vector<_gnss_ephemeris>& operator[](int prn)
    {
        const int idx = prn - 1;
        // clang-format off
        QASSERT(idx>=0 && idx<MAXSAT);
        // clang-format on
        return data[idx];
    }
    const std::vector<_gnss_ephemeris>& operator[](int prn) const
    {
        const int idx = prn - 1;
        // clang-format off
        QASSERT(idx>=0 && idx<MAXSAT);
        // clang-format on
        return data[idx];
    }

    // Removes from every list the ephemerides whose t - toe, folded into
    // +-302400 s, exceeds maxAge; the others keep their order. t is a GPS
    // second of week.
    void organize(double t);
};

// One almanac record; callers pass an array of 32 indexed PRN - 1.
struct gnss_almanac_t {
    int PRN;
    int health; // 8-bit almanac health, or the 6-bit health of the health pages
    int config; // 4-bit anti-spoofing and satellite configuration
    int week;
    double toa; // seconds of week
    gtime gtoa;
    double A; // metres
    double e;
    double i0, OMEGA0, omega, M0; // radians
    double OMEGAdot; // radians per second
    double af0; // s
    double af1; // s/s
};

// ---------------------------------------------------------------------------
// Receiver epoch
// ---------------------------------------------------------------------------
struct _gps_data {
    int week; // GPS week of the epoch
    double tow; // GPS seconds of week of the epoch
    bool posValid; // pos holds a receiver-reported position
    double pos[3]; // receiver ECEF position, metres (0 until reported)
    _gnss_obs obs;
    gnss_svnav_list svnav;
    int neph; // used entries of eph
    _gnss_ephemeris eph[MAXEPH]; // latest broadcast ephemeris per satellite
    double ion[8]; // alpha0..alpha3, beta0..beta3
    int leapSeconds; // GPS - UTC, 0 until reported
    double utc[4]; // A0 (s), A1 (s/s), tot (s), WNt (weeks)

    // Keeps e as the latest ephemeris of its satellite: replaces the entry
    // with the same sat, else appends while neph < 32. False when the list is
    // full and e was not stored.
    bool putEphemeris(const _gnss_ephemeris& e);
};

// ---------------------------------------------------------------------------
// Older per-satellite observation record (read only by describeObservationData)
// ---------------------------------------------------------------------------
struct observation_freq_t {
    uint8_t snr;
    uint8_t lli;
    int code; // code indicator; 0 = block unused
    double L; // carrier phase
    double Lstd; // carrier-phase standard deviation
    double P; // pseudorange
    double Pstd; // pseudorange standard deviation
    float D; // Doppler, Hz
};

struct observation_data_t {
    gtime time;
    uint8_t sat; // satellite number
    uint8_t rcv; // receiver number
    observation_freq_t freq[2];
};

// ---------------------------------------------------------------------------
// TARVO correction records
// ---------------------------------------------------------------------------

// Header of a TARVO message (RTCM 3 messages 4055 and 4060).
struct tarvo_header_t {
    int type; // message number
    int srvId; // service id (4055 only)
    int subtype;
    int epochTime; // seconds
    int interval; // update interval
    int iod; // IOD SSR
};

struct tarvo_sig_t {
    int signal_id;
    double code_bias; // metres
    double phase_bias; // metres
};

struct tarvo_grid_t {
    int grid_id;
    double stec; // slant ionosphere delay, metres on L1
};

// One satellite's corrections of a correction epoch.
struct tarvo_ssr_t {
    int prn; // PRN as received; -1 in a free slot
    int sat; // satellite index: -1 for PRN 0 and free slots, PRN - 1 for 1..32, 0 above
    int iode; // IODE of the orbit correction
    double radial, along, cross; // orbit correction, metres
    int iodc; // IODC of the clock correction
    double c0, c1, c2; // clock polynomial: m, m/s, m/s^2
    int nsig; // used entries of sig
    tarvo_sig_t sig[TARVO_MAXSIG];
    int ngrid; // used entries of grid
    tarvo_grid_t grid[TARVO_MAXGRID];
};

struct tarvo_ssr_list_t {
    int count; // 0..64
    tarvo_ssr_t items[TARVO_MAXSAT];

    // items[count], count incremented. Throws the plain string "full" when all
    // 64 are used, changing nothing.
    tarvo_ssr_t& next()
    {
        if (count < 0 || count >= TARVO_MAXSAT) throw "full";
        return items[count++];
    }
};

struct tarvo_trop_t {
    double zhd; // zenith hydrostatic delay, metres
    double zwd; // zenith wet delay, metres
};

struct tarvo_ura_t {
    double ura_quality_indicator;
    double ura_bias;
};

struct tarvo_iono_t {
    double iono_quality_indicator;
    double iono_bias;
};

struct tarvo_tropq_t {
    double trop_quality_indicator;
    double trop_bias;
};

// Integrity block (sub-type 6).
struct tarvo_integrity_t {
    uint64_t satMask; // bit 63 = satellite 1
    uint8_t netMask; // 7 bits, bit 6 = network 1
    uint8_t flag; // 1 bit
    tarvo_ura_t ura[TARVO_MAXISAT]; // satellite-list order
    tarvo_iono_t iono[TARVO_MAXNET][TARVO_MAXISAT]; // [network-list position][satellite-list position]
    tarvo_tropq_t trop[TARVO_MAXNET]; // network-list order
    int nnets;
    int nsats;
    int sats[TARVO_MAXISAT]; // satellite numbers 1..64
    uint8_t nets[TARVO_MAXNET]; // network numbers 1..7
};

// One assembled correction epoch.
struct _tarvo_data {
    uint32_t received; // bit s set when sub-type s was merged into this epoch
    uint32_t expected; // sub-types the decoder expects
    uint32_t epoch; // epoch time of the messages; 0xFFFFFFFF = none
    uint32_t interval; // update interval
    uint32_t iod; // IOD SSR
    tarvo_ssr_list_t ssr;
    tarvo_trop_t trop[TARVO_MAXTROP]; // grid node k in entry k - 1
    tarvo_integrity_t integrity;
    double smt08Values[7]; // sub-type 7 values
    uint64_t smt09Word; // sub-type 8, first value
    int smt09Tail; // sub-type 8, second value

    // Clears the record for a new epoch: masks 0, epoch 0xFFFFFFFF, interval
    // and IOD 0, all 64 satellite slots free, troposphere, integrity (flag 1)
    // and sub-type 7/8 values 0.
    void reset();

    // Empties all 64 satellite slots (prn and sat -1, other fields 0) and the
    // satellite count.
    void clearSatellites();
};

// ---------------------------------------------------------------------------
// URA conversions and printers
// ---------------------------------------------------------------------------

// URA index to metres: i < 0 gives 2, i > 15 gives 8192, i <= 6 gives
// 2^(i/2 + 1), otherwise 2^(i - 2).
double index2ura(int i);

// URA in metres to the index (see index2ura); 1 for a URA of 16 m or more whose
// whole metres are not a power of two.
int ura2index(double x);

// Print the record on standard output.
void describeObservationData(const observation_data_t& obs);
void describeEphemeris(const _gnss_ephemeris& eph);
