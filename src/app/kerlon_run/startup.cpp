#include "app/kerlon_run/startup.h"

#include "app/kerlon_run/deployment.h"
#include "app/kerlon_run/devices.h"
#include "app/kerlon_run/eventloop.h"
#include "app/kerlon_run/globals.h"
#include "app/kerlon_run/handlers.h"
#include "app/kerlon_run/options.h"
#include "app/kerlon_run/resultlogging.h"
#include "app/kerlon_run/rtcm3stream.h"
#include "app/kerlon_run/solverconfig.h"
#include "app/kerlon_run/telemetry.h"
#include "drivers/novatel/novatel.h"
#include "drivers/novatel/novatelascii.h"
#include "drivers/ntrip/ntrip.h"
#include "drivers/rmode/rmode.h"
#include "drivers/rtcm/rtcm.h"
#include "drivers/ublox/ublox.h"
#include "engine/pppRTKSolver.h"
#include "gnss/geoid.h"
#include "io/proc.h"
#include "io/reopeningstream.h"
#include "io/serialstream.h"
#include "io/stream.h"
#include "io/tcpstream.h"
#include "quorra/cfgreader.h"
#include "quorra/console.h"
#include "quorra/utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Attempts of the devices that are retried one second apart.
constexpr int kReceiverAttempts = 3;
constexpr int kOutputAttempts = 3;
constexpr int kMbcOnlyAttempts = 40; // the MBC device is the only correction source
constexpr int kMbcHybridAttempts = 3;
// Pauses before a lost device is opened again: the first, and the longest for a
// serial port (a replugged USB receiver is back within seconds) and for a network
// peer (doubling like the caster's).
constexpr int kFirstReopenPauseMs = 1000;
constexpr int kSerialMaxReopenPauseMs = 5000;
constexpr int kNetworkMaxReopenPauseMs = 60000;
// The longest pause after a connection of the receiver or of the output port that
// could not be made (refused, not answered, the name not looked up): a receiver
// that comes back is read again as soon as a serial one, a consumer of the
// sentences that starts later gets them as soon.
constexpr int kMaxUnreachedPauseMs = 5000;
constexpr int kLeapSeconds = 37; // GPS - UTC, s
constexpr double kTimeOffset = 0.0; // s

const char* const kGeoidModel = "egm2008-5";
const char* const kBundledGeoidModel = "egm96-15"; // shipped with the program
const char* const kGeoidFolder = "cfgs/geoids"; // beside the program
const char* const kBannerRule = "--------------------------------------------------------"; // 56

// Sleeps s seconds, or less when a signal ends the run meanwhile.
void sleepSeconds(int s)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(s);
    while (g_running.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Up to attempts tries of open, one second apart, each failure followed by the
// line ">>> Retry <device> device connection... <attempt>". True once one opens.
// A signal ends the retries: after it only the first attempt is made. A failed
// attempt that set *givenUp (when given) ends them too: the device can never
// be opened as written.
template <class Open>
bool openWithRetries(int attempts, const char* device, Open open, const bool* givenUp = nullptr)
{
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (attempt > 1 && !g_running.load()) return false;
        if (open()) return true;
        if (givenUp && *givenUp) return false;
        std::cout << ">>> Retry " << device << " device connection... " << attempt << std::endl;
        sleepSeconds(1);
    }
    return false;
}

// Puts the opened device behind a stream that opens it again whenever it goes away.
// triedOften: a connection that could not be made is tried again at most
// kMaxUnreachedPauseMs later (the receiver, the output port).
ReopeningStream* keepReopening(std::unique_ptr<Stream>& stream, const char* name, bool triedOften = false)
{
    const bool serial = dynamic_cast<Serial*>(stream.get()) != nullptr;
    const int maxPauseMs = serial ? kSerialMaxReopenPauseMs : kNetworkMaxReopenPauseMs;
    auto* reopening = new ReopeningStream(std::move(stream), name, kFirstReopenPauseMs, maxPauseMs,
        triedOften ? kMaxUnreachedPauseMs : maxPauseMs);
    stream.reset(reopening);
    return reopening;
}

