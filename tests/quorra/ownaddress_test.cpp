// Whether an address is one of this machine's, on interface lists of the
// test's own: the rows hold whatever interfaces the machine running them has.
#include "quorra/platform/sockextra.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

in_addr dotted(const std::string& text)
{
    in_addr a {};
    EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &a), 1) << text;
    return a;
}

platform::IPv4Interface interface(const std::string& address, const std::string& netmask, bool loopback = false)
{
    platform::IPv4Interface i;
    i.address = dotted(address);
    i.netmask = dotted(netmask);
    i.loopback = loopback;
    return i;
}

TEST(OwnIPv4Address, OnAGivenListOfInterfaces)
{
    // Loopback, two subnets, and a second loopback interface holding a
    // network of its own.
    const std::vector<platform::IPv4Interface> machine = {
        interface("127.0.0.1", "255.0.0.0", true),
        interface("192.168.1.10", "255.255.255.0"),
        interface("10.20.30.40", "255.255.0.0"),
        interface("172.16.5.1", "255.255.255.0", true),
    };
    struct Case {
        const char* address;
        bool own;
    };
    const Case cases[] = {
        { "0.0.0.0", true }, // every interface
        { "127.0.0.1", true },
        { "127.1.2.3", true }, // the loopback network
        { "127.255.255.254", true },
        { "127.255.255.255", false }, // the loopback network's broadcast
        { "192.168.1.10", true },
        { "10.20.30.40", true }, // another interface's
        { "192.168.1.255", false }, // a subnet's broadcast
        { "10.20.255.255", false },
        { "192.168.1.11", false }, // another host of a subnet
        { "10.20.30.41", false },
        { "172.16.5.9", true }, // a loopback interface's network
        { "172.16.5.255", false }, // and its broadcast
        { "255.255.255.255", false },
        { "224.0.0.1", false }, // multicast groups
        { "239.1.2.3", false },
        { "192.0.2.7", false }, // no interface's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(platform::isOwnIPv4Address(dotted(c.address), machine), c.own);
    }
}

// With no interface listed (none could be had), 0.0.0.0 and the loopback
// network still are, its broadcast still is not.
TEST(OwnIPv4Address, WithoutInterfaces)
{
    const std::vector<platform::IPv4Interface> none;
    EXPECT_TRUE(platform::isOwnIPv4Address(dotted("0.0.0.0"), none));
    EXPECT_TRUE(platform::isOwnIPv4Address(dotted("127.0.0.1"), none));
    EXPECT_FALSE(platform::isOwnIPv4Address(dotted("127.255.255.255"), none));
    EXPECT_FALSE(platform::isOwnIPv4Address(dotted("192.168.1.10"), none));
}

// This machine's own interfaces: each address they hold is its own.
TEST(OwnIPv4Address, ThisMachinesInterfaces)
{
    const auto interfaces = platform::ipv4Interfaces();
    ASSERT_FALSE(interfaces.empty()) << "no IPv4 interface, not even loopback";
    bool loopback = false;
    for (const auto& i : interfaces) {
        char text[INET_ADDRSTRLEN] = {};
        SCOPED_TRACE(::inet_ntop(AF_INET, &i.address, text, sizeof(text)));
        EXPECT_TRUE(platform::isOwnIPv4Address(i.address));
        loopback = loopback || i.loopback;
    }
    EXPECT_TRUE(loopback);
    EXPECT_FALSE(platform::isOwnIPv4Address(dotted("127.255.255.255")));
}

} // namespace
