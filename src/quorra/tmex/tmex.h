// MATLAB-style arrays: the in-memory model of level-5 MAT-file variables.
//
// One plain record, _tmxArray, describes numeric, char, sparse, cell and struct
// arrays; free functions with the prefix tmx create, inspect and release them.
// Arrays are reference counted by hand: a 32-bit count lives immediately in front
// of the record in the same heap block. Every creator hands the caller one
// reference, released exactly once with tmxRelease. A container holds one
// reference on each child; storing a child takes a move flag (true: the container
// takes over the caller's reference; false: it adds one of its own).
//
// Element buffers are copied as they lie: MAT-files keep elements column-major
// (first dimension fastest), so callers fill buffers in that order. A char array
// holds one 16-bit code unit per character.
//
// Program errors (a struct function given a cell, a slot index past the table...)
// are assertions that end the process. Lookups and stores report failure by
// result: -1 from the setters, null from the getters.
//
// Threading: no global state and no locks; counts are plain integers. An array
// tree is used by one thread at a time.
#pragma once

#include <complex>
#include <cstdint>
#include <type_traits>

// Level-5 array classes.
enum tmxClass : int32_t {
    tmxUNKNOWN_CLASS = 0,
    tmxCELL_CLASS = 1,
    tmxSTRUCT_CLASS = 2,
    tmxOBJECT_CLASS = 3, // not supported anywhere
    tmxCHAR_CLASS = 4,
    tmxSPARSE_CLASS = 5,
    tmxDOUBLE_CLASS = 6,
    tmxSINGLE_CLASS = 7,
    tmxINT8_CLASS = 8,
    tmxUINT8_CLASS = 9,
    tmxINT16_CLASS = 10,
    tmxUINT16_CLASS = 11,
    tmxINT32_CLASS = 12,
    tmxUINT32_CLASS = 13,
    tmxINT64_CLASS = 14,
    tmxUINT64_CLASS = 15,
};

// Level-5 data types (the element type of a stored buffer).
enum tmiDataType : int32_t {
    tmiUNKNOWN = 0,
    tmiINT8 = 1,
    tmiUINT8 = 2,
    tmiINT16 = 3,
    tmiUINT16 = 4,
    tmiINT32 = 5,
    tmiUINT32 = 6,
    tmiSINGLE = 7,
    tmiDOUBLE = 9,
    tmiINT64 = 12,
    tmiUINT64 = 13,
    tmiMATRIX = 14, // a whole variable
    tmiCOMPRESSED = 15, // a zlib-compressed variable (not supported)
    tmiUTF8 = 16, // Unicode text: no element size here
    tmiUTF16 = 17,
    tmiUTF32 = 18,
};

// One array. Every pointer member is owned by the record; see the header comment
// for the shapes of the five kinds.
struct _tmxArray {
    char* name = nullptr; // variable name or null
    int32_t ndims = 0; // number of dimensions
    int32_t* dims = nullptr; // dims[ndims]
    tmxClass classid = tmxUNKNOWN_CLASS;
    tmiDataType datatype = tmiUNKNOWN; // element type of pr and pi (may differ from the class)
    // numeric, char, sparse child: element count (sparse child: nzmax);
    // struct: product(dims) * nfields; cell: product(dims); sparse wrapper: 1
    int32_t nelements = 0;
    bool complex = false; // an imaginary part exists
    int32_t nbytes = 0; // bytes of one data part (1 for cell, struct and sparse wrapper)
    void* pr = nullptr; // real part (or the characters of a char array), nbytes bytes
    void* pi = nullptr; // imaginary part, nbytes bytes, only when complex
    int32_t nchildren = 0; // child slots
    _tmxArray** children = nullptr; // each non-null slot holds one reference
    int32_t nzmax = 0; // sparse child: stored entries
    int32_t* ir = nullptr; // sparse child: row (zero-based) of each stored entry, nzmax
    int32_t* jc = nullptr; // sparse child: first entry of each column, N + 1
    int32_t nfields = 0; // struct: number of fields
    char** fieldnames = nullptr; // struct: nfields owned names
};

// ---- lifetime and reference counting ----
_tmxArray* tmxAllocate(); // count 1, every field zero
int32_t* tmxGetGCHeader(_tmxArray* array); // address of the count in front of the record
int tmxGetRefCount(const _tmxArray* array);
void tmxIncrease(_tmxArray* array); // null is ignored
void tmxDecrease(_tmxArray* array); // never frees
_tmxArray* tmxMove(_tmxArray* array); // one reference less, never frees; returns array
// One reference less; at 0 the children are released once each and the array is
// freed (true). Null or still referenced: false.
bool tmxRelease(_tmxArray* array);
// Reference on `array` (when not null), release of the slot's previous handle, store.
bool tmxAssign(_tmxArray** slot, _tmxArray* array);
// Frees `array` and every descendant whatever their counts (each distinct array once).
void tmxFree(_tmxArray* array);

// ---- creators (the caller owns one reference; names, dims and field names are copied) ----
// A negative dimension, field count or sparse capacity, or storage beyond 2^31 - 1
// bytes, throws std::bad_array_new_length.
_tmxArray* tmxCreateNumericArray(
    int ndims, const int* dims, tmxClass c, tmiDataType t, bool complex, const char* name);
_tmxArray* tmxCreateNumericMatrix(int m, int n, tmxClass c, tmiDataType t, bool complex, const char* name);
_tmxArray* tmxCreateSparse(
    int m, int n, int nzmax, tmxClass c, tmiDataType t, bool complex, const char* name);
_tmxArray* tmxCreateStructArray(
    int ndims, const int* dims, int nfields, const char** fieldnames, const char* name);
