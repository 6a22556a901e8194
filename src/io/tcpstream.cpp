#include "io/tcpstream.h"

#include "io/sockethelpers.h"
#include "quorra/platform/socket.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <linux/tcp.h>
#include <sys/socket.h>

using namespace streamsocket;

namespace {

// Connect time-out of a non-blocking connect.
constexpr int kConnectTimeoutMs = 7000;
// A silent peer ends an untimed readline on a non-blocking socket after this long.
constexpr int kSilentLineMs = 100;
// TCP state of a connection whose peer sent its end of stream (and no reset came).
constexpr uint8_t kTcpCloseWait = 8;

// The run flag the connects of this thread look at (TcpStream::connectWhile).
thread_local const std::atomic<bool>* t_connectWhile = nullptr;

// Waits at most timeoutMs for a connect under way on s, and no longer than the
// thread's run flag stays set: socketWait's result.
int waitForConnect(int s, int timeoutMs)
{
    const std::atomic<bool>* running = t_connectWhile;
    if (!running) return platform::socketWait(s, false, timeoutMs);
    return platform::socketWaitUnless(s, false, timeoutMs, [running] { return !running->load(); });
}

// The system's record of a TCP connection; false when it cannot be read.
bool tcpInfo(int socket, tcp_info* info)
{
    socklen_t len = sizeof(*info);
    return socket != INVALID_SOCKET && ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, info, &len) == 0;
}

} // namespace

TcpStream::TcpStream(const std::string& host_and_port, bool nonblocking, bool connectNow)
    : m_nonblocking(nonblocking)
{
    if (!parseHostPort(host_and_port, "TcpStream", true, &m_host, &m_port)) return;
    if (m_host == "localhost") m_host = "127.0.0.1";
    if (connectNow)
        openAndConnect(nonblocking);
    else
        m_connected = false;
}

void TcpStream::connectWhile(const std::atomic<bool>* running)
{
    t_connectWhile = running;
}

TcpStream::TcpStream(const std::string& host, unsigned short port, bool nonblocking)
    : m_host(host)
    , m_port(port)
    , m_nonblocking(nonblocking)
{
    openAndConnect(nonblocking);
}

TcpStream::~TcpStream()
{
    platform::socketClose(m_socket);
    m_socket = -1;
}

void TcpStream::openAndConnect(bool nonblock)
{
    if (!m_target) m_target.reset(new sockaddr_in {});
    if (m_socket != INVALID_SOCKET) {
        platform::socketClose(m_socket);
        m_socket = INVALID_SOCKET;
    }
    m_socket = opensocket(SOCK_STREAM, m_host.c_str(), m_port, m_target.get());
    if (m_socket != INVALID_SOCKET) m_connected = connect(nonblock);
    if (m_socket != INVALID_SOCKET && m_connected) noteConnected();
}

bool TcpStream::open()
{
    m_ended = false;
    if (!init()) return false;
    m_connected = connect(m_nonblocking);
    if (m_connected) noteConnected();
    return m_connected;
}

TcpStream::Connect TcpStream::beginOpen()
{
    m_ended = false;
    m_connected = false;
    if (!init() || !streamsocket::nonblocking(m_socket, true)) {
        close();
        return Connect::Failed;
    }
    if (::connect(m_socket, reinterpret_cast<const sockaddr*>(m_target.get()), sizeof(sockaddr_in)) == 0)
        return connected();
    if (errno != EINPROGRESS && errno != EWOULDBLOCK) {
        close();
        return Connect::Failed;
    }
    return Connect::InProgress;
}

TcpStream::Connect TcpStream::continueOpen(int waitMs)
{
    if (m_socket == INVALID_SOCKET) return Connect::Failed;
    if (m_connected) return Connect::Connected;
    const int ready = waitMs > 0 ? waitForConnect(m_socket, waitMs) : platform::socketWait(m_socket, false, 0);
    if (ready == 0) return Connect::InProgress;
    int err = 0;
    socklen_t len = sizeof(err);
    if (ready < 0 || ::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        close();
        return Connect::Failed;
    }
    return connected();
}

TcpStream::Connect TcpStream::connected()
{
    if (!streamsocket::nonblocking(m_socket, m_nonblocking)) {
        close();
        return Connect::Failed;
    }
    m_connected = true;
    noteConnected();
    return Connect::Connected;
}

void TcpStream::noteConnected()
{
    tcp_info info {};
    m_ackedAtConnect = tcpInfo(m_socket, &info) ? info.tcpi_bytes_acked : 0;
}

int64_t TcpStream::acknowledged()
{
    tcp_info info {};
    if (!tcpInfo(m_socket, &info) || info.tcpi_bytes_acked <= m_ackedAtConnect) return 0;
    return static_cast<int64_t>(info.tcpi_bytes_acked - m_ackedAtConnect);
}

bool TcpStream::endedInOrder()
{
    tcp_info info {};
    return tcpInfo(m_socket, &info) && info.tcpi_state == kTcpCloseWait;
}

