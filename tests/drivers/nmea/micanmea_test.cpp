// NMEA parser: the comma-field scanner, sentence assembly and checksum, the seven
// sentence kinds, GSV set assembly, the converters and formatters.
#include "drivers/nmea/micanmea.h"

#include "drivers/nmea/nmea_support.h"
#include "gnss/gpstime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Returns the raw bit pattern because a NaN compares unequal even to itself, so EXPECT_EQ on the
// doubles could not pass. It also tells the GNSS_NAN_BITS pattern from other NaNs, which
// std::isnan cannot.
uint64_t bits(double v)
{
    uint64_t b = 0;
    std::memcpy(&b, &v, sizeof(b));
    return b;
}

// Every callback of one parser with a copy of its record.
struct Recorder {
    // Only the talker and kind are kept per call. The records go to the members below, where GSV
    // keeps one copy per callback and the other kinds keep just their latest.
    struct Call {
        MicaNMEA::system_t system;
        MicaNMEA::msg_t kind;
    };
    std::vector<Call> calls;
    MicaNMEA::gga_t gga;
    MicaNMEA::gll_t gll;
    MicaNMEA::gsa_t gsa;
    MicaNMEA::gst_t gst;
    MicaNMEA::grs_t grs;
    MicaNMEA::rmc_t rmc;
    std::vector<MicaNMEA::gsv_t> gsv;
    bool answer = false;
    int wrongUser = 0;

    // Both the user pointer and the handler's capture hold this object's address, so a Recorder
    // must stay where it was built and outlive the last byte fed to its parser.
    explicit Recorder(MicaNMEA& p)
    {
        p.m_userData = this;
        p.m_handler = [this](MicaNMEA::system_t s, MicaNMEA::msg_t k, void* rec, void* user) {
            // Counts instead of asserting, so that a test can check after the feed that the user
            // pointer came back unchanged.
            if (user != this) ++wrongUser;
            calls.push_back({ s, k });
            // The kind alone decides which type rec points to, so a new case must cast to the
            // record that belongs to its kind. Copying is needed because the parser goes on using
            // its record: the GSV one grows from sentence to sentence.
            switch (k) {
            case MicaNMEA::MSG_GGA:
                gga = *static_cast<MicaNMEA::gga_t*>(rec);
                break;
            case MicaNMEA::MSG_GLL:
                gll = *static_cast<MicaNMEA::gll_t*>(rec);
                break;
            case MicaNMEA::MSG_GSA:
                gsa = *static_cast<MicaNMEA::gsa_t*>(rec);
                break;
            case MicaNMEA::MSG_GST:
                gst = *static_cast<MicaNMEA::gst_t*>(rec);
                break;
            case MicaNMEA::MSG_GRS:
                grs = *static_cast<MicaNMEA::grs_t*>(rec);
                break;
            case MicaNMEA::MSG_RMC:
                rmc = *static_cast<MicaNMEA::rmc_t*>(rec);
                break;
            case MicaNMEA::MSG_GSV:
                gsv.push_back(*static_cast<MicaNMEA::gsv_t*>(rec));
                break;
            default:
                break;
            }
            return answer;
        };
    }
};

// The length goes through unsigned short, so a text must stay below 65536 bytes. For one whole
// sentence the result is 2 when it was parsed and -1 when it failed; 0 means that no sentence has
// ended yet.
int feed(MicaNMEA& p, const std::string& s)
{
    return p.process(s.data(), static_cast<unsigned short>(s.size()));
}

// The GGA of the usual NMEA example: 12:35:19, 48°07.038' N, 11°31.000' E.
const std::string GGA_EXAMPLE = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";

// One GPS L1 GSV set of the u-blox log: three sentences, 11 satellites, signal id 1.
const std::string GSV_SET[3] = {
    "$GPGSV,3,1,11,03,13,281,36,04,14,320,39,16,41,254,44,26,66,294,47,1*6A\r\n",
    "$GPGSV,3,2,11,27,12,198,37,28,62,068,46,29,37,055,44,31,66,354,46,1*68\r\n",
    "$GPGSV,3,3,11,32,34,167,45,41,25,244,36,50,50,190,41,1*5B\r\n",
};

} // namespace

// ---------------------------------------------------------------------------
// Comma-field scanner
// ---------------------------------------------------------------------------

TEST(ParseFromString, EmptyFieldsStoreNaNIntoFloatingTargetsAndKeepTheOthers)
{
    // The start values differ from anything an empty field could produce, so a kept 7 or 'k' is
    // distinguishable from a stored zero, and the 1 in the floating targets shows that NaN was
    // really written.
    double d = 1;
    float f = 1;
    int i = 7;
    char c = 'k';
    int last = 0;
    const char* next = nullptr;
    // Each of the first four conversions finds its own separator at once and uses up one comma,
    // which leaves exactly "42" for the fifth. The result 0 means that the scan did not stop at an
    // asterisk.
    EXPECT_EQ(parseFromString(",,,,42", "%lf,%f,%d,%c,%d", &next, &d, &f, &i, &c, &last), 0);
    EXPECT_EQ(bits(d), GNSS_NAN_BITS) << "double: the missing-value pattern";
    EXPECT_TRUE(std::isnan(f));
    EXPECT_EQ(i, 7);
    EXPECT_EQ(c, 'k');
    EXPECT_EQ(last, 42);
    EXPECT_STREQ(next, "") << "at the end of the text, not past it";

    // The last conversion (separator NUL) is empty on a ','.
    int a = 3;
    EXPECT_EQ(parseFromString(",9", "%d", &next, &a), 0);
    EXPECT_EQ(a, 3);
    EXPECT_STREQ(next, "9");
}

