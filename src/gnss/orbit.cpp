/*
 * Evaluates satellite orbits and clocks from stored ephemerides and builds epoch states and ranges
 * on top. Two paths share the orbit model: svpeph and svcbeph give position and clock for a
 * pseudorange, while velocity serves bcvelo and loadnav with position, velocity and clock at a
 * given time. The two also select differently: satelliteAtTransmission takes the nearest toe,
 * loadnav applies the rule in EphemerisChoice. Nothing is kept between calls, so results depend on
 * the arguments alone, and callers own the output arrays.
 */
#include "gnss/orbit.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>

#include "gnss/gpstime.h"

using namespace gpsconst;

namespace {

// Columns of the ephemeris table.
enum {
    // NAVReader::ephem2array writes its rows in this same order by plain index, so a column moved
    // here must be moved there too.
    EPH_PRN = 0,
    EPH_M0 = 1,
    EPH_DELTAN = 2,
    EPH_E = 3,
    EPH_SQRTA = 4,
    EPH_OMEGA0 = 5,
    EPH_I0 = 6,
    EPH_OMEGA = 7,
    EPH_OMEGADOT = 8,
    EPH_IDOT = 9,
    EPH_CUC = 10,
    EPH_CUS = 11,
    EPH_CRC = 12,
    EPH_CRS = 13,
    EPH_CIC = 14,
    EPH_CIS = 15,
    EPH_TOE = 16,
    EPH_IODE = 17,
    EPH_WEEK = 18,
    EPH_TOC = 19,
    EPH_AF0 = 20,
    EPH_AF1 = 21,
    EPH_AF2 = 22,
    EPH_TGD = 23,
    EPH_SVH = 24
};

// The orbit and clock elements that the velocity evaluation reads, from either
// a record or a table row.
struct Elements {
    // A is the semi-major axis itself, not its root. TGD is left out because velocity returns a
    // clock without it; loadnav reports it separately.
    double toe, toc, A, e, i0, OMEGA0, omega, M0, OMEGAdot, deltan, idot;
    double cuc, cus, crc, crs, cic, cis, af0, af1, af2;
};

Elements fromRecord(const _gnss_ephemeris& e)
{
    // The initialiser is positional and all members are double, so a swapped pair would compile
    // silently. The order must follow the declaration of Elements, here and in fromRow.
    return Elements { e.toe, e.toc, e.A, e.e, e.i0, e.OMEGA0, e.omega, e.M0, e.OMEGAdot, e.deltan, e.idot,
        e.cuc, e.cus, e.crc, e.crs, e.cic, e.cis, e.af0, e.af1, e.af2 };
}

Elements fromRow(const double* r)
{
    // The table stores the square root of the semi-major axis, while velocity expects the axis,
    // hence the squaring.
    const double sqrtA = r[EPH_SQRTA];
    return Elements { r[EPH_TOE], r[EPH_TOC], sqrtA * sqrtA, r[EPH_E], r[EPH_I0], r[EPH_OMEGA0], r[EPH_OMEGA],
        r[EPH_M0], r[EPH_OMEGADOT], r[EPH_DELTAN], r[EPH_IDOT], r[EPH_CUC], r[EPH_CUS], r[EPH_CRC],
        r[EPH_CRS], r[EPH_CIC], r[EPH_CIS], r[EPH_AF0], r[EPH_AF1], r[EPH_AF2] };
}

double velocity(const Elements& k, double t, double* pos, double* vel)
{
    const double A = k.A, e = k.e;
    const double n = std::sqrt(MU / (A * A * A)) + k.deltan;
    const double tk = towfold(t - k.toe);
    const double M = k.M0 + n * tk;
    // Five fixed-point steps replace the Newton solver. The starting error is at most e and each
    // step shrinks it by at least the factor e, so e = 0.01 leaves about 1e-12 rad. For a large e
    // the step count would no longer be enough, and nothing signals that.
    double E = M;
    for (int i = 0; i < 5; ++i)
        E = M + e * std::sin(E);
    const double sE = std::sin(E), cE = std::cos(E);
    const double sq = std::sqrt(1.0 - e * e);
    // Both arguments lack the common divisor 1 - e cos E. It is positive for e below 1, so atan2
    // gives the same angle without it.
    const double nu = std::atan2(sq * sE, cE - e);
    const double phi = nu + k.omega;
    const double s2p = std::sin(2.0 * phi), c2p = std::cos(2.0 * phi);
    const double u = phi + k.cus * s2p + k.cuc * c2p;
    const double r = A * (1.0 - e * cE) + k.crs * s2p + k.crc * c2p;
    const double inc = k.i0 + k.idot * tk + k.cis * s2p + k.cic * c2p;
    // OMEGA0 is referred to the start of the week, so the Earth's turn over toe comes off as well
    // as the turn over tk. This makes pos Earth-fixed at t.
    const double Omega = k.OMEGA0 + (k.OMEGAdot - OMEGA_E) * tk - OMEGA_E * k.toe;
    const double su = std::sin(u), cu = std::cos(u);
    const double si = std::sin(inc), ci = std::cos(inc);
    const double sO = std::sin(Omega), cO = std::cos(Omega);
    const double xp = r * cu, yp = r * su;
    pos[0] = xp * cO - yp * ci * sO;
    pos[1] = xp * sO + yp * ci * cO;
    pos[2] = yp * si;

    const double den = 1.0 - e * cE;
    const double Edot = n / den;
    const double nudot = n * sq / (den * den);
    const double s2u = std::sin(2.0 * u), c2u = std::cos(2.0 * u);
    // The factor 2 nudot comes from differentiating the double angle: omega is constant, so the
    // angle advances at the rate of the true anomaly.
    const double udot = nudot * (1.0 + 2.0 * (k.cus * c2u - k.cuc * s2u));
    const double rdot = A * e * sE * Edot + 2.0 * nudot * (k.crs * c2u - k.crc * s2u);
    const double idot = k.idot + 2.0 * nudot * (k.cis * c2u - k.cic * s2u);
    const double Odot = k.OMEGAdot - OMEGA_E;
    const double xpdot = rdot * cu - r * udot * su;
    const double ypdot = rdot * su + r * udot * cu;
    // X1 and Y1 are the velocity along and across the node line. Odot already has the Earth rate
    // taken off, so the result is the velocity relative to the rotating Earth, not an inertial
    // one.
    const double X1 = xpdot - Odot * yp * ci;
    const double Y1 = ypdot * ci - yp * idot * si + Odot * xp;
    vel[0] = X1 * cO - Y1 * sO;
    vel[1] = Y1 * cO + X1 * sO;
    vel[2] = ypdot * si + yp * idot * ci;

    // The clock polynomial counts from toc, the orbit from toe; the two epochs may differ and must
    // not be interchanged.
    const double dt = towfold(t - k.toc);
    // The relativistic term uses the product of position and velocity. The Earth-fixed velocity
    // serves here because the frame rotation adds only a part perpendicular to the position, which
    // drops out of the product.
    const double rv = pos[0] * vel[0] + pos[1] * vel[1] + pos[2] * vel[2];
    return k.af0 + k.af1 * dt + k.af2 * dt * dt - 2.0 * rv / C2;
}

// The selection rule of findcloset and of the table form of loadnav, fed the
// candidates in order. Preferred are the window candidates, toe at or up to
// 7200 s after t (folded t - toe in (-7200, 0]), and among them the largest
// toe, a toe of the next week counting a week later; without one, the nearest
// toe. Ties keep the first candidate.
class EphemerisChoice {
public:
    explicit EphemerisChoice(double t)
        : m_t(t)
    {
    }
    void add(int index, double toe)
    {
        const double raw = m_t - toe;
        const double d = towfold(raw);
        if (d > -EPH_WINDOW && d <= 0.0) {
            // Without the added week a toe just past the rollover would look oldest. With t =
            // 604000 and toe = 0, raw is 604000, d is -800, and cmp becomes 604800, which beats a
            // toe of 604700 in the current week.
            const double cmp = raw > GPS_HALF_WEEK_SECONDS ? toe + GPS_WEEK_SECONDS : toe;
            if (m_window < 0 || cmp > m_windowToe) {
                m_window = index;
                m_windowToe = cmp;
            }
        } else if (m_nearest < 0 || std::fabs(d) < m_nearestAbs) {
            m_nearest = index;
            m_nearestAbs = std::fabs(d);
        }
    }
    // The chosen index, or -1 when no candidate was given.
    int result() const { return m_window >= 0 ? m_window : m_nearest; }

private:
    double m_t;
    // An index of -1 means none yet; the toe or distance stored beside it has no meaning until the
    // index is set.
    int m_window = -1;
    double m_windowToe = 0.0;
    int m_nearest = -1;
    double m_nearestAbs = 0.0;
};

// The ephemeris of the list nearest in time (first of equal ones), or null.
const _gnss_ephemeris* nearestEphemeris(const std::vector<_gnss_ephemeris>& list, double t)
{
    // The pointer returned refers to an element of the list, so it is valid only while the list is
    // unchanged.
    const _gnss_ephemeris* best = nullptr;
    double bestAbs = 0.0;
    for (const _gnss_ephemeris& e : list) {
        const double d = std::fabs(towfold(t - e.toe));
        if (!best || d < bestAbs) {
            best = &e;
            bestAbs = d;
        }
    }
    return best;
}

// Position and clock of one satellite from its L1 pseudorange P at receiver
// time t; false when the store holds no ephemeris of prn.
bool satelliteAtTransmission(
    const _gnss_ephemeris_db& db, int prn, double t, double P, double* pos, double* clk)
{
    const _gnss_ephemeris* eph = nearestEphemeris(db[prn], t);
    if (!eph) return false;
    *clk = svcbeph(t - P * INV_C, *eph);
    // P / c leads to the satellite's own clock reading, so the clock correction is added to reach
    // the true travel time. P = 22500000 m and clk = 30000 m give 0.07505 + 0.00010 = 0.07515 s.
    // The same tau then sets both the orbit time and the frame rotation.
    const double tau = *clk * INV_C + P * INV_C;
    svpeph(t - tau, *eph, tau, pos);
    return true;
}

void fillNaN(double* p, int n)
{
    for (int i = 0; i < n; ++i)
        p[i] = GNSS_NAN;
}

} // namespace

