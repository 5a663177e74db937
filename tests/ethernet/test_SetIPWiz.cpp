// The IP-address wizard driven as a user drives it: its pages, buttons and
// messages, and the module it finds and configures. Searches by MAC are
// broadcasts, so every test that searches runs inside a pair of network
// namespaces of its own (root only; skipped otherwise): the wizard in "A", the
// simulated Ethernet module in "B".

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <csignal>
#include <memory>

#include "app/app_test_util.h"
#include "ethernet/test_ARPSupport.h"
#include "u_ARPManager.h"
#include "u_DataConvert.h"
#include "u_EthDefinition.h"
#include "u_Helpers.h"
#include "u_SimEthModule.h"
#include "u_SimModule.h"
#include "uf_DataSender.h"
#include "uf_IPSet.h"
#include "uf_SetIPWiz.h"

namespace {

using arptest::TInNamespace;
using arptest::TNetnsPair;

const QString kNotFoundText = QStringLiteral(
    "Zařízení nebylo nalezeno!\r\nZkontrolujte, zda je správně zadána MAC adresa a zařízení je správně "
    "zapojeno.Poté pokus opakujte.");

// Short searches keep the tests quick; the wizard otherwise makes its windows as always.
class TTestWiz : public TfSetIPWiz {
public:
    using TfSetIPWiz::TfSetIPWiz;
    int senderTimeout = 600;
    int sendersMade = 0;

protected:
    TfDataSender* CreateSender() override {
        TfDataSender* s = TfSetIPWiz::CreateSender();
        s->Timeout = senderTimeout;
        ++sendersMade;
        return s;
    }
};

// A step that presses one button of a message box.
TModalScript::Step Press(QMessageBox::StandardButton button) {
    return [button](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_TRUE(box) << "expected a message box, got " << w->metaObject()->className();
        ASSERT_TRUE(box->button(button)) << "no such button in " << box->text().toStdString();
        box->button(button)->click();
    };
}

void Click(QPushButton* b) {
    ASSERT_TRUE(b->isVisible() && b->isEnabled()) << b->objectName().toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
}

void Type(QLineEdit* e, const QString& text) {
    e->setFocus();
    e->selectAll();
    QTest::keyClicks(e, text);
}

// Exactly that page is shown.
void Visible(const TfSetIPWiz& w, QWidget* page) {
    EXPECT_EQ(w.pnlMAC->isVisible(), page == w.pnlMAC);
    EXPECT_EQ(w.pnlIP->isVisible(), page == w.pnlIP);
    EXPECT_EQ(w.pnlFinish->isVisible(), page == w.pnlFinish);
}

// Saves a picture of the wizard when RALVO_SHOT_DIR names a folder.
void Shot(QWidget* w, const char* name) {
    const QString dir = qEnvironmentVariable("RALVO_SHOT_DIR");
    if (dir.isEmpty() || !w) return;
    QApplication::processEvents();
    w->grab().save(QDir(dir).filePath(QString::fromLatin1(name) + QStringLiteral(".png")));
}

uint32_t Addr(const char* text) {
    return TextToIPAddr(QString::fromLatin1(text));
}

} // namespace

