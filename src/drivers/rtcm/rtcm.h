// RTCM 3 decoder: framing (preamble 0xD3, 10-bit length, CRC-24Q), the GPS
// observation messages 1001 to 1004, the station messages 1005, 1006, 1007 and
// 1013, the GPS ephemeris 1019 and the assembly of TARVO correction messages
// 4055/4060 into one correction epoch. Every result goes out through one
// callback, the RTCM3Handler, on the thread that feeds the decoder.
//
// Feeding: either pushed (a caller hands over blocks with process(data, n),
// for example through RTCM3Stream) or pulled (start() runs a reader thread on
// m_stream). A decoder is used by exactly one thread at a time; only
// m_running is shared, so stop() may be called from any thread.
//
// The bytes come from a caster or a correction device: every field read is
// bounded by the frame's payload length, a bad frame is reported and skipped,
// and no exception leaves process().
#pragma once

#include "drivers/rtcm/msm.h"
#include "gnss/frames.h"
#include "gnss/tarvo.h"
#include "gnssdef.h"
#include "io/threadstart.h"

#include <atomic>
#include <functional>
#include <map>
#include <thread>

class Stream;

// Events that are not message numbers.
constexpr int RTCM_EVENT_STATION_EPOCH = 9999; // a 1004 completed a reference-station epoch
constexpr int RTCM_EVENT_END_OF_STREAM = 9998; // the reader thread found its source at its end

// The decoder's callback: (message, sub, data, extra, user). Its result is
// ignored. The data and extra records belong to the decoder and are valid
// only during the call; the correction record is reset right after it.
using RTCM3Handler = std::function<bool(int message, int sub, void* data, void* extra, void* user)>;

// CRC-24Q of RTCM 3 frames (polynomial 0x1864CFB, initial value 0) over n bytes.
uint32_t rtcm3Crc24q(const unsigned char* data, unsigned int n);

// Abstract byte-wise RTCM decoder.
class MicaRTCM {
public:
    virtual ~MicaRTCM() { }
    // Feeds one byte: the frame result when this byte completes a frame, else 0.
    virtual int process(unsigned char byte) = 0;
};

class MicaRTCM3 : public MicaRTCM {
public:
    // Header of messages 1001 to 1004.
    struct rtcm3_header_t {
        int message; // message number
        int station; // reference station id
        double tow; // GPS epoch time, seconds of week
        int sync; // synchronous GNSS flag
        int nsat; // number of satellites
    };

    // An idle decoder reading source in pulled mode (source may be null).
    explicit MicaRTCM3(Stream* source);
    ~MicaRTCM3() override;
    MicaRTCM3(const MicaRTCM3&) = delete;
    MicaRTCM3& operator=(const MicaRTCM3&) = delete;

    // Feeds one byte: the frame result when it completes a frame, else 0.
    // Frame results: -1 bad frame (CRC, length or message error), 0 a frame
    // that raises nothing to pace, 1 an observation message, 2 an ephemeris,
    // 4 a correction message.
    int process(unsigned char byte) override;
    // Feeds n bytes; the result of the last byte (0 for n = 0).
    int process(const unsigned char* data, unsigned long long n);

    // Starts the reader thread on m_stream (a failed assertion when it is not
    // set); a second start while the thread exists ends the process. With
    // detach the thread is detached. False when the system made no thread
    // ("MicaRTCM3::start: the reader thread cannot be started (<reason>): ..."
    // on standard error, for the first of a spell and every 60th); the start
    // is then owed (startOwed()) until one succeeds or stop().
    bool start(bool detach);
    // Asks the reader loop to end and joins the thread when joinable; the
    // loop ends within one read time-out (100 ms) plus one pacing sleep.
    void stop();
    // A start the system refused, not yet made good nor given up by stop().
    bool startOwed() const { return m_starts.owed(); }
    // The reader loop: reads m_stream one byte at a time until stopped or
    // until the stream ends (then raises RTCM_EVENT_END_OF_STREAM). After an
    // observation message from a source that is not live (a replayed file) it
    // sleeps 50 ms. Returns at once when m_stream is null.
    void run();

    // "GPS" 1, "SBAS" 2, "GLONASS" 4, "Galileo" 8, "QZSS" 16, "BeiDou" 32,
    // "IRN" 64, "LEO" 128, "ALL" 255, "NONE" otherwise.
    static const char* toSystemString(int system);

    // Decoders of the frame in m_buffer; each returns the frame result.
    int parse();
    int parseHeader1001to4(rtcm3_header_t* h);
    int parseType1001();
    int parseType1002();
    int parseType1003();
    int parseType1004();
    int parseType1005();
    int parseType1006();
    int parseType1007();
    int parseType1013();
    int parseType1019();
    int parseType1033();
    int parseType4090();
    // TARVO assembly with the learned sub-type mask (dispatched for 4055/4060).
    int parseTypeTARVO(int message);
    // TARVO assembly by a fixed count of sub-types (m_legacyMessageCount); not
    // dispatched.
    int parseTypeTARVOLegacy(int message);