std::string localStartTime()
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    char text[80] = {};
    std::strftime(text, sizeof(text), "%Y-%m-%d %X", &local);
    return text;
}

// "single grid ==>  grid id: N" for '1'..'9' and 'a'..'w'.
std::string interpolationText(char mode)
{
    if (mode == 'z') return "grid list";
    if (mode == '0') return "automatic(4)";
    const int id = mode >= '1' && mode <= '9' ? mode - '0' : mode - 'a' + 10;
    return "single grid ==>  grid id: " + std::to_string(id);
}

const char* ssrModeText(char mode)
{
    if (mode == 'p') return "TARVO only";
    if (mode == 'm') return "MBC only";
    return "hybrid";
}

void installSignalHandler()
{
    struct sigaction action {};
    action.sa_handler = signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    // Service managers and kill(1) end a run with SIGTERM, a closed terminal or
    // session with SIGHUP: the same orderly end, so that the MAT history is saved.
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
}

// Everything the program owns while it runs. Members are declared so that each
// is destroyed before what it uses: readers before their streams, the NTRIP
// client before its adapter and decoder, the MQTT client before the solver.
class Program {
public:
    int run(int argc, char** argv);

private:
    // Start-up steps; false ends the program with -1.
    void options(int argc, char** argv);
    void resultLog();
    void redirectConsole();
    void solverAndTelemetry();
    void geoidAndCapture();
    bool receiverDevice();
    // Takes the driver and binds its handlers.
    template <class Driver>
    void useReceiver(Driver* driver);
    void receiverDriver();
    void ntripClient();
    bool mbcDevice();
    void rmodeReader();
    void outputDevice();
    void banner();
    // The threads of the devices and services. One the system does not make
    // (a process limit) is said by its driver, and the run goes on without it.
    void startThreads();
    // Starts again each of those threads whose last start the system refused
    // and that was not stopped since: at every check of the supervision loop.
    void startOwed();
    void shutdown();
    // A signal ended the start-up before a device the run needs was open: the
    // shutdown of what is there, with the MAT-files; returns 0.
    int endDuringStartUp();

    std::string logFile(const std::string& prefix, const std::string& ext) const
    {
        return filesystem::join(m_options.logPath, filesystem::path(prefix + logging.m_timestamp + ext));
    }
    // The R-Mode port was opened at start-up: the reader runs, also while the
    // port is quiet or away.
    bool rmodeOpened() const { return m_rmode.m_stream != nullptr; }

    console::Redirect m_console;
    CFGReader m_cfg;
    RunOptions m_options;
    NtripSettings m_ntripSettings;
    FileStream m_gpsRaw; // receiver raw capture
    FileStream m_ntripRaw; // NTRIP raw capture
    FileStream m_rmodeRaw; // R-Mode raw capture
    FileStream m_outputLog; // output sentences
    std::unique_ptr<pnt::v2::PPPRTKSolver> m_solver;
    std::shared_ptr<MQTTClient> m_mqtt;
    std::unique_ptr<geo::Geoid> m_geoid;
    std::unique_ptr<Stream> m_gpsStream;
    std::string m_gpsText; // receiver device text as opened
    bool m_network = false; // the receiver stream is a TCP or UDP connection
    std::unique_ptr<GNSSReceiver> m_receiver;
    std::unique_ptr<MicaRTCM3> m_ntripDecoder;
    std::unique_ptr<RTCM3Stream> m_ntripAdapter;
    std::unique_ptr<MicaNTRIP> m_ntrip;
    std::unique_ptr<Stream> m_mbcStream;
    std::string m_mbcText; // the MBC device as opened (configureMBCStreamDevice); empty when it was not
    std::unique_ptr<MicaRTCM3> m_mbcDecoder;
    std::unique_ptr<Stream> m_rmodeStream;
    RMode m_rmode;
    std::unique_ptr<Stream> m_outputStream;
};

