#include "quorra/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace console {

namespace {

// The lock of every console write, and the line buffers alive. Never destroyed:
// a thread that ends after the static objects still finds it.
struct Registry {
    std::mutex mutex;
    std::set<uint64_t> alive;
    uint64_t next = 1;
};

Registry& registry()
{
    static Registry* const r = new Registry();
    return *r;
}

// Every byte to fd, the caller holding the lock. What a closed or broken
// descriptor does not take is lost, as it would be on any console.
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
            pollfd p { fd, POLLOUT, 0 };
            if (::poll(&p, 1, 1000) > 0) continue;
        }
        return;
    }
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
    std::string text;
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

// The line, ended, written when its buffer is still alive; emptied.
void finish(Pending& p)
{
    if (p.text.empty()) return;
    p.text += '\n';
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.alive.count(p.id)) writeAll(p.fd, p.text.data(), p.text.size());
    }
    p.text.clear();
}

// What the streams and C stdio hold goes out.
void flushStreams()
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

} // namespace

void writeLines(int fd, const char* data, size_t n)
{
    const KeepErrno keep;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    writeAll(fd, data, n);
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
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.alive.erase(m_id);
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
    const size_t n = static_cast<size_t>(count);
    Pending* p = pendingOf(m_id, m_fd);
    if (!p) {
        // The thread is ending: pieces as they come.
        writeLines(m_fd, s, n);
        return count;
    }
    // Everything up to the last line end goes out at once, after the line begun before.
    size_t whole = n;
    while (whole > 0 && s[whole - 1] != '\n')
        --whole;
    if (whole > 0) {
        if (p->text.empty()) {
            writeLines(m_fd, s, whole);
        } else {
            p->text.append(s, whole);
            writeLines(m_fd, p->text.data(), p->text.size());
            p->text.clear();
        }
    }
    p->text.append(s + whole, n - whole);
    // A line that never ends is written in pieces rather than held without bound.
    while (p->text.size() >= kMaxLine) {
        writeLines(m_fd, p->text.data(), kMaxLine);
        p->text.erase(0, kMaxLine);
    }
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
    // m_err and m_out write the calling thread's unfinished lines as they go.
}

bool Redirect::redirect(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    restore();
    flushStreams();
    m_out = ::dup(STDOUT_FILENO);
    m_err = ::dup(STDERR_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    return true;
}

void Redirect::restore()
{
    if (m_out < 0) return;
    flushStreams();
    ::dup2(m_out, STDOUT_FILENO);
    ::dup2(m_err, STDERR_FILENO);
    ::close(m_out);
    ::close(m_err);
    m_out = m_err = -1;
}

} // namespace console
