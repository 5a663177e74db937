#include "udmDM.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QTextStream>

#include "u_FileLock.h"
#include "u_Helpers.h"

Q_LOGGING_CATEGORY(lcSettings, "ralvo.settings", QtCriticalMsg)

namespace {
TDM* gDM = nullptr;

void InitialDocument(QDomDocument& doc) {
    doc = QDomDocument();
    doc.appendChild(doc.createProcessingInstruction(QStringLiteral("xml"),
                                                    QStringLiteral("version=\"1.0\" encoding=\"UTF-8\"")));
    QDomElement root = doc.createElement(QStringLiteral("settings"));
    doc.appendChild(root);
    root.appendChild(doc.createElement(QStringLiteral("recentvalues")));
}

enum class TFileState { Missing, Read, Unreadable };

TFileState ReadSettingsFile(const QString& fileName, QDomDocument& doc) {
    if (!QFileInfo::exists(fileName)) return TFileState::Missing;
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcSettings) << "cannot read" << fileName << file.errorString();
        return TFileState::Unreadable;
    }
    QDomDocument read;
    const auto result = read.setContent(&file);
    if (!result || read.documentElement().isNull()) {
        qCWarning(lcSettings) << "malformed settings file" << fileName;
        return TFileState::Unreadable;
    }
    doc = read;
    return TFileState::Read;
}

// A child element is known by its name and its place among the siblings of that name.
using TElementPath = QList<QPair<QString, int>>;

struct TSettingsChange {
    TElementPath path;
    QString attribute; // empty: the element itself is new
    bool removed = false;
    QString value;
};

QDomElement NthChildElement(const QDomElement& parent, const QString& name, int n) {
    if (parent.isNull()) return {};
    QDomElement e = parent.firstChildElement(name);
    for (int i = 0; i < n && !e.isNull(); ++i)
        e = e.nextSiblingElement(name);
    return e;
}

// What differs in `now` from `was` (null when the element is new): attributes set,
// changed or removed, and new elements. Nothing in the program removes elements.
void CollectChanges(const QDomElement& now, const QDomElement& was, TElementPath& path,
                    QList<TSettingsChange>& out) {
    if (was.isNull()) out.append({path, {}, false, {}});
    const QDomNamedNodeMap attributes = now.attributes();
    for (int i = 0; i < attributes.count(); ++i) {
        const QDomAttr a = attributes.item(i).toAttr();
        if (was.isNull() || !was.hasAttribute(a.name()) || was.attribute(a.name()) != a.value())
            out.append({path, a.name(), false, a.value()});
    }
    if (!was.isNull()) {
        const QDomNamedNodeMap before = was.attributes();
        for (int i = 0; i < before.count(); ++i) {
            const QString name = before.item(i).toAttr().name();
            if (!now.hasAttribute(name)) out.append({path, name, true, {}});
        }
    }
    QHash<QString, int> seen;
    for (QDomElement c = now.firstChildElement(); !c.isNull(); c = c.nextSiblingElement()) {
        const int n = seen[c.tagName()]++;
        path.append({c.tagName(), n});
        CollectChanges(c, NthChildElement(was, c.tagName(), n), path, out);
        path.removeLast();
    }
}

void ApplyChange(QDomDocument& doc, const TSettingsChange& change) {
    QDomElement e = doc.documentElement();
    for (const auto& [name, n] : change.path) {
        QDomElement child = NthChildElement(e, name, n);
        if (child.isNull()) {
            if (change.removed) return; // gone already
            while (child.isNull()) {
                e.appendChild(doc.createElement(name));
                child = NthChildElement(e, name, n);
            }
        }
        e = child;
    }
    if (change.attribute.isEmpty()) return;
    if (change.removed)
        e.removeAttribute(change.attribute);
    else
        e.setAttribute(change.attribute, change.value);
}

QDomDocument Copy(const QDomDocument& doc) {
    return doc.cloneNode(true).toDocument();
}
} // namespace

TDM* DM() {
    return gDM;
}

QString DefaultSettingsFileName() {
    const QString base = UserFolder(TUserFolderKind::AppData, {}, false);
    if (base.isEmpty()) return QStringLiteral("RConfig.xml");
    return base + QStringLiteral("/RalvoDesk/RConfig.xml");
}

QString SettingsLockFileName(const QString& settingsFileName) {
    const QFileInfo info(settingsFileName);
    return info.path() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".lock");
}

