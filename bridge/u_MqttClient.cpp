/*
 * Wraps a libmosquitto client whose network thread is started in Start and ended in Stop. The
 * static callbacks get the client back through the userdata pointer given to mosquitto_new. They
 * update connected_ or acked_, then post OnConnected, OnDisconnected and OnMessage to home_, the
 * call target made on the constructing thread. Finish pairs a QoS 1 publish with PublishCallback
 * through acked_, lock_ and ackedCv_. This lets it wait for the broker's acknowledgement before
 * disconnecting cleanly.
 */
#include "u_MqttClient.h"

#include "u_ThreadHandOver.h"

#include <QFile>
#include <QLoggingCategory>
#include <mosquitto.h>

Q_LOGGING_CATEGORY(lcMqtt, "ralvo.bridge.mqtt", QtInfoMsg)

namespace {
// Keep-alive interval in seconds, passed to connect.
constexpr int kKeepAliveS = 30;

// mosquitto_lib_init runs once per process, whichever client is built first.
void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}
} // namespace

TMqttClient::TMqttClient(TSettings settings) : settings_(std::move(settings)) {
    InitLibrary();
    // Made on the constructing thread, so every callback posted to it runs there.
    home_ = std::make_unique<TCallTarget>();
}

TMqttClient::~TMqttClient() {
    // Stop(false) ends the network thread without waiting for a clean disconnect.
    Stop(false);
    if (mosq_) mosquitto_destroy(mosq_);
}

bool TMqttClient::Start(QString& error) {
    // A clean session is requested, and this object is the userdata every callback receives as
    // self.
    mosq_ = mosquitto_new(settings_.clientId.toUtf8().constData(), true, this);
    if (!mosq_) {
        error = QStringLiteral("cannot create the MQTT client");
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, &TMqttClient::ConnectCallback);
    mosquitto_disconnect_callback_set(mosq_, &TMqttClient::DisconnectCallback);
    mosquitto_message_callback_set(mosq_, &TMqttClient::MessageCallback);
    mosquitto_publish_callback_set(mosq_, &TMqttClient::PublishCallback);
    // Reconnect delay starts at 1 s, doubles each time and is capped at 30 s.
    mosquitto_reconnect_delay_set(mosq_, 1, 30, true);
    int rc = MOSQ_ERR_SUCCESS;
    // The will is sent with QoS 1 and retained.
    if (!settings_.willTopic.isEmpty())
        rc =
            mosquitto_will_set(mosq_, settings_.willTopic.toUtf8().constData(),
                               int(settings_.willPayload.size()), settings_.willPayload.constData(), 1, true);
    // An empty password passes nullptr, so only the user name is set.
    if (rc == MOSQ_ERR_SUCCESS && !settings_.user.isEmpty())
        rc = mosquitto_username_pw_set(mosq_, settings_.user.toUtf8().constData(),
                                       settings_.password.isEmpty() ? nullptr
                                                                    : settings_.password.constData());
    if (rc != MOSQ_ERR_SUCCESS) {
        error = QString::fromUtf8(mosquitto_strerror(rc));
        return false;
    }
    if (!settings_.tlsCa.isEmpty()) {
        // The broker's certificate and host name are checked (libmosquitto's default).
        if (!QFile::exists(settings_.tlsCa)) {
            error = QStringLiteral("no file ") + settings_.tlsCa;
            return false;
        }
        rc = mosquitto_tls_set(mosq_, QFile::encodeName(settings_.tlsCa).constData(), nullptr, nullptr,
                               nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = QStringLiteral("TLS: ") + QString::fromUtf8(mosquitto_strerror(rc));
            return false;
        }
    }
    // A broker that is not there yet is no error: the network thread keeps trying.
    rc = mosquitto_connect_async(mosq_, settings_.host.toUtf8().constData(), settings_.port, kKeepAliveS);
    // Socket and address-lookup errors are expected while the broker is unreachable, so they are
    // not logged; the network thread keeps retrying.
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_ERRNO && rc != MOSQ_ERR_EAI)
        qCWarning(lcMqtt) << "connecting to the broker:" << mosquitto_strerror(rc);
    rc = mosquitto_loop_start(mosq_);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = QString::fromUtf8(mosquitto_strerror(rc));
        return false;
    }
    // Set only once the thread runs, so Stop does nothing for a client that failed to start.
    started_ = true;
    return true;
}

