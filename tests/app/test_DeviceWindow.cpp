// The device window as a user meets it: opening a module, switching outputs,
// the timed-switch menu and prompt, a lost and restored link, a module that
// answers late or not at all, manual refresh, and leaving the window.
#include "test_DeviceWindowFixture.h"

#include "u_SimPty.h"

#include <QInputDialog>
#include <QScreen>

namespace {

TEST(DeviceWindowInterval, FollowsThePollTime) {
    struct Case {
        int current;
        int64_t poll;
        int expected;
    } const cases[] = {
        {500, 400, 1200},   // raised to three times the poll
        {500, 1, 500},      // never below half a second
        {500, 5000, 10000}, // never above ten seconds
        {1200, 350, 1200},  // between three and four times: kept
        {10000, 100, 500},  // lowered to four times the poll, then to the floor
        {4000, 600, 2400},  // lowered to four times the poll
        {500, 0, 500},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TfRalvoB::NextRefreshInterval(c.current, c.poll), c.expected)
            << c.current << " / " << c.poll;
}

TEST_F(DeviceWindowFixture, OpensTheModuleAndReusesTheWindow) {
    StartSim();
    TConnectRec profile;
    profile.Kind = 2;
    profile.ConnString = Conn();
    profile.Name = QStringLiteral("Dílna");
    TfRalvoB* w = Open(&profile);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Ralvo Desk"));
    EXPECT_EQ(w->lblInfo->text(), QStringLiteral("RALVO ETH 8/8; v0102.03.04; f97; t1 (sn:258)"));
    EXPECT_EQ(w->PanelList().InputCount(), 8);
    EXPECT_EQ(w->PanelList().OutputCount(), 8);
    EXPECT_TRUE(w->lblInputCapt->isVisible());
    EXPECT_TRUE(w->lblOutputCapt->isVisible());
    EXPECT_TRUE(w->pnlTemp->isVisible());
    EXPECT_TRUE(w->pnlTemperature->text().endsWith(QStringLiteral("°C")))
        << w->pnlTemperature->text().toStdString();
    EXPECT_TRUE(w->cmdSave->isVisible());
    EXPECT_EQ(w->lblIntfInfo->text(), QStringLiteral("Dílna"));
    EXPECT_EQ(w->Profile().Description, w->IdentificationText());
    EXPECT_FALSE(w->tlReconn->isVisible());
    EXPECT_FALSE(w->tlRefr->isVisible());
    EXPECT_FALSE(w->tlEthSetup->isVisible());
    EXPECT_TRUE(w->timRefresh->isActive());
    EXPECT_TRUE(w->lblVersion->text().startsWith(QStringLiteral("ver. ")));
    EXPECT_GE(deskMain.shown, 1);

    // The next module opens in the same window, here without a profile.
    sim->SetInput(2, true);
    TfRalvoB* again = Open();
    EXPECT_EQ(again, w);
    EXPECT_FALSE(w->cmdSave->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->PanelList().Input(1)->State() == 1; }, 3000));
}

TEST_F(DeviceWindowFixture, WithoutAThermometerTheBoxStaysHidden) {
    options.typeText = QStringLiteral("RALVO USB 4/2; v0102.03.04; f97");
    options.thermometer = false;
    StartSim();
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->pnlTemp->isVisible());
    EXPECT_EQ(w->PanelList().InputCount(), 4);
    EXPECT_EQ(w->PanelList().OutputCount(), 2);
    EXPECT_EQ(w->lblInfo->text(), QStringLiteral("RALVO USB 4/2; v0102.03.04; f97 (sn:258)"));
}

TEST_F(DeviceWindowFixture, AModuleThatDoesNotAnswerOpensNoWindow) {
    StartSim();
    sim->SetSilent(true);
    try {
        Open();
        FAIL() << "opened";
    } catch (const ERalvoError& e) {
        EXPECT_EQ(e.Message(),
                  QStringLiteral("Nelze zjískat informace o Ralvu.\r\nZařízení neodpovídá (Timeout)."));
    }
    EXPECT_FALSE(DeviceWindow());
}

