// A simulation scenario: where the receiver is, when and how long it
// observes, and the size of every modelled error. Read from a small text file
// of "key value..." lines ('#' starts a comment), reproducible from its seed.
//
//   mode physics | conventions      how the truth is modelled (see below)
//   start 2021-04-28 19:00:00       GPS time of the first epoch (or: start_tow 327600)
//   duration 3600                   s
//   interval 1                      s between observation epochs
//   seed 7
//   site 36.0 127.5 80              static site: latitude, longitude (deg), height (m)
//   track 36.0 127.5 80 1500 12     vehicle on a circle: centre, radius (m), speed (m/s)
//   tide on|off                     solid Earth tide on the receiver position
//   antenna TRM29659.00     NONE    receiver antenna (and radome) of the ANTEX file below
//   antex igs05.atx                 ANTEX file (relative to the scenario file)
//   mask 10                         receiver elevation mask, deg
//   clock steered | drifting        receiver clock: steered near 0, or drifting with 1 ms resets
//   clock_drift 1.5e-7              rate of the drifting clock, s/s (it starts at 0.2 ms)
//   clock_reset_phase jumps | continuous
//                                   at a reset the carrier phase jumps with the code (the
//                                   receiver keeps phase and code on one clock), or runs on
//                                   (the phase keeps the oscillator's unbroken time)
//   rcv_dcb 1.2                     receiver code bias on P2, m
//   rcv_phase_bias 0.031 -0.047     receiver phase biases L1 L2, m
//   noise on|off                    observation noise
//   code_sigma 0.3                  code noise at zenith, m (grows as 1/sin(elevation))
//   phase_sigma 0.003               phase noise at zenith, m
//   orbit_error 0.5                 size of the orbit corrections, m
//   clock_error 0.5                 size of the clock corrections c0, m
//   phase_bias 0.8                  size of the satellite phase biases, m
//   vtec 15                         vertical TEC scale, TECU
//   zwd 0.15                        zenith wet delay at the area centre, m
//   slip 12 600 L1|L2|both          cycle slip of PRN 12 at 600 s after the start (PRN 0:
//                                   every satellite; -12: every satellite but PRN 12)
//   gap 12 900 960                  PRN 12 not observed from 900 s to 960 s (PRN 0: receiver outage)
//   corrections 1                   correction cadence, s
//   first_position 10000 0          the receiver's first reported position off
//                                   by this much north and east, m (a cold start)
//   correction_noise 0              white noise on the sent corrections, m (0 = exact)
//   quantise on|off                 correction records rounded to the message resolutions
//                                   (the RTCM 3 stream is always quantised)
//   tarvo_message 4060 | 4055       RTCM 3 message number of the correction stream
//   nav brdc1180.21n                broadcast navigation file (relative to the scenario file)
//
// "physics" maps the troposphere with the Niell functions at the geodetic
// elevation and takes the hydrostatic delay from a pressure field over the
// area; "conventions" follows the engine's own conventions: the Global Mapping
// Function at the geocentric elevation, the standard-atmosphere hydrostatic
// delay (the engine's troposphere model 0), the receiver antenna's variation
// as its ionosphere-free combination on every signal, the broadcast orbit and
// clock as the engine's broadcast state function evaluates them (five
// fixed-point Kepler steps, relativistic clock term -2 r.v / c^2, on which
// the clock corrections are then based), the range and the satellite's
// direction as the engine forms them (the transmission-time position in the
// Earth-fixed frame of its own time, the first-order Earth-rotation term),
// the engine's solid Earth tide (the complete IERS model with its Sun and
// Moon series), exact corrections.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kerlon::test::sim {

enum class Mode { Physics, Conventions };

struct Slip {
    int prn; // 0 every satellite, -p every satellite but p
    double t; // s after the start
    int freq; // bit 0 L1, bit 1 L2
};

struct Gap {
    int prn; // 0 = every satellite (the receiver records nothing)
    double t0, t1; // s after the start, inclusive
};

struct Scenario {
    Mode mode = Mode::Physics;
    int week = 2155; // GPS week of the broadcast file
    double start = 327600.0; // GPS second of week (2021-04-28 19:00:00)
    double duration = 600.0; // s
    double interval = 1.0; // s
    uint64_t seed = 1;

    bool kinematic = false;
    double lat = 36.0, lon = 127.5, height = 80.0; // site or track centre: deg, deg, m
    double trackRadius = 1500.0; // m
    double trackSpeed = 12.0; // m/s
    bool tide = true;
    std::string antenna; // receiver antenna and radome; empty = none
    std::string antexPath;

    double mask = 10.0; // deg
    bool driftingClock = false;
    double clockDrift = 1.5e-7; // s/s
    bool phaseContinuousAtReset = false;
    double rcvDcb = 1.2; // m
    double rcvPhaseBias[2] = { 0.031, -0.047 }; // m

    bool noise = true;
    double codeSigma = 0.3, phaseSigma = 0.003; // m at zenith
    double orbitError = 0.5, clockError = 0.5, phaseBias = 0.8; // m
    double vtec = 15.0; // TECU
    double zwd = 0.15; // m
    std::vector<Slip> slips;
    std::vector<Gap> gaps;

    double correctionInterval = 1.0; // s
    double firstPositionOffset[2] = { 0, 0 }; // north, east of the first reported position, m
    double correctionNoise = 0.0; // m
    bool quantise = false;
    int tarvoMessage = 4060;

    std::string navPath; // broadcast file; empty = the caller supplies it

    double end() const { return start + duration; }
    // Conventions mode always delivers exact corrections.
    bool exactCorrections() const
    {
        return mode == Mode::Conventions || (correctionNoise == 0.0 && !quantise);
    }

    // Reads scenario text; relative file names are taken from baseDir.
    // Throws std::runtime_error naming the line of a bad or unknown entry.
    static Scenario parse(const std::string& text, const std::string& baseDir = "");
    static Scenario load(const std::string& path);
};

} // namespace kerlon::test::sim
