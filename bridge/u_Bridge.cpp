/*
 * Connects Ralvo modules to an MQTT broker. Modules come from ReadModules and share one TBusLink
 * per LinkKey of their connection string. State lives in modules_ (id to TState) and links_ (link
 * key to link). Changes are published per module topic. Commands from the broker's set topics are
 * checked and handed to the module's link. The links report back through ModuleLoaded, ModuleLost,
 * ModuleValues and ModulePoint. Start must run before any publishing can reach the broker, and
 * Finish before the bridge is destroyed if the links are to be stopped within a deadline.
 */
#include "u_Bridge.h"

#include "u_ThreadHandOver.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSysInfo>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcBridge, "ralvo.bridge", QtInfoMsg)

namespace {

// Shutdown budgets: the broker client gets 500 ms to send the final state, and all links together
// share one 400 ms deadline to stop.
constexpr int kFinishPublishMs = 500;
constexpr int kFinishLinksMs = 400;

// The password: the file's first line. Never logged.
bool ReadPassword(const QString& fileName, QByteArray& password, QString& error) {
    QFile f(fileName);
    if (!f.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read the password file ") + fileName + QStringLiteral(": ") +
                f.errorString();
        return false;
    }
    // At most 4096 bytes are read. The password ends at the first newline, and a trailing CR is
    // dropped, so "abc\r\nxyz" gives "abc". An empty file yields an empty password and still
    // succeeds.
    const QByteArray data = f.read(4096);
    password = data.left(data.indexOf('\n') < 0 ? data.size() : data.indexOf('\n'));
    if (password.endsWith('\r')) password.chop(1);
    // Loose permissions only produce a warning; the password is still used.
    if (QFileInfo(fileName).permissions() & (QFile::ReadGroup | QFile::ReadOther))
        qCWarning(lcBridge) << "the password file" << fileName << "can be read by others than its owner";
    return true;
}

} // namespace

TBridge::TBridge(TBridgeOptions options) : options_(std::move(options)) {
    // One call target is handed to every link the bridge creates.
    home_ = std::make_unique<TCallTarget>();
}

TBridge::~TBridge() {
    links_.clear();
    mqtt_.reset();
}

QString TBridge::Topic(const QString& id, const QString& rest) const {
    return ModuleTopic(options_.prefix, id, rest);
}

bool TBridge::Start(QString& error) {
    TMqttClient::TSettings s;
    s.host = options_.host;
    s.port = options_.port;
    // Host name plus process id keeps two bridges on the same machine from using the same client
    // id.
    s.clientId = QStringLiteral("ralvo-bridge-%1-%2").arg(QSysInfo::machineHostName()).arg(::getpid());
    s.user = options_.user;
    if (!options_.passwordFile.isEmpty() && !ReadPassword(options_.passwordFile, s.password, error))
        return false;
    s.tlsCa = options_.tlsCa;
    // The will and the online/offline messages of BrokerConnected and Finish all use this same
    // state topic.
    s.willTopic = options_.prefix + QStringLiteral("/bridge/state");
    s.willPayload = "offline";
    mqtt_ = std::make_unique<TMqttClient>(s);
    mqtt_->OnConnected = [this] { BrokerConnected(); };
    mqtt_->OnDisconnected = [](const QString& why) {
        qCWarning(lcBridge) << "lost the broker:" << why << "- reconnecting";
    };
    mqtt_->OnMessage = [this](const QString& topic, const QByteArray& payload) {
        BrokerMessage(topic, payload);
    };

    QStringList errors, failed;
    // Modules from profiles listed in failed are kept by Apply rather than removed.
    const QList<TBridgeModule> modules = ReadModules(options_, errors, &failed);
    for (const QString& e : errors)
        qCWarning(lcBridge).noquote() << e;
    Apply(modules, failed);
    qCInfo(lcBridge) << "serving" << modules_.size() << "modules on" << links_.size() << "links; broker"
                     << options_.host << options_.port;
    // The client starts only after Apply has queued its Publish calls. BrokerConnected sends
    // everything again on each connection anyway.
    return mqtt_->Start(error);
}

void TBridge::Reload() {
    QStringList errors, failed;
    const QList<TBridgeModule> modules = ReadModules(options_, errors, &failed);
    for (const QString& e : errors)
        qCWarning(lcBridge).noquote() << e;
    Apply(modules, failed);
    qCInfo(lcBridge) << "configuration read again:" << modules_.size() << "modules on" << links_.size()
                     << "links";
}

// A module whose profile is unreadable stays as it is. A module whose settings differ is removed
// and then added afresh. The removal erases it from modules_, so the last loop re-adds it. A
// duplicate id in gone is harmless because RemoveModule ignores unknown ids.
void TBridge::Apply(const QList<TBridgeModule>& modules, const QStringList& failedSources) {
    QSet<QString> wanted;
    for (const TBridgeModule& m : modules)
        wanted.insert(m.id);
    // A profile that cannot be read now keeps the module it gave before.
    for (const auto& [id, s] : modules_)
        if (failedSources.contains(s.config.source)) wanted.insert(id);
    QStringList gone;
    for (const auto& [id, s] : modules_) {
        if (!wanted.contains(id)) {
            gone << id;
            continue;
        }
        for (const TBridgeModule& m : modules)
            if (m.id == id && !(m == s.config)) gone << id; // changed: removed and added again
    }
    for (const QString& id : gone)
        RemoveModule(id);
    for (const TBridgeModule& m : modules)
        if (!modules_.count(m.id)) AddModule(m);
}

