/*
 * Writes and reads level-5 MAT files: a 128-byte header followed by tagged variables. Array trees
 * are written in two passes: Sizer counts the bytes or finds a reason to refuse, then the put
 * functions write and assert the same count. Writers from caller buffers compute the count
 * themselves, and between writeStructureStart and writeStructureFinish they add to a struct whose
 * tag is filled in last. Reading descends from load through parseVariable, where m_limit bounds
 * the reads and a Refused exception leads to a skipped variable. A new regular file gets its final
 * name in the destructor.
 */
#include "recording/matfile/matfile.h"

#include "quorra/assert.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <new>
#include <system_error>

namespace {

constexpr int kHeaderBytes = 128;
constexpr int kHeaderTextBytes = 116; // descriptive text field, NUL and 0x02 filler
constexpr uint32_t kMatrix = 14; // miMATRIX
// Element type codes of the MAT format, used in tags. The array class in the flags is a separate
// numbering, passed around as tmxClass.
constexpr uint32_t kInt8 = 1, kUint16 = 4, kInt32 = 5, kUint32 = 6, kDouble = 9;
constexpr int kFieldNameBytes = 64; // each field name with its terminating zero
constexpr long long kMaxNameLength = 1023; // longest variable name the reader accepts
// Largest byte count after an array tag: the tag's count is 32-bit and the writers
// report sizes as int, tag included.
constexpr long long kMaxVariableBytes = INT32_MAX - 8;
constexpr int kMaxDepth = 128; // deepest nesting of cells and structs read
// Tag 8, flags 16, two dimensions 16 and an empty name 8 make 48 bytes before the data element
// starts.
constexpr long long kMinVariableBytes = 48; // below this no variable fits
constexpr unsigned char kComplexFlag = 0x08;

// Rounds up to a multiple of 8: 13 gives 16 and 16 stays 16.
long long round8(long long n)
{
    return (n + 7) / 8 * 8;
}

// Bytes of a data element holding `bytes` data bytes, tag and padding included.
long long elementBytes(long long bytes, bool allowSmall)
{
    // Up to 4 bytes fit into the tag itself when allowSmall is set, so 3 bytes take 8 in all, 5
    // take 16 and 12 take 24. putElement must follow the same rule, or the assertions in the
    // writers fail.
    return allowSmall && bytes <= 4 ? 8 : 8 + round8(bytes);
}

// Dimensions are written with at least two entries (a scalar is 1 x 1, a vector 1 x n).
long long dimsBytes(long long ndims)
{
    return elementBytes(4 * std::max(ndims, 2LL), false);
}

long long nameLength(const char* name)
{
    return name ? static_cast<long long>(std::strlen(name)) : 0;
}

long long nameBytes(const char* name)
{
    return elementBytes(nameLength(name), true);
}

// Flags, dimensions and name of a variable: the bytes common to every kind.
long long headBytes(long long ndims, const char* name)
{
    return 16 + dimsBytes(ndims) + nameBytes(name);
}

// Element count of caller dimensions; -1 for a negative dimension or an overflow.
long long dimsProduct(long long ndims, const int* dims)
{
    if (ndims < 1) return 1;
    long long n = 1;
    for (long long k = 0; k < ndims; ++k) {
        if (dims[k] < 0) return -1;
        n *= dims[k];
        // Tested after each factor, so n is below 2^31 before the next multiplication and the
        // product can't overflow 64 bits. 65536 x 65536 x 0 is therefore refused although it holds
        // nothing.
        if (n > INT32_MAX) return -1;
    }
    return n;
}

// Frees a half-built array when parsing throws; parseBody calls release() once the array is
// complete.
struct Releaser {
    void operator()(_tmxArray* a) const { tmxRelease(a); }
};
using ArrayPtr = std::unique_ptr<_tmxArray, Releaser>;

uint32_t le32(const unsigned char* p)
{
    // The top byte is cast before the shift, because a byte of 128 or more shifted by 24 would not
    // fit an int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

std::string noElementSize(tmiDataType t)
{
    std::string why = "data type " + std::to_string(static_cast<long long>(t)) + " has no element size";
    if (t == tmiUTF8 || t == tmiUTF16 || t == tmiUTF32)
        why += " (text stored as UTF-8, UTF-16 or UTF-32 is not supported)";
    return why;
}

// ---- sizing and validation of tmx array trees before they are written ----

struct Sizer {
    std::vector<const _tmxArray*> path; // containers being sized, to catch an array holding itself
    std::string why;

    long long fail(const char* reason)
    {
        if (why.empty()) why = reason;
        return -1;
    }

    // Bytes after the array tag of `a` written under `name`; -1 with `why` when it
    // cannot be written.
    long long variable(const _tmxArray* a, const char* name)
    {
        if (nameLength(name) > kMaxNameLength) return fail("a name has 1024 characters or more");
        // 16 + 16 + 8 for the head and 8 for the empty data make 48 bytes, the same as putVariable
        // writes for a null array.
        if (!a) return headBytes(2, nullptr) + elementBytes(0, true); // empty slot: 0 x 0 double
        if (tmxIsNumeric(a) && a->classid <= tmxUINT64_CLASS) return numeric(a, name);
        if (tmxIsChar(a)) return numeric(a, name);
        if (tmxIsSparse(a)) return sparse(a, name);
        if (tmxIsCell(a) || tmxIsStruct(a)) return container(a, name);
        return fail("an array of an unsupported class");
    }

    // For a real 1 x 3 double named pos the count is 16 + 16 + 8 for the head and 8 + 24 for the
    // data: 72. nbytes covers one part, so a complex array adds the data element twice.
    long long numeric(const _tmxArray* a, const char* name)
    {
        if (tmxElementSize(a->datatype) == 0) return fail("an array without element type");
        if (a->nbytes < 0 || (a->nbytes > 0 && !a->pr) || (a->complex && a->nbytes > 0 && !a->pi))
            return fail("an array without its data");
        return headBytes(a->ndims, name) + elementBytes(a->nbytes, true) * (a->complex ? 2 : 1);
    }

    // The indices and values live in the first child, while the name belongs to the outer array.
    long long sparse(const _tmxArray* a, const char* name)
    {
        const _tmxArray* c = a->children && a->nchildren > 0 ? a->children[0] : nullptr;
        if (!c || c->ndims < 2 || !c->jc || c->nzmax < 0 || (c->nzmax > 0 && !c->ir) || c->dims[1] < 0)
            return fail("a sparse matrix without its indices");
        const long long value = numeric(c, nullptr);
        if (value < 0) return -1;
        // numeric() counted an unnamed head for the child; it is swapped for the named
        // two-dimensional one, then the row indices and column starts are added. The starts do not
        // use the small form, so even 0 columns (one 4-byte start) take 16 bytes.
        return value - headBytes(c->ndims, nullptr) + headBytes(2, name) + elementBytes(4LL * c->nzmax, true)
            + elementBytes(4LL * (c->dims[1] + 1LL), false);
    }

    long long container(const _tmxArray* a, const char* name)
    {
        // path holds the chain of open containers and not those already finished, so the same
        // array may appear in two slots; it is refused when it lies inside itself. An early return
        // leaves path unrestored, which does not matter as -1 ends the whole sizing.
        if (std::find(path.begin(), path.end(), a) != path.end()) return fail("an array contains itself");
        long long total = headBytes(a->ndims, name);
        if (tmxIsStruct(a)) {
            for (int f = 0; f < a->nfields; ++f)
                if (nameLength(a->fieldnames[f]) >= kFieldNameBytes)
                    return fail("a field name has 64 characters or more");
            // 8 bytes for the name length, then 64 per field plus a tag: three fields give 8 +
            // 200.
            total += 8 + elementBytes(static_cast<long long>(kFieldNameBytes) * a->nfields, false);
        }
        path.push_back(a);
        const long long slots = valueCount(a);
        for (long long k = 0; k < slots; ++k) {
            const long long child = variable(slot(a, k), tmxIsCell(a) ? slotName(a, k) : nullptr);
            if (child < 0) return -1;
            total += 8 + child;
            if (total > kMaxVariableBytes) return fail("larger than 2 GiB");
        }
        path.pop_back();
        return total;
    }

    // Values a container writes: one per element of a cell, nfields per element of a struct.
    static long long valueCount(const _tmxArray* a)
    {
        // A 2 x 3 struct with 4 fields has 24 values. A negative dimension counts as 0.
        long long n = 1;
        for (int k = 0; k < a->ndims; ++k)
            n *= std::max(a->dims[k], 0);
        return tmxIsStruct(a) ? n * a->nfields : n;
    }
    static const _tmxArray* slot(const _tmxArray* a, long long k)
    {
        // A slot without a child gives null, which is sized and written as an empty 0 x 0 double.
        return a->children && k < a->nchildren ? a->children[k] : nullptr;
    }
    static const char* slotName(const _tmxArray* a, long long k)
    {
        const _tmxArray* c = slot(a, k);
        return c ? c->name : nullptr;
    }
};

} // namespace

// Carries the reason from a reading helper up to parseVariable, which prints it and moves on past
// the variable.
struct MATFile::Refused {
    std::string why;
};

long long strlen16(const char16_t* s)
{
    return tmxStringLength(s);
}

// ================================================================ file

MATFile::MATFile(const std::string& path, std::ios_base::openmode mode)
    : m_filename(path)
    , m_mode(mode)
{
    open();
}

MATFile::~MATFile()
{
    if (!m_file.is_open()) return;
    // A struct still open gets its byte count now, while the stream can still seek.
    if (m_inStruct) writeStructureFinish();
    // Closing flushes the last buffer, so a full disk may not show up before this; checkWrite has
    // to follow it and come before the rename.
    m_file.close();
    if (m_mode & std::ios_base::out) checkWrite();
    if (m_writePath == m_filename) return;
    // A complete file takes its name in one step; a failed one is removed, so
    // that no file under the name is cut short.
    std::error_code ec;
    if (!m_writeFailed) {
        std::filesystem::rename(m_writePath, m_filename, ec);
        if (!ec) return;
        std::cerr << "MATFile: writing " << m_filename << " failed: " << ec.message() << std::endl;
    }
    // Reached after a failed write or a failed rename; a file that already had the final name is
    // left as it was.
    std::filesystem::remove(m_writePath, ec);
}

bool MATFile::open()
{
    // A new file is written under a temporary name beside it and renamed when
    // complete; what is not a plain file (a device) is written in place.
    m_writePath = m_filename;
    // The plain out mode alone goes through a temporary file; combined modes such as out with app
    // work on the named file itself and get no header from the exact comparisons below.
    if (m_mode == std::ios_base::out) {
        std::error_code ec;
        const auto status = std::filesystem::status(m_filename, ec);
        if (!std::filesystem::exists(status) || std::filesystem::is_regular_file(status))
            m_writePath = m_filename + ".part";
    }
    errno = 0;
    m_file.open(m_writePath, m_mode | std::ios_base::binary);
    if (!m_file.good()) {
        std::cerr << "MATFile: cannot open " << m_filename << ": " << std::strerror(errno ? errno : ENOENT)
                  << std::endl;
        m_writePath = m_filename; // nothing to rename or remove
        return false;
    }
    if (m_mode == std::ios_base::out)
        writeHeader();
    else if (m_mode == std::ios_base::in)
        readHeader();
    return m_file.good();
}

void MATFile::writeHeader()
{
    unsigned char header[kHeaderBytes];
    std::memset(header, 0x02, kHeaderTextBytes);
    std::memset(header + kHeaderTextBytes, 0, kHeaderBytes - kHeaderTextBytes);
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    char when[64] = "";
    if (localtime_r(&now, &local)) std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &local);
    char text[kHeaderTextBytes];
    const int n = std::snprintf(
        text, sizeof text, "MATLAB 5.0 MAT-file, Platform: %s, Created on: %s by Brenvik", "PCWIN64", when);
    // snprintf returns the length it wanted to write or a negative value; the clamp to 0..115
    // keeps the copy within text and leaves a place for the terminating zero.
    const int len = std::min(std::max(n, 0), kHeaderTextBytes - 1);
    std::memcpy(header, text, static_cast<size_t>(len));
    header[len] = 0;
    header[124] = 0x00; // version 0x0100, little-endian
    header[125] = 0x01;
    header[126] = 'I';
    header[127] = 'M';
    put(header, kHeaderBytes);
    checkWrite();
}

