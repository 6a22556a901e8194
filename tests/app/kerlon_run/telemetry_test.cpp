// Telemetry senders and remote commands against a real mosquitto broker, with
// mosquitto_sub recording what the program publishes and mosquitto_pub sending
// the monitoring application's commands.
#include "app/kerlon_run/telemetry.h"

#include "app/kerlon_run/globals.h"
#include "engine/pppRTKSolver.h"
#include "support/envvar.h"

#include "../mqttclient/broker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <string>

using kerlon::test::Broker;
using kerlon::test::EnvVar;
using kerlon::test::Recorder;
using kerlon::test::waitFor;

namespace {

size_t occurrences(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
    return n;
}

// Standard output redirected into a file while the object lives, readable at
// any time (the command handlers print on the network thread).
class StdoutFile {
public:
    StdoutFile() : m_dir("kerlon_telemetry"), m_path(m_dir.file("stdout.txt"))
    {
        std::cout.flush();
        std::fflush(stdout);
        m_saved = ::dup(1);
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~StdoutFile()
    {
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(m_saved, 1);
        ::close(m_saved);
    }
    StdoutFile(const StdoutFile&) = delete;
    StdoutFile& operator=(const StdoutFile&) = delete;

    std::string text() const
    {
        std::cout.flush();
        return kerlon::test::readText(m_path);
    }

private:
    kerlon::test::TempDir m_dir;
    std::string m_path;
    int m_saved = -1;
};

// No login from the environment of the machine running the tests.
struct AnonymousLogin {
    EnvVar user{"KERLON_MQTT_USER", nullptr};
    EnvVar password{"KERLON_MQTT_PASSWORD", nullptr};
};

} // namespace

TEST(Telemetry, WithoutBrokerSixAttemptsThenNoClientAndSilentSenders)
{
    AnonymousLogin anonymous;
    pnt::v2::PPPRTKSolver solver("TEST");
    const int port = kerlon::test::freeLoopbackPort();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::shared_ptr<MQTTClient> mqtt = configureMQTT("127.0.0.1", port, solver, "");
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(mqtt);
    EXPECT_EQ(occurrences(err, "MQTTClient::requestToConnect:: Unable to connect\n"), 6u) << err;
    EXPECT_EQ(occurrences(err, "MQTT connection failed\n"), 1u) << err;

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    _gps_data epoch{};
    _tarvo_data corrections{};
    RMode::_inro_msg report{};
    _device_status status;
    PNTMessage message;
    sendAdvertise(mqtt);
    sendGoodbye(mqtt);
    sendSolution(mqtt, solver);
    sendSolution(mqtt, 52.0, 13.0);
    sendSatellite(mqtt, &epoch, solver);
    sendSSRInfo(mqtt, &corrections);
    sendRMode(mqtt, &report);
    sendStatus(mqtt, message, &status, 100, 200);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(status.gpsDataRate, 0); // the status record is left alone too
    EXPECT_TRUE(message.payload.empty());
}

TEST(Telemetry, ClientNameWithATopicWildcardIsRefused)
{
    AnonymousLogin anonymous;
    Broker broker;
    pnt::v2::PPPRTKSolver solver("TEST");
    for (const char* name : {"kerlon+1", "kerlon#", "+"}) {
        testing::internal::CaptureStderr();
        std::shared_ptr<MQTTClient> mqtt = configureMQTT("127.0.0.1", broker.port(), solver, name);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(mqtt) << name;
        EXPECT_EQ(occurrences(err, "\n"), 1u) << err;
        EXPECT_NE(err.find(name), std::string::npos) << err;
        EXPECT_EQ(MQTTClient::instances, 0); // no client was made
    }
}

TEST(Telemetry, RemoteCommandsResetStopAndDiscovery)
{
    AnonymousLogin anonymous;
    Broker broker;
    Recorder rec(broker, "tarvo/#");
    pnt::v2::PPPRTKSolver solver("TEST");
    g_running = true;
    std::shared_ptr<MQTTClient> mqtt = configureMQTT("127.0.0.1", broker.port(), solver, "kerlon-cmd");
    ASSERT_TRUE(mqtt);
    ASSERT_EQ(mqtt->m_subscriptions.size(), 3u);
    const std::string pid = "\t\"pid\":" + std::to_string(::getpid()) + ",\n";
    // The first advertisement is sent by configureMQTT itself.
    EXPECT_TRUE(waitFor([&] { return rec.count("tarvo/advertise {") == 1; })) << rec.text();
    mqtt->start();

    StdoutFile console;
    // Commands may reach the broker before the network thread subscribed: repeat the
    // discovery until an advertisement answers.
    EXPECT_TRUE(waitFor([&] {
        broker.publish("tarvo/discovery", "");
        return rec.count("tarvo/advertise {") >= 2;
    }));
    ASSERT_EQ(broker.publish("tarvo/kerlon-cmd/reset", ""), 0);
    EXPECT_TRUE(waitFor([&] { return console.text().find("Solver filter reset!!!!") != std::string::npos; }));
    ASSERT_EQ(broker.publish("tarvo/kerlon-cmd/stop", "ignored"), 0);
    EXPECT_TRUE(waitFor([&] { return !g_running; }));
    mqtt->stop();
    const std::string out = console.text();

    EXPECT_EQ(occurrences(out, "PPPRTKSolver::reset:: "), 1u) << out;
    EXPECT_EQ(occurrences(out, "Reset All"), 1u) << out;
    EXPECT_EQ(occurrences(out, "\x1b[34mSolver filter reset!!!!\x1b[39m\n"), 1u) << out;
    EXPECT_EQ(occurrences(out, "\x1b[34mSTOP command received from Monitoring S/W...\x1b[39m\n"), 1u) << out;

    const std::string text = rec.text();
    EXPECT_NE(text.find("\t\"role\":\"client\",\n"), std::string::npos) << text;
    EXPECT_EQ(occurrences(text, pid), occurrences(text, "tarvo/advertise {")) << text;
    EXPECT_NE(text.find("\t\"id\":\"kerlon-cmd\",\n"), std::string::npos) << text;
}