TEST_F(DeviceWindowFixture, AClickOnOnSwitchesTheOutput) {
    StartSim();
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    // Output 4 of the simulated module is a plain on/off output.
    QWidget* on = Button(w->PanelList().Output(3), "sbOn");
    ASSERT_TRUE(Visible(on));
    QTest::mouseClick(on, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return sim->Output(4); }, 3000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->PanelList().Output(3)->State() == 1; }, 3000));
    QTest::mouseClick(Button(w->PanelList().Output(3), "sbOff"), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !sim->Output(4); }, 3000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->PanelList().Output(3)->State() == 0; }, 3000));
}

TEST_F(DeviceWindowFixture, AFailedCommandIsShownOnTheIndicator) {
    StartSim();
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    w->timRefresh->stop();
    w->move(w->screen()->availableGeometry().topLeft()); // the indicator near the screen's left edge
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    sim->SetSilent(true);
    QTest::mouseClick(Button(w->PanelList().Output(3), "sbOn"), Qt::LeftButton);
    QWidget* focused = QApplication::focusWidget();
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->pnlError->isVisible(); }, 5000));
    EXPECT_EQ(w->ErrorCaption(), QStringLiteral("Ralvo"));
    EXPECT_EQ(w->ErrorText(), QStringLiteral("Chyba při vykonávání příkazu."));
    EXPECT_EQ(w->ErrorKind(), 0);
    ASSERT_TRUE(BubleMsg());
    EXPECT_TRUE(BubleMsg()->isVisible());
    // The bubble stands on the screen and the window keeps the keyboard.
    QCoreApplication::processEvents();
    EXPECT_TRUE(w->screen()->availableGeometry().contains(BubleMsg()->geometry()));
    EXPECT_EQ(QApplication::activeWindow(), w);
    EXPECT_EQ(QApplication::focusWidget(), focused);
}

// Right button on On or Off, the one menu item it offers, the prompt, and
// the request the module gets. Cases run in order: each prompt shows the
// time remembered from the one before.
TEST_F(DeviceWindowFixture, TimedSwitchSendsHalfSeconds) {
    StartSim();
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    w->timRefresh->stop(); // the module's last request stays the switch
    struct Case {
        bool on;
        QString typed;
        QString prefilled;
        bool sent;
        uint8_t instruction;
        QByteArray data; // output byte, then the half-seconds
        double remembered;
    } const cases[] = {
        {true, QStringLiteral("200"), QStringLiteral("1"), true, 0x23, QByteArray("\x84\xFF", 2), 127.5},
        {true, QStringLiteral("0,3"), QStringLiteral("127,5"), true, 0x23, QByteArray("\x84\x01", 2), 0.5},
        {false, QStringLiteral("0.3"), QStringLiteral("0,5"), true, 0x23, QByteArray("\x04\x01", 2), 0.5},
        {false, QStringLiteral("2,25"), QStringLiteral("0,5"), true, 0x23, QByteArray("\x04\x05", 2), 2.5},
        {true, QStringLiteral("0"), QStringLiteral("2,5"), true, 0x20, QByteArray("\x84", 1), 0.0},
        {true, QStringLiteral("pět"), QStringLiteral("0"), false, 0, {}, 0.0},
        {true, QStringLiteral("-3"), QStringLiteral("0"), false, 0, {}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        QWidget* button = Button(w->PanelList().Output(3), c.on ? "sbOn" : "sbOff");
        ASSERT_TRUE(Visible(button));
        QTest::mousePress(button, Qt::RightButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return w->pmOutputTimed->isVisible(); }, 2000));
        QAction* item = c.on ? w->mTimedOn : w->mTimedOff;
        EXPECT_TRUE(item->isVisible());
        EXPECT_FALSE((c.on ? w->mTimedOff : w->mTimedOn)->isVisible());

        QString caption, label, prefilled;
        TModalScript script({[&](QWidget* m) {
            auto* dlg = qobject_cast<QInputDialog*>(m);
            ASSERT_TRUE(dlg);
            caption = dlg->windowTitle();
            label = dlg->labelText();
            auto* edit = dlg->findChild<QLineEdit*>();
            prefilled = edit->text();
            edit->selectAll();
            TypeText(edit, c.typed);
            QTest::keyClick(edit, Qt::Key_Return);
        }});
        const int before = sim->RequestCount();
        QTest::mouseClick(w->pmOutputTimed, Qt::LeftButton, {},
                          w->pmOutputTimed->actionGeometry(item).center());
        EXPECT_EQ(caption, c.on ? QStringLiteral("Časované sepnutí výstupu #4")
                                : QStringLiteral("Časované rozepnutí výstupu #4"));
        EXPECT_EQ(label, c.on ? QStringLiteral("Nastavte čas v sekundách, na jaký se má sepnout výstup.")
                              : QStringLiteral("Nastavte čas v sekundách, na jaký se má rozepnout výstup."));
        EXPECT_EQ(prefilled, c.prefilled);
        if (c.sent) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return sim->RequestCount() > before; }, 3000));
            EXPECT_EQ(sim->RequestCount(), before + 1);
            EXPECT_EQ(sim->LastInstruction(), c.instruction);
            EXPECT_EQ(sim->LastRequestData().toHex(), c.data.toHex());
            EXPECT_EQ(sim->Output(4), c.on);
        } else {
            EXPECT_EQ(sim->RequestCount(), before);
        }
        EXPECT_DOUBLE_EQ(w->TimedSeconds(), c.remembered);
    }
}

