// A name server of the test's own, and the system resolver's calls made
// against such servers on a thread of their own.
#pragma once

#include "quorra/platform/resolver.h"

#include "support/tempdir.h"
#include "support/waitfor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kerlon::test {

// UDP and TCP on one port of a loopback address of this process's own, bound
// and listening before the constructor returns. Answer: every A query gets
// 127.0.2.7 (only those of known, when given: other names are answered "no
// such name"). Silent: no query is answered. Truncated: every query gets an
// empty answer marked truncated, and the TCP connections that follow are
// accepted and never answered. reply() sets what one name gets over UDP in
// place of the mode's.
class FakeNameServer {
public:
    enum class Mode { Answer, Silent, Truncated };
    enum class Reply { Address, NoSuchName, NoRecord, ServerFailure, Refused, NotImplemented, Silent };
    explicit FakeNameServer(Mode mode, const std::string& known = std::string())
        : m_mode(mode)
        , m_known(known)
    {
        const std::string address = "127.85." + std::to_string(::getpid() % 250 + 1) + ".53";
        for (int i = 0; i < 20 && m_tcp < 0; ++i) {
            closeAll();
            m_udp = bound(SOCK_DGRAM, address, 0);
            if (m_udp >= 0) m_tcp = bound(SOCK_STREAM, address, m_port);
            if (m_tcp >= 0 && ::listen(m_tcp, 8) != 0) closeAll();
        }
        if (m_tcp >= 0) m_thread = std::thread([this] { serve(); });
        m_servers = address + ":" + std::to_string(m_port);
    }
    ~FakeNameServer()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        closeAll();
        for (int fd : m_connections)
            ::close(fd);
    }
    FakeNameServer(const FakeNameServer&) = delete;
    FakeNameServer& operator=(const FakeNameServer&) = delete;
    bool good() const { return m_tcp >= 0; }
    // For ResolverSetup::servers: "ADDRESS:PORT".
    const std::string& servers() const { return m_servers; }
    int queries() const { return m_queries; }
    // A queries of name (lower case, no trailing dot).
    int queries(const std::string& name) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_asked.find(name);
        return it == m_asked.end() ? 0 : it->second;
    }
    int connections() const { return m_accepted; }
    // Connections the resolver closed.
    int closed() const { return m_closed; }
    // What A queries of name get from now on (address: for Reply::Address).
    void reply(const std::string& name, Reply r, const std::string& address = "127.0.2.7")
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_replies[name] = { r, address };
    }

