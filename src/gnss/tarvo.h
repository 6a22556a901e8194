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

// How far apart, in seconds, two correction epochs of one stream, or a
// correction epoch and the receiver's newest epoch, may lie and still agree
// (compared as seconds of week, across the week end by the difference folded
// into half a week). The decoder's epoch assembly and the engine's correction
// queue judge an epoch's time by it; the queue keeps this much of the stream
// ahead of the receiver.
constexpr int TARVO_EPOCH_LEAD_S = 120;
// Whether two such times (seconds of week) agree: at most TARVO_EPOCH_LEAD_S
// apart, in either order. False when either is NaN.
bool withinTarvoLead(double a, double b);

// Whether the console line of one more refused record (a correction epoch or
// message refused for the same reason) is due: the first of a spell - none of
// this kind among the REFUSAL_QUIET records offered before it - and then every
// REFUSAL_LINE_EVERY-th refused, so that a source that keeps sending what is
// refused costs one line in 60 and a spell that begins after a quiet stretch
// is said at once.
class RefusalLine {
public:
    static constexpr long REFUSAL_LINE_EVERY = 60;
    static constexpr long REFUSAL_QUIET = 60;
    // Counts a refusal; offered is the number of records the refusing side has
    // been offered so far (it grows by one with each). True when its line is due.
    bool count(long offered);
    long total() const { return m_total; }

private:
    long m_total = 0; // refused so far
    long m_sinceLine = 0; // refused since the last line
    long m_lastOffered = 0; // offered count at the last refusal
};
