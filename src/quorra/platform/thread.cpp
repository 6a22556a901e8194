/*
 * Starts threads, held or detached, and turns the exceptions of a failed start into error numbers,
 * or fails at once with the number set through failThreadStarts.
 */
#include "quorra/platform/thread.h"

#include <atomic>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

namespace platform {

namespace {

std::atomic<int> g_failWith { 0 };

} // namespace

int startThread(std::thread& thread, std::function<void()> body)
{
    if (const int err = g_failWith.load()) return err;
    try {
        thread = std::thread(std::move(body));
    } catch (const std::system_error& e) {
        // A code of 0 would read as success, so EAGAIN takes its place.
        return e.code().value() != 0 ? e.code().value() : EAGAIN;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

int startDetachedThread(std::function<void()> body)
{
    std::thread thread;
    const int err = startThread(thread, std::move(body));
    if (err == 0) thread.detach();
    return err;
}

void failThreadStarts(int err)
{
    g_failWith.store(err);
}

} // namespace platform
