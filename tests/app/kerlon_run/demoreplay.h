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

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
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
        // Free ports are free only when asked: another run of the suite may
        // take one before the replay or the caster binds it (str2str's caster
        // binds every address), and two asks may give the same port. A
        // listener that cannot bind ends at once, and the ports are drawn
        // again.
        for (int attempt = 0; attempt < 5 && !good(); ++attempt)
            startOn(options);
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
    // Three distinct free loopback ports.
    static std::vector<int> distinctPorts()
    {
        std::vector<int> ports;
        while (ports.size() < 3) {
            const int port = freeLoopbackPort();
            if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
        }
        return ports;
    }
    // The process has ended (reaped here); pid is then -1.
    static bool ended(pid_t& pid)
    {
        int status = 0;
        if (pid <= 0 || ::waitpid(pid, &status, WNOHANG) != pid) return pid <= 0;
        pid = -1;
        return true;
    }
    // One attempt at the replay and the caster on ports drawn afresh; what
    // could not bind is ended.
    void startOn(const std::vector<std::string>& options)
    {
        end();
        const std::string root = KERLON_SOURCE_DIR;
        const std::string ready = m_dir.file("replay.ready");
        ::unlink(ready.c_str());
        const std::vector<int> ports = distinctPorts();
        const int ubx = ports[0];
        const int rtcm = ports[1];
        casterPort = ports[2];
        std::vector<std::string> args = { "/usr/bin/python3", root + "/scripts/replay.py", "--ubx",
            root + "/data/demo/ublox.ubx", "--rtcm", root + "/data/demo/tarvo.rtcm3", "--ubx-port",
            std::to_string(ubx), "--rtcm-port", std::to_string(rtcm), "--ready", ready };
        args.insert(args.end(), options.begin(), options.end());
        m_replay = spawnProcess(args, m_dir.file("replay.log"));
        if (!waitFor([&] { return ::access(ready.c_str(), F_OK) == 0 || ended(m_replay); }, 60) || m_replay <= 0)
            return;
        // Without the caster's time-out for a silent stream (10 s): the replay
        // is silent until start(). A port that accepts while the caster has
        // ended is another run's.
        m_caster = spawnProcess({ "str2str", "-in", "tcpcli://127.0.0.1:" + std::to_string(rtcm), "-out",
                                    "ntripc://user:pass@:" + std::to_string(casterPort) + "/DEMO", "-s", "0" },
            m_dir.file("str2str.log"));
        if (!waitFor([&] { return ended(m_caster) || portAccepts(casterPort); }, 60) || ended(m_caster)) return;
        m_ubxPort = ubx;
    }

    const TempDir& m_dir;
    pid_t m_replay = -1;
    pid_t m_caster = -1;
    int m_ubxPort = 0;
    std::unique_ptr<Bridge> m_bridge;
};

} // namespace kerlon::test