TEST(ParseFromString, ConversionsTable)
{
    struct Case {
        const char* text;
        const char* format;
        long long want;
        const char* next;
    };
    // The character after a conversion in the format is its separator, and next ends up behind it.
    // In "+8*" and "1F*3" the asterisk is that separator, so it is consumed like a comma and the
    // result stays 0 instead of '*'. "1F" gives 1 * 16 + 15 = 31.
    const Case ints[] = {
        { "123,", "%d,", 123, "" }, { "  -17,5", "%d,", -17, "5" }, { "+8*", "%d*", 8, "" },
        { ".5,", "%d,", 5, "" }, // leading punctuation is passed over
        { "1F*3", "%x*", 31, "3" },
        { "2.9,", "%d,", 2, "9," }, // conversion stops at '.', the scan goes on after it
        { "A,", "%d,", 0, "," }, // nothing converted: 0, one character on
    };
    for (const auto& c : ints) {
        SCOPED_TRACE(c.text);
        // Starting at -99 shows that "A," really stores a 0 rather than leaving the target alone.
        int v = -99;
        const char* next = nullptr;
        EXPECT_EQ(parseFromString(c.text, c.format, &next, &v), 0);
        EXPECT_EQ(v, c.want);
        EXPECT_STREQ(next, c.next);
    }

    long long ll = 0;
    unsigned long ul = 0;
    const char* next = nullptr;
    // The same target is given twice, so the 16 from "0x10" is overwritten by the 8 from "010".
    // The next call reads "0x10," alone to check the hexadecimal value.
    parseFromString("0x10,010,0x1f", "%ll,%ll,%ul", &next, &ll, &ll, &ul);
    EXPECT_EQ(ll, 8) << "leading 0: octal";
    EXPECT_EQ(ul, 31u);
    parseFromString("0x10,", "%ll,", &next, &ll);
    EXPECT_EQ(ll, 16);

    double d = 0;
    float f = 0;
    char a = 0, b = 0;
    parseFromString("12.5,N,E,-0.25,", "%lf,%c,%c,%f,", &next, &d, &a, &b, &f);
    EXPECT_DOUBLE_EQ(d, 12.5);
    EXPECT_EQ(a, 'N');
    EXPECT_EQ(b, 'E');
    EXPECT_FLOAT_EQ(f, -0.25f);
    EXPECT_STREQ(next, "");

    // 'u' alone converts nothing and moves one character on; "%%" is no conversion.
    int u = 5, after = 0;
    parseFromString("77,3", "%u,%d", &next, &u, &after);
    EXPECT_EQ(u, 5);
    EXPECT_EQ(after, 7) << "the scan resumed one character after the field start";
    int pct = 0;
    // The first two percent signs are passed over as a pair and the third starts the %d, so the
    // single target receives 64.
    parseFromString("64", "%%%d", &next, &pct);
    EXPECT_EQ(pct, 64);
}

TEST(ParseFromString, AsteriskEndsTheScanAndTheTextEndIsNeverPassed)
{
    // The scan reads 1, then meets the asterisk where the %lf field would start. That floating
    // target still gets NaN, while the integers after it keep -1. next is left on the two checksum
    // digits, so a caller can read them from there.
    int a = 0, b = -1, c = -1;
    double d = 0;
    const char* next = nullptr;
    EXPECT_EQ(parseFromString("1,*5B\r\n", "%d,%lf,%d,%d", &next, &a, &d, &b, &c), '*');
    EXPECT_EQ(a, 1);
    EXPECT_EQ(bits(d), GNSS_NAN_BITS);
    EXPECT_EQ(b, -1);
    EXPECT_EQ(c, -1);
    EXPECT_STREQ(next, "5B\r\n");

    // A field of punctuation only does not read on across the asterisk.
    a = -1;
    // The '.' is skipped as leading punctuation, but the skipping stops at the asterisk. Otherwise
    // the checksum digits 12 would be stored as the value of the field.
    EXPECT_EQ(parseFromString(".*12", "%d,", &next, &a), '*');
    EXPECT_EQ(a, -1);

    // Text ending before the targets run out: the rest keep their values.
    a = b = -1;
    EXPECT_EQ(parseFromString("4", "%d,%d,%d", &next, &a, &b, &c), 0);
    EXPECT_EQ(a, 4);
    EXPECT_EQ(b, -1);
    // The line end after the last comma does not count as a number, so b keeps -1 instead of
    // becoming 0. Sentences without a checksum rely on this for their last field.
    EXPECT_EQ(parseFromString("9,\r\n", "%d,%d", &next, &a, &b), 0);
    EXPECT_EQ(b, -1);

    // No conversion left: neither the target nor next is touched.
    const char* untouched = "x";
    // next is set to a known pointer and compared by address, not by text, to show that it is not
    // written at all when the format holds no conversion.
    next = untouched;
    EXPECT_EQ(parseFromString("5", "plain", &next, &a), 0);
    EXPECT_EQ(next, untouched);
}

// ---------------------------------------------------------------------------
// Assembly and checksum
// ---------------------------------------------------------------------------

