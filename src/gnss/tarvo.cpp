/*
 * Decodes the bit-packed correction messages 4055 and 4060 and merges them into one epoch record.
 * parseTarvoSSR reads the header, copies the record, lets the body parser of the sub-type fill the
 * copy and writes it back only on success, so the parsers may store as they go. They share one
 * BitCursor whose failure lasts, so a block can be read whole and tested once. Satellite data
 * gathers over several messages in slots that a changed epoch time empties. The remaining
 * functions print the record, convert TEC, compare epochs and thin out console lines.
 */
#include "gnss/tarvo.h"

#include <cmath>
#include <iostream>
#include <memory>

#include "gnss/bits.h"
#include "gnss/gpstime.h"

namespace {

constexpr double TECU_TO_METRE = 0.1623724475119947; // L1 metres per TECU
constexpr double METRE_TO_TECU = 6.158680338461539;

// Bounded cursor over the message bits. A read that would pass the end reads
// nothing, returns 0 and marks the cursor failed.
class BitCursor {
public:
    BitCursor(const unsigned char* buf, long long nbits)
        : m_buf(buf)
        , m_nbits(nbits)
    {
    }

    long long remaining() const { return m_nbits - m_pos; }
    bool ok() const { return m_ok; }
    int pos() const { return m_pos; }
    void seek(int pos) { m_pos = pos; }

    // Takes a 64-bit length so that a whole announced block can be tested before reading. A false
    // result does not mark the cursor failed.
    bool fits(long long len) const { return m_ok && len >= 0 && len <= remaining(); }

    uint32_t u(int len)
    {
        if (!take(len)) return 0;
        return bits2uint(m_buf, &m_pos, len);
    }
    uint64_t u64(int len)
    {
        if (!take(len)) return 0;
        return bits2uint64(m_buf, &m_pos, len);
    }
    int32_t s(int len)
    {
        if (!take(len)) return 0;
        return bits2int(m_buf, &m_pos, len);
    }

private:
    // Only checks; the bits2 helpers move m_pos, whose address they get. Because fits() includes
    // m_ok, a failure sticks: with 10 bits left u(12) returns 0, and so does a following u(4)
    // although 4 bits would fit.
    bool take(int len)
    {
        if (!fits(len)) {
            m_ok = false;
            return false;
        }
        return true;
    }

