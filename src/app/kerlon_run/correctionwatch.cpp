/*
 * Holds the newest epoch's time and interval in two separate atomics, so one thread can note while
 * another asks for age and window without a lock.
 */
#include "app/kerlon_run/correctionwatch.h"

#include <algorithm>
#include <chrono>
#include <limits>

CorrectionWatch g_ntripCorrections;

void CorrectionWatch::note(double now, double interval)
{
    // A NaN or negative interval fails the comparison and is stored as 0, which leaves
    // kMinimumWindow in force.
    m_interval.store(interval > 0 ? interval : 0.0);
    m_last.store(now);
}

double CorrectionWatch::age(double now) const
{
    const double last = m_last.load();
    // Infinity exceeds every finite window, so active() is false before the first epoch.
    if (last < 0) return std::numeric_limits<double>::infinity();
    return now - last;
}

double CorrectionWatch::window() const
{
    // An interval of 5 s gives 10 s; 2 s gives 4 s, raised to 6 s.
    return std::max(2.0 * m_interval.load(), kMinimumWindow);
}

void CorrectionWatch::clear()
{
    m_last.store(-1.0);
    m_interval.store(0.0);
}

double steadySeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}
