// The device settings dialog, the output settings dialog, the integer choice
// dialog and the profile information window, driven like a user drives them,
// against the simulated module over loopback TCP (and a pseudo-terminal for the
// line speed).
#include "InputCombo.h"
#include "uDoubleEdit.h"
#include "u_Pictures.h"
#include "u_Providers.h"
#include "u_RPanelList.h"
#include "u_RPanelListHost.h"
#include "u_SimModule.h"
#include "u_SimPty.h"
#include "u_SimTcpServer.h"
#include "ufOutputSet.h"
#include "ufRInfo.h"
#include "ufSetup.h"
#include "ufrmRPanelA.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <functional>
#include <gtest/gtest.h>

namespace {

// Types text the way a keyboard delivers it, also letters beyond ASCII.
void TypeText(QWidget* w, const QString& text) {
    // Each character goes as its own key event with Key_unknown and the character as text. So
    // characters with no key code, like Czech letters or 名, still reach the editor.
    for (QChar c : text)
        QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

// Answers modal message boxes (remembering their texts) and runs one step per
// other modal dialog, in the order the dialogs appear. A dialog a step leaves
// open is cancelled, so that a failing step cannot hang the test.
class ModalDriver {
public:
    using TStep = std::function<void(QDialog*)>;

    // Polls every 5 ms for the active modal widget. A modal exec() keeps the event loop running,
    // so this timer still fires while a dialog or message box is open.
    ModalDriver() {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
        timer_.start();
    }
    void Then(TStep step) { steps_.push_back(std::move(step)); }
    // Answers for the next message boxes; Ok when none is queued.
    void Answer(QMessageBox::StandardButton b) { answers_.push_back(b); }
    // Drops to zero once each queued step has been given a dialog. Tests use it to check that the
    // expected dialog really appeared.
    int PendingSteps() const { return int(steps_.size()); }

    // Texts of every message box answered, in the order they appeared. Tests compare this list
    // with the expected refusals and confirmations.
    QStringList texts;

private:
    // A message box is answered at once with the next queued answer, or Ok. Its text is recorded
    // first. Any other modal widget gets one step. A modal widget that is not a QDialog gets a
    // null dialog, so its step is skipped.
    void Tick() {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible()) return;
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            texts << box->text();
            box->done(answers_.empty() ? QMessageBox::Ok : answers_.takeFirst());
            return;
        }
        // Each dialog gets only one step, even though the timer sees it on every tick while it
        // stays open. The QPointers go null when a dialog is deleted, so a freed dialog never
        // matches a later one.
        for (const QPointer<QWidget>& h : handled_)
            if (h == w) return;
        handled_ << w;
        QPointer<QDialog> dlg = qobject_cast<QDialog*>(w);
        TStep step;
        if (steps_.empty())
            ADD_FAILURE() << "unexpected dialog " << w->windowTitle().toStdString();
        else
            step = steps_.takeFirst();
        // Run outside this timer's own call: a timer does not fire again while
        // its handler runs, and the step's own message boxes need it.
        QTimer::singleShot(0, [dlg, step] {
            // A step may close the dialog, or the dialog may be deleted meanwhile. The QPointer
            // check covers both. A dialog still visible after its step is rejected, so a step that
            // stopped on a failed ASSERT does not leave exec() waiting.
            if (step && dlg) step(dlg);
            if (dlg && dlg->isVisible()) dlg->reject();
        });
    }

    QTimer timer_;
    QList<TStep> steps_;
    QList<QMessageBox::StandardButton> answers_;
    QList<QPointer<QWidget>> handled_;
};

// Czech number formats for the duration of a test.
struct CzechLocale {
    // A default-constructed QLocale is the current default. Taking it before the constructor body
    // runs keeps the previous default, which the destructor restores.
    QLocale saved;
    CzechLocale() { QLocale::setDefault(QLocale(QLocale::Czech, QLocale::CzechRepublic)); }
    ~CzechLocale() { QLocale::setDefault(saved); }
};

template <class T> T* Child(QWidget* w, const char* name) {
    // A null parent gives null, and any null result also fails the test with the child's name.
    T* c = w ? w->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    EXPECT_TRUE(c) << name;
    return c;
}

// Saves a picture of the widget when RALVO_SHOT_DIR names a folder.
void Shot(QWidget* w, const char* name) {
    const QString dir = qEnvironmentVariable("RALVO_SHOT_DIR");
    if (dir.isEmpty() || !w) return;
    // Pending events are processed first, so layout and paint changes made just before the call
    // appear in the picture.
    QApplication::processEvents();
    w->grab().save(QDir(dir).filePath(QString::fromLatin1(name) + QStringLiteral(".png")));
}

// Same layout as the session fixture, but Start also loads the module. Each settings test
// therefore begins with the panels filled from the module.
struct SettingsFixture : ::testing::Test {
    TSimOptions options;
    std::unique_ptr<TSimModule> sim;
    std::unique_ptr<TSimTcpServer> server;
    QWidget window;
    QWidget* container = new QWidget(&window);
    TRPanelList list{container};
    TRalvoAgreg session;
    TRPanelListHost host{session, list, &window};
    // The dialogs reach this session in place, on the test's thread.
    TSessionAccess Access() { return TSessionAccess::Direct(session, &list); }

