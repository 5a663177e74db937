// The device window's profile menu: what it offers for a profile in the
// favourites, elsewhere or unsaved; saving changes, saving as, adding to the
// favourites; the profile's properties; and a profile that cannot be written.
#include "test_DeviceWindowFixture.h"

#include "ufRInfo.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace {

// Fixture for the profile tests: the simulator is started in SetUp, and each test opens the window
// with this record, unsaved until WriteProfile gives it a file.
struct DeviceWindowProfile : DeviceWindowFixture {
    TConnectRec profile;

    void SetUp() override {
        DeviceWindowFixture::SetUp();
        StartSim();
        profile.Kind = 2;
        // The address as a user may type it; saving writes the module's own.
        profile.ConnString = Conn() + QStringLiteral(";RAddr=31h");
        profile.Address = 49;
        profile.Name = QStringLiteral("Dílna");
    }
    // A path under the temporary data folder.
    QString Home(const QString& relative) const { return xdg.Data() + QLatin1Char('/') + relative; }
    // Points the record at path and writes it there. EXPECT rather than ASSERT lets a helper
    // returning a value report a failed write without ending the test here; the caller gets back
    // the FileName the record holds afterwards.
    QString WriteProfile(const QString& path) {
        profile.FileName = path;
        EXPECT_TRUE(WriteProfileRecord(profile));
        return profile.FileName;
    }
    // Pops the save menu with a real click, waits until it is visible, then hides it. The action
    // checks that follow read the enabled and checked states as they stand once the menu has been
    // shown.
    static void ShowSaveMenu(TfRalvoB* w) {
        QTest::mouseClick(w->cmdSave->Button, Qt::LeftButton);
        EXPECT_TRUE(QTest::qWaitFor([&] { return w->pmSave->isVisible(); }, 2000));
        w->pmSave->hide();
    }
};

// Cases: in the favourites, Add is checked and disabled; elsewhere, it is enabled and unchecked;
// unsaved, there is nothing to save changes to or show properties of. Save As stays enabled in all
// three.
TEST_F(DeviceWindowProfile, TheMenuFollowsWhereTheProfileIs) {
    struct Case {
        const char* name;
        QString file; // under the temporary data folder; empty: unsaved
        bool addEnabled, addChecked, saveEnabled;
    } const cases[] = {
        {"in the favourites", QStringLiteral("RalvoDesk/Favorities/Dílna.rdk"), false, true, true},
        {"elsewhere", QStringLiteral("jinde/Dílna.rdk"), true, false, true},
        {"unsaved", QString(), true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file.isEmpty()) {
            // Clears a file name the record may still hold from an earlier case, since all cases
            // share the fixture's one record.
            profile.FileName.clear();
        } else {
            // The parent folders, such as the favourites folder for the first case, are created
            // first so the profile write has somewhere to go.
            QDir(xdg.Data()).mkpath(QFileInfo(c.file).path());
            WriteProfile(Home(c.file));
        }
        TfRalvoB* w = Open(&profile);
        ASSERT_TRUE(w);
        ShowSaveMenu(w);
        EXPECT_EQ(w->mAddFavourite->isEnabled(), c.addEnabled);
        EXPECT_EQ(w->mAddFavourite->isChecked(), c.addChecked);
        EXPECT_EQ(w->mSaveChanges->isEnabled(), c.saveEnabled);
        EXPECT_EQ(w->mProfileProps->isEnabled(), c.saveEnabled);
        EXPECT_EQ(w->mSaveAs->isEnabled(), true);
    }
}

