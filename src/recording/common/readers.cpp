/*
 * Reads observations, corrections, antenna data, tables and ephemerides from MAT-files, text files
 * and NovAtel ASCII folders. For MAT input a load function returns arrays that the caller owns,
 * and the epoch readers copy one row at a time into the caller's buffers through readAs and
 * readField, which pick rows out of column-major data. Text goes through Tokens, line by line for
 * ephemerides and corrections and as one stream for observation-space records. The epoch readers
 * leave a target untouched when its variable is missing or has an unexpected type or width, so
 * targets should hold their defaults beforehand. Ephemerides gather by PRN through append, which
 * drops repeated IODEs.
 */
#include "recording/common/readers.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "drivers/novatel/novatelascii.h"
#include "gnss/orbit.h"
#include "io/stream.h"
#include "quorra/assert.h"
#include "recording/matfile/matfile.h"

namespace {

// The two buffer sizes are the widest rows readBufferedRow accepts; anything wider is refused
// before a value is read.
constexpr int TROP_BUFFER = 64; // values of the troposphere row buffer
constexpr int IONO_BUFFER = 64 * MAXGPS; // values of the ionosphere row buffer
constexpr int APC_VALUES = 3; // one phase-centre offset
// That is 1387 values; loadAPCV requires exactly this count because the target is a fixed array.
constexpr int APV_VALUES = 73 * 19; // one variation grid

int toInt(double v)
{
    // Casting a double outside the int range is undefined in C++, so such values, NaN and
    // infinities give 0. The bounds lie one past the limits because the cast truncates:
    // 2147483647.9 still gives 2147483647, while 2147483648.0 gives 0.
    if (!std::isfinite(v) || v <= double(INT_MIN) - 1.0 || v >= double(INT_MAX) + 1.0) return 0;
    return static_cast<int>(v);
}

// A plain cast by default; the specialisations below catch the conversions to int that could leave
// its range.
template <typename Out, typename In> Out convertValue(In v)
{
    return static_cast<Out>(v);
}
template <> int convertValue<int, double>(double v)
{
    return toInt(v);
}
template <> int convertValue<int, unsigned>(unsigned v)
{
    // A stored 4294967295 becomes 0 instead of wrapping to -1.
    return v > unsigned(INT_MAX) ? 0 : int(v);
}

// Rows and columns of a numeric array; columns gather every dimension past
// the first, so rows x columns never exceeds the element count.
void shape(_tmxArray* a, int& m, int& n)
{
    // A 10 x 4 x 2 array has 80 elements and gives m = 10, n = 8. With m = 0, n is 0 and the
    // division is skipped.
    m = tmxGetM(a);
    const int count = tmxGetNumberOfElements(a);
    n = (m > 0) ? count / m : 0;
}

// A numeric array that can be read: not complex-only, holding a buffer.
bool readable(_tmxArray* a)
{
    // The null test comes first, so the result of a lookup can be passed straight in. A sparse
    // array stores just its nonzero elements, so indexing it as rows x columns would be wrong.
    return a && tmxIsNumeric(a) && !tmxIsSparse(a) && tmxGetPr(a);
}

int columns(_tmxArray* a)
{
    int m = 0, n = 0;
    shape(a, m, n);
    return n;
}

// Reads a row (or everything with row -1) of a double or int32 array, and
// with acceptUnsigned of a uint32 one, converted to Out; false when the type
// is not one the readers take.
template <typename Out> bool readAs(_tmxArray* a, Out* out, int row, bool acceptUnsigned = false)
{
    // The stored type picks the readField instance whose own type check then passes. True means
    // that the type was accepted, not that values were written: a row past the end returns true
    // and leaves out as it was. out must have room for a whole row, or for the whole array with
    // row -1; callers check the width beforehand.
    switch (tmxGetDataType(a)) {
    case tmiDOUBLE:
        readField<Out, double>(a, out, row);
        return true;
    case tmiINT32:
        readField<Out, int>(a, out, row);
        return true;
    case tmiUINT32:
        if (!acceptUnsigned) return false;
        readField<Out, unsigned>(a, out, row); // int: values above the int range give 0
        return true;
    default:
        return false;
    }
}

void reportType(const char* who, const std::string& name, _tmxArray* a)
{
    std::cout << who << ":: " << name << ": data type " << int(tmxGetDataType(a)) << " not read" << std::endl;
}

void reportWidth(const char* who, const std::string& name, int n, int limit)
{
    std::cout << who << ":: " << name << ": " << n << " columns, more than " << limit << ": not read"
              << std::endl;
}

// Field of the observation struct when present and numeric.
_tmxArray* structField(_tmxArray* gps, const char* name)
{
    // An absent field and one that cannot be read both give null. The callers release the struct,
    // not the field returned here.
    if (!tmxIsStruct(gps)) return nullptr;
    _tmxArray* f = tmxGetField(gps, 0, name);
    return readable(f) ? f : nullptr;
}

// Opens a MAT-file for input; prints the open error and returns false when it
// cannot be read.
bool openable(const std::string& path)
{
    // A plain stream tests the path first, so a missing file is reported here and no MATFile is
    // built on it.
    std::ifstream probe(path, std::ios::binary);
    if (!probe.good()) {
        std::cout << "mat file open error: " << path << std::endl;
        return false;
    }
    return true;
}

_tmxArray* firstVariable(const std::string& path)
{
    // On success the array goes to the caller, who must release it; the MATFile is gone by then.
    if (!openable(path)) return nullptr;
    MATFile mat(path, std::ios_base::in);
    return mat.parseArray();
}

ndarray<double> loadTable(const std::string& path, const char* who)
{
    _tmxArray* a = firstVariable(path);
    if (!a) return ndarray<double>();
    ndarray<double> table;
    int m = 0, n = 0;
    // m and n stay 0 for an array that cannot be read, so the test below also covers that case and
    // the empty one. Each failure returns an empty table.
    if (readable(a)) shape(a, m, n);
    if (m > 0 && n > 0 && (tmxGetDataType(a) == tmiDOUBLE || tmxGetDataType(a) == tmiINT32)) {
        table = ndarray<double>(m, n);
        // Row -1 reads the whole array and reorders it from column-major to the row-major table.
        readAs(a, table.data(0, 0), -1);
    } else {
        std::cout << who << ":: " << path << ": no double or int32 matrix" << std::endl;
    }
    // The table holds converted copies of the values, so the array is no longer needed.
    tmxRelease(a);
    return table;
}

_tmxArray* findVariable(std::vector<_tmxArray*>& vars, const std::string& name)
{
    // The first match wins when names repeat. Null entries, as destroyArrayVector leaves them, and
    // unnamed arrays are skipped.
    for (_tmxArray* a : vars)
        if (a && a->name && name == a->name) return a;
    return nullptr;
}

// One row of a per-satellite correction variable into a 32-value array.
void readSatelliteRow(std::vector<_tmxArray*>& vars, const std::string& name, int row, double* out)
{
    _tmxArray* a = findVariable(vars, name);
    // A missing variable is passed over without a message, and out keeps its values.
    if (!readable(a)) return;
    const int n = columns(a);
    // Only wider rows are refused. A variable with 20 columns sets out[0] to out[19] and leaves
    // the rest.
    if (n > MAXGPS) {
        reportWidth("readSSREpoch", name, n, MAXGPS);
        return;
    }
    if (!readAs(a, out, row)) reportType("readSSREpoch", name, a);
}

// One row of a variable into a buffer of `capacity` values, of which the
// first `keep` go to out; wider rows are refused, rows wider than keep print
// the buffer line.
void readBufferedRow(std::vector<_tmxArray*>& vars, const std::string& name, int row, double* out, int keep,
    int capacity, const char* what)
{
    _tmxArray* a = findVariable(vars, name);
    if (!readable(a)) return;
    int m = 0, n = 0;
    shape(a, m, n);
    if (n > capacity) {
        reportWidth("readSSREpoch", name, n, capacity);
        return;
    }
    if (n > keep) std::cout << "ssr_blob " << what << " buffer too small:  " << keep << "<" << n << std::endl;
    // Needed although readAs ignores such rows: it would still return true, and the NaN fill of
    // the buffer would then overwrite out.
    if (row >= m) return;
    std::vector<double> buffer(static_cast<size_t>(capacity), GNSS_NAN);
    if (!readAs(a, buffer.data(), row)) {
        reportType("readSSREpoch", name, a);
        return;
    }
    // With keep = 1 and three columns, only the first value reaches out. With fewer columns than
    // keep, the remaining elements of out are unchanged.
    for (int i = 0; i < keep && i < n; ++i)
        out[i] = buffer[static_cast<size_t>(i)];
}

// Whitespace-separated values of a text; numbers convert only as a whole
// ("nan" and "inf" included).
class Tokens {
public:
    explicit Tokens(std::istream& is)
        : m_is(is)
    {
    }
    // False has two meanings in these readers: at the end of the input bad() stays empty, while a
    // malformed token is kept there. Callers use this to tell a record cut short from one that
    // does not read.
    bool real(double& v)
    {
        std::string t;
        if (!(m_is >> t)) return false;
        char* end = nullptr;
        errno = 0;
        v = std::strtod(t.c_str(), &end);
        // end equals the start when nothing converted, and points at leftover text otherwise, so
        // "1.5x" is refused as a whole.
        if (end == t.c_str() || *end != '\0') return fail(t);
        return true;
    }
    bool integer(long long& v)
    {
        std::string t;
        if (!(m_is >> t)) return false;
        char* end = nullptr;
        errno = 0;
        // Base 10 is explicit, so "010" reads as 10 and not as octal. "3.0" fails because the
        // point is left over.
        v = std::strtoll(t.c_str(), &end, 10);
        if (end == t.c_str() || *end != '\0' || errno == ERANGE) return fail(t);
        return true;
    }
    bool integer(int& v)
    {
        // Goes through long long so that a value such as 3000000000 is refused and reported
        // instead of being cut to 32 bits.
        long long w = 0;
        if (!integer(w)) return false;
        if (w < INT_MIN || w > INT_MAX) return fail(std::to_string(w));
        v = static_cast<int>(w);
        return true;
    }
    bool exhausted()
    {
        // Skipping white space first makes a line of blanks count as empty; without it the end
        // would not show until after a failed read.
        m_is >> std::ws;
        return m_is.eof();
    }
    const std::string& bad() const { return m_bad; }

private:
    bool fail(const std::string& t)
    {
        m_bad = t;
        return false;
    }
    // Held by reference, so the stream must outlive this object.
    std::istream& m_is;
    std::string m_bad;
};

// Reads a text file one line at a time: record(tokens, lineNo) takes every
// line holding a value and returns false when the line does not read; reading
// then stops (a line cut short at the end of the file is dropped).
template <typename Record> void readLines(const std::string& path, const char* who, Record record)
{
    std::ifstream is(path);
    if (!is.is_open()) {
        std::cerr << who << ":: file open error - " << path << std::endl;
        return;
    }
    std::string line;
    int lineNo = 0;
    while (std::getline(is, line)) {
        ++lineNo;
        // Each line gets its own stream, so a short line cannot take its missing values from the
        // next one.
        std::istringstream ls(line);
        Tokens tk(ls);
        if (tk.exhausted()) continue;
        if (record(tk, lineNo)) continue;
        // Nothing after this line and no malformed token means that it ran out of values, as after
        // an interrupted write. The same shortage on an earlier line counts as a line that does
        // not read.
        if (is.peek() == std::char_traits<char>::eof() && tk.bad().empty())
            std::cout << who << ":: " << path << ": last line cut short, dropped" << std::endl;
        else
            std::cout << who << ":: " << path << ": line " << lineNo << " does not read, reading stops"
                      << std::endl;
        break;
    }
}

} // namespace

