/*
 * Runs a simulated GNSS scenario through the PPP-RTK solver and measures the position error of
 * each solution against the simulator's truth. One path sends encoded receiver and correction
 * bytes through the real drivers and the decoder; the other hands the same kinds of records
 * straight to the solver. Both use the same set-up and scorer, which adds one result per solve,
 * and then reduce those results to totals once the run is over. In the stream path a gate holds
 * corrections back until the receiver's time reaches them, so a solve does not see corrections
 * that lie ahead of it, whatever the thread timing.
 */
#include "support/accuracy_harness.h"

#include "drivers/novatel/novatel.h"
#include "drivers/ntrip/ntrip.h"
#include "drivers/rtcm/rtcm.h"
#include "drivers/ublox/ublox.h"
#include "engine/pppRTKSolver.h"
#include "gnss/frames.h"
#include "support/console.h"
#include "support/fakecaster.h"
#include "support/lockedbuffer.h"
#include "support/memorystream.h"
#include "support/novatel_encoder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>

namespace kerlon::test::accuracy {

namespace {

using pnt::v2::PPPRTKSolver;

// The correction bytes as the decoder's source: written in (at once for a
// file, block by block by the NTRIP client), read only up to the released
// offset. Reads wait up to their time-out for released bytes.
class GatedStream : public Stream {
public:
    explicit GatedStream(size_t total)
        : m_total(total)
    {
    }
    // The gate only moves forward: a smaller offset than before changes nothing, and one past the
    // end is cut to the total. Waiting readers are woken under the same mutex that guards the
    // offset.
    void release(size_t upto)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_released = std::max(m_released, std::min(upto, m_total));
        m_changed.notify_all();
    }
    bool open() override { return true; }
    void close() override { }
    bool good() override { return true; }
    int64_t available() override
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return static_cast<int64_t>(readable() - m_pos);
    }
    int possible() override { return 1024; }
    int64_t size() override { return static_cast<int64_t>(m_total); }
    int64_t write(const char* data, size_t n) override
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_bytes.insert(m_bytes.end(), data, data + n);
        m_changed.notify_all();
        return static_cast<int64_t>(n);
    }
    int64_t read(char* data, size_t n) override { return read(data, n, 0); }
    int64_t read(char* data, size_t n, int timeoutMs) override
    {
        std::unique_lock<std::mutex> l(m_mutex);
        // The condition is tested again on each wake, since a write beyond the released offset
        // also notifies but gives nothing to read. With a time-out of 0 this returns at once, and
        // the read yields 0 bytes if nothing is ready.
        m_changed.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return readable() > m_pos; });
        const size_t k = std::min(n, readable() - m_pos);
        std::copy(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_pos),
            m_bytes.begin() + static_cast<std::ptrdiff_t>(m_pos + k), data);
        m_pos += k;
        return static_cast<int64_t>(k);
    }
    int64_t readline(char*, size_t, char) override { return 0; }
    void clear() override { }
    // The end is measured against the announced total, not against the bytes present or released.
    // A reader that has caught up with the gate is therefore told to wait for more rather than
    // that the stream is over.
    bool eos() override
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_pos >= m_total;
    }
    bool live() override { return false; }
    void flush() override { }

private:
    // Bytes count as readable once they have both arrived and been released. Callers must hold the
    // mutex. Both limits only grow, so the read position never passes this value and the
    // subtractions above cannot wrap below zero.
    size_t readable() const { return std::min(m_released, m_bytes.size()); }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<uint8_t> m_bytes;
    size_t m_total;
    size_t m_released = 0;
    size_t m_pos = 0;
};

// Solves once and scores the call against the truth epoch at its time.
class Scorer {
public:
    Scorer(const sim::Simulator& s, PPPRTKSolver& solver, RunResult& result, LockedBuffer& out)
        : m_sim(s)
        , m_solver(solver)
        , m_result(result)
        , m_out(out)
    {
        // Times are keyed in whole milliseconds, so that a time of week which went through an
        // encoder and a driver still finds its epoch despite small floating-point differences.
        for (size_t k = 0; k < s.epochs().size(); ++k)
            m_index[std::llround(s.epochs()[k].tow * 1000)] = k;
    }