double solveKeplerEquation(double M, double e)
{
    // Newton on M reduced to (-pi, pi], where the tolerance is far above the
    // spacing of doubles; the whole turns taken off are added back, so that E
    // follows M. A large M (a time that was not a time of week) could otherwise
    // step by one unit in the last place for ever. The equation is odd in M and
    // E, and the starting value is good on [0, pi] (at most a dozen steps for
    // every e below 1), so a negative M is solved as -E(-M).
    constexpr double TWO_PI = 2.0 * 3.141592653589793;
    // For M = 7.0 one turn comes off, leaving 0.7168 to solve, and 2 pi is added to the result.
    double turns = std::round(M / TWO_PI);
    double Mr = M - turns * TWO_PI;
    // Rounding can land on the excluded end: M = pi rounds to one turn and leaves -pi, which is
    // moved back to pi with turns at 0.
    if (Mr <= -TWO_PI / 2) {
        Mr += TWO_PI;
        turns -= 1.0;
    } else if (Mr > TWO_PI / 2) {
        Mr -= TWO_PI;
        turns += 1.0;
    }
    const double sign = Mr < 0 ? -1.0 : 1.0;
    const double Ma = std::fabs(Mr);
    // A first-order estimate close to the root: Ma = 1 and e = 0.01 start at about 1.00846, within
    // 1e-6 of the solution.
    double E = Ma + e * std::sin(Ma) / (1.0 - std::sin(Ma + e) + std::sin(Ma));
    for (int it = 0; it < KEPLER_MAX_ITERATIONS; ++it) {
        // The divisor is the derivative of Kepler's equation and stays positive for every e below
        // 1, so the step cannot divide by zero there.
        const double next = E - (E - e * std::sin(E) - Ma) / (1.0 - e * std::cos(E));
        // A NaN compares false and ends the loop at once.
        if (!(std::fabs(next - E) > KEPLER_TOL))
            return turns == 0.0 ? sign * next : sign * next + turns * TWO_PI;
        E = next;
    }
    return std::numeric_limits<double>::quiet_NaN(); // no convergence
}

