#pragma once
// The bridge's connection to the broker, over libmosquitto.
//
// Threading. libmosquitto runs the connection on a network thread of its own
// (mosquitto_loop_start): it connects, keeps the connection alive, reconnects
// with a back-off from 1 s doubling to 30 s, and calls our callbacks there.
// The callbacks only copy what they got and post it (PostCall) to the thread
// that made the client, where OnConnected, OnDisconnected and OnMessage run.
// Publishing and subscribing are thread-safe in libmosquitto; the client does
// them from its own thread only. Nothing of the bridge is touched on the
// network thread.

#include <QByteArray>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

struct mosquitto;
struct mosquitto_message;
class TCallTarget;

class TMqttClient {
public:
    struct TSettings {
        QString host;
        uint16_t port = 1883;
        QString clientId;
        QString user;
        QByteArray password; // never logged
        QString tlsCa;       // empty: no TLS
        QString willTopic;   // published by the broker when the connection is lost
        QByteArray willPayload;
    };

    std::function<void()> OnConnected;
    std::function<void(const QString& why)> OnDisconnected;
    std::function<void(const QString& topic, const QByteArray& payload)> OnMessage;

    explicit TMqttClient(TSettings settings);
    ~TMqttClient(); // ends the network thread without a goodbye (the will then speaks)
    TMqttClient(const TMqttClient&) = delete;
    TMqttClient& operator=(const TMqttClient&) = delete;

    // Starts connecting; false with the reason when the settings cannot be used.
    bool Start(QString& error);
    bool Connected() const { return connected_.load(); }
    // False when the message could not be handed to the connection (not connected).
    bool Publish(const QString& topic, const QByteArray& payload, bool retain, int qos = 0);
    void Subscribe(const QString& pattern);
    // Publishes a last retained message, waits until the broker has it (at most
    // waitMs) and disconnects cleanly, so that the will is not sent.
    void Finish(const QString& topic, const QByteArray& payload, int waitMs);

private:
    static void ConnectCallback(mosquitto*, void* self, int rc);
    static void DisconnectCallback(mosquitto*, void* self, int rc);
    static void MessageCallback(mosquitto*, void* self, const mosquitto_message* message);
    static void PublishCallback(mosquitto*, void* self, int mid);
    void Stop(bool clean);

    TSettings settings_;
    mosquitto* mosq_ = nullptr;
    std::unique_ptr<TCallTarget> home_; // on the creating thread
    bool started_ = false;
    std::atomic<bool> connected_{false};
    std::mutex lock_; // guards acked_
    std::condition_variable ackedCv_;
    int acked_ = -1; // the last message id the broker confirmed
};
