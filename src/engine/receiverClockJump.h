// Receiver clock jumps.
//
// A receiver that does not steer its clock keeps it within half a
// millisecond of GPS time by resetting it a whole millisecond at a time. At a
// reset every pseudorange jumps by c x 1 ms (299792.458 m) at once; the
// carrier phase jumps with it on some receivers and runs on unbroken on
// others. ReceiverClockJump compares each epoch with the previous one:
//   - when the code moved against the phase by the same whole number of
//     milliseconds on every satellite, that many milliseconds (in metres) are
//     added to both phases from then on, so that code and phase follow one
//     clock again. c x 1 ms is 1575420 L1 and 1227600 L2 cycles, whole
//     cycles: the ambiguities stay integers and keep their values;
//   - the jump of the clock that code and (repaired) phase share, in whole
//     milliseconds on every satellite, is reported, so that the estimator
//     carries its clock state across it.
// A jump is only looked for between epochs at most m_maxGap apart, on the
// satellites observed in both with code and phase, and only when at least
// m_minSatellites of them show it and none disagrees: a millisecond error of
// one satellite's code is not the receiver's clock.
//
// Observations are those of the solver's observation record: per PRN - 1,
// metres, the phase with the sign of the code.
//
// Threads: runs on the solving thread inside the estimation epoch.
#pragma once

#include "gnssdef.h"

namespace pnt {
namespace v2 {

class ReceiverClockJump {
public:
    static constexpr double MILLISECOND = 299792.458; // c x 1 ms, m

    struct result_t {
        int clockMs = 0; // jump of the receiver clock common to code and phase, ms
        int phaseRepairMs = 0; // milliseconds added to the phase at this epoch
    };

    ReceiverClockJump();

    // One epoch: prn lists nsv PRNs; C1, L1, L2 per PRN - 1 (m, NaN missing).
    // L1 and L2 of the listed PRNs get the phase repair in place.
    result_t process(double tow, int nsv, const int* prn, const double* C1, double* L1, double* L2);
    // Forgets the previous epoch; the phase repair stays, since the phase of
    // the receiver goes on from where it was.
    void forget();
    // Metres added to every phase.
    double phaseRepair() const { return m_phaseRepair; }

    double m_maxGap = 10.0; // s between epochs compared
    int m_minSatellites = 2;

private:
    double m_prevTow;
    double m_prevC1[MAXGPS];
    double m_prevL1[MAXGPS];
    double m_phaseRepair = 0.0;
};

} // namespace v2
} // namespace pnt
