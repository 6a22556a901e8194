#include "app/mqttclient/mqttclient.h"
#include "quorra/platform/lookup.h"

#include "broker.h"

#include "support/deafpeer.h"
#include "support/loopbacklistener.h"
#include "support/occurrences.h"
#include "support/testresolver.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

using kerlon::test::Broker;
using kerlon::test::Recorder;
using kerlon::test::waitFor;

TEST(MQTTClientId, GeneratedFromAddressRandomAndIndex)
{
    struct Case {
        bool haveMac;
        unsigned char mac[6];
        unsigned r;
        int index;
        const char* id;
    } cases[] = {
        {true, {0x10, 0x20, 0x30, 0x40, 0x0a, 0x1b}, 0x1f3c, 0, "VASKPNTClienta1b-1f3c-0"},
        {true, {0, 0, 0, 0, 0x00, 0x05}, 10, 0, "VASKPNTClient05-a-0"},
        {false, {0}, 7996, 0, "VASKPNTClient-7996-0"},
        {false, {0}, 65535, 12, "VASKPNTClient-65535-12"},
        {true, {0, 0, 0, 0, 0xff, 0xee}, 0, 26, "VASKPNTClientffee-0-1a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(makeClientId(c.haveMac ? c.mac : nullptr, c.r, c.index), c.id);
}

TEST(MQTTClientId, FirstAddressIsNotLoopbackAndNotZero)
{
    unsigned char mac[6] = {0, 0, 0, 0, 0, 0};
    if (!getFirstMACAddress(mac)) GTEST_SKIP() << "no network adapter with a hardware address";
    bool nonZero = false;
    for (unsigned char b : mac) nonZero = nonZero || b != 0;
    EXPECT_TRUE(nonZero);
}

TEST(MQTTClient, CountsInstancesAndGeneratesIdsWithTheirIndex)
{
    ASSERT_EQ(MQTTClient::instances, 0);
    auto first = std::make_unique<MQTTClient>("127.0.0.1", 1, 60, true, "");
    MQTTClient second("127.0.0.1", 1, 60, true, "given");
    EXPECT_EQ(first->m_index, 0);
    EXPECT_EQ(second.m_index, 1);
    EXPECT_EQ(MQTTClient::instances, 2);
    EXPECT_EQ(first->m_id.rfind("VASKPNTClient", 0), 0u);
    EXPECT_EQ(first->m_id.back(), '0');
    EXPECT_EQ(second.m_id, "given");
    EXPECT_NE(first->m_mosq, nullptr);
    first.reset();
    EXPECT_EQ(MQTTClient::instances, 1);

    // The library is still started for the second client: it can connect.
    Broker broker;
    second.m_port = broker.port();
    EXPECT_TRUE(second.requestToConnect());
}

namespace {
struct Routed {
    std::vector<std::string> calls;
    SubscriptionHandler handler(const std::string& name)
    {
        return [this, name](void* payload, unsigned long long length) {
            calls.push_back(name + ":" + std::string(static_cast<char*>(payload), length));
            return true;
        };
    }
};

bool route(MQTTClient& c, const char* topic, const char* payload)
{
    mosquitto_message m{};
    m.topic = const_cast<char*>(topic);
    m.payload = const_cast<char*>(payload);
    m.payloadlen = static_cast<int>(std::strlen(payload));
    return c.processMessages(&m);
}
} // namespace

TEST(MQTTClient, RoutesToTheFirstSubscriptionWhoseTopicOccursInTheIncomingTopic)
{
    MQTTClient c("127.0.0.1", 1, 60, true, "router");
    Routed r;
    EXPECT_FALSE(route(c, "A/reset", "x")); // no subscriptions
    c.m_subscriptions.push_back({"A/reset", 0, r.handler("reset")});
    c.m_subscriptions.push_back({"A/stop", 0, r.handler("stop")});
    c.m_subscriptions.push_back({"tarvo/discovery", 0, r.handler("discovery")});
    c.m_subscriptions.push_back({"nohandler", 0, {}});
    struct Case {
        const char* topic;
        bool result;
        const char* call; // nullptr: no handler runs
    } cases[] = {
        {"A/reset", true, "reset:p"},
        {"A/reset/stop", true, "reset:p"}, // first in the list wins
        {"A/stop", true, "stop:p"},
        {"tarvo/discovery/extra", true, "discovery:p"},
        {"x/tarvo/discovery", true, "discovery:p"},
        {"tarvo/discover", false, nullptr},
        {"B/other", false, nullptr},
        {"x/nohandler", true, nullptr},
    };
    for (const Case& k : cases) {
        r.calls.clear();
        testing::internal::CaptureStderr();
        EXPECT_EQ(route(c, k.topic, "p"), k.result) << k.topic;
        const std::string err = testing::internal::GetCapturedStderr();
        if (k.call) {
            ASSERT_EQ(r.calls.size(), 1u) << k.topic;
            EXPECT_EQ(r.calls[0], k.call);
        } else {
            EXPECT_TRUE(r.calls.empty()) << k.topic;
        }
        if (std::string(k.topic) == "x/nohandler") {
            EXPECT_EQ(err, "nohandler has not a handler\n");
        }
    }
}

TEST(MQTTClient, SingleSubscriptionsAreKeptOncePerTopicAndRemovedInPlace)
{
    MQTTClient c("127.0.0.1", 1, 60, true, "single");
    c.registerSubscription({"a", 0, {}});
    c.registerSubscription({"b", 0, {}});
    c.registerSubscription({"a", 1, {}});
    c.registerSubscription({"c", 0, {}});
    ASSERT_EQ(c.m_subscriptions.size(), 3u);
    EXPECT_EQ(c.m_subscriptions[0].qos, 0);
    c.unregisterSubscription({"b", 0, {}});
    c.unregisterSubscription({"zzz", 0, {}});
    ASSERT_EQ(c.m_subscriptions.size(), 2u);
    EXPECT_EQ(c.m_subscriptions[0].topic, "a");
    EXPECT_EQ(c.m_subscriptions[1].topic, "c");
}

TEST(MQTTClient, WithoutBrokerConnectFailsWithOneLine)
{
    const std::string host = kerlon::test::ownLoopbackAddress(); // nothing listens there
    const int port = kerlon::test::freeLoopbackPort(host);
    MQTTClient c(host, port, 60, true, "");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(c.requestToConnect());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "MQTTClient::requestToConnect:: Unable to connect\n");
    EXPECT_FALSE(c.m_connected);
    MQTTMessage m{"t", "x", 0, false};
    EXPECT_FALSE(c.publish(m)); // not connected: the library refuses
}

TEST(MQTTClient, PublishesAndReceivesThroughARealBroker)
{
    Broker broker;
    Recorder rec(broker, "out/#");
    MQTTClient c("127.0.0.1", broker.port(), 60, false, "kerlon-test-a");
    std::atomic<int> received{0};
    std::string lastPayload;
    std::mutex lastMutex;
    c.m_subscriptions.push_back({"in/cmd", 0, [&](void* p, unsigned long long n) {
                                     std::lock_guard<std::mutex> lock(lastMutex);
                                     lastPayload.assign(static_cast<char*>(p), n);
                                     ++received;
                                     return true;
                                 }});
    // True once the broker accepted the connection: the connect callback ran.
    ASSERT_TRUE(c.requestToConnect());
    EXPECT_TRUE(c.m_connected);
    // Connected already: true at once, without a new attempt (the bound leaves
    // a busy machine room and catches a call that waits without end).
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.requestToConnect());
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(10));
    c.registerSubscription();
    ASSERT_EQ(c.start(), MOSQ_ERR_SUCCESS);

    EXPECT_TRUE(c.publish({"out/a", "hello", 0, false}));
    EXPECT_TRUE(c.publish({"out/empty", "", 0, false}));
    EXPECT_TRUE(waitFor([&] { return rec.count("out/a hello\n") == 1 && rec.count("out/empty (null)\n") == 1; }))
        << rec.text();

    // The connect callback subscribes on the network thread too; an empty payload arrives with length 0.
    ASSERT_TRUE(waitFor([&] {
        broker.publish("in/cmd", "");
        return received > 0;
    }));
    {
        std::lock_guard<std::mutex> lock(lastMutex);
        EXPECT_EQ(lastPayload, "");
    }
    // Empty payloads of the loop above may still be on their way, so wait for
    // the text itself rather than for one more delivery.
    ASSERT_EQ(broker.publish("in/cmd", "go"), 0);
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(lastMutex);
        return lastPayload == "go";
    }));
    EXPECT_EQ(c.stop(), MOSQ_ERR_SUCCESS);
    EXPECT_TRUE(c.m_subscriptions.empty());
}

