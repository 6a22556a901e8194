// The byte-stream interface behind every device and file of the program, the file
// streams, the folder stream and a thread-safe byte ring.
#pragma once

#include "quorra/platform/textfile.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <istream>
#include <mutex>
#include <string>
#include <vector>

// Longest wait of a write for a device to take its bytes, ms: a small part of
// an epoch, so that a sink that takes no data (a serial peer that stopped
// reading, flow control held off, a network peer that does not read) holds
// the writing thread no longer than this.
constexpr int kDeviceWriteWaitMs = 100;

// One byte stream: a device (serial port, TCP or UDP socket) or a file. The owner
// (the application) lends it to its readers and writers, which never delete it.
//
// readline has two meanings:
//  - devices store the bytes as received, the delimiter included, append nothing and
//    return the number of bytes stored (max when max bytes came without delimiter);
//  - files store the line without the delimiter, zero-terminated (std::istream::getline),
//    and return the length of the stored text.
class Stream {
public:
    virtual ~Stream() { }
    // (Re)opens the device or file from the settings held by the object.
    virtual bool open() = 0;
    virtual void close() = 0;
    virtual bool good() = 0;
    // Bytes that can be read now without waiting.
    virtual int64_t available() = 0;
    // Largest block a reader should ask for in one read, in bytes.
    virtual int possible() = 0;
    virtual int64_t size() = 0;
    // Bytes written; 0 on failure. A device waits at most kDeviceWriteWaitMs
    // for room and returns what it took by then.
    virtual int64_t write(const char* data, size_t n) = 0;
    // As write(data, n), waiting at most timeout_ms (0: not at all) for the
    // device to take the bytes where the class supports a wait; the bytes it
    // took. A time-out is no failure: the device stays good.
    virtual int64_t write(const char* data, size_t n, int timeout_ms)
    {
        (void)timeout_ms;
        return write(data, n);
    }
    // Bytes read; 0 when nothing was read.
    virtual int64_t read(char* data, size_t n) = 0;
    // As read(data, n), waiting at most timeout_ms where the class supports a wait.
    virtual int64_t read(char* data, size_t n, int timeout_ms) = 0;
    virtual int64_t readline(char* data, size_t max, char delim) = 0;
    // Discards pending input where the class supports it.
    virtual void clear() = 0;
    // The end of the stream is reached (only files end).
    virtual bool eos() = 0;
    // Data arrive in real time (devices), as opposed to a replayed file.
    virtual bool live() = 0;
    virtual void flush() = 0;
};

// A file as a stream. Binary mode counts positions in bytes; text mode counts the
// characters the file yields, a CR LF line end being one character '\n'. The first
// failed write, flush or close of a file opened for output only (a full disk) is
// reported once on standard error with the path and the reason.
class FileStream : public Stream {
public:
    FileStream();
    ~FileStream() override;
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    bool open(const std::string& path, std::ios::openmode mode)
    {
        m_path = path;
        m_mode = mode;
        m_size = 0;
        return open();
    }

    bool open() override;
    void close() override;
    bool good() override;
    int64_t available() override;
    int possible() override { return 8192; }
    int64_t size() override { return m_size; }
    int64_t write(const char* data, size_t n) override;
    // All or nothing: 0 (and nothing consumed) when fewer than n are available.
    int64_t read(char* data, size_t n) override;
    int64_t read(char* data, size_t n, int /*timeout_ms*/) override { return read(data, n); }
    int64_t readline(char* data, size_t max, char delim) override;
    void clear() override { }
    bool eos() override { return available() == 0; }
    bool live() override { return false; }
    void flush() override;

    // Back to the start of the file; false when the stream is not usable.
    bool rewind();

    // Whole writes, for a log of sentences or lines written one per write():
    // each write() goes to the disk at once, and one the disk does not take
    // whole (a full disk) is taken back, so that the file ends with the last
    // whole write; the file stays open and the next write is tried again.
    // Kept across open() and close().
    void keepWholeWrites(bool on) { m_wholeWrites = on; }

    const std::string& path() const { return m_path; }

private:
    bool textMode() const { return !(m_mode & std::ios::binary); }
    std::istream& in() { return textMode() ? m_text : static_cast<std::istream&>(m_file); }
    // Reports the first failed write (or flush, or close) of the open file.
    void checkWrite();
    // Whole writes: cuts the file back to m_wholeSize after a failed write.
    void takeBackPartialWrite();

    std::string m_path;
    std::fstream m_file;
    bool m_writeReported = false; // the failed write of the open file was reported
    bool m_wholeWrites = false; // see keepWholeWrites()
    int64_t m_wholeSize = 0; // bytes of the file up to the end of the last whole write
    int64_t m_size = 0; // bytes (binary) or characters after line-end translation (text)
    int64_t m_readCount = 0; // characters consumed so far (text mode)
    std::ios::openmode m_mode = std::ios::in;
    platform::TextReadBuf m_textBuf; // text-mode reads go through this filter
    std::istream m_text;
};

// Every file of one folder, in ascending byte order of the names, read as one stream.
class MultipleFileStream : public Stream {
public:
    explicit MultipleFileStream(const std::string& folder);
    ~MultipleFileStream() override;

    bool open() override;
    void close() override;
    bool good() override { return m_file.good(); }
    int64_t available() override { return m_file.available(); }
    int possible() override { return 8192; }
    int64_t size() override { return m_file.size(); }
    // Input only: writing stops at the file stream's mode assertion.
    int64_t write(const char* data, size_t n) override { return m_file.write(data, n); }
    int64_t read(char* data, size_t n) override;
    int64_t read(char* data, size_t n, int /*timeout_ms*/) override { return read(data, n); }
    int64_t readline(char* data, size_t max, char delim) override;
    void clear() override { }
    bool eos() override;
    bool live() override { return false; }
    void flush() override { m_file.flush(); }

    // Opens the next file of the list.
    void next();

private:
    // Moves on while the current file is exhausted and another file follows;
    // false when nothing is left to read.
    bool advance();

    std::string m_folder;
    FileStream m_file;
    std::vector<std::string> m_fileList;
    size_t m_nextIndex = 0;
};

// Byte ring for one producer and one consumer on different threads. It holds at
// most size - 1 bytes; the four push and pop operations are atomic to each other.
class Fifo {
public:
    Fifo() = default;
    explicit Fifo(size_t size) { init(size); }
    ~Fifo() { delete[] m_buffer; }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    // New empty ring of size bytes (must not run while other threads use the ring).
    void init(size_t size);
    size_t current(size_t i) const;
    size_t next(size_t i, size_t n) const;
    size_t count() const;
    // Index of the first stored byte equal to c, or the write index.
    size_t find(char c) const;
    bool push(char c);
    // 0 when the ring is empty.
    char pop();
    size_t push(const char* data, size_t n);
    size_t pop(char* data, size_t n);

    size_t readIndex() const { return m_read; }
    size_t writeIndex() const { return m_write; }
    size_t capacity() const { return m_size; }

private:
    std::recursive_mutex m_mutex;
    char* m_buffer = nullptr;
    size_t m_read = 0;
    size_t m_write = 0;
    size_t m_size = 0;
};