void MATFile::readHeader()
{
    // m_fileEnd stays the outer bound for all parsing; m_limit starts there and is narrowed by
    // parseVariable.
    m_file.seekg(0, std::ios_base::end);
    m_fileEnd = m_file.tellg();
    m_file.seekg(0);
    m_limit = m_fileEnd;
    char header[kHeaderBytes];
    m_file.read(header, kHeaderBytes);
    if (!m_file) {
        std::cerr << "MATFile::readHeader() :: " << m_filename << " is shorter than the 128-byte header"
                  << std::endl;
        // The failed read leaves the stream in a fail state, at which load and parseArray return
        // at once.
        return;
    }
    if (header[126] != 'I' || header[127] != 'M')
        std::cerr << " MATFile::readHeader() :: we only support the little-endian" << std::endl;
}

// ================================================================ writing

void MATFile::put(const void* data, long long bytes)
{
    if (bytes > 0) m_file.write(static_cast<const char*>(data), bytes);
}

void MATFile::putZeros(long long bytes)
{
    static const char zeros[8] = {};
    while (bytes > 0) {
        const long long n = std::min<long long>(bytes, sizeof zeros);
        put(zeros, n);
        bytes -= n;
    }
}

// Writes the two words in host byte order, which has to be little-endian to agree with the header.
void MATFile::putTag(uint32_t type, uint32_t count)
{
    const uint32_t tag[2] = { type, count };
    put(tag, sizeof tag);
}

