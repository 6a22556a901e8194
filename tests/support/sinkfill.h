// Filling a device stream whose other side reads nothing, for the tests of
// writes that must not wait without end.
#pragma once

#include "io/stream.h"
#include "support/waitfor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace kerlon::test {

// The longest a write of a device stream may take against a device that
// takes nothing: 20 times the 100 ms bound of a device write
// (kDeviceWriteWaitMs), so that a machine under load never pushes a write
// that keeps its bound over it, while a wait of 50 times the bound (5 s) or
// one without end fails. A number of its own, not a multiple of the bound:
// the bound itself is what it checks.
constexpr double kBoundedWriteLimitMs = 2000;

struct SinkFill {
    bool returned = false; // every write returned by itself
    std::string taken; // what the writes reported as taken, in order
    int shortWrites = 0; // writes that took less than their block
    double longestMs = 0; // the longest write (one that came back short waited its whole bound)
};

// Writes blocks of blockSize bytes (block k all of letter k) through s.write on
// a thread of its own until three came back short, at most maxBlocks, then one
// more without any wait. When they have not all returned within the patience
// of waitFor, unblock runs (a hang-up or reset that ends a write waiting
// without end) and returned is false.
inline SinkFill fillUntilShort(Stream& s, size_t blockSize, int maxBlocks, const std::function<void()>& unblock)
{
    SinkFill fill;
    std::atomic<bool> done { false };
    std::thread writer([&] {
        for (int k = 0; k < maxBlocks && fill.shortWrites < 3; ++k) {
            const std::string block(blockSize, static_cast<char>('a' + k % 26));
            const auto t0 = std::chrono::steady_clock::now();
            const int64_t n = s.write(block.data(), block.size());
            fill.longestMs = std::max(fill.longestMs,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            if (n > 0) fill.taken.append(block, 0, static_cast<size_t>(n));
            if (n < static_cast<int64_t>(block.size())) ++fill.shortWrites;
        }
        const std::string last(blockSize, 'z');
        const int64_t n = s.write(last.data(), last.size(), 0);
        if (n > 0) fill.taken.append(last, 0, static_cast<size_t>(n));
        done = true;
    });
    fill.returned = waitFor([&] { return done.load(); });
    if (!fill.returned) unblock();
    writer.join();
    return fill;
}

} // namespace kerlon::test
