// LNAV subframe decoding against subframes built by the shared test encoder
// (IS-GPS-200 words with parity, addressed by word and bit number) from real
// broadcast ephemerides of the IGS file brdc1180.21n (2021-04-28, GPS week
// 2155). The transmitted words are parity-checked and stripped to the 30-byte
// packing the decoder takes.
#include "gnss/lnav.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <ctime>

#include "gnss/gpstime.h"
#include "quorra/platform/clock.h"
#include "support/lnav_encoder.h"

namespace {

using namespace kerlon::test::lnav;

// Expected angles are scaled with the encoder's own semicircle constant, so that a different last
// digit of pi cannot use up the half-bit tolerance.
constexpr double PI = kSemicircle;
// Weight of a broadcast bit as an exact power of two; this exactness allows plain equality checks
// on several decoded values.
double p2(int n)
{
    return std::ldexp(1.0, n);
}

// The shared encoder builds the words; the receiver side checks every
// word's parity.
std::array<unsigned char, 30> subframe(const Words& w)
{
    // The count is checked with EXPECT because ASSERT cannot be used in a function that returns a
    // value; a parity error is reported but the buffer still goes to the decoder.
    int bad = 0;
    const auto buf = strip(transmit(w), &bad);
    EXPECT_EQ(bad, 0) << "words with a wrong parity";
    return buf;
}

// ------------------------------------------------------------------------
// Broadcast ephemerides copied from brdc1180.21n (RINEX 2 navigation file);
// toc is the record's epoch as GPS seconds of week 2155.
// ------------------------------------------------------------------------
struct RinexEph {
    // Values keep the units of the file: seconds of week for toc, toe and ttr, radians for angles,
    // the square root of the semi-major axis, metres for accuracy and hours for fit.
    int prn;
    double toc, af0, af1, af2;
    int iode;
    double crs, deltan, M0, cuc, e, cus, sqrtA, toe, cic, OMEGA0, cis, i0, crc, omega, OMEGAdot, idot;
    int codes, week, l2p;
    double accuracy;
    int health;
    double tgd;
    int iodc;
    double ttr, fit;
};

// Tests pick records by position: index 0 is PRN 6 and index 2 is PRN 2, so new records belong at
// the end. PRN 4 has IODC 679 = 2 * 256 + 167, a case where IODC and IODE differ although their
// low 8 bits agree.
const RinexEph kRinex[] = {
    { 6, 323984, 0.109337270260e-04, 0.329691829393e-11, 0.0, 31, -0.968750000000e+02, 0.369765402213e-08,
        0.256518534901e+00, -0.510737299919e-05, 0.225707876962e-02, 0.122226774692e-04, 0.515375527000e+04,
        0.323984000000e+06, 0.167638063431e-07, -0.294507412083e+01, -0.298023223877e-07, 0.983895632254e+00,
        0.158375000000e+03, -0.983603167134e+00, -0.758853037846e-08, -0.732173355102e-10, 1, 2155, 0, 2.0, 0,
        0.419095158577e-08, 31, 322932.0, 4.0 },
    { 25, 323984, 0.127276871353e-03, 0.716227077646e-11, 0.0, 13, 0.156218750000e+03, 0.473341145130e-08,
        -0.161648886870e+01, 0.815279781818e-05, 0.992741296068e-02, 0.406056642532e-05, 0.515364027977e+04,
        0.323984000000e+06, 0.227242708206e-06, 0.124030457118e+01, -0.279396772385e-07, 0.961182129162e+00,
        0.300312500000e+03, 0.965017796499e+00, -0.834034740895e-08, 0.501806616545e-09, 1, 2155, 0, 2.0, 0,
        0.558793544769e-08, 13, 316818.0, 4.0 },
    { 2, 324000, -0.599703751504e-03, -0.329691829393e-11, 0.0, 32, -0.112281250000e+03, 0.431232248268e-08,
        0.287909510667e+00, -0.592321157455e-05, 0.202163800132e-01, 0.117272138596e-04, 0.515366684723e+04,
        0.324000000000e+06, -0.271946191788e-06, -0.301999761070e+01, -0.121071934700e-06, 0.963123092297e+00,
        0.163125000000e+03, -0.152233912280e+01, -0.823141430002e-08, -0.179293182566e-09, 1, 2155, 0, 2.0, 0,
        -0.176951289177e-07, 32, 316818.0, 4.0 },
    { 4, 324000, -0.194013118744e-03, -0.170530256582e-11, 0.0, 167, -0.325625000000e+02, 0.485770234280e-08,
        0.165682912001e+01, -0.165216624737e-05, 0.119584228378e-02, 0.604614615440e-05, 0.515374471283e+04,
        0.324000000000e+06, -0.260770320892e-07, -0.818399930465e+00, -0.931322574616e-08, 0.960272289207e+00,
        0.263156250000e+03, -0.293956294270e+01, -0.818462663684e-08, -0.413945813933e-09, 1, 2155, 0, 2.0, 0,
        -0.419095158577e-08, 679, 316818.0, 4.0 },
    { 5, 324000, -0.403979793191e-04, -0.113686837722e-11, 0.0, 74, 0.325937500000e+02, 0.475412659988e-08,
        0.276501438931e+01, 0.161305069923e-05, 0.602692144457e-02, 0.858865678310e-05, 0.515385666466e+04,
        0.324000000000e+06, 0.596046447754e-07, -0.193579182600e+01, -0.149011611938e-07, 0.955687111884e+00,
        0.211500000000e+03, 0.884479090150e+00, -0.800961934708e-08, 0.666813489744e-09, 1, 2155, 0, 2.0, 0,
        -0.111758708954e-07, 74, 316849.0, 4.0 },
};

// The raw integers of a file record, through the shared encoder's quantiser.
RawEph quantise(const RinexEph& r)
{
    _gnss_ephemeris e {};
    e.week = r.week;
    e.code = r.codes;
    e.sva = static_cast<int>(uraIndex(r.accuracy));
    e.svh = r.health;
    e.IODC = r.iodc;
    e.flag = r.l2p;
    e.tgd = r.tgd;
    e.toc = r.toc;
    e.af0 = r.af0, e.af1 = r.af1, e.af2 = r.af2;
    e.IODE = r.iode;
    e.crs = r.crs, e.crc = r.crc, e.cuc = r.cuc, e.cus = r.cus, e.cic = r.cic, e.cis = r.cis;
    // The ephemeris record holds the semi-major axis itself, so the file's root is squared here
    // and the comparison later takes the root again.
    e.deltan = r.deltan, e.M0 = r.M0, e.e = r.e, e.A = r.sqrtA * r.sqrtA, e.toe = r.toe, e.fit = r.fit;
    e.OMEGA0 = r.OMEGA0, e.i0 = r.i0, e.omega = r.omega, e.OMEGAdot = r.OMEGAdot, e.idot = r.idot;
    e.ttr = r.ttr;
    // The qualified name is needed because the function being defined hides the encoder's function
    // of the same name.
    return kerlon::test::lnav::quantise(e);
}

// Decodes subframes 1, 2 and 3 of r into e; the three results.
std::array<int, 3> decodeAll(const RawEph& r, _gnss_ephemeris& e)
{
    const auto s1 = subframe(subframe1(r)), s2 = subframe(subframe2(r)), s3 = subframe(subframe3(r));
    // A braced list is evaluated from left to right, so the subframes are decoded in the order 1,
    // 2, 3. Subframe 3 depends on this: its issue number is compared with what the first two left
    // in e.
    return { decodeSubframe(s1.data(), &e, nullptr, nullptr, nullptr, nullptr),
        decodeSubframe(s2.data(), &e, nullptr, nullptr, nullptr, nullptr),
        decodeSubframe(s3.data(), &e, nullptr, nullptr, nullptr, nullptr) };
}

gtime utcCalendar(int y, int mo, int d, int h)
{
    const double ep[6] = { double(y), double(mo), double(d), double(h), 0, 0 };
    return epoch2time(ep);
}

// The decoder resolves 10-bit weeks against the clock: run at the time of the
// data (2021-04-28, GPS week 2155) and put the host clock back afterwards.
class Lnav : public ::testing::Test {
protected:
    // 28 April 2021 is a Wednesday, so 18:00 is second 324000 of the week, right at the toe of
    // most of the records.
    void SetUp() override { timeset(utcCalendar(2021, 4, 28, 18)); }
    void TearDown() override
    {
        // The time comes from the system clock and not from the shifted one, so handing it to
        // timeset takes the shift away for tests that run later.
        const platform::UtcTime u = platform::systemTimeUtc();
        const double ep[6] = { double(u.year), double(u.month), double(u.day), double(u.hour),
            double(u.minute), u.second + u.millisecond * 0.001 };
        timeset(epoch2time(ep));
    }
};

TEST_F(Lnav, BroadcastEphemeridesRoundTripWithinOneHalfLsb)
{
    for (const RinexEph& r : kRinex) {
        SCOPED_TRACE(::testing::Message() << "PRN " << r.prn);
        _gnss_ephemeris e {};
        const auto res = decodeAll(quantise(r), e);
        // Each decoder call returns the subframe ID it handled. ASSERT ends the test here, as
        // comparing fields of a partly filled record would only add noise.
        ASSERT_EQ(res, (std::array<int, 3> { 1, 2, 3 }));
        // Half a unit of the last broadcast bit (plus the 12-digit rounding of
        // the file's values, far below it).
        auto near = [](double got, double want, double lsb, const char* what) {
            // For tgd one bit is 2^-31 s, about 4.66e-10, so a rounded value may be off by
            // 2.33e-10. The relative part matters only for values that are large compared with
            // their last bit.
            EXPECT_NEAR(got, want, 0.5 * lsb + 1e-11 * std::fabs(want)) << what;
        };
        EXPECT_EQ(e.week, r.week);
        EXPECT_EQ(e.code, r.codes);
        EXPECT_EQ(e.flag, r.l2p);
        EXPECT_EQ(e.svh, r.health);
        EXPECT_EQ(e.sva, ura2index(r.accuracy));
        EXPECT_EQ(e.ura, r.accuracy);
        EXPECT_EQ(e.IODC, r.iodc);
        EXPECT_EQ(e.IODE, r.iode);
        // The file's times are whole multiples of the 16 s unit, for example 323984 = 20249 * 16,
        // so nothing is lost and equality is expected.
        EXPECT_EQ(e.toc, r.toc);
        EXPECT_EQ(e.toe, r.toe);
        EXPECT_EQ(e.fit, r.fit);
        EXPECT_LE(e.ttr, r.ttr);
        // PRN 5 was sent at 316849 in the file, but the count only holds multiples of 6 s, so
        // 316848 comes back.
        EXPECT_GT(e.ttr, r.ttr - 6.0); // whole 6-s TOW counts
        near(e.tgd, r.tgd, p2(-31), "tgd");
        near(e.af0, r.af0, p2(-31), "af0");
        near(e.af1, r.af1, p2(-43), "af1");
        near(e.af2, r.af2, p2(-55), "af2");
        near(e.crs, r.crs, p2(-5), "crs");
        near(e.crc, r.crc, p2(-5), "crc");
        // Angles are broadcast in semicircles, so the size of one bit has to be multiplied by PI
        // as well.
        near(e.deltan, r.deltan, p2(-43) * PI, "deltan");
        near(e.M0, r.M0, p2(-31) * PI, "M0");
        near(e.cuc, r.cuc, p2(-29), "cuc");
        near(e.cus, r.cus, p2(-29), "cus");
        near(e.cic, r.cic, p2(-29), "cic");
        near(e.cis, r.cis, p2(-29), "cis");
        near(e.e, r.e, p2(-33), "e");
        // The root is what is transmitted, and its bit size says nothing direct about A, so the
        // comparison is made on the root.
        near(std::sqrt(e.A), r.sqrtA, p2(-19), "sqrtA");
        near(e.OMEGA0, r.OMEGA0, p2(-31) * PI, "OMEGA0");
        near(e.i0, r.i0, p2(-31) * PI, "i0");
        near(e.omega, r.omega, p2(-31) * PI, "omega");
        near(e.OMEGAdot, r.OMEGAdot, p2(-43) * PI, "OMEGAdot");
        near(e.idot, r.idot, p2(-43) * PI, "idot");
        int w = 0;
        // The absolute times must give back both the seconds and the full week, which shows that
        // the 10-bit week was extended with the clock set in SetUp.
        EXPECT_EQ(time2gpstime(e.gtoe, &w), r.toe);
        EXPECT_EQ(w, r.week);
        EXPECT_EQ(time2gpstime(e.gtoc, &w), r.toc);
        EXPECT_EQ(time2gpstime(e.gttr, &w), e.ttr);
        EXPECT_EQ(w, r.week);
    }
}

TEST_F(Lnav, TgdAndFitIntervalSpecialValues)
{
    struct Case {
        int64_t tgdRaw, fitFlag;
        double tgd, fit;
    } cases[] = {
        { -128, 0, 0.0, 4.0 }, // 0x80: no TGD
        { 127, 0, 127 * p2(-31), 4.0 }, // 0x7F
        { -1, 1, -p2(-31), 0.0 }, // fit flag 1: longer than 4 hours
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tgdRaw);
        RawEph r = quantise(kRinex[0]);
        // Overwriting the raw integers after quantising reaches bit patterns that none of the file
        // records contain, while the rest of the message stays valid.
        r.tgd = c.tgdRaw;
        r.fitFlag = c.fitFlag;
        _gnss_ephemeris e {};
        ASSERT_EQ(decodeAll(r, e), (std::array<int, 3> { 1, 2, 3 }));
        // Equality is fine here: the raw integers are small and the unit is a power of two, so the
        // product has no rounding.
        EXPECT_EQ(e.tgd, c.tgd);
        EXPECT_EQ(e.fit, c.fit);
    }
}