    void Start() {
        RegisterTransportProviders();
        sim = std::make_unique<TSimModule>(options);
        server = std::make_unique<TSimTcpServer>(*sim, TSimEndpoint{});
        ASSERT_TRUE(server->Start());
        window.resize(764, 668);
        container->resize(764, 668);
        window.show();
        list.SetArea(764, 668);
        ASSERT_TRUE(session.Load(QStringLiteral("provider=TCP;port=%1").arg(server->Endpoint().port), 49));
    }
    void TearDown() override {
        session.TearDown();
        g_DefaultAnswerTimeout = 1000;
    }
    // Gives the device the session has open. The helpers below read point names straight from the
    // module through it, bypassing the dialogs.
    IRalvoPtr Dev() { return session.Device(); }
    // Point numbers here are the module's, counting from 1. A failed read is reported and leaves
    // the kind at 0.
    QString OutputName(int number, uint8_t* kind = nullptr) {
        QString name;
        uint8_t k = 0;
        EXPECT_TRUE(Dev()->ReadOutputName(number, name, k));
        if (kind) *kind = k;
        return name;
    }
    QString InputName(int number, uint8_t* kind = nullptr) {
        QString name;
        uint8_t k = 0;
        EXPECT_TRUE(Dev()->ReadInputName(number, name, k));
        if (kind) *kind = k;
        return name;
    }
    static QString Caption(TfrmRPanelBase* p) { return p->GetCaption(); }
    // Both the current item and the selection are set. The dialog's menus act on the selected row.
    static void Select(QTreeWidget* lw, int row) {
        lw->setCurrentItem(lw->topLevelItem(row));
        lw->topLevelItem(row)->setSelected(true);
    }
    // Types `text` into the caption editor of `row` and ends the edit with Enter.
    static void Rename(QTreeWidget* lw, QAction* rename, int row, const QString& text) {
        Select(lw, row);
        rename->trigger();
        // Earlier edits may leave editors that are closed but not yet deleted. The last visible
        // one is taken as the editor just opened.
        QLineEdit* editor = nullptr; // the open one; closed editors linger until deleted
        for (QLineEdit* e : lw->viewport()->findChildren<QLineEdit*>())
            if (e->isVisible()) editor = e;
        ASSERT_TRUE(editor);
        // Select-all makes the typed text replace the old name instead of being inserted into it.
        editor->selectAll();
        TypeText(editor, text);
        QTest::keyClick(editor, Qt::Key_Return);
        QApplication::processEvents(); // the edit ends (queued by the delegate)
        QApplication::processEvents(); // and a refusal it met is said
    }
};

TEST_F(SettingsFixture, ListsShowThePointsAndTheModulesSettings) {
    Start();
    // Counter mode 3 shows in the Režim column as both edges (Obě hrany). The CounterModes test
    // below maps the same value the same way.
    list.Input(1)->SetCounterMode(3);
    TfSettings dlg(Access(), &window);
    dlg.Fill();
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Nastavení Ralva"));
    EXPECT_EQ(dlg.size(), QSize(473, 351));
    EXPECT_EQ(dlg.pcPages->currentIndex(), 0);
    ASSERT_EQ(dlg.lwInput->topLevelItemCount(), 8);
    ASSERT_EQ(dlg.lwOutput->topLevelItemCount(), 8);
    EXPECT_EQ(dlg.lwInput->headerItem()->text(0), QStringLiteral("Vstup"));
    EXPECT_EQ(dlg.lwOutput->headerItem()->text(2), QStringLiteral("Režim"));
    QTreeWidgetItem* in2 = dlg.lwInput->topLevelItem(1);
    EXPECT_EQ(in2->text(0), Caption(list.Input(1)));
    EXPECT_EQ(in2->text(1), QStringLiteral("2"));
    EXPECT_EQ(in2->text(2), QStringLiteral("Obě hrany"));
    // The simulated module's outputs: a positive pulse, a thermostat, a negative pulse, manual ones.
    const QStringList modeTexts{QStringLiteral("Kladný puls"), QStringLiteral("Hlídání teploty"),
                                QStringLiteral("Záporný puls"), QStringLiteral("Manuální")};
    for (int i = 0; i < modeTexts.size(); ++i)
        EXPECT_EQ(dlg.lwOutput->topLevelItem(i)->text(2), modeTexts[i]) << i;
    EXPECT_FALSE(in2->icon(0).isNull());
    EXPECT_TRUE(dlg.txtUserData->isEnabled());
    // The module's address is 49, shown in hex as 31h. The address test below sets "$31" and reads
    // back 49.
    EXPECT_EQ(dlg.txtAddr->text(), QStringLiteral("31h"));
    EXPECT_TRUE(dlg.chAutoNot->isEnabled());
    EXPECT_FALSE(dlg.chAutoNot->isChecked());
    EXPECT_TRUE(dlg.cmdBaudrate->isHidden()); // a TCP link has no line speed
    EXPECT_NE(dlg.lwInput->editTriggers(), QAbstractItemView::NoEditTriggers);

    // The third column's texts, for every mode a module reports.
    struct {
        uint8_t config[4];
        const char* text;
    } modes[] = {
        {{0, 0, 0, 0}, "Manuální"},        {{0, 2, 0, 0}, "Kladný puls"}, {{0, 3, 0, 0}, "Záporný puls"},
        {{1, 1, 2, 1}, "Hlídání teploty"}, {{1, 0, 0, 0}, "Automatický"}, {{0, 1, 0, 0}, ""},
    };
    // OutputConfigText maps a four-byte output configuration to its column text. A configuration
    // the table does not know, such as {0, 1, 0, 0}, gives an empty text.
    for (const auto& m : modes)
        EXPECT_EQ(TfSettings::OutputConfigText(m.config), QString::fromUtf8(m.text)) << m.text;
}

