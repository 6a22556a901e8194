/*
 * One thread serves the connections in turn: it accepts one, opens a record for it, reads the
 * request, sends the scripted blocks, closes it and counts it as finished. A further client waits
 * in the listen backlog until the current one is done. The records and the finished count are
 * shared with the test under one mutex, and the condition variable announces the start of the
 * thread and the end of each connection. Destruction clears a flag that the waiting loops check
 * between polls, then joins.
 */
#include "support/fakecaster.h"

#include <arpa/inet.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kerlon::test {

namespace {

constexpr int kSliceMs = 20;

bool readable(int fd, int timeoutMs)
{
    pollfd p { fd, POLLIN, 0 };
    return ::poll(&p, 1, timeoutMs) > 0;
}

} // namespace

std::vector<std::string> splitAt(const std::string& text, const std::vector<size_t>& offsets)
{
    std::vector<std::string> blocks;
    size_t from = 0;
    for (size_t o : offsets) {
        // Offsets that would give an empty block are skipped: "abcdef" at 2, 2 and 6 gives "ab"
        // and "cdef". An empty text still gives one empty block.
        if (o <= from || o >= text.size()) continue;
        blocks.push_back(text.substr(from, o - from));
        from = o;
    }
    blocks.push_back(text.substr(from));
    return blocks;
}

std::string fileText(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

FakeCaster::FakeCaster(std::vector<CasterReply> replies)
    : m_replies(std::move(replies))
{
    // An empty script becomes one reply without blocks, so that size() - 1 in loop() cannot wrap
    // around.
    if (m_replies.empty()) m_replies.push_back(CasterReply {});
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return;
    }
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // Set only once the socket listens, because good() judges by it.
    m_fd = fd;
    m_port = ntohs(a.sin_port);
    m_thread = std::thread(&FakeCaster::loop, this);
    std::unique_lock<std::mutex> lock(m_mutex);
    // The flag is checked under the mutex, so a notification sent before this wait began is not
    // missed.
    m_changed.wait(lock, [this] { return m_serving; });
}

FakeCaster::~FakeCaster()
{
    m_running = false;
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) ::close(m_fd);
}

int FakeCaster::connections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_received.size());
}

std::vector<std::chrono::steady_clock::time_point> FakeCaster::acceptTimes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_acceptTimes;
}

std::string FakeCaster::received(int i) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return i >= 0 && i < static_cast<int>(m_received.size()) ? m_received[static_cast<size_t>(i)]
                                                             : std::string();
}

bool FakeCaster::waitFinished(int n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_finished >= n; });
}

void FakeCaster::loop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_serving = true;
    }
    m_changed.notify_all();
    while (m_running) {
        if (!readable(m_fd, kSliceMs)) continue;
        const int conn = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        size_t index;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            index = m_received.size();
            m_received.emplace_back();
            m_acceptTimes.push_back(std::chrono::steady_clock::now());
        }
        // Without this the kernel could hold back a small block and join it to the next, and the
        // client would not see the scripted boundaries.
        const int one = 1;
        ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        serve(conn, m_replies[std::min(index, m_replies.size() - 1)]);
        ::close(conn);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_finished;
        }
        m_changed.notify_all();
    }
}

void FakeCaster::serve(int conn, const CasterReply& reply)
{
    size_t index;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only this thread adds records, one connection at a time, so the last one belongs to this
        // connection.
        index = m_received.size() - 1;
    }
    // Returns false when the client has closed its side.
    auto drain = [&](int waitMs) {
        char buf[4096];
        while (readable(conn, waitMs)) {
            const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0) return false;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received[index].append(buf, static_cast<size_t>(n));
            // Only the first wait is long. After data has come, the loop takes what is already
            // there and returns, possibly before waitMs is over.
            waitMs = 0;
        }
        return true;
    };
    // The request: up to its blank line (or 30 s: a busy machine's client may be late).
    const auto requestEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (m_running && std::chrono::steady_clock::now() < requestEnd) {
        if (!drain(kSliceMs)) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        // The whole record is searched, so a blank line split over two reads is found.
        if (m_received[index].find("\r\n\r\n") != std::string::npos) break;
    }
    for (size_t b = 0; b < reply.blocks.size() && m_running; ++b) {
        if (b > 0 && reply.pauseMs > 0) {
            // The pause is spent reading, so that what the client sends meanwhile is recorded and
            // its leaving ends the reply.
            if (!drain(reply.pauseMs)) return;
        }
        const std::string& block = reply.blocks[b];
        size_t sent = 0;
        while (sent < block.size()) {
            // A send may take only part of the block. MSG_NOSIGNAL turns a client that has gone
            // into an error return instead of a SIGPIPE that would end the test.
            const ssize_t n = ::send(conn, block.data() + sent, block.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }
    if (reply.close) {
        // Takes what has already arrived, since closing a socket with unread data can reset the
        // connection and cost the client the end of the reply.
        drain(0);
        return;
    }
    while (m_running)
        if (!drain(kSliceMs)) return;
}

} // namespace kerlon::test
