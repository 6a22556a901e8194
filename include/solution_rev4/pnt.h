// Shared records of the positioning engine.
//
// The solver-form records of one observation epoch (_gps_blob) and of one
// correction epoch at the user's location (_ssr_blob), which every estimation
// stage, the recorder and the older engine read; the kinds of the states of
// the estimation (column 1 of a state-vector description); the 32 grid nodes
// of the correction service area.
//
// Per-satellite arrays have 32 slots, slot PRN - 1. A missing value is the
// signalling-NaN bit pattern GNSS_NAN (gnssdef.h).
#pragma once

#include "gnss/gridinterp.h"
#include "gnssdef.h"

namespace pnt {

// One observation epoch in solver form. A plain record without constructor:
// create it with makeGpsBlob() (or clear an existing one with clearBlob) so
// that no array, P1 included, holds uninitialised memory.
struct _gps_blob {
    double week; // GPS week of the epoch
    double tow; // GPS second of week of the epoch
    int nsv; // usable satellites: the first nsv entries of prn
    int prn[MAXSAT]; // the usable PRNs
    double C1[MAXSAT]; // L1 C/A pseudorange, m
    double P2[MAXSAT]; // L2 pseudorange, m
    double P1[MAXSAT]; // L1 P pseudorange, m; reserved: no conversion writes it
    double L1[MAXSAT]; // L1 carrier phase, carrier-phase sign, m (or cycles)
    double L2[MAXSAT]; // L2 carrier phase, same convention
};

// One correction epoch in solver form at one user location. A plain record
// without constructor: create it with makeSsrBlob() or clear it with clearBlob.
struct _ssr_blob {
    int epoch; // correction epoch, GPS second of week; -1 = none
    double radial[MAXSAT]; // radial orbit correction, m
    double along[MAXSAT]; // along-track orbit correction, m
    double cross[MAXSAT]; // cross-track orbit correction, m
    double clock[MAXSAT]; // clock correction (constant term), m
    double phaseBiasL1[MAXSAT]; // L1 phase bias (signal id 0), cycles
    double phaseBiasL2[MAXSAT]; // L2 phase bias (signal id 11), cycles
    double zwd; // zenith wet delay at the user location, m
    double stec[MAXSAT]; // slant ionosphere delay at the user location, L1 m
    double iode[MAXSAT]; // IODE of the orbit correction
};

// Empties a record: no satellites (nsv 0, prn 0), week, tow and every array
// missing.
inline void clearBlob(_gps_blob& b)
{
    b.week = b.tow = GNSS_NAN;
    b.nsv = 0;
    for (int i = 0; i < MAXSAT; ++i)
        b.prn[i] = 0;
    nanfill(b.C1, MAXSAT);
    nanfill(b.P2, MAXSAT);
    nanfill(b.P1, MAXSAT);
    nanfill(b.L1, MAXSAT);
    nanfill(b.L2, MAXSAT);
}

// Empties a record: epoch -1, zwd and every array missing.
inline void clearBlob(_ssr_blob& b)
{
    b.epoch = -1;
    b.zwd = GNSS_NAN;
    nanfill(b.radial, MAXSAT);
    nanfill(b.along, MAXSAT);
    nanfill(b.cross, MAXSAT);
    nanfill(b.clock, MAXSAT);
    nanfill(b.phaseBiasL1, MAXSAT);
    nanfill(b.phaseBiasL2, MAXSAT);
    nanfill(b.stec, MAXSAT);
    nanfill(b.iode, MAXSAT);
}

inline _gps_blob makeGpsBlob()
{
    _gps_blob b;
    clearBlob(b);
    return b;
}

inline _ssr_blob makeSsrBlob()
{
    _ssr_blob b;
    clearBlob(b);
    return b;
}

namespace v2 {

// Kinds of estimated states (column 1 of a state-vector description, an
// N x 6 int array with rows {state index, kind, 0, PRN, position in the PRN
// list, 0}). Receiver states carry PRN 0, satellite states their PRN.
constexpr int STATE_RCVCLK = 10; // receiver clock, m
constexpr int STATE_RCVDCB = 11; // receiver code bias of P2, m
constexpr int STATE_RCVPHASEBIAS_L1 = 13; // receiver L1 phase bias
constexpr int STATE_RCVPHASEBIAS_L2 = 14; // receiver L2 phase bias
constexpr int STATE_IONO = 16; // slant ionosphere delay of a satellite
constexpr int STATE_AMBIGUITY_L1 = 17; // L1 ambiguity of a non-pivot satellite
constexpr int STATE_AMBIGUITY_L2 = 18; // L2 ambiguity of a non-pivot satellite
constexpr int STATE_RCVPOSX = 30; // receiver position x, ECEF m
constexpr int STATE_RCVPOSY = 31; // receiver position y, ECEF m
constexpr int STATE_RCVPOSZ = 32; // receiver position z, ECEF m
constexpr int STATE_KINDS = 40; // state kinds are 0..39 (tables indexed by kind)

// The 32 grid nodes of the correction service area (latitudes 33.1 to 38.5
// degrees north, longitudes 124.7 to 131.9 east): tarvo_grids[id - 1] is grid
// id {id, latitude, longitude}, degrees. gridmap[i + 6 * j] is the zero-based
// slot of the lattice position latitude 34 + j, longitude 125 + i (j 0..4,
// i 0..5), -1 where the lattice has no node; the position (38, 125) is
// served by grid 29 at (38.0, 124.7).
using tarvo::gridmap;
using tarvo::GridNode;
using tarvo::tarvo_grids;
constexpr int TARVO_GRID_ROWS = 5; // lattice latitudes 34..38
constexpr int TARVO_GRID_COLS = 6; // lattice longitudes 125..130

} // namespace v2
} // namespace pnt
