/*
 * Checks IPv4 and IPv6 addresses, alone and with a port: parsing of texts, and conversion to and
 * from the system's sockaddr records. An address keeps its text and its numeric value separately,
 * and several tests pin down when the two may differ. Parsing touches only the value, while
 * conversion to a record follows the modifiable text. Expected IPv4 values come from netOrder(),
 * which calls inet_pton directly and so does not depend on the classes under test.
 */
#include "quorra/net/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using net::IpAddr;

namespace {

// The result is in network byte order, like the values it is compared with, so the tests hold on
// any host byte order. A malformed text in a test is reported as a failure with that text.
uint32_t netOrder(const char* dotted)
{
    in_addr a {};
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
    return a.s_addr;
}

TEST(IpAddrV4, TextsTrimLocalhostAndRejectNonAddresses)
{
    struct Case {
        const char* text;
        const char* ip; // stored text
        bool valid;
        const char* value; // dotted form of the stored value, null for 0
    };
    // Surrounding blanks, tabs and line ends are removed before the text is examined. Only
    // lower-case "localhost" is translated; anything else must be four decimal numbers up to 255,
    // with no port.
    const Case cases[] = {
        { "127.1.2.3", "127.1.2.3", true, "127.1.2.3" },
        { "  127.1.2.3  ", "127.1.2.3", true, "127.1.2.3" },
        { "\t10.0.0.255\r\n", "10.0.0.255", true, "10.0.0.255" },
        { "localhost", "127.0.0.1", true, "127.0.0.1" },
        { "  localhost ", "127.0.0.1", true, "127.0.0.1" },
        { "0.0.0.0", "0.0.0.0", true, "0.0.0.0" },
        { "255.255.255.255", "255.255.255.255", true, "255.255.255.255" },
        { "abc", "", false, nullptr },
        { "", "", false, nullptr },
        { "    ", "", false, nullptr },
        { "256.1.2.3", "", false, nullptr },
        { "1.2.3", "", false, nullptr },
        { "1.2.3.4.5", "", false, nullptr },
        { "127.0.0.1:80", "", false, nullptr },
        { "LOCALHOST", "", false, nullptr },
        { "::1", "", false, nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        const net::IpAddrV4 a(c.text);
        EXPECT_EQ(a.ip(), c.ip);
        EXPECT_EQ(a.valid(), c.valid);
        EXPECT_EQ(a.version(), c.valid ? IpAddr::Version::V4 : IpAddr::Version::None);
        EXPECT_EQ(a.value(), c.value ? netOrder(c.value) : 0u);
    }
}

TEST(IpAddrV4, FromFourNumbers)
{
    const net::IpAddrV4 a(127, 1, 2, 3);
    EXPECT_EQ(a.ip(), "127.1.2.3");
    EXPECT_TRUE(a.valid());
    EXPECT_EQ(a.version(), IpAddr::Version::V4);
    EXPECT_EQ(a.value(), netOrder("127.1.2.3"));

    // Numbers above 127 would come out negative if they passed through a signed char.
    const net::IpAddrV4 b(255, 0, 10, 200);
    EXPECT_EQ(b.ip(), "255.0.10.200");
    EXPECT_EQ(b.value(), netOrder("255.0.10.200"));
}

TEST(IpAddr, ParseChangesOnlyTheValue)
{
    // Starting from a rejected text shows that a later successful parse does not make the address
    // valid or give it a text.
    net::IpAddrV4 a("abc");
    EXPECT_TRUE(a.parse("10.1.2.3"));
    EXPECT_EQ(a.value(), netOrder("10.1.2.3"));
    EXPECT_EQ(a.ip(), "");
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(a.version(), IpAddr::Version::None);

    net::IpAddrV4 b("127.1.2.3");
    // A failed parse must leave the earlier value in place, not reset it to 0.
    EXPECT_FALSE(b.parse("not an address"));
    EXPECT_EQ(b.value(), netOrder("127.1.2.3"));
    EXPECT_EQ(b.ip(), "127.1.2.3");

    net::IpAddrV6 v6;
    EXPECT_EQ(v6.ip(), "");
    EXPECT_FALSE(v6.valid());
    EXPECT_EQ(v6.version(), IpAddr::Version::None);
    EXPECT_TRUE(v6.parse("::1"));
    // The loopback address ::1 has a single nonzero byte, the last of the sixteen.
    EXPECT_EQ(v6.value().s6_addr[15], 1);
    EXPECT_EQ(v6.version(), IpAddr::Version::None);
    EXPECT_FALSE(v6.parse("127.0.0.1"));
}

TEST(SocketAddrV4, TextsWithAndWithoutPort)
{
    struct Case {
        const char* text;
        const char* ip;
        uint16_t port;
        const char* str;
        IpAddr::Version version;
    };
    // The port is read as an int and then cut to 16 bits: 70000 - 65536 = 4464, and -1 becomes
    // 65535. In the last case the host is rejected but the port is kept, so the combined text is
    // just ":80".
    const Case cases[] = {
        { "127.1.2.3:8080", "127.1.2.3", 8080, "127.1.2.3:8080", IpAddr::Version::V4 },
        { "127.1.2.3", "127.1.2.3", 0, "127.1.2.3:0", IpAddr::Version::V4 },
        { "localhost:5000", "127.0.0.1", 5000, "127.0.0.1:5000", IpAddr::Version::V4 },
        { " 127.1.2.3 :21", "127.1.2.3", 21, "127.1.2.3:21", IpAddr::Version::V4 },
        { "127.1.2.3: 42x", "127.1.2.3", 42, "127.1.2.3:42", IpAddr::Version::V4 }, // as std::stoi reads
        { "127.1.2.3:70000", "127.1.2.3", 4464, "127.1.2.3:4464", IpAddr::Version::V4 }, // low 16 bits
        { "127.1.2.3:-1", "127.1.2.3", 65535, "127.1.2.3:65535", IpAddr::Version::V4 },
        { "127.1.2.3:80:90", "127.1.2.3", 80, "127.1.2.3:80", IpAddr::Version::V4 }, // first ':' splits
        { "host.example:80", "", 80, ":80", IpAddr::Version::None },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const net::SocketAddrV4 a(c.text);
        EXPECT_EQ(a.ip(), c.ip);
        EXPECT_EQ(a.port(), c.port);
        EXPECT_EQ(a.str(), c.str);
        EXPECT_EQ(a.version(), c.version);
    }
}

TEST(SocketAddrV4, UnreadablePortThrowsAsStoi)
{
    // None of these has a digit where the number should start, so a valid address in front of the
    // colon does not prevent the exception.
    const char* notNumbers[] = { "127.1.2.3:x", "127.1.2.3:", "127.1.2.3: ", "localhost:abc" };
    for (const char* t : notNumbers) {
        SCOPED_TRACE(t);
        try {
            net::SocketAddrV4 a(t);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            // A bare "stoi" is the message used by libstdc++; other standard libraries may word it
            // differently.
            EXPECT_STREQ(e.what(), "stoi");
        }
    }
    try {
        // This number does not fit into an int, so it throws, whereas 70000 above fits and is
        // merely cut to 16 bits.
        net::SocketAddrV4 a("127.1.2.3:99999999999");
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "stoi");
    }
}

TEST(SocketAddrV4, SystemRecordsBothWays)
{
    const net::SocketAddrV4 a("127.1.2.3:8080");
    const sockaddr_in r = a.to();
    EXPECT_EQ(r.sin_family, AF_INET);
    // Records carry the port in network byte order, while port() and the text use host order.
    EXPECT_EQ(r.sin_port, htons(8080));
    EXPECT_EQ(r.sin_addr.s_addr, netOrder("127.1.2.3"));
    for (unsigned char z : r.sin_zero)
        EXPECT_EQ(z, 0);

    sockaddr_in rec {};
    rec.sin_family = AF_INET;
    rec.sin_port = htons(8080);
    rec.sin_addr.s_addr = netOrder("127.1.2.3");
    const net::SocketAddrV4 b = net::SocketAddrV4::from(rec);
    // 8080 is 0x1F90; with its bytes swapped it is 0x901F, or 36895, which is what a missing ntohs
    // would give on a little-endian host.
    EXPECT_EQ(b.port(), 8080); // not the byte-swapped 36895
    EXPECT_EQ(b.ip(), "127.1.2.3");
    EXPECT_EQ(b.str(), "127.1.2.3:8080");
    EXPECT_EQ(b.version(), IpAddr::Version::V4);

    // An empty address text gives the system's "no address" value.
    EXPECT_EQ(net::SocketAddrV4("abc:1").to().sin_addr.s_addr, INADDR_NONE);
}

TEST(SocketAddrV6, EmptyAddressWithPort)
{
    sockaddr_in6 rec {};
    rec.sin6_family = AF_INET6;
    rec.sin6_port = htons(8080);
    rec.sin6_addr.s6_addr[15] = 1;
    net::SocketAddrV6 a = net::SocketAddrV6::from(rec);
    EXPECT_EQ(a.port(), 8080);
    EXPECT_EQ(a.ip(), "");
    EXPECT_EQ(a.version(), IpAddr::Version::None);
    EXPECT_EQ(a.str(), ":8080");

    // An empty address text becomes the unspecified address, and flow information and scope stay
    // zero.
    const sockaddr_in6 back = a.to();
    EXPECT_EQ(back.sin6_family, AF_INET6);
    EXPECT_EQ(back.sin6_port, htons(8080));
    EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&back.sin6_addr));
    EXPECT_EQ(back.sin6_flowinfo, 0u);
    EXPECT_EQ(back.sin6_scope_id, 0u);

    a.ip() = "::1"; // a filled text is parsed into the record
    const sockaddr_in6 filled = a.to();
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&filled.sin6_addr));
}

TEST(SocketAddr, ThroughTheBaseInterface)
{
    net::SocketAddrV4 v4("127.1.2.3:8080");
    net::SocketAddr& s = v4;
    EXPECT_EQ(s.ip(), "127.1.2.3");
    EXPECT_EQ(s.version(), IpAddr::Version::V4);
    EXPECT_EQ(s.str(), "127.1.2.3:8080");
    // Writing through the base reference has to reach the derived object, so str() and to() must
    // work from the current text and not from a value stored at construction.
    s.ip() = "10.0.0.1"; // the text is modifiable, and the record follows it
    EXPECT_EQ(v4.str(), "10.0.0.1:8080");
    EXPECT_EQ(v4.to().sin_addr.s_addr, netOrder("10.0.0.1"));
    // Comparing addresses shows that both interfaces hand out the same address object, not a copy.
    EXPECT_EQ(&s.ipAddr(), &v4.ipAddr());

    // Built from a port alone, the address has no text and no version, so the combined text starts
    // with the colon.
    net::SocketAddrV6 v6(53);
    net::SocketAddr& t = v6;
    EXPECT_EQ(t.version(), IpAddr::Version::None);
    EXPECT_EQ(t.str(), ":53");
}

} // namespace
