// RTCM 3 encoder of 1005, 1074 and 1075.
#include "drivers/rtcm/rtcm3builder.h"

#include "drivers/rtcm/rtcm.h"
#include "gnssdef.h"
#include "io/stream.h"
#include "quorra/assert.h"

#include <cmath>
#include <cstring>
#include <iomanip>
#include <iostream>

namespace {

// Dividing a range by this gives light travel time in milliseconds, the unit of the MSM range
// fields: 21,000,000 m is about 70.048 ms.
constexpr double RANGE_MS = 299792.458; // one light-millisecond, m
constexpr double WEEK_SECONDS = 604800.0;
constexpr double BDT_GPS_OFFSET = 14.0; // BeiDou time is GPS time - 14 s
constexpr double ARP_UNIT = 0.0001; // 1005 coordinate unit, m
constexpr double ARP_LIMIT = 13743895.3471; // |coordinate| of a 38-bit field, m (2^37 - 1 units)
// The sum 12+12+30+1+3+7+2+2+1+3+64+32 of the widths written in buildMSMHeader(). A changed width
// there must be changed here too, as the returned length and the final length check rest on it.
constexpr int HEADER_FIXED_BITS = 169; // MSM header up to the cell mask
constexpr double CNR_DEFAULT = 40.0; // dB-Hz written for every cell

// "No value" codes of the MSM4/MSM5 fields.
constexpr int ROUGH_NONE = 255;
// The lowest 15-bit two's complement value is reserved as the code, so real values keep to the
// symmetric range -16383 to 16383. The phase field below follows the same pattern with 22 bits.
constexpr int FINE_PR_NONE = -16384; // 15 bits
constexpr int FINE_PR_MAX = 16383;
constexpr int FINE_PH_NONE = -2097152; // 22 bits
constexpr int FINE_PH_MAX = 2097151;
constexpr int ROUGH_RATE_MAX = 8191; // 14 bits
constexpr int FINE_RATE_MAX = 16383; // 15 bits

// Signals of the GPS messages: 1C (L1 C/A) and 2W (L2 P(Y)).
constexpr int SIGNAL_1C = 2;
// Signal numbers count from 1 at the top bit of the 32-bit signal mask, so 2 sets bit 30 and 10
// sets bit 22.
constexpr int SIGNAL_2W = 10;

// Message number of an MSM type (4 or 5) of a system; 0 for an unknown system.
int msmNumber(int system, int type)
{
    // Each system has its own decade of message numbers and the MSM type is the last digit: GPS
    // with type 5 gives 1075.
    switch (system) {
    case MSM_SYS_GPS:
        return 1070 + type;
    case MSM_SYS_SBAS:
        return 1100 + type;
    case MSM_SYS_GLONASS:
        return 1080 + type;
    case MSM_SYS_GALILEO:
        return 1090 + type;
    case MSM_SYS_QZSS:
        return 1110 + type;
    case MSM_SYS_BEIDOU:
        return 1120 + type;
    case MSM_SYS_NAVIC:
        return 1130 + type;
    default:
        return 0;
    }
}

// floor(x) as an int when it lies in [lo, hi]; otherwise (NaN included) none.
int fieldValue(double x, int lo, int hi, int none, int* outOfRange)
{
    // A missing observation returns before the counter, so outOfRange counts only values that
    // exist but do not fit their field.
    if (!isvalid(x)) return none;
    const double f = std::floor(x);
    // The limits are compared while the value is still a double, because converting one that int
    // cannot hold is undefined.
    if (f < lo || f > hi) {
        ++*outOfRange;
        return none;
    }
    return static_cast<int>(f);
}

} // namespace

MicaRTCM3Builder::MicaRTCM3Builder(Stream* output, Stream* second)
    : m_output(output)
    , m_secondOutput(second)
{
    std::memset(m_buffer, 0, sizeof(m_buffer));
    // -1 marks a signal without a running lock. Zero could not serve, since it is a valid second
    // of week.
    for (double& t : m_lockStart)
        t = -1.0;
}

// Maps a lock time to the 4-bit indicator: 0 below 32 ms, then the smallest k with ms < 32 * 2^k,
// and 15 from 524288 ms on. For example, 1000 ms is not below 512 but is below 1024, which gives
// 5.
int MicaRTCM3Builder::lockTimeIndicator(double ms)
{
    if (!(ms >= 0.0)) return 15;
    if (ms < 32.0) return 0;
    for (int k = 1; k <= 14; ++k)
        if (ms < 32.0 * std::ldexp(1.0, k)) return k;
    return 15;
}