double svpeph(double t, double toe, double A, double e, double i0, double OMEGA0, double omega, double M0,
    double OMEGAdot, double deltan, double idot, double cic, double cis, double crc, double crs, double cuc,
    double cus, double tau, double* out)
{
    const double tk = towfold(t - toe);
    const double n = std::sqrt(MU / (A * A * A)) + deltan;
    // When the solver gives NaN, all three coordinates and the returned sine become NaN; no other
    // failure signal exists.
    const double E = solveKeplerEquation(M0 + n * tk, e);
    const double sE = std::sin(E), cE = std::cos(E);
    const double den = 1.0 - e * cE;
    const double cnu = (cE - e) / den;
    const double snu = std::sqrt(1.0 - e * e) * sE / den;
    const double phi = std::atan2(snu, cnu) + omega;
    const double s2p = std::sin(2.0 * phi), c2p = std::cos(2.0 * phi);
    const double u = phi + cus * s2p + cuc * c2p;
    const double r = A * den + crs * s2p + crc * c2p;
    const double inc = i0 + idot * tk + cis * s2p + cic * c2p;
    // Only the node angle includes tau; the motion in the orbit plane stops at t. A tau of 0.075 s
    // turns the frame by 5.5e-6 rad, about 145 m at the orbit radius. Pass tau = 0 for the frame
    // of t itself.
    const double Omega = OMEGA0 + (OMEGAdot - OMEGA_E) * (tk + tau) - OMEGA_E * toe;
    const double xp = r * std::cos(u), yp = r * std::sin(u);
    const double ci = std::cos(inc), si = std::sin(inc);
    const double cO = std::cos(Omega), sO = std::sin(Omega);
    out[0] = xp * cO - yp * ci * sO;
    out[1] = xp * sO + yp * ci * cO;
    out[2] = yp * si;
    return sE;
}

