#include "quorra/console.h"

#include "quorra/platform/thread.h"
#include "quorra/utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace console {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes of whole lines put into one write at most: a pipe takes a write of up
// to PIPE_BUF bytes whole or not at all, so that a line is never cut and no
// other writer's line (the signal handler's) lands inside one. A longer line
// goes alone.
constexpr size_t kPiece = PIPE_BUF;
// Bytes a writer that may wait for its place puts into one write at most.
constexpr size_t kMaxWrite = kMaxLine + 1024;
// How long a writer waits in one poll for its place before it looks again.
constexpr int kPollMs = 1000;
// How often a drain looks at the time.
constexpr std::chrono::milliseconds kDrainStep { 100 };
// Descriptors whose place is remembered (higher ones are looked up at each line).
constexpr int kRememberedFds = 1024;

// How the lines of a place are written.
enum class Kind {
    File, // a regular file or a block device: by the printing thread, which waits for it as for a disk
    Twin, // a pipe, FIFO, terminal or other device: through a non-blocking descriptor of its own
    Socket, // with send(MSG_DONTWAIT) on a duplicate of the descriptor
    Waiting, // no non-blocking way in: every line goes to the writer thread, which waits for the place
};

// Lines for one place, printed for descriptor fd; text always ends with a line end.
struct Chunk {
    int fd;
    std::string text;
    uint64_t lines; // lines the program printed in text (the console's own dropping lines are none)
    uint64_t reported; // lines that a count line in text reports dropped
    bool owed = false; // only the end of a line cut at the end of a wait (nobody waits for it)
};

// One place written to (a terminal, a pipe, a file: descriptors on the same
// file share it, standard output and error on one terminal among them): the
// lines its place did not take at once, in order, and the writer thread that
// writes them when the place takes data. Every field is changed under the
// registry's lock; the signal handler reads kind, twin and open, and writes,
// only while it holds claim.
struct Lane {
    dev_t dev;
    ino_t ino;
    Kind kind;
    const bool reopened; // its place can be opened anew through /proc (Twin at first)
    int twin = -1; // Twin, Socket, Waiting: the descriptor written; -1 until needed and when idle

    std::deque<Chunk> queue;
    size_t offset = 0; // bytes of the first chunk written
    size_t bytes = 0; // not yet written, of the whole queue
    bool midLine = false; // the place holds the beginning of a line whose rest is the first chunk
    uint64_t generation = 0; // changes when lines waiting are given up

    bool dropping = false;
    int droppingFd = -1; // the descriptor named by the dropping lines
    uint64_t dropped = 0; // lines dropped since the dropping began

    pid_t writerPid = 0; // the process whose writer runs; another one (a forked child) starts its own
    bool idle = false; // the writer waits for lines
    bool polling = false; // the writer waits for the place (the lock released)
    bool writing = false; // Waiting: the writer is inside a write that may wait (the lock released)
    bool release = false; // twin to be closed once nothing waits
    std::condition_variable handed;
    std::string joined; // the writer's lines of several chunks for one write

    // A writer of the place holds it (for a write and what it changes).
    std::atomic<int> claim { 0 };
    // Lines waiting, or the place inside a line: the signal handler leaves the place alone.
    std::atomic<bool> open { false };

    Lane(dev_t d, ino_t i, Kind k)
        : dev(d)
        , ino(i)
        , kind(k)
        , reopened(k == Kind::Twin)
    {
    }
    bool waiting() const { return queue.size() > 1 || (queue.size() == 1 && !queue.front().owed); }
};

// The line buffers alive, the lanes and the places of descriptors, under one
// lock that no thread holds across a wait for a place that takes no data.
// Never destroyed: a thread that ends after the static objects, and the
// writers, still find it.
struct Registry {
    std::mutex mutex;
    std::condition_variable written; // drains wait for the writers
    std::set<uint64_t> alive;
    uint64_t next = 1;
    std::vector<Lane*> lanes; // never removed: a writer keeps its lane
    std::vector<Lane*> places; // lane of each descriptor (null: not looked up)
};

Registry& registry();

// The lane of standard output as last looked up, and the line a signal handler
// left for it (or the rest of that line, begun on the place), for the signal
// handler, which takes no lock.
std::atomic<Lane*> g_stdoutLane { nullptr };
std::atomic<const char*> g_signalText { nullptr };
std::atomic<bool> g_signalBegun { false };

static_assert(std::atomic<Lane*>::is_always_lock_free && std::atomic<const char*>::is_always_lock_free
        && std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
    "the signal handler uses these");

