// NovAtel OEM binary receiver driver: frames logs (sync AA 44 12, 28-byte header,
// CRC-32) byte by byte, decodes RANGE, RAWEPHEM, GPSEPHEM, SATXYZ2, IONUTC and
// BESTPOS into the epoch record m_data, reads NMEA GSV sentences interleaved with
// the binary logs through MicaNMEA, echoes the receiver's error responses, and
// sends the log commands that configure the receiver.
//
// Threads: the reader thread (start() .. stop()) does all decoding and calls
// m_handler. From other threads only datarate(), configure(), configure(command)
// and stop() may be called; commands written from another thread go to the same
// stream the reader thread reads (the device allows one reader and one writer).
//
// Only GPS L1 C/A (signal type 0) and L2 P(Y) (signal type 9) of PRN 1..32 are kept.
#pragma once

#include "drivers/nmea/micanmea.h"
#include "drivers/novatel/gnssreceiver.h"
#include "drivers/novatel/receiverrecord.h"
#include "gnssdef.h"

#include <cstdint>
#include <string>

// The decoded 32-bit channel tracking-status word of a NovAtel range record.
struct tracking_status {
    int trackingState; // bits 0-4
    int phaseLock; // bit 10: carrier phase locked
    int codeLock; // bit 12: code locked
    int parityKnown; // bit 11
    int satelliteSystem; // bits 16-18: 0 GPS, 1 GLONASS, 2 SBAS, 3 Galileo, 4 BeiDou, 5 QZSS
    int phaseFlag; // bit 28 (stored, not used)
    int signalType; // bits 21-25: signal type within the system
    int systemMask; // one bit per system: GPS 1, SBAS 2, GLONASS 4, Galileo 8, QZSS 16, BeiDou 32
    int signalCode; // signal code number
    int frequencyIndex; // 0 first frequency (L1), 1 second (L2), 2 and above further; -1 unknown
};

// Unpacks a channel tracking-status word. Systems 6 and 7 print
// "Novatel::parseRange::parseTrackingStatus:: unknown system (n)" on standard error.
tracking_status parseTrackingStatus(unsigned int word);

// The frequency index to store a measurement under, or -1 to drop it (GPS signal
// types 5 and 17, GLONASS code 14, Galileo codes 11 and 38, frequencies above L2).
int checkPriorityAndGetFrequencyPosition(tracking_status* status);

// Reflected CRC-32 of NovAtel frames: polynomial 0xEDB88320, initial value 0, no
// final inversion, over n bytes.
uint32_t novatelCrc32(const unsigned char* data, unsigned int n);

// Bits of m_receivedLogs and m_requiredLogs.
constexpr int NOVATEL_LOG_RANGE = 0x01;
constexpr int NOVATEL_LOG_SATXYZ2 = 0x02;
constexpr int NOVATEL_LOG_GPGSV = 0x04;
constexpr int NOVATEL_LOG_EPHEMERIS = 0x08; // GPSEPHEM or RAWEPHEM
constexpr int NOVATEL_LOG_IONUTC = 0x10;

class Novatel : public GNSSReceiver {
public:
    static constexpr int BUFFER_SIZE = 16384; // bytes of the frame buffer
    static constexpr int HEADER_LENGTH = 28; // bytes of a binary header
    static constexpr int MAX_MESSAGE_LENGTH = 16379; // header + body of one frame
    static constexpr int MAX_COLLECTED = 16382; // bytes the framer collects at most

    // Log ids.
    static constexpr int ID_GPSEPHEM = 7;
    static constexpr int ID_IONUTC = 8;
    static constexpr int ID_RAWEPHEM = 41;
    static constexpr int ID_BESTPOS = 42;
    static constexpr int ID_RANGE = 43;
    static constexpr int ID_SATXYZ2 = 1451;

    // Binds the stream (not owned) and the receiver port name used in
    // port-specific commands (empty = none). Touches no device.
    Novatel(Stream* device, const std::string& port);
    // Ends a reader thread that still runs; deletes the NMEA parser.
    ~Novatel() override;
    Novatel(const Novatel&) = delete;
    Novatel& operator=(const Novatel&) = delete;

    // GNSSReceiver
    // Sends the log commands, then "Novatel:: configuration done" when the
    // device took every one whole; else "Novatel::configure: the configuration
    // could not be written" on standard error, and false.
    bool configure() override;
    void run() override;
    bool start(bool detach) override;
    void stop() override;
    long datarate(bool reset) override;

