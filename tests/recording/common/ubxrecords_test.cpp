// Text records of a real u-blox recording against RTKLIB: the observation and
// ephemeris lines written from the recording's RXM-RAWX and RXM-SFRBX
// messages equal the RINEX files that `convbin -r ubx` (Debian rtklib) makes
// of the same recording.
//
// The receiver epochs are built here as the u-blox driver builds them: GPS
// records only, sigId 0 to L1 C/A, 3 or 4 to L2C; pseudorange when tracking
// status bit 0 is set, carrier phase negated (accumulated-Doppler sign) when
// bit 1 is set, NaN otherwise; ephemerides from subframes 1 to 3 decoded in
// order.
#include "recording/common/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gnss/lnav.h"
#include "gnss/orbit.h"
#include "gnss/rinexnav.h"
#include "recording/common/recordfixtures.h"
#include "support/command.h"
#include "support/tempdir.h"
#include "support/ubx_builder.h"

using namespace kerlon::test;

namespace {

const std::string kRecording = KERLON_SOURCE_DIR "/tests/data/ubx/20230919-114418.ubx";
// Rounding a code to 3 decimals moves it by at most 0.0005 m, so 0.0006 leaves only a narrow
// margin above the rounding itself.
constexpr double kCodeTolerance = 0.0006; // m: RINEX codes carry 3 decimals
constexpr double kPhaseTolerance = 0.001; // m, as the lines are compared

// Joins the bytes least significant first, so { 0x34, 0x12 } gives 0x1234 whatever the byte order
// of the host.
uint16_t u16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t u32(const uint8_t* p)
{
    // Each byte is widened to 32 bits before its shift; as a plain int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16
        | static_cast<uint32_t>(p[3]) << 24;
}

double r8(const uint8_t* p)
{
    // Copied rather than read through a cast pointer, because a payload offset need not be aligned
    // for a double. The bytes are taken in host order, so this one, unlike u16 and u32, relies on
    // a little-endian host.
    double v;
    std::memcpy(&v, p, 8);
    return v;
}

using kerlon::test::ubx::messages;

// Fills one receiver epoch from an RXM-RAWX payload: a 16-byte head with the time of week at 0,
// the week at 8 and the block count at 11, then one 32-byte block per tracked signal. The blocks
// of one satellite ask for the same entry, so its L1 and L2C values end up side by side in e.sig.
std::unique_ptr<_gps_data> rawxEpoch(const std::vector<uint8_t>& p)
{
    auto d = receiverEpoch(u16(&p[8]), r8(&p[0]), {});
    const int count = p[11];
    // A block is read only if it also ends inside the payload. With a count of 5 but 80 bytes,
    // block 1 ends at 16 + 64 = 80 and is read, while block 2 would end at 112 and stops the loop.
    for (int k = 0; k < count && 16 + 32 * (k + 1) <= static_cast<int>(p.size()); ++k) {
        const uint8_t* r = &p[16 + 32 * k];
        const int gnss = r[20], sv = r[21], sig = r[22], trk = r[30];
        if (gnss != 0 || sv < 1 || sv > 32) continue;
        // Slot 0 is L1 and slot 1 is L2; -1 marks a signal without a slot, which must be dropped
        // before it is used as an index.
        const int s = sig == 0 ? 0 : (sig == 3 || sig == 4 ? 1 : -1);
        if (s < 0) continue;
        gnss_obs_t& e = d->obs.entry(sv - 1, sv);
        e.prn = sv;
        // NAN rather than 0 keeps an untracked value apart from a measured one; the observation
        // test counts a satellite only if all four values are finite.
        e.sig[s].P = (trk & 1) ? r8(r) : NAN;
        e.sig[s].L = (trk & 2) ? -r8(r + 8) : NAN;
        e.sig[s].cn0 = r[26];
    }
    return d;
}

// The latest subframes 1 to 3 of each satellite, decoded into an ephemeris
// whenever all three are at hand (each ephemeris once).
class SubframeCollector {
public:
    // Takes one RXM-SFRBX payload and appends to out at most one ephemeris. Messages must come in
    // recording order, because a later subframe replaces the stored one with the same number.
    void add(const std::vector<uint8_t>& p, std::vector<_gnss_ephemeris>& out)
    {
        // The size test comes first since it covers all reads below: 8 head bytes and ten 4-byte
        // words. p[11] is the top byte of the first word, whose 30 bits sit in the low end: two
        // spare bits, then the first six bits of the preamble 10001011, which is 100010 or 0x22.
        if (p.size() < 8 + 40 || p[0] != 0 || p[4] != 10 || p[11] != 0x22) return;
        const int sv = p[1];
        if (sv < 1 || sv > 32) return;
        uint8_t sub[30];
        for (int w = 0; w < 10; ++w) {
            // The shift drops the 6 parity bits and the mask the 2 spare bits on top, leaving 24
            // data bits. Ten words of 3 bytes give the 30 packed bytes of a subframe.
            const uint32_t data = (u32(&p[8 + 4 * w]) >> 6) & 0xFFFFFF;
            sub[3 * w] = static_cast<uint8_t>(data >> 16);
            sub[3 * w + 1] = static_cast<uint8_t>(data >> 8);
            sub[3 * w + 2] = static_cast<uint8_t>(data);
        }
        // Byte 5 holds bits 17 to 24 of the HOW, so bits 20 to 22 need a shift by 2: 0x0C gives 3.
        const int id = (sub[5] >> 2) & 7; // HOW bits 20..22
        if (id < 1 || id > 3) return;
        auto& frames = m_frames[sv].subframe;
        std::memcpy(frames[id - 1], sub, 30);
        // One bit per subframe, 1, 2 and 4, which make 7 once all three have come. The bits are
        // not cleared, so from then on each further subframe leads to a new decoding at once.
        m_have[sv] |= 1 << (id - 1);
        if (m_have[sv] != 7) return; // a recording may begin at any subframe
        _gnss_ephemeris e;
        // Cleared first, then given its satellite: the three decodings add their fields to this
        // one struct, and PRN and sat would be lost if the clearing came later.
        std::memset(&e, 0, sizeof e);
        e.PRN = sv;
        e.sat = sv - 1;
        bool ok = true;
        // A subframe counts as decoded only if its own number is returned; anything else drops
        // this attempt but keeps the stored frames for the next one.
        for (int k = 0; k < 3 && ok; ++k)
            ok = decodeSubframe(frames[k], &e, nullptr, nullptr, nullptr, nullptr) == k + 1;
        if (!ok) return;
        // The satellites repeat the same subframes, so without this search each repetition would
        // add another line. A new IODE for the same PRN is a new ephemeris and is kept.
        for (const auto& o : out)
            if (o.PRN == e.PRN && o.IODE == e.IODE) return;
        out.push_back(e);
    }

private:
    struct Subframes {
        uint8_t subframe[3][30];
    };
    std::map<int, Subframes> m_frames;
    std::map<int, int> m_have;
};

// GPS C1, L1, C2, L2 of one RINEX 2.11 epoch, by PRN.
struct RinexValues {
    // A value stays NaN if its type is not listed in the RINEX header.
    double c1 = NAN, l1 = NAN, c2 = NAN, l2 = NAN;
};
// Holds neither hour nor date, so an epoch is identified only within one hour; that is enough for
// matching a recording shorter than that.
struct RinexEpoch {
    double seconds; // seconds of the minute
    int minute;
    std::map<int, RinexValues> gps;
};

// Each observation takes 16 columns, 14 for the number and 2 for flags, so k = 2 reads columns 32
// to 45. A line that ends early or a blank field gives NaN, where strtod alone would give 0.
double rinexField(const std::string& line, size_t k)
{
    if (line.size() <= 16 * k) return NAN;
    const std::string f = line.substr(16 * k, 14);
    if (f.find_first_not_of(' ') == std::string::npos) return NAN;
    return std::strtod(f.c_str(), nullptr);
}

std::vector<RinexEpoch> readRinexObs(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::vector<std::string> types;
    while (std::getline(in, line)) {
        if (line.find("# / TYPES OF OBSERV") != std::string::npos) {
            // The first 6 columns hold the number of types. A longer list goes on in further lines
            // with the same label, so types are appended, and their order is the order of the
            // values of every satellite.
            std::istringstream is(line.substr(6, 54));
            std::string t;
            while (is >> t)
                types.push_back(t);
        }
        if (line.find("END OF HEADER") != std::string::npos) break;
    }
    std::vector<RinexEpoch> out;
    while (std::getline(in, line)) {
        if (line.size() < 32) continue;
        RinexEpoch e;
        // The third column taken here is already the first one of the seconds field; it is blank,
        // and atoi stops there.
        e.minute = std::atoi(line.substr(13, 3).c_str());
        e.seconds = std::strtod(line.substr(15, 11).c_str(), nullptr);
        const int flag = std::atoi(line.substr(28, 1).c_str());
        const int nsat = std::atoi(line.substr(29, 3).c_str());
        std::vector<std::string> sats;
        std::string list = line.substr(32);
        // A line names at most 12 satellites in 36 columns. With 15 of them the first line gives
        // 12 and the next one, again from column 32, the other 3.
        while (static_cast<int>(sats.size()) < nsat) {
            for (size_t p = 0; p + 3 <= list.size() && static_cast<int>(sats.size()) < nsat && p < 36; p += 3)
                sats.push_back(list.substr(p, 3));
            if (static_cast<int>(sats.size()) < nsat) {
                std::getline(in, line);
                list = line.substr(32);
            }
        }
        // Five values fit on a line, rounded up: 5 types take one line, 6 take two.
        const size_t linesPerSat = (types.size() + 4) / 5;
        for (const auto& s : sats) {
            std::vector<double> v;
            for (size_t l = 0; l < linesPerSat; ++l) {
                std::getline(in, line);
                for (size_t k = 0; k < 5 && v.size() < types.size(); ++k)
                    v.push_back(rinexField(line, k));
            }
            // Tested only after the satellite's lines have been read, as skipping it earlier would
            // leave them to be taken for the next satellite or epoch. Flags above 1 mark events
            // instead of observations.
            if (flag > 1 || s[0] != 'G') continue;
            RinexValues r;
            for (size_t k = 0; k < types.size(); ++k) {
                if (types[k] == "C1") r.c1 = v[k];
                if (types[k] == "L1") r.l1 = v[k];
                if (types[k] == "C2") r.c2 = v[k];
                if (types[k] == "L2") r.l2 = v[k];
            }
            e.gps[std::atoi(s.substr(1).c_str())] = r;
        }
        out.push_back(e);
    }
    return out;
}

struct Converted {
    std::string obs, nav;
};

Converted runConvbin(const TempDir& dir)
{
    Converted c { dir.file("rec.obs"), dir.file("rec.nav") };
    const CommandRun r = runCommand("convbin -r ubx -v 2.11 -y R -y E -y J -y S -y C -y I -o '" + c.obs
        + "' -n '" + c.nav + "' '" + kRecording + "' 2>/dev/null");
    // Not an ASSERT, which cannot be used in a function that returns a value; the callers notice
    // an empty result by their own size checks.
    EXPECT_EQ(r.status, 0);
    return c;
}

} // namespace