TEST_F(Lnav, WeekFixUpBetweenToeAndTransmissionTime)
{
    // The broadcast week belongs to the transmission, while the decoded week must belong to toe.
    // When the two differ by more than 302400 s the week moves by one and ttr moves by 604800 s
    // the other way.
    struct Case {
        double toe, ttr;
        int week;
        double fixedTtr;
    } cases[] = {
        { 7200, 603996, 2156, 603996 - 604800.0 }, // toe early in the next week
        { 597600, 600, 2154, 600 + 604800.0 }, // toe late in the previous week
        { 324000, 316818, 2155, 316818 }, // same week
        { 302400 + 7200, 7200, 2155, 7200 }, // exactly half a week apart: no change
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "toe " << c.toe << " ttr " << c.ttr);
        RawEph r = quantise(kRinex[2]);
        // Only toe and the transmission count are replaced; toe is coded in units of 16 s and the
        // count in units of 6 s, and the times in the table divide evenly by them.
        r.toe = q(c.toe, 16);
        r.towCount = static_cast<int64_t>(c.ttr / 6);
        _gnss_ephemeris e {};
        ASSERT_EQ(decodeAll(r, e), (std::array<int, 3> { 1, 2, 3 }));
        EXPECT_EQ(e.week, c.week);
        EXPECT_EQ(e.ttr, c.fixedTtr);
        int w = 0;
        EXPECT_EQ(time2gpstime(e.gtoe, &w), c.toe);
        EXPECT_EQ(w, c.week);
        // Week 2156 with -804 s is the same moment as week 2155 with 603996 s: the correction
        // changes how the time is written, not the time.
        EXPECT_EQ(timediff(e.gttr, gpstime2time(2155, c.ttr)), 0.0); // the same instant
    }
}