TEST(SetIPWizard, PagesTextsAndStorno) {
    TMACBytes mac{0x00, 0x20, 0x4a, 0x01, 0x02, 0x03};
    uint32_t gateway = 1, mask = 2, ip = 3;
    TModalScript script({[](QWidget* w) {
        auto* wiz = qobject_cast<TfSetIPWiz*>(w);
        ASSERT_TRUE(wiz);
        EXPECT_EQ(wiz->windowTitle(), QStringLiteral("Nastavení IP"));
        Visible(*wiz, wiz->pnlMAC);
        EXPECT_EQ(wiz->txtMAC->text(), QStringLiteral("00-20-4a-01-02-03"));
        EXPECT_EQ(wiz->lblMAC->text(),
                  QStringLiteral("Zadejte MAC adresu zařízení, kterému chcete změnit IP adresu:"));
        EXPECT_EQ(wiz->lblMACHint->text(), QStringLiteral("Adresu pište ve tvaru 00-12-34-56-78-9A"));
        EXPECT_EQ(wiz->cmdMAC_Cancel->text(), QStringLiteral("&Storno"));
        EXPECT_EQ(wiz->cmdMAC_Next->text(), QStringLiteral("&Další >>"));
        EXPECT_TRUE(wiz->cmdMAC_Next->isDefault());
        EXPECT_EQ(wiz->lblIP->text(), QStringLiteral("Nové síťové nastavení :"));
        EXPECT_EQ(wiz->cmdIP_Back->text(), QStringLiteral("<< &Zpět"));
        EXPECT_EQ(wiz->cmdSetIP->text(), QStringLiteral("&Nastavit"));
        EXPECT_EQ(wiz->lblAgain->text(), QStringLiteral("Chcete pokračovat v nastavování IP adresy?"));
        EXPECT_EQ(wiz->cmdFin_Again->text(), QStringLiteral("&Znovu"));
        EXPECT_EQ(wiz->cmdFinish->text(), QStringLiteral("&Konec"));
        EXPECT_TRUE(wiz->lblFinish->font().bold());
        Click(wiz->cmdMAC_Cancel);
    }});
    EXPECT_EQ(TfSetIPWiz::Execute(nullptr, mac, false, gateway, mask, ip), 2);
    // Nothing handed back unless assigned.
    EXPECT_EQ(mac, (TMACBytes{0x00, 0x20, 0x4a, 0x01, 0x02, 0x03}));
    EXPECT_EQ(gateway, 1u);
    EXPECT_EQ(mask, 2u);
    EXPECT_EQ(ip, 3u);
}

TEST(SetIPWizard, EscapeOnTheMACPageIsStornoAndAZeroMACShowsNothing) {
    TMACBytes mac{};
    uint32_t gateway = 0, mask = 0, ip = 0;
    auto manager = CreateDefinitionManager();
    TModalScript script({[](QWidget* w) {
        auto* wiz = qobject_cast<TfSetIPWiz*>(w);
        ASSERT_TRUE(wiz);
        EXPECT_EQ(wiz->txtMAC->text(), QString());
        QTest::keyClick(wiz->txtMAC, Qt::Key_Escape);
    }});
    EXPECT_EQ(TfSetIPWiz::Execute(manager.get(), mac, false, gateway, mask, ip), 2);
}

// Texts that are no MAC never reach the network: a message, and the MAC page stays.
TEST(SetIPWizard, InvalidMACTextsAreRefused) {
    const struct {
        const char* text;
        QMessageBox::Icon icon;
        const char* title;
        const char* message; // null: the conversion error's own
    } cases[] = {
        {"00-20-4a-01-02", QMessageBox::Warning, "Upozornění",
         "Toto není platná MAC adresa.\r\nZkontrolujte prosím."},
        {"", QMessageBox::Warning, "Upozornění", "Toto není platná MAC adresa.\r\nZkontrolujte prosím."},
        {"00-20-4a-01-02-03-04", QMessageBox::Warning, "Upozornění",
         "Toto není platná MAC adresa.\r\nZkontrolujte prosím."},
        {"00:20:4a:01:02:03", QMessageBox::Critical, "Ralvo Desk", nullptr},
        {"00-20-4a-01-02-0x", QMessageBox::Critical, "Ralvo Desk", nullptr},
    };
    for (const auto& c : cases) {
        TTestWiz wiz(nullptr);
        wiz.show();
        // The wizard is modal itself: the script is for the message box, and must
        // not take the wizard for an unexpected dialog when a late tick finds it
        // active again after the box closed.
        wiz.setProperty("scripted", true);
        TModalScript script({Press(QMessageBox::Ok)});
        Type(wiz.txtMAC, QString::fromUtf8(c.text));
        Click(wiz.cmdMAC_Next);
        ASSERT_EQ(script.Seen.size(), 1) << c.text;
        EXPECT_EQ(script.Seen[0].Icon, c.icon) << c.text;
        EXPECT_EQ(script.Seen[0].Title, QString::fromUtf8(c.title)) << c.text;
        if (c.message)
            EXPECT_EQ(script.Seen[0].Text, QString::fromUtf8(c.message)) << c.text;
        else
            EXPECT_FALSE(script.Seen[0].Text.isEmpty());
        Visible(wiz, wiz.pnlMAC);
        EXPECT_EQ(wiz.sendersMade, 0) << c.text;
        EXPECT_EQ(wiz.txtMAC->text(), QString::fromUtf8(c.text));
        EXPECT_TRUE(wiz.isVisible());
        EXPECT_EQ(wiz.Result, 8);
    }
}

