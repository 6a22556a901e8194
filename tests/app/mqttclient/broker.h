// A real mosquitto broker on a free loopback port, and the mosquitto_sub /
// mosquitto_pub command-line clients as independent peers, for the MQTT tests.
#pragma once

#include "support/tempdir.h"
#include "support/waitfor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kerlon::test {

// A free TCP port on the loopback address host (bound to port 0 and released).
// A test that listens on it only later (a broker that comes late) names a
// loopback address of its own, where no other run of the suite takes the port
// meanwhile.
inline int freeLoopbackPort(const std::string& host = "127.0.0.1")
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

inline bool portAccepts(int port, const std::string& host = "127.0.0.1")
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Runs argv with standard output and error appended to outFile ("" = /dev/null).
inline pid_t spawnProcess(const std::vector<std::string>& args, const std::string& outFile)
{
    std::vector<char*> argv;
    for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = outFile.empty() ? "/dev/null" : outFile;
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

inline int waitProcess(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void endProcess(pid_t& pid)
{
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    waitProcess(pid);
    pid = -1;
}

inline std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A mosquitto broker listening on host:port (a loopback address) with its own
// configuration.
// extraConfig is appended to the configuration (password and ACL files).
class Broker {
public:
    explicit Broker(const std::string& extraConfig = "", int port = 0, const std::string& host = "127.0.0.1")
        : m_dir("kerlon_mqtt"), m_host(host), m_port(port ? port : freeLoopbackPort(host))
    {
        m_config = extraConfig;
        start();
    }
    ~Broker() { stop(); }
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    void start()
    {
        {
            std::ofstream conf(m_dir.file("mosquitto.conf"));
            conf << "listener " << m_port << " " << m_host << "\n"
                 << "persistence false\n";
            // Started as root the broker would switch to its own user, which cannot
            // read the test's private folder: keep the current user.
            if (const passwd* pw = ::getpwuid(::geteuid())) conf << "user " << pw->pw_name << "\n";
            if (m_config.empty())
                conf << "allow_anonymous true\n";
            else
                conf << m_config;
        }
        m_pid = spawnProcess({"mosquitto", "-c", m_dir.file("mosquitto.conf")}, m_dir.file("broker.log"));
        if (!waitFor([&] { return portAccepts(m_port, m_host); }))
            throw std::runtime_error("broker did not start: " + readText(m_dir.file("broker.log")));
    }
    void stop() { endProcess(m_pid); }

    int port() const { return m_port; }
    const std::string& host() const { return m_host; }
    const TempDir& dir() const { return m_dir; }

    // mosquitto_pub of one message; extra arguments (login) appended. Returns its exit code.
    int publish(const std::string& topic, const std::string& payload,
        const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> a = {"mosquitto_pub", "-h", m_host, "-p",
            std::to_string(m_port), "-t", topic};
        if (payload.empty()) {
            a.push_back("-n"); // a zero-length message
        } else {
            a.push_back("-m");
            a.push_back(payload);
        }
        a.insert(a.end(), extra.begin(), extra.end());
        return waitProcess(spawnProcess(a, ""));
    }

private:
    TempDir m_dir;
    std::string m_host;
    int m_port;
    std::string m_config;
    pid_t m_pid = -1;
};

// mosquitto_sub -v on a topic filter, recording every message it receives as
// "topic payload" lines (a payload may span lines). Ready once it has seen a
// probe message published after it started.
class Recorder {
public:
    Recorder(const Broker& broker, const std::string& filter, const std::vector<std::string>& extra = {})
        : m_file(broker.dir().file("sub" + std::to_string(++counter()) + ".txt"))
    {
        std::vector<std::string> a = {"mosquitto_sub", "-h", broker.host(), "-p",
            std::to_string(broker.port()), "-v", "-t", filter, "-t", "probe/#"};
        a.insert(a.end(), extra.begin(), extra.end());
        m_pid = spawnProcess(a, m_file);
        const bool ready = waitFor([&] {
            broker.publish("probe/ready", "1", extra);
            return readText(m_file).find("probe/ready 1") != std::string::npos;
        });
        if (!ready) throw std::runtime_error("mosquitto_sub did not subscribe");
    }
    ~Recorder() { endProcess(m_pid); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    std::string text() const { return readText(m_file); }
    // Times `needle` occurs in the recording.
    size_t count(const std::string& needle) const
    {
        const std::string t = text();
        size_t n = 0;
        for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + needle.size())) ++n;
        return n;
    }

private:
    static int& counter()
    {
        static int n = 0;
        return n;
    }
    std::string m_file;
    pid_t m_pid = -1;
};

// A broker address on 127.0.0.1 whose connections never complete. NoHandshake:
// a listener with a backlog of 0 that never accepts, its one queue place taken
// by a connection of its own, so that the kernel leaves every further SYN
// unanswered and a connect() hangs as behind a firewall that drops it.
// NoAnswer: the connection is made (the kernel queues it), but no CONNACK ever
// comes.
class SilentBroker {
public:
    enum class Kind { NoHandshake, NoAnswer };
    explicit SilentBroker(Kind kind)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
            || ::listen(m_listener, kind == Kind::NoHandshake ? 0 : 16) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no loopback listener");
        m_port = ntohs(a.sin_port);
        if (kind == Kind::NoAnswer) return;
        m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(m_filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Until the queue is full (the filler's handshake is done): one more
        // connection stays pending.
        pollfd filled { m_filler, POLLOUT, 0 };
        ::poll(&filled, 1, static_cast<int>(kPatienceS * 1000));
        m_probe = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(m_probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~SilentBroker()
    {
        for (int fd : { m_probe, m_filler, m_listener })
            if (fd >= 0) ::close(fd);
    }
    SilentBroker(const SilentBroker&) = delete;
    SilentBroker& operator=(const SilentBroker&) = delete;

    int port() const { return m_port; }
    // NoHandshake: whether a connection to it stays pending (the kernel answers no SYN).
    bool connectHangs() const
    {
        if (m_probe < 0) return false;
        pollfd p { m_probe, POLLOUT, 0 };
        return ::poll(&p, 1, 300) == 0;
    }

private:
    int m_listener = -1;
    int m_filler = -1;
    int m_probe = -1;
    int m_port = 0;
};

} // namespace kerlon::test
