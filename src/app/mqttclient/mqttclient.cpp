#include "app/mqttclient/mqttclient.h"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>
#include <thread>

#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

int MQTTClient::instances = 0;

bool getFirstMACAddress(unsigned char* out)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* p = list; p && !found; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_PACKET) continue;
        if (p->ifa_flags & IFF_LOOPBACK) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
        if (ll->sll_halen != 6) continue;
        if (std::all_of(ll->sll_addr, ll->sll_addr + 6, [](unsigned char b) { return b == 0; }))
            continue;
        std::copy(ll->sll_addr, ll->sll_addr + 6, out);
        found = true;
    }
    ::freeifaddrs(list);
    return found;
}

std::string makeClientId(const unsigned char* mac, unsigned r, int index)
{
    std::ostringstream id;
    id << "VASKPNTClient";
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

void MQTTClient::init()
{
    m_index = instances;
    if (instances == 0) mosquitto_lib_init();
    ++instances;

    std::srand(static_cast<unsigned>(std::time(nullptr)));
    const unsigned r = static_cast<uint16_t>(std::rand());
    const bool haveMac = getFirstMACAddress(m_mac);

    if (m_id.empty()) m_id = makeClientId(haveMac ? m_mac : nullptr, r, m_index);
    m_mosq = mosquitto_new(m_id.c_str(), m_cleanSession, this);
    if (!m_mosq) std::cerr << "MQTTClient::MQTTClient:: create failed" << std::endl;
}

MQTTClient::~MQTTClient()
{
    if (m_connector.joinable()) stop();
    unregisterSubscription();
    if (m_mosq) {
        mosquitto_loop_stop(m_mosq, true);
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
    }
    m_subscriptions.clear();
    if (instances == 1) mosquitto_lib_cleanup();
    --instances;
}

bool MQTTClient::requestToConnect()
{
    if (!m_mosq) return false;
    if (m_connected) return true;
    mosquitto_log_callback_set(m_mosq, logCallback);
    mosquitto_connect_callback_set(m_mosq, connectCallback);
    mosquitto_message_callback_set(m_mosq, messageCallback);
    mosquitto_subscribe_callback_set(m_mosq, subscribeCallback);
    if (mosquitto_connect(m_mosq, m_host.c_str(), m_port, m_keepalive) == MOSQ_ERR_SUCCESS) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // resumes after signals
        m_connected = true;
        return true;
    }
    std::cerr << "MQTTClient::requestToConnect:: Unable to connect" << std::endl;
    m_connected = false;
    return false;
}

void MQTTClient::registerSubscription()
{
    if (!m_mosq) return;
    for (const Subscription& s : m_subscriptions)
        mosquitto_subscribe(m_mosq, nullptr, s.topic.c_str(), s.qos);
}

void MQTTClient::registerSubscription(const Subscription& s)
{
    for (const Subscription& held : m_subscriptions)
        if (held.topic == s.topic) return;
    m_subscriptions.push_back(s);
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
    auto it = std::find_if(m_subscriptions.begin(), m_subscriptions.end(),
        [&](const Subscription& held) { return held.topic == s.topic; });
    if (it == m_subscriptions.end()) return;
    if (m_mosq) mosquitto_unsubscribe(m_mosq, nullptr, it->topic.c_str());
    m_subscriptions.erase(it);
}

bool MQTTClient::publish(const MQTTMessage& message)
{
    if (!m_mosq || m_waiting) return false;
    return mosquitto_publish(m_mosq, nullptr, message.topic.c_str(),
               static_cast<int>(message.payload.size()), message.payload.data(), message.qos,
               message.retain)
        == MOSQ_ERR_SUCCESS;
}

bool MQTTClient::processMessages(const mosquitto_message* message)
{
    if (!message || m_subscriptions.empty()) return false;
    const std::string topic = message->topic ? message->topic : "";
    for (const Subscription& s : m_subscriptions) {
        if (topic.find(s.topic) == std::string::npos) continue;
        if (!s.handler) {
            std::cerr << s.topic << " has not a handler" << std::endl;
            return true;
        }
        const int len = message->payloadlen < 0 ? 0 : message->payloadlen;
        return s.handler(message->payload, static_cast<unsigned long long>(len));
    }
    return false;
}

int MQTTClient::start()
{
    if (!m_mosq) return MOSQ_ERR_INVAL;
    if (!m_waiting) return mosquitto_loop_start(m_mosq);
    if (m_connector.joinable()) return MOSQ_ERR_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(m_connectorMutex);
        m_stopConnecting = false;
    }
    m_connector = std::thread(&MQTTClient::connectLoop, this);
    return MOSQ_ERR_SUCCESS;
}

void MQTTClient::keepConnecting(int firstPauseMs, int maxPauseMs)
{
    m_firstPauseMs = std::max(1, firstPauseMs);
    m_maxPauseMs = std::max(m_firstPauseMs, maxPauseMs);
    m_waiting = true;
}

void MQTTClient::connectLoop()
{
    int pauseMs = m_firstPauseMs;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_connectorMutex);
            if (m_connectorWake.wait_for(
                    lock, std::chrono::milliseconds(pauseMs), [this] { return m_stopConnecting; }))
                return;
        }
        // Nothing else touches the handle until m_waiting is cleared.
        if (mosquitto_connect(m_mosq, m_host.c_str(), m_port, m_keepalive) == MOSQ_ERR_SUCCESS
            && mosquitto_loop_start(m_mosq) == MOSQ_ERR_SUCCESS) {
            m_connected = true;
            m_waiting = false;
            std::cout << "MQTT connected to " << m_host << ":" << m_port << std::endl;
            return;
        }
        pauseMs = std::min(2 * pauseMs, m_maxPauseMs);
    }
}

int MQTTClient::stop()
{
    if (m_connector.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_connectorMutex);
            m_stopConnecting = true;
        }
        m_connectorWake.notify_all();
        m_connector.join();
    }
    unregisterSubscription();
    return m_mosq ? mosquitto_loop_stop(m_mosq, true) : MOSQ_ERR_INVAL;
}

int MQTTClient::startup() { return mosquitto_lib_init(); }

int MQTTClient::cleanup() { return mosquitto_lib_cleanup(); }

void MQTTClient::setUser(const std::string& user, const std::string& password)
{
    if (m_mosq) mosquitto_username_pw_set(m_mosq, user.c_str(), password.c_str());
}

void connectCallback(mosquitto*, void* client, int rc)
{
    auto* c = static_cast<MQTTClient*>(client);
    if (rc != 0) {
        std::cerr << "MQTTClient::connectCallback::connectionFailed" << std::endl;
        c->m_connected = false;
        return;
    }
    c->m_connected = true;
    c->registerSubscription(); // a reconnection restores the subscriptions
}

void messageCallback(mosquitto*, void* client, const mosquitto_message* message)
{
    static_cast<MQTTClient*>(client)->processMessages(message);
}

void subscribeCallback(mosquitto*, void*, int, int, const int*) {}

void logCallback(mosquitto*, void* client, int level, const char* text)
{
    if (!static_cast<MQTTClient*>(client)->m_logEnabled) return;
    std::cout << "MQTT Log:" << level << ": " << (text ? text : "") << std::endl;
}