_tmxArray* tmxCreateStructMatrix(int m, int n, int nfields, const char** fieldnames, const char* name);
_tmxArray* tmxCreateCellArray(int ndims, const int* dims, const char* name);
_tmxArray* tmxCreateCellMatrix(int m, int n, const char* name);
_tmxArray* tmxCreateString(const char* s, const char* name); // 1 x strlen(s); null: 1 x 0
_tmxArray* tmxCreateString(const char16_t* s, const char* name); // 1 x length; null: 1 x 0
// Copy sharing the children (each gains one reference).
_tmxArray* tmxDuplicateArray(const _tmxArray* array);

// ---- children of struct and cell arrays ----
int tmxSetField(_tmxArray* array, int index, const char* field, _tmxArray* child, bool move);
int tmxSetFieldByNumber(_tmxArray* array, int index, int field, _tmxArray* child, bool move);
_tmxArray* tmxGetField(_tmxArray* array, int index, const char* field);
_tmxArray* tmxGetFieldByNumber(_tmxArray* array, int index, int field);
int tmxSetCell(_tmxArray* array, int index, _tmxArray* child, bool move); // cell arrays
_tmxArray* tmxSetCell(_tmxArray* array, int index); // struct arrays: the child in slot index
_tmxArray* tmxGetChild(_tmxArray* array, int index);
_tmxArray* tmxGetSparse(_tmxArray* array); // the child of a sparse wrapper

// ---- accessors, predicates, conversions ----
tmxClass tmxGetClassID(const _tmxArray* array);
tmiDataType tmxGetDataType(const _tmxArray* array);
void* tmxGetPr(_tmxArray* array);
void* tmxGetPi(_tmxArray* array);
void* tmxGetChars(_tmxArray* array);
int tmxGetNumberOfElements(_tmxArray* array);
int tmxGetNumberOfDimensions(_tmxArray* array);
const int32_t* tmxGetDimensions(_tmxArray* array);
int tmxGetM(_tmxArray* array);
int tmxGetN(_tmxArray* array); // 1 for an array of 0 dimensions
int tmxGetNzmax(_tmxArray* array);
int32_t* tmxGetIr(_tmxArray* array);
int32_t* tmxGetJc(_tmxArray* array);
bool tmxIsNumeric(const _tmxArray* array);
bool tmxIsDouble(const _tmxArray* array);
bool tmxIsSingle(const _tmxArray* array);
bool tmxIsChar(const _tmxArray* array);
bool tmxIsSparse(const _tmxArray* array);
bool tmxIsStruct(const _tmxArray* array);
bool tmxIsCell(const _tmxArray* array);
bool tmxIsComplex(const _tmxArray* array);
bool tmxIsLogical(const _tmxArray* array); // always false: no logical arrays here
tmiDataType tmxGetDataType(tmxClass c);
tmxClass tmxGetClassID(tmiDataType t);
int tmxElementSize(tmiDataType t); // bytes of one element; 0 for types without storage
long long tmxStringLength(const char* s);
long long tmxStringLength(const char16_t* s); // 0 for null
void tmxSetName(_tmxArray* array, const char* name);
char* tmxArray2String(_tmxArray* array); // new[]; the low byte of every unit
char16_t* tmxArray2String16(_tmxArray* array); // new[]; every unit
// Sparse copy of a dense numeric matrix holding the values tmxGetNzmax counts
// (column-major); null for anything else.
_tmxArray* tmxSparse(_tmxArray* array);

template <typename T>
int noneZeros(const T* v, int n); // values that are non-zero, not NaN and finite (double, float)

// ---- template families ----
// Data type of an element type; 0 for long double and the complex types (callers
// use the data type of the scalar part), tmiMATRIX for any other type (plain char).
template <typename T> constexpr tmiDataType tmxGuessDataType()
{
    if constexpr (std::is_same_v<T, signed char>)
        return tmiINT8;
    else if constexpr (std::is_same_v<T, unsigned char>)
        return tmiUINT8;
    else if constexpr (std::is_same_v<T, short>)
        return tmiINT16;
    else if constexpr (std::is_same_v<T, unsigned short> || std::is_same_v<T, char16_t>)
        return tmiUINT16;
    else if constexpr (std::is_same_v<T, int>)
        return tmiINT32;
    else if constexpr (std::is_same_v<T, unsigned int>)
        return tmiUINT32;
    else if constexpr (std::is_same_v<T, long long>)
        return tmiINT64;
    else if constexpr (std::is_same_v<T, unsigned long long>)
        return tmiUINT64;
    else if constexpr (std::is_same_v<T, float>)
        return tmiSINGLE;
    else if constexpr (std::is_same_v<T, double>)
        return tmiDOUBLE;
    else if constexpr (
        std::is_same_v<T,
            long double> || std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>> || std::is_same_v<T, std::complex<long double>>)
        return tmiUNKNOWN;
    else
        return tmiMATRIX;
}

template <typename T>
_tmxArray* tmxCreateNumericArray(const T* data, int ndims, const int* dims, tmxClass c, const char* name);
template <typename T>
_tmxArray* tmxCreateNumericMatrix(const T* data, int m, int n, tmxClass c, const char* name);
// Sparse matrix of `count` (row, column, value) triplets with zero-based indices.
template <typename T>
_tmxArray* tmxCreateSparse(
    const int* rows, const int* cols, const T* values, int count, tmxClass c, const char* name);
// The real (flag false) or imaginary (flag true) buffer typed as T when the array
// stores T; else null.
template <typename T> T* tmxView(_tmxArray* array, bool flag);
