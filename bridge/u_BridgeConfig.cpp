/*
 * Turns ralvo-bridge's command line into TBridgeOptions and the configured modules into
 * TBridgeModule records. ParseBridgeArgs checks each option's value as it reads it and checks the
 * combinations once the loop ends. ReadModules then takes the MODULE arguments first and the
 * configuration folder's *.rdk files second. It turns ID=SPEC arguments through SpecToModule and
 * profile files through ProfileToModule, collecting an error per bad module instead of stopping.
 * Connection strings are kept without RAddr (SettingsOf), and LinkKey reduces them to a form in
 * which modules on the same transport match.
 */
#include "u_BridgeConfig.h"

#include "u_Helpers.h"
#include "u_Profiles.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>

namespace {

// The data port an Ethernet module serves when its records were never changed.
constexpr int kDefaultEthDataPort = 10001;

// Takes both "--name=value" and "--name value". Only the second form advances i past the value, so
// the caller's loop skips it; "--prefix=home" gives "home" and leaves i alone. An option that is
// the last argument and has no inline value fails with "needs a value".
bool TakeValue(const QStringList& args, int& i, QString& value, QString& error) {
    const QString& arg = args[i];
    const int eq = arg.indexOf(QLatin1Char('='));
    if (arg.startsWith(QLatin1String("--")) && eq > 0) {
        value = arg.mid(eq + 1);
        return true;
    }
    if (i + 1 >= args.size()) {
        error = arg + QStringLiteral(" needs a value");
        return false;
    }
    value = args[++i];
    return true;
}

// Splits off a port only when the text has exactly one colon and it is not at position 0.
// "broker:8883" gives host "broker" and port 8883, while "fe80::1" is kept whole as the host and
// port keeps its previous value (1883 by default). A port that is not a number in 1..65535 rejects
// the whole text.
bool ParseHostPort(const QString& text, QString& host, uint16_t& port) {
    QString h = text.trimmed();
    const int colon = h.lastIndexOf(QLatin1Char(':'));
    // A bare IPv6 address has several colons and no port.
    if (colon > 0 && h.indexOf(QLatin1Char(':')) == colon) {
        bool ok = false;
        const int p = h.mid(colon + 1).toInt(&ok);
        if (!ok || p < 1 || p > 65535) return false;
        port = uint16_t(p);
        h = h.left(colon);
    }
    if (h.isEmpty()) return false;
    host = h;
    return true;
}

// Trims every setting, and the name and value on either side of its "=". It drops RAddr in any
// letter case and keeps the order: " provider=TCP ; RAddr=5;host = x" gives "provider=TCP",
// "host=x". A setting without "=" is kept as a bare name.
QStringList SettingsOf(const QString& connString) {
    QStringList out;
    for (const QString& part : connString.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString p = part.trimmed();
        if (p.isEmpty()) continue;
        const int eq = p.indexOf(QLatin1Char('='));
        const QString name = (eq < 0 ? p : p.left(eq)).trimmed();
        if (name.compare(QLatin1String("RAddr"), Qt::CaseInsensitive) == 0) continue;
        out << (eq < 0 ? name : name + QLatin1Char('=') + p.mid(eq + 1).trimmed());
    }
    return out;
}

} // namespace

QString BridgeUsage() {
    return QStringLiteral(
        "usage: ralvo-bridge --broker HOST[:PORT] [--prefix ralvo] [--discovery homeassistant|none]\n"
        "                    [--interval MS] [--user NAME --password-file FILE] [--tls-ca FILE]\n"
        "                    [--config FOLDER] [MODULE ...]\n"
        "Publishes Ralvo modules on an MQTT broker and carries out commands sent there.\n"
        "  --broker HOST[:PORT]   the broker (port 1883 unless given)\n"
        "  --prefix P             first part of every topic (default ralvo)\n"
        "  --discovery D          homeassistant (default): Home Assistant discovery messages; none\n"
        "  --interval MS          polling interval, 100..60000 ms (default 500); slow modules are\n"
        "                         polled less often\n"
        "  --user NAME            broker user name\n"
        "  --password-file FILE   the broker password: the file's first line\n"
        "  --tls-ca FILE          connect with TLS, trusting these certificate authorities\n"
        "  --config FOLDER        serve every profile (*.rdk) in FOLDER; SIGHUP reads it again\n"
        "  MODULE                 a profile file (*.rdk), or ID=SPEC with SPEC as ralvo-desk takes it:\n"
        "                         \"CONN:provider=TCP;host=…;port=…;RAddr=…\" or \"ETH:IP=…\"\n"
        "An ID is [a-z0-9_-]; a profile's is made from its name.\n");
}

