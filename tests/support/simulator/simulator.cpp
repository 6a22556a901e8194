/*
 * Simulates the truth of a scenario and derives from it the observations, corrections, ephemerides
 * and receiver records. The constructor reads the broadcast file, draws the orbit, clock and
 * phase-bias errors of each satellite, and finally runs the epoch loop that fills m_epochs; the
 * const methods then read that stored state. Observations and corrections both take the satellite
 * truth and the atmosphere from the same functions, so without added noise or rounding they agree.
 * Random streams are keyed by purpose, satellite and epoch, so a draw added to one stream does not
 * shift another. An epoch index k counts recorded epochs, and a receiver outage records none.
 */
#include "support/simulator/simulator.h"

#include "gnss/rinexnav.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <limits>
#include <stdexcept>

namespace kerlon::test::sim {

namespace {

constexpr double kBlend = 1200.0; // s over which the truth moves from one ephemeris to the next

// Grid nodes of the correction service, {latitude, longitude} in degrees, id = index + 1.
constexpr double kNodes[32][2] = {
    { 34.0, 125.0 },
    { 34.0, 126.0 },
    { 34.0, 127.0 },
    { 34.0, 128.0 },
    { 34.0, 129.0 },
    { 35.0, 125.0 },
    { 35.0, 126.0 },
    { 35.0, 127.0 },
    { 35.0, 128.0 },
    { 35.0, 129.0 },
    { 35.0, 130.0 },
    { 36.0, 126.0 },
    { 36.0, 127.0 },
    { 36.0, 128.0 },
    { 36.0, 129.0 },
    { 36.0, 130.0 },
    { 37.0, 125.0 },
    { 37.0, 126.0 },
    { 37.0, 127.0 },
    { 37.0, 128.0 },
    { 37.0, 129.0 },
    { 37.0, 130.0 },
    { 38.0, 126.0 },
    { 38.0, 127.0 },
    { 38.0, 128.0 },
    { 38.0, 129.0 },
    { 38.0, 130.0 },
    { 38.5, 129.0 },
    { 38.0, 124.7 },
    { 33.1, 126.3 },
    { 37.5, 130.8 },
    { 37.2, 131.9 },
};

// The slope is zero at both ends, so the blended orbit enters and leaves a blend without a jump in
// speed. Examples: 0.25 gives 0.156, 0.5 gives 0.5, 0.75 gives 0.844.
double smoothstep(double x)
{
    x = std::clamp(x, 0.0, 1.0);
    return x * x * (3.0 - 2.0 * x);
}

// Radial, along-track and cross-track unit vectors of a position and velocity.
void racAxes(const Vec3& r, const Vec3& v, Vec3& er, Vec3& ea, Vec3& ec)
{
    // The along-track axis follows the velocity exactly and the radial axis completes the triad,
    // so it points outward but lies on r only where r and v are perpendicular. The order of the
    // factors fixes the signs; corrections are split and applied with this same function, and both
    // sides must agree.
    ea = unit(v);
    ec = unit(cross(r, v));
    er = cross(ea, ec);
}

// Position of a satellite seen from r at reception time t: transmission-time
// truth turned into the Earth-fixed frame of t; tau returns the light time.
SatTruth lightTime(const Simulator& s, int prn, const Vec3& r, double t, double& tau, Vec3& pos)
{
    // A first guess of 0.075 s stands for about 22 500 km. The satellite moves at a few km/s, so
    // each pass shrinks the error by roughly v / c, near 1e-5, and five passes are ample.
    tau = 0.075;
    SatTruth st;
    for (int i = 0; i < 5; ++i) {
        st = s.satellite(prn, t - tau);
        // Here pos is left unset, so callers must test valid before they use it. Validity depends
        // on the PRN and its ephemerides, not on the time.
        if (!st.valid) return st;
        pos = earthRotated(st.pos, tau);
        tau = norm(pos - r) / kC;
    }
    return st;
}

// The same in the engine's geometry: the transmission-time truth left in the
// Earth-fixed frame of its own time, and the range from r with the
// first-order Earth-rotation (Sagnac) term omega / c (x_s y_r - y_s x_r);
// the light time is that range over c.
SatTruth lightTimeFirstOrder(const Simulator& s, int prn, const Vec3& r, double t, double& range)
{
    double tau = 0.075;
    SatTruth st;
    for (int i = 0; i < 5; ++i) {
        st = s.satellite(prn, t - tau);
        if (!st.valid) return st;
        range = norm(st.pos - r) + kOmegaEarth / kC * (st.pos[0] * r[1] - st.pos[1] * r[0]);
        tau = range / kC;
    }
    return st;
}

} // namespace

Simulator::Simulator(const Scenario& scenario)
    : m_sc(scenario)
{
    // run tests m_antenna to decide whether antenna terms apply, so it stays empty when the
    // scenario names no antenna.
    if (!m_sc.antenna.empty()) m_antenna = Antenna::load(m_sc.antexPath, m_sc.antenna);
    rinex::NAVReader nav;
    if (m_sc.navPath.empty() || !nav.open(m_sc.navPath))
        throw std::runtime_error("simulator: cannot read the broadcast file '" + m_sc.navPath + "'");
    nav.load(false);
    for (int i = 0; i < 4; ++i) {
        m_ion[i] = nav.m_alpha[i];
        m_ion[4 + i] = nav.m_beta[i];
    }
    m_utc[0] = nav.m_A0, m_utc[1] = nav.m_A1, m_utc[2] = nav.m_T, m_utc[3] = nav.m_W;
    if (nav.m_leap > 0) m_leap = nav.m_leap;
    for (const _gnss_ephemeris& e : nav.ephemerides()) {
        // The PRN bounds protect the 32-entry m_sat table, which is indexed with PRN - 1.
        if (e.PRN < 1 || e.PRN > 32 || e.svh != 0 || e.A <= 0) continue;
        // A record whose orbit is another satellite's at the same time is a
        // broadcast-file fault: two satellites at one point. Keep the first.
        const auto twin = std::find_if(m_all.begin(), m_all.end(), [&e](const _gnss_ephemeris& o) {
            // Exact comparison of doubles is enough, as a repeated record carries identical
            // numbers. Records of the same PRN pass here and are thinned out by toe further down.
            return o.PRN != e.PRN && o.toe == e.toe && o.week == e.week && o.A == e.A && o.e == e.e
                && o.i0 == e.i0 && o.OMEGA0 == e.OMEGA0 && o.omega == e.omega && o.M0 == e.M0;
        });
        if (twin != m_all.end()) {
            std::cerr << "simulator: PRN " << e.PRN << " record of toe " << e.toe << " repeats the orbit of PRN "
                      << twin->PRN << "; dropped" << std::endl;
            continue;
        }
        m_all.push_back(e);
    }
    // The sort is stable, so of two records with equal PRN and toe the one that comes first in the
    // file stays first and is the one kept below.
    std::stable_sort(m_all.begin(), m_all.end(), [](const _gnss_ephemeris& a, const _gnss_ephemeris& b) {
        return a.PRN != b.PRN ? a.PRN < b.PRN : a.toe < b.toe;
    });
    for (int prn = 1; prn <= 32; ++prn) {
        SatModel& m = m_sat[prn - 1];
        // The lists hold pointers into m_all, so that vector must not change from here on. The
        // strict comparison drops a repeated toe: 324000, 324000, 331200 leaves two records.
        for (const _gnss_ephemeris& e : m_all)
            if (e.PRN == prn && (m.ephs.empty() || e.toe > m.ephs.back()->toe)) m.ephs.push_back(&e);
        for (size_t i = 1; i < m.ephs.size(); ++i) {
            const double mid = 0.5 * (m.ephs[i - 1]->toe + m.ephs[i]->toe);
            // The switch falls midway between the two toes, but late enough that the blend, which
            // starts kBlend / 2 earlier, begins at least 60 s after the new record's ttr. With
            // toes 331200 and 338400 the middle is 334800; a ttr of 334500 moves the switch to
            // 335160.
            double at = std::max(mid, m.ephs[i]->ttr + kBlend / 2 + 60.0);
            // Successive blends must not overlap, because satellite mixes just two ephemerides at
            // a time.
            if (!m.switchAt.empty()) at = std::max(at, m.switchAt.back() + kBlend + 60.0);
            m.switchAt.push_back(at);
        }
        Random r(m_sc.seed, 11, static_cast<uint64_t>(prn));
        const double scale[3] = { 0.4, 1.0, 0.6 }; // radial, along, cross
        for (int a = 0; a < 3; ++a) {
            // The amplitude is between half and all of the scaled size, with a random sign. An
            // orbit_error of 0.5 gives 0.1 to 0.2 m radially and 0.25 to 0.5 m along track.
            m.amp[a] = m_sc.orbitError * scale[a] * r.uniform(0.5, 1.0) * (r.uniform() < 0.5 ? -1 : 1);
            m.period[a] = r.uniform(3 * 3600.0, 12 * 3600.0);
            m.phase[a] = r.uniform(0, 2 * kPi);
        }
        m.c0 = r.uniform(-m_sc.clockError, m_sc.clockError);
        m.bias[0] = r.uniform(-m_sc.phaseBias, m_sc.phaseBias);
        m.bias[1] = r.uniform(-m_sc.phaseBias, m_sc.phaseBias);
    }
    // This has to come last: the epoch loop needs m_sat, m_antenna and m_leap in their final
    // state.
    run();
}

void Simulator::gridNode(int id, double& lat, double& lon)
{
    // id runs from 1 to 32 and indexes the table directly, so the caller must keep it in range.
    lat = kNodes[id - 1][0];
    lon = kNodes[id - 1][1];
}

void Simulator::dX(const SatModel& m, double t, double out[3]) const
{
    // Slow sine waves in radial, along and cross order, in metres. They are defined as broadcast
    // minus truth, which is why satellite subtracts them.
    for (int a = 0; a < 3; ++a)
        out[a] = m.amp[a] * std::sin(2 * kPi * (t - m_sc.start) / m.period[a] + m.phase[a]);
}

SatTruth Simulator::satellite(int prn, double t) const
{
    SatTruth st;
    if (prn < 1 || prn > 32) return st;
    const SatModel& m = m_sat[prn - 1];
    if (m.ephs.empty()) return st;
    // i ends as the number of switch times already passed, so ephs[i] is the ephemeris in force.
    // switchAt has one entry fewer than ephs, which keeps the index valid.
    size_t i = 0;
    while (i < m.switchAt.size() && t >= m.switchAt[i])
        ++i;
    // The two ephemerides blended at t and the weight of the second.
    size_t a = i, b = i;
    double w = 0;
    // The first branch is the second half of the blend around the last switch, the other the first
    // half of the blend around the next one. For a switch at 334800 the weight is 0.156 at 334500,
    // 0.5 at the switch from either side, and 0.844 at 335100.
    if (i > 0 && t - m.switchAt[i - 1] < kBlend / 2) {
        a = i - 1, b = i;
        w = smoothstep((t - (m.switchAt[i - 1] - kBlend / 2)) / kBlend);
    } else if (i < m.switchAt.size() && m.switchAt[i] - t <= kBlend / 2) {
        a = i, b = i + 1;
        w = smoothstep((t - (m.switchAt[i] - kBlend / 2)) / kBlend);
    }
    // Conventions mode evaluates the broadcast orbit and clock as the engine's
    // broadcast state function does: five fixed-point Kepler steps and the
    // relativistic clock term as -2 r.v / c^2 (physics mode: Kepler's
    // equation solved and the term F e sqrt(A) sin E of IS-GPS-200).
    const bool conv = m_sc.mode == Mode::Conventions;
    const KeplerSolve solve = conv ? KeplerSolve::FiveFixedPointSteps : KeplerSolve::Converged;
    const BroadcastState A = evalBroadcast(*m.ephs[a], t, solve);
    const BroadcastState B = a == b ? A : evalBroadcast(*m.ephs[b], t, solve);
    // Conventions mode takes the relativistic term out of the broadcast clock and puts the -2 r.v
    // / c^2 form in its place.
    auto clockOf = [conv](const BroadcastState& s) { return conv ? s.clock - s.relativity + s.relativityRv : s.clock; };
    const Vec3 pos = (1 - w) * A.pos + w * B.pos;
    const Vec3 vel = (1 - w) * A.vel + w * B.vel;
    const double clk = kC * ((1 - w) * clockOf(A) + w * clockOf(B));
    double d[3];
    dX(m, t, d);
    Vec3 er, ea, ec;
    racAxes(pos, vel, er, ea, ec);
    st.pos = pos - (d[0] * er + d[1] * ea + d[2] * ec);
    st.vel = vel;
    st.clock = clk + m.c0;
    st.relativity = -2.0 * dot(st.pos, st.vel) / kC;
    st.valid = true;
    st.eph = m.ephs[i];
    st.iode = st.eph->IODE;
    // i equals a or b in each case above, so the state of the ephemeris in force is already at
    // hand. Inside a blend the truth departs from it, and the corrections computed below absorb
    // the difference.
    const BroadcastState F = i == a ? A : B;
    st.broadcast = F.pos;
    st.broadcastClock = kC * clockOf(F);
    // The axes are rebuilt from the broadcast state, because whoever applies the corrections knows
    // that orbit and not the truth. The components therefore differ slightly from d even outside a
    // blend.
    racAxes(F.pos, F.vel, er, ea, ec);
    const Vec3 delta = F.pos - st.pos;
    st.radial = dot(delta, er), st.along = dot(delta, ea), st.cross = dot(delta, ec);
    // Truth minus broadcast, the opposite sense to the orbit components. Outside a blend it equals
    // m.c0.
    st.c0 = st.clock - st.broadcastClock;
    return st;
}

void Simulator::receiver(double t, Vec3& pos, Vec3& vel) const
{
    const double lat = m_sc.lat * kDeg, lon = m_sc.lon * kDeg;
    const Vec3 centre = geodeticToEcef(lat, lon, m_sc.height);
    if (!m_sc.kinematic) {
        pos = centre;
        vel = { 0, 0, 0 };
        return;
    }
    Vec3 e, n, u;
    enuAxes(lat, lon, e, n, u);
    // At the start the angle is 0, so the track begins at the scenario position heading east and
    // then turns south. With 12 m/s on 1500 m the angle grows by 0.008 rad/s, one lap in about 785
    // s. The circle lies in the local horizontal plane of that position.
    const double R = m_sc.trackRadius, a = m_sc.trackSpeed * (t - m_sc.start) / R;
    pos = centre + R * std::sin(a) * e + R * (std::cos(a) - 1.0) * n;
    vel = m_sc.trackSpeed * std::cos(a) * e + (-m_sc.trackSpeed * std::sin(a)) * n;
}

// The result is in metres. The caller passes the number of resets instead of having it computed
// from t, so that one epoch keeps a single count, and passing 0 gives the unbroken oscillator
// time. The steered clock ignores it.
double Simulator::receiverClock(double t, int resets) const
{
    const double dt = t - m_sc.start;
    if (!m_sc.driftingClock) return 12.5 + 0.8 * std::sin(2 * kPi * dt / 900.0);
    return kC * (2.0e-4 + m_sc.clockDrift * dt - 1e-3 * resets);
}

int Simulator::clockResets(double tag) const
{
    if (!m_sc.driftingClock) return 0;
    const double s = 2.0e-4 + m_sc.clockDrift * (tag - m_sc.start); // s
    // Counts the whole milliseconds that bring the offset back to within half a millisecond of
    // zero. At a drift of 1.5e-7 the offset reaches 0.5 ms after 2000 s; the count becomes 1 and
    // the offset continues from -0.5 ms. floor gives negative counts for a negative drift.
    return static_cast<int>(std::floor((s + 5e-4) / 1e-3));
}

double Simulator::zwdAt(double lat, double lon, double t) const
{
    // Arguments are in degrees, relative to 36 N 128 E. At the start and 37 N 129 E a zwd of 0.15
    // becomes 0.15 - 0.012 + 0.006 + 0.002 = 0.146 m.
    const double y = lat - 36.0, x = lon - 128.0;
    return m_sc.zwd - 0.012 * y + 0.006 * x + 0.002 * x * y
        + 0.01 * std::sin(2 * kPi * (t - m_sc.start) / 21600.0);
}

double Simulator::pressureAt(double lat, double lon, double h, double t) const
{
    if (m_sc.mode == Mode::Conventions) return standardPressure(h);
    const double p0
        = 1.5 * (lat - 36.0) - 1.0 * (lon - 128.0) + 0.8 * std::sin(2 * kPi * (t - m_sc.start) / 43200.0);
    // The anomaly p0 is in hPa at sea level and acts as a ratio, so it shrinks with height along
    // with the pressure.
    return standardPressure(h) * (1.0 + p0 / 1013.25);
}

double Simulator::vtecAt(double lat, double lon, double t) const
{
    const double sod = std::fmod(t - m_leap, 86400.0);
    // Local solar time is the UTC hour plus one hour per 15 degrees; the 48 keeps the fmod
    // argument positive for western longitudes. Leap seconds aside, 19:00 at 127.5 E gives 27.5,
    // hence 3.5 h. The cosine factor is 1.0 at 14 h and falls to 0.1 at 2 h.
    const double lt = std::fmod(sod / 3600.0 + lon / 15.0 + 48.0, 24.0);
    const double v
        = m_sc.vtec * (0.55 + 0.45 * std::cos(2 * kPi * (lt - 14.0) / 24.0)) * (1.0 + 0.03 * (lat - 36.0));
    return std::max(v, 0.5);
}

double Simulator::stecAt(const Vec3& r, const Vec3& sat, double t) const
{
    double lat, lon, h, el, az;
    ecefToGeodetic(r, lat, lon, h);
    elevationAzimuth(r, sat, false, el, az);
    // A grid node may see a satellite at or below its horizon, as corrections admits satellites
    // down to -5 degrees at the area centre. The slant factor is then taken at 1 degree.
    el = std::max(el, 1.0 * kDeg);
    double ipLat, ipLon, slant;
    piercePoint(lat, lon, el, az, ipLat, ipLon, slant);
    return slant * vtecAt(ipLat / kDeg, ipLon / kDeg, t) * kMetresPerTecu;
}

double Simulator::zhdAt(const Vec3& r, double t) const
{
    double lat, lon, h;
    ecefToGeodetic(r, lat, lon, h);
    return zenithHydrostatic(pressureAt(lat / kDeg, lon / kDeg, h, t), lat, h);
}

void Simulator::run()
{
    const Scenario& s = m_sc;
    // These arrays carry the lock state of a satellite from epoch to epoch: whether it is tracked,
    // how many passes it has begun, its integer ambiguities in cycles and its accumulated wind-up.
    bool tracked[32] = {};
    int passes[32] = {};
    long long N[32][2] = {};
    double wind[32] = {};
    // One interval before the start, so that a slip at 0 s falls inside the window of the first
    // epoch.
    double prevTag = s.start - s.interval;
    // Both ends count: 600 s at 1 s gives 601 epochs. The small term guards against quotients such
    // as 0.3 / 0.1, which comes out just below 3 and would lose an epoch.
    const long count = static_cast<long>(std::floor(s.duration / s.interval + 1e-9)) + 1;
    for (long k = 0; k < count; ++k) {
        const double T = s.start + k * s.interval;
        const double rel = T - s.start;
        bool outage = false;
        for (const Gap& g : s.gaps)
            outage |= g.prn == 0 && rel >= g.t0 && rel <= g.t1;
        if (outage) {
            // An outage breaks lock on every satellite, so the next recorded epoch draws new
            // ambiguities. Moving prevTag on also discards slips that fall inside the outage.
            std::fill(std::begin(tracked), std::end(tracked), false);
            prevTag = T;
            continue;
        }
        Epoch ep;
        ep.tow = T;
        // The receiver resets its clock between two measurements, so that
        // each epoch's tag, time and clock belong to one count of resets.
        const int resets = clockResets(T);
        // The tag T is the true time plus the receiver clock error, and that error is itself a
        // function of the true time. The clock rate is tiny, so a few substitutions settle it; a
        // 0.2 ms offset puts t at T - 0.0002 s.
        double t = T;
        for (int i = 0; i < 4; ++i)
            t = T - receiverClock(t, resets) / kC;
        ep.time = t;
        ep.clock = receiverClock(t, resets);
        const double phaseUnbroken = s.phaseContinuousAtReset ? receiverClock(t, 0) : ep.clock;
        receiver(t, ep.position, ep.velocity);
        // The solid Earth tide and the Sun (wind-up): conventions mode takes
        // the engine's models, the complete IERS displacement with its own
        // Sun and Moon series at the receiver's time tag; physics mode the
        // step-1 displacement.
        const double mjdUtc = gpsToMjd(s.week, t) - m_leap / 86400.0;
        const bool conv = s.mode == Mode::Conventions;
        const Vec3 sun = conv ? sunEcefConventions(mjdUtc) : sunEcef(mjdUtc);
        ep.tide = !s.tide ? Vec3 { 0, 0, 0 }
            : conv        ? solidTideConventions(ep.position, s.week, T, m_leap)
                          : solidTide(ep.position, sun, moonEcef(mjdUtc));
        const Vec3 r = ep.position + ep.tide;
        double lat, lon, h;
        ecefToGeodetic(r, lat, lon, h);
        ep.zhd = zhdAt(r, t);
        ep.zwd = zwdAt(lat / kDeg, lon / kDeg, t);
        const double mjd = gpsToMjd(s.week, t);
        for (int prn = 1; prn <= 32; ++prn) {
            const int j = prn - 1;
            double tau;
            Vec3 X;
            const SatTruth st = lightTime(*this, prn, r, t, tau, X);
            double el = -1, az = 0;
            if (st.valid) elevationAzimuth(r, X, false, el, az);
            bool inGap = false;
            for (const Gap& g : s.gaps)
                inGap |= g.prn == prn && rel >= g.t0 && rel <= g.t1;
            if (!st.valid || el < s.mask * kDeg || inGap) {
                tracked[j] = false;
                continue;
            }
            SatEpoch o {};
            o.prn = prn;
            if (!tracked[j]) { // rise: new ambiguities, wind-up starts again
                // The pass number is part of the key, so a satellite that returns after a gap or a
                // set gets fresh integers that are still reproducible.
                Random ra(s.seed, 21, static_cast<uint64_t>(prn), static_cast<uint64_t>(passes[j]++));
                N[j][0] = ra.integer(-200000, 200000);
                N[j][1] = ra.integer(-200000, 200000);
                wind[j] = 0;
                tracked[j] = true;
            }
            for (const Slip& sl : s.slips) {
                const bool hit = sl.prn == prn || sl.prn == 0 || (sl.prn < 0 && -sl.prn != prn);
                // The window is open at the previous tag and closed at this one, so a slip time
                // hits one epoch: with 30 s epochs, a slip at 610 s takes effect at 630 s.
                if (!hit || !(s.start + sl.t > prevTag && s.start + sl.t <= T)) continue;
                Random rs(s.seed, 22, static_cast<uint64_t>(prn), static_cast<uint64_t>(k));
                for (int f = 0; f < 2; ++f)
                    if (sl.freq & (1 << f)) {
                        // A draw from -20 to 19 with the non-negative values raised by one gives
                        // -20 to -1 or 1 to 20, so a slip cannot have zero size.
                        long long jump = rs.integer(-20, 19);
                        N[j][f] += jump >= 0 ? jump + 1 : jump;
                        (f == 0 ? o.slip1 : o.slip2) = true;
                    }
            }
            double e[4] = { 0, 0, 0, 0 };
            if (s.noise) {
                Random rn(s.seed, 23, static_cast<uint64_t>(k), static_cast<uint64_t>(prn));
                // At 30 degrees the sine is 0.5 and the sigmas double. The draws are ordered C1,
                // P2, L1, L2.
                const double sinEl = std::sin(el);
                e[0] = rn.normal() * s.codeSigma / sinEl;
                e[1] = rn.normal() * s.codeSigma / sinEl;
                e[2] = rn.normal() * s.phaseSigma / sinEl;
                e[3] = rn.normal() * s.phaseSigma / sinEl;
            }
            // The satellite position the model terms see, and the range.
            // Physics: the transmission-time position turned into the
            // reception-time frame. Conventions: as the engine forms them,
            // the position left in its own frame, seen along that direction
            // (elevation, azimuth, antenna, wind-up), the range with the
            // first-order Earth-rotation term, and the transmission time the
            // single-point stage derives from the ionosphere-free code:
            // tag - P_IF / c - dts with the broadcast clock dts (the code's
            // atmosphere and biases, nanoseconds, move the satellite by
            // fractions of a millimetre).
            Vec3 Xm = X;
            double satClock = st.clock;
            o.range = norm(X - r);
            double elMap = el, azMap = az, mh, mw;
            if (s.mode == Mode::Conventions) {
                // This position serves just to form the code that yields the transmission time;
                // Xm, the range, the elevation and the mapping functions are all replaced once ts
                // is known.
                Xm = lightTimeFirstOrder(*this, prn, r, t, o.range).pos;
                double geocentricAz;
                elevationAzimuth(r, Xm, true, elMap, geocentricAz);
                gmfMapping(mjd, lat, lon, h, elMap, mh, mw);
                // The ionosphere-free code but for the receiver antenna
                // (decimetres: a tenth of a micrometre here).
                const double alpha = kF1 * kF1 / (kF1 * kF1 - kF2 * kF2), beta = 1.0 - alpha;
                const double code = o.range + shapiroDelay(Xm, r) + ep.clock - st.clock + mh * ep.zhd + mw * ep.zwd
                    + beta * s.rcvDcb + alpha * e[0] + beta * e[1];
                // Starts without the satellite clock, then refines with the broadcast clock at the
                // latest estimate. That clock changes slowly, so three passes settle it.
                double ts = T - code / kC;
                for (int i = 0; i < 3; ++i)
                    ts = T - code / kC - satellite(prn, ts).broadcastClock / kC;
                // The state there as the engine forms it: the broadcast orbit
                // and clock of the ephemeris in force, with the corrections of
                // the latest correction epoch applied (the truth itself moves
                // off that inside the blend from one ephemeris to the next,
                // by up to a few hundredths of a millimetre over the travel time).
                const double step = s.correctionInterval;
                // The latest multiple of the correction interval not after T: with a step of 5 s,
                // T = 327603 uses 327600. The ephemeris evaluated next must be the one of that
                // state, since its corrections refer to that orbit and clock.
                const SatTruth sent = satellite(prn, std::floor(T / step + 1e-9) * step);
                const BroadcastState b = evalBroadcast(*sent.eph, ts, KeplerSolve::FiveFixedPointSteps);
                Vec3 er, ea, ec;
                racAxes(b.pos, b.vel, er, ea, ec);
                Xm = b.pos - (sent.radial * er + sent.along * ea + sent.cross * ec);
                satClock = kC * (b.clock - b.relativity + b.relativityRv) + sent.c0;
                o.range = norm(Xm - r) + kOmegaEarth / kC * (Xm[0] * r[1] - Xm[1] * r[0]);
                elevationAzimuth(r, Xm, true, elMap, geocentricAz);
                double geodeticEl;
                elevationAzimuth(r, Xm, false, geodeticEl, azMap);
                gmfMapping(mjd, lat, lon, h, elMap, mh, mw);
            } else {
                niellMapping(mjd, lat, h, elMap, mh, mw);
            }
            o.iode = st.iode;
            // satPos is the true position in the reception-time frame in both modes; modelPos is
            // the one the range and the other direction-dependent terms used, and the two differ
            // in conventions mode.
            o.satPos = X;
            o.modelPos = Xm;
            o.satClock = satClock;
            o.shapiro = shapiroDelay(Xm, r);
            o.el = el / kDeg, o.az = az / kDeg, o.mapElevation = elMap / kDeg;
            o.wetMapping = mw;
            o.tropo = mh * ep.zhd + mw * ep.zwd;
            // Uses X in both modes, as corrections does for the grid nodes, so that receiver and
            // grid see the same ionosphere.
            o.stec = stecAt(r, X, t);
            const double frac = windupFraction(Xm, r, sun);
            // Adds the whole number of cycles that keeps the wind-up within half a cycle of the
            // last epoch. After 0.48, a fraction of -0.47 gives round(0.95) = 1 and a wind-up of
            // 0.53, not a jump of nearly a cycle.
            o.windup = frac + std::round(wind[j] - frac);
            wind[j] = o.windup;
            o.N1 = N[j][0], o.N2 = N[j][1];
            o.antenna[0] = o.antenna[1] = 0;
            if (m_antenna) {
                const Vec3 los = unit(Xm - r);
                const double zen = 90.0 - elMap / kDeg;
                const double v1 = m_antenna->variation(0, zen, azMap / kDeg),
                             v2 = m_antenna->variation(1, zen, azMap / kDeg);
                const double alpha = kF1 * kF1 / (kF1 * kF1 - kF2 * kF2), beta = 1.0 - alpha;
                for (int f = 0; f < 2; ++f) {
                    // Since alpha + beta is 1, the combined value placed on both signals passes
                    // through the ionosphere-free combination unchanged.
                    const double pcv = s.mode == Mode::Conventions ? alpha * v1 + beta * v2 : (f ? v2 : v1);
                    o.antenna[f] = -dot(los, m_antenna->offsetEcef(f, lat, lon)) + pcv;
                }
            }
            const SatModel& m = m_sat[j];
            const double common = o.range + o.shapiro + ep.clock - o.satClock + o.tropo;
            const double c1 = common + o.antenna[0], c2 = common + o.antenna[1];
            o.C1 = c1 + o.stec + e[0];
            o.P2 = c2 + kGamma * o.stec + s.rcvDcb + e[1];
            // A phase that runs on through the clock resets keeps the
            // oscillator's time: whole milliseconds of it, whole cycles on both
            // frequencies, off the code's clock.
            const double phaseClock = phaseUnbroken - ep.clock;
            // The ionosphere advances the phase as much as it delays the code, hence the minus
            // sign. The satellite bias is subtracted here and sent unchanged by corrections, so
            // adding the sent value cancels it. One clock reset in phaseClock is 1 ms of light
            // travel, 1575420 cycles on L1 and 1227600 on L2.
            o.L1 = (c1 + phaseClock - o.stec + s.rcvPhaseBias[0] - m.bias[0] + e[2]) / kLambda1 + o.N1
                + o.windup;
            o.L2 = (c2 + phaseClock - kGamma * o.stec + s.rcvPhaseBias[1] - m.bias[1] + e[3]) / kLambda2
                + o.N2 + o.windup;
            ep.sats.push_back(o);
        }
        m_epochs.push_back(std::move(ep));
        prevTag = T;
    }
}

std::vector<int> Simulator::correctionEpochs() const
{
    std::vector<int> out;
    const double step = m_sc.correctionInterval;
    // Epochs lie on multiples of the step in seconds of week, not on the scenario start, which
    // matches the floor in run. A start at 327602 with a step of 5 begins at 327605.
    for (double t = std::ceil(m_sc.start / step) * step; t <= m_sc.end() + 1e-9; t += step)
        out.push_back(static_cast<int>(std::lround(t)));
    return out;
}

std::unique_ptr<_tarvo_data> Simulator::corrections(int epoch) const
{
    auto d = std::make_unique<_tarvo_data>();
    d->reset();
    const double t = epoch;
    d->epoch = static_cast<uint32_t>(epoch);
    d->interval = 1;
    d->iod = 0;
    d->received = d->expected = 0x7B; // sub-types 0, 1, 3, 4, 5, 6
    Vec3 node[32];
    for (int g = 0; g < 32; ++g) {
        node[g] = geodeticToEcef(kNodes[g][0] * kDeg, kNodes[g][1] * kDeg, 0.0);
        d->trop[g].zhd = zhdAt(node[g], t);
        d->trop[g].zwd = zwdAt(kNodes[g][0], kNodes[g][1], t);
        if (!m_sc.exactCorrections() && m_sc.quantise)
            d->trop[g] = { quantised(d->trop[g].zhd, 0.001), quantised(d->trop[g].zwd, 0.001) };
    }
    const Vec3 centre = geodeticToEcef(36.0 * kDeg, 128.0 * kDeg, 0.0);
    tarvo_integrity_t& in = d->integrity;
    in.flag = 0;
    in.netMask = 0x7F;
    in.nnets = 7;
    for (int n = 0; n < 7; ++n) {
        in.nets[n] = static_cast<uint8_t>(n + 1);
        in.trop[n] = { 0.015, 0.002 };
    }
    for (int prn = 1; prn <= 32; ++prn) {
        // The errors are taken at the correction epoch itself, not at a transmission time, as run
        // does when it looks up the state that was sent.
        const SatTruth st = satellite(prn, t);
        if (!st.valid) continue;
        // The signal that reaches the area's centre; the light time to the
        // nodes differs by under 3 ms, which moves the satellite's direction
        // by well under a microradian.
        double tau, el, az;
        Vec3 X;
        lightTime(*this, prn, centre, t, tau, X);
        elevationAzimuth(centre, X, false, el, az);
        // A satellite just under the horizon of the centre can be above that of a receiver near
        // the edge of the area, up to 3 degrees of latitude and 4 of longitude away.
        if (el < -5.0 * kDeg) continue;
        tarvo_ssr_t& s = d->ssr.next();
        std::memset(&s, 0, sizeof s);
        s.prn = prn;
        s.sat = prn - 1;
        s.iode = st.iode;
        s.iodc = st.eph->IODC;
        s.radial = st.radial, s.along = st.along, s.cross = st.cross;
        s.c0 = st.c0;
        s.nsig = 2;
        s.sig[0] = { 0, 0.0, m_sat[prn - 1].bias[0] };
        s.sig[1] = { 11, 0.0, m_sat[prn - 1].bias[1] };
        s.ngrid = 32;
        for (int g = 0; g < 32; ++g)
            s.grid[g] = { g + 1, stecAt(node[g], X, t) };
        if (!m_sc.exactCorrections() && m_sc.correctionNoise > 0) {
            // Keyed by epoch and PRN, so a message comes out the same however often and in
            // whatever order epochs are requested. Noise is added before rounding, so the sent
            // values still sit on the message grid.
            Random rn(m_sc.seed, 31, static_cast<uint64_t>(epoch), static_cast<uint64_t>(prn));
            const double sg = m_sc.correctionNoise;
            s.radial += sg * rn.normal(), s.along += sg * rn.normal(), s.cross += sg * rn.normal();
            s.c0 += sg * rn.normal();
            for (int g = 0; g < 32; ++g)
                s.grid[g].stec = std::max(s.grid[g].stec + 0.5 * sg * rn.normal(), 0.01);
        }
        if (!m_sc.exactCorrections() && m_sc.quantise) {
            s.radial = quantised(s.radial, 0.0001), s.along = quantised(s.along, 0.0004);
            s.cross = quantised(s.cross, 0.0004), s.c0 = quantised(s.c0, 0.0001);
            for (int k = 0; k < s.nsig; ++k)
                s.sig[k].phase_bias = quantised(s.sig[k].phase_bias, 0.01);
            // The field counts hundredths of a TECU while stec is in L1 metres, hence the scaling
            // both ways. One step is about 1.6 mm.
            for (int g = 0; g < 32; ++g)
                s.grid[g].stec = quantised(s.grid[g].stec / kMetresPerTecu, 0.01) * kMetresPerTecu;
        }
        // One index i ties together the sats, ura and iono entries, and it advances just for
        // satellites that are sent.
        const int i = in.nsats++;
        in.sats[i] = prn;
        // PRN 1 sets the top bit, 63, and PRN 32 sets bit 32.
        in.satMask |= 1ULL << (64 - prn);
        in.ura[i] = { 0.012, 0.003 };
        for (int n = 0; n < 7; ++n)
            in.iono[n][i] = { 0.025, 0.004 };
    }
    return d;
}

// Returns the records whose ttr lies after the previous recorded epoch and not after epoch k, so
// calling it for k = 0, 1, 2 and so on hands a record over once. The first record of a satellite
// counts as known from the beginning and comes with k = 0 even if its ttr is later. An index past
// the last epoch throws.
std::vector<_gnss_ephemeris> Simulator::newEphemerides(size_t k) const
{
    std::vector<_gnss_ephemeris> out;
    const double t1 = m_epochs.at(k).time;
    const double t0 = k == 0 ? -std::numeric_limits<double>::infinity() : m_epochs[k - 1].time;
    for (int prn = 1; prn <= 32; ++prn) {
        const SatModel& m = m_sat[prn - 1];
        for (size_t i = 0; i < m.ephs.size(); ++i) {
            const double at = i == 0 ? -std::numeric_limits<double>::infinity() : m.ephs[i]->ttr;
            if ((k == 0 && at <= t1) || (at > t0 && at <= t1)) out.push_back(*m.ephs[i]);
        }
    }
    return out;
}

// The cumulative counterpart of newEphemerides: copies of all records received by true time t,
// under the same rule for a satellite's first record.
_gnss_ephemeris_db Simulator::ephemerisStore(double t) const
{
    _gnss_ephemeris_db db;
    for (int prn = 1; prn <= 32; ++prn) {
        const SatModel& m = m_sat[prn - 1];
        for (size_t i = 0; i < m.ephs.size(); ++i)
            if (i == 0 || m.ephs[i]->ttr <= t) db[prn].push_back(*m.ephs[i]);
    }
    return db;
}

std::unique_ptr<_gps_data> Simulator::gpsData(size_t k) const
{
    const Epoch& ep = m_epochs.at(k);
    auto g = std::make_unique<_gps_data>();
    g->week = m_sc.week;
    g->tow = ep.tow;
    g->posValid = true;
    Random rp(m_sc.seed, 41, static_cast<uint64_t>(k));
    // The position includes the tide, as the observations do, plus 1.5 m of noise on each ECEF
    // axis when noise is on.
    for (int i = 0; i < 3; ++i)
        g->pos[i] = ep.position[i] + ep.tide[i] + (m_sc.noise ? 1.5 * rp.normal() : 0.0);
    if (k == 0) {
        Vec3 e, n, u;
        enuAxes(m_sc.lat * kDeg, m_sc.lon * kDeg, e, n, u);
        for (int i = 0; i < 3; ++i)
            g->pos[i] += m_sc.firstPositionOffset[0] * n[i] + m_sc.firstPositionOffset[1] * e[i];
    }
    g->obs.clear();
    g->obs.week = m_sc.week;
    g->obs.tow = ep.tow;
    g->svnav.count = 0;
    g->svnav.week = m_sc.week;
    g->svnav.tow = ep.tow;
    const Vec3 r = ep.position + ep.tide;
    for (const SatEpoch& s : ep.sats) {
        gnss_obs_t& o = g->obs.entry(s.prn - 1, s.prn);
        const double cn0 = 32.0 + 18.0 * std::sin(s.el * kDeg);
        // The carrier phase is stored with the opposite sign to the simulated one, which grows
        // with range. The signal strength rises from 41 at 30 degrees elevation to 50 at the
        // zenith.
        o.sig[0].P = s.C1, o.sig[0].L = -s.L1, o.sig[0].cn0 = cn0;
        o.sig[1].P = s.P2, o.sig[1].L = -s.L2, o.sig[1].cn0 = cn0 - 6.0;
        // st supplies the ephemeris in force; the position and clock handed out are the plain
        // broadcast values, without the simulated errors.
        const SatTruth st = satellite(s.prn, ep.time - s.range / kC);
        const BroadcastState b = evalBroadcast(*st.eph, ep.time - s.range / kC);
        const Vec3 x = earthRotated(b.pos, s.range / kC);
        gnss_svnav_t& v = g->svnav.next();
        v.prn = s.prn, v.sat = s.prn - 1;
        v.x = x[0], v.y = x[1], v.z = x[2];
        v.clk = kC * b.clock;
        double el, az;
        elevationAzimuth(r, x, false, el, az);
        v.el = el / kDeg, v.az = az / kDeg;
    }
    g->neph = 0;
    for (int prn = 1; prn <= 32; ++prn) {
        const SatModel& m = m_sat[prn - 1];
        const _gnss_ephemeris* latest = nullptr;
        for (size_t i = 0; i < m.ephs.size(); ++i)
            if (i == 0 || m.ephs[i]->ttr <= ep.time) latest = m.ephs[i];
        if (latest) g->putEphemeris(*latest);
    }
    std::copy(m_ion, m_ion + 8, g->ion);
    g->leapSeconds = m_leap;
    std::copy(m_utc, m_utc + 4, g->utc);
    return g;
}

} // namespace kerlon::test::sim
