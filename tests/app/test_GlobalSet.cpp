// Global settings, the password lock and the password prompt, driven the way a
// user would: typing into the prompt, ticking boxes, pressing OK.
#include <QCheckBox>
#include <QDomDocument>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <optional>

#include "app_test_util.h"
#include "u_FileType.h"
#include "udmDM.h"
#include "ufGlobalSet.h"
#include "ufPasswordInput.h"

namespace {

// A settings document with the given `global` attributes (none: no element).
class GlobalFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The TDM lives in an optional so each test gets a new one, and a test can drop and
        // rebuild it part-way, as WithoutSettingsDocumentClosesAndStoresNothing does around its
        // broken settings file.
        dm_.emplace();
        ApplyGlobalSettings(); // the record is process-wide: start from this document
    }
    // Dropping the TDM here, before the fixture's members go, means whatever it does on the way
    // out happens while xdg_'s temporary folders still exist.
    void TearDown() override { dm_.reset(); }

    // Replaces the `global` element rather than amending it. The old element is removed first, so
    // an attribute from an earlier case never survives into the next. SettingsElement with true
    // then makes a new one, the attributes are set on it, and ApplyGlobalSettings reloads the
    // process-wide record from it.
    void SetGlobal(const QList<std::pair<QString, QString>>& attributes) {
        QDomElement root = DM()->Settings.documentElement();
        root.removeChild(FindChildElement(root, QStringLiteral("global")));
        QDomElement e = SettingsElement(QStringLiteral("global"), true);
        for (const auto& [name, value] : attributes)
            e.setAttribute(name, value);
        ApplyGlobalSettings();
    }
    // QDomElement::attribute gives an empty string both for an attribute never written and for one
    // stored empty, so checks that must tell these apart use hasAttribute or isNull instead.
    QString Global(const char* name) {
        return SettingsElement(QStringLiteral("global")).attribute(QString::fromLatin1(name));
    }
    // Ticks, types and presses OK in the global settings dialog.
    static TModalScript::Step InDialog(std::function<void(TfGlobalSet*)> act) {
        // TModalScript hands each step the modal widget it met. The cast and ASSERT_NE make a step
        // that meets the password prompt or a message box fail at once, rather than act on the
        // wrong widget. ASSERT_NE returns from this lambda only, not from the test.
        return [act](QWidget* w) {
            auto* dlg = qobject_cast<TfGlobalSet*>(w);
            ASSERT_NE(dlg, nullptr);
            act(dlg);
        };
    }

    // Declared before dm_, so the temporary per-user folders are built before the TDM and outlive
    // it.
    TTempXdg xdg_;
    std::optional<TDM> dm_;
};

using TGlobalApply = GlobalFixture;
using TLock = GlobalFixture;
using TGlobalDialog = GlobalFixture;

} // namespace

// Five passwords are checked: the empty one, and ones differing only by an accent, by case or by a
// trailing colon. Each must hash to exactly 32 lowercase hex digits, and to the same text on a
// second call.
TEST(PasswordHash, IsSaltedLowercaseMd5Text) {
    const QRegularExpression hex(QStringLiteral("^[0-9a-f]{32}$"));
    const QStringList passwords = {QString(), QStringLiteral("heslo"), QStringLiteral("hesló"),
                                   QStringLiteral("Heslo"), QStringLiteral("pwd:")};
    QStringList hashes;
    for (const QString& p : passwords) {
        const QString h = PasswordHash(p);
        EXPECT_TRUE(hex.match(h).hasMatch()) << h.toStdString();
        EXPECT_EQ(PasswordHash(p), h);
        hashes << h;
    }
    // removeDuplicates leaves all five only if no two passwords gave the same hash.
    hashes.removeDuplicates();
    EXPECT_EQ(hashes.size(), passwords.size());
    // Salted: not the plain MD5 of the password (the MD5 of "" is well known).
    EXPECT_NE(PasswordHash(QString()), QStringLiteral("d47674ac2c7e54972b55dccb0338e717"));
}