double svpeph(double t, const _gnss_ephemeris& eph, double tau, double* out)
{
    return svpeph(t, eph.toe, eph.A, eph.e, eph.i0, eph.OMEGA0, eph.omega, eph.M0, eph.OMEGAdot, eph.deltan,
        eph.idot, eph.cic, eph.cis, eph.crc, eph.crs, eph.cuc, eph.cus, tau, out);
}

double svcbeph(double t, const _gnss_ephemeris& eph)
{
    // Kepler's equation is solved again here because the relativistic term needs sin E. At e =
    // 0.01 and a root of A near 5154 that term peaks at about 6.9 m.
    const double tk = towfold(t - eph.toe);
    const double n = std::sqrt(MU / (eph.A * eph.A * eph.A)) + eph.deltan;
    const double E = solveKeplerEquation(eph.M0 + n * tk, eph.e);
    const double dt = towfold(t - eph.toc);
    return (eph.af0 + eph.af1 * dt + eph.af2 * dt * dt - eph.tgd
               + F_REL * eph.e * std::sqrt(eph.A) * std::sin(E))
        * C;
}

double svcbeph(double t, const _gnss_ephemeris* eph)
{
    // The pointer is dereferenced unchecked, so it must not be null.
    return svcbeph(t, *eph);
}

double bcvelo(const _gnss_ephemeris& eph, double t, double* pos, double* vel)
{
    return velocity(fromRecord(eph), t, pos, vel);
}

double bcvelo(const double* row, double t, double* pv)
{
    return velocity(fromRow(row), t, pv, pv + 3);
}

const _gnss_ephemeris* findcloset(const _gnss_ephemeris_db& db, double t, int prn)
{
    const std::vector<_gnss_ephemeris>& list = db[prn];
    // Indices follow list order, so among equal candidates the earliest stored one wins.
    EphemerisChoice choice(t);
    for (size_t i = 0; i < list.size(); ++i)
        choice.add(static_cast<int>(i), list[i].toe);
    const int i = choice.result();
    return i < 0 ? nullptr : &list[i];
}

