// Telemetry senders and remote commands against a real mosquitto broker, with
// mosquitto_sub recording what the program publishes and mosquitto_pub sending
// the monitoring application's commands.
#include "app/kerlon_run/telemetry.h"

#include "app/kerlon_run/globals.h"
#include "app/kerlon_run/telemetry_session.h"
#include "engine/pppRTKSolver.h"
#include "support/envvar.h"
#include "support/loopbacklistener.h"
#include "support/python.h"

#include "../mqttclient/broker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <string>

using kerlon::test::Broker;
using kerlon::test::EnvVar;
using kerlon::test::Recorder;
using kerlon::test::TelemetrySession;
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

// No broker at start-up: attempts in the background for a few seconds, then a
// client that sends nothing and keeps trying with growing pauses; when the
// broker comes, one line, then telemetry and the commands work.
TEST(Telemetry, WithoutBrokerTheClientWaitsAndStartsWithTheBroker)
{
    AnonymousLogin anonymous;
    pnt::v2::PPPRTKSolver solver("TEST");
    g_running = true;
    // The broker's port stays free for a while: on an address of the test's own.
    const std::string host = kerlon::test::ownLoopbackAddress();
    const int port = kerlon::test::freeLoopbackPort(host);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::shared_ptr<MQTTClient> mqtt = configureMQTT(host, port, solver, "kerlon-late");
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(mqtt);
    EXPECT_TRUE(mqtt->waitingForBroker());
    EXPECT_GE(occurrences(err, "MQTTClient::requestToConnect:: Unable to connect\n"), 1u) << err;
    EXPECT_EQ(occurrences(err, "MQTT connection failed; trying again in the background\n"), 1u) << err;

    StdoutFile console;
    {
        testing::internal::CaptureStderr();
        _gps_data epoch{};
        _tarvo_data corrections{};
        RMode::_inro_msg report{};
        _device_status status;
        PNTMessage message;
        message.topic = "tarvo/kerlon-late/status";
        sendAdvertise(mqtt);
        sendSolution(mqtt, solver);
        sendSolution(mqtt, 52.0, 13.0);
        sendSatellite(mqtt, &epoch, solver);
        sendSSRInfo(mqtt, &corrections);
        sendRMode(mqtt, &report);
        sendStatus(mqtt, message, &status, 100, 200, true);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }

    // Pauses of 20 ms doubling up to 160 ms instead of 1 s up to 60 s.
    mqtt->keepConnecting(20, 160);
    ASSERT_EQ(mqtt->start(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(700)); // several failed attempts
    EXPECT_TRUE(mqtt->waitingForBroker());
    EXPECT_EQ(console.text().find("MQTT connected"), std::string::npos);

    Broker broker("", port, host);
    Recorder rec(broker, "tarvo/#");
    ASSERT_TRUE(waitFor([&] { return !mqtt->waitingForBroker(); }));
    EXPECT_TRUE(waitFor([&] {
        broker.publish("tarvo/discovery", "");
        return rec.count("tarvo/advertise {") >= 1;
    }));
    sendSolution(mqtt, 52.0, 13.0);
    EXPECT_TRUE(waitFor([&] { return rec.count("tarvo/kerlon-late/solution {") == 1; })) << rec.text();
    ASSERT_EQ(broker.publish("tarvo/kerlon-late/stop", ""), 0);
    EXPECT_TRUE(waitFor([&] { return !g_running; }));
    mqtt->stop();
    g_running = true;
    EXPECT_EQ(occurrences(console.text(), "MQTT connected to " + host + ":" + std::to_string(port) + "\n"), 1u)
        << console.text();
}

// stop() ends the background attempts at once, also during a long pause: the
// first attempt is refused at once and a pause of 30 s follows, which a stop
// that waited for it would take.
TEST(Telemetry, StopEndsTheBackgroundAttempts)
{
    const std::string host = kerlon::test::ownLoopbackAddress(); // nothing listens there
    MQTTClient client(host, kerlon::test::freeLoopbackPort(host), 60, true, "kerlon-stop");
    client.keepConnecting(30000, 60000);
    ASSERT_EQ(client.start(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // most likely in the pause by now
    const auto t0 = std::chrono::steady_clock::now();
    client.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_TRUE(client.waitingForBroker());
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
    const auto t0 = std::chrono::steady_clock::now();
    std::shared_ptr<MQTTClient> mqtt = configureMQTT("127.0.0.1", broker.port(), solver, "kerlon-cmd");
    // Only as long as the broker takes to accept the connection.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    ASSERT_TRUE(mqtt);
    EXPECT_FALSE(mqtt->waitingForBroker());
    ASSERT_EQ(mqtt->m_subscriptions.size(), 3u);
    // The discovery handler kept in the client's own list does not own the client.
    EXPECT_EQ(mqtt.use_count(), 1);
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
    EXPECT_EQ(occurrences(out, "Solver filter reset!!!!\n"), 1u) << out;
    EXPECT_EQ(occurrences(out, "STOP command received from Monitoring S/W...\n"), 1u) << out;

    const std::string text = rec.text();
    EXPECT_NE(text.find("\t\"role\":\"client\",\n"), std::string::npos) << text;
    EXPECT_EQ(occurrences(text, pid), occurrences(text, "tarvo/advertise {")) << text;
    EXPECT_NE(text.find("\t\"id\":\"kerlon-cmd\",\n"), std::string::npos) << text;

    std::weak_ptr<MQTTClient> weak = mqtt;
    mqtt.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(MQTTClient::instances, 0);
}

namespace {

struct Published {
    std::string topic;
    std::string payload;
};

// The messages of a mosquitto_sub -v recording under "tarvo/": a message starts
// at a line beginning with its topic; the payload lines that follow begin with
// '\t', '{' or '}'.
std::vector<Published> messages(const std::string& text)
{
    std::vector<Published> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("tarvo/", 0) == 0) {
            const size_t space = line.find(' ');
            out.push_back({line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1)});
        } else if (!out.empty() && line.rfind("probe/", 0) != 0) {
            out.back().payload += "\n" + line;
        }
    }
    return out;
}

std::vector<Published> onTopic(const std::vector<Published>& all, const std::string& topic)
{
    std::vector<Published> out;
    for (const Published& p : all)
        if (p.topic == topic) out.push_back(p);
    return out;
}

// The numbers of the array member "key":[a,b,...] of a payload.
std::vector<double> arrayMember(const std::string& payload, const std::string& key)
{
    std::vector<double> out;
    const size_t p = payload.find("\"" + key + "\":[");
    if (p == std::string::npos) return out;
    const char* s = payload.c_str() + p + key.size() + 4;
    while (true) {
        char* end = nullptr;
        const double v = std::strtod(s, &end);
        if (end == s) break;
        out.push_back(v);
        if (*end != ',') break;
        s = end + 1;
    }
    return out;
}

// Every payload accepted by python3's json module.
bool validJson(const std::vector<Published>& list)
{
    kerlon::test::TempDir dir("kerlon_json");
    std::string program = "import json\nok = 1\n";
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string path = dir.file("p" + std::to_string(i) + ".json");
        std::ofstream(path, std::ios::binary) << list[i].payload;
        program += "try:\n    json.load(open('" + path + "'))\nexcept Exception:\n    ok = 0\n";
    }
    program += "print(ok)\n";
    const std::vector<double> r = kerlon::test::pythonNumbers(program);
    return r.size() == 1 && r[0] == 1;
}

