/*
 * Makes a TCP client connection and moves bytes over it, with two routes to an open socket. The
 * waiting route (a connecting constructor or open()) puts a deadline in m_openBy, which look-up
 * and connect draw on together. The stepwise route starts with beginOpen() and goes on with
 * continueOpen() while it returns InProgress; m_lookUp holds the first phase and m_socket the
 * second, and abandonOpen() ends either. The connect itself runs on a non-blocking socket, which
 * afterwards gets the mode in m_nonblocking. Receives and sends that find the connection gone set
 * m_ended, which turns good() false until the next open.
 */
#include "io/tcpstream.h"

#include "io/sockethelpers.h"
#include "quorra/platform/socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <linux/tcp.h>
#include <sys/socket.h>

using namespace streamsocket;

namespace {

using Clock = std::chrono::steady_clock;

// A silent peer ends an untimed readline on a non-blocking socket after this long.
constexpr int kSilentLineMs = 100;
// TCP state of a connection whose peer sent its end of stream (and no reset came).
constexpr uint8_t kTcpCloseWait = 8;

// The thread's run flag has been cleared (TcpStream::connectWhile).
bool stopped()
{
    return platform::threadRunFlagCleared();
}

// Waits at most timeoutMs for a connect under way on s, and no longer than the
// thread's run flag stays set: socketWait's result.
int waitForConnect(int s, int timeoutMs)
{
    return platform::socketWaitUnless(s, false, timeoutMs, stopped);
}

// Milliseconds from now until t, 0 once it has passed.
int msUntil(Clock::time_point t)
{
    // Rounded up, so that a remainder of 0.4 ms still counts as 1 ms instead of as no time left. A
    // moment already past gives a negative count, which the next line raises to 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
    return static_cast<int>(std::max<decltype(left)>(0, left));
}

// The system's record of a TCP connection; false when it cannot be read.
bool tcpInfo(int socket, tcp_info* info)
{
    // The callers zero the record first, so a field that the kernel does not fill reads as 0.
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
    platform::setThreadRunFlag(running);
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
    clearError();
    // Set before newSocket(), because its look-up takes its time from the same deadline: a look-up
    // of 5 s leaves the connect 2 s of the 7 s. The reset at the end gives a later direct
    // nonBlockingConnect() the full time again.
    m_openBy = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    if (newSocket()) m_connected = connect(nonblock);
    if (m_socket != INVALID_SOCKET && m_connected) noteConnected();
    m_openBy.reset();
}

bool TcpStream::open()
{
    m_ended = false;
    clearError();
    // The look-up and the connect share the 7 s.
    m_openBy = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    // init() closes the old connection before it makes the new socket, and the connect is tried
    // only when that worked. The reason for a failure stays in m_error, since close() does not
    // clear it.
    m_connected = init() && connect(m_nonblocking);
    m_openBy.reset();
    if (m_connected) noteConnected();
    return m_connected;
}

int TcpStream::openTimeLeftMs() const
{
    return m_openBy ? msUntil(*m_openBy) : kConnectTimeoutMs;
}

void TcpStream::connectFailed(int code)
{
    // The code comes in by value, so whatever close() does to errno cannot change the reason
    // recorded here.
    m_error = connectError(code);
    m_failure = code == ECONNREFUSED ? Failure::Refused : Failure::Other;
    close();
}

void TcpStream::clearError()
{
    m_error.clear();
    m_failure = Failure::None;
}

bool TcpStream::newSocket()
{
    // Separates a host that was not found from a socket that could not be made, which
    // lookUpFailed() reports to callers. m_target must already be allocated, as it is handed to
    // opensocket() for the address.
    bool lookUpFailed = false;
    m_socket
        = opensocket(SOCK_STREAM, m_host.c_str(), m_port, m_target.get(), openTimeLeftMs(), &m_error, &lookUpFailed);
    if (m_socket == INVALID_SOCKET) m_failure = lookUpFailed ? Failure::LookUp : Failure::Other;
    return m_socket != INVALID_SOCKET;
}

TcpStream::Connect TcpStream::beginOpen()
{
    m_ended = false;
    // Drops an earlier look-up or socket first, so that continueOpen() cannot mistake it for part
    // of this open.
    close();
    clearError();
    if (!m_target) m_target.reset(new sockaddr_in {});
    // servicePort() works on a copy, so m_port keeps the value the stream was made with.
    unsigned short port = m_port;
    if (!servicePort(&port, &m_error)) {
        m_failure = Failure::Other;
        return Connect::Failed;
    }
    *m_target = sockaddr_in {};
    m_target->sin_port = htons(port);
    m_lookUp = std::make_unique<platform::HostLookUp>(m_host);
    return continueOpen();
}

TcpStream::Connect TcpStream::startConnect()
{
    m_socket = streamsocket::newSocket(SOCK_STREAM, &m_error);
    if (m_socket == INVALID_SOCKET) {
        m_failure = Failure::Other;
        return Connect::Failed;
    }
    if (!streamsocket::nonblocking(m_socket, true)) {
        connectFailed(errno);
        return Connect::Failed;
    }
    // The connect may be made at once, which finishes the open here; otherwise EINPROGRESS leaves
    // the socket for continueOpen() to watch.
    if (::connect(m_socket, reinterpret_cast<const sockaddr*>(m_target.get()), sizeof(sockaddr_in)) == 0)
        return connected();
    if (errno != EINPROGRESS && errno != EWOULDBLOCK) {
        connectFailed(errno);
        return Connect::Failed;
    }
    return Connect::InProgress;
}

TcpStream::Connect TcpStream::continueOpen(int waitMs)
{
    // A look-up still held means the first phase. It is released once it has ended, so the next
    // call goes straight to the socket.
    if (m_lookUp) {
        // Measures what the look-up uses of the wait: with waitMs 200 and a look-up of 150 ms, the
        // connect gets the remaining 50 ms.
        const auto begun = Clock::now();
        const auto state = m_lookUp->wait(waitMs, stopped);
        if (state == platform::HostLookUp::State::UnderWay) return Connect::InProgress;
        const bool found = lookedUp(*m_lookUp, state, m_target.get(), &m_error);
        m_lookUp.reset();
        if (!found) {
            m_failure = Failure::LookUp;
            return Connect::Failed;
        }
        const Connect begin = startConnect();
        if (begin != Connect::InProgress) return begin;
        // What is left of the wait goes to the connect.
        waitMs = waitMs > 0 ? msUntil(begun + std::chrono::milliseconds(waitMs)) : 0;
    }
    // Tested before m_connected, which starts out true even in a stream that has never had a
    // socket.
    if (m_socket == INVALID_SOCKET) return Connect::Failed;
    if (m_connected) return Connect::Connected;
    const int ready = waitMs > 0 ? waitForConnect(m_socket, waitMs) : platform::socketWait(m_socket, false, 0);
    if (ready == 0) return Connect::InProgress;
    // A writable socket shows only that the connect has ended; SO_ERROR tells whether it
    // succeeded.
    int err = 0;
    socklen_t len = sizeof(err);
    if (ready < 0 || ::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        // When the wait or getsockopt itself failed, err is still 0 and the reason is in errno.
        connectFailed(ready < 0 || err == 0 ? errno : err);
        return Connect::Failed;
    }
    return connected();
}

void TcpStream::abandonOpen()
{
    // A stream that is already connected takes neither branch and gets no error text, but the
    // final close() closes it too.
    if (m_lookUp) {
        lookedUp(*m_lookUp, platform::HostLookUp::State::UnderWay, m_target.get(), &m_error);
        m_failure = Failure::LookUp;
    } else if (m_socket != INVALID_SOCKET && !m_connected) {
        m_error = noAnswer();
        m_failure = Failure::Other;
    }
    close();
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
    // The comparison also keeps the unsigned subtraction from wrapping. With 1 at the connect and
    // 101 now, the result is 100.
    if (!tcpInfo(m_socket, &info) || info.tcpi_bytes_acked <= m_ackedAtConnect) return 0;
    return static_cast<int64_t>(info.tcpi_bytes_acked - m_ackedAtConnect);
}

bool TcpStream::endedInOrder()
{
    tcp_info info {};
    // Must be asked before close(), after which there is no socket to ask and the answer is false.
    return tcpInfo(m_socket, &info) && info.tcpi_state == kTcpCloseWait;
}

bool TcpStream::init()
{
    if (!m_target) m_target.reset(new sockaddr_in {});
    close();
    return newSocket();
}

bool TcpStream::connect(bool nonblock)
{
    // A blocking connect would wait for the system's own time-out (minutes
    // for a host that does not answer) and is resumed after a signal.
    if (nonBlockingConnect() != 0) return false;
    // nonBlockingConnect() has already applied m_nonblocking, so a further switch is needed only
    // when the caller asks for the other mode.
    if (nonblock == m_nonblocking || streamsocket::nonblocking(m_socket, nonblock)) return true;
    close();
    return false;
}

int TcpStream::nonBlockingConnect()
{
    if (!streamsocket::nonblocking(m_socket, true)) return -1;
    if (::connect(m_socket, reinterpret_cast<const sockaddr*>(m_target.get()), sizeof(sockaddr_in)) != 0) {
        if (errno != EINPROGRESS && errno != EWOULDBLOCK) {
            connectFailed(errno);
            return -1;
        }
        const int ready = waitForConnect(m_socket, openTimeLeftMs());
        // 0 means that the time ran out or the run flag was cleared; stopped() tells the two apart
        // for the error text.
        if (ready <= 0) {
            m_failure = Failure::Other;
            if (ready < 0)
                m_error = connectError(errno);
            else
                m_error = stopped() ? "connect given up at the stop" : noAnswer();
            close();
            return ready < 0 ? -1 : 1;
        }
        int err = 0;
        socklen_t len = sizeof(err);
        if (::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) {
            // A blocking stream said nothing of its failed connects; the
            // line names the peer, as a serial port's lines name the port.
            if (m_nonblocking && err == ECONNREFUSED)
                std::cout << "connection refused: " << m_host << ":" << m_port << std::endl;
            else if (m_nonblocking && err == ETIMEDOUT)
                std::cout << "connection timeout: " << m_host << ":" << m_port << std::endl;
            connectFailed(err);
            return -1;
        }
    }
    // The connect needed non-blocking mode whatever the stream's own mode is, so that mode is put
    // back here.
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
    // m_ended is left alone: eos() still reports an ended connection after the close, until open()
    // or beginOpen() clears it.
    m_lookUp.reset(); // a look-up under way ends on its own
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
    // A receive of 0 is the peer's end of stream and does not set errno, so it is tested first.
    // EAGAIN, EWOULDBLOCK and EINTR leave the connection usable; other errors end it.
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
        // Saved before the output below can change errno. Only a blocking stream is closed here; a
        // non-blocking one keeps its socket after a failed send.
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
    // A receive into an empty buffer also returns 0, which must not be taken for the peer's end of
    // stream.
    if (n > 0) noteReceive(r);
    if (r < 0 && !m_nonblocking) std::cerr << "recv error" << std::endl;
    return 0;
}

int64_t TcpStream::read(char* data, size_t n, int timeout_ms)
{
    if (m_socket == INVALID_SOCKET || n == 0) return 0;
    // A time-out returns 0 without touching m_ended, so eos() lets the caller tell silence from a
    // closed peer.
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
        // One byte per receive, so that nothing after the delimiter is taken from the socket and
        // lost to the next read. On a blocking socket this call itself waits, without the silence
        // limit below.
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
        // Empty waits add up over the whole call; a byte that arrives does not reset the count. A
        // timeout_ms of 1000 gives waits of 100 ms, so about 1.1 s of silence in total ends the
        // line.
        if (++empty >= 11) break;
    }
    return static_cast<int64_t>(i);
}

void TcpStream::startup(unsigned char low, unsigned char high)
{
    (void)low;
    (void)high;
    // The thrown value is a string literal, so a handler has to catch const char*.
    if (platform::socketStartup() != 0) throw "TcpStream::startup::Failed to load Winsock library! Error";
}

void TcpStream::cleanup()
{
    platform::socketCleanup();
}
