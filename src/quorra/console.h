// The console written a whole line at a time.
//
// Every thread of the program prints with std::cout and std::cerr; a line is
// usually built from several pieces (`std::cout << a << b << std::endl`). Were
// the pieces written as they come, a line of one thread could land inside a
// line of another. A LineBuffer keeps the unfinished line of each thread apart
// and writes a finished line with one write(2) under a lock shared by every
// line buffer, so that lines on standard output and standard error never mix,
// on a terminal, in a pipe or in the console log (which takes over the
// descriptors).
#pragma once

#include <cstddef>
#include <cstdint>
#include <streambuf>
#include <string>

namespace console {

// Longest unfinished line kept; a longer one is written in pieces of this size.
constexpr size_t kMaxLine = 65536;

// A stream buffer on a file descriptor that writes whole lines only. A flush
// (std::flush, std::endl's flush, unitbuf) writes nothing of an unfinished
// line: the line is written when its line end comes, or, ended by a line end,
// when its thread ends or the buffer is destroyed (the destroying thread's
// line; other threads' lines of a destroyed buffer are dropped).
class LineBuffer : public std::streambuf {
public:
    explicit LineBuffer(int fd);
    ~LineBuffer() override;
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    int fd() const { return m_fd; }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
    const int m_fd;
    const uint64_t m_id; // tells this buffer's lines apart in every thread
};

// The program's console: while it lives, std::cout writes whole lines to
// descriptor 1 and std::cerr and std::clog to descriptor 2 (keeping their
// formatting state); destroyed, it writes the calling thread's unfinished
// lines and gives the streams their previous buffers back. Made once, on the
// main thread, before any other thread prints.
class Console {
public:
    Console();
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

private:
    LineBuffer m_out;
    LineBuffer m_err;
    std::streambuf* m_previousOut;
    std::streambuf* m_previousErr;
    std::streambuf* m_previousLog;
};

// Writes data, one or more whole lines, to fd with one write(2) (more only when
// the descriptor takes less) under the lock of the line buffers.
void writeLines(int fd, const char* data, size_t n);

// Writes the calling thread's unfinished lines, each ended by a line end; for a
// thread about to end the process without unwinding (a failed assertion).
void finishThreadLines();

// Standard output and error written into a file at the descriptor level while
// redirected, so that C stdio and library output reach it too; restore() (or
// the destructor) gives the previous descriptors back.
class Redirect {
public:
    Redirect() = default;
    ~Redirect() { restore(); }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

    // False (console unchanged, errno telling why) when the file cannot be opened.
    bool redirect(const std::string& path);
    void restore();

private:
    int m_out = -1; // the previous standard output, -1 when not redirected
    int m_err = -1;
};

} // namespace console
