// NTRIP client against scripted casters on 127.0.0.1: NTRIP 2 chunked and
// NTRIP 1 answers split across blocks, refusals and their results, empty
// polls, reconnects, the source table, stop, GGA upload and the secrets.
#include "ntrip_support.h"

#include "support/deafpeer.h"
#include "support/loopbacklistener.h"
#include "support/occurrences.h"
#include "support/memorystream.h"
#include "support/testresolver.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/socket.h>

using kerlon::test::CasterReply;
using kerlon::test::FakeCaster;
using kerlon::test::MemoryStream;
using kerlon::test::occurrences;
using kerlon::test::Piece;
using kerlon::test::waitFor;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string asText(const std::vector<uint8_t>& v)
{
    return std::string(v.begin(), v.end());
}

// A client of a loopback caster with fast waits and an in-memory output.
struct Rig {
    MicaNTRIP client;
    MemoryStream out;
    explicit Rig(const MicaNTRIP::_ntrip_param& param)
    {
        client.setParameters(param);
        client.setTiming(kerlon::test::fastTiming());
        client.m_output = &out;
    }
    Rig(uint16_t port, const std::string& mountpoint = "MNT", int mode = MicaNTRIP::PM_AUTO)
        : Rig(kerlon::test::loopbackParam(port, mountpoint, mode))
    {
    }
    std::string written() const { return asText(out.written()); }
};

// One connection on the calling thread: init, process, close.
struct Connection {
    int result = -1;
    std::string out, err;
    double seconds = 0;
};

Connection connectOnce(MicaNTRIP& client)
{
    Connection c;
    const auto t0 = Clock::now();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    c.result = client.init();
    if (c.result == MicaNTRIP::NR_OK) {
        c.result = client.process();
        client.close();
    }
    c.err = testing::internal::GetCapturedStderr();
    c.out = testing::internal::GetCapturedStdout();
    c.seconds = secondsSince(t0);
    return c;
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size())
        ++n;
    return n;
}

std::string rtcmBytes(size_t from, size_t n)
{
    const std::string all
        = kerlon::test::fileText(std::string(KERLON_SOURCE_DIR) + "/tests/data/rtcm/testglo.rtcm3");
    return all.substr(from, n);
}

const std::string kOkChunked = "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nContent-Type: gnss/data\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n";
const std::string kOkPlain = "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nContent-Type: gnss/data\r\n\r\n";
// An empty RTCM 3 frame's first three bytes.
const std::string kFrameStart("\xd3\x00\x00", 3);

} // namespace