TEST(MicaNMEA, GgaExampleWithChecksumAndEmptyStation)
{
    MicaNMEA p;
    Recorder r(p);
    // The results of process() follow the assembly: 0 while nothing is complete, 1 for the start
    // character, 2 once a sentence is parsed. The '$' is given by itself here, so the rest is fed
    // from its second character.
    EXPECT_EQ(p.process('x'), 0) << "bytes before '$' are ignored";
    EXPECT_EQ(p.process('$'), 1);
    EXPECT_EQ(feed(p, GGA_EXAMPLE.substr(1)), 2);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.wrongUser, 0);
    EXPECT_EQ(r.calls[0].system, MicaNMEA::SYS_GP);
    EXPECT_EQ(r.calls[0].kind, MicaNMEA::MSG_GGA);
    const auto& g = r.gga;
    EXPECT_DOUBLE_EQ(g.hms, 123519);
    EXPECT_DOUBLE_EQ(g.lat, 4807.038);
    EXPECT_EQ(g.ns, 'N');
    EXPECT_DOUBLE_EQ(g.lon, 1131.0);
    EXPECT_EQ(g.ew, 'E');
    EXPECT_EQ(g.quality, 1);
    EXPECT_EQ(g.satellites, 8);
    EXPECT_DOUBLE_EQ(g.hdop, 0.9);
    EXPECT_DOUBLE_EQ(g.altitude, 545.4);
    EXPECT_EQ(g.altitudeUnit, 'M');
    EXPECT_DOUBLE_EQ(g.separation, 46.9);
    EXPECT_EQ(g.separationUnit, 'M');
    EXPECT_EQ(g.age, 0);
    EXPECT_EQ(g.station, -1) << "the empty station keeps its initial value";
    EXPECT_FALSE(g.hasStation);
    EXPECT_TRUE(g.hasSeparation);

    EXPECT_EQ(p.m_system, MicaNMEA::SYS_GP);
    EXPECT_DOUBLE_EQ(p.m_timeOfDay, 12 * 3600 + 35 * 60 + 19);
    // 4807.038 is 48 degrees and 7.038 minutes, and 7.038 / 60 = 0.1173. The record keeps the
    // number as sent, while the parser's own members hold decimal degrees.
    EXPECT_NEAR(p.m_latitude, 48.1173, 1e-9);
    EXPECT_NEAR(p.m_longitude, 11.516667, 1e-6);
    // The height is the altitude plus the geoid separation, 545.4 + 46.9 = 592.3; m_altitude keeps
    // the 545.4 without the separation.
    EXPECT_NEAR(p.m_height, 592.3, 1e-9);
    EXPECT_DOUBLE_EQ(p.m_altitude, 545.4);
    EXPECT_EQ(p.m_quality, 1);
    EXPECT_EQ(p.m_lastKind, MicaNMEA::MSG_GGA);
    EXPECT_EQ(p.m_length, 0) << "the buffer is empty again";
}

TEST(MicaNMEA, ChecksumMismatchAndBadDigitsFailWithoutCallback)
{
    struct Case {
        std::string digits;
        std::string err;
        std::string out;
    };
    // A character that is no hex digit is reported by hex2nibble and counts as 0, so "4G" is
    // received as 0x40. With the single digit "4" the replacement shortens the sentence, and the
    // carriage return moves into the place of the second digit.
    const Case cases[] = {
        { "48", "Checksum Error : expected: 0x47, received: 0x48\n", "" },
        { "4G", "Checksum Error : expected: 0x47, received: 0x40\n", "hex2nibble: error\n" },
        { "4", "Checksum Error : expected: 0x47, received: 0x40\n",
            "hex2nibble: error\n" }, // '\r' as a digit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digits);
        MicaNMEA p;
        Recorder r(p);
        std::string s = GGA_EXAMPLE;
        s.replace(s.find('*') + 1, 2, c.digits);
        CaptureStdout();
        CaptureStderr();
        EXPECT_EQ(feed(p, s), -1);
        EXPECT_EQ(GetCapturedStderr(), c.err);
        EXPECT_EQ(GetCapturedStdout(), c.out);
        EXPECT_TRUE(r.calls.empty());
        // A rejected sentence leaves no trace in the parser: the last kind is unchanged and the
        // buffer is empty, ready for the next start character.
        EXPECT_EQ(p.m_lastKind, MicaNMEA::MSG_NONE);
        EXPECT_EQ(p.m_length, 0);
    }

    // Lower-case digits are accepted as well; the report prints lower case.
    MicaNMEA p;
    EXPECT_EQ(feed(p, "$GPGSA,A,1,,,,,,,,,,,,,,,*1e\r\n"), 2);
    CaptureStderr();
    EXPECT_EQ(feed(p, "$GPGSA,A,1,,,,,,,,,,,,,,,*AF\r\n"), -1);
    EXPECT_EQ(GetCapturedStderr(), "Checksum Error : expected: 0x1e, received: 0xaf\n");
}

TEST(MicaNMEA, SentenceWithoutAsteriskIsParsedUntested)
{
    MicaNMEA p;
    Recorder r(p);
    EXPECT_EQ(feed(p, "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,\r\n"), 2);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_DOUBLE_EQ(r.gga.altitude, 545.4);
    EXPECT_EQ(r.gga.station, -1) << "the line end is no station";

    // Cut short: the fields after the end keep their initial values.
    EXPECT_EQ(feed(p, "$GPGGA,123520,4807.038,N\r\n"), 2);
    // The longitude is NaN and the quality 0, not the 1131.0 and 1 of the sentence before, so each
    // GGA starts from a fresh record and a short one cannot show stale values.
    EXPECT_DOUBLE_EQ(r.gga.hms, 123520);
    EXPECT_EQ(r.gga.ns, 'N');
    EXPECT_TRUE(std::isnan(r.gga.lon));
    EXPECT_EQ(r.gga.quality, 0);
}