TEST_F(TGlobalApply, ReadsTheGlobalElement) {
    // areas is the expected ProtectedAreas bit set, traced from the cases below. The lowest bit is
    // set whenever the element exists, pwdeth adds 0b010 and pwdrst adds 0b100. So "numbers"
    // (pwdeth 0, pwdrst 1) expects 0b001 | 0b100 = 0b101.
    struct Case {
        const char* name;
        QList<std::pair<QString, QString>> attributes;
        bool lock;
        uint8_t areas;
        bool refresh;
        // Defaults to true, so only the cases that expect auto-reconnect off spell it out.
        bool reconnect = true;
    };
    const QString hash = PasswordHash(QStringLiteral("tajne"));
    // Booleans are read case-insensitively ("True", "TRUE", "true") and as "1" or "0". An empty
    // value, or other text such as "yes" or "maybe", falls back to the default. That default is
    // off for pwdeth and pwdrst and on for repeat and reconnect.
    const QList<Case> cases = {
        {"all true",
         {{"pwd", hash}, {"pwdeth", "True"}, {"pwdrst", "TRUE"}, {"repeat", "true"}, {"reconnect", "True"}},
         true,
         0b111,
         true},
        {"numbers",
         {{"pwd", hash}, {"pwdeth", "0"}, {"pwdrst", "1"}, {"repeat", "0"}, {"reconnect", "0"}},
         true,
         0b101,
         false,
         false},
        {"defaults", {{"pwd", hash}}, true, 0b001, true},
        {"empty values",
         {{"pwd", hash}, {"pwdeth", ""}, {"repeat", ""}, {"reconnect", ""}},
         true,
         0b001,
         true},
        {"not booleans", {{"pwd", hash}, {"pwdeth", "yes"}, {"repeat", "maybe"}}, true, 0b001, true},
        {"no password",
         {{"pwd", ""}, {"pwdrst", "True"}, {"repeat", "False"}, {"reconnect", "False"}},
         false,
         0b101,
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case replaces the whole element before reading, so the result does not depend on
        // the order of the cases.
        SetGlobal(c.attributes);
        EXPECT_EQ(GlobalSettings().LockEnabled, c.lock);
        // The hash is kept only while the lock is on. Yet "no password" still expects 0b101 from
        // pwdrst, so the area bits are read whether or not a password is set.
        EXPECT_EQ(GlobalSettings().PasswordHash, c.lock ? hash : QString());
        EXPECT_EQ(GlobalSettings().ProtectedAreas, c.areas);
        EXPECT_EQ(GlobalSettings().PeriodicRefresh, c.refresh);
        EXPECT_EQ(GlobalSettings().AutoReconnect, c.reconnect);
    }

    // No element at all: no lock, nothing protected, refresh on.
    QDomElement root = DM()->Settings.documentElement();
    // Removing the element outright gives ProtectedAreas 0. In every SetGlobal case above, the
    // element existed and at least the lowest bit was set.
    root.removeChild(FindChildElement(root, QStringLiteral("global")));
    ApplyGlobalSettings();
    EXPECT_FALSE(GlobalSettings().LockEnabled);
    EXPECT_EQ(GlobalSettings().ProtectedAreas, 0);
    EXPECT_TRUE(GlobalSettings().PeriodicRefresh);
    EXPECT_TRUE(GlobalSettings().AutoReconnect);
    // The association was neither asked for nor touched.
    EXPECT_FALSE(QFileInfo::exists(xdg_.Data() + QStringLiteral("/mime")));
    EXPECT_FALSE(QFileInfo::exists(xdg_.Config() + QStringLiteral("/mimeapps.list")));
}

TEST_F(TLock, GuardsOnlyProtectedAreasAndRefusesWrongPasswords) {
    // Only pwdrst is on here, so laDeviceSettings is guarded and laEthernetSettings is not. The
    // stored text is the hash of "tajné", so the unaccented "tajne" counts as a wrong password.
    SetGlobal({{"pwd", PasswordHash(QStringLiteral("tajné"))}, {"pwdrst", "True"}});
    struct Case {
        const char* name;
        int area;
        QList<TModalScript::Step> steps;
        bool allowed;
        QStringList seen; // prompt / box texts in order
    };
    const QList<Case> cases = {
        {"right password",
         laDeviceSettings,
         {TypeAndConfirm(QStringLiteral("tajné"))},
         true,
         {"Zadejte heslo"}},
        {"wrong password",
         laDeviceSettings,
         {TypeAndConfirm(QStringLiteral("tajne")), CloseBox()},
         false,
         {"Zadejte heslo", "Neplatné heslo."}},
        {"cancelled", laDeviceSettings, {CancelDialog()}, false, {"Zadejte heslo"}},
        {"global settings always guarded",
         laGlobalSettings,
         {TypeAndConfirm(QStringLiteral("tajné"))},
         true,
         {"Zadejte heslo"}},
        {"not protected", laEthernetSettings, {}, true, {}},
        {"unknown area", 9, {}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The script is built before CheckLock so its steps are ready for the modal windows
        // CheckLock opens. An empty step list means no window is expected at all.
        TModalScript script(c.steps);
        // The last two cases return true with no prompt: an area outside the protected bits, and
        // area 9, which matches none of the named areas.
        EXPECT_EQ(CheckLock(c.area), c.allowed);
        QStringList texts;
        for (const TSeenDialog& s : script.Seen)
            texts << s.Text;
        EXPECT_EQ(texts, c.seen);
        // Seen[0] is the prompt, titled "Zámek"; a second entry is the critical error box under
        // the program's own title.
        if (!script.Seen.isEmpty()) {
            EXPECT_EQ(script.Seen[0].Title, QStringLiteral("Zámek"));
        }
        if (script.Seen.size() > 1) {
            EXPECT_EQ(script.Seen[1].Icon, QMessageBox::Critical);
            EXPECT_EQ(script.Seen[1].Title, QStringLiteral("Ralvo Desk"));
        }
    }

    // An empty password stored as its hash: the lock is on and an empty entry opens it.
    SetGlobal({{"pwd", PasswordHash(QString())}, {"pwdeth", "True"}});
    // pwdeth is on this time, so laEthernetSettings, which the cases above let through, now
    // prompts too. The empty entry hashes to the stored text.
    TModalScript script({TypeAndConfirm(QString())});
    EXPECT_TRUE(CheckLock(laEthernetSettings));
}

TEST_F(TLock, WrongPasswordKeepsTheGlobalDialogClosed) {
    // Only pwd is set, so no area bit beyond the lowest is on, yet ShowGlobalSettings still
    // prompts. After the wrong entry it returns false once the error box is closed, and the two
    // entries in Seen show that TfGlobalSet never opened.
    SetGlobal({{"pwd", PasswordHash(QStringLiteral("abc"))}});
    TModalScript script({TypeAndConfirm(QStringLiteral("abd")), CloseBox()});
    EXPECT_FALSE(ShowGlobalSettings());
    ASSERT_EQ(script.Seen.size(), 2);
    EXPECT_EQ(script.Seen[1].Text, QStringLiteral("Neplatné heslo."));
}

TEST_F(TGlobalDialog, NewPasswordIsStoredAsItsHash) {
    // With no `global` element there is no lock, so the dialog is the first modal window. It shows
    // the defaults: lock off with its password field and area group disabled, refresh and
    // reconnect ticked, association unticked.
    TModalScript script({InDialog([](TfGlobalSet* d) {
        EXPECT_EQ(d->windowTitle(), QStringLiteral("Obecné nastavení"));
        EXPECT_FALSE(d->chPwd->isChecked());
        EXPECT_FALSE(d->txtPwd->isEnabled());
        EXPECT_FALSE(d->gbPwdPro->isEnabled());
        EXPECT_TRUE(d->CheckBox3->isChecked());
        EXPECT_TRUE(d->chRepeat->isChecked());
        EXPECT_TRUE(d->chReconnect->isChecked());
        EXPECT_EQ(d->chReconnect->text(), QStringLiteral("Automaticky obnovit spojení"));
        EXPECT_FALSE(d->chAssoc->isChecked());
        EXPECT_TRUE(d->txtPwd->text().isEmpty());
        // Ticking the lock enables the password fields and the area group, and greys out
        // CheckBox3.
        ClickCheck(d->chPwd);
        EXPECT_TRUE(d->txtPwd->isEnabled());
        EXPECT_TRUE(d->gbPwdPro->isEnabled());
        EXPECT_FALSE(d->CheckBox3->isEnabled());
        TypeText(d->txtPwd, QStringLiteral("Kůň-7"));
        TypeText(d->txtPwd2, QStringLiteral("Kůň-7"));
        // chPwdSet, chRepeat and chReconnect are toggled from their starting states, which shows
        // up below as pwdrst True, repeat False and reconnect False.
        ClickCheck(d->chPwdSet);
        ClickCheck(d->chRepeat);
        ClickCheck(d->chReconnect);
        // BitBtn1 is the OK button, as CzechTexts confirms by its caption.
        QTest::mouseClick(d->BitBtn1, Qt::LeftButton);
    })});
    EXPECT_TRUE(ShowGlobalSettings());
    EXPECT_EQ(Global("pwd"), PasswordHash(QStringLiteral("Kůň-7")));
    EXPECT_EQ(Global("pwdrst"), QStringLiteral("True"));
    EXPECT_EQ(Global("repeat"), QStringLiteral("False"));
    EXPECT_EQ(Global("reconnect"), QStringLiteral("False"));
    EXPECT_FALSE(GlobalSettings().AutoReconnect);
    // Boxes left as they were are not stored (another copy may have stored them meanwhile).
    EXPECT_FALSE(SettingsElement(QStringLiteral("global")).hasAttribute(QStringLiteral("pwdeth")));
    EXPECT_FALSE(SettingsElement(QStringLiteral("global")).hasAttribute(QStringLiteral("assoc")));
    // The lock is in the file at once, not only when the program ends.
    EXPECT_TRUE(ReadAll(xdg_.SettingsFile()).contains(PasswordHash(QStringLiteral("Kůň-7")).toLatin1()));
    EXPECT_TRUE(GlobalSettings().LockEnabled);
    // 0b101 is the lowest bit plus the pwdrst bit that chPwdSet turned on; pwdeth was never
    // ticked.
    EXPECT_EQ(GlobalSettings().ProtectedAreas, 0b101);
    EXPECT_FALSE(GlobalSettings().PeriodicRefresh);
    // The typed password itself is nowhere in the document.
    EXPECT_FALSE(DM()->Settings.toString().contains(QStringLiteral("Kůň")));
}

// The password dialogs speak Czech throughout.
TEST(CzechTexts, PasswordDialogsShowCzechCaptions) {
    // Constructed directly instead of through ShowGlobalSettings, so the captions are read with no
    // lock prompt and no script.
    TfGlobalSet global;
    TfPasswordInput prompt;
    const QList<std::pair<QString, QString>> shown = {
        {global.lblPwd->text(), QStringLiteral("Heslo")},
        {global.lblPwd2->text(), QStringLiteral("Potvrzení hesla")},
        {global.BitBtn1->text(), QStringLiteral("OK")},
        {global.BitBtn2->text(), QStringLiteral("Storno")},
        {prompt.cmdOK->text(), QStringLiteral("OK")},
        {prompt.cmdCancel->text(), QStringLiteral("Storno")},
    };
    for (const auto& [text, expected] : shown)
        EXPECT_EQ(text, expected);
}

TEST_F(TGlobalDialog, MismatchKeepsTheDialogOpenAndStoresNothing) {
    // CloseBox is listed second because the mismatch box is the next modal window met, even though
    // the first step opens it.
    TModalScript script({InDialog([](TfGlobalSet* d) {
                             ClickCheck(d->chPwd);
                             TypeText(d->txtPwd, QStringLiteral("abc"));
                             TypeText(d->txtPwd2, QStringLiteral("abd"));
                             // The message box runs (and is closed by the next step) inside this click.
                             QTest::mouseClick(d->BitBtn1, Qt::LeftButton);
                             // After the box closes, the dialog is still shown and is again the
                             // active modal window, so the user can correct the entries. Storno
                             // (BitBtn2) then closes it.
                             EXPECT_TRUE(d->isVisible());
                             EXPECT_EQ(QApplication::activeModalWidget(), d);
                             QTest::mouseClick(d->BitBtn2, Qt::LeftButton);
                         }),
                         CloseBox()});
    // Cancelled after a mismatch: the call returns false, and the `global` element was never
    // created, not even empty.
    EXPECT_FALSE(ShowGlobalSettings());
    ASSERT_EQ(script.Seen.size(), 2);
    EXPECT_EQ(script.Seen[1].Text, QStringLiteral("Hesla se neshodují."));
    EXPECT_EQ(script.Seen[1].Icon, QMessageBox::Critical);
    EXPECT_TRUE(SettingsElement(QStringLiteral("global")).isNull());
}

TEST_F(TGlobalDialog, PlaceholderStandsForTheStoredPassword) {
    // With a password already stored, the dialog fills both fields with TfGlobalSet::Placeholder
    // and paints them in the button colour. Each case says what the user does and which pwd must
    // end up stored.
    const QString old = PasswordHash(QStringLiteral("staré"));
    struct Case {
        const char* name;
        std::function<void(TfGlobalSet*)> act;
        QString expectedPwd;
    };
    const QList<Case> cases = {
        {"left at the placeholder",
         [](TfGlobalSet* d) {
             EXPECT_TRUE(d->chPwd->isChecked());
             EXPECT_EQ(d->txtPwd->text(), TfGlobalSet::Placeholder());
             EXPECT_EQ(d->txtPwd2->text(), TfGlobalSet::Placeholder());
             EXPECT_EQ(d->txtPwd->palette().color(QPalette::Base), d->palette().color(QPalette::Button));
         },
         old},
        {"entering clears it, leaving empty restores it",
         [](TfGlobalSet* d) {
             // Clicking into txtPwd clears the placeholder and restores the normal base colour.
             // Leaving the field empty for txtPwd2 puts the placeholder back in txtPwd and clears
             // txtPwd2 in the same way. Nothing was typed, so the old hash stays.
             QTest::mouseClick(d->txtPwd, Qt::LeftButton);
             EXPECT_TRUE(d->txtPwd->hasFocus());
             EXPECT_EQ(d->txtPwd->text(), QString());
             EXPECT_EQ(d->txtPwd->palette().color(QPalette::Base), d->palette().color(QPalette::Base));
             QTest::mouseClick(d->txtPwd2, Qt::LeftButton);
             EXPECT_EQ(d->txtPwd->text(), TfGlobalSet::Placeholder());
             EXPECT_EQ(d->txtPwd2->text(), QString());
         },
         old},
        {"both cleared stores the empty password",
         [](TfGlobalSet* d) {
             // clear() moves no focus, so both fields end truly empty. The hash of the empty
             // password is stored, which keeps the lock on.
             d->txtPwd->clear();
             d->txtPwd2->clear();
         },
         PasswordHash(QString())},
        {"new password",
         [](TfGlobalSet* d) {
             QTest::mouseClick(d->txtPwd, Qt::LeftButton);
             TypeText(d->txtPwd, QStringLiteral("nové"));
             QTest::mouseClick(d->txtPwd2, Qt::LeftButton);
             TypeText(d->txtPwd2, QStringLiteral("nové"));
         },
         PasswordHash(QStringLiteral("nové"))},
        {"lock switched off", [](TfGlobalSet* d) { ClickCheck(d->chPwd); }, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts again from the old hash, so no case sees a password that an earlier one
        // stored.
        SetGlobal({{"pwd", old}});
        // The lock is on, so ShowGlobalSettings first asks for the old password, and only then
        // does the dialog step run.
        TModalScript script({TypeAndConfirm(QStringLiteral("staré")), InDialog([&](TfGlobalSet* d) {
                                 // The placeholder follows focus changes, so the step waits for
                                 // the dialog to be the active window before any click.
                                 ASSERT_TRUE(QTest::qWaitForWindowActive(d));
                                 c.act(d);
                                 QTest::mouseClick(d->BitBtn1, Qt::LeftButton);
                             })});
        EXPECT_TRUE(ShowGlobalSettings());
        EXPECT_EQ(Global("pwd"), c.expectedPwd);
        // LockEnabled follows whether pwd is non-empty, not which password it hashes.
        EXPECT_EQ(GlobalSettings().LockEnabled, !c.expectedPwd.isEmpty());
    }
}

TEST_F(TGlobalDialog, WithoutSettingsDocumentClosesAndStoresNothing) {
    // The TDM is dropped before the file is written and made again afterwards, so the new one
    // meets the broken file. SettingsActive false confirms the file was not taken as a settings
    // document.
    dm_.reset();
    // The text stops inside its first child tag, so it does not parse as XML.
    const QByteArray bad("<settings><global pwd=\"\"");
    QDir().mkpath(QFileInfo(xdg_.SettingsFile()).absolutePath());
    {
        QFile f(xdg_.SettingsFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bad);
    }
    dm_.emplace();
    ASSERT_FALSE(DM()->SettingsActive);
    ApplyGlobalSettings();
    // txtPwd2 is left empty, which in the mismatch test ends in the mismatch box.
    TModalScript script({InDialog([](TfGlobalSet* d) {
        ClickCheck(d->chPwd);
        TypeText(d->txtPwd, QStringLiteral("a"));
        QTest::mouseClick(d->BitBtn1, Qt::LeftButton);
    })});
    EXPECT_FALSE(ShowGlobalSettings());
    ASSERT_EQ(script.Seen.size(), 1) << "no mismatch box: nothing is stored anyway";
    // The TDM goes before the file is read back, so even its teardown is shown to leave the broken
    // bytes exactly as written.
    dm_.reset();
    QFile f(xdg_.SettingsFile());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), bad);
}

TEST(PasswordPrompt, ShowsCallersTextsAndReturnsTheEntry) {
    // The pre-filled text is longer than the limit of 6 passed below.
    QString text = QStringLiteral("předvyplněno");
    {
        TModalScript script({[](QWidget* w) {
            auto* p = qobject_cast<TfPasswordInput*>(w);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->windowTitle(), QStringLiteral("Heslo modulu"));
            EXPECT_EQ(p->lblTitle->text(), QStringLiteral("Zadejte heslo modulu"));
            EXPECT_EQ(p->txtPwd->echoMode(), QLineEdit::Password);
            EXPECT_EQ(p->txtPwd->text(), QStringLiteral("předvy")) << "cut to the maximum length";
            // All of the shown text is selected, so typing replaces it, and the eight digits typed
            // stop at six.
            EXPECT_EQ(p->txtPwd->selectedText(), p->txtPwd->text());
            TypeText(p->txtPwd, QStringLiteral("12345678"));
            EXPECT_EQ(p->txtPwd->text(), QStringLiteral("123456"));
            QTest::mouseClick(p->cmdOK, Qt::LeftButton);
        }});
        // InputPassword takes the title, the label, a maximum length and the text in and out. On
        // OK it writes the entry back and returns true.
        EXPECT_TRUE(
            InputPassword(QStringLiteral("Heslo modulu"), QStringLiteral("Zadejte heslo modulu"), 6, text));
        EXPECT_EQ(text, QStringLiteral("123456"));
    }

    TModalScript cancel({[](QWidget* w) {
        auto* p = qobject_cast<TfPasswordInput*>(w);
        ASSERT_NE(p, nullptr);
        TypeText(p->txtPwd, QStringLiteral("x"));
        QTest::keyClick(p->txtPwd, Qt::Key_Escape);
    }});
    // Escape cancels: the call returns false, and text keeps "123456" from the first prompt rather
    // than the typed "x".
    EXPECT_FALSE(InputPassword(QStringLiteral("Zámek"), QStringLiteral("Zadejte heslo"), 0, text));
    EXPECT_EQ(text, QStringLiteral("123456"));
}

