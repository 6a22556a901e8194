// The supervision loop driven through a scripted set of ports: a clock that moves
// only when the loop sleeps, data rates and probe results given per check, and
// devices that record what was asked of them. Console output and device calls
// land in one transcript, in the order they happened.
#include "app/kerlon_run/eventloop.h"
#include "app/kerlon_run/globals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What the devices and the probe report at one check (1-based); the last row
// holds for every later check.
struct Row {
    long rate = 100; // receiver bytes/s
    double nrate = 100; // NTRIP bytes/s
    bool online = true; // probe result during this check and until the next
    int status = -1; // NTRIP result word from this check on; -1 keeps it
    bool away = false; // the receiver's stream lost its device and is opening it again by itself
};

constexpr double kStart = 1700000000.0; // s, system time when the loop starts

class ScriptedPorts : public EventLoopPorts {
public:
    explicit ScriptedPorts(std::vector<Row> rows)
        : m_rows(std::move(rows))
    {
        m_saved = std::cout.rdbuf(m_console.rdbuf());
        g_running = true;
    }
    ~ScriptedPorts() override
    {
        std::cout.rdbuf(m_saved);
        g_running = true;
    }

    // Script.
    bool ntrip = true; // an NTRIP client exists
    // Correction epochs accepted at these times (s after the start), with their
    // update interval. Without any, corrections count as fresh exactly while the
    // row's NTRIP rate is not 0.
    std::vector<double> correctionTimes;
    double correctionInterval = 5.0;
    double trickle = 0; // NTRIP bytes/s after the last correction time (with correctionTimes)
    std::vector<bool> openResults; // results of the stream reopens in turn; then true
    // Per failed reopen in turn, the time its stream's pause still ran, ms (0:
    // an attempt was made); then 0.
    std::vector<int> pausesLeft;
    int clearRunningAfter = -1; // cycles after which g_running is cleared
    int stopDuringProbe = -1; // check whose probe a stop cuts short (g_running cleared, the probe fails)
    // Results of the receiver's starts and the NTRIP client's restarts in
    // turn (false: the system made no thread); then true. A refused one is
    // made by the next startAgain().
    std::vector<bool> startResults;
    int caster = MicaNTRIP::CS_CONNECTED; // what the caster does

    // Record.
    std::vector<std::string> transcript;
    int cycles = 0; // 500 ms sleeps
    int checks = 0;
    std::vector<double> statusTimes; // s after the start, per published status
    std::vector<bool> statusActive; // the corrections counted as active, per status
    std::vector<bool> statusOnline; // the loop's probe verdict, per status
    std::vector<double> ntripRates; // per check

    double now() override { return m_time; }
    void sleepMs(int ms) override
    {
        if (ms == eventloop::kCycleMs) {
            ++cycles;
            if (cycles == clearRunningAfter) g_running = false;
        } else {
            event("sleep " + std::to_string(ms));
        }
        m_time += ms / 1000.0;
    }
    bool online() override
    {
        if (checks != stopDuringProbe) return row().online;
        g_running = false;
        return false;
    }

    long receiverRate() override
    {
        ++checks;
        event("check " + std::to_string(checks));
        if (row().status >= 0) m_status = row().status;
        return row().rate;
    }
    void receiverConfigure() override { event("receiver.configure"); }
    void receiverStop() override { event("receiver.stop"); }
    bool receiverStart() override
    {
        event("receiver.start");
        return started();
    }
    bool streamOpen() override
    {
        event("stream.open");
        if (m_opens >= openResults.size()) return true;
        if (openResults[m_opens++]) return true;
        m_pauseLeft = m_failures < pausesLeft.size() ? pausesLeft[m_failures++] : 0;
        return false;
    }
    void streamClose() override { event("stream.close"); }
    int streamPauseLeftMs() override { return m_pauseLeft; }
    bool streamAway() override { return row().away; }

