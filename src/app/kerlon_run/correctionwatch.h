// The newest correction epoch from the caster that the solver accepted, so that the
// status check judges the correction stream by what it delivers rather than by its
// bytes of the last few seconds: a stream whose epochs come every few seconds is
// active between them, one that trickles bytes but completes no usable epoch is not.
//
// Threads: noted by the NTRIP thread (correction handler), read by the main thread.
#pragma once

#include <atomic>

class CorrectionWatch {
public:
    // The window never shrinks below this (s): two of the event loop's 3 s checks.
    static constexpr double kMinimumWindow = 6.0;

    // An epoch accepted at now (s, system time) with an update interval of
    // interval s (0 when unknown).
    void note(double now, double interval);
    // Seconds from the newest accepted epoch to now; infinity before the first.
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

// System time in seconds since 1970-01-01 UTC.
double systemSeconds();
