// The server side of a receiver served over TCP on a fixed port (the receiver
// ports 3001-3007 and 4001 the program accepts) of a loopback address:
// listens, serves one connection, and goes away (connection and listener
// closed: connections are refused) on drop(). The process tests serve it on
// their own address (ownLoopbackAddress()), so that no other run on the
// machine meets it or their program.
#pragma once

#include "support/waitfor.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kerlon::test {

class ReceiverServer {
public:
    ReceiverServer(const std::string& host, uint16_t port)
        : m_host(host)
        , m_port(port)
    {
    }
    ~ReceiverServer() { drop(); }
    ReceiverServer(const ReceiverServer&) = delete;
    ReceiverServer& operator=(const ReceiverServer&) = delete;

    // Listens again; false when the port stayed busy for 20 s.
    bool listen()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); // not inherited by the program
            const int one = 1;
            ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_port = htons(m_port);
            ::inet_pton(AF_INET, m_host.c_str(), &a.sin_addr);
            if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(m_listener, 4) == 0)
                return true;
            ::close(m_listener);
            m_listener = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    bool accept(double timeoutS)
    {
        pollfd p = { m_listener, POLLIN, 0 };
        if (::poll(&p, 1, static_cast<int>(timeoutS * 1000)) <= 0) return false;
        m_conn = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        return m_conn >= 0;
    }
    bool send(const std::string& s) { return ::send(m_conn, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
    // Waits until the program has read everything sent: its system acknowledged
    // it (this side's send queue is empty) and its socket holds none of it
    // unread (the receive queue that /proc/net/tcp shows); false after 30 s.
    bool readByTheProgram() const
    {
        sockaddr_in program {}, own {};
        socklen_t len = sizeof(program);
        if (::getpeername(m_conn, reinterpret_cast<sockaddr*>(&program), &len) != 0) return false;
        len = sizeof(own);
        if (::getsockname(m_conn, reinterpret_cast<sockaddr*>(&own), &len) != 0) return false;
        // The program's side: its address, then ours, as the kernel prints them.
        char addresses[64];
        std::snprintf(addresses, sizeof addresses, "%08X:%04X %08X:%04X", program.sin_addr.s_addr,
            ntohs(program.sin_port), own.sin_addr.s_addr, ntohs(own.sin_port));
        return waitFor([&] {
            int unacknowledged = 0;
            if (::ioctl(m_conn, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged > 0) return false;
            std::ifstream tcp("/proc/net/tcp");
            for (std::string line; std::getline(tcp, line);) {
                const size_t at = line.find(addresses);
                unsigned state = 0, queued = 0, unread = 0;
                if (at != std::string::npos
                    && std::sscanf(line.c_str() + at + std::strlen(addresses), " %x %x:%x", &state, &queued, &unread)
                        == 3)
                    return unread == 0;
            }
            return false;
        });
    }
    // Resets the connection (what was sent stays readable for the program), so
    // that no closed connection holds the port for a minute, and stops listening.
    void drop()
    {
        if (m_conn >= 0) {
            const linger reset { 1, 0 };
            ::setsockopt(m_conn, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
            ::close(m_conn);
        }
        if (m_listener >= 0) ::close(m_listener);
        m_conn = m_listener = -1;
    }

    // "host:port".
    std::string address() const { return m_host + ":" + std::to_string(m_port); }

private:
    std::string m_host;
    uint16_t m_port;
    int m_listener = -1;
    int m_conn = -1;
};

} // namespace kerlon::test