    bool hasNtrip() override { return ntrip; }
    double ntripRate() override
    {
        double r = row().nrate;
        if (!correctionTimes.empty()) {
            // Bytes come with each epoch (600 per epoch), then trickle.
            int epochs = 0;
            for (double t : correctionTimes)
                if (t > m_lastRate - kStart && t <= m_time - kStart) ++epochs;
            r = m_time - kStart > correctionTimes.back() ? trickle : 600.0 * epochs / 3.0;
            m_lastRate = m_time;
        }
        ntripRates.push_back(r);
        return r;
    }
    double correctionAge() override
    {
        if (correctionTimes.empty()) return row().nrate != 0 ? 0.0 : std::numeric_limits<double>::infinity();
        double last = -1;
        for (double t : correctionTimes)
            if (t <= m_time - kStart) last = t;
        return last < 0 ? std::numeric_limits<double>::infinity() : m_time - kStart - last;
    }
    double correctionWindow() override { return std::max(2 * correctionInterval, 6.0); }
    int ntripStatus() override { return m_status; }
    int casterState() override { return caster; }
    void ntripStop() override { event("ntrip.stop"); }
    bool ntripRestart() override
    {
        m_status = 0;
        event("ntrip.restart");
        return started();
    }

    void publishStatus(long gpsRate, long ntripRate, bool ntripActive, bool online) override
    {
        statusTimes.push_back(m_time - kStart);
        statusActive.push_back(ntripActive);
        statusOnline.push_back(online);
        event("status " + std::to_string(gpsRate) + " " + std::to_string(ntripRate));
    }
    void advertise() override { event("advertise"); }
    void goodbye() override { event("goodbye"); }
    void startAgain() override
    {
        if (!m_owed) return;
        event("start again");
        m_owed = false;
    }

    // Console text not yet in the transcript.
    void drain()
    {
        const std::string all = m_console.str();
        std::string fresh = all.substr(m_taken);
        m_taken = all.size();
        std::istringstream lines(fresh);
        std::string line;
        while (std::getline(lines, line))
            if (!line.empty()) transcript.push_back(line);
    }

    std::string console() const { return m_console.str(); }

private:
    const Row& row() const
    {
        const size_t i = checks == 0 ? 0 : std::min(m_rows.size(), static_cast<size_t>(checks)) - 1;
        return m_rows[i];
    }
    void event(const std::string& what)
    {
        drain();
        transcript.push_back("> " + what);
    }
    bool started()
    {
        const bool made = m_starts >= startResults.size() || startResults[m_starts];
        ++m_starts;
        m_owed = m_owed || !made;
        return made;
    }

    std::vector<Row> m_rows;
    double m_time = kStart;
    double m_lastRate = kStart; // time of the last rate reading
    int m_status = 0;
    size_t m_opens = 0;
    size_t m_failures = 0; // failed reopens
    int m_pauseLeft = 0; // of the last failed reopen
    size_t m_starts = 0; // starts and restarts asked for
    bool m_owed = false; // a start was refused and not made again yet
    std::ostringstream m_console;
    std::streambuf* m_saved = nullptr;
    size_t m_taken = 0;
};

// Without escape sequences and surrounding blanks.
std::string plain(const std::string& line)
{
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b') {
            while (i < line.size() && line[i] != 'm') ++i;
            continue;
        }
        out += line[i];
    }
    const size_t b = out.find_first_not_of(' ');
    const size_t e = out.find_last_not_of(' ');
    return b == std::string::npos ? "" : out.substr(b, e - b + 1);
}

// The supervision actions per check: "[INFO]" lines, "OK", "not started", and device calls
// other than status, advertisement and the check marker itself. Check 0 holds
// what came before the first check.
using Actions = std::map<int, std::vector<std::string>>;

Actions actions(const std::vector<std::string>& transcript)
{
    Actions out;
    int check = 0;
    for (const std::string& raw : transcript) {
        const std::string line = plain(raw);
        if (line.rfind("> check ", 0) == 0) {
            check = std::stoi(line.substr(8));
            continue;
        }
        if (line == "[INFO] break loop") break;
        const bool device = line.rfind("> ", 0) == 0 && line.rfind("> status", 0) != 0
            && line != "> advertise";
        if (device || line.rfind("[INFO]", 0) == 0 || line == "OK" || line.rfind("not started", 0) == 0)
            out[check].push_back(line);
    }
    return out;
}

