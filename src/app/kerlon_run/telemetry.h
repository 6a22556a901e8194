// Telemetry to the monitoring application and its remote commands.
//
// configureMQTT creates and connects the program's one MQTT client, subscribes the
// reset, stop and discovery commands and announces the program. Every sender takes
// the shared client and does nothing when it holds none, so the program runs the
// same without a broker. Publishing takes no lock of the program (the library
// serialises its own queue), so the handlers may publish from the library's thread.
//
// Threads: senders are called from the receiver, correction, R-Mode, main and MQTT
// network threads; the command handlers run on the MQTT network thread.
#pragma once

#include "app/mqttclient/mqttclient.h"
#include "app/mqttclient/pntmessage.h"
#include "drivers/rmode/rmode.h"
#include "gnssdef.h"
#include "io/manager.h"

#include <memory>
#include <functional>
#include <string>

namespace pnt {
namespace v2 {
class PPPRTKSolver;
}
} // namespace pnt

// Makes the client with the subscriptions "tarvo/<id>/reset", "tarvo/<id>/stop"
// and "tarvo/discovery" and connects it to broker:port in the background; waits
// up to 3 s (less when giveUp() turns true, e.g. on a signal) for the connection and then sends
// one advertisement. Without a connection by then the client goes on trying
// (MQTTClient::keepConnecting) and sends nothing until it connects. The
// commands reach their handlers once the client is started. An empty pointer
// only for a client name holding a topic wildcard.
std::shared_ptr<MQTTClient> configureMQTT(const std::string& broker, int port,
    pnt::v2::PPPRTKSolver& solver, const std::string& clientName, const std::function<bool()>& giveUp = {});

void sendSatellite(std::shared_ptr<MQTTClient>& mqtt, _gps_data* epoch, pnt::v2::PPPRTKSolver& solver);
void sendSolution(std::shared_ptr<MQTTClient>& mqtt, pnt::v2::PPPRTKSolver& solver);
// An R-Mode position [deg] as a solution of quality 255.
void sendSolution(std::shared_ptr<MQTTClient>& mqtt, double latitude, double longitude);
// The device status with the two data rates; "ntrip" is active when ntripActive
// (the corrections are judged by their epochs, not by the bytes of one period).
void sendStatus(std::shared_ptr<MQTTClient>& mqtt, PNTMessage& message, _device_status* status,
    long gpsRate, long ntripRate, bool ntripActive);
void sendSSRInfo(std::shared_ptr<MQTTClient>& mqtt, _tarvo_data* corrections);
void sendRMode(std::shared_ptr<MQTTClient>& mqtt, RMode::_inro_msg* report);
void sendAdvertise(std::shared_ptr<MQTTClient>& mqtt);
void sendGoodbye(std::shared_ptr<MQTTClient>& mqtt);
