// RTCM 3 Multiple Signal Messages: headers of MSM1..MSM7 of every system,
// the bodies of MSM4..MSM7, and the GPS observation record of MSM4/MSM5.
#include "drivers/rtcm/rtcm.h"

#include "gnss/bits.h"

#include <cmath>
#include <cstring>
#include <iostream>

namespace {

constexpr double RANGE_MS = 299792.458; // one light-millisecond, m
constexpr double LAMBDA_L1 = 0.19029367279836; // GPS L1 wavelength, m
constexpr double LAMBDA_L2 = 0.24421021342457; // GPS L2 wavelength, m
constexpr double LAMBDA_L5 = 1.0 / 3.9242147979586597; // GPS L5 wavelength, m
constexpr double BDT_GPS_OFFSET = 14.0; // BeiDou time is GPS time - 14 s
constexpr double WEEK_SECONDS = 604800.0;

// The satellite mask starts at bit 73, the signal mask at 137 and the cell mask at 169: 73 + 64 +
// 32 = 169.
constexpr int HEADER_FIXED_BITS = 169; // header up to the cell mask
constexpr unsigned int ROUGH_NONE = 255; // 8-bit rough range: no value
constexpr int32_t ROUGH_RATE_NONE = -8192; // 14-bit rough phase-range rate: no value
constexpr int32_t FINE_RATE_NONE = -16384; // 15-bit fine phase-range rate: no value

// Field widths and scales of one MSM body layout.
struct MsmLayout {
    const char* method; // for the length error line
    bool rates; // MSM5/MSM7: extended satellite information and phase-range rates
    int prBits, prExp; // fine pseudorange: bits, scale 2^prExp ms
    int phBits, phExp; // fine phase range: bits, scale 2^phExp ms
    int lockBits; // lock-time indicator
    int cnrBits; // CNR
    double cnrScale; // dB-Hz per CNR unit