    // Multiple Signal Messages (msm.cpp). system is the MSM_SYS_* bit of the
    // message number's decade.
    using msm_header_t = rtcm_msm_header_t;
    using msm_msg4_t = rtcm_msm_msg4_t;
    using msm_msg5_t = rtcm_msm_msg5_t;
    using msm_msg6_t = rtcm_msm_msg6_t;
    using msm_msg7_t = rtcm_msm_msg7_t;
    // Decodes the header of the frame in m_buffer; 0 and the payload bit
    // position after the header in *position, or -1 (length or cell-count
    // error, reported on standard error).
    int parseMSMHeader(int system, msm_header_t* header, int* position);
    // MSM1..MSM3: the header only. This and the body decoders below return -1
    // on an error, else 1 for the last message of an epoch (multiple message
    // flag 0) and 0 when more follow.
    int parseMSM0(int system);
    // MSM4/MSM5: GPS raises 1074/1075 with (station id, gps_osr_t*, the
    // decoded record); other systems raise nothing.
    int parseMSM4(int system);
    int parseMSM5(int system);
    // MSM6/MSM7: decoded into m_msm6 / m_msm7; no event.
    int parseMSM6(int system);
    int parseMSM7(int system);
    // GPS L1/L2 observations of a decoded MSM4/MSM5 (cells without a value,
    // signals other than L1/L2 and satellite ids above 32 give none).
    static void msm2osr(const msm_msg4_t& msg, gps_osr_t& osr);
    static void msm2osr(const msm_msg5_t& msg, gps_osr_t& osr);
    // One line per satellite on standard output: "     id: " and, per signal,
    // the cell's value and ", " or "x, " for an absent cell. values are in
    // cell order. Instances for double and int.
    template <typename T> static void printMSMCells(const msm_header_t& header, const T* values);

    // Frame under assembly: preamble, two length bytes, payload, three CRC bytes.
    unsigned char m_buffer[1528];
    unsigned int m_length = 0; // bytes held in m_buffer; 0 while hunting
    unsigned int m_messageLength = 0; // payload length N of the current frame
    std::thread m_thread; // reader thread (pulled mode)
    std::atomic<bool> m_running { false };
    ThreadStart m_starts { "reader thread", "the device is not read" }; // the reader's starts
    Stream* m_stream = nullptr; // source of the reader thread; not owned
    Stream* m_rawLog = nullptr; // optional capture of every frame byte; not owned
    RTCM3Handler m_handler; // empty: events are not raised
    void* m_userData = nullptr; // fifth handler argument
    int m_week = 0; // GPS week: from 1013, or the first 1019 while 0
    int m_streamWeek = 0; // GPS week of the last 1013; 0 before one
    gnss_ephemeris_list_t m_ephemerisList; // GPS ephemerides from 1019
    double m_elevationMask = 10.0; // degrees, for the station epoch's satellites
    _gps_data m_stationData; // observations of the last 1004 and the station epoch
    _tarvo_data m_tarvoData; // correction epoch under assembly
    // The receiver's newest epoch as a second of week, NaN while none is known
    // (unset: never known). A correction message whose epoch lies more than
    // TARVO_EPOCH_LEAD_S from the open epoch is judged by it: when it vouches
    // (within the lead) for the open epoch and not for the message, the
    // message alone is dropped; otherwise the open epoch is closed as before a
    // later one and the message's epoch is opened.
    std::function<double()> m_receiverTime;
    int m_legacyMessageCount = 7; // sub-types per epoch of the legacy assembly
    unsigned int m_expectedMask = 0; // learned sub-type mask; 0 = not learned yet
    std::map<int, vec3_t<double>> m_stationPositions; // ARP per station id, ECEF m
    msm_msg6_t m_msm6 {}; // last decoded MSM6 of any system
    msm_msg7_t m_msm7 {}; // last decoded MSM7 of any system

private:
    // Dispatches the MSM numbers 1071..1137; 0 for other numbers of that range.
    int parseMSM(int message);
    // Raises 1074/1075 with the GPS observation record of a decoded MSM4/MSM5.
    template <typename Msg> void raiseObservations(Msg& msg);
    void loop();
    void raise(int message, int sub, void* data, void* extra);
    // 1005/1006: station id and ARP; -1 when the payload is below minBits.
    int parseStation(int message, unsigned int minBits);
    unsigned int payloadBits() const { return m_messageLength * 8; }
    const unsigned char* payload() const { return m_buffer + 3; }
    // Decodes the L1 part (74 bits) of a 1002/1004 satellite record at payload
    // bit pos into o; false when the satellite id is above 32 (record skipped).
    bool decodeL1(int pos, gnss_obs_t& o);
    // Closes the open correction epoch when msgEpoch is later (week-wrap
    // aware) or lies more than TARVO_EPOCH_LEAD_S from it (one of the two is
    // of a wrong time: m_receiverTime); -1 for a message that is dropped (one
    // earlier than the open epoch within the lead, a late message; one far
    // from an open epoch the receiver vouches for), else 0. The console says
    // so for the first of a spell and every 60th (RefusalLine).
    int closeEpochBefore(int message, uint32_t msgEpoch, bool legacy);
    long m_tarvoMessages = 0; // TARVO messages whose header was read
    RefusalLine m_lateMessages; // late messages dropped
    RefusalLine m_offTimeMessages; // messages far from an open epoch the receiver vouches for, dropped
    void reportTarvo(int message, int lost);
    void checkContinuity(int message, const tarvo_header_t& h);
};
