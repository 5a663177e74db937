// The device session loading a simulated module into a real panel list over
// loopback TCP, polling it, and switching an output from a click on a panel.
#include "u_CommFactory.h"
#include "u_Errors.h"
#include "u_Providers.h"
#include "u_RPanelList.h"
#include "u_RPanelListHost.h"
#include "u_SimModule.h"
#include "u_SimPty.h"
#include "u_SimTcpServer.h"
#include "ufRcvInfoBar.h"
#include "ufrmRPanelA.h"

#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

namespace {
// Construction follows member order. The container is parented to the window, which deletes it.
// The list lays panels out inside the container. The host is built last from the session, the list
// and the window. So it is destroyed first, before the session and the list it refers to.
struct SessionPanelsFixture : ::testing::Test {
    TSimOptions options;
    std::unique_ptr<TSimModule> sim;
    std::unique_ptr<TSimTcpServer> server;
    QWidget window;
    QWidget* container = new QWidget(&window);
    TRPanelList list{container};
    TRalvoAgreg session;
    TRPanelListHost host{session, list, &window};
    QString conn;

    // Builds the simulated module and a loopback TCP server for it, then forms the connection
    // string from the port the started server reports. An unstarted server ends the test at the
    // ASSERT. The window and container get the same 764x668 size that SetArea gives the panel
    // list. Load is left to each test, so tests can change options or the server first.
    void Start() {
        RegisterTransportProviders();
        sim = std::make_unique<TSimModule>(options);
        server = std::make_unique<TSimTcpServer>(*sim, TSimEndpoint{});
        ASSERT_TRUE(server->Start());
        conn = QStringLiteral("provider=TCP;port=%1").arg(server->Endpoint().port);
        window.resize(764, 668);
        container->resize(764, 668);
        window.show();
        list.SetArea(764, 668);
    }
    // The answer timeout is a global that some tests lower to 200 ms. It is put back to 1000 here
    // so the next test starts from that value.
    void TearDown() override {
        session.TearDown();
        g_DefaultAnswerTimeout = 1000;
    }
    // Reads the caption a panel shows, from its child label named lblName.
    static QString Name(TfrmRPanelBase* p) { return p->findChild<QLabel*>(QStringLiteral("lblName"))->text(); }
};

// The module reports 8 inputs and 8 outputs. Point numbers on the module count from 1 and panel
// indexes from 0, so module input 4 is panel Input(3) and module output 4 is panel Output(3).
TEST_F(SessionPanelsFixture, LoadsRefreshesAndSwitches) {
    Start();
    ASSERT_TRUE(session.Load(conn, 49));
    ASSERT_EQ(list.InputCount(), 8);
    ASSERT_EQ(list.OutputCount(), 8);
    EXPECT_FALSE(TfRcvInfoBar::Instance()); // hidden again after the load
    EXPECT_TRUE(container->isVisible());
    EXPECT_FALSE(Name(list.Output(0)).isEmpty());
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(list.Output(i)->isVisible()) << i;

    sim->SetInput(4, true);
    ASSERT_TRUE(session.Refresh());
    EXPECT_EQ(list.Input(3)->State(), 1);
    EXPECT_EQ(list.Input(2)->State(), 0);

    // Output 4 is a plain on/off output of the simulated module.
    auto* on = list.Output(3)->findChild<QWidget*>(QStringLiteral("sbOn"));
    ASSERT_TRUE(on);
    ASSERT_TRUE(on->isVisible());
    QTest::mouseClick(on, Qt::LeftButton);
    // The click's effect is polled with qWaitFor for up to 3 seconds, first on the module and then
    // on the panel, rather than checked right after the click.
    EXPECT_TRUE(QTest::qWaitFor([&] { return sim->Output(4); }, 3000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return list.Output(3)->State() == 1; }, 3000));
}