using Triple = std::array<double, 3>;

// GeographicLib's CartConvert on the given lines: "-r" geocentric to geodetic,
// "" geodetic to geocentric, "-l lat0 lon0 h0" geodetic to local east, north, up.
std::vector<Triple> cartConvert(const std::vector<Triple>& in, const std::string& mode)
{
    const kerlon::test::TempDir dir("kerlon_cart");
    const std::string inPath = dir.file("in.txt");
    const std::string outPath = dir.file("out.txt");
    {
        std::ofstream f(inPath);
        f << std::fixed; // CartConvert reads an 'e' as a hemisphere letter
        f.precision(12);
        for (const Triple& t : in) f << t[0] << ' ' << t[1] << ' ' << t[2] << '\n';
    }
    const std::string cmd = "CartConvert " + mode + " -p 9 --input-file " + inPath + " --output-file " + outPath;
    std::vector<Triple> out;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream f(outPath);
        Triple t;
        while (f >> t[0] >> t[1] >> t[2]) out.push_back(t);
    }
    return out;
}

} // namespace

TEST(Telemetry, ResetStillArrivesAfterTheBrokerRestartsOnTheSamePort)
{
    TelemetrySession s("kerlon-restart");
    ASSERT_TRUE(s.mqtt);
    StdoutFile console;
    auto resets = [&] { return occurrences(console.text(), "Solver filter reset!!!!"); };
    ASSERT_TRUE(waitFor([&] {
        s.broker.publish(s.topic("reset"), "");
        return resets() > 0;
    }));
    s.broker.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    s.broker.start();
    const size_t before = resets();
    // The library reconnects by itself and the client subscribes again.
    EXPECT_TRUE(waitFor([&] {
        s.broker.publish(s.topic("reset"), "");
        return resets() > before;
    }, 30.0));
    s.mqtt->stop();
    // Every reset line follows one solver reset.
    EXPECT_EQ(occurrences(console.text(), "Reset All"), resets());
}