TEST(MQTTClient, ResubscribesAfterTheBrokerRestartsOnTheSamePort)
{
    Broker broker;
    MQTTClient c("127.0.0.1", broker.port(), 60, false, "kerlon-test-restart");
    std::atomic<int> received{0};
    c.m_subscriptions.push_back({"cmd/reset", 0, [&](void*, unsigned long long) {
                                     ++received;
                                     return true;
                                 }});
    ASSERT_TRUE(c.requestToConnect());
    c.registerSubscription();
    ASSERT_EQ(c.start(), MOSQ_ERR_SUCCESS);
    ASSERT_TRUE(waitFor([&] {
        broker.publish("cmd/reset", "x");
        return received > 0;
    }));

    broker.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    broker.start();
    const int before = received;
    // The library reconnects by itself; the connect callback subscribes again.
    EXPECT_TRUE(waitFor([&] {
        broker.publish("cmd/reset", "x");
        return received > before;
    }, 30.0));
    c.stop();
}

TEST(MQTTClient, FourThreadsPublishingUnderOneLockDeliverEveryMessage)
{
    Broker broker;
    Recorder rec(broker, "load/#");
    MQTTClient c("127.0.0.1", broker.port(), 60, true, "kerlon-test-load");
    ASSERT_TRUE(c.requestToConnect());
    ASSERT_EQ(c.start(), MOSQ_ERR_SUCCESS);
    std::mutex publishMutex;
    constexpr int perThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                std::lock_guard<std::mutex> lock(publishMutex);
                c.publish({"load/" + std::to_string(t), "m" + std::to_string(i), 0, false});
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_TRUE(waitFor([&] { return rec.count("\nload/") >= 4 * perThread; }, 30.0));
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(rec.count("load/" + std::to_string(t) + " m"), static_cast<size_t>(perThread));
    c.stop();
}

