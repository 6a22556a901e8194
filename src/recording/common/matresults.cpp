/*
 * Writes in-memory histories of positions, observations, corrections and ephemerides as MAT-files.
 * Where savers differ only in the source of their data, they pass a list of named columns, a
 * function giving record j, or a list of pointers to one common writer, so the layout stays the
 * same. The writers fill Matrix buffers row by row and hand them to MATFile one after another; the
 * order of the write calls is the order of the variables in the file. Each call has its own file,
 * buffers and tmx arrays, and releases an array once it is written.
 */
#include "recording/common/matresults.h"

#include <cmath>
#include <functional>
#include <iostream>
#include <utility>

#include "gnss/orbit.h"
#include "quorra/assert.h"
#include "quorra/tmex/tmex.h"
#include "recording/common/records.h"
#include "recording/matfile/matfile.h"

namespace {

// Must equal the number of values listed in setEphemerisRow: a shorter list would leave zeros at
// the end of the row, a longer one would not compile.
constexpr int EPHEMERIS_COLUMNS = 26;

// One N x columns double variable being assembled: a zero-filled (columns x N)
// row-major buffer, which is the column-major N x columns matrix.
class Matrix {
public:
    // The dimensions are swapped, so each matrix column is one contiguous run of values and
    // array() can pass the memory on without transposing it.
    Matrix(int rows, int columns)
        : m_rows(rows)
        , m_buffer(columns, rows)
    {
    }
    // With 10 rows, at(2, 1) is buffer element 1 * 10 + 2 = 12. The cast makes the product size_t,
    // so a large matrix does not overflow int. Nothing here checks the indices.
    double& at(int row, int column) { return m_buffer.m_array[static_cast<size_t>(column) * m_rows + row]; }
    // Per-satellite row: the 32 values of a solver-form array.
    void setRow(int row, const double* values)
    {
        // The matrix must have at least MAXSAT columns. Neighbouring values of a row lie m_rows
        // elements apart in the buffer, so a block copy would not do.
        for (int c = 0; c < MAXSAT; ++c)
            at(row, c) = values[c];
    }
    // The matrix as an unnamed or named tmx array (one reference for the caller).
    _tmxArray* array(const char* name) const
    {
        // m_buffer.m_m is the first dimension of the swapped buffer, hence the column count of
        // this matrix.
        return tmxCreateNumericMatrix<double>(m_buffer.m_array, m_rows, m_buffer.m_m, tmxDOUBLE_CLASS, name);
    }
    void write(MATFile& file, const char* name) const
    {
        // The reference from array() belongs to this method, which gives it up once the file has
        // written the values.
        _tmxArray* a = array(name);
        file.writeNumericArray(a, false);
        tmxRelease(a);
    }

private:
    // Serves at() as the distance between neighbouring columns.
    int m_rows;
    ndarray<double> m_buffer;
};

// The tmx dimensions are int, so a history must not exceed INT_MAX records.
int count(size_t n)
{
    return static_cast<int>(n);
}

// An N x 1 column of unsigned history values.
void writeColumn(MATFile& file, const char* name, const std::vector<uint32_t>& values, int n)
{
    Matrix m(n, 1);
    // n is the length of the main list, so values past it are ignored. A double holds each
    // uint32_t exactly, up to 4294967295.
    for (int j = 0; j < n; ++j)
        m.at(j, 0) = values[j];
    m.write(file, name);
}

// The 1 x 1 "startEpochX", stored as int32 in a double-class array.
void writeStartEpoch(MATFile& file, int startEpoch)
{
    // The parameter itself serves as the 1 x 1 buffer and lives until after the write.
    _tmxArray* a = tmxCreateNumericMatrix<int>(&startEpoch, 1, 1, tmxDOUBLE_CLASS, "startEpochX");
    file.writeNumericArray(a, false);
    tmxRelease(a);
}

// N x 3 from the first three elements of each position.
void writePositions(MATFile& file, const char* name, const std::vector<ndarray<double>>& positions)
{
    const int n = count(positions.size());
    Matrix xyz(n, 3);
    // With 10 positions, the third element of position 4 goes to at(4, 2), buffer element 24.
    // Elements past the third are ignored.
    for (int j = 0; j < n; ++j)
        for (int c = 0; c < 3; ++c)
            xyz.at(j, c) = positions[j][c];
    xyz.write(file, name);
}

// The position file: the listed N x 1 columns in order, then "xyz". No file
// for N = 0.
void savePositions(const std::string& path, const std::vector<ndarray<double>>& positions,
    const std::vector<std::pair<const char*, const std::vector<uint32_t>*>>& columns)
{
    const int n = count(positions.size());
    // Tested before the MATFile is built, because opening it for output is what creates the file.
    if (n == 0) return;
    MATFile file(path, std::ios_base::out);
    // The histories are held by pointer and not copied; they are parameters of the public saver
    // and outlive this call.
    for (const auto& c : columns)
        writeColumn(file, c.first, *c.second, n);
    writePositions(file, "xyz", positions);
}

// The observation struct from N solver-form records; phases converted from
// cycles to metres when toMetres.
void saveGPSBlobs(const std::string& path, int n, const std::function<const pnt::_gps_blob&(int)>& row,
    bool toMetres, const char* emptyLine)
{
    // Opened before the test for N = 0, unlike in savePositions, so an empty history still leaves
    // a file.
    MATFile file(path, std::ios_base::out);
    if (n == 0) {
        std::cout << emptyLine << std::endl;
        return;
    }
    Matrix time(n, 3), prn(n, MAXSAT), c1(n, MAXSAT), p2(n, MAXSAT), l1(n, MAXSAT), l2(n, MAXSAT);
    for (int j = 0; j < n; ++j) {
        // b may refer to one buffer that the next row() call overwrites, so the whole row is
        // copied out before j moves on.
        const pnt::_gps_blob& b = row(j);
        time.at(j, 0) = b.nsv;
        time.at(j, 1) = b.week;
        time.at(j, 2) = b.tow;
        for (int c = 0; c < MAXSAT; ++c) {
            // Only the first nsv entries of prn count: with nsv = 9, columns 0 to 8 hold PRNs and
            // the rest NaN. The four measurement arrays are copied in full.
            prn.at(j, c) = c < b.nsv ? b.prn[c] : GNSS_NAN;
            c1.at(j, c) = b.C1[c];
            p2.at(j, c) = b.P2[c];
            l1.at(j, c) = toMetres ? cycle2meterL1(b.L1[c]) : b.L1[c];
            l2.at(j, c) = toMetres ? cycle2meterL2(b.L2[c]) : b.L2[c];
        }
    }
    // fields and values run in parallel: entry f of one names entry f of the other, so both must
    // be reordered together.
    const char* fields[] = { "GPSTime", "PRN_SV", "PRangeC1", "PRangeP2", "CPL1", "CPL2" };
    const Matrix* values[] = { &time, &prn, &c1, &p2, &l1, &l2 };
    const int dims[1] = { 1 };
    _tmxArray* s = tmxCreateStructArray(1, dims, 6, fields, "gpsvask");
    // The arrays are unnamed because the field list names them. tmxMove passes their references on
    // to the struct, so only s is released below.
    for (int f = 0; f < 6; ++f)
        tmxSetFieldByNumber(s, 0, f, tmxMove(values[f]->array(nullptr)), false);
    file.writeStructArray(s, false);
    tmxRelease(s);
}

// The eight per-satellite correction matrices of N solver-form records.
struct CorrectionMatrices {
    // The matrices share one n, and set() must run for each row below it, or that row keeps its
    // initial values.
    explicit CorrectionMatrices(int n)
        : radial(n, MAXSAT)
        , along(n, MAXSAT)
        , cross(n, MAXSAT)
        , clock(n, MAXSAT)
        , phaseL1(n, MAXSAT)
        , phaseL2(n, MAXSAT)
        , iono(n, MAXSAT)
        , iode(n, MAXSAT)
    {
    }
    void set(int j, const pnt::_ssr_blob& b)
    {
        // The names differ between source and target: stec feeds iono, and the two phase biases
        // feed phaseL1 and phaseL2.
        radial.setRow(j, b.radial);
        along.setRow(j, b.along);
        cross.setRow(j, b.cross);
        clock.setRow(j, b.clock);
        phaseL1.setRow(j, b.phaseBiasL1);
        phaseL2.setRow(j, b.phaseBiasL2);
        iono.setRow(j, b.stec);
        iode.setRow(j, b.iode);
    }
    // "radial" to "iono" in order.
    void writeOrbitToIono(MATFile& file) const
    {
        // iode is left to the caller: saveSSRBlobs puts "trop" before it, the start-epoch form
        // writes it directly afterwards, and saveResultToMAT omits it.
        radial.write(file, "radial");
        along.write(file, "along");
        cross.write(file, "cross");
        clock.write(file, "satclk");
        phaseL1.write(file, "phaseL1");
        phaseL2.write(file, "phaseL2");
        iono.write(file, "iono");
    }
    Matrix radial, along, cross, clock, phaseL1, phaseL2, iono, iode;
};

// The correction file from N solver-form records. No file for N = 0.
void saveSSRBlobs(const std::string& path, int n, const std::vector<uint32_t>& epochs,
    const std::function<pnt::_ssr_blob(int)>& row)
{
    if (n == 0) return;
    MATFile file(path, std::ios_base::out);
    Matrix epoch(n, 1), trop(n, 1);
    CorrectionMatrices m(n);
    for (int j = 0; j < n; ++j) {
        // Taken by value, so one converted record at a time exists beside the matrices.
        const pnt::_ssr_blob b = row(j);
        epoch.at(j, 0) = epochs[j];
        m.set(j, b);
        trop.at(j, 0) = b.zwd;
    }
    epoch.write(file, "epoch");
    m.writeOrbitToIono(file);
    trop.write(file, "trop");
    m.iode.write(file, "iode");
}

// The 26 values stand in the order in which readEphemeridsDataFromFile reads them. Column 4 is
// sqrt(A), which that reader squares again; a negative A would give NaN.
void setEphemerisRow(Matrix& m, int j, const _gnss_ephemeris& e)
{
    const double row[EPHEMERIS_COLUMNS] = { static_cast<double>(e.PRN), e.M0, e.deltan, e.e, std::sqrt(e.A),
        e.OMEGA0, e.i0, e.omega, e.OMEGAdot, e.idot, e.cuc, e.cus, e.crc, e.crs, e.cic, e.cis, e.toe,
        static_cast<double>(e.IODE), static_cast<double>(e.week), e.toc, e.af0, e.af1, e.af2, e.tgd,
        static_cast<double>(e.svh), e.ura };
    for (int c = 0; c < EPHEMERIS_COLUMNS; ++c)
        m.at(j, c) = row[c];
}

// Takes pointers so that a flat list and the store by PRN share this writer without copying
// records. None may be null.
void saveEphemerides(const std::string& path, const std::vector<const _gnss_ephemeris*>& list)
{
    MATFile file(path, std::ios_base::out);
    const int n = count(list.size());
    if (n == 0) {
        std::cout << "ephem DB length 0" << std::endl;
        return;
    }
    Matrix m(n, EPHEMERIS_COLUMNS);
    for (int j = 0; j < n; ++j)
        setEphemerisRow(m, j, *list[j]);
    m.write(file, "ephems");
}

} // namespace

