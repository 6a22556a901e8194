/*
 * Turns the packed bits of one 30-byte subframe into scaled engineering values. decodeSubframe
 * reads the subframe ID and hands the buffer to one of five decoders, which walk it with a bit
 * cursor i that bits2uint and bits2int move forward, so the reads must stay in broadcast order.
 * Subframes 1 to 3 build one ephemeris record step by step, the third checking it against the
 * first two and settling its week. Subframes 4 and 5 fill the almanac, whose orbit pages are
 * ignored until a week has been stored. The two functions at the end resolve truncated week
 * numbers against a reference week.
 */
#include "gnss/lnav.h"

#include "gnss/bits.h"
#include "gnss/gpstime.h"

#include <cstdint>

namespace {

constexpr double SC2RAD = 3.1415926535898; // semicircles to radians (IS-GPS-200 pi)

// P2_n is 2 to the power -n. Powers of two are exact in a double, so the divisions below lose
// nothing: P2_33 is 2^-31 / 2^2.
constexpr double P2_5 = 0.03125;
constexpr double P2_11 = 1.0 / 2048.0;
constexpr double P2_19 = 1.0 / 524288.0;
constexpr double P2_20 = 1.0 / 1048576.0;
constexpr double P2_21 = 1.0 / 2097152.0;
constexpr double P2_23 = 1.0 / 8388608.0;
constexpr double P2_24 = 1.0 / 16777216.0;
constexpr double P2_27 = 1.0 / 134217728.0;
constexpr double P2_29 = 1.0 / 536870912.0;
constexpr double P2_30 = 1.0 / 1073741824.0;
constexpr double P2_31 = 1.0 / 2147483648.0;
constexpr double P2_33 = P2_31 / 4.0;
constexpr double P2_38 = P2_31 / 128.0;
constexpr double P2_43 = P2_31 / 4096.0;
constexpr double P2_50 = P2_43 / 128.0;
constexpr double P2_55 = P2_50 / 32.0;

// Takes clock terms, week and issue number. The times set here are provisional, since subframe 3
// may still move the week and then computes them again.
int decodeSubframe1(const unsigned char* buf, _gnss_ephemeris* eph)
{
    if (!eph) return 0;
    const double tow = bits2uint(buf, 24, 17) * 6.0;
    int i = 48;
    const int week = static_cast<int>(bits2uint(buf, &i, 10));
    eph->code = static_cast<int>(bits2uint(buf, &i, 2));
    eph->sva = static_cast<int>(bits2uint(buf, &i, 4));
    eph->svh = static_cast<int>(bits2uint(buf, &i, 6));
    const int iodc0 = static_cast<int>(bits2uint(buf, &i, 2));
    eph->flag = static_cast<int>(bits2uint(buf, &i, 1));
    // Jumps over the bits between the flag and tgd; from here the fields are contiguous again.
    i = 160;
    const int tgd = bits2int(buf, &i, 8);
    const int iodc1 = static_cast<int>(bits2uint(buf, &i, 8));
    const double toc = bits2uint(buf, &i, 16) * 16.0;
    eph->af2 = bits2int(buf, &i, 8) * P2_55;
    eph->af1 = bits2int(buf, &i, 16) * P2_43;
    eph->af0 = bits2int(buf, &i, 22) * P2_31;

    // The lowest 8-bit value, -128, is treated as a marker for no value and stored as a zero
    // delay.
    eph->tgd = tgd == -128 ? 0.0 : tgd * P2_31;
    // The 10-bit issue number is broadcast in two pieces: high bits 2 and low bits 0x15 give
    // 0x215.
    eph->IODC = (iodc0 << 8) + iodc1;
    eph->week = adjustgpsweek(week);
    eph->ttr = tow;
    eph->toc = toc;
    eph->gttr = gpstime2time(eph->week, eph->ttr);
    eph->gtoc = gpstime2time(eph->week, eph->toc);
    eph->ura = index2ura(eph->sva);
    return 1;
}

// Stores the first half of the orbit. IODE and toe are kept in the record because subframe 3 needs
// them for its match and week correction.
int decodeSubframe2(const unsigned char* buf, _gnss_ephemeris* eph)
{
    if (!eph) return 0;
    int i = 48;
    eph->IODE = static_cast<int>(bits2uint(buf, &i, 8));
    eph->crs = bits2int(buf, &i, 16) * P2_5;
    eph->deltan = bits2int(buf, &i, 16) * P2_43 * SC2RAD;
    eph->M0 = bits2int(buf, &i, 32) * P2_31 * SC2RAD;
    eph->cuc = bits2int(buf, &i, 16) * P2_29;
    eph->e = bits2uint(buf, &i, 32) * P2_33;
    eph->cus = bits2int(buf, &i, 16) * P2_29;
    // Must be read unsigned: a GPS orbit has a root near 5153.6, which is about 2.7e9 in units of
    // 2^-19 and would turn negative as a signed 32-bit number.
    const double sqrtA = bits2uint(buf, &i, 32) * P2_19;
    eph->toe = bits2uint(buf, &i, 16) * 16.0;
    eph->fit = bits2uint(buf, &i, 1) ? 0.0 : 4.0;
    eph->A = sqrtA * sqrtA;
    return 2;
}

// Completes the orbit and the absolute times. It relies on IODE, IODC, toe, toc, ttr and week left
// in eph by the two earlier subframes.
int decodeSubframe3(const unsigned char* buf, _gnss_ephemeris* eph)
{
    if (!eph) return 0;
    int i = 48;
    eph->cic = bits2int(buf, &i, 16) * P2_29;
    eph->OMEGA0 = bits2int(buf, &i, 32) * P2_31 * SC2RAD;
    eph->cis = bits2int(buf, &i, 16) * P2_29;
    eph->i0 = bits2int(buf, &i, 32) * P2_31 * SC2RAD;
    eph->crc = bits2int(buf, &i, 16) * P2_5;
    eph->omega = bits2int(buf, &i, 32) * P2_31 * SC2RAD;
    eph->OMEGAdot = bits2int(buf, &i, 24) * P2_43 * SC2RAD;
    const int iode = static_cast<int>(bits2uint(buf, &i, 8));
    eph->idot = bits2int(buf, &i, 14) * P2_43 * SC2RAD;

    // Prevents mixing two data sets: IODE 0x15 fits IODC 0x215 but not 0x216. The orbit fields
    // above are already overwritten at this point, so after a 0 the record must not be used.
    if (iode != eph->IODE || iode != (eph->IODC & 0xFF)) return 0;

    // toe and ttr in different weeks: bring ttr into toe's week.
    if (eph->toe < eph->ttr - 302400.0) {
        // With ttr 597600 and toe 0, the week goes up by one and ttr becomes -7200, the same
        // instant counted from the new week. A difference of exactly half a week changes nothing.
        eph->week++;
        eph->ttr -= 604800.0;
    } else if (eph->toe > eph->ttr + 302400.0) {
        eph->week--;
        eph->ttr += 604800.0;
    }
    eph->gtoe = gpstime2time(eph->week, eph->toe);
    eph->gtoc = gpstime2time(eph->week, eph->toc);
    eph->gttr = gpstime2time(eph->week, eph->ttr);
    return 3;
}

// Almanac page of PRN svid (1..32), filled once a page 25 of subframe 5 has
// given the record its week.
void decodeAlmanac(const unsigned char* buf, int svid, gnss_almanac_t* alm)
{
    if (!alm || svid < 1 || svid > MAXSAT) return;
    gnss_almanac_t& a = alm[svid - 1];
    // Week 0 means no almanac week is known yet, so the page is dropped. The array must therefore
    // start zeroed.
    if (a.week == 0) return;
    int i = 56;
    a.PRN = svid;
    a.e = bits2uint(buf, &i, 16) * P2_21;
    a.toa = bits2uint(buf, &i, 8) * 4096.0;
    // The broadcast value is an offset from 0.3 semicircles (54 degrees), so the sum is formed
    // before converting to radians.
    a.i0 = (0.3 + bits2int(buf, &i, 16) * P2_19) * SC2RAD;
    a.OMEGAdot = bits2int(buf, &i, 16) * P2_38 * SC2RAD;
    a.health = static_cast<int>(bits2uint(buf, &i, 8));
    const double sqrtA = bits2uint(buf, &i, 24) * P2_11;
    a.A = sqrtA * sqrtA;
    a.OMEGA0 = bits2int(buf, &i, 24) * P2_23 * SC2RAD;
    a.omega = bits2int(buf, &i, 24) * P2_23 * SC2RAD;
    a.M0 = bits2int(buf, &i, 24) * P2_23 * SC2RAD;
    // The clock offset is split around af1: the high 8 bits come before it, the low 3 after. All
    // ones give 0x7FF = 2047, which the sign step below turns into -1.
    const uint32_t af0hi = bits2uint(buf, &i, 8);
    a.af1 = bits2int(buf, &i, 11) * P2_38;
    const uint32_t af0lo = bits2uint(buf, &i, 3);
    int32_t af0 = static_cast<int32_t>((af0hi << 3) | af0lo);
    if (af0 & 0x400) af0 -= 0x800; // 11-bit two's complement
    a.af0 = af0 * P2_20;
    a.gtoa = gpstime2time(a.week, a.toa);
}

// Ionosphere and UTC parameters (GPS page 18, QZSS page 56); the leap seconds
// only when leap is given.
void decodeIonoUtc(const unsigned char* buf, double* ion, double* utc, int* leap)
{
    if (ion) {
        int i = 56;
        ion[0] = bits2int(buf, &i, 8) * P2_30;
        ion[1] = bits2int(buf, &i, 8) * P2_27;
        ion[2] = bits2int(buf, &i, 8) * P2_24;
        ion[3] = bits2int(buf, &i, 8) * P2_24;
        ion[4] = bits2int(buf, &i, 8) * 2048.0;
        ion[5] = bits2int(buf, &i, 8) * 16384.0;
        ion[6] = bits2int(buf, &i, 8) * 65536.0;
        ion[7] = bits2int(buf, &i, 8) * 65536.0;
    }
    if (utc) {
        int i = 120;
        // The rate term is broadcast before the constant term, hence index 1 is filled before
        // index 0.
        utc[1] = bits2int(buf, &i, 24) * P2_50;
        utc[0] = bits2int(buf, &i, 32) * P2_30;
        utc[2] = bits2uint(buf, &i, 8) * 4096.0;
        utc[3] = bits2uint(buf, &i, 8);
    }
    if (leap) *leap = bits2int(buf, 192, 8);
}

// Full week of an 8-bit almanac week (WNa) nearest to the clock's GPS week.
int almanacWeek(int wna)
{
    int now = 0;
    time2gpstime(utc2gpstime(timeget()), &now);
    // A clock set too early is raised to this floor. It also keeps d positive, as wna is at most
    // 255, so the remainder below rounds down.
    if (now < 1560) now = 1560;
    const int d = now - wna + 128;
    // The result lies between now - 127 and now + 128. For now 2300 and wna 5, d is 2423, its
    // remainder 119, and 2304 + 5 gives 2309.
    return d - d % 256 + wna;
}

// Selects the page by its satellite ID field, where values above 32 denote special pages. It
// returns 4 even when a page is skipped, so the result does not prove that an output changed.
int decodeSubframe4(const unsigned char* buf, gnss_almanac_t* alm, double* ion, double* utc, int* leap)
{
    const int dataId = static_cast<int>(bits2uint(buf, 48, 2));
    const int svid = static_cast<int>(bits2uint(buf, 50, 6));
    if (dataId == 1) {
        if (svid >= 25 && svid <= 32) {
            decodeAlmanac(buf, svid, alm);
        } else if (svid == 63) { // page 25: configuration and health of PRN 25..32
            if (alm) {
                int i = 56;
                for (int k = 0; k < MAXSAT; ++k)
                    alm[k].config = static_cast<int>(bits2uint(buf, &i, 4));
                // The 32 four-bit entries end at bit 184; two bits are skipped before the health
                // words.
                i = 186;
                for (int k = 24; k < MAXSAT; ++k)
                    alm[k].health = static_cast<int>(bits2uint(buf, &i, 6));
            }
        } else if (svid == 56) { // page 18: ionosphere, UTC, leap seconds
            decodeIonoUtc(buf, ion, utc, leap);
        }
    } else if (dataId == 3) { // QZSS: only the ionosphere and UTC page has a place here
        // Passing null leaves the caller's leap seconds untouched by this page.
        if (svid == 56) decodeIonoUtc(buf, ion, utc, nullptr);
    }
    return 4;
}

int decodeSubframe5(const unsigned char* buf, gnss_almanac_t* alm)
{
    const int dataId = static_cast<int>(bits2uint(buf, 48, 2));
    const int svid = static_cast<int>(bits2uint(buf, 50, 6));
    if (dataId == 1) {
        if (svid >= 1 && svid <= 24) {
            decodeAlmanac(buf, svid, alm);
        } else if (svid == 51 && alm) { // page 25: almanac time and health of PRN 1..24
            int i = 56;
            const double toa = bits2uint(buf, &i, 8) * 4096.0;
            const int week = almanacWeek(static_cast<int>(bits2uint(buf, &i, 8)));
            for (int k = 0; k < 24; ++k)
                alm[k].health = static_cast<int>(bits2uint(buf, &i, 6));
            // Sets the week in all records, not just the 24 whose health is given here, which
            // opens decodeAlmanac for the subframe 4 satellites too.
            for (int k = 0; k < MAXSAT; ++k) {
                alm[k].week = week;
                alm[k].toa = toa;
                alm[k].gtoa = gpstime2time(week, toa);
            }
        }
    }
    // Data ID 3 (QZSS) pages of subframe 5 have no slot in the GPS almanac.
    return 5;
}

} // namespace