long long MATFile::putElement(uint32_t type, const void* data, long long bytes, bool allowSmall)
{
    if (allowSmall && bytes <= 4) {
        // The type sits in the low half and the byte count in the high half: 3 bytes of kInt8 give
        // 0x00030001, then the data and one zero byte.
        const uint32_t word = type | static_cast<uint32_t>(bytes) << 16;
        put(&word, 4);
        put(data, bytes);
        putZeros(4 - bytes);
        return 8;
    }
    putTag(type, static_cast<uint32_t>(bytes));
    put(data, bytes);
    putZeros(round8(bytes) - bytes);
    return 8 + round8(bytes);
}

// Two words: class, complex bit and numeric mark in the first, nzmax in the second with its low
// byte first, so 300 becomes 2C 01 00 00. parseBody reads back the class and the complex bit
// alone.
long long MATFile::putFlags(int cls, bool complex, bool numeric, uint32_t nzmax)
{
    unsigned char flags[8] = {};
    flags[0] = static_cast<unsigned char>(cls);
    flags[1] = complex ? kComplexFlag : 0;
    flags[3] = numeric ? 1 : 0;
    flags[4] = nzmax & 0xFF;
    flags[5] = (nzmax >> 8) & 0xFF;
    flags[6] = (nzmax >> 16) & 0xFF;
    flags[7] = (nzmax >> 24) & 0xFF;
    return putElement(kUint32, flags, 8, false);
}

long long MATFile::putDims(long long ndims, const int32_t* dims)
{
    // A single dimension of 5 becomes 1 x 5 and none becomes 1 x 1; dimsBytes counts on this.
    std::vector<int32_t> d;
    if (ndims < 1)
        d = { 1, 1 };
    else if (ndims == 1)
        d = { 1, dims[0] };
    else
        d.assign(dims, dims + ndims);
    return putElement(kInt32, d.data(), 4 * static_cast<long long>(d.size()), false);
}

long long MATFile::putName(const char* name)
{
    return putElement(kInt8, name, nameLength(name), true);
}

long long MATFile::putStructHead(const char* const* fieldnames, long long nfields)
{
    const int32_t length = kFieldNameBytes;
    long long w = putElement(kInt32, &length, 4, true);
    std::vector<char> names(static_cast<size_t>(kFieldNameBytes * nfields), 0);
    // At most 63 characters are copied into a zeroed 64-byte slot, so a terminating zero remains.
    // Longer names are refused before this point, by Sizer or writeStructureStart.
    for (long long f = 0; f < nfields; ++f)
        if (fieldnames[f]) std::strncpy(&names[kFieldNameBytes * f], fieldnames[f], kFieldNameBytes - 1);
    return w + putElement(kInt8, names.data(), static_cast<long long>(names.size()), false);
}

void MATFile::checkWrite()
{
    // Reports the first failure and stays silent afterwards; m_writeFailed then makes the
    // destructor remove the temporary file.
    if (m_writeFailed || !(m_mode & std::ios_base::out) || !m_file.fail()) return;
    m_writeFailed = true;
    std::cerr << "MATFile: writing " << m_filename << " failed: " << std::strerror(errno ? errno : EIO)
              << std::endl;
}

void MATFile::refuse(const char* name, const std::string& why)
{
    std::cerr << "MATFile: variable \"" << (name ? name : "") << "\" not written to " << m_filename << ": "
              << why << std::endl;
}

// A refusal skips one variable and does not set m_writeFailed, so the rest of the file is still
// completed.
bool MATFile::admitSize(long long bytesAfterTag, const char* name)
{
    if (nameLength(name) > kMaxNameLength) {
        refuse(name, "a name has 1024 characters or more");
        return false;
    }
    if (bytesAfterTag > kMaxVariableBytes) {
        refuse(name, "larger than 2 GiB");
        return false;
    }
    return true;
}

