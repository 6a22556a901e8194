/*
 * Checks MATFile from three sides: the exact bytes it writes, what survives writing and loading,
 * and what loading does with damaged bytes. Writer tests take a file's content through writtenBody
 * or readFile and compare it, mostly as hex text, with bytes put together from the matbytes
 * helpers. Reader tests go the other way: loadBytes stores such bytes in a file, and the Loaded
 * result gives the arrays and the text printed meanwhile. The round trips start from arrays or
 * buffers in memory and compare what comes back. A written file is read only after its MATFile has
 * left scope, as its content is complete only then.
 */
#include "recording/matfile/matfile.h"

#include "matbytes.h"
#include "matload.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <complex>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace matbytes;
using kerlon::test::readFile;
using kerlon::test::TempDir;
using matload::Loaded;
using matload::loadFile;
using matload::Owned;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The folder lasts only for this call, so the result must hold everything in memory by the time it
// is returned.
Loaded loadBytes(const std::string& bytes)
{
    TempDir dir("kerlon_mat");
    return loadFile(dir.write("t.mat", bytes));
}

// Byte strings are compared in this form so that a failure shows readable bytes. The loop variable
// is unsigned because a negative char would be widened to ffffffxx and overrun the two digits that
// b has room for.
std::string hex(const std::string& s)
{
    std::string h;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02x ", c);
        h += b;
    }
    return h;
}

// The bytes after the header of a file written by `write`.
template <typename F> std::string writtenBody(F write)
{
    TempDir dir("kerlon_mat");
    const std::string path = dir.file("w.mat");
    {
        // The inner block ends the MATFile before the file is read back.
        MATFile f(path, std::ios_base::out);
        write(f);
    }
    const std::string all = readFile(path);
    // A file without a whole header gives an empty string; substr would throw on a start past the
    // end.
    return all.size() >= 128 ? all.substr(128) : std::string();
}

// Only for real arrays stored as doubles: the element count is taken as the byte count divided by
// 8.
std::vector<double> values(_tmxArray* a)
{
    const double* p = static_cast<double*>(tmxGetPr(a));
    return std::vector<double>(p, p + a->nbytes / 8);
}

// ---------------------------------------------------------------- byte goldens

TEST(MatWriterGolden, HeaderBytes)
{
    TempDir dir("kerlon_mat");
    const std::string path = dir.file("h.mat");
    {
        // Opened and closed without a variable, which must still leave a complete header.
        MATFile f(path, std::ios_base::out);
    }
    const std::string h = readFile(path);
    ASSERT_EQ(h.size(), 128u);
    // These 52 characters, the 24 of the time and the 11 of the suffix end at byte 87, which is
    // the terminating zero. Fill bytes run from 88 to 115, zeros from 116 to 123, then come the
    // version and the endian indicator.
    const std::string prefix = "MATLAB 5.0 MAT-file, Platform: PCWIN64, Created on: ";
    EXPECT_EQ(h.substr(0, prefix.size()), prefix);
    EXPECT_EQ(h.substr(76, 11), " by Brenvik");
    // The ctime text without its newline: "Www Mmm dd hh:mm:ss yyyy", day right-aligned.
    const std::string when = h.substr(prefix.size(), 24);
    std::tm tm {};
    // strptime returns null on a mismatch and otherwise where it stopped; the end of the string
    // there means that all 24 characters fit the pattern.
    const char* end = strptime(when.c_str(), "%a %b %e %H:%M:%S %Y", &tm);
    EXPECT_TRUE(end && *end == '\0') << when;
    EXPECT_TRUE(when[8] == ' ' || std::isdigit(static_cast<unsigned char>(when[8]))) << when;
    EXPECT_EQ(when[10], ' ');
    EXPECT_EQ(h[87], '\0');
    EXPECT_EQ(h.substr(88, 28), std::string(28, '\x02'));
    EXPECT_EQ(h.substr(116, 8), std::string(8, '\0'));
    // The length is given because the text starts with a zero byte, at which a plain literal would
    // end.
    EXPECT_EQ(h.substr(124), std::string("\x00\x01IM", 4));
}