void savePosition2ToMAT(const std::string& path, const std::vector<ndarray<double>>& positions,
    const std::vector<uint32_t>& epochs, const std::vector<uint32_t>& ssrEpochs,
    const std::vector<uint32_t>& ephSizes, std::vector<uint32_t> qualities)
{
    // qualities is this function's own copy; its address stays valid because savePositions is
    // finished with it on return.
    savePositions(path, positions,
        { { "epoch", &epochs }, { "ssrEpoch", &ssrEpochs }, { "ephSize", &ephSizes },
            { "quality", &qualities } });
}

// Leaves "ssrEpoch" out of the file altogether instead of writing an empty column.
void savePosition2ToMAT(const std::string& path, const std::vector<ndarray<double>>& positions,
    const std::vector<uint32_t>& epochs, const std::vector<uint32_t>& ephSizes,
    std::vector<uint32_t> qualities)
{
    savePositions(
        path, positions, { { "epoch", &epochs }, { "ephSize", &ephSizes }, { "quality", &qualities } });
}

void savePositionToMAT(const std::string& path, const std::vector<ndarray<double>>& positions,
    const std::vector<uint32_t>& epochs, const std::vector<uint32_t>& ssrEpochs,
    std::vector<uint32_t> qualities)
{
    savePositions(
        path, positions, { { "epoch", &epochs }, { "ssrEpoch", &ssrEpochs }, { "quality", &qualities } });
}

