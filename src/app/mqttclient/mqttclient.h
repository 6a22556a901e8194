// The program's connection to the monitoring application: a thin client over
// libmosquitto holding the broker address, the client id and the subscriptions.
//
// Threads: the client runs its own network thread (connectInBackground() or
// start()), which connects, reconnects after a loss and runs the connect,
// message, subscribe and log callbacks, and so every SubscriptionHandler.
// Incoming messages reach their handlers only once start() was called.
// publish() may be called from any thread: the library serialises its own
// queue and the network thread writes it. The thread is never cancelled: stop()
// asks it to end and joins it, so no library lock is held when the handle is
// destroyed. m_subscriptions is filled before the network thread starts and
// emptied only by stop() and the destructor, after the thread ended.
//
// No call blocks on the network: a connection attempt is made without waiting
// for the TCP connect, and one that has no answer from the broker within
// kConnectTimeoutMs, the look-up of the broker's name included, is given up;
// a stop request ends the look-up's wait at once. A broker that accepted the connection and
// does not read holds no thread either: the library queues what is published
// and writes it on the network thread, and the queue is bounded here
// (kMaxUnsent); beyond the bound a message is dropped and counted, with one
// line when the broker starts dropping and one when it takes data again
// ("MQTT broker", SinkStall).
#pragma once

#include "io/sinkstall.h"
#include "io/threadstart.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

// Handles one incoming message: payload bytes and their count.
using SubscriptionHandler = std::function<bool(void* payload, unsigned long long length)>;

struct Subscription {
    std::string topic; // topic subscribed to
    int qos = 0;
    SubscriptionHandler handler; // may be empty
};

struct MQTTMessage {
    std::string topic;
    std::string payload; // the bytes sent
    int qos = 0;
    bool retain = false;
};

// Writes the 6-byte hardware address of the first network interface that is
// not loopback and has a non-zero address. False (out unchanged) when none.
bool getFirstMACAddress(unsigned char* out);

// The generated client id: "VASKPNTClient", then (when mac is given) its bytes
// 4 and 5 in lower-case hexadecimal without padding, then "-", r, "-", index;
// r and index are hexadecimal after an address and decimal without one.
std::string makeClientId(const unsigned char* mac, unsigned r, int index);

class MQTTClient {
public:
    // A connection attempt without the broker's answer (CONNACK) after this is given up (ms).
    static constexpr int kConnectTimeoutMs = 5000;
    // Longest wait of one network-thread round (ms): how soon a stop request is seen.
    static constexpr int kLoopMs = 100;
    // stop(): longest time given to sending what is queued and the DISCONNECT (ms).
    static constexpr int kFlushMs = 1000;
    // Messages handed to the library and not written yet (QoS 0: not yet in
    // the socket; QoS 1: not yet acknowledged), at most; a message beyond
    // is dropped. Minutes of the program's telemetry (a few messages a
    // second, a few kB each), and room for a burst of several hundred.
    static constexpr int kMaxUnsent = 1000;

    MQTTClient();
    MQTTClient(const std::string& host, int port, int keepalive, bool cleanSession,
        const std::string& id);
    ~MQTTClient();
    MQTTClient(const MQTTClient&) = delete;
    MQTTClient& operator=(const MQTTClient&) = delete;

