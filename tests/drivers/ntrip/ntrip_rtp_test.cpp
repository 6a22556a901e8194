// NTRIP client over RTSP/RTP and over plain UDP against a scripted Python
// caster on 127.0.0.1: the requests byte for byte, the answers and their
// results, the datagram checks, the keep-alives (with a clock the test moves
// on instead of waiting 15 or 16 s), the closing messages, the UDP socket
// released on every path, the non-blocking connect and the secrets.
#include "ntrip_support.h"

#include "quorra/net/bindutils.h"
#include "support/loopbacklistener.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using kerlon::test::Piece;

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds on the monotonic clock, so a change of the system's wall clock cannot disturb the
// waits. Rig hands the client this value plus its own offset.
int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Two lower-case digits a byte: 0xd3 gives "d3". The loop variable is unsigned because a negative
// char would index outside kHex once shifted.
std::string hexOf(const std::string& bytes)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

// A JSON string literal.
std::string js(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // Backslash, 'u', four digits and the final null take 7 of the 8 bytes.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Steps of the scripted caster (see rtpcaster.py).
std::string expectRequest(
    const std::string& method, const std::string& answer = std::string(), bool answered = true)
{
    // An unanswered step leaves the "answer" key out altogether, which the script tells apart from
    // an answer that is an empty string.
    return "{\"expect\":" + js(method) + (answered ? ",\"answer\":" + js(answer) : std::string()) + "}";
}
std::string expectDatagram(int type)
{
    // A bare number stands for a datagram type, where expectRequest writes a quoted method name
    // under the same key.
    return "{\"expect\":" + std::to_string(type) + "}";
}
// ssrc < 0: the session of the client's request datagram.
std::string sendDatagram(int seq, long long ts, long long ssrc, const std::string& payload, int type = 96,
    bool fromOtherPort = false)
{
    // The payload goes as hex so that binary bytes survive the JSON. sendDatagram(1, 0, -1, "A")
    // gives {"send":{"seq":1,"ts":0,"ssrc":"req","pt":96,"payload":"41"}}. ssrc is a long long
    // because it has to hold both the negative marker and sessions above 2^31.
    return "{\"send\":{\"seq\":" + std::to_string(seq) + ",\"ts\":" + std::to_string(ts) + ",\"ssrc\":"
        + (ssrc < 0 ? std::string("\"req\"") : std::to_string(ssrc)) + ",\"pt\":" + std::to_string(type)
        + ",\"payload\":" + js(hexOf(payload)) + "}" + (fromOtherPort ? ",\"from\":\"other\"" : "") + "}";
}
std::string sendRaw(const std::string& bytes)
{
    // The bytes include their own header, which makes datagrams possible that sendDatagram cannot
    // express, such as ones shorter than a header.
    return "{\"raw\":" + js(hexOf(bytes)) + "}";
}
std::string sleepMs(int ms)
{
    return "{\"sleep\":" + std::to_string(ms) + "}";
}

// The caster process: started with its script, its record read at the end.
class ScriptedCaster {
public:
    // Writes the script, starts the caster and blocks until it prints its first line, the port it
    // listens on. If the process does not start or prints no number, the port stays 0, which the
    // tests assert against before they build a client.
    ScriptedCaster(const char* mode, const std::vector<std::string>& steps)
        : m_tmp("rtpcaster")
    {
        std::string script = "{\"steps\":[";
        // The comma goes before each step but the first, since JSON allows none after the last.
        for (size_t i = 0; i < steps.size(); ++i)
            script += (i ? "," : "") + steps[i];
        script += "]}";
        const std::string path = m_tmp.file("script.json");
        // The temporary stream is destroyed at the end of this statement, so the script is flushed
        // and closed before the caster is started and reads it.
        std::ofstream(path) << script;
        const std::string program = std::string(KERLON_SOURCE_DIR) + "/tests/drivers/ntrip/rtpcaster.py";
        // The pipe carries the caster's standard output only; its standard error goes where the
        // test's own does.
        m_pipe = ::popen(("/usr/bin/python3 '" + program + "' " + mode + " '" + path + "'").c_str(), "r");
        char line[32] = {};
        if (m_pipe && std::fgets(line, sizeof line, m_pipe)) m_port = static_cast<uint16_t>(std::atoi(line));
    }
    ~ScriptedCaster()
    {
        // Reached with an open pipe when a test leaves early on a failed ASSERT. pclose then waits
        // for the process; after finish() the pointer is null and nothing is closed twice.
        if (m_pipe) ::pclose(m_pipe);
    }
    // A copy would share the pipe, and both destructors would close it.
    ScriptedCaster(const ScriptedCaster&) = delete;
    ScriptedCaster& operator=(const ScriptedCaster&) = delete;

    uint16_t port() const { return m_port; }

    // Waits for the caster to end its script; collects what it recorded.
    void finish()
    {
        // The buffer bounds one record: a line of more than 8191 characters would arrive in parts,
        // and the later parts would lack the prefix they are sorted by.
        char line[8192];
        while (m_pipe && std::fgets(line, sizeof line, m_pipe)) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            // Reading ends at this marker or at the end of the output, whichever comes first, so a
            // caster that dies early does not hang the test.
            if (text == "END") break;
            // rfind from position 0 can match only at the start, which makes it a prefix test. The
            // caster writes the bytes as hex; they are stored decoded, ready to compare with the
            // expected text.
            if (text.rfind("REQ ", 0) == 0) requests.push_back(kerlon::test::fromHex(text.substr(4)));
            if (text.rfind("DGRAM ", 0) == 0) datagrams.push_back(kerlon::test::fromHex(text.substr(6)));
            if (text.rfind("ERR ", 0) == 0) errors.push_back(text.substr(4));
        }
        // Waits for the process to exit. The null pointer below makes a second finish() or the
        // destructor harmless.
        if (m_pipe) ::pclose(m_pipe);
        m_pipe = nullptr;
    }

    std::vector<std::string> requests; // RTSP requests, in order
    std::vector<std::string> datagrams; // datagrams from the client, in order
    std::vector<std::string> errors; // steps the caster could not complete

private:
    // Destroyed after the destructor's body has run, so the directory with the script outlives the
    // process that reads it.
    kerlon::test::TempDir m_tmp;
    FILE* m_pipe = nullptr;
    uint16_t m_port = 0;
};

