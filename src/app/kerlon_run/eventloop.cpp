#include "app/kerlon_run/eventloop.h"

#include "app/kerlon_run/globals.h"
#include "quorra/utils.h"

#include <cmath>
#include <cstdint>
#include <iostream>

namespace {

using namespace eventloop;

// The green "  OK" that ends a stop or restart line.
void ok()
{
    std::cout << color::green << "  OK" << color::def << std::endl;
}

// What ends a restart line in place of "OK" when the system made no thread
// (the driver's line says why): the next check starts it again.
void notStarted()
{
    std::cout << color::red << "  not started, tried again at the next check" << color::def << std::endl;
}

// The bracket of the data-rate line: the Internet probe's result and what the
// caster does: "no caster" without an NTRIP client (corrections from the MBC
// device alone), else "connected" only while it grants the data stream, with
// the reason when that stream brings no correction epoch.
std::string stateText(bool online, bool hasNtrip, int caster, bool corrections, double age)
{
    if (!online) return "(lost)";
    if (!hasNtrip) return "(no caster)";
    switch (caster) {
    case MicaNTRIP::CS_UNKNOWN:
        return "(caster not answered yet)";
    case MicaNTRIP::CS_UNREACHABLE:
        return "(caster unreachable)";
    case MicaNTRIP::CS_REFUSED:
        return "(caster refused)";
    case MicaNTRIP::CS_CLOSED:
        return "(caster closed the connection)";
    default:
        break;
    }
    if (corrections) return "(connected)";
    if (std::isinf(age)) return "(connected), no correction epoch yet";
    return format("(connected), no correction epoch for %.0f s", age);
}

// Where the two watched devices stand; kept across the checks of one run.
struct Supervision {
    int receiverZeroCount = 0; // consecutive checks with receiver rate 0
    int ntripZeroCount = 0; // consecutive checks with NTRIP rate 0
    bool ntripStopped = false; // this loop stopped the NTRIP client
    bool internetLostNoted = false; // the lost line was printed, no reconnection seen since
    // Network receiver: stopped, waits for a reopen.
    bool receiverHeld = false;
    double ntripStopTime = 0; // s, last NTRIP stop
    double receiverStopTime = 0; // s, last network receiver stop
};

class Loop {
public:
    Loop(EventLoopPorts& ports, bool networkReceiver)
        : m_ports(ports)
        , m_network(networkReceiver)
        , m_hasNtrip(ports.hasNtrip())
    {
    }

    void run(unsigned int runtime)
    {
        const double start = m_ports.now();
        double nextCheck = start + kCheckPeriod;
        double nextAdvertise = start + kCheckPeriod;
        m_state.receiverStopTime = start + kCheckPeriod;
        uint64_t cycles = 0;
        const uint64_t cycleLimit = static_cast<uint64_t>(runtime) * kCyclesPerMinute;

        for (;;) {
            if (!g_running.load()) break;
            if (m_ports.now() > nextCheck) nextCheck = check();
            const double t = m_ports.now();
            if (t > nextAdvertise) {
                if (m_ports.online()) m_ports.advertise();
                nextAdvertise = t + kAdvertisePeriod;
            }
            m_ports.sleepMs(kCycleMs);
            if (runtime != 0 && ++cycles > cycleLimit) break;
        }

        std::cout << "[INFO] break loop" << std::endl;
        m_ports.publishStatus(0, 0, false, m_online);
        m_ports.goodbye();
    }

private:
    // One check of the rates and the connection; returns the next check time.
    double check()
    {
        const int rate = static_cast<int>(m_ports.receiverRate());
        const double nrate = m_hasNtrip ? m_ports.ntripRate() : 0.0;
        m_ports.startAgain();
        const bool online = m_ports.online();
        const double nextCheck = m_ports.now() + kCheckPeriod;
        // A stop cuts the probe short (its waits end at once), and its result
        // then says nothing of the connection: the check ends here, and the
        // last status carries the verdict of the probe before.
        if (!g_running.load()) return nextCheck;
        m_online = online;
        // The corrections are judged by the age of their newest epoch over two of
        // their intervals: the bytes of one check period miss a stream whose epochs
        // come every 5 s, and count one that trickles without completing an epoch.
        const double age = m_hasNtrip ? m_ports.correctionAge() : 0.0;
        const bool corrections = m_hasNtrip && age <= m_ports.correctionWindow();

        if (rate == 0 || (m_hasNtrip && !corrections)) {
            const double t = m_ports.now();
            // Formatted here: the console's own format state is shared with other threads.
            const int caster = m_hasNtrip ? m_ports.casterState() : MicaNTRIP::CS_UNKNOWN;
            std::cout << format("[%.6f]", t)
                      << format("%s[ERROR] %sGPS DR: %lf, NTRIP DR: %lf %s\n", color::code(std::cout, 31).c_str(),
                             color::code(std::cout, 0).c_str(), static_cast<double>(rate), nrate,
                             stateText(online, m_hasNtrip, caster, corrections, age).c_str())
                      << std::flush;
        }

        if (m_hasNtrip && rate != 0 && nrate != 0) {
            m_state.receiverZeroCount = 0;
            m_state.ntripZeroCount = 0;
        } else {
            ntripSide(nrate, online);
            receiverSide(rate, online);
        }
        reconnection(online);
        if (online) recovery(rate, nrate, corrections);
        return nextCheck;
    }

    void noteLost(bool online)
    {
        if (m_state.internetLostNoted || online) return;
        std::cout << color::red << "[INFO] Lost Internet Connection" << color::def << std::endl;
        m_state.internetLostNoted = true;
    }