// Over the pseudo-terminal the RS type text gives 4 inputs and 6 outputs. Input 1 shows on panel
// Input(0). PanelAction(5, 0, 0) switches module output 5, which is panel Output(4).
TEST_F(SessionPanelsFixture, LoadsOverASerialLine) {
    options.typeText = QStringLiteral("RALVO RS 4/6; v0102.03.04; f97; t1");
    Start();
    TSimPty pty(*sim);
    ASSERT_TRUE(pty.Start());
    ASSERT_TRUE(session.Load(QStringLiteral("provider=COM;comport=%1;baudrate=115200").arg(pty.SlavePath()), 49));
    EXPECT_EQ(list.InputCount(), 4);
    EXPECT_EQ(list.OutputCount(), 6);
    EXPECT_EQ(session.Info().variant, QStringLiteral("RS"));
    sim->SetInput(1, true);
    ASSERT_TRUE(session.Refresh());
    EXPECT_EQ(list.Input(0)->State(), 1);
    session.PanelAction(5, 0, 0);
    EXPECT_TRUE(sim->Output(5));
    EXPECT_EQ(list.Output(4)->State(), 1);
    // The pty is a local and is destroyed at the end of this body, before the fixture's TearDown
    // runs. Tearing the session down here releases the line while the pty still exists.
    session.TearDown();
}

// With names, counters and the thermometer switched off, the panels show generated captions, and
// the temperature text becomes "!" after a refresh.
TEST_F(SessionPanelsFixture, WithoutNamesOrCountersTheDefaultsShow) {
    options.names = false;
    options.counters = false;
    options.thermometer = false;
    Start();
    ASSERT_TRUE(session.Load(conn, 49));
    EXPECT_EQ(Name(list.Output(1)), QStringLiteral("Output 2"));
    EXPECT_EQ(Name(list.Input(0)), QStringLiteral("Intput 1"));
    ASSERT_TRUE(session.Refresh());
    EXPECT_EQ(session.TemperatureText(), QStringLiteral("!"));
}

// A silent module makes Load throw an ERalvoError on timeout. The 200 ms timeout keeps that wait
// short. The panel list stays empty, the container stays visible and the info bar is gone.
TEST_F(SessionPanelsFixture, AFailedLoadLeavesNoPanelsBehind) {
    Start();
    sim->SetSilent(true);
    g_DefaultAnswerTimeout = 200;
    try {
        session.Load(conn, 49);
        FAIL();
    } catch (const ERalvoError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Nelze zjískat informace o Ralvu.\r\nZařízení neodpovídá (Timeout)."));
    }
    EXPECT_EQ(list.InputCount() + list.OutputCount(), 0);
    EXPECT_TRUE(container->isVisible());
    EXPECT_FALSE(TfRcvInfoBar::Instance());

    // With the server destroyed, the connection itself fails, so Load throws with a different
    // message than the timeout above.
    server.reset(); // nothing listens any more
    try {
        session.Load(conn, 49);
        FAIL();
    } catch (const ERalvoError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Nelze se připojit k zařízení."));
    }
}

// The type text claims 900 inputs and 4000 outputs. The panel counts stay within kMaxInputs and
// kMaxOutputs. The request count shows names were read only for the panels kept, with about 20
// requests left for the rest of the load.
TEST_F(SessionPanelsFixture, AbsurdAnswersShowDefaults) {
    options.typeText = QStringLiteral("RALVO ETH 900/4000; v0102.03.04; f97; t1");
    Start();
    ASSERT_TRUE(session.Load(conn, 49));
    EXPECT_LE(list.InputCount(), kMaxInputs);
    EXPECT_LE(list.OutputCount(), kMaxOutputs);
    EXPECT_LE(sim->RequestCount(),
              kMaxInputs + kMaxOutputs + 20); // names for the panels shown, not for 4900 points

    // The panel list keeps the module limits: output 128 would be switched as output 0.
    list.SetCount(100000, 100000);
    EXPECT_EQ(list.InputCount(), kMaxInputs);
    EXPECT_EQ(list.OutputCount(), kMaxOutputs);
}
} // namespace