    int satelliteBits() const { return rates ? 36 : 18; }
    // Gives 48 bits for MSM4, 63 for MSM5, 65 for MSM6 and 80 for MSM7; the single 1 is the
    // half-cycle flag. The length test of decodeBody() relies on this sum matching the fields read
    // there.
    int cellBits() const { return prBits + phBits + lockBits + 1 + cnrBits + (rates ? 15 : 0); }
};

constexpr MsmLayout MSM4 { "parseMSM4", false, 15, -24, 22, -29, 4, 6, 1.0 };
constexpr MsmLayout MSM5 { "parseMSM5", true, 15, -24, 22, -29, 4, 6, 1.0 };
constexpr MsmLayout MSM6 { "parseMSM6", false, 20, -29, 24, -31, 10, 10, 0.0625 };
constexpr MsmLayout MSM7 { "parseMSM7", true, 20, -29, 24, -31, 10, 10, 0.0625 };

// Where a body decoder puts its values; the rate pointers are null for
// MSM4/MSM6.
struct MsmBody {
    double* roughRange;
    double* finePseudorange;
    double* finePhaseRange;
    double* cnr;
    int* lock;
    int* halfCycle;
    double* roughRate;
    double* fineRate;
    int* extended;
};

// Counts the set mask bits, which is the number of entries in each per-cell block of the body. The
// bound keeps the scan inside cellMask.
int cellCount(const rtcm_msm_header_t& h)
{
    int n = 0;
    for (int i = 0; i < h.nsat * h.nsig && i < MSM_MAXCELL; ++i)
        n += h.cellMask[i] != 0;
    return n;
}

// Decodes the satellite and cell data from payload bit pos; false when the
// payload (bits long) is too short for the header's satellites and cells.
bool decodeBody(const unsigned char* p, unsigned int bits, int pos, const rtcm_msm_header_t& h,
    const MsmLayout& L, const MsmBody& b)
{
    const int ncell = cellCount(h);
    // The whole length is checked before the first write, so a short body leaves the targets
    // untouched. Example for MSM4: 8 satellites with 2 signals and all 16 cells give pos = 185 and
    // 185 + 8 * 18 + 16 * 48 = 1097 bits.
    const long long need = pos + static_cast<long long>(h.nsat) * L.satelliteBits()
        + static_cast<long long>(ncell) * L.cellBits();
    if (static_cast<long long>(bits) < need) return false;

    // The marks go into the full arrays, so entries past nsat or ncell also read as no value.
    // lock, halfCycle and cnr get no mark and rely on the zeroed record of the caller.
    for (int j = 0; j < MSM_MAXSAT; ++j) {
        b.roughRange[j] = 0.0;
        if (b.roughRate) b.roughRate[j] = 0.0;
        if (b.extended) b.extended[j] = 15;
    }
    for (int c = 0; c < MSM_MAXCELL; ++c) {
        b.finePseudorange[c] = b.finePhaseRange[c] = MSM_NO_VALUE;
        if (b.fineRate) b.fineRate[c] = MSM_NO_VALUE;
    }

    // The body is stored field by field: one value for every satellite, then the next field. The
    // loops must keep this order, because pos simply moves on with each read.
    for (int j = 0; j < h.nsat; ++j) {
        const uint32_t ms = bits2uint(p, &pos, 8);
        if (ms != ROUGH_NONE) b.roughRange[j] = ms * RANGE_MS;
    }
    if (L.rates)
        for (int j = 0; j < h.nsat; ++j)
            b.extended[j] = static_cast<int>(bits2uint(p, &pos, 4));
    for (int j = 0; j < h.nsat; ++j) {
        // The fraction is read even for a satellite without a rough range, to keep pos aligned. A
        // value of 512 adds half a light-millisecond, 149896.229 m.
        const uint32_t mod = bits2uint(p, &pos, 10);
        if (b.roughRange[j] != 0.0) b.roughRange[j] += mod * std::ldexp(1.0, -10) * RANGE_MS;
    }
    if (L.rates)
        for (int j = 0; j < h.nsat; ++j) {
            const int32_t rate = bits2int(p, &pos, 14);
            if (rate != ROUGH_RATE_NONE) b.roughRate[j] = rate * 1.0;
        }

    // The no-value mark is the most negative number of the field width: -16384 for 15 bits,
    // -2097152 for 22 bits.
    const int32_t prNone = -(1 << (L.prBits - 1));
    const int32_t phNone = -(1 << (L.phBits - 1));
    for (int c = 0; c < ncell; ++c) {
        const int32_t v = bits2int(p, &pos, L.prBits);
        // One unit is 2^-24 light-milliseconds, about 0.0179 m, in MSM4/MSM5. The result is an
        // offset to the satellite's rough range, not a full range.
        if (v != prNone) b.finePseudorange[c] = v * std::ldexp(1.0, L.prExp) * RANGE_MS;
    }
    for (int c = 0; c < ncell; ++c) {
        const int32_t v = bits2int(p, &pos, L.phBits);
        if (v != phNone) b.finePhaseRange[c] = v * std::ldexp(1.0, L.phExp) * RANGE_MS;
    }
    for (int c = 0; c < ncell; ++c)
        b.lock[c] = static_cast<int>(bits2uint(p, &pos, L.lockBits));
    for (int c = 0; c < ncell; ++c)
        b.halfCycle[c] = static_cast<int>(bits2uint(p, &pos, 1));
    for (int c = 0; c < ncell; ++c)
        b.cnr[c] = bits2uint(p, &pos, L.cnrBits) * L.cnrScale;
    if (L.rates)
        for (int c = 0; c < ncell; ++c) {
            const int32_t v = bits2int(p, &pos, 15);
            if (v != FINE_RATE_NONE) b.fineRate[c] = v * 0.0001;
        }
    return true;
}

MsmBody bodyOf(rtcm_msm_msg4_t& m)
{
    // The braces fill MsmBody by position, so this order must follow its fields. MSM6 records come
    // here too through their MSM4 base; the null rate pointers fit layouts with rates == false.
    return { m.roughRange, m.finePseudorange, m.finePhaseRange, m.cnr, m.lock, m.halfCycle, nullptr, nullptr,
        nullptr };
}

MsmBody bodyOf(rtcm_msm_msg5_t& m)
{
    return { m.roughRange, m.finePseudorange, m.finePhaseRange, m.cnr, m.lock, m.halfCycle, m.roughRate,
        m.fineRate, m.extended };
}

// GPS L1/L2 code and phase of an MSM4/MSM5 record. Only cells with a value
// are stored, so a cell without a value never hides another signal's value
// of the same slot.
template <typename Msg> void toObservationSpace(const Msg& msg, gps_osr_t& osr)
{
    const rtcm_msm_header_t& h = msg.header;
    osr.reserved = 0;
    osr.station = 0;
    std::memset(osr.prn, 0, sizeof(osr.prn));
    nanfill(osr.P1, 32);
    nanfill(osr.P2, 32);
    nanfill(osr.L1, 32);
    nanfill(osr.L2, 32);
    osr.tow = h.tow;
    // The PRN list has 32 entries; the count never claims more.
    osr.nsat = h.nsat < 32 ? h.nsat : 32;
    int cell = 0;
    for (int j = 0; j < h.nsat && j < MSM_MAXSAT; ++j) {
        const int id = h.sats[j];
        if (j < 32) osr.prn[j] = id;
        for (int s = 0; s < h.nsig && j * h.nsig + s < MSM_MAXCELL; ++s) {
            if (!h.cellMask[j * h.nsig + s]) continue;
            // The counter must move for every present cell, before any of the skips below, or
            // later cells would read the values of another one. With two signals and mask 1,0,1,1
            // the entry at index 2 is cell 1.
            const int c = cell++;
            const int f = sig2freq(MSM_SYS_GPS, h.sigs[s]);
            // The output has slots for PRN 1 to 32 and for L1 and L2; L5 signals (index 2) are
            // dropped.
            if (id < 1 || id > 32 || (f != 0 && f != 1)) continue;
            const double rough = msg.roughRange[j];
            if (rough == 0.0) continue;
            // Several signals can share a slot: 2 and 30 both map to L1, and the later one in the
            // message overwrites the slot if it has a value.
            double* P = f == 0 ? osr.P1 : osr.P2;
            double* L = f == 0 ? osr.L1 : osr.L2;
            if (msg.finePseudorange[c] != MSM_NO_VALUE) P[id - 1] = rough + msg.finePseudorange[c];
            if (msg.finePhaseRange[c] != MSM_NO_VALUE)
                L[id - 1] = (rough + msg.finePhaseRange[c]) / gpswavelength(f);
        }
    }
}

bool inRange(int v, int lo, int hi)
{
    return v >= lo && v <= hi;
}

} // namespace