size_t length(const char* text)
{
    size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

void holdPlace(Lane& lane)
{
    // The only other holder is a signal handler of another thread, inside one write that does not wait.
    for (int expected = 0; !lane.claim.compare_exchange_weak(expected, 1); expected = 0)
        sched_yield();
}

void releasePlace(Lane& lane) { lane.claim.store(0); }

// Every byte to fd, waiting for it. What a closed or broken descriptor does not
// take is lost, as it would be on any console.
void writeAll(int fd, const char* data, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w > 0) {
            data += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor someone made non-blocking: waited for like a blocking one.
            pollfd p { fd, POLLOUT, 0 };
            if (::poll(&p, 1, -1) > 0 || errno == EINTR) continue;
        }
        return;
    }
}

// One write of data to the lane's place that never waits for a place that
// takes no data (a file is written as it takes data); the place held. fd is
// the descriptor printed to. Bytes taken, or -1 with errno.
ssize_t put(const Lane& lane, int fd, const char* data, size_t n)
{
    switch (lane.kind) {
    case Kind::File:
        return ::write(fd, data, n);
    case Kind::Twin:
        return ::write(lane.twin, data, n);
    case Kind::Socket:
        return ::send(lane.twin, data, n, MSG_DONTWAIT);
    case Kind::Waiting:
        break;
    }
    errno = EAGAIN;
    return -1;
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Bytes of the next write of data (whole lines, or the rest of one): whole
// lines up to kPiece bytes, or the first line alone when it is longer.
size_t pieceOf(const char* data, size_t n)
{
    if (n <= kPiece) return n;
    for (size_t i = kPiece; i > 0; --i)
        if (data[i - 1] == '\n') return i;
    const void* eol = std::memchr(data, '\n', n);
    return eol ? static_cast<size_t>(static_cast<const char*>(eol) - data) + 1 : n;
}

size_t lineEnds(const char* data, size_t n) { return static_cast<size_t>(std::count(data, data + n, '\n')); }

std::string streamName(int fd)
{
    if (fd == STDOUT_FILENO) return "standard output";
    if (fd == STDERR_FILENO) return "standard error";
    return "descriptor " + std::to_string(fd);
}

// The console's lines where the dropping of fd's lines begins and where it
// ends, and the one for lines given up at the end.
std::string droppingBegins(int fd)
{
    return "[INFO] console: " + streamName(fd) + " takes no data, lines dropped from here";
}

std::string droppingEnded(int fd, uint64_t lines)
{
    return "[INFO] console: " + std::to_string(lines) + " lines dropped while " + streamName(fd) + " took no data";
}

// The console's line when the system makes no writer thread (a process
// limit): said once until a writer starts.
std::string writerRefused(int err)
{
    return std::string("[INFO] console: the writer thread cannot be started (") + std::strerror(err)
        + "): lines wait on the printing thread for a place that does not take them at once";
}

std::string droppedAtEnd(int fd, uint64_t lines)
{
    return "[INFO] console: " + std::to_string(lines) + " lines dropped at the end: " + streamName(fd)
        + " did not take them in time";
}

// What the signal handler looks at, from what it cannot look at (the lock held).
void updateOpen(Lane& lane)
{
    lane.open.store(!lane.queue.empty() || lane.midLine || lane.writing
        || (g_signalBegun.load() && &lane == g_stdoutLane.load()));
}

// Bytes the place took from the front of the queue.
void consume(Lane& lane, size_t taken)
{
    while (taken > 0 && !lane.queue.empty()) {
        Chunk& front = lane.queue.front();
        const size_t rest = front.text.size() - lane.offset;
        if (taken < rest) {
            lane.offset += taken;
            lane.bytes -= taken;
            lane.midLine = front.text[lane.offset - 1] != '\n';
            return;
        }
        taken -= rest;
        lane.bytes -= rest;
        lane.queue.pop_front();
        lane.offset = 0;
        lane.midLine = false;
    }
}

// Lines queued beyond the bound (the lock held).
void queueNotice(Lane& lane, int fd, std::string text, uint64_t reported)
{
    text += '\n';
    lane.bytes += text.size();
    lane.queue.push_back(Chunk { fd, std::move(text), 0, reported });
    if (lane.idle) lane.handed.notify_one();
}

// Taking data again: the count where the dropping ends, after what waited.
void endDropping(Lane& lane)
{
    if (!lane.dropping || lane.bytes > kMaxQueued / 2) return;
    queueNotice(lane, lane.droppingFd, droppingEnded(lane.droppingFd, lane.dropped), lane.dropped);
    lane.dropping = false;
    lane.dropped = 0;
}

// The first chunk begins where the place is now: what was written of it goes.
void trimFront(Lane& lane)
{
    if (lane.queue.empty() || !lane.offset) return;
    lane.queue.front().text.erase(0, lane.offset);
    lane.offset = 0;
}

// The line a signal handler left, or the rest of it, written when the place is
// at a line end and takes it at once; the place held. Also from the handler.
void writeSignalLine(Lane& lane)
{
    const char* text = g_signalText.load();
    if (!text) return;
    const bool begun = g_signalBegun.load();
    if (!begun && lane.open.load()) return; // after the lines waiting, at a line end
    if (lane.kind != Kind::File && lane.twin < 0) return;
    const size_t n = length(text);
    const ssize_t w = put(lane, STDOUT_FILENO, text, n);
    if (w == static_cast<ssize_t>(n)) {
        g_signalBegun.store(false);
        g_signalText.store(nullptr);
    } else if (w > 0) {
        g_signalText.store(text + w);
        g_signalBegun.store(true);
        lane.open.store(true);
    }
}

int startWriter(Lane& lane);
void openTwin(Lane& lane, int fd);

// The signal handler's line, on a printing or writing thread (the lock and the
// place held): written at once when it can be, else placed where the writer
// writes it next (behind the rest of a line begun).
void settleSignalLine(Lane& lane)
{
    if (&lane != g_stdoutLane.load() || !g_signalText.load()) return;
    openTwin(lane, STDOUT_FILENO);
    writeSignalLine(lane);
    const char* text = g_signalText.load();
    if (!text) return;
    const bool begun = g_signalBegun.load();
    if (!begun && lane.midLine) return; // the writer comes back here at the line's end
    trimFront(lane);
    std::string line(text);
    lane.bytes += line.size();
    lane.queue.push_front(Chunk { STDOUT_FILENO, std::move(line), 1, 0 });
    lane.midLine = begun;
    g_signalBegun.store(false);
    g_signalText.store(nullptr);
    updateOpen(lane);
    startWriter(lane);
}

// Releases the place; a signal line left meanwhile is settled.
void releaseAndSettle(Lane& lane)
{
    releasePlace(lane);
    if (&lane != g_stdoutLane.load() || !g_signalText.load()) return;
    holdPlace(lane);
    settleSignalLine(lane);
    releasePlace(lane);
}

// Result of writing the queue on a place that never waits.
enum class Progress { Done, Full, Broken };

// Writes the queue while the place takes it at once (the lock and the place held).
Progress writeQueue(Lane& lane)
{
    while (!lane.queue.empty()) {
        if (!lane.midLine) settleSignalLine(lane);
        const Chunk& front = lane.queue.front();
        const char* data = front.text.data() + lane.offset;
        size_t n = pieceOf(data, front.text.size() - lane.offset);
        if (n == front.text.size() - lane.offset && lane.queue.size() > 1 && n < kPiece) {
            // Several chunks of whole lines joined into one write.
            lane.joined.assign(data, n);
            for (size_t i = 1; i < lane.queue.size() && lane.joined.size() + lane.queue[i].text.size() <= kPiece; ++i)
                lane.joined += lane.queue[i].text;
            data = lane.joined.data();
            n = lane.joined.size();
        }
        const ssize_t w = put(lane, front.fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && wouldBlock(errno)) return Progress::Full;
        if (w <= 0) {
            // A broken place (a closed pipe, a hung-up terminal): what it does not take is lost.
            lane.queue.clear();
            lane.offset = lane.bytes = 0;
            lane.midLine = lane.dropping = false;
            lane.dropped = 0;
            updateOpen(lane);
            return Progress::Broken;
        }
        consume(lane, static_cast<size_t>(w));
        endDropping(lane);
        updateOpen(lane);
        if (static_cast<size_t>(w) < n) return Progress::Full;
    }
    return Progress::Done;
}

void closeTwin(Lane& lane);

// A lane's writer: writes the lines its place did not take at once when the
// place takes data, and no other line goes to the place before them. Runs
// detached with the process's signals blocked (but the pipe's); it waits for
// its place with the lock released.
void writer(Lane* lanePointer)
{
    Lane& lane = *lanePointer;
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    for (;;) {
        if (lane.release && lane.queue.empty() && !lane.midLine) closeTwin(lane);
        lane.idle = true;
        lane.handed.wait(lock, [&] { return !lane.queue.empty(); });
        lane.idle = false;
        if (lane.kind != Kind::Waiting) {
            holdPlace(lane);
            const Progress progress = writeQueue(lane);
            releaseAndSettle(lane);
            r.written.notify_all();
            if (progress != Progress::Full) continue;
            lane.polling = true;
            pollfd p { lane.twin, POLLOUT, 0 };
            lock.unlock();
            ::poll(&p, 1, kPollMs);
            lock.lock();
            lane.polling = false;
            continue;
        }
        // A place with no way in that never waits: the lines are written here,
        // waiting for the place with the lock released.
        lane.joined.clear();
        size_t from = lane.offset;
        for (size_t i = 0; i < lane.queue.size() && (i == 0 || lane.joined.size() + lane.queue[i].text.size() <= kMaxWrite); ++i) {
            lane.joined.append(lane.queue[i].text, from, std::string::npos);
            from = 0;
        }
        const uint64_t generation = lane.generation;
        holdPlace(lane); // a signal handler's write ends before this one begins
        lane.writing = true;
        updateOpen(lane);
        releasePlace(lane);
        lock.unlock();
        writeAll(lane.twin, lane.joined.data(), lane.joined.size());
        lock.lock();
        lane.writing = false;
        // Lines given up meanwhile were counted: not taken off again.
        if (generation == lane.generation) consume(lane, lane.joined.size());
        endDropping(lane);
        updateOpen(lane);
        holdPlace(lane);
        settleSignalLine(lane);
        releasePlace(lane);
        r.written.notify_all();
    }
}

void atEnd() { drain(kEndWait); }

// The lane's writer for this process, started with the lock held: 0, or the
// error number when no thread can be made.
int startWriter(Lane& lane)
{
    if (lane.writerPid == ::getpid()) {
        if (lane.idle) lane.handed.notify_one();
        return 0;
    }
    sigset_t all, previous;
    sigfillset(&all);
    sigdelset(&all, SIGPIPE); // a closed pipe ends the program as it would without the writer
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const int err = platform::startDetachedThread([&lane] { writer(&lane); });
    if (err == 0) lane.writerPid = ::getpid();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    static bool registered = false; // also in a forked child, which inherits the registration
    if (!registered) {
        registered = true;
        std::atexit(atEnd); // std::exit does not destroy the Console
    }
    return err;
}

// A forked child has no writer and must not write its parent's lines: the lock
// is taken around fork(), and the child's lanes start empty.
void beforeFork() { registry().mutex.lock(); }
void afterForkInParent() { registry().mutex.unlock(); }
void afterForkInChild()
{
    Registry& r = registry();
    // The parent's threads may wait on them; the child has no such thread.
    new (&r.written) std::condition_variable();
    for (Lane* lane : r.lanes) {
        new (&lane->handed) std::condition_variable();
        lane->queue.clear();
        lane->joined.clear();
        lane->offset = lane->bytes = 0;
        lane->midLine = false;
        lane->writerPid = 0;
        lane->idle = lane->polling = lane->writing = lane->release = false;
        lane->dropping = false;
        lane->dropped = 0;
        lane->claim.store(0);
        lane->open.store(false);
    }
    g_signalText.store(nullptr);
    g_signalBegun.store(false);
    r.mutex.unlock();
}

Registry& registry()
{
    static Registry* const r = [] {
        Registry* made = new Registry();
        ::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
        return made;
    }();
    return *r;
}

// The lane of the place fd writes to (the lock held), remembered for the
// descriptor until the places are forgotten; null when fd is not open.
Lane* placeOf(Registry& r, int fd)
{
    const bool remembered = fd >= 0 && fd < kRememberedFds;
    if (remembered && static_cast<size_t>(fd) < r.places.size() && r.places[static_cast<size_t>(fd)])
        return r.places[static_cast<size_t>(fd)];
    struct stat st {};
    if (::fstat(fd, &st) != 0) return nullptr;
    Lane* lane = nullptr;
    for (Lane* l : r.lanes)
        if (l->dev == st.st_dev && l->ino == st.st_ino) lane = l;
    if (!lane) {
        // A terminal's controlling side (/dev/ptmx) opened anew would be another terminal.
        const bool ptmx = S_ISCHR(st.st_mode) && major(st.st_rdev) == 5 && minor(st.st_rdev) == 2;
        const Kind kind = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) ? Kind::File
            : S_ISSOCK(st.st_mode)                                   ? Kind::Socket
            : ptmx                                                   ? Kind::Waiting
                                                                     : Kind::Twin;
        r.lanes.push_back(new Lane(st.st_dev, st.st_ino, kind));
        lane = r.lanes.back();
    }
    if (remembered) {
        if (r.places.size() <= static_cast<size_t>(fd)) r.places.resize(static_cast<size_t>(fd) + 1, nullptr);
        r.places[static_cast<size_t>(fd)] = lane;
    }
    if (fd == STDOUT_FILENO) g_stdoutLane.store(lane);
    return lane;
}

