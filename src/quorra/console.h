// The console written a whole line at a time, never waited for.
//
// Every thread of the program prints with std::cout and std::cerr; a line is
// usually built from several pieces (`std::cout << a << b << std::endl`). Were
// the pieces written as they come, a line of one thread could land inside a
// line of another. A LineBuffer keeps the unfinished line of each thread apart
// and writes a finished line at once, on the printing thread, with one
// write(2) under a lock shared by every line buffer, so that lines on standard
// output and standard error never mix, on a terminal, in a pipe or in the
// console log (which takes over the descriptors). A line printed is on its
// place when the printing call returns: the line before a crash is kept.
//
// A printing thread never waits for a place that takes no data (a terminal
// stopped with Ctrl-S, a pipe whose reader does not read). A pipe, FIFO or
// terminal is written through a non-blocking descriptor of its own (opened
// anew through /proc/self/fd, so that the descriptor shared with the shell
// stays as it is), a socket with send(MSG_DONTWAIT). What the place does not
// take at once is handed to a writer thread of that place (descriptors on the
// same file share it, standard output and error on one terminal among them),
// which writes it when the place takes data again; every later line for that
// place goes behind it, so that each place keeps the order of its lines. The
// lines waiting are bounded (kMaxQueued bytes a place): beyond that a line is
// dropped and counted, and from then on every line for that place is dropped
// until it has taken the waiting lines (down to half the bound) again. Where
// the dropping began, the console says
//   "[INFO] console: standard output takes no data, lines dropped from here"
// and where it ends
//   "[INFO] console: N lines dropped while standard output took no data".
// A regular file takes data: its lines are written on the printing thread,
// which waits for the disk as before; none is dropped. Where no non-blocking
// descriptor can be opened (no /proc; a terminal's controlling side, which
// opened anew would be another terminal), every line of that place goes to
// its writer thread, which waits for the place.
//
// Writes to a pipe are split at line ends into pieces of at most PIPE_BUF
// bytes, which a pipe takes whole or not at all: a line is cut only when it is
// longer than that, and the signal handler's line (signalLine) is written only
// at a line end.
//
// The end of the process (std::exit, the Console's end, a failed assertion)
// and a redirection wait for the lines waiting at most kEndWait in all; what
// is still waiting then is given up and counted on one last line, written
// where the place takes it at once,
//   "[INFO] console: N lines dropped at the end: standard output did not take them in time"
// (at a redirection the two dropping lines above, in the new place). A line
// whose beginning the place took is ended with text::cutMarker's
// " ... [N bytes cut]" and its line end, so that no half line stays.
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
// waiting for their places, in all.
constexpr std::chrono::milliseconds kEndWait { 2000 };

// A stream buffer on a file descriptor that writes whole lines only. A flush
// (std::flush, std::endl's flush, unitbuf) writes nothing of an unfinished
// line: the line is written when its line end comes, or, ended by a line end,
// when its thread ends or the buffer is destroyed (the destroying thread's
// line; other threads' lines of a destroyed buffer are dropped). The
// descriptor's place is looked up when a line buffer is made and at each
// redirection. The destructor waits for the lines waiting (at most kEndWait)
// and closes the console's own descriptors of places where nothing waits, so
// that a pipe's reader sees its end once the owner closes the descriptor.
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
    friend class Console;
    const int m_fd;
    const uint64_t m_id; // tells this buffer's lines apart in every thread
};

// The program's console: while it lives, std::cout writes whole lines to
// descriptor 1 and std::cerr and std::clog to descriptor 2 (keeping their
// formatting state); destroyed, it gives the streams their previous buffers
// back, writes the calling thread's unfinished lines and waits for the lines
// waiting (at most kEndWait in all). Made once, on the main thread, before any
// other thread prints.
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

// Writes data, one or more whole lines, to fd as the line buffers write their
// lines: at once where the place takes it, in order with their lines, the rest
// waiting or dropped and counted as theirs.
void writeLines(int fd, const char* data, size_t n);

// Waits until every line waiting for its place is written, at most limit in
// all; false when lines were still waiting then: they are given up and counted
// on one last line where the place takes it.
bool drain(std::chrono::milliseconds limit = kEndWait);

// For a signal handler (async-signal-safe, never waits): line (static, ended
// by its line end) on standard output, written at once when no line of the
// console waits there and the place takes it at once; else the thread that
// writes to standard output next writes it at its next line end. It never
// lands inside another line the console writes (a line longer than PIPE_BUF
// bytes on a pipe excepted), and a place that takes no data does not get it.
void signalLine(const char* line);

// Hands over the calling thread's unfinished lines, each ended by a line end;
// for a thread about to end the process without unwinding (a failed assertion,
// which then drains).
void finishThreadLines();

// Standard output and error written into a file at the descriptor level while
// redirected, so that C stdio and library output reach it too; restore() (or
// the destructor) gives the previous descriptors back. Both first wait for the
// lines waiting, so that each line reaches the place it was printed for; lines
// still waiting after kEndWait are given up and counted, in the new place.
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