// Checks the record, lets the encoder of the message fill the payload part of m_buffer, then puts
// the header and CRC around it and writes the same frame to each output that is set. Each -1
// return comes before m_buffer or an output is touched.
int MicaRTCM3Builder::build(int message, const gps_osr_t* osr)
{
    if (message != 1005 && message != 1074 && message != 1075) {
        std::cerr << "MicaRTCM3Builder::build:: not supported messasge type: " << message << std::endl;
        return -1;
    }
    if (!osr) {
        std::cerr << "MicaRTCM3Builder::build:: no record" << std::endl;
        return -1;
    }
    // The station id field is 12 bits wide, so 4095 is the largest id it can carry.
    if (osr->station > 4095) {
        std::cerr << "MicaRTCM3Builder::build:: station id out of range: " << osr->station << std::endl;
        return -1;
    }
    int length = 0;
    if (message == 1005) {
        // The comparison is negated so that a NaN coordinate is refused as well; the plain form >
        // ARP_LIMIT would let it through.
        for (double v : osr->pos)
            if (!(std::fabs(v) <= ARP_LIMIT)) {
                std::cerr << "MicaRTCM3Builder::build:: station position out of range" << std::endl;
                return -1;
            }
        length = buildType1005(osr);
    } else {
        // Also refuses NaN. The lock-time arithmetic relies on this range, since it corrects for
        // one week wrap at most.
        if (!(osr->tow >= 0.0 && osr->tow < WEEK_SECONDS)) {
            std::cerr << "MicaRTCM3Builder::build:: epoch time out of range: " << osr->tow << std::endl;
            return -1;
        }
        length = message == 1074 ? buildMSM4(MSM_SYS_GPS, osr) : buildMSM5(MSM_SYS_GPS, osr);
    }
    m_messageLength = static_cast<unsigned int>(length);
    m_buffer[0] = 0xD3;
    // The length has 10 bits: two here, eight in the next byte, with the upper six bits zero. The
    // largest message, an MSM5 with 32 satellites and two signals, has 5417 bits or 678 bytes,
    // well below 1023.
    m_buffer[1] = static_cast<unsigned char>((m_messageLength >> 8) & 0x03);
    m_buffer[2] = static_cast<unsigned char>(m_messageLength & 0xFF);
    // The CRC covers the three header bytes and the payload, so it can be computed only once both
    // are in place. It follows the payload with its highest byte first.
    const uint32_t crc = rtcm3Crc24q(m_buffer, m_messageLength + 3);
    m_buffer[m_messageLength + 3] = static_cast<unsigned char>(crc >> 16);
    m_buffer[m_messageLength + 4] = static_cast<unsigned char>(crc >> 8);
    m_buffer[m_messageLength + 5] = static_cast<unsigned char>(crc);
    const char* frame = reinterpret_cast<const char*>(m_buffer);
    if (m_output) m_output->write(frame, m_messageLength + 6);
    if (m_secondOutput) m_secondOutput->write(frame, m_messageLength + 6);
    return 0;
}

// Writes the fields strictly in message order, since i is the only record of where the next one
// goes. The widths add up to 152 bits, which is the 19 bytes returned.
int MicaRTCM3Builder::buildType1005(const gps_osr_t* osr)
{
    unsigned char* p = payload();
    int i = 0;
    num2bits(p, &i, 12, 1005u);
    num2bits(p, &i, 12, static_cast<unsigned int>(osr->station));
    num2bits(p, &i, 6, 0u); // ITRF realisation year
    num2bits(p, &i, 1, 1u); // GPS
    num2bits(p, &i, 1, 0u); // GLONASS
    num2bits(p, &i, 1, 0u); // Galileo
    num2bits(p, &i, 1, 1u); // reference station (not a computed one)
    num2bits(p, &i, 38, static_cast<long long>(osr->pos[0] / ARP_UNIT));
    num2bits(p, &i, 1, 0u); // single receiver oscillator
    num2bits(p, &i, 1, 0u); // reserved
    num2bits(p, &i, 38, static_cast<long long>(osr->pos[1] / ARP_UNIT));
    num2bits(p, &i, 2, 0u); // quarter cycle
    num2bits(p, &i, 38, static_cast<long long>(osr->pos[2] / ARP_UNIT));
    // The stream is put back to default format and precision 6, because std::cout is shared and
    // the fixed format would otherwise stay on for later output.
    std::cout << std::fixed << std::setprecision(4)
              << "MicaRTCM3Builder::buildType1005::RS POS x :" << osr->pos[0] << ", y: " << osr->pos[1]
              << ", z: " << osr->pos[2] << std::defaultfloat << std::setprecision(6) << std::endl;
    QASSERT(i == 152);
    return 19;
}

