#include "quorra/console.h"

#include "quorra/utils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include <set>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace console {

namespace {

using Clock = std::chrono::steady_clock;

// How often a drain looks whether a writer hangs.
constexpr std::chrono::milliseconds kDrainStep { 100 };
// Bytes a writer puts into one write(2) at most, several lines of one
// descriptor joined (a single longer line goes alone).
constexpr size_t kMaxWrite = kMaxLine + 1024;

// Lines for one descriptor, each ended by its line end.
struct Lines {
    int fd;
    std::string text;
    size_t count; // line ends in text
};

// The lines for one place (a terminal, a pipe, a file: descriptors on the same
// file share it, standard output and error on one terminal among them) and the
// writer thread that writes them in order. A place that takes no data holds its
// own writer only.
struct Lane {
    dev_t dev;
    ino_t ino;
    std::condition_variable handed; // the writer waits for lines
    std::deque<Lines> queue;
    size_t bytes = 0; // of the queue and of the write under way
    pid_t writerPid = 0; // the process whose writer runs; another one (a forked child) starts its own
    bool idle = false; // the writer waits for lines
    bool writing = false; // the writer is inside write(2) ...
    int writingFd = -1; // ... on this descriptor ...
    Clock::time_point writingSince; // ... since then
    bool dropping = false;
    int droppingFd = -1; // the descriptor named by the dropping lines
    uint64_t dropped = 0; // lines dropped since the dropping began
    // The writer's lines under way (changed under the lock only), here rather
    // than on its stack: a write that hangs at the end of the process holds no
    // memory that only it knows.
    std::deque<Lines> batch;
    std::string joined;

