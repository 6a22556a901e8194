// NTRIP client: fetches a correction stream from an NTRIP caster over HTTP
// (NTRIP 2, with an NTRIP 1 "ICY 200 OK" answer accepted in PM_AUTO), takes
// chunked transfer encoding apart, and hands every received data block to an
// output Stream (the RTCM 3 decoder's adapter in the application), to an
// optional raw capture and to an optional callback. It can also download and
// parse the caster's source table. Two further transports carry the stream
// in RTP datagrams: NTRIP 2 over RTSP (PM_RTP) and over plain UDP (PM_UDP).
//
// Threads: start() runs run() on the client's own thread, which does all the
// socket work and calls the output stream, the raw capture and the callbacks.
// stop(), datarate() and reading m_status are safe from any other thread;
// m_gga is guarded by m_ggaMutex. Everything else belongs to the client
// thread while it runs (or to the caller of sourceTable()/process() when no
// thread runs).
//
// Secrets: the user name and password travel as Basic authorization (the
// protocol's own form). Nothing here prints, logs or records the request or
// the credentials: the raw capture and the verbose dump carry data only.
//
// Everything that comes from the caster is bounded: the response header must
// fit the receive area, chunk sizes above 2^31 - 1 are an error, and the
// source-table text has an upper size.
#pragma once

#include "io/sinkstall.h"
#include "io/stream.h"
#include "io/threadstart.h"
#include "quorra/platform/socket.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct sockaddr_in;

class MicaNTRIP {
public:
    // Transports (m_param.mode).
    enum {
        PM_HTTP = 1, // NTRIP 2 over HTTP
        PM_RTP = 2, // NTRIP 2 over RTSP/RTP
        PM_UDP = 3, // NTRIP 2 over UDP
        PM_NTRIP1 = 4, // NTRIP 1 over HTTP
        PM_AUTO = 5, // NTRIP 2 over HTTP, accepting an NTRIP 1 answer
    };

    // Connection results (m_status, and the results of init, process and the
    // per-mode connection functions).
    enum {
        NR_OK = 0, // ended normally (stop requested)
        NR_ERROR = 1, // connect, send, socket or answer error
        NR_CONNECT_TIMEOUT = 2, // connection time-out
        NR_RECV_TIMEOUT = 3, // receive time-out, caster closed; end of a source-table download
        NR_NO_GNSS_DATA = 4, // 200 answer without "Content-Type: gnss/data"
        NR_STOP = 5, // run returns at once
        NR_FATAL = 6, // request too long, lookup or port failure, NTRIP 2 refused in PM_HTTP
    };

    // What the caster did at the latest attempt (m_casterState), for the status.
    enum {
        CS_UNKNOWN = 0, // no attempt has ended or answered yet
        CS_UNREACHABLE = 1, // no connection: refused, timed out, name lookup failed
        CS_REFUSED = 2, // connected, but the answer is no data stream (login refused, no such mount point ...)
        CS_CONNECTED = 3, // the data stream was granted and is open
        CS_CLOSED = 4, // the data stream ended; the next attempt is pending
    };

    // Connection parameters, copied by setParameters.
    struct _ntrip_param {
        std::string server; // caster host name or dotted address
        uint16_t port = 2101; // caster port
        std::string user; // Basic authorization user name
        std::string password; // Basic authorization password
        std::string mountpoint; // empty, or '%...' after encoding: the source table
        std::string proxy; // HTTP proxy host; empty = direct
        uint16_t proxyport = 2101; // proxy port
        uint16_t udpport = 0; // local UDP port of the RTP and UDP modes
        int mode = PM_AUTO; // transport, PM_HTTP..PM_AUTO
        std::string nmea; // GGA sentence for the caster (PM_HTTP only)
        bool initudp = false; // RTP mode: send the initial UDP packet
        bool bitrate = false; // print a bit-rate line at most once a minute
        bool verbose = false; // dump received data to standard output
    };

    // One STR line of a source table.
    struct _source_table_record {
        std::string mountpoint;
        std::string identifier;
        std::string format;
        std::string formatDetails;
        int carrier = 0;
        std::string navigationSystem;
        std::string network;
        char country[3] = { 0, 0, 0 }; // three letters, not zero-terminated
        float latitude = 0; // degrees
        float longitude = 0; // degrees
        int nmea = 0;
        int solution = 0;
        std::string generator;
        std::string compression;
        char authentication = 'N';
        char fee = 'N';
        unsigned bitrate = 0; // bit/s
        std::string misc;
    };

    // State of the chunked-transfer parser: 0 a new connection, 1 before a
    // size line, 2 in the size digits, 3 after the size line's '\r', 4 in the
    // chunk data, 5 in a chunk extension. Any non-zero value means chunked.
    using chunkmode_t = int;

