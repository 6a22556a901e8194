// The interface shared by the receiver drivers (NovAtel binary, NovAtel ASCII,
// u-blox): the driver base class GNSSReceiver, the kinds of its handler calls
// (gnss_msg_t, also the result of a driver's decoding step) and the handler type.
//
// Threads: a driver decodes on its own reader thread (start() .. stop()) and calls
// its handler there; the handler's data pointer addresses the driver's own record
// and is valid only during the call. Besides the reader thread, the application's
// event loop calls datarate() and may send commands with configure().
//
// The base also holds what every driver's reader thread needs: the stream, the
// thread and its running flag, the handler, the received-bytes count of
// datarate() and the optional raw capture, with the start, stop and loop
// plumbing the drivers share.
#pragma once

#include "io/threadstart.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

class Stream;

// Kind of a handler call, and result of one decoding step of a driver.
enum gnss_msg_t : int {
    GNSS_MSG_EOS = -2, // end of stream (handler call of the ASCII driver; step result)
    GNSS_MSG_ERROR = -1, // a failed frame or line (framing, checksum, length or parse error)
    GNSS_MSG_NONE = 0, // step result only: nothing completed
    GNSS_MSG_OBS = 1, // one observation epoch; data: _gps_data*
    GNSS_MSG_EPH = 2, // one GPS ephemeris; data: _gnss_ephemeris* (the driver's copy)
    GNSS_MSG_SVPOS = 3, // satellite positions of an epoch; data: _gps_data*
    GNSS_MSG_NMEA = 4, // step result only: an interleaved GSV sentence (ASCII driver: a GSV set) completed
    GNSS_MSG_IONO = 5, // ionosphere parameters; data: double[8] alpha0..alpha3, beta0..beta3
    GNSS_MSG_POS = 6, // a receiver position; data: _gps_data* (pos, posValid)
    GNSS_MSG_EPOCH = 7, // all required logs of one epoch received; data: _gps_data*
    GNSS_MSG_NMEA_START = 8, // step result only: a '$' outside a binary frame
    GNSS_MSG_SKIP = 10, // step result only: a log or message this driver does not decode
    GNSS_MSG_HPPOS = 101, // a high-precision ECEF position; data: _gps_data*
};

// (kind, data, user): called on the driver's reader thread; user is the driver's
// m_userData. The handler copies what it keeps. An empty handler is never called.
using ReceiverHandler = std::function<void(gnss_msg_t kind, void* data, void* user)>;

// A receiver driver. The application owns it as std::unique_ptr<GNSSReceiver>.
class GNSSReceiver {
public:
    // Binds the stream (not owned). Touches no device.
    explicit GNSSReceiver(Stream* device)
        : m_device(device)
    {
    }
    // A driver ends its reader thread in its own destructor (stopReader), while
    // the members its loop uses still exist.
    virtual ~GNSSReceiver() { }
    GNSSReceiver(const GNSSReceiver&) = delete;
    GNSSReceiver& operator=(const GNSSReceiver&) = delete;

    // Sends the driver's configuration to the receiver (only to a live stream):
    // false when the device did not take it whole.
    virtual bool configure() = 0;
    // Thread body: reads and decodes until stopped or until the stream ends.
    virtual void run() = 0;
    // Starts the reader thread that executes run(); detaches it when asked.
    // False when it runs already, or when the system made no thread (a
    // process limit: "<driver>::start: the reader thread cannot be started
    // (<reason>): ..." on standard error, for the first of a spell and every
    // 60th); the start is then owed (startOwed()) until one succeeds or stop().
    virtual bool start(bool detach) = 0;
    // Ends the reader thread and sends the un-configuration.
    virtual void stop() = 0;
    // A start the system refused, not yet made good nor given up by stop().
    bool startOwed() const { return m_starts.owed(); }
    // Received bytes per second since the last reset; restarts the measurement
    // when reset is set. Safe from any thread.
    virtual long datarate(bool reset) = 0;
    // Observation epochs decoded since the last reset (bytes that decode to none,
    // such as NMEA alone, count nothing); restarts the count when reset is set.
    // Safe from any thread.
    uint64_t observationEpochs(bool reset) { return reset ? m_epochs.exchange(0) : m_epochs.load(); }

    // Members common to the drivers.
    Stream* m_device = nullptr; // receiver stream, not owned
    std::thread m_thread; // reader thread
    std::atomic<bool> m_running { false }; // the reader loop runs while set
    ReceiverHandler m_handler; // set by the application before start()
    void* m_userData = nullptr; // third handler argument
    std::atomic<uint64_t> m_bytes { 0 }; // bytes received since the last datarate(true)
    std::atomic<int> m_rateStart { 0 }; // seconds since 1970 at the last reset
    std::atomic<uint64_t> m_epochs { 0 }; // observation epochs since the last observationEpochs(true)
    Stream* m_rawLog = nullptr; // optional capture of the received data, not owned
    ThreadStart m_starts { "reader thread", "the receiver is not read" }; // the reader's starts

protected:
    // run(): restarts the rate measurement, sets m_running and runs the
    // driver's reader loop on the calling thread.
    void runReader(const std::function<void()>& loop);
    // start(): the driver's reader loop on m_thread, detached when asked;
    // refused while a reader runs ("<name>::start: reader thread already
    // running" on standard error) and when the system makes no thread.
    // prepare (may be empty) resets the driver's own state once a previous
    // reader has ended; the rate measurement restarts. True once it runs.
    bool startReader(const char* name, bool detach, std::function<void()> loop,
        const std::function<void()>& prepare = {});
    // stop() and the destructors: clears m_running and joins the reader; one
    // that cannot be joined (detached, or none) is given pauseMs to see the flag.
    void stopReader(long pauseMs);
    // The loop of the byte-step drivers: steps until stop() or the end of the
    // stream; a failed step pauses 10 ms and, when obsPaceMs > 0, an
    // observation epoch of a stream that is not live pauses obsPaceMs, so that
    // a recorded file is not replayed faster than that.
    void byteLoop(const std::function<int()>& step, long obsPaceMs);
    // Reads one byte (100 ms time-out), copies it to m_rawLog and counts it:
    // 1 when a byte came, 0 when none came, -1 at the end of the stream.
    int readByte(char& c);
    // Copies n received bytes to m_rawLog and counts them.
    void received(const char* data, size_t n);
    // datarate(): bytes per second since the last reset (readerpace::byteRate).
    long byteRate(bool reset);
    // Counts an observation epoch; calls the handler when one is set.
    void call(gnss_msg_t kind, void* data)
    {
        if (kind == GNSS_MSG_OBS) m_epochs.fetch_add(1);
        if (m_handler) m_handler(kind, data, m_userData);
    }
};
