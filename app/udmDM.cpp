#include "udmDM.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTextStream>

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
} // namespace

TDM* DM() {
    return gDM;
}

QString DefaultSettingsFileName() {
    const QString base = UserFolder(TUserFolderKind::AppData, {}, false);
    if (base.isEmpty()) return QStringLiteral("RConfig.xml");
    return base + QStringLiteral("/RalvoDesk/RConfig.xml");
}

TDM::TDM(const QString& fileName) {
    SettingsFileName = fileName.isEmpty() ? DefaultSettingsFileName() : fileName;
    const QFileInfo info(SettingsFileName);
    if (info.exists()) {
        QFile file(SettingsFileName);
        if (!file.open(QIODevice::ReadOnly)) {
            qCWarning(lcSettings) << "cannot read" << SettingsFileName << file.errorString();
        } else {
            QDomDocument doc;
            const auto result = doc.setContent(&file);
            if (!result || doc.documentElement().isNull()) {
                // A file we cannot understand stays untouched: the run works without it.
                qCWarning(lcSettings) << "malformed settings file" << SettingsFileName;
            } else {
                Settings = doc;
                SettingsActive = true;
            }
        }
    } else {
        QDir().mkpath(info.absolutePath());
        InitialDocument(Settings);
        SettingsActive = true;
    }
    gDM = this;
}

TDM::~TDM() {
    Save();
    if (gDM == this) gDM = nullptr;
}

bool TDM::Save() {
    if (!SettingsActive) return false;
    try {
        // Always UTF-8: a file that came in another encoding (a Central European
        // code page, Latin-1) would otherwise be written with its old declaration
        // over UTF-8 bytes, or lose the characters that encoding lacks.
        const QDomProcessingInstruction decl = Settings.createProcessingInstruction(
            QStringLiteral("xml"), QStringLiteral("version=\"1.0\" encoding=\"UTF-8\""));
        const QDomNode first = Settings.firstChild();
        if (first.isProcessingInstruction() && first.nodeName() == QLatin1String("xml"))
            Settings.replaceChild(decl, first);
        else
            Settings.insertBefore(decl, first);
        QByteArray bytes;
        {
            QTextStream out(&bytes);
            out.setEncoding(QStringConverter::Utf8);
            Settings.save(out, 2, QDomNode::EncodingFromTextStream);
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
        const QFileInfo info(SettingsFileName);
        QDir().mkpath(info.absolutePath());
        // Written to a temporary file beside the target and renamed over it, so a
        // failed write never leaves a truncated settings file.
        QString reason;
        if (!ReplaceFileWhole(SettingsFileName, bytes, &reason)) {
            qCWarning(lcSettings) << "cannot write" << SettingsFileName << reason;
            return false;
        }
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