const double* findcloset(const ndarray<double>&, double, int)
{
    return nullptr;
}

int loadnav(const _gnss_ephemeris_db& db, double t, int prn, double* state)
{
    // Filling first means that a return of 0 leaves no values from an earlier call in state.
    fillNaN(state, 11);
    const _gnss_ephemeris* eph = findcloset(db, t, prn);
    if (!eph) return 0;
    state[0] = prn;
    state[7] = bcvelo(*eph, t, state + 1, state + 4);
    state[8] = eph->tgd;
    state[9] = eph->svh;
    state[10] = eph->IODE;
    return 1;
}

int loadnav(const ndarray<double>& table, double t, int prn, double* state)
{
    fillNaN(state, 11);
    // An empty table is answered before the column check, so its column count does not matter.
    if (table.m_m <= 0) return 0;
    // clang-format off
    QASSERT(table.m_n==25 || table.m_n==26);
    // clang-format on
    EphemerisChoice choice(t);
    for (int r = 0; r < table.m_m; ++r) {
        const double* row = table.row(r);
        // The row number itself is passed on, not a count of matches, so the result indexes the
        // table directly.
        if (row[EPH_PRN] == prn) choice.add(r, row[EPH_TOE]);
    }
    if (choice.result() < 0) return 0;
    const double* chosen = table.row(choice.result());
    state[0] = prn;
    state[7] = bcvelo(chosen, t, state + 1);
    state[8] = chosen[EPH_TGD];
    state[9] = chosen[EPH_SVH];
    state[10] = chosen[EPH_IODE];
    return 1;
}

int svpcmeph(double t, const int* prns, int count, const double* pr, const _gnss_ephemeris_db& db, double* sv)
{
    int computed = 0;
    for (int i = 0; i < count; ++i) {
        const int prn = prns[i];
        // This check also guarantees that the call below finds an ephemeris, so pos and clk are
        // set without testing its result.
        if (db[prn].empty()) continue;
        double pos[3], clk;
        // Pseudoranges are indexed by PRN, output slots by list position: prns {5, 12} read pr[4]
        // and pr[11] and write from sv[3] and sv[7].
        satelliteAtTransmission(db, prn, t, pr[prn - 1], pos, &clk);
        double* o = sv + 3 + 4 * i;
        o[0] = pos[0];
        o[1] = pos[1];
        o[2] = pos[2];
        o[3] = clk;
        ++computed;
    }
    sv[0] = computed;
    sv[1] = 0.0;
    sv[2] = t;
    return computed;
}

int svpcmeph(const _gnss_obs& obs, const _gnss_ephemeris_db& db, double* sv)
{
    int computed = 0;
    const double t = obs.tow;
    for (int i = 0; i < obs.count && i < MAXOBS; ++i) {
        const gnss_obs_t& o = obs.data[i];
        double pos[3], clk;
        // A skipped satellite keeps its slot, whose old contents stay untouched. The count in
        // sv[0] can therefore be smaller than the number of slots to walk.
        if (!satelliteAtTransmission(db, o.prn, t, o.sig[0].P, pos, &clk)) continue;
        double* s = sv + 3 + 4 * i;
        s[0] = pos[0];
        s[1] = pos[1];
        s[2] = pos[2];
        s[3] = clk;
        ++computed;
    }
    sv[0] = computed;
    sv[1] = obs.week;
    sv[2] = t;
    return computed;
}

int svpcmeph(_gps_data& data, const _gnss_ephemeris_db& db)
{
    int computed = 0;
    const double t = data.obs.tow;
    for (int i = 0; i < data.obs.count && i < MAXOBS; ++i) {
        const gnss_obs_t& o = data.obs.data[i];
        double pos[3], clk;
        if (!satelliteAtTransmission(db, o.prn, t, o.sig[0].P, pos, &clk)) continue;
        gnss_svnav_t* entry = nullptr;
        // An entry that already has this sat is overwritten, so repeated epochs update a satellite
        // in place; a new entry is taken only when none matches.
        for (int k = 0; k < MAXSVNAV; ++k) {
            if (data.svnav.data[k].sat == o.sat) {
                entry = &data.svnav.data[k];
                break;
            }
        }
        if (!entry) entry = &data.svnav.next();
        entry->prn = o.prn;
        entry->sat = o.sat;
        entry->x = pos[0];
        entry->y = pos[1];
        entry->z = pos[2];
        entry->clk = clk;
        ++computed;
    }
    return computed;
}

