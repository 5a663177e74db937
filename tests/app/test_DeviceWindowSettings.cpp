// The device window's settings buttons behind the password lock, the global
// settings and the refresh button, the traffic-log item, the error indicator
// with its bubble, and polling held while a dialog restarts the module.
#include "test_DeviceWindowFixture.h"

#include "udmDM.h"
#include "ufPasswordInput.h"
#include "ufSetup.h"

#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>

namespace {

// Each test gets its own TDM and a running simulated module; the assertion requires the new TDM to
// come up with SettingsActive set before the simulator starts.
struct DeviceWindowSettings : DeviceWindowFixture {
    std::unique_ptr<TDM> dm;
    void SetUp() override {
        DeviceWindowFixture::SetUp();
        dm = std::make_unique<TDM>();
        ASSERT_TRUE(dm->SettingsActive);
        StartSim();
    }
    void TearDown() override {
        // Global settings go back to their defaults before the base teardown, so a lock or refresh
        // choice made by one test does not carry into the next.
        GlobalSettings() = TGlobalSettings{};
        DeviceWindowFixture::TearDown();
        dm.reset();
    }
    // Stores the hash of password, turns the lock on and takes areas as the protected-areas mask.
    // In the cases below, 0x05 makes the device settings ask for the password, while 0x01 leaves
    // them open but still guards the global settings.
    static void Lock(const QString& password, uint8_t areas) {
        TGlobalSettings& g = GlobalSettings();
        g.PasswordHash = PasswordHash(password);
        g.LockEnabled = true;
        g.ProtectedAreas = areas;
        g.PeriodicRefresh = true;
    }
};

// Which dialogs ask for the password, and what a right, a wrong or no entry does.
TEST_F(DeviceWindowSettings, ThePasswordLockGuardsTheDialogs) {
    // One case per button and entry; dialogs is the exact sequence of modal kinds expected, where
    // "box" stands for the message box.
    struct Case {
        const char* name;
        uint8_t areas;
        bool deviceSettings; // tlSetup, else cmdGlobalSet
        QString entry;       // empty: the prompt is cancelled
        QStringList dialogs; // what shows, in order
    } const cases[] = {
        {"device, right", 0x05, true, QStringLiteral("tajné"), {"TfPasswordInput", "TfSettings"}},
        {"device, wrong", 0x05, true, QStringLiteral("jiné"), {"TfPasswordInput", "box"}},
        {"device, cancelled", 0x05, true, {}, {"TfPasswordInput"}},
        {"device not guarded", 0x01, true, QStringLiteral("tajné"), {"TfSettings"}},
        {"global, right", 0x01, false, QStringLiteral("tajné"), {"TfPasswordInput", "TfGlobalSet"}},
        {"global, wrong", 0x01, false, QStringLiteral("jiné"), {"TfPasswordInput", "box"}},
    };
    // One window serves every case; Lock runs again in each iteration so that the areas of the
    // current case apply.
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lock(QStringLiteral("tajné"), c.areas);
        int divisorInside = 0;
        QList<TModalScript::Step> steps;
        // Builds one script step per expected dialog. The prompt is cancelled or answered with the
        // entry, and the message box is closed. The settings dialog step records the refresh
        // divisor while the dialog is open, then rejects it through a queued call, so the reject
        // arrives inside the dialog's own event loop.
        for (const QString& kind : c.dialogs) {
            if (kind == QLatin1String("TfPasswordInput"))
                steps << (c.entry.isEmpty() ? CancelDialog() : TypeAndConfirm(c.entry));
            else if (kind == QLatin1String("box"))
                steps << CloseBox();
            else
                steps << [&](QWidget* m) {
                    divisorInside = w->RefreshDivisor();
                    QMetaObject::invokeMethod(m, "reject", Qt::QueuedConnection);
                };
        }
        TModalScript script(steps);
        // The click blocks while the scripted dialogs run, so the checks below see their finished
        // sequence.
        QTest::mouseClick((c.deviceSettings ? w->tlSetup : w->cmdGlobalSet)->Button, Qt::LeftButton);
        QStringList seen;
        for (const TSeenDialog& d : script.Seen)
            seen << d.Kind;
        // Compared as a whole list, so an extra prompt or a dialog that never came fails the case,
        // not only a wrong order.
        EXPECT_EQ(seen, c.dialogs);
        for (const TSeenDialog& d : script.Seen) {
            if (d.Kind == QLatin1String("TfPasswordInput")) {
                EXPECT_EQ(d.Title, QStringLiteral("Zámek"));
            } else if (d.Kind == QLatin1String("box")) {
                EXPECT_EQ(d.Text, QStringLiteral("Neplatné heslo."));
            }
        }
        if (c.dialogs.contains(QStringLiteral("TfSettings"))) {
            EXPECT_EQ(divisorInside, 5); // polls every fifth tick meanwhile
        }
        // Whatever the outcome, a cancelled prompt and a wrong password included, polling is back
        // at every tick once the dialogs are gone.
        EXPECT_EQ(w->RefreshDivisor(), 1);
    }
}