// The whole tree is sized before the first byte goes out, so a refused array leaves nothing behind
// in the file. Returns the bytes written with the tag, or 0 when refused.
int MATFile::writeTop(const _tmxArray* array, bool noName)
{
    const char* name = noName ? nullptr : array->name;
    Sizer sizer;
    const long long after = sizer.variable(array, name);
    if (after < 0) {
        refuse(name, sizer.why);
        return 0;
    }
    if (!admitSize(after, name)) return 0;
    const long long written = putVariable(array, name);
    checkWrite();
    return static_cast<int>(written);
}

long long MATFile::putVariable(const _tmxArray* a, const char* name)
{
    // Each nested variable has its own tag and needs its own count, so its subtree is sized again
    // here. It has already passed in writeTop, alone or as part of its parent, hence the
    // assertion.
    Sizer sizer;
    const long long after = sizer.variable(a, name);
    QASSERT(after >= 0);
    putTag(kMatrix, static_cast<uint32_t>(after));
    long long w;
    if (!a) {
        const int32_t zero[2] = { 0, 0 };
        w = putFlags(tmxDOUBLE_CLASS, false, true, 0) + putDims(2, zero) + putName(nullptr)
            + putElement(kDouble, nullptr, 0, true);
    } else if (tmxIsSparse(a)) {
        w = putSparse(a, name);
    } else if (tmxIsCell(a) || tmxIsStruct(a)) {
        w = putContainer(a, name);
    } else {
        w = putNumeric(a, name);
    }
    QASSERT(w == after);
    return 8 + after;
}

long long MATFile::putNumeric(const _tmxArray* a, const char* name)
{
    long long w
        = putFlags(a->classid, a->complex, tmxIsNumeric(a), 0) + putDims(a->ndims, a->dims) + putName(name);
    // The tag carries the stored data type, which can differ from the class in the flags; nbytes
    // is the size of one part.
    w += putElement(a->datatype, a->pr, a->nbytes, true);
    if (a->complex) w += putElement(a->datatype, a->pi, a->nbytes, true);
    return w;
}

long long MATFile::putSparse(const _tmxArray* a, const char* name)
{
    const _tmxArray* c = a->children[0];
    long long w = putFlags(tmxSPARSE_CLASS, c->complex, false, static_cast<uint32_t>(c->nzmax))
        + putDims(2, c->dims) + putName(name);
    w += putElement(kInt32, c->ir, 4LL * c->nzmax, true);
    // One start per column and one past the last: 3 columns holding 2, 0 and 1 entries store 0, 2,
    // 2, 3.
    w += putElement(kInt32, c->jc, 4LL * (c->dims[1] + 1LL), false);
    w += putElement(c->datatype, c->pr, c->nbytes, true);
    if (c->complex) w += putElement(c->datatype, c->pi, c->nbytes, true);
    return w;
}

long long MATFile::putContainer(const _tmxArray* a, const char* name)
{
    long long w = putFlags(a->classid, false, false, 0) + putDims(a->ndims, a->dims) + putName(name);
    const bool cell = tmxIsCell(a);
    if (!cell) w += putStructHead(a->fieldnames, a->nfields);
    // Writes as many values as the dimensions call for, even if fewer children are present; a
    // reader derives the same number. Field values carry no name, since the head lists the field
    // names.
    const long long slots = Sizer::valueCount(a);
    for (long long k = 0; k < slots; ++k)
        w += putVariable(Sizer::slot(a, k), cell ? Sizer::slotName(a, k) : nullptr);
    return w;
}

int MATFile::save(_tmxArray* a)
{
    if (tmxIsSparse(a)) return writeSparseArray(a, false);
    if (tmxIsStruct(a)) return writeStructArray(a, false);
    if (tmxIsCell(a)) return writeCellArray(a, false);
    if (tmxIsChar(a) || (tmxIsNumeric(a) && a->classid <= tmxUINT64_CLASS))
        return writeNumericArray(a, false);
    return 0;
}

// This and the next three writers differ in the kind they assert; noName writes the variable with
// an empty name.
int MATFile::writeNumericArray(_tmxArray* array, bool noName)
{
    QASSERT(tmxIsNumeric(array) || tmxIsChar(array));
    return writeTop(array, noName);
}

int MATFile::writeSparseArray(_tmxArray* sparse, bool noName)
{
    QASSERT(tmxIsSparse(sparse));
    return writeTop(sparse, noName);
}

int MATFile::writeCellArray(_tmxArray* array, bool noName)
{
    QASSERT(tmxIsCell(array));
    return writeTop(array, noName);
}

int MATFile::writeStructArray(_tmxArray* array, bool noName)
{
    QASSERT(tmxIsStruct(array));
    return writeTop(array, noName);
}

// ---- writers from caller buffers ----

bool MATFile::skipInsideRefusedStruct() const
{
    // Without this test the fields of a refused struct would land in the file as variables of
    // their own.
    return m_inStruct && m_structRefused;
}

void MATFile::finishBufferVariable(long long bytesAfterTag)
{
    if (m_inStruct) m_structSize += 8 + bytesAfterTag;
    checkWrite();
}

namespace {
template <typename T> struct Scalar {
    using type = T;
    static constexpr bool complex = false;
};
template <typename S> struct Scalar<std::complex<S>> {
    using type = S;
    static constexpr bool complex = true;
};
// complex long double has no level-5 element type: it is written as complex double.
template <> struct Scalar<std::complex<long double>> {
    using type = double;
    static constexpr bool complex = true;
};
} // namespace

