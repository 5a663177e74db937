#pragma once
// The settings data module: the per-user settings document (RConfig.xml),
// loaded when the module is created and written back when it is destroyed.
// Every reader and writer works on the document in memory and does nothing
// while the document is inactive (a settings file that could not be read).
// Several copies of the program may share the file: a save writes back only
// the values this copy changed, over what the file holds by then.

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

    // When the document is active: under the lock of the settings file, reads
    // the file again, applies the attributes and elements that changed in
    // Settings since it was loaded or last saved, and replaces the file whole
    // (or leaves it as it was). A file that cannot be read now is left alone.
    // Never throws; true when the file holds this copy's values (nothing to
    // write counts), false when they could not be written.
    bool Save();

    QDomDocument Settings;
    bool SettingsActive = false;
    QString SettingsFileName;

    // The longest a save waits for another copy's save; then it goes on unlocked.
    static constexpr int kLockWaitMs = 5000;

private:
    QDomDocument saved_; // Settings as the file held it when loaded or last saved
};

// Where the lock of a settings file lives: a hidden file beside it (the
// settings file is replaced on every save, so a lock on it would guard nothing).
QString SettingsLockFileName(const QString& settingsFileName);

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