// Any "--" option's name is the part before its first "=", so TakeValue can pick up an inline
// value. --help returns true at once, before the required-option checks. A repeated option keeps
// its last value, while MODULE arguments accumulate.
bool ParseBridgeArgs(const QStringList& args, TBridgeOptions& o, QString& error, bool& help) {
    help = false;
    bool haveBroker = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        const QString name = arg.startsWith(QLatin1String("--")) ? arg.section(QLatin1Char('='), 0, 0) : arg;
        QString v;
        if (name == QLatin1String("--help") || name == QLatin1String("-h")) {
            help = true;
            return true;
        }
        if (name == QLatin1String("--broker")) {
            if (!TakeValue(args, i, v, error)) return false;
            if (!ParseHostPort(v, o.host, o.port)) {
                error = QStringLiteral("bad --broker: ") + v;
                return false;
            }
            haveBroker = true;
        } else if (name == QLatin1String("--prefix")) {
            if (!TakeValue(args, i, v, error)) return false;
            // Wildcards or empty levels would make topics nobody can subscribe to exactly.
            static const QRegularExpression ok(QStringLiteral("^[^/#+\\s]+(/[^/#+\\s]+)*$"));
            if (!ok.match(v).hasMatch()) {
                error = QStringLiteral("bad --prefix: ") + v;
                return false;
            }
            o.prefix = v;
        } else if (name == QLatin1String("--discovery")) {
            if (!TakeValue(args, i, v, error)) return false;
            if (v == QLatin1String("homeassistant"))
                o.discovery = true;
            else if (v == QLatin1String("none"))
                o.discovery = false;
            else {
                error = QStringLiteral("bad --discovery: ") + v;
                return false;
            }
        } else if (name == QLatin1String("--interval")) {
            if (!TakeValue(args, i, v, error)) return false;
            bool ok = false;
            const int ms = v.toInt(&ok);
            if (!ok || ms < 100 || ms > 60000) {
                error = QStringLiteral("bad --interval: ") + v;
                return false;
            }
            o.intervalMs = ms;
        } else if (name == QLatin1String("--user")) {
            if (!TakeValue(args, i, o.user, error)) return false;
        } else if (name == QLatin1String("--password-file")) {
            if (!TakeValue(args, i, o.passwordFile, error)) return false;
        } else if (name == QLatin1String("--password")) {
            error = QStringLiteral("the password is read only from a file (--password-file)");
            return false;
        } else if (name == QLatin1String("--tls-ca")) {
            if (!TakeValue(args, i, o.tlsCa, error)) return false;
        } else if (name == QLatin1String("--config")) {
            if (!TakeValue(args, i, o.configFolder, error)) return false;
        } else if (arg.startsWith(QLatin1Char('-'))) {
            error = QStringLiteral("unknown option ") + arg;
            return false;
        } else {
            o.modules << arg;
        }
    }
    // These checks come after the loop, so they hold whatever order the options were given in.
    if (!haveBroker) {
        error = QStringLiteral("--broker is required");
        return false;
    }
    if (!o.passwordFile.isEmpty() && o.user.isEmpty()) {
        error = QStringLiteral("--password-file needs --user");
        return false;
    }
    if (o.modules.isEmpty() && o.configFolder.isEmpty()) {
        error = QStringLiteral("no modules: give MODULE arguments or --config");
        return false;
    }
    return true;
}

QString ModuleIdFromName(const QString& name) {
    // Decomposed, a Czech letter is its base letter and a combining mark.
    const QString decomposed = name.trimmed().normalized(QString::NormalizationForm_D).toLower();
    QString id;
    // Example: "Kuchyň 1" decomposes to "kuchyn", a combining caron, " 1". The caron is skipped
    // and the space becomes "_", giving "kuchyn_1". Letters with no decomposition to a-z, such as
    // Cyrillic, each become "_".
    for (const QChar c : decomposed) {
        if (c.category() == QChar::Mark_NonSpacing) continue;
        const bool plain = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_') ||
                           c == QLatin1Char('-');
        id += plain ? c : QLatin1Char('_');
    }
    return id;
}

bool IsModuleId(const QString& id) {
    // The "+" needs at least one character, so an empty ID fails.
    static const QRegularExpression re(QStringLiteral("^[a-z0-9_-]+$"));
    return re.match(id).hasMatch();
}

// Setting names are lower-cased but values keep their case, then whole settings are sorted.
// "Host=a;provider=TCP;RAddr=3" and "provider=TCP;host=a" both give "host=a;provider=TCP".
QString LinkKey(const QString& connString) {
    QStringList settings = SettingsOf(connString);
    for (QString& s : settings) {
        const int eq = s.indexOf(QLatin1Char('='));
        s = (eq < 0 ? s : s.left(eq)).toLower() + (eq < 0 ? QString() : s.mid(eq));
    }
    std::sort(settings.begin(), settings.end());
    return settings.join(QLatin1Char(';'));
}

