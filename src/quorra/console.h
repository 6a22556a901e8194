// The console written a whole line at a time, never waited for.
//
// Every thread of the program prints with std::cout and std::cerr; a line is
// usually built from several pieces (`std::cout << a << b << std::endl`). Were
// the pieces written as they come, a line of one thread could land inside a
// line of another. A LineBuffer keeps the unfinished line of each thread apart
// and hands a finished line to a console writer, a thread that writes the lines
// in the order they were handed over, each line in one write(2), so that lines
// on standard output and standard error never mix, on a terminal, in a pipe or
// in the console log (which takes over the descriptors).
//
// Each place written to (a terminal, a pipe, a file; standard output and error
// on the same place share one) has its own writer, and a printing thread never
// waits for a place that takes no data (a terminal stopped with Ctrl-S, a pipe
// whose reader does not read): the lines handed over and not yet written are
// bounded (kMaxQueued bytes a place), a line that does not fit is dropped and
// counted, and from then on every line for that place is dropped until it has
// taken the waiting lines (down to half the bound) again. Where the dropping
// began, the console says
//   "[INFO] console: standard output takes no data, lines dropped from here"
// and where it ends
//   "[INFO] console: N lines dropped while standard output took no data".
// A regular file always takes data: its lines wait for room, none is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <streambuf>
#include <string>

namespace console {

// Longest line written; the rest of a longer line is cut and the line ends with
// text::cutMarker's " ... [N bytes cut]".
constexpr size_t kMaxLine = 65536;
// Bytes of lines handed to the writer of one place and not yet written, at most.
constexpr size_t kMaxQueued = 1 << 20;
// How long the end of the process (and a redirection) waits for the lines
// handed over when the descriptor takes no data.
constexpr std::chrono::milliseconds kEndWait { 1000 };

// A stream buffer on a file descriptor that writes whole lines only. A flush
// (std::flush, std::endl's flush, unitbuf) writes nothing of an unfinished
// line: the line is handed to the writer when its line end comes, or, ended by
// a line end, when its thread ends or the buffer is destroyed (the destroying
// thread's line; other threads' lines of a destroyed buffer are dropped). The
// destructor waits for the lines handed over (at most kEndWait when the
// descriptor takes no data), so that the owner may close the descriptor.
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
// lines, waits for the lines handed over (at most kEndWait when the console
// takes no data) and gives the streams their previous buffers back. Made once,
// on the main thread, before any other thread prints.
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

// Hands data, one or more whole lines, to the writer, which writes it to fd with
// one write(2) (more only when the descriptor takes less), in order with the
// lines of the line buffers; dropped and counted as they are when the
// descriptor takes no data.
void writeLines(int fd, const char* data, size_t n);

// Waits until every line handed over is written; false, with lines still
// waiting, when the writer has been held by one write for limit.
bool drain(std::chrono::milliseconds limit = kEndWait);

// Hands over the calling thread's unfinished lines, each ended by a line end;
// for a thread about to end the process without unwinding (a failed assertion,
// which then drains).
void finishThreadLines();

// Standard output and error written into a file at the descriptor level while
// redirected, so that C stdio and library output reach it too; restore() (or
// the destructor) gives the previous descriptors back. Both first wait for the
// lines handed over, so that each line reaches the descriptor it was printed
// for; lines still waiting after kEndWait (a descriptor that takes no data) are
// dropped and counted.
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