// Using the PRN as index into seen both sorts the list and removes duplicates: 12, 3, 12 becomes
// 3, 12 with a count of 2. Header and data are built by separate calls and must agree on this
// order, as the k-th record belongs to the k-th set bit of the satellite mask. Only the header
// call passes report, so a skipped PRN is printed once per message.
int MicaRTCM3Builder::satellites(const gps_osr_t* osr, int prns[32], bool report)
{
    bool seen[33] = {};
    const int n = osr->nsat < 0 ? 0 : (osr->nsat > 32 ? 32 : osr->nsat);
    for (int k = 0; k < n; ++k) {
        const int prn = osr->prn[k];
        if (prn < 1 || prn > 32) {
            if (report)
                std::cout << "MicaRTCM3Builder::createMSMHeaderFromOSR:: PRN skipped: " << prn << std::endl;
            continue;
        }
        seen[prn] = true;
    }
    int count = 0;
    for (int prn = 1; prn <= 32; ++prn)
        if (seen[prn]) prns[count++] = prn;
    return count;
}

void MicaRTCM3Builder::createMSMHeaderFromOSR(msm_header_t& h, int system, const gps_osr_t* osr)
{
    // Fields not set below stay zero, among them the multiple message flag, which marks the
    // message as the last of its epoch.
    std::memset(&h, 0, sizeof(h));
    h.tow = osr->tow;
    h.station = osr->station;
    int prns[32];
    h.nsat = satellites(osr, prns, true);
    // PRN 1 is the top bit of the 64-bit mask, so PRN 3 sets bit 61.
    for (int k = 0; k < h.nsat; ++k)
        h.satMask |= 1ULL << (64 - prns[k]);
    if (system == MSM_SYS_GPS) {
        h.nsig = 2;
        h.sigMask = (1u << (32 - SIGNAL_1C)) | (1u << (32 - SIGNAL_2W));
        const int cells = h.nsat * h.nsig;
        // One bit per satellite and signal, all set; a cell without a value is marked by its field
        // codes instead. With 32 satellites there are 64 cells, and shifting a 64-bit value by 64
        // is undefined, hence the separate case.
        h.cellMask = cells >= 64 ? ~0ULL : (1ULL << cells) - 1;
    }
}

// Collects the observations by signal and list position, while the record and m_lockStart are
// indexed by PRN. It also advances the lock state, which lasts from one message to the next.
// Building 1074 and 1075 for the same epoch gives equal lock times, as the second call finds the
// start already set.
void MicaRTCM3Builder::createMSMDataFromOSR(msm_data_t& d, const gps_osr_t* osr, unsigned signalCount)
{
    // Rates, extended information and half-cycle flags are not filled here, so they go out as
    // zero.
    std::memset(&d, 0, sizeof(d));
    int prns[32];
    const int nsat = satellites(osr, prns, false);
    const unsigned nsig = signalCount > 2 ? 2 : signalCount;
    bool present[32] = {};
    for (int k = 0; k < nsat; ++k) {
        const int p = prns[k];
        present[p - 1] = true;
        for (unsigned j = 0; j < nsig; ++j) {
            d.P[j][k] = j == 0 ? osr->P1[p - 1] : osr->P2[p - 1];
            d.L[j][k] = j == 0 ? osr->L1[p - 1] : osr->L2[p - 1];
            // Cells run satellite by satellite, with the signals of one satellite next to each
            // other; buildMSM() uses the same index.
            const unsigned cell = k * nsig + j;
            d.cnr[cell] = CNR_DEFAULT;
            double& start = m_lockStart[p - 1 + 32 * j];
            // Continuous tracking means a phase in every epoch: a gap starts
            // the count again.
            if (!isvalid(d.L[j][k])) {
                start = -1.0;
                d.lock[cell] = 0;
                continue;
            }
            if (start == -1.0) start = osr->tow;
            double elapsed = osr->tow - start;
            // The week rolled over since the lock began: a start at 604790 and an epoch at 5 give
            // -604785 + 604800 = 15 s, indicator 9.
            if (start > osr->tow) elapsed += WEEK_SECONDS;
            d.lock[cell] = lockTimeIndicator(elapsed * 1000.0);
        }
    }
    // A satellite missing from this epoch loses its lock on both signals, so its count starts anew
    // when it returns.
    for (int p = 1; p <= 32; ++p)
        if (!present[p - 1]) m_lockStart[p - 1] = m_lockStart[p - 1 + 32] = -1.0;
}

