#include "io/streamdevicename.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char* text;
    bool file, serial, settings, tcp, udp, localhost;
    const char* name;
    uint16_t port;
    const char* fullName;
    const char* err; // standard error, exactly
};

void check(const Case& c)
{
    SCOPED_TRACE(c.text ? c.text : "(null)");
    testing::internal::CaptureStderr();
    const StreamDeviceName d(c.text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(d.m_file, c.file);
    EXPECT_EQ(d.m_serial, c.serial);
    EXPECT_EQ(d.m_serialWithSettings, c.settings);
    EXPECT_EQ(d.m_tcp, c.tcp);
    EXPECT_EQ(d.m_udp, c.udp);
    EXPECT_EQ(d.m_localhost, c.localhost);
    EXPECT_EQ(d.m_name, c.name);
    EXPECT_EQ(d.m_port, c.port);
    EXPECT_EQ(d.m_fullName, c.fullName);
}

//                                   file  serial settings tcp   udp    localhost
TEST(StreamDeviceNameTest, TypicalTexts)
{
    const Case cases[] = {
        { "COM3", false, true, false, false, false, false, "COM3", 0, "COM3", "" },
        { "COM3:115200:8:N:1", false, true, true, false, false, false, "COM3", 0, "COM3:115200:8:N:1", "" },
        { "/dev/ttyUSB0:9600", false, true, true, false, false, false, "/dev/ttyUSB0", 0, "/dev/ttyUSB0:9600",
            "" },
        { "file:logs/rx.gps", true, false, false, false, false, false, "logs/rx.gps", 0, "logs/rx.gps", "" },
        { "tcp:127.0.0.1:3001", false, false, false, true, false, false, "127.0.0.1", 3001, "127.0.0.1:3001",
            "" },
        { "udp:localhost:9000", false, false, false, false, true, true, "localhost", 9000, "localhost:9000",
            "" },
        { "tcp:2101", false, false, false, true, false, false, "", 2101, "2101", "" },
        { "127.0.0.1:3001", false, false, false, true, false, false, "127.0.0.1", 3001, "127.0.0.1:3001",
            "" },
        { "localhost:5000", false, false, false, true, false, true, "localhost", 5000, "localhost:5000", "" },
        { "4001", false, false, false, true, false, false, "", 4001, "4001", "" },
        // Linux port names.
        { "ttyUSB4", false, true, false, false, false, false, "ttyUSB4", 0, "ttyUSB4", "" },
        { "ttyACM0:9600:8:N:1", false, true, true, false, false, false, "ttyACM0", 0, "ttyACM0:9600:8:N:1",
            "" },
        { "/dev/pts/3", false, true, false, false, false, false, "/dev/pts/3", 0, "/dev/pts/3", "" },
        // A path outside /dev names a serial port too (a link to the device node).
        { "/home/me/ttyUBX", false, true, false, false, false, false, "/home/me/ttyUBX", 0, "/home/me/ttyUBX", "" },
        // A port's path holding the word "file" (or a protocol's) is still the port.
        { "/tmp/somefile", false, true, false, false, false, false, "/tmp/somefile", 0, "/tmp/somefile", "" },
        { "/home/me/profile/ttyUBX:9600", false, true, true, false, false, false, "/home/me/profile/ttyUBX", 0,
            "/home/me/profile/ttyUBX:9600", "" },
        { "/run/gps.link:9600", false, true, true, false, false, false, "/run/gps.link", 0, "/run/gps.link:9600",
            "" },
        { "./ttyUBX", false, true, false, false, false, false, "./ttyUBX", 0, "./ttyUBX", "" },
        // A protocol word inside the host is no keyword.
        { "tcp:udp.example.org:99", false, false, false, true, false, false, "udp.example.org", 99,
            "udp.example.org:99", "" },
    };
    for (const auto& c : cases)
        check(c);
}

TEST(StreamDeviceNameTest, HostNamesContainingComAreHosts)
{
    const Case cases[] = {
        { "caster.example.com:2101", false, false, false, true, false, false, "caster.example.com", 2101,
            "caster.example.com:2101", "" },
        { "tcp:caster.example.com:2101", false, false, false, true, false, false, "caster.example.com", 2101,
            "caster.example.com:2101", "" },
        { "udp:telecom.example.net:5000", false, false, false, false, true, false, "telecom.example.net",
            5000, "telecom.example.net:5000", "" },
        // A host without a dot is a host.
        { "tcp:telecom:80", false, false, false, true, false, false, "telecom", 80, "telecom:80", "" },
        // COM must be followed by digits only: otherwise a host name.
        { "COMX", false, false, false, true, false, false, "COMX", 0, "COMX", "" },
        { "com12", false, true, false, false, false, false, "com12", 0, "com12", "" },
    };
    for (const auto& c : cases)
        check(c);
}

// The keywords tcp, udp and file count only as the first field: a host name or a
// path holding one of the words is a host or a port; a host needs no dot.
TEST(StreamDeviceNameTest, KeywordsCountOnlyAsTheFirstField)
{
    const Case cases[] = {
        { "caster:2101", false, false, false, true, false, false, "caster", 2101, "caster:2101", "" },
        { "tcp:myhost:2101", false, false, false, true, false, false, "myhost", 2101, "myhost:2101", "" },
        { "udp:relay:5000", false, false, false, false, true, false, "relay", 5000, "relay:5000", "" },
        { "fileserver.lan:2101", false, false, false, true, false, false, "fileserver.lan", 2101,
            "fileserver.lan:2101", "" },
        { "my-udp-host.lan:2101", false, false, false, true, false, false, "my-udp-host.lan", 2101,
            "my-udp-host.lan:2101", "" },
        { "tcpcaster:2101", false, false, false, true, false, false, "tcpcaster", 2101, "tcpcaster:2101", "" },
        { "UDP:tcp-relay.lan:5000", false, false, false, false, true, false, "tcp-relay.lan", 5000,
            "tcp-relay.lan:5000", "" },
        { "TCP:fileserver:2101", false, false, false, true, false, false, "fileserver", 2101, "fileserver:2101", "" },
        { "file:fileserver.lan", true, false, false, false, false, false, "fileserver.lan", 0, "fileserver.lan", "" },
        // Paths of serial ports holding the words.
        { "run/sinktcp/gps", false, true, false, false, false, false, "run/sinktcp/gps", 0, "run/sinktcp/gps", "" },
        { "/tmp/udp/ttyGPS:9600", false, true, true, false, false, false, "/tmp/udp/ttyGPS", 0,
            "/tmp/udp/ttyGPS:9600", "" },
        { "/srv/files/gps", false, true, false, false, false, false, "/srv/files/gps", 0, "/srv/files/gps", "" },
        // A bare number stays a port on this machine.
        { "tcp:2101", false, false, false, true, false, false, "", 2101, "2101", "" },
        { "2101", false, false, false, true, false, false, "", 2101, "2101", "" },
    };
    for (const auto& c : cases)
        check(c);
}

TEST(StreamDeviceNameTest, FileTexts)
{
    const Case cases[] = {
        { "FILE:x.bin", true, false, false, false, false, false, "x.bin", 0, "x.bin", "" },
        { "file", false, false, false, false, false, false, "", 0, "",
            "StreamDeviceName::wrong FILE format. use 'file:filename'\n" },
        // The keyword is the whole first field: file.bin is a host name.
        { "file.bin", false, false, false, true, false, false, "file.bin", 0, "file.bin", "" },
        // Everything after the first ':' is the path, colons included.
        { "file:/data/tcp:log.bin", true, false, false, false, false, false, "/data/tcp:log.bin", 0,
            "/data/tcp:log.bin", "" },
        { "file:/dev/ttyUSB0", true, false, false, false, false, false, "/dev/ttyUSB0", 0, "/dev/ttyUSB0",
            "" },
    };
    for (const auto& c : cases)
        check(c);
}

TEST(StreamDeviceNameTest, PortAndAddressErrors)
{
    const Case cases[] = {
        { "tcp:127.0.0.1", false, false, false, true, false, false, "127.0.0.1", 0, "127.0.0.1", "" },
        { "tcp:127.0.0.1:abc", false, false, false, true, false, false, "127.0.0.1", 0, "127.0.0.1:abc",
            "StreamDeviceName:: error in parsing port number: stoi\n    device: tcp:127.0.0.1:abc\n" },
        // A host without a port: the openers fill one in.
        { "tcp:abc", false, false, false, true, false, false, "abc", 0, "abc", "" },
        { "abc", false, false, false, true, false, false, "abc", 0, "abc", "" },
        { "myhost:3001", false, false, false, true, false, false, "myhost", 3001, "myhost:3001", "" },
        // A host name may begin with a digit; a field of digits alone is a port.
        { "1caster:2101", false, false, false, true, false, false, "1caster", 2101, "1caster:2101", "" },
        { "udp:1caster:14007", false, false, false, false, true, false, "1caster", 14007, "1caster:14007", "" },
        { "tcp:9x", false, false, false, true, false, false, "9x", 0, "9x", "" },
        { "tcp:2101", false, false, false, true, false, false, "", 2101, "2101", "" },
        { "2101:5", false, false, false, true, false, false, "", 0, "2101:5",
            "StreamDeviceName:: port number is not a whole number: 2101:5\n    device: 2101:5\n" },
        // White space makes no host name.
        { "my host:2101", false, false, false, true, false, false, "", 0, "my host:2101",
            "StreamDeviceName:: error in parsing port number:stoi\n    device: my host:2101\n" },
        { "udp", false, false, false, false, true, false, "", 0, "",
            "StreamDeviceName::wrong IP format. use 'proto:IP:port'\n" },
        // Blanks around a port are allowed; characters after it or a number beyond int are not.
        { "tcp:localhost: 2101 ", false, false, false, true, false, true, "localhost", 2101,
            "localhost: 2101 ", "" },
        { "tcp:localhost: 2101x", false, false, false, true, false, true, "localhost", 0, "localhost: 2101x",
            "StreamDeviceName:: port number is not a whole number:  2101x\n    device: tcp:localhost: 2101x\n" },
        { "1.2.3.4:99999999999", false, false, false, true, false, false, "1.2.3.4", 0, "1.2.3.4:99999999999",
            "StreamDeviceName:: error in parsing port number: stoi\n    device: 1.2.3.4:99999999999\n" },
        { "10.1.1.1", false, false, false, true, false, false, "10.1.1.1", 0, "10.1.1.1", "" },
        { "", false, false, false, true, false, false, "", 0, "",
            "StreamDeviceName:: error in parsing port number:stoi\n    device: \n" },
    };
    for (const auto& c : cases)
        check(c);
}

// A port must lie in 1 to 65535: a larger number is refused (port 0 and the error
// flag), never wrapped into another port.
TEST(StreamDeviceNameTest, PortsOutsideTheRange)
{
    struct PortCase {
        const char* text;
        uint16_t port;
        bool error;
        const char* err; // standard error with reporting on
    };
    const PortCase cases[] = {
        { "tcp:127.0.0.1:65535", 65535, false, "" },
        { "127.0.0.1:1", 1, false, "" },
        { "tcp:127.0.0.1:69537", 0, true,
            "StreamDeviceName:: port number outside 1-65535: 69537\n    device: tcp:127.0.0.1:69537\n" },
        { "UDP:10.0.0.1:70000", 0, true,
            "StreamDeviceName:: port number outside 1-65535: 70000\n    device: UDP:10.0.0.1:70000\n" },
        { "127.0.0.1:91533", 0, true,
            "StreamDeviceName:: port number outside 1-65535: 91533\n    device: 127.0.0.1:91533\n" },
        { "tcp:127.0.0.1:0", 0, true,
            "StreamDeviceName:: port number outside 1-65535: 0\n    device: tcp:127.0.0.1:0\n" },
        { "tcp:127.0.0.1:-1", 0, true,
            "StreamDeviceName:: port number outside 1-65535: -1\n    device: tcp:127.0.0.1:-1\n" },
        { "65536", 0, true, "StreamDeviceName:: port number outside 1-65535: 65536\n    device: 65536\n" },
        { "tcp:127.0.0.1:abc", 0, true,
            "StreamDeviceName:: error in parsing port number: stoi\n    device: tcp:127.0.0.1:abc\n" },
        // A port is a whole number with nothing after it: these would open port 3005.
        { "tcp:127.0.0.1:3005x", 0, true,
            "StreamDeviceName:: port number is not a whole number: 3005x\n    device: tcp:127.0.0.1:3005x\n" },
        { "tcp:127.0.0.1:3005.5", 0, true,
            "StreamDeviceName:: port number is not a whole number: 3005.5\n    device: tcp:127.0.0.1:3005.5\n" },
        { "127.0.0.1:4001:", 0, true,
            "StreamDeviceName:: port number is not a whole number: 4001:\n    device: 127.0.0.1:4001:\n" },
        // A field that is not all digits is a host name, also when it begins
        // with one: no port written.
        { "udp:3005x", 0, false, "" },
        { "4001x", 0, false, "" },
        // A sign makes a number of it.
        { "udp:+70000", 0, true, "StreamDeviceName:: port number outside 1-65535: 70000\n    device: udp:+70000\n" },
        // No port written: no error (the openers fill one in).
        { "tcp:127.0.0.1", 0, false, "" },
        { "ttyUSB0:115200", 0, false, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStderr();
        const StreamDeviceName reported(c.text);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(reported.m_port, c.port);
        EXPECT_EQ(reported.m_portError, c.error);
        testing::internal::CaptureStderr();
        const StreamDeviceName quiet(c.text, false);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(quiet.m_port, c.port);
        EXPECT_EQ(quiet.m_portError, c.error);
    }
}

TEST(StreamDeviceNameTest, NullText)
{
    check({ nullptr, false, false, false, false, false, false, "", 0, "", "" });
}

TEST(StreamDeviceNameTest, Print)
{
    const StreamDeviceName tcp("tcp:127.0.0.1:3001");
    testing::internal::CaptureStdout();
    tcp.print();
    const std::string rule(19, '-');
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        rule
            + "\ntype      : network\nname      : 127.0.0.1\n"
              "full name : 127.0.0.1:3001\nproto     : tcp\n"
              "port      : 3001\n"
            + rule + "\n");
    const StreamDeviceName serial("ttyUSB0");
    testing::internal::CaptureStdout();
    serial.print();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        rule + "\ntype      : serial\nname      : ttyUSB0\nfull name : ttyUSB0\n" + rule + "\n");
}

} // namespace
