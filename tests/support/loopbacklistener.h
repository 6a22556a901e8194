// A TCP or UDP listener on a loopback address for tests of the programs' clients.
#pragma once

#include <cstdint>
#include <string>

namespace kerlon::test {

class LoopbackListener {
public:
    enum class Kind { Tcp, Udp };

    // Binds host:port (port 0: a free port). A fixed port that is in use (another test
    // run on the machine) is tried again until busyWaitMs has passed.
    LoopbackListener(Kind kind, uint16_t port, const std::string& host = "127.0.0.1", int busyWaitMs = 20000);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool good() const { return m_fd >= 0; }
    uint16_t port() const { return m_port; }

    // TCP: waits up to timeoutMs for a connection and keeps it; true when one came.
    bool accept(int timeoutMs);
    // Bytes from the accepted connection (TCP) or one datagram (UDP), waiting up to
    // timeoutMs for the first byte.
    std::string receive(int timeoutMs);

private:
    Kind m_kind;
    int m_fd = -1;
    int m_conn = -1;
    uint16_t m_port = 0;
};

// A loopback port that refuses connections: a TCP socket bound to it that never
// listens, so that nothing else can listen there meanwhile. good() is false when
// the port is taken.
class ClosedPort {
public:
    explicit ClosedPort(uint16_t port = 0);
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    bool good() const { return m_fd >= 0; }
    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

} // namespace kerlon::test
