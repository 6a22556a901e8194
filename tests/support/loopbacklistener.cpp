/*
 * Opens IPv4 sockets that give a client under test a known peer: one that takes its data, one that
 * refuses it, and one that leaves its connect without an answer. A constructor that fails throws
 * nothing and only leaves good() false, so good() is asked before port() is used. The port is read
 * back from the kernel after bind, which turns a request for port 0 into the number really given.
 * With TCP, receive() returns nothing until accept() has kept a connection; with UDP it reads the
 * bound socket directly.
 */
#include "support/loopbacklistener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kerlon::test {

namespace {

// Port and address are stored in network byte order: port 3001 (0x0BB9) becomes the bytes 0B B9.
// The host is a dotted quad, as inet_pton looks up no names.
sockaddr_in socketAddress(const std::string& host, uint16_t port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    return a;
}

uint16_t boundPort(int fd)
{
    sockaddr_in a {};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

bool waitReadable(int fd, int timeoutMs)
{
    pollfd p { fd, POLLIN, 0 };
    // A timeout (0) and an error (-1) both count as not readable. A peer that closed does count as
    // readable, and the read after it then gives 0 bytes.
    return ::poll(&p, 1, timeoutMs) > 0;
}

} // namespace

LoopbackListener::LoopbackListener(Kind kind, uint16_t port, const std::string& host, int busyWaitMs)
    : m_kind(kind)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyWaitMs);
    for (;;) {
        const int fd = ::socket(AF_INET, (kind == Kind::Tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        const sockaddr_in a = socketAddress(host, port);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0
            && (kind == Kind::Udp || ::listen(fd, 8) == 0)) {
            m_fd = fd;
            m_port = boundPort(fd);
            return;
        }
        // Saved before close(), which may overwrite errno.
        const int err = errno;
        ::close(fd);
        // Only a port in use can become free by waiting, so any other error ends the attempts. A
        // busyWaitMs of 0 gives exactly one attempt.
        if (err != EADDRINUSE || std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

LoopbackListener::~LoopbackListener()
{
    if (m_conn >= 0) ::close(m_conn);
    if (m_fd >= 0) ::close(m_fd);
}

bool LoopbackListener::accept(int timeoutMs)
{
    if (m_kind != Kind::Tcp || m_fd < 0) return false;
    if (!waitReadable(m_fd, timeoutMs)) return false;
    const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    if (m_conn >= 0) ::close(m_conn);
    m_conn = c;
    return true;
}

std::string LoopbackListener::receive(int timeoutMs)
{
    const int fd = m_kind == Kind::Tcp ? m_conn : m_fd;
    if (fd < 0 || !waitReadable(fd, timeoutMs)) return std::string();
    char buf[4096];
    // One recv of at most 4096 bytes: a longer TCP message needs further calls. Timeout, closed
    // connection and error all give the empty string.
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

ClosedPort::ClosedPort(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const sockaddr_in a = socketAddress("127.0.0.1", port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return;
    }
    m_fd = fd;
    m_port = boundPort(fd);
}

ClosedPort::~ClosedPort()
{
    if (m_fd >= 0) ::close(m_fd);
}

UnansweredPort::UnansweredPort(uint16_t port, const std::string& host)
    : m_host(host)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = socketAddress(host, port);
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0 || ::listen(m_fd, 0) != 0)
        return;
    m_port = boundPort(m_fd);
    // With port 0 requested, the address still holds 0 here; the filler needs the port that bind
    // chose.
    a.sin_port = htons(m_port);
    m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(m_filler, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    // The filler's handshake done: the queue is full.
    pollfd filled { m_filler, POLLOUT, 0 };
    m_good = ::poll(&filled, 1, 30000) == 1;
}

int UnansweredPort::waitingConnects() const
{
    in_addr host {};
    ::inet_pton(AF_INET, m_host.c_str(), &host);
    // The remote address as the kernel prints it, and the state SYN-SENT (02).
    char remote[32];
    std::snprintf(remote, sizeof remote, "%08X:%04X 02 ", host.s_addr, m_port);
    std::ifstream table("/proc/net/tcp");
    int n = 0;
    for (std::string line; std::getline(table, line);)
        if (line.find(remote) != std::string::npos) ++n;
    return n;
}

void UnansweredPort::gone()
{
    for (int* fd : { &m_filler, &m_fd })
        if (*fd >= 0) ::close(*fd);
    // Reset so that the destructor, which calls gone() again, does not close descriptor numbers
    // that may by then belong to others.
    m_filler = m_fd = -1;
}

const std::string& ownLoopbackAddress()
{
    static const std::string address = [] {
        std::random_device seed;
        std::mt19937 draw(seed());
        const auto part = [&](int from, int to) { return std::to_string(std::uniform_int_distribution<int>(from, to)(draw)); };
        return "127." + part(1, 254) + "." + part(0, 255) + "." + part(1, 254);
    }();
    return address;
}

} // namespace kerlon::test