// The fields of the 12-byte datagram header in host byte order, with the marker bit and the
// payload type together in `type`.
struct Header {
    int first, type;
    unsigned sequence;
    uint32_t timestamp, session;
};

// Reads the big-endian fields: bytes 2 and 3 of 00 69 give sequence 105. It indexes without a
// length check, so the datagram must hold at least 12 bytes.
Header headerOf(const std::string& d)
{
    // Passing through unsigned char keeps bytes from 0x80 up from being sign-extended into the
    // upper bits of the 32-bit value.
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(d[i])); };
    return { static_cast<int>(b(0)), static_cast<int>(b(1)), (b(2) << 8) | b(3),
        (b(4) << 24) | (b(5) << 16) | (b(6) << 8) | b(7),
        (b(8) << 24) | (b(9) << 16) | (b(10) << 8) | b(11) };
}

// A local UDP port that is free now (the system's choice, released again).
uint16_t freeUdpPort()
{
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Stays 0 if the bind fails.
    uint16_t port = 0;
    if (net::utils::bindAny(s, 0)) net::utils::localPort(s, &port);
    ::close(s);
    return port;
}

// Whether the client released its UDP port: it can be bound again.
bool portReleased(uint16_t port)
{
    // The probe closes its own socket whatever the outcome, so the check does not hold the port
    // itself and can be followed by another run.
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    const bool ok = net::utils::bindAny(s, port);
    ::close(s);
    return ok;
}

// `result` is the code of init() when that failed and otherwise the code of process(); the two
// texts are the complete standard output and standard error of the run.
struct Outcome {
    int result = -1;
    std::string out, err;
    double seconds = 0; // how long the connection took
};

// One connection on the calling thread: init, process, close.
Outcome runOnce(MicaNTRIP& client)
{
    Outcome r;
    const auto t0 = Clock::now();
    // Google Test allows one capture of each stream at a time, so both are started here and both
    // are taken back below on every path. A test must not have a capture of its own open around
    // this call.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.result = client.init();
    // close() is called only after a successful init(). When init() fails, the port checks in the
    // tests therefore show what init() released by itself.
    if (r.result == MicaNTRIP::NR_OK) {
        r.result = client.process();
        client.close();
    }
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return r;
}

// The RTP time stamp's advance (8000 a second) over at most `seconds` of the
// client's clock, whole seconds begun.
uint32_t atMost(double seconds)
{
    // The fraction is cut off and one second added: 16.4 s gives 17 * 8000 = 136000. The extra
    // second covers a clock whose whole-second count steps once more than the elapsed time
    // suggests.
    return 8000u * (static_cast<uint32_t>(seconds) + 1);
}

// Counts without overlap, since each search resumes behind the last match. `what` must not be
// empty, or the position would never advance.
size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size())
        ++n;
    return n;
}