TEST_F(DeviceWindowSettings, PeriodicRefreshSwitchedInTheGlobalSettings) {
    GlobalSettings().PeriodicRefresh = true;
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    // With periodic refresh on, the manual refresh button stays hidden.
    EXPECT_FALSE(w->tlRefr->isVisible());
    for (bool periodic : {false, true}) {
        TModalScript script({[&](QWidget* m) {
            auto* dlg = qobject_cast<TfGlobalSet*>(m);
            ASSERT_TRUE(dlg);
            // The check box is clicked only when it differs from the wanted state, then BitBtn1
            // confirms. The saved setting follows, and the refresh button is visible exactly when
            // periodic refresh is off.
            if (dlg->chRepeat->isChecked() != periodic) ClickCheck(dlg->chRepeat);
            QTest::mouseClick(dlg->BitBtn1, Qt::LeftButton);
        }});
        QTest::mouseClick(w->cmdGlobalSet->Button, Qt::LeftButton);
        EXPECT_EQ(GlobalSettings().PeriodicRefresh, periodic);
        EXPECT_EQ(w->tlRefr->isVisible(), !periodic);
    }
}

TEST_F(DeviceWindowSettings, TheTrafficLogItemFollowsTheSwitch) {
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    for (bool on : {true, false}) {
        // Each trigger flips the switch; the first one turns it on, so the loop expects on, then
        // off.
        w->mTrafficLog->trigger();
        EXPECT_EQ(bool(g_TrafficLog), on);
        // Starting from the opposite value makes the check fail if the link callback never runs.
        bool flag = !on;
        OnLink(w, [&](TRalvoAgreg& s) { flag = s.Transport()->GetLogFlag(); });
        EXPECT_EQ(flag, on);
    }
    g_TrafficLog = true; // changed elsewhere, e.g. in the main window
    // The menu's aboutToShow reads g_TrafficLog again, so a change made outside this window shows
    // up as the check mark.
    emit w->pmGlobal->aboutToShow();
    EXPECT_TRUE(w->mTrafficLog->isChecked());
    // Put back so that the global switch does not leak into other tests.
    g_TrafficLog = false;
}

TEST_F(DeviceWindowSettings, TheIndicatorBlinksAndStays) {
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    // Periodic polling is stopped so that only the explicit timer calls below drive the indicator.
    w->timRefresh->stop();
    // An empty caption becomes "Ralvo". With the last argument true, the second picture is shown
    // and the timer blinks at 150 ms.
    w->ShowError(QString(), QStringLiteral("Hotovo."), -1, true);
    EXPECT_EQ(w->ErrorCaption(), QStringLiteral("Ralvo"));
    EXPECT_TRUE(w->imgError2->isVisible());
    EXPECT_FALSE(w->imgError1->isVisible());
    EXPECT_EQ(w->timHideError->interval(), 150);
    // Seven blink steps, the picture on at odd counts, then it stays for the display time.
    const bool visible[] = {true, false, true, false, true, false, true};
    for (bool v : visible) {
        w->timHideErrorTimer();
        EXPECT_EQ(w->imgError2->isVisible(), v);
    }
    // After the seventh step the interval switches to the display time: 8000 ms here, and 15000 ms
    // for the error variant below.
    EXPECT_EQ(w->timHideError->interval(), 8000);
    EXPECT_TRUE(w->pnlError->isVisible());
    w->timHideErrorTimer();
    // The next timeout hides the whole panel and resets the error kind to -1.
    EXPECT_FALSE(w->pnlError->isVisible());
    EXPECT_EQ(w->ErrorKind(), -1);

    // With the last argument false, the caption is "Chyba" and the first picture shows.
    w->ShowError(QString(), QStringLiteral("Chyba."), -1, false);
    EXPECT_EQ(w->ErrorCaption(), QStringLiteral("Chyba"));
    EXPECT_TRUE(w->imgError1->isVisible());
    for (int i = 0; i < 7; ++i)
        w->timHideErrorTimer();
    EXPECT_EQ(w->timHideError->interval(), 15000);
}