// ---------------------------------------------------------------------------- readField

template <typename Out, typename In> void readField(_tmxArray* field, Out* out, int row)
{
    // clang-format off
    QASSERT(field);
    // -1 asks for all rows; any other negative row is an error of the caller.
    QASSERT(row>=-1);
    // clang-format on
    if (tmxGetDataType(field) != tmxGuessDataType<In>() || !readable(field)) return;
    const In* data = static_cast<const In*>(tmxGetPr(field));
    int m = 0, n = 0;
    shape(field, m, n);
    // The source is column-major and out is row-major. In a 3 x 2 array, data[4] is row 1, column
    // 1 and goes to out[1 * 2 + 1] = out[3].
    if (row == -1) {
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < n; ++j)
                out[i * n + j] = convertValue<Out, In>(data[j * m + i]);
    } else if (row < m) {
        // The values of one row lie m elements apart. A row at or past m never gets here, and out
        // is then unchanged.
        for (int j = 0; j < n; ++j)
            out[j] = convertValue<Out, In>(data[j * m + row]);
    }
}

// The template body is in a source file, so each pair of types used from other source files has to
// be instantiated here, or their calls fail to link.
template void readField<int, double>(_tmxArray*, int*, int);
template void readField<double, double>(_tmxArray*, double*, int);
template void readField<double, int>(_tmxArray*, double*, int);
template void readField<int, int>(_tmxArray*, int*, int);
template void readField<int, unsigned>(_tmxArray*, int*, int);

