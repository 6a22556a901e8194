// MAT-files checked against independent readers and writers: SciPy
// (scipy.io.loadmat, whosmat, savemat through /usr/bin/python3) and Octave
// (octave-cli: load, class, size, save -v6 / -v7). Both sides print the same text
// dump (matoracle.py, matoracle.m, matdump.h), which is compared line by line.
#include "recording/matfile/matfile.h"

#include "matdump.h"
#include "matload.h"
#include "support/command.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstdio>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kerlon::test::readFile;
using kerlon::test::TempDir;
using matload::loadFile;
using matload::Owned;

// Checks the MAT-file writer and reader in both directions. One fixed set of arrays is written to
// a file, and the dumps by our reader, SciPy and Octave must all equal one literal text. In the
// other direction each tool writes a file, and our dump of it is compared with the tool's own,
// variable by variable. makeVariables and kExpectedDump form a pair, with the same variables in
// the same order, so a change to one needs the matching change to the other.
const std::string kScripts = KERLON_SOURCE_DIR "/tests/recording/matfile/";
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Has to stay an aggregate: run() fills the base part and err from one braced list.
struct Outcome : kerlon::test::CommandRun {
    std::string err;
};

// Runs a shell command; standard output and error are kept apart.
Outcome run(const std::string& command, const TempDir& dir)
{
    const std::string errFile = dir.file("stderr.txt");
    // Braced initialisers are evaluated left to right, so the command has finished before its
    // error file is read. Each run in the same directory overwrites that file.
    return { kerlon::test::runCommand(command + " 2>" + errFile), readFile(errFile) };
}

Outcome scipy(const std::string& args, const TempDir& dir)
{
    return run("/usr/bin/python3 " + kScripts + "matoracle.py " + args, dir);
}

Outcome octave(const std::string& args, const TempDir& dir)
{
    return run("octave-cli -q --no-init-file " + kScripts + "matoracle.m " + args, dir);
}

// An m x n sparse double matrix from its compressed columns.
_tmxArray* sparse(int m, int n, const std::vector<int>& ir, const std::vector<int>& jc,
    const std::vector<double>& v, const char* name)
{
    // The caller must pass n + 1 column starts in jc, and one row index in ir and one value in v
    // for each stored element. The length of ir sets the capacity.
    _tmxArray* s
        = tmxCreateSparse(m, n, static_cast<int>(ir.size()), tmxDOUBLE_CLASS, tmiUNKNOWN, false, name);
    std::copy(ir.begin(), ir.end(), tmxGetIr(s));
    std::copy(jc.begin(), jc.end(), tmxGetJc(s));
    std::copy(v.begin(), v.end(), static_cast<double*>(tmxGetPr(s)));
    return s;
}