// The descriptors may have been pointed elsewhere (a redirection, a new line
// buffer): their places are looked up again, standard output's at once, for
// the signal handler (the lock held).
void forgetPlaces(Registry& r)
{
    r.places.clear();
    g_stdoutLane.store(nullptr);
    placeOf(r, STDOUT_FILENO);
}

// fd0 moved above the standard descriptors (fd0 closed; -1 stays -1).
int aboveStandard(int fd0)
{
    if (fd0 < 0 || fd0 > STDERR_FILENO) return fd0;
    const int moved = ::fcntl(fd0, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd0);
    return moved;
}

// The lane's own descriptor of its place, opened from fd (the lock held): a
// non-blocking one of the same pipe, FIFO or terminal (a description of its
// own, so that fd's, shared with the shell, stays as it is), a duplicate of a
// socket. Where none can be opened, the lines wait for the writer. The place held.
void openTwin(Lane& lane, int fd)
{
    if (lane.twin >= 0 || lane.kind == Kind::File) return;
    if (lane.kind == Kind::Twin) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        int twin = aboveStandard(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (twin >= 0 && (::fstat(twin, &st) != 0 || st.st_dev != lane.dev || st.st_ino != lane.ino)) {
            ::close(twin);
            twin = -1;
        }
        if (twin < 0) lane.kind = Kind::Waiting;
        lane.twin = twin;
    }
    if (lane.twin < 0) lane.twin = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

// The lanes' own descriptors closed where no line waits (the lock held): a
// pipe's reader then sees its end when the program's descriptors close.
void closeTwin(Lane& lane)
{
    lane.release = false;
    if (lane.twin < 0) return;
    holdPlace(lane);
    ::close(lane.twin);
    lane.twin = -1;
    if (lane.reopened) lane.kind = Kind::Twin; // tried again when next needed
    releasePlace(lane);
}

void closeIdleTwins(Registry& r)
{
    for (Lane* lane : r.lanes) {
        if (lane->twin < 0) continue;
        if (!lane->queue.empty() || lane->midLine || lane->polling || lane->writing)
            lane->release = true; // by the writer, once the place has taken what waits
        else
            closeTwin(*lane);
    }
}

// Writes data (whole lines) to the place as far as it takes it at once, in
// pieces of whole lines (the place held); the bytes taken. A broken place
// takes everything, lost.
size_t writeNow(Lane& lane, int fd, const char* data, size_t n)
{
    size_t done = 0;
    while (done < n) {
        const size_t piece = pieceOf(data + done, n - done);
        const ssize_t w = put(lane, fd, data + done, piece);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && wouldBlock(errno)) break;
        if (w <= 0) return n;
        done += static_cast<size_t>(w);
        if (static_cast<size_t>(w) < piece) break;
    }
    return done;
}

