// Kinds of the legacy engine's estimated states: column 1 of a state-vector
// description, an N x 6 int array with rows {state index, kind, 0, PRN (0 for
// receiver states), position of the satellite in the epoch's PRN list (0 for
// receiver states), 0}. The filter's noise tables are indexed by kind.
//
// The state vector is ordered position x, y, z, receiver clock, receiver code
// bias of P2, L1 and L2 receiver phase bias, then one L1 and one L2
// single-difference ambiguity per non-pivot satellite in ascending PRN order.
#pragma once

namespace pnt {
namespace v1 {

constexpr int STATE_RCVCLK = 10; // receiver clock, m
constexpr int STATE_RCVDCB = 11; // receiver code bias of P2, m
constexpr int STATE_RCVPHASEBIAS_L1 = 13; // receiver L1 phase bias, cycles
constexpr int STATE_RCVPHASEBIAS_L2 = 14; // receiver L2 phase bias, cycles
constexpr int STATE_IONO = 16; // slant ionosphere (not part of the zero-difference model)
constexpr int STATE_AMBIGUITY_L1 = 17; // L1 ambiguity of a non-pivot satellite, cycles
constexpr int STATE_AMBIGUITY_L2 = 18; // L2 ambiguity of a non-pivot satellite, cycles
constexpr int STATE_RCVPOSX = 30; // receiver position x, ECEF m
constexpr int STATE_RCVPOSY = 31; // receiver position y, ECEF m
constexpr int STATE_RCVPOSZ = 32; // receiver position z, ECEF m
constexpr int STATE_KINDS = 40; // kinds are 0..39

// Columns of a state-vector description.
constexpr int STATE_DESC_COLS = 6;

} // namespace v1
} // namespace pnt