// Variables of every kind the writer handles; the dump each oracle must print.
std::vector<Owned> makeVariables()
{
    std::vector<Owned> v;
    // Values lie column by column, so the first column is 1.5, -inf. The set covers both
    // infinities, NaN, negative zero and a large exponent.
    const double d[6] = { 1.5, -kInf, kNaN, -0.0, kInf, 1e300 };
    v.emplace_back(tmxCreateNumericMatrix<double>(d, 2, 3, tmxDOUBLE_CLASS, "d"));
    const float s32[2] = { 0.25f, -3 };
    v.emplace_back(tmxCreateNumericMatrix<float>(s32, 1, 2, tmxSINGLE_CLASS, "s32"));
    const signed char i8[2] = { -128, 127 };
    v.emplace_back(tmxCreateNumericMatrix<signed char>(i8, 1, 2, tmxINT8_CLASS, "i8"));
    const unsigned char u8[2] = { 0, 255 };
    v.emplace_back(tmxCreateNumericMatrix<unsigned char>(u8, 1, 2, tmxUINT8_CLASS, "u8"));
    const short i16 = -32768;
    v.emplace_back(tmxCreateNumericMatrix<short>(&i16, 1, 1, tmxINT16_CLASS, "i16"));
    const unsigned short u16[2] = { 65535, 1 };
    v.emplace_back(tmxCreateNumericMatrix<unsigned short>(u16, 1, 2, tmxUINT16_CLASS, "u16"));
    const int i32[2] = { INT32_MIN, 5 };
    v.emplace_back(tmxCreateNumericMatrix<int>(i32, 2, 1, tmxINT32_CLASS, "i32"));
    const unsigned u32 = 4000000000u;
    v.emplace_back(tmxCreateNumericMatrix<unsigned>(&u32, 1, 1, tmxUINT32_CLASS, "u32"));
    const long long i64[2] = { -(1LL << 62), 3 };
    v.emplace_back(tmxCreateNumericMatrix<long long>(i64, 1, 2, tmxINT64_CLASS, "i64"));
    // All 64 bits set gives 18446744073709551615, which a double cannot hold exactly, so a detour
    // through floating point would change the dump.
    const unsigned long long u64 = ~0ULL;
    v.emplace_back(tmxCreateNumericMatrix<unsigned long long>(&u64, 1, 1, tmxUINT64_CLASS, "u64"));
    const std::complex<double> z[2] = { { 1, 2 }, { kNaN, -4 } };
    v.emplace_back(tmxCreateNumericMatrix<std::complex<double>>(z, 1, 2, tmxDOUBLE_CLASS, "z"));
    const std::complex<float> zs(1.5f, -2);
    v.emplace_back(tmxCreateNumericMatrix<std::complex<float>>(&zs, 1, 1, tmxSINGLE_CLASS, "zs"));
    v.emplace_back(tmxCreateString("hello", "txt"));
    // The element type passed in is unsigned char but the class is double. The readers must report
    // a double array with 1 2 250.
    const unsigned char narrow[3] = { 1, 2, 250 };
    v.emplace_back(tmxCreateNumericMatrix<unsigned char>(narrow, 1, 3, tmxDOUBLE_CLASS, "narrow"));

    _tmxArray* c = tmxCreateCellMatrix(1, 4, "c");
    tmxSetCell(c, 0, tmxCreateNumericMatrix<double>(d, 1, 2, tmxDOUBLE_CLASS, nullptr), true);
    const short seven = 7;
    tmxSetCell(c, 1, tmxCreateNumericMatrix<short>(&seven, 1, 1, tmxINT16_CLASS, nullptr), true);
    _tmxArray* inner = tmxCreateCellMatrix(1, 1, nullptr);
    const double half = 3.5;
    tmxSetCell(inner, 0, tmxCreateNumericMatrix<double>(&half, 1, 1, tmxDOUBLE_CLASS, nullptr), true);
    tmxSetCell(c, 2, inner, true); // slot 3 stays empty: written as a 0 x 0 double
    v.emplace_back(c);

    const char* ab[] = { "a", "bb" };
    _tmxArray* st = tmxCreateStructMatrix(1, 1, 2, ab, "st");
    const double one = 1, onetwo[2] = { 1, 2 };
    tmxSetFieldByNumber(
        st, 0, 0, tmxMove(tmxCreateNumericMatrix<double>(&one, 1, 1, tmxDOUBLE_CLASS, nullptr)), false);
    tmxSetFieldByNumber(
        st, 0, 1, tmxMove(tmxCreateNumericMatrix<double>(onetwo, 1, 2, tmxDOUBLE_CLASS, nullptr)), false);
    v.emplace_back(st);

    const char* pq[] = { "p", "q" };
    _tmxArray* st23 = tmxCreateStructMatrix(2, 3, 2, pq, "st23");
    // Element e gets p = e and q = e + 0.5, and the dump lists both fields of one element before
    // the next: e = 2 prints 2, then 2.5.
    for (int e = 0; e < 6; ++e) {
        const double p = e, q = e + 0.5;
        tmxSetField(st23, e, "p", tmxCreateNumericMatrix<double>(&p, 1, 1, tmxDOUBLE_CLASS, nullptr), true);
        tmxSetField(st23, e, "q", tmxCreateNumericMatrix<double>(&q, 1, 1, tmxDOUBLE_CLASS, nullptr), true);
    }
    v.emplace_back(st23);

    v.emplace_back(tmxCreateSparse(3, 4, 0, tmxDOUBLE_CLASS, tmiUNKNOWN, false, "sp0"));
    v.emplace_back(sparse(3, 4, { 2 }, { 0, 0, 1, 1, 1 }, { 4.5 }, "sp1"));
    // Column k owns the entries from jc[k] up to, but not including, jc[k + 1]. Here column 0 has
    // entries 0 and 1 (rows 0 and 4), column 3 has entry 2 (row 2), and the others are empty.
    v.emplace_back(sparse(5, 6, { 0, 4, 2 }, { 0, 2, 2, 2, 3, 3, 3 }, { 1, -2, 3.5 }, "spm"));
    // Unlike jc in sparse(), zc gives one column index per value. No size is passed; the dump
    // expects 2x2.
    const int zr[2] = { 0, 1 }, zc[2] = { 0, 1 };
    const std::complex<double> zv[2] = { { 1, 2 }, { 3, -1 } };
    v.emplace_back(tmxCreateSparse<std::complex<double>>(zr, zc, zv, 2, tmxDOUBLE_CLASS, "spz"));
    // A plain variable follows the sparse ones, so a wrong length written for them would show up
    // as a lost or damaged last entry.
    const double after = 42;
    v.emplace_back(tmxCreateNumericMatrix<double>(&after, 1, 1, tmxDOUBLE_CLASS, "after"));
    return v;
}

