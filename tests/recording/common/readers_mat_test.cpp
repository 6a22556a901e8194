// MAT readers: the recorder's observation file read back, and fixtures
// written by SciPy (scipy.io.savemat, format '5') through /usr/bin/python3:
// correction estimates, pivot PRNs, an antenna struct from a real ANTEX
// grid, DCB and ephemeris tables, over-wide and missing variables.
#include "recording/common/readers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gnss/antex.h"
#include "recording/common/matresults.h"
#include "recording/common/recordfixtures.h"
#include "recording/common/records.h"
#include "support/command.h"
#include "support/tempdir.h"

using kerlon::test::Obs;
using kerlon::test::receiverEpoch;
using kerlon::test::runCommand;
using kerlon::test::TempDir;

namespace {

// Python text of an m x n array from row-major values.
std::string pyArray(const std::vector<double>& v, int m, int n, const char* dtype = "float64")
{
    // The text is Python source: numpy reshapes in row order, so v is read row by row. v must hold
    // m * n values, or Python raises and savemat's assertion fails.
    std::string s = "np.array([";
    char buf[40];
    for (double x : v) {
        // printf would write a NaN as a bare nan, which is no name in Python, so it is spelled as
        // a float() call.
        if (std::isnan(x))
            s += "float('nan'),";
        else {
            // Seventeen significant digits bring a double back bit for bit, which the memcmp and
            // EXPECT_EQ checks below depend on.
            std::snprintf(buf, sizeof buf, "%.17g,", x);
            s += buf;
        }
    }
    return s + "], dtype=np." + dtype + ").reshape(" + std::to_string(m) + "," + std::to_string(n) + ")";
}

// Writes `entries` ("'name': <python value>" items, in file order) with savemat.
void savemat(const std::string& path, const std::vector<std::string>& entries)
{
    std::string dict;
    for (const auto& e : entries)
        dict += e + ",\n";
    // A list of pairs in an OrderedDict keeps the variables in the order of `entries`.
    const std::string script = "import numpy as np, scipy.io as sio, collections\n"
                               "d = collections.OrderedDict([\n"
        + dict + "])\nsio.savemat('" + path + "', d, format='5')\n";
    TempDir scratch("readers_py");
    const std::string py = scratch.write("fixture.py", script);
    // Python's error text is discarded, so a failure shows the script instead. ASSERT_EQ leaves
    // just this function; the calling test goes on and meets the absent file in its own checks.
    const auto r = runCommand("/usr/bin/python3 " + py + " 2>/dev/null");
    ASSERT_EQ(r.status, 0) << script;
}

// The value is pasted in as a Python expression, so besides pyArray's text it can be "np.eye(2)"
// or a dict, which savemat stores as a struct.
std::string item(const std::string& name, const std::string& value)
{
    return "('" + name + "', " + value + ")";
}

// Each element is computed from its index, not by adding up steps, so a test can state the
// expected value with the same formula: ramp(64, 0.5, 0.25) has 0.5 + 0.25 * 32 = 8.5 at index 32.
std::vector<double> ramp(int count, double start, double step)
{
    std::vector<double> v(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        v[static_cast<size_t>(i)] = start + step * i;
    return v;
}

// Two epochs one second apart with three satellites and one. PRN 5 and 12 are absent from the
// second, so its row has gaps to be read back as missing.
std::vector<_gps_data> recorderEpochs()
{
    std::vector<_gps_data> v;
    v.push_back(*receiverEpoch(2155, 345600,
        { { 5, 21234567.125, -111589123.256, 21234570.5, -86952345.75 },
            { 12, 22345678.5, -117427101.875, 22345680.25, -91501663.5 },
            { 29, 23456789.75, 123267456.125, 23456792.125, 96052345.25 } }));
    v.push_back(*receiverEpoch(2155, 345601, { { 29, 23456790.5, 123267461.5, 23456793.0, 96052349.5 } }));
    return v;
}

// The order matters: memset gives every byte a defined value, then clearBlob puts NaN into the
// observation arrays. The other way round, the zeros would wipe out the NaN that marks a missing
// observation.
void clearAll(pnt::_gps_blob& b)
{
    std::memset(&b, 0, sizeof b);
    clearBlob(b);
}

// Bit for bit, except that every NaN equals every NaN (arithmetic quiets the
// missing-value pattern).
bool sameBits(const double* a, const double* b, int n)
{
    // If a[i] is a number and b[i] is NaN, the bytes differ, so that case fails as well. Comparing
    // bytes also tells 0.0 from -0.0, which == would not.
    for (int i = 0; i < n; ++i)
        if (std::isnan(a[i]) ? !std::isnan(b[i]) : std::memcmp(a + i, b + i, sizeof(double)) != 0)
            return false;
    return true;
}

// The recorder's "gpsData_" file in metres reads back as the converter's blobs,
// bit for bit; saved in cycles and read in cycles it gives the same metres.
TEST(ReadGPSEpoch, RecorderFilesInMetresAndCycles)
{
    const std::vector<_gps_data> epochs = recorderEpochs();
    TempDir dir("readers");
    const std::string metres = dir.file("gpsData_m.mat");
    const std::string cycles = dir.file("gpsData_c.mat");
    // The same epochs go out twice, and the flag sets the unit of the phases, so both files must
    // lead to the same blob.
    saveGPSDataToMAT(metres, epochs, true);
    saveGPSDataToMAT(cycles, epochs, false);
    _tmxArray* m = loadGPSData(metres);
    _tmxArray* c = loadGPSData(cycles);
    ASSERT_TRUE(m && c);
    for (size_t row = 0; row < epochs.size(); ++row) {
        pnt::_gps_blob expected, a, b;
        clearAll(expected);
        // The reference blob is made straight from the epoch without passing through a file. Any
        // difference from it therefore comes from writing or reading.
        convert(epochs[row], expected, true, 0);
        clearAll(a);
        clearAll(b);
        readGPSEpoch(m, static_cast<int>(row), &a, PhaseUnit::metres);
        readGPSEpoch(c, static_cast<int>(row), &b, PhaseUnit::cycles);
        EXPECT_EQ(a.week, expected.week);
        EXPECT_EQ(a.tow, expected.tow);
        ASSERT_EQ(a.nsv, expected.nsv);
        for (int i = 0; i < a.nsv; ++i)
            EXPECT_EQ(a.prn[i], expected.prn[i]);
        // All 32 slots are compared, not just nsv of them, so satellites absent from the epoch
        // must come back as NaN too.
        EXPECT_TRUE(sameBits(a.C1, expected.C1, 32));
        EXPECT_TRUE(sameBits(a.P2, expected.P2, 32));
        EXPECT_TRUE(sameBits(a.L1, expected.L1, 32));
        EXPECT_TRUE(sameBits(a.L2, expected.L2, 32));
        // Without this, two empty epochs would compare as equal and the row would prove nothing.
        EXPECT_GT(a.nsv, 0);
        EXPECT_EQ(b.nsv, expected.nsv);
        for (int i = 0; i < 32; ++i) {
            if (std::isnan(expected.L1[i])) {
                EXPECT_TRUE(std::isnan(b.L1[i]));
                continue;
            }
            // Phases from the cycles file have been rescaled in floating point and may be off in
            // the last bits. For 2.1e7 m the tolerance is about 2.1e-8 m, a few steps of a double
            // that size. Code ranges have no such scaling, so C1 must match exactly.
            EXPECT_NEAR(b.L1[i], expected.L1[i], std::fabs(expected.L1[i]) * 1e-15) << i;
            EXPECT_NEAR(b.C1[i], expected.C1[i], 0) << i;
            if (!std::isnan(expected.L2[i])) {
                EXPECT_NEAR(b.L2[i], expected.L2[i], std::fabs(expected.L2[i]) * 1e-15);
            }
        }
    }
    // A row past the end leaves the blob as it was.
    pnt::_gps_blob past;
    clearAll(past);
    // Neither row of the file has seven satellites, so a 7 afterwards shows that nsv was not
    // written.
    past.nsv = 7;
    readGPSEpoch(m, 2, &past, PhaseUnit::metres);
    EXPECT_EQ(past.nsv, 7);
    EXPECT_TRUE(std::isnan(past.C1[4]));
    // Also in cycles: the phases already held are not converted a second time.
    pnt::_gps_blob held;
    clearAll(held);
    // Row 1 puts PRN 29's phase of about 2.35e7 m into the blob. Scaling it again by the L1
    // wavelength, about 0.19 m, would leave about 4.5e6 m, which the bit comparison would catch.
    readGPSEpoch(c, 1, &held, PhaseUnit::cycles);
    pnt::_gps_blob again = held;
    readGPSEpoch(c, 2, &again, PhaseUnit::cycles);
    EXPECT_TRUE(sameBits(again.L1, held.L1, 32));
    EXPECT_TRUE(sameBits(again.L2, held.L2, 32));
    tmxRelease(m);
    tmxRelease(c);

    // The array form with the buffers' capacity.
    std::vector<double> t(2 * 3), c1(64), p2(64), l1(64), l2(64);
    // Epochs lie one after another in these buffers, three time values and 32 satellite slots
    // each, so the second epoch starts at t[3], prn[32] and c1[32].
    std::vector<int> prn(64, -1);
    ASSERT_TRUE(loadGPSData(metres, 2, t.data(), prn.data(), c1.data(), p2.data(), l1.data(), l2.data()));
    // The first time value agrees with the three satellites of the first epoch, and t[5], the last
    // of the second row, is its time of week.
    EXPECT_EQ(t[0], 3);
    EXPECT_EQ(t[5], 345601);
    // PRNs are packed from the left of their row, while observations sit at PRN - 1. PRN 29 of the
    // second epoch is thus at prn[32], but its C1 is at c1[32 + 28].
    EXPECT_EQ(prn[0], 5);
    EXPECT_EQ(prn[32], 29);
    EXPECT_EQ(prn[33], 0); // NaN entries become 0
    EXPECT_EQ(c1[32 + 28], 23456790.5);
    // Room for one epoch is offered to a file with two. The call must refuse before it writes
    // anything, so the -1 has to survive.
    std::vector<double> small(3, -1);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(
        loadGPSData(metres, 1, small.data(), prn.data(), c1.data(), p2.data(), l1.data(), l2.data()));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("2 epochs, buffers hold 1"), std::string::npos);
    EXPECT_EQ(small[0], -1);
}

// Correction estimates with both suffixes, double and int32, IODE and time;
// the troposphere and ionosphere buffer lines; pivot PRNs of three types.
TEST(ReadSSREpoch, ScipyCorrectionEstimates)
{
    TempDir dir("readers");
    const std::string path = dir.file("ssr.mat");
    const int rows = 2;
    std::vector<std::string> entries;
    const char* names[] = { "radial", "along", "cross", "satclk", "satphaseL1", "satphaseL2", "Iono" };
    for (int k = 0; k < 7; ++k) {
        // The start differs for each variable, so at a given slot two swapped variables cannot
        // agree. Row 1 of the KF set begins at k + 0.5 + 0.25 * 32, which is 8.5 for radial.
        entries.push_back(
            item(std::string(names[k]) + "_SolKFSave", pyArray(ramp(64, k + 0.5, 0.25), rows, 32)));
        // Only radial is stored as int32 here, so one variable of the LSQ set takes the path from
        // integers to doubles.
        entries.push_back(item(std::string(names[k]) + "_SolLSQSave",
            pyArray(ramp(64, -k - 1, 1), rows, 32, k == 0 ? "int32" : "float64")));
    }
    entries.push_back(item("trop_SolKFSave", pyArray({ 0.125, 0.25 }, rows, 1)));
    entries.push_back(item("trop_SolLSQSave", pyArray({ 3, 4 }, rows, 1, "int32")));
    entries.push_back(item("IODESave", pyArray(ramp(64, 1, 1), rows, 32, "int32")));
    entries.push_back(item("SSRTimeSave", pyArray({ 345600, 345605 }, rows, 1, "int32")));
    savemat(path, entries);

    std::vector<_tmxArray*> vars = loadSSRData(path);
    ASSERT_EQ(vars.size(), entries.size());
    pnt::_ssr_blob kf, lsq;
    std::memset(&kf, 0, sizeof kf);
    // The reader hands the time back through its own argument and leaves the blob's epoch alone;
    // -5 is there to show that.
    kf.epoch = -5;
    lsq = kf;
    double time = -1;
    testing::internal::CaptureStdout();
    // The last argument picks the suffix: true reads the _SolKFSave variables, false the
    // _SolLSQSave ones. The two calls also use different rows, and the second leaves out the time.
    readSSREpoch(vars, 1, &kf, &time, true);
    readSSREpoch(vars, 0, &lsq, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(kf.epoch, -5);
    EXPECT_EQ(time, 345605);
    // Same order as `names`: satclk goes to clock and Iono to stec.
    double* kfArrays[] = { kf.radial, kf.along, kf.cross, kf.clock, kf.phaseBiasL1, kf.phaseBiasL2, kf.stec };
    double* lsqArrays[]
        = { lsq.radial, lsq.along, lsq.cross, lsq.clock, lsq.phaseBiasL1, lsq.phaseBiasL2, lsq.stec };
    for (int k = 0; k < 7; ++k)
        for (int i = 0; i < 32; ++i) {
            EXPECT_EQ(kfArrays[k][i], k + 0.5 + 0.25 * (32 + i)) << names[k] << i;
            EXPECT_EQ(lsqArrays[k][i], -k - 1 + i) << names[k] << i;
        }
    EXPECT_EQ(kf.zwd, 0.25);
    EXPECT_EQ(lsq.zwd, 3);
    // IODESave has no suffix and serves both sets. It counts 1 to 64 over two rows, so row 1
    // starts at 33 and row 0 ends at 32.
    EXPECT_EQ(kf.iode[0], 33);
    EXPECT_EQ(lsq.iode[31], 32);
    destroyArrayVector(vars);
    // The vector keeps its length after its arrays are destroyed, so it has to be filled anew
    // before it is read from again.
    EXPECT_EQ(vars.size(), entries.size());

    // Buffer limits: 33 and 65 columns.
    const std::string wide = dir.file("wide.mat");
    // Too many columns are handled in two ways. Iono is cut to 32 and trop to its first value,
    // each with a line, but trop above 64 columns is refused altogether. The other variables are
    // refused as soon as they exceed their own width.
    savemat(wide,
        { item("Iono_SolKFSave", pyArray(ramp(33, 1, 1), 1, 33)),
            item("trop_SolKFSave", pyArray(ramp(33, 7, 1), 1, 33)),
            item("Iono_SolLSQSave", pyArray(ramp(65, 1, 1), 1, 65)),
            item("trop_SolLSQSave", pyArray(ramp(65, 1, 1), 1, 65)),
            item("radial_SolLSQSave", pyArray(ramp(33, 1, 1), 1, 33)),
            item("SSRTimeSave", pyArray({ 1, 2 }, 1, 2)),
            item("IODESave", pyArray({ 1, 2 }, 1, 2, "int16")) });
    vars = loadSSRData(wide);
    std::memset(&kf, 0, sizeof kf);
    lsq = kf;
    time = -1;
    testing::internal::CaptureStdout();
    readSSREpoch(vars, 0, &kf, true);
    // The lines follow the reader's order, not the file's, where Iono comes before trop. Variables
    // absent from the file add no line, and SSRTimeSave is not mentioned because this call asks
    // for no time.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "ssr_blob trop buffer too small:  1<33\nssr_blob iono buffer too small:  32<33\n"
        "readSSREpoch:: IODESave: data type 3 not read\n");
    EXPECT_EQ(kf.zwd, 7);
    EXPECT_EQ(kf.stec[31], 32);
    testing::internal::CaptureStdout();
    readSSREpoch(vars, 0, &lsq, &time, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "readSSREpoch:: radial_SolLSQSave: 33 columns, more than 32: not read\n"
        "readSSREpoch:: trop_SolLSQSave: 65 columns, more than 64: not read\n"
        "ssr_blob iono buffer too small:  32<65\n"
        "readSSREpoch:: IODESave: data type 3 not read\n"
        "readSSREpoch:: SSRTimeSave: 2 columns, more than 1: not read\n");
    // Refused variables leave the zeros of the memset, whereas Iono, cut to 32 columns, has still
    // delivered its first value.
    EXPECT_EQ(lsq.radial[0], 0);
    EXPECT_EQ(lsq.zwd, 0);
    EXPECT_EQ(lsq.stec[0], 1);
    EXPECT_EQ(time, -1);
    destroyArrayVector(vars);

    // Pivot PRNs stored as double, int32 and uint32.
    for (const char* type : { "float64", "int32", "uint32" }) {
        const std::string p = dir.file(std::string("pivot_") + type + ".mat");
        savemat(p, { item("pivot", pyArray({ 5, 12, 7, 30 }, 2, 2, type)) });
        _tmxArray* pivot = loadPivotPRN(p);
        ASSERT_TRUE(pivot) << type;
        int out[2] = { -1, -1 };
        // MAT data is stored by columns, here 5, 7, 12, 30. Row 1 must be picked with a stride to
        // give 7 and 30; two neighbours from the second half would be 12 and 30.
        readPivotPRNEpoch(pivot, 1, out);
        EXPECT_EQ(out[0], 7) << type;
        EXPECT_EQ(out[1], 30) << type;
        tmxRelease(pivot);
    }
    // A pivot row wider than a per-satellite buffer is refused, not copied
    // (an exactly-sized heap buffer: AddressSanitizer sees any write past it).
    const std::string widePivot = dir.file("pivot_wide.mat");
    savemat(widePivot, { item("pivot", pyArray(ramp(33, 1, 1), 1, 33)) });
    _tmxArray* pivot = loadPivotPRN(widePivot);
    ASSERT_TRUE(pivot);
    std::vector<int> out(32, -1);
    testing::internal::CaptureStdout();
    readPivotPRNEpoch(pivot, 0, out.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "readPivotPRNEpoch:: pivot: 33 columns, more than 32: not read\n");
    EXPECT_EQ(out[0], -1);
    tmxRelease(pivot);
}

// An antenna struct whose 73 x 19 grids come from a receiver antenna of
// igs05.atx; DCB and ephemeris tables; a missing field and a missing file.
TEST(LoadTables, AntennaDcbEphemerisAndFailures)
{
    rinex::ANTEXReader atx;
    ASSERT_TRUE(atx.open(KERLON_SOURCE_DIR "/data/igs05.atx"));
    atx.load();
    apcv_t ref;
    ASSERT_TRUE(atx.find("AOAD/M_T        NONE", 55000, "", ref));
    std::vector<double> g1, g2;
    // The zenith index runs fastest, which matches the row order pyArray expects: the value for
    // (az, z) lands at 19 * az + z.
    for (int az = 0; az < 73; ++az)
        for (int z = 0; z < 19; ++z) {
            g1.push_back(ref.pcv[0][az][z]);
            g2.push_back(ref.pcv[1][az][z]);
        }
    // An all-zero grid would equal the zeroed struct even if nothing were loaded, so one value at
    // az 10, z 18 has to be non-zero.
    ASSERT_NE(g1[19 * 10 + 18], 0);
    TempDir dir("readers");
    const std::string ant = dir.file("ant.mat");
    // One offset is stored as a row and the other as a column, since both shapes must be accepted.
    savemat(ant,
        { item("ant",
            "{'apc1': " + pyArray({ ref.pco[0][0], ref.pco[0][1], ref.pco[0][2] }, 1, 3)
                + ", 'apc2': " + pyArray({ ref.pco[1][0], ref.pco[1][1], ref.pco[1][2] }, 3, 1)
                + ", 'apv1': " + pyArray(g1, 73, 19) + ", 'apv2': " + pyArray(g2, 73, 19) + "}") });
    apcv_t a;
    std::memset(&a, 0, sizeof a);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(loadAPCV(ant, a));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(std::memcmp(a.pco, ref.pco, sizeof a.pco), 0);
    EXPECT_EQ(std::memcmp(a.pcv, ref.pcv, sizeof a.pcv), 0);

    const std::string partial = dir.file("partial.mat");
    // apc2 has one value too many and apv2 is left out. The load still returns true, reports both
    // and fills the rest, so callers cannot take true to mean a complete antenna.
    savemat(partial,
        { item("ant",
            "{'apc1': " + pyArray({ 1, 2, 3 }, 1, 3) + ", 'apc2': " + pyArray({ 1, 2, 3, 4 }, 1, 4)
                + ", 'apv1': " + pyArray(g1, 73, 19) + "}") });
    std::memset(&a, 0, sizeof a);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(loadAPCV(partial, a));
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(), "loadAPCV:: apc2: 4 values, 3 expected\napv2 not found\n");
    EXPECT_EQ(a.pco[0][2], 3);
    EXPECT_EQ(a.pco[1][0], 0);
    EXPECT_EQ(a.pcv[0][72][18], ref.pcv[0][72][18]);
    EXPECT_EQ(a.pcv[1][0][1], 0);