void savePositionToMAT(const std::string& path, const std::vector<ndarray<double>>& positions,
    const std::vector<uint32_t>& epochs, std::vector<uint32_t> qualities)
{
    savePositions(path, positions, { { "epoch", &epochs }, { "quality", &qualities } });
}

void saveGPSDataToMAT(const std::string& path, const std::vector<_gps_data>& records, bool inMeters)
{
    // One blob serves all records: the lambda overwrites it and returns a reference that holds
    // until the next call.
    pnt::_gps_blob blob = pnt::makeGpsBlob();
    auto row = [&](int j) -> const pnt::_gps_blob& {
        // The phases must leave convert in cycles, because saveGPSBlobs applies the conversion to
        // metres.
        convert(records[j], blob, false, 0);
        return blob;
    };
    saveGPSBlobs(path, count(records.size()), row, inMeters, "gps data size 0");
}

void saveGPSDataToMAT(const std::string& path, const std::vector<pnt::_gps_blob>& blobs)
{
    // The explicit return type matters: without it the lambda would return a copy, and the
    // reference handed out by std::function would dangle.
    saveGPSBlobs(
        path, count(blobs.size()), [&](int j) -> const pnt::_gps_blob& { return blobs[j]; }, false,
        "gps blobs size 0");
}

void saveGPSRowsToMAT(const std::string& path, const std::vector<pnt::_gps_blob>& rowsInCycles, bool inMeters,
    const char* emptyLine)
{
    // The conversion to metres works on the output matrices, so the stored rows stay in cycles and
    // can be saved in either unit.
    saveGPSBlobs(
        path, count(rowsInCycles.size()), [&](int j) -> const pnt::_gps_blob& { return rowsInCycles[j]; },
        inMeters, emptyLine);
}