// Children are indented two spaces per level, which byVariable relies on. Sparse entries print as
// row,column,value counted from zero, so 2,1,4.5 is row 2, column 1.
const char* const kExpectedDump = R"(d double 2x3 : 1.5 -inf nan -0 inf 1.0000000000000001e+300
s32 single 1x2 : 0.25 -3
i8 int8 1x2 : -128 127
u8 uint8 1x2 : 0 255
i16 int16 1x1 : -32768
u16 uint16 1x2 : 65535 1
i32 int32 2x1 : -2147483648 5
u32 uint32 1x1 : 4000000000
i64 int64 1x2 : -4611686018427387904 3
u64 uint64 1x1 : 18446744073709551615
z double 1x2 complex : 1,2 nan,-4
zs single 1x1 complex : 1.5,-2
txt char 1x5 : 104 101 108 108 111
narrow double 1x3 : 1 2 250
c cell 1x4
  - double 1x2 : 1.5 -inf
  - int16 1x1 : 7
  - cell 1x1
    - double 1x1 : 3.5
  - double 0x0 :
st struct 1x1 fields a,bb
  - double 1x1 : 1
  - double 1x2 : 1 2
st23 struct 2x3 fields p,q
  - double 1x1 : 0
  - double 1x1 : 0.5
  - double 1x1 : 1
  - double 1x1 : 1.5
  - double 1x1 : 2
  - double 1x1 : 2.5
  - double 1x1 : 3
  - double 1x1 : 3.5
  - double 1x1 : 4
  - double 1x1 : 4.5
  - double 1x1 : 5
  - double 1x1 : 5.5
sp0 sparse 3x4 :
sp1 sparse 3x4 : 2,1,4.5
spm sparse 5x6 : 0,0,1 4,0,-2 2,3,3.5
spz sparse 2x2 complex : 0,0,1,2 1,1,3,-1
after double 1x1 : 42
)";

std::string writeVariables(const TempDir& dir)
{
    const std::string path = dir.file("ours.mat");
    const std::vector<Owned> vars = makeVariables();
    // The file object is destroyed on return, so the file is closed before a caller hands the path
    // to a reader.
    MATFile f(path, std::ios_base::out);
    for (const auto& v : vars)
        EXPECT_GT(f.save(v.get()), 0) << v->name;
    return path;
}

// Top-level variables of a dump, by name, each with its child lines.
std::map<std::string, std::string> byVariable(const std::string& dump)
{
    std::map<std::string, std::string> m;
    std::istringstream in(dump);
    std::string line, current;
    while (std::getline(in, line)) {
        // A line that does not start with a space opens a new variable, named by the text up to
        // the first space. "st struct 1x1 fields a,bb" makes st current, and the indented lines
        // after it are appended to st.
        if (!line.empty() && line[0] != ' ') current = line.substr(0, line.find(' '));
        m[current] += line + "\n";
    }
    return m;
}