TEST_F(DeviceWindowFixture, ALostLinkIsShownAndAReconnectClearsIt) {
    GlobalSettings().AutoReconnect = false; // only the user's button reconnects here
    StartSim();
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->LinkOK(); }, 3000));

    server->Stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->tlReconn->isVisible(); }, 5000));
    EXPECT_EQ(w->ErrorKind(), 2);
    EXPECT_TRUE(w->pnlError->isVisible());
    EXPECT_EQ(w->ErrorCaption(), QStringLiteral("Chyba při periodické aktualizaci"));
    EXPECT_EQ(w->ErrorText(), QStringLiteral("Spojení se zařízením bylo přerušeno."));
    ASSERT_TRUE(BubleMsg());
    EXPECT_TRUE(BubleMsg()->isVisible());

    // The message is shown once, not again on every tick.
    BubleMsg()->hide();
    QTest::qWait(1200);
    EXPECT_FALSE(BubleMsg()->isVisible());
    EXPECT_TRUE(w->pnlError->isVisible());

    // Reconnecting while the module is still away keeps the button; the
    // indicator says so while the attempt runs, and then that the link is lost.
    QTest::mouseClick(w->tlReconn->Button, Qt::LeftButton);
    EXPECT_EQ(w->ErrorText(), QStringLiteral("Obnovuji spojení… (pokus 1)"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return w->ErrorText() == QStringLiteral("Spojení se zařízením bylo přerušeno."); }, 5000));
    EXPECT_TRUE(w->tlReconn->isVisible());
    EXPECT_FALSE(BubleMsg()->isVisible());

    StartServer();
    QTest::mouseClick(w->tlReconn->Button, Qt::LeftButton);
    EXPECT_EQ(w->ErrorText(), QStringLiteral("Obnovuji spojení… (pokus 2)"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->tlReconn->isVisible(); }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->LinkOK(); }, 3000));
    EXPECT_FALSE(w->pnlError->isVisible());
    EXPECT_EQ(w->ErrorKind(), -1);

    // Polling goes on over the new connection.
    sim->SetInput(5, true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->PanelList().Input(4)->State() == 1; }, 3000));
}

TEST_F(DeviceWindowFixture, ASilentModuleCostsOneTimeOutPerTick) {
    StartSim();
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    w->timRefresh->stop();
    sim->SetSilent(true);
    const int before = sim->RequestCount();
    Tick(w);
    EXPECT_EQ(sim->RequestCount(), before + 1); // the first part found the module gone
    EXPECT_TRUE(w->ReadErrorShown());
    EXPECT_EQ(w->ErrorKind(), 1);
    EXPECT_EQ(w->ErrorText(), QStringLiteral("Zařízení neodpovídá."));
    EXPECT_GE(w->timRefresh->interval(), 3 * 300); // at least three answer time-outs

    sim->SetSilent(false);
    Tick(w);
    EXPECT_FALSE(w->ReadErrorShown());
    EXPECT_FALSE(w->pnlError->isVisible());
    EXPECT_EQ(w->ErrorKind(), -1);
}