// Hands text (lines whole lines, each ended by its line end) to fd's place: written at
// once as far as the place takes it, the rest queued for the lane's writer, or
// dropped and counted when the lines waiting there reach the bound. With a
// buffer id, only while that line buffer is alive.
void handOver(int fd, const char* data, size_t n, size_t lines, uint64_t id = 0)
{
    if (n == 0) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (id && !r.alive.count(id)) return;
    Lane* found = placeOf(r, fd);
    if (!found) {
        writeAll(fd, data, n); // not open: the write says so, and nothing is waited for
        return;
    }
    Lane& lane = *found;
    if (lane.kind == Kind::File) {
        // A file takes data: written here, waiting for the disk as before.
        holdPlace(lane);
        writeAll(fd, data, n);
        releaseAndSettle(lane);
        return;
    }
    holdPlace(lane);
    openTwin(lane, fd);
    lane.release = false;
    size_t done = 0;
    if (lane.kind != Kind::Waiting && lane.queue.empty()) {
        if (g_signalText.load()) settleSignalLine(lane);
        if (lane.queue.empty()) {
            done = writeNow(lane, fd, data, n);
            // The rest of a line begun goes first.
            lane.midLine = done > 0 && done < n && data[done - 1] != '\n';
            if (lane.midLine) updateOpen(lane);
        }
        if (done == n) {
            releaseAndSettle(lane);
            return;
        }
        data += done;
        n -= done;
        if (done) lines = lineEnds(data, n);
    }
    releasePlace(lane);
    // Behind the lines waiting, within the bound; the rest of a text begun always.
    if (!done && !lane.queue.empty() && (lane.dropping || lane.bytes + n > kMaxQueued)) {
        if (!lane.dropping) {
            lane.dropping = true;
            lane.droppingFd = lane.queue.front().fd;
            queueNotice(lane, lane.droppingFd, droppingBegins(lane.droppingFd), 0);
        }
        lane.dropped += lines;
        updateOpen(lane);
        return;
    }
    lane.bytes += n;
    lane.queue.push_back(Chunk { fd, std::string(data, n), lines, 0 });
    updateOpen(lane);
    static bool refusedSaid = false; // the lock held
    const int err = startWriter(lane);
    if (err == 0) refusedSaid = false;
    if (err != 0) {
        // No thread can be made: written here after all, as the place takes it,
        // the first time with the console's line behind it (the text ends a line).
        std::string text;
        for (size_t i = 0; i < lane.queue.size(); ++i)
            text.append(lane.queue[i].text, i ? 0 : lane.offset, std::string::npos);
        if (!refusedSaid) text += writerRefused(err) + "\n";
        refusedSaid = true;
        lane.queue.clear();
        lane.offset = lane.bytes = 0;
        lane.midLine = false;
        writeAll(lane.twin >= 0 ? lane.twin : fd, text.data(), text.size());
        updateOpen(lane);
    }
}

