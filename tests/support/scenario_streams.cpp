/*
 * Turns a simulated scenario into the byte streams of two receivers and a correction service, and
 * a truth text. Scenario text goes through splitStreamOptions first, which fills StreamOptions and
 * leaves the other lines to the simulator's parser. The receiver writers walk the epochs in order,
 * with ionosphere and UTC data in the first one and new ephemerides ahead of the observations, and
 * close each epoch with a mark of its byte range. The correction writer has its own epochs,
 * thinned by the outages, and may damage their values before they are encoded.
 */
#include "support/scenario_streams.h"

#include "gnss/frames.h"
#include "support/novatel_encoder.h"
#include "support/rtcm3_framer.h"
#include "support/simulator/export.h"
#include "support/simulator/physics.h"
#include "support/ubx_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace kerlon::test::sim {

namespace {

const double kRadToDeg = 180.0 / std::acos(-1.0);

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Nearest whole number of steps of size scale, halves away from zero: 405504 in steps of 4096 is
// 99.
int rounded(double v, double scale)
{
    return static_cast<int>(std::llround(v / scale));
}

// Lock-time keeper of one signal per satellite and frequency: restarted when
// the signal was missing at the previous epoch or slipped.
class LockClock {
public:
    // Seconds of continuous lock at tow.
    double at(int prn, int f, double tow, bool slipped)
    {
        // f is 0 or 1, so the two signals of a satellite have keys of their own: PRN 5 has 10 and
        // 11.
        const int key = prn * 2 + f;
        auto it = m_start.find(key);
        // m_last is read only when m_start already has the key, and both are filled in the same
        // call, so the gap is measured from a real time. A restart moves the start to tow, and the
        // result is 0.
        if (it == m_start.end() || slipped || tow - m_last[key] > m_gap) it = m_start.insert_or_assign(key, tow).first;
        m_last[key] = tow;
        return tow - it->second;
    }
    explicit LockClock(double gap)
        : m_gap(gap)
    {
    }

private:
    double m_gap; // s without the signal that restarts its lock
    std::map<int, double> m_start, m_last;
};

} // namespace

std::string splitStreamOptions(const std::string& text, StreamOptions& opt)
{
    std::istringstream in(text);
    std::string line, rest;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "correction_outage") {
            double t0, t1;
            std::string extra;
            // A third word is accepted only when it begins a # comment. Equal times pass and make
            // an outage of a single instant.
            if (!(words >> t0 >> t1) || (words >> extra && extra[0] != '#') || t1 < t0)
                throw std::runtime_error(
                    "scenario line " + std::to_string(number) + ": correction_outage wants two times, t0 <= t1");
            opt.correctionOutages.emplace_back(t0, t1);
            rest += "\n"; // keeps the simulator's line numbers
        } else if (key == "correction_damage" || key == "correction_damage_share") {
            double v;
            std::string extra;
            const bool share = key == "correction_damage_share";
            if (!(words >> v) || (words >> extra && extra[0] != '#') || v < 0 || (share && v > 1))
                throw std::runtime_error("scenario line " + std::to_string(number) + ": " + key
                    + (share ? " wants a share from 0 to 1" : " wants a time"));
            // Repeated damage times gather in the list, while a repeated share replaces the one
            // before.
            if (share)
                opt.damagedShare = v;
            else
                opt.damagedCorrections.push_back(v);
            rest += "\n";
        } else {
            // Blank lines, comments and keys not handled above go on unchanged, for the
            // simulator's parser to judge.
            rest += line + "\n";
        }
    }
    return rest;
}

Scenario loadScenario(const std::string& path, StreamOptions& opt)
{
    std::ifstream f(path);
    if (!f) throw std::runtime_error("cannot read scenario " + path);
    std::stringstream ss;
    ss << f.rdbuf();
    const size_t slash = path.find_last_of('/');
    // The folder goes along for the relative names in the text: "a/b.txt" gives "a", and a bare
    // "b.txt" gives ".".
    return Scenario::parse(splitStreamOptions(ss.str(), opt), slash == std::string::npos ? "." : path.substr(0, slash));
}