TEST_F(SettingsFixture, RenamesAPointOnTheModuleAndItsPanel) {
    Start();
    TfSettings dlg(Access(), &window);
    dlg.Fill();
    dlg.show();
    // Rows count from 0 and module points from 1, so OutputName(c.row + 1) reads the point shown
    // in that row.
    struct {
        bool output;
        int row;
        QString typed;
        QString onModule; // the module's name afterwards
        QString shown;    // in the row and on the panel
    } cases[] = {
        {true, 2, QStringLiteral("Čerpadlo"), QStringLiteral("Čerpadlo"), QStringLiteral("Čerpadlo")},
        {false, 0, QStringLiteral("  Dveře "), QStringLiteral("  Dveře "), QStringLiteral("Dveře")},
        // The editor takes no more than the module keeps.
        {false, 1, QStringLiteral("Osvětlení zahrady u bazénu"), QStringLiteral("Osvětlení zahrady u "),
         QStringLiteral("Osvětlení zahrady u")},
        // A character Windows-1250 cannot hold: the write is refused, the old name stays.
        {true, 2, QStringLiteral("Pumpa 名"), QStringLiteral("Čerpadlo"), QStringLiteral("Čerpadlo")},
    };
    // One driver spans all cases, so its texts collect every refusal in this test, including the
    // timeout case below.
    ModalDriver driver;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        QTreeWidget* lw = c.output ? dlg.lwOutput : dlg.lwInput;
        dlg.pcPages->setCurrentIndex(c.output ? 1 : 0);
        Rename(lw, c.output ? dlg.miRenameOutput : dlg.miRenameInput, c.row, c.typed);
        EXPECT_EQ((c.output ? OutputName(c.row + 1) : InputName(c.row + 1)).toStdString(),
                  c.onModule.toStdString());
        EXPECT_EQ(lw->topLevelItem(c.row)->text(0).toStdString(), c.shown.toStdString());
        TfrmRPanelBase* p = c.output ? list.Output(c.row) : list.Input(c.row);
        EXPECT_EQ(Caption(p).toStdString(), c.shown.toStdString());
    }

    // A module that does not answer keeps the old name in the row and the panel.
    sim->SetSilent(true);
    // The rename to a silent module fails after 200 ms instead of the default 1000. TearDown
    // restores the default.
    g_DefaultAnswerTimeout = 200;
    dlg.pcPages->setCurrentIndex(0);
    Rename(dlg.lwInput, dlg.miRenameInput, 0, QStringLiteral("Brána"));
    EXPECT_EQ(dlg.lwInput->topLevelItem(0)->text(0), QStringLiteral("Dveře"));
    EXPECT_EQ(Caption(list.Input(0)), QStringLiteral("Dveře"));
    // Each refusal said why, once.
    EXPECT_EQ(driver.texts, QStringList({QStringLiteral("Název se nepodařilo uložit do modulu.\r\n"
                                                        "Znak „名“ nelze do zařízení uložit."),
                                         QStringLiteral("Název se nepodařilo uložit do modulu.\r\n"
                                                        "Zařízení neodpovídá (Timeout).")}));
}

// A module that keeps its names: every change is refused with the module's
// reason, and the row, the panel and the module keep what they had.
TEST_F(SettingsFixture, RefusedNameChangesSayWhyAndSnapBack) {
    // With read-only names the module answers each write with an error code, shown in both
    // messages below. The row, the panel, the module name and its kind are compared before and
    // after each action.
    options.readOnlyNames = true;
    Start();
    TfSettings dlg(Access(), &window);
    dlg.Fill();
    dlg.show();
    const QString refusedName = QStringLiteral("Název se nepodařilo uložit do modulu.\r\n"
                                               "Chybný kód odpovědi (ACK 2).");
    const QString refusedFlag = QStringLiteral("Změnu zobrazení se nepodařilo uložit do modulu.\r\n"
                                               "Chybný kód odpovědi (ACK 2).");
    struct {
        const char* name;
        bool output;
        std::function<void()> act;
        QString message;
    } cases[] = {
        {"rename input", false, [&] { Rename(dlg.lwInput, dlg.miRenameInput, 1, QStringLiteral("Brána")); },
         refusedName},
        {"rename output", true, [&] { Rename(dlg.lwOutput, dlg.miRenameOutput, 1, QStringLiteral("Pumpa")); },
         refusedName},
        {"hide input", false,
         [&] {
             Select(dlg.lwInput, 1);
             // PrepareInputMenu is run before the menu action, just as the menu does before it
             // shows, so the action's checked and enabled state fit the selected row.
             dlg.PrepareInputMenu();
             dlg.miHideInput->trigger();
         },
         refusedFlag},
        {"invert output", true,
         [&] {
             Select(dlg.lwOutput, 1);
             dlg.PrepareOutputMenu();
             dlg.miInvertOutput->trigger();
         },
         refusedFlag},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTreeWidget* lw = c.output ? dlg.lwOutput : dlg.lwInput;
        TfrmRPanelBase* p = c.output ? list.Output(1) : list.Input(1);
        uint8_t kindBefore = 9;
        const QString nameBefore = c.output ? OutputName(2, &kindBefore) : InputName(2, &kindBefore);
        const QString rowBefore = lw->topLevelItem(1)->text(0);
        const bool hiddenBefore = p->Hidden(), invertedBefore = p->Inverted();
        dlg.pcPages->setCurrentIndex(c.output ? 1 : 0);
        // A new driver per case, so its texts hold only the message of this action.
        ModalDriver driver;
        c.act();
        QApplication::processEvents();
        EXPECT_EQ(driver.texts, QStringList({c.message}));
        uint8_t kind = 9;
        EXPECT_EQ(c.output ? OutputName(2, &kind) : InputName(2, &kind), nameBefore);
        EXPECT_EQ(kind, kindBefore);
        EXPECT_EQ(lw->topLevelItem(1)->text(0), rowBefore);
        EXPECT_EQ(Caption(p), rowBefore);
        EXPECT_EQ(p->Hidden(), hiddenBefore);
        EXPECT_EQ(p->Inverted(), invertedBefore);
    }
}

// The kind the module keeps for input 2 changes as the menu actions run. It is 1 after inverting,
// 2 after hiding and 0 after showing again. Hiding also clears the inversion on the panel.
TEST_F(SettingsFixture, HidingAnInvertedInputClearsTheInversionAndLeavesTheGrid) {
    Start();
    TfSettings dlg(Access(), &window);
    dlg.Fill();
    Select(dlg.lwInput, 1);
    dlg.PrepareInputMenu();
    EXPECT_TRUE(dlg.miInvertInput->isEnabled());
    EXPECT_FALSE(dlg.miInvertInput->isChecked());
    dlg.miInvertInput->trigger();
    uint8_t kind = 9;
    InputName(2, &kind);
    EXPECT_EQ(kind, 1);
    EXPECT_TRUE(list.Input(1)->Inverted());

    dlg.PrepareInputMenu();
    EXPECT_TRUE(dlg.miInvertInput->isChecked());
    dlg.miHideInput->trigger();
    InputName(2, &kind);
    EXPECT_EQ(kind, 2);
    EXPECT_TRUE(list.Input(1)->Hidden());
    EXPECT_FALSE(list.Input(1)->Inverted());
    EXPECT_FALSE(list.Input(1)->isVisible());
    EXPECT_EQ(list.VisibleInputs(), 7);
    // The next input moved up into the hidden one's place.
    EXPECT_EQ(list.Input(2)->geometry().topLeft(),
              list.Input(0)->geometry().topLeft() + QPoint(0, list.Input(0)->height() + list.RowGap()));
    dlg.PrepareInputMenu();
    EXPECT_TRUE(dlg.miHideInput->isChecked());
    EXPECT_FALSE(dlg.miInvertInput->isEnabled()); // a hidden point has nothing to invert

    // Showing it again.
    dlg.miHideInput->trigger();
    InputName(2, &kind);
    EXPECT_EQ(kind, 0);
    EXPECT_TRUE(list.Input(1)->isVisible());
    EXPECT_EQ(list.VisibleInputs(), 8);
}

