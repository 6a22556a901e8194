// RTCM 3 encoder: the station message 1005 and the GPS MSM4 (1074) and MSM5
// (1075) observation messages from a gps_osr_t, framed (0xD3, 10-bit length,
// CRC-24Q) and written to up to two output streams.
//
// The MSM carry the L1 C/A (signal 1C) and L2 P(Y) (signal 2W) code and phase
// of every satellite of the record. A missing (NaN) value is sent as the
// field's "no value" code; a satellite without L1 pseudorange is sent without
// a rough range, so none of its cells has a value. The lock-time indicator of
// each satellite and signal counts from the first epoch of continuous phase.
//
// A builder is used by one thread at a time; it keeps the lock start times
// between calls.
#pragma once

#include "drivers/rtcm/msm.h"

#include <cstdint>

class Stream;

class MicaRTCM3Builder {
public:
    // The encoder's MSM header.
    struct msm_header_t {
        int message; // message number
        int station; // reference station id
        double tow; // epoch time, s of week (GPS time, also for BeiDou)
        double glonassTod; // GLONASS time of day, s
        unsigned char multiple; // multiple message flag
        unsigned char iods;
        unsigned char clockSteering;
        unsigned char externalClock;
        unsigned char smoothing;
        unsigned char smoothingInterval;
        int nsat; // satellites
        uint64_t satMask; // satellite 1 in the most significant bit
        int nsig; // signals
        uint32_t sigMask; // signal 1 in the most significant bit
        uint64_t cellMask; // the nsat x nsig lowest bits, first cell most significant
    };

    // Observation values of one message. Satellites are in message order
    // (ascending PRN); cells are satellite-major (cell = satellite x nsig + signal).
    struct msm_data_t {
        double P[2][32]; // pseudorange per signal (0 L1, 1 L2) and satellite, m
        double L[2][32]; // carrier phase per signal and satellite, cycles
        double rate[64]; // phase-range rate per satellite, m/s (0)
        double cnr[64]; // per cell, dB-Hz
        int lock[64]; // per cell, 4-bit lock-time indicator
        int halfCycle[64]; // per cell (0)
        int extended[64]; // per satellite, extended satellite information (0)
    };

    // A builder writing to output and second (either may be null).
    explicit MicaRTCM3Builder(Stream* output = nullptr, Stream* second = nullptr);

    // Builds message 1005, 1074 or 1075 from osr, frames it and writes the
    // frame to m_output, then to m_secondOutput. 0 when the frame was written,
    // -1 for another message number or a record that cannot be encoded (both
    // reported on standard error; nothing is written).
    int build(int message, const gps_osr_t* osr);

    // Payload writers into m_buffer; each returns the payload length in bytes.
    int buildType1005(const gps_osr_t* osr);
    int buildMSM4(int system, const gps_osr_t* osr);
    int buildMSM5(int system, const gps_osr_t* osr);
    // Writes the header at the start of the payload; its length in bits.
    int buildMSMHeader(int system, const msm_header_t* header);
    // Header of the record's satellites (PRNs 1..32, ascending, each once); for
    // GPS the signals 1C and 2W with every cell present, for other systems no
    // signal.
    void createMSMHeaderFromOSR(msm_header_t& header, int system, const gps_osr_t* osr);
    // Values of the header's satellites and the lock-time indicators; updates
    // m_lockStart (a PRN absent from the record, or a signal without phase,
    // starts again at its next epoch).
    void createMSMDataFromOSR(msm_data_t& data, const gps_osr_t* osr, unsigned signalCount);

    // Writes the width lowest bits of value, most significant first, from bit
    // *position (bit 0 is the most significant bit of buffer[0]) and advances
    // *position by width (at most 64). A byte is cleared when its first bit
    // is written, so fields must be written in ascending order.
    template <typename T> static void num2bits(unsigned char* buffer, int* position, int width, T value)
    {
        const uint64_t v = static_cast<uint64_t>(value);
        for (int k = width - 1; k >= 0; --k) {
            const int i = (*position)++;
            unsigned char& byte = buffer[i >> 3];
            const unsigned char bit = static_cast<unsigned char>(0x80u >> (i & 7));
            if ((i & 7) == 0) byte = 0;
            if (k < 64 && ((v >> k) & 1u))
                byte |= bit;
            else
                byte &= static_cast<unsigned char>(~bit);
        }
    }

    // The 4-bit MSM lock-time indicator of a lock time in ms.
    static int lockTimeIndicator(double ms);

    unsigned char m_buffer[1532]; // preamble, two length bytes, payload, CRC
    unsigned int m_messageLength = 0; // payload length of the last frame, bytes
    Stream* m_output = nullptr; // first output; not owned
    Stream* m_secondOutput = nullptr; // second output; not owned
    // Per PRN (index PRN - 1) and signal (+32 for L2): GPS second of week at
    // which continuous tracking began; -1 = not tracked.
    double m_lockStart[64];

private:
    // Satellites of the record that the messages carry: PRNs 1..32 in
    // ascending order, each once; the others are reported when report is set.
    static int satellites(const gps_osr_t* osr, int prns[32], bool report);
    int buildMSM(int system, const gps_osr_t* osr, bool msm5);
    unsigned char* payload() { return m_buffer + 3; }
};
