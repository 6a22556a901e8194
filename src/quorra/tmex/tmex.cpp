/*
 * Keeps reference-counted array records and converts between them and plain C data. Each record
 * lives in a heap Block behind its count, so callers hold a bare _tmxArray pointer and the count
 * is found by stepping back from it. Cell and struct arrays own one reference per filled slot of
 * their children table; a sparse array is an outer record whose single child holds values and
 * indexes. tmxRelease follows the counts down that table, while tmxFree ignores them. Sizes are
 * computed in 64 bits and refused by exception once they pass int32.
 */
#include "quorra/tmex/tmex.h"

#include "quorra/assert.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>
#include <numeric>
#include <unordered_set>
#include <vector>

namespace {

// One heap block: the reference count sits immediately in front of the record.
struct Block {
    // Moves the count to offset 4 and so the record to offset 8, which suits its pointers on a
    // 64-bit host and leaves no gap behind the count.
    int32_t reserved = 0;
    // A new record starts with one reference, held by whoever created it.
    int32_t count = 1;
    _tmxArray array;
};
static_assert(offsetof(Block, array) == offsetof(Block, count) + sizeof(int32_t),
    "the count must lie immediately in front of the record");

// Valid only for a record that came from tmxAllocate: for a _tmxArray made in another way the step
// back would land in unrelated memory. The const is cast away because some callers change the
// count or delete the block.
Block* blockOf(const _tmxArray* a)
{
    return reinterpret_cast<Block*>(
        const_cast<char*>(reinterpret_cast<const char*>(a)) - offsetof(Block, array));
}

[[noreturn]] void badLength()
{
    throw std::bad_array_new_length();
}

// Element count of a dims list in 64 bits; throws for a negative dimension or a
// count beyond int32.
long long elementCount(int ndims, const int* dims)
{
    if (ndims < 0) badLength();
    QASSERT(ndims == 0 || dims != nullptr);
    // The empty product is 1, so a list of no dimensions describes a single element; tmxGetM and
    // tmxGetN likewise report 1 by 1 for such a numeric array.
    long long n = 1;
    for (int k = 0; k < ndims; ++k) {
        if (dims[k] < 0) badLength();
        n *= dims[k];
        // Testing after each factor keeps both operands within int32, so the 64-bit product cannot
        // overflow. 65536 by 32768 gives 2147483648, one more than INT32_MAX, and throws.
        if (n > INT32_MAX) badLength();
    }
    return n;
}

// Bytes of `count` elements of type t, checked against the int32 byte counts of the record.
int32_t byteCount(long long count, tmiDataType t)
{
    const long long bytes = count * tmxElementSize(t);
    // 268435455 doubles take 2147483640 bytes and pass; one more element makes 2147483648 and
    // throws.
    if (bytes > INT32_MAX) badLength();
    return static_cast<int32_t>(bytes);
}

// The copy comes from new[], to match the delete[] in destroyRecord and tmxSetName. A null text
// stays null and does not become an empty one.
char* copyText(const char* s)
{
    if (!s) return nullptr;
    const size_t n = std::strlen(s);
    char* p = new char[n + 1];
    std::memcpy(p, s, n + 1);
    return p;
}

// The memory is uninitialised, so a creator's caller must fill it before reading. It has to be
// freed with ::operator delete, as destroyRecord does.
void* allocBytes(int32_t n)
{
    return n > 0 ? ::operator new(static_cast<size_t>(n)) : nullptr;
}

// Copies the list, so the caller's array need not outlive the call. It does not free an earlier
// list and is therefore meant for a fresh record.
void setDims(_tmxArray* a, int ndims, const int* dims)
{
    a->ndims = ndims;
    if (ndims > 0) {
        a->dims = new int32_t[ndims];
        std::copy(dims, dims + ndims, a->dims);
    }
}

void allocChildren(_tmxArray* a, long long n)
{
    if (n > INT32_MAX) badLength();
    a->nchildren = static_cast<int32_t>(n);
    // The trailing parentheses set every slot to null. storeChild depends on this, since it
    // releases whatever non-null pointer it finds in the slot.
    if (n > 0) a->children = new _tmxArray*[n]();
}

void destroyRecord(_tmxArray* a);

// Cell or struct array with product(dims) * slotsPerElement empty slots.
_tmxArray* createContainer(tmxClass c, int ndims, const int* dims, int slotsPerElement, const char* name)
{
    const long long count = elementCount(ndims, dims);
    _tmxArray* a = tmxAllocate();
    a->classid = c;
    // No buffer stands behind this 1. Code that copies nbytes bytes must test pr too, as
    // tmxDuplicateArray does.
    a->nbytes = 1;
    try {
        setDims(a, ndims, dims);
        a->name = copyText(name);
        allocChildren(a, count * slotsPerElement);
    } catch (...) {
        // A throw can come from any of the three allocations; the parts not yet made are null,
        // which delete accepts, so the half-built record can be freed as it is.
        destroyRecord(a);
        throw;
    }
    // Counts slots, not elements: a 2 by 3 struct array with 4 fields gets 24 here.
    a->nelements = a->nchildren;
    return a;
}

// Frees what the record owns and the block, children not touched.
void destroyRecord(_tmxArray* a)
{
    delete[] a->name;
    delete[] a->dims;
    ::operator delete(a->pr);
    ::operator delete(a->pi);
    delete[] a->children;
    delete[] a->ir;
    delete[] a->jc;
    // fieldnames is tested as well because tmxDuplicateArray copies nfields even when there are no
    // names.
    for (int k = 0; k < a->nfields && a->fieldnames; ++k)
        delete[] a->fieldnames[k];
    delete[] a->fieldnames;
    delete blockOf(a);
}

// With move the caller's own reference passes to the slot; without it the slot adds one and the
// caller keeps its own. The old child is released last, after the slot already points to the new
// one, so storing the same child again without move cannot free it in between.
void storeChild(_tmxArray** slot, _tmxArray* child, bool move)
{
    if (!move) tmxIncrease(child);
    _tmxArray* old = *slot;
    *slot = child;
    if (old) tmxRelease(old);
}

bool slotInTable(const _tmxArray* a, long long slot)
{
    // slot is 64 bits wide so that a product of index and field count reaches this test unwrapped.
    return a->children && slot >= 0 && slot < a->nchildren;
}

// Whether element k of a buffer of type t counts as a stored non-zero value.
bool counted(const void* buf, tmiDataType t, long long k)
{
    const char* p = static_cast<const char*>(buf);
    switch (t) {
    case tmiDOUBLE: {
        double v;
        std::memcpy(&v, p + k * 8, 8);
        // NaN and the infinities count as no value, and so does negative zero, which compares
        // equal to 0.
        return v != 0 && std::isfinite(v);
    }
    case tmiSINGLE: {
        float v;
        std::memcpy(&v, p + k * 4, 4);
        return v != 0 && std::isfinite(v);
    }
    default: {
        const int w = tmxElementSize(t);
        // An integer is zero exactly when all its bytes are, so this works for each width and for
        // signed and unsigned types alike.
        for (int b = 0; b < w; ++b)
            if (p[k * w + b] != 0) return true;
        return false;
    }
    }
}

// Whether t is a numeric data type whose values tmxGetNzmax can count.
bool countable(tmiDataType t)
{
    // Both users of this test divide by the element size, so a type of size 0 has to be turned
    // away first.
    return tmxElementSize(t) > 0 && t != tmiUNKNOWN;
}

template <typename T> struct IsComplex : std::false_type {
};
template <typename S> struct IsComplex<std::complex<S>> : std::true_type {
};

// Low 8 bits of a value converted to an integer (truncating toward zero), as one char unit.
template <typename T> uint16_t lowByteUnit(T v)
{
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(v)) return 0;
        // fmod keeps the sign of its first operand, which the next line corrects: 300.7 becomes
        // 300 and then 44, while -1.5 becomes -1 and then 255.
        double r = std::fmod(std::trunc(static_cast<double>(v)), 256.0);
        if (r < 0) r += 256.0;
        return static_cast<uint16_t>(r);
    } else {
        // The conversion to unsigned wraps modulo 2^64 and keeps the low byte, so -1 gives 255, as
        // -1.0 does in the branch above.
        return static_cast<uint16_t>(static_cast<unsigned long long>(v) & 0xFFu);
    }
}

} // namespace

