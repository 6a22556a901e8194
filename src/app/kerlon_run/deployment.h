// Deployment settings of kerlon and the NTRIP parameters that follow from them.
//
// The addresses of the default caster and of the receiver server, and the default
// NTRIP credential, differ from site to site. They are read from the environment each
// time they are asked for; the built-in values keep everything on the local machine:
//
//   KERLON_NTRIP_CASTER     the caster used when neither -N nor ntrip.server names
//                           one, written as -N takes it: an address (dotted IPv4 or a
//                           host name) with an optional ":port", which is used
//                           unless -N or ntrip.port names a port    (127.0.0.1)
//   KERLON_RECEIVER_SERVER  dotted IPv4 address of the receiver server, used for a
//                           receiver device text with a port but no host (127.0.0.1)
//   KERLON_NTRIP_USER       NTRIP user name used when none is given    ("anon")
//   KERLON_NTRIP_PASSWORD   NTRIP password used when none is given     ("anon")
//   KERLON_MQTT_USER        user name of the MQTT broker login; empty: no login
//                           (anonymous)                                ("")
//   KERLON_MQTT_PASSWORD    password of the MQTT broker login          ("")
//
// An empty value leaves the built-in value in force; so does a caster text that -N
// would refuse, and a receiver server that is not a dotted IPv4 address, each with
// one line naming the variable, its value and the address used. The credentials are
// never printed.
#pragma once

#include "app/kerlon_run/options.h"

#include <string>

namespace deployment {

constexpr int kDefaultCasterPort = 2101;
extern const char* const kDefaultMountpoint; // "TARVO-RTCM32"

// The caster of KERLON_NTRIP_CASTER; 127.0.0.1 without a port (0) when it is empty
// or names no caster.
CasterText caster();
std::string receiverServer();
std::string ntripUser();
std::string ntripPassword();
// Broker login; an empty user name means an anonymous connection.
std::string mqttUser();
std::string mqttPassword();

} // namespace deployment

// The caster, mountpoint and credential for the NTRIP client, every default filled in:
// the caster setting for an empty address (with its port, when it names one and
// neither -N nor ntrip.port did), 2101 for port 0, "TARVO-RTCM32" for an
// empty mountpoint, the credential settings for an empty user name or password.
struct NtripSettings {
    std::string address; // caster IPv4 address or host name
    int port = deployment::kDefaultCasterPort;
    std::string mountpoint;
    std::string user;
    std::string password; // never printed
};

NtripSettings ntripSettings(const RunOptions& options);