void Program::options(int argc, char** argv)
{
    m_options = readRunOptions(argc, argv, m_cfg);
    m_ntripSettings = ntripSettings(m_options);
}

void Program::resultLog()
{
    logging.openLogs(m_options.logPath, m_options.textLogs, m_options.matFiles,
        m_options.ssrInterpolationMode, m_options.ssrGridList);
    logging.m_splitDayByDay = m_options.splitDayByDay;
    // The console log, the raw captures and the output log live in the same
    // folder, and may be asked for without any result log.
    const bool otherFiles = m_options.redirectConsole || m_options.rawFiles || m_options.outputLog;
    if (otherFiles && !m_options.logPath.empty()) {
        std::error_code ec;
        if (!std::filesystem::is_directory(m_options.logPath, ec)) {
            std::filesystem::create_directories(m_options.logPath, ec);
            if (!std::filesystem::is_directory(m_options.logPath))
                std::cerr << "kerlon::main: can't create the log folder " << m_options.logPath
                          << (ec ? ": " + ec.message() : std::string()) << std::endl;
        }
    }
}

void Program::redirectConsole()
{
    if (!m_options.redirectConsole) return;
    const std::string path = logFile("log_", ".txt");
    errno = 0;
    if (!m_console.redirect(path))
        std::cerr << "kerlon::main: console log " << path << " open failed: " << std::strerror(errno ? errno : EIO)
                  << std::endl;
}

void Program::solverAndTelemetry()
{
    m_solver.reset(new pnt::v2::PPPRTKSolver(m_options.solutionName));
    // A signal ends the wait for the broker.
    m_mqtt = configureMQTT(m_options.mqttBroker, m_options.mqttPort, *m_solver, m_options.mqttClientName,
        [] { return !g_running.load(); });
    if (!m_mqtt)
        std::cerr << "kerlon::main: MQTT client disabled..." << std::endl;
    else if (m_mqtt->waitingForBroker())
        std::cerr << "kerlon::main: MQTT broker not reachable, telemetry starts when it is" << std::endl;

    const RunOptions& o = m_options;
    if (m_cfg.size() > 0)
        configurePPPRTK(*m_solver, m_cfg, kLeapSeconds, kTimeOffset);
    else
        configurePPPRTK(*m_solver, o.referencePosition, o.antennaName, "", o.solutionMode,
            o.ssrInterpolationMode, kLeapSeconds, kTimeOffset, o.atxFile, o.dcbFile, o.dynamicPositioning,
            o.ssrGridList, o.useKGD2002);
}

void Program::geoidAndCapture()
{
    const std::string folder = filesystem::join(filesystem::dirname(proc::process::apppath()), kGeoidFolder);
    const std::string file = referenceFile(
        folder, std::string(kGeoidModel) + ".pgm", std::string(kBundledGeoidModel) + ".pgm", "Geoid");
    const char* const model = filesystem::name(file) == std::string(kGeoidModel) + ".pgm" ? kGeoidModel
                                                                                            : kBundledGeoidModel;
    m_geoid.reset(new geo::Geoid(model, folder, true, false, geo::Geoid::Area { -90, 0, 90, 360 }));
    m_solver->m_nmeaBuilder.m_geoid = m_geoid->good() ? m_geoid.get() : nullptr;

    if (m_options.rawFiles)
        m_gpsRaw.open(logFile("gps_", ".gps"), std::ios::out | std::ios::binary | std::ios::trunc);
}

bool Program::receiverDevice()
{
    if (!openWithRetries(kReceiverAttempts, "GPS", [this] {
            return configureRecvStreamDevice(m_gpsStream, m_options.receiverPort.c_str(), true, m_gpsText,
                m_network, m_options.ublox, false);
        }))
        return false;
    keepReopening(m_gpsStream, "GPS Receiver", true);
    return true;
}