TEST(MicaNMEA, ShortLineFeedAndLengthLimit)
{
    MicaNMEA p;
    Recorder r(p);
    // A line feed at position 2 does not end the sentence: the next sentence is
    // appended and the combined text fails its checksum.
    EXPECT_EQ(feed(p, "$G\n"), 0);
    // All three characters stay buffered and the parser is still inside a sentence. The '$' of the
    // next one therefore does not restart the assembly, and that whole sentence is lost with the
    // fragment.
    EXPECT_EQ(p.m_length, 3);
    CaptureStderr();
    EXPECT_EQ(feed(p, GGA_EXAMPLE), -1);
    EXPECT_NE(GetCapturedStderr().find("Checksum Error"), std::string::npos);
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(feed(p, GGA_EXAMPLE), 2) << "the following sentence is read normally";

    // The last position a line feed is parsed at is 255; at 256 the sentence is too long.
    struct Case {
        size_t fill;
        int result;
        std::string err;
    };
    // The prefix fills positions 0 to 6, so 248 letters reach position 254 and put the line feed
    // at 255; one letter more puts it at 256. Both outcomes return -1, and only the text on stderr
    // tells an unknown kind from a sentence that is too long.
    const Case cases[] = {
        { 248, -1, "" }, // "$GPXYZ," + 248 + LF: LF at 255, parsed, unknown kind
        { 249, -1, "NMEA message length exceed 256. Reset....\n" }, // LF at 256
        { 300, -1, "NMEA message length exceed 256. Reset....\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fill);
        const std::string s = "$GPXYZ," + std::string(c.fill, 'A') + "\n";
        CaptureStderr();
        int last = 0;
        // The bytes go in singly so that the loop can stop at the first -1. With 300 letters the
        // limit is hit before the line feed, and the buffer is then checked right after the reset.
        for (char ch : s) {
            const int res = p.process(ch);
            if (res != 0 && res != 1) last = res;
            if (res == -1) break;
        }
        EXPECT_EQ(last, c.result);
        EXPECT_EQ(GetCapturedStderr(), c.err);
        EXPECT_EQ(p.m_length, 0);
    }
    EXPECT_EQ(p.process('A'), 0) << "idle after the reset";
}

TEST(MicaNMEA, TalkersAndUnknownKinds)
{
    struct Case {
        const char* letters;
        MicaNMEA::system_t system;
    };
    // BD and GB lead to the same system, so the original letters cannot be recovered from it.
    // Pairs outside the list and an empty text give SYS_UNKNOWN instead of failing.
    const Case cases[] = { { "GP", MicaNMEA::SYS_GP }, { "GL", MicaNMEA::SYS_GL }, { "GA", MicaNMEA::SYS_GA },
        { "GB", MicaNMEA::SYS_GB }, { "BD", MicaNMEA::SYS_GB }, { "GQ", MicaNMEA::SYS_GQ },
        { "GI", MicaNMEA::SYS_GI }, { "GN", MicaNMEA::SYS_GN }, { "GX", MicaNMEA::SYS_UNKNOWN },
        { "BB", MicaNMEA::SYS_UNKNOWN }, { "PU", MicaNMEA::SYS_UNKNOWN }, { "", MicaNMEA::SYS_UNKNOWN } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.letters);
        EXPECT_EQ(MicaNMEA::talkerId(c.letters), c.system);
    }
    const char* written[] = { "GP", "GL", "GA", "GB", "GQ", "GI", "GN" };
    // The loop fixes the numeric values of the systems, 1 for GP up to 7 for GN, as well as their
    // letters. Reordering the enumeration would break it. BeiDou is written as GB.
    for (int s = 1; s <= 7; ++s) {
        char out[3] = { '-', '-', 0 };
        EXPECT_EQ(MicaNMEA::system2TalkerId(static_cast<MicaNMEA::system_t>(s), out), 1);
        EXPECT_STREQ(out, written[s - 1]);
    }
    // For a number outside 1 to 7 the function returns 0 and leaves the buffer alone, so the
    // dashes must still be there.
    for (int s : { 0, 8, -1 }) {
        char out[3] = { '-', '-', 0 };
        EXPECT_EQ(MicaNMEA::system2TalkerId(static_cast<MicaNMEA::system_t>(s), out), 0);
        EXPECT_STREQ(out, "--");
    }
    EXPECT_EQ(MicaNMEA::toSystemString(MicaNMEA::SYS_GB), "GB/BD: BeiDou Only");
    EXPECT_EQ(MicaNMEA::toSystemString(MicaNMEA::SYS_UNKNOWN), "unknown satellite system");

    // Through whole sentences: BD and GB both report system 4, GI system 6.
    MicaNMEA p;
    Recorder r(p);
    // The three sentences differ only in their talker letters, and the checksum is the XOR of the
    // characters. BD gives 06 and GB gives 05, a difference of 3, which turns 2E into 2D.
    EXPECT_EQ(feed(p, "$BDGSA,A,3,01,02,,,,,,,,,,,1.5,0.9,1.2*2E\r\n"), 2);
    EXPECT_EQ(feed(p, "$GBGSA,A,3,01,02,,,,,,,,,,,1.5,0.9,1.2*2D\r\n"), 2);
    EXPECT_EQ(feed(p, "$GIGSA,A,3,01,02,,,,,,,,,,,1.5,0.9,1.2*26\r\n"), 2);
    ASSERT_EQ(r.calls.size(), 3u);
    EXPECT_EQ(r.calls[0].system, MicaNMEA::SYS_GB);
    EXPECT_EQ(r.calls[1].system, MicaNMEA::SYS_GB);
    EXPECT_EQ(r.calls[2].system, MicaNMEA::SYS_GI);

    // An unknown kind fails silently.
    CaptureStdout();
    CaptureStderr();
    // The checksum 50 is correct, so the -1 comes from the unknown kind alone. Callers get the
    // same result as for a checksum error, but nothing is printed and no callback is made.
    EXPECT_EQ(feed(p, "$GPXYZ,1,2,3*50\r\n"), -1);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(r.calls.size(), 3u);

    // '!' starts a sentence too.
    EXPECT_EQ(feed(p, "!" + GGA_EXAMPLE.substr(1)), 2);
    // The sentence still passes with the checksum 47 because the start character is not part of
    // the XOR.
    EXPECT_EQ(r.calls.size(), 4u);
}

