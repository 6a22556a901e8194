/*
 * Keeps one libmosquitto client connected and queues messages for it. networkLoop() drives
 * mosquitto_loop(), which runs the library callbacks; connectCallback() records the broker's
 * answer in m_connected or m_refused, and the loop reads both after each round to stay, retry or
 * pause. requestToConnect() drives the same library loop on the caller's thread, so it refuses to
 * run beside the network thread. publish() takes a place in m_unsent before each message, and
 * publishCallback() gives it back. stop() queues the farewell, raises the stop flag and joins the
 * thread, and only then may the subscriptions and the handle go.
 */
#include "app/mqttclient/mqttclient.h"

#include "quorra/utils.h"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>
#include <thread>

#include "quorra/platform/lookup.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

// Neither atomic nor locked, so clients must not be created or destroyed on two threads at once.
int MQTTClient::instances = 0;

// Goes through the interfaces in the order the system lists them and stops at the first match.
// Once the list was obtained, both outcomes pass through freeifaddrs().
bool getFirstMACAddress(unsigned char* out)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* p = list; p && !found; p = p->ifa_next) {
        // An interface appears once per address family, and an entry may have no address. Just the
        // AF_PACKET entries can be read as sockaddr_ll below.
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_PACKET) continue;
        if (p->ifa_flags & IFF_LOOPBACK) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
        // The caller's buffer holds exactly 6 bytes, so link layers with another address length
        // are passed over.
        if (ll->sll_halen != 6) continue;
        if (std::all_of(ll->sll_addr, ll->sll_addr + 6, [](unsigned char b) { return b == 0; }))
            continue;
        std::copy(ll->sll_addr, ll->sll_addr + 6, out);
        found = true;
    }
    ::freeifaddrs(list);
    return found;
}

// With mac[4] = 0x0a, mac[5] = 0xff, r = 255 and index 1 the id is "VASKPNTClientaff-ff-1";
// without an address it is "VASKPNTClient-255-1".
std::string makeClientId(const unsigned char* mac, unsigned r, int index)
{
    std::ostringstream id;
    id << "VASKPNTClient";
    // The casts matter: an unsigned char would be written to the stream as a character, not as a
    // number.
    if (mac) id << std::hex << static_cast<int>(mac[4]) << static_cast<int>(mac[5]);
    // The stream keeps its base: after an address the numbers are hexadecimal too.
    id << "-" << r << "-" << index;
    return id.str();
}

MQTTClient::MQTTClient() { init(); }

MQTTClient::MQTTClient(const std::string& host, int port, int keepalive, bool cleanSession,
    const std::string& id)
    : m_host(host), m_port(port), m_keepalive(keepalive), m_cleanSession(cleanSession), m_id(id)
{
    init();
}

// Shared by both constructors, after the member initialisers. When no handle can be made, m_mosq
// stays null and the other methods test for that.
void MQTTClient::init()
{
    m_index = instances;
    // The library has to be initialised before the first mosquitto_new(). The count rises even
    // when creating the handle fails, which matches the destructor's unconditional decrement.
    if (instances == 0) mosquitto_lib_init();
    ++instances;

    // The seed changes once a second, so two clients made within one second draw the same r; while
    // the first still lives, the index keeps their generated ids apart.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    const unsigned r = static_cast<uint16_t>(std::rand());
    const bool haveMac = getFirstMACAddress(m_mac);

    if (m_id.empty()) m_id = makeClientId(haveMac ? m_mac : nullptr, r, m_index);
    // The library hands this pointer back to each callback as its user data, so the object must
    // stay at its address as long as the handle exists.
    m_mosq = mosquitto_new(m_id.c_str(), m_cleanSession, this);
    if (!m_mosq) {
        std::cerr << "MQTTClient::MQTTClient:: create failed" << std::endl;
        return;
    }
    // The network thread is this client's own: the library must queue what other
    // threads send and leave the writing to that thread.
    mosquitto_threaded_set(m_mosq, true);
    mosquitto_log_callback_set(m_mosq, logCallback);
    mosquitto_connect_callback_set(m_mosq, connectCallback);
    mosquitto_message_callback_set(m_mosq, messageCallback);
    mosquitto_subscribe_callback_set(m_mosq, subscribeCallback);
    mosquitto_publish_callback_set(m_mosq, publishCallback);
}