// Closing the search window ends that search: the MAC page stays, nothing is
// asked, and the wizard goes on as before.
TEST(SetIPWizard, ClosingTheSearchWindowKeepsTheMACPage) {
    // Nobody answers on loopback's configuration port: the search would last its time-out.
    SetEthBroadcastAddress(QStringLiteral("127.0.0.1"));
    TTestWiz wiz(nullptr);
    wiz.senderTimeout = 3500;
    wiz.show();
    wiz.setProperty("scripted", true);
    {
        TModalScript none({});
        TCloseWhenShown<TfDataSender> closer(&wiz);
        Type(wiz.txtMAC, QStringLiteral("00-20-4a-01-02-03"));
        Click(wiz.cmdMAC_Next);
        EXPECT_EQ(closer.Closed, 1);
        EXPECT_TRUE(none.Seen.isEmpty());
    }
    Visible(wiz, wiz.pnlMAC);
    EXPECT_EQ(wiz.Result, 8);
    EXPECT_TRUE(wiz.cmdMAC_Next->isEnabled() && wiz.cmdMAC_Next->isVisible());
    EXPECT_EQ(wiz.txtMAC->text(), QStringLiteral("00-20-4a-01-02-03"));
    EXPECT_EQ(wiz.sendersMade, 1);
    SetEthBroadcastAddress(QStringLiteral("255.255.255.255"));
}

// The IP page checks its values before anything is sent; with ReturnOnly valid
// values close the wizard with 1 and are handed back.
TEST(SetIPWizard, InvalidValuesStayAndReturnOnlyAcceptsValidOnes) {
    const struct {
        const char *ip, *mask, *gate;
    } invalid[] = {
        {"", "255.255.255.0", "192.0.2.1"},
        {"0.0.0.0", "255.255.255.0", "192.0.2.1"},
        {"255.255.255.255", "255.255.255.0", "192.0.2.1"},
        {"192.0.2.x", "255.255.255.0", "192.0.2.1"},
        {"192.0.2.5", "255.255.255.", "192.0.2.1"},
        {"192.0.2.5", "255.255.255.0", "brána"},
    };
    TMACBytes mac{};
    uint32_t gateway = 0, mask = 0, ip = 0;
    QList<TModalScript::Step> steps;
    steps << [&invalid](QWidget* w) {
        auto* wiz = dynamic_cast<TTestWiz*>(w);
        ASSERT_TRUE(wiz);
        wiz->MACBytes = TMACBytes{0x00, 0x20, 0x4a, 0x0a, 0x0b, 0x0c};
        wiz->ShowPage(wiz->pnlIP);
        EXPECT_TRUE(wiz->cmdSetIP->isDefault());
        for (const auto& c : invalid) {
            wiz->IPSet->SetValues(QString::fromUtf8(c.ip), QString::fromUtf8(c.mask),
                                  QString::fromUtf8(c.gate));
            wiz->IPSet->SetAutoMask(false);
            wiz->IPSet->SetMaskText(QString::fromUtf8(c.mask));
            Click(wiz->cmdSetIP);
            Visible(*wiz, wiz->pnlIP);
            EXPECT_EQ(wiz->Result, 8) << c.ip;
        }
        EXPECT_EQ(wiz->sendersMade, 0);
        wiz->IPSet->SetValues(QStringLiteral("192.0.2.50"), QStringLiteral("255.255.255.0"),
                              QStringLiteral("192.0.2.1"));
        QTest::keyClick(wiz->IPSet->txtIP, Qt::Key_Return); // Enter presses Nastavit
    };
    for (size_t i = 0; i < std::size(invalid); ++i)
        steps << Press(QMessageBox::Ok);
    TModalScript script(steps);
    TTestWiz wiz(nullptr);
    wiz.ReturnOnly = true;
    EXPECT_EQ(wiz.Run(mac, false, gateway, mask, ip), 1);
    for (const TSeenDialog& seen : script.Seen.mid(1)) {
        EXPECT_EQ(seen.Title, QStringLiteral("Upozornění"));
        EXPECT_EQ(seen.Text, QStringLiteral("Hodnoty nejsou zadány zprávně. Zkontrolujte je prosím"));
        EXPECT_EQ(seen.Icon, QMessageBox::Warning);
    }
    EXPECT_EQ(wiz.sendersMade, 0);
    EXPECT_EQ(mac, (TMACBytes{0x00, 0x20, 0x4a, 0x0a, 0x0b, 0x0c}));
    EXPECT_EQ(ip, Addr("192.0.2.50"));
    EXPECT_EQ(mask, Addr("255.255.255.0"));
    EXPECT_EQ(gateway, Addr("192.0.2.1"));
}