// ---------------------------------------------------------------------------
// Sentence kinds
// ---------------------------------------------------------------------------

TEST(MicaNMEA, GsaFixTypesDilutionsAndSystemId)
{
    MicaNMEA p;
    Recorder r(p);
    EXPECT_EQ(feed(p, "$GPGSA,A,1,,,,,,,,,,,,,,,*1E\r\n"), 2);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.gsa.mode, 'A');
    EXPECT_EQ(r.gsa.fixType, 1);
    // Empty PRN fields are left out of the list rather than stored as 0, so its size is the number
    // of satellites used.
    EXPECT_TRUE(r.gsa.prns.empty());
    EXPECT_EQ(p.m_lastKind, MicaNMEA::MSG_NONE) << "no fix: the last kind is not changed";

    EXPECT_EQ(feed(p, "$GNGSA,A,3,03,16,26,28,29,31,32,,,,,,0.95,0.50,0.81,1*03\r\n"), 2);
    EXPECT_EQ(r.gsa.mode, 'A');
    EXPECT_EQ(r.gsa.fixType, 3);
    // Seven PRNs and five empty fields fill the twelve places of the sentence. The places are
    // counted even when empty, which is how 0.95 is taken as the PDOP and not as another PRN.
    EXPECT_EQ(r.gsa.prns, (std::vector<int> { 3, 16, 26, 28, 29, 31, 32 }));
    EXPECT_FLOAT_EQ(r.gsa.pdop, 0.95f);
    EXPECT_FLOAT_EQ(r.gsa.hdop, 0.50f);
    EXPECT_FLOAT_EQ(r.gsa.vdop, 0.81f);
    EXPECT_EQ(r.gsa.extra, 1);
    EXPECT_EQ(p.m_lastKind, MicaNMEA::MSG_GSA);
    EXPECT_EQ(r.calls.back().system, MicaNMEA::SYS_GN);

    // Twelve PRNs, no system id; an empty mode field.
    EXPECT_EQ(feed(p, nmeatest::sentence("GPGSA,,2,1,2,3,4,5,6,7,8,9,10,11,12,2.0,1.0,1.7")), 2);
    EXPECT_EQ(r.gsa.prns.size(), 12u);
    // The empty mode gives 0 and the absent system id gives 0, although the previous sentence had
    // 'A' and 1: nothing carries over between GSA records.
    EXPECT_EQ(r.gsa.mode, 0);
    EXPECT_EQ(r.gsa.fixType, 2);
    EXPECT_FLOAT_EQ(r.gsa.vdop, 1.7f);
    EXPECT_EQ(r.gsa.extra, 0);
}

