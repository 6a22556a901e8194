// Reader of an R-Mode (terrestrial ranging) receiver: frames its NMEA-style
// sentences from a serial port, checks them, parses the position-and-integrity
// sentence "$INRO,RFD,..." (two layouts: 20 or 21 commas) into a message and
// hands each message to a callback.
//
// Threads: the reader thread (start() .. stop()) reads, parses and calls
// m_handler; m_msg is written and read on that thread only. stop() and
// datarate() may be called from any other thread.
#pragma once

#include "io/threadstart.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

class Stream;

class RMode {
public:
    static constexpr int BUFFER_SIZE = 258; // bytes of the sentence buffer
    static constexpr int MAX_LENGTH = 256; // characters of one sentence, line end included

    // UTC time of a report.
    struct utc_t {
        int hour;
        int minute;
        double second;
    };

    // One parsed INRO message. Latitudes and longitudes in decimal degrees,
    // south and west negative. Which of the further fields mean what is the
    // R-Mode receiver's business; the application reads latitude, longitude,
    // tstatus, gstatus, jamming, spoofing and utc.
    struct _inro_msg {
        double time; // the first field as sent (the missing value when empty)
        double latitude;
        double longitude;
        float value1;
        float value2; // 0 in the short layout
        uint8_t number1, number2, number3;
        bool tstatus; // terrestrial status
        bool gstatus; // GNSS status
        utc_t utc;
        bool flags[4]; // the decimal digits of the status field, thousands first
        bool jamming; // jamming detected
        bool spoofing; // spoofing detected
        double latitude2, longitude2, latitude3, longitude3;
    };

    // (message, user): called on the reader thread; the message is valid only
    // during the call. A true result empties the sentence buffer.
    using RModeHandler = std::function<bool(_inro_msg* message, void* user)>;

    RMode();
    explicit RMode(Stream* stream);
    // A reader thread still running is stopped and joined.
    ~RMode();
    RMode(const RMode&) = delete;
    RMode& operator=(const RMode&) = delete;

    // Starts the reader thread (m_stream must be set); detaches it when asked.
    // False when it runs already, or when the system made no thread ("RMode::start:
    // the reader thread cannot be started (<reason>): ..." on standard error,
    // for the first of a spell and every 60th); the start is then owed
    // (startOwed()) until one succeeds or stop().
    bool start(bool detach);
    // A start the system refused, not yet made good nor given up by stop().
    bool startOwed() const { return m_starts.owed(); }
    // Ends the reader loop within one step (a read of at most the port's
    // time-out and a 100 ms pause) and joins the thread; sleeps 500 ms when
    // there is no thread to join.
    void stop();
    // The reader loop on the calling thread, until stop() or the end of the
    // stream. When stop() ends it, the last message is handed over once more
    // (when one was parsed since the start and the last step did not fail).
    void run();

    // Reads one byte from m_stream and feeds it; -2 at the end of the stream, 0
    // when nothing arrived (after a 100 ms pause).
    int process();
    // Feeds one byte: 1 a sentence starts, 2 a message was parsed, -1 a sentence
    // failed, 0 otherwise.
    int process(char c);
    // Feeds n bytes, emptying the buffer after every failed one; returns 0.
    int process(const char* data, unsigned short n);
    // Checks the complete sentence in m_buffer and dispatches it.
    int parse();
    // Parses an INRO sentence into m_msg and calls the handler: 2, or -1.
    int parseINRO();

    // Bytes per second since the last reset; restarts the measurement when asked.
    long datarate(bool reset);

    // Splits a packed hhmmss.ss time.
    static void toTime(double hms, int& hour, int& minute, double& second);
    // "09:5:7.50" for 9 h 5 min 7.5 s: hour of two digits, minute without a
    // leading zero, seconds with two decimals.
    static std::string toString(const utc_t& utc);

    char* m_buffer = nullptr; // the sentence, BUFFER_SIZE bytes, owned
    uint16_t m_length = 0; // bytes in m_buffer; 0 while waiting for '$'
    std::thread m_thread; // reader thread
    std::atomic<bool> m_running { false }; // the reader loop runs while set
    Stream* m_stream = nullptr; // the serial device, not owned
    RModeHandler m_handler; // assigned by the application
    void* m_userData = nullptr; // second callback argument
    Stream* m_rawLog = nullptr; // raw recorder of every byte read, not owned
    _inro_msg m_msg {}; // the last parsed message; zero until the first
    std::atomic<uint64_t> m_bytes { 0 }; // bytes fed since the last rate reset
    std::atomic<int> m_rateStart { 0 }; // seconds since 1970 at the last rate reset
    ThreadStart m_starts { "reader thread", "the R-Mode device is not read" }; // the reader's starts

private:
    void loop();
    void empty();

    bool m_parsedSinceStart = false; // a message was parsed since the reader started
};

using RModeHandler = RMode::RModeHandler;
