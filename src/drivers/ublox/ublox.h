// u-blox receiver driver: configures the receiver with one UBX-CFG-VALSET
// message (GPS L1 C/A and L2C, one measurement per second, raw measurements,
// navigation subframes and the ECEF position on the USB port), frames UBX
// messages (sync B5 62, 8-bit Fletcher checksum) byte by byte and decodes
// RXM-RAWX into observation epochs, RXM-SFRBX into ephemerides and
// ionosphere/UTC parameters, MGA-GPS assistance data, the NAV position
// messages, NAV-SAT, NAV-TIMEGPS and acknowledgements. NMEA sentences
// interleaved with the binary messages go to a MicaNMEA parser, whose GSV sets
// give satellite azimuths and elevations.
//
// Threads: the reader thread (start() .. stop()) does all decoding and calls
// m_handler. From other threads only datarate(), configure() and stop() may be
// called; configure() and unconfigure() write to the same stream the reader
// thread reads (the device allows one reader and one writer).
//
// Only GPS (gnssId 0) satellites with svId 1..32 are kept; of their signals
// L1 C/A (sigId 0) and L2C CL or CM (sigId 3 or 4).
#pragma once

#include "drivers/nmea/micanmea.h"
#include "drivers/novatel/gnssreceiver.h"
#include "drivers/novatel/receiverrecord.h"
#include "gnssdef.h"

#include <atomic>
#include <cstdint>
#include <functional>

// Fletcher-8 sums of a UBX frame over n bytes (class, id, length, payload):
// returned as CK_B * 256 + CK_A.
uint16_t ubxChecksum(const unsigned char* data, unsigned int n);

// System mask (GPS 1, SBAS 2, GLONASS 4, Galileo 8, QZSS 16, BeiDou 32) of a
// UBX gnssId; 0 for gnssId 4 (IMES) and for ids above 6.
int ubxSystemMask(int gnssId);

class UBlox : public GNSSReceiver {
public:
    static constexpr int BUFFER_SIZE = 8192; // bytes of the frame buffer
    static constexpr int MAX_PAYLOAD
        = BUFFER_SIZE - 8; // 8184: sync, class, id, length and checksum around it
    static constexpr int CONFIG_MESSAGE_LENGTH = 94; // bytes of the CFG-VALSET configuration message
    static constexpr int PORT_UART1 = 1;
    static constexpr int PORT_UART2 = 2;
    static constexpr int PORT_USB = 3;

    // Message classes and ids.
    static constexpr int CLASS_NAV = 0x01;
    static constexpr int CLASS_RXM = 0x02;
    static constexpr int CLASS_ACK = 0x05;
    static constexpr int CLASS_CFG = 0x06;
    static constexpr int CLASS_MGA = 0x13;
    static constexpr int ID_NAV_POSECEF = 0x01;
    static constexpr int ID_NAV_POSLLH = 0x02;
    static constexpr int ID_NAV_HPPOSECEF = 0x13;
    static constexpr int ID_NAV_HPPOSLLH = 0x14;
    static constexpr int ID_NAV_TIMEGPS = 0x20;
    static constexpr int ID_NAV_SAT = 0x35;
    static constexpr int ID_RXM_SFRBX = 0x13;
    static constexpr int ID_RXM_RAWX = 0x15;
    static constexpr int ID_ACK_NAK = 0x00;
    static constexpr int ID_ACK_ACK = 0x01;
    static constexpr int ID_CFG_VALSET = 0x8A;
    static constexpr int ID_MGA_GPS = 0x00;

    // Binds the stream (not owned). Touches no device.
    explicit UBlox(Stream* device);
    // Ends a reader thread that still runs; deletes the NMEA parser.
    ~UBlox() override;
    UBlox(const UBlox&) = delete;
    UBlox& operator=(const UBlox&) = delete;

    // GNSSReceiver
    // Writes the configuration message (USB port, RAM layer) to a live stream;
    // false without a device, when the stream is not live (a replayed file) or
    // when the write fails.
    bool configure() override;
    void run() override;
    bool start(bool detach) override;
    // Sends the un-configuration once when configure() sent the configuration
    // and the stream is live, then ends the reader thread.
    void stop() override;
    long datarate(bool reset) override;

    // Installs the handler and its third argument.
    void setHandler(std::function<void(gnss_msg_t, void*, void*)> handler, void* user);
    // Refuses every port (prints why on standard error) and sends nothing;
    // false in any case.
    bool configure(int port);
    // Writes the un-configuration (UBX output, GPS and its signals off) to a
    // live stream; false without a device or when the stream is not live.
    bool unconfigure();

    // The 94-byte CFG-VALSET configuration message (enable: the configure
    // values, else the unconfigure values) for port 1 (UART1), 2 (UART2) or 3
    // (USB); any other port gives the USB message with the configure values.
    // Returns 94, or 0 when size is below 94.
    int buildDefaultMessage(unsigned char* buffer, unsigned long long size, bool enable, int port);
    // Writes the CFG-VALSET header (sync, class, id, length 4, version 0, layer
    // RAM, reserved) and returns the key area; *lengthField addresses the
    // payload length field (host order; buffer must be 2-byte aligned).
    unsigned char* buildHeader(unsigned char* buffer, unsigned short** lengthField);
    // A CFG-VALSET message: the header, then fill(key area, length field) adds
    // key/value pairs and raises the length; the checksum follows. Returns the
    // message length, or 0 (with a line on standard output) when the message
    // does not fit in size bytes. fill must stay within size - 12 bytes.
    unsigned long long build(unsigned char* buffer, unsigned long long size,
        std::function<void(unsigned char*, unsigned short*)> fill);

