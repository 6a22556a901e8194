// Device status published to the monitoring client, and the process utilities
// of the device manager.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One network interface of the status record.
struct _network_interface {
    std::string ifname; // interface name
    std::string state; // operational state: "up", "down", "unknown", ...
    std::string carrier; // "1": link detected, "0": none
};

struct _device_status {
    bool internet = false; // the Internet probe succeeded at the last check
    bool gps = false; // the receiver delivered data in the last period
    bool ntrip = false; // the NTRIP client delivered data in the last period
    int32_t gpsDataRate = 0; // receiver data rate as measured by the event loop
    int32_t ntripDataRate = 0; // NTRIP data rate as measured by the event loop
    std::vector<_network_interface> network; // the host's network interfaces at the last check
};

class DeviceManager : public _device_status {
public:
    // Fills network with the host's interfaces (name, operational state as the
    // kernel words it, carrier "1" or "0"), runs the Internet probe (flags 8,
    // 2000 ms, address reuse) into internet and returns it. Blocks for as long as
    // the probe takes.
    bool checkStatus();
};

// Process utilities with the behaviour of proc::process.
class TarvoerManager {
public:
    static uint32_t pid();
    static uint32_t pid(const std::string& exe);
    static bool running(const std::string& exe);
    static bool running(long long pid);
    static bool kill(long long pid);
    static void kill(const std::string& exe);
    static bool launch(const std::string& exe, std::string args);
    static std::string apppath();
};
