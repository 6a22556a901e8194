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
    const long t0 = std::lround(s.epochs().front().tow);
    ProgramRun run;
    run.codes.assign(s.epochs().size(), -1);
    run.ssrEpochs.assign(s.epochs().size(), -1);
    run.errors.assign(s.epochs().size(), NAN);
    std::map<long, size_t> index; // tagged millisecond of week -> epoch
    for (size_t k = 0; k < s.epochs().size(); ++k)
        index[1000 * tagged(s.epochs()[k].tow, c.jumpAt >= 0 && static_cast<int>(k) >= c.jumpAt ? c.jumpBy : 0)] = k;
    // A copy sent again carries a time 2 ms off its own (as do the re-dated
    // epochs, 1 ms), so that its solution is told from its first's.
    constexpr double COPY_MARK = 0.002, REDATE_MARK = 0.001;
    std::map<long, bool> solvedOnce;
    kerlon::test::Console said;
    auto solve = [&] {
        if (!(c.async ? solver.solveAsync() : solver.solveSync())) return false;
        ++run.written;
        run.times.push_back(solver.m_lastGps.tow);
        const long key = std::lround(solver.m_lastGps.tow * 1000);
        if (key % 1000 == std::lround(COPY_MARK * 1000)) {
            run.copiesSolved += solvedOnce.count(key - std::lround(COPY_MARK * 1000)) > 0;
        }
        solvedOnce[key] = true;
        const auto it = index.find(key);
        if (it == index.end()) return true;
        run.codes[it->second] = solver.m_solutionType;
        run.ssrEpochs[it->second] = solver.m_ssrEpoch;
        const sim::Epoch& truth = s.epochs()[it->second];
        run.errors[it->second] = std::hypot(solver.m_position[0] - truth.position[0],
            solver.m_position[1] - truth.position[1], solver.m_position[2] - truth.position[2]);
        return true;
    };
    // When each correction epoch reaches the program (receiver seconds after
    // the first epoch), in that order.
    std::vector<std::pair<long, int>> arrivals; // second, correction epoch
    std::mt19937 random(c.seed);
    for (const int e : corrEpochs) {
        if (c.linkDown && c.silent(e - t0)) continue;
        const long delay = c.jitter > 0 ? std::uniform_int_distribution<long>(0, c.jitter)(random) : 0;
        arrivals.push_back({ e - t0 - c.lag + delay, e });
    }
    std::stable_sort(arrivals.begin(), arrivals.end(),
        [](const std::pair<long, int>& a, const std::pair<long, int>& b) { return a.first < b.first; });
    size_t nextCorr = 0;
    for (size_t k = 0; k < s.epochs().size(); ++k) {
        const double tow = s.epochs()[k].tow;
        const bool jumped = c.jumpAt >= 0 && static_cast<int>(k) >= c.jumpAt;
        const int by = jumped ? c.jumpBy : 0;
        if (jumped && static_cast<int>(k) == c.jumpAt) {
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
        while (nextCorr < arrivals.size() && arrivals[nextCorr].first <= static_cast<long>(k)) {
            const long at = arrivals[nextCorr++].second - t0;
            const auto corr = s.corrections(static_cast<int>(at + t0));
            // A correction epoch comes with the stream it belongs to.
            const int epochBy = c.jumpAt >= 0 && at >= c.jumpAt ? c.jumpBy : 0;
            const bool redated = at >= c.redateFrom && at < c.redateFrom + c.redateCount;
            corr->epoch = static_cast<uint32_t>(tagged(corr->epoch, epochBy + (redated ? c.redateBy : 0)));
            run.refused += !solver.addTarvoData(corr.get(), false);
        }
        // The receiver epochs sent at this second, in their order.
        std::vector<std::pair<size_t, double>> send; // epoch, mark
        const auto swapped = [&c](size_t e) { return std::count(c.swaps.begin(), c.swaps.end(), static_cast<int>(e)) > 0; };
        const long n = static_cast<long>(k);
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
            if (c.againAfter > 0 && static_cast<int>(k) == a + c.againAfter) send.push_back({ static_cast<size_t>(a), COPY_MARK });
        for (const auto& [e, mark] : send) {
            std::unique_ptr<_gps_data> g = s.gpsData(e);
            const int ownBy = c.jumpAt >= 0 && static_cast<int>(e) >= c.jumpAt ? c.jumpBy : 0;
            const bool moved = static_cast<int>(e) >= c.rxAt && static_cast<int>(e) < c.rxAt + c.rxCount;
            g->tow = static_cast<double>(tagged(g->tow, ownBy + (moved ? c.rxBy : 0))) + (g->tow - std::round(g->tow))
                + mark + (moved ? REDATE_MARK : 0.0);
            g->obs.tow = g->tow;
            g->svnav.tow = g->tow;
            solver.addObservationData(g.get());
            kerlon::test::solveAsTheProgram(solver, solve, c.async);
        }
    }
    run.console = said.out.str();
    run.restarts = said.count("reset interval");
    if (hook) hook(solver, false);
    return run;
}

} // namespace kerlon::test::runs