TEST_F(SettingsFixture, CounterModesAndReset) {
    Start();
    TfSettings dlg(Access(), &window);
    dlg.Fill();
    // Row 2 is module input 3, which ReadCounterConfig and SetCounter address below.
    Select(dlg.lwInput, 2);
    struct {
        QAction* item;
        bool rising, falling;
        uint8_t mode;
        const char* text;
    } cases[] = {
        {dlg.miCounterBoth, true, true, 3, "Obě hrany"},
        {dlg.miCounterFalling, false, true, 2, "Sestupná hrana"},
        {dlg.miCounterOff, false, false, 0, "Bez čítače"},
        {dlg.miCounterRising, true, false, 1, "Náběžná hrana"},
    };
    for (const auto& c : cases) {
        dlg.PrepareInputMenu();
        ASSERT_TRUE(dlg.miCounter->isEnabled());
        c.item->trigger();
        // Both flags start opposite to the expected values. A read that left them untouched would
        // therefore fail the checks.
        bool rising = !c.rising, falling = !c.falling;
        ASSERT_TRUE(Dev()->ReadCounterConfig(3, rising, falling));
        EXPECT_EQ(rising, c.rising) << c.text;
        EXPECT_EQ(falling, c.falling) << c.text;
        EXPECT_EQ(list.Input(2)->CounterMode(), c.mode);
        EXPECT_EQ(dlg.lwInput->topLevelItem(2)->text(2), QString::fromUtf8(c.text));
        dlg.PrepareInputMenu();
        EXPECT_TRUE(c.item->isChecked()) << c.text;
    }
    // The counter is set to 77 first, so the reset visibly brings it to 0.
    sim->SetCounter(3, 77);
    dlg.miCounterReset->trigger();
    EXPECT_EQ(sim->Counter(3), 0u);
}