    const unsigned char* m_buf;
    long long m_nbits;
    int m_pos = 0;
    bool m_ok = true;
};

// Reports only; the caller keeps the value. The limits passed for signed fields are symmetric, so
// the most negative code falls outside: in 22 bits at 0.0001 it is -209.7152, below -209.7151.
void checkRange(const char* name, double v, double lo, double hi)
{
    if (v < lo || v > hi)
        std::cerr << "parseTavoSSR:: checkRange: '" << name << "' invalid range [" << lo << ", " << hi
                  << "] : " << v << std::endl;
}

void checkRange(const char* name, int v, int lo, int hi)
{
    if (v < lo || v > hi)
        std::cerr << "parseTavoSSR:: checkRange: '" << name << "' invalid range [" << lo << ", " << hi
                  << "] : " << v << std::endl;
}

// Header fields at the cursor; false when they do not fit.
bool readHeader(BitCursor& c, tarvo_header_t* h)
{
    h->type = static_cast<int>(c.u(12));
    // Only 4055 carries a service id, so the body starts at bit 48 there and at bit 44 in 4060.
    // The cursor stays at that point for the body parsers.
    h->srvId = h->type == 4055 ? static_cast<int>(c.u(4)) : 0;
    h->subtype = static_cast<int>(c.u(4));
    // A failed read returns 0, which would otherwise pass for sub-type 0.
    if (!c.ok()) h->subtype = -1; // not even the sub-type is present
    h->epochTime = static_cast<int>(c.u(20));
    h->interval = static_cast<int>(c.u(4));
    h->iod = static_cast<int>(c.u(4));
    return c.ok();
}

int headerResult(const tarvo_header_t* h)
{
    if (h->subtype == 14) return -1;
    if (h->subtype >= 0 && h->subtype <= 8) return 0;
    std::cout << "type : " << h->type;
    if (h->type == 4055) std::cout << ", srv id: " << h->srvId;
    std::cout << ", subtype: " << h->subtype << ", epoch_time : " << h->epochTime
              << ", interval: " << h->interval << ", iod: " << h->iod << std::endl;
    std::cerr << "parseTarvoSSRHeader:: unknown subtype : " << h->subtype << std::endl;
    return -1;
}

// The slot of satellite index sat among the used slots, else a new cleared one.
// Throws "full" past 64 slots.
tarvo_ssr_t& slotOf(_tarvo_data* d, int prn, int sat)
{
    // Looking for an existing slot first lets orbit, clock, bias and ionosphere messages of one
    // epoch meet in the same entry.
    for (int i = 0; i < d->ssr.count && i < TARVO_MAXSAT; ++i)
        if (d->ssr.items[i].sat == sat) return d->ssr.items[i];
    tarvo_ssr_t& s = d->ssr.next();
    // A message fills only its own fields, so nothing the entry held before may show through in
    // the others.
    s = tarvo_ssr_t {};
    s.prn = prn;
    s.sat = sat;
    return s;
}

// A satellite of sub-types 0..4 is stored only for GPS PRN 1..32; PRN 0 and
// 33..63 have no slot of their own (their bits are consumed).
bool gpsPrn(int prn)
{
    return prn >= 1 && prn <= MAXSAT;
}

struct Orbit {
    int iode;
    double radial, along, cross;
};
Orbit readOrbit(BitCursor& c)
{
    // Takes 70 bits (8 + 22 + 20 + 20) in message order. The cursor is not tested here, so the
    // caller must check ok() before using the result.
    Orbit o;
    o.iode = static_cast<int>(c.u(8));
    o.radial = c.s(22) * 0.0001;
    checkRange("radial", o.radial, -209.7151, 209.7151);
    o.along = c.s(20) * 0.0004;
    checkRange("along", o.along, -209.7148, 209.7148);
    o.cross = c.s(20) * 0.0004;
    checkRange("cross", o.cross, -209.7148, 209.7148);
    return o;
}

void storeOrbit(tarvo_ssr_t& s, const Orbit& o)
{
    s.iode = o.iode;
    s.radial = o.radial;
    s.along = o.along;
    s.cross = o.cross;
}

bool parseOrbit(_tarvo_data* d, BitCursor& c)
{
    // A record is 6 + 70 = 76 bits, and a shorter rest counts as padding. Two satellites in a 4060
    // message end at bit 44 + 152 = 196; in 25 bytes 4 bits remain and the loop ends.
    while (c.remaining() >= 76) {
        const int prn = static_cast<int>(c.u(6));
        const Orbit o = readOrbit(c);
        if (!c.ok()) return false;
        if (gpsPrn(prn)) storeOrbit(slotOf(d, prn, prn - 1), o);
    }
    return true;
}

bool parseClock(_tarvo_data* d, BitCursor& c)
{
    while (c.remaining() >= 86) {
        const int prn = static_cast<int>(c.u(6));
        const int iodc = static_cast<int>(c.u(10));
        const double c0 = c.s(22) * 0.0001;
        checkRange("c0", c0, -209.7151, 209.7151);
        const double c1 = c.s(21) * 0.000001;
        checkRange("c1", c1, -1.048575, 1.048575);
        const double c2 = c.s(27) * 0.00000002;
        checkRange("c2", c2, -1.34217726, 1.34217726);
        if (!c.ok()) return false;
        // The PRN is judged only after the whole record is read, since a skipped satellite's bits
        // must be consumed for the next record to line up.
        if (gpsPrn(prn)) {
            tarvo_ssr_t& s = slotOf(d, prn, prn - 1);
            s.iodc = iodc;
            s.c0 = c0;
            s.c1 = c1;
            s.c2 = c2;
        }
    }
    return true;
}

bool parseOrbitClock(_tarvo_data* d, BitCursor& c)
{
    while (c.remaining() >= 108) {
        const int prn = static_cast<int>(c.u(6));
        const Orbit o = readOrbit(c);
        const int iodc = static_cast<int>(c.u(10));
        const double c0 = c.s(22) * 0.0001;
        checkRange("c0", c0, -209.7151, 209.7151);
        if (!c.ok()) return false;
        if (gpsPrn(prn)) {
            tarvo_ssr_t& s = slotOf(d, prn, prn - 1);
            storeOrbit(s, o);
            s.iodc = iodc;
            // This record has no c1 and c2: the slot keeps those of an earlier clock message of
            // the epoch, or its reset values.
            s.c0 = c0;
        }
    }
    return true;
}

bool parseBiases(_tarvo_data* d, BitCursor& c)
{
    while (c.remaining() >= 42) {
        const int prn = static_cast<int>(c.u(6));
        const int n = static_cast<int>(c.u(2));
        // Two bits allow n = 0..3, so TARVO_MAXSIG must be at least 3 for sig[k] to stay in
        // bounds. A signal takes 6 + 14 + 16 = 36 bits.
        if (!c.fits(36LL * n)) return false; // announced signals do not fit
        tarvo_sig_t sig[TARVO_MAXSIG] = {};
        for (int k = 0; k < n; ++k) {
            sig[k].signal_id = static_cast<int>(c.u(6));
            checkRange("signal_id", sig[k].signal_id, 0, 31);
            sig[k].code_bias = c.s(14) * 0.01;
            checkRange("code_bias", sig[k].code_bias, -81.91, 81.91);
            sig[k].phase_bias = c.s(16) * 0.01;
            checkRange("phase_bias", sig[k].phase_bias, -327.67, 327.67);
        }
        if (!c.ok()) return false;
        if (gpsPrn(prn)) {
            tarvo_ssr_t& s = slotOf(d, prn, prn - 1);
            s.nsig = n;
            for (int k = 0; k < n; ++k)
                s.sig[k] = sig[k];
        }
    }
    return true;
}

bool parseIonosphere(_tarvo_data* d, BitCursor& c)
{
    // Records are taken by their own size (12 bits plus 22 per grid value), so
    // a last satellite with a single value is not lost to padding rules.
    while (c.remaining() >= 12) {
        const int prn = static_cast<int>(c.u(6));
        const int n = static_cast<int>(c.u(6));
        if (!c.fits(22LL * n)) return false; // announced grid values do not fit
        tarvo_grid_t grid[TARVO_MAXGRID] = {};
        // Runs over all n values (up to 63), stored or not, because the next satellite starts
        // after the last of them.
        for (int k = 0; k < n; ++k) {
            const int id = static_cast<int>(c.u(6));
            const double tecu = c.u(16) * 0.01;
            checkRange("stec", tecu, 0.0, 655.35);
            if (k < TARVO_MAXGRID) { // values past the 32nd are read and dropped
                grid[k].grid_id = id;
                // Stored in metres on L1, unlike the TECU value checked above: raw 1000 is 10
                // TECU, stored as 1.6237 m.
                grid[k].stec = tecu * TECU_TO_METRE;
            }
        }
        if (!c.ok()) return false;
        if (gpsPrn(prn)) {
            tarvo_ssr_t& s = slotOf(d, prn, prn - 1);
            s.ngrid = n < TARVO_MAXGRID ? n : TARVO_MAXGRID;
            for (int k = 0; k < s.ngrid; ++k)
                s.grid[k] = grid[k];
        }
    }
    return true;
}

bool parseTroposphere(_tarvo_data* d, BitCursor& c)
{
    // A grid point takes 6 + 16 + 14 = 36 bits, and the message has no count, so all TARVO_MAXTROP
    // points must be there.
    if (!c.fits(TARVO_MAXTROP * 36)) return false;
    for (int k = 0; k < TARVO_MAXTROP; ++k) {
        c.u(6); // grid id, implied by the position
        d->trop[k].zhd = c.s(16) * 0.001;
        checkRange("zhd", d->trop[k].zhd, -32.767, 32.767);
        d->trop[k].zwd = c.s(14) * 0.001;
        checkRange("zwd", d->trop[k].zwd, -8.191, 8.191);
    }
    return c.ok();
}

// Sub-type 6: integrity indicators of the masked satellites and networks.
bool parseSMT07(_tarvo_data* d, BitCursor& c)
{
    // The masks and the flag, 64 + 7 + 1 bits, are read first because the size of the rest depends
    // on them.
    if (!c.fits(72)) return false;
    const uint64_t satMask = c.u64(64);
    const uint8_t netMask = static_cast<uint8_t>(c.u(7));
    const uint8_t flag = static_cast<uint8_t>(c.u(1));
    int nsats = 0, nnets = 0;
    for (int b = 63; b >= 0; --b)
        if ((satMask >> b) & 1u) ++nsats;
    for (int b = 6; b >= 0; --b)
        if ((netMask >> b) & 1u) ++nnets;
    // The whole block must be present before anything is overwritten.
    const long long need = 16LL * nsats + (nnets ? 18LL * nnets * nsats + 14LL * nnets : 0);
    // Per satellite 16 bits, per satellite and network 18, per network 14: 8 satellites and 2
    // networks need 128 + 288 + 28 = 444 bits.
    if (!c.fits(need)) return false;

    tarvo_integrity_t& q = d->integrity;
    q.satMask = satMask;
    q.netMask = netMask;
    q.flag = flag;
    q.nsats = 0;
    // The top bit stands for satellite 1 (64 - 63) and the lowest for 64, so sats comes out
    // ascending. Networks work alike: bit 6 gives 1, bit 0 gives 7.
    for (int b = 63; b >= 0; --b)
        if ((satMask >> b) & 1u) q.sats[q.nsats++] = 64 - b;
    q.nnets = 0;
    for (int b = 6; b >= 0; --b)
        if ((netMask >> b) & 1u) q.nets[q.nnets++] = static_cast<uint8_t>(7 - b);
    // ura[i] belongs to sats[i], not to satellite number i; the iono and trop blocks use the same
    // compact indices.
    for (int i = 0; i < q.nsats; ++i) {
        q.ura[i].ura_quality_indicator = c.u(8) * 0.001;
        checkRange("ura_quality_indicator", q.ura[i].ura_quality_indicator, 0.0, 0.255);
        q.ura[i].ura_bias = c.u(8) * 0.001;
        checkRange("ura_bias", q.ura[i].ura_bias, 0.0, 0.255);
    }
    if (q.nnets == 0) return c.ok();
    for (int n = 0; n < q.nnets; ++n) {
        for (int i = 0; i < q.nsats; ++i) {
            q.iono[n][i].iono_quality_indicator = c.u(9) * 0.001;
            checkRange("iono_quality_indicator", q.iono[n][i].iono_quality_indicator, 0.0, 0.511);
            q.iono[n][i].iono_bias = c.u(9) * 0.001;
            checkRange("iono_bias", q.iono[n][i].iono_bias, 0.0, 0.511);
        }
    }
    for (int n = 0; n < q.nnets; ++n) {
        q.trop[n].trop_quality_indicator = c.u(7) * 0.001;
        checkRange("trop_quality_indicator", q.trop[n].trop_quality_indicator, 0.0, 0.127);
        q.trop[n].trop_bias = c.u(7) * 0.001;
        checkRange("trop_bias", q.trop[n].trop_bias, 0.0, 0.127);
    }
    return c.ok();
}

bool parseParameters7(_tarvo_data* d, BitCursor& c)
{
    // 3 * 12 + 12 + 3 * 10 = 78 bits. The fourth value is as wide as the first three but has a
    // step of 0.01 instead of 0.1.
    if (!c.fits(78)) return false;
    for (int k = 0; k < 3; ++k)
        d->smt08Values[k] = c.s(12) * 0.1;
    d->smt08Values[3] = c.s(12) * 0.01;
    for (int k = 4; k < 7; ++k)
        d->smt08Values[k] = c.s(10) * 0.01;
    return c.ok();
}

bool parseParameters8(_tarvo_data* d, BitCursor& c)
{
    if (!c.fits(70)) return false;
    d->smt09Word = c.u64(64);
    d->smt09Tail = static_cast<int>(c.u(6));
    return c.ok();
}

int parsingError(int subtype)
{
    std::cerr << "parseTarvoSSR:: subtype = " << subtype << " parsing error" << std::endl;
    return -1;
}

} // namespace