// ---------------------------------------------------------------- lifetime

_tmxArray* tmxAllocate()
{
    // The caller gets a pointer into the middle of the block, so the record must go back through
    // tmxRelease or tmxFree and not through a plain delete.
    return &(new Block)->array;
}

// The pointer leads to the live count inside the block: writing through it changes the reference
// count, and it dies with the record.
int32_t* tmxGetGCHeader(_tmxArray* array)
{
    return &blockOf(array)->count;
}

int tmxGetRefCount(const _tmxArray* array)
{
    return blockOf(array)->count;
}

void tmxIncrease(_tmxArray* array)
{
    if (array) ++blockOf(array)->count;
}

// Unlike tmxRelease this frees nothing, even when the count reaches 0.
void tmxDecrease(_tmxArray* array)
{
    if (array) --blockOf(array)->count;
}

// Gives up the caller's reference but leaves the record alive for a new holder. Passed on to
// tmxAssign, a fresh array goes from count 1 to 0 and back to 1, now owned by the slot.
_tmxArray* tmxMove(_tmxArray* array)
{
    tmxDecrease(array);
    return array;
}

bool tmxRelease(_tmxArray* array)
{
    if (!array) return false;
    // Anything but exactly 0 leaves the record alone. A record whose count tmxDecrease has already
    // brought to 0 goes to -1 here and is not freed.
    if (--blockOf(array)->count != 0) return false;
    // The children go first because their table belongs to the record. Each loses one reference
    // per slot, so a child that is also held elsewhere survives.
    for (int k = 0; k < array->nchildren && array->children; ++k)
        if (array->children[k]) tmxRelease(array->children[k]);
    destroyRecord(array);
    return true;
}

// The new array gains its reference before the old one is released. Assigning a slot its own array
// thus goes from count 1 to 2 and back to 1; the reverse order would free it. Returns true when
// the old array was freed.
bool tmxAssign(_tmxArray** slot, _tmxArray* array)
{
    tmxIncrease(array);
    _tmxArray* old = *slot;
    *slot = array;
    return tmxRelease(old);
}

