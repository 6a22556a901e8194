// A loopback TCP peer that accepts a connection and then reads nothing until
// told to: an output consumer, a caster or a broker that stopped reading. Its
// receive buffer and segment size are small, set on the listening socket
// before the accept, so that the connecting side's send buffer stays small
// too (on loopback it would start at megabytes) and fills after some ten
// kilobytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kerlon::test {

class DeafPeer {
public:
    // On the accepted connection, on the peer's thread: greet once (read a
    // request, answer a handshake; may be empty), then talk every 20 ms (send
    // data that keeps the other side busy; may be empty).
    using Greet = std::function<void(int fd)>;
    using Talk = std::function<void(int fd)>;

    // Listens on a free port; the peer's thread is running once the
    // constructor returns, however late a new thread starts.
    explicit DeafPeer(Greet greet = {}, Talk talk = {});
    ~DeafPeer();
    DeafPeer(const DeafPeer&) = delete;
    DeafPeer& operator=(const DeafPeer&) = delete;

    bool good() const { return m_port != 0; }
    uint16_t port() const { return m_port; }
    // A connection was accepted (and greeted).
    bool connected() const { return m_connected.load(); }
    // From now on everything that comes is read and kept.
    void startReading() { m_reading = true; }
    // What was read since startReading().
    std::string received() const;
    // Ends the connection with a reset (a send that waits for room ends) and
    // accepts no other.
    void reset();

private:
    void run();

    Greet m_greet;
    Talk m_talk;
    int m_listener = -1;
    std::atomic<int> m_conn { -1 };
    uint16_t m_port = 0;
    std::atomic<bool> m_connected { false };
    std::atomic<bool> m_reading { false };
    std::atomic<bool> m_stop { false };
    std::atomic<bool> m_serving { false }; // the thread runs
    std::atomic<bool> m_resetRequested { false };
    mutable std::mutex m_mutex;
    std::string m_received;
    std::thread m_thread;
};

// Reads from fd until the text holds `end` (a request's blank line), at most
// 30 s; what was read.
std::string readUntil(int fd, const std::string& end);

} // namespace kerlon::test