TEST(SetIPWizard, BackAndEscapeOnTheIPPageReturnToTheMACPage) {
    TTestWiz wiz(nullptr);
    wiz.show();
    wiz.txtMAC->setText(QStringLiteral("00-20-4a-0a-0b-0c"));
    wiz.ShowPage(wiz.pnlIP);
    Click(wiz.cmdIP_Back);
    Visible(wiz, wiz.pnlMAC);
    EXPECT_EQ(wiz.txtMAC->text(), QStringLiteral("00-20-4a-0a-0b-0c"));
    wiz.ShowPage(wiz.pnlIP);
    QTest::keyClick(wiz.IPSet->txtIP, Qt::Key_Escape);
    Visible(wiz, wiz.pnlMAC);
    EXPECT_TRUE(wiz.isVisible());
    EXPECT_EQ(wiz.Result, 8);
}

namespace {

const TMACBytes kModuleMAC{0x00, 0x20, 0x4a, 0x0a, 0x0b, 0x0c};

// Namespaces A (192.0.2.1, the wizard) and B (192.0.2.2, the module), the
// simulated module started inside B on the configuration port, the test thread
// inside A. The adapter chosen is A's, as a user picks it.
class SetIPWizNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (arptest::IsInnerRun()) return; // the copy a test runs inside its namespace
        QString why;
        if (!TNetnsPair::Possible(why)) GTEST_SKIP() << "wizard search test skipped: " << why.toStdString();
        pair_ = std::make_unique<TNetnsPair>();
        ASSERT_TRUE(pair_->Ok());
    }
    void TearDown() override {
        SetEthLocalAdapterIP(0);
        inA_.reset();
        eth_.reset();
        // The shared address table goes back to this namespace's interfaces.
        GetARPManager().GetIPTable();
        pair_.reset();
    }

    void StartModuleInB() {
        TInNamespace inB(pair_->B());
        ASSERT_TRUE(inB.Entered());
        TSimEthOptions o;
        o.mac = QByteArray(reinterpret_cast<const char*>(kModuleMAC.data()), 6);
        o.unitIp = QStringLiteral("192.0.2.2");
        TSimEndpoint cfg;
        cfg.host = QStringLiteral("0.0.0.0");
        cfg.port = TSimEthModule::kConfigPort;
        eth_ = std::make_unique<TSimEthModule>(module_, cfg, o);
        QString error;
        ASSERT_TRUE(eth_->Start(&error)) << error.toStdString();
    }
    void EnterA() {
        inA_ = std::make_unique<TInNamespace>(pair_->A());
        ASSERT_TRUE(inA_->Entered());
        GetARPManager().GetIPTable();
        SetEthLocalAdapterIP(Addr("192.0.2.1"));
    }
    QString PermanentNeighbours() {
        return arptest::RunProgram(QStringLiteral("ip"),
                                   {"-n", pair_->A(), "neigh", "show", "nud", "permanent"})
            .out.trimmed();
    }

    std::unique_ptr<TNetnsPair> pair_;
    TSimModule module_;
    std::unique_ptr<TSimEthModule> eth_;
    std::unique_ptr<TInNamespace> inA_;
};

} // namespace