TEST(NtripClient, RealChunkedReplySplitByPythonCaster)
{
    const std::string path = kerlon::test::ntripData("RTCM3EPH01.dat");
    const std::string reply = kerlon::test::fileText(path);
    const std::string payload = kerlon::test::pythonDechunked(path);
    ASSERT_EQ(payload.size(), 30018u) << "python3 http.client oracle";
    const std::string script = std::string(KERLON_SOURCE_DIR) + "/tests/drivers/ntrip/httpcaster.py";

    // Header ends at 249; "20\r\n" at 249, 32 data bytes at 253, their CRLF at 285,
    // "44\r\n" at 287.
    struct Case {
        const char* name;
        const char* cuts;
    };
    const Case cases[] = {
        { "status line, header, size line, data and closing line end",
            "5,100,248,250,252,270,286,2000,20000" },
        { "one-byte blocks through the header's end and two chunk boundaries", "230-300" },
        { "one-byte blocks at the start", "1-40" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* caster
            = ::popen(("/usr/bin/python3 '" + script + "' '" + path + "' " + c.cuts + " 3").c_str(), "r");
        ASSERT_NE(caster, nullptr);
        char line[32] = {};
        ASSERT_NE(std::fgets(line, sizeof line, caster), nullptr) << "caster did not start";
        const int port = std::atoi(line);
        ASSERT_GT(port, 0);

        MicaNTRIP client;
        client.setParameters(kerlon::test::loopbackParam(static_cast<uint16_t>(port)));
        // The protocol's own polls of 10 s: a block that a busy machine holds
        // back is no empty poll.
        auto timing = kerlon::test::fastTiming();
        timing.pollMs = MicaNTRIP::timing_t().pollMs;
        client.setTiming(timing);
        MemoryStream out, raw;
        client.m_output = &out;
        client.m_rawLog = &raw;
        std::vector<Piece> pieces;
        kerlon::test::collectPieces(client, &pieces);
        const Connection r = connectOnce(client);
        ::pclose(caster);

        // The caster closes after the last chunk: the connection ends at once.
        EXPECT_EQ(r.result, MicaNTRIP::NR_RECV_TIMEOUT);
        EXPECT_EQ(count(r.out, "recvPoll timeout"), 0u);
        EXPECT_EQ(asText(out.written()), payload);
        EXPECT_EQ(asText(raw.written()), payload);
        EXPECT_EQ(kerlon::test::joined(pieces), payload);
        EXPECT_EQ(client.m_receivedBytes.load(), reply.size() - 249);
        for (const auto& p : pieces) {
            EXPECT_TRUE(p.flag);
            if (p.data[0] != '\xd3') {
                EXPECT_TRUE(p.fragmented);
            }
        }
        EXPECT_EQ(r.err, "");
    }
}

TEST(NtripClient, PlainAnswerDataInTheHeaderBlock)
{
    const std::string data = rtcmBytes(100, 700);
    FakeCaster caster({ CasterReply { { kOkPlain + data.substr(0, 300), data.substr(300) } } });
    ASSERT_TRUE(caster.good());
    Rig rig(caster.port());
    MicaNTRIP& client = rig.client;
    MemoryStream& out = rig.out;
    const Connection r = connectOnce(client);
    EXPECT_EQ(r.result, MicaNTRIP::NR_RECV_TIMEOUT);
    EXPECT_EQ(asText(out.written()), data);
    EXPECT_EQ(client.m_receivedBytes.load(), data.size());
}

TEST(NtripClient, Ntrip1AnswerWithDataInOneBlock)
{
    const std::string data = rtcmBytes(0, 900);
    struct Case {
        int mode;
        const char* err;
    };
    const Case cases[] = {
        { MicaNTRIP::PM_AUTO,
            "MicaNTRIP::NTRIP version 2 HTTP connection failed, falling back to NTRIP1 mode\n" },
        { MicaNTRIP::PM_NTRIP1, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        FakeCaster caster({ CasterReply { { "ICY 200 OK\r\n" + data } } });
        Rig rig(caster.port(), "MNT", c.mode);
        MicaNTRIP& client = rig.client;
        MemoryStream& out = rig.out;
        const Connection r = connectOnce(client);
        EXPECT_EQ(r.result, MicaNTRIP::NR_RECV_TIMEOUT);
        EXPECT_EQ(asText(out.written()), data);
        EXPECT_EQ(r.err, c.err);
        // NTRIP 1 sends no version line.
        EXPECT_EQ(
            caster.received(0).find("Ntrip-Version") == std::string::npos, c.mode == MicaNTRIP::PM_NTRIP1);
    }
}

TEST(NtripClient, Ntrip2OnlyModeEndsOnIcyAnswer)
{
    FakeCaster caster({ CasterReply { { "ICY 200 OK\r\n", rtcmBytes(0, 200) }, 20, false } });
    Rig rig(caster.port(), "MNT", MicaNTRIP::PM_HTTP);
    MicaNTRIP& client = rig.client;
    MemoryStream& out = rig.out;
    std::vector<int> results;
    std::mutex m;
    client.m_statusCallback = [&](int r) {
        std::lock_guard<std::mutex> lock(m);
        results.push_back(r);
    };
    // Both captures begin before the client's thread: its line may come at once.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    client.start(false);
    // The fatal result ends the thread after its pause: one connection only.
    waitFor([&] { return client.m_status.load() == MicaNTRIP::NR_FATAL; });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    client.stop();
    const std::string said = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "MicaNTRIP::run:: fatal error - no further attempt until the client is restarted\n");
    EXPECT_EQ(client.m_status.load(), MicaNTRIP::NR_FATAL);
    EXPECT_EQ(caster.connections(), 1);
    EXPECT_EQ(results, std::vector<int>({ MicaNTRIP::NR_FATAL }));
    EXPECT_TRUE(out.written().empty());
    EXPECT_NE(err.find("MicaNTRIP::NTRIP version 2 HTTP connection failed\n"), std::string::npos);
}

TEST(NtripClient, AnswersAndTheirResults)
{
    const std::string unauthorized
        = kerlon::test::fileText(kerlon::test::ntripData("requires-basic-authentication.txt"));
    const std::string gone = kerlon::test::fileText(kerlon::test::ntripData("gone.txt"));
    const std::string frame = rtcmBytes(40, 26);
    struct Case {
        const char* name;
        std::vector<std::string> blocks;
        int result;
        std::string data;
        const char* errPart;
    };
    const std::vector<Case> cases = {
        { "401", { unauthorized }, MicaNTRIP::NR_ERROR, "",
            "MicaNTRIP::could not get the requested data: HTTP/1.1 401 Unauthorized\n" },
        { "410", { gone }, MicaNTRIP::NR_ERROR, "",
            "MicaNTRIP::could not get the requested data: HTTP/1.1 410 Gone\n" },
        { "refusal line alone, then closed", { "HTTP/1.0 401 Unauthorized\r\n" }, MicaNTRIP::NR_ERROR, "",
            "HTTP/1.0 401 Unauthorized\n" },
        { "200 without gnss/data", { "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello" },
            MicaNTRIP::NR_NO_GNSS_DATA, "", "MicaNTRIP::No 'Content-type: gnss/data' found\n" },
        { "chunk extension", { kOkChunked + "1a;ext=1\r\n" + frame + "\r\n0\r\n\r\n" },
            MicaNTRIP::NR_RECV_TIMEOUT, frame, "" },
        { "oversized chunk size", { kOkChunked + "2\r\nab\r\n", "100000000\r\n" }, MicaNTRIP::NR_ERROR, "ab",
            "MicaNTRIP::Error in chunky transfer encoding\n" },
        { "closed mid-stream", { kOkChunked + "1a\r\n" + frame.substr(0, 10) }, MicaNTRIP::NR_RECV_TIMEOUT,
            frame.substr(0, 10), "" },
        { "closed inside the header", { "HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\n" },
            MicaNTRIP::NR_RECV_TIMEOUT, "", "" },
        { "header larger than the receive area", { "HTTP/1.1 200 OK\r\nX: " + std::string(1200, 'x') },
            MicaNTRIP::NR_ERROR, "", "MicaNTRIP::processHTTP::response header too long\n" },
        { "not HTTP", { "SSH-2.0-OpenSSH\r\n" }, MicaNTRIP::NR_ERROR, "", "SSH-2.0-OpenSSH\n" },
    };
    // The protocol's own polls of 10 s: a reply block late on a busy machine
    // is no empty poll.
    auto timing = kerlon::test::fastTiming();
    timing.pollMs = MicaNTRIP::timing_t().pollMs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCaster caster({ CasterReply { c.blocks } });
        Rig rig(caster.port());
        MicaNTRIP& client = rig.client;
        client.setTiming(timing);
        MemoryStream& out = rig.out;
        const Connection r = connectOnce(client);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(asText(out.written()), c.data);
        if (*c.errPart) {
            EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
        // Every answer is settled at once, without waiting on empty polls.
        EXPECT_EQ(count(r.out, "recvPoll timeout"), 0u);
    }
}

TEST(NtripClient, ThirtyFirstEmptyPollEndsTheConnection)
{
    // Consecutive: the caster answers and falls silent.
    {
        FakeCaster caster({ CasterReply { { kOkPlain + kFrameStart }, 0, false } });
        MicaNTRIP client;
        client.setParameters(kerlon::test::loopbackParam(caster.port()));
        client.setTiming(kerlon::test::fastTiming());
        int timeouts = 0;
        client.m_statusCallback = [&](int r) { timeouts += r == MicaNTRIP::NR_RECV_TIMEOUT; };
        const Connection r = connectOnce(client);
        EXPECT_EQ(r.result, MicaNTRIP::NR_RECV_TIMEOUT);
        EXPECT_EQ(count(r.out, "MicaNTRIP::processHTTP::recvPoll timeout - retry...\n"), 30u);
        EXPECT_EQ(timeouts, 30);
        EXPECT_GT(r.seconds, 30 * 0.1);
    }
    // Scattered: data between the empty polls do not reset the count. The
    // connection ends before the caster's last block (which a count that data
    // reset would wait for), with data between the first and the 30th empty
    // poll, whatever the speed of the machine.
    {
        CasterReply reply;
        reply.blocks.push_back(kOkPlain);
        for (int i = 0; i < 100; ++i)
            reply.blocks.push_back(kFrameStart);
        reply.pauseMs = 250; // two or three empty polls between blocks
        reply.close = false;
        FakeCaster caster({ reply });
        Rig rig(caster.port());
        MicaNTRIP& client = rig.client;
        MemoryStream& out = rig.out;
        std::vector<size_t> writtenAtEmptyPolls;
        client.m_statusCallback = [&](int r) {
            if (r == MicaNTRIP::NR_RECV_TIMEOUT) writtenAtEmptyPolls.push_back(out.written().size());
        };
        const Connection r = connectOnce(client);
        EXPECT_EQ(r.result, MicaNTRIP::NR_RECV_TIMEOUT);
        EXPECT_EQ(count(r.out, "recvPoll timeout - retry..."), 30u);
        ASSERT_GE(writtenAtEmptyPolls.size(), 30u);
        EXPECT_LT(writtenAtEmptyPolls.front(), writtenAtEmptyPolls[29]) << "no data between the empty polls";
        EXPECT_LT(out.written().size(), 3u * 100);
    }
}

// Gaps between the accepted connections, s.
std::vector<double> acceptGaps(const FakeCaster& caster)
{
    const auto times = caster.acceptTimes();
    std::vector<double> gaps;
    for (size_t i = 1; i < times.size(); ++i)
        gaps.push_back(std::chrono::duration<double>(times[i] - times[i - 1]).count());
    return gaps;
}

// A client of the caster with the given pauses (ms) and the protocol's own
// polls of 10 s (a late answer is no empty poll) run on its thread until it
// reported the end of `attempts` attempts (30 s at most), stopped in the pause
// after them: its console output and the attempts it reported (the caster's
// answers here end no attempt with an empty poll's result), and its status and
// caster state as the last of them was reported (an attempt begun after it
// may still be cut by the stop).
struct Attempts {
    std::string out, err;
    int reported = 0;
    int status = -1;
    int casterState = -1;
};
Attempts runAttempts(const FakeCaster& caster, const std::string& mountpoint, int firstPauseMs, int maxPauseMs,
    int attempts, MicaNTRIP& client)
{
    client.setParameters(kerlon::test::loopbackParam(caster.port(), mountpoint));
    auto timing = kerlon::test::fastTiming();
    timing.reconnectPauseMs = firstPauseMs;
    timing.maxReconnectPauseMs = maxPauseMs;
    timing.pollMs = MicaNTRIP::timing_t().pollMs;
    client.setTiming(timing);
    std::atomic<int> reported { 0 };
    std::atomic<int> status { -1 };
    std::atomic<int> casterState { -1 };
    client.m_statusCallback = [&](int r) {
        if (r == MicaNTRIP::NR_RECV_TIMEOUT) return;
        if (reported + 1 == attempts) {
            status = client.m_status.load();
            casterState = client.m_casterState.load();
        }
        ++reported;
    };
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    client.start(false);
    waitFor([&] { return reported >= attempts; });
    client.stop();
    Attempts a;
    a.err = testing::internal::GetCapturedStderr();
    a.out = testing::internal::GetCapturedStdout();
    a.reported = reported;
    a.status = status;
    a.casterState = casterState;
    return a;
}

// The protocol's own pauses: 1 s after the first refusal, then 2 s; one line
// per attempt with the caster's answer and the time of the next attempt. The
// gaps between the connections hold the pauses; a busy machine only makes them
// longer, by a little, never by the 10 s that a pause of its own would take.
TEST(NtripClient, RefusedAgainWaitsOneSecondThenTwo)
{
    const std::string unauthorized
        = kerlon::test::fileText(kerlon::test::ntripData("requires-basic-authentication.txt"));
    FakeCaster caster({ CasterReply { { unauthorized } } });
    MicaNTRIP client;
    const Attempts run = runAttempts(caster, "MNT", 1000, 60000, 3, client);
    const std::string& out = run.out;
    const auto gaps = acceptGaps(caster);
    ASSERT_GE(gaps.size(), 2u);
    EXPECT_GT(gaps[0], 0.9);
    EXPECT_LT(gaps[0], 1.0 + 10.0);
    EXPECT_GT(gaps[1], 1.9);
    EXPECT_LT(gaps[1], 2.0 + 10.0);
    EXPECT_EQ(count(out, "MicaNTRIP::run:: refused: HTTP/1.1 401 Unauthorized - next attempt in 1 s\n"), 1u) << out;
    EXPECT_EQ(count(out, "MicaNTRIP::run:: refused: HTTP/1.1 401 Unauthorized - next attempt in 2 s\n"), 1u) << out;
    EXPECT_EQ(count(out, "MicaNTRIP::run::"), static_cast<size_t>(run.reported)) << out;
    EXPECT_EQ(client.m_status.load(), MicaNTRIP::NR_ERROR);
}

namespace {

// The pauses a client chose, in order: the "next attempt in" values of its lines, ms.
std::vector<int> chosenPauses(const std::string& out)
{
    std::vector<int> pauses;
    const std::string mark = " - next attempt in ";
    for (size_t i = out.find(mark); i != std::string::npos; i = out.find(mark, i + 1))
        pauses.push_back(static_cast<int>(std::lround(std::atof(out.c_str() + i + mark.size()) * 1000)));
    return pauses;
}

// first ms doubling after every attempt, up to max: the first n of them.
std::vector<int> doubling(int first, int max, size_t n)
{
    std::vector<int> pauses;
    for (int p = first; pauses.size() < n; p = std::min(2 * p, max))
        pauses.push_back(p);
    return pauses;
}

// Waits until the caster accepted n connections; false after 20 s.
bool connectionsCame(const FakeCaster& caster, int n)
{
    const auto t0 = Clock::now();
    while (caster.connections() < n && secondsSince(t0) < 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return caster.connections() >= n;
}

// Each gap between the caster's accepts holds the pause the client chose after
// the first of the two connections (the caster notes the accept before it
// answers, and the client's pause starts after the answer; 0.8 of it less 2 ms
// is asked for, as the client counts its waits in whole milliseconds): a client
// that chose a pause but did not keep it is seen, and a busy machine only makes
// the gaps longer.
void expectPausesKept(const FakeCaster& caster, const std::vector<int>& pauses)
{
    const auto gaps = acceptGaps(caster);
    for (size_t i = 0; i < gaps.size() && i < pauses.size(); ++i)
        EXPECT_GE(gaps[i], (0.8 * pauses[i] - 2) / 1000.0) << "connection " << i + 2 << " after " << pauses[i] << " ms";
}

} // namespace

// Pauses shortened a hundredfold (10 ms doubling up to 600 ms): a caster that
// refuses, answers garbage, is not there, or answers without a data stream is
// tried with doubling pauses (at most 10 times in the shortened first two
// minutes), also across a stop and a start of the client; a connection that
// delivered data makes the next pause the first one again. The pauses are
// checked as the client chose them (its lines) and as it kept them (the gaps
// between the connections are at least as long), never inside a time window.
TEST(NtripClient, FailedAttemptsBackOffAndDeliveryResetsTheWait)
{
    auto timing = kerlon::test::fastTiming();
    timing.reconnectPauseMs = 10;
    timing.maxReconnectPauseMs = 600;
    timing.pollMs = MicaNTRIP::timing_t().pollMs; // a late answer is no empty poll
    const std::string unauthorized
        = kerlon::test::fileText(kerlon::test::ntripData("requires-basic-authentication.txt"));
    struct Case {
        const char* name;
        std::string reply;
        const char* reason; // in the run line
    };
    const Case cases[] = {
        { "401", unauthorized, "refused: HTTP/1.1 401 Unauthorized" },
        { "503", "HTTP/1.1 503 Service Unavailable\r\n\r\n", "refused: HTTP/1.1 503 Service Unavailable" },
        { "garbage", "SSH-2.0-OpenSSH\r\n", "not an NTRIP answer: SSH-2.0-OpenSSH" },
        { "no data stream", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", "the answer carries no GNSS data" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCaster caster({ CasterReply { { c.reply } } });
        MicaNTRIP client;
        client.setParameters(kerlon::test::loopbackParam(caster.port()));
        client.setTiming(timing);
        // The stop comes in the pause after the 4th attempt, never inside an
        // attempt (one cut short chooses no pause): the 4th report waits for it.
        std::atomic<int> attempts { 0 };
        client.m_statusCallback = [&](int r) {
            if (r == MicaNTRIP::NR_RECV_TIMEOUT || ++attempts != 4) return; // an attempt's end
            const auto t0 = Clock::now();
            while (client.m_running && secondsSince(t0) < 20)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        client.start(false);
        auto t0 = Clock::now();
        while (attempts < 4 && secondsSince(t0) < 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const bool first = attempts >= 4;
        client.stop(); // as the program's supervision does
        client.start(false);
        const bool second = connectionsCame(caster, 8);
        client.stop();
        testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(first && second) << out;
        EXPECT_EQ(out.find(std::string("MicaNTRIP::run:: ") + c.reason + " - next attempt in 0.01 s\n"), 0u) << out;
        // The wait outlives the stop and the start: no first pause again.
        const std::vector<int> pauses = chosenPauses(out);
        ASSERT_GE(pauses.size(), 7u) << out;
        EXPECT_EQ(pauses, doubling(10, 600, pauses.size())) << out;
        expectPausesKept(caster, pauses);
    }
    // Nobody listening: refused connections back off the same way.
    {
        kerlon::test::ClosedPort closed;
        ASSERT_TRUE(closed.good());
        MicaNTRIP client;
        client.setParameters(kerlon::test::loopbackParam(closed.port()));
        client.setTiming(timing);
        std::atomic<int> attempts { 0 };
        client.m_statusCallback = [&attempts](int) { ++attempts; };
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        client.start(false);
        const auto t0 = Clock::now();
        while (attempts < 7 && secondsSince(t0) < 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        client.stop();
        testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_GE(count(out, "MicaNTRIP::run:: connection refused - next attempt in "), 7u) << out;
        const std::vector<int> pauses = chosenPauses(out);
        EXPECT_EQ(pauses, doubling(10, 600, pauses.size())) << out;
    }
    // Four refusals, a connection that delivers and closes, then refusals again.
    {
        std::vector<CasterReply> replies(4, CasterReply { { unauthorized } });
        replies.push_back(CasterReply { { kOkPlain + rtcmBytes(0, 100) } });
        replies.push_back(CasterReply { { unauthorized } });
        FakeCaster caster(replies);
        Rig rig(caster.port());
        rig.client.setTiming(timing);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        rig.client.start(false);
        const bool came = connectionsCame(caster, 8);
        rig.client.stop();
        testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(came) << out;
        EXPECT_EQ(rig.written(), rtcmBytes(0, 100));
        // 10, 20, 40, 80 ms after the refusals; the first pause after the
        // delivering connection, then 20 ms, 40 ms.
        const std::vector<int> pauses = chosenPauses(out);
        ASSERT_GE(pauses.size(), 7u) << out;
        EXPECT_EQ(std::vector<int>(pauses.begin(), pauses.begin() + 7),
            (std::vector<int> { 10, 20, 40, 80, 10, 20, 40 }))
            << out;
        expectPausesKept(caster, pauses);
        EXPECT_NE(out.find("MicaNTRIP::run:: the caster closed the connection - next attempt in 0.01 s\n"),
            std::string::npos) << out;
    }
}

// The stop comes while the client waits in a receive poll of 60 s (the
// protocol's own are 10 s long): it ends the poll at once, not at its end.
TEST(NtripClient, StopEndsAnOpenConnectionPromptly)
{
    FakeCaster caster({ CasterReply { { kOkPlain, rtcmBytes(0, 100) }, 20, false } });
    MicaNTRIP client;
    client.setParameters(kerlon::test::loopbackParam(caster.port()));
    MicaNTRIP::timing_t timing;
    timing.pollMs = 60000;
    client.setTiming(timing);
    MemoryStream out;
    client.m_output = &out;
    client.start(false);
    waitFor([&] { return out.written().size() >= 100; });
    ASSERT_EQ(out.written().size(), 100u);
    const auto t1 = Clock::now();
    client.stop();
    EXPECT_LT(secondsSince(t1), 15.0);
    EXPECT_EQ(client.m_status.load(), MicaNTRIP::NR_OK);
    EXPECT_TRUE(caster.waitFinished(1, 30000));
    EXPECT_EQ(client.m_receivedBytes.load(), 100u);
}

TEST(NtripClient, SecretsNeverReachOutputOrCapture)
{
    const std::string data = rtcmBytes(0, 400);
    const std::string unauthorized
        = kerlon::test::fileText(kerlon::test::ntripData("requires-basic-authentication.txt"));
    FakeCaster caster({ CasterReply { { unauthorized } },
        CasterReply { { kOkChunked, "190\r\n" + data + "\r\n", "0\r\n\r\n" } } });
    kerlon::test::TempDir tmp("ntripsecret");
    FileStream raw;
    ASSERT_TRUE(raw.open(tmp.file("raw.rtcm3"), std::ios::out | std::ios::binary));

    auto p = kerlon::test::loopbackParam(caster.port());
    p.verbose = true;
    p.bitrate = true;
    MicaNTRIP client;
    client.setParameters(p);
    client.setTiming(kerlon::test::fastTiming());
    client.m_rawLog = &raw;
    const Connection refused = connectOnce(client);
    const Connection served = connectOnce(client);
    raw.close();
    EXPECT_EQ(refused.result, MicaNTRIP::NR_ERROR);
    EXPECT_EQ(served.result, MicaNTRIP::NR_RECV_TIMEOUT);

    char base64[64];
    MicaNTRIP::encode(base64, sizeof base64, p.user.c_str(), p.password.c_str());
    // The caster did get the credentials...
    EXPECT_NE(caster.received(1).find(std::string("Authorization: Basic ") + base64), std::string::npos);
    // ...and nothing else did.
    const std::string capture = kerlon::test::fileText(tmp.file("raw.rtcm3"));
    EXPECT_EQ(capture, data);
    for (const std::string& text : { refused.out, refused.err, served.out, served.err, capture }) {
        EXPECT_EQ(text.find(p.password), std::string::npos);
        EXPECT_EQ(text.find(base64), std::string::npos);
        EXPECT_EQ(text.find("Authorization"), std::string::npos);
    }
    // The verbose dump shows the data.
    EXPECT_NE(served.out.find("data size: 400"), std::string::npos);
    EXPECT_NE(served.out.find("chunk size: 400, "), std::string::npos);
}

TEST(NtripClient, SourceTableDownload)
{
    const std::string table
        = kerlon::test::fileText(kerlon::test::ntripData("sourcetable-products.igs-ip.net.txt"));
    FakeCaster caster({ CasterReply { kerlon::test::splitAt(table, { 700, 701, 3000 }) } });
    MicaNTRIP client;
    client.setParameters(kerlon::test::loopbackParam(caster.port(), "KEEP"));
    // The table is read until the caster closes or a poll stays empty: the
    // protocol's own polls of 10 s, so that a block a busy machine holds back
    // is not taken for the table's end.
    auto timing = kerlon::test::fastTiming();
    timing.pollMs = MicaNTRIP::timing_t().pollMs;
    client.setTiming(timing);
    int callbacks = 0;
    client.m_dataCallback = [&](unsigned char*, int, bool flag, bool fragmented, void*) {
        ++callbacks;
        EXPECT_FALSE(flag);
        EXPECT_FALSE(fragmented);
    };
    testing::internal::CaptureStderr();
    const auto records = client.sourceTable();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(records.size(), 42u);
    EXPECT_EQ(client.m_sourceTableText, table);
    EXPECT_GE(callbacks, 1);
    EXPECT_EQ(client.parameters().mountpoint, "KEEP");
    const std::string request = caster.received(0);
    EXPECT_EQ(request.rfind("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0), 0u) << request;
    EXPECT_EQ(request.find("Authorization"), std::string::npos);
}

TEST(NtripClient, QuestionMarkMountpointSelectsTheSourceTable)
{
    const std::string table
        = "SOURCETABLE 200 OK\r\n\r\nSTR;A;B;RTCM 3;1004;2;GPS;N;DEU;50;8;0;0;g;none;B;N;9600;x\r\n"
          "ENDSOURCETABLE\r\n";
    FakeCaster caster({ CasterReply { { table } } });
    Rig rig(caster.port(), "?list");
    MicaNTRIP& client = rig.client;
    // The protocol's own polls of 10 s: an answer a busy machine holds back
    // is not taken for the table's end.
    auto timing = kerlon::test::fastTiming();
    timing.pollMs = MicaNTRIP::timing_t().pollMs;
    client.setTiming(timing);
    MemoryStream& out = rig.out;
    const Connection r = connectOnce(client);
    EXPECT_EQ(r.result, MicaNTRIP::NR_RECV_TIMEOUT);
    EXPECT_EQ(client.m_sourceTableText, table);
    EXPECT_TRUE(out.written().empty());
    EXPECT_EQ(caster.received(0).rfind("GET /%3flist HTTP/1.1\r\n", 0), 0u);
}

TEST(NtripClient, ProxyRequestAndPendingGGA)
{
    FakeCaster caster({ CasterReply { { kOkPlain, kFrameStart }, 20, false } });
    auto p = kerlon::test::loopbackParam(2101);
    p.server = "caster.test"; // only named in the request: the proxy is connected
    p.proxy = "127.0.0.1";
    p.proxyport = caster.port();
    MicaNTRIP client;
    client.setParameters(p);
    client.setTiming(kerlon::test::fastTiming());
    MemoryStream out;
    client.m_output = &out;
    bool queued = false;
    client.m_dataCallback = [&](unsigned char*, int, bool, bool, void*) {
        if (queued) return;
        queued = true;
        std::lock_guard<std::mutex> lock(client.m_ggaMutex);
        client.m_gga = "$GPGGA,test*00\r\n";
    };
    testing::internal::CaptureStdout();
    client.start(false);
    waitFor([&] { return caster.received(0).find("$GPGGA,test") != std::string::npos; });
    client.stop();
    const std::string stdoutText = testing::internal::GetCapturedStdout();
    const std::string received = caster.received(0);
    EXPECT_EQ(received.rfind("GET http://caster.test:2101/MNT HTTP/1.1\r\nHost: caster.test\r\n", 0), 0u)
        << received;
    EXPECT_NE(received.find("\r\n\r\n$GPGGA,test*00\r\n"), std::string::npos);
    EXPECT_NE(stdoutText.find("MicaNTRIP:: send : $GPGGA,test*00"), std::string::npos);
    std::lock_guard<std::mutex> lock(client.m_ggaMutex);
    EXPECT_TRUE(client.m_gga.empty());
}

namespace {

// GGA upload k: a GGA sentence padded to 4 kB, so that a few of them fill the
// buffers of a connection whose caster does not read.
std::string paddedGGA(int k)
{
    return "$GPGGA," + std::to_string(k) + "," + std::string(4096, 'p') + "*00\r\n";
}

} // namespace

// A caster that sends corrections but reads nothing the client uploads: once
// the connection's buffers are full, the GGA uploads wait no more and are
// dropped (one line when the dropping starts), while the corrections keep
// coming in. When the caster reads again, the uploads go on (one line with
// what was dropped) and what it gets are whole GGA sentences in order.
TEST(NtripClient, GgaUploadToACasterThatDoesNotReadIsDropped)
{
    kerlon::test::DeafPeer caster(
        [](int fd) {
            kerlon::test::readUntil(fd, "\r\n\r\n");
            const std::string answer = kOkPlain + kFrameStart;
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        },
        [](int fd) { ::send(fd, kFrameStart.data(), kFrameStart.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
    ASSERT_TRUE(caster.good());
    Rig rig(caster.port());
    std::atomic<int> blocks { 0 };
    rig.client.m_dataCallback = [&](unsigned char*, int, bool, bool, void*) {
        const int k = ++blocks;
        std::lock_guard<std::mutex> lock(rig.client.m_ggaMutex);
        rig.client.m_gga = paddedGGA(k);
    };
    testing::internal::CaptureStdout();
    rig.client.start(false);
    // Far more uploads than the buffers hold (some ten kilobytes).
    const bool corrections = waitFor([&] { return blocks >= 150; });
    caster.startReading();
    const int atReading = blocks;
    const bool uploads = waitFor([&] {
        const std::string got = caster.received();
        const size_t last = got.rfind("$GPGGA,");
        return last != std::string::npos && std::atoi(got.c_str() + last + 7) > atReading
            && got.compare(got.size() - 2, 2, "\r\n") == 0;
    });
    rig.client.stop();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(corrections) << blocks << " blocks: the client waits for the caster to read";
    EXPECT_TRUE(uploads);
    EXPECT_EQ(occurrences(out, "[INFO] NTRIP caster takes no data, dropping what is written to it\n"), 1u);
    EXPECT_EQ(occurrences(out, "[INFO] NTRIP caster takes data again, "), 1u);

    // Whole sentences in upload order, after what the caster read of the request.
    const std::string got = caster.received();
    size_t at = got.find("$GPGGA,");
    ASSERT_NE(at, std::string::npos) << got.substr(0, 200);
    int previous = 0;
    int sentences = 0;
    while (at < got.size()) {
        const int k = std::atoi(got.c_str() + at + 7);
        const std::string expected = paddedGGA(k);
        ASSERT_EQ(got.compare(at, expected.size(), expected), 0) << "sentence " << k << " torn";
        EXPECT_GT(k, previous);
        previous = k;
        ++sentences;
        at += expected.size();
    }
    EXPECT_LT(sentences, previous) << "uploads were dropped";
}

TEST(NtripClient, ConnectAndLookupFailures)
{
    kerlon::test::ClosedPort closed;
    ASSERT_TRUE(closed.good());
    MicaNTRIP client;
    client.setParameters(kerlon::test::loopbackParam(closed.port()));
    client.setTiming(kerlon::test::fastTiming());
    const Connection refused = connectOnce(client);
    EXPECT_EQ(refused.result, MicaNTRIP::NR_ERROR);
    EXPECT_NE(refused.err.find("connect() error: " + std::to_string(ECONNREFUSED) + "\n"), std::string::npos)
        << refused.err;

    // Port 0 is looked up as a service named "0", which does not exist.
    client.setParameters(kerlon::test::loopbackParam(0));
    const Connection noPort = connectOnce(client);
    EXPECT_EQ(noPort.result, MicaNTRIP::NR_FATAL);
    EXPECT_EQ(noPort.err, "MicaNTRIP::Can't resolve port : 0\n");
}

// The caster's name is looked up as a connect is made: a name server that
// does not answer holds the attempt no longer than the connect's time (then
// one line naming the host, as for a name it does not know), the attempt
// fails as a refused connect does, and a stop while the look-up waits ends the
// client at once.
TEST(NtripClient, CasterNameThatIsNotAnsweredHoldsNeitherAttemptNorStop)
{
    kerlon::test::TestResolver resolver;
    const std::string held = "held.ntrip.test";
    resolver.hold(held);
    MicaNTRIP client;
    MicaNTRIP::_ntrip_param param = kerlon::test::loopbackParam(2101);
    param.server = "unknown.ntrip.test";
    client.setParameters(param);
    // An unknown name: the look-up's process answers at once, whenever a busy
    // machine lets it run; the attempt waits for it as long as it takes.
    MicaNTRIP::timing_t timing = kerlon::test::fastTiming();
    timing.connectMs = static_cast<int>(kerlon::test::kPatienceS * 1000);
    client.setTiming(timing);
    const Connection unknown = connectOnce(client);
    EXPECT_EQ(unknown.result, MicaNTRIP::NR_ERROR);
    EXPECT_EQ(unknown.err, "MicaNTRIP::Server name lookup failed for unknown.ntrip.test\n");

    // A name never answered: the attempt gives up after the connect's time.
    timing.connectMs = 300;
    client.setTiming(timing);
    param.server = held;
    client.setParameters(param);
    auto attempt = std::async(std::launch::async, [&] { return connectOnce(client); });
    const bool ended
        = waitFor([&] { return attempt.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5.0);
    if (!ended) resolver.release(held); // lets the attempt end
    const Connection unanswered = attempt.get();
    ASSERT_TRUE(ended) << "the attempt waited for the look-up";
    resolver.hold(held);
    EXPECT_EQ(unanswered.result, MicaNTRIP::NR_ERROR);
    EXPECT_EQ(unanswered.err, "MicaNTRIP::Server name lookup failed for " + held + ": no answer within 0.3 s\n");
    EXPECT_GE(unanswered.seconds, 0.29);
    EXPECT_LT(unanswered.seconds, 5.0);

    // The program's own wait (7 s); the stop comes while the look-up waits.
    // A name of its own: the look-up above, whose process may ask the resolver
    // only now, is not taken for the client's.
    const std::string heldAtStop = "stop.ntrip.test";
    resolver.hold(heldAtStop);
    param.server = heldAtStop;
    client.setParameters(param);
    client.setTiming(MicaNTRIP::timing_t());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    client.start(false);
    ASSERT_TRUE(waitFor([&] { return resolver.calls(heldAtStop) == 1; }));
    const auto t0 = Clock::now();
    std::atomic<bool> stopped { false };
    std::thread stopper([&] {
        client.stop();
        stopped = true;
    });
    const bool prompt = waitFor([&] { return stopped.load(); }, 5.0);
    if (!prompt) resolver.release(heldAtStop); // lets the client end
    stopper.join();
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_TRUE(prompt) << "stop() waited for the look-up, " << secondsSince(t0) << " s";
    EXPECT_EQ(out.find("lookup failed"), std::string::npos) << out;
}

// A look-up of the caster's name that fails, or has no answer within the
// connect's time, is an attempt like any other: one line with the reason and
// the pause, the pauses doubling, and the next attempt after it looks the name
// up again. An answer that came after the attempt gave up serves the next one:
// it connects with no further look-up.
TEST(NtripClient, FailedLookUpIsAnAttemptUnderThePauses)
{
    kerlon::test::TestResolver resolver;
    FakeCaster caster({ CasterReply { { "ICY 200 OK\r\n" } } });
    // Each look-up's process answers whenever a busy machine lets it run: the
    // attempts wait for it as long as it takes, except where the test holds
    // the answer back.
    MicaNTRIP::timing_t patient = kerlon::test::fastTiming();
    patient.connectMs = static_cast<int>(kerlon::test::kPatienceS * 1000);
    patient.reconnectPauseMs = 200;
    patient.maxReconnectPauseMs = 800;
    MicaNTRIP::timing_t timing = patient;
    timing.connectMs = 300;
    MicaNTRIP::_ntrip_param param = kerlon::test::loopbackParam(caster.port());

    // A name that does not exist: the attempts go on, 0.2, 0.4, 0.8 s apart.
    param.server = "nosuch.ntrip.test";
    MicaNTRIP unknown;
    unknown.setParameters(param);
    unknown.setTiming(patient);
    // The results of the attempts that ended: read after stop(), which may
    // end one under way with a result of its own (NR_STOP), unreported.
    std::vector<int> results;
    std::mutex resultsMutex;
    unknown.m_statusCallback = [&](int r) {
        std::lock_guard<std::mutex> lock(resultsMutex);
        results.push_back(r);
    };
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    unknown.start(false);
    const bool again = waitFor([&] { return resolver.calls(param.server) >= 4; });
    unknown.stop();
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again) << "no attempt after a failed look-up: " << out;
    const std::string failed = "MicaNTRIP::run:: name lookup failed for nosuch.ntrip.test - next attempt in ";
    EXPECT_EQ(count(out, failed + "0.2 s\n"), 1u) << out;
    EXPECT_EQ(count(out, failed + "0.4 s\n"), 1u) << out;
    EXPECT_GE(count(out, failed + "0.8 s\n"), 1u) << out;
    EXPECT_EQ(out.find("fatal"), std::string::npos) << out;
    EXPECT_GE(count(err, "MicaNTRIP::Server name lookup failed for nosuch.ntrip.test\n"), 3u) << err;
    {
        std::lock_guard<std::mutex> lock(resultsMutex);
        EXPECT_GE(results.size(), 3u);
        EXPECT_EQ(std::count(results.begin(), results.end(), MicaNTRIP::NR_ERROR),
            static_cast<std::ptrdiff_t>(results.size()))
            << "a failed look-up is a failed attempt (NR_ERROR), not a fatal one";
    }

    // A name answered only after the first attempt gave up (0.3 s). The next
    // attempt then waits for the look-up as long as it takes: the answer the
    // first one left behind serves it whenever its process hands it over.
    param.server = "late.ntrip.test";
    resolver.hold(param.server);
    MicaNTRIP late;
    late.setParameters(param);
    late.setTiming(timing);
    late.m_statusCallback = [&late, &patient](int) { late.setTiming(patient); };
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    late.start(false);
    const bool failedOnce = waitFor([&] { return late.m_status.load() == MicaNTRIP::NR_ERROR; });
    resolver.add(param.server, "127.0.0.1");
    resolver.release(param.server);
    const bool connected = connectionsCame(caster, 1);
    late.stop();
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(failedOnce) << out << err;
    EXPECT_TRUE(connected) << out << err;
    EXPECT_EQ(resolver.calls(param.server), 1) << "the answer that came late was not used";
    EXPECT_EQ(count(err, "MicaNTRIP::Server name lookup failed for late.ntrip.test: no answer within 0.3 s\n"), 1u)
        << err;
    EXPECT_EQ(count(out, "MicaNTRIP::run:: name lookup failed for late.ntrip.test: no answer within 0.3 s - next "
                         "attempt in 0.2 s\n"),
        1u)
        << out;
}

// A mount point the caster does not have: the caster answers with its table,
// in pieces ("SOURCETABLE 200 OK" from an NTRIP 1 caster, a "gnss/sourcetable"
// answer, plain or chunked, from an NTRIP 2 caster). Each attempt gives one line
// that names the missing mount point and the ones the table offers; the
// attempts keep their growing pauses.
TEST(NtripClient, MissingMountpointIsNamedWithTheTablesMountpoints)
{
    const std::string records
        = "CAS;caster.example;2101;Example;BKG;0;DEU;50.12;8.69;http://example\r\n"
          "STR;ALPHA;Alpha;RTCM 3.2;1004(1);2;GPS;EUREF;DEU;50.09;8.66;0;0;sNTRIP;none;B;N;3600;\r\n"
          "NET;EUREF;EUREF;B;N;http://example;none;none;none\r\n"
          "STR;BETA-2;Beta;RTCM 3.2;1004(1);2;GPS;EUREF;DEU;50.09;8.66;0;0;sNTRIP;none;B;N;3600;\r\n"
          "ENDSOURCETABLE\r\n";
    const auto chunked = [](const std::string& body, size_t piece) {
        std::string out;
        for (size_t at = 0; at < body.size(); at += piece) {
            const std::string part = body.substr(at, piece);
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            out += size + part + "\r\n";
        }
        return out + "0\r\n\r\n";
    };
    struct Case {
        const char* name;
        std::string answer;
        int result;
    };
    const Case cases[] = {
        { "NTRIP 1", "SOURCETABLE 200 OK\r\nServer: NTRIP Caster/2.0\r\nContent-Type: text/plain\r\n\r\n" + records,
            MicaNTRIP::NR_ERROR },
        { "NTRIP 2", "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nContent-Type: gnss/sourcetable\r\n\r\n" + records,
            MicaNTRIP::NR_NO_GNSS_DATA },
        { "NTRIP 2, chunked",
            "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nContent-Type: gnss/sourcetable\r\n"
            "Transfer-Encoding: chunked\r\n\r\n"
                + chunked(records, 50),
            MicaNTRIP::NR_NO_GNSS_DATA },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCaster caster({ CasterReply { kerlon::test::splitAt(c.answer, { 30, 150, 260 }) } });
        ASSERT_TRUE(caster.good());
        MicaNTRIP client;
        const Attempts run = runAttempts(caster, "GAMMA", 10, 600, 3, client);
        const std::string& out = run.out;
        const std::string& err = run.err;
        ASSERT_GE(caster.connections(), 3);
        const std::string line = "MicaNTRIP::run:: the caster has no mount point GAMMA in its table, which offers "
                                 "ALPHA, BETA-2 - next attempt in ";
        EXPECT_EQ(count(out, line + "0.01 s\n"), 1u) << out;
        EXPECT_EQ(count(out, line + "0.02 s\n"), 1u) << out;
        EXPECT_EQ(count(out, "MicaNTRIP::run::"), count(out, line)) << out;
        EXPECT_EQ(err, "") << err;
        EXPECT_EQ(run.status, c.result);
        EXPECT_EQ(run.casterState, MicaNTRIP::CS_REFUSED);
    }
}

// What the caster did at the latest attempt, for the program's status: not
// reached, a refusal, a granted stream, and a stream that ended.
TEST(NtripClient, CasterStateFollowsEachAttempt)
{
    const std::string unauthorized
        = kerlon::test::fileText(kerlon::test::ntripData("requires-basic-authentication.txt"));
    {
        kerlon::test::ClosedPort closed;
        ASSERT_TRUE(closed.good());
        Rig rig(closed.port());
        EXPECT_EQ(rig.client.m_casterState.load(), MicaNTRIP::CS_UNKNOWN);
        connectOnce(rig.client);
        EXPECT_EQ(rig.client.m_casterState.load(), MicaNTRIP::CS_UNREACHABLE);
    }
    {
        FakeCaster caster({ CasterReply { { unauthorized } } });
        Rig rig(caster.port());
        connectOnce(rig.client);
        EXPECT_EQ(rig.client.m_casterState.load(), MicaNTRIP::CS_REFUSED);
    }
    {
        // Granted and held open: connected while it runs, closed once it ended.
        FakeCaster caster({ CasterReply { { kOkPlain, rtcmBytes(0, 100) }, 20, false } });
        MicaNTRIP client;
        client.setParameters(kerlon::test::loopbackParam(caster.port()));
        MemoryStream out;
        client.m_output = &out;
        testing::internal::CaptureStdout();
        client.start(false);
        waitFor([&] { return out.written().size() >= 100; });
        EXPECT_EQ(client.m_casterState.load(), MicaNTRIP::CS_CONNECTED);
        client.stop();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(client.m_casterState.load(), MicaNTRIP::CS_CLOSED);
    }
}

// A stop() that comes right after start() (a signal during start-up ends the
// run as soon as the threads started) ends the client thread: the new thread
// must not set the run flag again.
TEST(NtripClient, StopRightAfterStartEndsTheThread)
{
    kerlon::test::ClosedPort closed;
    ASSERT_TRUE(closed.good());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::atomic<int> stuck { 0 };
    for (int i = 0; i < 20; ++i) {
        MicaNTRIP client;
        client.setParameters(kerlon::test::loopbackParam(closed.port()));
        client.setTiming(kerlon::test::fastTiming());
        std::atomic<bool> stopped { false };
        // Frees a thread that stop() could not end, so that the test goes on.
        std::thread watchdog([&] {
            const auto end = Clock::now() + std::chrono::seconds(30);
            while (!stopped && Clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (stopped) return;
            ++stuck;
            client.m_running = false;
        });
        client.start(false);
        client.stop();
        stopped = true;
        watchdog.join();
    }
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(stuck.load(), 0) << "stop() right after start() left the client thread running";
}
