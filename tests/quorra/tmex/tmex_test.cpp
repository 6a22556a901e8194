/*
 * Checks the reference-counted arrays of tmex.h: how they are laid out, created, read, shared,
 * converted to sparse form and given back. A test makes an array with a count of one and either
 * wraps it in Owned, which drops that reference at the end of the scope, or hands the reference to
 * a cell or struct slot. Containers hold references to their children, so a child lives until its
 * last holder lets go. The expected counts are therefore running totals, and a step moved or added
 * changes those after it. Misuse by kind is tested last, because those calls end the process.
 */
#include "quorra/tmex/tmex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace {

// Drops one reference and does not destroy outright: an array that a cell, a struct or another
// holder still counts outlives its Owned. An array whose reference was moved into a container must
// not be wrapped as well, or that reference would be dropped twice.
struct Releaser {
    void operator()(_tmxArray* a) const { tmxRelease(a); }
};
using Owned = std::unique_ptr<_tmxArray, Releaser>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(TmexLayout, CountLivesImmediatelyInFrontOfTheRecord)
{
    _tmxArray* a = tmxAllocate();
    // The count is a 32-bit integer that ends where the record begins, so the header's address
    // plus 4 is the record's own.
    EXPECT_EQ(reinterpret_cast<char*>(tmxGetGCHeader(a)) + sizeof(int32_t), reinterpret_cast<char*>(a));
    EXPECT_EQ(tmxGetRefCount(a), 1);
    EXPECT_EQ(a->name, nullptr);
    EXPECT_EQ(a->ndims, 0);
    EXPECT_EQ(a->pr, nullptr);
    EXPECT_EQ(a->nchildren, 0);
    // True means that this call dropped the last reference and freed the array; false, in the
    // tests further down, means that somebody still holds it.
    EXPECT_TRUE(tmxRelease(a));
}