TEST(MQTTClient, LoginIsRequiredByABrokerWithAPasswordFile)
{
    kerlon::test::TempDir dir("kerlon_mqttpw");
    const std::string pw = dir.file("passwd");
    ASSERT_EQ(kerlon::test::waitProcess(kerlon::test::spawnProcess(
                  {"mosquitto_passwd", "-b", "-c", pw, "kerlon", "s3cret"}, "")),
        0);
    Broker broker("allow_anonymous false\npassword_file " + pw + "\n");

    MQTTClient anon("127.0.0.1", broker.port(), 60, true, "kerlon-test-anon");
    testing::internal::CaptureStderr();
    // The refusal arrives with the CONNACK, which the attempt waits for.
    EXPECT_FALSE(anon.requestToConnect());
    EXPECT_FALSE(anon.m_connected);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "MQTTClient::connectCallback::connectionFailed\nMQTTClient::requestToConnect:: Unable to connect\n");

    Recorder rec(broker, "secure/#", {"-u", "kerlon", "-P", "s3cret"});
    MQTTClient c("127.0.0.1", broker.port(), 60, true, "kerlon-test-login");
    c.setUser("kerlon", "s3cret");
    ASSERT_TRUE(c.requestToConnect());
    ASSERT_EQ(c.start(), MOSQ_ERR_SUCCESS);
    EXPECT_TRUE(c.publish({"secure/x", "ok", 0, false}));
    EXPECT_TRUE(waitFor([&] { return rec.count("secure/x ok") == 1; }));
    c.stop();
}

