// The interface shared by the receiver drivers (NovAtel binary, NovAtel ASCII,
// u-blox): the driver base class GNSSReceiver, the kinds of its handler calls
// (gnss_msg_t, also the result of a driver's decoding step) and the handler type.
//
// Threads: a driver decodes on its own reader thread (start() .. stop()) and calls
// its handler there; the handler's data pointer addresses the driver's own record
// and is valid only during the call. Besides the reader thread, the application's
// event loop calls datarate() and may send commands with configure().
#pragma once

#include <functional>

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
    virtual ~GNSSReceiver() { }
    // Sends the driver's configuration to the receiver (only to a live stream).
    virtual bool configure() = 0;
    // Thread body: reads and decodes until stopped or until the stream ends.
    virtual void run() = 0;
    // Starts the reader thread that executes run(); detaches it when asked.
    virtual void start(bool detach) = 0;
    // Ends the reader thread and sends the un-configuration.
    virtual void stop() = 0;
    // Received bytes per second since the last reset; restarts the measurement
    // when reset is set. Safe from any thread.
    virtual long datarate(bool reset) = 0;
};
