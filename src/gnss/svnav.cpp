/*
 * Computes GPS satellite positions, clock corrections and directions as seen from a receiver, and
 * reduces epochs to shared satellites. The svnav overloads for lists pick ephemerides with
 * selectEphemerides, run computeSatellite on each and drop those below the mask. common1epoch and
 * commonlist work on such state lists together with observations, trimming both in place through
 * removeUncommon. Nothing is kept between calls; results go to the caller's buffers.
 */
#include "gnss/svnav.h"

#include <cmath>
#include <iostream>
#include <limits>

#include "gnss/frames.h"
#include "gnss/gpstime.h"
#include "gnss/orbit.h"
#include "quorra/assert.h"

using namespace gpsconst;

namespace {

constexpr double PI = 3.141592653589793;
constexpr double R2D = 180.0 / PI;

struct SatelliteFix {
    double pos[3];
    double clk; // m
    double el; // rad
    double az; // rad
};

// Position at the transmission time of a signal received at t by rr (five
// light-time passes from 0.075 s), clock correction and direction.
SatelliteFix computeSatellite(const double* rr, const _gnss_ephemeris& eph, double t)
{
    const double tk = towfold(t - eph.toe);
    const double E
        = solveKeplerEquation(eph.M0 + (std::sqrt(MU / (eph.A * eph.A * eph.A)) + eph.deltan) * tk, eph.e);
    const double rel = F_REL * eph.e * std::sqrt(eph.A) * std::sin(E);
    SatelliteFix f;
    // Position and travel time depend on each other, so each pass places the satellite at t - tau
    // and derives a new tau from the range; 2.1e7 m gives about 0.070 s.
    double tau = 0.075;
    for (int pass = 0; pass < 5; ++pass) {
        svpeph(t - tau, eph, tau, f.pos);
        const double rho = std::sqrt((f.pos[0] - rr[0]) * (f.pos[0] - rr[0])
            + (f.pos[1] - rr[1]) * (f.pos[1] - rr[1]) + (f.pos[2] - rr[2]) * (f.pos[2] - rr[2]));
        const double dt = towfold(t - tau - eph.toc);
        // Subtracting tgd fits the broadcast clock polynomial to a single-frequency L1 user; rel
        // is the relativistic term of the eccentric orbit, and C turns seconds into metres.
        f.clk = (rel + eph.af0 + eph.af1 * dt + eph.af2 * dt * dt - eph.tgd) * C;
        tau = (rho + f.clk) / C;
    }
    elevaz(rr, f.pos, &f.el, &f.az);
    return f;
}

// Selects, for each PRN of the list in order, the first ephemeris of ephs with
// that (positive) PRN whose t - toe, folded, is at most 7200 s. Returns the
// number selected; sel receives pointers (room for nprns).
int selectEphemerides(
    const gnss_ephemeris_list_t& ephs, const int* prns, int nprns, double t, const _gnss_ephemeris** sel)
{
    // The stated count is limited to 0..MAXEPH before it bounds the loop over items.
    const int count = ephs.count < 0 ? 0 : (ephs.count > MAXEPH ? MAXEPH : ephs.count);
    int n = 0;
    for (int i = 0; i < nprns; ++i) {
        for (int k = 0; k < count; ++k) {
            const _gnss_ephemeris& e = ephs.items[k];
            if (e.PRN > 0 && e.PRN == prns[i] && towfold(t - e.toe) <= EPH_WINDOW) {
                sel[n++] = &e;
                break;
            }
        }
    }
    return n;
}

// Four unknowns, three coordinates and the receiver clock, need four satellites.
bool tooFew(int n)
{
    if (n >= 4) return false;
    std::cout << "svnav : numStats(" << n << ") < 4" << std::endl;
    return true;
}

bool contains(const int* values, int n, int v)
{
    for (int i = 0; i < n; ++i)
        if (values[i] == v) return true;
    return false;
}

// Keeps in common[0..n) only the values for which keep(value) holds.
template <typename Keep> int filter(int* common, int n, Keep keep)
{
    // m never passes i, so writing in place overwrites only values already tested.
    int m = 0;
    for (int i = 0; i < n; ++i)
        if (keep(common[i])) common[m++] = common[i];
    return m;
}

// Removes from entries[0..count) those whose sat is not common, compacts the
// rest to the front in order and marks the vacated entries with -1.
template <typename Entry> void removeUncommon(Entry* entries, int& count, const int* common, int ncommon)
{
    // used keeps the original length, since count drops while entries are marked. Satellites 3, 7,
    // 12 with 3 and 12 common end as 3, 12, -1 with count 2.
    const int used = count < 0 ? 0 : (count > 32 ? 32 : count);
    for (int i = 0; i < used; ++i) {
        if (!contains(common, ncommon, entries[i].sat)) {
            entries[i].sat = -1;
            entries[i].prn = -1;
            --count;
        }
    }
    int m = 0;
    for (int i = 0; i < used; ++i) {
        if (entries[i].sat == -1 && entries[i].prn == -1) continue;
        if (m != i) entries[m] = entries[i];
        ++m;
    }
    for (int i = m; i < used; ++i) {
        entries[i].sat = -1;
        entries[i].prn = -1;
    }
}

int usedCount(int count)
{
    return count < 0 ? 0 : (count > 32 ? 32 : count);
}

bool inStates(const gnss_svnav_list& l, int sat)
{
    for (int i = 0; i < usedCount(l.count); ++i)
        if (l.data[i].sat == sat) return true;
    return false;
}

// With needPseudorange, an entry whose first signal has a NaN or infinite P counts as absent.
bool inObservations(const _gnss_obs& o, int sat, bool needPseudorange)
{
    for (int i = 0; i < usedCount(o.count); ++i)
        if (o.data[i].sat == sat && (!needPseudorange || std::isfinite(o.data[i].sig[0].P))) return true;
    return false;
}

// Starts from the distinct satellites in the first epoch's states, strikes those missing from
// another state list, then those without a finite pseudorange in every observation set. Trimming
// waits until the set is final, so no epoch keeps a satellite that a later one lacks. With n below
// 1 it returns 0 and changes nothing.
template <typename At> int commonEpochs(At at, int n)
{
    // clang-format off
    QASSERT(MAXSTA>=n);
    // clang-format on
    if (n < 1) return 0;
    int common[32];
    int nc = 0;
    const gnss_svnav_list& first = at(0).svnav;
    for (int i = 0; i < usedCount(first.count); ++i)
        if (first.data[i].sat >= 0 && !contains(common, nc, first.data[i].sat))
            common[nc++] = first.data[i].sat;
    for (int k = 1; k < n; ++k) {
        const gnss_svnav_list& l = at(k).svnav;
        nc = filter(common, nc, [&](int sat) { return inStates(l, sat); });
    }
    for (int k = 0; k < n; ++k) {
        const _gnss_obs& o = at(k).obs;
        nc = filter(common, nc, [&](int sat) { return inObservations(o, sat, true); });
    }
    for (int k = 0; k < n; ++k) {
        _gps_data& d = at(k);
        // Each common satellite is in each list, so a list of exactly nc entries holds nothing
        // else and needs no trimming.
        if (nc < d.svnav.count) removeUncommon(d.svnav.data, d.svnav.count, common, nc);
        if (nc < d.obs.count) removeUncommon(d.obs.data, d.obs.count, common, nc);
    }
    return nc;
}

} // namespace