    void solve(double tow, bool async)
    {
        // Marks the end of the captured output before the solve, so a restart message from an
        // earlier epoch is not counted again for this one.
        const size_t mark = m_out.size();
        EpochResult r;
        r.tow = tow;
        {
            std::lock_guard<std::recursive_mutex> lock(m_solver.m_mutex);
            // The queue is inspected before the solve, under the solver's own mutex because the
            // decoder thread may be adding to it at the same moment.
            r.noCorrections = m_solver.m_ssrQueue.empty();
        }
        r.ok = async ? m_solver.solveAsync() : m_solver.solveSync();
        r.code = r.ok ? m_solver.m_solutionType : 0;
        const std::string said = m_out.since(mark);
        r.restart = said.find("reinitialize Kalman filter") != std::string::npos;
        const auto it = m_index.find(std::llround(tow * 1000));
        if (r.ok && it != m_index.end()) {
            const sim::Epoch& ep = m_sim.epochs()[it->second];
            std::copy(m_solver.m_position, m_solver.m_position + 3, r.pos);
            // The marker: the engine takes the solid Earth tide off.
            const double d[3] = { r.pos[0] - ep.position[0], r.pos[1] - ep.position[1], r.pos[2] - ep.position[2] };
            double e, n, u;
            const double truth[3] = { ep.position[0], ep.position[1], ep.position[2] };
            enu(truth, d, e, n, u);
            r.h = std::hypot(e, n);
            r.v = std::fabs(u);
            r.hpl = m_solver.m_protectionLevel[0];
            r.vpl = m_solver.m_protectionLevel[1];
            if (r.code >= pnt::v2::SOL_PPPRTK_FIXED_PAR) checkFixedIntegers(m_solver, ep, r.integersChecked, r.integersWrong);
        }
        // The epoch is recorded even when the solve failed or no truth epoch matches, so the
        // summary also counts epochs without a solution.
        m_result.epochs.push_back(r);
    }

private:
    const sim::Simulator& m_sim;
    PPPRTKSolver& m_solver;
    RunResult& m_result;
    LockedBuffer& m_out;
    std::map<long long, size_t> m_index; // ms of week -> epoch
};

// Nearest-rank percentile: the result is one of the samples, not an interpolation. With 10 values,
// 9.5 rounds up to rank 10, index 9, the largest; with a single value it is that value. The vector
// is taken by copy because it gets sorted, and an empty one gives NaN.
double percentile95(std::vector<double> v)
{
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(std::ceil(0.95 * static_cast<double>(v.size()))) - 1];
}

// Walks the epochs in time order, grouping errors by solution code and tracking the wait for a
// fix. Epochs without a solution go under code -1, which gets a count but no error samples. The
// list of fix times ends up with one entry for the start and one per restart.
void summarise(RunResult& r, double start)
{
    std::map<int, std::vector<double>> hs, vs;
    bool waiting = true;
    double since = start;
    for (const EpochResult& e : r.epochs) {
        const int code = e.ok ? e.code : -1;
        ++r.byCode[code].epochs;
        if (e.ok) {
            hs[code].push_back(e.h);
            vs[code].push_back(e.v);
        }
        r.integersChecked += e.integersChecked;
        r.integersWrong += e.integersWrong;
        if (e.ok && e.code >= pnt::v2::SOL_PPPRTK_FIXED_PAR) {
            ++r.fixedEpochs;
            // The 0.3 m limit applies to the combined 3D error: 0.2 m horizontal with 0.25 m
            // vertical gives 0.32 m and counts. The comparison adds 1 or 0.
            r.fixedOver30cm += std::hypot(e.h, e.v) > 0.3;
            r.fixedWithWrongInteger += e.integersWrong > 0;
            r.worstFixed = std::max(r.worstFixed, std::hypot(e.h, e.v));
            r.fixedOverHpl += e.h > e.hpl;
            r.fixedOverVpl += e.v > e.vpl;
        }
        if (e.ok && e.code == pnt::v2::SOL_PPPRTK_FLOAT) {
            r.worstFloat = std::max(r.worstFloat, std::hypot(e.h, e.v));
            r.floatOver3m += std::hypot(e.h, e.v) > 3.0;
        }
        // A restart is handled before the fix test below, so a fix in the same epoch counts as 0
        // s. If the previous wait never ended it is closed with -1: start at 100, restart at 130
        // and fix at 150 give -1 and 20.
        if (e.restart) {
            ++r.restarts;
            if (waiting) r.ttff.push_back(-1);
            waiting = true;
            since = e.tow;
        }
        if (waiting && e.ok && e.code >= pnt::v2::SOL_PPPRTK_FIXED_PAR) {
            r.ttff.push_back(e.tow - since);
            waiting = false;
        }
    }
    if (waiting) r.ttff.push_back(-1);
    for (auto& [code, f] : r.byCode) {
        auto fill = [](const std::vector<double>& x, double& mean, double& rms, double& p95, double& mx) {
            // Code -1 has no samples, so its statistics keep their initial values instead of
            // dividing by zero.
            if (x.empty()) return;
            double s = 0, s2 = 0;
            for (double v : x) {
                s += v;
                s2 += v * v;
                mx = std::max(mx, v);
            }
            mean = s / static_cast<double>(x.size());
            rms = std::sqrt(s2 / static_cast<double>(x.size()));
            p95 = percentile95(x);
        };
        fill(hs[code], f.hMean, f.hRms, f.h95, f.hMax);
        fill(vs[code], f.vMean, f.vRms, f.v95, f.vMax);
    }
}