// Save changes rewrites the file from the open link. The typed host and port keys come back as
// Host and Port, RAddr becomes 49, and the description becomes the module's identification. The
// file stores the string behind a CONN: prefix; the window's record holds it without one.
TEST_F(DeviceWindowProfile, SavingChangesWritesTheLinkAsItIsNow) {
    const QString file = WriteProfile(Home(QStringLiteral("Dílna.rdk")));
    TfRalvoB* w = Open(&profile);
    ASSERT_TRUE(w);
    w->mSaveChanges->trigger();
    QString connDef, name, description;
    ASSERT_TRUE(LoadProfile(file, connDef, name, description));
    EXPECT_EQ(connDef, QStringLiteral("CONN:provider=TCP;Host=127.0.0.1;Port=%1;RAddr=49").arg(port));
    EXPECT_EQ(name, QStringLiteral("Dílna"));
    EXPECT_EQ(description, QStringLiteral("RALVO ETH 8/8; v0102.03.04; f97; t1"));
    EXPECT_EQ(w->Profile().ConnString,
              QStringLiteral("provider=TCP;Host=127.0.0.1;Port=%1;RAddr=49").arg(port));
}

// A directory named like the profile file makes the write fail. Exactly one critical box must name
// the path, and the window's connection string and the directory must both be left as they were.
TEST_F(DeviceWindowProfile, AProfileThatCannotBeWrittenIsSaidAndKept) {
    WriteProfile(Home(QStringLiteral("Dílna.rdk")));
    TfRalvoB* w = Open(&profile);
    ASSERT_TRUE(w);
    // A folder where the file should be.
    const QString unwritable = Home(QStringLiteral("blok.rdk"));
    ASSERT_TRUE(QDir(xdg.Data()).mkdir(QStringLiteral("blok.rdk")));
    // Profile() is assigned through, so it hands back the window's own record, not a copy.
    w->Profile().FileName = unwritable;
    const QString before = w->Profile().ConnString;
    TModalScript script({CloseBox()});
    w->mSaveChanges->trigger();
    ASSERT_EQ(script.Seen.size(), 1);
    EXPECT_EQ(script.Seen[0].Text, QStringLiteral("Profil nelze uložit (") + unwritable + QLatin1Char(')'));
    EXPECT_EQ(script.Seen[0].Icon, QMessageBox::Critical);
    EXPECT_EQ(w->Profile().ConnString, before);
    EXPECT_TRUE(QFileInfo(unwritable).isDir());
}

// With a file already set, Save As opens a file dialog proposing only the file name. After saving,
// the window's record follows the new target, and the copy holds the normalised connection.
TEST_F(DeviceWindowProfile, SaveAsWritesACopyAndFollowsIt) {
    WriteProfile(Home(QStringLiteral("Dílna.rdk")));
    TfRalvoB* w = Open(&profile);
    ASSERT_TRUE(w);
    const QString target = Home(QStringLiteral("kopie.rdk"));
    QString proposed;
    TModalScript script({[&](QWidget* m) {
        ASSERT_TRUE(qobject_cast<QFileDialog*>(m));
        auto* name = m->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_TRUE(name);
        proposed = name->text();
        name->setText(target);
        QTest::keyClick(name, Qt::Key_Return);
    }});
    w->mSaveAs->trigger();
    EXPECT_EQ(proposed, QStringLiteral("Dílna.rdk"));
    EXPECT_EQ(w->Profile().FileName, target);
    QString connDef, name, description;
    ASSERT_TRUE(LoadProfile(target, connDef, name, description));
    EXPECT_EQ(connDef, QStringLiteral("CONN:provider=TCP;Host=127.0.0.1;Port=%1;RAddr=49").arg(port));
}