TEST(MicaNMEA, GllGstGrsAndRmcRecords)
{
    MicaNMEA p;
    Recorder r(p);
    EXPECT_EQ(feed(p, "$GNGLL,3426.40646,N,13224.88693,E,114423.00,A,D*7A\r\n"), 2);
    EXPECT_DOUBLE_EQ(r.gll.lat, 3426.40646);
    EXPECT_EQ(r.gll.ew, 'E');
    EXPECT_DOUBLE_EQ(r.gll.hms, 114423.0);
    EXPECT_EQ(r.gll.status, 'A');
    EXPECT_EQ(r.gll.mode, 'D');
    EXPECT_DOUBLE_EQ(p.m_timeOfDay, 11 * 3600 + 44 * 60 + 23);
    EXPECT_NEAR(p.m_latitude, 34 + 26.40646 / 60, 1e-12);
    EXPECT_EQ(p.m_lastKind, MicaNMEA::MSG_GLL);

    // Cleared first because GLL has just set it; any write by the GST sentence would then show.
    p.m_latitude = 0;
    EXPECT_EQ(feed(p, "$GPGST,172814.0,0.006,0.023,0.020,273.6,0.023,0.020,0.031*6A\r\n"), 2);
    EXPECT_DOUBLE_EQ(r.gst.hms, 172814.0);
    EXPECT_FLOAT_EQ(r.gst.rms, 0.006f);
    EXPECT_FLOAT_EQ(r.gst.orientation, 273.6f);
    EXPECT_FLOAT_EQ(r.gst.altError, 0.031f);
    EXPECT_EQ(p.m_lastKind, MicaNMEA::MSG_GST);
    EXPECT_EQ(p.m_latitude, 0) << "GST changes no position member";

    EXPECT_EQ(feed(p, "$GPGRS,220320.0,0,-0.8,-0.2,-0.1,-0.2,0.8,0.6,,,,,,,1,1*79\r\n"), 2);
    EXPECT_EQ(r.grs.mode, 0);
    // Six values and six empty fields make up the twelve residual places. The empty ones are
    // dropped, and the two numbers behind them go to extra1 and extra2 instead of being added as
    // residuals.
    EXPECT_EQ(r.grs.residuals, (std::vector<float> { -0.8f, -0.2f, -0.1f, -0.2f, 0.8f, 0.6f }));
    EXPECT_EQ(r.grs.extra1, 1);
    EXPECT_EQ(r.grs.extra2, 1);
    EXPECT_EQ(p.m_lastKind, MicaNMEA::MSG_GRS);

    EXPECT_EQ(feed(p, "$GNRMC,114424.00,A,3426.40646,N,13224.88693,E,0.002,,190923,,,D,V*1C\r\n"), 2);
    EXPECT_DOUBLE_EQ(r.rmc.hms, 114424.0);
    EXPECT_EQ(r.rmc.status, 'A');
    EXPECT_DOUBLE_EQ(r.rmc.lon, 13224.88693);
    EXPECT_DOUBLE_EQ(r.rmc.speed, 0.002);
    // A course of 0 would be a valid direction, so the empty field has to appear as the
    // missing-value pattern.
    EXPECT_EQ(bits(r.rmc.course), GNSS_NAN_BITS);
    EXPECT_EQ(r.rmc.date, 190923);
    EXPECT_EQ(bits(r.rmc.magneticVariation), GNSS_NAN_BITS);
    EXPECT_EQ(r.rmc.magneticDirection, 0);
    EXPECT_EQ(r.rmc.mode, 'D');
    EXPECT_EQ(p.m_lastKind, MicaNMEA::MSG_RMC);

    // A first field that is the asterisk: reported with every other field as before the scan.
    EXPECT_EQ(feed(p, nmeatest::sentence("GPGGA,")), 2);
    EXPECT_EQ(bits(r.gga.hms), GNSS_NAN_BITS);
    EXPECT_EQ(r.gga.station, -1);
    EXPECT_TRUE(r.gga.hasSeparation) << "the initial separation 0 is a number";
    // Even a GGA without any fields updates the parser, so the time of day that GLL set earlier is
    // replaced by NaN.
    EXPECT_TRUE(std::isnan(p.m_timeOfDay));
}

TEST(MicaNMEA, GsvSetCompletesOnItsLastSentence)
{
    MicaNMEA p;
    Recorder r(p);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(feed(p, GSV_SET[i]), 2) << "one whole sentence through process(data, n)";
        // The sentences carry 4, 4 and 3 satellites. Only with the third does the list reach the
        // announced 11, and only then does the last kind change, although each sentence returns 2
        // and makes a callback.
        EXPECT_EQ(p.m_lastKind, i == 2 ? MicaNMEA::MSG_GSV : MicaNMEA::MSG_NONE);
    }
    ASSERT_EQ(r.gsv.size(), 3u);
    const auto& set = r.gsv.back();
    EXPECT_EQ(set.totalMessages, 3);
    EXPECT_EQ(set.messageNumber, 3);
    EXPECT_EQ(set.satellitesInView, 11);
    EXPECT_EQ(set.extra, 1);
    ASSERT_EQ(set.satellites.size(), 11u);
    EXPECT_EQ(set.satellites[0].prn, 3);
    EXPECT_EQ(set.satellites[0].elevation, 13);
    EXPECT_EQ(set.satellites[0].azimuth, 281);
    EXPECT_EQ(set.satellites[0].snr, 36);
    EXPECT_EQ(set.satellites[10].prn, 50);
    EXPECT_EQ(set.satellites[10].snr, 41);
    // This works because the recorder copied the record at each callback; a stored pointer would
    // show the state after later sentences.
    EXPECT_EQ(r.gsv[0].satellites.size(), 4u) << "the shared record grows sentence by sentence";

    // Later GSV sentences that do not complete a set leave the last kind at GSV.
    EXPECT_EQ(feed(p, GSV_SET[0]), 2);
    EXPECT_EQ(p.m_lastKind, MicaNMEA::MSG_GSV);
}

TEST(MicaNMEA, GsvSetWithALostSentenceFailsTwice)
{
    MicaNMEA p;
    Recorder r(p);
    EXPECT_EQ(feed(p, GSV_SET[0]), 2);
    CaptureStderr();
    // Message 3 after message 1 breaks the order, so the four satellites collected so far are
    // dropped and the list holds just the three new ones. That is not the announced 11, hence the
    // -1. The callback still runs, so a handler must check for completeness itself.
    EXPECT_EQ(feed(p, GSV_SET[2]), -1);
    EXPECT_EQ(GetCapturedStderr(), "GSV: num. satellite mismatch : expected 11, received:3\n");
    ASSERT_EQ(r.gsv.size(), 2u) << "the failed sentence is still reported";
    EXPECT_EQ(r.gsv[1].satellites.size(), 3u) << "the list restarted with the third sentence's satellites";
    EXPECT_EQ(p.m_lastKind, MicaNMEA::MSG_NONE);

    // The next set starts cleanly.
    for (const auto& s : GSV_SET)
        EXPECT_EQ(feed(p, s), 2);
    // The three satellites left from the broken set must be gone by now, since 3 + 11 would not
    // match the 11 in view and the last sentence would have failed.
    EXPECT_EQ(p.m_lastKind, MicaNMEA::MSG_GSV);
}