// A broker whose connection never completes (no SYN answer, or no CONNACK): an
// attempt on the calling thread gives up after its time-out, the background
// attempts never hold up the caller, and stop() ends them at once.
TEST(MQTTClient, ABrokerThatNeverAnswersHoldsUpNoCaller)
{
    using kerlon::test::SilentBroker;
    using Clock = std::chrono::steady_clock;
    for (SilentBroker::Kind kind : { SilentBroker::Kind::NoHandshake, SilentBroker::Kind::NoAnswer }) {
        SCOPED_TRACE(kind == SilentBroker::Kind::NoHandshake ? "no handshake" : "no CONNACK");
        SilentBroker silent(kind);
        if (kind == SilentBroker::Kind::NoHandshake) {
            ASSERT_TRUE(silent.connectHangs());
        }
        {
            MQTTClient c("127.0.0.1", silent.port(), 60, true, "kerlon-silent-a");
            testing::internal::CaptureStderr();
            const auto t0 = Clock::now();
            EXPECT_FALSE(c.requestToConnect());
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "MQTTClient::requestToConnect:: Unable to connect\n");
            EXPECT_GE(s, MQTTClient::kConnectTimeoutMs / 1000.0 - 0.5);
            EXPECT_LT(s, 3 * MQTTClient::kConnectTimeoutMs / 1000.0);
        }
        MQTTClient c("127.0.0.1", silent.port(), 60, true, "kerlon-silent-b");
        const auto t0 = Clock::now();
        c.connectInBackground();
        EXPECT_FALSE(c.waitConnected(1500, {}, false));
        EXPECT_FALSE(c.publish({ "t", "x", 0, false }));
        const auto t1 = Clock::now();
        EXPECT_EQ(c.stop(), MOSQ_ERR_SUCCESS);
        // The flush of stop() at most (1 s), with room for a busy machine, far
        // below a TCP connect time-out (minutes).
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - t1).count(), 15.0);
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 20.0);
    }
}

// The broker's name is looked up at every attempt, as a part of it: the
// library gets the address, the lines keep the name as written; a name server
// that does not answer holds an attempt no longer than its time (one line
// naming the host), its answer when it comes serves the next attempt, and it
// holds up no stop.
TEST(MQTTClient, BrokerNameIsLookedUpWithinTheAttempt)
{
    using Clock = std::chrono::steady_clock;
    kerlon::test::TestResolver resolver;
    {
        Broker broker;
        resolver.add("broker.mqtt.test", "127.0.0.1");
        MQTTClient c("broker.mqtt.test", broker.port(), 60, true, "kerlon-named-a");
        testing::internal::CaptureStdout();
        c.keepConnecting();
        c.connectInBackground();
        const bool connected = c.waitConnected(30000, {}, false);
        c.stop();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(connected);
        EXPECT_EQ(out, "MQTT connected to broker.mqtt.test:" + std::to_string(broker.port()) + "\n");
        EXPECT_EQ(resolver.calls("broker.mqtt.test"), 1);
    }
    const std::string late = "late.mqtt.test";
    resolver.hold(late);
    {
        Broker broker;
        MQTTClient c(late, broker.port(), 60, true, "kerlon-named-b");
        testing::internal::CaptureStderr();
        const auto t0 = Clock::now();
        EXPECT_FALSE(c.requestToConnect());
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "MQTTClient: broker name lookup failed for " + late
                + ": no answer within 5 s\nMQTTClient::requestToConnect:: Unable to connect\n");
        EXPECT_GE(s, MQTTClient::kConnectTimeoutMs / 1000.0 - 0.5);
        EXPECT_LT(s, 3 * MQTTClient::kConnectTimeoutMs / 1000.0);
        // The answer comes after the attempt gave up, and the library has
        // taken it in (its process reaped): an attempt before that finds the
        // look-up under way, older than kFreshLookUpS, and starts another.
        resolver.add(late, "127.0.0.1");
        resolver.release(late);
        ASSERT_TRUE(waitFor([&] { return resolver.waiting() == 0 && platform::lookUpProcesses() == 0; }));
        testing::internal::CaptureStdout();
        EXPECT_TRUE(c.requestToConnect());
        c.stop();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(resolver.calls(late), 1) << "the answer that came late was not used";
    }
    const std::string held = "held.mqtt.test";
    resolver.hold(held);
    MQTTClient c(held, 1883, 60, true, "kerlon-named-c");
    testing::internal::CaptureStderr();
    c.connectInBackground();
    ASSERT_TRUE(waitFor([&] { return resolver.calls(held) == 1 && resolver.waiting() == 1; }));
    std::atomic<bool> stopped { false };
    std::thread stopper([&] {
        c.stop();
        stopped = true;
    });
    const bool prompt = waitFor([&] { return stopped.load(); }, 4.0);
    if (!prompt) resolver.release(held); // lets the network thread end
    stopper.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(prompt) << "stop() waited for the look-up of the broker's name";
    EXPECT_EQ(err.find("lookup failed"), std::string::npos) << err;
}