private:
    struct Set {
        Reply reply;
        std::string address;
    };
    int bound(int type, const std::string& address, uint16_t port)
    {
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        socklen_t len = sizeof(a);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            if (fd >= 0) ::close(fd);
            return -1;
        }
        m_port = ntohs(a.sin_port);
        return fd;
    }
    void closeAll()
    {
        for (int* fd : { &m_udp, &m_tcp })
            if (*fd >= 0) ::close(*fd);
        m_udp = m_tcp = -1;
    }
    // What name gets: the reply set for it, else the mode's.
    Set replyFor(const std::string& name, bool a)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (a) ++m_asked[name];
        const auto it = m_replies.find(name);
        if (it != m_replies.end()) return it->second;
        if (m_mode == Mode::Silent) return { Reply::Silent, "" };
        return { m_known.empty() || name == m_known ? Reply::Address : Reply::NoSuchName, "127.0.2.7" };
    }
    // The answer to one query (its header and question), or nothing.
    std::string answer(const char* query, size_t n)
    {
        if (n < 12) return std::string();
        size_t end = 12; // past the question's name and its type and class
        while (end < n && query[end] != 0)
            end += static_cast<unsigned char>(query[end]) + 1;
        end += 5;
        if (end > n) return std::string();
        const bool a = query[end - 4] == 0 && query[end - 3] == 1;
        std::string name;
        for (size_t i = 12; i < end - 5; i += static_cast<unsigned char>(query[i]) + 1)
            name += (name.empty() ? "" : ".") + std::string(query + i + 1, static_cast<unsigned char>(query[i]));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        const Set set = replyFor(name, a);
        if (set.reply == Reply::Silent) return std::string();
        in_addr address {};
        const bool record = m_mode != Mode::Truncated && set.reply == Reply::Address && a
            && ::inet_pton(AF_INET, set.address.c_str(), &address) == 1;
        const char rcode = set.reply == Reply::NoSuchName ? 3
            : set.reply == Reply::ServerFailure            ? 2
            : set.reply == Reply::Refused                  ? 5
            : set.reply == Reply::NotImplemented           ? 4
                                                           : 0;
        std::string r(query, end);
        r[2] = static_cast<char>(0x81 | (m_mode == Mode::Truncated ? 0x02 : 0)); // an answer (, truncated)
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
    void serve()
    {
        while (!m_stop) {
            std::vector<pollfd> fds { { m_udp, POLLIN, 0 }, { m_tcp, POLLIN, 0 } };
            for (int fd : m_connections)
                fds.push_back({ fd, POLLIN, 0 });
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                char query[512];
                sockaddr_in from {};
                socklen_t len = sizeof(from);
                const ssize_t n = ::recvfrom(m_udp, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n > 0) {
                    ++m_queries;
                    const std::string r = answer(query, static_cast<size_t>(n));
                    if (!r.empty())
                        ::sendto(m_udp, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
                }
            }
            if (fds[1].revents & POLLIN) {
                const int fd = ::accept(m_tcp, nullptr, nullptr);
                if (fd >= 0) {
                    m_connections.push_back(fd);
                    ++m_accepted;
                }
            }
            // A connection is read (and never answered) until the resolver closes it.
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                char buf[512];
                if (::recv(fds[i].fd, buf, sizeof(buf), 0) <= 0) {
                    ::close(fds[i].fd);
                    m_connections.erase(std::find(m_connections.begin(), m_connections.end(), fds[i].fd));
                    ++m_closed;
                }
            }
        }
    }
    const Mode m_mode;
    const std::string m_known;
    int m_udp = -1;
    int m_tcp = -1;
    uint16_t m_port = 0;
    std::string m_servers;
    std::vector<int> m_connections; // the serving thread's
    mutable std::mutex m_mutex;
    std::map<std::string, Set> m_replies;
    std::map<std::string, int> m_asked;
    std::atomic<int> m_queries { 0 };
    std::atomic<int> m_accepted { 0 };
    std::atomic<int> m_closed { 0 };
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

// resolveIPv4With(host, ..., setup) on a thread of its own: its result and
// how long it took, or not ended within its bound and the patience.
struct Resolved {
    bool ended = false;
    bool found = false;
    in_addr address {};
    double ms = 0;
};

inline Resolved resolveOnAThread(const std::string& host, const platform::ResolverSetup& setup)
{
    using Clock = std::chrono::steady_clock;
    auto call = std::make_shared<Resolved>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([=] {
        const auto t0 = Clock::now();
        call->found = platform::resolveIPv4With(host, &call->address, setup);
        call->ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        *done = true;
    }).detach();
    Resolved r;
    r.ended = waitFor([&] { return done->load(); }, kPatienceS + platform::resolveBoundMs(host, setup) / 1000.0);
    if (r.ended) {
        r = *call;
        r.ended = true;
    }
    return r;
}

// The setup of a resolv.conf text (and RES_OPTIONS, LOCALDOMAIN), asking the
// hosts file and then servers (the test's own name servers) in place of the
// text's.
inline platform::ResolverSetup setupOf(const std::string& resolvConf, const std::vector<std::string>& servers,
    const char* resOptions = nullptr, const char* localDomain = nullptr)
{
    TempDir dir("resolver");
    platform::ResolverSetup setup = platform::readResolverSetup(dir.write("resolv.conf", resolvConf),
        dir.write("nsswitch.conf", "hosts: files dns\n"), resOptions, localDomain);
    setup.servers = servers;
    return setup;
}

} // namespace kerlon::test