template <class Driver>
void Program::useReceiver(Driver* driver)
{
    m_receiver.reset(driver);
    configureGPSReceiver(*driver, *m_solver, m_mqtt);
}

void Program::receiverDriver()
{
    if (m_options.ublox)
        useReceiver(new UBlox(m_gpsStream.get()));
    else if (m_options.novatelAscii)
        useReceiver(new NovatelAscii(m_gpsStream.get(), ""));
    else
        useReceiver(new Novatel(m_gpsStream.get(), ""));
    m_receiver->m_rawLog = m_options.rawFiles && m_gpsRaw.good() ? &m_gpsRaw : nullptr;
    g_gpsPort = m_gpsText;
    // A receiver that comes back (replugged, powered again, reconnected or
    // restarted by the event loop) may have forgotten its configuration.
    static_cast<ReopeningStream&>(*m_gpsStream).onComeback([this] {
        if (configureGPSReceiverAgain(*m_receiver))
            std::cout << "[INFO] GPS Receiver configured again" << std::endl;
        else
            std::cout << "[INFO] GPS Receiver configuration could not be sent" << std::endl;
    });
}

void Program::ntripClient()
{
    const char mode = m_options.ssrMode;
    if (mode != 'h' && mode != 'p') return;
    m_ntripDecoder.reset(new MicaRTCM3(nullptr));
    m_ntripAdapter.reset(new RTCM3Stream(m_ntripDecoder.get()));
    configureRTCM3(*m_ntripDecoder, *m_solver, m_mqtt, false);

    g_mountpoint = m_ntripSettings.mountpoint;
    MicaNTRIP::_ntrip_param param;
    param.server = m_ntripSettings.address;
    param.port = static_cast<uint16_t>(m_ntripSettings.port);
    param.user = m_ntripSettings.user;
    param.password = m_ntripSettings.password;
    param.mountpoint = m_ntripSettings.mountpoint;
    param.mode = MicaNTRIP::PM_AUTO;
    m_ntrip.reset(new MicaNTRIP());
    m_ntrip->setParameters(param);
    m_ntrip->m_output = m_ntripAdapter.get();
    if (m_options.rawFiles) {
        m_ntripRaw.open(logFile("ssr_rtcm_", ".bin"), std::ios::out | std::ios::binary | std::ios::trunc);
        if (m_ntripRaw.good()) m_ntrip->m_rawLog = &m_ntripRaw;
    }
}

bool Program::mbcDevice()
{
    const char mode = m_options.ssrMode;
    if (mode != 'h' && mode != 'm') return true;
    const int attempts = mode == 'm' ? kMbcOnlyAttempts : kMbcHybridAttempts;
    // A UDP address that is not this machine's is refused at the first attempt.
    bool refused = false;
    if (openWithRetries(
            attempts, "MBC",
            [this, &refused] {
                return configureMBCStreamDevice(m_mbcStream, m_options.mbcPort.c_str(), true, &m_mbcText, &refused);
            },
            &refused)) {
        keepReopening(m_mbcStream, "MBC device");
        m_mbcDecoder.reset(new MicaRTCM3(m_mbcStream.get()));
        configureRTCM3(*m_mbcDecoder, *m_solver, m_mqtt, true);
        return true;
    }
    m_mbcText.clear();
    if (mode == 'h') return true; // NTRIP corrections only
    if (!g_running.load()) return false; // a signal ended the retries: an orderly end
    if (m_mqtt) m_mqtt->stop();
    std::cerr << "kerlon::main: MBC device connection failed" << std::endl;
    std::cerr << "kerlon::main: terminate program" << std::endl;
    return false;
}

void Program::rmodeReader()
{
    if (!configureRMode(m_rmode, m_rmodeStream, m_options.rmodePort, true, m_mqtt)) return;
    // Read like the other devices: a receiver that is quiet at first (boot order,
    // one report a second) is read once it sends, one that goes away is opened again.
    m_rmode.m_stream = keepReopening(m_rmodeStream, "R-Mode device");
    if (m_options.rawFiles) {
        m_rmodeRaw.open(logFile("rmode_", ".txt"), std::ios::out | std::ios::trunc);
        if (m_rmodeRaw.good()) m_rmode.m_rawLog = &m_rmodeRaw;
    }
}