// The record a NovAtel receiver's messages carry for epoch k.
_gps_data novatelRecord(const sim::Simulator& s, size_t k)
{
    _gps_data g = *s.gpsData(k);
    for (int i = 0; i < g.obs.count; ++i)
        for (gnss_signal_t& sig : g.obs.data[i].sig)
            if (sig.cn0 == sig.cn0) sig.cn0 = static_cast<float>(sig.cn0);
    for (int i = 0; i < g.svnav.count; ++i) {
        gnss_svnav_t& v = g.svnav.data[i];
        v.el = std::lround(v.el);
        // Azimuth is brought into 0 to 360, rounded to a whole degree and wrapped once more,
        // because rounding can reach 360: -0.3 becomes 359.7, then 360, then 0.
        v.az = static_cast<double>(static_cast<int>(std::lround(std::fmod(v.az + 360.0, 360.0))) % 360);
    }
    // The position goes to latitude and longitude in degrees and back, so it picks up the rounding
    // of that conversion.
    if (g.posValid) {
        double llh[3], lla[3];
        xyz2llh(g.pos, llh, LLH_FERRARI, 20);
        const double deg = 180.0 / std::acos(-1.0);
        lla[0] = llh[0] * deg;
        lla[1] = llh[1] * deg;
        lla[2] = llh[2];
        lla2xyz(lla, g.pos);
    }
    for (int i = 0; i < g.neph; ++i)
        g.eph[i] = novatel::quantise(g.eph[i]);
    return g;
}

} // namespace

Loaded load(const std::string& text)
{
    Loaded l;
    sim::Scenario sc = sim::Scenario::parse(sim::splitStreamOptions(text, l.opt));
    // Set after parsing, so this navigation file replaces whatever path the scenario text gave,
    // and before the simulator is built from the scenario.
    sc.navPath = std::string(KERLON_SOURCE_DIR) + "/tests/data/rinex/brdc1180.21n";
    l.sim = std::make_unique<sim::Simulator>(sc);
    return l;
}

// Shared by both kinds of run, so that a difference between their results does not come from the
// solver's settings. The model and path choices are made before init() is called.
void setUpSolver(pnt::v2::PPPRTKSolver& solver, const sim::Scenario& sc)
{
    if (sc.mode == sim::Mode::Conventions)
        solver.m_sppSolver.m_tropoModel = 0; // standard atmosphere, as the simulator's conventions
    else
        solver.m_sppSolver.m_cfgPath = std::string(KERLON_SOURCE_DIR) + "/data"; // GPT3 grid
    // A moving receiver: corrections are interpolated at the last solution.
    solver.m_dynamicPositioning = sc.kinematic;
    solver.m_sppSolver.init();
    solver.m_verbose = false;
}

