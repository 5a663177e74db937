#pragma once
// The settings data module: the per-user settings document (RConfig.xml),
// loaded when the module is created and written back when it is destroyed.
// Every reader and writer works on the document in memory and does nothing
// while the document is inactive (a settings file that could not be read).

#include <QDomDocument>
#include <QDomElement>
#include <QString>

class TDM {
public:
    // An empty name means UserFolder(AppData)/RalvoDesk/RConfig.xml. Loads the
    // file; any error leaves the document inactive for the whole run.
    explicit TDM(const QString& fileName = {});
    ~TDM(); // Save()
    TDM(const TDM&) = delete;
    TDM& operator=(const TDM&) = delete;

    // Writes the document when it is active: the file is replaced whole or left
    // as it was. Never throws; false when nothing was written.
    bool Save();

    QDomDocument Settings;
    bool SettingsActive = false;
    QString SettingsFileName;
};

// The process-wide instance (set by the constructor, cleared by the destructor) or nullptr.
TDM* DM();

// "<per-user data folder>/RalvoDesk/RConfig.xml", or "RConfig.xml" when the
// data folder is unknown.
QString DefaultSettingsFileName();

// The first child element of `parent` named `name`, or a null element.
QDomElement FindChildElement(const QDomNode& parent, const QString& name);
// The same, appended to `parent` when missing (null when `parent` is null).
QDomElement ChildElement(QDomNode parent, const QString& name);
// The root's child `name` of the active settings document; created when asked
// and missing. Null when there is no active document (or no such child).
QDomElement SettingsElement(const QString& name, bool create = false);
