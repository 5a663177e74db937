// The .rdk association on real files in temporary XDG folders.
#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStandardPaths>
#include <gtest/gtest.h>
#include <optional>

#include "app_test_util.h"
#include "u_FileType.h"
#include "udmDM.h"
#include "ufGlobalSet.h"

namespace {

const QString kExt = QStringLiteral(".rdk");
const QString kClass = QStringLiteral("RalvoDeskFile");
const QString kOldCommand = QStringLiteral("\"/old/place/ralvo-desk\" OPEN %f");

QStringList FilesUnder(const QString& folder) {
    QStringList r;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        r << it.next().mid(folder.size());
    r.sort();
    return r;
}

QString PackageFile(const TTempXdg& x) {
    return x.Data() + QStringLiteral("/mime/packages/ralvodesk-rdk.xml");
}
QString DesktopFile(const TTempXdg& x) {
    return x.Data() + QStringLiteral("/applications/RalvoDeskFile.desktop");
}
QString MimeApps(const TTempXdg& x) {
    return x.Config() + QStringLiteral("/mimeapps.list");
}

} // namespace

TEST(FileType, RegisterCheckUnregister) {
    TTempXdg xdg;
    const QString command = FileOpenCommand();
    EXPECT_TRUE(command.startsWith(QLatin1Char('"')));
    EXPECT_TRUE(command.endsWith(QStringLiteral("\" OPEN %f")));
    EXPECT_FALSE(IsFileTypeRegistered(kExt, kClass, {}));

    ASSERT_TRUE(RegisterFileType(QStringLiteral("rdk"), kClass, command)); // the "." is added
    const QString package = QString::fromUtf8(ReadAll(PackageFile(xdg)));
    EXPECT_TRUE(package.contains(QStringLiteral("<mime-type type=\"application/x-ralvodesk\">")));
    EXPECT_TRUE(package.contains(QStringLiteral("<glob pattern=\"*.rdk\"/>")));
    const QString entry = QString::fromUtf8(ReadAll(DesktopFile(xdg)));
    EXPECT_TRUE(entry.startsWith(QStringLiteral("[Desktop Entry]\n")));
    EXPECT_TRUE(entry.contains(QStringLiteral("\nMimeType=application/x-ralvodesk;\n")));
    EXPECT_EQ(QString::fromUtf8(ReadAll(MimeApps(xdg))),
              QStringLiteral("[Default Applications]\napplication/x-ralvodesk=RalvoDeskFile.desktop;\n"));
    if (!QStandardPaths::findExecutable(QStringLiteral("update-mime-database")).isEmpty()) {
        // The cache was rebuilt in the user's own MIME folder (and only there).
        EXPECT_TRUE(QFile::exists(xdg.Data() + QStringLiteral("/mime/application/x-ralvodesk.xml")));
    }

    struct Check {
        QString className, command;
        bool registered;
    };
    const QList<Check> checks = {
        {kClass, {}, true},
        {QStringLiteral("ralvodeskfile"), {}, true},
        {kClass, command, true},
        {kClass, command.toUpper(), true},
        {kClass, kOldCommand, false},
        {QStringLiteral("OtherClass"), {}, false},
        {QStringLiteral("OtherClass"), command, false},
    };
    for (const Check& c : checks) {
        SCOPED_TRACE((c.className + QLatin1Char(' ') + c.command).toStdString());
        EXPECT_EQ(IsFileTypeRegistered(kExt, c.className, c.command), c.registered);
    }
    // Without the desktop entry the command cannot be compared: the default application decides.
    ASSERT_TRUE(QFile::remove(DesktopFile(xdg)));
    EXPECT_TRUE(IsFileTypeRegistered(kExt, kClass, kOldCommand));

    ASSERT_TRUE(RegisterFileType(kExt, kClass, command));
    EXPECT_TRUE(UnregisterFileType(kExt, kClass));
    EXPECT_FALSE(QFile::exists(PackageFile(xdg)));
    EXPECT_FALSE(QFile::exists(DesktopFile(xdg)));
    EXPECT_FALSE(IsFileTypeRegistered(kExt, kClass, {}));
    EXPECT_EQ(ReadAll(MimeApps(xdg)), QByteArray("[Default Applications]\n"));
}

TEST(FileType, OpenCommandSurvivesDesktopEntryEscapes) {
    TTempXdg xdg;
    const QString command = QStringLiteral("\"/opt/r\\\\alvo \\$x/desk\" OPEN %f");
    ASSERT_TRUE(RegisterFileType(kExt, kClass, command));
    EXPECT_TRUE(QString::fromUtf8(ReadAll(DesktopFile(xdg)))
                    .contains(QStringLiteral("\nExec=\"/opt/r\\\\\\\\alvo \\\\$x/desk\" OPEN %f\n")));
    EXPECT_TRUE(IsFileTypeRegistered(kExt, kClass, command));
}

