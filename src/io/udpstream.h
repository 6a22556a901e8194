// UDP stream.
#pragma once

#include "io/stream.h"

#include "quorra/platform/lookup.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <string>

constexpr size_t UDP_STREAM_BUFFER_SIZE = 4096;

// A UDP socket as a Stream. It either binds a local port or sends to a fixed target;
// in both cases writes go to the sender of the last datagram received, once there is
// one. The host's look-up waits at most 7 s, and no longer than the calling thread's
// run flag stays set (TcpStream::connectWhile()). Datagrams are gathered in a receive
// buffer from which reads are served.
class UdpStream : public Stream {
public:
    // host_and_port: "host:port"; "localhost" stands for 127.0.0.1; an empty host or
    // 0.0.0.0 binds the port.
    UdpStream(const std::string& host_and_port, bool nonblocking, bool bind);
    UdpStream(const std::string& host, unsigned short port, bool nonblocking, bool bind);
    // A stream that sends to host_and_port, made closed, whose opens never
    // wait for the host's look-up (an output port, written on the thread that
    // solves): open() begins the look-up, or looks whether the one it began
    // has ended, and makes the socket once the address is known.
    // openWithin() may wait for it. Its writes follow a host name that moves:
    // a write asks the look-ups anew (platform::HostLookUp: the kept address
    // at once, with a look-up behind it from half a minute on), never waiting
    // for one, and no sooner than kFollowPauseMs (on the look-ups' clock)
    // after one that failed while no address was kept (the look-ups space
    // out the failed ones behind a kept address themselves); while none is
    // kept (a look-up under way, a failed one), the writes go on to the last
    // address.
    // Each open asks the look-ups anew as well, so neither holds a look-up
    // that a new one would no longer join. A new address is said once on standard
    // output: "UdpStream::write: HOST is now at ADDRESS, sending there".
    struct OpenWithoutWaiting { };
    // The least time between a failed look-up of a followed name and the next, ms.
    static constexpr int kFollowPauseMs = 5000;
    UdpStream(const std::string& host_and_port, bool nonblocking, OpenWithoutWaiting);
    ~UdpStream() override;
    UdpStream(const UdpStream&) = delete;
    UdpStream& operator=(const UdpStream&) = delete;

    // New unbound socket with the same records (no bind, blocking mode); for
    // a stream made with OpenWithoutWaiting, openWithin(0). A stream that
    // listens (bound at its making) is bound again to the address and port
    // it listened on, in its own blocking mode.
    bool open() override;
    // Makes the socket of a stream made with OpenWithoutWaiting once its
    // host's look-up has ended, waiting at most waitMs for it (and no longer
    // than the calling thread's run flag stays set). A look-up still under way
    // then stays for the next call (lookingUp()); a failed one is said as
    // opensocket says it, and the next call begins another.
    bool openWithin(int waitMs);
    bool lookingUp() const { return m_lookUp != nullptr; }
    // The writes have a look-up of the host under way (followName()).
    bool following() const { return m_follow != nullptr; }
    // The last openWithin() failed for the host's look-up.
    bool lookUpFailed() const { return m_lookUpFailed; }
    bool init();
    // Binds the socket to own(); a failure is said in one line on standard
    // output, "UdpStream::bind: cannot listen on ADDRESS:PORT: <the system's
    // reason>", and closes the socket (error() then says the reason).
    bool bind();
    bool nonblocking();

    void close() override;
    bool good() override;
    // Bytes waiting in the socket (not those already in the receive buffer).
    int64_t available() override;
    int possible() override { return 2048; }
    int64_t size() override { return 0; }
    // One datagram to the last sender, or to the target; 0 on failure. Waits
    // at most kDeviceWriteWaitMs for room to send it.
    int64_t write(const char* data, size_t n) override;
    // As write(data, n): the datagram sent whole within timeout_ms (0: without
    // waiting), or not at all (0).
    int64_t write(const char* data, size_t n, int timeout_ms) override;
    // n bytes from the receive buffer, receiving datagrams as needed; 0 when they
    // are not there (the buffered bytes stay for the next call); the timed read
    // then returns the bytes already buffered (fewer than n). n must be below
    // UDP_STREAM_BUFFER_SIZE. A datagram is taken whole, only when it fits behind
    // the buffered bytes; when the next one does not, the buffered bytes are
    // returned (fewer than n) to make room for it. A datagram larger than the
    // whole buffer is reported on standard error and dropped. An empty datagram
    // is taken and those queued behind it read at once; a timed read waits on
    // for one with bytes until its time-out ends, and returns then however
    // many empty datagrams keep coming (those still queued stay for the next
    // read).
    int64_t read(char* data, size_t n) override;
    int64_t read(char* data, size_t n, int timeout_ms) override;
    // Bytes up to and including delim, at most max. On a non-blocking socket a
    // silent peer ends the call after 100 ms with the bytes so far.
    int64_t readline(char* data, size_t max, char delim) override;
    // Every byte awaited at most timeout_ms / 10; the eleventh empty wait ends the call.
    int64_t readline(char* data, size_t max, char delim, int timeout_ms);
    void clear() override { }
    bool eos() override { return false; }
    bool live() override { return true; }
    void flush() override { }

    static void startup(unsigned char low, unsigned char high);
    static void cleanup();

    const std::string& host() const { return m_host; }
    uint16_t port() const { return m_port; }
    // Why the socket could not be made (the constructor's, open()'s), in a few
    // words ("name lookup failed"); empty when it could.
    const std::string& error() const { return m_error; }
    // The bound address, or the target.
    const sockaddr_in* own() const { return m_own.get(); }
    // Destination of the writes; null until needed.
    const sockaddr_in* peer() const { return m_peer.get(); }

private:
    // Splits "host:port" into the records; "localhost" stands for 127.0.0.1.
    bool readTarget(const std::string& host_and_port);
    void setUp(bool nonblocking, bool bind, bool skipWithoutSocket);
    // Receives one datagram after the buffered bytes: the received count, 0
    // (nothing, a time-out or a datagram dropped), -1 (failure), -2 (the next
    // datagram does not fit behind the buffered bytes and stays queued) or -3
    // (an empty datagram taken).
    int64_t receive(bool timed, int timeout_ms);
    // Both reads: n bytes, receiving with or without a wait of timeout_ms.
    int64_t gather(char* data, size_t n, bool timed, int timeout_ms);
    // n buffered bytes out to data.
    int64_t take(char* data, size_t n);
    // Before a write of a stream made with OpenWithoutWaiting: the target
    // moves to the address its host name has now, when one is known without
    // waiting.
    void followName();

    std::string m_host;
    uint16_t m_port = 0;
    int m_socket = -1;
    std::unique_ptr<sockaddr_in> m_own;
    std::unique_ptr<sockaddr_in> m_peer;
    bool m_nonblocking = false;
    bool m_good = false;
    char m_buffer[UDP_STREAM_BUFFER_SIZE];
    size_t m_end = 0; // fill end
    size_t m_pos = 0; // read position
    std::string m_error; // why the socket could not be made
    bool m_withoutWaiting = false; // made with OpenWithoutWaiting
    bool m_listening = false; // bound at its making: listens on own()
    bool m_lookUpFailed = false;
    std::unique_ptr<platform::HostLookUp> m_lookUp; // under way for openWithin()
    std::unique_ptr<platform::HostLookUp> m_follow; // under way for followName()
    std::chrono::steady_clock::time_point m_nextFollow {}; // after a failed one (platform::lookUpNow())
};
