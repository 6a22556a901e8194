// Scenario simulator: truth, physically modelled observations, the
// correction service's state-space corrections and the engine's inputs.
//
// Truth. The receiver is a static site or a vehicle on a circle (1 Hz or the
// scenario's interval), displaced by the solid Earth tide. A satellite's truth
// phase centre is its broadcast orbit minus dX = radial e_r + along e_a +
// cross e_c (e_a = v/|v|, e_c = r x v/|r x v|, e_r = e_a x e_c; smooth, up to
// the scenario's orbit_error); its truth clock (m) is the broadcast clock
// c dts with its relativistic term (the engine's form in conventions mode)
// and without group delay, plus c0. When a satellite changes ephemeris (IODE)
// the truth blends smoothly from one broadcast orbit to the next over 20
// minutes, so the truth stays smooth while the corrections always refer
// exactly to the IODE they carry.
//
// Observations (RINEX sign: phase grows with range):
//   C1 = rho + A1 + S + c dtr - clk + T + I + e
//   P2 = rho + A2 + S + c dtr - clk + T + gamma I + dcb + e
//   Li = (rho + Ai + S + c dtr - clk + T - gamma_i I + br_i - b_i) / lambda_i + N_i + w + e
// rho: geometric range with light time and Earth rotation to the antenna
// reference point (conventions mode: the engine's form, the transmission-time
// position in its own frame plus the first-order rotation term), Ai:
// receiver antenna term of frequency i (-los . offset +
// variation at the zenith angle and azimuth), S: Shapiro delay,
// T: hydrostatic + wet delay (Niell mapping), I: slant ionosphere of a thin
// shell in L1 metres, br: receiver phase biases, b: satellite phase biases
// (sent as corrections; the phase holds -b), N: integer ambiguities (new at
// each rise and slip), w: nominal-attitude wind-up (starting within +-0.5
// cycle at a satellite's first epoch), e: noise growing as 1/sin(elevation).
//
// Corrections: per epoch the true dX (radial, along, cross), c0, the phase
// biases (signal id 0 for L1, 11 for L2) in metres, every satellite's STEC
// seen from each of the 32 grid nodes, each node's ZHD and ZWD and an
// integrity block, as an exact _tarvo_data record; support/simulator/export.h
// turns them into a quantised RTCM 3 stream.
//
// Usage:
//   sim::Scenario sc = sim::Scenario::load("static.scn");    // or Scenario::parse(text)
//   sc.navPath = ".../brdc1180.21n";                          // when the file names none
//   sim::Simulator s(sc);
//   for (size_t k = 0; k < s.epochs().size(); ++k) {
//       auto obs = s.gpsData(k);                               // what a receiver driver delivers
//       for (const auto& e : s.newEphemerides(k)) engine.addEphemeris(&e);
//   }
//   auto corr = s.corrections(327600);                         // exact correction epoch
#pragma once

#include "gnssdef.h"
#include "support/simulator/antenna.h"
#include "support/simulator/physics.h"
#include "support/simulator/scenario.h"

#include <memory>
#include <optional>
#include <vector>

namespace kerlon::test::sim {

// One satellite of one observation epoch: what the receiver measured and the
// truth behind it.
struct SatEpoch {
    int prn;
    double C1, P2; // m
    double L1, L2; // cycles, RINEX sign (grows with range)
    bool slip1, slip2; // loss of lock since the previous epoch (a simulated slip)
    // Truth.
    int iode; // ephemeris whose corrections describe this truth
    Vec3 satPos; // truth phase centre at transmission, ECEF of the reception time, m
    double satClock; // truth satellite clock, m (with relativistic term; in conventions mode as the engine forms it)
    double range; // geometric range, m
    double shapiro; // m
    double el, az; // geodetic elevation and azimuth, deg
    double mapElevation; // elevation used by the troposphere mapping, deg
    double tropo; // slant troposphere, m
    double wetMapping; // wet mapping value
    double stec; // slant ionosphere, L1 metres
    double antenna[2]; // receiver antenna term of L1 and L2 (-los.offset + variation), m
    double windup; // cycles
    long long N1, N2; // integer ambiguities, cycles
    // The satellite position the model terms (elevation and azimuth of the
    // mapping and antenna, wind-up) see: satPos in physics mode; in
    // conventions mode, as the engine, the transmission-time position left in
    // the Earth-fixed frame of the transmission time.
    Vec3 modelPos;
};

struct Epoch {
    double tow; // receiver time tag, GPS second of week
    double time; // true GPS time of reception
    Vec3 position; // nominal receiver position (marker, no tide), ECEF m
    Vec3 tide; // solid Earth tide displacement, ECEF m
    Vec3 velocity; // m/s
    double clock; // receiver clock, m
    double zhd, zwd; // zenith delays at the receiver, m
    std::vector<SatEpoch> sats;
};

// Truth state of one satellite at one instant.
struct SatTruth {
    bool valid = false;
    int iode = -1; // IODE in force (the corrections refer to it)
    const _gnss_ephemeris* eph = nullptr; // that ephemeris
    Vec3 pos {}, vel {}; // truth phase centre, ECEF of the same instant
    double clock = 0; // truth clock, m, with relativistic term
    double relativity = 0; // relativistic term of the truth orbit, -2 r.v / c, m
    Vec3 broadcast {}; // the broadcast position of the IODE in force
    double broadcastClock = 0; // its c dts with relativistic term, m
    double radial = 0, along = 0, cross = 0; // dX = broadcast - truth in its axes, m
    double c0 = 0; // truth clock - broadcast clock, m
};

class Simulator {
public:
    // Loads the broadcast file and runs the whole scenario (std::runtime_error
    // when the file cannot be read).
    explicit Simulator(const Scenario& scenario);

