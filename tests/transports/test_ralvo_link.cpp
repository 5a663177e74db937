// A module's link thread over real transports and the simulated module: the
// order in which commands and polling rounds reach the module, values handed
// back, and closing while a transaction is in flight.
#include "u_Errors.h"
#include "u_Providers.h"
#include "u_RalvoLink.h"
#include "u_SimModule.h"
#include "u_SimPty.h"
#include "u_SimTcpServer.h"

#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace {

constexpr char kReadOutputs = 0x30;
constexpr char kSwitch = 0x20;

struct RalvoLinkTest : ::testing::Test {
    TSimModule sim;
    std::unique_ptr<TSimTcpServer> server;
    TRalvoLink* link = nullptr;

    void SetUp() override {
        RegisterTransportProviders();
        g_DefaultAnswerTimeout = 1000;
        server = std::make_unique<TSimTcpServer>(sim, TSimEndpoint{});
        ASSERT_TRUE(server->Start());
    }
    void TearDown() override {
        if (link) link->Close();
        EXPECT_TRUE(TRalvoLink::WaitForClosedLinks());
        server.reset();
        g_DefaultAnswerTimeout = 1000;
    }

    // A new link with the module loaded (address 49) over conn, or the simulator's TCP.
    void Open(const QString& conn = {}) {
        link = new TRalvoLink;
        QString error = QStringLiteral("not run");
        const QString c =
            conn.isEmpty() ? QStringLiteral("provider=TCP;host=127.0.0.1;port=%1").arg(server->Endpoint().port)
                           : conn;
        ASSERT_TRUE(link->Await([&](TRalvoAgreg& s) {
            try {
                s.Load(c, 49);
                error.clear();
            } catch (const ERalvoError& e) {
                error = e.Message();
            }
        }));
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }

    // A polling round as the device window posts it; ended counts finished rounds.
    bool PostRound(int& ended) {
        TRalvoLink* l = link;
        return link->PostRound([l, &ended](TRalvoAgreg& s) {
            s.Refresh([l] { l->RunWaitingCommands(); });
            l->ToCaller([&ended] { ++ended; });
        });
    }
};

TEST_F(RalvoLinkTest, ACommandGoesOutRightAfterTheTransactionInFlightAndRoundsAreNotDoubled) {
    Open();
    sim.SetLatency(150);
    const int before = sim.RequestCount();
    int rounds = 0;
    ASSERT_TRUE(PostRound(rounds));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sim.RequestCount() > before; }, 3000));
    // One round runs: a second one may wait behind it, a third may not.
    EXPECT_TRUE(PostRound(rounds));
    EXPECT_FALSE(PostRound(rounds));
    link->Post([](TRalvoAgreg& s) { s.PanelAction(4, 0, 0); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return rounds == 2; }, 10000));
    EXPECT_TRUE(sim.Output(4));
    const QByteArray sent = sim.Instructions().mid(before);
    ASSERT_GE(sent.size(), 3) << sent.toHex().toStdString();
    EXPECT_EQ(sent[0], kReadOutputs) << sent.toHex().toStdString();
    EXPECT_EQ(sent[1], kSwitch) << sent.toHex().toStdString();
    EXPECT_EQ(sent.count(kSwitch), 1);
    EXPECT_EQ(sent.count(kReadOutputs), 2 + 1); // two rounds, and the switch's read-back
}

TEST_F(RalvoLinkTest, ValuesComeBackToALiveContextOnly) {
    Open();
    auto context = std::make_unique<QObject>();
    QString type;
    bool lateCalled = false;
    link->Ask<QString>([](TRalvoAgreg& s) { return s.Info().typeText; }, context.get(),
                       [&](QString t) { type = t; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !type.isEmpty(); }, 3000));
    EXPECT_EQ(type, sim.Options().typeText);

    // The asker went away before the answer came.
    sim.SetLatency(100);
    link->Ask<bool>([](TRalvoAgreg& s) { return s.Refresh(); }, context.get(), [&](bool) { lateCalled = true; });
    context.reset();
    ASSERT_TRUE(link->Await([](TRalvoAgreg&) {})); // after the Ask, in order
    QCoreApplication::processEvents();
    EXPECT_FALSE(lateCalled);
}

// Closing while a silent module keeps a round waiting: the jobs behind it are
// dropped, an Await that had not started returns false at once, the link ends
// after the round's time-out and the connection is closed.
TEST_F(RalvoLinkTest, ClosingMidTransactionDropsTheRestAndLetsTheModuleGo) {
    Open();
    sim.SetSilent(true);
    const int before = sim.RequestCount();
    int rounds = 0;
    ASSERT_TRUE(PostRound(rounds));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sim.RequestCount() > before; }, 3000));
    bool commandRan = false;
    link->Post([&](TRalvoAgreg&) { commandRan = true; });
    bool awaited = true, awaitedJobRan = false;
    QTimer::singleShot(50, [this] {
        link->Close();
        link = nullptr;
    });
    awaited = link->Await([&](TRalvoAgreg&) { awaitedJobRan = true; });
    EXPECT_FALSE(awaited);
    EXPECT_FALSE(awaitedJobRan);
    EXPECT_TRUE(TRalvoLink::WaitForClosedLinks());
    EXPECT_FALSE(commandRan);
    EXPECT_EQ(rounds, 0); // its result had nobody left to go to
    EXPECT_TRUE(QTest::qWaitFor([&] { return server->ClientCount() == 0; }, 3000));
}

// The port's events reach the link thread that opened it: a module on a serial
// line is loaded, polled and switched there.
TEST_F(RalvoLinkTest, ASerialLineIsServedOnTheLinkThread) {
    TSimPty pty(sim);
    ASSERT_TRUE(pty.Start());
    Open(QStringLiteral("provider=COM;comport=%1;baudrate=115200").arg(pty.SlavePath()));
    int rounds = 0;
    sim.SetInput(2, true);
    ASSERT_TRUE(PostRound(rounds));
    link->Post([](TRalvoAgreg& s) { s.PanelAction(3, 0, 0); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return rounds == 1 && sim.Output(3); }, 5000));
    bool input = false;
    ASSERT_TRUE(link->Await([&](TRalvoAgreg& s) { s.Device()->GetInputState(2, input); }));
    EXPECT_TRUE(input);
    link->Close();
    link = nullptr;
    EXPECT_TRUE(TRalvoLink::WaitForClosedLinks());
}

} // namespace