void Program::outputDevice()
{
    const RunOptions& o = m_options;
    // A TCP port that is not connected within the opener's second (its host
    // does not answer, it refuses, its name is not looked up yet, its network
    // cannot be reached yet) holds no start: its connect is left to the
    // writes, as after a loss (no retries here then).
    bool connecting = false;
    const bool opened = openWithRetries(kOutputAttempts, "Output", [&] {
        return configureOutputStreamDevice(m_outputStream, o.outputPort.c_str(), false, &connecting);
    });
    if (opened) {
        ReopeningStream* output = keepReopening(m_outputStream, "Output device", true);
        if (connecting) output->connectUnderWay();
        m_solver->m_outputStream = m_outputStream.get();
    } else {
        std::cerr << "kerlon::main: Output device " << o.outputPort << " open failed" << std::endl;
    }

    if (o.outputLog) {
        const std::string path = logFile("output_", ".txt");
        m_outputLog.keepWholeWrites(true); // a full disk never leaves half a sentence
        errno = 0;
        m_outputLog.open(path, std::ios::out | std::ios::trunc);
        if (!m_outputLog.good())
            std::cerr << "kerlon::main: Output log " << path << " open failed: " << std::strerror(errno ? errno : EIO)
                      << std::endl;
        m_solver->m_outputLog = &m_outputLog;
    }
    if (o.outputLog || (opened && (connecting || m_outputStream->good())))
        m_solver->m_outputFlags = static_cast<unsigned>(outputFlags(o.outputFormat));
}

void Program::banner()
{
    const RunOptions& o = m_options;
    const NtripSettings& n = m_ntripSettings;
    std::cout << kBannerRule << std::endl;
    std::cout << "GPS Receiver     : " << (o.ublox ? "UBlox" : "NoVatel") << ", " << m_gpsText << ", "
              << (o.novatelAscii ? "ASCII" : "BIN") << std::endl;
    std::cout << "NTRIP Server     : " << n.address << ":" << n.port << "::" << n.mountpoint
              << (o.ssrMode == 'm' ? " (inactive)" : " (active)") << std::endl;
    // The modes in force: a configuration file's keys take the place of -s, -i and -K.
    std::cout << "Solution Mode    : " << (m_solver->m_solutionMode == 0 ? "sync" : "async") << std::endl;
    std::cout << "SSR Interp Mode  : " << interpolationText(m_solver->m_ssrInterpolationMode) << std::endl;
    std::cout << "R-Mode Device    : " << (rmodeOpened() ? "connected" : "not connected") << " to "
              << (o.rmodePort.empty() ? "ttyMAX2" : o.rmodePort) << std::endl;
    // Where the device listens or what it is connected to, as opened; the text
    // as given when it was not.
    const bool listening = m_mbcDecoder && m_mbcText.rfind("udp:", 0) == 0;
    std::cout << "MBC Device       : "
              << (listening ? "listening on " : m_mbcDecoder ? "connected to " : "not connected to ")
              << (m_mbcDecoder ? m_mbcText : o.mbcPort.empty() ? "ttymxc2" : o.mbcPort) << std::endl;
    std::cout << "SSR Mode         : " << ssrModeText(o.ssrMode) << std::endl;
    std::cout << "Coorndiate System: " << (m_solver->m_useKGD2002 ? "KGD2002" : "ITRF2014") << std::endl;
    std::cout << kBannerRule << std::endl;
}

void Program::startThreads()
{
    m_receiver->start(false);
    if (m_ntrip) m_ntrip->start(false);
    if (m_mqtt) m_mqtt->start();
    if (m_mbcDecoder) m_mbcDecoder->start(false);
    if (rmodeOpened()) m_rmode.start(false);
}

