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
//   - a satellite whose corrections refer to a new IODE (an ephemeris change)
//     is checked across the change: the corrected orbit and clock of the new
//     IODE (its broadcast orbit and clock plus the new corrections) must lie
//     within the same tolerance of those of the last accepted IODE (its
//     broadcast orbit and clock at the same time plus the last accepted
//     corrections), in the new IODE's radial, along-track and cross-track
//     axes; agreeing values are accepted at once;
//   - otherwise, when two consecutive epochs agree with each other in the
//     first way (a start, a step of the service, a change that could not be
//     checked), the newer is accepted;
//   - otherwise the epoch's values are not used. Values that contradict a
//     history they can be compared with (same IODE, or across a change) are
//     damaged: the last accepted ones take their place when they are at most
//     HOLD_AGE s old (corrections of a second ago serve as well as the
//     epoch's own; across a change with their own IODE), else the
//     satellite's orbit and clock corrections are set missing and it leaves
//     the epoch. Values without such a history (the satellite's first
//     epoch, a history older than MAX_AGE s, a new IODE whose ephemerides
//     are not stored) are set missing until the next epoch confirms them;
//     values whose IODE is no number in the range the ephemeris match takes
//     (NaN, infinite, 1e9 or more) have no history and are always set missing.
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
        int held = 0; // inconsistent satellites given their last accepted values
        int refused = 0; // inconsistent satellites whose orbit and clock corrections were set missing
        int unconfirmed = 0; // satellites without a history to check against, set missing
        std::string heldPrns, refusedPrns, unconfirmedPrns; // " 3 7" lists, for the console
        bool newEpoch = false; // first check of this correction epoch
    };

    // Checks and repairs cr (cr.epoch: the correction epoch, second of week).
    // store: the broadcast ephemerides, for the check across an IODE change
    // (null: a new IODE waits for the next epoch's confirmation).
    result_t process(_ssr_blob& cr, const _gnss_ephemeris_db* store = nullptr);
    void reset();

private:
    struct Values {
        bool set = false;
        double t = 0; // correction epoch, s of week
        double iode = 0;
        double v[4] = {}; // radial, along, cross, clock, m
    };
    static bool agree(const Values& a, const Values& b);
    // Whether a and b (later) of different IODEs describe the same orbit and
    // clock: 1 they do, 0 they do not, -1 a's or b's ephemeris is not stored.
    static int agreeAcrossChange(const Values& a, const Values& b, int prn, const _gnss_ephemeris_db& store);
    Values m_accepted[MAXGPS];
    Values m_candidate[MAXGPS];
    // The verdict of the last checked epoch, applied again to it.
    int m_lastEpoch = -1;
    Values m_out[MAXGPS];
    char m_action[MAXGPS] = {}; // 0 as received, 1 held, 2 set missing
    result_t m_lastResult;
};

} // namespace v2
} // namespace pnt