void destroyArrayVector(std::vector<_tmxArray*>& arrays)
{
    // The vector keeps its length; the nulls let findVariable pass over the released entries.
    for (_tmxArray*& a : arrays) {
        tmxRelease(a);
        a = nullptr;
    }
}

// ---------------------------------------------------------------------------- observations

_tmxArray* loadGPSData(const std::string& path)
{
    // The caller owns the array, reads it row by row with readGPSEpoch and releases it.
    return firstVariable(path);
}

_tmxArray* loadPivotPRN(const std::string& path)
{
    return firstVariable(path);
}

// Works all or nothing: the six fields are checked for presence, width, row count and type before
// anything is copied, so on false the buffers are unchanged. gpsTime needs room for capacity rows
// of 3 values, the others for capacity rows of MAXGPS.
bool loadGPSData(const std::string& path, int capacity, double* gpsTime, int* prn, double* C1, double* P2,
    double* L1, double* L2)
{
    _tmxArray* gps = firstVariable(path);
    if (!gps) return false;
    // The order matters below: entries 0 to 3 match the double outputs, 4 and 5 may also be int32,
    // and 5 is the one limited to three columns.
    const char* names[] = { "PRangeC1", "PRangeP2", "CPL1", "CPL2", "PRN_SV", "GPSTime" };
    _tmxArray* fields[6] = {};
    bool ok = true;
    for (int k = 0; k < 6 && ok; ++k) {
        fields[k] = structField(gps, names[k]);
        if (!fields[k]) {
            std::cout << "loadGPSData:: " << path << ": field " << names[k] << " not found" << std::endl;
            ok = false;
            break;
        }
        int m = 0, n = 0;
        shape(fields[k], m, n);
        const int width = (k == 5) ? 3 : MAXGPS;
        if (n > width) {
            reportWidth("loadGPSData", names[k], n, width);
            ok = false;
        } else if (m > capacity) {
            std::cout << "loadGPSData:: " << path << ": " << m << " epochs, buffers hold " << capacity
                      << std::endl;
            ok = false;
        } else if (tmxGetDataType(fields[k]) != tmiDOUBLE
            && !((k >= 4) && tmxGetDataType(fields[k]) == tmiINT32)) {
            reportType("loadGPSData", names[k], fields[k]);
            ok = false;
        }
    }
    if (ok) {
        double* doubles[] = { C1, P2, L1, L2 };
        for (int k = 0; k < 4; ++k)
            readField<double, double>(fields[k], doubles[k], -1);
        readAs(fields[4], prn, -1);
        readAs(fields[5], gpsTime, -1);
    }
    // The entries of fields belong to gps, so it is released only after the copying.
    tmxRelease(gps);
    return ok;
}