TDM::TDM(const QString& fileName) {
    SettingsFileName = fileName.isEmpty() ? DefaultSettingsFileName() : fileName;
    switch (ReadSettingsFile(SettingsFileName, Settings)) {
    case TFileState::Read:
        SettingsActive = true;
        break;
    case TFileState::Missing:
        QDir().mkpath(QFileInfo(SettingsFileName).absolutePath());
        InitialDocument(Settings);
        SettingsActive = true;
        break;
    case TFileState::Unreadable:
        // A file we cannot understand stays untouched: the run works without it.
        break;
    }
    if (SettingsActive) saved_ = Copy(Settings);
    gDM = this;
}

TDM::~TDM() {
    Save();
    if (gDM == this) gDM = nullptr;
}

bool TDM::Save() {
    if (!SettingsActive || Settings.documentElement().isNull()) return false;
    try {
        QList<TSettingsChange> changes;
        TElementPath path;
        CollectChanges(Settings.documentElement(), saved_.documentElement(), path, changes);

        const QFileInfo info(SettingsFileName);
        QDir().mkpath(info.absolutePath());
        // Another copy of the program may be saving the same file; a copy that
        // hangs holding the lock delays this one only so long.
        const TFileLock lock(SettingsLockFileName(SettingsFileName), kLockWaitMs);
        if (!lock.Locked()) qCWarning(lcSettings) << "saving without the lock of" << SettingsFileName;
        QDomDocument doc;
        switch (ReadSettingsFile(SettingsFileName, doc)) {
        case TFileState::Read:
            if (changes.isEmpty()) return true;
            break;
        case TFileState::Missing:
            InitialDocument(doc);
            break;
        case TFileState::Unreadable:
            // Whatever it holds now is not ours to overwrite.
            return false;
        }
        for (const TSettingsChange& change : changes)
            ApplyChange(doc, change);

        // Always UTF-8: a file that came in another encoding (a Central European
        // code page, Latin-1) would otherwise be written with its old declaration
        // over UTF-8 bytes, or lose the characters that encoding lacks.
        const QDomProcessingInstruction decl = doc.createProcessingInstruction(
            QStringLiteral("xml"), QStringLiteral("version=\"1.0\" encoding=\"UTF-8\""));
        const QDomNode first = doc.firstChild();
        if (first.isProcessingInstruction() && first.nodeName() == QLatin1String("xml"))
            doc.replaceChild(decl, first);
        else
            doc.insertBefore(decl, first);
        QByteArray bytes;
        {
            QTextStream out(&bytes);
            out.setEncoding(QStringConverter::Utf8);
            doc.save(out, 2, QDomNode::EncodingFromTextStream);
            out.flush();
            if (out.status() != QTextStream::Ok) return false;
        }
        // The parser lets a few things into the document (control characters in
        // names) that make the written text unreadable; such a text never
        // replaces a file that could be read, or the next run starts without settings.
        if (!QDomDocument().setContent(bytes)) {
            qCWarning(lcSettings) << "settings not written: the document would not read back"
                                  << SettingsFileName;
            return false;
        }
        // Written to a temporary file beside the target and renamed over it, so a
        // failed write never leaves a truncated settings file.
        QString reason;
        if (!ReplaceFileWhole(SettingsFileName, bytes, &reason)) {
            qCWarning(lcSettings) << "cannot write" << SettingsFileName << reason;
            return false;
        }
        saved_ = Copy(Settings);
        return true;
    } catch (...) {
        return false;
    }
}

QDomElement FindChildElement(const QDomNode& parent, const QString& name) {
    if (parent.isNull()) return {};
    return parent.firstChildElement(name);
}

QDomElement ChildElement(QDomNode parent, const QString& name) {
    if (parent.isNull()) return {};
    QDomElement e = parent.firstChildElement(name);
    if (e.isNull()) {
        QDomDocument doc = parent.isDocument() ? parent.toDocument() : parent.ownerDocument();
        e = doc.createElement(name);
        parent.appendChild(e);
    }
    return e;
}

QDomElement SettingsElement(const QString& name, bool create) {
    TDM* dm = DM();
    if (!dm || !dm->SettingsActive) return {};
    QDomElement root = dm->Settings.documentElement();
    if (root.isNull()) return {};
    return create ? ChildElement(root, name) : FindChildElement(root, name);
}