// Returns the number of elements, not bytes; 0 comes back for a refused variable and for an empty
// array alike.
template <typename T>
long long MATFile::writeNumericArray(
    const char* name, const T* data, long long ndims, const int* dims, tmxClass c)
{
    if (skipInsideRefusedStruct()) return 0;
    using S = typename Scalar<T>::type;
    constexpr bool complex = Scalar<T>::complex;
    const long long n = dimsProduct(ndims, dims);
    if (n < 0) {
        refuse(name, "a negative dimension or more than 2^31 - 1 elements");
        return 0;
    }
    QASSERT(data != nullptr || n == 0);
    const long long bytes = n * static_cast<long long>(sizeof(S));
    const long long after = headBytes(ndims, name) + elementBytes(bytes, true) * (complex ? 2 : 1);
    if (!admitSize(after, name)) return 0;

    putTag(kMatrix, static_cast<uint32_t>(after));
    long long w = putFlags(c, complex, true, 0) + putDims(ndims, dims) + putName(name);
    const uint32_t type = tmxGuessDataType<S>();
    if constexpr (complex) {
        // std::complex stores pairs, while the file wants all real parts and then all imaginary
        // parts: 1+2i, 3+4i is written as 1, 3 and 2, 4.
        std::vector<S> part(static_cast<size_t>(n));
        for (long long k = 0; k < n; ++k)
            part[k] = static_cast<S>(data[k].real());
        w += putElement(type, part.data(), bytes, true);
        for (long long k = 0; k < n; ++k)
            part[k] = static_cast<S>(data[k].imag());
        w += putElement(type, part.data(), bytes, true);
    } else {
        w += putElement(type, data, bytes, true);
    }
    QASSERT(w == after);
    finishBufferVariable(after);
    return n;
}

long long MATFile::writeCharacterArray(const char* name, const char* text, long long ndims, const int* dims)
{
    const long long n = dimsProduct(ndims, dims);
    std::vector<char16_t> units(static_cast<size_t>(std::max(n, 0LL)), 0);
    // Going through unsigned char keeps bytes above 127 positive: 0xE9 becomes 0x00E9, not 0xFFE9.
    // A null text leaves all zeros.
    for (long long k = 0; text && k < n; ++k)
        units[k] = static_cast<unsigned char>(text[k]);
    return writeCharacterArray(name, units.data(), ndims, dims);
}

long long MATFile::writeCharacterArray(
    const char* name, const char16_t* text, long long ndims, const int* dims)
{
    if (skipInsideRefusedStruct()) return 0;
    const long long n = dimsProduct(ndims, dims);
    if (n < 0) {
        refuse(name, "a negative dimension or more than 2^31 - 1 elements");
        return 0;
    }
    // Text gets a full tag here, so one character takes 8 + 8 data bytes; the false must match the
    // one passed to putElement below.
    const long long after = headBytes(ndims, name) + elementBytes(2 * n, false);
    if (!admitSize(after, name)) return 0;

    putTag(kMatrix, static_cast<uint32_t>(after));
    long long w = putFlags(tmxCHAR_CLASS, false, false, 0) + putDims(ndims, dims) + putName(name);
    if (text) {
        w += putElement(kUint16, text, 2 * n, false);
    } else {
        const std::vector<char16_t> zeros(static_cast<size_t>(n), 0);
        w += putElement(kUint16, zeros.data(), 2 * n, false);
    }
    QASSERT(w == after);
    finishBufferVariable(after);
    return n;
}

namespace {
// Column-major count x L matrix of the strings, 0 beyond each end.
template <typename C>
std::vector<char16_t> stringMatrix(const C* const* strings, long long count, int dims[2])
{
    long long longest = 0;
    for (long long i = 0; i < count; ++i)
        longest = std::max(longest, strings[i] ? tmxStringLength(strings[i]) : 0);
    dims[0] = static_cast<int>(std::min<long long>(count, INT32_MAX));
    dims[1] = static_cast<int>(std::min<long long>(longest, INT32_MAX));
    std::vector<char16_t> m(static_cast<size_t>(count * longest), 0);
    // Row i is string i and character j sits at i + j * count: "ab" and "c" become a, c, b, 0. A
    // null string leaves a row of zeros.
    for (long long i = 0; i < count; ++i)
        for (long long j = 0; strings[i] && strings[i][j]; ++j)
            m[i + j * count] = static_cast<char16_t>(static_cast<std::make_unsigned_t<C>>(strings[i][j]));
    return m;
}
} // namespace

long long MATFile::writeCharacterArray(const char* name, const char** strings, long long count)
{
    int dims[2];
    const auto m = stringMatrix(strings, std::max(count, 0LL), dims);
    return writeCharacterArray(name, m.data(), 2, dims);
}

long long MATFile::writeCharacterArray(const char* name, const char16_t** strings, long long count)
{
    int dims[2];
    const auto m = stringMatrix(strings, std::max(count, 0LL), dims);
    return writeCharacterArray(name, m.data(), 2, dims);
}

int MATFile::writeStructureStart(
    const char* name, long long ndims, const int* dims, const char** fieldnames, long long nfields)
{
    QASSERT(!m_inStruct);
    // Set before the checks so that, after a refusal, the buffer writers skip the fields and
    // writeStructureFinish resets the state.
    m_inStruct = true;
    m_structSize = 0;
    std::string why;
    if (nfields < 0 || dimsProduct(ndims, dims) < 0) why = "a negative dimension or field count";
    for (long long f = 0; why.empty() && f < nfields; ++f)
        if (nameLength(fieldnames[f]) >= kFieldNameBytes) why = "a field name has 64 characters or more";
    if (!why.empty()) {
        refuse(name, why);
        m_structRefused = true;
        return 0;
    }
    if (!admitSize(headBytes(ndims, name), name)) {
        m_structRefused = true;
        return 0;
    }
    // The final count is not known yet: the tag is written with 0 and its position kept for
    // writeStructureFinish. The caller next writes one value per field and element with the buffer
    // writers.
    m_structTagPos = m_file.tellp();
    putTag(kMatrix, 0);
    const long long after = putFlags(tmxSTRUCT_CLASS, false, false, 0) + putDims(ndims, dims) + putName(name)
        + putStructHead(fieldnames, nfields);
    m_structSize = after;
    checkWrite();
    return static_cast<int>(after);
}

