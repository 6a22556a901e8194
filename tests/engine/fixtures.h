// Records shared by the engine tests.
#pragma once

#include <cstring>
#include <memory>

#include "gnssdef.h"

namespace kerlon::test {

// An empty correction epoch (reset record) carrying the given epoch.
inline std::unique_ptr<_tarvo_data> correctionEpoch(uint32_t epoch)
{
    auto d = std::make_unique<_tarvo_data>();
    std::memset(d.get(), 0, sizeof(_tarvo_data));
    d->reset();
    d->epoch = epoch;
    return d;
}

// A zeroed ephemeris with PRN, IODE and toe set.
inline _gnss_ephemeris ephemerisOf(int prn, int iode, double toe)
{
    _gnss_ephemeris e;
    std::memset(&e, 0, sizeof e);
    e.PRN = prn;
    e.sat = prn - 1;
    e.IODE = iode;
    e.toe = toe;
    return e;
}

} // namespace kerlon::test
