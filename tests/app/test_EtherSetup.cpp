// The Ethernet setup dialog: the form against the records, its checks and
// rules, and reading and saving against the simulated Ethernet module on
// loopback. Searches by MAC go to a loopback address (never a broadcast), and
// the module's configuration socket sits on port 30718 of a loopback address
// of its own, where a restarted module is looked for.
#include "app_test_util.h"
#include "test_MainWindow_support.h"

#include "u_ARPManager.h"
#include "u_DataManager.h"
#include "u_DeskMain.h"
#include "u_EthDefinition.h"
#include "u_Providers.h"
#include "u_RPanelList.h"
#include "u_SessionAccess.h"
#include "u_SimEthModule.h"
#include "u_SimEthRecords.h"
#include "u_SimModule.h"
#include "ufEtherSetup.h"
#include "ufGlobalSet.h"
#include "ufRMain.h"
#include "ufRalvo.h"
#include "uf_DataSender.h"
#include "uf_IPSet.h"
#include "ufrmRPanelBase.h"
#include "ufrmTlac.h"
#include "ufrm_LMenuH.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QListWidget>
#include <QMenu>
#include <QScrollArea>
#include <QSpinBox>
#include <QStackedWidget>
#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The MAC the simulated Ethernet module reports; the tests expect a read to learn it and
// lblIntfInfo to show it.
const QString kSimMAC = QStringLiteral("02-52-4c-00-00-01");

// Saves a PNG of the widget as name.png under RALVO_SHOT_DIR. Without that variable, or with a
// null widget, it does nothing. Pending events are processed first so the picture shows the latest
// layout.
void Shot(QWidget* w, const QString& name) {
    const QString dir = qEnvironmentVariable("RALVO_SHOT_DIR");
    if (dir.isEmpty() || !w) return;
    QApplication::processEvents();
    w->grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
}

// Whether a UDP socket can take host:port now.
bool UdpFree(const QString& host, uint16_t port) {
    // Binds a UDP socket to host:port and closes it at once. Success means nothing held that pair
    // at the moment of the check; it does not mean the pair stays free.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.toLatin1().constData(), &a.sin_addr);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A configuration socket on 127.0.0.1 that takes datagrams and never answers,
// made the exchange's configuration port; -1 when it cannot be bound.
int SilentConfigSocket() {
    // The zero-initialised address has port 0, so the system picks a free loopback port, and
    // getsockname reads it back. That port becomes the exchange's configuration port. The caller
    // owns the returned descriptor and must close it; TearDown restores the default port.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    SetEthConfigPort(ntohs(a.sin_port));
    return fd;
}

// A loopback address (127.0.0.x, all local) whose configuration port is free.
QString FreeLoopback(int salt) {
    // Tries up to 200 hosts spread by process id and salt, so different salts tend to land on
    // different hosts; the last octet stays within 2..251. Example: pid 100, salt 1, i 0 gives
    // (1300 + 37) % 250 = 87, hence 127.0.0.89. Returns an empty string when none is free.
    for (int i = 0; i < 200; ++i) {
        const QString host = QStringLiteral("127.0.0.%1").arg(2 + (getpid() * 13 + salt * 37 + i) % 250);
        if (UdpFree(host, DefaultConfigPort)) return host;
    }
    return {};
}

void Type(QWidget* edit, const QString& text) {
    // Select-all followed by Delete clears the old text first, so the typed text replaces it; this
    // also works on the spin boxes it is used for.
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

// Picks a combo box entry with the keyboard, as a user does; each step is a user change.
void Choose(QComboBox* cb, int index) {
    // At most ten key presses of one entry each, so an index that is too far away or does not
    // exist is left unreached instead of looping forever.
    for (int i = 0; i < 10 && cb->currentIndex() != index; ++i)
        QTest::keyClick(cb, cb->currentIndex() < index ? Qt::Key_Down : Qt::Key_Up);
}

void Click(TfrmTlac* t) {
    // Clicks the button of the TfrmTlac.
    QTest::mouseClick(reinterpret_cast<QWidget*>(t->Button), Qt::LeftButton);
}

void ClickMenu(TfrmLMenuH* m) {
    // Clicks the menu item's Tlac 10 px from its left edge, half-way down.
    QTest::mouseClick(m->Tlac, Qt::LeftButton, {}, QPoint(10, m->Tlac->height() / 2));
}

TModalScript::Step Answer(QMessageBox::StandardButton button) {
    // The fatal assertions end only this step, not the whole test, while still marking the test
    // failed.
    return [button](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        ASSERT_NE(box->button(button), nullptr);
        QTest::mouseClick(box->button(button), Qt::LeftButton);
    };
}
// The exchange window's notice: its text, then its OK button.
TModalScript::Step ConfirmNotice(QString* text) {
    // Copies the notice's caption into *text before pressing OK; the string must outlive the
    // script.
    return [text](QWidget* w) {
        auto* sender = qobject_cast<TfDataSender*>(w);
        ASSERT_NE(sender, nullptr);
        *text = sender->lblCaption->text();
        QTest::mouseClick(sender->cmdOK, Qt::LeftButton);
    };
}

// Presses OK on every notice of the exchange window that shows while it lives
// (for at most a minute), however long the waits between them; keeps the texts.
class TNoticeAnswerer : public QObject {
public:
    // Every 20 ms the active modal widget is checked. A TfDataSender not yet marked "answered"
    // gets the mark, its caption is saved, and OK receives a queued click, which the modal loop
    // delivers after this slot returns; so no notice is answered twice. The timer stops itself
    // after 60 s. The object must exist before the blocking call, so that its timer runs inside
    // the modal loops.
    TNoticeAnswerer() {
        timer_.setInterval(20);
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (clock_.elapsed() > 60000) timer_.stop();
            auto* sender = qobject_cast<TfDataSender*>(QApplication::activeModalWidget());
            if (!sender || sender->property("answered").toBool()) return;
            sender->setProperty("answered", true);
            Texts << sender->lblCaption->text();
            QMetaObject::invokeMethod(sender->cmdOK, "click", Qt::QueuedConnection);
        });
        clock_.start();
        timer_.start();
    }
    // Notice captions, in the order they appeared.
    QStringList Texts;

private:
    QTimer timer_;
    QElapsedTimer clock_;
};

// Records what the dialog asks of the main window when it stands alone.
struct TSeenDeskMain : IDeskMain {
    // Counts the shown and closed calls and keeps every SetClosing and SetStartedWithSpec argument
    // in order, so tests can compare whole histories.
    int shown = 0, closed = 0;
    QList<bool> closing, startedWithSpec;
    void DeviceWindowShown() override { ++shown; }
    void DeviceWindowClosed() override { ++closed; }
    void SetClosing(bool on) override { closing << on; }
    void SetStartedWithSpec(bool on) override { startedWithSpec << on; }
    QString CurrentSpec() const override { return {}; }
};

struct EtherSetupTest : ::testing::Test {
    TTempXdg xdg;
    TSeenDeskMain desk;

    // The answer timeout is lowered to 300 to keep waits on silent modules short. The global
    // settings start unlocked, and the dialog reports to desk.
    void SetUp() override {
        RegisterTransportProviders();
        g_DefaultAnswerTimeout = 300;
        GlobalSettings() = TGlobalSettings{};
        SetDeskMain(&desk);
    }
    void TearDown() override {
        // A dialog or device window a test left open is deleted; the QPointer skips one that is
        // already gone. The Ethernet globals go back to the default configuration port, the
        // limited broadcast address, no chosen adapter and a 1000 answer timeout.
        if (QPointer<TfEtherSetup> w = TfEtherSetup::Current()) delete w.data();
        if (QPointer<TfRalvoB> d = DeviceWindow()) {
            d->close();
            delete d.data();
        }
        SetDeskMain(nullptr);
        SetEthConfigPort(DefaultConfigPort);
        SetEthBroadcastAddress(QStringLiteral("255.255.255.255"));
        SetEthLocalAdapterIP(0);
        g_DefaultAnswerTimeout = 1000;
    }