// Nobody has the MAC: Retry searches again, Abort keeps the MAC page, Ignore
// goes on to the IP page with empty values; assigning then fails as not found.
TEST_F(SetIPWizNetns, NotFoundAbortRetryIgnore) {
    EnterA();
    TMACBytes mac{0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
    uint32_t gateway = 0, mask = 0, ip = 0;
    TModalScript script({
        [](QWidget* w) {
            auto* wiz = dynamic_cast<TTestWiz*>(w);
            ASSERT_TRUE(wiz);
            Click(wiz->cmdMAC_Next); // not found → Retry → not found → Abort
            Visible(*wiz, wiz->pnlMAC);
            EXPECT_FALSE(wiz->Sender);
            EXPECT_EQ(wiz->sendersMade, 2);

            Click(wiz->cmdMAC_Next); // not found → Ignore
            Visible(*wiz, wiz->pnlIP);
            EXPECT_EQ(wiz->IPSet->txtIP->text(), QString());
            EXPECT_EQ(wiz->IPSet->txtMask->text(), QStringLiteral("0.0.0.0"));
            EXPECT_EQ(wiz->IPSet->txtGate->text(), QStringLiteral("0.0.0.0"));
            EXPECT_FALSE(wiz->IPSet->GetAutoMask());
            EXPECT_EQ(wiz->sendersMade, 3); // nothing to read from a module not found

            Type(wiz->IPSet->txtIP, QStringLiteral("192.0.2.60"));
            Click(wiz->cmdSetIP); // the exchange asks whether to try anyway: No
            Visible(*wiz, wiz->pnlFinish);
            Shot(wiz, "wiz_3_finish_notfound");
            EXPECT_EQ(wiz->lblFinish->text(), QStringLiteral("Zařízení nebylo nalezeno!"));
            EXPECT_EQ(wiz->ResultImage(), 1);
            EXPECT_EQ(wiz->Result, 7);
            EXPECT_TRUE(wiz->lblAgain->isVisible()); // a failure offers another go
            EXPECT_TRUE(wiz->cmdFin_Again->isVisible());
            EXPECT_FALSE(wiz->Sender);

            Click(wiz->cmdFin_Again);
            Visible(*wiz, wiz->pnlMAC);
            EXPECT_EQ(wiz->Result, 8);
            EXPECT_EQ(wiz->txtMAC->text(), QStringLiteral("02-00-5e-10-20-30"));
            Click(wiz->cmdMAC_Cancel);
        },
        Press(QMessageBox::Retry),
        Press(QMessageBox::Abort),
        Press(QMessageBox::Ignore),
        Press(QMessageBox::No),
    });
    TTestWiz wiz(nullptr);
    EXPECT_EQ(wiz.Run(mac, true, gateway, mask, ip), 2);
    ASSERT_EQ(script.Seen.size(), 5);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(script.Seen[i].Title, QStringLiteral("Varování"));
        EXPECT_EQ(script.Seen[i].Text, kNotFoundText);
        EXPECT_EQ(script.Seen[i].Icon, QMessageBox::Warning);
    }
    EXPECT_EQ(script.Seen[4].Title, QStringLiteral("Zařízení nebylo nalezeno"));
    EXPECT_TRUE(
        script.Seen[4].Text.startsWith(QStringLiteral("Zařízení (02-00-5e-10-20-30) nebylo nalezeno!")));
    EXPECT_TRUE(PermanentNeighbours().isEmpty());
}