// Runs the loop until the given number of checks has passed.
void runChecks(ScriptedPorts& ports, bool network, int checks)
{
    // Checks come every 3.5 s of the scripted clock (7 cycles).
    ports.clearRunningAfter = 7 * checks + 1;
    runEventLoop(ports, network, 0);
    ports.drain();
    ASSERT_EQ(ports.checks, checks);
}

std::vector<Row> rows(int n, Row base)
{
    return std::vector<Row>(static_cast<size_t>(n), base);
}

const std::vector<std::string> kOk = { "OK" };

std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<std::string> kNetworkStop
    = { "[INFO] GPS Receiver stopping...", "> receiver.stop", "> stream.close", "OK" };
const std::vector<std::string> kReopen = { "> stream.open", "> receiver.start", "OK" };
const std::vector<std::string> kReopenFails
    = { "> stream.open", "> receiver.start", "[INFO] GPS Receiver stream open failed" };

} // namespace

// A network receiver that goes silent: configuration re-sent at the 3rd check,
// stopped at the 6th, reopened at the first online check more than 7 s after the
// stop; "(1)" when that check also notices the Internet coming back, "(2)"
// otherwise. A reopen that fails is reported and the reader starts all the
// same: the stream, away, goes on trying by itself, and is left to it.
TEST(EventLoopTest, NetworkReceiverResendStopAndReopen)
{
    // Checks come every 3.5 s: check 6 stops, check 8 is exactly 7 s later (not
    // yet due), check 9 is the first due one.
    struct Case {
        const char* name;
        std::vector<int> offline; // checks whose probe fails
        std::vector<bool> opens; // reopen results
        int recovered; // first check with receiver data again
        Actions expected;
        std::vector<int> away = {}; // checks at which the stream is away
    };
    const Case cases[] = {
        { "always online", {}, {}, 10,
            { { 3, { "> receiver.configure" } }, { 6, kNetworkStop },
                { 9, cat({ { "[INFO] GPS Receiver restart...(2)" }, kReopen }) } } },
        { "Internet back at the due check", { 7, 8 }, {}, 10,
            { { 3, { "> receiver.configure" } }, { 6, kNetworkStop },
                { 7, { "[INFO] Lost Internet Connection" } },
                { 9,
                    cat({ { "[INFO] Reconnected Internet", "[INFO] GPS Receiver restart...(1)" },
                        kReopen }) } } },
        { "Internet back before the reopen is due", { 7 }, {}, 10,
            { { 3, { "> receiver.configure" } }, { 6, kNetworkStop },
                { 7, { "[INFO] Lost Internet Connection" } },
                { 8, { "[INFO] Reconnected Internet", "[INFO] GPS Receiver restart...(1)" } },
                { 9, cat({ { "[INFO] GPS Receiver restart...(2)" }, kReopen }) } } },
        { "failed reopen leaves the stream trying", {}, { false }, 13,
            { { 3, { "> receiver.configure" } }, { 6, kNetworkStop },
                { 9, cat({ { "[INFO] GPS Receiver restart...(2)" }, kReopenFails }) } },
            { 10, 11, 12 } },
        { "no reopen while offline", { 7, 8, 9, 10 }, {}, 12,
            { { 3, { "> receiver.configure" } }, { 6, kNetworkStop },
                { 7, { "[INFO] Lost Internet Connection" } },
                { 11,
                    cat({ { "[INFO] Reconnected Internet", "[INFO] GPS Receiver restart...(1)" },
                        kReopen }) } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Row> script = rows(18, Row { 0, 250, true, -1 });
        for (int k : c.offline) script[static_cast<size_t>(k - 1)].online = false;
        for (int k : c.away) script[static_cast<size_t>(k - 1)].away = true;
        for (size_t k = static_cast<size_t>(c.recovered - 1); k < script.size(); ++k) script[k].rate = 400;
        ScriptedPorts ports(script);
        ports.openResults = c.opens;
        runChecks(ports, true, 18);
        EXPECT_EQ(actions(ports.transcript), c.expected);
    }
}

// A network receiver whose stream is away (its connection ended, its reads
// reopen it at most a few seconds apart) is neither sent its configuration nor
// stopped, which would end those attempts: its silent checks count from the
// first one at which a connection stands again.
TEST(EventLoopTest, NetworkReceiverAwayIsLeftToReopenItself)
{
    struct Case {
        const char* name;
        std::vector<int> away; // checks at which the stream is away
        int checks;
        Actions expected;
    };
    const Case cases[] = {
        { "away all along", { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18 }, 18, {} },
        { "away, then connected but silent", { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 }, 19,
            { { 13, { "> receiver.configure" } }, { 16, kNetworkStop },
                { 19, cat({ { "[INFO] GPS Receiver restart...(2)" }, kReopen }) } } },
        { "away between silent checks", { 4, 5 }, 14,
            { { 3, { "> receiver.configure" } }, { 8, { "> receiver.configure" } }, { 11, kNetworkStop },
                { 14, cat({ { "[INFO] GPS Receiver restart...(2)" }, kReopen }) } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Row> script = rows(c.checks, Row { 0, 250, true, -1 });
        for (int k : c.away) script[static_cast<size_t>(k - 1)].away = true;
        ScriptedPorts ports(script);
        runChecks(ports, true, c.checks);
        EXPECT_EQ(actions(ports.transcript), c.expected);
    }
}

// A reopen of the receiver's stream that failed says why: the open-failed line
// only when an attempt was made; when the stream's pause after a loss kept it
// from trying, how long that pause still runs (in whole seconds, rounded up).
TEST(EventLoopTest, FailedReopenSaysWhetherAnAttemptWasMade)
{
    const std::vector<std::string> serialHead
        = { "[INFO] GPS Receiver restart...", "> receiver.stop", "> stream.close", "> sleep 50", "> stream.open",
              "> receiver.start" };
    const std::vector<std::string> networkHead
        = { "[INFO] GPS Receiver restart...(2)", "> stream.open", "> receiver.start" };
    struct Case {
        bool network;
        int pauseLeftMs;
        const char* line;
    };
    const Case cases[] = {
        { true, 0, "[INFO] GPS Receiver stream open failed" },
        { true, 2500, "[INFO] GPS Receiver stream: next attempt in 3 s" },
        { false, 0, "[INFO] GPS Receiver stream open failed" },
        { false, 1, "[INFO] GPS Receiver stream: next attempt in 1 s" },
        { false, 5000, "[INFO] GPS Receiver stream: next attempt in 5 s" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        SCOPED_TRACE(c.network ? "network" : "serial");
        // A network receiver: stopped at check 6, reopened at check 9.
        const int restart = c.network ? 9 : 6;
        ScriptedPorts ports(rows(restart, Row { 0, 250, true, -1 }));
        ports.openResults = { false };
        ports.pausesLeft = { c.pauseLeftMs };
        runChecks(ports, c.network, restart);
        const Actions got = actions(ports.transcript);
        ASSERT_EQ(got.count(restart), 1u);
        EXPECT_EQ(got.at(restart), cat({ c.network ? networkHead : serialHead, { c.line } }));
    }
}

// A silent serial receiver is restarted in one step at every 6th consecutive
// zero-rate check, as often as it stays silent. A reopen that fails is reported
// and the reader starts anyway (its stream goes on trying by itself).
TEST(EventLoopTest, SerialReceiverRestartsAtEverySixthSilentCheck)
{
    const std::vector<std::string> head
        = { "[INFO] GPS Receiver restart...", "> receiver.stop", "> stream.close", "> sleep 50", "> stream.open",
              "> receiver.start" };
    const std::vector<std::string> good = cat({ head, { "OK" } });
    const std::vector<std::string> failed = cat({ head, { "[INFO] GPS Receiver stream open failed" } });
    struct Case {
        const char* name;
        std::vector<bool> opens;
        Actions expected;
    };
    const Case cases[] = {
        { "reopens succeed", {}, { { 6, good }, { 12, good }, { 18, good }, { 24, good }, { 30, good } } },
        { "first reopen fails", { false }, { { 6, failed }, { 12, good }, { 18, good }, { 24, good }, { 30, good } } },
        { "two reopens fail", { false, false },
            { { 6, failed }, { 12, failed }, { 18, good }, { 24, good }, { 30, good } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Silent for the whole run, the Internet lost for a while: a serial
        // receiver never notes the Internet, the healthy NTRIP client neither.
        std::vector<Row> script = rows(30, Row { 0, 250, true, -1 });
        for (size_t k = 2; k < 9; ++k) script[k].online = false;
        ScriptedPorts ports(script);
        ports.openResults = c.opens;
        runChecks(ports, false, 30);
        EXPECT_EQ(actions(ports.transcript), c.expected);
    }
    // Data between the silences start the count again.
    std::vector<Row> script = rows(30, Row { 0, 250, true, -1 });
    script[9].rate = 300; // check 10
    ScriptedPorts ports(script);
    runChecks(ports, false, 30);
    EXPECT_EQ(actions(ports.transcript), (Actions { { 6, good }, { 16, good }, { 22, good }, { 28, good } }));
}

// A reader or client thread that the system does not start (a process limit;
// the driver says why): the restart ends with "not started" in place of "OK",
// and the next check starts it again.
TEST(EventLoopTest, RefusedStartIsSaidAndMadeAgainAtTheNextCheck)
{
    const std::string notStarted = "not started, tried again at the next check";
    struct Case {
        const char* name;
        bool network;
        Row base;
        int checks;
        Actions expected;
    };
    const Case cases[] = {
        { "serial receiver", false, Row { 0, 250, true, -1 }, 7,
            { { 6,
                  { "[INFO] GPS Receiver restart...", "> receiver.stop", "> stream.close", "> sleep 50",
                      "> stream.open", "> receiver.start", notStarted } },
                { 7, { "> start again" } } } },
        { "network receiver", true, Row { 0, 250, true, -1 }, 10,
            { { 3, { "> receiver.configure" } }, { 6, kNetworkStop },
                { 9, { "[INFO] GPS Receiver restart...(2)", "> stream.open", "> receiver.start", notStarted } },
                { 10, { "> start again" } } } },
        { "NTRIP client", true, Row { 300, 0, true, 1 }, 7,
            { { 6,
                  { "[INFO] NTRIP stopping...", "> ntrip.stop", "OK", "[INFO] Ntrip restart...(2)",
                      "> ntrip.restart", notStarted } },
                { 7, { "> start again" } } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPorts ports(rows(c.checks, c.base));
        ports.startResults = { false };
        runChecks(ports, c.network, c.checks);
        EXPECT_EQ(actions(ports.transcript), c.expected);
    }
}

// NTRIP: stopped after 6 zero-rate checks and restarted at once when online; a
// caster that answered without GNSS data (status 4) is stopped at its first
// zero-rate check and tried again only at an online check more than 30 s later.
TEST(EventLoopTest, NtripStopAndRestart)
{
    const std::vector<std::string> stop = { "[INFO] NTRIP stopping...", "> ntrip.stop", "OK" };
    const std::vector<std::string> restart2 = { "[INFO] Ntrip restart...(2)", "> ntrip.restart", "OK" };
    struct Case {
        const char* name;
        int status; // result word from check 1 on
        std::vector<int> offline;
        Actions expected;
    };
    const Case cases[] = {
        // Status 1 (a connection error): 6 checks, then stop and restart in one check.
        { "six silent checks", 1, {},
            { { 6, cat({ stop, restart2 }) }, { 12, cat({ stop, restart2 }) }, { 18, cat({ stop, restart2 }) } } },
        // Check 9 is 28 s after the stop at check 1, check 10 is 31.5 s after it.
        // The restart clears the status; the count starts again at check 11.
        { "no GNSS data", 4, {}, { { 1, stop }, { 10, restart2 }, { 16, cat({ stop, restart2 }) } } },
        { "no GNSS data, Internet back after 30 s", 4, { 9, 10 },
            { { 1, stop }, { 9, { "[INFO] Lost Internet Connection" } },
                { 11,
                    cat({ { "[INFO] Reconnected Internet", "[INFO] Ntrip restart...(1)", "> ntrip.restart",
                        "OK" } }) },
                { 17, cat({ stop, restart2 }) } } },
        // Offline at the 6th check: stopped, restarted when the Internet returns.
        { "stopped offline", 1, { 5, 6, 7 },
            { { 5, { "[INFO] Lost Internet Connection" } }, { 6, stop },
                { 8,
                    { "[INFO] Reconnected Internet", "[INFO] Ntrip restart...(1)", "> ntrip.restart",
                        "OK" } },
                { 14, cat({ stop, restart2 }) } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Row> script = rows(18, Row { 300, 0, true, -1 });
        script[0].status = c.status;
        for (int k : c.offline) script[static_cast<size_t>(k - 1)].online = false;
        ScriptedPorts ports(script);
        runChecks(ports, true, 18);
        EXPECT_EQ(actions(ports.transcript), c.expected);
    }
}

// The lost line once per outage, the reconnected line at the first online check
// after it; nothing while both devices deliver data.
TEST(EventLoopTest, InternetLostAndReconnectedOncePerOutage)
{
    struct Case {
        const char* name;
        bool ntrip;
        Row base;
        Actions expected;
    };
    const Case cases[] = {
        // Without an NTRIP client its rate counts as 0 and the outage is noticed.
        { "no NTRIP client", false, Row { 300, 0, true, -1 },
            { { 2, { "[INFO] Lost Internet Connection" } }, { 5, { "[INFO] Reconnected Internet" } },
                { 7, { "[INFO] Lost Internet Connection" } }, { 9, { "[INFO] Reconnected Internet" } } } },
        { "both devices deliver", true, Row { 300, 250, true, -1 }, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Row> script = rows(12, c.base);
        for (int k : { 2, 3, 4, 7, 8 }) script[static_cast<size_t>(k - 1)].online = false;
        ScriptedPorts ports(script);
        ports.ntrip = c.ntrip;
        runChecks(ports, true, 12);
        EXPECT_EQ(actions(ports.transcript), c.expected);
        // Status is published at online checks only.
        const long published = std::count_if(ports.transcript.begin(), ports.transcript.end(),
            [](const std::string& l) { return l.rfind("> status", 0) == 0; });
        EXPECT_EQ(published, 12 - 5 + 1); // 7 online checks and the last status
    }
}

// A stop that cuts the Internet probe short (its waits end at once, and it
// fails) ends that check: no data-rate line, no "Lost Internet Connection",
// nothing stopped, re-sent or restarted; the loop ends with its break line,
// and the last status carries the verdict of the probe before it - none
// before the first check's probe: not online.
TEST(EventLoopTest, StopDuringTheProbeIsNoLostConnection)
{
    struct Case {
        const char* name;
        Row base;
        int stopAt; // the check whose probe the stop cuts short
        bool online; // the last status's verdict
    };
    const Case cases[] = {
        { "a silent receiver, online before (a data-rate line at every check)", Row { 0, 250, true, -1 }, 3, true },
        { "both devices deliver, online before", Row { 300, 250, true, -1 }, 3, true },
        { "a silent receiver, offline before", Row { 0, 250, false, -1 }, 3, false },
        { "both devices deliver, the first check's probe", Row { 300, 250, true, -1 }, 1, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPorts ports(rows(4, c.base));
        ports.stopDuringProbe = c.stopAt;
        runEventLoop(ports, true, 0);
        ports.drain();
        EXPECT_EQ(ports.checks, c.stopAt);
        const auto& t = ports.transcript;
        const std::string check = "> check " + std::to_string(c.stopAt);
        const auto last = std::find(t.begin(), t.end(), check);
        ASSERT_NE(last, t.end());
        EXPECT_EQ(std::vector<std::string>(last, t.end()),
            (std::vector<std::string> { check, "[INFO] break loop", "> status 0 0", "> goodbye" }));
        ASSERT_FALSE(ports.statusOnline.empty());
        EXPECT_EQ(ports.statusOnline.back(), c.online);
    }
}

// The data-rate line: printed when the receiver rate is 0 (or the NTRIP rate, when
// a client exists), with the system time, both rates and the probe's result.
TEST(EventLoopTest, DataRateLine)
{
    std::vector<Row> script = { Row { 0, 250.75, true, -1 }, Row { 120, 0, false, -1 }, Row { 120, 250, true, -1 } };
    ScriptedPorts ports(script);
    runChecks(ports, false, 3);
    const std::string console = ports.console();
    EXPECT_NE(console.find("[1700000003.500000][ERROR] GPS DR: 0.000000, NTRIP DR: 250.750000 "
                           "(connected)\n"),
        std::string::npos)
        << console;
    EXPECT_NE(console.find("[1700000007.000000][ERROR] GPS DR: 120.000000, NTRIP DR: 0.000000 "
                           "(lost)\n"),
        std::string::npos)
        << console;
    EXPECT_EQ(console.find("GPS DR: 120.000000, NTRIP DR: 250"), std::string::npos) << console;
    // The NTRIP rate goes to the status as a whole number.
    EXPECT_NE(std::find(ports.transcript.begin(), ports.transcript.end(), "> status 0 250"), ports.transcript.end());

    // Without an NTRIP client only a silent receiver prints it.
    ScriptedPorts alone({ Row { 120, 0, true, -1 }, Row { 0, 0, true, -1 } });
    alone.ntrip = false;
    runChecks(alone, false, 2);
    EXPECT_EQ(alone.console().find("GPS DR: 120"), std::string::npos);
    EXPECT_NE(alone.console().find("GPS DR: 0.000000, NTRIP DR: 0.000000 (no caster)\n"), std::string::npos)
        << alone.console();
    // The stop and restart lines' "  OK" (plain: the console is no terminal here).
    ScriptedPorts serial(rows(6, Row { 0, 100, true, -1 }));
    runChecks(serial, false, 6);
    EXPECT_NE(serial.console().find("[INFO] GPS Receiver restart...\n  OK\n"), std::string::npos)
        << serial.console();
}

// The bracket of the data-rate line names what the caster really does: only a
// caster that grants the data stream is "connected", with the reason when that
// stream brings no epoch; a failed Internet probe is "lost" whatever the caster.
TEST(EventLoopTest, DataRateLineStatesTheCastersState)
{
    struct Case {
        const char* name;
        int caster;
        Row row;
        bool epochs; // correction epochs every 5 s
        const char* bracket;
    };
    const Case cases[] = {
        { "refused login", MicaNTRIP::CS_REFUSED, Row { 100, 0, true, -1 }, false, " (caster refused)\n" },
        { "caster down", MicaNTRIP::CS_UNREACHABLE, Row { 100, 0, true, -1 }, false, " (caster unreachable)\n" },
        { "stream ended", MicaNTRIP::CS_CLOSED, Row { 100, 0, true, -1 }, false,
            " (caster closed the connection)\n" },
        { "no answer yet", MicaNTRIP::CS_UNKNOWN, Row { 100, 0, true, -1 }, false, " (caster not answered yet)\n" },
        { "connected, no epoch", MicaNTRIP::CS_CONNECTED, Row { 100, 0, true, -1 }, false,
            " (connected), no correction epoch yet\n" },
        { "connected, receiver silent", MicaNTRIP::CS_CONNECTED, Row { 0, 100, true, -1 }, true, " (connected)\n" },
        { "refused, Internet lost", MicaNTRIP::CS_REFUSED, Row { 100, 0, false, -1 }, false, " (lost)\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPorts ports({ c.row });
        ports.caster = c.caster;
        if (c.epochs)
            for (double t = 1; t < 30; t += 5)
                ports.correctionTimes.push_back(t);
        runChecks(ports, false, 2);
        const std::string console = ports.console();
        EXPECT_NE(console.find(c.bracket), std::string::npos) << console;
        if (std::string(c.bracket).rfind(" (connected)", 0) != 0) {
            EXPECT_EQ(console.find("(connected)"), std::string::npos) << console;
        }
    }
}

// Corrections every 5 s are active at every check, although the bytes of some
// 3 s check periods are none; a stream that goes on trickling bytes without a
// usable epoch turns inactive once its newest epoch is older than two intervals.
TEST(EventLoopTest, CorrectionsJudgedByTheirNewestEpoch)
{
    {
        ScriptedPorts healthy(rows(1, Row { 120, 0, true, -1 }));
        for (double t = 1; t < 60; t += 5)
            healthy.correctionTimes.push_back(t);
        runChecks(healthy, false, 16);
        // One status per check, then the loop's last one (zero rates, inactive).
        ASSERT_EQ(healthy.statusActive.size(), 17u);
        EXPECT_FALSE(healthy.statusActive.back());
        for (size_t i = 0; i + 1 < healthy.statusActive.size(); ++i)
            EXPECT_TRUE(healthy.statusActive[i]) << "status at " << healthy.statusTimes[i] << " s";
        // The fault this guards against: some check periods hold no correction byte.
        EXPECT_NE(std::count(healthy.ntripRates.begin(), healthy.ntripRates.end(), 0.0), 0);
        EXPECT_EQ(healthy.console().find("[ERROR]"), std::string::npos) << healthy.console();
        // No stop of the client either.
        EXPECT_EQ(std::count(healthy.transcript.begin(), healthy.transcript.end(), "> ntrip.stop"), 0);
    }
    {
        // Epochs until 21 s, then 40 bytes/s that never complete one.
        ScriptedPorts starved(rows(1, Row { 120, 0, true, -1 }));
        starved.correctionTimes = { 1, 6, 11, 16, 21 };
        starved.trickle = 40;
        runChecks(starved, false, 16);
        const double last = 21, window = 2 * 5.0;
        ASSERT_EQ(starved.statusActive.size(), 17u);
        bool sawInactive = false;
        for (size_t i = 0; i + 1 < starved.statusActive.size(); ++i) {
            const double t = starved.statusTimes[i];
            SCOPED_TRACE(t);
            EXPECT_EQ(starved.statusActive[i], t - last <= window);
            sawInactive = sawInactive || !starved.statusActive[i];
            // Inactive within two intervals of the newest epoch (plus one check period).
            if (t > last + window + eventloop::kCheckPeriod + 0.5) {
                EXPECT_TRUE(sawInactive);
            }
        }
        EXPECT_TRUE(sawInactive);
        // The data-rate line says why flowing bytes do not count.
        EXPECT_NE(starved.console().find("[ERROR] GPS DR: 120.000000, NTRIP DR: 40.000000 (connected), no correction "
                                         "epoch for 14 s\n"),
            std::string::npos)
            << starved.console();
    }
}

// A run-time limit of 1 minute ends the loop after 121 cycles; the loop ends with
// the break line, a status with zero rates and the goodbye. Advertisements every
// 5 s while online.
TEST(EventLoopTest, RuntimeLimitAndGoodbye)
{
    struct Case {
        bool online;
        int advertisements;
    };
    // Online: at 3.5 s, then every 5.5 s (the next cycle after 5 s) up to 60 s.
    for (const Case& c : { Case { true, 11 }, Case { false, 0 } }) {
        SCOPED_TRACE(c.online);
        ScriptedPorts ports({ Row { 300, 250, c.online, -1 } });
        runEventLoop(ports, true, 1);
        ports.drain();
        EXPECT_EQ(ports.cycles, 121);
        const auto& t = ports.transcript;
        ASSERT_GE(t.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(t.end() - 3, t.end()),
            (std::vector<std::string> { "[INFO] break loop", "> status 0 0", "> goodbye" }));
        EXPECT_EQ(std::count(t.begin(), t.end(), "> advertise"), c.advertisements);
        EXPECT_EQ(std::count(t.begin(), t.end(), "> status 300 250"), c.online ? ports.checks : 0);
    }
}

// Without a limit the loop runs until the run flag is cleared, checked at the
// start of every cycle.
TEST(EventLoopTest, RunFlagEndsTheLoop)
{
    ScriptedPorts ports({ Row {} });
    ports.clearRunningAfter = 1000;
    runEventLoop(ports, false, 0);
    EXPECT_EQ(ports.cycles, 1000);

    // A limit whose cycle count does not fit in 32 bits (35791395 min x 120 =
    // 2^32 + 104 cycles) is no short limit: the run flag still ends the loop.
    ScriptedPorts longLimit({ Row {} });
    longLimit.clearRunningAfter = 1000;
    runEventLoop(longLimit, false, 35791395);
    EXPECT_EQ(longLimit.cycles, 1000);

    ScriptedPorts stopped({ Row {} });
    g_running = false;
    runEventLoop(stopped, false, 5);
    stopped.drain();
    EXPECT_EQ(stopped.cycles, 0);
    EXPECT_EQ(stopped.transcript, (std::vector<std::string> { "[INFO] break loop", "> status 0 0", "> goodbye" }));
}
