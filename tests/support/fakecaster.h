// A scripted NTRIP caster on 127.0.0.1 for tests of the NTRIP client: every
// connection gets one scripted reply, sent as separate blocks with a pause
// between them, and everything the client sends is recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kerlon::test {

struct CasterReply {
    // Blocks sent one after another (each in its own send, with TCP_NODELAY).
    std::vector<std::string> blocks;
    int pauseMs = 20; // pause before each block after the first, ms
    // After the last block: close the connection, or hold it open (silent)
    // until the client closes it or the caster is destroyed.
    bool close = true;
};

// Splits text into blocks at the given offsets (ascending, inside the text).
std::vector<std::string> splitAt(const std::string& text, const std::vector<size_t>& offsets);
// Reads a whole file as bytes (std::runtime_error when it cannot be read).
std::string fileText(const std::string& path);

class FakeCaster {
public:
    // Connection i gets replies[min(i, size - 1)]. Listens on a free port and
    // serves from the start: the caster's thread is running once the
    // constructor returns, however late a new thread starts.
    explicit FakeCaster(std::vector<CasterReply> replies);
    ~FakeCaster();
    FakeCaster(const FakeCaster&) = delete;
    FakeCaster& operator=(const FakeCaster&) = delete;

    bool good() const { return m_fd >= 0; }
    uint16_t port() const { return m_port; }

    // Connections accepted so far.
    int connections() const;
    // When each connection was accepted.
    std::vector<std::chrono::steady_clock::time_point> acceptTimes() const;
    // Everything received on connection i (the request first); empty when
    // there is no such connection.
    std::string received(int i) const;
    // Waits until n connections have ended (reply sent and closed, or the
    // client left); false on time-out.
    bool waitFinished(int n, int timeoutMs) const;

private:
    void loop();
    void serve(int conn, const CasterReply& reply);

    std::vector<CasterReply> m_replies;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_running { true };
    std::thread m_thread;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_received;
    std::vector<std::chrono::steady_clock::time_point> m_acceptTimes;
    int m_finished = 0;
    bool m_serving = false; // the thread runs its loop
};

} // namespace kerlon::test