// Gives up what waits for a lane (the lock held): the lines counted (those
// dropped since the dropping began too), and in their place what ends a line
// begun on the place (the cut marker and its line end) and, with say, one
// line with the count, for the writer to write as the place takes them. The
// lines given up; last tells whether a last line waits.
uint64_t giveUp(Lane& lane, bool say, bool& last)
{
    last = false;
    if (!lane.waiting() && !lane.dropping) return 0;
    uint64_t lines = lane.dropped;
    int fd = lane.dropping ? lane.droppingFd : -1;
    std::string text; // what ends the line begun on the place
    for (size_t i = 0; i < lane.queue.size(); ++i) {
        const Chunk& c = lane.queue[i];
        const size_t from = i ? 0 : lane.offset;
        if (i == 0 && lane.midLine)
            text = c.owed ? c.text.substr(from) : text::cutMarker(c.text.find('\n', from) - from) + "\n";
        if (c.owed) continue;
        if (fd < 0) fd = c.fd;
        lines += c.reported + (c.lines ? lineEnds(c.text.data() + from, c.text.size() - from) : 0);
    }
    // Standard output's place (standard error on it too) is named as such.
    if (fd < 0 || &lane == g_stdoutLane.load()) fd = STDOUT_FILENO;
    lane.queue.clear();
    lane.offset = lane.bytes = 0;
    lane.dropping = false;
    lane.dropped = 0;
    ++lane.generation;
    if (say && lines) text += droppedAtEnd(fd, lines) + "\n";
    if (!text.empty()) {
        lane.bytes = text.size();
        lane.queue.push_back(Chunk { fd, std::move(text), 0, 0, true });
        if (lane.idle) lane.handed.notify_one();
        last = true;
    }
    updateOpen(lane);
    return lines;
}