TEST(MatOracle, OurWriterMatchesTheExpectedDump)
{
    TempDir dir("kerlon_matoracle");
    const auto loaded = loadFile(writeVariables(dir));
    EXPECT_EQ(loaded.err, "");
    EXPECT_EQ(matdump::dump(loaded.raw()), kExpectedDump);
}

TEST(MatOracle, ScipyLoadsOurFile)
{
    TempDir dir("kerlon_matoracle");
    // The argument is built first, so the file is complete before the script starts. Comparing the
    // whole text also checks the order of the variables.
    const Outcome r = scipy("dump " + writeVariables(dir), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kExpectedDump) << r.err;
}

TEST(MatOracle, OctaveLoadsOurFile)
{
    TempDir dir("kerlon_matoracle");
    const Outcome r = octave("dump " + writeVariables(dir), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kExpectedDump) << r.err;
}

// A file written by an oracle: every variable it dumps loads here with the same
// text, except char arrays stored as UTF text, which are refused with the message.
void expectSameAsWriter(const std::string& path, const Outcome& theirs)
{
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    const auto ours = loadFile(path);
    const auto want = byVariable(theirs.out);
    const auto got = byVariable(matdump::dump(ours.raw()));
    // Guards against a short or empty dump from the tool, with which the loop below would compare
    // little or nothing.
    ASSERT_GE(want.size(), 20u) << theirs.out;
    for (const auto& [name, text] : want) {
        SCOPED_TRACE(name);
        const auto it = got.find(name);
        if (it == got.end()) {
            // The variable is missing on our side, which is accepted only if the tool's dump shows
            // it as char and our reader printed the refusal.
            EXPECT_EQ(text.find(name + " char "), 0u) << "only UTF text may be refused: " << text;
            EXPECT_NE(
                ours.err.find("(text stored as UTF-8, UTF-16 or UTF-32 is not supported)"), std::string::npos)
                << ours.err;
            continue;
        }
        EXPECT_EQ(it->second, text);
    }
    // With 21 variables in the tool's dump, we must load 20. The loop visits the tool's names
    // only, so this count is also what reveals an extra name on our side.
    EXPECT_EQ(got.size() + 1, want.size()) << "one char variable refused";
}

using Oracle = Outcome (*)(const std::string& args, const TempDir& dir);

// The oracle writes its file of every kind and dumps it; we load the same file.
void expectWeLoadWhatItWrote(Oracle oracle)
{
    TempDir dir("kerlon_matoracle");
    const std::string path = dir.file("theirs.mat");
    const Outcome w = oracle("write " + path, dir);
    ASSERT_EQ(w.status, 0) << w.err;
    // The same tool dumps its own file, so the reference is its own reading and no literal text is
    // needed here.
    expectSameAsWriter(path, oracle("dump " + path, dir));
}

TEST(MatOracle, WeLoadScipyFiles)
{
    expectWeLoadWhatItWrote(scipy);
}

TEST(MatOracle, WeLoadOctaveFiles)
{
    expectWeLoadWhatItWrote(octave);
}

TEST(MatOracle, CompressedFilesAreSkippedWithTheHint)
{
    TempDir dir("kerlon_matoracle");
    const std::string sc = dir.file("scipy7.mat"), oc = dir.file("octave7.mat");
    ASSERT_EQ(scipy("write " + sc + " compress", dir).status, 0);
    ASSERT_EQ(octave("write " + oc + " -v7", dir).status, 0);
    const std::string hint
        = "Only support MATRIX type\n  If the file is the compressed V7 type, convert it to the "
          "uncompressed V6 format with 'save -v6'\n";
    for (const std::string& path : { sc, oc }) {
        SCOPED_TRACE(path);
        const auto loaded = loadFile(path);
        EXPECT_TRUE(loaded.arrays.empty());
        EXPECT_EQ(loaded.err, "");
        // Empty output would pass the remainder check below, so at least one full hint is required
        // first.
        ASSERT_GE(loaded.out.size(), hint.size());
        EXPECT_EQ(loaded.out.substr(0, hint.size()), hint);
        // The hint may be printed several times; three times, for example, gives three times its
        // length. A remainder means that other text was mixed in.
        EXPECT_EQ(loaded.out.size() % hint.size(), 0u) << "only whole hints: " << loaded.out;
    }
}

} // namespace