MQTTClient::~MQTTClient()
{
    // Joins the network thread first: it uses m_mosq until it ends.
    stop();
    if (m_mosq) {
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
    }
    if (instances == 1) mosquitto_lib_cleanup();
    --instances;
}

// Success means just that the connect was begun. The broker's answer arrives later, through
// connectCallback() in a mosquitto_loop() round.
int MQTTClient::beginAttempt(std::chrono::steady_clock::time_point end)
{
    // Cleared first, or the refusal of an earlier attempt would end this one in its first round.
    m_refused = false;
    // The broker's name is looked up here, within the attempt's time and
    // never past a stop request, and the library gets the address: its own
    // look-up would wait as long as the name server lets it.
    in_addr address {};
    // Rounded up, so a remainder of 0.4 ms still counts as 1 ms; a time already past becomes 0
    // below.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    const auto found = platform::lookUpWithin(m_host, static_cast<int>(std::max<long long>(0, left)),
        [this] { return stopRequested(); }, &address);
    if (found != platform::HostLookUp::State::Found) {
        // A look-up ended by a stop request is no failure of the broker, so it prints nothing.
        if (!stopRequested()) {
            std::cerr << "MQTTClient: broker name lookup failed for " << m_host;
            if (found == platform::HostLookUp::State::UnderWay)
                std::cerr << ": no answer within " << kConnectTimeoutMs / 1000 << " s";
            std::cerr << std::endl;
        }
        return MOSQ_ERR_EAI;
    }
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, dotted, sizeof(dotted));
    return mosquitto_connect_async(m_mosq, dotted, m_port, m_keepalive);
}

bool MQTTClient::stopRequested()
{
    std::lock_guard<std::mutex> lock(m_wakeMutex);
    return m_stopRequested;
}

// The look-up and the wait for the answer share one limit: a look-up of 2 s leaves 3 s of the 5 s
// for the broker.
bool MQTTClient::requestToConnect()
{
    // While the network thread exists it alone drives mosquitto_loop(); a second driver would
    // compete for the same socket.
    if (!m_mosq || m_network.joinable()) return false;
    if (m_connected) return true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    // Each round waits at most kLoopMs, so the end time is checked about ten times a second. A
    // refusal is seen through m_refused, which the callback sets during the round.
    bool ok = beginAttempt(end) == MOSQ_ERR_SUCCESS;
    while (ok && !m_connected && std::chrono::steady_clock::now() < end)
        ok = mosquitto_loop(m_mosq, kLoopMs, 1) == MOSQ_ERR_SUCCESS && !m_refused;
    if (m_connected) return true;
    std::cerr << "MQTTClient::requestToConnect:: Unable to connect" << std::endl;
    return false;
}

// Runs from connectCallback(), on the thread that drives the library loop, and reads the list
// without a lock.
void MQTTClient::registerSubscription()
{
    if (!m_mosq) return;
    for (const Subscription& s : m_subscriptions)
        mosquitto_subscribe(m_mosq, nullptr, s.topic.c_str(), s.qos);
}

void MQTTClient::registerSubscription(const Subscription& s)
{
    // For a topic already held, the earlier entry keeps its qos and handler; the new ones are
    // ignored.
    for (const Subscription& held : m_subscriptions)
        if (held.topic == s.topic) return;
    m_subscriptions.push_back(s);
    // The result is not looked at: without a connection the entry waits in the list, and
    // connectCallback() subscribes it later.
    if (m_mosq) mosquitto_subscribe(m_mosq, nullptr, s.topic.c_str(), s.qos);
}