int parseTarvoSSRHeader(tarvo_header_t* h, const unsigned char* msg)
{
    return parseTarvoSSRHeader(h, msg, 6);
}

int parseTarvoSSRHeader(tarvo_header_t* h, const unsigned char* msg, long long length)
{
    if (length < 2) {
        std::cerr << "parseTarvoSSRHeader:: message too short : " << length << std::endl;
        return -1;
    }
    BitCursor c(msg, length * 8 > (1LL << 30) ? (1LL << 30) : length * 8);
    // The message number is read alone first, so that for an unknown one only h->type is set. The
    // cursor then goes back to bit 0 for readHeader.
    const int type = static_cast<int>(c.u(12));
    if (type != 4055 && type != 4060) {
        h->type = type;
        std::cerr << "parseTarvoSSRHeader:: unknown type : " << type << std::endl;
        return -1;
    }
    c.seek(0);
    if (!readHeader(c, h)) {
        std::cerr << "parseTarvoSSRHeader:: message too short : " << length << std::endl;
        return -1;
    }
    return headerResult(h);
}

int parseTarvoSSR(_tarvo_data* d, const unsigned char* msg, long long length)
{
    // Comparing the length before multiplying keeps length * 8 from overflowing. Above 2^27 bytes
    // the size is capped at 2^30 bits, which fits the cursor's int position.
    const long long nbits = length <= 0 ? 0 : (length > (1LL << 27) ? (1LL << 30) : length * 8);
    BitCursor c(msg, nbits);
    tarvo_header_t h {};
    h.subtype = -1;
    const bool whole = readHeader(c, &h);
    if (!whole || (h.type != 4055 && h.type != 4060)) return parsingError(h.subtype);

    // Decode into a copy so that a rejected message leaves the record as it was.
    std::unique_ptr<_tarvo_data> work(new _tarvo_data(*d));
    // Any difference counts as a new epoch, an earlier time included. Interval and IOD are taken
    // only here, so later messages of the same epoch do not alter them.
    if (static_cast<uint32_t>(h.epochTime) != work->epoch) {
        work->epoch = static_cast<uint32_t>(h.epochTime);
        work->interval = static_cast<uint32_t>(h.interval);
        work->iod = static_cast<uint32_t>(h.iod);
        work->clearSatellites();
    }

    bool ok = true;
    // Only a thrown string, as for a full slot list, becomes a rejection; another exception leaves
    // the function, with d still unchanged.
    try {
        switch (h.subtype) {
        case 0:
            ok = parseOrbit(work.get(), c);
            break;
        case 1:
            ok = parseClock(work.get(), c);
            break;
        case 2:
            ok = parseOrbitClock(work.get(), c);
            break;
        case 3:
            ok = parseBiases(work.get(), c);
            break;
        case 4:
            ok = parseIonosphere(work.get(), c);
            break;
        case 5:
            ok = parseTroposphere(work.get(), c);
            break;
        case 6:
            ok = parseSMT07(work.get(), c);
            break;
        case 7:
            ok = parseParameters7(work.get(), c);
            break;
        case 8:
            ok = parseParameters8(work.get(), c);
            break;
        default:
            break; // not decoded; the epoch step above still applies
        }
    } catch (const char*) {
        ok = false; // more satellites than the record's 64 slots
    }
    if (!ok) return parsingError(h.subtype);
    *d = *work;
    // Shifted by one so that 0 is free for "not decoded": sub-type 0 returns 1, 8 returns 9, and 9
    // to 15 return 0.
    return h.subtype <= 8 ? h.subtype + 1 : 0;
}