// An address the administrator keeps a permanent entry for gets no entry of
// ours: the user is told why, and the administrator's entry stays as it was.
TEST_F(SetIPWizNetns, AnAddressWithAnEntryOfTheAdministratorsIsLeftAlone) {
    const QString entry = QStringLiteral("192.0.2.61 dev va lladdr 02:00:5e:00:53:3d PERMANENT");
    ASSERT_TRUE(arptest::Ip({"-n", pair_->A(), "neigh", "add", "192.0.2.61", "lladdr", "02:00:5e:00:53:3d",
                             "nud", "permanent", "dev", "va"}));
    EnterA();
    TMACBytes mac{0x02, 0x00, 0x5e, 0x10, 0x20, 0x31};
    uint32_t gateway = 0, mask = 0, ip = 0;
    TModalScript script({
        [](QWidget* w) {
            auto* wiz = dynamic_cast<TTestWiz*>(w);
            ASSERT_TRUE(wiz);
            Click(wiz->cmdMAC_Next); // not found → Ignore
            Visible(*wiz, wiz->pnlIP);
            Type(wiz->IPSet->txtIP, QStringLiteral("192.0.2.61"));
            Click(wiz->cmdSetIP); // try anyway: Yes; the entry is refused
            Visible(*wiz, wiz->pnlFinish);
            EXPECT_EQ(wiz->Result, 7);
            Click(wiz->cmdFinish);
        },
        Press(QMessageBox::Ignore),
        Press(QMessageBox::Yes),
        Press(QMessageBox::Ok),
    });
    TTestWiz wiz(nullptr);
    wiz.Run(mac, true, gateway, mask, ip);
    ASSERT_EQ(script.Seen.size(), 4);
    EXPECT_EQ(script.Seen[3].Icon, QMessageBox::Critical);
    EXPECT_EQ(script.Seen[3].Text,
              QStringLiteral("Dočasný záznam ARP pro zařízení nelze vytvořit:\r\nCreateARPEntry:\r\n") +
                  SysErrorText(EEXIST) +
                  QStringLiteral(": 192.0.2.61 (va): an entry for the address exists already and is not "
                                 "replaced\r\n(#00000011)"));
    EXPECT_EQ(PermanentNeighbours(), entry);
}

