// The receiver opener on the u-blox port 4001, listened on at this run's own
// loopback address (ownLoopbackAddress()), so that no other run on the machine
// meets it.
#include "app/kerlon_run/devices.h"
#include "io/tcpstream.h"
#include "support/envvar.h"
#include "support/loopbacklistener.h"

#include <gtest/gtest.h>

#include <string>

using kerlon::test::EnvVar;
using kerlon::test::LoopbackListener;

TEST(UbloxPortTest, ReceiverTextsOnPort4001)
{
    const std::string host = kerlon::test::ownLoopbackAddress();
    const std::string address = host + ":4001";
    LoopbackListener server(LoopbackListener::Kind::Tcp, 4001, host);
    ASSERT_TRUE(server.good()) << address << " stayed busy";
    const EnvVar setting("KERLON_RECEIVER_SERVER", host.c_str());

    struct Case {
        std::string device;
        bool ublox;
        bool opens;
        std::string text;
    };
    const Case cases[] = {
        { "tcp:" + address, true, true, address },
        { "4001", true, true, address }, // the receiver-server setting
        { "udp:" + address, true, true, address }, // TCP all the same
        { "tcp:" + address, false, false, "" }, // a NovAtel receiver on the u-blox port
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device + (c.ublox ? " u-blox" : " NovAtel"));
        std::unique_ptr<Stream> stream;
        std::string text;
        bool network = false;
        testing::internal::CaptureStderr();
        const bool ok = configureRecvStreamDevice(stream, c.device.c_str(), true, text, network, c.ublox, false);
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