// The expected value comes from Python's encoder, so the client's own base64 code is not compared
// with itself. The loop drops the newline that print adds.
std::string base64Credentials()
{
    std::string text
        = kerlon::test::pythonText("import base64\nprint(base64.b64encode(b'rover:s3cr3t-Pa55').decode())");
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// A client of the scripted caster with fast waits, a clock that a data block
// holding "KEEP" moves on by 16 s, and its data blocks collected. Answers are
// awaited 5 s (a busy machine's caster may answer late): a request the caster
// leaves unanswered costs those 5 s.
struct Rig {
    MicaNTRIP client;
    std::vector<Piece> pieces;
    // Atomic because the client may read its clock on another thread than the test's. It also
    // makes Rig impossible to copy, which the callbacks need: they hold `this`.
    std::atomic<int64_t> offsetMs { 0 };
    // Picked before the constructor's body runs and kept, so a test can predict the client_port of
    // the SETUP request and probe the same port afterwards.
    uint16_t udpPort = freeUdpPort();

    Rig(uint16_t casterPort, int mode, const std::string& mountpoint = "MNT", bool initudp = false)
    {
        auto p = kerlon::test::loopbackParam(casterPort, mountpoint, mode);
        p.udpport = udpPort;
        p.initudp = initudp;
        client.setParameters(p);
        auto timing = kerlon::test::fastTiming();
        timing.pollMs = 5000;
        client.setTiming(timing);
        // The offset only grows, so the client sees a clock that jumps forwards and never
        // backwards.
        client.setClock([this] { return steadyMs() + offsetMs.load(); });
        // Collects each block with both of its flags in the order delivered; the tests compare
        // this list with what the caster sent. The data is copied into a string, so nothing
        // depends on the client's buffer after the call.
        client.m_dataCallback = [this](unsigned char* d, int n, bool flag, bool fragmented, void*) {
            const std::string data(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
            pieces.push_back({ data, flag, fragmented });
            // The jump happens while the block is being delivered, so the client finds its
            // keep-alive overdue when it next looks at the clock. kFrame3 and kFrame4 both hold
            // the text: together they move the clock on by 32 s.
            if (data.find("KEEP") != std::string::npos) offsetMs += 16000;
        };
    }
};

// In hexadecimal 89abcdef, the form in which it appears in the datagrams; the RTSP texts carry it
// in decimal.
const uint32_t kSession = 2309737967u; // above 2^31: carried as unsigned
// Laid out like an RTCM 3 frame: d3, two bytes with the length 3, three bytes of content and three
// closing bytes, 9 in all. The explicit size is needed because the text holds a zero byte, at
// which a plain literal would end.
const std::string kFrame1("\xd3\x00\x03\x41\x42\x43\x01\x02\x03", 9);
// Does not begin with d3; the tests expect this block, and no other, to be delivered as
// fragmented.
const std::string kPart2("\x11\x22\x33\x44", 4);
const std::string kFrame3("\xd3\x00\x04KEEP\x09\x08\x07", 10);
const std::string kFrame4("\xd3\x00\x05KEEP2\x05\x06\x07", 11);

// The names in braces are left to the caster, as the ports are known only at run time.
// "Server_Port" is in mixed case on purpose of the test: the client has to find it whatever its
// case.
const std::string kSetupOk
    = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n"
      "Transport: RTP/GNSS;unicast;client_port={client_port};Server_Port={server_port}\r\n"
      "Session: 2309737967\r\n\r\n";
const std::string kPlayOk = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: 2309737967\r\n\r\n";

// The exact text of the requests that follow SETUP: they differ only in method and sequence
// number. The session is printed unsigned, so kSession must not turn up as a negative number.
std::string rtspRequest(const std::string& method, int cseq, uint32_t session)
{
    return method + " rtsp://127.0.0.1/MNT RTSP/1.0\r\nCSeq: " + std::to_string(cseq)
        + "\r\nSession: " + std::to_string(session) + "\r\n\r\n";
}

} // namespace

// One session from SETUP to TEARDOWN. The first keep-alive is answered and the stream goes on; the
// second is not, upon which the client reports the timeout and closes with TEARDOWN. That request
// stays unanswered too, and the result is still NR_OK.
TEST(NtripRtp, FullSessionWithKeepAliveAndSilentControl)
{
    // The raw datagram of type 97 is otherwise in order, with sequence 0x0069 = 105, time stamp
    // 0x05dc = 1500 and the session of the stream, so its type alone is the ground for refusing
    // it. kFrame3 then arrives with the same sequence 105 and must be delivered: a refused
    // datagram may not use up its number.
    const std::vector<std::string> steps = {
        expectRequest("SETUP", kSetupOk),
        expectRequest("PLAY", kPlayOk),
        sendDatagram(100, 1000, kSession, kFrame1), // first: delivered
        sendDatagram(101, 1100, kSession, kPart2), // fragmented
        sendDatagram(101, 1100, kSession, "repeat"), // repeated sequence: silent
        sendDatagram(99, 1200, kSession, "older"), // older sequence: silent
        sendDatagram(102, 900, kSession, "old time"), // older time stamp: reported
        sendDatagram(103, 1300, kSession + 1, "foreign"), // foreign session: reported
        sendDatagram(104, 1400, kSession, "other port", 96, true), // not the server port: ignored
        sendDatagram(104, 1400, kSession, ""), // the caster's keep-alive: silent
        sendRaw(std::string("\x80\x61\x00\x69\x00\x00\x05\xdc\x89\xab\xcd\xef"
                            "x",
            13)), // type 97
        sendRaw(std::string("\x80\x60\x00\x69\x00", 5)), // short
        sendDatagram(105, 1500, kSession, kFrame3), // moves the clock on by 16 s
        expectRequest("GET_PARAMETER", "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n"),
        sleepMs(300),
        sendDatagram(106, 1600, kSession, kFrame4), // again 16 s
        expectRequest("GET_PARAMETER", "", false), // left unanswered
        expectRequest("TEARDOWN", "", false),
    };
    ScriptedCaster caster("rtsp", steps);
    ASSERT_GT(caster.port(), 0) << "caster did not start";
    Rig rig(caster.port(), MicaNTRIP::PM_RTP, "MNT", true);
    const Outcome r = runOnce(rig.client);
    // The record is read only here, so requests, datagrams and errors are empty before this call.
    caster.finish();

    // The message behind << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(caster.errors.empty()) << caster.errors.front();
    EXPECT_EQ(r.result, MicaNTRIP::NR_OK); // the result of TEARDOWN
    // An ASSERT, because the loop below indexes four entries.
    ASSERT_EQ(rig.pieces.size(), 4u);
    const std::string expected[] = { kFrame1, kPart2, kFrame3, kFrame4 };
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rig.pieces[i].data, expected[i]);
        EXPECT_TRUE(rig.pieces[i].flag);
        EXPECT_EQ(rig.pieces[i].fragmented, i == 1);
    }
    // Only delivered payload counts, 9 + 4 + 10 + 11 = 34 bytes: neither the 12-byte headers nor
    // the refused datagrams are included.
    EXPECT_EQ(
        rig.client.m_receivedBytes.load(), kFrame1.size() + kPart2.size() + kFrame3.size() + kFrame4.size());

    ASSERT_EQ(caster.requests.size(), 5u);
    const std::string b64 = base64Credentials();
    // Pins the Python helper to a fixed value first, so that a failure in it is not mistaken for
    // one in the client's request.
    ASSERT_EQ(b64, "cm92ZXI6czNjcjN0LVBhNTU=") << "python3 base64 oracle";
    EXPECT_EQ(caster.requests[0],
        "SETUP rtsp://127.0.0.1/MNT RTSP/1.0\r\nCSeq: 1\r\nNtrip-Version: Ntrip/2.0\r\n"
        "Ntrip-Component: Ntripclient\r\nUser-Agent: NTRIP VASKClient/$Revision: 1.0 $\r\n"
        "Transport: RTP/GNSS;unicast;client_port="
            + std::to_string(rig.udpPort) + "\r\nAuthorization: Basic " + b64 + "\r\n\r\n");
    // The sequence number rises by one with each request whatever its method, and goes on rising
    // although the fourth gets no answer.
    EXPECT_EQ(caster.requests[1], rtspRequest("PLAY", 2, kSession));
    EXPECT_EQ(caster.requests[2], rtspRequest("GET_PARAMETER", 3, kSession));
    EXPECT_EQ(caster.requests[3], rtspRequest("GET_PARAMETER", 4, kSession));
    EXPECT_EQ(caster.requests[4], rtspRequest("TEARDOWN", 5, kSession));

    // The initial packet: type 96, sequence and time stamp 0, the session.
    ASSERT_EQ(caster.datagrams.size(), 1u);
    EXPECT_EQ(hexOf(caster.datagrams[0]), "806000000000000089abcdef");
    EXPECT_NE(r.out.find("NTRIP::Sending initial UDP packet\n"), std::string::npos);

    EXPECT_EQ(count(r.err, "Illegal UDP data received\n"), 2u) << r.err;
    EXPECT_EQ(count(r.err, "Illegal UDP header\n"), 2u) << r.err;
    EXPECT_EQ(count(r.err, "Control connection timeout\n"), 1u) << r.err;
    // Two lines for data, two for headers and one for the timeout make 5. The repeated, the older
    // and the empty datagram and the one from the other port therefore left no trace.
    EXPECT_EQ(count(r.err, "\n"), 5u) << r.err; // nothing else
    EXPECT_TRUE(portReleased(rig.udpPort));

    // The encoded form is searched for as well, since base64 is undone by anyone who reads the
    // output.
    for (const std::string& text : { r.out, r.err }) {
        EXPECT_EQ(text.find("s3cr3t-Pa55"), std::string::npos);
        EXPECT_EQ(text.find(b64), std::string::npos);
    }
}

