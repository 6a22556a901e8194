// The event loop bound to the program's devices, the Internet probe, the system
// clock and the telemetry senders.
#include "app/kerlon_run/eventloop.h"

#include "app/kerlon_run/correctionwatch.h"
#include "app/kerlon_run/globals.h"
#include "app/kerlon_run/telemetry.h"
#include "app/mqttclient/pntmessage.h"
#include "io/manager.h"
#include "io/reopeningstream.h"
#include "quorra/net/utils.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <time.h>

namespace {

// Internet probe of the loop: a name lookup, a connection when it fails.
constexpr int kProbeFlags = 8;
constexpr int kProbeTimeoutMs = 2000;
// The loop's pause looks at the run flag this often, ms.
constexpr int kPauseSliceMs = 50;

class DevicePorts : public EventLoopPorts {
public:
    DevicePorts(std::shared_ptr<MQTTClient>& mqtt, std::unique_ptr<Stream>& gpsStream,
        std::unique_ptr<GNSSReceiver>& receiver, std::unique_ptr<MicaNTRIP>& ntrip, std::function<void()> startAgain)
        : m_mqtt(mqtt)
        , m_gpsStream(gpsStream)
        , m_receiver(receiver)
        , m_ntrip(ntrip)
        , m_startAgain(std::move(startAgain))
    {
        // One status message for the whole run.
        m_message.topic = "tarvo/" + (m_mqtt ? m_mqtt->m_id : std::string("None")) + "/" + "status";
    }

    double now() override
    {
        timespec ts {};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    // A signal ends the pause within kPauseSliceMs: the loop sees it at once.
    void sleepMs(int ms) override
    {
        using Clock = std::chrono::steady_clock;
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (auto now = Clock::now(); now < end && g_running.load(); now = Clock::now())
            std::this_thread::sleep_for(
                std::min<Clock::duration>(end - now, std::chrono::milliseconds(kPauseSliceMs)));
    }
    bool online() override { return net::utils::connected(kProbeFlags, kProbeTimeoutMs, true); }

    // A receiver whose bytes decoded to no observation epoch since the last
    // check (a u-blox that lost its configuration sends NMEA alone) counts as
    // silent: rate 0 for the status and for the restart.
    long receiverRate() override
    {
        if (!m_receiver) return 0;
        const long bytes = m_receiver->datarate(true);
        return m_receiver->observationEpochs(true) > 0 ? bytes : 0;
    }
    void receiverConfigure() override
    {
        if (m_receiver) m_receiver->configure();
    }
    void receiverStop() override
    {
        if (m_receiver) m_receiver->stop();
    }
    bool receiverStart() override { return !m_receiver || m_receiver->start(false); }
    bool streamOpen() override { return m_gpsStream && m_gpsStream->open(); }
    void streamClose() override
    {
        if (m_gpsStream) m_gpsStream->close();
    }
    int streamPauseLeftMs() override
    {
        ReopeningStream* s = reopening();
        return s ? s->pauseLeftAtOpenMs() : 0;
    }
    bool streamAway() override
    {
        ReopeningStream* s = reopening();
        return s && s->away();
    }

    bool hasNtrip() override { return m_ntrip != nullptr; }
    double ntripRate() override { return static_cast<double>(m_ntrip->datarate(true)); }
    int ntripStatus() override { return m_ntrip->m_status.load(); }
    int casterState() override { return m_ntrip->m_casterState.load(); }
    void ntripStop() override { m_ntrip->stop(); }
    bool ntripRestart() override
    {
        m_ntrip->m_status.exchange(MicaNTRIP::NR_OK);
        return m_ntrip->start(false);
    }

    double correctionAge() override { return g_ntripCorrections.age(steadySeconds()); }
    double correctionWindow() override { return g_ntripCorrections.window(); }

    void publishStatus(long gpsRate, long ntripRate, bool ntripActive, bool online) override
    {
        m_status.checkStatus();
        if (!g_running.load()) m_status.internet = online;
        sendStatus(m_mqtt, m_message, &m_status, gpsRate, ntripRate, ntripActive);
    }
    void advertise() override { sendAdvertise(m_mqtt); }
    void goodbye() override { sendGoodbye(m_mqtt); }
    void startAgain() override
    {
        if (m_startAgain) m_startAgain();
    }

private:
    ReopeningStream* reopening() { return dynamic_cast<ReopeningStream*>(m_gpsStream.get()); }

    std::shared_ptr<MQTTClient>& m_mqtt;
    std::unique_ptr<Stream>& m_gpsStream;
    std::unique_ptr<GNSSReceiver>& m_receiver;
    std::unique_ptr<MicaNTRIP>& m_ntrip;
    std::function<void()> m_startAgain;
    PNTMessage m_message;
    DeviceManager m_status;
};

} // namespace

void eventLoop(std::shared_ptr<MQTTClient>& mqtt, std::unique_ptr<Stream>& gpsStream,
    std::unique_ptr<GNSSReceiver>& receiver, bool networkReceiver, std::unique_ptr<MicaNTRIP>& ntrip,
    unsigned int runtime, std::function<void()> startAgain)
{
    DevicePorts ports(mqtt, gpsStream, receiver, ntrip, std::move(startAgain));
    runEventLoop(ports, networkReceiver, runtime);
}