// A click on the bubble hides only the bubble while the condition lasts, and
// the whole indicator for a passing message; a click on the indicator brings
// the bubble back.
TEST_F(DeviceWindowSettings, BubbleClicks) {
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    // Polling is stopped, so each Tick alone decides whether a read happens.
    w->timRefresh->stop();
    TfBubleMsg* bubble = BubleMsg();
    ASSERT_TRUE(bubble);

    // A silent module makes the next read fail, which the window keeps as error kind 1 with its
    // bubble.
    sim->SetSilent(true);
    Tick(w); // a read failure: the condition lasts
    ASSERT_EQ(w->ErrorKind(), 1);
    ASSERT_TRUE(bubble->isVisible());
    EXPECT_EQ(bubble->lblText->text(), QStringLiteral("Zařízení neodpovídá."));
    // Clicking the bubble's title hides only the bubble and leaves the indicator, because the
    // failure persists.
    QTest::mouseClick(bubble, Qt::LeftButton, {}, bubble->lblTitle->geometry().center());
    EXPECT_FALSE(bubble->isVisible());
    EXPECT_TRUE(w->pnlError->isVisible());
    // Clicking the indicator brings the bubble back with the same text.
    QTest::mouseClick(w->imgError1, Qt::LeftButton);
    EXPECT_TRUE(bubble->isVisible());
    EXPECT_EQ(bubble->lblText->text(), QStringLiteral("Zařízení neodpovídá."));

    sim->SetSilent(false);
    // One answered read clears both the bubble and the indicator.
    Tick(w); // the module answers again: all gone
    EXPECT_FALSE(bubble->isVisible());
    EXPECT_FALSE(w->pnlError->isVisible());

    // A passing message behaves differently: a click on its bubble removes the whole indicator and
    // resets the kind.
    w->ShowError(QStringLiteral("Ralvo"), QStringLiteral("Chyba při vykonávání příkazu."), 10000, false);
    ASSERT_TRUE(bubble->isVisible());
    QTest::mouseClick(bubble, Qt::LeftButton, {}, bubble->lblTitle->geometry().center());
    EXPECT_FALSE(bubble->isVisible());
    EXPECT_FALSE(w->pnlError->isVisible());
    EXPECT_EQ(w->ErrorKind(), -1);
}

TEST_F(DeviceWindowSettings, SuspendedWindowNeitherPollsNorShowsPanels) {
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    w->timRefresh->stop();
    // While suspended, the panels are hidden and a tick sends no request, as counted by the
    // simulator.
    w->Suspend();
    EXPECT_FALSE(w->sbPanels->isVisible());
    const int before = sim->RequestCount();
    Tick(w);
    EXPECT_EQ(sim->RequestCount(), before);
    // After Resume the panels return and the next tick talks to the module again.
    w->Resume();
    EXPECT_TRUE(w->sbPanels->isVisible());
    Tick(w);
    EXPECT_GT(sim->RequestCount(), before);

    // With the server gone, the link drops within three seconds; Suspend and Resume then keep the
    // panels hidden.
    server->Stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->LinkActive(); }, 3000));
    w->Suspend();
    w->Resume();
    EXPECT_FALSE(w->sbPanels->isVisible()); // nothing to show without a link
}
} // namespace