// Without names or counters, both lists refuse editing and the name, hide, invert and counter
// actions are disabled. The output mode action stays enabled while a row is selected.
TEST_F(SettingsFixture, AModuleWithoutNamesOrCountersGivesReadOnlyLists) {
    options.names = false;
    options.counters = false;
    Start();
    TfSettings dlg(Access(), &window);
    dlg.Fill();
    EXPECT_EQ(dlg.lwInput->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(dlg.lwOutput->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_FALSE(dlg.lwInput->topLevelItem(0)->flags() & Qt::ItemIsEditable);
    Select(dlg.lwInput, 0);
    Select(dlg.lwOutput, 0);
    dlg.PrepareInputMenu();
    dlg.PrepareOutputMenu();
    for (QAction* a : {dlg.miRenameInput, dlg.miHideInput, dlg.miInvertInput, dlg.miRenameOutput,
                       dlg.miHideOutput, dlg.miInvertOutput})
        EXPECT_FALSE(a->isEnabled()) << a->text().toStdString();
    EXPECT_FALSE(dlg.miCounter->isEnabled());
    EXPECT_TRUE(dlg.miConfigOutput->isEnabled()); // output modes are still there

    // Without a selected row nothing is offered.
    dlg.lwOutput->clearSelection();
    dlg.PrepareOutputMenu();
    EXPECT_FALSE(dlg.miConfigOutput->isEnabled());
}

TEST_F(SettingsFixture, SavesUserDataAutomaticSendingAndAddress) {
    Start();
    TfSettings dlg(Access(), &window);
    dlg.Fill();
    dlg.pcPages->setCurrentIndex(2);
    dlg.show();
    Shot(&dlg, "settings_other");

    // Address parsing accepts "0x1F" and "$31" as hex and "31d" as decimal. So "0x1F" and "31d"
    // give 31 and "$31" gives 49. "xyz" and "300" are refused and the address stays 31. "300" is
    // not reduced to 300 & 0xFF, which is 44.
    struct {
        const char* typed;
        const char* message;
        uint8_t address; // on the module afterwards
    } cases[] = {
        {"0x1F", "Nastavení uloženo", 31}, {"xyz", "Neplatná adresa.", 31},
        {"300", "Neplatná adresa.", 31}, // not cut to its low byte
        {"31d", "Nastavení uloženo", 31},  {"$31", "Nastavení uloženo", 49},
    };
    // The automatic-sending flag flips every case, so each save must write it for the check on the
    // module to pass.
    bool autoSend = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        autoSend = !autoSend;
        dlg.txtUserData->setText(QStringLiteral("Sklep %1").arg(c.typed));
        dlg.chAutoNot->setChecked(autoSend);
        dlg.txtAddr->setText(QString::fromUtf8(c.typed));
        const int before = sim->RequestCount();
        ModalDriver driver;
        dlg.cmdSave->click();
        // Counts the requests one save sent. When "31d" leaves the address at 31, only the user
        // data and the flag are written, so exactly 2 requests are sent.
        const int sent = sim->RequestCount() - before;
        ASSERT_EQ(driver.texts.size(), 1);
        EXPECT_EQ(driver.texts[0], QString::fromUtf8(c.message));
        EXPECT_EQ(sim->Address(), c.address);
        // User data and the automatic sending are written before the address is read.
        EXPECT_EQ(sim->AutoSend(), autoSend);
        QByteArray data;
        ASSERT_TRUE(Dev()->ReadUserData(data));
        EXPECT_TRUE(data.contains(QStringLiteral("Sklep %1").arg(c.typed).toLatin1()));
        // An unchanged address sends no change: two writes only.
        if (QString::fromUtf8(c.typed) == QStringLiteral("31d")) {
            EXPECT_EQ(sent, 2);
        }
    }
    // The session keeps working at the new address and the panels follow the module.
    sim->SetInput(5, true);
    ASSERT_TRUE(session.Refresh());
    EXPECT_EQ(list.Input(4)->State(), 1);

    // Czech user data travel as Windows-1250; a character the module cannot hold
    // stops the save before anything is written.
    {
        // The first save puts a Czech name on the module. The second holds 名 and is refused before
        // any request, so the module keeps the first one, as the bytes read next show.
        ModalDriver driver;
        dlg.txtUserData->setText(QStringLiteral("Čerpadla"));
        dlg.cmdSave->click();
        dlg.txtUserData->setText(QStringLiteral("Čerpadla 名"));
        const int before = sim->RequestCount();
        dlg.cmdSave->click();
        EXPECT_EQ(sim->RequestCount(), before);
        EXPECT_EQ(driver.texts, QStringList({QStringLiteral("Nastavení uloženo"),
                                             QStringLiteral("Nepodařilo se uložit uživatelská data.")}));
    }
    QByteArray data;
    ASSERT_TRUE(Dev()->ReadUserData(data));
    EXPECT_TRUE(data.contains("\xC8"
                              "erpadla"));

    // A new dialog shows what the module now holds.
    TfSettings again(Access(), &window);
    again.Fill();
    EXPECT_EQ(again.txtAddr->text(), QStringLiteral("31h"));
    EXPECT_EQ(again.txtUserData->text(), QStringLiteral("Čerpadla"));
    EXPECT_EQ(again.chAutoNot->isChecked(), autoSend);
}

// 254 and 255 reach every module on the line: the dialog asks before anything is sent.
TEST_F(SettingsFixture, AddressEveryModuleAnswersIsAskedFor) {
    Start();
    TfSettings dlg(Access(), &window);
    dlg.Fill();
    dlg.pcPages->setCurrentIndex(2);
    // 254 is typed both as "FEh" and as "254", and 255 as "255". Each triggers the same question.
    // The answer is queued on the driver before the click so the question box takes it.
    struct {
        const char* typed;
        int address;
        QMessageBox::StandardButton answer;
        QStringList messages; // after the question
        bool sent;
    } cases[] = {
        {"FEh", 254, QMessageBox::No, {}, false},
        {"255", 255, QMessageBox::No, {}, false},
        // The simulated module takes no address above 253; a real one may.
        {"254", 254, QMessageBox::Yes, {QStringLiteral("Nepodařilo se nastavit adresu.")}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        dlg.txtAddr->setText(QString::fromUtf8(c.typed));
        const int before = sim->RequestCount();
        ModalDriver driver;
        driver.Answer(c.answer);
        dlg.cmdSave->click();
        EXPECT_EQ(driver.texts, QStringList({QStringLiteral("Na adresu %1 odpovídá každý modul na lince. "
                                                            "Opravdu ji nastavit?")
                                                 .arg(c.address)}) +
                                    c.messages);
        // Answering No sends nothing. Answering Yes sends the request, which the simulated module
        // refuses, so the address stays 49 in every case.
        EXPECT_EQ(sim->RequestCount() > before, c.sent);
        if (c.sent) {
            EXPECT_EQ(sim->LastInstruction(), 0xE0);
        }
        EXPECT_EQ(sim->Address(), 49);
    }
    // An ordinary address is not asked for.
    dlg.txtAddr->setText(QStringLiteral("253"));
    ModalDriver driver;
    dlg.cmdSave->click();
    EXPECT_EQ(driver.texts, QStringList({QStringLiteral("Nastavení uloženo")}));
    EXPECT_EQ(sim->Address(), 253);
}

TEST_F(SettingsFixture, ShowSettingsIsModalAndClosesWithItsButton) {
    Start();
    // ShowSettings runs the dialog modally, so the step runs inside its exec(). The flag shows the
    // step really ran before ShowSettings returned.
    ModalDriver driver;
    bool seen = false;
    driver.Then([&](QDialog* d) {
        auto* dlg = qobject_cast<TfSettings*>(d);
        ASSERT_TRUE(dlg);
        seen = true;
        EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Nastavení Ralva"));
        EXPECT_EQ(dlg->pcPages->tabText(0), QStringLiteral("Vstupy"));
        EXPECT_EQ(dlg->pcPages->tabText(1), QStringLiteral("Výstupy"));
        EXPECT_EQ(dlg->pcPages->tabText(2), QStringLiteral("Ostatní"));
        EXPECT_EQ(dlg->lwOutput->topLevelItemCount(), 8);
        Shot(dlg, "settings_inputs");
        dlg->pcPages->setCurrentIndex(1);
        Shot(dlg, "settings_outputs");
        dlg->cmdClose->click();
    });
    ShowSettings(Access(), &window);
    EXPECT_TRUE(seen);
}

// The output dialog, opened from the settings dialog as a user does it.
struct OutputSetFixture : SettingsFixture {
    // Runs the output dialog of output `row` + 1 from the settings dialog's menu.
    void Configure(TfSettings& dlg, int row, ModalDriver::TStep step, ModalDriver& driver) {
        dlg.pcPages->setCurrentIndex(1);
        Select(dlg.lwOutput, row);
        dlg.PrepareOutputMenu();
        ASSERT_TRUE(dlg.miConfigOutput->isEnabled());
        driver.Then(std::move(step));
        dlg.miConfigOutput->trigger();
        EXPECT_EQ(driver.PendingSteps(), 0);
    }
};

TEST_F(OutputSetFixture, PulseModeReachesTheModuleThePanelAndTheRow) {
    Start();
    // The Czech locale makes the edit read "2,5" as 2.5. It also formats the range message with
    // decimal commas.
    CzechLocale czech;
    TfSettings dlg(Access(), &window);
    dlg.Fill();
    ModalDriver driver;
    Configure(
        dlg, 3,
        [&](QDialog* d) {
            auto* os = qobject_cast<TfOutputSet*>(d);
            ASSERT_TRUE(os);
            EXPECT_EQ(os->windowTitle(), QStringLiteral("Nastavení výstupu"));
            EXPECT_EQ(os->size(), QSize(430, 351));
            EXPECT_EQ(os->PG->currentIndex(), 0); // a manual output
            EXPECT_TRUE(os->PG->isTabVisible(2)); // the module has a thermometer
            const QList<QLabel*> staticTexts = os->tsStatic->findChildren<QLabel*>();
            ASSERT_EQ(staticTexts.size(), 1);
            EXPECT_EQ(staticTexts[0]->text(),
                      QStringLiteral("Tento režim slouží ke statickému sepnutí či rozepnutí kontaktu"));
            Shot(os, "output_static");
            os->PG->setCurrentIndex(1);
            Shot(os, "output_pulse");
            // Choosing the negative pulse is read back from the module as pulse code 3. The panel
            // shows mode 1 with polarity 2, and the row shows Záporný puls.
            os->rbPulseOff->setChecked(true);
            os->sePulsTime->setText(QStringLiteral("2,5"));
            os->BitBtn1->click();
        },
        driver);
    EXPECT_TRUE(driver.texts.isEmpty());
    uint8_t code = 0;
    float seconds = 0;
    ASSERT_TRUE(Dev()->ReadPulse(4, code, seconds));
    EXPECT_EQ(code, 3);
    EXPECT_FLOAT_EQ(seconds, 2.5f);
    TfrmRPanelBase* p = list.Output(3);
    EXPECT_EQ(p->OutputMode(), 1);
    EXPECT_EQ(p->PulsePolarity(), 2);
    EXPECT_FLOAT_EQ(p->PulseTime(), 2.5f);
    EXPECT_EQ(dlg.lwOutput->topLevelItem(3)->text(2), QStringLiteral("Záporný puls"));

    // A length beyond the edit's range is refused before anything is sent.
    Configure(
        dlg, 3,
        [&](QDialog* d) {
            auto* os = qobject_cast<TfOutputSet*>(d);
            ASSERT_TRUE(os);
            EXPECT_EQ(os->PG->currentIndex(), 1);
            EXPECT_TRUE(os->rbPulseOff->isChecked());
            EXPECT_EQ(os->sePulsTime->text(), QStringLiteral("2,5"));
            // 200 lies outside 0 to 127. OK only shows the range message, keeps the dialog open
            // and sends no request. Cancel then closes it, and the module keeps 2.5 seconds.
            os->sePulsTime->setText(QStringLiteral("200"));
            const int before = sim->RequestCount();
            os->BitBtn1->click();
            EXPECT_TRUE(os->isVisible());
            EXPECT_EQ(sim->RequestCount(), before);
            os->BitBtn2->click();
        },
        driver);
    ASSERT_EQ(driver.texts.size(), 1);
    EXPECT_EQ(driver.texts[0], QStringLiteral("Hodnota musí být v rozmezí od 0,00 do 127,00!"));
    ASSERT_TRUE(Dev()->ReadPulse(4, code, seconds));
    EXPECT_FLOAT_EQ(seconds, 2.5f);
}

TEST_F(OutputSetFixture, ThermostatAndBackToPulse) {
    Start();
    TfSettings dlg(Access(), &window);
    dlg.Fill();
    ModalDriver driver;
    Configure(
        dlg, 0,
        [&](QDialog* d) {
            auto* os = qobject_cast<TfOutputSet*>(d);
            ASSERT_TRUE(os);
            os->PG->setCurrentIndex(2);
            // Action index 0 hides the time and tendency fields. Index 3 shows them and makes the
            // action group taller than before.
            os->cbTAkce->setCurrentIndex(0);
            EXPECT_FALSE(os->seTDoba->isVisibleTo(os));
            EXPECT_FALSE(os->cbTendence->isVisibleTo(os));
            const int shortGroup = os->gbAction->height();
            os->cbTAkce->setCurrentIndex(3);
            EXPECT_TRUE(os->seTDoba->isVisibleTo(os));
            EXPECT_TRUE(os->cbTendence->isVisibleTo(os));
            EXPECT_GT(os->gbAction->height(), shortGroup);
            os->seTDoba->SetValue(3);
            os->cbTendence->setCurrentIndex(1);
            os->seTempY->SetValue(20.5);
            os->seTempX->SetValue(25);
            os->cbErrA->setCurrentIndex(2);
            Shot(os, "output_thermostat");
            os->BitBtn1->click();
        },
        driver);
    EXPECT_TRUE(driver.texts.isEmpty());
    TRalvoThermostatSettings t;
    ASSERT_TRUE(Dev()->ReadThermostat(1, t));
    EXPECT_EQ(t.F0, 1);
    EXPECT_EQ(t.F1, 3);
    EXPECT_EQ(t.F2, 1);
    EXPECT_FLOAT_EQ(t.Time, 3.0f);
    EXPECT_FLOAT_EQ(t.Lower, 20.5f);
    EXPECT_FLOAT_EQ(t.Upper, 25.0f);
    EXPECT_EQ(t.E, 2);
    TfrmRPanelBase* p = list.Output(0);
    EXPECT_EQ(p->OutputMode(), 2);
    EXPECT_FLOAT_EQ(p->TempY(), 20.5f);
    EXPECT_EQ(dlg.lwOutput->topLevelItem(0)->text(2), QStringLiteral("Hlídání teploty"));

    // Back to a pulse: the thermostat is switched off first, then the pulse written.
    Configure(
        dlg, 0,
        [&](QDialog* d) {
            auto* os = qobject_cast<TfOutputSet*>(d);
            ASSERT_TRUE(os);
            EXPECT_EQ(os->PG->currentIndex(), 2);
            EXPECT_EQ(os->cbTAkce->currentIndex(), 3);
            // No Czech locale is set in this test, so the expected text uses the default locale's
            // format of 20.5.
            EXPECT_EQ(os->seTempY->text(), QLocale().toString(20.5));
            os->PG->setCurrentIndex(1);
            os->rbPulseOn->setChecked(true);
            os->BitBtn1->click();
        },
        driver);
    ASSERT_TRUE(Dev()->ReadThermostat(1, t));
    EXPECT_EQ(t.F0, 0);
    TRalvoOutputMode mode{};
    ASSERT_TRUE(Dev()->ReadOutputMode(1, mode));
    EXPECT_EQ(mode[0], 0);
    EXPECT_EQ(mode[1], 2);
    EXPECT_EQ(p->OutputMode(), 1);
    EXPECT_EQ(p->PulsePolarity(), 1);
    EXPECT_EQ(dlg.lwOutput->topLevelItem(0)->text(2), QStringLiteral("Kladný puls"));
}

TEST_F(OutputSetFixture, AFailedWriteKeepsTheDialogOpenAndWritesNoPulse) {
    Start(); // output 2 of the simulated module runs a thermostat
    TfSettings dlg(Access(), &window);
    dlg.Fill();
    ModalDriver driver;
    Configure(
        dlg, 1,
        [&](QDialog* d) {
            auto* os = qobject_cast<TfOutputSet*>(d);
            ASSERT_TRUE(os);
            EXPECT_EQ(os->PG->currentIndex(), 2);
            os->PG->setCurrentIndex(1);
            os->rbPulseOn->setChecked(true);
            // The module is silenced after the dialog opened, so the disabling write in the OK
            // handler times out after 200 ms. No pulse request follows it. It is unsilenced before
            // Cancel so the thermostat can be read back afterwards.
            sim->SetSilent(true);
            g_DefaultAnswerTimeout = 200;
            os->BitBtn1->click();
            EXPECT_TRUE(os->isVisible());
            EXPECT_EQ(sim->LastInstruction(), 0x1A); // no pulse after the failed disabling
            sim->SetSilent(false);
            os->BitBtn2->click();
        },
        driver);
    ASSERT_EQ(driver.texts.size(), 1);
    EXPECT_EQ(driver.texts[0], QStringLiteral("Nastavení se nezdařilo."));
    EXPECT_EQ(list.Output(1)->OutputMode(), 2);
    EXPECT_EQ(dlg.lwOutput->topLevelItem(1)->text(2), QStringLiteral("Hlídání teploty"));
    TRalvoThermostatSettings t;
    ASSERT_TRUE(Dev()->ReadThermostat(2, t));
    EXPECT_EQ(t.F0, 1);
}

TEST_F(OutputSetFixture, NoThermostatPageWithoutAThermometer) {
    options.thermometer = false;
    // Without the thermometer option, and with a type text that has no thermometer field, the
    // dialog hides its thermostat page but keeps the pulse page. Cancelling makes ShowOutputSet
    // return false.
    options.typeText = QStringLiteral("RALVO ETH 8/8; v0102.03.04; f97"); // no thermometer field
    Start();
    ModalDriver driver;
    bool seen = false;
    driver.Then([&](QDialog* d) {
        auto* os = qobject_cast<TfOutputSet*>(d);
        ASSERT_TRUE(os);
        seen = true;
        EXPECT_FALSE(os->PG->isTabVisible(2));
        EXPECT_TRUE(os->PG->isTabVisible(1));
        os->BitBtn2->click();
    });
    EXPECT_FALSE(ShowOutputSet(Access(), 3, &window));
    EXPECT_TRUE(seen);
}

TEST(InputCombo, RefusesTextThatIsNoInteger) {
    // Each typed text is one press of OK. "12a" is refused with a message and the dialog stays
    // open for "300". Spaces around " 19200 " are ignored. No text means Storno, which returns
    // false and leaves the value at 9600.
    struct {
        QStringList typed; // one text per press of OK
        bool accepted;
        int value;
        QStringList messages;
    } cases[] = {
        {{QStringLiteral("12a"), QStringLiteral("300")}, true, 300, {QStringLiteral("12a není celé číslo")}},
        {{QStringLiteral(" 19200 ")}, true, 19200, {}},
        {{}, false, 9600, {}}, // Storno
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.join(QLatin1Char('|')).toStdString());
        ModalDriver driver;
        driver.Then([&](QDialog* d) {
            auto* ic = qobject_cast<TfInputCombo*>(d);
            ASSERT_TRUE(ic);
            EXPECT_EQ(ic->windowTitle(), QStringLiteral("Změna rychlosti"));
            EXPECT_EQ(ic->lblPrompt->text(), QStringLiteral("Zadejte novou komunikační rychlost"));
            EXPECT_EQ(ic->cbText->currentText(), QStringLiteral("9600"));
            EXPECT_EQ(ic->cbText->count(), 3);
            for (const QString& t : c.typed) {
                // The edit text is cleared before typing, because keyClicks adds to whatever is
                // already in the editor.
                ic->cbText->setEditText(QString());
                QTest::keyClicks(ic->cbText, t);
                ic->cmdOK->click();
            }
            if (c.typed.isEmpty()) ic->cmdStorno->click();
            EXPECT_FALSE(ic->isVisible());
        });
        int value = 9600;
        EXPECT_EQ(InputIntegerCombo(QStringLiteral("Změna rychlosti"),
                                    QStringLiteral("Zadejte novou komunikační rychlost"), false, value,
                                    {4800, 9600, 19200}),
                  c.accepted);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(driver.texts, c.messages);
    }
}

TEST(ProfileInfo, ShowsTheProfileAndEscapeClosesIt) {
    // The first window is closed with Escape and the second with Return. After each, Instance() is
    // null. The QPointer shows the first window was deleted, not only hidden.
    ModalDriver driver;
    QPointer<TfRInfo> first;
    driver.Then([&](QDialog* d) {
        first = qobject_cast<TfRInfo*>(d);
        ASSERT_TRUE(first);
        EXPECT_EQ(TfRInfo::Instance(), first.data());
        EXPECT_EQ(first->windowTitle(), QStringLiteral("Podrobnosti profilu Ralva"));
        EXPECT_EQ(first->size(), QSize(505, 140));
        EXPECT_EQ(first->lblCaption->text(), QStringLiteral("Sklep"));
        EXPECT_EQ(first->lblDesc->text(), QStringLiteral("RALVO ETH 8/8"));
        EXPECT_EQ(first->lblConn->text(), QStringLiteral("TCP 127.0.0.1:10001"));
        EXPECT_TRUE(first->lblFile->text().isEmpty()); // a profile without a file
        EXPECT_TRUE(first->lblDesc->isReadOnly());
        EXPECT_EQ(first->Image1->pixmap().size(), QSize(122, 109));
        EXPECT_EQ(first->palette().color(QPalette::Window), QColor(25, 103, 21));
        Shot(first, "profile_info");
        QTest::keyClick(first->lblConn, Qt::Key_Escape); // the window sees the key first
    });
    ShowProfileInfo(QStringLiteral("Sklep"), QStringLiteral("RALVO ETH 8/8"), QString(),
                    QStringLiteral("TCP 127.0.0.1:10001"));
    EXPECT_FALSE(first); // closing freed it
    EXPECT_FALSE(TfRInfo::Instance());

    driver.Then([&](QDialog* d) {
        auto* second = qobject_cast<TfRInfo*>(d);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->lblCaption->text(), QStringLiteral("Garáž"));
        EXPECT_EQ(second->lblFile->text(), QStringLiteral("/tmp/Garáž.rdk"));
        QTest::keyClick(second, Qt::Key_Return);
    });
    ShowProfileInfo(QStringLiteral("Garáž"), QStringLiteral("vrata"), QStringLiteral("/tmp/Garáž.rdk"),
                    QStringLiteral("COM1"));
    EXPECT_FALSE(TfRInfo::Instance());
    EXPECT_EQ(driver.PendingSteps(), 0);
}

