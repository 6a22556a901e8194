// Receiver, correction and R-Mode handlers of the application and the solve step.
//
// Threads: the receiver handlers and solve run on the receiver driver's thread, the
// correction handler on the NTRIP or MBC decoder thread, the R-Mode handler on the
// R-Mode reader thread. configure* run on the main thread before those threads start.
#pragma once

#include "app/mqttclient/mqttclient.h"
#include "gnssdef.h"
#include "io/stream.h"

#include <ctime>
#include <functional>
#include <memory>
#include <string>

class GNSSReceiver;
class NovatelAscii;
class Novatel;
class UBlox;
class MicaRTCM3;
class RMode;

namespace pnt {
namespace v2 {
class PPPRTKSolver;
class PNTSPPSolver;
} // namespace v2
} // namespace pnt

void configureGPSReceiver(NovatelAscii& receiver, pnt::v2::PPPRTKSolver& solver,
    std::shared_ptr<MQTTClient>& mqtt);
void configureGPSReceiver(Novatel& receiver, pnt::v2::PPPRTKSolver& solver,
    std::shared_ptr<MQTTClient>& mqtt);
void configureGPSReceiver(UBlox& receiver, pnt::v2::PPPRTKSolver& solver,
    std::shared_ptr<MQTTClient>& mqtt);

// Sends the receiver the configuration of start-up again (a receiver that lost
// power forgets it): the u-blox configuration message, the NovAtel log
// commands. False when it could not be sent.
bool configureGPSReceiverAgain(GNSSReceiver& receiver);

// One solution step; called by the receiver handlers. True when it gave a solution.
bool solve(pnt::v2::PPPRTKSolver& solver, std::shared_ptr<MQTTClient>& mqtt);

// What solve keeps from one call to the next (receiver thread only): the UTC
// day of the month of the last output-log check (0 before the first, which
// takes the result log's day) and the clock of that check (std::time when
// empty). Tests replace it to start afresh.
struct SolveState {
    int lastDay = 0;
    std::function<std::time_t()> clock;
};
SolveState& solveState();

// Fills an epoch's satellite list from the single-point solver.
void setSatPos(_gps_data& epoch, pnt::v2::PNTSPPSolver& spp);

// Installs the correction handler on the decoder (mbc: the MBC device's decoder)
// and gives the decoder the receiver's time to judge correction messages by.
void configureRTCM3(MicaRTCM3& decoder, pnt::v2::PPPRTKSolver& solver,
    std::shared_ptr<MQTTClient>& mqtt, bool mbc);

// Opens the R-Mode serial port and installs the R-Mode handler; false when the port
// cannot be opened (the reader then holds no stream).
bool configureRMode(RMode& rmode, std::unique_ptr<Stream>& stream, const std::string& port,
    bool nonblocking, std::shared_ptr<MQTTClient>& mqtt);
