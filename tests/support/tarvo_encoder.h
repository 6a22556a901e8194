// Encoder of TARVO correction messages (bodies of RTCM 3 messages 4055 and
// 4060) for the tests: headers, every sub-type from a fixed set of known
// values, and orbit messages from any satellite list. Frame the result with
// rtcm3Frame (support/rtcm3_framer.h) to get an RTCM 3 frame.
#pragma once

#include "support/bitwriter.h"

#include <cstdint>
#include <vector>

namespace kerlon::test::tarvo {

// Header: message number (12), service id (4, 4055 only), sub-type (4),
// epoch time (20), update interval (4), IOD SSR (4).
BitWriter header(int type, int subtype, int epoch, int interval = 5, int iod = 3, int srv = 2);

// Known values of the sub-types.
struct OrbitIn {
    int prn, iode;
    double radial, along, cross; // m
};
struct ClockIn {
    int prn, iodc;
    double c0, c1, c2; // m, m/s, m/s^2
};
struct SigIn {
    int id;
    double code, phase; // m
};
struct BiasIn {
    int prn;
    std::vector<SigIn> sigs;
};
struct GridIn {
    int id;
    double tecu;
};
struct IonoIn {
    int prn;
    std::vector<GridIn> grids;
};

extern const OrbitIn kOrbits[3]; // sub-type 0; the first two also in sub-type 2
extern const ClockIn kClocks[2]; // sub-type 1; iodc and c0 also in sub-type 2
extern const BiasIn kBiases[3]; // sub-type 3
extern const IonoIn kIonos[2]; // sub-type 4
extern const uint64_t kSatMask; // sub-type 6: satellites 1, 5 and 64
extern const int kNetMask; // sub-type 6: networks 1 and 7
extern const double kParams7[7]; // sub-type 7
constexpr uint64_t kWord8 = 0xDEADBEEFCAFEF00DULL; // sub-type 8, first value
constexpr int kTail8 = 42; // sub-type 8, second value
double zhdOf(int k); // sub-type 5: ZHD of grid node k + 1, m
double zwdOf(int k); // sub-type 5: ZWD of grid node k + 1, m

// Record parts without the PRN.
void putOrbit(BitWriter& w, const OrbitIn& o);
void putBias(BitWriter& w, const BiasIn& b);
void putIono(BitWriter& w, const IonoIn& s);
// Integrity block of the known satellites with the given network mask.
void body6(BitWriter& w, int netMask = kNetMask);
// The body of sub-type 0..8 from the known values.
void body(BitWriter& w, int subtype);

// Header and known body of one sub-type, padded to whole bytes.
std::vector<uint8_t> message(int type, int subtype, int epoch, int interval = 5, int iod = 3);

// Sub-type 0 message of the given records, in order (repeats and PRNs above
// 32 are written as given).
std::vector<uint8_t> orbitMessage(int type, int epoch, const std::vector<OrbitIn>& orbits, int interval = 5);

} // namespace kerlon::test::tarvo
