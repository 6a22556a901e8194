// The newest complete correction epoch decoded from the caster, so that the
// status check judges the correction stream by what it delivers rather than by its
// bytes of the last few seconds: a stream whose epochs come every few seconds is
// active between them, one that trickles bytes but completes no usable epoch is not.
// An epoch counts whether or not the solver queued it: in hybrid mode the MBC
// device may have delivered the same epoch first. Times are on the steady clock,
// so that a step of the system clock makes corrections look neither stale nor fresh.
//
// Threads: noted by the NTRIP thread (correction handler), read by the main thread.
#pragma once

#include <atomic>

class CorrectionWatch {
public:
    // The window never shrinks below this (s): two of the event loop's 3 s checks.
    static constexpr double kMinimumWindow = 6.0;

    // An epoch decoded at now (s, steadySeconds()) with an update interval of
    // interval s (0 when unknown).
    void note(double now, double interval);
    // Seconds from the newest epoch to now; infinity before the first.
    double age(double now) const;
    // Two update intervals of the newest epoch, at least kMinimumWindow.
    double window() const;
    // An epoch came within the window.
    bool active(double now) const { return age(now) <= window(); }
    // Forgets every epoch (a new run, a test).
    void clear();

private:
    std::atomic<double> m_last { -1.0 }; // s; negative: none yet
    std::atomic<double> m_interval { 0.0 }; // s
};

// The program's one watch, on the corrections of the NTRIP client.
extern CorrectionWatch g_ntripCorrections;

// Seconds on the steady clock (from an unspecified start).
double steadySeconds();
