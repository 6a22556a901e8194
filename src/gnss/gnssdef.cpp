// Operations of the shared GNSS records: list helpers, the ephemeris store
// clean-up, URA conversions and the two console printers.
#include "gnssdef.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <iostream>

// Finds the record of a satellite in this epoch or starts a new one. The search goes by sat alone,
// so for a satellite already present prn is ignored and the record comes back with its contents
// untouched.
gnss_obs_t& _gnss_obs::entry(int sat, int prn)
{
    // Only used entries are searched: an entry past count is not part of the
    // epoch, and returning it would lose the observation.
    const int n = std::min(std::max(count, 0), MAXOBS);
    for (int i = 0; i < n; ++i)
        if (data[i].sat == sat) return data[i];
    gnss_obs_t& o = next();
    // The record from next() may hold old contents, so the fields set here have to be written
    // before it is returned.
    std::memset(o.reserved, 0, sizeof(o.reserved));
    o.sat = sat;
    o.sat2 = -1;
    o.prn = prn;
    // Measurements start as GNSS_NAN, so a signal that is not filled in cannot be taken for a
    // measured zero.
    for (auto& s : o.sig)
        s.P = s.L = s.cn0 = GNSS_NAN;
    return o;
}

// Keeps one ephemeris per satellite: a known one is overwritten in place, a new one appended. The
// search comes before the capacity test, so a full store still accepts updates and returns false
// only for a new satellite.
bool _gps_data::putEphemeris(const _gnss_ephemeris& e)
{
    const int n = std::min(std::max(neph, 0), MAXEPH);
    for (int i = 0; i < n; ++i) {
        if (eph[i].sat == e.sat) {
            eph[i] = e;
            return true;
        }
    }
    if (n >= MAXEPH) return false;
    eph[n] = e;
    neph = n + 1;
    return true;
}

// Removes the ephemerides older than maxAge at time t. t and toe must be on the same scale,
// seconds of the week.
void _gnss_ephemeris_db::organize(double t)
{
    for (auto& list : data) {
        std::vector<size_t> drop;
        for (size_t i = 0; i < list.size(); ++i) {
            double dt = t - list[i].toe;
            // Takes the shorter way round the week: t = 100 and toe = 604000 differ by -603900,
            // which becomes an age of 900 s. One correction is enough for differences below one
            // and a half weeks.
            if (dt > GPS_HALF_WEEK_SECONDS)
                dt -= GPS_WEEK_SECONDS;
            else if (dt < -GPS_HALF_WEEK_SECONDS)
                dt += GPS_WEEK_SECONDS;
            // Only entries that are too old go. A toe ahead of t gives a negative age, which stays
            // under any positive limit.
            if (dt > maxAge) drop.push_back(i);
        }
        std::sort(drop.begin(), drop.end());
        // Erases from the highest index down, because each erase shifts the entries behind it:
        // with 1 and 3 to drop, erasing 1 first would move 3 to position 2.
        for (auto it = drop.rbegin(); it != drop.rend(); ++it)
            list.erase(list.begin() + static_cast<long>(*it));
    }
}

void _tarvo_data::clearSatellites()
{
    std::memset(&ssr, 0, sizeof(ssr));
    // Must follow the memset, which would otherwise turn these -1 marks back into 0, a value that
    // looks like a number.
    for (auto& s : ssr.items)
        s.prn = s.sat = -1;
    ssr.count = 0;
}

void _tarvo_data::reset()
{
    received = expected = 0;
    // All bits set rather than zero, so that the cleared state differs from an epoch of 0.
    epoch = 0xFFFFFFFFu;
    interval = iod = 0;
    clearSatellites();
    std::memset(trop, 0, sizeof(trop));
    std::memset(&integrity, 0, sizeof(integrity));
    // The flag is the one integrity field that does not start at zero, so it is set after the
    // memset.
    integrity.flag = 1;
    std::memset(smt08Values, 0, sizeof(smt08Values));
    smt09Word = 0;
    smt09Tail = 0;
}

// Gives the accuracy in metres for a URA index. Indices outside 0 to 15 are held to the end
// values, 2 and 8192.
double index2ura(int i)
{
    if (i < 0) return 2.0;
    if (i > 15) return 8192.0;
    // Up to 6 the value grows by a factor of the square root of 2 per step, and above that it
    // doubles: 1 gives 2.83, 6 gives 16, 7 gives 32.
    if (i <= 6) return std::pow(2.0, i / 2.0 + 1.0);
    return std::pow(2.0, i - 2);
}

