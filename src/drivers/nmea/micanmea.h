// NMEA 0183 sentence parser: assembles sentences byte by byte, checks their
// checksum, recognises the talker and parses GGA, GLL, GSV, GSA, GST, GRS and RMC
// into records handed to a callback. Also the comma-field scanner parseFromString,
// the talker tables, the XOR checksum and static converters of NMEA times, dates
// and coordinates (dmm = degrees·100 + minutes, hms = hours·10000 + minutes·100 +
// seconds).
//
// Threads: a parser is used by one thread at a time, either its owner's (the
// receiver driver's reader thread feeding bytes with process(char)) or its own
// reader thread between start() and stop(). The GSV assembly record is shared by
// every parser of the process without a lock: feed GSV sentences to one parser at
// a time.
#pragma once

#include "gnssdef.h"
#include "io/stream.h"
#include "io/threadstart.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

class MicaNMEA {
public:
    // Talker systems.
    enum system_t {
        SYS_UNKNOWN = 0,
        SYS_GP = 1, // GPS
        SYS_GL = 2, // GLONASS
        SYS_GA = 3, // Galileo
        SYS_GB = 4, // BeiDou (read as GB or BD, written as GB)
        SYS_GQ = 5, // QZSS
        SYS_GI = 6, // NavIC
        SYS_GN = 7, // several systems
    };

    // Sentence kinds; MSG_EOS is reported by the stream reader at the end of its stream.
    enum msg_t {
        MSG_EOS = -2,
        MSG_NONE = 0,
        MSG_GGA = 1,
        MSG_GLL = 2,
        MSG_GSV = 3,
        MSG_GSA = 4,
        MSG_GST = 5,
        MSG_GRS = 6,
        MSG_RMC = 7,
    };

    // Fix data. Angles in dmm, times in hms, heights in the unit letters given (metres).
    struct gga_t {
        double hms = GNSS_NAN;
        double lat = GNSS_NAN;
        char ns = 0;
        double lon = GNSS_NAN;
        char ew = 0;
        int quality = 0;
        int satellites = 0;
        double hdop = GNSS_NAN;
        double altitude = GNSS_NAN; // above the geoid
        char altitudeUnit = 0;
        double separation = 0; // geoid height above the ellipsoid
        char separationUnit = 'M';
        int age = 0; // age of differential data, s
        int station = -1; // differential reference station
        bool hasStation = false; // station in 0..1023
        bool hasSeparation = false; // separation is a number
    };

    // Geographic position.
    struct gll_t {
        double lat = GNSS_NAN;
        char ns = 0;
        double lon = GNSS_NAN;
        char ew = 0;
        double hms = GNSS_NAN;
        char status = 0;
        char mode = 0;
    };

    // One satellite of a GSV sentence; each 0 when its field is empty.
    struct gsvsub_t {
        int prn = 0;
        int elevation = 0; // degrees
        int azimuth = 0; // degrees
        int snr = 0; // dB-Hz
    };

    // Satellites in view, assembled over the sentences of one set.
    struct gsv_t {
        int totalMessages = 0;
        int messageNumber = 0;
        int satellitesInView = 0;
        int extra = 0; // hexadecimal field after the last block (signal id), 0 when absent
        std::vector<gsvsub_t> satellites;
    };

    // DOP and active satellites.
    struct gsa_t {
        char mode = 0;
        int fixType = 0;
        std::vector<int> prns; // PRN fields greater than 0, in order
        float pdop = std::numeric_limits<float>::quiet_NaN();
        float hdop = std::numeric_limits<float>::quiet_NaN();
        float vdop = std::numeric_limits<float>::quiet_NaN();
        int extra = 0; // hexadecimal field after VDOP (system id), 0 when absent
    };

    // Pseudorange error statistics, metres and degrees.
    struct gst_t {
        double hms = GNSS_NAN;
        float rms = std::numeric_limits<float>::quiet_NaN();
        float semiMajor = std::numeric_limits<float>::quiet_NaN();
        float semiMinor = std::numeric_limits<float>::quiet_NaN();
        float orientation = std::numeric_limits<float>::quiet_NaN();
        float latError = std::numeric_limits<float>::quiet_NaN();
        float lonError = std::numeric_limits<float>::quiet_NaN();
        float altError = std::numeric_limits<float>::quiet_NaN();
    };

