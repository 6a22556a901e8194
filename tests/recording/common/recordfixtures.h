// Hand-made receiver epochs, correction epochs and ephemerides for the
// recorder tests, and small text helpers.
#pragma once

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gnssdef.h"

namespace kerlon::test {

// One satellite of a receiver epoch: codes in metres, phases in cycles with
// the receiver's (accumulated-Doppler) sign.
struct Obs {
    int prn;
    double c1, l1, p2, l2;
};

// A receiver epoch as a driver leaves it: every double NaN, then the entries.
inline std::unique_ptr<_gps_data> receiverEpoch(int week, double tow, const std::vector<Obs>& obs)
{
    auto d = std::make_unique<_gps_data>();
    std::memset(d.get(), 0, sizeof(_gps_data));
    d->week = week;
    d->tow = tow;
    nanfill(d->pos, 3);
    d->obs.clear();
    d->obs.week = week;
    d->obs.tow = tow;
    for (const auto& o : obs) {
        gnss_obs_t& e = d->obs.next();
        e.prn = o.prn;
        e.sat = prn2sat(o.prn);
        e.sig[0].P = o.c1;
        e.sig[0].L = o.l1;
        e.sig[1].P = o.p2;
        e.sig[1].L = o.l2;
        e.sig[0].cn0 = e.sig[1].cn0 = 45;
    }
    return d;
}

// One satellite of a correction epoch. stec(id) gives the STEC of grid id
// 1..32 (NaN: the grid entry is left out); signals {id, code bias, phase bias}.
struct Corr {
    int prn;
    int iode;
    double radial, along, cross, c0;
    std::vector<tarvo_sig_t> signals;
    double (*stec)(int id);
};

// A correction epoch with the satellites and the grid ZWD zwd(id) (ZHD 2.3 m).
inline std::unique_ptr<_tarvo_data> correctionEpoch(
    uint32_t epoch, const std::vector<Corr>& sats, double (*zwd)(int id))
{
    auto d = std::make_unique<_tarvo_data>();
    std::memset(d.get(), 0, sizeof(_tarvo_data));
    d->reset();
    d->epoch = epoch;
    for (const auto& c : sats) {
        tarvo_ssr_t& s = d->ssr.next();
        s.prn = c.prn;
        s.sat = prn2sat(c.prn);
        s.iode = c.iode;
        s.radial = c.radial;
        s.along = c.along;
        s.cross = c.cross;
        s.c0 = c.c0;
        s.nsig = static_cast<int>(c.signals.size());
        for (size_t k = 0; k < c.signals.size(); ++k)
            s.sig[k] = c.signals[k];
        s.ngrid = 0;
        for (int id = 1; id <= TARVO_MAXGRID; ++id) {
            const double v = c.stec ? c.stec(id) : NAN;
            if (std::isnan(v)) continue;
            s.grid[s.ngrid].grid_id = id;
            s.grid[s.ngrid].stec = v;
            ++s.ngrid;
        }
    }
    for (int id = 1; id <= TARVO_MAXTROP; ++id) {
        d->trop[id - 1].zhd = 2.3;
        d->trop[id - 1].zwd = zwd(id);
    }
    return d;
}

// A broadcast ephemeris with distinct values in every written field.
inline _gnss_ephemeris ephemeris(int prn, int iode, double scale = 1)
{
    _gnss_ephemeris e;
    std::memset(&e, 0, sizeof e);
    e.PRN = prn;
    e.sat = prn - 1;
    e.IODE = iode;
    e.IODC = iode;
    e.week = 2280;
    e.svh = 0;
    e.toe = 388800;
    e.toc = 388800;
    e.A = 26559700.25 * scale;
    e.e = 0.0123456789012;
    e.i0 = 0.9712345678901;
    e.OMEGA0 = -2.1234567890123;
    e.omega = 0.6789012345678;
    e.M0 = 1.2345678901234;
    e.deltan = 4.5678901234e-09;
    e.OMEGAdot = -8.1234567890e-09;
    e.idot = 2.3456789012e-10;
    e.cuc = -1.2345678e-06;
    e.cus = 7.8901234e-06;
    e.crc = 234.5625;
    e.crs = -23.40625;
    e.cic = 1.1175870895e-08;
    e.cis = -3.7252902985e-08;
    e.af0 = -1.2345678901e-04;
    e.af1 = -6.3664629124e-12;
    e.af2 = 0;
    e.tgd = -1.1175870895e-08;
    e.ura = 2.0;
    return e;
}

// The TAB-separated fields of one line (without its line end).
inline std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : line) {
        if (c == '\n') break;
        if (c == '\t') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

// The lines of a text.
inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream is(text);
    std::string l;
    while (std::getline(is, l))
        out.push_back(l);
    return out;
}

} // namespace kerlon::test
