/*
 * Drives the socket helpers and the TCP and UDP wrappers over real loopback sockets, checking
 * return values, descriptor state and the exact text printed to standard output and standard
 * error. A test takes a port from freePort(), sets up the listening or bound end first and then
 * the client, all on one thread. That works because the kernel queues connections and datagrams
 * until the test gets round to accepting or receiving them. Blocking reads and accepts come after
 * readable(), so lost data shows up as a failed check and not as a hang. Captures must start
 * before the call that prints, since several constructors print or fail as they run.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "quorra/net/address.h"
#include "quorra/net/net.h"
#include "quorra/net/sockutils.h"
#include "quorra/net/tcpsocket.h"
#include "quorra/net/udpsocket.h"

namespace {

using net::INVALID_SOCKET;

// Expected message prefixes. In the checks below, kError lines arrive on standard error and kInfo
// lines on standard output, so a test has to capture the right stream. The comparisons are exact,
// trailing space included.
const std::string kError = "[ERROR] ";
const std::string kInfo = "[INFO ] ";

// A loopback port that was free a moment ago (the system's choice for port 0).
uint16_t freePort(int type)
{
    // The type has to match the later use: TCP and UDP ports are separate spaces, so a port free
    // for SOCK_DGRAM may be taken for SOCK_STREAM.
    const int s = ::socket(AF_INET, type, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // Overwrites a with the address really bound; until here sin_port is still the 0 from the
    // initialiser. len is read as the buffer size and written back as the size used.
    EXPECT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ::close(s);
    return ntohs(a.sin_port);
}

// True when fd becomes readable within ms milliseconds (keeps a failing test
// from blocking for ever in a read; generous for a busy machine).
bool readable(int fd, int ms = 30000)
{
    // A listening socket counts as readable when a connection is waiting, and a stream also does
    // at its end, so the same helper guards accept, read and the half-close check.
    pollfd p { fd, POLLIN, 0 };
    // With one entry poll gives 1 for an event, 0 for a time-out and -1 for an error; the last two
    // both come out as false.
    return ::poll(&p, 1, ms) == 1;
}

// Asks for the descriptor flags, which changes nothing and fails once the number is closed. The
// kernel hands out freed numbers again, so call this straight after the expected close, before
// anything else opens a descriptor.
bool isOpen(int fd)
{
    return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
}

// The local address of fd as "ip:port", the same form pear() returns. What one end calls its local
// address is what the other end must see as its peer.
std::string localEnd(int fd)
{
    sockaddr_in a {};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof(buf));
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

// Only a changed view of the same memory, with no copy. The length is lost, so callers pass it
// themselves, without the terminator: "hello" goes out as 5 bytes.
const unsigned char* bytes(const char* s)
{
    return reinterpret_cast<const unsigned char*>(s);
}

// Needs the length because received data has no terminator; the buffers here are reused and may
// still hold bytes of an earlier message after the first n.
std::string text(const unsigned char* b, size_t n)
{
    return std::string(reinterpret_cast<const char*>(b), n);
}

// ------------------------------------------------------------------ utils

TEST(NetUtils, OpensocketResolvesAndFillsTheRecord)
{
    sockaddr_in rec;
    // Fills the record with a non-zero pattern, so that a field opensocket leaves alone is
    // noticed. With a zeroed record the sin_zero check below would pass even if nothing were
    // written there.
    std::memset(&rec, 0xab, sizeof(rec));
    const int s = net::utils::opensocket(AF_INET, SOCK_DGRAM, "localhost", 5000, &rec, true);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(rec.sin_family, AF_INET);
    EXPECT_EQ(rec.sin_port, htons(5000));
    EXPECT_EQ(rec.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    for (unsigned char z : rec.sin_zero)
        EXPECT_EQ(z, 0);
    // Starts at the value that would fail the check, so a pass means getsockopt really reported
    // the option as set.
    int on = 0;
    socklen_t len = sizeof(on);
    ASSERT_EQ(::getsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, &len), 0);
    EXPECT_NE(on, 0);
    int type = 0;
    // getsockopt writes the size back into len, so it is set again before each further query.
    len = sizeof(type);
    ASSERT_EQ(::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_DGRAM);
    ::close(s);

    // The same record is used again without clearing, which shows that a second call replaces the
    // earlier address.
    const int t = net::utils::opensocket(AF_INET, SOCK_STREAM, "127.1.2.3", 8080, &rec, false);
    ASSERT_NE(t, INVALID_SOCKET);
    EXPECT_EQ(rec.sin_addr.s_addr, inet_addr("127.1.2.3"));
    // on is still non-zero from the first socket, so the 0 expected below must come from this
    // query: passing false leaves SO_REUSEADDR off.
    len = sizeof(on);
    ASSERT_EQ(::getsockopt(t, SOL_SOCKET, SO_REUSEADDR, &on, &len), 0);
    EXPECT_EQ(on, 0);
    ::close(t);
}

TEST(NetUtils, OpensocketFailures)
{
    struct Case {
        const char* host;
        unsigned short port;
        std::string message;
    };
    const Case cases[] = {
        { "127.0.0.1", 0, kError + "net::utils::opensocket: Can't resolve port : 0\n" },
        { "", 5000, kError + "net::utils::opensocket: IP name lookup failed for  \n" },
        { "999.1.1.1", 5000, kError + "net::utils::opensocket: IP name lookup failed for  999.1.1.1\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " port " + std::to_string(c.port));
        sockaddr_in rec {};
        testing::internal::CaptureStderr();
        const int s = net::utils::opensocket(AF_INET, SOCK_STREAM, c.host, c.port, &rec, true);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        // A failure hands back no descriptor, so the loop has nothing to close.
        EXPECT_EQ(s, INVALID_SOCKET);
    }
}

TEST(NetUtils, ReuseaddrAndAvailable)
{
    testing::internal::CaptureStderr();
    EXPECT_FALSE(net::utils::reuseaddr(-1, true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "reuseaddr:: setsockopt() error :-1\n");
    // A bad descriptor gives 0, the same answer as an empty queue, so callers cannot tell the two
    // apart from the count.
    EXPECT_EQ(net::utils::available(-1), 0u);

    const uint16_t port = freePort(SOCK_DGRAM);
    net::UdpSocket rx("127.0.0.1", port, true);
    ASSERT_TRUE(rx.good());
    EXPECT_EQ(net::utils::available(rx.socket()), 0u);
    // The last argument picks the role of the address: true binds the socket to it, false keeps it
    // as the destination for sendto(data, n).
    net::UdpSocket tx("127.0.0.1", port, false);
    ASSERT_EQ(tx.sendto(bytes("0123456789"), 10), 10u);
    ASSERT_TRUE(readable(rx.socket()));
    // Only one datagram is queued, so the count is its full size, 10. It is asked twice, through
    // the helper and through the member, because asking does not consume the data.
    EXPECT_EQ(net::utils::available(rx.socket()), 10u);
    EXPECT_EQ(rx.available(), 10u);
}

// The local host name's addresses agree with Python's resolver. Run only when
// the name is listed in /etc/hosts, so that nothing asks a name server.
TEST(NetUtils, LocalHostAddresses)
{
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof(name)), 0);
    std::ifstream hosts("/etc/hosts");
    std::string line;
    bool listed = false;
    while (std::getline(hosts, line)) {
        // Cuts off a trailing comment. Without a '#', find gives npos and substr keeps the whole
        // line.
        line = line.substr(0, line.find('#'));
        std::string padded = " " + line + " ";
        for (char& ch : padded)
            if (ch == '\t') ch = ' ';
        if (padded.find(" " + std::string(name) + " ") != std::string::npos) listed = true;
    }
    if (!listed || std::strlen(name) >= 20) GTEST_SKIP() << "host name not in /etc/hosts or too long";

    std::string expected;
    // Prints one address per line, each ending in a newline, which is why the loop over
    // getIpAddrStringList() adds "\n" to every entry. The strings are compared whole, so the order
    // of the addresses counts too.
    FILE* p = ::popen("/usr/bin/python3 -c 'import socket; "
                      "print(\"\\n\".join(socket.gethostbyname_ex(socket.gethostname())[2]))'",
        "r");
    ASSERT_NE(p, nullptr);
    char buf[256];
    while (std::fgets(buf, sizeof(buf), p))
        expected += buf;
    ::pclose(p);

    std::string got;
    for (const std::string& s : net::utils::getIpAddrStringList())
        got += s + "\n";
    EXPECT_EQ(got, expected);
    ASSERT_FALSE(got.empty());

    // The records carry no family and no port, both stay 0; a caller has to fill them in before
    // using one as a socket address.
    const std::vector<sockaddr_in> list = net::utils::getIpAddrList();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].sin_family, 0);
    EXPECT_EQ(list[0].sin_port, 0);
}

// ------------------------------------------------------------------ TCP

TEST(TcpSocket, ListenerAndClientExchangeData)
{
    const uint16_t port = freePort(SOCK_STREAM);
    testing::internal::CaptureStdout();
    net::TcpListener listener = net::TcpListener::bind("127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        kInfo + "TcpListener::bind: Listener waiting on : 127.0.0.1:" + std::to_string(port) + "\n");
    ASSERT_TRUE(listener.good());
    ASSERT_NE(listener.socket(), INVALID_SOCKET);

    // Returns although nobody has called accept yet: the kernel finishes the handshake for a
    // listening socket and queues the connection. That is what lets one thread play both ends.
    net::TcpStream client = net::TcpStream::connect("localhost", port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.nodelay(true));
    // The client was given a name, yet pear() shows the numeric address it resolved to.
    EXPECT_EQ(client.pear(), "127.0.0.1:" + std::to_string(port));

    ASSERT_TRUE(readable(listener.socket()));
    net::TcpStream server = listener.accept();
    ASSERT_NE(server.socket(), INVALID_SOCKET);
    EXPECT_TRUE(server.connected());
    // An accepted stream has no target address object, so addr() is null here and must be checked
    // before use; pear() still works.
    EXPECT_EQ(server.addr(), nullptr);
    // The peer's own port, in host byte order.
    EXPECT_EQ(server.pear(), localEnd(client.socket()));

    EXPECT_EQ(client.write(bytes("hello"), 5), 5u);
    unsigned char buf[64];
    ASSERT_TRUE(readable(server.socket()));
    EXPECT_EQ(server.available(), 5u);
    // peak copies the bytes and leaves them queued, so the reads that follow get the same five
    // from the start.
    ASSERT_EQ(server.peak(buf, sizeof(buf)), 5u);
    EXPECT_EQ(text(buf, 5), "hello");
    ASSERT_EQ(server.read(buf, 3), 3u); // peeked bytes are still there
    EXPECT_EQ(text(buf, 3), "hel");
    // There is room for 64 bytes but only 2 of the 5 are left; read returns what is there and does
    // not wait to fill the buffer.
    ASSERT_EQ(server.read(buf, sizeof(buf)), 2u);
    EXPECT_EQ(text(buf, 2), "lo");

    EXPECT_EQ(server.write(bytes("world!"), 6), 6u);
    ASSERT_TRUE(readable(client.socket()));
    ASSERT_EQ(client.read(buf, sizeof(buf)), 6u);
    EXPECT_EQ(text(buf, 6), "world!");

    // Half-close: the other end reads the end of the stream (0, no message).
    ASSERT_TRUE(client.shutdown(net::Shutdown::Send));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(readable(server.socket()));
    // The end of the stream gives 0, as does a non-blocking read with no data, so the result alone
    // does not say whether the peer has finished.
    EXPECT_EQ(server.read(buf, sizeof(buf)), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(TcpSocket, WriteToAClosedPeerFailsWithoutSignal)
{
    const uint16_t port = freePort(SOCK_STREAM);
    testing::internal::CaptureStdout();
    net::TcpListener listener("127.0.0.1", port);
    testing::internal::GetCapturedStdout();
    net::TcpStream client("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(client.connected());
    {
        net::TcpStream server = listener.accept();
        ASSERT_NE(server.socket(), INVALID_SOCKET);
    } // closed by its destructor

    // The first writes may still be accepted; once the reset has arrived, send
    // fails: an error result and message, never SIGPIPE.
    testing::internal::CaptureStderr();
    // Any non-zero start will do: 0 is the failure result, and the loop runs only while last
    // differs from it.
    size_t last = 1;
    std::vector<unsigned char> block(4096, 'x');
    // Stops at the first failing write, so the captured text holds the message exactly once. The
    // pause gives the reset time to arrive; after 200 accepted writes the loop gives up, last is
    // still non-zero and the check below fails.
    for (int i = 0; i < 200 && last != 0; ++i) {
        last = client.write(block.data(), block.size());
        if (last != 0) ::usleep(1000);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(last, 0u);
    EXPECT_EQ(err, kError + "TcpStream::write: send error\n");
}

TEST(TcpSocket, ConnectRefusedAndNonblockingConnect)
{
    // The port is used twice: first with no listener, to be refused, then with one, so the
    // listener is what makes the difference.
    const uint16_t port = freePort(SOCK_STREAM); // nobody listens there
    testing::internal::CaptureStderr();
    net::TcpStream refused("127.0.0.1", port);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        kError + "TcpStream::connect: connect() error: " + std::strerror(ECONNREFUSED) + "\n");
    EXPECT_FALSE(refused.connected());

    // open() makes an unconnected socket; connect() in non-blocking mode.
    testing::internal::CaptureStdout();
    net::TcpListener listener("127.0.0.1", port);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(listener.good());
    net::TcpStream client;
    EXPECT_EQ(client.socket(), INVALID_SOCKET);
    EXPECT_FALSE(client.connected());
    // open() resolves the address and creates the socket without connecting, which leaves room to
    // set the non-blocking mode before connect() is called.
    ASSERT_TRUE(client.open("localhost:" + std::to_string(port)));
    EXPECT_FALSE(client.connected());
    ASSERT_TRUE(client.nonblocking(true));
    EXPECT_TRUE(client.connect());
    EXPECT_TRUE(client.connected());
    // A non-blocking connect may return before the handshake is over, so the connection showing up
    // at the listener is what proves that it went through.
    EXPECT_TRUE(readable(listener.socket()));
    net::TcpStream server = listener.accept();
    EXPECT_NE(server.socket(), INVALID_SOCKET);

    // Non-blocking read with nothing there: 0 and no message.
    unsigned char buf[8];
    testing::internal::CaptureStderr();
    EXPECT_EQ(client.read(buf, sizeof(buf)), 0u);
    EXPECT_EQ(client.peak(buf, sizeof(buf)), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(TcpSocket, NonblockingAcceptWithNothingPendingIsQuiet)
{
    const uint16_t port = freePort(SOCK_STREAM);
    testing::internal::CaptureStdout();
    net::TcpListener listener("localhost", port);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(listener.good());
    // Has to come before the accept below, which would otherwise block for ever, as no client
    // exists yet.
    ASSERT_TRUE(listener.nonblocking(true));

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    net::TcpStream none = listener.accept();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // "Nothing pending" comes back as a stream without a socket, with no message, so callers must
    // test socket() before using the result.
    EXPECT_EQ(none.socket(), INVALID_SOCKET);
    EXPECT_EQ(none.addr(), nullptr);

    // A pending connection is still taken on the non-blocking listener.
    net::TcpStream client("127.0.0.1", port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(readable(listener.socket()));
    net::TcpStream server = listener.accept();
    EXPECT_NE(server.socket(), INVALID_SOCKET);
}

TEST(TcpSocket, ListenerFailures)
{
    // Port 0 does not resolve as a service.
    testing::internal::CaptureStderr();
    // The failure comes from opensocket and is the only message: the listener does not go on to
    // bind, and the object stays usable for queries.
    net::TcpListener zero("127.0.0.1:0");
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(), kError + "net::utils::opensocket: Can't resolve port : 0\n");
    EXPECT_FALSE(zero.good());
    EXPECT_EQ(zero.socket(), INVALID_SOCKET);

    // A second listener on a listening port: bind fails, the socket is closed.
    const uint16_t port = freePort(SOCK_STREAM);
    testing::internal::CaptureStdout();
    net::TcpListener first("127.0.0.1", port);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(first.good());
    testing::internal::CaptureStderr();
    // The constructor does not throw; a failed bind shows only in the message, in good() and in
    // the missing socket. The message gives the error as a bare number, where a failed connect
    // gives its text.
    net::TcpListener second("127.0.0.1", port);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        kError + "TcpListener::bind: server: bind() failed! Error: " + std::to_string(EADDRINUSE) + "\n");
    EXPECT_FALSE(second.good());
    EXPECT_EQ(second.socket(), INVALID_SOCKET);

    // A failing accept on a blocking listener is reported with code and text.
    first.close();
    testing::internal::CaptureStderr();
    // The closed listener no longer has a valid descriptor, so accept ends at once with EBADF and
    // cannot block.
    net::TcpStream none = first.accept();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        kError + "TcpListener::accept: failed with error: " + std::to_string(EBADF) + " - "
            + net::errorString(EBADF) + "\n");
    EXPECT_EQ(none.socket(), INVALID_SOCKET);
}

TEST(TcpSocket, BracketHostGivesEmptyIpv6AddressAndNoSocket)
{
    testing::internal::CaptureStderr();
    // A host in brackets is taken without any message, and the stream still gets an address
    // object. Its version is None and its text has no host, only ":80". A non-null addr()
    // therefore does not mean a usable address; socket() or connected() tells.
    net::TcpStream s("[::1]", 80);
    net::TcpListener l("[::1]:80");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(s.socket(), INVALID_SOCKET);
    EXPECT_FALSE(s.connected());
    ASSERT_NE(s.addr(), nullptr);
    EXPECT_EQ(s.addr()->version(), net::IpAddr::Version::None);
    EXPECT_EQ(s.addr()->str(), ":80");
    EXPECT_EQ(l.socket(), INVALID_SOCKET);
    EXPECT_FALSE(l.good());
}

TEST(TcpSocket, MovesTransferTheSocket)
{
    const uint16_t port = freePort(SOCK_STREAM);
    testing::internal::CaptureStdout();
    net::TcpListener a("127.0.0.1", port);
    testing::internal::GetCapturedStdout();
    // Noted before the move, because afterwards a no longer knows the number; the later checks
    // follow this one descriptor from a to b to c.
    const int fd = a.socket();
    ASSERT_TRUE(a.good());

    net::TcpListener b(std::move(a));
    EXPECT_EQ(a.socket(), INVALID_SOCKET);
    EXPECT_FALSE(a.good());
    EXPECT_EQ(b.socket(), fd);
    EXPECT_TRUE(b.good());
    ASSERT_NE(b.addr(), nullptr);
    EXPECT_EQ(b.addr()->str(), "127.0.0.1:" + std::to_string(port));

    // Move assignment closes the target's previous socket.
    const uint16_t port2 = freePort(SOCK_STREAM);
    testing::internal::CaptureStdout();
    net::TcpListener c("127.0.0.1", port2);
    testing::internal::GetCapturedStdout();
    // Kept so that the close can be checked after c has taken over the other descriptor.
    const int oldFd = c.socket();
    ASSERT_TRUE(isOpen(oldFd));
    c = std::move(b);
    // Checked right after the assignment, before a new socket could be given the same number and
    // make it look open.
    EXPECT_FALSE(isOpen(oldFd));
    EXPECT_EQ(b.socket(), INVALID_SOCKET);
    EXPECT_EQ(c.socket(), fd);

    // The moved-to listener still serves, and the streams move the same way.
    net::TcpStream client("127.0.0.1", port);
    ASSERT_TRUE(client.connected());
    const int clientFd = client.socket();
    net::TcpStream moved(std::move(client));
    EXPECT_EQ(client.socket(), INVALID_SOCKET);
    EXPECT_EQ(moved.socket(), clientFd);
    EXPECT_TRUE(moved.connected());
    EXPECT_EQ(moved.pear(), "127.0.0.1:" + std::to_string(port));

    ASSERT_TRUE(readable(c.socket()));
    net::TcpStream server = c.accept();
    ASSERT_NE(server.socket(), INVALID_SOCKET);
    // Starts without a socket, so unlike the listener case this move assignment has nothing to
    // close.
    net::TcpStream other;
    other = std::move(server);
    EXPECT_EQ(server.socket(), INVALID_SOCKET);
    EXPECT_EQ(moved.write(bytes("x"), 1), 1u);
    unsigned char ch = 0;
    ASSERT_TRUE(readable(other.socket()));
    EXPECT_EQ(other.read(&ch, 1), 1u);
    EXPECT_EQ(ch, 'x');

    // A moved-from object is inert.
    unsigned char buf[4];
    EXPECT_EQ(server.write(bytes("y"), 1), 0u);
    EXPECT_EQ(server.read(buf, sizeof(buf)), 0u);
}

TEST(TcpSocketDeath, Assertions)
{
    // The threadsafe style runs the test binary again for each death check, and so does not fork a
    // process whose other threads may hold locks.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // "abc" is not a dotted address, so the version stays None. Constructors given such an address
    // object stop the program, while the bracket host passed as text above only leaves the object
    // without a socket.
    const net::SocketAddrV4 bad("abc:80");
    // The second argument is a regular expression searched for in the dying process's standard
    // error, hence the escaped dots and brackets.
    EXPECT_DEATH(net::TcpStream s(bad), "Assertion failed: sock\\.version\\(\\)>IpAddr::Version::None");
    EXPECT_DEATH(net::TcpListener l(bad), "Assertion failed: sock\\.version\\(\\)>IpAddr::Version::None");
    EXPECT_DEATH(net::UdpSocket u(bad, true), "Assertion failed: sock\\.version\\(\\)>IpAddr::Version::None");
    // A default stream has no target address, so pear() may only be called on one that was opened,
    // connected or accepted.
    EXPECT_DEATH(net::TcpStream().pear(), "Assertion failed: m_targetAddr,");
}

// ------------------------------------------------------------------ UDP

TEST(UdpSocket, RepliesToTheLastSender)
{
    const uint16_t port = freePort(SOCK_DGRAM);
    testing::internal::CaptureStdout();
    net::UdpSocket server = net::UdpSocket::bind("127.0.0.1:" + std::to_string(port));
    // The message names the address without the port, unlike that of TcpListener::bind.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kInfo + "UdpSocket::bind: Bound on : 127.0.0.1\n");
    ASSERT_TRUE(server.good());

    net::UdpSocket a = net::UdpSocket::contact("localhost:" + std::to_string(port));
    net::UdpSocket b(net::SocketAddrV4("127.0.0.1:" + std::to_string(port)), false);
    ASSERT_TRUE(a.good());
    ASSERT_TRUE(b.good());

    unsigned char buf[64];
    struct Step {
        net::UdpSocket* from;
        const char* request;
        const char* reply;
    };
    // The order a, b, a matters. The third step shows that the sender is recorded anew with every
    // receive: were the record kept from the first or the second datagram, one of the replies
    // would reach the wrong client.
    const Step steps[]
        = { { &a, "ping-a", "pong-a" }, { &b, "ping-b", "pong-b" }, { &a, "again-a", "re-a" } };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.request);
        const size_t n = std::strlen(st.request);
        ASSERT_EQ(st.from->sendto(bytes(st.request), n), n);
        ASSERT_TRUE(readable(server.socket()));
        ASSERT_EQ(server.recvfrom(buf, sizeof(buf)), n);
        EXPECT_EQ(text(buf, n), st.request);
        const size_t m = std::strlen(st.reply);
        // sendto without an address on the bound socket answers whoever sent the datagram just
        // received, so the receive above has to come first.
        ASSERT_EQ(server.sendto(bytes(st.reply), m), m); // to the last sender
        ASSERT_TRUE(readable(st.from->socket()));
        ASSERT_EQ(st.from->recvfrom(buf, sizeof(buf)), m);
        EXPECT_EQ(text(buf, m), st.reply);
    }
    // Nothing went to the other client.
    EXPECT_FALSE(readable(b.socket(), 50));

    // Explicit destinations.
    ASSERT_EQ(a.sendto(bytes("txt"), 3, "127.0.0.1:" + std::to_string(port)), 3u);
    ASSERT_TRUE(readable(server.socket()));
    // peek leaves the datagram in the queue; the recvfrom after it gets the same three bytes.
    ASSERT_EQ(server.peek(buf, sizeof(buf)), 3u); // stays queued
    ASSERT_EQ(server.recvfrom(buf, sizeof(buf)), 3u);
    EXPECT_EQ(text(buf, 3), "txt");
    const sockaddr_in to = net::SocketAddrV4("127.0.0.1:" + std::to_string(port)).to();
    ASSERT_EQ(b.sendto(bytes("rec"), 3, &to), 3u);
    ASSERT_TRUE(readable(server.socket()));
    ASSERT_EQ(server.recvfrom(buf, sizeof(buf)), 3u);
    EXPECT_EQ(text(buf, 3), "rec");
}

TEST(UdpSocket, OversizedDatagramIsAFailedReceive)
{
    const uint16_t port = freePort(SOCK_DGRAM);
    testing::internal::CaptureStdout();
    net::UdpSocket server("127.0.0.1", port, true);
    testing::internal::GetCapturedStdout();
    net::UdpSocket first("127.0.0.1", port, false);
    net::UdpSocket second("127.0.0.1", port, false);

    unsigned char buf[16];
    // Makes first the recorded sender, which the reply further down relies on.
    ASSERT_EQ(first.sendto(bytes("ab"), 2), 2u);
    ASSERT_TRUE(readable(server.socket()));
    ASSERT_EQ(server.recvfrom(buf, sizeof(buf)), 2u);

    // Too long for the buffer: peek and receive both fail; the datagram is
    // dropped by the receive, and the reply still goes to the earlier sender.
    ASSERT_EQ(second.sendto(bytes("0123456789"), 10), 10u);
    ASSERT_TRUE(readable(server.socket()));
    // The datagram has 10 bytes and the buffer passed has 4, so the result is 0 and not a cut-off
    // 4. peek leaves it queued, which is why the recvfrom that follows still meets it.
    EXPECT_EQ(server.peek(buf, 4), 0u);
    EXPECT_EQ(server.recvfrom(buf, 4), 0u);
    EXPECT_EQ(server.available(), 0u);
    // A failed receive does not change the recorded sender: the reply goes to first, although
    // second sent the latest datagram.
    ASSERT_EQ(server.sendto(bytes("r"), 1), 1u);
    EXPECT_TRUE(readable(first.socket()));
    // Showing that nothing arrives always takes the whole wait, so it is cut to 50 ms here.
    EXPECT_FALSE(readable(second.socket(), 50));

    // A datagram that fits exactly is whole.
    ASSERT_EQ(second.sendto(bytes("0123"), 4), 4u);
    ASSERT_TRUE(readable(server.socket()));
    // The limit is inclusive: 4 bytes into a buffer of 4 succeed, so a full buffer is not taken as
    // a sign of a longer datagram.
    ASSERT_EQ(server.recvfrom(buf, 4), 4u);
    EXPECT_EQ(text(buf, 4), "0123");
}

TEST(UdpSocket, BindFailureAndBroadcastSetup)
{
    const uint16_t port = freePort(SOCK_DGRAM);
    testing::internal::CaptureStdout();
    net::UdpSocket s("127.0.0.1", port, true);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(s.good());

    // Binding an already bound socket again fails: the code on standard
    // output, the message on standard error, the socket closed.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // A failed second bind costs the socket that was working: it is closed, and the object cannot
    // be used for traffic afterwards.
    EXPECT_FALSE(s.bind());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::to_string(EINVAL) + "\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        kError + "UdpSocket::bind: bind() failed! Error: " + std::to_string(EINVAL) + "\n");
    EXPECT_EQ(s.socket(), INVALID_SOCKET);

    testing::internal::CaptureStderr();
    // The socket is gone after the failed bind, so setting the option fails and broadcast reports
    // false.
    EXPECT_FALSE(s.broadcast(9000));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kError + "setsockopt error:: SO_BROADCST\n");

    // Broadcast is only switched on here; nothing is sent off the host.
    net::UdpSocket t("127.0.0.1", port, false);
    ASSERT_TRUE(t.broadcast(9000));
    int on = 0;
    socklen_t len = sizeof(on);
    ASSERT_EQ(::getsockopt(t.socket(), SOL_SOCKET, SO_BROADCAST, &on, &len), 0);
    EXPECT_NE(on, 0);
}

TEST(UdpSocket, MulticastOnLoopbackReachesASecondSocket)
{
    const uint16_t port = freePort(SOCK_DGRAM);
    // The group has the port of rx, since a datagram is delivered by port as well as by group.
    const std::string group = "239.255.77.7:" + std::to_string(port);
    testing::internal::CaptureStdout();
    net::UdpSocket rx("0.0.0.0", port, true);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(rx.good());
    // The second argument selects the interface, here loopback, and the last one is the time to
    // live, read back from tx below.
    ASSERT_TRUE(rx.multicast(group, "127.0.0.1", 1));

    net::UdpSocket tx("127.0.0.1", port, false);
    ASSERT_TRUE(tx.multicast(group, "127.0.0.1", 1));
    int ttl = 0;
    socklen_t len = sizeof(ttl);
    ASSERT_EQ(::getsockopt(tx.socket(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
    // With a time to live of 1, routers do not pass the datagrams on.
    EXPECT_EQ(ttl, 1);

    // sendto(data, n) now goes to the group, not to the contact address.
    ASSERT_EQ(tx.sendto(bytes("to-group"), 8), 8u);
    ASSERT_TRUE(readable(rx.socket()));
    unsigned char buf[32];
    ASSERT_EQ(rx.recvfrom(buf, sizeof(buf)), 8u);
    EXPECT_EQ(text(buf, 8), "to-group");

    // Joining something that is not a group fails.
    net::UdpSocket other("127.0.0.1", port, false);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(other.multicast("127.0.0.1:" + std::to_string(port), "127.0.0.1", 1));
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(), kError + "UdpSocket::multicast: membership error[join]\n");
}

TEST(UdpSocket, MovesTransferTheSocketAndRecords)
{
    const uint16_t port = freePort(SOCK_DGRAM);
    testing::internal::CaptureStdout();
    net::UdpSocket a("127.0.0.1", port, true);
    testing::internal::GetCapturedStdout();
    const int fd = a.socket();
    net::UdpSocket client("127.0.0.1", port, false);

    unsigned char buf[8];
    ASSERT_EQ(client.sendto(bytes("hi"), 2), 2u);
    ASSERT_TRUE(readable(fd));
    // The receive is what stores the client's address in a; without it there would be no record to
    // move along.
    ASSERT_EQ(a.recvfrom(buf, sizeof(buf)), 2u);

    net::UdpSocket b(std::move(a));
    EXPECT_EQ(a.socket(), INVALID_SOCKET);
    EXPECT_FALSE(a.good());
    // Without a socket, sendto reports 0 bytes, the wrapper's failure result.
    EXPECT_EQ(a.sendto(bytes("x"), 1), 0u);
    EXPECT_EQ(b.socket(), fd);
    EXPECT_TRUE(b.good());
    // The peer record came along: the reply reaches the client.
    ASSERT_EQ(b.sendto(bytes("yo"), 2), 2u);
    ASSERT_TRUE(readable(client.socket()));
    ASSERT_EQ(client.recvfrom(buf, sizeof(buf)), 2u);

    // A client socket as the target of the move: its own descriptor is closed and it takes over
    // the bound one, so the role given at construction does not stand in the way.
    net::UdpSocket c("127.0.0.1", port, false);
    const int oldFd = c.socket();
    c = std::move(b);
    EXPECT_FALSE(isOpen(oldFd));
    EXPECT_EQ(b.socket(), INVALID_SOCKET);
    EXPECT_EQ(c.socket(), fd);
}

} // namespace