void readGPSEpoch(_tmxArray* gps, int row, double* gpsTime, int* prn, double* C1, double* P2, double* L1,
    double* L2, PhaseUnit unit)
{
    _tmxArray* array = gps;
    // clang-format off
    QASSERT(array);
    // clang-format on
    if (row < 0) return;
    // A null function marks the two ranges, which are stored without any unit conversion.
    struct Target {
        const char* name;
        double* out;
        double (*toMetres)(double); // phases stored in cycles
    } doubles[] = { { "PRangeC1", C1, nullptr }, { "PRangeP2", P2, nullptr }, { "CPL1", L1, cycle2meterL1 },
        { "CPL2", L2, cycle2meterL2 } };
    for (const Target& t : doubles) {
        _tmxArray* f = structField(gps, t.name);
        // A missing field is skipped without a message, and its output keeps what it held.
        if (!f) continue;
        if (columns(f) > MAXGPS) {
            reportWidth("readGPSEpoch", t.name, columns(f), MAXGPS);
        } else if (tmxGetDataType(f) != tmiDOUBLE) {
            reportType("readGPSEpoch", t.name, f);
        } else if (row < tmxGetM(f)) {
            readField<double, double>(f, t.out, row);
            // Runs only after a fresh row was read. Past the last row the outputs would still hold
            // values already in metres, and converting them again would spoil them; hence the row
            // test above, although readField has its own.
            if (unit == PhaseUnit::cycles && t.toMetres)
                for (int i = 0; i < MAXGPS; ++i)
                    t.out[i] = t.toMetres(t.out[i]);
        }
    }
    // Unlike the measurements, the PRNs and the time may be stored as int32, so they go through
    // readAs.
    if (_tmxArray* f = structField(gps, "PRN_SV")) {
        if (columns(f) > MAXGPS)
            reportWidth("readGPSEpoch", "PRN_SV", columns(f), MAXGPS);
        else if (!readAs(f, prn, row))
            reportType("readGPSEpoch", "PRN_SV", f);
    }
    if (_tmxArray* f = structField(gps, "GPSTime")) {
        if (columns(f) > 3)
            reportWidth("readGPSEpoch", "GPSTime", columns(f), 3);
        else if (!readAs(f, gpsTime, row))
            reportType("readGPSEpoch", "GPSTime", f);
    }
}