// Destroys everything reachable from array whatever the counts say, so nobody else may still hold
// one of these records. Use tmxRelease where children may be shared.
void tmxFree(_tmxArray* array)
{
    // Depth first, each distinct array once, so a child stored in two slots is
    // freed once.
    std::unordered_set<_tmxArray*> seen;
    std::vector<_tmxArray*> order;
    std::vector<_tmxArray*> stack;
    if (array) stack.push_back(array);
    while (!stack.empty()) {
        _tmxArray* a = stack.back();
        stack.pop_back();
        if (!seen.insert(a).second) continue;
        order.push_back(a);
        for (int k = 0; k < a->nchildren && a->children; ++k)
            if (a->children[k]) stack.push_back(a->children[k]);
    }
    // Destruction waits until the walk is over, since the walk still reads the children tables of
    // the collected records.
    for (_tmxArray* a : order)
        destroyRecord(a);
}

// ---------------------------------------------------------------- creators

namespace {
// Record of class c holding `count` elements of type t (0 or the class's type when
// t is 0): no storage when the type has no element size.
_tmxArray* dataRecord(tmxClass c, tmiDataType t, long long count, bool complex)
{
    // An unknown type falls back to the class's own. For a class without one, such as a cell, the
    // element size is 0 and the record gets no buffer.
    if (t == tmiUNKNOWN) t = tmxGetDataType(c);
    const int32_t nbytes = byteCount(count, t);
    _tmxArray* a = tmxAllocate();
    a->classid = c;
    a->datatype = t;
    a->complex = complex;
    // With no bytes to hold, pr, pi, nbytes and nelements keep the defaults of a new record. The
    // dimensions, set by the caller, still tell the shape.
    if (nbytes > 0) {
        a->nbytes = nbytes;
        a->pr = allocBytes(nbytes);
        a->nelements = static_cast<int32_t>(count);
        if (complex) a->pi = allocBytes(nbytes);
    }
    return a;
}
} // namespace

// The values are left uninitialised; the template form below fills them in. The type may differ
// from the class's usual one, and the buffer is sized by the type.
_tmxArray* tmxCreateNumericArray(
    int ndims, const int* dims, tmxClass c, tmiDataType t, bool complex, const char* name)
{
    _tmxArray* a = dataRecord(c, t, elementCount(ndims, dims), complex);
    setDims(a, ndims, dims);
    a->name = copyText(name);
    return a;
}

_tmxArray* tmxCreateNumericMatrix(int m, int n, tmxClass c, tmiDataType t, bool complex, const char* name)
{
    const int dims[2] = { m, n };
    return tmxCreateNumericArray(2, dims, c, t, complex, name);
}

// Makes two records: the child has class c, the m by n shape, room for nzmax values and the index
// arrays; the outer one has the sparse class and owns the child through its only slot. The
// accessors pass from the outer record to the child.
_tmxArray* tmxCreateSparse(int m, int n, int nzmax, tmxClass c, tmiDataType t, bool complex, const char* name)
{
    if (m < 0 || n < 0 || nzmax < 0) badLength();
    _tmxArray* child = dataRecord(c, t, nzmax, complex);
    const int dims[2] = { m, n };
    setDims(child, 2, dims);
    child->nzmax = nzmax;
    child->ir = new int32_t[nzmax]();
    // One entry more than there are columns, so that the entries of column k always run from jc[k]
    // up to, not including, jc[k + 1], the last column included.
    child->jc = new int32_t[static_cast<size_t>(n) + 1]();

    _tmxArray* a = tmxAllocate();
    a->classid = tmxSPARSE_CLASS;
    a->name = copyText(name);
    const int one = 1;
    setDims(a, 1, &one);
    a->nelements = 1;
    a->nbytes = 1;
    allocChildren(a, 1);
    a->children[0] = child;
    return a;
}

_tmxArray* tmxCreateStructArray(
    int ndims, const int* dims, int nfields, const char** fieldnames, const char* name)
{
    if (nfields < 0) badLength();
    // The slots of one element lie side by side: field f of element i is slot i * nfields + f,
    // which the field functions below compute again.
    _tmxArray* a = createContainer(tmxSTRUCT_CLASS, ndims, dims, nfields, name);
    if (fieldnames && nfields > 0) {
        a->fieldnames = new char*[nfields];
        for (int k = 0; k < nfields; ++k)
            a->fieldnames[k] = copyText(fieldnames[k] ? fieldnames[k] : "");
        // Set only once the names exist, because the look-ups by name compare against nfields
        // names.
        a->nfields = nfields;
    }
    return a;
}

_tmxArray* tmxCreateStructMatrix(int m, int n, int nfields, const char** fieldnames, const char* name)
{
    const int dims[2] = { m, n };
    return tmxCreateStructArray(2, dims, nfields, fieldnames, name);
}

_tmxArray* tmxCreateCellArray(int ndims, const int* dims, const char* name)
{
    return createContainer(tmxCELL_CLASS, ndims, dims, 1, name);
}

_tmxArray* tmxCreateCellMatrix(int m, int n, const char* name)
{
    const int dims[2] = { m, n };
    return tmxCreateCellArray(2, dims, name);
}