void MQTTClient::unregisterSubscription()
{
    if (m_mosq)
        for (const Subscription& s : m_subscriptions)
            mosquitto_unsubscribe(m_mosq, nullptr, s.topic.c_str());
    m_subscriptions.clear();
}

void MQTTClient::unregisterSubscription(const Subscription& s)
{
    // Compares the topic alone, so the caller's qos and handler need not equal the held ones.
    auto it = std::find_if(m_subscriptions.begin(), m_subscriptions.end(),
        [&](const Subscription& held) { return held.topic == s.topic; });
    if (it == m_subscriptions.end()) return;
    // Must come before the erase, which destroys the topic string used here.
    if (m_mosq) mosquitto_unsubscribe(m_mosq, nullptr, it->topic.c_str());
    m_subscriptions.erase(it);
}

// The check and the increment form one atomic step. At 999, two threads may both read 999, but one
// exchange succeeds; the other fails, reloads n as 1000 and is refused.
bool MQTTClient::reserveUnsent()
{
    int n = m_unsent.load();
    do {
        if (n >= kMaxUnsent) return false;
    } while (!m_unsent.compare_exchange_weak(n, n + 1));
    return true;
}

void MQTTClient::published()
{
    // The count was reset when the connection ended: it never goes below 0.
    int n = m_unsent.load();
    do {
        if (n <= 0) return;
    } while (!m_unsent.compare_exchange_weak(n, n - 1));
}

// The place is reserved before the library gets the message, because the network thread may write
// it and run publishCallback() before mosquitto_publish() returns. Counting afterwards could let
// that decrement arrive first, be ignored at 0, and leave a place taken.
bool MQTTClient::publish(const MQTTMessage& message)
{
    if (!m_mosq || !m_connected) return false;
    if (!reserveUnsent()) {
        // The broker does not read what the library wrote so far.
        std::lock_guard<std::mutex> lock(m_brokerMutex);
        m_broker.drop(message.payload.size());
        return false;
    }
    const bool queued = mosquitto_publish(m_mosq, nullptr, message.topic.c_str(),
                            static_cast<int>(message.payload.size()), message.payload.data(), message.qos,
                            message.retain)
        == MOSQ_ERR_SUCCESS;
    if (!queued) {
        published(); // the place taken is free again
        return false;
    }
    std::lock_guard<std::mutex> lock(m_brokerMutex);
    m_broker.took();
    return true;
}

// Topics are compared as plain substrings, without expanding wildcards, and list order decides:
// the first match gets the message and later entries are not tried.
bool MQTTClient::processMessages(const mosquitto_message* message)
{
    if (!message || m_subscriptions.empty()) return false;
    const std::string topic = message->topic ? message->topic : "";
    for (const Subscription& s : m_subscriptions) {
        if (topic.find(s.topic) == std::string::npos) continue;
        // An entry without a handler still counts as a match, so the search ends here with true.
        if (!s.handler) {
            std::cerr << s.topic << " has not a handler" << std::endl;
            return true;
        }
        // A negative length would turn into a huge count in the unsigned cast below.
        const int len = message->payloadlen < 0 ? 0 : message->payloadlen;
        return s.handler(message->payload, static_cast<unsigned long long>(len));
    }
    return false;
}

int MQTTClient::start()
{
    if (!m_mosq) return MOSQ_ERR_INVAL;
    // Set before the thread starts, so that messages of the very first connection are handed on.
    // If connectInBackground() already started the thread, this is the only change start() makes.
    m_dispatch = true;
    return connectInBackground() ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ERRNO;
}

bool MQTTClient::connectInBackground()
{
    if (!m_mosq) return false;
    if (m_network.joinable()) return true;
    {
        // A flag left over from an earlier stop() would make the new thread end in its first
        // round.
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_stopRequested = false;
    }
    return m_starts.start("MQTTClient::start", m_network, [this] { networkLoop(); });
}

