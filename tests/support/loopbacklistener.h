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

// A loopback TCP port whose connects get no answer, as a host switched off or
// behind a firewall that drops them: a listener with a backlog of 0 that never
// accepts, its one queue place taken by a connection of its own, so that the
// kernel drops every further SYN. good() is false when the port could not be
// had or the queue did not fill.
class UnansweredPort {
public:
    explicit UnansweredPort(uint16_t port = 0, const std::string& host = "127.0.0.1");
    ~UnansweredPort() { gone(); }
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;

    bool good() const { return m_good; }
    uint16_t port() const { return m_port; }
    const std::string& host() const { return m_host; }
    // "host:port".
    std::string address() const { return m_host + ":" + std::to_string(m_port); }
    // Connects to the port that wait for an answer now (the system's table of
    // connections in SYN-SENT), from any process.
    int waitingConnects() const;
    // Stops listening: a connect still waiting for an answer is refused.
    void gone();

private:
    std::string m_host;
    int m_fd = -1;
    int m_filler = -1;
    uint16_t m_port = 0;
    bool m_good = false;
};

// A loopback address of this test process's own, 127.a.b.c drawn at random
// once (never 127.0.0.1): a test that serves one of the program's fixed
// receiver ports (3001-3007, 4001) there meets no other run's program or
// server on the same machine.
const std::string& ownLoopbackAddress();

} // namespace kerlon::test