    // Sends one command text (carrying its own line end), preceded by the
    // interfacemode line when a port name is set. False without a device or
    // when the device did not take them whole; true, sending nothing, when the
    // device is not live.
    bool configure(const std::string& command);
    // Sends the un-logging commands (live devices only), then "Novatel::
    // unconfiguration done" when the device took every one whole; else
    // "Novatel::unconfigure: the un-configuration could not be written" on
    // standard error, and false.
    bool unconfigure();

    // One byte step of the reader loop: reads at most one byte (100 ms time-out)
    // and returns the step result (a gnss_msg_t value).
    int process();
    // The same decoding for a pushed block of bytes, every byte as the byte
    // step takes it (a bad frame is reported and the next one decoded): -1
    // when a step of the block failed, else the last step's result.
    int process(unsigned char* data, unsigned int length);
    // The binary framer: 0 collecting or hunting, 8 a '$' while hunting, -1 '#'
    // while hunting or a framing error, else the result of parse().
    int input(unsigned char byte);
    // Checks the CRC of the complete frame and dispatches it by log id.
    int parse();
    // The log of a checked frame (its header's week and tow) into the record.
    int decode(int id, int week, double tow, unsigned char* body);
    // Slides the 3-byte sync window; true when it reads AA 44 12.
    bool findSync(unsigned char byte);

    int parseRange(unsigned char* body);
    int parseRawephem(unsigned char* body);
    int parseGpsephem(unsigned char* body);
    int parseSatxyz2(unsigned char* body);
    int parseIonutc(unsigned char* body);
    int parseBestpos(unsigned char* body);

    // Creates m_nmea and installs the interleaved-GSV callback.
    void createNMEAParser();

    // Response echo to standard output: error responses ("<ER...") are printed up
    // to their line end. The window and flag are shared by all instances.
    static void printResponseError(char byte, bool reset);
    // The same for lines beginning "[CO", "[US", "[IC", "<OK", "<ER" and "$GP".
    static void printResponse(char byte, bool reset);
    // Reads and echoes responses until the stream stays silent for timeoutMs.
    void printResponse(unsigned int timeoutMs);

    // NovAtel binary members (the common ones are GNSSReceiver's; m_rawLog
    // captures the received bytes).
    _gps_data m_data; // epoch under assembly, handed to the handler by address
    std::string m_port; // receiver port in port-specific commands; empty = none
    unsigned char* m_buffer = nullptr; // frame buffer of BUFFER_SIZE bytes
    int m_messageLength = 0; // header + body length of the current frame
    int m_length = 0; // bytes held in m_buffer; 0 while hunting for the sync bytes
    gtime m_time = { 0, 0.0 }; // GPS time of the last accepted frame header
    bool m_nmeaMode = false; // an NMEA sentence is being collected for m_nmea
    int m_state = GNSS_MSG_NONE; // result of the last byte step
    MicaNMEA* m_nmea = nullptr; // parser of interleaved sentences, owned
    int m_receivedLogs = 0; // logs received for the current epoch (NOVATEL_LOG_*)
    int m_week = 0; // GPS week of the last accepted header, as received
    double m_tow = 0; // GPS seconds of week of the last accepted header
    int m_requiredLogs = NOVATEL_LOG_RANGE | NOVATEL_LOG_SATXYZ2; // logs that complete an epoch

private:
    InterleavedSentence m_sentence; // the sentence being collected, bytes back to the hunt
    EpochPairing m_pairing; // RANGE with the SATXYZ2 of its time
    // The reader loop of run() and of the thread of start(); m_running is set.
    void loop();
    // Steps 3 to 5 of the byte step for one received byte (after echo and
    // counting), with the bytes a false sentence gives back before it: the
    // last result other than GNSS_MSG_NONE.
    int feed(unsigned char byte);
    // One byte through the framer or into the interleaved sentence.
    int step(unsigned char byte);
    // Step 6: the epoch-complete call; returns result.
    int finishStep(int result);
    void clearFrame();
    // Writes one command: true when the device took it whole.
    bool sendCommand(const std::string& text);
    void storeEphemeris(const _gnss_ephemeris& eph);
    bool onNmea(MicaNMEA::system_t system, MicaNMEA::msg_t kind, void* record);
};