void MATFile::writeStructureFinish()
{
    if (!m_inStruct) return;
    if (!m_structRefused) {
        if (m_structSize > kMaxVariableBytes) {
            // Too large for the tag's count: drop the whole variable rather than write a wrapped count.
            refuse("", "a struct larger than 2 GiB");
            // Flushed first, or buffered bytes would reach the file after it has been cut.
            m_file.flush();
            std::error_code ec;
            std::filesystem::resize_file(
                m_writePath, static_cast<std::uintmax_t>(std::streamoff(m_structTagPos)), ec);
            m_file.seekp(m_structTagPos);
        } else {
            // Kept so that writing can go on behind the struct after the jump back to its tag.
            const std::streampos end = m_file.tellp();
            m_file.seekp(m_structTagPos);
            // A 1 x 1 struct s with one unnamed double scalar has a head of 40 + 80 and a field of
            // 8 + 56, so 184 goes into the tag.
            putTag(kMatrix, static_cast<uint32_t>(m_structSize));
            m_file.seekp(end);
        }
        checkWrite();
    }
    m_inStruct = false;
    m_structRefused = false;
    m_structSize = 0;
    m_structTagPos = 0;
}

// ================================================================ reading

long long MATFile::position()
{
    const std::streamoff p = m_file.tellg();
    if (p < 0) throw Refused { "the file position is lost" };
    return p;
}

void MATFile::readBytes(void* dst, long long bytes)
{
    if (bytes <= 0) return;
    // m_limit is the end of the innermost variable being parsed, so a wrong count can't read into
    // the next one.
    if (position() + bytes > m_limit)
        throw Refused { "an element runs past the end of its variable or the file" };
    m_file.read(static_cast<char*>(dst), bytes);
    if (!m_file) throw Refused { "read error" };
}

void MATFile::skipPadding(long long padding)
{
    // Limited to m_limit, so missing padding after the last element is accepted.
    if (padding > 0) m_file.seekg(std::min(position() + padding, m_limit));
}

MATFile::Tag MATFile::readTag(bool isData)
{
    const long long start = position();
    unsigned char word[4];
    readBytes(word, 4);
    const uint32_t w = le32(word);
    // In a normal tag this half belongs to a small type code and is 0; a value from 1 to 4 marks a
    // small element. 0x00030001 means type 1, 3 bytes, 1 of padding.
    const uint32_t n = w >> 16;
    Tag tag;
    if (n >= 1 && n <= 4) { // small element
        tag.type = static_cast<tmiDataType>(w & 0xFFFF);
        tag.count = n;
        tag.padding = 4 - n;
        return tag;
    }
    if (n == 0 && !isData && position() < m_limit && std::isalpha(m_file.peek())) {
        // A name tag followed directly by letters: no name, nothing to skip.
        tag.type = static_cast<tmiDataType>(w & 0xFFFF);
        tag.count = 0;
        tag.padding = 4;
        return tag;
    }
    // Back to the start to read the same place as a full 8-byte tag. The empty name putName
    // writes, a 1 followed by zeros, ends up here with count 0.
    m_file.seekg(start);
    unsigned char normal[8];
    readBytes(normal, 8);
    tag.type = static_cast<tmiDataType>(le32(normal));
    tag.count = le32(normal + 4);
    // 13 bytes need 3 of padding; the outer % 8 turns 8 into 0 for counts that are already
    // multiples.
    tag.padding = (8 - tag.count % 8) % 8;
    // Checked before anyone sizes a buffer by the count.
    if (position() + tag.count > m_limit)
        throw Refused { "an element runs past the end of its variable or the file" };
    return tag;
}

long long MATFile::decideTagType(tmiDataType& type, long long& padding, bool isData)
{
    try {
        const Tag tag = readTag(isData);
        type = tag.type;
        padding = tag.padding;
        return tag.count;
    } catch (const Refused&) {
        return -1;
    }
}

void MATFile::readData(_tmxArray* target, const Tag& tag, bool complex)
{
    // Size of one part. parseBody demands an exact match for dense arrays, but a sparse matrix may
    // have fewer values than entries reserved: 7 doubles in room for 10 read 56 bytes and clear
    // 24.
    const long long capacity = target->nbytes;
    if (tag.count > capacity) throw Refused { "more data than the dimensions hold" };
    auto part = [&](void* buffer, const Tag& t) {
        readBytes(buffer, t.count);
        if (capacity > t.count) std::memset(static_cast<char*>(buffer) + t.count, 0, capacity - t.count);
        skipPadding(t.padding);
    };
    part(target->pr, tag);
    if (!complex) return;
    const Tag imaginary = readTag(true);
    if (imaginary.type != tag.type || imaginary.count != tag.count)
        throw Refused { "the imaginary part differs from the real part in type or size" };
    part(target->pi, imaginary);
}

// For a caller that has already taken the tag, as with decideTagType: the type is assumed to be
// that of the target, and the imaginary part is checked against it.
bool MATFile::readNumericData(_tmxArray* a, long long bytes, long long padding)
{
    _tmxArray* target = tmxIsSparse(a) ? tmxGetSparse(a) : a;
    try {
        readData(target, Tag { target->datatype, bytes, padding }, target->complex);
        return true;
    } catch (const Refused&) {
        return false;
    }
}

// Null means either that nothing is left or that the next variable was skipped; load tells the two
// apart by the file position.
_tmxArray* MATFile::parseArray()
{
    if (!m_file.is_open() || m_file.fail()) return nullptr;
    const std::streamoff pos = m_file.tellg();
    if (pos < 0 || std::streamoff(m_fileEnd) - pos < kMinVariableBytes) return nullptr;
    m_limit = m_fileEnd;
    try {
        return parseVariable(0);
    } catch (const Refused&) {
        // The top-level tag itself did not fit: nothing more to read.
        m_file.seekg(m_fileEnd);
        return nullptr;
    }
}