    using DataCallback
        = std::function<void(unsigned char* data, int length, bool flag, bool fragmented, void* user)>;
    using StatusCallback = std::function<void(int result)>;

    // Waits of the protocol; tests shorten them. All in milliseconds.
    struct timing_t {
        int pollMs = 10000; // one receive poll
        int retryPauseMs = 500; // pause after an empty poll
        int reconnectPauseMs = 1000; // pause after a connection; the first of the growing ones
        int maxReconnectPauseMs = 60000; // the pause doubles after every attempt that delivered nothing, up to this
        int connectMs = 7000; // connection set-up, as every device's
        int pendingConnectMs = 5000; // nonBlockingConnect: a connection still in progress
    };

    static constexpr int kBufferSize = 1528; // request text and receive area
    static constexpr int kDataBlock = 999; // bytes per data poll (room for a zero)
    static constexpr int kTableBlock = 1525; // bytes per source-table poll
    static constexpr int kMaxEmptyPolls = 30; // the next empty poll ends the connection
    static constexpr size_t kMaxSourceTable = 4u << 20; // bytes of source-table text kept

    MicaNTRIP();
    // Closes the socket; ends the process when the thread is still joinable.
    ~MicaNTRIP();
    MicaNTRIP(const MicaNTRIP&) = delete;
    MicaNTRIP& operator=(const MicaNTRIP&) = delete;

    // Copies every field; a mountpoint that begins with '?' is replaced by its
    // urlEncode form. A mode outside PM_HTTP..PM_AUTO, or an RTP/UDP mode
    // without a UDP port, is a failed assertion (the process ends).
    void setParameters(const _ntrip_param& param);
    const _ntrip_param& parameters() const { return m_param; }

    // Starts the client thread on run(); ends the process when a thread is
    // still joinable. With detach the thread is detached. False when the
    // system made no thread ("MicaNTRIP::start: the client thread cannot be
    // started (<reason>): ..." on standard error, for the first of a spell and
    // every 60th); the start is then owed (startOwed()) until one succeeds or
    // stop().
    bool start(bool detach);
    // Asks the thread to end and joins it when joinable. The thread notices
    // within a fraction of a second (polls and pauses are sliced).
    void stop();
    // A start the system refused, not yet made good nor given up by stop().
    bool startOwed() const { return m_starts.owed(); }
    // Bytes per second received since the last reset (integer), 0 when no
    // whole second has passed; with reset the counter starts again now.
    uint64_t datarate(bool reset);

    // The reconnect loop (thread body, started by start(), which sets the run
    // flag before the thread exists): connects, runs one connection, prints
    // one line with the reason it ended and when the next attempt comes,
    // pauses, again; a fatal result ends it after the pause. The pause is 1 s
    // after a connection that delivered data and doubles after every attempt
    // that delivered nothing (a refusal, an answer that is not a data stream, a
    // refused connection), up to 60 s. The pause and the time of the next
    // attempt outlive stop() and start(): a restarted client waits out what is
    // left of the pause.
    void run();
    // Looks the target (proxy or caster) up and opens a socket: 0, 1 or 6
    // (5 when a stop request ended the look-up). The look-up waits at most
    // timing_t::connectMs, and its connect then what is left of that time.
    int init();
    // One connection in the selected mode.
    int process();
    int processHTTP();
    // Transports of their own (RTSP/RTP and UDP).
    int processRTP();
    int processUDP();

