// A TCP receiver (the u-blox port 127.0.0.1:4001) that drops the program twice:
// the end of the connection is a loss, and the program is connected again soon
// after the receiver's return. Holds the CTest resource lock loopback_port_4001.
#include "kerlon_process.h"
#include "support/loopbacklistener.h"
#include "support/tempdir.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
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

using kerlon::test::ClosedPort;
using kerlon::test::LoopbackListener;
using kerlon::test::Process;
using kerlon::test::TempDir;
using kerlon::test::filesLike;
using kerlon::test::readFile;

namespace {

using Clock = std::chrono::steady_clock;

// The receiver's server side on 127.0.0.1:4001: listens, serves one
// connection, and goes away (connection and listener closed) on drop().
class ReceiverServer {
public:
    ~ReceiverServer() { drop(); }

    // Listens again; false when the port stayed busy for 20 s.
    bool listen()
    {
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < end) {
            m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); // not inherited by the program
            const int one = 1;
            ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_port = htons(4001);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
        return kerlon::test::waitFor([&] {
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
    // that no closed connection holds port 4001 for a minute.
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

private:
    int m_listener = -1;
    int m_conn = -1;
};

} // namespace

// While the receiver is away (about 2 s) the attempts come 1, 3 and 7 s after the
// loss (the waits double from 1 s: at most 4 s here), so the program is back
// within seconds of the receiver's return; the limit of 20 s leaves a busy
// machine room and is still far below the waits of a schedule gone wrong (up to
// 60 s) or no attempt at all.
TEST(KerlonRecovery4001, TcpReceiverDroppedTwiceIsConnectedAgainSoonAfterItsReturn)
{
    TempDir dir("kerlon_recovery");
    const std::string logs = dir.path() + "/logs";
    ClosedPort closed;
    LoopbackListener output(LoopbackListener::Kind::Udp, 0);
    ASSERT_TRUE(closed.good() && output.good());
    ReceiverServer server;
    ASSERT_TRUE(server.listen()) << "127.0.0.1:4001 stayed busy";
    const std::string port = std::to_string(closed.port());
    Process p({ "-b", "127.0.0.1", "-p", port, "-N", "127.0.0.1:" + port, "-j", "ttyKERLONABSENT", "-O",
                  "udp:127.0.0.1:" + std::to_string(output.port()), "-k", logs, "-u", "-d", "tcp:127.0.0.1:4001",
                  "-r", "-x", "-S", "p" },
        dir.path());
    ASSERT_TRUE(server.accept(60)) << p.out() << p.err();
    ASSERT_TRUE(p.waitForOutput("Coorndiate System", 60)) << p.out() << p.err();

    auto phase = [](int k) { return "<kerlon-phase-" + std::to_string(k) + ">"; };
    ASSERT_TRUE(server.send(phase(0)));
    for (int k = 1; k <= 2; ++k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(server.readByTheProgram()) << p.out();
        server.drop();
        // Noticed by the end of the connection: the supervision's restart of a
        // silent receiver closes and opens it without this line.
        EXPECT_TRUE(p.waitForOutput("[INFO] GPS Receiver lost, reopening...\n", 30, k)) << p.out();
        std::this_thread::sleep_for(std::chrono::seconds(2)); // away: a refused reopen or two
        ASSERT_TRUE(server.listen());
        const auto back = Clock::now();
        ASSERT_TRUE(server.accept(20)) << "not connected again within 20 s\n" << p.out();
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - back).count(), 20.0);
        ASSERT_TRUE(server.send(phase(k)));
        EXPECT_TRUE(p.waitForOutput("[INFO] GPS Receiver is back\n", 30, k)) << p.out();
    }
    ASSERT_TRUE(server.readByTheProgram()) << p.out();
    p.signal(SIGINT);
    ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();
    const auto captures = filesLike(logs, "gps_", ".gps");
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_TRUE(kerlon::test::inOrder(readFile(captures[0]), { phase(0), phase(1), phase(2) }));
}
