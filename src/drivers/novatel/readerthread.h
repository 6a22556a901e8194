// Start and stop of a driver's reader thread: the thread runs the driver's
// reader loop while a running flag stays set; stopping clears the flag and
// waits for the loop to see it (within one read time-out of the loop's step).
//
// Threads: start and stop are called by the thread that owns the driver, never
// by the reader thread itself.
#pragma once

#include "io/threadstart.h"

#include <atomic>
#include <functional>
#include <thread>

namespace readerthread {

// Starts loop on thread, detached when asked, and returns true. While a reader
// runs, prints "<name>::start: reader thread already running" on standard error
// and returns false; a reader that ended by itself (at the end of its stream)
// is joined first. prepare (may be empty) runs after that join, on the calling
// thread; running is set before the thread exists, so that a stop right after
// the start holds. The thread's connects wait only while running stays set
// (TcpStream::connectWhile). A thread the system does not make (a process
// limit) is false, with starts' line, and running cleared; the start is owed
// (starts.owed()) until one succeeds or a stop.
bool start(std::thread& thread, std::atomic<bool>& running, ThreadStart& starts, const char* name, bool detach,
    std::function<void()> loop, const std::function<void()>& prepare);

// Clears running and joins the thread. A reader that cannot be joined (detached,
// or never started) is given pauseMs milliseconds to see the flag (0: no pause).
// No start is owed any more.
void stop(std::thread& thread, std::atomic<bool>& running, ThreadStart& starts, long pauseMs);

} // namespace readerthread