    // RTSP steps of the RTP transport. The senders give 0, 1 (short send) or
    // 6 (the request does not fit); the receivers 0 or an error result.
    int sendRTPSetupMessage(int cseq, int clientPort);
    // method is "PLAY", "TEARDOWN" or "GET_PARAMETER"; the session number is
    // sent as unsigned.
    int sendRTPMessage(const char* method, int cseq, int session);
    // The SETUP answer: the caster's UDP port and the session (read ignoring
    // case). 0, 1 (no or no 200 answer) or 6 (a field missing or unreadable).
    int recvRTPSetupResponse(int& serverPort, int& session);
    // The PLAY answer: 0 for a 200 answer, non-zero otherwise.
    int recvRTPResponse();
    // One 12-byte type-96 header (sequence and time stamp 0) from udp to the
    // caster's address at serverPort; always 0.
    int sendRTPInitalUDPPacket(platform::socket_t udp, int serverPort, int session);
    // The request datagram of the UDP transport (header type 97), sent on the
    // socket of init bound to udpport and connected to the caster: 0, 1 or 6.
    int sendUDPMessage(unsigned session, int timestamp, int sequence);
    // The caster's answer datagram; session becomes the announced one. 0, 1
    // or 6; a source-table answer hands the table text to m_dataCallback.
    int recvUDPResponse(unsigned& session);
    // The 12-byte datagram header: 0x80, type, then the sequence (16 bits),
    // the time stamp and the session, big-endian.
    static void buildUdpHeader(
        unsigned char* out, int sequence, int timestamp, unsigned session, unsigned char type);
    // length >= 18 and an "RTSP/1.0 200 OK\r\n" status line.
    static bool rtpResponseCheck(const char* text, int length);
    // length >= 30 and an "HTTP/1.x 200 OK\r\n" status line after the 12-byte header.
    static bool udpResponseCheck(const char* text, int length);
    // Connects the socket of init without blocking: 0 connected, 1 failed
    // (refused, timed out, or the socket could not be switched), 2 still in
    // progress after timing_t::pendingConnectMs. On 1 and 2 the socket is closed.
    int nonBlockingConnect();
    // Millisecond clock (monotonic) of the RTP and UDP keep-alive timers; an
    // empty function restores the system's steady clock. Tests move it on.
    void setClock(std::function<int64_t()> clockMs) { m_clockMs = std::move(clockMs); }

    // Builds the request in m_buffer and sends it: 0, 1 (short send) or 6
    // (the request does not fit its limits).
    int sendHTTPMessage();
    // Formats the request into out (size bytes) without sending it; returns
    // its length, or -NR_FATAL after printing the limit that was exceeded.
    int buildHTTPRequest(char* out, int size);
    // Checks a complete response header of length bytes in m_buffer: 0 go on
    // (the chunk state is 1 for a chunked answer), 1, 4 or 6.
    int parseHTTPResponseHeader(long long length, chunkmode_t& chunkState);
    // Bytes of the response header at the start of text: up to and including
    // the blank line, or the first line alone when it is a refusal or an
    // "ICY 200 OK" line. 0 while more bytes are needed.
    static int httpHeaderLength(const char* text, int length);
    // n >= 18, no "ICY 200 OK" and an "HTTP/1.x 200 OK\r\n" status line.
    static bool httpResponseCheck(const char* text, int length);
    // Consumes one block of a chunked body; the state, the remaining chunk
    // size and total persist across the blocks of a connection. 0, or 1 on an
    // encoding error (also a chunk size above 2^31 - 1).
    int parseHTTPResponseChunks(
        unsigned char* data, int length, chunkmode_t& state, int& chunkRemaining, unsigned long long& total);
    // Hands one data block to the output, the raw capture (flushed), the data
    // callback and the verbose dump.
    void output(unsigned char* data, int length, bool flag, bool fragmented);

    // Waits up to seconds for the socket to be readable, then one recv of up
    // to size bytes: -1 on a wait error, the recv result when readable (0 when
    // the peer closed), 0 with errno EAGAIN on time-out.
    int recvPoll(char* buffer, unsigned long long size, int seconds);
    void close();
    // Receive time-out of the socket (SO_RCVTIMEO), in seconds.
    void setTimeout(int seconds);
    // Shortens the protocol's waits (tests).
    void setTiming(const timing_t& timing) { m_timing = timing; }

    // Socket layer start-up and clean-up (the application starts sockets once
    // for the whole program). startup throws a text when it fails.
    static void startup(unsigned char low, unsigned char high);
    static void cleanup();

    // Base64 of "user:password" into out (at most size - 1 characters and a
    // terminating zero when room is left); returns the full encoded length.
    // Both empty: nothing but the zero.
    static int encode(char* out, int size, const char* user, const char* password);
    // Percent-encodes all but letters, digits, '_', '-' and '.' (lower-case
    // hex), stopping after 125 characters (a begun escape is completed).
    // Returns a buffer of the calling thread, valid until its next call.
    static const char* urlEncode(const char* text);

    // Downloads and parses the source table (the mountpoint is left out of the
    // request and restored afterwards); returns the records.
    std::vector<_source_table_record> sourceTable();
    // Parses the STR lines of a source-table text into m_sourceTable; other
    // lines are reported as failed records.
    void parseSourceTable(const char* text, int length);
    // Parses one STR line [begin, end) into record; false when it is not one.
    static bool parseSourceRecord(const char* begin, const char* end, _source_table_record* record);