    // Range residuals, metres.
    struct grs_t {
        double hms = GNSS_NAN;
        int mode = 0;
        std::vector<float> residuals; // the residual fields that are numbers, in order
        int extra1 = 0; // hexadecimal fields after the residuals (system and signal id)
        int extra2 = 0;
    };

    // Recommended minimum data.
    struct rmc_t {
        double hms = GNSS_NAN;
        char status = 0;
        double lat = GNSS_NAN;
        char ns = 0;
        double lon = GNSS_NAN;
        char ew = 0;
        double speed = GNSS_NAN; // knots
        double course = GNSS_NAN; // degrees
        int date = 0; // ddmmyy
        double magneticVariation = GNSS_NAN; // degrees
        char magneticDirection = 0;
        char mode = 0;
    };

    // Called for every parsed sentence with (talker, kind, record, m_userData); the
    // record is valid only during the call (the GSV record until the next GSV
    // sentence). A true result empties the sentence buffer at once.
    using NMEAHandler = std::function<bool(system_t, msg_t, void*, void*)>;

    MicaNMEA();
    // Stops and joins the reader thread when it still runs.
    ~MicaNMEA();
    MicaNMEA(const MicaNMEA&) = delete;
    MicaNMEA& operator=(const MicaNMEA&) = delete;

    // Feeds one byte: 1 a sentence started, 0 byte stored or ignored, 2 a sentence
    // was parsed, -1 a sentence failed.
    int process(char c);
    // Feeds n bytes in order, emptying the buffer after every 2 or -1; returns the
    // result of the last byte (0 for n = 0).
    int process(const char* data, unsigned short n);
    // Reads one byte from m_stream (100 ms time-out) and feeds it; -2 at the end of
    // the stream. m_stream must be set.
    int process();

    // Reader loop over m_stream until stop() or the end of the stream (m_running is
    // cleared either way).
    void run();
    // Runs run() on m_thread; does nothing while the thread runs. False when
    // it runs already or when the system made no thread ("MicaNMEA::start:
    // the reader thread cannot be started (<reason>): ..." on standard error,
    // for the first of a spell and every 60th); the start is then owed
    // (startOwed()) until one succeeds or stop().
    bool start();
    // A start the system refused, not yet made good nor given up by stop().
    bool startOwed() const { return m_starts.owed(); }
    // Ends the reader loop and joins the thread (within one read time-out).
    void stop();

    // Checks and dispatches the complete sentence in m_buffer: 2 or -1.
    int parse();
    int parseGGA();
    int parseGLL();
    int parseGSV();
    int parseGSA();
    int parseGST();
    int parseGRS();
    int parseRMC();

    // XOR of the n bytes from p (the first byte alone when n <= 1), 0..255.
    static int checksum(unsigned char* p, int n);
    // 'G' followed by P, L, A, B, Q, I or N gives 1..7, "BD" gives 4, anything else 0.
    static system_t talkerId(const char* letters);
    // Writes the two talker letters of systems 1..7 to out and returns 1; else 0.
    static int system2TalkerId(system_t system, char* out);

    // Current UTC time of day of timeget() as hms.
    static double hmsFrom();
    static double hmsFrom(int h, int m, double s);
    // UTC time of day as hms of GPS second of week sow, with leap = GPS - UTC (s).
    static double hmsFrom(double sow, int leap);
    static double hmsToSeconds(double hms);
    static void hmsToTime(double hms, int& h, int& m, double& s);
    // GPS second of week (and week) of an NMEA UTC time of day, placed on the UTC
    // day of timeget() (the day before or after when the clock has crossed midnight);
    // leap = GPS - UTC (s). 0, outputs untouched, when the time is more than 60 s
    // from the clock; else 1.
    static int hmsToGPSTime(double hms, double& sow, int leap);
    static int hmsToGPSTime(double hms, int& week, double& sow, int leap);
    static void dateToYMD(int ddmmyy, int& y, int& m, int& d);
    static double dmmToDD(double dmm);
    // Signed decimal degrees: negative for 'S' and 'W' (either case), 0 for a letter
    // other than N, S, E or W.
    static double dmmToDD(double dmm, char hemisphere);
    static double dmmToDMS(double dmm, int& d, int& m, double& s);
    static double dmmToDMS(double dmm);
    static double dmmToDMM(double dmm, int& d, double& m);
    static double ddToDMM(double dd);