TEST(MicaNMEA, GsvEmptySnrAndNoSatellites)
{
    MicaNMEA p;
    Recorder r(p);
    EXPECT_EQ(feed(p, "$GPGSV,1,1,03,18,06,119,,25,09,057,,40,02,263,,0*5D\r\n"), 2);
    ASSERT_EQ(r.gsv.size(), 1u);
    ASSERT_EQ(r.gsv[0].satellites.size(), 3u);
    for (const auto& s : r.gsv[0].satellites)
        EXPECT_EQ(s.snr, 0);
    // Each satellite takes four fields, and an empty SNR still counts as one, so the third block
    // stays aligned. An SNR of 0 can therefore mean that none was sent.
    EXPECT_EQ(r.gsv[0].satellites[2].prn, 40);
    EXPECT_EQ(r.gsv[0].satellites[2].azimuth, 263);
    EXPECT_EQ(r.gsv[0].extra, 0);
    EXPECT_EQ(p.m_lastKind, MicaNMEA::MSG_GSV);

    // Four blocks and no signal id: nothing is read after the asterisk.
    EXPECT_EQ(
        feed(p, nmeatest::sentence("GPGSV,1,1,04,01,10,100,30,02,20,200,31,03,30,300,32,04,40,045,33")), 2);
    EXPECT_EQ(r.gsv.back().satellites.size(), 4u);
    EXPECT_EQ(r.gsv.back().satellites[3].snr, 33);
    EXPECT_EQ(r.gsv.back().extra, 0);

    // No satellites in view: reported, and the assembled list stays.
    p.m_lastKind = MicaNMEA::MSG_NONE;
    EXPECT_EQ(feed(p, nmeatest::sentence("GPGSV,1,1,00")), 2);
    EXPECT_EQ(r.gsv.size(), 3u);
    // The four satellites belong to the previous set, so the list by itself does not show that
    // none are in view. The handler in the gpsd comparison checks its size against
    // satellitesInView before using it.
    EXPECT_EQ(r.gsv.back().satellites.size(), 4u);
    EXPECT_EQ(p.m_lastKind, MicaNMEA::MSG_NONE);
}

// ---------------------------------------------------------------------------
// Converters and formatters
// ---------------------------------------------------------------------------

TEST(MicaNMEAConvert, TimesDatesAndCoordinates)
{
    struct SowCase {
        double sow;
        double hms;
    };
    // The second argument is the number of leap seconds taken off before the time of day is
    // formed. For 10 this gives -8, which wraps to 86392 s or 23:59:52. For 604799 it gives
    // 604781, and 86381 s remain after six whole days: 23:59:41.
    const SowCase sows[] = {
        { 18, 0 },
        { 10, 235952 }, // wraps into the last day of the previous week
        { 18 + 86400 + 3661.5, 10101.5 },
        { 604799, 235941 },
    };
    for (const auto& c : sows) {
        SCOPED_TRACE(c.sow);
        EXPECT_NEAR(MicaNMEA::hmsFrom(c.sow, 18), c.hms, 1e-9);
    }
    EXPECT_DOUBLE_EQ(MicaNMEA::hmsFrom(12, 35, 19.5), 123519.5);
    EXPECT_DOUBLE_EQ(MicaNMEA::hmsToSeconds(123519.5), 45319.5);
    int h = 0, m = 0;
    double s = 0;
    MicaNMEA::hmsToTime(235959.25, h, m, s);
    EXPECT_EQ(h, 23);
    EXPECT_EQ(m, 59);
    EXPECT_NEAR(s, 59.25, 1e-9);

    int y = 0, mo = 0, d = 0;
    MicaNMEA::dateToYMD(190923, y, mo, d);
    // The date is packed as day, month and year, so 190923 splits into 19, 9 and 23, and 2000 is
    // added to the year.
    EXPECT_EQ(y, 2023);
    EXPECT_EQ(mo, 9);
    EXPECT_EQ(d, 19);

    struct DdCase {
        double dmm;
        char hemisphere;
        double dd;
    };
    // The hemisphere is accepted in either case; south and west make the result negative. A letter
    // outside the four gives 0.0, which is also a valid coordinate, so callers cannot recognise
    // the failure from the value.
    const DdCase dds[] = {
        { 4807.038, 'N', 48.1173 },
        { 4807.038, 's', -48.1173 },
        { 12205.6498009, 'W', -(122 + 5.6498009 / 60) },
        { 1131.0, 'e', 11 + 31.0 / 60 },
        { 1131.0, 'X', 0.0 },
    };
    for (const auto& c : dds) {
        SCOPED_TRACE(c.hemisphere);
        EXPECT_NEAR(MicaNMEA::dmmToDD(c.dmm, c.hemisphere), c.dd, 1e-12);
    }
    int deg = 0, min = 0;
    double sec = 0;
    // The result packs degrees, minutes and seconds into one number: 0.038 minutes are 2.28
    // seconds, giving 48 * 10000 + 7 * 100 + 2.28. dmmToDMM below returns just the minutes, 7.038.
    EXPECT_NEAR(MicaNMEA::dmmToDMS(4807.038, deg, min, sec), 480702.28, 1e-6);
    EXPECT_EQ(deg, 48);
    EXPECT_EQ(min, 7);
    EXPECT_NEAR(sec, 2.28, 1e-6);
    double minutes = 0;
    EXPECT_NEAR(MicaNMEA::dmmToDMM(4807.038, deg, minutes), 7.038, 1e-9);
    EXPECT_NEAR(MicaNMEA::ddToDMM(48.1173), 4807.038, 1e-9);
}