    // Opens the dialog on its own with the records.
    static TfEtherSetup* Open(std::shared_ptr<TDataManager> records) {
        // Opens the dialog non-modal without a device window. The EXPECT fails the test if Execute
        // refuses, and the caller then asserts on Current().
        EXPECT_TRUE(TfEtherSetup::Execute(std::move(records), nullptr, nullptr, false));
        return TfEtherSetup::Current();
    }
    // Records as a read from the module leaves them (every setup record loaded), or never read.
    static std::shared_ptr<TDataManager> Records(const QString& ip, const QString& mac, bool read = true) {
        // Every pkSetup packet is marked loaded or not according to read; other packets stay as
        // CreateDefaultManager made them.
        std::shared_ptr<TDataManager> m(CreateDefaultManager());
        m->SetDeviceIP(ip);
        m->SetDeviceMAC(mac);
        for (int i = 0; i < m->PacketCount(); ++i)
            if (m->Packet(i)->Kind() == pkSetup) m->Packet(i)->SetLoaded(read);
        return m;
    }
};

} // namespace

TEST_F(EtherSetupTest, FormShowsAndTakesEveryItem) {
    auto records = Records(QStringLiteral("127.0.0.1"), kSimMAC);
    const struct {
        const char* item;
        QVariant value;
    } items[] = {
        {"device_name", "Sklad"},  {"mode", 1u},
        {"unit_port", 10005u},     {"remote_port", 2000u},
        {"remote_ip", "10.0.0.9"}, {"web_port", 8080u},
        {"smtp_enable", true},     {"smtp_server", "10.0.0.25"},
        {"email_from", "a@b.cz"},  {"email_to", "c@d.cz"},
        {"smtp_user", "petr"},     {"smtp_password", "tajne"},
        {"smtp_auth", true},       {"unit_ip", "10.1.2.3"},
        {"num_host_bits", 8u},     {"gateway_ip", "10.1.2.254"},
    };
    // The values go straight into the records before the dialog opens, so the checks below read
    // them back from the form.
    for (const auto& i : items)
        records->SetValue(QString::fromLatin1(i.item), i.value);
    // Inputs 1, 3 and 10.
    ASSERT_TRUE(records->FindItem("enable_inputs_mail")
                    ->SetRawBytes(QByteArray::fromHex("0502") + QByteArray(11, 0)));
    TfEtherSetup* w = Open(records);
    ASSERT_TRUE(w);
    Shot(w, QStringLiteral("ethsetup_none"));

    // Opened with loaded records, the dialog starts on pnlNone and shows the address and the MAC
    // in its header labels.
    EXPECT_EQ(w->CurrentPage(), w->pnlNone);
    EXPECT_EQ(w->lblInfo->text(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(w->lblIntfInfo->text(), kSimMAC);
    EXPECT_EQ(w->txtName->text(), QStringLiteral("Sklad"));
    EXPECT_EQ(w->cbMode->currentText(), QStringLiteral("TCP Client"));
    // Mode 1 shows as "TCP Client" and selects connection type index 1.
    EXPECT_EQ(w->cbTCPType->currentIndex(), 1);
    EXPECT_EQ(w->seSourcePort->value(), 10005);
    EXPECT_EQ(w->seRemotePort->value(), 2000);
    EXPECT_EQ(w->txtRemoteIP->text(), QStringLiteral("10.0.0.9"));
    EXPECT_EQ(w->seWebPort->value(), 8080);
    EXPECT_TRUE(w->chSendEmail->isChecked());
    EXPECT_EQ(w->txtSMTPServer->text(), QStringLiteral("10.0.0.25"));
    EXPECT_EQ(w->txtFromEmail->text(), QStringLiteral("a@b.cz"));
    EXPECT_EQ(w->txtToEmail->text(), QStringLiteral("c@d.cz"));
    EXPECT_EQ(w->txtSmtpUser->text(), QStringLiteral("petr"));
    EXPECT_EQ(w->txtSmtpPwd->text(), QStringLiteral("tajne"));
    EXPECT_EQ(w->txtSmtpPwd->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(w->chSMTPAuth->isChecked());
    EXPECT_EQ(w->frm_IPSet1->GetIPText(), QStringLiteral("10.1.2.3"));
    EXPECT_FALSE(w->frm_IPSet1->GetAutoMask());
    EXPECT_EQ(w->frm_IPSet1->txtMask->text(), QStringLiteral("255.255.255.0"));
    EXPECT_EQ(w->frm_IPSet1->GetGatewayText(), QStringLiteral("10.1.2.254"));
    // Without a device window: 100 numbered inputs.
    ASSERT_EQ(w->chbInputs->count(), 100);
    EXPECT_EQ(w->chbInputs->item(0)->text(), QStringLiteral("1."));
    EXPECT_EQ(w->chbInputs->item(99)->text(), QStringLiteral("100."));
    QList<int> ticked;
    for (int i = 0; i < w->chbInputs->count(); ++i)
        if (w->chbInputs->item(i)->checkState() == Qt::Checked) ticked << i + 1;
    EXPECT_EQ(ticked, (QList<int>{1, 3, 10}));

    // Changed by hand and taken back.
    for (TfrmLMenuH* m : {w->lmMode, w->lmTCP, w->lmNet, w->lmWeb}) {
        ClickMenu(m);
        Shot(w, QStringLiteral("ethsetup_") + m->objectName());
    }
    Type(w->txtName, QStringLiteral("Dilna"));
    // Type index 2 is written back as mode 2.
    Choose(w->cbTCPType, 2);
    Type(w->seSourcePort, QStringLiteral("10123"));
    Type(w->seWebPort, QStringLiteral("81"));
    // The click lands 6 px from the left, on the box itself, and unticks e-mail sending.
    QTest::mouseClick(w->chSendEmail, Qt::LeftButton, {}, QPoint(6, w->chSendEmail->height() / 2));
    // Space toggles the current row: row 0 (input 1) goes off and row 8 (input 9) goes on.
    w->chbInputs->setCurrentRow(0);
    QTest::keyClick(w->chbInputs, Qt::Key_Space); // off
    w->chbInputs->setCurrentRow(8);
    QTest::keyClick(w->chbInputs, Qt::Key_Space); // on
    ClickMenu(w->lmNet);
    Type(w->frm_IPSet1->txtIP, QStringLiteral("10.1.2.4"));
    ASSERT_TRUE(w->TakeForm());
    EXPECT_EQ(records->GetValue("device_name").toString(), QStringLiteral("Dilna"));
    EXPECT_EQ(records->GetValue("mode").toUInt(), 2u);
    EXPECT_EQ(records->GetValue("unit_port").toUInt(), 10123u);
    EXPECT_EQ(records->GetValue("web_port").toUInt(), 81u);
    EXPECT_FALSE(records->GetValue("smtp_enable").toBool());
    // Traced: the first byte 0x05 held inputs 1 and 3 and loses input 1, which gives 0x04. The
    // second byte 0x02 held input 10 and gains input 9 as its lowest bit, which gives 0x03.
    EXPECT_EQ(records->FindItem("enable_inputs_mail")->GetRawBytes().left(2), QByteArray::fromHex("0403"));
    EXPECT_EQ(records->GetValue("unit_ip").toString(), QStringLiteral("10.1.2.4"));
    // The mask was not touched, so the host bits stay at 8.
    EXPECT_EQ(records->GetValue("num_host_bits").toUInt(), 8u);
    // The password item is written only while "Změnit heslo" is ticked.
    EXPECT_EQ(records->GetValue("telnet_password").toString(), QString());

    // Automatic mask ↔ 0; a typed mask ↔ its host bits.
    const struct {
        bool autoMask;
        const char* mask;
        unsigned hostBits;
    } masks[] = {{true, "", 0}, {false, "255.255.255.0", 8}, {false, "255.255.0.0", 16}};
    for (const auto& m : masks) {
        if (w->frm_IPSet1->chAutoMask->isChecked() != m.autoMask) ClickCheck(w->frm_IPSet1->chAutoMask);
        if (!m.autoMask) Type(w->frm_IPSet1->txtMask, QString::fromLatin1(m.mask));
        ASSERT_TRUE(w->TakeForm());
        EXPECT_EQ(records->GetValue("num_host_bits").toUInt(), m.hostBits) << m.mask;
    }
    records->SetValue("num_host_bits", 0);
    ASSERT_TRUE(w->FillForm());
    EXPECT_TRUE(w->frm_IPSet1->GetAutoMask());
    EXPECT_EQ(w->frm_IPSet1->txtMask->text(), QStringLiteral("255.0.0.0"));
}

TEST_F(EtherSetupTest, WrongEntriesAreRefusedOnTheirPage) {
    auto records = Records(QStringLiteral("127.0.0.1"), kSimMAC);
    records->SetValue("unit_ip", QStringLiteral("10.1.2.3"));
    TfEtherSetup* w = Open(records);
    ASSERT_TRUE(w);
    // A snapshot of SetupRecord0 taken before any attempt; its bytes 4 to 7 are compared at the
    // end.
    const QByteArray before = records->FindPacket("SetupRecord0")->GetBuffer();
    const struct {
        const char* what;
        std::function<void()> enter;
        const char* message;
        QWidget* page;
    } cases[] = {
        {"passwords differ",
         [&] {
             ClickCheck(w->chPWD);
             Type(w->txtPwd, QStringLiteral("ab12"));
             Type(w->txtPwd2, QStringLiteral("ab13"));
         },
         "Hesla se neshodují.", w->pnlMode},
        {"no address", [&] { Type(w->frm_IPSet1->txtIP, QStringLiteral("1.2.3.x")); }, "Neplatná IP adresa.",
         w->pnlNetSet},
        {"zero address", [&] { Type(w->frm_IPSet1->txtIP, QStringLiteral("0.0.0.0")); },
         "Nepřípustná IP adresa", w->pnlNetSet},
        {"all ones", [&] { Type(w->frm_IPSet1->txtIP, QStringLiteral("255.255.255.255")); },
         "Nepřípustná IP adresa", w->pnlNetSet},
        {"gateway no address", [&] { Type(w->frm_IPSet1->txtGate, QStringLiteral("brana")); },
         "Neplatná IP adresa.", w->pnlNetSet},
        {"remote peer no address",
         [&] {
             Choose(w->cbTCPType, 1);
             Type(w->txtRemoteIP, QStringLiteral("peer"));
         },
         "Neplatná IP adresa.", w->pnlTCP},
    };
    // Each case starts again from the records and from pnlNone, so the page the dialog moves to
    // comes from that case's error alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(w->FillForm());
        w->ShowPage(w->pnlNone);
        c.enter();
        {
            TModalScript script({CloseBox()});
            // TakeForm refuses, shows exactly one critical box with the case's text, and switches
            // to the page that holds the field.
            EXPECT_FALSE(w->TakeForm());
            ASSERT_EQ(script.Seen.size(), 1);
            EXPECT_EQ(script.Seen[0].Text, QString::fromUtf8(c.message));
            EXPECT_EQ(script.Seen[0].Icon, QMessageBox::Critical);
        }
        EXPECT_EQ(w->CurrentPage(), c.page);
    }
    // Nothing of the address record changed: its checks come last, the password's failed first.
    EXPECT_EQ(records->FindPacket("SetupRecord0")->GetBuffer().mid(4, 4), before.mid(4, 4));

    // Ticking puts the module's password into both edits; unticking clears and locks them.
    records->SetValue("telnet_password", QStringLiteral("pw"));
    // FillForm leaves the password box unticked and both edits disabled.
    ASSERT_TRUE(w->FillForm());
    EXPECT_FALSE(w->txtPwd->isEnabled());
    // Ticking the box copies telnet_password into both edits.
    ClickCheck(w->chPWD);
    EXPECT_TRUE(w->txtPwd->isEnabled());
    EXPECT_EQ(w->txtPwd->text(), QStringLiteral("pw"));
    EXPECT_EQ(w->txtPwd2->text(), QStringLiteral("pw"));
    Type(w->txtPwd, QStringLiteral("new"));
    // Unticking clears the typed text and disables the edits, so TakeForm keeps the stored "pw".
    ClickCheck(w->chPWD);
    EXPECT_FALSE(w->txtPwd2->isEnabled());
    EXPECT_TRUE(w->txtPwd->text().isEmpty());
    ASSERT_TRUE(w->TakeForm());
    EXPECT_EQ(records->GetValue("telnet_password").toString(), QStringLiteral("pw"));
    // Ticked again with matching entries, the new password is written.
    ClickCheck(w->chPWD);
    Type(w->txtPwd, QStringLiteral("new"));
    Type(w->txtPwd2, QStringLiteral("new"));
    ASSERT_TRUE(w->TakeForm());
    EXPECT_EQ(records->GetValue("telnet_password").toString(), QStringLiteral("new"));
}

TEST_F(EtherSetupTest, ConnectionTypeEnablesItsFieldsAndWebModeAsksFirst) {
    auto records = Records(QStringLiteral("127.0.0.1"), kSimMAC);
    TfEtherSetup* w = Open(records);
    ASSERT_TRUE(w);
    ClickMenu(w->lmTCP);
    const struct {
        int type;
        const char* mode;
        bool source, remote;
    } types[] = {{1, "TCP Client", false, true}, {2, "UDP", true, false}, {0, "TCP Server", true, false}};
    for (const auto& t : types) {
        // For each row, TCP Client enables the remote port, the remote IP and the keep-connection
        // box and disables the source port; UDP and TCP Server do the reverse. The mode combo
        // follows the type.
        Choose(w->cbTCPType, t.type);
        EXPECT_EQ(w->cbMode->currentText(), QString::fromLatin1(t.mode));
        EXPECT_EQ(w->seSourcePort->isEnabled(), t.source) << t.mode;
        EXPECT_EQ(w->seRemotePort->isEnabled(), t.remote) << t.mode;
        EXPECT_EQ(w->txtRemoteIP->isEnabled(), t.remote) << t.mode;
        EXPECT_EQ(w->chKeepConn->isEnabled(), t.remote) << t.mode;
    }
    // The mode chooses the type; WEB has none.
    Choose(w->cbMode, 3);
    EXPECT_EQ(w->cbTCPType->currentIndex(), -1);
    {
        TModalScript script({Answer(QMessageBox::No)});
        // A user change of the type while in WEB asks first; No keeps WEB and no type.
        QTest::keyClick(w->cbTCPType, Qt::Key_Down);
        ASSERT_EQ(script.Seen.size(), 1);
        EXPECT_EQ(script.Seen[0].Text, QStringLiteral("Chcete zrušit stávající režim (WEB)?"));
        EXPECT_EQ(script.Seen[0].Icon, QMessageBox::Question);
    }
    EXPECT_EQ(w->cbTCPType->currentIndex(), -1);
    EXPECT_EQ(w->cbMode->currentText(), QStringLiteral("WEB"));
    {
        TModalScript script({Answer(QMessageBox::Yes)});
        // Yes lets Choose move from -1 to index 0, which sets TCP Server.
        Choose(w->cbTCPType, 0);
    }
    EXPECT_EQ(w->cbMode->currentText(), QStringLiteral("TCP Server"));
    // Records in WEB mode are shown without a question.
    records->SetValue("mode", 3);
    TModalScript none({});
    ASSERT_TRUE(w->FillForm());
    EXPECT_EQ(w->cbTCPType->currentIndex(), -1);
    EXPECT_FALSE(w->seSourcePort->isEnabled());
}

TEST_F(EtherSetupTest, StandAloneWindowStandsInForTheMainWindow) {
    TfEtherSetup* w = Open(Records(QStringLiteral("127.0.0.1"), kSimMAC));
    ASSERT_TRUE(w);
    // On its own, the dialog reports itself shown to desk, offers the cross-road menu and hides
    // the exit button.
    EXPECT_EQ(desk.shown, 1);
    EXPECT_TRUE(w->cmdCrossRoad->isVisible());
    EXPECT_FALSE(w->tlExit->isVisible());
    EXPECT_EQ(w->pmCrossRoad->actions()[0]->text(), QStringLiteral("Připojit jiné Ralvo (toto zavřít)"));
    // One at a time.
    EXPECT_FALSE(TfEtherSetup::Execute(Records({}, kSimMAC), nullptr, nullptr, false));
    QPointer<TfEtherSetup> alive(w);
    // Connecting another module closes this dialog without closing the application:
    // startedWithSpec false, closing false, one closed report, and Current cleared.
    w->mConnectOther->trigger();
    QApplication::processEvents();
    EXPECT_EQ(desk.startedWithSpec, QList<bool>{false});
    EXPECT_EQ(desk.closing, QList<bool>{false});
    EXPECT_EQ(desk.closed, 1);
    EXPECT_EQ(TfEtherSetup::Current(), nullptr);
    // The dialog is deleted later; flushing deferred deletes lets the QPointer see it gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(alive);

    w = Open(Records(QStringLiteral("127.0.0.1"), kSimMAC));
    ASSERT_TRUE(w);
    // Quit reports closing true and a second close.
    w->mQuit->trigger();
    EXPECT_EQ(desk.closing.last(), true);
    EXPECT_EQ(desk.closed, 2);
}

TEST_F(EtherSetupTest, ServerFieldBecomesAnAddressAndTheInfoLeadsToTheNetworkPage) {
    TfEtherSetup* w = Open(Records(QStringLiteral("127.0.0.1"), kSimMAC));
    ASSERT_TRUE(w);
    ClickMenu(w->lmWeb);
    // Names are looked up only from the hosts file here: nothing leaves the machine.
    const struct {
        const char* typed;
        const char* shown;
    } cases[] = {{"", "0.0.0.0"}, {"10.0.0.25", "10.0.0.25"}, {"localhost", "127.0.0.1"}};
    for (const auto& c : cases) {
        Type(w->txtSMTPServer, QString::fromLatin1(c.typed));
        QTest::keyClick(w->txtSMTPServer, Qt::Key_Return);
        EXPECT_EQ(w->txtSMTPServer->text(), QString::fromLatin1(c.shown)) << c.typed;
    }
    // A value that is neither an address nor a resolvable name is refused by TakeForm, with the
    // value in the message and the e-mail page shown.
    Type(w->txtSMTPServer, QStringLiteral("10.0.0.x"));
    {
        TModalScript script({CloseBox()});
        EXPECT_FALSE(w->TakeForm());
        ASSERT_EQ(script.Seen.size(), 1);
        EXPECT_EQ(script.Seen[0].Text, QStringLiteral("Neplatná adresa: 10.0.0.x"));
    }
    EXPECT_EQ(w->CurrentPage(), w->pnlEmail);

    // The window is activated before the double-click on the address label; the double-click opens
    // the network page and selects its menu item.
    w->activateWindow();
    QTest::mouseDClick(w->lblInfo, Qt::LeftButton);
    EXPECT_EQ(w->CurrentPage(), w->pnlNetSet);
    EXPECT_TRUE(w->lmNet->Selected());
}

TEST_F(EtherSetupTest, LockedSettingsAskForThePassword) {
    GlobalSettings().PasswordHash = PasswordHash(QStringLiteral("zamek"));
    GlobalSettings().LockEnabled = true;
    // With areas 0x03, the setup opened on its own is guarded by the password.
    GlobalSettings().ProtectedAreas = 0x03;
    {
        // A cancelled prompt makes Execute return false and opens no dialog.
        TModalScript script({CancelDialog()});
        EXPECT_FALSE(TfEtherSetup::Execute(Records({}, kSimMAC), nullptr, nullptr, false));
    }
    EXPECT_EQ(TfEtherSetup::Current(), nullptr);
    // The right password lets the dialog open.
    TModalScript script({TypeAndConfirm(QStringLiteral("zamek"))});
    EXPECT_TRUE(TfEtherSetup::Execute(Records({}, kSimMAC), nullptr, nullptr, false));
    EXPECT_NE(TfEtherSetup::Current(), nullptr);
}

TEST_F(EtherSetupTest, AdapterMenuListsAddressesAndSetsTheChoice) {
    TfEtherSetup* w = Open(Records(QStringLiteral("127.0.0.1"), kSimMAC));
    ASSERT_TRUE(w);
    // With no adapter chosen, the label shows the default text.
    EXPECT_EQ(w->lblCurrentAdapter->text(), QStringLiteral("Síťový adaptér >"));
    w->RebuildAdapterMenu();
    const QList<QAction*> items = w->pmSelAdapt->actions();
    ASSERT_FALSE(items.isEmpty());
    // The first entry is the default adapter and carries 0. After it comes one entry per address
    // from GetIPList, each text ending in " (address)".
    EXPECT_EQ(items[0]->text(), QStringLiteral("<Výchozí adaptér>"));
    EXPECT_EQ(items[0]->data().toUInt(), 0u);
    QList<TIPListEntry> list;
    GetARPManager().GetIPList(list, false);
    EXPECT_EQ(items.size(), list.size() + 1);
    for (int i = 1; i < items.size(); ++i)
        EXPECT_TRUE(
            items[i]->text().endsWith(QStringLiteral(" (") + list[i - 1].Address + QStringLiteral(")")));
    // Choosing an address shows it in the label and sets the exchange's local adapter; 0 brings
    // back the default label.
    w->ChooseAdapter(TARPManager::TextToIP(QStringLiteral("192.0.2.5")));
    EXPECT_EQ(w->lblCurrentAdapter->text(), QStringLiteral("192.0.2.5 >"));
    EXPECT_EQ(EthLocalAdapterIP(), TARPManager::TextToIP(QStringLiteral("192.0.2.5")));
    w->ChooseAdapter(0);
    EXPECT_EQ(w->lblCurrentAdapter->text(), QStringLiteral("Síťový adaptér >"));
}

// Reading: by IP the MAC is learnt; a silent address leaves the error page.
TEST_F(EtherSetupTest, ReadingByAddressLearnsTheMACAndASilentModuleShowsTheErrorPage) {
    // A simulated module on default endpoints; its configuration port becomes the exchange's.
    TSimModule module;
    TSimEthOptions options;
    TSimEthModule eth(module, TSimEndpoint{}, options);
    ASSERT_TRUE(eth.Start());
    SetEthConfigPort(eth.ConfigEndpoint().port);
    // Records with an address but no MAC, so the MAC value starts at 0.
    auto records = Records(QStringLiteral("127.0.0.1"), {});
    TfEtherSetup* w = Open(records);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->MACValue(), 0u);
    {
        TModalScript none({});
        // A successful read shows no dialog.
        Click(w->tlLoad);
    }
    EXPECT_TRUE(w->Loaded());
    // The read learns the MAC: it is stored in the records, shown in the header and kept as a
    // 64-bit value. The source port comes from the module's data endpoint.
    EXPECT_EQ(w->MACValue(), TARPManager::MACToInt64(kSimMAC));
    EXPECT_EQ(records->DeviceMAC(), kSimMAC);
    EXPECT_EQ(w->lblIntfInfo->text(), kSimMAC);
    EXPECT_EQ(w->seSourcePort->value(), eth.DataEndpoint().port);

    // With the module stopped, the read ends in the exchange window's failure notice, the error
    // page, disabled menus and no save.
    eth.Stop();
    QString notice;
    {
        TModalScript script({ConfirmNotice(&notice)});
        Click(w->tlLoad);
    }
    EXPECT_EQ(notice, QStringLiteral("Komunikace se zařízením selhala!"));
    EXPECT_FALSE(w->Loaded());
    EXPECT_EQ(w->CurrentPage(), w->pnlError);
    EXPECT_TRUE(w->lmMode->Disabled());
    EXPECT_FALSE(w->tlSave->isEnabled());
    // Menu clicks cannot leave the error page while nothing is loaded.
    ClickMenu(w->lmMode);
    EXPECT_EQ(w->CurrentPage(), w->pnlError);
    Shot(w, QStringLiteral("ethsetup_error"));

    // "Načíst znovu" on the error page reads the module once it is back.
    ASSERT_TRUE(eth.Start());
    // A restarted module may sit on a new port, so the exchange is pointed at it again before the
    // reload.
    SetEthConfigPort(eth.ConfigEndpoint().port);
    QTest::mouseClick(w->cmdReload, Qt::LeftButton);
    EXPECT_TRUE(w->Loaded());
    EXPECT_EQ(w->CurrentPage(), w->pnlNone);
    EXPECT_FALSE(w->lmMode->Disabled());
}

// Closing the exchange window while "Načíst ze zařízení" waits ends the reading
// quietly: no notice. A search cancelled leaves the records and the dialog as they
// were; records asked for and not all given are not loaded.
TEST_F(EtherSetupTest, ClosingTheExchangeWindowCancelsTheReading) {
    // The silent socket makes each exchange wait until its window is closed.
    const int silent = SilentConfigSocket();
    ASSERT_GE(silent, 0);
    const struct {
        const char* step;
        QString mac; // none: the reading searches by address first
        bool loaded;
        QWidget* TfEtherSetup::*page;
    } cases[] = {
        {"search by address", {}, true, &TfEtherSetup::pnlNone},
        {"records", kSimMAC, false, &TfEtherSetup::pnlError},
    };
    // Without a MAC, the reading first searches by address; closing there leaves the loaded
    // records and pnlNone as they were. With a MAC, the cancel hits the record requests, so the
    // records end up not loaded and the error page shows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        QPointer<TfEtherSetup> w = Open(Records(QStringLiteral("127.0.0.1"), c.mac));
        ASSERT_TRUE(w);
        {
            TModalScript none({});
            // The exchange window is closed as soon as it shows; the empty script expects no
            // further dialog, such as a notice.
            TCloseWhenShown<TfDataSender> closer(w);
            Click(w->tlLoad);
            EXPECT_EQ(closer.Closed, 1);
            EXPECT_TRUE(none.Seen.isEmpty());
        }
        ASSERT_TRUE(w);
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(w->Loaded(), c.loaded);
        EXPECT_EQ(w->CurrentPage(), w->*c.page);
        EXPECT_EQ(w->tlSave->isEnabled(), c.loaded);
        // After the deferred deletes, no exchange window remains among the dialog's children.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(w->findChildren<TfDataSender*>().isEmpty());
        // Each case opens its own dialog, and Execute allows only one at a time, so this one is
        // deleted first.
        delete w.data();
    }
    close(silent);
}