TEST(FileType, OtherAssociationsOfTheUserStay) {
    TTempXdg xdg;
    const QByteArray original = "[Added Associations]\n"
                                "text/plain=gedit.desktop;\n"
                                "\n"
                                "[Default Applications]\n"
                                "text/plain=org.gnome.gedit.desktop;\n"
                                "application/pdf=evince.desktop;\n"
                                "\n"
                                "[Removed Associations]\n"
                                "image/png=foo.desktop;\n";
    WriteAll(MimeApps(xdg), original);
    ASSERT_TRUE(RegisterFileType(kExt, kClass, FileOpenCommand()));
    EXPECT_EQ(ReadAll(MimeApps(xdg)),
              QByteArray(original).replace("application/pdf=evince.desktop;\n",
                                           "application/pdf=evince.desktop;\n"
                                           "application/x-ralvodesk=RalvoDeskFile.desktop;\n"));
    ASSERT_TRUE(UnregisterFileType(kExt, kClass));
    EXPECT_EQ(ReadAll(MimeApps(xdg)), original);

    // A default the user picked keeps its place behind ours and survives the removal.
    const QByteArray picked = "[Default Applications]\napplication/x-ralvodesk=other.desktop;\n";
    WriteAll(MimeApps(xdg), picked);
    ASSERT_TRUE(RegisterFileType(kExt, kClass, FileOpenCommand()));
    EXPECT_EQ(
        ReadAll(MimeApps(xdg)),
        QByteArray("[Default Applications]\napplication/x-ralvodesk=RalvoDeskFile.desktop;other.desktop;\n"));
    ASSERT_TRUE(UnregisterFileType(kExt, kClass));
    EXPECT_EQ(ReadAll(MimeApps(xdg)), picked);
}

TEST(FileType, NamesThatCouldLeaveTheFoldersWriteNothing) {
    const QList<std::pair<QString, QString>> cases = {
        {QStringLiteral("../x"), kClass},
        {QStringLiteral("r/dk"), kClass},
        {QStringLiteral("*"), kClass},
        {QStringLiteral("."), kClass},
        {kExt, QStringLiteral("../../evil")},
        {kExt, QStringLiteral("a/b")},
        {kExt, QString()},
        {kExt, QStringLiteral(".hidden")},
    };
    for (const auto& [ext, cls] : cases) {
        SCOPED_TRACE((ext + QLatin1Char(' ') + cls).toStdString());
        TTempXdg xdg;
        EXPECT_FALSE(RegisterFileType(ext, cls, FileOpenCommand()));
        EXPECT_FALSE(UnregisterFileType(ext, cls));
        EXPECT_TRUE(FilesUnder(xdg.Data()).isEmpty()) << FilesUnder(xdg.Data()).join(' ').toStdString();
        EXPECT_TRUE(FilesUnder(xdg.Config()).isEmpty());
    }
}

TEST(FileType, ApplyingGlobalSettingsKeepsTheAssociationAsStored) {
    enum Before { None, Current, Old };
    struct Case {
        const char* name;
        Before before;
        std::optional<QString> assoc; // nullopt: no attribute
        bool globalElement;
        Before after;
    };
    const QList<Case> cases = {
        {"asked for and missing", None, QStringLiteral("True"), true, Current},
        {"switched off", Current, QStringLiteral("False"), true, None},
        {"program moved", Old, QStringLiteral("True"), true, Current},
        {"not stored, registered elsewhere", Old, std::nullopt, true, Current},
        {"not stored, not registered", None, std::nullopt, true, None},
        {"no global element", Old, std::nullopt, false, Old},
        {"unreadable value counts as not stored", None, QStringLiteral("maybe"), true, None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTempXdg xdg;
        if (c.before != None)
            RegisterFileType(kExt, kClass, c.before == Current ? FileOpenCommand() : kOldCommand);
        TDM dm;
        if (c.globalElement) {
            QDomElement e = SettingsElement(QStringLiteral("global"), true);
            e.setAttribute(QStringLiteral("pwd"), QString());
            if (c.assoc) e.setAttribute(QStringLiteral("assoc"), *c.assoc);
        }
        ApplyGlobalSettings();
        EXPECT_EQ(IsFileTypeRegistered(kExt, kClass, {}), c.after != None);
        if (c.after != None) {
            EXPECT_TRUE(
                IsFileTypeRegistered(kExt, kClass, c.after == Current ? FileOpenCommand() : kOldCommand));
        }
        // The dialog shows what is stored, else what the desktop has now.
        TfGlobalSet dlg;
        EXPECT_EQ(dlg.chAssoc->isChecked(), c.after != None);
    }
}
