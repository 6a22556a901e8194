// Every thread of a device or service whose start the system refuses (a
// process limit, here the tests' seam): the start says false and one line on
// standard error naming the thread and why, no thread runs and nothing is
// read or connected, the start is owed until a stop gives it up, and the next
// start once the system makes threads again runs it: the reader reads its
// device, the caster's and the broker's clients connect.
#include "app/mqttclient/mqttclient.h"
#include "drivers/nmea/micanmea.h"
#include "drivers/novatel/novatel.h"
#include "drivers/ntrip/ntrip.h"
#include "drivers/rmode/rmode.h"
#include "drivers/rtcm/rtcm.h"
#include "drivers/ublox/ublox.h"
#include "quorra/platform/thread.h"

#include "drivers/ntrip/ntrip_support.h"
#include "support/console.h"
#include "support/loopbacklistener.h"
#include "support/memorystream.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <mosquitto.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using kerlon::test::LoopbackListener;
using kerlon::test::MemoryStream;

namespace {

// One thread's owner, driven alike.
class Subject {
public:
    virtual ~Subject() = default;
    virtual bool start() = 0;
    virtual void stop() = 0;
    virtual bool owed() const = 0;
    // Whether its thread has done its work (read its device, connected), after
    // waiting for it at most seconds.
    virtual bool worked(double seconds) = 0;
};

// A reader of a recorded stream: its work is reading it to the end.
template <class Reader> class StreamReader : public Subject {
public:
    explicit StreamReader(std::function<std::unique_ptr<Reader>(Stream*)> make)
        : m_reader(make(&m_stream))
    {
    }
    ~StreamReader() override { m_reader->stop(); }
    bool start() override { return startReader(*m_reader); }
    void stop() override { m_reader->stop(); }
    bool owed() const override { return m_reader->startOwed(); }
    bool worked(double seconds) override
    {
        return kerlon::test::waitFor([&] { return m_stream.available() == 0; }, seconds);
    }

private:
    static bool startReader(GNSSReceiver& r) { return r.start(false); }
    static bool startReader(RMode& r) { return r.start(false); }
    static bool startReader(MicaRTCM3& r) { return r.start(false); }
    static bool startReader(MicaNMEA& r) { return r.start(); }

    MemoryStream m_stream { std::vector<uint8_t>(4096, 0x55) };
    std::unique_ptr<Reader> m_reader;
};

// A client of a peer on loopback: its work is connecting to it.
class Client : public Subject {
public:
    bool worked(double seconds) override { return m_peer.accept(static_cast<int>(seconds * 1000)); }

protected:
    LoopbackListener m_peer { LoopbackListener::Kind::Tcp, 0 };
};

class Caster : public Client {
public:
    Caster() { m_client.setParameters(kerlon::test::loopbackParam(m_peer.port())); }
    ~Caster() override { m_client.stop(); }
    bool start() override { return m_client.start(false); }
    void stop() override { m_client.stop(); }
    bool owed() const override { return m_client.startOwed(); }

private:
    MicaNTRIP m_client;
};

class Broker : public Client {
public:
    bool start() override { return m_client.start() == MOSQ_ERR_SUCCESS; }
    void stop() override { m_client.stop(); }
    bool owed() const override { return m_client.startOwed(); }

private:
    MQTTClient m_client { "127.0.0.1", m_peer.port(), 60, true, "threadstarts-test" };
};

struct Row {
    const char* name;
    std::string line; // the refusal's line
    std::function<std::unique_ptr<Subject>()> make;
};

template <class Reader>
std::function<std::unique_ptr<Subject>()> reader(std::function<std::unique_ptr<Reader>(Stream*)> make)
{
    return [make] { return std::make_unique<StreamReader<Reader>>(make); };
}

const std::string kWhy = " cannot be started (Resource temporarily unavailable): ";

TEST(ThreadStarts, RefusedStartIsALineAndTheNextStartRuns)
{
    const std::vector<Row> rows = {
        { "NovAtel binary receiver", "Novatel::start: the reader thread" + kWhy + "the receiver is not read",
            reader<Novatel>([](Stream* s) { return std::make_unique<Novatel>(s, "COM1"); }) },
        { "u-blox receiver", "UBlox::start: the reader thread" + kWhy + "the receiver is not read",
            reader<UBlox>([](Stream* s) { return std::make_unique<UBlox>(s); }) },
        { "R-Mode device", "RMode::start: the reader thread" + kWhy + "the R-Mode device is not read",
            reader<RMode>([](Stream* s) { return std::make_unique<RMode>(s); }) },
        { "MBC device", "MicaRTCM3::start: the reader thread" + kWhy + "the device is not read",
            reader<MicaRTCM3>([](Stream* s) { return std::make_unique<MicaRTCM3>(s); }) },
        { "NMEA device", "MicaNMEA::start: the reader thread" + kWhy + "the device is not read",
            reader<MicaNMEA>([](Stream* s) {
                auto r = std::make_unique<MicaNMEA>();
                r->m_stream = s;
                return r;
            }) },
        { "caster", "MicaNTRIP::start: the client thread" + kWhy + "the caster is not connected",
            [] { return std::make_unique<Caster>(); } },
        { "broker", "MQTTClient::start: the network thread" + kWhy + "the broker is not connected",
            [] { return std::make_unique<Broker>(); } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<Subject> subject = row.make();
        {
            kerlon::test::Console console;
            platform::failThreadStarts(EAGAIN);
            const bool started = subject->start();
            platform::failThreadStarts(0);
            EXPECT_FALSE(started);
            EXPECT_EQ(console.err.str(), row.line + " until a start succeeds\n");
            EXPECT_TRUE(subject->owed());
            EXPECT_FALSE(subject->worked(0)); // no thread: nothing read, no connection
            // A stop gives the start up.
            subject->stop();
            EXPECT_FALSE(subject->owed());

            platform::failThreadStarts(EAGAIN);
            EXPECT_FALSE(subject->start());
            platform::failThreadStarts(0);
            EXPECT_TRUE(subject->owed());
        }
        // The next start, the system making threads again.
        EXPECT_TRUE(subject->start());
        EXPECT_FALSE(subject->owed());
        EXPECT_TRUE(subject->worked(kerlon::test::kPatienceS));
        subject->stop();
    }
}

} // namespace