void TBridge::AddModule(const TBridgeModule& m) {
    TState& s = modules_[m.id];
    s.config = m;
    // Modules whose connection strings give the same key share one link, created by the first of
    // them.
    s.linkKey = LinkKey(m.connString);
    auto& link = links_[s.linkKey];
    if (!link) link = std::make_unique<TBusLink>(m.connString, options_.intervalMs, home_.get(), this);
    link->AddModule(m.id, m.address);
    // Nothing heard yet: offline until it answers.
    Publish(Topic(m.id, QStringLiteral("availability")), "offline", 1);
}

void TBridge::RemoveModule(const QString& id) {
    const auto it = modules_.find(id);
    if (it == modules_.end()) return;
    TState& s = it->second;
    const auto link = links_.find(s.linkKey);
    if (link != links_.end()) link->second->RemoveModule(id);
    for (const QString& topic : s.discoveryTopics)
        Publish(topic, QByteArray(), 1);
    Publish(Topic(id, QStringLiteral("availability")), "offline", 1);
    // The key is copied because s refers into the element that erase destroys.
    const QString key = s.linkKey;
    modules_.erase(it);
    bool used = false;
    for (const auto& [other, st] : modules_)
        used = used || st.linkKey == key;
    // The link is dropped only when no remaining module uses its key.
    if (!used) links_.erase(key);
    qCInfo(lcBridge) << id << "removed";
}

bool TBridge::Finish() {
    if (mqtt_) mqtt_->Finish(options_.prefix + QStringLiteral("/bridge/state"), "offline", kFinishPublishMs);
    // All links are asked to stop before any is waited on, so they stop in parallel within the
    // shared deadline.
    for (auto& [key, link] : links_)
        link->BeginStop();
    const QDeadlineTimer deadline(kFinishLinksMs);
    bool all = true;
    for (auto& [key, link] : links_)
        all = link->WaitStopped(int(std::max<qint64>(deadline.remainingTime(), 0))) && all;
    // Links that did not stop are kept, and false tells the caller so.
    if (all) links_.clear();
    return all;
}

// ---- the broker

void TBridge::Publish(const QString& topic, const QByteArray& payload, int qos) {
    // This does nothing before Start creates the client.
    if (mqtt_) mqtt_->Publish(topic, payload, true, qos);
}

void TBridge::BrokerConnected() {
    qCInfo(lcBridge) << "connected to the broker";
    Publish(options_.prefix + QStringLiteral("/bridge/state"), "online", 1);
    // Only output and counter set commands are subscribed; the + levels take any module id and
    // point number.
    mqtt_->Subscribe(options_.prefix + QStringLiteral("/+/output/+/set"));
    mqtt_->Subscribe(options_.prefix + QStringLiteral("/+/counter/+/set"));
    // The broker may have lost what it held: everything known goes out again.
    for (auto& [id, s] : modules_)
        PublishModule(s);
}

// Points still at -1 have no known state and are skipped. Topic numbers start at 1. Availability
// is sent even for a module not yet loaded.
void TBridge::PublishModule(TState& s) {
    const QString& id = s.config.id;
    if (s.loaded) {
        Publish(Topic(id, QStringLiteral("info")), InfoPayload(s.info), 1);
        PublishDiscovery(s);
        for (int i = 0; i < s.inputs.size(); ++i)
            if (s.inputs[i] >= 0)
                Publish(Topic(id, QStringLiteral("input/%1").arg(i + 1)), OnOff(s.inputs[i]));
        for (int i = 0; i < s.outputs.size(); ++i)
            if (s.outputs[i] >= 0)
                Publish(Topic(id, QStringLiteral("output/%1").arg(i + 1)), OnOff(s.outputs[i]));
        for (int i = 0; i < s.counters.size(); ++i)
            if (s.counters[i] >= 0)
                Publish(Topic(id, QStringLiteral("counter/%1").arg(i + 1)),
                        QByteArray::number(s.counters[i]));
        if (!s.temperature.isEmpty()) Publish(Topic(id, QStringLiteral("temperature")), s.temperature);
    }
    Publish(Topic(id, QStringLiteral("availability")), s.online ? "online" : "offline", 1);
}

void TBridge::PublishDiscovery(TState& s) {
    if (!options_.discovery) return;
    const QList<TTopicMessage> messages = DiscoveryMessages(options_.prefix, s.config.id, s.info);
    QStringList topics;
    for (const TTopicMessage& m : messages) {
        Publish(m.topic, m.payload, 1);
        topics << m.topic;
    }
    // Points the module no longer has (another module at the address) go away.
    for (const QString& old : s.discoveryTopics)
        if (!topics.contains(old)) Publish(old, QByteArray(), 1);
    s.discoveryTopics = topics;
}

