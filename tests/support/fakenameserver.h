// A name server of the test's own: UDP and TCP (or TCP alone) on one port of
// one address, IPv4 or IPv6 with its scope ("fe80::53%lo"), port 53 for the
// system's resolver (in a network namespace of the test's own). Each A query
// of a name gets the reply set for it (else the one set for "*", else "no
// such name"), after that reply's delay; a query of another type of a name
// with an address gets no record after the same delay. Silent: never
// answered. Over TCP, each query of a connection is answered alike. A probe
// (answersProbe) tells when the server is reachable at its address.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kerlon::test {

class FakeNameServer {
public:
    enum class Reply { Address, NoSuchName, NoRecord, ServerFailure, Refused, NotImplemented, Silent };
    struct Answer {
        Reply reply = Reply::Address;
        std::string address = "127.0.2.7";
        int delayMs = 0;
    };

    // Serves on address:port, over UDP too unless tcpOnly; error() says why
    // it does not.
    FakeNameServer(const std::string& address, bool tcpOnly, int port = 53)
    {
        sockaddr_storage a {};
        socklen_t len = 0;
        if (!parse(address, port, &a, &len)) {
            m_error = "not an address: " + address;
            return;
        }
        if (!tcpOnly) m_udp = bound(SOCK_DGRAM, a, len);
        m_tcp = bound(SOCK_STREAM, a, len);
        m_address = a;
        m_addressLen = len;
        m_tcpOnly = tcpOnly;
        if ((!tcpOnly && m_udp < 0) || m_tcp < 0 || ::listen(m_tcp, 16) != 0) {
            m_error = "cannot serve on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
            return;
        }
        m_thread = std::thread([this] { serve(); });
    }
    ~FakeNameServer()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        for (int fd : { m_udp, m_tcp })
            if (fd >= 0) ::close(fd);
        for (const Connection& c : m_connections)
            ::close(c.fd);
    }
    FakeNameServer(const FakeNameServer&) = delete;
    FakeNameServer& operator=(const FakeNameServer&) = delete;

    bool good() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    // What A queries of name (lower case, no trailing dot; "*": every name
    // not set) get from now on.
    void set(const std::string& name, const Answer& answer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers[name] = answer;
    }
    // A queries so far (the probes not counted).
    int queries() const { return m_queries; }

    // The name of the probes: answered "no such name" at once, whatever is
    // set for "*".
    static constexpr const char* kProbeName = "probe.kerlon.invalid";
    // Whether a query of kProbeName, sent to the server's address as a
    // resolver sends one (over UDP, or over TCP for a server on TCP alone)
    // and asked again every 100 ms, is answered within patienceMs: the
    // address is usable (a new address's routes are in place) and the server
    // reads its port.
    bool answersProbe(int patienceMs) const
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
        std::string query
            = { '\x4b', '\x4c', 1, 0, 0, 1, 0, 0, 0, 0, 0, 0 }; // id, recursion desired, one question
        const std::string name = kProbeName;
        for (size_t begin = 0; begin <= name.size();) {
            const size_t dot = std::min(name.find('.', begin), name.size());
            query += static_cast<char>(dot - begin);
            query += name.substr(begin, dot - begin);
            begin = dot + 1;
        }
        query += std::string { 0, 0, 1, 0, 1 }; // the root, type A, class IN
        if (m_tcpOnly) query.insert(0, std::string { 0, static_cast<char>(query.size()) });
        while (std::chrono::steady_clock::now() < until) {
            const int fd
                = ::socket(m_address.ss_family, (m_tcpOnly ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
            bool answered = false;
            if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&m_address), m_addressLen) == 0
                && ::send(fd, query.data(), query.size(), MSG_NOSIGNAL)
                    == static_cast<ssize_t>(query.size())) {
                pollfd p { fd, POLLIN, 0 };
                char buf[512];
                answered = ::poll(&p, 1, 100) > 0 && ::recv(fd, buf, sizeof(buf), 0) > 0;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (fd >= 0) ::close(fd);
            if (answered) return true;
        }
        return false;
    }

