// The .rdk association on real files in temporary XDG folders.
#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sys/stat.h>

#include "app_test_util.h"
#include "u_FileType.h"
#include "udmDM.h"
#include "ufGlobalSet.h"

namespace {

// Given with its dot here; RegisterFileType also takes "rdk" and adds the dot itself, as the first
// test shows.
const QString kExt = QStringLiteral(".rdk");
const QString kClass = QStringLiteral("RalvoDeskFile");
// A quoted program path unlike FileOpenCommand(), used as a desktop entry written by a program at
// another place; IsFileTypeRegistered reports false for it while our entry holds the current
// command.
const QString kOldCommand = QStringLiteral("\"/old/place/ralvo-desk\" OPEN %f");
// SetUp writes one shell script under each of these names and puts their folder first on PATH, so
// runs started by RegisterFileType reach the scripts.
const char* const kTools[] = {"update-mime-database", "update-desktop-database"};

// Paths come back relative to the folder but keep their leading '/', so folder + name rebuilds the
// full path; sorting makes two listings comparable whatever order the iterator visits files in.
QStringList FilesUnder(const QString& folder) {
    QStringList r;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        r << it.next().mid(folder.size());
    r.sort();
    return r;
}

// Every file under the folders with its inode and size: a file replaced whole
// gets a new inode even when its bytes stay the same.
std::map<QString, std::pair<ino_t, off_t>> Snapshot(const QStringList& folders) {
    // Keyed by full path, so both folders can share one map; comparing two snapshots tells whether
    // any file was created, removed or replaced.
    std::map<QString, std::pair<ino_t, off_t>> r;
    for (const QString& folder : folders)
        for (const QString& name : FilesUnder(folder)) {
            struct stat st {};
            // A file that vanishes between the listing and the stat is left out rather than
            // failing the snapshot.
            if (::stat(QFile::encodeName(folder + name).constData(), &st) == 0)
                r[folder + name] = {st.st_ino, st.st_size};
        }
    return r;
}

// Where RegisterFileType puts the MIME package, the desktop entry and the default-application list
// inside the temporary XDG folders.
QString PackageFile(const TTempXdg& x) {
    return x.Data() + QStringLiteral("/mime/packages/ralvodesk-rdk.xml");
}
QString DesktopFile(const TTempXdg& x) {
    return x.Data() + QStringLiteral("/applications/RalvoDeskFile.desktop");
}
QString MimeApps(const TTempXdg& x) {
    return x.Config() + QStringLiteral("/mimeapps.list");
}

// The desktop's cache tools are stand-ins here: each run is noted in a log
// outside the XDG folders and, while the hold file exists, waits before it
// finishes. The real tools would go on writing into folders a test removes.
class FileTypeTest : public ::testing::Test {
protected:
    // Looked up before PATH is changed below, so the real tool is found and not the script of the
    // same name.
    void SetUp() override {
        realMimeTool_ = QStandardPaths::findExecutable(QStringLiteral("update-mime-database"));
        for (const char* tool : kTools) {
            const QString script = tools_.filePath(QString::fromLatin1(tool));
            // Each script logs "start <tool> <first argument>", then polls every 0.05 s while the
            // hold file exists, giving up after 600 polls (30 s), and finally logs "done <tool>".
            WriteAll(script,
                     QStringLiteral("#!/bin/sh\n"
                                    "echo \"start %1 $1\" >> '%2'\n"
                                    "n=0\n"
                                    "while [ -e '%3' ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done\n"
                                    "echo \"done %1\" >> '%2'\n")
                         .arg(QString::fromLatin1(tool), LogFile(), HoldFile())
                         .toUtf8());
            // Owner read, write and execute only, enough for the shell to run it.
            QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        // The scripts' folder goes first so its names shadow the system tools; oldPath_ was read
        // at construction, before this change.
        qputenv("PATH", QFile::encodeName(tools_.path()) + ':' + oldPath_);
    }
    // The hold file goes first, otherwise running scripts keep waiting up to 30 s; WaitForTools(0)
    // then waits until every started script logged "done" before PATH is restored.
    void TearDown() override {
        QFile::remove(HoldFile());
        WaitForTools(0);
        qputenv("PATH", oldPath_);
    }

    QString LogFile() const { return tools_.filePath(QStringLiteral("runs.log")); }
    QString HoldFile() const { return tools_.filePath(QStringLiteral("hold")); }
    // Returns the rest of each log line after the prefix, e.g. "start update-mime-database
    // /x/mime" gives "update-mime-database /x/mime" for "start", and "done update-mime-database"
    // gives "update-mime-database" for "done".
    QStringList Runs(const char* what) const {
        QStringList r;
        for (const QString& line : QString::fromUtf8(ReadAll(LogFile())).split(QLatin1Char('\n')))
            if (line.startsWith(QLatin1String(what) + QLatin1Char(' ')))
                r << line.mid(int(qstrlen(what)) + 1);
        return r;
    }
    // Until at least `started` tools started and every started one finished; false
    // when that did not happen within the limit.
    bool WaitForTools(int started) const {
        // 1500 passes of 20 ms, about 30 s; the log is read again on each pass.
        for (int i = 0; i < 1500; ++i) {
            const qsizetype n = Runs("start").size();
            // With started 0 this only needs every logged start to have its done line.
            if (n >= started && Runs("done").size() == n) return true;
            QThread::msleep(20);
        }
        return false;
    }

    // Empty when the desktop's MIME tool is not installed; the test then skips running it.
    QString realMimeTool_;

private:
    // Holds the scripts and the run log; both go away with the fixture.
    QTemporaryDir tools_;
    QByteArray oldPath_ = qgetenv("PATH");
};

} // namespace

TEST_F(FileTypeTest, RegisterCheckUnregister) {
    TTempXdg xdg;
    // The command quotes the program path and ends in OPEN %f.
    const QString command = FileOpenCommand();
    EXPECT_TRUE(command.startsWith(QLatin1Char('"')));
    EXPECT_TRUE(command.endsWith(QStringLiteral("\" OPEN %f")));
    EXPECT_FALSE(IsFileTypeRegistered(kExt, kClass, {}));

    // The extension without its dot is accepted.
    ASSERT_TRUE(RegisterFileType(QStringLiteral("rdk"), kClass, command)); // the "." is added
    const QString package = QString::fromUtf8(ReadAll(PackageFile(xdg)));
    EXPECT_TRUE(package.contains(QStringLiteral("<mime-type type=\"application/x-ralvodesk\">")));
    EXPECT_TRUE(package.contains(QStringLiteral("<glob pattern=\"*.rdk\"/>")));
    const QString entry = QString::fromUtf8(ReadAll(DesktopFile(xdg)));
    EXPECT_TRUE(entry.startsWith(QStringLiteral("[Desktop Entry]\n")));
    EXPECT_TRUE(entry.contains(QStringLiteral("\nMimeType=application/x-ralvodesk;\n")));
    // Without an earlier mimeapps.list, the file is created holding only our default.
    EXPECT_EQ(QString::fromUtf8(ReadAll(MimeApps(xdg))),
              QStringLiteral("[Default Applications]\napplication/x-ralvodesk=RalvoDeskFile.desktop;\n"));
    // The caches are rebuilt in the user's own folders (and only there).
    ASSERT_TRUE(WaitForTools(2));
    // Each tool got the matching folder of the temporary data folder as its first argument, the
    // MIME one first.
    EXPECT_EQ(Runs("start"),
              QStringList({QStringLiteral("update-mime-database ") + xdg.Data() + "/mime",
                           QStringLiteral("update-desktop-database ") + xdg.Data() + "/applications"}));
    // Runs only where the real tool exists; its output file shows it accepted the package written
    // above.
    if (!realMimeTool_.isEmpty()) {
        // The desktop's own tool takes the package.
        QProcess tool;
        tool.start(realMimeTool_, {xdg.Data() + QStringLiteral("/mime")});
        ASSERT_TRUE(tool.waitForFinished(60000));
        EXPECT_EQ(tool.exitCode(), 0);
        EXPECT_TRUE(QFile::exists(xdg.Data() + QStringLiteral("/mime/application/x-ralvodesk.xml")));
    }

    struct Check {
        QString className, command;
        bool registered;
    };
    // Class names and commands match regardless of case (lower-case class, upper-case command); an
    // empty command skips the command check; another command or class is not ours.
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
    // With the entry gone, even kOldCommand matches, since the default list still names our entry.
    EXPECT_TRUE(IsFileTypeRegistered(kExt, kClass, kOldCommand));

    // Writes the desktop entry again so unregistering has both files to remove.
    ASSERT_TRUE(RegisterFileType(kExt, kClass, command));
    EXPECT_TRUE(UnregisterFileType(kExt, kClass));
    EXPECT_FALSE(QFile::exists(PackageFile(xdg)));
    EXPECT_FALSE(QFile::exists(DesktopFile(xdg)));
    EXPECT_FALSE(IsFileTypeRegistered(kExt, kClass, {}));
    // Unregistering keeps the section header and removes only our line.
    EXPECT_EQ(ReadAll(MimeApps(xdg)), QByteArray("[Default Applications]\n"));
}

// The caches are the desktop's business: registering does not wait for the
// tools, and they are left to finish their work.
TEST_F(FileTypeTest, CacheToolsRunWithoutBeingWaitedFor) {
    TTempXdg xdg;
    // An empty hold file makes both scripts wait, for up to 30 s, before they log "done".
    WriteAll(HoldFile(), {});
    ASSERT_TRUE(RegisterFileType(kExt, kClass, FileOpenCommand()));
    EXPECT_TRUE(IsFileTypeRegistered(kExt, kClass, FileOpenCommand()));
    // RegisterFileType has returned while the scripts are still held.
    EXPECT_TRUE(Runs("done").isEmpty());
    QFile::remove(HoldFile());
    // After the hold is lifted both scripts log "done"; a script ended early would leave a start
    // without its done line.
    EXPECT_TRUE(WaitForTools(2)) << "a tool was stopped before it finished";
}

TEST_F(FileTypeTest, OpenCommandSurvivesDesktopEntryEscapes) {
    TTempXdg xdg;
    // The command holds two backslashes in a row and a backslash before a dollar sign.
    const QString command = QStringLiteral("\"/opt/r\\\\alvo \\$x/desk\" OPEN %f");
    ASSERT_TRUE(RegisterFileType(kExt, kClass, command));
    // In the Exec line each backslash is doubled: the two become four and the one before $ becomes
    // two, while $ itself stays.
    EXPECT_TRUE(QString::fromUtf8(ReadAll(DesktopFile(xdg)))
                    .contains(QStringLiteral("\nExec=\"/opt/r\\\\\\\\alvo \\\\$x/desk\" OPEN %f\n")));
    // Reading the entry back undoes the escaping, so the stored command still matches.
    EXPECT_TRUE(IsFileTypeRegistered(kExt, kClass, command));
}

TEST_F(FileTypeTest, OtherAssociationsOfTheUserStay) {
    TTempXdg xdg;
    // Three sections of the user's own, ours to be added only in the middle one.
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
    // Our line goes to the end of the Default Applications section; every other byte stays where
    // it was.
    EXPECT_EQ(ReadAll(MimeApps(xdg)),
              QByteArray(original).replace("application/pdf=evince.desktop;\n",
                                           "application/pdf=evince.desktop;\n"
                                           "application/x-ralvodesk=RalvoDeskFile.desktop;\n"));
    ASSERT_TRUE(UnregisterFileType(kExt, kClass));
    // Unregistering gives back the file exactly as the user had it.
    EXPECT_EQ(ReadAll(MimeApps(xdg)), original);

    // A default the user picked keeps its place behind ours and survives the removal.
    const QByteArray picked = "[Default Applications]\napplication/x-ralvodesk=other.desktop;\n";
    WriteAll(MimeApps(xdg), picked);
    ASSERT_TRUE(RegisterFileType(kExt, kClass, FileOpenCommand()));
    // Our entry is put in front and the user's choice stays behind it in the same line.
    EXPECT_EQ(
        ReadAll(MimeApps(xdg)),
        QByteArray("[Default Applications]\napplication/x-ralvodesk=RalvoDeskFile.desktop;other.desktop;\n"));
    ASSERT_TRUE(UnregisterFileType(kExt, kClass));
    // Only our entry is taken out, so the user's default is back as it was.
    EXPECT_EQ(ReadAll(MimeApps(xdg)), picked);
}

TEST_F(FileTypeTest, NamesThatCouldLeaveTheFoldersWriteNothing) {
    // Extensions and classes with a slash, "..", a wildcard, only a dot, an empty class or a
    // leading dot: each must be refused by both calls.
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
        // A fresh pair of folders per case, so a file left by one case cannot hide behind another.
        TTempXdg xdg;
        EXPECT_FALSE(RegisterFileType(ext, cls, FileOpenCommand()));
        EXPECT_FALSE(UnregisterFileType(ext, cls));
        // Neither folder gets anything, not even a mimeapps.list.
        EXPECT_TRUE(FilesUnder(xdg.Data()).isEmpty()) << FilesUnder(xdg.Data()).join(' ').toStdString();
        EXPECT_TRUE(FilesUnder(xdg.Config()).isEmpty());
    }
}

