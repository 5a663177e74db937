// Opening an Ethernet module with an "ETH:" specification against the
// simulated Ethernet module on loopback: its configuration records over UDP,
// its data channel over TCP or UDP, and the questions and notices on the way.
#include "app_test_util.h"
#include "test_MainWindow_support.h"

#include "u_CommInterface.h"
#include "u_DataManager.h"
#include "u_Errors.h"
#include "u_Providers.h"
#include "u_RPanelList.h"
#include "u_SimEthModule.h"
#include "u_SimModule.h"
#include "ufRMain.h"
#include "ufRalvo.h"
#include "uf_DataSender.h"
#include "ufrmTlac.h"

#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A real mouse click, so the button's clicked signal runs as it would for a user. A failed ASSERT
// returns only from this lambda and leaves the box open.
TModalScript::Step Answer(QMessageBox::StandardButton button) {
    return [button](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        ASSERT_NE(box->button(button), nullptr);
        QTest::mouseClick(box->button(button), Qt::LeftButton);
    };
}
// The exchange window's notice: its text, then its OK button.
TModalScript::Step ConfirmNotice(QString* text) {
    // The caller owns the QString, which must outlive the script. The caption is stored before the
    // click.
    return [text](QWidget* w) {
        auto* sender = qobject_cast<TfDataSender*>(w);
        ASSERT_NE(sender, nullptr);
        *text = sender->lblCaption->text();
        QTest::mouseClick(sender->cmdOK, Qt::LeftButton);
    };
}

// A UDP (or TCP) port on 127.0.0.1 that nobody listens on.
uint16_t SilentUdpPort(int type = SOCK_DGRAM) {
    // The zeroed address leaves sin_port at 0, so bind takes a free port and getsockname reads it
    // back. The socket is closed again and never listens, so nothing answers on that port.
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// folders is declared first, so the XDG variables are set before the window is built and are
// restored only after it is destroyed.
struct OpenEthernetTest : ::testing::Test {
    TempUserFolders folders;
    std::unique_ptr<TfRalvoBMain> window;

    // Providers are registered before the window exists. The short answer timeout is set back to
    // 1000 by the TempUserFolders destructor.
    void SetUp() override {
        RegisterTransportProviders();
        window = std::make_unique<TfRalvoBMain>();
        window->show();
        g_DefaultAnswerTimeout = 300;
    }
    void TearDown() override {
        // QPointer gives null if the device window was already deleted; it is closed first and
        // then deleted explicitly.
        if (QPointer<TfRalvoB> w = DeviceWindow()) {
            w->close();
            delete w.data();
        }
        window.reset();
        // Ethernet settings belong to the whole module, and an opening can change them, as the
        // silent-address test shows, so they are set back to their defaults for the next test.
        SetEthConfigPort(DefaultConfigPort);
        SetEthLocalAdapterIP(0);
    }
    static QString Spec(uint16_t port) { return QStringLiteral("ETH:IP=127.0.0.1;port=%1").arg(port); }
};

// setup adjusts both simulator options before the simulators are built. steps is a factory, so
// each run gets fresh steps. opens is both OpenSpec's expected result and whether a device window
// exists.
struct TCase {
    const char* name;
    std::function<void(TSimEthOptions&, TSimOptions&)> setup;
    std::function<QList<TModalScript::Step>()> steps;
    bool opens;
    bool withRecords;    // the device window got the records
    QStringList dialogs; // start of each dialog's text, in order
};

} // namespace