void describeTarvoData(_tarvo_data* d)
{
    std::ostream& os = std::cout;
    os << "----------------------------" << '\n';
    os << "epoch time: " << d->epoch << ", update interval: " << d->interval << ", iod ssr:" << d->iod
       << '\n';
    // This count and the two below are clamped to their array sizes because the loops index with
    // them.
    const int n = d->ssr.count < 0 ? 0 : (d->ssr.count > TARVO_MAXSAT ? TARVO_MAXSAT : d->ssr.count);
    for (int i = 0; i < n; ++i) {
        const tarvo_ssr_t& s = d->ssr.items[i];
        os << "  PRN: " << s.prn << '\n';
        os << "     iode= " << s.iode << ", radial= " << s.radial << ", along= " << s.along
           << ", cross= " << s.cross << '\n';
        os << "     iodc= " << s.iodc << ", c0= " << s.c0 << ", c1= " << s.c1 << ", c2= " << s.c2 << '\n';
        os << '\n';
        const int nsig = s.nsig < 0 ? 0 : (s.nsig > TARVO_MAXSIG ? TARVO_MAXSIG : s.nsig);
        for (int k = 0; k < nsig; ++k)
            os << "     sig id= " << s.sig[k].signal_id << ", code= " << s.sig[k].code_bias
               << ", phase= " << s.sig[k].phase_bias << '\n';
        os << '\n';
        const int ngrid = s.ngrid < 0 ? 0 : (s.ngrid > TARVO_MAXGRID ? TARVO_MAXGRID : s.ngrid);
        for (int k = 0; k < ngrid; ++k)
            os << "     grid id= " << s.grid[k].grid_id << ", stec= " << s.grid[k].stec << '\n';
        os << '\n';
    }
    os << "  Trop" << '\n';
    for (int k = 0; k < TARVO_MAXTROP; ++k)
        os << "     grid " << k + 1 << ": zhd= " << d->trop[k].zhd << ", zwd= " << d->trop[k].zwd << '\n';
    os.flush();
}

double meter2TECU(double m)
{
    return m * METRE_TO_TECU;
}

double TECU2Meter(double tecu)
{
    return tecu * TECU_TO_METRE;
}

bool withinTarvoLead(double a, double b)
{
    // Folding handles the week end: 604790 and 50 differ by 604740 s, which folds to -60 and
    // agrees.
    return std::fabs(towfold(a - b)) <= TARVO_EPOCH_LEAD_S; // false for NaN
}

bool RefusalLine::count(long offered)
{
    // offered must not decrease between calls. After a refusal at 100, one at 160 continues the
    // spell (difference 60), while one at 161 has 60 other records in between and begins a new
    // one.
    const bool begins = m_total == 0 || offered - m_lastOffered > REFUSAL_QUIET;
    ++m_total;
    m_lastOffered = offered;
    // The line that begins a spell also restarts the count, so if every record is refused, lines
    // come at refusals 1, 61 and 121.
    if (begins || ++m_sinceLine >= REFUSAL_LINE_EVERY) {
        m_sinceLine = 0;
        return true;
    }
    return false;
}