// What a start does with the association: our own entry follows the program,
// a default application the user chose stays, and nothing is written when all is
// as it should be.
TEST_F(FileTypeTest, StartKeepsTheAssociationAsStored) {
    enum Entry { None, Here, Elsewhere }; // our desktop entry names this program or another path
    struct Case {
        const char* name;
        Entry before;
        bool otherDefault;            // the user made another application the default since
        std::optional<QString> assoc; // nullopt: no attribute
        bool globalElement;
        Entry after;
        bool ours; // our entry is the default afterwards
        bool written;
    };
    // For example "program moved": the entry holds kOldCommand and assoc is True, so the start
    // rewrites it to this program; "another default, entry here" writes nothing and leaves
    // other.desktop in front.
    const QList<Case> cases = {
        {"asked for and missing", None, false, QStringLiteral("True"), true, Here, true, true},
        {"switched off", Here, false, QStringLiteral("False"), true, None, false, true},
        {"entry points here", Here, false, QStringLiteral("True"), true, Here, true, false},
        {"program moved", Elsewhere, false, QStringLiteral("True"), true, Here, true, true},
        {"not stored, registered elsewhere", Elsewhere, false, std::nullopt, true, Here, true, true},
        {"not stored, not registered", None, false, std::nullopt, true, None, false, false},
        {"no global element, entry elsewhere", Elsewhere, false, std::nullopt, false, Here, true, true},
        {"no global element, entry here", Here, false, std::nullopt, false, Here, true, false},
        {"another default, entry elsewhere", Elsewhere, true, QStringLiteral("True"), true, Here, false,
         true},
        {"another default, entry here", Here, true, QStringLiteral("True"), true, Here, false, false},
        {"unreadable value counts as not stored", None, false, QStringLiteral("maybe"), true, None, false,
         false},
    };
    // Puts other.desktop ahead of our entry, as a user's later choice would.
    const QByteArray otherDefault =
        "[Default Applications]\napplication/x-ralvodesk=other.desktop;RalvoDeskFile.desktop;\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTempXdg xdg;
        if (c.before != None)
            RegisterFileType(kExt, kClass, c.before == Here ? FileOpenCommand() : kOldCommand);
        if (c.otherDefault) WriteAll(MimeApps(xdg), otherDefault);
        // The registration's own tool runs must finish first so they are neither counted nor still
        // writing when the snapshot is taken.
        ASSERT_TRUE(WaitForTools(c.before != None ? 2 : 0));
        const qsizetype runsBefore = Runs("start").size();
        TDM dm;
        if (c.globalElement) {
            QDomElement e = SettingsElement(QStringLiteral("global"), true);
            e.setAttribute(QStringLiteral("pwd"), QString());
            if (c.assoc) e.setAttribute(QStringLiteral("assoc"), *c.assoc);
        }
        // Inodes catch a file replaced with the same bytes, so "written" means any replacement,
        // not only a change of content.
        const auto before = Snapshot({xdg.Data(), xdg.Config()});
        ApplyGlobalSettings();
        EXPECT_EQ(Snapshot({xdg.Data(), xdg.Config()}) != before, c.written);
        EXPECT_EQ(IsFileTypeRegistered(kExt, kClass, {}), c.ours);
        const QString entry = QString::fromUtf8(ReadAll(DesktopFile(xdg)));
        if (c.after == None)
            EXPECT_TRUE(entry.isEmpty());
        else
            EXPECT_TRUE(entry.contains(QStringLiteral("\nExec=") +
                                       (c.after == Here ? FileOpenCommand() : kOldCommand) +
                                       QLatin1Char('\n')))
                << entry.toStdString();
        if (c.otherDefault) {
            EXPECT_EQ(ReadAll(MimeApps(xdg)), otherDefault);
        }
        if (c.written) {
            // A start that wrote the association also runs at least one more cache tool, and every
            // started one finishes.
            EXPECT_TRUE(WaitForTools(int(runsBefore) + 1));
        }
        // The dialog shows what is stored, else what the desktop has now.
        TfGlobalSet dlg;
        // Only exactly "True" or "False" counts as stored; "maybe" or no attribute makes the box
        // show whether our entry is the default now.
        const bool stored = c.assoc == QStringLiteral("True") || c.assoc == QStringLiteral("False");
        EXPECT_EQ(dlg.chAssoc->isChecked(), stored ? c.assoc == QStringLiteral("True") : c.ours);
    }
}