// For each case, fresh simulators answer on loopback, the scripted steps answer the modal boxes in
// order, and then the opened window, its records and the current specification are checked.
TEST_F(OpenEthernetTest, ModulesOpenOrAskAsTheirRecordsSay) {
    using B = QMessageBox;
    const QString unsupported =
        "Toto ethernetové zařízení není podporováno (#999). Chcete se ho pokusit připojit?";
    const QString unknown = "Toto ethernetové zařízení nebylo rozpoznáno.";
    const QString notTcp = "Zařízení není v režimu TCP server a není možno jej načíst.";
    const QString wrongPwd = "Nesprávné heslo!";
    const TCase cases[] = {
        {"TCP server",
         [](TSimEthOptions&, TSimOptions&) {},
         [] { return QList<TModalScript::Step>{}; },
         true,
         true,
         {}},
        {"UDP mode",
         [](TSimEthOptions& e, TSimOptions&) { e.mode = 2; },
         [] { return QList<TModalScript::Step>{}; },
         true,
         true,
         {}},
        {"right password",
         [](TSimEthOptions& e, TSimOptions&) { e.password = "ab12"; },
         [] { return QList<TModalScript::Step>{TypeAndConfirm("ab12")}; },
         true,
         true,
         {"Zadejte prosím heslo k zařízení"}},
        {"wrong password three times",
         [](TSimEthOptions& e, TSimOptions&) { e.password = "ab12"; },
         [] {
             // Each wrong password is followed by a box that is closed. After the third, the
             // opening gives up without an error, and no fourth prompt appears.
             return QList<TModalScript::Step>{TypeAndConfirm("x"), CloseBox(),          TypeAndConfirm("y"),
                                              CloseBox(),          TypeAndConfirm("z"), CloseBox()};
         },
         false,
         false,
         {"Zadejte prosím heslo k zařízení", wrongPwd, "Zadejte prosím heslo k zařízení", wrongPwd,
          "Zadejte prosím heslo k zařízení", wrongPwd}},
        {"password prompt cancelled",
         [](TSimEthOptions& e, TSimOptions&) { e.password = "ab12"; },
         [] { return QList<TModalScript::Step>{CancelDialog()}; },
         false,
         false,
         {"Zadejte prosím heslo k zařízení"}},
        {"unsupported, No",
         [](TSimEthOptions& e, TSimOptions&) { e.deviceType = 999; },
         [] { return QList<TModalScript::Step>{Answer(B::No)}; },
         false,
         false,
         {unsupported}},
        {"unsupported, Yes",
         [](TSimEthOptions& e, TSimOptions&) { e.deviceType = 999; },
         [] { return QList<TModalScript::Step>{Answer(B::Yes)}; },
         true,
         false,
         {unsupported}},
        {"unrecognised, No",
         [](TSimEthOptions& e, TSimOptions&) { e.devidPrefix = 0; },
         [] { return QList<TModalScript::Step>{Answer(B::No)}; },
         false,
         false,
         {unknown}},
        {"unrecognised with password, Yes",
         [](TSimEthOptions& e, TSimOptions&) {
             e.devidPrefix = 0;
             e.password = "pw";
         },
         [] {
             return QList<TModalScript::Step>{TypeAndConfirm("pw"), Answer(B::Yes)};
         },
         true,
         false,
         {"Zadejte prosím heslo k zařízení", unknown}},
        {"TCP client mode, no change, no setup",
         [](TSimEthOptions& e, TSimOptions&) { e.mode = 1; },
         [] {
             return QList<TModalScript::Step>{Answer(B::No), Answer(B::No)};
         },
         false,
         false,
         {notTcp, "Chcete nastavit ethernetové parametry Ralva?"}},
        {"TCP client mode switched to TCP server",
         [](TSimEthOptions& e, TSimOptions&) {
             e.mode = 1;
             e.restartMs = 300;
             // Before the module switches modes its data port is a free TCP port that nobody
             // listens on, so only the switch to server mode makes a connection possible.
             e.unitPort = SilentUdpPort(SOCK_STREAM); // a module in client mode listens nowhere yet
         },
         [] { return QList<TModalScript::Step>{Answer(B::Yes)}; },
         true,
         true,
         {notTcp}},
        {"data channel silent",
         [](TSimEthOptions&, TSimOptions& o) { o.dropRate = 1.0; },
         [] { return QList<TModalScript::Step>{Answer(B::No)}; },
         false,
         false,
         {"Ralvo nelze připojit (Nelze navázat spojení se zařízením.\r\nZařízení neodpovídá.)\r\n\r\nChcete "
          "otevřít ethernetové nastavení?"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TSimEthOptions eo;
        TSimOptions so;
        // The options go to the constructors, so they must be filled in before the simulators are
        // created.
        c.setup(eo, so);
        TSimModule module(so);
        TSimEthModule eth(module, TSimEndpoint{}, eo);
        ASSERT_TRUE(eth.Start());
        // The window is shared by every case, so this value and the current specification are set
        // again before each opening, and the check afterwards reflects only this case.
        window->EthRestartSlices = 15;
        window->SetCurrentSpec({});
        bool opened = false;
        {
            // The script has its own scope, so it is destroyed and its Seen list checked before
            // the window state is examined.
            TModalScript script(c.steps());
            try {
                opened = window->OpenSpec(Spec(eth.ConfigEndpoint().port), 254);
            } catch (const ERalvoError& e) {
                ADD_FAILURE() << e.Message().toStdString();
            }
            QStringList texts;
            for (const TSeenDialog& d : script.Seen)
                texts << d.Text;
            // The number of dialogs must match exactly; after that, each dialog's text only has to
            // start with the expected text.
            ASSERT_EQ(texts.size(), c.dialogs.size()) << texts.join(" | ").toStdString();
            for (int i = 0; i < texts.size(); ++i)
                EXPECT_TRUE(texts[i].startsWith(c.dialogs[i])) << texts[i].toStdString();
        }
        EXPECT_EQ(opened, c.opens);
        QPointer<TfRalvoB> device = DeviceWindow();
        EXPECT_EQ(bool(device), c.opens);
        if (device) {
            EXPECT_EQ(device->PanelList().InputCount(), 8);
            // With records the Ethernet setup part is shown. Without them, as when an unsupported
            // or unrecognised module is accepted with Yes, the specification falls back to a plain
            // TCP client on the data port.
            EXPECT_EQ(device->EthernetConfig() != nullptr, c.withRecords);
            EXPECT_EQ(device->tlEthSetup->isVisibleTo(device), c.withRecords);
            if (c.withRecords) {
                EXPECT_EQ(window->CurrentSpec(), Spec(eth.ConfigEndpoint().port));
                EXPECT_EQ(device->EthernetConfig()->GetValue("SetupRecord0.unit_port").toUInt(),
                          eth.DataEndpoint().port);
                EXPECT_EQ(device->EthernetConfig()->GetValue("SetupRecord0.mode").toUInt(),
                          eth.DataIsUdp() ? 2u : 0u);
            } else {
                EXPECT_EQ(window->CurrentSpec(),
                          QStringLiteral("CONN:provider=TCP_CLIENT;host=127.0.0.1;port=%1")
                              .arg(eth.DataEndpoint().port));
            }
            device->close();
            delete device.data();
        }
    }
}

TEST_F(OpenEthernetTest, SilentAddressGivesANoticeAndOpensNothing) {
    // A free UDP port that nobody answers on.
    const uint16_t port = SilentUdpPort();
    QString notice;
    TModalScript script({ConfirmNotice(&notice)});
    EXPECT_FALSE(window->OpenSpec(Spec(port), 254));
    ASSERT_EQ(script.Seen.size(), 1);
    EXPECT_EQ(notice, QStringLiteral("Zařízení nebylo nalezeno"));
    EXPECT_FALSE(DeviceWindow());
    EXPECT_TRUE(window->CurrentSpec().isEmpty());
    // The config port tried is kept in the module-wide setting; TearDown resets it.
    EXPECT_EQ(EthConfigPort(), port);
}

// From the command line, an opening that ends without an error (a prompt
// cancelled, a question answered No, the exchange window closed) leaves the
// program running with its main window; an error still ends it.
TEST_F(OpenEthernetTest, CommandLineOpeningDeclinedKeepsTheMainWindow) {
    const struct {
        const char* name;
        // With no setup, the search goes to a silent port, and TCloseWhenShown closes the exchange
        // window once it appears. With a setup, the closer watches nothing.
        std::function<void(TSimEthOptions&)> setup; // none: nobody answers
        std::function<QList<TModalScript::Step>()> steps;
    } cases[] = {
        {"password prompt cancelled", [](TSimEthOptions& e) { e.password = "ab12"; },
         [] { return QList<TModalScript::Step>{CancelDialog()}; }},
        {"unsupported, No", [](TSimEthOptions& e) { e.deviceType = 999; },
         [] { return QList<TModalScript::Step>{Answer(QMessageBox::No)}; }},
        {"exchange window closed during the search", nullptr, [] { return QList<TModalScript::Step>{}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Hiding the window first means isVisible afterwards shows that a declined opening brought
        // the main window back.
        window->hide();
        TSimEthOptions eo;
        if (c.setup) c.setup(eo);
        TSimModule module;
        TSimEthModule eth(module, TSimEndpoint{}, eo);
        ASSERT_TRUE(eth.Start());
        const uint16_t port = c.setup ? eth.ConfigEndpoint().port : SilentUdpPort();
        {
            TModalScript script(c.steps());
            TCloseWhenShown<TfDataSender> closer(c.setup ? nullptr : window.get());
            EXPECT_TRUE(window->HandleCommandLine(Spec(port)));
            // c.steps() is called again only for its count; Seen must match it.
            EXPECT_EQ(script.Seen.size(), c.steps().size());
            EXPECT_EQ(closer.Closed, c.setup ? 0 : 1);
        }
        EXPECT_TRUE(window->isVisible());
        EXPECT_FALSE(window->StartedWithSpec());
        EXPECT_FALSE(DeviceWindow());
        EXPECT_TRUE(window->CurrentSpec().isEmpty());
    }

    // An ETH specification with no IP is an error rather than a decline: one box, whose title
    // carries the specification, a false result, and the window stays hidden.
    window->hide();
    TModalScript script({CloseBox()});
    EXPECT_FALSE(window->HandleCommandLine(QStringLiteral("ETH:bindip=127.0.0.1")));
    ASSERT_EQ(script.Seen.size(), 1);
    EXPECT_EQ(script.Seen[0].Text, QStringLiteral("Neznámá specifikace ethernetového Ralva"));
    EXPECT_EQ(script.Seen[0].Title, QStringLiteral("Ralvo Desk - ETH:bindip=127.0.0.1"));
    EXPECT_FALSE(window->isVisible());
}
