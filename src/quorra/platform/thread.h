// Threads started without an exception. std::thread's constructor throws
// std::system_error when the system makes no thread (EAGAIN: the user's
// process limit RLIMIT_NPROC, which counts threads, or the system's limit of
// threads; ENOMEM); uncaught, that ends the program. Here it is an error
// number the caller reports, and the work waits for its next attempt.
#pragma once

#include <functional>
#include <thread>

namespace platform {

// Runs body on a new thread held by thread, which must not be joinable. 0
// once it runs; else the error number (EAGAIN, ENOMEM), thread left empty and
// body not run.
int startThread(std::thread& thread, std::function<void()> body);
// The same for a thread that runs detached.
int startDetachedThread(std::function<void()> body);

// Tests: while err is not 0, every start in this process fails with err, as
// under a process limit.
void failThreadStarts(int err);

} // namespace platform
