// The file-type registry on a freedesktop desktop. The registry's ".rdk" key
// maps to a shared-mime-info package (glob → MIME type) plus the type's default
// application in mimeapps.list; the class key "<class>\Shell\Open\Command" maps
// to the desktop entry <class>.desktop and its Exec line.
#include "u_FileType.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <optional>

#include "u_Helpers.h"

Q_LOGGING_CATEGORY(lcFileType, "ralvo.filetype", QtCriticalMsg)

namespace {

const QString kDefaultSection = QStringLiteral("[Default Applications]");

// ".rdk" for "rdk" or ".rdk"; empty when the extension could name anything but
// a plain suffix (it becomes part of a file name and a glob).
QString NormalExtension(const QString& extension) {
    QString ext = extension.trimmed();
    if (!ext.startsWith(QLatin1Char('.'))) ext.prepend(QLatin1Char('.'));
    static const QRegularExpression valid(QStringLiteral("^\\.[A-Za-z0-9_+-]+$"));
    return valid.match(ext).hasMatch() ? ext : QString();
}

// A desktop entry id: the class name is used as a file name, so no path parts.
bool ValidClassName(const QString& className) {
    static const QRegularExpression valid(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9_.-]*$"));
    return valid.match(className).hasMatch();
}

QString XdgHome(const char* variable, const QString& fallback) {
    const QString value = QString::fromLocal8Bit(qgetenv(variable));
    // Relative values are invalid in the base-directory rules and are ignored.
    return (!value.isEmpty() && QDir::isAbsolutePath(value)) ? value : fallback;
}

QString DataHome() {
    return UserFolder(TUserFolderKind::AppData, {}, false);
}
QString ConfigHome() {
    return XdgHome("XDG_CONFIG_HOME", QDir::homePath() + QStringLiteral("/.config"));
}
QString MimeFolder() {
    return DataHome() + QStringLiteral("/mime");
}
QString ApplicationsFolder() {
    return DataHome() + QStringLiteral("/applications");
}
QString MimeAppsList() {
    return ConfigHome() + QStringLiteral("/mimeapps.list");
}

QString PackageFile(const QString& ext) {
    return MimeFolder() + QStringLiteral("/packages/ralvodesk-") + ext.mid(1).toLower() +
           QStringLiteral(".xml");
}
QString DesktopFile(const QString& className) {
    return ApplicationsFolder() + QLatin1Char('/') + className + QStringLiteral(".desktop");
}

bool WriteWhole(const QString& fileName, const QByteArray& data) {
    if (!QDir().mkpath(QFileInfo(fileName).absolutePath())) return false;
    return ReplaceFileWhole(fileName, data);
}

bool ReadLines(const QString& fileName, QStringList& lines) {
    lines.clear();
    QFile file(fileName);
    if (!file.exists()) return true;
    if (!file.open(QIODevice::ReadOnly)) return false;
    lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    for (QString& l : lines)
        if (l.endsWith(QLatin1Char('\r'))) l.chop(1);
    return true;
}

// Escapes of desktop-entry string values (applied on top of the Exec quoting).
QString EscapeValue(const QString& v) {
    QString r;
    for (QChar c : v) {
        if (c == QLatin1Char('\\'))
            r += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            r += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            r += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r'))
            r += QStringLiteral("\\r");
        else
            r += c;
    }
    return r;
}

QString UnescapeValue(const QString& v) {
    QString r;
    for (qsizetype i = 0; i < v.size(); ++i) {
        if (v[i] != QLatin1Char('\\') || i + 1 == v.size()) {
            r += v[i];
            continue;
        }
        const QChar n = v[++i];
        if (n == QLatin1Char('s'))
            r += QLatin1Char(' ');
        else if (n == QLatin1Char('n'))
            r += QLatin1Char('\n');
        else if (n == QLatin1Char('t'))
            r += QLatin1Char('\t');
        else if (n == QLatin1Char('r'))
            r += QLatin1Char('\r');
        else
            r += n;
    }
    return r;
}

// The value of `key` in `section` of an INI-style file, found as written.
bool FindKey(const QStringList& lines, const QString& section, const QString& key, QString& value) {
    bool inSection = false;
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inSection = line == section;
            continue;
        }
        if (!inSection) continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq > 0 && line.left(eq).trimmed() == key) {
            value = line.mid(eq + 1).trimmed();
            return true;
        }
    }
    return false;
}

QStringList SplitList(const QString& value) {
    QStringList r;
    for (const QString& p : value.split(QLatin1Char(';'))) {
        const QString t = p.trimmed();
        if (!t.isEmpty()) r << t;
    }
    return r;
}