TEST(MatWriterGolden, NameEncodings)
{
    struct Case {
        const char* name;
        std::string bytes;
    };
    // No name is a normal tag with count 0. One character goes into the small form, with the count
    // in the upper half of the first word and padding to 4 bytes. Six characters need the normal
    // form, padded from 6 to 8.
    const Case cases[] = {
        { nullptr, std::string("\x01\0\0\0\0\0\0\0", 8) },
        { "x", std::string("\x01\0\x01\0x\0\0\0", 8) },
        { "abcdef", std::string("\x01\0\0\0\x06\0\0\0abcdef\0\0", 16) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(none)");
        Owned a(tmxCreateNumericMatrix(1, 1, tmxDOUBLE_CLASS, tmiUNKNOWN, false, c.name));
        *static_cast<double*>(a->pr) = 1;
        const std::string body = writtenBody([&](MATFile& f) { f.save(a.get()); });
        // tag 8, flags 16, dimensions 16, then the name
        EXPECT_EQ(hex(body.substr(40, c.bytes.size())), hex(c.bytes));
    }
}

TEST(MatWriterGolden, DoubleRowVectorIs80Bytes)
{
    const double v[3] = { 1, 2, 3 };
    Owned x(tmxCreateNumericMatrix<double>(v, 1, 3, tmxDOUBLE_CLASS, "x"));
    int written = 0;
    const std::string body = writtenBody([&](MATFile& f) { written = f.writeNumericArray(x.get(), false); });
    // The sizes add up to 80: tag 8, flags 16, dimensions 16, name 8, data tag 8 and three doubles
    // 24; the outer count leaves out its own tag, hence 72. The flags are spelled by hand because
    // their byte 3 is 1 here, which flags() leaves at 0.
    const std::string want = u32(14) + u32(72) + u32(6) + u32(8) + std::string("\x06\0\0\x01\0\0\0\0", 8)
        + u32(5) + u32(8) + i32s({ 1, 3 }) + std::string("\x01\0\x01\0x\0\0\0", 8) + u32(9) + u32(24)
        + f64s({ 1, 2, 3 });
    EXPECT_EQ(written, 80);
    EXPECT_EQ(hex(body), hex(want));

    // The same variable from a caller buffer differs in nothing.
    const int dims[2] = { 1, 3 };
    // This overload returns the number of elements, 3, whereas the one taking an array returns the
    // 80 bytes written.
    const std::string fromBuffer = writtenBody(
        [&](MATFile& f) { EXPECT_EQ(f.writeNumericArray<double>("x", v, 2, dims, tmxDOUBLE_CLASS), 3); });
    EXPECT_EQ(hex(fromBuffer), hex(want));
}

TEST(MatWriterGolden, StructWithTwoScalarFieldsIs320Bytes)
{
    const char* names[] = { "a", "bb" };
    Owned s(tmxCreateStructMatrix(1, 1, 2, names, "s"));
    const double one = 1, two = 2;
    tmxSetFieldByNumber(
        s.get(), 0, 0, tmxCreateNumericMatrix<double>(&one, 1, 1, tmxDOUBLE_CLASS, nullptr), true);
    tmxSetFieldByNumber(
        s.get(), 0, 1, tmxCreateNumericMatrix<double>(&two, 1, 1, tmxDOUBLE_CLASS, nullptr), true);
    int written = 0;
    const std::string body = writtenBody([&](MATFile& f) { written = f.writeStructArray(s.get(), false); });
    // Every field name has a slot of 64 bytes filled up with zeros, so the second name starts at
    // byte 64.
    std::string fieldNames(128, '\0');
    fieldNames.replace(0, 1, "a");
    fieldNames.replace(64, 2, "bb");
    // A field value is a variable without a name, 64 bytes long: tag 8, flags 16, dimensions 16,
    // empty name 8, data 16. Offset 11 is byte 3 of the flags, after the 8 bytes of their own tag.
    auto field = [](double v) {
        return matrix(
            flags(6).replace(11, 1, "\x01") + dims({ 1, 1 }) + element(1, "") + element(9, f64s({ v })));
    };
    // Before the fields stand 192 bytes: tag 8, flags 16, dimensions 16, name 8, name length 8 and
    // field names 136. Two fields of 64 bytes make it 320, of which the outer count covers 312.
    const std::string want = matrix(flags(2) + dims({ 1, 1 }) + name("s") + smallElement(5, i32s({ 64 }))
        + element(1, fieldNames) + field(1) + field(2));
    EXPECT_EQ(written, 320);
    ASSERT_EQ(body.size(), 320u);
    EXPECT_EQ(body.substr(4, 4), u32(312));
    EXPECT_EQ(hex(body), hex(want));
    EXPECT_EQ(field(1).size(), 64u);

    // Written field by field from buffers: the same bytes.
    const int d11[2] = { 1, 1 };
    const std::string byFields = writtenBody([&](MATFile& f) {
        // The value returned is the 184 bytes from the flags to the field names, without the outer
        // tag. The fields follow only later, yet the count in the tag has to cover them once the
        // struct is finished, as the comparison with want shows.
        EXPECT_EQ(f.writeStructureStart("s", 2, d11, names, 2), 312 - 128);
        f.writeNumericArray<double>(nullptr, &one, 2, d11, tmxDOUBLE_CLASS);
        f.writeNumericArray<double>(nullptr, &two, 2, d11, tmxDOUBLE_CLASS);
        f.writeStructureFinish();
    });
    EXPECT_EQ(hex(byFields), hex(want));
}

TEST(MatWriterGolden, SmallDataElementsFromBuffers)
{
    const signed char i8 = -5;
    const std::string body = writtenBody([&](MATFile& f) {
        // Zero dimensions and a null list stand for a single value.
        EXPECT_EQ(f.writeNumericArray<signed char>("i", &i8, 0, nullptr, tmxINT8_CLASS), 1);
    });
    // scalar: dimensions 1 x 1, then the small data element holding one byte
    EXPECT_EQ(hex(body.substr(24, 16)), hex(dims({ 1, 1 })));
    // The data start at byte 48, after tag 8, flags 16, dimensions 16 and name 8. The value -5 is
    // the byte 0xfb, with 3 bytes of padding after it.
    EXPECT_EQ(hex(body.substr(48)), hex(std::string("\x01\0\x01\0\xfb\0\0\0", 8)));

    const std::complex<float> z(1.5f, -2.0f);
    const std::string cz = writtenBody(
        [&](MATFile& f) { f.writeNumericArray<std::complex<float>>("z", &z, 0, nullptr, tmxSINGLE_CLASS); });
    float re = 1.5f, im = -2.0f;
    // Real and imaginary part are two elements of their own, in this order, not interleaved as in
    // std::complex.
    const std::string want = smallElement(7, std::string(reinterpret_cast<char*>(&re), 4))
        + smallElement(7, std::string(reinterpret_cast<char*>(&im), 4));
    EXPECT_EQ(cz[17], '\x08'); // complex flag: flags byte 1
    EXPECT_EQ(hex(cz.substr(48)), hex(want));
    // 16 for flags, 16 for dimensions, 8 for the name and 8 for each of the two parts.
    EXPECT_EQ(cz.substr(4, 4), u32(56));
}

TEST(MatWriterGolden, StringListIsAColumnMajorCharMatrix)
{
    const char* list[] = { "ab", "c" };
    const std::string body
        = writtenBody([&](MATFile& f) { EXPECT_EQ(f.writeCharacterArray("t", list, 2), 4); });
    EXPECT_EQ(hex(body.substr(8, 16)), hex(flags(4)));
    EXPECT_EQ(hex(body.substr(24, 16)), hex(dims({ 2, 2 })));
    // The rows are ab and c, the shorter one filled with a zero, so column order gives a, c, b, 0.
    // Each character takes two bytes, 8 in all, and the call returns 4 characters.
    EXPECT_EQ(hex(body.substr(48)), hex(element(4, std::string("a\0c\0b\0\0\0", 8))));

    const char16_t* wide[] = { u"x", u"" };
    const std::string w = writtenBody([&](MATFile& f) { EXPECT_EQ(f.writeCharacterArray("w", wide, 2), 2); });
    // The longest string sets the column count, and the empty one still takes a row.
    EXPECT_EQ(hex(w.substr(24, 16)), hex(dims({ 2, 1 })));
    // One character from a scalar call: count 2 and 6 zero bytes.
    const std::string one
        = writtenBody([&](MATFile& f) { EXPECT_EQ(f.writeCharacterArray("c", "q", 0, nullptr), 1); });
    // Character data keep the normal element form even where two bytes would fit into a small one.
    EXPECT_EQ(hex(one.substr(48)), hex(u32(4) + u32(2) + std::string("q\0\0\0\0\0\0\0", 8)));
}

TEST(MatWriterGolden, OneEntrySparseUsesSmallRowIndex)
{
    // Zero-based indices. No size is given, so the matrix becomes just large enough for its
    // largest indices: row 2 and column 1 make it 3 x 2.
    const int r = 2, c = 1;
    const double v = 4.5;
    Owned s(tmxCreateSparse<double>(&r, &c, &v, 1, tmxDOUBLE_CLASS, "sp"));
    const std::string body = writtenBody([&](MATFile& f) { f.save(s.get()); });
    // The column starts 0, 0, 1 say that column 0 is empty and column 1 holds the only entry. The
    // last flags word carries the number of entries.
    const std::string want = matrix(flags(5, false, 1) + dims({ 3, 2 }) + name("sp")
        + smallElement(5, i32s({ 2 })) + element(5, i32s({ 0, 0, 1 })) + element(9, f64s({ 4.5 })));
    EXPECT_EQ(hex(body), hex(want));
}

// ---------------------------------------------------------------- round trip

bool sameBytes(const void* a, const void* b, long long n)
{
    // Empty arrays may have null buffers, which memcmp must not be given even for a length of 0.
    return n <= 0 || std::memcmp(a, b, n) == 0;
}

// Walks the written and the loaded array together. A failed ASSERT leaves only the current call,
// so the siblings are still compared, while the code after it can rely on what it checked.
void expectSame(_tmxArray* want, _tmxArray* got, const std::string& where)
{
    SCOPED_TRACE(where);
    ASSERT_NE(got, nullptr);
    if (!want) { // an empty slot comes back as a 0 x 0 double
        EXPECT_TRUE(tmxIsDouble(got));
        EXPECT_EQ(tmxGetM(got), 0);
        EXPECT_EQ(tmxGetN(got), 0);
        return;
    }
    ASSERT_EQ(got->classid, want->classid);
    EXPECT_EQ(tmxGetM(got), tmxGetM(want));
    EXPECT_EQ(tmxGetN(got), tmxGetN(want));
    if (tmxIsSparse(want)) {
        _tmxArray* w = tmxGetSparse(want);
        _tmxArray* g = tmxGetSparse(got);
        // Has to hold before the comparisons below, which use the sizes of w to read from g as
        // well.
        ASSERT_EQ(g->nzmax, w->nzmax);
        EXPECT_EQ(g->datatype, w->datatype);
        EXPECT_TRUE(sameBytes(g->ir, w->ir, 4 * w->nzmax));
        // There is one start more than there are columns, the last one being the end of the final
        // column.
        EXPECT_TRUE(sameBytes(g->jc, w->jc, 4 * (w->dims[1] + 1)));
        EXPECT_TRUE(sameBytes(g->pr, w->pr, w->nbytes));
        return;
    }
    if (tmxIsCell(want) || tmxIsStruct(want)) {
        ASSERT_EQ(got->nfields, want->nfields);
        for (int f = 0; f < want->nfields; ++f)
            EXPECT_STREQ(got->fieldnames[f], want->fieldnames[f]);
        // Checked before the loop because it indexes both child lists with the count of want.
        ASSERT_EQ(got->nchildren, want->nchildren);
        for (int k = 0; k < want->nchildren; ++k)
            expectSame(want->children[k], got->children[k], where + "/" + std::to_string(k));
        return;
    }
    EXPECT_EQ(got->datatype, want->datatype);
    EXPECT_EQ(got->complex, want->complex);
    ASSERT_EQ(got->nbytes, want->nbytes);
    EXPECT_TRUE(sameBytes(got->pr, want->pr, want->nbytes)); // bitwise: NaN payloads too
    if (want->complex) {
        EXPECT_TRUE(sameBytes(got->pi, want->pi, want->nbytes));
    }
}

TEST(MatRoundTrip, EveryKindReadsBackAsWritten)
{
    std::vector<Owned> vars;
    // The comparison is by bytes, so NaN, which equals nothing, can be checked too, and a -0.0
    // that came back as 0.0 would be noticed.
    const double d[6] = { 1.5, kNaN, kInf, -kInf, -0.0, 1e300 };
    vars.emplace_back(tmxCreateNumericMatrix<double>(d, 2, 3, tmxDOUBLE_CLASS, "d"));
    const float f[2] = { 0.25f, -3 };
    vars.emplace_back(tmxCreateNumericMatrix<float>(f, 2, 1, tmxSINGLE_CLASS, "single"));
    const unsigned long long u64[2] = { 0, ~0ULL };
    vars.emplace_back(tmxCreateNumericMatrix<unsigned long long>(u64, 1, 2, tmxUINT64_CLASS, "u64"));
    const short i16 = -300;
    vars.emplace_back(tmxCreateNumericMatrix<short>(&i16, 1, 1, tmxINT16_CLASS, "i16"));
    const unsigned char narrow[3] = { 1, 2, 250 };
    // Bytes stored in an array of class double: element type and class differ, and both must
    // survive.
    vars.emplace_back(tmxCreateNumericMatrix<unsigned char>(narrow, 3, 1, tmxDOUBLE_CLASS, "narrow"));
    const std::complex<double> z[2] = { { 1, -1 }, { kNaN, 2 } };
    vars.emplace_back(tmxCreateNumericMatrix<std::complex<double>>(z, 1, 2, tmxDOUBLE_CLASS, "z"));
    vars.emplace_back(tmxCreateString("hello", "str"));
    vars.emplace_back(tmxCreateNumericMatrix(0, 0, tmxDOUBLE_CLASS, tmiUNKNOWN, false, "empty"));
    const int dims3[3] = { 2, 1, 2 };
    // The third dimension makes this one differ from what M and N alone can describe.
    const int i32[4] = { 1, -2, 3, -4 };
    vars.emplace_back(tmxCreateNumericArray<int>(i32, 3, dims3, tmxINT32_CLASS, "three"));

    _tmxArray* cell = tmxCreateCellMatrix(1, 3, "c");
    tmxSetCell(cell, 0, tmxCreateString("in cell", "named"), true);
    _tmxArray* inner = tmxCreateCellMatrix(1, 1, nullptr);
    tmxSetCell(inner, 0, tmxCreateNumericMatrix<double>(d, 1, 2, tmxDOUBLE_CLASS, nullptr), true);
    tmxSetCell(cell, 2, inner, true); // slot 1 stays empty
    vars.emplace_back(cell);

    const char* names[] = { "pos", "tag" };
    _tmxArray* s = tmxCreateStructMatrix(2, 3, 2, names, "s23");
    // The tag is set only in elements 1, 3 and 5. The even ones keep an empty slot, which
    // expectSame expects to come back as a 0 x 0 double.
    for (int e = 0; e < 6; ++e) {
        const double v[3] = { 1.0 * e, 2.0 * e, 3.0 * e };
        tmxSetFieldByNumber(s, e, 0, tmxCreateNumericMatrix<double>(v, 1, 3, tmxDOUBLE_CLASS, nullptr), true);
        if (e % 2) tmxSetField(s, e, "tag", tmxCreateString("odd", nullptr), true);
    }
    vars.emplace_back(s);

    // The largest indices make this 5 x 6 with column starts 0, 2, 2, 2, 3, 3, 4: two entries in
    // column 0, one each in columns 3 and 5, and empty columns in between.
    const int rows[4] = { 0, 4, 2, 4 }, cols[4] = { 0, 0, 3, 5 };
    const double sv[4] = { 1, -2, 3.5, 4 };
    vars.emplace_back(tmxCreateSparse<double>(rows, cols, sv, 4, tmxDOUBLE_CLASS, "many"));
    // The same lists with a count of 1, so that a single row index is stored, which takes the
    // small form.
    vars.emplace_back(tmxCreateSparse<double>(rows, cols, sv, 1, tmxDOUBLE_CLASS, "one"));
    vars.emplace_back(tmxCreateSparse(3, 2, 0, tmxDOUBLE_CLASS, tmiUNKNOWN, false, "none"));
    const std::complex<double> sz[2] = { { 1, 2 }, { 3, 4 } };
    vars.emplace_back(tmxCreateSparse<std::complex<double>>(rows, cols, sz, 2, tmxDOUBLE_CLASS, "zsparse"));

    TempDir dir("kerlon_mat");
    const std::string path = dir.file("all.mat");
    {
        // All variables share one file, so a wrong byte count in one of them would also spoil
        // those after it.
        MATFile f(path, std::ios_base::out);
        for (const auto& v : vars)
            EXPECT_GT(f.save(v.get()), 0) << v->name;
    }
    Loaded back = loadFile(path);
    EXPECT_EQ(back.err, "");
    ASSERT_EQ(back.arrays.size(), vars.size());
    for (size_t k = 0; k < vars.size(); ++k) {
        EXPECT_STREQ(back[k]->name, vars[k]->name);
        // Each loaded array must have a single owner, with no reference left over from loading.
        EXPECT_EQ(tmxGetRefCount(back[k]), 1);
        expectSame(vars[k].get(), back[k], vars[k]->name);
    }
    // Index 9 is the cell: a child's own name is kept as well, which expectSame does not compare.
    EXPECT_STREQ(tmxGetChild(back[9], 0)->name, "named");
    // Needed besides expectSame, which looks only at M and N: a 2 x 1 x 2 array flattened to two
    // dimensions would pass there.
    EXPECT_EQ(back[8]->ndims, 3);
}

TEST(MatRoundTrip, BufferWritersReadBack)
{
    TempDir dir("kerlon_mat");
    const std::string path = dir.file("buf.mat");
    const int d23[2] = { 2, 3 };
    const std::complex<long double> zl[6] = { { 1, 2 }, { 3, 4 }, { 5, 6 }, { 7, 8 }, { 9, 10 }, { 11, 12 } };
    // The last value lies above 2^31 - 1, so reading it as a signed integer would turn it
    // negative.
    const unsigned int u[6] = { 1, 2, 3, 4, 5, 4000000000u };
    const char* fields[] = { "t", "label" };
    const int d1[1] = { 2 };
    const int one[1] = { 1 };
    {
        MATFile f(path, std::ios_base::out);
        EXPECT_EQ(f.writeNumericArray<std::complex<long double>>("zl", zl, 2, d23, tmxDOUBLE_CLASS), 6);
        EXPECT_EQ(f.writeNumericArray<unsigned int>("u", u, 2, d23, tmxUINT32_CLASS), 6);
        EXPECT_EQ(f.writeCharacterArray("txt", "abcdef", 2, d23), 6);
        f.writeStructureStart("rec", 1, d1, fields, 2);
        // The values follow element by element and, within an element, in the order of the field
        // list; nothing but this order ties a value to its field.
        for (int e = 0; e < 2; ++e) {
            const double t = 10.0 + e;
            f.writeNumericArray<double>(nullptr, &t, 0, nullptr, tmxDOUBLE_CLASS);
            f.writeCharacterArray(nullptr, e ? u"B" : u"A", 1, one);
        }
        f.writeStructureFinish();
        // A variable after the struct shows that finishing it leads back to the top level and that
        // its byte count ends where this one starts.
        const double after = 7;
        f.writeNumericArray<double>("after", &after, 0, nullptr, tmxDOUBLE_CLASS);
    }
    Loaded r = loadFile(path);
    ASSERT_EQ(r.names(), (std::vector<std::string> { "zl", "u", "txt", "rec", "after" }));
    EXPECT_EQ(r[0]->datatype, tmiDOUBLE); // complex long double is written as complex double
    EXPECT_TRUE(r[0]->complex);
    // The imaginary parts are kept in a buffer of their own, so the last of six values is 12, the
    // imaginary part of { 11, 12 }.
    EXPECT_EQ(static_cast<double*>(r[0]->pi)[5], 12.0);
    EXPECT_EQ(r[1]->datatype, tmiUINT32);
    EXPECT_EQ(static_cast<unsigned*>(r[1]->pr)[5], 4000000000u);
    std::unique_ptr<char[]> txt(tmxArray2String(r[2]));
    EXPECT_STREQ(txt.get(), "abcdef");
    EXPECT_EQ(tmxGetM(r[3]), 1); // one dimension is written as 1 x n
    // Two elements with two fields each were written, so the second dimension is 2 and not 4.
    EXPECT_EQ(tmxGetN(r[3]), 2);
    EXPECT_EQ(values(tmxGetField(r[3], 1, "t")), std::vector<double> { 11 });
    std::unique_ptr<char16_t[]> label(tmxArray2String16(tmxGetField(r[3], 0, "label")));
    EXPECT_EQ(label[0], u'A');
    EXPECT_EQ(label[1], 0);
    EXPECT_EQ(values(r[4]), std::vector<double> { 7 });
}

// ---------------------------------------------------------------- writer refusals and failures

TEST(MatWriterRefusals, InvalidVariablesAreNotWritten)
{
    TempDir dir("kerlon_mat");
    const std::string path = dir.file("r.mat");
    // A name of 64 characters fills the whole 64-byte slot and leaves no room for its terminating
    // zero; 63 would be the longest that fits.
    const std::string longField(64, 'f');
    const char* badFields[] = { "ok", longField.c_str() };
    const std::string longName(1024, 'n');
    Owned badStruct(tmxCreateStructMatrix(1, 1, 2, badFields, "bad"));
    Owned badName(tmxCreateNumericMatrix(1, 1, tmxDOUBLE_CLASS, tmiUNKNOWN, false, longName.c_str()));
    *static_cast<double*>(badName->pr) = 0;
    Owned loop(tmxCreateCellMatrix(1, 1, "loop"));
    // The cell is its own child, so a writer that simply followed the children would not come to
    // an end.
    tmxSetCell(loop.get(), 0, loop.get(), false);
    // The type char gives the array no numeric element type, so there is no type number to write
    // for its data.
    Owned noType(tmxCreateNumericMatrix<char>("ab", 1, 2, tmxDOUBLE_CLASS, "notype"));
    Owned holder(tmxCreateCellMatrix(1, 1, "holder"));
    // The same fault one level down must refuse the whole holder, not only the child.
    tmxSetCell(holder.get(), 0, tmxCreateNumericMatrix<char>("ab", 1, 2, tmxDOUBLE_CLASS, nullptr), true);
    const int d11[2] = { 1, 1 };
    const double x = 1;

    // The capture covers the whole life of the MATFile, including what it may print when it is
    // closed.
    testing::internal::CaptureStderr();
    {
        MATFile f(path, std::ios_base::out);
        EXPECT_EQ(f.save(badStruct.get()), 0);
        EXPECT_EQ(f.save(badName.get()), 0);
        EXPECT_EQ(f.save(loop.get()), 0);
        EXPECT_EQ(f.save(noType.get()), 0);
        EXPECT_EQ(f.save(holder.get()), 0);
        // A refused field-by-field struct drops its values too.
        EXPECT_EQ(f.writeStructureStart("fs", 2, d11, badFields, 2), 0);
        // Two values for two fields, as if the start had been accepted; each returns 0, and the
        // struct is still finished in the usual way.
        EXPECT_EQ(f.writeNumericArray<double>(nullptr, &x, 2, d11, tmxDOUBLE_CLASS), 0);
        EXPECT_EQ(f.writeNumericArray<double>(nullptr, &x, 2, d11, tmxDOUBLE_CLASS), 0);
        f.writeStructureFinish();
        const int negative[2] = { 1, -1 };
        EXPECT_EQ(f.writeNumericArray<double>("neg", &x, 2, negative, tmxDOUBLE_CLASS), 0);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    tmxSetCell(loop.get(), 0, nullptr, true); // break the cycle
    // Only the header is there: a refused variable must not leave even a part of its bytes, as
    // anything after it would become unreadable.
    EXPECT_EQ(readFile(path).size(), 128u);
    EXPECT_NE(err.find("\"bad\" not written to " + path + ": a field name has 64 characters or more"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("a name has 1024 characters or more"), std::string::npos);
    EXPECT_NE(err.find("\"loop\" not written to " + path + ": an array contains itself"), std::string::npos);
    EXPECT_NE(
        err.find("\"notype\" not written to " + path + ": an array without element type"), std::string::npos);
    EXPECT_NE(err.find("\"holder\" not written"), std::string::npos);
    EXPECT_NE(err.find("\"fs\" not written"), std::string::npos);
    EXPECT_NE(err.find("\"neg\" not written"), std::string::npos);
}

TEST(MatWriterFailures, UnopenableFileAndFullDiskAreReportedOnce)
{
    TempDir dir("kerlon_mat");
    // The folders do not exist, so the open fails. Writing and loading afterwards must do no harm
    // and just give nothing.
    const std::string missing = dir.file("no/such/folder/x.mat");
    testing::internal::CaptureStderr();
    {
        MATFile f(missing, std::ios_base::out);
        EXPECT_FALSE(f.open());
        const double v = 1;
        f.writeNumericArray<double>("v", &v, 0, nullptr, tmxDOUBLE_CLASS);
        EXPECT_TRUE(f.load().empty());
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("MATFile: cannot open " + missing), std::string::npos) << err;

    // /dev/full accepts the open and fails every write with ENOSPC.
    std::vector<double> big(100000, 1.0);
    testing::internal::CaptureStderr();
    {
        MATFile f("/dev/full", std::ios_base::out);
        // Variables with 0, 1 and 2 values are small enough to wait in the stream's buffer. The
        // two with 100000 doubles, 800000 bytes each, are not, so the failure shows up in the
        // middle of the writing.
        for (int k = 0; k < 3; ++k)
            f.writeNumericArray<double>("big", big.data(), 1, &k, tmxDOUBLE_CLASS);
        const int n = static_cast<int>(big.size());
        f.writeNumericArray<double>("big", big.data(), 1, &n, tmxDOUBLE_CLASS);
        f.writeNumericArray<double>("big", big.data(), 1, &n, tmxDOUBLE_CLASS);
    }
    err = testing::internal::GetCapturedStderr();
    const std::string line = "MATFile: writing /dev/full failed";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    // The first and the last place of the line are the same only if it occurs once.
    EXPECT_EQ(err.find(line), err.rfind(line)) << "reported more than once: " << err;
}

TEST(MatWriterDeathTest, WrongKindsAreProgramErrors)
{
    // In this style the child process starts the test anew and runs it up to the statement that
    // should die, instead of going on from a forked copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No temporary folder: the dying child would leave it behind.
    Owned cell(tmxCreateCellMatrix(1, 1, nullptr));
    Owned num(tmxCreateNumericMatrix(1, 1, tmxDOUBLE_CLASS, tmiUNKNOWN, false, nullptr));
    MATFile f("/dev/null", std::ios_base::out);
    // The expected text is a regular expression, so the brackets and bars of the assertion are
    // escaped. The path makes sure that the assertion is one in the matfile sources.
    EXPECT_DEATH(f.writeNumericArray(cell.get(), false),
        "tmxIsNumeric\\(array\\) \\|\\| tmxIsChar\\(array\\), file .*src/recording/matfile");
    EXPECT_DEATH(f.writeSparseArray(num.get(), false), "tmxIsSparse\\(sparse\\)");
    EXPECT_DEATH(f.writeCellArray(num.get(), false), "tmxIsCell\\(array\\)");
    EXPECT_DEATH(f.writeStructArray(num.get(), false), "tmxIsStruct\\(array\\)");
}

// ---------------------------------------------------------------- reader on hand-made files

const std::string kGood = doubles("ok", 1, 2, { 7, 8 });

TEST(MatReader, HeaderOnlyAndEndianMessage)
{
    Loaded empty = loadBytes(header());
    EXPECT_TRUE(empty.arrays.empty());
    EXPECT_EQ(empty.err, "");

    // The wrong indicator is reported but does not stop the loading: the variable behind it is
    // still read as little-endian.
    Loaded swapped = loadBytes(header("MI") + kGood);
    EXPECT_EQ(swapped.err, " MATFile::readHeader() :: we only support the little-endian\n");
    ASSERT_EQ(swapped.names(), std::vector<std::string> { "ok" });

    Loaded shortFile = loadBytes(header().substr(0, 100));
    EXPECT_TRUE(shortFile.arrays.empty());
    EXPECT_NE(shortFile.err.find("shorter than the 128-byte header"), std::string::npos);
}

TEST(MatReader, CompressedAndObjectVariablesAreSkipped)
{
    // The compressed element has 21 bytes and no padding after them, so the next variable starts
    // at an odd offset. Rounding the skip up to 8 would miss it.
    Loaded r = loadBytes(header() + u32(15) + u32(21) + std::string(21, 'z') + kGood
        + matrix(flags(3) + dims({ 1, 1 }) + name("obj") + std::string(16, '\0')) + kGood);
    // This message goes to standard output, while the one about the object goes to the error
    // stream.
    EXPECT_EQ(r.out,
        "Only support MATRIX type\n  If the file is the compressed V7 type, convert it to the "
        "uncompressed V6 format with 'save -v6'\n");
    EXPECT_EQ(r.err, "MATFile::parseArray():: not supported class\n");
    ASSERT_EQ(r.names(), (std::vector<std::string> { "ok", "ok" }));
    EXPECT_EQ(values(r[1]), (std::vector<double> { 7, 8 }));
}

TEST(MatReader, SmallFormsAreReadWhereverAllowed)
{
    // Small dimensions (one dimension), small name, small field-name length and names,
    // a small imaginary-part tag.
    float re = 2, im = -3;
    // In the struct the name length is 2 and the names take 4 bytes, so both fit into small
    // elements and give 4 / 2 = 2 fields, a and b.
    const std::string body = header()
        + matrix(flags(7, true) + smallElement(5, i32s({ 1 })) + name("z")
            + smallElement(7, std::string((char*)&re, 4)) + smallElement(7, std::string((char*)&im, 4)))
        + matrix(flags(2) + dims({ 1, 1 }) + name("s") + smallElement(5, i32s({ 2 }))
            + smallElement(1, std::string("a\0b\0", 4)) + doubles("", 1, 1, { 5 })
            + doubles("", 1, 1, { 6 }));
    Loaded r = loadBytes(body);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.names(), (std::vector<std::string> { "z", "s" }));
    // The second argument selects the imaginary part.
    EXPECT_EQ(*tmxView<float>(r[0], true), -3.0f);
    EXPECT_EQ(r[1]->nfields, 2);
    EXPECT_EQ(values(tmxGetField(r[1], 0, "b")), std::vector<double> { 6 });
}

TEST(MatReader, MalformedVariablesAreSkippedByTheirByteCount)
{
    struct Case {
        const char* what;
        std::string variable;
        const char* message;
    };
    // Each entry breaks one rule and names a piece of the message that belongs to it. 65536 x
    // 65536 x 2 is 2^33 elements and passes the limit of 2^31 - 1. The 40000 x 40000 cells, 1.6e9,
    // stay below that limit and must be refused because the variable has far too few bytes for
    // them.
    const Case cases[] = {
        { "data shorter than the dimensions need", doubles("a", 1, 3, { 1, 2 }),
            "differs from what the dimensions need" },
        { "data longer than the dimensions need", doubles("a", 1, 1, { 1, 2 }),
            "differs from what the dimensions need" },
        { "UTF-8 text", matrix(flags(4) + dims({ 1, 2 }) + name("u") + element(16, "hi")), "UTF-8" },
        { "reserved data type",
            matrix(flags(6) + dims({ 1, 1 }) + name("r") + element(8, std::string(8, 'x'))),
            "data type 8 has no element size" },
        { "name of 1024 characters",
            matrix(flags(6) + dims({ 1, 1 }) + element(1, std::string(1024, 'n')) + element(9, f64s({ 1 }))),
            "a name of 1024 characters or more" },
        { "field-name length 0",
            matrix(flags(2) + dims({ 1, 1 }) + name("s") + smallElement(5, i32s({ 0 })) + element(1, "")),
            "a field-name length of 0" },
        { "negative dimension", matrix(flags(6) + dims({ 1, -1 }) + name("n") + element(9, "")),
            "a negative dimension" },
        { "dimension product overflow",
            matrix(flags(6) + dims({ 65536, 65536, 2 }) + name("o") + element(9, "")),
            "more than 2^31 - 1 elements" },
        { "dimensions not whole int32", matrix(flags(6) + element(5, "abcdef") + name("d") + element(9, "")),
            "dimensions are not whole int32 values" },
        { "short flags", matrix(element(6, "abcd") + dims({ 1, 1 }) + name("f") + element(9, f64s({ 1 }))),
            "array flags shorter than 8 bytes" },
        { "imaginary part of another type",
            matrix(
                flags(6, true) + dims({ 1, 1 }) + name("i") + element(9, f64s({ 1 })) + element(7, "abcd")),
            "imaginary part differs" },
        { "imaginary part missing",
            matrix(flags(6, true) + dims({ 1, 1 }) + name("i") + element(9, f64s({ 1 }))),
            "runs past the end of its variable" },
        { "data element past the variable",
            matrix(flags(6) + dims({ 1, 2 }) + name("p") + u32(9) + u32(16) + f64s({ 1 })),
            "runs past the end of its variable" },
        { "row index beyond M", sparseDoubles(2, 1, { 2 }, { 0, 1 }, { 1 }),
            "a row index outside the matrix" },
        { "decreasing column starts", sparseDoubles(3, 2, { 0, 1 }, { 0, 2, 1 }, { 1, 2 }),
            "column starts that decrease" },
        { "column starts past the entries", sparseDoubles(3, 1, { 0 }, { 0, 2 }, { 1 }),
            "column starts that decrease or pass the stored entries" },
        { "column starts for another width", sparseDoubles(3, 2, { 0 }, { 0, 1 }, { 1 }),
            "column starts do not match the column count" },
        { "more sparse values than indices", sparseDoubles(3, 1, { 0 }, { 0, 1 }, { 1, 2 }),
            "values that do not match the row indices" },
        { "sparse with three dimensions", matrix(flags(5) + dims({ 1, 1, 1 }) + name("sp")),
            "without exactly two dimensions" },
        { "huge cell in a few bytes", matrix(flags(1) + dims({ 40000, 40000 }) + name("c")),
            "more cells than the variable's bytes can hold" },
        { "child running past its cell",
            matrix(flags(1) + dims({ 1, 1 }) + name("c") + matrix(flags(6), 500)),
            "a contained variable runs past the end of its container" },
        { "field names not whole",
            matrix(
                flags(2) + dims({ 1, 1 }) + name("s") + smallElement(5, i32s({ 4 })) + element(1, "abcdef")),
            "field names that are not whole names" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The good variable in front shows that earlier results are kept; the one behind is found
        // only if the reader goes on at the end given by the broken variable's byte count,
        // wherever it stopped reading.
        Loaded r = loadBytes(header() + kGood + c.variable + kGood);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("MATFile::parseArray():: skipped the variable"), std::string::npos) << r.err;
        EXPECT_EQ(r.names(), (std::vector<std::string> { "ok", "ok" }));
    }
}

// A struct's field-name length sizes a name buffer: one that the variable cannot
// hold is refused before anything is allocated (the 222-byte file names 822 MiB
// and no field), while a struct without fields and with the usual length 64 is
// still read.
TEST(MatReader, FieldNameLengthBeyondTheVariableIsRefused)
{
    const std::string fixture = KERLON_SOURCE_DIR "/tests/data/mat/struct-huge-field-name-length.mat";
    // Makes sure that the fixture is the expected file, since the test depends on how small it is.
    ASSERT_EQ(readFile(fixture).size(), 222u);
    Loaded huge = loadFile(fixture);
    EXPECT_TRUE(huge.arrays.empty());
    EXPECT_NE(huge.err.find("MATFile::parseArray():: skipped the variable \"s\" at byte 128: a field-name "
                            "length of 861929471 bytes in a variable with"),
        std::string::npos)
        << huge.err;

    // This body has 56 bytes, so it could not hold a name of 64 either; the usual length is
    // accepted all the same, because a struct without fields carries it too.
    const std::string noFields = matrix(flags(2) + dims({ 1, 1 }) + name("e") + smallElement(5, i32s({ 64 }))
        + element(1, ""));
    Loaded empty = loadBytes(header() + noFields + kGood);
    EXPECT_EQ(empty.err, "");
    ASSERT_EQ(empty.names(), (std::vector<std::string> { "e", "ok" }));
    EXPECT_EQ(empty[0]->nfields, 0);

    // One more than the usual length, and now the 56 bytes of the body decide: 65 is refused.
    const std::string tooLong = matrix(flags(2) + dims({ 1, 1 }) + name("t") + smallElement(5, i32s({ 65 }))
        + element(1, ""));
    Loaded refused = loadBytes(header() + tooLong + kGood);
    EXPECT_NE(refused.err.find("a field-name length of 65 bytes"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.names(), std::vector<std::string> { "ok" });
}

TEST(MatReader, SkippedChildLeavesItsSlotEmpty)
{
    // The second child promises two values and has one. Only this child is dropped; the cell
    // stays, and the third child must keep index 2 and not move up.
    const std::string cell = matrix(flags(1) + dims({ 1, 3 }) + name("c") + doubles("", 1, 1, { 1 })
        + doubles("", 1, 2, { 1 }) // malformed: one value for two
        + doubles("", 1, 1, { 3 }));
    Loaded r = loadBytes(header() + cell + kGood);
    ASSERT_EQ(r.names(), (std::vector<std::string> { "c", "ok" }));
    EXPECT_EQ(values(tmxGetChild(r[0], 0)), std::vector<double> { 1 });
    EXPECT_EQ(tmxGetChild(r[0], 1), nullptr);
    EXPECT_EQ(values(tmxGetChild(r[0], 2)), std::vector<double> { 3 });
    EXPECT_NE(r.err.find("skipped"), std::string::npos);
}

TEST(MatReader, VariablePastTheEndOfTheFileEndsLoading)
{
    // The whole variable would have 88 bytes. After the cut its tag still promises 80, but only 52
    // follow, so there is no next variable to go on with and loading ends here.
    Loaded r = loadBytes(header() + kGood + doubles("cut", 1, 4, { 1, 2, 3, 4 }).substr(0, 60));
    ASSERT_EQ(r.names(), std::vector<std::string> { "ok" });
    EXPECT_NE(r.err.find("runs past the end of"), std::string::npos);
    EXPECT_NE(r.err.find("loading ends"), std::string::npos);

    // A count of 2^31 would be negative in a signed 32-bit integer and could move the reader
    // backwards. It must count as past the end, so the good variable behind it is not reached
    // either.
    Loaded big = loadBytes(
        header() + matrix(flags(6) + dims({ 1, 1 }) + name("x") + element(9, f64s({ 1 })), 1u << 31) + kGood);
    EXPECT_TRUE(big.arrays.empty());
}

TEST(MatReader, DeepNestingIsRefused)
{
    // Built from the inside out: 200 cells around one number, the last and outermost one named
    // deep.
    std::string v = doubles("", 1, 1, { 1 });
    for (int k = 0; k < 200; ++k)
        v = matrix(flags(1) + dims({ 1, 1 }) + name(k == 199 ? "deep" : "") + v);
    Loaded r = loadBytes(header() + v + kGood);
    // The outer levels are kept and only what lies beyond the limit is refused, so the named cell
    // is there and loading goes on after it.
    ASSERT_EQ(r.names(), (std::vector<std::string> { "deep", "ok" }));
    EXPECT_NE(r.err.find("nested too deep"), std::string::npos);
}

TEST(MatReader, PublicTagAndDataReaders)
{
    TempDir dir("kerlon_mat");
    const std::string path = dir.write(
        "t.mat", header() + smallElement(5, i32s({ 7 })) + element(9, f64s({ 1.5, 2.5 })) + u32(9));
    MATFile f(path, std::ios_base::in);
    tmiDataType type {};
    // Starts at -1 so that the 0 expected below must have been set by the call.
    long long padding = -1;
    // Returns the number of data bytes. A small element with 4 of them fills its 8 bytes, so no
    // padding is left.
    EXPECT_EQ(f.decideTagType(type, padding, true), 4);
    EXPECT_EQ(type, tmiINT32);
    EXPECT_EQ(padding, 0);
    Owned a(tmxCreateNumericMatrix(1, 1, tmxINT32_CLASS, tmiUNKNOWN, false, nullptr));
    // Takes the byte count and padding found by decideTagType and reads from where that call
    // stopped, so the two must alternate; only then does the next tag start at the right place.
    EXPECT_TRUE(f.readNumericData(a.get(), 4, 0));
    EXPECT_EQ(*static_cast<int32_t*>(a->pr), 7);
    // The normal form this time: two doubles, 16 bytes, which end on a multiple of 8 and need no
    // padding.
    EXPECT_EQ(f.decideTagType(type, padding, true), 16);
    Owned b(tmxCreateNumericMatrix(1, 2, tmxDOUBLE_CLASS, tmiUNKNOWN, false, nullptr));
    EXPECT_TRUE(f.readNumericData(b.get(), 16, 0));
    EXPECT_EQ(values(b.get()), (std::vector<double> { 1.5, 2.5 }));
    EXPECT_EQ(f.decideTagType(type, padding, true), -1); // 4 bytes left: no whole tag
}

} // namespace
