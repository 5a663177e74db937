#pragma once
// The device window against a simulated module on loopback TCP, in temporary
// per-user folders, with a Czech locale and the bubble window present.

#include "BubleMsg.h"
#include "app_test_util.h"
#include "uFlatButton.h"
#include "u_CommFactory.h"
#include "u_DeskMain.h"
#include "u_Errors.h"
#include "u_Providers.h"
#include "u_RPanelList.h"
#include "u_RalvoAgreg.h"
#include "u_RalvoLink.h"
#include "u_ReconnectSchedule.h"
#include "u_SessionAccess.h"
#include "u_SimModule.h"
#include "u_SimTcpServer.h"
#include "ufGlobalSet.h"
#include "ufRalvo.h"
#include "ufrmRPanelBase.h"
#include "ufrmTlac.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>

// Records what the device window asks of the main window.
struct TFakeDeskMain : IDeskMain {
    int shown = 0, closed = 0;
    QList<bool> closing, startedWithSpec;
    void DeviceWindowShown() override { ++shown; }
    void DeviceWindowClosed() override { ++closed; }
    void SetClosing(bool on) override { closing << on; }
    void SetStartedWithSpec(bool on) override { startedWithSpec << on; }
    QString CurrentSpec() const override { return {}; }
};

struct DeviceWindowFixture : ::testing::Test {
    TTempXdg xdg;
    TSimOptions options;
    std::unique_ptr<TSimModule> sim;
    std::unique_ptr<TSimTcpServer> server;
    uint16_t port = 0;
    TFakeDeskMain deskMain;

    void SetUp() override {
        QLocale::setDefault(QLocale(QLocale::Czech, QLocale::CzechRepublic));
        RegisterTransportProviders();
        CreateBubleMsg();
        GlobalSettings().PeriodicRefresh = true;
        GlobalSettings().AutoReconnect = true;
        g_DefaultAnswerTimeout = 300;
        SetDeskMain(&deskMain);
    }

    void TearDown() override {
        if (QPointer<TfRalvoB> w = DeviceWindow()) {
            w->close();
            delete w.data();
        }
        EXPECT_TRUE(TRalvoLink::WaitForClosedLinks());
        if (TfBubleMsg* b = BubleMsg()) b->hide();
        server.reset();
        sim.reset();
        SetDeskMain(nullptr);
        g_DefaultAnswerTimeout = 1000;
        GlobalSettings().PeriodicRefresh = true;
        GlobalSettings().AutoReconnect = true;
        TReconnectSchedule::SetDelays({});
        QLocale::setDefault(QLocale::c());
    }

    void StartSim() {
        sim = std::make_unique<TSimModule>(options);
        StartServer();
    }
    // On the same port again after a stop, so that the window's transport finds it.
    void StartServer() {
        TSimEndpoint ep;
        ep.port = port;
        server = std::make_unique<TSimTcpServer>(*sim, ep);
        ASSERT_TRUE(server->Start());
        port = server->Endpoint().port;
    }
    QString Conn() const { return QStringLiteral("provider=TCP;host=127.0.0.1;port=%1").arg(port); }

    // What the main window does: the window's link opens the connection and loads the module.
    TfRalvoB* Open(const TConnectRec* profile = nullptr, const QString& conn = {}) {
        if (!OpenDeviceWindow(conn.isEmpty() ? Conn() : conn, 49, profile)) return nullptr;
        return DeviceWindow();
    }

    // One timer tick, and the round it posted followed until the window showed it.
    static void Tick(TfRalvoB* w) {
        EXPECT_TRUE(QTest::qWaitFor([w] { return !w->RoundInFlight(); }, 10000)) << "a round never came back";
        w->timRefreshTimer();
        EXPECT_TRUE(QTest::qWaitFor([w] { return !w->RoundInFlight(); }, 10000))
            << "the round never came back";
    }

    // work run with the window's session on its link thread, waited for.
    static void OnLink(TfRalvoB* w, const std::function<void(TRalvoAgreg&)>& work) {
        ASSERT_TRUE(w->Access().Run(work));
    }

    static QWidget* Button(TfrmRPanelBase* panel, const char* name) {
        return panel ? panel->findChild<QWidget*>(QString::fromLatin1(name)) : nullptr;
    }
    static bool Visible(QWidget* w) { return w && w->isVisible(); }
};
