// The device window tries a lost link again by itself: a module that comes
// back on the same port, a serial converter that comes back on another node
// under the same stable name, a USB converter plugged in again; and nothing
// of that when the user switched it off.
#include "test_DeviceWindowFixture.h"
#include "transports/test_ftdi_support.h"

#include "AfComPort.h"
#include "u_SimPty.h"

#include <QDir>
#include <QFile>
#include <pty.h>
#include <unistd.h>
#include <vector>

namespace {

const QString kLinkLost = QStringLiteral("Spojení se zařízením bylo přerušeno.");

bool Reconnecting(TfRalvoB* w) {
    return w->ErrorKind() == 2 && w->pnlError->isVisible() &&
           w->ErrorText().startsWith(QStringLiteral("Obnovuji spojení… (pokus "));
}

struct Reconnect : DeviceWindowFixture {
    std::unique_ptr<TSimPty> pty;
    std::vector<std::unique_ptr<TSimPty>> aside; // terminals that came up on the lost node
    QTemporaryDir byId;    // stands in for /dev/serial/by-id
    std::vector<int> held; // terminals that keep a vanished line's node taken
    QString lostNode;
    bool fakeD2xx = false;

    void SetUp() override {
        DeviceWindowFixture::SetUp();
        // The real waits are seconds; the order of events is what counts here.
        TReconnectSchedule::SetDelays({50, 300});
        qputenv("RALVO_SERIAL_BY_ID", byId.path().toLocal8Bit());
    }
    void TearDown() override {
        if (QPointer<TfRalvoB> w = DeviceWindow()) {
            w->close();
            delete w.data();
        }
        EXPECT_TRUE(TRalvoLink::WaitForClosedLinks());
        pty.reset();
        aside.clear();
        for (int fd : held)
            ::close(fd);
        if (fakeD2xx) FakeD2xx::Restore();
        qunsetenv("RALVO_SERIAL_BY_ID");
        DeviceWindowFixture::TearDown();
    }

    // The module's input n goes on; whether its output n is on.
    void SetInput(int n) {
        if (fakeD2xx)
            FakeD2xx::Control(QStringLiteral("input RLV00001 %1 1").arg(n));
        else
            sim->SetInput(n, true);
    }
    bool OutputOn(int n) {
        return fakeD2xx ? FakeD2xx::Query(QStringLiteral("output RLV00001 %1").arg(n)) == 1 : sim->Output(n);
    }

    QString StablePath() const { return byId.filePath(QStringLiteral("usb-Ralvo_RS485_A1B2C3-if00-port0")); }

    // The module on a new pseudo-terminal, named by the stable link.
    void PlugPty() {
        pty = std::make_unique<TSimPty>(*sim);
        ASSERT_TRUE(pty->Start());
        // Other programs take and give back terminals meanwhile (tests run side by
        // side): a new terminal on the old node is kept aside until one is not.
        for (int i = 0; i < 8 && !lostNode.isEmpty() && pty->SlavePath() == lostNode; ++i) {
            aside.push_back(std::move(pty));
            pty = std::make_unique<TSimPty>(*sim);
            ASSERT_TRUE(pty->Start());
        }
        EXPECT_NE(pty->SlavePath(), lostNode);
        QFile::remove(StablePath());
        ASSERT_TRUE(QFile::link(pty->SlavePath(), StablePath()));
    }
    // The terminal goes away with its stable name (as the device manager takes
    // it away); another device takes its node (the kernel hands the number out
    // again), so only the stable name leads to the module.
    void UnplugPty() {
        lostNode = pty->SlavePath();
        pty.reset();
        QFile::remove(StablePath());
        for (int i = 0; i < 16; ++i) {
            int master = -1, slave = -1;
            char name[128] = {};
            ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
            held.push_back(master);
            held.push_back(slave);
            if (QString::fromLocal8Bit(name) == lostNode) break;
        }
    }
};

struct TChannelCase {
    const char* name;
    std::function<QString(Reconnect&)> start; // the connection string
    std::function<void(Reconnect&)> lose, restore;
};

void PrintTo(const TChannelCase& c, std::ostream* os) {
    *os << c.name;
}

struct ReconnectByItself : Reconnect, ::testing::WithParamInterface<TChannelCase> {};

TEST_P(ReconnectByItself, WhileTheLinkIsLostAndWhenItIsBack) {
    const TChannelCase& c = GetParam();
    sim = std::make_unique<TSimModule>(options);
    const QString conn = c.start(*this);
    if (HasFatalFailure() || IsSkipped()) return;
    TfRalvoB* w = Open(nullptr, conn);
    ASSERT_TRUE(w);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->LinkOK(); }, 3000));

    c.lose(*this);
    ASSERT_FALSE(HasFatalFailure());
    // The loss is told first, then the attempts count up, the button at hand.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->ErrorKind() == 2; }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->ErrorText().endsWith(QStringLiteral("(pokus 3)")); }, 10000))
        << w->ErrorText().toStdString();
    EXPECT_TRUE(Reconnecting(w));
    EXPECT_FALSE(w->LinkOK());
    EXPECT_TRUE(w->tlReconn->isVisible());
    EXPECT_EQ(w->ErrorCaption(), QStringLiteral("Chyba při periodické aktualizaci"));

    c.restore(*this);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->LinkOK(); }, 10000)) << w->ErrorText().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->pnlError->isVisible(); }, 3000));
    EXPECT_EQ(w->ErrorKind(), -1);
    EXPECT_FALSE(w->tlReconn->isVisible());

    // Polling and switching go on over the new connection.
    SetInput(5);
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->PanelList().Input(4)->State() == 1; }, 3000));
    QTest::mouseClick(Button(w->PanelList().Output(2), "sbOn"), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([this] { return OutputOn(3); }, 3000));

    // Lost again: the attempts count from one.
    c.lose(*this);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Reconnecting(w); }, 5000));
    EXPECT_EQ(w->ErrorText(), QStringLiteral("Obnovuji spojení… (pokus 1)"));
}