TEST(Telemetry, LoginFromTheEnvironmentAndTheBrokersAccessControl)
{
    kerlon::test::TempDir dir("kerlon_mqttacl");
    const std::string pw = dir.file("passwd");
    for (const char* user : {"kerlon", "viewer", "monitor"}) {
        std::vector<std::string> args = {"mosquitto_passwd", "-b", pw, user, std::string(user) + "-pw"};
        if (std::string(user) == "kerlon") args.insert(args.begin() + 2, "-c");
        ASSERT_EQ(kerlon::test::waitProcess(kerlon::test::spawnProcess(args, "")), 0);
    }
    const std::string acl = dir.file("acl");
    std::ofstream(acl) << "user kerlon\ntopic readwrite tarvo/#\n"
                       << "user viewer\ntopic read tarvo/#\ntopic readwrite probe/#\n"
                       << "user monitor\ntopic readwrite tarvo/#\ntopic readwrite probe/#\n";
    Broker broker("allow_anonymous false\npassword_file " + pw + "\nacl_file " + acl + "\n");
    const std::vector<std::string> viewer = {"-u", "viewer", "-P", "viewer-pw"};
    const std::vector<std::string> monitor = {"-u", "monitor", "-P", "monitor-pw"};
    Recorder rec(broker, "tarvo/#", monitor);

    EnvVar user("KERLON_MQTT_USER", "kerlon");
    EnvVar password("KERLON_MQTT_PASSWORD", "kerlon-pw");
    pnt::v2::PPPRTKSolver solver("TEST");
    g_running = true;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::shared_ptr<MQTTClient> mqtt = configureMQTT("127.0.0.1", broker.port(), solver, "kerlon-acl");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(mqtt);
    EXPECT_EQ(out.find("kerlon-pw"), std::string::npos); // the password is never printed
    EXPECT_EQ(err.find("kerlon-pw"), std::string::npos);
    // Only a logged-in client can have published the advertisement.
    EXPECT_TRUE(waitFor([&] { return rec.count("tarvo/advertise {") == 1; })) << rec.text();
    mqtt->start();

    // Without login the broker refuses the connection; the viewer may not publish.
    EXPECT_NE(broker.publish("tarvo/kerlon-acl/stop", ""), 0);
    EXPECT_EQ(broker.publish("tarvo/kerlon-acl/stop", "", viewer), 0);
    // An allowed discovery, published after both, is answered: the commands
    // before it had their chance to arrive.
    ASSERT_TRUE(waitFor([&] {
        broker.publish("tarvo/discovery", "", monitor);
        return rec.count("tarvo/advertise {") >= 2;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(g_running);

    testing::internal::CaptureStdout();
    ASSERT_EQ(broker.publish("tarvo/kerlon-acl/stop", "", monitor), 0);
    EXPECT_TRUE(waitFor([&] { return !g_running; }));
    mqtt->stop();
    testing::internal::GetCapturedStdout();
}

TEST(Telemetry, FourThreadsSendingAtOnceDeliverEveryMessage)
{
    TelemetrySession s("kerlon-load");
    ASSERT_TRUE(s.mqtt);
    constexpr int perThread = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                switch (t) {
                case 0: sendSolution(s.mqtt, 10.0 + i * 1e-3, 20.0); break;
                case 1: sendGoodbye(s.mqtt); break;
                case 2: sendAdvertise(s.mqtt); break;
                default: {
                    PNTMessage status;
                    status.topic = s.topic("status");
                    _device_status record;
                    sendStatus(s.mqtt, status, &record, i, 0, false);
                }
                }
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_TRUE(waitFor([&] {
        return s.recorder.count("\n}\n") >= static_cast<size_t>(4 * perThread + 1);
    }, 30.0));
    const std::vector<Published> all = messages(s.recorder.text());
    EXPECT_EQ(onTopic(all, s.topic("solution")).size(), static_cast<size_t>(perThread));
    EXPECT_EQ(onTopic(all, "tarvo/goodbye").size(), static_cast<size_t>(perThread));
    EXPECT_EQ(onTopic(all, "tarvo/advertise").size(), static_cast<size_t>(perThread + 1));
    EXPECT_EQ(onTopic(all, s.topic("status")).size(), static_cast<size_t>(perThread));
    EXPECT_TRUE(validJson(all));
}

TEST(Telemetry, EverySenderPublishesOnItsTopic)
{
    TelemetrySession s("kerlon-kinds");
    ASSERT_TRUE(s.mqtt);
    g_mountpoint = "TARVO-\"RTCM32\"";
    _tarvo_data corrections{};
    corrections.epoch = 345600;
    corrections.interval = 5;
    sendSSRInfo(s.mqtt, &corrections);
    RMode::_inro_msg report{};
    report.latitude = 35.1;
    report.longitude = 129.04;
    report.tstatus = true;
    report.jamming = true;
    report.utc = {9, 5, 7.5};
    sendRMode(s.mqtt, &report);
    PNTMessage status;
    status.topic = s.topic("status");
    _device_status record;
    record.internet = true;
    // No correction byte in this period, but a correction epoch within the window:
    // the corrections count as active.
    sendStatus(s.mqtt, status, &record, 2400, 0, true);
    sendGoodbye(s.mqtt);
    // The status record keeps what was sent.
    EXPECT_EQ(record.gpsDataRate, 2400);
    EXPECT_TRUE(record.gps);
    EXPECT_EQ(record.ntripDataRate, 0);
    EXPECT_TRUE(record.ntrip);

    ASSERT_TRUE(waitFor([&] { return s.recorder.count("tarvo/goodbye ") == 1; })) << s.recorder.text();
    const std::vector<Published> all = messages(s.recorder.text());
    EXPECT_TRUE(validJson(all));
    const auto ssr = onTopic(all, s.topic("ssr"));
    ASSERT_EQ(ssr.size(), 1u);
    EXPECT_NE(ssr[0].payload.find("\t\"mountpoint\":\"TARVO-\\\"RTCM32\\\"\",\n"), std::string::npos)
        << ssr[0].payload;
    const auto rmode = onTopic(all, s.topic("rmode"));
    ASSERT_EQ(rmode.size(), 1u);
    EXPECT_NE(rmode[0].payload.find("\t\"position\":[35.1,129.04],\n\t\"tstatus\":1,\n\t\"gstatus\":0,\n"
                                    "\t\"jamming\":1,\n\t\"spoofing\":0,\n\t\"utc\":\"09:5:7.50\"\n"),
        std::string::npos)
        << rmode[0].payload;
    const auto st = onTopic(all, s.topic("status"));
    ASSERT_EQ(st.size(), 1u);
    EXPECT_NE(st[0].payload.find("\"gps\":{\"status\":\"active\", \"datarate\":2400}"), std::string::npos)
        << st[0].payload;
    EXPECT_NE(st[0].payload.find("\"ntrip\":{\"status\":\"active\", \"datarate\":0}"), std::string::npos)
        << st[0].payload;
    const auto bye = onTopic(all, "tarvo/goodbye");
    ASSERT_EQ(bye.size(), 1u);
    EXPECT_NE(bye[0].payload.find("\t\"id\":\"kerlon-kinds\""), std::string::npos) << bye[0].payload;
    g_mountpoint.clear();
}

TEST(Telemetry, RModePositionIsASolutionOfQuality255AtHeightZero)
{
    TelemetrySession s("kerlon-rmode");
    ASSERT_TRUE(s.mqtt);
    const double lat = 35.104588, lon = 129.042733;
    sendSolution(s.mqtt, lat, lon);
    ASSERT_TRUE(waitFor([&] { return s.recorder.count("tarvo/kerlon-rmode/solution ") == 1; }));
    const auto sol = onTopic(messages(s.recorder.text()), s.topic("solution"));
    ASSERT_EQ(sol.size(), 1u);
    const std::string& p = sol[0].payload;
    EXPECT_NE(p.find("\t\"quality\":255,\n\t\"qualityString\":\"R-Mode\",\n"), std::string::npos) << p;
    EXPECT_NE(p.find("\t\"epoch\":-1,\n\t\"epochSSR\":-1\n}"), std::string::npos) << p;
    const std::vector<double> lla = arrayMember(p, "lla");
    ASSERT_EQ(lla.size(), 3u) << p;
    EXPECT_DOUBLE_EQ(lla[0], lat);
    EXPECT_DOUBLE_EQ(lla[1], lon);
    EXPECT_EQ(lla[2], 0.0);
    const std::vector<double> xyz = arrayMember(p, "xyz");
    const std::vector<Triple> ref = cartConvert({{lat, lon, 0.0}}, "");
    ASSERT_EQ(ref.size(), 1u) << "CartConvert did not run";
    ASSERT_EQ(xyz.size(), 3u) << p;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(xyz[k], ref[0][k], 1e-3) << k;
}

TEST(Telemetry, SatelliteEnuFollowsTheSolutionAndAgreesWithCartConvert)
{
    TelemetrySession s("kerlon-sat");
    ASSERT_TRUE(s.mqtt);
    auto epoch = std::make_unique<_gps_data>();
    pnt::v2::PPPRTKBase::clearEpoch(*epoch);
    epoch->week = 2345;
    epoch->tow = 345600;
    const std::vector<Triple> sats = {{-13612345.678, 12345678.901, 19876543.21},
        {20211123.4, -5123456.7, 16543210.9}, {-2345678.9, 25876543.2, 6543210.8}};
    const int prns[3] = {3, 17, 30};
    for (size_t i = 0; i < sats.size(); ++i) {
        gnss_svnav_t& sv = epoch->svnav.next();
        sv.prn = prns[i];
        sv.sat = prns[i] - 1;
        sv.x = sats[i][0];
        sv.y = sats[i][1];
        sv.z = sats[i][2];
    }

    // Before a solution: the builder's fixed reference. Then a solution of code 3
    // (its position far from the fixed one) and one of code 0, which falls back.
    sendSatellite(s.mqtt, epoch.get(), s.solver);
    const Triple solved = {-3120042.123, 4084614.456, 3764026.789};
    std::copy(solved.begin(), solved.end(), s.solver.m_position);
    s.solver.m_solutionType = pnt::v2::SOL_PPPRTK_FLOAT;
    sendSatellite(s.mqtt, epoch.get(), s.solver);
    s.solver.m_solutionType = pnt::v2::SOL_NONE;
    sendSatellite(s.mqtt, epoch.get(), s.solver);
    ASSERT_TRUE(waitFor([&] { return s.recorder.count("tarvo/kerlon-sat/satellite ") == 3; }));
    const auto sent = onTopic(messages(s.recorder.text()), s.topic("satellite"));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(validJson(sent));

    const Triple fixed = {-3037910.0, 4047890.0, 3868780.0};
    const std::vector<Triple> satLla = cartConvert(sats, "-r");
    ASSERT_EQ(satLla.size(), sats.size()) << "CartConvert did not run";
    const Triple references[3] = {fixed, solved, fixed};
    for (int m = 0; m < 3; ++m) {
        SCOPED_TRACE(m);
        const std::vector<Triple> origin = cartConvert({references[m]}, "-r");
        ASSERT_EQ(origin.size(), 1u);
        char mode[128];
        std::snprintf(mode, sizeof mode, "-l %.12f %.12f %.6f", origin[0][0], origin[0][1], origin[0][2]);
        const std::vector<Triple> enu = cartConvert(satLla, mode);
        ASSERT_EQ(enu.size(), sats.size());
        // One object per satellite, in order.
        size_t from = 0;
        for (size_t i = 0; i < sats.size(); ++i) {
            const size_t at = sent[m].payload.find("\"prn\":" + std::to_string(prns[i]) + ",", from);
            ASSERT_NE(at, std::string::npos) << sent[m].payload;
            from = at + 1;
            const std::vector<double> got = arrayMember(sent[m].payload.substr(at), "enu");
            ASSERT_EQ(got.size(), 3u);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], enu[i][k], 1e-3) << "prn " << prns[i] << " axis " << k;
        }
    }
}
