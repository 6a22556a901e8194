/*
 * Moves ephemeris stores and plain memory blocks to and from binary files, and collects distinct
 * satellite numbers. A store goes out as two header values and then one counted block per PRN,
 * with the record-level dump and load doing the work inside each block. The files carry no field
 * tags, so writer and reader agree purely through the order and width of their steps: a change to
 * one needs the same change in the other.
 */
#include "gnss/ephemfiles.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <set>

// put and get copy the bytes of a value without swapping them, so the file has the byte order of
// the machine.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the record formats are little-endian as in memory");

namespace {

void openFailed(const std::string& path)
{
    std::cout << "File open failded : " << path << std::endl;
}

// The type of the argument fixes the width in the file. Callers therefore cast to int64_t or
// uint64_t where the width of a member could vary by platform.
template <typename T> void put(std::ofstream& out, const T& v)
{
    out.write(reinterpret_cast<const char*>(&v), sizeof v);
}

// Reads n bytes after testing the stream's state; false on a failed or bad stream.
bool get(std::ifstream& in, void* p, size_t n)
{
    if (!in.good()) return false;
    in.read(static_cast<char*>(p), std::streamsize(n));
    return bool(in);
}

} // namespace

std::ofstream& EphemerisSerialize::dump(std::ofstream& out, const _gnss_ephemeris& e)
{
    // Sizes add up to RECORD_SIZE: 9 integers take 36 bytes, three times 24, three gtime values
    // 48, twenty doubles 160, five reserved values 40 and ura 8, in total 316.
    const int32_t ints[9] = { e.PRN, e.sat, e.IODE, e.IODC, e.sva, e.svh, e.week, e.code, e.flag };
    for (int32_t v : ints)
        put(out, v);
    put(out, e.toe);
    put(out, e.toc);
    put(out, e.ttr);
    for (const gtime* t : { &e.gtoe, &e.gtoc, &e.gttr }) {
        put(out, int64_t(t->time));
        put(out, t->sec);
    }
    const double doubles[] = { e.A, e.e, e.i0, e.OMEGA0, e.omega, e.M0, e.deltan, e.OMEGAdot, e.idot, e.crc,
        e.crs, e.cuc, e.cus, e.cic, e.cis, e.fit, e.af0, e.af1, e.af2, e.tgd };
    for (double v : doubles)
        put(out, v);
    for (double v : e.reserved)
        put(out, v);
    put(out, e.ura);
    return out;
}

bool EphemerisSerialize::load(std::ifstream& in, _gnss_ephemeris& e)
{
    int* ints[9] = { &e.PRN, &e.sat, &e.IODE, &e.IODC, &e.sva, &e.svh, &e.week, &e.code, &e.flag };
    for (int* p : ints) {
        // Reading into a local first leaves the field untouched when the read fails.
        int32_t v;
        if (!get(in, &v, sizeof v)) return false;
        *p = v;
    }
    for (double* p : { &e.toe, &e.toc, &e.ttr })
        if (!get(in, p, sizeof *p)) return false;
    for (gtime* t : { &e.gtoe, &e.gtoc, &e.gttr }) {
        int64_t s;
        if (!get(in, &s, sizeof s)) return false;
        t->time = s;
        if (!get(in, &t->sec, sizeof t->sec)) return false;
    }
    double* doubles[] = { &e.A, &e.e, &e.i0, &e.OMEGA0, &e.omega, &e.M0, &e.deltan, &e.OMEGAdot, &e.idot,
        &e.crc, &e.crs, &e.cuc, &e.cus, &e.cic, &e.cis, &e.fit, &e.af0, &e.af1, &e.af2 };
    for (double* p : doubles)
        if (!get(in, p, sizeof *p)) return false;
    double tail[4]; // tgd and the first three reserved values in one read
    // If the file ends within these 32 bytes, neither tgd nor a reserved value is changed.
    if (!get(in, tail, sizeof tail)) return false;
    e.tgd = tail[0];
    std::copy(tail + 1, tail + 4, e.reserved);
    if (!get(in, &e.reserved[3], 2 * sizeof(double))) return false;
    if (!get(in, &e.ura, sizeof e.ura)) return false;
    return true;
}

bool EphemerisSerialize::dump(const std::string& path, const _gnss_ephemeris_db& db)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
        openFailed(path);
        return false;
    }
    put(out, int64_t(db.count));
    put(out, db.maxAge);
    for (int prn = 1; prn <= MAXSAT; ++prn) {
        const auto& list = db[prn];
        put(out, uint64_t(list.size()));
        for (const auto& e : list)
            dump(out, e);
    }
    return bool(out);
}

bool EphemerisSerialize::load(const std::string& path, _gnss_ephemeris_db& db)
{
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        openFailed(path);
        return false;
    }
    int64_t count = 0;
    double maxAge = 0;
    // A header value that cannot be read leaves the caller's own value in db.
    if (get(in, &count, sizeof count)) db.count = count;
    if (get(in, &maxAge, sizeof maxAge)) db.maxAge = maxAge;
    for (int prn = 1; prn <= MAXSAT; ++prn) {
        uint64_t n = 0;
        // A failed read may have filled part of n, so it is reset. The stream stays failed, which
        // makes the remaining blocks empty too.
        if (!get(in, &n, sizeof n)) n = 0;
        for (uint64_t k = 0; k < n; ++k) {
            _gnss_ephemeris e {};
            // Leaving at the first incomplete record drops it and also bounds the loop when a
            // damaged count is huge.
            if (!load(in, e)) break;
            db[prn].push_back(e);
        }
    }
    return true;
}

_gnss_ephemeris_db EphemerisSerialize::load(const std::string& path)
{
    _gnss_ephemeris_db db;
    // These defaults survive when the file opens but is too short to hold the header values.
    db.count = MAXSAT;
    db.maxAge = GNSS_EPH_MAXAGE;
    if (!load(path, db)) db.count = 0;
    return db;
}

bool Dump::dump(const std::string& path, const void* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
        openFailed(path);
        return false;
    }
    out.write(static_cast<const char*>(data), std::streamsize(size));
    return true;
}

bool Dump::load(const std::string& path, void* data, size_t size)
{
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        openFailed(path);
        return false;
    }
    in.read(static_cast<char*>(data), std::streamsize(size));
    // A short file still leaves its bytes at the start of data; bytes beyond size in a longer file
    // are ignored.
    return size_t(in.gcount()) == size;
}

std::vector<int> unique(const std::vector<_gnss_ephemeris>& v, char mode)
{
    // The set both removes repeats and sorts: PRNs 7, 3, 7 give 3, 7.
    std::set<int> ids;
    for (const auto& e : v)
        ids.insert(mode == 's' ? e.sat : e.PRN);
    return std::vector<int>(ids.begin(), ids.end());
}