ByteStream ubloxStream(const Simulator& s)
{
    const Scenario& sc = s.scenario();
    ByteStream out;
    if (s.epochs().empty()) return out;
    // The limit lies between one interval and two. At 1 s it is 1.5 s: a signal seen again after 1
    // s keeps its lock, one that missed an epoch comes back after 2 s and starts anew.
    LockClock lock(1.5 * sc.interval);
    for (size_t k = 0; k < s.epochs().size(); ++k) {
        const Epoch& ep = s.epochs()[k];
        const auto g = s.gpsData(k);
        const size_t begin = out.bytes.size();
        if (k == 0) {
            ubx::Page18 p;
            // Size of one step of each coefficient; dividing by it gives the integers that the
            // page carries.
            const double scale[8] = { 0x1p-30, 0x1p-27, 0x1p-24, 0x1p-24, 0x1p11, 0x1p14, 0x1p16, 0x1p16 };
            for (int i = 0; i < 8; ++i)
                p.ion[i] = rounded(g->ion[i], scale[i]);
            p.a0 = std::llround(g->utc[0] / 0x1p-30);
            p.a1 = std::llround(g->utc[1] / 0x1p-50);
            p.tot = rounded(g->utc[2], 4096.0) & 0xFF;
            // Only the low 8 bits of the week are kept: week 2300 is sent as 252.
            p.wnt = static_cast<int>(g->utc[3]) & 0xFF;
            p.leap = g->leapSeconds;
            // The page has to come from some satellite, so PRN 1 is used when the first epoch has
            // none.
            const int svId = ep.sats.empty() ? 1 : ep.sats.front().prn;
            append(out.bytes, ubx::sfrbx(svId, ubx::page18Words(p, static_cast<uint32_t>(ep.tow / 6.0))));
        }
        for (const _gnss_ephemeris& e : s.newEphemerides(k)) {
            // Quantised once, so the three subframes carry parts of the same rounded set.
            const lnav::RawEph r = lnav::quantise(e);
            append(out.bytes, ubx::sfrbx(e.PRN, lnav::subframe1(r)));
            append(out.bytes, ubx::sfrbx(e.PRN, lnav::subframe2(r)));
            append(out.bytes, ubx::sfrbx(e.PRN, lnav::subframe3(r)));
        }
        std::vector<ubx::Meas> meas;
        static const int sigId[2] = { 0, 3 }; // L1 C/A, L2 CL
        for (const SatEpoch& se : ep.sats) {
            const gnss_obs_t* o = nullptr;
            for (int i = 0; i < g->obs.count; ++i)
                if (g->obs.data[i].prn == se.prn) o = &g->obs.data[i];
            // Leaving here also leaves the lock clock untouched, so the satellite's missing epoch
            // shows up as a gap when it returns.
            if (!o) continue;
            for (int f = 0; f < 2; ++f) {
                const gnss_signal_t& sig = o->sig[f];
                // NaN marks a missing measurement, and only NaN differs from itself. A signal with
                // one of the two is still sent, the other being written as 0 with its trk bits
                // clear.
                const bool code = sig.P == sig.P, phase = sig.L == sig.L;
                if (!code && !phase) continue;
                const double held = lock.at(se.prn, f, ep.tow, f == 0 ? se.slip1 : se.slip2);
                ubx::Meas m {};
                m.pr = code ? sig.P : 0.0;
                m.cp = phase ? -sig.L : 0.0; // carrier-phase sign
                m.gnssId = 0;
                m.svId = se.prn;
                m.sigId = sigId[f];
                m.cno = sig.cn0 == sig.cn0 ? static_cast<int>(std::lround(sig.cn0)) : 40;
                m.trk = (code ? 1 : 0) | (phase ? 2 | 4 : 0); // pr, cp valid; half cycle resolved
                // Capped before the conversion: 70 s of lock would be 70000 ms and is sent as
                // 64500.
                m.lockTime = static_cast<unsigned>(std::min(64500.0, held * 1000.0));
                meas.push_back(m);
            }
        }
        append(out.bytes, ubx::rawx(ep.tow, sc.week, meas, g->leapSeconds));
        if (g->posValid) {
            // The receiver's own position of the epoch follows its measurements.
            ubx::Payload p;
            p.u4(static_cast<uint32_t>(std::llround(ep.tow * 1000.0)));
            for (int i = 0; i < 3; ++i)
                p.i4(static_cast<int32_t>(std::llround(g->pos[i] * 100.0))); // cm
            p.u4(150); // accuracy, cm
            append(out.bytes, ubx::frame(0x01, 0x01, p.b));
        }
        // begin was taken before the navigation data, so the range includes the page and the
        // ephemerides, and consecutive marks leave no gap.
        out.marks.push_back({ ep.tow, begin, out.bytes.size() });
    }
    return out;
}

