// The new-connection dialog against real peers: the simulated module on a
// pseudo-terminal (through the per-user COM port map), on loopback TCP and UDP,
// behind the fake D2XX library, and the simulated Ethernet module on loopback.
#include "app_test_util.h"
#include "transports/test_ftdi_support.h"

#include "AfPortControls.h"
#include "uConnectionString.h"
#include "uFlatButton.h"
#include "u_ARPManager.h"
#include "u_CommInterface.h"
#include "u_Helpers.h"
#include "u_Profiles.h"
#include "u_Providers.h"
#include "u_SimEthModule.h"
#include "u_SimModule.h"
#include "u_SimPty.h"
#include "u_SimTcpServer.h"
#include "u_SimUdpServer.h"
#include "udmDM.h"
#include "ufRMain.h"
#include "ufRalvo.h"
#include "ufSelectNew.h"
#include "uf_DataSender.h"
#include "ufrmTlac.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QListWidget>
#include <QMenu>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStackedWidget>
#include <functional>
#include <memory>

namespace {

constexpr int kMappedCom = 200; // a COM number no machine has; the port map gives it the pty

void Click(TfrmTlac* b) {
    // Presses the Button child of a TfrmTlac, the part the tests click for the forward, back and
    // cancel actions.
    QTest::mouseClick(b->Button, Qt::LeftButton);
}
void ClickRadio(QRadioButton* rb) {
    // Clicks 6 px from the left edge at mid height, where the indicator is drawn, rather than at
    // the widget's centre.
    QTest::mouseClick(rb, Qt::LeftButton, {}, QPoint(6, rb->height() / 2));
}
void Retype(QLineEdit* e, const QString& text) {
    // Select all, then Backspace, then typing leaves the field holding exactly text, or empty for
    // ""; going through focus and key events lets the editor's validators and signals react as to
    // a user.
    e->setFocus();
    e->selectAll();
    QTest::keyClick(e, Qt::Key_Backspace);
    QTest::keyClicks(e, text);
}
void Retype(QSpinBox* s, int value) {
    // No Backspace here: the typed digits replace the selected text of the spin box.
    s->setFocus();
    s->selectAll();
    QTest::keyClicks(s, QString::number(value));
}

// COMn of this user's port map leads to `path`.
void MapCom(const TTempXdg& xdg, int n, const QString& path) {
    const QString dir = xdg.Data() + QStringLiteral("/RalvoDesk/ports");
    QDir().mkpath(dir);
    const QString link = dir + QStringLiteral("/com%1").arg(n);
    // QFile::link does not overwrite an existing entry, so a link left by an earlier test is
    // removed first.
    QFile::remove(link);
    // The port map is a folder of symbolic links named comN; with this link, COM 200 leads to the
    // pty's slave side.
    ASSERT_TRUE(QFile::link(path, link));
}

// Saves a picture of the widget when RALVO_SHOT_DIR names a folder.
void Shot(QWidget* w, const QString& name) {
    const QString dir = qEnvironmentVariable("RALVO_SHOT_DIR");
    if (dir.isEmpty() || !w) return;
    // Pending events are handled first so the grabbed picture shows current layout and paint.
    QApplication::processEvents();
    w->grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
}

TModalScript::Step AcceptInput(QStringList* proposals) {
    // Modal step for a QInputDialog: records the proposed text, then presses Return on the focused
    // widget, or on the dialog itself, to accept the proposal unchanged.
    return [proposals](QWidget* w) {
        auto* in = qobject_cast<QInputDialog*>(w);
        ASSERT_NE(in, nullptr);
        *proposals << in->textValue();
        QTest::keyClick(in->focusWidget() ? in->focusWidget() : in, Qt::Key_Return);
    };
}

struct SelectNewTest : ::testing::Test {
    // Each test gets a fresh temporary per-user area and a shown main window, with a 300 ms answer
    // time-out so unanswered probes fail quickly. TearDown closes any device window before
    // destroying the main window, then sets the time-out back to 1000 ms and resets the Ethernet
    // configuration port and the local adapter IP.
    TTempXdg xdg;
    std::unique_ptr<TfRalvoBMain> window;

