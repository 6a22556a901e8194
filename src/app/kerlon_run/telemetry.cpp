#include "app/kerlon_run/telemetry.h"

#include "app/kerlon_run/deployment.h"
#include "app/kerlon_run/globals.h"
#include "engine/pppRTKSolver.h"
#include "gnss/frames.h"
#include "quorra/utils.h"

#include <chrono>
#include <iostream>
#include <thread>

namespace {

// How long the start-up waits for the broker before it goes on without it (ms).
constexpr int kStartupWaitMs = 3000;
constexpr int kKeepalive = 60; // s

std::string clientTopic(const MQTTClient& client, const char* name)
{
    return "tarvo/" + client.m_id + "/" + name;
}

// A '+' or '#' in the client id would turn "tarvo/<id>/stop" into a wildcard
// filter, so this program would obey commands meant for others.
bool wildcardFree(const std::string& id)
{
    return id.find_first_of("+#") == std::string::npos;
}

} // namespace

std::shared_ptr<MQTTClient> configureMQTT(const std::string& broker, int port,
    pnt::v2::PPPRTKSolver& solver, const std::string& clientName, const std::function<bool()>& giveUp)
{
    if (!wildcardFree(clientName)) {
        std::cerr << "MQTT client name \"" << clientName
                  << "\" holds a topic wildcard ('+' or '#'); MQTT disabled" << std::endl;
        return {};
    }
    auto mqtt = std::make_shared<MQTTClient>(broker, port, kKeepalive, false, clientName);
    const std::string user = deployment::mqttUser();
    if (!user.empty()) mqtt->setUser(user, deployment::mqttPassword());

    // The handlers run on the client's network thread.
    Subscription reset;
    reset.topic = clientTopic(*mqtt, "reset");
    reset.handler = [&solver](void*, unsigned long long) {
        {
            // The lock under which producers queue and an estimation epoch runs:
            // a reset waits for a running epoch.
            std::lock_guard<std::recursive_mutex> lock(solver.m_mutex);
            solver.reset(false);
        }
        std::cout << color::blue << "Solver filter reset!!!!" << color::def << std::endl;
        return true;
    };
    Subscription stop;
    stop.topic = clientTopic(*mqtt, "stop");
    stop.handler = [](void*, unsigned long long) {
        std::cout << color::blue << "STOP command received from Monitoring S/W..." << color::def << std::endl;
        g_running.exchange(false);
        return true;
    };
    Subscription discovery;
    discovery.topic = "tarvo/discovery";
    // The client holds this handler in its own subscription list: a weak
    // reference, so the handler does not keep its client alive.
    std::weak_ptr<MQTTClient> weak = mqtt;
    discovery.handler = [weak](void*, unsigned long long) {
        std::shared_ptr<MQTTClient> client = weak.lock();
        sendAdvertise(client);
        return true;
    };
    // Before the network thread runs: it subscribes them on every connection.
    mqtt->m_subscriptions.push_back(reset);
    mqtt->m_subscriptions.push_back(stop);
    mqtt->m_subscriptions.push_back(discovery);

    // Connected in the background from the start, so that a broker that never
    // answers holds up neither the start-up nor the end of the run.
    // A network thread the system does not make (a process limit) is said and
    // owed: the supervision loop starts it again.
    if (mqtt->connectInBackground() && mqtt->waitConnected(kStartupWaitMs, giveUp)) {
        sendAdvertise(mqtt);
    } else {
        // Telemetry and the commands start when the broker does.
        std::cerr << "MQTT connection failed; trying again in the background" << std::endl;
        mqtt->keepConnecting();
    }
    return mqtt;
}

void sendAdvertise(std::shared_ptr<MQTTClient>& mqtt)
{
    if (!mqtt) return;
    PNTMessage message;
    message.topic = "tarvo/advertise";
    message.payloadForAdvertise(static_cast<int>(TarvoerManager::pid()), true, mqtt->m_id, mqtt->m_mac,
        g_startTime, g_gpsPort);
    mqtt->publish(message); // best effort: a failed publish is ignored
}