TEST(PasswordPrompt, CheckedPromptCountsAttempts) {
    // warnings counts the expected "Nesprávné heslo" boxes. "no limit" (attempts 0) keeps asking
    // past three tries, with four wrong entries before "pass".
    struct Case {
        const char* name;
        int attempts;
        QString failMessage;
        QStringList entries; // "" at the end of a list with cancel = true means Cancel
        bool cancelLast;
        bool result;
        int warnings;
    };
    const QList<Case> cases = {
        {"three wrong of three", 3, "Chybné heslo", {"a", "b", "c"}, false, false, 3},
        {"right at the second", 3, "Chybné heslo", {"a", "pass"}, false, true, 1},
        {"no limit", 0, "Chybné heslo", {"a", "b", "c", "d", "pass"}, false, true, 4},
        {"cancel after one wrong", 3, "Chybné heslo", {"a", ""}, true, false, 1},
        {"no message", 2, "", {"a", "b"}, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One step per entry, followed by a CloseBox for the warning after each wrong one, unless
        // there is no message to show. For "right at the second" that gives: type "a" (field
        // empty), CloseBox, type "pass" (field showing "a").
        QList<TModalScript::Step> steps;
        QString previous;
        for (int i = 0; i < c.entries.size(); ++i) {
            const bool last = i + 1 == c.entries.size();
            if (last && c.cancelLast) {
                steps << CancelDialog();
                break;
            }
            const QString entry = c.entries[i];
            // entry and previous are captured by value because both change before the script runs
            // the step.
            steps << [entry, previous](QWidget* w) {
                auto* edit = w->findChild<QLineEdit*>(QStringLiteral("txtPwd"));
                ASSERT_NE(edit, nullptr);
                // A retry shows the last entry again, selected.
                EXPECT_EQ(edit->text(), previous);
                EXPECT_EQ(edit->selectedText(), previous);
                TypeAndConfirm(entry)(w);
            };
            previous = entry;
            if (entry != QLatin1String("pass") && !c.failMessage.isEmpty()) steps << CloseBox();
        }
        QString text;
        TModalScript script(steps);
        EXPECT_EQ(InputPasswordChecked(QStringLiteral("Heslo"), QStringLiteral("Zadejte heslo"),
                                       c.failMessage, c.attempts, QStringLiteral("pass"), 0, text),
                  c.result);
        // On failure or cancel, text comes back empty even though entries were typed.
        EXPECT_EQ(text, c.result ? QStringLiteral("pass") : QString());
        int warnings = 0;
        for (const TSeenDialog& s : script.Seen) {
            // Only message boxes count as warnings; Kind tells them apart from the prompts in
            // Seen.
            if (s.Kind != QLatin1String("box")) continue;
            ++warnings;
            EXPECT_EQ(s.Title, QStringLiteral("Nesprávné heslo"));
            EXPECT_EQ(s.Text, c.failMessage);
            EXPECT_EQ(s.Icon, QMessageBox::Warning);
        }
        EXPECT_EQ(warnings, c.warnings);
    }
}