// Each case runs against a caster of its own. A refusal or a missing answer gives NR_ERROR, an
// accepted SETUP whose fields cannot be read gives NR_FATAL, and the number of requests shows how
// far the client went.
TEST(NtripRtp, SetupAndPlayAnswers)
{
    const std::string transport = "Transport: RTP/GNSS;unicast;client_port={client_port}";
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        int result;
        // Compared in full, so an unexpected extra line fails too. Where no answer came, the text
        // begins with a newline: the quoted first line of the answer is empty.
        const char* err; // standard error, whole
        size_t requests;
    };
    const std::vector<Case> cases = {
        { "refused", { expectRequest("SETUP", "RTSP/1.0 404 Not Found\r\nCSeq: 1\r\n\r\n") },
            MicaNTRIP::NR_ERROR,
            "RTSP/1.0 404 Not Found\nNTRIP::Could not setup initial control connection\n", 1 },
        { "no answer", { expectRequest("SETUP", "", false) }, MicaNTRIP::NR_ERROR,
            "\nNTRIP::Could not setup initial control connection\n", 1 },
        { "no server port",
            { expectRequest("SETUP", "RTSP/1.0 200 OK\r\n" + transport + "\r\nSession: 5\r\n\r\n") },
            MicaNTRIP::NR_FATAL, "NTRIP::No server port number found\n", 1 },
        { "server port followed by another character",
            { expectRequest(
                "SETUP", "RTSP/1.0 200 OK\r\n" + transport + ";server_port=6000x\r\nSession: 5\r\n\r\n") },
            MicaNTRIP::NR_FATAL, "NTRIP::Could not extract server port\n", 1 },
        { "server port above 65535",
            { expectRequest(
                "SETUP", "RTSP/1.0 200 OK\r\n" + transport + ";server_port=70000\r\nSession: 5\r\n\r\n") },
            MicaNTRIP::NR_FATAL, "NTRIP::Could not extract server port\n", 1 },
        { "no session",
            { expectRequest("SETUP", "RTSP/1.0 200 OK\r\n" + transport + ";server_port=6000\r\n\r\n") },
            MicaNTRIP::NR_FATAL, "NTRIP::No session number found\n", 1 },
        { "session followed by a blank",
            { expectRequest(
                "SETUP", "RTSP/1.0 200 OK\r\n" + transport + ";server_port=6000\r\nSession: 5 \r\n\r\n") },
            MicaNTRIP::NR_FATAL, "NTRIP::Could not extract session number\n", 1 },
        { "play refused: teardown with sequence 3",
            { expectRequest("SETUP",
                  "RTSP/1.0 200 OK\r\n" + transport
                      + ";SERVER_PORT=6000;x\r\nsession: 77;timeout=60\r\n\r\n"),
                expectRequest("PLAY", "RTSP/1.0 454 Session Not Found\r\n\r\n"),
                expectRequest("TEARDOWN", "", false) },
            MicaNTRIP::NR_OK, "", 3 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCaster caster("rtsp", c.steps);
        ASSERT_GT(caster.port(), 0);
        Rig rig(caster.port(), MicaNTRIP::PM_RTP);
        const Outcome r = runOnce(rig.client);
        caster.finish();
        EXPECT_TRUE(caster.errors.empty()) << caster.errors.front();
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(caster.requests.size(), c.requests);
        // Only the case with the refused PLAY gets this far. Its session is read from
        // "77;timeout=60", so a semicolon may end the number where a blank may not, and the field
        // names are found in either case. The session exists since SETUP, hence the TEARDOWN
        // although nothing was played.
        if (c.requests == 3) {
            EXPECT_EQ(caster.requests[1], rtspRequest("PLAY", 2, 77));
            EXPECT_EQ(caster.requests[2], rtspRequest("TEARDOWN", 3, 77));
        }
        EXPECT_TRUE(rig.pieces.empty());
        EXPECT_TRUE(caster.datagrams.empty()); // no initial packet unless asked for
        EXPECT_TRUE(portReleased(rig.udpPort));
    }
}

TEST(NtripRtp, ConnectionFailuresReleaseTheUdpPort)
{
    // The caster's port refuses the control connection.
    kerlon::test::ClosedPort closed;
    ASSERT_TRUE(closed.good());
    Rig refused(closed.port(), MicaNTRIP::PM_RTP);
    const Outcome r = runOnce(refused.client);
    EXPECT_EQ(r.result, MicaNTRIP::NR_ERROR);
    EXPECT_NE(r.err.find("MicaNTRIP::connect open error\n"), std::string::npos) << r.err;
    EXPECT_TRUE(portReleased(refused.udpPort));

    // The local UDP port is taken.
    const int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Built before the blocker is bound, because the Rig chooses its port by finding a free one;
    // the blocker then occupies exactly that port before init() runs.
    Rig taken(closed.port(), MicaNTRIP::PM_RTP);
    ASSERT_TRUE(net::utils::bindAny(blocker, taken.udpPort));
    const Outcome t = runOnce(taken.client);
    ::close(blocker);
    EXPECT_EQ(t.result, MicaNTRIP::NR_ERROR);
    // The caster's port is closed here as well, yet no connect error appears: the UDP port is
    // bound before the control connection is tried.
    EXPECT_EQ(t.err, "MicaNTRIP::bind open error\n");

    // Without a mountpoint (or with a source-table one) the mode refuses.
    for (const char* mountpoint : { "", "%3flist" }) {
        Rig none(closed.port(), MicaNTRIP::PM_RTP, mountpoint);
        // Called without init(), so the refusal does not depend on an open connection. The run
        // below goes the usual way and must be just as silent; an attempt to reach the closed port
        // would have printed a connect error.
        EXPECT_EQ(none.client.processRTP(), MicaNTRIP::NR_FATAL);
        const Outcome n = runOnce(none.client);
        EXPECT_EQ(n.result, MicaNTRIP::NR_FATAL);
        EXPECT_EQ(n.err, "");
    }
}