// Closing the dialog itself while "Načíst ze zařízení" waits for a module that
// never answers cancels the exchange at once: no notice, and the dialog closes
// (and goes) once the reading has returned.
TEST_F(EtherSetupTest, ClosingTheDialogDuringAReadingCancelsItAndClosesAfterIt) {
    const int silent = SilentConfigSocket();
    ASSERT_GE(silent, 0);
    QPointer<TfEtherSetup> w = Open(Records(QStringLiteral("127.0.0.1"), kSimMAC));
    ASSERT_TRUE(w);
    int closed = 0;
    QTimer closer;
    closer.setInterval(20);
    // Every 20 ms the timer looks for a visible exchange window among the dialog's children. On
    // the first one it stops itself and sends a close event to the dialog's own window, not to the
    // exchange window.
    QObject::connect(&closer, &QTimer::timeout, [&] {
        for (TfDataSender* s : w->findChildren<TfDataSender*>()) {
            if (!s->isVisible()) continue;
            closer.stop();
            ++closed;
            QCloseEvent e;
            QCoreApplication::sendEvent(w->windowHandle(), &e);
            return;
        }
    });
    {
        TModalScript none({});
        closer.start();
        Click(w->tlLoad);
        // The close was sent once, and no notice followed.
        EXPECT_EQ(closed, 1);
        EXPECT_TRUE(none.Seen.isEmpty());
    }
    // The dialog goes once its reading has returned; up to 100 rounds of events and deferred
    // deletes give it that time.
    for (int i = 0; i < 100 && w; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_TRUE(w.isNull()) << "the dialog stayed after its reading";
    close(silent);
}

// Records the module never gave are not shown as its settings: the dialog says so
// and offers to read them; saving them is no success and sends nothing.
TEST_F(EtherSetupTest, RecordsNeverReadAreNotLoadedAndSavingThemFails) {
    TSimModule module;
    TSimEthModule eth(module, TSimEndpoint{}, TSimEthOptions{});
    ASSERT_TRUE(eth.Start());
    SetEthConfigPort(eth.ConfigEndpoint().port);
    // A restarted module would be looked for here, where nobody answers.
    const QString nobody = FreeLoopback(13);
    ASSERT_FALSE(nobody.isEmpty());
    // Searches go to nobody, so no other module can answer.
    SetEthBroadcastAddress(nobody);
    const QString offer = QStringLiteral("Nastavení modulu se nepodařilo načíst.\r\nNačíst znovu?");
    // The offer appears after Open has returned, so this waits up to 5 s (500 × 10 ms) for the
    // script to see a dialog.
    const auto answered = [](TModalScript& script) {
        for (int i = 0; i < 500 && script.Seen.isEmpty(); ++i)
            QTest::qWait(10);
        return !script.Seen.isEmpty();
    };

    // Yes reads them.
    {
        // Records marked unread make the dialog ask whether to read them; Yes reads them from the
        // module.
        TModalScript script({Answer(QMessageBox::Yes)});
        QPointer<TfEtherSetup> w = Open(Records(QStringLiteral("127.0.0.1"), kSimMAC, false));
        ASSERT_TRUE(w);
        ASSERT_TRUE(answered(script));
        EXPECT_EQ(script.Seen[0].Text, offer);
        EXPECT_TRUE(w->Loaded());
        EXPECT_TRUE(w->tlSave->isEnabled());
        EXPECT_EQ(w->seSourcePort->value(), eth.DataEndpoint().port);
        delete w.data();
    }

    // No leaves them unloaded; saving them reports the failure and writes nothing.
    QByteArray before;
    // A snapshot of module records 0, 2, 4 and 5, used later to prove that nothing was written.
    for (int n : {0, 2, 4, 5})
        before += eth.Records().Record(n);
    QPointer<TfEtherSetup> w;
    {
        // No leaves the records unloaded: the error page shows, save is disabled and the menus are
        // off.
        TModalScript script({Answer(QMessageBox::No)});
        w = Open(Records(QStringLiteral("127.0.0.1"), kSimMAC, false));
        ASSERT_TRUE(w);
        ASSERT_TRUE(answered(script));
        EXPECT_EQ(script.Seen[0].Text, offer);
    }
    EXPECT_FALSE(w->Loaded());
    EXPECT_EQ(w->CurrentPage(), w->pnlError);
    EXPECT_FALSE(w->tlSave->isEnabled());
    EXPECT_TRUE(w->lmMode->Disabled());
    QString notice;
    {
        TModalScript failure({ConfirmNotice(&notice)});
        // Save is called directly because its button is disabled; it shows the failure notice and
        // sends nothing.
        w->Save();
    }
    EXPECT_EQ(notice, QStringLiteral("Nastavení zařízení se nezdařilo."));
    EXPECT_FALSE(w->Loaded());
    EXPECT_EQ(w->CurrentPage(), w->pnlError);
    QByteArray after;
    for (int n : {0, 2, 4, 5})
        after += eth.Records().Record(n);
    EXPECT_EQ(after, before);
}

// Each text edit takes no more characters than its record field holds (one byte
// a character in the module's code page); a longer password that reaches the
// records anyway is refused, and nothing is written to the module.
TEST_F(EtherSetupTest, TextsLongerThanTheirFieldsCannotBeEnteredOrSaved) {
    TSimModule module;
    TSimEthModule eth(module, TSimEndpoint{}, TSimEthOptions{});
    ASSERT_TRUE(eth.Start());
    SetEthConfigPort(eth.ConfigEndpoint().port);
    TfEtherSetup* w = Open(Records(QStringLiteral("127.0.0.1"), kSimMAC));
    ASSERT_TRUE(w);
    // Read first, so that the save later has loaded records.
    Click(w->tlLoad);
    ASSERT_TRUE(w->Loaded());
    ClickMenu(w->lmMode);
    ClickCheck(w->chPWD);
    // Field sizes in characters, one byte each. Typing one more 'ř' than fits keeps exactly size
    // characters, so a non-ASCII letter counts as one.
    const struct {
        QLineEdit* edit;
        int size;
    } edits[] = {{w->txtName, 17},    {w->txtPwd, 4},       {w->txtPwd2, 4},    {w->txtFromEmail, 30},
                 {w->txtToEmail, 30}, {w->txtSmtpUser, 20}, {w->txtSmtpPwd, 10}};
    for (const auto& e : edits) {
        e.edit->clear();
        TypeText(e.edit, QString(e.size + 1, QChar(u'ř')));
        EXPECT_EQ(e.edit->text(), QString(e.size, QChar(u'ř'))) << e.edit->objectName().toStdString();
    }

    const QByteArray before = eth.Records().Record(0);
    // Raising maxLength to 32767 lets a 15-character password into both edits, past the limit the
    // form had set.
    for (QLineEdit* pwd : {w->txtPwd, w->txtPwd2}) {
        pwd->setMaxLength(32767);
        pwd->setText(QStringLiteral("secret-password"));
    }
    ClickMenu(w->lmTCP);
    TModalScript script({CloseBox()});
    // Saving from the TCP page is refused with one message naming telnet_password and its
    // 4-character limit. The dialog moves to pnlMode, and record 0 and the module's password stay
    // untouched.
    Click(w->tlSave);
    ASSERT_EQ(script.Seen.size(), 1);
    EXPECT_EQ(script.Seen[0].Text, QStringLiteral("Text pole „telnet_password“ může mít nejvýše 4 znaky."));
    EXPECT_EQ(w->CurrentPage(), w->pnlMode);
    EXPECT_EQ(eth.Records().Record(0), before);
    EXPECT_TRUE(eth.Records().Password().isEmpty());
}

TEST_F(EtherSetupTest, AnAddressOutsideTheLocalSubnetsIsAskedAboutAndNoLeavesTheModuleAlone) {
    TSimModule module;
    TSimEthModule eth(module, TSimEndpoint{}, TSimEthOptions{});
    ASSERT_TRUE(eth.Start());
    SetEthConfigPort(eth.ConfigEndpoint().port);
    auto records = Records(QStringLiteral("127.0.0.1"), kSimMAC);
    TfEtherSetup* w = Open(records);
    ASSERT_TRUE(w);
    Click(w->tlLoad);
    ASSERT_TRUE(w->Loaded());
    ClickMenu(w->lmNet);
    // An address outside the computer's subnets brings a warning before anything is written.
    Type(w->frm_IPSet1->txtIP, QStringLiteral("198.51.100.7"));
    TModalScript script({Answer(QMessageBox::No)});
    Click(w->tlSave);
    ASSERT_EQ(script.Seen.size(), 1);
    EXPECT_EQ(script.Seen[0].Title, QStringLiteral("Varování"));
    EXPECT_EQ(
        script.Seen[0].Text,
        QStringLiteral("IP adresa, kterou chcete přiřadit (198.51.100.7) nepřísluší stejné podsíti jako "
                       "tento počítač.\r\nChcete ji přesto přiřadit?"));
    // After No, the module is still at 127.0.0.1.
    EXPECT_EQ(eth.Records().UnitIPText(), QStringLiteral("127.0.0.1"));
}

// A whole save: the module takes every change, moves to its new address, comes
// back after its restart and is read there.
TEST_F(EtherSetupTest, SaveWritesTheModuleWaitsForItAndReadsItAtItsNewAddress) {
    const QString oldHost = FreeLoopback(1);
    ASSERT_FALSE(oldHost.isEmpty());
    TSimModule module;
    TSimEthOptions options;
    // The simulated module takes 300 ms to come back after a restart.
    options.restartMs = 300;
    TSimEndpoint cfg;
    // The configuration socket sits on a free loopback host at the default port.
    cfg.host = oldHost;
    cfg.port = DefaultConfigPort;
    TSimEthModule eth(module, cfg, options);
    ASSERT_TRUE(eth.Start());
    QString newHost;
    // Another free host, different from oldHost, for the new address; salts 2 to 19 are tried.
    for (int salt = 2; salt < 20 && (newHost.isEmpty() || newHost == oldHost); ++salt)
        newHost = FreeLoopback(salt);
    ASSERT_FALSE(newHost.isEmpty());
    // The restarted module is looked for where it went, never by a broadcast.
    SetEthBroadcastAddress(newHost);

    auto records = Records(oldHost, kSimMAC);
    TfEtherSetup* w = Open(records);
    ASSERT_TRUE(w);
    Click(w->tlLoad);
    ASSERT_TRUE(w->Loaded());

    ClickMenu(w->lmMode);
    Type(w->txtName, QStringLiteral("Dilna"));
    ClickCheck(w->chPWD);
    Type(w->txtPwd, QStringLiteral("ab12"));
    Type(w->txtPwd2, QStringLiteral("ab12"));
    ClickMenu(w->lmTCP);
    Choose(w->cbTCPType, 2);
    Type(w->seSourcePort, QStringLiteral("10123"));
    ClickMenu(w->lmNet);
    Type(w->frm_IPSet1->txtIP, newHost);
    ClickCheck(w->frm_IPSet1->chAutoMask);
    Type(w->frm_IPSet1->txtMask, QStringLiteral("255.255.255.0"));
    {
        TModalScript none({});
        // The whole save, the wait for the restart and the read-back run without any dialog.
        Click(w->tlSave);
    }
    // The module holds every change, and its configuration socket has moved to newHost.
    const TSimEthRecords now = eth.Records();
    EXPECT_EQ(now.UnitIPText(), newHost);
    EXPECT_EQ(now.Mode(), 2);
    EXPECT_EQ(now.UnitPort(), 10123);
    EXPECT_EQ(now.Password(), QByteArray("ab12"));
    EXPECT_EQ(eth.ConfigEndpoint().host, newHost);

    // The dialog followed the module: the address, the records and the header show newHost, and
    // the configuration port is back at the default.
    EXPECT_TRUE(w->Loaded());
    EXPECT_EQ(w->IP(), TARPManager::TextToIP(newHost));
    EXPECT_EQ(records->DeviceIP(), newHost);
    EXPECT_EQ(w->lblInfo->text(), newHost);
    EXPECT_EQ(EthConfigPort(), DefaultConfigPort);
    // What the form shows now was read back from the module.
    EXPECT_EQ(w->txtName->text(), QStringLiteral("Dilna"));
    EXPECT_EQ(w->cbMode->currentText(), QStringLiteral("UDP"));
    EXPECT_EQ(w->frm_IPSet1->txtMask->text(), QStringLiteral("255.255.255.0"));
    // After the read-back, the password box starts unticked, as after FillForm in the earlier
    // test.
    EXPECT_FALSE(w->chPWD->isChecked());
}

namespace {

// The configuration side of a module on loopback that answers searches and
// queries, confirms the first set datagram and then falls silent for good.
class TVanishingModule {
public:
    // Binds an ephemeral loopback UDP port and serves it on its own thread; records_ answers what
    // arrives.
    TVanishingModule() : records_(TSimEthOptions{}, QByteArray::fromHex("7f000001"), 10001) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~TVanishingModule() {
        // stop_ ends the loop within one 20 ms poll. The thread is joined before the socket is
        // closed, so it never polls a closed descriptor.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t Port() const { return port_; }
    // sets_ is atomic because the test thread reads it while Run counts.
    int Sets() const { return sets_; }

private:
    void Run() {
        char buf[2048];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms poll timeout lets the loop notice stop_ even when nothing arrives.
            if (poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // Datagrams shorter than 4 bytes are dropped, and once gone_ is set, every datagram
            // is.
            if (n < 4 || gone_) continue;
            const QByteArray d(buf, int(n));
            const uint8_t code = uint8_t(d[3]);
            // A fourth byte with high nibble 0xC counts as a set request. The first one is
            // answered; the second sets gone_, and from then on nothing answers.
            const bool set = (code & 0xF0) == 0xC0;
            if (set && ++sets_ > 1) {
                gone_ = true;
                continue;
            }
            // Every other datagram gets what records_ returns; an empty answer sends nothing.
            const QByteArray answer = records_.Handle(d);
            if (!answer.isEmpty())
                sendto(fd_, answer.constData(), size_t(answer.size()), 0, reinterpret_cast<sockaddr*>(&from),
                       len);
        }
    }

    TSimEthRecords records_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> gone_{false};
    std::atomic<int> sets_{0};
    std::thread thread_;
};

} // namespace

TEST_F(EtherSetupTest, AModuleThatVanishesWhileWrittenLeavesTheDialogUsable) {
    auto vanishing = std::make_unique<TVanishingModule>();
    SetEthConfigPort(vanishing->Port());
    // Searches by MAC go to a loopback address where nobody answers.
    const QString nobody = FreeLoopback(9);
    ASSERT_FALSE(nobody.isEmpty());
    SetEthBroadcastAddress(nobody);
    auto records = Records(QStringLiteral("127.0.0.1"), kSimMAC);
    TfEtherSetup* w = Open(records);
    ASSERT_TRUE(w);
    Click(w->tlLoad);
    ASSERT_TRUE(w->Loaded());
    Type(w->txtName, QStringLiteral("Dilna"));
    TNoticeAnswerer notices;
    Click(w->tlSave);
    // More than one set datagram shows that the save went on after the first confirmation and met
    // silence.
    EXPECT_GT(vanishing->Sets(), 1);
    // Two notices, in order: the incomplete save, then the module not found.
    EXPECT_EQ(notices.Texts, (QStringList{QStringLiteral("Nastavení zařízení se nezdařilo kompletně"),
                                          QStringLiteral("Zařízení nebylo nalezeno.")}));
    EXPECT_FALSE(w->Loaded());
    EXPECT_EQ(w->CurrentPage(), w->pnlError);
    EXPECT_FALSE(w->tlSave->isEnabled());

    // Still usable: a module back at the address is read again.
    vanishing.reset();
    // The vanishing module is gone, its thread joined and its socket freed, before a normal module
    // takes its place.
    TSimModule module;
    TSimEthModule eth(module, TSimEndpoint{}, TSimEthOptions{});
    ASSERT_TRUE(eth.Start());
    SetEthConfigPort(eth.ConfigEndpoint().port);
    // Loading from the error page reads the new module and enables save again.
    Click(w->tlLoad);
    EXPECT_TRUE(w->Loaded());
    EXPECT_TRUE(w->tlSave->isEnabled());
}

TEST_F(EtherSetupTest, AModuleGoneBeforeSavingIsReportedAndTheRecordsStayShown) {
    TSimModule module;
    TSimEthModule eth(module, TSimEndpoint{}, TSimEthOptions{});
    ASSERT_TRUE(eth.Start());
    SetEthConfigPort(eth.ConfigEndpoint().port);
    const QString nobody = FreeLoopback(11);
    ASSERT_FALSE(nobody.isEmpty());
    SetEthBroadcastAddress(nobody);
    TfEtherSetup* w = Open(Records(QStringLiteral("127.0.0.1"), kSimMAC));
    ASSERT_TRUE(w);
    Click(w->tlLoad);
    ASSERT_TRUE(w->Loaded());
    // Stopped after a good read, before the save.
    eth.Stop();
    ClickMenu(w->lmMode);
    Type(w->txtName, QStringLiteral("Dilna"));
    TNoticeAnswerer notices;
    Click(w->tlSave);
    // Only one notice: the module was not found.
    EXPECT_EQ(notices.Texts, QStringList{QStringLiteral("Zařízení nebylo nalezeno")});
    // Nothing was sent: the records read before stay loaded and editable.
    EXPECT_TRUE(w->Loaded());
    EXPECT_EQ(w->CurrentPage(), w->pnlMode);
    EXPECT_TRUE(w->tlSave->isEnabled());
    // The configuration port is back at the default after the failed save.
    EXPECT_EQ(EthConfigPort(), DefaultConfigPort);
}

// From the device window: modal, the window suspended meanwhile; a module that
// could not be read marks the window's module lost.
TEST_F(EtherSetupTest, DeviceWindowIsSuspendedAroundTheDialog) {
    // No desk is set; a TfRalvoBMain with temporary user folders opens the device window.
    SetDeskMain(nullptr);
    TempUserFolders folders;
    TfRalvoBMain main;
    main.EthRestartSlices = 1;
    TSimModule module;
    auto eth = std::make_unique<TSimEthModule>(module, TSimEndpoint{}, TSimEthOptions{});
    ASSERT_TRUE(eth->Start());
    const uint16_t port = eth->ConfigEndpoint().port;
    // Opens a device window on the simulated module through an ETH spec carrying its configuration
    // port.
    ASSERT_TRUE(main.OpenSpec(QStringLiteral("ETH:IP=127.0.0.1;port=%1").arg(port), 254));
    QPointer<TfRalvoB> device = DeviceWindow();
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->tlEthSetup->isVisible());

    bool suspended = false, panelsHidden = false;
    int inputs = 0;
    QString firstInput;
    {
        // Inside the modal dialog, the step records that the device window is suspended with its
        // panels hidden, and takes the inputs list. Shown modal, the dialog has the exit button
        // instead of the cross-road menu.
        TModalScript script({[&](QWidget* dlg) {
            auto* w = qobject_cast<TfEtherSetup*>(dlg);
            ASSERT_NE(w, nullptr);
            suspended = device->Suspended();
            panelsHidden = !device->sbPanels->isVisible();
            inputs = w->chbInputs->count();
            firstInput = w->chbInputs->item(0)->text();
            EXPECT_TRUE(w->tlExit->isVisible());
            EXPECT_FALSE(w->cmdCrossRoad->isVisible());
            Shot(w, QStringLiteral("ethsetup_modal"));
            ClickMenu(w->lmWeb);
            Shot(w, QStringLiteral("ethsetup_modal_inputs"));
            Click(w->tlExit);
        }});
        Click(device->tlEthSetup);
    }
    EXPECT_TRUE(suspended);
    EXPECT_TRUE(panelsHidden);
    // One row per input panel of the window, each as "n. " followed by the panel's caption.
    EXPECT_EQ(inputs, device->PanelList().InputCount());
    EXPECT_EQ(firstInput, QStringLiteral("1. ") + device->PanelList().Input(0)->GetCaption());
    // Once the dialog closes, the window runs again and its module is not lost.
    EXPECT_FALSE(device->Suspended());
    EXPECT_TRUE(device->sbPanels->isVisible());
    EXPECT_FALSE(device->ModuleLost());
    EXPECT_EQ(TfEtherSetup::Current(), nullptr);

    // The module gone: reading fails, the window learns its module is lost and asks.
    eth.reset();
    QString notice;
    {
        // The read inside the dialog fails. Its notice shows nested while that step runs, so it
        // comes second. Leaving the dialog then asks whether to close the disconnected window, and
        // Cancel keeps it.
        TModalScript script({[&](QWidget* dlg) {
                                 auto* w = qobject_cast<TfEtherSetup*>(dlg);
                                 ASSERT_NE(w, nullptr);
                                 Click(w->tlLoad);
                                 EXPECT_FALSE(w->Loaded());
                                 Click(w->tlExit);
                             },
                             ConfirmNotice(&notice), Answer(QMessageBox::Cancel)});
        Click(device->tlEthSetup);
        ASSERT_EQ(script.Seen.size(), 3);
        EXPECT_EQ(script.Seen[2].Text, QStringLiteral("Ralvo bylo odpojeno. Zavřít?"));
    }
    EXPECT_EQ(notice, QStringLiteral("Komunikace se zařízením selhala!"));
    ASSERT_TRUE(device);
    // The failed read marked the module lost, yet the window stays open.
    EXPECT_TRUE(device->ModuleLost());
    EXPECT_TRUE(device->isVisible());
}

// Saved from the device window: its link follows the module to the new address.
TEST_F(EtherSetupTest, SaveFromTheDeviceWindowMovesItsConnection) {
    SetDeskMain(nullptr);
    TempUserFolders folders;
    TfRalvoBMain main;
    main.EthRestartSlices = 1;
    const QString oldHost = FreeLoopback(3);
    ASSERT_FALSE(oldHost.isEmpty());
    TSimModule module;
    TSimEndpoint cfg;
    cfg.host = oldHost;
    cfg.port = DefaultConfigPort;
    TSimEthModule eth(module, cfg, TSimEthOptions{});
    ASSERT_TRUE(eth.Start());
    QString newHost;
    for (int salt = 4; salt < 20 && (newHost.isEmpty() || newHost == oldHost); ++salt)
        newHost = FreeLoopback(salt);
    // The restarted module is looked for at newHost.
    SetEthBroadcastAddress(newHost);
    ASSERT_TRUE(main.OpenSpec(QStringLiteral("ETH:IP=") + oldHost, 254));
    QPointer<TfRalvoB> device = DeviceWindow();
    ASSERT_TRUE(device);
    {
        // Sets the data port to 10124 and the new address, saves, and expects the dialog to have
        // read the module back before leaving.
        TModalScript script({[&](QWidget* dlg) {
            auto* w = qobject_cast<TfEtherSetup*>(dlg);
            ASSERT_NE(w, nullptr);
            ClickMenu(w->lmTCP);
            Type(w->seSourcePort, QStringLiteral("10124"));
            ClickMenu(w->lmNet);
            Type(w->frm_IPSet1->txtIP, newHost);
            Click(w->tlSave);
            EXPECT_TRUE(w->Loaded());
            Click(w->tlExit);
        }});
        Click(device->tlEthSetup);
    }
    ASSERT_TRUE(device);
    EXPECT_EQ(eth.Records().UnitIPText(), newHost);
    EXPECT_EQ(eth.DataEndpoint().port, 10124);
    bool active = false;
    QString params;
    // The session's transport must be active and configured with the new host.
    ASSERT_TRUE(device->Access().Run([&](TRalvoAgreg& s) {
        const ICommunicationInterfacePtr link = s.Transport();
        active = link && link->GetActive();
        if (link) params = link->GetParams();
    }));
    EXPECT_TRUE(active);
    EXPECT_TRUE(params.contains(QStringLiteral("Host=") + newHost)) << params.toStdString();
    // The window's Ethernet configuration follows the move, and a refresh succeeds right away.
    EXPECT_EQ(device->EthernetConfig()->DeviceIP(), newHost);
    EXPECT_TRUE(device->RefreshNow());
}

// "ETH:" for a module that cannot be opened as it is: the setup opens on its own
// in place of the main window; "Připojit jiné Ralvo" brings the main window back.
TEST_F(EtherSetupTest, OpenEthernetOffersTheSetupStandAlone) {
    SetDeskMain(nullptr);
    TempUserFolders folders;
    TfRalvoBMain main;
    g_DefaultAnswerTimeout = 300;
    // Two roads to the setup on its own. In the first, a module in TCP client mode: the first
    // question is declined and the setup offer is accepted. In the second, a data channel drops
    // everything (dropRate 1.0), and Yes answers the report that Ralvo cannot be connected.
    const struct {
        const char* road;
        uint8_t mode;
        double dropRate;
        QList<TModalScript::Step> steps;
        const char* lastQuestion;
        const char* modeShown;
    } roads[] = {
        {"TCP client mode",
         1,
         0.0,
         {Answer(QMessageBox::No), Answer(QMessageBox::Yes)},
         "Chcete nastavit ethernetové parametry Ralva?",
         "TCP Client"},
        {"silent data channel", 0, 1.0, {Answer(QMessageBox::Yes)}, "Ralvo nelze připojit (", "TCP Server"},
    };
    for (const auto& r : roads) {
        SCOPED_TRACE(r.road);
        // The main window is shown at the start of each road, because the setup hides it.
        main.show();
        TSimOptions so;
        so.dropRate = r.dropRate;
        TSimModule module(so);
        TSimEthOptions options;
        options.mode = r.mode;
        TSimEthModule eth(module, TSimEndpoint{}, options);
        ASSERT_TRUE(eth.Start());
        bool opened = false;
        {
            TModalScript script(r.steps);
            // OpenSpec succeeds although no device window opens; the last dialog seen starts with
            // the road's question.
            opened =
                main.OpenSpec(QStringLiteral("ETH:IP=127.0.0.1;port=%1").arg(eth.ConfigEndpoint().port), 254);
            ASSERT_FALSE(script.Seen.isEmpty());
            EXPECT_TRUE(script.Seen.last().Text.startsWith(QString::fromUtf8(r.lastQuestion)));
        }
        EXPECT_TRUE(opened);
        EXPECT_FALSE(DeviceWindow());
        // The setup is visible on its own with the module read and its mode shown, while the main
        // window is hidden.
        TfEtherSetup* w = TfEtherSetup::Current();
        ASSERT_TRUE(w);
        EXPECT_TRUE(w->isVisible());
        EXPECT_FALSE(main.isVisible());
        EXPECT_TRUE(w->Loaded());
        EXPECT_EQ(w->cbMode->currentText(), QString::fromLatin1(r.modeShown));
        EXPECT_EQ(w->lblInfo->text(), QStringLiteral("127.0.0.1"));
        EXPECT_EQ(w->lblIntfInfo->text(), kSimMAC);
        Shot(w, QStringLiteral("ethsetup_standalone"));
        // Connecting another module closes the setup and shows the main window again, without
        // closing the application.
        w->mConnectOther->trigger();
        QApplication::processEvents();
        EXPECT_EQ(TfEtherSetup::Current(), nullptr);
        EXPECT_TRUE(main.isVisible());
        EXPECT_FALSE(main.Closing());
    }
}
