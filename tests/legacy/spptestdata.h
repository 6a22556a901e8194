// The RINEX pair of the legacy single-point tests (GSI station 0759,
// 2005-04-02, dual-frequency C1/P2), loaded once: observations, the
// broadcast ephemerides as a store and as a table, and the ionosphere
// parameters.
#pragma once

#include <string>
#include <vector>

#include "gnss/rinexnav.h"
#include "legacy/rinexobs.h"
#include "quorra/ndarray.h"
#include "solution_rev1/pntspp.h"

namespace kerlon::test {

struct SppData {
    static inline const std::string OBS = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/07590920.05o";
    static inline const std::string NAV = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/07590920.05n";
    static inline const std::string GPT3_FOLDER = std::string(KERLON_SOURCE_DIR) + "/data";

    RinexObs obs;
    _gnss_ephemeris_db db;
    ndarray<double> table;
    double iono[8] = {}; // alpha[4], beta[4]

    static const SppData& get()
    {
        static const SppData data;
        return data;
    }

    // Solver options of the tests: the given troposphere model, the leap
    // seconds of 2005 (TAI - UTC 32 s).
    void configure(pnt::v1::PNTSPPSolver& s, int tropo) const
    {
        s.m_tropoModel = tropo;
        s.m_gpt3Folder = GPT3_FOLDER;
        s.m_time.leapSeconds = 32;
        s.init();
    }

private:
    SppData()
    {
        obs = readRinexObs(OBS);
        rinex::NAVReader nav;
        if (!nav.open(NAV)) return;
        nav.load(false);
        db = nav.ephem2db(0, 0);
        const int rows = static_cast<int>(nav.ephemerides().size());
        table = ndarray<double>(rows, 26);
        nav.ephem2array(table.m_array, 26);
        for (int i = 0; i < 4; ++i) {
            iono[i] = nav.m_alpha[i];
            iono[4 + i] = nav.m_beta[i];
        }
    }
};

} // namespace kerlon::test
