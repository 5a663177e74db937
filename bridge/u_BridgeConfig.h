#pragma once
// ralvo-bridge's command line and the modules it serves: profile files (*.rdk,
// given one by one or as every profile of a folder) and ID=SPEC arguments.

#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>

struct TBridgeOptions {
    QString host;
    uint16_t port = 1883;
    QString prefix = QStringLiteral("ralvo");
    bool discovery = true;
    int intervalMs = 500;
    QString user;
    QString passwordFile;
    QString tlsCa;
    QString configFolder;
    QStringList modules; // MODULE arguments as given
};

// One module as configured.
struct TBridgeModule {
    QString id;         // [a-z0-9_-]
    QString name;       // the profile's name, else the ID
    QString connString; // without RAddr
    uint8_t address = 254;
    QString source; // the profile file, or the ID=SPEC argument
    bool operator==(const TBridgeModule& o) const {
        return id == o.id && name == o.name && connString == o.connString && address == o.address;
    }
};

QString BridgeUsage();
// False with a message for a usage error (exit 2); help is set by --help.
bool ParseBridgeArgs(const QStringList& args, TBridgeOptions& options, QString& error, bool& help);

// A module ID made from a profile name: lower case, Czech letters without their
// marks, every other character "_".
QString ModuleIdFromName(const QString& name);
bool IsModuleId(const QString& id);

// The connection a "CONN:…" or "ETH:IP=…" specification names, without opening
// anything. The connection string loses its RAddr, which goes to address.
bool SpecToModule(const QString& spec, TBridgeModule& module, QString& error);
// One profile file as a module (ID from its name).
bool ProfileToModule(const QString& fileName, TBridgeModule& module, QString& error);

// Modules sharing this key share one transport: the connection string's
// settings with their names in lower case, in a fixed order.
QString LinkKey(const QString& connString);

// The modules of the MODULE arguments and of the configuration folder. A module
// that cannot be read is left out with a message in errors (and its source in
// failedSources); a second module of the same ID too.
QList<TBridgeModule> ReadModules(const TBridgeOptions& options, QStringList& errors,
                                 QStringList* failedSources = nullptr);
