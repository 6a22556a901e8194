// Per-epoch logging cost of the result log: the four text lines of one
// 12-satellite epoch (observation, correction, position, and one ephemeris
// line), the MAT history's push_back of that epoch (both epochs converted at
// once), and save of one hour of 1 Hz epochs (four MAT-files). The counter
// "history_MB_per_hour" is the memory the history holds for one hour.
#include "common/resultlog.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

constexpr int kSatellites = 12;
constexpr int kEpochsPerHour = 3600;

// A private folder removed at exit.
const std::string& folder()
{
    // The folder is made on the first call and shared by later ones. If mkdtemp fails, path stays
    // empty and the next call tries again.
    static std::string path;
    if (path.empty()) {
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/kerlon-logbench-XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
        static struct Remove {
            ~Remove()
            {
                // The remover is constructed after path and therefore destroyed before it, so path
                // is still valid here. The error_code overload reports file system errors without
                // throwing out of a destructor.
                std::error_code ec;
                std::filesystem::remove_all(path, ec);
            }
        } remover;
    }
    return path;
}

// Builds epoch j with odd PRNs 1 to 23. Time, ranges and phases all shift with j, so the epochs of
// an hour differ: at j = 10 the tow is 345610 and each range is 1 m longer than at j = 0.
std::unique_ptr<_gps_data> observationEpoch(int j)
{
    auto d = std::make_unique<_gps_data>();
    std::memset(d.get(), 0, sizeof(_gps_data));
    d->week = 2290;
    d->tow = 345600 + j;
    d->obs.clear();
    for (int k = 0; k < kSatellites; ++k) {
        gnss_obs_t& o = d->obs.next();
        o.prn = 2 * k + 1;
        o.sat = o.prn - 1;
        o.sig[0].P = 2.1e7 + 1000.0 * k + 0.1 * j;
        o.sig[1].P = o.sig[0].P + 3.2;
        o.sig[0].L = -1.1e8 - 100.0 * k - 0.5 * j;
        o.sig[1].L = -0.86e8 - 70.0 * k - 0.4 * j;
        o.sig[0].cn0 = o.sig[1].cn0 = 45;
    }
    return d;
}

std::unique_ptr<_tarvo_data> correctionEpoch(int j)
{
    auto d = std::make_unique<_tarvo_data>();
    std::memset(d.get(), 0, sizeof(_tarvo_data));
    // reset has to follow the memset, which would otherwise wipe any non-zero value it sets.
    d->reset();
    // Corrections are stamped 5 s before the observation epoch of the same j, which agrees with
    // the 5 the benchmarks pass along with the two times.
    d->epoch = 345595 + j;
    for (int k = 0; k < kSatellites; ++k) {
        tarvo_ssr_t& s = d->ssr.next();
        s.prn = 2 * k + 1;
        s.sat = s.prn - 1;
        s.iode = 30 + k;
        s.radial = 0.1 * k;
        s.along = -0.05 * k;
        s.cross = 0.02 * k;
        s.c0 = 1.0 - 0.1 * k;
        s.nsig = 2;
        s.sig[0] = { 0, 0.1, 0.02 };
        s.sig[1] = { 11, 0.2, -0.03 };
        // Every grid and troposphere slot is filled, so the cost is measured on full records.
        s.ngrid = TARVO_MAXGRID;
        for (int g = 0; g < TARVO_MAXGRID; ++g)
            s.grid[g] = { g + 1, 1.5 + 0.02 * g + 0.01 * k };
    }
    for (int g = 0; g < TARVO_MAXTROP; ++g)
        d->trop[g] = { 2.3, 0.12 + 0.001 * g };
    return d;
}

_gnss_ephemeris ephemeris()
{
    _gnss_ephemeris e;
    std::memset(&e, 0, sizeof e);
    e.PRN = 5;
    e.IODE = 33;
    e.week = 2290;
    e.A = 26559700.0;
    e.toe = e.toc = 345600;
    return e;
}

const double kXyz[3] = { -3026675.123, 4067187.456, 3857246.789 };

// The same epoch 0 is written in each iteration. Only the four write calls are timed; opening the
// logs and building the records happen before the loop.
void BM_textLines(benchmark::State& state)
{
    ResultLog log;
    log.openLogs(folder() + "/text", true, false);
    log.m_lat = 36.4;
    log.m_lon = 127.3;
    auto gps = observationEpoch(0);
    auto ssr = correctionEpoch(0);
    const _gnss_ephemeris eph = ephemeris();
    for (auto _ : state) {
        log.writeGPSData(*gps);
        log.writeSSRData(*ssr, '0', {});
        log.write(kXyz, 345600, 345595, 5);
        log.writeEphemeris(eph);
    }
}
BENCHMARK(BM_textLines)->Unit(benchmark::kMicrosecond);

void BM_pushBack(benchmark::State& state)
{
    auto gps = observationEpoch(0);
    auto ssr = correctionEpoch(0);
    std::unique_ptr<ResultLog> log;
    size_t bytesPerEpoch = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A log that has reached 3600 epochs is replaced by a new one, which bounds the memory
        // however many iterations run. This happens while timing is paused, so neither freeing the
        // old history nor opening the new log is counted.
        if (!log || log->size() >= static_cast<size_t>(kEpochsPerHour)) {
            if (log) bytesPerEpoch = log->historyBytes() / log->size();
            log = std::make_unique<ResultLog>();
            log->openLogs("", false, true);
            log->m_lat = 36.4;
            log->m_lon = 127.3;
        }
        state.ResumeTiming();
        log->push_back(345600, 345595, 5, kXyz, *gps, *ssr, 20);
    }
    // A run that never replaced a full log has no figure yet, so it is taken from the partly
    // filled one. The division is in whole bytes; 5000 bytes per epoch, for instance, would be
    // reported as 18 MB per hour.
    if (bytesPerEpoch == 0 && log && log->size()) bytesPerEpoch = log->historyBytes() / log->size();
    state.counters["history_MB_per_hour"] = bytesPerEpoch * kEpochsPerHour / 1e6;
}
BENCHMARK(BM_pushBack)->Unit(benchmark::kMicrosecond);

void BM_saveHour(benchmark::State& state)
{
    ResultLog log;
    log.openLogs(folder() + "/mat", false, true);
    log.m_lat = 36.4;
    log.m_lon = 127.3;
    // The hour of history is filled once, outside the timed loop. The epoch objects are
    // temporaries that live until push_back returns, so only the history itself stays in memory.
    for (int j = 0; j < kEpochsPerHour; ++j)
        log.push_back(345600 + j, 345595 + j, 5, kXyz, *observationEpoch(j), *correctionEpoch(j), 20);
    for (int k = 0; k < 32; ++k)
        log.pushEphemeris(ephemeris());
    state.counters["history_MB"] = log.historyBytes() / 1e6;
    for (auto _ : state) {
        // save prints "# of points = 3600"; keep the benchmark table readable.
        std::streambuf* old = std::cout.rdbuf(nullptr);
        log.save('0', {}, true);
        // With a null buffer cout is in a failed state and drops its output. Setting the old
        // buffer again also clears that state, so later output appears.
        std::cout.rdbuf(old);
    }
}
BENCHMARK(BM_saveHour)->Unit(benchmark::kMillisecond);

} // namespace
