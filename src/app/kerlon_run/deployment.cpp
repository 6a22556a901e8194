#include "app/kerlon_run/deployment.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <mutex>

namespace {

const char* const kBuiltInAddress = "127.0.0.1";
const char* const kBuiltInCredential = "anon";

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The variable when it holds a dotted IPv4 address, else the built-in address. A
// value that is not taken is said once (the setting is asked for at every reopen).
std::string ipv4Setting(const char* name)
{
    const std::string value = environment(name);
    in_addr parsed {};
    if (value.empty() || ::inet_pton(AF_INET, value.c_str(), &parsed) == 1)
        return value.empty() ? kBuiltInAddress : value;
    static std::mutex mutex;
    static std::string reported;
    std::lock_guard<std::mutex> lock(mutex);
    const std::string line = valueNotice(name, value, "is not a dotted IPv4 address", std::string(kBuiltInAddress) + " used");
    if (line != reported) printValueNotice(line);
    reported = line;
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

CasterText caster()
{
    const char* const name = "KERLON_NTRIP_CASTER";
    const std::string value = environment(name);
    CasterText c = readCasterText(value);
    if (!value.empty() && !c.ok) {
        // Refused as -N refuses it: an address that can never be looked up is
        // named with the reason.
        const std::string why = c.unusable.empty() ? "is not a caster 'address:port'" : c.unusable;
        printValueNotice(valueNotice(name, value, why, std::string(kBuiltInAddress) + " used"));
    } else if (!c.notTaken.empty()) {
        printValueNotice(valueNotice(name, value, c.notTaken, "caster address '" + c.address + "' used"));
    }
    if (c.ok && !c.address.empty()) return c;
    // No address (empty, refused, or a bare port): the built-in address, with the
    // variable's port when it named one.
    c.address = kBuiltInAddress;
    if (!c.ok) c.port = 0;
    c.ok = true;
    return c;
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
    s.address = o.ntripServer;
    s.port = o.ntripPort;
    if (o.ntripServer.empty()) {
        const CasterText setting = deployment::caster();
        s.address = setting.address;
        if (!o.ntripPortGiven && setting.port != 0) s.port = setting.port;
    }
    if (s.port == 0) s.port = deployment::kDefaultCasterPort;
    s.mountpoint = o.ntripMountpoint.empty() ? deployment::kDefaultMountpoint : o.ntripMountpoint;
    s.user = o.ntripUser.empty() ? deployment::ntripUser() : o.ntripUser;
    s.password = o.ntripPassword.empty() ? deployment::ntripPassword() : o.ntripPassword;
    return s;
}