// Waits until every line handed to a writer is written, at most until
// deadline; what still waits three quarters of the way there is given up
// (with say, counted on a last line of each place, which the rest of the time
// is left for). The lines given up.
uint64_t drainUntil(Clock::time_point deadline, bool say)
{
    const int savedErrno = errno;
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (Lane* out = g_stdoutLane.load(); out && g_signalText.load()) {
        holdPlace(*out);
        settleSignalLine(*out);
        releasePlace(*out);
    }
    const pid_t self = ::getpid();
    const Clock::time_point now = Clock::now();
    const Clock::time_point linesUntil = deadline <= now ? now : now + (deadline - now) * 3 / 4;
    for (;;) {
        bool waiting = false;
        for (const Lane* lane : r.lanes)
            waiting = waiting || (lane->waiting() && lane->writerPid == self);
        if (!waiting || Clock::now() >= linesUntil) break;
        r.written.wait_until(lock, std::min(linesUntil, Clock::now() + kDrainStep));
    }
    uint64_t lines = 0;
    std::vector<Lane*> ending;
    for (Lane* lane : r.lanes) {
        bool last = false;
        lines += giveUp(*lane, say, last);
        if (last) ending.push_back(lane);
    }
    // The last lines, written while their places take them.
    for (;;) {
        bool waiting = false;
        for (const Lane* lane : ending)
            waiting = waiting || (!lane->queue.empty() && lane->writerPid == self);
        if (!waiting || Clock::now() >= deadline) break;
        r.written.wait_until(lock, std::min(deadline, Clock::now() + kDrainStep));
    }
    errno = savedErrno;
    return lines;
}