    const Scenario& scenario() const { return m_sc; }
    // The receiver antenna calibration, when the scenario names an antenna.
    const std::optional<Antenna>& antenna() const { return m_antenna; }
    const std::vector<Epoch>& epochs() const { return m_epochs; }
    // Every healthy broadcast ephemeris of the file, by PRN and toe.
    const std::vector<_gnss_ephemeris>& ephemerides() const { return m_all; }

    // Truth of satellite prn at GPS second of week t.
    SatTruth satellite(int prn, double t) const;
    // Nominal receiver position and velocity at t.
    void receiver(double t, Vec3& pos, Vec3& vel) const;
    // Fields over the service area: ZWD (m) and hydrostatic pressure (hPa)
    // at sea level, vertical TEC (TECU) at a pierce point; lat, lon in deg.
    double zwdAt(double lat, double lon, double t) const;
    double pressureAt(double lat, double lon, double h, double t) const;
    double vtecAt(double lat, double lon, double t) const;
    // Slant ionosphere (L1 m) seen from r of a satellite at sat at time t.
    double stecAt(const Vec3& r, const Vec3& sat, double t) const;
    // Zenith hydrostatic delay at r, m.
    double zhdAt(const Vec3& r, double t) const;

    // Correction epochs (GPS seconds of week) of the span, at the cadence.
    std::vector<int> correctionEpochs() const;
    // The correction epoch at second of week t: exact values (plus the
    // scenario's correction noise), epoch = t, interval 1, received bits 0..6.
    std::unique_ptr<_tarvo_data> corrections(int t) const;

    // Observation epoch k as a receiver driver delivers it: phases in cycles
    // with the accumulated-Doppler sign, the receiver's satellite list from
    // the broadcast orbits, the latest ephemeris per satellite, the header's
    // ionosphere and UTC values.
    std::unique_ptr<_gps_data> gpsData(size_t k) const;
    // Ephemerides transmitted by epoch k and not by the epoch before (all
    // earlier ones at k = 0), as the receiver hands them on.
    std::vector<_gnss_ephemeris> newEphemerides(size_t k) const;
    // The ephemerides transmitted by GPS second t, in an engine store.
    _gnss_ephemeris_db ephemerisStore(double t) const;

    // Latitude and longitude (deg) of grid node id 1..32.
    static void gridNode(int id, double& lat, double& lon);

private:
    struct SatModel {
        std::vector<const _gnss_ephemeris*> ephs; // by toe
        std::vector<double> switchAt; // switchAt[i]: time ephs[i + 1] takes over
        double amp[3], period[3], phase[3]; // dX model per axis
        double c0, bias[2]; // m
    };
    void run();
    // Receiver clock (m) at GPS time t after that many 1 ms resets of a
    // drifting clock (0: the oscillator's own unbroken time).
    double receiverClock(double t, int resets) const;
    // Resets of a drifting clock before the epoch tagged tag: those that keep
    // it within +-0.5 ms.
    int clockResets(double tag) const;
    void dX(const SatModel& m, double t, double out[3]) const;

    Scenario m_sc;
    std::optional<Antenna> m_antenna;
    std::vector<_gnss_ephemeris> m_all;
    SatModel m_sat[32];
    double m_ion[8] = {};
    double m_utc[4] = {};
    int m_leap = 18;
    std::vector<Epoch> m_epochs;
};

} // namespace kerlon::test::sim
