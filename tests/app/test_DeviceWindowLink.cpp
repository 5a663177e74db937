// The device window never waits for its module: rounds and commands run on the
// window's link thread while the window keeps taking events, a click during a
// slow round goes out right after the transaction in flight, and closing the
// window or a dialog in the middle of a transaction ends cleanly.
#include "test_DeviceWindowFixture.h"

#include "ufSetup.h"

#include <QPushButton>
#include <QSignalSpy>

namespace {

// Counts how often a 5 ms timer on this thread fires while it exists: a
// thread that waits for a module would let it fire hardly at all.
struct TEventLoopProbe {
    QTimer timer;
    int fired = 0;
    TEventLoopProbe() {
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this] { ++fired; });
        timer.start();
    }
};

constexpr char kReadOutputs = 0x30;
constexpr char kReadInputs = 0x31;
constexpr char kSwitch = 0x20;

TEST_F(DeviceWindowFixture, AClickDuringASlowRoundGoesOutAfterTheTransactionInFlight) {
    StartSim();
    g_DefaultAnswerTimeout = 1000;
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    w->timRefresh->stop();
    sim->SetLatency(150);

    const int before = sim->RequestCount();
    TEventLoopProbe probe;
    w->timRefreshTimer(); // the round goes to the link thread; the call returns at once
    ASSERT_TRUE(w->RoundInFlight());
    // The round's first request is with the module: now the user clicks On.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sim->RequestCount() > before; }, 3000));
    QTest::mouseClick(Button(w->PanelList().Output(3), "sbOn"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->RoundInFlight(); }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->PanelList().Output(3)->State() == 1; }, 3000));
    EXPECT_TRUE(sim->Output(4));

    // Outputs read, then the switch (and its read-back), then the rest of the round.
    const QByteArray sent = sim->Instructions().mid(before);
    ASSERT_GE(sent.size(), 4) << sent.toHex().toStdString();
    EXPECT_EQ(sent[0], kReadOutputs) << sent.toHex().toStdString();
    EXPECT_EQ(sent[1], kSwitch) << sent.toHex().toStdString();
    EXPECT_TRUE(sent.mid(2).contains(kReadInputs)) << sent.toHex().toStdString();
    // Several answers of 150 ms went by, and the window took its events all along.
    EXPECT_GT(probe.fired, 40);
    EXPECT_FALSE(w->ReadErrorShown());
}

TEST_F(DeviceWindowFixture, ASilentModuleNeverHoldsTheWindow) {
    StartSim();
    g_DefaultAnswerTimeout = 1000;
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    w->timRefresh->stop();
    sim->SetSilent(true);

    TEventLoopProbe probe;
    const int asked = sim->RequestCount();
    w->timRefreshTimer();
    ASSERT_TRUE(w->RoundInFlight());
    ASSERT_TRUE(QTest::qWaitFor([&] { return sim->RequestCount() > asked; }, 3000));
    // Another tick while the round is out does not queue a second one.
    const int before = sim->RequestCount();
    w->timRefreshTimer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->RoundInFlight(); }, 5000));
    EXPECT_EQ(sim->RequestCount(), before);
    EXPECT_GT(probe.fired, 60); // a second of time-out, the window running meanwhile
    EXPECT_EQ(w->ErrorKind(), 1);
    EXPECT_EQ(w->ErrorText(), QStringLiteral("Zařízení neodpovídá."));
}

// Tools that follow the module get each full round's values after the panels.
TEST_F(DeviceWindowFixture, ARoundThatReadEverythingHandsOnItsValues) {
    StartSim();
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    w->timRefresh->stop();
    sim->SetInput(2, true);
    sim->SetCounter(2, 77);
    sim->SetTemperature(23.5);
    QSignalSpy polled(w, &TfRalvoB::Polled);
    Tick(w);
    ASSERT_EQ(polled.count(), 1);
    const auto values = polled.at(0).at(0).value<TModuleValues>();
    ASSERT_EQ(values.inputs.size(), 8);
    EXPECT_TRUE(values.inputs[1]);
    EXPECT_FALSE(values.inputs[0]);
    EXPECT_EQ(values.outputs.size(), 8);
    ASSERT_EQ(values.counters.size(), 8);
    EXPECT_EQ(values.counters[1], 77u);
    EXPECT_TRUE(values.hasTemperature);
    EXPECT_FLOAT_EQ(values.temperature, 23.5f);

    sim->SetSilent(true); // a round that read nothing hands on nothing
    Tick(w);
    EXPECT_EQ(polled.count(), 1);
}

// The window, or a dialog waiting for the module, closed while a transaction
// is with a module that does not answer: no hang, nothing used after it went,
// the link ends and lets the connection go.
TEST_F(DeviceWindowFixture, ClosingInTheMiddleOfATransactionEndsCleanly) {
    struct Case {
        const char* name;
        std::function<void(TfRalvoB*)> begin; // starts something that waits for the module
    } const cases[] = {
        {"polling round", [](TfRalvoB* w) { w->timRefreshTimer(); }},
        {"switching an output",
         [](TfRalvoB* w) { QTest::mouseClick(Button(w->PanelList().Output(3), "sbOn"), Qt::LeftButton); }},
        {"settings dialog",
         [](TfRalvoB* w) {
             // The dialog reads the module before it shows; the window is closed
             // meanwhile (the window manager's button, the program ending).
             QPointer<TfRalvoB> window(w);
             QTimer::singleShot(100, [window] {
                 if (window) window->close();
             });
             TModalScript script({[](QWidget* d) {
                 auto* dlg = qobject_cast<TfSettings*>(d);
                 ASSERT_TRUE(dlg);
                 dlg->cmdClose->click();
             }});
             w->tlSetupClick();
             // It closed once the dialog was over.
             QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
             EXPECT_TRUE(QTest::qWaitFor([window] { return !window; }, 3000));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartSim();
        g_DefaultAnswerTimeout = 1000;
        QPointer<TfRalvoB> w = Open();
        ASSERT_TRUE(w);
        w->timRefresh->stop();
        sim->SetSilent(true);
        c.begin(w);
        if (w) {
            w->close();
            delete w.data();
        }
        EXPECT_TRUE(TRalvoLink::WaitForClosedLinks());
        EXPECT_TRUE(QTest::qWaitFor([&] { return server->ClientCount() == 0; }, 3000));
        server.reset();
        sim.reset();
        port = 0;
    }
}

} // namespace
