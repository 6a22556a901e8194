// NovAtel OEM receiver driver for ASCII logs: one log per line,
// "#" header ";" fields "*" eight hexadecimal CRC-32 digits, with interleaved
// NMEA GPGSV sentences. Decodes RANGEA, SATXYZ2A, GPSEPHEMA, IONUTCA and
// BESTPOSA into the same records, handler calls, received-logs mask and
// epoch-complete rule as the binary driver (novatel.h).
//
// Lines: from a live stream (serial port, socket) the bytes arrive raw and a
// line must end in CR LF, LF or CR; from a replayed file (a stream that is not
// live()) every line the stream returns is a whole line, whatever its end.
//
// Threads: the reader thread (start() .. stop()) does all decoding and calls
// m_handler. From other threads only datarate(), configure(), configure(command)
// and stop() may be called. The GPGSV set state is shared by every instance
// (one driver per process).
#pragma once

#include "drivers/nmea/micanmea.h"
#include "drivers/novatel/gnssreceiver.h"
#include "drivers/novatel/novatel.h"
#include "gnssdef.h"

#include <cstdint>
#include <string>
#include <vector>

// Strips leading white space, one bracketed prefix (the receiver's port name,
// "[COM1]") and the white space after it; returns the new start and reduces
// length by what was skipped.
char* erase(char* text, unsigned long long& length);
// Two hexadecimal digits to a byte; an invalid digit prints "hex2nibble: error"
// and counts as 0.
int hex2byte(char* text);
// Eight hexadecimal digits, most significant first (invalid digits as hex2byte).
int hex2uint32(char* text);

class NovatelAscii : public GNSSReceiver {
public:
    static constexpr int BUFFER_SIZE = 32768; // bytes of the line buffer
    // Bytes one read may store: the line-end normalisation adds up to two.
    static constexpr int MAX_LINE = BUFFER_SIZE - 2;
    // Fields of one RANGEA and one SATXYZ2A group.
    static constexpr int MSG_RANGE_OBS_ITEMS = 10;
    static constexpr int MSG_SATXYZ2_ITEMS = 10;

    // Binds the stream (not owned) and the receiver port name used in
    // port-specific commands (empty = none). Touches no device.
    NovatelAscii(Stream* device, const std::string& port);
    ~NovatelAscii() override;
    NovatelAscii(const NovatelAscii&) = delete;
    NovatelAscii& operator=(const NovatelAscii&) = delete;

    // GNSSReceiver
    // Switches every log off (the commands of unconfigure(), with its
    // "unconfiguration done" line only when the device took them whole) and
    // sends the log commands, then "NovatelAscii:: configuration done" when
    // the device took every command whole; else "NovatelAscii::configure: the
    // configuration could not be written" on standard error, and false.
    bool configure() override;
    // Reads line steps until stop() or the end of the stream. A failed line calls
    // the handler with GNSS_MSG_ERROR (then pauses 10 ms); the end of the stream
    // calls it with GNSS_MSG_EOS.
    void run() override;
    bool start(bool detach) override;
    void stop() override;
    long datarate(bool reset) override;

    // Sends one command text (carrying its own line end), preceded by the
    // interfacemode line when a port name is set. A binary log request
    // "log <name>b ..." is sent as "log <name>a ...", since this driver reads
    // ASCII logs only. False without a device or when the device did not take
    // them whole; true, sending nothing, when the device is not live.
    bool configure(const std::string& command);
    // Sends the un-logging commands (live devices only), then "NovatelAscii::
    // unconfiguration done" when the device took every one whole; else
    // "NovatelAscii::unconfigure: the un-configuration could not be written"
    // on standard error, and false.
    bool unconfigure();

    // One line step: reads one line and returns the step result (gnss_msg_t).
    int process();
    // The same decoding for a pushed line of raw bytes, line end included.
    int process(char* data, unsigned long long length);
    // A "#" log line (normalised, CR LF and zero terminated).
    int parse(char* line);
    // One log of a checked line (its header's week and tow) into the record;
    // body: its fields with the "*" and CRC.
    int decode(const std::string& name, int week, double tow, std::string& body);
    // A "$" NMEA line; only GPGSV is decoded.
    int parseNmea(char* line);
    // One GPGSV sentence of a set; 4 when the set is complete.
    int parseGpgsv(char* line);

    // Log bodies (the text after ";", CRC cut off by the decoders).
    int parseRange(std::string& body);
    int parseSatxyz2(std::string& body);
    int parseGpsephem(std::string& body);
    int parseIonutc(std::string& body);
    int parseBestpos(std::string& body);

    // The pieces between separators, in order: empty pieces inside the text
    // remain, a trailing separator adds no empty piece, an empty text gives none.
    static std::vector<std::string> split(const std::string& text, char separator);
    // Makes the n bytes read end in CR LF and a terminating zero; returns the
    // length including the zero, or 0 when the line ends in neither CR nor LF.
    unsigned long long checkCRLF(unsigned long long length);

    // Creates m_nmea with a GSV callback (not used by the line step's own GPGSV
    // decoding; lines then go through the NMEA parser instead).
    void createNMEAParser();

    // NovAtel ASCII members (the common ones are GNSSReceiver's; m_rawLog
    // captures the decoded lines).
    char* m_buffer = nullptr; // the current line, BUFFER_SIZE bytes
    std::string m_port; // receiver port in port-specific commands; empty = none
    _gps_data m_data; // epoch under assembly, handed to the handler by address
    MicaNMEA* m_nmea = nullptr; // only after createNMEAParser(); owned
    int m_week = 0; // GPS week of the last accepted log header, as received
    double m_tow = 0; // GPS seconds of week of the last accepted log header
    int m_receivedLogs = 0; // logs received for the current epoch (NOVATEL_LOG_*)
    int m_requiredLogs = NOVATEL_LOG_RANGE | NOVATEL_LOG_SATXYZ2; // logs that complete an epoch

private:
    EpochPairing m_pairing; // RANGE with the SATXYZ2 of its time
    void loop();
    // Steps 5 to 8 of the line step on the n bytes in m_buffer; raw: the bytes
    // came as received (line end included) rather than as a whole line of a file.
    int decode(unsigned long long n, bool raw, bool sayOk);
    // A whole line of a file (without its line end) to the normalised form.
    unsigned long long wholeLine(unsigned long long length);
    int finishStep(int result, bool sayOk);
    void record(const char* line, unsigned long long length);
    // Writes one command: true when the device took it whole.
    bool sendCommand(const std::string& text);
    // The un-logging commands of unconfigure(), with its line when the device
    // took every one whole (nothing else): true then.
    bool unlog();
};