// Rewrites the list of `mime` in [Default Applications] of mimeapps.list with
// `edit`; every other line stays as it was. An empty list removes the line.
bool EditDefaultApps(const QString& mime, const std::function<QStringList(QStringList)>& edit) {
    const QString fileName = MimeAppsList();
    QStringList lines;
    if (!ReadLines(fileName, lines)) return false;
    const QStringList before = lines;
    qsizetype sectionAt = -1, keyAt = -1, sectionEnd = lines.size();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            if (sectionAt >= 0 && sectionEnd == lines.size()) sectionEnd = i;
            if (line == kDefaultSection && sectionAt < 0) sectionAt = i;
            continue;
        }
        if (sectionAt >= 0 && sectionEnd == lines.size() && keyAt < 0) {
            const qsizetype eq = line.indexOf(QLatin1Char('='));
            if (eq > 0 && line.left(eq).trimmed() == mime) keyAt = i;
        }
    }
    QStringList list;
    if (keyAt >= 0) list = SplitList(lines[keyAt].mid(lines[keyAt].indexOf(QLatin1Char('=')) + 1));
    list = edit(list);
    const QString newLine = mime + QLatin1Char('=') + list.join(QLatin1Char(';')) + QLatin1Char(';');
    if (keyAt >= 0) {
        if (list.isEmpty())
            lines.removeAt(keyAt);
        else
            lines[keyAt] = newLine;
    } else if (!list.isEmpty()) {
        if (sectionAt < 0) {
            if (!lines.isEmpty() && !lines.last().trimmed().isEmpty()) lines << QString();
            lines << kDefaultSection << newLine;
        } else {
            // After the section's last non-blank line.
            qsizetype at = sectionEnd;
            while (at > sectionAt + 1 && lines[at - 1].trimmed().isEmpty())
                --at;
            lines.insert(at, newLine);
        }
    }
    if (lines == before) return true;
    return WriteWhole(fileName, (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
}

// Refreshes the caches of the user's own folders only: both tools are given
// the folder to work on and touch nothing else. They are started and left to
// finish on their own: the caches only speed up the desktop's look-ups, and the
// user-interface thread does not wait for helper programs.
void RunUpdateTool(const QString& tool, const QString& folder) {
    const QString exe = QStandardPaths::findExecutable(tool);
    if (exe.isEmpty() || !QFileInfo(folder).isDir()) return;
    QProcess p;
    p.setProgram(exe);
    p.setArguments({folder});
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    if (!p.startDetached()) qCWarning(lcFileType) << "could not start" << exe;
}

// The type's applications in [Default Applications], first the default.
QStringList DefaultApps(const QString& mime) {
    QStringList lines;
    QString value;
    ReadLines(MimeAppsList(), lines);
    FindKey(lines, kDefaultSection, mime, value);
    return SplitList(value);
}

// The open command of the desktop entry, or nothing when there is no readable entry.
std::optional<QString> EntryCommand(const QString& className) {
    QStringList entry;
    if (!QFileInfo(DesktopFile(className)).isReadable() || !ReadLines(DesktopFile(className), entry))
        return {};
    QString exec;
    FindKey(entry, QStringLiteral("[Desktop Entry]"), QStringLiteral("Exec"), exec);
    return UnescapeValue(exec);
}

QByteArray PackageXml(const QString& ext, const QString& mime) {
    QString x;
    x += QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    x += QStringLiteral("<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n");
    x += QStringLiteral("  <mime-type type=\"%1\">\n").arg(mime);
    x += QStringLiteral("    <comment>Ralvo Desk connection profile</comment>\n");
    x += QStringLiteral("    <comment xml:lang=\"cs\">Profil připojení Ralvo Desk</comment>\n");
    x += QStringLiteral("    <glob pattern=\"*%1\"/>\n").arg(ext);
    x += QStringLiteral("  </mime-type>\n</mime-info>\n");
    return x.toUtf8();
}

QByteArray DesktopEntry(const QString& command, const QString& mime) {
    QString d;
    d += QStringLiteral("[Desktop Entry]\n");
    d += QStringLiteral("Type=Application\n");
    d += QStringLiteral("Name=Ralvo Desk\n");
    d += QStringLiteral("Comment=Otevře profil připojení Ralvo Desk\n");
    d += QStringLiteral("Exec=") + EscapeValue(command) + QLatin1Char('\n');
    d += QStringLiteral("MimeType=") + mime + QStringLiteral(";\n");
    d += QStringLiteral("NoDisplay=true\n");
    d += QStringLiteral("Terminal=false\n");
    return d.toUtf8();
}

} // namespace

QString FileTypeMimeType(const QString& extension) {
    const QString ext = NormalExtension(extension).toLower();
    if (ext.isEmpty() || ext == QLatin1String(".rdk")) return QStringLiteral("application/x-ralvodesk");
    return QStringLiteral("application/x-ralvodesk-") + ext.mid(1);
}

