// A TCP receiver (the u-blox port 127.0.0.1:4001) that drops the program twice:
// the end of the connection is a loss at once, and the program is connected
// again within 5 s of the receiver's return. Holds the CTest resource lock
// loopback_port_4001.
#include "kerlon_process.h"
#include "support/loopbacklistener.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <string>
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
    void drop()
    {
        if (m_conn >= 0) ::close(m_conn);
        if (m_listener >= 0) ::close(m_listener);
        m_conn = m_listener = -1;
    }

private:
    int m_listener = -1;
    int m_conn = -1;
};

} // namespace

TEST(KerlonRecovery4001, TcpReceiverDroppedTwiceIsConnectedAgainWithinFiveSeconds)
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
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        server.drop();
        // Noticed at once, not by the data-rate watchdog.
        EXPECT_TRUE(p.waitForOutput("[INFO] GPS Receiver lost, reopening...\n", 2, k)) << p.out();
        std::this_thread::sleep_for(std::chrono::seconds(2)); // away: a refused reopen or two
        ASSERT_TRUE(server.listen());
        const auto back = Clock::now();
        ASSERT_TRUE(server.accept(5)) << "not connected again within 5 s\n" << p.out();
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - back).count(), 5.0);
        ASSERT_TRUE(server.send(phase(k)));
        EXPECT_TRUE(p.waitForOutput("[INFO] GPS Receiver is back\n", 5, k)) << p.out();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    p.signal(SIGINT);
    ASSERT_EQ(p.wait(30), 0) << p.out() << p.err();
    const auto captures = filesLike(logs, "gps_", ".gps");
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_TRUE(kerlon::test::inOrder(readFile(captures[0]), { phase(0), phase(1), phase(2) }));
}
