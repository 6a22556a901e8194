#include "io/manager.h"
#include "support/command.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A host name the resolver refuses before asking any name server (a label of
// more than 63 characters), so the probe falls back to its address.
const std::string kUnresolvable = std::string(64, 'x') + ".invalid";

// A loopback address of this test process's own, so that parallel tests using
// port 80 do not meet.
std::string probeIp(int salt)
{
    return "127.0." + std::to_string(1 + (getpid() % 200)) + "." + std::to_string(100 + salt);
}

// Probe settings for one test, restored to the built-in ones afterwards.
struct ProbeTargets {
    ProbeTargets(const std::string& host, const std::string& address)
    {
        setenv("KERLON_PROBE_HOST", host.c_str(), 1);
        setenv("KERLON_PROBE_ADDRESS", address.c_str(), 1);
    }
    ~ProbeTargets()
    {
        unsetenv("KERLON_PROBE_HOST");
        unsetenv("KERLON_PROBE_ADDRESS");
    }
};

// A listening TCP socket on port 80 of a loopback address.
class Port80 {
public:
    explicit Port80(const std::string& ip)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(80);
        inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        m_ok = bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(m_fd, 4) == 0;
    }
    ~Port80() { close(m_fd); }
    bool ok() const { return m_ok; }

private:
    int m_fd = -1;
    bool m_ok = false;
};

// The host's interfaces as iproute2 reports them, "name state carrier" per line in
// name order: the kernel's operational state in lower case, carrier 1 when the
// link is up at the lower layer (LOWER_UP).
std::string ipLinkInterfaces()
{
    return kerlon::test::commandOutput(
        "ip -j link show | /usr/bin/python3 -c 'import json, sys\n"
        "for i in sorted(json.load(sys.stdin), key=lambda i: i[\"ifname\"]):\n"
        "    print(i[\"ifname\"], i[\"operstate\"].lower(), 1 if \"LOWER_UP\" in i[\"flags\"] else 0)'");
}

std::string interfacesText(const std::vector<_network_interface>& list)
{
    std::string out;
    for (const auto& i : list)
        out += i.ifname + " " + i.state + " " + i.carrier + "\n";
    return out;
}

DeviceManager withInterfaces()
{
    DeviceManager m;
    m.network.push_back({ "eth0", "up", "1" });
    m.network.push_back({ "wlan0", "down", "0" });
    m.internet = true;
    m.gpsDataRate = 7;
    return m;
}

TEST(DeviceManager, CheckStatusWithLoopbackProbe)
{
    struct Case {
        const char* what;
        std::string host;
        bool listen; // a server on port 80 of the probe address
        bool internet;
    };
    const Case cases[] = {
        { "probe host resolves", "localhost", false, true },
        { "fallback address answers", kUnresolvable, true, true },
        { "fallback address refuses", kUnresolvable, false, false },
    };
    int salt = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string ip = probeIp(salt++);
        ProbeTargets targets(c.host, ip);
        std::unique_ptr<Port80> server;
        if (c.listen) {
            server.reset(new Port80(ip));
            ASSERT_TRUE(server->ok()) << "cannot listen on " << ip << ":80";
        }
        DeviceManager m = withInterfaces();
        testing::internal::CaptureStderr();
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(m.checkStatus(), c.internet);
        const auto ms
            = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        const std::string err = testing::internal::GetCapturedStderr();
        // The probe ends by itself (answered or refused at once, or its 2 s
        // time-out); the limit leaves a busy machine room, not a wait without end.
        EXPECT_LT(ms.count(), 15000);
        EXPECT_EQ(m.internet, c.internet);
        EXPECT_EQ(interfacesText(m.network), ipLinkInterfaces()); // refilled whatever the result
        EXPECT_EQ(m.gpsDataRate, 7); // the rates belong to the event loop
        // Only a failed connection reports (one error line); success is silent.
        EXPECT_EQ(err.empty(), c.internet) << err;
    }
}

} // namespace
