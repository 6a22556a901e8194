// Telemetry messages for the monitoring application: one builder per message
// kind. Each builder reads the message's topic and writes its JSON text into
// payload. The layout (one member per line, tab indents, fixed number formats)
// is what the monitoring application reads and must not change; texts are
// escaped as JSON requires and a number that is not finite is written as null.
#pragma once

#include "app/mqttclient/mqttclient.h"

#include "gnssdef.h"
#include "io/manager.h"

#include <string>

class PNTMessage : public MQTTMessage {
public:
    // Quality 0..5 or 255 (R-Mode); another code returns false, payload unchanged.
    // xyz: ECEF metres; lla: degrees, degrees, metres; epochs print as signed ints.
    bool payloadFromSolution(int quality, const double* xyz, const double* lla, unsigned epoch,
        unsigned epochSSR, const std::string& id);
    // mac: 6 bytes, or null to read the first adapter's address (none: empty system id).
    bool payloadForAdvertise(int pid, bool isClient, const std::string& id, const unsigned char* mac,
        const std::string& startTime, const std::string& gpsPort);
    bool payloadFromRModeData(double latitude, double longitude, bool tstatus, bool gstatus,
        bool jamming, bool spoofing, const std::string& utc, const std::string& id);
    bool payloadForGoodbye(const std::string& id);
    bool payloadForCommand(const std::string& command, int target, const std::string& arguments,
        const std::string& id);
    // Satellites with a position; ENU relative to reference (3 ECEF metres), or
    // to a fixed position when reference is null. Always true.
    bool payloadFromSVData(const _gps_data* epoch, const double* reference, const std::string& id);
    bool payloadFromSSRData(const _tarvo_data* corrections, const std::string& mountpoint,
        const std::string& id);
    bool payloadFromStatus(const _device_status* status, const std::string& id);
};

// Text between double quotes with '"', '\' and control characters escaped.
std::string jsonQuoted(const std::string& text);