TEST(NtripRtp, ClosedControlConnectionEndsTheStream)
{
    // The pause before the close gives the client time to deliver the datagram. Without it the end
    // of the control connection could be noticed first and the block be missing.
    ScriptedCaster caster("rtsp",
        { expectRequest("SETUP", kSetupOk), expectRequest("PLAY", kPlayOk),
            sendDatagram(7, 70, kSession, kFrame1), sleepMs(200), "{\"close\":true}" });
    ASSERT_GT(caster.port(), 0);
    Rig rig(caster.port(), MicaNTRIP::PM_RTP);
    const Outcome r = runOnce(rig.client);
    caster.finish();
    EXPECT_TRUE(caster.errors.empty()) << caster.errors.front();
    ASSERT_EQ(rig.pieces.size(), 1u);
    EXPECT_EQ(rig.pieces[0].data, kFrame1);
    // A closed control connection is reported with the same words as a keep-alive left unanswered.
    EXPECT_EQ(count(r.err, "Control connection timeout\n"), 1u) << r.err;
    EXPECT_TRUE(portReleased(rig.udpPort));
}

// The client runs on its own thread here, and stop() is called from the test's thread while the
// stream is idle. The caster's script ends only with the TEARDOWN, so finish() also shows that it
// was sent.
TEST(NtripRtp, StopOnTheClientThreadSendsTeardown)
{
    ScriptedCaster caster("rtsp",
        { expectRequest("SETUP", kSetupOk), expectRequest("PLAY", kPlayOk),
            sendDatagram(7, 70, kSession, kFrame1), expectRequest("TEARDOWN", "", false) });
    ASSERT_GT(caster.port(), 0);
    Rig rig(caster.port(), MicaNTRIP::PM_RTP);
    // The protocol's own waits (one second of the receive loop, a keep-alive
    // after 15 s), with answers awaited for up to 60 s.
    MicaNTRIP::timing_t timing;
    // Makes a wrong wait visible: stopping would take up to 60 s if it awaited the answer to
    // TEARDOWN and up to 15 s if it waited for a keep-alive. The limit of 12 s below lies under
    // both and leaves ample room for a slow machine.
    timing.pollMs = 60000;
    // Replaces the fast waits set by the Rig, and must come before start() so that the client's
    // thread begins with the new ones.
    rig.client.setTiming(timing);
    testing::internal::CaptureStdout();
    rig.client.start(false);
    // A counted byte means that SETUP and PLAY are done and the datagram has arrived, so stop()
    // meets the client in its receive loop and not during the setup.
    kerlon::test::waitFor([&] { return rig.client.m_receivedBytes.load() > 0; });
    const auto t1 = Clock::now();
    rig.client.stop();
    const double stopSeconds = std::chrono::duration<double>(Clock::now() - t1).count();
    testing::internal::GetCapturedStdout();
    caster.finish();
    EXPECT_TRUE(caster.errors.empty()) << caster.errors.front();
    // `pieces` has no lock and is filled on the client's thread, so it is looked at only after
    // stop() has returned.
    ASSERT_EQ(rig.pieces.size(), 1u);
    EXPECT_EQ(rig.pieces[0].data, kFrame1);
    EXPECT_LT(stopSeconds, 12.0); // the receive loop's wait of 1 s, not a keep-alive's or an answer's
    EXPECT_EQ(rig.client.m_status.load(), MicaNTRIP::NR_OK);
    ASSERT_EQ(caster.requests.size(), 3u);
    EXPECT_EQ(caster.requests[2], rtspRequest("TEARDOWN", 3, kSession));
    EXPECT_TRUE(portReleased(rig.udpPort));
}

