// GPS LNAV navigation subframe decoding (IS-GPS-200).
//
// A subframe is given as 30 bytes: its ten 30-bit words with the 6 parity bits
// removed, word n (1..10) in bits 24(n-1) .. 24n-1, most significant bit first.
#pragma once

#include "gnssdef.h"

// Decodes one subframe and returns its ID (1..5), or 0 when nothing was
// decoded (subframe ID 0, 6 or 7; a subframe 3 whose IODE does not match the
// IODE of subframe 2 or the low 8 bits of IODC; subframes 1..3 without eph).
//
// Subframes 1, 2 and 3 fill their parts of eph (PRN and sat are the caller's);
// decode them in this order into one record and keep it only when the calls
// return 1, 2 and 3. Subframes 4 and 5 fill the almanac array alm (32 records,
// indexed PRN - 1), the ionosphere parameters ion[8] (alpha0..3, beta0..3), the
// UTC parameters utc[4] (A0, A1, tot, WNt) and the leap seconds; each of these
// may be null, and the part of a page that fills a null output is skipped.
int decodeSubframe(
    const unsigned char* buf, _gnss_ephemeris* eph, gnss_almanac_t* alm, double* ion, double* utc, int* leap);

// The full GPS week congruent to week modulo 1024 nearest to reference, a full
// week (the receiver's or the stream's own): broadcast weeks of 10 bits carry
// no cycle of their own.
int resolveWeek(int week, int reference);

// Moves a decoded ephemeris (its week resolved against the clock) into the
// 1024-week cycle nearest to the reference week: week, gtoe, gtoc and gttr.
void resolveEphemerisWeek(_gnss_ephemeris& eph, int reference);