// A 10-bit week belongs to the cycle of a reference week, whatever the clock.
TEST(LnavWeeks, TenBitWeeksResolvedAgainstAReferenceWeek)
{
    // The result is the week that equals the input modulo 1024 and lies nearest to the reference.
    // So 538 against 1562 gives 538 + 1024, and 0 against 1023 gives 1024 because that is one week
    // away and 0 is 1023 away.
    struct Case {
        int week, reference, full;
    } cases[] = {
        { 538, 1562, 1562 }, // 2009, reference of the same week
        { 538, 1570, 1562 }, // a reference some weeks later
        { 1562, 1562, 1562 }, // a full week stays
        { 1563, 1562, 1563 }, // toe in the week after the reference
        { 686, 1710, 1710 }, // 2012
        { 3, 3075, 3075 }, // December 2038, after the third rollover
        { 1023, 1024, 1023 }, // the two sides of a rollover
        { 0, 1023, 1024 },
        { 900, 100, 900 }, // no week before the GPS epoch
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.week << " against " << c.reference);
        // For 900 against 100 the nearest candidate would be -124, which lies before the epoch, so
        // 900 is kept although it is 800 weeks off.
        EXPECT_EQ(resolveWeek(c.week, c.reference), c.full);
    }

    // A decoded ephemeris moves with all its times.
    _gnss_ephemeris e {};
    // Week 2586 is one cycle of 1024 too late for the reference 1562.
    e.week = 538 + 2048;
    e.toe = 597600;
    e.toc = 597600;
    e.ttr = 590400;
    resolveEphemerisWeek(e, 1562);
    EXPECT_EQ(e.week, 1562);
    // gtoe, gtoc and gttr were empty before the call, so these checks show that they are rebuilt
    // from the new week and the stored seconds.
    EXPECT_EQ(timediff(e.gtoe, gpstime2time(1562, 597600)), 0.0);
    EXPECT_EQ(timediff(e.gtoc, gpstime2time(1562, 597600)), 0.0);
    EXPECT_EQ(timediff(e.gttr, gpstime2time(1562, 590400)), 0.0);
}