// A module of this subnet: found by a MAC typed with blanks, its settings shown
// (no host bits: automatic mask), the new ones assigned; the next round shows
// them as the module now reports them.
TEST_F(SetIPWizNetns, FindsTheModuleShowsItsSettingsAndAssignsNewOnes) {
    StartModuleInB();
    EnterA();
    TMACBytes mac{};
    uint32_t gateway = 0, mask = 0, ip = 0;
    {
        TModalScript script({[](QWidget* w) {
            auto* wiz = dynamic_cast<TTestWiz*>(w);
            ASSERT_TRUE(wiz);
            Type(wiz->txtMAC, QStringLiteral("00 20 4A 0a 0b 0c"));
            Shot(wiz, "wiz_1_mac");
            Click(wiz->cmdMAC_Next);
            Visible(*wiz, wiz->pnlIP);
            EXPECT_EQ(wiz->IPSet->txtIP->text(), QStringLiteral("192.0.2.2"));
            EXPECT_TRUE(wiz->IPSet->GetAutoMask());
            EXPECT_EQ(wiz->IPSet->txtMask->text(), QStringLiteral("255.255.255.0"));
            EXPECT_EQ(wiz->IPSet->txtGate->text(), QStringLiteral("0.0.0.0"));
            EXPECT_FALSE(wiz->Sender);

            Type(wiz->IPSet->txtIP, QStringLiteral("192.0.2.60"));
            QTest::mouseClick(wiz->IPSet->chAutoMask, Qt::LeftButton, {},
                              QPoint(4, wiz->IPSet->chAutoMask->height() / 2));
            Type(wiz->IPSet->txtMask, QStringLiteral("255.255.255.128"));
            Type(wiz->IPSet->txtGate, QStringLiteral("192.0.2.1"));
            Shot(wiz, "wiz_2_ip");
            Click(wiz->cmdSetIP);
            Visible(*wiz, wiz->pnlFinish);
            Shot(wiz, "wiz_3_finish_ok");
            EXPECT_EQ(wiz->lblFinish->text(), QStringLiteral("IP adresa byla nastavena na 192.0.2.60."));
            EXPECT_EQ(wiz->ResultImage(), 5);
            EXPECT_EQ(wiz->Result, 6);
            EXPECT_FALSE(wiz->lblAgain->isVisible());
            EXPECT_FALSE(wiz->cmdFin_Again->isVisible());
            Click(wiz->cmdFinish);
        }});
        TTestWiz wiz(nullptr);
        EXPECT_EQ(wiz.Run(mac, false, gateway, mask, ip), 6);
        EXPECT_EQ(script.Seen.size(), 1); // no question on the way
        EXPECT_EQ(mac, kModuleMAC);
        EXPECT_EQ(ip, Addr("192.0.2.60"));
        EXPECT_EQ(mask, Addr("255.255.255.128"));
        EXPECT_EQ(gateway, Addr("192.0.2.1"));
        EXPECT_EQ(eth_->Records().UnitIPText(), QStringLiteral("192.0.2.60"));
        EXPECT_EQ(uint8_t(eth_->Records().Record(0).at(10)), 7); // host bits of 255.255.255.128
    }

    // Shown again: Znovu offered; the module's mask of its own keeps the automatic mask off.
    TModalScript again({[](QWidget* w) {
        auto* wiz = dynamic_cast<TTestWiz*>(w);
        ASSERT_TRUE(wiz);
        EXPECT_EQ(wiz->txtMAC->text(), QStringLiteral("00-20-4a-0a-0b-0c"));
        QTest::keyClick(wiz->txtMAC, Qt::Key_Return);
        Visible(*wiz, wiz->pnlIP);
        EXPECT_EQ(wiz->IPSet->txtIP->text(), QStringLiteral("192.0.2.60"));
        EXPECT_FALSE(wiz->IPSet->GetAutoMask());
        EXPECT_EQ(wiz->IPSet->txtMask->text(), QStringLiteral("255.255.255.128"));
        EXPECT_EQ(wiz->IPSet->txtGate->text(), QStringLiteral("192.0.2.1"));
        // The mask left empty means the module's standard mask.
        wiz->IPSet->SetMaskText(QString());
        Click(wiz->cmdSetIP);
        Visible(*wiz, wiz->pnlFinish);
        EXPECT_EQ(wiz->Result, 6);
        EXPECT_TRUE(wiz->lblAgain->isVisible());
        Click(wiz->cmdFin_Again);
        Visible(*wiz, wiz->pnlMAC);
        Click(wiz->cmdMAC_Cancel);
    }});
    TTestWiz wiz2(nullptr);
    EXPECT_EQ(wiz2.Run(mac, true, gateway, mask, ip), 2);
    EXPECT_EQ(again.Seen.size(), 1);
    const TSimEthRecords records = eth_->Records();
    EXPECT_EQ(uint8_t(records.Record(0).at(10)), 0); // no host bits: the standard mask
}

