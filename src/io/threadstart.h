// The starts of one thread of a device or a service (a driver's reader, a
// client's connection thread) that the system may refuse to make (a process
// limit): the refusal is a console line, never the end of the program, and
// the start stays owed until a later one succeeds, for the owner to make at
// its next attempt.
//
// The line, on standard error, for the first refused start of a spell and
// every 60th after it (RefusalLine: a spell begins when none of the 60 starts
// before it was refused):
//   "<who>: the <thread> cannot be started (<reason>): <consequence> until a
//    start succeeds"
// with ", <N> starts refused so far" once more than one was.
//
// Threads: not locked; called by the thread that owns the driver or client.
#pragma once

#include "gnss/tarvo.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

class ThreadStart {
public:
    // thread: what is started ("reader thread"); consequence: what goes
    // without it ("the receiver is not read").
    ThreadStart(std::string thread, std::string consequence);

    // Runs body on thread (not joinable): true once it runs. False when the
    // system made no thread, with the line when due (who: its origin,
    // "Novatel::start"); the start is then owed.
    bool start(const std::string& who, std::thread& thread, std::function<void()> body);
    // The same for a loop that runs while running is set: running is set
    // before the thread exists (so that a stop right after the start holds)
    // and cleared when the start is refused; the thread is detached when
    // asked.
    bool start(const std::string& who, std::thread& thread, std::atomic<bool>& running, bool detach,
        std::function<void()> body);
    // A start was refused and none has succeeded since, nor was it cancelled.
    bool owed() const { return m_owed; }
    // The owner no longer wants the thread (a stop): nothing is owed.
    void cancel() { m_owed = false; }
    // Starts refused so far.
    long refused() const { return m_refusals.total(); }

private:
    std::string m_thread;
    std::string m_consequence;
    RefusalLine m_refusals;
    long m_attempts = 0;
    bool m_owed = false;
};
