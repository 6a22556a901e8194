// NTRIP client against RTKLIB's str2str acting as an NTRIP caster on
// 127.0.0.1, fed with a real RTCM 3 stream through its standard input: the
// NTRIP 1 fallback, the delivered stream reaching the RTCM 3 decoder through
// RTCM3Stream, a wrong password and the NTRIP 2 only mode.
#include "ntrip_support.h"

#include "app/kerlon_run/rtcm3stream.h"
#include "drivers/rtcm/rtcm.h"
#include "support/memorystream.h"
#include "support/rtcm3_framer.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using kerlon::test::waitFor;

const char* const kStr2str = "/usr/bin/str2str";

// A loopback port that was free a moment ago.
uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// str2str as an NTRIP caster with user "user", password "pass" and
// mountpoint MNT, reading the stream from a pipe that feed() fills slowly.
class Str2strCaster {
public:
    Str2strCaster()
        : m_port(freePort())
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const std::string out = "ntripc://user:pass@:" + std::to_string(m_port) + "/MNT:STR";
        char* argv[] = { const_cast<char*>(kStr2str), const_cast<char*>("-out"),
            const_cast<char*>(out.c_str()), nullptr };
        if (posix_spawn(&m_pid, kStr2str, &actions, nullptr, argv, environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        m_feed = fds[1];
    }
    ~Str2strCaster()
    {
        if (m_feeder.joinable()) m_feeder.join();
        if (m_feed >= 0) ::close(m_feed);
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    bool good() const { return m_pid > 0 && m_feed >= 0; }
    uint16_t port() const { return m_port; }

    // Waits until the caster accepts connections on 127.0.0.1.
    bool waitListening(int timeoutMs) const
    {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < end) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_port = htons(m_port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (ok) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Writes the bytes into the caster's input in blocks of `block` bytes,
    // `pauseMs` apart, on a thread of its own.
    void feed(const std::string& bytes, size_t block, int pauseMs)
    {
        m_feeder = std::thread([this, bytes, block, pauseMs] {
            for (size_t i = 0; i < bytes.size(); i += block) {
                const size_t n = std::min(block, bytes.size() - i);
                if (::write(m_feed, bytes.data() + i, n) != static_cast<ssize_t>(n)) return;
                m_fed = i + n;
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            }
        });
    }
    size_t fed() const { return m_fed; }
    void waitFed()
    {
        if (m_feeder.joinable()) m_feeder.join();
    }

private:
    uint16_t m_port;
    pid_t m_pid = -1;
    int m_feed = -1;
    std::thread m_feeder;
    std::atomic<size_t> m_fed { 0 };
};

struct Results {
    std::mutex mutex;
    std::vector<std::pair<int, Clock::time_point>> list;
    void attach(MicaNTRIP& client)
    {
        client.m_statusCallback = [this](int r) {
            std::lock_guard<std::mutex> lock(mutex);
            list.emplace_back(r, Clock::now());
        };
    }
    std::vector<std::pair<int, Clock::time_point>> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return list;
    }
};

// Parameters of a client of the str2str caster (user "user").
MicaNTRIP::_ntrip_param str2strParam(uint16_t port, const char* password, int mode = MicaNTRIP::PM_AUTO)
{
    auto p = kerlon::test::loopbackParam(port, "MNT", mode);
    p.user = "user";
    p.password = password;
    return p;
}

} // namespace

TEST(NtripStr2str, AutoModeFallsBackAndFeedsTheDecoder)
{
    const std::string stream
        = kerlon::test::fileText(std::string(KERLON_SOURCE_DIR) + "/tests/data/rtcm/testglo.rtcm3");
    Str2strCaster caster;
    ASSERT_TRUE(caster.good()) << "str2str (Debian rtklib) not available";
    ASSERT_TRUE(caster.waitListening(30000));
    caster.feed(stream, 700, 25);
    // Connect once the caster has passed part of the stream on (a mid-stream start).
    ASSERT_TRUE(waitFor([&] { return caster.fed() > 10000; }));

    MicaRTCM3 decoder(nullptr);
    std::map<int, int> decoded;
    decoder.m_handler = [&](int message, int, void*, void*, void*) {
        ++decoded[message];
        return true;
    };
    RTCM3Stream adapter(&decoder);
    kerlon::test::MemoryStream capture;
    std::string delivered;
    MicaNTRIP client;
    client.setParameters(str2strParam(caster.port(), "pass"));
    client.m_output = &adapter;
    client.m_rawLog = &capture;
    client.m_dataCallback = [&](unsigned char* d, int n, bool, bool, void*) {
        delivered.append(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
    };
    testing::internal::CaptureStderr();
    client.start(false);
    caster.waitFed();
    // The last blocks pass through the caster; then stop.
    const size_t expectedEnd = stream.size();
    const std::string tail = stream.substr(stream.size() - 64);
    waitFor(
        [&] {
            const auto w = capture.written();
            return w.size() >= tail.size() && std::string(w.end() - 64, w.end()) == tail;
        },
        60);
    client.stop();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_NE(err.find("MicaNTRIP::NTRIP version 2 HTTP connection failed, falling back to NTRIP1 mode\n"),
        std::string::npos);
    const std::vector<uint8_t> raw = capture.written();
    const std::string rawText(raw.begin(), raw.end());
    ASSERT_GT(rawText.size(), 4000u); // well beyond the reach of a false frame below
    // One contiguous run of the fed stream, begun after its start, up to its end.
    const size_t at = stream.find(rawText);
    ASSERT_NE(at, std::string::npos) << "the capture is not a contiguous part of the stream";
    EXPECT_GT(at, 0u);
    EXPECT_EQ(at + rawText.size(), expectedEnd);
    EXPECT_EQ(delivered, rawText);

    // Every complete frame of the capture reaches the decoder, but for those
    // that a false preamble in the cut first frame may hide: such a "frame"
    // reaches at most 3 + 1023 + 3 bytes into the capture, so every frame that
    // begins beyond that reach must be decoded.
    const auto count = [](const std::vector<uint8_t>& bytes) {
        std::map<int, int> n;
        for (const auto& f : kerlon::test::rtcm3Split(bytes))
            if (f.message == 1004 || f.message == 1005 || f.message == 1019) ++n[f.message];
        return n;
    };
    constexpr size_t kFalseFrameReach = 3 + 1023 + 3;
    std::map<int, int> expected = count(raw);
    std::map<int, int> beyondReach = count(std::vector<uint8_t>(raw.begin() + kFalseFrameReach, raw.end()));
    ASSERT_GT(beyondReach[1004], 50);
    for (int m : { 1004, 1005, 1019 }) {
        SCOPED_TRACE(m);
        EXPECT_LE(decoded[m], expected[m]);
        EXPECT_GE(decoded[m], beyondReach[m]);
    }
}

TEST(NtripStr2str, WrongPasswordReconnectsAboutOneSecondApart)
{
    Str2strCaster caster;
    ASSERT_TRUE(caster.good()) << "str2str (Debian rtklib) not available";
    ASSERT_TRUE(caster.waitListening(30000));
    MicaNTRIP client;
    client.setParameters(str2strParam(caster.port(), "wrong"));
    Results results;
    results.attach(client);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    client.start(false);
    waitFor([&] { return results.get().size() >= 3; }, 60);
    client.stop();
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    const auto list = results.get();
    ASSERT_GE(list.size(), 3u);
    for (size_t i = 0; i < list.size(); ++i) {
        if (i + 1 == list.size() && list[i].first == MicaNTRIP::NR_OK) break; // the stop
        EXPECT_EQ(list[i].first, MicaNTRIP::NR_ERROR);
        if (i > 0) {
            const double gap = std::chrono::duration<double>(list[i].second - list[i - 1].second).count();
            EXPECT_GT(gap, 0.9);
            EXPECT_LT(gap, 15.0); // a pause of 1, 2 or 4 s, with room for a busy machine
        }
    }
    EXPECT_NE(err.find("MicaNTRIP::could not get the requested data: HTTP/1.0 401 Unauthorized\n"),
        std::string::npos);
}

TEST(NtripStr2str, Ntrip2OnlyModeEndsWithFatal)
{
    Str2strCaster caster;
    ASSERT_TRUE(caster.good()) << "str2str (Debian rtklib) not available";
    ASSERT_TRUE(caster.waitListening(30000));
    MicaNTRIP client;
    client.setParameters(str2strParam(caster.port(), "pass", MicaNTRIP::PM_HTTP));
    Results results;
    results.attach(client);
    testing::internal::CaptureStderr();
    client.start(false);
    waitFor([&] { return !results.get().empty(); }, 60);
    // The thread ends by itself after the fatal result's pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    client.stop();
    const std::string err = testing::internal::GetCapturedStderr();
    const auto list = results.get();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].first, MicaNTRIP::NR_FATAL);
    EXPECT_EQ(client.m_status.load(), MicaNTRIP::NR_FATAL);
    EXPECT_NE(err.find("MicaNTRIP::NTRIP version 2 HTTP connection failed\n"), std::string::npos);
}