    const std::string dcb = dir.file("dcb.mat");
    // The second variable checks that the table is found with others beside it.
    savemat(dcb, { item("dcb", pyArray({ 1, -0.5, 2, 0.25, 3, 1.5 }, 3, 2)), item("other", "np.eye(2)") });
    const ndarray<double> d = loadDCB(dcb);
    ASSERT_EQ(d.size(0), 3);
    ASSERT_EQ(d.size(1), 2);
    // This also checks the orientation: storage by columns is 1, 2, 3, -0.5, 0.25, 1.5, and taken
    // for rows it would give 2 here.
    EXPECT_EQ(d(0, 1), -0.5);
    EXPECT_EQ(d(2, 0), 3);
    EXPECT_EQ(d(2, 1), 1.5);
    const std::string eph = dir.file("eph.mat");
    savemat(eph, { item("ephems", pyArray(ramp(2 * 26, 1, 0.5), 2, 26)) });
    const ndarray<double> e = loadEphemeris(eph);
    ASSERT_EQ(e.size(0), 2);
    ASSERT_EQ(e.size(1), 26);
    // Row 1, column 25 is element 26 + 25 = 51 of the ramp, so 26.5.
    EXPECT_EQ(e(1, 25), 1 + 0.5 * 51);
    EXPECT_EQ(e(0, 3), 2.5);