bool MQTTClient::waitConnected(int ms, const std::function<bool()>& giveUp, bool reportFailures)
{
    m_reportFailures = reportFailures;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(m_stateMutex);
    // giveUp() has no way to signal the condition variable, so the wait is cut into slices of
    // kLoopMs. It runs with m_stateMutex held and should return quickly, as the network thread
    // needs that mutex to report.
    while (!m_connected && !(giveUp && giveUp()) && std::chrono::steady_clock::now() < end)
        m_stateChanged.wait_for(lock, std::chrono::milliseconds(kLoopMs));
    m_reportFailures = false;
    return m_connected;
}

void MQTTClient::keepConnecting(int firstPauseMs, int maxPauseMs)
{
    // At least 1 ms, because networkLoop() takes a pause of 0 as the mark for an immediate
    // attempt. The longest pause is never below the first.
    m_firstPauseMs = std::max(1, firstPauseMs);
    m_maxPauseMs = std::max(m_firstPauseMs.load(), maxPauseMs);
    if (!m_connected) m_waiting = true;
}

bool MQTTClient::pause(int ms)
{
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    // The predicate keeps a spurious wake-up from ending the pause early and catches a stop
    // requested before the wait began.
    return !m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopRequested; });
}

void MQTTClient::attemptFailed()
{
    if (m_reportFailures) std::cerr << "MQTTClient::requestToConnect:: Unable to connect" << std::endl;
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_stateChanged.notify_all();
}

// Each round checks for a stop, begins an attempt if none is under way, runs the library once and
// judges the result. attempting stays true for the whole life of a connection; madeIt tells
// whether the attempt ever reached one. With the default pauses, failures in a row wait 1, 2, 4,
// 8, 16, 32 and then 60 s.
void MQTTClient::networkLoop()
{
    using Clock = std::chrono::steady_clock;
    int pauseMs = 0; // before the next attempt; 0: at once
    bool attempting = false; // an attempt is under way
    bool madeIt = false; // the current attempt led to a connection
    Clock::time_point attemptEnd {};
    // After a failed attempt: the first pause, then twice the last, at most the longest.
    const auto longerPause
        = [&] { return pauseMs == 0 ? m_firstPauseMs.load() : std::min(2 * pauseMs, m_maxPauseMs.load()); };
    for (;;) {
        bool stopping = false;
        {
            std::lock_guard<std::mutex> lock(m_wakeMutex);
            stopping = m_stopRequested;
        }
        if (stopping) {
            // stop() queued the DISCONNECT: let it and what came before go out,
            // until the library closes the socket or the time is up.
            const auto end = Clock::now() + std::chrono::milliseconds(kFlushMs);
            while (mosquitto_socket(m_mosq) >= 0 && Clock::now() < end
                && mosquitto_loop(m_mosq, kLoopMs, 1) == MOSQ_ERR_SUCCESS) { }
            m_connected = false;
            return;
        }
        if (!attempting && !m_connected) {
            // A stop request cut the pause short: go back to the top, where the stopping branch
            // ends the thread.
            if (pauseMs > 0 && !pause(pauseMs)) continue;
            attemptEnd = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
            if (beginAttempt(attemptEnd) != MOSQ_ERR_SUCCESS) {
                attemptFailed();
                pauseMs = longerPause();
                continue;
            }
            attempting = true;
            madeIt = false;
        }
        const int rc = mosquitto_loop(m_mosq, kLoopMs, 1);
        // exchange() clears the mark, so the line appears for one connection and not for each
        // later one.
        if (m_connected && m_waiting.exchange(false))
            std::cout << "MQTT connected to " << m_host << ":" << m_port << std::endl;
        // Once per connection: wakes waitConnected() without waiting for its next slice.
        if (m_connected && !madeIt) {
            madeIt = true;
            std::lock_guard<std::mutex> lock(m_stateMutex);
            m_stateChanged.notify_all();
        }
        // The time limit covers the attempt alone; an established connection may outlive
        // attemptEnd.
        const bool timedOut = !m_connected && Clock::now() > attemptEnd;
        if (rc == MOSQ_ERR_SUCCESS && !m_refused && !timedOut) continue;
        // The connection ended, or the attempt failed or had no answer in time
        // (the next attempt closes its socket).
        m_connected = false;
        forgetUnsent();
        attempting = false;
        // A lost connection starts again at the first pause and prints no failure line. If the
        // next attempt fails too, the pause doubles from there.
        if (madeIt) {
            pauseMs = m_firstPauseMs;
        } else {
            attemptFailed();
            pauseMs = longerPause();
        }
    }
}