// Rotates the Earth-fixed difference d into east, north and up at the point r, which supplies only
// the orientation. At latitude 0 and longitude 0, east is d[1], north is d[2] and up is d[0].
void enu(const double* r, const double* d, double& e, double& n, double& u)
{
    double llh[3];
    xyz2llh(r, llh, LLH_FERRARI, 20);
    const double sl = std::sin(llh[0]), cl = std::cos(llh[0]), so = std::sin(llh[1]), co = std::cos(llh[1]);
    e = -so * d[0] + co * d[1];
    n = -sl * co * d[0] - sl * so * d[1] + cl * d[2];
    u = cl * co * d[0] + cl * so * d[1] + sl * d[2];
}

// Compares the solver's last fixed ambiguities with the true ones, both taken relative to the
// pivot satellite, so it must run before the next solve. Without estimator results, or if the
// pivot is not in the truth epoch, the counters stay as they are.
void checkFixedIntegers(const pnt::v2::PPPRTKSolver& solver, const sim::Epoch& truth, int& checked, int& wrong)
{
    const pnt::v2::PositionEstimator::results_t* res = solver.m_estimatorResults;
    if (!res) return;
    const ndarray<int>& desc = solver.m_zeroDifferencer.m_results.stateVectorDescription;
    const sim::SatEpoch* p = nullptr;
    for (const sim::SatEpoch& se : truth.sats)
        if (se.prn == res->pivotPRN) p = &se;
    if (!p) return;
    const int rows = desc.size() / 6;
    for (int i = 0; i < rows && i < res->xfix.size(); ++i) {
        // Each state has six integers in the description; used here are the first, its index in
        // the solution vector, the second, its kind, and the fourth, the satellite.
        const int kind = desc[i * 6 + 1], prn = desc[i * 6 + 3];
        if (kind != pnt::v2::STATE_AMBIGUITY_L1 && kind != pnt::v2::STATE_AMBIGUITY_L2) continue;
        const double a = res->xfix[desc[i * 6]];
        if (std::fabs(a - std::round(a)) > 1e-6) continue; // not fixed (partial fix)
        for (const sim::SatEpoch& se : truth.sats) {
            if (se.prn != prn) continue;
            const long long want = kind == pnt::v2::STATE_AMBIGUITY_L1 ? se.N1 - p->N1 : se.N2 - p->N2;
            ++checked;
            // Either sign is accepted, so the direction of the difference does not matter. With a
            // true integer of 12 and 5 at the pivot, 7 and -7 both pass, while 6 counts as wrong.
            if (std::llround(a) != want && std::llround(a) != -want) ++wrong;
        }
    }
}

// Prints one row per solution code and a line of totals. A fix time of -1 means that no fix came
// before the next restart or the end. The float row is looked up only after count() confirms it,
// since at() throws for an absent key.
std::string RunResult::table() const
{
    std::ostringstream o;
    char line[256];
    std::snprintf(line, sizeof line, "%-18s %7s %8s %8s %8s %8s %8s %8s %8s %8s\n", "code", "epochs", "H mean",
        "H rms", "H 95%", "H max", "V mean", "V rms", "V 95%", "V max");
    o << line;
    for (const auto& [code, f] : byCode) {
        std::snprintf(line, sizeof line, "%-18s %7d %8.4f %8.4f %8.4f %8.4f %8.4f %8.4f %8.4f %8.4f\n",
            code < 0 ? "(none)" : pnt::v2::solutionName(code), f.epochs, f.hMean, f.hRms, f.h95, f.hMax, f.vMean,
            f.vRms, f.v95, f.vMax);
        o << line;
    }
    o << "time to first fix (s, after the start and each restart):";
    for (double t : ttff)
        o << ' ' << t;
    o << "; restarts " << restarts << "; fixed epochs " << fixedEpochs << ", more than 0.3 m off " << fixedOver30cm
      << ", with a wrong integer " << fixedWithWrongInteger << ", worst " << worstFixed << " m; float epochs "
      << (byCode.count(pnt::v2::SOL_PPPRTK_FLOAT) ? byCode.at(pnt::v2::SOL_PPPRTK_FLOAT).epochs : 0)
      << ", more than 3 m off " << floatOver3m << ", worst " << worstFloat << " m; fixed integers checked " << integersChecked
      << ", wrong " << integersWrong << "; fixed epochs beyond the protection level: horizontal " << fixedOverHpl
      << ", vertical " << fixedOverVpl
      << "; correction epochs queued " << correctionEpochsQueued << ", incomplete " << correctionEpochsIncomplete;
    if (stalls) o << "; STALLS " << stalls;
    o << "\n";
    return o.str();
}