_tmxArray* tmxCreateString(const char* s, const char* name)
{
    const long long n = tmxStringLength(s);
    // Tested before the length is narrowed to int; each unit takes two bytes, so half of INT32_MAX
    // is the limit.
    if (n > INT32_MAX / 2) badLength();
    _tmxArray* a = tmxCreateNumericMatrix(1, static_cast<int>(n), tmxCHAR_CLASS, tmiUINT16, false, name);
    uint16_t* units = static_cast<uint16_t*>(a->pr);
    // The cast to unsigned char prevents sign extension: byte 0xE9 becomes unit 0x00E9 and not
    // 0xFFE9.
    for (long long k = 0; k < n; ++k)
        units[k] = static_cast<unsigned char>(s[k]);
    return a;
}

_tmxArray* tmxCreateString(const char16_t* s, const char* name)
{
    const long long n = tmxStringLength(s);
    if (n > INT32_MAX / 2) badLength();
    _tmxArray* a = tmxCreateNumericMatrix(1, static_cast<int>(n), tmxCHAR_CLASS, tmiUINT16, false, name);
    if (n > 0) std::memcpy(a->pr, s, static_cast<size_t>(n) * 2);
    return a;
}

// Copies the record's own data but shares the children, adding one reference to each. A change
// made inside a child is seen through both arrays, while storing another child in a slot affects
// only one. For a sparse array this means that the copy shares the value record.
_tmxArray* tmxDuplicateArray(const _tmxArray* array)
{
    if (!array) return nullptr;
    _tmxArray* a = tmxAllocate();
    setDims(a, array->ndims, array->dims);
    a->classid = array->classid;
    a->datatype = array->datatype;
    a->nelements = array->nelements;
    a->complex = array->complex;
    a->nbytes = array->nbytes;
    a->name = copyText(array->name);
    if (array->pr && array->nbytes > 0) {
        a->pr = allocBytes(array->nbytes);
        std::memcpy(a->pr, array->pr, static_cast<size_t>(array->nbytes));
    }
    if (array->complex && array->pi && array->nbytes > 0) {
        a->pi = allocBytes(array->nbytes);
        std::memcpy(a->pi, array->pi, static_cast<size_t>(array->nbytes));
    }
    if (array->fieldnames && array->nfields > 0) {
        a->fieldnames = new char*[array->nfields];
        for (int k = 0; k < array->nfields; ++k)
            a->fieldnames[k] = copyText(array->fieldnames[k]);
    }
    a->nfields = array->nfields;
    if (array->children && array->nchildren > 0) {
        allocChildren(a, array->nchildren);
        for (int k = 0; k < array->nchildren; ++k) {
            a->children[k] = array->children[k];
            tmxIncrease(a->children[k]);
        }
    }
    // The index arrays carry no length of their own: ir has nzmax entries and jc one more than the
    // number of columns, dims[1].
    if (array->nzmax > 0 && array->ir && array->jc && array->ndims >= 2) {
        a->nzmax = array->nzmax;
        a->ir = new int32_t[array->nzmax];
        std::copy(array->ir, array->ir + array->nzmax, a->ir);
        const size_t njc = static_cast<size_t>(array->dims[1]) + 1;
        a->jc = new int32_t[njc];
        std::copy(array->jc, array->jc + njc, a->jc);
    }
    return a;
}

// ---------------------------------------------------------------- children

int tmxSetField(_tmxArray* array, int index, const char* field, _tmxArray* child, bool move)
{
    QASSERT(tmxIsStruct(array));
    if (array->nfields <= 0 || index < 0 || !field) return -1;
    // The whole element must lie in the table. With 24 slots and 4 fields, index 5 needs 24 slots
    // and passes; index 6 needs 28 and is refused. On -1 the child is not stored and its count is
    // unchanged, so the caller keeps its reference even with move.
    if ((static_cast<long long>(index) + 1) * array->nfields > array->nchildren) return -1;
    for (int f = 0; f < array->nfields; ++f)
        if (std::strcmp(array->fieldnames[f], field) == 0)
            return tmxSetFieldByNumber(array, index, f, child, move);
    return -1;
}

int tmxSetFieldByNumber(_tmxArray* array, int index, int field, _tmxArray* child, bool move)
{
    QASSERT(tmxIsStruct(array));
    // The range test is made on this flat slot number, so the caller has to keep field between 0
    // and nfields - 1.
    const long long slot = static_cast<long long>(index) * array->nfields + field;
    if (!slotInTable(array, slot)) return -1;
    storeChild(&array->children[slot], child, move);
    return 0;
}

// Returns the stored pointer without adding a reference. A caller that keeps it beyond the life of
// the slot's content must call tmxIncrease. Null stands for an unknown field, a bad index and an
// empty slot alike.
_tmxArray* tmxGetField(_tmxArray* array, int index, const char* field)
{
    QASSERT(tmxIsStruct(array));
    if (array->nfields <= 0 || index < 0 || !field) return nullptr;
    if ((static_cast<long long>(index) + 1) * array->nfields > array->nchildren) return nullptr;
    for (int f = 0; f < array->nfields; ++f)
        if (std::strcmp(array->fieldnames[f], field) == 0)
            return array->children[static_cast<long long>(index) * array->nfields + f];
    return nullptr;
}

_tmxArray* tmxGetFieldByNumber(_tmxArray* array, int index, int field)
{
    QASSERT(tmxIsStruct(array));
    const long long slot = static_cast<long long>(index) * array->nfields + field;
    return slotInTable(array, slot) ? array->children[slot] : nullptr;
}

