#include "support/receiver_runs.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>

#include "engine/fixtures.h"
#include "gnss/orbit.h"
#include "support/accuracy_harness.h"
#include "support/console.h"

namespace kerlon::test::runs {

namespace acc = kerlon::test::accuracy;
using pnt::v2::PPPRTKSolver;

long tagged(double tow, int by)
{
    return (std::lround(tow) + by + WEEK) % WEEK;
}

namespace {

_gnss_ephemeris taggedEphemeris(_gnss_ephemeris e, int by)
{
    e.toe += by;
    e.toc += by;
    e.OMEGA0 += gpsconst::OMEGA_E * by; // the node's Earth-fixed longitude as at the true time
    return e;
}

} // namespace

ProgramRun runProgram(const sim::Simulator& s, const sim::Scenario& sc, const Changes& c, const Hook& hook)
{
    PPPRTKSolver solver("SIM");
    acc::setUpSolver(solver, sc);
    solver.m_solutionMode = c.async ? 1 : 0;
    if (hook) hook(solver, true);
    const std::vector<int> corrEpochs = s.correctionEpochs();
    const std::vector<sim::Epoch>& epochs = s.epochs();
    const double t0 = epochs.front().tow;
    const double interval = epochs.size() > 1 ? epochs[1].tow - epochs[0].tow : 1.0;
    // The epoch index at a receiver second after the first epoch.
    const auto indexAt = [&](double second) { return static_cast<long>(std::lround(second / interval)); };
    const auto jumped = [&c](long e) { return c.jumpAt >= 0 && e >= c.jumpAt; };
    const double jumpSecond = c.jumpAt >= 0 ? static_cast<double>(c.jumpAt) * interval : 0.0;
    ProgramRun run;
    run.codes.assign(epochs.size(), -1);
    run.ssrEpochs.assign(epochs.size(), -1);
    run.errors.assign(epochs.size(), NAN);
    run.solvedAt.assign(epochs.size(), NAN);
    // The receiver time of an epoch as sent, in milliseconds of week.
    const auto key = [](double tow) { return std::lround(tow * 1000); };
    const auto tagTime = [](double tow, int by) {
        return static_cast<double>(tagged(tow, by)) + (tow - std::round(tow));
    };
    std::map<long, std::vector<size_t>> index; // tagged time -> the epochs of that time, in order
    for (size_t k = 0; k < epochs.size(); ++k)
        index[key(tagTime(epochs[k].tow, jumped(static_cast<long>(k)) ? c.jumpBy : 0))].push_back(k);
    std::vector<bool> sent(epochs.size(), false);
    // A copy sent again carries a time 2 ms off its own (as do the re-dated
    // epochs, 1 ms), so that its solution is told from its first's.
    constexpr double COPY_MARK = 0.002, REDATE_MARK = 0.001;
    std::map<long, bool> solvedOnce;
    double now = 0; // the receiver second the run is at
    kerlon::test::Console said;
    auto solve = [&] {
        if (!(c.async ? solver.solveAsync() : solver.solveSync())) return false;
        ++run.written;
        run.times.push_back(solver.m_lastGps.tow);
        const long at = key(solver.m_lastGps.tow);
        if (at % 1000 == key(COPY_MARK)) run.copiesSolved += solvedOnce.count(at - key(COPY_MARK)) > 0;
        run.writtenTwice += solvedOnce.count(at) > 0;
        solvedOnce[at] = true;
        const auto it = index.find(at);
        if (it == index.end()) return true;
        // The first epoch of that time sent and not solved yet.
        for (const size_t e : it->second) {
            if (!sent[e] || run.codes[e] >= 0) continue;
            run.codes[e] = solver.m_solutionType;
            run.ssrEpochs[e] = solver.m_ssrEpoch;
            const sim::Epoch& truth = epochs[e];
            run.errors[e] = std::hypot(solver.m_position[0] - truth.position[0],
                solver.m_position[1] - truth.position[1], solver.m_position[2] - truth.position[2]);
            run.solvedAt[e] = now;
            break;
        }
        return true;
    };
    // When each correction epoch reaches the program (receiver seconds after
    // the first epoch), in that order.
    std::vector<std::pair<double, int>> arrivals; // second, correction epoch
    std::mt19937 random(c.seed);
    for (const int e : corrEpochs) {
        if (c.noCorrections || (c.linkDown && c.silent(indexAt(e - t0)))) continue;
        const long delay = c.jitter > 0 ? std::uniform_int_distribution<long>(0, c.jitter)(random) : 0;
        arrivals.push_back({ e - t0 - c.lag + static_cast<double>(delay), e });
    }
    std::stable_sort(arrivals.begin(), arrivals.end(),
        [](const std::pair<double, int>& a, const std::pair<double, int>& b) { return a.first < b.first; });
    size_t nextCorr = 0;
    const long againAfter = indexAt(c.againAfter);
    // A correction epoch reaches the program; a receiver epoch that waited
    // for it is solved then.
    const auto deliver = [&](int e) {
        const double at = e - t0;
        const auto corr = s.corrections(e);
        // A correction epoch comes with the stream it belongs to.
        const int epochBy = c.jumpAt >= 0 && at >= jumpSecond - 1e-6 ? c.jumpBy : 0;
        const bool redated = at >= c.redateFrom && at < c.redateFrom + c.redateCount;
        corr->epoch = static_cast<uint32_t>(tagged(corr->epoch, epochBy + (redated ? c.redateBy : 0)));
        if (!solver.addTarvoData(corr.get(), false)) {
            ++run.refused;
            return;
        }
        for (size_t left = solver.m_gpsQueue.size(); left > 0 && solver.correctionDue(); --left)
            if (!solve() && !c.async) break;
    };
    for (size_t k = 0; k < epochs.size(); ++k) {
        const double tow = epochs[k].tow, second = tow - t0;
        const long n = static_cast<long>(k);
        const int by = jumped(n) ? c.jumpBy : 0;
        if (jumped(n) && n == c.jumpAt) {
            const _gnss_ephemeris_db db = s.ephemerisStore(tow);
            for (int prn = 1; prn <= 32; ++prn)
                for (const _gnss_ephemeris& e : db[prn]) {
                    const _gnss_ephemeris moved = taggedEphemeris(e, by);
                    solver.addEphemeris(&moved);
                }
        }
        for (const _gnss_ephemeris& e : s.newEphemerides(k)) {
            const _gnss_ephemeris moved = taggedEphemeris(e, by);
            solver.addEphemeris(&moved);
        }
        now = second;
        while (nextCorr < arrivals.size() && arrivals[nextCorr].first <= second + 1e-6)
            deliver(arrivals[nextCorr++].second);
        // The receiver epochs sent at this epoch's time, in their order.
        std::vector<std::pair<size_t, double>> send; // epoch, mark
        const auto swapped = [&c](size_t e) { return std::count(c.swaps.begin(), c.swaps.end(), static_cast<int>(e)) > 0; };
        if (c.againAt >= 0 && n == c.againAt)
            for (const int a : c.again)
                send.push_back({ static_cast<size_t>(a), COPY_MARK });
        // (The epoch before a silence, handed over late, with the first after it.)
        const bool heldBack = c.lateBefore && !c.silent(n) && c.silent(n + 1);
        if (c.lateBefore && n > 0 && !c.silent(n) && c.silent(n - 1)) {
            long e = n - 1;
            while (e >= 0 && c.silent(e))
                --e;
            if (e >= 0) send.push_back({ static_cast<size_t>(e), 0.0 });
        }
        if (!swapped(k) && !c.silent(n) && !heldBack) send.push_back({ k, 0.0 });
        if (k > 0 && swapped(k - 1)) send.push_back({ k - 1, 0.0 });
        for (const int a : c.again)
            if (c.againAt < 0 && c.againAfter > 0 && n == a + againAfter) send.push_back({ static_cast<size_t>(a), COPY_MARK });
        for (const auto& [e, mark] : send) {
            std::unique_ptr<_gps_data> g = s.gpsData(e);
            const int ownBy = jumped(static_cast<long>(e)) ? c.jumpBy : 0;
            const bool moved = static_cast<int>(e) >= c.rxAt && static_cast<int>(e) < c.rxAt + c.rxCount;
            g->tow = tagTime(g->tow, ownBy + (moved ? c.rxBy : 0)) + mark + (moved ? REDATE_MARK : 0.0);
            g->obs.tow = g->tow;
            g->svnav.tow = g->tow;
            if (mark == 0.0 && !moved) sent[e] = true;
            solver.addObservationData(g.get());
            kerlon::test::solveAsTheProgram(solver, solve, c.async);
        }
    }
    // The corrections go on after the receiver's last epoch.
    for (; nextCorr < arrivals.size(); ++nextCorr) {
        now = arrivals[nextCorr].first;
        deliver(arrivals[nextCorr].second);
    }
    run.console = said.out.str();
    run.restarts = said.count("reset interval");
    if (hook) hook(solver, false);
    return run;
}

} // namespace kerlon::test::runs