TEST_F(Lnav, IodeMismatchRejectsSubframe3AndKeepsDecodedFields)
{
    struct Case {
        // The same issue number travels three times: in subframe 2, in subframe 3 and in the low 8
        // bits of IODC in subframe 1. Subframe 3 is accepted only when all three agree.
        int64_t iode2, iode3, iodc;
        int result;
    } cases[] = {
        { 31, 31, 31, 3 },
        { 31, 31, 0x100 + 31, 3 }, // only the low 8 bits of IODC count
        { 31, 30, 31, 0 }, // subframe 3 differs from subframe 2
        { 31, 31, 30, 0 }, // IODC differs
        { 30, 31, 31, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.iode2 << "/" << c.iode3 << "/" << c.iodc);
        RawEph r = quantise(kRinex[0]);
        r.iode2 = c.iode2;
        r.iode3 = c.iode3;
        r.iodc = c.iodc;
        _gnss_ephemeris e {};
        const auto res = decodeAll(r, e);
        EXPECT_EQ(res[2], c.result);
        // cic belongs to subframe 3 and is present even after a rejection, so a non-empty field
        // does not prove a usable record; callers have to look at the result.
        EXPECT_NEAR(e.cic, kRinex[0].cic, p2(-29)); // decoded before the check
        if (c.result == 0) {
            // The record started out zeroed, so a zero time means the step that builds absolute
            // times was not reached.
            EXPECT_EQ(e.gtoe.time, 0); // absolute times not built
        }
    }
}