int tmxSetCell(_tmxArray* array, int index, _tmxArray* child, bool move)
{
    QASSERT(tmxIsCell(array));
    if (!slotInTable(array, index)) return -1;
    storeChild(&array->children[index], child, move);
    return 0;
}

// Reads a slot and stores nothing. The index is the flat slot number, not the element number, and
// no reference is added.
_tmxArray* tmxSetCell(_tmxArray* array, int index)
{
    QASSERT(tmxIsStruct(array));
    return slotInTable(array, index) ? array->children[index] : nullptr;
}

// Works on the children table of any class. A null array, a missing table or a negative index
// gives null, whereas an index past the end is a matter for the assertion.
_tmxArray* tmxGetChild(_tmxArray* array, int index)
{
    if (!array || !array->children || index < 0) return nullptr;
    QASSERT(index<array->nchildren);
    return array->children[index];
}

_tmxArray* tmxGetSparse(_tmxArray* array)
{
    QASSERT(tmxIsSparse(array));
    const int index = 0;
    QASSERT(index<array->nchildren);
    return array->children ? array->children[index] : nullptr;
}

// ---------------------------------------------------------------- accessors

tmxClass tmxGetClassID(const _tmxArray* array)
{
    return array ? array->classid : tmxUNKNOWN_CLASS;
}

tmiDataType tmxGetDataType(const _tmxArray* array)
{
    return array ? array->datatype : tmiUNKNOWN;
}

// The sparse case recurses into the child, which holds the values. Cell and struct arrays give
// null. The pointer is borrowed and dies with the record.
void* tmxGetPr(_tmxArray* array)
{
    if (tmxIsSparse(array)) return tmxGetPr(tmxGetSparse(array));
    return tmxIsNumeric(array) || tmxIsChar(array) ? array->pr : nullptr;
}

void* tmxGetPi(_tmxArray* array)
{
    if (tmxIsSparse(array)) return tmxGetPi(tmxGetSparse(array));
    return tmxIsNumeric(array) ? array->pi : nullptr;
}

// Reads pr whatever the class is, without the checks of tmxGetPr, and does not follow a sparse
// array to its child.
void* tmxGetChars(_tmxArray* array)
{
    return array ? array->pr : nullptr;
}

int tmxGetNumberOfElements(_tmxArray* array)
{
    if (tmxIsSparse(array)) return tmxGetNumberOfElements(tmxGetSparse(array));
    return tmxIsNumeric(array) ? array->nelements : 0;
}

int tmxGetNumberOfDimensions(_tmxArray* array)
{
    if (tmxIsSparse(array)) return tmxGetNumberOfDimensions(tmxGetSparse(array));
    return tmxIsNumeric(array) ? array->ndims : 0;
}

const int32_t* tmxGetDimensions(_tmxArray* array)
{
    if (tmxIsSparse(array)) return tmxGetDimensions(tmxGetSparse(array));
    return tmxIsNumeric(array) ? array->dims : nullptr;
}

namespace {
bool hasShape(const _tmxArray* a)
{
    return tmxIsStruct(a) || tmxIsChar(a) || tmxIsNumeric(a);
}
} // namespace

// One dimension is read as a row: dims {5} gives M 1 and N 5. Beyond two dimensions only the first
// two are reported, so {2, 3, 4} gives M 2 and N 3. Cell arrays give 0 for both.
int tmxGetM(_tmxArray* array)
{
    if (tmxIsSparse(array)) return tmxGetM(tmxGetSparse(array));
    if (!hasShape(array)) return 0;
    return array->ndims > 1 ? array->dims[0] : 1;
}

int tmxGetN(_tmxArray* array)
{
    if (tmxIsSparse(array)) return tmxGetN(tmxGetSparse(array));
    if (!hasShape(array)) return 0;
    if (array->ndims > 1) return array->dims[1];
    return array->ndims == 1 ? array->dims[0] : 1;
}

// For a sparse array this is the reserved room, not a count of the values present. A dense array
// is scanned in full at each call.
int tmxGetNzmax(_tmxArray* array)
{
    if (!array) return 0;
    if (tmxIsSparse(array)) {
        const _tmxArray* child = array->children && array->nchildren > 0 ? array->children[0] : nullptr;
        return child ? child->nzmax : 0;
    }
    if (!tmxIsNumeric(array) || array->classid > tmxUINT64_CLASS || !countable(array->datatype)) return 0;
    // Counted with the width of the stored type, which may be narrower than the class's.
    const long long n = array->nbytes / tmxElementSize(array->datatype);
    auto count = [&](const void* buf) {
        int c = 0;
        for (long long k = 0; buf && k < n; ++k)
            c += counted(buf, array->datatype, k);
        return c;
    };
    const int real = count(array->pr);
    // The larger of the two counts, not the number of places where either part is set: real parts
    // 1, 0, 0 with imaginary parts 0, 2, 3 give 2.
    return array->complex ? std::max(real, count(array->pi)) : real;
}

int32_t* tmxGetIr(_tmxArray* array)
{
    QASSERT(tmxIsSparse(array));
    return tmxGetSparse(array)->ir;
}

// Borrowed from the child, with one entry more than tmxGetN reports. Entry k of ir and of the
// values belongs to the column whose jc range contains k.
int32_t* tmxGetJc(_tmxArray* array)
{
    QASSERT(tmxIsSparse(array));
    return tmxGetSparse(array)->jc;
}