// errno as the caller left it: printing a line never changes it.
class KeepErrno {
public:
    KeepErrno()
        : m_errno(errno)
    {
    }
    ~KeepErrno() { errno = m_errno; }

private:
    int m_errno;
};

// One unfinished line of a thread.
struct Pending {
    uint64_t id; // of its line buffer
    int fd;
    std::string text; // its first kMaxLine bytes
    size_t cut = 0; // bytes beyond them
};

// The unfinished lines of the calling thread. Plain values, so that they can
// still be asked for while the thread's other objects are destroyed.
thread_local std::vector<Pending>* t_lines = nullptr;
thread_local bool t_ended = false;

// Writes the thread's unfinished lines when the thread ends.
struct ThreadEnd {
    bool armed = false;
    ~ThreadEnd()
    {
        finishThreadLines();
        delete t_lines;
        t_lines = nullptr;
        t_ended = true;
    }
};
thread_local ThreadEnd t_end;

// The calling thread's unfinished line of buffer id; null once the thread's
// lines are gone (its end has begun).
Pending* pendingOf(uint64_t id, int fd)
{
    if (t_ended) return nullptr;
    if (!t_lines) {
        t_end.armed = true;
        t_lines = new std::vector<Pending>();
    }
    for (Pending& p : *t_lines)
        if (p.id == id) return &p;
    t_lines->push_back(Pending { id, fd, std::string() });
    return &t_lines->back();
}

// A piece of the line without line end: kept up to kMaxLine bytes, the rest counted.
void extend(Pending& p, const char* s, size_t n)
{
    const size_t room = kMaxLine - std::min(kMaxLine, p.text.size());
    p.text.append(s, std::min(room, n));
    if (n > room) p.cut += n - room;
}

// The line ended (and marked when cut) and handed over; emptied. With a
// buffer id, only while that line buffer is alive.
void finish(Pending& p, uint64_t id)
{
    if (p.text.empty() && !p.cut) return;
    if (p.cut) p.text += text::cutMarker(p.cut);
    p.text += '\n';
    handOver(p.fd, p.text.data(), p.text.size(), 1, id);
    p.text.clear();
    p.cut = 0;
}

// The calling thread's unfinished line of buffer id handed over and forgotten.
void finishLineOf(uint64_t id)
{
    if (t_ended || !t_lines) return;
    for (size_t i = 0; i < t_lines->size(); ++i) {
        if ((*t_lines)[i].id != id) continue;
        finish((*t_lines)[i], 0);
        t_lines->erase(t_lines->begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
}

// What the streams and C stdio hold goes out.
void flushStreams()
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

// The dropping lines for lines given up at a redirection, where the console now writes.
void sayDropped(uint64_t lines)
{
    if (!lines) return;
    const std::string text
        = droppingBegins(STDOUT_FILENO) + "\n" + droppingEnded(STDOUT_FILENO, lines) + "\n";
    handOver(STDOUT_FILENO, text.data(), text.size(), 0);
}

// The descriptors changed: their places looked up again, the lanes' own
// descriptors of places no longer written closed.
void placesChanged()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    closeIdleTwins(r);
    forgetPlaces(r);
}

} // namespace

void writeLines(int fd, const char* data, size_t n)
{
    const KeepErrno keep;
    handOver(fd, data, n, lineEnds(data, n));
}

bool drain(std::chrono::milliseconds limit)
{
    const KeepErrno keep;
    return drainUntil(Clock::now() + limit, true) == 0;
}

void finishThreadLines()
{
    const KeepErrno keep;
    if (!t_lines) return;
    for (Pending& p : *t_lines)
        finish(p, p.id);
}