    Lane(dev_t d, ino_t i)
        : dev(d)
        , ino(i)
    {
    }
    // Inside one write for limit or longer.
    bool heldFor(std::chrono::milliseconds limit) const
    {
        return writing && Clock::now() - writingSince >= limit;
    }
};

// The line buffers alive and the lanes, under one lock that no thread holds
// across a write. Never destroyed: a thread that ends after the static
// objects, and the writers, still find it.
struct Registry {
    std::mutex mutex;
    std::condition_variable written; // drains and lines for files wait for the writers
    std::set<uint64_t> alive;
    uint64_t next = 1;
    std::vector<Lane*> lanes; // never removed: a writer keeps its lane
};

Registry& registry();

// Every byte to fd, from a writer. What a closed or broken descriptor does not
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

std::string streamName(int fd)
{
    if (fd == STDOUT_FILENO) return "standard output";
    if (fd == STDERR_FILENO) return "standard error";
    return "descriptor " + std::to_string(fd);
}

// The console's lines where the dropping of fd's lines begins and where it ends.
std::string droppingBegins(int fd)
{
    return "[INFO] console: " + streamName(fd) + " takes no data, lines dropped from here";
}

std::string droppingEnded(int fd, uint64_t lines)
{
    return "[INFO] console: " + std::to_string(lines) + " lines dropped while " + streamName(fd) + " took no data";
}

// A line of the console's own, queued beyond the bound (the lock held).
void queueNotice(Lane& lane, int fd, const std::string& text)
{
    lane.queue.push_back(Lines { fd, text + "\n", 1 });
    lane.bytes += text.size() + 1;
    if (lane.idle) lane.handed.notify_one();
}

// The first dropped line of a lane: the line that says so, on the descriptor
// that holds the writer (else fd), where the next line would have been.
void startDropping(Lane& lane, int fd)
{
    if (lane.dropping) return;
    lane.dropping = true;
    lane.droppingFd = lane.writing ? lane.writingFd : fd;
    queueNotice(lane, lane.droppingFd, droppingBegins(lane.droppingFd));
}

// A lane's writer: its lines in order, joined per descriptor into as few
// writes as the bound of one write allows. Runs detached with the process's
// signals blocked (but the pipe's): a write that never returns (a dead pipe)
// keeps nothing else from ending.
void writer(Lane* lanePointer)
{
    Lane& lane = *lanePointer;
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    std::deque<Lines>& batch = lane.batch;
    std::string& joined = lane.joined;
    for (;;) {
        lane.idle = true;
        lane.handed.wait(lock, [&] { return !lane.queue.empty(); });
        lane.idle = false;
        const int fd = lane.queue.front().fd;
        size_t taken = 1;
        size_t size = lane.queue.front().text.size();
        while (taken < lane.queue.size() && lane.queue[taken].fd == fd
            && size + lane.queue[taken].text.size() <= kMaxWrite)
            size += lane.queue[taken++].text.size();
        const auto last = lane.queue.begin() + static_cast<std::ptrdiff_t>(taken);
        batch.assign(std::make_move_iterator(lane.queue.begin()), std::make_move_iterator(last));
        lane.queue.erase(lane.queue.begin(), last);
        joined.clear();
        if (taken > 1)
            for (const Lines& l : batch)
                joined += l.text;
        const char* const data = taken > 1 ? joined.data() : batch.front().text.data();
        lane.writing = true;
        lane.writingFd = fd;
        lane.writingSince = Clock::now();
        lock.unlock();
        writeAll(fd, data, size);
        lock.lock();
        batch.clear();
        lane.writing = false;
        lane.bytes -= size;
        // Taking data again: the count where the dropping ends, after what waited.
        if (lane.dropping && lane.bytes <= kMaxQueued / 2) {
            queueNotice(lane, lane.droppingFd, droppingEnded(lane.droppingFd, lane.dropped));
            lane.dropping = false;
            lane.dropped = 0;
        }
        r.written.notify_all();
    }
}

void atEnd() { drain(kEndWait); }

// The lane's writer for this process, started with the lock held; false when
// no thread can be made (the lines are then written by the printing threads).
bool startWriter(Lane& lane)
{
    if (lane.writerPid == ::getpid()) return true;
    sigset_t all, previous;
    sigfillset(&all);
    sigdelset(&all, SIGPIPE); // a closed pipe ends the program as it would without the writer
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        std::thread(writer, &lane).detach();
        lane.writerPid = ::getpid();
    } catch (const std::system_error&) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    static bool registered = false; // also in a forked child, which inherits the registration
    if (!registered) {
        registered = true;
        std::atexit(atEnd); // std::exit does not destroy the Console
    }
    return lane.writerPid == ::getpid();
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
        lane->batch.clear();
        lane->joined.clear();
        lane->bytes = 0;
        lane->writerPid = 0;
        lane->idle = false;
        lane->writing = false;
        lane->dropping = false;
        lane->dropped = 0;
    }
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

// The lane of the place fd writes to (the lock held), and whether that place
// is a regular file or a block device, which takes data as fast as its disk.
Lane& laneOf(Registry& r, int fd, bool& file)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) st = {};
    file = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
    for (Lane* lane : r.lanes)
        if (lane->dev == st.st_dev && lane->ino == st.st_ino) return *lane;
    r.lanes.push_back(new Lane(st.st_dev, st.st_ino));
    return *r.lanes.back();
}