    // One connection attempt on the calling thread, before the network thread
    // runs: true once the broker accepted the connection (its callbacks ran),
    // false after a refusal, an error or kConnectTimeoutMs, with the line
    // "MQTTClient::requestToConnect:: Unable to connect". True at once when
    // connected; false (silently) without a handle or while the network thread runs.
    bool requestToConnect();
    // Subscribes every held subscription in list order.
    void registerSubscription();
    // Appends a copy and subscribes it, unless a subscription of that topic is held.
    void registerSubscription(const Subscription& s);
    // Unsubscribes every held subscription and empties the list.
    void unregisterSubscription();
    // Unsubscribes and removes the first subscription of that topic.
    void unregisterSubscription(const Subscription& s);
    // True when connected and the library accepted the message. False, the
    // message dropped and counted, while kMaxUnsent messages wait to be
    // written. Safe from any thread; never waits on the network.
    bool publish(const MQTTMessage& message);
    // Messages handed to the library that it has not written yet.
    int unsent() const { return m_unsent.load(); }
    // The library wrote (QoS 0) or the broker acknowledged (QoS 1) a message
    // (the publish callback, on the network thread).
    void published();
    // Hands the message to the first subscription whose topic occurs inside the
    // incoming topic. False when none matches.
    bool processMessages(const mosquitto_message* message);
    // start() was called: the network thread hands incoming messages on.
    bool dispatching() const { return m_dispatch.load(); }
    // Starts the network thread unless it runs (connectInBackground) and lets
    // incoming messages reach their handlers. Returns MOSQ_ERR_SUCCESS, or the
    // library's error without a handle, or MOSQ_ERR_ERRNO when the system made
    // no thread (the start is owed: startOwed()).
    int start();
    // Unsubscribes, disconnects (what is queued goes out first, for at most
    // kFlushMs), ends and joins the network thread and empties the list.
    // Returns MOSQ_ERR_SUCCESS, or the library's error without a handle.
    int stop();
    // Starts the network thread: it tries to connect at once and again after a
    // failed attempt or a lost connection, waiting 1 s after the first failed
    // attempt and twice as long after each further one, up to 60 s (a
    // connection that was made starts the pauses again at 1 s). Subscriptions
    // are restored on every connection. Nothing it does waits on the network
    // beyond kLoopMs, but the look-up of the broker's name at each attempt
    // (at most kConnectTimeoutMs), which stop() ends at once. True while the
    // thread runs; false without a handle, and when the system made no thread
    // ("MQTTClient::start: the network thread cannot be started (<reason>):
    // ..." on standard error, for the first of a spell and every 60th): the
    // start is then owed (startOwed()) until one succeeds or stop().
    bool connectInBackground();
    // A start of the network thread the system refused, not yet made good nor
    // given up by stop().
    bool startOwed() const { return m_starts.owed(); }
    // Waits up to ms for a connection; returns early when giveUp() turns true.
    // True when connected. With failures reported, each failed attempt meanwhile
    // prints "MQTTClient::requestToConnect:: Unable to connect".
    bool waitConnected(int ms, const std::function<bool()>& giveUp, bool reportFailures = true);
    // The start-up gave up waiting: the first connection made afterwards
    // prints "MQTT connected to <host>:<port>"; until then waitingForBroker().
    // The pauses between attempts are in ms (tests shorten them).
    void keepConnecting(int firstPauseMs = 1000, int maxPauseMs = 60000);
    // True after keepConnecting() until the first connection.
    bool waitingForBroker() const { return m_waiting.load(); }
    static int startup();
    static int cleanup();
    // Broker login. The password is handed to the library only, never printed.
    void setUser(const std::string& user, const std::string& password);

    static int instances; // live clients; the library is started by the first

    std::string m_host = "127.0.0.1"; // broker host name or address
    int m_port = 1883; // broker TCP port
    int m_keepalive = 60; // seconds
    bool m_cleanSession = true;
    std::string m_id; // client id; empty: generated by init()
    mosquitto* m_mosq = nullptr; // owned library handle
    std::vector<Subscription> m_subscriptions; // in registration order
    bool m_logEnabled = false; // prints the library's log lines
    int m_index = 0; // instances before this client was counted
    unsigned char m_mac[6] = {0, 0, 0, 0, 0, 0}; // first adapter's address, zeros when unknown
    std::atomic<bool> m_connected{false}; // written by the caller and the network thread
    std::atomic<bool> m_refused{false}; // the broker refused the last attempt (connect callback)

private:
    void init();
    // One attempt begun, to end by end: the broker's name looked up (the
    // line "MQTTClient: broker name lookup failed for HOST" when that fails,
    // with ": no answer within 5 s" when it had no answer by end), then the
    // library's non-blocking connect to the address. Every attempt looks the
    // name up again.
    int beginAttempt(std::chrono::steady_clock::time_point end);
    // stop() asked the network thread to end.
    bool stopRequested();
    // Body of the network thread.
    void networkLoop();
    // Sleeps ms unless a stop is requested first; false on a stop request.
    bool pause(int ms);
    // A failed attempt (the network thread): reported while failures are reported.
    void attemptFailed();
    // The connection ended or begins: the library dropped what it had queued.
    void forgetUnsent() { m_unsent = 0; }
    // Takes a place among the unsent messages; false when all are taken.
    bool reserveUnsent();

    std::atomic<bool> m_waiting { false }; // keepConnecting() was called and no connection came yet
    std::atomic<bool> m_dispatch { false }; // start() was called: messages reach their handlers
    std::atomic<bool> m_reportFailures { false }; // failed attempts print their line
    std::atomic<int> m_firstPauseMs { 1000 };
    std::atomic<int> m_maxPauseMs { 60000 };
    std::thread m_network; // the network thread
    ThreadStart m_starts { "network thread", "the broker is not connected" }; // the network thread's starts
    std::mutex m_wakeMutex; // guards m_stopRequested
    std::condition_variable m_wake;
    bool m_stopRequested = false;
    std::mutex m_stateMutex; // with m_stateChanged: waitConnected() sleeps until the network thread reports
    std::condition_variable m_stateChanged;
    std::atomic<int> m_unsent { 0 }; // messages handed to the library and not written yet
    std::mutex m_brokerMutex; // guards m_broker; never held while calling the library
    SinkStall m_broker { "MQTT broker" }; // what publishing dropped, with its lines
};

// Library callbacks; the user data is the MQTTClient.
void connectCallback(mosquitto* mosq, void* client, int rc);
void messageCallback(mosquitto* mosq, void* client, const mosquitto_message* message);
void subscribeCallback(mosquitto* mosq, void* client, int mid, int count, const int* granted);
void publishCallback(mosquitto* mosq, void* client, int mid);
void logCallback(mosquitto* mosq, void* client, int level, const char* text);
