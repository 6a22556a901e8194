#include "app/kerlon_run/deployment.h"

#include "app/kerlon_run/options.h"

#include <arpa/inet.h>
#include <cstdlib>

namespace {

const char* const kBuiltInAddress = "127.0.0.1";
const char* const kBuiltInCredential = "anon";

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The variable when it holds a dotted IPv4 address, else the built-in address.
std::string ipv4Setting(const char* name)
{
    const std::string value = environment(name);
    in_addr parsed {};
    if (!value.empty() && ::inet_pton(AF_INET, value.c_str(), &parsed) == 1) return value;
    return kBuiltInAddress;
}

std::string textSetting(const char* name, const char* builtIn)
{
    const std::string value = environment(name);
    return value.empty() ? builtIn : value;
}

} // namespace

namespace deployment {

const char* const kDefaultMountpoint = "TARVO-RTCM32";

std::string casterAddress()
{
    return ipv4Setting("KERLON_NTRIP_CASTER");
}

std::string receiverServer()
{
    return ipv4Setting("KERLON_RECEIVER_SERVER");
}

std::string ntripUser()
{
    return textSetting("KERLON_NTRIP_USER", kBuiltInCredential);
}

std::string ntripPassword()
{
    return textSetting("KERLON_NTRIP_PASSWORD", kBuiltInCredential);
}

std::string mqttUser()
{
    return environment("KERLON_MQTT_USER");
}

std::string mqttPassword()
{
    return environment("KERLON_MQTT_PASSWORD");
}

} // namespace deployment

NtripSettings ntripSettings(const RunOptions& o)
{
    NtripSettings s;
    s.address = o.ntripServer.empty() ? deployment::casterAddress() : o.ntripServer;
    s.port = o.ntripPort == 0 ? deployment::kDefaultCasterPort : o.ntripPort;
    s.mountpoint = o.ntripMountpoint.empty() ? deployment::kDefaultMountpoint : o.ntripMountpoint;
    s.user = o.ntripUser.empty() ? deployment::ntripUser() : o.ntripUser;
    s.password = o.ntripPassword.empty() ? deployment::ntripPassword() : o.ntripPassword;
    return s;
}