TEST(UbloxRecording, ObservationLinesEqualConvbinRinex)
{
    TempDir dir("ubxrecords");
    const Converted rinex = runConvbin(dir);
    const auto epochs = readRinexObs(rinex.obs);
    ASSERT_GT(epochs.size(), 30u);

    const std::string logPath = dir.file("gpsData.txt");
    int written = 0;
    {
        // The block closes the log, so that all lines are on disk before the file is read back.
        std::ofstream log(logPath);
        for (const auto& m : messages(readFile(kRecording)))
            if (m.cls == 0x02 && m.id == 0x15) {
                writeGPSDataToFile(log, *rawxEpoch(m.payload), true);
                ++written;
            }
    }
    const auto text = lines(readFile(logPath));
    ASSERT_EQ(text.size(), size_t(written));
    ASSERT_GT(written, 30);

    // RINEX gives phases in cycles and the lines give metres, so these are the lengths of one
    // cycle.
    const double lambda1 = cycle2meterL1(1), lambda2 = cycle2meterL2(1);
    int compared = 0;
    for (const auto& l : text) {
        const auto f = fields(l);
        const int nsv = std::atoi(f[0].c_str());
        const double tow = std::strtod(f[2].c_str(), nullptr);
        // The RINEX epoch of the same receiver time (seconds of the minute).
        const double secOfHour = std::fmod(tow, 3600.0);
        const RinexEpoch* match = nullptr;
        for (const auto& e : epochs)
            if (std::fabs(e.minute * 60 + e.seconds - secOfHour) < 1e-6) match = &e;
        ASSERT_NE(match, nullptr) << tow;
        int usable = 0;
        // Counts the satellites a line should hold: both codes and both phases present and both
        // codes at least 1000 m. The count in the line's first field must agree, which also shows
        // that incomplete satellites are left out.
        for (const auto& [prn, r] : match->gps)
            if (std::isfinite(r.c1) && std::isfinite(r.c2) && std::isfinite(r.l1) && std::isfinite(r.l2)
                && r.c1 >= 1000 && r.c2 >= 1000)
                ++usable;
        EXPECT_EQ(nsv, usable) << tow;
        for (int k = 0; k < nsv; ++k) {
            // Three leading fields, then five per satellite: PRN, both codes, both phases. The
            // second satellite therefore starts at field 8.
            const int prn = std::atoi(f[3 + 5 * k].c_str());
            SCOPED_TRACE(testing::Message() << "tow " << tow << " PRN " << prn);
            ASSERT_EQ(match->gps.count(prn), 1u);
            const RinexValues& r = match->gps.at(prn);
            EXPECT_NEAR(std::strtod(f[4 + 5 * k].c_str(), nullptr), r.c1, kCodeTolerance);
            EXPECT_NEAR(std::strtod(f[5 + 5 * k].c_str(), nullptr), r.c2, kCodeTolerance);
            // The line must carry the RINEX sign, although rawxEpoch handed the phase over
            // negated.
            EXPECT_NEAR(std::strtod(f[6 + 5 * k].c_str(), nullptr), r.l1 * lambda1, kPhaseTolerance);
            EXPECT_NEAR(std::strtod(f[7 + 5 * k].c_str(), nullptr), r.l2 * lambda2, kPhaseTolerance);
            ++compared;
        }
    }
    // Keeps the test from passing on lines that hold no satellites.
    EXPECT_GT(compared, 100);
}