    // One byte step of the reader loop: reads at most one byte (100 ms time-out)
    // and returns the step result (a gnss_msg_t value).
    int process();
    // The same decoding for a pushed block, every byte as the byte step takes
    // it (a bad frame is reported and the next one decoded): -1 when a step
    // of the block failed, else the last step's result.
    int process(unsigned char* data, unsigned int length);
    // The UBX framer: 0 collecting or hunting, 8 a '$' while hunting, -1 an
    // oversized payload, else the result of parse().
    int input(unsigned char byte);
    // Checks the checksum of the complete frame and dispatches it.
    int parse();
    // Slides the 2-byte sync window; true when it reads B5 62.
    bool findSync(unsigned char byte);

    // Decoders; each takes the payload and its length in bytes.
    int parseRmxRawx(const unsigned char* payload, int length);
    int parseRmxSfrbx(const unsigned char* payload, int length);
    // Stores the subframe of count words (30-bit words in bits 29..0) under
    // satIndex; 1 when subframe 3 (or a subframe 1 or 2 that completes the
    // subframes of one issue) gave an ephemeris (into *eph), 2 when
    // subframe 4 was decoded (ionosphere into ion), 0 for subframes 1, 2 and
    // 5, -1 for a bad subframe id or a failed decoding.
    int decodeNav(int satIndex, const unsigned char* words, int count, _gnss_ephemeris* eph, double* ion);
    int parseMgaGps(const unsigned char* payload, int length);
    int parseGpsEphem(const unsigned char* payload, int length);
    int parseGpsIono(const unsigned char* payload, int length);
    int parseGpsUtc(const unsigned char* payload, int length);
    int parseNavPosEcef(const unsigned char* payload, int length);
    int parseNavPosLlh(const unsigned char* payload, int length);
    int parseNavHpPosEcef(const unsigned char* payload, int length);
    int parseNavHpPosLlh(const unsigned char* payload, int length);
    int parseNavSat(const unsigned char* payload, int length);
    int parseNavTimeGps(const unsigned char* payload, int length);
    int parseAck(int id, const unsigned char* payload, int length);

    // Creates m_nmea (when absent) and installs the interleaved-GSV callback.
    void createNMEAParser();

    // u-blox members (the common ones are GNSSReceiver's; m_rawLog captures the
    // received bytes).
    unsigned char m_buffer[BUFFER_SIZE] = {}; // frame: sync, class, id, length, payload, checksum
    int m_messageLength = 0; // payload length + 6, set when the 6th byte arrives
    int m_length = 0; // bytes held; 0 while hunting (m_buffer[0..1] is the sync window)
    gtime m_time = { 0, 0.0 }; // GPS time of the last accepted RXM-RAWX; {0, 0} before one
    bool m_nmeaMode = false; // an NMEA sentence is being collected for m_nmea
    int m_state = GNSS_MSG_NONE; // result of the last byte step
    // Per satellite index, the last subframes 1..5: ten 24-bit words of 3 bytes,
    // most significant byte first.
    unsigned char m_subframes[MAXSAT][5][30] = {};
    double m_iono[8] = {}; // ionosphere parameters of the last decoded subframe 4
    // configure() sent the configuration; stop() un-configures. Atomic: a
    // receiver that comes back is configured on the reader thread.
    std::atomic<bool> m_configured { false };
    _gps_data m_data; // epoch record handed to the handler; week -1 until known
    MicaNMEA* m_nmea = nullptr; // parser of interleaved sentences, owned; created on the first '$'
    int m_rawWeek = 0; // GPS week field of the last accepted RXM-RAWX, as received
    double m_lastTow = 0; // receiver time of the last RXM-RAWX or position epoch, s; 0 before one
    // Receiver GPS time from the last RXM-RAWX or valid NAV-TIMEGPS ({0, 0}
    // before one): the reference that gives an MGA-GPS ephemeris its week.
    gtime m_gpsTime = { 0, 0.0 };
    bool m_ack = false; // last acknowledgement: true ACK-ACK, false ACK-NAK
    uint8_t m_ackClass = 0; // class and id the last acknowledgement names
    uint8_t m_ackId = 0;

private:
    void loop();
    // Steps 2 (without recording and counting) to 4 of the byte step, with
    // the bytes a false sentence gives back before it: the last result other
    // than GNSS_MSG_NONE.
    int feed(unsigned char byte);
    // One byte through the framer or into the interleaved sentence.
    int step(unsigned char byte);
    InterleavedSentence m_sentence; // the sentence being collected, bytes back to the hunt
    void clearFrame();
    bool sendMessage(bool enable);
    void storeEphemeris(const _gnss_ephemeris& eph);
    // Subframes 1 to 3 of the satellite decoded into eph; false unless they
    // report 1, 2 and 3.
    bool decodeEphemeris(int satIndex, _gnss_ephemeris* eph);
    // The stored subframes 1, 2 and 3 are of one issue: their ids are 1, 2, 3
    // and both IODEs equal the low 8 bits of IODC.
    bool completeIssue(int satIndex) const;
    // The position epoch rule: a position later than the epoch by 0.5 s or
    // more (ecef) or by more than 0.5 s (geodetic), or any position while no
    // week is known, starts an epoch in the clock's GPS week; an accepted
    // position (ECEF, m) is stored and reported with kind. Returns GNSS_MSG_POS.
    int positionEpoch(double tow, bool ecef, bool accepted, const double* xyz, gnss_msg_t kind);
    // The epoch rule of the geodetic positions (degrees, m): 10 for the
    // epoch's own time, else positionEpoch of the ECEF position.
    int llhEpoch(double tow, double lat, double lon, double h, double hacc);
    bool onNmea(MicaNMEA::system_t system, MicaNMEA::msg_t kind, void* record);
};