TEST(NtripRtp, RequestLimits)
{
    MicaNTRIP client; // no socket: a request that fits fails to send
    auto p = kerlon::test::loopbackParam(2101, "", MicaNTRIP::PM_RTP);
    p.udpport = 5000;
    // Without a user and a password the request has no Authorization line, and the mountpoint
    // alone decides its length.
    p.user.clear();
    p.password.clear();
    // SETUP without credentials up to the mountpoint; 959 characters fit.
    const std::string setupBase
        = "SETUP rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 1\r\nNtrip-Version: Ntrip/2.0\r\n"
          "Ntrip-Component: Ntripclient\r\nUser-Agent: NTRIP VASKClient/$Revision: 1.0 $\r\n"
          "Transport: RTP/GNSS;unicast;client_port=5000";
    const std::string messageBase
        = "GET_PARAMETER rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 3\r\nSession: 7\r\n\r\n";
    struct Case {
        const char* name;
        size_t mountpoint;
        bool setup;
        int result;
        const char* err;
    };
    // Each mountpoint fills its request up to the named length exactly. The 959 of SETUP are
    // counted without the closing blank line, which setupBase leaves out; the 999 of the other
    // messages include it, as messageBase ends with it. "send error" therefore means that the
    // length was accepted.
    const Case cases[] = {
        { "setup 959", 959 - setupBase.size(), true, MicaNTRIP::NR_ERROR, "send error\n" },
        { "setup 960", 960 - setupBase.size(), true, MicaNTRIP::NR_FATAL, "Requested data too long\n" },
        { "message 999", 999 - messageBase.size(), false, MicaNTRIP::NR_ERROR, "send error\n" },
        { "message 1000", 1000 - messageBase.size(), false, MicaNTRIP::NR_FATAL,
            "Requested data too long\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p.mountpoint = std::string(c.mountpoint, 'm');
        client.setParameters(p);
        testing::internal::CaptureStderr();
        // The arguments have to match the numbers written in the base texts, as a sequence number
        // or session with more digits would shift the length.
        const int r
            = c.setup ? client.sendRTPSetupMessage(1, 5000) : client.sendRTPMessage("GET_PARAMETER", 3, 7);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(r, c.result);
    }
    // Credentials that do not fit: refused, and not shown.
    p.mountpoint = "MNT";
    p.user = "rover";
    // With "rover:" in front these are 1206 bytes, which base64 turns into 1608 characters: more
    // than the 959 of the SETUP request and the 1473 of the UDP request allow.
    p.password = std::string(1200, 'k');
    client.setParameters(p);
    testing::internal::CaptureStderr();
    EXPECT_EQ(client.sendRTPSetupMessage(1, 5000), MicaNTRIP::NR_FATAL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Username/password data too long\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(client.sendUDPMessage(1, 2, 3), MicaNTRIP::NR_FATAL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "NTRIP::Username/password data too long\n");

    // The UDP request text: 1473 characters fit, 1474 do not.
    p.user.clear();
    p.password.clear();
    p.mode = MicaNTRIP::PM_UDP;
    // Ends before the blank line that closes the request, so the limits below are counted without
    // it.
    const std::string udpBase = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nNtrip-Version: Ntrip/2.0\r\n"
                                "User-Agent: NTRIP VASKClient/$Revision: 1.0 $\r\nConnection: close";
    for (size_t length : { size_t(1473), size_t(1474) }) {
        SCOPED_TRACE(length);
        p.mountpoint = std::string(length - udpBase.size(), 'm');
        client.setParameters(p);
        testing::internal::CaptureStderr();
        const int r = client.sendUDPMessage(1, 2, 3);
        // At 1473 the length check is passed and the call fails one step later, at the bind, as
        // there is no socket. At 1474 it ends before that with a different result, so the two
        // messages mark the boundary.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
            length == 1473 ? "NTRIP::bind() error\n" : "Requested data too long\n");
        EXPECT_EQ(r, length == 1473 ? MicaNTRIP::NR_ERROR : MicaNTRIP::NR_FATAL);
    }
}

TEST(NtripRtp, HeaderAndAnswerChecks)
{
    unsigned char h[12];
    // The sequence keeps its low 16 bits, 0x12345 becoming 2345; the time stamp -2 goes out as
    // fffffffe; type 98 is 0x62 behind the first byte 80.
    MicaNTRIP::buildUdpHeader(h, 0x12345, -2, 0x89abcdefu, 98);
    EXPECT_EQ(hexOf(std::string(reinterpret_cast<char*>(h), 12)), "80622345fffffffe89abcdef");

    // Both checks run on each text, so an answer of one protocol is also shown to be refused by
    // the other.
    struct Case {
        std::string text;
        bool rtp, udp;
    };
    // Takes the place of the 12-byte header in front of an answer over UDP. Built by count, since
    // a literal of null bytes would be read as empty.
    const std::string pad(12, '\0');
    // The "!" brings an answer to the smallest accepted size, 18 bytes for RTSP and 12 + 18 = 30
    // for UDP; the same texts without it are one byte short.
    const Case cases[] = {
        { "RTSP/1.0 200 OK\r\n!", true, false },
        { "RTSP/1.0 200 OK\r\n", false, false }, // 17 bytes
        { "RTSP/1.0 404 Not Found\r\n", false, false },
        { pad + "HTTP/1.1 200 OK\r\n!", false, true },
        { pad + "HTTP/1.0 200 OK\r\n!", false, true },
        { pad + "HTTP/1.1 200 OK\r\n", false, false }, // 29 bytes
        { pad + "HTTP/1.1 401 Unauthorized\r\n", false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const int n = static_cast<int>(c.text.size());
        EXPECT_EQ(MicaNTRIP::rtpResponseCheck(c.text.data(), n), c.rtp);
        EXPECT_EQ(MicaNTRIP::udpResponseCheck(c.text.data(), n), c.udp);
    }

    // tolower is defined only for values of unsigned char and EOF, so a negative char must be
    // converted first.
    auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    const std::string answer = "Transport: x;Server_Port=6000\r\n";
    int position = -1;
    EXPECT_TRUE(
        ntrip::contain(answer.data(), static_cast<int>(answer.size()), "server_port=", lower, &position));
    // The match begins at index 13, behind "Transport: x;".
    EXPECT_EQ(position, 14); // one past the match, as the plain contain
    // With a folding that changes nothing the search fails, so the success above is due to the
    // folding alone.
    auto same = [](char c) { return c; };
    EXPECT_FALSE(
        ntrip::contain(answer.data(), static_cast<int>(answer.size()), "server_port=", same, &position));
    // As the plain contain, the last pattern character is not compared and
    // two more bytes must follow.
    EXPECT_TRUE(ntrip::contain("SESSION:x1", 10, "session: ", lower, &position));
    EXPECT_EQ(position, 1);
    EXPECT_FALSE(ntrip::contain("SESSION:x", 9, "session: ", lower, &position));
}

namespace {

// The request up to where the Authorization line follows; the blank line that ends it is added by
// the test.
const std::string kUdpRequest = "GET /MNT HTTP/1.1\r\nHost: 127.0.0.1\r\nNtrip-Version: Ntrip/2.0\r\n"
                                "User-Agent: NTRIP VASKClient/$Revision: 1.0 $\r\nConnection: close";

} // namespace

// The caster's answer names session 4711, which replaces the one the client drew for its request.
// The client sends it in its keep-alive and closing datagram, and data under the old session is
// refused from then on. The caster's type 98 ends the stream with NR_ERROR, and the client still
// replies with a type 98 of its own.
TEST(NtripUdp, RequestDataKeepAliveAndCasterEnd)
{
    // The raw datagram of type 99 is otherwise valid for its place: sequence 0x000e = 14, time
    // stamp 0x0190 = 400, session 0x1267 = 4711. The short one has 11 bytes, one less than a
    // header. Sequence 14 is then used by the empty datagram, and 15 brings the next data.
    const std::vector<std::string> steps = {
        expectDatagram(97),
        sendDatagram(1, 0, -1, "HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\nSession: 4711\r\n\r\n", 97),
        sleepMs(50),
        sendDatagram(10, 100, 4711, kFrame1),
        sendDatagram(11, 200, 4711, kPart2), // fragmented
        sendDatagram(11, 200, 4711, "repeat"), // repeated sequence: silent
        sendDatagram(9, 300, 4711, "older"), // older sequence: silent
        sendDatagram(12, 150, 4711, "old time"), // older time stamp: reported
        sendDatagram(13, 300, -1, "foreign"), // the session sent, replaced by the caster's: reported
        sendRaw(std::string("\x80\x63\x00\x0e\x00\x00\x01\x90\x00\x00\x12\x67"
                            "x",
            13)), // type 99
        sendRaw(std::string("\x80\x60\x00\x0e\x00\x00\x01\x90\x00\x00\x12", 11)), // short
        sendDatagram(14, 400, 4711, "other port", 96, true), // not the caster's port: never arrives
        sendDatagram(14, 400, 4711, ""), // the caster's keep-alive: silent
        sendDatagram(15, 500, 4711, kFrame3), // moves the clock on by 16 s
        expectDatagram(96),
        sendDatagram(16, 600, 4711, "", 98),
        expectDatagram(98),
    };
    ScriptedCaster caster("udp", steps);
    ASSERT_GT(caster.port(), 0) << "caster did not start";
    Rig rig(caster.port(), MicaNTRIP::PM_UDP);
    // Takes the parameters the Rig has set and changes one, so ports, mode and credentials stay as
    // they are.
    auto p = rig.client.parameters();
    p.verbose = true;
    rig.client.setParameters(p);
    const Outcome r = runOnce(rig.client);
    caster.finish();

    EXPECT_TRUE(caster.errors.empty()) << caster.errors.front();
    EXPECT_EQ(r.result, MicaNTRIP::NR_ERROR);
    ASSERT_EQ(rig.pieces.size(), 3u);
    const std::string expected[] = { kFrame1, kPart2, kFrame3 };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rig.pieces[i].data, expected[i]);
        EXPECT_TRUE(rig.pieces[i].flag);
        EXPECT_EQ(rig.pieces[i].fragmented, i == 1);
    }
    EXPECT_EQ(count(r.err, "NTRIP::Illegal UDP data received\n"), 2u) << r.err;
    EXPECT_EQ(count(r.err, "NTRIP::Illergal UDP header\n"), 2u) << r.err;
    EXPECT_EQ(count(r.err, "NTRIP::Connection closed\n"), 1u) << r.err;
    EXPECT_EQ(count(r.err, "\n"), 5u) << r.err;
    // The dump made in verbose mode: the size, then the bytes in hex with a wider gap after the
    // eighth.
    EXPECT_NE(r.out.find("data size: 9 \n\nd3 00 03 41 42 43 01 02    03 \n\n\n"), std::string::npos)
        << r.out;

    // The request byte for byte, the keep-alive and the closing datagram.
    ASSERT_EQ(caster.datagrams.size(), 3u);
    const std::string b64 = base64Credentials();
    const std::string& request = caster.datagrams[0];
    // Guards substr(12) and headerOf below, which need the whole header.
    ASSERT_GT(request.size(), 12u);
    EXPECT_EQ(request.substr(0, 2), "\x80\x61");
    EXPECT_EQ(request.substr(12), kUdpRequest + "\r\nAuthorization: Basic " + b64 + "\r\n\r\n");
    const Header sent = headerOf(request);
    ASSERT_EQ(caster.datagrams[1].size(), 12u);
    const Header keepAlive = headerOf(caster.datagrams[1]);
    EXPECT_EQ(keepAlive.first, 0x80);
    EXPECT_EQ(keepAlive.type, 96);
    // The first sequence is taken from the request and not assumed. The mask follows the 16-bit
    // field: after 65535 comes 0.
    EXPECT_EQ(keepAlive.sequence, (sent.sequence + 1) & 0xffff);
    EXPECT_EQ(keepAlive.session, 4711u);
    // 8000 per elapsed second: 16 s of the moved clock and the real time.
    const uint32_t advance = keepAlive.timestamp - sent.timestamp;
    EXPECT_EQ(advance % 8000, 0u);
    EXPECT_GE(advance, 16u * 8000);
    // With a run of 0.4 s the limit is atMost(16.4) = 136000, so an advance of 128000 or 136000 is
    // accepted.
    EXPECT_LE(advance, atMost(16 + r.seconds));
    ASSERT_EQ(caster.datagrams[2].size(), 12u);
    const Header end = headerOf(caster.datagrams[2]);
    EXPECT_EQ(end.type, 98);
    EXPECT_EQ(end.sequence, (sent.sequence + 2) & 0xffff);
    EXPECT_EQ(end.session, 4711u);
    // The clock is not moved on between these two, so only the real time of the run may show.
    EXPECT_LE(end.timestamp - keepAlive.timestamp, atMost(r.seconds));
    EXPECT_TRUE(portReleased(rig.udpPort));

    // Verbose mode prints more, so the name of the header line is searched for here too, besides
    // the password and its encoded form.
    for (const std::string& text : { r.out, r.err }) {
        EXPECT_EQ(text.find("s3cr3t-Pa55"), std::string::npos);
        EXPECT_EQ(text.find(b64), std::string::npos);
        EXPECT_EQ(text.find("Authorization"), std::string::npos);
    }
}

