// Continuity of the satellites' orbit and clock corrections.
//
// A correction service's orbit and clock corrections of one satellite and
// one IODE change smoothly from epoch to epoch (centimetres over seconds). A
// value that jumps away from the satellite's recent history is damaged -
// a bad frame with a valid checksum, a fault of the service - and must not
// reach the position: every one of its errors goes into the range.
// CorrectionContinuity checks each new correction epoch against the history:
//   - a satellite whose radial, along-track, cross-track and clock
//     corrections each lie within TOLERANCE + RATE x age of the last accepted
//     values of the same IODE (age at most MAX_AGE s) is accepted and becomes
//     the history;
//   - otherwise, when two consecutive epochs agree with each other in that
//     way (a new IODE, a start, a step of the service), the newer is accepted;
//   - otherwise the epoch's values are refused: the last accepted ones take
//     their place when they are at most HOLD_AGE s old (corrections of a
//     second ago serve as well as the epoch's own), else the satellite's
//     orbit and clock corrections are set missing and it leaves the epoch.
// So the first correction epoch of a satellite (nothing to compare with) is
// held back until the next one agrees with it.
//
// A correction epoch used again (observation epochs between two correction
// epochs) gets the verdict it had the first time.
//
// Threads: runs on the solving thread inside the estimation epoch.
#pragma once

#include "gnssdef.h"
#include "solution_rev4/pnt.h"

#include <string>

namespace pnt {
namespace v2 {

class CorrectionContinuity {
public:
    static constexpr double TOLERANCE = 0.3; // m
    static constexpr double RATE = 0.003; // m/s
    static constexpr double MAX_AGE = 60.0; // s
    static constexpr double HOLD_AGE = 5.0; // s

    struct result_t {
        int held = 0; // satellites given their last accepted values
        int refused = 0; // satellites whose orbit and clock corrections were set missing
        std::string heldPrns, refusedPrns; // " 3 7" lists, for the console
        bool newEpoch = false; // first check of this correction epoch
    };

    // Checks and repairs cr (cr.epoch: the correction epoch, second of week).
    result_t process(_ssr_blob& cr);
    void reset();

private:
    struct Values {
        bool set = false;
        double t = 0; // correction epoch, s of week
        double iode = 0;
        double v[4] = {}; // radial, along, cross, clock, m
    };
    static bool agree(const Values& a, const Values& b);
    Values m_accepted[MAXGPS];
    Values m_candidate[MAXGPS];
    // The verdict of the last checked epoch, applied again to it.
    int m_lastEpoch = -1;
    Values m_out[MAXGPS];
    char m_action[MAXGPS] = {}; // 0 as received, 1 held, 2 refused
    result_t m_lastResult;
};

} // namespace v2
} // namespace pnt
