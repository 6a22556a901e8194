// Receiver and correction streams written from a simulated scenario, as the
// receivers and the correction service would send them:
//   - u-blox: RXM-SFRBX (subframe 4 page 18 at the start, then subframes 1-3
//     of every ephemeris as it is first transmitted), one RXM-RAWX per epoch
//     (GPS L1 C/A sigId 0 and L2 CL sigId 3, cpMes in the carrier-phase sign,
//     lock time restarted at a slip) followed by the receiver's NAV-POSECEF
//     of the epoch (the simulator's receiver-reported position, 1.5 m);
//   - NovAtel binary: IONUTCB at the start, GPSEPHEMB of every ephemeris as it
//     is first transmitted, then per epoch BESTPOSB, RANGEB, the GPGSV set and
//     SATXYZ2B of the epoch's time;
//   - the TARVO correction stream: RTCM 3 frames of messages 4055/4060, one
//     group per correction epoch, quantised to the message resolutions;
//   - a truth file: "tow x y z" per epoch (receiver marker, ECEF m).
// Every stream carries, next to its bytes, where each epoch's data end, so a
// replay can hand them on epoch by epoch.
//
// Scenario text may hold, besides the simulator's own keys,
//   correction_outage 300 330     no correction epochs from 300 s to 330 s
//                                 after the start (inclusive; repeatable)
//   correction_damage 300         the correction epoch 300 s after the start is
//                                 sent damaged (repeatable): half its
//                                 satellites, drawn by the seed, get orbit and
//                                 clock values replaced by others inside the
//                                 message's range (0.1 m to 200 m, log-uniform,
//                                 either sign), framed with a valid CRC
//   correction_damage_share 0.05  that share of the correction epochs, drawn by
//                                 the seed, is sent damaged so
// which splitStreamOptions takes out before the simulator reads the text.
#pragma once

#include "support/simulator/simulator.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kerlon::test::sim {

struct StreamOptions {
    std::vector<std::pair<double, double>> correctionOutages; // s after the start, inclusive
    std::vector<double> damagedCorrections; // s after the start: correction epochs sent damaged
    double damagedShare = 0; // share of the correction epochs sent damaged (chosen by the seed)
    bool combinedOrbitClock = false; // TARVO sub-type 2 instead of 0 and 1
};

// The scenario text without the stream writers' own lines, which go to opt.
// std::runtime_error naming the line of a malformed entry.
std::string splitStreamOptions(const std::string& text, StreamOptions& opt);
// Reads a scenario file with stream options (relative names from its folder).
Scenario loadScenario(const std::string& path, StreamOptions& opt);

struct StreamMark {
    double time; // GPS second of week of the epoch
    size_t begin, end; // byte offsets of the epoch's data in the stream
};

struct ByteStream {
    std::vector<uint8_t> bytes;
    std::vector<StreamMark> marks; // in stream order
};

ByteStream ubloxStream(const Simulator& s);
ByteStream novatelStream(const Simulator& s);
// Correction epochs of the scenario's cadence except those in an outage.
std::vector<int> streamCorrectionEpochs(const Simulator& s, const StreamOptions& opt);
ByteStream correctionStream(const Simulator& s, const StreamOptions& opt);

// Writes bytes to path (std::runtime_error when it cannot).
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// "# tow x y z" header, then one line per epoch: GPS second of week and the
// receiver marker position (without the solid Earth tide), ECEF m.
void writeTruthPositions(const Simulator& s, const std::string& path);

} // namespace kerlon::test::sim