void TMqttClient::Stop(bool clean) {
    if (!started_) return;
    started_ = false;
    // On the clean path the disconnect is sent, and loop_stop waits for the thread to end on its
    // own.
    if (clean && connected_) {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
    } else {
        // Possibly asleep between reconnection attempts: cancelled, not waited for.
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, true);
    }
    connected_ = false;
}

bool TMqttClient::Publish(const QString& topic, const QByteArray& payload, bool retain, int qos) {
    // Returns false without trying when not connected. Success only means the library accepted the
    // message, not that the broker received it.
    if (!mosq_ || !connected_) return false;
    const int rc = mosquitto_publish(mosq_, nullptr, topic.toUtf8().constData(), int(payload.size()),
                                     payload.constData(), qos, retain);
    return rc == MOSQ_ERR_SUCCESS;
}

void TMqttClient::Subscribe(const QString& pattern) {
    // Subscribes with QoS 1; the result is ignored.
    if (mosq_) mosquitto_subscribe(mosq_, nullptr, pattern.toUtf8().constData(), 1);
}

// With no connection it only stops. Otherwise it waits until PublishCallback reports this message
// id or waitMs passes, whichever comes first, and then disconnects cleanly.
void TMqttClient::Finish(const QString& topic, const QByteArray& payload, int waitMs) {
    if (started_ && connected_) {
        int mid = -1;
        const int rc = mosquitto_publish(mosq_, &mid, topic.toUtf8().constData(), int(payload.size()),
                                         payload.constData(), 1, true);
        if (rc == MOSQ_ERR_SUCCESS) {
            std::unique_lock l(lock_);
            // The predicate is checked under lock_, so an acknowledgement that arrived before the
            // wait still counts.
            ackedCv_.wait_for(l, std::chrono::milliseconds(waitMs), [&] { return acked_ == mid; });
        }
    }
    Stop(true);
}

// ---- the network thread

void TMqttClient::ConnectCallback(mosquitto*, void* self, int rc) {
    auto* c = static_cast<TMqttClient*>(self);
    // A non-zero rc is the broker's refusal code. Only a warning is posted, and connected_ stays
    // false.
    if (rc != 0) {
        const QString why = QString::fromUtf8(mosquitto_connack_string(rc));
        PostCall(c->home_.get(),
                 [c, why] { qCWarning(lcMqtt) << "the broker refused the connection:" << why; });
        return;
    }
    // Set before posting, so Publish already works when OnConnected runs.
    c->connected_ = true;
    PostCall(c->home_.get(), [c] {
        if (c->OnConnected) c->OnConnected();
    });
}

void TMqttClient::DisconnectCallback(mosquitto*, void* self, int rc) {
    auto* c = static_cast<TMqttClient*>(self);
    // The exchange means only a connection that was up gets reported, and only once, even if the
    // library calls again while reconnecting.
    const bool was = c->connected_.exchange(false);
    if (!was) return;
    // An rc of 0 is a disconnect requested through mosquitto_disconnect.
    const QString why = rc == 0 ? QStringLiteral("disconnected") : QString::fromUtf8(mosquitto_strerror(rc));
    PostCall(c->home_.get(), [c, why] {
        if (c->OnDisconnected) c->OnDisconnected(why);
    });
}

void TMqttClient::MessageCallback(mosquitto*, void* self, const mosquitto_message* m) {
    auto* c = static_cast<TMqttClient*>(self);
    // Topic and payload are copied because the message belongs to libmosquitto only while the
    // callback runs.
    QString topic = QString::fromUtf8(m->topic);
    QByteArray payload(static_cast<const char*>(m->payload), m->payloadlen);
    PostCall(c->home_.get(), [c, topic = std::move(topic), payload = std::move(payload)] {
        if (c->OnMessage) c->OnMessage(topic, payload);
    });
}

void TMqttClient::PublishCallback(mosquitto*, void* self, int mid) {
    auto* c = static_cast<TMqttClient*>(self);
    std::lock_guard g(c->lock_);
    // Only the last acknowledged id is kept; Finish compares it with the id of its own message.
    c->acked_ = mid;
    c->ackedCv_.notify_all();
}