// May be called again: a second call, such as the destructor's, finds no thread and no connection
// and still returns success.
int MQTTClient::stop()
{
    m_starts.cancel();
    if (!m_mosq) return MOSQ_ERR_INVAL;
    if (m_network.joinable()) {
        if (m_connected)
            for (const Subscription& s : m_subscriptions)
                mosquitto_unsubscribe(m_mosq, nullptr, s.topic.c_str());
        // Queued before the stop flag is raised, because the thread starts its final flush as soon
        // as it sees the flag.
        mosquitto_disconnect(m_mosq);
        {
            std::lock_guard<std::mutex> lock(m_wakeMutex);
            m_stopRequested = true;
        }
        // Ends a pause between attempts at once, which may otherwise last up to the longest pause.
        m_wake.notify_all();
        m_network.join();
    } else if (m_connected) {
        // Reached after requestToConnect() without a network thread: the farewell is sent from
        // this thread.
        unregisterSubscription();
        mosquitto_disconnect(m_mosq);
        m_connected = false;
    }
    m_dispatch = false;
    // The callbacks read this list without a lock, so it is emptied after the join.
    m_subscriptions.clear();
    forgetUnsent();
    return MOSQ_ERR_SUCCESS;
}

int MQTTClient::startup() { return mosquitto_lib_init(); }

int MQTTClient::cleanup() { return mosquitto_lib_cleanup(); }

void MQTTClient::setUser(const std::string& user, const std::string& password)
{
    // The library uses the login when it connects, so set it before the first attempt.
    if (m_mosq) mosquitto_username_pw_set(m_mosq, user.c_str(), password.c_str());
}

// Runs inside mosquitto_loop(). A non-zero rc is the broker's refusal, and m_refused makes the
// driving loop give up the attempt without waiting for its time limit.
void connectCallback(mosquitto*, void* client, int rc)
{
    auto* c = static_cast<MQTTClient*>(client);
    if (rc != 0) {
        std::cerr << "MQTTClient::connectCallback::connectionFailed" << std::endl;
        c->m_connected = false;
        c->m_refused = true;
        return;
    }
    c->m_connected = true;
    c->registerSubscription(); // a reconnection restores the subscriptions
}

void publishCallback(mosquitto*, void* client, int)
{
    static_cast<MQTTClient*>(client)->published();
}

void messageCallback(mosquitto*, void* client, const mosquitto_message* message)
{
    auto* c = static_cast<MQTTClient*>(client);
    // Messages that arrive before start() are discarded, not kept for later. The handler's result
    // is not used.
    if (c->dispatching()) c->processMessages(message);
}

void subscribeCallback(mosquitto*, void*, int, int, const int*) {}

void logCallback(mosquitto*, void* client, int level, const char* text)
{
    if (!static_cast<MQTTClient*>(client)->m_logEnabled) return;
    // The library's lines quote topics the broker sent.
    std::cout << "MQTT Log:" << level << ": " << text::printable(text ? std::string(text) : std::string()) << std::endl;
}
