// The NMEA parser against gpsd's gpsdecode on the same bytes: positions, times,
// altitudes, geoid separations and GSV satellites of real receiver sentences.
#include "drivers/nmea/micanmea.h"

#include "drivers/nmea/nmea_support.h"
#include "io/stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

namespace {

using kerlon::test::TempDir;
using nmeatest::Tpv;

struct Fix {
    double timeOfDay; // s
    double lat, lon; // degrees
    bool hasHeights;
    double altitude, separation, height; // m
};

struct Parsed {
    std::vector<Fix> fixes; // GGA, GLL and RMC positions in sentence order
    int date = 0; // ddmmyy of the last RMC
    // Satellites of completed GSV sets keyed as gpsd reports them: {gnssid, PRN} ->
    // {elevation, azimuth, SNR}.
    std::map<std::pair<int, int>, std::set<std::tuple<int, int, int>>> sky;
    size_t ggaCount = 0;
};

// gpsd's numbering {gnssid, PRN} of a satellite of a GSV talker. gpsd 3.22 takes
// Galileo and BeiDou numbers above 32 for SBAS satellites and does not report QZSS;
// the keys follow it so that the values can be compared.
bool gpsdKey(MicaNMEA::system_t talker, int prn, std::pair<int, int>& key)
{
    if (prn < 1) return false;
    switch (talker) {
    case MicaNMEA::SYS_GP:
        key = { prn <= 32 ? 0 : 1, prn };
        return prn <= 64;
    case MicaNMEA::SYS_GL:
        key = { 6, prn };
        return prn >= 65 && prn <= 96;
    case MicaNMEA::SYS_GA:
        key = prn <= 32 ? std::make_pair(2, 300 + prn) : std::make_pair(1, prn);
        return prn <= 64;
    case MicaNMEA::SYS_GB:
        key = prn <= 32 ? std::make_pair(3, 400 + prn) : std::make_pair(1, prn);
        return prn <= 64;
    default:
        return false;
    }
}

Parsed parseFile(const std::string& path)
{
    Parsed out;
    FileStream file;
    EXPECT_TRUE(file.open(path, std::ios::in | std::ios::binary));
    MicaNMEA p;
    p.m_stream = &file;
    p.m_handler = [&](MicaNMEA::system_t talker, MicaNMEA::msg_t kind, void* rec, void*) {
        if (kind == MicaNMEA::MSG_GGA) {
            const auto& g = *static_cast<MicaNMEA::gga_t*>(rec);
            out.fixes.push_back(
                { p.m_timeOfDay, p.m_latitude, p.m_longitude, true, p.m_altitude, g.separation, p.m_height });
            ++out.ggaCount;
        } else if (kind == MicaNMEA::MSG_GLL) {
            out.fixes.push_back({ p.m_timeOfDay, p.m_latitude, p.m_longitude, false, 0, 0, 0 });
        } else if (kind == MicaNMEA::MSG_RMC) {
            const auto& r = *static_cast<MicaNMEA::rmc_t*>(rec);
            out.date = r.date;
            out.fixes.push_back({ MicaNMEA::hmsToSeconds(r.hms), MicaNMEA::dmmToDD(r.lat, r.ns),
                MicaNMEA::dmmToDD(r.lon, r.ew), false, 0, 0, 0 });
        } else if (kind == MicaNMEA::MSG_GSV) {
            const auto& g = *static_cast<MicaNMEA::gsv_t*>(rec);
            if (g.messageNumber != g.totalMessages
                || static_cast<int>(g.satellites.size()) != g.satellitesInView)
                return false;
            for (const auto& s : g.satellites) {
                std::pair<int, int> key;
                if (gpsdKey(talker, s.prn, key)) out.sky[key].insert({ s.elevation, s.azimuth, s.snr });
            }
        }
        return false;
    };
    int guard = 0;
    while (p.process() != -2 && ++guard < 10000000) { }
    return out;
}

struct Oracle {
    std::vector<Tpv> tpv;
    std::map<std::pair<int, int>, std::set<std::tuple<int, int, int>>> sky;
};

// gpsdecode's reports on each of the files, in the order given (one Python run
// flattens them all: the interpreter's start-up is the slow part).
std::vector<Oracle> gpsdecode(const std::vector<std::string>& paths)
{
    std::string cmd = "(";
    for (const auto& path : paths)
        cmd += "echo RUN; gpsdecode < '" + path + "'; ";
    cmd += ") | python3 '" + nmeatest::GPSD_FLATTEN + "'";
    std::vector<Oracle> out;
    for (const auto& line : nmeatest::lines(kerlon::test::commandOutput(cmd))) {
        std::istringstream in(line);
        std::string tag;
        in >> tag;
        if (tag == "RUN") {
            out.emplace_back();
        } else if (out.empty()) {
            continue;
        } else if (tag == "TPV") {
            Tpv t;
            if (nmeatest::parseTpv(line, t)) out.back().tpv.push_back(t);
        } else if (tag == "SAT") {
            const std::vector<double> v = nmeatest::numbers(line, 1);
            if (v.size() != 5) continue;
            out.back().sky[{ int(v[0]), int(v[1]) }].insert({ int(v[2]), int(v[3]), int(v[4]) });
        }
    }
    out.resize(paths.size());
    return out;
}

Oracle gpsdecode(const std::string& path)
{
    return gpsdecode(std::vector<std::string> { path })[0];
}

// Seconds of the day of an ISO time "yyyy-mm-ddThh:mm:ss.sssZ".
double isoTimeOfDay(const std::string& t)
{
    return std::stoi(t.substr(11, 2)) * 3600.0 + std::stoi(t.substr(14, 2)) * 60.0 + std::stod(t.substr(17));
}

// Every gpsd fix agrees with the position, heights and date that the parser took
// from the last sentence of the same time.
void compareFixes(const Parsed& ours, const Oracle& gpsd, size_t minFixes)
{
    size_t compared = 0;
    for (const auto& t : gpsd.tpv) {
        SCOPED_TRACE(t.time);
        if (t.time == "-") continue; // no date yet
        const double tod = isoTimeOfDay(t.time);
        const Fix* last = nullptr;
        const Fix* gga = nullptr;
        for (const auto& f : ours.fixes) {
            if (std::fabs(f.timeOfDay - tod) > 1e-3) continue;
            last = &f;
            if (f.hasHeights) gga = &f;
        }
        ASSERT_TRUE(last && gga) << "no GGA of this time";
        // gpsd prints degrees with 9 decimals, altitudes with 4 and the separation with 3.
        EXPECT_NEAR(last->lat, t.lat, 1e-9);
        EXPECT_NEAR(last->lon, t.lon, 1e-9);
        EXPECT_NEAR(gga->altitude, t.altMSL, 1e-4);
        EXPECT_NEAR(gga->separation, t.geoidSep, 1e-3);
        EXPECT_NEAR(gga->height, t.altHAE, 1e-3);
        EXPECT_EQ(MicaNMEA::toDateString(ours.date), t.time.substr(0, 10));
        ++compared;
    }
    EXPECT_GE(compared, minFixes);
}

} // namespace

