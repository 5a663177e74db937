#pragma once
// ralvo-bridge itself: the configured modules on their bus links, their state
// on the broker, and the broker's commands back to the modules.
//
// Threading. The bridge lives on the main thread. The bus links (one thread
// per transport) and the broker client (libmosquitto's network thread) report
// to it only through calls posted to its call target, so everything here runs
// on the main thread and needs no lock.

#include "u_BridgeConfig.h"
#include "u_BusLink.h"
#include "u_MqttClient.h"

#include <QSet>
#include <map>
#include <memory>

class TBridge : public IBusListener {
public:
    explicit TBridge(TBridgeOptions options);
    ~TBridge() override;

    // Reads the password and the modules and starts everything; false with
    // the reason when it cannot run (errors about single modules are logged).
    bool Start(QString& error);
    // Reads the configuration again: modules that came are added, modules that
    // went are removed from the broker, the others are left alone.
    void Reload();
    // Publishes the bridge's end and stops the links, all within about a second;
    // false when a link did not stop in time.
    bool Finish();

    void ModuleLoaded(const QString& id, const TModuleInfo& info) override;
    void ModuleLost(const QString& id) override;
    void ModuleValues(const QString& id, const TModuleValues& values) override;
    void ModulePoint(const QString& id, bool output, int number, bool on) override;

private:
    struct TState {
        TBridgeModule config;
        QString linkKey;
        bool loaded = false;
        bool online = false;
        TModuleInfo info;
        QStringList discoveryTopics; // published for this module
        // Last values published; -1 (or empty text) where none was.
        QVector<int> inputs, outputs;
        QVector<int64_t> counters;
        QByteArray temperature;
    };

    void Apply(const QList<TBridgeModule>& modules, const QStringList& failedSources);
    void AddModule(const TBridgeModule& m);
    void RemoveModule(const QString& id);
    void BrokerConnected();
    void BrokerMessage(const QString& topic, const QByteArray& payload);
    void PublishModule(TState& s); // everything known, as after a reconnect
    void PublishDiscovery(TState& s);
    void SetPoint(TState& s, const QString& kind, QVector<int>& known, int number, bool on);
    void Publish(const QString& topic, const QByteArray& payload, int qos = 0);
    QString Topic(const QString& id, const QString& rest) const;

    TBridgeOptions options_;
    std::unique_ptr<TCallTarget> home_;
    std::unique_ptr<TMqttClient> mqtt_;
    std::map<QString, std::unique_ptr<TBusLink>> links_; // by LinkKey
    std::map<QString, TState> modules_;                  // by ID
};
