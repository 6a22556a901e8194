// LNAV subframe decoding on arbitrary bytes: the input is cut into 30-byte
// subframes, decoded in turn into one ephemeris record, the almanac and the
// ionosphere, UTC and leap-second outputs (every other call with null outputs).
#include "gnss/lnav.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    _gnss_ephemeris eph {};
    gnss_almanac_t alm[32] {};
    double ion[8] = {}, utc[4] = {};
    int leap = 0;
    int n = 0;
    for (size_t at = 0; at + 30 <= size; at += 30, ++n) {
        // An exact-size copy, so that AddressSanitizer sees any read past the subframe.
        std::unique_ptr<unsigned char[]> sf(new unsigned char[30]);
        std::memcpy(sf.get(), data + at, 30);
        const bool all = n % 2 == 0;
        const int id = decodeSubframe(sf.get(), all ? &eph : nullptr, all ? alm : nullptr,
            all ? ion : nullptr, all ? utc : nullptr, all ? &leap : nullptr);
        if (id < 0 || id > 5) __builtin_trap();
    }
    return 0;
}