TEST(MicaNMEAOracle, UbloxSentencesAgreeWithGpsdecode)
{
    const std::vector<std::string> sentences
        = nmeatest::extractSentences(kerlon::test::readFile(nmeatest::DATA + "/ubx/20230919-114418.ubx"));
    ASSERT_EQ(sentences.size(), 1296u) << "36 epochs of GNGGA, GNRMC, GNGLL, GNVTG, GSA and GSV";
    std::string text;
    for (const auto& s : sentences)
        text += s;
    TempDir tmp("nmea_gpsd");
    const std::string path = tmp.write("ublox.nmea", text);

    const Oracle gpsd = gpsdecode(path);
    ASSERT_FALSE(gpsd.tpv.empty()) << "gpsdecode (gpsd-clients) must be installed: scripts/deps";
    const Parsed ours = parseFile(path);
    EXPECT_EQ(ours.ggaCount, 36u);
    compareFixes(ours, gpsd, 35); // gpsd reports an epoch when the next begins: 35 of 36

    // Satellites, epoch by epoch (gpsd does not report every set of a longer run):
    // the same elevation, azimuth and SNR values (one per signal) for every satellite.
    std::vector<std::string> epochs;
    for (const auto& s : sentences) {
        if (s.compare(3, 3, "RMC") == 0 || epochs.empty()) epochs.emplace_back();
        epochs.back() += s;
    }
    ASSERT_GE(epochs.size(), 36u) << "one epoch per RMC";
    std::vector<std::string> paths;
    for (size_t e = 0; e < epochs.size(); ++e)
        paths.push_back(tmp.write("epoch" + std::to_string(e) + ".nmea", epochs[e]));
    const std::vector<Oracle> oracles = gpsdecode(paths);
    size_t satellites = 0;
    for (size_t e = 0; e < epochs.size(); ++e) {
        SCOPED_TRACE(::testing::Message() << "epoch " << e);
        const auto mine = parseFile(paths[e]).sky;
        const auto& theirs = oracles[e].sky;
        EXPECT_EQ(mine.size(), theirs.size());
        for (const auto& [key, values] : mine) {
            SCOPED_TRACE(::testing::Message() << "gnssid " << key.first << " PRN " << key.second);
            const auto it = theirs.find(key);
            ASSERT_NE(it, theirs.end());
            EXPECT_EQ(values, it->second);
            ++satellites;
        }
    }
    EXPECT_GE(satellites, 36u * 40);
}

TEST(MicaNMEAOracle, GgaAndRmcFileAgreesWithGpsdecode)
{
    const std::string path = nmeatest::DATA + "/nmea/nmea_w_correct_checksum.nmea";
    const Oracle gpsd = gpsdecode(path);
    ASSERT_FALSE(gpsd.tpv.empty()) << "gpsdecode (gpsd-clients) must be installed: scripts/deps";
    const Parsed ours = parseFile(path);
    EXPECT_EQ(ours.ggaCount, 2u);
    compareFixes(ours, gpsd, 1);
}
