// Helpers of the NTRIP client tests: fixture paths, a Python text oracle and
// the captured output of a client run.
#pragma once

#include "drivers/ntrip/ntrip.h"
#include "support/fakecaster.h"
#include "support/python.h"
#include "support/tempdir.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace kerlon::test {

inline std::string ntripData(const std::string& name)
{
    return std::string(KERLON_SOURCE_DIR) + "/tests/data/ntrip/" + name;
}

inline std::string fromHex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The body of an HTTP answer file de-chunked by Python's http.client.
inline std::string pythonDechunked(const std::string& path)
{
    return fromHex(pythonText(R"(import http.client, io, sys
class S:
    def __init__(self, b): self.b = b
    def makefile(self, *a, **k): return io.BytesIO(self.b)
r = http.client.HTTPResponse(S(open(')"
        + path + R"(', 'rb').read()))
r.begin()
sys.stdout.write(r.read().hex())
)"));
}

// Parameters of a client of the loopback caster.
inline MicaNTRIP::_ntrip_param loopbackParam(
    uint16_t port, const std::string& mountpoint = "MNT", int mode = MicaNTRIP::PM_AUTO)
{
    MicaNTRIP::_ntrip_param p;
    p.server = "127.0.0.1";
    p.port = port;
    p.mountpoint = mountpoint;
    p.user = "rover";
    p.password = "s3cr3t-Pa55";
    p.mode = mode;
    return p;
}

// Fast waits: 100 ms polls, 10 ms pauses after an empty poll.
inline MicaNTRIP::timing_t fastTiming()
{
    MicaNTRIP::timing_t t;
    t.pollMs = 100;
    t.retryPauseMs = 10;
    t.connectMs = 2000;
    return t;
}

// Data blocks handed out by a client, with their flags.
struct Piece {
    std::string data;
    bool flag;
    bool fragmented;
};

inline void collectPieces(MicaNTRIP& client, std::vector<Piece>* pieces)
{
    client.m_dataCallback = [pieces](unsigned char* d, int n, bool flag, bool fragmented, void*) {
        pieces->push_back(
            { std::string(reinterpret_cast<const char*>(d), static_cast<size_t>(n)), flag, fragmented });
    };
}

inline std::string joined(const std::vector<Piece>& pieces)
{
    std::string s;
    for (const auto& p : pieces)
        s += p.data;
    return s;
}

} // namespace kerlon::test