    void ntripSide(double nrate, bool online)
    {
        if (nrate != 0) {
            m_state.ntripZeroCount = 0;
            return;
        }
        noteLost(online);
        if (!m_hasNtrip || m_state.ntripStopped) return;
        ++m_state.ntripZeroCount;
        if (m_state.ntripZeroCount > kStopCount || m_ports.ntripStatus() == MicaNTRIP::NR_NO_GNSS_DATA) {
            m_state.ntripStopTime = m_ports.now();
            std::cout << "[INFO] NTRIP stopping..." << std::flush;
            m_ports.ntripStop();
            ok();
            m_state.ntripZeroCount = 0;
            m_state.ntripStopped = true;
        }
    }

    void receiverSide(int rate, bool online)
    {
        if (rate != 0) {
            m_state.receiverZeroCount = 0;
            return;
        }
        if (!m_network) {
            serialRestart();
            return;
        }
        noteLost(online);
        if (m_state.receiverHeld) return;
        // A stream whose connection ended is making its own attempts (at most
        // a few seconds apart) from the reader's reads: a stop would end them.
        // Its silence counts once a connection stands again.
        if (m_ports.streamAway()) {
            m_state.receiverZeroCount = 0;
            return;
        }
        if (m_state.receiverZeroCount == kResendCount) {
            m_ports.receiverConfigure();
            m_state.receiverZeroCount = kResendCount + 1;
        } else if (++m_state.receiverZeroCount > kStopCount) {
            std::cout << "[INFO] GPS Receiver stopping..." << std::endl;
            m_ports.receiverStop();
            m_ports.streamClose();
            ok();
            m_state.receiverStopTime = m_ports.now();
            m_state.receiverZeroCount = 0;
            m_state.receiverHeld = true;
        }
    }

    // A silent serial receiver is restarted at every 6th consecutive zero-rate
    // check. A reopen that fails is reported; the reader starts anyway and its
    // stream keeps trying with growing pauses.
    void serialRestart()
    {
        if (++m_state.receiverZeroCount <= kStopCount) return;
        std::cout << "[INFO] GPS Receiver restart..." << std::endl;
        m_ports.receiverStop();
        m_ports.streamClose();
        m_ports.sleepMs(kSerialRestartPauseMs);
        const bool opened = m_ports.streamOpen();
        const bool started = m_ports.receiverStart();
        reportReopen(opened, started);
        m_state.receiverZeroCount = 0;
    }

    // "OK" after a reopen of the receiver's stream that succeeded and a reader
    // that started. After one that failed: the open-failed line when it made
    // an attempt; when the stream's pause after a loss kept it from trying,
    // how long that pause still runs (the reads try at its end). A reader
    // the system did not start: "not started".
    void reportReopen(bool opened, bool started)
    {
        if (opened && started) {
            ok();
            return;
        }
        if (!opened) openFailed();
        if (!started) notStarted();
    }

    void openFailed()
    {
        const int leftMs = m_ports.streamPauseLeftMs();
        if (leftMs > 0)
            std::cout << "[INFO] GPS Receiver stream: next attempt in " << (leftMs + 999) / 1000 << " s"
                      << std::endl;
        else
            std::cout << "[INFO] GPS Receiver stream open failed" << std::endl;
    }

    // NTRIP restart allowed: the caster did not answer without GNSS data, or
    // long enough ago.
    bool ntripRestartDue()
    {
        return m_hasNtrip && m_state.ntripStopped
            && (m_ports.ntripStatus() != MicaNTRIP::NR_NO_GNSS_DATA
                || m_ports.now() - m_state.ntripStopTime > kNoDataRestartDelay);
    }

    void restartNtrip(const char* mark)
    {
        std::cout << "[INFO] Ntrip restart..." << mark << std::flush;
        if (m_ports.ntripRestart())
            ok();
        else
            notStarted();
        m_state.ntripZeroCount = 0;
        m_state.ntripStopped = false;
    }

    bool reopenDue() { return m_ports.now() - m_state.receiverStopTime > kReopenDelay; }

    // A reopen that fails leaves the stream trying by itself, as a serial
    // restart does: the reader starts all the same and its reads make the
    // attempts.
    void reopenReceiver()
    {
        const bool opened = m_ports.streamOpen();
        const bool started = m_ports.receiverStart();
        reportReopen(opened, started);
        m_state.receiverZeroCount = 0;
        m_state.receiverHeld = false;
    }

    void reconnection(bool online)
    {
        if (!m_state.internetLostNoted || !online) return;
        std::cout << color::green << "[INFO] Reconnected Internet" << color::def << std::endl;
        if (ntripRestartDue()) restartNtrip("(1)");
        if (m_network && m_state.receiverHeld) {
            std::cout << "[INFO] GPS Receiver restart...(1)" << std::endl;
            if (reopenDue()) reopenReceiver();
        }
        m_state.internetLostNoted = false;
    }

    void recovery(int rate, double nrate, bool corrections)
    {
        if (ntripRestartDue()) restartNtrip("(2)");
        if (m_network && m_state.receiverHeld && reopenDue()) {
            std::cout << "[INFO] GPS Receiver restart...(2)" << std::endl;
            reopenReceiver();
        }
        m_ports.publishStatus(rate, static_cast<long>(nrate), corrections, m_online);
    }

    EventLoopPorts& m_ports;
    const bool m_network;
    const bool m_hasNtrip;
    Supervision m_state;
    bool m_online = false; // the verdict of the latest probe that no stop cut short
};

} // namespace

void runEventLoop(EventLoopPorts& ports, bool networkReceiver, unsigned int runtime)
{
    Loop(ports, networkReceiver).run(runtime);
}
