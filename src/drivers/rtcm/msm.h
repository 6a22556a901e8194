// Records and signal tables of the RTCM 3 Multiple Signal Messages (MSM1 to
// MSM7), shared by the decoder (MicaRTCM3) and the encoder (MicaRTCM3Builder).
//
// An MSM carries one epoch of one satellite system: a header with a satellite
// mask (64 bits), a signal mask (32 bits) and a cell mask (one bit per
// satellite x signal), then per-satellite data and per-cell data. Cells are
// numbered in the order in which their mask bits are set (satellite-major),
// so cell c is the c-th present cell of the message.
#pragma once

#include <cstdint>

// System bits of the MSM decoders (the decade of the message number):
// 107x GPS, 108x GLONASS, 109x Galileo, 110x SBAS, 111x QZSS, 112x BeiDou,
// 113x NavIC.
constexpr int MSM_SYS_GPS = 1;
constexpr int MSM_SYS_SBAS = 2;
constexpr int MSM_SYS_GLONASS = 4;
constexpr int MSM_SYS_GALILEO = 8;
constexpr int MSM_SYS_QZSS = 16;
constexpr int MSM_SYS_BEIDOU = 32;
constexpr int MSM_SYS_NAVIC = 64;

constexpr int MSM_MAXSAT = 64; // bits of the satellite mask
constexpr int MSM_MAXSIG = 32; // bits of the signal mask
constexpr int MSM_MAXCELL = 64; // satellites x signals one message may carry

// Unset fine values of the decoded records (also the "invalid" marks on the wire).
constexpr double MSM_NO_VALUE = -1e16;

// Decoded MSM header.
struct rtcm_msm_header_t {
    int message; // message number
    int station; // reference station id
    double tow; // epoch time, s of week; BeiDou: + 14 s to GPS time; 0 for GLONASS
    double glonassTod; // GLONASS only: time of day, s (day of week not kept)
    unsigned char multiple; // 1 when more MSM of the same epoch follow
    unsigned char iods; // issue of data station, 3 bits
    unsigned char reserved; // 7 bits
    unsigned char clockSteering; // 2 bits
    unsigned char externalClock; // 2 bits
    unsigned char smoothing; // divergence-free smoothing indicator, 1 bit
    unsigned char smoothingInterval; // 3 bits
    int nsat; // set bits of the satellite mask
    int sats[MSM_MAXSAT]; // satellite ids (1..64) of the set bits, ascending
    int nsig; // set bits of the signal mask
    int sigs[MSM_MAXSIG]; // signal ids (1..32) of the set bits, ascending
    int cellMask[MSM_MAXCELL]; // 0 or 1 per satellite x signal, satellite-major
};

// MSM4 content. Ranges are in metres (one light-millisecond is 299792.458 m).
struct rtcm_msm_msg4_t {
    rtcm_msm_header_t header;
    double roughRange[MSM_MAXSAT]; // per satellite, m; 0 = no value
    double finePseudorange[MSM_MAXCELL]; // per cell, m; MSM_NO_VALUE = no value
    double finePhaseRange[MSM_MAXCELL]; // per cell, m; MSM_NO_VALUE = no value
    double cnr[MSM_MAXCELL]; // per cell, dB-Hz
    int lock[MSM_MAXCELL]; // per cell, lock-time indicator
    int halfCycle[MSM_MAXCELL]; // per cell, half-cycle ambiguity indicator
};

// MSM5 content: MSM4 plus the phase-range rates and the extended satellite
// information.
struct rtcm_msm_msg5_t {
    rtcm_msm_header_t header;
    double roughRange[MSM_MAXSAT]; // per satellite, m; 0 = no value
    double finePseudorange[MSM_MAXCELL]; // per cell, m; MSM_NO_VALUE = no value
    double finePhaseRange[MSM_MAXCELL]; // per cell, m; MSM_NO_VALUE = no value
    double roughRate[MSM_MAXSAT]; // per satellite, m/s; 0 = no value
    double fineRate[MSM_MAXCELL]; // per cell, m/s; MSM_NO_VALUE = no value
    double cnr[MSM_MAXCELL]; // per cell, dB-Hz
    int lock[MSM_MAXCELL]; // per cell, lock-time indicator
    int halfCycle[MSM_MAXCELL]; // per cell
    int extended[MSM_MAXSAT]; // per satellite, extended satellite information; 15 = not decoded
};

// MSM6 (MSM4 content at extended resolution: 2^-29 ms code, 2^-31 ms phase,
// 10-bit lock time, CNR in 2^-4 dB-Hz).
struct rtcm_msm_msg6_t : rtcm_msm_msg4_t { };

// MSM7 (MSM5 content at the extended resolution of MSM6).
struct rtcm_msm_msg7_t : rtcm_msm_msg5_t { };

// One GPS epoch in observation space, from MSM4/MSM5 or for the encoder. The
// four observation arrays are indexed by PRN - 1 and hold the missing-value
// NaN (gnssdef.h) where there is no observation.
struct gps_osr_t {
    int reserved; // 0, not used
    double tow; // epoch time, GPS s of week
    uint16_t station; // reference station id (0 from the MSM conversion)
    double pos[3]; // station ECEF x, y, z, m (0 from the MSM conversion)
    int nsat; // satellites of the epoch (at most 32)
    int prn[32]; // satellite ids in message order
    double P1[32]; // L1 pseudorange, m
    double P2[32]; // L2 pseudorange, m
    double L1[32]; // L1 carrier phase, cycles
    double L2[32]; // L2 carrier phase, cycles
};

// Frequency index of an RTCM signal id: 0, 1, 2 or 3 by system (GPS: 0 L1,
// 1 L2, 2 L5), -1 for any other system or signal.
int sig2freq(int system, int signal);
// GPS wavelength of a frequency index, m: 0 L1, 1 L2, 2 L5; 0 otherwise.
double gpswavelength(int frequency);
// Wavelength of a signal, m: the GPS wavelength for a GPS signal with a known
// frequency index, otherwise 1.0.
double wavelength(int system, int signal);
