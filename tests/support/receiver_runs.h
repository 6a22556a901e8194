// Runs of the PPP-RTK solver over a simulated scenario as the program makes
// them - the correction and receiver epochs in the order they reach it, the
// solve calls of each receiver epoch - with the streams changed as a field
// gives them: correction epochs of a wrong time, both streams moved, receiver
// epochs re-dated, swapped, sent again, silent, handed over late, corrections
// late or jittered. The engine's recovery tests and the receiver-time
// measurement tool (kerlon_receiver_times) run them.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/pppRTKSolver.h"
#include "support/simulator/simulator.h"

namespace kerlon::test::runs {

constexpr long WEEK = 604800;

// A run as the program makes it (the solve calls of one receiver epoch as the
// program makes them), each correction epoch queued `lag` s before its
// receiver epoch comes (after it when negative). What it sends in place of the
// plain streams:
//  - the correction epochs of the receiver seconds [redateFrom, redateFrom +
//    redateCount) after the first epoch, at their own time but with their
//    time moved by redateBy s (a burst of wrong times);
//  - from the receiver epoch jumpAt on, both streams tagged jumpBy s later
//    (a replay started again, a receiver and caster restarted on a recorded
//    day): every receiver and correction epoch, and the ephemerides with them
//    (toe, toc and the node moved so that each orbit and clock stays as at
//    the true time).
//  - on the receiver's side: the receiver epochs [rxAt, rxAt + rxCount) (their
//    indices) with their times moved by rxBy s, sent in their own places
//    (their correction epochs unchanged); the receiver epochs of the indices
//    in swaps sent after the epoch that follows them; copies of the epochs of
//    the indices in again sent again againAfter s of receiver time later (a
//    receiver that sends an epoch twice, a replay that repeats a stretch), or
//    with againAt all of them at once just before the epoch of that index (a
//    receiver that sends its last epochs again);
//    none of the epochs of the silences (index, count: a device
//    reconnected), and with linkDown none of the correction epochs of their
//    seconds either (both streams on one link that went down); with
//    lateBefore the epoch before each silence handed over with the first one
//    after it (a NovAtel receiver whose epoch waits for a log of the next);
//  - jitter: each correction epoch comes 0 to jitter s later still (seeded);
//  - noCorrections: no correction epoch at all;
//  - async: the program's solveAsync calls instead of solveSync's.
// The solver is called as the program calls it: after each receiver epoch,
// and after each correction epoch it takes while that lets it solve a
// waiting receiver epoch (correctionDue); the corrections go on after the
// receiver's last epoch.
// The receiver's epochs come at the scenario's interval (indices count
// epochs, times count seconds).
struct Changes {
    int lag = 0;
    int redateFrom = -1, redateCount = 0, redateBy = 0;
    int jumpAt = -1, jumpBy = 0;
    int rxAt = -1, rxBy = 0, rxCount = 1;
    std::vector<int> swaps = {};
    std::vector<int> again = {};
    int againAfter = 0;
    int againAt = -1;
    bool noCorrections = false;
    bool async = false;
    std::vector<std::pair<int, int>> silences = {};
    bool linkDown = false, lateBefore = false;
    int jitter = 0;
    unsigned seed = 1;

    // The receiver epoch of index e falls in a silence.
    bool silent(long e) const
    {
        for (const auto& [from, count] : silences)
            if (e >= from && e < from + count) return true;
        return false;
    }
};

// Per simulated epoch: its code when solved (-1 not solved) and the 3-D
// distance of its position from the truth.
struct ProgramRun {
    std::vector<int> codes;
    std::vector<int> ssrEpochs; // the correction epoch of a PPP-RTK solution, else -1
    std::vector<double> errors;
    std::vector<double> solvedAt; // the receiver second (after the first epoch) the run was at when it was solved
    int refused = 0;
    int restarts = 0; // the monitor's filter restarts ("reset interval")
    int written = 0; // solutions of every receiver epoch, re-dated ones and copies included
    std::vector<double> times; // the receiver time of each solution, in the order written
    int copiesSolved = 0; // copies of an epoch solved after the epoch itself
    int writtenTwice = 0; // solutions of a receiver time written before
    std::string console;
    long ppprtk(size_t from = 0) const
    {
        return std::count_if(codes.begin() + static_cast<long>(from), codes.end(),
            [](int c) { return c >= pnt::v2::SOL_PPPRTK_FLOAT; });
    }
    long solved() const
    {
        return std::count_if(codes.begin(), codes.end(), [](int c) { return c >= 0; });
    }
    // Epochs of the indices [from, to) not solved.
    long unsolved(size_t from, size_t to) const
    {
        return std::count_if(codes.begin() + static_cast<long>(std::min(from, codes.size())),
            codes.begin() + static_cast<long>(std::min(to, codes.size())), [](int c) { return c < 0; });
    }
    // The first epoch solved from the index on (codes.size() when none).
    size_t firstSolvedFrom(size_t from) const
    {
        while (from < codes.size() && codes[from] < 0)
            ++from;
        return from;
    }
    double largestPpprtkError() const
    {
        double m = 0;
        for (size_t k = 0; k < codes.size(); ++k)
            if (codes[k] >= pnt::v2::SOL_PPPRTK_FLOAT) m = std::max(m, errors[k]);
        return m;
    }
    // Every solution of a later receiver time than the one before.
    bool inTimeOrderOnce() const
    {
        for (size_t k = 1; k < times.size(); ++k)
            if (!(pnt::v2::PPPRTKBase::secondsAfter(times[k], times[k - 1]) > 0)) return false;
        return true;
    }
};

// The receiver second of week `tow` tagged `by` s later, across the week end.
long tagged(double tow, int by);

// hook (optional) is called with the run's solver before its first epoch
// (before true) and after its last (false).
using Hook = std::function<void(pnt::v2::PPPRTKSolver& solver, bool before)>;
ProgramRun runProgram(const sim::Simulator& s, const sim::Scenario& sc, const Changes& c, const Hook& hook = nullptr);

} // namespace kerlon::test::runs