    void SetUp() override {
        RegisterTransportProviders();
        g_DefaultAnswerTimeout = 300;
        window = std::make_unique<TfRalvoBMain>();
        window->show();
    }
    void TearDown() override {
        // The device window is closed first, while the main window still exists for its action to
        // return to.
        CloseDevice();
        window.reset();
        g_DefaultAnswerTimeout = 1000;
        SetEthConfigPort(DefaultConfigPort);
        SetEthLocalAdapterIP(0);
    }
    static void CloseDevice() {
        if (QPointer<TfRalvoB> w = DeviceWindow()) {
            w->mConnectOther->trigger(); // back to the main window, as a user would go
            // Handles deleteLater requests queued by the action; if that already destroyed the
            // window, the QPointer is null and the delete below does nothing.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            delete w.data();
        }
    }
    std::unique_ptr<TfSelectNew> Dialog() {
        auto d = std::make_unique<TfSelectNew>(window.get(), window.get());
        d->show();
        return d;
    }
    static void Choose(TfSelectNew& d, QRadioButton* rb) {
        // Picks an interface on the first page, then presses Next, which is visible only after a
        // choice is made.
        ClickRadio(rb);
        Click(d.cmdNext1);
    }
};

// Each interface page connects a module and hands the main window its specification.
TEST_F(SelectNewTest, ForwardActionsConnectAndHandTheSpecification) {
    // Each case fills one page and presses its connect button, and the spec the main window
    // received is compared. The serial module runs on a pty mapped to COM 200, the TCP module
    // answers at address 53, and UDP, the Ethernet module and a fake USB device are set up
    // alongside.
    TSimOptions rs;
    rs.typeText = QStringLiteral("RALVO RS 4/6; v0102.03.04; f97; t1");
    TSimModule serialModule(rs);
    TSimPty pty(serialModule);
    ASSERT_TRUE(pty.Start());
    MapCom(xdg, kMappedCom, pty.SlavePath());

    TSimOptions at53;
    at53.address = 53;
    TSimModule tcpModule(at53);
    TSimTcpServer tcp(tcpModule, TSimEndpoint{});
    ASSERT_TRUE(tcp.Start());
    TSimModule udpModule;
    TSimUdpServer udp(udpModule, TSimEndpoint{});
    ASSERT_TRUE(udp.Start());
    TSimModule ethModule;
    TSimEthModule eth(ethModule, TSimEndpoint{}, TSimEthOptions{});
    ASSERT_TRUE(eth.Start());
    // Entries read description|serial|id; this one device has serial RV0001, which the USB case
    // expects in its spec.
    FakeD2xx::Load("RALVO USB 8/8|RV0001|0403:6001");
    // The destructor restores the real library on every exit from the test, ASSERT returns
    // included.
    struct Restore {
        ~Restore() { FakeD2xx::Restore(); }
    } restore;

    const QString tcpPort = QString::number(tcp.Endpoint().port);
    const QString udpPort = QString::number(udp.Endpoint().port);
    const QString cfgPort = QString::number(eth.ConfigEndpoint().port);
    // Datagrams from a local adapter's address to loopback stay on this machine.
    QList<TIPListEntry> addresses;
    TARPManager arp;
    arp.RaiseErrors = false;
    arp.GetIPList(addresses, true);
    const QString adapter = addresses.isEmpty() ? QString() : addresses.first().Address;
    struct Case {
        const char* name;
        std::function<void(TfSelectNew&)> fill;
        QString spec;
    } const cases[] = {
        {"COM, address 31h",
         [](TfSelectNew& d) {
             Choose(d, d.rbFirstCom);
             d.cpCOMPort->SetComNumber(kMappedCom);
             d.cbBaudrate->setCurrentIndex(d.cbBaudrate->findText("115200"));
             // "31h" is hex 31 = 49, so the spec carries RAddr=49.
             Retype(d.txtCOMAddres, "31h");
             Click(d.tlComConn);
         },
         QStringLiteral("CONN:provider=SERIAL_PORT;comport=%1;baudrate=115200;RAddr=49").arg(kMappedCom)},
        {"COM, empty address",
         [](TfSelectNew& d) {
             Choose(d, d.rbFirstCom);
             d.cpCOMPort->SetComNumber(kMappedCom);
             d.cbBaudrate->setCurrentIndex(d.cbBaudrate->findText("9600"));
             // An empty address leaves RAddr out of the spec altogether.
             Retype(d.txtCOMAddres, "");
             Click(d.tlComConn);
         },
         QStringLiteral("CONN:provider=SERIAL_PORT;comport=%1;baudrate=9600").arg(kMappedCom)},
        {"TCP, one-character address",
         [&](TfSelectNew& d) {
             Choose(d, d.rbFirstTcp);
             Retype(d.txtEthIP, "127.0.0.1");
             Retype(d.seEthPort, tcp.Endpoint().port);
             Retype(d.txtEthAddr, "5"); // the character's code: 53
             Click(d.tlTCPConn);
         },
         "CONN:provider=TCP_CLIENT;host=127.0.0.1;port=" + tcpPort + ";RAddr=53"},
        {"UDP, universal address",
         [&](TfSelectNew& d) {
             Choose(d, d.rbFirstTcp);
             Retype(d.txtEthIP, "127.0.0.1");
             Retype(d.seEthPort, udp.Endpoint().port);
             // Ticking UDP switches this page to the UDP provider; the address field keeps its
             // default FEh = 254, which adds no RAddr.
             ClickCheck(d.chUDP);
             Click(d.tlTCPConn);
         },
         "CONN:provider=UDP_CLIENT;host=127.0.0.1;port=" + udpPort},
        {"USB",
         [](TfSelectNew& d) {
             Choose(d, d.rbFirstUSB);
             Click(d.tlUSBConn);
         },
         "CONN:provider=FTD_USB;serial_number=RV0001"},
        {"Ethernet by IP with its port and adapter",
         [&](TfSelectNew& d) {
             Choose(d, d.rbFirstEth);
             Retype(d.txtIP, "127.0.0.1");
             ClickCheck(d.chUDPPort);
             Retype(d.seUDPPort, eth.ConfigEndpoint().port);
             // The adapter menu lists this computer's addresses (never loopback).
             d.RebuildAdapterMenu();
             // The first entry is the default adapter; it stays chosen when no entry ends with
             // "(adapter)".
             QAction* chosen = d.pmSelAdapt->actions().first();
             EXPECT_EQ(chosen->text(), "<Výchozí adaptér>");
             for (QAction* a : d.pmSelAdapt->actions())
                 if (!adapter.isEmpty() && a->text().endsWith("(" + adapter + ")")) chosen = a;
             chosen->trigger();
             // The label shows the chosen address followed by " >", or its generic text while the
             // default stays chosen.
             EXPECT_EQ(d.lblCurrentAdapter->text(), adapter.isEmpty() ? "Síťový adaptér >" : adapter + " >");
             Click(d.tlEthConn);
         },
         "ETH:ip=127.0.0.1;port=" + cfgPort + (adapter.isEmpty() ? QString() : ";bindip=" + adapter)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The spec is cleared so that a case which fails to connect cannot pass on the previous
        // case's value.
        window->SetCurrentSpec({});
        auto d = Dialog();
        {
            TModalScript none({}); // any message box here is a failure
            c.fill(*d);
        }
        // A successful connect hides the dialog and opens a device window, which is closed before
        // the next case.
        EXPECT_TRUE(d->Connected());
        EXPECT_FALSE(d->isVisible());
        EXPECT_EQ(window->CurrentSpec(), c.spec);
        ASSERT_TRUE(DeviceWindow());
        CloseDevice();
    }
}

// Every validation message; the dialog stays on its page, unconnected.
TEST_F(SelectNewTest, ValidationKeepsTheDialogOnItsPage) {
    // The only fake USB device is a generic one, which the USB page does not offer, so its list is
    // empty. Each case spoils one field, then presses the page's connect button or Enter in the
    // focused field. It expects exactly one message box with that text, closed by the script, and
    // the dialog still on the same page, unconnected, with no device window.
    FakeD2xx::Load("FT232R USB UART|A1B2|0403:6001");
    struct Restore {
        ~Restore() { FakeD2xx::Restore(); }
    } restore;
    struct Case {
        const char* name;
        std::function<QRadioButton*(TfSelectNew&)> page;
        std::function<void(TfSelectNew&)> spoil;
        bool byEnter; // Enter instead of the button
        QString message;
    } const cases[] = {
        {"no COM port", [](TfSelectNew& d) { return d.rbFirstCom; },
         [](TfSelectNew& d) { d.cpCOMPort->SetMaxComPorts(0); }, false, "Neplatný COM port."},
        {"COM address", [](TfSelectNew& d) { return d.rbFirstCom; },
         [](TfSelectNew& d) {
             // A port text is set so that the message comes from the address rather than from a
             // missing port.
             d.cpCOMPort->SetPortText("/dev/null");
             Retype(d.txtCOMAddres, "xyz");
         },
         false, "Chybná adresa."},
        {"baud rate", [](TfSelectNew& d) { return d.rbFirstCom; },
         [](TfSelectNew& d) {
             d.cpCOMPort->SetPortText("/dev/null");
             Retype(d.cbBaudrate->lineEdit(), "fast");
         },
         true, "Neplatný baudrate."},
        {"no USB device", [](TfSelectNew& d) { return d.rbFirstUSB; }, [](TfSelectNew&) {}, false,
         "Nebylo vybráno zařízení"},
        {"TCP IP", [](TfSelectNew& d) { return d.rbFirstTcp; },
         [](TfSelectNew& d) { Retype(d.txtEthIP, "192.168.1.x"); }, true, "Chybná IP adresa."},
        {"TCP address", [](TfSelectNew& d) { return d.rbFirstTcp; },
         [](TfSelectNew& d) {
             Retype(d.txtEthIP, "127.0.0.1"); // loopback even if the check failed to stop it
             Retype(d.seEthPort, 1);
             // "0x1G" starts like a hex number, but G is not a hex digit.
             Retype(d.txtEthAddr, "0x1G");
         },
         false, "Chybná adresa."},
        {"Ethernet IP", [](TfSelectNew& d) { return d.rbFirstEth; },
         [](TfSelectNew& d) { Retype(d.txtIP, "10.0.0.256"); }, true, "Chybná IP adresa."},
        {"Ethernet MAC too short", [](TfSelectNew& d) { return d.rbFirstEth; },
         [](TfSelectNew& d) { ClickRadio(d.rbMac); }, false, "Chybná MAC adresa."},
        {"Ethernet MAC not hexadecimal", [](TfSelectNew& d) { return d.rbFirstEth; },
         [](TfSelectNew& d) { Retype(d.txtMac, "00-20-4a-zz-01-02"); }, true, "Chybná MAC adresa."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = Dialog();
        QRadioButton* rb = c.page(*d);
        Choose(*d, rb);
        const QWidget* page = d->pnlHolder->currentWidget();
        c.spoil(*d);
        TModalScript script({CloseBox()});
        if (c.byEnter) {
            // Enter goes to the focused widget, usually the field just retyped, or to the dialog
            // when nothing has focus.
            QWidget* focus = d->focusWidget();
            QTest::keyClick(focus ? focus : d.get(), Qt::Key_Return);
        } else {
            // Chooses the connect button of the page that was current before the field was
            // spoiled.
            TfrmTlac* forward = page == d->pnlCom   ? d->tlComConn
                                : page == d->pnlUSB ? d->tlUSBConn
                                : page == d->pnlTCP ? d->tlTCPConn
                                                    : d->tlEthConn;
            Click(forward);
        }
        ASSERT_EQ(script.Seen.size(), 1);
        EXPECT_EQ(script.Seen[0].Text, c.message);
        EXPECT_TRUE(d->isVisible());
        EXPECT_FALSE(d->Connected());
        EXPECT_EQ(d->pnlHolder->currentWidget(), page);
        EXPECT_FALSE(DeviceWindow());
    }
}

TEST_F(SelectNewTest, EnterAndEscapePressTheForwardAndBackButtons) {
    // Return does nothing until an interface is chosen, and Next stays hidden until then. Return
    // on a chosen radio button opens its page, and Escape in a field goes back to the first page.
    // There, Escape asks before cancelling, and No keeps the dialog, while Storno answered with
    // Yes closes it unconnected.
    auto d = Dialog();
    EXPECT_EQ(d->CurrentPage(), TfSelectNew::pgFirst);
    EXPECT_FALSE(d->cmdNext1->isVisible());
    QTest::keyClick(d.get(), Qt::Key_Return); // nothing chosen: nothing happens
    EXPECT_EQ(d->CurrentPage(), TfSelectNew::pgFirst);
    ClickRadio(d->rbFirstTcp);
    EXPECT_TRUE(d->cmdNext1->isVisible());
    QTest::keyClick(d->rbFirstTcp, Qt::Key_Return);
    EXPECT_EQ(d->CurrentPage(), TfSelectNew::pgTCP);
    QTest::keyClick(d->txtEthIP, Qt::Key_Escape);
    EXPECT_EQ(d->CurrentPage(), TfSelectNew::pgFirst);
    // Escape on the first page is Storno: it asks first.
    {
        TModalScript script({AnswerBox(QMessageBox::No)});
        QTest::keyClick(d->rbFirstTcp, Qt::Key_Escape);
        ASSERT_EQ(script.Seen.size(), 1);
        EXPECT_EQ(script.Seen[0].Text, QStringLiteral("Chcete zrušit připojení Ralva?"));
        EXPECT_EQ(script.Seen[0].Icon, QMessageBox::Question);
    }
    EXPECT_TRUE(d->isVisible());
    {
        TModalScript script({AnswerBox(QMessageBox::Yes)});
        QTest::mouseClick(d->cmdStorno->Button, Qt::LeftButton);
    }
    EXPECT_FALSE(d->isVisible());
    EXPECT_FALSE(d->Connected());
}

// "Nastavit IP adresu ..." on the Ethernet page opens the IP wizard on its MAC page.
TEST_F(SelectNewTest, TheEthernetPageOpensTheIPWizard) {
    auto d = Dialog();
    ClickRadio(d->rbFirstEth);
    // The slots are called directly here instead of through button clicks.
    d->cmdNext1Click();
    ASSERT_EQ(d->CurrentPage(), TfSelectNew::pgEth);
    // A queued reject closes the wizard once its own event loop is running, handing control back
    // to the Ethernet page.
    TModalScript script({[](QWidget* w) { QMetaObject::invokeMethod(w, "reject", Qt::QueuedConnection); }});
    d->frmTlac7Click();
    ASSERT_EQ(script.Seen.size(), 1);
    EXPECT_EQ(script.Seen[0].Title, QStringLiteral("Nastavení IP"));
    EXPECT_EQ(d->CurrentPage(), TfSelectNew::pgEth);
}

// "<vyhledat>" on a real serial line: the module that listens only at one speed.
TEST_F(SelectNewTest, BaudRateSearchFindsTheModuleSpeed) {
    // The pty answers only at 19200. The box starts at "<vyhledat>", and connecting with that
    // entry starts a search, during which the spy records each index the box passes through.
    TSimOptions rs;
    rs.typeText = QStringLiteral("RALVO RS 4/6; v0102.03.04; f97; t1");
    TSimModule module(rs);
    TSimPty pty(module);
    pty.SetLineRate(19200);
    ASSERT_TRUE(pty.Start());
    MapCom(xdg, kMappedCom, pty.SlavePath());

    auto d = Dialog();
    Choose(*d, d->rbFirstCom);
    d->cpCOMPort->SetComNumber(kMappedCom);
    ASSERT_EQ(d->cbBaudrate->currentText(), "<vyhledat>");
    QSignalSpy tried(d->cbBaudrate, &QComboBox::currentIndexChanged);
    {
        TModalScript none({});
        Click(d->tlComConn);
    }
    EXPECT_TRUE(d->Connected());
    EXPECT_EQ(d->cbBaudrate->currentText(), "19200");
    // From the fastest down to the rate that answered.
    QList<int> order;
    for (const QList<QVariant>& s : tried)
        order << s.at(0).toInt();
    // Indices 13 down to 9 make five attempts, the last one on the item that reads 19200, where
    // the box stays after the connect.
    EXPECT_EQ(order, QList<int>({13, 12, 11, 10, 9}));
    EXPECT_EQ(window->CurrentSpec(),
              QStringLiteral("CONN:provider=SERIAL_PORT;comport=%1;baudrate=19200").arg(kMappedCom));
    ASSERT_TRUE(DeviceWindow());
}

// No rate answers: all thirteen tried, then the message; timed with the
// default answer time-out for the log, not for a verdict.
TEST_F(SelectNewTest, BaudRateSearchWithoutAModuleTriesEveryRate) {
    // The pty's 250000 is not offered, so no rate answers; the time-out per attempt is raised to
    // 1000 ms to time the full search.
    TSimModule module;
    TSimPty pty(module);
    pty.SetLineRate(250000); // a speed the box does not offer
    ASSERT_TRUE(pty.Start());
    MapCom(xdg, kMappedCom, pty.SlavePath());
    g_DefaultAnswerTimeout = 1000;

    auto d = Dialog();
    Choose(*d, d->rbFirstCom);
    d->cpCOMPort->SetComNumber(kMappedCom);
    QSignalSpy tried(d->cbBaudrate, &QComboBox::currentIndexChanged);
    // The box comes once the first item is back; a script started earlier would give up waiting.
    std::unique_ptr<TModalScript> script;
    // The failure box opens only after the search sets the box back to index 0, so the script is
    // started from that signal and is ready when the box appears.
    QObject::connect(d->cbBaudrate, &QComboBox::currentIndexChanged, d.get(), [&script](int i) {
        if (i == 0 && !script) script = std::make_unique<TModalScript>(QList<TModalScript::Step>{CloseBox()});
    });
    QElapsedTimer clock;
    clock.start();
    Click(d->tlComConn);
    const qint64 ms = clock.elapsed();
    std::printf("[ info ] full baud-rate search, 13 rates, time-out 1000 ms: %lld ms\n", (long long)ms);
    ASSERT_TRUE(script);
    ASSERT_EQ(script->Seen.size(), 1);
    EXPECT_EQ(script->Seen[0].Text, "Zařízení nebylo nalezeno.");
    QList<int> order;
    for (const QList<QVariant>& s : tried)
        order << s.at(0).toInt();
    // Thirteen rates, indices 13 down to 1, then index 0 brings back "<vyhledat>", fourteen
    // changes in all.
    EXPECT_EQ(order, QList<int>({13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(d->cbBaudrate->currentText(), "<vyhledat>");
    EXPECT_FALSE(d->Connected());
    EXPECT_EQ(d->CurrentPage(), TfSelectNew::pgCom);
}

// The progress window answers while a rate is tried: Escape stops the search
// quietly after that rate, and the dialog is usable again.
TEST_F(SelectNewTest, BaudRateSearchCanBeCancelled) {
    TSimModule module;
    TSimPty pty(module);
    pty.SetLineRate(250000);
    ASSERT_TRUE(pty.Start());
    MapCom(xdg, kMappedCom, pty.SlavePath());
    g_DefaultAnswerTimeout = 500;

    auto d = Dialog();
    Choose(*d, d->rbFirstCom);
    d->cpCOMPort->SetComNumber(kMappedCom);
    QSignalSpy tried(d->cbBaudrate, &QComboBox::currentIndexChanged);
    bool sawWindow = false, tabsOff = false, stillShown = false;
    // After 200 ms, while the first rate is still being tried (time-out 500 ms), this checks that
    // the progress window is shown and the pages are disabled, then presses Escape; the window
    // stays until the current attempt ends.
    QTimer::singleShot(200, d.get(), [&] {
        QDialog* w = d->SearchWindow();
        sawWindow = w && w->isVisible();
        tabsOff = !d->pnlHolder->isEnabled();
        Shot(w, "search");
        if (w) QTest::keyClick(w, Qt::Key_Escape);
        stillShown = w && w->isVisible(); // until the rate in progress is done
    });
    TModalScript none({});
    Click(d->tlComConn);
    EXPECT_TRUE(sawWindow);
    EXPECT_TRUE(tabsOff);
    EXPECT_TRUE(stillShown);
    EXPECT_TRUE(d->SearchCancelled());
    // Fewer than 13 index changes show that the search stopped early. The empty script shows that
    // no message came, and the window is gone with the pages enabled again.
    EXPECT_LT(tried.size(), 13);
    EXPECT_EQ(d->cbBaudrate->currentText(), "<vyhledat>");
    EXPECT_FALSE(d->SearchWindow());
    EXPECT_TRUE(d->pnlHolder->isEnabled());
    EXPECT_FALSE(d->Connected());
    EXPECT_TRUE(d->isVisible());
}

TEST_F(SelectNewTest, UsbListOffersOnlyRalvoDevices) {
    // Of four devices only the two whose descriptions read "RALVO USB ..." are listed, in their
    // order; the generic one and "ralvo lower" are left out, so the filter is case-sensitive. The
    // selected device's serial fills the read-only field.
    FakeD2xx::Load(
        "RALVO USB 8/8|RV0001|0403:6001;FT232R USB UART|A1B2|0403:6001;RALVO USB 4/4|RV0002|0403:6001;"
        "ralvo lower|RV0003|0403:6001");
    struct Restore {
        ~Restore() { FakeD2xx::Restore(); }
    } restore;
    auto d = Dialog();
    Choose(*d, d->rbFirstUSB);
    QStringList shown;
    for (int i = 0; i < d->cbUSBDevice->count(); ++i)
        shown << d->cbUSBDevice->itemText(i);
    EXPECT_EQ(shown, QStringList({"RALVO USB 8/8", "RALVO USB 4/4"}));
    EXPECT_EQ(d->txtUSBSerial->text(), "RV0001");
    d->cbUSBDevice->setCurrentIndex(1);
    EXPECT_EQ(d->txtUSBSerial->text(), "RV0002");
    EXPECT_TRUE(d->txtUSBSerial->isReadOnly());
    // Back and in again: the chosen device stays chosen; a serial number of a
    // device not present stays in the field with nothing selected.
    Click(d->tlUSBBack);
    Click(d->cmdNext1);
    EXPECT_EQ(d->cbUSBDevice->currentIndex(), 1);
    EXPECT_EQ(d->txtUSBSerial->text(), "RV0002");
    d->txtUSBSerial->setText("GONE01");
    Click(d->tlUSBBack);
    Click(d->cmdNext1);
    EXPECT_EQ(d->cbUSBDevice->currentIndex(), -1);
    EXPECT_EQ(d->txtUSBSerial->text(), "GONE01");
}

// A serial number holding ";" stays one value of the connection string: the
// device with that serial number opens, not the one named by its first part.
TEST_F(SelectNewTest, UsbSerialNumberWithSemicolonOpensThatDevice) {
    // The entries are separated by a newline because one serial holds ";". The spec wraps that
    // serial in braces, "{RV;01}", and parsing it after the 5-character "CONN:" yields "RV;01"
    // with exactly two keys, while the fake library counts one open of "RV;01" and none of "RV".
    FakeD2xx::Load("RALVO USB 8/8|RV;01|0403:6001\nRALVO USB 4/4|RV|0403:6001");
    struct Restore {
        ~Restore() { FakeD2xx::Restore(); }
    } restore;
    auto d = Dialog();
    Choose(*d, d->rbFirstUSB);
    ASSERT_EQ(d->txtUSBSerial->text(), "RV;01");
    {
        TModalScript none({});
        Click(d->tlUSBConn);
    }
    ASSERT_TRUE(d->Connected());
    EXPECT_EQ(window->CurrentSpec(), "CONN:provider=FTD_USB;serial_number={RV;01}");
    const TConnectionString cs(window->CurrentSpec().mid(5));
    EXPECT_EQ(cs.GetValue("serial_number").toString(), "RV;01");
    EXPECT_EQ(cs.Count(), 2);
    EXPECT_EQ(FakeD2xx::Query("open RV;01"), 1);
    EXPECT_EQ(FakeD2xx::Query("open RV"), 0);
}

// Values are remembered after a connection, per interface, and come back next time.
TEST_F(SelectNewTest, RemembersTheValuesOfEachInterface) {
    // Values are remembered only after a connection. The settings file is written when the main
    // window is destroyed, then checked attribute by attribute, and a new main window restores the
    // values into a new dialog.
    TSimOptions rs;
    TSimModule serialModule(rs);
    TSimPty pty(serialModule);
    ASSERT_TRUE(pty.Start());
    MapCom(xdg, kMappedCom, pty.SlavePath());
    TSimModule tcpModule;
    TSimTcpServer tcp(tcpModule, TSimEndpoint{});
    ASSERT_TRUE(tcp.Start());
    const int tcpPort = tcp.Endpoint().port;

    {
        // A dialog that only closes remembers nothing.
        auto d = Dialog();
        Choose(*d, d->rbFirstTcp);
        QTest::keyClick(d->txtEthIP, Qt::Key_Escape);
        TModalScript script({AnswerBox(QMessageBox::Yes)});
        QTest::keyClick(d->rbFirstTcp, Qt::Key_Escape);
    }
    const auto connectWith = [&](std::function<void(TfSelectNew&)> fill) {
        // ConnectSelected opens the dialog modally, so the first step fills it from inside the
        // modal loop and the second cancels the profile offer that follows the connection.
        TModalScript script({[fill](QWidget* w) {
                                 auto* d = qobject_cast<TfSelectNew*>(w);
                                 ASSERT_NE(d, nullptr);
                                 fill(*d);
                             },
                             CancelDialog()}); // no profile this time
        window->ConnectSelected();             // nothing selected: the dialog
        ASSERT_EQ(script.Seen.size(), 2);
        EXPECT_EQ(script.Seen[0].Title, "Připojit Ralvo");
        EXPECT_EQ(script.Seen[1].Title, "Uložit profil");
        ASSERT_TRUE(DeviceWindow());
        CloseDevice();
    };
    connectWith([](TfSelectNew& d) {
        Choose(d, d.rbFirstCom);
        d.cpCOMPort->SetComNumber(kMappedCom);
        d.cbBaudrate->setCurrentIndex(d.cbBaudrate->findText("57600"));
        Retype(d.txtCOMAddres, "31h");
        Click(d.tlComConn);
    });
    connectWith([tcpPort](TfSelectNew& d) {
        Choose(d, d.rbFirstTcp);
        Retype(d.txtEthIP, "127.0.0.1");
        Retype(d.seEthPort, tcpPort);
        Click(d.tlTCPConn);
    });
    window.reset(); // the settings file is written at the end

    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(ReadAll(xdg.SettingsFile())));
    const QDomElement recent = doc.documentElement().firstChildElement("recentvalues");
    EXPECT_EQ(recent.attribute("lastsel"), "tcp");
    const QDomElement com = recent.firstChildElement("com");
    EXPECT_EQ(com.attribute("comport"), QString::number(kMappedCom));
    EXPECT_EQ(com.attribute("baudrate"), "57600");
    EXPECT_EQ(com.attribute("addr"), "31h");
    const QDomElement tcpEl = recent.firstChildElement("tcp");
    EXPECT_EQ(tcpEl.attribute("ip"), "127.0.0.1");
    EXPECT_EQ(tcpEl.attribute("port"), QString::number(tcpPort));
    // The TCP address was never typed and keeps its default FEh; the unticked UDP box is stored as
    // "False".
    EXPECT_EQ(tcpEl.attribute("addr"), "FEh");
    EXPECT_EQ(tcpEl.attribute("udp"), "False");
    // USB was never used, so it has no element.
    EXPECT_TRUE(recent.firstChildElement("usb").isNull());

    window = std::make_unique<TfRalvoBMain>();
    auto d = Dialog();
    // The stored lastsel "tcp" preselects TCP, which makes Next visible and lets Return open the
    // TCP page.
    EXPECT_TRUE(d->rbFirstTcp->isChecked());
    EXPECT_TRUE(d->cmdNext1->isVisible());
    EXPECT_EQ(d->cpCOMPort->ComNumber(), kMappedCom);
    EXPECT_EQ(d->cbBaudrate->currentText(), "57600");
    EXPECT_EQ(d->txtCOMAddres->text(), "31h");
    EXPECT_EQ(d->txtEthIP->text(), "127.0.0.1");
    EXPECT_EQ(d->seEthPort->value(), tcpPort);
    EXPECT_FALSE(d->chUDP->isChecked());
    QTest::keyClick(d->rbFirstTcp, Qt::Key_Return);
    EXPECT_EQ(d->CurrentPage(), TfSelectNew::pgTCP);
}

TEST_F(SelectNewTest, StoredValuesThatDoNotFitLeaveTheDefaults) {
    // lastsel "serial" matches no page, so no interface is chosen. The stored rate 250000 is not
    // offered, an empty address gives FEh, port "port" gives 10001 and udp "maybe" leaves UDP off.
    // The eth element is valid, so MAC mode and its MAC return while the IP keeps its default.
    window.reset();
    WriteAll(xdg.SettingsFile(), "<settings><recentvalues lastsel=\"serial\">"
                                 "<com comport=\"x7\" baudrate=\"250000\" addr=\"\"/>"
                                 "<tcp port=\"port\" udp=\"maybe\"/>"
                                 "<eth lastsel=\"mac\" mac=\"00-20-4a-01-02-03\"/>"
                                 "</recentvalues></settings>");
    window = std::make_unique<TfRalvoBMain>();
    auto d = Dialog();
    for (QRadioButton* rb : {d->rbFirstCom, d->rbFirstUSB, d->rbFirstTcp, d->rbFirstEth})
        EXPECT_FALSE(rb->isChecked());
    EXPECT_FALSE(d->cmdNext1->isVisible());
    EXPECT_EQ(d->cbBaudrate->currentText(), "<vyhledat>");
    EXPECT_EQ(d->txtCOMAddres->text(), "FEh");
    EXPECT_EQ(d->seEthPort->value(), 10001);
    EXPECT_FALSE(d->chUDP->isChecked());
    EXPECT_TRUE(d->rbMac->isChecked());
    EXPECT_EQ(d->txtMac->text(), "00-20-4a-01-02-03");
    EXPECT_EQ(d->txtIP->text(), "192.168.1.254");
}

// The profile offer: a name made unique in the favourites, characters a file
// name cannot hold replaced, and an unsaved profile when the user declines.
TEST_F(SelectNewTest, OffersAProfileAfterConnecting) {
    TSimModule module;
    TSimTcpServer tcp(module, TSimEndpoint{});
    ASSERT_TRUE(tcp.Start());
    const QString hostPort = QStringLiteral("127.0.0.1:%1").arg(tcp.Endpoint().port);
    const QString spec =
        "CONN:provider=TCP_CLIENT;host=127.0.0.1;port=" + QString::number(tcp.Endpoint().port);
    ASSERT_TRUE(window->OpenSpec(spec, 254));
    QPointer<TfRalvoB> device = DeviceWindow();
    ASSERT_TRUE(device);

    const QString name = "RALVO ETH 8/8 " + hostPort;
    const QString file = ProfilesFolder() + "/RALVO ETH 8-8 " + QString(hostPort).replace(':', '-') + ".rdk";
    QStringList proposals;
    {
        TModalScript script({AcceptInput(&proposals)});
        TfSelectNew::OfferProfile(window.get(), device);
        ASSERT_EQ(script.Seen.size(), 1);
        EXPECT_EQ(script.Seen[0].Title, "Uložit profil");
    }
    ASSERT_EQ(proposals, QStringList{name});
    QString connDef, savedName, description;
    ASSERT_TRUE(LoadProfile(file, connDef, savedName, description));
    EXPECT_EQ(connDef, spec);
    EXPECT_EQ(savedName, name);
    EXPECT_EQ(description, device->IdentificationText());
    EXPECT_EQ(device->Profile().FileName, file);
    EXPECT_EQ(window->lvProfiles->count(), 1);

    // The same connection again: proposed with " (1)"; declined, it stays unsaved.
    proposals.clear();
    {
        TModalScript script({[&proposals](QWidget* w) {
            auto* in = qobject_cast<QInputDialog*>(w);
            ASSERT_NE(in, nullptr);
            proposals << in->textValue();
            in->reject();
        }});
        TfSelectNew::OfferProfile(window.get(), device);
    }
    EXPECT_EQ(proposals, QStringList{name + " (1)"});
    EXPECT_TRUE(device->Profile().FileName.isEmpty());
    EXPECT_EQ(device->Profile().Kind, 2);
    EXPECT_EQ(device->Profile().ConnString, spec.mid(5));
    EXPECT_EQ(QDir(ProfilesFolder()).entryList({"*.rdk"}).size(), 1);
}

// Each page shows its title and no text is cut off.
TEST_F(SelectNewTest, PagesShowTheirTitlesUncut) {
    // For each page, its title label is checked, and each visible non-wrapping label and each
    // button must be at least as wide as its size hint. Ticking the UDP port box first makes the
    // Ethernet page show its port row.
    auto d = Dialog();
    const struct {
        TfSelectNew::TPage page;
        const char* title;
    } pages[] = {
        {TfSelectNew::pgFirst, "Zvolte rozhraní, přes které chcete Ralvo připojit"},
        {TfSelectNew::pgCom, "Připojit Ralvo přes sériovou linku nebo virtuální COM port"},
        {TfSelectNew::pgUSB, "Připojit Ralvo přes USB rozhraní"},
        {TfSelectNew::pgTCP, "Připojit Ralvo přes TCP/IP ( jiné než ethernetové)"},
        {TfSelectNew::pgEth, "Připojit ethernetové Ralvo přes TCP/IP"},
    };
    ClickRadio(d->rbFirstEth);
    ClickCheck(d->chUDPPort);
    for (const auto& p : pages) {
        SCOPED_TRACE(p.title);
        d->pnlHolder->setCurrentWidget(d->PageWidget(p.page));
        QApplication::processEvents();
        QWidget* page = d->PageWidget(p.page);
        auto* title = page->findChild<QLabel*>("lblTitle");
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->text(), p.title);
        for (QWidget* w : page->findChildren<QWidget*>()) {
            if (!w->isVisibleTo(d.get())) continue;
            auto* l = qobject_cast<QLabel*>(w);
            // Word-wrapping labels are skipped because they break their text into lines and can be
            // narrower than their hint without cutting anything off.
            if ((l && !l->wordWrap()) || qobject_cast<QAbstractButton*>(w)) {
                EXPECT_GE(w->width(), w->sizeHint().width())
                    << w->objectName().toStdString() << " " << w->property("text").toString().toStdString();
            }
        }
        Shot(d.get(), QStringLiteral("page%1").arg(int(p.page)));
    }
}

TEST(SelectNewNames, UniqueNamesCountUpFromOne) {
    // Names are compared after ":" is turned into "-". A free "A:B" comes back unchanged; with
    // "A-B.rdk" and "A-B (1).rdk" taken, counting starts at 1 and the first free name is "A:B
    // (2)".
    QTemporaryDir dir;
    EXPECT_EQ(TfSelectNew::UniqueProfileName("A:B", dir.path()), "A:B");
    WriteAll(dir.filePath("A-B.rdk"), "x");
    WriteAll(dir.filePath("A-B (1).rdk"), "x");
    EXPECT_EQ(TfSelectNew::UniqueProfileName("A:B", dir.path()), "A:B (2)");
}

} // namespace