double rangerate(double tau, const double* rs, const double* vs, const double* rr, const double* vr,
    double* range, double* los, int option)
{
    static const double zero[3] = { 0.0, 0.0, 0.0 };
    if (!vr) vr = zero;
    if (option == 1) {
        // This option ignores tau: the line of sight uses the unrotated positions, and only the
        // range gets the rotation term, which reaches about 41 m for a receiver on the equator.
        double d[3] = { rs[0] - rr[0], rs[1] - rr[1], rs[2] - rr[2] };
        const double norm = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        *range = norm + OMEGA_E_C * (rs[0] * rr[1] - rs[1] * rr[0]);
        for (int i = 0; i < 3; ++i)
            los[i] = d[i] / norm;
        return los[0] * (vs[0] - vr[0]) + los[1] * (vs[1] - vr[1]) + los[2] * (vs[2] - vr[2])
            + OMEGA_E_C * (vs[1] * rr[0] + rs[1] * vr[0] - vs[0] * rr[1] - rs[0] * vr[1]);
    }
    if (option == 2) {
        // rs must be in the Earth-fixed frame of transmission. A position from svpeph with a
        // nonzero tau is already turned and would be rotated twice.
        const double th = OMEGA_E * tau;
        const double c = std::cos(th), s = std::sin(th);
        const double rsr[3] = { c * rs[0] + s * rs[1], -s * rs[0] + c * rs[1], rs[2] };
        const double vsr[3] = { c * vs[0] + s * vs[1], -s * vs[0] + c * vs[1], vs[2] };
        // Velocities less the Earth-rotation velocity omega x r, omega = (0, 0, omega_e).
        const double vsp[3] = { vsr[0] + OMEGA_E * rsr[1], vsr[1] - OMEGA_E * rsr[0], vsr[2] };
        const double vrp[3] = { vr[0] + OMEGA_E * rr[1], vr[1] - OMEGA_E * rr[0], vr[2] };
        double d[3] = { rsr[0] - rr[0], rsr[1] - rr[1], rsr[2] - rr[2] };
        const double norm = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        *range = norm;
        for (int i = 0; i < 3; ++i)
            los[i] = d[i] / norm;
        const double lv = los[0] * vsp[0] + los[1] * vsp[1] + los[2] * vsp[2];
        const double rate
            = los[0] * (vsp[0] - vrp[0]) + los[1] * (vsp[1] - vrp[1]) + los[2] * (vsp[2] - vrp[2]);
        // The divisor accounts for the transmission time shifting as the range changes. With lv
        // and rate both at 800 m/s it alters the result by about 2 mm/s.
        return rate / (1.0 + lv / C);
    }
    // range and los are left unwritten on this path, and the returned 0 alone cannot be told from
    // a real rate.
    std::cerr << " rangerate:: unknown options. opt = 1 ~2" << std::endl;
    return 0.0;
}

rangerate_t rangerate(
    double tau, const double* rs, const double* vs, const double* rr, const double* vr, int option)
{
    rangerate_t r;
    // Presetting NaN lets a caller recognise an unknown option, for which the rate is 0 but range
    // and los stay NaN.
    r.range = GNSS_NAN;
    r.los[0] = r.los[1] = r.los[2] = GNSS_NAN;
    r.rate = rangerate(tau, rs, vs, rr, vr, &r.range, r.los, option);
    return r;
}

double cycle2meterL1(double x)
{
    // C / F1 is the wavelength, about 0.1903 m; the L2 counterpart is about 0.2442 m.
    return x * C / F1;
}
double cycle2meterL2(double x)
{
    return x * C / F2;
}
double meter2cycleL1(double x)
{
    return x * F1 / C;
}
double meter2cycleL2(double x)
{
    return x * F2 / C;
}