// A connection that has no profile file yet (a new connection not saved):
// "Uložit jako ..." saves a new favourite under the name the user gives.
TEST_F(DeviceWindowProfile, SaveAsWithoutAFileSavesANewFavourite) {
    // Without a name or a file, Save As asks for a name instead of a file.
    profile.Name.clear();
    TfRalvoB* w = Open(&profile);
    ASSERT_TRUE(w);
    // An existing favourite named Stará takes the file Dílna.rdk. The "No" case must leave it
    // untouched, which is checked after the loop.
    const QString taken = QDir(ProfilesFolder()).filePath(QStringLiteral("Dílna.rdk"));
    ASSERT_TRUE(SaveProfile(taken, QStringLiteral("CONN:provider=TCP;port=1"), QStringLiteral("Stará"), {}));
    struct Case {
        const char* name;
        QString typed;
        QList<TModalScript::Step> more; // after the name
        QString file;                   // where the profile went; empty: nowhere
    } const cases[] = {
        {"cancelled", {}, {}, {}},
        {"over another favourite, No", QStringLiteral("Dílna"), {AnswerBox(QMessageBox::No)}, {}},
        {"a new name", QStringLiteral("Dílna/sever"), {}, QStringLiteral("Dílna-sever.rdk")},
    };
    // The cases run in order on one window. Only the last one leaves the record with a file, so
    // the earlier ones still reach the name dialog.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString proposed;
        // The first step always answers the name dialog; the case's further steps, such as the
        // overwrite question, are appended after it.
        QList<TModalScript::Step> steps = {[&](QWidget* m) {
            auto* dlg = qobject_cast<QInputDialog*>(m);
            ASSERT_TRUE(dlg);
            EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Uložit profil"));
            auto* edit = dlg->findChild<QLineEdit*>();
            proposed = edit->text();
            // An empty typed name stands for cancelling with Escape; nothing is saved then.
            if (c.typed.isEmpty()) {
                QTest::keyClick(edit, Qt::Key_Escape);
                return;
            }
            // Selecting all first makes the typed name replace the proposal instead of being added
            // to it.
            edit->selectAll();
            TypeText(edit, c.typed);
            QTest::keyClick(edit, Qt::Key_Return);
        }};
        steps << c.more;
        TModalScript script(steps);
        w->mSaveAs->trigger();
        // The proposal is the module type with host and port, since the record has no name yet.
        EXPECT_EQ(proposed, QStringLiteral("RALVO ETH 8/8 127.0.0.1:%1").arg(port));
        EXPECT_EQ(w->Profile().FileName.isEmpty(), c.file.isEmpty());
        if (c.file.isEmpty()) continue;
        // The slash in "Dílna/sever" becomes a dash in the file name, while the profile keeps the
        // typed name with its slash.
        const QString file = QDir(ProfilesFolder()).filePath(c.file);
        QString connDef, name, description;
        ASSERT_TRUE(LoadProfile(file, connDef, name, description));
        EXPECT_EQ(connDef, QStringLiteral("CONN:provider=TCP;Host=127.0.0.1;Port=%1;RAddr=49").arg(port));
        EXPECT_EQ(name, c.typed);
        // Compared as canonical paths, so differing spellings of the same favourites folder still
        // match.
        EXPECT_EQ(QFileInfo(w->Profile().FileName).canonicalFilePath(), QFileInfo(file).canonicalFilePath());
        EXPECT_EQ(w->lblIntfInfo->text(), c.typed);
        ShowSaveMenu(w);
        // Once saved, Save changes becomes available, as it is for any profile with a file.
        EXPECT_TRUE(w->mSaveChanges->isEnabled());
    }
    QString connDef, name, description;
    ASSERT_TRUE(LoadProfile(taken, connDef, name, description));
    EXPECT_EQ(name, QStringLiteral("Stará"));
}

// Add to favourites on an unsaved connection asks for a name in its own dialog. The window then
// follows the new favourite, shows its name, and no longer offers Add.
TEST_F(DeviceWindowProfile, AddingAnUnsavedConnectionToTheFavourites) {
    profile.Name.clear();
    TfRalvoB* w = Open(&profile);
    ASSERT_TRUE(w);
    QString proposed;
    TModalScript script({[&](QWidget* m) {
        auto* dlg = qobject_cast<QInputDialog*>(m);
        ASSERT_TRUE(dlg);
        EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Přidat profil"));
        EXPECT_EQ(dlg->labelText(), QStringLiteral("Zadejte název nového profilu"));
        auto* edit = dlg->findChild<QLineEdit*>();
        proposed = edit->text();
        edit->selectAll();
        TypeText(edit, QStringLiteral("Dílna/sever"));
        QTest::keyClick(edit, Qt::Key_Return);
    }});
    w->mAddFavourite->trigger();
    EXPECT_EQ(proposed, QStringLiteral("RALVO ETH 8/8 127.0.0.1:%1").arg(port));
    const QString file = QDir(ProfilesFolder()).filePath(QStringLiteral("Dílna-sever.rdk"));
    EXPECT_TRUE(QFile::exists(file));
    EXPECT_EQ(QFileInfo(w->Profile().FileName).canonicalFilePath(), QFileInfo(file).canonicalFilePath());
    EXPECT_EQ(w->Profile().Name, QStringLiteral("Dílna/sever"));
    EXPECT_EQ(w->lblIntfInfo->text(), QStringLiteral("Dílna/sever"));
    ShowSaveMenu(w);
    EXPECT_FALSE(w->mAddFavourite->isEnabled());
}