// Returns the number of bits written, which is the position where buildMSM() continues with the
// satellite data.
int MicaRTCM3Builder::buildMSMHeader(int system, const msm_header_t* h)
{
    unsigned char* p = payload();
    int i = 0;
    num2bits(p, &i, 12, static_cast<unsigned int>(h->message));
    num2bits(p, &i, 12, static_cast<unsigned int>(h->station));
    if (system == MSM_SYS_GLONASS) {
        const double tod = std::floor(h->glonassTod * 1000.0 + 0.5);
        num2bits(
            p, &i, 3, isvalid(h->tow) ? static_cast<unsigned int>(static_cast<long long>(h->tow) & 7) : 0u);
        num2bits(p, &i, 27, tod >= 0.0 && tod < 86401000.0 ? static_cast<unsigned int>(tod) : 0u);
    } else {
        double tow = h->tow;
        if (system == MSM_SYS_BEIDOU) {
            tow -= BDT_GPS_OFFSET;
            // In the first 14 s of a GPS week, BeiDou time is still in the week before: 5 becomes
            // -9 and then 604791.
            if (tow < 0.0) tow += WEEK_SECONDS;
        }
        // Rounds to the nearest millisecond, as a time held in a double may lie just below the
        // intended one.
        const double ms = std::floor(tow * 1000.0 + 0.5);
        // The upper bound is 2^30, the size of the field. NaN fails both comparisons and is sent
        // as 0.
        num2bits(p, &i, 30, ms >= 0.0 && ms < 1073741824.0 ? static_cast<unsigned int>(ms) : 0u);
    }
    num2bits(p, &i, 1, h->multiple);
    num2bits(p, &i, 3, h->iods);
    num2bits(p, &i, 7, 0u);
    num2bits(p, &i, 2, h->clockSteering);
    num2bits(p, &i, 2, h->externalClock);
    num2bits(p, &i, 1, h->smoothing);
    num2bits(p, &i, 3, h->smoothingInterval);
    num2bits(p, &i, 64, h->satMask);
    num2bits(p, &i, 32, h->sigMask);
    num2bits(p, &i, h->nsat * h->nsig, h->cellMask);
    return HEADER_FIXED_BITS + h->nsat * h->nsig;
}

int MicaRTCM3Builder::buildMSM4(int system, const gps_osr_t* osr)
{
    return buildMSM(system, osr, false);
}

int MicaRTCM3Builder::buildMSM5(int system, const gps_osr_t* osr)
{
    return buildMSM(system, osr, true);
}

