// Supervision loop of the main thread: watches the receiver's and the NTRIP
// client's data rates and the Internet connection, stops and restarts the NTRIP
// client and the receiver when their data stop flowing, publishes the device
// status and the advertisement, and ends on the run flag or the run-time limit
// with a last status and a goodbye.
//
// Threads: runs on the main thread while the reader threads work. It reads
// g_running once per cycle (cleared by the signal handler and the remote stop
// command), reads and resets the drivers' atomic byte counters and starts and
// stops (joins) the reader threads itself.
#pragma once

#include "app/mqttclient/mqttclient.h"
#include "drivers/novatel/gnssreceiver.h"
#include "drivers/ntrip/ntrip.h"
#include "io/stream.h"

#include <functional>
#include <memory>

// Everything the loop touches outside itself: the clock, the pause, the Internet
// probe, the devices and the telemetry. eventLoop binds it to the real objects;
// tests drive the loop through a scripted one without waiting.
class EventLoopPorts {
public:
    virtual ~EventLoopPorts() { }

    // System time, seconds since 1970-01-01 UTC.
    virtual double now() = 0;
    // Pauses the main thread for ms milliseconds (resumed when interrupted), less
    // once the run flag is cleared.
    virtual void sleepMs(int ms) = 0;
    // The Internet probe (blocks up to its 2 s time-out; a cleared g_running
    // ends its waits at once, and it then fails).
    virtual bool online() = 0;

    // Receiver: bytes per second since the last call, restarting the measurement;
    // 0 when those bytes held no observation epoch.
    virtual long receiverRate() = 0;
    // Sends the receiver's configuration again.
    virtual void receiverConfigure() = 0;
    // Ends the receiver's reader thread (and un-configures the receiver).
    virtual void receiverStop() = 0;
    // Starts the receiver's reader thread: false when the system made no
    // thread (a process limit; the driver says so), which startAgain() then
    // tries again.
    virtual bool receiverStart() = 0;
    // The receiver's stream: reopen from its own settings; close.
    virtual bool streamOpen() = 0;
    virtual void streamClose() = 0;
    // After a streamOpen() that failed: the time the stream's pause after a
    // loss still runs, which kept it from making an attempt, ms; 0 when it
    // made one.
    virtual int streamPauseLeftMs() = 0;
    // The stream lost its device and its reads are opening it again.
    virtual bool streamAway() = 0;

    // NTRIP client; the other NTRIP calls are made only when it exists.
    virtual bool hasNtrip() = 0;
    // Bytes per second since the last call, restarting the measurement.
    virtual double ntripRate() = 0;
    // The client's connection result word (MicaNTRIP::NR_*).
    virtual int ntripStatus() = 0;
    // What the caster did at the client's latest attempt (MicaNTRIP::CS_*).
    virtual int casterState() = 0;
    virtual void ntripStop() = 0;
    // Sets the result word to 0 (atomically), then starts the client's thread:
    // false when the system made no thread, which startAgain() then tries
    // again.
    virtual bool ntripRestart() = 0;

    // Seconds since the newest complete correction epoch decoded from the caster
    // (infinity before the first), and the window within which one must
    // have come for the corrections to count as active: two of their update
    // intervals, at least 6 s.
    virtual double correctionAge() = 0;
    virtual double correctionWindow() = 0;

    // Refreshes the device status record (probing again) and publishes it with
    // the two rates; ntripActive: the corrections count as active. online: the
    // loop's latest probe verdict, which the record carries when its own probe
    // was cut short by the stop of the run (g_running cleared).
    virtual void publishStatus(long gpsRate, long ntripRate, bool ntripActive, bool online) = 0;
    virtual void advertise() = 0;
    virtual void goodbye() = 0;

    // Starts again every thread of the devices and services whose last start
    // the system refused (a process limit) and that was not stopped since.
    // Called at every check.
    virtual void startAgain() = 0;
};

// Timing of the loop.
namespace eventloop {
constexpr double kCheckPeriod = 3.0; // s between rate checks
constexpr double kAdvertisePeriod = 5.0; // s between advertisements
constexpr int kCycleMs = 500; // pause of one cycle
constexpr int kStopCount = 5; // a zero-rate count above this stops (6th check)
constexpr int kResendCount = 2; // a network receiver's configuration is re-sent at the 3rd check
constexpr double kReopenDelay = 7.0; // s between a network receiver's stop and its reopen
constexpr double kNoDataRestartDelay = 30.0; // s before a caster that sent no GNSS data is tried again
constexpr int kSerialRestartPauseMs = 50; // between closing and reopening a serial receiver
constexpr unsigned kCyclesPerMinute = 120;
} // namespace eventloop

// The loop itself. networkReceiver: the receiver stream is a TCP or UDP
// connection (else a serial port). runtime: minutes; 0 means no limit. Returns
// when g_running is found cleared or after runtime x 120 + 1 cycles.
void runEventLoop(EventLoopPorts& ports, bool networkReceiver, unsigned int runtime);

// The loop on the program's own objects. gpsStream and receiver must be set;
// ntrip may be empty (corrections only from the MBC device); mqtt may hold no
// client (the senders then do nothing). startAgain is the ports' startAgain().
void eventLoop(std::shared_ptr<MQTTClient>& mqtt, std::unique_ptr<Stream>& gpsStream,
    std::unique_ptr<GNSSReceiver>& receiver, bool networkReceiver, std::unique_ptr<MicaNTRIP>& ntrip,
    unsigned int runtime, std::function<void()> startAgain);