void saveSSRDataToMAT(const std::string& path, const std::vector<_tarvo_data>& records,
    const std::vector<uint32_t>& epochs, double lat, double lon, char ssrMode, std::vector<int> gridList)
{
    saveSSRBlobs(path, count(records.size()), epochs, [&](int j) {
        // A fresh blob for each record keeps values that convert leaves untouched from carrying
        // over from the record before.
        pnt::_ssr_blob b = pnt::makeSsrBlob();
        convert(records[j], lat, lon, b, ssrMode, gridList);
        return b;
    });
}

void saveSSRDataToMAT(const std::string& path, const std::vector<_tarvo_data>& records,
    const std::vector<uint32_t>& epochs, char ssrMode, std::vector<int> gridList)
{
    saveSSRDataToMAT(path, records, epochs, 0.0, 0.0, ssrMode, std::move(gridList));
}

void saveSSRDataToMATByStations(const std::string& path, const std::vector<_tarvo_data>& records,
    const std::vector<uint32_t>& epochs, double lat, double lon, char ssrMode, int unused)
{
    // The comparison is exact and either coordinate is enough: in mode 'd', lat 0 with lon 127
    // fails too. Other modes accept zeros.
    if (ssrMode == 'd' && (lat == 0 || lon == 0)) QASSERT(false);
    saveSSRBlobs(path, count(records.size()), epochs, [&](int j) {
        pnt::_ssr_blob b = pnt::makeSsrBlob();
        convert(records[j], lat, lon, b, ssrMode, unused);
        return b;
    });
}