// Inverse of index2ura for the values that it produces.
int ura2index(double x)
{
    // A URA of 0 or below has no index (its logarithm is -inf or NaN); it gives
    // 1 like NaN and every other value that is not a broadcast accuracy.
    if (!(x > 0)) return 1;
    // The 0.1 makes up for rounded accuracies before the cast cuts off the fraction: 11.3 gives
    // 4.997 without it, which would become 4, and 5.097 with it, hence 5.
    if (x < 16.0) return static_cast<int>(2.0 * std::log2(x) - 2.0 + 0.1);
    // Whole metres; values too large for a whole number give 1 like any value
    // that is not a power of two.
    if (!(x < 4.0e18)) return 1;
    const long long n = static_cast<long long>(x);
    long long v = 1;
    int k = 0;
    // Finds the first power of two not below n. With n under 4.0e18, v stops at 2^62 at the latest
    // and cannot overflow.
    while (v < n) {
        v *= 2;
        ++k;
    }
    // An exact power 2^k has index k + 2: 32 gives k = 5 and index 7. For 20 the loop stops at 32,
    // so the result is 1.
    return v == n ? k + 2 : 1;
}

namespace {
// Whole seconds plus fraction of an absolute time.
double seconds(const gtime& t)
{
    return static_cast<double>(t.time) + t.sec;
}

void printFixed(const char* label, double v)
{
    // The format is saved and restored because std::cout is shared. Without fixed notation, a time
    // of about 1.7e9 s would show only six significant digits.
    std::ios::fmtflags f = std::cout.flags();
    std::streamsize p = std::cout.precision();
    std::cout << label << std::fixed << std::setprecision(6) << v << '\n';
    std::cout.flags(f);
    std::cout.precision(p);
}
} // namespace

void describeObservationData(const observation_data_t& obs)
{
    std::cout << '\n';
    printFixed("GPS time (s)      : ", seconds(obs.time));
    // The casts make these print as numbers even where the field has a character-sized type, which
    // the stream would write as a character.
    std::cout << "Satellite number  : " << static_cast<int>(obs.sat) << '\n';
    std::cout << "Receiver  number  : " << static_cast<int>(obs.rcv) << '\n';
    for (int f = 0; f < 2; ++f) {
        const observation_freq_t& b = obs.freq[f];
        if (b.code == 0) break; // an unused first block also hides the second
        std::cout << "  Frequency number  : " << f << '\n';
        std::cout << "  SNR               : " << static_cast<int>(b.snr) << '\n';
        std::cout << "  LLI               : " << static_cast<int>(b.lli) << '\n';
        std::cout << "  Code indicator    : " << b.code << '\n';
        std::cout << "  Carrier-phase     : " << b.L << '\n';
        std::cout << "  Carrier-phase std : " << b.Lstd << '\n';
        std::cout << "  Pseudorange       : " << b.P << '\n';
        std::cout << "  Pseudorang std    : " << b.Pstd << '\n';
        std::cout << "  Doppler freq.     : " << b.D << '\n';
    }
    std::cout << '\n';
}

// Prints the record field by field. The three absolute times go through printFixed, while the
// other values use whatever format std::cout has at the time of the call.
void describeEphemeris(const _gnss_ephemeris& e)
{
    std::cout << '\n';
    std::cout << "Satellite number : " << e.sat << '\n';
    std::cout << "PRN              : " << e.PRN << '\n';
    std::cout << "IODE             : " << e.IODE << '\n';
    std::cout << "IODC             : " << e.IODC << '\n';
    std::cout << "SV accuracy      : " << e.sva << '\n';
    std::cout << "SV health        : " << e.svh << '\n';
    std::cout << "GPS week         : " << e.week << '\n';
    std::cout << "GPS code         : " << e.code << '\n';
    std::cout << "GPS data flag    : " << e.flag << '\n';
    std::cout << "toe              : " << e.toe << '\n';
    std::cout << "toc              : " << e.toc << '\n';
    std::cout << "ttr              : " << e.ttr << '\n';
    printFixed("g-toe            : ", seconds(e.gtoe));
    printFixed("g-toc            : ", seconds(e.gtoc));
    printFixed("g-trr            : ", seconds(e.gttr));
    std::cout << "A                : " << e.A << '\n';
    std::cout << "e                : " << e.e << '\n';
    std::cout << "i0               : " << e.i0 << '\n';
    std::cout << "OMEGA0           : " << e.OMEGA0 << '\n';
    std::cout << "omega            : " << e.omega << '\n';
    std::cout << "M0               : " << e.M0 << '\n';
    std::cout << "deltan           : " << e.deltan << '\n';
    std::cout << "OMEGAdot         : " << e.OMEGAdot << '\n';
    std::cout << "idot             : " << e.idot << '\n';
    std::cout << "crc              : " << e.crc << '\n';
    std::cout << "crs              : " << e.crs << '\n';
    std::cout << "cuc              : " << e.cuc << '\n';
    std::cout << "cus              : " << e.cus << '\n';
    std::cout << "cic              : " << e.cic << '\n';
    std::cout << "cis              : " << e.cis << '\n';
    std::cout << "fit              : " << e.fit << '\n';
    std::cout << "af0              : " << e.af0 << '\n';
    std::cout << "af1              : " << e.af1 << '\n';
    std::cout << "af2              : " << e.af2 << '\n';
    std::cout << "GPS tgd          : " << e.tgd << '\n';
    std::cout << '\n';
}