void readGPSEpoch(_tmxArray* gps, int row, pnt::_gps_blob* blob, PhaseUnit unit)
{
    // Starts from the present values of the blob, so when "GPSTime" is missing or the row is past
    // its end, week and tow come back as they were.
    double time[3] = { double(blob->nsv), blob->week, blob->tow };
    readGPSEpoch(gps, row, time, blob->prn, blob->C1, blob->P2, blob->L1, blob->L2, unit);
    blob->week = time[1];
    blob->tow = time[2];
    const int nsv = toInt(time[0]);
    // nsv counts entries of arrays that hold MAXGPS values, so it is kept within 0 to MAXGPS; a
    // stored -1 gives 0.
    blob->nsv = nsv < 0 ? 0 : (nsv > MAXGPS ? MAXGPS : nsv);
}

void readPivotPRNEpoch(_tmxArray* pivot, int row, int* out)
{
    _tmxArray* array = pivot;
    // clang-format off
    QASSERT(array);
    // clang-format on
    if (row < 0 || !readable(pivot)) return;
    // An array may have no name, and building the std::string for a report from a null pointer
    // would be undefined.
    const char* name = pivot->name ? pivot->name : "";
    if (columns(pivot) > MAXGPS)
        reportWidth("readPivotPRNEpoch", name, columns(pivot), MAXGPS);
    else if (!readAs(pivot, out, row, true))
        reportType("readPivotPRNEpoch", name, pivot);
}

// ---------------------------------------------------------------------------- corrections

std::vector<_tmxArray*> loadSSRData(const std::string& path)
{
    // An empty vector stands for a file that cannot be opened. The caller frees the arrays with
    // destroyArrayVector.
    if (!openable(path)) return {};
    MATFile mat(path, std::ios_base::in);
    return mat.load();
}

void readSSREpoch(std::vector<_tmxArray*>& vars, int row, pnt::_ssr_blob* blob, bool kf)
{
    if (row < 0) return;
    // The suffix selects one of two solutions: kf reads "radial_SolKFSave", otherwise
    // "radial_SolLSQSave" is read. "IODESave" carries no suffix and serves both.
    const std::string suffix = kf ? "_SolKFSave" : "_SolLSQSave";
    readSatelliteRow(vars, "radial" + suffix, row, blob->radial);
    readSatelliteRow(vars, "along" + suffix, row, blob->along);
    readSatelliteRow(vars, "cross" + suffix, row, blob->cross);
    readSatelliteRow(vars, "satclk" + suffix, row, blob->clock);
    readSatelliteRow(vars, "satphaseL1" + suffix, row, blob->phaseBiasL1);
    readSatelliteRow(vars, "satphaseL2" + suffix, row, blob->phaseBiasL2);
    // zwd is a single value, so keep is 1 and a wider row gives just its first column.
    readBufferedRow(vars, "trop" + suffix, row, &blob->zwd, 1, TROP_BUFFER, "trop");
    readBufferedRow(vars, "Iono" + suffix, row, blob->stec, MAXGPS, IONO_BUFFER, "iono");
    readSatelliteRow(vars, "IODESave", row, blob->iode);
}

void readSSREpoch(std::vector<_tmxArray*>& vars, int row, pnt::_ssr_blob* blob, double* time, bool kf)
{
    readSSREpoch(vars, row, blob, kf);
    if (row < 0) return;
    // time takes one value and stays unchanged when the variable is missing or the row is past its
    // end.
    _tmxArray* a = findVariable(vars, "SSRTimeSave");
    if (!readable(a)) return;
    if (columns(a) > 1)
        reportWidth("readSSREpoch", "SSRTimeSave", columns(a), 1);
    else if (!readAs(a, time, row))
        reportType("readSSREpoch", "SSRTimeSave", a);
}

// ---------------------------------------------------------------------------- antenna and tables