TEST_F(DeviceWindowFixture, TheIntervalFollowsAModuleThatAnswersLate) {
    options.typeText = QStringLiteral("RALVO ETH 1/1; v0102.03.04; f97; t1");
    options.names = false;
    options.latencyMs = 80;
    StartSim();
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    w->timRefresh->stop();
    // The round that opened the window followed the module already; again from the floor.
    w->timRefresh->setInterval(500);
    Tick(w);
    // Outputs, inputs, counters, counter modes and the temperature: five late answers.
    EXPECT_GE(w->timRefresh->interval(), 3 * 5 * 80);
    EXPECT_LE(w->timRefresh->interval(), 10000);
    EXPECT_FALSE(w->ReadErrorShown());
}

TEST_F(DeviceWindowFixture, WithoutPeriodicRefreshTheButtonPollsByHand) {
    StartSim();
    GlobalSettings().PeriodicRefresh = false;
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->tlRefr->isVisible());
    w->timRefresh->stop();
    sim->SetInput(7, true);
    const int before = sim->RequestCount();
    Tick(w); // only watches the link
    EXPECT_EQ(sim->RequestCount(), before);
    EXPECT_EQ(w->PanelList().Input(6)->State(), 0);

    QTest::mouseClick(w->tlRefr->Button, Qt::LeftButton);
    EXPECT_GT(sim->RequestCount(), before);
    EXPECT_EQ(w->PanelList().Input(6)->State(), 1);

    // Manual refresh errors: the module gone quiet, then the link gone.
    struct Case {
        std::function<void()> breakIt;
        QString message;
    } const cases[] = {
        {[&] { sim->SetSilent(true); }, QStringLiteral("Zařízení neodpovídá.")},
        {[&] {
             server->Stop();
             EXPECT_TRUE(QTest::qWaitFor([&] { return !w->LinkActive(); }, 3000));
         },
         QStringLiteral("Spojení se zařízením bylo přerušeno.")},
    };
    for (const Case& c : cases) {
        c.breakIt();
        QTest::mouseClick(w->tlRefr->Button, Qt::LeftButton);
        EXPECT_EQ(w->ErrorCaption(), QStringLiteral("Chyba při aktualizaci"));
        EXPECT_EQ(w->ErrorText(), c.message);
        EXPECT_TRUE(w->pnlError->isVisible());
    }
}

TEST_F(DeviceWindowFixture, OpensOverASerialLine) {
    options.typeText = QStringLiteral("RALVO RS 4/6; v0102.03.04; f97; t1");
    sim = std::make_unique<TSimModule>(options);
    TSimPty pty(*sim);
    ASSERT_TRUE(pty.Start());
    TfRalvoB* w =
        Open(nullptr, QStringLiteral("provider=COM;comport=%1;baudrate=115200").arg(pty.SlavePath()));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->PanelList().OutputCount(), 6);
    QTest::mouseClick(Button(w->PanelList().Output(5), "sbOn"), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return sim->Output(6); }, 3000));
    w->close();
    delete w;
    EXPECT_TRUE(TRalvoLink::WaitForClosedLinks());
}

// Each way out of the window and what it tells the main window.
TEST_F(DeviceWindowFixture, LeavingTellsTheMainWindow) {
    StartSim();
    struct Case {
        const char* name;
        std::function<void(TfRalvoB*)> leave;
        QList<bool> closing, startedWithSpec;
    } const cases[] = {
        {"Konec button", [](TfRalvoB* w) { QTest::mouseClick(w->tlClose->Button, Qt::LeftButton); }, {}, {}},
        {"Konec item", [](TfRalvoB* w) { w->mQuit->trigger(); }, {true}, {}},
        {"other module", [](TfRalvoB* w) { w->mConnectOther->trigger(); }, {false}, {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        deskMain = TFakeDeskMain();
        QPointer<TfRalvoB> w = Open();
        ASSERT_TRUE(w);
        c.leave(w);
        EXPECT_FALSE(DeviceWindow());
        EXPECT_EQ(deskMain.closed, 1);
        EXPECT_EQ(deskMain.closing, c.closing);
        EXPECT_EQ(deskMain.startedWithSpec, c.startedWithSpec);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(w);
        // The link let the module go: its connection is closed.
        EXPECT_TRUE(TRalvoLink::WaitForClosedLinks());
        EXPECT_TRUE(QTest::qWaitFor([&] { return server->ClientCount() == 0; }, 3000));
    }
}
} // namespace