// Reads one variable and, unless it throws, moves the file position to its end whether or not it
// could be used, so that the siblings after it can still be read.
_tmxArray* MATFile::parseVariable(int depth)
{
    const long long start = position();
    unsigned char raw[8];
    readBytes(raw, 8);
    const uint32_t type = le32(raw);
    const long long end = start + 8 + static_cast<long long>(le32(raw + 4));
    if (type != kMatrix) {
        std::cout << "Only support MATRIX type" << std::endl;
        std::cout
            << "  If the file is the compressed V7 type, convert it to the uncompressed V6 format with 'save "
               "-v6'"
            << std::endl;
    }
    // A contained overrun is thrown ahead of this call's own try block, so the container is
    // skipped as a whole; at the top level the position moves to the file end and loading stops.
    if (end > m_limit) {
        if (depth > 0) throw Refused { "a contained variable runs past the end of its container" };
        std::cerr << "MATFile::parseArray():: the variable at byte " << start << " runs past the end of "
                  << m_filename << " (" << std::streamoff(m_fileEnd) << " bytes); loading ends" << std::endl;
        m_file.seekg(m_fileEnd);
        return nullptr;
    }
    if (type != kMatrix) {
        m_file.seekg(end);
        return nullptr;
    }
    // From here on reads stop at this variable's end; the outer limit is restored below, after a
    // caught exception too.
    const long long outer = m_limit;
    m_limit = end;
    std::string name;
    _tmxArray* a = nullptr;
    // A bad element in a contained variable is caught at that variable's own level: the container
    // keeps the others and that slot gets no child.
    try {
        if (depth >= kMaxDepth) throw Refused { "cells or structs nested too deep" };
        a = parseBody(depth, name);
    } catch (const Refused& r) {
        std::cerr << "MATFile::parseArray():: skipped the variable \"" << name << "\" at byte " << start
                  << ": " << r.why << std::endl;
    } catch (const std::bad_alloc&) {
        std::cerr << "MATFile::parseArray():: skipped the variable \"" << name << "\" at byte " << start
                  << ": out of memory" << std::endl;
    }
    m_limit = outer;
    m_file.seekg(end);
    return a;
}

// name is filled as soon as it is read, so the caller can put it in the message if a later check
// throws. Returns null without throwing for an unsupported class.
_tmxArray* MATFile::parseBody(int depth, std::string& name)
{
    // Array flags: class in byte 0, the complex bit in byte 1.
    const Tag flagsTag = readTag(true);
    if (flagsTag.count < 8) throw Refused { "array flags shorter than 8 bytes" };
    unsigned char flags[8];
    readBytes(flags, 8);
    skipPadding(flagsTag.count - 8 + flagsTag.padding);
    const int cls = flags[0];
    const bool complex = (flags[1] & kComplexFlag) != 0;
    if (cls == tmxUNKNOWN_CLASS || cls == tmxOBJECT_CLASS || cls > tmxUINT64_CLASS) {
        std::cerr << "MATFile::parseArray():: not supported class" << std::endl;
        return nullptr;
    }

    const Tag dimsTag = readTag(true);
    if (dimsTag.count % 4 != 0) throw Refused { "dimensions are not whole int32 values" };
    std::vector<int32_t> dims(static_cast<size_t>(dimsTag.count / 4));
    readBytes(dims.data(), dimsTag.count);
    skipPadding(dimsTag.padding);
    long long count = 1;
    for (const int32_t d : dims) {
        if (d < 0) throw Refused { "a negative dimension" };
        count *= d;
        if (count > INT32_MAX) throw Refused { "more than 2^31 - 1 elements" };
    }
    const int ndims = static_cast<int>(dims.size());

    const Tag nameTag = readTag(false);
    if (nameTag.count > kMaxNameLength) throw Refused { "a name of 1024 characters or more" };
    if (nameTag.count > 0) {
        // One byte more than the longest name and zeroed, so the text is terminated at any
        // accepted length.
        char text[kMaxNameLength + 1] = {};
        readBytes(text, nameTag.count);
        name = text;
        skipPadding(nameTag.padding);
    }
    const char* arrayName = name.empty() ? nullptr : name.c_str();
    // Lets counts from the file be tested against the bytes left before arrays are created for
    // them.
    auto remaining = [&] { return m_limit - position(); };

    if (cls == tmxCELL_CLASS) {
        // Every cell takes at least one 8-byte tag.
        if (count > remaining() / 8) throw Refused { "more cells than the variable's bytes can hold" };
        ArrayPtr cell(tmxCreateCellArray(ndims, dims.data(), arrayName));
        for (int k = 0; k < cell->nchildren; ++k)
            if (_tmxArray* child = parseVariable(depth + 1)) tmxSetCell(cell.get(), k, child, true);
        return cell.release();
    }

    if (cls == tmxSTRUCT_CLASS) {
        const Tag lengthTag = readTag(true);
        if (lengthTag.count != 4) throw Refused { "a field-name length that is not one int32" };
        int32_t length = 0;
        readBytes(&length, 4);
        skipPadding(lengthTag.padding);
        if (length <= 0) throw Refused { "a field-name length of 0" };
        // The length sizes a name buffer: it must fit in what is left of the
        // variable (a struct without fields still carries the usual 64).
        if (length > std::max<long long>(remaining(), kFieldNameBytes))
            throw Refused { "a field-name length of " + std::to_string(length) + " bytes in a variable with "
                + std::to_string(remaining()) + " bytes left" };
        const Tag namesTag = readTag(true);
        if (namesTag.count % length != 0) throw Refused { "field names that are not whole names" };
        const long long nfields = namesTag.count / length;
        if (nfields > INT32_MAX) throw Refused { "more than 2^31 - 1 fields" };
        // Each value takes at least an 8-byte tag: with 4800 bytes left and 3 fields, at most 200
        // elements pass. Dividing avoids the overflow that count * nfields * 8 could reach.
        if (nfields > 0 && count > remaining() / 8 / nfields)
            throw Refused { "more fields than the variable's bytes can hold" };
        std::vector<std::string> names;
        std::vector<char> field(static_cast<size_t>(length) + 1, 0);
        for (long long f = 0; f < nfields; ++f) {
            readBytes(field.data(), length);
            names.emplace_back(field.data());
        }
        skipPadding(namesTag.padding);
        // Collected after names is complete, because a growing vector moves its strings and would
        // leave the pointers dangling.
        std::vector<const char*> pointers;
        for (const auto& n : names)
            pointers.push_back(n.c_str());
        ArrayPtr s(
            tmxCreateStructArray(ndims, dims.data(), static_cast<int>(nfields), pointers.data(), arrayName));
        // All fields of element 0 come first, then those of element 1, and so on.
        for (long long e = 0; e < count; ++e)
            for (long long f = 0; f < nfields; ++f)
                if (_tmxArray* child = parseVariable(depth + 1))
                    tmxSetFieldByNumber(s.get(), static_cast<int>(e), static_cast<int>(f), child, true);
        return s.release();
    }

    if (cls == tmxSPARSE_CLASS) {
        if (ndims != 2) throw Refused { "a sparse matrix without exactly two dimensions" };
        const int m = dims[0], n = dims[1];
        const Tag irTag = readTag(true);
        if (irTag.count % 4 != 0) throw Refused { "row indices are not whole int32 values" };
        std::vector<int32_t> ir(static_cast<size_t>(irTag.count / 4));
        readBytes(ir.data(), irTag.count);
        skipPadding(irTag.padding);
        const long long nzmax = static_cast<long long>(ir.size());
        const Tag jcTag = readTag(true);
        if (jcTag.count != 4 * (n + 1LL)) throw Refused { "column starts do not match the column count" };
        std::vector<int32_t> jc(static_cast<size_t>(n) + 1);
        readBytes(jc.data(), jcTag.count);
        skipPadding(jcTag.padding);
        for (const int32_t r : ir)
            if (r < 0 || r >= m) throw Refused { "a row index outside the matrix" };
        // Starts must begin at 0 or above, not decrease and stay within nzmax; jc[n] is then the
        // number of entries in use, and the values stored may number anything from jc[n] to nzmax.
        for (int c = 0; c <= n; ++c)
            if (jc[c] < (c ? jc[c - 1] : 0) || jc[c] > nzmax)
                throw Refused { "column starts that decrease or pass the stored entries" };
        const Tag dataTag = readTag(true);
        const int size = tmxElementSize(dataTag.type);
        if (size == 0) throw Refused { noElementSize(dataTag.type) };
        if (dataTag.count % size != 0 || dataTag.count / size > nzmax || dataTag.count / size < jc[n])
            throw Refused { "values that do not match the row indices" };
        ArrayPtr s(tmxCreateSparse(
            m, n, static_cast<int>(nzmax), tmxGetClassID(dataTag.type), dataTag.type, complex, arrayName));
        _tmxArray* child = tmxGetSparse(s.get());
        std::copy(ir.begin(), ir.end(), child->ir);
        std::copy(jc.begin(), jc.end(), child->jc);
        readData(child, dataTag, complex);
        return s.release();
    }

    // Char and numeric arrays keep the stored data type, which may be narrower than the class.
    const Tag dataTag = readTag(true);
    const int size = tmxElementSize(dataTag.type);
    if (size == 0) throw Refused { noElementSize(dataTag.type) };
    // Type size and element count must agree exactly: a 2 x 3 array stored as uint8 needs 6 bytes,
    // whatever its class.
    if (dataTag.count != count * size)
        throw Refused { "data whose size differs from what the dimensions need" };
    ArrayPtr a(tmxCreateNumericArray(
        ndims, dims.data(), static_cast<tmxClass>(cls), dataTag.type, complex, arrayName));
    readData(a.get(), dataTag, complex);
    return a.release();
}