// Ticking the box in the dialog is the user's choice: it takes the type also from
// another default. Confirming the dialog with the box as it was leaves that default.
TEST_F(FileTypeTest, TickingTheBoxTakesTheTypeFromAnotherDefault) {
    struct Case {
        const char* name;
        QString stored;
        bool tick;
        bool ours;
    };
    // "ticked just now" goes from False to ticked and takes the type back; "left ticked" was
    // already True and confirming leaves other.desktop the default.
    const QList<Case> cases = {
        {"ticked just now", QStringLiteral("False"), true, true},
        {"left ticked", QStringLiteral("True"), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTempXdg xdg;
        // Our entry exists, but mimeapps.list is then overwritten so other.desktop is the only
        // default.
        RegisterFileType(kExt, kClass, FileOpenCommand());
        WriteAll(MimeApps(xdg), "[Default Applications]\napplication/x-ralvodesk=other.desktop;\n");
        TDM dm;
        SettingsElement(QStringLiteral("global"), true).setAttribute(QStringLiteral("assoc"), c.stored);
        // The script acts on the dialog that ShowGlobalSettings opens, ticks the box when the case
        // asks and confirms it.
        TModalScript script({[&](QWidget* w) {
            auto* dlg = qobject_cast<TfGlobalSet*>(w);
            ASSERT_NE(dlg, nullptr);
            if (c.tick) ClickCheck(dlg->chAssoc);
            EXPECT_TRUE(dlg->chAssoc->isChecked());
            QTest::mouseClick(dlg->BitBtn1, Qt::LeftButton);
        }});
        EXPECT_TRUE(ShowGlobalSettings());
        EXPECT_EQ(IsFileTypeRegistered(kExt, kClass, FileOpenCommand()), c.ours);
        // In both cases other.desktop is still listed; taking the type puts ours in front without
        // dropping it.
        EXPECT_TRUE(ReadAll(MimeApps(xdg)).contains("other.desktop;"));
    }
}