// Signal ids are the 1-based bit positions of the signal mask. The same id can give another index
// in another system: 8 gives 1 for GPS but 2 for BeiDou. NavIC ends in the default.
int sig2freq(int system, int signal)
{
    const int s = signal;
    switch (system) {
    case MSM_SYS_GPS:
        if (inRange(s, 2, 4) || inRange(s, 30, 32)) return 0;
        if (inRange(s, 8, 10) || inRange(s, 15, 17)) return 1;
        if (inRange(s, 22, 24)) return 2;
        return -1;
    case MSM_SYS_SBAS:
        if (s == 2) return 0;
        if (inRange(s, 22, 24)) return 2;
        return -1;
    case MSM_SYS_GLONASS:
        if (inRange(s, 2, 3)) return 0;
        if (inRange(s, 8, 9)) return 1;
        return -1;
    case MSM_SYS_GALILEO:
        if (inRange(s, 2, 6)) return 0;
        if (inRange(s, 8, 12)) return 1;
        if (inRange(s, 14, 24)) return 2;
        return -1;
    case MSM_SYS_QZSS:
        if (s == 2 || inRange(s, 30, 32)) return 0;
        if (inRange(s, 15, 17)) return 1;
        if (inRange(s, 22, 24)) return 2;
        if (inRange(s, 9, 11)) return 3;
        return -1;
    case MSM_SYS_BEIDOU:
        if (inRange(s, 2, 4)) return 0;
        if (inRange(s, 14, 16)) return 1;
        if (inRange(s, 8, 9)) return 2;
        return -1;
    default:
        return -1;
    }
}

// Code that divides by the result must exclude other indexes first, since those give 0.0.
double gpswavelength(int frequency)
{
    switch (frequency) {
    case 0:
        return LAMBDA_L1;
    case 1:
        return LAMBDA_L2;
    case 2:
        return LAMBDA_L5;
    default:
        return 0.0;
    }
}