bool loadAPCV(const std::string& path, apcv_t& apcv)
{
    _tmxArray* a = firstVariable(path);
    if (!a) return false;
    if (!tmxIsStruct(a)) {
        std::cout << "loadAPCV:: " << path << ": the first variable is not a struct" << std::endl;
        tmxRelease(a);
        return false;
    }
    struct Target {
        const char* name;
        double* out;
        // "apc1" and "apv1" fill index 0 of their arrays, "apc2" and "apv2" index 1. Each count
        // must match its target, since the copy goes through a bare pointer.
        int count;
    } targets[] = { { "apc1", apcv.pco[0], APC_VALUES }, { "apc2", apcv.pco[1], APC_VALUES },
        { "apv1", &apcv.pcv[0][0][0], APV_VALUES }, { "apv2", &apcv.pcv[1][0][0], APV_VALUES } };
    for (const Target& t : targets) {
        _tmxArray* f = structField(a, t.name);
        if (!f) {
            std::cout << t.name << " not found" << std::endl;
            continue;
        }
        const int count = tmxGetNumberOfElements(f);
        // readAs writes every element, so a larger array would run past the target. The total is
        // compared, not the shape.
        if (count != t.count)
            std::cout << "loadAPCV:: " << t.name << ": " << count << " values, " << t.count << " expected"
                      << std::endl;
        else if (!readAs(f, t.out, -1))
            reportType("loadAPCV", t.name, f);
    }
    tmxRelease(a);
    // True means that a struct was found. A table that was missing or refused has been reported,
    // and apcv keeps its former values there.
    return true;
}

ndarray<double> loadDCB(const std::string& path)
{
    return loadTable(path, "loadDCB");
}

ndarray<double> loadEphemeris(const std::string& path)
{
    return loadTable(path, "loadEphemeris");
}

// ---------------------------------------------------------------------------- ephemerides

bool append(_gnss_ephemeris_db& db, const _gnss_ephemeris* eph)
{
    // The PRN becomes the index into the store, so it is checked before use.
    if (!eph || eph->PRN < 1 || eph->PRN > MAXGPS) return false;
    std::vector<_gnss_ephemeris>& list = db[eph->PRN];
    // The first record with a given IODE stays; a later one is dropped even if its other values
    // differ. False therefore covers duplicates as well as bad PRNs.
    for (const _gnss_ephemeris& e : list)
        if (e.IODE == eph->IODE) return false;
    list.push_back(*eph);
    return true;
}

_gnss_ephemeris_db readEphemeridsDataFromFile(const std::string& path)
{
    _gnss_ephemeris_db db;
    readLines(path, "readEphemeridsDataFromFile", [&](Tokens& tk, int lineNo) {
        _gnss_ephemeris e;
        // The file does not carry every field, and those it lacks stay zero.
        std::memset(&e, 0, sizeof e);
        double sqrtA = 0;
        // The addresses stand in the column order of the file, split into two lists where the
        // integers IODE and week come between.
        double* before[] = { &e.M0, &e.deltan, &e.e, &sqrtA, &e.OMEGA0, &e.i0, &e.omega, &e.OMEGAdot, &e.idot,
            &e.cuc, &e.cus, &e.crc, &e.crs, &e.cic, &e.cis, &e.toe };
        double* after[] = { &e.toc, &e.af0, &e.af1, &e.af2, &e.tgd };
        // After the first failure ok keeps the later reads from running, so bad() still holds the
        // token that failed.
        bool ok = tk.integer(e.PRN);
        for (double* v : before)
            ok = ok && tk.real(*v);
        ok = ok && tk.integer(e.IODE) && tk.integer(e.week);
        for (double* v : after)
            ok = ok && tk.real(*v);
        ok = ok && tk.integer(e.svh) && tk.real(e.ura);
        // False ends the reading of the file, while the true returned below for a PRN out of range
        // drops just that line.
        if (!ok) return false;
        if (e.PRN < 1 || e.PRN > MAXGPS) {
            std::cout << "readEphemeridsDataFromFile:: " << path << ": line " << lineNo << ": PRN " << e.PRN
                      << " skipped" << std::endl;
            return true;
        }
        // sat counts from 0: PRN 5 gives 4.
        e.sat = e.PRN - 1;
        // The file holds the square root of the semi-major axis: 5153.7 gives about 26560624 m.
        e.A = sqrtA * sqrtA;
        append(db, &e);
        return true;
    });
    return db;
}