void TBridge::BrokerMessage(const QString& topic, const QByteArray& payload) {
    QString id, error;
    TBridgeCommand command;
    if (!ParseCommand(options_.prefix, topic, payload, id, command, error)) {
        qCWarning(lcBridge).noquote() << "dropped" << topic << ":" << error;
        return;
    }
    const auto it = modules_.find(id);
    if (it == modules_.end()) {
        qCWarning(lcBridge).noquote() << "dropped" << topic << ": no module" << id;
        return;
    }
    TState& s = it->second;
    const bool counter = command.kind == TBridgeCommand::ResetCounter;
    const int count = counter ? s.info.counters : int(s.info.outputNames.size());
    // The number is checked only once the module is loaded; before that, commands go to the link
    // unchecked. With 8 outputs, output/9/set is dropped.
    if (s.loaded && command.number > count) {
        qCWarning(lcBridge).noquote() << "dropped" << topic << ":" << id << "has no"
                                      << (counter ? "counter" : "output") << command.number;
        return;
    }
    // at() relies on AddModule having created a link for every key in modules_.
    links_.at(s.linkKey)->Command(id, command);
}

// ---- what the links report

void TBridge::ModuleLoaded(const QString& id, const TModuleInfo& loaded) {
    const auto it = modules_.find(id);
    if (it == modules_.end()) return;
    TState& s = it->second;
    s.info = loaded;
    // The name from the bridge's configuration replaces the one the module reported.
    s.info.name = s.config.name;
    s.loaded = true;
    s.online = true;
    // Every point is reset to -1, so the next values publish each point once.
    s.inputs = QVector<int>(s.info.inputNames.size(), -1);
    s.outputs = QVector<int>(s.info.outputNames.size(), -1);
    s.counters = QVector<int64_t>(s.info.counters, -1);
    s.temperature.clear();
    Publish(Topic(id, QStringLiteral("info")), InfoPayload(s.info), 1);
    PublishDiscovery(s);
    Publish(Topic(id, QStringLiteral("availability")), "online", 1);
}

// Values already published stay as they are; only availability changes until the module answers
// again.
void TBridge::ModuleLost(const QString& id) {
    const auto it = modules_.find(id);
    if (it == modules_.end()) return;
    it->second.online = false;
    Publish(Topic(id, QStringLiteral("availability")), "offline", 1);
}

void TBridge::SetPoint(TState& s, const QString& kind, QVector<int>& known, int number, bool on) {
    // Numbers outside 1..size are ignored. Only a change is published: a stored 1 and on=true
    // publish nothing, while -1 never equals 0 or 1, so the first report always goes out.
    if (number < 1 || number > known.size() || known[number - 1] == int(on)) return;
    known[number - 1] = on;
    Publish(Topic(s.config.id, kind + QLatin1Char('/') + QString::number(number)), OnOff(on));
}

void TBridge::ModuleValues(const QString& id, const TModuleValues& v) {
    const auto it = modules_.find(id);
    // Values arriving before ModuleLoaded are dropped because the point vectors are not sized yet.
    if (it == modules_.end() || !it->second.loaded) return;
    TState& s = it->second;
    if (!s.online) {
        s.online = true;
        Publish(Topic(id, QStringLiteral("availability")), "online", 1);
    }
    for (int i = 0; i < v.inputs.size(); ++i)
        SetPoint(s, QStringLiteral("input"), s.inputs, i + 1, v.inputs[i]);
    for (int i = 0; i < v.outputs.size(); ++i)
        SetPoint(s, QStringLiteral("output"), s.outputs, i + 1, v.outputs[i]);
    // Both sizes bound the loop, so extra counters in a report are ignored.
    for (int i = 0; i < v.counters.size() && i < s.counters.size(); ++i) {
        if (s.counters[i] == int64_t(v.counters[i])) continue;
        s.counters[i] = v.counters[i];
        Publish(Topic(id, QStringLiteral("counter/%1").arg(i + 1)), QByteArray::number(v.counters[i]));
    }
    if (v.hasTemperature) {
        const QByteArray t = TemperaturePayload(v.temperature);
        // An empty payload from TemperaturePayload is not published.
        if (!t.isEmpty() && t != s.temperature) {
            s.temperature = t;
            Publish(Topic(id, QStringLiteral("temperature")), t);
        }
    }
}

// A single point change, filtered like full values by SetPoint.
void TBridge::ModulePoint(const QString& id, bool output, int number, bool on) {
    const auto it = modules_.find(id);
    if (it == modules_.end() || !it->second.loaded) return;
    TState& s = it->second;
    if (output)
        SetPoint(s, QStringLiteral("output"), s.outputs, number, on);
    else
        SetPoint(s, QStringLiteral("input"), s.inputs, number, on);
}