ByteStream novatelStream(const Simulator& s)
{
    const Scenario& sc = s.scenario();
    ByteStream out;
    // Length of the writer's output at the end of the previous epoch. The writer gathers the whole
    // stream, so an epoch's range runs from here to the length after its last log.
    size_t written = 0;
    novatel::LogWriter w;
    for (size_t k = 0; k < s.epochs().size(); ++k) {
        const Epoch& ep = s.epochs()[k];
        const auto g = s.gpsData(k);
        if (k == 0) {
            novatel::IonUtc v;
            std::copy(g->ion, g->ion + 8, v.ion);
            v.A0 = g->utc[0];
            v.A1 = g->utc[1];
            v.tot = static_cast<uint32_t>(g->utc[2]);
            v.wnt = static_cast<uint32_t>(g->utc[3]);
            // The same week, and below the same leap seconds for now and later, so no coming
            // change is announced.
            v.wnlsf = v.wnt;
            v.dn = 7;
            v.leap = v.leapFuture = g->leapSeconds;
            w.ionutc(sc.week, ep.tow, v);
        }
        for (const _gnss_ephemeris& e : s.newEphemerides(k))
            w.gpsephem(sc.week, ep.tow, novatel::quantise(e));
        if (g->posValid) {
            double llh[3];
            xyz2llh(g->pos, llh, LLH_FERRARI, 20);
            novatel::BestPos p;
            p.lat = llh[0] * kRadToDeg;
            p.lon = llh[1] * kRadToDeg;
            p.height = llh[2];
            w.bestpos(sc.week, ep.tow, p);
        }
        w.observations(sc.week, ep.tow, g->obs);
        std::vector<novatel::GsvSat> view;
        for (int i = 0; i < g->svnav.count; ++i) {
            const gnss_svnav_t& v = g->svnav.data[i];
            // Stays 0 when the satellite has no observation or the C/N0 of its first signal is
            // NaN.
            int snr = 0;
            for (int j = 0; j < g->obs.count; ++j)
                if (g->obs.data[j].prn == v.prn && g->obs.data[j].sig[0].cn0 == g->obs.data[j].sig[0].cn0)
                    snr = static_cast<int>(std::lround(g->obs.data[j].sig[0].cn0));
            // The last % 360 is for the rounding: an azimuth of -0.3 becomes 359.7, rounds to 360
            // and is sent as 0.
            view.push_back({ v.prn, static_cast<int>(std::lround(v.el)),
                static_cast<int>(std::lround(std::fmod(v.az + 360.0, 360.0))) % 360, snr });
        }
        w.gsv(view);
        w.satellites(sc.week, ep.tow, g->svnav);
        out.marks.push_back({ ep.tow, written, w.bytes().size() });
        written = w.bytes().size();
    }
    out.bytes = w.bytes();
    return out;
}

std::vector<int> streamCorrectionEpochs(const Simulator& s, const StreamOptions& opt)
{
    std::vector<int> out;
    for (int t : s.correctionEpochs()) {
        const double since = t - s.scenario().start;
        bool dropped = false;
        // One covering outage is enough, so outages may overlap. With 300 to 330, the epochs at
        // 300 and at 330 are both dropped.
        for (const auto& [t0, t1] : opt.correctionOutages)
            dropped = dropped || (since >= t0 && since <= t1);
        if (!dropped) out.push_back(t);
    }
    return out;
}

namespace {

// Orbit and clock values of half the satellites, drawn by the seed, replaced
// by others inside the message's range.
void damage(_tarvo_data& d, uint64_t seed, int t)
{
    // Seeded with the epoch's time, so the damage does not depend on which other epochs are sent.
    // The 31, against 32 in damaged(), keeps these draws apart from the one that picks the epoch.
    Random r(seed, 31, static_cast<uint64_t>(t));
    // The exponent is uniform, not the value: 0 gives 1 m and 2 gives 100 m, so 0.1 to 1 m comes
    // up as often as 1 to 10 m.
    auto value = [&] { return (r.uniform() < 0.5 ? -1 : 1) * std::pow(10.0, r.uniform(-1.0, std::log10(200.0))); };
    for (int i = 0; i < d.ssr.count; ++i) {
        if (r.uniform() < 0.5) continue;
        tarvo_ssr_t& v = d.ssr.items[i];
        v.radial = value();
        v.along = value();
        v.cross = value();
        v.c0 = value();
    }
}

bool damaged(const Simulator& s, const StreamOptions& opt, int t)
{
    const double since = t - s.scenario().start;
    // Under half a second of difference counts as a match, so a listed 300.4 picks the epoch at
    // 300.
    for (double at : opt.damagedCorrections)
        if (std::fabs(since - at) < 0.5) return true;
    // One draw per epoch against the share: 0.05 damages about 5 epochs in 100, not exactly 5.
    return opt.damagedShare > 0 && Random(s.scenario().seed, 32, static_cast<uint64_t>(t)).uniform() < opt.damagedShare;
}

} // namespace

ByteStream correctionStream(const Simulator& s, const StreamOptions& opt)
{
    ByteStream out;
    for (int t : streamCorrectionEpochs(s, opt)) {
        const size_t begin = out.bytes.size();
        const std::unique_ptr<_tarvo_data> d = s.corrections(t);
        // Done before encoding and framing, so the CRC fits the damaged values and a reader cannot
        // reject them by it.
        if (damaged(s, opt, t)) damage(*d, s.scenario().seed, t);
        for (const auto& m : tarvoMessages(*d, s.scenario().tarvoMessage, opt.combinedOrbitClock))
            append(out.bytes, rtcm3Frame(m));
        // One mark spans all the frames of the epoch, so a replay hands them on together.
        out.marks.push_back({ static_cast<double>(t), begin, out.bytes.size() });
    }
    return out;
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot write " + path);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

void writeTruthPositions(const Simulator& s, const std::string& path)
{
    std::ofstream f(path);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << "# tow x y z: GPS second of week, receiver marker ECEF m (solid Earth tide taken off)\n";
    char line[160];
    for (const Epoch& ep : s.epochs()) {
        // Four decimals keep the position to 0.1 mm.
        std::snprintf(line, sizeof line, "%.3f %.4f %.4f %.4f\n", ep.tow, ep.position[0], ep.position[1],
            ep.position[2]);
        f << line;
    }
    if (!f) throw std::runtime_error("cannot write " + path);
}

} // namespace kerlon::test::sim