void matchEphemeris(pnt::_ssr_blob& ssr, _gnss_ephemeris_db& db, _gnss_ephemeris_db& out)
{
    // out is emptied first, so it must not be the same store as db.
    for (auto& list : out.data)
        list.clear();
    for (int prn = 1; prn <= MAXGPS; ++prn) {
        const double iode = ssr.iode[prn - 1];
        // Only NaN differs from itself, and it marks a satellite without a correction; its list in
        // out stays empty.
        if (iode != iode) continue;
        const int wanted = toInt(iode);
        // append lets one record per IODE into a list, so a store filled through it gives at most
        // one match for each PRN.
        for (const _gnss_ephemeris& e : db[prn])
            if (e.IODE == wanted) out[prn].push_back(e);
    }
}

// ---------------------------------------------------------------------------- correction text

std::vector<pnt::_ssr_blob> readSSRDataFromFile(const std::string& path)
{
    std::vector<pnt::_ssr_blob> blobs;
    readLines(path, "readSSRDataFromFile", [&](Tokens& tk, int lineNo) {
        pnt::_ssr_blob blob;
        // The order of the arrays is the order of the eight values that follow each PRN in the
        // text.
        double* arrays[] = { blob.radial, blob.along, blob.cross, blob.clock, blob.phaseBiasL1,
            blob.phaseBiasL2, blob.stec, blob.iode };
        // Satellites that the line does not list stay NaN, which matchEphemeris relies on for
        // iode.
        for (double* a : arrays)
            nanfill(a, MAXGPS);
        long long epoch = 0;
        if (!tk.integer(epoch) || !tk.real(blob.zwd)) return false;
        // Read as long long so that the full unsigned range passes; 3000000000 is kept as the same
        // 32 bits, which read as int give -1294967296.
        blob.epoch = static_cast<int>(static_cast<unsigned>(epoch));
        int groups = 0;
        // The rest of the line is groups of nine tokens, a PRN and eight values. A group cut short
        // makes the whole line fail.
        while (!tk.exhausted()) {
            int prn = 0;
            double values[8];
            bool ok = tk.integer(prn);
            for (double& v : values)
                ok = ok && tk.real(v);
            if (!ok) return false;
            if (prn < 1 || prn > MAXGPS) {
                std::cout << "readSSRDataFromFile:: " << path << ": line " << lineNo << ": PRN " << prn
                          << " dropped" << std::endl;
                // The eight values are already consumed, so the next pass starts at the following
                // PRN.
                continue;
            }
            // If a PRN occurs twice on a line, the later group overwrites the earlier one.
            for (int k = 0; k < 8; ++k)
                arrays[k][prn - 1] = values[k];
            ++groups;
        }
        // A line without any usable satellite counts as read but adds no record.
        if (groups > 0) blobs.push_back(blob);
        return true;
    });
    return blobs;
}

// ---------------------------------------------------------------------------- observation-space text

std::vector<gps_osr_t> readOSRData(const std::string& path, std::vector<unsigned>& tags)
{
    // Cleared before the file is opened, so a failed open does not leave tags of an earlier read.
    tags.clear();
    std::vector<gps_osr_t> records;
    std::ifstream is(path);
    if (!is.is_open()) {
        std::cerr << "readOSRData:: file open error - " << path << std::endl;
        return records;
    }
    // One token stream covers the whole file, so a record may span lines. Its satellite count
    // alone tells where it ends.
    Tokens tk(is);
    auto stop = [&](const std::string& why) {
        std::cout << "readOSRData:: " << path << ": record " << records.size() + 1 << ": " << why
                  << ", reading stops" << std::endl;
    };
    while (!tk.exhausted()) {
        gps_osr_t r;
        std::memset(&r, 0, sizeof r);
        nanfill(r.P1, 32);
        nanfill(r.P2, 32);
        nanfill(r.L1, 32);
        nanfill(r.L2, 32);
        long long tag = 0;
        if (!tk.real(r.tow) || !tk.integer(tag) || !tk.integer(r.nsat)) {
            stop(tk.bad().empty() ? "cut short" : "\"" + tk.bad() + "\" does not read");
            break;
        }
        // No satellites follow such a count, so the next token starts a new record; neither a
        // record nor a tag is stored.
        if (r.nsat < 1) continue;
        if (r.nsat > 32) {
            stop("count " + std::to_string(r.nsat) + " above 32");
            break;
        }
        bool ok = true;
        for (int i = 0; i < r.nsat && ok; ++i) {
            int prn = 0;
            double p1 = 0, l1 = 0, p2 = 0, l2 = 0;
            if (!tk.integer(prn) || !tk.real(p1) || !tk.real(l1) || !tk.real(p2) || !tk.real(l2)) {
                stop(tk.bad().empty() ? "cut short" : "\"" + tk.bad() + "\" does not read");
                ok = false;
            } else if (prn < 1 || prn > 32) {
                stop("PRN " + std::to_string(prn) + " outside 1..32");
                ok = false;
            } else {
                // prn is packed in the order found, while the measurements are indexed by PRN. If
                // the first satellite is PRN 7, prn[0] is 7 and its range goes to P1[6].
                r.prn[i] = prn;
                r.P1[prn - 1] = p1;
                r.L1[prn - 1] = l1;
                r.P2[prn - 1] = p2;
                r.L2[prn - 1] = l2;
            }
        }
        // The partly filled record is dropped; the complete ones before it are returned.
        if (!ok) break;
        // Both lists grow together, so tags[k] belongs to records[k].
        records.push_back(r);
        tags.push_back(static_cast<unsigned>(tag));
    }
    return records;
}