TEST(Pictures, LogoAndListImagesLoad) {
    EXPECT_EQ(RalvoLogo().size(), QSize(122, 109));
    EXPECT_EQ(RalvoInfoLogo().size(), QSize(122, 109));
    // Flags 0, 1 and 2 each give a 16x16 image, and flags 0 and 2 give different pictures.
    for (int flag : {0, 1, 2})
        EXPECT_EQ(PointFlagImage(flag).size(), QSize(16, 16)) << flag;
    EXPECT_NE(PointFlagImage(0).toImage(), PointFlagImage(2).toImage());
}

// The line speed of a serial module, over a pseudo-terminal.
TEST_F(SettingsFixture, ChangesTheLineSpeedOfASerialModule) {
    // A serial module on a pty, loaded without the fixture's Start, so no TCP server exists here.
    // CheckBaudrateButton shows the speed button that a TCP link hides.
    options.typeText = QStringLiteral("RALVO RS 4/6; v0102.03.04; f97; t1");
    RegisterTransportProviders();
    sim = std::make_unique<TSimModule>(options);
    TSimPty pty(*sim);
    ASSERT_TRUE(pty.Start());
    ASSERT_TRUE(
        session.Load(QStringLiteral("provider=COM;comport=%1;baudrate=9600").arg(pty.SlavePath()), 49));
    TfSettings dlg(Access(), &window);
    dlg.Fill();
    dlg.CheckBaudrateButton();
    EXPECT_FALSE(dlg.cmdBaudrate->isHidden());

    ModalDriver driver;
    // The same speed again ends without a question.
    driver.Then([&](QDialog* d) {
        auto* ic = qobject_cast<TfInputCombo*>(d);
        ASSERT_TRUE(ic);
        EXPECT_EQ(ic->cbText->currentText(), QStringLiteral("9600"));
        ic->cmdOK->click();
    });
    dlg.cmdBaudrate->click();
    EXPECT_TRUE(driver.texts.isEmpty());

    driver.Then([&](QDialog* d) {
        auto* ic = qobject_cast<TfInputCombo*>(d);
        ASSERT_TRUE(ic);
        ic->cbText->setCurrentIndex(ic->cbText->findText(QStringLiteral("19200")));
        ic->cmdOK->click();
    });
    // Confirming 19200 gives two messages, the question and the confirmation. The interface is
    // active again with baudrate=19200 in its parameters, and the module reports 19200.
    driver.Answer(QMessageBox::Yes);
    dlg.cmdBaudrate->click();
    ASSERT_EQ(driver.texts.size(), 2);
    EXPECT_EQ(driver.texts[0],
              QStringLiteral("Opravdu chcete změnit komunikační rychlost zařízení z 9600 na 19200?"));
    EXPECT_EQ(driver.texts[1], QStringLiteral("Rychlost byla nastavena z 9600 na 19200"));
    ICommunicationInterfacePtr intf = Dev()->GetStack()->GetCommInterface();
    EXPECT_TRUE(intf->GetActive());
    EXPECT_TRUE(intf->GetParams().contains(QStringLiteral("baudrate=19200")));
    uint8_t address = 0;
    int speed = 0;
    ASSERT_TRUE(Dev()->ReadCommParams(address, speed));
    EXPECT_EQ(speed, 19200);

    // Answering No leaves everything as it was.
    driver.Then([&](QDialog* d) {
        auto* ic = qobject_cast<TfInputCombo*>(d);
        ASSERT_TRUE(ic);
        EXPECT_EQ(ic->cbText->currentText(), QStringLiteral("19200"));
        ic->cbText->setEditText(QStringLiteral("4800"));
        ic->cmdOK->click();
    });
    // Answering No to 4800 leaves both the module and the link at 19200.
    driver.Answer(QMessageBox::No);
    dlg.cmdBaudrate->click();
    ASSERT_EQ(driver.texts.size(), 3);
    ASSERT_TRUE(Dev()->ReadCommParams(address, speed));
    EXPECT_EQ(speed, 19200);
    // As in the serial session test, the session releases the line before the local pty is
    // destroyed.
    session.TearDown();
}

} // namespace