bool TcpStream::init()
{
    if (!m_target) m_target.reset(new sockaddr_in {});
    if (m_socket != INVALID_SOCKET) close();
    m_socket = opensocket(SOCK_STREAM, m_host.c_str(), m_port, m_target.get());
    return m_socket != INVALID_SOCKET;
}

bool TcpStream::connect(bool nonblock)
{
    // A blocking connect would wait for the system's own time-out (minutes
    // for a host that does not answer) and is resumed after a signal.
    if (nonBlockingConnect() != 0) return false;
    if (nonblock == m_nonblocking || streamsocket::nonblocking(m_socket, nonblock)) return true;
    close();
    return false;
}

int TcpStream::nonBlockingConnect()
{
    if (!streamsocket::nonblocking(m_socket, true)) return -1;
    if (::connect(m_socket, reinterpret_cast<const sockaddr*>(m_target.get()), sizeof(sockaddr_in)) != 0) {
        if (errno != EINPROGRESS && errno != EWOULDBLOCK) {
            close();
            return -1;
        }
        const int ready = waitForConnect(m_socket, kConnectTimeoutMs);
        if (ready <= 0) {
            close();
            return ready < 0 ? -1 : 1;
        }
        int err = 0;
        socklen_t len = sizeof(err);
        if (::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) {
            // A blocking stream said nothing of its failed connects.
            if (m_nonblocking && err == ECONNREFUSED)
                std::cout << "connection refused" << std::endl;
            else if (m_nonblocking && err == ETIMEDOUT)
                std::cout << "connection timeout" << std::endl;
            close();
            return -1;
        }
    }
    if (!streamsocket::nonblocking(m_socket, m_nonblocking)) {
        close();
        return -1;
    }
    return 0;
}

bool TcpStream::nonblocking()
{
    return streamsocket::nonblocking(m_socket, m_nonblocking);
}

void TcpStream::close()
{
    if (m_socket != INVALID_SOCKET) platform::socketClose(m_socket);
    m_socket = INVALID_SOCKET;
    m_connected = false;
}

bool TcpStream::good()
{
    return m_socket != INVALID_SOCKET && m_connected && !m_ended;
}

int64_t TcpStream::available()
{
    if (m_socket == INVALID_SOCKET) return 0;
    return streamsocket::available(m_socket);
}

void TcpStream::noteReceive(long r)
{
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) m_ended = true;
}

int64_t TcpStream::write(const char* data, size_t n)
{
    return write(data, n, kDeviceWriteWaitMs);
}

int64_t TcpStream::write(const char* data, size_t n, int timeout_ms)
{
    const long r = platform::socketSendWithin(m_socket, data, n, timeout_ms);
    if (r >= 0) return r;
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) m_ended = true;
    if (!m_nonblocking) {
        const int code = errno;
        std::cerr << "send error : " << code << std::strerror(code) << std::endl;
        close();
    }
    return 0;
}

int64_t TcpStream::read(char* data, size_t n)
{
    const ssize_t r = ::recv(m_socket, data, n, 0);
    if (r > 0) return r;
    if (n > 0) noteReceive(r);
    if (r < 0 && !m_nonblocking) std::cerr << "recv error" << std::endl;
    return 0;
}

int64_t TcpStream::read(char* data, size_t n, int timeout_ms)
{
    if (m_socket == INVALID_SOCKET || n == 0) return 0;
    if (platform::socketWait(m_socket, true, timeout_ms) <= 0) return 0;
    const ssize_t r = ::recv(m_socket, data, n, 0);
    if (r > 0) return r;
    noteReceive(r); // readable and nothing came: the peer closed
    return 0;
}

int64_t TcpStream::readline(char* data, size_t max, char delim)
{
    size_t i = 0;
    if (m_socket == INVALID_SOCKET) return 0;
    while (i < max) {
        const ssize_t r = ::recv(m_socket, data + i, 1, 0);
        if (r == 1) {
            ++i;
            if (data[i - 1] == delim) break;
            continue;
        }
        if (r < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
            // Nothing yet: wait for the peer, and give up when it stays silent.
            if (platform::socketWait(m_socket, true, kSilentLineMs) > 0) continue;
            break;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && !m_nonblocking) std::cerr << "recv error" << std::endl;
        noteReceive(r);
        break; // the peer closed, or the receive failed
    }
    return static_cast<int64_t>(i);
}

int64_t TcpStream::readline(char* data, size_t max, char delim, int timeout_ms)
{
    size_t i = 0;
    int empty = 0;
    if (m_socket == INVALID_SOCKET) return 0;
    while (i < max) {
        if (recvpoll(m_socket, data + i, 1, timeout_ms / 10, true) == 1) {
            ++i;
            if (data[i - 1] == delim) break;
            continue;
        }
        if (++empty >= 11) break;
    }
    return static_cast<int64_t>(i);
}

void TcpStream::startup(unsigned char low, unsigned char high)
{
    (void)low;
    (void)high;
    if (platform::socketStartup() != 0) throw "TcpStream::startup::Failed to load Winsock library! Error";
}

void TcpStream::cleanup()
{
    platform::socketCleanup();
}