// The caller owns the returned arrays. Skipped variables are left out, so the list may be shorter
// than the file's contents.
std::vector<_tmxArray*> MATFile::load()
{
    std::vector<_tmxArray*> arrays;
    if (!m_file.is_open() || m_file.fail()) return arrays;
    for (;;) {
        const std::streamoff pos = m_file.tellg();
        if (pos == -1) {
            std::cout << "MATFile::load():: load error tellg() == -1" << std::endl;
            return arrays;
        }
        // Ends at 48 bytes or fewer. parseArray moves the position forward even when it returns
        // null for a skipped variable, so the loop comes to an end.
        if (std::streamoff(m_fileEnd) - pos <= kMinVariableBytes) break;
        if (_tmxArray* a = parseArray()) arrays.push_back(a);
    }
    return arrays;
}

// The template body is in this source file, so callers elsewhere can link just the element types
// instantiated here. char and long are not among them; a new type needs its own line.
template long long MATFile::writeNumericArray<signed char>(
    const char*, const signed char*, long long, const int*, tmxClass);
template long long MATFile::writeNumericArray<unsigned char>(
    const char*, const unsigned char*, long long, const int*, tmxClass);
template long long MATFile::writeNumericArray<short>(
    const char*, const short*, long long, const int*, tmxClass);
template long long MATFile::writeNumericArray<unsigned short>(
    const char*, const unsigned short*, long long, const int*, tmxClass);
template long long MATFile::writeNumericArray<int>(const char*, const int*, long long, const int*, tmxClass);
template long long MATFile::writeNumericArray<unsigned int>(
    const char*, const unsigned int*, long long, const int*, tmxClass);
template long long MATFile::writeNumericArray<long long>(
    const char*, const long long*, long long, const int*, tmxClass);
template long long MATFile::writeNumericArray<unsigned long long>(
    const char*, const unsigned long long*, long long, const int*, tmxClass);
template long long MATFile::writeNumericArray<float>(
    const char*, const float*, long long, const int*, tmxClass);
template long long MATFile::writeNumericArray<double>(
    const char*, const double*, long long, const int*, tmxClass);
template long long MATFile::writeNumericArray<std::complex<float>>(
    const char*, const std::complex<float>*, long long, const int*, tmxClass);
template long long MATFile::writeNumericArray<std::complex<double>>(
    const char*, const std::complex<double>*, long long, const int*, tmxClass);
template long long MATFile::writeNumericArray<std::complex<long double>>(
    const char*, const std::complex<long double>*, long long, const int*, tmxClass);
