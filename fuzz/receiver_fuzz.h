// What the receiver drivers' fuzz targets share: the checks of the records a
// driver hands to its handler, and the two ways of feeding a driver, picked by
// the first byte of an input.
#pragma once

#include "drivers/novatel/gnssreceiver.h"
#include "gnssdef.h"
#include "support/memorystream.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// A driver's handler that traps unless the record of the call is sound: counts
// within their arrays, GPS PRNs 1..32 with the satellite index PRN - 1.
inline void checkReceiverCall(gnss_msg_t kind, void* data, void*)
{
    if (kind == GNSS_MSG_OBS || kind == GNSS_MSG_SVPOS || kind == GNSS_MSG_EPOCH || kind == GNSS_MSG_POS
        || kind == GNSS_MSG_HPPOS) {
        const auto* g = static_cast<const _gps_data*>(data);
        if (g->obs.count < 0 || g->obs.count > MAXOBS) __builtin_trap();
        if (g->svnav.count < 0 || g->svnav.count > MAXSVNAV) __builtin_trap();
        if (g->neph < 0 || g->neph > MAXEPH) __builtin_trap();
        for (int i = 0; i < g->obs.count; ++i)
            if (g->obs.data[i].prn < 1 || g->obs.data[i].prn > 32
                || g->obs.data[i].sat != g->obs.data[i].prn - 1)
                __builtin_trap();
        for (int i = 0; i < g->svnav.count; ++i)
            if (g->svnav.data[i].sat != g->svnav.data[i].prn - 1) __builtin_trap();
    }
    if (kind == GNSS_MSG_EPH) {
        const auto* e = static_cast<const _gnss_ephemeris*>(data);
        if (e->PRN < 1 || e->PRN > 32 || e->sat != e->PRN - 1) __builtin_trap();
    }
}

// The bytes as a raw receiver stream, one byte step at a time until its end;
// the driver is then bound to idle again.
template <class Driver> void feedStream(Driver& drv, Stream& idle, const uint8_t* data, size_t size)
{
    kerlon::test::MemoryStream stream(std::vector<uint8_t>(data, data + size));
    drv.m_device = &stream;
    while (drv.process() != GNSS_MSG_EOS) { }
    drv.m_device = &idle;
}

// The bytes cut into pieces: a selector byte, a 16-bit little-endian length and
// that many bytes (fewer at the end); each(selector, bytes, n) for each piece.
template <class Each> void forEachPiece(const uint8_t* data, size_t size, Each each)
{
    size_t i = 0;
    while (i + 3 <= size) {
        const uint8_t sel = data[i];
        size_t n = static_cast<size_t>(data[i + 1] | data[i + 2] << 8);
        i += 3;
        if (n > size - i) n = size - i;
        each(sel, data + i, n);
        i += n;
    }
}

// The first byte picks the way: even, the rest as a raw receiver stream
// (feedStream); odd, the rest cut into pieces (forEachPiece), each handed to
// eachPiece(selector, bytes, n).
template <class Driver, class Each>
void feedEitherWay(Driver& drv, Stream& idle, const uint8_t* data, size_t size, Each eachPiece)
{
    if (size == 0) return;
    if ((data[0] & 1) == 0)
        feedStream(drv, idle, data + 1, size - 1);
    else
        forEachPiece(data + 1, size - 1, eachPiece);
}