// A signal (here: the predicate) ends the wait for the broker at once.
TEST(MQTTClient, WaitForTheBrokerEndsWhenGivenUp)
{
    kerlon::test::SilentBroker silent(kerlon::test::SilentBroker::Kind::NoHandshake);
    MQTTClient c("127.0.0.1", silent.port(), 60, true, "kerlon-silent-c");
    c.connectInBackground();
    std::atomic<bool> giveUp { false };
    std::thread signal([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        giveUp = true;
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.waitConnected(60000, [&] { return giveUp.load(); }, false));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    signal.join();
}

namespace {

// Reads n bytes, at most 30 s; false when they did not come.
bool readBytes(int fd, unsigned char* out, size_t n)
{
    size_t got = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kerlon::test::kPatienceS);
    while (got < n && std::chrono::steady_clock::now() < end) {
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return got == n;
}

// The broker's side of the MQTT handshake: reads the CONNECT packet (its
// remaining length a variable-length integer) and accepts it with a CONNACK.
void acceptMqttConnect(int fd)
{
    unsigned char byte = 0;
    if (!readBytes(fd, &byte, 1)) return;
    size_t remaining = 0;
    for (size_t factor = 1; readBytes(fd, &byte, 1); factor *= 128) {
        remaining += (byte & 127u) * factor;
        if (!(byte & 128u)) break;
    }
    std::vector<unsigned char> rest(remaining);
    if (!readBytes(fd, rest.data(), remaining)) return;
    const unsigned char connack[] = { 0x20, 0x02, 0x00, 0x00 };
    ::send(fd, connack, sizeof(connack), MSG_NOSIGNAL);
}

} // namespace

// A broker that accepted the connection and then reads nothing: once the
// connection's buffers are full, the messages the library has not written
// stay bounded, and further ones are dropped (one line when the dropping
// starts), without a publish ever waiting. When the broker reads again,
// publishing goes on (one line with what was dropped).
TEST(MQTTClient, BrokerThatDoesNotReadKeepsWhatIsQueuedBounded)
{
    kerlon::test::DeafPeer broker(acceptMqttConnect);
    ASSERT_TRUE(broker.good());
    MQTTClient c("127.0.0.1", broker.port(), 60, true, "kerlon-test-deaf");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(c.requestToConnect());
    ASSERT_EQ(c.start(), MOSQ_ERR_SUCCESS);
    const MQTTMessage message { "load/deaf", std::string(8192, 'm'), 0, false };
    int published = 0;
    int mostUnsent = 0;
    bool dropped = false;
    for (int k = 0; k < 20 * MQTTClient::kMaxUnsent && !dropped; ++k) {
        dropped = !c.publish(message);
        if (!dropped) ++published;
        mostUnsent = std::max(mostUnsent, c.unsent());
    }
    EXPECT_TRUE(dropped) << published << " messages queued without bound";
    EXPECT_LE(mostUnsent, MQTTClient::kMaxUnsent);
    for (int k = 0; k < 10; ++k)
        EXPECT_FALSE(c.publish(message));
    broker.startReading();
    EXPECT_TRUE(waitFor([&] { return c.publish(message); }));
    c.stop();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(kerlon::test::occurrences(out, "[INFO] MQTT broker takes no data, dropping what is written to it\n"), 1u)
        << out;
    EXPECT_EQ(kerlon::test::occurrences(out, "[INFO] MQTT broker takes data again, "), 1u) << out;
    EXPECT_GT(broker.received().size(), 0u);
}