// Turns the line from receiver to satellite into east, north and up at the receiver. Elevation is
// the arcsine of up over range; azimuth runs clockwise from north, with due west at -PI / 2. Both
// are in radians.
void elevaz(const double* rr, const double* rs, double* el, double* az)
{
    const double d[3] = { rs[0] - rr[0], rs[1] - rr[1], rs[2] - rr[2] };
    const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    double llh[3];
    xyz2llh_newton(rr, llh);
    double enu[3];
    xyz2enu2(d, llh[0], llh[1], enu);
    *el = std::asin(enu[2] / r);
    *az = std::atan2(enu[0], enu[1]);
}

int svnav(const double* rr, const _gnss_ephemeris& eph, double mask, double t, double* x, double* y,
    double* z, double* clk, double* el, double* az)
{
    const SatelliteFix f = computeSatellite(rr, eph, t);
    *el = f.el * R2D;
    *az = f.az * R2D;
    *clk = 0.0;
    // Written this way, a NaN elevation is rejected like a low one. The caller then gets the
    // direction and a zero clock, but x, y and z stay untouched.
    if (!(f.el >= mask)) return 0;
    *x = f.pos[0];
    *y = f.pos[1];
    *z = f.pos[2];
    *clk = f.clk;
    return 1;
}

int svnav(const double* rr, const gnss_ephemeris_list_t& ephs, double mask, const int* prns, int nprns,
    double t, gnss_svnav_list& list)
{
    for (gnss_svnav_t& e : list.data)
        e.prn = e.sat = -1;
    list.count = 0;
    // A PRN list never selects more ephemerides than the flat list holds.
    const _gnss_ephemeris* sel[MAXEPH * 8];
    const int n = selectEphemerides(ephs, prns, nprns < MAXEPH * 8 ? nprns : MAXEPH * 8, t, sel);
    // -1 tells of fewer than four selected ephemerides; fewer than four satellites above the mask
    // still return their count.
    if (tooFew(n)) return -1;
    int visible = 0;
    for (int i = 0; i < n; ++i) {
        const _gnss_ephemeris& eph = *sel[i];
        const SatelliteFix f = computeSatellite(rr, eph, t);
        const double el = f.el * R2D;
        if (!(el >= mask)) continue;
        ++visible;
        if (list.count <= 30) {
            gnss_svnav_t& s = list.next();
            s.prn = eph.PRN;
            s.sat = prn2sat(eph.PRN);
            s.x = f.pos[0];
            s.y = f.pos[1];
            s.z = f.pos[2];
            s.clk = f.clk;
            s.az = f.az * R2D;
            s.el = el;
            s.iono = GNSS_NAN;
            s.trop = GNSS_NAN;
        }
    }
    // A satellite that found no room is still counted in visible, so week and tow are written only
    // when all visible ones were stored.
    if (visible == list.count) {
        list.week = 0;
        list.tow = t;
    } else {
        std::cerr << "svnav:: num. of SV  mismatch" << std::endl;
    }
    return visible;
}

