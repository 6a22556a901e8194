// TARVO state-space correction messages carried in RTCM 3 messages 4055 and
// 4060: header and body parsing into the correction epoch record _tarvo_data
// (include/gnssdef.h), the record printer and the TEC conversions.
//
// The message bytes come from a caster or a correction device: every read of
// parseTarvoSSR is bounded by the given length, and a message that does not
// fit its own counts is rejected without touching the record.
#pragma once

#include "gnssdef.h"

// Reads the header (message number, service id for 4055, sub-type, epoch time,
// update interval, IOD SSR) from the start of the message body: 0 when the
// sub-type is 0..8, -1 otherwise (sub-type 14 silently; unknown message numbers
// and sub-types with a line on the error stream). Reads 48 bits: the caller
// guarantees at least 6 bytes; use the form with the length otherwise.
int parseTarvoSSRHeader(tarvo_header_t* h, const unsigned char* msg);

// The same, bounded by the message length in bytes: -1 with
// "parseTarvoSSRHeader:: message too short : <length>" on the error stream when
// the header does not fit.
int parseTarvoSSRHeader(tarvo_header_t* h, const unsigned char* msg, long long length);

// Merges one message of length bytes into d. A message of a new epoch time
// first empties the 64 satellite slots and takes over epoch, interval and IOD.
// Returns sub-type + 1 (1..9), 0 for a sub-type above 8 (nothing decoded), or
// -1 with "parseTarvoSSR:: subtype = <n> parsing error" on the error stream
// when the message is truncated or inconsistent; then d is left unchanged.
// Decoded values outside their range are reported on the error stream and kept.
int parseTarvoSSR(_tarvo_data* d, const unsigned char* msg, long long length);

// Prints d on standard output.
void describeTarvoData(_tarvo_data* d);

// Slant ionosphere delay on L1: metres to TEC units and back
// (40.3e16 / f1^2 metres per TECU, f1 = 1.57542e9 Hz).
double meter2TECU(double m);
double TECU2Meter(double tecu);