// Both streams are compared in full because the messages are split between them: the unreadable
// session number is reported on standard output, the other failures on standard error, and a
// missing answer on neither.
TEST(NtripUdp, AnswersAndTheirResults)
{
    struct Case {
        const char* name;
        const char* answer; // null: none
        int result;
        const char* err;
        const char* out;
    };
    const Case cases[] = {
        { "refused", "HTTP/1.1 404 Not Found\r\n\r\n", MicaNTRIP::NR_ERROR,
            "NTRIP::Could not get the requested data: HTTP/1.1 404 Not Found\n", "" },
        { "no answer", nullptr, MicaNTRIP::NR_ERROR, "", "" },
        { "other content type", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", MicaNTRIP::NR_ERROR,
            "No 'Content-Type: gnss/data' or 'Content-Type: gnss/sourcetable' found\n", "" },
        { "session followed by another character",
            "HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\nSession: 12;x\r\n\r\n", MicaNTRIP::NR_FATAL, "",
            "NTRIP::Could not extract session number\n" },
        { "unreadable content length",
            "HTTP/1.0 200 OK\r\nContent-Type: gnss/sourcetable\r\nContent-Length: 12x\r\n\r\n",
            MicaNTRIP::NR_FATAL, "NTRIP::Could not extract content length\n", "" },
    };
    std::set<uint32_t> sessions;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> steps = { expectDatagram(97) };
        // The answer carries the session of the request, as the caster has not assigned another.
        if (c.answer) steps.push_back(sendDatagram(1, 0, -1, c.answer, 97));
        // Expected in the case without an answer as well: the client closes there too once its
        // wait has run out.
        steps.push_back(expectDatagram(98));
        ScriptedCaster caster("udp", steps);
        ASSERT_GT(caster.port(), 0);
        Rig rig(caster.port(), MicaNTRIP::PM_UDP);
        const Outcome r = runOnce(rig.client);
        caster.finish();
        EXPECT_TRUE(caster.errors.empty()) << caster.errors.front();
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.out);
        // The client ends every answered request with its own type 98.
        ASSERT_EQ(caster.datagrams.size(), 2u);
        const Header sent = headerOf(caster.datagrams[0]);
        const Header end = headerOf(caster.datagrams[1]);
        EXPECT_EQ(end.type, 98);
        EXPECT_EQ(end.sequence, (sent.sequence + 1) & 0xffff);
        // None of these answers supplies a session that can be read, so the closing datagram keeps
        // the one drawn for the request.
        EXPECT_EQ(end.session, sent.session);
        EXPECT_LE(end.timestamp - sent.timestamp, atMost(r.seconds));
        sessions.insert(sent.session);
        EXPECT_TRUE(portReleased(rig.udpPort));
    }
    // Every connection drew a session of its own.
    EXPECT_EQ(sessions.size(), std::size(cases));
}

