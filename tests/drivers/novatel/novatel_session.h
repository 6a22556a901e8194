// A NovAtel binary session made by the test encoder from real data: the RINEX
// observations and navigation records of GSI station 0759 (tests/data/rinex,
// 2005-04-02, GPS week 1316).
//
// Per observation epoch t: RAWEPHEMB and GPSEPHEMB of every satellite whose
// chosen ephemeris changed (IONUTCB from the navigation header before the
// first), BESTPOSB of the header position, RANGEB (C1 as signal type 0, P2 as
// type 9, accumulated Doppler range = -L), the GPGSV sentences of the
// satellites (azimuth and elevation from the header position) and SATXYZ2B of
// the satellite positions at t computed from the ephemerides.
#pragma once

#include "engine/rinexobs.h"
#include "gnss/frames.h"
#include "gnss/orbit.h"
#include "gnss/rinexnav.h"
#include "gnss/svnav.h"
#include "support/novatel_encoder.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace kerlon::test {

struct NovatelSession {
    std::vector<uint8_t> bytes; // the whole stream
    RinexObsFile obs; // the source observations
    rinex::NAVReader nav; // the source navigation file (header values)
    std::vector<_gnss_ephemeris> sent; // ephemerides sent, in order (source records)
    std::vector<gnss_svnav_list> positions; // SATXYZ2 contents per epoch
    novatel::BestPos bestpos; // BESTPOS contents
    novatel::IonUtc ionutc; // IONUTC contents
    int week = 0;
    bool ok = false;
};

constexpr float kUndulation0759 = 36.75f; // geoid height written into BESTPOS, m

inline std::string rinexDataPath(const char* name)
{
    return std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/" + name;
}

// The session of the first maxEpochs epochs (all when negative).
inline NovatelSession makeNovatelSession(int maxEpochs = -1)
{
    namespace nov = novatel;
    NovatelSession s;
    s.obs = readRinexObs(rinexDataPath("07590920.05o"));
    if (!s.obs.ok || !s.nav.open(rinexDataPath("07590920.05n"))) return s;
    s.nav.load(false);
    const _gnss_ephemeris_db db = s.nav.ephem2db(0, 0);

    double lla[3];
    xyz2lla(s.obs.approxPos, lla);
    s.bestpos = { lla[0], lla[1], lla[2] - kUndulation0759, kUndulation0759 };

    for (int i = 0; i < 4; ++i) {
        s.ionutc.ion[i] = s.nav.m_alpha[i];
        s.ionutc.ion[4 + i] = s.nav.m_beta[i];
    }
    s.ionutc.A0 = s.nav.m_A0;
    s.ionutc.A1 = s.nav.m_A1;
    s.ionutc.tot = static_cast<uint32_t>(s.nav.m_T);
    s.ionutc.wnt = static_cast<uint32_t>(s.nav.m_W);
    s.ionutc.leap = s.nav.m_leap;

    nov::LogWriter w;
    std::map<int, std::pair<int, double>> current; // PRN -> IODE, toe sent
    int count = 0;
    for (const pnt::_gps_blob& e : s.obs.epochs) {
        if (maxEpochs >= 0 && count++ >= maxEpochs) break;
        const int week = static_cast<int>(e.week);
        // Headers carry whole milliseconds (the file's epochs are not always
        // whole seconds): use the time as the driver will read it.
        const double t = static_cast<double>(std::llround(e.tow * 1000.0)) * 0.001;
        s.week = week;
        if (s.positions.empty()) w.ionutc(week, t, s.ionutc);

        _gnss_obs obs;
        obs.clear();
        gnss_svnav_list list {};
        list.week = week;
        list.tow = t;
        std::vector<nov::GsvSat> gsv;
        for (int k = 0; k < e.nsv; ++k) {
            const int prn = e.prn[k];
            const _gnss_ephemeris* eph = findcloset(db, t, prn);
            if (eph) {
                auto it = current.find(prn);
                if (it == current.end() || it->second != std::make_pair(eph->IODE, eph->toe)) {
                    current[prn] = { eph->IODE, eph->toe };
                    s.sent.push_back(*eph);
                    w.rawephem(week, t, *eph);
                    w.gpsephem(week, t, nov::quantise(*eph));
                }
                gnss_svnav_t& sv = list.next();
                sv.prn = prn;
                sv.sat = prn - 1;
                double pos[3];
                svpeph(t, *eph, 0.0, pos);
                sv.x = pos[0];
                sv.y = pos[1];
                sv.z = pos[2];
                sv.clk = svcbeph(t, *eph); // m
                sv.iono = 0.0;
                sv.trop = 0.0;
                double el = 0, az = 0;
                elevaz(s.obs.approxPos, pos, &el, &az);
                gsv.push_back({ prn, static_cast<int>(std::lround(std::max(el, 0.0) * 180.0 / M_PI)),
                    static_cast<int>(std::lround(az * 180.0 / M_PI + 360.0)) % 360, 45 });
            }
            gnss_obs_t& o = obs.entry(prn - 1, prn);
            o.sig[0].P = e.C1[prn - 1];
            o.sig[0].L = -e.L1[prn - 1];
            o.sig[1].P = e.P2[prn - 1];
            o.sig[1].L = -e.L2[prn - 1];
        }
        w.bestpos(week, t, s.bestpos);
        w.observations(week, t, obs);
        w.gsv(gsv);
        w.satellites(week, t, list);
        s.positions.push_back(list);
    }
    s.bytes = w.bytes();
    s.ok = true;
    return s;
}

} // namespace kerlon::test