// Rests on the order of the enumeration: each class numbered above tmxSPARSE_CLASS counts as
// numeric. A class added there would take part in all the accessors that ask this.
bool tmxIsNumeric(const _tmxArray* array)
{
    return array && array->classid > tmxSPARSE_CLASS;
}
bool tmxIsDouble(const _tmxArray* array)
{
    return array && array->classid == tmxDOUBLE_CLASS;
}
bool tmxIsSingle(const _tmxArray* array)
{
    return array && array->classid == tmxSINGLE_CLASS;
}
bool tmxIsChar(const _tmxArray* array)
{
    return array && array->classid == tmxCHAR_CLASS;
}
bool tmxIsSparse(const _tmxArray* array)
{
    return array && array->classid == tmxSPARSE_CLASS;
}
bool tmxIsStruct(const _tmxArray* array)
{
    return array && array->classid == tmxSTRUCT_CLASS;
}
bool tmxIsCell(const _tmxArray* array)
{
    return array && array->classid == tmxCELL_CLASS;
}
bool tmxIsComplex(const _tmxArray* array)
{
    return array && array->complex;
}
bool tmxIsLogical(const _tmxArray*)
{
    return false;
}

tmiDataType tmxGetDataType(tmxClass c)
{
    switch (c) {
    case tmxCHAR_CLASS:
        return tmiUINT16;
    case tmxDOUBLE_CLASS:
        return tmiDOUBLE;
    case tmxSINGLE_CLASS:
        return tmiSINGLE;
    case tmxINT8_CLASS:
        return tmiINT8;
    case tmxUINT8_CLASS:
        return tmiUINT8;
    case tmxINT16_CLASS:
        return tmiINT16;
    case tmxUINT16_CLASS:
        return tmiUINT16;
    case tmxINT32_CLASS:
        return tmiINT32;
    case tmxUINT32_CLASS:
        return tmiUINT32;
    case tmxINT64_CLASS:
        return tmiINT64;
    case tmxUINT64_CLASS:
        return tmiUINT64;
    default:
        return tmiUNKNOWN;
    }
}

// Not a full inverse of the function above: a char array stores tmiUINT16, but that type leads
// back to tmxUINT16_CLASS.
tmxClass tmxGetClassID(tmiDataType t)
{
    switch (t) {
    case tmiINT8:
        return tmxINT8_CLASS;
    case tmiUINT8:
        return tmxUINT8_CLASS;
    case tmiINT16:
        return tmxINT16_CLASS;
    case tmiUINT16:
        return tmxUINT16_CLASS;
    case tmiINT32:
        return tmxINT32_CLASS;
    case tmiUINT32:
        return tmxUINT32_CLASS;
    case tmiSINGLE:
        return tmxSINGLE_CLASS;
    case tmiDOUBLE:
        return tmxDOUBLE_CLASS;
    case tmiINT64:
        return tmxINT64_CLASS;
    case tmiUINT64:
        return tmxUINT64_CLASS;
    default:
        return tmxUNKNOWN_CLASS;
    }
}

// A result of 0 marks a type without plain elements. dataRecord then allocates nothing, and code
// that divides by the size must rule it out first.
int tmxElementSize(tmiDataType t)
{
    switch (t) {
    case tmiINT8:
    case tmiUINT8:
        return 1;
    case tmiINT16:
    case tmiUINT16:
        return 2;
    case tmiINT32:
    case tmiUINT32:
    case tmiSINGLE:
        return 4;
    case tmiDOUBLE:
    case tmiINT64:
    case tmiUINT64:
        return 8;
    default:
        return 0;
    }
}

long long tmxStringLength(const char* s)
{
    return s ? static_cast<long long>(std::strlen(s)) : 0;
}

// Counts 16-bit units, so a character outside the basic plane counts as two.
long long tmxStringLength(const char16_t* s)
{
    long long n = 0;
    while (s && s[n])
        ++n;
    return n;
}

void tmxSetName(_tmxArray* array, const char* name)
{
    if (!name) {
        delete[] array->name;
        array->name = nullptr;
        return;
    }
    const size_t n = std::strlen(name);
    // The old text's length is the only known lower bound of the buffer's size. After "matrix" the
    // name "abc" reuses the buffer, but a following "abcd" allocates anew, since only three
    // characters can then be vouched for.
    if (array->name && std::strlen(array->name) >= n) {
        std::memcpy(array->name, name, n + 1);
        return;
    }
    delete[] array->name;
    array->name = copyText(name);
}

namespace {
// Unit k of a char array's buffer read with the width of its stored type (the
// leading little-endian bytes), 0 when the buffer does not hold it.
uint16_t charUnit(const _tmxArray* a, long long k)
{
    const int w = tmxElementSize(a->datatype);
    // With 10 bytes of two-byte units, k = 4 ends exactly at 10 and is read, while k = 5 would
    // need 12 and gives 0.
    if (w == 0 || !a->pr || (k + 1) * w > a->nbytes) return 0;
    const unsigned char* p = static_cast<const unsigned char*>(a->pr) + k * w;
    return w == 1 ? p[0] : static_cast<uint16_t>(p[0] | (p[1] << 8));
}
} // namespace