QString FileOpenCommand() {
    // Exec quoting: inside double quotes ", `, $ and \ take a backslash; a
    // literal % is doubled so that only %f is a field code.
    QString path;
    for (QChar c : QCoreApplication::applicationFilePath()) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            path += QLatin1Char('\\');
        if (c == QLatin1Char('%')) path += QLatin1Char('%');
        path += c;
    }
    return QLatin1Char('"') + path + QStringLiteral("\" OPEN %f");
}

bool RegisterFileType(const QString& extension, const QString& className, const QString& command) {
    const QString ext = NormalExtension(extension);
    if (ext.isEmpty() || className.isEmpty() || !ValidClassName(className)) return false;
    const QString mime = FileTypeMimeType(ext);
    bool ok = WriteWhole(PackageFile(ext), PackageXml(ext, mime));
    const QString id = className + QStringLiteral(".desktop");
    ok = EditDefaultApps(mime,
                         [&](QStringList list) {
                             list.removeAll(id);
                             list.prepend(id);
                             return list;
                         }) &&
         ok;
    if (!command.isEmpty()) ok = WriteWhole(DesktopFile(className), DesktopEntry(command, mime)) && ok;
    RunUpdateTool(QStringLiteral("update-mime-database"), MimeFolder());
    if (!command.isEmpty()) RunUpdateTool(QStringLiteral("update-desktop-database"), ApplicationsFolder());
    if (!ok) qCWarning(lcFileType) << "registering" << ext << "failed";
    return ok;
}

bool UnregisterFileType(const QString& extension, const QString& className) {
    const QString ext = NormalExtension(extension);
    if (ext.isEmpty() || !ValidClassName(className)) return false;
    const QString mime = FileTypeMimeType(ext);
    bool ok = true;
    if (QFileInfo::exists(PackageFile(ext))) ok = QFile::remove(PackageFile(ext));
    // Only our own entry leaves the list; another default the user chose stays.
    const QString id = className + QStringLiteral(".desktop");
    ok = EditDefaultApps(mime,
                         [&](QStringList list) {
                             list.removeAll(id);
                             return list;
                         }) &&
         ok;
    if (QFileInfo::exists(DesktopFile(className))) ok = QFile::remove(DesktopFile(className)) && ok;
    RunUpdateTool(QStringLiteral("update-mime-database"), MimeFolder());
    RunUpdateTool(QStringLiteral("update-desktop-database"), ApplicationsFolder());
    return ok;
}

bool IsFileTypeRegistered(const QString& extension, const QString& className, const QString& command) {
    const QString ext = NormalExtension(extension);
    if (ext.isEmpty()) return false;
    {
        QFile package(PackageFile(ext));
        if (!package.open(QIODevice::ReadOnly)) return false;
    }
    const QStringList list = DefaultApps(FileTypeMimeType(ext));
    QString current = list.isEmpty() ? QString() : list.first();
    if (current.endsWith(QLatin1String(".desktop"))) current.chop(8);
    bool result = current.toLower() == className.toLower();
    if (!command.isEmpty() && ValidClassName(className)) {
        if (const auto exec = EntryCommand(className))
            result = result && exec->toLower() == command.toLower();
    }
    return result;
}

bool FileTypeHasOtherDefault(const QString& extension, const QString& className) {
    const QString ext = NormalExtension(extension);
    if (ext.isEmpty()) return false;
    const QStringList list = DefaultApps(FileTypeMimeType(ext));
    return !list.isEmpty() && list.first().toLower() != (className + QStringLiteral(".desktop")).toLower();
}

bool RefreshFileType(const QString& extension, const QString& className, const QString& command) {
    const QString ext = NormalExtension(extension);
    if (ext.isEmpty() || command.isEmpty() || !ValidClassName(className)) return false;
    const auto exec = EntryCommand(className);
    if (!exec || exec->toLower() == command.toLower()) return false;
    const QString mime = FileTypeMimeType(ext);
    bool ok = WriteWhole(DesktopFile(className), DesktopEntry(command, mime));
    const QByteArray package = PackageXml(ext, mime);
    bool packageWritten = false;
    {
        QFile f(PackageFile(ext));
        if (!f.open(QIODevice::ReadOnly) || f.readAll() != package) packageWritten = true;
    }
    if (packageWritten) ok = WriteWhole(PackageFile(ext), package) && ok;
    // A type without a default gets ours; a default the user chose stays.
    const QString id = className + QStringLiteral(".desktop");
    ok = EditDefaultApps(mime,
                         [&](QStringList list) {
                             if (list.isEmpty()) list << id;
                             return list;
                         }) &&
         ok;
    if (packageWritten) RunUpdateTool(QStringLiteral("update-mime-database"), MimeFolder());
    RunUpdateTool(QStringLiteral("update-desktop-database"), ApplicationsFolder());
    if (!ok) qCWarning(lcFileType) << "refreshing" << ext << "failed";
    return ok;
}