    static std::string toTimeString(double hms);
    static std::string toDateString(int ddmmyy, double hms);
    static std::string toDateString(int ddmmyy);
    static std::string dmmToDMSString(double dmm, char hemisphere);
    static std::string dmmToDDString(double dmm, char hemisphere);
    static std::string dmmToString(double dmm, char hemisphere);
    static std::string toQualityString(int quality);
    static std::string toPositioningSystemModeString(char mode);
    static std::string toSystemString(system_t system);

    static constexpr int MAX_SENTENCE = 256; // bytes of one sentence, start to line feed

    char m_buffer[MAX_SENTENCE + 2] = {}; // sentence being assembled, NUL-terminated when complete
    uint16_t m_length = 0; // bytes in m_buffer; 0 while waiting for '$' or '!'
    system_t m_system = SYS_UNKNOWN; // talker of the last dispatched sentence
    std::thread m_thread; // reader thread of start()
    ThreadStart m_starts { "reader thread", "the device is not read" }; // the reader's starts
    std::atomic<bool> m_running { false }; // the reader loop runs while set
    Stream* m_stream = nullptr; // read by process()/run(); not owned
    NMEAHandler m_handler; // assigned by the owner
    void* m_userData = nullptr; // fourth callback argument
    double m_timeOfDay = 0; // s of the UTC day, last GGA or GLL
    int m_quality = 0; // fix quality, last GGA
    double m_latitude = 0; // degrees, last GGA or GLL
    double m_longitude = 0; // degrees, last GGA or GLL
    double m_height = 0; // ellipsoidal height (altitude + separation), m, last GGA
    double m_altitude = 0; // height above the geoid, last GGA
    char m_altitudeUnit = 'M';
    msg_t m_lastKind = MSG_NONE; // kind of the last sentence that completed its record
    // The last sentence checked passed its checksum but is of a kind this parser
    // does not decode (its -1 is no damage: a driver skips it silently).
    bool m_unknownKind = false;
    int m_lastResult = 0; // result of the last process() call

private:
    void reset()
    {
        m_length = 0;
        m_buffer[0] = 0;
    }
    // First field of the sentence (after the first ',').
    const char* fields() const;
    bool notify(msg_t kind, void* record);

    bool m_readNothing = false; // the last process() call read no byte
};

using NMEAHandler = MicaNMEA::NMEAHandler;

