/*
 * The constructor opens the loopback listener and starts one thread, which accepts a single
 * connection, greets it, and then alternates the talk callback with either a 20 ms sleep or 20 ms
 * of reading into the stored text. The test steers that thread through atomic flags, and the text
 * is guarded by the mutex. The destructor closes the connection after joining the thread, unless a
 * reset has closed it already.
 */
#include "support/deafpeer.h"

#include "support/waitfor.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kerlon::test {

namespace {

// The peer's receive buffer (the kernel doubles it) and segment size, bytes.
constexpr int kReceiveBuffer = 4096;
constexpr int kSegmentSize = 536;
constexpr int kTalkMs = 20;

} // namespace

DeafPeer::DeafPeer(Greet greet, Talk talk)
    : m_greet(std::move(greet))
    , m_talk(std::move(talk))
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof(kReceiveBuffer));
    ::setsockopt(m_listener, IPPROTO_TCP, TCP_MAXSEG, &kSegmentSize, sizeof(kSegmentSize));
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. On a
    // failure m_port stays 0, so good() is false and no thread starts.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0
        || ::listen(m_listener, 4) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return;
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { run(); });
    while (!m_serving)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

DeafPeer::~DeafPeer()
{
    // The thread is joined before the descriptors are closed, so it cannot use a closed one.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_conn >= 0) ::close(m_conn);
    if (m_listener >= 0) ::close(m_listener);
}

void DeafPeer::run()
{
    m_serving = true;
    while (!m_stop && m_conn < 0) {
        pollfd p { m_listener, POLLIN, 0 };
        if (::poll(&p, 1, 50) <= 0) continue;
        const int conn = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        if (m_greet) m_greet(conn);
        m_conn = conn;
        m_connected = true;
    }
    char buf[4096];
    while (!m_stop) {
        const int conn = m_conn;
        if (conn < 0) break;
        if (m_resetRequested) {
            // Lingering with a zero timeout makes close() drop unsent data and send a reset
            // instead of an orderly end.
            linger l { 1, 0 };
            ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
            ::close(conn);
            // reset() waits for this value, and it keeps the destructor from closing the
            // descriptor a second time.
            m_conn = -1;
            break;
        }
        if (m_talk) m_talk(conn);
        if (!m_reading) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kTalkMs));
            continue;
        }
        // Reads for the time between two talks.
        const auto talkAgain = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTalkMs);
        while (std::chrono::steady_clock::now() < talkAgain) {
            pollfd p { conn, POLLIN, 0 };
            if (::poll(&p, 1, 5) <= 0) continue;
            const ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
            // The thread ends here, but the connection stays open until the destructor.
            if (n <= 0) return;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.append(buf, static_cast<size_t>(n));
        }
    }
}

std::string DeafPeer::received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

void DeafPeer::reset()
{
    m_resetRequested = true;
    waitFor([this] { return m_conn.load() < 0; });
}

std::string readUntil(int fd, const std::string& end)
{
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kPatienceS);
    char c = 0;
    while (text.find(end) == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, 50) <= 0) continue;
        // One byte at a time, so that nothing after the end text is taken from the socket.
        if (::recv(fd, &c, 1, 0) != 1) break;
        text += c;
    }
    return text;
}

} // namespace kerlon::test