TEST(MicaNMEAConvert, TextFormatters)
{
    EXPECT_EQ(MicaNMEA::toTimeString(123519), "12:35:19");
    // As a number the time has lost its leading zero, so the formatter must pad each part to two
    // digits. The same holds for the date 50120 below, which is 5 January 2020.
    EXPECT_EQ(MicaNMEA::toTimeString(10203), "01:02:03");
    EXPECT_EQ(MicaNMEA::toDateString(190923), "2023-09-19");
    EXPECT_EQ(MicaNMEA::toDateString(50120, 114423), "2020-01-05 11:44:23");
    EXPECT_EQ(MicaNMEA::dmmToDMSString(4807.038, 'n'), "48° 7' 2.280000\" N");
    EXPECT_EQ(MicaNMEA::dmmToDDString(4807.038, 'N'), "48.117300° N");
    EXPECT_EQ(MicaNMEA::dmmToString(4807.038, 'n'), "48° 7.038000' N");

    // The index is the quality code. Codes 3 and 10 both give the unknown text, one as a gap
    // inside the range and one beyond its end.
    const char* qualities[] = { "Fix not available or invalid", "Single point", "Pseudorange differential",
        "Unknown Quality Indicators", "RTK fixed ambiguity solution", "RTK floating ambiguity solution",
        "Dead reckoning mode", "Manual input mode (fixed position)", "Simulator mode", "WAAS (SBAS)",
        "Unknown Quality Indicators" };
    for (int q = 0; q <= 10; ++q)
        EXPECT_EQ(MicaNMEA::toQualityString(q), qualities[q]) << q;
    EXPECT_EQ(MicaNMEA::toPositioningSystemModeString('E'), "Estimated (dead reckoning) mode");
    EXPECT_EQ(MicaNMEA::toPositioningSystemModeString('x'), "Invalid positioning system mode");
}

namespace {

// Sets the clock that timeget() reads, and puts it back at the end of the test.
class ClockGuard {
public:
    // The real time and a steady clock reading are taken together, before a test changes anything,
    // so that the destructor can work out the present time from them.
    ClockGuard()
        : m_real(timeget())
        , m_t0(std::chrono::steady_clock::now())
    {
    }
    ~ClockGuard()
    {
        // The elapsed time comes from the steady clock because timeget() no longer shows real time
        // here. Adding it keeps later tests from running on a clock that is behind by the length
        // of this one. As a destructor it also runs when an assertion leaves the test early.
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_t0).count();
        timeset(timeadd(m_real, elapsed));
    }
    void set(int y, int mo, int d, int h, int mi, double s)
    {
        const double ep[6] = { double(y), double(mo), double(d), double(h), double(mi), s };
        timeset(epoch2time(ep));
    }

private:
    gtime m_real;
    std::chrono::steady_clock::time_point m_t0;
};

} // namespace

TEST(MicaNMEAConvert, NmeaTimeOfDayToGpsTimeAgainstTheClock)
{
    ClockGuard clock;
    struct Case {
        int day, h, mi, s; // clock, September 2023 (UTC)
        double hms; // sentence
        int week;
        double sow;
    };
    // The sentence has no date, so the day is chosen to bring it closest to the clock. Tuesday
    // 11:44:23 is 2 * 86400 + 42263 + 18 = 215081. Saturday 23:59:58 plus 18 leap seconds is
    // 604816, which passes the 604800 of a week and becomes 16 in the next one.
    const Case cases[] = {
        { 19, 11, 44, 30, 114423.0, 2280, 215081 }, // Tuesday, 7 s behind the clock
        { 19, 23, 59, 0, 235905.0, 2280, 259163 }, // late in the day, slightly ahead: same day
        { 17, 0, 0, 5, 235958.0, 2280, 16 }, // clock past midnight into Sunday: Saturday's sentence
        { 16, 23, 59, 58, 3.0, 2280, 21 }, // clock before midnight: the sentence is of the next day
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hms);
        clock.set(2023, 9, c.day, c.h, c.mi, c.s);
        int week = 0;
        double sow = -1;
        EXPECT_EQ(MicaNMEA::hmsToGPSTime(c.hms, week, sow, 18), 1);
        EXPECT_EQ(week, c.week);
        EXPECT_NEAR(sow, c.sow, 1e-6);
        double sowOnly = -1;
        EXPECT_EQ(MicaNMEA::hmsToGPSTime(c.hms, sowOnly, 18), 1);
        EXPECT_NEAR(sowOnly, c.sow, 1e-6);
    }

    clock.set(2023, 9, 19, 11, 44, 30);
    double sow = -1;
    CaptureStdout();
    // The sentence is 90 s behind the clock and is refused, while the cases above differ by at
    // most 7 s and are accepted.
    EXPECT_EQ(MicaNMEA::hmsToGPSTime(114300.0, sow, 18), 0);
    const std::string out = GetCapturedStdout();
    // rfind with position 0 can only match at the start, so this tests the prefix. The number
    // printed after it is read separately, with 1 s of room because the clock runs on between
    // setting and reading.
    EXPECT_EQ(out.rfind("MicaNMEA::hmsToGPSTime:: System UTC - GPS utc too far", 0), 0u) << out;
    EXPECT_NEAR(
        std::atof(out.c_str() + std::strlen("MicaNMEA::hmsToGPSTime:: System UTC - GPS utc too far")), 90, 1);
    EXPECT_EQ(sow, -1) << "untouched";

    // The current time of day of the same clock.
    clock.set(2023, 9, 19, 11, 44, 30.25);
    // The 2 s of room for the running clock stay within the same minute, up to 11:44:32.25, so the
    // packed numbers can be compared by plain difference.
    EXPECT_NEAR(MicaNMEA::hmsFrom(), 114430.25, 2.0);
}