// ---------------------------------------------------------------------------
// Comma-field scanner
// ---------------------------------------------------------------------------
//
// parseFromString(text, format, &next, &a, &b, ...) scans one field of text per
// conversion of format ("%d", "%x", "%f", "%lf", "%ll", "%ul", "%c"), the
// character after each conversion being the field's separator. An empty field
// (it begins with its separator, or with '*') stores NaN into float and double
// targets and leaves int and char targets alone; otherwise the value is read from
// the field's first alphanumeric character or sign. *next is left one character
// after where the last field's conversion stopped. A field beginning with '*' ends
// the scan (result '*'); the end of the text ends it too, leaving the remaining
// targets untouched (result 0).
namespace nmeascan {

constexpr int END_OF_TEXT = -1;

inline bool valueStart(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-';
}

template <typename T> void storeEmpty(T* out)
{
    if constexpr (std::is_same_v<T, float>) {
        *out = std::numeric_limits<float>::quiet_NaN();
    } else if constexpr (std::is_same_v<T, double>) {
        std::memcpy(out, &GNSS_NAN_BITS, sizeof(double));
    }
}

// Stores v into the target by the usual conversions, clamping where a plain
// conversion would be undefined (a floating value out of an integer's range, NaN).
template <typename T, typename V> void store(T* out, V v)
{
    if constexpr (std::is_integral_v<T> && std::is_floating_point_v<V>) {
        if (!(v == v))
            *out = 0;
        else if (v >= static_cast<V>(std::numeric_limits<T>::max()))
            *out = std::numeric_limits<T>::max();
        else if (v <= static_cast<V>(std::numeric_limits<T>::lowest()))
            *out = std::numeric_limits<T>::lowest();
        else
            *out = static_cast<T>(v);
    } else if constexpr (std::is_same_v<T, float> && std::is_same_v<V, double>) {
        if (v > std::numeric_limits<float>::max())
            *out = std::numeric_limits<float>::infinity();
        else if (v < std::numeric_limits<float>::lowest())
            *out = -std::numeric_limits<float>::infinity();
        else
            *out = static_cast<float>(v);
    } else {
        *out = static_cast<T>(v);
    }
}

// Scans the single field at text for one conversion; returns '*' when the field
// begins with '*', END_OF_TEXT when the text ends before a value, else 0.
template <typename T>
int scanField(const char* text, char conv, char conv2, char sep, const char** next, T* out)
{
    const char* p = text;
    if (sep == ' ') {
        if (*p == '\0') {
            *next = p;
            return END_OF_TEXT;
        }
        if (*p == ' ') {
            storeEmpty(out);
            *next = p + 1;
            return 0;
        }
    } else {
        while (*p == ' ')
            ++p;
        if (*p == '\0') {
            *next = p;
            return END_OF_TEXT;
        }
        if (*p == sep || (sep == '\0' && *p == ',')) {
            storeEmpty(out);
            *next = p + 1;
            return 0;
        }
    }
    if (*p == '*') {
        storeEmpty(out);
        *next = p + 1;
        return '*';
    }
    const char* field = p;
    // Leading punctuation is passed over; the asterisk and the end of the text stop it.
    while (*p != '\0' && *p != '*' && !valueStart(*p))
        ++p;
    if (*p == '\0') {
        *next = p;
        return END_OF_TEXT;
    }
    if (*p == '*') {
        storeEmpty(out);
        *next = p + 1;
        return '*';
    }
    char* end = const_cast<char*>(p);
    errno = 0;
    if (conv == 'c') {
        store(out, *p);
        *next = p[1] == '\0' ? p + 1 : p + 2;
        return 0;
    } else if (conv == 'd' && conv2 == 0) {
        store(out, std::strtol(p, &end, 10));
    } else if (conv == 'x' && conv2 == 0) {
        store(out, std::strtol(p, &end, 16));
    } else if (conv == 'f' && conv2 == 0) {
        store(out, std::strtof(p, &end));
    } else if (conv == 'l' && conv2 == 'f') {
        store(out, std::strtod(p, &end));
    } else if (conv == 'l' && conv2 == 'l') {
        store(out, std::strtoll(p, &end, 0));
    } else if (conv == 'u' && conv2 == 'l') {
        store(out, std::strtoul(p, &end, 0));
    } else {
        *next = field + 1;
        return 0;
    }
    *next = *end == '\0' ? end : end + 1;
    return 0;
}

} // namespace nmeascan

template <typename T, typename... Rest>
int parseFromString(const char* text, const char* format, const char** next, T* out, Rest*... rest)
{
    // The next conversion: "%%" and a '%' at the very end are passed over.
    const char* f = format;
    for (;;) {
        f = std::strchr(f, '%');
        if (!f) return 0;
        if (f[1] == '%') {
            f += 2;
            continue;
        }
        if (f[1] == '\0') return 0;
        break;
    }
    const char conv = f[1];
    const char* after = f + 2;
    char conv2 = 0;
    if ((conv == 'l' && *after != '\0') || (conv == 'u' && *after == 'l')) conv2 = *after++;
    const char sep = *after;

    const char* pos = text;
    const int r = nmeascan::scanField(text, conv, conv2, sep, &pos, out);
    if (next) *next = pos;
    if (r == '*') return '*';
    if (r == nmeascan::END_OF_TEXT) return 0;
    if constexpr (sizeof...(Rest) > 0) {
        const char* dummy = nullptr;
        return parseFromString(pos, after, next ? next : &dummy, rest...);
    }
    return 0;
}