void saveSSRDataToMATByStations(const std::string& path, const std::vector<_tarvo_data>& records,
    const std::vector<uint32_t>& epochs, char ssrMode, int unused)
{
    QASSERT(ssrMode=='d');
    // Calls the writer directly, because the form with coordinates would fail its own check for
    // mode 'd' at (0, 0).
    saveSSRBlobs(path, count(records.size()), epochs, [&](int j) {
        pnt::_ssr_blob b = pnt::makeSsrBlob();
        convert(records[j], 0.0, 0.0, b, ssrMode, unused);
        return b;
    });
}

void saveSSRRowsToMAT(
    const std::string& path, const std::vector<pnt::_ssr_blob>& rows, const std::vector<uint32_t>& epochs)
{
    saveSSRBlobs(path, count(rows.size()), epochs, [&](int j) { return rows[j]; });
}

// A single start epoch replaces the epoch column of saveSSRBlobs, and no "trop" is written.
void saveSSRDataToMAT(int startEpoch, const std::vector<pnt::_ssr_blob>& blobs)
{
    const int n = count(blobs.size());
    if (n == 0) return;
    MATFile file("./data/ssr_" + std::to_string(startEpoch) + ".mat", std::ios_base::out);
    CorrectionMatrices m(n);
    for (int j = 0; j < n; ++j)
        m.set(j, blobs[j]);
    writeStartEpoch(file, startEpoch);
    m.writeOrbitToIono(file);
    m.iode.write(file, "iode");
}

void saveEphemeridsDataToMAT(const std::string& path, const std::vector<_gnss_ephemeris>& list)
{
    // The pointers refer into list, so it must stay unchanged until saveEphemerides returns.
    std::vector<const _gnss_ephemeris*> rows;
    rows.reserve(list.size());
    for (const auto& e : list)
        rows.push_back(&e);
    saveEphemerides(path, rows);
}

void saveEphemeridsDataToMAT(const std::string& path, const _gnss_ephemeris_db& db)
{
    std::vector<const _gnss_ephemeris*> rows;
    // The store is indexed by PRN from 1, hence slot + 1: slot 0 reads db[1]. A PRN with an empty
    // list adds no row.
    for (int64_t slot = 0; slot < db.count; ++slot)
        for (const auto& e : db[static_cast<int>(slot) + 1])
            rows.push_back(&e);
    saveEphemerides(path, rows);
}

void saveResultToMAT(const std::string& path, const ndarray<double>& positions, const ndarray<int>& flags)
{
    MATFile file(path, std::ios_base::out);
    // clang-format off
    QASSERT(positions.m_transposed==false && positions.m_size>0 && positions.m_m==3);
    // clang-format on
    // The row-major 3 x N buffer is the column-major N x 3 matrix.
    _tmxArray* xyz
        = tmxCreateNumericMatrix<double>(positions.m_array, positions.m_n, 3, tmxDOUBLE_CLASS, "posfixed");
    file.writeNumericArray(xyz, false);
    tmxRelease(xyz);
    // Without flags no variable is written, so whoever loads the file must treat "cschk" as
    // optional. Its length is not tied to N.
    if (flags.m_size > 0) {
        _tmxArray* c = tmxCreateNumericMatrix<int>(flags.m_array, flags.m_size, 1, tmxDOUBLE_CLASS, "cschk");
        file.writeNumericArray(c, false);
        tmxRelease(c);
    }
}

void saveResultToMAT(const std::string& path, const std::vector<ndarray<double>>& positions,
    const std::vector<pnt::_ssr_blob>& blobs, int startEpoch)
{
    // N comes from positions; corrections past it are ignored.
    const int n = count(positions.size());
    if (n == 0) return;
    MATFile file(path, std::ios_base::out);
    CorrectionMatrices m(n);
    for (int j = 0; j < n; ++j)
        m.set(j, blobs[j]);
    writeStartEpoch(file, startEpoch);
    writePositions(file, "posfixed", positions);
    m.writeOrbitToIono(file);
}
