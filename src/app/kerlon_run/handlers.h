// Receiver, correction and R-Mode handlers of the application and the solve step.
//
// Threads: the receiver handlers run on the receiver driver's thread, the
// correction handler on the NTRIP or MBC decoder thread, the R-Mode handler on the
// R-Mode reader thread. configure* run on the main thread before those threads start.
// The receiver handlers and the correction handler solve, one at a time
// (solveLock).
#pragma once

#include "app/mqttclient/mqttclient.h"
#include "gnssdef.h"
#include "io/stream.h"

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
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

// One solution step; called by the receiver handlers when a receiver epoch
// arrives and by the correction handler when a correction epoch arrives while
// a receiver epoch waits for it. True when it gave a solution. Takes
// solveLock.
bool solve(pnt::v2::PPPRTKSolver& solver, std::shared_ptr<MQTTClient>& mqtt);

// The solution steps a correction epoch the solver took makes due
// (PPPRTKSolver::correctionDue: with synchronous solving, while the oldest
// waiting receiver epoch has its own correction epoch queued or the last one
// used serves it), whether or not the receiver sends again. Called by the
// correction handler after the solver took a correction epoch.
void solveWhenDue(pnt::v2::PPPRTKSolver& solver, std::shared_ptr<MQTTClient>& mqtt);

// The lock of the solution steps, which the receiver thread and the
// correction threads take in turn: held across a solve call and whatever else
// uses what a solve call writes outside the solver's own lock - the solver's
// results (code, position, epochs) and output streams, the result log
// (`logging`), SolveState and the telemetry of an epoch -, so that the
// positions leave the program in time order and each epoch is solved once.
// Taken before the solver's m_mutex, never while holding it. Recursive: solve
// takes it in a handler that holds it.
std::recursive_mutex& solveLock();

// What solve keeps from one call to the next (under solveLock): the UTC day of
// the month of the last output-log check (0 before the first, which takes the
// result log's day), the clock of that check (std::time when empty) and
// whether a solution step gave a PPP-RTK solution yet. Tests replace it to
// start afresh.
struct SolveState {
    int lastDay = 0;
    std::function<std::time_t()> clock;
    bool pppRTK = false;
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
