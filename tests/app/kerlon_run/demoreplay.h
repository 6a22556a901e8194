// The demo's recorded scenario (data/demo) replayed on loopback for the
// process tests: scripts/replay.py paces the u-blox stream and the TARVO
// correction stream on one clock, RTKLIB's str2str serves the corrections as
// NTRIP caster (mount point DEMO, login user:pass), and a bridge copies the
// u-blox stream into a pseudo-terminal that the program opens as its serial
// receiver (the u-blox network port would be 4001, which tests share). The
// replay's clock starts once the bridge is connected: a test starts it when
// the program is up, so that a start-up slowed by a busy machine misses no
// corrections while the receiver's epochs wait in the terminal.
#pragma once

#include "support/pty.h"
#include "support/tempdir.h"

#include "../mqttclient/broker.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kerlon::test {

// Copies what a TCP server sends into a terminal and drains what the program
// writes back, until stopped.
class Bridge {
public:
    Bridge(int port, const Pty& pty)
        : m_pty(pty)
    {
        m_thread = std::thread([this, port] { run(port); });
    }
    ~Bridge()
    {
        m_stop = true;
        m_thread.join();
    }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

private:
    void run(int port)
    {
        int fd = -1;
        while (!m_stop && fd < 0) {
            fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
                ::close(fd);
                fd = -1;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        // A terminal that nobody reads any more (the program ended) fills up:
        // the writes wait for room or the stop, never without end.
        ::fcntl(m_pty.master, F_SETFL, ::fcntl(m_pty.master, F_GETFL) | O_NONBLOCK);
        char buf[4096];
        while (!m_stop && fd >= 0) {
            pollfd p[2] = { { fd, POLLIN, 0 }, { m_pty.master, POLLIN, 0 } };
            if (::poll(p, 2, 100) <= 0) continue;
            if (p[0].revents) {
                const ssize_t n = ::read(fd, buf, sizeof(buf));
                if (n <= 0) break;
                for (ssize_t done = 0; done < n && !m_stop;) {
                    const ssize_t w = ::write(m_pty.master, buf + done, static_cast<size_t>(n - done));
                    if (w > 0) {
                        done += w;
                        continue;
                    }
                    if (w < 0 && errno != EAGAIN) break;
                    pollfd room { m_pty.master, POLLOUT, 0 };
                    ::poll(&room, 1, 100);
                }
            }
            if (p[1].revents & POLLIN) (void)!::read(m_pty.master, buf, sizeof(buf));
        }
        if (fd >= 0) ::close(fd);
    }

    const Pty& m_pty;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

// The replay, the caster and the bridge, started in the folder's files
// (replay.log, str2str.log); all ended with the object.
class DemoReplay {
public:
    // options: further options of scripts/replay.py (--speed, --minutes, ...).
    DemoReplay(const TempDir& dir, const std::vector<std::string>& options)
        : m_dir(dir)
    {
        makeRaw(receiver.slave);
        const std::string root = KERLON_SOURCE_DIR;
        const int ubx = freeLoopbackPort();
        const int rtcm = freeLoopbackPort();
        casterPort = freeLoopbackPort();
        std::vector<std::string> args = { "/usr/bin/python3", root + "/scripts/replay.py", "--ubx",
            root + "/data/demo/ublox.ubx", "--rtcm", root + "/data/demo/tarvo.rtcm3", "--ubx-port",
            std::to_string(ubx), "--rtcm-port", std::to_string(rtcm), "--ready", dir.file("replay.ready") };
        args.insert(args.end(), options.begin(), options.end());
        m_replay = spawnProcess(args, dir.file("replay.log"));
        if (!waitFor([&] { return ::access(dir.file("replay.ready").c_str(), F_OK) == 0; }, 60)) return;
        // Without the caster's time-out for a silent stream (10 s): the replay
        // is silent until start().
        m_caster = spawnProcess({ "str2str", "-in", "tcpcli://127.0.0.1:" + std::to_string(rtcm), "-out",
                                    "ntripc://user:pass@:" + std::to_string(casterPort) + "/DEMO", "-s", "0" },
            dir.file("str2str.log"));
        if (!waitFor([&] { return portAccepts(casterPort); }, 60)) return;
        m_ubxPort = ubx;
    }
    ~DemoReplay() { end(); }
    DemoReplay(const DemoReplay&) = delete;
    DemoReplay& operator=(const DemoReplay&) = delete;

    // The replay listens and the caster accepts.
    bool good() const { return m_ubxPort != 0; }
    // Connects the bridge: both streams begin 3 s later (the replay's settle
    // time), from their start.
    void start() { m_bridge = std::make_unique<Bridge>(m_ubxPort, receiver); }
    // The logs of the replay and the caster, for failure messages.
    std::string logs() const
    {
        return readFile(m_dir.file("replay.log")) + "\n--- str2str ---\n"
            + readFile(m_dir.file("str2str.log"));
    }
    // Stops the bridge and ends the caster and the replay.
    void end()
    {
        m_bridge.reset();
        if (m_caster > 0) endProcess(m_caster);
        if (m_replay > 0) endProcess(m_replay);
    }

    Pty receiver; // the program's serial receiver: receiver.name
    int casterPort = 0;

private:
    const TempDir& m_dir;
    pid_t m_replay = -1;
    pid_t m_caster = -1;
    int m_ubxPort = 0;
    std::unique_ptr<Bridge> m_bridge;
};

} // namespace kerlon::test