// Writes the header, then the satellite fields, then the cell fields. Each field is written for
// all satellites or cells before the next field begins, so the loops cannot be merged.
int MicaRTCM3Builder::buildMSM(int system, const gps_osr_t* osr, bool msm5)
{
    msm_header_t h;
    createMSMHeaderFromOSR(h, system, osr);
    // Must follow createMSMHeaderFromOSR(), which clears the whole header.
    h.message = msmNumber(system, msm5 ? 5 : 4);
    int i = buildMSMHeader(system, &h);
    msm_data_t d;
    createMSMDataFromOSR(d, osr, static_cast<unsigned>(h.nsig));
    unsigned char* p = payload();
    const int nsat = h.nsat;
    const int nsig = h.nsig;

    // Rough range: whole milliseconds and the 1/1024 ms above them, from the
    // L1 pseudorange; 255 when it has none (then no cell has a value).
    int rough[32];
    int modulo[32];
    for (int k = 0; k < nsat; ++k) {
        const double ms = d.P[0][k] / RANGE_MS;
        rough[k] = ROUGH_NONE;
        modulo[k] = 0;
        if (isvalid(ms) && ms >= 0.0 && ms < ROUGH_NONE) {
            rough[k] = static_cast<int>(std::floor(ms));
            // Rounding to the nearest 1/1024 ms keeps the remainder small on either side. For
            // 21,000,000 m, rough is 70 and modulo is 50, and the L1 fine code becomes -6177.
            const double m = std::floor((ms - rough[k]) * 1024.0 + 0.5);
            // A fraction that rounds up to 1024 is held at 1023 with no carry into the
            // milliseconds. The remainder then stays below 1/1024 ms, or 16384 fine units, so its
            // floor still fits FINE_PR_MAX.
            modulo[k] = m < 0.0 ? 0 : (m > 1023.0 ? 1023 : static_cast<int>(m));
        }
    }
    for (int k = 0; k < nsat; ++k)
        num2bits(p, &i, 8, rough[k]);
    if (msm5)
        for (int k = 0; k < nsat; ++k)
            num2bits(p, &i, 4, d.extended[k]);
    for (int k = 0; k < nsat; ++k)
        num2bits(p, &i, 10, modulo[k]);
    int outOfRange = 0;
    if (msm5)
        for (int k = 0; k < nsat; ++k) {
            // The floor goes here and the fraction above it into the fine rate further down: -3.25
            // is sent as -4 and 7500 units of 0.0001.
            const double r = isvalid(d.rate[k]) ? std::floor(d.rate[k]) : 0.0;
            num2bits(p, &i, 14, std::fabs(r) <= ROUGH_RATE_MAX ? static_cast<int>(r) : 0);
        }

    // Cell values relative to the rough range: code in 2^-24 ms, phase range
    // in 2^-29 ms.
    static const double LAMBDA[2] = { gpswavelength(0), gpswavelength(1) };
    int finePr[64];
    int finePh[64];
    for (int k = 0; k < nsat; ++k)
        for (int j = 0; j < nsig; ++j) {
            const int c = k * nsig + j;
            finePr[c] = FINE_PR_NONE;
            finePh[c] = FINE_PH_NONE;
            // Without a rough range there is nothing to refer to, so both signals keep their
            // no-value codes although the satellite stays in the masks.
            if (rough[k] == ROUGH_NONE) continue;
            const double ref = modulo[k] * std::ldexp(1.0, -10) + rough[k];
            finePr[c] = fieldValue((d.P[j][k] / RANGE_MS - ref) * std::ldexp(1.0, 24), -FINE_PR_MAX,
                FINE_PR_MAX, FINE_PR_NONE, &outOfRange);
            // The wavelength turns cycles into metres. The field reaches 2^-8 ms, about 1171 m,
            // either side of the rough range; a phase further off is counted and sent as no value.
            finePh[c] = fieldValue((LAMBDA[j] * d.L[j][k] / RANGE_MS - ref) * std::ldexp(1.0, 29),
                -FINE_PH_MAX, FINE_PH_MAX, FINE_PH_NONE, &outOfRange);
        }
    const int ncell = nsat * nsig;
    for (int c = 0; c < ncell; ++c)
        num2bits(p, &i, 15, finePr[c]);
    for (int c = 0; c < ncell; ++c)
        num2bits(p, &i, 22, finePh[c]);
    for (int c = 0; c < ncell; ++c)
        num2bits(p, &i, 4, d.lock[c]);
    for (int c = 0; c < ncell; ++c)
        num2bits(p, &i, 1, d.halfCycle[c]);
    for (int c = 0; c < ncell; ++c)
        num2bits(p, &i, 6, static_cast<int>(d.cnr[c]));
    if (msm5)
        for (int k = 0; k < nsat; ++k)
            for (int j = 0; j < nsig; ++j) {
                const double r = isvalid(d.rate[k]) ? d.rate[k] : 0.0;
                const double f = std::floor((r - std::floor(r)) * 10000.0 + 0.5);
                num2bits(p, &i, 15, f <= FINE_RATE_MAX ? static_cast<int>(f) : FINE_RATE_MAX);
            }
    if (outOfRange)
        std::cerr << "MicaRTCM3Builder::buildMSM" << (msm5 ? 5 : 4) << ":: " << outOfRange
                  << " values beyond their field sent as no value: tow=" << osr->tow << std::endl;

    // Each cell takes 15+22+4+1+6 bits plus its mask bit, 49 in all, and 15 more in MSM5. Each
    // satellite takes 8+10, and 4+14 more in MSM5. Eight satellites in an MSM4 give 169 + 8 * 116
    // = 1097 bits.
    const int expected = HEADER_FIXED_BITS + nsat * ((msm5 ? 64 : 49) * nsig + (msm5 ? 36 : 18));
    if (i != expected)
        std::cerr << "buildMSM" << (msm5 ? 5 : 4) << ":: wrong message length: tow=" << osr->tow
                  << ", expected: " << expected << ", generated: " << i << std::endl;
    // Rounds up to whole bytes, so 1097 bits need 138.
    return (i + 7) / 8;
}