void signalLine(const char* line)
{
    const int savedErrno = errno;
    Lane* lane = g_stdoutLane.load();
    struct stat st {};
    if (lane && (::fstat(STDOUT_FILENO, &st) != 0 || st.st_dev != lane->dev || st.st_ino != lane->ino))
        lane = nullptr;
    if (lane) {
        // One line waits at a time: a second signal's line while one waits is that line.
        const char* none = nullptr;
        g_signalText.compare_exchange_strong(none, line);
        int free = 0;
        if (lane->claim.compare_exchange_strong(free, 1)) {
            if (lane->kind == Kind::File || (lane->kind != Kind::Waiting && lane->twin >= 0)) {
                writeSignalLine(*lane);
            } else if (!lane->open.load() && !g_signalBegun.load()) {
                // No line of the console waits and the place has no descriptor
                // of the console's: standard output itself, when it takes the
                // line at once (a pipe that polls writable takes these few
                // bytes whole).
                pollfd out { STDOUT_FILENO, POLLOUT, 0 };
                if (::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT)) {
                    const char* text = g_signalText.load();
                    if (::write(STDOUT_FILENO, text, length(text)) > 0) g_signalText.store(nullptr);
                }
            }
            releasePlace(*lane);
        }
        // Else a thread writes to the place: it writes the line at its next line end.
        errno = savedErrno;
        return;
    }
    // No console on standard output: written when it takes the line at once.
    pollfd out { STDOUT_FILENO, POLLOUT, 0 };
    if (::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT)) {
        const ssize_t written = ::write(STDOUT_FILENO, line, length(line));
        (void)written;
    }
    errno = savedErrno;
}

LineBuffer::LineBuffer(int fd)
    : m_fd(fd)
    , m_id([] {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        const uint64_t id = r.next++;
        r.alive.insert(id);
        forgetPlaces(r);
        return id;
    }())
{
}

LineBuffer::~LineBuffer()
{
    const KeepErrno keep;
    finishLineOf(m_id);
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.alive.erase(m_id);
    }
    drain(kEndWait);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    closeIdleTwins(r);
}

LineBuffer::int_type LineBuffer::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
}

std::streamsize LineBuffer::xsputn(const char* s, std::streamsize count)
{
    if (count <= 0) return 0;
    const KeepErrno keep;
    size_t n = static_cast<size_t>(count);
    Pending* p = pendingOf(m_id, m_fd);
    if (!p) {
        // The thread is ending: pieces as they come.
        writeLines(m_fd, s, n);
        return count;
    }
    const char* eol = static_cast<const char*>(std::memchr(s, '\n', n));
    if (eol && (!p->text.empty() || p->cut)) {
        // The line begun before ends here.
        extend(*p, s, static_cast<size_t>(eol - s));
        finish(*p, 0);
        n -= static_cast<size_t>(eol - s) + 1;
        s = eol + 1;
        eol = static_cast<const char*>(std::memchr(s, '\n', n));
    }
    // Whole lines go out as they are, in one write; one over the limit is cut.
    const char* run = s;
    size_t lines = 0;
    for (; eol; eol = static_cast<const char*>(std::memchr(s, '\n', n))) {
        const size_t piece = static_cast<size_t>(eol - s);
        if (piece >= kMaxLine) {
            if (s != run) handOver(m_fd, run, static_cast<size_t>(s - run), lines);
            extend(*p, s, piece);
            finish(*p, 0);
            run = eol + 1;
            lines = 0;
        } else {
            ++lines;
        }
        n -= piece + 1;
        s = eol + 1;
    }
    if (s != run) handOver(m_fd, run, static_cast<size_t>(s - run), lines);
    if (n) extend(*p, s, n);
    return count;
}

Console::Console()
    : m_out(STDOUT_FILENO)
    , m_err(STDERR_FILENO)
{
    flushStreams(); // before the lines do
    m_previousOut = std::cout.rdbuf(&m_out);
    m_previousErr = std::cerr.rdbuf(&m_err);
    m_previousLog = std::clog.rdbuf(&m_err);
}

Console::~Console()
{
    std::cout.rdbuf(m_previousOut);
    std::cerr.rdbuf(m_previousErr);
    std::clog.rdbuf(m_previousLog);
    // The calling thread's unfinished lines, then one wait for everything
    // handed over; m_err and m_out then find nothing left to wait for.
    const KeepErrno keep;
    finishLineOf(m_err.m_id);
    finishLineOf(m_out.m_id);
    drain(kEndWait);
}

bool Redirect::redirect(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    restore();
    flushStreams();
    const uint64_t dropped = drainUntil(Clock::now() + kEndWait, false);
    m_out = ::dup(STDOUT_FILENO);
    m_err = ::dup(STDERR_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    placesChanged();
    sayDropped(dropped);
    return true;
}

void Redirect::restore()
{
    if (m_out < 0) return;
    flushStreams();
    const uint64_t dropped = drainUntil(Clock::now() + kEndWait, false);
    ::dup2(m_out, STDOUT_FILENO);
    ::dup2(m_err, STDERR_FILENO);
    ::close(m_out);
    ::close(m_err);
    m_out = m_err = -1;
    placesChanged();
    sayDropped(dropped);
}

} // namespace console