// The ID is the 3 bits at 43, in the second word. Apart from eph, which the decoders test at once,
// null outputs are checked where they are filled.
int decodeSubframe(
    const unsigned char* buf, _gnss_ephemeris* eph, gnss_almanac_t* alm, double* ion, double* utc, int* leap)
{
    switch (bits2uint(buf, 43, 3)) {
    case 1:
        return decodeSubframe1(buf, eph);
    case 2:
        return decodeSubframe2(buf, eph);
    case 3:
        return decodeSubframe3(buf, eph);
    case 4:
        return decodeSubframe4(buf, alm, ion, utc, leap);
    case 5:
        return decodeSubframe5(buf, alm);
    default:
        return 0;
    }
}

int resolveWeek(int week, int reference)
{
    // 64-bit arithmetic: a corrupt week far from the reference must not overflow.
    const int64_t d = static_cast<int64_t>(reference) - week + 512;
    // C++ remainders take the sign of the dividend, so 1024 is added to bring m into 0..1023 for a
    // negative d too.
    const int64_t m = ((d % 1024) + 1024) % 1024;
    // Equals reference + 512 - m, thus at most 512 weeks from the reference. For week 200 and
    // reference 2300, d is 2612, m is 564 and the result 2248.
    const int64_t full = week + d - m;
    return static_cast<int>(full < 0 ? full + 1024 : full); // no week before the GPS epoch
}

// Only the week changes; the seconds of week stay, including a ttr that subframe 3 made negative,
// so the three times shift together.
void resolveEphemerisWeek(_gnss_ephemeris& eph, int reference)
{
    eph.week = resolveWeek(eph.week, reference);
    eph.gtoe = gpstime2time(eph.week, eph.toe);
    eph.gtoc = gpstime2time(eph.week, eph.toc);
    eph.gttr = gpstime2time(eph.week, eph.ttr);
}