// A profile from elsewhere whose file name is taken in the favourites: the
// question decides.
TEST_F(DeviceWindowProfile, AddingOverAnExistingFavourite) {
    QDir(xdg.Data()).mkpath(QStringLiteral("jinde"));
    // No is tried before Yes. Each round rewrites the favourite as Stará and the outside copy, so
    // both answers start from the same files.
    for (QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Yes}) {
        SCOPED_TRACE(answer == QMessageBox::Yes ? "yes" : "no");
        const QString favourite = QDir(ProfilesFolder()).filePath(QStringLiteral("Dílna.rdk"));
        ASSERT_TRUE(
            SaveProfile(favourite, QStringLiteral("CONN:provider=TCP;port=1"), QStringLiteral("Stará"), {}));
        WriteProfile(Home(QStringLiteral("jinde/Dílna.rdk")));
        TfRalvoB* w = Open(&profile);
        ASSERT_TRUE(w);
        TModalScript script({[&](QWidget* m) {
            auto* box = qobject_cast<QMessageBox*>(m);
            ASSERT_TRUE(box);
            QTest::mouseClick(box->button(answer), Qt::LeftButton);
        }});
        w->mAddFavourite->trigger();
        ASSERT_EQ(script.Seen.size(), 1);
        EXPECT_EQ(script.Seen[0].Text,
                  QStringLiteral("Profil Dílna již v oblíbených existuje. Chcete ho přepsat?"));
        EXPECT_EQ(script.Seen[0].Icon, QMessageBox::Question);
        QString connDef, name, description;
        ASSERT_TRUE(LoadProfile(favourite, connDef, name, description));
        // Yes overwrites the favourite with this profile and moves the window onto it. No keeps
        // Stará and leaves the window on the file from elsewhere.
        EXPECT_EQ(name, answer == QMessageBox::Yes ? QStringLiteral("Dílna") : QStringLiteral("Stará"));
        EXPECT_EQ(IsInProfilesFolder(w->Profile().FileName), answer == QMessageBox::Yes);
    }
}

TEST_F(DeviceWindowProfile, PropertiesShowTheProfile) {
    // The description is cleared in the record and again in the window's copy. The properties
    // dialog is then expected to show the module's identification in its place.
    profile.Description.clear();
    const QString file = WriteProfile(Home(QStringLiteral("Dílna.rdk")));
    TfRalvoB* w = Open(&profile);
    ASSERT_TRUE(w);
    w->Profile().Description.clear();
    QString caption, description, conn, fileText;
    TModalScript script({[&](QWidget* m) {
        auto* info = qobject_cast<TfRInfo*>(m);
        ASSERT_TRUE(info);
        caption = info->lblCaption->text();
        description = info->lblDesc->text();
        conn = info->lblConn->text();
        fileText = info->lblFile->text();
        QTest::keyClick(info, Qt::Key_Escape);
    }});
    w->mProfileProps->trigger();
    EXPECT_EQ(caption, QStringLiteral("Dílna"));
    EXPECT_EQ(description, QStringLiteral("RALVO ETH 8/8; v0102.03.04; f97; t1"));
    // The connection is shown as provider, host and port, not as the raw connection string.
    EXPECT_EQ(conn, QStringLiteral("TCP 127.0.0.1:%1").arg(port));
    EXPECT_EQ(fileText, file);
}
} // namespace
