/*
 * Builds every topic and payload the bridge publishes, and parses the command topics it receives.
 * State topics have the form PREFIX/ID/REST. Discovery messages wrap each input, output, counter
 * and the thermometer in a Home Assistant config object that points at those same state topics and
 * shares one device block and availability list. ParseCommand works the other way: it accepts only
 * PREFIX/ID/output|counter/N/set and turns the payload into a TBridgeCommand. The functions keep
 * no state.
 */
#include "u_BridgeTopics.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

QString ModuleTopic(const QString& prefix, const QString& id, const QString& rest) {
    return prefix + QLatin1Char('/') + id + QLatin1Char('/') + rest;
}

QByteArray OnOff(bool on) {
    return on ? QByteArrayLiteral("ON") : QByteArrayLiteral("OFF");
}

QByteArray TemperaturePayload(float celsius) {
    // NaN, infinities and magnitudes of 1e6 or more give an empty payload. Otherwise one decimal
    // is kept with rounding, so 21.46 gives "21.5".
    if (!std::isfinite(celsius) || std::fabs(celsius) >= 1e6) return {};
    return QByteArray::number(double(celsius), 'f', 1);
}

QByteArray InfoPayload(const TModuleInfo& info) {
    QJsonObject o;
    o[QStringLiteral("type")] = info.typeText;
    o[QStringLiteral("firmware")] = info.version;
    o[QStringLiteral("serial")] = info.serial;
    o[QStringLiteral("address")] = int(info.address);
    o[QStringLiteral("inputs")] = QJsonArray::fromStringList(info.inputNames);
    o[QStringLiteral("outputs")] = QJsonArray::fromStringList(info.outputNames);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// The node is "ralvo_" plus the ID, and every config topic sits under the fixed "homeassistant/"
// prefix, not the bridge's own prefix. For module "kitchen", output 2 gives
// homeassistant/switch/ralvo_kitchen/output_2/config with state topic PREFIX/kitchen/output/2 and
// command topic PREFIX/kitchen/output/2/set, the form ParseCommand accepts. Numbers start from 1,
// and messages come in input, output, counter, thermometer order.
QList<TTopicMessage> DiscoveryMessages(const QString& prefix, const QString& id, const TModuleInfo& info) {
    const QString node = QStringLiteral("ralvo_") + id;
    QJsonObject device;
    device[QStringLiteral("identifiers")] = QJsonArray{node};
    device[QStringLiteral("name")] = info.name.isEmpty() ? id : info.name;
    device[QStringLiteral("model")] = info.typeText;
    device[QStringLiteral("sw_version")] = info.version;
    if (!info.serial.isEmpty()) device[QStringLiteral("serial_number")] = info.serial;
    // Available only while both the bridge and the module are.
    const QJsonArray availability{
        QJsonObject{{QStringLiteral("topic"), prefix + QStringLiteral("/bridge/state")}},
        QJsonObject{{QStringLiteral("topic"), ModuleTopic(prefix, id, QStringLiteral("availability"))}}};

    QList<TTopicMessage> out;
    // The shared fields are written after the caller's fields, so they replace any of the same
    // name in o.
    auto add = [&](const QString& component, const QString& object, const QString& name, QJsonObject o) {
        o[QStringLiteral("name")] = name;
        o[QStringLiteral("unique_id")] = node + QLatin1Char('_') + object;
        o[QStringLiteral("availability")] = availability;
        o[QStringLiteral("availability_mode")] = QStringLiteral("all");
        o[QStringLiteral("device")] = device;
        out.append({QStringLiteral("homeassistant/") + component + QLatin1Char('/') + node +
                        QLatin1Char('/') + object + QStringLiteral("/config"),
                    QJsonDocument(o).toJson(QJsonDocument::Compact)});
    };
    for (int i = 0; i < info.inputNames.size(); ++i) {
        const QString n = QString::number(i + 1);
        add(QStringLiteral("binary_sensor"), QStringLiteral("input_") + n, info.inputNames[i],
            {{QStringLiteral("state_topic"), ModuleTopic(prefix, id, QStringLiteral("input/") + n)},
             {QStringLiteral("payload_on"), QStringLiteral("ON")},
             {QStringLiteral("payload_off"), QStringLiteral("OFF")}});
    }
    for (int i = 0; i < info.outputNames.size(); ++i) {
        const QString n = QString::number(i + 1);
        const QString state = ModuleTopic(prefix, id, QStringLiteral("output/") + n);
        add(QStringLiteral("switch"), QStringLiteral("output_") + n, info.outputNames[i],
            {{QStringLiteral("state_topic"), state},
             {QStringLiteral("command_topic"), state + QStringLiteral("/set")},
             {QStringLiteral("payload_on"), QStringLiteral("ON")},
             {QStringLiteral("payload_off"), QStringLiteral("OFF")}});
    }
    for (int i = 0; i < info.counters; ++i) {
        const QString n = QString::number(i + 1);
        // Counter i is named after input i; when there are more counters than input names, it
        // falls back to "Vstup N".
        const QString input = i < info.inputNames.size() ? info.inputNames[i] : QStringLiteral("Vstup ") + n;
        add(QStringLiteral("sensor"), QStringLiteral("counter_") + n, QStringLiteral("Čítač – ") + input,
            {{QStringLiteral("state_topic"), ModuleTopic(prefix, id, QStringLiteral("counter/") + n)},
             {QStringLiteral("state_class"), QStringLiteral("total_increasing")}});
    }
    if (info.thermometer)
        add(QStringLiteral("sensor"), QStringLiteral("temperature"), QStringLiteral("Teplota"),
            {{QStringLiteral("state_topic"), ModuleTopic(prefix, id, QStringLiteral("temperature"))},
             {QStringLiteral("device_class"), QStringLiteral("temperature")},
             {QStringLiteral("unit_of_measurement"), QStringLiteral("°C")},
             {QStringLiteral("state_class"), QStringLiteral("measurement")}});
    return out;
}

namespace {

bool ParseState(const QString& text, bool& on) {
    if (text == QLatin1String("ON")) {
        on = true;
        return true;
    }
    if (text == QLatin1String("OFF")) {
        on = false;
        return true;
    }
    return false;
}

// Tried in order: TOGGLE, PULSE, ON/OFF, then a JSON object, with every word case-sensitive. A
// JSON object without "seconds" is a plain switch.
bool ParseOutputPayload(const QByteArray& payload, TBridgeCommand& c, QString& error) {
    const QByteArray p = payload.trimmed();
    if (p == "TOGGLE") {
        c.kind = TBridgeCommand::Toggle;
        return true;
    }
    if (p == "PULSE") {
        c.kind = TBridgeCommand::Pulse;
        return true;
    }
    if (ParseState(QString::fromLatin1(p), c.on)) {
        c.kind = TBridgeCommand::Switch;
        return true;
    }
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(p, &parseError);
    if (!doc.isObject()) {
        error = QStringLiteral("expected ON, OFF, TOGGLE, PULSE or {\"state\":…,\"seconds\":…}");
        return false;
    }
    const QJsonObject o = doc.object();
    if (!ParseState(o.value(QStringLiteral("state")).toString(), c.on)) {
        error = QStringLiteral("\"state\" must be \"ON\" or \"OFF\"");
        return false;
    }
    const QJsonValue s = o.value(QStringLiteral("seconds"));
    if (s.isUndefined()) {
        c.kind = TBridgeCommand::Switch;
        return true;
    }
    const double seconds = s.toDouble(-1);
    // The module counts half seconds in one byte, as the device window's timed switch does.
    const long halves = std::isfinite(seconds) ? std::lround(std::min(seconds, 1000.0) * 2.0) : -1;
    if (!s.isDouble() || halves < 1) {
        error = QStringLiteral("\"seconds\" must be a number from 0.5");
        return false;
    }
    c.kind = TBridgeCommand::Timed;
    c.halfSeconds = uint8_t(std::min(halves, 255L));
    return true;
}

} // namespace

// "ralvo/kitchen/output/3/set" with prefix "ralvo" and payload "ON" gives ID "kitchen" and a
// Switch of output 3 to on. The topic must have exactly four levels after the prefix.
bool ParseCommand(const QString& prefix, const QString& topic, const QByteArray& payload, QString& id,
                  TBridgeCommand& command, QString& error) {
    const QString head = prefix + QLatin1Char('/');
    const QStringList parts =
        topic.startsWith(head) ? topic.mid(head.size()).split(QLatin1Char('/')) : QStringList();
    if (parts.size() != 4 || parts[3] != QLatin1String("set") ||
        (parts[1] != QLatin1String("output") && parts[1] != QLatin1String("counter"))) {
        error = QStringLiteral("not a command topic");
        return false;
    }
    bool ok = false;
    const int number = parts[2].toInt(&ok);
    // The round trip through QString::number refuses non-canonical forms such as "03" or "+3", so
    // each output has exactly one command topic.
    if (!ok || number < 1 || number > 128 || parts[2] != QString::number(number)) {
        error = QStringLiteral("bad number \"%1\"").arg(parts[2]);
        return false;
    }
    TBridgeCommand c;
    c.number = number;
    if (parts[1] == QLatin1String("counter")) {
        // After trimming, only "0" is accepted; any other value is refused.
        if (payload.trimmed() != "0") {
            error = QStringLiteral("a counter is only reset (payload 0)");
            return false;
        }
        c.kind = TBridgeCommand::ResetCounter;
    } else if (!ParseOutputPayload(payload, c, error)) {
        return false;
    }
    // id and command are written only on success. The ID is not checked against IsModuleId here.
    id = parts[0];
    command = c;
    return true;
}