TEST(TmexCreate, NumericShapesAndStorage)
{
    struct Case {
        const char* what;
        std::vector<int> dims;
        tmxClass c;
        tmiDataType t;
        tmiDataType wantType;
        int wantElements;
        int wantBytes;
    };
    // Bytes are the elements times the size of the stored type, not of the class: 1 x 5 of class
    // double stored as tmiUINT8 is 5 bytes, not 40. The product of no dimensions is 1, hence one
    // int16 of 2 bytes. A class without a data type gets neither elements nor storage, whatever
    // its dimensions.
    const Case cases[] = {
        { "2x3 double", { 2, 3 }, tmxDOUBLE_CLASS, tmiUNKNOWN, tmiDOUBLE, 6, 48 },
        { "zero dimension", { 4, 0 }, tmxDOUBLE_CLASS, tmiUNKNOWN, tmiDOUBLE, 0, 0 },
        { "no dimensions: one element", {}, tmxINT16_CLASS, tmiUNKNOWN, tmiINT16, 1, 2 },
        { "stored narrower than the class", { 1, 5 }, tmxDOUBLE_CLASS, tmiUINT8, tmiUINT8, 5, 5 },
        { "char", { 1, 3 }, tmxCHAR_CLASS, tmiUNKNOWN, tmiUINT16, 3, 6 },
        { "cell class, no type: no storage", { 2, 2 }, tmxCELL_CLASS, tmiUNKNOWN, tmiUNKNOWN, 0, 0 },
        { "3-D uint64", { 2, 2, 2 }, tmxUINT64_CLASS, tmiUNKNOWN, tmiUINT64, 8, 64 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Owned a(tmxCreateNumericArray(static_cast<int>(c.dims.size()), c.dims.data(), c.c, c.t, false, "v"));
        EXPECT_EQ(a->datatype, c.wantType);
        EXPECT_EQ(a->nelements, c.wantElements);
        EXPECT_EQ(a->nbytes, c.wantBytes);
        // An array of zero bytes has a null pr, so code that reads pr must look at the size first.
        EXPECT_EQ(a->pr != nullptr, c.wantBytes > 0);
        EXPECT_EQ(a->pi, nullptr);
        EXPECT_STREQ(a->name, "v");
        EXPECT_EQ(tmxGetRefCount(a.get()), 1);
    }
    Owned z(tmxCreateNumericMatrix(2, 2, tmxSINGLE_CLASS, tmiUNKNOWN, true, nullptr));
    EXPECT_NE(z->pi, nullptr);
    EXPECT_EQ(z->name, nullptr);
}

// The last case is 65536 x 65536, that is 2^32 elements: a 32-bit product would wrap to 0 and pass
// for an empty array, so the size has to be worked out in a wider type or checked before
// multiplying.
TEST(TmexCreate, NegativeSizesThrowBadArrayLength)
{
    const int dims[2] = { 2, -1 };
    EXPECT_THROW(tmxCreateNumericArray(-1, dims, tmxDOUBLE_CLASS, tmiUNKNOWN, false, nullptr),
        std::bad_array_new_length);
    // The count of dimensions is valid here and the -1 among them is what must be refused.
    EXPECT_THROW(tmxCreateNumericArray(2, dims, tmxDOUBLE_CLASS, tmiUNKNOWN, false, nullptr),
        std::bad_array_new_length);
    EXPECT_THROW(tmxCreateStructMatrix(1, 1, -2, nullptr, nullptr), std::bad_array_new_length);
    EXPECT_THROW(
        tmxCreateSparse(3, 3, -1, tmxDOUBLE_CLASS, tmiUNKNOWN, false, nullptr), std::bad_array_new_length);
    // Storage beyond the record's 32-bit byte count is refused, never wrapped.
    EXPECT_THROW(tmxCreateNumericMatrix(65536, 65536, tmxDOUBLE_CLASS, tmiUNKNOWN, false, nullptr),
        std::bad_array_new_length);
}

// M and N do not mean the same for each kind of array. One dimension of 7 reads as 1 x 7 and no
// dimensions as 1 x 1, while a cell reports 0 x 0 and shows its size only in nchildren.
TEST(TmexAccessors, DimensionsAndCountsByKind)
{
    const int one[1] = { 7 };
    Owned vec(tmxCreateNumericArray(1, one, tmxDOUBLE_CLASS, tmiUNKNOWN, false, nullptr));
    EXPECT_EQ(tmxGetM(vec.get()), 1);
    EXPECT_EQ(tmxGetN(vec.get()), 7);
    Owned scalar(tmxCreateNumericArray(0, nullptr, tmxDOUBLE_CLASS, tmiUNKNOWN, false, nullptr));
    EXPECT_EQ(tmxGetM(scalar.get()), 1);
    EXPECT_EQ(tmxGetN(scalar.get()), 1);
    EXPECT_EQ(tmxGetNumberOfElements(scalar.get()), 1);

    Owned cell(tmxCreateCellMatrix(2, 3, "c"));
    EXPECT_EQ(tmxGetM(cell.get()), 0);
    EXPECT_EQ(tmxGetN(cell.get()), 0);
    EXPECT_EQ(cell->nchildren, 6);
    // No dimensions make one slot, by the same empty product that gives a numeric array one
    // element.
    Owned cell0(tmxCreateCellArray(0, nullptr, nullptr));
    EXPECT_EQ(cell0->nchildren, 1);

    Owned str(tmxCreateString("abc", "s"));
    // A string's length is to be had from tmxGetN; its element count and its number of dimensions
    // both stay 0.
    EXPECT_EQ(tmxGetNumberOfElements(str.get()), 0);
    EXPECT_EQ(tmxGetM(str.get()), 1);
    EXPECT_EQ(tmxGetN(str.get()), 3);
    EXPECT_EQ(tmxGetPi(str.get()), nullptr);
    EXPECT_EQ(tmxGetPr(str.get()), str->pr);
    EXPECT_EQ(tmxGetNumberOfDimensions(str.get()), 0);

    const char* f[] = { "a" };
    Owned s(tmxCreateStructMatrix(4, 5, 1, f, nullptr));
    EXPECT_EQ(tmxGetM(s.get()), 4);
    EXPECT_EQ(tmxGetN(s.get()), 5);
    EXPECT_EQ(tmxGetPr(s.get()), nullptr);
    EXPECT_FALSE(tmxIsLogical(vec.get()));
}

// Goes from class to data type and back, to keep the two tables in step when a class is added to
// one of them. Value 4 falls in neither branch of the loop and passes unchecked there; the char
// class is checked by name after it.
TEST(TmexPredicates, ClassTables)
{
    for (int c = 0; c <= 15; ++c) {
        SCOPED_TRACE(c);
        const tmiDataType t = tmxGetDataType(static_cast<tmxClass>(c));
        if (c < 4 || c == 5) {
            EXPECT_EQ(t, tmiUNKNOWN);
        } else if (c > 5) {
            EXPECT_EQ(tmxGetClassID(t), c); // the two tables agree on numeric classes
        }
    }
    EXPECT_EQ(tmxGetDataType(tmxCHAR_CLASS), tmiUINT16);
    EXPECT_EQ(tmxGetDataType(static_cast<tmxClass>(16)), tmiUNKNOWN);
    // Data types with no class must also have element size 0, out-of-range values such as 99
    // included, so that neither table is read past its end.
    for (int t : { 0, 8, 10, 11, 14, 15, 16, 99 }) {
        EXPECT_EQ(tmxGetClassID(static_cast<tmiDataType>(t)), tmxUNKNOWN_CLASS) << t;
        EXPECT_EQ(tmxElementSize(static_cast<tmiDataType>(t)), 0) << t;
    }
    EXPECT_EQ(tmxGuessDataType<signed char>(), tmiINT8);
    EXPECT_EQ(tmxGuessDataType<char16_t>(), tmiUINT16);
    EXPECT_EQ(tmxGuessDataType<unsigned long long>(), tmiUINT64);
    EXPECT_EQ(tmxGuessDataType<std::complex<double>>(), tmiUNKNOWN);
    EXPECT_EQ(tmxGuessDataType<long double>(), tmiUNKNOWN);
    // Plain char is a type apart from signed char in C++ and gets a mark of its own, not an 8-bit
    // type; the template test below shows what creation makes of it.
    EXPECT_EQ(tmxGuessDataType<char>(), tmiMATRIX);
}

TEST(TmexTemplates, NumericCopiesAndCharConversions)
{
    const double d[4] = { 1.5, -2.0, 3.25, 4.0 };
    Owned a(tmxCreateNumericMatrix<double>(d, 2, 2, tmxDOUBLE_CLASS, "d"));
    EXPECT_EQ(0, std::memcmp(a->pr, d, sizeof d));
    // The view is the array's own storage, not a copy, and asking for an element type other than
    // the stored one gives null instead of reinterpreting the bytes.
    EXPECT_EQ(tmxView<double>(a.get(), false), a->pr);
    EXPECT_EQ(tmxView<float>(a.get(), false), nullptr);

    // To char: truncate toward zero and keep the low 8 bits (-2 -> 254, 321.9 -> 65).
    const double codes[4] = { 65.9, -2.0, 321.9, kNaN };
    Owned c(tmxCreateNumericMatrix<double>(codes, 1, 4, tmxCHAR_CLASS, nullptr));
    const uint16_t* u = static_cast<uint16_t*>(c->pr);
    EXPECT_EQ(c->datatype, tmiUINT16);
    EXPECT_EQ(u[0], 65);
    EXPECT_EQ(u[1], 254);
    EXPECT_EQ(u[2], 65);
    // C++ leaves the conversion of NaN to an integer undefined, so the 0 has to come from a case
    // of its own in the conversion.
    EXPECT_EQ(u[3], 0);

    // Where char is signed, 0xe9 is negative, and widening it directly would give 0xffe9; it must
    // pass through unsigned char to arrive as 0xe9.
    const char text[3] = { 'h', 'i', '\xe9' };
    Owned t(tmxCreateNumericMatrix<char>(text, 1, 3, tmxCHAR_CLASS, nullptr));
    EXPECT_EQ(static_cast<uint16_t*>(t->pr)[2], 0xe9);
    // Plain char data is taken for the char class; with a numeric class the array is still made,
    // but without storage.
    Owned none(tmxCreateNumericMatrix<char>(text, 1, 3, tmxDOUBLE_CLASS, nullptr));
    EXPECT_EQ(none->datatype, tmiMATRIX);
    EXPECT_EQ(none->pr, nullptr);

    const unsigned short w[2] = { 0x1234, 0xffff };
    // The element type given to the template decides the storage, not the class: a double-class
    // array holds 16-bit units here and can be viewed as char16_t, which maps to the same data
    // type.
    Owned s(tmxCreateNumericMatrix<unsigned short>(w, 1, 2, tmxDOUBLE_CLASS, nullptr));
    EXPECT_EQ(s->datatype, tmiUINT16);
    EXPECT_EQ(tmxView<char16_t>(s.get(), false)[1], 0xffff);

    // Interleaved pairs are split into two buffers: the real parts 1 and 3 go to pr, the imaginary
    // parts 2 and -4 to pi.
    const std::complex<float> z[2] = { { 1, 2 }, { 3, -4 } };
    Owned cz(tmxCreateNumericMatrix<std::complex<float>>(z, 2, 1, tmxSINGLE_CLASS, nullptr));
    EXPECT_TRUE(tmxIsComplex(cz.get()));
    EXPECT_EQ(cz->datatype, tmiSINGLE);
    EXPECT_EQ(tmxView<float>(cz.get(), false)[1], 3.0f);
    EXPECT_EQ(tmxView<float>(cz.get(), true)[1], -4.0f);
}

TEST(TmexStrings, EightAndSixteenBitRoundTrips)
{
    Owned s(tmxCreateString("Az", nullptr));
    // The caller owns the returned buffer and frees it with delete[], hence unique_ptr<char[]>.
    std::unique_ptr<char[]> back(tmxArray2String(s.get()));
    EXPECT_STREQ(back.get(), "Az");

    const char16_t wide[] = { u'a', 0x263A, 0 };
    Owned w(tmxCreateString(wide, "w"));
    EXPECT_EQ(tmxStringLength(wide), 2);
    std::unique_ptr<char16_t[]> w16(tmxArray2String16(w.get()));
    EXPECT_EQ(w16[1], 0x263A);
    // The length of 2 leaves out the terminator, so reading back has to add one.
    EXPECT_EQ(w16[2], 0);
    std::unique_ptr<char[]> low(tmxArray2String(w.get()));
    EXPECT_EQ(static_cast<unsigned char>(low[1]), 0x3A); // only the low byte of a unit above 255

    // A null string of either width makes a 1 x 0 array without storage, and reading that gives an
    // allocated empty string, not null.
    for (_tmxArray* raw : { tmxCreateString(static_cast<const char16_t*>(nullptr), nullptr),
             tmxCreateString(static_cast<const char*>(nullptr), nullptr) }) {
        Owned e(raw);
        EXPECT_EQ(tmxGetM(e.get()), 1);
        EXPECT_EQ(tmxGetN(e.get()), 0);
        EXPECT_EQ(e->pr, nullptr);
        std::unique_ptr<char[]> empty(tmxArray2String(e.get()));
        EXPECT_STREQ(empty.get(), "");
    }
    EXPECT_EQ(tmxStringLength(static_cast<const char16_t*>(nullptr)), 0);

    // A char array stored with 8-bit units (as another program may write it) is read
    // with its own width, never past its buffer.
    Owned narrow(tmxCreateNumericMatrix(1, 3, tmxCHAR_CLASS, tmiUINT8, false, nullptr));
    // The three bytes fill the buffer with no terminator, so the length must come from the
    // dimensions; read as 16-bit units they would take 6 bytes.
    std::memcpy(narrow->pr, "xyz", 3);
    std::unique_ptr<char[]> n8(tmxArray2String(narrow.get()));
    EXPECT_STREQ(n8.get(), "xyz");
}

TEST(TmexNames, SetNameReusesOrGrows)
{
    Owned a(tmxCreateNumericMatrix(1, 1, tmxDOUBLE_CLASS, tmiUNKNOWN, false, "longname"));
    char* old = a->name;
    tmxSetName(a.get(), "abc");
    // A shorter name is written into the buffer already there, so the pointer stays the same.
    // After the longer name below, old may point to freed memory and is not used again.
    EXPECT_EQ(a->name, old);
    EXPECT_STREQ(a->name, "abc");
    tmxSetName(a.get(), "a much longer name");
    EXPECT_STREQ(a->name, "a much longer name");
    tmxSetName(a.get(), nullptr);
    EXPECT_EQ(a->name, nullptr);
}

TEST(TmexStruct, FieldLookupsAndStores)
{
    const char* names[] = { "a", "bb" };
    Owned s(tmxCreateStructMatrix(1, 1, 2, names, "s"));
    EXPECT_EQ(s->nchildren, 2);
    EXPECT_EQ(tmxGetField(s.get(), 0, "a"), nullptr); // empty slot
    // Left as a raw pointer because the store below moves its one reference into the struct, which
    // then releases it.
    _tmxArray* v = tmxCreateNumericMatrix(1, 1, tmxDOUBLE_CLASS, tmiUNKNOWN, false, nullptr);
    EXPECT_EQ(tmxSetField(s.get(), 0, "bb", v, true), 0);
    EXPECT_EQ(tmxGetField(s.get(), 0, "bb"), v);
    EXPECT_EQ(tmxGetFieldByNumber(s.get(), 0, 1), v);
    // Without a value tmxSetCell reads a slot, and it takes a struct too. Slots run through the
    // fields of an element first: element 0, field 1 of 2 is slot 0 * 2 + 1 = 1.
    EXPECT_EQ(tmxSetCell(s.get(), 1), v);
    EXPECT_EQ(tmxGetChild(s.get(), 1), v);
    EXPECT_EQ(tmxGetRefCount(v), 1);

    struct Miss {
        int index;
        const char* field;
    };
    // Element 1 would be slots 2 and 3 of a struct that has two, and -1 lies before the first; "A"
    // shows that field names are compared with their case.
    for (const Miss& m :
        { Miss { 1, "a" }, Miss { 1, "bb" }, Miss { 0, "A" }, Miss { 0, "c" }, Miss { -1, "a" } }) {
        SCOPED_TRACE(m.field);
        EXPECT_EQ(tmxGetField(s.get(), m.index, m.field), nullptr);
        EXPECT_EQ(tmxSetField(s.get(), m.index, m.field, v, false), -1);
    }
    EXPECT_EQ(tmxSetFieldByNumber(s.get(), 0, 2, v, false), -1);
    EXPECT_EQ(tmxGetFieldByNumber(s.get(), 1, 0), nullptr);
    // Past the end this reader gives null, whereas tmxGetChild ends the process, as the death test
    // shows.
    EXPECT_EQ(tmxSetCell(s.get(), 2), nullptr);
    EXPECT_EQ(tmxGetRefCount(v), 1); // failed stores take no reference

    Owned none(tmxCreateStructMatrix(1, 1, 0, nullptr, nullptr));
    EXPECT_EQ(none->nchildren, 0);
    EXPECT_EQ(tmxSetField(none.get(), 0, "a", v, false), -1);

    // Null field names: no names, no fields, the slots still counted.
    Owned unnamed(tmxCreateStructMatrix(2, 1, 3, nullptr, nullptr));
    EXPECT_EQ(unnamed->nfields, 0);
    EXPECT_EQ(unnamed->nchildren, 6);
}

// The count of kept, step by step: 1 when made, 2 with slot 0, still 2 after the same store again,
// 2 when the test's own reference moves to slot 1, 3 after tmxIncrease, 2 once slot 0 is emptied,
// and 1 after the test's release.
TEST(TmexCounts, MoveFlagDecidesWhoPays)
{
    Owned cell(tmxCreateCellMatrix(1, 3, nullptr));
    _tmxArray* kept = tmxCreateString("k", nullptr);
    EXPECT_EQ(tmxSetCell(cell.get(), 0, kept, false), 0);
    EXPECT_EQ(tmxGetRefCount(kept), 2);
    EXPECT_EQ(tmxSetCell(cell.get(), 0, kept, false), 0); // storing the same child again is harmless
    EXPECT_EQ(tmxGetRefCount(kept), 2);
    // tmxMove hands over the reference even though the flag says false; a shared store would have
    // made the count 3.
    EXPECT_EQ(tmxSetCell(cell.get(), 1, tmxMove(kept), false), 0);
    EXPECT_EQ(tmxGetRefCount(kept), 2); // moved: the caller's reference went to the cell
    tmxIncrease(kept); // take one back for this test

    _tmxArray* given = tmxCreateString("g", nullptr);
    EXPECT_EQ(tmxSetCell(cell.get(), 2, given, true), 0);
    EXPECT_EQ(tmxGetRefCount(given), 1);
    // The test has no reference to given left, so the refused store must leave the count alone:
    // releasing here would free the child that slot 2 still holds.
    EXPECT_EQ(tmxSetCell(cell.get(), 3, given, true), -1);

    // Replacing a slot releases its previous child.
    EXPECT_EQ(tmxSetCell(cell.get(), 0, nullptr, true), 0);
    EXPECT_EQ(tmxGetRefCount(kept), 2);
    EXPECT_FALSE(tmxRelease(kept));
    EXPECT_EQ(tmxGetRefCount(kept), 1); // held by slot 1 only

    EXPECT_FALSE(tmxRelease(nullptr));
    tmxIncrease(nullptr);

    _tmxArray* slot = nullptr;
    _tmxArray* x = tmxCreateString("x", nullptr);
    // tmxAssign takes a reference of its own and tells whether the slot's former content was
    // freed; the slot was empty, so false.
    EXPECT_FALSE(tmxAssign(&slot, x));
    EXPECT_EQ(tmxGetRefCount(x), 2);
    EXPECT_FALSE(tmxRelease(x));
    EXPECT_TRUE(tmxAssign(&slot, nullptr)); // releases x, now free
    EXPECT_EQ(slot, nullptr);
}

TEST(TmexCounts, ReleasingAStructFreesOnlyUnsharedValues)
{
    const char* names[] = { "a", "b" };
    _tmxArray* s = tmxCreateStructMatrix(1, 1, 2, names, "s");
    _tmxArray* shared = tmxCreateString("shared", nullptr);
    tmxSetFieldByNumber(s, 0, 0, tmxCreateString("own", nullptr), true);
    tmxSetFieldByNumber(s, 0, 1, shared, false);
    EXPECT_EQ(tmxGetRefCount(shared), 2);
    // The string "own" has the struct as its single holder and goes with it, while shared drops
    // from 2 to 1 and stays for the test to release.
    EXPECT_TRUE(tmxRelease(s));
    EXPECT_EQ(tmxGetRefCount(shared), 1);
    EXPECT_TRUE(tmxRelease(shared));
}

TEST(TmexCounts, DuplicateSharesChildrenAndFreeVisitsEachArrayOnce)
{
    const char* names[] = { "a", "b" };
    // Kept out of Owned because tmxFree at the end takes the array away whole, and a deleter would
    // then release freed memory.
    _tmxArray* s = tmxCreateStructMatrix(1, 1, 2, names, "s");
    const double one = 1;
    _tmxArray* v = tmxCreateNumericMatrix<double>(&one, 1, 1, tmxDOUBLE_CLASS, nullptr);
    tmxSetFieldByNumber(s, 0, 0, v, true);
    _tmxArray* d = tmxDuplicateArray(s);
    EXPECT_STREQ(d->fieldnames[1], "b");
    EXPECT_STREQ(d->name, "s");
    // The duplicate points to the same child and adds a reference, so a change to the child's data
    // would show in both structs.
    EXPECT_EQ(tmxGetFieldByNumber(d, 0, 0), v);
    EXPECT_EQ(tmxGetRefCount(v), 2);
    EXPECT_TRUE(tmxRelease(d));
    EXPECT_EQ(*static_cast<double*>(tmxGetPr(tmxGetField(s, 0, "a"))), 1.0);

    // The same child in two slots: tmxFree frees it once (LeakSanitizer and
    // AddressSanitizer check both ways).
    tmxSetFieldByNumber(s, 0, 1, v, false);
    tmxFree(s);
}

TEST(TmexNzmax, CountsStoredValues)
{
    const double d[4] = { 0, kNaN, kInf, 2.5 };
    Owned a(tmxCreateNumericMatrix<double>(d, 1, 4, tmxDOUBLE_CLASS, nullptr));
    // Zero, NaN and infinity are all left out, and 2.5 alone is counted.
    EXPECT_EQ(tmxGetNzmax(a.get()), 1);
    EXPECT_EQ(noneZeros(d, 4), 1);

    const std::complex<double> z[4] = { { 1, 1 }, { 0, 2 }, { 0, 3 }, { 0, 0 } };
    Owned cz(tmxCreateNumericMatrix<std::complex<double>>(z, 2, 2, tmxDOUBLE_CLASS, nullptr));
    // A complex element counts once: the real parts alone would give 1, and adding the counts of
    // both parts would give 4.
    EXPECT_EQ(tmxGetNzmax(cz.get()), 3);

    // A double-class array holding 8-bit data is counted with 8-bit width.
    Owned narrow(tmxCreateNumericMatrix(1, 5, tmxDOUBLE_CLASS, tmiUINT8, false, nullptr));
    const unsigned char bytes[5] = { 0, 7, 0, 9, 1 };
    std::memcpy(narrow->pr, bytes, 5);
    EXPECT_EQ(tmxGetNzmax(narrow.get()), 3);

    // 1 << 40 has 32 zero low bits, so a count that narrowed the values to 32 bits would miss it
    // and give 1.
    const long long big[3] = { 0, 1LL << 40, -1 };
    Owned i64(tmxCreateNumericMatrix<long long>(big, 3, 1, tmxINT64_CLASS, nullptr));
    EXPECT_EQ(tmxGetNzmax(i64.get()), 2);
    const float f[2] = { std::numeric_limits<float>::quiet_NaN(), -1 };
    EXPECT_EQ(noneZeros(f, 2), 1);

    Owned str(tmxCreateString("abc", nullptr));
    EXPECT_EQ(tmxGetNzmax(str.get()), 0);
}

// Sorted by column, the triplets become (2,0)=20, (0,1)=10, (1,1)=30. The size comes from the
// largest indices plus one, 3 x 2. Column j takes the entries from jc[j] up to jc[j + 1], so jc
// has one more value than there are columns.
TEST(TmexSparse, TripletsAreOrderedByColumnStably)
{
    const int rows[3] = { 0, 2, 1 };
    const int cols[3] = { 1, 0, 1 };
    const double vals[3] = { 10, 20, 30 }; // a, b, c
    Owned s(tmxCreateSparse<double>(rows, cols, vals, 3, tmxDOUBLE_CLASS, "sp"));
    EXPECT_TRUE(tmxIsSparse(s.get()));
    EXPECT_EQ(tmxGetM(s.get()), 3);
    EXPECT_EQ(tmxGetN(s.get()), 2);
    EXPECT_EQ(tmxGetNzmax(s.get()), 3);
    // For a sparse array these two fields do not give its size; tmxGetNumberOfElements gives the
    // count of entries.
    EXPECT_EQ(s->nelements, 1);
    EXPECT_EQ(s->nbytes, 1);
    EXPECT_EQ(tmxGetNumberOfElements(s.get()), 3);
    EXPECT_EQ(std::vector<int>(tmxGetIr(s.get()), tmxGetIr(s.get()) + 3), (std::vector<int> { 2, 0, 1 }));
    EXPECT_EQ(std::vector<int>(tmxGetJc(s.get()), tmxGetJc(s.get()) + 3), (std::vector<int> { 0, 1, 3 }));
    const double* pr = static_cast<double*>(tmxGetPr(s.get()));
    EXPECT_EQ(std::vector<double>(pr, pr + 3), (std::vector<double> { 20, 10, 30 }));

    const int r2[2] = { 0, 0 }, c2[2] = { 0, 3 };
    const std::complex<float> z[2] = { { 1, -1 }, { 2, -2 } };
    Owned sz(tmxCreateSparse<std::complex<float>>(r2, c2, z, 2, tmxSINGLE_CLASS, nullptr));
    EXPECT_EQ(tmxGetN(sz.get()), 4);
    // Columns 1 and 2 have no entries and repeat the offset 1, so their ranges are empty.
    EXPECT_EQ(
        std::vector<int>(tmxGetJc(sz.get()), tmxGetJc(sz.get()) + 5), (std::vector<int> { 0, 1, 1, 1, 2 }));
    EXPECT_EQ(static_cast<float*>(tmxGetPi(sz.get()))[1], -2.0f);

    Owned empty(tmxCreateSparse<double>(nullptr, nullptr, nullptr, 0, tmxDOUBLE_CLASS, nullptr));
    EXPECT_EQ(tmxGetM(empty.get()), 0);
    // Without triplets the pointers may be null, and jc still has its one closing offset to read.
    EXPECT_EQ(tmxGetJc(empty.get())[0], 0);
}

TEST(TmexSparse, DenseToSparseKeepsCountedValuesColumnMajor)
{
    // 2 x 3, column-major: [0 5; NaN 0; 0 7] -> entries (1,0)=5, (1,2)=7
    const double d[6] = { 0, 5, kNaN, 0, 0, 7 };
    Owned dense(tmxCreateNumericMatrix<double>(d, 2, 3, tmxDOUBLE_CLASS, "m"));
    Owned s(tmxSparse(dense.get()));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name, "m");
    EXPECT_EQ(tmxGetNzmax(s.get()), 2);
    EXPECT_EQ(std::vector<int>(tmxGetIr(s.get()), tmxGetIr(s.get()) + 2), (std::vector<int> { 1, 1 }));
    // Column 1 holds NaN and 0, neither of which is kept, so it is empty and the offset 1 comes
    // twice.
    EXPECT_EQ(std::vector<int>(tmxGetJc(s.get()), tmxGetJc(s.get()) + 4), (std::vector<int> { 0, 1, 1, 2 }));
    EXPECT_EQ(static_cast<double*>(tmxGetPr(s.get()))[1], 7.0);

    Owned str(tmxCreateString("x", nullptr));
    // A char array is answered with null, not with a failed check, so callers must test the
    // result.
    EXPECT_EQ(tmxSparse(str.get()), nullptr);
}