TEST_F(Lnav, UnknownSubframeIdsAndMissingRecordDecodeNothing)
{
    // The ID has 3 bits, and 1 to 5 are the subframes in use; these are the other values.
    for (int id : { 0, 6, 7 }) {
        SCOPED_TRACE(id);
        Words w = subframe1(quantise(kRinex[0]));
        // Bits 20 to 22 of a 24-bit word, counted from the top, sit at shifts 4 to 2. The ID
        // written by subframe1 is cleared before the new one is put in, and parity is computed
        // afterwards in subframe().
        w.d[1] &= ~(7u << 2);
        w.put(2, 20, 3, id);
        const auto buf = subframe(w);
        _gnss_ephemeris e {}, before {};
        // A pattern other than zero makes even a write of 0 visible, and comparing raw bytes
        // covers every field at once.
        std::memset(&e, 0x11, sizeof e);
        std::memcpy(&before, &e, sizeof e);
        double ion[8] = {};
        EXPECT_EQ(decodeSubframe(buf.data(), &e, nullptr, ion, nullptr, nullptr), 0);
        EXPECT_EQ(std::memcmp(&e, &before, sizeof e), 0);
    }
    const auto s1 = subframe(subframe1(quantise(kRinex[0])));
    // The subframe itself is valid here; the result is 0 because there is no ephemeris to fill.
    EXPECT_EQ(decodeSubframe(s1.data(), nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

// Subframe 4 page 18 with the ionosphere and UTC parameters of the file's header.
Words page18(int dataId, int64_t totRaw)
{
    Words w;
    w.header(4, 100);
    w.put(3, 1, 2, dataId);
    w.put(3, 3, 6, 56);
    // The eight ionosphere coefficients are signed bytes, each with its own unit. For instance
    // 88060 / 2048 is 42.998, stored as 43, which decodes to 88064.
    w.put(3, 9, 8, q(0.9313e-08, p2(-30)));
    w.put(3, 17, 8, q(0.1490e-07, p2(-27)));
    w.put(4, 1, 8, q(-0.5960e-07, p2(-24)));
    w.put(4, 9, 8, q(-0.1192e-06, p2(-24)));
    w.put(4, 17, 8, q(0.8806e+05, p2(11)));
    w.put(5, 1, 8, q(0.4915e+05, p2(14)));
    w.put(5, 9, 8, q(-0.1311e+06, p2(16)));
    w.put(5, 17, 8, q(-0.3277e+06, p2(16)));
    w.put(6, 1, 24, q(-0.266453525910e-14, p2(-50)));
    // A0 has 32 bits and is split over two words. Here it is -3, or FFFFFFFD in hexadecimal, so
    // word 7 carries FFFFFF and word 8 carries FD; the sign is only right once the parts are
    // joined.
    const int64_t a0 = q(-0.279396772385e-08, p2(-30));
    w.put(7, 1, 24, (static_cast<uint64_t>(a0) & 0xFFFFFFFFu) >> 8);
    w.put(8, 1, 8, a0 & 0xFF);
    w.put(8, 9, 8, totRaw);
    // Only 8 bits of the week are sent: 2155 becomes 107.
    w.put(8, 17, 8, 2155 % 256);
    w.put(9, 1, 8, 18);
    return w;
}

TEST_F(Lnav, IonosphereUtcAndLeapSecondsOfPage18)
{
    // 503808 s is 123 units of 4096 s.
    const auto buf = subframe(page18(1, 503808 / 4096));
    double ion[8], utc[4];
    int leap = 0;
    EXPECT_EQ(decodeSubframe(buf.data(), nullptr, nullptr, ion, utc, &leap), 4);
    const double wantIon[8] = { 0.9313e-08, 0.1490e-07, -0.5960e-07, -0.1192e-06, 0.8806e+05, 0.4915e+05,
        -0.1311e+06, -0.3277e+06 };
    const double lsb[8] = { p2(-30), p2(-27), p2(-24), p2(-24), p2(11), p2(14), p2(16), p2(16) };
    for (int k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(ion[k], wantIon[k], 0.5 * lsb[k]);
    }
    EXPECT_NEAR(utc[0], -0.279396772385e-08, 0.5 * p2(-30));
    EXPECT_NEAR(utc[1], -0.266453525910e-14, 0.5 * p2(-50));
    EXPECT_EQ(utc[2], 503808.0);
    // The week stays at 107 and is not extended to 2155, so a user of utc[3] has to resolve it.
    EXPECT_EQ(utc[3], 2155 % 256); // the broadcast 8-bit week
    EXPECT_EQ(leap, 18);

    // tot byte 0x80; null outputs are skipped.
    const auto buf2 = subframe(page18(1, 0x80));
    double utc2[4] = {};
    int leap2 = -99;
    EXPECT_EQ(decodeSubframe(buf2.data(), nullptr, nullptr, nullptr, utc2, nullptr), 4);
    // The byte is unsigned: 0x80 means 128 units or 524288 s, where a signed reading would give a
    // negative time.
    EXPECT_EQ(utc2[2], 128 * 4096.0);
    EXPECT_EQ(leap2, -99);

    // A QZSS page 56 fills ionosphere and UTC but no leap seconds.
    const auto qzss = subframe(page18(3, 10));
    double ion3[8] = {}, utc3[4] = {};
    // -99 is a marker that a broadcast leap second count is not expected to produce, so an
    // unwanted write would show.
    int leap3 = -99;
    EXPECT_EQ(decodeSubframe(qzss.data(), nullptr, nullptr, ion3, utc3, &leap3), 4);
    EXPECT_NEAR(ion3[4], 0.8806e+05, 0.5 * p2(11));
    EXPECT_EQ(utc3[2], 10 * 4096.0);
    EXPECT_EQ(leap3, -99);

    // Data ID 0 or 2: nothing.
    const auto other = subframe(page18(2, 10));
    double ion4[8] = {};
    // The result is still 4 although no coefficient was stored. It names the subframe that was
    // recognised and does not promise that the outputs were filled.
    EXPECT_EQ(decodeSubframe(other.data(), nullptr, nullptr, ion4, nullptr, nullptr), 4);
    EXPECT_EQ(ion4[0], 0.0);
}

// Almanac page of PRN svid (subframe 5 for 1..24) from elements in radians.
struct Alm {
    // Angles are in radians, toa in seconds of week, and the square root of the semi-major axis is
    // given, as in the broadcast page.
    double e, toa, i0, OMEGAdot, sqrtA, OMEGA0, omega, M0, af0, af1;
    int health;
};

Words almanacPage(int sfid, int svid, const Alm& a)
{
    Words w;
    w.header(sfid, 200);
    w.put(3, 1, 2, 1);
    w.put(3, 3, 6, svid);
    w.put(3, 9, 16, q(a.e, p2(-21)));
    w.put(4, 1, 8, q(a.toa, 4096));
    // Inclination is sent as the difference from 0.3 semicircles: 0.9839 rad is 0.3132
    // semicircles, so only about 0.0132 is coded.
    w.put(4, 9, 16, q(a.i0 / PI - 0.3, p2(-19)));
    w.put(5, 1, 16, q(a.OMEGAdot, p2(-38) * PI));
    w.put(5, 17, 8, a.health);
    w.put(6, 1, 24, q(a.sqrtA, p2(-11)));
    w.put(7, 1, 24, q(a.OMEGA0, p2(-23) * PI));
    w.put(8, 1, 24, q(a.omega, p2(-23) * PI));
    w.put(9, 1, 24, q(a.M0, p2(-23) * PI));
    const int64_t af0 = q(a.af0, p2(-20));
    // af0 has 11 bits split around af1: the upper 8 open the word and the lower 3 follow af1. For
    // PRN 6 the value is -11, giving FE in hexadecimal for the upper part and 5 for the lower.
    w.put(10, 1, 8, (af0 >> 3) & 0xFF);
    w.put(10, 9, 11, q(a.af1, p2(-38)));
    w.put(10, 20, 3, af0 & 7);
    return w;
}

TEST_F(Lnav, AlmanacPagesAfterPage25OfSubframe5)
{
    // Elements near those of PRN 6 in the file.
    const Alm a { 0.00225707876962, 319488, 0.983895632254, -7.58853037846e-09, 5153.75527, -2.94507412083,
        -0.983603167134, 0.256518534901, -1.0933727026e-05, 3.29691829393e-12, 0 };
    // Records are indexed by PRN - 1, with room for all 32 satellites; zeroing them marks them as
    // having no week yet.
    auto alm = std::make_unique<gnss_almanac_t[]>(32);
    std::memset(alm.get(), 0, 32 * sizeof(gnss_almanac_t));

    // Before a page 25 the records have no week: a page is not stored.
    const auto early = subframe(almanacPage(5, 6, a));
    EXPECT_EQ(decodeSubframe(early.data(), nullptr, alm.get(), nullptr, nullptr, nullptr), 5);
    // The call reports 5 but stores nothing: an almanac page carries no week, so its toa cannot be
    // placed in time.
    EXPECT_EQ(alm[5].PRN, 0);

    Words p25;
    p25.header(5, 300);
    p25.put(3, 1, 2, 1);
    // Page 25 is recognised by the ID 51 in the place where other pages carry a PRN.
    p25.put(3, 3, 6, 51);
    p25.put(3, 9, 8, 319488 / 4096);
    p25.put(3, 17, 8, 2155 % 256);
    for (int prn = 1; prn <= 24; ++prn) {
        const int k = prn - 1;
        // Four 6-bit health values fit in a word, starting at word 4. PRN 7 has k = 6 and lands in
        // word 5 from bit 13; it alone is marked unhealthy, so a shift by one place would be
        // noticed.
        p25.put(4 + k / 4, 1 + 6 * (k % 4), 6, prn == 7 ? 0x3F : 0);
    }
    const auto page25 = subframe(p25);
    EXPECT_EQ(decodeSubframe(page25.data(), nullptr, alm.get(), nullptr, nullptr, nullptr), 5);
    // The week and toa go to all 32 records, although the page has health values for only the
    // first 24. The 8-bit week 107 is extended to 2155 with the clock.
    for (int k = 0; k < 32; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(alm[k].week, 2155);
        EXPECT_EQ(alm[k].toa, 319488.0);
    }
    EXPECT_EQ(alm[6].health, 0x3F);
    EXPECT_EQ(alm[5].health, 0);

    // The very same bytes as before are now accepted, so the order of arrival decides whether an
    // almanac page counts.
    EXPECT_EQ(decodeSubframe(early.data(), nullptr, alm.get(), nullptr, nullptr, nullptr), 5);
    const gnss_almanac_t& g = alm[5];
    EXPECT_EQ(g.PRN, 6);
    EXPECT_NEAR(g.e, a.e, 0.5 * p2(-21));
    EXPECT_EQ(g.toa, 319488.0);
    EXPECT_NEAR(g.i0, a.i0, 0.5 * p2(-19) * PI);
    EXPECT_NEAR(g.OMEGAdot, a.OMEGAdot, 0.5 * p2(-38) * PI);
    EXPECT_NEAR(std::sqrt(g.A), a.sqrtA, 0.5 * p2(-11));
    EXPECT_NEAR(g.OMEGA0, a.OMEGA0, 0.5 * p2(-23) * PI);
    EXPECT_NEAR(g.omega, a.omega, 0.5 * p2(-23) * PI);
    EXPECT_NEAR(g.M0, a.M0, 0.5 * p2(-23) * PI);
    EXPECT_NEAR(g.af0, a.af0, 0.5 * p2(-20));
    EXPECT_LT(g.af0, 0.0); // 11-bit sign across the split field
    EXPECT_NEAR(g.af1, a.af1, 0.5 * p2(-38));
    int w = 0;
    EXPECT_EQ(time2gpstime(g.gtoa, &w), 319488.0);
    // gtoa combines the page's toa with the week that page 25 had stored.
    EXPECT_EQ(w, 2155);
}

TEST_F(Lnav, ConfigurationAndHealthOfSubframe4Page25)
{
    auto alm = std::make_unique<gnss_almanac_t[]>(32);
    std::memset(alm.get(), 0, 32 * sizeof(gnss_almanac_t));
    Words w;
    w.header(4, 400);
    w.put(3, 1, 2, 1);
    // In subframe 4 the ID 63 marks page 25, which has configurations for all satellites and
    // health for PRN 25 to 32.
    w.put(3, 3, 6, 63);
    for (int prn = 1; prn <= 32; ++prn) {
        const int p = prn - 1;
        // The value has 4 bits, so PRN 16 and 32 get 0 and the others repeat after 16 satellites.
        const int cfg = prn % 16;
        // Word 3 has room for just four values after its 8 ID bits; from word 4 on there are six
        // per word. PRN 32 has p = 31 and falls in word 8 from bit 13, ahead of the health of PRN
        // 25 in the same word.
        if (p < 4)
            w.put(3, 9 + 4 * p, 4, cfg);
        else
            w.put(4 + (p - 4) / 6, 1 + 4 * ((p - 4) % 6), 4, cfg);
    }
    w.put(8, 19, 6, 25); // health of PRN 25
    // Health for PRN 26 to 29 fills word 9; the next three follow in word 10. Using the PRN itself
    // as the value shows any mix-up between satellites.
    for (int prn = 26; prn <= 29; ++prn)
        w.put(9, 1 + 6 * (prn - 26), 6, prn);
    for (int prn = 30; prn <= 32; ++prn)
        w.put(10, 1 + 6 * (prn - 30), 6, prn);
    const auto buf = subframe(w);
    EXPECT_EQ(decodeSubframe(buf.data(), nullptr, alm.get(), nullptr, nullptr, nullptr), 4);
    for (int prn = 1; prn <= 32; ++prn) {
        SCOPED_TRACE(prn);
        EXPECT_EQ(alm[prn - 1].config, prn % 16);
        // Satellites below 25 have no health in this page, so their records must keep the zero
        // they started with.
        EXPECT_EQ(alm[prn - 1].health, prn >= 25 ? prn : 0);
    }
}

} // namespace