// Three activities meet here: the decoder thread queues corrections, the receiver driver's thread
// queues observations and solves, and this thread waits for the driver to finish. The gate and the
// counter of raised epochs keep the first two in step.
RunResult runStreams(const sim::Simulator& s, const sim::StreamOptions& opt, const RunConfig& cfg)
{
    const sim::ByteStream rx = cfg.receiver == Receiver::Novatel ? sim::novatelStream(s) : sim::ubloxStream(s);
    const sim::ByteStream corr = sim::correctionStream(s, opt);
    RunResult result;
    LockedBuffer output;
    const Console capture(&output);
    PPPRTKSolver solver("SIM");
    setUpSolver(solver, s.scenario());
    Scorer scorer(s, solver, result, output);

    // Correction side: the decoder's reader thread on the gated stream.
    GatedStream gate(corr.bytes.size());
    std::mutex mutex;
    std::condition_variable delivered;
    size_t raised = 0;
    MicaRTCM3 decoder(&gate);
    decoder.m_handler = [&](int message, int, void* data, void* extra, void*) {
        // Other messages are passed over without being counted as a correction epoch.
        if (message != 4055 && message != 4060) return true;
        if (*static_cast<int*>(extra) == 0) {
            solver.addTarvoData(static_cast<_tarvo_data*>(data), false);
            ++result.correctionEpochsQueued;
        } else {
            ++result.correctionEpochsIncomplete;
        }
        // The count rises only after the epoch is in the solver's queue, so a waiter that wakes
        // can solve at once. Incomplete epochs count too, otherwise the waiter would sit out its
        // whole time-out.
        std::lock_guard<std::mutex> l(mutex);
        ++raised;
        delivered.notify_all();
        return true;
    };
    std::unique_ptr<FakeCaster> caster;
    std::unique_ptr<MicaNTRIP> ntrip;
    if (cfg.feed == CorrectionFeed::File) {
        gate.write(reinterpret_cast<const char*>(corr.bytes.data()), corr.bytes.size());
    } else {
        CasterReply reply;
        reply.blocks.push_back("HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nContent-Type: gnss/data\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n");
        const size_t chunk = 4000;
        // Cuts the corrections into HTTP chunks, each with its length in hexadecimal: 9000 bytes
        // become two chunks marked fa0 and one marked 3e8. The cuts ignore message borders, so the
        // decoder has to join frames across them.
        for (size_t at = 0; at < corr.bytes.size(); at += chunk) {
            const size_t n = std::min(chunk, corr.bytes.size() - at);
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            reply.blocks.push_back(std::string(size)
                + std::string(reinterpret_cast<const char*>(corr.bytes.data()) + at, n) + "\r\n");
        }
        reply.pauseMs = 1;
        reply.close = false; // silent until the client leaves
        caster = std::make_unique<FakeCaster>(std::vector<CasterReply> { reply });
        ntrip = std::make_unique<MicaNTRIP>();
        MicaNTRIP::_ntrip_param p;
        p.server = "127.0.0.1";
        p.port = caster->port();
        p.mountpoint = "SIM";
        p.user = "rover";
        p.password = "rover";
        ntrip->setParameters(p);
        ntrip->m_output = &gate;
        ntrip->start(false);
    }
    decoder.start(false);

    // Hands the decoder every correction epoch up to tow and waits for them.
    const std::vector<sim::StreamMark>& marks = corr.marks;
    auto awaitCorrections = [&](double tow) {
        size_t need = 0;
        // Counts the epochs due by this time, relying on marks in time order. The small tolerance
        // keeps an epoch at exactly this time from being lost to rounding.
        while (need < marks.size() && marks[need].time <= tow + 1e-6)
            ++need;
        if (need == 0) return;
        // The first frame of the next epoch closes an epoch whose sub-type set
        // the decoder has not learned yet.
        size_t upto = marks[need - 1].end;
        if (need < marks.size()) {
            const uint8_t* f = corr.bytes.data() + marks[need].begin;
            // An RTCM 3 frame is a 3-byte header, a payload and a 3-byte checksum, with the
            // payload length in the low 10 bits of bytes 1 and 2. Bytes 01 and 2c give 300, so 306
            // bytes of the next epoch are released.
            upto = marks[need].begin + 6 + ((f[1] & 3u) << 8 | f[2]);
        }
        gate.release(upto);
        const size_t want = need;
        std::unique_lock<std::mutex> l(mutex);
        // Both counts run from the start of the stream, so epochs already delivered satisfy the
        // wait at once. After 30 s the stall is recorded and the run continues with what has
        // arrived.
        if (!delivered.wait_for(l, std::chrono::seconds(30), [&] { return raised >= want; })) ++result.stalls;
    };

    // Receiver side: the driver's reader thread and the application's handler.
    MemoryStream rxStream(rx.bytes);
    // Runs inside the driver's handler, so the driver cannot deliver the next epoch until this
    // solve has returned. Corrections are awaited before the solve so that the outcome does not
    // depend on thread speed.
    auto queueAndSolve = [&](const _gps_data* d) {
        solver.addObservationData(d);
        awaitCorrections(d->tow);
        scorer.solve(d->tow, cfg.async);
    };
    auto onReceiver = [&](gnss_msg_t kind, void* data, void*) {
        if (kind == GNSS_MSG_EPH) {
            solver.addEphemeris(static_cast<_gnss_ephemeris*>(data));
            return;
        }
        const auto* d = static_cast<const _gps_data*>(data);
        if (cfg.receiver == Receiver::Ublox && kind == GNSS_MSG_OBS) queueAndSolve(d);
        // Observations and satellite data come in separate NovAtel messages; equal times show that
        // both parts of the record belong to the same epoch.
        if (cfg.receiver == Receiver::Novatel && kind == GNSS_MSG_SVPOS && d->obs.tow == d->svnav.tow)
            queueAndSolve(d);
    };
    auto waitEnd = [](const std::atomic<bool>& running) {
        while (running)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    if (cfg.receiver == Receiver::Ublox) {
        UBlox driver(&rxStream);
        driver.setHandler(onReceiver, nullptr);
        driver.start(false);
        waitEnd(driver.m_running);
        driver.stop();
    } else {
        Novatel driver(&rxStream, "");
        driver.m_requiredLogs = 27;
        driver.m_handler = onReceiver;
        driver.start(false);
        waitEnd(driver.m_running);
        driver.stop();
    }
    // Opens the gate fully so that the decoder can read to the end, including corrections later
    // than the last observation, before it is stopped. Those epochs still enter the queued or
    // incomplete totals.
    gate.release(corr.bytes.size());
    decoder.stop();
    if (ntrip) ntrip->stop();
    summarise(result, s.epochs().empty() ? 0 : s.epochs().front().tow);
    result.output = output.text();
    return result;
}

// Does the same work on one thread, without encoding or waiting. Within an epoch the order is
// ephemerides, observations, due corrections, solve, matching the order in which the stream run
// queues observations and corrections.
RunResult runInMemory(const sim::Simulator& s, const sim::StreamOptions& opt, bool async)
{
    RunResult result;
    LockedBuffer output;
    const Console capture(&output);
    PPPRTKSolver solver("SIM");
    setUpSolver(solver, s.scenario());
    Scorer scorer(s, solver, result, output);
    const std::vector<int> corrEpochs = sim::streamCorrectionEpochs(s, opt);
    size_t next = 0;
    for (size_t k = 0; k < s.epochs().size(); ++k) {
        const double tow = s.epochs()[k].tow;
        for (const _gnss_ephemeris& e : s.newEphemerides(k)) {
            const _gnss_ephemeris q = novatel::quantise(e);
            solver.addEphemeris(&q);
        }
        const _gps_data g = novatelRecord(s, k);
        solver.addObservationData(&g);
        // The index carries over between epochs, so each correction epoch is queued once, at the
        // first observation time that reaches it. Several may be queued before one solve if
        // observations are sparser than corrections.
        while (next < corrEpochs.size() && corrEpochs[next] <= tow + 1e-6) {
            const auto c = s.corrections(corrEpochs[next++]);
            solver.addTarvoData(c.get(), false);
            ++result.correctionEpochsQueued;
        }
        scorer.solve(tow, async);
    }
    summarise(result, s.epochs().empty() ? 0 : s.epochs().front().tow);
    result.output = output.text();
    return result;
}

} // namespace kerlon::test::accuracy