TEST(UbloxRecording, EphemerisLinesEqualConvbinRinexNavigation)
{
    TempDir dir("ubxrecords");
    const Converted rinex = runConvbin(dir);
    rinex::NAVReader reader;
    ASSERT_TRUE(reader.open(rinex.nav));
    reader.load(false);
    const auto& reference = reader.ephemerides();
    ASSERT_GT(reference.size(), 3u);

    std::vector<_gnss_ephemeris> decoded;
    SubframeCollector collector;
    for (const auto& m : messages(readFile(kRecording)))
        if (m.cls == 0x02 && m.id == 0x13) collector.add(m.payload, decoded);
    ASSERT_GT(decoded.size(), 3u);

    const std::string logPath = dir.file("ephem.txt");
    {
        std::ofstream log(logPath);
        for (const auto& e : decoded)
            writeEphemeridsDataToFile(log, e);
    }
    const auto text = lines(readFile(logPath));
    ASSERT_EQ(text.size(), decoded.size());
    int compared = 0;
    for (const auto& l : text) {
        std::vector<double> v;
        for (const auto& f : fields(l))
            v.push_back(std::strtod(f.c_str(), nullptr));
        ASSERT_EQ(v.size(), 26u);
        const _gnss_ephemeris* r = nullptr;
        // PRN is column 1 and IODE column 18 of the line, the same pair by which SubframeCollector
        // tells ephemerides apart.
        for (const auto& e : reference)
            if (e.PRN == static_cast<int>(v[0]) && e.IODE == static_cast<int>(v[17])) r = &e;
        ASSERT_NE(r, nullptr) << l;
        SCOPED_TRACE(testing::Message() << "PRN " << r->PRN << " IODE " << r->IODE);
        // Listed in the column order of the line, which holds the square root of the semi-major
        // axis while the struct holds the axis itself.
        const double want[26] = { double(r->PRN), r->M0, r->deltan, r->e, std::sqrt(r->A), r->OMEGA0, r->i0,
            r->omega, r->OMEGAdot, r->idot, r->cuc, r->cus, r->crc, r->crs, r->cic, r->cis, r->toe,
            double(r->IODE), double(r->week), r->toc, r->af0, r->af1, r->af2, r->tgd, double(r->svh),
            r->ura };
        // The tolerance is relative, as the columns differ by many orders of magnitude; a
        // reference value of 0 must therefore be met exactly.
        for (int c = 0; c < 26; ++c)
            EXPECT_NEAR(v[c], want[c], std::fabs(want[c]) * 1e-9) << "column " << c + 1;
        ++compared;
    }
    EXPECT_EQ(compared, static_cast<int>(decoded.size()));
}
