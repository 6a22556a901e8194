// System clock of the host.
#pragma once

#include <cstdint>

namespace platform {

// Current UTC calendar time with millisecond resolution: year, month (1..12),
// day (1..31), hour, minute, second (0..60) and milliseconds (0..999).
struct UtcTime {
    int year, month, day, hour, minute, second, millisecond;
};
UtcTime systemTimeUtc();

// Millisecond tick of a monotonic clock, wrapping after 2^32 ms (about 49.7 days).
uint32_t tickMilliseconds();

// The 32-bit tick of a 64-bit millisecond count (its low 32 bits).
inline uint32_t tick32(uint64_t milliseconds)
{
    return static_cast<uint32_t>(milliseconds & 0xFFFFFFFFu);
}

} // namespace platform
