// Waiting in tests for what another thread or process does. On a machine busy
// with other work a thread may wait its turn for a long time, so the limits are
// generous: a wait ends as soon as its condition holds, and only a condition
// that never comes makes it take that long.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kerlon::test {

// The limit of a wait for something that is bound to happen soon, s.
constexpr double kPatienceS = 30.0;

// How long a wait may go on after its stop or run flag was cleared, ms: the
// waits look at their flag every 50 ms; this is far above that and what a busy
// machine adds, and far below the bounds of 5 to 7 s that a wait deaf to its
// flag runs to.
constexpr double kFlagEndsWaitMs = 1500;

// How long a call that must not wait for a peer (one that begins a connect or
// a look-up and looks at it later) may take, ms: far above what it takes on a
// busy machine, far below the 5 to 7 s of the wait it must not make.
constexpr double kNoWaitMs = 500;

// Polls cond every 20 ms until it holds or `seconds` passed; whether it held.
inline bool waitFor(const std::function<bool()>& cond, double seconds = kPatienceS)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

} // namespace kerlon::test