private:
    struct Connection {
        int fd;
        std::string in; // bytes of queries not yet whole
    };
    struct Due {
        std::chrono::steady_clock::time_point at;
        int fd; // a TCP connection, or -1: UDP to peer
        sockaddr_storage peer;
        socklen_t peerLen;
        std::string message;
    };

    static bool parse(const std::string& text, int port, sockaddr_storage* a, socklen_t* len)
    {
        const auto percent = text.find('%');
        const std::string host = text.substr(0, percent);
        auto* v4 = reinterpret_cast<sockaddr_in*>(a);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(a);
        if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<uint16_t>(port));
            *len = sizeof(*v4);
            return true;
        }
        if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return false;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        if (percent != std::string::npos) v6->sin6_scope_id = ::if_nametoindex(text.substr(percent + 1).c_str());
        *len = sizeof(*v6);
        return true;
    }

    static int bound(int type, const sockaddr_storage& a, socklen_t len)
    {
        const int fd = ::socket(a.ss_family, type | SOCK_CLOEXEC, 0);
        const int one = 1;
        if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), len) == 0) return fd;
        const int err = errno;
        if (fd >= 0) ::close(fd);
        errno = err;
        return -1;
    }

    // The answer to one query (its header and question) and its delay, or
    // nothing (not a query, or silent).
    std::string answer(const std::string& query, int* delayMs)
    {
        const size_t n = query.size();
        if (n < 12) return std::string();
        size_t end = 12; // past the question's name and its type and class
        while (end < n && query[end] != 0)
            end += static_cast<unsigned char>(query[end]) + 1;
        end += 5;
        if (end > n) return std::string();
        const bool a = query[end - 4] == 0 && query[end - 3] == 1;
        std::string name;
        for (size_t i = 12; i < end - 5; i += static_cast<unsigned char>(query[i]) + 1)
            name += (name.empty() ? "" : ".") + query.substr(i + 1, static_cast<unsigned char>(query[i]));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        Answer set;
        if (name == kProbeName) {
            set = Answer { Reply::NoSuchName, "", 0 };
        } else {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_answers.find(name);
            if (it == m_answers.end()) it = m_answers.find("*");
            set = it != m_answers.end() ? it->second : Answer { Reply::NoSuchName, "", 0 };
            if (a) ++m_queries;
        }
        *delayMs = set.delayMs;
        if (set.reply == Reply::Silent) return std::string();
        in_addr address {};
        const bool record
            = set.reply == Reply::Address && a && ::inet_pton(AF_INET, set.address.c_str(), &address) == 1;
        const char rcode = set.reply == Reply::NoSuchName ? 3
            : set.reply == Reply::ServerFailure            ? 2
            : set.reply == Reply::Refused                  ? 5
            : set.reply == Reply::NotImplemented           ? 4
                                                           : 0;
        std::string r = query.substr(0, end);
        r[2] = static_cast<char>(0x85 | (query[2] & 0x01)); // an answer, authoritative, recursion as asked
        r[3] = static_cast<char>(0x80 | rcode);
        r[4] = 0, r[5] = 1; // one question
        r[6] = 0, r[7] = record ? 1 : 0;
        for (int i = 8; i < 12; ++i)
            r[i] = 0;
        if (record) {
            // The question's name, type A, class IN, 60 s, the address.
            const char head[] = { '\xc0', 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4 };
            r.append(head, sizeof(head));
            r.append(reinterpret_cast<const char*>(&address), 4);
        }
        return r;
    }

    void queue(const std::string& query, int fd, const sockaddr_storage& peer, socklen_t peerLen)
    {
        int delayMs = 0;
        std::string r = answer(query, &delayMs);
        if (r.empty()) return;
        if (fd >= 0) r.insert(0, std::string { static_cast<char>(r.size() >> 8), static_cast<char>(r.size()) });
        m_due.push_back({ std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs), fd, peer, peerLen,
            std::move(r) });
    }

    void serve()
    {
        using Clock = std::chrono::steady_clock;
        while (!m_stop) {
            std::vector<pollfd> fds { { m_udp, POLLIN, 0 }, { m_tcp, POLLIN, 0 } };
            for (const Connection& c : m_connections)
                fds.push_back({ c.fd, POLLIN, 0 });
            int timeoutMs = 20;
            for (const Due& d : m_due)
                timeoutMs = std::min<int>(timeoutMs,
                    static_cast<int>(std::max<long long>(0,
                        std::chrono::ceil<std::chrono::milliseconds>(d.at - Clock::now()).count())));
            ::poll(fds.data(), fds.size(), timeoutMs);
            // Replies that are due.
            const auto now = Clock::now();
            for (auto it = m_due.begin(); it != m_due.end();) {
                if (it->at > now) {
                    ++it;
                    continue;
                }
                if (it->fd < 0)
                    ::sendto(m_udp, it->message.data(), it->message.size(), 0,
                        reinterpret_cast<const sockaddr*>(&it->peer), it->peerLen);
                else if (std::any_of(m_connections.begin(), m_connections.end(),
                             [&](const Connection& c) { return c.fd == it->fd; }))
                    ::send(it->fd, it->message.data(), it->message.size(), MSG_NOSIGNAL);
                it = m_due.erase(it);
            }
            if (fds[0].fd >= 0 && (fds[0].revents & POLLIN)) {
                char buf[512];
                sockaddr_storage from {};
                socklen_t len = sizeof(from);
                const ssize_t n = ::recvfrom(m_udp, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n > 0) queue(std::string(buf, static_cast<size_t>(n)), -1, from, len);
            }
            if (fds[1].revents & POLLIN) {
                const int fd = ::accept4(m_tcp, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) m_connections.push_back({ fd, std::string() });
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                auto c = std::find_if(m_connections.begin(), m_connections.end(),
                    [&](const Connection& k) { return k.fd == fds[i].fd; });
                char buf[512];
                const ssize_t n = ::recv(c->fd, buf, sizeof(buf), 0);
                if (n <= 0) {
                    ::close(c->fd);
                    m_connections.erase(c);
                    continue;
                }
                c->in.append(buf, static_cast<size_t>(n));
                // Each whole query: a two-byte length and its bytes.
                while (c->in.size() >= 2) {
                    const size_t len = (static_cast<unsigned char>(c->in[0]) << 8) | static_cast<unsigned char>(c->in[1]);
                    if (c->in.size() < 2 + len) break;
                    queue(c->in.substr(2, len), c->fd, sockaddr_storage {}, 0);
                    c->in.erase(0, 2 + len);
                }
            }
        }
    }

    int m_udp = -1;
    int m_tcp = -1;
    sockaddr_storage m_address {};
    socklen_t m_addressLen = 0;
    bool m_tcpOnly = false;
    std::string m_error;
    std::vector<Connection> m_connections; // the serving thread's, as m_due
    std::vector<Due> m_due;
    mutable std::mutex m_mutex;
    std::map<std::string, Answer> m_answers;
    std::atomic<int> m_queries { 0 };
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

} // namespace kerlon::test
