// The receiver opener on the u-blox port 127.0.0.1:4001. These tests listen on that
// fixed port and hold the CTest resource lock loopback_port_4001.
#include "app/kerlon_run/devices.h"
#include "io/tcpstream.h"
#include "support/loopbacklistener.h"

#include <gtest/gtest.h>

#include <string>

using kerlon::test::LoopbackListener;

TEST(UbloxPortTest, ReceiverTextsOnPort4001)
{
    LoopbackListener server(LoopbackListener::Kind::Tcp, 4001);
    ASSERT_TRUE(server.good()) << "127.0.0.1:4001 stayed busy";

    struct Case {
        const char* device;
        bool ublox;
        bool opens;
        const char* text;
    };
    const Case cases[] = {
        { "tcp:127.0.0.1:4001", true, true, "127.0.0.1:4001" },
        { "4001", true, true, "127.0.0.1:4001" }, // the receiver-server setting
        { "udp:127.0.0.1:4001", true, true, "127.0.0.1:4001" }, // TCP all the same
        { "tcp:127.0.0.1:4001", false, false, "" }, // a NovAtel receiver on the u-blox port
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device) + (c.ublox ? " u-blox" : " NovAtel"));
        std::unique_ptr<Stream> stream;
        std::string text;
        bool network = false;
        testing::internal::CaptureStderr();
        const bool ok = configureRecvStreamDevice(stream, c.device, true, text, network, c.ublox, false);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.opens);
        EXPECT_EQ(network, c.opens);
        EXPECT_EQ(text, c.text);
        if (!c.opens) {
            EXPECT_EQ(err, "port number 4001 but don't specify the U-blox\n");
            EXPECT_EQ(stream, nullptr);
            EXPECT_FALSE(server.accept(200));
            continue;
        }
        EXPECT_EQ(err, "");
        ASSERT_NE(dynamic_cast<TcpStream*>(stream.get()), nullptr);
        ASSERT_TRUE(server.accept(2000));
        ASSERT_EQ(stream->write("\xb5\x62", 2), 2);
        EXPECT_EQ(server.receive(2000), "\xb5\x62");
    }
}