// The caller owns the result and frees it with delete[]. Only the low byte of each unit is kept,
// so 0x0142 comes out as 0x42; tmxArray2String16 keeps the whole unit.
char* tmxArray2String(_tmxArray* array)
{
    QASSERT(tmxIsChar(array));
    const int n = std::max(array->nelements, 0);
    char* s = new char[static_cast<size_t>(n) + 1];
    for (int k = 0; k < n; ++k)
        s[k] = static_cast<char>(charUnit(array, k) & 0xFF);
    s[n] = 0;
    return s;
}

char16_t* tmxArray2String16(_tmxArray* array)
{
    QASSERT(tmxIsChar(array));
    const int n = std::max(array->nelements, 0);
    char16_t* s = new char16_t[static_cast<size_t>(n) + 1];
    for (int k = 0; k < n; ++k)
        s[k] = charUnit(array, k);
    s[n] = 0;
    return s;
}

// Works in two passes, one to count the entries and size the result exactly, one to fill it column
// by column. Both must use the same test, or the second would overrun or underfill the arrays.
// Returns null for input it cannot convert, a sparse array among it.
_tmxArray* tmxSparse(_tmxArray* array)
{
    if (!tmxIsNumeric(array) || array->classid > tmxUINT64_CLASS || array->ndims > 2
        || !countable(array->datatype))
        return nullptr;
    const int m = tmxGetM(array), n = tmxGetN(array);
    const int w = tmxElementSize(array->datatype);
    const long long total = array->pr ? array->nbytes / w : 0;
    // An entry is stored where the real or the imaginary part counts.
    auto stored = [&](long long k) {
        return counted(array->pr, array->datatype, k)
            || (array->complex && array->pi && counted(array->pi, array->datatype, k));
    };
    int nz = 0;
    for (long long k = 0; k < total; ++k)
        nz += stored(k);
    _tmxArray* s = tmxCreateSparse(m, n, nz, array->classid, array->datatype, array->complex, array->name);
    _tmxArray* child = tmxGetSparse(s);
    int e = 0;
    for (int col = 0; col < n; ++col) {
        // Written before the column's entries, so an empty column repeats the next one's start.
        // The 2 by 2 values 0, 3, 4, 0 in storage order give ir {1, 0} and jc {0, 1, 2}.
        child->jc[col] = e;
        for (int row = 0; row < m; ++row) {
            // Storage runs down the columns; the cast keeps the product in 64 bits. The next line
            // passes over places that the buffer does not reach.
            const long long k = static_cast<long long>(col) * m + row;
            if (k >= total || !stored(k)) continue;
            child->ir[e] = row;
            std::memcpy(
                static_cast<char*>(child->pr) + e * w, static_cast<const char*>(array->pr) + k * w, w);
            if (array->complex) {
                char* dst = static_cast<char*>(child->pi) + e * w;
                if (array->pi)
                    std::memcpy(dst, static_cast<const char*>(array->pi) + k * w, w);
                else
                    std::memset(dst, 0, w);
            }
            ++e;
        }
    }
    child->jc[n] = e;
    return s;
}

// Applies the rule of counted to a plain vector: NaN and the infinities are left out.
template <typename T> int noneZeros(const T* v, int n)
{
    int c = 0;
    for (int k = 0; k < n; ++k)
        c += v[k] != 0 && std::isfinite(v[k]);
    return c;
}
template int noneZeros<double>(const double*, int);
template int noneZeros<float>(const float*, int);

// ---------------------------------------------------------------- template families

template <typename T>
_tmxArray* tmxCreateNumericArray(const T* data, int ndims, const int* dims, tmxClass c, const char* name)
{
    // The class c and the element type T are independent: the buffer keeps T's type whatever
    // numeric class is given, which is why readers go by datatype. Null data yields zeros, written
    // explicitly because the new buffer is uninitialised.
    QASSERT(c == tmxCHAR_CLASS || (c > tmxSPARSE_CLASS && c <= tmxUINT64_CLASS));
    const bool toChar = c == tmxCHAR_CLASS;
    _tmxArray* a = nullptr;
    if constexpr (IsComplex<T>::value) {
        a = tmxCreateNumericArray(ndims, dims, c, tmxGuessDataType<typename T::value_type>(), true, name);
        if (a->nbytes > 0) {
            auto* re = static_cast<typename T::value_type*>(a->pr);
            auto* im = static_cast<typename T::value_type*>(a->pi);
            for (int k = 0; k < a->nelements; ++k) {
                // Complex values have no char form, so a char array made from them is filled with
                // zeros.
                re[k] = toChar || !data ? 0 : data[k].real();
                im[k] = toChar || !data ? 0 : data[k].imag();
            }
        }
    } else if constexpr (std::is_same_v<T, unsigned short> || std::is_same_v<T, char16_t>) {
        // 16-bit input is taken as whole units, even for a char array: 0x0142 stays as it is,
        // while an int of that value is cut to 0x42 further down.
        a = tmxCreateNumericArray(ndims, dims, c, tmiUINT16, false, name);
        if (a->nbytes > 0) {
            if (data)
                std::memcpy(a->pr, data, static_cast<size_t>(a->nbytes));
            else
                std::memset(a->pr, 0, static_cast<size_t>(a->nbytes));
        }
    } else if constexpr (std::is_same_v<T, char>) {
        a = tmxCreateNumericArray(ndims, dims, c, toChar ? tmiUINT16 : tmiMATRIX, false, name);
        uint16_t* units = static_cast<uint16_t*>(a->pr);
        for (int k = 0; k < a->nelements; ++k)
            units[k] = data ? static_cast<unsigned char>(data[k]) : 0;
    } else {
        a = tmxCreateNumericArray(ndims, dims, c, toChar ? tmiUINT16 : tmxGuessDataType<T>(), false, name);
        if (toChar) {
            uint16_t* units = static_cast<uint16_t*>(a->pr);
            for (int k = 0; k < a->nelements; ++k)
                units[k] = data ? lowByteUnit(data[k]) : 0;
        } else if (a->nbytes > 0) {
            if (data)
                std::memcpy(a->pr, data, static_cast<size_t>(a->nbytes));
            else
                std::memset(a->pr, 0, static_cast<size_t>(a->nbytes));
        }
    }
    return a;
}

