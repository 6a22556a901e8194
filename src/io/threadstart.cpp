/*
 * Both overloads end in a single platform::startThread call, whose error code decides whether the
 * start is owed and whether a line is written; the overload with a running flag wraps the plain
 * one and takes its flag back on a refusal.
 */
#include "io/threadstart.h"

#include "quorra/platform/thread.h"

#include <cstring>
#include <iostream>
#include <sstream>
#include <utility>

ThreadStart::ThreadStart(std::string thread, std::string consequence)
    : m_thread(std::move(thread))
    , m_consequence(std::move(consequence))
{
}

bool ThreadStart::start(const std::string& who, std::thread& thread, std::function<void()> body)
{
    ++m_attempts;
    const int err = platform::startThread(thread, std::move(body));
    m_owed = err != 0;
    // Successful starts advance m_attempts too, so the spacing of lines is measured in starts, not
    // in refusals.
    if (err == 0 || !m_refusals.count(m_attempts)) return err == 0;
    // One piece: the line is never split by another thread's.
    std::ostringstream line;
    line << who << ": the " << m_thread << " cannot be started (" << std::strerror(err)
         << "): " << m_consequence << " until a start succeeds";
    if (m_refusals.total() > 1) line << ", " << m_refusals.total() << " starts refused so far";
    line << '\n';
    std::cerr << line.str() << std::flush;
    return false;
}

bool ThreadStart::start(
    const std::string& who, std::thread& thread, std::atomic<bool>& running, bool detach, std::function<void()> body)
{
    running = true;
    if (!start(who, thread, std::move(body))) {
        running = false;
        return false;
    }
    // Reached only after a successful start: detach() throws on a thread that is not joinable.
    if (detach) thread.detach();
    return true;
}