// The table is cut after 30 bytes: the first part follows the answer's header in the type 97
// datagram, the rest comes as type 96. The callback gets the header along with the table, in two
// blocks whose flags are both false, unlike those of a stream.
TEST(NtripUdp, SourceTableAnswer)
{
    const std::string table
        = "STR;MNT;Test;RTCM 3.3;1004(1);2;GPS;NET;DEU;50.00;8.00;0;0;sNTRIP;none;B;N;9600;\r\n"
          "ENDSOURCETABLE\r\n";
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: gnss/sourcetable\r\nContent-Length: "
        + std::to_string(table.size()) + "\r\n\r\n";
    ScriptedCaster caster("udp",
        { expectDatagram(97), sendDatagram(1, 0, -1, header + table.substr(0, 30), 97),
            sendDatagram(2, 0, -1, table.substr(30)), sleepMs(50), sendDatagram(3, 10, -1, "", 98),
            expectDatagram(98) });
    ASSERT_GT(caster.port(), 0);
    // An empty mountpoint asks for the source table, hence the "GET /" checked below.
    Rig rig(caster.port(), MicaNTRIP::PM_UDP, "");
    const Outcome r = runOnce(rig.client);
    caster.finish();
    EXPECT_TRUE(caster.errors.empty()) << caster.errors.front();
    EXPECT_EQ(r.result, MicaNTRIP::NR_ERROR); // the caster's type 98 ended it
    EXPECT_EQ(r.err, "NTRIP::Connection closed\n");
    ASSERT_EQ(rig.pieces.size(), 2u);
    EXPECT_EQ(kerlon::test::joined(rig.pieces), header + table);
    for (const auto& piece : rig.pieces) {
        EXPECT_FALSE(piece.flag);
        EXPECT_FALSE(piece.fragmented);
    }
    ASSERT_EQ(caster.datagrams.size(), 2u);
    EXPECT_EQ(caster.datagrams[0].substr(12, 20), "GET / HTTP/1.1\r\nHost");
}

TEST(NtripConnect, NonBlockingConnectResults)
{
    auto timing = kerlon::test::fastTiming();
    // Bounds the last case, where the connection stays pending until this time has passed.
    timing.pendingConnectMs = 500;
    // Uses a new client for each attempt, so no socket or state is carried from one result to the
    // next.
    auto connectTo = [&](uint16_t port, std::string* out) {
        MicaNTRIP client;
        client.setParameters(kerlon::test::loopbackParam(port));
        client.setTiming(timing);
        EXPECT_EQ(client.init(), MicaNTRIP::NR_OK);
        testing::internal::CaptureStdout();
        const int r = client.nonBlockingConnect();
        *out = testing::internal::GetCapturedStdout();
        // The socket stays open only when connected.
        EXPECT_EQ(client.m_socket != platform::kInvalidSocket, r == MicaNTRIP::NR_OK);
        return r;
    };
    std::string out;

    kerlon::test::LoopbackListener listener(kerlon::test::LoopbackListener::Kind::Tcp, 0);
    ASSERT_TRUE(listener.good());
    EXPECT_EQ(connectTo(listener.port(), &out), MicaNTRIP::NR_OK);

    kerlon::test::ClosedPort closed;
    ASSERT_TRUE(closed.good());
    EXPECT_EQ(connectTo(closed.port(), &out), MicaNTRIP::NR_ERROR);
    EXPECT_NE(out.find("connection refused\n"), std::string::npos) << out;

    // A listener that never accepts, its backlog filled: a further connection
    // stays in progress.
    const int full = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system chooses one at the bind; getsockname then puts the
    // real port into the same structure for the connects below.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(full, 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(full, reinterpret_cast<sockaddr*>(&address), &length);
    // Kept open until the check is done, since closing them could make room in the backlog again.
    std::vector<int> fillers;
    bool pending = false;
    // How many connections a backlog of 0 takes depends on the system, so sockets are added, at
    // most 16, until one is still unfinished after 300 ms.
    for (int i = 0; i < 16 && !pending; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        fillers.push_back(s);
        platform::socketSetNonblocking(s, true);
        ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        pending = platform::socketWait(s, false, 300) == 0;
    }
    // Without a full backlog the next connection would succeed and the check below would say
    // nothing about the timeout.
    ASSERT_TRUE(pending) << "the backlog did not fill";
    // A connection still pending after 500 ms has a result of its own, apart from the NR_ERROR of
    // a refused one.
    EXPECT_EQ(connectTo(ntohs(address.sin_port), &out), MicaNTRIP::NR_CONNECT_TIMEOUT);
    for (int s : fillers)
        ::close(s);
    ::close(full);
}