void Program::startOwed()
{
    if (m_receiver && m_receiver->startOwed()) m_receiver->start(false);
    if (m_ntrip && m_ntrip->startOwed()) m_ntrip->start(false);
    if (m_mqtt && m_mqtt->startOwed()) m_mqtt->start();
    if (m_mbcDecoder && m_mbcDecoder->startOwed()) m_mbcDecoder->start(false);
    if (rmodeOpened() && m_rmode.startOwed()) m_rmode.start(false);
}

void Program::shutdown()
{
    if (m_receiver) {
        m_receiver->stop();
        std::cout << "kerlon::main: receiver stopped" << std::endl;
    }
    if (m_ntrip) m_ntrip->stop();
    std::cout << "kerlon::main: ntrip stopped" << std::endl;
    if (m_mbcDecoder) {
        m_mbcDecoder->stop();
        std::cout << "kerlon::main: mbc stopped" << std::endl;
    }
    if (rmodeOpened()) {
        m_rmode.stop();
        std::cout << "kerlon::main: rmode stopped" << std::endl;
    }
    // The history first: a service manager may kill the process when the
    // end takes long, and stopping the client may wait for the network.
    if (m_options.matFiles) logging.save(m_options.ssrInterpolationMode, m_options.ssrGridList, true);
    if (m_mqtt) m_mqtt->stop();
    // Nothing writes to the devices and services any more: their ends (the
    // last attempt for a sentence or command taken in part, the line of a
    // stall still running: output port, receiver, caster, broker) come before
    // the console log is closed, so that their lines land there too. The
    // driver goes before its stream.
    if (m_solver) m_solver->m_outputStream = nullptr;
    m_outputStream.reset();
    m_receiver.reset();
    m_gpsStream.reset();
    m_ntrip.reset();
    m_mqtt.reset();
    m_console.restore();
}

int Program::endDuringStartUp()
{
    std::cout << "kerlon::main: stopped during start-up" << std::endl;
    shutdown();
    return 0;
}

int Program::run(int argc, char** argv)
{
    // Before any device or the broker is opened: a signal during start-up ends
    // the run in order as well (the loop then leaves at once), also while a
    // device's connect waits for an answer.
    installSignalHandler();
    TcpStream::connectWhile(&g_running);
    options(argc, argv);
    resultLog();
    redirectConsole();
    solverAndTelemetry();
    geoidAndCapture();
    if (!receiverDevice()) {
        if (!g_running.load()) return endDuringStartUp();
        std::cerr << "kerlon::main: GPS device " << (m_options.receiverPort.empty() ? "(default)" : m_options.receiverPort)
                  << " could not be opened; terminate program" << std::endl;
        return -1;
    }
    receiverDriver();
    ntripClient();
    if (!mbcDevice()) return g_running.load() ? -1 : endDuringStartUp();
    rmodeReader();
    outputDevice();
    banner();
    startThreads();
    eventLoop(m_mqtt, m_gpsStream, m_receiver, m_network, m_ntrip,
        static_cast<unsigned>(std::max(0, m_options.runtimeMinutes)), [this] { startOwed(); });
    shutdown();
    return 0;
}

} // namespace

// Only a lock-free atomic may be written from a signal handler.
static_assert(std::atomic<bool>::is_always_lock_free, "g_running is cleared by signal_handler");

void signal_handler(int)
{
    static const char kLine[] = "  stopping...\n";
    g_running.store(false);
    // Never waits and never lands inside another line: written at once when
    // standard output takes it at a line end, else by the next console write
    // there, at its next line end; a console that takes no data does not get it.
    console::signalLine(kLine);
}

int kerlonMain(int argc, char** argv)
{
    g_running = true;
    g_startTime = localStartTime();
    // The console's number format is set here once, before any other thread
    // runs; the threads only read it.
    std::cout << std::fixed << std::setprecision(6);
    Program program;
    return program.run(argc, argv);
}
