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

struct DeviceWindowSettings : DeviceWindowFixture {
    std::unique_ptr<TDM> dm;
    void SetUp() override {
        DeviceWindowFixture::SetUp();
        dm = std::make_unique<TDM>();
        ASSERT_TRUE(dm->SettingsActive);
        StartSim();
    }
    void TearDown() override {
        GlobalSettings() = TGlobalSettings{};
        DeviceWindowFixture::TearDown();
        dm.reset();
    }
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
    struct Case {
        const char* name;
        uint8_t areas;
        bool deviceSettings; // tlSetup, else cmdGlobalSet
        QString entry;       // empty: the prompt is cancelled
        QStringList expected;
    } const cases[] = {
        {"device, right", 0x05, true, QStringLiteral("tajne"), {"TfPasswordInput", "TfSettings"}},
        {"device, wrong", 0x05, true, QStringLiteral("jine"), {"TfPasswordInput", "QMessageBox"}},
        {"device, cancelled", 0x05, true, {}, {"TfPasswordInput"}},
        {"device not guarded", 0x01, true, QStringLiteral("tajne"), {"TfSettings"}},
        {"global, right", 0x01, false, QStringLiteral("tajne"), {"TfPasswordInput", "TfGlobalSet"}},
        {"global, wrong", 0x01, false, QStringLiteral("jine"), {"TfPasswordInput", "QMessageBox"}},
    };
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lock(QStringLiteral("tajne"), c.areas);
        QString message;
        int divisorInside = 0;
        TModalDriver driver([&](QWidget* m) {
            if (auto* prompt = qobject_cast<TfPasswordInput*>(m)) {
                EXPECT_EQ(prompt->windowTitle(), QStringLiteral("Zámek"));
                if (c.entry.isEmpty()) {
                    prompt->cmdCancel->click();
                } else {
                    QTest::keyClicks(prompt->txtPwd, c.entry);
                    prompt->cmdOK->click();
                }
            } else if (auto* box = qobject_cast<QMessageBox*>(m)) {
                message = box->text();
                box->accept();
            } else if (auto* dlg = qobject_cast<QDialog*>(m)) {
                divisorInside = w->RefreshDivisor();
                dlg->reject();
            }
        });
        QTest::mouseClick((c.deviceSettings ? w->tlSetup : w->cmdGlobalSet)->Button, Qt::LeftButton);
        EXPECT_EQ(driver.seen, c.expected);
        if (c.expected.contains(QStringLiteral("QMessageBox"))) {
            EXPECT_EQ(message, QStringLiteral("Neplatné heslo."));
        }
        if (c.expected.contains(QStringLiteral("TfSettings"))) {
            EXPECT_EQ(divisorInside, 5); // polls every fifth tick
        }
        EXPECT_EQ(w->RefreshDivisor(), 1);
    }
}

TEST_F(DeviceWindowSettings, PeriodicRefreshSwitchedInTheGlobalSettings) {
    GlobalSettings().PeriodicRefresh = true;
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->tlRefr->isVisible());
    for (bool periodic : {false, true}) {
        TModalDriver driver([&](QWidget* m) {
            if (auto* dlg = qobject_cast<TfGlobalSet*>(m)) {
                dlg->chRepeat->setChecked(periodic);
                dlg->BitBtn1->click();
            }
        });
        QTest::mouseClick(w->cmdGlobalSet->Button, Qt::LeftButton);
        EXPECT_EQ(GlobalSettings().PeriodicRefresh, periodic);
        EXPECT_EQ(w->tlRefr->isVisible(), !periodic);
    }
}

TEST_F(DeviceWindowSettings, TheTrafficLogItemFollowsTheSwitch) {
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    for (bool on : {true, false}) {
        w->mTrafficLog->trigger();
        EXPECT_EQ(bool(g_TrafficLog), on);
        EXPECT_EQ(intf->GetLogFlag(), on);
    }
    g_TrafficLog = true; // changed elsewhere, e.g. in the main window
    emit w->pmGlobal->aboutToShow();
    EXPECT_TRUE(w->mTrafficLog->isChecked());
    g_TrafficLog = false;
}

TEST_F(DeviceWindowSettings, TheIndicatorBlinksAndStays) {
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    w->timRefresh->stop();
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
    EXPECT_EQ(w->timHideError->interval(), 8000);
    EXPECT_TRUE(w->pnlError->isVisible());
    w->timHideErrorTimer();
    EXPECT_FALSE(w->pnlError->isVisible());
    EXPECT_EQ(w->ErrorKind(), -1);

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
    w->timRefresh->stop();
    TfBubleMsg* bubble = BubleMsg();
    ASSERT_TRUE(bubble);

    sim->SetSilent(true);
    w->timRefreshTimer(); // a read failure: the condition lasts
    ASSERT_EQ(w->ErrorKind(), 1);
    ASSERT_TRUE(bubble->isVisible());
    EXPECT_EQ(bubble->lblText->text(), QStringLiteral("Zařízení neodpovídá."));
    QTest::mouseClick(bubble, Qt::LeftButton, {}, bubble->lblTitle->geometry().center());
    EXPECT_FALSE(bubble->isVisible());
    EXPECT_TRUE(w->pnlError->isVisible());
    QTest::mouseClick(w->imgError1, Qt::LeftButton);
    EXPECT_TRUE(bubble->isVisible());
    EXPECT_EQ(bubble->lblText->text(), QStringLiteral("Zařízení neodpovídá."));

    sim->SetSilent(false);
    w->timRefreshTimer(); // the module answers again: all gone
    EXPECT_FALSE(bubble->isVisible());
    EXPECT_FALSE(w->pnlError->isVisible());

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
    w->Suspend();
    EXPECT_FALSE(w->sbPanels->isVisible());
    const int before = sim->RequestCount();
    w->timRefreshTimer();
    EXPECT_EQ(sim->RequestCount(), before);
    w->Resume();
    EXPECT_TRUE(w->sbPanels->isVisible());
    w->timRefreshTimer();
    EXPECT_GT(sim->RequestCount(), before);

    intf->Close();
    w->Suspend();
    w->Resume();
    EXPECT_FALSE(w->sbPanels->isVisible()); // nothing to show without a link
}
} // namespace