// With 1.0 as fallback a division by the result leaves a length unchanged, so metres stay metres
// for signals without a known wavelength.
double wavelength(int system, int signal)
{
    const int f = sig2freq(system, signal);
    if (system == MSM_SYS_GPS && f >= 0) return gpswavelength(f);
    return 1.0;
}

// ---------------------------------------------------------------------------
// MicaRTCM3 members
// ---------------------------------------------------------------------------

int MicaRTCM3::parseMSM(int message)
{
    // Decades 107..113 of the message number.
    static const int systems[] = { MSM_SYS_GPS, MSM_SYS_GLONASS, MSM_SYS_GALILEO, MSM_SYS_SBAS, MSM_SYS_QZSS,
        MSM_SYS_BEIDOU, MSM_SYS_NAVIC };
    // parse() lets 1071 to 1137 through, which keeps the index between 0 and 6: 1127 / 10 - 107 =
    // 5, BeiDou.
    const int system = systems[message / 10 - 107];
    switch (message % 10) {
    case 1:
    case 2:
    case 3:
        return parseMSM0(system);
    case 4:
        return parseMSM4(system);
    case 5:
        return parseMSM5(system);
    case 6:
        return parseMSM6(system);
    case 7:
        return parseMSM7(system);
    default:
        return 0;
    }
}

int MicaRTCM3::parseMSMHeader(int system, msm_header_t* h, int* position)
{
    const unsigned int bits = payloadBits();
    if (bits < static_cast<unsigned int>(HEADER_FIXED_BITS)) {
        std::cerr << "MicaRTCM3::parseMSMHeader::  length error" << std::endl;
        return -1;
    }
    // nsat and nsig are counted up from this zero, and the time field that does not apply to the
    // system stays 0.
    std::memset(h, 0, sizeof(*h));
    const unsigned char* p = payload();
    h->message = static_cast<int>(bits2uint(p, 0, 12));
    h->station = static_cast<int>(bits2uint(p, 12, 12));
    if (system == MSM_SYS_GLONASS) {
        // 3 bits of day of week (not kept), then 27 bits of time of day in ms.
        h->glonassTod = bits2uint(p, 27, 27) * 0.001;
    } else {
        h->tow = bits2uint(p, 24, 30) * 0.001;
        if (system == MSM_SYS_BEIDOU) {
            // Example: 604790 becomes 604804, which wraps to 4.
            h->tow += BDT_GPS_OFFSET;
            // The last 14 s of a BeiDou week are the first of the next GPS week.
            if (h->tow >= WEEK_SECONDS) h->tow -= WEEK_SECONDS;
        }
    }
    h->multiple = static_cast<unsigned char>(bits2uint(p, 54, 1));
    h->iods = static_cast<unsigned char>(bits2uint(p, 55, 3));
    h->reserved = static_cast<unsigned char>(bits2uint(p, 58, 7));
    h->clockSteering = static_cast<unsigned char>(bits2uint(p, 65, 2));
    h->externalClock = static_cast<unsigned char>(bits2uint(p, 67, 2));
    h->smoothing = static_cast<unsigned char>(bits2uint(p, 69, 1));
    h->smoothingInterval = static_cast<unsigned char>(bits2uint(p, 70, 3));
    for (int k = 0; k < MSM_MAXSAT; ++k)
        if (bits2uint(p, 73 + k, 1)) h->sats[h->nsat++] = k + 1;
    for (int k = 0; k < MSM_MAXSIG; ++k)
        if (bits2uint(p, 137 + k, 1)) h->sigs[h->nsig++] = k + 1;

    // Full masks would ask for 64 * 32 = 2048 cells, but cellMask holds 64, so this test must come
    // before the copy. It also makes sure that the cell mask lies inside the payload.
    const int cells = h->nsat * h->nsig;
    if (cells > MSM_MAXCELL || bits < static_cast<unsigned int>(HEADER_FIXED_BITS + cells)) {
        std::cerr << "MicaRTCM3::parseMSMHeader:: numbeer of sats and signs error : nsat=" << h->nsat
                  << ", nsigs=" << h->nsig << std::endl;
        return -1;
    }
    for (int k = 0; k < cells; ++k)
        h->cellMask[k] = static_cast<int>(bits2uint(p, HEADER_FIXED_BITS + k, 1));
    *position = HEADER_FIXED_BITS + cells;
    return 0;
}