    const std::string absent = dir.file("absent.mat");
    testing::internal::CaptureStdout();
    // Each loader has its own empty result: a null pointer, an empty vector, false, or an array of
    // size 0.
    EXPECT_EQ(loadGPSData(absent), nullptr);
    EXPECT_EQ(loadPivotPRN(absent), nullptr);
    EXPECT_TRUE(loadSSRData(absent).empty());
    EXPECT_FALSE(loadAPCV(absent, a));
    EXPECT_EQ(loadDCB(absent).size(0), 0);
    EXPECT_EQ(loadEphemeris(absent).size(0), 0);
    std::vector<double> t(3), v(32);
    std::vector<int> p(32);
    EXPECT_FALSE(loadGPSData(absent, 1, t.data(), p.data(), v.data(), v.data(), v.data(), v.data()));
    // Seven loader calls were made above, and each prints the line exactly once.
    std::string expected;
    for (int k = 0; k < 7; ++k)
        expected += "mat file open error: " + absent + "\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

// Observation structs from outside: over-wide fields are refused with a line
// and nothing is written past the buffers; a missing field is skipped.
TEST(ReadGPSEpoch, OverWideAndMissingFields)
{
    TempDir dir("readers");
    const std::string path = dir.file("obs.mat");
    savemat(path,
        { item("gpsvask",
            "{'GPSTime': " + pyArray({ 5, 2155, 345600, 9 }, 1, 4) + ", 'PRN_SV': "
                + pyArray(ramp(40, 1, 1), 1, 40) + ", 'PRangeC1': " + pyArray(ramp(32, 2e7, 1), 1, 32)
                + ", 'CPL1': " + pyArray(ramp(33, 1, 1), 1, 33)
                + ", 'CPL2': " + pyArray(ramp(32, 10, 1), 1, 32) + "}") });
    _tmxArray* gps = loadGPSData(path);
    ASSERT_TRUE(gps);
    // Exactly-sized heap buffers: AddressSanitizer catches any write past them.
    std::vector<double> t(3, -1), c1(32, -1), p2(32, -1), l1(32, -1), l2(32, -1);
    std::vector<int> prn(32, -1);
    testing::internal::CaptureStdout();
    // Fields are judged one by one: a refused or missing one keeps its -1, while PRangeC1 and CPL2
    // are still copied. The missing PRangeP2 adds no line.
    readGPSEpoch(gps, 0, t.data(), prn.data(), c1.data(), p2.data(), l1.data(), l2.data(), PhaseUnit::metres);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "readGPSEpoch:: CPL1: 33 columns, more than 32: not read\n"
        "readGPSEpoch:: PRN_SV: 40 columns, more than 32: not read\n"
        "readGPSEpoch:: GPSTime: 4 columns, more than 3: not read\n");
    EXPECT_EQ(c1[31], 2e7 + 31);
    EXPECT_EQ(p2[0], -1); // missing
    EXPECT_EQ(l1[0], -1);
    EXPECT_EQ(l2[31], 41);
    EXPECT_EQ(prn[0], -1);
    EXPECT_EQ(t[0], -1);
    tmxRelease(gps);

    // The array form is stricter: a missing field makes it return false and name the field, where
    // the epoch form skipped it silently.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(loadGPSData(path, 4, t.data(), prn.data(), c1.data(), p2.data(), l1.data(), l2.data()));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("field PRangeP2 not found"), std::string::npos);
}

} // namespace
