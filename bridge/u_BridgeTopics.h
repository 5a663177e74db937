#pragma once
// What ralvo-bridge says on the broker and what it understands there: topic
// names, payloads, the Home Assistant discovery messages and the commands.
// Plain functions of plain values, so that they are checked without a broker.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>

// A module as it identified itself when loaded.
struct TModuleInfo {
    QString name; // shown as the device's name
    QString typeText;
    QString version;
    QString serial;
    uint8_t address = 254;
    QStringList inputNames, outputNames;
    int counters = 0; // one per input when the module counts
    bool thermometer = false;
};

struct TTopicMessage {
    QString topic;
    QByteArray payload;
};

QString ModuleTopic(const QString& prefix, const QString& id, const QString& rest);
QByteArray OnOff(bool on);
// "21.5": one decimal and a point; empty for a value that is no temperature.
QByteArray TemperaturePayload(float celsius);
QByteArray InfoPayload(const TModuleInfo& info);

// One retained config message per input, output, counter and the thermometer.
QList<TTopicMessage> DiscoveryMessages(const QString& prefix, const QString& id, const TModuleInfo& info);

struct TBridgeCommand {
    enum TKind { Switch, Toggle, Pulse, Timed, ResetCounter };
    TKind kind = Switch;
    int number = 0; // output or counter, from 1
    bool on = false;
    uint8_t halfSeconds = 0; // Timed: how long, in the module's half seconds
};

// PREFIX/ID/output/N/set or PREFIX/ID/counter/N/set with its payload; false
// with the reason for anything else.
bool ParseCommand(const QString& prefix, const QString& topic, const QByteArray& payload, QString& id,
                  TBridgeCommand& command, QString& error);
