// Files and streams written from a simulated scenario:
//   - RINEX 2.11 observations (C1, P2, L1, L2; RINEX phase sign; LLI at slips),
//   - SP3-c orbits of the truth phase centres (with their truth clocks),
//   - a RINEX clock file of the truth clocks without the periodic relativistic
//     term (-2 r.v / c^2 taken off, as precise clock products are),
//   - a text truth file per epoch,
//   - the TARVO correction stream: RTCM 3 frames of messages 4055/4060,
//     quantised to the message resolutions.
#pragma once

#include "support/simulator/simulator.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kerlon::test::sim {

// Each writer throws std::runtime_error when the file cannot be written.
void writeRinexObs(const Simulator& s, const std::string& path);
// Truth orbits and clocks from margin seconds before the first epoch to margin
// after the last, every interval seconds.
void writeSp3(const Simulator& s, const std::string& path, double interval = 30.0, double margin = 900.0);
void writeClock(const Simulator& s, const std::string& path, double interval = 30.0, double margin = 900.0);
// Lines "E tow time x y z tide_x tide_y tide_z clock_m zhd zwd nsat" (receiver
// nominal position and tide in ECEF m) followed by one line per satellite
// "S prn iode N1 N2 stec_m windup_cycles el_deg az_deg range_m satclock_m
// antenna1_m antenna2_m".
void writeTruth(const Simulator& s, const std::string& path);

// RTCM 3 message bodies of one correction epoch: sub-types 0 (orbit) and 1
// (clock), or 2 (both) when combined, then 3 (biases), 4 (STEC, split over as
// many messages as the 1023-byte frame limit needs), 5 (troposphere) and 6
// (integrity). messageNumber is 4055 or 4060.
std::vector<std::vector<uint8_t>> tarvoMessages(
    const _tarvo_data& d, int messageNumber, bool combined = false);
// Framed messages of every correction epoch of the scenario, in time order.
std::vector<uint8_t> tarvoStream(const Simulator& s, bool combined = false);

} // namespace kerlon::test::sim