INSTANTIATE_TEST_SUITE_P(
    Lost, ReconnectByItself,
    ::testing::Values(TChannelCase{"TcpModuleRestartsOnTheSamePort",
                                   [](Reconnect& f) {
                                       f.StartServer();
                                       return f.Conn();
                                   },
                                   [](Reconnect& f) { f.server->Stop(); },
                                   [](Reconnect& f) { f.StartServer(); }},
                      // Opened by its node; the stable name that named it then leads to it later.
                      TChannelCase{"SerialConverterOnAnotherNode",
                                   [](Reconnect& f) {
                                       f.PlugPty();
                                       return QStringLiteral("provider=COM;comport=%1;baudrate=115200")
                                           .arg(f.pty->SlavePath());
                                   },
                                   [](Reconnect& f) { f.UnplugPty(); }, [](Reconnect& f) { f.PlugPty(); }},
                      TChannelCase{"UsbConverterPluggedInAgain",
                                   [](Reconnect& f) {
                                       if (!QFile::exists(QString::fromLocal8Bit(FakeD2xxPath()))) {
                                           ADD_FAILURE() << "the fake D2XX library was not built";
                                           return QString();
                                       }
                                       FakeD2xx::Load();
                                       f.fakeD2xx = true;
                                       return QStringLiteral("provider=FTD;serial_number=RLV00001");
                                   },
                                   [](Reconnect&) { FakeD2xx::Control(QStringLiteral("unplug RLV00001")); },
                                   [](Reconnect&) { FakeD2xx::Control(QStringLiteral("plug RLV00001")); }}),
    [](const ::testing::TestParamInfo<TChannelCase>& info) { return std::string(info.param.name); });

// Switched off, a lost link stays lost, also once the module is back, until
// the user presses Reconnect.
TEST_F(Reconnect, SwitchedOffOnlyTheButtonReconnects) {
    GlobalSettings().AutoReconnect = false;
    TReconnectSchedule::SetDelays({10});
    StartSim();
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->LinkOK(); }, 3000));

    server->Stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->ErrorKind() == 2; }, 5000));
    StartServer();
    // Many times the schedule's wait: an attempt would have brought the link back.
    for (int i = 0; i < 10; ++i) {
        Tick(w);
        QTest::qWait(30);
    }
    EXPECT_FALSE(w->LinkOK());
    EXPECT_EQ(server->ClientCount(), 0);
    EXPECT_EQ(w->ErrorText(), kLinkLost);

    QTest::mouseClick(w->tlReconn->Button, Qt::LeftButton);
    EXPECT_EQ(w->ErrorText(), QStringLiteral("Obnovuji spojení… (pokus 1)"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->LinkOK() && !w->pnlError->isVisible(); }, 5000));
    EXPECT_FALSE(w->tlReconn->isVisible());
}

// Closing the window while the attempts go on ends them: nothing reaches a
// module that comes back afterwards.
TEST_F(Reconnect, ClosingTheWindowEndsTheAttempts) {
    StartSim();
    TfRalvoB* w = Open();
    ASSERT_TRUE(w);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->LinkOK(); }, 3000));
    server->Stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Reconnecting(w); }, 5000));
    QPointer<TfRalvoB> gone(w);
    w->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }, 3000));
    EXPECT_TRUE(TRalvoLink::WaitForClosedLinks());
    StartServer();
    QTest::qWait(200);
    EXPECT_EQ(server->ClientCount(), 0);
}

TEST(ReconnectSchedule, WaitsOneTwoFiveTenThenEveryTenSeconds) {
    TReconnectSchedule::SetDelays({});
    const std::pair<int, int> expected[] = {{1, 1000},  {2, 2000},  {3, 5000},
                                            {4, 10000}, {5, 10000}, {40, 10000}};
    for (const auto& [attempt, ms] : expected)
        EXPECT_EQ(TReconnectSchedule::DelayBefore(attempt), ms) << "attempt " << attempt;
}

} // namespace
