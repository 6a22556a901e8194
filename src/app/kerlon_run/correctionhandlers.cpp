#include "app/kerlon_run/handlers.h"

#include "app/kerlon_run/correctionwatch.h"
#include "app/kerlon_run/devices.h"
#include "app/kerlon_run/globals.h"
#include "app/kerlon_run/telemetry.h"
#include "drivers/rmode/rmode.h"
#include "drivers/rtcm/rtcm.h"
#include "engine/pppRTKSolver.h"
#include "io/serialstream.h"

#include <iostream>
#include <sstream>

namespace {

// RTCM 3 messages that carry TARVO corrections.
constexpr int kTarvoMessage4055 = 4055;
constexpr int kTarvoMessage4060 = 4060;
constexpr int kSubTypeBits = 9; // sub-types 0 to 8

constexpr int kRModeReadTimeoutMs = 100;

// R-Mode service area, degrees, bounds included.
constexpr double kAreaLatMin = 32.0, kAreaLatMax = 39.0;
constexpr double kAreaLonMin = 123.0, kAreaLonMax = 132.0;

bool insideServiceArea(double lat, double lon)
{
    // A NaN coordinate fails every comparison: outside.
    return lat >= kAreaLatMin && lat <= kAreaLatMax && lon >= kAreaLonMin && lon <= kAreaLonMax;
}

// " SMTs lost: 0x1f: 6, 7, " for received 0x1f of expected 0x7f.
std::string lostSubTypesLine(const _tarvo_data& d)
{
    std::ostringstream line;
    line << " SMTs lost: 0x" << std::hex << d.received << std::dec << ": ";
    const unsigned missing = d.received ^ d.expected;
    for (int i = 0; i < kSubTypeBits; ++i)
        if (missing >> i & 1u) line << i + 1 << ", ";
    return line.str();
}

} // namespace

void configureRTCM3(MicaRTCM3& decoder, pnt::v2::PPPRTKSolver& solver, std::shared_ptr<MQTTClient>& mqtt, bool mbc)
{
    decoder.m_handler = [&solver, &mqtt, mbc](int message, int, void* data, void* extra, void*) {
        if (message != kTarvoMessage4055 && message != kTarvoMessage4060) return true;
        if (!data) return true;
        auto* epoch = static_cast<_tarvo_data*>(data);
        const bool lost = extra && *static_cast<const int*>(extra) != 0;
        if (lost) {
            std::cout << lostSubTypesLine(*epoch) << std::endl;
            return true;
        }
        // The caster delivers, whether or not the solver takes the epoch (the MBC
        // device may have brought it first).
        if (!mbc) g_ntripCorrections.note(steadySeconds(), static_cast<double>(epoch->interval));
        if (!solver.addTarvoData(epoch, mbc)) return true;
        sendSSRInfo(mqtt, epoch);
        // The receiver epochs that waited for it are solved now, whether or
        // not the receiver sends again.
        solveWhenDue(solver, mqtt);
        return true;
    };
    decoder.m_userData = nullptr;
    // A correction message far from the epoch under assembly is judged by the
    // receiver's time.
    decoder.m_receiverTime = [&solver] { return solver.receiverTime(); };
}

bool configureRMode(RMode& rmode, std::unique_ptr<Stream>& stream, const std::string& port, bool nonblocking,
    std::shared_ptr<MQTTClient>& mqtt)
{
    // The reader never holds a pointer to a stream that is about to go.
    rmode.m_stream = nullptr;
    rmode.m_handler = nullptr;
    rmode.m_userData = nullptr;
    auto serial = std::make_unique<Serial>(port + kRModeSerialSettings, nonblocking);
    Serial* serialPort = serial.get();
    stream = std::move(serial);
    if (!stream->good()) {
        std::cout << "R-Mode Stream device not found" << std::endl;
        return false;
    }
    if (nonblocking) serialPort->timeout(kRModeReadTimeoutMs);
    rmode.m_stream = stream.get();
    rmode.m_handler = [&mqtt](RMode::_inro_msg* msg, void*) {
        if (!msg) return true;
        sendRMode(mqtt, msg);
        if (insideServiceArea(msg->latitude, msg->longitude) && (msg->jamming || msg->spoofing)) {
            // One line when solving stops and one when it starts again, not one
            // per report.
            if (!g_jamming.exchange(true))
                std::cout << "[INFO] R-Mode reports "
                          << (msg->jamming && msg->spoofing ? "jamming and spoofing"
                                 : msg->jamming            ? "jamming"
                                                           : "spoofing")
                          << " at " << msg->latitude << ", " << msg->longitude
                          << ": positioning suspended until a report without it" << std::endl;
            sendSolution(mqtt, msg->latitude, msg->longitude);
        } else if (g_jamming.exchange(false)) {
            std::cout << "[INFO] R-Mode reports no jamming or spoofing in the area any more: positioning resumed" << std::endl;
        }
        return true;
    };
    return true;
}