bool SpecToModule(const QString& spec, TBridgeModule& module, QString& error) {
    TConnectRec rec;
    QString kind, rest;
    // Only CONN and ETH kinds are accepted, and ParseSpec must also understand the spec.
    if (!SplitSpec(spec.trimmed(), kind, rest) ||
        (kind != QLatin1String("CONN") && kind != QLatin1String("ETH")) || !ParseSpec(spec, rec)) {
        error = QStringLiteral("not a CONN: or ETH: specification: ") + spec;
        return false;
    }
    // For this kind the connection string is built here, not taken from the spec: TCP to rec.IP on
    // kDefaultEthDataPort. The address is fixed at 254.
    if (rec.Kind == 1) {
        // Finding a module by its MAC address takes the configuration exchange,
        // which the bridge does not speak; its IP address is enough for the data channel.
        if (rec.IP == 0) {
            error =
                QStringLiteral("an Ethernet module is served by its IP address (ETH:IP=…), not by MAC: ") +
                spec;
            return false;
        }
        module.connString = QStringLiteral("provider=TCP;host=") + IPToStr(rec.IP) +
                            QStringLiteral(";port=%1").arg(kDefaultEthDataPort);
        module.address = 254;
        return true;
    }
    // For other specs the spec's own string is used without RAddr, and the RAddr value comes from
    // rec.Address. A string that held nothing but RAddr ends up empty and is refused.
    module.connString = SettingsOf(rec.ConnString).join(QLatin1Char(';'));
    module.address = rec.Address;
    if (module.connString.isEmpty()) {
        error = QStringLiteral("empty connection string: ") + spec;
        return false;
    }
    return true;
}

bool ProfileToModule(const QString& fileName, TBridgeModule& module, QString& error) {
    QString connDef, name, description;
    if (!LoadProfile(fileName, connDef, name, description)) {
        error = QStringLiteral("not a profile: ") + fileName;
        return false;
    }
    if (!SpecToModule(connDef, module, error)) {
        error = fileName + QStringLiteral(": ") + error;
        return false;
    }
    // The name is the part before the first ";". When that is empty, the file's complete base name
    // is used, so "kitchen.v2.rdk" gives "kitchen.v2" and the ID "kitchen_v2".
    module.name = name.section(QLatin1Char(';'), 0, 0).trimmed();
    if (module.name.isEmpty()) module.name = QFileInfo(fileName).completeBaseName();
    module.id = ModuleIdFromName(module.name);
    // The absolute path is what duplicate-ID messages show and what ReadModules records for a
    // failed folder file.
    module.source = QFileInfo(fileName).absoluteFilePath();
    // A name of only combining marks gives an empty ID, which is refused here.
    if (!IsModuleId(module.id)) {
        error = fileName + QStringLiteral(": no module ID can be made from the name \"") + module.name +
                QStringLiteral("\"");
        return false;
    }
    return true;
}

// add keeps the first module of each ID and reports later ones. Argument modules are read before
// the folder, so an argument wins over a folder profile of the same ID, and folder files follow in
// name order. failedSources may be null, in which case only errors is filled.
QList<TBridgeModule> ReadModules(const TBridgeOptions& options, QStringList& errors,
                                 QStringList* failedSources) {
    QList<TBridgeModule> out;
    auto add = [&](const TBridgeModule& m) {
        for (const TBridgeModule& o : out)
            if (o.id == m.id) {
                errors << QStringLiteral("module ID \"%1\" given twice (%2, %3); the second is left out")
                              .arg(m.id, o.source, m.source);
                if (failedSources) *failedSources << m.source;
                return;
            }
        out << m;
    };
    auto fail = [&](const QString& source, const QString& error) {
        errors << error;
        if (failedSources) *failedSources << source;
    };
    for (const QString& arg : options.modules) {
        TBridgeModule m;
        QString error;
        const int eq = arg.indexOf(QLatin1Char('='));
        const int colon = arg.indexOf(QLatin1Char(':'));
        // "ID=SPEC": the "=" comes before the specification's ":".
        if (eq > 0 && (colon < 0 || eq < colon)) {
            m.id = arg.left(eq);
            m.name = m.id;
            m.source = arg;
            if (!IsModuleId(m.id)) {
                fail(arg, QStringLiteral("bad module ID \"%1\" (a-z, 0-9, _ and - only)").arg(m.id));
                continue;
            }
            if (!SpecToModule(arg.mid(eq + 1), m, error)) {
                fail(arg, error);
                continue;
            }
            add(m);
        } else if (ProfileToModule(arg, m, error)) {
            add(m);
        } else {
            fail(arg, error);
        }
    }
    if (!options.configFolder.isEmpty()) {
        const QDir dir(options.configFolder);
        // A missing folder is reported, but reading continues: entryList of a missing folder is
        // empty, so no files follow.
        if (!dir.exists()) errors << QStringLiteral("no folder ") + options.configFolder;
        const QStringList files =
            dir.entryList({QStringLiteral("*.rdk")}, QDir::Files | QDir::Readable, QDir::Name);
        for (const QString& f : files) {
            TBridgeModule m;
            QString error;
            if (ProfileToModule(dir.filePath(f), m, error))
                add(m);
            else
                fail(QFileInfo(dir.filePath(f)).absoluteFilePath(), error);
        }
    }
    return out;
}