    platform::socket_t m_socket = platform::kInvalidSocket;
    std::unique_ptr<sockaddr_in> m_address; // resolved caster or proxy address
    char m_buffer[kBufferSize] = {}; // request text and receive area
    _ntrip_param m_param;
    Stream* m_output = nullptr; // receives every data block; not owned
    Stream* m_rawLog = nullptr; // raw capture of every data block; not owned
    DataCallback m_dataCallback;
    void* m_dataUserData = nullptr;
    StatusCallback m_statusCallback;
    std::string m_sourceTableText;
    std::vector<_source_table_record> m_sourceTable;
    std::string m_gga; // GGA to upload on the open connection; m_ggaMutex
    std::atomic<int> m_status { NR_OK };
    std::atomic<int> m_casterState { CS_UNKNOWN }; // written by the client thread, read by any
    std::thread m_thread;
    std::atomic<bool> m_running { false };
    std::mutex m_ggaMutex;
    std::atomic<uint64_t> m_receivedBytes { 0 };
    std::atomic<int64_t> m_rateTime { 0 }; // s, system time of the last rate reset
    ThreadStart m_starts { "client thread", "the caster is not connected" }; // the client thread's starts

private:
    // recvPoll in milliseconds, sliced so that a stop request is noticed;
    // closed tells a peer that closed (recv gave 0) from a time-out.
    int recvPollMs(char* buffer, unsigned long long size, int timeoutMs, bool* closed);
    // The client runs on its own thread and was asked to stop.
    bool stopRequested() const;
    // net::utils::nbconnect of m_socket within timeoutMs, given up as soon as
    // the thread is asked to stop (then 1, as after a time-out).
    int connectUnlessStopped(int timeoutMs);
    // Sleeps ms, returning early when the thread was asked to stop.
    void pause(int ms) const;
    void reportStatus(int result);
    int sourceTableConnection();
    // The caster answered a mount-point request with its source table (the
    // first length bytes of it in m_buffer; an NTRIP 2 body may be chunked):
    // reads the rest (up to ENDSOURCETABLE, the caster's close or a poll
    // without data) and notes the reason naming the missing mount point and
    // those the table offers.
    void missingMountpoint(int length, bool chunked);
    // The response header of length bytes in m_buffer is an NTRIP 2 table
    // ("Content-Type: gnss/sourcetable") answering a mount-point request.
    bool tableAnswer(int length) const;
    // Sends a pending GGA, waiting at most kDeviceWriteWaitMs for the caster
    // to take it, and not at all while it takes no data (the GGA is dropped
    // then); 1 when the send failed.
    int sendPendingGGA();

    // Milliseconds of the keep-alive clock.
    int64_t nowMs() const;
    // The RTSP answer on the control connection into m_buffer (zero-
    // terminated): its length, or -1 on a receive error.
    int recvRTSPAnswer();
    // Connects the control socket (timing_t::connectMs); false on failure.
    bool connectControl();
    // The receive loops; cseq is the next RTSP sequence number.
    void rtpReceiveLoop(platform::socket_t udp, int serverPort, int session, int& cseq);
    int udpReceiveLoop(unsigned session, uint32_t& timestamp, uint16_t& sequence, int64_t& keepAliveMs);

    // The reason the current connection ended, set where it is found (client thread).
    void noteReason(const std::string& reason) { m_reason = reason; }
    // Sleeps until the time of the next attempt, returning early on a stop request.
    void waitForNextAttempt() const;

    timing_t m_timing;
    std::function<int64_t()> m_clockMs;
    std::string m_reason; // why the last connection ended; empty: its result says it
    uint64_t m_blocksOut = 0; // data blocks handed out since the client was made
    int m_pauseMs = 0; // pause after the last attempt; 0 before the first
    std::chrono::steady_clock::time_point m_nextAttempt {}; // no attempt before this
    // The end of the connect time of the attempt init() began (its look-up included); the first connect uses it.
    std::optional<std::chrono::steady_clock::time_point> m_connectBy;
    SinkWriter m_ggaUpload { "NTRIP caster" }; // the caster as the sink of the GGA uploads (client thread)
};

namespace ntrip {

// Whether pattern occurs in the first length bytes of data, comparing all but
// the pattern's last character and requiring two more data bytes after the
// compared ones; position receives the match position + 1. A one-character
// pattern matches any non-empty data (position 0).
bool contain(const char* data, int length, const char* pattern, int* position);
// Text up to its first CR or LF (at most length characters) for a console
// line, non-printable characters as '.'.
std::string printed(const char* text, int length);
// Received text for the console, line by line: CR LF and LF end a line, every
// other byte that is not printable ASCII (a lone CR included) as \xNN.
std::string printableLines(const char* text, int length);
// As contain, with each data byte passed through transform before it is
// compared (a lower-casing transform and a lower-case pattern ignore case).
bool contain(
    const char* data, int length, const char* pattern, std::function<char(char)> transform, int* position);

} // namespace ntrip
