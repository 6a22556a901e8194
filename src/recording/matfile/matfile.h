// Level-5 MAT-files (uncompressed, little-endian): a 128-byte header followed by
// one miMATRIX element per variable.
//
// Output: MATFile(path, std::ios_base::out) creates or empties the file and writes
// the header; the writers then append one variable after another, from tmx arrays
// (save and the write...Array(_tmxArray*) members), from caller buffers
// (writeNumericArray<T>, writeCharacterArray) or, for structs, field by field
// (writeStructureStart, the buffer writers for each value in slot order,
// writeStructureFinish). A variable that would not give a valid file (more than
// 2^31 - 1 bytes, a field name of 64 characters or more, a name of 1024 characters
// or more, an array containing itself, an array without element type) is refused
// with one line on standard error and nothing is written for it.
//
// Input: MATFile(path, std::ios_base::in) reads the header; load() returns every
// variable as a tmx array tree owned by the caller (one reference each). The reader
// checks every element against what remains of its enclosing element and of the
// file, and the data against the dimensions and data type; a variable failing a
// check is reported on standard error and skipped by its own byte count (a
// container keeps an empty slot for a skipped child). Compressed variables are
// skipped with a hint on standard output.
//
// A file that cannot be opened and the first failed write are reported on standard
// error with the path and the reason. A new output file is written under the
// temporary name path + ".part" and takes its name when the MATFile is destroyed
// after every write succeeded; after a failed write it is removed, so that a full
// disk leaves no file that looks valid but is cut short. A path that names an
// existing file other than a plain one (a device) is written in place.
//
// Threading: one MATFile is used by the one thread that owns it; the writers move
// the file's single position back and forth.
#pragma once

#include "quorra/tmex/tmex.h"

#include <complex>
#include <fstream>
#include <ios>
#include <string>
#include <vector>

class MATFile {
public:
    // Stores path and mode and calls open() (its result is not kept).
    MATFile(const std::string& path, std::ios_base::openmode mode);
    ~MATFile(); // closes the file
    MATFile(const MATFile&) = delete;
    MATFile& operator=(const MATFile&) = delete;

    // Opens the path with mode | binary; writes the header when mode is exactly out,
    // reads it when mode is exactly in. Returns whether the stream is good.
    bool open();
    void writeHeader(); // the 128-byte header at the current position
    void readHeader(); // takes the file size, reads and checks the header

    // ---- writers from tmx arrays; each returns the bytes written, array tag included ----
    int save(_tmxArray* a); // by kind, with the array's name; 0 for other kinds
    int writeNumericArray(_tmxArray* array, bool noName); // numeric or char
    int writeSparseArray(_tmxArray* sparse, bool noName);
    int writeCellArray(_tmxArray* array, bool noName);
    int writeStructArray(_tmxArray* array, bool noName);

    // ---- writers from caller buffers (column-major); each returns the element count ----
    // ndims below 1 writes a scalar (data[0]). T: signed char, unsigned char, short,
    // unsigned short, int, unsigned int, long long, unsigned long long, float, double
    // and the complex float, double and long double (written as complex double).
    template <typename T>
    long long writeNumericArray(
        const char* name, const T* data, long long ndims, const int* dims, tmxClass c);
    long long writeCharacterArray(const char* name, const char* text, long long ndims, const int* dims);
    long long writeCharacterArray(const char* name, const char16_t* text, long long ndims, const int* dims);
    // count x L char matrix of the strings (L = the longest length), 0 beyond each end.
    long long writeCharacterArray(const char* name, const char** strings, long long count);
    long long writeCharacterArray(const char* name, const char16_t** strings, long long count);

    // Struct written field by field: Start writes the variable's head and returns its
    // bytes after the array tag; then product(dims) * nfields values follow in slot
    // order (element by element, fields in field order) through the buffer writers,
    // normally with null names; Finish completes the array tag.
    int writeStructureStart(
        const char* name, long long ndims, const int* dims, const char** fieldnames, long long nfields);
    void writeStructureFinish();

    // ---- reader ----
    std::vector<_tmxArray*> load(); // every variable from the current position to the end
    _tmxArray* parseArray(); // one variable; null when there is none or it was skipped
    // Reads one element tag at the current position (small or normal form); returns
    // the data byte count, -1 when the tag does not fit in the current element.
    long long decideTagType(tmiDataType& type, long long& padding, bool isData);
    // Reads the real and, for a complex array, the imaginary part (with its own tag)
    // into the array (the child of a sparse one); false when they do not fit.
    bool readNumericData(_tmxArray* a, long long bytes, long long padding);

private:
    struct Refused;
    struct Tag {
        tmiDataType type = tmiUNKNOWN;
        long long count = 0;
        long long padding = 0;
    };

    // writing
    int writeTop(const _tmxArray* array, bool noName);
    bool admitSize(long long bytesAfterTag, const char* name);
    void refuse(const char* name, const std::string& why);
    long long putVariable(const _tmxArray* a, const char* name); // whole variable, tag included
    long long putNumeric(const _tmxArray* a, const char* name); // these return the bytes after the tag
    long long putSparse(const _tmxArray* a, const char* name);
    long long putContainer(const _tmxArray* a, const char* name);
    long long putStructHead(const char* const* fieldnames, long long nfields);
    long long putFlags(int cls, bool complex, bool numeric, uint32_t nzmax);
    long long putDims(long long ndims, const int32_t* dims);
    long long putName(const char* name);
    long long putElement(uint32_t type, const void* data, long long bytes, bool allowSmall);
    void putTag(uint32_t type, uint32_t count);
    void put(const void* data, long long bytes);
    void putZeros(long long bytes);
    void checkWrite();
    void finishBufferVariable(long long bytesAfterTag);
    bool skipInsideRefusedStruct() const;

    // reading
    Tag readTag(bool isData);
    void readBytes(void* dst, long long bytes);
    void skipPadding(long long padding);
    void readData(_tmxArray* target, const Tag& tag, bool complex);
    _tmxArray* parseVariable(int depth);
    _tmxArray* parseBody(int depth, std::string& name);
    long long position();

    bool m_inStruct = false;
    long long m_structSize = 0; // 64-bit so that an oversized struct is caught, not wrapped
    std::streampos m_structTagPos = 0;
    std::string m_filename;
    std::string m_writePath; // the file written: a new file's temporary name until it is complete
    std::fstream m_file;
    std::ios_base::openmode m_mode;
    std::streampos m_fileEnd = 0;

    bool m_structRefused = false; // the open field-by-field struct was refused: drop its values
    bool m_writeFailed = false; // the failed write was reported
    long long m_limit = 0; // end of the element being read (file offset)
};

// Number of units before the terminating 0; 0 for null.
long long strlen16(const char16_t* s);
