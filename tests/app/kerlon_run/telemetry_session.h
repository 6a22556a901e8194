// The program's MQTT client (configureMQTT) on a mosquitto broker of its own,
// with a recording of every message under tarvo/, shared by the kerlon_run
// tests of the telemetry and of the handlers that publish.
#pragma once

#include "app/kerlon_run/telemetry.h"
#include "app/mqttclient/broker.h"
#include "engine/pppRTKSolver.h"
#include "support/envvar.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kerlon::test {

// A connected, started client named `name` (null mqtt when it could not
// connect), stopped at the end.
struct TelemetrySession {
    explicit TelemetrySession(const std::string& name, const char* solverName = "TEST")
        : id(name)
        , solver(solverName)
    {
        testing::internal::CaptureStdout();
        mqtt = configureMQTT("127.0.0.1", broker.port(), solver, name);
        testing::internal::GetCapturedStdout();
        if (mqtt) mqtt->start();
    }
    ~TelemetrySession()
    {
        if (mqtt) mqtt->stop();
    }
    TelemetrySession(const TelemetrySession&) = delete;
    TelemetrySession& operator=(const TelemetrySession&) = delete;

    std::string topic(const char* name) const { return "tarvo/" + id + "/" + name; }

    EnvVar user { "KERLON_MQTT_USER", nullptr }; // no login from the machine's environment
    EnvVar password { "KERLON_MQTT_PASSWORD", nullptr };
    Broker broker;
    Recorder recorder { broker, "tarvo/#" };
    std::string id;
    pnt::v2::PPPRTKSolver solver;
    std::shared_ptr<MQTTClient> mqtt;
};

} // namespace kerlon::test