// Returns 1 when the message closes the epoch and 0 when more follow; the MSM4 to MSM7 parsers use
// the same codes, with -1 for an error.
int MicaRTCM3::parseMSM0(int system)
{
    msm_header_t h;
    int pos = 0;
    if (parseMSMHeader(system, &h, &pos) < 0) return -1;
    return h.multiple ? 0 : 1;
}

namespace {

// Common path of MSM4 to MSM7: the header gives the masks and the start of the body, then the
// layout L drives decodeBody(). After false, m may hold a header without a body and must not be
// used.
template <typename Msg>
bool decodeMessage(
    MicaRTCM3& dec, int system, const unsigned char* p, unsigned int bits, const MsmLayout& L, Msg& m)
{
    int pos = 0;
    if (dec.parseMSMHeader(system, &m.header, &pos) < 0) return false;
    if (!decodeBody(p, bits, pos, m.header, L, bodyOf(m))) {
        std::cerr << "MicaRTCM3::" << L.method << "::  length error" << std::endl;
        return false;
    }
    return true;
}

} // namespace

int MicaRTCM3::parseMSM4(int system)
{
    msm_msg4_t m {};
    if (!decodeMessage(*this, system, payload(), payloadBits(), MSM4, m)) return -1;
    // Other systems are decoded and length-checked too, but raise no event.
    if (system == MSM_SYS_GPS) raiseObservations(m);
    return m.header.multiple ? 0 : 1;
}

int MicaRTCM3::parseMSM5(int system)
{
    msm_msg5_t m {};
    if (!decodeMessage(*this, system, payload(), payloadBits(), MSM5, m)) return -1;
    if (system == MSM_SYS_GPS) raiseObservations(m);
    return m.header.multiple ? 0 : 1;
}

// Both the converted and the raw record live on the stack of the parser calls, so a handler that
// needs them later must copy them.
template <typename Msg> void MicaRTCM3::raiseObservations(Msg& m)
{
    gps_osr_t osr;
    osr.station = 0;
    osr.pos[0] = osr.pos[1] = osr.pos[2] = 0.0;
    osr.nsat = 0;
    msm2osr(m, osr);
    raise(m.header.message, m.header.station, &osr, &m);
}

int MicaRTCM3::parseMSM6(int system)
{
    msm_msg6_t m {};
    if (!decodeMessage(*this, system, payload(), payloadBits(), MSM6, m)) return -1;
    // Kept whatever the system, so each decoded MSM6 replaces the last one; no event is raised.
    m_msm6 = m;
    return m.header.multiple ? 0 : 1;
}

int MicaRTCM3::parseMSM7(int system)
{
    msm_msg7_t m {};
    if (!decodeMessage(*this, system, payload(), payloadBits(), MSM7, m)) return -1;
    m_msm7 = m;
    return m.header.multiple ? 0 : 1;
}

void MicaRTCM3::msm2osr(const msm_msg4_t& msg, gps_osr_t& osr)
{
    toObservationSpace(msg, osr);
}

void MicaRTCM3::msm2osr(const msm_msg5_t& msg, gps_osr_t& osr)
{
    toObservationSpace(msg, osr);
}

// values holds present cells alone, so c advances just when a mask bit is set, as in
// toObservationSpace(); absent cells print as x.
template <typename T> void MicaRTCM3::printMSMCells(const msm_header_t& h, const T* values)
{
    int c = 0;
    for (int j = 0; j < h.nsat && j < MSM_MAXSAT; ++j) {
        std::cout << "     " << h.sats[j] << ": ";
        for (int s = 0; s < h.nsig; ++s) {
            const int k = j * h.nsig + s;
            if (k < MSM_MAXCELL && h.cellMask[k])
                std::cout << values[c++] << ", ";
            else
                std::cout << "x, ";
        }
        std::cout << std::endl;
    }
}

// The template body is in this source file, so other files can link only against the types
// instantiated here; a new value type needs its own line.
template void MicaRTCM3::printMSMCells<double>(const msm_header_t&, const double*);
template void MicaRTCM3::printMSMCells<int>(const msm_header_t&, const int*);
