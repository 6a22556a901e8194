// Pacing helpers of the reader threads: pauses, the wall clock in seconds and
// the received-bytes rate that the application's event loop reads.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

namespace readerpace {

// Sleeps ms milliseconds; a sleep interrupted by a signal is resumed for the
// remaining time.
inline void sleepMs(long ms)
{
    timespec req { ms / 1000, (ms % 1000) * 1000000L };
    timespec rem {};
    while (nanosleep(&req, &rem) == -1 && errno == EINTR)
        req = rem;
}

// Seconds since 1970.
inline long nowSeconds()
{
    return static_cast<long>(std::time(nullptr));
}

// Bytes per second counted in bytes since start (seconds since 1970), 0 when
// no whole second has passed; with reset, the count restarts now. Safe from
// any thread (a byte counted between the read and the reset is lost).
inline long byteRate(std::atomic<uint64_t>& bytes, std::atomic<int>& start, bool reset)
{
    const long now = nowSeconds();
    const long elapsed = now - start.load();
    const long rate = elapsed > 0 ? static_cast<long>(bytes.load() / static_cast<uint64_t>(elapsed)) : 0;
    if (reset) {
        bytes = 0;
        start = static_cast<int>(now);
    }
    return rate;
}

} // namespace readerpace