// ---------------------------------------------------------------------------- NovAtel ASCII folders

bool fetchEphemsFromFiles(const std::string& folder, _gnss_ephemeris_db& db)
{
    MultipleFileStream stream(folder);
    if (!stream.good()) return false;
    NovatelAscii driver(&stream, "");
    driver.m_requiredLogs = NOVATEL_LOG_RANGE | NOVATEL_LOG_EPHEMERIS;
    // append copies the record, so the store keeps no pointer into the driver's data. Messages of
    // other kinds are passed over.
    driver.m_handler = [&db](gnss_msg_t kind, void* data, void*) {
        if (kind != GNSS_MSG_EPH) return;
        const auto* eph = static_cast<const _gnss_ephemeris*>(data);
        std::cout << "Ephem: PRN : " << eph->PRN << std::endl;
        append(db, eph);
    };
    // Done only after the folder has opened, so a failed call leaves the store as it was.
    for (auto& list : db.data)
        list.clear();
    // The results arrive through the handler; the return value serves only to detect the end of
    // the stream.
    while (driver.process() != GNSS_MSG_EOS) { }
    // Counts PRNs that have at least one ephemeris, not the ephemerides themselves.
    int filled = 0;
    for (const auto& list : db.data)
        if (!list.empty()) ++filled;
    std::cout << " num. of PRNs in Ephem DB :  " << filled << std::endl;
    return true;
}

// ---------------------------------------------------------------------------- comparison

void printError(int count, const int* prns, _gnss_ephemeris_db& first, _gnss_ephemeris_db& second)
{
    for (int k = 0; k < count; ++k) {
        const int prn = prns[k];
        std::cout << std::endl << "PRN: " << prn << std::endl << "-----------------------" << std::endl;
        const std::vector<_gnss_ephemeris>& la = first[prn];
        const std::vector<_gnss_ephemeris>& lb = second[prn];
        // Also guards the front() calls below: once the sizes are equal and la is not empty,
        // neither list is empty.
        if (la.size() != lb.size() || la.empty()) {
            std::cout << "No ephem for PRN " << std::endl;
            continue;
        }
        // Only the first ephemeris of each list is compared, whatever their IODEs.
        const _gnss_ephemeris& a = la.front();
        const _gnss_ephemeris& b = lb.front();
        const struct {
            const char* label;
            double a, b;
        } rows[] = { { "toe: ", a.toe, b.toe }, { "toc: ", a.toc, b.toc }, { "A: ", a.A, b.A },
            { "e: ", a.e, b.e }, { "i0: ", a.i0, b.i0 }, { "OMEGA0: ", a.OMEGA0, b.OMEGA0 },
            { "omega: ", a.omega, b.omega }, { "M0: ", a.M0, b.M0 }, { "deltan: ", a.deltan, b.deltan },
            { "OMEGAdot: ", a.OMEGAdot, b.OMEGAdot }, { "idot: ", a.idot, b.idot }, { "crc: ", a.crc, b.crc },
            { "crs: ", a.crs, b.crs }, { "cuc: ", a.cuc, b.cuc }, { "cus: ", a.cus, b.cus },
            { "cic: ", a.cic, b.cic }, { "cis: ", a.cis, b.cis }, { "af0: ", a.af0, b.af0 },
            { "af1: ", a.af1, b.af1 }, { "af2: ", a.af2, b.af2 }, { "tgd: ", a.tgd, b.tgd } };
        for (const auto& r : rows) {
            // 10 against 8 prints 2(0.25). The absolute value keeps the sign of the difference; a
            // zero in the second store prints an infinity, or NaN if both are zero.
            const double d = r.a - r.b;
            std::cout << r.label << d << "(" << d / std::fabs(r.b) << ")" << std::endl;
        }
    }
}