template <typename T>
_tmxArray* tmxCreateNumericMatrix(const T* data, int m, int n, tmxClass c, const char* name)
{
    const int dims[2] = { m, n };
    return tmxCreateNumericArray<T>(data, 2, dims, c, name);
}

template <typename T>
_tmxArray* tmxCreateSparse(
    const int* rows, const int* cols, const T* values, int count, tmxClass c, const char* name)
{
    if (count < 0) badLength();
    int m = 0, n = 0;
    for (int k = 0; k < count; ++k) {
        QASSERT(rows[k] >= 0 && cols[k] >= 0);
        // The shape is derived from the largest indexes, which count from 0, so trailing empty
        // rows or columns cannot be expressed. No entries at all give a 0 by 0 array.
        m = std::max(m, rows[k] + 1);
        n = std::max(n, cols[k] + 1);
    }
    constexpr bool cplx = IsComplex<T>::value;
    tmiDataType t;
    if constexpr (cplx)
        t = tmxGuessDataType<typename T::value_type>();
    else
        t = tmxGuessDataType<T>();
    _tmxArray* s = tmxCreateSparse(m, n, count, c, t, cplx, name);
    _tmxArray* child = tmxGetSparse(s);

    std::vector<int> order(static_cast<size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    // Sorts positions, not the caller's arrays, and by column alone. Being stable, it keeps
    // entries of one column in the order given; their rows are not sorted, and duplicates remain
    // separate entries, as do zeros.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return cols[a] < cols[b]; });
    for (int j = 0; j < count; ++j) {
        const int e = order[j];
        child->ir[j] = rows[e];
        if constexpr (cplx) {
            static_cast<typename T::value_type*>(child->pr)[j] = values[e].real();
            static_cast<typename T::value_type*>(child->pi)[j] = values[e].imag();
        } else {
            static_cast<T*>(child->pr)[j] = values[e];
        }
    }
    // jc[col] = entries in the columns before col.
    int e = 0;
    for (int col = 0; col <= n; ++col) {
        // e only moves forward, so the whole loop is one pass over the entries. Columns 1, 0, 1
        // sort to the order 1, 0, 2 and give jc {0, 1, 3}.
        while (e < count && cols[order[e]] < col)
            ++e;
        child->jc[col] = e;
    }
    return s;
}

// Gives typed access only when T matches the stored type exactly, and null otherwise; nothing is
// converted. The flag selects the imaginary part. A sparse array is not followed to its child, so
// pass the result of tmxGetSparse.
template <typename T> T* tmxView(_tmxArray* array, bool flag)
{
    if (!array || array->datatype != tmxGuessDataType<T>()) return nullptr;
    return static_cast<T*>(flag ? array->pi : array->pr);
}

// The template bodies are in this source, so other sources can link only the types instantiated
// through these macros. A new element type needs its line below.
#define TMX_NUMERIC_INSTANCES(T)                                                                             \
    template _tmxArray* tmxCreateNumericArray<T>(const T*, int, const int*, tmxClass, const char*);          \
    template _tmxArray* tmxCreateNumericMatrix<T>(const T*, int, int, tmxClass, const char*);
#define TMX_SPARSE_INSTANCE(T)                                                                               \
    template _tmxArray* tmxCreateSparse<T>(const int*, const int*, const T*, int, tmxClass, const char*);
#define TMX_VIEW_INSTANCE(T) template T* tmxView<T>(_tmxArray*, bool);

#define TMX_REAL_TYPES(X)                                                                                    \
    X(signed char)                                                                                           \
    X(unsigned char) X(short) X(unsigned short) X(int) X(unsigned int) X(long long) X(unsigned long long)    \
        X(float) X(double)

TMX_REAL_TYPES(TMX_NUMERIC_INSTANCES)
TMX_NUMERIC_INSTANCES(char16_t)
TMX_NUMERIC_INSTANCES(char)
TMX_NUMERIC_INSTANCES(std::complex<float>)
TMX_NUMERIC_INSTANCES(std::complex<double>)

TMX_REAL_TYPES(TMX_SPARSE_INSTANCE)
TMX_SPARSE_INSTANCE(std::complex<float>)
TMX_SPARSE_INSTANCE(std::complex<double>)

TMX_REAL_TYPES(TMX_VIEW_INSTANCE)
TMX_VIEW_INSTANCE(char16_t)