// End to end through the entry the new-connection dialog uses, as an ordinary
// user: the wizard runs as "nobody" inside A, in the group of a copy of the
// network helper that holds the file capabilities (as the package's group netdev
// may run it). The module sits in another subnet (203.0.113.7) as a separate
// program; the wizard finds it by a broadcast, the user confirms the warning that
// it cannot be reached, and the new settings reach it through the static ARP
// entry the helper makes. The module reports them afterwards, and no permanent
// neighbour entry is left.
TEST_F(SetIPWizNetns, AssignsThroughTheStaticEntryToAModuleOfAnotherSubnet) {
    if (arptest::IsInnerRun()) {
        ASSERT_FALSE(NetOps::HasCapability(CAP_NET_ADMIN));
        GetARPManager().GetIPTable();
        SetEthLocalAdapterIP(Addr("192.0.2.1"));
        const QString macText =
            qEnvironmentVariable("RALVO_ARP_PEER_MAC").replace(QLatin1Char(':'), QLatin1Char('-'));
        TMACBytes mac{};
        uint32_t gateway = 0, mask = 0, ip = 0;
        TModalScript script({
            [macText](QWidget* w) {
                auto* wiz = qobject_cast<TfSetIPWiz*>(w);
                ASSERT_TRUE(wiz);
                Type(wiz->txtMAC, macText);
                Click(wiz->cmdMAC_Next);
                // Found, but its address cannot be reached from here: nothing read.
                Visible(*wiz, wiz->pnlIP);
                EXPECT_EQ(wiz->IPSet->txtIP->text(), QString());
                EXPECT_FALSE(wiz->IPSet->GetAutoMask());
                Type(wiz->IPSet->txtIP, QStringLiteral("192.0.2.50"));
                Type(wiz->IPSet->txtMask, QStringLiteral("255.255.255.0"));
                Type(wiz->IPSet->txtGate, QStringLiteral("192.0.2.1"));
                Click(wiz->cmdSetIP);
                Visible(*wiz, wiz->pnlFinish);
                EXPECT_EQ(wiz->lblFinish->text(), QStringLiteral("IP adresa byla nastavena na 192.0.2.50."));
                Click(wiz->cmdFinish);
            },
            Press(QMessageBox::Yes),
        });
        EXPECT_EQ(TfSetIPWiz::Execute(nullptr, mac, false, gateway, mask, ip), 6);
        ASSERT_EQ(script.Seen.size(), 2);
        EXPECT_EQ(script.Seen[1].Title, QStringLiteral("Varování"));
        EXPECT_TRUE(script.Seen[1].Text.contains(QStringLiteral("nelze s ním komunikovat")));
        EXPECT_EQ(TARPManager::MACBytesToText(mac.data(), 6), macText.toLower());
        EXPECT_EQ(ip, Addr("192.0.2.50"));
        EXPECT_EQ(mask, Addr("255.255.255.0"));
        EXPECT_EQ(gateway, Addr("192.0.2.1"));
        return;
    }
    const QString sim = QStringLiteral(RALVO_BIN_DIR "/sim/ralvo-sim");
    if (!QFile::exists(sim)) GTEST_SKIP() << "ralvo-sim is not built";
    arptest::TCapableHelper helper;
    if (!helper.Ok()) GTEST_SKIP() << helper.Why().toStdString();
    auto inB = [this](const QStringList& a) { return arptest::Ip(QStringList{"-n", pair_->B()} + a); };
    ASSERT_TRUE(inB({"addr", "flush", "dev", "vb"}));
    ASSERT_TRUE(inB({"addr", "add", "203.0.113.7/24", "dev", "vb"}));
    ASSERT_TRUE(inB({"route", "add", "192.0.2.0/24", "dev", "vb"}));
    QProcess module;
    module.start(QStringLiteral("ip"),
                 {"netns", "exec", pair_->B(), sim, "--cfg", "0.0.0.0", "--iface", "vb"});
    ASSERT_TRUE(module.waitForStarted(5000));
    ASSERT_TRUE(module.waitForReadyRead(5000)) << module.readAllStandardError().toStdString();
    ASSERT_TRUE(module.readLine().startsWith("listening cfg 0.0.0.0:30718"));
    struct TStop {
        QProcess& p;
        ~TStop() {
            ::kill(pid_t(p.processId()), SIGTERM);
            if (!p.waitForFinished(5000)) p.kill();
            p.waitForFinished(5000);
        }
    } stop{module};

    QProcessEnvironment extra;
    extra.insert(QStringLiteral("RALVO_NET_HELPER"), helper.Path());
    extra.insert(QStringLiteral("RALVO_ARP_PEER_MAC"), pair_->MacB());
    arptest::RunInnerTest(
        QStringLiteral("SetIPWizNetns.AssignsThroughTheStaticEntryToAModuleOfAnotherSubnet"), extra,
        pair_->A(), helper.Group());
    EXPECT_TRUE(PermanentNeighbours().isEmpty()) << PermanentNeighbours().toStdString();

    // The module reports the new settings at its new address.
    EnterA();
    TfDataSender reader(nullptr, 0, nullptr);
    reader.setAttribute(Qt::WA_DeleteOnClose, false);
    QString readIP = QStringLiteral("192.0.2.50"), readGateway;
    uint32_t readMask = 0;
    ASSERT_TRUE(reader.ReadIPSettings(readIP, readGateway, readMask));
    reader.CloseSocket();
    EXPECT_EQ(readIP, QStringLiteral("192.0.2.50"));
    EXPECT_EQ(readGateway, QStringLiteral("192.0.2.1"));
    EXPECT_EQ(readMask, Addr("255.255.255.0"));
}