TEST(TmexDeathTest, KindChecksNameTheExpression)
{
    // This style starts the test program anew for each death, and the child runs this test from
    // its top to the statement. The parent never runs the statements, so its arrays stay usable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Owned cell(tmxCreateCellMatrix(1, 1, nullptr));
    Owned num(tmxCreateNumericMatrix(1, 1, tmxDOUBLE_CLASS, tmiUNKNOWN, false, nullptr));
    // The patterns are regular expressions over the text of the failed check, so renaming the
    // parameter array in tmex breaks them.
    EXPECT_DEATH(tmxGetField(cell.get(), 0, "a"), "tmxIsStruct\\(array\\), file .*src/quorra/tmex");
    EXPECT_DEATH(tmxSetCell(num.get(), 0, nullptr, false), "tmxIsCell\\(array\\)");
    EXPECT_DEATH(tmxGetChild(cell.get(), 1), "index<array->nchildren");
    EXPECT_DEATH(tmxGetIr(num.get()), "tmxIsSparse\\(array\\)");
    EXPECT_DEATH(tmxArray2String(num.get()), "tmxIsChar\\(array\\)");
    // With the sparse class but no children, the array passes the check of its kind and fails at
    // the index, which shows that the sparse data is looked up as a child.
    _tmxArray* hollow = tmxAllocate();
    hollow->classid = tmxSPARSE_CLASS;
    EXPECT_DEATH(tmxGetSparse(hollow), "index<array->nchildren");
    tmxRelease(hollow);
}

} // namespace
