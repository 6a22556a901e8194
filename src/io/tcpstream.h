// TCP client stream.
#pragma once

#include "io/stream.h"
#include "quorra/platform/lookup.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>

// A TCP connection to a server as a Stream. The constructor looks the host up,
// connects and leaves good() false on any failure (error() says why). A
// connect (the constructor's, open()'s) waits at most 7 s for the peer's
// answer, the look-up of its name included, in either mode, and no longer
// than the run flag of the calling thread stays set (connectWhile()).
class TcpStream : public Stream {
public:
    // host_and_port: "host:port"; "localhost" stands for 127.0.0.1. Without
    // connectNow the stream is made closed: beginOpen() or open() connects it.
    TcpStream(const std::string& host_and_port, bool nonblocking, bool connectNow = true);
    TcpStream(const std::string& host, unsigned short port, bool nonblocking);
    ~TcpStream() override;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    // New socket and connect again.
    bool open() override;

    // The connects made on the calling thread, and their look-ups, wait only
    // while *running is set: they look at it every 50 ms and give up once it
    // is cleared, as after a connect without an answer, so that a signal (the
    // main thread's run flag) or the stop of a reader thread ends the wait at
    // once. Null (every thread's default): the whole 7 s. running must
    // outlive the thread's connects. (platform::setThreadRunFlag(): the
    // look-ups of UdpStream and of the Internet probe look at it too.)
    static void connectWhile(const std::atomic<bool>* running);

    // A new connection made without waiting, for a writer that must not wait
    // for a peer that does not answer, nor for a name server that does not:
    // beginOpen() begins the look-up of the host (in a process of its own, see
    // platform::HostLookUp; a dotted address is had at once) and, once it
    // has the address, makes a new socket and starts the connect;
    // continueOpen() looks, without waiting, whether the look-up has ended
    // since (then starts the connect) or the connect has been made. Once
    // Connected the stream is open as after open(), in its own blocking mode;
    // Failed leaves it closed (error() says why). A look-up or connect that
    // stays InProgress is given up by the caller with abandonOpen() (or
    // close()).
    enum class Connect { Connected, InProgress, Failed };
    virtual Connect beginOpen();
    // Looks whether the look-up has ended and the connect has been made,
    // waiting at most waitMs for both (and no longer than the thread's run
    // flag stays set, connectWhile()).
    Connect continueOpen(int waitMs = 0);
    // The look-up of the host begun by beginOpen() is still under way.
    bool lookingUp() const { return m_lookUp != nullptr; }
    // Gives up the look-up or connect begun by beginOpen() that had no answer
    // in the 7 s: a look-up is said in its line, as one that failed, and left
    // to end on its own; the stream is closed.
    void abandonOpen();
    // Why the last open (the constructor's, open(), beginOpen()) failed, in a
    // few words: "connection refused", "name lookup failed", "no answer
    // within 7 s"; empty when it did not fail.
    const std::string& error() const { return m_error; }
    // The last open failed at the look-up of the host (the name server said
    // no, or had no answer in time).
    bool lookUpFailed() const { return m_failure == Failure::LookUp; }
    // The last open's connect was refused (nobody listens on the port).
    bool refused() const { return m_failure == Failure::Refused; }
    // New unconnected socket.
    bool init();
    bool connect(bool nonblocking);
    // Connects without blocking, waiting at most 7 s for the answer (within
    // open(), what the look-up left of its 7 s); the socket then takes the
    // stream's mode. 0 connected, 1 timed out (7 s, or the thread's run flag
    // cleared), -1 failed; closes the stream unless connected.
    int nonBlockingConnect();
    bool nonblocking();

    void close() override;
    bool good() override;
    int64_t available() override;
    int possible() override { return 2048; }
    int64_t size() override { return 0; }
    // Waits at most kDeviceWriteWaitMs for the peer to take the bytes.
    int64_t write(const char* data, size_t n) override;
    // The bytes the connection took within timeout_ms (0: without waiting),
    // on a blocking socket as on a non-blocking one: fewer than n when the
    // peer does not read and the send buffer stays full, which is no failure.
    // 0 on failure. A peer that closed never raises a signal; it ends the
    // stream (eos).
    int64_t write(const char* data, size_t n, int timeout_ms) override;
    // One receive; 0 when nothing came or the peer closed (then eos).
    int64_t read(char* data, size_t n) override;
    int64_t read(char* data, size_t n, int timeout_ms) override;
    // Bytes up to and including delim, at most max. On a non-blocking socket a
    // silent peer ends the call after 100 ms with the bytes so far.
    int64_t readline(char* data, size_t max, char delim) override;
    // Every byte awaited at most timeout_ms / 10; the eleventh empty wait ends the call.
    int64_t readline(char* data, size_t max, char delim, int timeout_ms);
    void clear() override { }
    // The peer closed the connection or it failed: the end until reopened.
    bool eos() override { return m_ended.load(); }
    bool live() override { return true; }
    void flush() override { }

    // Bytes written on this connection that the peer has acknowledged (its
    // system took them in); 0 when none or when the socket cannot tell. A send
    // into a connection the peer has already closed succeeds here all the same,
    // and is never acknowledged.
    int64_t acknowledged();
    // The peer ended the connection in order (its end of stream, no reset): it
    // did not throw away what it had acknowledged.
    bool endedInOrder();

    // The socket layer needs no start-up on Linux: both only count (see net::WinSockInitializerBase).
    static void startup(unsigned char low, unsigned char high);
    static void cleanup();

    const std::string& host() const { return m_host; }
    uint16_t port() const { return m_port; }

private:
    void openAndConnect(bool nonblocking);
    // After a receive of r bytes (r <= 0): an end of the connection is noted.
    void noteReceive(long r);
    // The connection is set up: acknowledged() counts from here.
    void noteConnected();
    // A connect begun by beginOpen() has been made: the stream is open.
    Connect connected();
    // The look-up of beginOpen() has the address: the connect begins.
    Connect startConnect();
    // What an open under way has left of its 7 s, ms (7 s outside one).
    int openTimeLeftMs() const;
    // After a connect failed with code: the stream closed, and why.
    void connectFailed(int code);
    // A new open begins: no failure yet.
    void clearError();
    // opensocket() for the stream: a new socket, the failure noted.
    bool newSocket();

    std::string m_host;
    uint16_t m_port = 0;
    int m_socket = -1;
    std::unique_ptr<sockaddr_in> m_target;
    bool m_nonblocking = false;
    bool m_connected = true;
    std::atomic<bool> m_ended { false }; // the connection ended since it was opened
    uint64_t m_ackedAtConnect = 0; // the socket's acknowledged count when connected (the handshake)
    std::unique_ptr<platform::HostLookUp> m_lookUp; // beginOpen()'s look-up, while under way
    std::optional<std::chrono::steady_clock::time_point> m_openBy; // the end of the 7 s of an open under way
    std::string m_error; // why the last open failed
    enum class Failure { None, LookUp, Refused, Other };
    Failure m_failure = Failure::None; // what the last open's failure was
};