void sendGoodbye(std::shared_ptr<MQTTClient>& mqtt)
{
    if (!mqtt) return;
    PNTMessage message;
    message.topic = "tarvo/goodbye";
    message.payloadForGoodbye(mqtt->m_id);
    mqtt->publish(message); // best effort: a failed publish is ignored
}

void sendStatus(std::shared_ptr<MQTTClient>& mqtt, PNTMessage& message, _device_status* status,
    long gpsRate, long ntripRate, bool ntripActive)
{
    if (!mqtt || !status) return;
    status->gpsDataRate = static_cast<int32_t>(gpsRate);
    status->ntripDataRate = static_cast<int32_t>(ntripRate);
    status->gps = gpsRate > 0;
    status->ntrip = ntripActive;
    message.payloadFromStatus(status, mqtt->m_id);
    mqtt->publish(message); // best effort: a failed publish is ignored
}

void sendSatellite(std::shared_ptr<MQTTClient>& mqtt, _gps_data* epoch, pnt::v2::PPPRTKSolver& solver)
{
    if (!mqtt || !epoch) return;
    PNTMessage message;
    message.topic = clientTopic(*mqtt, "satellite");
    // Before the first solution the builder uses its own fixed reference.
    const double* reference = solver.m_solutionType > 0 ? solver.m_position : nullptr;
    message.payloadFromSVData(epoch, reference, mqtt->m_id);
    mqtt->publish(message); // best effort: a failed publish is ignored
}

void sendSolution(std::shared_ptr<MQTTClient>& mqtt, pnt::v2::PPPRTKSolver& solver)
{
    if (!mqtt) return;
    double xyz[3] = {solver.m_position[0], solver.m_position[1], solver.m_position[2]};
    double lla[3] = {0, 0, 0};
    xyz2lla(xyz, lla);
    PNTMessage message;
    message.topic = clientTopic(*mqtt, "solution");
    message.payloadFromSolution(solver.m_solutionType, xyz, lla, static_cast<unsigned>(solver.m_epoch),
        static_cast<unsigned>(solver.m_ssrEpoch), mqtt->m_id);
    mqtt->publish(message); // best effort: a failed publish is ignored
}

void sendSolution(std::shared_ptr<MQTTClient>& mqtt, double latitude, double longitude)
{
    if (!mqtt) return;
    double lla[3] = {latitude, longitude, 0};
    double xyz[3] = {0, 0, 0};
    lla2xyz(lla, xyz);
    PNTMessage message;
    message.topic = clientTopic(*mqtt, "solution");
    message.payloadFromSolution(255, xyz, lla, 0xFFFFFFFFu, 0xFFFFFFFFu, mqtt->m_id);
    mqtt->publish(message); // best effort: a failed publish is ignored
}

void sendSSRInfo(std::shared_ptr<MQTTClient>& mqtt, _tarvo_data* corrections)
{
    if (!mqtt || !corrections) return;
    PNTMessage message;
    message.topic = clientTopic(*mqtt, "ssr");
    message.payloadFromSSRData(corrections, g_mountpoint, mqtt->m_id);
    mqtt->publish(message); // best effort: a failed publish is ignored
}

void sendRMode(std::shared_ptr<MQTTClient>& mqtt, RMode::_inro_msg* report)
{
    if (!mqtt || !report) return;
    PNTMessage message;
    message.topic = clientTopic(*mqtt, "rmode");
    const std::string utc = RMode::toString(report->utc);
    message.payloadFromRModeData(report->latitude, report->longitude, report->tstatus, report->gstatus,
        report->jamming, report->spoofing, utc, mqtt->m_id);
    mqtt->publish(message); // best effort: a failed publish is ignored
}
