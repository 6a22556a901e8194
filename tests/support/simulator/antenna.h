// Receiver antenna calibration of the scenario simulator, read from an ANTEX
// file by the simulator itself: per GPS frequency the phase-centre offset
// (north, east, up) and the phase-centre variation over zenith angle and,
// when the file has them, azimuth.
#pragma once

#include "support/simulator/physics.h"

#include <string>
#include <vector>

namespace kerlon::test::sim {

struct Antenna {
    std::string name; // antenna and radome, as in the file
    Vec3 pco[2] {}; // L1, L2 offsets: north, east, up, m
    double dzen = 5, zen2 = 90; // zenith step and end, deg (from 0)
    double dazi = 0; // azimuth step, deg; 0 = no azimuth dependence
    // pcv[f][a]: zenith values (m) of azimuth row a (a = 0 is the only row
    // without azimuth dependence).
    std::vector<std::vector<double>> pcv[2];

    // Variation of frequency f (0 = L1, 1 = L2) at zenith angle and azimuth
    // (deg), m: bilinear in the table.
    double variation(int f, double zenith, double azimuth) const;
    // Offset of frequency f as an ECEF vector at the geodetic lat, lon (rad).
    Vec3 offsetEcef(int f, double lat, double lon) const;

    // The antenna named name (antenna and radome; runs of blanks count as one)
    // of an ANTEX file; std::runtime_error when the file cannot be read or
    // holds no GPS L1/L2 calibration of that name.
    static Antenna load(const std::string& antexPath, const std::string& name);
};

} // namespace kerlon::test::sim