int svnav(const double* rr, const gnss_ephemeris_list_t& ephs, double mask, const int* prns, int nprns,
    double t, double* sv, int* prnsOut, double* el, double* az)
{
    const double qnan = std::numeric_limits<double>::quiet_NaN();
    // 131 is a header of 3 plus 4 values for each of 32 slots. When -1 is returned, the arrays
    // keep these defaults.
    for (int i = 0; i < 131; ++i)
        sv[i] = qnan;
    for (int i = 0; i < 32; ++i) {
        prnsOut[i] = 0;
        el[i] = qnan;
        az[i] = qnan;
    }
    const _gnss_ephemeris* sel[MAXEPH * 8];
    const int n = selectEphemerides(ephs, prns, nprns < MAXEPH * 8 ? nprns : MAXEPH * 8, t, sel);
    if (tooFew(n)) return -1;
    int visible = 0;
    for (int i = 0; i < n; ++i) {
        const _gnss_ephemeris& eph = *sel[i];
        const SatelliteFix f = computeSatellite(rr, eph, t);
        const double elDeg = f.el * R2D;
        if (!(elDeg >= mask)) continue;
        // The PRN array holds 32 values; a longer run of repeated PRNs is counted
        // but not stored past it.
        if (visible < 32) prnsOut[visible] = eph.PRN;
        ++visible;
        const int idx = eph.PRN > 32 ? 0 : eph.PRN - 1;
        // Position and clock go to the slot of the PRN, whereas prnsOut fills in order of
        // selection: PRN 5 has idx 4 and takes sv[19] to sv[22].
        double* o = sv + 3 + 4 * idx;
        o[0] = f.pos[0];
        o[1] = f.pos[1];
        o[2] = f.pos[2];
        o[3] = f.clk;
        el[idx] = elDeg;
        az[idx] = f.az * R2D;
    }
    sv[0] = visible;
    sv[1] = 0.0;
    sv[2] = t;
    return visible;
}

int common1epoch(_gps_data* epochs, int n)
{
    return commonEpochs([epochs](int k) -> _gps_data& { return epochs[k]; }, n);
}

int common1epoch(_gps_data** epochs, int n)
{
    return commonEpochs([epochs](int k) -> _gps_data& { return *epochs[k]; }, n);
}

// Keeps in both lists just the satellites they share and returns how many distinct ones there are.
// Unlike in commonEpochs, an observation without a finite pseudorange stays.
int commonlist(_gnss_obs& obs, gnss_svnav_list& list)
{
    int common[32];
    int nc = 0;
    for (int i = 0; i < usedCount(obs.count); ++i) {
        const int sat = obs.data[i].sat;
        if (inStates(list, sat) && !contains(common, nc, sat)) common[nc++] = sat;
    }
    if (nc < list.count) removeUncommon(list.data, list.count, common, nc);
    if (nc < obs.count) removeUncommon(obs.data, obs.count, common, nc);
    return nc;
}