// Hands text (count whole lines) to the writer of fd's place, or drops it; with
// a buffer id, only while that line buffer is alive.
void handOver(int fd, std::string&& text, size_t count, uint64_t id = 0)
{
    if (text.empty()) return;
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (id && !r.alive.count(id)) return;
    bool file = false;
    Lane& lane = laneOf(r, fd, file);
    if (!startWriter(lane)) {
        writeAll(fd, text.data(), text.size());
        return;
    }
    const auto fits = [&] { return lane.bytes == 0 || lane.bytes + text.size() <= kMaxQueued; };
    if (file) {
        // A file takes data: its lines wait for room, never dropped.
        r.written.wait(lock, fits);
    } else if (lane.dropping || !fits()) {
        startDropping(lane, fd);
        lane.dropped += count;
        return;
    }
    lane.bytes += text.size();
    lane.queue.push_back(Lines { fd, std::move(text), count });
    if (lane.idle) lane.handed.notify_one();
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

// The line, ended (and marked when cut), appended to out; emptied.
void end(Pending& p, std::string& out)
{
    out += p.text;
    if (p.cut) out += text::cutMarker(p.cut);
    out += '\n';
    p.text.clear();
    p.cut = 0;
}

// The line, ended, handed over when its buffer is still alive; emptied.
void finish(Pending& p)
{
    if (p.text.empty() && !p.cut) return;
    std::string line;
    end(p, line);
    handOver(p.fd, std::move(line), 1, p.id);
}

// What the streams and C stdio hold goes out.
void flushStreams()
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

// Waits for the lines handed over; what still waits after kEndWait (a place
// that takes no data) is dropped and counted. Returns the lines dropped.
uint64_t drainOrDrop()
{
    if (drain(kEndWait)) return 0;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    uint64_t lines = 0;
    for (Lane* lane : r.lanes) {
        for (const Lines& l : lane->queue) {
            lines += l.count;
            lane->bytes -= l.text.size();
        }
        lane->queue.clear();
    }
    return lines;
}

// The dropping lines for lines dropped at a redirection, where the console now writes.
void sayDropped(uint64_t lines)
{
    if (!lines) return;
    handOver(STDOUT_FILENO, droppingBegins(STDOUT_FILENO) + "\n" + droppingEnded(STDOUT_FILENO, lines) + "\n", 2);
}

} // namespace

void writeLines(int fd, const char* data, size_t n)
{
    const KeepErrno keep;
    handOver(fd, std::string(data, n), static_cast<size_t>(std::count(data, data + n, '\n')));
}

bool drain(std::chrono::milliseconds limit)
{
    const KeepErrno keep;
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    for (;;) {
        bool waiting = false; // lines that a writer still writes
        bool held = false; // lines behind a write that has hung for limit
        for (const Lane* lane : r.lanes) {
            if (!lane->bytes) continue;
            if (lane->writerPid != ::getpid() || lane->heldFor(limit))
                held = true;
            else
                waiting = true;
        }
        if (!waiting) return !held;
        r.written.wait_for(lock, std::min(limit, kDrainStep));
    }
}

void finishThreadLines()
{
    const KeepErrno keep;
    if (!t_lines) return;
    for (Pending& p : *t_lines)
        finish(p);
}

LineBuffer::LineBuffer(int fd)
    : m_fd(fd)
    , m_id([] {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        const uint64_t id = r.next++;
        r.alive.insert(id);
        return id;
    }())
{
}

LineBuffer::~LineBuffer()
{
    const KeepErrno keep;
    if (!t_ended && t_lines) {
        for (size_t i = 0; i < t_lines->size(); ++i) {
            if ((*t_lines)[i].id != m_id) continue;
            finish((*t_lines)[i]);
            t_lines->erase(t_lines->begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.alive.erase(m_id);
    }
    drain(kEndWait);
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
    // Every line ended here goes out at once, after the line begun before.
    std::string out;
    size_t lines = 0;
    for (const char* eol; n > 0 && (eol = static_cast<const char*>(std::memchr(s, '\n', n)));) {
        const size_t piece = static_cast<size_t>(eol - s);
        if (p->text.empty() && !p->cut && piece < kMaxLine) {
            out.append(s, piece + 1);
        } else {
            extend(*p, s, piece);
            end(*p, out);
        }
        ++lines;
        s += piece + 1;
        n -= piece + 1;
    }
    extend(*p, s, n);
    handOver(m_fd, std::move(out), lines);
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
    // m_err and m_out write the calling thread's unfinished lines and wait for
    // the lines handed over as they go.
}

bool Redirect::redirect(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    restore();
    flushStreams();
    const uint64_t dropped = drainOrDrop();
    m_out = ::dup(STDOUT_FILENO);
    m_err = ::dup(STDERR_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    sayDropped(dropped);
    return true;
}

void Redirect::restore()
{
    if (m_out < 0) return;
    flushStreams();
    const uint64_t dropped = drainOrDrop();
    ::dup2(m_out, STDOUT_FILENO);
    ::dup2(m_err, STDERR_FILENO);
    ::close(m_out);
    ::close(m_err);
    m_out = m_err = -1;
    sayDropped(dropped);
}

} // namespace console
